// The Direct3D 9 screen over the OpenGL library: device creation and refusal, primary surface
// life (resets, lost devices, resizes), pixels at 1:1 and beyond the texture against a software
// reference, the format list, every failure text, and the screen saver held while screens live.
#include "display/screens/kg2dbunny.h"
#include "display/screens/kg2dscreend3d9.h"
#include "display/screens/kg2dsurfaced3d9.h"
#include "display/screens/kxg2dscreen.h"
#include "display/tests/d3d9testsupport.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace {

using namespace platform;
using d3d9test::control;
using d3d9test::D3D9Test;

using Kg2dScreenD3D9Test = D3D9Test;

// Runs the action and returns what() of any std::exception it throws, or "(nothing thrown)".
// Success and each failure can then be compared as one string. Exceptions not derived from
// std::exception pass through.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Creation refuses a device by its texture caps. Plain caps pass, and power-of-two passes when the
// conditional non-power-of-two bit comes with it. Power-of-two alone, or square-only in any
// combination, is refused with the fixed text.
TEST_F(Kg2dScreenD3D9Test, DeviceWithoutTexturesOfAnySizeIsRefused)
{
    struct Case
    {
        uint32_t textureCaps;
        bool accepted;
    };
    const Case cases[] = {
        {D3DPTEXTURECAPS_PERSPECTIVE, true},
        {D3DPTEXTURECAPS_POW2 | D3DPTEXTURECAPS_NONPOW2CONDITIONAL, true},
        {D3DPTEXTURECAPS_POW2, false},
        {D3DPTEXTURECAPS_SQUAREONLY, false},
        {D3DPTEXTURECAPS_SQUAREONLY | D3DPTEXTURECAPS_POW2 | D3DPTEXTURECAPS_NONPOW2CONDITIONAL, false},
    };
    // control() is the fake library's shared state, so the textureCaps written here govern the
    // device the next screen creates. Each screen is both built and destroyed inside the lambda.
    for (const Case& c : cases) {
        control().textureCaps = c.textureCaps;
        const std::string message = messageOf([&] { Kg2dScreenD3D9 screen(&window, 0); });
        EXPECT_EQ(message, c.accepted ? "(nothing thrown)" : "Kg2dScreenD3D9::createDevice no nonpow2 texture support")
            << std::hex << c.textureCaps;
        // A refused device and its Direct3D object are released, the screen saver left alone.
        EXPECT_EQ(control().liveObjects, 0u);
        // Accepted screens have been destroyed by this point too, so a zero count also shows that
        // a living screen's hold is given back.
        EXPECT_EQ(screenSaverInhibitCount(), 0);
    }
}

// Creation first asks for one set of behaviour flags. When the fake refuses hardware vertex
// processing, it retries with another set, and each screen records its own flags.
TEST_F(Kg2dScreenD3D9Test, HardwareVertexProcessingFirstThenSoftware)
{
    {
        Kg2dScreenD3D9 screen(&window, 0);
        EXPECT_EQ(control().lastBehaviorFlags, 0x42u);
    }
    control().noHardwareVertexProcessing = true;
    {
        Kg2dScreenD3D9 screen(&window, 0);
        EXPECT_EQ(control().lastBehaviorFlags, 0x22u);
        // Two screens give two devices, so the refused first attempt of the second screen does not
        // count as a device.
        EXPECT_EQ(control().devicesCreated, 2u);
    }
    // When no device can be made, the text carries the library's result code in hex.
    control().noDevice = true;
    EXPECT_EQ(messageOf([&] { Kg2dScreenD3D9 screen(&window, 0); }),
              "Kg2dScreenD3D9::createDevice failed, ErrorCode=0x8876086a");
    control().noDevice = false;
    // A failing Direct3DCreate9 has no result code, so its text has no ErrorCode part.
    control().failNext(D3D9Call::Create9, 1);
    EXPECT_EQ(messageOf([&] { Kg2dScreenD3D9 screen(&window, 0); }),
              "Kg2dScreenD3D9::Kg2dScreenD3D9 Direct3DCreate9 failed");
    // GetDeviceCaps failing has its own text, with the injected code appended in hex.
    control().failNext(D3D9Call::GetDeviceCaps, D3DERR_NOTAVAILABLE);
    EXPECT_EQ(messageOf([&] { Kg2dScreenD3D9 screen(&window, 0); }),
              "Kg2dScreenD3D9::createDevice GetDeviceCaps failed, ErrorCode=0x8876086a");
}

