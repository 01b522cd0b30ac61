/*
 * Runs the camera command protocol over one socket of a KethInterface. Each write whose tan
 * carries this side's flag, and whose code expects an answer, becomes a tTransfer in m_awaited. A
 * single AsyncReadCmd reads each incoming header, payload and any excess. processIncomingCmds
 * hands each complete frame to handleReceivedFrame, which matches it to a request by tan and then
 * dispatches it, queues it or keeps it for the caller, according to the mode. testIOSuccess drives
 * the reading, times requests out and finishes them through completeRequest, which merges the
 * write's and the reply's results into the request's record. A failure of the reader marks the
 * pipe broken for good, and shutdown then cancels and drains whatever is left.
 */
#include "ethernet/kethcontrolpipe.h"

#include "ethernet/kethpayloadallocator.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "hardware/kxhwdeviceerror.h"

#include <algorithm>
#include <cmath>

using namespace KethCamProtocol;

namespace {

// Values stored in a record's errorCode: 5 on a request timeout, 8 for a request finished without
// its reply, 9 for a reply of the wrong code, 15 for I/O on a broken pipe.
constexpr uint32_t GENERIC_ERROR = 1;
constexpr uint32_t TIMEOUT_ERROR = 5;
constexpr uint32_t ABORTED_ERROR = 8;
constexpr uint32_t INVALID_ARGUMENT_ERROR = 9;
constexpr uint32_t CONNECTION_ABORTED_ERROR = 15;
// Excess payload beyond the clamp is read in pieces of this size.
constexpr uint32_t DISCARD_CHUNK = 0x10000;

} // namespace

// ---- reader ----

KethControlPipe::AsyncReadCmd::AsyncReadCmd(KethControlPipe* owner, float timeoutMs)
    : pipe(owner), readTimeoutMs(timeoutMs)
{
    // A broken pipe gets a transfer that has already failed instead of a socket read, so the new
    // reader ends at once without touching the socket.
    if (pipe->m_broken)
        headerRead = KhwSingleTransfer(false, CONNECTION_ABORTED_ERROR);
    else
        headerRead = pipe->m_interface->readAll(int(pipe->m_socketId), &frame.header);
    // Only the header read gets this timeout; the payload and discard reads started later get none
    // here.
    KethInterface::setTransferTimeoutMs(headerRead, readTimeoutMs);
    headerRead.connectFinished(this);
}

KethControlPipe::AsyncReadCmd::AsyncReadCmd(const CmdFrame& received) : frame(received) {}

bool KethControlPipe::AsyncReadCmd::isComplete() const
{
    // Until the header is in, the payload and discard reads have not been started.
    if (!headerRead.isFinished())
        return false;
    if (malformed)
        throw KxHwDeviceError("KethControlPipe command read: invalid format", pipe->getDeviceKey(), *headerRead.getInfo());
    // The discardRemaining test covers the gap between chunks: with 0x18000 excess bytes, the
    // first 0x10000 chunk can finish while 0x8000 bytes still wait for onCallback to start the
    // second chunk.
    return payloadRead.isFinished() && discardRead.isFinished() && discardRemaining == 0;
}

