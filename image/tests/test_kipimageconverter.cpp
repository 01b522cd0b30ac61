// The image converter: its seven properties, the target-format list of each source family, the
// formats-changed notification, the record "cv", conversions and the mapping of regions.
#include "image/kipimageconverter.h"

#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/log/kulog.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/log/tests/logcapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace kip;
using KipImageConverterConfigs::ConverterConfig;

namespace {

using Bytes = KuDataBuffer<unsigned char>;

// Builds a format from the colour format, size and an optional modifier. The argument order
// differs from the KipImageFormat constructor, which takes the modifier second, so the case tables
// can leave the modifier out.
KipImageFormat format(uint32_t colorFormat, int w, int h, uint32_t modifier = 0)
{
    return KipImageFormat(colorFormat, modifier, KuSize<int>(w, h));
}

// One target format reduced to plain comparable fields, so that a whole target list can be checked
// with a single EXPECT_EQ. The defaulted operator== compares all four fields.
struct Entry
{
    uint32_t colorFormat, modifier;
    int w, h;
    // A defaulted comparison needs C++20. Two entries are equal only when the colour format, the
    // modifier and both sides all match.
    bool operator==(const Entry&) const = default;
};

// Copies the converter's current target list in list order. The order matters, because the
// preference properties only re-sort the list. Width and height are cast to int to match Entry.
std::vector<Entry> entries(const KipImageConverter& c)
{
    std::vector<Entry> list;
    for (const KipImageFormat& f : c.getcrTargetFormatList())
        list.push_back({f.getColorFormat(), f.getModifier(), int(f.getWidth()), int(f.getHeight())});
    return list;
}

// Like entries but keeps only the colour formats. The family tests use it because there the
// ordering and membership of colour formats are what vary.
std::vector<uint32_t> colours(const KipImageConverter& c)
{
    std::vector<uint32_t> list;
    for (const KipImageFormat& f : c.getcrTargetFormatList())
        list.push_back(f.getColorFormat());
    return list;
}

// An attribute of a property outside any provider.
KuVariant attrib(const KuBaseProperty& property, uint32_t which)
{
    // getImpl is not a const member, so the cast lets tests read attributes of properties reached
    // through const configs. The test only reads through it.
    return const_cast<KuBaseProperty&>(property).getImpl(which);
}

// A write through the property machinery, as the settings GUI makes it.
void set(KipImageConverter& c, uint32_t id, bool value)
{
    // Writing through a property reference sends the value through the converter's property
    // machinery. That machinery is what notifies listeners and rebuilds the target list; a direct
    // write into a config would do neither.
    KuPropertyReference ref = c.getPropertyReference(id);
    // A failed ASSERT in a helper returns only from the helper, not from the test. An unknown id
    // therefore reports a failure and skips the write, and the test goes on.
    ASSERT_TRUE(ref.isValid()) << std::hex << id;
    ref.set<bool>(value);
}

bool get(KipImageConverter& c, uint32_t id)
{
    // Reads the current value of a bool property through the same reference path that set uses.
    return c.getPropertyReference(id).get<bool>();
}

// Records every formats-changed callback in arrival order. The tests compare the whole vector, so
// both the number of calls and the order of the (forced, changed) pairs count.
struct Heard : KuCallbackSink<KipImageConverterFormatsChangedCallback>
{
    std::vector<std::pair<bool, bool>> calls;
    std::vector<const KipImageConverter*> senders;
    // The record's forced flag goes first in each pair and its changed flag second. The expected
    // vectors in the notification tests follow that order.
    KuEmpty onCallback(const KipImageConverterFormatsChangedCallback& record) override
    {
        calls.emplace_back(record.forced, record.changed);
        senders.push_back(record.sender);
        return KuEmpty();
    }
};

} // namespace

// ---- properties ----

TEST(KipImageConverter, PublishesSevenPropertiesInOrder)
{
    // The constructor argument is the prefer-grey default. It reaches the factory and user
    // defaults, but the current value stays false until a record is applied.
    KipImageConverter c(true);
    // Listed in property index order. The loop checks that getPropertyId(i) returns the i-th id,
    // so reordering the converter's properties breaks this test.
    const std::pair<uint32_t, std::string> expected[] = {
        {PROPID_CONVERTER_BAYER_HQ_B, "High quality Bayer conversion (sharper images, longer processing time)"},
        {PROPID_CONVERTER_FLIP_H_B, "Horizontal flip of image"},
        {PROPID_CONVERTER_FLIP_V_B, "Vertical flip of image"},
        {PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, "Prefer grayscale output (resorts target format list)"},
        {PROPID_CONVERTER_HLS_SUPPORT_B, "Enable HLS support"},
        {PROPID_CONVERTER_INDEX_SUPPORT_B, "Enable INDEX support"},
        {PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B, "Prefer output in colorspace of input (resorts target format list)"},
    };
    // The converter publishes seven properties, but only four of them (bayerHq, flipH, flipV,
    // preferGray) belong to the serialized record.
    ASSERT_EQ(c.getPropertyCount(), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(c.getPropertyId(i), expected[i].first);
        KuPropertyReference ref = c.getPropertyReference(expected[i].first);
        ASSERT_TRUE(ref.isValid());
        EXPECT_EQ(std::string(ref.getDescription()), expected[i].second);
        EXPECT_TRUE(ref.isWritable());
        EXPECT_FALSE(ref.get<bool>()) << i; // prefer-grey too, until a record applies
        // Every property is a writable bool with the range false..true and a step of true.
        EXPECT_FALSE(ref.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MIN).get<bool>());
        EXPECT_TRUE(ref.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<bool>());
        EXPECT_TRUE(ref.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_STEP).get<bool>());
    }
    // the factory and user defaults carry the constructor's prefer-grey default
    EXPECT_TRUE(c.getFactoryDefaults().preferGray.valueEquals(true));
    // The user defaults are seeded from the same constructor argument as the factory defaults.
    EXPECT_TRUE(c.getDefaults().preferGray.valueEquals(true));
    EXPECT_TRUE(c.getCurrent().preferGray.valueEquals(false));
    EXPECT_TRUE(KipImageConverter(false).getFactoryDefaults().preferGray.valueEquals(false));
    // The converter's record name. The record tests below serialize and apply it by index 0.
    EXPECT_EQ(c.getName(), "cv");
    // No source format has been set yet, so no target list has been built.
    EXPECT_TRUE(c.getcrTargetFormatList().empty());
}

