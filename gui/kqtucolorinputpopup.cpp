/*
 * Edits one colour held three ways: m_color (RGB with alpha), m_h/m_s/m_v/m_a, and the two
 * tXYInput plane positions. Each input changes one of these and calls the matching updateFrom*
 * function to derive the rest: setColor and the RGBA boxes go through updateFromColor, the HSV
 * boxes through updateFromHsv, and drags through updateFromPlanes. All three end in
 * refreshWidgets, which sets the spin boxes under a guard, moves the markers, reports to the
 * button, and redraws the pick pictures at most every kRedrawDelayMs. A drag starts on a left or
 * right press, hides the pointer, moves its plane by relative pointer motion, and ends on release
 * of the same button, on hide, or on a press outside.
 */
#include "gui/kqtucolorinputpopup.h"

#include "gui/kqtucolorbutton.h"
#include "ui_kqtucolorinputpopup.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Minimum spacing between two redraws of the pick-area pictures.
constexpr int kRedrawDelayMs = 50;

// Pick markers, 11x11, centre (5, 5): a ring with four ticks.
const char* const kIdleMarkerXpm[] = {
    "11 11 3 1",
    "  c None",
    ". c #000000",
    "+ c #FFFFFF",
    "     +     ",
    "     +     ",
    "    ...    ",
    "  ..+++..  ",
    "  .+   +.  ",
    "++.+   +.++",
    "  .+   +.  ",
    "  ..+++..  ",
    "    ...    ",
    "     +     ",
    "     +     ",
};

// This marker is shown on the plane being dragged; the idle marker is shown otherwise.
const char* const kActiveMarkerXpm[] = {
    "11 11 3 1",
    "  c None",
    ". c #000000",
    "+ c #FF0000",
    "     +     ",
    "     +     ",
    "    ...    ",
    "  ..+++..  ",
    "  .+   +.  ",
    "++.+   +.++",
    "  .+   +.  ",
    "  ..+++..  ",
    "    ...    ",
    "     +     ",
    "     +     ",
};

// Mouse pointers of the pick areas, 13x17, hot spot in the centre: a mouse seen from above with the
// button that drags the area filled.
const char* const kLeftMouseXpm[] = {
    "13 17 4 1",
    "  c None",
    ". c #000000",
    "+ c #FFFFFF",
    "@ c #FF2222",
    "   .......   ",
    "  .@@@.+++.  ",
    " .@@@@.++++. ",
    ".@@@@@.+++++.",
    ".@@@@@.+++++.",
    ".@@@@@.+++++.",
    ".@@@@@.+++++.",
    ".............",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    " .+++++++++. ",
    "  .........  ",
};

// Pointer for xyInputRight, which is dragged with the right button.
const char* const kRightMouseXpm[] = {
    "13 17 4 1",
    "  c None",
    ". c #000000",
    "+ c #FFFFFF",
    "@ c #FF2222",
    "   .......   ",
    "  .+++.@@@.  ",
    " .++++.@@@@. ",
    ".+++++.@@@@@.",
    ".+++++.@@@@@.",
    ".+++++.@@@@@.",
    ".+++++.@@@@@.",
    ".............",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    ".+++++++++++.",
    " .+++++++++. ",
    "  .........  ",
};

} // namespace

void KqtuColorInputPopup::tXYInput::setPosition(double f_x, double f_y)
{
    // Clamping happens before the comparison, so pushing beyond an edge does not set dirty. For
    // example, at x = 1 a request for 1.3 is stored as 1 and counts as no move. Only
    // updateInputImages clears dirty.
    const double limitedX = std::clamp(f_x, 0.0, 1.0);
    const double limitedY = std::clamp(f_y, 0.0, 1.0);
    if (std::fabs(limitedX - x) > 1e-5 || std::fabs(limitedY - y) > 1e-5)
        dirty = true;
    x = limitedX;
    y = limitedY;
}

QColor KqtuColorInputPopup::hsvToRgb(double f_h, double f_s, double f_v, double f_a)
{
    // Clamping runs before the cap, so Qt's hue -1 for colours without hue becomes 0.
    const double h = std::min(std::clamp(f_h, 0.0, 1.0), 0.995);
    const double s = std::clamp(f_s, 0.0, 1.0);
    const double v = std::clamp(f_v, 0.0, 1.0);
    const double a = std::clamp(f_a, 0.0, 1.0);
    return QColor::fromHsvF(float(h), float(s), float(v), float(a)).toRgb();
}

