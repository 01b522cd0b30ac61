// Image queue, lock and unlock, pipelines and the plug-in calling contract.

#include "grabber/tests/fakegrabinterface.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace grbtest;

namespace {

// Runs the call and returns the message of any std::exception it throws. If nothing is thrown, it
// returns a marker text, so an EXPECT_EQ against the expected message fails with a readable value.
// Exceptions not derived from std::exception still propagate.
std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Two ports (ids 1 and 2), port id 2 on pipeline 1.
struct TwoPipes
{
    FakeGrabInterface camera{{1, 2}, {{2, 1}}, 2};
    std::unique_ptr<FakeGrabber> grabber;
    // The camera member is declared before grabber, so it exists when the grabber is given its
    // address. The default 8 x 4 size gives the 32-byte images the tests expect.
    explicit TwoPipes(uint32_t w = 8, uint32_t h = 4) { grabber = std::make_unique<FakeGrabber>(&camera, w, h); }
};

} // namespace

// With 1000-byte images and 512-byte granularity, each read is 1024 bytes: 1000 for the image plus
// 24 of the next. The pipeline places carried bytes at the start of the next buffer, so buffer i's
// read starts at offset 24 i. After three reads, 3 x 24 = 72 bytes are waiting for the fourth
// buffer.
TEST(KgrbPipeline, FixedSizeReadsCarryTheOverrunIntoTheNextBuffer)
{
    FakeGrabInterface camera;
    camera.setGranularity(512);
    // One continuous stream of 1000-byte images, read in 1024-byte blocks.
    std::vector<uint8_t> stream(1024 * 8);
    // The k / 1000 term makes each image's bytes differ from its neighbours', so a carry placed at
    // the wrong offset shows up in the comparison.
    for (size_t k = 0; k < stream.size(); ++k)
        stream[k] = uint8_t(k * 7 + k / 1000);
    for (size_t i = 0; i < 8; ++i) {
        FakeGrabInterface::tRead read;
        read.bytes.assign(stream.begin() + long(i * 1024), stream.begin() + long(i * 1024 + 1024));
        camera.script(0, read);
    }
    FakeGrabber grabber(&camera, 1000, 1, false);
    grabber.start();
    KgrbPipeline& pipe = grabber.getPipeline(0);
    // Fixed-size buffer: 1000 bytes plus granularity - 1 (511) gives 1511. This leaves room for a
    // 1024-byte read at any carry offset up to 487.
    EXPECT_EQ(pipe.getBufferSize(), 1511u);
    ASSERT_EQ(camera.submitted.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(camera.submitted[i].offset, 24u * i) << i;
        EXPECT_EQ(camera.submitted[i].length, 1024u) << i;
    }
    EXPECT_EQ(pipe.getOverrunLength(), 72u);
    // The eight 1024-byte reads hold 8192 bytes, enough for eight whole images. The first five are
    // compared byte for byte with their slices of the stream.
    for (size_t n = 0; n < 5; ++n) {
        KgrbImage image = grabber.lockNextImage(0, true);
        ASSERT_EQ(image.getDataBuffer().getLength(), 1000u);
        const std::vector<uint8_t> expected(stream.begin() + long(n * 1000), stream.begin() + long(n * 1000 + 1000));
        const std::vector<uint8_t> got(image.getDataBuffer().getConstPtr(), image.getDataBuffer().getConstPtr() + 1000);
        EXPECT_EQ(got, expected) << "image " << n;
        grabber.unlockNextImage(image);
    }
    grabber.stop();
}

// Traced: 1000 + 16 = 1016 is not a multiple of 512, so it becomes 1016 + 511 = 1527. 1024 is
// already whole blocks and stays as it is. Variable length takes the exact sum. Granularity 0 is
// treated as 1, so nothing is added.
TEST(KgrbPipeline, BufferSizeFollowsModeAndGranularity)
{
    struct Case
    {
        uint32_t width, extra, granularity;
        bool variable;
        uint32_t expected;
    };
    const Case cases[] = {
        {1000, 0, 512, false, 1511}, // granularity - 1 added, not the distance to the next block
        {1024, 0, 512, false, 1024}, // already whole blocks
        {1000, 16, 512, false, 1527},
        {1000, 0, 512, true, 1000}, // variable length: exactly image + extra
        {1000, 0, 0, false, 1000},  // an unusable granularity of 0 counts as 1
        {1000, 0, 1, false, 1000},
    };
    for (const Case& c : cases) {
        FakeGrabInterface camera;
        camera.setGranularity(c.granularity);
        FakeGrabber grabber(&camera, c.width, 1, c.variable);
        // Set before start, because the buffer size is computed when grabbing starts.
        grabber.getPipeline(0).m_extraSize = c.extra;
        grabber.start();
        EXPECT_EQ(grabber.getPipeline(0).getBufferSize(), c.expected) << c.width << "+" << c.extra << "/" << c.granularity;
        EXPECT_EQ(grabber.getPipeline(0).getTransferGranularity(), std::max(1u, c.granularity));
        grabber.stop();
    }
}

