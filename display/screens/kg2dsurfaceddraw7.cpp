/*
 * Locks a DirectDraw 7 surface and returns a view over its memory. lock first restores the
 * surface. When a clipper with a window is attached, it locks only the window's screen rectangle,
 * and it bounds the view's size by the locked area. unlock passes the same rectangle back to
 * Unlock and then forgets it, which is why the rectangle is kept between the two calls.
 */
#include "display/screens/kg2dsurfaceddraw7.h"

#include "display/screens/kxg2dscreen.h"

#include <algorithm>

using namespace platform::ddraw7;

Kg2dSurfaceDDraw7::Kg2dSurfaceDDraw7(const KipImageFormat& format, IDirectDrawSurface7* surface)
    : Kg2dSurface(format), m_surface(surface)
{
}

Kg2dSurfaceDDraw7::~Kg2dSurfaceDDraw7()
{
    if (m_surface)
        m_surface->release();
}

KipImage Kg2dSurfaceDDraw7::lock()
{
    if (const HRESULT r = m_surface->restore())
        throw KxG2dSurface("Kg2dSurfaceDDraw7::lock Restore failed", r);
    IDirectDrawClipper* clipper = nullptr;
    const HRESULT clipped = m_surface->getClipper(&clipper);
    // Having no clipper is normal and means the whole surface is locked.
    if (clipped != DD_OK && clipped != DDERR_NOCLIPPERATTACHED)
        throw KxG2dSurface("Kg2dSurfaceDDraw7::lock GetClipper failed", clipped);
    if (clipped == DD_OK) {
        HWND window = nullptr;
        const HRESULT r = clipper->getHWnd(&window);
        clipper->release();
        if (r)
            throw KxG2dSurface("Kg2dSurfaceDDraw7::lock GetHWnd failed", r);
        RECT rect;
        // If the window rectangle cannot be read, no rectangle is stored and the whole surface is
        // locked.
        if (window && getWindowRect(window, &rect))
            m_lockRect = std::make_unique<RECT>(rect);
    }
    DDSURFACEDESC2 desc;
    if (const HRESULT r = m_surface->lock(m_lockRect.get(), &desc, DDLOCK_WAIT, nullptr)) {
        // Reset so that a failed lock leaves no rectangle for the next call.
        m_lockRect.reset();
        throw KxG2dSurface("Kg2dSurfaceDDraw7::lock Lock failed", r);
    }
    setLocked(true);

    // Rows of the format, as far as the locked memory reaches.
    KipImageFormat format = getcrFormat();
    const LONG lockedWidth = m_lockRect ? m_lockRect->right - m_lockRect->left : LONG(desc.dwWidth);
    const LONG lockedHeight = m_lockRect ? m_lockRect->bottom - m_lockRect->top : LONG(desc.dwHeight);
    const int width = std::clamp(int(format.getWidth()), 0, int(lockedWidth));
    const int height = std::clamp(int(format.getHeight()), 0, int(lockedHeight));
    format.setSize(KuSize<int>(width, height));
    // The last row counts only its pixel bytes, not the full pitch. For example, 100 rows of pitch
    // 4096 and 800 line bytes give 99 * 4096 + 800 = 406304 bytes, so the view stays inside the
    // locked area.
    const uint64_t bytes = height == 0 ? 0 : uint64_t(height - 1) * uint32_t(desc.lPitch) + format.getLineBytes();
    return m_view.view(format, uint32_t(desc.lPitch), static_cast<uint8_t*>(desc.lpSurface), uint32_t(bytes));
}

void Kg2dSurfaceDDraw7::unlock()
{
    m_surface->unlock(m_lockRect.get());
    m_lockRect.reset();
    setLocked(false);
}
