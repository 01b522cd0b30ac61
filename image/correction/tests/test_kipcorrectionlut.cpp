// The correction table: table contents for the settings and geometries, published settings by
// format, rebuild and notification rules, external mode, the records "cLut" and "cLut3" and the
// 10-bit A-law expansion it uses.
#include "image/correction/kipcorrectionlut.h"

#include "image/correction/kipalawtables.h"
#include "image/correction/tests/recordbytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

using namespace kip;
using namespace zeltest;

namespace {

// Only the colour format and the modifier drive the table in these tests; the size defaults to 64
// x 48.
KipImageFormat format(uint32_t colorFormat, uint32_t modifier, int w = 64, int h = 48)
{
    return KipImageFormat(colorFormat, modifier, KuSize<int>(w, h));
}

// 8-bit gray with a one-channel 8-to-8 table: 256 one-byte entries.
const KipImageFormat kGray8 = format(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8);

// Upcasts so the tests read and write settings by property identifier, as filters do, rather than
// through the record members.
KuPropertyInterface& props(KipCorrectionLut& lut)
{
    return lut;
}

// Counts lut-recreated notifications, so a test can see how many rebuilds one step caused.
struct Counter : KuCallbackSink<KipLutRecreatedCallback>
{
    int calls = 0;
    KuEmpty onCallback(const KipLutRecreatedCallback&) override
    {
        ++calls;
        return KuEmpty();
    }
};

std::vector<uint32_t> entries8(KipCorrectionLut& lut)
{
    std::vector<uint32_t> v;
    const KuDataBuffer<unsigned char>& b = lut.getLutBuffer();
    for (uint32_t i = 0; i < b.getLength(); ++i)
        v.push_back(b[i]);
    return v;
}

// Entries of the 16-bit tables are two bytes, low byte first, so 0xC0, 0xFF gives 65472; a
// trailing odd byte is dropped.
std::vector<uint32_t> entries16(KipCorrectionLut& lut)
{
    std::vector<uint32_t> v;
    const KuDataBuffer<unsigned char>& b = lut.getLutBuffer();
    for (uint32_t i = 0; i + 1 < b.getLength(); i += 2)
        v.push_back(b[i] | (uint32_t(b[i + 1]) << 8));
    return v;
}

std::vector<uint32_t> publishedIds(KipCorrectionLut& lut)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < props(lut).getPropertyCount(); ++i)
        ids.push_back(props(lut).getPropertyId(i));
    return ids;
}

// Four separate writes; each changed value may rebuild, and the table read afterwards reflects all
// four.
void setMaster(KipCorrectionLut& lut, float gamma, int luminance, float contrast, int black)
{
    props(lut).setValue<PROPID_FILTER_MASTER_GAMMA_F>(gamma);
    props(lut).setValue<PROPID_FILTER_MASTER_LUMINANCE_I>(luminance);
    props(lut).setValue<PROPID_FILTER_MASTER_CONTRAST_F>(contrast);
    props(lut).setValue<PROPID_FILTER_MASTER_BLACKLEVEL_I>(black);
}

const std::vector<uint32_t> kMasterIds = {PROPID_FILTER_MASTER_GAMMA_F, PROPID_FILTER_MASTER_LUMINANCE_I,
                                          PROPID_FILTER_MASTER_CONTRAST_F, PROPID_FILTER_MASTER_BLACKLEVEL_I};

} // namespace

// Before any format there is no table, nothing is published and every channel reports 0 as its
// maximum. The master record's gamma value starts at 1.0 while its default attribute is 1.2.
TEST(KipCorrectionLut, NewObjectPublishesNothingAndHasNoTable)
{
    KipCorrectionLut lut;
    EXPECT_EQ(props(lut).getPropertyCount(), 0u);
    EXPECT_EQ(lut.getLutBuffer().getLength(), 0u);
    for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(lut.getMaxValue(c), 0);
    const auto& m = lut.KipCorrectionLut::tLutObject::getCurrent();
    EXPECT_EQ(const_cast<KipConfigs::CorrectionLUTConfig&>(m).gamma.getValue(), 1.0f);
    EXPECT_EQ(const_cast<KipConfigs::CorrectionLUTConfig&>(m).gamma.getDefault(), 1.2f);
}

