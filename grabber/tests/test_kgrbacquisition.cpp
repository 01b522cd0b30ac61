// Starting, stopping, stall recovery, the restart lock and the grabber's exceptions.

#include "grabber/tests/fakegrabinterface.h"
#include "grabber/tests/grbtestlog.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace grbtest;

namespace {

// Grab-mode values written through setMode: the stall cases pair kModeExternal with the trigger
// timeout and kModeSoft with the soft-trigger vsync timeout, while the other cases use 0x30800000.
constexpr unsigned long kModeExternal = 0x30800001ul;
constexpr unsigned long kModeSoft = 0x30800002ul;

// Every third read fails with the code: with a ring of three the same buffer fails each time.
void failEveryThird(FakeGrabInterface& camera, uint32_t code, int reads)
{
    // Reads are scripted in order on pipeline 0, and failing reads fall at indices 0, 3, 6 and so
    // on; for example reads = 15 gives five failing reads, each followed by two good ones.
    for (int i = 0; i < reads; ++i) {
        FakeGrabInterface::tRead read;
        // Only the failing reads get an error code; the reads in between are scripted unchanged.
        if (i % 3 == 0)
            read.errorCode = code;
        camera.script(0, read);
    }
}

// Writes the mode through the grabber's property table; each test calls it after building the
// grabber and before start, so the mode is set when acquisition begins.
void setMode(FakeGrabber& grabber, unsigned long mode)
{
    grabber.getPropertyReference(uint32_t(PROPID_GRAB_MODE_E)).set<unsigned long>(mode);
}

} // namespace

TEST(KxGrbErrors, StallReasonSuffixOnlyFromConstructorsWithAReason)
{
    const KhwSingleTransferInfo none;
    struct Case
    {
        std::function<KxGrbBaseError()> make;
        std::string message;
        uint32_t reason;
    };
    // Each case pairs the text that what() must give with the reason that getStallReason() must
    // report: the message-only constructor gives reason 0, KxGrbInvalidImage and
    // KxGrbTriggerTimeout report 8 and 6 with no suffix, and a reason without a name, 99, reads
    // "unknown".
    const std::vector<Case> cases = {
        {[] { return KxGrbBaseError("m"); }, "m", 0},
        {[&] { return KxGrbBaseError("m", 3, none); }, "m (stall reason: fifo overflow)", 3},
        {[] { return KxGrbMaxStartCounterError("m", 10); }, "m (stall reason: remote permanent stall)", 10},
        {[&] { return KxGrbInvalidImage("m", none); }, "m", 8},
        {[&] { return KxGrbTriggerTimeout("m", none); }, "m", 6},
        {[&] { return KxGrbTriggerStall("m", 4, none); }, "m (stall reason: vsync timeout)", 4},
        {[&] { return KxGrbBaseError("m", 99, none); }, "m (stall reason: unknown)", 99},
    };
    for (const Case& c : cases) {
        const KxGrbBaseError error = c.make();
        // The message and reason are checked on a copy, so the copy constructor must keep both.
        const KxGrbBaseError copy(error);
        EXPECT_EQ(std::string(copy.what()), c.message);
        EXPECT_EQ(copy.getStallReason(), c.reason) << c.message;
        // Through the KxIoError base, the transfer info must have transferId 0, both for the
        // message-only constructor and for the ones given the default info.
        const KxIoError& io = error;
        EXPECT_EQ(io.getTransferInfo().transferId, 0u);
    }
}

TEST(KgrbAcquisition, StartAndStopRunHooksAndTheCamera)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    LogCapture log;
    grabber.start();
    EXPECT_TRUE(grabber.isGrabbing());
    // Nothing is in flight before the first start, so the camera is only prepared.
    EXPECT_EQ(camera.calls, (std::vector<std::string>{"prepare 0 0"}));
    // After start, three buffers are pending on pipeline 0. This is the ring of three that
    // failEveryThird relies on.
    EXPECT_EQ(grabber.getPipeline(0).getPendingCount(), 3u);
    grabber.stop();
    EXPECT_FALSE(grabber.isRunning());
    EXPECT_TRUE(log.contains("KgrbBase::start grabbing"));
    EXPECT_TRUE(log.contains("KgrbBase::stop grabbing"));
    // A stopped grabber stops without asking the camera.
    camera.calls.clear();
    // This second stop, on an already stopped grabber, must leave the cleared call list empty.
    grabber.stop();
    EXPECT_TRUE(camera.calls.empty());
}

