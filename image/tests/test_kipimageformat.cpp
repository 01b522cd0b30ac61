/*
 * Checks KipImageFormat and the free helpers beside it against fixed tables of expected values.
 * The checks cover pixel sizes, row and image sizes, the lookup-table geometry read from modifier
 * bits, and equality. They also cover the text forms and the enum name tables, the Bayer phase
 * shift, and search in a list. Most tests loop over a table of rows and print the failing value in
 * hex. The last test runs in a child process and checks what lookups give once static destruction
 * has begun.
 */
#include "image/kipimageformat.h"

#include "foundation/core/kxbase.h"
#include "image/kipenumnametable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

using namespace kip;

namespace {

TEST(KipImageFormat, BytesPerPixel)
{
    // Values outside the enum, 0x3 and the single bit 0x400000, must give 0 bytes rather than
    // fail.
    const std::pair<uint32_t, uint32_t> table[] = {
        {UNDEFINED_COLORFORMAT, 0}, {ARGB_4X8_DWORD, 4}, {RGB_565_WORD, 2},     {BGR_3X8_BYTE, 3},
        {YUYV_4X8_BYTE, 2},         {HLS_3X8_BYTE, 3},   {HSV_3X8_BYTE, 3},     {GRAY_8_BYTE, 1},
        {AGRAY_2X8_BYTE, 2},        {GRAY_16_WORD, 2},   {INDEXED_8_BYTE, 1},   {BAYER_GBRG_8_BYTE, 1},
        {BAYER_BGGR_8_BYTE, 1},     {BAYER_GRBG_8_BYTE, 1}, {BAYER_RGGB_8_BYTE, 1}, {HDI_3X8_BYTE, 3},
        {GRAY_10_WORD, 2},          {BAYER_GBRG_10_WORD, 2}, {BAYER_BGGR_10_WORD, 2}, {BAYER_GRBG_10_WORD, 2},
        {BAYER_RGGB_10_WORD, 2},    {HSL_3X8_BYTE, 3},   {BGR_3X16_WORD, 6},    {0x3, 0},
        {0x400000, 0},
    };
    for (auto [format, bytes] : table)
        EXPECT_EQ(getBytesPerPixel(format), bytes) << std::hex << format;
}

TEST(KipImageFormat, PitchAndImageSize)
{
    // The pitch is the line bytes rounded up to a multiple of 4: 3 BGR pixels give 9 bytes and
    // pitch 12, and 5 gray pixels give 5 bytes and pitch 8.
    EXPECT_EQ(KipImageFormat(BGR_3X8_BYTE, 0, KuSize<int>(3, 1)).getPitch(), 12u);
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(5, 1)).getPitch(), 8u);
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(0, 1)).getPitch(), 0u);
    EXPECT_EQ(KipImageFormat(BGR_3X8_BYTE, 0, KuSize<int>(3, 1)).getLineBytes(), 9u);
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(4, 2)).getImageSize(), 8u);
    // The same 4x2 gray frame reports 18 bytes instead of 8 once RUN_LENGTH_ENCODED is set.
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, RUN_LENGTH_ENCODED, KuSize<int>(4, 2)).getImageSize(), 18u);
    // 64-bit sizes: 65536 x 65536 ARGB is 16 GiB, not 0
    EXPECT_EQ(KipImageFormat(ARGB_4X8_DWORD, 0, KuSize<int>(65536, 65536)).getImageSize(), uint64_t(1) << 34);
    // 0x7FFFFFFF pixels of 6 bytes make 0x2FFFFFFFA, rounded up to 0x2FFFFFFFC, so the pitch must
    // not be cut to 32 bits.
    EXPECT_EQ(KipImageFormat(BGR_3X16_WORD, 0, KuSize<int>(0x7FFFFFFF, 1)).getPitch(), 0x2FFFFFFFCull);
}

