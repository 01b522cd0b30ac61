// The channel balance plug-in: cells at the three levels, the rules on sensor port 0's table, the
// master luminance towards full scale, and which images it measures.

#include "grabber/plugins/kgrbchannelbalanceplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"

#include <gtest/gtest.h>

using namespace grbtest;

namespace {

constexpr uint32_t FOUR_CHANNEL = kip::LUT_CORRECTION_4CHANNEL_8_TO_8;

struct ChannelRig : PluginRig
{
    explicit ChannelRig(bool monochrome = true, std::vector<uint32_t> ports = {1})
        : PluginRig(100, 64, ports, 0x100,
                    [monochrome](PluginSensor& s, uint32_t) { s.add<PROPID_CAM_MONOCHROME_MODE_B>(monochrome); })
    {
        lut().setFormat(KipImageFormat(kip::BAYER_GBRG_8_BYTE, FOUR_CHANNEL, KuSize<int>(100, 64)));
        plugin = add<KgrbChannelBalancePlugin>();
    }
    KipCorrectionLut& lut() { return grabber->getCorrectionLut(0); }
    KuPropertyReference setting(uint32_t id) { return lut().getPropertyReference(id); }
    void enable() { device->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B)).set(true); }

    KgrbChannelBalancePlugin* plugin = nullptr;
};

// A Bayer image of 2 x 2 cells: the level centre of cell row cy is centreOf(cy); every site reads
// the centre plus offset(site, cell x, cell y).
KgrbImage cellImage(int width, int height, uint32_t modifier, const std::function<int(int)>& centreOf,
                    const std::function<int(int, int, int)>& offset = {})
{
    return makeImage(kip::BAYER_GBRG_8_BYTE, modifier, width, height, [&](int x, int y) {
        const int site = (y % 2) * 2 + x % 2;
        const int v = centreOf(y / 2) + (offset ? offset(site, x / 2, y / 2) : 0);
        return uint32_t(std::clamp(v, 0, 255));
    });
}

// 32 cell rows of 50 cells: rows below `dark` dark, below `gray` gray, the rest bright.
std::function<int(int)> levels(int dark, int gray)
{
    return [=](int cy) { return cy < dark ? 32 : cy < gray ? 128 : 224; };
}

} // namespace

TEST(KgrbChannelBalancePlugin, TooFewCellsAtALevelChangeNothing)
{
    ChannelRig rig;
    rig.enable();
    const float gamma = rig.setting(PROPID_FILTER_RED_GAMMA_F).get<float>();
    const int luminance = rig.setting(PROPID_FILTER_RED_LUMINANCE_I).get<int>();
    // 600 dark, 600 gray, 400 bright cells; site 0 far off everywhere.
    KgrbImage image = cellImage(100, 64, FOUR_CHANNEL, levels(12, 24), [](int site, int, int) { return site == 0 ? 3 : 0; });
    LogCapture log;
    rig.plugin->processImage(image);
    EXPECT_EQ(rig.plugin->getLastMeasurement().cells, (std::array<uint64_t, 3>{600, 600, 400}));
    EXPECT_TRUE(log.contains("KgrbChannelBalancePlugin::postProcessImage too less bright pixels!"));
    EXPECT_EQ(log.countContaining("too less"), 1u);
    EXPECT_FLOAT_EQ(rig.setting(PROPID_FILTER_RED_GAMMA_F).get<float>(), gamma);
    EXPECT_EQ(rig.setting(PROPID_FILTER_RED_LUMINANCE_I).get<int>(), luminance);
}

