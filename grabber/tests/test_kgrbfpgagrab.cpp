// The FPGA camera grabber over the whole USB road: the simulated camera's design sends images with
// footers through zelusb, the camera object and the grabber's pipelines.

#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "sim/fpgaformatdecoder.h"
#include "usb/tests/fpgagrabharness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class FpgaGrabberRoad : public usbtest::FpgaGrabTest
{
protected:
    void TearDown() override
    {
        m_grabber.reset();
        FpgaGrabTest::TearDown();
    }
    // The four-port camera with ports 3 and 4 off: ports 1 and 2 share pipeline 0. Serial number
    // 0: each port has its own format; the default, non-zero serial: synchronised ports, every
    // pipeline takes the one format.
    KgrbFpgaCameraFX2& openTwoPorts(bool synchronised = false)
    {
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC00);
        if (!synchronised)
            spec.serial = 0;
        if (synchronised && spec.serial == 0)
            ADD_FAILURE() << "the preset's serial number does not select synchronised ports";
        usbtest::FpgaGrabCamera& camera = openGrabCamera(spec);
        m_grabber = std::make_unique<KgrbFpgaCameraFX2>("", &camera);
        m_grabber->exposeSensorProperties();
        (void)m_grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_3_B>(false);
        (void)m_grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_4_B>(false);
        const auto& list = m_grabber->getcrFormatList(0);
        for (uint32_t i = 0; i < list.size(); ++i)
            if (list[i].getDescription() == "Gray8")
                m_grabber->setFormatIndex(i, 0);
        return *m_grabber;
    }

    struct tRun
    {
        uint32_t frames = 0;
        uint32_t nonConsecutive = 0;
        uint32_t skipped = 0;
        bool crossedWrap = false;
        std::map<uint32_t, uint32_t> perPort;
    };
    // Locks and unlocks n images of any port; corruptEvery > 0 spoils a footer every that many
    // images, but not in the last such stretch (whose images then show the loss).
    tRun grab(uint32_t n, uint32_t corruptEvery = 0)
    {
        tRun run;
        std::map<uint32_t, uint32_t> last;
        for (uint32_t k = 0; k < n; ++k) {
            if (corruptEvery && k % corruptEvery == corruptEvery - 1 && k + corruptEvery < n)
                engine().corruptNextFooter();
            KgrbImage image = m_grabber->lockNextImage(-1, true);
            const KgrbImageInfo& info = image.getImageInfo();
            const auto previous = last.find(info.sensorPortIndex);
            if (previous != last.end()) {
                if (info.frameCounter != previous->second + 1 + info.framesSkipped)
                    ++run.nonConsecutive;
                run.skipped += info.framesSkipped;
                if (info.frameCounter < previous->second)
                    run.crossedWrap = true;
            }
            last[info.sensorPortIndex] = info.frameCounter;
            ++run.perPort[info.sensorPortIndex];
            ++run.frames;
            m_grabber->unlockNextImage(image);
        }
        return run;
    }

    std::unique_ptr<KgrbFpgaCameraFX2> m_grabber;
};

} // namespace

TEST_F(FpgaGrabberRoad, TwoPortsStreamConsecutiveCountersAcrossTheWrap)
{
    KgrbFpgaCameraFX2& grabber = openTwoPorts();
    EXPECT_EQ(grabber.getConfigManager(), &m_grab->getConfigManager());
    engine().setCounterOffsets((5ull << 32) + 1234, 0xFFFFFFFFu - 100);
    grabber.start();
    const tRun run = grab(500);
    grabber.stop();
    EXPECT_EQ(run.frames, 500u);
    EXPECT_EQ(run.nonConsecutive, 0u);
    EXPECT_EQ(run.skipped, 0u);
    EXPECT_TRUE(run.crossedWrap);
    EXPECT_EQ(run.perPort.size(), 2u);
    EXPECT_EQ(engine().getCounters().badFooters, 0u);
}

TEST_F(FpgaGrabberRoad, SynchronisedPortsStreamBothPortsInTheChosenSize)
{
    // The synchronised camera publishes the master blanking properties; their "not set" value
    // must not stop the grabber from publishing its own.
    KgrbFpgaCameraFX2& grabber = openTwoPorts(true);
    const KipImageFormat chosen = grabber.getcrFormatList(0)[grabber.getFormatIndex(0)];
    EXPECT_EQ(chosen.getDescription(), "Gray8");
    grabber.start();
    std::map<uint32_t, uint32_t> perPort;
    for (int k = 0; k < 100; ++k) {
        KgrbImage image = grabber.lockNextImage(-1, true);
        EXPECT_EQ(image.getSize(), chosen.getSize());
        ++perPort[image.getImageInfo().sensorPortIndex];
        grabber.unlockNextImage(image);
    }
    grabber.stop();
    EXPECT_EQ(perPort.size(), 2u);
    EXPECT_EQ(engine().getCounters().badFooters, 0u);
}

