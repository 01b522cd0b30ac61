#pragma once
// DirectDraw 7 in software, linked into the program: the calls, records and result codes the
// DirectDraw screen uses, over pixels in memory.
//
// The "display" is a list of monitors, each with a screen of its own in the display mode (32, 16 or
// 8 bits per pixel). A DirectDraw object opens the device of one monitor (null GUID: the primary
// one); its primary surface is that monitor's screen. A clipper bound to a window limits a blit
// onto the screen to the window's client rectangle, and the blitted area is handed to the window
// (platform::ddraw7::Window), which shows it. Offscreen plain surfaces live in "video" or "system"
// memory; blits stretch by nearest neighbour and convert between the pixel formats below. Colour
// fills write the raw pixel value.
//
// Pixel formats understood: 32-bit RGB (masks 0xFF0000, 0xFF00, 0xFF), 24-bit RGB (the same masks,
// bytes B, G, R), 16-bit RGB 5-6-5, four-character "YUY2", 8-bit luminance and 8-bit palette
// indices. A YUY2 surface is a source only.
//
// A test control (end of this file) sets the monitors, the display mode, the driver capabilities,
// refused surfaces and conversions, loses surfaces and makes restores fail. Objects are used from
// one thread (the GUI thread), as the screens use them; a window must outlive the objects that
// refer to it.

#include "platform/guid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::ddraw7 {

using HRESULT = uint32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using BOOL = int32_t;
using ULONG = uint32_t;
using BYTE = uint8_t;
using HMONITOR = uintptr_t; // 0: none

struct RECT
{
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;

    friend bool operator==(const RECT&, const RECT&) = default;
};

// ---- result codes

inline constexpr HRESULT DD_OK = 0;
inline constexpr HRESULT DDERR_GENERIC = 0x80004005u;
inline constexpr HRESULT DDERR_UNSUPPORTED = 0x80004001u;
inline constexpr HRESULT DDERR_INVALIDPARAMS = 0x80070057u;
inline constexpr HRESULT DDERR_OUTOFMEMORY = 0x8007000Eu;
inline constexpr HRESULT CLASS_E_NOAGGREGATION = 0x80040110u;
inline constexpr HRESULT DDERR_INVALIDPIXELFORMAT = 0x88760091u;
inline constexpr HRESULT DDERR_INVALIDRECT = 0x88760096u;
inline constexpr HRESULT DDERR_NOCLIPLIST = 0x887600CDu;
inline constexpr HRESULT DDERR_NOCOOPERATIVELEVELSET = 0x887600D4u;
inline constexpr HRESULT DDERR_NOSTRETCHHW = 0x88760136u;
inline constexpr HRESULT DDERR_OUTOFVIDEOMEMORY = 0x8876017Cu;
inline constexpr HRESULT DDERR_SURFACEBUSY = 0x887601AEu;
inline constexpr HRESULT DDERR_SURFACELOST = 0x887601C2u;
inline constexpr HRESULT DDERR_INVALIDDIRECTDRAWGUID = 0x88760231u;
inline constexpr HRESULT DDERR_NOCLIPPERATTACHED = 0x88760238u;
inline constexpr HRESULT DDERR_NOBLTHW = 0x8876023Fu;
inline constexpr HRESULT DDERR_CLIPPERISUSINGHWND = 0x88760245u;
inline constexpr HRESULT DDERR_NOTLOCKED = 0x88760248u;
inline constexpr HRESULT DDERR_WRONGMODE = 0x8876024Bu;

// Win32 errors of the window and monitor calls (getLastError).
inline constexpr DWORD ERROR_INVALID_MONITOR_HANDLE = 1461;

// ---- flags

inline constexpr DWORD DDENUM_ATTACHEDSECONDARYDEVICES = 0x1;
inline constexpr DWORD DDSCL_NORMAL = 0x8;

inline constexpr DWORD DDCAPS_BLT = 0x40;
inline constexpr DWORD DDCAPS_BLTSTRETCH = 0x200;
inline constexpr DWORD DDCAPS_BLTCOLORFILL = 0x04000000u;
inline constexpr DWORD DDCAPS_CANBLTSYSMEM = 0x80000000u;

