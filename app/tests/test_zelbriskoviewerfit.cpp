// The viewer shows what the user chose as its status bar says: after a region, however small, the
// whole picture chosen in the format box is shown at the zoom the status bar names; and a region's
// labels are drawn whole inside the viewer, also where the region meets the picture's edges.
#include "app/tests/roiviewerfixture.h"
#include "display/qt/kqtconversions.h"
#include "display/qt/kqtg2dscrollviewer.h"
#include "display/screens/kg2dscreen.h"
#include "display/screens/kg2dsurface.h"
#include "grabber/kgrbproperty.h"
#include "image/kipimageconverter.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>

#include <optional>
#include <string>
#include <vector>

namespace {

// A region marked from pixel (x0, y0) to (x1, y1) of the whole picture.
struct Marked
{
    const char* name;
    int x0, y0, x1, y1;
};

class ZelBriskoViewerFit : public apptest::RoiViewer
{
protected:
    // The FPGA camera grabbing its whole picture, the region marked and set, then the whole
    // picture chosen again in the format box.
    void regionThenWhole(const Marked& c)
    {
        ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(0xFC12)));
        ASSERT_TRUE(moreFrames(3));
        const KipImageFormat whole = current().viewer->getcrFormat();
        ASSERT_NO_FATAL_FAILURE(markRegion(c.x0, c.y0, c.x1, c.y1));
        ASSERT_NO_FATAL_FAILURE(chooseInTheBox(0));
        ASSERT_EQ(current().viewer->getcrFormat().getSize(), whole.getSize());
    }
    // Chooses the entry of the format box as the user does, and waits for the viewer to show a few
    // of its images.
    void chooseInTheBox(uint32_t index)
    {
        KgrbBase& grabber = *window->getDevice()->getGrabber();
        const KipImageFormat format = grabber.getcrFormatList(0).at(index);
        auto* box = child<QComboBox>("mp_ComboBox_image_format");
        ASSERT_NE(box, nullptr);
        ASSERT_GT(box->count(), int(index));
        box->setCurrentIndex(int(index));
        emit box->activated(int(index));
        ASSERT_TRUE(runUntil([&] {
            const KipImageFormat& shownFormat = current().viewer->getcrSourceFormat();
            return grabber.getFormatIndex(0) == int32_t(index) && shownFormat.getWidth() == format.getWidth() &&
                   shownFormat.getHeight() == format.getHeight();
        }, 60000)) << format.getDescription();
        ASSERT_TRUE(moreFrames(3));
    }
    // The zoom the status bar names: 1 for "1:1", the factor of "<f>x zoom"; none for the others.
    std::optional<double> statedZoom()
    {
        const QString text = current().window->getStatusLabels()->viewerMode->text();
        if (text == QStringLiteral("1:1"))
            return 1.0;
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^([0-9.]+)x zoom$")).match(text);
        if (m.hasMatch())
            return m.captured(1).toDouble();
        return std::nullopt;
    }
};

// A region, small (the viewer window then keeps its least size) or not, then the whole picture:
// the viewer shows all of it at the zoom its status bar says, and the window holds all of it.
class ZelBriskoWholeAfterRegion : public ZelBriskoViewerFit, public ::testing::WithParamInterface<Marked>
{
};

TEST_P(ZelBriskoWholeAfterRegion, ShowsTheWholePictureAtTheZoomTheStatusBarSays)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(regionThenWhole(GetParam()));

    // the window takes the picture's size once the window system has done it
    Kqtg2dViewer* viewer = current().viewer;
    Kqtg2dScrollViewer* scroll = current().window->getScrollViewer();
    const KuSize<int> picture = viewer->getcrFormat().getSize();
    runUntil([&] { return scroll->viewport()->width() >= picture.width() && scroll->viewport()->height() >= picture.height(); },
             5000);
    const std::optional<double> zoom = statedZoom();
    ASSERT_TRUE(zoom) << "the status bar says \""
                      << current().window->getStatusLabels()->viewerMode->text().toStdString() << "\"";
    const KuSize<int> display = viewer->getDisplaySize();
    EXPECT_NEAR(display.width(), picture.width() * *zoom, 1.0)
        << "shown " << display.width() << "x" << display.height() << " of a " << picture.width() << "x"
        << picture.height() << " picture at a stated " << *zoom << "x zoom";
    EXPECT_NEAR(display.height(), picture.height() * *zoom, 1.0);
    // all of it in the window
    EXPECT_GE(scroll->viewport()->width(), display.width());
    EXPECT_GE(scroll->viewport()->height(), display.height());
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Regions, ZelBriskoWholeAfterRegion,
                         ::testing::Values(Marked{"SmallerThanTheWindowCanBe", 700, 440, 749, 477},
                                           Marked{"Larger", 100, 100, 349, 299}),
                         [](const ::testing::TestParamInfo<Marked>& info) { return std::string(info.param.name); });