// In variable-length mode each read asks for the whole 32-byte image, and nothing is carried over.
// An image is as long as its read actually delivered.
TEST(KgrbPipeline, VariableLengthImagesAreWhatTheReadDelivered)
{
    FakeGrabInterface camera;
    FakeGrabInterface::tRead shortRead;
    shortRead.delivered = 20;
    camera.script(0, shortRead);
    FakeGrabber grabber(&camera, 8, 4, true);
    grabber.start();
    EXPECT_EQ(camera.submitted.at(0).length, 32u);
    EXPECT_EQ(grabber.getPipeline(0).getOverrunLength(), 0u);
    KgrbImage image = grabber.lockNextImage(0, true);
    // The first read was scripted to deliver 20 bytes. The two unscripted reads delivered the full
    // 32.
    EXPECT_EQ(grabber.byteCounts, (std::vector<uint32_t>{20, 32, 32}));
    grabber.unlockNextImage(image);
    grabber.stop();
}

// The ring of 6 is split over the three enabled ports, 2 each. Pipeline 0 serves ports 1 and 2 and
// gets 4 buffers; pipeline 1 serves port 3 alone and gets 2.
TEST(KgrbPipeline, RingTargetsFollowTheEnabledPortsOfEachPipeline)
{
    FakeGrabInterface camera{{1, 2, 3}, {{3, 1}}, 2};
    FakeGrabber grabber(&camera, 8, 4);
    grabber.getPropertyReference(uint32_t(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I)).set<int>(6);
    grabber.start();
    EXPECT_EQ(grabber.getPipeline(0).getPendingCount(), 4u);
    EXPECT_EQ(grabber.getPipeline(1).getPendingCount(), 2u);
    grabber.stop();
}

// Three locks take every buffer of this ring. The next lock throws at once instead of waiting, and
// the grabber keeps running.
TEST(KgrbPipeline, AllBuffersHeldMakesTheNextWaitFail)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    std::vector<KgrbImage> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(grabber.lockNextImage(0, true));
    EXPECT_EQ(messageOf([&] { grabber.lockNextImage(0, true); }), "KgrbPipeline::getNextImage no buffer available");
    EXPECT_TRUE(grabber.isRunning());
    for (auto& image : held)
        grabber.unlockNextImage(image);
    // The unlocks give the buffers back to be read into again, so another full 32-byte image
    // arrives.
    KgrbImage next = grabber.lockNextImage(0, true);
    EXPECT_EQ(next.getDataBuffer().getLength(), 32u);
    grabber.unlockNextImage(next);
    grabber.stop();
}

// Images from different pipelines are queued by read finish time, oldest first. With equal times,
// the image queued later stays behind. The six ready images are three per pipeline, since the ring
// of 6 is split over two ports.
TEST(KgrbQueue, OrderedByReadFinishTimeEqualTimesBehind)
{
    struct Case
    {
        int64_t pipe0, pipe1;
        uint32_t firstPort, secondPort;
    };
    const Case cases[] = {
        {100, 90, 1, 0},  // the older read of pipeline 1 first
        {90, 100, 0, 1},
        {100, 100, 0, 1}, // equal: behind the one queued first (pipeline 0 is taken first)
    };
    for (const Case& c : cases) {
        TwoPipes t;
        FakeGrabInterface::tRead r0, r1;
        r0.finishTime = c.pipe0;
        r1.finishTime = c.pipe1;
        t.camera.script(0, r0);
        t.camera.script(1, r1);
        t.grabber->start();
        EXPECT_EQ(t.grabber->getNumberOfReadyImages(-1), 6);
        KgrbImage first = t.grabber->lockNextImage(-1, true);
        KgrbImage second = t.grabber->lockNextImage(-1, true);
        EXPECT_EQ(first.getImageInfo().sensorPortIndex, c.firstPort) << c.pipe0 << "/" << c.pipe1;
        EXPECT_EQ(second.getImageInfo().sensorPortIndex, c.secondPort) << c.pipe0 << "/" << c.pipe1;
        t.grabber->unlockNextImage(first);
        t.grabber->unlockNextImage(second);
        t.grabber->stop();
    }
}

