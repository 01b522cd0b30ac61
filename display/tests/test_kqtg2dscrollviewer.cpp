// The scroll viewer and the status-bar window: sizing, zoom, scrolling, keys and labels.
#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "display/tests/displaytestsupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QWheelEvent>

namespace {

using displaytest::RegisteredFactory;

// Helper that builds an 8-bit gray format of the given size; the modifier defaults to 0.
KipImageFormat grayFormat(int w, int h, uint32_t modifier = 0)
{
    return KipImageFormat(kip::GRAY_8_BYTE, modifier, KuSize<int>(w, h));
}

// A scroll viewer of its own (no status-bar window) with a viewer for images of the format.
struct Scroll
{
    // Build order: the labels are wired first, and the source format is set before any viewer
    // exists. The renderer and converter are set before `initScreen`, and `resizeProp(1, 1, …)`
    // then makes the content the source size at 1:1.
    explicit Scroll(const KipImageFormat& source, const QSize& size = QSize(640, 480),
                    Kqtg2dViewer::eRenderer renderer = Kqtg2dViewer::QTIMAGE)
    {
        displaytest::app();
        labels.viewerMode = &mode;
        labels.coordinates = &coordinates;
        converter.setSourceFormat(source);
        // Created without a parent, so the unique_ptr owns it; the viewer is a child of its
        // viewport and is deleted with it.
        scroll = std::make_unique<Kqtg2dScrollViewer>(nullptr, &labels);
        scroll->resize(size);
        scroll->show(); // lays the viewport out before the viewer takes its size
        viewer = new Kqtg2dViewer(scroll->viewport(), &labels);
        viewer->setRenderer(renderer);
        viewer->setConverter(&converter);
        scroll->setViewer(viewer);
        viewer->initScreen();
        scroll->resizeProp(1, 1, true);
        // Resize events are heard once the content is known: one that leaves the size as it was.
        scroll->resize(size + QSize(1, 0));
        scroll->resize(size);
    }
    // The delta goes on the vertical axis; 120 is one standard wheel notch. The position is given
    // in viewport coordinates, and the global position is mapped from it.
    void wheel(int delta, const QPoint& at = QPoint(10, 10))
    {
        QWheelEvent e(QPointF(at), QPointF(scroll->viewport()->mapToGlobal(at)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(scroll->viewport(), &e);
    }
    // Sent to the scroll viewer itself. The return value tells the tests which keys it handles and
    // which it leaves to its parent.
    bool key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent e(QEvent::KeyPress, key, modifiers);
        QCoreApplication::sendEvent(scroll.get(), &e);
        return e.isAccepted();
    }

    // Members are destroyed in reverse order, so `scroll`, and the viewer inside it, go before the
    // converter and labels they point to.
    displaytest::AppFirst appFirst;
    KipImageConverter converter;
    QLabel mode;
    QLabel coordinates;
    Kqtg2dScrollViewerWithStatusBar::StatusLabels labels;
    std::unique_ptr<Kqtg2dScrollViewer> scroll;
    Kqtg2dViewer* viewer = nullptr; // a child of the viewport
};

// Each notch is one step of an eighth of an octave, giving a factor of 2^(step/8). Four notches
// give 2^0.5 ≈ 1.414. Four plus 21 would be step 25, but the step stops at 24, which is a factor
// of 8, so 640 becomes 5120. Fifty notches back stop at -24, a factor of 1/8, giving 80x60.
TEST(Kqtg2dScrollViewer, WheelZoomsInEighthOctavesBetweenOneEighthAndEight)
{
    Scroll s(grayFormat(640, 480));
    EXPECT_EQ(s.scroll->getZoomStep(), 0);
    for (int i = 0; i < 4; ++i)
        s.wheel(120);
    EXPECT_EQ(s.mode.text(), "1.414x zoom");
    EXPECT_EQ(s.viewer->getDisplaySize(), Kqtg2dScrollViewer::scaleSize(KuSize<int>(640, 480), std::sqrt(2.0)));
    for (int i = 0; i < 21; ++i)
        s.wheel(120);
    EXPECT_EQ(s.scroll->getZoomStep(), 24);
    EXPECT_EQ(s.mode.text(), "8.000x zoom");
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(5120, 3840));
    s.wheel(0); // no delta: no step
    EXPECT_EQ(s.scroll->getZoomStep(), 24);
    for (int i = 0; i < 50; ++i)
        s.wheel(-120);
    EXPECT_EQ(s.scroll->getZoomStep(), -24);
    EXPECT_EQ(s.mode.text(), "0.125x zoom");
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(80, 60));
    EXPECT_EQ(s.scroll->getViewerMode(), Kqtg2dScrollViewer::MODE_ZOOM);
}

