#pragma once
// Combo boxes narrower than their entries, as in a control window of fixed width: the box keeps the
// width its layout gives it (nothing around it moves), and instead
// - its popup list opens as wide as its widest entry (icon and margins included), entries never
//   elided, so that every entry can be read whole where it is chosen;
// - the closed box elides its current entry in the middle, so that both ends stay readable (a
//   camera's product at the start, its serial number and place in the list at the end), where a
//   plain box cuts the end off;
// - with followToolTip, its tool tip is the current entry in full above the box's own hint (a box
//   whose tool tip another part sets, such as a property connector, keeps that one).
//
// kqtuFitComboBox attaches this to a box once; the hint is the box's tool tip at that moment. The
// popup's width is worked out each time it opens, so entries changed later (a new model, new
// texts) are covered.

class QComboBox;
class QString;

void kqtuFitComboBox(QComboBox* combo, bool followToolTip = true);

// The hint the box had when it was fitted (its tool tip without the current entry).
QString kqtuFittedComboBoxHint(const QComboBox* combo);

// Sets the tool tip to the current entry above the hint, or to the hint alone without a current
// entry; kqtuFitComboBox with followToolTip calls it whenever the current entry changes. Call it after changing the
// texts of the entries in place.
void kqtuUpdateFittedComboBoxToolTip(QComboBox* combo);