// A manual read finishes only when complete() is called. Pipeline 0's time-100 image therefore
// reaches the queue after pipeline 1's, and the equal time keeps it behind.
TEST(KgrbQueue, EqualTimeArrivingLaterQueuesBehind)
{
    TwoPipes t;
    FakeGrabInterface::tRead r0, r1;
    r0.finishTime = 100;
    r0.manual = true;
    r1.finishTime = 100;
    t.camera.script(0, r0);
    t.camera.script(1, r1);
    t.grabber->start();
    // Pipeline 1's image (time 100) is queued first; pipeline 0's, also 100, arrives afterwards.
    EXPECT_EQ(t.grabber->getNumberOfReadyImages(1), 3);
    // Only now is pipeline 0's first image queued.
    t.camera.complete(0);
    KgrbImage first = t.grabber->lockNextImage(-1, true);
    EXPECT_EQ(first.getImageInfo().sensorPortIndex, 1u);
    KgrbImage second = t.grabber->lockNextImage(-1, true);
    EXPECT_EQ(second.getImageInfo().sensorPortIndex, 0u);
    t.grabber->unlockNextImage(first);
    t.grabber->unlockNextImage(second);
    t.grabber->stop();
}

// The finish times are deliberately out of order. The lock order must still be 0 to 5, the order
// of the reads in the ring. Six reads through three buffers need each unlock to resubmit its
// buffer.
TEST(KgrbQueue, OnePipelinesImagesKeepTheirRingOrderWhateverTheirFinishTimes)
{
    // Reads into different buffers can finish out of order (an Ethernet camera's datagrams reach
    // each buffer's socket on their own); the ring's order is the order the camera sent them in.
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    for (const int64_t finish : {100, 90, 95, 120, 110, 130}) {
        FakeGrabInterface::tRead read;
        read.finishTime = finish;
        camera.script(0, read);
    }
    grabber.start();
    // Each buffer holds its read's number (from 0) in every byte.
    for (uint32_t n = 0; n < 6; ++n) {
        KgrbImage image = grabber.lockNextImage(0, true);
        EXPECT_EQ(image.getDataBuffer().getConstPtr()[0], n);
        grabber.unlockNextImage(image);
    }
    grabber.stop();
}

// Pipeline 0 starts with three ready images for port 0.
TEST(KgrbQueue, LockOfOnePortLeavesTheOtherPortsImagesQueued)
{
    TwoPipes t;
    t.grabber->start();
    ASSERT_EQ(t.grabber->getNumberOfReadyImages(0), 3);
    KgrbImage image = t.grabber->lockNextImage(1, true);
    EXPECT_EQ(image.getImageInfo().sensorPortIndex, 1u);
    // Locking port 1 took only port 1's image: port 0 still has 3, port 1 has 2, and any-port (-1)
    // counts 5.
    EXPECT_EQ(t.grabber->getNumberOfReadyImages(0), 3);
    EXPECT_EQ(t.grabber->getNumberOfReadyImages(1), 2);
    EXPECT_EQ(t.grabber->getNumberOfReadyImages(-1), 5);
    t.grabber->unlockNextImage(image);
    t.grabber->stop();
}

// Before start nothing is submitted, nothing is ready, and a lock throws instead of waiting.
TEST(KgrbQueue, StoppedGrabberIsNeverReadyAndRefusesLocks)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    EXPECT_FALSE(grabber.isNextImageReady(-1));
    EXPECT_EQ(grabber.getNumberOfReadyImages(-1), 0);
    EXPECT_TRUE(camera.submitted.empty());
    EXPECT_EQ(messageOf([&] { grabber.lockNextImage(0); }), "KgrbBase::getNextImage grabber not running");
}

// With port 2 off, pipeline 1 gets no buffers and port 1 on pipeline 0 takes the whole ring of 6.
TEST(KgrbQueue, DisabledPortRefusesLocks)
{
    TwoPipes t;
    t.grabber->getPropertyReference(uint32_t(PROPID_GRAB_SENSOR_ENABLE_2_B)).set<bool>(false);
    t.grabber->start();
    EXPECT_EQ(t.grabber->getPipeline(1).getPendingCount(), 0u);
    EXPECT_EQ(t.grabber->getPipeline(0).getPendingCount(), 6u);
    EXPECT_EQ(messageOf([&] { t.grabber->lockNextImage(1); }), "KgrbBase::getNextImage sensor is not enabled");
    t.grabber->stop();
}

