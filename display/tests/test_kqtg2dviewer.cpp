// The viewer: renderer choice and fall-back, surfaces, showing and painting images, coordinates,
// the overlay, events.
#include "display/qt/kqtconversions.h"
#include "display/qt/kqtg2dviewer.h"
#include "display/tests/displaytestsupport.h"
#include "foundation/properties/kupropids.h"

#include <gtest/gtest.h>

#include <QBackingStore>
#include <QGuiApplication>
#include <QCursor>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

#include <SDL/SDL_events.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using displaytest::FakeScreen;
using displaytest::FakeScreenFactory;
using displaytest::linesWith;
using displaytest::RegisteredFactory;

// A viewer in a parent widget, with a converter for images of the given format.
struct Rig
{
    // The application is made before any widget, and the converter has its source format before
    // the viewer is given it. Parent and viewer take the source's size, so checks that use the
    // same display size compare pixels 1:1.
    explicit Rig(const KipImageFormat& source, Kqtg2dViewer::eRenderer renderer = Kqtg2dViewer::QTIMAGE)
    {
        displaytest::app();
        converter.setSourceFormat(source);
        const QSize size(source.getSize().width(), source.getSize().height());
        parent.resize(size);
        viewer = new Kqtg2dViewer(&parent, nullptr);
        viewer->resize(size);
        viewer->setRenderer(renderer);
        viewer->setConverter(&converter);
    }
    // The screen is made first, then the display size is set. Every check that paints or maps
    // coordinates starts the rig; the one that only constructs it expects initScreen itself to
    // throw.
    void start(const KuSize<int>& displaySize)
    {
        viewer->initScreen();
        viewer->setDisplaySize(displaySize);
    }
    // dynamic_cast yields null when the current screen is not the fake one, for example when there
    // is no screen. Only the cases that register a factory use it.
    FakeScreen* fakeScreen() const { return dynamic_cast<FakeScreen*>(viewer->getScreen()); }

    // Declared first so it is constructed before parent and destroyed after it, since members are
    // built in declaration order and torn down in reverse.
    displaytest::AppFirst appFirst;
    KipImageConverter converter;
    QWidget parent;
    // Owned by parent through Qt's parent-child ownership, so it is deleted with parent and never
    // deleted here.
    Kqtg2dViewer* viewer = nullptr; // a child of parent
};

// The modifier carries the field bits used by the half-line shift cases; all other callers leave
// it 0.
KipImageFormat grayFormat(int w, int h, uint32_t modifier = 0)
{
    return KipImageFormat(kip::GRAY_8_BYTE, modifier, KuSize<int>(w, h));
}

// At 1:1 the QTIMAGE path keeps the grey source as the surface format while the primary surface is
// 32-bit ARGB. Every one of the 640x480 pixels must come out as its exact grey value, so neither
// scaling nor colour conversion may alter a pixel.
TEST(Kqtg2dViewer, ShowsAGrayImageExactlyThroughAnIndexedSurface)
{
    Rig rig(grayFormat(640, 480));
    rig.start(KuSize<int>(640, 480));
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(rig.viewer->showImage(image));
    EXPECT_EQ(rig.viewer->getRenderer(), Kqtg2dViewer::QTIMAGE);
    EXPECT_EQ(rig.viewer->getcrFormat(), grayFormat(640, 480));
    EXPECT_EQ(rig.viewer->getcrSourceFormat(), grayFormat(640, 480));
    EXPECT_EQ(rig.viewer->getcrPrimaryFormat(), KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(640, 480)));
    EXPECT_TRUE(rig.viewer->isImageShown());

    // grab() runs the widget's painting into a pixmap, so this reads what paintEvent produced, not
    // the window.
    const QImage shown = rig.viewer->grab().toImage();
    ASSERT_EQ(shown.size(), QSize(640, 480));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int v = displaytest::grayValue(x, y);
            ASSERT_EQ(shown.pixel(x, y), qRgb(v, v, v)) << x << "," << y;
        }
}

// The result is read from the top-level window's backing store rather than from grab(), which
// shows that the viewer's painting reaches the real window.
TEST(Kqtg2dViewer, RepaintsReachTheWindowThroughTheScreensChild)
{
    Rig rig(grayFormat(64, 48));
    rig.parent.show();
    QCoreApplication::processEvents(); // exposed
    rig.start(KuSize<int>(64, 48));
    KipImage image = displaytest::grayImage(64, 48);
    ASSERT_TRUE(rig.viewer->showImage(image));
    // Qt paints a widget that paints on screen (as the viewer asks) synchronously only while no
    // update of it is pending, so the updates of the start are let through first.
    QCoreApplication::processEvents();
    rig.viewer->repaint();
    // The assertion stops the case if the backing store's paint device is not a QImage.
    const auto* window = dynamic_cast<const QImage*>(rig.parent.backingStore()->paintDevice());
    ASSERT_NE(window, nullptr);
    for (const QPoint p : {QPoint(0, 0), QPoint(63, 47), QPoint(20, 30)}) {
        const int v = displaytest::grayValue(p.x(), p.y());
        EXPECT_EQ(window->pixel(p), qRgb(v, v, v)) << p.x() << "," << p.y();
    }
    // A new frame and an update, as the application's loop does.
    KipImage next = displaytest::grayImage(64, 48);
    // Byte 0 of an 8-bit grey buffer is pixel (0,0), so that single pixel of the window must read
    // 250 once the update is processed.
    next.getDataBuffer().getPtr()[0] = 250;
    ASSERT_TRUE(rig.viewer->showImage(next));
    rig.viewer->update();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->pixel(0, 0), qRgb(250, 250, 250));
}

