// The SDL screen over the real SDL 1.2 with its dummy video driver: one screen per process, the
// window id handed over, surfaces, the unscaled blit, events, and the viewer on it.
#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dsdllibrary.h"
#include "display/screens/kg2dscreensdl.h"
#include "display/screens/kg2dsurfacesdl.h"
#include "display/tests/displaytestsupport.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace {

using displaytest::linesWith;

// Calls of the bound SDL library that only the tests make.
struct SdlTestCalls
{
    // After the screen's binding loaded the library.
    void bind()
    {
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so this
        // never loads a second copy. dlclose drops only the reference this call added, and the
        // library itself stays loaded. A symbol that is missing leaves its pointer null.
        void* library = dlopen("libSDL-1.2.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (library) {
            // The pointer types come from SDL's own declarations through decltype, so each call
            // the tests make is checked against the header's signature.
            getVideoSurface = reinterpret_cast<decltype(getVideoSurface)>(dlsym(library, "SDL_GetVideoSurface"));
            wasInit = reinterpret_cast<decltype(wasInit)>(dlsym(library, "SDL_WasInit"));
            pushEvent = reinterpret_cast<decltype(pushEvent)>(dlsym(library, "SDL_PushEvent"));
            dlclose(library);
        }
    }
    // These stay null unless SDL was already loaded when bind ran.
    decltype(&::SDL_GetVideoSurface) getVideoSurface = nullptr;
    decltype(&::SDL_WasInit) wasInit = nullptr;
    decltype(&::SDL_PushEvent) pushEvent = nullptr;
};

// Headless SDL (its dummy video driver) and the bound library; SDL 1.2 is installed wherever the
// tests run (scripts/install-deps).
class SdlScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // isAvailable must run before bind, because bind only finds a library that is already
        // loaded.
        ASSERT_TRUE(Kg2dScreenSdl::isAvailable()) << "libSDL-1.2.so.0 must be installed";
        sdl.bind();
        ASSERT_NE(sdl.getVideoSurface, nullptr);
        // Each test starts with no live screen; a screen left over from an earlier test would make
        // the one-screen rule refuse the first screen here.
        ASSERT_EQ(Kg2dScreenSdl::getScreenCount(), 0u);
    }
    // The video surface's pixel (x, y), 32 bits.
    uint32_t video(int x, int y)
    {
        // Reads SDL's current video surface directly. The byte offset is y rows of pitch plus 4
        // bytes per pixel: on a surface with a pitch of 480, (3, 2) is at 2*480 + 12 = 972. This
        // holds only for a 32-bit mode and coordinates inside the surface.
        SDL_Surface* s = sdl.getVideoSurface();
        return *reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + size_t(y) * s->pitch +
                                                  size_t(x) * 4);
    }

    // Members are built in declaration order and destroyed in reverse, so this exists before the
    // environment, the SDL calls and the widget, and outlives them all.
    displaytest::AppFirst appFirst;
    // With the dummy driver SDL can open a video mode with no display. The variable is set before
    // any screen in the test starts SDL.
    zeltest::ScopedEnv driver{"SDL_VIDEODRIVER", std::string("dummy")};
    SdlTestCalls sdl;
    // The widget each screen is given; its winId is what goes into SDL_WINDOWID.
    QWidget window;
};

