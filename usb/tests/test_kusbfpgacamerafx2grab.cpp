// KusbFpgaCameraFX2: control registers and the grab interface on the simulated cameras whose
// designs act on their registers and send images.
#include "usb/tests/fpgagrabharness.h"

#include "foundation/transfers/kxioerror.h"
#include "usb/kusbfpgacamerafx2encodings.h"

#include <gtest/gtest.h>

#include <vector>

using namespace usbtest;
using Enc = KusbFpgaCameraFX2Encodings;

namespace {

// Adds a one-image reader, footer checks and an error factory to FpgaGrabTest, for tests that
// drive the simulated FPGA engine through the grab interface.
class KusbFpgaCameraFX2GrabTest : public FpgaGrabTest
{
protected:
    // One image of the pipeline read through the camera; the bytes received.
    uint32_t readOne(uint32_t pipeline, KuDataBuffer<unsigned char>& buffer)
    {
        // The buffer is sized to exactly one image of the pipeline as the engine reports it, so a
        // complete read returns that count.
        buffer = KuDataBuffer<unsigned char>(engine().imageBytes(pipeline), static_cast<unsigned char>(0));
        const KhwTransfer read = m_grab->readImageData(pipeline, buffer);
        read.checkPending();
        return read.getBytesTransferred();
    }
    static uint32_t footerCounter(const KuDataBuffer<unsigned char>& b)
    {
        // A little-endian 32-bit counter starting 8 bytes before the end of the image.
        const uint32_t at = b.getLength() - 8;
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    }
    static bool footerValid(const KuDataBuffer<unsigned char>& b)
    {
        // The footer is the last 16 bytes; its bytes 14–15 hold a little-endian checksum that must
        // match the engine's checksum of the footer.
        const unsigned char* f = b.getConstPtr() + b.getLength() - 16;
        return sim::FpgaGrabEngine::footerChecksum(f) == uint16_t(f[14] | f[15] << 8);
    }
    static KxIoError ioError(uint32_t code)
    {
        // The error code is the only field set; getStallReason tests feed it in to see how the
        // code changes the result.
        KhwSingleTransferInfo info;
        info.errorCode = code;
        return KxIoError("read failed", info);
    }
};

// On the multi-sensor board 0xFC00, ports 1–2 map to pipeline 0 and ports 3–4 to pipeline 1; on
// 0xFC12 every port uses pipeline 0. m_grab is reset before the second camera is opened.
TEST_F(KusbFpgaCameraFX2GrabTest, PipelineOfPortOnlySplitsTheMultiSensorBoard)
{
    FpgaGrabCamera& multi = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    const uint32_t expected[] = {0, 0, 1, 1};
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(multi.getPipelineOfPort(id), expected[id - 1]) << "port " << id;
    m_grab.reset();
    FpgaGrabCamera& single = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    for (uint32_t id = 1; id <= 4; ++id)
        EXPECT_EQ(single.getPipelineOfPort(id), 0u) << "port " << id;
}

TEST_F(KusbFpgaCameraFX2GrabTest, SoftTriggerTogglesItsBitAndTheFirstReadReleasesTheCamera)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    const uint16_t before = reg(32);
    camera.softTrigger().checkPending();
    // Each soft trigger flips 0x2000 in register 32, so two triggers restore the word.
    EXPECT_EQ(reg(32), before ^ 0x2000) << "bit 5 of byte 1 of the trigger/strobe block";
    camera.softTrigger().checkPending();
    EXPECT_EQ(reg(32), before);

    camera.grabTerminate(0).checkPending();
    EXPECT_EQ(reg(5) & 0x0002, 0) << "run clear while stopped";
    EXPECT_EQ(reg(1) & 0x0001, 1) << "hold set while stopped";
    // Preparing stores its argument in register 6 but leaves run clear; the first read then sets
    // run (register 5 bit 1) and clears hold (register 1 bit 0).
    camera.cameraPrepareRead(0, 0x1234).checkPending();
    EXPECT_EQ(reg(6), 0x1234);
    EXPECT_EQ(reg(5) & 0x0002, 0) << "preparing does not run yet";
    KuDataBuffer<unsigned char> image;
    EXPECT_EQ(readOne(0, image), engine().imageBytes(0));
    EXPECT_EQ(reg(5) & 0x0002, 2) << "run is bit 1 of register 5";
    EXPECT_EQ(reg(1) & 0x0001, 0);
    EXPECT_TRUE(footerValid(image));
    // A second read must not start the engine again, so the start count stays at 1.
    readOne(0, image);
    EXPECT_EQ(engine().getCounters().starts, 1u);

