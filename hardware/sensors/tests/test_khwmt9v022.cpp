// The MT9V022/MT9V024 driver against the simulated sensor: identification, the register writes of
// every kind of change (read from the bus log), shadows, timing, re-initialisation and the
// configuration set. Transfers complete only when polled or waited for, so a write that nobody
// waits for stays in flight.
#include "hardware/sensors/khwmt9v022.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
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
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace kuPropertyAttrib;

namespace {

using namespace sensortest;

constexpr float kClock = 26.6f;

struct Rig : PropertyAccess<Rig>
{
    explicit Rig(uint16_t version, uint32_t type = 0x600)
        : chip(sim::WordRegChip::mt9v022(version, {20, 33}, {100})), sensor("", 0, type)
    {
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9V022_ADDRESS, chip);
        host.connectI2cDevice(sensor, 0, 0);
    }

    void init(bool monochrome = true, float clock = kClock)
    {
        sensor.init(clock, monochrome);
        bus.clearLog();
    }

    // The register writes on the bus since the log was cleared; every operation went to 0x48 with
    // the flags 3 (I2C, one-byte subaddress) and two bytes per register.
    Writes writes()
    {
        return busWrites(bus, {2, WriteLog::EVERY, 0x48, true});
    }


    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::WordRegChip chip;
    KhwMT9V022 sensor;
};

double rowMs(uint32_t rowLength, float clock = kClock)
{
    const float secondsPerClock = 1.0f / (clock * 1e6f);
    return double(rowLength) * double(secondsPerClock) * 1000.0;
}

} // namespace

// ---- identification and the init sequence ----

TEST(KhwMT9V022, InitByChipVersionAndRequestedType)
{
    const Writes common = {{0x47, 0x8081}, {0x48, 0xD6}, {0x49, 0xD6}, {0x4A, 0xD6}, {0x4B, 0xD6}, {0xAF, 2}};
    const Writes early = {{0x10, 0x40}, {0x13, 0x2D32}, {0x15, 0x7F32}, {0x20, 0x1D1}, {0xC2, 0x840}};
    struct Case
    {
        uint16_t version;
        uint32_t requested;
        const char* error; // null: init succeeds
        uint32_t type;
        const char* recordName;
        unsigned pixelOperationMode;
        bool earlyWrites;
    };
    const char* const wants024 = "KhwMT9V022::init wrong sensor type, expected MT9V024, detected MT9V022";
    const char* const wants022 = "KhwMT9V022::init wrong sensor type, expected MT9V022, detected MT9V024";
    const Case cases[] = {
        {0x1311, 0x600, nullptr, 0x601, "mt9v022", 0x11, true},
        {0x1311, 0x601, nullptr, 0x601, "mt9v022", 0x11, true},
        {0x1311, 0x602, wants024, 0x601, "mt9v022", 0, false},
        {0x1313, 0x600, nullptr, 0x601, "mt9v022", 0x11, false},
        {0x1313, 0x601, nullptr, 0x601, "mt9v022", 0x11, false},
        {0x1313, 0x602, wants024, 0x601, "mt9v022", 0, false},
        {0x1324, 0x600, nullptr, 0x602, "mt9v024", 0x100, false},
        {0x1324, 0x601, wants022, 0x602, "mt9v022", 0, false},
        {0x1324, 0x602, nullptr, 0x602, "mt9v024", 0x100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << c.requested);
        Rig rig(c.version, c.requested);
        EXPECT_EQ(rig.sensor.getSensorType(), 0x601u); // before identification
        if (c.error) {
            try {
                rig.sensor.init(kClock, true);
                ADD_FAILURE() << "no exception";
            } catch (const KxBase& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(rig.sensor.getSensorType(), c.type);
            EXPECT_EQ(rig.sensor.getName(), c.recordName);
            EXPECT_TRUE(rig.has(PROPID_CAM_ALLOW_OVERCLOCKING_B)); // registered before the check
            EXPECT_TRUE(rig.writes().empty());
            continue;
        }
        rig.sensor.init(kClock, true);
        EXPECT_EQ(rig.sensor.getSensorClass(), 0x600u);
        EXPECT_EQ(rig.sensor.getSensorType(), c.type);
        EXPECT_EQ(rig.sensor.getName(), c.recordName);
        EXPECT_EQ(rig.sensor.getChipVersion(), c.version);
        Writes expected = {{0x0F, c.pixelOperationMode}};
        expected.insert(expected.end(), common.begin(), common.end());
        if (c.earlyWrites)
            expected.insert(expected.end(), early.begin(), early.end());
        expected.push_back({0x0A, 0x3FF}); // knee control with high dynamic mode off
        EXPECT_EQ(rig.writes(), expected);
        // init waited for its writes; nothing is left in flight.
        EXPECT_EQ(rig.io.getInFlightCount(), 0u);
        EXPECT_EQ(rig.chip.getModeErrors(), 0u);
    }
}

TEST(KhwMT9V022, InitLogsTheRevisionAndThrowsTheFirstFailedWrite)
{
    KuTestLogCapture log;
    {
        Rig rig(0x1324);
        rig.init();
        EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "I KhwMT9V022::init chip revision 0x1324 (MT9V024)"),
                  log.lines.end());
    }
    Rig rig(0x1313);
    rig.io.failOperation(3, 2); // read, 0x0F, then 0x47 fails
    EXPECT_THROW(rig.sensor.init(kClock, true), KxIoError);
}

