// The MT9V403 driver against the simulated sensor and a simulated DAC: published properties by
// colour and DAC map, the split exposure, read-out modes with the running flag, gains, timing,
// the anti-blooming voltage, the configuration set and re-initialisation; and its record's layout.
#include "hardware/sensors/khwmt9v403.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/properties/kxpropertyerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/khwdacx571.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "sim/i2cbus.h"
#include "sim/i2cdacs.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"
#include "sim/wordregchip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using KhwMT9V403Configs::SensorConfig;

namespace {

using namespace sensortest;

// Pixel clock in MHz handed to init. At 12 MHz an 840-clock row lasts 70 µs, the base of every
// exposure and timing number below.
constexpr float kClock = 12.0f;

// One simulated I2C bus carries the sensor model and a DacX571 model at 0x48, both reached through
// a simulated host. PropertyAccess supplies has/get/set/ref/current over sensor.
struct Rig : PropertyAccess<Rig>
{
    // The DAC driver gets 2.5 as its reference, so a voltage v becomes code round(v × 4095 / 2.5)
    // in the anti-blooming checks. The chip model reports revision 0x0403, which init logs.
    Rig() : chip(sim::WordRegChip::mt9v403(0x0403)), dac(2.5f)
    {
        // Operations complete at poll time rather than at once; after init nothing may remain in
        // flight.
        io.setCompletion(sim::SimIoManager::COMPLETE_AT_POLL);
        bus.attach(0, sim::WordRegChip::MT9V403_ADDRESS, chip);
        bus.attach(0, 0x48, dacModel);
        host.connectI2cDevice(sensor, 0, 0);
        host.connectI2cDevice(dac, 0, 0);
    }

    // With the anti-blooming voltage on DAC port `port` unless port < 0.
    void init(bool monochrome = false, int port = -1)
    {
        // An empty map leaves the anti-blooming voltage unpublished. An entry ties that property
        // to a DAC port, and a port the DAC lacks makes init throw.
        KhwMT9V403::tDacPorts ports;
        if (port >= 0)
            ports[PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F] = {&dac, port};
        sensor.init(kClock, ports, monochrome);
        // Clearing after init means writes() reports only what each test step causes.
        bus.clearLog();
    }

    // The sensor's register writes since the log was cleared, one entry per register.
    Writes writes()
    {
        // Only writes to the sensor's address count, so DAC traffic never appears here; each call
        // drains what it returns.
        return busWrites(bus, {2, WriteLog::ONLY, sim::WordRegChip::MT9V403_ADDRESS});
    }


    sim::SimIoManager io;
    sim::I2cBus bus;
    // Declared after io and bus because its initialiser takes both, and members are built in
    // declaration order.
    sim::SimI2cHost host{io, bus};
    sim::WordRegChip chip;
    sim::DacX571Model dacModel;
    KhwDACx571 dac;
    KhwMT9V403 sensor;
};

} // namespace

// ---- identification and published properties ----

