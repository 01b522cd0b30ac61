// The Ethernet camera grabber against the simulated camera server on 127.0.0.1.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/kxgrbbaseerror.h"
#include "grabber/tests/grbtestlog.h"
#include "hardware/khwhostbuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace KethCamProtocol;
using grbtest::EthGrabFixture;

namespace {

class EthGrabber : public ::testing::Test, public EthGrabFixture
{
protected:
    // Opens the camera and its grabber, and starts grabbing with the server following the plan.
    void startWith(const sim::EthCameraServer::ImagePlan& plan)
    {
        open();
        expose();
        server.setImagePlan(plan);
        grabber->start();
    }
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

// As the main window polls: an image that is ready is locked and released; a trigger timeout is
// "not ready". Counts what arrived until the condition holds (false after the hang guard).
struct Poller
{
    KgrbEthCamera& grabber;
    uint32_t frames = 0;
    uint32_t timeouts = 0;
    uint32_t lastFrameCounter = 0;
    bool until(const std::function<bool()>& condition, const std::function<void()>& between = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + zeltest::HANG_GUARD;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            try {
                if (grabber.isNextImageReady(-1)) {
                    KgrbImage image = grabber.lockNextImage(-1);
                    lastFrameCounter = image.getImageInfo().frameCounter;
                    grabber.unlockNextImage(image);
                    ++frames;
                    continue;
                }
            } catch (const KxGrbTriggerTimeout&) {
                ++timeouts;
            }
            if (between)
                between();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
};

TEST_F(EthGrabber, OpeningAndStartingKeepTheServersFormat)
{
    sim::EthCameraServer::GrabberModel model = defaultModel();
    model.formatIndex = 1; // 32 x 16
    open(0x00020007, model);
    expose();
    const std::vector<uint8_t> formatOne{1, 0, 0, 0x30};
    EXPECT_EQ(server.getPropertyValue(0x3000), formatOne);
    EXPECT_EQ(grabber->getFormatIndex(0), 1);
    EXPECT_EQ(grabber->getPipeline(0).m_currentFormat.getWidth(), 32u);
    grabber->start();
    KgrbImage image = grabber->lockNextImage(0);
    EXPECT_EQ(image.getFormat().getWidth(), 32u);
    EXPECT_EQ(image.getDataBuffer().getLength(), 32u * 16u);
    grabber->unlockNextImage(image);
    grabber->stop();
    EXPECT_EQ(server.getPropertyValue(0x3000), formatOne);
    // Nothing ever asked the server for another format.
    for (const auto& frame : server.getReceivedFrames()) {
        if (frame.code == CMD_SET_PROPERTY_ATTRIB && readU32(frame.payload.data()) == 0x3000) {
            EXPECT_EQ(readU32(frame.payload.data() + 16), 0x30000001u);
        }
    }
}

// Locks the given number of images of any port of a two-port camera; counts per port, with the
// frames each port skipped and the images whose bytes are not their frame's.
struct PortCount
{
    uint32_t frames[2] = {};
    uint32_t skipped[2] = {};
    uint32_t patternErrors = 0;
    uint32_t images = 0;
};

PortCount grabPorts(KgrbEthCamera& grabber, uint32_t images)
{
    PortCount count;
    for (; count.images < images; ++count.images) {
        KgrbImage image = grabber.lockNextImage(-1);
        const KgrbImageInfo& info = image.getImageInfo();
        EXPECT_LT(info.sensorPortIndex, 2u);
        const uint32_t port = std::min<uint32_t>(info.sensorPortIndex, 1);
        EXPECT_EQ(info.sensorPortId, port + 1);
        ++count.frames[port];
        count.skipped[port] += info.framesSkipped;
        if (!grbtest::matchesPattern(image, info.frameCounter))
            ++count.patternErrors;
        grabber.unlockNextImage(image);
    }
    return count;
}

// A two-port camera: the images go to both ports in turn, each port counting its own frames; the
// grabber offers the two ports it has, and the server's enable switches a port off and on again.
TEST_F(EthGrabber, EveryPortOfATwoPortCameraDeliversItsImages)
{
    open(0x00020007, defaultModel(), 2);
    expose();
    EXPECT_TRUE(grabber->isPropertyWritable(PROPID_GRAB_SENSOR_ENABLE_1_B));
    EXPECT_TRUE(grabber->isPropertyWritable(PROPID_GRAB_SENSOR_ENABLE_2_B));
    EXPECT_FALSE(grabber->hasProperty(PROPID_GRAB_SENSOR_ENABLE_3_B));
    EXPECT_FALSE(grabber->hasProperty(PROPID_GRAB_SENSOR_ENABLE_4_B));
    grabber->start();

    const PortCount both = grabPorts(*grabber, 200);
    EXPECT_GE(both.frames[0], 95u);
    ASSERT_GE(both.frames[1], 95u);
    EXPECT_EQ(both.skipped[0], 0u);
    EXPECT_EQ(both.skipped[1], 0u);
    EXPECT_EQ(both.patternErrors, 0u);
    // The second port can be waited for by itself.
    for (int i = 0; i < 5; ++i) {
        KgrbImage image = grabber->lockNextImage(1);
        EXPECT_EQ(image.getImageInfo().sensorPortIndex, 1u);
        grabber->unlockNextImage(image);
    }

    // Port 2 off on the server: what was sent before (at most a ring of images) still comes, then
    // only port 1; the grabber no longer waits for port 2.
    (void)grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(false);
    EXPECT_EQ(server.getPropertyValue(PROPID_GRAB_SENSOR_ENABLE_2_B), std::vector<uint8_t>{0});
    ASSERT_TRUE(pumpUntil([&] { return !grabber->getValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(); }));
    EXPECT_THROW((void)grabber->lockNextImage(1), KxGrbBaseError);
    const uint32_t ring = uint32_t(grabber->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>());
    (void)grabPorts(*grabber, ring);
    const PortCount one = grabPorts(*grabber, 50);
    EXPECT_EQ(one.frames[0], 50u);
    EXPECT_EQ(one.skipped[0], 0u);

    (void)grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(true);
    ASSERT_TRUE(pumpUntil([&] { return grabber->getValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(); }));
    const PortCount again = grabPorts(*grabber, ring + 20);
    EXPECT_GE(again.frames[1], 9u);
    grabber->stop();
}

// The estimate of a two-port camera that publishes 60 images a second (30 a port): with one port
// paused the camera sends half as many, and the estimate (the number in brackets in the window's
// status line) says so; resumed, it is 60 again. Grabbing sizes the ring by it.
TEST_F(EthGrabber, TheEstimatedRateFollowsThePortsTheCameraSends)
{
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    const float sixty = 60.0f;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &sixty, 4);
    properties.push_back({PROPID_GRAB_FRAMERATE_ESTIMATED_F, 3, false, "PROPID_GRAB_FRAMERATE_ESTIMATED_F",
                          "Estimated Framerate", bytes, bytes, {}, {}, {}});
    server.setProperties(properties);
    open(0x00020007, defaultModel(), 2);
    expose();
    grabber->start();
    const auto estimate = [&] { return grabber->getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>(); };
    EXPECT_EQ(estimate(), 60.0f);
    // A start leaves the ring as it was, whatever rate the camera publishes: three images a port.
    EXPECT_EQ(grabber->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 6);
    (void)grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(false);
    EXPECT_TRUE(pumpUntil([&] { return estimate() == 30.0f; })) << estimate();
    (void)grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(true);
    EXPECT_TRUE(pumpUntil([&] { return estimate() == 60.0f; })) << estimate();
    grabber->stop();
}

struct TimeoutCase
{
    const char* what;
    bool triggered;
    bool tanZero;
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.what;
}

class EthGrabberTimeout : public ::testing::TestWithParam<TimeoutCase>, public EthGrabFixture
{
protected:
    void TearDown() override
    {
        grabber.reset();
        camera.reset();
        server.stop();
    }
};

TEST_P(EthGrabberTimeout, ImagesFlowAgainAfterARemoteTriggerTimeout)
{
    const TimeoutCase c = GetParam();
    open();
    expose();
    sim::EthCameraServer::ImagePlan plan;
    plan.stallTanZero = c.tanZero;
    if (c.triggered) {
        // The camera answers an image that waited this long for its trigger with the stall 100.
        plan.triggered = true;
        plan.triggerTimeoutMs = 100;
        grabber->getPropertyReference(uint32_t(PROPID_GRAB_MODE_E)).set<unsigned long>(0x30800002ul);
    }
    server.setImagePlan(plan);
    grabber->start();
    Poller poller{*grabber};
    auto lastTrigger = std::chrono::steady_clock::now();
    const auto trigger = [&] {
        if (!c.triggered || std::chrono::steady_clock::now() - lastTrigger < std::chrono::milliseconds(20))
            return;
        lastTrigger = std::chrono::steady_clock::now();
        grabber->softTrigger();
    };
    // One trigger per image while they flow.
    for (int i = 0; i < 3; ++i) {
        const uint32_t before = poller.frames;
        if (c.triggered)
            grabber->softTrigger();
        ASSERT_TRUE(poller.until([&] { return poller.frames > before; }));
    }
    if (!c.triggered) {
        plan.stallCode = 100;
        plan.onlyImage = 0; // the next image
        server.setImagePlan(plan);
    }
    // Without a trigger the camera ends the waiting image with the stall 100; the grabber restarts
    // acquisition and reports the timeout, which the window takes as "not ready".
    ASSERT_TRUE(poller.until([&] { return poller.timeouts > 0; }));
    EXPECT_GE(server.getImageCounters().stallsSent.load(), 1u);
    EXPECT_GE(server.getImageCounters().terminates.load(), 1u);
    const uint32_t before = poller.frames;
    const uint32_t counterBefore = poller.lastFrameCounter;
    EXPECT_TRUE(poller.until([&] { return poller.frames >= before + 3; }, trigger));
    EXPECT_GT(poller.lastFrameCounter, counterBefore);
    grabber->stop();
}

TEST_F(EthGrabber, CutDatagramsCostOnlyTheirImages)
{
    // A quarter of the images lose a datagram cut short; each fails alone and grabbing goes on
    // without a stop: the images behind it, received while it waited for its grace, all come, so
    // that the frames skipped are the damaged images and no more.
    sim::EthCameraServer::ImagePlan plan;
    plan.cutProbability = 0.1;
    plan.cutBytes = 5;
    plan.seed = 3;
    startWith(plan);
    const sim::EthCameraServer::ImageCounters& sent = server.getImageCounters();
    const uint32_t terminates = sent.terminates.load();
    const GrabRun run = grab(*grabber, 300);
    EXPECT_EQ(run.frames, 300u);
    EXPECT_EQ(run.patternErrors, 0u);
    EXPECT_GT(sent.imagesIncomplete.load(), 30u);
    EXPECT_EQ(sent.terminates.load(), terminates);
    EXPECT_LE(run.skipped, sent.imagesIncomplete.load());
    plan.cutProbability = 0.0;
    server.setImagePlan(plan);
    EXPECT_EQ(grab(*grabber, 10).frames, 10u);
    grabber->stop();
}

// Every image damaged, each still bringing datagrams: the path lives, and grabbing never stops. A
// watcher mends the path once 150 damaged images were sent (more than any count of damaged images
// in a row that once restarted and then ended grabbing); the next lock returns the first whole one.
TEST_F(EthGrabber, ImagesThatAllLoseADatagramNeverStopGrabbing)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.cutChunks = {0};
    plan.cutBytes = 5;
    plan.framesPerSecond = 500.0;
    startWith(plan);
    const sim::EthCameraServer::ImageCounters& sent = server.getImageCounters();
    const uint32_t damagedBefore = sent.imagesIncomplete.load();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        (void)zeltest::waitUntil([&] { return done.load() || sent.imagesIncomplete.load() - damagedBefore >= 150; });
        sim::EthCameraServer::ImagePlan whole;
        whole.framesPerSecond = 500.0;
        server.setImagePlan(whole);
    });
    std::string stopped;
    KgrbImage image;
    try {
        image = grabber->lockNextImage(0);
    } catch (const KxGrbMaxStartCounterError& error) {
        stopped = error.what();
    }
    done = true;
    watcher.join();
    EXPECT_EQ(stopped, "");
    EXPECT_GE(sent.imagesIncomplete.load() - damagedBefore, 150u);
    if (stopped.empty()) {
        EXPECT_TRUE(grbtest::matchesPattern(image, image.getImageInfo().frameCounter));
        EXPECT_GE(image.getImageInfo().framesSkipped, 150u);
        grabber->unlockNextImage(image);
    }
    grabber->stop();
}