KuEmpty KethControlPipe::AsyncReadCmd::onCallback(const KhwSingleTransferFinishedCallback& record)
{
    const KhwSingleTransferInfo* info = record.sender;
    // A failed or cancelled read starts nothing more; its failure stays on its own record.
    if (!info->success || info->cancelled)
        return KuEmpty{};
    // The record pointer tells the header's completion apart from that of a payload read or a
    // discard chunk.
    if (info == headerRead.getInfo().get()) {
        // Raised by isComplete, inside the pipe's own reading, so that any poll of the interface
        // may complete the read without the failure escaping past the broken-connection handling.
        if (!isValidHeader(frame.header.getConstPtr(), info->bytesTransferred)) {
            malformed = true;
            return KuEmpty{};
        }
        const uint32_t declared = frame.getLength();
        const uint32_t length = payloadReadLength(declared);
        // The payload buffer gets the clamped length; the rest of the declared length is counted
        // here and skipped after the payload.
        discardRemaining = payloadExcess(declared);
        if (discardRemaining)
            kuLogW.printf("KethControlPipe command read: payload of %u bytes cut to %u, the rest is discarded",
                          declared, length);
        // Longer payloads (an image reply's chunk words, every frame) take blocks that are kept
        // for the next one.
        frame.payload = KuDataBuffer<unsigned char>(
            length, length > KuRecycling::kMaxBytes ? &KethPayloadAllocator::instance() : nullptr);
        // A zero-length payload starts no read, so no later callback arrives for this frame.
        if (length) {
            payloadRead = pipe->m_interface->readAll(int(pipe->m_socketId), &frame.payload);
            payloadRead.connectFinished(this);
        }
    } else if (discardRemaining) {
        // Each finished payload read or discard chunk starts the next chunk while excess remains,
        // so the next header read begins at a frame boundary.
        startDiscard();
    }
    return KuEmpty{};
}

void KethControlPipe::AsyncReadCmd::startDiscard()
{
    // 0x25000 excess bytes are read as 0x10000, 0x10000, then 0x5000.
    const uint32_t count = std::min(discardRemaining, DISCARD_CHUNK);
    discardRemaining -= count;
    // A fresh buffer for each chunk; its content is never looked at.
    discardBuffer = KuDataBuffer<unsigned char>(count);
    discardRead = pipe->m_interface->readAll(int(pipe->m_socketId), &discardBuffer);
    discardRead.connectFinished(this);
}

// ---- construction ----

KethControlPipe::tTransfer::tTransfer(KethControlPipe* pipe, const KuDataBuffer<unsigned char>* frame,
                                      KhwSingleTransfer socketWrite, uint32_t frameTan, uint32_t expected,
                                      uint32_t mode)
    : tBaseTransferDescriptor(pipe, frame, nullptr), write(std::move(socketWrite)), tan(frameTan),
      expectedCode(expected), dispatchMode(mode)
{
}

// A pipe numbering with the tan flag waits on headers without a timeout (0); otherwise each header
// read gets 5000 ms.
KethControlPipe::KethControlPipe(KethInterface& ethInterface, uint32_t socketId, bool tanFlag)
    : KhwBaseIoManager("KethControlPipe", ethInterface.getDeviceKey()), m_interface(&ethInterface),
      m_socketId(socketId), m_tanFlag(tanFlag), m_readTimeoutMs(tanFlag ? 0.0f : 5000.0f)
{
}

KethControlPipe::~KethControlPipe()
{
    try {
        // Errors are swallowed because a destructor must not throw; requests still listed are then
        // freed without being completed.
        shutdown();
    } catch (...) {
    }
    disconnectAllSinks();
    m_awaited.clear();
}

std::string KethControlPipe::getCmdName(uint32_t code) const
{
    try {
        // A name function may throw for a code it does not know; the default name is used then.
        return m_cmdName(code);
    } catch (...) {
        return kethDefaultCmdName(code);
    }
}

uint32_t KethControlPipe::newTan()
{
    const uint32_t flag = m_tanFlag ? TAN_FLAG : 0;
    // The low 31 bits never come out 0, because write treats tan 0 as a frame to await nothing
    // for. Example with the flag set: m_tan 0xFFFFFFFF wraps to 0, which gives 0x80000000; that
    // has zero low bits, so the loop gives 0x80000001.
    do
        m_tan = ((m_tan + 1) & ~TAN_FLAG) | flag;
    while ((m_tan & ~TAN_FLAG) == 0);
    return m_tan;
}

// ---- sending ----

