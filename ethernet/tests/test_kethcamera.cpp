// The Ethernet camera and its image input against the simulated camera server on 127.0.0.1.
#include "ethernet/kethcamera.h"
#include "ethernet/kethpnpcamera.h"
#include "ethernet/tests/ethcamerafixture.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/core/kusystem.h"
#include "hardware/khwcamsensorinterface.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/tests/testsupport.h"
#include "sim/ethcameraserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>

using namespace KethCamProtocol;
using sim::EthCameraServer;
namespace asio = boost::asio;

namespace {

// The process-wide enumerator that cameras report to pings loopback only, never the broadcast.
const bool s_loopbackDiscovery = [] {
    KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
        {asio::ip::make_address("127.0.0.1")}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
    return true;
}();

constexpr uint32_t P = 1472;

KhwDeviceKey keyOf(const EthCameraServer& server)
{
    std::vector<unsigned char> reply(84, 0);
    writeU32(reply.data(), 0x00020007);
    return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", "EthCam", 42, 1, 0,
                        std::make_unique<KethDeviceKeyData>(
                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                            asio::ip::make_address("127.0.0.1"), false, 0,
                            KuDataBuffer<unsigned char>(84, reply.data())));
}

std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

class Camera : public ::testing::Test
{
protected:
    void open(uint32_t version = 0x00020007, EthCameraServer::CameraModel model = {})
    {
        (void)s_loopbackDiscovery;
        server.setVersion(version);
        server.enableCamera(model);
        server.start("127.0.0.1");
        camera = std::make_unique<KethCamera>("", keyOf(server));
    }
    // Sends the start command with the packet size and gives the camera the image port.
    void start(uint32_t packetSize = P)
    {
        KuDataBuffer<unsigned char> payload(4, static_cast<unsigned char>(0));
        payload[2] = uint8_t(packetSize);
        payload[3] = uint8_t(packetSize >> 8);
        const CmdFrame reply = camera->getrControlPipe().sendCmdWaitReply(CMD_START, payload, true);
        ASSERT_EQ(reply.getCode(), uint32_t(CMD_REPLY_START));
        ASSERT_GE(reply.payload.getLength(), 2u);
        camera->setServerImagePort(uint16_t(reply.payload[0] | reply.payload[1] << 8));
    }
    KuDataBuffer<unsigned char> buffer(uint32_t length)
    {
        KuDataBuffer<unsigned char> result(length, camera->getBufferAllocator());
        std::memset(result.getPtr(), 0xEE, length);
        return result;
    }
    // The frame counter of a finished image.
    static uint32_t frameOf(const KhwSingleTransfer& image)
    {
        EXPECT_TRUE(image.getUserData().isType<CmdReplyImageParams>());
        return image.getUserData().isType<CmdReplyImageParams>() ? image.getUserData().getcr<CmdReplyImageParams>().frameCounter
                                                                 : 0;
    }
    // Bytes that differ from the pattern outside the skipped chunks.
    static uint32_t mismatches(const KuDataBuffer<unsigned char>& data, uint32_t frame, std::vector<uint32_t> skipChunks = {})
    {
        uint32_t count = 0;
        for (uint32_t i = 0; i < data.getLength(); ++i) {
            if (std::find(skipChunks.begin(), skipChunks.end(), i / P) != skipChunks.end())
                continue;
            if (data[i] != EthCameraServer::patternByte(frame, i))
                ++count;
        }
        return count;
    }

    // Keeps four images of the length in flight until count have ended; returns how many failed
    // (each a short transfer).
    uint32_t grabImages(KethCameraImageIo& io, uint32_t length, uint32_t count,
                        std::vector<ethtest::TakenImage>* taken = nullptr)
    {
        EXPECT_EQ(&io, camera->getImageIo());
        return ethtest::grabImages(*camera, length, count, 4, taken);
    }
    // What the server dropped or cut of the images a grab took. While an image waits for its
    // grace the image input asks the camera for spare images, which the next reads take: the
    // server's totals also count the ones no read took yet.
    struct Damage
    {
        uint32_t images = 0;
        uint64_t datagrams = 0;
    };
    Damage damageOf(const std::vector<ethtest::TakenImage>& taken) const
    {
        Damage damage;
        for (const ethtest::TakenImage& image : taken) {
            const uint32_t datagrams = server.getDamagedDatagrams(image.frame);
            damage.images += datagrams != 0 ? 1 : 0;
            damage.datagrams += datagrams;
        }
        return damage;
    }

    EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
};

} // namespace

TEST_F(Camera, HandshakeInitAndSensorPorts)
{
    LevelLogCapture log;
    open();
    EXPECT_EQ(camera->getRemoteProtocolVersion(), 0x00020007u);
    EXPECT_EQ(log.find("older than local"), "");
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getCounters().clientVersion.load() == 0; ++i)
        kuSleep(1);
    EXPECT_EQ(server.getCounters().clientVersion.load(), 0x00020007u);
    EXPECT_TRUE(camera->isPresent());
    camera->init(true);
    ASSERT_EQ(camera->getSensorCount(), 1u);
    EXPECT_EQ(camera->getSensorClass(0), 0x2A00u);
    EXPECT_EQ(camera->getPorts()[0].portId, 1u);
    ASSERT_TRUE(camera->getSensor(0));
    EXPECT_EQ(camera->getSensor(0)->getSensorType(), 0x2A01u);
    EXPECT_EQ(server.getImageCounters().inits.load(), 1u);
    EXPECT_EQ(camera->getMaxPacketSize(0), 1472u);
    EXPECT_EQ(camera->getBufferAllocator(), camera->getImageIo());
    camera.reset();
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().quitsReceived.load() == 0; ++i)
        kuSleep(1);
    EXPECT_EQ(server.getImageCounters().quitsReceived.load(), 1u);
}

