// The HV7131/HV7141 driver against the simulated 8-bit register chip: identification from the
// power-on window, integration in clocks or lines, vertical blank in lines and pixels, the window,
// the frame-rate maximum, re-initialisation without notifications, and its 91-bit record.
#include "hardware/sensors/khwhv71x1.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/core/kxbase.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "sim/byteregchip.h"
#include "sim/i2cbus.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using KhwHV71x1Configs::SensorConfig;

namespace {

using namespace sensortest;

// A simulated HV71x1 chip on bus 0 at the chip's address, reached through the simulated host. The
// sensor's timing notifications are counted in `timing`. The host is built from `io` and `bus` in
// its initialiser, so those two must stay declared above it.
struct Rig : CheckedPropertyAccess<Rig>
{
    explicit Rig(sim::ByteRegChip c = sim::ByteRegChip::hv7131()) : chip(std::move(c))
    {
        bus.attach(0, sim::ByteRegChip::HV71X1_ADDRESS, chip);
        host.connectI2cDevice(sensor, 0, 0);
        // The cast picks the timing-changed source out of the sensor's bases before the counting
        // sink is connected.
        static_cast<KhwCamSensorInterface::tTimingChangedSource&>(sensor).connect(&timing);
    }

    // Type 0 lets init identify the chip from its registers, and a nonzero type is taken as given.
    // The log and the timing count are cleared last, so each test sees only its own writes and
    // notifications.
    void init(bool monochrome = false, uint32_t type = 0, uint8_t fullWindow = 0)
    {
        sensor.init(12.0f, type, monochrome, fullWindow);
        sensor.setPixelClock(12.0f);
        bus.clearLog();
        timing.count = 0;
    }

    // The sensor's register writes since the log was cleared, one entry per register.
    Writes writes()
    {
        // Only writes to the HV71x1's address count, one byte per register.
        return busWrites(bus, {1, WriteLog::ONLY, sim::ByteRegChip::HV71X1_ADDRESS});
    }


    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::ByteRegChip chip;
    KhwHV71x1 sensor;
    TimingSink timing;
};

} // namespace

// Each chip model must be recognised from what it reports: HV7131 gives type 0x101 and 648×488,
// HV7141 gives 0x102 and 812×612. The type stays 0 until init runs, and detection must also log
// its line. Colour gains and the vertical blank are published, the monochrome gain is not.
TEST(KhwHV71x1, PowerOnWindowIdentifiesTheChip)
{
    struct Case
    {
        sim::ByteRegChip chip;
        uint32_t type;
        KuSize<int> size;
        const char* line;
    };
    Case cases[] = {
        {sim::ByteRegChip::hv7131(), 0x101, KuSize<int>(648, 488), "I KhwHV71x1::init detected camera type: HV7131"},
        {sim::ByteRegChip::hv7141(), 0x102, KuSize<int>(812, 612), "I KhwHV71x1::init detected camera type: HV7141"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.type);
        KuTestLogCapture log;
        Rig rig(c.chip);
        EXPECT_EQ(rig.sensor.getSensorType(), 0u);
        rig.init();
        EXPECT_EQ(uint32_t(rig.sensor.getSensorType()), c.type);
        EXPECT_EQ(rig.sensor.getSensorClass(), 0x100u);
        EXPECT_EQ(rig.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), c.size);
        // Identification reads register 0x10 exactly once.
        EXPECT_EQ(rig.chip.getReadCount(0x10), 1u);
        EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), c.line), log.lines.end());
        EXPECT_TRUE(rig.has(PROPID_CAM_GAIN_RED_I));
        EXPECT_TRUE(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
        EXPECT_FALSE(rig.has(PROPID_CAM_GAIN_MONOCHROME_I));
        EXPECT_TRUE(rig.has(PROPID_CAM_VBLANK_DURATION_I));
    }

    // A given type reads nothing.
    Rig given;
    // A given type skips the read entirely and still yields that model's sensor size.
    given.init(false, 0x102);
    EXPECT_EQ(given.chip.getReadCount(0x10), 0u);
    EXPECT_EQ(given.get<KuSize<int>>(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>(812, 612));
}

