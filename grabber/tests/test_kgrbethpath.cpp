// The Ethernet camera grabber on paths that pause, lose or die, as the program grabs: a pause of the
// path, held or dropped, ends no grab at any frame rate, nor does a lossy path of small images, a
// slow camera or a triggered one; a path that delivers nothing, or a server that is gone, ends
// grabbing "failed permanently", once; so does a camera that stays connected and answers nothing,
// not even the question asked of it. A camera that answers but sends no image waits, and so does any
// healthy camera slower than the silence. A camera that repeats every reply loses no image by it.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/kxgrbbaseerror.h"
#include "grabber/tests/grbtestlog.h"
#include "ethernet/kethcamprotocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace KethCamProtocol;
using grbtest::EthGrabFixture;
using sim::EthCameraServer;
using Clock = std::chrono::steady_clock;

namespace {

// The silence that proves a path dead, as the rule promises it: a rule that takes twice as long
// fails the bounds below, whatever constant it was built with.
constexpr double kDeadPathSilenceSeconds = 2.0;
// The time a camera that sent nothing for an image is given to answer the question asked of it:
// the protocol's time for any request.
constexpr double kQuestionSeconds = 5.0;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a user's grab met: frames, frames in its last second, errors of each kind.
struct Grab
{
    uint32_t frames = 0;
    uint32_t skipped = 0;
    uint32_t lastSecondFrames = 0;
    uint32_t lostImages = 0;  // images reported lost to the caller (triggered: a trigger stall)
    uint32_t otherErrors = 0;
    std::string permanent;    // the "failed permanently" error, when grabbing ended
    double permanentAfter = 0.0; // seconds from the start of the grab
    std::string otherText;
};

struct PathCase
{
    const char* name;
    uint32_t width, height;
    double framesPerSecond; // 0: as fast as asked
    // The path from the start of the grab, and how long the user grabs (seconds); a case with
    // images > 0 grabs that many instead.
    std::function<void(EthCameraServer::ImagePlan&)> path;
    double seconds;
    uint32_t images = 0;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

// Pauses of the path (held: the datagrams come after the pause; dropped: they never come), counted
// from the start of the grab.
std::function<void(EthCameraServer::ImagePlan&)> pause(double everyMs, double ms, bool dropped)
{
    return [=](EthCameraServer::ImagePlan& p) {
        p.outageEveryMs = everyMs;
        p.outageMs = ms;
        p.outageDrops = dropped;
    };
}

// a float property's value as the wire carries it: a little-endian word
std::vector<uint8_t> floatBytes(float value)
{
    std::vector<uint8_t> bytes(4);
    KethCamProtocol::writeU32(bytes.data(), std::bit_cast<uint32_t>(value));
    return bytes;
}

// The server's properties with the exposure and, when above 0, the estimated frame rate published.
std::vector<EthCameraServer::Property> publishing(float exposureMs, float estimate)
{
    std::vector<EthCameraServer::Property> properties = EthCameraServer::defaultProperties();
    for (EthCameraServer::Property& property : properties)
        if (property.id == PROPID_CAM_EXPOSURE_TIME_F) {
            property.value = floatBytes(exposureMs);
            property.max = floatBytes(5000.0f);
        }
    if (estimate > 0.0f)
        properties.push_back({PROPID_GRAB_FRAMERATE_ESTIMATED_F, 3, false, "PROPID_GRAB_FRAMERATE_ESTIMATED_F",
                              "Estimated Framerate", floatBytes(estimate), floatBytes(estimate), {}, {}, {}});
    return properties;
}

class EthPathRig : public EthGrabFixture
{
public:
    ~EthPathRig()
    {
        grabber.reset();
        camera.reset();
        server.stop();
    }

protected:

    void openWith(uint32_t width, uint32_t height)
    {
        sim::EthCameraServer::GrabberModel model = defaultModel();
        model.formats = {grbtest::mono8(width, height)};
        open(0x00020007, model);
        expose();
    }