TEST_F(Camera, OlderServerIsUsedAfterTheWarning)
{
    LevelLogCapture log;
    open(0x00020004);
    EXPECT_EQ(camera->getRemoteProtocolVersion(), 0x00020004u);
    EXPECT_EQ(log.levelOf("Server protocol version is older than local version!"), KULOG_WARNING);
    camera->init(false);
    EXPECT_EQ(server.getImageCounters().inits.load(), 1u);
    EXPECT_EQ(server.getImageCounters().legacyInits.load(), 0u);
}

TEST_F(Camera, LegacyServerGetsThePlainInitAndOnePort)
{
    open(0x00020001);
    camera->init(false);
    EXPECT_EQ(server.getImageCounters().legacyInits.load(), 1u);
    EXPECT_EQ(server.getImageCounters().inits.load(), 0u);
    ASSERT_EQ(camera->getSensorCount(), 1u);
    EXPECT_EQ(camera->getPorts()[0].portId, 1u);
    EXPECT_EQ(camera->getSensorClass(0), 0x2A00u);
}

TEST_F(Camera, InitReplyFormat)
{
    struct Case
    {
        uint32_t ports;
        uint32_t cut;
        std::vector<uint16_t> ids; // empty: 1..ports
        bool accepted;
        bool idRefused; // an E line names the port id
    };
    // n = 2 needs 12 bytes; more than 16 ports are refused, and so are port ids the grabber cannot
    // enable (outside 1 to 4): such a port would never deliver an image.
    const Case cases[] = {
        {2, 1, {}, false, false},      {2, 0, {}, true, false},     {4, 0, {}, true, false},
        {16, 0, {}, false, true},      {17, 0, {}, false, false},   {1, 5, {}, false, false},
        {2, 0, {4, 2}, true, false},   {2, 0, {1, 5}, false, true}, {1, 0, {0}, false, true},
        {1, 0, {0xFFFF}, false, true},
    };
    for (const Case& c : cases) {
        EthCameraServer::CameraModel model;
        model.sensorPorts = c.ports;
        model.initReplyCut = c.cut;
        model.portIds = c.ids;
        EthCameraServer local;
        local.enableCamera(model);
        local.start("127.0.0.1");
        KethCamera cam("", keyOf(local));
        LevelLogCapture log;
        const std::string message = messageOf([&] { cam.init(false); });
        const uint32_t n = c.ids.empty() ? c.ports : uint32_t(c.ids.size());
        if (c.accepted) {
            EXPECT_EQ(message, "") << n;
            ASSERT_EQ(cam.getSensorCount(), n);
            EXPECT_EQ(cam.getPorts().back().portId, c.ids.empty() ? n : c.ids.back());
        } else {
            EXPECT_NE(message.find("KethCamera::init unknown reply format"), std::string::npos) << n << " " << message;
            EXPECT_TRUE(cam.getPorts().empty());
        }
        EXPECT_EQ(log.levelOf("KethCamera::init sensor port"), c.idRefused ? KULOG_ERROR : 0) << n;
    }
}

TEST_F(Camera, ShortVersionPayloadIsRefused)
{
    EthCameraServer::CameraModel model;
    model.versionPayloadSize = 3;
    server.enableCamera(model);
    server.start("127.0.0.1");
    const std::string message = messageOf([&] { KethCamera cam("", keyOf(server)); });
    EXPECT_NE(message.find("KethCamera::KethCamera unknown version format"), std::string::npos) << message;
}

TEST_F(Camera, ServerQuitBreaksThePipe)
{
    open();
    server.sendQuit("maintenance");
    std::string message;
    for (int i = 0; i < zeltest::HANG_GUARD_MS && message.empty(); ++i) {
        message = messageOf([&] { camera->getrControlPipe().process(); });
        kuSleep(1);
    }
    EXPECT_NE(message.find("KethCamera: server terminated connection, reason: maintenance"), std::string::npos) << message;
    EXPECT_FALSE(camera->isPresent());
    camera.reset();
    kuSleep(20);
    EXPECT_EQ(server.getImageCounters().quitsReceived.load(), 0u);
}

TEST_F(Camera, ServerInfoLinesAreBoundedAndEscaped)
{
    LevelLogCapture log(KULOG_DEBUG);
    open();
    server.sendInfo(3, "disk\r\nE forged line\x01");
    server.sendInfo(7, "raw level");
    server.sendInfo(0, "level zero");
    server.sendInfo(4, std::string(10000, 'x'));
    for (int i = 0; i < zeltest::HANG_GUARD_MS && log.find("xxxx").empty(); ++i) {
        camera->getrControlPipe().process();
        kuSleep(1);
    }
    const std::string line = log.find("disk");
    EXPECT_EQ(line, "disk\\r\\nE forged line\\x01");
    EXPECT_EQ(log.levelOf("disk"), KULOG_WARNING);
    EXPECT_EQ(log.moduleOf("disk"), "server");
    EXPECT_EQ(log.levelOf("raw level"), KULOG_INFO);
    EXPECT_EQ(log.levelOf("level zero"), KULOG_INFO);
    EXPECT_EQ(log.find("xxxx").size(), KethCamera::MAX_SERVER_TEXT);
}

TEST_F(Camera, StallReasonsAndRestart)
{
    open();
    const std::pair<uint32_t, uint32_t> table[] = {{4, 8}, {5, 6}, {6, 10}, {1, 1}, {2, 1}, {8, 1}, {0, 1}};
    for (const auto& [code, reason] : table) {
        KhwSingleTransferInfo info;
        info.errorCode = code;
        EXPECT_EQ(camera->getStallReason(KxIoError("x", info)), reason) << code;
    }
    // A trigger timeout ended its image on the server: only a stop and start requests images again.
    // An invalid image needs none while whole images come between the damaged ones.
    for (uint32_t reason = 0; reason < 12; ++reason)
        EXPECT_EQ(camera->needsStopForRestart(reason), reason != 1 && reason != 8) << reason;
    EXPECT_TRUE(camera->cameraPrepareRead(0, 0).isEmpty());
}