void KethControlPipe::setDeadline(KhwSingleTransferInfo& info, double ms) const
{
    // A finish time of 0 means no deadline for isExpired and getNextDeadline.
    if (ms == 0.0) {
        info.finishTime = 0;
        return;
    }
    // At a 10 MHz frequency, 5000 ms adds 50,000,000 ticks.
    info.finishTime = kuPerformanceCounter() +
                      int64_t(std::trunc(ms * double(m_deadlineClock.getFrequency()) / 1000.0));
}

bool KethControlPipe::isExpired(const KhwSingleTransferInfo& info) const
{
    // Expired only strictly after the deadline tick.
    return info.finishTime != 0 && kuPerformanceCounter() > info.finishTime;
}

KhwSingleTransfer KethControlPipe::await(const KuDataBuffer<unsigned char>* frame, KhwSingleTransfer socketWrite,
                                         uint32_t tan, uint32_t expected, uint32_t mode)
{
    auto request = std::make_unique<tTransfer>(this, frame, std::move(socketWrite), tan, expected, mode);
    // The deadline starts now and covers both the write and the reply.
    setDeadline(*request->getInfo(), m_transferTimeoutMs);
    // The returned handle shares the record with the descriptor that m_awaited now owns.
    const KhwSingleTransfer result(*request);
    m_awaited.push_back(std::move(request));
    return result;
}

KhwSingleTransfer KethControlPipe::write(const KuDataBuffer<unsigned char>& frame, uint32_t dispatchMode)
{
    KhwSingleTransfer sent;
    if (m_broken) {
        // The failed write still goes through await below, so completeRequest copies code 15 into
        // the request.
        sent = KhwSingleTransfer(false, CONNECTION_ABORTED_ERROR);
    } else {
        sent = m_interface->writeAll(int(m_socketId), &frame);
        KethInterface::setTransferTimeoutMs(sent, m_transferTimeoutMs);
    }
    // Every write restarts the ping interval, pings and writes on a broken pipe included.
    m_sendStopwatch.restart();
    // The code sits at header bytes 4..7 and the tan at bytes 8..11.
    const uint32_t code = readU32(frame.getConstPtr() + 4);
    const uint32_t tan = readU32(frame.getConstPtr() + 8);
    // Frames with tan 0, and frames under a peer's tan (such as replies made by sendReply), are
    // not awaited.
    if (tan == 0 || ((tan & TAN_FLAG) != 0) != m_tanFlag)
        return sent;
    const uint32_t expected = expectedReplyCode(code);
    // A zero expected code marks a notification: nothing will answer it.
    if (expected == 0)
        return sent;
    return await(&frame, sent, tan, expected, dispatchMode);
}

KhwSingleTransfer KethControlPipe::sendCmd(const uint32_t& code, const KuDataBuffer<unsigned char>& payload,
                                           uint32_t dispatchMode, uint32_t* tanOut)
{
    const uint32_t tan = newTan();
    // Lets a caller pair the tan with a later expectReply or waitForCmd.
    if (tanOut)
        *tanOut = tan;
    return write(encodeFrame(code, tan, payload), dispatchMode);
}

KhwSingleTransfer KethControlPipe::sendReply(const uint32_t& code, const CmdFrame& request,
                                             const KuDataBuffer<unsigned char>& payload)
{
    // A reply reuses the request's tan; a request with tan 0 gets a fresh one.
    const uint32_t tan = request.getTan() != 0 ? request.getTan() : newTan();
    return write(encodeFrame(code, tan, payload), 0);
}

KethControlPipe::CmdFrame KethControlPipe::sendCmdWaitReply(const uint32_t& code,
                                                            const KuDataBuffer<unsigned char>& payload,
                                                            bool checkError)
{
    // Mode 1 keeps the reply from the sinks. With checkError, an error reply is passed to
    // dispatchCmd, so the error-received policy can throw, log or answer it.
    const CmdFrame reply = waitReply(sendCmd(code, payload, 1));
    if (checkError && reply.getCode() == CMD_NOTIFY_ERROR)
        dispatchCmd(reply);
    return reply;
}

