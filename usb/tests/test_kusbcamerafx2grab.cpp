// KusbCameraFX2 reading images from a simulated camera: read words, frames, triggers, stall
// reasons of the simulated faults, the camera requests and the shut-down.
#include "usb/tests/fx2cameraharness.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace usbtest;
using Cam = KusbCameraFX2Requests;

namespace {

// The frame size of the 0x0B12 preset's window, width times height;
// FreeRunningFramesCarryThePattern checks that the simulation streams exactly this many bytes.
constexpr uint32_t kFrameBytes = 752 * 480;

// Helpers that post reads through readImageData on sensor 0 and turn a failure into its generic
// code and the camera's stall reason.
class KusbCameraFX2GrabTest : public Fx2CameraTest
{
protected:
    // The word of the last read request.
    uint16_t lastReadWord()
    {
        const auto sent = m_sim->getPackets(Cam::READ);
        // 0xFFFF marks that no read request was sent, which keeps it apart from the stop word 0.
        return sent.empty() ? 0xFFFF : sent.back().value;
    }
    // One image read: posted, then finished with, on failure, its generic error code and the
    // camera's stall reason.
    struct tRead
    {
        // ok is set only when checkPending returns without throwing.
        bool ok = false;
        uint32_t code = 0;
        uint32_t reason = 0;
        KuDataBuffer<unsigned char> data;
        KhwTransfer transfer;
    };
    // Posting and finishing are separate steps, so a test can act between them, such as unplugging
    // or moving the clock while the read waits.
    tRead post(uint32_t bytes = kFrameBytes)
    {
        tRead r;
        r.data = KuDataBuffer<unsigned char>(bytes, static_cast<unsigned char>(0));
        r.transfer = m_camera->readImageData(0, r.data);
        return r;
    }
    void finish(tRead& r)
    {
        try {
            r.transfer.checkPending();
            r.ok = true;
        } catch (const KxIoError& e) {
            // errorCode is the generic transfer error, and the stall reason is the camera's own
            // reading of that same error.
            r.code = e.getTransferInfo().errorCode;
            r.reason = m_camera->getStallReason(e);
        }
    }
    tRead readImage(uint32_t bytes = kFrameBytes)
    {
        tRead r = post(bytes);
        finish(r);
        return r;
    }
    // True when the bytes are frame n of the simulation's pattern.
    static bool isFrame(const KuDataBuffer<unsigned char>& data, uint32_t frame)
    {
        // Every byte must equal patternByte(frame, i); an empty buffer counts as a match.
        for (uint32_t i = 0; i < data.getLength(); ++i)
            if (data[i] != sim::Fx2Camera::patternByte(frame, i))
                return false;
        return true;
    }
    // cameraPrepareRead is waited on, so the read request has reached the simulation when start
    // returns.
    void start(uint32_t stall = 0, uint32_t flags = 0) { m_camera->cameraPrepareRead(stall, flags).checkPending(); }
};

} // namespace

// ---- read words

TEST_F(KusbCameraFX2GrabTest, ReadWordsOfPrepareAndStop)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // Each case sets a mode, prepares, and checks the read word both as sent and as held by the
    // simulation: plain free running sends 0x0101, sequential sends the same 0x2001 as external
    // trigger, and synchronized free running with stall reason 4 falls back to 0x0101.
    const struct
    {
        std::array<bool, 4> modes; // external, soft, sequential, synchronized
        uint32_t stall;
        uint32_t flags;
        uint16_t word;
    } cases[] = {
        {{false, false, false, false}, 0, 0x000, 0x0101},
        {{false, false, false, false}, 0, 0x300, 0x0701},
        {{false, false, false, false}, 0, 0x100, 0x0301},
        {{false, false, false, false}, 0, 0x401, 0x0902},
        {{true, false, false, false}, 0, 0x000, 0x2001},
        {{false, true, false, false}, 0, 0x000, 0x1001},
        {{false, false, true, false}, 0, 0x000, 0x2001},
        {{false, false, false, true}, 0, 0x000, 0x4101},
        {{false, false, false, true}, 4, 0x000, 0x0101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        camera.setTriggerMode(c.modes[0], c.modes[1], c.modes[2], c.modes[3], false).checkPending();
        start(c.stall, c.flags);
        EXPECT_EQ(lastReadWord(), c.word);
        EXPECT_EQ(m_sim->getReadWord(), c.word);
    }

    camera.setTriggerMode(false, false, false, false, false).checkPending();
    // In free running, terminating with 6 sends 0x100, while terminating with 0 sends 0 and stops
    // the stream.
    camera.grabTerminate(6).checkPending();
    EXPECT_EQ(lastReadWord(), 0x100);
    start();
    camera.grabTerminate(0).checkPending();
    EXPECT_EQ(lastReadWord(), 0);
    EXPECT_FALSE(m_sim->isStreaming());
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    start();
    // Once triggered, terminating with 6 sends 0 as well.
    camera.grabTerminate(6).checkPending();
    EXPECT_EQ(lastReadWord(), 0) << "no simultaneous stop while triggered";
}

