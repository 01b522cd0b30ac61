// The MT9V022/MT9V024 configuration record: factory values, its bit layout under both record names
// (read back by an independent field reader), the fixed-point codes and the reader's rules.
#include "hardware/sensors/khwmt9v022configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/sensors/tests/sensortestrig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using KhwMT9V022Configs::SensorConfig;

namespace {

using namespace sensortest;

// Reads the bytes under the given record name over a copy of the factory record. Any field the
// stream leaves out or the reader rejects therefore keeps its factory value, as
// ShortStreamTakesDefaults and the step voltages under "mt9v024" show.
SensorConfig readRecord(const Bytes& bytes, const std::string& name)
{
    return readRecordOver(bytes, KhwMT9V022Configs::factoryConfig(), name);
}

// Field widths in stream order, after the two leading values the Python reader reports. The four
// 5-bit step voltages exist only in the "mt9v022" layout: 113 + 20 + 12 = 145 bits with them, 113
// + 12 = 125 without.
std::vector<uint32_t> widths(bool withStepVoltages)
{
    std::vector<uint32_t> w = {32, 7, 15, 1, 1, 32, 7, 1, 3, 3, 2, 1, 4, 4};
    if (withStepVoltages)
        w.insert(w.end(), {5, 5, 5, 5});
    w.insert(w.end(), {1, 10, 1});
    return w;
}

// Floats travel as their raw 32-bit pattern, so the expected field is the bit_cast value, widened
// to match the reader's uint64_t entries.
uint64_t bits(float v)
{
    return std::bit_cast<uint32_t>(v);
}

size_t countLines(const std::vector<std::string>& lines, const std::string& line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// Matched as a whole log line, level prefix included, so any change to its wording breaks the
// count checks.
const char* const kWarning =
    "W KhwMT9V022Configs: HiDyn mode is currently not supported for MT9V024, settings will be wrong";

} // namespace

TEST(KhwMT9V022Configs, FactoryRecordAndEmptyForm)
{
    const SensorConfig& f = KhwMT9V022Configs::factoryConfig();
    SensorConfig c = f;
    // The factory exposure value is -1.0 while its default is 30;
    // ReadingForcesAutomaticExposureOff relies on that default.
    EXPECT_EQ(value(c.exposure), -1.0f);
    EXPECT_EQ(c.exposure.getDefault(), 30.0f);
    EXPECT_EQ(value(c.hblank), 94);
    EXPECT_EQ(c.hblank.getDefault(), 43);
    EXPECT_EQ(value(c.antiBloomingVoltage), 2.0f);
    EXPECT_EQ(value(c.kneeRatio3), 6);
    EXPECT_TRUE(value(c.autoExposure));
    EXPECT_STREQ(KuConstPropertyReference(&c.allowOverclocking).getDescription(),
                 "Allow overclocking of image sensor (may reduce image quality)");
    EXPECT_TRUE(KuConstPropertyReference(&c.gain).isWritable());

    // A default-constructed record holds zeros and is read-only, yet already carries its
    // descriptions. Only assignment from the factory record gives it ranges and writability, as
    // gain's maximum 64 shows.
    SensorConfig empty;
    EXPECT_EQ(value(empty.exposure), 0.0f);
    EXPECT_FALSE(KuConstPropertyReference(&empty.exposure).isWritable());
    EXPECT_STREQ(KuConstPropertyReference(&empty.exposure).getDescription(), "Exposure Time [ms]");
    // Assignment takes over attributes and description.
    empty = f;
    EXPECT_EQ(value(empty.gain), 16);
    EXPECT_EQ(KuConstPropertyReference(&empty.gain).getMax<int>(), 64);
    EXPECT_TRUE(KuConstPropertyReference(&empty.gain).isWritable());
}

// Both layouts, read by Python's integer view of the bytes: 145 and 125 bits behind the fill count.
TEST(KhwMT9V022Configs, LayoutByRecordName)
{
    SensorConfig record = KhwMT9V022Configs::factoryConfig();
    record.exposure.setValue(12.5f);
    record.gain.setValue(40);
    record.vblank.setValue(2999);
    record.autoExposureMax.setValue(7.25f);
    record.antiBlooming.setValue(true);
    record.antiBloomingVoltage.setValue(2.3f);
    record.vref1Adjust.setValue(6);
    record.kneeRatio2.setValue(15);
    record.kneeRatio3.setValue(3);
    record.stepVoltage1.setValue(2.5f);
    record.stepVoltage4.setValue(0.5625f);
    record.hblank.setValue(1100);
    record.allowOverclocking.setValue(true);

    struct Case
    {
        const char* name;
        bool withStepVoltages;
        uint32_t bitCount;
    };
    for (const Case& c : {Case{"mt9v022", true, 145}, Case{"mt9v024", false, 125}}) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = writeRecord(record, c.name);
        // Three fill-count bits precede the payload: 3 + 145 = 148 bits round up to 19 bytes, and
        // 3 + 125 = 128 bits fill exactly 16.
        ASSERT_EQ(bytes.size(), (3 + c.bitCount + 7) / 8);
        // The first two entries are the fill count and the used bit count: 148 % 8 = 4 gives 4
        // fill bits, 128 % 8 = 0 gives none. The anti-blooming voltage 2.3 is stored as code 7.
        std::vector<uint64_t> expected = {(8 - (3 + c.bitCount) % 8) % 8,
                                          3 + c.bitCount,
                                          bits(12.5f),
                                          40,
                                          2999,
                                          0,
                                          1,
                                          bits(7.25f),
                                          64,
                                          1,
                                          7,
                                          6,
                                          2,
                                          1,
                                          15,
                                          3};
        // Step voltage codes rise by 0.0625 from 0.5625, so 2.5 gives 0.5625 + 31 × 0.0625 and
        // 0.5625 gives 0; the middle two are the unchanged factory values' codes.
        if (c.withStepVoltages)
            expected.insert(expected.end(), {31, 24, 21, 0});
        // Automatic exposure as stored; only the low 10 bits of the horizontal blank 1100.
        expected.insert(expected.end(), {1, 1100 & 0x3FF, 1});
        const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, widths(c.withStepVoltages), true);
        EXPECT_EQ(fields, expected);
    }
}

