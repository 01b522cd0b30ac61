// The MT9M413 driver against the simulated FPGA control memory and DACs: the control block decoded
// from each upload, exposure and frame rows with the stop-and-restart upload, window rows, the
// voltages published by DAC map, configuration sets, and its 121-bit record.
#include "hardware/sensors/khwmt9m413.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/transfers/kxioerror.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "foundation/records/tests/pythonbitfields.h"
#include "hardware/khwdac6573.h"
#include "hardware/khwfpgadesigns.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/tests/sensortestrig.h"
#include "sim/fpgacontrolmemory.h"
#include "sim/i2cbus.h"
#include "sim/i2cdacs.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cstdint>
#include <vector>

using KhwMT9M413Configs::SensorConfig;

namespace {

using namespace sensortest;

// So n rows last n × 6.6 µs, the scale behind every exposure and frame-rate expectation below.
constexpr float kClock = 20.0f; // MHz: a row of 132 clocks lasts 6.6 us
constexpr uint32_t kBlockOffset = 16; // the Qkv design keeps the block in registers 8 to 14

using Block = sim::Mt9m413Block;

Block decode(const std::vector<uint8_t>& image)
{
    return sim::decodeMt9m413Block(image, kBlockOffset);
}

// Two simulated DAC6573 chips at 0x4C and 0x4D on bus 0, driven by dacA and dacB, with the
// sensor's control block going to the Qkv design in the simulated FPGA memory. The memory, design
// and host are built from members declared above them, so this declaration order must be kept.
struct Rig : CheckedPropertyAccess<Rig>
{
    Rig() : dacModelA(0), dacModelB(1), dacA(5.0f, 0), dacB(5.0f, 1)
    {
        bus.attach(0, 0x4C, dacModelA);
        bus.attach(0, 0x4D, dacModelB);
        host.connectI2cDevice(dacA, 0, 0);
        host.connectI2cDevice(dacB, 0, 0);
        sensor.setFpgaDesign(&design);
    }

    // Every voltage on a DAC port except those listed.
    KhwMT9M413::tDacChannels channels(std::vector<uint32_t> without = {})
    {
        return sensortest::mt9m413Channels(dacA, dacB, without);
    }

    void init(bool monochrome = false, std::vector<uint32_t> without = {})
    {
        // Maps every voltage except those in `without`, then clears both logs, so that tests see
        // only their own traffic.
        sensor.init(kClock, channels(without), monochrome);
        memory.clearLog();
        bus.clearLog();
    }

    std::vector<Block> uploads()
    {
        std::vector<Block> blocks;
        // Every control-memory write must be the whole 74-byte block at address 0; each one is
        // decoded in order, and the log is cleared.
        for (const sim::FpgaControlMemory::Write& w : memory.getWrites()) {
            EXPECT_EQ(w.address, 0u);
            EXPECT_EQ(w.bytes.size(), 74u);
            blocks.push_back(decode(w.bytes));
        }
        memory.clearLog();
        return blocks;
    }


    sim::SimIoManager io;
    sim::FpgaControlMemory memory{io, 244};
    KhwQkvFpgaDesign design{memory};
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::Dac6573Model dacModelA, dacModelB;
    KhwDac6573 dacA, dacB;
    KhwMT9M413 sensor;
};

} // namespace

