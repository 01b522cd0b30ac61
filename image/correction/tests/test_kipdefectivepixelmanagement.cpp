// Defective pixel management: the filter's state and hooks, acquisition against a naive window
// sum, detection of isolated, paired and clustered defects, fixing, and the records "dpms" and
// "dpmr".
#include "image/correction/kipdefectivepixelmanagement.h"

#include "image/correction/kipalawtables.h"
#include "image/correction/tests/dpmtestimage.h"
#include "image/correction/tests/recordbytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace kip;
using namespace zeltest;
using namespace KipDefectivePixelManagementConfigs;
using Dpm = KipDefectivePixelManagement;

namespace {

// Turns a filter or settings holder into its property interface through a reference conversion, so
// getValue, setValue and hasProperty read the same on both.
KuPropertyInterface& props(KuPropertyProvider& p)
{
    return p;
}

// Reads the status property as unsigned long; the status constants are cast to that type wherever
// they are compared with it.
unsigned long statusOf(Dpm& dpm)
{
    return props(dpm).getValue<PROPID_IMAGEPROC_DPM_STATUS_E>();
}

// A filter with its own settings holder, enabled and in INIT.
struct Rig
{
    // Declared before dpm, so it is built first and destroyed last, and the pointer dpm receives
    // in the constructor outlives dpm.
    SettingsConfigObject settings;
    Dpm dpm;

    Rig()
    {
        // Values written through set() below go to this holder rather than to dpm; dpm reads them
        // through this pointer.
        dpm.setSettingsInterface(&settings);
        props(dpm).setValue<PROPID_IMAGEPROC_DPM_B>(true);
        // With the filter enabled and in INIT, the first usable frame moves it to ACQUIRE, as the
        // tests below expect.
        props(dpm).setValue<PROPID_IMAGEPROC_DPM_STATUS_E>((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_INIT);
    }
    // Writes one setting into the shared holder; it must be called before the frames it should
    // affect.
    template <uint32_t ID, class T>
    void set(T value)
    {
        props(settings).setValue<ID>(value);
    }
    // One frame of each kind: backgrounds at 5 %, 50 % and 95 % of full scale, plus `extra` at the
    // given pixels (clipped to full scale).
    void feedThreeKinds(uint32_t colorFormat, int w, int h, const std::vector<std::pair<int, int>>& hot, int extra,
                        int frames = 1)
    {
        // Full scale by depth: 1023 for ten-bit formats, 255 otherwise.
        const int M = isTenBit(colorFormat) ? 1023 : 255;
        // The three backgrounds come out as 13, 128 and 242 for 8 bits (12.75, 127.5 and 242.25
        // rounded) and 51, 512 and 972 for 10 bits. All frames of one background are fed before
        // the next: dark first, then gray, then bright.
        for (const int bg : {int(std::lround(M * 0.05)), int(std::lround(M * 0.5)), int(std::lround(M * 0.95))})
            for (int f = 0; f < frames; ++f) {
                KipImage image = makeImage(colorFormat, w, h, [&](int x, int y) {
                    for (const auto& [hx, hy] : hot)
                        if (hx == x && hy == y)
                            return uint32_t(std::min(M, bg + extra));
                    return uint32_t(bg);
                });
                dpm.process(image);
            }
    }
};

// A pixel as the filter sees it: A-law codes through the 8-bit expansion.
int valueAt(const KipImage& image, int x, int y)
{
    // getPixel gives the stored code. For A-law images that code indexes the 8-bit expansion
    // table, so comparisons use the same linear value the filter sums.
    const uint32_t v = getPixel(image, x, y);
    return int((image.getModifier() & ALAW_COMPRESSED) ? alawExpansionTable[v] : v);
}

// The window of one pixel summed position by position.
int naiveMean(const KipImage& image, int x, int y, int s)
{
    const int W = image.getSize().width(), H = image.getSize().height();
    // s is 1 for gray and 2 for Bayer. x & (s - 1) is the column parity, the first column of the
    // pixel's colour, so clamping to it keeps the stride on one colour.
    const int px = x & (s - 1), py = y & (s - 1);
    // Columns run from x - 5s up to but not including x + 5s, so at most 10 positions per axis.
    // For gray x = 10 in width 23 they are 5..14; at x = 0 only 0..4 remain.
    const int left = std::max(px, x - 5 * s), right = std::min(W, x + 5 * s);
    const int top = std::max(py, y - 5 * s), bottom = std::min(H, y + 5 * s);
    int sum = 0, n = 0;
    for (int r = top; r < bottom; r += s)
        for (int c = left; c < right; c += s) {
            sum += valueAt(image, c, r);
            ++n;
        }
    // The centre is removed from both sum and count, and the quotient truncates: a sum of 1000
    // over 100 samples with centre 10 gives 990 / 99 = 10. n must exceed 1, which holds for the
    // image sizes used here.
    return (sum - valueAt(image, x, y)) / (n - 1);
}

} // namespace

// A filter never given settings is UNCONFIGURED, disabled, with an empty map and INTERPOLATE. The
// threshold result is absent until detection succeeds, while the status and mode properties exist.
// Count, format mask and flags are compared as whole values.
TEST(KipDefectivePixelManagement, NewFilterState)
{
    Dpm dpm;
    EXPECT_EQ(statusOf(dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED);
    EXPECT_FALSE(props(dpm).getValue<PROPID_IMAGEPROC_DPM_B>());
    EXPECT_EQ(props(dpm).getValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I>(), 0);
    EXPECT_EQ(props(dpm).getValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>(),
              (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE);
    EXPECT_FALSE(props(dpm).hasProperty(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F));
    EXPECT_TRUE(props(dpm).hasProperty(PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY));
    EXPECT_TRUE(props(dpm).hasProperty(PROPID_IMAGEPROC_DPM_FIX_MODE_MARK));
    EXPECT_EQ(props(dpm).getPropertyCount(), 17u);
    EXPECT_EQ(dpm.getSupportedColorFormats(), 0xFBC40u);
    EXPECT_EQ(dpm.getFlags(), 1u);
}

// The expected values read as one bit per colour: 1 red, 2 green, 4 blue, and 7 for gray formats.
// GBRG (1,0) is blue. In BGGR, (-1,-1) counts as odd in both axes and so takes the red position
// (1,1).
TEST(KipDefectivePixelManagement, BayerColourOfAPosition)
{
    struct Case
    {
        uint32_t format;
        int x, y;
        uint32_t colour;
    } cases[] = {{BAYER_RGGB_8_BYTE, 0, 0, 1},  {BAYER_RGGB_8_BYTE, 1, 0, 2},  {BAYER_RGGB_8_BYTE, 1, 1, 4},
                 {BAYER_RGGB_10_WORD, 0, 1, 2}, {BAYER_GBRG_10_WORD, 1, 0, 4}, {BAYER_BGGR_8_BYTE, -1, -1, 1},
                 {GRAY_8_BYTE, 1, 0, 7},        {GRAY_10_WORD, 0, 0, 7}};
    for (const Case& c : cases)
        EXPECT_EQ(KipBayerColorAt(c.format, KuPoint<int>(c.x, c.y)), c.colour) << c.format << " " << c.x << "," << c.y;
}

TEST(KipDefectivePixelManagement, RunningWindowSumEqualsTheNaiveSum)
{
    struct Case
    {
        uint32_t format;
        int w, h;
        uint32_t modifier = 0;
    } cases[] = {{GRAY_8_BYTE, 23, 17},        {GRAY_10_WORD, 31, 29},       {BAYER_GBRG_8_BYTE, 25, 23},
                 {BAYER_BGGR_8_BYTE, 26, 21},  {BAYER_GRBG_8_BYTE, 33, 22},  {BAYER_RGGB_8_BYTE, 21, 27},
                 {BAYER_RGGB_10_WORD, 45, 31}, {GRAY_8_BYTE, 11, 64},        {GRAY_10_WORD, 64, 11},
                 {GRAY_8_BYTE, 19, 13, ALAW_COMPRESSED}, {BAYER_GRBG_8_BYTE, 30, 24, ALAW_COMPRESSED}};
    // Fixed seed, so every run draws the same images.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.w << "x" << c.h << " modifier " << c.modifier);
        Rig rig;
        // every mean lies near every target: each kind takes each pixel's deviation
        rig.set<PROPID_IMAGEPROC_DPM_TARGET_VALUE_TOLERANCE_F>(100.0f);
        // Two images per target: one frame reaches 50 % progress and leaves the filter in ACQUIRE,
        // so the accumulators can still be read.
        rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(2);
        const uint32_t M = isTenBit(c.format) ? 1023 : 255;
        KipImage image =
            makeImage(c.format, c.w, c.h, [&](int, int) { return uint32_t(random() % (M + 1)); }, c.modifier);
        rig.dpm.process(image);
        ASSERT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
        // One accumulator per pixel, indexed y * width + x.
        ASSERT_EQ(rig.dpm.getAccumulatorCount(), size_t(c.w) * c.h);
        // Bayer windows step by 2, so only same-colour neighbours enter the mean.
        const int s = (c.format & (BAYER_8_FORMATS | BAYER_10_FORMATS)) ? 2 : 1;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const Dpm::tReferenceAccumulator a = rig.dpm.getAccumulator(size_t(y) * c.w + x);
                // Each sum is the pixel's deviation from its window mean. Tolerance 100 lets every
                // kind take the frame, so all three kinds hold the same single sample.
                const int expected = valueAt(image, x, y) - naiveMean(image, x, y, s);
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(a.count[k], 1) << x << "," << y;
                    ASSERT_EQ(a.sum[k], expected) << x << "," << y << " kind " << k;
                }
            }
        EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I>(), 50);
    }
}