KhwSingleTransfer KethControlPipe::expectReply(uint32_t tan, uint32_t expectedCode, uint32_t dispatchMode)
{
    // Waits for a frame the peer sends under a known tan, with no write of this pipe.
    return await(nullptr, KhwSingleTransfer(), tan, expectedCode, dispatchMode);
}

KethControlPipe::CmdFrame KethControlPipe::waitForCmd(uint32_t tan, uint32_t expectedCode)
{
    return waitReply(expectReply(tan, expectedCode, 1));
}

KethControlPipe::CmdFrame KethControlPipe::waitReply(const KhwSingleTransfer& transfer)
{
    // When the request finished without a matched frame, userData holds no reader and the all-zero
    // frame comes back.
    transfer.checkPending();
    const KuVariant& data = transfer.getUserData();
    if (!data.isType<AsyncReadCmd>()) {
        static const CmdFrame empty;
        return empty;
    }
    const AsyncReadCmd& reader = data.getcr<AsyncReadCmd>();
    // A failed read of the matched frame is raised here rather than returned as a frame.
    reader.headerRead.checkPending();
    return reader.frame;
}

void KethControlPipe::setTransferTimeoutMs(KhwSingleTransfer transfer, float ms)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    // Only a transfer that is still pending gets a new deadline.
    if (info.finished || info.cancelled)
        return;
    auto* pipe = dynamic_cast<KethControlPipe*>(info.manager);
    if (!pipe)
        throw KxBase("KethControlPipe::setTransferTimeoutMs wrong transfer type");
    pipe->setDeadline(info, ms);
}

void KethControlPipe::keepFirstReply(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    // Only a request of this pipe that is still pending is marked.
    if (info.finished || !dynamic_cast<KethControlPipe*>(info.manager))
        return;
    if (auto* request = dynamic_cast<tTransfer*>(getDescriptor(transfer)))
        request->keepsFirstReply = true;
}

// ---- receiving ----

bool KethControlPipe::readerComplete() const
{
    // A null reader counts as complete, so the first processing handles an empty frame, which is
    // ignored, and starts the first reader.
    return !m_reader || m_reader->isComplete();
}

void KethControlPipe::startReader()
{
    m_reader = std::make_unique<AsyncReadCmd>(this, m_readTimeoutMs);
}

bool KethControlPipe::notifyReplyReceived(AsyncReadCmd& reader, uint32_t& dispatchMode)
{
    CmdFrame& frame = reader.frame;
    const uint32_t tan = frame.getTan();
    const uint32_t code = frame.getCode();
    // The list is oldest first, so with duplicate tans the oldest request wins.
    auto it = std::find_if(m_awaited.begin(), m_awaited.end(),
                           [tan](const std::unique_ptr<tTransfer>& request) { return request->tan == tan; });
    if (it == m_awaited.end())
        return false;
    tTransfer& request = **it;
    KhwSingleTransferInfo& info = *request.getInfo();
    const auto hexTan = [tan] { return ", tan 0x" + toHexString(tan); };

    ErrorPayload error;
    const bool isError = code == CMD_NOTIFY_ERROR;
    if (isError && !decodeErrorPayload(frame.payload.getConstPtr(), frame.payload.getLength(), error)) {
        // Too short to name a result: the request fails, the frame goes nowhere.
        kuLogW.printf("KethControlPipe::notifyReplyReceived malformed %s of %u bytes dropped%s",
                      getCmdName(code).c_str(), frame.payload.getLength(), hexTan().c_str());
        // Only a request still waiting, or one not yet answered, is failed with code 1; an earlier
        // error code is kept. No reader is stored, so the caller gets an empty frame.
        if (request.expectedCode != 0 || info.userData.isEmpty()) {
            request.expectedCode = 0;
            if (info.errorCode == 0)
                info.errorCode = GENERIC_ERROR;
        }
        // Mode 1 keeps the malformed frame from the sinks.
        dispatchMode = 1;
        return true;
    }
    if (request.expectedCode == 0) {
        // Answered already, and its sink took the answer: this frame is not one.
        if (request.keepsFirstReply && !info.userData.isEmpty())
            return false;
        if (!info.userData.isEmpty()) {
            kuLogE << "KethControlPipe::notifyReplyReceived " << "multiple replies for " << getCmdName(code)
                   << hexTan() << KuLogStream::endLine;
            info.errorCode = GENERIC_ERROR;
            dispatchMode = 0;
            return true;
        }
    } else if (!(isError && error.code != 0) && (code & BASE_MASK) != (request.expectedCode & BASE_MASK)) {
        kuLogE << "KethControlPipe::notifyReplyReceived " << "received " << getCmdName(code) << ", expected "
               << getCmdName(request.expectedCode) << hexTan() << KuLogStream::endLine;
        info.errorCode = INVALID_ARGUMENT_ERROR;
    }
    // Lets sinks and callers relate the frame to the request it answered.
    frame.transferId = info.transferId;
    // The stored copy shares the reads and buffers, so completeRequest can take sizes and times
    // from them.
    info.userData = KuVariantNoOps(reader);
    request.expectedCode = 0;
    // A matched frame follows the request's mode, not the default.
    dispatchMode = request.dispatchMode;
    return true;
}