// A camera paced at fps whose third image (number 2) has every second datagram held until the
// test releases them.
sim::EthCameraServer::ImagePlan thirdImageHeld(double fps)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = fps;
    plan.onlyImage = 2;
    plan.holdEvery = 2;
    plan.holdUntilReleased = true;
    return plan;
}

// How long a test waits for the image input to show the state it lets the held datagrams go in:
// only a guard against a hang. The grace of the image waiting for them is longer, so that only
// their release ends its wait, however slowly a loaded machine reaches that state.
constexpr std::chrono::seconds RELEASE_BOUND{30};
constexpr double HELD_GRACE_MS = 2 * 1000.0 * RELEASE_BOUND.count();

// On a thread of its own: waits until `seen` holds (at most RELEASE_BOUND), then releases the
// server's held datagrams.
class HeldDatagramRelease
{
public:
    HeldDatagramRelease(sim::EthCameraServer& server, std::function<bool()> seen)
        : m_thread([this, &server, seen = std::move(seen)] {
              m_seen = zeltest::waitUntil(seen, RELEASE_BOUND);
              m_heldAtRelease = server.getDelayedDatagramCount();
              server.releaseHeldDatagrams();
          })
    {
    }
    ~HeldDatagramRelease() { join(); }
    HeldDatagramRelease(const HeldDatagramRelease&) = delete;
    HeldDatagramRelease& operator=(const HeldDatagramRelease&) = delete;
    // After the release: whether the state was seen, and how many datagrams were still held then.
    bool seen()
    {
        join();
        return m_seen;
    }
    size_t heldAtRelease()
    {
        join();
        return m_heldAtRelease;
    }

private:
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool m_seen = false;
    size_t m_heldAtRelease = 0;
    std::thread m_thread; // last: it starts once the rest is set
};