// Each failed unlock must still leave the busy count at 0 and the unlocking flag cleared, so the
// grabber can be stopped and used afterwards.
TEST(KgrbQueue, UnlockErrors)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeGrabber&, KgrbImage&, KgrbImage&)> act;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"second unlock",
         [](FakeGrabber& g, KgrbImage& image, KgrbImage&) {
             g.unlockNextImage(image);
             g.unlockNextImage(image);
         },
         "KgrbBase::unlockNextImage not locked by this device"},
        {"held copy",
         [](FakeGrabber& g, KgrbImage& image, KgrbImage& keep) {
             // keep now shares the buffer, so the unlock is refused while a second reference
             // exists.
             keep = image;
             g.unlockNextImage(image);
         },
         "KgrbBase::unlockNextImage still references to image buffer (stall reason: none)"},
        {"foreign image",
         [](FakeGrabber& g, KgrbImage&, KgrbImage&) {
             KgrbImage foreign(KipImage(KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 4))), KgrbImageInfo());
             g.unlockNextImage(foreign);
         },
         "KgrbBase::unlockNextImage not locked by this device"},
        {"bad port index",
         [](FakeGrabber& g, KgrbImage& image, KgrbImage&) {
             KgrbImageInfo info = image.getImageInfo();
             info.sensorPortIndex = 5;
             KgrbImage other(image, info);
             // The original handle is cleared so that other is the buffer's only holder. The
             // refusal then comes from the port index alone.
             image = KgrbImage();
             g.unlockNextImage(other);
         },
         "KgrbBase::unlockNextImage invalid sensor index"},
    };
    for (const Case& c : cases) {
        FakeGrabInterface camera;
        FakeGrabber grabber(&camera, 8, 4);
        grabber.start();
        KgrbImage image = grabber.lockNextImage(0, true);
        KgrbImage keep;
        // keep and image go out of scope after the assertions in each round, after the grabber
        // that locked them has been stopped.
        EXPECT_EQ(messageOf([&] { c.act(grabber, image, keep); }), c.message) << c.name;
        EXPECT_EQ(grabber.getBusyCount(), 0u) << c.name;
        EXPECT_FALSE(grabber.isUnlocking()) << c.name;
        grabber.stop();
    }
}

// An unlock refused because of a copy can be repeated once the copy is gone. The successful unlock
// empties the caller's image and sends the buffer out for another read.
TEST(KgrbQueue, UnlockSucceedsOnceTheCopyIsDropped)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    KgrbImage image = grabber.lockNextImage(0, true);
    {
        KgrbImage copy = image;
        // copy lives until the end of this block, so this first unlock sees two references.
        EXPECT_THROW(grabber.unlockNextImage(image), KxGrbBaseError);
    }
    const size_t before = camera.submitted.size();
    grabber.unlockNextImage(image);
    EXPECT_EQ(image.getDataBuffer().getLength(), 0u);
    EXPECT_EQ(camera.submitted.size(), before + 1); // the buffer was read into again
    grabber.stop();
}

// The bytes scripted for this read make the locked image report 3 skipped frames. Unless the lock
// is told to suppress it, one log line reports the drop. With two ports, the line also names the
// sensor and its pipe: port id 2 on pipe 1.
TEST(KgrbQueue, DropLogLine)
{
    struct Case
    {
        bool twoPorts;
        bool suppress;
        std::string line;
    };
    const Case cases[] = {
        {true, false, "FakeCam #000042, sensor 2 on pipe 1, 3 frame(s) dropped"},
        {true, true, ""},
        {false, false, "FakeCam #000042, 3 frame(s) dropped"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<FakeGrabInterface> camera =
            c.twoPorts ? std::make_unique<FakeGrabInterface>(std::vector<uint32_t>{1, 2}, std::map<uint32_t, uint32_t>{{2, 1}}, 2)
                       : std::make_unique<FakeGrabInterface>();
        FakeGrabInterface::tRead read;
        read.bytes = {0, 3};
        camera->script(c.twoPorts ? 1 : 0, read);
        FakeGrabber grabber(camera.get(), 8, 4);
        grabber.start();
        // Capture starts after start(), so only lines logged by the lock are counted.
        LogCapture log;
        KgrbImage image = grabber.lockNextImage(c.twoPorts ? 1 : 0, c.suppress);
        EXPECT_EQ(image.getImageInfo().framesSkipped, 3u);
        EXPECT_EQ(log.countContaining("frame(s) dropped"), c.line.empty() ? 0u : 1u);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        grabber.unlockNextImage(image);
        grabber.stop();
    }
}

// Three 32-byte images give 3 frames and 96 bytes since the last rate update. The first and last
// frame times must differ.
TEST(KgrbQueue, StatisticsCountTheFramesAndBytesOfEveryImage)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    for (int i = 0; i < 3; ++i) {
        KgrbImage image = grabber.lockNextImage(0, true);
        grabber.unlockNextImage(image);
    }
    EXPECT_EQ(grabber.getFramesSinceRateUpdate(), 3u);
    EXPECT_EQ(grabber.getBytesSinceRateUpdate(), 3u * 32u);
    EXPECT_LT(grabber.getFirstFrameTime(), grabber.getLastFrameTime());
    grabber.stop();
}