TEST(KhwMT9V403, PropertiesByColourAndDacMap)
{
    KuTestLogCapture log;
    struct Case
    {
        bool monochrome;
        int port;
        KuRect<int> roiDefault;
        int redDefault;
    };
    // Colour has a 642 × 482 ROI default and red gain default 6. Monochrome, with the DAC on port
    // 0, has 640 × 480 and 3.
    const Case cases[] = {
        {false, -1, KuRect<int>(0, 0, 642, 482), 6},
        {true, 0, KuRect<int>(0, 0, 640, 480), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monochrome);
        Rig rig;
        // Before init the sensor size and pixel clock are already published, the readout mode is
        // not.
        EXPECT_TRUE(rig.has(PROPID_CAM_PIXEL_CLOCK_F));
        EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>(656, 492));
        EXPECT_FALSE(rig.has(PROPID_CAM_READOUT_MODE_E));
        rig.init(c.monochrome, c.port);
        EXPECT_EQ(rig.io.getInFlightCount(), 0u);
        EXPECT_EQ(rig.sensor.getSensorClass(), 0x300u);
        EXPECT_EQ(rig.sensor.getSensorType(), 0x301u);
        EXPECT_EQ(rig.sensor.getName(), "mt9v403");
        EXPECT_TRUE(rig.has(PROPID_CAM_READOUT_MODE_SLAVE));
        EXPECT_EQ(rig.get<bool>(PROPID_CAM_MONOCHROME_MODE_B), c.monochrome);
        EXPECT_EQ(rig.has(PROPID_CAM_GAIN_MONOCHROME_I), c.monochrome);
        EXPECT_EQ(rig.has(PROPID_CAM_GAIN_RED_I), !c.monochrome);
        EXPECT_EQ(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E), !c.monochrome);
        EXPECT_EQ(rig.has(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F), c.port >= 0);
        // The current window stays kUnsetRoi after init while its default differs; reinit keys off
        // this to program no window.
        EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KhwMT9V403::kUnsetRoi);
        EXPECT_EQ(rig.ref(PROPID_CAM_ROI_RECT_I).getDefault<KuRect<int>>(), c.roiDefault);
        EXPECT_EQ(rig.current().gainRed.getDefault(), c.redDefault);
        EXPECT_EQ(rig.get<float>(PROPID_CAM_PIXEL_CLOCK_F), kClock);
        EXPECT_TRUE(rig.sensor.isRunning());
        EXPECT_EQ(rig.chip.getModeErrors(), 0u);
    }
    // One revision line per init, and there are two cases.
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "I KhwMT9V403::init chip revision 0x403"), 2);
}

TEST(KhwMT9V403, InitThrowsTheRevisionReadFailure)
{
    Rig rig;
    // Makes the first I/O operation fail, the revision read, which init passes on as KxIoError.
    rig.io.failOperation(1, 2);
    EXPECT_THROW(rig.init(), KxIoError);
}

// ---- exposure and timing ----

TEST(KhwMT9V403, ExposureSplitsIntoFrameUnitsAndRows)
{
    Rig rig;
    rig.init();
    EXPECT_FLOAT_EQ(rig.sensor.getRowSeconds(), 70e-6f);
    // 35.14 ms / 70 µs = 502 rows per frame unit.
    EXPECT_FLOAT_EQ(rig.sensor.getFrameUnitSeconds(), 35.14e-3f);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ROW_TIME_F), 0.07f);
    const uint16_t coarseBefore = rig.sensor.getCoarseShutter();

    // 30 ms is below one frame unit: coarse 0, and fine 30 / 0.07 = 428.57 rounds to 429. 0x08 is
    // written only if it held a non-zero coarse value, and repeating the same exposure writes
    // nothing.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 30.0f);
    Writes expected;
    if (coarseBefore != 0)
        expected.push_back({0x08, 0});
    expected.push_back({0x09, 429});
    EXPECT_EQ(rig.writes(), expected);
    EXPECT_EQ(rig.sensor.getCoarseShutter(), 0);
    EXPECT_EQ(rig.sensor.getFineShutter(), 429);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 30.0f);
    EXPECT_TRUE(rig.writes().empty());

    // Under two rows: fine 2.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.1f);
    EXPECT_EQ(rig.writes(), (Writes{{0x09, 2}}));
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    EXPECT_TRUE(rig.writes().empty());
    // 100 ms: 2 frame units (70.28 ms) and 29.72 ms / 70 us = 424.57 rows.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 100.0f);
    EXPECT_EQ(rig.writes(), (Writes{{0x08, 2}, {0x09, 425}}));
    // 1500 ms is the maximum; a refused value leaves the registers untouched.
    EXPECT_THROW(rig.set(PROPID_CAM_EXPOSURE_TIME_F, 1500.1f), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());
}

TEST(KhwMT9V403, FineEqualToTheWindowHeightGrowsByOne)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 640, 100));
    // A 100-row window puts 2 in 0x01.
    EXPECT_EQ(Writes(rig.writes()).front(), Write(0x01, 2));
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 7.0f); // 100 rows
    // 7 ms / 70 µs = 100 rows, equal to the window height, so in the mode after init the fine
    // value becomes 101. In sequential master mode the same 100 rows stay 100.
    EXPECT_EQ(rig.sensor.getFineShutter(), 101);
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER));
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 7.0f);
    EXPECT_EQ(rig.sensor.getFineShutter(), 100);
}

