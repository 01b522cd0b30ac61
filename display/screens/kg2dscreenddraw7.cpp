/*
 * Implements the DirectDraw 7 screen. The constructor opens the driver, reads its capabilities and
 * attaches a clipper to the viewer window. resizePrimarySurface then builds a screen surface over
 * the display, clipped by that window clipper, and a back buffer of the client size in the
 * display's colour format with a one-rectangle clipper of its own. draw restores both surfaces,
 * fills the back buffer with the background colour and blits the whole-pixel part of the source
 * rectangle into it; present copies a client rectangle from the back buffer to the screen surface,
 * moved by the window's position on the monitor. A failed back-buffer restore drops both surfaces,
 * so draw, present and clear return false until the next resize.
 */
#include "display/screens/kg2dscreenddraw7.h"

#include "display/screens/kxg2dscreen.h"
#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "platform/lasterror.h"
#include "platform/screensaver.h"

#include <sstream>

using namespace platform::ddraw7;

namespace {

constexpr uint32_t kTraceChannel = 0xC00;

// Enumeration callback: appends one entry per device with a GUID, skips the null-GUID primary
// driver, and returns 1 so enumeration goes on. Without a monitor handle, or when its query fails,
// the entry keeps a zero rectangle and primary true.
BOOL enumerateDevice(const platform::Guid* guid, const char* description, const char* name, void* context,
                     HMONITOR monitor)
{
    if (!guid) // the primary display driver
        return 1;
    auto& list = *static_cast<std::vector<Kg2dScreenInfo>*>(context);
    Kg2dScreenInfo info;
    info.monitorRect = KuRect<int>(0, 0, 0, 0);
    info.primary = true;
    if (monitor) {
        MONITORINFOEXA monitorInfo;
        if (getMonitorInfoA(monitor, &monitorInfo)) {
            const RECT& r = monitorInfo.rcMonitor;
            info.monitorRect = KuRect<int>(r.left, r.top, r.right - r.left, r.bottom - r.top);
            // Primary only when the flags equal MONITORINFOF_PRIMARY exactly.
            info.primary = monitorInfo.dwFlags == MONITORINFOF_PRIMARY;
        } else {
            kuLogW << "DDEnumCallbackEx GetMonitorInfo ErrorCode=0x" << toHexString(platform::getLastError())
                   << KuLogStream::endLine;
        }
    }
    info.name = name;
    info.description = description;
    info.guid = *guid;
    list.push_back(info);
    // The index logged is the entry's position in the list, the same index that callers of scan()
    // use.
    kuLogOff.channel(kTraceChannel) << "screen #" << list.size() - 1 << ": " << info << KuLogStream::endLine;
    return 1;
}

// Releases a COM-style reference at the end of a scope.
template <class T>
struct Reference
{
    T* object = nullptr;
    ~Reference()
    {
        if (object)
            object->release();
    }
};

// The largest integer not above v, and the smallest not below it, as the screen's draw takes them:
// truncated toward zero, then moved by one when that lies beyond v.
int32_t floorOf(double v)
{
    // Example: v = -1.5 truncates to -1, which lies above v, so -2; v = 2.0 stays 2.
    const int32_t i = kuTruncI32(v);
    return double(i) > v ? i - 1 : i;
}

int32_t ceilOf(double v)
{
    // Example: v = 1.2 truncates to 1, which lies below v, so 2; v = -1.5 truncates to -1, not
    // below v, so -1.
    const int32_t i = kuTruncI32(v);
    return double(i) < v ? i + 1 : i;
}

} // namespace