TEST(KhwMT9V022, PropertiesPublishedByChipAndColour)
{
    Rig rig(0x1313);
    for (uint32_t id : {PROPID_CAM_GLOBAL_SHUTTER_B, PROPID_CAM_DEVICE_TYPE_E, PROPID_CAM_DEVICE_TYPE_CMOS,
                        PROPID_CAM_SENSOR_SIZE_I, PROPID_CAM_PIXEL_CLOCK_F})
        EXPECT_TRUE(rig.has(id)) << std::hex << id;
    EXPECT_FALSE(rig.has(PROPID_CAM_EXPOSURE_TIME_F));
    EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>(754, 482));
    rig.init(false);
    EXPECT_TRUE(rig.has(PROPID_CAM_HIGH_DYNAMIC_MODE_B));
    EXPECT_TRUE(rig.has(PROPID_CAM_HIDYN_STEP_VOLTAGE4_F));
    EXPECT_TRUE(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
    EXPECT_FALSE(rig.has(PROPID_CAM_AUTO_EXPOSURE_B)); // never published
    EXPECT_FALSE(rig.get<bool>(PROPID_CAM_MONOCHROME_MODE_B));
    EXPECT_EQ(rig.ref(PROPID_CAM_ROI_RECT_I).getDefault<KuRect<int>>(), KuRect<int>(0, 0, 754, 482));
    EXPECT_EQ(rig.get<float>(PROPID_CAM_PIXEL_CLOCK_F), kClock);
    // The ACTUAL attributes: the horizontal blank and exposure really programmed.
    EXPECT_EQ(rig.ref(PROPID_CAM_HBLANK_DURATION_I).getAttrib(PROPERTY_ATTRIB_ACTUAL).get<int>(), 94);
    EXPECT_FLOAT_EQ(rig.ref(PROPID_CAM_EXPOSURE_TIME_F).getAttrib(PROPERTY_ATTRIB_ACTUAL).get<float>(),
                    float(480 * rowMs(846)));
    // No clock was told yet: the maximal frame rate is not published.
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));

    Rig v024(0x1324);
    v024.init(true);
    EXPECT_FALSE(v024.has(PROPID_CAM_HIGH_DYNAMIC_MODE_B));
    EXPECT_FALSE(v024.has(PROPID_CAM_HIDYN_STEP_VOLTAGE1_F));
    EXPECT_FALSE(v024.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
    EXPECT_TRUE(v024.has(PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F));
    // The MT9V024's factory redefinitions reach the defaults and the current record.
    EXPECT_EQ(v024.ref(PROPID_CAM_HBLANK_DURATION_I).getMin<int>(), 61);
    EXPECT_FLOAT_EQ(v024.current().stepVoltage1.getDefault(), 2.5365f);
}