// Eight notches give step 8, a factor of 2 (1280x960). The image point under the cursor at
// (200,150) must move by less than half an image pixel.
TEST(Kqtg2dScrollViewer, WheelKeepsTheImagePointUnderTheCursor)
{
    Scroll s(grayFormat(640, 480));
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(s.viewer->showImage(image));
    const QPoint cursor(200, 150);
    const KuPoint<double> before = s.viewer->mapWindowToImage(cursor, 2);
    for (int i = 0; i < 8; ++i) // factor 2
        s.wheel(120, cursor);
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(1280, 960));
    const KuPoint<double> after = s.viewer->mapWindowToImage(cursor, 2);
    EXPECT_NEAR(after.x(), before.x(), 0.5);
    EXPECT_NEAR(after.y(), before.y(), 0.5);
}

// Key n sets the content to n/2 times the source size: 1 gives half (320x240), 2 gives 1:1, and 3,
// 4 and 5 give 2x, 3x and 4x. The base size and the size hint follow the content.
TEST(Kqtg2dScrollViewer, NumberKeysSetProportions)
{
    struct Case
    {
        int key;
        KuSize<int> content;
    };
    const Case cases[] = {{Qt::Key_1, {320, 240}}, {Qt::Key_2, {640, 480}}, {Qt::Key_3, {1280, 960}},
                          {Qt::Key_4, {1920, 1440}}, {Qt::Key_5, {2560, 1920}}};
    Scroll s(grayFormat(640, 480));
    for (const Case& c : cases) {
        EXPECT_TRUE(s.key(c.key));
        EXPECT_EQ(s.scroll->getContentSize(), c.content) << c.key;
        EXPECT_EQ(s.viewer->getDisplaySize(), c.content) << c.key;
        EXPECT_EQ(s.scroll->getBaseSize(), c.content);
        EXPECT_EQ(s.scroll->sizeHint(), QSize(c.content.width(), c.content.height()));
    }
    EXPECT_FALSE(s.key(Qt::Key_6)); // left to the parent
}

// A single field of 720x288 with a 4:3 aspect: key 2 doubles the lines to 576 and takes the width
// from the aspect, 576 × 4/3 = 768. Key 1 halves both, giving 384x288.
TEST(Kqtg2dScrollViewer, DisplayAspectAndSingleFields)
{
    Scroll s(grayFormat(720, 288, kip::INTERLACED_FIELD0));
    s.scroll->setDisplayAspect(4, 3);
    EXPECT_TRUE(s.key(Qt::Key_2));
    EXPECT_EQ(s.scroll->getContentSize(), KuSize<int>(768, 576));
    EXPECT_TRUE(s.key(Qt::Key_1));
    EXPECT_EQ(s.scroll->getContentSize(), KuSize<int>(384, 288));
    s.scroll->setDisplayAspect(0, 0); // off: the field's lines doubled, the width too
    EXPECT_TRUE(s.key(Qt::Key_2));
    EXPECT_EQ(s.scroll->getContentSize(), KuSize<int>(1440, 576));
}

