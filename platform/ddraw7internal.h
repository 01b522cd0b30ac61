#pragma once
// Inner parts of the DirectDraw 7 stand-in shared by its files: pixel kinds, the process-wide
// "system" state, the object classes and the blit engine.

#include "platform/ddraw7.h"

#include <array>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace platform::ddraw7::detail {

enum class Kind { XRGB32, RGB24, RGB565, YUY2, L8, PAL8, Unknown };

Kind kindOf(const DDPIXELFORMAT& format);
DDPIXELFORMAT formatOf(Kind kind);
// Bytes per pixel (YUY2: 2, a pair of pixels in 4 bytes).
int bytesPerPixel(Kind kind);
// Rows padded to 4 bytes, as display drivers lay them out; 0 when too large.
LONG pitchFor(Kind kind, DWORD width);

using Palette = std::array<PALETTEENTRY, 256>;
const Palette& greyPalette();

// One monitor's screen: the pixels of its primary surface.
struct Screen
{
    Monitor monitor;
    Kind kind = Kind::XRGB32;
    DWORD width = 0;
    DWORD height = 0;
    LONG pitch = 0;
    std::vector<uint8_t> pixels;
    uint32_t generation = 0; // of the display mode it was made in
};

class SurfaceImpl;

struct System
{
    std::vector<Monitor> monitors;
    bool configured = false;
    std::vector<std::shared_ptr<Screen>> screens; // one per monitor, in the current mode
    DWORD bits = 32;
    DWORD caps = kDefaultDriverCaps;
    std::vector<std::pair<Kind, DWORD>> refusedSurfaces;
    std::vector<std::pair<Kind, Kind>> refusedConversions;
    HRESULT restoreResult = DD_OK;
    HRESULT restoreDisplayModeResult = DD_OK;
    uint32_t generation = 1; // changes with every mode or monitor change
    size_t liveObjects = 0;
    std::set<SurfaceImpl*> surfaces;
};

System& system();
// The screens of the current monitors and mode, made on first use.
const std::vector<std::shared_ptr<Screen>>& screens();
Kind displayKind();

// A block of pixels as the blit engine sees it.
struct PixelRect
{
    uint8_t* bits = nullptr;
    LONG pitch = 0;
    DWORD width = 0;
    DWORD height = 0;
    Kind kind = Kind::Unknown;
    const Palette* palette = nullptr; // 8-bit palette surfaces: their palette, else null (grey)
    uint32_t paletteVersion = 0;      // changes with the palette's entries
};

// Fills the part of `area` inside `clip` (both within the block) with the raw value.
void fillRect(const PixelRect& target, const RECT& area, DWORD value);
// Copies source rectangle s stretched onto target rectangle d by nearest neighbour, converting the
// pixels; only the part of d inside `clip` (within the target block) is written. s lies within the
// source, d and s are not empty. The target kind is not YUY2.
void stretchBlit(const PixelRect& source, const RECT& s, const PixelRect& target, const RECT& d, const RECT& clip);

// The reference count of an object, which deletes itself with the last reference, and the count of
// live objects.
template <class Interface>
class Counted : public Interface
{
public:
    ULONG addRef() override { return ++m_refs; }
    ULONG release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    Counted() { ++system().liveObjects; }
    ~Counted() override { --system().liveObjects; }

private:
    ULONG m_refs = 1;
};

class PaletteImpl : public Counted<IDirectDrawPalette>
{
public:
    explicit PaletteImpl(const PALETTEENTRY* entries);
    HRESULT getEntries(DWORD flags, DWORD base, DWORD count, PALETTEENTRY* entries) override;

    const Palette& entries() const { return m_entries; }
    uint32_t version() const { return m_version; }

private:
    Palette m_entries;
    uint32_t m_version;
};

class ClipperImpl : public Counted<IDirectDrawClipper>
{
public:
    HRESULT setHWnd(DWORD flags, HWND window) override;
    HRESULT getHWnd(HWND* window) override;
    HRESULT setClipList(const RGNDATA* region, DWORD flags) override;