// ---- exposure ----

TEST(KhwMT9V022, FactoryExposureBecomesWhatTheChipHolds)
{
    Rig rig(0x1313);
    rig.init();
    // 480 rows of 752 + 94 clocks, as the chip holds after reset.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), float(480 * rowMs(846)));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_AUTO_EXPOSURE_MAX_F), float(480 * rowMs(846)));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ROW_TIME_F), float(rowMs(846)));
}

TEST(KhwMT9V022, Mt9v022ExposureRoundsToRowsAndNeverBelowOne)
{
    Rig rig(0x1313);
    rig.init();
    TimingSink sink;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&sink);
    const double row = rowMs(846);
    const uint32_t waits = rig.io.getWaitCount();
    struct Case
    {
        float ms;
        unsigned rows;
    };
    for (const Case& c : {Case{float(row * 0.4), 1}, Case{float(row * 10.6), 11}, Case{float(row * 200.2), 200}}) {
        SCOPED_TRACE(c.ms);
        const KhwTransfer t = rig.set(PROPID_CAM_EXPOSURE_TIME_F, c.ms);
        EXPECT_EQ(rig.writes(), (Writes{{0x0B, c.rows}}));
        EXPECT_EQ(t.getTransfers().size(), 1u);
        EXPECT_FLOAT_EQ(rig.ref(PROPID_CAM_EXPOSURE_TIME_F).getAttrib(PROPERTY_ATTRIB_ACTUAL).get<float>(),
                        float(c.rows * row));
        // The same request again finds the shadow equal: nothing is written, the timing is told.
        const int told = sink.count;
        rig.set(PROPID_CAM_EXPOSURE_TIME_F, c.ms);
        EXPECT_TRUE(rig.writes().empty());
        EXPECT_EQ(sink.count, told + 1);
    }
    // Nobody waited for the property writes.
    EXPECT_GT(rig.io.getInFlightCount(), 0u);
    EXPECT_EQ(rig.io.getWaitCount(), waits);
}

TEST(KhwMT9V022, Mt9v024ExposureSplitsIntoRowsAndClocks)
{
    Rig rig(0x1324);
    rig.init();
    // A row of 756 + 1023 = 1779 clocks leaves room for a fine part above 1774.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 756, 480));
    rig.set(PROPID_CAM_HBLANK_DURATION_I, 1023);
    rig.writes();
    const double clockMs = double(1.0f / (kClock * 1e6f)) * 1000.0;
    struct Case
    {
        double clocks; // requested exposure in pixel clocks
        Writes expected;
    };
    const Case cases[] = {
        {2 * 1779 + 1000.5, {{0x0B, 2}, {0xD5, 1000}}},
        {2 * 1779 + 1776.5, {{0x0B, 3}, {0xD5, 0}}}, // carried into a row
        {10.5, {{0x0B, 0}, {0xD5, 260}}},            // never below 260 clocks
        {1779 + 100.5, {{0x0B, 1}, {0xD5, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clocks);
        rig.set(PROPID_CAM_EXPOSURE_TIME_F, float(c.clocks * clockMs));
        EXPECT_EQ(rig.writes(), c.expected);
    }
}

// ---- read-out mode, blanking, skipping, window ----

TEST(KhwMT9V022, SnapshotTriggeredIgnoresVerticalBlank)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED));
    EXPECT_EQ(rig.writes(), (Writes{{0x48, 0x7F}, {0x49, 0x7F}, {0x4A, 0x7F}, {0x4B, 0x7F}, {0x06, 5},
                                    {0x20, 0x1D1 | 0x204}, {0x07, (0x388 & 0xFEE7) | 0x118}}));
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 100);
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VBLANK_DURATION_I), 100);

    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER));
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 7u);
    EXPECT_EQ(w[4], Write(0x06, 100));
    EXPECT_EQ(w[6], Write(0x07, (0x388 & 0xFEE7) | 0x08));
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 60);
    EXPECT_EQ(rig.writes(), (Writes{{0x06, 60}}));
}