TEST_F(KusbCameraFX2GrabTest, PrepareWhileStreamingStopsFirst)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    start();
    m_sim->clearPackets();
    // Preparing while the stream runs first stops it with 0x100 and then sends the new word 0x101.
    start(6);
    const auto sent = m_sim->getPackets(Cam::READ);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 0x100);
    EXPECT_EQ(sent[1].value, 0x101);
}

TEST_F(KusbCameraFX2GrabTest, VsyncPacketsNeedTheFirmware)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x00C4);
    spec.serial = 3; // revision 1.00, one bus
    spec.firmware = 0x0105;
    // Revision 1.00 has no bus switch, so every chip moves to bus 0; this firmware has no VSYNC
    // packets, so flag 0x100 is refused.
    for (auto& chip : spec.chips)
        chip.port = 0;
    KusbCameraFX2& camera = openCamera(spec);
    ASSERT_FALSE(camera.hasVsyncPackets());
    EXPECT_EQ(thrownText([&] { camera.cameraPrepareRead(0, 0x100); })
                  .rfind("KusbCameraFX2::cameraPrepareRead VSYNC packetizing is not supported", 0),
              0u);
}

// ---- frames

TEST_F(KusbCameraFX2GrabTest, FreeRunningFramesCarryThePattern)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    EXPECT_EQ(camera.getMaxPacketSize(0), 512u);
    start();
    EXPECT_EQ(m_sim->getStreamGeometry().frameBytes(), kFrameBytes);
    // Frames are numbered from the start of streaming, so three reads get patterns 0, 1 and 2.
    for (uint32_t frame = 0; frame < 3; ++frame) {
        const tRead r = readImage();
        ASSERT_TRUE(r.ok) << frame;
        EXPECT_TRUE(isFrame(r.data, frame)) << frame;
    }
    EXPECT_EQ(m_sim->getFramesCompleted(), 3u);
}

TEST_F(KusbCameraFX2GrabTest, EveryProductDeliversTheWindowOfItsSensor)
{
    for (uint16_t product : sim::CameraSpec::presetProducts()) {
        SCOPED_TRACE(testing::Message() << std::hex << product);
        // Each preset opens with init; its stream width and height must equal the sensor's ROI,
        // and the read asks for exactly the stream's frame bytes.
        KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(product));
        const KuRect<int> roi =
            camera.getSensor(0)->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).get<KuRect<int>>();
        start();
        const sim::Fx2Camera::tGeometry window = m_sim->getStreamGeometry();
        EXPECT_EQ(window.width, uint32_t(roi.width()));
        EXPECT_EQ(window.height, uint32_t(roi.height()));
        const tRead r = readImage(window.frameBytes());
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(isFrame(r.data, 0));
        // The camera goes before its device, because the next iteration plugs a new one.
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbCameraFX2GrabTest, SoftTriggerSendsOneFrame)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    ASSERT_TRUE(camera.isSoftTriggerSupported());
    // Outside soft trigger mode, softTrigger returns an empty transfer.
    EXPECT_TRUE(camera.softTrigger().isEmpty()) << "soft trigger not active";
    camera.setTriggerMode(false, true, false, false, false).checkPending();
    start();
    KuDataBuffer<unsigned char> data(kFrameBytes, static_cast<unsigned char>(0));
    KhwTransfer read = camera.readImageData(0, data);
    // waitIdle lets every request reach the simulation, so an unfinished read really is waiting
    // for a trigger.
    m_bus->waitIdle();
    EXPECT_FALSE(read.isFinished()) << "no frame without a trigger";
    camera.softTrigger().checkPending();
    read.checkPending();
    EXPECT_EQ(read.getBytesTransferred(), kFrameBytes);
    // The soft trigger request goes out with value 0.
    EXPECT_EQ(m_sim->getPackets(Cam::TRIGGER).back().value, 0);
}