// A 320x240 display inside the 640x480 widget, at offset (-160,-120), places the half-size image
// at x 160..479, y 120..359. The six points lie just outside that box (x 159 and 480, y 119 and
// 360) or at the corners, and must be the grey 128 background.
TEST(Kqtg2dViewer, ZoomedOutTheMarginsAreGrey)
{
    Rig rig(grayFormat(640, 480));
    rig.start(KuSize<int>(320, 240));
    rig.viewer->setDisplayOffset(KuPoint<int>(-160, -120)); // centred
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(rig.viewer->showImage(image));
    const QImage shown = rig.viewer->grab().toImage();
    for (const QPoint p : {QPoint(0, 0), QPoint(159, 100), QPoint(480, 100), QPoint(300, 119), QPoint(300, 360),
                           QPoint(639, 479)})
        EXPECT_EQ(shown.pixel(p), qRgb(128, 128, 128)) << p.x() << "," << p.y();
    // Inside: every second pixel of the image.
    const QRgb centre = shown.pixel(320, 240);
    // Window (320,240) is image ((320-160)*2, (240-120)*2) = (320,240). Depending on how the
    // half-size draw samples, it may show any pixel of the 2x2 block from (320,240) to (321,241),
    // so any of the four counts.
    bool matches = false;
    for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 2; ++dy) {
            const int v = displaytest::grayValue(320 + dx, 240 + dy);
            matches = matches || centre == qRgb(v, v, v);
        }
    EXPECT_TRUE(matches) << std::hex << centre;
}

// One row of the fall-back table: the renderer asked for, the factory each renderer index gets,
// the renderer that must end up in use, and the exact warnings updateScreen logs, in order.
struct FallbackCase
{
    const char* name;
    Kqtg2dViewer::eRenderer preferred;
    // per renderer 0..4: 0 no factory, 1 available, 2 unavailable, 3 creation fails
    int factories[5];
    // The indices follow the enum order D3D9, DDRAW7, QTIMAGE, SDL, BUNNY. QTIMAGE (index 2) is
    // given no factory in any row and is the last resort.
    Kqtg2dViewer::eRenderer created;
    std::vector<std::string> warnings;
};

TEST(Kqtg2dViewer, RendererFallsBackInOrderAndLogs)
{
    // Together the cases give the order. An unusable preferred renderer falls to D3D9, then DDRAW7
    // (SDL gets DDRAW7 rather than QTIMAGE), then QTIMAGE. BUNNY is taken only when it is
    // preferred, and a failing BUNNY falls back to D3D9. An unavailable factory is skipped
    // silently, while a failing creation adds its own "init ... failed" warning with the failure
    // text before the single "fell back" line.
    const FallbackCase cases[] = {
        {"no back ends", Kqtg2dViewer::D3D9, {0, 0, 0, 0, 0}, Kqtg2dViewer::QTIMAGE,
         {"W Kqtg2dViewer::updateScreen could not init D3D9 renderer, fell back to QTIMAGE ..."}},
        {"failing D3D9", Kqtg2dViewer::D3D9, {3, 2, 0, 0, 0}, Kqtg2dViewer::QTIMAGE,
         {"W Kqtg2dViewer::updateScreen init of renderer D3D9 failed: fake refused",
          "W Kqtg2dViewer::updateScreen could not init D3D9 renderer, fell back to QTIMAGE ..."}},
        {"DirectDraw before the Qt image", Kqtg2dViewer::SDL, {2, 1, 0, 2, 0}, Kqtg2dViewer::DDRAW7,
         {"W Kqtg2dViewer::updateScreen could not init SDL renderer, fell back to DDRAW7 ..."}},
        {"preferred works", Kqtg2dViewer::SDL, {1, 1, 0, 1, 0}, Kqtg2dViewer::SDL, {}},
        {"the test screen only when preferred", Kqtg2dViewer::D3D9, {2, 0, 0, 0, 1}, Kqtg2dViewer::QTIMAGE,
         {"W Kqtg2dViewer::updateScreen could not init D3D9 renderer, fell back to QTIMAGE ..."}},
        {"test screen preferred", Kqtg2dViewer::BUNNY, {1, 0, 0, 0, 1}, Kqtg2dViewer::BUNNY, {}},
        {"failing test screen", Kqtg2dViewer::BUNNY, {1, 0, 0, 0, 3}, Kqtg2dViewer::D3D9,
         {"W Kqtg2dViewer::updateScreen init of renderer BUNNY failed: fake refused",
          "W Kqtg2dViewer::updateScreen could not init BUNNY renderer, fell back to D3D9 ..."}},
    };
    for (const FallbackCase& c : cases) {
        std::vector<std::unique_ptr<RegisteredFactory>> registered;
        // r is the renderer index. 0 registers nothing, 2 registers a factory reporting itself
        // unavailable, and 3 registers an available one whose creation fails with the text that
        // then appears in the warning.
        for (int r = 0; r < 5; ++r) {
            if (c.factories[r] == 0)
                continue;
            // The registrations are held in this vector, which is rebuilt for each case.
            registered.push_back(std::make_unique<RegisteredFactory>(r));
            registered.back()->factory->available = c.factories[r] != 2;
            if (c.factories[r] == 3)
                registered.back()->factory->failure = "fake refused";
        }
        // Capture starts before the rig is built, so the messages of both construction and start
        // are recorded.
        KuTestLogCapture log;
        Rig rig(grayFormat(64, 48), c.preferred);
        rig.start(KuSize<int>(64, 48));
        EXPECT_EQ(rig.viewer->getRenderer(), c.created) << c.name;
        std::vector<std::string> warnings;
        // Log lines start with a level letter, and only the 'W' lines are compared. A case that
        // succeeds is checked through its single "I ... using" line instead.
        for (const std::string& line : linesWith(log, "Kqtg2dViewer::updateScreen"))
            if (line[0] == 'W')
                warnings.push_back(line);
        EXPECT_EQ(warnings, c.warnings) << c.name;
        if (c.warnings.empty()) {
            EXPECT_EQ(linesWith(log, "I Kqtg2dViewer::updateScreen using " + toString(c.created) + " renderer").size(),
                      1u)
                << c.name;
        }
        // Whatever renderer was picked, it must be able to show an image.
        KipImage image = displaytest::grayImage(64, 48);
        EXPECT_TRUE(rig.viewer->showImage(image)) << c.name;
    }
}