// Each plug-in is attached to one port and gets hooks only for that port's images. Start hooks run
// in port order.
TEST(KgrbPlugins, EachPortsPluginsSeeOnlyTheirImages)
{
    TwoPipes t;
    std::vector<std::string> log;
    const uint32_t all = HOOK_PROCESS_IMAGE | HOOK_BEFORE_UNLOCK | HOOK_AFTER_UNLOCK | HOOK_START | HOOK_STOP;
    t.grabber->addPlugin(0, new RecordingPlugin(0, all, &log, "a"));
    t.grabber->addPlugin(1, new RecordingPlugin(1, all, &log, "b"));
    t.grabber->start();
    // Locking port 1 and then port 0 runs b's process, before-unlock and after-unlock hooks, and
    // then a's.
    EXPECT_EQ(log, (std::vector<std::string>{"a.start:0", "b.start:1"}));
    log.clear();
    for (int port : {1, 0}) {
        KgrbImage image = t.grabber->lockNextImage(port, true);
        t.grabber->unlockNextImage(image);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"b.process1:1", "b.before1:1", "b.after:1", "a.process0:0", "a.before0:0",
                                             "a.after:0"}));
    log.clear();
    // This image stays locked across the stop. Its process hook has run at lock time, before the
    // stop hooks.
    KgrbImage held = t.grabber->lockNextImage(0, true);
    t.grabber->stop();
    EXPECT_EQ(log, (std::vector<std::string>{"a.process0:0", "a.stop:0", "b.stop:1"}));
    log.clear();
    // After a stop the unlock gives the buffer back without a hook and without a new read.
    const size_t reads = t.camera.submitted.size();
    const uint32_t pending = t.grabber->getPipeline(0).getPendingCount();
    ASSERT_EQ(t.grabber->getPipeline(0).getLockedCount(), 1u);
    // After a stop, the unlock runs no hook and submits no read. The buffer is deleted: the locked
    // count drops to 0 and the pending count stays the same.
    t.grabber->unlockNextImage(held);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(t.camera.submitted.size(), reads);
    EXPECT_EQ(t.grabber->getPipeline(0).getLockedCount(), 0u); // deleted, not recycled
    EXPECT_EQ(t.grabber->getPipeline(0).getPendingCount(), pending);
}

// Hooks fire only for the flags a plug-in was added with, in the order the plug-ins were added. A
// notify-format plug-in is told the current format when it is added.
TEST(KgrbPlugins, HooksRunOnlyWhenTheirFlagIsSetInListOrder)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    std::vector<std::string> log;
    grabber.addPlugin(0, new RecordingPlugin(0, HOOK_NOTIFY_FORMAT | HOOK_PROCESS_IMAGE, &log, "x"));
    grabber.addPlugin(0, new RecordingPlugin(0, HOOK_AFTER_UNLOCK | HOOK_PROCESS_IMAGE, &log, "y"));
    // The base class's start hook does nothing, so this plug-in adds no log line.
    grabber.addPlugin(0, new KgrbPluginBase("", nullptr, 0, 0, HOOK_START)); // the empty base hook
    EXPECT_EQ(log, (std::vector<std::string>{"x.format8:0"})); // told the format when added
    grabber.start();
    KgrbImage image = grabber.lockNextImage(0, true);
    grabber.unlockNextImage(image);
    grabber.setFormatIndex(1, 0);
    // y has no notify flag and x has no after-unlock flag, so after the format change only x
    // reports the new, 4-wide format.
    EXPECT_EQ(log, (std::vector<std::string>{"x.format8:0", "x.process0:0", "y.process0:0", "y.after:0", "x.format4:0"}));
    grabber.stop();
}

// An exception from processImage reaches the caller of lockNextImage unchanged, and the busy count
// is restored.
TEST(KgrbPlugins, ProcessImageFailureRestoresTheGrabber)
{
    struct Thrower : KgrbPluginBase
    {
        Thrower() : KgrbPluginBase("", nullptr, 0, 0, HOOK_PROCESS_IMAGE) {}
        void processImage(KgrbImage&) override { throw KxBase("plug-in failed"); }
    };
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.addPlugin(0, new Thrower);
    grabber.start();
    EXPECT_EQ(messageOf([&] { grabber.lockNextImage(0, true); }), "plug-in failed");
    EXPECT_EQ(grabber.getBusyCount(), 0u);
    // The image was dropped with the exception, so its buffer comes back at the next update; the
    // buffers of the images still queued stay locked.
    ASSERT_EQ(grabber.getQueueCount(), 2u);
    // The dropped image's buffer still counts as locked until update() returns it. The other two
    // queued images also hold their buffers.
    EXPECT_EQ(grabber.getPipeline(0).getLockedCount(), 3u);
    // update() gives the dropped buffer back and submits it again: one fewer locked and one
    // pending.
    grabber.update();
    EXPECT_EQ(grabber.getPipeline(0).getLockedCount(), 2u);
    EXPECT_EQ(grabber.getPipeline(0).getPendingCount(), 1u);
    grabber.stop();
}