TEST_F(KusbCameraFX2GrabTest, SoftTriggerWithoutCapabilityThrows)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0CC1); // no soft trigger hardware
    KusbCameraFX2& camera = openCamera(spec);
    EXPECT_EQ(thrownText([&] { camera.softTrigger(); }).rfind("KusbCameraFX2::softTrigger not supported", 0), 0u);
}

TEST_F(KusbCameraFX2GrabTest, PacedFramesComeWithTheClock)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // One frame every 10 ms of the test clock.
    spec.framePeriodNs = 10'000'000;
    openCamera(spec);
    start();
    KuDataBuffer<unsigned char> data(kFrameBytes, static_cast<unsigned char>(0));
    KhwTransfer read = m_camera->readImageData(0, data);
    m_bus->waitIdle();
    EXPECT_FALSE(read.isFinished());
    // The frame is due after 10 ms of test clock, and tick lets the simulation deliver it.
    m_clock.advance(10'000'000);
    m_sim->tick();
    read.checkPending();
    EXPECT_TRUE(isFrame(data, 0));
}

// ---- faults and stall reasons

TEST_F(KusbCameraFX2GrabTest, FunctionErrorsGiveStallReasons)
{
    // The generic code is 2 in every case and the stall reason depends on the firmware: a VSYNC
    // timeout gives 4 on 0x1190 but 1 on 0x1141, a trigger timeout gives 6 on 0x1190 but 1 on
    // 0x1161, both not-ready codes give 11, and field sync loss and the unlisted sub-code 9 give
    // 1.
    const struct
    {
        uint16_t firmware;
        uint8_t subCode;
        uint32_t reason;
    } cases[] = {
        {0x1190, Cam::FUNCTION_VSYNC_TIMEOUT, 4},   {0x1141, Cam::FUNCTION_VSYNC_TIMEOUT, 1},
        {0x1190, Cam::FUNCTION_TRIGGER_TIMEOUT, 6}, {0x1161, Cam::FUNCTION_TRIGGER_TIMEOUT, 1},
        {0x1190, Cam::FUNCTION_FIELD_SYNC_LOST, 1}, {0x1190, Cam::FUNCTION_NOT_READY, 11},
        {0x1190, Cam::FUNCTION_NOT_READY_2, 11},    {0x1190, 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware << " sub-code " << int(c.subCode));
        sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
        spec.firmware = c.firmware;
        // Each case opens a fresh camera with its own firmware.
        openCamera(spec);
        start();
        m_sim->failNextFrame(c.subCode);
        const tRead r = readImage();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, 2u);
        EXPECT_EQ(r.reason, c.reason);
        m_camera.reset();
        unplug(m_sim);
    }
}

TEST_F(KusbCameraFX2GrabTest, FieldSyncLossOfTheVideoDecoder)
{
    openCamera(sim::CameraSpec::preset(0x0CC1));
    start();
    m_sim->failNextFrame(Cam::FUNCTION_FIELD_SYNC_LOST);
    // 720 × 576 × 2 is this preset's frame size; on the video decoder board, field sync loss gives
    // reason 5, not the 1 of the 0x0B12 board.
    EXPECT_EQ(readImage(720 * 576 * 2).reason, 5u);
}

