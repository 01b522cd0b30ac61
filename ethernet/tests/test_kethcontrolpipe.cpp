/*
 * Runs the control pipe against the simulated camera server over a loopback TCP connection, plus a
 * few tests that need only a local socket. The fixture starts the server on a free port with
 * replying handlers for CMD_STOP and CMD_INIT, connects, wraps the socket in a pipe and exchanges
 * version frames. Tests then send commands and drive the pipe through transfer waits or process
 * calls. Fault plans make the server misbehave (wrong replies, cuts, garbage, huge lengths,
 * silence), and checks read the transfer's error code, the pipe's broken state and the captured
 * log.
 */
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethpayloadallocator.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/core/kusystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/tests/testsupport.h"
#include "sim/ethcameraserver.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace KethCamProtocol;
using sim::EthCameraServer;
namespace asio = boost::asio;

namespace {

KuDataBuffer<unsigned char> u32Payload(uint32_t value)
{
    KuDataBuffer<unsigned char> payload(4);
    writeU32(payload.getPtr(), value);
    return payload;
}

// Records every frame it hears and handles CMD_NOTIFY_INFO.
struct Recorder : KuCallbackSink<KethControlPipeCmdReceivedCallback>
{
    // Only CMD_NOTIFY_INFO is marked handled; every other frame is recorded but left to the pipe's
    // own handling.
    KuEmpty onCallback(const KethControlPipeCmdReceivedCallback& record) override
    {
        codes.push_back(record.frame->getCode());
        lengths.push_back(record.frame->payload.getLength());
        if (record.frame->getCode() == CMD_NOTIFY_INFO)
            *record.handled = true;
        return KuEmpty{};
    }
    std::vector<uint32_t> codes;
    std::vector<uint32_t> lengths;
};

// Polls until the condition holds or a bound of polls passed (each pass sleeps 1 ms).
template <class Condition>
bool pollUntil(KethControlPipe& pipe, Condition condition, int rounds = zeltest::HANG_GUARD_MS)
{
    // The condition is checked before each pass and once more after the last, so a condition that
    // turns true during the final pass still counts as success.
    for (int i = 0; i < rounds && !condition(); ++i) {
        pipe.process();
        kuSleep(1);
    }
    return condition();
}

class PipeAgainstServer : public ::testing::Test
{
protected:
    // Starts the server with the plan, connects and performs the handshake.
    void open(const EthCameraServer::FaultPlan& plan = {})
    {
        server->setFaultPlan(plan);
        // CMD_STOP is answered with an error frame of code 0 and text "ok", which the pipe takes
        // as success. CMD_INIT replies with 8 bytes.
        server->setHandler(CMD_STOP, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
            out.push_back(EthCameraServer::errorFrame(request.tan, 0, "ok"));
        });
        server->setHandler(CMD_INIT, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
            out.push_back(EthCameraServer::Frame{CMD_REPLY_INIT, request.tan, {1, 0, 1, 0, 0, 0, 1, 0}});
        });
        // Port 0 lets the system pick a free port, which getPort reads back for the connect.
        server->start("127.0.0.1", 0);
        socket = eth.createTcpSocket(0);
        eth.connect(socket, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->getPort()))
            .checkPending();
        // The pipe numbers its requests without the high bit, so the version frame takes tan 1 and
        // the first later request takes tan 2.
        pipe = std::make_unique<KethControlPipe>(eth, uint32_t(socket), false);
        pipe->setCmdNameFunction(&eCmdToString);
        pipe->connect(&recorder);
        pipe->sendCmd(CMD_NOTIFY_VERSION, u32Payload(0x00020007));
        // The wait is for the server's own version frame, sent with the server's first tan,
        // 0x80000001.
        greeting = pipe->waitForCmd(0x80000001, CMD_NOTIFY_VERSION);
    }

    void TearDown() override
    {
        // The pipe goes first because it works on the socket. socket is reset to 0 so that a
        // test's own TearDown call, followed by gtest's, does not close it twice.
        pipe.reset();
        server->stop();
        if (socket != 0)
            eth.closeSocket(socket);
        socket = 0;
    }

    LevelLogCapture log;
    // Held by pointer so a test can build a fresh server between cases.
    std::unique_ptr<EthCameraServer> server = std::make_unique<EthCameraServer>();
    KethInterface eth{KhwDeviceKey()};
    int socket = 0;
    std::unique_ptr<KethControlPipe> pipe;
    Recorder recorder;
    CmdFrame greeting;
};