// Fixed-point codes at the ends of their ranges, and what reading gives back.
TEST(KhwMT9V022Configs, FixedPointCodesRoundTrip)
{
    struct Case
    {
        float antiBlooming;
        uint64_t antiBloomingCode;
        float step;
        uint64_t stepCode;
    };
    // Anti-blooming codes step by 0.05 from 1.95 in 3 bits (1.95 + 3 × 0.05 = 2.1, 1.95 + 7 × 0.05
    // = 2.3). Step voltages step by 0.0625 in 5 bits ((1.0 − 0.5625) / 0.0625 = 7).
    const Case cases[] = {{2.3f, 7, 2.5f, 31}, {1.95f, 0, 0.5625f, 0}, {2.1f, 3, 1.0f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.antiBlooming);
        SensorConfig record = KhwMT9V022Configs::factoryConfig();
        record.antiBloomingVoltage.setValue(c.antiBlooming);
        record.stepVoltage2.setValue(c.step);
        const Bytes bytes = writeRecord(record, "mt9v022");
        const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, widths(true), true);
        ASSERT_EQ(fields.size(), 2 + widths(true).size());
        // The 2 skips the fill count and bit count. Width index 8 is the 3-bit anti-blooming
        // voltage; index 15 is the second of the four step voltages.
        EXPECT_EQ(fields[2 + 8], c.antiBloomingCode);
        EXPECT_EQ(fields[2 + 15], c.stepCode);
        SensorConfig back = readRecord(bytes, "mt9v022");
        EXPECT_FLOAT_EQ(value(back.antiBloomingVoltage), c.antiBlooming);
        EXPECT_FLOAT_EQ(value(back.stepVoltage2), c.step);
    }
}

TEST(KhwMT9V022Configs, ReadingForcesAutomaticExposureOff)
{
    SensorConfig record = KhwMT9V022Configs::factoryConfig();
    record.gain.setValue(33);
    record.hblank.setValue(500);
    ASSERT_TRUE(value(record.autoExposure));
    const Bytes bytes = writeRecord(record, "mt9v022");
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, widths(true), true);
    ASSERT_EQ(fields.size(), 2 + widths(true).size());
    // Width index 18 is the 1-bit automatic exposure field directly after the step voltages; the
    // reader drops its stored value.
    EXPECT_EQ(fields[2 + 18], 1u); // stored true
    SensorConfig back = readRecord(bytes, "mt9v022");
    EXPECT_FALSE(value(back.autoExposure));
    EXPECT_EQ(value(back.gain), 33);
    EXPECT_EQ(value(back.hblank), 500);
    // -1.0 ("what the chip holds") lies outside the range: the reader's rule gives the default.
    EXPECT_EQ(value(back.exposure), 30.0f);
}

TEST(KhwMT9V022Configs, HighDynamicModeUnderMt9v024Warns)
{
    SensorConfig record = KhwMT9V022Configs::factoryConfig();
    record.highDynamicMode.setValue(true);
    record.stepVoltage1.setValue(1.0f);
    KuTestLogCapture log;
    const Bytes bytes = writeRecord(record, "mt9v024");
    // Writing under "mt9v024" with high dynamic mode on logs the warning once; reading the same
    // bytes back logs it a second time.
    EXPECT_EQ(countLines(log.lines, kWarning), 1u);
    // 3 + 125 = 128 bits, 16 bytes: no step voltage field is written.
    EXPECT_EQ(bytes.size(), (3u + 125u + 7u) / 8u);
    SensorConfig back = readRecord(bytes, "mt9v024");
    EXPECT_EQ(countLines(log.lines, kWarning), 2u);
    EXPECT_TRUE(value(back.highDynamicMode));
    // The step voltages are not part of this layout: the base record's value stays.
    EXPECT_EQ(value(back.stepVoltage1), 2.375f);

    // The "mt9v022" layout carries high dynamic mode without a warning.
    writeRecord(record, "mt9v022");
    EXPECT_EQ(countLines(log.lines, kWarning), 2u);
}

TEST(KhwMT9V022Configs, ShortStreamTakesDefaults)
{
    SensorConfig record = KhwMT9V022Configs::factoryConfig();
    record.gain.setValue(50);
    record.hblank.setValue(300);
    Bytes bytes = writeRecord(record, "mt9v022");
    // 48 bits remain. 3 fill-count bits, 32 of exposure and 7 of gain take 42, so the 15-bit
    // vertical blank is cut after 6 bits and falls back to its default.
    bytes.resize(6); // exposure and gain survive, the rest is missing
    // The fill count sits in the low three bits of byte 0; clearing it makes the reader take all
    // 48 bits as written.
    bytes[0] = uint8_t(bytes[0] & ~7u); // no fill bits
    SensorConfig back = readRecord(bytes, "mt9v022");
    EXPECT_EQ(value(back.gain), 50);
    // 43 and 45 are the factory defaults of horizontal and vertical blank, not the 300 written.
    EXPECT_EQ(value(back.hblank), 43);
    EXPECT_EQ(value(back.vblank), 45);
}
