// DirectDraw objects, clippers, palettes, device enumeration, the window and monitor queries, and
// the test control.
#include "platform/ddraw7.h"

#include "platform/ddraw7internal.h"
#include "platform/lasterror.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform::ddraw7 {

namespace detail {

Kind kindOf(const DDPIXELFORMAT& f)
{
    // dwFlags must match exactly, so a format carrying any extra flag is Unknown; 32- and 24-bit
    // RGB share the same masks and differ only in bit count.
    if (f.dwFlags == DDPF_RGB && f.dwRBitMask == 0xFF0000u && f.dwGBitMask == 0xFF00u && f.dwBBitMask == 0xFFu) {
        if (f.dwRGBBitCount == 32)
            return Kind::XRGB32;
        if (f.dwRGBBitCount == 24)
            return Kind::RGB24;
    }
    if (f.dwFlags == DDPF_RGB && f.dwRGBBitCount == 16 && f.dwRBitMask == 0xF800u && f.dwGBitMask == 0x7E0u &&
        f.dwBBitMask == 0x1Fu)
        return Kind::RGB565;
    if (f.dwFlags == DDPF_FOURCC && f.dwFourCC == makeFourCC('Y', 'U', 'Y', '2'))
        return Kind::YUY2;
    if (f.dwFlags == DDPF_LUMINANCE && f.dwRGBBitCount == 8)
        return Kind::L8;
    // A palette format needs both flags together; DDPF_PALETTEINDEXED8 alone is not recognised.
    if (f.dwFlags == (DDPF_RGB | DDPF_PALETTEINDEXED8) && f.dwRGBBitCount == 8)
        return Kind::PAL8;
    return Kind::Unknown;
}

// Builds the record kindOf recognises for each kind, leaving the other fields at their defaults,
// so kindOf(formatOf(k)) gives back k; Unknown keeps dwFlags 0.
DDPIXELFORMAT formatOf(Kind kind)
{
    DDPIXELFORMAT f;
    switch (kind) {
    case Kind::XRGB32:
    case Kind::RGB24:
        f.dwFlags = DDPF_RGB;
        f.dwRGBBitCount = kind == Kind::XRGB32 ? 32 : 24;
        f.dwRBitMask = 0xFF0000u;
        f.dwGBitMask = 0xFF00u;
        f.dwBBitMask = 0xFFu;
        break;
    case Kind::RGB565:
        f.dwFlags = DDPF_RGB;
        f.dwRGBBitCount = 16;
        f.dwRBitMask = 0xF800u;
        f.dwGBitMask = 0x7E0u;
        f.dwBBitMask = 0x1Fu;
        break;
    case Kind::YUY2:
        f.dwFlags = DDPF_FOURCC;
        f.dwFourCC = makeFourCC('Y', 'U', 'Y', '2');
        break;
    case Kind::L8:
        f.dwFlags = DDPF_LUMINANCE;
        f.dwRGBBitCount = 8;
        break;
    case Kind::PAL8:
        f.dwFlags = DDPF_RGB | DDPF_PALETTEINDEXED8;
        f.dwRGBBitCount = 8;
        break;
    case Kind::Unknown:
        break;
    }
    return f;
}

int bytesPerPixel(Kind kind)
{
    switch (kind) {
    case Kind::XRGB32: return 4;
    case Kind::RGB24: return 3;
    case Kind::RGB565:
    // A YUY2 pair of pixels takes 4 bytes, so 2 bytes per pixel on average.
    case Kind::YUY2: return 2;
    case Kind::L8:
    case Kind::PAL8: return 1;
    case Kind::Unknown: break;
    }
    return 0;
}

LONG pitchFor(Kind kind, DWORD width)
{
    // A YUY2 row holds whole pairs.
    const uint64_t pixels = kind == Kind::YUY2 ? (uint64_t(width) + 1) & ~uint64_t(1) : width;
    // Rows are rounded up to a multiple of 4 bytes: a 24-bit row of width 5 takes 15 bytes and
    // gets pitch 16; a YUY2 row of width 3 is widened to 4 pixels and gets pitch 8.
    const uint64_t row = (pixels * uint64_t(bytesPerPixel(kind)) + 3) & ~uint64_t(3);
    // 0 marks a row too wide for a LONG; Unknown and width 0 also give 0, and createSurface treats
    // any 0 as too large.
    return row > 0x7FFFFFFFu ? 0 : LONG(row);
}

const Palette& greyPalette()
{
    // Built once on the first call: entry i has red, green and blue all equal to i.
    static const Palette grey = [] {
        Palette p;
        for (int i = 0; i < 256; ++i)
            p[size_t(i)] = PALETTEENTRY{BYTE(i), BYTE(i), BYTE(i), 0};
        return p;
    }();
    return grey;
}

System& system()
{
    // The single state shared by every object and call in this file.
    static System s;
    return s;
}

Kind displayKind()
{
    switch (system().bits) {
    case 16: return Kind::RGB565;
    case 8: return Kind::PAL8;
    // Any value other than 16 or 8 is treated as 32 bits; setDisplayBits accepts only 32, 16 and
    // 8.
    default: return Kind::XRGB32;
    }
}

namespace {

std::vector<Monitor> defaultMonitors()
{
    Monitor m;
    m.rect = RECT{0, 0, 1024, 768};
    m.primary = true;
    m.deviceName = "\\\\.\\DISPLAY1";
    return {m};
}

// New screens for the current monitors and mode; the surfaces on the old ones are lost.
void remakeScreens()
{
    System& s = system();
    // Emptying the list makes the next screens() call build new screens, since its count no longer
    // matches the monitors.
    s.screens.clear();
    // Screens built afterwards carry the new generation.
    ++s.generation;
    // Every surface in the list is lost, offscreen ones included, not only those on the old
    // screens.
    for (SurfaceImpl* surface : s.surfaces)
        surface->lose();
}

} // namespace

const std::vector<std::shared_ptr<Screen>>& screens()
{
    System& s = system();
    // The default monitor is installed only while setMonitors has never run; an explicit empty
    // list stays empty, and then directDrawCreateEx fails.
    if (s.monitors.empty() && !s.configured)
        s.monitors = defaultMonitors();
    // Screens are rebuilt only when their count differs from the monitors' count; remakeScreens
    // clears them to force this.
    if (s.screens.size() != s.monitors.size()) {
        s.screens.clear();
        const Kind kind = displayKind();
        for (const Monitor& m : s.monitors) {
            auto screen = std::make_shared<Screen>();
            screen->monitor = m;
            screen->kind = kind;
            // An inverted monitor rectangle gives a width or height of 0 rather than wrapping.
            screen->width = DWORD(std::max<LONG>(m.rect.right - m.rect.left, 0));
            screen->height = DWORD(std::max<LONG>(m.rect.bottom - m.rect.top, 0));
            screen->pitch = pitchFor(kind, screen->width);
            // A new screen starts with all its pixels set to zero.
            screen->pixels.assign(size_t(screen->pitch) * screen->height, 0);
            screen->generation = s.generation;
            s.screens.push_back(std::move(screen));
        }
    }
    return s.screens;
}

// ---- palettes

namespace {
// Pre-incremented in the constructor, so the first palette gets 1 and 0 is never a version.
uint32_t s_paletteVersions = 0; // one thread, as every object here
}

PaletteImpl::PaletteImpl(const PALETTEENTRY* entries) : m_version(++s_paletteVersions)
{
    // Exactly 256 entries are read, so entries must point at that many.
    std::copy(entries, entries + 256, m_entries.begin());
}

HRESULT PaletteImpl::getEntries(DWORD /*flags*/, DWORD base, DWORD count, PALETTEENTRY* entries)
{
    // base + count must not pass 256, checked without adding: base 250 allows count up to 6, and 7
    // fails.
    if (!entries || base > 256 || count > 256 - base)
        return DDERR_INVALIDPARAMS;
    std::copy(m_entries.begin() + base, m_entries.begin() + base + count, entries);
    return DD_OK;
}

// ---- clippers

HRESULT ClipperImpl::setHWnd(DWORD flags, HWND window)
{
    // Any flag is refused; a null window unbinds the clipper.
    if (flags != 0)
        return DDERR_INVALIDPARAMS;
    m_window = window;
    return DD_OK;
}

HRESULT ClipperImpl::getHWnd(HWND* window)
{
    if (!window)
        return DDERR_INVALIDPARAMS;
    *window = m_window;
    return DD_OK;
}

HRESULT ClipperImpl::setClipList(const RGNDATA* region, DWORD flags)
{
    // A clipper bound to a window refuses a clip list until it is unbound.
    if (m_window)
        return DDERR_CLIPPERISUSINGHWND;
    if (flags != 0)
        return DDERR_INVALIDPARAMS;
    // A null region drops the clip list.
    if (!region) {
        m_hasList = false;
        m_list.clear();
        return DD_OK;
    }
    const RGNDATAHEADER& h = region->rdh;
    // The header must claim no more rectangles than Buffer holds and a region size of at least 16
    // bytes per rectangle: nCount 3 needs nRgnSize of at least 48.
    if (h.dwSize != 32 || h.iType != RDH_RECTANGLES || h.nCount > region->Buffer.size() ||
        h.nRgnSize < h.nCount * 16u)
        return DDERR_INVALIDPARAMS;
    // Rectangles in Buffer beyond nCount are ignored.
    m_list.assign(region->Buffer.begin(), region->Buffer.begin() + h.nCount);
    m_hasList = true;
    return DD_OK;
}

// ---- DirectDraw objects

std::shared_ptr<Screen> DirectDrawImpl::screen() const
{
    const auto& all = screens();
    // screens() may rebuild the list; after the monitors shrink, an index past the end yields null
    // and callers report DDERR_GENERIC.
    return m_monitor < all.size() ? all[m_monitor] : nullptr;
}

HRESULT DirectDrawImpl::getCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps)
{
    // At least one record must be given, and each one given must carry dwSize 380.
    if ((!driverCaps && !emulationCaps) || (driverCaps && driverCaps->dwSize != 380) ||
        (emulationCaps && emulationCaps->dwSize != 380))
        return DDERR_INVALIDPARAMS;
    if (driverCaps) {
        driverCaps->dwCaps = system().caps;
        driverCaps->dwCaps2 = 0;
    }
    if (emulationCaps) {
        // Nothing is emulated: what the driver cannot do is not done.
        emulationCaps->dwCaps = 0;
        emulationCaps->dwCaps2 = 0;
    }
    return DD_OK;
}

