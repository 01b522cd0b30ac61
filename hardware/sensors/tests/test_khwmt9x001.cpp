// The MT9T001/MT9M001 driver against the simulated sensor: identification by chip version, the gain
// conversions, timing and window, the exposure registers, reset stages, the configuration set and
// re-initialisation. Transfers complete only when polled or waited for.
#include "hardware/sensors/khwmt9x001.h"

#include "foundation/transfers/kxioerror.h"
#include "foundation/properties/kxpropertyerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "sim/i2cbus.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"
#include "sim/wordregchip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace kuPropertyAttrib;

namespace {

using namespace sensortest;

// The pixel clock in MHz that init passes to the sensor; clockMs turns it into the length of one
// clock.
constexpr float kClock = 48.0f;
// The exact warning line that appears when an exposure asks for fewer rows than the sensor allows;
// the tests count it to tell one warning from none.
const char* const kUnderRun = "W KhwMT9x001::setExposureTime exposure time under-run sensor minimum";

// Puts one simulated word-register chip on bus 0 at the MT9X001 address and connects the driver to
// it through the simulated host. Members are built in declaration order, so io and bus exist
// before host takes references to them.
struct Rig : PropertyAccess<Rig>
{
    // The version word decides which chip the simulation reports, so one rig type covers both the
    // colour and the monochrome part.
    explicit Rig(uint16_t version) : chip(sim::WordRegChip::mt9x001(version))
    {
        // Transfers stay in flight until something polls or waits. A test can then see whether a
        // driver call waited itself, as the in-flight check after init does.
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9X001_ADDRESS, chip);
        host.connectI2cDevice(sensor, 0, 0);
    }

    void init(float clock = kClock)
    {
        sensor.init(clock);
        // Dropping the init traffic means the next writes() call reports only what the test itself
        // caused.
        bus.clearLog();
    }

    // The register writes on the bus since the log was cleared, one entry per register; every
    // operation went to 0x5D with the flags 3.
    Writes writes()
    {
        // Tests also call this on its own to drop pending entries, so each call returns only the
        // writes made since the previous call.
        return busWrites(bus, {2, WriteLog::EVERY, 0x5D});
    }

    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::WordRegChip chip;
    KhwMT9x001 sensor;
};

// One clock period in milliseconds. At 48 MHz this is 1 / 48e6 s, about 2.083e-5 ms. It is
// computed in float and then widened, so the expected values carry the same float rounding.
double clockMs(float clock = kClock)
{
    return double(1.0f / (clock * 1e6f)) * 1000.0;
}

// Counts exact matches only, so a line with extra text does not count.
size_t countLines(const std::vector<std::string>& lines, const std::string& line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

} // namespace

// ---- identification ----