// Each pipeline has two formats. An out-of-range format or pipeline index throws a message naming
// the method.
TEST(KgrbFormats, IndexChecksAndChangeNotification)
{
    TwoPipes t;
    EXPECT_EQ(t.grabber->getFormatIndex(1), 0);
    EXPECT_EQ(t.grabber->getcrFormat(1).getSize().width(), 8);
    EXPECT_EQ(messageOf([&] { t.grabber->setFormatIndex(2, 0); }), "KgrbBase::setFormatIndex invalid source format");
    EXPECT_EQ(messageOf([&] { t.grabber->setFormatIndex(0, 2); }), "KgrbBase::setFormatIndex f_pipeline_index out of range");
    EXPECT_EQ(messageOf([&] { t.grabber->getcrFormatList(-1); }), "KgrbBase::getcrFormatList f_pipeline_index out of range");
    EXPECT_EQ(messageOf([&] { t.grabber->getFormatIndex(2); }), "KgrbBase::getFormatIndex f_pipeline_index out of range");
    EXPECT_EQ(messageOf([&] { t.grabber->getcrFormat(2); }), "KgrbBase::getcrFormat f_pipeline_index out of range");
    std::vector<std::string> log;
    t.grabber->addPlugin(0, new RecordingPlugin(0, HOOK_NOTIFY_FORMAT, &log, "a"));
    t.grabber->addPlugin(1, new RecordingPlugin(1, HOOK_NOTIFY_FORMAT, &log, "b"));
    log.clear();
    // Selecting index 1 on pipeline 1 notifies only pipeline 1's plug-in, with the 4-wide format.
    // Selecting the same index again is skipped.
    t.grabber->setFormatIndex(1, 1);
    t.grabber->setFormatIndex(1, 1); // unchanged: nothing
    EXPECT_EQ(log, (std::vector<std::string>{"b.format4:1"}));
    EXPECT_EQ(t.grabber->getFormatIndex(1), 1);
    // Writing the property selects the format through the pipeline.
    t.grabber->getPipeline(1).getPropertyReference(uint32_t(PROPID_GRAB_SOURCE_FORMAT_E)).set<unsigned long>(0x30000000ul);
    EXPECT_EQ(t.grabber->getcrFormat(1).getSize().width(), 8);
    EXPECT_EQ(log.back(), "b.format8:1");
}

namespace {
// Records the value of every format-changed and format-list-changed callback, so a test can
// compare the callbacks against an expected list.
struct FormatEvents : KuCallbackSink<KgrbFormatChangedCallback>, KuCallbackSink<KgrbFormatListChangedCallback>
{
    KuEmpty onCallback(const KgrbFormatChangedCallback& r) override
    {
        changed.push_back(r.value);
        return {};
    }
    KuEmpty onCallback(const KgrbFormatListChangedCallback& r) override
    {
        lists.push_back(r.value);
        return {};
    }
    std::vector<uint32_t> changed, lists;
};
} // namespace

// publishFormatLists reports the pipeline's new list and keeps the selected index 0. If the format
// at that index is unchanged, nothing else fires. If it now differs, it is applied and a
// format-changed callback fires for pipeline 0.
TEST(KgrbFormats, NewListKeepsOrReappliesTheSelectedIndex)
{
    struct Case
    {
        uint32_t newWidth; // the fake's full-size width after the list is rebuilt
        std::vector<uint32_t> changed;
        int width;
    };
    const Case cases[] = {
        {8, {}, 8},    // same format at the same index: untouched, nothing fired
        {16, {0}, 16}, // the index now names another format: applied
    };
    for (const Case& c : cases) {
        FakeGrabInterface camera;
        FakeGrabber grabber(&camera, 8, 4);
        FormatEvents events;
        grabber.KuCallbackSource<KgrbFormatChangedCallback>::connect(&events);
        grabber.KuCallbackSource<KgrbFormatListChangedCallback>::connect(&events);
        KgrbPipeline& pipe = grabber.getPipeline(0);
        // Changes the list behind the grabber's back. Only the following publish makes the grabber
        // notice.
        pipe.m_sourceFormats[0] = KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(int(c.newWidth), 4));
        grabber.publishFormatLists();
        EXPECT_EQ(events.lists, std::vector<uint32_t>{0}) << c.newWidth;
        EXPECT_EQ(events.changed, c.changed) << c.newWidth;
        EXPECT_EQ(grabber.getcrFormat(0).getSize().width(), c.width);
        EXPECT_EQ(grabber.getFormatIndex(0), 0);
        EXPECT_TRUE(pipe.hasProperty(0x30000001u));
    }
}