TEST(KhwHV71x1, UnknownWindowThrows)
{
    // A window pattern that matches neither model makes init throw, and no gain or blank property
    // is published afterwards.
    Rig rig(sim::ByteRegChip::hv71x1({0, 1, 0, 1, 1, 0, 1, 0}));
    try {
        rig.sensor.init(12.0f, 0, false, 0);
        FAIL() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KhwHV71x1::init couldn't identify camera type");
    }
    EXPECT_FALSE(rig.has(PROPID_CAM_GAIN_RED_I));
    EXPECT_FALSE(rig.has(PROPID_CAM_VBLANK_DURATION_I));
}

TEST(KhwHV71x1, InitThrowsTheIdentificationReadFailure)
{
    Rig rig;
    // The first simulated operation, the identification read, is made to fail; init must pass the
    // failure on as a KxIoError.
    rig.io.failOperation(1, 31);
    EXPECT_THROW(rig.sensor.init(12.0f, 0, false, 0), KxIoError);
}

// The ROI default, the 1-of-9 window, the blank-line maximum and the red-gain default depend on
// the chip, the colour mode and the full-window flag. The current ROI is (3, 3, 641, 482) in every
// case. The control shadow is 2 for monochrome and 0 for colour.
TEST(KhwHV71x1, WindowDefaultsByChipAndFullWindow)
{
    struct Case
    {
        sim::ByteRegChip chip;
        bool monochrome;
        uint8_t full;
        KuRect<int> roiDefault, roi1of9;
        int linesMax;
        int redDefault;
    };
    Case cases[] = {
        {sim::ByteRegChip::hv7131(), false, 1, {4, 4, 642, 482}, {12, 4, 624, 480}, 100, 58},
        {sim::ByteRegChip::hv7131(), false, 0, {4, 4, 640, 480}, {12, 4, 624, 480}, 100, 58},
        {sim::ByteRegChip::hv7141(), false, 1, {6, 6, 802, 602}, {22, 6, 768, 600}, 80, 48},
        {sim::ByteRegChip::hv7141(), true, 1, {6, 6, 800, 600}, {22, 6, 768, 600}, 80, 50},
        {sim::ByteRegChip::hv7141(), true, 0, {6, 2, 800, 608}, {22, 6, 768, 600}, 80, 50},
    };
    for (Case& c : cases) {
        // Gives each case a distinct label, e.g. 642 wide with full window traces as 6421, 800
        // wide without it as 8000.
        SCOPED_TRACE(c.roiDefault.width() * 10 + c.full);
        Rig rig(c.chip);
        rig.init(c.monochrome, 0, c.full);
        EXPECT_EQ(rig.ref(PROPID_CAM_ROI_RECT_I).getDefault<KuRect<int>>(), c.roiDefault);
        EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KuRect<int>(3, 3, 641, 482));
        EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I), c.roi1of9);
        EXPECT_EQ(rig.ref(PROPID_CAM_VBLANK_DURATION_I).getMax<int>(), c.linesMax);
        // The red default agrees between set 2 and the current set 0.
        EXPECT_EQ(rig.sensor.getrConfig(2).gainRed.getDefault(), c.redDefault);
        EXPECT_EQ(rig.sensor.getrConfig(0).gainRed.getDefault(), c.redDefault);
        EXPECT_EQ(rig.has(PROPID_CAM_GAIN_MONOCHROME_I), c.monochrome);
        EXPECT_EQ(rig.sensor.getControlShadow(), c.monochrome ? 2 : 0);
    }
}

