// The FX2 camera's source-format tables and the programming of each format.
#include "grabber/cameras/kgrbcamerafx2formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kgrbfx2;

namespace {

// Builds the common test input: firmware 1190, a 640x480 user ROI at the origin, a 752x480 default
// ROI, a 1920x1440 one-ninth region and a 720x576 sensor. The tests then override single fields.
// The sensor type and the feature flags keep whatever tFormatInputs gives them by default.
tFormatInputs inputs(uint32_t sensorClass, bool monochrome, uint16_t product = 0)
{
    tFormatInputs in;
    in.sensorClass = sensorClass;
    in.monochrome = monochrome;
    in.productId = product;
    in.firmware = 1190;
    in.userRoi = KuRect<int>(0, 0, 640, 480);
    in.defaultRoi = KuSize<int>(752, 480);
    in.roi1of9 = KuRect<int>(0, 0, 1920, 1440);
    in.sensorSize = KuSize<int>(720, 576);
    return in;
}

// Collects each format's description in list order, so a whole list can be compared in one
// assertion; an empty list gives an empty vector.
std::vector<std::string> descriptions(const std::vector<KipImageFormat>& formats)
{
    std::vector<std::string> texts;
    for (const KipImageFormat& f : formats)
        texts.push_back(f.getDescription());
    return texts;
}

} // namespace

// MT9V403 always lists four entries: 8-bit full size, 10-bit full size, then an 8-bit and a 10-bit
// user ROI. Only the colour formats and modifiers change with the monochrome flag: 0x40 and 0x1000
// for mono, 0x80 and 0x2000 for colour. The full size comes from defaultRoi (752x480), and the
// user-ROI text carries the user ROI's width and height.
TEST(KgrbCameraFX2Formats, MT9V403FullSizeFollowsTheMonochromeMode)
{
    struct Case
    {
        bool mono;
        uint32_t colour8, modifier8, colour10, modifier10;
    } cases[] = {
        {true, kip::GRAY_8_BYTE, 0x40, kip::GRAY_10_WORD, 0x1000},
        {false, kip::BAYER_GBRG_8_BYTE, 0x80, kip::BAYER_GBRG_10_WORD, 0x2000},
    };
    for (const Case& c : cases) {
        const auto list = buildFormats(inputs(kClassMT9V403, c.mono));
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0].getDescription(), "Full Size (VGA)");
        EXPECT_EQ(uint32_t(list[0].getColorFormat()), c.colour8);
        EXPECT_EQ(list[0].getModifier(), c.modifier8);
        EXPECT_EQ(list[0].getSize(), KuSize<int>(752, 480));
        EXPECT_EQ(uint32_t(list[1].getColorFormat()), c.colour10);
        EXPECT_EQ(list[1].getModifier(), c.modifier10);
        EXPECT_EQ(list[2].getDescription(), "User ROI (640x480)");
        EXPECT_EQ(list[3].getDescription(), "User ROI (640x480,10bit)");
        // The 10-bit user-ROI modifier is the full-size 10-bit modifier plus kip::USER_ROI, e.g.
        // 0x2000 | USER_ROI for colour.
        EXPECT_EQ(list[3].getModifier(), c.modifier10 | kip::USER_ROI);
    }
}

// A user ROI at (3,2) moves the Bayer phase of the 8-bit entry through KipShiftBayerFormat, while
// the 10-bit entry keeps plain GBRG. The EXPECT_NE makes sure this offset really changes the
// pattern, so the shift check is not passing by accident.
TEST(KgrbCameraFX2Formats, ColourUserRoiAtOddXShiftsOnlyTheEightBitFormat)
{
    tFormatInputs in = inputs(kClassMT9V403, false);
    in.userRoi = KuRect<int>(3, 2, 320, 200);
    const auto list = buildFormats(in);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(uint32_t(list[2].getColorFormat()), KipShiftBayerFormat(kip::BAYER_GBRG_8_BYTE, 3, 2));
    EXPECT_NE(uint32_t(list[2].getColorFormat()), uint32_t(kip::BAYER_GBRG_8_BYTE));
    EXPECT_EQ(uint32_t(list[3].getColorFormat()), uint32_t(kip::BAYER_GBRG_10_WORD));
    EXPECT_EQ(list[2].getDescription(), "User ROI (320x200)");
    EXPECT_EQ(list[2].getSize(), KuSize<int>(320, 200));
}