KqtuColorInputPopup::KqtuColorInputPopup(KqtuColorButton* fp_button)
    : QWidget(fp_button, Qt::Popup),
      m_color(fp_button->color()),
      m_activeMarker(kActiveMarkerXpm),
      m_idleMarker(kIdleMarkerXpm),
      mp_button(fp_button),
      mp_ui(std::make_unique<Ui_KqtuColorInputPopupClass>())
{
    // setupUi must run before any mp_ui member is touched below.
    mp_ui->setupUi(this);

    for (QLabel* marker : {mp_ui->colorCursorLeft, mp_ui->colorCursorRight}) {
        // Raised so the markers paint above the pick areas they sit on.
        marker->raise();
        marker->setPixmap(m_idleMarker);
        marker->setGeometry(0, 0, 11, 11);
    }
    // The hot spot (6, 8) is the centre pixel of the 13x17 picture.
    mp_ui->xyInputLeft->setCursor(QCursor(QPixmap(kLeftMouseXpm), 6, 8));
    mp_ui->xyInputRight->setCursor(QCursor(QPixmap(kRightMouseXpm), 6, 8));

    // Every box feeds one of two slots, and each slot rereads all its boxes. refreshWidgets blocks
    // them through m_updatingSpinBoxes.
    for (QSpinBox* box : {mp_ui->rSpin, mp_ui->gSpin, mp_ui->bSpin, mp_ui->aSpin})
        connect(box, &QSpinBox::valueChanged, this, &KqtuColorInputPopup::onRGBASpin);
    for (QSpinBox* box : {mp_ui->hSpin, mp_ui->sSpin, mp_ui->vSpin})
        connect(box, &QSpinBox::valueChanged, this, &KqtuColorInputPopup::onHSVSpin);

    // Fills all widgets from the button's colour. It also reports that colour to the button, which
    // emits colorSelected unless setColor is running.
    updateFromColor();
}

KqtuColorInputPopup::~KqtuColorInputPopup()
{
    // Destroyed during a drag (with its button): the blank cursor must not stay.
    if (m_dragMode != DRAG_NONE)
        QGuiApplication::restoreOverrideCursor();
}

void KqtuColorInputPopup::setColor(const QColor& fcr_color)
{
    m_color = fcr_color;
    updateFromColor();
}

// RGB is the source here. Rows are inverted so that full brightness and full opacity sit at the
// top; for example, v = 0.25 gives y = 0.75.
void KqtuColorInputPopup::updateFromColor()
{
    mp_button->setColorFromPopup(m_color);
    float h = 0, s = 0, v = 0, a = 0;
    m_color.getHsvF(&h, &s, &v, &a);
    m_h = h;
    m_s = s;
    m_v = v;
    m_a = a;
    m_left.setPosition(m_h, 1 - m_v);
    m_right.setPosition(m_s, 1 - m_a);
    refreshWidgets();
}

// HSV is the source here, as set from the spin boxes.
void KqtuColorInputPopup::updateFromHsv()
{
    m_color = hsvToRgb(m_h, m_s, m_v, m_a);
    m_left.setPosition(m_h, 1 - m_v);
    m_right.setPosition(m_s, 1 - m_a);
    refreshWidgets();
}

void KqtuColorInputPopup::updateFromPlanes()
{
    // This inverts the mapping of updateFromColor; for example, a left y of 0.2 gives v = 0.8.
    m_h = m_left.x;
    m_v = 1 - m_left.y;
    m_s = m_right.x;
    m_a = 1 - m_right.y;
    m_color = hsvToRgb(m_h, m_s, m_v, m_a);
    refreshWidgets();
}

// Called on a press, so that the drag's start position is taken from the current HSV values.
void KqtuColorInputPopup::syncPlanesFromHsv()
{
    m_left.setPosition(m_h, 1 - m_v);
    m_right.setPosition(m_s, 1 - m_a);
}

void KqtuColorInputPopup::refreshWidgets()
{
    {
        // Each setValue emits valueChanged. Without the guard, onRGBASpin or onHSVSpin would read
        // boxes that are still only partly updated.
        const QScopedValueRollback<bool> updating(m_updatingSpinBoxes, true);
        // Truncated toward zero; hue -1 (no hue) falls to the box minimum 0.
        mp_ui->hSpin->setValue(int(m_h * 255));
        // Truncation example: s = 0.5 gives 127.
        mp_ui->sSpin->setValue(int(m_s * 255));
        mp_ui->vSpin->setValue(int(m_v * 255));
        mp_ui->rSpin->setValue(m_color.red());
        mp_ui->gSpin->setValue(m_color.green());
        mp_ui->bSpin->setValue(m_color.blue());
        mp_ui->aSpin->setValue(m_color.alpha());
    }
    placeCursors();
    // The button is told after the widgets are set, then the pictures follow, subject to the
    // throttle.
    mp_button->setColorFromPopup(m_color);
    updateInputImages();
}