// While an image waits for a held datagram, the camera goes on sending: the image input asks for
// images into spare buffers of its own, so the images behind the waiting one are not limited by
// the grabber's ring (three buffers). Paced at 100 frames a second, the second datagram of the
// third image is held until the test has seen the image input ask for spares and the camera send
// four rings' worth of images beyond the waiting one, where a ring of three let it send only the
// two behind it. Every image it sent comes, whole and in order; the spares stay and a stop gives
// them all back.
TEST_F(EthGrabber, TheCameraSendsOnWhileAnImageWaitsForAHeldDatagram)
{
    open();
    expose();
    const int ring = grabber->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>();
    ASSERT_EQ(ring, 3);
    KethCameraImageIo& io = *camera->getImageIo();
    io.setReplyGraceMs(HELD_GRACE_MS);
    server.setImagePlan(thirdImageHeld(100.0));
    const sim::EthCameraServer::ImageCounters& sent = server.getImageCounters();
    const uint32_t beyond = 3 + 4 * uint32_t(ring);
    HeldDatagramRelease release(
        server, [&] { return io.getSparesAsked() > 0 && sent.imagesSent.load() >= beyond; });
    grabber->start();
    GrabRun before, waited, after;
    uint32_t sentMeanwhile = 0;
    ethtest::within("the grab around the held datagram", [&] {
        before = grab(*grabber, 2);
        waited = grab(*grabber, 1);
        sentMeanwhile = sent.imagesSent.load();
        // Every image the camera sent while the third waited, and no more than it sent.
        after = grab(*grabber, sentMeanwhile - 3);
    });
    EXPECT_TRUE(release.seen()) << "in " << RELEASE_BOUND.count() << " s while the third image waited, the image input "
                                << "asked for " << io.getSparesAsked() << " spares and the camera sent "
                                << sentMeanwhile << " images, not " << beyond;
    EXPECT_GT(release.heldAtRelease(), 0u);
    EXPECT_EQ(before.frames, 2u);
    EXPECT_GE(sent.packetsHeld.load(), 1u);
    EXPECT_EQ(waited.patternErrors, 0u);
    EXPECT_EQ(waited.skipped, 0u);
    EXPECT_EQ(waited.lastCounter, before.lastCounter + 1);
    // More than the grabber's ring asked for: the spares kept the camera asked.
    EXPECT_GT(sentMeanwhile, 3u + uint32_t(ring));
    EXPECT_EQ(after.frames, sentMeanwhile - 3);
    EXPECT_EQ(after.skipped, 0u);
    EXPECT_EQ(after.nonConsecutive, 0u);
    EXPECT_EQ(after.patternErrors, 0u);
    EXPECT_EQ(after.firstCounter, waited.lastCounter + 1);
    EXPECT_EQ(after.lastCounter, waited.lastCounter + sentMeanwhile - 3);
    EXPECT_EQ(io.getLostPacketCount(), 0u);
    EXPECT_EQ(io.getSparesRunOut(), 0u);
    EXPECT_GT(io.getSpareCount(), 0u);
    grabber->stop();
    EXPECT_EQ(io.getSpareCount(), 0u);
    EXPECT_EQ(io.getSpareBytes(), 0u);
}

