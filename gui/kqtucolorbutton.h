#pragma once
// KqtuColorButton: a push button in a combo-box look that shows one colour as a swatch plus its four
// 8-bit components "[r, g, b, a]", and opens a KqtuColorInputPopup below itself when pressed.
//
// Every change made in the popup is reported at once as colorSelected; a colour set from outside
// (setColor, e.g. from a bound property) never emits it. While a colour is being taken over from the
// popup, a setColor that comes back from the bound property is ignored.

#include <QColor>
#include <QPushButton>

class QImage;
class QStyleOptionComboBox;
class KqtuColorInputPopup;

// Paints a colour swatch into the whole image (32-bit ARGB): below the diagonal from the top-left to
// the bottom-right corner the opaque colour, above it the colour blended over a checkerboard of 4x4
// squares (light 235, dark 50) as ((c - level) * a + level * 255) >> 8. Every pixel is opaque.
// Also paints the colour cells of the property editor.
void paintColorSwatch(QImage& fr_image, const QColor& fcr_color);

class KqtuColorButton : public QPushButton
{
    Q_OBJECT

public:
    explicit KqtuColorButton(QWidget* parent = nullptr);
    ~KqtuColorButton() override;

    // The colour shown.
    QColor color() const { return m_color; }

    // Takes over a colour from the popup; emits colorSelected unless setColor is running.
    void setColorFromPopup(const QColor& fcr_color);
    // Blocks opening for 100 ms: the press outside that closed the popup often lands on this button.
    void startReopenPrevention();

signals:
    void colorSelected(const QColor& fcr_color);

public slots:
    void setColor(const QColor& fcr_color);

protected:
    // The combo-box option the button is painted with: the swatch as current icon and the text
    // "[r, g, b, a]".
    void initComboStyleOption(QStyleOptionComboBox* fp_option) const;

    void paintEvent(QPaintEvent* fp_event) override;
    void resizeEvent(QResizeEvent* fp_event) override;
    void hideEvent(QHideEvent* fp_event) override;

private slots:
    virtual void onClick();
    void reopenPreventionTimeout();

private:
    QColor m_color{0, 0, 0, 0};
    // Created on the first opening; a child of this button.
    KqtuColorInputPopup* mp_popup = nullptr;
    // False only while setColor runs.
    bool m_emissionEnabled = true;
    bool m_reopenBlocked = false;
    // True while a colour is taken over from the popup.
    bool m_updating = false;
};