// HV71x1 lists full size, one-ninth and user ROI. The one-ninth size is the region divided by
// three with integer division: 640/3 = 213 and 481/3 = 160. The modifier is 0x82 for colour and
// 0x42 for mono, with SUBSAMPLED or USER_ROI added to the later entries. A user ROI at x = 1
// shifts the Bayer phase of its colour format.
TEST(KgrbCameraFX2Formats, HV71x1ListsFullSubAndUserRoiMirrored)
{
    tFormatInputs in = inputs(kClassHV71x1, false);
    in.userRoi = KuRect<int>(1, 0, 100, 50);
    in.defaultRoi = KuSize<int>(640, 480);
    in.roi1of9 = KuRect<int>(0, 0, 640, 481);
    const auto list = buildFormats(in);
    ASSERT_EQ(descriptions(list), (std::vector<std::string>{"Full Size", "Sub1/9", "User ROI (100x50)"}));
    EXPECT_EQ(list[0].getModifier(), 0x82u);
    EXPECT_EQ(list[1].getModifier(), 0x82u | kip::SUBSAMPLED);
    EXPECT_EQ(list[1].getSize(), KuSize<int>(213, 160));
    EXPECT_EQ(uint32_t(list[2].getColorFormat()), KipShiftBayerFormat(kip::BAYER_GBRG_8_BYTE, 1, 0));
    EXPECT_EQ(list[2].getModifier(), 0x82u | kip::USER_ROI);
    // In mono the user-ROI entry stays GRAY_8_BYTE, because a grey format has no phase to shift.
    const auto mono = buildFormats(inputs(kClassHV71x1, true));
    EXPECT_EQ(uint32_t(mono[2].getColorFormat()), uint32_t(kip::GRAY_8_BYTE));
    EXPECT_EQ(mono[0].getModifier(), 0x42u);
}

// The MT9V022 list is chosen by the product id and feature bit 6. 0x0C03 and 0x0B03 give VGA, full
// size and user ROI, and the bit adds the Sub1/4 and Sub1/16 entries. 0x0C12 and 0x0B92 add a
// 10-bit twin after each entry. 0xC001 gives only two entries, and 0x0B33 gives none even with the
// bit set.
TEST(KgrbCameraFX2Formats, MT9V022ListsByProductGroupAndFeatureBit6)
{
    struct Case
    {
        uint16_t product;
        bool mono;
        bool feature6;
        std::vector<std::string> expected;
    } cases[] = {
        {0x0C03, false, false, {"VGA", "Full Size", "User ROI (640x480)"}},
        {0x0B03, true, true, {"VGA", "Full Size", "User ROI (640x480)", "Sub1/4 (QVGA)", "Sub1/16 (QQVGA)"}},
        {0x0C12, false, false,
         {"Full Size", "Full Size (10bit)", "VGA", "VGA (10bit)", "User ROI (640x480)", "User ROI (640x480,10bit)"}},
        {0x0B92, true, true,
         {"Full Size", "Full Size (10bit)", "VGA", "VGA (10bit)", "User ROI (640x480)", "User ROI (640x480,10bit)",
          "Sub1/4 (QVGA)", "Sub1/4 (QVGA,10bit)", "Sub1/16 (QQVGA)", "Sub1/16 (QQVGA,10bit)"}},
        {0xC001, false, true, {"Full Size", "User ROI (640x480)"}},
        {0x0B33, false, true, {}},
    };
    for (const Case& c : cases) {
        tFormatInputs in = inputs(kClassMT9V022, c.mono, c.product);
        in.feature6 = c.feature6;
        const auto list = buildFormats(in);
        // Printing the product in hex makes a failing case name its product id.
        EXPECT_EQ(descriptions(list), c.expected) << std::hex << c.product;
    }
    // For product 0x0C03 the colour VGA entry is 642x482 BGGR with modifier 0x80, while the mono
    // VGA entry is 640x480. Sub1/4 is entry 3 with 0x40 | SUBSAMPLED, and Sub1/16 is 160x120.
    const auto colour = buildFormats(inputs(kClassMT9V022, false, 0x0C03));
    EXPECT_EQ(colour[0].getSize(), KuSize<int>(642, 482));
    EXPECT_EQ(uint32_t(colour[0].getColorFormat()), uint32_t(kip::BAYER_BGGR_8_BYTE));
    EXPECT_EQ(colour[0].getModifier(), 0x80u);
    tFormatInputs mono = inputs(kClassMT9V022, true, 0x0B03);
    mono.feature6 = true;
    const auto monoList = buildFormats(mono);
    EXPECT_EQ(monoList[0].getSize(), KuSize<int>(640, 480));
    EXPECT_EQ(monoList[3].getModifier(), 0x40u | kip::SUBSAMPLED);
    EXPECT_EQ(monoList[4].getSize(), KuSize<int>(160, 120));
}

