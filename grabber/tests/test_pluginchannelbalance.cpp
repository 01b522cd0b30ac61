// The channel balance plug-in: cells at the three levels, the rules on sensor port 0's table, the
// master luminance towards full scale, and which images it measures.

#include "grabber/plugins/kgrbchannelbalanceplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace grbtest;

namespace {

// The four-channel 8-to-8 table modifier: of the modifiers tried, only images carrying it are
// measured.
constexpr uint32_t FOUR_CHANNEL = kip::LUT_CORRECTION_4CHANNEL_8_TO_8;

struct ChannelRig : PluginRig
{
    // The camera is monochrome by default, because a colour camera gets no switch. Port 0's table
    // gets its 100 x 64 GBRG four-channel format before the plug-in is added.
    explicit ChannelRig(bool monochrome = true, std::vector<uint32_t> ports = {1})
        : PluginRig(100, 64, ports, 0x100,
                    [monochrome](PluginSensor& s, uint32_t) { s.add<PROPID_CAM_MONOCHROME_MODE_B>(monochrome); })
    {
        lut().setFormat(KipImageFormat(kip::BAYER_GBRG_8_BYTE, FOUR_CHANNEL, KuSize<int>(100, 64)));
        plugin = add<KgrbChannelBalancePlugin>();
    }
    // Port 0's correction table, which the plug-ins here read and adjust whatever their own port.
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
        // Sites are numbered row by row within a cell: 0 top left, 1 top right, 2 bottom left, 3
        // bottom right.
        const int site = (y % 2) * 2 + x % 2;
        const int v = centreOf(y / 2) + (offset ? offset(site, x / 2, y / 2) : 0);
        return uint32_t(std::clamp(v, 0, 255));
    });
}

// 32 cell rows of 50 cells: rows below `dark` dark, below `gray` gray, the rest bright.
std::function<int(int)> levels(int dark, int gray)
{
    // 32, 128 and 224 are the three level centres the measurement looks for, 32 + 96 * level.
    return [=](int cy) { return cy < dark ? 32 : cy < gray ? 128 : 224; };
}

} // namespace

// 100 x 64 gives 50 x 32 cells. The offset on site 0 leaves each cell on its level, because the
// level is read from site 3. Only the bright count of 400 is too low, so one warning is logged and
// no setting changes.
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

// With at least 500 cells at every level, one image moves exactly one setting of the site's colour
// by one step: 1 for a luminance, 0.01 for gamma or contrast. In the third case, 3 of every 10
// bright cells carry +1, a mean of 0.3.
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
        // Each colour's luminance id is taken as its gamma id + 1 and its contrast as + 2, and
        // only ids ending in hex digit 1 are read as integers.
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

// With the channels below full scale at master contrast 0.8, one image raises the master luminance
// by 1.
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

// 20 x 8 gives 10 x 4 cells: 10 dark, 10 gray and 20 bright, too few at every level. A measured
// image therefore logs three warnings, and a skipped one logs none.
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

// 21 x 9 holds 10 x 4 whole cells, all 40 gray; the odd last column and row are not read.
TEST(KgrbChannelBalancePlugin, OddSizesLoseTheirLastColumnAndRow)
{
    ChannelRig rig;
    rig.enable();
    KgrbImage image = cellImage(21, 9, FOUR_CHANNEL, [](int) { return 128; });
    rig.plugin->processImage(image);
    EXPECT_EQ(rig.plugin->getLastMeasurement().cells[1], 10u * 4u);
}

// Settings changed while the switch is off go back to the default table configs when it goes on:
// the colours from the three-channel config, the master from the single-channel one.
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

// A second plug-in on port 1, switched on alone, still steps port 0's table: site 0 one higher
// lowers red luminance by 1.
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