TEST_F(FpgaGrabberRoad, CorruptedFooterCostsItsFrameOnly)
{
    KgrbFpgaCameraFX2& grabber = openTwoPorts();
    grabber.start();
    const tRun run = grab(250, 50);
    grabber.stop();
    EXPECT_EQ(run.frames, 250u);
    EXPECT_EQ(engine().getCounters().badFooters, 4u);
    EXPECT_EQ(run.nonConsecutive, 0u);
    EXPECT_EQ(run.skipped, 4u);
}

TEST_F(FpgaGrabberRoad, OnlyTheEnabledPortOfAPipelineStreams)
{
    // Ports 1 and 2 share pipeline 0; switching one of them off leaves the other's images alone
    // on that pipeline, with consecutive counters.
    struct tCase
    {
        bool synchronised;
        uint32_t enabledIndex;
    };
    for (const tCase c : {tCase{false, 0}, tCase{false, 1}, tCase{true, 0}, tCase{true, 1}}) {
        SCOPED_TRACE(testing::Message() << "synchronised " << c.synchronised << ", port index " << c.enabledIndex);
        KgrbFpgaCameraFX2& grabber = openTwoPorts(c.synchronised);
        if (c.enabledIndex == 0)
            (void)grabber.setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(false);
        else
            (void)grabber.setValue<PROPID_GRAB_SENSOR_ENABLE_1_B>(false);
        grabber.start();
        const tRun run = grab(60);
        grabber.stop();
        EXPECT_EQ(run.perPort, (std::map<uint32_t, uint32_t>{{c.enabledIndex, 60u}}));
        EXPECT_EQ(run.nonConsecutive, 0u);
        EXPECT_EQ(run.skipped, 0u);
        EXPECT_EQ(engine().getFramesSent(1 - c.enabledIndex), 0u);
        m_grabber.reset();
    }
}

namespace {

// What the simulated FPGA is asked to deliver after every entry of the list was selected: the
// decoded register image of the first pipeline.
class FpgaGrabberProgramming : public FpgaGrabberRoad
{
protected:
    sim::FpgaPipelineFormat programmed()
    {
        m_bus->waitIdle();
        std::array<uint16_t, 256> bank{};
        for (size_t i = 0; i < bank.size(); ++i)
            bank[i] = m_sim->getFpga().getControlRegister(uint8_t(i));
        const auto format = sim::decodePipelineFormat(m_sim->getFpga().getDesignKind(), bank, 0);
        return format.value_or(sim::FpgaPipelineFormat());
    }
    // The one-port board (serial number 0) with the grabber's format list published.
    std::vector<KipImageFormat> openOnePort()
    {
        m_grabber.reset();
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(0xFC12);
        spec.serial = 0;
        usbtest::FpgaGrabCamera& camera = openGrabCamera(spec);
        m_grabber = std::make_unique<KgrbFpgaCameraFX2>("", &camera);
        m_grabber->exposeSensorProperties();
        return m_grabber->getcrFormatList(0);
    }
    // Selects every entry of the list on pipeline 0 and hands it to check.
    template <typename Check>
    void forEachSelectedEntry(const std::vector<KipImageFormat>& list, Check check)
    {
        for (uint32_t i = 0; i < list.size(); ++i) {
            const KipImageFormat& entry = list[i];
            SCOPED_TRACE(entry.getDescription());
            m_grabber->setFormatIndex(i, 0);
            check(entry);
        }
    }
};

} // namespace

TEST_F(FpgaGrabberProgramming, EveryEntryReachesTheFpgaInItsListSize)
{
    // The one-port board: on the four-port board the further ports' regions are placed within
    // their current ROI, which refuses a user ROI taller than it.
    for (uint16_t product : {uint16_t(0xFC12)}) {
        SCOPED_TRACE(testing::Message() << std::hex << product);
        const std::vector<KipImageFormat> list = openOnePort();
        ASSERT_FALSE(list.empty());
        forEachSelectedEntry(list, [&](const KipImageFormat& entry) {
            const sim::FpgaPipelineFormat f = programmed();
            EXPECT_EQ(f.outputWidth, entry.getWidth());
            EXPECT_EQ(f.outputHeight, entry.getHeight());
            EXPECT_EQ(f.bytesPerPixel(), std::max(1u, entry.getBytesPerPixel()));
            EXPECT_EQ(f.runLength(), (entry.getModifier() & kip::RUN_LENGTH_ENCODED) != 0);
            EXPECT_EQ(m_grabber->getPipeline(0).m_imageSize,
                      entry.getImageSize() + ((entry.getModifier() & kip::RUN_LENGTH_ENCODED) ? 4 : 0));
        });
    }
}