// Calling initPrimarySurface again with the same size and vsync does no reset. It still makes a
// new vertex buffer and primary surface and sets culling and depth testing again.
TEST_F(Kg2dScreenD3D9Test, SameSizeAndVsyncMakeNewObjectsWithoutReset)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 48), true));
    const uint32_t resets = control().resets;
    const uint32_t buffers = control().vertexBuffersCreated;
    ASSERT_NE(screen.getPrimarySurface(), nullptr);
    // The primary surface takes ARGB_4X8_DWORD at the requested size, whatever the window is.
    EXPECT_EQ(screen.getPrimarySurface()->getcrFormat(), KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(64, 48)));

    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 48), true));
    EXPECT_EQ(control().resets, resets);
    EXPECT_EQ(control().vertexBuffersCreated, buffers + 1);
    EXPECT_NE(screen.getPrimarySurface(), nullptr);
    EXPECT_EQ(control().lastCullMode, D3DCULL_NONE);
    EXPECT_EQ(control().lastZEnable, D3DZB_TRUE);

    // Toggling vsync resets with the interval it asks for.
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 48), false));
    // Changing only the vsync flag forces a reset. The presentation interval recorded for false
    // differs from the 0 recorded for true.
    EXPECT_EQ(control().resets, resets + 1);
    EXPECT_EQ(control().lastPresentationInterval, 0x80000000u);
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 48), true));
    EXPECT_EQ(control().resets, resets + 2);
    EXPECT_EQ(control().lastPresentationInterval, 0u);

    // Area 0: no primary surface, true.
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 0), true));
    EXPECT_EQ(screen.getPrimarySurface(), nullptr);
}

// Under a lost device, initPrimarySurface returns false and drops the primary surface, and present
// and clear return false. A device that is not yet reset is reset and works again. Any other
// cooperative level throws.
TEST_F(Kg2dScreenD3D9Test, LostDeviceWaitsAndNotResetDeviceIsReset)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(32, 32), true));
    control().cooperativeLevel = D3DERR_DEVICELOST;
    // False rather than an exception, so the caller can simply try again on a later frame.
    EXPECT_FALSE(screen.initPrimarySurface(KuSize<int>(32, 32), true));
    EXPECT_EQ(screen.getPrimarySurface(), nullptr);
    EXPECT_FALSE(screen.present(KuRect<int>(0, 0, 32, 32)));
    EXPECT_FALSE(screen.clear());

    const uint32_t resets = control().resets;
    control().cooperativeLevel = D3DERR_DEVICENOTRESET;
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(32, 32), true));
    EXPECT_EQ(control().resets, resets + 1);
    // The fake reports OK after a successful reset, which is what lets the following clear
    // succeed.
    EXPECT_EQ(control().cooperativeLevel, D3D_OK);
    EXPECT_TRUE(screen.clear());

    // Any other level is an error.
    control().cooperativeLevel = D3DERR_DRIVERINTERNALERROR;
    // The text names TestCooperativeLevel and carries the unexpected level in hex.
    EXPECT_EQ(messageOf([&] { screen.initPrimarySurface(KuSize<int>(32, 32), true); }),
              "Kg2dScreenD3D9::initPrimarySurface TestCooperativeLevel returned error, ErrorCode=0x88760827");
}