// What the viewer drew into its screen's picture at its last paint.
QImage painted(Kqtg2dViewer& viewer)
{
    viewer.repaint();
    Kg2dSurface* primary = viewer.getScreen() ? viewer.getScreen()->getPrimarySurface() : nullptr;
    if (!primary)
        return QImage();
    Kg2dSurfaceLock lock(*primary);
    return wrapAsQImage(lock.image()).convertToFormat(QImage::Format_RGB32);
}

// Whether the text, as the viewer's painter writes it, lies whole inside `drawn` (the pixels the
// overlay changed): some place where at least 90 % of the text's ink is drawn.
bool holdsText(const std::vector<std::vector<bool>>& drawn, int width, int height, const QString& text)
{
    QImage probe(QFontMetrics(QFont()).boundingRect(text).size() + QSize(4, 4), QImage::Format_RGB32);
    probe.fill(Qt::white);
    QPainter painter(&probe);
    painter.setPen(Qt::black);
    painter.drawText(probe.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.end();
    std::vector<QPoint> ink;
    for (int y = 0; y < probe.height(); ++y)
        for (int x = 0; x < probe.width(); ++x)
            if (qGray(probe.pixel(x, y)) < 128)
                ink.push_back(QPoint(x, y));
    if (ink.empty())
        return false;
    // the ink from its upper left corner on
    QRect extent;
    for (const QPoint& p : ink)
        extent |= QRect(p, QSize(1, 1));
    for (QPoint& p : ink)
        p -= extent.topLeft();
    const size_t allowed = ink.size() / 10;
    for (int oy = 0; oy + extent.height() <= height; ++oy)
        for (int ox = 0; ox + extent.width() <= width; ++ox) {
            size_t missed = 0;
            for (const QPoint& p : ink)
                if (!drawn[size_t(oy + p.y())][size_t(ox + p.x())] && ++missed > allowed)
                    break;
            if (missed <= allowed)
                return true;
        }
    return false;
}

// A region marked on the whole picture, shown over it from the viewer's menu: both its labels,
// its corner and its name with size, are drawn whole inside the viewer, at the picture's edges too.
class ZelBriskoRegionLabels : public ZelBriskoViewerFit, public ::testing::WithParamInterface<Marked>
{
};

TEST_P(ZelBriskoRegionLabels, AreDrawnWholeInsideTheViewer)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(regionThenWhole(GetParam()));
    // the picture stands still
    child<QAbstractButton>("mp_pushButton_run")->setChecked(false);
    KgrbBase& grabber = *window->getDevice()->getGrabber();
    ASSERT_TRUE(runUntil([&] { return !grabber.isGrabbing(); }, 60000));
    Kqtg2dViewer& viewer = *current().viewer;
    ASSERT_TRUE(runUntil([&] { return viewer.getDisplaySize() == viewer.getcrFormat().getSize(); }, 5000))
        << "the whole picture is not shown at its own size";

    ASSERT_NO_FATAL_FAILURE(menu(QPoint(10, 10), "hide ROI"));
    const QImage without = painted(viewer);
    ASSERT_NO_FATAL_FAILURE(menu(QPoint(10, 10), "show User ROI"));
    const QImage with = painted(viewer);
    ASSERT_FALSE(with.isNull());
    ASSERT_EQ(with.size(), without.size());
    std::vector<std::vector<bool>> drawn(size_t(with.height()), std::vector<bool>(size_t(with.width())));
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x)
            drawn[size_t(y)][size_t(x)] = with.pixel(x, y) != without.pixel(x, y);

    // the labels as the viewer names the region
    const KuRect<int> property = window->getDevice()->getValue<PROPID_GRAB_USER_ROI_RECT_I>();
    const KuRect<int> r = KipImageConverter::mapRoiToTarget(
        grabber.mapRoiPropToSourceImage(current().sensorIndex, PROPID_GRAB_USER_ROI_RECT_I, property),
        viewer.getcrSourceFormat(), viewer.getcrFormat());
    const QString corner = QString("(%1,%2)").arg(r.x()).arg(r.y());
    const QString size = QString("User ROI (%1x%2)").arg(r.width()).arg(r.height());
    EXPECT_TRUE(holdsText(drawn, with.width(), with.height(), corner))
        << "\"" << corner.toStdString() << "\" is not drawn whole in the " << with.width() << "x" << with.height()
        << " viewer";
    EXPECT_TRUE(holdsText(drawn, with.width(), with.height(), size))
        << "\"" << size.toStdString() << "\" is not drawn whole in the " << with.width() << "x" << with.height()
        << " viewer";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

// Marked towards the upper left from the lower right corner, at the lower right corner, along the
// top edge, and in the middle (where nothing moves).
INSTANTIATE_TEST_SUITE_P(Regions, ZelBriskoRegionLabels,
                         ::testing::Values(Marked{"ReachingTheRightAndBottomEdges", 745, 473, 600, 400},
                                           Marked{"InTheLowerRightCorner", 700, 440, 749, 477},
                                           Marked{"AtTheTopEdge", 300, 0, 449, 99},
                                           Marked{"InTheMiddle", 200, 150, 449, 299}),
                         [](const ::testing::TestParamInfo<Marked>& info) { return std::string(info.param.name); });

} // namespace