// Images so large that the ring alone takes the host buffer budget the program sizes an idle ring
// from: an image waiting for a held datagram gets no spare buffers beside it (the camera waits for
// the grabber's reads, and the log says why), and still every image comes, whole and in order. The
// budget of a recording (the one its ring was sized from) leaves room for spares beside the same
// ring. The held datagrams go once the image input has shown the wait: it asked for a spare, or
// said why it asks for none. A stop leaves no spare.
TEST(EthGrabberBudget, SparesShareTheBudgetTheRingWasSizedFrom)
{
    const struct
    {
        bool recording;
        bool spares;
    } cases[] = {{false, false}, {true, true}};
    const std::string noSpare = "an image waits for its grace and no spare is asked";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recording ? "recording" : "idle");
        EthGrabFixture rig;
        sim::EthCameraServer::GrabberModel model = EthGrabFixture::defaultModel();
        model.formats = {grbtest::mono8(1920, 1920)}; // 3.5 MiB: a ring of three takes 10.5
        rig.open(0x00020007, model);
        rig.expose();
        KgrbEthCamera& grabber = *rig.grabber;
        ASSERT_EQ(grabber.getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 3);
        grabber.setHostBufferBudget(khwHostBufferBudget(c.recording));
        KethCameraImageIo& io = *rig.camera->getImageIo();
        ASSERT_EQ(io.getHostBufferBudget(), khwHostBufferBudget(c.recording));
        io.setReplyGraceMs(HELD_GRACE_MS);
        rig.server.setImagePlan(thirdImageHeld(10.0));
        const zeltest::LogCapture log(2);
        HeldDatagramRelease release(rig.server, [&] {
            return io.getSparesAsked() > 0 || log.countContaining(noSpare) > 0;
        });
        grabber.start();
        GrabRun run;
        ethtest::within("the grab of large images", [&] { run = grab(grabber, 8); });
        EXPECT_TRUE(release.seen()) << "the third image was not seen waiting in " << RELEASE_BOUND.count() << " s";
        EXPECT_GT(release.heldAtRelease(), 0u);
        EXPECT_EQ(run.frames, 8u);
        EXPECT_EQ(run.skipped, 0u);
        EXPECT_EQ(run.nonConsecutive, 0u);
        EXPECT_EQ(run.patternErrors, 0u);
        EXPECT_GE(rig.server.getImageCounters().packetsHeld.load(), 1u);
        if (c.spares) {
            EXPECT_GT(io.getSparesAsked(), 0u);
            EXPECT_GT(io.getSpareCount(), 0u);
            EXPECT_EQ(log.countContaining("no spare is asked"), 0u);
        } else {
            EXPECT_EQ(io.getSparesAsked(), 0u);
            EXPECT_EQ(io.getSpareCount(), 0u);
            EXPECT_EQ(log.countContaining("no spare is asked: the grabber's buffers"), 1u);
        }
        grabber.stop();
        EXPECT_EQ(io.getSpareCount(), 0u);
        EXPECT_EQ(io.getSpareBytes(), 0u);
        rig.grabber.reset();
        rig.camera.reset();
        rig.server.stop();
    }
}

