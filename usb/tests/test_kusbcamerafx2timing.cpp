// KusbCameraFX2's packets to the firmware, the pixel clock, the property hooks, the sensor
// callbacks and the scan mouse's laser calibration.
#include "usb/tests/fx2cameraharness.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/files/kufileutils.h"
#include "foundation/core/kutruncate.h"
#include "hardware/khwcamsensorinterface.h"
#include "sim/laserdrivermodel.h"
#include "usb/kusbcamerafx2requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace usbtest;
using Cam = KusbCameraFX2Requests;

namespace {

// Fixture on top of Fx2CameraTest that reads back what the simulator received and drives camera
// and sensor properties.
class KusbCameraFX2TimingTest : public Fx2CameraTest
{
protected:
    // Returns the last packet logged for a request code, or an empty vector if none was sent since
    // the last clearPackets. Callers assert the size before indexing.
    std::vector<uint8_t> lastPacket(uint8_t request)
    {
        const auto sent = m_sim->getPackets(request);
        return sent.empty() ? std::vector<uint8_t>() : sent.back().data;
    }
    // Reads properties of the first sensor, as opposed to the camera's own properties used by set
    // and setEnum.
    KuPropertyReference sensorProperty(uint32_t id) { return m_camera->getSensor(0)->getPropertyReference(id); }
    // Turns a sensor property in milliseconds into whole microseconds, rounding to nearest: 1.2346
    // gives 1234.6 + 0.5 = 1235.1, which truncates to 1235.
    uint32_t us(uint32_t id) { return uint32_t(kuTruncI32(double(sensorProperty(id).get<float>()) * 1000.0 + 0.5)); }
    // Sets a camera property and calls checkPending on the work that set returned, before the test
    // reads the simulator's packets.
    void set(uint32_t id, float value)
    {
        KhwTransfer work;
        work.appendVariant(m_camera->getPropertyReference(id).set(value));
        work.checkPending();
    }
    // Same as set, for enumerated properties that take an unsigned long value.
    void setEnum(uint32_t id, unsigned long value)
    {
        KhwTransfer work;
        work.appendVariant(m_camera->getPropertyReference(id).set(value));
        work.checkPending();
    }
};

// Little-endian 32-bit read at byte offset at. It has no bounds check, so callers assert the
// packet size first.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Little-endian 16-bit read, under the same rule.
uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Counts the format updates a camera announces.
struct FormatListener : KuCallbackSink<KhwGrabUpdateFormatCallback>
{
    // Counts each call and returns an empty transfer, so the listener adds no work of its own.
    KhwTransfer onCallback(const KhwGrabUpdateFormatCallback&) override
    {
        ++calls;
        return KhwTransfer();
    }
    int calls = 0;
};

} // namespace

// ---- strobe

TEST(KusbCameraFX2StrobePhase, FramePeriodsAndTheirLimits)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case gives strobePhase a delay and a late time in microseconds plus a frame rate; at
    // 100 Hz one period is 10000 us. Delay 5000 with late 8000 gives -3000, and one period back
    // makes 7000. Delay 0 with late 25000 needs three periods back to reach 5000.
    const struct
    {
        uint32_t delay;
        uint32_t late;
        double rate;
        // With wrap false, a delay longer than one period stays as it is (25000). With wrap true,
        // it is reduced to 5000.
        bool wrap;
        uint32_t phase;
        uint8_t back;
        // At most three periods go back. Late 45000 would need five, so periodsBack stays 3, the
        // phase is still 5000 and clamped is set.
        bool clamped;
    } cases[] = {
        {5000, 0, 100.0, true, 5000, 0, false},
        {5000, 8000, 100.0, true, 7000, 1, false},
        {0, 25000, 100.0, true, 5000, 3, false},
        {0, 45000, 100.0, true, 5000, 3, true},
        {25000, 0, 100.0, true, 5000, 0, false},
        {25000, 0, 100.0, false, 25000, 0, false},
        {5000, 8000, 0.0, true, 0, 0, false},
        {5000, 0, 0.0, true, 5000, 0, false},
        {5000, 8000, nan, true, 0, 0, false},
        {5000, 8000, inf, true, 0, 0, false},
        {5000, 8000, -5.0, true, 0, 0, false},
        {5000, 8000, 1e9, true, 0, 0, false}, // the period rounds to 0
        {0, 4000000000u, 1.0, true, 0, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay << " " << c.late << " " << c.rate << " " << c.wrap);
        // A rate of 0, NaN, infinity, a negative rate, or one whose period rounds to 0 gives no
        // period. With late 8000 each of these yields phase 0, while rate 0 with late 0 keeps the
        // delay 5000. Late 4000000000 at 1 Hz is a whole number of 1000000 us periods, so the
        // phase is 0 and periodsBack is capped at 3.
        const KusbCameraFX2::tStrobePhase p = KusbCameraFX2::strobePhase(c.delay, c.late, c.rate, c.wrap);
        EXPECT_EQ(p.phase, c.phase);
        EXPECT_EQ(p.periodsBack, c.back);
        EXPECT_EQ(p.clamped, c.clamped);
    }
}