TEST(KgrbAcquisition, StartRefusesAFormatWithoutSize)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    // A height of 0 (8×0) must make start throw before anything reaches the camera; calls is
    // cleared so that the later check sees only what start did.
    grabber.getPipeline(0).m_currentFormat = KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(8, 0));
    camera.calls.clear();
    // The inner catch checks the exact message and then rethrows, so EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                grabber.start();
            } catch (const KxGrbBaseError& e) {
                EXPECT_STREQ(e.what(), "KgrbBase::start invalid source format image size");
                throw;
            }
        },
        KxGrbBaseError);
    EXPECT_FALSE(grabber.isRunning());
    EXPECT_TRUE(camera.calls.empty());
}

TEST(KgrbAcquisition, TerminateFailureIsLoggedAndStopCompletes)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    // This is set after start, so only the terminate inside stop throws. Stop must log the
    // exception text and still end with the grabber not running.
    camera.terminateThrows = true;
    LogCapture log;
    grabber.stop();
    EXPECT_FALSE(grabber.isRunning());
    EXPECT_TRUE(log.contains("KgrbBase::stopInternal FakeCam #000042, grabTerminate failed by exception: camera gone"));
}

TEST(KgrbAcquisition, StallCases)
{
    struct Case
    {
        const char* name;
        uint32_t code;       // error code of the failing reads
        uint32_t reason;     // what the camera makes of it
        unsigned long mode;  // grabbing mode
        int failures;        // failing reads scripted (every third read)
        int locks;           // lock attempts
        std::string logLine; // expected once per failure
        std::string lastError; // what the last lock throws; empty: it returns an image
    };
    // In "tenth failure of one buffer", thirty reads fail the same buffer ten times and the tenth
    // failure ends the lock permanently with reason 1. Where logLine is empty, no per-failure log
    // line is checked. Where lastError is empty, the lock must deliver an image.
    const std::vector<Case> cases = {
        {"pipe stall retried", 2, 1, 0x30800000ul, 1, 1, "FakeCam #000042, pipe stall", ""},
        {"short transfer", 4, 1, 0x30800000ul, 1, 1, "FakeCam #000042, transfer sync lost (0 bytes transfered)", ""},
        {"fifo overflow", 103, 3, 0x30800000ul, 1, 1, "FakeCam #000042, fifo overflow", ""},
        {"tenth failure of one buffer", 2, 1, 0x30800000ul, 10, 1, "FakeCam #000042, pipe stall",
         "KgrbBase::startInternal failed permanently (this may be the result of a bad device configuration) (stall "
         "reason: generic stall)"},
        {"vsync timeout in soft-trigger mode", 104, 4, kModeSoft, 1, 1, "FakeCam #000042, vsync timeout",
         "KgrbBase::error unrecoverable error (due to soft-trigger): "},
        {"trigger timeout", 106, 6, kModeExternal, 1, 1, "FakeCam #000042, trigger timeout", "KgrbBase::error trigger timeout"},
        {"fpga parameters changed", 107, 7, 0x30800000ul, 1, 1, "",
         "KgrbBase::error unknown stall reason (stall reason: fpga parameters changed)"},
        {"remote permanent stall", 110, 10, 0x30800000ul, 1, 1, "",
         "KgrbBase::startInternal failed permanently (this may be the result of a bad device configuration) (stall "
         "reason: remote permanent stall)"},
        {"device removed", 3, 1, 0x30800000ul, 1, 1, "", "KgrbBase::error general i/o error: "},
    };
    for (const Case& c : cases) {
        FakeGrabInterface camera;
        // Maps the error codes of failing reads to the stall reason the camera reports; codes 2, 3
        // and 4 are not in the map, and their cases expect reason 1.
        camera.stallReasonOfCode = {{103, 3}, {104, 4}, {106, 6}, {107, 7}, {110, 10}};
        // c.failures × 3 reads give exactly c.failures failing reads, all on the first buffer of
        // the ring.
        failEveryThird(camera, c.code, c.failures * 3);
        FakeGrabber grabber(&camera, 8, 4);
        setMode(grabber, c.mode);
        grabber.start();
        // The log is captured only after start, so the counted lines come from the lock alone.
        LogCapture log;
        std::string thrown;
        KgrbImage image;
        try {
            // This is a single lock: recoverable stalls are retried inside this one call until an
            // image arrives or an error is thrown.
            image = grabber.lockNextImage(0, true);
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        if (c.lastError.empty()) {
            EXPECT_EQ(thrown, "") << c.name;
            EXPECT_EQ(image.getDataBuffer().getLength(), 32u) << c.name;
        } else {
            // Only a prefix is compared, because messages such as the general i/o one go on with
            // the camera's own error text.
            EXPECT_EQ(thrown.substr(0, c.lastError.size()), c.lastError) << c.name << ": " << thrown;
        }
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.countContaining(c.logLine), size_t(c.failures)) << c.name;
        }
        // Acquisition was restarted with the reason, and the grabber still runs.
        EXPECT_TRUE(grabber.isRunning()) << c.name;
        // No buffer may stay busy after either a throw or a successful retry.
        EXPECT_EQ(grabber.getBusyCount(), 0u) << c.name;
        // Only a delivered image is unlocked; after a throw, image stays empty.
        if (image.getDataBuffer().getLength())
            grabber.unlockNextImage(image);
        camera.calls.clear();
        grabber.stop();
        EXPECT_FALSE(grabber.isRunning()) << c.name;
        // Stop must ask the camera for exactly one terminate, whichever case ran before it.
        EXPECT_EQ(camera.calls, (std::vector<std::string>{"terminate 0"})) << c.name;
    }
}

