// The FPGA camera's register encodings and its old-style configuration record.
#include "usb/kusbfpgacamerafx2encodings.h"

#include "hardware/khwdatabuffermemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using Enc = KusbFpgaCameraFX2Encodings;

namespace {

// Non-finite inputs used to check that each encoder returns a defined word.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each case pins both the 16-bit tick count and the trigger timeout word for a time in ms at a
// given FPGA clock.
TEST(KusbFpgaCameraFX2Encodings, TickWords)
{
    struct Case
    {
        double ms, mhz;
        uint16_t ticks, timeout;
    };
    // In the 5000 ms case the count is far above 65535 and wraps to its low 16 bits (0x91D7)
    // instead of saturating.
    const Case cases[] = {
        {1.0, 23.0, 60, 0},          // 59.9 + 0.5 truncated; 0.029 units
        {0.0, 23.0, 0, 0},
        {2.0, 19.0, 99, 0},          // 98.958 + 0.5
        {5000.0, 23.0, 0x91D7, 146}, // 299479.6 ticks keep their low 16 bits; 146.23 units
        {1000.0, 23.0, 59896, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.mhz << " MHz");
        EXPECT_EQ(Enc::ticks(c.ms, c.mhz), c.ticks);
        EXPECT_EQ(Enc::triggerTimeoutWord(c.ms, c.mhz), c.timeout);
    }
    // A NaN time encodes as zero ticks.
    EXPECT_EQ(Enc::ticks(kNan, 23.0), 0);
}

// Recommendations below 1.0 and NaN are treated as 1.0, which is why 0.5, 1.0 and NaN all give 55.
TEST(KusbFpgaCameraFX2Encodings, VsyncTimeoutCountsAtLeastOnePeriod)
{
    struct Case
    {
        double recommendation, mhz;
        uint16_t word;
    };
    const Case cases[] = {
        {0.5, 23.0, 55},  // counts as 1.0: 1.87 truncated + 54
        {1.0, 23.0, 55},
        {10.0, 23.0, 72}, // 18.7
        {100.0, 19.0, 208},
        {kNan, 23.0, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recommendation);
        EXPECT_EQ(Enc::vsyncTimeoutWord(c.recommendation, c.mhz), c.word);
    }
}

TEST(KusbFpgaCameraFX2Encodings, IlluminationLevelAndBack)
{
    // 0.5 × 65535 = 32767.5 is truncated to 32767; inputs below 0 and above 1 clamp to 0 and
    // 65535.
    EXPECT_EQ(Enc::illuminationLevel(0.5), 32767);
    EXPECT_EQ(Enc::illuminationLevel(1.0), 65535);
    EXPECT_EQ(Enc::illuminationLevel(0.0), 0);
    EXPECT_EQ(Enc::illuminationLevel(-0.2), 0);
    EXPECT_EQ(Enc::illuminationLevel(7.0), 65535);
    EXPECT_DOUBLE_EQ(Enc::illuminationIntensity(0xFFFF), 1.0);
    EXPECT_DOUBLE_EQ(Enc::illuminationIntensity(0), 0.0);
    // The inverse divides by 65535, so 32767 comes back only near 0.5.
    EXPECT_NEAR(Enc::illuminationIntensity(32767), 0.5, 1e-4);
}

TEST(KusbFpgaCameraFX2Encodings, ReferenceAdjustAndStepRounding)
{
    // The adjust is the offset from 24.576 MHz in kHz: (27.0 − 24.576) × 1000 = 2424 and (18.0 −
    // 24.576) × 1000 = −6576.
    EXPECT_EQ(Enc::referenceFrequencyAdjust(24.576), 0);
    EXPECT_EQ(Enc::referenceFrequencyAdjust(27.0), 2424);
    EXPECT_EQ(Enc::referenceFrequencyAdjust(18.0), -6576);
    EXPECT_EQ(Enc::referenceFrequencyAdjust(24.0), -576);
    // roundToStep rounds to the nearest multiple of the step, with a step of 0 returning the value
    // unchanged.
    EXPECT_DOUBLE_EQ(Enc::roundToStep(26.6, 0.5), 26.5);
    EXPECT_DOUBLE_EQ(Enc::roundToStep(26.75, 0.5), 27.0); // a half step away from zero
    EXPECT_DOUBLE_EQ(Enc::roundToStep(26.6, 0.0), 26.6);
}

TEST(KusbFpgaCameraFX2Encodings, StrobePhaseMovesByWholePeriods)
{
    struct Case
    {
        double delay, late, period;
        double expected;
        uint32_t n;
        bool clamped, usable;
    };
    // Delay minus late is moved into [0, period) by whole periods counted in frameOffset: 2 − 6 =
    // −4 + 50 = 46 after one period, and −170 − 10 = −180 needs four periods to reach 20, while
    // the offset stops at 3 and clamped is set.
    const Case cases[] = {
        {2.0, 6.0, 50.0, 46.0, 1, false, true}, // -4 -> +50
        {8.0, 6.0, 50.0, 2.0, 0, false, true},
        {0.0, 0.0, 50.0, 0.0, 0, false, true},
        {-100.0, 0.0, 50.0, 0.0, 2, false, true},
        {-170.0, 10.0, 50.0, 20.0, 3, true, true}, // four periods: the offset stays 3
        {-4.0, 0.0, 0.0, 0.0, 0, false, false},    // no period: nothing moved, never a hang
        {-4.0, 0.0, kInf, 0.0, 0, false, false},
        {-4.0, 0.0, kNan, 0.0, 0, false, false},
        {5.0, 0.0, -1.0, 5.0, 0, false, false},
    };
    // A zero, infinite, NaN or negative period is reported as unusable with frame offset 0, so no
    // loop over periods runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay << " - " << c.late << " over " << c.period);
        const Enc::tStrobePhase phase = Enc::strobePhase(c.delay, c.late, c.period);
        EXPECT_DOUBLE_EQ(phase.delayMs, c.expected);
        EXPECT_EQ(phase.frameOffset, c.n);
        EXPECT_EQ(phase.clamped, c.clamped);
        EXPECT_EQ(phase.periodUsable, c.usable);
    }
    // a tiny period with a long way back ends with a phase in [0, period)
    const Enc::tStrobePhase tiny = Enc::strobePhase(-1e9, 0.0, 1e-6);
    EXPECT_GE(tiny.delayMs, 0.0);
    EXPECT_LT(tiny.delayMs, 1e-6);
    EXPECT_TRUE(tiny.clamped);
}