TEST(KhwMT9x001, ChipVersionDecidesChipAndInitWrites)
{
    // One chip version, with the type and format it must produce and the exact register writes its
    // init makes.
    struct Case
    {
        uint16_t version;
        uint32_t type;
        bool monochrome;
        KuSize<int> size;
        Writes writes;
    };
    // 0x8431 is identified as the monochrome type 0x402. 0x1621 and 0x1620 are both the colour
    // type 0x401, but 0x1620 needs two extra init writes, to 0x20 and 0x4F.
    const Case cases[] = {
        // the blank the constructor's record held, then the power-on blank 9 clipped to the minimum
        {0x8431, 0x402, true, KuSize<int>(1288, 1032), {{0x05, 142}, {0x05, 19}}},
        {0x1621, 0x401, false, KuSize<int>(2056, 1544), {{0x1E, 0x8040}}},
        {0x1620, 0x401, false, KuSize<int>(2056, 1544), {{0x1E, 0x8040}, {0x20, 0x2000}, {0x4F, 0x14}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version);
        Rig rig(c.version);
        // Before init reads the version, every rig reports the colour type 0x401.
        EXPECT_EQ(rig.sensor.getSensorType(), 0x401u); // before identification
        // Before init, exposure time is not yet offered, but the pixel clock already is.
        EXPECT_FALSE(rig.has(PROPID_CAM_EXPOSURE_TIME_F));
        EXPECT_TRUE(rig.has(PROPID_CAM_PIXEL_CLOCK_F));
        rig.sensor.init(kClock);
        // init is called on the sensor directly, so the log still holds the init writes. The
        // version read is not a write and does not appear.
        EXPECT_EQ(rig.writes(), c.writes);
        EXPECT_EQ(rig.io.getInFlightCount(), 0u); // init waited
        EXPECT_EQ(rig.sensor.getSensorClass(), 0x400u);
        EXPECT_EQ(rig.sensor.getSensorType(), c.type);
        EXPECT_EQ(rig.sensor.getName(), "mt9t001");
        EXPECT_EQ(rig.get<bool>(PROPID_CAM_MONOCHROME_MODE_B), c.monochrome);
        EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), c.size);
        EXPECT_EQ(rig.has(PROPID_CAM_GAIN_MONOCHROME_I), c.monochrome);
        for (uint32_t id : {PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I,
                            PROPID_CAM_BAYER_PATTERN_ORIENTATION_E})
            EXPECT_EQ(rig.has(id), !c.monochrome) << std::hex << id;
        EXPECT_FALSE(rig.has(PROPID_CAM_OFFSET_RED_I)); // travels with the record only
        // The skip maximum and the default ROI both follow the identified chip. The ROI starts at
        // (4, 4) and is 8 smaller than the reported size: 1288 - 8 = 1280 and 2056 - 8 = 2048.
        EXPECT_EQ(rig.ref(PROPID_CAM_READOUT_SKIP_I).getMax<int>(), c.monochrome ? 1 : 2);
        EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I),
                  c.monochrome ? KuRect<int>(4, 4, 1280, 1024) : KuRect<int>(4, 4, 2048, 1536));
        EXPECT_EQ(rig.ref(PROPID_CAM_HBLANK_DURATION_I).getMax<int>(), c.monochrome ? 2047 : 1023);
        EXPECT_EQ(rig.get<float>(PROPID_CAM_PIXEL_CLOCK_F), kClock);
        EXPECT_EQ(rig.chip.getModeErrors(), 0u);
        // Register 0x00 is read exactly once, and the reinit below must not read it again.
        EXPECT_EQ(rig.chip.getReadCount(0x00), 1u);
        // A re-initialisation keeps the chip and does not identify it again.
        rig.sensor.reinit();
        EXPECT_EQ(rig.sensor.getSensorType(), c.type);
        EXPECT_EQ(rig.chip.getReadCount(0x00), 1u);
    }
    // The monochrome gain stands for the green gain code.
    Rig m001(0x8431);
    m001.init();
    EXPECT_STREQ(m001.ref(PROPID_CAM_GAIN_MONOCHROME_I).getDescription(), "Monochrome Gain");
    // 55 is the largest code that has an MT9M001 raw value, 0x67 in the conversion table below.
    EXPECT_EQ(m001.ref(PROPID_CAM_GAIN_MONOCHROME_I).getMax<int>(), 55);
}

TEST(KhwMT9x001, InitLogsTheRevisionAndThrowsTheFirstFailedWrite)
{
    KuTestLogCapture log;
    {
        Rig rig(0x1620);
        rig.init();
        EXPECT_EQ(countLines(log.lines, "I KhwMT9x001::init chip revision 0x1620"), 1u);
    }
    Rig rig(0x1620);
    // This index counts operations from the start of the rig, so the version read is operation 1.
    rig.io.failOperation(3, 2); // the read, 0x1E, then 0x20 fails
    // init waits for its own transfers, so the failed write comes out of init as a KxIoError
    // rather than staying in a transfer.
    EXPECT_THROW(rig.sensor.init(kClock), KxIoError);
}

// ---- gains ----

