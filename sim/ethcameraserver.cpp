#include "sim/ethcameraserver.h"

#include "ethernet/kethcamprotocol.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <deque>
#include <random>
#include <set>
#include <stdexcept>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace KethCamProtocol;

namespace sim {

struct EthCameraServer::Impl
{
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::set<std::shared_ptr<Connection>> connections;
};

class EthCameraServer::Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(EthCameraServer& server, tcp::socket socket, const FaultPlan& plan)
        : m_server(server), m_socket(std::move(socket)), m_pingTimer(m_socket.get_executor()), m_plan(plan),
          m_random(0x5eed)
    {
    }

    void begin()
    {
        // Answers go out at once, not held back behind an unacknowledged segment.
        boost::system::error_code ignored;
        m_socket.set_option(tcp::no_delay(true), ignored);
        m_greeted = std::chrono::steady_clock::now();
        Frame version{CMD_NOTIFY_VERSION, nextTan(), {}};
        version.payload.resize(4);
        writeU32(version.payload.data(), m_server.m_version.load());
        send(encode(version));
        readHeader();
    }

    void close()
    {
        if (!m_socket.is_open())
            return;
        boost::system::error_code ignored;
        m_pingTimer.cancel();
        m_socket.close(ignored);
        ++m_server.m_counters.closed;
        m_server.m_impl->connections.erase(shared_from_this());
    }

private:
    uint32_t nextTan()
    {
        do
            m_tan = ((m_tan + 1) & ~TAN_FLAG) | TAN_FLAG;
        while ((m_tan & ~TAN_FLAG) == 0);
        return m_tan;
    }

    bool silenced() const
    {
        return m_plan.silenceMs != 0 &&
               std::chrono::steady_clock::now() - m_greeted < std::chrono::milliseconds(m_plan.silenceMs);
    }

    void send(std::vector<uint8_t> bytes)
    {
        m_queue.push_back(std::move(bytes));
        if (m_queue.size() == 1)
            writeNext();
        armPing();
    }

    void writeNext()
    {
        auto self = shared_from_this();
        asio::async_write(m_socket, asio::buffer(m_queue.front()),
                          [this, self](const boost::system::error_code& error, size_t) {
                              if (error)
                                  return close();
                              m_queue.pop_front();
                              ++m_server.m_counters.writesDone;
                              if (!m_queue.empty())
                                  writeNext();
                          });
    }

    void armPing()
    {
        m_pingTimer.expires_after(std::chrono::milliseconds(m_server.m_pingIntervalMs.load()));
        auto self = shared_from_this();
        m_pingTimer.async_wait([this, self](const boost::system::error_code& error) {
            if (error || !m_socket.is_open())
                return;
            if (silenced()) {
                armPing();
                return;
            }
            ++m_server.m_counters.pingsSent;
            send(encode(Frame{CMD_NOTIFY_PING, 0, {}}));
        });
    }

    void readHeader()
    {
        auto self = shared_from_this();
        asio::async_read(m_socket, asio::buffer(m_header), [this, self](const boost::system::error_code& error, size_t n) {
            if (error)
                return close();
            if (!isValidHeader(m_header, n)) {
                ++m_server.m_counters.framingErrors;
                return close();
            }
            const FrameHeader header = decodeHeader(m_header);
            if (header.length > MAX_CLIENT_PAYLOAD) {
                ++m_server.m_counters.framingErrors;
                return close();
            }
            m_frame = Frame{header.code, header.tan, std::vector<uint8_t>(header.length)};
            if (header.length == 0)
                return frameArrived();
            asio::async_read(m_socket, asio::buffer(m_frame.payload),
                             [this, self](const boost::system::error_code& payloadError, size_t) {
                                 if (payloadError)
                                     return close();
                                 frameArrived();
                             });
        });
    }

