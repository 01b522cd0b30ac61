/*
 * Tests the simulated Ethernet camera server over a real loopback TCP connection, through a raw
 * client that sends encoded frames and receives decoded ones. Each test starts a server on port 0
 * and connects to whatever port getPort reports. The server greets first with its version, and the
 * client must answer with its own version frame before any command; the CameraClient fixture does
 * both in its constructor. Each answer echoes its request's tan, so ask collects frames up to the
 * one under that tan, keeping the notifications that come before it.
 */
#include "ethernet/kethcamprotocol.h"
#include "platform/tests/testsupport.h"
#include "sim/ethcameraserver.h"
#include "sim/tests/rawcameraclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

using namespace KethCamProtocol;
using sim::EthCameraServer;

namespace {

using simtest::RawClient;

std::vector<uint8_t> versionFrame()
{
    // Read as one word, these four bytes give 0x00020007, the clientVersion the first test expects
    // the server to record.
    return EthCameraServer::encode(EthCameraServer::Frame{CMD_NOTIFY_VERSION, 1, {7, 0, 2, 0}});
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
{
    // Packs each value into four bytes in the order readU32 reads them back, so a handle read from
    // a reply can go straight into the next request.
    return EthCameraServer::u32s(values);
}

// A camera server and a greeted raw client.
struct CameraClient
{
    // The greeting must be read before the version frame is sent. Any command before that
    // handshake closes the connection, as ClosesOnLostFramingAndHandshakeOrder shows.
    CameraClient()
    {
        server.enableCamera({});
        server.start("127.0.0.1", 0);
        client = std::make_unique<RawClient>(server.getPort());
        client->receive();
        client->send(versionFrame());
    }
    // Sends the request and returns what the server sent until the frame under its tan (last).
    std::vector<EthCameraServer::Frame> ask(uint32_t code, const std::vector<uint8_t>& payload)
    {
        // The version frame used tan 1, so the first request goes out under tan 2.
        const uint32_t tan = ++lastTan;
        client->send(EthCameraServer::encode(EthCameraServer::Frame{code, tan, payload}));
        std::vector<EthCameraServer::Frame> frames;
        // Frames under other tans, such as property notifications or tan-0 pings, stay in the
        // result, and the answer is always its last element.
        do
            frames.push_back(client->receive());
        while (frames.back().tan != tan);
        return frames;
    }
    // The error code of a CMD_NOTIFY_ERROR answer, ~0 for any other answer.
    uint32_t errorOf(uint32_t code, const std::vector<uint8_t>& payload)
    {
        const EthCameraServer::Frame answer = ask(code, payload).back();
        // An accepted request is also answered by CMD_NOTIFY_ERROR, with code 0, so ~0 is what
        // marks a non-error answer. The 8-byte minimum covers the error code and the tan that
        // follows it.
        return answer.code == CMD_NOTIFY_ERROR && answer.payload.size() >= 8 ? readU32(answer.payload.data()) : ~0u;
    }

    EthCameraServer server;
    std::unique_ptr<RawClient> client;
    uint32_t lastTan = 1;
};

TEST(EthCameraServer, GreetsAndAnswersUnknownCommands)
{
    EthCameraServer server;
    server.setVersion(0x00020009);
    server.start("127.0.0.1", 0);
    ASSERT_NE(server.getPort(), 0);
    RawClient client(server.getPort());
    const EthCameraServer::Frame greeting = client.receive();
    EXPECT_EQ(greeting.code, uint32_t(CMD_NOTIFY_VERSION));
    // A tan with the top bit set marks a frame the server sent on its own initiative.
    EXPECT_EQ(greeting.tan, 0x80000001u);
    ASSERT_EQ(greeting.payload.size(), 4u);
    EXPECT_EQ(readU32(greeting.payload.data()), 0x00020009u);
    client.send(versionFrame());
    // No camera was enabled on this server, so a file command is answered as unknown, with code 2.
    client.send(EthCameraServer::encode(EthCameraServer::Frame{CMD_FILE_CLOSE, 2, {}}));
    const EthCameraServer::Frame answer = client.receive();
    EXPECT_EQ(answer.code, uint32_t(CMD_NOTIFY_ERROR));
    EXPECT_EQ(answer.tan, 2u);
    ErrorPayload error;
    ASSERT_TRUE(decodeErrorPayload(answer.payload.data(), answer.payload.size(), error));
    EXPECT_EQ(error.code, 2u);
    EXPECT_EQ(error.tan, 2u);
    EXPECT_EQ(error.text, "unknown command");
    EXPECT_EQ(server.getCounters().clientVersion, 0x00020007u);
}

TEST(EthCameraServer, ClosesOnLostFramingAndHandshakeOrder)
{
    std::vector<uint8_t> badMagic = versionFrame();
    badMagic[0] ^= 0xFF;
    std::vector<uint8_t> hugeLength = versionFrame();
    // The word at byte 12 is overwritten with a length one past the server's limit, so the
    // connection is dropped as a framing error even though the frame is otherwise valid.
    writeU32(hugeLength.data() + 12, EthCameraServer::MAX_CLIENT_PAYLOAD + 1);
    const std::vector<uint8_t> commandFirst = EthCameraServer::encode(EthCameraServer::Frame{CMD_STOP, 1, {}});
    const std::vector<uint8_t> shortVersion = EthCameraServer::encode(EthCameraServer::Frame{CMD_NOTIFY_VERSION, 1, {1}});
    const struct
    {
        const std::vector<uint8_t>* bytes;
        uint32_t framing, handshake;
    } cases[] = {{&badMagic, 1, 0}, {&hugeLength, 1, 0}, {&commandFirst, 0, 1}, {&shortVersion, 0, 1}};
    // Each case gets a fresh server, so each counter should read exactly 0 or 1.
    for (const auto& c : cases) {
        EthCameraServer server;
        server.start("127.0.0.1", 0);
        RawClient client(server.getPort());
        client.receive();
        client.send(*c.bytes);
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_EQ(server.getCounters().framingErrors, c.framing);
        EXPECT_EQ(server.getCounters().handshakeErrors, c.handshake);
    }
}

TEST(EthCameraServer, PingsWhenIdleAndListensOnLoopbackOnly)
{
    EthCameraServer server;
    server.setPingIntervalMs(10);
    EXPECT_THROW(server.start("10.0.0.1", 0), std::invalid_argument);
    server.start("127.0.0.3", 0);
    RawClient client(server.getPort(), "127.0.0.3");
    client.receive();
    client.send(versionFrame());
    const EthCameraServer::Frame ping = client.receive();
    EXPECT_EQ(ping.code, uint32_t(CMD_NOTIFY_PING));
    EXPECT_EQ(ping.tan, 0u);
    EXPECT_TRUE(ping.payload.empty());
    EXPECT_GE(server.getCounters().pingsSent, 1u);
}

TEST(EthCameraServer, RefusesRequestsBeyondItsLimits)
{
    CameraClient camera;
    const std::vector<uint8_t> path = {'b', 'i', 'g'};
    std::vector<uint8_t> open = words({1, 0, 0});
    open.insert(open.end(), path.begin(), path.end());
    // The first word, 1, makes the server create the file "big". That file is read back with
    // getFile at the end of the test.
    const auto openAnswer = camera.ask(CMD_FILE_OPEN, open).back();
    ASSERT_EQ(openAnswer.code, uint32_t(CMD_REPLY_FILE_OPEN));
    const uint32_t handle = readU32(openAnswer.payload.data());
    ASSERT_NE(handle, 0u);

    struct Case
    {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> payload;
        uint32_t error; // 3 refused, ~0 answered normally
    };
    // The cases run in order on one connection, and the accepted START with packet size 8 stays in
    // force for the next GET_IMAGE. At 8 bytes per packet, 64 MiB makes 8 Mi packets, and one
    // reply word per packet comes to 32 MiB. Packet sizes from 8 to 65507 (the largest UDP payload
    // over IPv4) are accepted.
    const Case cases[] = {
        {"packet size 0xFFFFFFFF", CMD_START, words({0, 0xFFFFFFFF}), 3},
        {"packet size 7", CMD_START, words({0, 7}), 3},
        {"packet size 65508", CMD_START, words({0, 65508}), 3},
        {"image of 4 GB", CMD_GET_IMAGE, words({0, 0xFFFFFFFF, 1000}), 3},
        {"packet size 65507", CMD_START, words({0, 65507}), ~0u},
        {"packet size 8", CMD_START, words({0, 8}), ~0u},
        // 64 MiB in 8-byte packets: more words than one reply frame holds.
        {"image of too many packets", CMD_GET_IMAGE, words({0, 64u << 20, 1000}), 3},
        {"write at 0xFFFFFF00", CMD_FILE_WRITE, words({handle, 0xFFFFFF00, 4, 0}), 3},
        {"file length 0xFFFFFFF0", CMD_FILE_SET_LENGTH, words({handle, 0xFFFFFFF0, 0xFFFFFFF0}), 3},
        {"file length beyond one file", CMD_FILE_SET_LENGTH, words({handle, (16u << 20) + 1, 0}), 3},
        {"file length of one file", CMD_FILE_SET_LENGTH, words({handle, 16u << 20, 0}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(camera.errorOf(c.code, c.payload), c.error) << c.what;
    // Of the eight refusals, only the three STARTs and two GET_IMAGEs count here: 3 + 2 = 5.
    EXPECT_EQ(camera.server.getImageCounters().requestsRefused.load(), 5u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(camera.server.getFile("big", data));
    // Only the 16 MiB length was accepted, so that is the file's size.
    EXPECT_EQ(data.size(), size_t(16u << 20));
    // Still serving.
    EXPECT_EQ(camera.errorOf(CMD_FILE_CLOSE, words({handle})), 0u);
}

TEST(EthCameraServer, KeepsABoundedRecordOfWhatClientsSent)
{
    CameraClient camera;
    // Pings carry tan 0 and get no answer. Waiting for the answer to the CMD_FILE_CLOSE sent after
    // them makes the server read all of them before the record is fetched.
    const size_t pings = EthCameraServer::RECORD_FRAMES + 100;
    const std::vector<uint8_t> ping =
        EthCameraServer::encode(EthCameraServer::Frame{CMD_NOTIFY_PING, 0, std::vector<uint8_t>(8192, 0x55)});
    for (size_t i = 0; i < pings; ++i)
        camera.client->send(ping);
    // Handle 77 was never opened, so it is refused with code 3.
    EXPECT_EQ(camera.errorOf(CMD_FILE_CLOSE, words({77})), 3u);
    const std::vector<EthCameraServer::Frame> record = camera.server.getReceivedFrames();
    ASSERT_EQ(record.size(), EthCameraServer::RECORD_FRAMES);
    for (const auto& frame : record)
        EXPECT_LE(frame.payload.size(), EthCameraServer::RECORD_PAYLOAD);
    // The newest are kept.
    EXPECT_EQ(record.back().code, uint32_t(CMD_FILE_CLOSE));
    // The oldest kept frame is a ping whose 8192 bytes were cut to RECORD_PAYLOAD.
    EXPECT_EQ(record.front().payload.size(), EthCameraServer::RECORD_PAYLOAD);
}

TEST(EthCameraServer, DisconnectsAClientThatAsksWithoutReading)
{
    CameraClient camera;
    camera.server.putFile("large", std::vector<uint8_t>(16u << 20, 0x11));
    // These words differ from the create request in RefusesRequestsBeyondItsLimits and open the
    // file already put on the server.
    std::vector<uint8_t> open = words({0, 1, 0});
    open.insert(open.end(), {'l', 'a', 'r', 'g', 'e'});
    const uint32_t handle = readU32(camera.ask(CMD_FILE_OPEN, open).back().payload.data());
    ASSERT_NE(handle, 0u);
    // Each answer is 16 MiB; none is read.
    for (uint32_t tan = 100; tan < 106; ++tan)
        camera.client->send(EthCameraServer::encode(EthCameraServer::Frame{CMD_FILE_READ, tan, words({handle, 0, 16u << 20})}));
    // Four unread answers pass the server's bound on queued bytes; building them (16 MiB copies
    // each) may take long under the thread sanitizer on a loaded machine.
    ASSERT_TRUE(zeltest::waitUntil([&] { return camera.server.getCounters().closed.load() != 0; }));
    // Exactly one disconnect: the server drops the client once, not once per unread answer.
    EXPECT_EQ(camera.server.getCounters().closed.load(), 1u);
    EXPECT_FALSE(camera.server.hasClient());
}

TEST(EthCameraServer, AttributesGoAsTheTableReadsThem)
{
    CameraClient camera;
    std::map<uint32_t, std::pair<uint32_t, size_t>> masks; // id -> type field, value bytes
    // For attribute frames whose word at byte 12 is 0x40, stores the type field at byte 4 and the
    // value length, which is the payload size less its 16-byte header.
    for (const auto& frame : camera.ask(CMD_GET_PROPERTY_LIST, {}))
        if (frame.code == CMD_NOTIFY_PROPERTY_ATTRIB && readU32(frame.payload.data() + 12) == 0x40)
            masks[readU32(frame.payload.data())] = {readU32(frame.payload.data() + 4), frame.payload.size() - 16};
    // A write mask is an integer: a text or action type field would make it a text or no value.
    using Mask = std::pair<uint32_t, size_t>;
    EXPECT_EQ(masks[0x3007], Mask(2, 4)) << "text";
    EXPECT_EQ(masks[EthCameraServer::ACTION_PROPERTY], Mask(2, 4)) << "action";
    EXPECT_EQ(masks[0x1001], Mask(3, 4)) << "float";
    EXPECT_EQ(masks[0x1040], Mask(6, 4)) << "size";
}

TEST(EthCameraServer, SensorSizeIsTheSizeOfItsImages)
{
    EthCameraServer server;
    server.enableCamera({});
    EthCameraServer::GrabberModel model;
    model.formats = {{1, 0, 752, 480, "Mono8", 752, 752 * 480}, {1, 0, 320, 240, "Small", 320, 320 * 240}};
    server.enableGrabber(model);
    // Of the two formats, the sensor size comes out as the 752 x 480 one.
    EXPECT_EQ(server.getPropertyValue(0x1040), words({752, 480}));
    for (const auto& property : server.getProperties()) {
        if (property.id == 0x1041) {
            EXPECT_EQ(property.value, words({0, 0, 752, 480}));
            EXPECT_EQ(property.max, words({0, 0, 752, 480}));
        }
    }
}

TEST(EthCameraServer, LoadingAConfigurationAnnouncesEveryRestoredValue)
{
    CameraClient camera;
    // Stores the current values in slot 1. Error code 0 means the request was accepted.
    ASSERT_EQ(camera.errorOf(CMD_STORE_CONFIG, words({1})), 0u);
    std::vector<uint8_t> set = words({0x1005, 2, 0, 0x10000, 7});
    // Sets 0x1005 to 7 after the store, so loading slot 1 must bring back its stored value of 2.
    ASSERT_EQ(camera.errorOf(CMD_SET_PROPERTY_ATTRIB, set), 0u);
    std::map<uint32_t, std::vector<uint8_t>> values;
    const auto frames = camera.ask(CMD_LOAD_CONFIG, words({1}));
    ASSERT_EQ(readU32(frames.back().payload.data()), 0u);
    for (const auto& frame : frames)
        if (frame.code == CMD_NOTIFY_PROPERTY_ATTRIB && readU32(frame.payload.data() + 12) == 0x10000)
            values[readU32(frame.payload.data())] = std::vector<uint8_t>(frame.payload.begin() + 16, frame.payload.end());
    // Every writable value of the stored configuration, the changed one with its stored value.
    EXPECT_EQ(values[0x1005], words({2}));
    // Eight writable values are announced, and each must match what the server now holds.
    EXPECT_EQ(values.size(), 8u);
    for (const auto& [id, bytes] : values)
        EXPECT_EQ(bytes, camera.server.getPropertyValue(id)) << id;
}

} // namespace