// With nothing registered, only the built-in QTIMAGE is listed. A registered factory counts only
// while its available flag is set, and the flag is read at each call, so flipping it after
// registration changes the next result.
TEST(Kqtg2dViewer, AvailableRenderersFollowTheProbes)
{
    using R = Kqtg2dViewer;
    EXPECT_EQ(R::getAvailableRenderers(), (std::set<R::eRenderer>{R::QTIMAGE}));
    RegisteredFactory d3d9(R::D3D9);
    RegisteredFactory sdl(R::SDL);
    sdl.factory->available = false;
    EXPECT_EQ(R::getAvailableRenderers(), (std::set<R::eRenderer>{R::D3D9, R::QTIMAGE}));
    sdl.factory->available = true;
    EXPECT_EQ(R::getAvailableRenderers(), (std::set<R::eRenderer>{R::D3D9, R::QTIMAGE, R::SDL}));
}

// toString and operator<< give the same name for each of the five values. The value 5 is past the
// last one and makes toString throw KxEnumStringMapper, naming the enum in its message.
TEST(Kqtg2dViewer, RendererNames)
{
    const std::pair<Kqtg2dViewer::eRenderer, const char*> names[] = {
        {Kqtg2dViewer::D3D9, "D3D9"}, {Kqtg2dViewer::DDRAW7, "DDRAW7"}, {Kqtg2dViewer::QTIMAGE, "QTIMAGE"},
        {Kqtg2dViewer::SDL, "SDL"},   {Kqtg2dViewer::BUNNY, "BUNNY"}};
    for (const auto& [value, name] : names) {
        EXPECT_EQ(toString(value), name);
        std::ostringstream os;
        os << value;
        EXPECT_EQ(os.str(), name);
    }
    try {
        toString(Kqtg2dViewer::eRenderer(5));
        ADD_FAILURE() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in Kqtg2dViewer::eRenderer");
    }
}

// The primary screen's geometry stands for the viewer's monitor. "other" starts one pixel right of
// it, so only "mine" matches, and lastDisplay records the index handed to the factory: 1, the
// position of "mine" in the list.
TEST(Kqtg2dViewer, FindsTheDisplayOfItsMonitor)
{
    RegisteredFactory d3d9(Kqtg2dViewer::D3D9);
    displaytest::app();
    const QRect here = QGuiApplication::primaryScreen()->geometry();
    Kg2dScreenInfo other;
    other.name = "other";
    other.monitorRect = KuRect<int>(here.right() + 1, 0, 1024, 768);
    Kg2dScreenInfo mine;
    mine.name = "mine";
    mine.description = "the one";
    mine.monitorRect = toKuRect(here);
    d3d9.factory->displays = {other, mine};
    {
        KuTestLogCapture log;
        Rig rig(grayFormat(32, 32), Kqtg2dViewer::D3D9);
        rig.start(KuSize<int>(32, 32));
        EXPECT_EQ(d3d9.factory->lastDisplay, 1);
        std::ostringstream printed;
        printed << mine;
        // The choice is logged once, with the display printed through its operator<<.
        EXPECT_EQ(linesWith(log, "I Kqtg2dViewer::findDisplay using display " + printed.str()).size(), 1u);
        // With no matching entry, or with an empty list, findDisplay returns -1.
        EXPECT_EQ(rig.viewer->findDisplay({other}), -1);
        EXPECT_EQ(rig.viewer->findDisplay({}), -1);
    }
    // With only the non-matching display listed, the factory is handed -1.
    d3d9.factory->displays = {other};
    Rig rig(grayFormat(32, 32), Kqtg2dViewer::D3D9);
    rig.start(KuSize<int>(32, 32));
    EXPECT_EQ(d3d9.factory->lastDisplay, -1);
}

// An empty image is accepted (true) but clears the shown state and the source format, so painting
// shows only the grey 128 background.
TEST(Kqtg2dViewer, EmptyImageIsShownAsNothing)
{
    Rig rig(grayFormat(64, 48));
    rig.start(KuSize<int>(64, 48));
    KipImage empty;
    EXPECT_TRUE(rig.viewer->showImage(empty));
    EXPECT_FALSE(rig.viewer->isImageShown());
    EXPECT_EQ(rig.viewer->getcrSourceFormat().getColorFormat(), kip::UNDEFINED_COLORFORMAT);
    // Painting without image clears to grey.
    EXPECT_EQ(rig.viewer->grab().toImage().pixel(10, 10), qRgb(128, 128, 128));
}