    camera.grabTerminate(0).checkPending();
    EXPECT_EQ(reg(5) & 0x0002, 0);
    EXPECT_EQ(reg(1) & 0x0001, 1);
    EXPECT_FALSE(camera.isGrabActive());
    EXPECT_GE(engine().getCounters().counterResets, 1u) << "an ordinary stop resets the frame counter";
}

// The vsync word goes to register 10 × id for ports 1–4 and also to register 30; 0.5 ms at 23 MHz
// encodes as 55.
TEST_F(KusbFpgaCameraFX2GrabTest, VsyncTimeoutOfEveryPortOfTheMultiSensorDesign)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    ASSERT_NEAR(camera.getFpgaClockMHz(), 23.0, 0.05);
    camera.setVsyncTimeout(0.5).checkPending();
    const uint16_t word = Enc::vsyncTimeoutWord(0.5, camera.getFpgaClockMHz());
    EXPECT_EQ(word, 55);
    EXPECT_EQ(reg(30), word) << "port id 3: word 1 of the block at register 29";
    for (uint8_t id = 1; id <= 4; ++id)
        EXPECT_EQ(reg(uint8_t(10 * id)), word) << "port id " << int(id);
}

TEST_F(KusbFpgaCameraFX2GrabTest, TerminateWhileUnprogrammedTouchesNothing)
{
    // With the design unprogrammed, terminate, soft trigger and register writes return empty
    // transfers and reach neither the FPGA nor the pipe.
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12), {}, FC::DESIGN_UNPROGRAMMED);
    m_sim->getFpga().clearLogs();
    m_sim->clearRequestLog();
    EXPECT_TRUE(camera.grabTerminate(0).isEmpty());
    m_bus->waitIdle();
    EXPECT_TRUE(m_sim->getFpga().getTokenLog().empty());
    EXPECT_TRUE(m_sim->getFpga().getEventLog().empty()) << "no pipe reset either";
    EXPECT_TRUE(camera.softTrigger().isEmpty());
    EXPECT_TRUE(camera.writeDesignRegisters().isEmpty());
}

TEST_F(KusbFpgaCameraFX2GrabTest, FrameCounterResetMovesTheBasePastTheLastFrame)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    // Pipeline 0's last counter is 99, so the new base is 1000 + 99 + 1 = 1100; all last counters
    // then go to 0xFFFFFFFF and control bit 15 is pulsed and left clear.
    camera.setFrameCounterBase(1000);
    camera.getLastFrameCounters().assign(4, 7);
    camera.getLastFrameCounters()[0] = 99;
    const uint32_t resets = engine().getCounters().counterResets;
    camera.resetFrameCounter();
    EXPECT_EQ(camera.getFrameCounterBase(), 1100u);
    EXPECT_EQ(camera.getLastFrameCounters(), std::vector<uint32_t>(4, 0xFFFFFFFFu));
    EXPECT_EQ(engine().getCounters().counterResets, resets + 1) << "bit 15 of control word 1 pulsed";
    EXPECT_EQ(reg(1) & 0x8000, 0);
}

TEST_F(KusbFpgaCameraFX2GrabTest, StallReasonsFollowTheStatusBitsOfEachDesign)
{
    struct Case
    {
        uint16_t productId;
        uint16_t status5;
        bool lockLost;
        uint32_t reason;
    };
    // Where several status bits are set, the table fixes which reason wins, e.g. 0x1001 on 0xFC00
    // gives 3, not the 6 that 0x1000 alone gives.
    const Case cases[] = {
        {0xFC00, 0x1001, false, 3}, // FIFO overflow wins over the trigger timeout
        {0xFC00, 0x1000, false, 6}, {0xFC00, 0x0F00, false, 8}, {0xFC00, 0x0010, false, 4},
        {0xFC00, 0x0010, true, 9},  {0xFC00, 0x0000, false, 1}, {0xFC12, 0x0024, false, 6},
        {0xFC12, 0x0021, false, 3}, {0xFC12, 0x0020, false, 9}, {0xFC12, 0x000A, false, 4},
        {0xFC12, 0x0008, false, 8}, {0xFC12, 0x0000, false, 1},
    };
    uint16_t open = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.productId << " status " << c.status5);
        // The camera is reopened only when the product changes, so cases for one design share one
        // open camera.
        if (open != c.productId) {
            m_grab.reset();
            openGrabCamera(sim::CameraSpec::fpgaPreset(c.productId));
            open = c.productId;
        }
        if (c.lockLost)
            engine().loseLock(0x2);
        else
            engine().restoreLock();
        m_sim->getFpga().setStatusRegister(5, c.status5);
        EXPECT_EQ(m_grab->getStallReason(ioError(2)), c.reason);
    }
    m_sim->getFpga().clearLogs();
    // Error code 17 gives reason 9 directly, and the empty token log shows that no status register
    // was read for it.
    EXPECT_EQ(m_grab->getStallReason(ioError(17)), 9u);
    m_bus->waitIdle();
    EXPECT_TRUE(m_sim->getFpga().getTokenLog().empty()) << "a failed lock named by the transfer reads nothing";
}