namespace {

// The measurement as a plain walk of every 2 x 2 cell: the cell's level from the bottom-right
// pixel's first byte, the four sites' values through their own table.
KgrbChannelBalancePlugin::tMeasurement referenceMeasurement(const KgrbImage& image, KipCorrectionLut& table)
{
    KgrbChannelBalancePlugin::tMeasurement m;
    // Without the 8-to-8 flag the image is taken as 10-bit: two bytes a pixel and 1024 table
    // entries a site.
    const bool tenBit = (image.getModifier() & kip::LUT_CORRECTION_4CHANNEL_8_TO_8) == 0;
    const uint32_t bytes = tenBit ? 2 : 1, entries = tenBit ? 1024 : 256;
    const unsigned char* lut = table.getLutBuffer().getConstPtr();
    const unsigned char* data = image.getDataBuffer().getConstPtr();
    const size_t pitch = image.getPitch();
    // A site's value through its own table. For 10 bits the index is the first byte times 4 plus
    // the second byte's low two bits, and the second byte of that two-byte entry is read.
    const auto value = [&](uint32_t site, uint32_t x, uint32_t y) -> uint64_t {
        const unsigned char* p = data + y * pitch + x * bytes;
        if (tenBit)
            return lut[(site * entries + uint32_t(p[0]) * 4 + (p[1] & 3u)) * 2 + 1];
        return lut[site * entries + p[0]];
    };
    // Both sizes are rounded down to even so that only whole cells are walked; a 1 x 1 image has
    // none.
    const uint32_t width = image.getFormat().getWidth() & ~1u, height = image.getFormat().getHeight() & ~1u;
    for (uint32_t y = 0; y < height; y += 2)
        for (uint32_t x = 0; x < width; x += 2) {
            // The levels are 96 apart and a match needs a distance under 5, so a cell meets at
            // most one level: a reference of 36 is dark, 37 is none.
            const int reference = data[(y + 1) * pitch + (x + 1) * bytes];
            for (uint32_t level = 0; level < 3; ++level) {
                if (std::abs(reference - int(32 + 96 * level)) >= 5)
                    continue;
                for (uint32_t site = 0; site < 4; ++site)
                    m.sums[level][site] += value(site, x + site % 2, y + site / 2);
                ++m.cells[level];
            }
        }
    return m;
}

} // namespace

// The measurement reads only the cells at a level, found many at a time; it must count and sum
// exactly what the walk of every cell does, for every size, Bayer phase and table depth.
TEST(KgrbChannelBalancePlugin, MeasurementEqualsTheWalkOfEveryCell)
{
    struct Format
    {
        uint32_t colorFormat, modifier;
    };
    constexpr uint32_t TEN = kip::LUT_CORRECTION_4CHANNEL_10_TO_16;
    const Format formats[] = {{kip::BAYER_GBRG_8_BYTE, FOUR_CHANNEL}, {kip::BAYER_BGGR_8_BYTE, FOUR_CHANNEL},
                              {kip::BAYER_GRBG_8_BYTE, FOUR_CHANNEL}, {kip::BAYER_RGGB_8_BYTE, FOUR_CHANNEL},
                              {kip::BAYER_GBRG_10_WORD, TEN},         {kip::BAYER_BGGR_10_WORD, TEN},
                              {kip::BAYER_GRBG_10_WORD, TEN},         {kip::BAYER_RGGB_10_WORD, TEN}};
    const std::pair<int, int> sizes[] = {{100, 64}, {101, 67}, {33, 5}, {63, 3}, {64, 2}, {66, 4}, {1, 1}, {2, 2}, {3, 7}};
    // One rig serves every image, so each call must leave in getLastMeasurement the counts of that
    // image alone.
    ChannelRig rig;
    rig.enable();
    // Each site's table differs from the others and from the identity.
    rig.setting(PROPID_FILTER_RED_GAMMA_F).set(1.4f);
    rig.setting(PROPID_FILTER_GREEN_LUMINANCE_I).set(9);
    rig.setting(PROPID_FILTER_BLUE_CONTRAST_F).set(1.3f);
    // A fixed seed makes every run build the same images.
    std::mt19937 rng(11);
    for (const Format& f : formats)
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(testing::Message() << std::hex << f.colorFormat << std::dec << " " << w << "x" << h);
            const bool tenBit = f.modifier == TEN;
            // Half the pixels near a level (its edges included), the rest anywhere.
            const auto pixel = [&](int, int) {
                const uint32_t low = rng() & 0xFF;
                uint32_t first = rng() & 0xFF;
                if (rng() % 2)
                    first = uint32_t(32 + 96 * (rng() % 3) + int(rng() % 11) - 5);
                // For 10 bits the chosen value goes in the low 8 bits, with random bits above it.
                return tenBit ? first | low << 8 : first;
            };
            KgrbImage image = makeImage(f.colorFormat, f.modifier, w, h, pixel);
            // This table has the image's own format and the rig table's current settings, so the
            // reference reads entries laid out for this depth.
            KipCorrectionLut table;
            table.setFormat(image.getFormat());
            table.setValue(KipCorrectionLut::tLut3Object::CURRENT, rig.lut().KipCorrectionLut::tLut3Object::getCurrent());
            const KgrbChannelBalancePlugin::tMeasurement expected = referenceMeasurement(image, table);
            rig.plugin->processImage(image);
            const KgrbChannelBalancePlugin::tMeasurement& got = rig.plugin->getLastMeasurement();
            EXPECT_EQ(got.cells, expected.cells);
            EXPECT_EQ(got.sums, expected.sums);
            // The 101-wide images must hold over 500 cells at a level, so that the match is not
            // one of near-empty counts.
            if (w == 101) {
                EXPECT_GT(expected.cells[0] + expected.cells[1] + expected.cells[2], 500u) << "cells at a level";
            }
        }
}
