// The auto white balance plug-in: its two modes, the steps on colour means, the saturation pull,
// the end after eleven quiet measurements, the region and the locked formats.

#include "grabber/plugins/kgrbautowhitebalanceplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"

#include <gtest/gtest.h>

#include <random>

using namespace grbtest;

namespace {

// A colour camera: gains 100 (0 to 255, step 1) and a four-channel correction table on port 0.
struct BalanceRig : PluginRig
{
    explicit BalanceRig(bool monochrome = false)
        : PluginRig(30, 24, {1}, 0x100, [monochrome](PluginSensor& s, uint32_t) {
              s.add<PROPID_CAM_MONOCHROME_MODE_B>(monochrome);
              s.add<PROPID_CAM_GAIN_RED_I>(100, 100, 0, 255, 1, true);
              s.add<PROPID_CAM_GAIN_GREEN_I>(100, 100, 0, 255, 1, true);
              s.add<PROPID_CAM_GAIN_BLUE_I>(100, 100, 0, 255, 1, true);
          })
    {
        // The LUT holds Bayer 8-bit images with a four-channel correction. Each contrast starts at
        // 2.0, and the tests measure moves from there in property steps.
        lut().setFormat(KipImageFormat(kip::BAYER_GBRG_8_BYTE, kip::LUT_CORRECTION_4CHANNEL_8_TO_8, KuSize<int>(30, 24)));
        for (uint32_t id : {PROPID_FILTER_RED_CONTRAST_F, PROPID_FILTER_GREEN_CONTRAST_F, PROPID_FILTER_BLUE_CONTRAST_F})
            lut().getPropertyReference(id).set(2.0f);
        plugin = add<KgrbAutoWhiteBalancePlugin>();
        // The fake delivers grey images, which lock the switches: colour images from here on.
        plugin->notifyFormat(KipImageFormat(kip::ARGB_4X8_DWORD, 0, KuSize<int>(30, 24)));
    }
    KipCorrectionLut& lut() { return grabber->getCorrectionLut(0); }
    KuPropertyReference property(uint32_t id) { return device->getPropertyReference(id); }
    float contrast(uint32_t id) { return lut().getPropertyReference(id).get<float>(); }
    // The step of the red contrast property is the unit that the filter-mode expectations count
    // in.
    float contrastStep() { return lut().getPropertyReference(PROPID_FILTER_RED_CONTRAST_F).getStep<float>(); }
    int gain(uint32_t id) { return sensor().getPropertyReference(id).get<int>(); }
    // n images of uniform colour (ARGB), each through processImage.
    void feed(uint8_t r, uint8_t g, uint8_t b, int n = 1)
    {
        KgrbImage image = makeImage(kip::ARGB_4X8_DWORD, 0, 30, 24,
                                    [=](int, int) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; });
        for (int i = 0; i < n; ++i)
            plugin->processImage(image);
    }

    KgrbAutoWhiteBalancePlugin* plugin = nullptr;
};

} // namespace

TEST(KgrbAutoWhiteBalancePlugin, FilterModeMovesTheContrastsByTheQuarterDifference)
{
    BalanceRig rig;
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).set(true);
    // Read before feeding so the expected values can be written as whole steps from 2.0.
    const float step = rig.contrastStep();
    rig.feed(100, 120, 110);
    // dR = 20 > dB = 10: red is corrected with s = 5.
    EXPECT_NEAR(rig.contrast(PROPID_FILTER_RED_CONTRAST_F), 2.0f + 5 * step, 1e-5);
    // Green moves the opposite way by the same 5 steps, and blue, the smaller difference, stays.
    EXPECT_NEAR(rig.contrast(PROPID_FILTER_GREEN_CONTRAST_F), 2.0f - 5 * step, 1e-5);
    EXPECT_FLOAT_EQ(rig.contrast(PROPID_FILTER_BLUE_CONTRAST_F), 2.0f);
    EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_RED_I), 100) << "gains untouched in filter mode";
    // The next three images are not measured.
    rig.feed(100, 120, 110, 3);
    EXPECT_NEAR(rig.contrast(PROPID_FILTER_RED_CONTRAST_F), 2.0f + 5 * step, 1e-5);
    // Blue differs more: blue is corrected; ties go to red.
    rig.feed(120, 120, 100);
    // Here dB = 20 and dR = 0, so blue gets the correction, again 20 / 4 = 5 steps.
    EXPECT_NEAR(rig.contrast(PROPID_FILTER_BLUE_CONTRAST_F), 2.0f + 5 * step, 1e-5);
}