TEST(KhwMT9V022, SlaveModeProgramsLikeSimultaneousMaster)
{
    // The driver does not offer the slave value; a camera that does makes it writable.
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SLAVE> slave;
    Writes byMode[2];
    const unsigned long modes[] = {PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER, PROPID_CAM_READOUT_MODE_SLAVE};
    for (int i = 0; i < 2; ++i) {
        Rig rig(0x1313);
        rig.init();
        rig.sensor.addProperty(&slave);
        rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS));
        rig.writes();
        rig.set(PROPID_CAM_READOUT_MODE_E, modes[i]);
        byMode[i] = rig.writes();
        rig.sensor.removeProperty(&slave);
    }
    EXPECT_EQ(byMode[1], byMode[0]);
    ASSERT_GE(byMode[0].size(), 7u);
    EXPECT_EQ(byMode[0][6], Write(0x07, 0x388));
    EXPECT_EQ(byMode[0][5], Write(0x20, 0x1D1));
}

TEST(KhwMT9V022, SkipThreeProgramsLikeSkipTwoAndQuartersTheHeight)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER));
    rig.writes();
    rig.set(PROPID_CAM_READOUT_SKIP_I, 2);
    EXPECT_EQ(rig.writes(), (Writes{{0x0D, 0x30A}, {0x21, 8}}));
    const uint32_t frameSkip2 = rig.sensor.getFrameClocks();
    rig.set(PROPID_CAM_READOUT_SKIP_I, 3);
    EXPECT_EQ(rig.writes(), (Writes{{0x0D, 0x30A}, {0x21, 8}}));
    EXPECT_EQ(frameSkip2 - rig.sensor.getFrameClocks(), (480u / 3 - 480u / 4) * 846u);
    rig.set(PROPID_CAM_READOUT_SKIP_I, 1);
    EXPECT_EQ(rig.writes(), (Writes{{0x0D, 0x305}, {0x21, 16}}));
}

TEST(KhwMT9V022, WindowAndMinimumRow)
{
    Rig rig(0x1313);
    rig.init();
    // A narrow window needs a longer blank: 660 clocks per row at least. The exposure and its
    // maximum keep their time in rows of the new length (480 x 846 / 660 = 615.3).
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(100, 20, 200, 100));
    EXPECT_EQ(rig.writes(), (Writes{{0x01, 100}, {0x02, 24}, {0x03, 100}, {0x04, 200}, {0x05, 460}, {0x0B, 615},
                                    {0xBD, 615}}));
    EXPECT_EQ(rig.ref(PROPID_CAM_HBLANK_DURATION_I).getAttrib(PROPERTY_ATTRIB_ACTUAL).get<int>(), 460);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_HBLANK_DURATION_I), 94); // the request stays
    // Outside the window limits: refused before the driver sees it.
    EXPECT_THROW(rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 800, 480)), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());
}

// ---- gains, analogue settings, high dynamic mode ----

TEST(KhwMT9V022, GainAndAnalogueSettings)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_AUTO_GAIN_B, false); // also writes the manual gain again
    EXPECT_EQ(rig.writes(), (Writes{{0xAF, 0}, {0x35, 16}}));
    rig.set(PROPID_CAM_GAIN_MONOCHROME_I, 40);
    rig.set(PROPID_CAM_AUTO_GAIN_MAX_I, 50);
    rig.set(PROPID_CAM_VREF1_ADJUST_I, 6);
    rig.set(PROPID_CAM_ANTI_BLOOMING_B, true);
    rig.set(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, 2.3f);
    EXPECT_EQ(rig.writes(), (Writes{{0x35, 40}, {0x36, 50}, {0x2C, 6}, {0xC2, 0x840 | 1 << 11 | 0x80},
                                    {0xC2, 0x840 | 7 << 11 | 0x80}}));
    EXPECT_THROW(rig.set(PROPID_CAM_GAIN_MONOCHROME_I, 65), KxPropertyError);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 40);
    EXPECT_TRUE(rig.writes().empty());

    Rig v024(0x1324);
    v024.init();
    v024.set(PROPID_CAM_AUTO_GAIN_MAX_I, 20);
    EXPECT_EQ(v024.writes(), (Writes{{0xAB, 20}}));
}

