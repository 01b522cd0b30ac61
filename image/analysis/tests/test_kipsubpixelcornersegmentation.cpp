/*
 * Tests sub-pixel corner refinement, first on synthetic chessboards whose whole-pixel corners come
 * from the LAC detector. Further tests cover the window bounds and the removal of edge and flat
 * corners through the saddle measure. The inclusive saddle minimum, bilinear sampling, the saddle
 * measure against written-out kernels, duplicate removal and bad input are also covered. Corners
 * and image are given at construction: detect() runs one pass, refine() runs one pass per listed
 * window half-size, and getCorners() returns what survives.
 */
#include "image/analysis/kipsubpixelcornersegmentation.h"

#include "image/analysis/kiplaccornerdetector.h"
#include "image/analysis/tests/chessboardimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Points = std::vector<KipPoint2d>;

double distance(const KipPoint2d& a, const KipPoint2d& b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

// An ARGB image whose pixel (x, y) has bytes b, g, r from f(x, y) (grey = their truncated mean).
template <class F>
KipImage makeImage(int w, int h, F f)
{
    KipImage image(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(w, h)));
    unsigned char* data = image.getDataBuffer().getPtr();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows start at pitch offsets, so row padding is never written; the fourth byte is set
            // to 0.
            unsigned char* p = data + size_t(y) * image.getPitch() + size_t(x) * 4;
            const std::array<uint8_t, 3> bgr = f(x, y);
            p[0] = bgr[0];
            p[1] = bgr[1];
            p[2] = bgr[2];
            p[3] = 0;
        }
    return image;
}

struct BoardCase
{
    const char* name;
    int w, h;
    double angle;
    KipPoint2d origin;
    double square;
};

class ChessboardPipeline : public testing::TestWithParam<BoardCase>
{
};

// Whole-pixel corners of a pattern that runs off every edge, refined: every corner at least 13
// pixels inside is found, within 0.1 px RMS, and nothing else is reported.
TEST_P(ChessboardPipeline, FindsEveryCornerInside)
{
    const BoardCase& c = GetParam();
    ChessboardSpec spec;
    spec.angle = c.angle;
    spec.origin = c.origin;
    spec.square = c.square;
    const ChessboardImage board(c.w, c.h, spec);

    // The same LAC settings as the detector tests, threshold 30 and radius 3, supply whole-pixel
    // corners.
    KipLACCornerDetector lac(30.0, 3);
    lac.detect(board.image());
    KipSubPixelCornerSegmentation refinement(lac.getCorners(), board.image());
    // Five refinement passes, each with window half-size 12.
    refinement.refine({12, 12, 12, 12, 12});
    const Points& found = refinement.getCorners();

    // True corners at least 13 px inside the image; each must be matched by a found corner within
    // 0.5 px, with RMS below 0.1 px.
    const Points truth = board.corners(13.0);
    ASSERT_GE(truth.size(), 8u);
    double sumSq = 0.0;
    for (const KipPoint2d& t : truth) {
        double best = std::numeric_limits<double>::max();
        for (const KipPoint2d& f : found)
            best = std::min(best, distance(t, f));
        EXPECT_LT(best, 0.5) << "corner (" << t.x << ", " << t.y << ") not found";
        sumSq += best * best;
    }
    EXPECT_LT(std::sqrt(sumSq / double(truth.size())), 0.1);
    // For spurious corners each found corner is matched against the full list, corners(-1.0), so a
    // good corner near the border counts as found rather than spurious.
    const Points all = board.corners(-1.0);
    for (const KipPoint2d& f : found) {
        double best = std::numeric_limits<double>::max();
        for (const KipPoint2d& t : all)
            best = std::min(best, distance(t, f));
        EXPECT_LT(best, 0.5) << "spurious corner (" << f.x << ", " << f.y << ")";
    }
}