TEST(KusbFpgaCameraFX2Encodings, StrobeFrameOffsetTouchesOnlyBits7And8)
{
    // The offset goes into bits 7 and 8 (mask 0x0180): 1 sets 0x0080, 3 sets 0x0180, and 0 clears
    // both (0xFFFF becomes 0xFE7F).
    EXPECT_EQ(Enc::withStrobeFrameOffset(0x9802, 1), 0x9882);
    EXPECT_EQ(Enc::withStrobeFrameOffset(0xFFFF, 0), 0xFE7F);
    EXPECT_EQ(Enc::withStrobeFrameOffset(0x0000, 3), 0x0180);
    // a larger offset never reaches the enable and capability bits
    EXPECT_EQ(Enc::withStrobeFrameOffset(0x9800, 7) & 0xFE7F, 0x9800);
}

TEST(KusbFpgaCameraFX2Encodings, FrameSleepIsBounded)
{
    struct Case
    {
        double rate;
        uint32_t ms;
    };
    // The sleep is 1000 / rate truncated (30 gives 33, 60 gives 16), capped at 1000 for slow
    // rates; 0, negative and non-finite rates give 0, and 5000 gives 1000 / 5000 = 0.2, which
    // truncates to 0.
    const Case cases[] = {{20.0, 50}, {30.0, 33}, {60.0, 16}, {1.0, 1000}, {0.5, 1000}, {0.001, 1000},
                          {0.0, 0},   {-5.0, 0},  {kNan, 0},  {kInf, 0},  {5000.0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(Enc::frameSleepMs(c.rate), c.ms);
    }
}

TEST(KusbFpgaCameraFX2Encodings, OldStyleRecordFieldByField)
{
    Enc::tOldStyleRecord record;
    record.illuminationLevel = 0x1234;
    record.exposureMs = 12.5f; // 0x41480000
    record.ports[0] = {1, 2, 3, 4, 5};
    record.ports[1] = {0x11, 0x12, 0x13, 0x14, 0x15};
    record.ports[2] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
    const KuDataBuffer<unsigned char> bytes = Enc::encodeOldStyleRecord(record);
    // Layout: a four-byte tag, the length 29 at byte 4, three zero bytes, the level little-endian
    // at 8–9, the exposure float little-endian at 10–13, then five bytes per port for ports 0, 1
    // and 2 (14 + 15 = 29).
    const std::vector<unsigned char> expected = {
        'W', 'Q', 'Z', '1', 29, 0, 0, 0, 0x34, 0x12, 0x00, 0x00, 0x48, 0x41,
        1, 2, 3, 4, 5, 0x11, 0x12, 0x13, 0x14, 0x15, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
    ASSERT_EQ(bytes.getLength(), expected.size());
    EXPECT_EQ(std::vector<unsigned char>(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength()), expected);

    // Decoding the encoded bytes must give back the same record.
    Enc::tOldStyleRecord read;
    ASSERT_TRUE(Enc::decodeOldStyleRecord(bytes, read));
    EXPECT_EQ(read, record);
}

TEST(KusbFpgaCameraFX2Encodings, OldStyleRecordRefusesShortOrForeignBytes)
{
    Enc::tOldStyleRecord record;
    record.illuminationLevel = 77;
    const KuDataBuffer<unsigned char> good = Enc::encodeOldStyleRecord(Enc::tOldStyleRecord{});

    Enc::tOldStyleRecord read = record;
    // 28 bytes (one short) and a changed tag byte are both refused, and on refusal the output
    // record is left unchanged.
    EXPECT_FALSE(Enc::decodeOldStyleRecord(good.getRange(0, 28), read));
    EXPECT_EQ(read, record);
    KuDataBuffer<unsigned char> foreign = good;
    foreign.makeUnique();
    foreign[3] = '2';
    EXPECT_FALSE(Enc::decodeOldStyleRecord(foreign, read));
    EXPECT_EQ(read, record);
    // longer data (the parser completes a record from its template) reads the first 29 bytes
    EXPECT_TRUE(Enc::decodeOldStyleRecord(good + KuDataBuffer<unsigned char>(3, static_cast<unsigned char>(9)), read));
    EXPECT_EQ(read, Enc::tOldStyleRecord{});
}

// Record n sits at byte 29 × n of the memory; an all-zero memory reads successfully as a default
// record.
TEST(KusbFpgaCameraFX2Encodings, OldStyleRecordsInTheConfigurationMemory)
{
    // 128 zero bytes, as a store of configuration 0 leaves "OLD" before it writes
    KuDataBuffer<unsigned char> content(128, static_cast<unsigned char>(0));
    KhwDataBufferMemory memory(content);
    Enc::tOldStyleRecord read;
    read.illuminationLevel = 5;
    ASSERT_TRUE(Enc::readOldStyleRecord(memory, 1, read));
    EXPECT_EQ(read, Enc::tOldStyleRecord{}) << "an empty memory reads as the new record";

    Enc::tOldStyleRecord zero;
    zero.illuminationLevel = 0xFFFF;
    zero.exposureMs = 20.0f;
    zero.ports[1] = {10, 20, 30, 40, 50};
    // Configuration 0 and then 1 are stored back to back, so the second must not overwrite the
    // first.
    Enc::storeOldStyleRecord(memory, 0, zero).checkPending();
    Enc::tOldStyleRecord one = zero;
    one.illuminationLevel = 100;
    Enc::storeOldStyleRecord(memory, 1, one).checkPending();

    ASSERT_TRUE(Enc::readOldStyleRecord(memory, 0, read));
    EXPECT_EQ(read, zero);
    ASSERT_TRUE(Enc::readOldStyleRecord(memory, 1, read));
    EXPECT_EQ(read, one);
    // records follow each other: the second begins at byte 29 with its tag and length
    EXPECT_EQ(content[29], 'W');
    EXPECT_EQ(content[33], 29);
    // a configuration never stored falls back to 0
    ASSERT_TRUE(Enc::readOldStyleRecord(memory, 5, read));
    EXPECT_EQ(read, zero);
}

} // namespace
