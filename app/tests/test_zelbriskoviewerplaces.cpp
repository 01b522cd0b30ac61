// Where a camera's viewers open: right of the main window, the first four in a 2-by-2 grid, where
// that fits on the screen; where it would put one past the screen's edge, they open in the free
// part of the main window's screen beside the main window, made smaller where they must, each
// still showing its whole picture. The test desktop (appdesktop.cpp) has a 2560x1440 screen and a
// 1600x1000 one right of it.
#include "app/tests/roiviewerfixture.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "display/qt/kqtg2dscrollviewer.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Places
{
    const char* name;
    uint16_t product;
    size_t viewers;
    QSize screen; // the screen the main window is on
    bool usual;   // the viewers fit at their usual places
};

// The window over a camera, opened on the test desktop's screen of a size.
class OnAScreen : public apptest::RoiViewer
{
protected:
    // The main window 20 pixels below the top of the free part of the screen of that size, and
    // the camera opened in it; free: that free part.
    void openOnScreen(const QSize& size, uint16_t product, QRect& free)
    {
        const QScreen* screen = nullptr;
        for (const QScreen* s : QGuiApplication::screens())
            if (s->geometry().size() == size)
                screen = s;
        ASSERT_NE(screen, nullptr) << "no " << size.width() << "x" << size.height()
                                   << " screen: the test desktop of app/tests/offscreen-desktop.json is not in effect";
        free = screen->availableGeometry();
        makeWindow();
        window->show();
        const QPoint at = free.topLeft() + QPoint(0, 20);
        window->move(at);
        ASSERT_TRUE(runUntil([&] { return window->frameGeometry().topLeft() == at; }, 5000));
        window->openDevice(plugUsb(product));
        ASSERT_NE(window->getDevice(), nullptr);
    }
};

class ZelBriskoViewerPlaces : public OnAScreen, public ::testing::WithParamInterface<Places>
{
};