// Origins off the half-pixel grid and angles up to 44 and -60 degrees.
INSTANTIATE_TEST_SUITE_P(
    Boards, ChessboardPipeline,
    testing::Values(BoardCase{"axis_aligned", 200, 160, 0.0, {99.5, 79.5}, 40.0},
                    BoardCase{"offset", 200, 160, 0.0, {100.27, 80.61}, 36.0},
                    BoardCase{"rotated_10", 200, 160, 10.0, {101.3, 78.8}, 40.0},
                    BoardCase{"rotated_30", 220, 170, 30.0, {110.1, 84.9}, 42.0},
                    BoardCase{"rotated_44", 200, 160, 44.0, {99.75, 80.25}, 40.0},
                    BoardCase{"rotated_minus_60", 200, 180, -60.0, {100.4, 90.7}, 38.0}),
    [](const testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.name); });

// The window of half-size r must fit: r + 1 <= truncated x < w - r - 1 (likewise y).
TEST(SubPixelRefinement, WindowBounds)
{
    struct Case
    {
        const char* name;
        KipPoint2d corner; // the board's corner, also the start
        bool kept;
    };
    const int w = 60, h = 60; // r = 12: 13 <= ix < 47
    const Case cases[] = {
        {"x_r_plus_1", {13.2, 30.3}, true},
        {"x_r", {12.9, 30.3}, false},
        {"x_w_minus_r_minus_2", {46.8, 30.3}, true},
        {"x_w_minus_r_minus_1", {47.1, 30.3}, false},
        {"y_r_plus_1", {30.3, 13.1}, true},
        {"y_w_minus_r_minus_1", {30.3, 47.0}, false},
    };
    for (const Case& c : cases) {
        ChessboardSpec spec;
        spec.origin = c.corner;
        spec.square = 30.0;
        const ChessboardImage board(w, h, spec);
        // The start is the true corner, and one detect() pass must keep it within 0.05 px if the
        // window fits.
        KipSubPixelCornerSegmentation s({c.corner}, board.image());
        s.detect();
        ASSERT_EQ(s.getCorners().size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_LT(distance(s.getCorners()[0], c.corner), 0.05) << c.name;
        }
    }
}

// Corners on straight edges and in flat areas are removed: the fitted surface has no mixed term
// (up to rounding) and no saddle.
TEST(SubPixelRefinement, EdgesAndFlatAreasAreRemoved)
{
    const struct
    {
        const char* name;
        std::function<int(int, int)> grey;
    } cases[] = {
        {"vertical", [](int x, int) { return x < 30 ? 40 : 215; }},
        {"horizontal", [](int, int y) { return y < 30 ? 40 : 215; }},
        {"diagonal", [](int x, int y) { return x + y < 60 ? 40 : 215; }},
        {"ramp", [](int x, int) { return 3 * x; }},
        {"flat", [](int, int) { return 90; }},
        {"black", [](int, int) { return 0; }},
    };
    for (const auto& c : cases) {
        const KipImage image = makeImage(60, 60, [&](int x, int y) {
            const uint8_t v = uint8_t(c.grey(x, y));
            return std::array<uint8_t, 3>{v, v, v};
        });
        // Three starts around (30, 30), where each pattern's edge or centre lies.
        KipSubPixelCornerSegmentation s({{29.5, 30.0}, {30.0, 29.5}, {29.2, 30.4}}, image);
        s.detect();
        EXPECT_TRUE(s.getCorners().empty()) << c.name;
    }
    // all samples 0: every coefficient is exactly 0, so the corner goes even without a minimum
    const KipImage black = makeImage(60, 60, [](int, int) { return std::array<uint8_t, 3>{0, 0, 0}; });
    KipSubPixelCornerSegmentation s({{29.5, 30.0}}, black);
    // With a saddle minimum of 0 the black image still loses its corner.
    s.setMinSaddle(0.0);
    s.detect();
    EXPECT_TRUE(s.getCorners().empty());
}