// The markers and areas are siblings, so an area's geometry is already in the markers'
// coordinates. Example: an area at (10, 20) of size 200x100 with plane (0.5, 0.25) puts the marker
// at (105, 40).
void KqtuColorInputPopup::placeCursors()
{
    const auto place = [](QLabel* fp_marker, const QRect& fcr_area, const tXYInput& fcr_plane,
                          const QPixmap& fcr_picture) {
        // The marker's centre pixel (5, 5) goes onto the position.
        fp_marker->move(int(fcr_plane.x * fcr_area.width()) + fcr_area.x() - 5,
                        int(fcr_plane.y * fcr_area.height()) + fcr_area.y() - 5);
        fp_marker->setPixmap(fcr_picture);
    };
    place(mp_ui->colorCursorLeft, mp_ui->xyInputLeft->geometry(), m_left,
          m_dragMode == DRAG_LEFT ? m_activeMarker : m_idleMarker);
    place(mp_ui->colorCursorRight, mp_ui->xyInputRight->geometry(), m_right,
          m_dragMode == DRAG_RIGHT ? m_activeMarker : m_idleMarker);
}

void KqtuColorInputPopup::updateInputImages()
{
    // At most one redraw per 50 ms: a change in between is drawn when the timer runs out.
    if (m_redrawPending)
        return;
    // The first call draws at once and starts the timer. Later calls return until
    // onDelayWidgetUpdateTimeout calls again, and that call draws whatever became dirty in
    // between.
    m_redrawPending = true;
    QTimer::singleShot(kRedrawDelayMs, this, &KqtuColorInputPopup::onDelayWidgetUpdateTimeout);

    // Rows and columns step by 1/H and 1/W from the first one on (accumulated, as the picture is
    // scanned), so the last row and column reach 1.
    if (m_left.dirty) {
        // Saturation across, opacity down, over an 8x8 checkerboard (225 / 55), for the current hue
        // and brightness. The colour of a column and the alpha of a row are each computed once.
        m_left.dirty = false;
        QLabel* area = mp_ui->xyInputRight;
        const int width = area->width(), height = area->height();
        QImage picture(width, height, QImage::Format_ARGB32);
        // Each column's colour is computed once here and reused for every row. Example with W = 4:
        // the saturations are 0.25, 0.5, 0.75 and 1.0.
        std::vector<QRgb> columns(size_t(std::max(width, 0)));
        double fx = 0;
        for (int x = 0; x < width; ++x) {
            fx += 1.0 / width;
            columns[size_t(x)] = hsvToRgb(m_h, fx, m_v, 1).rgb();
        }
        double fy = 0;
        for (int y = 0; y < height; ++y) {
            fy += 1.0 / height;
            // Alpha goes through hsvToRgb so it gets the same clamping and rounding as the
            // colours. On the last row fy reaches 1, giving alpha 0.
            const int alpha = hsvToRgb(m_h, 0, m_v, 1 - fy).alpha();
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < width; ++x) {
                // Squares of 8x8 pixels. With alpha 0, the light level gives (225 * 255) >> 8 =
                // 224.
                const int level = (((x >> 3) + (y >> 3)) & 1) ? 225 : 55;
                const int under = level * (255 - alpha);
                const QRgb c = columns[size_t(x)];
                row[x] = qRgba((qRed(c) * alpha + under) >> 8, (qGreen(c) * alpha + under) >> 8,
                               (qBlue(c) * alpha + under) >> 8, 255);
            }
        }
        area->setPixmap(QPixmap::fromImage(picture));
    }
    // The left plane's hue and brightness are drawn by the right area's picture, and this plane's
    // saturation by the left area's picture. That is why each dirty flag redraws the other area.
    if (m_right.dirty) {
        // Hue across, brightness down, opaque, for the current saturation.
        m_right.dirty = false;
        QLabel* area = mp_ui->xyInputLeft;
        const int width = area->width(), height = area->height();
        QImage picture(width, height, QImage::Format_ARGB32);
        double fy = 0;
        for (int y = 0; y < height; ++y) {
            fy += 1.0 / height;
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            double fx = 0;
            for (int x = 0; x < width; ++x) {
                fx += 1.0 / width;
                // One conversion per pixel, because hue and brightness both vary across the
                // picture.
                row[x] = hsvToRgb(fx, m_s, 1 - fy, 1).rgb();
            }
        }
        area->setPixmap(QPixmap::fromImage(picture));
    }
}

void KqtuColorInputPopup::onDelayWidgetUpdateTimeout()
{
    // Cleared first, otherwise the call below would return at once.
    m_redrawPending = false;
    updateInputImages();
}