TEST(Kqtg2dViewer, SourceTooSmallForItsBayerKernelIsRefusedSilently)
{
    // A 1x1 Bayer source has no usable target format, and that is asserted first. initScreen
    // throws KxqtBase and showImage returns false, silently: there is no "ignoring viewer" message
    // and no non-info line naming Kqtg2dViewer.
    const KipImageFormat tiny(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(1, 1));
    Rig rig(tiny);
    ASSERT_TRUE(rig.converter.getcrTargetFormatList().empty() ||
                !rig.converter.getcrTargetFormatList().front().getSize().isValid());
    // The viewer cannot make surfaces for it: initScreen lets that pass to the application.
    EXPECT_THROW(rig.viewer->initScreen(), KxqtBase);
    rig.viewer->setDisplaySize(KuSize<int>(1, 1));
    KuTestLogCapture log;
    KipImage image = displaytest::bayerImage(1, 1);
    EXPECT_FALSE(rig.viewer->showImage(image));
    EXPECT_FALSE(rig.viewer->isImageShown());
    for (const std::string& line : log.lines) {
        EXPECT_EQ(line.find("ignoring viewer"), std::string::npos) << line;
        EXPECT_FALSE(line[0] != 'I' && line.find("Kqtg2dViewer") != std::string::npos) << line;
    }
}

TEST(Kqtg2dViewer, RawBayerAsGrayShowsTheFullSizeAndSignalsFormatChanges)
{
    const KipImageFormat bayer(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(64, 32));
    Rig rig(bayer);
    int changes = 0;
    // signalSurfaceFormatChanged fires once when the screen starts, then once per real change of
    // the raw-Bayer-as-grey setting; setting the same value again emits nothing.
    QObject::connect(rig.viewer, &Kqtg2dViewer::signalSurfaceFormatChanged, [&] { ++changes; });
    rig.start(KuSize<int>(64, 32));
    EXPECT_EQ(changes, 1);
    KipImage image = displaytest::bayerImage(64, 32);
    ASSERT_TRUE(rig.viewer->showImage(image));
    // In colour mode the surface is not 8-bit grey. The format is kept so it can be compared after
    // switching back.
    const KipImageFormat colour = rig.viewer->getcrFormat();
    EXPECT_NE(colour.getColorFormat(), kip::GRAY_8_BYTE);

    // As grey, the 64x32 Bayer data is shown at full size as 8-bit grey, and each window pixel is
    // the raw byte: (7,5) reads buffer[5*pitch+7].
    rig.viewer->setRawBayerAsGray(true);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(rig.viewer->getcrFormat(), grayFormat(64, 32));
    EXPECT_EQ(rig.viewer->getcrSourceFormat(), grayFormat(64, 32));
    const QImage shown = rig.viewer->grab().toImage();
    const uint8_t raw = image.getDataBuffer()[5 * image.getPitch() + 7];
    EXPECT_EQ(shown.pixel(7, 5), qRgb(raw, raw, raw));
    KipImageFormat used;
    // The format passed back through `used` is the grey one the target list was built from.
    const auto targets = rig.viewer->getTargetFormatList(&used);
    EXPECT_EQ(used, grayFormat(64, 32));
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(rig.converter.getcrSourceFormat(), bayer); // the viewer's copy changed, not the port's converter

    rig.viewer->setRawBayerAsGray(true); // no change: no new surface
    EXPECT_EQ(changes, 2);
    rig.viewer->setRawBayerAsGray(false);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(rig.viewer->getcrFormat(), colour);
}