// The saddle test is "at least": a measure equal to the minimum keeps the corner.
TEST(SubPixelRefinement, SaddleMeasureEqualToMinimumKeeps)
{
    ChessboardSpec spec;
    spec.origin = {30.4, 29.7};
    spec.square = 30.0;
    // Low contrast keeps the saddle measure small, near the limit being probed.
    spec.dark = 100;
    spec.light = 130;
    const ChessboardImage board(60, 60, spec);
    // Run with minimum 0 to learn the final position and the measure there.
    KipSubPixelCornerSegmentation probe({{30, 30}}, board.image());
    probe.setMinSaddle(0.0);
    probe.detect();
    ASSERT_EQ(probe.getCorners().size(), 1u);
    const KipPoint2d moved = probe.getCorners()[0];
    const double measure = probe.saddleMeasure(moved.x, moved.y);
    ASSERT_GT(measure, 0.0);

    KipSubPixelCornerSegmentation equal({{30, 30}}, board.image());
    equal.setMinSaddle(measure);
    equal.detect();
    ASSERT_EQ(equal.getCorners().size(), 1u);
    // The corner must land on exactly the same position as the probe.
    EXPECT_EQ(equal.getCorners()[0], moved);

    KipSubPixelCornerSegmentation above({{30, 30}}, board.image());
    // The next representable double above the measure removes the corner.
    above.setMinSaddle(std::nextafter(measure, 1e300));
    above.detect();
    EXPECT_TRUE(above.getCorners().empty());

    // refine applies the minimum in its last pass only and keeps the last pass's settings
    KipSubPixelCornerSegmentation refined({{30, 30}}, board.image());
    refined.setMinSaddle(1e9);
    refined.refine({10, 9, 8, 7, 6});
    EXPECT_TRUE(refined.getCorners().empty());
    // After refine the maximum shift reads 1.0, against 6.0 when no pass ran, and the window is
    // the last size, 6.
    EXPECT_EQ(refined.getMaxShift(), 1.0);
    EXPECT_EQ(refined.getMinSaddle(), 1e9);
    EXPECT_EQ(refined.getWindowHalfSize(), 6u);
}