inline constexpr DWORD DDSD_CAPS = 0x1;
inline constexpr DWORD DDSD_HEIGHT = 0x2;
inline constexpr DWORD DDSD_WIDTH = 0x4;
inline constexpr DWORD DDSD_PITCH = 0x8;
inline constexpr DWORD DDSD_PIXELFORMAT = 0x1000;
inline constexpr DWORD DDSD_LPSURFACE = 0x800;
inline constexpr DWORD DDSD_REFRESHRATE = 0x40000;

inline constexpr DWORD DDSCAPS_OFFSCREENPLAIN = 0x40;
inline constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x200;
inline constexpr DWORD DDSCAPS_SYSTEMMEMORY = 0x800;
inline constexpr DWORD DDSCAPS_VIDEOMEMORY = 0x4000;

inline constexpr DWORD DDPF_FOURCC = 0x4;
inline constexpr DWORD DDPF_PALETTEINDEXED8 = 0x20;
inline constexpr DWORD DDPF_RGB = 0x40;
inline constexpr DWORD DDPF_LUMINANCE = 0x20000;

inline constexpr DWORD DDBLT_ASYNC = 0x200;
inline constexpr DWORD DDBLT_COLORFILL = 0x400;
inline constexpr DWORD DDBLT_WAIT = 0x01000000u;

inline constexpr DWORD DDLOCK_WAIT = 0x1;

inline constexpr DWORD DDPCAPS_8BIT = 0x4;
inline constexpr DWORD DDPCAPS_ALLOW256 = 0x40;

inline constexpr DWORD RDH_RECTANGLES = 1;
inline constexpr DWORD MONITORINFOF_PRIMARY = 0x1;

// The four characters as DirectDraw packs them: first character in the low byte.
constexpr DWORD makeFourCC(char a, char b, char c, char d)
{
    return DWORD(uint8_t(a)) | DWORD(uint8_t(b)) << 8 | DWORD(uint8_t(c)) << 16 | DWORD(uint8_t(d)) << 24;
}

// IID_IDirectDraw7, the interface directDrawCreateEx hands out.
inline constexpr Guid IID_IDirectDraw7 =
    Guid::fromFields(0x15E65EC0u, 0x3B9C, 0x11D2, {0xB9, 0x2F, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B});

// ---- records (in-process only: never written to a file or a wire)

// dwRGBBitCount also serves as the luminance bit count.
struct DDPIXELFORMAT
{
    DWORD dwSize = 32;
    DWORD dwFlags = 0;
    DWORD dwFourCC = 0;
    DWORD dwRGBBitCount = 0;
    DWORD dwRBitMask = 0;
    DWORD dwGBitMask = 0;
    DWORD dwBBitMask = 0;
    DWORD dwRGBAlphaBitMask = 0;
};

struct DDSCAPS2
{
    DWORD dwCaps = 0;
    DWORD dwCaps2 = 0;
    DWORD dwCaps3 = 0;
    DWORD dwCaps4 = 0;
};

struct DDSURFACEDESC2
{
    DWORD dwSize = 124;
    DWORD dwFlags = 0;
    DWORD dwHeight = 0;
    DWORD dwWidth = 0;
    LONG lPitch = 0;
    DWORD dwRefreshRate = 0;
    void* lpSurface = nullptr;
    DDPIXELFORMAT ddpfPixelFormat;
    DDSCAPS2 ddsCaps;
};

struct DDCAPS
{
    DWORD dwSize = 380;
    DWORD dwCaps = 0;
    DWORD dwCaps2 = 0;
};

struct DDBLTFX
{
    DWORD dwSize = 100;
    DWORD dwFillColor = 0;
};

struct PALETTEENTRY
{
    BYTE peRed = 0;
    BYTE peGreen = 0;
    BYTE peBlue = 0;
    BYTE peFlags = 0;

    friend bool operator==(const PALETTEENTRY&, const PALETTEENTRY&) = default;
};

struct RGNDATAHEADER
{
    DWORD dwSize = 32;
    DWORD iType = RDH_RECTANGLES;
    DWORD nCount = 0;
    DWORD nRgnSize = 0;
    RECT rcBound;
};