TEST_F(KusbCameraFX2GrabTest, FifoOverflowWhenNoReadIsPosted)
{
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    spec.framePeriodNs = 10'000'000;
    openCamera(spec);
    start();
    m_bus->waitIdle();
    // 15 ms covers one 10 ms frame with no read posted, so that frame is lost.
    m_clock.advance(15'000'000);
    m_sim->tick();
    EXPECT_EQ(m_sim->getFramesLost(), 1u);
    const tRead r = readImage();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 2u);
    // The next read then fails with code 2 and stall reason 3.
    EXPECT_EQ(r.reason, 3u);
}

TEST_F(KusbCameraFX2GrabTest, NoDataEndsByTheDriversWatchdog)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // Free running, so the driver's watchdog timeout is not zero.
    camera.setTriggerMode(false, false, false, false, false).checkPending();
    const uint32_t timeout = driverTimeout();
    ASSERT_GT(timeout, 0u);
    start();
    m_sim->setNoData(true);
    tRead read = post();
    m_bus->waitIdle();
    // The clock moves two seconds past the timeout, given in nanoseconds, and the read ends with
    // code 5 and stall reason 1.
    m_clock.advance(int64_t(timeout + 2) * 1'000'000'000);
    finish(read);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.code, 5u);
    EXPECT_EQ(read.reason, 1u);
}

TEST_F(KusbCameraFX2GrabTest, ShortFrameEndsTheRead)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    start();
    // The simulation cuts the next frame short.
    m_sim->shortenNextFrame(1000);
    // the short packet ends the read early: a short transfer
    const tRead shortened = readImage();
    EXPECT_FALSE(shortened.ok);
    // The short frame finishes the read with code 4.
    EXPECT_EQ(shortened.code, 4u);
    // the next frame is whole again
    const tRead next = readImage();
    EXPECT_TRUE(next.ok);
    // The short frame used number 0, so the whole frame after it carries pattern 1.
    EXPECT_TRUE(isFrame(next.data, 1));
}

TEST_F(KusbCameraFX2GrabTest, UnplugInTheMiddleOfAFrame)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    start();
    // The frame stops after 4096 bytes, and the read stays open until the unplug.
    m_sim->stopNextFrameAfter(4096);
    tRead read = post();
    m_bus->waitIdle();
    ASSERT_EQ(m_sim->getFramesStarted(), 1u);
    EXPECT_FALSE(read.transfer.isFinished());
    unplug(m_sim);
    finish(read);
    EXPECT_FALSE(read.ok);
    // The unplug fails the read with code 3 and stall reason 1.
    EXPECT_EQ(read.code, 3u);
    EXPECT_EQ(read.reason, 1u);
    m_camera.reset(); // the camera is gone: nothing to switch off, no hang
}

// ---- requests

TEST_F(KusbCameraFX2GrabTest, TriggerTimeoutAt48MHz)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    // This needs a 48 MHz device and a firmware that times triggers itself.
    ASSERT_EQ(camera.getDeviceSpeedMHz(), 48);
    ASSERT_TRUE(camera.hasFirmwareTriggerTimeout());
    m_sim->clearPackets();
    setAndWait(camera, uint32_t(PROPID_CAM_TRIGGER_TIMEOUT_F), 5000.0f);
    const auto sent = m_sim->getPackets(Cam::TIMEOUT);
    ASSERT_EQ(sent.size(), 1u);
    // The count for 5000 is split as timeoutRequest splits it: the low 16 bits make value 0x312C,
    // and the next byte 0x01 with 1 makes index 0x0101.
    EXPECT_EQ(sent[0].value, 0x312C);
    EXPECT_EQ(sent[0].index, 0x0101);
    // For 0x123456 with 2: value 0x3456 is the low 16 bits, and index 0x1202 puts bits 16 to 23 in
    // the high byte and the second argument in the low byte.
    EXPECT_EQ(KusbCameraFX2::timeoutRequest(0x123456, 2), (std::array<uint16_t, 2>{0x3456, 0x1202}));
}