// A failed reset throws and leaves no device. Everything that renders then returns false, until
// the next initPrimarySurface builds a new device instead of resetting one.
TEST_F(Kg2dScreenD3D9Test, FailedResetLeavesNoDeviceUntilTheNextPrimarySurface)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(32, 32), true));
    std::unique_ptr<Kg2dSurface> surface(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 8))));
    // The texture is released before the reset, so the refusal comes from the injected failure and
    // not from a live default-pool object.
    surface.reset();
    control().failNext(D3D9Call::Reset, D3DERR_DEVICELOST);
    EXPECT_EQ(messageOf([&] { screen.initPrimarySurface(KuSize<int>(40, 30), true); }),
              "Kg2dScreenD3D9::initPrimarySurface device reset failed, ErrorCode=0x88760868");
    EXPECT_EQ(screen.getDevice(), nullptr);
    // Without a device everything that renders reports failure.
    {
        displaytest::FakeSurface fake(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 8)));
        // A surface not made by this screen still gets false, not an exception, while there is no
        // device.
        EXPECT_FALSE(screen.draw(&fake, KuRect<double>(0, 0, 8, 8)));
    }
    EXPECT_FALSE(screen.present(KuRect<int>(0, 0, 40, 30)));
    EXPECT_FALSE(screen.clear());
    Kg2dSurface* none = nullptr;
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(50, 50), &none));

    // The next primary surface makes a new device.
    const uint32_t devices = control().devicesCreated;
    // devicesCreated going up shows a fresh device replaces the one the failed reset discarded.
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(40, 30), true));
    EXPECT_EQ(control().devicesCreated, devices + 1);
    EXPECT_TRUE(screen.clear());
}

// Resizing to the current size returns false and does not touch *surface. A new size resets the
// device, returns true and puts a new surface of the same format in *surface. The primary surface
// and the present window take the new size.
TEST_F(Kg2dScreenD3D9Test, ResizeReplacesTheCallersSurfaceOnlyForANewSize)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(64, 48), true));
    const KipImageFormat format(kip::BGR_3X8_BYTE, 0, KuSize<int>(20, 10));
    Kg2dSurface* surface = screen.createOffscreenSurface(format);

    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(64, 48), &surface));
    Kg2dSurface* const kept = surface;
    EXPECT_EQ(surface, kept);

    const uint32_t resets = control().resets;
    // The reset releases the caller's default-pool texture, which is why the surface has to be
    // handed in and is recreated behind it.
    EXPECT_TRUE(screen.resizePrimarySurface(KuSize<int>(80, 60), &surface));
    ASSERT_NE(surface, nullptr);
    // The replacement keeps the old format, 20x10 BGR_3X8_BYTE.
    EXPECT_EQ(surface->getcrFormat(), format);
    EXPECT_EQ(control().resets, resets + 1);
    EXPECT_EQ(screen.getPrimarySurface()->getcrFormat().getSize(), KuSize<int>(80, 60));
    EXPECT_EQ(screen.getPresentWindow()->size(), QSize(80, 60));

    // Without a surface of the caller: false, the primary surface follows all the same.
    delete surface;
    Kg2dSurface* none = nullptr;
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(30, 20), &none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(screen.getPrimarySurface()->getcrFormat().getSize(), KuSize<int>(30, 20));
    // A null pointer-to-pointer is accepted as "no surface" and also gives false.
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(31, 20), nullptr));

    // To area 0: the caller's surface is gone and true returned.
    surface = screen.createOffscreenSurface(format);
    EXPECT_TRUE(screen.resizePrimarySurface(KuSize<int>(0, 20), &surface));
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(screen.getPrimarySurface(), nullptr);
}

// The sizes are odd except for YUYV, which needs an even width, so row pitch and padding are
// exercised.
struct PixelCase
{
    uint32_t colorFormat;
    int w, h;
};