// Sets the polarity and a 0.5 ms width, turns the strobe on and sets delay 0. It then decodes
// STROBE_CONFIG: delay ticks at bytes 2-5, phase ticks at 6-9, width ticks at 10-13 and
// periodsBack at byte 14.
TEST_F(KusbCameraFX2TimingTest, StrobePacketLayout)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    ASSERT_TRUE(m_camera->isStrobeIlluminationSupported());
    setEnum(uint32_t(PROPID_CAM_STROBE_POLARITY_E), 0x21300001ul);
    set(uint32_t(PROPID_CAM_STROBE_WIDTH_F), 0.5f);
    KhwTransfer work;
    work.appendVariant(m_camera->getPropertyReference(uint32_t(PROPID_CAM_STROBE_ILLUMINATION_B)).set(true));
    work.checkPending();
    set(uint32_t(PROPID_CAM_STROBE_DELAY_F), 0.0f);

    const std::vector<uint8_t> packet = lastPacket(Cam::STROBE_CONFIG);
    ASSERT_EQ(packet.size(), 15u);
    // The late time is exp2vs plus trg2exp, each rounded to microseconds. With a delay of 0, any
    // positive late time forces at least one period back.
    const uint32_t late = us(PROPID_CAM_EXP2VS_TIME_F) + us(PROPID_CAM_TRG2EXP_TIME_F);
    ASSERT_GT(late, 0u);
    // The expected phase comes from strobePhase itself with the sensor's current frame rate, so
    // this test checks the packing rather than the phase arithmetic.
    const auto expected =
        KusbCameraFX2::strobePhase(0, late, sensorProperty(uint32_t(PROPID_CAM_FRAMERATE_F)).get<float>(), true);
    EXPECT_EQ(packet[0], 0x0F);
    EXPECT_EQ(packet[1], 0x81);
    EXPECT_EQ(le32(packet, 2), 0u);
    EXPECT_EQ(le32(packet, 6), expected.phase * 4) << "48 MHz: 4 ticks per microsecond";
    // A width of 0.5 ms is 500 us, i.e. 2000 ticks.
    EXPECT_EQ(le32(packet, 10), 500u * 4);
    EXPECT_GE(packet[14], 1) << "a delay shorter than the late time goes back";
    EXPECT_EQ(packet[14], expected.periodsBack);
}

// ---- trigger and synchronized free-running

TEST_F(KusbCameraFX2TimingTest, TriggerPacketLayout)
{
    // Bytes 6-9 of TRIGGER_CONFIG carry the frame period, 1000000 / rate rounded to microseconds,
    // times 4. At 50 fps that is 20000 us and 80000 ticks.
    openCamera(sim::CameraSpec::preset(0x0B12));
    m_camera->setTriggerMode(true, false, false, false, false).checkPending();
    setEnum(uint32_t(PROPID_CAM_TRIGGER_POLARITY_E), 0x21200001ul);
    set(uint32_t(PROPID_CAM_TRIGGER_DELAY_F), 1.5f);
    std::vector<uint8_t> packet = lastPacket(Cam::TRIGGER_CONFIG);
    ASSERT_EQ(packet.size(), 10u);
    EXPECT_EQ(packet[1], 1);
    // A trigger delay of 1.5 ms becomes 1500 us and 6000 ticks.
    EXPECT_EQ(le32(packet, 2), 1500u * 4);
    const double rate = sensorProperty(uint32_t(PROPID_CAM_FRAMERATE_F)).get<float>();
    EXPECT_EQ(le32(packet, 6), uint32_t(1000000.0 / rate + 0.5) * 4);

    // sequential: mode 4 with the sensor's snapshot insertion delay
    m_camera->setTriggerMode(false, false, true, false, false).checkPending();
    packet = lastPacket(Cam::TRIGGER_CONFIG);
    EXPECT_EQ(packet[1], 4);
    EXPECT_EQ(le32(packet, 2), us(PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F) * 4);
}

