// The MT9T001/MT9M001 configuration record: both factory records, the bit layout with and without
// the blanking bit-10 tail (read back by an independent field reader) and the reader's rules.
#include "hardware/sensors/khwmt9x001configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/tests/sensortestrig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using KhwMT9x001Configs::SensorConfig;

namespace {

using namespace sensortest;

// The fields the stream lacks, or that the reader refuses, keep the base record's defaults, as the
// tests below show.
SensorConfig readRecord(const Bytes& bytes, const SensorConfig& base)
{
    return readRecordOver(bytes, base);
}

// Field widths for the independent reader: exposure 32 bits, three gains of 16, three offsets of 9
// and two blanks of 10, 127 bits in all. kWide adds two 1-bit tails to reach 129.
const std::vector<uint32_t> kNarrow = {32, 16, 16, 16, 9, 9, 9, 10, 10};
const std::vector<uint32_t> kWide = {32, 16, 16, 16, 9, 9, 9, 10, 10, 1, 1};

// The float's bit pattern, which is how the exposure field appears on the stream. For example,
// -1.0f is 0xBF800000.
uint64_t bits(float v)
{
    return std::bit_cast<uint32_t>(v);
}

} // namespace

TEST(KhwMT9x001Configs, FactoryRecordsAndEmptyForm)
{
    struct Case
    {
        const SensorConfig* record;
        float exposureMax;
        int gainMin, gainMax, greenDefault, offset, hblank, hblankMin, vblankMin, blankMax;
    };
    const Case cases[] = {
        {&KhwMT9x001Configs::factoryConfigMt9t001(), 7500.0f, 0, 30816, 24, 32, 142, 21, 3, 1023},
        {&KhwMT9x001Configs::factoryConfigMt9m001(), 300.0f, 8, 103, 32, 0, 9, 19, 15, 2047},
    };
    for (const Case& c : cases) {
        SensorConfig r = *c.record;
        // The value -1 leaves the exposure to the chip, while the default stays at 30 ms.
        EXPECT_EQ(value(r.exposure), -1.0f);
        EXPECT_EQ(r.exposure.getDefault(), 30.0f);
        EXPECT_EQ(KuConstPropertyReference(&r.exposure).getMax<float>(), c.exposureMax);
        EXPECT_EQ(value(r.greenRawGain), 8);
        EXPECT_EQ(r.greenRawGain.getDefault(), c.greenDefault);
        EXPECT_EQ(KuConstPropertyReference(&r.blueRawGain).getMin<int>(), c.gainMin);
        EXPECT_EQ(KuConstPropertyReference(&r.redRawGain).getMax<int>(), c.gainMax);
        EXPECT_EQ(value(r.blueOffset), c.offset);
        EXPECT_EQ(KuConstPropertyReference(&r.redOffset).getMin<int>(), -256);
        EXPECT_EQ(value(r.hblank), c.hblank);
        EXPECT_EQ(r.hblank.getDefault(), c.hblankMin);
        EXPECT_EQ(KuConstPropertyReference(&r.vblank).getMin<int>(), c.vblankMin);
        EXPECT_EQ(KuConstPropertyReference(&r.vblank).getMax<int>(), c.blankMax);
        EXPECT_EQ(value(r.vblank), 25);
        EXPECT_TRUE(KuConstPropertyReference(&r.vblank).isWritable());
        EXPECT_STREQ(KuConstPropertyReference(&r.greenRawGain).getDescription(), "Color Gain Raw Value (Green)");
        // Only the record whose blank maximum is 2047 carries the bit-10 tail.
        EXPECT_EQ(r.hasWideBlanks(), c.blankMax == 2047);
    }
    SensorConfig empty;
    EXPECT_EQ(value(empty.exposure), 0.0f);
    // An empty record has no writable blank. Assigning a factory record brings in its attributes
    // as well, as the last three checks show.
    EXPECT_FALSE(KuConstPropertyReference(&empty.hblank).isWritable());
    EXPECT_EQ(SensorConfig::serializableName(), "mt9t001");
    empty = KhwMT9x001Configs::factoryConfigMt9m001();
    EXPECT_EQ(KuConstPropertyReference(&empty.hblank).getMax<int>(), 2047);
    EXPECT_TRUE(KuConstPropertyReference(&empty.hblank).isWritable());
}