// A region: the header, then its nCount rectangles.
struct RGNDATA
{
    RGNDATAHEADER rdh;
    std::vector<RECT> Buffer;
};

struct MONITORINFOEXA
{
    DWORD cbSize = 72;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
    char szDevice[32] = {};
};

struct WINDOWINFO
{
    DWORD cbSize = 60;
    RECT rcWindow;
    RECT rcClient;
};

// ---- windows

// The pixels of a monitor's screen as a window receives them: valid during the call only.
struct ScreenPixels
{
    const uint8_t* bits = nullptr; // pixel (0, 0) of the monitor
    LONG pitch = 0;                // bytes per row
    DWORD width = 0;
    DWORD height = 0;
    DDPIXELFORMAT format;          // the display mode's
    const PALETTEENTRY* palette = nullptr; // 256 entries on an 8-bit display, else null
    uint32_t generation = 0;       // changes with the display mode and the monitors
    uint32_t paletteId = 0;        // identifies the palette (entries never change); 0 without
    RECT monitor;                  // desktop rectangle of the monitor
};

// A window of the desktop as DirectDraw sees it; the program implements it over its widgets.
class Window
{
public:
    virtual ~Window() = default;
    // Desktop coordinates. false: the window cannot be queried (no window).
    virtual bool getClientRect(RECT& client) const = 0;
    virtual bool getWindowRect(RECT& window) const = 0;
    // A blit onto the screen reached the window: `area` (desktop coordinates, inside the client
    // area and the monitor) now shows the screen's pixels.
    virtual void showScreenPixels(const RECT& area, const ScreenPixels& screen) = 0;
};

using HWND = Window*;

// ---- interfaces; every method answers DD_OK or an error code

class IDirectDrawPalette
{
public:
    virtual ULONG addRef() = 0;
    virtual ULONG release() = 0;
    virtual HRESULT getEntries(DWORD flags, DWORD base, DWORD count, PALETTEENTRY* entries) = 0;

protected:
    virtual ~IDirectDrawPalette() = default;
};

class IDirectDrawClipper
{
public:
    virtual ULONG addRef() = 0;
    virtual ULONG release() = 0;
    // Binds the clipper to a window (null: unbinds); the clip list is then the window's client area.
    virtual HRESULT setHWnd(DWORD flags, HWND window) = 0;
    virtual HRESULT getHWnd(HWND* window) = 0;
    // The clip list, in coordinates of the surface the clipper is attached to.
    virtual HRESULT setClipList(const RGNDATA* region, DWORD flags) = 0;

protected:
    virtual ~IDirectDrawClipper() = default;
};

class IDirectDrawSurface7
{
public:
    virtual ULONG addRef() = 0;
    virtual ULONG release() = 0;
    // The clipper is referenced by the surface; null detaches.
    virtual HRESULT setClipper(IDirectDrawClipper* clipper) = 0;
    // A new reference to the attached clipper, DDERR_NOCLIPPERATTACHED without one.
    virtual HRESULT getClipper(IDirectDrawClipper** clipper) = 0;
    virtual HRESULT setPalette(IDirectDrawPalette* palette) = 0;
    // Makes a lost surface usable again (its pixels undefined); DD_OK for a surface that is not lost.
    virtual HRESULT restore() = 0;
    virtual HRESULT isLost() = 0;
    // Null rectangles mean the whole surface. With DDBLT_COLORFILL the source is not used and
    // fx->dwFillColor is written raw. A destination with a clipper is clipped to its clip list;
    // one without must hold the destination rectangle.
    virtual HRESULT blt(const RECT* destination, IDirectDrawSurface7* source, const RECT* sourceRect, DWORD flags,
                        const DDBLTFX* fx) = 0;
    // lpSurface points to the rectangle's top-left pixel (the surface's without rectangle).
    virtual HRESULT lock(const RECT* rect, DDSURFACEDESC2* desc, DWORD flags, void* event) = 0;
    virtual HRESULT unlock(const RECT* rect) = 0;
    virtual HRESULT getSurfaceDesc(DDSURFACEDESC2* desc) = 0;

protected:
    virtual ~IDirectDrawSurface7() = default;
};