Kg2dScreenDDraw7::Kg2dScreenDDraw7(QWidget* window, const platform::Guid* guid, bool requireBlit)
    : Kg2dScreen(window), m_nativeWindow(std::make_unique<Kg2dDDraw7Window>(window)), m_monitorRect(0, 0, 0, 0)
{
    // Nothing exists before this call, so a failure here throws with nothing to release; failures
    // inside the try block release the driver and any clipper already made.
    if (const HRESULT r = directDrawCreateEx(guid, &m_directDraw, IID_IDirectDraw7, nullptr))
        throw KxG2dScreen("Kg2dScreenDDraw7::Kg2dScreenDDraw7 DirectDrawCreateEx failed", r);
    try {
        if (const HRESULT r = m_directDraw->getCaps(&m_caps, nullptr))
            throw KxG2dScreen("Kg2dScreenDDraw7::Kg2dScreenDDraw7 GetCaps failed", r);
        if (requireBlit && !(m_caps.dwCaps & DDCAPS_BLT))
            throw KxG2dScreen("Kg2dScreenDDraw7::Kg2dScreenDDraw7 driver can't blit");
        // Scalable only when the driver can stretch; draw then maps a source rectangle of any size
        // onto the whole back buffer.
        setScalable((m_caps.dwCaps & DDCAPS_BLTSTRETCH) != 0);
        if (const HRESULT r = m_directDraw->setCooperativeLevel(hwnd(), DDSCL_NORMAL))
            throw KxG2dScreen("Kg2dScreenDDraw7::Kg2dScreenDDraw7 SetCooperativeLevel failed", r);
        // This window clipper is later attached to each screen surface and keeps blits to the
        // screen inside the viewer window.
        if (const HRESULT r = m_directDraw->createClipper(0, &m_windowClipper, nullptr))
            throw KxG2dScreen("Kg2dScreenDDraw7::initPrimarySurface CreateClipper failed", r);
        if (const HRESULT r = m_windowClipper->setHWnd(0, hwnd()))
            throw KxG2dScreen("Kg2dScreenDDraw7::initPrimarySurface SetHWnd failed", r);
    } catch (const KxG2dScreen&) {
        if (m_windowClipper)
            m_windowClipper->release();
        m_directDraw->release();
        throw;
    }
    // For the primary driver (null guid), or a guid that scan() does not list, m_monitorRect stays
    // zero and getWindowRect reports unshifted client coordinates.
    if (guid) {
        for (const Kg2dScreenInfo& info : scan()) {
            if (info.guid == *guid) {
                m_monitorRect = info.monitorRect;
                break;
            }
        }
    }
    // Held off from the first screen to the last, which restores the state found (a count shared
    // with the other screens).
    if (!platform::screenSaverInhibit())
        kuLogW << "Kg2dScreenDDraw7::Kg2dScreenDDraw7 SystemParametersInfo failed, ErrorCode=0x"
               << toHexString(platform::getLastError()) << KuLogStream::endLine;
}

Kg2dScreenDDraw7::~Kg2dScreenDDraw7()
{
    // Surfaces go first, before the driver and the clipper they were made with are released.
    dropSurfaces();
    if (const HRESULT r = m_directDraw->restoreDisplayMode())
        kuLogW.printf("Kg2dScreenDDraw7::~Kg2dScreenDDraw7 RestoreDisplayMode failed error: 0x%08X", r);
    m_windowClipper->release();
    m_directDraw->release();
    if (!platform::screenSaverRelease())
        kuLogW << "Kg2dScreenDDraw7::~Kg2dScreenDDraw7 SystemParametersInfo failed, ErrorCode=0x"
               << toHexString(platform::getLastError()) << KuLogStream::endLine;
}

HWND Kg2dScreenDDraw7::hwnd() const
{
    return getWindow() ? m_nativeWindow.get() : nullptr;
}

const std::vector<Kg2dScreenInfo>& Kg2dScreenDDraw7::scan()
{
    static std::vector<Kg2dScreenInfo> list; // GUI thread only
    // Filled only while empty: a machine without GUID devices enumerates again on every call.
    if (list.empty())
        directDrawEnumerateExA(&enumerateDevice, &list, DDENUM_ATTACHEDSECONDARYDEVICES);
    return list;
}