// Key 1 gives 320x240 inside a 640x480 viewport. The centring offset is -(640−320)/2 = -160 and
// -(480−240)/2 = -120, so the image spans x 160–480. Pixels (100,100) and (500,400) fall outside
// it and show the grey background.
TEST(Kqtg2dScrollViewer, SmallImageIsCentredByANegativeOffset)
{
    Scroll s(grayFormat(640, 480));
    EXPECT_TRUE(s.key(Qt::Key_1));
    const QSize viewport = s.scroll->viewport()->size();
    ASSERT_EQ(viewport, QSize(640, 480));
    EXPECT_EQ(s.viewer->getDisplayOffset(), KuPoint<int>(-160, -120));
    EXPECT_EQ(s.scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(s.viewer->size(), viewport); // the viewer always covers the viewport
    KipImage image = displaytest::grayImage(640, 480);
    ASSERT_TRUE(s.viewer->showImage(image));
    const QImage shown = s.viewer->grab().toImage();
    EXPECT_EQ(shown.pixel(100, 100), qRgb(128, 128, 128));
    EXPECT_EQ(shown.pixel(500, 400), qRgb(128, 128, 128));
}

// Key 3 gives 1280x960 content in a 640x480 viewport, so both bars have range, and their values
// become the display offset.
TEST(Kqtg2dScrollViewer, LargeImageScrollsByBarsAndDragging)
{
    Scroll s(grayFormat(640, 480));
    EXPECT_TRUE(s.key(Qt::Key_3)); // 1280 x 960 in 640 x 480
    QScrollBar* h = s.scroll->horizontalScrollBar();
    QScrollBar* v = s.scroll->verticalScrollBar();
    EXPECT_GT(h->maximum(), 0);
    EXPECT_EQ(h->pageStep(), s.scroll->viewport()->width());
    h->setValue(100);
    v->setValue(50);
    EXPECT_EQ(s.viewer->getDisplayOffset(), KuPoint<int>(100, 50));
    const QPointF start(300, 200);
    QMouseEvent press(QEvent::MouseButtonPress, start, start, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.scroll->viewport(), &press);
    const QPointF to(290, 195);
    QMouseEvent move(QEvent::MouseMove, to, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s.scroll->viewport(), &move);
    // The drag moved the cursor by (-10, -5), and the view scrolls the opposite way: 100+10 = 110
    // and 50+5 = 55.
    EXPECT_EQ(h->value(), 110);
    EXPECT_EQ(v->value(), 55);
    EXPECT_EQ(s.viewer->getDisplayOffset(), KuPoint<int>(110, 55));
}

// Fitting 640x480 into a 320x480 window scales both sides by 0.5, giving 320x240, and the mode
// switches to resize. One wheel notch then gives zoom mode at step 1, and a later resize keeps
// that zoomed size. Triggering the first action returns to step 0 and 640x480.
TEST(Kqtg2dScrollViewer, ModeLabelsAndToolTips)
{
    Scroll s(grayFormat(640, 480));
    EXPECT_EQ(s.scroll->getViewerMode(), Kqtg2dScrollViewer::MODE_ONE_TO_ONE);
    EXPECT_EQ(s.mode.text(), "1:1");
    EXPECT_EQ(s.mode.toolTip(), "viewer mode\n\n\"1:1\": image is displayed in original size\n"
                                "\"resize\": image is resized to fit the window\n"
                                "\"zoom\": image is zoomed by scroll wheel");
    // The window narrower than the image it showed 1:1: the image is fitted.
    s.scroll->resize(320, 480);
    EXPECT_EQ(s.scroll->getViewerMode(), Kqtg2dScrollViewer::MODE_RESIZE);
    EXPECT_EQ(s.mode.text(), "resize");
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(320, 240));
    EXPECT_EQ(s.scroll->getFitSize(), KuSize<int>(320, 480));
    // After a wheel zoom a resize keeps the zoom.
    s.wheel(120);
    EXPECT_EQ(s.scroll->getViewerMode(), Kqtg2dScrollViewer::MODE_ZOOM);
    const KuSize<int> zoomed = s.viewer->getDisplaySize();
    s.scroll->resize(400, 480);
    EXPECT_EQ(s.viewer->getDisplaySize(), zoomed);
    EXPECT_EQ(s.scroll->getZoomStep(), 1);
    // "zoom 1x" goes back to the content size.
    const QList<QAction*> actions = s.scroll->getActions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "zoom 1x");
    EXPECT_EQ(actions[1]->text(), "fit to contents");
    actions[0]->trigger();
    EXPECT_EQ(s.scroll->getZoomStep(), 0);
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(640, 480));
}