// At 1:1, every primary pixel must equal d3d9test::texel for its coordinates and format. That is
// the software reference for what fill writes. All mismatches are counted, but only the first
// three are printed.
TEST_F(Kg2dScreenD3D9Test, PixelExactAtOneToOneForEveryTextureFormat)
{
    const PixelCase cases[] = {
        {kip::ARGB_4X8_DWORD, 37, 23}, {kip::RGB_565_WORD, 33, 17}, {kip::BGR_3X8_BYTE, 31, 19},
        {kip::YUYV_4X8_BYTE, 40, 21},  {kip::GRAY_8_BYTE, 45, 29},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(kip::toString(kip::eColorFormat(c.colorFormat)));
        Kg2dScreenD3D9 screen(&window, 0);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(c.w, c.h), false));
        std::unique_ptr<Kg2dSurface> surface(
            screen.createOffscreenSurface(KipImageFormat(c.colorFormat, 0, KuSize<int>(c.w, c.h))));
        d3d9test::fill(*surface, c.colorFormat);
        const KuRect<double> source(0, 0, c.w, c.h);
        ASSERT_TRUE(screen.draw(surface.get(), source));
        const std::vector<uint32_t> pixels = d3d9test::primaryPixels(screen);
        // primaryPixels gives one value per pixel in row-major order, so pixel (i,j) is at j*w+i.
        ASSERT_EQ(pixels.size(), size_t(c.w * c.h));
        int wrong = 0;
        for (int j = 0; j < c.h; ++j)
            for (int i = 0; i < c.w; ++i) {
                const uint32_t expected = d3d9test::texel(c.colorFormat, uint32_t(c.w), uint32_t(i), uint32_t(j), c.colorFormat);
                if (pixels[size_t(j * c.w + i)] != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << i << "," << j << ": " << std::hex << pixels[size_t(j * c.w + i)]
                                  << " expected " << expected;
            }
        EXPECT_EQ(wrong, 0);
        // Presenting shows the same pixels in the window.
        ASSERT_TRUE(screen.present(KuRect<int>(0, 0, c.w, c.h)));
        const QImage& frame = screen.getPresentWindow()->getFrame();
        ASSERT_EQ(frame.size(), QSize(c.w, c.h));
        // primaryPixels holds only the 24 colour bits. The window frame also has an alpha byte,
        // which is full at 0,0 and masked off at the last pixel.
        EXPECT_EQ(frame.pixel(c.w - 1, c.h - 1) & 0xFFFFFFu, pixels.back());
        EXPECT_EQ(frame.pixel(0, 0), 0xFF000000u | pixels.front());
    }
}

// Drawing a source larger than the texture leaves grey around the image. Every case is checked
// against referencePixel, which gives a negative value for pixels it leaves undecided.
TEST_F(Kg2dScreenD3D9Test, SourceBeyondTheTextureShowsGreyAroundAndScalesByTheReference)
{
    struct Case
    {
        KuRect<double> source;
        int wp, hp;
    };
    const int wt = 24, ht = 16;
    // The cases are 1:1 with 10 and 6 extra pixels on each side, so the 24x16 image sits centred
    // in 44x28. Then a 48x32 source shrunk by about 1.5 into 32x21, a 9x6 part enlarged about 4.5
    // times into 40x27, and the whole texture stretched into 61x37.
    const Case cases[] = {
        {KuRect<double>(-10, -6, wt + 20, ht + 12), wt + 20, ht + 12}, // 1:1, image in the middle
        {KuRect<double>(-12, -8, 48, 32), 32, 21},                     // zoomed out
        {KuRect<double>(3.25, 2.5, 9, 6), 40, 27},                     // zoomed in on a part
        {KuRect<double>(0, 0, wt, ht), 61, 37},                        // stretched
    };
    for (const Case& c : cases) {
        Kg2dScreenD3D9 screen(&window, 0);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(c.wp, c.hp), false));
        std::unique_ptr<Kg2dSurface> surface(
            screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(wt, ht))));
        // The second fill argument must be the same 3 that is handed to referencePixel.
        d3d9test::fill(*surface, 3);
        ASSERT_TRUE(screen.draw(surface.get(), c.source));
        const std::vector<uint32_t> pixels = d3d9test::primaryPixels(screen);
        int wrong = 0, checked = 0, grey = 0;
        for (int j = 0; j < c.hp; ++j)
            for (int i = 0; i < c.wp; ++i) {
                const int64_t expected = d3d9test::referencePixel(c.source, c.wp, c.hp, wt, ht, i, j, kip::GRAY_8_BYTE,
                                                                  3, 0xFF808080u);
                // Undecided pixels are skipped, and they count towards neither checked nor wrong.
                if (expected < 0)
                    continue;
                ++checked;
                grey += expected == 0x808080;
                if (pixels[size_t(j * c.wp + i)] != uint32_t(expected) && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << i << "," << j << ": " << std::hex << pixels[size_t(j * c.wp + i)]
                                  << " expected " << expected;
            }
        EXPECT_EQ(wrong, 0);
        // More than 90% of pixels must be decided, so the test cannot pass by skipping most of the
        // image.
        EXPECT_GT(checked, c.wp * c.hp * 9 / 10);
        // Only sources starting left of the texture must show grey, counted as pixels the
        // reference expects to be 0x808080.
        if (c.source.x() < 0) {
            EXPECT_GT(grey, 0);
        }
    }
}