TEST(KipDefectivePixelManagement, KindsTakeOnlyMeansNearTheirTarget)
{
    // dark 5 % and gray 10 % with tolerance 20 %: a mean of 20 lies near both, not near bright
    Rig rig;
    rig.set<PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F>(10.0f);
    KipImage image = makeImage(GRAY_8_BYTE, 16, 16, [](int x, int y) { return x == 8 && y == 8 ? 30u : 20u; });
    rig.dpm.process(image);
    // Pixel (8,8): its value 30 minus the neighbours' mean 20 is the 10 in the dark sum. The gray
    // kind counts it too; the bright kind keeps count 0 and sum 0.
    const Dpm::tReferenceAccumulator a = rig.dpm.getAccumulator(8 * 16 + 8);
    EXPECT_EQ(a.count[0], 1);
    EXPECT_EQ(a.count[1], 1);
    EXPECT_EQ(a.count[2], 0);
    EXPECT_EQ(a.sum[0], 10);
    EXPECT_EQ(a.sum[2], 0);
}

// Smallest side that accumulates: 11 for gray of either depth and 21 for Bayer, where 21 columns
// hold 11 of the even-phase colour. A frame that is too small still moves INIT to ACQUIRE but adds
// no sample and no progress.
TEST(KipDefectivePixelManagement, MinimumImageSize)
{
    struct Case
    {
        uint32_t format;
        int size;
        bool accumulates;
    } cases[] = {{GRAY_8_BYTE, 10, false},       {GRAY_8_BYTE, 11, true},       {BAYER_GRBG_8_BYTE, 20, false},
                 {BAYER_GRBG_10_WORD, 21, true}, {GRAY_10_WORD, 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.size);
        Rig rig;
        KipImage image = makeImage(c.format, c.size, c.size, [](int, int) { return 13u; });
        rig.dpm.process(image);
        EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
        // With the default five images per target, one accumulating frame is 20 % of the dark
        // kind, where the flat value 13 is counted.
        EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I>(), c.accumulates ? 20 : 0);
        int samples = 0;
        for (size_t i = 0; i < rig.dpm.getAccumulatorCount(); ++i)
            samples += rig.dpm.getAccumulator(i).count[0];
        EXPECT_EQ(samples, c.accumulates ? c.size * c.size : 0);
    }
}

