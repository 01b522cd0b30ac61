/*
 * Tests the LAC corner detector and the close-corner removal in its base class. Gradients and
 * minimum-eigenvalue responses from detect() must equal, bit for bit, a direct recomputation over
 * random and chessboard images. Non-maximum suppression is checked on hand-made response grids
 * with fixed ties, borders and neighbourhood reach. Further tests cover inputs that yield nothing,
 * reuse of one detector, and a response that never becomes NaN. Close-corner removal is driven
 * through KipSubPixelCornerSegmentation.
 */
#include "image/analysis/kiplaccornerdetector.h"

#include "image/analysis/kipsubpixelcornersegmentation.h"
#include "image/analysis/tests/chessboardimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Points = std::vector<KipPoint2d>;

// A blank image with no pixels written, in the 4-byte ARGB format by default.
KipImage argbImage(int w, int h, uint32_t format = kip::ARGB_4X8_DWORD)
{
    return KipImage(KipImageFormat(format, 0, KuSize<int>(w, h)));
}

// Random bytes in every pixel (and in the padding).
KipImage randomImage(int w, int h, uint32_t seed, uint32_t format = kip::ARGB_4X8_DWORD)
{
    KipImage image = argbImage(w, h, format);
    // A fixed seed makes every case reproducible; the loop fills the whole buffer length, row
    // padding included.
    std::mt19937 rng(seed);
    unsigned char* p = image.getDataBuffer().getPtr();
    for (uint32_t i = 0; i < image.getDataBuffer().getLength(); ++i)
        p[i] = uint8_t(rng());
    return image;
}

// The detector's quantities computed the slow way: grey values from the bytes, Sobel sums of
// doubles, every window summed anew.
struct Reference
{
    // One entry per pixel in row-major order, w * h in all; pixels that get no value stay zero.
    std::vector<KipLACCornerDetector::tGradient> gradients;
    std::vector<double> responses;
};

Reference directSums(const KipImage& image, int r)
{
    const int w = image.getSize().width(), h = image.getSize().height();
    const uint32_t bpp = image.getFormat().getBytesPerPixel();
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    auto g = [&](int x, int y) {
        const unsigned char* p = data + size_t(y) * image.getPitch() + size_t(x) * bpp;
        // The grey value is the integer mean of the first three bytes, so 10, 11, 11 gives 32 / 3
        // = 10; the detector must truncate the same way to match bit for bit.
        return double((p[0] + p[1] + p[2]) / 3);
    };
    Reference ref;
    ref.gradients.assign(size_t(w) * h, {});
    ref.responses.assign(size_t(w) * h, 0.0);
    // Gradients only exist for pixels with all eight neighbours; the outer ring keeps the zeros
    // from assign.
    for (int y = 1; y <= h - 2; ++y)
        for (int x = 1; x <= w - 2; ++x) {
            auto& gr = ref.gradients[size_t(y) * w + x];
            // gx is the left column minus the right column with weights 1, 2, 1, scaled by 1/8, so
            // brightness rising to the right gives a negative gx; gy is likewise the top row minus
            // the bottom row.
            gr.gx = (g(x - 1, y - 1) + 2 * g(x - 1, y) + g(x - 1, y + 1) - g(x + 1, y - 1) - 2 * g(x + 1, y) -
                     g(x + 1, y + 1)) *
                    0.125;
            gr.gy = (g(x - 1, y - 1) + 2 * g(x, y - 1) + g(x + 1, y - 1) - g(x - 1, y + 1) - 2 * g(x, y + 1) -
                     g(x + 1, y + 1)) *
                    0.125;
        }
    const double area = double(2 * r + 1) * (2 * r + 1);
    // Responses only where the whole window fits, r <= x < w - r. At 13 columns with r = 7 that
    // range is empty and every response stays 0.
    for (int y = r; y < h - r; ++y)
        for (int x = r; x < w - r; ++x) {
            double sxx = 0, syy = 0, sxy = 0;
            for (int v = y - r; v <= y + r; ++v)
                for (int u = x - r; u <= x + r; ++u) {
                    const auto& gr = ref.gradients[size_t(v) * w + u];
                    sxx += gr.gx * gr.gx;
                    syy += gr.gy * gr.gy;
                    sxy += gr.gx * gr.gy;
                }
            sxx /= area;
            syy /= area;
            sxy /= area;
            // The discriminant is the squared trace minus four times the determinant of the
            // averaged tensor. The response is the smaller eigenvalue, (trace - sqrt(disc)) / 2,
            // and the clamp keeps a slightly negative rounding result from yielding NaN.
            const double disc = (sxx + syy) * (sxx + syy) - 4 * (sxx * syy - sxy * sxy);
            ref.responses[size_t(y) * w + x] = 0.5 * (sxx + syy) - 0.5 * std::sqrt(std::max(0.0, disc));
        }
    return ref;
}