TEST(KhwMT9x001, GainConversions)
{
    // One gain code, with its factor and the raw register value on each chip.
    struct Case
    {
        int code;
        float factor;
        int rawT001;
        int rawM001; // 0: outside the MT9M001 range
    };
    // The factor rises by 0.125 per code up to code 32 (x4). Above that it rises by 0.25 up to
    // code 48 (x8), so 33 gives 4.25, and then by 1 per code, so 49 gives 9. Up to code 48 both
    // chips share the raw values. Above 48 they differ, and the MT9M001 stops at code 55 (0x67).
    const Case cases[] = {
        {8, 1.0f, 0x0008, 0x0008},   {32, 4.0f, 0x0020, 0x0020},  {33, 4.25f, 0x0051, 0x0051},
        {48, 8.0f, 0x0060, 0x0060},  {49, 9.0f, 0x0160, 0x0061},  {55, 15.0f, 0x0760, 0x0067},
        {168, 128.0f, 0x7860, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(KhwMT9x001::gainCodeToFactor(c.code), c.factor);
        EXPECT_EQ(KhwMT9x001::gainFactorToCode(c.factor), c.code);
        EXPECT_EQ(KhwMT9x001::gainFactorToRawGain(c.factor, false), c.rawT001);
        // Each raw value must convert back to its own code through the factor.
        EXPECT_EQ(KhwMT9x001::gainFactorToCode(KhwMT9x001::rawGainToFactor(c.rawT001, false)), c.code);
        if (c.rawM001) {
            EXPECT_EQ(KhwMT9x001::gainFactorToRawGain(c.factor, true), c.rawM001);
            EXPECT_EQ(KhwMT9x001::gainFactorToCode(KhwMT9x001::rawGainToFactor(c.rawM001, true)), c.code);
        }
    }
    // Undefined inputs give defined codes.
    EXPECT_EQ(KhwMT9x001::gainFactorToCode(1e30f), INT32_MAX);
    EXPECT_EQ(KhwMT9x001::gainFactorToCode(std::numeric_limits<float>::quiet_NaN()), 40);
}

// On the colour chip, each gain code and raw register value set through one property is reflected
// in the other.
TEST(KhwMT9x001, ColourGainCodesAndRawGainsFollowEachOther)
{
    Rig rig(0x1621);
    rig.init();
    rig.set(PROPID_CAM_GAIN_RED_I, 49);
    EXPECT_EQ(rig.writes(), (Writes{{0x2D, 0x160}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_MT9X001_GAIN_RED_RAW_I), 0x160);
    rig.set(PROPID_CAM_MT9X001_GAIN_GREEN_RAW_I, 0x7860);
    // The green gain goes to two registers, 0x2E and 0x2B, and each raw write is followed by both.
    EXPECT_EQ(rig.writes(), (Writes{{0x2E, 0x7860}, {0x2B, 0x7860}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_GREEN_I), 168);
    rig.set(PROPID_CAM_MT9X001_GAIN_BLUE_RAW_I, 0x51);
    EXPECT_EQ(rig.writes(), (Writes{{0x2C, 0x51}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_BLUE_I), 33);
    // A raw value beyond the largest code (x250) gives the largest code, whose raw value follows.
    rig.set(PROPID_CAM_MT9X001_GAIN_RED_RAW_I, 0x777F);
    // The raw value is written as given first. Then the raw value of code 168 is written back, so
    // register and code agree.
    EXPECT_EQ(rig.writes(), (Writes{{0x2D, 0x777F}, {0x2D, 0x7860}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_RED_I), 168);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_MT9X001_GAIN_RED_RAW_I), 0x7860);
    // Out of range: refused, nothing written.
    EXPECT_THROW(rig.set(PROPID_CAM_GAIN_RED_I, 169), KxPropertyError);
    // 30817 is one above the raw maximum 0x7860 = 30816, so the refusal happens before any bus
    // access.
    EXPECT_THROW(rig.set(PROPID_CAM_MT9X001_GAIN_RED_RAW_I, 30817), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());
}

// On the monochrome chip, a raw write through any colour channel becomes one monochrome gain code
// for all channels.
TEST(KhwMT9x001, Mt9m001RawGainSetsTheMonochromeGain)
{
    Rig rig(0x8431);
    rig.init();
    rig.set(PROPID_CAM_MT9X001_GAIN_RED_RAW_I, 0x67);
    // The code of 0x67 becomes the monochrome gain, which sets all three raw gains.
    EXPECT_EQ(rig.writes(), (Writes{{0x2D, 0x67}, {0x2E, 0x67}, {0x2B, 0x67}, {0x2C, 0x67}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 55);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_MT9X001_GAIN_BLUE_RAW_I), 0x67);

    rig.set(PROPID_CAM_GAIN_MONOCHROME_I, 16);
    EXPECT_EQ(rig.writes(), (Writes{{0x2D, 16}, {0x2E, 16}, {0x2B, 16}, {0x2C, 16}}));
    // Raw values whose factor lies below x1 show the smallest code.
    rig.set(PROPID_CAM_MT9X001_GAIN_GREEN_RAW_I, 0x41);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 8);
    // Drops the writes of the set above, so the emptiness check after the refused set covers only
    // that set.
    rig.writes();
    // 56 is one above the monochrome maximum 55.
    EXPECT_THROW(rig.set(PROPID_CAM_GAIN_MONOCHROME_I, 56), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());
}

// ---- timing, window, exposure ----

TEST(KhwMT9x001, SkipWindowAndRowLength)
{
    Rig rig(0x1621);
    rig.init();
    EXPECT_EQ(rig.get<int>(PROPID_CAM_HBLANK_DURATION_I), 142); // the factory record's value
    // Skip 1 writes 0x11 to 0x22 and 0x23 and then the whole window. The last two window values
    // are height - 3 and width - 3: 1536 - 3 = 1533 and 2048 - 3 = 2045.
    rig.set(PROPID_CAM_READOUT_SKIP_I, 1);
    const Writes skip = rig.writes();
    ASSERT_GE(skip.size(), 6u);
    EXPECT_EQ(Writes(skip.begin(), skip.begin() + 6),
              (Writes{{0x22, 0x11}, {0x23, 0x11}, {0x01, 20}, {0x02, 32}, {0x03, 1533}, {0x04, 2045}}));
    // With 1024 x 768 the window becomes 768 - 3 = 765 and 1024 - 3 = 1021.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(4, 4, 1024, 768));
    const Writes window = rig.writes();
    ASSERT_GE(window.size(), 4u);
    EXPECT_EQ(Writes(window.begin(), window.begin() + 4), (Writes{{0x01, 20}, {0x02, 32}, {0x03, 765}, {0x04, 1021}}));
    // max(142 + 673 + 22 + 512, 673 + 2 x 316)
    EXPECT_EQ(rig.sensor.getRowLength(), 1349);
    // Row time is the row length in clocks times one clock: 1349 x 2.083e-5 ms, about 0.0281 ms.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ROW_TIME_F), float(1349 * clockMs()));

    // The same rectangle writes nothing; a new width writes the window but keeps the timing.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(4, 4, 1024, 768));
    EXPECT_TRUE(rig.writes().empty());
    TimingSink sink;
    // Counts timing-changed notifications from here on, to show that the width change alone sends
    // none.
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&sink);
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(4, 4, 512, 768));
    EXPECT_EQ(rig.writes(), (Writes{{0x01, 20}, {0x02, 32}, {0x03, 765}, {0x04, 509}}));
    EXPECT_EQ(sink.count, 0);
    EXPECT_EQ(rig.sensor.getRowLength(), 1349);

    // Skip 3 is above the colour chip's maximum 2 and is refused before anything is written.
    EXPECT_THROW(rig.set(PROPID_CAM_READOUT_SKIP_I, 3), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());
}