TEST(KhwMT9V022, HighDynamicModeAndKnees)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_HIGH_DYNAMIC_MODE_B, true);
    EXPECT_EQ(rig.writes(), (Writes{{0x0A, 4 | 6 << 4 | 1 << 8}, {0x0F, 0x11 | 0x40}, {0x20, 0x1D1 | 4},
                                    {0xC2, 0x840 | 0x100}}));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F), (1.0f - 1 / 16.0f - 1 / 64.0f) * 100);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F), (1.0f - 1 / 64.0f) * 100);
    rig.set(PROPID_CAM_HIDYN_STEP_VOLTAGE1_F, 2.5f);
    rig.set(PROPID_CAM_HIDYN_STEP_VOLTAGE4_F, 0.5625f);
    EXPECT_EQ(rig.writes(), (Writes{{0x31, 31}, {0x34, 0}}));

    // Knee count 1 takes the second percentage away; 2 brings it back.
    rig.current().kneeCount.setData(2, 2, 1, 2, 1, true);
    rig.set(PROPID_CAM_HIDYN_KNEE_COUNT_I, 1);
    EXPECT_FALSE(rig.has(PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F));
    EXPECT_EQ(rig.writes(), (Writes{{0x0A, 4 | 6 << 4 | 1 << 8 | 1 << 9}}));
    rig.set(PROPID_CAM_HIDYN_KNEE_COUNT_I, 2);
    EXPECT_TRUE(rig.has(PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F));
    EXPECT_EQ(rig.writes(), (Writes{{0x0A, 4 | 6 << 4 | 1 << 8}}));

    // A ratio that leaves no room for the first knee shows 0.
    rig.current().kneeRatio2.setData(4, 4, 0, 15, 1, true);
    rig.set(PROPID_CAM_HIDYN_AUTO_RATIO2_I, 0);
    EXPECT_EQ(rig.get<float>(PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F), 0.0f);
    rig.set(PROPID_CAM_HIDYN_AUTO_RATIO2_I, 4);
    rig.writes();

    rig.set(PROPID_CAM_HIGH_DYNAMIC_MODE_B, false);
    EXPECT_EQ(rig.writes(), (Writes{{0x0A, 0x3FF}, {0x0F, 0x11}, {0x20, 0x1D1},
                                    {0xC2, 0x840}}));
}

// The MT9V024 publishes no high-dynamic settings: applying a record stores its step voltages and
// writes none of them.
TEST(KhwMT9V022, Mt9v024KeepsStepVoltagesOffTheChip)
{
    Rig rig(0x1324);
    rig.init();
    KhwMT9V022::tConfig record = rig.current();
    record.stepVoltage1.setValue(3.1005f);
    record.stepVoltage3.setValue(0.2f);
    rig.sensor.setValue(0, record);
    for (const Write& w : rig.writes())
        EXPECT_TRUE(w.first < 0x31 || w.first > 0x34) << std::hex << w.first;
    EXPECT_FLOAT_EQ(value(rig.current().stepVoltage1),
                    3.1005f);
}

// A voltage that no range allows (stored without a check) still gives a defined register code.
TEST(KhwMT9V022, UnrepresentableVoltageGivesDefinedCode)
{
    struct Case
    {
        float volts;
        unsigned code;
    };
    for (const Case& c : {Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{1e30f, 7}, Case{-1e30f, 0}}) {
        SCOPED_TRACE(c.volts);
        Rig rig(0x1313);
        rig.init();
        rig.current().antiBloomingVoltage.setValue(c.volts);
        rig.set(PROPID_CAM_ANTI_BLOOMING_B, true);
        EXPECT_EQ(rig.writes(), (Writes{{0xC2, 0x40 | c.code << 11 | 0x80}}));
    }
}

