// The DirectDraw 7 screen over the stand-in: driver capabilities, fill colours, the draw rectangle
// maths, the format list, lost surfaces, devices per monitor, the screen saver, and the viewer on
// it.
#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreenddraw7.h"
#include "display/screens/kg2dsurfaceddraw7.h"
#include "display/tests/displaytestsupport.h"
#include "platform/lasterror.h"
#include "platform/screensaver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include <memory>

namespace {

using namespace platform::ddraw7;
using displaytest::linesWith;

KipImageFormat format(uint32_t colorFormat, int w, int h)
{
    // Wraps a colour format and size into a KipImageFormat whose modifier is always 0. The tests
    // compare format lists and locked views against these values, so a non-zero modifier on either
    // side would make them unequal.
    return KipImageFormat(colorFormat, 0, KuSize<int>(w, h));
}

// A viewer-sized widget with a DirectDraw screen on monitor 0.
struct Rig
{
    explicit Rig(QSize size = QSize(8, 4), bool requireBlit = true)
    {
        // The widget size is what the screen reads as its window rectangle. With the default it is
        // 8x4, which matches the back buffers that most tests make.
        window.resize(size);
        const platform::Guid guid = monitorGuid(0);
        // requireBlit is passed through so that a test can build a screen whose driver has no blit
        // capability.
        screen = std::make_unique<Kg2dScreenDDraw7>(&window, &guid, requireBlit);
    }
    // The raw value of back buffer pixel (x, y).
    uint32_t back(int x, int y)
    {
        Kg2dSurfaceLock lock(*screen->getPrimarySurface());
        const KipImage& view = lock.image();
        const uint32_t bytes = view.getFormat().getBytesPerPixel();
        // Finds the pixel's first byte as row times pitch plus column times bytes per pixel. For
        // example, at 4 bytes per pixel and a pitch of 32, pixel (2, 1) starts at byte 40.
        const uint8_t* p = view.getDataBuffer().getConstPtr() + size_t(y) * view.getPitch() + size_t(x) * bytes;
        // Puts the bytes together least significant first. For the 32-bit format that gives the
        // 0xAARRGGBB values that greyXrgb produces.
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        // The lock is released when this function returns, so the value is read while the surface
        // is still locked.
        return v;
    }
    // A surface of the format holding the grey test image.
    std::unique_ptr<Kg2dSurface> image(int w, int h)
    {
        // The surface is always 8-bit grey. Drawing it therefore also tests the conversion from
        // grey to the back buffer's format.
        std::unique_ptr<Kg2dSurface> s(screen->createOffscreenSurface(format(kip::GRAY_8_BYTE, w, h)));
        Kg2dSurfaceLock lock(*s);
        KipImage source = displaytest::grayImage(w, h);
        // The lock ends before the surface is returned. This matters because draw works only on
        // unlocked surfaces.
        source.copyTo(lock.image());
        return s;
    }