TEST_F(Camera, ImageOfTenPacketsAndThreeBytes)
{
    open();
    start();
    KuDataBuffer<unsigned char> data = buffer(10 * P + 3);
    KethCameraImageIo& io = *camera->getImageIo();
    EXPECT_EQ(io.getNextPacketId(), 0u);
    const KhwSingleTransfer image = io.read(data);
    EXPECT_EQ(io.getNextPacketId(), 10u);
    EXPECT_TRUE(ethtest::waited(image)) << image.getInfo()->errorCode;
    EXPECT_EQ(image.getBytesTransferred(), 10 * P + 3);
    const uint32_t frame = frameOf(image);
    // The last 3 bytes travel nowhere: they keep what the buffer held.
    EXPECT_EQ(mismatches(data.getRange(0, 10 * P), frame), 0u);
    EXPECT_EQ(data[10 * P], 0xEE);
    const KhwSingleTransfer second = io.read(data);
    EXPECT_TRUE(ethtest::waited(second)) << second.getInfo()->errorCode;
    EXPECT_EQ(io.getNextPacketId(), 20u);
    EXPECT_EQ(server.getImageCounters().packetsSent.load(), 20u);
}

TEST_F(Camera, ExactTenPacketsAllRestored)
{
    open();
    KuDataBuffer<unsigned char> data = buffer(10 * P); // allocated before the start
    start();
    const KhwSingleTransfer image = camera->readImageData(0, data).getTransfers().front();
    EXPECT_TRUE(ethtest::waited(image));
    EXPECT_EQ(mismatches(data, frameOf(image)), 0u);
    EXPECT_EQ(camera->getImageIo()->getNextPacketId(), 10u);
}

TEST_F(Camera, PacketFaultsThatLoseNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(EthCameraServer::ImagePlan&)> plan;
    };
    const Case cases[] = {
        {"reverse order", [](auto& p) { p.reverseOrder = true; }},
        {"late ids", [](auto& p) { p.lateIds = 3; }},
        {"duplicates", [](auto& p) { p.duplicateProbability = 1.0; }},
        {"late, reversed and duplicated", [](auto& p) { p.lateIds = 2; p.reverseOrder = true; p.duplicateProbability = 0.5; }},
        {"reply delayed", [](auto& p) { p.replyDelayMs = 30; }},
    };
    open();
    start();
    KuDataBuffer<unsigned char> data = buffer(10 * P + 100);
    for (const Case& c : cases) {
        EthCameraServer::ImagePlan plan;
        c.plan(plan);
        server.setImagePlan(plan);
        const KhwSingleTransfer image = camera->getImageIo()->read(data);
        EXPECT_TRUE(ethtest::waited(image)) << c.what;
        EXPECT_EQ(mismatches(data, frameOf(image)), 0u) << c.what;
    }
    EXPECT_GT(server.getImageCounters().packetsLate.load(), 0u);
    EXPECT_GT(server.getImageCounters().packetsDuplicated.load(), 0u);
}

TEST_F(Camera, DroppedPacketsAreCountedAndTheRestIsIntact)
{
    LevelLogCapture log(KULOG_INFO);
    open();
    start();
    EthCameraServer::ImagePlan plan;
    plan.dropChunks = {2, 5, 9};
    server.setImagePlan(plan);
    KuDataBuffer<unsigned char> data = buffer(10 * P);
    const KhwSingleTransfer image = camera->getImageIo()->read(data);
    EXPECT_FALSE(ethtest::waited(image));
    EXPECT_EQ(image.getInfo()->errorCode, 4u);
    EXPECT_NE(log.find("KethCameraImageIo: lost 3 of 10 packets"), "");
    const uint32_t frame = frameOf(image);
    EXPECT_EQ(mismatches(data, frame, {2, 5, 9}), 0u);
    // The words of lost chunks are restored all the same.
    for (uint32_t k : {2u, 5u, 9u})
        for (uint32_t b = 0; b < 4; ++b)
            EXPECT_EQ(data[k * P + b], EthCameraServer::patternByte(frame, k * P + b));
    // The next image is whole, once the spare images asked for while the damaged one waited (sent
    // by the old plan) are given up.
    ethtest::waitedAll(*camera->getImageIo());
    server.setImagePlan({});
    const KhwSingleTransfer next = camera->getImageIo()->read(data);
    EXPECT_TRUE(ethtest::waited(next));
    EXPECT_EQ(mismatches(data, frameOf(next)), 0u);
}

TEST_F(Camera, RepliesThatAreNotWholeOrNotImageReplies)
{
    open();
    start();
    KuDataBuffer<unsigned char> data = buffer(10 * P);
    EthCameraServer::ImagePlan plan;
    plan.replyCutBytes = 2; // the last word is cut: chunk 9 keeps its id bytes
    server.setImagePlan(plan);
    KhwSingleTransfer image = camera->getImageIo()->read(data);
    EXPECT_TRUE(ethtest::waited(image));
    const uint32_t frame = frameOf(image);
    EXPECT_EQ(mismatches(data, frame, {9}), 0u);
    const uint32_t inChunk9 = mismatches(data, frame);
    EXPECT_GE(inChunk9, 1u); // the packet id is left there
    EXPECT_LE(inChunk9, 4u);

    plan = {};
    plan.errorAsReply = true;
    server.setImagePlan(plan);
    LevelLogCapture log(KULOG_ERROR);
    image = camera->getImageIo()->read(data);
    EXPECT_FALSE(ethtest::waited(image));
    EXPECT_EQ(image.getInfo()->errorCode, 8u);
    EXPECT_TRUE(image.getUserData().isEmpty());
    EXPECT_TRUE(camera->isPresent());
    // The server's refusal is not swallowed: its text is in the log.
    EXPECT_NE(log.find("KethCameraImageIo: image request failed, received ERROR 3: could not"), "");

    server.setImagePlan({});
    image = camera->getImageIo()->read(data);
    EXPECT_TRUE(ethtest::waited(image));
}