    // Five images, then `breakPath` (the path dies, the server goes), then images until grabbing
    // ends for good; permanentAfter counts from the break. A lock that never returns (every image
    // damaged, none delivered) is ended by the caller's bound, not here.
    Grab grabAcrossABreak(const std::function<void()>& breakPath)
    {
        Grab g;
        for (int i = 0; i < 5; ++i) {
            KgrbImage image = grabber->lockNextImage(0);
            grabber->unlockNextImage(image);
        }
        breakPath();
        const Clock::time_point broken = Clock::now();
        while (g.permanent.empty()) {
            try {
                KgrbImage image = grabber->lockNextImage(0);
                grabber->unlockNextImage(image);
                ++g.frames;
            } catch (const KxGrbMaxStartCounterError& error) {
                g.permanent = error.what();
                g.permanentAfter = secondsSince(broken);
            } catch (const std::exception& error) {
                ++g.otherErrors;
                g.otherText = error.what();
            }
        }
        return g;
    }

    // Once grabbing ended for good, a caller that locks again without a restart meets the same
    // error at once (well within a second, however starved): nothing will come, so no wait may
    // begin. A caller that asks whether an image is ready meets it too, rather than "not yet" for
    // ever.
    void expectTheEndRaisedAgain(const Grab& g)
    {
        std::string again, ready;
        double lockSeconds = 0.0;
        ethtest::within("a lock after grabbing ended for good", [&] {
            const Clock::time_point start = Clock::now();
            try {
                KgrbImage image = grabber->lockNextImage(0);
                grabber->unlockNextImage(image);
            } catch (const KxGrbMaxStartCounterError& error) {
                again = error.what();
            }
            lockSeconds = secondsSince(start);
            try {
                (void)grabber->isNextImageReady(0);
            } catch (const KxGrbMaxStartCounterError& error) {
                ready = error.what();
            }
        });
        EXPECT_EQ(again, g.permanent);
        EXPECT_LT(lockSeconds, 1.0) << "a lock after the end waited";
        EXPECT_EQ(ready, g.permanent) << "isNextImageReady after the end";
    }

    // One step of a user's grab: false once grabbing ended for good (noted, with the seconds since
    // start); any other error is counted and the grab goes on.
    template <typename Step>
    static bool step(Grab& g, Clock::time_point start, Step&& take)
    {
        try {
            take();
        } catch (const KxGrbMaxStartCounterError& error) {
            g.permanent = error.what();
            g.permanentAfter = secondsSince(start);
            return false;
        } catch (const std::exception& error) {
            ++g.otherErrors;
            g.otherText = error.what();
        }
        return true;
    }