TEST(SubPixelRefinement, SampleBilinear)
{
    // grey (x, y) = 10 x + y; bytes (v, v + 1, v + 1) have the truncated mean v
    const KipImage image = makeImage(6, 5, [](int x, int y) {
        const uint8_t v = uint8_t(10 * x + y);
        return std::array<uint8_t, 3>{v, uint8_t(v + 1), uint8_t(v + 1)};
    });
    // No corners are needed just to sample.
    const KipSubPixelCornerSegmentation s({}, image);
    // Integer coordinates read pixel values directly, so (2.25, 3.75) gives 22.5 + 3.75 = 26.25.
    // On the last column (x = 5), the last row (y = 4), or at negative coordinates, the sample is
    // 0.
    const struct
    {
        double x, y, value;
    } cases[] = {
        {0, 0, 0},       {2, 3, 23},      {2.5, 3, 28},     {2, 3.5, 23.5}, {2.25, 3.75, 26.25},
        {4.99, 3.99, 53.89}, {5, 1, 0},   {1, 4, 0},        {-0.01, 1, 0},  {1, -0.5, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(s.sampleBilinear(c.x, c.y), c.value, 1e-12) << c.x << ", " << c.y;
}

// The determinant of the summed second derivatives, against the 3 x 3 kernels written out.
TEST(SubPixelRefinement, SaddleMeasure)
{
    std::mt19937 rng(11);
    const KipImage image = makeImage(20, 18, [&](int, int) {
        const uint8_t v = uint8_t(rng());
        return std::array<uint8_t, 3>{v, v, v};
    });
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    // Byte 0 alone serves as grey, since all three bytes are equal here.
    auto g = [&](int x, int y) { return double(data[size_t(y) * image.getPitch() + size_t(x) * 4]); };
    // kxx is the second difference in x smoothed by 1, 2, 1 in y, kyy its transpose, and kxy the
    // cross-difference. Their sums over the 7 x 7 window around the truncated point, each term
    // divided by 16, give |xx * yy - xy * xy| / 49.
    const int kxx[3][3] = {{1, -2, 1}, {2, -4, 2}, {1, -2, 1}};
    const int kyy[3][3] = {{1, 2, 1}, {-2, -4, -2}, {1, 2, 1}};
    const int kxy[3][3] = {{-1, 0, 1}, {0, 0, 0}, {1, 0, -1}};
    const KipSubPixelCornerSegmentation s({}, image);
    for (const KipPoint2d p : Points{{4, 4}, {7.9, 9.2}, {15.99, 13.5}}) {
        double xx = 0, yy = 0, xy = 0;
        for (int cy = int(p.y) - 3; cy <= int(p.y) + 3; ++cy)
            for (int cx = int(p.x) - 3; cx <= int(p.x) + 3; ++cx)
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        const double v = g(cx + i - 1, cy + j - 1) / 16.0;
                        xx += kxx[j][i] * v;
                        yy += kyy[j][i] * v;
                        xy += kxy[j][i] * v;
                    }
        EXPECT_NEAR(s.saddleMeasure(p.x, p.y), std::fabs(xx * yy - xy * xy) / 49.0, 1e-9) << p.x;
    }
    // The measure is only computed for 4 <= int(x) <= 15 and 4 <= int(y) <= 13 on this 20 x 18
    // image; outside it, the result is exactly 0.
    for (const KipPoint2d p : Points{{3.99, 9}, {16, 9}, {9, 3.5}, {9, 14}})
        EXPECT_EQ(s.saddleMeasure(p.x, p.y), 0.0) << p.x << ", " << p.y;
}

// Corners strictly under 5 apart are duplicates. (13, 14) is exactly 5 from (10, 10) and kept, and
// the earlier of a pair always survives.
TEST(SubPixelRefinement, RemoveDuplicates)
{
    const struct
    {
        const char* name;
        Points in;
        Points expected;
    } cases[] = {
        {"4.9_apart", {{10, 10}, {14.9, 10}}, {{10, 10}}},
        {"5_apart", {{10, 10}, {13, 14}}, {{10, 10}, {13, 14}}},
        {"first_survives", {{20, 20}, {0, 0}, {1, 1}, {21, 21}}, {{20, 20}, {0, 0}}},
    };
    for (const auto& c : cases) {
        KipSubPixelCornerSegmentation s(c.in, KipImage());
        s.removeDuplicates(5.0);
        EXPECT_EQ(s.getCorners(), c.expected) << c.name;
    }
}

// Empty lists do nothing; unreadable or too small images remove every corner; nothing throws.
TEST(SubPixelRefinement, BadInput)
{
    ChessboardSpec spec;
    spec.origin = {30.2, 30.3};
    const ChessboardImage board(60, 60, spec);
    KipSubPixelCornerSegmentation empty({}, board.image());
    EXPECT_NO_THROW(empty.refine({12, 12, 12, 12, 12}));
    EXPECT_NO_THROW(empty.detect());
    EXPECT_TRUE(empty.getCorners().empty());
    // When no pass has run, the defaults stay: maximum shift 6 and minimum saddle 20.
    EXPECT_EQ(empty.getMaxShift(), 6.0); // no pass ran
    EXPECT_EQ(empty.getMinSaddle(), 20.0);

    const KipImage grey(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(60, 60)));
    // With r = 12 a window needs 2r + 3 = 27 columns, one more than the image has.
    const KipImage small = ChessboardImage(26, 60, spec).image(); // 2r + 3 = 27 columns needed
    for (const KipImage* image : {&grey, &small}) {
        KipSubPixelCornerSegmentation s({{13.5, 30.3}}, *image);
        EXPECT_NO_THROW(s.refine({12, 12, 12, 12, 12}));
        EXPECT_TRUE(s.getCorners().empty());
    }
    // a huge window fits no image: every corner goes, no fit is set up
    KipSubPixelCornerSegmentation huge({{30.2, 30.3}}, board.image());
    // A first-pass half-size of 0x7FFFFFFF fits no image, so the corner goes before any fit.
    EXPECT_NO_THROW(huge.refine({0x7FFFFFFFu, 12, 12, 12, 12}));
    EXPECT_TRUE(huge.getCorners().empty());
}

} // namespace
