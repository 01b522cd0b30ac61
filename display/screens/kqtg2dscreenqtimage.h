#pragma once
// The screen of the renderer QTIMAGE, which needs nothing beyond Qt: the window's picture is a
// QImage (the primary surface, RGB32), offscreen surfaces are drawn into it with a QPainter, and a
// plain child widget covering the viewer shows it. Nothing paints on the viewer itself: the child
// owns the window's pixels on every platform plugin, so QWidget::grab of the viewer returns what
// the user sees.
//
// In-paint protocol: a paint of the child, whoever caused it, runs the viewer's paint handler
// (which draws and presents) and ends with the primary image copied into the child; present and
// clear called outside such a paint repaint the child synchronously.

#include "display/screens/kg2dscreen.h"

#include <QWidget>

class Kqtg2dScreenQtImage : public Kg2dScreen, private QWidget
{
public:
    // The child widget of the viewer: visible, mouse tracking on; scalable.
    explicit Kqtg2dScreenQtImage(QWidget* viewer);
    ~Kqtg2dScreenQtImage() override;

    // resizePrimarySurface with the size; vsync is ignored. Always true.
    bool initPrimarySurface(const KuSize<int>& size, bool vsync) override;
    // A new RGB32 primary surface (ARGB_4X8_DWORD) unless the area is 0; the child takes the size.
    // Always false: offscreen surfaces are never touched.
    bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen) override;
    // RGB_565_WORD -> RGB16, BGR_3X8_BYTE -> RGB888, GRAY_8_BYTE -> Indexed8 with the grey table,
    // others -> RGB32.
    Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) override;
    // Grey (128, 128, 128) everywhere, then the source rectangle scaled over the whole primary
    // surface; parts of the rectangle outside the surface stay grey.
    bool draw(Kg2dSurface* surface, const KuRect<double>& source) override;
    bool present(const KuRect<int>& rect) override;
    bool clear() override;
    // ARGB_4X8_DWORD, then GRAY_8_BYTE, modifier 0, size 0 x 0.
    void updateOffscreenSurfaceFormatList() override;

    // The child widget that owns the window's pixels.
    QWidget* getChildWidget() { return this; }

private:
    void paintEvent(QPaintEvent* event) override;
    // Copies the rectangle of the primary image into the child at the same place.
    void paintPrimary(const QRect& rect);

    bool m_inPaint = false;
};