    // Locks and unlocks images as the window does until the time (or the count) is over or
    // grabbing ended for good.
    Grab grabFor(double seconds, uint32_t images = 0)
    {
        Grab g;
        const Clock::time_point start = Clock::now();
        while (images ? g.frames + g.skipped < images : secondsSince(start) < seconds) {
            const bool going = step(g, start, [&] {
                KgrbImage image = grabber->lockNextImage(0);
                g.skipped += image.getImageInfo().framesSkipped;
                ++g.frames;
                if (!images && secondsSince(start) >= seconds - 1.0)
                    ++g.lastSecondFrames;
                grabber->unlockNextImage(image);
            });
            if (!going)
                break;
        }
        return g;
    }
};

class EthPath : public ::testing::TestWithParam<PathCase>, public EthPathRig
{
};

// Every case grabs on through its pauses and losses: nothing ends it, and images still come in its
// last second.
TEST_P(EthPath, NothingEndsTheGrab)
{
    const PathCase c = GetParam();
    openWith(c.width, c.height);
    grabber->start();
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = c.framesPerSecond;
    c.path(plan);
    server.setImagePlan(plan);
    grbtest::LogCapture log;
    Grab g;
    ethtest::within(c.name, [&] { g = grabFor(c.seconds, c.images); }, std::chrono::seconds(int(c.seconds) + 120));
    grabber->stop();
    EXPECT_EQ(g.permanent, "") << "after " << g.permanentAfter << " s, " << g.frames << " frames";
    EXPECT_EQ(g.otherErrors, 0u) << g.otherText;
    EXPECT_EQ(log.countContaining("image path is dead"), 0u);
    if (c.images)
        EXPECT_GE(g.frames, c.images / 2) << "frames " << g.frames << ", skipped " << g.skipped;
    else
        EXPECT_GE(g.lastSecondFrames, 1u) << "frames " << g.frames;
    // Images waited for datagrams the path held or lost, and meanwhile the camera was asked for
    // images into spare buffers, so that it went on sending.
    EXPECT_GT(camera->getImageIo()->getSparesAsked(), 0u) << "no spare image was asked while images waited";
    // The path did what the case names.
    const EthCameraServer::ImageCounters& sent = server.getImageCounters();
    if (plan.outageDrops || plan.dropProbability > 0.0)
        EXPECT_GT(sent.packetsDropped.load(), 0u);
    else
        EXPECT_GT(sent.packetsHeld.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, EthPath,
    ::testing::Values(
        PathCase{"Held300msEvery2sAt30fps", 64, 48, 30.0, pause(2000, 300, false), 6.5},
        PathCase{"Dropped300msEvery2sAt30fps", 64, 48, 30.0, pause(2000, 300, true), 6.5},
        PathCase{"Held150msEvery1sAt400fps", 320, 240, 400.0, pause(1000, 150, false), 4.5},
        PathCase{"Dropped150msEvery1sAt400fps", 320, 240, 400.0, pause(1000, 150, true), 4.5},
        PathCase{"Held1sEvery4sAt5fps", 64, 48, 5.0, pause(4000, 1000, false), 9.0},
        PathCase{"Dropped1sEvery4sAt5fps", 64, 48, 5.0, pause(4000, 1000, true), 9.0},
        PathCase{"Dropped1sEvery3sAt1fps", 64, 48, 1.0, pause(3000, 1000, true), 8.5},
        PathCase{"Dropped25msOnceAt400fps", 320, 240, 400.0, pause(1e9, 25, true), 2.0},
        // Images of one datagram, as fast as asked, three of ten lost.
        PathCase{"OneDatagramImagesAt30PercentLoss", 32, 16, 0.0,
                 [](EthCameraServer::ImagePlan& p) {
                     p.dropProbability = 0.3;
                     p.seed = 11;
                 },
                 0.0, 2000}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

class EthPathEnd : public ::testing::Test, public EthPathRig
{
};

// A triggered camera left waiting for its triggers for seconds, whose next image is lost to a pause
// of the path: neither the wait nor the lost image ends grabbing. Triggers at 3.1, 4.5, 6.1 and
// 7.5 s; the path drops every datagram in the first 300 ms of every 3 s, so the images of the first
// and third triggers are lost.
TEST_F(EthPathEnd, ATriggeredCameraThatWaitedLosesOnlyItsImage)
{
    openWith(64, 48);
    grabber->getPropertyReference(uint32_t(PROPID_GRAB_MODE_E)).set<unsigned long>(0x30800002ul);
    grabber->start();
    EthCameraServer::ImagePlan plan;
    plan.triggered = true;
    pause(3000, 300, true)(plan);
    server.setImagePlan(plan);
    const Clock::time_point start = Clock::now();
    grbtest::LogCapture log;
    Grab g;
    ethtest::within("triggered", [&] {
        const double triggers[] = {3.1, 4.5, 6.1, 7.5};
        size_t next = 0;
        while (secondsSince(start) < 8.5) {
            if (next < std::size(triggers) && secondsSince(start) >= triggers[next]) {
                grabber->softTrigger();
                ++next;
            }
            try {
                if (grabber->isNextImageReady(0)) {
                    KgrbImage image = grabber->lockNextImage(0);
                    ++g.frames;
                    grabber->unlockNextImage(image);
                    continue;
                }
            } catch (const KxGrbMaxStartCounterError& error) {
                g.permanent = error.what();
                g.permanentAfter = secondsSince(start);
                break;
            } catch (const KxGrbTriggerStall&) {
                ++g.lostImages; // a soft-triggered image lost: said, and grabbing goes on
            } catch (const std::exception& error) {
                ++g.otherErrors;
                g.otherText = error.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    grabber->stop();
    EXPECT_EQ(g.permanent, "") << "after " << g.permanentAfter << " s";
    EXPECT_EQ(g.otherErrors, 0u) << g.otherText;
    EXPECT_EQ(log.countContaining("image path is dead"), 0u);
    // The images of the second and fourth triggers, whatever became of the lost ones.
    EXPECT_GE(g.frames, 2u);
    EXPECT_GE(server.getImageCounters().packetsDropped.load(), 2u);
}

// A path that delivers nothing from the sixth image on, or a camera that answers no request at all
// from then on (connected all the while, pinging), ends grabbing "failed permanently", said once,
// after the silence that proves it (and the question's time) and within one image period and a
// second of it (twice the silence fails),
// at a slow and a fast camera's rate; a lock after that raises the same at once; once mended, a new
// start grabs again.
struct DeadCase
{
    const char* name;
    uint32_t width, height;
    double framesPerSecond;
    bool answersNothing = false; // else the camera answers, and not one datagram arrives
                                 // (a hung camera: no image, no reply, no error, pings only)
};

void PrintTo(const DeadCase& c, std::ostream* os)
{
    *os << c.name;
}

class EthDeadPath : public ::testing::TestWithParam<DeadCase>, public EthPathRig
{
};

TEST_P(EthDeadPath, EndsTheGrabOnceWithinSeconds)
{
    const DeadCase c = GetParam();
    sim::EthCameraServer::GrabberModel model = defaultModel();
    model.formats = {grbtest::mono8(c.width, c.height)};
    open(0x00020007, model);
    expose();
    grabber->start();
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = c.framesPerSecond;
    server.setImagePlan(plan);
    grbtest::LogCapture log;
    Grab g;
    ethtest::within(c.name, [&] {
        g = grabAcrossABreak([&] {
            if (c.answersNothing) {
                server.setRequestsUnanswered(true);
                return;
            }
            plan.dropProbability = 1.0;
            server.setImagePlan(plan);
        });
    });
    EXPECT_NE(g.permanent.find("failed permanently"), std::string::npos) << g.permanent;
    // Never before the silence no healthy path shows (2 s; a camera that answers nothing may have
    // answered last a little before the break) and, for a camera that answers nothing, the time
    // the question it leaves unanswered is given (5 s); after that, one image period (the camera's
    // exposure of 10 ms is shorter), the grace for the image's datagrams and a second for a
    // starved machine.
    const double silence = kDeadPathSilenceSeconds + (c.answersNothing ? kQuestionSeconds : 0.0);
    EXPECT_GE(g.permanentAfter, c.answersNothing ? silence - 0.5 : silence);
    EXPECT_LT(g.permanentAfter,
              silence + 1.0 / c.framesPerSecond + KethCameraImageIo::REPLY_GRACE_MS / 1000.0 + 1.0);
    std::printf("[ figure ] %s: grabbing ended %.2f s after the break\n", c.name, g.permanentAfter);
    EXPECT_EQ(g.otherErrors, 0u) << g.otherText;
    EXPECT_EQ(log.countContaining("image path is dead"), 1u);
    expectTheEndRaisedAgain(g);
    // Mended and started again, as the window starts it.
    plan.dropProbability = 0.0;
    server.setRequestsUnanswered(false);
    server.setImagePlan(plan);
    grabber->stop();
    grabber->start();
    ethtest::within(c.name, [&] {
        for (int i = 0; i < 5; ++i) {
            KgrbImage image = grabber->lockNextImage(0);
            grabber->unlockNextImage(image);
        }
    });
    grabber->stop();
}

INSTANTIATE_TEST_SUITE_P(Rates, EthDeadPath,
                         ::testing::Values(DeadCase{"At30fps", 64, 48, 30.0}, DeadCase{"At400fps", 320, 240, 400.0},
                                           DeadCase{"AnswersNothingAt30fps", 64, 48, 30.0, true},
                                           DeadCase{"AnswersNothingAt400fps", 320, 240, 400.0, true}),
                         [](const ::testing::TestParamInfo<DeadCase>& info) { return std::string(info.param.name); });

// A camera that sends every image reply twice, the copy right behind it: no image is thrown away
// for the copy, nothing ends or restarts the grab, and the copies are said once.
TEST_F(EthPathEnd, ACameraThatRepeatsEveryReplyLosesNoImage)
{
    openWith(64, 48);
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = 100.0;
    plan.replyTwice = true;
    server.setImagePlan(plan);
    // from the start: the copy of the first image's reply may come before the grab's next step
    grbtest::LogCapture log;
    grabber->start();
    Grab g;
    ethtest::within("replies twice", [&] { g = grabFor(0.0, 100); });
    grabber->stop();
    EXPECT_EQ(g.permanent, "") << "after " << g.permanentAfter << " s";
    EXPECT_EQ(g.otherErrors, 0u) << g.otherText;
    EXPECT_EQ(g.skipped, 0u) << "images thrown away";
    EXPECT_GE(server.getImageCounters().repliesRepeated.load(), 100u);
    EXPECT_GE(camera->getImageIo()->getRepeatedReplies(), 90u);
    EXPECT_EQ(log.countContaining("multiple replies"), 0u);
    EXPECT_EQ(log.countContaining("copies are ignored"), 1u);
}

// The camera's server stops while images are being grabbed: the caller meets the broken connection
// once (the program closes the device on it), and a caller that goes on grabbing meets "failed
// permanently" within 3 s, not a stream of errors it would retry without end, and again at once on
// every later lock.
TEST_F(EthPathEnd, AServerThatIsGoneEndsTheGrabOnce)
{
    openWith(64, 48);
    grabber->start();
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = 30.0;
    server.setImagePlan(plan);
    grbtest::LogCapture log;
    Grab g;
    ethtest::within("server gone", [&] { g = grabAcrossABreak([&] { server.stop(); }); });
    EXPECT_NE(g.permanent.find("failed permanently"), std::string::npos) << g.permanent;
    EXPECT_LE(g.otherErrors, 1u) << g.otherText;
    EXPECT_LT(g.permanentAfter, 3.0);
    std::printf("[ figure ] server gone: grabbing ended %.3f s after it stopped\n", g.permanentAfter);
    EXPECT_EQ(log.countContaining("connection broken"), 1u);
    expectTheEndRaisedAgain(g);
    grabber->stop();
}

// A healthy camera that sends nothing for longer than the silence is never ended: one image every
// 2.5 s as it says it runs (its estimated rate), or for its exposure of 2.5 s (the camera's settings
// lengthen the silence), an image whose datagrams take three times the silence on a slow link, a
// two-port camera at one round each 5 s,
// a camera slower than the exposure it publishes, one that waits for triggers at its input that the
// program was not told of, one whose grab mode is switched to soft trigger while grabbing. Each
// image comes, grabbing goes on, and nothing says the path is dead.
struct WaitCase
{
    const char* name;
    uint32_t ports;
    uint32_t width, height;
    float exposureMs;       // the exposure time the camera publishes (a scene's images take it)
    float estimate;         // the estimated frame rate it publishes (images of every port a second); 0: none
    double roundsPerSecond; // the camera's own pace (rounds of its ports); 0: as fast as asked
    double bytesPerSecond;  // the link's pace of datagram bytes; 0: unpaced
    double triggerEvery;    // > 0: each round waits for a trigger at the camera's input, sent this often (s)
    bool switchToSoft;      // after the first image the grab mode becomes soft trigger; a trigger 5 s after
                            // the last image, whose image ends the case
    uint32_t images;        // the images grabbed (of every port)
    // How often a wait is said: never where the camera's pace is what it publishes (its rounds) or
    // its datagrams flow; once where it is slower than it says, until its pace is learned.
    uint32_t waitsSaid;
    bool scene = false;     // the camera sends its scene, each image taking the exposure time
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class EthWait : public ::testing::TestWithParam<WaitCase>, public EthPathRig
{
};

TEST_P(EthWait, AHealthyCameraIsNeverEnded)
{
    const WaitCase c = GetParam();
    server.setProperties(publishing(c.exposureMs, c.estimate));
    sim::EthCameraServer::GrabberModel model = defaultModel();
    model.formats = {grbtest::mono8(c.width, c.height)};
    if (c.scene)
        model.image = sim::EthCameraServer::eImage::SCENE;
    open(0x00020007, model, c.ports);
    expose();
    if (c.scene)
        ASSERT_GT(camera->getImageTimeMs(), KethCameraImageIo::DEAD_PATH_SILENCE_MS);
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = c.roundsPerSecond;
    plan.bytesPerSecond = c.bytesPerSecond;
    plan.triggered = c.triggerEvery > 0.0;
    server.setImagePlan(plan);
    grbtest::LogCapture log; // from the start: a line of the first image counts
    grabber->start();
    Grab g;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastImage = start;
    double nextTrigger = 0.0;
    bool switched = false, softSent = false;
    uint32_t afterSoft = 0;
    ethtest::within(c.name, [&] {
        while ((c.switchToSoft ? afterSoft == 0 : g.frames < c.images) && secondsSince(start) < 60.0) {
            if (c.triggerEvery > 0.0 && secondsSince(start) >= nextTrigger) {
                server.externalTrigger();
                nextTrigger += c.triggerEvery;
            }
            if (switched && !softSent && secondsSince(lastImage) >= 5.0) {
                grabber->softTrigger();
                softSent = true;
            }
            bool took = false;
            const bool going = step(g, start, [&] {
                for (uint32_t port = 0; port < c.ports; ++port) {
                    if (!grabber->isNextImageReady(int32_t(port)))
                        continue;
                    KgrbImage image = grabber->lockNextImage(int32_t(port));
                    ++g.frames;
                    afterSoft += softSent ? 1 : 0;
                    grabber->unlockNextImage(image);
                    lastImage = Clock::now();
                    took = true;
                }
                if (took && c.switchToSoft && !switched) {
                    // The user picks soft trigger while grabbing; the camera's next round waits for it.
                    plan.triggered = true;
                    server.setImagePlan(plan);
                    grabber->getPropertyReference(uint32_t(PROPID_GRAB_MODE_E)).set<unsigned long>(0x30800002ul);
                    switched = true;
                }
            });
            if (!going)
                break;
            if (!took)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }, std::chrono::seconds(90));
    grabber->stop();
    EXPECT_EQ(g.permanent, "") << "after " << g.permanentAfter << " s, " << g.frames << " frames";
    EXPECT_EQ(g.otherErrors, 0u) << g.otherText;
    EXPECT_EQ(log.countContaining("image path is dead"), 0u);
    // With the switch, the grab mode was followed: a camera waiting for a trigger it was not sent
    // owes no image, so it was not asked whether it lives, and no wait was said.
    EXPECT_EQ(log.countContaining("while it answers"), c.waitsSaid);
    if (c.switchToSoft)
        EXPECT_EQ(afterSoft, 1u) << "no image of the soft trigger in " << secondsSince(start) << " s";
    else
        EXPECT_EQ(g.frames, c.images) << "in " << secondsSince(start) << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EthWait,
    ::testing::Values(
        WaitCase{"OneImageEvery2500msAsItSays", 1, 64, 48, 10.0f, 0.4f, 0.4, 0.0, 0.0, false, 3, 0},
        WaitCase{"AnExposureOf2500ms", 1, 64, 48, 2500.0f, 0.0f, 30.0, 0.0, 0.0, false, 3, 0, true},
        // 600 kB at 100 kB/s: each image's datagrams take 6 s, three times the silence.
        WaitCase{"AnImageOnASlowLink", 1, 1000, 600, 10.0f, 0.0f, 0.0, 100e3, 0.0, false, 2, 0},
        // 0.2 rounds a second on each of two ports, published as 0.4 images a second.
        WaitCase{"TwoPortsAtOneRoundEach5s", 2, 64, 48, 10.0f, 0.4f, 0.2, 0.0, 0.0, false, 6, 0},
        WaitCase{"SlowerThanTheExposureItPublishes", 1, 64, 48, 10.0f, 0.0f, 0.2, 0.0, 0.0, false, 3, 1},
        WaitCase{"TriggersTheProgramWasNotToldOf", 1, 64, 48, 10.0f, 30.0f, 0.0, 0.0, 5.0, false, 3, 1},
        WaitCase{"TheModeSwitchedToSoftTriggerWhileGrabbing", 1, 64, 48, 10.0f, 30.0f, 0.0, 0.0, 0.0, true, 0, 0}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// A camera that answers the program's other requests but no image request: it is waiting, not dead.
// Grabbing goes on, the wait is said once in the log and told to the window (getImageWaitSeconds)
// while it lasts; when images come again, that is said too.
TEST_F(EthPathEnd, ACameraThatAnswersButSendsNoImageIsWaitedFor)
{
    openWith(64, 48);
    EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = 30.0;
    server.setImagePlan(plan);
    grbtest::LogCapture log;
    grabber->start();
    Grab g;
    ethtest::within("answers but no image", [&] { g = grabFor(0.0, 5); });
    plan.answerNothing = true;
    server.setImagePlan(plan);
    // The requests the camera holds are answered by now or never: nine seconds of no image.
    const Clock::time_point silent = Clock::now();
    double waitSaid = 0.0;
    ethtest::within("waiting", [&] {
        while (secondsSince(silent) < 9.0 && g.permanent.empty()) {
            try {
                if (grabber->isNextImageReady(0)) {
                    KgrbImage image = grabber->lockNextImage(0);
                    grabber->unlockNextImage(image);
                }
            } catch (const KxGrbMaxStartCounterError& error) {
                g.permanent = error.what();
                g.permanentAfter = secondsSince(silent);
            }
            waitSaid = std::max(waitSaid, grabber->getImageWaitSeconds());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }, std::chrono::seconds(60));
    EXPECT_EQ(g.permanent, "") << "after " << g.permanentAfter << " s";
    EXPECT_GE(server.getImageCounters().requestsUnanswered.load(), 1u);
    EXPECT_EQ(log.countContaining("image path is dead"), 0u);
    EXPECT_EQ(log.countContaining("while it answers"), 1u);
    EXPECT_GT(waitSaid, kDeadPathSilenceSeconds) << "the window was not told of the wait";
    EXPECT_LT(waitSaid, 10.0);
    // The camera sends again: a new start asks again (the requests it took stay unanswered).
    plan.answerNothing = false;
    server.setImagePlan(plan);
    grabber->stop();
    grabber->start();
    ethtest::within("again", [&] { g = grabFor(0.0, 5); });
    grabber->stop();
    EXPECT_EQ(g.permanent, "");
    EXPECT_EQ(grabber->getImageWaitSeconds(), 0.0);
    EXPECT_EQ(log.countContaining("while it answers"), 1u);
}

// A camera that waited and then sends again: the end of the wait is said, and the window is told.
TEST_F(EthPathEnd, ImagesThatComeAgainEndTheWait)
{
    openWith(64, 48);
    EthCameraServer::ImagePlan plan;
    plan.triggered = true; // the camera waits at its trigger input; the program was not told
    server.setImagePlan(plan);
    grbtest::LogCapture log;
    grabber->start();
    Grab g;
    const Clock::time_point start = Clock::now();
    double waited = 0.0;
    ethtest::within("trigger after a wait", [&] {
        bool triggered = false;
        while (g.frames < 1 && secondsSince(start) < 30.0) {
            waited = std::max(waited, grabber->getImageWaitSeconds());
            if (!triggered && waited > 0.0) {
                server.externalTrigger();
                triggered = true;
            }
            if (grabber->isNextImageReady(0)) {
                KgrbImage image = grabber->lockNextImage(0);
                grabber->unlockNextImage(image);
                ++g.frames;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }, std::chrono::seconds(60));
    EXPECT_EQ(g.frames, 1u);
    EXPECT_GT(waited, 0.0);
    EXPECT_EQ(grabber->getImageWaitSeconds(), 0.0);
    EXPECT_EQ(log.countContaining("while it answers"), 1u);
    EXPECT_EQ(log.countContaining("images come again"), 1u);
    grabber->stop();
}

} // namespace