TEST(KhwMT9V403, WindowRegisters)
{
    Rig rig;
    rig.init();
    TimingSink sink;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&sink);
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(10, 20, 320, 240));
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 4u);
    // With (10, 20, 320, 240) the window registers get 22, 20, 262, 338. The timing listener fires
    // because the height changed.
    EXPECT_EQ(Writes(w.begin(), w.begin() + 4), (Writes{{0x01, 22}, {0x02, 20}, {0x03, 262}, {0x04, 338}}));
    EXPECT_GT(sink.count, 0);
    // Same height: the window only.
    sink.count = 0;
    // Moving x from 10 to 0 lowers 0x02 and 0x04 by 10. The height stays 240, so only the four
    // window registers are written and no timing signal goes out.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 20, 320, 240));
    EXPECT_EQ(rig.writes(), (Writes{{0x01, 22}, {0x02, 10}, {0x03, 262}, {0x04, 328}}));
    EXPECT_EQ(sink.count, 0);
    // 660 columns exceed the 656-wide sensor and are refused.
    EXPECT_THROW(rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 660, 240)), KxPropertyError);
}

TEST(KhwMT9V403, ReadoutModesAndTheRunningFlag)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED));
    Writes w = rig.writes();
    ASSERT_GE(w.size(), 4u);
    // A mode change stops read-out with 0x0E = 1, writes the mode code to 0x07 and the vertical
    // blank to 0x06, and restarts with 0x0E = 0 last. In snapshot triggered mode 0x06 gets 1.
    EXPECT_EQ(Writes(w.begin(), w.begin() + 3), (Writes{{0x0E, 1}, {0x07, 2}, {0x06, 1}}));
    EXPECT_EQ(w.back(), Write(0x0E, 0));
    // In snapshot triggered mode a new vertical blank is kept but not written; each later mode
    // change writes the kept 50.
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 50);
    EXPECT_TRUE(rig.writes().empty());

    struct Case
    {
        unsigned long mode;
        unsigned code;
    };
    const Case cases[] = {{PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER, 4},
                          {PROPID_CAM_READOUT_MODE_SLAVE, 0},
                          {PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS, 2},
                          {PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER, 5}};
    for (const Case& c : cases) {
        rig.set(PROPID_CAM_READOUT_MODE_E, c.mode);
        w = rig.writes();
        ASSERT_GE(w.size(), 3u);
        EXPECT_EQ(Writes(w.begin(), w.begin() + 3), (Writes{{0x0E, 1}, {0x07, c.code}, {0x06, 50}}));
    }
    // A stopped sensor stays stopped.
    EXPECT_EQ(rig.writes(), Writes{});
    // This writes only the stop. reset(0) then returns an empty transfer and does not restart.
    rig.sensor.setReadoutActive(false);
    EXPECT_EQ(rig.writes(), (Writes{{0x0E, 1}}));
    EXPECT_TRUE(rig.sensor.reset(0).isEmpty());
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER));
    w = rig.writes();
    // While stopped, a mode change neither stops again (0x07 comes first) nor restarts; reset(5)
    // sends the restart.
    EXPECT_EQ(w.front(), Write(0x07, 4));
    EXPECT_FALSE(contains(w, Write(0x0E, 0)));
    rig.sensor.reset(5);
    EXPECT_EQ(rig.writes(), (Writes{{0x0E, 0}}));
}

