#pragma once
// A surface of the DirectDraw 7 screen: an offscreen plain surface (images, the back buffer) or the
// primary surface (the screen). lock restores the surface first; a surface clipped to a window
// (only the screen is) is locked over the window's rectangle.

#include "display/screens/kg2dlockedview.h"
#include "display/screens/kg2dsurface.h"
#include "platform/ddraw7.h"

#include <memory>

class Kg2dSurfaceDDraw7 : public Kg2dSurface
{
public:
    // Takes over the reference to the DirectDraw surface.
    Kg2dSurfaceDDraw7(const KipImageFormat& format, platform::ddraw7::IDirectDrawSurface7* surface);
    // Releases the DirectDraw surface.
    ~Kg2dSurfaceDDraw7() override;

    // Failures throw KxG2dSurface: "Kg2dSurfaceDDraw7::lock Restore failed", "... GetClipper
    // failed", "... GetHWnd failed", "... Lock failed", each with the code. The view has the
    // format and the locked pitch; a view over a window's rectangle is bounded to that rectangle.
    KipImage lock() override;
    // Unlock's result is not looked at.
    void unlock() override;

    platform::ddraw7::IDirectDrawSurface7* getSurface() const { return m_surface; }

private:
    platform::ddraw7::IDirectDrawSurface7* m_surface;
    std::unique_ptr<platform::ddraw7::RECT> m_lockRect; // while locked over a window
    Kg2dLockedView m_view;
};
