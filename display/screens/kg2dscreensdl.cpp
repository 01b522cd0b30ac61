/*
 * Runs the SDL 1.2 screen. The constructor puts the window id into the environment and starts SDL
 * video. initPrimarySurface and resizePrimarySurface set a 32-bit video mode, which becomes the
 * primary surface. createOffscreenSurface makes SDL surfaces that it owns, draw blits one of them
 * into the video surface, and present flushes a clipped rectangle to the window. A file-wide count
 * of live screens refuses a second screen and lets the last destructor call SDL_Quit. Every SDL
 * call goes through the bound function table, which exists whenever a screen does, because
 * construction fails without it.
 */
#include "display/screens/kg2dscreensdl.h"

#include "display/screens/kg2dsdllibrary.h"
#include "display/screens/kg2dsurfacesdl.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/core/kutruncate.h"

#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Raised only after SDL_Init succeeds, so a throwing constructor leaves it unchanged.
uint32_t s_screens = 0; // GUI thread only

const Kg2dSdlLibrary& sdl()
{
    return *kg2dSdlLibrary(); // a screen exists only when the library is bound
}

// SDL 1.2 keeps a surface's row pitch in 16 bits and blits with 16-bit rectangles: a larger
// surface would get a truncated pitch and too little memory.
bool fitsSdl(const KuSize<int>& size, uint32_t bytesPerPixel)
{
    // Each row is rounded up to a multiple of four bytes before the 16-bit check. At 4 bytes per
    // pixel, width 16383 gives 65532 and fits, while 16384 gives 65536 and is refused.
    // Non-positive sizes are refused too.
    return size.width() > 0 && size.height() > 0 && size.width() <= 32767 && size.height() <= 32767 &&
           ((uint64_t(size.width()) * bytesPerPixel + 3) & ~uint64_t(3)) <= 0xFFFF;
}

// A value truncated toward zero as SDL's 16-bit rectangle fields store it.
Sint16 toSint16(double v)
{
    return Sint16(kuLowU16(v));
}

} // namespace

bool Kg2dScreenSdl::isAvailable()
{
    return kg2dSdlLibrary() != nullptr;
}

// The entry is at most 23 characters (a 15-character prefix and 8 digits), so the 32-byte buffer
// holds it whole.
std::string Kg2dScreenSdl::windowIdEntry(uint32_t windowId)
{
    char text[32];
    std::snprintf(text, sizeof text, "SDL_WINDOWID=0x%08X", unsigned(windowId));
    return text;
}

uint32_t Kg2dScreenSdl::getScreenCount()
{
    return s_screens;
}

Kg2dScreenSdl::Kg2dScreenSdl(QWidget* window) : Kg2dScreen(window)
{
    // The count is checked before availability, so a second screen always gets the
    // multiple-windows message.
    if (s_screens > 0)
        throw KxG2dScreen("Kg2dScreenSdl: does not support multiple windows");
    if (!isAvailable())
        throw KxG2dScreen("Kg2dScreenSdl::Kg2dScreenSdl SDL_Init failed", "libSDL-1.2.so.0 cannot be loaded");
    // X11 window ids have 32 bits.
    m_environmentEntry = windowIdEntry(window ? uint32_t(window->winId()) : 0u);
    // The entry is split at '=' into name and value for setenv, overwriting any earlier value; SDL
    // reads it when video starts, so this must come before init.
    const size_t equals = m_environmentEntry.find('=');
    setenv(m_environmentEntry.substr(0, equals).c_str(), m_environmentEntry.c_str() + equals + 1, 1);
    // A failing init throws before the count is raised; the destructor then never runs, so
    // SDL_Quit is not called for this object.
    if (sdl().init(SDL_INIT_VIDEO) != 0)
        throw KxG2dScreen("Kg2dScreenSdl::Kg2dScreenSdl SDL_Init failed", sdl().getError());
    ++s_screens;
}

Kg2dScreenSdl::~Kg2dScreenSdl()
{
    // The primary surface wraps SDL's video surface without owning it, so it is dropped before
    // SDL_Quit can invalidate that surface.
    deletePrimarySurface();
    if (--s_screens == 0)
        sdl().quit();
}

SDL_Surface* Kg2dScreenSdl::videoSurface() const
{
    // In this class only initPrimarySurface sets the primary surface, always as a Kg2dSurfaceSdl,
    // which is what makes the static_cast hold.
    auto* primary = static_cast<Kg2dSurfaceSdl*>(getPrimarySurface());
    return primary ? primary->getSurface() : nullptr;
}

bool Kg2dScreenSdl::initPrimarySurface(const KuSize<int>& size, bool /*vsync*/)
{
    // The old surface goes first. A zero area, such as 0 x 500, then leaves no primary surface,
    // and draw, present and clear do nothing. The 64-bit product cannot overflow.
    deletePrimarySurface();
    if (int64_t(size.width()) * size.height() == 0)
        return true;
    // 4 bytes per pixel matches the 32-bit mode requested below; negative or oversized sizes throw
    // here.
    if (!fitsSdl(size, 4))
        throw KxG2dScreen("Kg2dScreenSdl::initPrimarySurface SDL_SetVideoMode failed", "size not supported");
    SDL_Surface* video = sdl().setVideoMode(size.width(), size.height(), 32, SDL_HWSURFACE | SDL_NOFRAME);
    if (!video)
        throw KxG2dScreen("Kg2dScreenSdl::initPrimarySurface SDL_SetVideoMode failed", sdl().getError());
    // false: SDL owns the video surface, so this wrapper never frees it.
    setPrimarySurface(std::make_unique<Kg2dSurfaceSdl>(KipImageFormat(kip::ARGB_4X8_DWORD, 0, size), video, false));
    return true;
}

