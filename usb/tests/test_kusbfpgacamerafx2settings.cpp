// KusbFpgaCameraFX2: settings into the FPGA's registers, the clock and the sensors.
#include "usb/tests/fpgagrabharness.h"

#include "foundation/core/kusystem.h"
#include "foundation/log/tests/levellogcapture.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "sim/wordregchip.h"
#include "usb/kusbfpgacamerafx2encodings.h"

#include <gtest/gtest.h>

#include <vector>

using namespace usbtest;
using Enc = KusbFpgaCameraFX2Encodings;

namespace {

// Fixture for the camera's settings tests; its helpers write a property and then wait, so each
// register check that follows sees the value that write produced.
class KusbFpgaCameraFX2SettingsTest : public FpgaGrabTest
{
protected:
    // Applies the property's set through a KhwTransfer, checks it for a pending failure, then
    // waits for the simulated bus to go idle; without that wait, reg() could be read before the
    // FPGA word was written.
    template <class T>
    void set(uint32_t id, const T& value)
    {
        KhwTransfer work;
        work.appendVariant(m_grab->getPropertyReference(id).set(value));
        work.checkPending();
        m_bus->waitIdle();
    }
    // Reads a float property of sensor 0, the only sensor these tests look at.
    float sensorFloat(uint32_t id) { return m_grab->getSensor(0)->getPropertyReference(id).get<float>(); }
    double clock() { return double(m_grab->getFpgaClockMHz()); }
    uint32_t sensorResets()
    {
        // The number of writes to register 0x0C of the simulated sensor chip serves as the count
        // of sensor resets; a chip of any other type yields 0, so a later "greater than" check
        // would fail rather than pass.
        auto* chip = dynamic_cast<sim::WordRegChip*>(m_sim->getSensorChip());
        return chip ? uint32_t(chip->getWrites(0x0C).size()) : 0;
    }
};

TEST_F(KusbFpgaCameraFX2SettingsTest, ExternalTriggerDelayAndTimeoutInFpgaTicks)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    // The literal 60 expected below holds only at this clock, so the test stops here if the preset
    // runs the FPGA elsewhere.
    ASSERT_NEAR(clock(), 23.0, 0.05);
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    set(uint32_t(PROPID_CAM_TRIGGER_POLARITY_E), static_cast<unsigned long>(PROPID_CAM_TRIGGER_POLARITY_NEG_EDGE));
    set(uint32_t(PROPID_CAM_TRIGGER_DELAY_F), 1.0f);
    EXPECT_EQ(reg(35), 60) << "word 3 of the trigger/strobe block: 1 ms";
    // The same word is also checked against the encoding helper, so a change on either side shows
    // up.
    EXPECT_EQ(reg(35), Enc::ticks(1.0, clock()));
    const float timeout = camera.getPropertyReference(uint32_t(PROPID_CAM_TRIGGER_TIMEOUT_F)).get<float>();
    // The expected timeout word is built from the camera's current timeout plus 1.0 ms rather than
    // a fixed number, so it holds whatever default the preset gives.
    EXPECT_EQ(reg(36), Enc::triggerTimeoutWord(double(timeout) + 1.0, clock()));
    // The trigger flags are the high byte of word 32; each check below masks one field of it, and
    // 0x0C is a two-bit polarity index.
    const uint8_t triggerByte = uint8_t(reg(32) >> 8);
    EXPECT_EQ(triggerByte & 0x02, 0x02) << "external trigger";
    EXPECT_EQ(triggerByte & 0x0C, 0x04) << "polarity index 1";
    EXPECT_EQ(triggerByte & 0x80, 0x80) << "a sensor of class 0x600 on port 0";
    EXPECT_EQ(triggerByte & 0x40, 0) << "no update in progress after the write";
}

