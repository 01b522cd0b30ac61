#pragma once
// The screen of the renderer QTIMAGE, which needs nothing beyond Qt: the window's picture is a
// QImage (the primary surface, RGB32), offscreen surfaces are drawn into it with a QPainter, and a
// child widget covering the viewer (Kqtg2dScreenChild) shows it.

#include "display/screens/kg2dscreen.h"
#include "display/screens/kqtg2dscreenchild.h"

#include <QPointer>

class Kqtg2dScreenQtImage : public Kg2dScreen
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
    QWidget* getChildWidget() { return m_child; }

private:
    // Shows the rectangle of the primary image in the child at the same place.
    void showPrimary(const QRect& rect);

    QPointer<Kqtg2dScreenChild> m_child; // a child of the viewer
};