TEST_F(Camera, StallsReachOnlyTheirImagesCaller)
{
    struct Case
    {
        uint32_t stall;
        uint32_t code;
        const char* text;
    };
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> a = buffer(4 * P);
    KuDataBuffer<unsigned char> b = buffer(4 * P);
    for (const Case c : {Case{100, 5, "remote trigger timeout"}, Case{101, 6, "remote permanent grabbing stall"},
                         Case{102, 2, "remote trigger stall"}}) {
        EthCameraServer::ImagePlan plan;
        plan.stallCode = c.stall;
        plan.onlyImage = 1;
        server.setImagePlan(plan);
        const uint32_t stallsBefore = server.getImageCounters().stallsSent.load();
        const KhwSingleTransfer first = io.read(a);
        const KhwSingleTransfer stalled = io.read(b);
        // The first image's caller sees its image, not the stall.
        EXPECT_TRUE(ethtest::waited(first)) << c.stall;
        for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().stallsSent.load() == stallsBefore; ++i)
            kuSleep(1);
        try {
            ethtest::within("a wait for the stalled image", [&] { io.waitFor(stalled); });
            FAIL() << "no stall " << c.stall;
        } catch (const KxIoError& error) {
            EXPECT_EQ(error.getTransferInfo().errorCode, c.code);
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
        ethtest::waited(camera->grabTerminate(0));
        io.cancelPendingIO(stalled);
        ethtest::waitedAll(io);
        EXPECT_EQ(io.getPendingImageCount(), 0u);
        server.setImagePlan({});
    }
}

// The caller that waits for an image the server answered with a stall finds the image ended,
// failed with the stall's code, and its buffer free for the next image.
TEST_F(Camera, AStalledImageEndsForItsWaiter)
{
    struct Case
    {
        uint32_t stall;
        bool tanZero;
        uint32_t code;
    };
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(4 * P);
    for (const Case c : {Case{100, false, 5}, Case{101, false, 6}, Case{102, false, 2}, Case{100, true, 5}}) {
        EthCameraServer::ImagePlan plan;
        plan.stallCode = c.stall;
        plan.stallTanZero = c.tanZero;
        server.setImagePlan(plan);
        const KhwSingleTransfer image = io.read(data);
        EXPECT_FALSE(ethtest::waited(image)) << c.stall;
        EXPECT_TRUE(image.getFinishedFlag()) << c.stall;
        EXPECT_EQ(image.getInfo()->errorCode, c.code) << c.stall;
        EXPECT_EQ(io.getPendingImageCount(), 0u) << c.stall;
        server.setImagePlan({});
        const KhwSingleTransfer next = io.read(data);
        EXPECT_TRUE(ethtest::waited(next)) << c.stall;
        EXPECT_EQ(mismatches(data, frameOf(next)), 0u) << c.stall;
    }
}

// A frame-counter reset that comes while the camera is choosing the port of an image (its thread
// held there) still makes every port's next image carry 0, beginning with the first port.
TEST_F(Camera, AFrameCounterResetWhileAnImageIsUnderWayStartsEveryPortAtZero)
{
    EthCameraServer::CameraModel model;
    model.sensorPorts = 2;
    server.enableCamera(model);
    server.enableGrabber({});
    server.start("127.0.0.1");
    camera = std::make_unique<KethCamera>("", keyOf(server));
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(4 * P);
    const auto grab = [&] {
        const KhwSingleTransfer image = io.read(data);
        EXPECT_TRUE(ethtest::waited(image));
        const CmdReplyImageParams params = image.getUserData().getcr<CmdReplyImageParams>();
        return std::pair<uint32_t, uint32_t>{params.portIndex, params.frameCounter};
    };
    // Two rounds: the next image is the second port's of frame 1.
    for (int i = 0; i < 3; ++i)
        grab();
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, release = false;
    server.setTurnHook([&](uint32_t) {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    const KhwSingleTransfer underWay = io.read(data);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(zeltest::HANG_GUARD_MS), [&] { return held; }));
    }
    const CmdFrame answer = camera->getrControlPipe().sendCmdWaitReply(CMD_RESET_FRAME_COUNTER, KuDataBuffer<unsigned char>(), false);
    EXPECT_EQ(answer.getCode(), uint32_t(CMD_NOTIFY_ERROR));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    server.setTurnHook({});
    ASSERT_TRUE(ethtest::waited(underWay));
    const CmdReplyImageParams params = underWay.getUserData().getcr<CmdReplyImageParams>();
    EXPECT_EQ(params.portIndex, 0u);
    EXPECT_EQ(params.frameCounter, 0u);
    EXPECT_EQ(grab(), (std::pair<uint32_t, uint32_t>{1, 0}));
    EXPECT_EQ(grab(), (std::pair<uint32_t, uint32_t>{0, 1}));
}