DDPIXELFORMAT Kg2dScreenDDraw7::toPixelFormat(uint32_t colorFormat)
{
    DDPIXELFORMAT f;
    switch (colorFormat) {
    case kip::ARGB_4X8_DWORD:
    case kip::BGR_3X8_BYTE:
        f.dwFlags = DDPF_RGB;
        // ARGB and BGR share their masks and differ only in bit count, 32 against 24.
        f.dwRGBBitCount = colorFormat == kip::ARGB_4X8_DWORD ? 32 : 24;
        f.dwRBitMask = 0xFF0000;
        f.dwGBitMask = 0xFF00;
        f.dwBBitMask = 0xFF;
        break;
    case kip::RGB_565_WORD:
        f.dwFlags = DDPF_RGB;
        f.dwRGBBitCount = 16;
        f.dwRBitMask = 0xF800;
        f.dwGBitMask = 0x7E0;
        f.dwBBitMask = 0x1F;
        break;
    case kip::YUYV_4X8_BYTE:
        f.dwFlags = DDPF_FOURCC;
        f.dwFourCC = makeFourCC('Y', 'U', 'Y', '2');
        break;
    case kip::GRAY_8_BYTE:
        f.dwFlags = DDPF_LUMINANCE;
        f.dwRGBBitCount = 8;
        break;
    case kip::INDEXED_8_BYTE:
        f.dwFlags = DDPF_RGB | DDPF_PALETTEINDEXED8;
        f.dwRGBBitCount = 8;
        break;
    default:
        break;
    }
    return f;
}

uint32_t Kg2dScreenDDraw7::toColorFormat(const DDPIXELFORMAT& format)
{
    // Inverts toPixelFormat by trying each known colour format in order. Flags must match; FourCC
    // formats then compare the FourCC, the others the bit count and, unless the candidate's R mask
    // is 0, all three masks. Example: 16 bits with masks 0xF800, 0x7E0 and 0x1F gives
    // RGB_565_WORD.
    for (uint32_t colorFormat : {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::RGB_565_WORD, kip::YUYV_4X8_BYTE,
                                 kip::GRAY_8_BYTE, kip::INDEXED_8_BYTE}) {
        const DDPIXELFORMAT row = toPixelFormat(colorFormat);
        if (format.dwFlags != row.dwFlags)
            continue;
        if (row.dwFlags & DDPF_FOURCC) {
            if (format.dwFourCC == row.dwFourCC)
                return colorFormat;
            continue;
        }
        if (format.dwRGBBitCount != row.dwRGBBitCount)
            continue;
        if (row.dwRBitMask == 0 ||
            (format.dwRBitMask == row.dwRBitMask && format.dwGBitMask == row.dwGBitMask &&
             format.dwBBitMask == row.dwBBitMask))
            return colorFormat;
    }
    return kip::UNDEFINED_COLORFORMAT;
}

KuRect<int> Kg2dScreenDDraw7::getWindowRect()
{
    WINDOWINFO info;
    if (!getWindowInfo(hwnd(), &info)) {
        kuLogW << "Kg2dScreenDDraw7::getWindowRect GetWindowInfo ErrorCode=0x" << toHexString(platform::getLastError())
               << KuLogStream::endLine;
        return KuRect<int>(0, 0, 0, 0);
    }
    const RECT& c = info.rcClient;
    // Client origin minus monitor origin. Example: monitor at (1920, 0) and client at (2000, 100)
    // give x = 80 and y = 100.
    return KuRect<int>(c.left - m_monitorRect.x(), c.top - m_monitorRect.y(), c.right - c.left, c.bottom - c.top);
}

uint32_t Kg2dScreenDDraw7::getBackgroundColor() const
{
    // Without a back buffer the 4-byte colour is used.
    const uint32_t bytes = backBuffer() ? backBuffer()->getcrFormat().getBytesPerPixel() : 4;
    return bytes == 1 ? 0x80u : bytes == 2 ? 0x8410u : 0xFF808080u;
}

void Kg2dScreenDDraw7::dropSurfaces()
{
    deletePrimarySurface();
    m_screenSurface.reset();
}

bool Kg2dScreenDDraw7::initPrimarySurface(const KuSize<int>& size, bool /*vsync*/)
{
    // resizePrimarySurface's result is ignored: false is both its normal result and its result for
    // an empty size.
    resizePrimarySurface(size, nullptr);
    return true;
}

