// The first region the user marks after the camera started shows the marked pixels, as every later
// one does: it begins at the marked column and row and has the marked width and height, on the FPGA
// camera whose formats are read out mirrored both ways. Its colour sensor's regions start on even
// columns and are an even number of columns wide, counted on its array, which the picture shows
// mirrored: a mark whose edges lie at those steps is shown exactly, another one within a column.
#include "app/tests/roiviewerfixture.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

struct FirstRegion
{
    const char* name;
    uint16_t product;
    int left, top;      // the marked corner's pixel in the picture
    int width, height;  // the marked size in pixels
    int shownWidth;     // the region's width: the marked one, on the sensor's steps of columns
    int slack;          // how far from the marked column it may begin (off the sensor's steps)
};

class ZelBriskoFirstRegion : public apptest::RoiViewer, public ::testing::WithParamInterface<FirstRegion>
{
protected:
    // A window position of the current viewer on the picture's pixel (x, y).
    std::optional<QPoint> onPixel(int x, int y)
    {
        Kqtg2dViewer* viewer = current().viewer;
        std::optional<int> wx, wy;
        for (int i = 0; i < viewer->width() && !wx; ++i)
            if (int(viewer->mapWindowToImage(QPoint(i, viewer->height() / 2), 1).x()) == x)
                wx = i;
        for (int i = 0; i < viewer->height() && !wy; ++i)
            if (int(viewer->mapWindowToImage(QPoint(viewer->width() / 2, i), 1).y()) == y)
                wy = i;
        if (!wx || !wy)
            return std::nullopt;
        return QPoint(*wx, *wy);
    }
};

TEST_P(ZelBriskoFirstRegion, BeginsAtTheMarkedPixelWithTheMarkedSize)
{
    const FirstRegion& c = GetParam();
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(c.product)));
    ASSERT_TRUE(moreFrames(3));
    const apptest::Picture whole = shown();
    ASSERT_GE(whole.width, uint32_t(c.left + c.width));
    ASSERT_GE(whole.height, uint32_t(c.top + c.height));

    const std::optional<QPoint> from = onPixel(c.left, c.top);
    const std::optional<QPoint> to = onPixel(c.left + c.width - 1, c.top + c.height - 1);
    ASSERT_TRUE(from && to) << "the viewer shows no window position on the marked pixels";
    ASSERT_NO_FATAL_FAILURE(mark(*from, *to, "set as User ROI"));

    // the viewer shows images of the marked size
    ASSERT_TRUE(runUntil([&] {
        const KipImageFormat& f = current().viewer->getcrFormat();
        return f.getWidth() != whole.width || f.getHeight() != whole.height;
    }, 60000));
    ASSERT_TRUE(moreFrames(3));
    const KipImageFormat& shownFormat = current().viewer->getcrFormat();
    EXPECT_EQ(int(shownFormat.getWidth()), c.shownWidth);
    EXPECT_EQ(int(shownFormat.getHeight()), c.height);

    // and its picture is the whole picture's from the marked pixel on, not from a neighbour
    const apptest::Picture part = shown();
    double best = std::numeric_limits<double>::max();
    int bestX = -1, bestY = -1;
    // the nearest best match: a neighbour at the same difference does not count
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (const double d = apptest::difference(part, whole, c.left + dx, c.top + dy);
                d < best || (d == best && std::abs(dx) + std::abs(dy) < std::abs(bestX - c.left) + std::abs(bestY - c.top))) {
                best = d;
                bestX = c.left + dx;
                bestY = c.top + dy;
            }
    EXPECT_LT(best, 4.0);
    EXPECT_LE(std::abs(bestX - c.left), c.slack) << "marked at column " << c.left << ", shown from column " << bestX;
    EXPECT_EQ(bestY, c.top) << "marked at row " << c.top << ", shown from row " << bestY;
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cameras, ZelBriskoFirstRegion,
                         // marks on the sensor's steps, and the mark of a user who saw the
                         // region two columns away (its 439 columns on 440 of the array, of which
                         // a Bayer picture shows 438)
                         ::testing::Values(FirstRegion{"FpgaCameraOnSteps", 0xFC12, 100, 41, 300, 151, 300, 0},
                                           FirstRegion{"FpgaCameraOnStepsWide", 0xFC12, 62, 40, 440, 160, 440, 0},
                                           FirstRegion{"FpgaCameraOffSteps", 0xFC12, 61, 40, 439, 160, 438, 1}),
                         [](const ::testing::TestParamInfo<FirstRegion>& info) { return std::string(info.param.name); });

} // namespace