TEST(KhwMT9V403, TimingValuesAndAdaptedClock)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    // 479 rows of 70 us and 35 blank rows; simultaneous master: max(33.53 ms, 10 ms) + 2.45 ms.
    const float tRoi = 479 * 840.0f / 12.0f * 1e-6f;
    const float tVb = 840.0f * 35 / 12.0f * 1e-6f;
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_F), 1.0f / (tRoi + tVb));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_TRG2EXP_TIME_F), tVb * 1000.0f);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXP2VS_TIME_F), (0.01f + tRoi + tVb) * 1000.0f);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F), (tRoi + tVb) * 1100.0f + 2.0f);
    // 479 rows of 840 clocks in the 10 ms exposure: 402360 clocks / 10 ms = 40.24 MHz.
    EXPECT_FLOAT_EQ(rig.sensor.getAutoPixelClock(), 479.0f * 840.0f / 10.0f * 0.001f);

    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 0.0f);
    // The adapted clock is clamped to 66 MHz at zero exposure and to 5 MHz at 1500 ms.
    EXPECT_EQ(rig.sensor.getAutoPixelClock(), 66.0f);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 1500.0f);
    EXPECT_EQ(rig.sensor.getAutoPixelClock(), 5.0f);

    // Horizontal blank: register 0x05 and a longer row.
    rig.writes();
    rig.set(PROPID_CAM_HBLANK_DURATION_I, 29);
    EXPECT_EQ(rig.writes().front(), Write(0x05, 29));
    // A 29-clock blank makes a 700-clock row, 58.3 µs at 12 MHz; likewise 840 − 671 = 169 is the
    // blank behind the 70 µs row.
    EXPECT_FLOAT_EQ(rig.sensor.getRowSeconds(), 700.0f / 12.0f * 1e-6f);
}

TEST(KhwMT9V403, PixelClockAndMaximalFrameRate)
{
    Rig rig;
    rig.init();
    // The maximal frame rate exists only with a non-zero clock; setting zero removes it.
    rig.sensor.setPixelClock(kClock);
    ASSERT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // Shortest row 0 + 671 clocks, 1 blank row, 479 window rows.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_MAX_F),
                    1.0f / (479 * 671.0f / 12.0f * 1e-6f + 671.0f / 12.0f * 1e-6f));
    rig.sensor.setPixelClock(0.0f);
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    rig.sensor.setPixelClock(kClock);
    EXPECT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // Doubling the clock halves the row to 35 µs; 66.5 is above the 66 MHz limit.
    rig.set(PROPID_CAM_PIXEL_CLOCK_F, 24.0f);
    EXPECT_FLOAT_EQ(rig.sensor.getRowSeconds(), 35e-6f);
    EXPECT_THROW(rig.set(PROPID_CAM_PIXEL_CLOCK_F, 66.5f), KxPropertyError);
}

// ---- gains ----

TEST(KhwMT9V403, GainRegisters)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_GAIN_GREEN_I, 7);
    rig.set(PROPID_CAM_GAIN_RED_I, 9);
    rig.set(PROPID_CAM_GAIN_BLUE_I, 11);
    rig.set(PROPID_CAM_GAIN_DOUBLING_B, false);
    rig.set(PROPID_CAM_GAIN_DOUBLING_B, true);
    // Green writes both 0x2D and 0x2C, red writes 0x2E and blue 0x2B. Gain doubling is inverted in
    // 0x35: false writes 1, true writes 0.
    EXPECT_EQ(rig.writes(), (Writes{{0x2D, 7}, {0x2C, 7}, {0x2E, 9}, {0x2B, 11}, {0x35, 1}, {0x35, 0}}));
    // 18 is the red maximum; the refused 19 writes nothing.
    EXPECT_THROW(rig.set(PROPID_CAM_GAIN_RED_I, 19), KxPropertyError);
    EXPECT_TRUE(rig.writes().empty());

    Rig mono;
    mono.init(true);
    mono.set(PROPID_CAM_GAIN_MONOCHROME_I, 12);
    // One monochrome gain writes all four gain registers and is copied into the red and blue
    // record fields; the same value again writes nothing.
    EXPECT_EQ(mono.writes(), (Writes{{0x2B, 12}, {0x2C, 12}, {0x2D, 12}, {0x2E, 12}}));
    EXPECT_EQ(value(mono.current().gainRed), 12);
    EXPECT_EQ(value(mono.current().gainBlue), 12);
    mono.set(PROPID_CAM_GAIN_MONOCHROME_I, 12);
    EXPECT_TRUE(mono.writes().empty());
}