TEST(KipDefectivePixelManagement, ProgressReachesHundredAtNSamples)
{
    Rig rig;
    // Tolerance 100 lets each frame count for every kind, so five identical frames complete all
    // three kinds together.
    rig.set<PROPID_IMAGEPROC_DPM_TARGET_VALUE_TOLERANCE_F>(100.0f);
    KipImage image = makeImage(GRAY_8_BYTE, 16, 12, [](int, int) { return 100u; });
    const int expected[] = {20, 40, 60, 80};
    for (const int progress : expected) {
        rig.dpm.process(image);
        EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I>(), progress);
        EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
    }
    // The fifth frame completes every kind at once and ends acquisition.
    rig.dpm.process(image);
    EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I>(), 100);
    // a flat sensor: no candidate, configured with an empty map, accumulators freed
    EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    EXPECT_TRUE(rig.dpm.getPixels().empty());
    EXPECT_EQ(rig.dpm.getAccumulatorCount(), 0u);
    // Completing with an empty map also switches the fix mode from the default INTERPOLATE to
    // MARK.
    EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>(), (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
}

TEST(KipDefectivePixelManagement, ManyLargeTenBitDeviationsDoNotWrap)
{
    // 50 dark frames with a pixel 700 above its neighbours: the sum 35000 does not fit 16 signed
    // bits (it would read as a mean deviation of -610 and stay below the threshold of 665).
    Rig rig;
    // Fifty images per target means each kind needs 50 frames. The thresholds are percentages of
    // full scale, so the minimum is 65 % of 1023.
    rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(50);
    rig.set<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F>(65.0f);
    rig.set<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F>(70.0f);
    const int W = 24, H = 22;
    auto frames = [&](int bg, int hot) {
        KipImage image = makeImage(GRAY_10_WORD, W, H, [&](int x, int y) { return uint32_t(x == 7 && y == 9 ? hot : bg); });
        for (int i = 0; i < 50; ++i)
            rig.dpm.process(image);
    };
    // Dark frames give 740 - 40 = 700 per frame, and 50 frames sum to 35000 in the dark kind.
    frames(40, 740);
    EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I>(), 100);
    EXPECT_EQ(rig.dpm.getAccumulator(9 * W + 7).sum[0], 35000);
    // Flat gray and bright frames give the pixel no deviation. It still ends with flags 3, both
    // pairs usable.
    frames(512, 512);
    frames(972, 972);
    ASSERT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    ASSERT_EQ(rig.dpm.getPixels().size(), 1u);
    EXPECT_EQ(rig.dpm.getPixels().begin()->position, KuPoint<int>(7, 9));
    EXPECT_EQ(rig.dpm.getPixels().begin()->flags, 3u);
}

TEST(KipDefectivePixelManagement, DetectionFlagsAndOutcome)
{
    using Hot = std::vector<std::pair<int, int>>;
    Hot block;
    for (int y = 9; y <= 11; ++y)
        for (int x = 9; x <= 11; ++x)
            block.emplace_back(x, y);
    // Expected maps are in sensor coordinates with flags. For gray, red and blue positions, flag 1
    // is the horizontal pair and 2 the vertical pair. A green Bayer position adds 4, and 1 and 2
    // then name its two diagonals, as in the interpolation cases.
    struct Case
    {
        const char* name;
        uint32_t format;
        Hot hot;
        KuPoint<int> offset;
        unsigned long status;
        std::vector<tDefectPixel> map;
    } cases[] = {
        {"lone gray pixel", GRAY_8_BYTE, {{12, 7}}, {64, 32}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED,
         {{{76, 39}, 3}}},
        {"horizontal pair", GRAY_8_BYTE, {{5, 5}, {6, 5}}, {0, 0}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED,
         {{{5, 5}, 2}, {{6, 5}, 2}}},
        {"border pixel keeps its pairs", GRAY_8_BYTE, {{0, 0}}, {0, 0}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED,
         {{{0, 0}, 3}}},
        {"green RGGB pixel tested diagonally", BAYER_RGGB_8_BYTE, {{11, 10}, {12, 11}}, {0, 0},
         PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, {{{11, 10}, 6}, {{12, 11}, 6}}},
        {"red RGGB pixels two apart", BAYER_RGGB_8_BYTE, {{10, 10}, {12, 10}}, {0, 0},
         PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, {{{10, 10}, 2}, {{12, 10}, 2}}},
        {"offset changes the phase", BAYER_RGGB_8_BYTE, {{10, 10}}, {1, 0}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED,
         {{{11, 10}, 7}}},
    };
    // (12,7) plus offset (64,32) is stored at (76,39). In a pair, each pixel loses the pair that
    // runs through the other. (5,5) and (6,5) keep vertical only, 2. Red (10,10) and (12,10), one
    // same-colour step apart, also keep 2. Green (11,10) and (12,11) share the diagonal of flag 1
    // and keep 4 + 2 = 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(1);
        // With offset (1,0), image (10,10) is sensor (11,10), a green position, hence 7: the
        // colour follows the sensor position. At the border, (0,0) keeps pairs that reach outside,
        // 3.
        rig.dpm.setSensorOffset(c.offset);
        // Extra 60 over the backgrounds 13, 128 and 242 gives deviations of 60, 60 and a clipped
        // 13.
        rig.feedThreeKinds(c.format, 26, 24, c.hot, 60);
        ASSERT_EQ(statusOf(rig.dpm), c.status);
        std::vector<tDefectPixel> got(rig.dpm.getPixels().begin(), rig.dpm.getPixels().end());
        ASSERT_EQ(got.size(), c.map.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].position, c.map[i].position) << i;
            EXPECT_EQ(got[i].flags, c.map[i].flags) << i;
        }
        EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I>(), int(c.map.size()));
        // thr 13 of 255 is shown as 5.1 %
        EXPECT_FLOAT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F>(), 5.1f);
    }
}