TEST(KhwHV71x1, ExposureInClocksAndLines)
{
    Rig rig;
    rig.init();
    // init applied 500 lines of 648 clocks as clocks: 27 ms at 12 MHz.
    EXPECT_EQ(rig.sensor.getModeShadow(), 5);
    EXPECT_EQ(rig.sensor.getIntegrationShadow(), 324000u);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), 27.0f);

    // 10 ms at 12 MHz is 120000 clocks, 0x01D4C0, written most significant first to 0x25–0x27 with
    // one timing notification. Setting the same value again writes nothing.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    EXPECT_EQ(rig.writes(), (Writes{{0x25, 0x01}, {0x26, 0xD4}, {0x27, 0xC0}}));
    EXPECT_EQ(rig.timing.count, 1);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    EXPECT_TRUE(rig.writes().empty());

    // 1500 ms is 18,000,000 clocks, beyond 0xFFFFFF: register 0x01 switches to lines.
    const uint32_t lines = (18000000u + 324u) / 648u;
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 1500.0f);
    EXPECT_EQ(rig.writes(), (Writes{{0x01, 0x04}, {0x25, lines >> 16}, {0x26, (lines >> 8) & 0xFF}, {0x27, lines & 0xFF}}));
    // In line mode the effective clocks are the line count times 648, not the requested
    // 18,000,000.
    EXPECT_EQ(rig.sensor.getIntegrationClocks(), lines * 648u);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 1500.0f);
    EXPECT_TRUE(rig.writes().empty());

    // The divider halves the clock: 1500 ms fit in clocks again, 10 ms are 60000 clocks.
    rig.set(PROPID_CAM_MASTER_CLOCK_DIVIDER_I, 1);
    EXPECT_EQ(rig.writes(), (Writes{{0x28, 1}, {0x01, 0x05}, {0x25, 9000000 >> 16}, {0x26, (9000000 >> 8) & 0xFF},
                                    {0x27, 9000000 & 0xFF}}));
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    // 10 ms at 6 MHz is 60000 clocks, 0x00EA60.
    EXPECT_EQ(rig.writes(), (Writes{{0x25, 0x00}, {0x26, 0xEA}, {0x27, 0x60}}));
}

TEST(KhwHV71x1, VerticalBlankInLinesAndPixels)
{
    Rig rig;
    rig.init();
    // 3240 is 0x0CA8, split over 0x22 and 0x23. Only the first two writes are checked because more
    // may follow.
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 5); // 5 x 648 = 3240 pixels
    Writes w = rig.writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(Writes(w.begin(), w.begin() + 2), (Writes{{0x22, 0x0C}, {0x23, 0xA8}}));
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VBLANK_DURATION_PIXELS_I), 3240);

    rig.sensor.setMinVBlankPixels(200).checkPending();
    rig.writes();
    // Zero lines would be zero pixels, which is raised to the 200-pixel minimum, written as 0x00,
    // 0xC8.
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 0); // the pixel minimum, not 0
    w = rig.writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(Writes(w.begin(), w.begin() + 2), (Writes{{0x22, 0x00}, {0x23, 200}}));

    // Pixels set the lines' value by division.
    rig.set(PROPID_CAM_VBLANK_DURATION_PIXELS_I, 1300);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VBLANK_DURATION_I), 2);
}

// After switching to snapshot-triggered readout, the blank registers hold only the 300-pixel
// minimum (0x012C), not 5 lines. Later line changes write nothing and notify nothing, yet the
// pixel property still follows them: 7 × 648 = 4536.
TEST(KhwHV71x1, SnapshotTriggeredKeepsTheBlankOffTheChip)
{
    Rig rig;
    rig.init();
    rig.sensor.setMinVBlankPixels(300).checkPending();
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 5);
    rig.set(PROPID_CAM_READOUT_MODE_E, static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED));
    Writes w = rig.writes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(Writes(w.begin(), w.begin() + 2), (Writes{{0x22, 0x01}, {0x23, 0x2C}})); // the minimum 300
    rig.timing.count = 0;
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 7);
    EXPECT_TRUE(rig.writes().empty());
    EXPECT_EQ(rig.timing.count, 0);
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VBLANK_DURATION_PIXELS_I), 7 * 648);
}