TEST(KhwMT9x001, Mt9m001SkipUsesRegister20)
{
    Rig rig(0x8431);
    rig.init();
    rig.set(PROPID_CAM_READOUT_SKIP_I, 1);
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 5u);
    // Window (y + 8, x + 16, height - 3, width - 3).
    EXPECT_EQ(Writes(w.begin(), w.begin() + 5),
              (Writes{{0x20, 0x1104 | 0x18}, {0x01, 12}, {0x02, 20}, {0x03, 1021}, {0x04, 1277}}));
    rig.set(PROPID_CAM_READOUT_SKIP_I, 0);
    // Skip 0 writes 0x1104 back alone, so the skip bits are cleared, not left set.
    EXPECT_EQ(rig.writes().front(), Write(0x20, 0x1104));
}

// The factory exposure value -1 leaves the exposure to the chip: the reported time comes from the
// chip's own shutter width.
TEST(KhwMT9x001, FactoryExposureIsTheChipsShutterWidth)
{
    struct Case
    {
        uint16_t version;
        int32_t rows;
        int32_t rowLength;
        int32_t offset;
    };
    // The factory blanks are the chips' power-on values, the MT9M001's 9 clipped to its minimum 19:
    // MT9T001 max(142 + 331 + 38 + 2048, 331 + 316); MT9M001 242 + (19 - 17) + 1280.
    for (const Case& c : {Case{0x1621, 0x619, 2559, 463}, Case{0x8431, 0x419, 1524, 180}}) {
        SCOPED_TRACE(c.version);
        Rig rig(c.version);
        rig.init();
        EXPECT_EQ(rig.sensor.getRowLength(), c.rowLength);
        EXPECT_EQ(rig.sensor.getShutterWidth(), c.rows);
        // Exposure time is rows times row length minus the offset, in clocks, times the clock
        // period. For the MT9M001: 0x419 = 1049 rows, 1049 x 1524 - 180 = 1598496 clocks, about
        // 33.30 ms.
        EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F),
                        float(double(c.rows * c.rowLength - c.offset) * clockMs()));
    }
}

