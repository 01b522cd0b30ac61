#include "gui/kqtucomboboxfit.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLayout>
#include <QPointer>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleOptionComboBox>

#include <algorithm>

namespace {

const char* const kHintProperty = "kqtuFittedComboBoxHint";

// The width the popup of combo needs to show every entry whole: the widest entry with its icon in
// the margins a box of the style puts around such an entry, the list's frame, its scroll bar when
// not every entry fits in the visible rows, and the frame and margins of the popup around the list.
int neededPopupWidth(const QComboBox& combo)
{
    QAbstractItemView* view = combo.view();
    if (!view || combo.count() == 0)
        return 0;
    const QFontMetrics metrics(view->font());
    int widest = 0;
    for (int row = 0; row < combo.count(); ++row) {
        int entry = metrics.horizontalAdvance(combo.itemText(row));
        if (!combo.itemIcon(row).isNull())
            entry += combo.iconSize().width() + 4;
        widest = std::max(widest, entry);
    }
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    option.editable = false;
    int width = combo.style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(widest, 0), &combo).width();
    width += 2 * view->frameWidth();
    if (combo.count() > combo.maxVisibleItems())
        width += view->verticalScrollBar()->sizeHint().width();
    if (auto* container = qobject_cast<const QFrame*>(view->parentWidget())) {
        width += 2 * container->frameWidth();
        if (const QLayout* layout = container->layout())
            width += layout->contentsMargins().left() + layout->contentsMargins().right();
    }
    return width;
}

// The application's style, but the closed box elides its current entry in the middle and the popup
// list is as wide as its entries.
class FittedComboBoxStyle : public QProxyStyle
{
public:
    explicit FittedComboBoxStyle(const QString& base) : QProxyStyle(base) {}

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        if (element != CE_ComboBoxLabel || !box || box->editable || box->currentText.isEmpty()) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // The label is drawn in the edit field, one pixel in from each side, after the icon.
        int room = subControlRect(CC_ComboBox, box, SC_ComboBoxEditField, widget).width() - 2;
        if (!box->currentIcon.isNull())
            room -= box->iconSize.width() + 4;
        QStyleOptionComboBox elided(*box);
        elided.currentText = box->fontMetrics.elidedText(box->currentText, Qt::ElideMiddle, std::max(room, 0));
        QProxyStyle::drawControl(element, &elided, painter, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
        if (control == CC_ComboBox && sub == SC_ComboBoxListBoxPopup) {
            if (const auto* combo = qobject_cast<const QComboBox*>(widget))
                rect.setWidth(std::max(rect.width(), neededPopupWidth(*combo)));
        }
        return rect;
    }
};

// One style for every fitted box, kept as long as the application.
QStyle* fittedStyle()
{
    static QPointer<QStyle> style;
    if (!style) {
        style = new FittedComboBoxStyle(QApplication::style()->name());
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

} // namespace

void kqtuFitComboBox(QComboBox* combo, bool followToolTip)
{
    if (!combo || combo->property(kHintProperty).isValid())
        return;
    combo->setProperty(kHintProperty, combo->toolTip());
    combo->setStyle(fittedStyle());
    combo->view()->setTextElideMode(Qt::ElideNone);
    if (!followToolTip)
        return;
    QObject::connect(combo, &QComboBox::currentIndexChanged, combo, [combo] { kqtuUpdateFittedComboBoxToolTip(combo); });
    kqtuUpdateFittedComboBoxToolTip(combo);
}

QString kqtuFittedComboBoxHint(const QComboBox* combo)
{
    return combo ? combo->property(kHintProperty).toString() : QString();
}

void kqtuUpdateFittedComboBoxToolTip(QComboBox* combo)
{
    const QString hint = kqtuFittedComboBoxHint(combo);
    const QString current = combo->currentText();
    combo->setToolTip(current.isEmpty() ? hint : current + QLatin1Char('\n') + hint);
}