TEST(KhwHV71x1, WindowWritesAndTimingOnlyForNewHeight)
{
    Rig rig;
    rig.init();
    // The y, x, height and width go out as 16-bit pairs in that order: 3, 5, 482 = 0x01E2, 641 =
    // 0x0281. The height equals the previous one, so there is no timing notification.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(5, 3, 641, 482));
    EXPECT_EQ(rig.writes(), (Writes{{0x10, 0}, {0x11, 3}, {0x12, 0}, {0x13, 5}, {0x14, 0x01}, {0x15, 0xE2},
                                    {0x16, 0x02}, {0x17, 0x81}}));
    EXPECT_EQ(rig.timing.count, 0);
    const float rateBefore = rig.get<float>(PROPID_CAM_FRAMERATE_F);
    // Only a new height (240) changes the frame time: one notification and a higher frame rate.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(5, 3, 641, 240));
    EXPECT_EQ(rig.writes().size(), 8u);
    EXPECT_EQ(rig.timing.count, 1);
    EXPECT_GT(rig.get<float>(PROPID_CAM_FRAMERATE_F), rateBefore);
}

TEST(KhwHV71x1, GainsResetLevelAndBias)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_GAIN_RED_I, 40);
    rig.set(PROPID_CAM_GAIN_GREEN_I, 41);
    rig.set(PROPID_CAM_GAIN_BLUE_I, 42);
    rig.set(PROPID_CAM_RESET_LEVEL_ADJ_I, 50);
    rig.set(PROPID_CAM_PIXEL_BIAS_ADJ_I, 5);
    // Each setting writes its own register in the order set: red 0x31, green 0x32, blue 0x33,
    // reset level 0x30, bias 0x34.
    EXPECT_EQ(rig.writes(), (Writes{{0x31, 40}, {0x32, 41}, {0x33, 42}, {0x30, 50}, {0x34, 5}}));

    Rig mono(sim::ByteRegChip::hv7141());
    mono.init(true);
    // Monochrome init sets control register 0x02 to 2. The monochrome gain is written only to the
    // green register, but the red and blue values in the current set follow it.
    EXPECT_EQ(mono.chip.getRegister(0x02), 2);
    mono.set(PROPID_CAM_GAIN_MONOCHROME_I, 33);
    EXPECT_EQ(mono.writes(), (Writes{{0x32, 33}}));
    EXPECT_EQ(mono.sensor.getrConfig(0).gainRed.getValue(), 33);
    EXPECT_EQ(mono.sensor.getrConfig(0).gainBlue.getValue(), 33);
}

TEST(KhwHV71x1, PixelClockPublishesTheMaximalFrameRate)
{
    Rig rig;
    rig.init();
    ASSERT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    // Simultaneous master: 482 rows x (648 + 0) + 1 pixel minimum.
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_FRAMERATE_MAX_F), float(12e6 / (482.0 * 648 + 1)));
    // A zero pixel clock withdraws the maximum, and any nonzero clock publishes it again.
    rig.sensor.setPixelClock(0.0f);
    EXPECT_FALSE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
    rig.sensor.setPixelClock(6.0f);
    EXPECT_TRUE(rig.has(PROPID_CAM_FRAMERATE_MAX_F));
}

TEST(KhwHV71x1, StartLevelReadReadsFromRegister57)
{
    // The simulated chip is given three start-level bytes, and the read must copy them into the
    // buffer in order.
    Rig rig(sim::ByteRegChip::hv7131({0x12, 0x34, 0x56}));
    rig.init();
    KuDataBuffer<unsigned char> levels(3u, static_cast<unsigned char>(0));
    rig.sensor.startLevelRead(levels).checkPending();
    EXPECT_EQ(levels.getConstPtr()[0], 0x12);
    EXPECT_EQ(levels.getConstPtr()[2], 0x56);
}