// The MT9M001 factory record: 129 bits behind the fill count, the two bit-10 flags last.
TEST(KhwMT9x001Configs, Mt9m001FactoryLayout)
{
    const Bytes bytes = writeRecord(KhwMT9x001Configs::factoryConfigMt9m001());
    // 3 + 129 = 132 bits fill 17 bytes. The fill count is (8 - 132 % 8) % 8 = 4.
    ASSERT_EQ(bytes.size(), (3u + 129u + 7u) / 8u);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, kWide, true);
    // After the fill and bit counts come the exposure -1.0, the three raw gains of 8, three zero
    // offsets, the blanks 9 and 25, and two zero tail flags.
    const std::vector<uint64_t> expected = {(8 - (3 + 129) % 8) % 8, 3 + 129, 0xBF800000u, 8, 8, 8, 0, 0, 0, 9, 25,
                                            0, 0};
    EXPECT_EQ(fields, expected);
}

TEST(KhwMT9x001Configs, FieldsAndTheBlankTailByMaxima)
{
    struct Case
    {
        const SensorConfig* base;
        uint32_t bitCount;
        int hblankBack; // 1500 written: what reading gives back
    };
    // Each factory record with its stream length, and the horizontal blank that reading 1500 back
    // gives.
    const Case cases[] = {
        {&KhwMT9x001Configs::factoryConfigMt9t001(), 127, 0},
        {&KhwMT9x001Configs::factoryConfigMt9m001(), 129, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitCount);
        SensorConfig record = *c.base;
        record.exposure.setValue(12.5f);
        record.redRawGain.setValue(0x7860);
        record.greenRawGain.setValue(0x61);
        record.blueRawGain.setValue(20);
        record.redOffset.setValue(-1);
        // -256 and 255 are the ends of the 9-bit offset range.
        record.greenOffset.setValue(-256);
        record.blueOffset.setValue(255);
        record.hblank.setValue(1500); // above the MT9T001 maximum: only its low 10 bits are kept
        record.vblank.setValue(1000);
        const Bytes bytes = writeRecord(record);
        ASSERT_EQ(bytes.size(), (3 + c.bitCount + 7) / 8);
        const std::vector<uint64_t> fields =
            zeltest::fieldsByPython(bytes, c.bitCount == 129 ? kWide : kNarrow, true);
        // Offsets appear in 9-bit two's complement: -1 is 0x1FF, -256 is 0x100 and 255 is 0xFF.
        // The blank field holds 1500 & 0x3FF = 476.
        std::vector<uint64_t> expected = {(8 - (3 + c.bitCount) % 8) % 8,
                                          3 + c.bitCount,
                                          bits(12.5f),
                                          0x7860,
                                          0x61,
                                          20,
                                          0x1FF,
                                          0x100,
                                          0xFF,
                                          1500 & 0x3FF,
                                          1000};
        if (c.bitCount == 129)
            expected.insert(expected.end(), {1, 0});
        EXPECT_EQ(fields, expected);
        SensorConfig back = readRecord(bytes, *c.base);
        EXPECT_EQ(value(back.exposure), 12.5f);
        // Offsets never survive loading: the base's defaults stand.
        EXPECT_EQ(value(back.redOffset), khwprop::rawDefault(c.base->redOffset));
        EXPECT_EQ(value(back.greenOffset), khwprop::rawDefault(c.base->greenOffset));
        EXPECT_EQ(value(back.blueOffset), khwprop::rawDefault(c.base->blueOffset));
        EXPECT_EQ(value(back.vblank), 1000);
        if (c.hblankBack) {
            EXPECT_EQ(value(back.hblank), c.hblankBack);
            // 0x7860 lies outside the MT9M001 range.
            EXPECT_EQ(value(back.redRawGain), khwprop::rawDefault(c.base->redRawGain));
        } else {
            // The MT9T001 stream has no tail, so 1500 comes back as 476.
            EXPECT_EQ(value(back.hblank), 1500 & 0x3FF);
            EXPECT_EQ(value(back.redRawGain), 0x7860);
        }
    }
}