TEST(Kqtg2dViewer, MapsWindowPositionsToImagePixels)
{
    Rig rig(grayFormat(640, 480));
    // A 1280x960 display for a 640x480 image is zoom 2. The offset is in display pixels, so image
    // = (window + offset) / 2, and (10,10) gives (650/2, 490/2) = (325,245).
    rig.start(KuSize<int>(1280, 960)); // zoom 2
    KipImage image = displaytest::grayImage(640, 480);
    rig.viewer->setDisplayOffset(KuPoint<int>(640, 480));
    // Before the first image: no source format, so modes 1 and 2 find nothing.
    EXPECT_EQ(rig.viewer->mapWindowToImage(QPoint(10, 10), 1), KuPoint<double>(-1, -1));
    EXPECT_EQ(rig.viewer->mapWindowToImage(QPoint(10, 10), 0), KuPoint<double>(325, 245));
    ASSERT_TRUE(rig.viewer->showImage(image));

    struct Case
    {
        QPoint pos;
        int mode;
        KuPoint<double> expected;
    };
    // Mode 1 clamps to just inside the image, 1e-10 short of the width or height, and the check
    // compares exactly against that value.
    const double edge = 640 - 1e-10;
    // Mode 0 maps without limits, mode 2 marks each axis outside [0, size) with -1, and mode 1
    // clamps each axis into the image. x=640 gives 1280/2 = 640, the width itself, so it is
    // already outside. x=-1 gives 639/2 = 319.5 in mode 0, but in modes 1 and 2 it makes both axes
    // -1 even though y is inside.
    const Case cases[] = {
        {QPoint(10, 10), 0, KuPoint<double>(325, 245)},
        {QPoint(11, 10), 2, KuPoint<double>(325.5, 245)},
        {QPoint(639, 10), 2, KuPoint<double>(639.5, 245)},
        {QPoint(640, 10), 2, KuPoint<double>(-1, 245)}, // the right edge: x only
        {QPoint(700, 10), 2, KuPoint<double>(-1, 245)},
        {QPoint(640, 10), 1, KuPoint<double>(edge, 245)},
        {QPoint(640, 10), 0, KuPoint<double>(640, 245)},
        {QPoint(10, 480), 2, KuPoint<double>(325, -1)},
        {QPoint(10, 480), 1, KuPoint<double>(325, 480 - 1e-10)},
        {QPoint(-1, 10), 1, KuPoint<double>(-1, -1)},
        {QPoint(-1, 10), 2, KuPoint<double>(-1, -1)},
        {QPoint(-1, 10), 0, KuPoint<double>(319.5, 245)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rig.viewer->mapWindowToImage(c.pos, c.mode), c.expected)
            << c.pos.x() << "," << c.pos.y() << " mode " << c.mode;
    // With offset -100, window x 50 is (50-100)/2 = -25: mode 2 gives -1, and mode 1 clamps it to
    // 0.
    rig.viewer->setDisplayOffset(KuPoint<int>(-100, 0));
    EXPECT_EQ(rig.viewer->mapWindowToImage(QPoint(50, 0), 2), KuPoint<double>(-1, 0)); // left of the image
    EXPECT_EQ(rig.viewer->mapWindowToImage(QPoint(50, 0), 1), KuPoint<double>(0, 0));
    // A zero display width leaves no mapping at all, so every mode returns (-1,-1).
    rig.viewer->setDisplaySize(KuSize<int>(0, 960));
    for (int mode : {0, 1, 2})
        EXPECT_EQ(rig.viewer->mapWindowToImage(QPoint(5, 5), mode), KuPoint<double>(-1, -1));
}

TEST(Kqtg2dViewer, CoordinateLabelHoverAndFocusSignals)
{
    displaytest::AppFirst appFirst;
    QLabel coordinates;
    Kqtg2dScrollViewerWithStatusBar::StatusLabels labels;
    labels.coordinates = &coordinates;
    KipImageConverter converter;
    converter.setSourceFormat(grayFormat(64, 48));
    QWidget parent;
    parent.resize(64, 48);
    // Built by hand rather than with Rig, so the status labels can be passed and a focus event
    // sent before any screen exists. The viewer tracks the mouse without a pressed button and
    // takes focus by click only.
    auto* viewer = new Kqtg2dViewer(&parent, &labels);
    EXPECT_TRUE(viewer->hasMouseTracking());
    EXPECT_EQ(viewer->focusPolicy(), Qt::ClickFocus);
    viewer->resize(64, 48);
    viewer->setRenderer(Kqtg2dViewer::QTIMAGE);
    viewer->setConverter(&converter);
    parent.show();
    QCoreApplication::processEvents();
    int hovers = 0;
    QPoint hovered;
    QObject::connect(viewer, &Kqtg2dViewer::signalMouseHover, [&](Kqtg2dViewer*, QPoint p) {
        ++hovers;
        hovered = p;
    });
    int focusSignals = 0;
    QObject::connect(viewer, &Kqtg2dViewer::signalFocusIn, [&](Kqtg2dViewer* v) { focusSignals += v == viewer; });
    QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(viewer, &focus);
    EXPECT_EQ(focusSignals, 0); // only once the screen exists

    viewer->initScreen();
    // A 32x24 display for a 64x48 image halves the picture, so image coordinates are twice the
    // window's: (10,7) shows as "20,14" and (3,3) as "6,6".
    viewer->setDisplaySize(KuSize<int>(32, 24)); // half size
    KipImage image = displaytest::grayImage(64, 48);
    ASSERT_TRUE(viewer->showImage(image));
    // The cursor is moved for real and the slot is then called directly, with no mouse event.
    QCursor::setPos(viewer->mapToGlobal(QPoint(10, 7)));
    hovers = 0;
    viewer->slotUpdateCoordiateStatusWidget();
    EXPECT_EQ(coordinates.text(), "20,14");
    EXPECT_EQ(hovers, 1);
    EXPECT_EQ(hovered, QPoint(10, 7));
    QCursor::setPos(viewer->mapToGlobal(QPoint(40, 7))); // right of the image
    viewer->slotUpdateCoordiateStatusWidget();
    EXPECT_EQ(coordinates.text(), "");
    // Outside the image the label is emptied, but the hover signal is still sent with the window
    // position.
    EXPECT_EQ(hovers, 2);
    QCursor::setPos(viewer->mapToGlobal(QPoint(3, 3)));
    viewer->slotUpdateCoordiateStatusWidget();
    EXPECT_EQ(coordinates.text(), "6,6");
    // Leaving the widget empties the label.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(viewer, &leave);
    EXPECT_EQ(coordinates.text(), "");

    // Now that the screen exists, focus-in is signalled with the viewer as sender.
    QCoreApplication::sendEvent(viewer, &focus);
    EXPECT_EQ(focusSignals, 1);
    viewer->setConverter(nullptr);
}

TEST(Kqtg2dViewer, BlinkColours)
{
    // The colour runs linearly from (242,247,250) at 0 to (8,75,142) at 128 in 7-bit fixed point.
    // Red is (30976-234v)>>7: 30976/128 = 242 at 0, and (30976-29952)/128 = 8 at 128. v=64 gives
    // (125,161,196).
    EXPECT_EQ(kqt::blinkColor(0), QColor(242, 247, 250, 255));
    EXPECT_EQ(kqt::blinkColor(128), QColor(8, 75, 142, 255));
    EXPECT_EQ(kqt::blinkColor(64), QColor((30976 - 234 * 64) >> 7, (31616 - 172 * 64) >> 7, (32000 - 108 * 64) >> 7));
    // The phase steps by 16 as a signed byte: one cycle is 16 changes, a triangle wave over v.
    int8_t phase = 0;
    std::vector<int> values;
    do {
        // Adding 16 through uint8_t wraps without signed overflow. After 112 comes 128, which as
        // int8_t is -128 (abs 128), then -112 up to 0, giving the 16-step triangle.
        phase = int8_t(uint8_t(phase) + 16u);
        values.push_back(std::abs(int(phase)));
    } while (phase != 0);
    EXPECT_EQ(values, (std::vector<int>{16, 32, 48, 64, 80, 96, 112, 128, 112, 96, 80, 64, 48, 32, 16, 0}));
}

TEST(Kqtg2dViewer, PollBlinksAValidOverlayEvery100Ms)
{
    Rig rig(grayFormat(64, 48));
    rig.start(KuSize<int>(64, 48));
    // The blink colour comes from a static getter and is shared by all viewers. After more than
    // 100 ms, polling with a zero-width rectangle returns false and leaves the colour. A valid
    // rectangle returns true and moves the colour to one of the steps 0, 16, ..., 128.
    rig.viewer->setOverlayRect(KuRect<int>(8, 8, 16, 16), "roi");
    rig.viewer->poll(); // starts the shared stopwatch when no viewer did yet
    const QColor before = Kqtg2dViewer::getBlinkColor();
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    rig.viewer->setOverlayRect(KuRect<int>(8, 8, 0, 16), "roi"); // invalid: no blink
    EXPECT_FALSE(rig.viewer->poll());
    EXPECT_EQ(Kqtg2dViewer::getBlinkColor(), before);
    rig.viewer->setOverlayRect(KuRect<int>(8, 8, 16, 16), "roi");
    EXPECT_TRUE(rig.viewer->poll());
    const QColor after = Kqtg2dViewer::getBlinkColor();
    EXPECT_NE(after, before);
    bool onTheWave = false;
    for (int v = 0; v <= 128; v += 16)
        onTheWave = onTheWave || after == kqt::blinkColor(v);
    EXPECT_TRUE(onTheWave);
}

TEST(Kqtg2dViewer, OverlayIsDrawnInTheBlinkColourAndDisappearsWhenEmpty)
{
    Rig rig(grayFormat(200, 150));
    rig.start(KuSize<int>(200, 150));
    KipImage image = displaytest::grayImage(200, 150);
    ASSERT_TRUE(rig.viewer->showImage(image));
    const QColor colour = Kqtg2dViewer::getBlinkColor();
    rig.viewer->setOverlayRect(KuRect<int>(100, 60, 50, 40), "roi");
    QImage shown = rig.viewer->grab().toImage();
    // The outline is drawn in the current blink colour, so its corner (100,60) has that colour
    // while (120,80) inside keeps the image's grey. A zero-width rectangle removes it, and
    // (100,60) shows the image again.
    EXPECT_EQ(shown.pixel(100, 60), colour.rgb());
    EXPECT_EQ(shown.pixel(120, 80), qRgb(displaytest::grayValue(120, 80), displaytest::grayValue(120, 80),
                                         displaytest::grayValue(120, 80))); // inside untouched
    rig.viewer->setOverlayRect(KuRect<int>(100, 60, 0, 40), "roi");
    shown = rig.viewer->grab().toImage();
    const int v = displaytest::grayValue(100, 60);
    EXPECT_EQ(shown.pixel(100, 60), qRgb(v, v, v));
}

// If the conversion into a locked surface throws, the exception leaves showImage but the surface
// is unlocked again, with equal lock and unlock counts. The next frame then converts normally and
// nothing is logged as ignored.
TEST(Kqtg2dViewer, ConverterFailureLeavesTheSurfaceUnlocked)
{
    RegisteredFactory sdl(Kqtg2dViewer::SDL);
    Rig rig(grayFormat(32, 16), Kqtg2dViewer::SDL);
    rig.start(KuSize<int>(32, 16));
    ASSERT_NE(rig.fakeScreen(), nullptr);
    displaytest::FakeSurface* surface = rig.fakeScreen()->lastSurface;
    ASSERT_NE(surface, nullptr);
    // Data shorter than the surface's rows: the conversion throws.
    KipImage bad(grayFormat(32, 16), 32, KipImage::Buffer(32 * 16));
    bad.getDataBuffer().setActualLength(10);
    KuTestLogCapture log;
    EXPECT_THROW(rig.viewer->showImage(bad), KxKipConverter);
    EXPECT_FALSE(surface->isLocked());
    EXPECT_EQ(surface->locks, surface->unlocks);
    KipImage good = displaytest::grayImage(32, 16);
    EXPECT_TRUE(rig.viewer->showImage(good));
    EXPECT_TRUE(linesWith(log, "ignoring viewer").empty());
}

// The draw's source rectangle keeps the full 72x28 size but starts at y -0.5 for one field: FIELD1
// on an unmirrored grey entry, FIELD0 on a vertically mirrored one. Horizontal mirroring changes
// nothing, and no field bits or both fields give 0.
TEST(Kqtg2dViewer, SingleFieldsAreShiftedHalfALine)
{
    struct Case
    {
        uint32_t field;
        uint32_t mirror; // mirror bits of the screen's grey entry
        double y;
    };
    const Case cases[] = {
        {0, 0, 0.0},
        {kip::INTERLACED_FIELD0, 0, 0.0},
        {kip::INTERLACED_FIELD1, 0, -0.5},
        {kip::INTERLACED_FIELD1, kip::VERTICAL_MIRRORED, 0.0},
        {kip::INTERLACED_FIELD0, kip::VERTICAL_MIRRORED, -0.5},
        {kip::INTERLACED_FIELD01, 0, 0.0},
        {kip::INTERLACED_FIELD1, kip::HORIZONTAL_MIRRORED, -0.5},
    };
    for (const Case& c : cases) {
        RegisteredFactory d3d9(Kqtg2dViewer::D3D9);
        // The fake screen offers only this grey format, so its mirror bits become the surface's,
        // as the check on the low two modifier bits shows.
        d3d9.factory->script.formats = {KipImageFormat(kip::GRAY_8_BYTE, c.mirror, KuSize<int>(1, 1))};
        Rig rig(grayFormat(72, 28, c.field), Kqtg2dViewer::D3D9);
        rig.start(KuSize<int>(72, 28));
        KipImage image = displaytest::grayImage(72, 28, c.field);
        ASSERT_TRUE(rig.viewer->showImage(image));
        EXPECT_EQ(rig.viewer->getcrFormat().getModifier() & 3u, c.mirror);
        rig.viewer->grab();
        ASSERT_FALSE(rig.fakeScreen()->drawnSources.empty());
        const KuRect<double> source = rig.fakeScreen()->drawnSources.back();
        EXPECT_EQ(source.y(), c.y) << c.field << " " << c.mirror;
        EXPECT_EQ(source.height(), 28.0);
        EXPECT_EQ(source.width(), 72.0);
    }
}

TEST(Kqtg2dViewer, FailedDrawIsRepairedPerRenderer)
{
    struct Case
    {
        Kqtg2dViewer::eRenderer renderer;
        bool drawFails;
        bool surfaceKept;
        int listRebuilds;
    };
    // Each failed draw is logged once as "draw failed". D3D9 and BUNNY drop the surface and the
    // fake counts one format-list update; DDRAW7 drops it with two. SDL keeps the surface with one
    // update.
    const Case cases[] = {
        {Kqtg2dViewer::D3D9, true, false, 1},  {Kqtg2dViewer::BUNNY, true, false, 1},
        {Kqtg2dViewer::DDRAW7, true, false, 2}, {Kqtg2dViewer::SDL, true, true, 1},
        {Kqtg2dViewer::SDL, false, true, 1}, // a failed present on SDL: logged, surface kept
    };
    for (const Case& c : cases) {
        RegisteredFactory factory(c.renderer);
        factory.factory->script.drawResult = !c.drawFails;
        // Present fails in every case here, so the last SDL case, whose draw succeeds, shows that
        // a failed present is logged the same way.
        factory.factory->script.presentResult = false;
        Rig rig(grayFormat(16, 16), c.renderer);
        rig.start(KuSize<int>(16, 16));
        KipImage image = displaytest::grayImage(16, 16);
        ASSERT_TRUE(rig.viewer->showImage(image));
        KuTestLogCapture log;
        rig.viewer->grab();
        EXPECT_EQ(linesWith(log, "W Kqtg2dViewer::paintEvent draw failed").size(), 1u) << c.renderer;
        EXPECT_EQ(rig.viewer->getcrFormat().getColorFormat() != kip::UNDEFINED_COLORFORMAT, c.surfaceKept)
            << c.renderer;
        rig.fakeScreen()->getcrOffscreenSurfaceFormatList();
        EXPECT_EQ(rig.fakeScreen()->formatListUpdates, c.listRebuilds) << c.renderer;
        // The next paint re-creates a dropped surface from the kept image.
        const int created = rig.fakeScreen()->surfacesCreated;
        // A dropped surface is made again on the next paint from the image still held, adding one
        // surface; a kept surface is reused.
        rig.viewer->grab();
        EXPECT_EQ(rig.fakeScreen()->surfacesCreated, created + (c.surfaceKept ? 0 : 1)) << c.renderer;
    }
}

// Records the frames the viewer renders.
class PostRenderSink : public KuCallbackSink<Kqtg2dViewerPostRenderCallback>
{
public:
    // Records the sender and frame size, then paints pixel (0,0), so the check can see that a
    // sink's drawing reaches the shown image.
    KuEmpty onCallback(const Kqtg2dViewerPostRenderCallback& record) override
    {
        ++calls;
        sender = record.sender;
        size = record.image->size();
        record.image->setPixel(0, 0, qRgb(1, 2, 3)); // sinks may paint
        return KuEmpty();
    }
    int calls = 0;
    Kqtg2dViewer* sender = nullptr;
    QSize size;
};

TEST(Kqtg2dViewer, PostRenderSinksSeeTheLockedFrame)
{
    Rig rig(grayFormat(40, 30));
    rig.start(KuSize<int>(40, 30));
    KipImage image = displaytest::grayImage(40, 30);
    ASSERT_TRUE(rig.viewer->showImage(image));
    PostRenderSink sink;
    // Sinks get the frame while it is locked, with the viewer as sender and the surface's size.
    // What they paint appears in the output, and the primary surface is unlocked again afterwards.
    rig.viewer->KuCallbackSource<Kqtg2dViewerPostRenderCallback>::connect(&sink, 1);
    const QImage shown = rig.viewer->grab().toImage();
    EXPECT_GE(sink.calls, 1);
    EXPECT_EQ(sink.sender, rig.viewer);
    EXPECT_EQ(sink.size, QSize(40, 30));
    EXPECT_EQ(shown.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_FALSE(rig.viewer->getScreen()->getPrimarySurface()->isLocked());
}

TEST(Kqtg2dViewer, SdlRightButtonReleaseIsARightClick)
{
    RegisteredFactory sdl(Kqtg2dViewer::SDL);
    Rig rig(grayFormat(32, 32), Kqtg2dViewer::SDL);
    rig.start(KuSize<int>(32, 32));
    int clicks = 0;
    QObject::connect(rig.viewer, &Kqtg2dViewer::signalMouseClickedRight,
                     [&](Kqtg2dViewer* v, QPoint) { clicks += v == rig.viewer; });
    // Only a released right button is a right click, whether the event goes to dispatchSdlEvent
    // directly or arrives through the SDL screen's event callback.
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.x = 4;
    e.button.y = 5;
    dispatchSdlEvent(rig.viewer, &e);
    EXPECT_EQ(clicks, 1);
    e.button.button = SDL_BUTTON_LEFT;
    dispatchSdlEvent(rig.viewer, &e);
    EXPECT_EQ(clicks, 1);
    // Through the SDL screen's event source, as the screen reports its window events.
    e.button.button = SDL_BUTTON_RIGHT;
    rig.fakeScreen()->KuCallbackSource<Kg2dScreenSdlEventCallback>::call(Kg2dScreenSdlEventPayload{&e});
    EXPECT_EQ(clicks, 2);
}

TEST(Kqtg2dViewer, F8SwitchesBetweenDirect3DAndTheTestScreen)
{
    RegisteredFactory d3d9(Kqtg2dViewer::D3D9);
    RegisteredFactory bunny(Kqtg2dViewer::BUNNY);
    Rig rig(grayFormat(32, 32), Kqtg2dViewer::D3D9);
    rig.start(KuSize<int>(32, 32));
    struct Case
    {
        Qt::KeyboardModifiers modifiers;
        Kqtg2dViewer::eRenderer after;
    };
    // Plain F8 gives D3D9, and Shift+F8 gives BUNNY; pressing the same combination again keeps
    // that renderer. F8 is accepted each time, while other keys are left unaccepted for the
    // parent.
    const Case cases[] = {{Qt::NoModifier, Kqtg2dViewer::D3D9},
                          {Qt::ShiftModifier, Kqtg2dViewer::BUNNY},
                          {Qt::ShiftModifier, Kqtg2dViewer::BUNNY},
                          {Qt::NoModifier, Kqtg2dViewer::D3D9}};
    for (const Case& c : cases) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_F8, c.modifiers);
        QCoreApplication::sendEvent(rig.viewer, &key);
        EXPECT_TRUE(key.isAccepted());
        EXPECT_EQ(rig.viewer->getRenderer(), c.after);
    }
    QKeyEvent other(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier);
    QCoreApplication::sendEvent(rig.viewer, &other);
    EXPECT_FALSE(other.isAccepted());
}