TEST_F(KusbCameraFX2TimingTest, SynchronizedFreeRunningPacketLayout)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    ASSERT_TRUE(m_camera->isSynchronizedFreeRunSupported());
    // Enables synchronized free-running, then clears the log so that the SYNC_CONFIG packet
    // checked is the one applySyncConfig sends.
    m_camera->setTriggerMode(false, false, false, true, false).checkPending();
    m_sim->clearPackets();
    m_camera->applySyncConfig().checkPending();
    const std::vector<uint8_t> packet = lastPacket(Cam::SYNC_CONFIG);
    ASSERT_EQ(packet.size(), 14u);
    // Computed in 64 bits: 48 * -late / 12 equals -4 * late, so a late time of 250 us gives -1000.
    const int64_t late = int64_t(us(PROPID_CAM_EXP2VS_TIME_F)) + us(PROPID_CAM_TRG2EXP_TIME_F);
    EXPECT_EQ(int32_t(le32(packet, 0)), int32_t(48 * -late / 12));
    const double rowTime = sensorProperty(uint32_t(PROPID_CAM_ROW_TIME_F)).get<float>();
    // Bytes 4-7 hold 65536 divided by rowTime * 48 * 83.333336, rounded to nearest.
    EXPECT_EQ(le32(packet, 4), uint32_t(65536.0 / (rowTime * 48.0 * double(83.333336f)) + 0.5));
    const KuPropertyReference vblank = sensorProperty(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
    // Bytes 8-13 are three 16-bit values: the minimum, maximum and current vblank duration.
    EXPECT_EQ(le16(packet, 8), vblank.getMin<int>());
    EXPECT_EQ(le16(packet, 10), vblank.getMax<int>());
    EXPECT_EQ(le16(packet, 12), vblank.get<int>());
}

TEST_F(KusbCameraFX2TimingTest, VsyncTimeoutIsSentOnlyWhenItChanges)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    m_sim->clearPackets();
    // The first call sends a TIMEOUT packet. Repeating 20.0 returns an empty transfer because
    // nothing changed.
    m_camera->setVsyncTimeout(20.0).checkPending();
    EXPECT_TRUE(m_camera->setVsyncTimeout(20.0).isEmpty());
    m_camera->setVsyncTimeout(0.1).checkPending(); // at least 1 ms
    const auto sent = m_sim->getPackets(Cam::TIMEOUT);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 4 * 79); // 4 x trunc(20 x 3.90625 + 1)
    EXPECT_EQ(sent[0].index, 0);
    // 0.1 ms is raised to 1 ms: trunc(1 x 3.90625 + 1) = 4, sent as 16.
    EXPECT_EQ(sent[1].value, 4 * 4);
}

TEST_F(KusbCameraFX2TimingTest, TimingChangeOfTheMt9v022WhileTriggered)
{
    const struct
    {
        uint16_t firmware;
        bool pulse;
    } cases[] = {{0x1190, true}, {0x1184, false}};
    // With firmware 0x1190, a timing change in trigger mode gives one TRIGGER packet of value 1.
    // Firmware 0x1184 sends a RESET instead and no such pulse.
    for (const auto& c : cases) {
        sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
        spec.firmware = c.firmware;
        openCamera(spec);
        m_camera->setTriggerMode(true, false, false, false, false).checkPending();
        m_sim->clearPackets();
        // Delivers the timing-changed callback directly, after the log was cleared, so only the
        // packets it causes are counted.
        m_camera->onCallback(KhwCamSensorTimingChanged(m_camera->getSensor(0).get(), {})).checkPending();
        size_t pulses = 0;
        for (const auto& p : m_sim->getPackets(Cam::TRIGGER))
            pulses += p.value == 1 ? 1 : 0;
        EXPECT_EQ(pulses, c.pulse ? 1u : 0u) << std::hex << c.firmware;
        EXPECT_EQ(m_sim->getPackets(Cam::RESET).size(), c.pulse ? 0u : 1u) << std::hex << c.firmware;
        // Closes the camera and unplugs the simulated device, so the next case opens from scratch.
        m_camera.reset();
        unplug(m_sim);
    }
}

// ---- pixel clock