TEST(KhwMT9x001, ExposureRowsOverTwoRegistersAndUnderRun)
{
    KuTestLogCapture log;
    Rig rig(0x8431);
    rig.init();
    // Zero milliseconds is less than one row, so the shutter width is clamped up to 1 row and the
    // under-run is logged once.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    EXPECT_EQ(rig.writes(), (Writes{{0x08, 0}, {0x09, 1}}));
    EXPECT_EQ(countLines(log.lines, kUnderRun), 1u);
    // The same request again changes nothing, so no write is made.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    EXPECT_TRUE(rig.writes().empty());

    // 300 ms at 48 MHz in rows of 1524 clocks.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 300.0f);
    // 300 ms is about 14400000 clocks. Adding the 180-clock offset and dividing by 1524 gives
    // about 9448.9, which rounds to 9449. That fits in 16 bits, so register 0x08 gets 0.
    const int32_t rows = int32_t((300.0 / clockMs() + 180) / 1524 + 0.5);
    EXPECT_EQ(rig.writes(), (Writes{{0x08, unsigned(rows >> 16)}, {0x09, unsigned(rows & 0xFFFF)}}));

    // A row count beyond 16 bits: the MT9T001 with its shortest row (331 + 316 clocks) and 7500 ms.
    Rig t001(0x1621);
    t001.init();
    // A 2 x 2 window gives the shortest row, 331 + 316 = 647 clocks.
    t001.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 2, 2));
    EXPECT_EQ(t001.sensor.getRowLength(), 647);
    t001.writes();
    t001.set(PROPID_CAM_EXPOSURE_TIME_F, 7500.0f);
    // 7500 ms is about 360000000 clocks, plus 463, divided by 647: about 556415 rows. The count is
    // split into a high word of 8 in register 0x08 and the low 16 bits in register 0x09.
    const int32_t expected = int32_t((7500.0 / clockMs() + 463) / 647 + 0.5);
    ASSERT_GT(expected, 0xFFFF);
    EXPECT_EQ(t001.writes(), (Writes{{0x08, unsigned(expected >> 16)}, {0x09, unsigned(expected & 0xFFFF)}}));
    EXPECT_EQ(t001.sensor.getShutterWidth(), expected);
    // Master-clock divider 7 (register 0x0A := 1 << 6) divides the clock by 2^7: the same time in fewer
    // rows.
    t001.set(PROPID_CAM_MASTER_CLOCK_DIVIDER_I, 7);
    EXPECT_EQ(t001.writes().front(), Write(0x0A, 64));
    // The clock divided by 128 is 375 kHz, so 7500 ms is 2812500 clocks. Plus 463, divided by 647,
    // is about 4347.7, which rounds to 4348 rows.
    EXPECT_EQ(t001.sensor.getShutterWidth(), int32_t((7500.0 / (clockMs() * 128.0) + 463) / 647 + 0.5));
}