TEST_F(SdlScreen, OneScreenPerProcessAndSdlEndsWithTheLast)
{
    // The first screen raises the count to 1 and starts SDL's video subsystem.
    auto first = std::make_unique<Kg2dScreenSdl>(&window);
    EXPECT_EQ(Kg2dScreenSdl::getScreenCount(), 1u);
    EXPECT_NE(sdl.wasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_FALSE(first->isScalable());
    try {
        // Constructing a second screen must throw KxG2dScreen and must not change the count.
        Kg2dScreenSdl second(&window);
        ADD_FAILURE() << "a second SDL screen was made";
    } catch (const KxG2dScreen& e) {
        EXPECT_STREQ(e.what(), "Kg2dScreenSdl: does not support multiple windows");
    }
    EXPECT_EQ(Kg2dScreenSdl::getScreenCount(), 1u);
    first.reset();
    EXPECT_EQ(Kg2dScreenSdl::getScreenCount(), 0u);
    // Destroying the last screen shuts SDL down, so after that a new screen can start it again.
    EXPECT_EQ(sdl.wasInit(SDL_INIT_VIDEO), 0u) << "SDL_Quit with the last screen";
    Kg2dScreenSdl again(&window);
    EXPECT_TRUE(again.initPrimarySurface(KuSize<int>(16, 8), false));
}

TEST_F(SdlScreen, TheWindowIdGoesIntoTheEnvironment)
{
    // The window id is written as eight zero-padded uppercase hex digits: 42 becomes 0000002A.
    EXPECT_EQ(Kg2dScreenSdl::windowIdEntry(42), "SDL_WINDOWID=0x0000002A");
    EXPECT_EQ(Kg2dScreenSdl::windowIdEntry(0xABCDEF12u), "SDL_WINDOWID=0xABCDEF12");
    EXPECT_EQ(Kg2dScreenSdl::windowIdEntry(0), "SDL_WINDOWID=0x00000000");
    std::string entry;
    {
        Kg2dScreenSdl screen(&window);
        entry = screen.getEnvironmentEntry();
        // The entry uses the widget's winId narrowed to 32 bits.
        EXPECT_EQ(entry, Kg2dScreenSdl::windowIdEntry(uint32_t(window.winId())));
        ASSERT_NE(std::getenv("SDL_WINDOWID"), nullptr);
        EXPECT_EQ("SDL_WINDOWID=" + std::string(std::getenv("SDL_WINDOWID")), entry);
    }
    // It stays after the screen.
    ASSERT_NE(std::getenv("SDL_WINDOWID"), nullptr);
    EXPECT_EQ("SDL_WINDOWID=" + std::string(std::getenv("SDL_WINDOWID")), entry);
}

TEST_F(SdlScreen, VideoModeOfThirtyTwoBitsAtTheClientSize)
{
    Kg2dScreenSdl screen(&window);
    // A zero width still reports success but leaves no primary surface.
    EXPECT_TRUE(screen.initPrimarySurface(KuSize<int>(0, 8), false));
    EXPECT_EQ(screen.getPrimarySurface(), nullptr);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(24, 10), true));
    ASSERT_NE(screen.getPrimarySurface(), nullptr);
    EXPECT_EQ(screen.getPrimarySurface()->getcrFormat(), KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(24, 10)));
    SDL_Surface* video = sdl.getVideoSurface();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(static_cast<Kg2dSurfaceSdl*>(screen.getPrimarySurface())->getSurface(), video);
    EXPECT_EQ(video->w, 24);
    EXPECT_EQ(video->format->BitsPerPixel, 32);
    // Red sits in bits 16 to 23, as in the ARGB layout, so video() can compare pixels as
    // 0xAARRGGBB words.
    EXPECT_EQ(video->format->Rmask, 0xFF0000u);
    // A resize keeps the offscreen surface; a zero size leaves no primary surface.
    std::unique_ptr<Kg2dSurface> image(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(4, 4))));
    Kg2dSurface* kept = image.get();
    // kept is an in-out pointer. After the resize it must still name the same offscreen surface
    // while the video mode changes width.
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(30, 12), &kept));
    EXPECT_EQ(kept, image.get());
    EXPECT_EQ(sdl.getVideoSurface()->w, 30);
    EXPECT_FALSE(screen.resizePrimarySurface(KuSize<int>(30, 0), &kept));
    EXPECT_EQ(screen.getPrimarySurface(), nullptr);
    // With no primary surface, clear and draw still report success.
    EXPECT_TRUE(screen.clear());
    EXPECT_TRUE(screen.draw(image.get(), KuRect<double>(0, 0, 4, 4)));
}