TEST(KipDefectivePixelManagement, ClusterAndNoisyOutcomes)
{
    // Nine adjacent hot pixels; the centre (10,10) has every neighbour defective.
    std::vector<std::pair<int, int>> block;
    for (int y = 9; y <= 11; ++y)
        for (int x = 9; x <= 11; ++x)
            block.emplace_back(x, y);
    {
        Rig rig;
        rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(1);
        // The 3x3 block ends in ERROR_CLUSTER, keeps all nine pixels and shows no threshold
        // result. The centre has flags 0, no usable pair.
        rig.feedThreeKinds(GRAY_8_BYTE, 24, 24, block, 60);
        EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER);
        ASSERT_EQ(rig.dpm.getPixels().size(), 9u);
        const auto centre = rig.dpm.getPixels().find(tDefectPixel{{10, 10}, 0});
        ASSERT_NE(centre, rig.dpm.getPixels().end());
        EXPECT_EQ(centre->flags, 0u);
        EXPECT_FALSE(props(rig.dpm).hasProperty(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F));
    }
    {
        // K = 0: one pixel deviating beyond the maximum threshold is too many
        Rig rig;
        rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(1);
        rig.set<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(0);
        rig.feedThreeKinds(GRAY_8_BYTE, 24, 24, {{4, 4}}, 60);
        EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY);
        EXPECT_TRUE(rig.dpm.getPixels().empty());
    }
    {
        // K = 0: a deviation of 20 vanishes once the threshold passes it (thr 20 -> 7.8 %)
        Rig rig;
        rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(1);
        rig.set<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(0);
        rig.feedThreeKinds(GRAY_8_BYTE, 24, 24, {{4, 4}}, 20);
        EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
        EXPECT_TRUE(rig.dpm.getPixels().empty());
        EXPECT_FLOAT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F>(), 7.8f);
    }
}

TEST(KipDefectivePixelManagement, SizeChangeDuringAcquisitionIsAnError)
{
    Rig rig;
    KipImage a = makeImage(GRAY_8_BYTE, 16, 16, [](int, int) { return 13u; });
    KipImage b = makeImage(GRAY_8_BYTE, 17, 16, [](int, int) { return 13u; });
    rig.dpm.process(a);
    // A second frame of another width during ACQUIRE moves the status to ERROR.
    rig.dpm.process(b);
    EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ERROR);
}

TEST(KipDefectivePixelManagement, StatusAndEnableHooks)
{
    Rig rig;
    rig.set<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(1);
    // One image per target and a hot pixel at (5,5) with extra 60 give CONFIGURED with one defect.
    rig.feedThreeKinds(GRAY_8_BYTE, 20, 20, {{5, 5}}, 60);
    ASSERT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    // off while configured keeps everything
    props(rig.dpm).setValue<PROPID_IMAGEPROC_DPM_B>(false);
    EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    EXPECT_EQ(rig.dpm.getPixels().size(), 1u);
    // Re-enabled before the reset, so the frame below starts acquisition again.
    props(rig.dpm).setValue<PROPID_IMAGEPROC_DPM_B>(true);
    // INIT empties the map and progress and hides the result
    props(rig.dpm).setValue<PROPID_IMAGEPROC_DPM_STATUS_E>((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_INIT);
    EXPECT_TRUE(rig.dpm.getPixels().empty());
    EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I>(), 0);
    EXPECT_EQ(props(rig.dpm).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I>(), 0);
    EXPECT_FALSE(props(rig.dpm).hasProperty(PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F));
    // off while acquiring returns to UNCONFIGURED
    KipImage image = makeImage(GRAY_8_BYTE, 20, 20, [](int, int) { return 13u; });
    rig.dpm.process(image);
    ASSERT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE);
    props(rig.dpm).setValue<PROPID_IMAGEPROC_DPM_B>(false);
    EXPECT_EQ(statusOf(rig.dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED);
    // Leaving ACQUIRE by disabling also frees the accumulators.
    EXPECT_EQ(rig.dpm.getAccumulatorCount(), 0u);
}