    void frameArrived()
    {
        Counters& counters = m_server.m_counters;
        ++counters.framesReceived;
        {
            std::lock_guard lock(m_server.m_mutex);
            m_server.m_received.push_back(m_frame);
        }
        const uint32_t code = m_frame.code;
        // The client greets first: its version, or pings while it prepares it.
        if (!m_clientGreeted) {
            if (code == CMD_NOTIFY_VERSION && m_frame.payload.size() >= 4) {
                m_clientGreeted = true;
                counters.clientVersion = readU32(m_frame.payload.data());
            } else if (code != CMD_NOTIFY_PING) {
                ++counters.handshakeErrors;
                return close();
            }
        } else if (code == CMD_NOTIFY_PING) {
            ++counters.pingsReceived;
        } else if (!(code & NOTIFY_FLAG)) {
            answer();
        }
        if (m_plan.cutAfterFrames != 0 && counters.framesReceived >= m_plan.cutAfterFrames) {
            if (m_plan.cutWithReset) {
                boost::system::error_code ignored;
                m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            return close();
        }
        if (m_socket.is_open())
            readHeader();
    }

    void answer()
    {
        std::vector<Frame> out;
        Handler handler;
        {
            std::lock_guard lock(m_server.m_mutex);
            const auto found = m_server.m_handlers.find(m_frame.code);
            if (found != m_server.m_handlers.end())
                handler = found->second;
        }
        if (handler)
            handler(m_frame, out);
        else
            out.push_back(errorFrame(m_frame.tan, 2, "unknown command"));
        if (silenced())
            return;
        switch (m_plan.garbage) {
        case GARBAGE_NONE:
            break;
        case GARBAGE_BAD_MAGIC: {
            std::vector<uint8_t> bytes = encode(Frame{CMD_NOTIFY_INFO, nextTan(), {}});
            writeU32(bytes.data(), 0xDEADBEEF);
            send(std::move(bytes));
            return;
        }
        case GARBAGE_HUGE_LENGTH: {
            std::vector<uint8_t> bytes(HEADER_SIZE + size_t(m_plan.hugeLength), 0x5A);
            encodeHeader(bytes.data(), FrameHeader{FRAME_MAGIC, CMD_NOTIFY_INFO, nextTan(), m_plan.hugeLength});
            // The excess looks like a frame: a reader that does not discard it would take it as one.
            if (m_plan.hugeLength >= MAX_PAYLOAD_LENGTH + HEADER_SIZE)
                encodeHeader(bytes.data() + HEADER_SIZE + MAX_PAYLOAD_LENGTH,
                             FrameHeader{FRAME_MAGIC, CMD_NOTIFY_QUIT, 0, m_plan.hugeLength - MAX_PAYLOAD_LENGTH - HEADER_SIZE});
            send(std::move(bytes));
            break;
        }
        case GARBAGE_RANDOM: {
            std::vector<uint8_t> bytes(m_plan.randomCount);
            for (uint8_t& byte : bytes)
                byte = uint8_t(m_random());
            if (bytes.size() >= 4 && readU32(bytes.data()) == FRAME_MAGIC)
                bytes[0] ^= 1;
            send(std::move(bytes));
            return;
        }
        }
        for (Frame& frame : out) {
            switch (m_plan.reply) {
            case REPLY_NORMAL:
                break;
            case REPLY_WRONG_TAN:
                frame.tan += 0x1000;
                break;
            case REPLY_WRONG_CODE:
                frame.code = frame.code == CMD_REPLY_INIT ? CMD_REPLY_START : CMD_REPLY_INIT;
                break;
            case REPLY_TWICE:
                send(encode(frame));
                break;
            case REPLY_SHORT_ERROR:
                frame.code = CMD_NOTIFY_ERROR;
                frame.payload.resize(4);
                break;
            }
            ++m_server.m_counters.answersSent;
            send(encode(frame));
        }
    }

    EthCameraServer& m_server;
    tcp::socket m_socket;
    asio::steady_timer m_pingTimer;
    FaultPlan m_plan;
    std::mt19937 m_random;
    std::chrono::steady_clock::time_point m_greeted;
    std::deque<std::vector<uint8_t>> m_queue;
    unsigned char m_header[HEADER_SIZE] = {};
    Frame m_frame;
    uint32_t m_tan = 0;
    bool m_clientGreeted = false;
};

EthCameraServer::EthCameraServer() : m_impl(std::make_unique<Impl>()) {}

EthCameraServer::~EthCameraServer()
{
    stop();
}

void EthCameraServer::start(const std::string& address, uint16_t port)
{
    const auto ip = asio::ip::make_address(address);
    if (!ip.is_v4() || (ip.to_v4().to_uint() >> 24) != 127)
        throw std::invalid_argument("EthCameraServer::start listens on 127.0.0.0/8 only");
    tcp::acceptor& acceptor = m_impl->acceptor;
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(ip, port));
    acceptor.listen();
    m_port = acceptor.local_endpoint().port();

    struct Acceptor
    {
        EthCameraServer* server;
        void operator()() const
        {
            server->m_impl->acceptor.async_accept([s = server](const boost::system::error_code& error, tcp::socket socket) {
                if (error)
                    return;
                ++s->m_counters.accepted;
                FaultPlan plan;
                {
                    std::lock_guard lock(s->m_mutex);
                    plan = s->m_plan;
                }
                auto connection = std::make_shared<Connection>(*s, std::move(socket), plan);
                s->m_impl->connections.insert(connection);
                connection->begin();
                Acceptor{s}();
            });
        }
    };
    Acceptor{this}();
    m_impl->thread = std::thread([this] { m_impl->io.run(); });
}

void EthCameraServer::stop()
{
    if (!m_impl->thread.joinable())
        return;
    asio::post(m_impl->io, [this] {
        boost::system::error_code ignored;
        m_impl->acceptor.close(ignored);
        const auto connections = m_impl->connections;
        for (const auto& connection : connections)
            connection->close();
    });
    m_impl->thread.join();
}

void EthCameraServer::setFaultPlan(const FaultPlan& plan)
{
    std::lock_guard lock(m_mutex);
    m_plan = plan;
}

void EthCameraServer::setHandler(uint32_t code, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[code] = std::move(handler);
}

std::vector<EthCameraServer::Frame> EthCameraServer::getReceivedFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

EthCameraServer::Frame EthCameraServer::errorFrame(uint32_t tan, uint32_t code, const std::string& text)
{
    Frame frame{CMD_NOTIFY_ERROR, tan, std::vector<uint8_t>(ERROR_PAYLOAD_MIN + text.size())};
    writeU32(frame.payload.data(), code);
    writeU32(frame.payload.data() + 4, tan);
    std::copy(text.begin(), text.end(), frame.payload.begin() + ERROR_PAYLOAD_MIN);
    return frame;
}

std::vector<uint8_t> EthCameraServer::encode(const Frame& frame)
{
    std::vector<uint8_t> bytes(HEADER_SIZE + frame.payload.size());
    encodeHeader(bytes.data(), FrameHeader{FRAME_MAGIC, frame.code, frame.tan, uint32_t(frame.payload.size())});
    std::copy(frame.payload.begin(), frame.payload.end(), bytes.begin() + HEADER_SIZE);
    return bytes;
}

} // namespace sim