TEST_F(SdlScreen, SurfacesOfThreeFormats)
{
    Kg2dScreenSdl screen(&window);
    // Order matters: list[i] is compared with cases[i], and each listed format is 16x16.
    const Kg2dScreen::tFormatList& list = screen.getcrOffscreenSurfaceFormatList();
    ASSERT_EQ(list.size(), 3u);
    struct Case
    {
        uint32_t colorFormat;
        int bits;
        uint32_t red;
    };
    // The 24-bit BGR surface also has red at mask 0xFF0000. Grey is palettized, so it has no
    // colour masks.
    const Case cases[] = {{kip::ARGB_4X8_DWORD, 32, 0xFF0000}, {kip::BGR_3X8_BYTE, 24, 0xFF0000}, {kip::GRAY_8_BYTE, 8, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(list[i], KipImageFormat(c.colorFormat, 0, KuSize<int>(16, 16)));
        std::unique_ptr<Kg2dSurface> s(screen.createOffscreenSurface(KipImageFormat(c.colorFormat, 0, KuSize<int>(5, 3))));
        SDL_Surface* surface = static_cast<Kg2dSurfaceSdl*>(s.get())->getSurface();
        EXPECT_EQ(surface->format->BitsPerPixel, c.bits);
        EXPECT_EQ(surface->format->Rmask, c.red);
        EXPECT_EQ(surface->format->Amask, 0u);
        if (c.colorFormat == kip::GRAY_8_BYTE) {
            ASSERT_NE(surface->format->palette, nullptr);
            // The grey palette is an identity ramp: entry 200 has every channel at 200.
            EXPECT_EQ(surface->format->palette->colors[200].r, 200);
            EXPECT_EQ(surface->format->palette->colors[200].b, 200);
        }
        // The lock exposes SDL's own memory: the same pitch and the same pixel pointer, with no
        // copy.
        Kg2dSurfaceLock lock(*s);
        EXPECT_TRUE(s->isLocked());
        EXPECT_EQ(lock.image().getPitch(), uint32_t(surface->pitch));
        EXPECT_EQ(lock.image().getDataBuffer().getConstPtr(), surface->pixels);
        EXPECT_EQ(lock.image().getFormat(), KipImageFormat(c.colorFormat, 0, KuSize<int>(5, 3)));
    }
    // 565 and YUYV have no SDL surface here, and both throw.
    for (uint32_t refused : {kip::RGB_565_WORD, kip::YUYV_4X8_BYTE}) {
        try {
            std::unique_ptr<Kg2dSurface> s(screen.createOffscreenSurface(KipImageFormat(refused, 0, KuSize<int>(4, 4))));
            ADD_FAILURE() << refused;
        } catch (const KxG2dScreen& e) {
            EXPECT_STREQ(e.what(), "Kg2dScreenSdl::createOffscreenSurface not supported video mode");
        }
    }
    // Rows SDL cannot describe (its pitch has 16 bits) are refused, not truncated.
    try {
        // 20000 pixels * 4 bytes = 80000 bytes per row, which is more than the 65535 a 16-bit
        // pitch holds.
        std::unique_ptr<Kg2dSurface> s(
            screen.createOffscreenSurface(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(20000, 2))));
        ADD_FAILURE() << "made";
    } catch (const KxG2dScreen& e) {
        EXPECT_STREQ(e.what(),
                     "Kg2dScreenSdl::createOffscreenSurface SDL_CreateRGBSurface failed, ErrorMessage: size not supported");
    }
}

