#pragma once
// The DirectDraw 7 screen: blits in the normal cooperative level. A primary surface for the whole
// screen of the device's monitor, clipped to the viewer window by a clipper (the screen surface);
// a back buffer of the client size in the display format with a clipper of its own (the primary
// surface of the abstraction); offscreen plain surfaces for the images. draw fills the back buffer
// with grey and blits the largest whole-pixel rectangle of the source rectangle into it, stretched
// when the driver can; present blits a client area of the back buffer onto the screen.
//
// DirectDraw is the stand-in linked into the program (platform/ddraw7.h), so the screen is always
// available. The system screen saver is held off while a screen exists (a process-wide count).

#include "display/screens/kg2dddraw7window.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dscreeninfo.h"
#include "display/screens/kg2dsurfaceddraw7.h"
#include "platform/ddraw7.h"
#include "platform/guid.h"

#include <memory>
#include <vector>

class Kg2dScreenDDraw7 : public Kg2dScreen
{
public:
    // window: the viewer; guid: a device of scan(), or null for the primary display driver;
    // requireBlit: refuse a driver that cannot blit ("Kg2dScreenDDraw7::Kg2dScreenDDraw7 driver
    // can't blit"). Scalable when the driver can stretch. Other failures throw KxG2dScreen with the
    // DirectDraw code.
    Kg2dScreenDDraw7(QWidget* window, const platform::Guid* guid, bool requireBlit);
    ~Kg2dScreenDDraw7() override;

    static bool isAvailable() { return true; }
    // One entry per DirectDraw device with a GUID (one per monitor); made once per run.
    static const std::vector<Kg2dScreenInfo>& scan();
    // The DirectDraw pixel format of a colour format; flags 0 for one without.
    static platform::ddraw7::DDPIXELFORMAT toPixelFormat(uint32_t colorFormat);
    // The colour format whose pixel format matches exactly; 0 for none.
    static uint32_t toColorFormat(const platform::ddraw7::DDPIXELFORMAT& format);

    // The window's client area in coordinates of the device's monitor; (0, 0, 0, 0) (logged) when
    // the window cannot be queried.
    KuRect<int> getWindowRect();
    // A surface in video memory, else in system memory when the driver can blit from there; null
    // with the DirectDraw code when neither can be made. 8-bit grey and index surfaces get a grey
    // palette.
    Kg2dSurface* tryCreateOffscreenSurface(const KipImageFormat& format, uint32_t& errorCode);

    // resizePrimarySurface; vsync is ignored. Always true.
    bool initPrimarySurface(const KuSize<int>& size, bool vsync) override;
    // A new screen surface and back buffer (none for a size of area 0). Always false: offscreen
    // surfaces are neither touched nor needed.
    bool resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** offscreen) override;
    Kg2dSurface* createOffscreenSurface(const KipImageFormat& format) override;
    // false without back buffer, after a failed restore (which drops back buffer and screen surface)
    // or a failed blit.
    bool draw(Kg2dSurface* surface, const KuRect<double>& source) override;
    bool present(const KuRect<int>& rect) override;
    bool clear() override;
    // The candidates ARGB_4X8_DWORD, BGR_3X8_BYTE, GRAY_8_BYTE, YUYV_4X8_BYTE, RGB_565_WORD that can
    // be made and drawn; empty without back buffer.
    void updateOffscreenSurfaceFormatList() override;

    const KuRect<int>& getMonitorRect() const { return m_monitorRect; }
    // The child widget that shows the window's pixels (null without window).
    QWidget* getChildWidget() { return m_nativeWindow->getChildWidget(); }
    // The back buffer's fill colour: 0x80 (1 byte per pixel), 0x8410 (2), else 0xFF808080.
    uint32_t getBackgroundColor() const;

private:
    platform::ddraw7::HWND hwnd() const;
    Kg2dSurfaceDDraw7* backBuffer() const { return static_cast<Kg2dSurfaceDDraw7*>(getPrimarySurface()); }
    // Deletes back buffer and screen surface.
    void dropSurfaces();

    std::unique_ptr<Kg2dDDraw7Window> m_nativeWindow;
    KuRect<int> m_monitorRect;
    platform::ddraw7::IDirectDraw7* m_directDraw = nullptr;
    platform::ddraw7::IDirectDrawClipper* m_windowClipper = nullptr;
    std::unique_ptr<Kg2dSurfaceDDraw7> m_screenSurface;
    platform::ddraw7::DDCAPS m_caps;
};