void KqtuColorInputPopup::onRGBASpin(int)
{
    if (m_updatingSpinBoxes)
        return;
    // The argument is ignored: all four boxes are read, so a change in any one of them rebuilds
    // the whole colour.
    m_color.setRgb(mp_ui->rSpin->value(), mp_ui->gSpin->value(), mp_ui->bSpin->value(), mp_ui->aSpin->value());
    updateFromColor();
}

void KqtuColorInputPopup::onHSVSpin(int)
{
    if (m_updatingSpinBoxes)
        return;
    m_h = mp_ui->hSpin->value() / 255.0;
    m_s = mp_ui->sSpin->value() / 255.0;
    m_v = mp_ui->vSpin->value() / 255.0;
    // Alpha comes from aSpin, since there is no HSV alpha box. Dividing by 255 maps 0..255 to
    // 0..1.
    m_a = mp_ui->aSpin->value() / 255.0;
    updateFromHsv();
}

void KqtuColorInputPopup::mousePressEvent(QMouseEvent* fp_event)
{
    const QPoint position = fp_event->position().toPoint();
    // A second button pressed during a drag does not start another drag. A press with another
    // button sets no plane but still saves the pointer.
    if (m_dragMode == DRAG_NONE) {
        syncPlanesFromHsv();
        tXYInput* plane = nullptr;
        if (fp_event->button() == Qt::LeftButton) {
            m_dragMode = DRAG_LEFT;
            plane = &m_left;
        } else if (fp_event->button() == Qt::RightButton) {
            m_dragMode = DRAG_RIGHT;
            plane = &m_right;
        }
        if (plane) {
            // The drag is relative: the pointer hides and comes back where it was pressed.
            QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
            plane->pressX = position.x();
            plane->pressY = position.y();
            plane->startX = plane->x;
            plane->startY = plane->y;
        }
        placeCursors();
        // Stored globally, because endDrag moves the pointer back with QCursor::setPos.
        m_savedPointer = fp_event->globalPosition().toPoint();
    }
    // A popup window also receives presses outside itself, and only those go on to close it.
    if (rect().contains(position))
        return;

    // A press outside closes the popup; it often lands on the button, which must not reopen it.
    mp_button->startReopenPrevention();
    // Ended without moving the pointer back, so it stays where the user clicked.
    if (m_dragMode != DRAG_NONE)
        endDrag(false);
    // The drag has already ended, so hideEvent finds none running.
    hide();
}

void KqtuColorInputPopup::mouseMoveEvent(QMouseEvent* fp_event)
{
    if (m_dragMode == DRAG_NONE)
        return;
    tXYInput& plane = m_dragMode == DRAG_LEFT ? m_left : m_right;
    const QLabel* area = m_dragMode == DRAG_LEFT ? mp_ui->xyInputLeft : mp_ui->xyInputRight;
    const QPoint position = fp_event->position().toPoint();
    plane.currentX = position.x();
    plane.currentY = position.y();
    // Applied step by step from the last point, so motion beyond an edge is not stored.
    const double x = std::clamp(plane.startX + double(plane.currentX - plane.pressX) / area->width(), 0.0, 1.0);
    const double y = std::clamp(plane.startY + double(plane.currentY - plane.pressY) / area->height(), 0.0, 1.0);
    plane.setPosition(x, y);
    // The press point is reset on every move, so after running into an edge, a move back takes
    // effect at once.
    plane.pressX = plane.currentX;
    plane.pressY = plane.currentY;
    plane.startX = x;
    plane.startY = y;
    updateFromPlanes();
}

void KqtuColorInputPopup::mouseReleaseEvent(QMouseEvent* fp_event)
{
    // Only the button that started the drag ends it; the markers are replaced in any case.
    if ((m_dragMode == DRAG_LEFT && fp_event->button() == Qt::LeftButton) ||
        (m_dragMode == DRAG_RIGHT && fp_event->button() == Qt::RightButton))
        endDrag(true);
    placeCursors();
}

void KqtuColorInputPopup::hideEvent(QHideEvent* fp_event)
{
    if (m_dragMode != DRAG_NONE)
        endDrag(true);
    QWidget::hideEvent(fp_event);
}

void KqtuColorInputPopup::endDrag(bool f_restorePointer)
{
    m_dragMode = DRAG_NONE;
    // This pairs with the setOverrideCursor in mousePressEvent.
    QGuiApplication::restoreOverrideCursor();
    if (f_restorePointer)
        QCursor::setPos(m_savedPointer);
    // Draws the idle marker on the plane that was being dragged.
    placeCursors();
}