TEST_F(SdlScreen, DrawCopiesTheTruncatedSourceUnscaledToTheTopLeft)
{
    Kg2dScreenSdl screen(&window);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(120, 60), false));
    std::unique_ptr<Kg2dSurface> image(
        screen.createOffscreenSurface(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(200, 100))));
    {
        Kg2dSurfaceLock lock(*image);
        KipImage& view = lock.image();
        // Each pixel stores its own x in the green byte and its y in the blue byte, so a screen
        // pixel shows where it came from. Source (15, 7) holds 0xFF000F07. Both coordinates are
        // below 256, so they fit in their bytes.
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 200; ++x)
                reinterpret_cast<uint32_t*>(view.getDataBuffer().getPtr() + size_t(y) * view.getPitch())[x] =
                    0xFF000000u | uint32_t(x) << 8 | uint32_t(y);
    }
    ASSERT_TRUE(screen.clear());
    // clear fills the surface with 0xFF808080, which is what remains wherever nothing is drawn.
    EXPECT_EQ(video(0, 0), 0xFF808080u);
    // The fractional rectangle truncates to origin (10, 5) and size 100x50. It is copied to screen
    // (0, 0) without scaling.
    ASSERT_TRUE(screen.draw(image.get(), KuRect<double>(10.7, 5.2, 100.9, 50.5)));
    EXPECT_TRUE(screen.present(KuRect<int>(0, 0, 120, 60)));
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 120; ++x) {
            // For example, screen (0, 0) expects source (10, 5), that is 0xFF000A05. Outside the
            // 100x50 block the grey from clear remains.
            const uint32_t expected = x < 100 && y < 50 ? 0xFF000000u | uint32_t(10 + x) << 8 | uint32_t(5 + y) : 0xFF808080u;
            // The alpha byte is forced on both sides, so only the colour bytes are compared.
            ASSERT_EQ(video(x, y) | 0xFF000000u, expected) << x << "," << y;
        }
    // Grey images through their palette.
    std::unique_ptr<Kg2dSurface> grey(screen.createOffscreenSurface(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 8))));
    {
        Kg2dSurfaceLock lock(*grey);
        KipImage source = displaytest::grayImage(8, 8);
        source.copyTo(lock.image());
    }
    // Source (2, 1) lands at screen (0, 0), so screen (3, 2) shows source (5, 3). The palette
    // turns a grey level into equal R, G and B bytes, hence the factor 0x010101.
    ASSERT_TRUE(screen.draw(grey.get(), KuRect<double>(2, 1, 6, 7)));
    EXPECT_EQ(video(0, 0) & 0xFFFFFFu, uint32_t(displaytest::grayValue(2, 1)) * 0x010101u);
    EXPECT_EQ(video(3, 2) & 0xFFFFFFu, uint32_t(displaytest::grayValue(5, 3)) * 0x010101u);
}

// Records the events an SDL screen reports.
class EventSink : public KuCallbackSink<Kg2dScreenSdlEventCallback>
{
public:
    // Records each event's type in order; only the last sender is kept.
    KuEmpty onCallback(const Kg2dScreenSdlEventCallback& record) override
    {
        types.push_back(record.event->type);
        sender = record.sender;
        return KuEmpty();
    }
    std::vector<int> types;
    Kg2dScreen* sender = nullptr;
};