struct SumCase
{
    const char* name;
    int w, h, r;
    uint32_t format;
    bool chessboard;
};

class LacSums : public testing::TestWithParam<SumCase>
{
};

// The sliding window sums equal the direct sums bit for bit, and so do gradients and responses.
TEST_P(LacSums, EqualDirectSums)
{
    const SumCase& c = GetParam();
    KipImage image;
    if (c.chessboard) {
        ChessboardSpec spec;
        spec.square = 9.0;
        spec.angle = 23.0;
        spec.origin = {c.w / 2.0 + 0.3, c.h / 2.0 - 0.2};
        spec.supersample = 4;
        spec.noiseSigma = 3.0;
        image = ChessboardImage(c.w, c.h, spec).image();
    } else {
        // The seed depends on width and radius, so the random cases all differ.
        image = randomImage(c.w, c.h, uint32_t(c.w * 131 + c.r), c.format);
    }
    KipLACCornerDetector detector(30.0, uint32_t(c.r));
    detector.detect(image);
    const Reference ref = directSums(image, c.r);
    ASSERT_EQ(detector.getGradients().size(), size_t(c.w) * c.h);
    ASSERT_EQ(detector.getResponses().size(), size_t(c.w) * c.h);
    size_t gradientDiffs = 0, responseDiffs = 0;
    // Every pixel is compared with exact inequality and the mismatches are counted, so one failure
    // reports how many pixels differ.
    for (size_t i = 0; i < ref.responses.size(); ++i) {
        gradientDiffs += detector.getGradients()[i].gx != ref.gradients[i].gx ||
                         detector.getGradients()[i].gy != ref.gradients[i].gy;
        responseDiffs += detector.getResponses()[i] != ref.responses[i];
    }
    EXPECT_EQ(gradientDiffs, 0u);
    EXPECT_EQ(responseDiffs, 0u);
}

// The cases include radius 0, a 3-byte BGR format, and a window wider than the image. In
// window_exactly_fits, 15 = 2 * 7 + 1 leaves a single response at (7, 7). The 2 x 2 tiny image has
// no interior pixel at all.
INSTANTIATE_TEST_SUITE_P(
    Images, LacSums,
    testing::Values(SumCase{"random_r3", 37, 29, 3, kip::ARGB_4X8_DWORD, false},
                    SumCase{"random_r1", 23, 40, 1, kip::ARGB_4X8_DWORD, false},
                    SumCase{"random_r0", 12, 12, 0, kip::ARGB_4X8_DWORD, false},
                    SumCase{"random_r7_bgr", 41, 33, 7, kip::BGR_3X8_BYTE, false},
                    SumCase{"window_wider_than_image", 13, 20, 7, kip::ARGB_4X8_DWORD, false},
                    SumCase{"window_exactly_fits", 15, 15, 7, kip::ARGB_4X8_DWORD, false},
                    SumCase{"tiny", 2, 2, 0, kip::ARGB_4X8_DWORD, false},
                    SumCase{"chessboard_r3", 64, 48, 3, kip::ARGB_4X8_DWORD, true},
                    SumCase{"chessboard_r5", 61, 47, 5, kip::ARGB_4X8_DWORD, true}),
    [](const testing::TestParamInfo<SumCase>& info) { return std::string(info.param.name); });

// Response grids for the suppression: a grid of zeros with a few values set.
struct Peak
{
    int x, y;
    double value;
};

struct TieCase
{
    const char* name;
    int w, h;
    std::vector<Peak> peaks;
    double threshold;
    Points expected;
};

class LacSuppression : public testing::TestWithParam<TieCase>
{
};