bool Kg2dScreenSdl::resizePrimarySurface(const KuSize<int>& size, Kg2dSurface** /*offscreen*/)
{
    // Both branches replace the primary surface. Offscreen surfaces are separate SDL surfaces that
    // a new video mode does not touch, hence the result false.
    if (int64_t(size.width()) * size.height() == 0)
        deletePrimarySurface();
    else
        initPrimarySurface(size, false);
    return false;
}

Kg2dSurface* Kg2dScreenSdl::createOffscreenSurface(const KipImageFormat& format)
{
    // The masks put red in bits 16-23 for 24- and 32-bit pixels; grey keeps zero masks and gets a
    // palette below.
    Uint32 red = 0, green = 0, blue = 0;
    switch (format.getColorFormat()) {
    case kip::ARGB_4X8_DWORD:
    case kip::BGR_3X8_BYTE:
        red = 0xFF0000;
        green = 0xFF00;
        blue = 0xFF;
        break;
    case kip::GRAY_8_BYTE:
        break;
    default:
        throw KxG2dScreen("Kg2dScreenSdl::createOffscreenSurface not supported video mode");
    }
    // Checked after the switch, so an unsupported color format is reported before a size problem.
    if (!fitsSdl(format.getSize(), format.getBytesPerPixel()))
        throw KxG2dScreen("Kg2dScreenSdl::createOffscreenSurface SDL_CreateRGBSurface failed", "size not supported");
    SDL_Surface* surface = sdl().createRGBSurface(SDL_HWSURFACE, int(format.getWidth()), int(format.getHeight()),
                                                  int(8 * format.getBytesPerPixel()), red, green, blue, 0);
    if (!surface)
        throw KxG2dScreen("Kg2dScreenSdl::createOffscreenSurface SDL_CreateRGBSurface failed", sdl().getError());
    // An 8-bit surface is palettized; the identity grey palette makes index i show as (i, i, i)
    // when blitted to the 32-bit video surface.
    if (format.getColorFormat() == kip::GRAY_8_BYTE) {
        SDL_Color grey[256];
        for (int i = 0; i < 256; ++i)
            grey[i] = SDL_Color{Uint8(i), Uint8(i), Uint8(i), 0};
        sdl().setPalette(surface, SDL_LOGPAL, grey, 0, 256);
    }
    // true: this wrapper frees the SDL surface when destroyed.
    return new Kg2dSurfaceSdl(format, surface, true);
}

bool Kg2dScreenSdl::draw(Kg2dSurface* surface, const KuRect<double>& source)
{
    SDL_Surface* video = videoSurface();
    if (!video || !surface)
        return true;
    // Position and size are truncated to 16 bits: x 10.7 and width 640.2 become x 10 and width
    // 640.
    SDL_Rect from{toSint16(source.x()), toSint16(source.y()), kuLowU16(source.width()), kuLowU16(source.height())};
    const KipImageFormat& primary = getPrimarySurface()->getcrFormat();
    // The destination starts at (0, 0). SDL's blit takes the size from the source rectangle, so
    // the image is copied unscaled.
    SDL_Rect to{0, 0, Uint16(primary.getWidth()), Uint16(primary.getHeight())};
    sdl().upperBlit(static_cast<Kg2dSurfaceSdl*>(surface)->getSurface(), &from, video, &to);
    return true;
}

bool Kg2dScreenSdl::present(const KuRect<int>& rect)
{
    SDL_Surface* video = videoSurface();
    if (!video)
        return true;
    // Within the window: SDL hands the rectangles to the video driver as they are.
    const int x0 = std::clamp(rect.x(), 0, video->w);
    const int y0 = std::clamp(rect.y(), 0, video->h);
    const int x1 = int(std::clamp<int64_t>(int64_t(rect.x()) + rect.width(), x0, video->w));
    const int y1 = int(std::clamp<int64_t>(int64_t(rect.y()) + rect.height(), y0, video->h));
    // A rectangle that is empty after clipping, because it lies outside or has no size, makes no
    // update call.
    if (x1 > x0 && y1 > y0) {
        SDL_Rect r{Sint16(x0), Sint16(y0), Uint16(x1 - x0), Uint16(y1 - y0)};
        sdl().updateRects(video, 1, &r);
    }
    return true;
}

bool Kg2dScreenSdl::clear()
{
    SDL_Surface* video = videoSurface();
    if (!video)
        return true;
    // Fills the whole video surface with the background grey; in SDL 1.2 an update rectangle of
    // all zeros refreshes the whole screen.
    sdl().fillRect(video, nullptr, 0xFF808080u);
    sdl().updateRect(video, 0, 0, 0, 0);
    return true;
}

bool Kg2dScreenSdl::processEvents(bool& /*repaint*/)
{
    SDL_Event event;
    // The first poll decides the result. The loop then drains the queue, handing each event to the
    // sinks while the local event is still valid.
    if (sdl().pollEvent(&event) == 0)
        return false;
    do {
        call(Kg2dScreenSdlEventPayload{&event});
    } while (sdl().pollEvent(&event) != 0);
    return true;
}

void Kg2dScreenSdl::updateOffscreenSurfaceFormatList()
{
    // The three formats createOffscreenSurface accepts, each listed with a 16x16 size.
    m_offscreen_surface_format_list.clear();
    for (uint32_t colorFormat : {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE})
        m_offscreen_surface_format_list.emplace_back(colorFormat, 0, KuSize<int>(16, 16));
}
