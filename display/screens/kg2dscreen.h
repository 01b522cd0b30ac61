#pragma once
// The rendering back end of one viewer window. It owns a primary surface that stands for the
// window's client area, creates offscreen surfaces in the formats it supports, draws a rectangle of
// an offscreen surface into the primary surface, presents a window area, clears the window and
// polls its own events. Used from the GUI thread only.
//
// Order of use: construct; initPrimarySurface; getcrOffscreenSurfaceFormatList;
// createOffscreenSurface; per image lock, write, unlock; per paint draw then present (or clear
// without image); on a resize resizePrimarySurface; processEvents from the main loop; at the end
// delete the offscreen surface, then the screen.

#include "display/screens/kg2dsurface.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "image/kipimageformat.h"

#include <memory>
#include <vector>

class QWidget;

class Kg2dScreen
{
public:
    using tFormatList = std::vector<KipImageFormat>;

    // window: the viewer widget whose client area the back end draws into (the window handle).
    explicit Kg2dScreen(QWidget* window);
    Kg2dScreen(const Kg2dScreen&) = delete;
    Kg2dScreen& operator=(const Kg2dScreen&) = delete;
    // Deletes the primary surface. Offscreen surfaces belong to their creator, who deletes them
    // before the screen.
    virtual ~Kg2dScreen();

    // Makes the primary surface for a client area of that size. A size of area 0 leaves the screen
    // without primary surface and returns true. false: the screen cannot render at the moment (try
    // again later); other failures throw KxG2dScreen.
    virtual bool initPrimarySurface(const KuSize<int>& size, bool vsync) = 0;
    // Adapts the primary surface to a new client size. true: the back end replaced *offscreen (both
    // pointers may be null) by a new surface of the same format with undefined pixels.
    virtual bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen) = 0;
    // A new surface of the format (its size is the image size), owned by the caller. The colour
    // format must be listed in the offscreen format list, else KxG2dScreen.
    virtual Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) = 0;
    // Renders the source rectangle (offscreen surface pixels, fractions allowed, may reach beyond
    // the surface) into the primary surface. false: surfaces were lost; the caller re-creates its
    // offscreen surface at the next paint.
    virtual bool draw(Kg2dSurface* surface, const KuRect<double>& source) = 0;
    // Makes the client area rect show the frame last drawn.
    virtual bool present(const KuRect<int>& rect) = 0;
    // Fills the window with the back end's background colour and shows it.
    virtual bool clear() = 0;
    // Polls the back end's own events; may set repaint to true (never to false). true when it
    // handled events or asked for a repaint. The base has no events: false.
    virtual bool processEvents(bool& repaint);
    // Rebuilds the offscreen format list.
    virtual void updateOffscreenSurfaceFormatList() = 0;

    // The formats createOffscreenSurface and draw work in, in order of preference. Only colour
    // format and modifier of an entry count; its mirror bits (0x1, 0x2) are XORed into the surface
    // format by the caller. An empty list is rebuilt at the next call.
    const tFormatList& getcrOffscreenSurfaceFormatList();
    void clearOffscreenSurfaceFormatList();
    // Null when there is none. A caller may lock it to read the rendered frame.
    Kg2dSurface* getPrimarySurface() const { return m_primarySurface.get(); }
    bool isScalable() const { return m_scalable; }
    QWidget* getWindow() const { return m_window; }

protected:
    void setPrimarySurface(std::unique_ptr<Kg2dSurface> surface) { m_primarySurface = std::move(surface); }
    void deletePrimarySurface() { m_primarySurface.reset(); }
    void setScalable(bool scalable) { m_scalable = scalable; }

    tFormatList m_offscreen_surface_format_list;

private:
    QWidget* m_window;
    std::unique_ptr<Kg2dSurface> m_primarySurface;
    bool m_scalable = false;
};