    // Declared first, so it is built before the screen and destroyed after it. Members are
    // destroyed in reverse order: screen, then window, then ddraw.
    displaytest::DDraw7Registered ddraw;
    QWidget window;
    std::unique_ptr<Kg2dScreenDDraw7> screen;
};

uint32_t greyXrgb(int x, int y)
{
    // Repeats the grey byte in the red, green and blue channels under an opaque alpha. For
    // example, grey 0x40 gives 0xFF404040.
    return 0xFF000000u | uint32_t(displaytest::grayValue(x, y)) * 0x010101u;
}

TEST(Kg2dScreenDDraw7, DriverCapabilitiesDecideCreationAndScaling)
{
    struct Case
    {
        const char* name;
        DWORD caps;
        bool requireBlit;
        const char* error; // null: created
        bool scalable;
    };
    // A null error means construction must succeed. Without DDCAPS_BLT the screen is refused only
    // when requireBlit is set. Without stretching it is still created, but it reports that it
    // cannot scale.
    const Case cases[] = {
        {"full", kDefaultDriverCaps, true, nullptr, true},
        {"no blit", kDefaultDriverCaps & ~DDCAPS_BLT, true, "Kg2dScreenDDraw7::Kg2dScreenDDraw7 driver can't blit",
         false},
        {"no blit, not required", kDefaultDriverCaps & ~DDCAPS_BLT, false, nullptr, true},
        {"no stretching", kDefaultDriverCaps & ~DDCAPS_BLTSTRETCH, true, nullptr, false},
    };
    // Taken before the loop so that each case, including a constructor that throws, must release
    // every object it created.
    const size_t objects = liveObjectCount();
    for (const Case& c : cases) {
        // A new registration for each case, so the caps set on the next line apply only to this
        // case.
        displaytest::DDraw7Registered ddraw;
        setDriverCaps(c.caps);
        QWidget window;
        try {
            Kg2dScreenDDraw7 screen(&window, nullptr, c.requireBlit);
            EXPECT_EQ(c.error, nullptr) << c.name;
            EXPECT_EQ(screen.isScalable(), c.scalable) << c.name;
        } catch (const KxG2dScreen& e) {
            // The ASSERT stops the test if a case that was expected to succeed threw, and prints
            // the message.
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
        // Checked after the try block, so it also covers screens whose constructor threw part way
        // through.
        EXPECT_EQ(liveObjectCount(), objects) << c.name << ": everything released";
        // The screen saver inhibition taken by a screen must also be given back when construction
        // fails.
        EXPECT_EQ(platform::screenSaverInhibitCount(), 0) << c.name;
    }
    displaytest::DDraw7Registered ddraw;
    // A GUID that no monitor has. Opening it fails inside DirectDrawCreateEx, and the error code
    // appears in the message.
    const platform::Guid unknown = platform::Guid::fromFields(9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9});
    QWidget window;
    try {
        Kg2dScreenDDraw7 screen(&window, &unknown, true);
        ADD_FAILURE() << "an unknown device was opened";
    } catch (const KxG2dScreen& e) {
        EXPECT_STREQ(e.what(), "Kg2dScreenDDraw7::Kg2dScreenDDraw7 DirectDrawCreateEx failed, ErrorCode=0x88760231");
    }
}

TEST(Kg2dScreenDDraw7, PixelFormatTable)
{
    struct Case
    {
        uint32_t colorFormat;
        DWORD flags;
        DWORD bits;
        DWORD red;
    };
    const Case cases[] = {
        {kip::ARGB_4X8_DWORD, DDPF_RGB, 32, 0xFF0000}, {kip::BGR_3X8_BYTE, DDPF_RGB, 24, 0xFF0000},
        {kip::RGB_565_WORD, DDPF_RGB, 16, 0xF800},      {kip::YUYV_4X8_BYTE, DDPF_FOURCC, 0, 0},
        {kip::GRAY_8_BYTE, DDPF_LUMINANCE, 8, 0},      {kip::INDEXED_8_BYTE, DDPF_RGB | DDPF_PALETTEINDEXED8, 8, 0},
    };
    for (const Case& c : cases) {
        // Each entry is converted forward and then back. The round trip must return the same
        // colour format.
        const DDPIXELFORMAT f = Kg2dScreenDDraw7::toPixelFormat(c.colorFormat);
        // 32 is the size of the DDPIXELFORMAT structure.
        EXPECT_EQ(f.dwSize, 32u);
        EXPECT_EQ(f.dwFlags, c.flags) << c.colorFormat;
        EXPECT_EQ(f.dwRGBBitCount, c.bits) << c.colorFormat;
        EXPECT_EQ(f.dwRBitMask, c.red) << c.colorFormat;
        EXPECT_EQ(Kg2dScreenDDraw7::toColorFormat(f), c.colorFormat);
    }
    EXPECT_EQ(Kg2dScreenDDraw7::toPixelFormat(kip::YUYV_4X8_BYTE).dwFourCC, makeFourCC('Y', 'U', 'Y', '2'));
    // A Bayer format has no DirectDraw pixel format, so the result carries no flags at all.
    EXPECT_EQ(Kg2dScreenDDraw7::toPixelFormat(kip::BAYER_GBRG_8_BYTE).dwFlags, 0u);
    DDPIXELFORMAT bgr = Kg2dScreenDDraw7::toPixelFormat(kip::ARGB_4X8_DWORD);
    // The bit count and flags stay the same and only the red and blue masks change places. Because
    // of this, toColorFormat must compare the masks exactly.
    std::swap(bgr.dwRBitMask, bgr.dwBBitMask);
    EXPECT_EQ(Kg2dScreenDDraw7::toColorFormat(bgr), kip::UNDEFINED_COLORFORMAT);
    DDPIXELFORMAT other = Kg2dScreenDDraw7::toPixelFormat(kip::YUYV_4X8_BYTE);
    // A FourCC that is not in the table is not mapped either, even though the flags say FOURCC.
    other.dwFourCC = makeFourCC('U', 'Y', 'V', 'Y');
    EXPECT_EQ(Kg2dScreenDDraw7::toColorFormat(other), kip::UNDEFINED_COLORFORMAT);
}

TEST(Kg2dScreenDDraw7, FillColourFollowsTheDisplayModeInThePresentedPixels)
{
    struct Case
    {
        DWORD bits;
        uint32_t colorFormat;
        uint32_t grey;
    };
    // The primary surface takes the display mode's format, and the grey background is expressed in
    // that mode. In 8-bit mode the grey is a palette index.
    const Case cases[] = {{32, kip::ARGB_4X8_DWORD, 0xFF808080}, {16, kip::RGB_565_WORD, 0x8410},
                          {8, kip::INDEXED_8_BYTE, 0x80}};
    for (const Case& c : cases) {
        displaytest::DDraw7Registered ddraw;
        // Chooses the display depth before the screen is created, since the screen reads it then.
        setDisplayBits(c.bits);
        QWidget top;
        top.resize(40, 30);
        QWidget window(&top);
        // The window sits inside a top-level widget, so its origin is not the origin of the
        // monitor.
        window.setGeometry(10, 5, 20, 10);
        const platform::Guid guid = monitorGuid(0);
        Kg2dScreenDDraw7 screen(&window, &guid, true);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(20, 10), false));
        EXPECT_EQ(screen.getPrimarySurface()->getcrFormat(), format(c.colorFormat, 20, 10));
        EXPECT_EQ(screen.getBackgroundColor(), c.grey);
        const QPoint origin = window.mapToGlobal(QPoint(0, 0));
        const RECT monitor = getMonitors()[0].rect;
        // The window rectangle is in monitor coordinates: the global origin minus the monitor's
        // left and top.
        EXPECT_EQ(screen.getWindowRect(), KuRect<int>(origin.x() - monitor.left, origin.y() - monitor.top, 20, 10));
        ASSERT_TRUE(screen.clear());
        EXPECT_EQ(screenPixel(0, origin.x(), origin.y()), c.grey) << c.bits;
        EXPECT_EQ(screenPixel(0, origin.x() + 19, origin.y() + 9), c.grey) << c.bits;
        // The first column to the right of the window stays 0, which shows that clear writes only
        // over the window.
        EXPECT_EQ(screenPixel(0, origin.x() + 20, origin.y()), 0u) << c.bits << ": outside the window";
        // Drawn and presented: grey around the image as well.
        std::unique_ptr<Kg2dSurface> surface(screen.createOffscreenSurface(format(kip::ARGB_4X8_DWORD, 4, 4)));
        // The source runs from x -8 to 12 across a 20-pixel width at 1:1, so the 4x4 image lands
        // at columns 8 to 11. Point (2, 2) therefore falls in the margin, which must also be
        // filled with grey.
        ASSERT_TRUE(screen.draw(surface.get(), KuRect<double>(-8, 0, 20, 10)));
        ASSERT_TRUE(screen.present(KuRect<int>(0, 0, 20, 10)));
        EXPECT_EQ(screenPixel(0, origin.x() + 2, origin.y() + 2), c.grey) << c.bits;
    }
}

