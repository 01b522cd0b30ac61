// The Ethernet camera grabber against the simulated camera server on 127.0.0.1.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace KethCamProtocol;
using grbtest::EthGrabFixture;

namespace {

class EthGrabber : public ::testing::Test, public EthGrabFixture
{
protected:
    void TearDown() override
    {
        grabber.reset();
        camera.reset();
        server.stop();
    }
};

struct GrabRun
{
    uint32_t frames = 0;
    uint32_t skipped = 0;
    uint32_t patternErrors = 0;
    uint32_t nonConsecutive = 0;
    uint32_t firstCounter = 0;
    uint32_t lastCounter = 0;
    double longestLockMs = 0.0;
};

GrabRun grab(KgrbEthCamera& grabber, uint32_t count)
{
    GrabRun run;
    for (uint32_t n = 0; n < count; ++n) {
        const auto before = std::chrono::steady_clock::now();
        KgrbImage image = grabber.lockNextImage(0);
        run.longestLockMs = std::max(
            run.longestLockMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        const KgrbImageInfo& info = image.getImageInfo();
        if (n == 0)
            run.firstCounter = info.frameCounter;
        else if (info.frameCounter != run.lastCounter + 1 + info.framesSkipped)
            ++run.nonConsecutive;
        run.lastCounter = info.frameCounter;
        run.skipped += info.framesSkipped;
        if (!grbtest::matchesPattern(image, info.frameCounter))
            ++run.patternErrors;
        ++run.frames;
        grabber.unlockNextImage(image);
    }
    return run;
}

TEST_F(EthGrabber, FormatsTablesAndClockComeFromTheServer)
{
    open();
    grbtest::LogCapture log;
    expose();
    const KgrbPipeline& pipeline = grabber->getPipeline(0);
    ASSERT_EQ(pipeline.m_sourceFormats.size(), 2u);
    EXPECT_EQ(pipeline.m_sourceFormats[1].getDescription(), "Tiny");
    EXPECT_EQ(pipeline.m_currentFormat.getWidth(), 64u);
    EXPECT_EQ(pipeline.m_lineSize, 64u);
    EXPECT_EQ(pipeline.m_imageSize, 64u * 48u);
    EXPECT_EQ(grabber->getServerTickRate(), 10000000);
    EXPECT_EQ(server.getGrabberCounters().luts.load(), 1u);
    EXPECT_EQ(log.countContaining("KgrbEthCamera::cmdReplySyncTimestamps max diff= "), 1u);

    // A new index goes to the server; the pipeline follows only its notification.
    grabber->setFormatIndex(1, 0);
    EXPECT_EQ(server.getPropertyValue(0x3000), (std::vector<uint8_t>{1, 0, 0, 0x30}));
    ASSERT_TRUE(pumpUntil([&] { return pipeline.m_currentFormat.getWidth() == 32u; }));
    EXPECT_EQ(pipeline.m_imageSize, 32u * 16u);
    EXPECT_THROW(grabber->setFormatIndex(2, 0), KxGrbBaseError);
}

TEST_F(EthGrabber, FiveHundredFramesLockedAndUnlockedInOrder)
{
    open();
    expose();
    grabber->start();
    const GrabRun run = grab(*grabber, 500);
    grabber->stop();
    EXPECT_EQ(run.frames, 500u);
    EXPECT_EQ(run.skipped, 0u);
    EXPECT_EQ(run.nonConsecutive, 0u);
    EXPECT_EQ(run.patternErrors, 0u);
    EXPECT_EQ(run.lastCounter - run.firstCounter, 499u);
}

TEST_F(EthGrabber, ImagesLostInTheCameraAddUpAsFramesSkipped)
{
    open();
    expose();
    sim::EthCameraServer::ImagePlan plan;
    plan.counterGapEvery = 20;
    server.setImagePlan(plan);
    grabber->start();
    const GrabRun run = grab(*grabber, 200);
    grabber->stop();
    EXPECT_EQ(run.frames, 200u);
    EXPECT_EQ(run.patternErrors, 0u);
    EXPECT_EQ(run.nonConsecutive, 0u);
    // Every counter between the first and the last was either delivered or skipped.
    EXPECT_EQ(run.lastCounter - run.firstCounter + 1, run.frames + run.skipped);
    EXPECT_GE(run.skipped, 9u);
    EXPECT_LT(run.longestLockMs, 5000.0);
}

} // namespace