TEST_F(KusbFpgaCameraFX2SettingsTest, FreeRunningStrobeGoesBackWholeFramesIntoThePortWord)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    set(uint32_t(PROPID_CAM_STROBE_POLARITY_E), static_cast<unsigned long>(PROPID_CAM_STROBE_POLARITY_POS));
    set(uint32_t(PROPID_CAM_STROBE_WIDTH_F), 2.0f);
    // late is the sum of the sensor's exposure-to-vsync and trigger-to-exposure times, and period
    // is one frame in ms from the frame rate, e.g. 50 fps gives 20 ms.
    const double late = double(sensorFloat(uint32_t(PROPID_CAM_EXP2VS_TIME_F))) +
                        double(sensorFloat(uint32_t(PROPID_CAM_TRG2EXP_TIME_F)));
    const double period = 1000.0 / double(sensorFloat(uint32_t(PROPID_CAM_FRAMERATE_F)));
    // The delay of late minus half a period is only meaningful when late exceeds half a frame.
    ASSERT_GT(late, period / 2);
    // half a frame before the late time: one frame later
    const float delay = float(late - period / 2);
    set(uint32_t(PROPID_CAM_STROBE_DELAY_F), delay);
    // strobePhase splits the requested delay into whole frames and a remainder; word 33 gets the
    // remainder in ticks and the frame count lands in bits 7-8 of port word 9.
    const Enc::tStrobePhase phase = Enc::strobePhase(double(delay), late, period);
    ASSERT_EQ(phase.frameOffset, 1u);
    EXPECT_EQ(reg(33), Enc::ticks(phase.delayMs, clock())) << "the delay one frame later";
    EXPECT_EQ(reg(34), Enc::ticks(2.0, clock()));
    EXPECT_EQ(reg(32) & 0xFF, 1) << "pulse, high-active";
    EXPECT_EQ(reg(9) & 0x0180, 0x0080) << "n = 1 in bits 7-8 of port word 0";
    EXPECT_EQ(reg(9) & 0x8004, 0x8004) << "the port's other bits stay";

    set(uint32_t(PROPID_CAM_STROBE_POLARITY_E), static_cast<unsigned long>(PROPID_CAM_STROBE_POLARITY_DISABLED));
    // Disabling the strobe clears both the mode byte and the frame count while the port's other
    // bits remain.
    EXPECT_EQ(reg(32) & 0xFF, 0);
    EXPECT_EQ(reg(9) & 0x0180, 0);
    EXPECT_EQ(reg(9) & 0x8004, 0x8004);
    (void)camera;
}

TEST_F(KusbFpgaCameraFX2SettingsTest, IlluminationLevelFollowsTheGrabOrGoesOutAtOnce)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0x00F2));
    struct Case
    {
        float intensity;
        bool followsGrab;
        uint16_t level;
        uint16_t registerValue;
    };
    // Intensity scales to a 16-bit level by truncation: 0.5 gives 32767 and 0.25 gives 16383; when
    // the level follows the grab, word 4 keeps the previous case's 65535, so the cases depend on
    // their order.
    const Case cases[] = {{0.5f, false, 32767, 32767}, {1.0f, false, 65535, 65535}, {0.25f, true, 16383, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intensity);
        // The flag is set on the member directly before each property write.
        camera.m_illuminationFollowsGrab = c.followsGrab;
        set(uint32_t(PROPID_CAM_ILLUMINATION_INTENSITY_F), c.intensity);
        EXPECT_EQ(camera.getIlluminationLevel(), c.level);
        EXPECT_EQ(reg(4), c.registerValue) << "control word 4";
    }
    // Starting the grab sends the stored 16383, and ending it writes 0.
    camera.cameraPrepareRead(0, 0).checkPending();
    EXPECT_EQ(reg(4), 16383) << "the level goes out when grabbing starts";
    camera.grabTerminate(0).checkPending();
    EXPECT_EQ(reg(4), 0) << "and off when it stops";
}

// For each product the clock is first set to 20 MHz so that 18 MHz is a real change; the interface
// bit must then be set only on the MT9V403 board, while the reference adjustment is -6576 on both.
TEST_F(KusbFpgaCameraFX2SettingsTest, PixelClockFromEighteenMegahertzNeedsTheFastInterfaceBit)
{
    struct Case
    {
        uint16_t productId;
        sim::CameraSpec::tChip::eKind chip;
        bool fast;
    };
    for (const Case c : {Case{0xFC06, sim::CameraSpec::tChip::MT9V403, true},
                         Case{0xFC12, sim::CameraSpec::tChip::MT9V022, false}}) {
        SCOPED_TRACE(std::to_string(c.productId));
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(c.productId);
        spec.chips[0].kind = c.chip;
        if (c.chip == sim::CameraSpec::tChip::MT9V403) {
            // its reset-level DAC beside the clock synthesiser
            sim::CameraSpec::tChip dac;
            dac.kind = sim::CameraSpec::tChip::DAC5571;
            dac.port = 2;
            spec.chips.push_back(dac);
        }
        FpgaGrabCamera& camera = openGrabCamera(spec);
        camera.setPixelClock(20.0f).checkPending();
        camera.setPixelClock(18.0f).checkPending();
        EXPECT_EQ((reg(8) >> 8) & 0x04, c.fast ? 0x04 : 0) << "interface byte 1 bit 2";
        EXPECT_EQ(khwprop::raw(camera.getrPxClockConfig(KhwCamConfigs::CURRENT).referenceAdjust), -6576);
        EXPECT_EQ(reg(5) & 0x0002, 0) << "run stays as it was (off)";

        // Clearing the FPGA logs first leaves only what a repeated, unchanged setting sends in the
        // token log, which must be nothing.
        m_sim->getFpga().clearLogs();
        EXPECT_TRUE(camera.setPixelClock(18.0f).isEmpty()) << "already on the output";
        m_bus->waitIdle();
        EXPECT_TRUE(m_sim->getFpga().getTokenLog().empty());
    }
}