TEST(Kg2dScreenDDraw7, SourceBeyondTheSurfaceShowsTheWholeSurfaceInItsMappedPart)
{
    Rig rig(QSize(8, 4));
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(8, 4), false));
    std::unique_ptr<Kg2dSurface> image = rig.image(4, 4);
    struct Case
    {
        const char* name;
        KuRect<double> source;
        int firstColumn; // of the image on the back buffer, at 1:1
        int lastColumn;
    };
    // With source x -2 at 1:1, surface column 0 lands on back buffer column 2, so columns 2 to 5
    // show the image. With -3.4, the image starts at 3.4, which lands on column 3, so columns 3 to
    // 6 show it.
    const Case cases[] = {
        {"left of the surface", KuRect<double>(-2, 0, 8, 4), 2, 5},
        {"left of the surface, a fraction", KuRect<double>(-3.4, 0, 8, 4), 3, 6},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(rig.screen->draw(image.get(), c.source)) << c.name;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= c.firstColumn && x <= c.lastColumn;
                // Every column outside the image must hold the grey fill, not what the previous
                // case drew there.
                EXPECT_EQ(rig.back(x, y), inside ? greyXrgb(x - c.firstColumn, y) : 0xFF808080u)
                    << c.name << " " << x << "," << y;
            }
    }
    // Beyond on both axes, stretched 2x: the whole surface, cut by the back buffer.
    ASSERT_TRUE(rig.screen->draw(image.get(), KuRect<double>(-1, -1, 4, 2)));
    EXPECT_EQ(rig.back(0, 0), 0xFF808080u);
    EXPECT_EQ(rig.back(2, 2), greyXrgb(0, 0));
    EXPECT_EQ(rig.back(7, 3), greyXrgb(2, 0));
}