// Every size equals channels times 2^indexBits times entryBits/8: 4 x 1024 x 2 = 8192 for the
// 4-channel 10-to-16 table. Bits with no table give all zeros.
TEST(KipImageFormat, LutGeometry)
{
    struct Row
    {
        uint32_t modifier, channels, indexBits, entryBits, size;
    } rows[] = {
        {LUT_CORRECTION_1CHANNEL_8_TO_8, 1, 8, 8, 256},
        {LUT_CORRECTION_4CHANNEL_8_TO_8, 4, 8, 8, 1024},
        {LUT_INDEX_8_TO_32, 1, 8, 32, 1024},
        {LUT_INDEX_16_TO_8, 1, 16, 8, 65536},
        {LUT_CORRECTION_1CHANNEL_10_TO_16, 1, 10, 16, 2048},
        {LUT_CORRECTION_4CHANNEL_10_TO_16, 4, 10, 16, 8192},
        {FOOTER | HORIZONTAL_MIRRORED, 0, 0, 0, 0},
        {LUT_CORRECTION_1CHANNEL_8_TO_8 | LUT_INDEX_16_TO_8, 1, 8, 8, 256}, // first bit in the order wins
        {LUT_CORRECTION_4CHANNEL_10_TO_16 | LUT_INDEX_8_TO_32, 1, 8, 32, 1024},
    };
    for (const Row& r : rows) {
        const KipImageFormat f(GRAY_8_BYTE, r.modifier, KuSize<int>(1, 1));
        EXPECT_EQ(f.getLutChannels(), r.channels) << std::hex << r.modifier;
        EXPECT_EQ(f.getLutIndexBits(), r.indexBits) << std::hex << r.modifier;
        EXPECT_EQ(f.getLutEntryBits(), r.entryBits) << std::hex << r.modifier;
        EXPECT_EQ(f.getLutSize(), r.size) << std::hex << r.modifier;
    }
}

TEST(KipImageFormat, Equality)
{
    const KuSize<int> s(640, 480);
    // Equality ignores which interlaced field is named but not whether any field bit is set, and
    // it keeps FOOTER.
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD0, s), KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD1, s));
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD0 | FOOTER, s),
              KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD01 | INTERLACED_FIELD1 | FOOTER, s));
    EXPECT_NE(KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD0, s), KipImageFormat(GRAY_8_BYTE, 0, s));
    EXPECT_NE(KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD0 | FOOTER, s), KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD1, s));
    EXPECT_NE(KipImageFormat(GRAY_8_BYTE, 0, s), KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(640, 479)));
    EXPECT_NE(KipImageFormat(GRAY_8_BYTE, 0, s), KipImageFormat(INDEXED_8_BYTE, 0, s));
    // the description is not compared
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, 0, s, "a"), KipImageFormat(GRAY_8_BYTE, 0, s, "b"));
}

TEST(KipImageFormat, Predicates)
{
    const KuSize<int> s(2, 2);
    // The boolean arguments choose which depths count: 8-bit Bayer matches only the first and
    // 10-bit only the second. For isGray, GRAY_10_WORD matches the second flag and GRAY_16_WORD
    // the third.
    EXPECT_TRUE(KipImageFormat(BAYER_GRBG_8_BYTE, 0, s).isBayer(true, false));
    EXPECT_FALSE(KipImageFormat(BAYER_GRBG_8_BYTE, 0, s).isBayer(false, true));
    EXPECT_TRUE(KipImageFormat(BAYER_RGGB_10_WORD, 0, s).isBayer(false, true));
    EXPECT_FALSE(KipImageFormat(BAYER_RGGB_10_WORD, 0, s).isBayer(true, false));
    EXPECT_FALSE(KipImageFormat(GRAY_8_BYTE, 0, s).isBayer(true, true));
    EXPECT_TRUE(KipImageFormat(GRAY_10_WORD, 0, s).isGray(false, true, false));
    EXPECT_FALSE(KipImageFormat(GRAY_10_WORD, 0, s).isGray(true, false, true));
    EXPECT_TRUE(KipImageFormat(GRAY_16_WORD, 0, s).isGray(false, false, true));
    EXPECT_TRUE(KipImageFormat(GRAY_8_BYTE, INTERLACED_FIELD01, s).isInterlaced());
    EXPECT_FALSE(KipImageFormat(GRAY_8_BYTE, INTERLACED_FRAME, s).isInterlaced());
}

