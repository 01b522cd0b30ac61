// The DirectDraw 7 stand-in: devices per monitor, surfaces, clippers, palettes, the blitter's
// stretching and conversions, lost surfaces, and the test control.
#include "platform/ddraw7.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform::ddraw7 {
// Printed by failing expectations.
std::ostream& operator<<(std::ostream& os, const RECT& r)
{
    return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}
} // namespace platform::ddraw7

namespace {

using namespace platform::ddraw7;

// A window that records what reaches it.
class FakeWindow : public Window
{
public:
    explicit FakeWindow(RECT client) : client(client) {}
    bool getClientRect(RECT& r) const override
    {
        r = client;
        return true;
    }
    // Derives the outer rectangle from the client one, with 4 pixels of border on three sides and
    // 20 above: client {1, 2, 3, 4} gives {-3, -18, 7, 8}, which the end of the window-clipper
    // test expects from getWindowRect.
    bool getWindowRect(RECT& r) const override
    {
        r = RECT{client.left - 4, client.top - 20, client.right + 4, client.bottom + 4};
        return true;
    }
    // Appends every area it is handed, so a test can count one call per blit, but keeps only the
    // latest ScreenPixels, whose bits, pitch and monitor rectangle the window-clipper test reads.
    void showScreenPixels(const RECT& area, const ScreenPixels& screen) override
    {
        areas.push_back(area);
        last = screen;
    }
    RECT client;
    std::vector<RECT> areas;
    ScreenPixels last;
};

// Fills in only the flags, the bit count and the three masks; every RGB format below is built from
// it, and offscreen chooses the memory separately.
DDPIXELFORMAT rgb(DWORD bits, DWORD r, DWORD g, DWORD b)
{
    DDPIXELFORMAT f;
    f.dwFlags = DDPF_RGB;
    f.dwRGBBitCount = bits;
    f.dwRBitMask = r;
    f.dwGBitMask = g;
    f.dwBBitMask = b;
    return f;
}

DDPIXELFORMAT xrgb32()
{
    return rgb(32, 0xFF0000, 0xFF00, 0xFF);
}
DDPIXELFORMAT rgb24()
{
    return rgb(24, 0xFF0000, 0xFF00, 0xFF);
}
DDPIXELFORMAT rgb565()
{
    return rgb(16, 0xF800, 0x7E0, 0x1F);
}
// A FourCC format carries no bit count here, which is why pixel and write take two bytes per pixel
// whenever the flags are exactly DDPF_FOURCC.
DDPIXELFORMAT yuy2()
{
    DDPIXELFORMAT f;
    f.dwFlags = DDPF_FOURCC;
    f.dwFourCC = makeFourCC('Y', 'U', 'Y', '2');
    return f;
}
DDPIXELFORMAT l8()
{
    DDPIXELFORMAT f;
    f.dwFlags = DDPF_LUMINANCE;
    f.dwRGBBitCount = 8;
    return f;
}
// Palette-indexed 8-bit; with no palette attached, the conversion test expects its indices to read
// as grey levels.
DDPIXELFORMAT pal8()
{
    DDPIXELFORMAT f;
    f.dwFlags = DDPF_RGB | DDPF_PALETTEINDEXED8;
    f.dwRGBBitCount = 8;
    return f;
}

// Two monitors: the primary 640 x 480 at (0, 0), a second 320 x 240 left of it.
class DDraw7 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Controls go back to their defaults before the monitors are set, so caps, refusals or
        // display bits left behind by another test cannot change this one.
        resetControls();
        Monitor first{RECT{0, 0, 640, 480}, true, "\\\\.\\DISPLAY1"};
        Monitor second{RECT{-320, 100, 0, 340}, false, "\\\\.\\DISPLAY2"};
        setMonitors({first, second});
        // Counted before the device exists, so the comparison in TearDown covers the device and
        // everything a test created through it.
        baseline = liveObjectCount();
        ASSERT_EQ(directDrawCreateEx(nullptr, &dd, IID_IDirectDraw7, nullptr), DD_OK);
        ASSERT_EQ(dd->setCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
    }
    void TearDown() override
    {
        // Surfaces and clippers are released before the device that made them, and any object
        // still alive then shows up above the baseline.
        for (IDirectDrawSurface7* s : surfaces)
            s->release();
        for (IDirectDrawClipper* c : clippers)
            c->release();
        dd->release();
        EXPECT_EQ(liveObjectCount(), baseline);
        resetControls();
    }