bool Kg2dScreenDDraw7::resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** /*offscreen*/)
{
    // Old surfaces go before anything new is made. A size of area 0, such as 0 x 600, ends with no
    // surfaces and false; the product is taken in 64 bits so that large sizes cannot wrap to zero.
    dropSurfaces();
    m_nativeWindow->resize(size);
    if (int64_t(size.width()) * size.height() == 0)
        return false;

    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface7* screen = nullptr;
    if (const HRESULT r = m_directDraw->createSurface(&desc, &screen, nullptr))
        throw KxG2dScreen("Kg2dScreenDDraw7::resizePrimarySurface CreateSurface failed", r);
    DDSURFACEDESC2 mode;
    if (const HRESULT r = m_directDraw->getDisplayMode(&mode)) {
        screen->release();
        throw KxG2dScreen("Kg2dScreenDDraw7::resizePrimarySurface getDisplayMode failed", r);
    }
    // The screen surface has the current display mode's colour format, and the back buffer is made
    // in that same format and the client size.
    const KipImageFormat displayFormat(toColorFormat(mode.ddpfPixelFormat), 0, size);
    // From here the screen surface is held by m_screenSurface, so later failures no longer release
    // it directly.
    m_screenSurface = std::make_unique<Kg2dSurfaceDDraw7>(displayFormat, screen);
    if (const HRESULT r = screen->setClipper(m_windowClipper))
        throw KxG2dScreen("Kg2dScreenDDraw7::resizePrimarySurface SetClipper failed", r);

    // Throws when the back buffer cannot be made in either memory.
    std::unique_ptr<Kg2dSurface> back(createOffscreenSurface(displayFormat));
    // Reference releases this function's own reference to the clipper when the function leaves,
    // also when it throws.
    Reference<IDirectDrawClipper> clipper;
    if (const HRESULT r = m_directDraw->createClipper(0, &clipper.object, nullptr))
        throw KxG2dScreen("Kg2dScreenDDraw7::resizePrimarySurface CreateClipper failed", r);
    IDirectDrawSurface7* backSurface = static_cast<Kg2dSurfaceDDraw7*>(back.get())->getSurface();
    backSurface->setClipper(clipper.object);
    // One rectangle: the whole back buffer.
    RGNDATA region;
    region.rdh.dwSize = 32;
    region.rdh.iType = RDH_RECTANGLES;
    region.rdh.nCount = 1;
    region.rdh.nRgnSize = 16;
    region.rdh.rcBound = RECT{0, 0, size.width(), size.height()};
    region.Buffer = {region.rdh.rcBound};
    clipper.object->setClipList(&region, 0);
    // The back buffer becomes the abstraction's primary surface; backBuffer() casts it back to
    // Kg2dSurfaceDDraw7.
    setPrimarySurface(std::move(back));
    return false;
}

Kg2dSurface* Kg2dScreenDDraw7::createOffscreenSurface(const KipImageFormat& format)
{
    uint32_t code = 0;
    Kg2dSurface* surface = tryCreateOffscreenSurface(format, code);
    if (!surface)
        throw KxG2dScreen("Kg2dScreenDDraw7::createOffscreenSurface CreateSurface failed", code);
    return surface;
}

Kg2dSurface* Kg2dScreenDDraw7::tryCreateOffscreenSurface(const KipImageFormat& format, uint32_t& errorCode)
{
    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
    desc.dwWidth = format.getWidth();
    desc.dwHeight = format.getHeight();
    desc.ddpfPixelFormat = toPixelFormat(format.getColorFormat());
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    IDirectDrawSurface7* surface = nullptr;
    HRESULT r = m_directDraw->createSurface(&desc, &surface, nullptr);
    // System memory is tried only when the driver can blit from it, as draw and present need.
    if (r != DD_OK && (m_caps.dwCaps & DDCAPS_CANBLTSYSMEM)) {
        desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY;
        r = m_directDraw->createSurface(&desc, &surface, nullptr);
    }
    if (r != DD_OK) {
        errorCode = r;
        return nullptr;
    }
    // 8-bit grey and index surfaces get a palette that maps entry i to grey level i.
    if (format.getColorFormat() == kip::GRAY_8_BYTE || format.getColorFormat() == kip::INDEXED_8_BYTE) {
        PALETTEENTRY grey[256];
        for (int i = 0; i < 256; ++i)
            grey[i] = PALETTEENTRY{BYTE(i), BYTE(i), BYTE(i), 0};
        Reference<IDirectDrawPalette> palette;
        // Without a palette the surface is still returned; Reference releases the local reference
        // either way.
        if (m_directDraw->createPalette(DDPCAPS_8BIT | DDPCAPS_ALLOW256, grey, &palette.object, nullptr) == DD_OK)
            surface->setPalette(palette.object);
    }
    return new Kg2dSurfaceDDraw7(format, surface);
}

