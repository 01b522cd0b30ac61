#pragma once
// KqtuColorInputPopup: the popup window of KqtuColorButton. It edits one colour in two ways at once:
// seven spin boxes (red, green, blue, alpha; hue, saturation, brightness, each 0..255) and two pick
// areas dragged relatively with the mouse pointer hidden: the left area (left button) is the
// hue/brightness plane, the right area (right button) the saturation/transparency plane. Every change
// is reported to the button at once.
//
// Object names of the form's widgets are API: colorCursorLeft, colorCursorRight, xyInputLeft,
// xyInputRight, layoutWidget, hboxLayout, rSpin, gSpin, bSpin, aSpin, hSpin, sSpin, vSpin, line, line_2.

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QWidget>

#include <memory>

class KqtuColorButton;
class Ui_KqtuColorInputPopupClass;

class KqtuColorInputPopup : public QWidget
{
    Q_OBJECT

public:
    // One pick plane: its position in 0..1 in both directions and the state of a relative drag.
    struct tXYInput
    {
        int pressX = 0, pressY = 0;       // press point, widget coordinates
        int currentX = 0, currentY = 0;   // current point, widget coordinates
        double startX = 0, startY = 0;    // position when the press point was taken
        bool dirty = true;                // moved since the other plane's picture was drawn
        double x = 0, y = 0;              // position, 0..1

        // Stores the position limited to 0..1; sets dirty when it moved by more than 1e-5.
        void setPosition(double f_x, double f_y);
    };

    explicit KqtuColorInputPopup(KqtuColorButton* fp_button);
    ~KqtuColorInputPopup() override;

    // Shows a colour given from outside; reports it back to the button.
    void setColor(const QColor& fcr_color);
    QColor color() const { return m_color; }

    // Qt's HSV model with every component limited to 0..1 and the hue to at most 0.995, so that it
    // never wraps around to red; the result is an RGB colour.
    static QColor hsvToRgb(double f_h, double f_s, double f_v, double f_a);

protected:
    void mousePressEvent(QMouseEvent* fp_event) override;
    void mouseMoveEvent(QMouseEvent* fp_event) override;
    void mouseReleaseEvent(QMouseEvent* fp_event) override;
    // A popup that hides during a drag (Escape, the button hidden) ends the drag first, so that the
    // application-wide blank cursor never outlives it.
    void hideEvent(QHideEvent* fp_event) override;

private slots:
    void onRGBASpin(int f_value);
    void onHSVSpin(int f_value);
    void onDelayWidgetUpdateTimeout();

private:
    enum eDragMode { DRAG_NONE = 0, DRAG_LEFT = 1, DRAG_RIGHT = 2 };

    void updateFromColor();
    void updateFromHsv();
    void updateFromPlanes();
    void syncPlanesFromHsv();
    void refreshWidgets();
    void placeCursors();
    void updateInputImages();
    // Ends a running drag: normal cursor back; with f_restorePointer the pointer returns to where the
    // drag began.
    void endDrag(bool f_restorePointer);

    tXYInput m_left;    // hue across, 1 - brightness down
    tXYInput m_right;   // saturation across, 1 - alpha down
    // h is -1 for colours without hue (Qt's HSV model), otherwise 0..1 like s, v and a.
    double m_h = 0.5, m_s = 1, m_v = 1, m_a = 1;
    QColor m_color;
    QPixmap m_activeMarker;
    QPixmap m_idleMarker;
    int m_dragMode = DRAG_NONE;
    KqtuColorButton* mp_button;
    std::unique_ptr<Ui_KqtuColorInputPopupClass> mp_ui;
    QPoint m_savedPointer;   // global pointer position when the drag began
    bool m_updatingSpinBoxes = false;
    bool m_redrawPending = false;
};