TEST_F(PipeAgainstServer, Handshake)
{
    open();
    EXPECT_EQ(greeting.getCode(), uint32_t(CMD_NOTIFY_VERSION));
    EXPECT_EQ(greeting.getTan(), 0x80000001u);
    ASSERT_EQ(greeting.payload.getLength(), 4u);
    EXPECT_EQ(readU32(greeting.payload.getConstPtr()), 0x00020007u);
    EXPECT_NE(greeting.transferId, 0u);
    EXPECT_TRUE(pollUntil(*pipe, [&] { return server->getCounters().clientVersion == 0x00020007u; }));
    EXPECT_EQ(server->getCounters().handshakeErrors, 0u);
}

// Payloads longer than the small recycled blocks (an image reply's chunk words) take blocks that
// go back when the last view of the frame is gone and serve the next such payload.
TEST_F(PipeAgainstServer, LongPayloadBlockServesTheNextFrame)
{
    open();
    // 3000 bytes of text make the reply payload longer than the small blocks, so it is taken from
    // KethPayloadAllocator.
    constexpr uint32_t textLength = 3000;
    server->setHandler(CMD_STOP, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
        out.push_back(EthCameraServer::errorFrame(request.tan, 0, std::string(textLength, 'w')));
    });
    KethPayloadAllocator& blocks = KethPayloadAllocator::instance();
    const auto askOnce = [&] {
        const CmdFrame reply = pipe->sendCmdWaitReply(CMD_STOP, KuDataBuffer<unsigned char>(), true);
        EXPECT_EQ(reply.getCode(), uint32_t(CMD_NOTIFY_ERROR));
        EXPECT_GT(reply.payload.getLength(), textLength);
        EXPECT_EQ(reply.payload.getAllocator(), &blocks);
        return std::pair{reply.payload.getConstPtr(), reply.payload.getLength()};
    };
    // The first reply is gone once askOnce returns, so its block goes back to the cache. The next
    // reply of the same length reuses that very block, and the cached count is unchanged
    // afterwards.
    const auto [first, length] = askOnce();
    const size_t kept = blocks.getCachedBlocks(length);
    EXPECT_GE(kept, 1u);
    const auto [second, secondLength] = askOnce();
    EXPECT_EQ(second, first);
    EXPECT_EQ(secondLength, length);
    EXPECT_EQ(blocks.getCachedBlocks(length), kept);
    // Short payloads stay with the general heap's small blocks.
    const CmdFrame shortReply = pipe->waitReply(pipe->sendCmd(CMD_INIT, KuDataBuffer<unsigned char>(), 1));
    EXPECT_EQ(shortReply.payload.getLength(), 8u);
    EXPECT_EQ(shortReply.payload.getAllocator(), nullptr);
}

TEST(KethControlPipeTans, WrapSkipsZero)
{
    KethInterface eth{KhwDeviceKey()};
    // Only the pipe's tan counter is exercised; the socket is never connected.
    const int socket = eth.createTcpSocket(5);
    const struct
    {
        bool flag;
        uint32_t last, next;
    } cases[] = {{false, 0, 1}, {false, 0x7FFFFFFF, 1}, {false, 41, 42},
                 {true, 0, 0x80000001}, {true, 0xFFFFFFFF, 0x80000001}, {true, 0x80000041, 0x80000042}};
    for (const auto& c : cases) {
        KethControlPipe pipe(eth, uint32_t(socket), c.flag);
        pipe.setLastTan(c.last);
        EXPECT_EQ(pipe.newTan(), c.next) << std::hex << c.last;
    }
}

