#pragma once
// The SDL 1.2 screen. SDL draws into the viewer's own window, whose id the screen hands over in the
// environment ("SDL_WINDOWID") before SDL's video starts; one SDL screen exists in a process at a
// time, SDL being started with the first and shut down with the last. Not scalable: draw copies
// the source rectangle 1:1 to the window's top-left corner. SDL's events on the window go to the
// sinks of Kg2dScreenSdlEventCallback (the viewer turns them into Qt events) from processEvents.
//
// SDL is bound on demand (kg2dSdlLibrary); the screen is available when it binds.

#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreensdlevent.h"
#include "foundation/core/kucallback.h"

#include <cstdint>
#include <string>

class Kg2dScreenSdl : public Kg2dScreen, public KuCallbackSource<Kg2dScreenSdlEventCallback>
{
public:
    // Refused with "Kg2dScreenSdl: does not support multiple windows" while another SDL screen
    // lives; a failing SDL_Init throws "Kg2dScreenSdl::Kg2dScreenSdl SDL_Init failed" with SDL's
    // error text.
    explicit Kg2dScreenSdl(QWidget* window);
    ~Kg2dScreenSdl() override;

    static bool isAvailable();
    // "SDL_WINDOWID=0x" and the 32-bit window id as eight upper-case hexadecimal digits.
    static std::string windowIdEntry(uint32_t windowId);
    // SDL screens alive in the process (0 or 1).
    static uint32_t getScreenCount();

    // The video mode of the size at 32 bits (none for an area of 0). vsync is ignored. Always true;
    // SDL_SetVideoMode failing throws with SDL's text.
    bool initPrimarySurface(const KuSize<int>& size, bool vsync) override;
    // A new video mode (none for an area of 0). Always false: offscreen surfaces stay valid.
    bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen) override;
    // ARGB_4X8_DWORD, BGR_3X8_BYTE, GRAY_8_BYTE (grey palette); others throw "Kg2dScreenSdl::
    // createOffscreenSurface not supported video mode".
    Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) override;
    // The source rectangle truncated to whole pixels, unscaled at the window's top-left corner.
    // Always true.
    bool draw(Kg2dSurface* surface, const KuRect<double>& source) override;
    bool present(const KuRect<int>& rect) override;
    bool clear() override;
    // Sends every queued SDL event to the sinks; false when none was queued. repaint is not set.
    bool processEvents(bool& repaint) override;
    void updateOffscreenSurfaceFormatList() override;

    const std::string& getEnvironmentEntry() const { return m_environmentEntry; }

private:
    SDL_Surface* videoSurface() const;

    std::string m_environmentEntry;
};