// ---- anti-blooming voltage ----

TEST(KhwMT9V403, AntiBloomingVoltageThroughTheDac)
{
    Rig rig;
    // Presets DAC port 0 before init, completing the transfer, so init has a voltage to read back.
    rig.dac.setVoltage(1.25f, KhwDacPort(0)).checkPending();
    rig.init(false, 0);
    // init reads the voltage the DAC holds.
    EXPECT_FLOAT_EQ(value(rig.current().antiBloomingVoltage), 1.25f);
    rig.set(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, 0.5f).checkPending();
    // 0.5 × 4095 / 2.5 rounds to 819; the DAC path writes no sensor register.
    EXPECT_EQ(rig.dacModel.code(0), uint32_t(0.5 * 4095 / 2.5 + 0.5));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F), 0.5f);
    EXPECT_TRUE(rig.writes().empty());

    // Without a DAC entry the voltage is not published and shows its default.
    Rig none;
    none.init();
    // 0.4 is the factory default.
    EXPECT_FLOAT_EQ(value(none.current().antiBloomingVoltage), 0.4f);

    // A port the DAC does not have: the DAC's error.
    Rig bad;
    try {
        bad.init(false, 1);
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& e) {
        // rfind(..., 0) == 0 checks that the message starts with the DAC's text.
        EXPECT_EQ(std::string(e.what()).rfind("Selected I2C DAC port does not exist!", 0), 0u) << e.what();
    }
}

// ---- configuration and re-initialisation ----

TEST(KhwMT9V403, ConfigurationSetBetweenStopAndRun)
{
    Rig rig;
    rig.init(false, 0);
    // A copy of the kept index-0 record is edited here and handed back whole.
    KhwMT9V403::tConfig record = rig.current();
    record.exposure.setValue(30.0f);
    record.gainRed.setValue(5);
    record.gainGreen.setValue(6);
    record.gainBlue.setValue(7);
    record.gainDoubling.setValue(false);
    record.hblank.setValue(100);
    record.vblank.setValue(40);
    record.antiBloomingVoltage.setValue(1.0f);
    // Index 0 applies the record between a stop and a restart. Each gain reaches its register
    // (green to both), doubling false becomes 0x35 = 1, the blanks go to 0x05 and 0x06, and 1.0 V
    // becomes DAC code 1638.
    rig.sensor.setValue(0, record).get<KhwTransfer>().checkPending();
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w.front(), Write(0x0E, 1));
    EXPECT_EQ(w.back(), Write(0x0E, 0));
    for (const Write& x : {Write(0x2E, 5), Write(0x2D, 6), Write(0x2C, 6), Write(0x2B, 7), Write(0x35, 1),
                           Write(0x05, 100), Write(0x06, 40)})
        EXPECT_TRUE(contains(w, x)) << std::hex << x.first;
    EXPECT_EQ(rig.dacModel.code(0), uint32_t(1.0 * 4095 / 2.5 + 0.5));
    EXPECT_FALSE(rig.sensor.isReinitActive());

    // New defaults reach both records; nothing is written.
    record.vblank.setValue(77);
    // Index 1 only replaces defaults, in both kept records, and returns an empty transfer with no
    // register writes.
    EXPECT_TRUE(rig.sensor.setValue(1, record).isEmpty());
    EXPECT_EQ(rig.current().vblank.getDefault(), 77);
    EXPECT_EQ(rig.sensor.getrConfig(1).vblank.getDefault(), 77);
    EXPECT_TRUE(rig.writes().empty());

    record.gainGreen.setValue(30);
    // Green 30 is out of range; the throw still leaves the reinit flag clear.
    EXPECT_THROW(rig.sensor.setValue(0, record), KxPropertyError);
    EXPECT_FALSE(rig.sensor.isReinitActive());
}