TEST_F(PipeAgainstServer, PlainCommandFinishesOnTheAnswer)
{
    open();
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>(), 1);
    EXPECT_EQ(transfer.waitForErrorCode(), 0u);
    const CmdFrame reply = KethControlPipe::waitReply(transfer);
    EXPECT_EQ(reply.getCode(), uint32_t(CMD_NOTIFY_ERROR));
    EXPECT_EQ(reply.transferId, transfer.getTransferId());
    // Once the reply is in, no request is left awaited.
    EXPECT_EQ(pipe->getAwaitedCount(), 0u);
}

TEST_F(PipeAgainstServer, UnansweredCommandTimesOut)
{
    open();
    // An empty handler leaves the command unanswered, so the 100 ms default time-out ends it with
    // KxHwTransferTimeout. The log names the reply that was awaited.
    server->setHandler(CMD_STOP, [](const EthCameraServer::Frame&, std::vector<EthCameraServer::Frame>&) {});
    pipe->setDefaultTransferTimeoutMs(100);
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    EXPECT_THROW(transfer.checkPending(), KxHwTransferTimeout);
    EXPECT_NE(log.find("KethControlPipe::testIOSuccess timeout: reply CMD_NOTIFY_ERROR of tan 0x"), "");
}

TEST_F(PipeAgainstServer, UnknownCommandAnswerMeetsThePolicy)
{
    open();
    // No handler: the server answers code 2; the default policy throws it at the dispatch.
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_FILE_CLOSE, KuDataBuffer<unsigned char>());
    try {
        transfer.checkPending();
        ADD_FAILURE();
    } catch (const KxHwDeviceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("received ERROR 2: unknown command", 0), 0u) << error.what();
    }
    // wait still reports the transfer as finished after the throw.
    EXPECT_TRUE(transfer.wait());
}

TEST_F(PipeAgainstServer, ServerPingsAndHearsPingsWhenIdle)
{
    // Both sides ping every 30 ms. The poll runs until the server has received at least one ping
    // and sent at least one.
    server->setPingIntervalMs(30);
    open();
    pipe->setPingIntervalMs(30);
    EXPECT_TRUE(pollUntil(*pipe, [&] { return server->getCounters().pingsReceived >= 1u && server->getCounters().pingsSent >= 1u; }));
    EXPECT_GE(server->getCounters().pingsSent, 1u);
    EXPECT_FALSE(pipe->isBroken());
}

TEST_F(PipeAgainstServer, DesynchronisedReplies)
{
    const struct
    {
        EthCameraServer::eReplyFault fault;
        uint32_t code;
        uint32_t error;
        const char* line;
    } cases[] = {
        {EthCameraServer::REPLY_WRONG_CODE, CMD_INIT, 9, "KethControlPipe::notifyReplyReceived received CMD_REPLY_START, expected CMD_REPLY_INIT, tan 0x"},
        {EthCameraServer::REPLY_SHORT_ERROR, CMD_STOP, 1, "KethControlPipe::notifyReplyReceived malformed CMD_NOTIFY_ERROR of 4 bytes dropped"},
        {EthCameraServer::REPLY_WRONG_TAN, CMD_STOP, 5, "KethControlPipe::testIOSuccess timeout: reply"},
    };
    for (const auto& c : cases) {
        // Worked pairs: a reply with the wrong code ends the request with 9, and a 4-byte error
        // payload is dropped and gives 1. A reply under the wrong tan is never matched, so the
        // time-out ends it with 5.
        SCOPED_TRACE(c.fault);
        EthCameraServer::FaultPlan plan;
        plan.reply = c.fault;
        // TearDown closes the previous round's pipe and socket before the fresh server is built.
        TearDown();
        server = std::make_unique<EthCameraServer>();
        open(plan);
        // A short time-out only where it is the expected end (5); the others end by their reply.
        pipe->setDefaultTransferTimeoutMs(c.error == 5 ? 100.0f : float(zeltest::HANG_GUARD_MS));
        // Policy 2 only logs unexpected frames, so a misplaced reply cannot throw out of the wait.
        pipe->setUnknownCmdPolicy(2);
        const KhwSingleTransfer transfer = pipe->sendCmd(c.code, KuDataBuffer<unsigned char>(), 1);
        EXPECT_EQ(transfer.waitForErrorCode(), c.error);
        EXPECT_NE(log.find(c.line), "");
    }
}