// The first format builds the table once and notifies once. Defaults map each entry to its index,
// and channels 1 to 3, which a one-channel table lacks, report the int32 minimum.
TEST(KipCorrectionLut, DefaultsGiveTheIdentity)
{
    KipCorrectionLut lut;
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    lut.setFormat(kGray8);
    EXPECT_EQ(heard.calls, 1);
    std::vector<uint32_t> identity(256);
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(entries8(lut), identity);
    EXPECT_EQ(lut.getMinValue(0), 0);
    EXPECT_EQ(lut.getMaxValue(0), 255);
    for (uint32_t c = 1; c < 4; ++c)
        EXPECT_EQ(lut.getMaxValue(c), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(publishedIds(lut), kMasterIds);
}

// 8-bit single-channel tables for a set of master settings.
struct TableCase
{
    const char* name;
    float gamma;
    int luminance;
    float contrast;
    int black;
    std::function<uint32_t(uint32_t)> entry;
    // The reported range is taken before clamping, so it can leave 0..255.
    int32_t min, max;
};

TEST(KipCorrectionLut, EightBitTablesForTheSettings)
{
    // Contrast 2 with gamma 0: input 127 widens to 32639, and doubled gives 65278, below full
    // scale; 128 widens to 32896 and gives 65792. Luminance 255 reports 0 + 255 to 255 + 255 =
    // 510, though every entry clamps to 255. Gamma 2: input 64 widens to 16448, its root scaled to
    // 65535 is about 32832, high byte 128.
    const TableCase cases[] = {
        {"gamma 0 keeps every entry below 1.0", 0.0f, 0, 1.0f, 0, [](uint32_t) { return 0u; }, 0, 0},
        {"gamma 0, contrast 2: full scale from input 32768 on", 0.0f, 0, 2.0f, 0,
         [](uint32_t i) { return i >= 128 ? 255u : 0u; }, 0, 1073741823 / 256},
        {"black level 255", 1.0f, 0, 1.0f, 255, [](uint32_t) { return 0u; }, 0, 0},
        {"luminance -255 reports the unclamped minimum", 1.0f, -255, 1.0f, 0, [](uint32_t) { return 0u; }, -255, 0},
        {"luminance +255 saturates", 1.0f, 255, 1.0f, 0, [](uint32_t) { return 255u; }, 255, 510},
        {"contrast 0", 1.0f, 0, 0.0f, 0, [](uint32_t) { return 0u; }, 0, 0},
        {"gamma 2 is the square root", 2.0f, 0, 1.0f, 0,
         [](uint32_t i) { return uint32_t(std::sqrt(double((i << 8) | i) / 65535.0) * 65535.0 + 0.5) >> 8; }, 0,
         255},
    };
    for (const TableCase& t : cases) {
        SCOPED_TRACE(t.name);
        KipCorrectionLut lut;
        lut.setFormat(kGray8);
        setMaster(lut, t.gamma, t.luminance, t.contrast, t.black);
        const std::vector<uint32_t> got = entries8(lut);
        ASSERT_EQ(got.size(), 256u);
        for (uint32_t i = 0; i < 256; ++i)
            ASSERT_EQ(got[i], t.entry(i)) << "entry " << i;
        EXPECT_EQ(lut.getMinValue(0), t.min);
        EXPECT_EQ(lut.getMaxValue(0), t.max);
    }
}

// From input 128 on, these settings exceed 32 bits. The entries must still be 255, and the
// reported max must stop at the int32 maximum, here a 256th of it, rather than wrap when the
// luminance is added.
TEST(KipCorrectionLut, SaturatedOutputPlusLuminanceStaysFullScale)
{
    // pow(v, 100) for v up to 2 exceeds the 32-bit range; adding the luminance must not wrap.
    KipCorrectionLut lut;
    lut.setFormat(kGray8);
    setMaster(lut, 0.01f, 100, 2.0f, 0);
    const std::vector<uint32_t> got = entries8(lut);
    for (uint32_t i = 128; i < 256; ++i)
        ASSERT_EQ(got[i], 255u) << "entry " << i;
    EXPECT_EQ(got[0], 100u); // 0 + 100 x 256, high byte
    EXPECT_EQ(lut.getMaxValue(0), std::numeric_limits<int32_t>::max() / 256);

    // The new format rebuilds with the same settings; the 10-to-16 table reports the int32 maximum
    // itself.
    lut.setFormat(format(GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16));
    const std::vector<uint32_t> wide = entries16(lut);
    EXPECT_EQ(wide[1023], 65535u);
    EXPECT_EQ(lut.getMaxValue(0), std::numeric_limits<int32_t>::max());
}

// Defaults widen each 10-bit input by repeating its top bits below it. 1023 gives 65472 | 63 =
// 65535, and 512 gives 32768 | 32 = 32800.
TEST(KipCorrectionLut, TenBitTableWithDefaultsReproducesTheInput)
{
    KipCorrectionLut lut;
    lut.setFormat(format(GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16));
    ASSERT_EQ(lut.getLutBuffer().getLength(), 2048u);
    const std::vector<uint32_t> got = entries16(lut);
    for (uint32_t i = 0; i < 1024; ++i)
        ASSERT_EQ(got[i], (i << 6) | (i >> 4)) << "entry " << i;
    EXPECT_EQ(lut.getMinValue(0), 0);
    EXPECT_EQ(lut.getMaxValue(0), 65535);
}

// The modifier alone sets the table size and the published list, even for a colour image.
// One-channel and index tables publish the 4 master settings; four-channel ones add gamma,
// luminance and contrast per colour, 4 + 9 = 13. Modifier 0 gives neither.
TEST(KipCorrectionLut, GeometryFollowsTheModifier)
{
    struct Case
    {
        uint32_t modifier;
        uint32_t bytes;
        size_t published;
    } cases[] = {
        {LUT_CORRECTION_1CHANNEL_8_TO_8, 256, 4},    {LUT_CORRECTION_4CHANNEL_8_TO_8, 1024, 13},
        {LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, 4}, {LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, 13},
        {LUT_INDEX_8_TO_32, 1024, 4},                {LUT_INDEX_16_TO_8, 65536, 4},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifier);
        KipCorrectionLut lut;
        lut.setFormat(format(BGR_3X8_BYTE, c.modifier));
        EXPECT_EQ(lut.getLutBuffer().getLength(), c.bytes);
        EXPECT_EQ(publishedIds(lut).size(), c.published);
    }
}