TEST(KhwMT9V403, ReinitRestoresWindowModeAndRecord)
{
    Rig rig;
    rig.init();
    TimingSink timing;
    AttribsSink attribs;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&timing);
    rig.sensor.KuPropertyInterface::tAttribsChangedSource::connect(&attribs);

    // No window set yet: reinit programs none.
    rig.sensor.reinit();
    Writes w = rig.writes();
    EXPECT_FALSE(contains(w, Write(0x01, 2)));
    EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KhwMT9V403::kUnsetRoi);

    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(10, 20, 320, 240));
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER));
    rig.set(PROPID_CAM_GAIN_BLUE_I, 11);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 30.0f);
    rig.writes();
    timing.count = 0;
    attribs.count = 0;
    // reinit replays the kept window, mode, gains and exposure between a stop and a restart,
    // holding back the timing and attribute signals. Both fire again on the next ordinary change.
    rig.sensor.reinit();
    EXPECT_EQ(timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    w = rig.writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), Write(0x0E, 1));
    EXPECT_EQ(w.back(), Write(0x0E, 0));
    EXPECT_TRUE(contains(w, Write(0x01, 22)));
    EXPECT_TRUE(contains(w, Write(0x07, 4)));
    EXPECT_TRUE(contains(w, Write(0x2B, 11)));
    EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KuRect<int>(10, 20, 320, 240));
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), 30.0f);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    EXPECT_GT(timing.count, 0);
    EXPECT_GT(attribs.count, 0);
}

TEST(KhwMT9V403, ReinitCleansUpWhenItThrows)
{
    Rig rig;
    rig.init();
    TimingSink timing;
    AttribsSink attribs;
    rig.sensor.KhwCamSensorInterface::tTimingChangedSource::connect(&timing);
    rig.sensor.KuPropertyInterface::tAttribsChangedSource::connect(&attribs);
    // A kept value the property refuses when it is applied again.
    rig.current().gainBlue.setValue(30);
    timing.count = 0;
    attribs.count = 0;
    EXPECT_THROW(rig.sensor.reinit(), KxPropertyError);
    // Even after the throw the reinit flag is cleared, and the later exposure change shows the
    // signals are back.
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_EQ(timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 20.0f);
    EXPECT_GT(timing.count, 0);
    EXPECT_GT(attribs.count, 0);
}

// ---- the record ----

namespace {

using namespace sensortest;

SensorConfig readRecord(const Bytes& bytes)
{
    // Reads over the colour factory record, so missing or rejected fields take colour defaults.
    return readRecordOver(bytes, KhwMT9V403Configs::factoryConfigColour());
}

// Exposure, red, green, blue, gain doubling, hblank, vblank and anti-blooming voltage: 96 bits.
const std::vector<uint32_t> kWidths = {32, 5, 5, 5, 1, 8, 8, 32};

} // namespace

TEST(KhwMT9V403Configs, FactoryRecords)
{
    SensorConfig colour = KhwMT9V403Configs::factoryConfigColour();
    SensorConfig mono = KhwMT9V403Configs::factoryConfigMonochrome();
    EXPECT_EQ(value(colour.exposure), -1.0f);
    EXPECT_EQ(colour.gainGreen.getDefault(), 4);
    EXPECT_EQ(mono.gainGreen.getDefault(), 3);
    EXPECT_EQ(value(mono.hblank), 169);
    EXPECT_EQ(KuConstPropertyReference(&mono.vblank).getMin<int>(), 1);
    EXPECT_FLOAT_EQ(colour.antiBloomingVoltage.getDefault(), 0.4f);
    EXPECT_TRUE(value(colour.gainDoubling));
    EXPECT_STREQ(KuConstPropertyReference(&colour.gainDoubling).getDescription(), "Gain Doubling");
    SensorConfig empty;
    EXPECT_FALSE(KuConstPropertyReference(&empty.gainRed).isWritable());
    EXPECT_EQ(SensorConfig::serializableName(), "mt9v403");
}