TEST(KipImageFormat, NamesAndTextForms)
{
    // Modifiers print as the names of their known set bits joined by commas, and zero prints as
    // IMAGE_STANDARD. Unknown bits are dropped, so 0x400001 prints like 0x1 alone.
    EXPECT_EQ(toString(eImageFormatModifier(0x1)), "VERTICAL_MIRRORED");
    EXPECT_EQ(toString(eImageFormatModifier(0)), "IMAGE_STANDARD");
    EXPECT_EQ(toString(eImageFormatModifier(0x402)), "HORIZONTAL_MIRRORED,FOOTER");
    EXPECT_EQ(toString(eImageFormatModifier(0x400000)), "");
    EXPECT_EQ(toString(eImageFormatModifier(0x400001)), "VERTICAL_MIRRORED");
    EXPECT_EQ(toString(eColorFormat(0x3)), "");
    EXPECT_EQ(toString(BGR_3X16_WORD), "BGR_3X16_WORD");

    const KipImageFormat argb(ARGB_4X8_DWORD, 0, KuSize<int>(640, 480));
    // The default description is the size and then the color and modifier names in angle brackets,
    // exactly as written here.
    EXPECT_EQ(argb.getDescription(), "640x480 <ARGB_4X8_DWORD><IMAGE_STANDARD");
    EXPECT_EQ(KipImageFormat(BGR_3X8_BYTE, HORIZONTAL_MIRRORED | FOOTER, KuSize<int>(640, 480)).getDescription(),
              "640x480 <BGR_3X8_BYTE><HORIZONTAL_MIRRORED,FOOTER");
    std::ostringstream os;
    os << argb;
    EXPECT_EQ(os.str(), "<ARGB_4X8_DWORD,IMAGE_STANDARD,[640,480]>");
    // Unknown color and modifier values leave their fields empty while the size is still printed.
    EXPECT_EQ(KipImageFormat(0x3, 0x400000, KuSize<int>(1, 2)).toString(), "<,,[1,2]>");
    // A description given to the constructor replaces the generated one.
    EXPECT_EQ(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(1, 2), "given").getDescription(), "given");
    EXPECT_EQ(KipImageFormat().getDescription(), "");
}

TEST(KipImageFormat, NameTables)
{
    const KipEnumNameTable* colors = colorFormatNames();
    ASSERT_NE(colors, nullptr);
    EXPECT_EQ(colors->getName(), "kip::eColorFormat");
    // The color table holds 23 values, from UNDEFINED_COLORFORMAT to BGR_3X16_WORD in that order.
    EXPECT_EQ(colors->getValues().size(), 23u);
    EXPECT_EQ(colors->getValues().front(), uint32_t(UNDEFINED_COLORFORMAT));
    EXPECT_EQ(colors->getValues().back(), uint32_t(BGR_3X16_WORD));
    EXPECT_EQ(colors->fromString("HDI_3X8_BYTE"), uint32_t(HDI_3X8_BYTE));
    try {
        // Both directions throw KxEnumStringMapper on an unknown value or name, with a message
        // that names the table.
        colors->toString(0x3);
        FAIL() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in kip::eColorFormat");
    }
    EXPECT_THROW(colors->fromString("BGR"), KxEnumStringMapper);

    const KipEnumNameTable* mods = modifierNames();
    ASSERT_NE(mods, nullptr);
    EXPECT_EQ(mods->getName(), "kip::eImageFormatModifier");
    EXPECT_EQ(mods->getValues().size(), 22u);
    EXPECT_EQ(mods->getValues()[21], uint32_t(ORDER_BFF));
    // Modifier names parse as a comma list into OR-ed bits. One unknown name anywhere in the list
    // throws.
    EXPECT_EQ(mods->fromString("HORIZONTAL_MIRRORED,FOOTER"), 0x402u);
    EXPECT_EQ(mods->fromString("IMAGE_STANDARD"), 0u);
    try {
        mods->fromString("FOOTER,NOPE");
        FAIL() << "no exception";
    } catch (const KxEnumStringMapper& e) {
        EXPECT_STREQ(e.what(), "No string found in kip::eImageFormatModifier");
    }
}