TEST_F(KusbFpgaCameraFX2GrabTest, QueueModeZeroReleasesBeforeTheReadOthersAfter)
{
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        // The override is read when the camera opens, so m_grab is reset and the camera reopened
        // for each mode.
        setRegistryDword("UsbQueueModeOverride", mode);
        m_grab.reset();
        FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
        camera.grabTerminate(0).checkPending();
        camera.cameraPrepareRead(0, 0).checkPending();
        KuDataBuffer<unsigned char> image(engine().imageBytes(0), static_cast<unsigned char>(0));
        const KhwTransfer read = camera.readImageData(0, image);
        ASSERT_FALSE(read.isEmpty());
        // transfer ids count every submission: the one after the read tells whether the release
        // was written after it
        const uint32_t lastRead = read.getTransfers().back().getTransferId();
        const KhwTransfer probe = camera.writeDesignRegisters();
        const uint32_t next = probe.getTransfers().front().getTransferId();
        // With mode 0 the probe directly follows the read; with modes 1 and 2 one more submission,
        // the release, comes between them.
        EXPECT_EQ(next, lastRead + (mode == 0 ? 1 : 2));
        read.checkPending();
        probe.checkPending();
        EXPECT_EQ(read.getBytesTransferred(), engine().imageBytes(0));
    }
}

TEST_F(KusbFpgaCameraFX2GrabTest, FifoOverflowRecoversAfterPreparingAgain)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC00));
    camera.cameraPrepareRead(0, 0).checkPending();
    KuDataBuffer<unsigned char> image;
    readOne(0, image);
    readOne(1, image);
    const uint32_t resetsBefore = engine().getCounters().cameraResets;

    // The injected stall makes the next read fail, and the caught error is turned into a reason
    // the same way a caller would.
    engine().injectStall(0x000F, true);
    uint32_t reason = 0;
    try {
        readOne(0, image);
        FAIL() << "the read succeeded";
    } catch (const KxIoError& e) {
        reason = camera.getStallReason(e);
    }
    EXPECT_EQ(reason, 3u);
    // Terminating with reason 3 performs a camera reset, and preparing with the same reason lets
    // both pipelines deliver full images again with status 5 clear.
    camera.grabTerminate(reason).checkPending();
    EXPECT_GT(engine().getCounters().cameraResets, resetsBefore);
    camera.cameraPrepareRead(reason, 0).checkPending();
    EXPECT_EQ(readOne(0, image), engine().imageBytes(0));
    EXPECT_TRUE(footerValid(image));
    EXPECT_EQ(readOne(1, image), engine().imageBytes(1));
    EXPECT_EQ(engine().getStatus(5), 0);
}

TEST_F(KusbFpgaCameraFX2GrabTest, UnplugInTheMiddleOfAnImageFailsTheRead)
{
    FpgaGrabCamera& camera = openGrabCamera(sim::CameraSpec::fpgaPreset(0xFC12));
    camera.cameraPrepareRead(0, 0).checkPending();
    // The engine stops after 2048 bytes of pipeline 0, so the read is still pending when the
    // device is unplugged and completes with a KxIoError.
    engine().stopAfter(0, 2048);
    KuDataBuffer<unsigned char> image(engine().imageBytes(0), static_cast<unsigned char>(0));
    const KhwTransfer read = camera.readImageData(0, image);
    m_bus->waitIdle();
    unplug(m_sim);
    EXPECT_THROW(read.checkPending(), KxIoError);
}

} // namespace
