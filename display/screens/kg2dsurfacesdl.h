#pragma once
// A surface of the SDL screen: an SDL surface of 32, 24 or 8 bits (offscreen, owned) or SDL's video
// surface (the primary surface, which SDL owns).

#include "display/screens/kg2dlockedview.h"
#include "display/screens/kg2dsurface.h"

#include <SDL/SDL_video.h>

class Kg2dSurfaceSdl : public Kg2dSurface
{
public:
    // owns: free the SDL surface with the object.
    Kg2dSurfaceSdl(const KipImageFormat& format, SDL_Surface* surface, bool owns);
    ~Kg2dSurfaceSdl() override;

    // SDL_LockSurface; its failure throws KxG2dSurface "Kg2dSurfaceSdl::lock SDL_LockSurface failed"
    // with SDL's error text, and no view is handed out. The view has the surface's pitch.
    KipImage lock() override;
    void unlock() override;

    SDL_Surface* getSurface() const { return m_surface; }

private:
    SDL_Surface* m_surface;
    bool m_owns;
    Kg2dLockedView m_view;
};