// ---- pixel clock ----

TEST(KhwMT9V022, PixelClockAndMaximalFrameRate)
{
    Rig rig(0x1313);
    rig.init();
    rig.sensor.setPixelClock(kClock);
    ASSERT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // Shortest row 752 + 43 clocks; 5 blank rows, 480 read-out rows.
    const double frame = std::max(795.0, 5 * 795.0 + 4 + 480 * 795.0);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_MAX_F), float(double(kClock) * 1e6 / frame));
    rig.sensor.setPixelClock(0.0f);
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    rig.sensor.setPixelClock(kClock);
    EXPECT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));

    rig.writes();
    EXPECT_THROW(rig.set(PROPID_CAM_PIXEL_CLOCK_F, 40.0f), KxPropertyError);
    rig.set(PROPID_CAM_ALLOW_OVERCLOCKING_B, true);
    EXPECT_EQ(rig.ref(PROPID_CAM_PIXEL_CLOCK_F).getMax<float>(), 48.0f);
    EXPECT_TRUE(rig.bus.getLog().empty());
    rig.set(PROPID_CAM_PIXEL_CLOCK_F, 40.0f);
    rig.set(PROPID_CAM_ALLOW_OVERCLOCKING_B, false);
    EXPECT_EQ(rig.ref(PROPID_CAM_PIXEL_CLOCK_F).getMax<float>(), 26.6f);
    EXPECT_EQ(rig.get<float>(PROPID_CAM_PIXEL_CLOCK_F), 40.0f); // not clipped
}

TEST(KhwMT9V022, AdaptedPixelClock)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    // (94 + 752) x (480 + 45) + 4 clocks in 20 ms.
    EXPECT_FLOAT_EQ(rig.sensor.getAutoPixelClock(), float((846.0 * 525 + 4) / 20.0 * 0.001));
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 400.0f);
    EXPECT_EQ(rig.sensor.getAutoPixelClock(), 5.0f); // clipped to the minimum
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    EXPECT_EQ(rig.sensor.getAutoPixelClock(), 26.6f);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS));
    EXPECT_EQ(rig.sensor.getAutoPixelClock(), 26.6f);
}

// ---- read-backs ----

TEST(KhwMT9V022, ReadBacksOfTheChipsAutomatics)
{
    Rig rig(0x1313);
    rig.init();
    // Automatic gain is on after init: the gain is what the chip chose.
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 20);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 33);
    EXPECT_EQ(rig.chip.getReadCount(0xBB), 0u); // automatic exposure is off
    rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F);
    EXPECT_EQ(rig.chip.getReadCount(0xBB), 0u);

    KhwMT9V022::tConfig record = rig.current();
    record.autoExposure.setValue(true);
    rig.sensor.setValue(0, record).get<KhwTransfer>().checkPending();
    const uint32_t reads = rig.chip.getReadCount(0xBB);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), float(100 * rowMs(846)));
    EXPECT_EQ(rig.chip.getReadCount(0xBB), reads + 1);

    // A read that fails throws to the reader.
    rig.bus.detach(0, 0x48);
    EXPECT_THROW(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), KxIoError);
}

TEST(KhwMT9V022, FailedWritesSurfaceOnlyInTheirTransfers)
{
    Rig rig(0x1313);
    rig.init();
    rig.bus.detach(0, 0x48);
    KhwTransfer t;
    EXPECT_NO_THROW(t = rig.set(PROPID_CAM_VREF1_ADJUST_I, 3));
    ASSERT_FALSE(t.isEmpty());
    EXPECT_THROW(t.checkPending(), KxIoError);
}

// ---- camera-side operations ----