// The 1024-entry index table is filled like the 10-bit identity and keeps each high byte: 512
// widens to 32800, which gives 128.
TEST(KipCorrectionLut, IndexTablesUseTheirEntryCount)
{
    KipCorrectionLut lut;
    lut.setFormat(format(BGR_3X8_BYTE, LUT_INDEX_8_TO_32)); // 1024 entries of 8 bits
    std::vector<uint32_t> got = entries8(lut);
    EXPECT_EQ(got[1023], 255u);
    EXPECT_EQ(got[512], ((512u << 6) | (512u >> 4)) >> 8);
    lut.setFormat(format(BGR_3X8_BYTE, LUT_INDEX_16_TO_8)); // 65536 entries, input 0
    got = entries8(lut);
    EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0u), 0u);
}

// Colour and master settings combine per channel: contrasts multiply and luminances add. Channels
// lie red, green, blue, then master, 256 entries each.
TEST(KipCorrectionLut, FourChannelsCombineMasterAndColourSettings)
{
    KipCorrectionLut lut;
    lut.setFormat(format(BGR_3X8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8));
    props(lut).setValue<PROPID_FILTER_RED_CONTRAST_F>(0.0f);
    props(lut).setValue<PROPID_FILTER_GREEN_LUMINANCE_I>(-10);
    props(lut).setValue<PROPID_FILTER_MASTER_LUMINANCE_I>(5);
    props(lut).setValue<PROPID_FILTER_BLUE_GAMMA_F>(0.0f); // master x colour gamma = 0
    const std::vector<uint32_t> got = entries8(lut);
    ASSERT_EQ(got.size(), 1024u);
    // red: contrast 1 x 0 -> only the luminance 5
    EXPECT_EQ(got[0 * 256 + 200], 5u);
    EXPECT_EQ(lut.getMaxValue(0), 5);
    // green: luminance 5 - 10
    EXPECT_EQ(got[1 * 256 + 200], 195u);
    // Input 0 plus luminance 5 - 10 gives the unclamped green minimum -5.
    EXPECT_EQ(lut.getMinValue(1), -5);
    // blue: gamma 0, so below 1.0 everything goes to the luminance 5
    EXPECT_EQ(got[2 * 256 + 255], 5u);
    // channel 3: the master values alone
    EXPECT_EQ(got[3 * 256 + 200], 205u);
    // The master channel adds luminance 5 alone: 255 + 5 = 260 at the top.
    EXPECT_EQ(lut.getMaxValue(3), 260);
}

