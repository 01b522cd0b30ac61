#pragma once
// Shared pieces of the Direct3D 9 screen tests: the library on the search path, its test control,
// surfaces filled with a pattern, and a software reference of the window-filling quad under
// Direct3D 9's rules.

#include "display/screens/kg2dscreend3d9.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kg2dsurface.h"
#include "display/tests/displaytestsupport.h"
#include "platform/d3d9/d3d9control.h"
#include "platform/screensaver.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace d3d9test {

inline std::string libraryPath()
{
    return std::string(ZEL_D3D9_LIBRARY_DIR) + "/" + platform::kD3D9LibraryName;
}

// The library on ZELBART_LIBRARY_PATH and the factories registered.
inline void useLibrary()
{
    setenv("ZELBART_LIBRARY_PATH", ZEL_D3D9_LIBRARY_DIR, 1);
    kg2dRegisterScreens();
}

// The control of the library the screens bound (the same loaded object).
inline platform::D3D9Control& control()
{
    static platform::D3D9Control* c = [] {
        void* handle = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = handle ? reinterpret_cast<platform::PFN_Kg2dD3D9Control>(
                                dlsym(handle, platform::kD3D9ControlEntryPoint))
                          : nullptr;
        return get ? get() : nullptr;
    }();
    if (!c)
        throw std::runtime_error("no Direct3D 9 library control");
    return *c;
}

// Defaults before and no object left behind after every test.
class D3D9Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        displaytest::app();
        useLibrary();
        control().reset();
        platform::screenSaverSetSystemState(true);
        ASSERT_TRUE(Kg2dScreenD3D9::isAvailable());
        window.resize(64, 48);
    }
    void TearDown() override
    {
        EXPECT_EQ(control().liveObjects, 0u) << "Direct3D objects left behind";
        EXPECT_EQ(platform::screenSaverInhibitCount(), 0);
        control().reset();
        // Other tests of the program register renderers of their own.
        kg2dSetScreenFactory(0, nullptr);
        kg2dSetScreenFactory(4, nullptr);
    }

    displaytest::AppFirst appFirst;
    QWidget window;
};

// Pixel (x, y) of a surface's format as written by fill: byte i of row y is (x * 7 + y * 13 + i * 5
// + seed) & 0xFF over the row's bytes.
inline uint8_t patternByte(uint32_t column, uint32_t y, uint32_t seed)
{
    return uint8_t(column * 7u + y * 13u + seed * 29u + (column * column) % 11u);
}

// Fills the locked surface with the pattern; returns the bytes per row written.
inline void fill(Kg2dSurface& surface, uint32_t seed = 0)
{
    Kg2dSurfaceLock lock(surface);
    KipImage& image = lock.image();
    const uint32_t rowBytes = uint32_t(image.getFormat().getLineBytes());
    uint8_t* p = image.getDataBuffer().getPtr();
    for (uint32_t y = 0; y < uint32_t(image.getFormat().getHeight()); ++y)
        for (uint32_t i = 0; i < rowBytes; ++i)
            p[size_t(y) * image.getPitch() + i] = patternByte(i, y, seed);
}

inline int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The colour (0xRRGGBB) of texel (x, y) of a surface filled by fill, as a texture shows it.
inline uint32_t texel(uint32_t colorFormat, uint32_t width, uint32_t x, uint32_t y, uint32_t seed)
{
    auto b = [&](uint32_t i) { return uint32_t(patternByte(i, y, seed)); };
    switch (colorFormat) {
    case kip::ARGB_4X8_DWORD: return b(4 * x + 2) << 16 | b(4 * x + 1) << 8 | b(4 * x);
    case kip::BGR_3X8_BYTE: return b(3 * x + 2) << 16 | b(3 * x + 1) << 8 | b(3 * x);
    case kip::GRAY_8_BYTE: return b(x) * 0x010101u;
    case kip::RGB_565_WORD: {
        const uint32_t w = b(2 * x) | b(2 * x + 1) << 8;
        const uint32_t r = w >> 11, g = (w >> 5) & 63, bl = w & 31;
        // widened by repeating the top bits
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (bl << 3 | bl >> 2);
    }
    case kip::YUYV_4X8_BYTE: {
        const uint32_t pair = x & ~1u;
        const int c = 298 * (int(b(2 * pair + ((x & 1) ? 2 : 0))) - 16);
        const int d = int(b(2 * pair + 1)) - 128;
        const int e = int(b(2 * pair + 3)) - 128;
        (void)width;
        return uint32_t(clamp255((c + 409 * e + 128) >> 8)) << 16 |
               uint32_t(clamp255((c - 100 * d - 208 * e + 128) >> 8)) << 8 | uint32_t(clamp255((c + 516 * d + 128) >> 8));
    }
    default: return 0;
    }
}

// What the Direct3D 9 screen shows at window pixel (i, j) of a wp x hp window for the source
// rectangle r over a wt x ht texture: pixel centres on whole coordinates, the quad's texture
// rectangle with the screen's half-pixel correction, point sampling, clamped addressing; the
// background outside the quad. -1 for a pixel too near the quad's edge to decide.
inline int64_t referencePixel(const KuRect<double>& r, int wp, int hp, uint32_t wt, uint32_t ht, int i, int j,
                              uint32_t colorFormat, uint32_t seed, uint32_t background)
{
    const double a = r.width() * 0.5 / wp, b = r.height() * 0.5 / hp;
    const double tx = (r.x() + a) / wt, ty = (r.y() + b) / ht, tw = (r.width() - a) / wt, th = (r.height() - b) / ht;
    const double x = tx + tw * i / wp;
    const double y = ty + th * j / hp;
    const double edge = 1e-4;
    if (std::abs(x) < edge || std::abs(x - 1) < edge || std::abs(y) < edge || std::abs(y - 1) < edge)
        return -1;
    if (x < 0 || x > 1 || y < 0 || y > 1)
        return background & 0xFFFFFF;
    const double u = x * wt, v = y * ht;
    if (std::abs(u - std::round(u)) < edge || std::abs(v - std::round(v)) < edge)
        return -1;
    const uint32_t tu = uint32_t(std::clamp(std::floor(u), 0.0, double(wt - 1)));
    const uint32_t tv = uint32_t(std::clamp(std::floor(v), 0.0, double(ht - 1)));
    return texel(colorFormat, wt, tu, tv, seed);
}

// The primary surface's pixels (0xRRGGBB per pixel, rows top first).
inline std::vector<uint32_t> primaryPixels(Kg2dScreen& screen)
{
    std::vector<uint32_t> pixels;
    Kg2dSurface* primary = screen.getPrimarySurface();
    if (!primary)
        return pixels;
    Kg2dSurfaceLock lock(*primary);
    KipImage& image = lock.image();
    const int w = int(image.getFormat().getWidth()), h = int(image.getFormat().getHeight());
    const uint8_t* p = image.getDataBuffer().getPtr();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* q = p + size_t(y) * image.getPitch() + size_t(x) * 4;
            pixels.push_back(uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0]);
        }
    return pixels;
}

} // namespace d3d9test
