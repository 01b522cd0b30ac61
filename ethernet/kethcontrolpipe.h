#pragma once
// KethControlPipe: the camera protocol over one connected TCP socket of a KethInterface. It frames
// and numbers commands, reads incoming frames asynchronously, matches replies to the requests that
// wait for them by tan, hands every other frame to its command sinks, pings an idle connection and
// applies three error policies. Sending a request yields a transfer that finishes with its reply.
//
// Tans: bit 31 is this side's flag, bits 0-30 count 1 .. 0x7FFFFFFF and wrap to 1. A frame this
// pipe numbered awaits: the base code for a request, CMD_NOTIFY_ERROR for a plain command, nothing
// for a notification.
// Dispatch modes: 0 dispatch at once, 1 keep for the waiting caller only, 2 queue for
// processQueuedCmds. Policies: 1 log E and answer with CMD_NOTIFY_ERROR, 2 log W, other: throw.
// A broken pipe is final: writes fail at once with code 15, waiting requests end with code 8.

#include "ethernet/kethcamprotocol.h"
#include "ethernet/kethinterface.h"
#include "foundation/core/kucallback.h"
#include "foundation/core/kurecyclingallocator.h"
#include "foundation/core/kutimer.h"
#include "hardware/khwbaseiomanager.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

class KethControlPipe;

struct KethControlPipeCmdReceivedPayload
{
    const KethCamProtocol::CmdFrame* frame = nullptr;
    // A sink that dealt with the frame sets *handled.
    bool* handled = nullptr;
};

// sender is the pipe.
struct KethControlPipeCmdReceivedCallback
    : KuCallbackRecord<KethControlPipe, KethControlPipeCmdReceivedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KethControlPipe : public KhwBaseIoManager, public KuCallbackSource<KethControlPipeCmdReceivedCallback>
{
public:
    using CmdFrame = KethCamProtocol::CmdFrame;
    using tCmdNameFunction = std::string (*)(uint32_t);

    // Reads one frame: the 16-byte header, then the payload (at most 0xFFFFF bytes; the excess of a
    // longer declared length is read and discarded in chunks so that the next header is found).
    class AsyncReadCmd : private KuCallbackSink<KhwSingleTransferFinishedCallback>
    {
    public:
        // The empty reader: counts as complete, its frame is all zero.
        AsyncReadCmd() = default;
        // Starts the header read with the timeout (0 = none).
        AsyncReadCmd(KethControlPipe* pipe, float readTimeoutMs);
        // A complete reader of a frame that arrived by other means.
        explicit AsyncReadCmd(const CmdFrame& frame);
        // A copy shares the reads and the frame's buffers; it hears no completions.
        AsyncReadCmd(const AsyncReadCmd& other) = default;
        AsyncReadCmd& operator=(const AsyncReadCmd&) = delete;
        ~AsyncReadCmd() override = default;
        // One reader per received frame: its block is recycled.
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }

        // All reads finished; polls them, which raises a failed read, and raises KxHwDeviceError
        // "KethControlPipe command read: invalid format" for a malformed header.
        bool isComplete() const;
        const CmdFrame& getFrame() const { return frame; }

        KethControlPipe* pipe = nullptr;
        float readTimeoutMs = 0.0f;
        CmdFrame frame;
        KhwSingleTransfer headerRead;
        KhwSingleTransfer payloadRead;
        KhwSingleTransfer discardRead;
        uint32_t discardRemaining = 0;
        // The header arrived with a wrong length or magic.
        bool malformed = false;

    private:
        KuEmpty onCallback(const KhwSingleTransferFinishedCallback& record) override;
        void startDiscard();
        KuDataBuffer<unsigned char> discardBuffer;
    };

    KethControlPipe(KethInterface& ethInterface, uint32_t socketId, bool tanFlag);
    ~KethControlPipe() override;

    KhwSingleTransfer sendCmd(const uint32_t& code, const KuDataBuffer<unsigned char>& payload,
                              uint32_t dispatchMode = 0, uint32_t* tanOut = nullptr);
    KhwSingleTransfer sendReply(const uint32_t& code, const CmdFrame& request,
                                const KuDataBuffer<unsigned char>& payload);
    CmdFrame sendCmdWaitReply(const uint32_t& code, const KuDataBuffer<unsigned char>& payload, bool checkError);
    KhwSingleTransfer expectReply(uint32_t tan, uint32_t expectedCode, uint32_t dispatchMode);
    CmdFrame waitForCmd(uint32_t tan, uint32_t expectedCode);
    static CmdFrame waitReply(const KhwSingleTransfer& transfer);

    bool processIncomingCmds();
    bool processQueuedCmds();
    bool process();
    void dispatchCmd(const CmdFrame& frame);
    bool notifyReplyReceived(AsyncReadCmd& reader, uint32_t& dispatchMode);
    // What the reader hands on for one complete frame: reply matching, then dispatch by mode. True
    // when the frame was matched as a reply.
    bool handleReceivedFrame(AsyncReadCmd& reader);

    bool cancelPendingIO(const KhwSingleTransfer& transfer) override;
    void cancelPendingIO() override;
    KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) override;
    static void setTransferTimeoutMs(KhwSingleTransfer transfer, float ms);
    // The request keeps its first reply: a later frame under its tan (a copy the peer sent again)
    // is no second answer that fails it ("multiple replies") but a frame nobody awaits, handed to
    // the sinks by the default dispatch mode. For a request whose sink takes its reply as it comes.
    static void keepFirstReply(const KhwSingleTransfer& transfer);

    void shutdown();
    bool isBroken() const { return m_broken; }
    uint32_t getSocketId() const { return m_socketId; }
    KethInterface& getInterface() const { return *m_interface; }
    void setUnknownCmdPolicy(uint32_t policy) { m_unknownCmdPolicy = policy; }
    void setCmdFailedPolicy(uint32_t policy) { m_cmdFailedPolicy = policy; }
    void setErrorReceivedPolicy(uint32_t policy) { m_errorReceivedPolicy = policy; }
    void setDefaultDispatchMode(uint32_t mode) { m_defaultDispatchMode = mode; }
    void setCmdNameFunction(tCmdNameFunction function) { m_cmdName = function ? function : &kethDefaultCmdName; }
    std::string getCmdName(uint32_t code) const;

    // The defaults are the protocol's: 5000 ms per request, 5000 ms header read for tan flag 0 (none
    // for flag 1), a ping after 2000 ms without a write.
    void setDefaultTransferTimeoutMs(float ms) { m_transferTimeoutMs = ms; }
    void setReadTimeoutMs(float ms) { m_readTimeoutMs = ms; }
    void setPingIntervalMs(float ms) { m_pingIntervalMs = ms; }
    // The next tan is the one after this value.
    void setLastTan(uint32_t tan) { m_tan = tan; }
    uint32_t newTan();
    size_t getAwaitedCount() const { return m_awaited.size(); }
    // When the pipe next has something to do without input (performance-counter ticks, 0 = never):
    // now while it holds a frame it has read and not handled (a read that completed while the
    // interface ran its handlers for someone else: its socket shows nothing more, so only this
    // deadline ends a wait for it), else the ping of an idle connection, or the deadline of a
    // waiting request.
    int64_t getNextDeadline() const;
    // The reader's reads have ended (a whole frame, a malformed header or a failed read) and the
    // pipe has not yet handled them: the next processing has work at once. Reads flags only.
    bool holdsUnhandledFrame() const;
    size_t getQueuedCount() const { return m_queue.size(); }
    // When the peer last sent a frame other than a ping (performance-counter ticks, 0: none yet):
    // a reply, an error in its place or a notification shows that it handles what it is sent;
    // its pings show only that the connection is open.
    int64_t getLastAnswerTime() const { return m_lastAnswerTime; }