HRESULT DirectDrawImpl::setCooperativeLevel(HWND /*window*/, DWORD flags)
{
    // Only the normal level: nothing here takes the display exclusively.
    if (flags != DDSCL_NORMAL)
        return DDERR_INVALIDPARAMS;
    // Required before createSurface; the window is not used.
    m_cooperative = true;
    return DD_OK;
}

HRESULT DirectDrawImpl::createClipper(DWORD flags, IDirectDrawClipper** clipper, void* outer)
{
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!clipper || flags != 0)
        return DDERR_INVALIDPARAMS;
    *clipper = new ClipperImpl();
    return DD_OK;
}

HRESULT DirectDrawImpl::createSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void* outer)
{
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // dwSize must be 124 and DDSD_CAPS must be set.
    if (!desc || !surface || desc->dwSize != 124 || !(desc->dwFlags & DDSD_CAPS))
        return DDERR_INVALIDPARAMS;
    if (!m_cooperative)
        return DDERR_NOCOOPERATIVELEVELSET;
    *surface = nullptr;
    const DWORD caps = desc->ddsCaps.dwCaps;
    if (caps & DDSCAPS_PRIMARYSURFACE) {
        // The primary surface is the monitor's screen, so size and format cannot be chosen.
        if (desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT))
            return DDERR_INVALIDPARAMS;
        std::shared_ptr<Screen> s = screen();
        if (!s)
            return DDERR_GENERIC;
        *surface = new SurfaceImpl(std::move(s));
        return DD_OK;
    }
    // Only offscreen plain surfaces of nonzero width and height are made, and at most one memory
    // kind may be asked for.
    if (!(caps & DDSCAPS_OFFSCREENPLAIN) || (desc->dwFlags & (DDSD_WIDTH | DDSD_HEIGHT)) != (DDSD_WIDTH | DDSD_HEIGHT) ||
        desc->dwWidth == 0 || desc->dwHeight == 0 || (caps & DDSCAPS_VIDEOMEMORY && caps & DDSCAPS_SYSTEMMEMORY))
        return DDERR_INVALIDPARAMS;
    // Without a pixel format the display mode's format is used.
    const Kind kind = desc->dwFlags & DDSD_PIXELFORMAT ? kindOf(desc->ddpfPixelFormat) : displayKind();
    if (kind == Kind::Unknown)
        return DDERR_INVALIDPIXELFORMAT;
    const System& s = system();
    // True when the test control refused this pixel format in the given memory.
    auto refused = [&](DWORD memory) {
        return std::find(s.refusedSurfaces.begin(), s.refusedSurfaces.end(), std::make_pair(kind, memory)) !=
               s.refusedSurfaces.end();
    };
    const LONG pitch = pitchFor(kind, desc->dwWidth);
    // At most 1 GiB of pixels: 32-bit 16384 x 16384 gives pitch 65536 times 16384, exactly 2^30,
    // and is allowed, while one more row fails.
    const bool tooLarge = pitch == 0 || uint64_t(pitch) * desc->dwHeight > (uint64_t(1) << 30);
    // Without a memory asked for: video memory, else system memory.
    const bool video = !(caps & DDSCAPS_SYSTEMMEMORY) && !tooLarge && !refused(DDSCAPS_VIDEOMEMORY);
    // An explicit video-memory request does not fall back to system memory.
    if (!video && (caps & DDSCAPS_VIDEOMEMORY))
        return DDERR_OUTOFVIDEOMEMORY;
    // Trace: with no memory asked for and video refused, the surface goes to system memory unless
    // that is refused too or the size is too large.
    if (!video && (tooLarge || refused(DDSCAPS_SYSTEMMEMORY)))
        return DDERR_OUTOFMEMORY;
    *surface = new SurfaceImpl(kind, desc->dwWidth, desc->dwHeight, video ? DDSCAPS_VIDEOMEMORY : DDSCAPS_SYSTEMMEMORY);
    return DD_OK;
}

