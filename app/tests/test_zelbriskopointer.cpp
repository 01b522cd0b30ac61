// A small viewer keeps its size when the pointer comes over its picture and the status bar starts
// to show the pointer's "x,y", and the picture does not move under the pointer: a region marked
// right after the pointer came in, with the viewer menu's two right clicks, is the part that was
// dragged. Driven as the user goes: the pointer moved onto the picture, right clicks on the viewer.
#include "app/tests/roiviewerfixture.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"

#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <optional>
#include <string>

namespace {

class ZelBriskoPointer : public apptest::RoiViewer
{
protected:
    // The pointer moved to the viewer's window position, as the user moves it there.
    void pointTo(const QPoint& position)
    {
        Kqtg2dViewer* viewer = current().viewer;
        QCursor::setPos(viewer->mapToGlobal(position));
        QMouseEvent move(QEvent::MouseMove, QPointF(position), QPointF(viewer->mapToGlobal(position)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewer, &move);
        apptest::runWindowUntil(window.get(), [] { return false; }, 200);
    }
    // A right click where the pointer is, and the viewer menu's entry chosen (the menu closes).
    void rightClickAndChoose(const QPoint& position, const std::string& entry)
    {
        Kqtg2dViewer* viewer = current().viewer;
        pointTo(position);
        QTest::mouseClick(viewer, Qt::RightButton, Qt::NoModifier, position);
        QMenu* shownMenu = window->getViewerMenu();
        ASSERT_NE(shownMenu, nullptr) << "no viewer menu at " << position.x() << "," << position.y();
        for (QAction* action : shownMenu->actions()) {
            if (action->text().toStdString() == entry) {
                action->trigger();
                shownMenu->hide();
                return;
            }
        }
        FAIL() << "no entry \"" << entry << "\"";
    }
};

TEST_F(ZelBriskoPointer, ASmallViewerKeepsItsSizeAndTheMarkLandsWhereItWasDragged)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(0xFC12)));
    // a region of 100x80: a viewer narrower than its status bar's texts
    ASSERT_NO_FATAL_FAILURE(markRegion(100, 100, 199, 179));
    Kqtg2dScrollViewerWithStatusBar* viewerWindow = current().window;
    ASSERT_EQ(current().viewer->getcrFormat().getWidth(), 100u);
    ASSERT_EQ(current().viewer->getcrFormat().getHeight(), 80u);
    // the pointer away from the picture, the window at its size
    QCursor::setPos(window->frameGeometry().topLeft() - QPoint(50, 50));
    ASSERT_TRUE(moreFrames(3));
    const QSize before = viewerWindow->size();

    // 20x40 pixels of the region, as the picture lies before the pointer comes
    const std::optional<QPoint> from = onPixel(20, 20);
    const std::optional<QPoint> to = onPixel(39, 59);
    ASSERT_TRUE(from && to) << "the viewer shows no window position on the pixels";
    pointTo(*from);
    const QLabel* coordinates = viewerWindow->getStatusLabels()->coordinates;
    EXPECT_EQ(coordinates->text(), QStringLiteral("20,20")) << "the status bar does not show the pointer's pixel";
    ASSERT_TRUE(moreFrames(3));
    EXPECT_EQ(viewerWindow->size(), before) << "the viewer was " << before.width() << "x" << before.height()
                                            << " before the pointer came, " << viewerWindow->width() << "x"
                                            << viewerWindow->height() << " after";

    ASSERT_NO_FATAL_FAILURE(rightClickAndChoose(*from, "create ROI from here..."));
    ASSERT_NO_FATAL_FAILURE(rightClickAndChoose(*to, "set as User ROI"));
    ASSERT_TRUE(runUntil([&] {
        const KipImageFormat& f = current().viewer->getcrFormat();
        return f.getWidth() != 100u || f.getHeight() != 80u;
    }, 60000)) << "the viewer did not change to the region's size";
    const KipImageFormat& shownFormat = current().viewer->getcrFormat();
    EXPECT_EQ(shownFormat.getWidth(), 20u) << "dragged over 20 columns";
    EXPECT_EQ(shownFormat.getHeight(), 40u) << "dragged over 40 rows";
    EXPECT_TRUE(window->getGuiErrorText().empty()) << window->getGuiErrorText();
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

} // namespace