TEST(KhwMT9x001, NarrowWindowReachesOneRowWithoutWarning)
{
    KuTestLogCapture log;
    Rig rig(0x8431);
    rig.init();
    // 242 + (19 - 17) + 100 = 344 clocks: no more than twice the 180-clock offset.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(4, 4, 100, 100));
    EXPECT_EQ(rig.sensor.getRowLength(), 344);
    rig.writes();
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    // One row is reached here with no warning, while the 1524-clock row of the exposure test did
    // warn at 0 ms.
    EXPECT_EQ(rig.sensor.getShutterWidth(), 1);
    EXPECT_EQ(countLines(log.lines, kUnderRun), 0u);
}

// ---- read-out mode, reset stages, pixel clock ----

TEST(KhwMT9x001, ResetStagesAreWrittenOnce)
{
    Rig rig(0x1621);
    rig.init();
    EXPECT_TRUE(rig.sensor.reset(1).isEmpty());
    EXPECT_TRUE(rig.sensor.setReadoutActive(true).isEmpty());
    rig.sensor.reset(0);
    rig.sensor.reset(0);
    rig.sensor.reset(7);
    rig.sensor.reset(0x107); // the low byte counts
    // Six calls give only two writes: stage 1, then stage 2, in register 0x07. Repeated stages add
    // nothing, and 0x107 counts as 7 through its low byte.
    EXPECT_EQ(rig.writes(), (Writes{{0x07, 1}, {0x07, 2}}));
}

TEST(KhwMT9x001, SnapshotTriggeredModeBracketedByResets)
{
    Rig rig(0x1621);
    rig.init();
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED));
    Writes w = rig.writes();
    ASSERT_GE(w.size(), 4u);
    // The mode change opens with reset stage 1 and closes with stage 2. Register 0x06 gets 3 while
    // in this mode.
    EXPECT_EQ(Writes(w.begin(), w.begin() + 3), (Writes{{0x07, 1}, {0x1E, 0x8140}, {0x06, 3}}));
    EXPECT_EQ(w.back(), Write(0x07, 2));
    // The vertical blank waits for another mode.
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 100);
    EXPECT_TRUE(rig.writes().empty());
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER));
    w = rig.writes();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(Writes(w.begin(), w.begin() + 3), (Writes{{0x07, 1}, {0x1E, 0x8040}, {0x06, 100}}));
}

TEST(KhwMT9x001, PixelClockAndMaximalFrameRate)
{
    Rig rig(0x8431);
    rig.init();
    // The maximal frame rate is offered only while a nonzero clock has been set through
    // setPixelClock. Setting 0 removes it again.
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    rig.sensor.setPixelClock(24.0f);
    ASSERT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // Shortest row 19 + 1280 + 225 clocks; 16 blank rows and 1024 read-out rows.
    const double row = 19 + 1280 + 225;
    // 24e6 / (1524 x 1040) is about 15.14 fps.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_MAX_F), float(24e6 / (row * (16 + 1024))));
    EXPECT_STREQ(rig.ref(PROPID_CAM_FRAMERATE_MAX_F).getDescription(), "Maximal Framerate (at current format) [fps]");
    rig.sensor.setPixelClock(0.0f);
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    rig.sensor.setPixelClock(24.0f);
    EXPECT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // setPixelClock writes no register; it only changes the timing figures.
    EXPECT_TRUE(rig.writes().empty());

    const float before = rig.get<float>(PROPID_CAM_ROW_TIME_F);
    rig.set(PROPID_CAM_PIXEL_CLOCK_F, 24.0f);
    // Halving the clock from 48 to 24 MHz doubles the row time.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ROW_TIME_F), before * 2.0f);
    EXPECT_THROW(rig.set(PROPID_CAM_PIXEL_CLOCK_F, 49.0f), KxPropertyError);
}