bool Kg2dScreenDDraw7::draw(Kg2dSurface* surface, const KuRect<double>& source)
{
    Kg2dSurfaceDDraw7* back = backBuffer();
    if (!back || !m_screenSurface || !surface)
        return false;
    // A back buffer that cannot be restored drops both surfaces; only a resize brings them back.
    if (const HRESULT r = back->getSurface()->restore()) {
        kuLogW.printf("Kg2dScreenDDraw7::draw primary Restore failed error: 0x%08X", r);
        dropSurfaces();
        return false;
    }
    auto* image = static_cast<Kg2dSurfaceDDraw7*>(surface);
    // An image that cannot be restored fails only this draw; the screen's surfaces stay.
    if (const HRESULT r = image->getSurface()->restore()) {
        kuLogW.printf("Kg2dScreenDDraw7::draw secondary Restore failed error: 0x%08X", r);
        return false;
    }
    const KuRect<double>& R = source;
    const double wd = back->getcrFormat().getWidth();
    const double hd = back->getcrFormat().getHeight();
    const int32_t ws = int32_t(image->getcrFormat().getWidth());
    const int32_t hs = int32_t(image->getcrFormat().getHeight());
    const double sx = float(wd / R.width());
    // Scale from source to back-buffer pixels, rounded through float. Example: R = (0.5, 0, 400,
    // 300) on an 800 x 600 back buffer with a large enough image gives sx = sy = 2, S = (1, 0,
    // 400, 300) and D = (1, 0, 799, 600).
    const double sy = float(hd / R.height());

    // S: the largest rectangle of whole pixels inside R (right and bottom exclusive).
    RECT s{ceilOf(R.x()), ceilOf(R.y()), floorOf(R.x() + R.width()), floorOf(R.y() + R.height())};
    // D: where S lands on the back buffer.
    RECT d{kuTruncI32((s.left - R.x()) * sx + 0.5), kuTruncI32((s.top - R.y()) * sy + 0.5),
           int32_t(wd) - kuTruncI32((R.x() + R.width() - s.right) * sx + 0.5),
           int32_t(hd) - kuTruncI32((R.y() + R.height() - s.bottom) * sy + 0.5)};
    // Reaching beyond the surface on an axis: along it the whole surface, where it maps to; the back
    // buffer's clipper cuts off what falls outside.
    if (s.left < 0 || s.right > ws) {
        // Example: R.x = -100, sx = 2 and ws = 640 give d.left = trunc(200.5) = 200 and d.right =
        // trunc(1480.5) = 1480, past an 800-wide back buffer.
        d.left = kuTruncI32(0.5 - R.x() * sx);
        d.right = kuTruncI32((ws - R.x()) * sx + 0.5);
        s.left = 0;
        s.right = ws;
    }
    if (s.top < 0 || s.bottom > hs) {
        d.top = kuTruncI32(0.5 - R.y() * sy);
        d.bottom = kuTruncI32((hs - R.y()) * sy + 0.5);
        s.top = 0;
        s.bottom = hs;
    }

    DDBLTFX fx;
    fx.dwFillColor = getBackgroundColor();
    const RECT whole{0, 0, int32_t(wd), int32_t(hd)};
    // The whole back buffer is filled first, so any part that the image does not cover shows the
    // background colour; a failed fill is only traced.
    const HRESULT filled = back->getSurface()->blt(&whole, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_ASYNC, &fx);
    if (filled)
        kuLogOff.printf(kTraceChannel, "Kg2dScreenDDraw7::draw blit failed, error=0x%08X", filled);
    // When S holds no whole pixel, as when R.x = 0.2 and width 0.5 give left 1 and right 0, only
    // the fill is drawn, and the result is the fill's.
    if (s.right <= s.left || s.bottom <= s.top)
        return filled == DD_OK;
    const HRESULT blitted = back->getSurface()->blt(&d, image->getSurface(), &s, DDBLT_ASYNC, nullptr);
    if (blitted)
        kuLogOff.printf(kTraceChannel, "Kg2dScreenDDraw7::draw blit failed, error=0x%08X", blitted);
    return blitted == DD_OK;
}