// The counts are read, and the grace set, by another thread (a window's statistics) while the
// camera's thread receives images.
TEST_F(Camera, TheCountsAreReadAndTheGraceSetFromAnotherThread)
{
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> outOfRange{0};
    std::thread statistics([&] {
        while (!done.load()) {
            if (io.getLostPacketCount() > io.getExpectedPacketCount())
                ++outOfRange;
            io.setReplyGraceMs(KethCameraImageIo::REPLY_GRACE_MS);
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(grabImages(io, 10 * P, 40), 0u);
    done = true;
    statistics.join();
    EXPECT_EQ(outOfRange.load(), 0u);
    EXPECT_EQ(io.getExpectedPacketCount(), 40u * 10);
}

TEST_F(Camera, StallWithTanZeroMarksTheOldestImage)
{
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> a = buffer(4 * P);
    EthCameraServer::ImagePlan plan;
    plan.stallCode = 100;
    plan.stallTanZero = true;
    server.setImagePlan(plan);
    const KhwSingleTransfer image = io.read(a);
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().stallsSent.load() == 0; ++i)
        kuSleep(1);
    EXPECT_THROW(ethtest::within("a wait for an image", [&] { io.waitFor(image); }), KxIoError);
    io.cancelPendingIO(image);
    ethtest::waitedAll(io);
}

TEST_F(Camera, ACutDatagramLeavesItsChunkMissing)
{
    struct Case
    {
        const char* what;
        uint32_t chunk;
        uint32_t cut;
    };
    // 10 whole chunks and a last one of 100 bytes.
    const Case cases[] = {{"middle chunk, one byte", 4, 1}, {"middle chunk, to 1 byte", 4, P}, {"last chunk", 10, 1}};
    open();
    start();
    KuDataBuffer<unsigned char> data = buffer(10 * P + 100);
    for (const Case& c : cases) {
        // Spare images of the case before are given up.
        ethtest::waitedAll(*camera->getImageIo());
        EthCameraServer::ImagePlan plan;
        plan.cutChunks = {c.chunk};
        plan.cutBytes = c.cut;
        server.setImagePlan(plan);
        const uint64_t lostBefore = camera->getImageIo()->getLostPacketCount();
        const KhwSingleTransfer image = camera->getImageIo()->read(data);
        EXPECT_FALSE(ethtest::waited(image)) << c.what;
        EXPECT_EQ(image.getInfo()->errorCode, 4u) << c.what;
        EXPECT_EQ(camera->getImageIo()->getLostPacketCount() - lostBefore, 1u) << c.what;
        EXPECT_EQ(mismatches(data, frameOf(image), {c.chunk}), 0u) << c.what;
    }
    // Over many images with 1 % of the datagrams cut, no image counts as good with wrong bytes.
    EthCameraServer::ImagePlan plan;
    plan.cutProbability = 0.01;
    plan.cutBytes = 7;
    server.setImagePlan(plan);
    ethtest::waitedAll(*camera->getImageIo());
    uint32_t good = 0, failed = 0, damaged = 0;
    for (int i = 0; i < 60; ++i) {
        const KhwSingleTransfer image = camera->getImageIo()->read(data);
        const bool whole = ethtest::waited(image);
        damaged += server.getDamagedDatagrams(frameOf(image)) != 0 ? 1 : 0;
        if (whole) {
            ++good;
            EXPECT_EQ(mismatches(data, frameOf(image)), 0u) << i;
        } else {
            ++failed;
            EXPECT_EQ(image.getInfo()->errorCode, 4u) << i;
        }
    }
    EXPECT_EQ(failed, damaged);
    EXPECT_GT(failed, 0u);
    EXPECT_GT(good, 0u);
}

TEST_F(Camera, StrayDatagramsCostNoPacket)
{
    open();
    start();
    EthCameraServer::ImagePlan plan;
    plan.strayProbability = 0.05;
    server.setImagePlan(plan);
    KuDataBuffer<unsigned char> data = buffer(40 * P + 100);
    for (int i = 0; i < 40; ++i) {
        const KhwSingleTransfer image = camera->getImageIo()->read(data);
        EXPECT_TRUE(ethtest::waited(image)) << i;
        EXPECT_EQ(mismatches(data, frameOf(image)), 0u) << i;
    }
    EXPECT_GT(server.getImageCounters().straysSent.load(), 20u);
    EXPECT_EQ(camera->getImageIo()->getLostPacketCount(), 0u);
}

TEST_F(Camera, OnlyTheCameraIsAcceptedAsSender)
{
    open();
    // Before the start reply the buffer's socket is not connected: the sender is checked here.
    EthCameraServer::ImagePlan plan;
    plan.dropChunks = {0};
    server.setImagePlan(plan);
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(4 * P);
    const uint32_t firstId = io.getNextPacketId();
    const KhwSingleTransfer image = io.read(data);
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().imagesSent.load() == 0; ++i)
        kuSleep(1);
    // A datagram of the right id and length, from another local address, to the buffer's port.
    uint16_t port = 0;
    for (const auto& frame : server.getReceivedFrames())
        if (frame.code == CMD_GET_IMAGE)
            port = uint16_t(frame.payload[8] | frame.payload[9] << 8);
    ASSERT_NE(port, 0u);
    asio::io_context context;
    asio::ip::udp::socket foreign(context, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    std::vector<unsigned char> fake(P, 0xAB);
    writeU32(fake.data(), firstId);
    foreign.send_to(asio::buffer(fake), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_FALSE(ethtest::waited(image));
    EXPECT_EQ(image.getInfo()->errorCode, 4u);
    EXPECT_EQ(io.getLostPacketCount(), 1u);
    EXPECT_NE(data[100], 0xAB);
}

TEST_F(Camera, PacketsOfAnImageTheCallerGaveUpAreNotLost)
{
    open();
    start();
    // The first image's packets go out at once, its reply a second later: the image cannot end
    // before the caller gives it up, whatever the threads' timing.
    EthCameraServer::ImagePlan plan;
    plan.replyDelayMs = 1000;
    plan.onlyImage = 0;
    server.setImagePlan(plan);
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(10 * P);
    const KhwSingleTransfer image = io.read(data);
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().packetsSent.load() < 10; ++i)
        kuSleep(1);
    ASSERT_EQ(server.getImageCounters().packetsSent.load(), 10u);
    EXPECT_TRUE(io.cancelPendingIO(image));
    ethtest::waitedAll(io);
    EXPECT_TRUE(image.getFinishedFlag());
    EXPECT_EQ(io.getExpectedPacketCount(), 0u);
    EXPECT_EQ(io.getLostPacketCount(), 0u);
    // The next image counts as usual.
    const KhwSingleTransfer next = io.read(data);
    EXPECT_TRUE(ethtest::waited(next));
    EXPECT_EQ(io.getExpectedPacketCount(), 10u);
    EXPECT_EQ(io.getLostPacketCount(), 0u);
}

TEST_F(Camera, AnImageEndsOnceThePipeIsBroken)
{
    open();
    start();
    // The server never answers the image request, then goes away.
    server.setHandler(CMD_GET_IMAGE, [](const EthCameraServer::Frame&, std::vector<EthCameraServer::Frame>&) {});
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(4 * P);
    const KhwSingleTransfer image = io.read(data);
    server.stop();
    uint32_t pipeErrors = 0;
    for (int i = 0; i < zeltest::HANG_GUARD_MS && !image.getFinishedFlag(); ++i) {
        try {
            io.testAll();
        } catch (const KxIoError&) {
            ++pipeErrors; // the broken connection, raised once
        }
        kuSleep(1);
    }
    EXPECT_FALSE(camera->isPresent());
    EXPECT_EQ(pipeErrors, 1u);
    ASSERT_TRUE(image.getFinishedFlag());
    // A wait on it ends, with the image failed as a permanent stall: the server is gone.
    EXPECT_EQ(image.waitForErrorCode(), 6u);
}

TEST_F(Camera, ForeignBufferIsRefused)
{
    open();
    start();
    KuDataBuffer<unsigned char> foreign(P);
    EXPECT_NE(messageOf([&] { camera->getImageIo()->read(foreign); }).find("KethCameraImageIo::read invalid buffer"),
              std::string::npos);
}

TEST_F(Camera, LostPacketsEqualTheServersDropsOverManyImages)
{
    open();
    start();
    EthCameraServer::ImagePlan plan;
    plan.dropProbability = 0.001;
    plan.duplicateProbability = 0.01;
    plan.lateIds = 1;
    plan.seed = 1;
    server.setImagePlan(plan);
    KethCameraImageIo& io = *camera->getImageIo();
    // Every datagram the server did not drop is in the socket long before this grace passes: on a
    // starved machine the kernel may hand a datagram on tens of milliseconds after the reply that
    // followed it. The few damaged images (a drop in about one datagram of a thousand) wait it out.
    io.setReplyGraceMs(1000.0);
    std::vector<ethtest::TakenImage> taken;
    const uint32_t failed = grabImages(io, 64 * P + 17, 80, &taken);
    EXPECT_EQ(io.getExpectedPacketCount(), 80u * 65);
    const Damage damage = damageOf(taken);
    EXPECT_GT(damage.datagrams, 0u);
    EXPECT_EQ(io.getLostPacketCount(), damage.datagrams);
    EXPECT_EQ(failed, damage.images);
}

TEST_F(Camera, DatagramsThatTrailTheReplyAreNotLost)
{
    struct Case
    {
        double jitterMs;
        double spreadMs;
    };
    // Each datagram leaves the camera this much after its time; the reply is not delayed, so the
    // datagrams trail it, the spread ones out of order.
    const Case cases[] = {{0.0, 0.0}, {5.0, 2.0}, {20.0, 0.0}, {20.0, 10.0}};
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    uint64_t lost = 0, expected = 0;
    // A sending thread that a loaded machine stalls past the wait makes datagrams late for real;
    // a case is therefore run again (up to 8 times) until one run counts exactly what the server
    // dropped. Waiting too short a time fails every run at the larger jitters.
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.jitterMs) + " +- " + std::to_string(c.spreadMs) + " ms";
        std::string mismatch;
        for (int run = 0; run < 8; ++run) {
            EthCameraServer::ImagePlan plan;
            plan.dropProbability = 0.02;
            plan.jitterMs = c.jitterMs;
            plan.jitterSpreadMs = c.spreadMs;
            plan.seed = 7 + run;
            server.setImagePlan(plan);
            std::vector<ethtest::TakenImage> taken;
            const uint32_t failed = grabImages(io, 24 * P, 40, &taken);
            EXPECT_EQ(io.getExpectedPacketCount() - expected, 40u * 24) << what;
            const uint64_t lostNow = io.getLostPacketCount() - lost;
            const Damage damage = damageOf(taken);
            const uint64_t droppedNow = damage.datagrams;
            const uint32_t incompleteNow = damage.images;
            EXPECT_GE(lostNow, droppedNow) << what; // a dropped datagram is never counted as received
            expected = io.getExpectedPacketCount();
            lost = io.getLostPacketCount();
            if (lostNow == droppedNow && failed == incompleteNow && failed > 0 && failed < 40u) {
                mismatch.clear();
                break;
            }
            mismatch = "lost " + std::to_string(lostNow) + " of " + std::to_string(droppedNow) +
                       " dropped, " + std::to_string(failed) + " failed of " + std::to_string(incompleteNow) +
                       " incomplete";
        }
        EXPECT_EQ(mismatch, "") << what;
    }
}

