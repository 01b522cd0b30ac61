// The image input over paths that hold, reorder, copy, drop, cut or delay the camera's datagrams
// (the simulated server's fault switches): images fail only where the camera damaged them, and the
// datagrams counted lost are the ones it dropped or cut.
#include "ethernet/kethcameraimageio.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "foundation/transfers/kxioerror.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace KethCamProtocol;
using sim::EthCameraServer;

namespace {

constexpr uint32_t P = 1472;
constexpr uint32_t IMAGE_BYTES = 640 * 480; // 209 datagrams
constexpr uint32_t IMAGES = 60;
constexpr uint32_t IN_FLIGHT = 4;
// The grace of these tests: twice the usual, so that the simulated camera's own thread for held
// datagrams, which a loaded machine (a build beside the tests) may keep from running for tens of
// milliseconds, still sends every datagram before it passes. A run in which a datagram left more
// than the grace after its image's reply says nothing about the receiver and is run again.
constexpr double GRACE_MS = 2 * KethCameraImageIo::REPLY_GRACE_MS;
constexpr int RUNS = 8;

struct Outcome
{
    uint32_t failed = 0;
    // Of the images taken: those the server sent with a datagram dropped or cut, and those datagrams
    // (while an image waits for its grace the image input asks the camera for spare images, which
    // the end of a run leaves untaken: they are not the receiver's).
    uint32_t damaged = 0;
    uint64_t lost = 0;
    uint64_t dropped = 0;
    uint64_t expected = 0;
    uint64_t trailedReplyUs = 0; // the most a datagram left after its image's reply

    std::string text() const
    {
        return "failed " + std::to_string(failed) + " of " + std::to_string(damaged) + " damaged, lost " +
               std::to_string(lost) + " of " + std::to_string(dropped) + " dropped";
    }
};

// A camera started on a server of its own that runs the plan; then the image input, sized
// for the camera, receives IMAGES images of IMAGE_BYTES, IN_FLIGHT at a time.
class PathRig : public ethtest::CameraFixture
{
public:
    explicit PathRig(const EthCameraServer::ImagePlan& plan)
    {
        open(false);
        KuDataBuffer<unsigned char> payload(4, static_cast<unsigned char>(0));
        payload[2] = uint8_t(P);
        payload[3] = uint8_t(P >> 8);
        const CmdFrame reply = camera->getrControlPipe().sendCmdWaitReply(CMD_START, payload, true);
        EXPECT_EQ(reply.getCode(), uint32_t(CMD_REPLY_START));
        if (reply.payload.getLength() >= 2)
            camera->setServerImagePort(uint16_t(reply.payload[0] | reply.payload[1] << 8));
        server.setImagePlan(plan);
        io().setReplyGraceMs(GRACE_MS);
    }

    KethCameraImageIo& io() { return *camera->getImageIo(); }

    // Until every image asked for (209 packet ids each; spare images the image input asked for
    // while an image waited among them) went out and no held datagram is left: only then do the
    // server's counts, how late it sent included, cover what the receiver met. A sending thread
    // that fell behind may still hold datagrams of the last images when the grab ends.
    bool waitForTheCamera()
    {
        const EthCameraServer::ImageCounters& sent = server.getImageCounters();
        return zeltest::waitUntil([&] {
            // The pipe's processing sends what is still queued for the camera.
            try {
                (void)io().testAll();
            } catch (const KxIoError&) {
            }
            return sent.imagesSent.load() == io().getNextPacketId() / 209 && server.getDelayedDatagramCount() == 0;
        });
    }