TEST_F(KusbFpgaCameraFX2SettingsTest, PixelClockChangeWhileRunningRestoresTheRunBit)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    // Preparing and reading one image sets the run bit 0x0002 of word 5, which the assert
    // confirms.
    camera.cameraPrepareRead(0, 0).checkPending();
    KuDataBuffer<unsigned char> image(engine().imageBytes(0), static_cast<unsigned char>(0));
    camera.readImageData(0, image).checkPending();
    ASSERT_EQ(reg(5) & 0x0002, 2);
    // The stop counter must rise by exactly one: the clock change clears the run bit once and sets
    // it again, and at least one camera reset follows.
    const uint32_t stops = engine().getCounters().stops;
    camera.setPixelClock(21.0f).checkPending();
    EXPECT_EQ(engine().getCounters().stops, stops + 1) << "run cleared around the clock change";
    EXPECT_EQ(reg(5) & 0x0002, 2) << "and set again";
    EXPECT_GE(engine().getCounters().cameraResets, 1u);
}

TEST_F(KusbFpgaCameraFX2SettingsTest, TimingNotificationWithoutSensorReinitialisesPortZero)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    camera.setTriggerMode(false, true, false, false, false).checkPending();
    m_bus->waitIdle();
    const uint32_t before = sensorResets();
    // The notification names no sensor and carries an empty payload; the count of sensor resets
    // must still rise after it.
    camera.onCallback(KhwCamSensorTimingChanged(nullptr, KhwCamSensorTimingChangedPayload{})).checkPending();
    m_bus->waitIdle();
    EXPECT_GT(sensorResets(), before) << "port 0's sensor was re-initialised";
}

TEST_F(KusbFpgaCameraFX2SettingsTest, DeserializerWaitEndsAfterTenSoftTriggersWithBoundedSleeps)
{
    sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
    spec.files["feat"] = {0x7F}; // the sensor sits behind a serializer
    FpgaGrabCamera& camera = openGrabCamera(spec);
    // Static, so the capture-free lambda given as the sleep hook can reach it; cleared first
    // because a static survives between runs of the test.
    static std::vector<uint32_t> sleeps;
    sleeps.clear();
    kuSetSleepHook([](uint32_t ms) { sleeps.push_back(ms); });
    // With the lock lost, preparing the read must send exactly ten soft triggers, each followed by
    // one sleep of a frame's length from frameSleepMs, and the grab must start anyway.
    engine().loseLock(1);
    const uint32_t triggers = engine().getCounters().softTriggers;
    camera.cameraPrepareRead(0, 0).checkPending();
    m_bus->waitIdle();
    EXPECT_EQ(engine().getCounters().softTriggers, triggers + 10);
    const uint32_t frameMs = Enc::frameSleepMs(double(sensorFloat(uint32_t(PROPID_CAM_FRAMERATE_F))));
    EXPECT_EQ(sleeps, std::vector<uint32_t>(10, frameMs));
    EXPECT_TRUE(camera.isGrabActive()) << "it goes on without the lock";
}

} // namespace

namespace {

TEST_F(KusbFpgaCameraFX2SettingsTest, SettingTheDesignPropertyLoadsTheDesign)
{
    // The third argument opens the camera with no design loaded, which the assert confirms.
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12), {}, FC::DESIGN_UNPROGRAMMED);
    ASSERT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::NONE);
    set(uint32_t(PROPID_CAM_FPGA_DESIGN_E), static_cast<unsigned long>(FC::DESIGN_GRABBER_ONLY));
    // Setting the design property alone must load the grabber-only design into the simulated FPGA
    // and leave it at status 6, the running status.
    EXPECT_EQ(m_sim->getFpga().getDesignKind(), sim::FpgaDesignKind::GQX);
    EXPECT_NE(camera.getDesign(), nullptr);
    EXPECT_EQ(m_sim->getFpga().getStatus(), 6);
}

} // namespace