// The default ring of 6 gives 3 buffers per port, and they stay allocated after a stop. Changing
// the ring size while stopped drops them; the new ring of 8 (4 per port) is built at the next
// start.
TEST(KgrbProperties, RingSizeAndReadyImages)
{
    TwoPipes t;
    const KuConstPropertyReference ring = t.grabber->getConstPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I);
    EXPECT_EQ(ring.get<int>(), 6);
    t.grabber->start();
    t.grabber->stop();
    EXPECT_EQ(t.grabber->getPipeline(0).getPendingCount(), 3u);
    t.grabber->getPropertyReference(uint32_t(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I)).set<int>(8);
    // Stopped: the ring is rebuilt at the next start.
    EXPECT_EQ(t.grabber->getPipeline(0).getPendingCount(), 0u);
    // The ready-images property takes the ring size as its maximum.
    const KuConstPropertyReference ready = t.grabber->getConstPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I);
    EXPECT_EQ(ready.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<int>(), 8);
    t.grabber->start();
    EXPECT_EQ(t.grabber->getPipeline(0).getPendingCount(), 4u);
    // With both rings filled, all 8 images are ready. After a stop, none are.
    EXPECT_EQ(ready.get<int>(), 8);
    t.grabber->stop();
    EXPECT_EQ(ready.get<int>(), 0);
}

// Destroying a grabber that is still running stops it and logs the images still locked. A held
// image keeps its memory after the grabber is gone.
TEST(KgrbLifecycle, DestructionReportsImagesStillHeld)
{
    FakeGrabInterface camera;
    KgrbImage held;
    LogCapture log;
    {
        FakeGrabber grabber(&camera, 8, 4);
        grabber.start();
        held = grabber.lockNextImage(0, true);
    }
    EXPECT_TRUE(log.contains("KgrbBase::~KgrbBase stop grabbing"));
    EXPECT_TRUE(log.contains("KgrbBase::~KgrbBase 1 image(s) still locked!"));
    // The memory lives on with the image.
    EXPECT_EQ(held.getDataBuffer().getLength(), 32u);
}

// Each step gives a timestamp and the lost frames the camera reports. At 25 fps a frame takes 40
// ms. At 1080 ms, 40 ms estimates one frame but one lost frame means two, so the count rises by 2
// and the difference of 1 is logged as jitter. At 1200 ms, 120 ms estimates three frames, which
// covers the lost one: the count rises by 3 with no line.
TEST(KgrbCounters, FrameCounterEstimatesLostFrames)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    KuProperty<PROPID_GRAB_FRAMERATE_ESTIMATED_F> estimated(25.0f, "Estimated Framerate");
    grabber.addProperty(&estimated);
    KgrbSensorData& data = grabber.getSensorData(0);
    // The number of timer ticks in one millisecond, so the steps can be written in milliseconds.
    const uint64_t ms = uint64_t(grabber.getTimer().getFrequency() / 1000);
    struct Step
    {
        uint64_t at;
        uint32_t lost;
        uint32_t count, skipped;
        size_t jitterLines;
    };
    const Step steps[] = {
        {1000 * ms, 0, 0, 0, 0}, // the first frame only sets the time
        {1040 * ms, 0, 1, 0, 0},
        {1080 * ms, 1, 3, 1, 1}, // estimate 1.0, at least 2 frames: jitter 1.0
        {1200 * ms, 1, 6, 2, 0}, // estimate 3.0
    };
    LogCapture log;
    for (const Step& s : steps) {
        const size_t before = log.countContaining("possible failure");
        grabber.updateFrameCounter(0, s.at, s.lost);
        EXPECT_EQ(data.m_frameCount, s.count) << s.at;
        EXPECT_EQ(data.m_framesSkipped, s.skipped) << s.at;
        EXPECT_EQ(log.countContaining("possible failure"), before + s.jitterLines) << s.at;
    }
    EXPECT_TRUE(log.contains("KgrbBase::updateFrameCounter port #1 possible failure (jitter=1)"));
    // The reset clears the count and the last timestamp but keeps the skipped total of 2.
    grabber.resetFrameCounters();
    EXPECT_EQ(data.m_frameCount, 0u);
    EXPECT_EQ(data.m_lastFrameTimestamp, 0u);
    EXPECT_EQ(data.m_framesSkipped, 2u);
    grabber.removeProperty(&estimated);
}