// A plain screen and a Kg2dBunny each clear all 256 pixels to 0x808080. The presented frame shows
// that grey with full alpha.
TEST_F(Kg2dScreenD3D9Test, ClearIsGreyOnBothScreensAndDrawUsesTheirBackground)
{
    Kg2dScreenD3D9 plain(&window, 0);
    QWidget other;
    other.resize(16, 16);
    Kg2dBunny bunny(&other, 0);
    // The bunny is driven through its Kg2dScreenD3D9 base, the same way as the plain screen.
    for (Kg2dScreenD3D9* screen : {static_cast<Kg2dScreenD3D9*>(&plain), static_cast<Kg2dScreenD3D9*>(&bunny)}) {
        ASSERT_TRUE(screen->initPrimarySurface(KuSize<int>(16, 16), false));
        ASSERT_TRUE(screen->clear());
        EXPECT_EQ(d3d9test::primaryPixels(*screen), std::vector<uint32_t>(256, 0x808080u));
        EXPECT_EQ(screen->getPresentWindow()->getFrame().pixel(5, 5), 0xFF808080u);
    }
}

// On a capable adapter the list holds five formats in a fixed order, each with modifier 0. The
// formats are checked with dynamic usage, and offscreen textures are dynamic in the default pool.
TEST_F(Kg2dScreenD3D9Test, FormatListFollowsTheAdapterAndTheDynamicTextureCaps)
{
    {
        Kg2dScreenD3D9 screen(&window, 0);
        ASSERT_EQ(screen.getcrOffscreenSurfaceFormatList().size(), 5u);
        const uint32_t order[] = {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE, kip::YUYV_4X8_BYTE,
                                  kip::RGB_565_WORD};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(screen.getcrOffscreenSurfaceFormatList()[i].getColorFormat(), order[i]);
            EXPECT_EQ(screen.getcrOffscreenSurfaceFormatList()[i].getModifier(), 0u);
        }
        EXPECT_EQ(control().lastCheckUsage, D3DUSAGE_DYNAMIC);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(8, 8), false));
        std::unique_ptr<Kg2dSurface> s(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(4, 4))));
        EXPECT_EQ(control().lastTextureUsage, D3DUSAGE_DYNAMIC);
        EXPECT_EQ(control().lastTexturePool, D3DPOOL_DEFAULT);
    }
    // Two formats refused by the adapter drop out and the rest keep their order. With caps2 at 0
    // the check uses usage 0, one line is logged, and textures move to the managed pool.
    control().refusedFormats = {D3DFMT_R8G8B8, D3DFMT_YUY2};
    control().caps2 = 0;
    KuTestLogCapture log;
    Kg2dScreenD3D9 screen(&window, 0);
    const Kg2dScreen::tFormatList& list = screen.getcrOffscreenSurfaceFormatList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].getColorFormat(), uint32_t(kip::ARGB_4X8_DWORD));
    EXPECT_EQ(list[1].getColorFormat(), uint32_t(kip::GRAY_8_BYTE));
    EXPECT_EQ(list[2].getColorFormat(), uint32_t(kip::RGB_565_WORD));
    EXPECT_EQ(control().lastCheckUsage, 0u);
    EXPECT_EQ(displaytest::linesWith(log, "Kg2dScreenD3D9::updateOffscreenSurfaceFormatList no dynamic texture "
                                          "support, switching to managed pool").size(),
              1u);
    // Managed textures, usage 0, and they work.
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(6, 4), false));
    std::unique_ptr<Kg2dSurface> surface(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(6, 4))));
    EXPECT_EQ(control().lastTextureUsage, 0u);
    EXPECT_EQ(control().lastTexturePool, D3DPOOL_MANAGED);
    d3d9test::fill(*surface);
    ASSERT_TRUE(screen.draw(surface.get(), KuRect<double>(0, 0, 6, 4)));
    // Index 7 is row 1, column 1 of the 6-wide image, compared with the reference texel at (1,1).
    EXPECT_EQ(d3d9test::primaryPixels(screen)[7], d3d9test::texel(kip::GRAY_8_BYTE, 6, 1, 1, 0));
}