// The MT9x001 list is chosen by sensorType rather than by class alone. MT9T001 gives seven
// entries, MT9M001 gives six, and any other type, such as 0x403, gives none.
TEST(KgrbCameraFX2Formats, MT9x001ListsByTypeWithFixedModifiers)
{
    tFormatInputs t001 = inputs(kClassMT9x001, false);
    t001.sensorType = kTypeMT9T001;
    const auto list = buildFormats(t001);
    ASSERT_EQ(descriptions(list),
              (std::vector<std::string>{"Full Size (QXGA)", "Sub1/4 (XGA)", "Sub1/4 (XGA,10bit)", "Sub1/9 (VGA)",
                                        "Sub1/9 (VGA,10bit)", "User ROI (640x480)", "User ROI (640x480,10bit)"}));
    const uint32_t modifiers[] = {0x80, 0x8080, 0xA000, 0x8080, 0xA000, 0x4080, 0x6000};
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].getModifier(), modifiers[i]) << i;
    EXPECT_EQ(list[0].getSize(), KuSize<int>(2050, 1538));
    EXPECT_EQ(uint32_t(list[2].getColorFormat()), uint32_t(kip::BAYER_RGGB_10_WORD));

    tFormatInputs m001 = inputs(kClassMT9x001, true);
    m001.sensorType = kTypeMT9M001;
    const auto mono = buildFormats(m001);
    ASSERT_EQ(mono.size(), 6u);
    EXPECT_EQ(mono[0].getDescription(), "Full Size (SXGA)");
    EXPECT_EQ(mono[0].getSize(), KuSize<int>(1280, 1024));
    EXPECT_EQ(mono[0].getModifier(), 0x80u);
    EXPECT_EQ(uint32_t(mono[1].getColorFormat()), uint32_t(kip::GRAY_10_WORD));

    tFormatInputs other = inputs(kClassMT9x001, false);
    other.sensorType = 0x403;
    EXPECT_TRUE(buildFormats(other).empty());
}

// The SAA7111A decoder list grows from 6 to 8 entries between firmware 1191 and 1192. Entry 5 is a
// single 720x288 field in YUYV with INTERLACED_FIELD01, and entry 7 is the bottom-field-first
// colour frame with modifier 0x100020.
TEST(KgrbCameraFX2Formats, DecoderListsBottomFieldFirstFromFirmware1192)
{
    tFormatInputs in = inputs(kClassSAA7111A, false);
    in.firmware = 1191;
    EXPECT_EQ(buildFormats(in).size(), 6u);
    in.firmware = 1192;
    const auto list = buildFormats(in);
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].getModifier(), 0x80020u);
    EXPECT_EQ(list[2].getSize(), KuSize<int>(360, 288));
    EXPECT_EQ(list[5].getSize(), KuSize<int>(720, 288));
    EXPECT_EQ(list[5].getModifier(), uint32_t(kip::INTERLACED_FIELD01));
    EXPECT_EQ(uint32_t(list[5].getColorFormat()), uint32_t(kip::YUYV_4X8_BYTE));
    EXPECT_EQ(list[7].getDescription(), "Interlaced Frame Color (BFF)");
    EXPECT_EQ(list[7].getModifier(), 0x100020u);
}

// Classes without a table give an empty list. 0x0C12 is passed as the product, which does list
// formats under MT9V022, to show the product alone selects nothing here.
TEST(KgrbCameraFX2Formats, ClassesWithoutTableGetNoFormat)
{
    for (uint32_t sensorClass : {kClassMT9M413, 0u, 0x700u})
        EXPECT_TRUE(buildFormats(inputs(sensorClass, false, 0x0C12)).empty()) << sensorClass;
}