HRESULT DirectDrawImpl::getDisplayMode(DDSURFACEDESC2* desc)
{
    if (!desc || desc->dwSize != 124)
        return DDERR_INVALIDPARAMS;
    std::shared_ptr<Screen> s = screen();
    if (!s)
        return DDERR_GENERIC;
    *desc = DDSURFACEDESC2();
    desc->dwFlags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_PIXELFORMAT | DDSD_REFRESHRATE;
    desc->dwWidth = s->width;
    desc->dwHeight = s->height;
    desc->lPitch = s->pitch;
    desc->dwRefreshRate = 60;
    desc->ddpfPixelFormat = formatOf(s->kind);
    return DD_OK;
}

HRESULT DirectDrawImpl::createPalette(DWORD flags, const PALETTEENTRY* entries, IDirectDrawPalette** palette,
                                      void* outer)
{
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // Only DDPCAPS_8BIT is required; other flags are ignored.
    if (!entries || !palette || !(flags & DDPCAPS_8BIT))
        return DDERR_INVALIDPARAMS;
    *palette = new PaletteImpl(entries);
    return DD_OK;
}

HRESULT DirectDrawImpl::restoreDisplayMode()
{
    return system().restoreDisplayModeResult;
}

} // namespace detail

using namespace detail;

// ---- calls