TEST(KhwMT9V022, HBlankAdaptionAndLvds)
{
    Rig rig(0x1313);
    rig.init();
    rig.set(PROPID_CAM_MT9V022_REDUCE_DATARATE_B, true); // no effect without adaption
    EXPECT_TRUE(rig.writes().empty());
    rig.sensor.setHBlankAdaption(true);
    // 752 x (26.6 x 0.053333335 - 1) clocks of blank keep the data rate down.
    const int h = int(752.0 * (double(kClock * 0.053333335f) - 1.0));
    // The exposure keeps its time in the longer rows: 480 x 846 / (752 + 314) = 380.9.
    EXPECT_EQ(rig.writes(), (Writes{{0x05, unsigned(h)}, {0x0B, 381}, {0xBD, 381}}));

    rig.sensor.setLvdsOutput(true, true);
    EXPECT_EQ(rig.writes(), (Writes{{0xB1, 0}, {0xB3, 0}, {0xB6, 1}, {0x07, 0x308}}));
    rig.sensor.setLvdsOutput(false, false);
    EXPECT_EQ(rig.writes(), (Writes{{0xB1, 2}, {0xB3, 0x10}, {0x07, 0x388}}));

    KhwMT9V022 unconnected("", 0, 0x600);
    EXPECT_TRUE(unconnected.setHBlankAdaption(true).isEmpty());
}

TEST(KhwMT9V022, AnExposureThatStretchesTheRowsIsCountedInTheStretchedRows)
{
    // With the horizontal blank adapted (simultaneous master), a longer exposure stretches the rows
    // to fit the read-out into it, a shorter one shortens them again. The rows of the exposure are
    // those of its own row length, however far it jumps: the chip exposes what the property shows,
    // and the frame rate shown is the one that exposure gives.
    Rig rig(0x1313);
    rig.init();
    rig.sensor.setHBlankAdaption(true).checkPending();
    // 30 ms: 764 clocks of blank; 100 and 90 ms: the longest blank, 1023; 10 ms: the shortest row
    for (const float ms : {30.0f, 100.0f, 90.0f, 100.0f, 10.0f, 100.0f, 30.0f}) {
        SCOPED_TRACE(ms);
        rig.set(PROPID_CAM_EXPOSURE_TIME_F, ms).checkPending();
        const uint32_t rowLength = 752u + rig.chip.getRegister(0x05);
        const uint32_t rows = rig.chip.getRegister(0x0B);
        const double row = rowMs(rowLength);
        EXPECT_NEAR(rows * row, ms, row / 2 + 1e-6) << rows << " rows of " << rowLength << " clocks";
        EXPECT_FLOAT_EQ(rig.ref(PROPID_CAM_EXPOSURE_TIME_F).getAttrib(PROPERTY_ATTRIB_ACTUAL).get<float>(),
                        float(rows * row));
        EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ROW_TIME_F), float(row));
        // the longer of exposure and read-out with its 45 blank rows
        const double frameClocks = std::max((rows + 2.0) * rowLength + 4, 45.0 * rowLength + 4 + 480.0 * rowLength);
        EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_F), float(double(kClock) * 1e6 / frameClocks));
    }
}

TEST(KhwMT9V022, MinimumVerticalBlank)
{
    Rig rig(0x1313);
    rig.sensor.setMinVBlank(65);
    for (uint32_t which : {0u, 1u, 2u}) {
        KhwMT9V022::tConfig& r = rig.sensor.getrConfig(which);
        EXPECT_EQ(r.vblank.getDefault(), 65);
        EXPECT_EQ(KuConstPropertyReference(&r.vblank).getMin<int>(), 65);
        EXPECT_EQ(KuConstPropertyReference(&r.vblank).getMax<int>(), 3000);
    }
    EXPECT_TRUE(rig.bus.getLog().empty());
    Rig other(0x1313);
    other.sensor.setMinVBlank(2); // never below the factory minimum
    EXPECT_EQ(other.sensor.getrConfig(0).vblank.getDefault(), 5);
}

// ---- configuration set and re-initialisation ----