TEST(Kg2dScreenDDraw7, SourceNarrowerThanOnePixelLeavesGreyAndAnswersTheFill)
{
    struct Case
    {
        const char* name;
        DWORD caps;
        bool result;
    };
    const Case cases[] = {{"fill works", kDefaultDriverCaps, true},
                          {"fill refused", kDefaultDriverCaps & ~DDCAPS_BLTCOLORFILL, false}};
    for (const Case& c : cases) {
        Rig rig(QSize(8, 4));
        ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(8, 4), false));
        std::unique_ptr<Kg2dSurface> image = rig.image(4, 4);
        // The image is drawn first, so that a grey row afterwards shows the fill replaced it.
        ASSERT_TRUE(rig.screen->draw(image.get(), KuRect<double>(0, 0, 4, 4)));
        // The caps are changed after the screen exists, so only the colour fill done by draw sees
        // the missing DDCAPS_BLTCOLORFILL.
        setDriverCaps(c.caps);
        // Source x runs from 1.2 to 1.7, which is inside a single surface column. Nothing of the
        // image is drawn, and draw returns the result of the fill.
        EXPECT_EQ(rig.screen->draw(image.get(), KuRect<double>(1.2, 1.1, 0.5, 2)), c.result) << c.name;
        if (c.result) {
            for (int x = 0; x < 8; ++x)
                EXPECT_EQ(rig.back(x, 1), 0xFF808080u) << c.name << " " << x;
        }
    }
}

TEST(Kg2dScreenDDraw7, FormatListHoldsWhatCanBeMadeAndDrawn)
{
    const DDPIXELFORMAT yuy2 = Kg2dScreenDDraw7::toPixelFormat(kip::YUYV_4X8_BYTE);
    const DDPIXELFORMAT grey = Kg2dScreenDDraw7::toPixelFormat(kip::GRAY_8_BYTE);
    const DDPIXELFORMAT xrgb = Kg2dScreenDDraw7::toPixelFormat(kip::ARGB_4X8_DWORD);
    struct Case
    {
        const char* name;
        std::function<void()> setUp;
        std::vector<uint32_t> listed;
    };
    const std::vector<uint32_t> all = {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE, kip::YUYV_4X8_BYTE,
                                       kip::RGB_565_WORD};
    // The expected list keeps the fixed order ARGB, BGR, grey, YUYV, 565. A format drops out only
    // when it cannot be created in any usable memory, or when the blitter refuses to convert it.
    const Case cases[] = {
        {"all", [] {}, all},
        {"YUY2 not in video memory, system memory blits: made there", [&] { refuseSurfaces(yuy2, DDSCAPS_VIDEOMEMORY); },
         all},
        {"YUY2 not in video memory, no system memory blits: not possible",
         [&] {
             refuseSurfaces(yuy2, DDSCAPS_VIDEOMEMORY);
             setDriverCaps(kDefaultDriverCaps & ~DDCAPS_CANBLTSYSMEM);
         },
         {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::GRAY_8_BYTE, kip::RGB_565_WORD}},
        {"grey refused by the blitter: failed", [&] { refuseConversion(grey, xrgb); },
         {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::YUYV_4X8_BYTE, kip::RGB_565_WORD}},
        {"no stretching: tested at 1:1", [] { setDriverCaps(kDefaultDriverCaps & ~DDCAPS_BLTSTRETCH); }, all},
    };
    for (const Case& c : cases) {
        displaytest::DDraw7Registered ddraw;
        c.setUp();
        QWidget window;
        window.resize(16, 8);
        Kg2dScreenDDraw7 screen(&window, nullptr, true);
        ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 8), false));
        std::vector<uint32_t> listed;
        for (const KipImageFormat& f : screen.getcrOffscreenSurfaceFormatList()) {
            listed.push_back(f.getColorFormat());
            // Entries carry only the colour format. Their size is always 1x1 and their modifier 0.
            EXPECT_EQ(f.getSize(), KuSize<int>(1, 1));
            EXPECT_EQ(f.getModifier(), 0u);
        }
        EXPECT_EQ(listed, c.listed) << c.name;
    }
}

TEST(Kg2dScreenDDraw7, NoBackBufferMeansFailureAndAnEmptyList)
{
    Rig rig(QSize(8, 4));
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(8, 4), false));
    std::unique_ptr<Kg2dSurface> image = rig.image(4, 4);
    Kg2dSurface* kept = image.get();
    // Returns false even though the back buffer does take the new 6x6 size. The surface pointer
    // passed in is left unchanged.
    EXPECT_FALSE(rig.screen->resizePrimarySurface(KuSize<int>(6, 6), &kept));
    EXPECT_EQ(kept, image.get());
    EXPECT_EQ(rig.screen->getPrimarySurface()->getcrFormat().getSize(), KuSize<int>(6, 6));
    // A zero width leaves the screen with no back buffer at all.
    EXPECT_FALSE(rig.screen->resizePrimarySurface(KuSize<int>(0, 6), &kept));
    EXPECT_EQ(rig.screen->getPrimarySurface(), nullptr);
    EXPECT_FALSE(rig.screen->draw(image.get(), KuRect<double>(0, 0, 4, 4)));
    EXPECT_FALSE(rig.screen->present(KuRect<int>(0, 0, 4, 4)));
    EXPECT_FALSE(rig.screen->clear());
    // With no back buffer there is nothing to test formats against, so the list is empty.
    EXPECT_TRUE(rig.screen->getcrOffscreenSurfaceFormatList().empty());
    // The offscreen surface survived and works on the next back buffer.
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(4, 4), false));
    EXPECT_TRUE(rig.screen->draw(image.get(), KuRect<double>(0, 0, 4, 4)));
    EXPECT_EQ(rig.back(3, 3), greyXrgb(3, 3));
}

