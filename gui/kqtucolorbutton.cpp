/*
 * Draws a colour button as a closed combo box, with a swatch from paintColorSwatch as its icon and
 * the four components as its text, and keeps the colour in step with a KqtuColorInputPopup that is
 * created on first use. Colours flow in two directions. setColor from outside goes through the
 * popup when one exists, and the popup reports every change through setColorFromPopup.
 * m_emissionEnabled keeps the first direction silent, and m_updating stops a colorSelected slot
 * from feeding setColor back in.
 */
#include "gui/kqtucolorbutton.h"

#include "gui/kqtucolorinputpopup.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScopedValueRollback>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kSwatchWidth = 28;
constexpr int kReopenBlockMs = 100;

} // namespace

void paintColorSwatch(QImage& fr_image, const QColor& fcr_color)
{
    const int width = fr_image.width();
    const int height = fr_image.height();
    if (width <= 0 || height <= 0)
        return;
    if (fr_image.format() != QImage::Format_ARGB32)
        fr_image = fr_image.convertToFormat(QImage::Format_ARGB32);

    const int r = fcr_color.red(), g = fcr_color.green(), b = fcr_color.blue(), a = fcr_color.alpha();
    const QRgb plain = qRgba(r, g, b, 255);
    // The two checker levels blended with the colour; the shift by 8 (not a division by 255) keeps an
    // opaque colour one step below itself and a transparent one one step below the bare level.
    const auto blend = [a](int c, int level) { return ((c - level) * a + level * 255) >> 8; };
    // Worked example for an opaque component c = 200 on the light level: ((200 - 235) * 255 + 235
    // * 255) >> 8 = 51000 >> 8 = 199.
    const QRgb light = qRgba(blend(r, 235), blend(g, 235), blend(b, 235), 255);
    const QRgb dark = qRgba(blend(r, 50), blend(g, 50), blend(b, 50), 255);

    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(fr_image.scanLine(y));
        // Pixels with x * H < y * W lie below the diagonal: the first `split` pixels of the row.
        const int64_t yw = int64_t(y) * width;
        // This is the ceiling of y*W/H, capped at W. Example with W = 28, H = 20, y = 10: (280 +
        // 19) / 20 = 14, so x 0..13 are plain (13*20 = 260 < 280) and x = 14 is not. Row 0 has no
        // plain pixel at all.
        const int split = int(std::min<int64_t>(width, (yw + height - 1) / height));
        std::fill(row, row + split, plain);
        // The 4x4 squares alternate, and the top-left square is dark.
        for (int x = split; x < width; ++x)
            row[x] = (((x >> 2) + (y >> 2)) & 1) ? light : dark;
    }
}

KqtuColorButton::KqtuColorButton(QWidget* parent) : QPushButton(parent)
{
    // The button reacts on press rather than on click, so the popup appears while the button is
    // still held down.
    connect(this, &QPushButton::pressed, this, &KqtuColorButton::onClick);
    update();
}

KqtuColorButton::~KqtuColorButton() = default;

void KqtuColorButton::setColor(const QColor& fcr_color)
{
    if (m_updating)
        return;
    // While this runs, a report back from the popup does not emit colorSelected. The rollback
    // restores the flag on every way out.
    QScopedValueRollback<bool> noEmission(m_emissionEnabled, false);
    // When there is no popup, or the popup already shows this colour, the colour is stored here
    // directly.
    if (mp_popup && fcr_color != mp_popup->color()) {
        // Reports back through setColorFromPopup.
        mp_popup->setColor(fcr_color);
    } else {
        QScopedValueRollback<bool> updating(m_updating, true);
        m_color = fcr_color;
        update();
    }
}

void KqtuColorButton::setColorFromPopup(const QColor& fcr_color)
{
    // The flag is held across the emission, so a slot that writes the colour back through setColor
    // is ignored.
    QScopedValueRollback<bool> updating(m_updating, true);
    m_color = fcr_color;
    update();
    if (m_emissionEnabled)
        emit colorSelected(m_color);
}

void KqtuColorButton::startReopenPrevention()
{
    m_reopenBlocked = true;
    // The button is the context object, so the timeout is dropped if the button is destroyed
    // first.
    QTimer::singleShot(kReopenBlockMs, Qt::PreciseTimer, this, &KqtuColorButton::reopenPreventionTimeout);
}

void KqtuColorButton::reopenPreventionTimeout()
{
    m_reopenBlocked = false;
}

void KqtuColorButton::onClick()
{
    if (m_reopenBlocked)
        return;
    // The popup is created once as a child of this button and reused on later openings. It is
    // placed at the button's bottom-left corner, in global coordinates.
    if (!mp_popup)
        mp_popup = new KqtuColorInputPopup(this);
    mp_popup->move(mapToGlobal(QPoint(0, height())));
    mp_popup->show();
    update();
}

void KqtuColorButton::initComboStyleOption(QStyleOptionComboBox* fp_option) const
{
    fp_option->state = isEnabled() ? QStyle::State_Enabled : QStyle::State_None;
    // One pixel free above, two below.
    fp_option->rect = QRect(0, 1, width(), height() - 3);

    // The height is clamped at 0 for buttons under 7 pixels high, where paintColorSwatch draws
    // nothing. For example, a 27-pixel-high button gets a 28x20 swatch.
    QImage swatch(kSwatchWidth, std::max(0, height() - 7), QImage::Format_ARGB32);
    paintColorSwatch(swatch, m_color);
    fp_option->currentIcon = QIcon(QPixmap::fromImage(swatch));
    fp_option->iconSize = swatch.size();
    // For example, half-transparent red shows as [255, 0, 0, 128].
    fp_option->currentText = QStringLiteral("[%1, %2, %3, %4]")
                                 .arg(m_color.red())
                                 .arg(m_color.green())
                                 .arg(m_color.blue())
                                 .arg(m_color.alpha());
}

void KqtuColorButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initComboStyleOption(&option);
    // The frame and arrow are drawn first, then the label with its icon and text on top.
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void KqtuColorButton::resizeEvent(QResizeEvent* fp_event)
{
    // Repaints so the swatch is rebuilt at the new height.
    update();
    QPushButton::resizeEvent(fp_event);
}

void KqtuColorButton::hideEvent(QHideEvent* fp_event)
{
    // The popup is a child but has its own window, so it has to be hidden explicitly along with
    // the button.
    if (mp_popup)
        mp_popup->hide();
    QPushButton::hideEvent(fp_event);
}
