#pragma once
// EthCameraServer: the TCP command side of a simulated Ethernet camera, on its own thread and
// io_context. It listens on a loopback address at the port given (0 = ephemeral, read back with
// getPort), greets every connection with CMD_NOTIFY_VERSION (tan 0x80000001), numbers its own
// frames with bit 31 set, checks every client frame (magic, length, handshake order) and closes a
// connection whose framing is lost, pings after 2 s without a write, and answers requests and
// plain commands through pluggable handlers (by default CMD_NOTIFY_ERROR 2 "unknown command").
// A fault plan per connection injects silence, cuts, garbage and desynchronised replies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class EthCameraServer
{
public:
    struct Frame
    {
        uint32_t code = 0;
        uint32_t tan = 0;
        std::vector<uint8_t> payload;
    };

    enum eGarbage : uint32_t {
        GARBAGE_NONE = 0,
        GARBAGE_BAD_MAGIC = 1,   // a header with a wrong magic
        GARBAGE_HUGE_LENGTH = 2, // a CMD_NOTIFY_INFO declaring hugeLength bytes, all sent, then the answer
        GARBAGE_RANDOM = 3,      // random bytes
    };
    enum eReplyFault : uint32_t {
        REPLY_NORMAL = 0,
        REPLY_WRONG_TAN = 1,     // the answer carries a tan nobody awaits
        REPLY_WRONG_CODE = 2,    // the answer carries another code
        REPLY_TWICE = 3,         // the answer is sent twice
        REPLY_SHORT_ERROR = 4,   // a CMD_NOTIFY_ERROR with a 4-byte payload in place of the answer
    };
    // Applies to connections accepted after it is set.
    struct FaultPlan
    {
        uint32_t silenceMs = 0;      // after the greeting nothing is sent (no pings, no answers)
        uint32_t cutAfterFrames = 0; // the connection is closed after this many client frames
        bool cutWithReset = false;   // ... with a reset instead of an orderly close
        eGarbage garbage = GARBAGE_NONE; // sent before (bad magic, random: in place of) each answer
        uint32_t hugeLength = 0x100010;
        uint32_t randomCount = 64;
        eReplyFault reply = REPLY_NORMAL;
    };

    // Fills out with the frames to send for a client request or plain command.
    using Handler = std::function<void(const Frame& request, std::vector<Frame>& out)>;

    struct Counters
    {
        std::atomic<uint32_t> accepted{0};
        std::atomic<uint32_t> framesReceived{0};
        std::atomic<uint32_t> pingsReceived{0};
        std::atomic<uint32_t> pingsSent{0};
        std::atomic<uint32_t> answersSent{0};
        // Frames and other writes whose bytes have gone to the client.
        std::atomic<uint32_t> writesDone{0};
        std::atomic<uint32_t> framingErrors{0};
        std::atomic<uint32_t> handshakeErrors{0};
        std::atomic<uint32_t> closed{0};
        std::atomic<uint32_t> clientVersion{0};
    };

    static constexpr uint32_t DEFAULT_VERSION = 0x00020007;
    // Client payloads above this are lost framing.
    static constexpr uint32_t MAX_CLIENT_PAYLOAD = 0x100000;

    EthCameraServer();
    ~EthCameraServer();
    EthCameraServer(const EthCameraServer&) = delete;
    EthCameraServer& operator=(const EthCameraServer&) = delete;

    // Binds a 127.0.0.0/8 address (others are refused) and starts the thread.
    void start(const std::string& address = "127.0.0.1", uint16_t port = 0);
    void stop();
    uint16_t getPort() const { return m_port; }

    void setVersion(uint32_t version) { m_version = version; }
    void setPingIntervalMs(uint32_t ms) { m_pingIntervalMs = ms; }
    void setFaultPlan(const FaultPlan& plan);
    void setHandler(uint32_t code, Handler handler);
    // Every frame received from clients, in order.
    std::vector<Frame> getReceivedFrames() const;
    const Counters& getCounters() const { return m_counters; }

    // A CMD_NOTIFY_ERROR {code, tan, text} under the tan.
    static Frame errorFrame(uint32_t tan, uint32_t code, const std::string& text);
    static std::vector<uint8_t> encode(const Frame& frame);

private:
    class Connection;
    struct Impl;

    std::unique_ptr<Impl> m_impl;
    std::atomic<uint32_t> m_version{DEFAULT_VERSION};
    std::atomic<uint32_t> m_pingIntervalMs{2000};
    uint16_t m_port = 0;
    Counters m_counters;
    mutable std::mutex m_mutex; // guards the plan, the handlers and the received frames
    FaultPlan m_plan;
    std::map<uint32_t, Handler> m_handlers;
    std::vector<Frame> m_received;
};

} // namespace sim