TEST(Kg2dScreenDDraw7, LostSurfacesAreRestoredOrDropped)
{
    Rig rig(QSize(8, 4));
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(8, 4), false));
    std::unique_ptr<Kg2dSurface> image = rig.image(4, 4);
    const KuRect<double> whole(0, 0, 4, 4);

    // Lost, restorable: drawn as if nothing happened.
    loseSurfaces();
    EXPECT_TRUE(rig.screen->draw(image.get(), whole));

    // The image's restore fails: false, the back buffer stays.
    loseSurfaces();
    // The back buffer is restored by hand first. This way only the image surface still needs a
    // restore when restores start failing with DDERR_GENERIC.
    ASSERT_EQ(static_cast<Kg2dSurfaceDDraw7*>(rig.screen->getPrimarySurface())->getSurface()->restore(), DD_OK);
    setRestoreResult(DDERR_GENERIC);
    {
        KuTestLogCapture log;
        EXPECT_FALSE(rig.screen->draw(image.get(), whole));
        EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::draw secondary Restore failed error: 0x80004005").size(), 1u);
        // A failure on the source side does not drop the back buffer.
        EXPECT_NE(rig.screen->getPrimarySurface(), nullptr);
    }
    try {
        // lock tries to restore the lost surface itself. When the restore fails, lock throws and
        // leaves the surface unlocked.
        image->lock();
        ADD_FAILURE() << "a lost surface was locked";
    } catch (const KxG2dSurface& e) {
        EXPECT_STREQ(e.what(), "Kg2dSurfaceDDraw7::lock Restore failed, ErrorCode=0x80004005");
        EXPECT_FALSE(image->isLocked());
    }
    // The back buffer's restore fails: logged, back buffer and screen surface dropped.
    loseSurfaces();
    {
        KuTestLogCapture log;
        EXPECT_FALSE(rig.screen->draw(image.get(), whole));
        EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::draw primary Restore failed error: 0x80004005").size(), 1u);
        EXPECT_EQ(rig.screen->getPrimarySurface(), nullptr);
    }
    setRestoreResult(DD_OK);
    // Once restores succeed again, a new back buffer can be made. The next failure is then tested
    // through clear instead of draw.
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(8, 4), false));
    loseSurfaces();
    setRestoreResult(DDERR_WRONGMODE);
    {
        KuTestLogCapture log;
        EXPECT_FALSE(rig.screen->clear());
        // The log shows the code that setRestoreResult chose.
        EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::clear primary Restore failed error: 0x8876024B").size(), 1u);
        EXPECT_EQ(rig.screen->getPrimarySurface(), nullptr);
    }
}

TEST(Kg2dScreenDDraw7, OneDevicePerMonitor)
{
    displaytest::DDraw7Registered ddraw;
    // scan gives one entry per monitor, in the same order as the monitors. The GUID of entry i is
    // monitorGuid(i).
    const std::vector<Kg2dScreenInfo>& list = Kg2dScreenDDraw7::scan();
    const std::vector<Monitor> monitors = getMonitors();
    ASSERT_EQ(list.size(), monitors.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const RECT& r = monitors[i].rect;
        EXPECT_EQ(list[i].monitorRect, KuRect<int>(r.left, r.top, r.right - r.left, r.bottom - r.top));
        EXPECT_EQ(list[i].primary, monitors[i].primary);
        EXPECT_EQ(list[i].guid, monitorGuid(i));
        EXPECT_EQ(list[i].name, monitors[i].deviceName);
        EXPECT_FALSE(list[i].description.empty());
    }
    // A second call returns the same vector object, not a new list.
    EXPECT_EQ(&Kg2dScreenDDraw7::scan(), &list);

    // A window on the second monitor, in that monitor's coordinates.
    QWidget window;
    window.setGeometry(monitors[1].rect.left + 30, monitors[1].rect.top + 20, 16, 8);
    // The window's global position is 30, 20 past the second monitor's corner, so its rectangle in
    // that monitor's coordinates is (30, 20, 16, 8).
    Kg2dScreenDDraw7 screen(&window, &list[1].guid, true);
    EXPECT_EQ(screen.getMonitorRect(), list[1].monitorRect);
    EXPECT_EQ(screen.getWindowRect(), KuRect<int>(30, 20, 16, 8));
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 8), false));
    ASSERT_TRUE(screen.clear());
    // clear fills exactly from the window's corner on monitor 1. The column to its left stays 0.
    EXPECT_EQ(screenPixel(1, 30, 20), 0xFF808080u);
    EXPECT_EQ(screenPixel(1, 29, 20), 0u);

    // Without window: nothing to query.
    Kg2dScreenDDraw7 blind(nullptr, nullptr, true);
    KuTestLogCapture log;
    EXPECT_EQ(blind.getWindowRect(), KuRect<int>(0, 0, 0, 0));
    EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::getWindowRect GetWindowInfo ErrorCode=0x578").size(), 1u);
}