// updateFrameRate reports no change while stopped with both rates at 0. Within the first second
// after start it does not refresh, so the frame counter is not cleared.
TEST(KgrbCounters, FrameRateWaitsASecond)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    EXPECT_FALSE(grabber.updateFrameRate()); // stopped, both rates already 0
    grabber.start();
    KgrbImage image = grabber.lockNextImage(0, true);
    grabber.unlockNextImage(image);
    EXPECT_FALSE(grabber.updateFrameRate()); // within a second of the start
    EXPECT_EQ(grabber.getFramesSinceRateUpdate(), 1u);
    grabber.stop();
}

// Each pass sleeps over a second before refreshing. The second pass checks that the refresh
// restarted the counts, so the interval again holds just one image.
TEST(KgrbCounters, OneImageAnIntervalStillHasADataRate)
{
    // A slow camera (long exposures, a trigger a second): each refresh interval holds one image,
    // whose bytes are the interval's data.
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    for (int interval = 0; interval < 2; ++interval) {
        KgrbImage image = grabber.lockNextImage(0, true);
        grabber.unlockNextImage(image);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // rates are refreshed after a second
        // One 32-byte image over more than a second gives a data rate of at most 32 bytes per
        // second and a frame rate below 1.
        ASSERT_TRUE(grabber.updateFrameRate()) << interval;
        // one image of 32 bytes over more than a second
        const int bytesPerSecond = grabber.getValue<PROPID_GRAB_DATARATE_AVERAGE_I>();
        EXPECT_GT(bytesPerSecond, 0) << interval;
        EXPECT_LE(bytesPerSecond, 32) << interval;
        const float framesPerSecond = grabber.getValue<PROPID_GRAB_FRAMERATE_AVERAGE_F>();
        EXPECT_GT(framesPerSecond, 0.0f) << interval;
        EXPECT_LT(framesPerSecond, 1.0f) << interval;
    }
    grabber.stop();
}

// With two ports, valid indices are 0, 1 and -1 for any port. Each refusal must leave the busy
// count at 0 and the grabber still grabbing.
TEST(KgrbQueue, PortIndexOutsideTheCameraIsRefused)
{
    struct Case
    {
        std::function<void(FakeGrabber&)> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](FakeGrabber& g) { g.lockNextImage(2, true); }, "KgrbBase::getNextImage invalid sensor index"},
        {[](FakeGrabber& g) { g.lockNextImage(-2, true); }, "KgrbBase::getNextImage invalid sensor index"},
        {[](FakeGrabber& g) { g.isNextImageReady(2); }, "KgrbBase::isNextImageReady invalid sensor index"},
        {[](FakeGrabber& g) { g.getNumberOfReadyImages(-3); }, "KgrbBase::getNumberOfReadyImages invalid sensor index"},
    };
    for (const Case& c : cases) {
        TwoPipes t;
        t.grabber->start();
        EXPECT_EQ(messageOf([&] { c.call(*t.grabber); }), c.message);
        EXPECT_EQ(t.grabber->getBusyCount(), 0u);
        EXPECT_TRUE(t.grabber->isGrabbing());
        t.grabber->stop();
    }
}

TEST(KgrbPipeline, HeldImagesUnlockWhileThePipelineKeepsTheOverrun)
{
    // Fixed-size 1000-byte images read in 512-byte blocks: every read carries 24 bytes of the next
    // image, which the pipeline keeps as views into the buffers. Those views are the pipeline's
    // own: with the whole ring held, each image still unlocks, and grabbing goes on.
    FakeGrabInterface camera;
    camera.setGranularity(512);
    FakeGrabber grabber(&camera, 1000, 1, false);
    grabber.start();
    std::vector<KgrbImage> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(grabber.lockNextImage(0, true));
    ASSERT_GT(grabber.getPipeline(0).getOverrunLength(), 0u);

    // A real copy of an image is still refused.
    KgrbImage copy = held[2];
    // Once the copy is dropped, all three images unlock even though the pipeline's overrun views
    // still point into their buffers. The six further lock and unlock cycles show that reading
    // goes on.
    EXPECT_NE(messageOf([&] { grabber.unlockNextImage(held[2]); }).find("still references to image buffer"),
              std::string::npos);
    copy = KgrbImage();
    for (KgrbImage& image : held)
        EXPECT_NO_THROW(grabber.unlockNextImage(image));
    for (int i = 0; i < 6; ++i) {
        KgrbImage image = grabber.lockNextImage(0, true);
        EXPECT_NO_THROW(grabber.unlockNextImage(image)) << i;
    }
    grabber.stop();
}