TEST_F(PipeAgainstServer, SecondReplyIsAnError)
{
    EthCameraServer::FaultPlan plan;
    plan.reply = EthCameraServer::REPLY_TWICE;
    open(plan);
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    // Both replies are read by one poll that does not complete the request in between.
    // The greeting and both replies are in the socket before the pipe reads.
    while (server->getCounters().writesDone < 3u)
        kuSleep(1);
    pipe->process();
    EXPECT_EQ(transfer.waitForErrorCode(), 1u);
    EXPECT_NE(log.find("KethControlPipe::notifyReplyReceived multiple replies for CMD_NOTIFY_ERROR, tan 0x2"),
              "");
}

TEST_F(PipeAgainstServer, CutEndsWaitingRequests)
{
    // Each round cuts the connection after two frames, by close or by reset. Either way the
    // waiting request throws KxIoError, the pipe and the interface report the loss, and the
    // request ends with 8.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        EthCameraServer::FaultPlan plan;
        plan.cutAfterFrames = 2; // the version, then the command
        plan.cutWithReset = reset;
        TearDown();
        server = std::make_unique<EthCameraServer>();
        server->setHandler(CMD_STOP, [](const EthCameraServer::Frame&, std::vector<EthCameraServer::Frame>&) {});
        open(plan);
        // open installs the replying CMD_STOP handler, so the silent one is set again after it;
        // the cut then arrives with no reply before it.
        server->setHandler(CMD_STOP, [](const EthCameraServer::Frame&, std::vector<EthCameraServer::Frame>&) {});
        const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
        EXPECT_THROW(transfer.checkPending(), KxIoError);
        EXPECT_TRUE(pipe->isBroken());
        EXPECT_TRUE(eth.isDeviceRemoved());
        EXPECT_EQ(transfer.waitForErrorCode(), 8u);
        EXPECT_NE(log.find("KethControlPipe::processIncomingCmds connection broken, error: "), "");
    }
}

TEST_F(PipeAgainstServer, BadMagicBreaksThePipe)
{
    EthCameraServer::FaultPlan plan;
    plan.garbage = EthCameraServer::GARBAGE_BAD_MAGIC;
    open(plan);
    // The bad magic ends the read with a device error and breaks the pipe, and the request ends
    // with 8 as it does on a cut.
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    try {
        transfer.checkPending();
        ADD_FAILURE();
    } catch (const KxHwDeviceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("KethControlPipe command read: invalid format", 0), 0u) << error.what();
    }
    EXPECT_TRUE(pipe->isBroken());
    EXPECT_EQ(transfer.waitForErrorCode(), 8u);
}

TEST_F(PipeAgainstServer, RandomBytesBreakThePipe)
{
    EthCameraServer::FaultPlan plan;
    plan.garbage = EthCameraServer::GARBAGE_RANDOM;
    open(plan);
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    EXPECT_THROW(transfer.checkPending(), KxIoError);
    EXPECT_TRUE(pipe->isBroken());
}