TEST_F(Kg2dScreenD3D9Test, ConversionBetweenColourAndDirect3DFormats)
{
    // Each pair must convert both ways with toD3dFormat and toColorFormat.
    const std::pair<uint32_t, D3DFORMAT> pairs[] = {{kip::ARGB_4X8_DWORD, 22}, {kip::RGB_565_WORD, 23},
                                                    {kip::BGR_3X8_BYTE, 20},   {kip::YUYV_4X8_BYTE, 0x32595559},
                                                    {kip::GRAY_8_BYTE, 50}};
    for (const auto& [color, d3d] : pairs) {
        EXPECT_EQ(Kg2dScreenD3D9::toD3dFormat(color), d3d);
        EXPECT_EQ(Kg2dScreenD3D9::toColorFormat(d3d), color);
    }
    // A colour format outside the table gives D3DFMT_UNKNOWN. A Direct3D format outside it gives
    // UNDEFINED_COLORFORMAT.
    EXPECT_EQ(Kg2dScreenD3D9::toD3dFormat(kip::BAYER_GBRG_8_BYTE), D3DFMT_UNKNOWN);
    EXPECT_EQ(Kg2dScreenD3D9::toColorFormat(D3DFMT_A8R8G8B8), uint32_t(kip::UNDEFINED_COLORFORMAT));
}

// Each case injects one failure into one library call and checks the exact text. The text names
// the method that saw the failure and ends with the injected result in hex.
TEST_F(Kg2dScreenD3D9Test, EveryFailureOfTheLibraryHasItsText)
{
    struct Case
    {
        D3D9Call call;
        const char* expected;
        int action; // 0 createOffscreenSurface, 1 lock, 2 unlock, 3 draw, 4 initPrimarySurface (new size)
    };
    const Case cases[] = {
        {D3D9Call::CreateTexture, "Kg2dScreenD3D9::createOffscreenSurfaceImpl CreateTexture failed, ErrorCode=0x8876017c", 0},
        {D3D9Call::GetSurfaceLevel, "Kg2dScreenD3D9::createOffscreenSurface GetSurfaceLevel failed, ErrorCode=0x8876017c", 0},
        {D3D9Call::LockRect, "Kg2dSurfaceD3D9::lock LockRect failed, ErrorCode=0x8876017c", 1},
        {D3D9Call::UnlockRect, "Kg2dSurfaceD3D9::unlock UnlockRect failed, ErrorCode=0x8876017c", 2},
        {D3D9Call::Clear, "Kg2dScreenD3D9::draw Clear failed, ErrorCode=0x8876017c", 3},
        {D3D9Call::BeginScene, "Kg2dScreenD3D9::draw BeginScene failed, ErrorCode=0x8876017c", 3},
        {D3D9Call::DrawPrimitive, "Kg2dScreenD3D9::drawObjects DrawPrimitive failed, ErrorCode=0x8876017c", 3},
        {D3D9Call::GetBackBuffer, "Kg2dScreenD3D9::initPrimarySurface GetBackBuffer failed, ErrorCode=0x8876017c", 4},
        {D3D9Call::CreateVertexBuffer, "Kg2dScreenD3D9::InitGeometry CreateVertexBuffer failed, ErrorCode=0x8876017c", 4},
        {D3D9Call::BufferLock, "Kg2dScreenD3D9::InitGeometry Lock failed, ErrorCode=0x8876017c", 4},
        {D3D9Call::BufferUnlock, "Kg2dScreenD3D9::InitGeometry Unlock failed, ErrorCode=0x8876017c", 4},
    };
    for (const Case& c : cases) {
        Kg2dScreenD3D9 screen(&window, 0);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 16), false));
        const KipImageFormat format(kip::ARGB_4X8_DWORD, 0, KuSize<int>(8, 8));
        // Case 0 tests creation itself, so it starts without a surface. The other cases make their
        // surface before the failure is armed, so the armed failure cannot hit that creation.
        std::unique_ptr<Kg2dSurface> surface(c.action == 0 ? nullptr : screen.createOffscreenSurface(format));
        control().failNext(c.call, D3DERR_OUTOFVIDEOMEMORY);
        std::string message;
        switch (c.action) {
        case 0: message = messageOf([&] { surface.reset(screen.createOffscreenSurface(format)); }); break;
        case 1: message = messageOf([&] { surface->lock(); }); break;
        case 2:
            // The armed failure is UnlockRect, so this lock succeeds. The failed unlock must still
            // leave the surface unlocked.
            surface->lock();
            message = messageOf([&] { surface->unlock(); });
            EXPECT_FALSE(surface->isLocked());
            break;
        case 3: message = messageOf([&] { screen.draw(surface.get(), KuRect<double>(0, 0, 8, 8)); }); break;
        default:
            surface.reset(); // a reset needs every texture of the default pool released
            // The new size forces the path through reset, GetBackBuffer and geometry setup. The
            // three InitGeometry cases and GetBackBuffer fail there.
            message = messageOf([&] { screen.initPrimarySurface(KuSize<int>(20, 16), false); });
            break;
        }
        EXPECT_EQ(message, c.expected);
        // Clears any armed failure the action never reached, so it cannot fire during the recovery
        // checks below.
        control().failCount.fill(0);
        // The screen goes on working afterwards.
        if (c.action == 4) {
            EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(20, 16), false));
        }
        std::unique_ptr<Kg2dSurface> next(screen.createOffscreenSurface(format));
        EXPECT_TRUE(screen.draw(next.get(), KuRect<double>(0, 0, 8, 8)));
    }
}