TEST_F(KusbCameraFX2TimingTest, PixelClockChangeBelow10HzDoesNothing)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    FormatListener listener;
    // The listener counts the format updates the camera sends while its pixel clock is changed.
    camera.KhwGrabInterface::tUpdateFormatSource::connect(&listener);
    const float clock = camera.getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F)).get<float>();
    m_sim->getI2cBus().clearLog();
    // Setting the current clock, or one 0.000001 higher, returns empty work with no format update
    // and no I2C traffic.
    EXPECT_TRUE(camera.setPixelClock(clock).isEmpty());
    EXPECT_TRUE(camera.setPixelClock(clock + 0.000001f).isEmpty());
    EXPECT_EQ(listener.calls, 0);
    EXPECT_TRUE(m_sim->getI2cBus().getLog().empty());

    // A change of 2 goes through: one format update, I2C writes, and the sensor's own pixel clock
    // property follows the new value.
    camera.setPixelClock(clock - 2.0f).checkPending();
    EXPECT_EQ(listener.calls, 1);
    EXPECT_FALSE(m_sim->getI2cBus().getLog().empty());
    EXPECT_FLOAT_EQ(camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F)).get<float>(),
                    clock - 2.0f);
    // This camera exposes no valid reference frequency adjustment property.
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_REFERENCE_FREQ_ADJ_I)).isValid(), false);
    // The listener is a local variable, so it is unregistered before the test body ends.
    camera.KhwGrabInterface::tUpdateFormatSource::unregisterSink(&listener);
}

// ---- property hooks

TEST_F(KusbCameraFX2TimingTest, IlluminationOfTheFirstFamilies)
{
    // With illumination fitted on 0x0B03, opening first sends an IN request asking for its
    // presence, then a LIGHTING packet with value 1000 and index 1.
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B03);
    spec.illumination = true;
    openCamera(spec);
    auto sent = m_sim->getPackets(Cam::LIGHTING);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent[0].in) << "presence asked";
    EXPECT_EQ(sent[1].value, 1000) << "1000 Hz: a period of 1000 us";
    EXPECT_EQ(sent[1].index, 1);
    m_sim->clearPackets();
    set(uint32_t(PROPID_CAM_ILLUMINATION_INTENSITY_F), 0.5f);
    // Intensity 0.5 sends a single LIGHTING packet with index 0 and value 32767.
    sent = m_sim->getPackets(Cam::LIGHTING);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 32767);
    EXPECT_EQ(sent[0].index, 0);
    m_sim->clearPackets();
    // Closing the camera switches the light off with value 0.
    m_camera.reset();
    sent = m_sim->getPackets(Cam::LIGHTING);
    ASSERT_EQ(sent.size(), 1u) << "switched off at close";
    EXPECT_EQ(sent[0].value, 0);
}

TEST_F(KusbCameraFX2TimingTest, SignalSourceOfTheVideoBoardDrivesTheGpioOutput)
{
    // 0x0CC2 sets its GPIO output once at open, with request value 0x10 and data byte 0.
    openCamera(sim::CameraSpec::preset(0x0CC2));
    auto sent = m_sim->getPackets(Cam::GPIO);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x10);
    EXPECT_EQ(sent[0].data, std::vector<uint8_t>{0x00});
    const KuPropertyReference source = m_camera->getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_SIGNAL_SOURCE_E));
    ASSERT_TRUE(source.isValid());
    // The signal source drives the output byte: 0x10090001 gives 0x00, and 0x10090002 gives 0x10.
    for (unsigned long value : {0x10090002ul, 0x10090001ul}) {
        m_sim->clearPackets();
        KhwTransfer work;
        work.appendVariant(source.set(value));
        work.checkPending();
        m_bus->waitIdle(); // the output request is not waited for
        sent = m_sim->getPackets(Cam::GPIO);
        ASSERT_EQ(sent.size(), 1u) << std::hex << value;
        EXPECT_EQ(sent[0].data, std::vector<uint8_t>{uint8_t(value == 0x10090001ul ? 0x00 : 0x10)});
    }
}

// ---- laser calibration

TEST(KusbCameraFX2Laser, RangeCodes)
{
    // laserRangeCode and laserRangeIndex are inverse maps between range indexes 0-3 and the codes
    // 0x81, 0x00, 0x40 and 0xC0.
    const struct
    {
        uint32_t index;
        uint8_t code;
    } cases[] = {{0, 0x81}, {1, 0x00}, {2, 0x40}, {3, 0xC0}};
    for (const auto& c : cases) {
        EXPECT_EQ(KusbCameraFX2::laserRangeCode(c.index), c.code);
        EXPECT_EQ(KusbCameraFX2::laserRangeIndex(c.code), c.index);
    }
    KusbCameraFX2::tLaserCalibration calibration;
    calibration.range = {0, 3};
    calibration.power = {7, 200};
    // The 8-byte file holds range codes at bytes 0 and 4. Each power sits next to its bitwise
    // complement: 7 with 0xF8 at bytes 1-2, and 200 with 55 at bytes 5-6.
    const auto file = KusbCameraFX2::encodeLaserCalibration(calibration);
    EXPECT_EQ(file, (std::array<uint8_t, 8>{0x81, 7, 0xF8, 0x40, 0xC0, 200, 55, 0x00}));
    KusbCameraFX2::tLaserCalibration back;
    EXPECT_TRUE(KusbCameraFX2::parseLaserCalibration(KuDataBuffer<unsigned char>(8, file.data()), back));
    EXPECT_EQ(back.range, calibration.range);
    EXPECT_EQ(back.power, calibration.power);
    // Seven bytes are too short, so parsing fails.
    EXPECT_FALSE(KusbCameraFX2::parseLaserCalibration(KuDataBuffer<unsigned char>(7, file.data()), back));
}