TEST(Kg2dScreenDDraw7, OffscreenSurfacesFallBackToSystemMemoryOrFail)
{
    Rig rig;
    // BGR surfaces are refused in video memory. The default caps allow blits from system memory,
    // so the surface is made there instead.
    refuseSurfaces(Kg2dScreenDDraw7::toPixelFormat(kip::BGR_3X8_BYTE), DDSCAPS_VIDEOMEMORY);
    std::unique_ptr<Kg2dSurface> s(rig.screen->createOffscreenSurface(format(kip::BGR_3X8_BYTE, 5, 3)));
    DDSURFACEDESC2 desc;
    ASSERT_EQ(static_cast<Kg2dSurfaceDDraw7*>(s.get())->getSurface()->getSurfaceDesc(&desc), DD_OK);
    EXPECT_EQ(desc.ddsCaps.dwCaps, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    {
        Kg2dSurfaceLock lock(*s);
        EXPECT_EQ(lock.image().getFormat(), format(kip::BGR_3X8_BYTE, 5, 3));
        // Five pixels of 3 bytes take 15 bytes, and the row pitch is 16.
        EXPECT_EQ(lock.image().getPitch(), 16u);
    }

    // A driver that cannot blit from system memory (read when the screen is made).
    setDriverCaps(kDefaultDriverCaps & ~DDCAPS_CANBLTSYSMEM);
    // A separate screen built after the caps change. rig.screen keeps the caps it read when it was
    // made, and the end of this test still draws on it.
    Kg2dScreenDDraw7 videoOnly(&rig.window, nullptr, true);
    uint32_t code = 0;
    // tryCreateOffscreenSurface reports failure by returning null and setting the code.
    // createOffscreenSurface throws with that same code in its message.
    std::unique_ptr<Kg2dSurface> none(videoOnly.tryCreateOffscreenSurface(format(kip::BGR_3X8_BYTE, 5, 3), code));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(code, DDERR_OUTOFVIDEOMEMORY);
    try {
        none.reset(videoOnly.createOffscreenSurface(format(kip::BGR_3X8_BYTE, 5, 3)));
        ADD_FAILURE() << "created";
    } catch (const KxG2dScreen& e) {
        EXPECT_STREQ(e.what(), "Kg2dScreenDDraw7::createOffscreenSurface CreateSurface failed, ErrorCode=0x8876017c");
    }

    // 8-bit grey surfaces read through their grey palette.
    std::unique_ptr<Kg2dSurface> grey = rig.image(4, 4);
    ASSERT_TRUE(rig.screen->initPrimarySurface(KuSize<int>(4, 4), false));
    ASSERT_TRUE(rig.screen->draw(grey.get(), KuRect<double>(0, 0, 4, 4)));
    // The grey value must come out as equal red, green and blue on the 32-bit back buffer.
    EXPECT_EQ(rig.back(1, 2), greyXrgb(1, 2));
}

TEST(Kg2dScreenDDraw7, ASurfaceClippedToAWindowIsLockedOverTheWindow)
{
    displaytest::DDraw7Registered ddraw;
    IDirectDraw7* dd = nullptr;
    ASSERT_EQ(directDrawCreateEx(nullptr, &dd, IID_IDirectDraw7, nullptr), DD_OK);
    // Normal cooperative level with no window, so the primary surface below covers the desktop.
    ASSERT_EQ(dd->setCooperativeLevel(nullptr, DDSCL_NORMAL), DD_OK);
    const RECT monitor = getMonitors()[0].rect;
    QWidget widget;
    widget.setGeometry(monitor.left + 100, monitor.top + 50, 40, 30);
    Kg2dDDraw7Window window(&widget);
    IDirectDrawClipper* clipper = nullptr;
    ASSERT_EQ(dd->createClipper(0, &clipper, nullptr), DD_OK);
    // The clipper follows this window. The locked view below depends on it for its position and
    // size.
    ASSERT_EQ(clipper->setHWnd(0, &window), DD_OK);
    DDSURFACEDESC2 desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface7* screen = nullptr;
    ASSERT_EQ(dd->createSurface(&desc, &screen, nullptr), DD_OK);
    ASSERT_EQ(screen->setClipper(clipper), DD_OK);
    clipper->release();
    // A format larger than the window: the view covers the window's rectangle only.
    Kg2dSurfaceDDraw7 surface(format(kip::ARGB_4X8_DWORD, 60, 40), screen);
    {
        Kg2dSurfaceLock lock(surface);
        const KipImage& view = lock.image();
        EXPECT_EQ(view.getFormat(), format(kip::ARGB_4X8_DWORD, 40, 30));
        // The view points into the whole primary surface, so its pitch is one full monitor row of
        // 4-byte pixels.
        EXPECT_EQ(view.getPitch(), uint32_t(monitor.right - monitor.left) * 4);
        KipImage writable = view;
        // The view is const, so it is copied to get a writable pointer. Writing through the copy
        // reaches the screen, as the check after the lock shows. The pixel written is row 1,
        // column 2 of the window.
        reinterpret_cast<uint32_t*>(writable.getDataBuffer().getPtr() + view.getPitch())[2] = 0xFF123456u;
    }
    EXPECT_EQ(screenPixel(0, 102, 51), 0xFF123456u);
    // A window reaching beyond the monitor cannot be locked.
    widget.move(monitor.right - 20, monitor.top);
    try {
        surface.lock();
        ADD_FAILURE() << "locked";
    } catch (const KxG2dSurface& e) {
        EXPECT_STREQ(e.what(), "Kg2dSurfaceDDraw7::lock Lock failed, ErrorCode=0x88760096");
        EXPECT_FALSE(surface.isLocked());
    }
    dd->release();
}

TEST(Kg2dScreenDDraw7, ScreenSaverIsHeldFromTheFirstScreenToTheLast)
{
    struct Case
    {
        bool before;
        int screens;
    };
    // before is the system screen saver state when the first screen is made. Once the last screen
    // is gone, that state must be back.
    const Case cases[] = {{true, 1}, {true, 2}, {false, 2}};
    for (const Case& c : cases) {
        displaytest::DDraw7Registered ddraw;
        ASSERT_EQ(platform::screenSaverInhibitCount(), 0);
        platform::screenSaverSetSystemState(c.before);
        QWidget window;
        std::vector<std::unique_ptr<Kg2dScreenDDraw7>> screens;
        // Each screen is checked right after construction: with one or more screens alive, the
        // saver is off.
        for (int i = 0; i < c.screens; ++i) {
            screens.push_back(std::make_unique<Kg2dScreenDDraw7>(&window, nullptr, true));
            EXPECT_FALSE(platform::screenSaverActive());
        }
        // Screens are destroyed one at a time. While one remains, the saver must stay off.
        while (screens.size() > 1) {
            screens.pop_back();
            EXPECT_FALSE(platform::screenSaverActive()) << "a screen still lives";
        }
        screens.clear();
        EXPECT_EQ(platform::screenSaverActive(), c.before);
    }
    displaytest::DDraw7Registered ddraw;
    platform::screenSaverSetSystemState(true);
    QWidget window;
    KuTestLogCapture log;
    {
        // Makes the constructor's screen saver switch fail. The screen is still created, and the
        // failure is only logged.
        platform::screenSaverFailNextSwitch(platform::ERROR_ACCESS_DENIED);
        Kg2dScreenDDraw7 screen(&window, nullptr, true);
        // Set before the block ends, so the destructor's RestoreDisplayMode and screen saver
        // switch both fail. Each failure must be logged once.
        setRestoreDisplayModeResult(DDERR_GENERIC);
        platform::screenSaverFailNextSwitch(platform::ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::Kg2dScreenDDraw7 SystemParametersInfo failed, ErrorCode=0x5").size(),
              1u);
    EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::~Kg2dScreenDDraw7 RestoreDisplayMode failed error: 0x80004005").size(),
              1u);
    EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::~Kg2dScreenDDraw7 SystemParametersInfo failed, ErrorCode=0x5").size(),
              1u);
    // The inhibition count goes back to 0 even though both switches failed.
    EXPECT_EQ(platform::screenSaverInhibitCount(), 0);
    // Resets the system state for the tests that follow.
    platform::screenSaverSetSystemState(true);
}