// ---- configuration record ----

TEST(KhwMT9x001, ConfigurationSetWritesTheRecordBetweenResets)
{
    Rig rig(0x1621);
    rig.init();
    KhwMT9x001::tConfig record = rig.current();
    record.redRawGain.setValue(0x160);
    record.greenRawGain.setValue(0x20);
    record.blueRawGain.setValue(0x51);
    record.redOffset.setValue(-1);
    record.greenOffset.setValue(10);
    record.blueOffset.setValue(20);
    record.hblank.setValue(200);
    record.vblank.setValue(50);
    // Index 0 applies the record to the chip and returns the transfer that carries the writes.
    const KhwTransfer t = rig.sensor.setValue(0, record).get<KhwTransfer>();
    EXPECT_FALSE(t.isEmpty());
    const Writes w = rig.writes();
    // The red offset -1 goes out as the 9-bit pattern 0x1FF. Green offset 10 and green raw gain
    // 0x20 each go to two registers. The blanks follow last.
    const Writes expected = {{0x07, 1},     {0x2D, 0x160}, {0x2E, 0x20}, {0x2B, 0x20}, {0x2C, 0x51},
                             {0x63, 0x1FF}, {0x61, 10},    {0x60, 10},   {0x64, 20},   {0x05, 200},
                             {0x06, 50}};
    ASSERT_GE(w.size(), expected.size() + 1);
    EXPECT_EQ(Writes(w.begin(), w.begin() + long(expected.size())), expected);
    EXPECT_EQ(w.back(), Write(0x07, 2));
    // Red raw 0x160 is shown as code 49, as in the conversion table.
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_RED_I), 49);
    EXPECT_EQ(rig.current().redOffset.getValue(), -1);
    EXPECT_FALSE(rig.sensor.isReinitActive());

    // New defaults: nothing written.
    record.hblank.setValue(300);
    // Index 1 sets only the defaults. The property default follows the record, and the chip gets
    // nothing.
    EXPECT_TRUE(rig.sensor.setValue(1, record).isEmpty());
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_EQ(rig.ref(PROPID_CAM_HBLANK_DURATION_I).getDefault<int>(), 300);
    EXPECT_EQ(rig.sensor.getrConfig(1).hblank.getDefault(), 300);

    // A value the property refuses throws and leaves the flag down.
    record.hblank.setValue(5);
    // hblank 5 is below the minimum and is refused. The throw must still clear the
    // re-initialisation flag.
    EXPECT_THROW(rig.sensor.setValue(0, record), KxPropertyError);
    EXPECT_FALSE(rig.sensor.isReinitActive());
}

TEST(KhwMT9x001, Mt9m001ConfigurationSetWritesOnlyTheGreenRawGain)
{
    Rig rig(0x8431);
    rig.init();
    KhwMT9x001::tConfig record = rig.current();
    record.redRawGain.setValue(0x30);
    record.greenRawGain.setValue(0x61);
    // Red raw 0x30 is ignored on this chip. Only green 0x61 is applied, and it then reaches the
    // other registers through the monochrome gain.
    rig.sensor.setValue(0, record);
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 5u);
    // The green raw gain, then through the monochrome gain the other two.
    EXPECT_EQ(Writes(w.begin(), w.begin() + 5),
              (Writes{{0x07, 1}, {0x2E, 0x61}, {0x2B, 0x61}, {0x2D, 0x61}, {0x2C, 0x61}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_MT9X001_GAIN_RED_RAW_I), 0x61);
}