TEST_F(PipeAgainstServer, HugeLengthIsCutAndTheExcessDiscarded)
{
    // One byte too many, and an excess that holds a whole frame of its own.
    for (uint32_t declared : {0x100000u, 0x100000u + 16 + 8}) {
        SCOPED_TRACE(declared);
        TearDown();
        server = std::make_unique<EthCameraServer>();
        recorder.codes.clear();
        recorder.lengths.clear();
        LevelLogCapture local;
        EthCameraServer::FaultPlan plan;
        plan.garbage = EthCameraServer::GARBAGE_HUGE_LENGTH;
        plan.hugeLength = declared;
        open(plan);
        // The pipe reads 0xFFFFF bytes of the oversized CMD_NOTIFY_INFO, discards the rest, then
        // finds the CMD_STOP reply. With 0x100000 + 24, the excess is 25 bytes: 1 plus a 16 + 8
        // byte frame. That frame must be skipped, not dispatched, so the recorder sees one frame
        // only.
        const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>(), 1);
        EXPECT_EQ(transfer.waitForErrorCode(), 0u);
        EXPECT_EQ(KethControlPipe::waitReply(transfer).getCode(), uint32_t(CMD_NOTIFY_ERROR));
        ASSERT_EQ(recorder.codes.size(), 1u);
        EXPECT_EQ(recorder.codes[0], uint32_t(CMD_NOTIFY_INFO));
        EXPECT_EQ(recorder.lengths[0], 0xFFFFFu);
        EXPECT_EQ(local.levelOf("KethControlPipe command read: payload of " + std::to_string(declared) +
                                " bytes cut to 1048575"),
                  KULOG_WARNING);
        EXPECT_FALSE(pipe->isBroken());
    }
}

TEST_F(PipeAgainstServer, AfterShutdownSendsFailAtOnce)
{
    open();
    // The client's version frame may still be on its way to the server.
    for (int i = 0; i < zeltest::HANG_GUARD_MS && server->getCounters().framesReceived == 0; ++i)
        kuSleep(1);
    // After shutdown, a send fails at once with 15. Even with a 1 ms ping interval nothing more is
    // sent: processIncomingCmds returns false and the server's received count stays put.
    pipe->shutdown();
    EXPECT_TRUE(pipe->isBroken());
    const uint32_t framesBefore = server->getCounters().framesReceived;
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
    EXPECT_EQ(transfer.waitForErrorCode(), 15u);
    pipe->setPingIntervalMs(1);
    kuSleep(5);
    EXPECT_FALSE(pipe->processIncomingCmds());
    kuSleep(20);
    EXPECT_EQ(server->getCounters().framesReceived, framesBefore);
}

// The one test of the protocol's real header time-out: a peer silent for more than 5000 ms. The
// silence outlasts the hang guard, so that no late ping can arrive before a slow poll sees the time-out.
TEST_F(PipeAgainstServer, SilenceOverFiveSecondsBreaksThePipe)
{
    EthCameraServer::FaultPlan plan;
    // The server stays silent for twice the hang guard, so only the pipe's header time-out can end
    // the loop. The loop makes up to HANG_GUARD_MS passes of at least 1 ms each.
    plan.silenceMs = 2 * zeltest::HANG_GUARD_MS;
    open(plan);
    const auto start = std::chrono::steady_clock::now();
    bool thrown = false;
    for (int i = 0; i < zeltest::HANG_GUARD_MS && !thrown; ++i) {
        try {
            pipe->process();
        } catch (const KxIoError& error) {
            thrown = true;
            EXPECT_NE(std::string(error.what()).find("time out"), std::string::npos) << error.what();
        }
        kuSleep(1);
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(pipe->isBroken());
    // The break must come no earlier than about 5 s; 4900 ms leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(log.levelOf("KethControlPipe::processIncomingCmds connection broken, error: "), KULOG_ERROR);
}

TEST_F(PipeAgainstServer, UnknownNotificationMeetsEachPolicy)
{
    const struct
    {
        uint32_t policy;
        bool throws;
        int level;
        bool answered;
    } cases[] = {{0, true, 0, false}, {1, false, KULOG_ERROR, true}, {2, false, KULOG_WARNING, false}};
    const std::string text = "KethControlPipe::dispatchCmd received unknown command " + std::to_string(0x200000CB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        TearDown();
        server = std::make_unique<EthCameraServer>();
        LevelLogCapture local;
        open();
        server->setHandler(CMD_STOP, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
            // The unknown notification is sent ahead of the reply, so it is dispatched while the
            // request waits; the request itself still ends with 0 in every case.
            out.push_back(EthCameraServer::Frame{CMD_NOTIFY_SOFT_TRIGGER, 0x80000005, {}});
            out.push_back(EthCameraServer::errorFrame(request.tan, 0, "ok"));
        });
        pipe->setUnknownCmdPolicy(c.policy);
        const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>());
        if (c.throws) {
            try {
                transfer.checkPending();
                ADD_FAILURE();
            } catch (const KxHwDeviceError& error) {
                EXPECT_EQ(std::string(error.what()).rfind(text, 0), 0u) << error.what();
            }
        }
        EXPECT_EQ(transfer.waitForErrorCode(), 0u);
        EXPECT_EQ(local.levelOf(text), c.level);
        // Looks for the client's answer: a CMD_NOTIFY_ERROR under the notification's tan whose
        // first word is 2.
        const auto answered = [&] {
            for (const auto& frame : server->getReceivedFrames())
                if (frame.code == CMD_NOTIFY_ERROR && frame.tan == 0x80000005 && frame.payload.size() >= 8 &&
                    readU32(frame.payload.data()) == 2)
                    return true;
            return false;
        };
        if (c.answered)
            EXPECT_TRUE(pollUntil(*pipe, answered));
        else
            EXPECT_FALSE(answered());
    }
}