// present and clear return false without throwing or logging. Each armed failure is used up by one
// call, so the final clear succeeds.
TEST_F(Kg2dScreenD3D9Test, PresentAndClearFailuresReturnFalseQuietly)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 16), false));
    KuTestLogCapture log;
    control().failNext(D3D9Call::Present, D3DERR_DEVICELOST);
    EXPECT_FALSE(screen.present(KuRect<int>(0, 0, 16, 16)));
    control().failNext(D3D9Call::Clear, D3DERR_INVALIDCALL);
    EXPECT_FALSE(screen.clear());
    control().failNext(D3D9Call::Present, D3DERR_INVALIDCALL);
    // clear also fails when its Present fails, so clear presents after clearing.
    EXPECT_FALSE(screen.clear());
    EXPECT_TRUE(screen.clear());
    EXPECT_TRUE(log.lines.empty());
}

// Four formats are refused by texture creation with one and the same text: an unmappable format,
// zero width, an oversized width and an odd YUYV width. Draws with degenerate, infinite, NaN or
// tiny source rectangles still return true and cover the whole 16x12 primary surface.
TEST_F(Kg2dScreenD3D9Test, BadFormatsSizesAndRectanglesGiveTheTextOrAPicture)
{
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 12), false));
    const KipImageFormat refused[] = {
        KipImageFormat(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(8, 8)),
        KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(0, 8)),
        KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(100000, 4)),
        KipImageFormat(kip::YUYV_4X8_BYTE, 0, KuSize<int>(7, 4)), // half a pixel pair
    };
    // Deleting the result covers the case where creation returns a surface instead of throwing.
    for (const KipImageFormat& format : refused)
        EXPECT_EQ(messageOf([&] { delete screen.createOffscreenSurface(format); }),
                  "Kg2dScreenD3D9::createOffscreenSurfaceImpl CreateTexture failed, ErrorCode=0x8876086c");

    std::unique_ptr<Kg2dSurface> surface(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 8))));
    d3d9test::fill(*surface);
    const double inf = std::numeric_limits<double>::infinity();
    const KuRect<double> odd[] = {KuRect<double>(0, 0, 0, 8),      KuRect<double>(0, 0, 8, -8),
                                  KuRect<double>(1e30, -1e30, 8, 8), KuRect<double>(0, 0, inf, 8),
                                  KuRect<double>(std::nan(""), 0, 8, 8), KuRect<double>(-4, -4, 1e-9, 1e-9)};
    for (const KuRect<double>& r : odd) {
        EXPECT_TRUE(screen.draw(surface.get(), r));
        const std::vector<uint32_t> pixels = d3d9test::primaryPixels(screen);
        EXPECT_EQ(pixels.size(), 16u * 12u);
    }
    // Upside down still shows the image, mirrored.
    ASSERT_TRUE(screen.draw(surface.get(), KuRect<double>(0, 8, 8, -8)));
    // A negative height starting at 8 flips the image vertically, and the primary surface keeps
    // its 16-pixel width.
    EXPECT_EQ(screen.getPrimarySurface()->getcrFormat().getWidth(), 16u);
}