TEST_P(LacSuppression, SelectsCorners)
{
    const TieCase& c = GetParam();
    // Zeros everywhere except the peaks, so only the set values can pass the threshold.
    std::vector<double> grid(size_t(c.w) * c.h, 0.0);
    for (const Peak& p : c.peaks)
        grid[size_t(p.y) * c.w + p.x] = p.value;
    Points corners;
    // Corners must lie at x from 5 to w - 6 and y from 5 to h - 6. At 10 rows no row qualifies; at
    // 11, only row 5 does.
    KipLACCornerDetector::selectCorners(grid.data(), c.w, c.h, c.threshold, corners);
    EXPECT_EQ(corners, c.expected);
}

// The threshold is strict, so a value equal to it gives nothing. A greater value 5 pixels away,
// diagonal included, suppresses; 6 away does not. Among equal values, the left of a horizontal
// pair and the upper of a vertical pair are dropped. A diagonal pair rising to the right keeps
// both, one falling to the right keeps only the lower. Output is in raster order.
INSTANTIATE_TEST_SUITE_P(
    Grids, LacSuppression,
    testing::Values(
        TieCase{"single_peak", 21, 21, {{10, 10, 5.0}}, 1.0, {{10, 10}}},
        TieCase{"left_of_equal_pair_is_none", 21, 21, {{10, 10, 5.0}, {11, 10, 5.0}}, 1.0, {{11, 10}}},
        TieCase{"upper_of_vertical_pair_is_none", 21, 21, {{10, 10, 5.0}, {10, 11, 5.0}}, 1.0, {{10, 11}}},
        TieCase{"pair_rising_right_both", 21, 21, {{10, 11, 5.0}, {11, 10, 5.0}}, 1.0, {{11, 10}, {10, 11}}},
        TieCase{"pair_falling_right_lower_only", 21, 21, {{10, 10, 5.0}, {11, 11, 5.0}}, 1.0, {{11, 11}}},
        TieCase{"equal_to_threshold_is_none", 21, 21, {{10, 10, 5.0}}, 5.0, {}},
        TieCase{"greater_neighbour_5_away_suppresses", 21, 21, {{10, 10, 5.0}, {15, 15, 6.0}}, 1.0, {{15, 15}}},
        TieCase{"greater_neighbour_6_away_does_not", 22, 22, {{10, 10, 5.0}, {16, 10, 6.0}}, 1.0,
                {{10, 10}, {16, 10}}},
        TieCase{"raster_order", 30, 30, {{20, 8, 3.0}, {8, 20, 4.0}, {8, 8, 2.0}}, 1.0,
                {{8, 8}, {20, 8}, {8, 20}}},
        TieCase{"border_left_4_is_none", 21, 21, {{4, 10, 5.0}}, 1.0, {}},
        TieCase{"border_left_5", 21, 21, {{5, 10, 5.0}}, 1.0, {{5, 10}}},
        TieCase{"border_right_w_minus_6", 21, 21, {{15, 10, 5.0}}, 1.0, {{15, 10}}},
        TieCase{"border_right_w_minus_5_is_none", 21, 21, {{16, 10, 5.0}}, 1.0, {}},
        TieCase{"border_top_4_is_none", 21, 21, {{10, 4, 5.0}}, 1.0, {}},
        TieCase{"border_bottom_h_minus_5_is_none", 21, 21, {{10, 16, 5.0}}, 1.0, {}},
        TieCase{"ten_rows_nothing", 21, 10, {{10, 5, 5.0}}, 1.0, {}},
        TieCase{"eleven_rows", 21, 11, {{10, 5, 5.0}}, 1.0, {{10, 5}}}),
    [](const testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// Inputs that yield no corners and no error.
TEST(LacDetector, BadInputYieldsNoCorners)
{
    struct Case
    {
        const char* name;
        KipImage image;
    };
    KipImage uniform = argbImage(40, 40);
    // Every byte is 77, so every gradient is zero.
    std::fill_n(uniform.getDataBuffer().getPtr(), uniform.getDataBuffer().getLength(), uint8_t(77));
    const Case cases[] = {
        {"empty", KipImage()},
        {"ten_rows", randomImage(40, 10, 1)},
        {"ten_columns", randomImage(10, 40, 2)},
        {"uniform", uniform},
        {"one_byte_per_pixel", randomImage(40, 40, 3, kip::GRAY_8_BYTE)},
        {"two_bytes_per_pixel", randomImage(40, 40, 4, kip::GRAY_10_WORD)},
    };
    for (const Case& c : cases) {
        // With threshold -1 the threshold rejects nothing; an empty result must come from the
        // input alone.
        KipLACCornerDetector detector(-1.0, 3);
        EXPECT_NO_THROW(detector.detect(c.image)) << c.name;
        EXPECT_TRUE(detector.getCorners().empty()) << c.name;
    }
}

// A negative threshold accepts every local maximum, so a random image of sufficient size gives
// corners; the same detector on an empty image then forgets them.
TEST(LacDetector, EachDetectionReplacesTheCorners)
{
    // Threshold 0 lets every local maximum with a positive response through; the name must be
    // "LAC".
    KipLACCornerDetector detector(0.0, 3);
    detector.detect(randomImage(60, 50, 9));
    EXPECT_FALSE(detector.getCorners().empty());
    EXPECT_EQ(detector.getName(), "LAC");
    // The 40 x 10 image is below the 11 rows suppression needs. The earlier corners are cleared
    // and the responses resized to 40 * 10 = 400.
    detector.detect(randomImage(40, 10, 9));
    EXPECT_TRUE(detector.getCorners().empty());
    EXPECT_EQ(detector.getResponses().size(), 400u);
}

// Rounding takes the discriminant below 0 for some nearly isotropic tensors; the response stays a
// number.
TEST(LacDetector, ResponseIsNeverNaN)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(1.0, 1000.0);
    int negativeDiscriminants = 0;
    // The search stops once 20 tensors with a negative computed discriminant have been checked.
    for (int i = 0; i < 200000 && negativeDiscriminants < 20; ++i) {
        const double a = d(rng);
        // The target is 0, a or 2a as i % 3 is 0, 1 or 2, so b is one step below a, equal to it,
        // or one step above.
        const double b = std::nextafter(a, a * (1 + (i % 3 - 1)));
        const double c = (i % 2) ? 0.0 : a * 1e-9;
        if ((a + b) * (a + b) - 4 * (a * b - c * c) >= 0)
            continue;
        ++negativeDiscriminants;
        const double response = KipLACCornerDetector::minEigenvalue(a, b, c);
        EXPECT_FALSE(std::isnan(response)) << a << " " << b << " " << c;
        // For such nearly isotropic tensors the smaller eigenvalue must stay within 1e-9 relative
        // of min(a, b).
        EXPECT_NEAR(response, std::min(a, b), 1e-9 * a);
    }
    ASSERT_GT(negativeDiscriminants, 0) << "no tensor with a negative discriminant found";

    // Random images through the full detector must give no NaN response either.
    for (uint32_t seed = 0; seed < 8; ++seed) {
        KipLACCornerDetector detector(30.0, 3);
        detector.detect(randomImage(48, 40, seed));
        for (double r : detector.getResponses())
            ASSERT_FALSE(std::isnan(r));
    }
}

// Of corners closer than the distance, the first in the list survives.
TEST(CornerDetectorBase, RemoveCloseCorners)
{
    struct Case
    {
        const char* name;
        Points in;
        double distance;
        Points expected;
    };
    // Only a distance strictly below the limit removes; 3, 4 is exactly 5 and kept. In chain, (3,
    // 0) goes for being 3 from (0, 0); (6, 0) is then 6 from (0, 0) and kept, so removed points
    // remove nothing.
    const Case cases[] = {
        {"chain", {{0, 0}, {3, 0}, {6, 0}}, 5.0, {{0, 0}, {6, 0}}},
        {"exactly_the_distance_kept", {{0, 0}, {3, 4}}, 5.0, {{0, 0}, {3, 4}}},
        {"later_close_to_earlier", {{10, 10}, {0, 0}, {10, 14}, {1, 1}}, 5.0, {{10, 10}, {0, 0}}},
        {"duplicates", {{2, 2}, {2, 2}, {2, 2}}, 0.5, {{2, 2}}},
        {"empty", {}, 5.0, {}},
    };
    for (const Case& c : cases) {
        // An empty image is enough, since only the corner list is used.
        KipSubPixelCornerSegmentation base(c.in, KipImage());
        base.removeCloseCorners(c.distance);
        EXPECT_EQ(base.getCorners(), c.expected) << c.name;
    }
}

} // namespace
