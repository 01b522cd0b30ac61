#include "ethernet/kethcamprotocol.h"
#include "sim/ethcameraserver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace KethCamProtocol;
using sim::EthCameraServer;
namespace asio = boost::asio;

namespace {

// A blocking client of the server, for checks of the server's own side.
class RawClient
{
public:
    explicit RawClient(uint16_t port, const char* address = "127.0.0.1") : m_socket(m_io)
    {
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(address), port));
    }
    void send(const std::vector<uint8_t>& bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    EthCameraServer::Frame receive()
    {
        unsigned char header[HEADER_SIZE];
        asio::read(m_socket, asio::buffer(header));
        const FrameHeader decoded = decodeHeader(header);
        EthCameraServer::Frame frame{decoded.code, decoded.tan, std::vector<uint8_t>(decoded.length)};
        asio::read(m_socket, asio::buffer(frame.payload));
        return frame;
    }
    // True when the server closed the connection (a read ends with an error).
    bool closedByPeer()
    {
        unsigned char byte;
        boost::system::error_code error;
        asio::read(m_socket, asio::buffer(&byte, 1), error);
        return bool(error);
    }

private:
    asio::io_context m_io;
    asio::ip::tcp::socket m_socket;
};

std::vector<uint8_t> versionFrame()
{
    return EthCameraServer::encode(EthCameraServer::Frame{CMD_NOTIFY_VERSION, 1, {7, 0, 2, 0}});
}

TEST(EthCameraServer, GreetsAndAnswersUnknownCommands)
{
    EthCameraServer server;
    server.setVersion(0x00020009);
    server.start("127.0.0.1", 0);
    ASSERT_NE(server.getPort(), 0);
    RawClient client(server.getPort());
    const EthCameraServer::Frame greeting = client.receive();
    EXPECT_EQ(greeting.code, uint32_t(CMD_NOTIFY_VERSION));
    EXPECT_EQ(greeting.tan, 0x80000001u);
    ASSERT_EQ(greeting.payload.size(), 4u);
    EXPECT_EQ(readU32(greeting.payload.data()), 0x00020009u);
    client.send(versionFrame());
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
    writeU32(hugeLength.data() + 12, EthCameraServer::MAX_CLIENT_PAYLOAD + 1);
    const std::vector<uint8_t> commandFirst = EthCameraServer::encode(EthCameraServer::Frame{CMD_STOP, 1, {}});
    const std::vector<uint8_t> shortVersion = EthCameraServer::encode(EthCameraServer::Frame{CMD_NOTIFY_VERSION, 1, {1}});
    const struct
    {
        const std::vector<uint8_t>* bytes;
        uint32_t framing, handshake;
    } cases[] = {{&badMagic, 1, 0}, {&hugeLength, 1, 0}, {&commandFirst, 0, 1}, {&shortVersion, 0, 1}};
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

} // namespace