// An A-law flag on an 8-bit table publishes a fifth setting, the compensation. While it is on,
// each code goes through the 10-bit expansion, is widened and keeps its high byte. Code 200
// expands to 452, widens to 28956 and gives 113.
TEST(KipCorrectionLut, ALawInputOnlyForEightBitTablesWithCompensation)
{
    KipCorrectionLut lut;
    lut.setFormat(format(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8 | ALAW_COMPRESSED));
    EXPECT_EQ(publishedIds(lut).size(), 5u);
    std::vector<uint32_t> got = entries8(lut);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t t = alawExpansionTable10[i];
        ASSERT_EQ(got[i], ((t << 6) | (t >> 4)) >> 8) << "entry " << i;
    }
    props(lut).setValue<PROPID_FILTER_ALAW_COMPENSATION_B>(false);
    got = entries8(lut);
    EXPECT_EQ(got[200], 200u);

    props(lut).setValue<PROPID_FILTER_ALAW_COMPENSATION_B>(true);
    // A 10-bit table ignores the A-law flag even with compensation on: entry 200 is the plain
    // widening 12800 | 12.
    lut.setFormat(format(GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16 | ALAW_COMPRESSED));
    EXPECT_EQ(entries16(lut)[200], (200u << 6) | (200u >> 4));
}

// A format differing only in its interlace bits neither rebuilds nor replaces the stored format. A
// property write rebuilds only when the value changes and is accepted; contrast 11.0 is beyond
// 10.0 and is rejected.
TEST(KipCorrectionLut, RebuildsOncePerChangeAndNotForInterlaceBits)
{
    KipCorrectionLut lut;
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    lut.setFormat(format(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8 | INTERLACED_FIELD0));
    EXPECT_EQ(heard.calls, 1);
    lut.setFormat(format(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8 | INTERLACED_FIELD1));
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(lut.getcrFormat().getModifier() & INTERLACED_FIELD1, 0u); // the first format stays
    props(lut).setValue<PROPID_FILTER_MASTER_CONTRAST_F>(1.5f);
    EXPECT_EQ(heard.calls, 2);
    props(lut).setValue<PROPID_FILTER_MASTER_CONTRAST_F>(1.5f); // same value
    EXPECT_EQ(heard.calls, 2);
    EXPECT_THROW(props(lut).setValue<PROPID_FILTER_MASTER_CONTRAST_F>(11.0f), KxPropertyError);
    EXPECT_EQ(heard.calls, 2);

    // a whole record: one rebuild
    KipConfigs::CorrectionLUTConfig record = KipConfigs::CorrectionLUTConfig::serializableDefault();
    record.gamma.setValue(2.0f);
    record.luminance.setValue(7);
    record.blackLevel.setValue(3);
    lut.setValue(0, record);
    EXPECT_EQ(heard.calls, 3);
    EXPECT_EQ(props(lut).getValue<PROPID_FILTER_MASTER_GAMMA_F>(), 2.0f);
    EXPECT_EQ(props(lut).getValue<PROPID_FILTER_MASTER_CONTRAST_F>(), 1.0f);
    EXPECT_EQ(props(lut).getValue<PROPID_FILTER_MASTER_BLACKLEVEL_I>(), 3);
}

// Fields are applied in order: luminance 9 lands before the contrast throws, and no rebuild or
// notification follows.
TEST(KipCorrectionLut, ARecordWithAValueOutOfRangeStopsWithoutRebuild)
{
    KipCorrectionLut lut;
    lut.setFormat(kGray8);
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    KipConfigs::CorrectionLUTConfig record = KipConfigs::CorrectionLUTConfig::serializableDefault();
    record.luminance.setValue(9);
    record.contrast.setValue(20.0f);
    EXPECT_THROW(lut.setValue(0, record), KxPropertyError);
    EXPECT_EQ(heard.calls, 0);
    EXPECT_EQ(props(lut).getValue<PROPID_FILTER_MASTER_LUMINANCE_I>(), 9);
    // the flag was cleared: the next change rebuilds
    props(lut).setValue<PROPID_FILTER_MASTER_LUMINANCE_I>(1);
    EXPECT_EQ(heard.calls, 1);
}