bool KethControlPipe::handleReceivedFrame(AsyncReadCmd& reader)
{
    const uint32_t code = reader.frame.getCode();
    // Empty frames and pings do not show that the peer answers.
    if (code != 0 && code != CMD_NOTIFY_PING)
        m_lastAnswerTime = kuPerformanceCounter();
    // Unmatched frames follow the default mode.
    uint32_t mode = m_defaultDispatchMode;
    const bool matched = notifyReplyReceived(reader, mode);
    if (mode == 0) {
        // Polling the header first raises a failed read before the frame reaches sinks or the
        // queue. Mode 1 does neither: the caller reads the frame through the request's userData.
        reader.headerRead.checkPending();
        dispatchCmd(reader.frame);
    } else if (mode == 2) {
        reader.headerRead.checkPending();
        m_queue.push_back(reader.frame);
    }
    return matched;
}

bool KethControlPipe::processIncomingCmds()
{
    if (m_broken)
        return false;
    // Error replies are kept only until their writes finish.
    std::erase_if(m_errorReplies, [](const KhwSingleTransfer& reply) { return reply.getFinishedFlag(); });
    bool result = false;
    bool restarted = false;
    for (;;) {
        try {
            for (;;) {
                if (!m_broken && m_sendStopwatch.getElapsedMs() > m_pingIntervalMs)
                    sendCmd(CMD_NOTIFY_PING, KuDataBuffer<unsigned char>(), 0);
                bool matched = false;
                if (readerComplete()) {
                    // The reader is taken out before handling, so a nested call does not handle
                    // the same frame twice; the check below keeps a reader that a nested call
                    // already started.
                    AsyncReadCmd copy = m_reader ? AsyncReadCmd(*m_reader) : AsyncReadCmd();
                    m_reader.reset();
                    if (copy.frame.getCode() != 0)
                        result = true;
                    matched = handleReceivedFrame(copy);
                    if (!m_reader && !m_broken)
                        startReader();
                }
                // The loop goes on only while unmatched frames keep arriving complete; a matched
                // reply returns so that the caller can check its request.
                if (m_broken || matched || !readerComplete())
                    return result;
            }
        } catch (const KxIoError& error) {
            // Failures of writes are rethrown below without breaking the pipe.
            const bool ofReader = m_reader && (error.isTransfer(m_reader->headerRead) ||
                                               error.isTransfer(m_reader->payloadRead) ||
                                               error.isTransfer(m_reader->discardRead));
            const KhwSingleTransferInfo& failed = error.getTransferInfo();
            // A read aborted because another thread issued it is retried once: with no payload
            // read started, a fresh reader replaces it; otherwise the pipe breaks.
            if (ofReader && !restarted && failed.errorCode == ABORTED_ERROR &&
                failed.issuingThreadId != kuCurrentThreadId()) {
                kuLogW.printf("KethControlPipe::processIncomingCmds read was issued by a different thread");
                restarted = true;
                if (m_reader->payloadRead.isEmpty()) {
                    startReader();
                    continue;
                }
            }
            // Any other failure of the reader is final: the pipe breaks, the device is marked
            // removed and the error is rethrown.
            if (ofReader && !m_broken) {
                m_broken = true;
                m_interface->setDeviceRemoved();
                kuLogE.printf("KethControlPipe::processIncomingCmds connection broken, error: %s", error.what());
            }
            throw;
        }
    }
}