TEST_F(KusbCameraFX2GrabTest, ScanModeTimeoutOfTheScanMouse)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0xC001));
    const auto first = m_sim->getPackets();
    ASSERT_FALSE(first.empty());
    // The initial scan mode timeout goes out before any other camera request, with 2 in the low
    // byte of the index.
    EXPECT_EQ(first[0].request, Cam::TIMEOUT) << "sent before any other camera request";
    EXPECT_EQ(first[0].value, 0x3130);
    EXPECT_EQ(first[0].index, 0x0102);
    m_sim->clearPackets();
    setAndWait(camera, uint32_t(PROPID_SM_SCANMODE_TIMEOUT_F), 10000.0f);
    const auto sent = m_sim->getPackets(Cam::TIMEOUT);
    ASSERT_EQ(sent.size(), 1u);
    // 4 x trunc(10000 x 3.9062498 + 1) = 156252
    EXPECT_EQ(sent[0].value, 0x625C);
    // 156252 is 0x2625C, which splits into value 0x625C and index 0x0202.
    EXPECT_EQ(sent[0].index, 0x0202);
}

TEST_F(KusbCameraFX2GrabTest, LightingFrequencyRange)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    m_sim->clearPackets();
    // 99999 Hz is accepted with value 10 and index 1, and 200 Hz with value 5000; each sends one
    // LIGHTING request.
    camera.setLightingFrequency(99999.0).checkPending();
    camera.setLightingFrequency(200.0).checkPending();
    const auto sent = m_sim->getPackets(Cam::LIGHTING);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 10);
    EXPECT_EQ(sent[0].index, 1);
    EXPECT_EQ(sent[1].value, 5000);
    // Just above 99999, just below 200, and any negative value are refused with the range message.
    for (double hertz : {100000.0, 199.9, -1.0})
        EXPECT_EQ(thrownText([&] { camera.setLightingFrequency(hertz); })
                      .rfind("KusbCameraFX2::setLightingFrequency parameter out of range", 0),
                  0u)
            << hertz;
}

TEST_F(KusbCameraFX2GrabTest, TriggerCountersResetByReading)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    start();
    m_sim->externalTrigger();
    m_sim->externalTrigger();
    // The 0xEE fill shows any byte the read leaves untouched.
    KuDataBuffer<unsigned char> counters(4, static_cast<unsigned char>(0xEE));
    ASSERT_TRUE(camera.readTriggerCountersAsync(counters).wait());
    // The first 16-bit counter holds both triggers and the second holds one.
    EXPECT_EQ(counters[0] | counters[1] << 8, 2);
    EXPECT_EQ(counters[2] | counters[3] << 8, 1) << "the second trigger came while the first frame waited";
    ASSERT_TRUE(camera.readTriggerCountersAsync(counters).wait());
    // Reading resets the counters, so a second read gives 0 in all four bytes.
    EXPECT_EQ(counters[0] | counters[1] << 8 | counters[2] << 16 | counters[3] << 24, 0);
}

TEST_F(KusbCameraFX2GrabTest, GpioSample)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    m_sim->setGpioInputs(0x5A);
    const KusbCameraFX2::tAsyncGPIOsSample sample = camera.sampleGPIOsAsync();
    EXPECT_TRUE(sample.isValid());
    // The sampled byte is the GPIO input state 0x5A.
    EXPECT_EQ(sample.getcrData()[0], 0x5A);

    const KusbCameraFX2::tAsyncGPIOsSample empty;
    // A default sample has no transfer, so it is invalid and getcrData throws.
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(thrownText([&] { empty.getcrData(); }),
              "KusbCameraFX2::tAsyncGPIOsSample::getcrData sample invalid");
    KusbCameraFX2::tAsyncGPIOsSample aborted;
    aborted.data = KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0));
    aborted.transfer = KhwSingleTransfer(false, 8);
    // A cancelled transfer makes getcrData throw with its own message.
    aborted.transfer.cancel();
    EXPECT_EQ(thrownText([&] { aborted.getcrData(); }),
              "KusbCameraFX2::tAsyncGPIOsSample::getcrData transfer has been cancelled");
}