    // Always asks for OFFSCREENPLAIN plus the given memory flags. Memory 0 names neither, and the
    // case "either, video refused" shows such a surface landing in system memory. Returns nullptr
    // on failure, with the HRESULT in result when a test wants it, and records each success for
    // TearDown.
    IDirectDrawSurface7* offscreen(DWORD w, DWORD h, const DDPIXELFORMAT& format, DWORD memory = DDSCAPS_VIDEOMEMORY,
                                   HRESULT* result = nullptr)
    {
        DDSURFACEDESC2 desc;
        desc.dwFlags = DDSD_CAPS | DDSD_WIDTH | DDSD_HEIGHT | DDSD_PIXELFORMAT;
        desc.dwWidth = w;
        desc.dwHeight = h;
        desc.ddpfPixelFormat = format;
        desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | memory;
        IDirectDrawSurface7* s = nullptr;
        const HRESULT r = dd->createSurface(&desc, &s, nullptr);
        if (result)
            *result = r;
        if (s)
            surfaces.push_back(s);
        return s;
    }
    // on selects a device other than the fixture's, as the per-monitor window-clipper cases do;
    // the surface still goes on the list that TearDown releases.
    IDirectDrawSurface7* primary(IDirectDraw7* on = nullptr)
    {
        DDSURFACEDESC2 desc;
        desc.dwFlags = DDSD_CAPS;
        desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        IDirectDrawSurface7* s = nullptr;
        EXPECT_EQ((on ? on : dd)->createSurface(&desc, &s, nullptr), DD_OK);
        if (s)
            surfaces.push_back(s);
        return s;
    }
    IDirectDrawClipper* clipper()
    {
        IDirectDrawClipper* c = nullptr;
        EXPECT_EQ(dd->createClipper(0, &c, nullptr), DD_OK);
        clippers.push_back(c);
        return c;
    }
    // The pixel (x, y) of a surface as its raw little-endian value.
    static uint32_t pixel(IDirectDrawSurface7* s, int x, int y)
    {
        DDSURFACEDESC2 desc;
        // Locks the whole surface for every read, so a surface that is locked or lost makes the
        // expectation here fail.
        EXPECT_EQ(s->lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
        // Two bytes for YUY2, else the bit count over 8, so 24-bit reads three bytes; at (2, 1)
        // with pitch 20 the offset is 20 + 6.
        const DWORD bytes = desc.ddpfPixelFormat.dwFlags == DDPF_FOURCC ? 2 : desc.ddpfPixelFormat.dwRGBBitCount / 8;
        const auto* p = static_cast<const uint8_t*>(desc.lpSurface) + size_t(y) * size_t(desc.lPitch) + x * bytes;
        // Assembles the bytes lowest first, so a 5-6-5 pixel stored as 08 C4 reads back as 0xC408.
        uint32_t v = 0;
        for (DWORD i = 0; i < bytes; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        s->unlock(nullptr);
        return v;
    }
    // Writes raw pixel values row by row.
    static void write(IDirectDrawSurface7* s, const std::vector<std::vector<uint32_t>>& rows)
    {
        DDSURFACEDESC2 desc;
        ASSERT_EQ(s->lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
        const DWORD bytes = desc.ddpfPixelFormat.dwFlags == DDPF_FOURCC ? 2 : desc.ddpfPixelFormat.dwRGBBitCount / 8;
        // Stores only as many low bytes of each value as the format holds, lowest first: 0xC08040
        // into 24 bits becomes 40 80 C0. Pixels beyond the given rows keep their old values.
        for (size_t y = 0; y < rows.size(); ++y)
            for (size_t x = 0; x < rows[y].size(); ++x)
                for (DWORD i = 0; i < bytes; ++i)
                    static_cast<uint8_t*>(desc.lpSurface)[y * size_t(desc.lPitch) + x * bytes + i] =
                        uint8_t(rows[y][x] >> (8 * i));
        s->unlock(nullptr);
    }
    // Only dwFillColor is set; every fill in these tests passes DDBLT_COLORFILL with no source
    // surface.
    static DDBLTFX fill(DWORD colour)
    {
        DDBLTFX fx;
        fx.dwFillColor = colour;
        return fx;
    }

    size_t baseline = 0;
    IDirectDraw7* dd = nullptr;
    std::vector<IDirectDrawSurface7*> surfaces;
    std::vector<IDirectDrawClipper*> clippers;
};

// One enumeration callback, copied out: the strings are taken into std::string while the callback
// runs, and hasGuid records whether a GUID pointer came at all.
struct Enumerated
{
    bool hasGuid;
    platform::Guid guid;
    std::string description;
    std::string name;
    HMONITOR monitor;
};

// Returning 1 lets the enumeration go on; a null GUID is stored as a default Guid with hasGuid
// false.
BOOL collect(const platform::Guid* guid, const char* description, const char* name, void* context, HMONITOR monitor)
{
    static_cast<std::vector<Enumerated>*>(context)->push_back(
        {guid != nullptr, guid ? *guid : platform::Guid(), description, name, monitor});
    return 1;
}

TEST_F(DDraw7, DevicesAreThePrimaryDriverThenOnePerMonitor)
{
    std::vector<Enumerated> all;
    ASSERT_EQ(directDrawEnumerateExA(&collect, &all, DDENUM_ATTACHEDSECONDARYDEVICES), DD_OK);
    // With DDENUM_ATTACHEDSECONDARYDEVICES the primary driver comes first, with no GUID and
    // monitor 0, followed by one entry per monitor in setMonitors order, so entry i belongs to
    // monitor i - 1.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].hasGuid);
    EXPECT_EQ(all[0].monitor, 0u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(all[i].hasGuid);
        EXPECT_EQ(all[i].guid, monitorGuid(i - 1));
        MONITORINFOEXA info;
        ASSERT_TRUE(getMonitorInfoA(all[i].monitor, &info));
        EXPECT_EQ(info.rcMonitor, getMonitors()[i - 1].rect);
        EXPECT_EQ(info.dwFlags, i == 1 ? MONITORINFOF_PRIMARY : 0u);
        EXPECT_EQ(std::string(info.szDevice), all[i].name);
    }
    EXPECT_NE(monitorGuid(0), monitorGuid(1));

    std::vector<Enumerated> primaryOnly;
    // With flags 0, only the primary driver is listed.
    ASSERT_EQ(directDrawEnumerateExA(&collect, &primaryOnly, 0), DD_OK);
    EXPECT_EQ(primaryOnly.size(), 1u);

    MONITORINFOEXA info;
    // A handle that no enumeration handed out fails and leaves ERROR_INVALID_MONITOR_HANDLE as the
    // last error.
    EXPECT_FALSE(getMonitorInfoA(HMONITOR(3), &info));
    EXPECT_EQ(platform::getLastError(), ERROR_INVALID_MONITOR_HANDLE);
}

TEST_F(DDraw7, CreationChecksGuidInterfaceAndCooperativeLevel)
{
    IDirectDraw7* other = nullptr;
    const platform::Guid unknown = platform::Guid::fromFields(1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11});
    // An unknown device GUID fails and leaves the out pointer null; the same GUID given as the
    // interface id is only an invalid parameter.
    EXPECT_EQ(directDrawCreateEx(&unknown, &other, IID_IDirectDraw7, nullptr), DDERR_INVALIDDIRECTDRAWGUID);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(directDrawCreateEx(nullptr, &other, unknown, nullptr), DDERR_INVALIDPARAMS);

    const platform::Guid second = monitorGuid(1);
    ASSERT_EQ(directDrawCreateEx(&second, &other, IID_IDirectDraw7, nullptr), DD_OK);
    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface7* s = nullptr;
    // A primary surface needs a cooperative level first; the level value 0x11 is refused and
    // DDSCL_NORMAL is accepted.
    EXPECT_EQ(other->createSurface(&desc, &s, nullptr), DDERR_NOCOOPERATIVELEVELSET);
    EXPECT_EQ(other->setCooperativeLevel(nullptr, 0x11), DDERR_INVALIDPARAMS);
    ASSERT_EQ(other->setCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
    ASSERT_EQ(other->createSurface(&desc, &s, nullptr), DD_OK);
    DDSURFACEDESC2 mode;
    // The display mode is that of the device's monitor, here the second one's 320 x 240 rather
    // than the primary's.
    ASSERT_EQ(other->getDisplayMode(&mode), DD_OK);
    EXPECT_EQ(mode.dwWidth, 320u); // the second monitor's screen
    EXPECT_EQ(mode.dwHeight, 240u);
    s->release();
    other->release();

    DDCAPS caps;
    ASSERT_EQ(dd->getCaps(&caps, nullptr), DD_OK);
    EXPECT_EQ(caps.dwCaps, kDefaultDriverCaps);
    // getCaps checks dwSize, so a structure of any other size is refused.
    caps.dwSize = 100;
    EXPECT_EQ(dd->getCaps(&caps, nullptr), DDERR_INVALIDPARAMS);
}

TEST_F(DDraw7, DisplayModeGivesThePixelFormat)
{
    struct Case
    {
        DWORD bits;
        DDPIXELFORMAT format;
        LONG pitch;
    };
    // The pitch is the 640-pixel width times the bytes per pixel: 2560, 1280 and 640. The whole
    // pixel format is compared bytewise with the helper's.
    const Case cases[] = {{32, xrgb32(), 2560}, {16, rgb565(), 1280}, {8, pal8(), 640}};
    for (const Case& c : cases) {
        setDisplayBits(c.bits);
        DDSURFACEDESC2 mode;
        ASSERT_EQ(dd->getDisplayMode(&mode), DD_OK);
        EXPECT_EQ(mode.dwWidth, 640u);
        EXPECT_EQ(mode.dwHeight, 480u);
        EXPECT_EQ(mode.lPitch, c.pitch);
        EXPECT_EQ(std::memcmp(&mode.ddpfPixelFormat, &c.format, sizeof c.format), 0) << c.bits;
    }
}

TEST_F(DDraw7, OffscreenSurfacesInVideoOrSystemMemory)
{
    struct Case
    {
        const char* name;
        DWORD refused;   // memory refused for L8
        DWORD asked;     // memory asked for
        HRESULT result;
        DWORD memory;    // where the surface went
    };
    const Case cases[] = {
        {"video", 0, DDSCAPS_VIDEOMEMORY, DD_OK, DDSCAPS_VIDEOMEMORY},
        {"system", 0, DDSCAPS_SYSTEMMEMORY, DD_OK, DDSCAPS_SYSTEMMEMORY},
        {"video refused", DDSCAPS_VIDEOMEMORY, DDSCAPS_VIDEOMEMORY, DDERR_OUTOFVIDEOMEMORY, 0},
        {"either, video refused", DDSCAPS_VIDEOMEMORY, 0, DD_OK, DDSCAPS_SYSTEMMEMORY},
        {"system refused", DDSCAPS_SYSTEMMEMORY, DDSCAPS_SYSTEMMEMORY, DDERR_OUTOFMEMORY, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from default controls, so only its own refusal applies.
        resetControls();
        // refuseSurfaces makes one kind of memory fail for L8 alone. Naming that memory returns
        // its out-of-memory error, while asking for neither falls back to system memory.
        if (c.refused)
            refuseSurfaces(l8(), c.refused);
        HRESULT result = 0;
        IDirectDrawSurface7* s = offscreen(5, 3, l8(), c.asked, &result);
        EXPECT_EQ(result, c.result) << c.name;
        ASSERT_EQ(s != nullptr, c.result == DD_OK) << c.name;
        if (s) {
            DDSURFACEDESC2 desc;
            ASSERT_EQ(s->getSurfaceDesc(&desc), DD_OK);
            EXPECT_EQ(desc.ddsCaps.dwCaps, DDSCAPS_OFFSCREENPLAIN | c.memory) << c.name;
            EXPECT_EQ(desc.lPitch, 8) << c.name; // rows padded to 4 bytes
        }
        // Other formats are not affected.
        EXPECT_NE(offscreen(5, 3, xrgb32()), nullptr);
    }
    HRESULT result = 0;
    // Red in the low byte and blue in the high one is not an accepted 32-bit layout.
    DDPIXELFORMAT unknown = rgb(32, 0xFF, 0xFF00, 0xFF0000);
    EXPECT_EQ(offscreen(4, 4, unknown, DDSCAPS_VIDEOMEMORY, &result), nullptr);
    EXPECT_EQ(result, DDERR_INVALIDPIXELFORMAT);
    // A zero width is reported as a parameter error, not a format error.
    EXPECT_EQ(offscreen(0, 4, xrgb32(), DDSCAPS_VIDEOMEMORY, &result), nullptr);
    EXPECT_EQ(result, DDERR_INVALIDPARAMS);
}

TEST_F(DDraw7, BlitsConvertEveryFormatIntoTheDisplayFormats)
{
    // One source pixel, its raw value, and what the targets hold.
    struct Case
    {
        const char* name;
        DDPIXELFORMAT from;
        std::vector<uint32_t> row; // raw values of the source row
        uint32_t xrgb;             // into 32 bits
        uint32_t w565;             // into 16 bits
        uint32_t grey;             // into 8-bit luminance and the grey-palette target
    };
    // For 0xC08040, 5-6-5 keeps the top bits of each field (0xC0 >> 3 = 0x18, 0x80 >> 2 = 0x20,
    // 0x40 >> 3 = 0x08), giving 0xC408. Going back to 32 bits repeats each field's top bits into
    // the gap: 0x18 → 0xC6, 0x20 → 0x82, 0x08 → 0x42. The grey values equal 0.299 R + 0.587 G +
    // 0.114 B rounded, so 139.8 → 0x8C. Only the 32-to-32 copy keeps the source's top byte of 0;
    // every other source gets 0xFF.
    const Case cases[] = {
        {"32-bit: raw", xrgb32(), {0x00C08040}, 0x00C08040, 0xC408, 0x8C},
        {"24-bit", rgb24(), {0xC08040}, 0xFFC08040, 0xC408, 0x8C},
        {"5-6-5", rgb565(), {0xC408}, 0xFFC68242, 0xC408, 0x8F},
        {"luminance", l8(), {0x80}, 0xFF808080, 0x8410, 0x80},
        {"palette without palette: grey", pal8(), {0x33}, 0xFF333333, 0x3186, 0x33},
        // Y0 U Y1 V: white-ish luma, neutral chroma
        {"YUY2", yuy2(), {0x80EB, 0x80EB}, 0xFFFFFFFF, 0xFFFF, 0xFF},
    };
    const DDPIXELFORMAT targets[] = {xrgb32(), rgb565(), l8(), pal8()};
    for (const Case& c : cases) {
        // YUY2 needs a source two pixels wide for one pair. Each 0x80EB is written as EB 80, so Y
        // = 0xEB and U = V = 0x80, and the 1 x 1 source rectangle reads the first pixel.
        IDirectDrawSurface7* from = offscreen(DWORD(c.row.size()), 1, c.from);
        ASSERT_NE(from, nullptr) << c.name;
        write(from, {c.row});
        for (const DDPIXELFORMAT& t : targets) {
            IDirectDrawSurface7* to = offscreen(1, 1, t);
            const RECT s{0, 0, 1, 1};
            ASSERT_EQ(to->blt(nullptr, from, &s, DDBLT_ASYNC, nullptr), DD_OK) << c.name;
            // The two 8-bit targets, luminance and palette with no palette attached, share the
            // grey column.
            const uint32_t expected = t.dwRGBBitCount == 32 ? c.xrgb : t.dwRGBBitCount == 16 ? c.w565 : c.grey;
            EXPECT_EQ(pixel(to, 0, 0), expected) << c.name << " into " << t.dwRGBBitCount << " bits " << t.dwFlags;
        }
    }
}

TEST_F(DDraw7, PaletteTargetsTakeTheNearestEntryAndIndicesCopyRaw)
{
    // Odd entries are pure red and even ones pure blue; entry 7 is then made green 200, and
    // getEntries from 6 for two returns entries 6 and 7.
    PALETTEENTRY entries[256];
    for (int i = 0; i < 256; ++i)
        entries[i] = PALETTEENTRY{BYTE(i % 2 ? 255 : 0), 0, BYTE(i % 2 ? 0 : 255), 0}; // blue, red, blue ...
    entries[7] = PALETTEENTRY{0, 200, 0, 0};
    IDirectDrawPalette* palette = nullptr;
    ASSERT_EQ(dd->createPalette(DDPCAPS_8BIT | DDPCAPS_ALLOW256, entries, &palette, nullptr), DD_OK);
    PALETTEENTRY read[2];
    ASSERT_EQ(palette->getEntries(0, 6, 2, read), DD_OK);
    EXPECT_EQ(read[1].peGreen, 200);

    // 0xFF1000 is nearly red, 0x0020F0 nearly blue, and 0x10D010 nearest to entry 7's green.
    IDirectDrawSurface7* colours = offscreen(3, 1, xrgb32());
    write(colours, {{0xFF1000, 0x0020F0, 0x10D010}});
    IDirectDrawSurface7* indexed = offscreen(3, 1, pal8());
    ASSERT_EQ(indexed->setPalette(palette), DD_OK);
    palette->release(); // the surface keeps it
    ASSERT_EQ(indexed->blt(nullptr, colours, nullptr, 0, nullptr), DD_OK);
    EXPECT_EQ(pixel(indexed, 0, 0), 1u); // red: the first odd entry
    EXPECT_EQ(pixel(indexed, 1, 0), 0u); // blue
    EXPECT_EQ(pixel(indexed, 2, 0), 7u); // green

    // Index to index: the values, not the colours.
    IDirectDrawSurface7* plain = offscreen(3, 1, pal8());
    ASSERT_EQ(plain->blt(nullptr, indexed, nullptr, 0, nullptr), DD_OK);
    EXPECT_EQ(pixel(plain, 2, 0), 7u);
    // Read through its palette into 32 bits.
    IDirectDrawSurface7* shown = offscreen(3, 1, xrgb32());
    ASSERT_EQ(shown->blt(nullptr, indexed, nullptr, 0, nullptr), DD_OK);
    // Index 7 read through the palette: green 200 = 0xC8, with 0xFF on top.
    EXPECT_EQ(pixel(shown, 2, 0), 0xFF00C800u);

    // Setting a palette on a surface that is not palette-indexed is refused as a pixel-format
    // error.
    EXPECT_EQ(colours->setPalette(nullptr), DDERR_INVALIDPIXELFORMAT);
}

TEST_F(DDraw7, StretchingTakesTheNearestSourcePixel)
{
    IDirectDrawSurface7* from = offscreen(4, 2, l8());
    write(from, {{10, 20, 30, 40}, {50, 60, 70, 80}});
    struct Case
    {
        const char* name;
        RECT s;
        RECT d;
        std::vector<std::vector<uint32_t>> expected; // the target's pixels (8 x 4 luminance)
    };
    // Sampling happens at pixel centres. Halving 4 x 2 into 2 x 1, target (0, 0) takes source ((0
    // + 0.5) × 2, (0 + 0.5) × 2) = (1, 1), value 60, and target (1, 0) takes (3, 1), value 80;
    // flooring the left edge would have given 10.
    const Case cases[] = {
        {"2x", {0, 0, 4, 2}, {0, 0, 8, 4},
         {{10, 10, 20, 20, 30, 30, 40, 40}, {10, 10, 20, 20, 30, 30, 40, 40}, {50, 50, 60, 60, 70, 70, 80, 80},
          {50, 50, 60, 60, 70, 70, 80, 80}}},
        {"part, 3x wide into the middle", {1, 1, 3, 2}, {1, 1, 7, 3},
         {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 60, 60, 60, 70, 70, 70, 0}, {0, 60, 60, 60, 70, 70, 70, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}},
        {"halved", {0, 0, 4, 2}, {0, 0, 2, 1}, {{60, 80, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0},
                                                {0, 0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        IDirectDrawSurface7* to = offscreen(8, 4, l8());
        // The target is cleared first, so every pixel outside the destination rectangle is known
        // to be 0.
        DDBLTFX zero = fill(0);
        ASSERT_EQ(to->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &zero), DD_OK);
        ASSERT_EQ(to->blt(&c.d, from, &c.s, DDBLT_ASYNC, nullptr), DD_OK) << c.name;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(pixel(to, x, y), c.expected[size_t(y)][size_t(x)]) << c.name << " " << x << "," << y;
    }
}

TEST_F(DDraw7, RectanglesAreCheckedOrClippedByTheClipList)
{
    IDirectDrawSurface7* from = offscreen(4, 4, xrgb32());
    IDirectDrawSurface7* to = offscreen(4, 4, xrgb32());
    // beyond starts left of the target, outside ends past the source's 4 columns, and empty has
    // zero width.
    const RECT beyond{-2, 0, 6, 4};
    const RECT outside{0, 0, 5, 4};
    const RECT empty{2, 0, 2, 4};
    EXPECT_EQ(to->blt(&beyond, from, nullptr, 0, nullptr), DDERR_INVALIDRECT);
    EXPECT_EQ(to->blt(nullptr, from, &outside, 0, nullptr), DDERR_INVALIDRECT);
    EXPECT_EQ(to->blt(&empty, from, nullptr, 0, nullptr), DDERR_INVALIDRECT);

    // A clip list of the whole surface: the part of a larger rectangle inside is written.
    IDirectDrawClipper* c = clipper();
    RGNDATA region;
    region.rdh.nCount = 1;
    // One RECT of four LONGs is 16 bytes.
    region.rdh.nRgnSize = 16;
    region.rdh.rcBound = RECT{0, 0, 4, 4};
    region.Buffer = {RECT{0, 0, 4, 4}};
    ASSERT_EQ(c->setClipList(&region, 0), DD_OK);
    EXPECT_EQ(to->blt(&beyond, from, nullptr, 0, nullptr), DDERR_INVALIDRECT) << "no clipper attached yet";
    ASSERT_EQ(to->setClipper(c), DD_OK);
    write(from, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
    // 4 columns stretched over 8 starting at -2: target column x shows source column (x + 2) / 2.
    ASSERT_EQ(to->blt(&beyond, from, nullptr, 0, nullptr), DD_OK);
    EXPECT_EQ(pixel(to, 0, 0), 0x2u); // 32 bits to 32 bits: raw
    EXPECT_EQ(pixel(to, 3, 2), 0xBu);

    IDirectDrawClipper* attached = nullptr;
    // getClipper hands back the attached clipper with a reference of its own, released at once; c
    // stays in the fixture's list for TearDown.
    ASSERT_EQ(to->getClipper(&attached), DD_OK);
    EXPECT_EQ(attached, c);
    attached->release();
    // A surface with no clipper reports DDERR_NOCLIPPERATTACHED.
    EXPECT_EQ(from->getClipper(&attached), DDERR_NOCLIPPERATTACHED);

    IDirectDrawClipper* noList = clipper();
    // Once the second clipper is attached it is the one in effect, and with neither a clip list
    // nor a window every blit fails with DDERR_NOCLIPLIST.
    ASSERT_EQ(to->setClipper(noList), DD_OK);
    EXPECT_EQ(to->blt(nullptr, from, nullptr, 0, nullptr), DDERR_NOCLIPLIST);
}

TEST_F(DDraw7, CapabilitiesDecideWhatABlitMayDo)
{
    IDirectDrawSurface7* video = offscreen(4, 4, xrgb32());
    IDirectDrawSurface7* system = offscreen(4, 4, xrgb32(), DDSCAPS_SYSTEMMEMORY);
    IDirectDrawSurface7* target = offscreen(8, 8, xrgb32());
    const RECT same{0, 0, 4, 4};
    struct Case
    {
        const char* name;
        DWORD caps;
        IDirectDrawSurface7* from;
        const RECT* d;
        HRESULT result;
    };
    // "all" blits the 4 x 4 system-memory surface over the whole 8 x 8 target, a stretch from
    // system memory. A destination the size of the source is no stretch, so clearing
    // DDCAPS_BLTSTRETCH refuses only the nullptr destination.
    const Case cases[] = {
        {"all", kDefaultDriverCaps, system, nullptr, DD_OK},
        {"no blit", kDefaultDriverCaps & ~DDCAPS_BLT, video, &same, DDERR_NOBLTHW},
        {"no stretch, same size", kDefaultDriverCaps & ~DDCAPS_BLTSTRETCH, video, &same, DD_OK},
        {"no stretch, stretched", kDefaultDriverCaps & ~DDCAPS_BLTSTRETCH, video, nullptr, DDERR_NOSTRETCHHW},
        {"no blits from system memory", kDefaultDriverCaps & ~DDCAPS_CANBLTSYSMEM, system, &same, DDERR_UNSUPPORTED},
        {"video memory still fine", kDefaultDriverCaps & ~DDCAPS_CANBLTSYSMEM, video, &same, DD_OK},
    };
    for (const Case& c : cases) {
        setDriverCaps(c.caps);
        EXPECT_EQ(target->blt(c.d, c.from, nullptr, DDBLT_ASYNC, nullptr), c.result) << c.name;
    }
    // Colour fills depend on a capability bit of their own.
    setDriverCaps(kDefaultDriverCaps & ~DDCAPS_BLTCOLORFILL);
    DDBLTFX grey = fill(0xFF808080);
    EXPECT_EQ(target->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &grey), DDERR_NOBLTHW);

    // resetControls restores the caps before the conversion check. refuseConversion blocks only
    // the L8-to-XRGB pair, so XRGB into the same target still works.
    resetControls();
    IDirectDrawSurface7* grey8 = offscreen(4, 4, l8());
    refuseConversion(l8(), xrgb32());
    EXPECT_EQ(target->blt(&same, grey8, nullptr, 0, nullptr), DDERR_UNSUPPORTED);
    EXPECT_EQ(target->blt(&same, video, nullptr, 0, nullptr), DD_OK);
    IDirectDrawSurface7* yuv = offscreen(4, 4, yuy2());
    EXPECT_EQ(yuv->blt(nullptr, video, nullptr, 0, nullptr), DDERR_UNSUPPORTED); // a source only
}

TEST_F(DDraw7, FillsWriteTheRawValueOfTheFormat)
{
    struct Case
    {
        DDPIXELFORMAT format;
        DWORD value;
        uint32_t stored;
    };
    // The fill value is stored raw and cut to the format's width: 0x12345678 in 24 bits leaves
    // 0x345678.
    const Case cases[] = {{xrgb32(), 0xFF808080, 0xFF808080}, {rgb565(), 0x8410, 0x8410}, {pal8(), 0x80, 0x80},
                          {rgb24(), 0x12345678, 0x345678}};
    for (const Case& c : cases) {
        IDirectDrawSurface7* s = offscreen(3, 2, c.format);
        DDBLTFX fx = fill(c.value);
        // part covers (1, 1) and (2, 1); (0, 1) lies outside it and keeps the 0 of a new surface.
        const RECT part{1, 1, 3, 2};
        ASSERT_EQ(s->blt(&part, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_ASYNC, &fx), DD_OK);
        EXPECT_EQ(pixel(s, 2, 1), c.stored) << c.format.dwRGBBitCount;
        EXPECT_EQ(pixel(s, 0, 1), 0u) << c.format.dwRGBBitCount;
    }
}

TEST_F(DDraw7, AFillIsSeenAroundALaterBlitByLocksAndAsSource)
{
    IDirectDrawSurface7* image = offscreen(2, 2, xrgb32());
    write(image, {{1, 2}, {3, 4}});
    IDirectDrawSurface7* target = offscreen(6, 4, xrgb32());
    DDBLTFX grey = fill(0xFF808080);
    struct Case
    {
        const char* name;
        RECT d;
    };
    const Case cases[] = {{"inside", {2, 1, 4, 3}}, {"at the corner", {0, 0, 2, 2}}, {"everything", {0, 0, 6, 4}}};
    for (const Case& c : cases) {
        // Refilled at the start of each case, so the previous case's image cannot pass for this
        // one's.
        ASSERT_EQ(target->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &grey), DD_OK);
        ASSERT_EQ(target->blt(&c.d, image, nullptr, 0, nullptr), DD_OK);
        for (LONG y = 0; y < 4; ++y)
            for (LONG x = 0; x < 6; ++x) {
                const bool inside = x >= c.d.left && x < c.d.right && y >= c.d.top && y < c.d.bottom;
                // The source pixel comes from scaling the offset into the destination. For
                // "everything", x = 4 gives 4 × 2 / 6 = 1 and y = 3 gives 3 × 2 / 4 = 1, so the
                // expected value is 1 + 1 + 2 = 4.
                const LONG sx = (x - c.d.left) * 2 / (c.d.right - c.d.left);
                const LONG sy = (y - c.d.top) * 2 / (c.d.bottom - c.d.top);
                EXPECT_EQ(pixel(target, x, y), inside ? uint32_t(1 + sx + 2 * sy) : 0xFF808080u)
                    << c.name << " " << x << "," << y;
            }
    }
    // A filled surface read as a blit source.
    ASSERT_EQ(target->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &grey), DD_OK);
    // The copied surface's only content is a fill, so the fill has to be in the pixels a blit
    // reads.
    IDirectDrawSurface7* copy = offscreen(6, 4, xrgb32());
    ASSERT_EQ(copy->blt(nullptr, target, nullptr, 0, nullptr), DD_OK);
    EXPECT_EQ(pixel(copy, 5, 3), 0xFF808080u);
}

TEST_F(DDraw7, AWindowClipperHandsTheBlittedAreaToTheWindow)
{
    struct Case
    {
        const char* name;
        size_t monitor;
        RECT client;   // desktop coordinates
        RECT d;        // destination on the screen (monitor coordinates)
        RECT shown;    // what the window receives, desktop coordinates
    };
    // shown is d moved to desktop coordinates and cut to both the client area and the monitor. On
    // the second monitor, at (-320, 100), d {20, 20, 120, 120} becomes {-300, 120, -200, 220}; on
    // the first, client {600, 400, 700, 500} is cut at 640 x 480.
    const Case cases[] = {
        {"inside", 0, {100, 50, 300, 150}, {100, 50, 300, 150}, {100, 50, 300, 150}},
        {"cut to the client area", 0, {100, 50, 300, 150}, {0, 0, 640, 480}, {100, 50, 300, 150}},
        {"cut to the monitor", 0, {600, 400, 700, 500}, {600, 400, 700, 500}, {600, 400, 640, 480}},
        {"second monitor", 1, {-300, 120, -200, 220}, {20, 20, 120, 120}, {-300, 120, -200, 220}},
    };
    for (const Case& c : cases) {
        IDirectDraw7* device = nullptr;
        const platform::Guid guid = monitorGuid(c.monitor);
        // Each case gets a device on its own monitor, so primary(device) is that monitor's screen
        // and d is in its coordinates.
        ASSERT_EQ(directDrawCreateEx(&guid, &device, IID_IDirectDraw7, nullptr), DD_OK);
        ASSERT_EQ(device->setCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
        IDirectDrawSurface7* screen = primary(device);
        FakeWindow window(c.client);
        IDirectDrawClipper* bound = clipper();
        ASSERT_EQ(bound->setHWnd(0, &window), DD_OK);
        ASSERT_EQ(screen->setClipper(bound), DD_OK);
        // A clipper bound to a window refuses a clip list.
        EXPECT_EQ(bound->setClipList(nullptr, 0), DDERR_CLIPPERISUSINGHWND);
        DDBLTFX fx = fill(0xFF0000FF);
        ASSERT_EQ(screen->blt(&c.d, nullptr, nullptr, DDBLT_COLORFILL, &fx), DD_OK) << c.name;
        ASSERT_EQ(window.areas.size(), 1u) << c.name;
        EXPECT_EQ(window.areas[0], c.shown) << c.name;
        EXPECT_EQ(window.last.monitor, getMonitors()[c.monitor].rect);
        // Converts back to monitor coordinates for screenPixel: on the second monitor, -300 -
        // (-320) = 20 and 120 - 100 = 20.
        const LONG x = c.shown.left - window.last.monitor.left;
        const LONG y = c.shown.top - window.last.monitor.top;
        EXPECT_EQ(screenPixel(c.monitor, x, y), 0xFF0000FFu) << c.name;
        EXPECT_EQ(screenPixel(c.monitor, c.shown.right - window.last.monitor.left, y), 0u) << c.name;
        // The window's copy holds 4 bytes per pixel, and its first byte is the low byte of
        // 0xFF0000FF.
        const uint8_t* p = window.last.bits + size_t(y) * size_t(window.last.pitch) + size_t(x) * 4;
        EXPECT_EQ(p[0], 0xFF) << c.name;
        // Clears the screen again, so the next case, which checks for 0 beside its area, does not
        // meet this case's colour.
        fx = fill(0);
        ASSERT_EQ(screen->blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &fx), DD_OK);
        device->release();
    }
    FakeWindow window(RECT{1, 2, 3, 4});
    WINDOWINFO info;
    ASSERT_TRUE(getWindowInfo(&window, &info));
    EXPECT_EQ(info.rcClient, (RECT{1, 2, 3, 4}));
    // A null window fails with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(getWindowInfo(nullptr, &info));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_WINDOW_HANDLE);
    RECT r;
    ASSERT_TRUE(getWindowRect(&window, &r));
    EXPECT_EQ(r, (RECT{-3, -18, 7, 8}));
}

TEST_F(DDraw7, LostSurfacesRefuseWorkUntilRestored)
{
    IDirectDrawSurface7* a = offscreen(4, 4, xrgb32());
    IDirectDrawSurface7* b = offscreen(4, 4, xrgb32());
    IDirectDrawSurface7* screen = primary();
    // loseSurfaces loses offscreen and primary surfaces alike, and each one must be restored on
    // its own.
    loseSurfaces();
    DDSURFACEDESC2 desc;
    EXPECT_EQ(a->isLost(), DDERR_SURFACELOST);
    EXPECT_EQ(a->lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
    EXPECT_EQ(b->blt(nullptr, a, nullptr, 0, nullptr), DDERR_SURFACELOST);
    setRestoreResult(DDERR_GENERIC);
    EXPECT_EQ(a->restore(), DDERR_GENERIC);
    setRestoreResult(DD_OK);
    EXPECT_EQ(a->restore(), DD_OK);
    EXPECT_EQ(b->restore(), DD_OK);
    EXPECT_EQ(screen->restore(), DD_OK);
    EXPECT_EQ(b->blt(nullptr, a, nullptr, 0, nullptr), DD_OK);
    EXPECT_EQ(b->restore(), DD_OK); // not lost: nothing to do

    // A mode change: offscreen surfaces come back, the old screen does not.
    setDisplayBits(16);
    EXPECT_EQ(a->restore(), DD_OK);
    EXPECT_EQ(screen->restore(), DDERR_WRONGMODE);
    // A new primary takes the 16-bit format of the current mode.
    IDirectDrawSurface7* newScreen = primary();
    EXPECT_EQ(newScreen->isLost(), DD_OK);
    DDSURFACEDESC2 mode;
    ASSERT_EQ(newScreen->getSurfaceDesc(&mode), DD_OK);
    EXPECT_EQ(mode.ddpfPixelFormat.dwRGBBitCount, 16u);
}

TEST_F(DDraw7, LocksHandOutThePixelsOfTheRectangle)
{
    IDirectDrawSurface7* s = offscreen(6, 4, rgb24());
    DDSURFACEDESC2 whole;
    ASSERT_EQ(s->lock(nullptr, &whole, DDLOCK_WAIT, nullptr), DD_OK);
    // 6 pixels of 3 bytes make 18 bytes, padded to 20.
    EXPECT_EQ(whole.lPitch, 20);
    EXPECT_EQ(whole.dwWidth, 6u);
    DDSURFACEDESC2 again;
    // A locked surface cannot be locked again or read by a blit until it is unlocked, and a second
    // unlock reports DDERR_NOTLOCKED.
    EXPECT_EQ(s->lock(nullptr, &again, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
    IDirectDrawSurface7* other = offscreen(6, 4, rgb24());
    EXPECT_EQ(other->blt(nullptr, s, nullptr, 0, nullptr), DDERR_SURFACEBUSY);
    ASSERT_EQ(s->unlock(nullptr), DD_OK);
    EXPECT_EQ(s->unlock(nullptr), DDERR_NOTLOCKED);

    const RECT part{2, 1, 4, 3};
    DDSURFACEDESC2 inner;
    ASSERT_EQ(s->lock(&part, &inner, DDLOCK_WAIT, nullptr), DD_OK);
    // A rectangle lock points at its top-left pixel: 1 row × 20 + 2 pixels × 3 = 26 bytes past the
    // whole-surface pointer.
    EXPECT_EQ(static_cast<uint8_t*>(inner.lpSurface) - static_cast<uint8_t*>(whole.lpSurface), 20 + 6);
    s->unlock(&part);
    const RECT beyond{4, 1, 7, 3};
    // The right edge of 7 exceeds the width of 6.
    EXPECT_EQ(s->lock(&beyond, &inner, DDLOCK_WAIT, nullptr), DDERR_INVALIDRECT);
}

TEST_F(DDraw7, ReferencesKeepObjectsAlive)
{
    const size_t before = liveObjectCount();
    IDirectDrawClipper* c = nullptr;
    ASSERT_EQ(dd->createClipper(0, &c, nullptr), DD_OK);
    IDirectDrawSurface7* s = offscreen(2, 2, xrgb32());
    ASSERT_EQ(s->setClipper(c), DD_OK);
    // setClipper took a reference, so releasing the test's own leaves 1 and keeps the clipper
    // alive.
    EXPECT_EQ(c->release(), 1u); // the surface's reference
    EXPECT_EQ(liveObjectCount(), before + 2);
    // Dropped from the fixture's list so that TearDown does not release s a second time.
    surfaces.clear();
    // The surface's last release also gives up its clipper, so the live count returns to before.
    EXPECT_EQ(s->release(), 0u);
    EXPECT_EQ(liveObjectCount(), before);
}

} // namespace