TEST_F(PipeAgainstServer, QueuedFramesWaitForProcessQueuedCmds)
{
    open();
    server->setHandler(CMD_STOP, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
        out.push_back(EthCameraServer::Frame{CMD_NOTIFY_INFO, 0x80000007, {2, 'h', 'i'}});
        out.push_back(EthCameraServer::errorFrame(request.tan, 0, "ok"));
    });
    // In dispatch mode 2, the notification and the reply both wait in the queue, unseen by the
    // recorder, until processQueuedCmds. processQueuedCmds returns false once nothing is left.
    pipe->setDefaultDispatchMode(2);
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>(), 2);
    EXPECT_EQ(transfer.waitForErrorCode(), 0u);
    EXPECT_TRUE(recorder.codes.empty());
    EXPECT_EQ(pipe->getQueuedCount(), 2u);
    EXPECT_TRUE(pipe->processQueuedCmds());
    EXPECT_EQ(recorder.codes, (std::vector<uint32_t>{CMD_NOTIFY_INFO, CMD_NOTIFY_ERROR}));
    EXPECT_FALSE(pipe->processQueuedCmds());
}

// Two frames that arrive together: the reply a caller waits for and a notification right behind
// it. Once the reply is handled, any poll of the interface (another transfer's wait, a write's
// check) completes the notification's read, and its socket then shows nothing more. A waiter must
// not sleep while the pipe holds that frame: the pipe's next deadline is now, so any wait built on
// it ends at once and the next processing hands the frame on.
TEST_F(PipeAgainstServer, AFrameReadBehindAReplyEndsEveryWaitAtOnce)
{
    open();
    // No ping, no request deadline soon: only the held frame can make a wait end early.
    pipe->setPingIntervalMs(3600e3f);
    pipe->setDefaultTransferTimeoutMs(float(zeltest::HANG_GUARD_MS));
    server->setHandler(CMD_STOP, [](const EthCameraServer::Frame& request, std::vector<EthCameraServer::Frame>& out) {
        out.push_back(EthCameraServer::errorFrame(request.tan, 0, "ok"));
        out.push_back(EthCameraServer::Frame{CMD_NOTIFY_INFO, 0x80000007, {2, 'h', 'i'}});
    });
    const KhwSingleTransfer transfer = pipe->sendCmd(CMD_STOP, KuDataBuffer<unsigned char>(), 1);
    ASSERT_EQ(transfer.waitForErrorCode(), 0u);
    ASSERT_TRUE(recorder.codes.empty());
    // The interface alone runs the notification's reads to their end, as a poll for anything else
    // does; the pipe is not asked.
    const auto due = [&] { return pipe->getNextDeadline() <= kuPerformanceCounter(); };
    bool held = false;
    // Up to 5000 polls of the interface alone, 1 ms apart, until the pipe's next deadline falls
    // due.
    for (int round = 0; round < 5000 && !held; ++round) {
        eth.testAll();
        held = due();
        if (!held)
            kuSleep(1);
    }
    ASSERT_TRUE(held) << "the pipe holds the notification it read, yet its next deadline is "
                      << double(pipe->getNextDeadline() - kuPerformanceCounter()) / 1e9 << " s away";
    EXPECT_TRUE(recorder.codes.empty());
    // The interface's own wait, bounded by that deadline, returns without sleeping for the ping.
    EXPECT_TRUE(eth.waitForEvents(nullptr, 0, pipe->getNextDeadline()));
    pipe->process();
    EXPECT_EQ(recorder.codes, std::vector<uint32_t>{CMD_NOTIFY_INFO});
    // Once the held frame is handed on, the next deadline is no longer due.
    EXPECT_FALSE(due());
}