TEST_F(FpgaGrabberProgramming, EveryEntryGrabsTwentyFramesWithTheTestPattern)
{
    const std::vector<KipImageFormat> list = openOnePort();
    (void)m_grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I>(12);
    (void)m_grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I>(8);
    (void)m_grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I>(4);
    (void)m_grabber->setValue<PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B>(true);
    ASSERT_FALSE(list.empty());
    uint32_t grabbed = 0;
    forEachSelectedEntry(list, [&](const KipImageFormat& entry) {
        const bool runLength = (entry.getModifier() & kip::RUN_LENGTH_ENCODED) != 0;
        const uint32_t bpp = std::max(1u, entry.getBytesPerPixel());
        m_grabber->start();
        uint32_t previousFirst = 0;
        uint32_t previousFrame = 0;
        for (int k = 0; k < 20; ++k) {
            KgrbImage image = m_grabber->lockNextImage(-1, true);
            ASSERT_EQ(image.getSize(), entry.getSize());
            // run-length data carries no plain pixels to compare
            if (!runLength) {
                const unsigned char* data = image.getDataBuffer().getConstPtr();
                ASSERT_NE(data, nullptr);
                // The pattern's frame term counts the design's frames, which restart with the
                // camera; every term is a multiple of 4, so pixel (0, 0) gives it whole even in 8 bits.
                const uint32_t frame = image.getImageInfo().frameCounter;
                // a 10-bit pixel: its upper 8 bits in the first byte, its lowest two in the second
                const uint32_t first = bpp == 2 ? uint32_t(data[0] << 2 | (data[1] & 3)) : uint32_t(data[0]) << 2;
                if (k > 0) {
                    EXPECT_EQ(first, (previousFirst + 4 * (frame - previousFrame)) & 0x3FF) << "frame " << frame;
                }
                previousFirst = first;
                previousFrame = frame;
                uint32_t wrong = 0;
                for (uint32_t y = 0; y < entry.getHeight(); ++y) {
                    const unsigned char* row = data + size_t(y) * image.getPitch();
                    for (uint32_t x = 0; x < entry.getWidth(); ++x) {
                        const uint32_t v = (first + x * 12 + y * 8) & 0x3FF;
                        for (uint32_t b = 0; b < bpp; ++b) {
                            const uint8_t expected = bpp == 2 && b == 1 ? uint8_t(v & 3) : uint8_t(v >> 2);
                            wrong += row[size_t(x) * bpp + b] != expected;
                        }
                    }
                }
                EXPECT_EQ(wrong, 0u) << "frame " << frame;
            }
            m_grabber->unlockNextImage(image);
        }
        m_grabber->stop();
        ++grabbed;
    });
    EXPECT_EQ(grabbed, list.size());
    EXPECT_GE(grabbed, 25u);
}

TEST_F(FpgaGrabberRoad, ImagesWithoutFooterFollowTheRotationOverTheEnabledPorts)
{
    // The three-port tracking camera sends no footer: the grabber names each image's port by
    // rotating over the enabled ports, so the camera must send exactly those, each with its
    // tracking block when the format has one. Byte 0 of frame n of port index p is n + 16 p.
    struct tCase
    {
        std::string format;
        bool portTwoOff;
        std::vector<uint32_t> ports;
        uint32_t trackingBytes;
    };
    const tCase cases[] = {
        {"Bayer Image", false, {0, 1, 2}, 0},
        {"Bayer Image", true, {0, 2}, 0},
        {"Bayer Image + Tracking", false, {0, 1, 2}, 3 * 82},
        {"Bayer Image + Tracking", true, {0, 2}, 2 * 82},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.format + (c.portTwoOff ? ", port 2 off" : ", every port"));
        // the design sends images of the sensor's size, 648 x 488
        const sim::Fx2FpgaGrabCamera::tGrabSetup setup{648, 488, 1, 0, 0, 0};
        usbtest::FpgaGrabCamera& camera =
            openGrabCamera(sim::CameraSpec::fpgaPreset(0x00F2), setup, FC::DESIGN_FIXED_MARKER_TRACKING);
        m_grabber = std::make_unique<KgrbFpgaCameraFX2>("", &camera);
        m_grabber->exposeSensorProperties();
        if (c.portTwoOff)
            (void)m_grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(false);
        const auto& list = m_grabber->getcrFormatList(0);
        bool chosen = false;
        for (uint32_t i = 0; i < list.size(); ++i)
            if (list[i].getDescription() == c.format) {
                m_grabber->setFormatIndex(i, 0);
                chosen = true;
            }
        ASSERT_TRUE(chosen);
        m_grabber->start();
        std::map<uint32_t, uint32_t> frames;
        for (uint32_t k = 0; k < 4 * c.ports.size(); ++k) {
            KgrbImage image = m_grabber->lockNextImage(-1, true);
            const KgrbImage& seen = image;
            const uint32_t port = seen.getImageInfo().sensorPortIndex;
            const uint32_t n = frames[port]++;
            EXPECT_EQ(port, c.ports[k % c.ports.size()]) << "image " << k;
            EXPECT_EQ(seen.getDataBuffer()[0], uint8_t(n + 16 * port)) << "image " << k;
            ASSERT_EQ(seen.getFooterBuffer().getLength(), c.trackingBytes);
            if (c.trackingBytes > 0) {
                EXPECT_EQ(seen.getFooterBuffer()[0], uint8_t(n)) << "each block begins with the frame number";
            }
            m_grabber->unlockNextImage(image);
        }
        m_grabber->stop();
        if (c.portTwoOff) {
            EXPECT_EQ(engine().getFramesSent(1), 0u);
        }
        m_grabber.reset();
    }
}