TEST(KgrbAutoWhiteBalancePlugin, GainsModeTakesAStepPerTwelveAndExcludesTheFilterMode)
{
    BalanceRig rig;
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).set(true);
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).set(true);
    // Switching the gains mode on turns the filter mode off.
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).get<bool>());
    rig.feed(100, 120, 110);
    // s = 20 / 12 = 1.67: one step each.
    EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_RED_I), 101);
    EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_GREEN_I), 99);
    // Blue differs from green by 10, less than red's 20, so only red and green move.
    EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_BLUE_I), 100);
    EXPECT_FLOAT_EQ(rig.contrast(PROPID_FILTER_RED_CONTRAST_F), 2.0f) << "filter untouched in gains mode";
    // And back: the filter mode switches the gains mode off.
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).set(true);
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).get<bool>());
}

TEST(KgrbAutoWhiteBalancePlugin, SaturatedChannelsArePulledDownFirst)
{
    BalanceRig rig;
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).set(true);
    // Half the pixels 255, half 205: maximum 255, mean 230 in every channel.
    KgrbImage image = makeImage(kip::ARGB_4X8_DWORD, 0, 30, 24,
                                [](int x, int) { return x % 2 ? 0xFFFFFFu : 0xCDCDCDu; });
    // The means are equal, so there is no colour difference to balance. The drop of every gain
    // from 100 to 97 comes from the saturation pull alone.
    rig.plugin->processImage(image);
    for (uint32_t id : {PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I})
        EXPECT_EQ(rig.gain(id), 97) << std::hex << id;
}

TEST(KgrbAutoWhiteBalancePlugin, ElevenQuietMeasurementsEndTheRun)
{
    BalanceRig rig;
    rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).set(true);
    // Saved to show later that the quiet run left the contrast where it began.
    const float red = rig.contrast(PROPID_FILTER_RED_CONTRAST_F);
    // Measured images 1, 5, ..., 41: the eleventh quiet measurement is the 41st image.
    rig.feed(119, 121, 120, 40);
    EXPECT_TRUE(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).get<bool>());
    // 40 images hold ten measured ones (1, 5, ..., 37), all quiet, and the switch is still on.
    EXPECT_EQ(rig.plugin->getQuietCount(), 10);
    rig.feed(119, 121, 120);
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B).get<bool>());
    EXPECT_FALSE(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).get<bool>());
    // Differences of 1 grey level divided by 4 give a step below one, so the contrast never moved.
    EXPECT_FLOAT_EQ(rig.contrast(PROPID_FILTER_RED_CONTRAST_F), red) << "steps below one change nothing";
}

TEST(KgrbAutoWhiteBalancePlugin, SmallStepsGoWhereTheGeneratorSends)
{
    // Which property a quiet step writes: the corrected channel below 16383, else green.
    const auto writesWith = [](const KgrbAutoWhiteBalancePlugin::tRandom& random) {
        BalanceRig rig;
        rig.plugin->setRandomGenerator(random);
        rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).set(true);
        // Cleared after the switch is set, so only the writes caused by the images count.
        rig.sensor().writes.clear();
        // 6 × 4 = 24 images, measured every fourth, give six measurements and one gain write each.
        for (int i = 0; i < 6; ++i)
            rig.feed(118, 121, 120, 4);
        return rig.sensor().writes;
    };
    EXPECT_EQ(writesWith([] { return 0u; }), std::vector<uint32_t>(6, PROPID_CAM_GAIN_RED_I));
    EXPECT_EQ(writesWith([] { return 16383u; }), std::vector<uint32_t>(6, PROPID_CAM_GAIN_GREEN_I));
    const auto seeded = [](uint32_t seed) {
        // The generator sits behind a shared_ptr, so every copy of the lambda draws from one
        // sequence. Draws are kept to 15 bits.
        auto generator = std::make_shared<std::mt19937>(seed);
        return [generator] { return uint32_t((*generator)() & 0x7FFF); };
    };
    const std::vector<uint32_t> first = writesWith(seeded(7));
    // The same seed must give the same sequence of written properties.
    EXPECT_EQ(first, writesWith(seeded(7)));
    EXPECT_EQ(first.size(), 6u);
}