Guid monitorGuid(size_t index)
{
    // Only the first field varies, by the monitor index added to a fixed base, so each index gets
    // a distinct GUID.
    return Guid::fromFields(0x6B673200u + uint32_t(index), 0xDD07, 0x11D2,
                            {0x8E, 0x5A, 0x00, 0x60, 0x97, 0x6B, 0x67, 0x32});
}

namespace {

// The monitor index of a device GUID; -1 for none.
int monitorOfGuid(const Guid& guid)
{
    // Only GUIDs of monitors that currently have a screen are recognised.
    const size_t count = screens().size();
    for (size_t i = 0; i < count; ++i)
        if (monitorGuid(i) == guid)
            return int(i);
    return -1;
}

size_t primaryMonitor()
{
    const std::vector<Monitor>& monitors = system().monitors;
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary)
            return i;
    // With no monitor flagged primary, the first one is used.
    return 0;
}

} // namespace

HRESULT directDrawCreateEx(const Guid* guid, IDirectDraw7** directDraw, const Guid& iid, void* outer)
{
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!directDraw || iid != IID_IDirectDraw7)
        return DDERR_INVALIDPARAMS;
    *directDraw = nullptr;
    if (screens().empty())
        return DDERR_GENERIC;
    size_t monitor = primaryMonitor();
    if (guid) {
        const int found = monitorOfGuid(*guid);
        if (found < 0)
            return DDERR_INVALIDDIRECTDRAWGUID;
        monitor = size_t(found);
    }
    *directDraw = new DirectDrawImpl(monitor);
    return DD_OK;
}

HRESULT directDrawEnumerateExA(DDEnumCallbackExA callback, void* context, DWORD flags)
{
    if (!callback)
        return DDERR_INVALIDPARAMS;
    // The primary display driver comes first, with a null GUID and monitor 0; a false return stops
    // enumeration.
    if (!callback(nullptr, "Primary Display Driver", "display", context, 0))
        return DD_OK;
    if (!(flags & DDENUM_ATTACHEDSECONDARYDEVICES))
        return DD_OK;
    const size_t count = screens().size();
    for (size_t i = 0; i < count; ++i) {
        const Guid guid = monitorGuid(i);
        const std::string description = "Software DirectDraw Device " + std::to_string(i + 1);
        // Indexes the monitors by the screen count; screens() has just made both counts equal.
        const std::string name = system().monitors[i].deviceName;
        // Handles are index + 1, so 0 stays free for none and getMonitorInfoA subtracts 1.
        if (!callback(&guid, description.c_str(), name.c_str(), context, HMONITOR(i + 1)))
            break;
    }
    return DD_OK;
}