TEST_F(SdlScreen, QueuedEventsGoToTheSinks)
{
    Kg2dScreenSdl screen(&window);
    ASSERT_TRUE(screen.initPrimarySurface(KuSize<int>(16, 16), false));
    EventSink sink;
    screen.connect(&sink);
    bool repaint = false;
    // Drains what is already queued; the loop ends once processEvents returns false, which is what
    // it does with an empty queue.
    while (screen.processEvents(repaint)) // whatever the video driver queued at its start
        sink.types.clear();
    sink.types.clear();
    EXPECT_FALSE(screen.processEvents(repaint));
    EXPECT_TRUE(sink.types.empty());

    // Zero-initialised so that unset fields are 0. The same event is pushed again with only its
    // type changed.
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_RIGHT;
    // In SDL 1.2, SDL_PushEvent returns 0 when the event was queued.
    ASSERT_EQ(sdl.pushEvent(&e), 0);
    e.type = SDL_KEYDOWN;
    ASSERT_EQ(sdl.pushEvent(&e), 0);
    // One processEvents call delivers both queued events, in the order they were pushed.
    EXPECT_TRUE(screen.processEvents(repaint));
    EXPECT_EQ(sink.types, (std::vector<int>{SDL_MOUSEBUTTONUP, SDL_KEYDOWN}));
    EXPECT_EQ(sink.sender, &screen);
    // Neither a button nor a key event sets repaint.
    EXPECT_FALSE(repaint);
    EXPECT_FALSE(screen.processEvents(repaint));
    // Once the screen has bound SDL, the mouse-state function that dispatchSdlEvent uses is set.
    EXPECT_NE(kg2dGetSdlMouseStateFunction(), nullptr) << "set once SDL is bound";
}

// ---- the viewer on SDL

using SdlViewer = displaytest::StartedViewer;

// Renderer 3 registered for the life of the object.
struct SdlRegistered
{
    // The constructor registers the SDL factory. The destructor clears factory 3, so tests that
    // run later do not inherit the SDL renderer.
    SdlRegistered() { kg2dRegisterSdlScreen(); }
    ~SdlRegistered() { kg2dSetScreenFactory(3, nullptr); }
};

TEST_F(SdlScreen, AViewerShowsTheSamePixelsAsTheQtImageViewer)
{
    SdlRegistered registered;
    EXPECT_TRUE(Kqtg2dViewer::getAvailableRenderers().count(Kqtg2dViewer::SDL));
    const KipImageFormat format(kip::GRAY_8_BYTE, 0, KuSize<int>(640, 480));
    KipImage image = displaytest::grayImage(640, 480);
    SdlViewer sdlViewer(Kqtg2dViewer::SDL, format);
    SdlViewer qtViewer(Kqtg2dViewer::QTIMAGE, format);
    ASSERT_EQ(sdlViewer.viewer->getRenderer(), Kqtg2dViewer::SDL);
    // This matches the screen's isScalable being false.
    EXPECT_FALSE(sdlViewer.viewer->canStretch());
    ASSERT_TRUE(sdlViewer.viewer->showImage(image));
    ASSERT_TRUE(qtViewer.viewer->showImage(image));
    // The result of this grab is not used; the SDL side is read from the video surface.
    sdlViewer.viewer->grab();
    const QImage expected = qtViewer.viewer->grab().toImage();
    ASSERT_EQ(sdl.getVideoSurface()->w, 640);
    ASSERT_EQ(sdl.getVideoSurface()->h, 480);
    // The SDL video surface must match the Qt image viewer's grab pixel for pixel over the whole
    // 640x480 frame.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(video(x, y) | 0xFF000000u, expected.pixel(x, y)) << x << "," << y;
}

TEST_F(SdlScreen, ASecondSdlViewerFallsBack)
{
    SdlRegistered registered;
    const KipImageFormat format(kip::GRAY_8_BYTE, 0, KuSize<int>(32, 16));
    SdlViewer first(Kqtg2dViewer::SDL, format);
    ASSERT_EQ(first.viewer->getRenderer(), Kqtg2dViewer::SDL);
    KuTestLogCapture log;
    // In the same process, the second SDL viewer's screen init throws. The viewer falls back to
    // QTIMAGE and logs exactly one warning carrying the exception text.
    SdlViewer second(Kqtg2dViewer::SDL, format);
    EXPECT_EQ(second.viewer->getRenderer(), Kqtg2dViewer::QTIMAGE);
    EXPECT_EQ(linesWith(log, "W Kqtg2dViewer::updateScreen init of renderer SDL failed: Kg2dScreenSdl: does not "
                             "support multiple windows")
                  .size(),
              1u);
}

} // namespace