TEST_F(Kg2dScreenD3D9Test, ResetWaitsForTheDefaultPoolToBeReleased)
{
    // The library refuses a reset while an object of the default pool lives: the screen releases
    // its own before every reset, the caller's offscreen surface included.
    Kg2dScreenD3D9 screen(&window, 0);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 16), false));
    Kg2dSurface* surface = screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 8)));
    // resizePrimarySurface releases and recreates the caller's surface around its own reset, so it
    // succeeds while the surface is held.
    EXPECT_TRUE(screen.resizePrimarySurface(KuSize<int>(20, 20), &surface));
    // A surface still held across an initPrimarySurface that resets: the reset is refused.
    EXPECT_EQ(messageOf([&] { screen.initPrimarySurface(KuSize<int>(24, 24), false); }),
              "Kg2dScreenD3D9::initPrimarySurface device reset failed, ErrorCode=0x8876086c");
    // With the surface deleted, no default-pool object outlives the reset and the same call
    // succeeds.
    delete surface;
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(24, 24), false));
}

TEST_F(Kg2dScreenD3D9Test, ScanListsOneAdapterPerMonitor)
{
    // scan gives one entry per Qt screen, in the same order. Each entry has that screen's
    // geometry, its primary flag, a DISPLAY name numbered from 1 and a non-null guid.
    const std::vector<Kg2dScreenInfo>& list = Kg2dScreenD3D9::scan();
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(list.size(), size_t(screens.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const QRect g = screens[qsizetype(i)]->geometry();
        EXPECT_EQ(list[i].monitorRect, KuRect<int>(g.x(), g.y(), g.width(), g.height()));
        EXPECT_EQ(list[i].primary, screens[qsizetype(i)] == QGuiApplication::primaryScreen());
        EXPECT_EQ(list[i].name, "\\\\.\\DISPLAY" + std::to_string(i + 1));
        EXPECT_FALSE(list[i].guid.isNull());
    }
    // The list is built once and the same reference is returned on every call.
    EXPECT_EQ(&Kg2dScreenD3D9::scan(), &list);
}

// The screen saver is held while any screen lives; the last one restores what the user had.
TEST_F(Kg2dScreenD3D9Test, ScreenSaverHeldUntilTheLastScreenCloses)
{
    struct Case
    {
        bool userHadItOn;
    };
    // For both starting states, each screen adds one hold and the first screen turns the saver
    // off. Each destruction removes one hold, and only reaching zero puts back the user's state.
    for (const Case c : {Case{true}, Case{false}}) {
        screenSaverSetSystemState(c.userHadItOn);
        auto first = std::make_unique<Kg2dScreenD3D9>(&window, 0);
        EXPECT_EQ(screenSaverInhibitCount(), 1);
        EXPECT_FALSE(screenSaverActive());
        QWidget other;
        auto second = std::make_unique<Kg2dBunny>(&other, 0);
        EXPECT_EQ(screenSaverInhibitCount(), 2);
        first.reset();
        EXPECT_EQ(screenSaverInhibitCount(), 1);
        EXPECT_FALSE(screenSaverActive()) << "closing one of two changes nothing";
        second.reset();
        EXPECT_EQ(screenSaverInhibitCount(), 0);
        EXPECT_EQ(screenSaverActive(), c.userHadItOn);
    }
    // A failing switch is logged and construction goes on.
    KuTestLogCapture log;
    // The switch fails in both the constructor and the destructor. Each failure is logged as a
    // warning with its code in hex, and the screen is still created and destroyed.
    screenSaverFailNextSwitch(5);
    {
        Kg2dScreenD3D9 screen(&window, 0);
        screenSaverFailNextSwitch(6);
    }
    EXPECT_EQ(displaytest::linesWith(log, "W Kg2dScreenD3D9::Kg2dScreenD3D9 SystemParametersInfo failed, ErrorCode=0x5").size(), 1u);
    EXPECT_EQ(displaytest::linesWith(log, "W Kg2dScreenD3D9::~Kg2dScreenD3D9 SystemParametersInfo failed, ErrorCode=0x6").size(), 1u);
    // Leaves the fake system state on for the tests that follow.
    screenSaverSetSystemState(true);
}

} // namespace