// A path that holds a datagram now and then (every 50th, 60 ms), met after the path had kept the
// camera's order for a while: an image missing a held datagram waits for it and is whole, where
// ending it at once would fail image after image, each failure restarting grabbing, until the
// restart limit ended grabbing before the first held datagram arrived. Four cameras meet the path
// anew: how many restarts fit before that depends on the machine.
TEST(EthGrabberPath, HeldDatagramsOnAPathThatKeptItsOrderNeverStopGrabbing)
{
    for (int run = 0; run < 4; ++run) {
        EthGrabFixture rig;
        // Images of 246 datagrams: each has some held.
        sim::EthCameraServer::GrabberModel model = EthGrabFixture::defaultModel();
        model.formats = {grbtest::mono8(752, 480)};
        rig.open(0x00020007, model);
        rig.expose();
        KgrbEthCamera& grabber = *rig.grabber;
        grabber.start();
        EXPECT_EQ(grab(grabber, 20).frames, 20u);
        sim::EthCameraServer::ImagePlan plan;
        plan.holdEvery = 50;
        plan.holdMs = 60.0;
        rig.server.setImagePlan(plan);
        std::string stopped;
        uint32_t frames = 0;
        for (int n = 0; n < 40 && stopped.empty(); ++n) {
            try {
                KgrbImage image = grabber.lockNextImage(0);
                grabber.unlockNextImage(image);
                ++frames;
            } catch (const KxGrbMaxStartCounterError& error) {
                stopped = error.what();
            }
        }
        EXPECT_EQ(stopped, "") << run;
        EXPECT_EQ(frames, 40u) << run;
        EXPECT_GT(rig.server.getImageCounters().packetsHeld.load(), 0u);
        grabber.stop();
        rig.grabber.reset();
        rig.camera.reset();
        rig.server.stop();
    }
}