TEST(KhwMT9x001, ReinitRestoresSettingsAndDropsNotifications)
{
    Rig rig(0x1621);
    rig.init();
    rig.set(PROPID_CAM_READOUT_SKIP_I, 1);
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(4, 4, 1024, 768));
    // 142 is already the current value, set again so it is part of the state reinit must restore.
    rig.set(PROPID_CAM_HBLANK_DURATION_I, 142);
    rig.set(PROPID_CAM_GAIN_GREEN_I, 40);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    // Kept so the test can check that reinit restores the same shutter width rather than working
    // out a new one.
    const int32_t shutter = rig.sensor.getShutterWidth();
    rig.writes();

    TimingSink timing;
    AttribsSink attribs;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&timing);
    rig.sensor.KuPropertyInterface::tAttribsChangedSource::connect(&attribs);
    // Notifications are held back for the whole reinit, and the two sinks check that nothing leaks
    // out.
    const KhwTransfer t = rig.sensor.reinit();
    EXPECT_EQ(timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 3u);
    // Like init, reinit first writes 0x1E and then brackets the restored settings with reset
    // stages 1 and 2.
    EXPECT_EQ(w[0], Write(0x1E, 0x8040));
    EXPECT_EQ(w[1], Write(0x07, 1));
    EXPECT_EQ(w.back(), Write(0x07, 2));
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x22, 0x11)), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x03, 765)), w.end());
    // Green code 40 is restored as raw 0x58 in register 0x2B.
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x2B, 0x58)), w.end());
    EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KuRect<int>(4, 4, 1024, 768));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_GREEN_I), 40);
    EXPECT_EQ(rig.sensor.getRowLength(), 1349);
    EXPECT_EQ(rig.sensor.getShutterWidth(), shutter);
    EXPECT_FALSE(rig.sensor.isReinitActive());

    // Both sources deliver again.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    EXPECT_GT(timing.count, 0);
    EXPECT_GT(attribs.count, 0);
}

TEST(KhwMT9x001, ReinitCleansUpWhenInitThrows)
{
    Rig rig(0x1620);
    rig.init();
    TimingSink timing;
    AttribsSink attribs;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&timing);
    rig.sensor.KuPropertyInterface::tAttribsChangedSource::connect(&attribs);
    // Fails the second operation after the current count, which is the 0x20 write of the init that
    // reinit runs.
    rig.io.failOperation(rig.io.getOperationCount() + 2, 2); // 0x20 of the init fails
    // Even when init throws, reinit must lower the flag and reconnect both notification sources,
    // as the checks below show.
    EXPECT_THROW(rig.sensor.reinit(), KxIoError);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_EQ(timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    EXPECT_GT(timing.count, 0);
    EXPECT_GT(attribs.count, 0);
}

TEST(KhwMT9x001, WriteFailuresStayInTheTransfer)
{
    Rig rig(0x1621);
    rig.init();
    // Fails the next operation. Unlike init, set does not wait, so the error stays in the returned
    // transfer.
    rig.io.failOperation(rig.io.getOperationCount() + 1, 2);
    KhwTransfer t = rig.set(PROPID_CAM_HBLANK_DURATION_I, 200);
    // The failure appears only when the transfer is checked, not when set returns.
    EXPECT_THROW(t.checkPending(), KxIoError);
}

// The MT9M001 factory record holds the chip's power-on horizontal blank 9, below the property's
// minimum 19: the driver starts with it clipped to 19, and every reinit re-applies that.
TEST(KhwMT9x001, Mt9m001StartsAndReinitsWithItsBlankInRange)
{
    Rig rig(0x8431);
    rig.init();
    ASSERT_EQ(rig.get<int>(PROPID_CAM_HBLANK_DURATION_I), 19);
    rig.sensor.reinit();
    EXPECT_EQ(rig.get<int>(PROPID_CAM_HBLANK_DURATION_I), 19);
    const Writes w = rig.writes();
    ASSERT_FALSE(w.empty());
    // The clipped blank 19 is written first, and reset stage 2 ends the reinit.
    EXPECT_EQ(w.front(), Write(0x05, 19));
    EXPECT_EQ(w.back(), Write(0x07, 2));
    // A new value still goes through the range check.
    EXPECT_THROW(rig.set(PROPID_CAM_HBLANK_DURATION_I, 10), KxPropertyError);
}