TEST(KhwMT9M413, InitUploadsTheBlockAndPublishesMappedVoltages)
{
    KuTestLogCapture log;
    Rig rig;
    // Before init, the sensor already reports its identity and exposure, but no voltage or Bayer
    // orientation.
    EXPECT_EQ(rig.sensor.getSensorClass(), 0x500u);
    EXPECT_EQ(rig.sensor.getSensorType(), 0x501u);
    EXPECT_EQ(rig.sensor.getBitsPerPixel(), 10);
    EXPECT_TRUE(rig.sensor.isSensorFlagA());
    EXPECT_FALSE(rig.sensor.isSensorFlagB());
    EXPECT_TRUE(rig.has(PROPID_CAM_EXPOSURE_TIME_F));
    EXPECT_TRUE(rig.has(PROPID_CAM_DARK_OFFSET_B));
    EXPECT_FALSE(rig.has(PROPID_CAM_VLP_VOLTAGE_F));
    EXPECT_FALSE(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));

    // Maps every voltage except Vref4.
    rig.sensor.init(kClock, rig.channels({PROPID_CAM_VREF4_VOLTAGE_F}), false);
    const std::vector<Block> blocks = rig.uploads();
    ASSERT_EQ(blocks.size(), 1u); // the FPGA was stopped: one upload
    const Block& b = blocks[0];
    EXPECT_EQ(b.constants, (std::array<uint8_t, 4>{0, 1, 0, 0x7F}));
    EXPECT_EQ(b.run, 1);
    EXPECT_EQ(b.darkOffset, 0);
    EXPECT_EQ(b.firstRow, 0);
    EXPECT_EQ(b.lastRow, 1023);
    // 2273 rows are 2273 × 6.6 µs ≈ 15.0 ms, and 3273 frame rows give about 46.3 fps.
    EXPECT_EQ(b.exposureRows, 2273);
    EXPECT_EQ(b.frameRows, 3273);
    // Register 8 holds block bytes 0 and 1 (0, 1) as 0x0100.
    EXPECT_EQ(rig.memory.reg(8), 0x0100); // bytes 0, 1 of the block at register 8, little-endian

    // The factory exposure -1 becomes the time of 2273 rows.
    EXPECT_NEAR(rig.get<float>(PROPID_CAM_EXPOSURE_TIME_F), 2273 * 0.0066, 1e-3);
    EXPECT_NEAR(rig.get<float>(PROPID_CAM_FRAMERATE_F), 1.0 / (3273 * 6.6e-6), 1e-2);
    EXPECT_EQ(rig.get<float>(PROPID_CAM_PIXEL_CLOCK_F), kClock);
    EXPECT_TRUE(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
    // Only mapped voltages become properties, so Vref4 stays unpublished.
    EXPECT_TRUE(rig.has(PROPID_CAM_VLP_VOLTAGE_F));
    EXPECT_TRUE(rig.has(PROPID_CAM_VRST_PIX_VOLTAGE_F));
    EXPECT_FALSE(rig.has(PROPID_CAM_VREF4_VOLTAGE_F));
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "I Exposure: 2273   Frame time: 3273"), log.lines.end());
}

// DACs that were never set read back 0.0 V, below the range of six voltages: init starts every
// voltage inside its range, setting a published one's DAC and an unpublished one as data.
TEST(KhwMT9M413, InitStartsEveryVoltageInsideItsRange)
{
    Rig rig;
    rig.init(false, {PROPID_CAM_VLP_VOLTAGE_F, PROPID_CAM_VREF4_VOLTAGE_F});
    SensorConfig& current = rig.sensor.getrConfig(0);
    const struct
    {
        const char* name;
        float value;
        KhwI2cDac* dac; // null: not published
        int port;
    } cases[] = {
        {"VLP", 0.5f, nullptr, 0},    {"Vref1", 0.2f, &rig.dacA, 1}, {"Vref2", 0.3f, &rig.dacA, 2},
        {"Vref4", 0.0f, nullptr, 3},  {"VLN1", 0.8f, &rig.dacB, 0},  {"VLN2", 0.8f, &rig.dacB, 1},
        {"Dark offset", 0.0f, &rig.dacB, 2}, {"Vrst", 2.2f, &rig.dacB, 3},
    };
    std::vector<float> values;
    // Voltages come in forEachVoltage order, which the case table follows. raw reads the stored
    // value whether or not it is published.
    current.forEachVoltage([&](auto& v) { values.push_back(khwprop::raw(v)); });
    ASSERT_EQ(values.size(), std::size(cases));
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FLOAT_EQ(values[i], cases[i].value);
        if (cases[i].dac) {
            EXPECT_FLOAT_EQ(cases[i].dac->getVoltage(KhwDacPort(cases[i].port)), cases[i].value);
        }
    }
    EXPECT_EQ(rig.dacModelA.code(0), 0u); // the unpublished VLP's port was not written
}

TEST(KhwMT9M413, MonochromeHasNoBayerOrientation)
{
    Rig rig;
    rig.init(true);
    EXPECT_FALSE(rig.has(PROPID_CAM_BAYER_PATTERN_ORIENTATION_E));
    EXPECT_TRUE(rig.get<bool>(PROPID_CAM_MONOCHROME_MODE_B));
}