// ---- the viewer on DirectDraw

// A viewer on DirectDraw, registered first.
struct ViewerRig : displaytest::DDraw7Registered, displaytest::StartedViewer
{
    // The base classes are listed so that DirectDraw is registered before the viewer starts and is
    // unregistered after it.
    explicit ViewerRig(const KipImageFormat& source) : StartedViewer(Kqtg2dViewer::DDRAW7, source) {}
};

TEST(Kg2dScreenDDraw7, AViewerSetToItShowsTheImageExactly)
{
    ViewerRig rig(format(kip::GRAY_8_BYTE, 640, 480));
    EXPECT_EQ(rig.viewer->getRenderer(), Kqtg2dViewer::DDRAW7);
    EXPECT_TRUE(Kqtg2dViewer::getAvailableRenderers().count(Kqtg2dViewer::DDRAW7));
    EXPECT_TRUE(rig.viewer->canStretch());
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(rig.viewer->showImage(image));
    EXPECT_EQ(rig.viewer->getcrFormat(), format(kip::GRAY_8_BYTE, 640, 480));
    // The viewer shows 8-bit grey, but its primary surface has the 32-bit display format at the
    // same size.
    EXPECT_EQ(rig.viewer->getcrPrimaryFormat(), format(kip::ARGB_4X8_DWORD, 640, 480));
    const QImage shown = rig.viewer->grab().toImage();
    ASSERT_EQ(shown.size(), QSize(640, 480));
    // Checks every pixel of the grabbed widget at 1:1, so any scaling or conversion error shows
    // up.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(shown.pixel(x, y), greyXrgb(x, y)) << x << "," << y;
    EXPECT_EQ(screenPixel(0, 639, 479), greyXrgb(639, 479));
}

