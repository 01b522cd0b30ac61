/*
 * Wraps an SDL surface and frees it on destruction when owned. Its pixels are lent through
 * SDL_LockSurface as a view whose size is clamped to the surface and whose byte count is pitch
 * times rows.
 */
#include "display/screens/kg2dsurfacesdl.h"

#include "display/screens/kg2dsdllibrary.h"
#include "display/screens/kxg2dscreen.h"

#include <algorithm>

Kg2dSurfaceSdl::Kg2dSurfaceSdl(const KipImageFormat& format, SDL_Surface* surface, bool owns)
    : Kg2dSurface(format), m_surface(surface), m_owns(owns)
{
}

Kg2dSurfaceSdl::~Kg2dSurfaceSdl()
{
    // A surface exists only when the library was bound.
    if (m_owns && m_surface)
        kg2dSdlLibrary()->freeSurface(m_surface);
}

KipImage Kg2dSurfaceSdl::lock()
{
    const Kg2dSdlLibrary& sdl = *kg2dSdlLibrary();
    if (sdl.lockSurface(m_surface) != 0)
        throw KxG2dSurface("Kg2dSurfaceSdl::lock SDL_LockSurface failed", sdl.getError());
    setLocked(true);
    // The format's rows, as far as the surface reaches.
    KipImageFormat format = getcrFormat();
    // Clamping keeps the view inside SDL's own dimensions: a 640x480 format on a 600x480 surface
    // gives a view 600 pixels wide.
    const int width = std::clamp(int(format.getWidth()), 0, m_surface->w);
    const int height = std::clamp(int(format.getHeight()), 0, m_surface->h);
    format.setSize(KuSize<int>(width, height));
    const uint32_t pitch = m_surface->pitch;
    return m_view.view(format, pitch, static_cast<uint8_t*>(m_surface->pixels), pitch * uint32_t(height));
}

void Kg2dSurfaceSdl::unlock()
{
    // Nothing to check here: SDL_UnlockSurface returns no result.
    kg2dSdlLibrary()->unlockSurface(m_surface);
    setLocked(false);
}