TEST(KgrbAutoWhiteBalancePlugin, GainsModeMovesOneStepForADifferenceOutsideTheBalancedBand)
{
    // Differences under twelve grey levels give a step below one; outside the band of 3 it still
    // moves the chosen gain by one whole step towards green, inside it changes nothing.
    struct Case
    {
        uint8_t r, g, b;
        uint32_t random;
        int red, green, blue;
    };
    const Case cases[] = {
        {110, 120, 120, 0, 101, 100, 100},     // red 10 below: red up
        {110, 120, 120, 20000, 100, 99, 100},  // or green down
        {120, 116, 116, 0, 99, 100, 100},      // red 4 above: red down
        {120, 120, 125, 0, 100, 100, 99},      // blue 5 above: blue down
        {120, 120, 125, 20000, 100, 101, 100}, // or green up
        {118, 120, 121, 0, 100, 100, 100},     // within 3: no change
    };
    for (const Case& c : cases) {
        BalanceRig rig;
        // Each case draws its fixed value: 0 picks the corrected channel and 20000, above 16383,
        // picks green.
        rig.plugin->setRandomGenerator([&c] { return c.random; });
        rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).set(true);
        rig.feed(c.r, c.g, c.b);
        const std::string what =
            std::to_string(c.r) + "/" + std::to_string(c.g) + "/" + std::to_string(c.b) + " draw " + std::to_string(c.random);
        EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_RED_I), c.red) << what;
        EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_GREEN_I), c.green) << what;
        EXPECT_EQ(rig.gain(PROPID_CAM_GAIN_BLUE_I), c.blue) << what;
        // Every case counts as quiet after its one measurement, including those that moved a gain
        // by a single step.
        EXPECT_EQ(rig.plugin->getQuietCount(), 1) << what;
    }
}

TEST(KgrbAutoWhiteBalancePlugin, RegionIsTheEvenMiddleThirdAtLeastTwoPixels)
{
    struct Case
    {
        int width, height;
        KuRect<int> region;
        const char* warning;
    };
    const Case cases[] = {
        {30, 24, KuRect<int>(10, 8, 10, 8), nullptr},
        {21, 24, KuRect<int>(6, 8, 6, 8), nullptr},
        {3, 24, KuRect<int>(0, 8, 2, 8), nullptr},
        {1, 24, KuRect<int>(0, 8, 2, 8), "KgrbAutoWhiteBalancePlugin::start image width to small"},
        {30, 1, KuRect<int>(10, 0, 10, 2), "KgrbAutoWhiteBalancePlugin::start image height to small"},
    };
    BalanceRig rig;
    // All cases share one rig, so each notifyFormat must replace the region left by the case
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        LogCapture log;
        rig.plugin->notifyFormat(KipImageFormat(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(c.width, c.height)));
        const KuPropertyReference roi = rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I);
        EXPECT_EQ(roi.get<KuRect<int>>(), c.region);
        // The minimum is a 2 × 2 rectangle at 0, 0. Width and height step by 2, which keeps them
        // even.
        EXPECT_EQ(roi.getMin<KuRect<int>>(), KuRect<int>(0, 0, 2, 2));
        EXPECT_EQ(roi.getStep<KuRect<int>>(), KuRect<int>(1, 1, 2, 2));
        // Only too-narrow or too-short images warn; 3 pixels wide is enough and the region clamps
        // to 2 without a warning.
        EXPECT_EQ(log.countContaining("to small"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}

TEST(KgrbAutoWhiteBalancePlugin, GrayAndRunLengthFormatsLockBothModes)
{
    struct Case
    {
        uint32_t color, modifier;
        bool locked;
    };
    const Case cases[] = {
        {kip::GRAY_8_BYTE, 0, true},
        {kip::AGRAY_2X8_BYTE, 0, true},
        {kip::GRAY_16_WORD, 0, true},
        {kip::GRAY_10_WORD, 0, true},
        {kip::BAYER_GBRG_8_BYTE, kip::RUN_LENGTH_ENCODED, true},
        {kip::BAYER_GBRG_8_BYTE, 0, false},
        {kip::ARGB_4X8_DWORD, 0, false},
    };
    BalanceRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.color << " " << c.modifier);
        // First an unlocked Bayer format, so the gains switch can be turned on, and only then the
        // format under test.
        rig.plugin->notifyFormat(KipImageFormat(kip::BAYER_GBRG_8_BYTE, 0, KuSize<int>(30, 24)));
        rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).set(true);
        rig.plugin->notifyFormat(KipImageFormat(c.color, c.modifier, KuSize<int>(30, 24)));
        for (uint32_t id : {PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B}) {
            EXPECT_EQ(rig.property(id).isWritable(), !c.locked);
        }
        // A locking format also turns the gains mode off, while an unlocked one leaves it on.
        EXPECT_EQ(rig.property(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B).get<bool>(), !c.locked);
    }
}

TEST(KgrbAutoWhiteBalancePlugin, MonochromeSensorGetsNoBalance)
{
    BalanceRig rig(true);
    // A monochrome sensor gets neither switch nor the region property.
    for (uint32_t id : {PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B,
                        PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I})
        EXPECT_FALSE(rig.plugin->getPropertyReference(id).isValid()) << std::hex << id;
}