TEST(KgrbAcquisition, SoftTriggerStallMessageVerbatim)
{
    FakeGrabInterface camera;
    camera.stallReasonOfCode = {{104, 4}};
    failEveryThird(camera, 104, 3);
    FakeGrabber grabber(&camera, 8, 4);
    setMode(grabber, kModeSoft);
    grabber.start();
    std::string ioText;
    try {
        // Checking the first submitted transfer directly raises its KxIoError, and the expected
        // stall message must contain that text verbatim.
        camera.submitted.at(0).transfer.checkPending();
    } catch (const KxIoError& e) {
        ioText = e.what();
    }
    ASSERT_FALSE(ioText.empty());
    // The failure was taken above; the restart path needs it raised by the lock.
    camera.submitted.at(0).transfer.setErrorReported(false);
    try {
        grabber.lockNextImage(0, true);
        FAIL() << "no exception";
    } catch (const KxGrbTriggerStall& e) {
        // The expected message is the soft-trigger prefix, then the I/O text, then the suffix
        // named by reason 4.
        EXPECT_EQ(std::string(e.what()), "KgrbBase::error unrecoverable error (due to soft-trigger): " + ioText +
                                             " (stall reason: vsync timeout)");
        EXPECT_EQ(e.getStallReason(), 4u);
    }
    grabber.stop();
}

TEST(KgrbAcquisition, TriggerTimeoutsNeverReachTheRestartLimit)
{
    FakeGrabInterface camera;
    camera.stallReasonOfCode = {{106, 6}};
    // 45 reads give fifteen trigger-timeout failures, one for each of the fifteen locks below.
    failEveryThird(camera, 106, 45);
    FakeGrabber grabber(&camera, 8, 4);
    setMode(grabber, kModeExternal);
    grabber.start();
    for (int i = 0; i < 15; ++i) {
        EXPECT_THROW(grabber.lockNextImage(0, true), KxGrbTriggerTimeout) << i;
        // The first pending buffer's failure count is still 1 after every timeout, so repeated
        // timeouts never build toward the limit that ends the tenth-failure stall case.
        EXPECT_EQ(grabber.getPipeline(0).getFirstPending()->failureCount, 1u) << i;
    }
    grabber.stop();
}

TEST(KgrbAcquisition, OnlyInvalidImagesEndInTheRestartLimit)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    // A large count keeps every image invalid. The lock gives up after ten invalid-image restarts
    // (ten log lines) with KxGrbMaxStartCounterError, and the grabber keeps running.
    grabber.invalidImages = 1000000;
    LogCapture log;
    EXPECT_THROW(grabber.lockNextImage(0, true), KxGrbMaxStartCounterError);
    EXPECT_EQ(log.countContaining(", pipe stall - invalid image"), 10u);
    EXPECT_TRUE(grabber.isRunning());
    // Clearing the count and then stopping and starting again shows that reaching the limit leaves
    // the grabber usable.
    grabber.invalidImages = 0;
    grabber.stop();
    grabber.start();
    KgrbImage image = grabber.lockNextImage(0, true);
    grabber.unlockNextImage(image);
    grabber.stop();
}

TEST(KgrbAcquisition, InvalidImageIsRetriedEvenInSoftTriggerMode)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    setMode(grabber, kModeSoft);
    grabber.start();
    // Two invalid images cause two terminate/prepare pairs inside one lock. This happens in
    // soft-trigger mode too, where the vsync timeout case instead throws an unrecoverable error.
    grabber.invalidImages = 2;
    camera.calls.clear();
    KgrbImage image = grabber.lockNextImage(0, true);
    EXPECT_EQ(image.getDataBuffer().getLength(), 32u);
    EXPECT_EQ(camera.calls, (std::vector<std::string>{"terminate 8", "prepare 8 0", "terminate 8", "prepare 8 0"}));
    grabber.unlockNextImage(image);
    grabber.stop();
}

