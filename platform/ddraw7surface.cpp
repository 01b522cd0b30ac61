// Surfaces of the DirectDraw 7 stand-in: restore, lock, clippers, palettes and the blit rules.
#include "platform/ddraw7internal.h"

#include <algorithm>

namespace platform::ddraw7::detail {

namespace {

// Right and bottom edges are exclusive, so a rectangle with right equal to left is empty, and an
// inverted one counts as empty too.
bool isEmpty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// Because right and bottom are exclusive, inner may touch outer's far edges; {0,0,640,480}
// contains itself.
bool contains(const RECT& outer, const RECT& inner)
{
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Rectangles that do not overlap give an inverted result, which callers reject with isEmpty.
RECT intersect(const RECT& a, const RECT& b)
{
    return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

// The rectangles of one blit. Their storage is kept between blits, so that a frame allocates
// nothing; a blit that a window starts while it is shown gets storage of its own.
class ClipRects
{
public:
    // Moving the kept vector out leaves the thread's storage empty until this object gives it
    // back.
    ClipRects() : rects(std::move(storage())) {}
    // Handing the vector back with its capacity lets the next blit's clear and push_back reuse it;
    // when blits nest, the one that finishes last is the one kept.
    ~ClipRects() { storage() = std::move(rects); }
    ClipRects(const ClipRects&) = delete;
    ClipRects& operator=(const ClipRects&) = delete;

    std::vector<RECT> rects;

private:
    static std::vector<RECT>& storage()
    {
        thread_local std::vector<RECT> kept;
        return kept;
    }
};

} // namespace

// The pixels start zeroed; when pitchFor returns 0 for a row too large, m_pixels stays empty.
SurfaceImpl::SurfaceImpl(Kind kind, DWORD width, DWORD height, DWORD memory)
    : m_kind(kind), m_width(width), m_height(height), m_pitch(pitchFor(kind, width)), m_memory(memory),
      m_pixels(size_t(m_pitch) * height, 0)
{
    system().surfaces.insert(this);
}

// A primary surface keeps no pixels of its own: pixels() reads the shared screen's buffer.
SurfaceImpl::SurfaceImpl(std::shared_ptr<Screen> screen)
    : m_kind(screen->kind), m_width(screen->width), m_height(screen->height), m_pitch(screen->pitch),
      m_memory(DDSCAPS_VIDEOMEMORY), m_screen(std::move(screen))
{
    system().surfaces.insert(this);
    // A screen whose mode has changed since is lost from the start.
    m_lost = m_screen->generation != system().generation;
}

// Drops the references that setClipper and setPalette took.
SurfaceImpl::~SurfaceImpl()
{
    if (m_clipper)
        m_clipper->release();
    if (m_palette)
        m_palette->release();
    system().surfaces.erase(this);
}

// The new clipper is referenced before the old one is released, so setting the same clipper again
// cannot free it in between; null detaches.
HRESULT SurfaceImpl::setClipper(IDirectDrawClipper* clipper)
{
    auto* impl = static_cast<ClipperImpl*>(clipper);
    if (impl)
        impl->addRef();
    if (m_clipper)
        m_clipper->release();
    m_clipper = impl;
    return DD_OK;
}

// The out pointer is written even when no clipper is attached, so the caller then gets null along
// with the error.
HRESULT SurfaceImpl::getClipper(IDirectDrawClipper** clipper)
{
    if (!clipper)
        return DDERR_INVALIDPARAMS;
    *clipper = m_clipper;
    if (!m_clipper)
        return DDERR_NOCLIPPERATTACHED;
    m_clipper->addRef();
    return DD_OK;
}

// Only kinds of one byte per pixel take a palette; references are swapped in the same order as in
// setClipper.
HRESULT SurfaceImpl::setPalette(IDirectDrawPalette* palette)
{
    if (bytesPerPixel(m_kind) != 1)
        return DDERR_INVALIDPIXELFORMAT;
    auto* impl = static_cast<PaletteImpl*>(palette);
    if (impl)
        impl->addRef();
    if (m_palette)
        m_palette->release();
    m_palette = impl;
    return DD_OK;
}

// The system's restoreResult can make every restore fail; the generation check applies only to
// primary surfaces.
HRESULT SurfaceImpl::restore()
{
    if (!m_lost)
        return DD_OK;
    if (system().restoreResult != DD_OK)
        return system().restoreResult;
    // The screen of a primary surface made in another display mode is gone for good.
    if (m_screen && m_screen->generation != system().generation)
        return DDERR_WRONGMODE;
    m_lost = false;
    return DD_OK;
}

HRESULT SurfaceImpl::isLost()
{
    return m_lost ? DDERR_SURFACELOST : DD_OK;
}

// Without a palette, p.palette stays null, which stretchBlit reads as the grey ramp.
PixelRect SurfaceImpl::pixels() const
{
    PixelRect p;
    p.bits = m_screen ? m_screen->pixels.data() : const_cast<uint8_t*>(m_pixels.data());
    p.pitch = m_pitch;
    p.width = m_width;
    p.height = m_height;
    p.kind = m_kind;
    if (m_palette) {
        p.palette = &m_palette->entries();
        p.paletteVersion = m_palette->version();
    }
    return p;
}

// Without a clipper the destination must lie inside the surface; with one it may reach past the
// edges, because each allowed rectangle is cut to the bounds and the destination. Example: for an
// offscreen surface, a client area at (100,50)-(740,530) becomes (0,0)-(640,480); on a primary
// surface it is shifted by the monitor origin instead.
HRESULT SurfaceImpl::clipRects(const RECT& destination, std::vector<RECT>& rects) const
{
    rects.clear();
    const RECT bounds{0, 0, LONG(m_width), LONG(m_height)};
    if (!m_clipper) {
        if (!contains(bounds, destination))
            return DDERR_INVALIDRECT;
        rects.push_back(destination);
        return DD_OK;
    }
    auto add = [&](const RECT& r) {
        const RECT part = intersect(intersect(r, bounds), destination);
        if (!isEmpty(part))
            rects.push_back(part);
    };
    if (HWND window = m_clipper->window()) {
        RECT client;
        // Success with an empty list, so the blit writes nothing and shows nothing.
        if (!window->getClientRect(client))
            return DD_OK; // no window to show: nothing is visible
        // On a screen the client area in monitor coordinates; elsewhere its size at the origin.
        const LONG dx = m_screen ? -m_screen->monitor.rect.left : -client.left;
        const LONG dy = m_screen ? -m_screen->monitor.rect.top : -client.top;
        add(RECT{client.left + dx, client.top + dy, client.right + dx, client.bottom + dy});
        return DD_OK;
    }
    if (!m_clipper->hasClipList())
        return DDERR_NOCLIPLIST;
    for (const RECT& r : m_clipper->clipList())
        add(r);
    return DD_OK;
}

// The rectangles are in surface coordinates and are moved to desktop ones by the monitor origin:
// on a monitor whose left is 1920, {0,0,10,10} is shown as {1920,0,1930,10}.
void SurfaceImpl::showOnWindow(const std::vector<RECT>& rects) const
{
    if (!m_screen || !m_clipper || !m_clipper->window() || rects.empty())
        return;
    ScreenPixels screen;
    screen.bits = m_screen->pixels.data();
    screen.pitch = m_pitch;
    screen.width = m_width;
    screen.height = m_height;
    screen.format = formatOf(m_kind);
    if (m_kind == Kind::PAL8) {
        screen.palette = m_palette ? m_palette->entries().data() : greyPalette().data();
        screen.paletteId = m_palette ? m_palette->version() : 0;
    }
    screen.generation = m_screen->generation;
    screen.monitor = m_screen->monitor.rect;
    const LONG x0 = screen.monitor.left;
    const LONG y0 = screen.monitor.top;
    for (const RECT& r : rects)
        m_clipper->window()->showScreenPixels(RECT{r.left + x0, r.top + y0, r.right + x0, r.bottom + y0}, screen);
}

void SurfaceImpl::settleFill(const RECT& covered)
{
    if (!m_fillPending)
        return;
    // The flag is cleared first, so the fills below write the surface itself and nothing is filled
    // twice.
    m_fillPending = false;
    const PixelRect target = pixels();
    const LONG w = LONG(m_width), h = LONG(m_height);
    if (isEmpty(covered)) {
        fillRect(target, RECT{0, 0, w, h}, m_pendingFill);
        return;
    }
    // The bands above and below the covered rectangle, and the parts left and right of it.
    const RECT bands[] = {{0, 0, w, covered.top},
                          {0, covered.bottom, w, h},
                          {0, covered.top, covered.left, covered.bottom},
                          {covered.right, covered.top, w, covered.bottom}};
    for (const RECT& band : bands)
        if (!isEmpty(band))
            fillRect(target, band, m_pendingFill);
}

// The checks run in a fixed order: capabilities, lost, locked, then the rectangle; after them
// comes either a colour fill or a copy from source.
HRESULT SurfaceImpl::blt(const RECT* destination, IDirectDrawSurface7* source, const RECT* sourceRect, DWORD flags,
                         const DDBLTFX* fx)
{
    const System& sys = system();
    if (!(sys.caps & DDCAPS_BLT))
        return DDERR_NOBLTHW;
    if (m_lost)
        return DDERR_SURFACELOST;
    if (m_locked)
        return DDERR_SURFACEBUSY;
    const RECT d = destination ? *destination : RECT{0, 0, LONG(m_width), LONG(m_height)};
    if (isEmpty(d))
        return DDERR_INVALIDRECT;

    if (flags & DDBLT_COLORFILL) {
        if (!fx)
            return DDERR_INVALIDPARAMS;
        if (!(sys.caps & DDCAPS_BLTCOLORFILL))
            return DDERR_NOBLTHW;
        ClipRects clip;
        std::vector<RECT>& rects = clip.rects;
        if (const HRESULT r = clipRects(d, rects))
            return r;
        // Only a fill of the whole offscreen surface is deferred; a primary surface is written at
        // once because it is shown on the window.
        if (!m_screen && rects.size() == 1 && rects[0] == RECT{0, 0, LONG(m_width), LONG(m_height)}) {
            m_fillPending = true;
            m_pendingFill = fx->dwFillColor;
            return DD_OK;
        }
        // An older pending fill is written first, because this partial fill covers only part of
        // the surface.
        settleFill();
        const PixelRect target = pixels();
        for (const RECT& part : rects)
            fillRect(target, part, fx->dwFillColor);
        showOnWindow(rects);
        return DD_OK;
    }

    auto* src = static_cast<SurfaceImpl*>(source);
    if (!src)
        return DDERR_INVALIDPARAMS;
    if (src->m_lost)
        return DDERR_SURFACELOST;
    if (src->m_locked)
        return DDERR_SURFACEBUSY;
    const RECT s = sourceRect ? *sourceRect : RECT{0, 0, LONG(src->m_width), LONG(src->m_height)};
    if (isEmpty(s) || !contains(RECT{0, 0, LONG(src->m_width), LONG(src->m_height)}, s))
        return DDERR_INVALIDRECT;
    // The widths and heights are compared in 64 bits, so that subtracting extreme LONG edges
    // cannot overflow.
    if ((int64_t(s.right) - s.left != int64_t(d.right) - d.left || int64_t(s.bottom) - s.top != int64_t(d.bottom) - d.top) &&
        !(sys.caps & DDCAPS_BLTSTRETCH))
        return DDERR_NOSTRETCHHW;
    if (src->m_memory == DDSCAPS_SYSTEMMEMORY && m_memory == DDSCAPS_VIDEOMEMORY && !(sys.caps & DDCAPS_CANBLTSYSMEM))
        return DDERR_UNSUPPORTED;
    if (m_kind == Kind::YUY2 ||
        std::find(sys.refusedConversions.begin(), sys.refusedConversions.end(), std::make_pair(src->m_kind, m_kind)) !=
            sys.refusedConversions.end())
        return DDERR_UNSUPPORTED;
    ClipRects clip;
    std::vector<RECT>& rects = clip.rects;
    if (const HRESULT r = clipRects(d, rects))
        return r;
    // The source's pending fill must be in its pixels before they are read. The target skips only
    // the single rectangle that stretchBlit fully overwrites; a blit from the surface onto itself,
    // or onto several rectangles, settles everything.
    src->settleFill();
    settleFill(rects.size() == 1 && src != this ? rects[0] : RECT{});
    const PixelRect from = src->pixels();
    const PixelRect target = pixels();
    for (const RECT& part : rects)
        stretchBlit(from, s, target, d, part);
    showOnWindow(rects);
    return DD_OK;
}

HRESULT SurfaceImpl::lock(const RECT* rect, DDSURFACEDESC2* desc, DWORD /*flags*/, void* /*event*/)
{
    // A description whose dwSize is not 124 is refused.
    if (!desc || desc->dwSize != 124)
        return DDERR_INVALIDPARAMS;
    if (m_lost)
        return DDERR_SURFACELOST;
    if (m_locked)
        return DDERR_SURFACEBUSY;
    const RECT r = rect ? *rect : RECT{0, 0, LONG(m_width), LONG(m_height)};
    if (isEmpty(r) || !contains(RECT{0, 0, LONG(m_width), LONG(m_height)}, r))
        return DDERR_INVALIDRECT;
    settleFill();
    getSurfaceDesc(desc);
    desc->dwFlags |= DDSD_LPSURFACE;
    // The pointer addresses the rectangle's top-left pixel, but rows still advance by the whole
    // surface's pitch.
    desc->lpSurface = pixels().bits + size_t(r.top) * size_t(m_pitch) + size_t(r.left) * size_t(bytesPerPixel(m_kind));
    // Until unlock, blits onto or from this surface return DDERR_SURFACEBUSY, and unlock ignores
    // its rectangle.
    m_locked = true;
    return DD_OK;
}

HRESULT SurfaceImpl::unlock(const RECT* /*rect*/)
{
    if (!m_locked)
        return DDERR_NOTLOCKED;
    m_locked = false;
    return DD_OK;
}

HRESULT SurfaceImpl::getSurfaceDesc(DDSURFACEDESC2* desc)
{
    if (!desc || desc->dwSize != 124)
        return DDERR_INVALIDPARAMS;
    *desc = DDSURFACEDESC2();
    desc->dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT;
    desc->dwWidth = m_width;
    desc->dwHeight = m_height;
    desc->lPitch = m_pitch;
    desc->ddpfPixelFormat = formatOf(m_kind);
    // The memory flag is DDSCAPS_VIDEOMEMORY or DDSCAPS_SYSTEMMEMORY, and blt uses it to refuse
    // system-to-video copies without DDCAPS_CANBLTSYSMEM.
    desc->ddsCaps.dwCaps = (m_screen ? DDSCAPS_PRIMARYSURFACE : DDSCAPS_OFFSCREENPLAIN) | m_memory;
    return DD_OK;
}

} // namespace platform::ddraw7::detail