TEST(KethControlPipeTimeouts, EachLayerTakesOnlyItsOwnTransfers)
{
    KethInterface eth{KhwDeviceKey()};
    const int socket = eth.createTcpSocket(5);
    KethControlPipe pipe(eth, uint32_t(socket), false);
    // A pipe-level request awaiting CMD_REPLY_INIT under tan 7.
    const KhwSingleTransfer request = pipe.expectReply(7, CMD_REPLY_INIT, 1);
    // Each layer's setTransferTimeoutMs refuses the other layer's transfers: the interface rejects
    // a pipe request, and the pipe rejects a UDP receive.
    try {
        KethInterface::setTransferTimeoutMs(request, 10.0f);
        ADD_FAILURE();
    } catch (const KxBase& error) {
        EXPECT_STREQ(error.what(), "KethInterface::setTransferTimeoutMs wrong transfer type");
    }
    const int udp = eth.createUdpSocket(0);
    KuDataBuffer<unsigned char> buffer(4);
    const KhwSingleTransfer receive = eth.receive(udp, &buffer);
    try {
        KethControlPipe::setTransferTimeoutMs(receive, 10.0f);
        ADD_FAILURE();
    } catch (const KxBase& error) {
        EXPECT_STREQ(error.what(), "KethControlPipe::setTransferTimeoutMs wrong transfer type");
    }
    // No deadline: the request stays awaited until the pipe is shut down, then ends aborted.
    KethControlPipe::setTransferTimeoutMs(request, 0.0f);
    EXPECT_EQ(request.getInfo()->finishTime, 0);
    pipe.shutdown();
    EXPECT_EQ(request.waitForErrorCode(), 8u);
    // The UDP receive is cancelled and waited for, so it has ended before the interface is
    // destroyed.
    receive.cancel();
    receive.wait();
}

TEST_F(PipeAgainstServer, SendCmdWaitReplyReturnsTheReply)
{
    open();
    const CmdFrame reply = pipe->sendCmdWaitReply(CMD_INIT, KuDataBuffer<unsigned char>(), true);
    EXPECT_EQ(reply.getCode(), uint32_t(CMD_REPLY_INIT));
    ASSERT_EQ(reply.payload.getLength(), 8u);
    EXPECT_EQ(reply.payload[2], 1);
    // An error answer meets the error policy when asked to.
    EXPECT_THROW(pipe->sendCmdWaitReply(CMD_GET_LUT, KuDataBuffer<unsigned char>(), true), KxHwDeviceError);
    // With false, the same error reply comes back as the returned frame instead of being thrown.
    const CmdFrame error = pipe->sendCmdWaitReply(CMD_GET_LUT, KuDataBuffer<unsigned char>(), false);
    EXPECT_EQ(error.getCode(), uint32_t(CMD_NOTIFY_ERROR));
    // Replies kept for their waiter reach the sinks only through that check.
    EXPECT_EQ(recorder.codes, std::vector<uint32_t>{CMD_NOTIFY_ERROR});
}

} // namespace