// An image with a datagram missing ends at its grace, not before, however the path behaved so far:
// on a path that kept the camera's order and has lost datagrams, a damaged image whose datagrams
// behind a held one are in gets the held one still, and only the dropped one counts as lost.
TEST_F(Camera, ADamagedImageWaitsForItsHeldDatagramsUntilItsGrace)
{
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    KuDataBuffer<unsigned char> data = buffer(10 * P);
    const auto ended = [&](const KhwSingleTransfer& image) {
        return zeltest::waitUntil([&] {
            try {
                io.testAll();
            } catch (const KxIoError&) {
            }
            return image.getFinishedFlag();
        });
    };
    // Whole images in order, then images that lose chunk 3 and whose grace passes without it.
    EXPECT_EQ(grabImages(io, 10 * P, 10), 0u);
    EthCameraServer::ImagePlan plan;
    plan.dropChunks = {3};
    server.setImagePlan(plan);
    io.setReplyGraceMs(30.0);
    for (int i = 0; i < 3; ++i) {
        const KhwSingleTransfer lossy = io.read(data);
        ASSERT_TRUE(ended(lossy));
        EXPECT_EQ(lossy.waitForErrorCode(), 4u);
    }
    EXPECT_EQ(io.getLostPacketCount(), 3u);

    // Chunk 3 dropped, chunk 5 (the fifth datagram sent) held 20 ms: the ones behind it and the
    // reply come first. A grace far longer than the hold: only a machine that keeps the simulated
    // camera from sending for a second could make the held datagram late.
    constexpr double GRACE_MS = 1000.0;
    plan.holdEvery = 5;
    plan.holdMs = 20.0;
    // The spare images asked for while the last one waited were sent by the plan before.
    ethtest::waitedAll(io);
    server.setImagePlan(plan);
    io.setReplyGraceMs(GRACE_MS);
    const auto begun = std::chrono::steady_clock::now();
    const KhwSingleTransfer held = io.read(data);
    ASSERT_TRUE(ended(held));
    EXPECT_EQ(held.waitForErrorCode(), 4u);
    // Its fifth datagram, and those of the spare images asked for while it waited.
    EXPECT_GE(server.getImageCounters().packetsHeld.load(), 1u);
    EXPECT_EQ(io.getLostPacketCount(), 4u);
    // The image ended at its grace after the reply, which came after the request.
    const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_GE(tookMs, GRACE_MS);
}