TEST(KhwMT9V403Configs, LayoutAndRoundTrip)
{
    SensorConfig record = KhwMT9V403Configs::factoryConfigColour();
    record.exposure.setValue(12.5f);
    record.gainRed.setValue(18);
    record.gainGreen.setValue(1);
    record.gainBlue.setValue(9);
    record.gainDoubling.setValue(false);
    record.hblank.setValue(255);
    record.vblank.setValue(35);
    record.antiBloomingVoltage.setValue(1.5f);
    const Bytes bytes = writeRecord(record);
    // 3 + 96 = 99 bits round up to 13 bytes, with (8 − 99 % 8) % 8 = 5 fill bits.
    ASSERT_EQ(bytes.size(), (3u + 96u + 7u) / 8u);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, kWidths, true);
    const std::vector<uint64_t> expected = {(8 - (3 + 96) % 8) % 8, 3 + 96, std::bit_cast<uint32_t>(12.5f), 18,
                                            1, 9, 0, 255, 35, std::bit_cast<uint32_t>(1.5f)};
    EXPECT_EQ(fields, expected);
    SensorConfig back = readRecord(bytes);
    EXPECT_EQ(value(back.exposure), 12.5f);
    EXPECT_EQ(value(back.gainRed), 18);
    EXPECT_FALSE(value(back.gainDoubling));
    EXPECT_EQ(value(back.hblank), 255);
    EXPECT_EQ(value(back.antiBloomingVoltage), 1.5f);
}

TEST(KhwMT9V403Configs, OutOfRangeAndMissingFieldsTakeDefaults)
{
    SensorConfig record = KhwMT9V403Configs::factoryConfigColour();
    record.exposure.setValue(20.0f);
    record.gainRed.setValue(18);
    Bytes bytes = writeRecord(record);
    // Red gain 31 in its 5 bits (bits 35..39 of the file): beyond the maximum 18.
    bytes[4] = uint8_t(bytes[4] | 0xF8);
    SensorConfig back = readRecord(bytes);
    EXPECT_EQ(value(back.exposure), 20.0f);
    // 31 exceeds 18, so red falls back to the colour default 6 while exposure keeps its value.
    EXPECT_EQ(value(back.gainRed), 6);
    // Only exposure and red gain: the rest takes the defaults.
    bytes.resize(5);
    bytes[0] = uint8_t(bytes[0] & ~7u);
    back = readRecord(bytes);
    EXPECT_EQ(value(back.gainGreen), 4);
    EXPECT_EQ(value(back.vblank), 30);
    EXPECT_FLOAT_EQ(value(back.antiBloomingVoltage), 0.4f);
}

TEST(KhwMT9V403, MonochromeConfigurationSetGoesThroughTheMonochromeGain)
{
    Rig rig;
    rig.init(true);
    KhwMT9V403::tConfig record = rig.current();
    record.gainRed.setValue(1);
    // In monochrome the green value 9 drives all four registers, red included; the record's red 1
    // is overwritten and never written.
    record.gainGreen.setValue(9);
    rig.sensor.setValue(0, record);
    const Writes w = rig.writes();
    ASSERT_GE(w.size(), 5u);
    EXPECT_EQ(w.front(), Write(0x0E, 1));
    EXPECT_TRUE(contains(w, Write(0x2B, 9)));
    EXPECT_TRUE(contains(w, Write(0x2E, 9)));
    EXPECT_FALSE(contains(w, Write(0x2E, 1)));
    EXPECT_EQ(value(rig.current().gainRed), 9);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_MONOCHROME_I), 9);
}

TEST(KhwMT9V403, WriteFailuresStayInTheTransfer)
{
    Rig rig;
    rig.init();
    // Fails the next I/O operation, the one the gain write starts.
    rig.io.failOperation(rig.io.getOperationCount() + 1, 2);
    KhwTransfer t = rig.set(PROPID_CAM_GAIN_RED_I, 12);
    // The property keeps the new value; the failure shows only when the transfer is checked.
    EXPECT_EQ(rig.get<int>(PROPID_CAM_GAIN_RED_I), 12);
    EXPECT_THROW(t.checkPending(), KxIoError);
}