// 10 ms / 6.6 µs ≈ 1515 rows, with frame rows = rows + 1000 = 2515; a changed frame length means a
// stop upload (run 0), then a restart (run 1). 1 ms gives 152 rows, and 1152 frame rows are raised
// to the 1290 minimum. 1.1 ms gives 167 rows with the frame length unchanged, so there is a single
// running upload. Every case, even the one with no upload, sends one timing notification.
TEST(KhwMT9M413, ExposureSetsRowsAndStopsTheSensorWhileTheFrameLengthChanges)
{
    Rig rig;
    rig.init();
    TimingSink timing;
    static_cast<KhwCamSensorInterface::tTimingChangedSource&>(rig.sensor).connect(&timing);
    struct Case
    {
        float ms;
        uint16_t rows, frameRows;
        std::vector<uint8_t> runs; // the run byte of each upload
    };
    const Case cases[] = {
        {10.0f, 1515, 2515, {0, 1}},
        {1.0f, 152, 1290, {0, 1}},
        {1.1f, 167, 1290, {1}},    // frame length kept at its minimum: one upload
        {1.1f, 167, 1290, {}},     // the same rows: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        timing.count = 0;
        rig.set(PROPID_CAM_EXPOSURE_TIME_F, c.ms);
        const std::vector<Block> blocks = rig.uploads();
        ASSERT_EQ(blocks.size(), c.runs.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].run, c.runs[i]);
            EXPECT_EQ(blocks[i].exposureRows, c.rows);
            EXPECT_EQ(blocks[i].frameRows, c.frameRows);
        }
        EXPECT_EQ(rig.sensor.getExposureRows(), c.rows);
        EXPECT_EQ(timing.count, 1);
        EXPECT_NEAR(rig.get<float>(PROPID_CAM_FRAMERATE_F), 1.0 / (c.frameRows * 6.6e-6), 1e-2);
    }
}

TEST(KhwMT9M413, VerticalBlankDarkOffsetAndWindow)
{
    Rig rig;
    rig.init();
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    rig.uploads();

    // A 2000-row blank gives 1515 + 2000 = 3515 frame rows, uploaded after a stop.
    rig.set(PROPID_CAM_VBLANK_DURATION_I, 2000);
    std::vector<Block> blocks = rig.uploads();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().frameRows, 3515);
    EXPECT_EQ(blocks.front().run, 0);

    // The dark offset alone changes no frame length, so it takes one upload.
    rig.set(PROPID_CAM_DARK_OFFSET_B, true);
    blocks = rig.uploads();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].darkOffset, 1);

    // The first and last rows are inclusive: height 100 at y 0 spans rows 0 to 99, and at y 924 it
    // spans rows 924 to 1023.
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 0, 1280, 100));
    blocks = rig.uploads();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().firstRow, 0);
    EXPECT_EQ(blocks.back().lastRow, 99);
    rig.set(PROPID_CAM_ROI_RECT_I, KuRect<int>(0, 924, 1280, 100));
    blocks = rig.uploads();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().firstRow, 924);
    EXPECT_EQ(blocks.back().lastRow, 1023);
}

TEST(KhwMT9M413, ResetSwitchesTheRunByte)
{
    Rig rig;
    rig.init();
    // Stopping readout and then resetting give exactly two uploads, with run byte 0 and then 1.
    rig.sensor.setReadoutActive(false).checkPending();
    rig.sensor.reset(7).checkPending();
    const std::vector<Block> blocks = rig.uploads();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].run, 0);
    EXPECT_EQ(blocks[1].run, 1);
}

TEST(KhwMT9M413, DesignWithoutControlBlockRegisterGetsNothing)
{
    Rig rig;
    // A design with no block locator receives no memory writes, yet the sensor still keeps its
    // rows (1515). A sensor with no design writes nothing either.
    KhwWqzFmtFpgaDesign noBlock(rig.memory);
    ASSERT_EQ(noBlock.locatorK(), nullptr);
    rig.sensor.setFpgaDesign(&noBlock);
    rig.sensor.init(kClock, {}, false);
    rig.set(PROPID_CAM_EXPOSURE_TIME_F, 10.0f);
    rig.set(PROPID_CAM_DARK_OFFSET_B, true);
    EXPECT_TRUE(rig.memory.getLog().empty());
    EXPECT_EQ(rig.sensor.getExposureRows(), 1515); // the block is kept all the same

    KhwMT9M413 noDesign;
    noDesign.init(kClock, {}, false);
    EXPECT_TRUE(rig.memory.getLog().empty());
}

TEST(KhwMT9M413, InitThrowsTheUploadFailure)
{
    Rig rig;
    // The first simulated operation, the block upload, is made to fail; init must throw it as a
    // KxIoError.
    rig.io.failOperation(1, 31);
    EXPECT_THROW(rig.sensor.init(kClock, {}, false), KxIoError);
}