TEST_F(Camera, BufferSocketsConnectOnlyOnceTheImagePortIsKnown)
{
    open();
    KuDataBuffer<unsigned char> a = buffer(3 * P);
    KuDataBuffer<unsigned char> b = buffer(3 * P);
    KethCameraImageIo& io = *camera->getImageIo();
    EXPECT_EQ(io.getAllocationCount(), 2u);
    kuSleep(50);
    EXPECT_EQ(server.getImageCounters().keepAlives.load(), 0u);
    start();
    // One opening datagram per buffer reaches the image port.
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server.getImageCounters().keepAlives.load() < 2; ++i)
        kuSleep(1);
    EXPECT_EQ(server.getImageCounters().keepAlives.load(), 2u);
    EXPECT_TRUE(ethtest::waited(io.read(a)));
    EXPECT_TRUE(ethtest::waited(io.read(b)));
}

TEST_F(Camera, PendingImageKeepsItsBufferUntilItEnds)
{
    open();
    start();
    EthCameraServer::ImagePlan plan;
    plan.stallCode = 101; // the server never sends this image
    server.setImagePlan(plan);
    KethCameraImageIo& io = *camera->getImageIo();
    auto data = std::make_unique<KuDataBuffer<unsigned char>>(buffer(4 * P));
    const KhwSingleTransfer image = io.read(*data);
    data.reset();
    EXPECT_EQ(io.getAllocationCount(), 1u);
    EXPECT_TRUE(io.cancelPendingIO(image));
    ethtest::waitedAll(io);
    EXPECT_TRUE(image.getFinishedFlag());
    EXPECT_EQ(io.getPendingImageCount(), 0u);
    EXPECT_EQ(io.getAllocationCount(), 0u);
    EXPECT_FALSE(io.cancelPendingIO(image));
}

// A wait elsewhere (the program's event loop) watches each pending image's socket besides the
// pipe's until the image ended; the keep-alive bounds it. The server holds the images back (each
// waits for a soft trigger that never comes), so both are still pending when the set is taken.
TEST_F(Camera, WaitSetHoldsTheSocketOfEachPendingImage)
{
    open();
    start();
    EthCameraServer::ImagePlan plan;
    plan.triggered = true;
    server.setImagePlan(plan);
    KhwWaitSet idle;
    ASSERT_TRUE(camera->collectWaitSet(idle));
    const size_t base = idle.descriptors.size();
    EXPECT_GE(base, 1u) << "the pipe's socket";
    EXPECT_NE(idle.deadline, 0);
    KuDataBuffer<unsigned char> first = buffer(4 * P);
    KuDataBuffer<unsigned char> second = buffer(4 * P);
    KethCameraImageIo& io = *camera->getImageIo();
    const KhwSingleTransfer a = io.read(first);
    const KhwSingleTransfer b = io.read(second);
    KhwWaitSet busy;
    ASSERT_TRUE(camera->collectWaitSet(busy));
    EXPECT_EQ(busy.descriptors.size(), base + 2);
    for (const pollfd& entry : busy.descriptors)
        EXPECT_NE(entry.events & POLLIN, 0) << entry.fd;
    EXPECT_TRUE(io.cancelPendingIO(a));
    EXPECT_TRUE(io.cancelPendingIO(b));
    ethtest::waitedAll(io);
    EXPECT_TRUE(a.getFinishedFlag());
    EXPECT_TRUE(b.getFinishedFlag());
    KhwWaitSet after;
    ASSERT_TRUE(camera->collectWaitSet(after));
    EXPECT_EQ(after.descriptors.size(), base);
}