bool KethControlPipe::processQueuedCmds()
{
    if (m_queue.empty())
        return false;
    // Sinks may queue more frames while this loop runs; those are drained too.
    while (!m_queue.empty()) {
        const CmdFrame frame = m_queue.front();
        m_queue.pop_front();
        dispatchCmd(frame);
    }
    return true;
}

bool KethControlPipe::process()
{
    // Completes finished requests first, then delivers the queued frames.
    testAll();
    return processQueuedCmds();
}

void KethControlPipe::applyPolicy(uint32_t policy, const std::string& message, uint32_t errorCode, uint32_t tan,
                                  const CmdFrame& frame)
{
    if (policy == 1) {
        kuLogE.printf("%s", message.c_str());
        // The answer carries the failed frame's tan and stays in m_errorReplies until its write
        // finishes.
        m_errorReplies.push_back(sendReply(CMD_NOTIFY_ERROR, frame, encodeErrorPayload(errorCode, tan, message)));
    } else if (policy == 2) {
        kuLogW.printf("%s", message.c_str());
    } else {
        throw KxHwDeviceError(message, getDeviceKey());
    }
}

void KethControlPipe::dispatchCmd(const CmdFrame& frame)
{
    const uint32_t code = frame.getCode();
    // The empty frame and pings never reach sinks.
    if (code == 0 || code == CMD_NOTIFY_PING)
        return;
    bool handled = false;
    if (getSinkCount() != 0) {
        try {
            notify(KethControlPipeCmdReceivedPayload{&frame, &handled});
        } catch (const std::exception& error) {
            // A sink that set handled before throwing has its exception passed on; otherwise the
            // failure goes through the command-failed policy.
            if (handled)
                throw;
            applyPolicy(m_cmdFailedPolicy,
                        "KethControlPipe::dispatchCmd command " + getCmdName(code) + " failed: " + error.what(),
                        GENERIC_ERROR, frame.getTan(), frame);
            return;
        }
    }
    if (handled)
        return;
    if (code != CMD_NOTIFY_ERROR) {
        // Unhandled frames other than errors go to the unknown-command policy with code 2.
        applyPolicy(m_unknownCmdPolicy, "KethControlPipe::dispatchCmd received unknown command " + std::to_string(code),
                    2, frame.getTan(), frame);
        return;
    }
    ErrorPayload error;
    if (!decodeErrorPayload(frame.payload.getConstPtr(), frame.payload.getLength(), error)) {
        kuLogW.printf("KethControlPipe::dispatchCmd malformed CMD_NOTIFY_ERROR of %u bytes dropped",
                      frame.payload.getLength());
        return;
    }
    // Error result 0 is no failure and is ignored.
    if (error.code == 0)
        return;
    applyPolicy(m_errorReceivedPolicy, "received ERROR " + std::to_string(error.code) + ": " + error.text, error.code,
                error.tan, frame);
}

// ---- completion ----