TEST(KgrbChannelBalancePlugin, RulesStepTheGroupOfTheSite)
{
    struct Case
    {
        const char* name;
        std::function<int(int, int, int)> offset;
        uint32_t changed;
        double delta;
    };
    const Case cases[] = {
        {"site 0 higher by 1 at every level: red luminance - 1",
         [](int site, int, int) { return site == 0 ? 1 : 0; }, PROPID_FILTER_RED_LUMINANCE_I, -1},
        {"site 1 lower by 1 at every level: green luminance + 1",
         [](int site, int, int) { return site == 1 ? -1 : 0; }, PROPID_FILTER_GREEN_LUMINANCE_I, 1},
        {"site 2 higher by 0.3 at bright only: blue gamma + 0.01",
         [](int site, int cx, int cy) { return site == 2 && cy >= 20 && cx % 10 < 3 ? 1 : 0; },
         PROPID_FILTER_BLUE_GAMMA_F, 0.01},
        {"site 2 higher by 1 at dark and gray only: blue gamma - 0.01",
         [](int site, int, int cy) { return site == 2 && cy < 20 ? 1 : 0; }, PROPID_FILTER_BLUE_GAMMA_F, -0.01},
        {"site 0 lower by 1 at bright only: red contrast + 0.01 (rule H)",
         [](int site, int, int cy) { return site == 0 && cy >= 20 ? -1 : 0; }, PROPID_FILTER_RED_CONTRAST_F, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRig rig;
        rig.enable();
        std::map<uint32_t, double> before;
        for (uint32_t gamma : {PROPID_FILTER_RED_GAMMA_F, PROPID_FILTER_GREEN_GAMMA_F, PROPID_FILTER_BLUE_GAMMA_F}) {
            before[gamma] = rig.setting(gamma).get<float>();
            before[gamma + 1] = rig.setting(gamma + 1).get<int>();
            before[gamma + 2] = rig.setting(gamma + 2).get<float>();
        }
        // 500 cells at each level... and 100 more bright ones.
        KgrbImage image = cellImage(100, 64, FOUR_CHANNEL, levels(10, 20), c.offset);
        rig.plugin->processImage(image);
        for (const auto& [id, value] : before) {
            const bool integer = (id & 0xF) == 1;
            const double now = integer ? rig.setting(id).get<int>() : rig.setting(id).get<float>();
            EXPECT_NEAR(now, value + (id == c.changed ? c.delta : 0.0), 1e-5) << std::hex << id;
        }
    }
}

TEST(KgrbChannelBalancePlugin, MasterLuminanceClimbsUntilEveryChannelReachesFullScale)
{
    ChannelRig rig;
    rig.enable();
    rig.setting(PROPID_FILTER_MASTER_CONTRAST_F).set(0.8f); // the outputs end below 255
    const int before = rig.setting(PROPID_FILTER_MASTER_LUMINANCE_I).get<int>();
    KgrbImage image = cellImage(100, 64, FOUR_CHANNEL, levels(10, 20));
    rig.plugin->processImage(image);
    EXPECT_EQ(rig.setting(PROPID_FILTER_MASTER_LUMINANCE_I).get<int>(), before + 1);
}

TEST(KgrbChannelBalancePlugin, OnlyFourChannelTableImagesAreMeasured)
{
    struct Case
    {
        uint32_t modifier;
        bool measured;
    };
    for (const Case c : {Case{kip::LUT_CORRECTION_1CHANNEL_8_TO_8, false}, Case{kip::LUT_INDEX_8_TO_32, false},
                         Case{0, false}, Case{FOUR_CHANNEL, true}}) {
        SCOPED_TRACE(c.modifier);
        ChannelRig rig;
        rig.enable();
        // Too few cells: a measured image says so.
        KgrbImage image = cellImage(20, 8, c.modifier, levels(1, 2));
        LogCapture log;
        rig.plugin->processImage(image);
        EXPECT_EQ(log.countContaining("too less"), c.measured ? 3u : 0u);
    }
}

TEST(KgrbChannelBalancePlugin, OddSizesLoseTheirLastColumnAndRow)
{
    ChannelRig rig;
    rig.enable();
    KgrbImage image = cellImage(21, 9, FOUR_CHANNEL, [](int) { return 128; });
    rig.plugin->processImage(image);
    EXPECT_EQ(rig.plugin->getLastMeasurement().cells[1], 10u * 4u);
}

TEST(KgrbChannelBalancePlugin, SwitchingOnResetsPortZerosTable)
{
    ChannelRig rig;
    rig.setting(PROPID_FILTER_RED_GAMMA_F).set(1.5f);
    rig.setting(PROPID_FILTER_BLUE_LUMINANCE_I).set(7);
    rig.setting(PROPID_FILTER_MASTER_LUMINANCE_I).set(9);
    rig.enable();
    const auto& colours = KipConfigs::defaultCorrectionLUT3Config();
    const auto& master = KipConfigs::defaultCorrectionLUTConfig();
    EXPECT_FLOAT_EQ(rig.setting(PROPID_FILTER_RED_GAMMA_F).get<float>(), kgrbStoredValue<float>(colours.redGamma));
    EXPECT_EQ(rig.setting(PROPID_FILTER_BLUE_LUMINANCE_I).get<int>(), kgrbStoredValue<int>(colours.blueLuminance));
    EXPECT_EQ(rig.setting(PROPID_FILTER_MASTER_LUMINANCE_I).get<int>(), kgrbStoredValue<int>(master.luminance));
}

TEST(KgrbChannelBalancePlugin, ColourCameraGetsNoSwitch)
{
    ChannelRig rig(false);
    EXPECT_FALSE(rig.plugin->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B)).isValid());
}

TEST(KgrbChannelBalancePlugin, SecondPortAdjustsPortZerosTable)
{
    ChannelRig rig(true, {1, 2});
    auto* second = rig.add<KgrbChannelBalancePlugin>(1);
    second->getPropertyReference(uint32_t(PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B)).set(true);
    const int before = rig.setting(PROPID_FILTER_RED_LUMINANCE_I).get<int>();
    KgrbImage image = cellImage(100, 64, FOUR_CHANNEL, levels(10, 20), [](int site, int, int) { return site == 0 ? 1 : 0; });
    second->processImage(image);
    EXPECT_EQ(rig.setting(PROPID_FILTER_RED_LUMINANCE_I).get<int>(), before - 1);
}