TEST(KhwMT9M413, VoltagesGoToTheirDacOnly)
{
    Rig rig;
    rig.init(false, {PROPID_CAM_VREF4_VOLTAGE_F});
    // VLP is on DAC A port 0, Vrst on DAC B port 3.
    rig.set(PROPID_CAM_VLP_VOLTAGE_F, 2.5f);
    EXPECT_EQ(rig.dacModelA.code(0), 32768u);
    EXPECT_FLOAT_EQ(rig.get<float>(PROPID_CAM_VLP_VOLTAGE_F), 2.5f);
    rig.set(PROPID_CAM_VRST_PIX_VOLTAGE_F, 2.5f);
    EXPECT_EQ(rig.dacModelB.code(3), 32768u);
    EXPECT_TRUE(rig.memory.getLog().empty()); // voltages never touch the block

    // A configuration set writes seven DACs, none for the unmapped Vref4.
    rig.bus.clearLog();
    SensorConfig record = rig.sensor.getrConfig(0);
    record.forEachVoltage([](auto& v) { v.setValue(v.getDefault()); });
    record.vref4.setValue(1.5f);
    record.vln1.setValue(0.9f);
    rig.sensor.setValue(0, record).get<KhwTransfer>().checkPending();
    EXPECT_EQ(rig.bus.getLog().size(), 7u);
    EXPECT_EQ(rig.dacModelA.code(3), 0u); // Vref4's port of DAC A
    EXPECT_TRUE(rig.dacModelA.isPoweredDown(3));
    EXPECT_EQ(rig.dacB.getVoltage(KhwDacPort(0)), 0.9f);

    // New defaults reach the defaults and current records, nothing is written.
    rig.bus.clearLog();
    // Set 1 only updates defaults: an empty transfer, no bus traffic, and set 0's default follows.
    record.vblank.setValue(1234);
    EXPECT_TRUE(rig.sensor.setValue(1, record).isEmpty());
    EXPECT_EQ(rig.sensor.getrConfig(1).vblank.getDefault(), 1234);
    EXPECT_EQ(rig.sensor.getrConfig(0).vblank.getDefault(), 1234);
    EXPECT_TRUE(rig.bus.getLog().empty());
}

// ---- the record ----

namespace {

using namespace sensortest;

SensorConfig readRecord(const Bytes& bytes)
{
    return readRecordOver(bytes, KhwMT9M413Configs::factoryConfig());
}

// Exposure float, 16-bit vblank, 1-bit dark offset, then eight 9-bit voltages: 32 + 16 + 1 + 72 =
// 121 bits.
const std::vector<uint32_t> kWidths = {32, 16, 1, 9, 9, 9, 9, 9, 9, 9, 9};

} // namespace

TEST(KhwMT9M413Configs, FactoryRecordLayout)
{
    SensorConfig factory = KhwMT9M413Configs::factoryConfig();
    EXPECT_EQ(SensorConfig::serializableName(), "mt9m413");
    EXPECT_FLOAT_EQ(factory.vrstPix.getDefault(), 2.7f);
    EXPECT_STREQ(KuConstPropertyReference(&factory.vrstPix).getDescription(), "Vrst (Pixel Array Supply) Voltage");
    const Bytes bytes = writeRecord(factory);
    // 124 bits round up to 16 bytes, with (8 − 124 % 8) % 8 = 4 padding bits.
    ASSERT_EQ(bytes.size(), (3u + 121u + 7u) / 8u);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, kWidths, true);
    // The factory exposure −1.0 is the float bits 0xBF800000, vblank is 1000, and the dark offset
    // and all eight voltage fields are written as 0.
    const std::vector<uint64_t> expected = {(8 - (3 + 121) % 8) % 8, 3 + 121, 0xBF800000u, 1000, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fields, expected);
}

TEST(KhwMT9M413Configs, VoltagesRoundTripInHundredths)
{
    SensorConfig record = KhwMT9M413Configs::factoryConfig();
    record.exposure.setValue(12.5f);
    record.vblank.setValue(30000);
    record.darkOffset.setValue(true);
    record.vlp.setValue(2.7f);
    record.vref4.setValue(0.25f);
    record.vrstPix.setValue(2.29f);
    const Bytes bytes = writeRecord(record);
    const std::vector<uint64_t> fields = zeltest::fieldsByPython(bytes, kWidths, true);
    // Voltages are stored in hundredths: 2.7 V as 270, 0.25 V as 25, 2.29 V as 229.
    const std::vector<uint64_t> expected = {(8 - (3 + 121) % 8) % 8, 3 + 121, std::bit_cast<uint32_t>(12.5f),
                                            30000, 1, 270, 0, 0, 25, 0, 0, 0, 229};
    EXPECT_EQ(fields, expected);
    SensorConfig back = readRecord(bytes);
    EXPECT_EQ(value(back.exposure), 12.5f);
    EXPECT_EQ(value(back.vblank), 30000);
    EXPECT_TRUE(value(back.darkOffset));
    EXPECT_FLOAT_EQ(value(back.vlp), 2.7f);
    EXPECT_FLOAT_EQ(value(back.vref4), 0.25f);
    EXPECT_FLOAT_EQ(value(back.vrstPix), 2.29f);
    // Vref1 0 lies below its minimum 0.2: the default replaces it.
    EXPECT_FLOAT_EQ(value(back.vref1), 1.0f);
}