    HWND window() const { return m_window; }
    bool hasClipList() const { return m_hasList; }
    const std::vector<RECT>& clipList() const { return m_list; }

private:
    HWND m_window = nullptr;
    bool m_hasList = false;
    std::vector<RECT> m_list;
};

class SurfaceImpl : public Counted<IDirectDrawSurface7>
{
public:
    // An offscreen plain surface of its own pixels.
    SurfaceImpl(Kind kind, DWORD width, DWORD height, DWORD memory);
    // The primary surface over a monitor's screen.
    explicit SurfaceImpl(std::shared_ptr<Screen> screen);

    HRESULT setClipper(IDirectDrawClipper* clipper) override;
    HRESULT getClipper(IDirectDrawClipper** clipper) override;
    HRESULT setPalette(IDirectDrawPalette* palette) override;
    HRESULT restore() override;
    HRESULT isLost() override;
    HRESULT blt(const RECT* destination, IDirectDrawSurface7* source, const RECT* sourceRect, DWORD flags,
                const DDBLTFX* fx) override;
    HRESULT lock(const RECT* rect, DDSURFACEDESC2* desc, DWORD flags, void* event) override;
    HRESULT unlock(const RECT* rect) override;
    HRESULT getSurfaceDesc(DDSURFACEDESC2* desc) override;

    void lose() { m_lost = true; }
    bool isPrimary() const { return m_screen != nullptr; }

private:
    ~SurfaceImpl() override;
    PixelRect pixels() const;
    // The rectangles a blit onto this surface may write: the clipper's list, or the whole surface.
    // DD_OK, or an error for a destination rectangle not allowed.
    HRESULT clipRects(const RECT& destination, std::vector<RECT>& rects) const;
    // Hands the written rectangles of a primary surface to the clipper's window.
    void showOnWindow(const std::vector<RECT>& rects) const;
    // Writes a pending fill of the whole surface, except the rectangle a blit is about to cover
    // (an empty rectangle: everything).
    void settleFill(const RECT& covered = RECT{});

    Kind m_kind;
    DWORD m_width;
    DWORD m_height;
    LONG m_pitch;
    DWORD m_memory; // DDSCAPS_VIDEOMEMORY or DDSCAPS_SYSTEMMEMORY
    std::vector<uint8_t> m_pixels;
    std::shared_ptr<Screen> m_screen; // primary surfaces only
    ClipperImpl* m_clipper = nullptr;  // referenced
    PaletteImpl* m_palette = nullptr;  // referenced
    bool m_lost = false;
    bool m_locked = false;
    // A fill of the whole offscreen surface is kept as its value until the pixels are needed, so
    // that the blit which usually follows (draw: fill, then the image over it) writes each pixel
    // once, as a graphics card's fast clear would.
    bool m_fillPending = false;
    DWORD m_pendingFill = 0;
};

class DirectDrawImpl : public Counted<IDirectDraw7>
{
public:
    explicit DirectDrawImpl(size_t monitor) : m_monitor(monitor) {}
    HRESULT getCaps(DDCAPS* driverCaps, DDCAPS* emulationCaps) override;
    HRESULT setCooperativeLevel(HWND window, DWORD flags) override;
    HRESULT createClipper(DWORD flags, IDirectDrawClipper** clipper, void* outer) override;
    HRESULT createSurface(DDSURFACEDESC2* desc, IDirectDrawSurface7** surface, void* outer) override;
    HRESULT getDisplayMode(DDSURFACEDESC2* desc) override;
    HRESULT createPalette(DWORD flags, const PALETTEENTRY* entries, IDirectDrawPalette** palette,
                          void* outer) override;
    HRESULT restoreDisplayMode() override;

private:
    std::shared_ptr<Screen> screen() const;

    size_t m_monitor;
    bool m_cooperative = false;
};

} // namespace platform::ddraw7::detail