// A frame the pipe queued for its processing (dispatch mode 2, read while a request was waited for)
// is work now: the camera's wait set ends at once rather than at the pipe's next ping, and the next
// processing hands the frame on.
TEST_F(Camera, AFrameThePipeQueuedEndsTheWaitAtOnce)
{
    open();
    start();
    KethControlPipe& pipe = camera->getrControlPipe();
    pipe.setDefaultDispatchMode(2);
    server.sendInfo(4, "queued for later");
    // The notification comes before the answer: the wait for the answer reads it and queues it.
    const KhwSingleTransfer stop = pipe.sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    ASSERT_TRUE(ethtest::waited(stop));
    ASSERT_EQ(pipe.getQueuedCount(), 1u);
    KhwWaitSet set;
    ASSERT_TRUE(camera->collectWaitSet(set));
    EXPECT_NE(set.deadline, 0);
    EXPECT_LE(set.deadline, kuPerformanceCounter()) << "a queued frame waited for a deadline";
    EXPECT_TRUE(pipe.process());
    EXPECT_EQ(pipe.getQueuedCount(), 0u);
    KhwWaitSet idle;
    ASSERT_TRUE(camera->collectWaitSet(idle));
    EXPECT_GT(idle.deadline, kuPerformanceCounter());
    pipe.setDefaultDispatchMode(0);
}

// The program's loop waits on the camera's wait set until its deadline, then looks (testAll). Four
// images in flight, each missing a datagram, wait for their grace: every look reads every socket
// that has data, so the wait sleeps until a datagram or a reply comes or a grace ends. (Before,
// a look read only the oldest image's socket: the others stayed readable and the loop woke again
// at once, thousands of times in a grace.) The passes are bounded by what arrives: at most a wake
// for each datagram and reply of the images the paced camera sends meanwhile.
TEST_F(Camera, ImagesWaitingForTheirGraceLetTheProgramsLoopSleep)
{
    open();
    start();
    KethCameraImageIo& io = *camera->getImageIo();
    EthCameraServer::ImagePlan plan;
    plan.dropChunks = {0};
    plan.framesPerSecond = 20.0;
    server.setImagePlan(plan);
    io.setReplyGraceMs(200.0);
    std::vector<KuDataBuffer<unsigned char>> data;
    std::vector<KhwSingleTransfer> images;
    for (int i = 0; i < 4; ++i)
        data.push_back(buffer(4 * P));
    for (auto& one : data)
        images.push_back(io.read(one));
    const auto allEnded = [&] {
        return std::all_of(images.begin(), images.end(), [](const KhwSingleTransfer& image) { return image.getFinishedFlag(); });
    };
    uint32_t passes = 0;
    const auto guard = std::chrono::steady_clock::now() + zeltest::HANG_GUARD;
    while (!allEnded() && std::chrono::steady_clock::now() < guard) {
        KhwWaitSet set;
        ASSERT_TRUE(camera->collectWaitSet(set));
        int timeoutMs = -1;
        if (set.deadline != 0) {
            const int64_t ticks = set.deadline - kuPerformanceCounter();
            timeoutMs = ticks <= 0 ? 0 : int(ticks * 1000 / kuPerformanceFrequency() + 1);
        }
        (void)::poll(set.descriptors.data(), nfds_t(set.descriptors.size()), timeoutMs);
        try {
            io.testAll();
        } catch (const KxIoError&) {
        }
        ++passes;
    }
    ASSERT_TRUE(allEnded());
    for (const KhwSingleTransfer& image : images)
        EXPECT_EQ(image.waitForErrorCode(), 4u);
    // Four images of three datagrams (of four, one dropped) and a reply each, the spare images sent
    // meanwhile (a camera of 20 frames a second sends some ten in the 450 ms), and the graces.
    EXPECT_LT(passes, 200u);
}

TEST_F(Camera, PacketSizeFromThePublishedIntProperty)
{
    open();
    EXPECT_EQ(camera->getMaxPacketSize(0), 1472u);
    {
        KuRtProperty asFloat(KethCamera::PACKET_SIZE_PROPERTY, "EthPacketSize", "", KuBaseProperty::PROPERTY_TYPE_FLOAT,
                             KuVariant(8972.0f), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
                             KuBaseProperty::PROPERTY_TYPE_FLOAT);
        camera->getPublicProvider().addProperty(&asFloat);
        EXPECT_EQ(camera->getMaxPacketSize(0), 1472u);
        camera->getPublicProvider().removeProperty(&asFloat);
    }
    KuRtProperty size(KethCamera::PACKET_SIZE_PROPERTY, "EthPacketSize", "", KuBaseProperty::PROPERTY_TYPE_INT,
                      KuVariant(int32_t(8972)), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
                      KuBaseProperty::PROPERTY_TYPE_INT);
    camera->getPublicProvider().addProperty(&size);
    EXPECT_EQ(camera->getMaxPacketSize(0), 8972u);
    // A packet never exceeds the largest UDP payload.
    size.storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(int32_t(100000)));
    EXPECT_EQ(camera->getMaxPacketSize(0), 65507u);
    size.storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(int32_t(8972)));
    start(8972);
    {
        // 3 packets of 8972 bytes and one of 1000.
        KuDataBuffer<unsigned char> data(3 * 8972 + 1000, camera->getBufferAllocator());
        const KhwSingleTransfer image = camera->getImageIo()->read(data);
        EXPECT_TRUE(ethtest::waited(image));
        EXPECT_EQ(camera->getImageIo()->getNextPacketId(), 4u);
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < data.getLength(); ++i)
            wrong += data[i] != EthCameraServer::patternByte(frameOf(image), i);
        EXPECT_EQ(wrong, 0u);
    }
    camera->getPublicProvider().removeProperty(&size);
}

TEST_F(Camera, RefusedConnectionFailsTheConstructionCleanly)
{
    server.enableCamera({});
    server.start("127.0.0.1");
    const KhwDeviceKey key = keyOf(server);
    server.stop(); // nobody listens any more
    LevelLogCapture log;
    EXPECT_NE(messageOf([&] { KethCamera cam("", key); }), "");
    EXPECT_THROW(KethCamera("", KhwDeviceKey(KhwDeviceKey::ETH, 1, 2, "a", "b", 3, 1, 0)), KxHwDeviceError);
}