TEST(Kg2dScreenDDraw7, AViewerZoomedOutHasGreyMargins)
{
    ViewerRig rig(format(kip::GRAY_8_BYTE, 640, 480));
    // Shows the image at 320x240 offset by (-160, -120). The image then covers x 160 to 479 and y
    // 120 to 359 of the 640x480 widget. The listed points lie just outside that area on each side.
    rig.viewer->setDisplaySize(KuSize<int>(320, 240));
    rig.viewer->setDisplayOffset(KuPoint<int>(-160, -120));
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(rig.viewer->showImage(image));
    const QImage shown = rig.viewer->grab().toImage();
    for (const QPoint p : {QPoint(0, 0), QPoint(159, 100), QPoint(480, 100), QPoint(300, 119), QPoint(300, 360)})
        EXPECT_EQ(shown.pixel(p), qRgb(128, 128, 128)) << p.x() << "," << p.y();
    // Every second pixel of the image, nearest neighbour.
    EXPECT_EQ(shown.pixel(160, 120), greyXrgb(1, 1));
    EXPECT_EQ(shown.pixel(161, 121), greyXrgb(3, 3));
}

TEST(Kg2dScreenDDraw7, AViewerRecoversFromASurfaceThatCannotBeRestored)
{
    ViewerRig rig(format(kip::GRAY_8_BYTE, 64, 48));
    // Shown, so that no first resize event waits for the paints (it would make a new back buffer).
    rig.parent.show();
    QCoreApplication::processEvents();
    KipImage image = displaytest::grayImage(64, 48);
    ASSERT_TRUE(rig.viewer->showImage(image));
    QCoreApplication::processEvents();
    loseSurfaces();
    setRestoreResult(DDERR_GENERIC);
    {
        KuTestLogCapture log;
        // A repaint hits the lost back buffer, and its restore fails. The screen drops the back
        // buffer, and the viewer logs the failed draw.
        rig.viewer->repaint();
        EXPECT_EQ(linesWith(log, "W Kg2dScreenDDraw7::draw primary Restore failed error: 0x80004005").size(), 1u);
        EXPECT_EQ(linesWith(log, "W Kqtg2dViewer::paintEvent draw failed").size(), 1u);
    }
    // After the failure the viewer forgets its format, so the next showImage builds everything
    // again.
    EXPECT_EQ(rig.viewer->getcrFormat().getColorFormat(), kip::UNDEFINED_COLORFORMAT);
    EXPECT_EQ(rig.viewer->getScreen()->getPrimarySurface(), nullptr);
    // The display is back: the next image makes back buffer, format list and surface again.
    setRestoreResult(DD_OK);
    ASSERT_TRUE(rig.viewer->showImage(image));
    rig.viewer->repaint();
    const QPoint origin = rig.viewer->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(screenPixel(0, origin.x() + 10, origin.y() + 20), greyXrgb(10, 20));
    EXPECT_EQ(rig.viewer->getRenderer(), Kqtg2dViewer::DDRAW7);
}

TEST(Kg2dScreenDDraw7, AViewerOnAnEightBitDisplayShowsGrey)
{
    ViewerRig rig(format(kip::GRAY_8_BYTE, 32, 16));
    // The depth is set after the rig was built. The screen is released and initialised again so
    // that it reads the 8-bit mode.
    setDisplayBits(8);
    rig.viewer->releaseScreen();
    rig.viewer->initScreen();
    rig.viewer->setDisplaySize(KuSize<int>(32, 16));
    KipImage image = displaytest::grayImage(32, 16);
    ASSERT_TRUE(rig.viewer->showImage(image));
    EXPECT_EQ(rig.viewer->getcrPrimaryFormat(), format(kip::INDEXED_8_BYTE, 32, 16));
    const QImage shown = rig.viewer->grab().toImage();
    EXPECT_EQ(shown.pixel(5, 7), greyXrgb(5, 7));
    // In 8-bit mode the screen stores the grey value itself, so the value on screen is the palette
    // index, not an XRGB colour.
    EXPECT_EQ(screenPixel(0, 5, 7), displaytest::grayValue(5, 7));
}

} // namespace