TEST(KhwMT9V022, ConfigurationSetRunsBetweenResets)
{
    Rig rig(0x1313);
    rig.init();
    KhwMT9V022::tConfig record = rig.current();
    record.gain.setValue(50);
    record.autoGain.setValue(false);
    record.vref1Adjust.setValue(2);
    const KuVariant result = rig.sensor.setValue(0, record);
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w.front(), Write(0x0C, 1));
    EXPECT_EQ(w.back(), Write(0x0C, 1));
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x35, 50)), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x2C, 2)), w.end());
    EXPECT_EQ(result.getcr<KhwTransfer>().getTransfers().size(), w.size());
    EXPECT_FALSE(rig.sensor.isReinitActive());

    // A value outside its range stops the set; the values before it stay, the flag is cleared.
    record.vref1Adjust.setValue(3);
    record.kneeRatio2.setValue(99);
    EXPECT_THROW(rig.sensor.setValue(0, record), KxPropertyError);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VREF1_ADJUST_I), 3);

    // The current record itself as the argument applies what it holds.
    rig.current().autoExposure.setValue(true);
    rig.sensor.setValue(0, rig.current());
    EXPECT_TRUE(value(rig.current().autoExposure));
    rig.current().autoExposure.setValue(false);

    // New defaults: two passes, nothing written.
    rig.writes();
    record.kneeRatio2.setValue(5);
    record.gain.setValue(24);
    EXPECT_TRUE(rig.sensor.setValue(1, record).isEmpty());
    EXPECT_EQ(rig.sensor.getrConfig(1).gain.getDefault(), 24);
    EXPECT_EQ(rig.current().gain.getDefault(), 24);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 50);
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_TRUE(rig.sensor.setValue(2, record).isEmpty());
}

TEST(KhwMT9V022, ReinitRestoresSettingsAndDropsNotifications)
{
    Rig rig(0x1313);
    rig.init();
    TimingSink sink;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&sink);
    rig.set(PROPID_CAM_READOUT_SKIP_I, 1);
    rig.set(PROPID_CAM_AUTO_GAIN_B, false);
    rig.set(PROPID_CAM_GAIN_MONOCHROME_I, 48);
    rig.sensor.setLvdsOutput(true, false);
    rig.writes();
    sink.count = 0;
    AttribsSink attribs;
    rig.sensor.KuPropertyInterface::tAttribsChangedSource::connect(&attribs);

    const KhwTransfer t = rig.sensor.reinit();
    EXPECT_EQ(sink.count, 0);
    EXPECT_EQ(attribs.count, 0);
    EXPECT_FALSE(rig.sensor.KhwCamSensorInterface::tTimingChangedSource::isPending());
    EXPECT_FALSE(rig.sensor.KuPropertyInterface::tAttribsChangedSource::isPending());
    EXPECT_EQ(rig.sensor.KhwCamSensorInterface::tTimingChangedSource::getBlockCounter(), 0u);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    t.checkPending();

    const Writes w = rig.writes();
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x0D, 0x305)), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0x35, 48)), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write(0xB6, 0)), w.end());
    EXPECT_EQ(w.back(), Write(0x0C, 1));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_READOUT_SKIP_I), 1);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 48);
    EXPECT_EQ(rig.chip.getReadCount(0x00), 1u); // identified once

    // Later changes are told again.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 5.0f);
    EXPECT_EQ(sink.count, 1);
}

TEST(KhwMT9V022, StoresTheRecordUnderItsName)
{
    Rig rig(0x1324);
    rig.init();
    KuDataBuffer<unsigned char> bytes;
    {
        KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
        rig.sensor.getrConfigObject().serialize(0, file);
    }
    EXPECT_EQ(bytes.getLength(), (3u + 125u + 7u) / 8u);
    KuFile file(std::make_unique<KuDataBufferFileHandle>(bytes));
    KuSerializable& object = rig.sensor.getrConfigObject();
    const KuVariant back = object.deserialize(file, object.getValue(2));
    KhwMT9V022::tConfig record = back.getcr<KhwMT9V022::tConfig>();
    EXPECT_EQ(record.hblank.getDefault(), 61);
    EXPECT_FALSE(value(record.autoExposure));
}