TEST_F(KusbCameraFX2GrabTest, DeserializerLockOfAnExternalSensor)
{
    LevelLogCapture log(KULOG_INFO);
    sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
    // 0x7F sets all seven feature bits, the external sensor among them.
    spec.files["feat"] = {0x7F};
    // With status bits 0 the deserializer reads as not locked.
    spec.statusBits = 0x00;
    KusbCameraFX2& camera = openCamera(spec);
    ASSERT_TRUE(camera.isExternalSensor());
    EXPECT_FALSE(camera.isDeserializerLocked());
    camera.setTriggerMode(true, false, false, false, false).checkPending();
    // Sleeps are recorded rather than slept, so the lock wait times out without real time passing.
    EXPECT_EQ(thrownText([&] { camera.cameraPrepareRead(0, 0); })
                  .rfind("KusbCameraFX2::cameraPrepareRead deserializer lock timeout", 0),
              0u);
    size_t pulses = 0;
    for (const auto& p : m_sim->getPackets(Cam::TRIGGER))
        pulses += p.value == 1 ? 1 : 0;
    EXPECT_GT(pulses, 0u) << "trigger pulses while waiting for the lock";

    // Status bit 0x04 reports the lock.
    m_sim->setStatusBits(0x04);
    EXPECT_TRUE(camera.isDeserializerLocked());
    start();
    // The prepare now succeeds, and the read word carries 0x2000 as in external trigger mode.
    EXPECT_EQ(lastReadWord() & 0x2000, 0x2000);
}

TEST_F(KusbCameraFX2GrabTest, DeviceReadyWaitAfterANotReadyStall)
{
    LevelLogCapture log(KULOG_INFO);
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0x0B12));
    camera.setTriggerMode(false, false, true, false, false).checkPending();
    m_sim->setStatusBits(0x05); // not ready
    // Stall reason 11 (not ready) makes the prepare wait for readiness, and the wait times out
    // while the status stays 0x05.
    EXPECT_EQ(thrownText([&] { camera.cameraPrepareRead(11, 0); })
                  .rfind("KusbCameraFX2::cameraPrepareRead ready wait timeout", 0),
              0u);
    m_sim->setStatusBits(0x04);
    // With status 0x04 the wait ends and its length is logged.
    camera.cameraPrepareRead(11, 0).checkPending();
    EXPECT_NE(log.find("ms for device becoming ready"), "");
    // other stall reasons do not wait
    m_sim->setStatusBits(0x05);
    // Stall reason 4 prepares without waiting, even while the device is not ready.
    camera.cameraPrepareRead(4, 0).checkPending();
}

TEST_F(KusbCameraFX2GrabTest, KeepAliveAsksTheBoard)
{
    KusbCameraFX2& camera = openCamera(sim::CameraSpec::preset(0xC001));
    m_sim->clearPackets();
    // The keep-alive is a single BOARD_REVISION request in the IN direction.
    EXPECT_TRUE(camera.sendKeepAlive().wait());
    const auto sent = m_sim->getPackets(Cam::BOARD_REVISION);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].in);
}

TEST_F(KusbCameraFX2GrabTest, ClosingSwitchesTheCameraOff)
{
    openCamera(sim::CameraSpec::preset(0x0B12));
    m_sim->clearPackets();
    m_camera.reset();
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    for (const auto& p : m_sim->getPackets())
        sent.emplace_back(p.request, p.value);
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {Cam::TIMEOUT, 0}, {Cam::STROBE_CONFIG, 0}, {Cam::RESET, 2}, {Cam::DEVICE_SPEED, 0x050C}};
    // Closing sends exactly these four requests in this order: timeout 0, strobe configuration 0,
    // RESET 2, then DEVICE_SPEED 0x050C.
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(m_sim->getPackets(Cam::STROBE_CONFIG).back().data[1] & 0x80, 0) << "strobe illumination off";
}