    Outcome run()
    {
        Outcome out;
        std::vector<ethtest::TakenImage> taken;
        out.failed = ethtest::grabImages(*camera, IMAGE_BYTES, IMAGES, IN_FLIGHT, &taken);
        const EthCameraServer::ImageCounters& sent = server.getImageCounters();
        EXPECT_TRUE(waitForTheCamera());
        for (const ethtest::TakenImage& image : taken) {
            const uint32_t damage = server.getDamagedDatagrams(image.frame);
            out.damaged += damage != 0 ? 1 : 0;
            out.dropped += damage;
        }
        out.trailedReplyUs = sent.trailedReplyMaxUs.load();
        out.lost = io().getLostPacketCount();
        out.expected = io().getExpectedPacketCount();
        return out;
    }
};

struct Row
{
    const char* what;
    std::function<void(EthCameraServer::ImagePlan&)> plan;
};

// A path that stalls now and then: every 50th datagram 30 ms late.
void stalls(EthCameraServer::ImagePlan& p)
{
    p.holdEvery = 50;
    p.holdMs = 30.0;
}

const Row ROWS[] = {
    {"none", [](auto&) {}},
    {"stalls: every 50th datagram held 30 ms", stalls},
    {"reorder 10 %, held up to 20 ms",
     [](auto& p) {
         p.reorderProbability = 0.1;
         p.reorderMaxMs = 20.0;
     }},
    {"duplicate 10 %", [](auto& p) { p.duplicateProbability = 0.1; }},
    {"loss 0.1 %", [](auto& p) { p.dropProbability = 0.001; }},
    {"loss 1 %", [](auto& p) { p.dropProbability = 0.01; }},
    {"cut 1 %", [](auto& p) { p.cutProbability = 0.01; }},
    // Paced, so that the thread that sends every datagram late keeps up on a loaded machine.
    {"jitter 5 +- 2 ms, 30 images a second",
     [](auto& p) {
         p.jitterMs = 5.0;
         p.jitterSpreadMs = 2.0;
         p.framesPerSecond = 30.0;
     }},
    {"stalls and loss 1 %",
     [](auto& p) {
         stalls(p);
         p.dropProbability = 0.01;
     }},
};

// Paths that hold datagrams a while and then deliver them: a reordering path whose late datagrams
// come 20 to 40 ms after their time, and a path with outages, which holds every datagram for the
// first 40 ms of each 100 and then delivers them in order. The camera sends unpaced images at a
// payload rate that makes each last some 5 ms, so that each outage after the first begins in the
// middle of an image, on a path that has kept the camera's order since the outage before.
// A tenth of the datagrams (share) come 20 to 40 ms late.
void lateByTwentyToForty(EthCameraServer::ImagePlan& p, double share = 0.1)
{
    p.reorderProbability = share;
    p.reorderMinMs = 20.0;
    p.reorderMaxMs = 40.0;
}

// At 100 images a second the camera rests between images as a camera of that rate does: the
// image input keeps it asked for images while one waits for its grace, and unrested the simulated
// camera's one thread that sends the held datagrams, each outage's at once, could fall behind on a
// loaded machine.
void outages(EthCameraServer::ImagePlan& p)
{
    p.framesPerSecond = 100.0;
    p.bytesPerSecond = 60e6;
    p.outageEveryMs = 100.0;
    p.outageMs = 40.0;
}

const Row HOLDING_ROWS[] = {
    {"reorder 10 %, held 20-40 ms", [](auto& p) { lateByTwentyToForty(p); }},
    {"outages: datagrams held in order 40 ms every 100 ms", outages},
    {"outages that drop: every datagram of 40 ms in each 100 ms dropped",
     [](auto& p) {
         outages(p);
         p.outageDrops = true;
     }},
    {"outages and loss 1 %",
     [](auto& p) {
         outages(p);
         p.dropProbability = 0.01;
     }},
    {"loss 1 %, reorder 2 % held 20-40 ms, duplicate 2 %",
     [](auto& p) {
         lateByTwentyToForty(p, 0.02);
         p.dropProbability = 0.01;
         p.duplicateProbability = 0.02;
     }},
};

// Each row must show, in GOOD_RUNS runs, images failed exactly where the server dropped or cut a
// datagram and the datagrams lost exactly those. A run is set aside only when the simulated camera
// itself sent a datagram later than the grace after its image's reply.
void expectLossOnlyWhereDamaged(const Row* rows, size_t count)
{
    constexpr int GOOD_RUNS = 2;
    for (const Row* row = rows; row != rows + count; ++row) {
        EthCameraServer::ImagePlan plan;
        row->plan(plan);
        std::string verdict;
        std::string late; // how late the camera sent in each run set aside
        int good = 0;
        for (int run = 0; run < RUNS && good < GOOD_RUNS && verdict.empty(); ++run) {
            plan.seed = 5 + uint32_t(run);
            PathRig rig(plan);
            const Outcome out = rig.run();
            ASSERT_EQ(out.expected, uint64_t(IMAGES) * 209) << row->what;
            // Whatever the timing, a datagram that never came is never counted as received.
            EXPECT_GE(out.lost, out.dropped) << row->what;
            EXPECT_GE(out.failed, out.damaged) << row->what;
            if (out.trailedReplyUs > uint64_t(GRACE_MS * 1000.0)) {
                late += " " + std::to_string(out.trailedReplyUs / 1000) + " ms";
                continue;
            }
            ++good;
            if (out.lost != out.dropped || out.failed != out.damaged)
                verdict = "run " + std::to_string(run) + ": " + out.text();
        }
        if (verdict.empty() && good < GOOD_RUNS)
            verdict = "the simulated camera sent datagrams later than the grace in all but " + std::to_string(good) +
                      " runs:" + late;
        EXPECT_EQ(verdict, "") << row->what;
    }
}

} // namespace

TEST(ImagePath, ImagesFailOnlyWhereTheServerDamagedThem)
{
    (void)ethtest::loopbackDiscovery();
    expectLossOnlyWhereDamaged(ROWS, std::size(ROWS));
}

TEST(ImagePath, PathsThatHoldDatagramsLoseNothingTheyDeliver)
{
    (void)ethtest::loopbackDiscovery();
    expectLossOnlyWhereDamaged(HOLDING_ROWS, std::size(HOLDING_ROWS));
}

// The fault switches do what the rows above rely on.
TEST(ImagePath, TheServerInjectsWhatTheRowsName)
{
    (void)ethtest::loopbackDiscovery();
    EthCameraServer::ImagePlan plan;
    plan.holdEvery = 50;
    plan.holdMs = 1.0;
    plan.reorderProbability = 0.1;
    plan.reorderMaxMs = 1.0;
    plan.duplicateProbability = 0.1;
    plan.dropProbability = 0.01;
    PathRig rig(plan);
    (void)ethtest::grabImages(*rig.camera, IMAGE_BYTES, 8, IN_FLIGHT);
    const EthCameraServer::ImageCounters& sent = rig.server.getImageCounters();
    ASSERT_TRUE(rig.waitForTheCamera());
    const uint64_t datagrams = sent.packetsSent.load();
    EXPECT_GE(sent.imagesSent.load(), 8u);
    EXPECT_EQ(datagrams + sent.packetsDropped.load(), uint64_t(sent.imagesSent.load()) * 209);
    // Every 50th sent datagram is held, and about a tenth more by the reordering.
    EXPECT_GT(sent.packetsHeld.load(), datagrams / 50);
    EXPECT_LT(sent.packetsHeld.load(), datagrams / 50 + datagrams / 5);
    EXPECT_GT(sent.packetsDuplicated.load(), 0u);
    EXPECT_GT(sent.packetsDropped.load(), 0u);
}