// Record 1 changes only default attributes, of the published properties and of the stored defaults
// record; values stay and nothing rebuilds.
TEST(KipCorrectionLut, DefaultsRecordChangesOnlyDefaultAttributes)
{
    KipCorrectionLut lut;
    lut.setFormat(kGray8);
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    KipConfigs::CorrectionLUTConfig record = KipConfigs::CorrectionLUTConfig::serializableDefault();
    record.gamma.setValue(3.0f);
    lut.setValue(1, record);
    EXPECT_EQ(heard.calls, 0);
    EXPECT_EQ(props(lut).getValue<PROPID_FILTER_MASTER_GAMMA_F>(), 1.0f);
    EXPECT_EQ(props(lut).getDefault<PROPID_FILTER_MASTER_GAMMA_F>(), 3.0f);
    auto& defaults = const_cast<KipConfigs::CorrectionLUTConfig&>(lut.KipCorrectionLut::tLutObject::getDefaults());
    EXPECT_EQ(defaults.gamma.getDefault(), 3.0f);
    EXPECT_EQ(defaults.gamma.getValue(), 1.0f);
}

// Dropping the table modifier empties the buffer, withdraws all 13 settings and still notifies
// once.
TEST(KipCorrectionLut, FormatWithoutTableEmptiesRemovesAndNotifies)
{
    KipCorrectionLut lut;
    lut.setFormat(format(BGR_3X8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8));
    EXPECT_EQ(publishedIds(lut).size(), 13u);
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    lut.setFormat(format(BGR_3X8_BYTE, 0));
    EXPECT_EQ(lut.getLutBuffer().getLength(), 0u);
    EXPECT_TRUE(publishedIds(lut).empty());
    EXPECT_EQ(heard.calls, 1);
}

// A supplied table replaces the built one with one notification and withdraws the settings. The
// maximum stays 265, the 255 + 10 of the last built table.
TEST(KipCorrectionLut, ExternalTableIsCarriedOnly)
{
    KipCorrectionLut lut;
    lut.setFormat(kGray8);
    props(lut).setValue<PROPID_FILTER_MASTER_LUMINANCE_I>(10);
    Counter heard;
    lut.KuCallbackSource<KipLutRecreatedCallback>::connect(&heard);
    KuDataBuffer<unsigned char> supplied(256, uint8_t(0x5A));
    lut.setExternalLut(supplied);
    EXPECT_EQ(heard.calls, 1);
    EXPECT_TRUE(lut.isExternal());
    EXPECT_TRUE(publishedIds(lut).empty());
    EXPECT_EQ(lut.getLutBuffer()[17], 0x5A);
    EXPECT_EQ(lut.getMaxValue(0), 265);

    // In external mode a format change only resizes the buffer, keeping the shared bytes. Neither
    // it nor recreateLut rebuilds or notifies.
    lut.setFormat(format(GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16));
    EXPECT_EQ(heard.calls, 1);
    EXPECT_TRUE(publishedIds(lut).empty());
    EXPECT_EQ(lut.getLutBuffer().getLength(), 2048u);
    EXPECT_EQ(lut.getLutBuffer()[17], 0x5A); // the common part survives the resize
    EXPECT_EQ(lut.getMaxValue(0), 265);
    lut.recreateLut();
    EXPECT_EQ(heard.calls, 1);
}

// Assignment shares the table's data rather than copying it, and carries the format, settings,
// published list and range.
TEST(KipCorrectionLut, AssignmentSharesTheTable)
{
    KipCorrectionLut a;
    a.setFormat(kGray8);
    props(a).setValue<PROPID_FILTER_MASTER_LUMINANCE_I>(3);
    KipCorrectionLut b;
    b = a;
    EXPECT_TRUE(b.getLutBuffer().sharesDataspace(a.getLutBuffer()));
    EXPECT_EQ(b.getcrFormat(), a.getcrFormat());
    EXPECT_EQ(props(b).getValue<PROPID_FILTER_MASTER_LUMINANCE_I>(), 3);
    EXPECT_EQ(publishedIds(b), kMasterIds);
    EXPECT_EQ(b.getMaxValue(0), a.getMaxValue(0));
}

// ---- records ----