// The four record properties of a config in record order (reading attributes is not const).
std::vector<KuBaseProperty*> recordProperties(const ConverterConfig& config)
{
    // Needed for the same non-const attribute access as in attrib.
    auto& c = const_cast<ConverterConfig&>(config);
    // The record's four properties in record order. The descriptions table in the next test uses
    // the same order, index by index.
    return {&c.bayerHq, &c.flipH, &c.flipV, &c.preferGray};
}

// A default-constructed ConverterConfig carries no metadata. Its properties are not writable, have
// empty descriptions, and every attribute reads false, even max and step. Only defaultConfig(),
// serializableDefault() and the configs a converter holds carry the descriptions and the
// false..true range.
TEST(KipImageConverter, DefaultConstructedConfigIsNotTheProcessDefault)
{
    const char* const descriptions[] = {"High quality Bayer conversion (sharper images, longer processing time)",
                                        "Horizontal flip of image", "Vertical flip of image",
                                        "Prefer grayscale output (resorts target format list)"};
    // Default-constructed, so every check below expects false and empty results.
    const ConverterConfig blank;
    const ConverterConfig process = KipImageConverterConfigs::defaultConfig();
    // A default-constructed converter. Its current, user-default and factory-default configs are
    // expected to match the process default.
    KipImageConverter c;
    for (int i = 0; i < 4; ++i) {
        KuBaseProperty& b = *recordProperties(blank)[i];
        EXPECT_FALSE(b.isWritable()) << i;
        EXPECT_EQ(std::string(b.getDescription()), "") << i;
        for (uint32_t a : {kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT,
                           kuPropertyAttrib::PROPERTY_ATTRIB_MIN, kuPropertyAttrib::PROPERTY_ATTRIB_MAX,
                           kuPropertyAttrib::PROPERTY_ATTRIB_STEP})
            EXPECT_FALSE(attrib(b, a).get<bool>()) << i << " " << std::hex << a;
        // the process-wide default, and the three record values of a converter copied from it
        for (const ConverterConfig* config : {&process, &c.getCurrent(), &c.getDefaults(), &c.getFactoryDefaults()}) {
            // Each of the four configs must carry the description, writability and false..true
            // range, not just the false value.
            KuBaseProperty& p = *recordProperties(*config)[i];
            EXPECT_TRUE(p.isWritable()) << i;
            EXPECT_EQ(std::string(p.getDescription()), descriptions[i]);
            EXPECT_FALSE(attrib(p, kuPropertyAttrib::PROPERTY_ATTRIB_VALUE).get<bool>()) << i;
            EXPECT_FALSE(attrib(p, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>()) << i;
            EXPECT_FALSE(attrib(p, kuPropertyAttrib::PROPERTY_ATTRIB_MIN).get<bool>()) << i;
            EXPECT_TRUE(attrib(p, kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<bool>()) << i;
            EXPECT_TRUE(attrib(p, kuPropertyAttrib::PROPERTY_ATTRIB_STEP).get<bool>()) << i;
        }
    }
    // A second blank config, used to show that assignment carries the metadata across.
    ConverterConfig empty;
    EXPECT_FALSE(empty.bayerHq.isWritable());
    EXPECT_EQ(std::string(empty.flipH.getDescription()), "");
    EXPECT_FALSE(attrib(empty.preferGray, kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<bool>());
    // Carries the descriptions, unlike the blank config above.
    ConverterConfig def = ConverterConfig::serializableDefault();
    EXPECT_TRUE(def.bayerHq.isWritable());
    EXPECT_EQ(std::string(def.flipV.getDescription()), "Vertical flip of image");
    // copies take data and description
    empty = def;
    // After assignment from serializableDefault the blank config is writable and described.
    // Copying a config therefore takes the metadata as well as the value.
    EXPECT_TRUE(empty.flipH.isWritable());
    EXPECT_EQ(std::string(empty.flipH.getDescription()), "Horizontal flip of image");
}

// ---- the target list ----

TEST(KipImageConverter, TargetListsBySourceFamily)
{
    // Each case lists settings that are written through the properties before the source format is
    // set. expected is the exact colour-format order of the resulting list, including duplicates
    // such as the second ARGB entry that HLS sources get.
    struct Case
    {
        const char* what;
        KipImageFormat source;
        std::vector<std::pair<uint32_t, bool>> settings;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"ARGB", format(ARGB_4X8_DWORD, 640, 480), {}, {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"ARGB prefer grey",
         format(ARGB_4X8_DWORD, 640, 480),
         {{PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true}},
         {GRAY_8_BYTE, ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, YUYV_4X8_BYTE}},
        {"YUYV same colour space",
         format(YUYV_4X8_BYTE, 64, 48),
         {{PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B, true}},
         {YUYV_4X8_BYTE, ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE}},
        {"YUYV grey and same colour space",
         format(YUYV_4X8_BYTE, 64, 48),
         {{PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B, true}, {PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true}},
         {GRAY_8_BYTE, YUYV_4X8_BYTE, ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD}},
        {"GRAY10 1-channel 10-to-16",
         format(GRAY_10_WORD, 8, 8, LUT_CORRECTION_1CHANNEL_10_TO_16),
         {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE, BGR_3X16_WORD, GRAY_16_WORD}},
        {"GRAY10 without 10-to-16", format(GRAY_10_WORD, 8, 8), {}, {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"Bayer10 4-channel 10-to-16",
         format(BAYER_RGGB_10_WORD, 8, 8, LUT_CORRECTION_4CHANNEL_10_TO_16),
         {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE, BGR_3X16_WORD, GRAY_16_WORD}},
        {"Bayer10 1-channel table", format(BAYER_RGGB_10_WORD, 8, 8, LUT_CORRECTION_1CHANNEL_10_TO_16), {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"HLS with HLS support",
         format(HLS_3X8_BYTE, 8, 8),
         {{PROPID_CONVERTER_HLS_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, ARGB_4X8_DWORD}},
        {"HLS without HLS support", format(HLS_3X8_BYTE, 8, 8), {}, {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE}},
        {"ARGB with HLS support",
         format(ARGB_4X8_DWORD, 8, 8),
         {{PROPID_CONVERTER_HLS_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE, HLS_3X8_BYTE}},
        {"GRAY8 with table and index support",
         format(GRAY_8_BYTE, 8, 8, LUT_CORRECTION_1CHANNEL_8_TO_8),
         {{PROPID_CONVERTER_INDEX_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE, INDEXED_8_BYTE}},
        {"GRAY8 without table, index support", format(GRAY_8_BYTE, 8, 8), {{PROPID_CONVERTER_INDEX_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"RGB565 with 16-to-8 table and index support",
         format(RGB_565_WORD, 8, 8, LUT_INDEX_16_TO_8),
         {{PROPID_CONVERTER_INDEX_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE, INDEXED_8_BYTE}},
        {"RGB565 with 16-to-8 table", format(RGB_565_WORD, 8, 8, LUT_INDEX_16_TO_8), {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"run-length GRAY8", format(GRAY_8_BYTE, 8, 8, RUN_LENGTH_ENCODED), {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"Bayer8", format(BAYER_GBRG_8_BYTE, 8, 7), {}, {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"run-length Bayer8 with table",
         format(BAYER_BGGR_8_BYTE, 9, 6, RUN_LENGTH_ENCODED | LUT_CORRECTION_4CHANNEL_8_TO_8),
         {{PROPID_CONVERTER_INDEX_SUPPORT_B, true}, {PROPID_CONVERTER_HLS_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"Bayer10 without table", format(BAYER_GRBG_10_WORD, 8, 8), {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"GRAY10 4-channel 10-to-16",
         format(GRAY_10_WORD, 8, 8, LUT_CORRECTION_4CHANNEL_10_TO_16),
         {{PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true}},
         {GRAY_8_BYTE, ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, YUYV_4X8_BYTE, BGR_3X16_WORD, GRAY_16_WORD}},
        {"YUYV without same colour space", format(YUYV_4X8_BYTE, 64, 48), {},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"ARGB same colour space (only YUYV moves)", format(ARGB_4X8_DWORD, 8, 8),
         {{PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"BGR", format(BGR_3X8_BYTE, 8, 8), {{PROPID_CONVERTER_HLS_SUPPORT_B, true}, {PROPID_CONVERTER_INDEX_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"INDEXED with index support", format(INDEXED_8_BYTE, 8, 8, LUT_INDEX_8_TO_32),
         {{PROPID_CONVERTER_INDEX_SUPPORT_B, true}},
         {ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, GRAY_8_BYTE, YUYV_4X8_BYTE}},
        {"HLS prefer grey", format(HLS_3X8_BYTE, 8, 8),
         {{PROPID_CONVERTER_HLS_SUPPORT_B, true}, {PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true}},
         {GRAY_8_BYTE, ARGB_4X8_DWORD, BGR_3X8_BYTE, RGB_565_WORD, ARGB_4X8_DWORD}},
        {"undefined", format(UNDEFINED_COLORFORMAT, 8, 8), {}, {}},
    };
    // Each case gets a fresh converter, so settings from one case never leak into the next.
    for (const Case& c : cases) {
        KipImageConverter conv;
        for (const auto& [id, value] : c.settings)
            set(conv, id, value);
        // Setting the source is what triggers the rebuild that is checked here; the settings above
        // were written while no source was set.
        conv.setSourceFormat(c.source);
        EXPECT_EQ(colours(conv), c.expected) << c.what;
        for (const KipImageFormat& f : conv.getcrTargetFormatList()) {
            // None of these cases sets a flip. Only INDEXED targets may carry a modifier bit
            // (their LUT bit); every other target has modifier 0.
            if (f.getColorFormat() != INDEXED_8_BYTE) {
                EXPECT_EQ(f.getModifier(), 0u) << c.what;
            }
            // Every target takes over the source's description text.
            EXPECT_EQ(f.getDescription(), c.source.getDescription()) << c.what;
            // In default (non-HQ) mode a Bayer source loses 2 pixels on each axis. For example,
            // the 8x7 BAYER_GBRG case yields 6x5 targets, while non-Bayer sources keep their size.
            const int border = c.source.isBayer() ? 2 : 0;
            EXPECT_EQ(f.getSize(), KuSize<int>(int(c.source.getWidth()) - border, int(c.source.getHeight()) - border))
                << c.what;
        }
    }
}

TEST(KipImageConverter, ModifiersOfTheTargets)
{
    // The index-support and horizontal-flip settings are made before the source is set, so the
    // first rebuild already includes both.
    KipImageConverter c;
    set(c, PROPID_CONVERTER_INDEX_SUPPORT_B, true);
    set(c, PROPID_CONVERTER_FLIP_H_B, true);
    // of the source's bits only INTERLACED_FIELD01 stays
    c.setSourceFormat(format(GRAY_8_BYTE, 8, 8,
                             LUT_CORRECTION_1CHANNEL_8_TO_8 | INTERLACED_FIELD01 | INTERLACED_FIELD0 | FOOTER |
                                 VERTICAL_MIRRORED));
    // With the horizontal flip on, each non-indexed target gets HORIZONTAL_MIRRORED plus the
    // source's INTERLACED_FIELD01. The source's table, INTERLACED_FIELD0, FOOTER and
    // VERTICAL_MIRRORED bits are dropped. The INDEXED target carries only LUT_INDEX_8_TO_32.
    for (const KipImageFormat& f : c.getcrTargetFormatList()) {
        if (f.getColorFormat() == INDEXED_8_BYTE)
            EXPECT_EQ(f.getModifier(), uint32_t(LUT_INDEX_8_TO_32));
        else
            EXPECT_EQ(f.getModifier(), uint32_t(HORIZONTAL_MIRRORED | INTERLACED_FIELD01));
    }
    set(c, PROPID_CONVERTER_FLIP_V_B, true);
    // The property write alone rebuilds the list from the stored source, with no new
    // setSourceFormat. The front entry, ARGB, gains VERTICAL_MIRRORED.
    EXPECT_EQ(c.getcrTargetFormatList().front().getModifier(),
              uint32_t(HORIZONTAL_MIRRORED | VERTICAL_MIRRORED | INTERLACED_FIELD01));
    // The INDEXED target at the end is unaffected by the flips.
    EXPECT_EQ(c.getcrTargetFormatList().back().getModifier(), uint32_t(LUT_INDEX_8_TO_32));
}

TEST(KipImageConverter, BayerBorders)
{
    // A default converter, so the first case uses the 2-pixel non-HQ border.
    KipImageConverter c;
    // 5x5 minus a 2-pixel border gives 3x3 targets, five of them.
    c.setSourceFormat(format(BAYER_GRBG_8_BYTE, 5, 5));
    ASSERT_EQ(c.getcrTargetFormatList().size(), 5u);
    EXPECT_EQ(entries(c).front(), (Entry{ARGB_4X8_DWORD, 0, 3, 3}));
    // high quality: a 4-pixel border; every target side at least 1
    set(c, PROPID_CONVERTER_BAYER_HQ_B, true);
    // The HQ write rebuilds from the stored 5x5 source with a 4-pixel border, giving 1x1.
    EXPECT_EQ(entries(c).front(), (Entry{ARGB_4X8_DWORD, 0, 1, 1}));
    c.setSourceFormat(format(BAYER_GRBG_8_BYTE, 6, 5));
    // 6x5 becomes 2x1. Each side shrinks by 4 on its own.
    EXPECT_EQ(entries(c).front(), (Entry{ARGB_4X8_DWORD, 0, 2, 1}));
    c.setSourceFormat(format(BAYER_GRBG_8_BYTE, 9, 4));
    // 9x4 would give a height of 0, so the list is empty instead of holding a 5x0 format.
    EXPECT_TRUE(entries(c).empty());
    c.setSourceFormat(format(BAYER_GRBG_8_BYTE, 4, 4));
    EXPECT_TRUE(entries(c).empty()); // 0 x 0 is not a format
    set(c, PROPID_CONVERTER_BAYER_HQ_B, false);
    // Turning HQ off rebuilds from the stored 4x4 source with the 2-pixel border, giving 2x2.
    EXPECT_EQ(entries(c).front(), (Entry{ARGB_4X8_DWORD, 0, 2, 2}));
}

TEST(KipImageConverter, BayerTooSmallLogsAWarning)
{
    // Captures log lines at warning level for the duration of the test. Each captured line starts
    // with its level letter.
    const zeltest::LogCapture log(KULOG_WARNING);
    KipImageConverter c;
    // A width of 2 minus the 2-pixel border leaves 0. The list stays empty, and exactly one
    // warning is logged.
    c.setSourceFormat(format(BAYER_RGGB_10_WORD, 2, 9));
    EXPECT_TRUE(c.getcrTargetFormatList().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "W KipImageConverter::rebuildTargetFormatList source format not suitable for (HQ-)Bayer converter"}));
}

// ---- notifications ----

TEST(KipImageConverter, FormatsChangedNotification)
{
    // Trace of the calls: the first source change is forced and changes the list. Repeating an
    // equal source, rewriting an unchanged flip, and turning on index support for a source without
    // a table are all silent. The flip write changes the list without force. The explicit forced
    // rebuild and a source differing only by INTERLACED_FIELD0 (dropped from the targets) are
    // forced with an unchanged list.
    KipImageConverter c;
    Heard heard;
    c.KuCallbackSource<KipImageConverterFormatsChangedCallback>::connect(&heard);
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8));
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8)); // equal: nothing
    KipImageFormat described(ARGB_4X8_DWORD, 0, KuSize<int>(8, 8), "another description");
    // operator== ignores the description. An equal source is neither stored nor announced, so the
    // earlier description remains.
    c.setSourceFormat(described); // equal by operator==: nothing, not even the description is stored
    EXPECT_EQ(c.getcrSourceFormat().getDescription(), format(ARGB_4X8_DWORD, 8, 8).getDescription());
    set(c, PROPID_CONVERTER_FLIP_H_B, false); // unchanged value: nothing
    set(c, PROPID_CONVERTER_FLIP_H_B, true);  // changed list
    set(c, PROPID_CONVERTER_INDEX_SUPPORT_B, true); // changed value, same list: nothing
    // A forced rebuild notifies even though the list is unchanged.
    c.rebuildTargetFormatList(true);                // forced, same list
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8, INTERLACED_FIELD0)); // differs, same list
    // Four pairs, in the order traced above.
    const std::vector<std::pair<bool, bool>> expected = {{true, true}, {false, true}, {true, false}, {true, false}};
    EXPECT_EQ(heard.calls, expected);
    // The record carries the converter that sent it.
    EXPECT_EQ(heard.senders.front(), &c);
}

TEST(KipImageConverter, CopyKeepsListenersListAndSettings)
{
    // Built with the prefer-grey default true, so the copy's factory defaults can be checked for
    // it.
    KipImageConverter c(true);
    Heard heard;
    c.KuCallbackSource<KipImageConverterFormatsChangedCallback>::connect(&heard);
    set(c, PROPID_CONVERTER_HLS_SUPPORT_B, true);
    set(c, PROPID_CONVERTER_FLIP_V_B, true);
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8));
    // The copy takes the source format, the target list, the settings, the defaults and the
    // connected listeners.
    KipImageConverter copy(c);
    EXPECT_EQ(entries(copy), entries(c));
    EXPECT_EQ(copy.getcrSourceFormat(), c.getcrSourceFormat());
    EXPECT_EQ(copy.getPropertyCount(), 7u);
    EXPECT_TRUE(get(copy, PROPID_CONVERTER_HLS_SUPPORT_B));
    EXPECT_TRUE(get(copy, PROPID_CONVERTER_FLIP_V_B));
    EXPECT_TRUE(copy.getFactoryDefaults().preferGray.valueEquals(true));
    // Cleared so that only notifications sent by the copy are counted.
    heard.calls.clear();
    heard.senders.clear();
    set(copy, PROPID_CONVERTER_FLIP_V_B, false); // the copy's own property, heard by the copied listener
    // Exactly one notification: turning the vertical flip off changes the copy's list. The
    // listener hears it even though it was connected only to the original.
    ASSERT_EQ(heard.senders.size(), 1u);
    EXPECT_EQ(heard.senders.front(), &copy);
    // The original keeps its own setting, so the copy does not share property state with it.
    EXPECT_TRUE(get(c, PROPID_CONVERTER_FLIP_V_B));
}

// ---- the record ----

Bytes serialized(KipImageConverter& c, uint32_t which)
{
    // Serializes record which of the converter into an in-memory byte buffer, so tests can look at
    // the raw bytes.
    Bytes bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    c.serialize(which, file);
    return bytes;
}

TEST(KipImageConverter, RecordIsOneByte)
{
    KipImageConverter c;
    set(c, PROPID_CONVERTER_FLIP_V_B, true);
    // With only the vertical flip set, the record is the single byte 0x21.
    Bytes only = serialized(c, 0);
    ASSERT_EQ(only.getLength(), 1u);
    EXPECT_EQ(only[0], 0x21);
    set(c, PROPID_CONVERTER_BAYER_HQ_B, true);
    set(c, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true);
    set(c, PROPID_CONVERTER_HLS_SUPPORT_B, true); // not part of the record
    // HLS support has no bit. The byte gains 0x08 and 0x40 from the HQ and prefer-grey writes, and
    // 0x01 appears in both records.
    Bytes three = serialized(c, 0);
    ASSERT_EQ(three.getLength(), 1u);
    EXPECT_EQ(three[0], 0x01 | 0x08 | 0x20 | 0x40);
}

TEST(KipImageConverter, RecordRoundTripAppliesThroughTheProperties)
{
    KipImageConverter a;
    set(a, PROPID_CONVERTER_FLIP_H_B, true);
    set(a, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true);
    // A record with the horizontal flip and prefer-grey set, to be applied to a second converter.
    Bytes bytes = serialized(a, 0);

    KipImageConverter b;
    // The source is set before the listener connects, so only the record's effect is heard.
    b.setSourceFormat(format(BGR_3X8_BYTE, 8, 8));
    Heard heard;
    b.KuCallbackSource<KipImageConverterFormatsChangedCallback>::connect(&heard);
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    // Deserializes using b's current record value as the template. The value is applied in the
    // next step.
    const KuVariant value = b.deserialize(file, b.getValue(0));
    // Applying record 0 goes through the properties. An empty result means it was accepted.
    const KuVariant result = b.setValue(0, value);
    EXPECT_TRUE(result.isEmpty());
    EXPECT_TRUE(get(b, PROPID_CONVERTER_FLIP_H_B));
    EXPECT_TRUE(get(b, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B));
    EXPECT_FALSE(get(b, PROPID_CONVERTER_FLIP_V_B));
    // one rebuild after the four writes
    EXPECT_EQ(heard.calls, (std::vector<std::pair<bool, bool>>{{false, true}}));
    // With prefer-grey on, a BGR source lists GRAY_8_BYTE first, and the flip gives it
    // HORIZONTAL_MIRRORED.
    EXPECT_EQ(b.getcrTargetFormatList().front().getColorFormat(), GRAY_8_BYTE);
    EXPECT_EQ(b.getcrTargetFormatList().front().getModifier(), uint32_t(HORIZONTAL_MIRRORED));
    // Serializing b again reproduces a's byte, so the round trip keeps every record bit.
    EXPECT_EQ(serialized(b, 0)[0], bytes[0]);

    // a file without bits gives the defaults
    Bytes none;
    // An empty byte buffer deserializes to a record with every bit clear.
    KuFile empty(std::make_unique<KuDataBufferFileHandle>(&none, false));
    // Applying it turns the two settings off again.
    b.setValue(0, b.deserialize(empty, b.getValue(0)));
    EXPECT_FALSE(get(b, PROPID_CONVERTER_FLIP_H_B));
    EXPECT_FALSE(get(b, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B));
}

// A converter whose set hook throws for the vertical flip while armed.
struct ThrowingConverter : KipImageConverter
{
    // While false the converter behaves like its base, so setup writes go through normally.
    bool armed = false;
    // Throws only for the vertical flip while armed; every other write reaches the base hook. A
    // record write can therefore fail after some of its properties were already written.
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override
    {
        if (armed && id == PROPID_CONVERTER_FLIP_V_B)
            throw KxBase("ThrowingConverter::onPropertySet refused");
        KipImageConverter::onPropertySet(id, previous, changed, result);
    }
};

// Counts the current-set callbacks of the record. The test expects none when a record is applied
// in full.
struct CurrentSetHeard : KipImageConverter::tCurrentSetSink
{
    int calls = 0;
    KuVariant onCallback(const KuSerializableCurrentSetCallback<ConverterConfig>&) override
    {
        ++calls;
        return KuVariant();
    }
};

TEST(KipImageConverter, ApplyingARecordThatThrowsResumesRebuilds)
{
    ThrowingConverter c;
    // The source is set before the listener connects, so only rebuilds caused by the record are
    // counted.
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8));
    Heard heard;
    c.KuCallbackSource<KipImageConverterFormatsChangedCallback>::connect(&heard);
    CurrentSetHeard currentSet;
    c.KipImageConverter::tCurrentSetSource::connect(&currentSet);
    // Both flips are set. In record order the horizontal flip is written before the vertical flip,
    // whose write throws.
    ConverterConfig config = ConverterConfig::serializableDefault();
    config.flipH.setValue(true);
    config.flipV.setValue(true);
    c.armed = true;
    // The exception escapes from setValue. Writes that came before the throwing property stay in
    // place.
    EXPECT_THROW(c.setValue(0, config), KxBase);
    // Properties are written in record order, so the horizontal flip took effect before the
    // vertical flip threw.
    EXPECT_TRUE(get(c, PROPID_CONVERTER_FLIP_H_B)); // written before the throw
    // Rebuilds are held back while a record is applied. Because the record failed, the list was
    // not rebuilt for the horizontal flip either.
    EXPECT_TRUE(heard.calls.empty());               // no rebuild while the record was applied
    c.armed = false;
    // rebuilds are no longer suspended: the next change rebuilds the list
    set(c, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true);
    // One non-forced rebuild with a changed list. The rebuild also takes in the horizontal flip
    // left from the failed record.
    EXPECT_EQ(heard.calls, (std::vector<std::pair<bool, bool>>{{false, true}}));
    ASSERT_FALSE(c.getcrTargetFormatList().empty());
    EXPECT_EQ(c.getcrTargetFormatList().front().getColorFormat(), GRAY_8_BYTE);
    EXPECT_TRUE(c.getcrTargetFormatList().front().getModifier() & HORIZONTAL_MIRRORED);
    // a record applied in full does not announce itself through the record's current-set callback
    EXPECT_TRUE(c.setValue(0, ConverterConfig::serializableDefault()).isEmpty());
    // Applying a record through setValue fires no current-set callback.
    EXPECT_EQ(currentSet.calls, 0);
}

TEST(KipImageConverter, UserDefaultsBecomeDefaultsWithoutRebuild)
{
    KipImageConverter c;
    // The source is set before the listener connects, so any rebuild would show as a call.
    c.setSourceFormat(format(ARGB_4X8_DWORD, 8, 8));
    Heard heard;
    c.KuCallbackSource<KipImageConverterFormatsChangedCallback>::connect(&heard);
    ConverterConfig config = ConverterConfig::serializableDefault();
    config.flipV.setValue(true);
    config.bayerHq.setValue(true);
    // Index 1 is the user defaults. Writing them changes the properties' DEFAULT attributes but
    // not the current values, and triggers no rebuild or notification.
    EXPECT_TRUE(c.setValue(1, KuVariant(KuVariantNoOps(config))).isEmpty());
    EXPECT_TRUE(heard.calls.empty());
    // The current value stays false although the new default is true.
    EXPECT_FALSE(get(c, PROPID_CONVERTER_FLIP_V_B));
    KuPropertyReference ref = c.getPropertyReference(PROPID_CONVERTER_FLIP_V_B);
    EXPECT_TRUE(ref.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>());
    EXPECT_TRUE(attrib(c.getDefaults().flipV, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>());
    EXPECT_TRUE(attrib(c.getDefaults().bayerHq, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>());
    EXPECT_FALSE(attrib(c.getDefaults().flipH, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>());
    // factory defaults and any other index: nothing
    for (uint32_t which : {2u, 7u}) {
        // Index 2 (factory defaults) and an out-of-range index are accepted with an empty result
        // but change nothing: no factory default, no current value and no notification.
        EXPECT_TRUE(c.setValue(which, KuVariant(KuVariantNoOps(config))).isEmpty());
        EXPECT_FALSE(attrib(c.getFactoryDefaults().flipV, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<bool>());
        EXPECT_FALSE(c.getFactoryDefaults().flipV.valueEquals(true));
        EXPECT_FALSE(get(c, PROPID_CONVERTER_FLIP_V_B));
        EXPECT_TRUE(heard.calls.empty());
    }
}

// ---- conversions ----

TEST(KipImageConverter, ConvertUsesTheFirstListedFormat)
{
    // The flip is set before any source exists. convert sets the source itself.
    KipImageConverter c;
    set(c, PROPID_CONVERTER_FLIP_H_B, true);
    KipImage source(format(GRAY_8_BYTE, 3, 2));
    // Rows are written at multiples of the pitch, which may be larger than the width of 3.
    uint8_t* p = source.getDataBuffer().getPtr();
    const uint8_t rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            p[y * source.getPitch() + x] = rows[y][x];
    // convert makes the image's format the converter's source and takes the first listed target
    // with the requested colour format.
    const KipImage out = c.convert(source, GRAY_8_BYTE);
    EXPECT_EQ(c.getcrSourceFormat(), source.getFormat());
    // The target modifier comes from the flip property, so the output is mirrored.
    EXPECT_EQ(out.getFormat(), format(GRAY_8_BYTE, 3, 2, HORIZONTAL_MIRRORED));
    const uint8_t* q = out.getDataBuffer().getConstPtr();
    // Each row is reversed: 1 2 3 becomes 3 2 1.
    EXPECT_EQ(std::vector<uint8_t>(q, q + 3), (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(q + out.getPitch(), q + out.getPitch() + 3), (std::vector<uint8_t>{6, 5, 4}));

    // HLS is not in the list while HLS support is off, so the request is refused rather than
    // converted some other way.
    try {
        (void)c.convert(source, HLS_3X8_BYTE);
        FAIL() << "no exception";
    } catch (const KxKipConverter& e) {
        EXPECT_STREQ(e.what(), "KipImageConverter::convert target color format not available");
    }
}

TEST(KipImageConverter, ConvertImageDirectErrorsAndStreamLength)
{
    // HLS to BGR is not a valid direct target, and the error text comes from the converter
    // functions, not from the converter.
    KipImage hls(format(HLS_3X8_BYTE, 2, 2));
    KipImage bgr(format(BGR_3X8_BYTE, 2, 2));
    try {
        KipImageConverter::convertImageDirect(hls, bgr);
        FAIL() << "no exception";
    } catch (const KxKipConverter& e) {
        EXPECT_STREQ(e.what(), "KipImageConverterFunctions::convertImage invalid target format");
    }

    // encoding sets the target's data length to the stream's
    KipImage grey(format(GRAY_8_BYTE, 7, 5));
    std::fill(grey.getDataBuffer().getPtr(), grey.getDataBuffer().getPtr() + grey.getDataBuffer().getLength(), 9);
    // The target's data length is set to the length of the encoded stream, not left at the
    // allocated size. For 35 equal pixels the stream is 4 bytes.
    KipImage rle = KipImageConverter::convertToNewImage(grey, format(GRAY_8_BYTE, 7, 5, RUN_LENGTH_ENCODED));
    ASSERT_EQ(rle.getDataBuffer().getLength(), 4u);
    EXPECT_EQ(rle.getDataBuffer()[0], 9);
    EXPECT_EQ(rle.getDataBuffer()[1], 35);
    // and decoding it back
    KipImage back = KipImageConverter::convertToNewImage(rle, format(GRAY_8_BYTE, 7, 5));
    // 4 * 8 + 6 = 38 is the last pixel of row 4 when the decoded rows are at pitch 8.
    EXPECT_EQ(back.getDataBuffer()[4 * 8 + 6], 9);

    // a decoder's text, after the data length was kept
    rle.getDataBuffer().setActualLength(2);
    // With the stream cut to 2 bytes the decoder runs out of input. Its text reaches the caller
    // unchanged as a KxKipConverter.
    try {
        (void)KipImageConverter::convertToNewImage(rle, format(ARGB_4X8_DWORD, 7, 5));
        FAIL() << "no exception";
    } catch (const KxKipConverter& e) {
        EXPECT_STREQ(e.what(), "KipImageConverterFunctions::GRAYRLEtoX input buffer underrun");
    }
}

TEST(KipImageConverter, ConvertsRunLengthBayerThroughTheList)
{
    // HQ Bayer uses a 4-pixel border, so the 5x5 source yields a 1x1 target.
    KipImageConverter c;
    set(c, PROPID_CONVERTER_BAYER_HQ_B, true);
    KipImage rle(format(BAYER_RGGB_8_BYTE, 5, 5, RUN_LENGTH_ENCODED));
    uint8_t* p = rle.getDataBuffer().getPtr();
    // A four-byte stream for the 25 pixels. setActualLength marks where the stream ends within the
    // allocation.
    p[0] = 128, p[1] = 25, p[2] = 0, p[3] = 0;
    rle.getDataBuffer().setActualLength(4);
    // The run-length-encoded Bayer source is converted through the target list, not rejected.
    const KipImage out = c.convert(rle, ARGB_4X8_DWORD);
    EXPECT_EQ(out.getFormat(), format(ARGB_4X8_DWORD, 1, 1));
    const uint8_t* q = out.getDataBuffer().getConstPtr();
    // The single output pixel reads 128, 128, 128, 255.
    EXPECT_EQ(std::vector<uint8_t>(q, q + 4), (std::vector<uint8_t>{128, 128, 128, 255}));
}

// ---- regions ----

TEST(KipImageConverter, RoiMapping)
{
    // A 640x480 Bayer source.
    const KipImageFormat source = format(BAYER_GBRG_8_BYTE, 640, 480);
    // The 638x478 target is 2 pixels smaller on each side and horizontally mirrored.
    const KipImageFormat target = format(ARGB_4X8_DWORD, 638, 478, HORIZONTAL_MIRRORED);
    const KuRect<int> t = KipImageConverter::mapRoiToTarget(KuRect<int>(10, 20, 100, 50), source, target);
    // The ROI size shrinks by the size difference (100 - 2 = 98, 50 - 2 = 48). x is mirrored
    // within the target width: 638 - 10 - 98 = 530. y stays 20.
    EXPECT_EQ(t, KuRect<int>(530, 20, 98, 48));
    // The mapping back restores the source ROI: 638 - 530 - 98 = 10, and the size grows by 2
    // again.
    EXPECT_EQ(KipImageConverter::mapRoiToSource(t, target, source), KuRect<int>(10, 20, 100, 50));
    // vertical mirroring, sizes clamped at 0
    const KipImageFormat flipped = format(ARGB_4X8_DWORD, 636, 476, VERTICAL_MIRRORED);
    // The size difference is 4 here, so 3 and 2 clamp to 0. y is mirrored within the target
    // height: 476 - 6 - 0 = 470.
    EXPECT_EQ(KipImageConverter::mapRoiToTarget(KuRect<int>(5, 6, 3, 2), source, flipped), KuRect<int>(5, 470, 0, 0));
    // Mapping back adds 4 to each clamped size, giving 4x4 rather than the original 3x2, so the
    // round trip is not exact once the sizes are clamped.
    EXPECT_EQ(KipImageConverter::mapRoiToSource(KuRect<int>(5, 470, 0, 0), flipped, source), KuRect<int>(5, 6, 4, 4));
}