// An MT9M001 blank is judged as its whole 11-bit value: from 1024 on its low part alone may lie
// below the minimum (19 and 15) and must not be replaced by the default before bit 10 is added.
TEST(KhwMT9x001Configs, ElevenBitBlanksRoundTripExactly)
{
    std::vector<int> values = {19, 1000, 1023, 2047};
    // The values 1024 to 1042 have low parts from 0 to 18, all below the minimum 19.
    for (int v = 1024; v <= 1042; ++v)
        values.push_back(v);
    for (const int v : values) {
        SCOPED_TRACE(v);
        SensorConfig record = KhwMT9x001Configs::factoryConfigMt9m001();
        record.exposure.setValue(30.0f); // the factory -1.0 would be refused with a warning
        record.hblank.setValue(v);
        record.vblank.setValue(v);
        KuTestLogCapture log;
        const SensorConfig back = readRecord(writeRecord(record), KhwMT9x001Configs::factoryConfigMt9m001());
        EXPECT_EQ(khwprop::raw(back.hblank), v);
        EXPECT_EQ(khwprop::raw(back.vblank), v);
        // Any log line here would mean that a value in range was judged by its low part alone.
        EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    }
    // A whole value below the minimum still gives the default, with the reader's warning.
    SensorConfig record = KhwMT9x001Configs::factoryConfigMt9m001();
    record.exposure.setValue(30.0f);
    KuTestLogCapture log;
    // The factory record is written unchanged, so the blank 9 goes out as it stands.
    const SensorConfig back = readRecord(writeRecord(record), KhwMT9x001Configs::factoryConfigMt9m001());
    EXPECT_EQ(khwprop::raw(back.hblank), 19); // the factory value 9 lies below 19
    EXPECT_EQ(log.lines, std::vector<std::string>{"W KuBitFileBuffer::readBits property \"CAM_HBLANK_DURATION_I\" "
                                                  "out of range, using defaults"});
}

TEST(KhwMT9x001Configs, RedOffsetMinusOneReadsBackAsTheDefault)
{
    SensorConfig record = KhwMT9x001Configs::factoryConfigMt9t001();
    record.redOffset.setValue(-1);
    const Bytes bytes = writeRecord(record);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, kNarrow, true);
    ASSERT_EQ(fields.size(), 2 + kNarrow.size());
    // Index 2 + 4 is the red offset, after the two header values, the exposure and the three
    // gains.
    EXPECT_EQ(fields[2 + 4], 0x1FFu);
    SensorConfig back = readRecord(bytes, KhwMT9x001Configs::factoryConfigMt9t001());
    // 32 is the base's red offset. The written -1 does not survive loading.
    EXPECT_EQ(value(back.redOffset), 32);
}

TEST(KhwMT9x001Configs, StreamEndingAfterTheGainsGivesDefaults)
{
    for (const SensorConfig* base :
         {&KhwMT9x001Configs::factoryConfigMt9t001(), &KhwMT9x001Configs::factoryConfigMt9m001()}) {
        SensorConfig record = *base;
        record.blueRawGain.setValue(50);
        record.hblank.setValue(300);
        record.vblank.setValue(200);
        // The full stream is cut down to a prefix that ends after the gains.
        Bytes bytes = writeRecord(record);
        // Fill count 3 + exposure 32 + gains 48 = 83 bits: 11 bytes with 5 fill bits.
        bytes.resize(11);
        // The cut stream must declare its own fill. The 3-bit fill count sits in the low bits of
        // the first byte and is set to 5.
        bytes[0] = uint8_t((bytes[0] & ~7u) | 5u);
        // Keeps the last byte's 3 data bits and clears the 5 fill bits.
        bytes[10] &= 0x07;
        SensorConfig back = readRecord(bytes, *base);
        // The gains lie inside the cut stream and are read. Everything after them falls back to
        // the base's defaults.
        EXPECT_EQ(value(back.blueRawGain), 50);
        EXPECT_EQ(value(back.redOffset), khwprop::rawDefault(base->redOffset));
        EXPECT_EQ(value(back.hblank), khwprop::rawDefault(base->hblank));
        EXPECT_EQ(value(back.vblank), khwprop::rawDefault(base->vblank));
    }
}