TEST(KgrbAcquisition, ForeignTransferIsNotTheGrabbersError)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    camera.calls.clear();
    // Transfer id 0xABCDEF matches none of the grabber's transfers: error() returns true and the
    // camera receives no calls.
    const KxIoError foreign("elsewhere", KhwSingleTransferInfo(0xABCDEF));
    EXPECT_TRUE(grabber.error(foreign));
    EXPECT_TRUE(camera.calls.empty());
    grabber.stop();
}

TEST(KgrbAcquisition, RestartWithoutStopOnlyResubmits)
{
    FakeGrabInterface camera;
    // With 1 in restartWithoutStop, the general i/o error still throws with reason 1, but the
    // camera sees no terminate or prepare and the grabber keeps running.
    camera.restartWithoutStop = {1};
    failEveryThird(camera, 3, 3); // device removed: a general i/o error
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    camera.calls.clear();
    try {
        grabber.lockNextImage(0, true);
        FAIL() << "no exception";
    } catch (const KxGrbBaseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("KgrbBase::error general i/o error: ", 0), 0u) << e.what();
        EXPECT_EQ(e.getStallReason(), 1u);
    }
    EXPECT_TRUE(camera.calls.empty());
    EXPECT_TRUE(grabber.isRunning());
    grabber.stop();
}

TEST(KgrbAcquisition, RestartLockStopsAndStartsOutsideAnUnlockOnly)
{
    // This plugin is hooked before unlock and takes the camera's restart locks from inside the
    // unlock; the empty call list after the unlock shows those locks stop nothing.
    struct LockInUnlock : KgrbPluginBase
    {
        explicit LockInUnlock(FakeGrabInterface* c) : KgrbPluginBase("", nullptr, 0, 0, HOOK_BEFORE_UNLOCK), camera(c) {}
        void beforeUnlock(KgrbImage&) override { locks = camera->callRestartCallbacks(); }
        FakeGrabInterface* camera;
        std::list<KhwGrabInterface::tRestartLock> locks;
    };
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    auto* plugin = new LockInUnlock(&camera);
    grabber.addPlugin(0, plugin);
    grabber.start();
    camera.calls.clear();
    KgrbImage image = grabber.lockNextImage(0, true);
    grabber.unlockNextImage(image);
    // Releases the locks that were taken during the unlock.
    plugin->locks.clear();
    EXPECT_TRUE(camera.calls.empty());
    EXPECT_TRUE(grabber.isGrabbing());

    {
        // Outside an unlock, taking the locks terminates the camera at once, and dropping them at
        // the end of the block prepares it again.
        auto locks = camera.callRestartCallbacks();
        EXPECT_EQ(camera.calls, (std::vector<std::string>{"terminate 0"}));
        EXPECT_FALSE(grabber.isRunning());
    }
    EXPECT_EQ(camera.calls, (std::vector<std::string>{"terminate 0", "prepare 0 0"}));
    EXPECT_TRUE(grabber.isGrabbing());
    grabber.stop();
}

TEST(KgrbAcquisition, UpdateFormatRebuildsTheListAroundAStop)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    const uint32_t builds = grabber.formatListBuilds;
    camera.calls.clear();
    // An update-format callback rebuilds the format list once, between a terminate and a prepare,
    // and grabbing then resumes.
    camera.callUpdateFormatCallbacks();
    EXPECT_EQ(grabber.formatListBuilds, builds + 1);
    EXPECT_EQ(camera.calls, (std::vector<std::string>{"terminate 0", "prepare 0 0"}));
    EXPECT_TRUE(grabber.isGrabbing());
    grabber.stop();
}

TEST(KgrbAcquisition, SoftTriggerIsNotSupportedByTheBase)
{
    FakeGrabInterface camera;
    FakeGrabber grabber(&camera, 8, 4);
    // The base grabber throws on a soft trigger, even before start.
    EXPECT_THROW(grabber.softTrigger(), KxGrbBaseError);
}

TEST(KgrbAcquisition, FailureCountGrowsPerFailedReadOfOneBuffer)
{
    FakeGrabInterface camera;
    // Fifteen reads give five failures on the first buffer, each one followed by a restart.
    failEveryThird(camera, 2, 15);
    FakeGrabber grabber(&camera, 8, 4);
    grabber.start();
    KgrbImage image = grabber.lockNextImage(0, true);
    // Five restarts, each failing the same buffer; its sixth read delivered this image.
    KgrbPipeline::IoBuffer* taken = grabber.getPipeline(0).getFirstLocked();
    ASSERT_NE(taken, nullptr);
    // failureCount counts the failed reads of this buffer before the read that delivered the
    // image.
    EXPECT_EQ(taken->failureCount, 5u);
    grabber.unlockNextImage(image);
    // Delivered and released: the count starts again.
    EXPECT_EQ(grabber.getPipeline(0).getLockedCount(), 2u); // the other two images are still queued
    grabber.stop();
}