void KethControlPipe::completeRequest(tRequestList::iterator position)
{
    // The request leaves the list before notify, so callbacks see it gone.
    std::unique_ptr<tTransfer> request = std::move(*position);
    m_awaited.erase(position);
    const KhwSingleTransfer transfer(*request);
    KhwSingleTransferInfo& info = *transfer.getInfo();
    const KhwSingleTransferInfo& written = *request->write.getInfo();
    info.bytesTransferred = written.bytesTransferred;
    info.finishTime = written.finishTime;
    // A failed write fails the request, with code 1 when it carries no code of its own.
    if (info.errorCode == 0 && !written.success)
        info.errorCode = written.errorCode != 0 ? written.errorCode : GENERIC_ERROR;
    // A request still waiting for its reply ends with code 8.
    if (info.errorCode == 0 && request->expectedCode != 0)
        info.errorCode = ABORTED_ERROR;
    request.reset(); // the descriptor goes; the record stays with the handle above
    if (info.userData.isType<AsyncReadCmd>()) {
        const AsyncReadCmd& reply = info.userData.getcr<AsyncReadCmd>();
        // A 24-byte write answered by a frame with 100 payload bytes reports 24 + 16 + 100 = 140
        // with a 16-byte header.
        info.bytesTransferred += HEADER_SIZE + reply.frame.payload.getLength();
        const KhwSingleTransferInfo& headerInfo = *reply.headerRead.getInfo();
        const KhwSingleTransferInfo& payloadInfo = *reply.payloadRead.getInfo();
        // The finish time comes from the reply's last read.
        if (!reply.headerRead.isEmpty())
            info.finishTime = reply.payloadRead.isEmpty() ? headerInfo.finishTime : payloadInfo.finishTime;
        if ((!headerInfo.success || !payloadInfo.success) && info.errorCode == 0)
            info.errorCode = GENERIC_ERROR;
    }
    if (info.finishTime == 0)
        info.finishTime = kuPerformanceCounter();
    info.success = info.errorCode == 0 ? 1 : 0;
    info.finished = 1;
    info.notify();
}

KhwSingleTransfer KethControlPipe::testIOSuccess(bool wait, const KhwSingleTransfer& which)
{
    // A stored error is raised before any reading starts.
    raiseNextError();
    if (!m_broken) {
        // When waiting, one pass suffices because the loop below reads more; otherwise reading
        // repeats while real frames keep arriving.
        if (wait)
            processIncomingCmds();
        else
            while (processIncomingCmds()) {
            }
    }
    // A broken pipe reads nothing, so the socket writes are polled here.
    if (m_broken && !wait)
        m_interface->testAll();
    // A nested testIOSuccess, run from a sink during processing, bumps the generation and may
    // erase list nodes, so the scan restarts from the front.
    uint32_t generation = ++m_generation;
    const bool all = which.isEmpty();
    auto it = m_awaited.begin();
    while (it != m_awaited.end()) {
        tTransfer* request = it->get();
        const KhwSingleTransfer transfer(*request);
        KhwSingleTransferInfo& info = *transfer.getInfo();
        const bool target = !all && transfer == which;
        bool restart = false;
        if (wait && (all || target)) {
            request->write.wait();
            // Reads until the reply comes, the pipe breaks, the request is cancelled or its
            // deadline passes.
            while (!m_broken && !info.cancelled && request->expectedCode != 0 && !isExpired(info)) {
                const bool arrived = processIncomingCmds();
                if (m_generation != generation) {
                    restart = true;
                    break;
                }
                // Sleeps only when no frame arrived, so frames already buffered are handled
                // without delay.
                if (!arrived && request->expectedCode != 0)
                    waitForInput();
            }
        }
        if (restart) {
            generation = m_generation;
            it = m_awaited.begin();
            continue;
        }
        // A broken pipe or a cancel ends the wait for a reply, but the write must still finish.
        bool finished = request->write.getFinishedFlag() &&
                        (request->expectedCode == 0 || m_broken || info.cancelled);
        if (!finished && isExpired(info)) {
            if (!info.cancelled)
                kuLogE << "KethControlPipe::testIOSuccess timeout: reply " << getCmdName(request->expectedCode)
                       << " of tan 0x" << toHexString(request->tan) << " did not arrive" << KuLogStream::endLine;
            info.errorCode = TIMEOUT_ERROR;
            // The write is cancelled so the request can complete now with code 5.
            request->expectedCode = 0;
            request->write.cancel();
            finished = true;
        }
        if (finished) {
            // The next node is taken before completeRequest erases this one.
            const auto next = std::next(it);
            completeRequest(it);
            if (target)
                break;
            it = next;
            continue;
        }
        // A non-waiting test of one transfer stops at it, leaving later requests untouched.
        if (target && !wait)
            break;
        ++it;
    }
    // Returns the oldest request still pending, or an empty handle.
    return m_awaited.empty() ? KhwSingleTransfer() : KhwSingleTransfer(*m_awaited.front());
}