TEST(KipDefectivePixelManagement, ImagesThatPassUntouched)
{
    struct Case
    {
        const char* name;
        uint32_t format, modifier;
        bool correctedByCamera;
        bool shortData;
    } cases[] = {
        {"other colour format", BGR_3X8_BYTE, 0, false, false},
        {"run-length encoded", GRAY_8_BYTE, RUN_LENGTH_ENCODED, false, false},
        {"subsampled", GRAY_8_BYTE, SUBSAMPLED, false, false},
        {"corrected by the camera", GRAY_8_BYTE, 0, true, false},
        {"data shorter than the format", GRAY_8_BYTE, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a filter that would draw a ring around (5,5) in MARK mode, so any write
        // would change the i * 7 byte pattern.
        Dpm dpm;
        ResultConfig record = ResultConfig::serializableDefault();
        record.enable.setValue(true);
        record.status.setValue((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
        record.pixels.insert(tDefectPixel{{5, 5}, 3});
        record.pixelCount.setValue(1);
        // Loading the result record directly makes the filter CONFIGURED without acquisition.
        dpm.setValue(0, record);
        props(dpm).setValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>((unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
        dpm.setCorrectedByCamera(c.correctedByCamera);
        KipImage image(KipImageFormat(c.format, c.modifier, KuSize<int>(16, 16)));
        unsigned char* p = image.getDataBuffer().getPtr();
        for (uint32_t i = 0; i < image.getDataBuffer().getLength(); ++i)
            p[i] = uint8_t(i * 7);
        // Only fifteen rows' worth of bytes for a 16-row image.
        if (c.shortData)
            image.getDataBuffer().setLength(image.getPitch() * 15);
        // The image must be neither rewritten nor detached: before checks that the storage is
        // still shared, and copy checks that the bytes are unchanged.
        const KuDataBuffer<unsigned char> before = image.getDataBuffer();
        const KuDataBuffer<unsigned char> copy(before.getLength(), before.getConstPtr());
        dpm.process(image);
        EXPECT_TRUE(image.getDataBuffer().sharesDataspace(before));
        EXPECT_FALSE(image.getDataBuffer() != copy);
    }
}

// ---- fixing ----

namespace {

// Puts a ready map into the filter through the result record, with any status, and then sets the
// fix mode. pixelCount follows the size of the set.
void install(Dpm& dpm, std::vector<tDefectPixel> pixels, unsigned long status, unsigned long mode)
{
    ResultConfig record = ResultConfig::serializableDefault();
    record.enable.setValue(true);
    record.status.setValue(status);
    for (const tDefectPixel& p : pixels)
        record.pixels.insert(p);
    record.pixelCount.setValue(int(record.pixels.size()));
    dpm.setValue(0, record);
    props(dpm).setValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>(mode);
}

// Positions whose value differs between two images of equal format.
std::vector<std::pair<int, int>> changed(const KipImage& a, const KipImage& b)
{
    std::vector<std::pair<int, int>> list;
    for (int y = 0; y < a.getSize().height(); ++y)
        for (int x = 0; x < a.getSize().width(); ++x)
            if (getPixel(a, x, y) != getPixel(b, x, y))
                list.emplace_back(x, y);
    return list;
}

} // namespace

TEST(KipDefectivePixelManagement, InterpolationUsesTheUsablePairsInsideTheImage)
{
    // Gray image builder: around (X,Y) the left neighbour is 100, right 102, above 104 and below
    // 106, the pixel is 255 and the rest is 50. Each average thus shows which neighbours it used.
    auto grayAround = [](int X, int Y) {
        return [=](int x, int y) -> uint32_t {
            if (x == X - 1 && y == Y)
                return 100;
            if (x == X + 1 && y == Y)
                return 102;
            if (x == X && y == Y - 1)
                return 104;
            if (x == X && y == Y + 1)
                return 106;
            if (x == X && y == Y)
                return 255;
            return 50;
        };
    };
    struct Case
    {
        const char* name;
        uint32_t format;
        KuPoint<int> stored, offset;
        uint32_t flags;
        std::function<uint32_t(int, int)> value;
        int fx, fy;
        int expected; // -1: nothing changes
    } cases[] = {
        {"four neighbours", GRAY_8_BYTE, {10, 10}, {0, 0}, 3, grayAround(10, 10), 10, 10, 103},
        {"left border: three neighbours", GRAY_8_BYTE, {0, 10}, {0, 0}, 3, grayAround(0, 10), 0, 10, (102 + 104 + 106) / 3},
        {"horizontal pair only", GRAY_8_BYTE, {10, 10}, {0, 0}, 1, grayAround(10, 10), 10, 10, 101},
        {"sensor offset", GRAY_8_BYTE, {100, 50}, {64, 32}, 3, grayAround(36, 18), 36, 18, 103},
        {"outside after the offset", GRAY_8_BYTE, {100, 50}, {128, 0}, 3, grayAround(36, 18), 36, 18, -1},
        {"cluster defect stays", GRAY_8_BYTE, {10, 10}, {0, 0}, 0, grayAround(10, 10), 10, 10, -1},
        {"red Bayer pixel, horizontal pair at distance 2", BAYER_RGGB_10_WORD, {10, 10}, {0, 0}, 1,
         [](int x, int y) -> uint32_t { return x == 8 && y == 10 ? 300 : (x == 12 && y == 10 ? 500 : 7); }, 10, 10,
         400},
        {"green Bayer pixel, first diagonal", BAYER_RGGB_10_WORD, {11, 10}, {0, 0}, 5,
         [](int x, int y) -> uint32_t { return x == 10 && y == 9 ? 600 : (x == 12 && y == 11 ? 800 : 1); }, 11, 10,
         700},
        {"green Bayer pixel, both diagonals", BAYER_RGGB_8_BYTE, {11, 10}, {0, 0}, 7,
         [](int x, int y) -> uint32_t {
             if (y == 9 || y == 11)
                 return x == 10 ? (y == 9 ? 10 : 70) : (x == 12 ? (y == 9 ? 50 : 30) : 90);
             return 90;
         },
         11, 10, 40},
    };
    // Four neighbours give (100 + 102 + 104 + 106) / 4 = 103. At x = 0 the left one is outside:
    // (102 + 104 + 106) / 3 = 104. Flag 1 alone gives (100 + 102) / 2 = 101. Stored (100,50) less
    // offset (64,32) is image (36,18); offset (128,0) puts it at x = -28, so nothing is written.
    // Flags 0 writes nothing either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dpm dpm;
        install(dpm, {{c.stored, c.flags}}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED,
                PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE);
        dpm.setSensorOffset(c.offset);
        const KipImage original = makeImage(c.format, 40, 30, c.value);
        KipImage image = original.copy();
        // Red (10,10) averages (8,10) and (12,10): (300 + 500) / 2 = 400. Green (11,10) with flags
        // 5 averages one diagonal, (10,9) and (12,11): 700. With flags 7 it uses both: (10 + 30 +
        // 50 + 70) / 4 = 40.
        dpm.process(image);
        // Only the defect may change; every other position must keep its code.
        const auto diff = changed(original, image);
        if (c.expected < 0) {
            EXPECT_TRUE(diff.empty());
        } else {
            EXPECT_EQ(getPixel(image, c.fx, c.fy), uint32_t(c.expected));
            for (const auto& [x, y] : diff)
                EXPECT_TRUE(x == c.fx && y == c.fy) << x << "," << y;
        }
    }
}

TEST(KipDefectivePixelManagement, MarkDrawsTheRing)
{
    // The twelve positions two steps from (10,10): three on each side of a 5x5 square, without its
    // corners or centre.
    const std::vector<std::pair<int, int>> ring = {{9, 8},  {10, 8},  {11, 8}, {9, 12},  {10, 12}, {11, 12},
                                                   {8, 9},  {8, 10},  {8, 11}, {12, 9},  {12, 10}, {12, 11}};
    {
        Dpm dpm;
        install(dpm, {{{10, 10}, 3}}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
        // A ramp of x * 3 stays below 1023 in width 24, so each ring pixel visibly changes.
        const KipImage original = makeImage(GRAY_10_WORD, 24, 20, [](int x, int) { return uint32_t(x * 3); });
        KipImage image = original.copy();
        dpm.process(image);
        auto diff = changed(original, image);
        std::sort(diff.begin(), diff.end());
        std::vector<std::pair<int, int>> expected = ring;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(diff, expected);
        for (const auto& [x, y] : ring)
            EXPECT_EQ(getPixel(image, x, y), 1023u);
    }
    {
        // A-law: full scale is written as code 255
        Dpm dpm;
        // Around (1,1) the ring reaches (1,3) and (3,1). The corner (0,0) and the centre keep code
        // 3.
        install(dpm, {{{1, 1}, 3}}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
        KipImage image = makeImage(GRAY_8_BYTE, 8, 8, [](int, int) { return 3u; }, ALAW_COMPRESSED);
        dpm.process(image);
        EXPECT_EQ(getPixel(image, 1, 3), 255u);
        EXPECT_EQ(getPixel(image, 3, 1), 255u);
        EXPECT_EQ(getPixel(image, 1, 1), 3u);
        EXPECT_EQ(getPixel(image, 0, 0), 3u);
    }
    {
        // error with clusters: only the cluster gets a ring; INTERPOLATE leaves the image alone
        Dpm dpm;
        // Under ERROR_CLUSTER only the flags-0 pixel at (15,5) is marked. That gives 12 changed
        // positions, all at x ≥ 13, the ring's left edge, and (5,5) with flags 3 stays untouched.
        install(dpm, {{{5, 5}, 3}, {{15, 5}, 0}}, PROPID_IMAGEPROC_DPM_STATUS_ERROR_CLUSTER,
                PROPID_IMAGEPROC_DPM_FIX_MODE_MARK);
        const KipImage original = makeImage(GRAY_8_BYTE, 24, 12, [](int, int) { return 10u; });
        KipImage image = original.copy();
        dpm.process(image);
        const auto diff = changed(original, image);
        EXPECT_EQ(diff.size(), 12u);
        for (const auto& [x, y] : diff)
            EXPECT_GE(x, 13);
        // Switching to INTERPOLATE under the error status leaves the image unchanged.
        props(dpm).setValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>((unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE);
        KipImage again = original.copy();
        dpm.process(again);
        EXPECT_TRUE(changed(original, again).empty());
    }
    {
        // IGNORE leaves configured images alone
        Dpm dpm;
        install(dpm, {{{5, 5}, 3}}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, PROPID_IMAGEPROC_DPM_FIX_MODE_IGNORE);
        const KipImage original = makeImage(GRAY_8_BYTE, 24, 12, [](int x, int y) { return uint32_t(x ^ y); });
        KipImage image = original.copy();
        dpm.process(image);
        EXPECT_TRUE(changed(original, image).empty());
    }
}

TEST(KipDefectivePixelManagement, FixingUnsharesASharedBuffer)
{
    Dpm dpm;
    install(dpm, {{{5, 5}, 3}}, PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE);
    // Every neighbour of (5,5) is 10, so interpolation yields 10.
    KipImage image = makeImage(GRAY_8_BYTE, 12, 12, [](int x, int y) { return x == 5 && y == 5 ? 200u : 10u; });
    KipImage other = image; // shares the pixels
    // Writing into storage that another image shares first gives this image its own buffer; other
    // keeps 200.
    dpm.process(image);
    EXPECT_EQ(getPixel(image, 5, 5), 10u);
    EXPECT_EQ(getPixel(other, 5, 5), 200u);
    EXPECT_FALSE(image.getDataBuffer().sharesDataspace(other.getDataBuffer()));

    // nothing to write (the defect lies outside after the offset): no copy is made
    KipImage third = other;
    // Offset (100,0) puts the defect at x = -95, outside, so there is no write and no detach.
    dpm.setSensorOffset(KuPoint<int>(100, 0));
    dpm.process(third);
    EXPECT_TRUE(third.getDataBuffer().sharesDataspace(other.getDataBuffer()));
}

// ---- records ----

TEST(KipDefectivePixelManagement, SettingsRecordIs73Bits)
{
    // Eight properties pack into fields of 7, six times 10 and 6 bits, 73 in all. fieldsByPython
    // returns two leading values before the fields, and f[1] less 3 is the bit length. Percentages
    // appear in tenths (42.3 as 423, 100.0 as 1000), while 127 and 50 stand as written.
    SettingsConfigObject settings;
    props(settings).setValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(127);
    props(settings).setValue<PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F>(42.3f);
    props(settings).setValue<PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F>(100.0f);
    props(settings).setValue<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(50);
    EXPECT_EQ(props(settings).getPropertyCount(), 8u);
    const Bytes bytes = serialized(settings, 0);
    const std::vector<uint64_t> f = fieldsByPython(toVector(bytes), {7, 10, 10, 10, 10, 10, 10, 6}, true);
    ASSERT_EQ(f.size(), 10u) << "python3 is needed";
    EXPECT_EQ(f[1] - 3, 73u);
    EXPECT_EQ((std::vector<uint64_t>(f.begin() + 2, f.end())),
              (std::vector<uint64_t>{127, 50, 423, 950, 200, 50, 1000, 50}));

    SettingsConfigObject other;
    // Round trip: the bytes are read against the current defaults from getValue(1) and loaded at
    // index 0, which restores the values.
    other.setValue(0, deserialized(other, bytes, other.getValue(1)));
    EXPECT_FLOAT_EQ(props(other).getValue<PROPID_IMAGEPROC_DPM_TARGET_VALUE_GRAY_F>(), 42.3f);
    EXPECT_EQ(props(other).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(), 50);
    // images per target 0 is out of range: the default 5 instead
    const Bytes bad = packRecord({{3, 7}, {50, 10}, {500, 10}, {950, 10}, {200, 10}, {50, 10}, {100, 10}, {0, 6}});
    other.setValue(0, deserialized(other, bad, other.getValue(1)));
    EXPECT_EQ(props(other).getValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(), 3);
    EXPECT_EQ(props(other).getValue<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(), 5);
    // defaults record: default attributes only
    other.setValue(1, deserialized(other, bytes, other.getValue(1)));
    EXPECT_EQ(props(other).getDefault<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(), 127);
    EXPECT_EQ(props(other).getValue<PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I>(), 3);
}

TEST(KipDefectivePixelManagement, UnconfiguredResultIsFourBits)
{
    // Enabled but unconfigured: one enable bit and a 3-bit status of 0, four bits in all.
    Dpm dpm;
    props(dpm).setValue<PROPID_IMAGEPROC_DPM_B>(true);
    const Bytes bytes = serialized(dpm, 0);
    const std::vector<uint64_t> f = fieldsByPython(toVector(bytes), {1, 3}, true);
    ASSERT_EQ(f.size(), 4u) << "python3 is needed";
    EXPECT_EQ(f[1] - 3, 4u);
    EXPECT_EQ(f[2], 1u);
    EXPECT_EQ(f[3], 0u);
}

TEST(KipDefectivePixelManagement, ResultWidthsFollowSizeAndPositions)
{
    // xBits and yBits are the bit lengths of the larger of size and largest coordinate. 640 needs
    // 10 and 480 needs 9; 1500 raises x to 11 and 9000 raises y to 14.
    struct Case
    {
        const char* name;
        uint32_t width, height;
        std::vector<tDefectPixel> pixels;
        uint32_t xBits, yBits;
    } cases[] = {
        {"640 x 480", 640, 480, {{{3, 4}, 3}, {{600, 100}, 2}, {{17, 479}, 0}}, 10, 9},
        {"positions beyond the size", 640, 480, {{{1500, 4}, 3}, {{20, 9000}, 1}}, 11, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dpm dpm;
        ResultConfig record = ResultConfig::serializableDefault();
        record.enable.setValue(true);
        record.status.setValue((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
        record.width = c.width;
        record.height = c.height;
        for (const tDefectPixel& p : c.pixels)
            record.pixels.insert(p);
        record.pixelCount.setValue(int(c.pixels.size()));
        dpm.setValue(0, record);
        const Bytes bytes = serialized(dpm, 0);
        // Header widths are enable 1, status 3, the two coordinate widths in 4 bits each, a 2-bit
        // field, width, height and a 7-bit count. Each defect then adds x, y and 3 flag bits. For
        // 640 x 480 with three defects: 40 + 3 * 22 = 106 bits.
        std::vector<uint32_t> widths = {1, 3, 4, 4, 2, c.xBits, c.yBits, 7};
        for (size_t i = 0; i < c.pixels.size(); ++i)
            widths.insert(widths.end(), {c.xBits, c.yBits, 3});
        const std::vector<uint64_t> f = fieldsByPython(toVector(bytes), widths, true);
        ASSERT_EQ(f.size(), widths.size() + 2) << "python3 is needed";
        EXPECT_EQ(f[1] - 3, std::accumulate(widths.begin(), widths.end(), 0u));
        // Header values: enable 1, status 3 for CONFIGURED, the two widths, 2, the size and the
        // count.
        EXPECT_EQ((std::vector<uint64_t>(f.begin() + 2, f.begin() + 10)),
                  (std::vector<uint64_t>{1, 3, c.xBits, c.yBits, 2, c.width, c.height, c.pixels.size()}));
        size_t at = 10;
        // Records follow the set's iteration order.
        for (const tDefectPixel& p : dpm.getPixels()) {
            EXPECT_EQ(f[at++], uint64_t(p.position.x()));
            EXPECT_EQ(f[at++], uint64_t(p.position.y()));
            EXPECT_EQ(f[at++], p.flags);
        }

        // Loading into a fresh filter gives back the status, size and map, pixel for pixel.
        Dpm other;
        other.setValue(0, deserialized(other, bytes, other.getValue(1)));
        EXPECT_EQ(statusOf(other), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
        EXPECT_EQ(other.getCurrent().width, c.width);
        std::vector<tDefectPixel> a(dpm.getPixels().begin(), dpm.getPixels().end());
        std::vector<tDefectPixel> b(other.getPixels().begin(), other.getPixels().end());
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].position, b[i].position);
            EXPECT_EQ(a[i].flags, b[i].flags);
        }
    }
}

TEST(KipDefectivePixelManagement, InconsistentResultStreamsLoadAsError)
{
    using Fields = std::vector<std::pair<uint64_t, uint32_t>>;
    // Header as (value, width) pairs: enable 1, status 3, coordinate widths 6 and 6, the 2-bit
    // field, width 40 and height 30. The count follows in 7 bits, then records of x, y and flags
    // in 6, 6 and 3 bits.
    const Fields head = {{1, 1}, {3, 3}, {6, 4}, {6, 4}, {2, 2}, {40, 6}, {30, 6}};
    auto stream = [&](uint64_t count, const Fields& records) {
        Fields all = head;
        all.emplace_back(count, 7);
        all.insert(all.end(), records.begin(), records.end());
        return packRecord(all);
    };
    // Five records whose fourth, (1,1), repeats the first.
    const Fields five = {{1, 6}, {1, 6}, {3, 3}, {5, 6}, {2, 6}, {3, 3}, {9, 6}, {3, 6}, {1, 3},
                         {1, 6}, {1, 6}, {2, 3}, {30, 6}, {20, 6}, {3, 3}};
    // Three records; cutInside stops after the x and y of the second.
    const Fields threeOfFour = {{1, 6}, {1, 6}, {3, 3}, {5, 6}, {2, 6}, {3, 3}, {9, 6}, {3, 6}, {1, 3}};
    const Fields cutInside = {{1, 6}, {1, 6}, {3, 3}, {5, 6}, {2, 6}};
    struct Case
    {
        const char* name;
        Bytes bytes;
        unsigned long status;
        size_t pixels;
    } cases[] = {
        {"consistent", stream(3, threeOfFour), PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED, 3},
        {"count 5 with a duplicate position", stream(5, five), PROPID_IMAGEPROC_DPM_STATUS_ERROR, 0},
        {"one record short", stream(4, threeOfFour), PROPID_IMAGEPROC_DPM_STATUS_ERROR, 0},
        {"ends inside a record", stream(2, cutInside), PROPID_IMAGEPROC_DPM_STATUS_ERROR, 0},
    };
    // Any mismatch between count and records gives ERROR with an empty map and pixelCount 0. The
    // header's width 40 is still taken.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dpm dpm;
        const KuVariant read = deserialized(dpm, c.bytes, dpm.getValue(1));
        const ResultConfig& r = read.getcr<ResultConfig>();
        EXPECT_EQ(const_cast<ResultConfig&>(r).status.getValue(), c.status);
        EXPECT_EQ(r.pixels.size(), c.pixels);
        EXPECT_EQ(const_cast<ResultConfig&>(r).pixelCount.getValue(), int(c.pixels));
        EXPECT_EQ(r.width, 40u);
        // no made-up pixel at (0, 0)
        EXPECT_EQ(r.pixels.count(tDefectPixel{{0, 0}, 0}), 0u);
        // Loading the read record sets the filter's status and map the same way.
        dpm.setValue(0, read);
        EXPECT_EQ(statusOf(dpm), c.status);
        EXPECT_EQ(dpm.getPixels().size(), c.pixels);
    }
}

TEST(KipDefectivePixelManagement, ShortResultStreamsFallBack)
{
    Dpm dpm;
    // Defaults with one pixel at (4,4) and width 99, loaded at index 1, are what short streams
    // fall back on.
    ResultConfig defaults = ResultConfig::serializableDefault();
    defaults.pixels.insert(tDefectPixel{{4, 4}, 3});
    defaults.pixelCount.setValue(1);
    defaults.width = 99;
    dpm.setValue(1, defaults);
    // configured, ending before the count: the defaults' map stays
    const KuVariant configured = deserialized(dpm, packRecord({{1, 1}, {3, 3}, {6, 4}, {6, 4}, {2, 2}, {40, 6}, {30, 6}}),
                                              dpm.getValue(1));
    EXPECT_EQ(configured.getcr<ResultConfig>().pixels.size(), 1u);
    // The width 40 that the stream did hold is still read.
    EXPECT_EQ(configured.getcr<ResultConfig>().width, 40u);
    // another status: an empty map
    const KuVariant error = deserialized(dpm, packRecord({{1, 1}, {4, 3}, {6, 4}}), dpm.getValue(1));
    EXPECT_TRUE(error.getcr<ResultConfig>().pixels.empty());
    // This stream ends before its width, which stays 99 from the defaults.
    EXPECT_EQ(error.getcr<ResultConfig>().width, 99u);
    // a record with status INIT starts over
    ResultConfig init = ResultConfig::serializableDefault();
    init.status.setValue((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_INIT);
    init.pixels.insert(tDefectPixel{{1, 1}, 3});
    init.pixelCount.setValue(1);
    // Loading a record whose status is INIT at index 0 clears the map it carries.
    dpm.setValue(0, init);
    EXPECT_EQ(statusOf(dpm), (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_INIT);
    EXPECT_TRUE(dpm.getPixels().empty());
}