// After exposure, red gain, ROI height and blank minimum are changed, reinit must put them back on
// the chip and keep the properties unchanged, without sending a timing or attribute notification,
// and must end with reinitActive down. 10 ms leaves 0x01 and 0xC0 in 0x25 and 0x27, and height 240
// leaves 0 and 240 in 0x14 and 0x15.
TEST(KhwHV71x1, ReinitRestoresWithoutNotifications)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    rig.set(PROPID_CAM_GAIN_RED_I, 44);
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(5, 3, 641, 240));
    rig.sensor.setMinVBlankPixels(200).checkPending();
    rig.writes();
    rig.timing.count = 0;
    AttribsSink attribs;
    // Connected only after the set-up, so it counts reinit's notifications alone.
    static_cast<KuPropertyProvider::tAttribsChangedSource&>(rig.sensor).connect(&attribs);

    rig.sensor.reinit().checkPending();
    EXPECT_EQ(rig.timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_EQ(rig.chip.getRegister(0x31), 44);
    EXPECT_EQ(rig.chip.getRegister(0x25), 0x01);
    EXPECT_EQ(rig.chip.getRegister(0x27), 0xC0);
    EXPECT_EQ(rig.chip.getRegister(0x14), 0);
    EXPECT_EQ(rig.chip.getRegister(0x15), 240);
    EXPECT_EQ(rig.get<KuRect<int>>(PROPID_CAM_ROI_RECT_I), KuRect<int>(5, 3, 641, 240));
    EXPECT_EQ(rig.ref(PROPID_CAM_VBLANK_DURATION_PIXELS_I).getMin<int>(), 200);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), 10.0f);

    // A failed write of the returned work surfaces where the caller waits.
    rig.io.failOperation(rig.io.getOperationCount() + 1, 31);
    KhwTransfer pending = rig.sensor.reinit();
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_THROW(pending.checkPending(), KxIoError);
}

// When init's own waited write fails, reinit throws directly, but the flag must be down again,
// nothing may have been delivered, and a later exposure change must notify both sources again.
TEST(KhwHV71x1, ReinitCleansUpWhenInitThrows)
{
    Rig rig(sim::ByteRegChip::hv7141());
    rig.init(true);
    AttribsSink attribs;
    static_cast<KuPropertyProvider::tAttribsChangedSource&>(rig.sensor).connect(&attribs);
    // init's own write of the control register (monochrome) is waited for and throws.
    rig.io.failOperation(rig.io.getOperationCount() + 1, 31);
    EXPECT_THROW(rig.sensor.reinit(), KxIoError);
    EXPECT_FALSE(rig.sensor.isReinitActive());
    EXPECT_EQ(rig.timing.count, 0);
    EXPECT_EQ(attribs.count, 0);
    // Both sources work again.
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    EXPECT_EQ(rig.timing.count, 1);
    EXPECT_GT(attribs.count, 0);
}

// Set 1 takes new defaults: the transfer is empty, nothing is written, and set 0's defaults
// follow. The blank-line default becomes 6480 / 648 = 10.
TEST(KhwHV71x1, ConfigurationDefaultsAndMinimum)
{
    Rig rig;
    rig.init();
    SensorConfig record = rig.sensor.getrConfig(0);
    record.vblankPixels.setValue(6480);
    record.gainBlue.setValue(12);
    EXPECT_TRUE(rig.sensor.setValue(1, record).isEmpty());
    EXPECT_EQ(rig.sensor.getrConfig(1).gainBlue.getDefault(), 12);
    EXPECT_EQ(rig.sensor.getrConfig(0).gainBlue.getDefault(), 12);
    EXPECT_EQ(rig.ref(PROPID_CAM_VBLANK_DURATION_I).getDefault<int>(), 10);
    EXPECT_TRUE(rig.writes().empty());

    // Writing the same record into set 0 does reach the chip: blue 12 to 0x33, and the low byte of
    // 6480 (0x50) to 0x23.
    rig.sensor.setValue(0, record).get<KhwTransfer>().checkPending();
    const Writes w = rig.writes();
    EXPECT_NE(std::find(w.begin(), w.end(), Write{0x33, 12}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), Write{0x23, 6480 & 0xFF}), w.end());

    // A minimum above the value raises the value through the property.
    rig.sensor.setMinVBlankPixels(7000).checkPending();
    // A 7000-pixel minimum lifts the value from 6480 to 7000, while set 2 keeps its default 19440.
    EXPECT_EQ(rig.get<int>(PROPID_CAM_VBLANK_DURATION_PIXELS_I), 7000);
    EXPECT_EQ(rig.sensor.getrConfig(2).vblankPixels.getDefault(), 19440);
    EXPECT_EQ(rig.ref(PROPID_CAM_VBLANK_DURATION_PIXELS_I).getMin<int>(), 7000);
}