void KethControlPipe::waitForInput() const
{
    // The reader's transfer is pending on the interface: its socket wakes the wait.
    m_interface->waitForEvents(nullptr, 0, getNextDeadline());
}

bool KethControlPipe::holdsUnhandledFrame() const
{
    // Mirrors isComplete from flags alone, so nothing is raised and no read is polled.
    if (!m_reader || m_broken)
        return false;
    const AsyncReadCmd& reader = *m_reader;
    if (!reader.headerRead.getFinishedFlag())
        return false;
    if (reader.malformed)
        return true;
    for (const KhwSingleTransfer* read : {&reader.headerRead, &reader.payloadRead, &reader.discardRead})
        if (read->getFinishedFlag() && !read->getInfo()->success)
            return true;
    return reader.payloadRead.getFinishedFlag() && reader.discardRead.getFinishedFlag() &&
           reader.discardRemaining == 0;
}

int64_t KethControlPipe::getNextDeadline() const
{
    if (m_broken)
        return 0;
    // Returning now makes the next wait end at once.
    if (holdsUnhandledFrame())
        return kuPerformanceCounter();
    // The ping goes once more than the interval has passed.
    int64_t next = m_sendStopwatch.getStartCount() +
                   int64_t(std::ceil(double(m_pingIntervalMs) * double(m_sendStopwatch.getFrequency()) / 1000.0)) + 1;
    for (const auto& request : m_awaited) {
        const int64_t deadline = request->getInfo()->finishTime;
        // One tick past the deadline, because isExpired needs the counter strictly beyond it.
        if (deadline != 0 && deadline + 1 < next)
            next = deadline + 1;
    }
    return next;
}

// ---- cancellation and shutdown ----

bool KethControlPipe::cancelPendingIO(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    // Marked cancelled even when finished; a pending request is completed by the next
    // testIOSuccess.
    info.cancelled = 1;
    if (info.finished)
        return false;
    for (const auto& request : m_awaited) {
        if (KhwSingleTransfer(*request) == transfer)
            return request->write.cancel();
    }
    return false;
}

void KethControlPipe::cancelPendingIO()
{
    for (const auto& request : m_awaited) {
        request->getInfo()->cancelled = 1;
        // Cancelling only the write; the reply wait ends because the record is marked cancelled.
        request->write.cancel();
    }
}

void KethControlPipe::shutdown()
{
    // Breaking first stops new reads and makes writes fail; queued frames are dropped undelivered.
    m_broken = true;
    m_queue.clear();
    // Each failure raised on the way is one less; the bound only guards against a peer that never
    // lets the sequence finish.
    for (int round = 0; round < 1000; ++round) {
        try {
            cancelPendingIO();
            // With the pipe broken, each request finishes once its write has ended.
            waitForAll();
            if (m_reader) {
                // The reader's reads are cancelled in the reverse order of issue, and only then
                // waited for.
                for (KhwSingleTransfer* read : {&m_reader->discardRead, &m_reader->payloadRead, &m_reader->headerRead})
                    read->cancel();
                for (KhwSingleTransfer* read : {&m_reader->discardRead, &m_reader->payloadRead, &m_reader->headerRead})
                    read->wait();
            }
            break;
        } catch (const std::exception&) {
        }
    }
    // Frees the reader only after its reads have ended.
    m_reader.reset();
}