class IDirectDraw7
{
public:
    virtual ULONG addRef() = 0;
    virtual ULONG release() = 0;
    virtual HRESULT getCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) = 0;
    virtual HRESULT setCooperativeLevel(HWND window, DWORD flags) = 0;
    virtual HRESULT createClipper(DWORD flags, IDirectDrawClipper** clipper, void* outer) = 0;
    virtual HRESULT createSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void* outer) = 0;
    virtual HRESULT getDisplayMode(DDSURFACEDESC2* desc) = 0;
    virtual HRESULT createPalette(DWORD flags, const PALETTEENTRY* entries, IDirectDrawPalette** palette,
                                  void* outer) = 0;
    virtual HRESULT restoreDisplayMode() = 0;

protected:
    virtual ~IDirectDraw7() = default;
};

// ---- calls

// guid: a device of directDrawEnumerateExA, or null for the primary display driver (the primary
// monitor).
HRESULT directDrawCreateEx(const Guid* guid, IDirectDraw7** directDraw, const Guid& iid, void* outer);

// guid null for the primary display driver; monitor 0 for it. Return true to go on.
using DDEnumCallbackExA = BOOL (*)(const Guid* guid, const char* description, const char* driverName,
                                   void* context, HMONITOR monitor);
// The primary display driver, then with DDENUM_ATTACHEDSECONDARYDEVICES one device per monitor.
HRESULT directDrawEnumerateExA(DDEnumCallbackExA callback, void* context, DWORD flags);

// FALSE with the last error (platform/lasterror.h) set on failure.
BOOL getMonitorInfoA(HMONITOR monitor, MONITORINFOEXA* info);
BOOL getWindowInfo(HWND window, WINDOWINFO* info);
BOOL getWindowRect(HWND window, RECT* rect);

// ---- test control (the "system" the program runs on)

struct Monitor
{
    RECT rect;           // desktop coordinates
    bool primary = false;
    std::string deviceName; // e.g. "\\.\DISPLAY1"
};

// Replaces the monitors (surfaces of the old screens are lost). Without a call: one primary
// monitor of 1024 x 768 at (0, 0).
void setMonitors(const std::vector<Monitor>& monitors);
std::vector<Monitor> getMonitors();
// Whether setMonitors was called.
bool monitorsConfigured();
// The GUID of monitor `index`'s device.
Guid monitorGuid(size_t index);

// 32, 16 or 8 bits per pixel; a change loses every surface, and the primary surfaces made in the
// old mode can no longer be restored. Default 32.
void setDisplayBits(DWORD bits);
DWORD getDisplayBits();
// The driver capabilities GetCaps reports and blits obey. Default: blit, stretch, colour fill,
// blits from system memory.
void setDriverCaps(DWORD caps);
DWORD getDriverCaps();
inline constexpr DWORD kDefaultDriverCaps = DDCAPS_BLT | DDCAPS_BLTSTRETCH | DDCAPS_BLTCOLORFILL | DDCAPS_CANBLTSYSMEM;
// Offscreen surfaces of the pixel format are refused in that memory (DDSCAPS_VIDEOMEMORY or
// DDSCAPS_SYSTEMMEMORY).
void refuseSurfaces(const DDPIXELFORMAT& format, DWORD memory);
// Blits from one pixel format to another are refused (DDERR_UNSUPPORTED).
void refuseConversion(const DDPIXELFORMAT& from, const DDPIXELFORMAT& to);
// Every existing surface becomes lost.
void loseSurfaces();
// restore of a lost surface answers the code while it is not DD_OK.
void setRestoreResult(HRESULT code);
// restoreDisplayMode answers the code.
void setRestoreDisplayModeResult(HRESULT code);
// Back to the defaults above (the monitors stay).
void resetControls();
// The raw pixel value of a monitor's screen at monitor coordinates (x, y); 0 outside.
uint32_t screenPixel(size_t monitor, LONG x, LONG y);
// DirectDraw objects, surfaces, clippers and palettes alive in the process.
size_t liveObjectCount();

} // namespace platform::ddraw7