private:
    struct tTransfer;
    // One record and one node per request: their blocks are recycled.
    using tRequestList = std::list<std::unique_ptr<tTransfer>, KuRecyclingAllocator<std::unique_ptr<tTransfer>>>;

    struct tTransfer : tBaseTransferDescriptor
    {
        tTransfer(KethControlPipe* pipe, const KuDataBuffer<unsigned char>* frame, KhwSingleTransfer socketWrite,
                  uint32_t frameTan, uint32_t expected, uint32_t mode);
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }
        KhwSingleTransfer write;
        uint32_t tan;
        uint32_t expectedCode; // 0 once answered or timed out
        uint32_t dispatchMode;
        bool keepsFirstReply = false;
    };

    KhwSingleTransfer write(const KuDataBuffer<unsigned char>& frame, uint32_t dispatchMode);
    KhwSingleTransfer await(const KuDataBuffer<unsigned char>* frame, KhwSingleTransfer socketWrite, uint32_t tan,
                            uint32_t expected, uint32_t mode);
    void setDeadline(KhwSingleTransferInfo& info, double ms) const;
    bool isExpired(const KhwSingleTransferInfo& info) const;
    // Waits for input on the pipe's socket, or until the pipe's or the interface's next deadline.
    void waitForInput() const;
    void completeRequest(tRequestList::iterator position);
    void applyPolicy(uint32_t policy, const std::string& message, uint32_t errorCode, uint32_t tan,
                     const CmdFrame& frame);
    bool readerComplete() const;
    void startReader();

    KethInterface* m_interface;
    uint32_t m_socketId;
    tRequestList m_awaited; // oldest first
    bool m_broken = false;
    int64_t m_lastAnswerTime = 0;
    uint32_t m_tan = 0;
    bool m_tanFlag;
    std::unique_ptr<AsyncReadCmd> m_reader; // null: the empty reader
    std::vector<KhwSingleTransfer> m_errorReplies;
    std::deque<CmdFrame> m_queue;
    uint32_t m_defaultDispatchMode = 0;
    uint32_t m_unknownCmdPolicy = 0;
    uint32_t m_cmdFailedPolicy = 0;
    uint32_t m_errorReceivedPolicy = 0;
    KuTimer m_sendStopwatch;
    uint32_t m_generation = 0;
    tCmdNameFunction m_cmdName = &kethDefaultCmdName;
    KuTimer m_deadlineClock;
    float m_transferTimeoutMs = 5000.0f;
    float m_readTimeoutMs;
    float m_pingIntervalMs = 2000.0f;
};