// The same inputs are reused for every case; only feature5 changes between them.
TEST(KgrbCameraFX2Formats, MT9V022ProgrammingBySubsampling)
{
    tProgramInputs in;
    in.sensorClass = kClassMT9V022;
    in.userRoi = KuRect<int>(10, 20, 100, 50);
    struct Case
    {
        KipImageFormat format;
        bool feature5;
        int skip;
        uint32_t flags;
        KuSize<int> centred;
        bool user;
        bool reduce;
        float clockLow;
    } cases[] = {
        {KipImageFormat(kip::BAYER_BGGR_8_BYTE, 0x8080, KuSize<int>(320, 240)), false, 1, 0, {644, 480}, false, false, 10.0f},
        {KipImageFormat(kip::BAYER_BGGR_8_BYTE, 0x8080, KuSize<int>(320, 240)), true, 1, 2, {644, 480}, false, false, 10.0f},
        {KipImageFormat(kip::GRAY_10_WORD, 0x9000, KuSize<int>(160, 120)), true, 3, 3, {648, 480}, false, false, 10.0f},
        {KipImageFormat(kip::GRAY_10_WORD, 0x9000, KuSize<int>(160, 120)), false, 3, 0, {648, 480}, false, false, 20.0f},
        {KipImageFormat(kip::GRAY_10_WORD, 0x1000, KuSize<int>(752, 480)), false, 0, 0, {754, 480}, false, true, 5.0f},
        {KipImageFormat(kip::GRAY_8_BYTE, 0x4040, KuSize<int>(100, 50)), false, 0, 0, {0, 0}, true, false, 5.0f},
    };
    for (const Case& c : cases) {
        in.feature5 = c.feature5;
        const tProgramming p = programFormat(in, 0, c.format);
        EXPECT_EQ(p.skip, c.skip);
        EXPECT_EQ(p.grabFlags, c.flags);
        EXPECT_EQ(p.lineExtra, KuSize<int>(2, 0));
        EXPECT_EQ(p.reduceDataRate, c.reduce);
        EXPECT_EQ(p.pixelClockLow, c.clockLow);
        // The user-ROI format (modifier 0x4040) programs the user ROI itself, widened by the
        // 2-pixel line extra from 100 to 102, and sets no centred region.
        if (c.user) {
            EXPECT_EQ(p.region, KuRect<int>(10, 20, 102, 50));
            EXPECT_FALSE(p.centredRegion.has_value());
        } else {
            EXPECT_EQ(p.centredRegion, c.centred);
        }
    }
}

// Each MT9x001 case gives a binning factor, a region and a skip of factor minus one. The user-ROI
// index (6 for MT9T001, 4 for MT9M001) programs the user ROI widened to 642. An index past the
// list (9 and 7) programs the same region as full size.
TEST(KgrbCameraFX2Formats, MT9x001RegionTable)
{
    tProgramInputs in;
    in.sensorClass = kClassMT9x001;
    in.userRoi = KuRect<int>(8, 6, 640, 480);
    const KipImageFormat any(kip::GRAY_8_BYTE, 0x80, KuSize<int>(640, 480));
    struct Case
    {
        uint32_t type;
        uint32_t index;
        uint32_t factor;
        KuRect<int> region;
        int skip;
    } cases[] = {
        {kTypeMT9T001, 0, 1, {4, 4, 2052, 1538}, 0},  {kTypeMT9T001, 2, 2, {0, 2, 2056, 1540}, 1},
        {kTypeMT9T001, 3, 3, {62, 50, 1932, 1446}, 2}, {kTypeMT9T001, 6, 1, {8, 6, 642, 480}, 0},
        {kTypeMT9T001, 9, 1, {4, 4, 2052, 1538}, 0},  {kTypeMT9M001, 1, 1, {4, 4, 1282, 1024}, 0},
        {kTypeMT9M001, 3, 2, {2, 36, 1284, 960}, 1},  {kTypeMT9M001, 4, 1, {8, 6, 642, 480}, 0},
        {kTypeMT9M001, 7, 1, {4, 4, 1282, 1024}, 0},
    };
    for (const Case& c : cases) {
        in.sensorType = c.type;
        const tProgramming p = programFormat(in, c.index, any);
        EXPECT_EQ(p.binningFactor, c.factor) << c.type << " " << c.index;
        EXPECT_EQ(p.region, c.region) << c.type << " " << c.index;
        EXPECT_EQ(p.skip, c.skip) << c.type << " " << c.index;
        EXPECT_EQ(p.lineExtra, KuSize<int>(2, 0));
    }
    // An unknown sensor type sets neither a region nor a skip.
    in.sensorType = 0x403;
    const tProgramming none = programFormat(in, 0, any);
    EXPECT_FALSE(none.region.has_value());
    EXPECT_FALSE(none.skip.has_value());
}

