/*
 * Simulates a camera server on the loopback network for tests. One io_context thread accepts TCP
 * clients and greets each with a version frame. It reads their framed requests and answers through
 * registered handlers, the camera model or an error, applying a FaultPlan copied when the client
 * connects. With the camera enabled, a UDP discovery socket answers pings, and an image thread
 * takes queued GET_IMAGE jobs, sends each image as numbered UDP datagrams and posts the reply
 * frame back to the io thread. A delay thread sends the datagrams held for jitter, reordering or
 * outages at their due times, and connection generations let a terminate or close drop image work
 * still queued for that client.
 */
#include "sim/ethcameraserver.h"

#include "ethernet/kethcamprotocol.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace KethCamProtocol;

namespace sim {

// The connections set is touched only on the io thread (start, broadcast and stop post onto it);
// it owns each open Connection until close erases it.
struct EthCameraServer::Impl
{
    asio::io_context io;
    tcp::acceptor acceptor{io};
    udp::socket discovery{io};
    udp::endpoint pingSender;
    std::array<uint8_t, 512> pingBuffer{};
    std::thread thread;
    std::set<std::shared_ptr<Connection>> connections;
};

// One TCP client. Its methods run on the io thread, and only generation is also read by the image
// thread. Reads chain header then payload, and writes go through a queue so that only one
// async_write is outstanding.
class EthCameraServer::Connection : public std::enable_shared_from_this<Connection>
{
public:
    // The random engine has a fixed seed, so GARBAGE_RANDOM bytes come out the same on every run.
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
        // m_greeted starts the window measured by silenced().
        m_greeted = std::chrono::steady_clock::now();
        ++m_server.m_clients;
        boost::system::error_code peerError;
        const tcp::endpoint peer = m_socket.remote_endpoint(peerError);
        if (!peerError && peer.address().is_v4())
            m_peerAddress = peer.address().to_v4().to_uint();
        Frame version{CMD_NOTIFY_VERSION, nextTan(), {}};
        version.payload.resize(4);
        writeU32(version.payload.data(), m_server.m_version.load());
        // A camera model may shorten the version payload to versionPayloadSize bytes, capped at 4;
        // for example, 2 keeps only the first two bytes of the version word.
        if (m_server.m_camera)
            version.payload.resize(std::min<size_t>(4, m_server.m_model.versionPayloadSize));
        send(encode(version));
        readHeader();
    }

    void close()
    {
        // A second close, for example from a write error after an overrun close, returns here, so
        // the counters change only once.
        if (!m_socket.is_open())
            return;
        boost::system::error_code ignored;
        m_pingTimer.cancel();
        m_socket.close(ignored);
        ++m_server.m_counters.closed;
        --m_server.m_clients;
        // Raising the generation makes stale() true for this client's queued and waiting image
        // jobs.
        ++generation;
        // An image of this client waiting for its trigger is dropped now.
        m_server.m_imageWake.notify_all();
        // Erasing may release the set's reference; the shared_from_this temporary keeps the object
        // alive until erase returns.
        m_server.m_impl->connections.erase(shared_from_this());
    }

    // A frame numbered by the server.
    void sendNumbered(Frame frame)
    {
        // Broadcasts and stalls can arrive after the connection closed; they are dropped here.
        if (!m_socket.is_open())
            return;
        frame.tan = nextTan();
        send(encode(frame));
    }
    // Bytes prepared elsewhere (the image thread's reply).
    void sendBytes(std::vector<uint8_t> bytes)
    {
        if (m_socket.is_open())
            send(std::move(bytes));
    }
    uint32_t peerAddress() const { return m_peerAddress; }
    // Raised by a terminate and a close: image jobs of an older generation are dropped.
    std::atomic<uint32_t> generation{0};

private:
    uint32_t nextTan()
    {
        // Keeps TAN_FLAG set and the bits outside it nonzero: when the count outside the flag
        // wraps to zero, the loop steps once more.
        do
            m_tan = ((m_tan + 1) & ~TAN_FLAG) | TAN_FLAG;
        while ((m_tan & ~TAN_FLAG) == 0);
        return m_tan;
    }

    bool silenced() const
    {
        // True during the first silenceMs after the greeting; 0 means never silent.
        return m_plan.silenceMs != 0 &&
               std::chrono::steady_clock::now() - m_greeted < std::chrono::milliseconds(m_plan.silenceMs);
    }