TEST_F(EthGrabber, SpacedTriggerTimeoutsNeverStopGrabbing)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.stallCode = 100;
    plan.stallEvery = 3;
    startWith(plan);
    const sim::EthCameraServer::ImageCounters& sent = server.getImageCounters();
    uint32_t frames = 0, stallsAtLock = 0;
    std::string stopped;
    // As the window polls: a timeout from the ready test means "not ready"; an image reported
    // ready is locked. A guard only bounds the run against a hang.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Runs until 30 timeouts were sent and 10 images taken: a slow machine takes fewer images
    // between timeouts, never none.
    while ((sent.stallsSent.load() < 30 || frames < 10) && stopped.empty() &&
           std::chrono::steady_clock::now() < guard) {
        bool ready = false;
        try {
            ready = grabber->isNextImageReady(-1);
        } catch (const KxGrbTriggerTimeout&) {
            continue;
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Give the next stall the chance to reach the grabber before the lock: the queued image
        // is still the caller's.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (sent.stallsSent.load() <= stallsAtLock && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        stallsAtLock = sent.stallsSent.load();
        try {
            KgrbImage image = grabber->lockNextImage(-1);
            EXPECT_TRUE(grbtest::matchesPattern(image, image.getImageInfo().frameCounter));
            grabber->unlockNextImage(image);
            ++frames;
        } catch (const std::exception& error) {
            stopped = error.what();
        }
    }
    EXPECT_EQ(stopped, "");
    EXPECT_GE(sent.stallsSent.load(), 30u);
    EXPECT_GE(frames, 10u);
    EXPECT_TRUE(grabber->isRunning());
    // Images still flow after the last timeout.
    server.setImagePlan({});
    Poller poller{*grabber};
    EXPECT_TRUE(poller.until([&] { return poller.frames >= 3; }));
    grabber->stop();
}

INSTANTIATE_TEST_SUITE_P(Modes, EthGrabberTimeout,
                         ::testing::Values(TimeoutCase{"FreeRunningOldest", false, true},
                                           TimeoutCase{"FreeRunningNamed", false, false},
                                           TimeoutCase{"SoftTriggerOldest", true, true},
                                           TimeoutCase{"SoftTriggerNamed", true, false}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.what); });

} // namespace