TEST(KipCorrectionLut, MasterRecordIs82BitsInFieldOrder)
{
    // The master record holds gamma (32, raw float bits), luminance (9, two's complement, so -3 is
    // 509), contrast (32), black level (8) and compensation (1): 82 bits. The second helper value,
    // less the 3 fill-count bits, is that count.
    KipCorrectionLut lut;
    lut.setFormat(format(GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8 | ALAW_COMPRESSED));
    setMaster(lut, 2.5f, -3, 0.75f, 17);
    props(lut).setValue<PROPID_FILTER_ALAW_COMPENSATION_B>(false);
    const Bytes bytes = serialized(static_cast<KipCorrectionLut::tLutObject&>(lut), 0);
    const std::vector<uint64_t> f = fieldsByPython(toVector(bytes), {32, 9, 32, 8, 1}, true);
    ASSERT_EQ(f.size(), 7u) << "python3 is needed";
    EXPECT_EQ(f[1] - 3, 82u);
    EXPECT_EQ(f[2], std::bit_cast<uint32_t>(2.5f));
    EXPECT_EQ(f[3], uint64_t(-3 & 0x1FF));
    EXPECT_EQ(f[4], std::bit_cast<uint32_t>(0.75f));
    EXPECT_EQ(f[5], 17u);
    EXPECT_EQ(f[6], 0u);

    // Reading the bytes over another lut's record and applying it reproduces the settings and the
    // table. The tables agree because compensation was off in the source.
    KipCorrectionLut other;
    other.setFormat(kGray8);
    auto& object = static_cast<KipCorrectionLut::tLutObject&>(other);
    object.setValue(0, deserialized(object, bytes, object.getValue(0)));
    EXPECT_EQ(props(other).getValue<PROPID_FILTER_MASTER_GAMMA_F>(), 2.5f);
    EXPECT_EQ(props(other).getValue<PROPID_FILTER_MASTER_LUMINANCE_I>(), -3);
    EXPECT_EQ(props(other).getValue<PROPID_FILTER_MASTER_CONTRAST_F>(), 0.75f);
    EXPECT_EQ(props(other).getValue<PROPID_FILTER_MASTER_BLACKLEVEL_I>(), 17);
    EXPECT_EQ(entries8(other), entries8(lut));
}

TEST(KipCorrectionLut, ColourRecordIs87BitsAndFallsBackOnBadFields)
{
    KipCorrectionLut lut;
    lut.setFormat(format(BGR_3X8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8));
    props(lut).setValue<PROPID_FILTER_RED_GAMMA_F>(2.37f);
    props(lut).setValue<PROPID_FILTER_GREEN_LUMINANCE_I>(-255);
    props(lut).setValue<PROPID_FILTER_BLUE_CONTRAST_F>(10.0f);
    const Bytes bytes = serialized(static_cast<KipCorrectionLut::tLut3Object&>(lut), 0);
    // Gamma (10), luminance (9) and contrast (10) for red, green and blue in turn make 87 bits.
    // Gamma and contrast are stored times 100: 2.37 is 237 and 10.0 is 1000. Luminance -255 is
    // 257.
    const std::vector<uint64_t> f = fieldsByPython(toVector(bytes), {10, 9, 10, 10, 9, 10, 10, 9, 10}, true);
    ASSERT_EQ(f.size(), 11u) << "python3 is needed";
    EXPECT_EQ(f[1] - 3, 87u);
    EXPECT_EQ((std::vector<uint64_t>(f.begin() + 2, f.end())),
              (std::vector<uint64_t>{237, 0, 100, 100, uint64_t(-255 & 0x1FF), 100, 100, 0, 1000}));

    // contrast 1023/100 is beyond 10.0: that field keeps the default; a short stream keeps the rest
    const Bytes bad = packRecord({{150, 10}, {5, 9}, {1023, 10}, {50, 10}});
    auto& object = static_cast<KipCorrectionLut::tLut3Object&>(lut);
    KipCorrectionLut fresh;
    auto& freshObject = static_cast<KipCorrectionLut::tLut3Object&>(fresh);
    const KuVariant read = deserialized(object, bad, freshObject.getValue(1));
    auto& r = const_cast<KipConfigs::CorrectionLUT3Config&>(read.getcr<KipConfigs::CorrectionLUT3Config>());
    EXPECT_FLOAT_EQ(r.redGamma.getValue(), 1.5f);
    EXPECT_EQ(r.redLuminance.getValue(), 5);
    EXPECT_FLOAT_EQ(r.redContrast.getValue(), 1.0f);
    EXPECT_FLOAT_EQ(r.greenGamma.getValue(), 0.5f);
    EXPECT_EQ(r.greenLuminance.getValue(), 0);
    EXPECT_FLOAT_EQ(r.blueContrast.getValue(), 1.0f);
}