    void send(std::vector<uint8_t> bytes)
    {
        // A client that asks without reading is not given unbounded memory: it is disconnected
        // (later, as callers may be walking the connections).
        if (m_queuedBytes + bytes.size() > MAX_QUEUED_BYTES) {
            if (!m_overrun) {
                m_overrun = true;
                asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->close(); });
            }
            return;
        }
        // m_queuedBytes counts bytes queued but not yet written; the write handler subtracts each
        // buffer once it is done.
        m_queuedBytes += bytes.size();
        m_queue.push_back(std::move(bytes));
        // Only the push that makes the queue non-empty starts a write; later buffers are picked up
        // by the completion chain in writeNext.
        if (m_queue.size() == 1)
            writeNext();
        // Every send re-arms the ping timer, so a ping goes out only after pingIntervalMs with
        // nothing sent.
        armPing();
    }

    void writeNext()
    {
        auto self = shared_from_this();
        // The buffer is the queue's front element; push_back on a deque keeps element addresses,
        // so it stays valid until the handler pops it.
        asio::async_write(m_socket, asio::buffer(m_queue.front()),
                          [this, self](const boost::system::error_code& error, size_t) {
                              if (error)
                                  return close();
                              m_queuedBytes -= m_queue.front().size();
                              m_queue.pop_front();
                              ++m_server.m_counters.writesDone;
                              if (!m_queue.empty())
                                  writeNext();
                          });
    }

    void armPing()
    {
        // expires_after cancels a pending wait, whose handler then sees an error and returns, so
        // one wait stays armed.
        m_pingTimer.expires_after(std::chrono::milliseconds(m_server.m_pingIntervalMs.load()));
        auto self = shared_from_this();
        m_pingTimer.async_wait([this, self](const boost::system::error_code& error) {
            if (error || !m_socket.is_open())
                return;
            // While silenced no ping is sent, and the timer is armed again to check after another
            // interval.
            if (silenced()) {
                armPing();
                return;
            }
            ++m_server.m_counters.pingsSent;
            // Pings carry TAN 0 and go through send, which arms the timer for the next one.
            send(encode(Frame{CMD_NOTIFY_PING, 0, {}}));
        });
    }

    void readHeader()
    {
        auto self = shared_from_this();
        // async_read completes only when the whole header has arrived or on an error.
        asio::async_read(m_socket, asio::buffer(m_header), [this, self](const boost::system::error_code& error, size_t n) {
            if (error)
                return close();
            if (!isValidHeader(m_header, n)) {
                ++m_server.m_counters.framingErrors;
                return close();
            }
            const FrameHeader header = decodeHeader(m_header);
            // The length is checked before the payload vector is allocated, so a bogus header
            // cannot make the server allocate a huge buffer.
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

    // Each frame is recorded, then dispatched; the next read starts only at the end, so one
    // client's frames are handled strictly in order.
    void frameArrived()
    {
        Counters& counters = m_server.m_counters;
        ++counters.framesReceived;
        {
            std::lock_guard lock(m_server.m_mutex);
            std::deque<Frame>& record = m_server.m_received;
            // The record keeps the last RECORD_FRAMES frames of all clients, each payload cut to
            // RECORD_PAYLOAD bytes.
            if (record.size() >= RECORD_FRAMES)
                record.pop_front();
            record.push_back(Frame{m_frame.code, m_frame.tan, {}});
            record.back().payload.assign(m_frame.payload.begin(),
                                         m_frame.payload.begin() + ptrdiff_t(std::min(m_frame.payload.size(), RECORD_PAYLOAD)));
        }
        const uint32_t code = m_frame.code;
        // The client greets first: its version, or pings while it prepares it.
        if (!m_clientGreeted) {
            // A version frame needs 4 payload bytes; pings may come before it, and anything else
            // closes the connection as a handshake error.
            if (code == CMD_NOTIFY_VERSION && m_frame.payload.size() >= 4) {
                m_clientGreeted = true;
                counters.clientVersion = readU32(m_frame.payload.data());
            } else if (code != CMD_NOTIFY_PING) {
                ++counters.handshakeErrors;
                return close();
            }
        } else if (code == CMD_NOTIFY_PING) {
            ++counters.pingsReceived;
        } else if (code == CMD_NOTIFY_IMAGE_COMPLETE) {
            ++m_server.m_imageCounters.imageCompletes;
        } else if (code == CMD_NOTIFY_SOFT_TRIGGER && m_server.m_camera) {
            ++m_server.m_imageCounters.triggersReceived;
            {
                std::lock_guard lock(m_server.m_imageMutex);
                // The trigger count is raised under m_imageMutex, so an image thread waiting on it
                // sees the new value when woken.
                ++m_server.m_triggers;
            }
            m_server.m_imageWake.notify_all();
        } else if (code == CMD_NOTIFY_QUIT && m_server.m_camera) {
            ++m_server.m_imageCounters.quitsReceived;
            return close();
        } else if (!(code & NOTIFY_FLAG)) {
            answer();
        }
        // framesReceived is the server's total over all clients, so with cutAfterFrames 5 the
        // connection that brings the fifth frame is the one cut.
        if (m_plan.cutAfterFrames != 0 && counters.framesReceived >= m_plan.cutAfterFrames) {
            if (m_plan.cutWithReset) {
                boost::system::error_code ignored;
                // Linger on with a timeout of 0 makes the close reset the connection instead of
                // shutting it down normally.
                m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
            }
            return close();
        }
        // Something above may already have closed the socket; no further read is started then.
        if (m_socket.is_open())
            readHeader();
    }

    void answer()
    {
        // With requestsUnanswered set, requests are read but get no answer at all; image requests
        // among them are counted.
        if (m_server.m_requestsUnanswered.load()) {
            if (m_frame.code == CMD_GET_IMAGE)
                ++m_server.m_imageCounters.requestsUnanswered;
            return;
        }
        std::vector<Frame> out;
        // The handler is copied under m_mutex and called without it, so a handler may itself call
        // setHandler or other members that lock.
        Handler handler;
        {
            std::lock_guard lock(m_server.m_mutex);
            const auto found = m_server.m_handlers.find(m_frame.code);
            if (found != m_server.m_handlers.end())
                handler = found->second;
        }
        // A registered handler comes before the camera model; no camera, or cameraAnswer returning
        // false, yields error code 2.
        if (handler)
            handler(m_frame, out);
        else if (!m_server.m_camera || !m_server.cameraAnswer(*this, m_frame, out))
            out.push_back(errorFrame(m_frame.tan, 2, "unknown command"));
        // Silence drops the answers only after the handler has run, so its effects and the camera
        // counters still happen.
        if (silenced())
            return;
        switch (m_plan.garbage) {
        case GARBAGE_NONE:
            break;
        // The first header word is overwritten with 0xDEADBEEF, and the real answers are not sent.
        case GARBAGE_BAD_MAGIC: {
            std::vector<uint8_t> bytes = encode(Frame{CMD_NOTIFY_INFO, nextTan(), {}});
            writeU32(bytes.data(), 0xDEADBEEF);
            send(std::move(bytes));
            return;
        }
        // A header declaring hugeLength, followed by that many 0x5A bytes; the real answers still
        // follow after it.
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
        // randomCount random bytes replace the answers; if they happen to start with the frame
        // magic, one bit is flipped so they never begin a valid header.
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
            // Notifications among the answers are numbered by the server.
            if (frame.tan == 0 && (frame.code & NOTIFY_FLAG) && frame.code != CMD_NOTIFY_ERROR)
                frame.tan = nextTan();
            // Reply faults act per frame. WRONG_TAN shifts the TAN by 0x1000, and WRONG_CODE swaps
            // the code for another reply code. TWICE sends the frame once more before it, and
            // SHORT_ERROR turns it into an error frame with only 4 payload bytes.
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
    uint64_t m_queuedBytes = 0;
    bool m_overrun = false;
    unsigned char m_header[HEADER_SIZE] = {};
    Frame m_frame;
    uint32_t m_tan = 0;
    bool m_clientGreeted = false;
    uint32_t m_peerAddress = 0x7F000001;
};

EthCameraServer::EthCameraServer() : m_impl(std::make_unique<Impl>())
{
    m_properties = defaultProperties();
    m_files[""].directory = true;
    m_configs.resize(CONFIG_SLOTS);
}

// stop does nothing if start never ran.
EthCameraServer::~EthCameraServer()
{
    stop();
}

// enableCamera must come before start, because the camera sockets and threads are created here
// only when it is set.
void EthCameraServer::start(const std::string& address, uint16_t port)
{
    const auto ip = asio::ip::make_address(address);
    // Only 127.x.x.x addresses are accepted, so the server never listens on a real interface.
    if (!ip.is_v4() || (ip.to_v4().to_uint() >> 24) != 127)
        throw std::invalid_argument("EthCameraServer::start listens on 127.0.0.0/8 only");
    tcp::acceptor& acceptor = m_impl->acceptor;
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(ip, port));
    acceptor.listen();
    // Port 0 binds an ephemeral port; m_port holds the port actually bound, which discovery
    // replies also announce.
    m_port = acceptor.local_endpoint().port();

    // The accept handler arms the next accept by calling Acceptor again, so one accept is always
    // pending; an error, such as the acceptor being closed by stop, ends the chain.
    struct Acceptor
    {
        EthCameraServer* server;
        void operator()() const
        {
            server->m_impl->acceptor.async_accept([s = server](const boost::system::error_code& error, tcp::socket socket) {
                if (error)
                    return;
                ++s->m_counters.accepted;
                // Each connection copies the plan when it is accepted, so setFaultPlan affects
                // only clients that connect later.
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
    if (m_camera)
        startCamera(address);
    // All socket handlers run on this one thread; other threads reach connections only by posting
    // onto io.
    m_impl->thread = std::thread([this] { m_impl->io.run(); });
}

void EthCameraServer::stop()
{
    if (!m_impl->thread.joinable())
        return;
    // Closing runs on the io thread because connections are only touched there. Once the acceptor,
    // the sockets, the timers and the discovery socket are closed, run() runs out of work and the
    // join returns.
    asio::post(m_impl->io, [this] {
        boost::system::error_code ignored;
        m_impl->acceptor.close(ignored);
        const auto connections = m_impl->connections;
        for (const auto& connection : connections)
            connection->close();
        m_impl->discovery.close(ignored);
    });
    m_impl->thread.join();
    // The image and delay threads stop next; both use the image socket, which is closed only after
    // they have been joined.
    if (m_imageThread.joinable()) {
        {
            std::lock_guard lock(m_imageMutex);
            m_imageStop = true;
        }
        m_imageWake.notify_all();
        m_imageThread.join();
    }
    if (m_delayThread.joinable()) {
        {
            std::lock_guard lock(m_delayMutex);
            m_delayStop = true;
        }
        m_delayWake.notify_all();
        m_delayThread.join();
        // Datagrams still waiting are discarded, not sent.
        m_delayed.clear();
        m_heldUntilReleased.clear();
    }
    if (m_imageSocket >= 0) {
        ::close(m_imageSocket);
        m_imageSocket = -1;
    }
}

// Takes effect for connections accepted after the call.
void EthCameraServer::setFaultPlan(const FaultPlan& plan)
{
    std::lock_guard lock(m_mutex);
    m_plan = plan;
}

// Replaces any handler for that code; it runs on the io thread for each request with the code.
void EthCameraServer::setHandler(uint32_t code, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[code] = std::move(handler);
}

// A copy of the recent-frames record, oldest first.
std::vector<EthCameraServer::Frame> EthCameraServer::getReceivedFrames() const
{
    std::lock_guard lock(m_mutex);
    return std::vector<Frame>(m_received.begin(), m_received.end());
}

// The payload holds the code word, the TAN word, then the text from ERROR_PAYLOAD_MIN; for
// example, text "stall" gives ERROR_PAYLOAD_MIN + 5 bytes. Code 0 with empty text serves as the
// plain acknowledgement.
EthCameraServer::Frame EthCameraServer::errorFrame(uint32_t tan, uint32_t code, const std::string& text)
{
    Frame frame{CMD_NOTIFY_ERROR, tan, std::vector<uint8_t>(ERROR_PAYLOAD_MIN + text.size())};
    writeU32(frame.payload.data(), code);
    writeU32(frame.payload.data() + 4, tan);
    std::copy(text.begin(), text.end(), frame.payload.begin() + ERROR_PAYLOAD_MIN);
    return frame;
}

// Packs each value with writeU32, so {1, 2} gives 8 bytes.
std::vector<uint8_t> EthCameraServer::u32s(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out(values.size() * 4);
    size_t at = 0;
    for (const uint32_t v : values) {
        writeU32(out.data() + at, v);
        at += 4;
    }
    return out;
}

// The header carries the payload length, and the payload bytes follow it.
std::vector<uint8_t> EthCameraServer::encode(const Frame& frame)
{
    std::vector<uint8_t> bytes(HEADER_SIZE + frame.payload.size());
    encodeHeader(bytes.data(), FrameHeader{FRAME_MAGIC, frame.code, frame.tan, uint32_t(frame.payload.size())});
    std::copy(frame.payload.begin(), frame.payload.end(), bytes.begin() + HEADER_SIZE);
    return bytes;
}

// ---- camera model ----

namespace {

// Sends the datagrams of the batch, one system call for as many as the socket takes; a full send
// queue is waited out, any other error ends the batch (UDP: what does not go is lost).
void sendBatch(int socket, mmsghdr* messages, uint32_t count)
{
    // sendmmsg may send fewer messages than asked; the loop goes on from the first unsent one.
    uint32_t done = 0;
    while (done < count) {
        const int n = ::sendmmsg(socket, messages + done, count - done, 0);
        if (n > 0)
            done += uint32_t(n);
        else if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)
            std::this_thread::yield();
        else
            break;
    }
}

// Low byte first.
void writeU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Copies at most field - 1 bytes. The payload is zeroed beforehand, so the field always ends in a
// NUL and a longer text is cut.
void writeText(uint8_t* p, const std::string& text, size_t field)
{
    std::memcpy(p, text.data(), std::min(text.size(), field - 1));
}

} // namespace

// A queued image request. The connection is held weakly, so a queued job does not keep a closed
// client alive.
struct EthCameraServer::ImageJob
{
    std::weak_ptr<Connection> connection;
    // The connection's generation when the job was queued; any change makes the job stale.
    uint32_t generation = 0;
    uint32_t peerAddress = 0;
    uint16_t clientPort = 0;
    uint32_t firstId = 0;
    uint32_t byteCount = 0;
    uint32_t tan = 0;
    // The default 1472 is replaced by the packet size of the last accepted START.
    uint32_t packetSize = 1472;
};

// Only stores the flag and the model; start acts on them, so this call must come first.
void EthCameraServer::enableCamera(const CameraModel& model)
{
    m_camera = true;
    m_model = model;
}

// Resets the image index to 0, which reseeds the random engine and restarts the hold count in
// sendImage. m_planSetNs is the origin from which outage periods are measured.
void EthCameraServer::setImagePlan(const ImagePlan& plan)
{
    std::lock_guard lock(m_imageMutex);
    m_imagePlan = plan;
    m_planImages = 0;
    m_planSetNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EthCameraServer::setTurnHook(TurnHook hook)
{
    std::lock_guard lock(m_imageMutex);
    m_turnHook = std::move(hook);
}

// Gives the bytes of the word (low frame byte << 24 | i / 4), lowest byte at i % 4 == 0. Example:
// frame 5 and i from 4 to 7 give 0x01, 0x00, 0x00, 0x05.
uint8_t EthCameraServer::patternByte(uint32_t frame, uint32_t i)
{
    const uint32_t word = (frame & 0xFF) << 24 | ((i / 4) & 0xFFFFFF);
    return uint8_t(word >> (8 * (i % 4)));
}

// Discovery listens on the server address at an ephemeral port. The image socket is a plain POSIX
// UDP socket bound the same way, so sendmmsg and recv can use it directly.
void EthCameraServer::startCamera(const std::string& address)
{
    m_address = address;
    const auto ip = asio::ip::make_address_v4(address);
    m_impl->discovery.open(udp::v4());
    m_impl->discovery.bind(udp::endpoint(ip, 0));
    m_discoveryPort = m_impl->discovery.local_endpoint().port();
    receivePing();

    m_imageSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_imageSocket < 0)
        throw std::runtime_error("EthCameraServer: no image socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(ip.to_uint());
    socklen_t length = sizeof(local);
    if (::bind(m_imageSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(m_imageSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw std::runtime_error("EthCameraServer: cannot bind the image socket");
    m_imagePort = ntohs(local.sin_port);
    // A 4 MiB send buffer lets bursts of datagrams queue in the kernel; a failing setsockopt is
    // ignored.
    int sendBuffer = 4 << 20;
    ::setsockopt(m_imageSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    m_imageThread = std::thread([this] { imageThread(); });
    m_delayThread = std::thread([this] { delayThread(); });
}

// The bytes are copied, so the caller may reuse its buffer at once.
void EthCameraServer::delayDatagram(int64_t dueNs, uint32_t address, uint16_t port, const uint8_t* bytes, uint32_t count,
                                    const std::shared_ptr<std::atomic<int64_t>>& replyNs)
{
    bool earliest = false;
    {
        std::lock_guard lock(m_delayMutex);
        // A negative due time parks the datagram until releaseHeldDatagrams.
        if (dueNs < 0) {
            m_heldUntilReleased.push_back(DelayedDatagram{address, port, std::vector<uint8_t>(bytes, bytes + count), replyNs});
            return;
        }
        const auto added =
            m_delayed.emplace(dueNs, DelayedDatagram{address, port, std::vector<uint8_t>(bytes, bytes + count), replyNs});
        // Only a new earliest entry wakes the thread, since a later one cannot shorten its current
        // sleep.
        earliest = added == m_delayed.begin();
    }
    // The thread sleeps until its earliest datagram is due: woken only when that changes.
    if (earliest)
        m_delayWake.notify_one();
}

// Adds one trigger, as a client's soft trigger does.
void EthCameraServer::externalTrigger()
{
    {
        std::lock_guard lock(m_imageMutex);
        ++m_triggers;
    }
    m_imageWake.notify_all();
}

// Held datagrams get the current time as their key, so they go out in the order they were held.
void EthCameraServer::releaseHeldDatagrams()
{
    {
        std::lock_guard lock(m_delayMutex);
        if (m_heldUntilReleased.empty())
            return;
        // Due now, behind any due as early: equal keys keep the order they were added in.
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        for (DelayedDatagram& datagram : m_heldUntilReleased)
            m_delayed.emplace(now, std::move(datagram));
        m_heldUntilReleased.clear();
    }
    m_delayWake.notify_one();
}

void EthCameraServer::delayThread()
{
    using clock = std::chrono::steady_clock;
    // The datagrams due go out together, with one system call for up to BATCH of them, as a
    // network hands on what it held: a thread that sent them one by one fell behind on a loaded
    // machine (a path of 100 images a second whose outages it holds asks thousands a second).
    constexpr size_t BATCH = 64;
    // The destinations and vectors are reused for every batch; each message points into them, so
    // they stay in place until sendmmsg returns.
    std::vector<std::pair<int64_t, DelayedDatagram>> due;
    std::vector<sockaddr_in> destinations(BATCH);
    std::vector<iovec> vectors(BATCH);
    std::vector<mmsghdr> messages(BATCH);
    due.reserve(BATCH);
    // The lock is held except while sending, so producers can add datagrams during a send.
    std::unique_lock lock(m_delayMutex);
    for (;;) {
        if (m_delayStop)
            return;
        if (m_delayed.empty()) {
            m_delayWake.wait(lock);
            continue;
        }
        // The first entry of m_delayed is the earliest; the wait ends early when an earlier entry
        // is added, stop is set or held datagrams are released.
        const clock::time_point first{std::chrono::nanoseconds(m_delayed.begin()->first)};
        if (clock::now() < first) {
            m_delayWake.wait_until(lock, first);
            continue;
        }
        const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
        due.clear();
        // At most BATCH datagrams are taken per pass; any others already due are taken on the next
        // pass without a wait.
        while (!m_delayed.empty() && m_delayed.begin()->first <= nowNs && due.size() < BATCH) {
            due.emplace_back(m_delayed.begin()->first, std::move(m_delayed.begin()->second));
            m_delayed.erase(m_delayed.begin());
        }
        lock.unlock();
        for (size_t i = 0; i < due.size(); ++i) {
            const DelayedDatagram& datagram = due[i].second;
            destinations[i] = sockaddr_in{};
            destinations[i].sin_family = AF_INET;
            destinations[i].sin_addr.s_addr = htonl(datagram.address);
            destinations[i].sin_port = htons(datagram.port);
            vectors[i] = iovec{const_cast<uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &destinations[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const auto sentAt = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
        };
        sendBatch(m_imageSocket, messages.data(), uint32_t(due.size()));
        // This thread alone writes the maxima: how late a datagram left after its time, and after
        // its image's reply.
        const int64_t sentNs = sentAt();
        for (const auto& [dueNs, datagram] : due) {
            // Lateness is clamped at 0 and kept in microseconds; due at 1,000,000 ns and sent at
            // 3,500,000 ns gives 2500.
            const uint64_t lateUs = uint64_t(std::max<int64_t>(0, sentNs - dueNs) / 1000);
            if (lateUs > m_imageCounters.delayedLateMaxUs.load(std::memory_order_relaxed))
                m_imageCounters.delayedLateMaxUs.store(lateUs, std::memory_order_relaxed);
            // replyNs stays 0 until it is set just before the image's reply is posted; only
            // datagrams sent after that count toward the trail maximum.
            const int64_t replyNs = datagram.replyNs ? datagram.replyNs->load() : 0;
            if (replyNs != 0 && sentNs > replyNs) {
                const uint64_t us = uint64_t(sentNs - replyNs) / 1000;
                if (us > m_imageCounters.trailedReplyMaxUs.load(std::memory_order_relaxed))
                    m_imageCounters.trailedReplyMaxUs.store(us, std::memory_order_relaxed);
            }
        }
        lock.lock();
    }
}

// One receive is always pending, and each completion arms the next, except after an error such as
// stop closing the socket.
void EthCameraServer::receivePing()
{
    m_impl->discovery.async_receive_from(
        asio::buffer(m_impl->pingBuffer), m_impl->pingSender, [this](const boost::system::error_code& error, size_t n) {
            if (error)
                return;
            const uint8_t* in = m_impl->pingBuffer.data();
            const FrameHeader header = n >= HEADER_SIZE ? decodeHeader(in) : FrameHeader{};
            // Only a bare header of exactly HEADER_SIZE bytes, with the ping code and length 0, is
            // a ping; anything else is counted and ignored.
            if (n != HEADER_SIZE || header.magic != FRAME_MAGIC || header.code != CMD_UDP_PING || header.length != 0) {
                ++m_imageCounters.discoveryIgnored;
                return receivePing();
            }
            ++m_imageCounters.discoveryPings;
            // The current discovery fault shapes the reply. SILENT counts the ping but sends
            // nothing, MAJOR_3 replaces the version's upper 16 bits with 3, and WRONG_TAN answers
            // with the ping's TAN plus one.
            const uint32_t fault = m_discoveryFault.load();
            if (fault == DISCOVERY_SILENT)
                return receivePing();
            // The 84-byte payload holds the version at 0 and the reply word at 4. Byte 6 is 1
            // while any client is connected. Vendor and product ids sit at 8 and 10, and 32-byte
            // manufacturer and product texts at 12 and 44. The serial is at 76, the TCP port at
            // 80, and the version major and minor at 82 and 83.
            std::vector<uint8_t> payload(84, 0);
            uint32_t version = m_version.load();
            if (fault == DISCOVERY_MAJOR_3)
                version = 0x00030000 | (version & 0xFFFF);
            writeU32(payload.data(), version);
            writeU16(payload.data() + 4, m_model.replyWord);
            payload[6] = m_clients.load() != 0 ? 1 : 0;
            writeU16(payload.data() + 8, m_model.vendorId);
            writeU16(payload.data() + 10, m_model.productId);
            writeText(payload.data() + 12, m_model.manufacturer, 32);
            writeText(payload.data() + 44, m_model.product, 32);
            writeU32(payload.data() + 76, m_model.serial);
            writeU16(payload.data() + 80, m_port);
            payload[82] = m_model.versionMajor;
            payload[83] = m_model.versionMinor;
            // SHORT_PAYLOAD declares and sends 80 bytes, ending before the port. TRUNCATED
            // declares 84 but sends only 60. OVERLONG declares and sends 300, padded with 0xAB.
            uint32_t declared = 84;
            size_t sent = 84;
            if (fault == DISCOVERY_SHORT_PAYLOAD)
                declared = 80, sent = 80;
            else if (fault == DISCOVERY_TRUNCATED)
                sent = 60;
            else if (fault == DISCOVERY_OVERLONG)
                declared = 300, sent = 300, payload.resize(300, 0xAB);
            std::vector<uint8_t> reply(HEADER_SIZE + sent);
            encodeHeader(reply.data(), FrameHeader{FRAME_MAGIC, CMD_REPLY_UDP_PING,
                                                   header.tan + (fault == DISCOVERY_WRONG_TAN ? 1 : 0), declared});
            // Copies the sent length, at most the payload size, so under TRUNCATED the declared
            // length is longer than what follows.
            std::copy(payload.begin(), payload.begin() + ptrdiff_t(std::min(sent, payload.size())), reply.begin() + HEADER_SIZE);
            boost::system::error_code ignored;
            m_impl->discovery.send_to(asio::buffer(reply), m_impl->pingSender, 0, ignored);
            ++m_imageCounters.discoveryReplies;
            receivePing();
        });
}

// Returns false for codes the camera does not answer, and answer() then sends error 2.
bool EthCameraServer::cameraAnswer(Connection& connection, const Frame& request, std::vector<Frame>& out)
{
    switch (request.code) {
    case CMD_INIT: {
        ++m_imageCounters.inits;
        // Servers below version 0x00020002 do not know CMD_INIT and fall back to the
        // unknown-command error.
        if (m_version.load() < 0x00020002)
            return false;
        const uint32_t n = portCount();
        // The payload has 4 + 4n bytes: the port count at offset 2, and each port id at 6 + 4i.
        // Two ports give 12 bytes, with ids at 6 and 10. initReplyCut then removes that many bytes
        // from the end, at most all of them.
        Frame reply{CMD_REPLY_INIT, request.tan, std::vector<uint8_t>(4 + 4 * size_t(n), 0)};
        writeU16(reply.payload.data() + 2, uint16_t(n));
        for (uint32_t i = 0; i < n; ++i)
            writeU16(reply.payload.data() + 6 + 4 * i, portId(i));
        reply.payload.resize(reply.payload.size() - std::min<size_t>(m_model.initReplyCut, reply.payload.size()));
        out.push_back(std::move(reply));
        return true;
    }
    case CMD_REPLY_INIT:
        // The init of servers before 0x20002: a plain command.
        ++m_imageCounters.legacyInits;
        out.push_back(errorFrame(request.tan, 0, ""));
        return true;
    case CMD_START: {
        ++m_imageCounters.starts;
        // 1472 is used when the payload has fewer than 4 bytes.
        uint32_t packetSize = 1472;
        // The grabber's START: {u32 0, u32 packet size}; older tests send {u16, u16 packet size}.
        if (request.payload.size() >= 8)
            packetSize = readU32(request.payload.data() + 4);
        else if (request.payload.size() >= 4)
            packetSize = uint32_t(request.payload[2] | request.payload[3] << 8);
        // A size out of range is refused with error 3, and the last packet size stays as it was.
        if (packetSize < MIN_PACKET_SIZE || packetSize > MAX_PACKET_SIZE) {
            ++m_imageCounters.requestsRefused;
            out.push_back(errorFrame(request.tan, 3,
                                     "packet size " + std::to_string(packetSize) + " outside " +
                                         std::to_string(MIN_PACKET_SIZE) + ".." + std::to_string(MAX_PACKET_SIZE)));
            return true;
        }
        // Stored for the whole server, so every later image request from any client uses this
        // size.
        m_imageCounters.lastPacketSize = packetSize;
        Frame reply{CMD_REPLY_START, request.tan, std::vector<uint8_t>(4, 0)};
        // The image port goes in the first two bytes; a grabber model may resize the payload.
        writeU16(reply.payload.data(), m_imagePort);
        if (m_grabber) {
            std::lock_guard lock(m_modelMutex);
            reply.payload.resize(m_grabberModel.startReplySize, 0);
        }
        out.push_back(std::move(reply));
        return true;
    }
    case CMD_STOP:
        ++m_imageCounters.stops;
        out.push_back(errorFrame(request.tan, 0, ""));
        return true;
    case CMD_TERMINATE: {
        ++m_imageCounters.terminates;
        // Drops this client's queued image jobs and wakes any image waiting for a trigger or a
        // port, so that it sees the new generation.
        ++connection.generation;
        // An image waiting for its trigger is dropped now.
        m_imageWake.notify_all();
        out.push_back(errorFrame(request.tan, 0, ""));
        return true;
    }
    case CMD_GET_IMAGE: {
        ++m_imageCounters.imagesRequested;
        // The payload holds the first packet id at 0, the byte count at 4, and the client's UDP
        // port at 8, low byte first.
        if (request.payload.size() < 12) {
            out.push_back(errorFrame(request.tan, 3, "malformed image request"));
            return true;
        }
        auto job = std::make_unique<ImageJob>();
        job->connection = connection.weak_from_this();
        job->generation = connection.generation.load();
        job->peerAddress = connection.peerAddress();
        job->firstId = readU32(request.payload.data());
        job->byteCount = readU32(request.payload.data() + 4);
        job->clientPort = uint16_t(request.payload[8] | request.payload[9] << 8);
        job->tan = request.tan;
        const uint32_t packetSize = m_imageCounters.lastPacketSize.load();
        // A size below MIN_PACKET_SIZE means no START has been accepted yet.
        job->packetSize = packetSize >= MIN_PACKET_SIZE ? packetSize : 1472;
        // The reply carries one word per packet and must fit one frame.
        const uint64_t packets = (uint64_t(job->byteCount) + job->packetSize - 1) / job->packetSize;
        // Example: 10000 bytes at 1472 per packet is 7 packets, a reply of 32 + 28 bytes. A
        // request whose reply would pass MAX_PAYLOAD_LENGTH is refused at once.
        const char* refusal = job->byteCount > MAX_IMAGE_BYTES                           ? "image request too large"
                              : 32 + 4 * packets > MAX_PAYLOAD_LENGTH                    ? "image request has too many packets"
                                                                                         : nullptr;
        {
            std::lock_guard lock(m_imageMutex);
            // The queue is bounded by MAX_WAITING_IMAGES; every refusal is error 3 with the reason
            // as its text.
            if (!refusal && m_jobs.size() >= MAX_WAITING_IMAGES)
                refusal = "too many image requests waiting";
            if (!refusal)
                m_jobs.push_back(std::move(job));
        }
        if (refusal) {
            ++m_imageCounters.requestsRefused;
            out.push_back(errorFrame(request.tan, 3, refusal));
            return true;
        }
        m_imageWake.notify_all();
        return true;
    }
    default:
        return modelAnswer(request, out);
    }
}

// Runs on the io thread; each open connection numbers the frame with its own next TAN.
void EthCameraServer::broadcast(const Frame& frame)
{
    asio::post(m_impl->io, [this, frame] {
        for (const auto& connection : m_impl->connections)
            connection->sendNumbered(frame);
    });
}

// The payload is the level byte, then the text without a terminator.
void EthCameraServer::sendInfo(uint8_t level, const std::string& text)
{
    std::vector<uint8_t> payload(1 + text.size());
    payload[0] = level;
    std::copy(text.begin(), text.end(), payload.begin() + 1);
    broadcast(Frame{CMD_NOTIFY_INFO, 0, std::move(payload)});
}

void EthCameraServer::sendQuit(const std::string& reason)
{
    broadcast(Frame{CMD_NOTIFY_QUIT, 0, std::vector<uint8_t>(reason.begin(), reason.end())});
}

// Takes jobs from m_jobs one at a time, in request order.
void EthCameraServer::imageThread()
{
    std::array<uint8_t, 64> keepAlive{};
    for (;;) {
        std::unique_ptr<ImageJob> job;
        {
            std::unique_lock lock(m_imageMutex);
            // Wakes at least every 20 ms even without jobs, so keep-alive datagrams on the image
            // socket are drained.
            m_imageWake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_imageStop || !m_jobs.empty(); });
            if (m_imageStop)
                return;
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
        }
        // Keep-alive datagrams of the clients' buffer sockets are read and counted.
        while (::recv(m_imageSocket, keepAlive.data(), keepAlive.size(), MSG_DONTWAIT) >= 0)
            ++m_imageCounters.keepAlives;
        if (job)
            sendImage(*job);
    }
}

// Sends one image. It waits for a port, a trigger and a frame time as the plan asks, then assigns
// the frame counter. The datagrams go out directly, in batches or through the delay thread, and
// the reply frame is posted to the client last.
void EthCameraServer::sendImage(ImageJob& job)
{
    // The plan, image index and hook are read once under the lock, so a plan set during this image
    // applies from the next one.
    ImagePlan plan;
    uint32_t index = 0;
    int64_t planSetNs = 0;
    TurnHook turnHook;
    {
        std::lock_guard lock(m_imageMutex);
        plan = m_imagePlan;
        index = m_planImages++;
        planSetNs = m_planSetNs;
        turnHook = m_turnHook;
    }
    using clock = std::chrono::steady_clock;
    // The thread_local state carries over between images on the image thread: the pacing time, the
    // random engine and scratch buffers.
    static thread_local clock::time_point nextFrame = clock::now();
    static thread_local std::mt19937 random;
    static thread_local uint32_t seededWith = 0;
    static thread_local std::vector<uint8_t> datagram;
    static thread_local std::vector<uint32_t> order;
    // The engine is reseeded at the first image of a plan or when the seed changes, so a plan's
    // random faults repeat for the same sequence of requests.
    if (index == 0 || seededWith != plan.seed) {
        random.seed(plan.seed);
        seededWith = plan.seed;
    }
    // Stale when the client is gone, or when its generation moved on after a terminate or close.
    const auto stale = [&job] {
        const auto connection = job.connection.lock();
        return !connection || connection->generation.load() != job.generation;
    };
    const auto drop = [this] { ++m_imageCounters.imagesDropped; };
    // A stall is an error frame with the given code and the text "stall", posted to the io thread;
    // with tanZero it carries TAN 0 instead of the request's.
    const auto sendStall = [this, &job](uint32_t code, bool tanZero) {
        const Frame stall = errorFrame(tanZero ? 0 : job.tan, code, "stall");
        asio::post(m_impl->io, [connection = job.connection, stall] {
            if (const auto alive = connection.lock())
                alive->sendNumbered(stall);
        });
        ++m_imageCounters.stallsSent;
    };
    if (stale())
        return drop();
    // The port of this image: the next enabled one in turn; past the last, a new round begins.
    // With no port enabled the image waits for one.
    uint32_t enabled;
    // Polls every 20 ms while no port is enabled, giving up on stop or when the job goes stale.
    while ((enabled = enabledPorts()) == 0) {
        std::unique_lock lock(m_imageMutex);
        m_imageWake.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_imageStop || stale(); });
        if (m_imageStop)
            return;
        if (stale())
            return drop();
    }
    uint32_t resetsSeen;
    uint32_t from;
    {
        std::lock_guard lock(m_imageMutex);
        resetsSeen = m_counterResets;
        from = m_nextPort.load();
    }
    // ahead keeps the enabled ports at or above from. Its lowest is this image's port; if none is
    // left, the lowest enabled port starts a new round. Example: enabled 0b1011 with from 2 gives
    // port 3, while from 4 gives port 0 and a round start.
    const uint32_t ahead = from < 32 ? enabled & ~((1u << from) - 1u) : 0;
    uint32_t port = uint32_t(std::countr_zero(ahead ? ahead : enabled));
    bool roundStart = from == 0 || ahead == 0;
    // Only the first image of a round waits for a trigger, so one trigger serves every enabled
    // port in turn.
    if (plan.triggered && roundStart) {
        std::unique_lock lock(m_imageMutex);
        const auto ready = [&] { return m_imageStop || m_triggers != 0 || stale(); };
        if (plan.triggerTimeoutMs == 0)
            m_imageWake.wait(lock, ready);
        else
            m_imageWake.wait_for(lock, std::chrono::milliseconds(plan.triggerTimeoutMs), ready);
        if (m_imageStop)
            return;
        if (stale())
            return drop();
        // No trigger within triggerTimeoutMs sends a stall with code 100 instead of the image; a
        // timeout of 0 waits without limit.
        if (m_triggers == 0)
            return sendStall(100, plan.stallTanZero);
        --m_triggers;
    }
    // Pacing also works per round. nextFrame moves one period past the later of now and its old
    // value, so a late round does not cause a burst of catch-up images.
    if (plan.framesPerSecond > 0.0 && roundStart) {
        std::this_thread::sleep_until(nextFrame);
        // Terminated while waiting for its frame time: the time goes to the next request.
        if (stale())
            return drop();
        nextFrame = std::max(clock::now(), nextFrame) + std::chrono::nanoseconds(framePeriodNs(plan.framesPerSecond));
    }
    // onlyImage ~0u applies the plan's faults to every image; any other value limits them to the
    // image with that index.
    const bool faults = plan.onlyImage == ~0u || plan.onlyImage == index;
    if (turnHook)
        turnHook(port);
    uint32_t frame;
    {
        // The turn moves on together with the counter; a reset since the turn was read begins a
        // new round with this image, at the first enabled port, carrying the reset counter.
        std::lock_guard lock(m_imageMutex);
        // A counter reset since the turn was read makes this image start a round at the lowest
        // enabled port.
        if (m_counterResets != resetsSeen) {
            roundStart = true;
            port = uint32_t(std::countr_zero(enabled));
        }
        // counterGapEvery skips one counter value before every Nth image; with 3, the skips come
        // before indices 2, 5, 8 and so on.
        if (plan.counterGapEvery != 0 && (index + 1) % plan.counterGapEvery == 0)
            ++m_frameCounter;
        // Every image of a round carries the same counter, taken when the round starts.
        if (roundStart)
            m_roundCounter = m_frameCounter++;
        frame = m_roundCounter;
        m_nextPort = port + 1;
    }
    // Checks the generation again on the io thread, so a terminate that comes after the image was
    // sent still drops the reply.
    const auto post = [this, &job](std::vector<uint8_t> bytes) {
        asio::post(m_impl->io, [connection = job.connection, generation = job.generation, bytes = std::move(bytes)]() mutable {
            if (const auto alive = connection.lock(); alive && alive->generation.load() == generation)
                alive->sendBytes(std::move(bytes));
        });
    };
    // stallEvery counts the images of one run of acquisition (since the plan was set or the last
    // terminate): counted over every request, the stall could fall on the first request after each
    // restart, again and again, while the restart threw the run's other images away.
    static thread_local uint32_t runGeneration = 0;
    static thread_local uint32_t runImages = 0;
    if (index == 0 || job.generation != runGeneration) {
        runGeneration = job.generation;
        runImages = 0;
    }
    ++runImages;
    // stallImage picks one image by index; failing that, stallEvery counts the images of the run;
    // failing both, every faulted image stalls. A stall happens only when stallCode is nonzero.
    const bool stallThis = plan.stallImage != ~0u ? plan.stallImage == index
                           : plan.stallEvery != 0 ? runImages % plan.stallEvery == 0
                                                  : faults;
    if (plan.stallCode != 0 && stallThis)
        return sendStall(plan.stallCode, plan.stallTanZero);
    // Sends no datagrams and no reply, so the request stays unanswered.
    if ((faults && plan.answerNothing) || m_requestsUnanswered.load()) {
        ++m_imageCounters.requestsUnanswered;
        return;
    }

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(job.peerAddress);
    destination.sin_port = htons(job.clientPort);
    const uint32_t P = job.packetSize;
    uint32_t length = job.byteCount;
    // The format a grabber has selected caps the image at its size.
    if (m_grabber) {
        std::lock_guard lock(m_modelMutex);
        const GrabberModel& model = m_grabberModel;
        if (model.formatIndex < model.formats.size())
            length = std::min(length, model.formats[model.formatIndex].imageSize);
    }
    datagram.resize(P);
    // A scene image is rendered once, into a buffer kept for the next.
    static thread_local std::vector<uint8_t> rendered;
    // With a scene, the whole image is rendered up front; otherwise the bytes come from the byte
    // pattern.
    const SceneView view = sceneView();
    if (view.scene) {
        rendered.resize(length);
        fillImage(view, frame, 0, rendered.data(), length);
    }
    // Fills count bytes from the image offset, then writes the packet id over the first 4 bytes;
    // the reply carries the image bytes that the ids replaced.
    const auto fillAt = [&](unsigned char* out, uint32_t offset, uint32_t count, uint32_t id) {
        uint32_t i = 0;
        if (view.scene) {
            // late ids and strays may reach past a short image: zeros there
            const uint32_t inside = offset < length ? std::min(count, length - offset) : 0;
            std::memcpy(out, rendered.data() + offset, inside);
            std::memset(out + inside, 0, count - inside);
            i = count;
        } else if (offset % 4 == 0) {
            const uint32_t high = (frame & 0xFF) << 24;
            for (; i + 4 <= count; i += 4)
                writeU32(out + i, high | (((offset + i) / 4) & 0xFFFFFF));
        }
        for (; i < count; ++i)
            out[i] = patternByte(frame, offset + i);
        writeU32(out, id);
    };
    const auto fill = [&](uint32_t offset, uint32_t count, uint32_t id) { fillAt(datagram.data(), offset, count, id); };
    // Unpaced images without duplicates go out in batches of sendmmsg, as a camera's network stack
    // would hand them on; the datagrams are the same.
    constexpr uint32_t BATCH = 32;
    static thread_local std::vector<unsigned char> batch;
    static thread_local std::vector<mmsghdr> messages;
    static thread_local std::vector<iovec> vectors;
    uint32_t batched = 0;
    const bool jitter = plan.jitterMs > 0.0;
    const bool outageDrops = faults && plan.outageEveryMs > 0.0 && plan.outageMs > 0.0 && plan.outageDrops;
    const bool outages = faults && plan.outageEveryMs > 0.0 && plan.outageMs > 0.0 && !plan.outageDrops;
    const bool holds = faults && (plan.holdEvery != 0 || plan.reorderProbability > 0.0 || outages);
    // Batching is used only when no datagram needs its own timing or per-datagram faults; drops
    // still work, since they only skip a datagram.
    const bool batching = plan.bytesPerSecond <= 0.0 && !jitter && !holds &&
                          !(faults && (plan.duplicateProbability > 0.0 || plan.cutProbability > 0.0 ||
                                       !plan.cutChunks.empty() || plan.strayProbability > 0.0));
    // The holds count datagrams over the images of the plan.
    static thread_local uint64_t streamDatagrams = 0;
    // holdEvery counts over every image of the plan and restarts at its first image.
    if (index == 0)
        streamDatagrams = 0;
    if (batching) {
        batch.resize(size_t(BATCH) * P);
        messages.resize(BATCH);
        vectors.resize(BATCH);
    }
    const auto flush = [&] {
        sendBatch(m_imageSocket, messages.data(), batched);
        batched = 0;
    };
    // due is this image's pacing clock, advanced by each datagram's time at bytesPerSecond.
    clock::time_point due = clock::now();
    const double jitterLow = std::max(0.0, plan.jitterMs - plan.jitterSpreadMs);
    std::uniform_real_distribution<double> delayMs(jitterLow, std::max(jitterLow, plan.jitterMs + plan.jitterSpreadMs));
    // Set as the reply is handed on: how far a delayed datagram trailed it.
    std::shared_ptr<std::atomic<int64_t>> replyNs;
    // Only delayed datagrams need the reply time, so the shared value is allocated only for them.
    if (jitter || holds)
        replyNs = std::make_shared<std::atomic<int64_t>>(0);
    // The time an outage holds a datagram leaving at `leave` until (the outage's end), or
    // `leave` itself; never before a datagram sent earlier (held ones leave in order).
    static thread_local int64_t lastInOrderNs = 0;
    // How far into an outage a datagram leaving at `leaveNs` is (negative: in none).
    const auto intoOutage = [&](int64_t leaveNs) -> int64_t {
        // Example: with outages of 20 ms every 100 ms, a datagram leaving 215 ms after the plan
        // was set is 15 ms into an outage, and afterOutage moves it to 220 ms; one leaving at 130
        // ms is in no outage.
        const int64_t since = leaveNs - planSetNs;
        const int64_t phase = since % int64_t(plan.outageEveryMs * 1e6);
        return since >= 0 && phase < int64_t(plan.outageMs * 1e6) ? phase : -1;
    };
    const auto afterOutage = [&](int64_t leaveNs) {
        if (const int64_t phase = intoOutage(leaveNs); phase >= 0)
            leaveNs += int64_t(plan.outageMs * 1e6) - phase;
        // Raising the time to lastInOrderNs keeps outage-held datagrams in their sending order,
        // across images too.
        leaveNs = std::max(leaveNs, lastInOrderNs);
        lastInOrderNs = leaveNs;
        return leaveNs;
    };
    const auto send = [&](uint32_t count, double holdMs = 0.0, bool untilReleased = false) {
        // Example: 1472 bytes at 1,000,000 bytes per second moves due on by 1.472 ms. The thread
        // sleeps only when due is more than 200 µs ahead, and wakes 100 µs early.
        if (plan.bytesPerSecond > 0.0) {
            due += std::chrono::nanoseconds(int64_t(double(count) * 1e9 / plan.bytesPerSecond));
            // Small bursts are allowed: sleeping is coarser than one packet's time.
            if (due - clock::now() > std::chrono::microseconds(200))
                std::this_thread::sleep_until(due - std::chrono::microseconds(100));
        }
        if (untilReleased) {
            delayDatagram(-1, job.peerAddress, job.clientPort, datagram.data(), count, replyNs);
            return;
        }
        // Jittered, held and outage-affected datagrams go to the delay thread; the hold is added
        // to the jitter, both in milliseconds.
        if (jitter || holdMs > 0.0 || outages) {
            const double delay = (jitter ? delayMs(random) : 0.0) + holdMs;
            const auto leave = std::max(due, clock::now()) + std::chrono::nanoseconds(int64_t(delay * 1e6));
            int64_t leaveNs = std::chrono::duration_cast<std::chrono::nanoseconds>(leave.time_since_epoch()).count();
            // A datagram held for a reason of its own is overtaken; the others keep their order.
            if (outages && holdMs <= 0.0) {
                if (intoOutage(leaveNs) >= 0)
                    ++m_imageCounters.packetsHeld;
                leaveNs = afterOutage(leaveNs);
            }
            delayDatagram(leaveNs, job.peerAddress, job.clientPort, datagram.data(), count, replyNs);
            return;
        }
        // A direct send retries while the socket buffer is full; any other error loses the
        // datagram.
        while (::sendto(m_imageSocket, datagram.data(), count, 0, reinterpret_cast<const sockaddr*>(&destination),
                        sizeof(destination)) < 0 &&
               (errno == ENOBUFS || errno == EAGAIN || errno == EINTR))
            std::this_thread::yield();
    };
    // lateIds datagrams with ids just below firstId (firstId - 1, firstId - 2 and so on) go out
    // first. Each carries the start of the image, at least 8 bytes and at most one packet.
    if (faults)
        for (uint32_t j = 0; j < plan.lateIds; ++j) {
            const uint32_t count = std::min<uint32_t>(P, std::max<uint32_t>(length, 8));
            fill(0, count, job.firstId - 1 - j);
            send(count);
            ++m_imageCounters.packetsLate;
        }
    // Example: 2948 bytes at 1472 per packet gives 3 chunks. The third holds only 4 bytes, no more
    // than its id, so order holds only chunks 0 and 1.
    const uint32_t chunks = P ? uint32_t((uint64_t(length) + P - 1) / P) : 0;
    order.clear();
    for (uint32_t k = 0; k < chunks; ++k)
        if (length - k * P > 4)
            order.push_back(k);
    if (faults && plan.reverseOrder) {
        std::reverse(order.begin(), order.end());
        ++m_imageCounters.imagesReordered;
    }
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    bool dropped = false;
    uint32_t damaged = 0;
    for (const uint32_t k : order) {
        const uint32_t count = std::min(P, length - k * P);
        // With outageDrops, datagrams that would leave during an outage are lost instead of held.
        const bool outageDrop =
            outageDrops &&
            intoOutage(std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(due, clock::now()).time_since_epoch())
                           .count()) >= 0;
        if (outageDrop ||
            (faults && ((plan.dropProbability > 0.0 && uniform(random) < plan.dropProbability) ||
                        std::find(plan.dropChunks.begin(), plan.dropChunks.end(), k) != plan.dropChunks.end()))) {
            ++m_imageCounters.packetsDropped;
            dropped = true;
            ++damaged;
            continue;
        }
        if (batching) {
            unsigned char* out = batch.data() + size_t(batched) * P;
            fillAt(out, k * P, count, job.firstId + k);
            vectors[batched] = iovec{out, count};
            messages[batched] = mmsghdr{};
            messages[batched].msg_hdr.msg_name = &destination;
            messages[batched].msg_hdr.msg_namelen = sizeof(destination);
            messages[batched].msg_hdr.msg_iov = &vectors[batched];
            messages[batched].msg_hdr.msg_iovlen = 1;
            if (++batched == BATCH)
                flush();
            ++m_imageCounters.packetsSent;
            continue;
        }
        // A stray carries an id past the image's last one (firstId + chunks + 7); every second
        // stray is cut to 2 bytes.
        if (faults && plan.strayProbability > 0.0 && uniform(random) < plan.strayProbability) {
            const bool runt = (m_imageCounters.straysSent++ & 1) != 0;
            fill(0, P, job.firstId + chunks + 7);
            send(runt ? 2 : P);
        }
        fill(k * P, count, job.firstId + k);
        double holdMs = 0.0;
        bool untilReleased = false;
        if (holds) {
            // holdEvery holds every Nth datagram of the plan for holdMs, or until released.
            // Reordering holds a random datagram for a random time between reorderMinMs and
            // reorderMaxMs, and the longer hold wins.
            if (plan.holdEvery != 0 && ++streamDatagrams % plan.holdEvery == 0) {
                holdMs = plan.holdMs;
                untilReleased = plan.holdUntilReleased;
            }
            if (plan.reorderProbability > 0.0 && uniform(random) < plan.reorderProbability)
                holdMs = std::max(holdMs, plan.reorderMinMs + uniform(random) * (plan.reorderMaxMs - plan.reorderMinMs));
            if (holdMs > 0.0 || untilReleased)
                ++m_imageCounters.packetsHeld;
        }
        if (faults && ((plan.cutProbability > 0.0 && uniform(random) < plan.cutProbability) ||
                       std::find(plan.cutChunks.begin(), plan.cutChunks.end(), k) != plan.cutChunks.end())) {
            // A cut datagram loses its last cutBytes bytes but always keeps at least 1.
            send(count - std::min(plan.cutBytes, count - 1), holdMs, untilReleased);
            ++m_imageCounters.packetsCut;
            dropped = true;
            ++damaged;
        } else {
            send(count, holdMs, untilReleased);
        }
        ++m_imageCounters.packetsSent;
        // A copy travels the same way as its original.
        if (faults && plan.duplicateProbability > 0.0 && uniform(random) < plan.duplicateProbability) {
            send(count, holdMs, untilReleased);
            ++m_imageCounters.packetsDuplicated;
        }
    }

    // Sends what is left of a partial batch; when batched is 0, nothing is sent.
    flush();

    // The reply: parameters, then the first 4 bytes of every chunk that holds them.
    uint32_t words = 0;
    // words counts the chunks holding at least 4 bytes. For 2948 bytes at 1472 this gives 3, so
    // the reply carries the 4 bytes of the last chunk, which was never sent as a datagram.
    while (uint64_t(words) * P + 4 <= length && words < chunks)
        ++words;
    std::vector<uint8_t> payload(32 + 4 * size_t(words), 0);
    // The payload holds the length (plus replyLengthExtra) at 0 and the time in ns as low and high
    // words at 8 and 12. The frame counter follows at 16 and the port at 24.
    writeU32(payload.data(), length + (faults ? plan.replyLengthExtra : 0));
    const int64_t now = m_grabber ? serverClock()
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    writeU32(payload.data() + 8, uint32_t(uint64_t(now)));
    writeU32(payload.data() + 12, uint32_t(uint64_t(now) >> 32));
    writeU32(payload.data() + 16, frame);
    writeU32(payload.data() + 24, port);
    for (uint32_t k = 0; k < words; ++k)
        for (uint32_t b = 0; b < 4; ++b)
            payload[32 + 4 * k + b] = view.scene ? rendered[k * P + b] : patternByte(frame, k * P + b);
    Frame reply{CMD_REPLY_IMAGE, job.tan, std::move(payload)};
    if (faults && plan.replyCutBytes != 0) {
        reply.payload.resize(reply.payload.size() - std::min<size_t>(plan.replyCutBytes, reply.payload.size()));
        ++m_imageCounters.repliesCut;
    }
    // errorAsReply replaces the reply with error 3, padded to 40 payload bytes.
    if (faults && plan.errorAsReply) {
        reply = errorFrame(job.tan, 3, "could not");
        reply.payload.resize(40, 0);
        ++m_imageCounters.errorReplies;
    }
    if (faults && plan.replyDelayMs != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.replyDelayMs));
        ++m_imageCounters.repliesDelayed;
    }
    // Damaged frames are recorded by counter; the record keeps at most DAMAGE_RECORDS and drops
    // its first entry when over.
    if (dropped) {
        std::lock_guard lock(m_damageMutex);
        m_damageByFrame[frame] = damaged;
        if (m_damageByFrame.size() > DAMAGE_RECORDS)
            m_damageByFrame.erase(m_damageByFrame.begin());
    }
    ++m_imageCounters.imagesSent;
    if (dropped)
        ++m_imageCounters.imagesIncomplete;
    // Set before the reply is posted, so delayed datagrams sent after this count as trailing the
    // reply.
    if (replyNs)
        replyNs->store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count());
    // A client terminated while the image was being sent gets no reply.
    if (!stale()) {
        std::vector<uint8_t> bytes = encode(reply);
        if (faults && plan.replyTwice) {
            // The copy goes in the same write, right behind the reply.
            const size_t length = bytes.size();
            bytes.resize(2 * length);
            std::copy_n(bytes.begin(), length, bytes.begin() + std::ptrdiff_t(length));
            ++m_imageCounters.repliesRepeated;
        }
        post(std::move(bytes));
    }
}

// Datagrams held until release are included.
size_t EthCameraServer::getDelayedDatagramCount() const
{
    std::lock_guard lock(m_delayMutex);
    return m_delayed.size() + m_heldUntilReleased.size();
}

// Gives 0 for frames sent whole and for frames no longer in the record.
uint32_t EthCameraServer::getDamagedDatagrams(uint32_t frameCounter) const
{
    std::lock_guard lock(m_damageMutex);
    const auto found = m_damageByFrame.find(frameCounter);
    return found == m_damageByFrame.end() ? 0 : found->second;
}

} // namespace sim