// The SDL factory's script is set to not scalable, so the viewer gets a screen that cannot
// stretch. The mode becomes fixed, there are no zoom actions, and the scroll bars are off. Key 3
// is still accepted but leaves the content at 320x200 rather than 640x400.
TEST(Kqtg2dScrollViewer, NonScalableScreenIsFixed)
{
    RegisteredFactory sdl(Kqtg2dViewer::SDL);
    sdl.factory->script.scalable = false;
    Scroll s(grayFormat(320, 200), QSize(640, 480), Kqtg2dViewer::SDL);
    ASSERT_EQ(s.viewer->getRenderer(), Kqtg2dViewer::SDL);
    EXPECT_EQ(s.scroll->getViewerMode(), Kqtg2dScrollViewer::MODE_FIXED);
    EXPECT_EQ(s.mode.text(), "fixed");
    EXPECT_EQ(s.mode.toolTip(), "viewer mode\n\n\"fixed\": stretch is not supported");
    EXPECT_TRUE(s.scroll->getActions().isEmpty());
    EXPECT_EQ(s.scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Wheel and proportions change nothing: the image keeps its size.
    s.wheel(120);
    EXPECT_EQ(s.scroll->getZoomStep(), 0);
    EXPECT_TRUE(s.key(Qt::Key_3));
    EXPECT_EQ(s.scroll->getContentSize(), KuSize<int>(320, 200));
    EXPECT_EQ(s.viewer->getDisplaySize(), KuSize<int>(320, 200));
}

// A 4x2 source with an aspect that has a zero side, or at a proportion of 1/4, comes out with a
// zero side; at 1/4 the height drops to 0 and the result is 1x0. The content and base size report
// that size, no image is shown, and a later window resize leaves the content unchanged.
TEST(Kqtg2dScrollViewer, ZeroContentSkipsTheFit)
{
    struct Case
    {
        int aspectX, aspectY, num, den;
        KuSize<int> content;
    };
    const Case cases[] = {
        {4, 0, 1, 1, {0, 2}}, // aspect (x, 0)
        {0, 3, 1, 1, {0, 2}},
        {0, 0, 1, 4, {1, 0}}, // a target too small for the proportion
    };
    for (const Case& c : cases) {
        Scroll s(grayFormat(4, 2));
        s.wheel(120); // mode 4: the next resizeProp keeps zoom and window
        s.scroll->setDisplayAspect(c.aspectX, c.aspectY);
        s.scroll->resizeProp(c.num, c.den, boost::logic::indeterminate);
        EXPECT_EQ(s.scroll->getContentSize(), c.content);
        EXPECT_EQ(s.scroll->getBaseSize(), c.content);
        EXPECT_FALSE(s.viewer->isImageShown());
        s.scroll->resize(300, 200); // and a resize with the zero content
        EXPECT_EQ(s.scroll->getContentSize(), c.content);
    }
}

// Shift+R makes the viewer treat raw Bayer data as gray, so its format turns into 8-bit gray;
// plain R turns this off. Both keys are accepted.
TEST(Kqtg2dScrollViewer, RawBayerKey)
{
    Scroll s(KipImageFormat(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(64, 32)));
    EXPECT_TRUE(s.key(Qt::Key_R, Qt::ShiftModifier));
    EXPECT_TRUE(s.viewer->getRawBayerAsGray());
    EXPECT_EQ(s.viewer->getcrFormat().getColorFormat(), kip::GRAY_8_BYTE);
    EXPECT_TRUE(s.key(Qt::Key_R));
    EXPECT_FALSE(s.viewer->getRawBayerAsGray());
}

// A scroll viewer with null labels, and a viewer without a converter, has no target sizes, so
// `resizeProp` throws `std::out_of_range`.
TEST(Kqtg2dScrollViewer, EmptyTargetListIsAnOutOfRangeError)
{
    displaytest::app();
    Kqtg2dScrollViewer scroll(nullptr, nullptr);
    auto* viewer = new Kqtg2dViewer(scroll.viewport(), nullptr);
    scroll.setViewer(viewer); // no converter: no targets
    EXPECT_THROW(scroll.resizeProp(1, 1, true), std::out_of_range);
}

// The window creates its four status labels with their tool tips, all parented to the status bar.
// Focus is passed down from the window to the scroll viewer, and to the viewer once `setViewer` is
// called.
TEST(Kqtg2dScrollViewerWithStatusBar, BuildsTheWindowAndFollowsTheImage)
{
    displaytest::app();
    KipImageConverter converter;
    converter.setSourceFormat(grayFormat(320, 240));
    Kqtg2dScrollViewerWithStatusBar window;
    Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = window.getStatusLabels();
    ASSERT_NE(labels->coordinates, nullptr);
    EXPECT_EQ(labels->coordinates->toolTip(), "pixel coordinate of mouse cursor");
    EXPECT_EQ(labels->frameCount->toolTip(), "current frame count");
    EXPECT_EQ(labels->framesDropped->toolTip(), "number of frames dropped since last grabber start");
    for (QLabel* label : {labels->coordinates, labels->frameCount, labels->framesDropped, labels->viewerMode})
        EXPECT_EQ(label->parentWidget(), window.getStatusBar());
    Kqtg2dScrollViewer* scroll = window.getScrollViewer();
    EXPECT_EQ(window.focusProxy(), scroll);

    auto* viewer = new Kqtg2dViewer(scroll->viewport(), labels);
    scroll->setViewer(viewer);
    EXPECT_EQ(scroll->focusProxy(), viewer);
    viewer->setRenderer(Kqtg2dViewer::QTIMAGE);
    viewer->setConverter(&converter);
    window.show();
    viewer->initScreen();
    scroll->resizeProp(1, 1, true);
    EXPECT_EQ(labels->viewerMode->toolTip().left(11), "viewer mode");

    // A fixed window is the image plus the status bar.
    const int barHeight = window.getStatusBar()->sizeHint().height(); // taken before the grip goes
    // True fixes the window at the image size plus the bar height and turns off the size grip.
    // False lifts the maximum size to `QWIDGETSIZE_MAX` and turns the grip back on.
    window.slotAdjustSize(true);
    EXPECT_EQ(window.size(), QSize(320, 240 + barHeight));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_FALSE(window.getStatusBar()->isSizeGripEnabled());
    window.slotAdjustSize(false);
    EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_TRUE(window.getStatusBar()->isSizeGripEnabled());

    // Escape closes the window.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape sent to the scroll viewer is accepted and hides the whole window.
    QCoreApplication::sendEvent(scroll, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_FALSE(window.isVisible());
    // Detaches the viewer from the converter while both still exist, the same step `ShownWindow`'s
    // destructor takes.
    viewer->setConverter(nullptr);
}

// A shown status-bar window with a viewer for images of the format, sized to them.
struct ShownWindow
{
    // Same build order as the previous test: viewer, renderer and converter are set, the window is
    // shown, then `initScreen` and `resizeProp` at 1:1.
    explicit ShownWindow(const KipImageFormat& source)
    {
        displaytest::app();
        converter.setSourceFormat(source);
        Kqtg2dScrollViewer* scroll = window.getScrollViewer();
        viewer = new Kqtg2dViewer(scroll->viewport(), window.getStatusLabels());
        scroll->setViewer(viewer);
        viewer->setRenderer(Kqtg2dViewer::QTIMAGE);
        viewer->setConverter(&converter);
        window.show();
        viewer->initScreen();
        scroll->resizeProp(1, 1, true);
    }
    // `converter` is declared before `window`, so it outlives the window; the viewer is detached
    // from it first.
    ~ShownWindow() { viewer->setConverter(nullptr); }

    KipImageConverter converter;
    Kqtg2dScrollViewerWithStatusBar window;
    Kqtg2dViewer* viewer = nullptr; // a child of the window
};

// A window that shows a picture at its own size follows a new picture's size: also a small one
// shown in a window larger than it (a window has a least size); the window holds the new picture.
TEST(Kqtg2dScrollViewerWithStatusBar, APictureShownAtItsOwnSizeTakesTheNextPicturesSize)
{
    // The 40x30 picture sits in a window wider than itself, shown at 1.000x zoom.
    ShownWindow shown(grayFormat(40, 30));
    Kqtg2dScrollViewerWithStatusBar& window = shown.window;
    Kqtg2dScrollViewer* scroll = window.getScrollViewer();
    Kqtg2dViewer* viewer = shown.viewer;
    ASSERT_GT(scroll->width(), 40) << "the window is no larger than the small picture";
    EXPECT_EQ(viewer->getDisplaySize(), KuSize<int>(40, 30));
    EXPECT_EQ(window.getStatusLabels()->viewerMode->text(), "1.000x zoom");

    // Changing only the converter's source format resizes the viewer to 320x240 and updates the
    // size hint. The window grows to at least that size with no further calls.
    shown.converter.setSourceFormat(grayFormat(320, 240));
    EXPECT_EQ(viewer->getDisplaySize(), KuSize<int>(320, 240));
    EXPECT_EQ(scroll->sizeHint(), QSize(320, 240));
    EXPECT_GE(window.size().width(), 320);
    EXPECT_GE(window.size().height(), 240);
}

// A picture larger than the screen: the window takes the screen's size, not more, and shows the
// picture at its own size with scroll bars.
TEST(Kqtg2dScrollViewerWithStatusBar, StaysWithinTheScreen)
{
    // The picture is 200x100 larger than the available screen area. The window's frame must stay
    // within the screen while the viewer keeps the full picture size, so both scroll bars get a
    // range.
    displaytest::app();
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    ShownWindow shown(grayFormat(screen.width() + 200, screen.height() + 100));
    Kqtg2dScrollViewerWithStatusBar& window = shown.window;
    Kqtg2dScrollViewer* scroll = window.getScrollViewer();
    Kqtg2dViewer* viewer = shown.viewer;
    EXPECT_LE(window.frameGeometry().width(), screen.width());
    EXPECT_LE(window.frameGeometry().height(), screen.height());
    EXPECT_EQ(viewer->getDisplaySize(), KuSize<int>(screen.width() + 200, screen.height() + 100));
    EXPECT_GT(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(window.getStatusLabels()->viewerMode->text(), "1.000x zoom");
}

} // namespace