TEST_F(KusbCameraFX2TimingTest, LaserCalibrationOfTheScanMouse)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0xC001);
    // The stored lcal gives range 0 code 0x81 with power 7 and range 1 code 0xC0 with power 9,
    // each power followed by its complement.
    spec.files["lcal"] = {0x81, 7, 0xF8, 0x7E, 0xC0, 9, 0xF6, 0x3F};
    KusbCameraFX2& camera = openCamera(spec);
    const KuPropertyReference range0 = camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_RANGE0_E));
    ASSERT_TRUE(range0.isValid());
    // Reads an enumerated property and returns the description of the property that its value
    // names.
    const auto text = [&](uint32_t id) {
        const unsigned long value = camera.getPropertyReference(id).get<unsigned long>();
        return std::string(camera.getPropertyReference(uint32_t(value)).getDescription());
    };
    EXPECT_EQ(text(uint32_t(PROPID_SM_LASER_CALIB_RANGE0_E)), "off");
    EXPECT_EQ(text(uint32_t(PROPID_SM_LASER_CALIB_RANGE1_E)), "4-10mA");
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_POWER0_I)).get<int>(), 7);
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_POWER1_I)).get<int>(), 9);
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_CAM_STROBE_POLARITY_E)).getMax<unsigned long>(),
              0x21300001ul);

    // The laser driver model sits on bus 1 at 0x28. reg(1, …) and reg(2, …) hold the values for
    // range 0 and range 1.
    auto* lasers = m_sim->chip<sim::LaserDriverModel>(1, 0x28);
    ASSERT_NE(lasers, nullptr);
    KhwTransfer work;
    work.appendVariant(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_B)).set(true));
    work.checkPending();
    // Turning calibration on sends LASER_CALIBRATION with data {0xFE, 0xFE} and loads both stored
    // range codes into register 0x9A.
    EXPECT_EQ(m_sim->getPackets(Cam::LASER_CALIBRATION).back().data, (std::vector<uint8_t>{0xFE, 0xFE}));
    EXPECT_EQ(lasers->reg(1, 0x9A), 0x81);
    EXPECT_EQ(lasers->reg(2, 0x9A), 0xC0);

    // Changing range 0 writes its new code 0x40 to 0x9A, power 7 to 0x9C and its complement 0xF8
    // to 0x9D.
    setEnum(uint32_t(PROPID_SM_LASER_CALIB_RANGE0_E), 0x21810002ul);
    EXPECT_EQ(lasers->reg(1, 0x9A), 0x40);
    EXPECT_EQ(lasers->reg(1, 0x9C), 7);
    EXPECT_EQ(lasers->reg(1, 0x9D), 0xF8);
    EXPECT_EQ(lasers->reg(1, 0x9F), 0x80);

    KhwTransfer off;
    off.appendVariant(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_B)).set(false));
    off.checkPending();
    // Turning calibration off sends LASER_CALIBRATION with value 1 and rewrites lcal under the
    // camera's memory path.
    EXPECT_EQ(m_sim->getPackets(Cam::LASER_CALIBRATION).back().value, 1);
    const KuDataBuffer<unsigned char> stored = kuReadFile(camera.getMemoryPath() + "/lcal");
    ASSERT_EQ(stored.getLength(), 8u);
    // The stored file now carries the new range 0 code, while the range 1 code 0xC0 stays at byte
    // 4.
    EXPECT_EQ(stored[0], 0x40);
    EXPECT_EQ(stored[3], 0x80);
    EXPECT_EQ(stored[4], 0xC0);
    // Once calibration is off, the power properties are read-only.
    EXPECT_FALSE(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_POWER0_I)).isWritable());
}

TEST_F(KusbCameraFX2TimingTest, MissingLaserCalibrationGivesDefaults)
{
    // Without an lcal file, range 0 reads 0x21810000 and power 1 reads 0.
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0xC001));
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_RANGE0_E)).get<unsigned long>(), 0x21810000ul);
    EXPECT_EQ(camera.getPropertyReference(uint32_t(PROPID_SM_LASER_CALIB_POWER1_I)).get<int>(), 0);
}
