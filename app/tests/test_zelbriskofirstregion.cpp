// The first region the user marks after the camera started shows the marked pixels, as every later
// one does: its picture begins at the corner where the mark began, whichever parity the marked
// pixels have, on the FPGA camera whose formats are read out mirrored both ways and on the colour
// FX2 camera. Their colour sensor's regions start on even columns and rows and are an even number
// of columns wide, counted on the array, which the FPGA camera's picture shows mirrored: the
// region's far edge gives way to those steps, its marked corner only where no region on the steps
// begins there (then by one column, outwards, so that the marked pixel is still shown). A region
// holds the marked pixel at least: a one-pixel mark shows a picture of that pixel and its neighbour.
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
    int fromX, fromY; // the pixel the mark begins at ("create ROI from here...")
    int toX, toY;     // the pixel it ends at ("set as User ROI")
    KuRect<int> shown; // the part of the whole picture the region shows
};

class ZelBriskoFirstRegion : public apptest::RoiViewer, public ::testing::WithParamInterface<FirstRegion>
{
};

TEST_P(ZelBriskoFirstRegion, ShowsThePictureFromTheMarkedCorner)
{
    const FirstRegion& c = GetParam();
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(c.product)));
    ASSERT_TRUE(moreFrames(3));
    const apptest::Picture whole = shown();
    ASSERT_GE(whole.width, uint32_t(std::max(c.fromX, c.toX) + 1));
    ASSERT_GE(whole.height, uint32_t(std::max(c.fromY, c.toY) + 1));

    const std::optional<QPoint> from = onPixel(c.fromX, c.fromY);
    const std::optional<QPoint> to = onPixel(c.toX, c.toY);
    ASSERT_TRUE(from && to) << "the viewer shows no window position on the marked pixels";
    ASSERT_NO_FATAL_FAILURE(mark(*from, *to, "set as User ROI"));

    // the viewer shows images of the region's size
    ASSERT_TRUE(runUntil([&] {
        const KipImageFormat& f = current().viewer->getcrFormat();
        return f.getWidth() != whole.width || f.getHeight() != whole.height;
    }, 60000));
    ASSERT_TRUE(moreFrames(3));
    const KipImageFormat& shownFormat = current().viewer->getcrFormat();
    EXPECT_EQ(int(shownFormat.getWidth()), c.shown.width());
    EXPECT_EQ(int(shownFormat.getHeight()), c.shown.height());

    // and its picture is the whole picture's from the expected corner on, not from a neighbour
    const apptest::Picture part = shown();
    double best = std::numeric_limits<double>::max();
    int bestX = -1, bestY = -1;
    // the nearest best match: a neighbour at the same difference does not count
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (const double d = apptest::difference(part, whole, c.shown.x() + dx, c.shown.y() + dy);
                d < best || (d == best && std::abs(dx) + std::abs(dy) <
                                              std::abs(bestX - c.shown.x()) + std::abs(bestY - c.shown.y()))) {
                best = d;
                bestX = c.shown.x() + dx;
                bestY = c.shown.y() + dy;
            }
    // which holds the pixel the mark began at
    EXPECT_TRUE(c.shown.x() <= c.fromX && c.fromX < c.shown.x() + c.shown.width() && c.shown.y() <= c.fromY &&
                c.fromY < c.shown.y() + c.shown.height())
        << "the region " << c.shown << " does not hold the marked pixel";
    EXPECT_LT(best, 4.0);
    EXPECT_EQ(bestX, c.shown.x()) << "marked from column " << c.fromX << " to " << c.toX << ", shown from column " << bestX;
    EXPECT_EQ(bestY, c.shown.y()) << "marked from row " << c.fromY << " to " << c.toY << ", shown from row " << bestY;
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

// Marks from (100, 100) and from (61, 101) to far corners of each parity, and one marked from its
// lower right. The FPGA camera's picture column c lies on the array's column 753 - c, its row r on
// row 481 - r: its regions begin at even columns and at any row, and are an even number of columns
// wide. The FX2 camera's picture lies on the array as it is: its regions begin at even columns and
// rows and end at odd columns. A mark off those steps moves a column (a row) outwards.
INSTANTIATE_TEST_SUITE_P(
    Cameras, ZelBriskoFirstRegion,
    ::testing::Values(FirstRegion{"FpgaEvenFarCorner", 0xFC12, 100, 100, 400, 300, {100, 100, 300, 200}},
                      FirstRegion{"FpgaOddFarCorner", 0xFC12, 100, 100, 399, 299, {100, 100, 300, 200}},
                      FirstRegion{"FpgaEvenFarColumnOddFarRow", 0xFC12, 100, 100, 400, 299, {100, 100, 300, 200}},
                      FirstRegion{"FpgaOddFarColumnEvenFarRow", 0xFC12, 100, 100, 399, 300, {100, 100, 300, 200}},
                      FirstRegion{"FpgaOddMarkEvenFarCorner", 0xFC12, 61, 101, 400, 300, {60, 101, 340, 199}},
                      FirstRegion{"FpgaOddMarkOddFarCorner", 0xFC12, 61, 101, 399, 299, {60, 101, 340, 199}},
                      FirstRegion{"FpgaMarkedFromTheLowerRight", 0xFC12, 400, 300, 101, 101, {102, 101, 300, 201}},
                      // a mark on the steps; a wide one; a user who saw that region a column away
                      FirstRegion{"FpgaCameraOnSteps", 0xFC12, 100, 41, 399, 191, {100, 41, 300, 151}},
                      FirstRegion{"FpgaCameraOnStepsWide", 0xFC12, 62, 40, 501, 199, {62, 40, 440, 160}},
                      FirstRegion{"FpgaCameraOffSteps", 0xFC12, 61, 40, 499, 199, {60, 40, 440, 160}},
                      FirstRegion{"Fx2EvenFarCorner", 0x0C12, 100, 100, 400, 300, {100, 100, 300, 201}},
                      FirstRegion{"Fx2OddFarCorner", 0x0C12, 100, 100, 399, 299, {100, 100, 300, 200}},
                      FirstRegion{"Fx2EvenFarColumnOddFarRow", 0x0C12, 100, 100, 400, 299, {100, 100, 300, 200}},
                      FirstRegion{"Fx2OddFarColumnEvenFarRow", 0x0C12, 100, 100, 399, 300, {100, 100, 300, 201}},
                      FirstRegion{"Fx2OddMarkEvenFarCorner", 0x0C12, 61, 101, 400, 300, {60, 100, 340, 201}},
                      FirstRegion{"Fx2OddMarkOddFarCorner", 0x0C12, 61, 101, 399, 299, {60, 100, 340, 200}},
                      FirstRegion{"Fx2MarkedFromTheLowerRight", 0x0C12, 400, 300, 101, 101, {102, 102, 300, 199}},
                      // a one-pixel mark (mark and far corner on one pixel): the least region that
                      // holds it, with the border its colour picture needs
                      FirstRegion{"Fx2OnePixelEven", 0x0C12, 200, 200, 200, 200, {200, 200, 2, 1}},
                      FirstRegion{"Fx2OnePixelOdd", 0x0C12, 201, 201, 201, 201, {200, 200, 2, 2}},
                      FirstRegion{"FpgaOnePixelEven", 0xFC12, 552, 200, 552, 200, {552, 200, 2, 2}},
                      FirstRegion{"FpgaOnePixelOdd", 0xFC12, 553, 201, 553, 201, {552, 201, 2, 1}}),
    [](const ::testing::TestParamInfo<FirstRegion>& info) { return std::string(info.param.name); });

} // namespace