// ---- the record ----

namespace {

using namespace sensortest;

// Reads over the HV7131 factory record, so fields the reader leaves keep factory values.
SensorConfig readRecord(const Bytes& bytes)
{
    return readRecordOver(bytes, KhwHV71x1Configs::factoryConfigHV7131());
}

} // namespace

// The factory tables differ by chip and mode, and an empty record's gain is not writable. The
// record writes 91 bits after a 3-bit prefix, 12 bytes in all. Decoded, it gives the padding (8 −
// 94 % 8) % 8 = 2 and the count 94, then the exposure's float bits, one 6-bit field, one 3-bit
// field, three 6-bit gains of 30, and two 16-bit fields. 32 + 6 + 3 + 18 + 32 = 91.
TEST(KhwHV71x1Configs, FactoryTablesAndLayout)
{
    EXPECT_EQ(SensorConfig::serializableName(), "hv71x1");
    SensorConfig v7131 = KhwHV71x1Configs::factoryConfigHV7131();
    SensorConfig colour = KhwHV71x1Configs::factoryConfigHV7141Colour();
    SensorConfig mono = KhwHV71x1Configs::factoryConfigHV7141Monochrome();
    EXPECT_EQ(v7131.vblankPixels.getDefault(), 19440);
    EXPECT_EQ(colour.vblankPixels.getDefault(), 24360);
    EXPECT_EQ(colour.resetLevel.getValue(), 40);
    EXPECT_EQ(mono.gainGreen.getDefault(), 50);
    EXPECT_FLOAT_EQ(colour.exposure.getDefault(), 30.0f);
    SensorConfig empty;
    EXPECT_FALSE(KuConstPropertyReference(&empty.gainRed).isWritable());

    v7131.exposure.setValue(12.5f);
    v7131.hblank.setValue(65535);
    const Bytes bytes = writeRecord(v7131);
    ASSERT_EQ(bytes.size(), (3u + 91u + 7u) / 8u);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, {32, 6, 3, 6, 6, 6, 16, 16}, true);
    const std::vector<uint64_t> expected = {(8 - (3 + 91) % 8) % 8, 3 + 91, std::bit_cast<uint32_t>(12.5f),
                                            56, 2, 30, 30, 30, 65535, 3};
    EXPECT_EQ(fields, expected);
    SensorConfig back = readRecord(bytes);
    EXPECT_EQ(back.exposure.getValue(), 12.5f);
    // 65535, the largest 16-bit value, survives the round trip, and vblankPixels reads back as the
    // 3 that was written.
    EXPECT_EQ(back.hblank.getValue(), 65535);
    EXPECT_EQ(back.vblankPixels.getValue(), 3);
}

TEST(KhwHV71x1, ClockConversionSaturates)
{
    Rig rig;
    rig.init();
    // 10 ms × 12 MHz = 120000 clocks, and (120000 + 324) / 648 rounds to 185 lines.
    EXPECT_EQ(rig.sensor.exposureToClocks(10.0f), 120000u);
    EXPECT_EQ(rig.sensor.exposureToLines(10.0f), (120000u + 324u) / 648u);
    // Values a plain float-to-integer cast leaves undefined.
    EXPECT_EQ(rig.sensor.exposureToClocks(1e30f), uint32_t(INT32_MAX));
    EXPECT_EQ(rig.sensor.exposureToClocks(std::numeric_limits<float>::quiet_NaN()), 0u);
    EXPECT_EQ(rig.sensor.exposureToClocks(-5.0f), 0u);
}