// Only the parity of each offset counts. An odd x swaps the tile's columns (GBRG to BGGR), an odd
// y swaps its rows (GBRG to RGGB), and both give GRBG. The depth is kept, and non-Bayer or
// combined values come back unchanged.
TEST(KipImageFormat, ShiftBayerFormat)
{
    struct Row
    {
        uint32_t format;
        int x, y;
        uint32_t expected;
    } rows[] = {
        {BAYER_GBRG_8_BYTE, 1, 0, BAYER_BGGR_8_BYTE},
        {BAYER_GBRG_8_BYTE, 0, 1, BAYER_RGGB_8_BYTE},
        {BAYER_GBRG_8_BYTE, 1, 1, BAYER_GRBG_8_BYTE},
        {BAYER_BGGR_8_BYTE, 1, 1, BAYER_RGGB_8_BYTE},
        {BAYER_RGGB_10_WORD, 1, 1, BAYER_BGGR_10_WORD},
        {BAYER_GRBG_10_WORD, 0, 1, BAYER_BGGR_10_WORD},
        {BAYER_GRBG_8_BYTE, 2, 4, BAYER_GRBG_8_BYTE},
        {BAYER_GRBG_8_BYTE, -1, 0, BAYER_RGGB_8_BYTE}, // a negative offset by its parity
        {BAYER_GRBG_8_BYTE, -2, -3, BAYER_BGGR_8_BYTE},
        {GRAY_8_BYTE, 1, 1, GRAY_8_BYTE},
        {BAYER_GBRG_8_BYTE | BAYER_BGGR_8_BYTE, 1, 0, BAYER_GBRG_8_BYTE | BAYER_BGGR_8_BYTE},
    };
    for (const Row& r : rows)
        EXPECT_EQ(KipShiftBayerFormat(r.format, r.x, r.y), r.expected) << std::hex << r.format << std::dec << " "
                                                                       << r.x << "," << r.y;
}

TEST(KipImageFormat, FindColorFormatAndAccessors)
{
    std::vector<KipImageFormat> list = {KipImageFormat(ARGB_4X8_DWORD, 0, KuSize<int>(1, 1)),
                                        KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(2, 2)),
                                        KipImageFormat(GRAY_8_BYTE, FOOTER, KuSize<int>(3, 3))};
    // The result is the first entry with that color format, index 1 here, and end() when none
    // matches.
    EXPECT_EQ(findColorFormat(list, GRAY_8_BYTE) - list.begin(), 1);
    EXPECT_EQ(findColorFormat(list, YUYV_4X8_BYTE), list.end());

    KipImageFormat f = list[1];
    f.setModifier(VERTICAL_MIRRORED);
    f.setSize(KuSize<int>(7, 9));
    EXPECT_EQ(f.getModifier(), uint32_t(VERTICAL_MIRRORED));
    EXPECT_EQ(f.getSize(), KuSize<int>(7, 9));
    EXPECT_EQ(f.getColorFormat(), GRAY_8_BYTE);
    // A default-built format has an undefined color and a 0x0 size.
    const KipImageFormat empty;
    EXPECT_EQ(empty.getColorFormat(), UNDEFINED_COLORFORMAT);
    EXPECT_EQ(empty.getSize(), KuSize<int>(0, 0));
}

} // namespace

namespace {

// Runs from atexit in the child. It exits with 3 only if all four lookups give their null results,
// and with 4 otherwise. _Exit ends the process there, before any later handler or destructor.
void lookUpAfterTheTablesDied()
{
    const bool null = toString(BGR_3X8_BYTE) == "<null>" && toString(eImageFormatModifier(FOOTER)) == "<null>" &&
                      colorFormatNames() == nullptr && modifierNames() == nullptr;
    std::_Exit(null ? 3 : 4);
}

// A handler registered before the tables are built runs after they are destroyed.
TEST(KipImageFormatDeathTest, LookupsAfterProgramEndGiveNull)
{
    // The threadsafe style re-runs the test binary for the death statement, so the tables are
    // first built inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 5 means the lookups failed while the tables were still alive. Code 0 can only be
    // seen if the handler never ran, so only 3 passes.
    EXPECT_EXIT(
        {
            std::atexit(lookUpAfterTheTablesDied);
            if (toString(BGR_3X8_BYTE) == "BGR_3X8_BYTE" && toString(eImageFormatModifier(FOOTER)) == "FOOTER")
                std::exit(0);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