BOOL getMonitorInfoA(HMONITOR monitor, MONITORINFOEXA* info)
{
    const std::vector<Monitor>& monitors = system().monitors;
    // The handle is checked before the record, so a bad handle wins over a bad record.
    if (monitor == 0 || monitor > monitors.size()) {
        setLastError(ERROR_INVALID_MONITOR_HANDLE);
        return 0;
    }
    // 72 is the full record and 40 the one without the device name.
    if (!info || (info->cbSize != 72 && info->cbSize != 40)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Monitor& m = monitors[monitor - 1];
    info->rcMonitor = m.rect;
    // The work area is reported as the whole monitor.
    info->rcWork = m.rect;
    info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
    if (info->cbSize == 72) {
        std::memset(info->szDevice, 0, sizeof info->szDevice);
        // The name is cut to 31 characters plus the terminating zero.
        std::snprintf(info->szDevice, sizeof info->szDevice, "%s", m.deviceName.c_str());
    }
    return 1;
}

BOOL getWindowInfo(HWND window, WINDOWINFO* info)
{
    if (!window) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!info || info->cbSize != 60) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only the window and client rectangles are filled in.
    if (!window->getWindowRect(info->rcWindow) || !window->getClientRect(info->rcClient)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return 1;
}

BOOL getWindowRect(HWND window, RECT* rect)
{
    if (!window || !rect || !window->getWindowRect(*rect)) {
        // A null window reports an invalid handle; a null rect or a failed query reports an
        // invalid parameter.
        setLastError(window ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return 1;
}

// ---- test control

void setMonitors(const std::vector<Monitor>& monitors)
{
    System& s = system();
    s.monitors = monitors;
    // Marks the list as set, so even an empty list is not replaced by the default monitor.
    s.configured = true;
    remakeScreens();
}

std::vector<Monitor> getMonitors()
{
    // Builds the screens first, so the default monitor is installed before the list is returned.
    screens();
    return system().monitors;
}

bool monitorsConfigured()
{
    return system().configured;
}

void setDisplayBits(DWORD bits)
{
    // Other values are ignored without any error.
    if (bits != 32 && bits != 16 && bits != 8)
        return;
    System& s = system();
    // Setting the current value leaves the screens and surfaces alone.
    if (s.bits == bits)
        return;
    s.bits = bits;
    remakeScreens();
}

DWORD getDisplayBits()
{
    return system().bits;
}

void setDriverCaps(DWORD caps)
{
    system().caps = caps;
}

DWORD getDriverCaps()
{
    return system().caps;
}

void refuseSurfaces(const DDPIXELFORMAT& format, DWORD memory)
{
    // Entries are appended and compared by kind; an unrecognised format is recorded as Unknown.
    system().refusedSurfaces.emplace_back(kindOf(format), memory);
}

void refuseConversion(const DDPIXELFORMAT& from, const DDPIXELFORMAT& to)
{
    system().refusedConversions.emplace_back(kindOf(from), kindOf(to));
}

void loseSurfaces()
{
    // Unlike a mode change, the screens and their generation stay as they are.
    for (SurfaceImpl* surface : system().surfaces)
        surface->lose();
}

void setRestoreResult(HRESULT code)
{
    system().restoreResult = code;
}

void setRestoreDisplayModeResult(HRESULT code)
{
    system().restoreDisplayModeResult = code;
}

void resetControls()
{
    // Rebuilds the screens and loses surfaces only when the bits were not already 32.
    setDisplayBits(32);
    System& s = system();
    s.caps = kDefaultDriverCaps;
    s.refusedSurfaces.clear();
    s.refusedConversions.clear();
    s.restoreResult = DD_OK;
    s.restoreDisplayModeResult = DD_OK;
}

uint32_t screenPixel(size_t monitor, LONG x, LONG y)
{
    const auto& all = screens();
    if (monitor >= all.size())
        return 0;
    const Screen& s = *all[monitor];
    // Points off the monitor read as 0, the same value a black pixel has.
    if (x < 0 || y < 0 || DWORD(x) >= s.width || DWORD(y) >= s.height)
        return 0;
    const uint8_t* p = s.pixels.data() + size_t(y) * size_t(s.pitch) + size_t(x) * size_t(bytesPerPixel(s.kind));
    uint32_t value = 0;
    for (int i = 0; i < bytesPerPixel(s.kind); ++i)
        value |= uint32_t(p[i]) << (8 * i);
    return value;
}

size_t liveObjectCount()
{
    return system().liveObjects;
}

} // namespace platform::ddraw7