TEST_P(ZelBriskoViewerPlaces, OpenOnTheMainWindowsScreen)
{
    const Places& c = GetParam();
    const apptest::BoxAnswer answer;
    QRect free;
    ASSERT_NO_FATAL_FAILURE(openOnScreen(c.screen, c.product, free));
    const std::vector<ZelBrisko::tViewer>& viewers = window->getViewers();
    ASSERT_EQ(viewers.size(), c.viewers);
    // every viewer shown with its picture, as the window system has placed it
    ASSERT_TRUE(runUntil([&] {
        for (const ZelBrisko::tViewer& v : viewers)
            if (!v.window->isVisible() || v.viewer->getDisplaySize().width() < 1)
                return false;
        return true;
    }, 60000));
    apptest::runWindowUntil(window.get(), [] { return false; }, 200);

    const QRect main = window->frameGeometry();
    for (size_t i = 0; i < viewers.size(); ++i) {
        const ZelBrisko::tViewer& v = viewers[i];
        const QRect at = v.window->frameGeometry();
        const auto where = [&] {
            std::ostringstream s;
            s << "viewer " << i << " at (" << at.x() << ", " << at.y() << ") " << at.width() << "x" << at.height()
              << ", the screen (" << free.x() << ", " << free.y() << ") " << free.width() << "x" << free.height()
              << ", the main window (" << main.x() << ", " << main.y() << ") " << main.width() << "x" << main.height();
            return s.str();
        };
        EXPECT_TRUE(free.contains(at)) << where();
        EXPECT_FALSE(at.intersects(main)) << where();
        for (size_t j = 0; j < i; ++j)
            EXPECT_FALSE(at.intersects(viewers[j].window->frameGeometry())) << where() << " covers viewer " << j;
        // the whole picture in the window
        const QSize viewport = v.window->getScrollViewer()->viewport()->size();
        EXPECT_LE(v.viewer->getDisplaySize().width(), viewport.width()) << where();
        EXPECT_LE(v.viewer->getDisplaySize().height(), viewport.height()) << where();
        if (c.usual) {
            // right of the main window in a 2-by-2 grid of the first viewer's size, at the
            // picture's own size
            const QSize cell = viewers.front().window->frameGeometry().size();
            const QPoint usual =
                QPoint(main.right() + 1, main.top()) + QPoint(i % 2 ? cell.width() : 0, i >= 2 ? cell.height() : 0);
            EXPECT_EQ(at.topLeft(), usual) << where();
            EXPECT_EQ(v.window->getStatusLabels()->viewerMode->text().toStdString(), "1:1") << where();
        }
    }
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

// The four-port FPGA camera's viewers (752x502 each with their frames) do not fit right of the
// main window on the smaller screen; on the larger one they do, and so does one viewer on either.
INSTANTIATE_TEST_SUITE_P(
    Screens, ZelBriskoViewerPlaces,
    ::testing::Values(Places{"FourPortsOnTheSmallerScreen", 0xFC00, 4, QSize(1600, 1000), false},
                      Places{"FourPortsOnTheLargerScreen", 0xFC00, 4, QSize(2560, 1440), true},
                      Places{"OnePortOnTheSmallerScreen", 0xFC12, 1, QSize(1600, 1000), true}),
    [](const ::testing::TestParamInfo<Places>& info) { return std::string(info.param.name); });

// The four-port camera on the smaller screen: a region on port #1, then its full-size format
// "Gray8": port #1's viewer grows back, within its cell, over no other viewer and on the screen.
using ZelBriskoGrownViewer = OnAScreen;

TEST_F(ZelBriskoGrownViewer, StaysInItsCellBackFromARegion)
{
    const apptest::BoxAnswer answer;
    QRect free;
    ASSERT_NO_FATAL_FAILURE(openOnScreen(QSize(1600, 1000), 0xFC00, free));
    const std::vector<ZelBrisko::tViewer>& viewers = window->getViewers();
    ASSERT_EQ(viewers.size(), 4u);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(runUntil([&] {
        for (const ZelBrisko::tViewer& v : viewers)
            if (!v.window->isVisible() || !v.viewer->isImageShown() || v.frameCounter < 2)
                return false;
        return true;
    }, 60000));
    // port #1 chosen, as a click on its viewer chooses it
    viewers.front().window->activateWindow();
    emit viewers.front().viewer->signalFocusIn(viewers.front().viewer);
    ASSERT_TRUE(runUntil([&] { return current().portId == 1u; }, 60000));
    const auto noneCovered = [&](const char* step) {
        for (size_t i = 0; i < viewers.size(); ++i) {
            const QRect at = viewers[i].window->frameGeometry();
            EXPECT_TRUE(free.contains(at)) << step << ": port #" << viewers[i].portId << " at (" << at.x() << ", "
                                           << at.y() << ") " << at.width() << "x" << at.height();
            for (size_t j = 0; j < i; ++j) {
                const QRect other = viewers[j].window->frameGeometry();
                EXPECT_FALSE(at.intersects(other))
                    << step << ": port #" << viewers[i].portId << " at (" << at.x() << ", " << at.y() << ") "
                    << at.width() << "x" << at.height() << " and port #" << viewers[j].portId << " at (" << other.x()
                    << ", " << other.y() << ") " << other.width() << "x" << other.height() << " overlap";
            }
        }
    };
    noneCovered("opened");
    const QSize full = viewers.front().window->size();
    // the other viewers hidden while port #1's menu is used: without a window manager one of them
    // takes the focus when a menu closes, and with it the current port; shown again at their places
    const auto others = [&](bool shown) {
        for (size_t i = 1; i < viewers.size(); ++i)
            viewers[i].window->setVisible(shown);
        apptest::runWindowUntil(window.get(), [] { return false; }, 200);
    };
    others(false);
    ASSERT_NO_FATAL_FAILURE(markRegion(100, 100, 199, 179));
    ASSERT_EQ(current().portId, 1u);
    others(true);
    noneCovered("a region on port #1");
    ASSERT_NO_FATAL_FAILURE(chooseInBox("Gray8"));
    noneCovered("\"Gray8\" after the region");
    EXPECT_EQ(viewers.front().window->size(), full) << "port #1's viewer did not come back to its size";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

} // namespace