// For the decoder, the grab flags are read per index from the table. Index 8, one past the 8-entry
// list, gives 0x201 like index 0, and no index touches the region, the reset or the skip.
TEST(KgrbCameraFX2Formats, DecoderAndHV71x1GrabFlags)
{
    tProgramInputs in;
    in.sensorClass = kClassSAA7111A;
    const KipImageFormat any(kip::GRAY_8_BYTE, 0, KuSize<int>(720, 576));
    const uint32_t flags[] = {0x201, 0x200, 3, 2, 1, 0, 0x205, 0x204, 0x201};
    for (uint32_t i = 0; i < 9; ++i) {
        const tProgramming p = programFormat(in, i, any);
        EXPECT_EQ(p.grabFlags, flags[i]) << i;
        EXPECT_FALSE(p.region.has_value() || p.resetRegion || p.skip.has_value());
    }

    // For HV71x1 the USB speed picks the flags and the clock divider. Full size gives flags 0 and
    // divider 0 at high speed, or flags 1 and divider 4 otherwise. One-ninth at high speed gives
    // flags 2, divider 1 and binning 3. Out-of-range index 5 behaves like full size, and every
    // index but 1 and 2 resets the region.
    in.sensorClass = kClassHV71x1;
    in.roi1of9 = KuRect<int>(0, 0, 639, 480);
    in.userRoi = KuRect<int>(2, 2, 64, 48);
    struct Case
    {
        bool highSpeed;
        uint32_t index;
        uint32_t flags;
        int divider;
        uint32_t factor;
    } cases[] = {{true, 0, 0, 0, 1}, {false, 0, 1, 4, 1}, {true, 1, 2, 1, 3}, {false, 2, 1, 4, 1}, {true, 5, 0, 0, 1}};
    for (const Case& c : cases) {
        in.usbHighSpeed = c.highSpeed;
        const tProgramming p = programFormat(in, c.index, any);
        EXPECT_EQ(p.grabFlags, c.flags);
        EXPECT_EQ(p.clockDivider, c.divider);
        EXPECT_EQ(p.binningFactor, c.factor);
        EXPECT_EQ(p.resetRegion, c.index != 1 && c.index != 2);
    }
    // Unlike MT9V022, the HV71x1 user ROI is programmed unwidened; the one-ninth index programs
    // roi1of9 as given.
    EXPECT_EQ(programFormat(in, 2, any).region, KuRect<int>(2, 2, 64, 48));
    EXPECT_EQ(programFormat(in, 1, any).region, KuRect<int>(0, 0, 639, 480));
}

// Each list says which entry its VGA and "User ROI" entries show another window of; the others are
// copies of none. A 10-bit "User ROI" entry without a full-size 10-bit entry is one of its own.
TEST(KgrbCameraFX2Formats, CopiesNameTheFullSizeEntryTheyShowAWindowOf)
{
    struct Case
    {
        const char* name;
        uint32_t sensorClass;
        uint32_t sensorType;
        uint16_t product;
        std::vector<int32_t> origins;
    } cases[] = {
        {"HV71x1", kClassHV71x1, 0, 0, {-1, -1, 0}},
        {"MT9V403", kClassMT9V403, 0, 0, {-1, -1, 0, 1}},
        {"MT9V022 0x0C12", kClassMT9V022, 0, 0x0C12, {-1, -1, 0, 1, 0, 1, -1, -1, -1, -1}},
        {"MT9V022 0x0C03", kClassMT9V022, 0, 0x0C03, {1, -1, 1, -1, -1}},
        {"MT9V022 scan mouse", kClassMT9V022, 0, 0xC001, {-1, 0}},
        {"MT9T001", kClassMT9x001, kTypeMT9T001, 0, {-1, -1, -1, -1, -1, 0, -1}},
        {"MT9M001", kClassMT9x001, kTypeMT9M001, 0, {-1, -1, -1, -1, 0, 1}},
        {"SAA7111A", kClassSAA7111A, 0, 0, {-1, -1, -1, -1, -1, -1}},
    };
    // Feature bit 6 is set so the MT9V022 lists include their subsampled entries. For example, in
    // 0x0C12 the VGA entries 2 and 3 point to full size 0 and 1. MT9T001 has no 10-bit full size,
    // so its 10-bit user ROI is -1.
    for (const Case& c : cases) {
        tFormatInputs in = inputs(c.sensorClass, false, c.product);
        in.sensorType = c.sensorType;
        in.feature6 = true;
        std::vector<int32_t> origins{7, 7, 7}; // replaced whole
        const auto list = buildFormats(in, &origins);
        EXPECT_EQ(origins, c.origins) << c.name << ": " << testing::PrintToString(descriptions(list));
    }
}