bool Kg2dScreenDDraw7::present(const KuRect<int>& rect)
{
    Kg2dSurfaceDDraw7* back = backBuffer();
    if (!back || !m_screenSurface)
        return false;
    const KuRect<int> w = getWindowRect();
    // The back buffer matches the client area, so the same rectangle moved by the client's
    // position is the target. Example: rect (10, 10, 100, 50) in a window at (80, 100) goes to
    // (90, 110)-(190, 160).
    const RECT to{rect.x() + w.x(), rect.y() + w.y(), rect.x() + w.x() + rect.width(),
                  rect.y() + w.y() + rect.height()};
    const RECT from{rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height()};
    const HRESULT r = m_screenSurface->getSurface()->blt(&to, back->getSurface(), &from, DDBLT_ASYNC, nullptr);
    if (r) {
        kuLogOff.printf(kTraceChannel, "Kg2dScreenDDraw7::present blit failed, error=0x%08X", r);
        return false;
    }
    return true;
}

bool Kg2dScreenDDraw7::clear()
{
    Kg2dSurfaceDDraw7* back = backBuffer();
    if (!back || !m_screenSurface)
        return false;
    if (const HRESULT r = back->getSurface()->restore()) {
        kuLogW.printf("Kg2dScreenDDraw7::clear primary Restore failed error: 0x%08X", r);
        dropSurfaces();
        return false;
    }
    DDBLTFX fx;
    fx.dwFillColor = getBackgroundColor();
    const KuSize<int> size = back->getcrFormat().getSize();
    // A null rectangle fills the whole back buffer; unlike draw's fill, this one is not
    // asynchronous.
    const HRESULT filled = back->getSurface()->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &fx);
    if (filled)
        kuLogOff.channel(kTraceChannel) << "Kg2dScreenDDraw7::clear blit failed, error=" << filled
                                        << KuLogStream::endLine;
    // present runs even when the fill failed; both must succeed for true.
    const bool presented = present(KuRect<int>(0, 0, size.width(), size.height()));
    return filled == DD_OK && presented;
}

void Kg2dScreenDDraw7::updateOffscreenSurfaceFormatList()
{
    // Cleared first, so a screen without surfaces reports no formats.
    m_offscreen_surface_format_list.clear();
    if (!backBuffer() || !m_screenSurface)
        return;
    // A driver that cannot stretch is tested at 1:1: the back buffer's size over the 1 x 1 test
    // surface blits its one pixel unscaled.
    const KuSize<int> backSize = backBuffer()->getcrFormat().getSize();
    const KuRect<double> test = isScalable() ? KuRect<double>(0, 0, 1, 1)
                                             : KuRect<double>(0, 0, backSize.width(), backSize.height());
    const KuLogStream trace = kuLogOff.channel(kTraceChannel);
    trace << "Kg2dScreenDDraw7::updateOffscreenSurfaceFormatList() window_rect=" << getWindowRect()
          << KuLogStream::endLine;
    trace << "Kg2dScreenDDraw7::updateOffscreenSurfaceFormatList() testing formats:" << KuLogStream::endLine;
    // A candidate is kept only when a 1 x 1 surface can be made and draw succeeds with it; the
    // pixels land in the back buffer and are not presented. A failed back-buffer restore inside
    // draw drops the surfaces, and every later candidate then fails as well.
    for (uint32_t colorFormat : {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE, kip::YUYV_4X8_BYTE,
                                 kip::RGB_565_WORD}) {
        const KipImageFormat candidate(colorFormat, 0, KuSize<int>(1, 1));
        uint32_t code = 0;
        std::unique_ptr<Kg2dSurface> surface(tryCreateOffscreenSurface(candidate, code));
        if (!surface) {
            trace << candidate << " not possible" << KuLogStream::endLine;
            continue;
        }
        if (draw(surface.get(), test)) {
            m_offscreen_surface_format_list.push_back(candidate);
            trace << candidate << " succeeded" << KuLogStream::endLine;
        } else {
            trace << candidate << " failed" << KuLogStream::endLine;
        }
    }
}