TEST(Kqtg2dViewer, ReleaseReturnsToTheConstructedState)
{
    Rig rig(grayFormat(32, 32));
    rig.start(KuSize<int>(32, 32));
    KipImage image = displaytest::grayImage(32, 32);
    ASSERT_TRUE(rig.viewer->showImage(image));
    // releaseScreen drops the screen, the shown image, the display size and the surface format,
    // but keeps the converter. Without a screen canStretch is false, and starting again restores
    // both.
    rig.viewer->releaseScreen();
    EXPECT_EQ(rig.viewer->getScreen(), nullptr);
    EXPECT_FALSE(rig.viewer->isImageShown());
    EXPECT_EQ(rig.viewer->getDisplaySize(), KuSize<int>(0, 0));
    EXPECT_EQ(rig.viewer->getcrFormat().getColorFormat(), kip::UNDEFINED_COLORFORMAT);
    EXPECT_EQ(rig.viewer->getConverter(), &rig.converter);
    EXPECT_FALSE(rig.viewer->canStretch());
    // And up again.
    rig.start(KuSize<int>(32, 32));
    EXPECT_TRUE(rig.viewer->canStretch());
    EXPECT_TRUE(rig.viewer->showImage(image));
}

TEST(Kqtg2dViewer, ConverterFormatChangeRebuildsTheSurface)
{
    Rig rig(grayFormat(32, 32));
    rig.start(KuSize<int>(32, 32));
    int changes = 0;
    QObject::connect(rig.viewer, &Kqtg2dViewer::signalSurfaceFormatChanged, [&] { ++changes; });
    // A new source format on the converter rebuilds the surface at once: one format-change signal
    // and a 48x16 grey surface format.
    rig.converter.setSourceFormat(grayFormat(48, 16));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(rig.viewer->getcrFormat(), grayFormat(48, 16));
    // After the converter is gone from the viewer, its changes are not heard.
    rig.viewer->setConverter(nullptr);
    rig.converter.setSourceFormat(grayFormat(8, 8));
    EXPECT_EQ(changes, 1);
}

} // namespace
