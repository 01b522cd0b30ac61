// Camera frames from a hostile peer, fed to the control pipe's frame handling (reply matching and
// dispatch) without sockets: bytes are cut into frames exactly as the pipe's reader cuts them, while
// requests of every reply class are awaited. The pipe must end with a clear error or handle the
// frame; it never reads past a payload, and a stored reply always answers its own request.
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethinterface.h"
#include "foundation/devices/khwdevicekey.h"

#include <cstdlib>
#include <cstring>

using namespace KethCamProtocol;

namespace {

// Handles some codes, fails on others, ignores the rest.
struct Sink : KuCallbackSink<KethControlPipeCmdReceivedCallback>
{
    KuEmpty onCallback(const KethControlPipeCmdReceivedCallback& record) override
    {
        const uint32_t code = record.frame->getCode();
        if (record.frame->payload.getLength() > MAX_PAYLOAD_LENGTH)
            std::abort();
        if (code == CMD_NOTIFY_INFO)
            *record.handled = true;
        else if (code == CMD_NOTIFY_QUIT)
            throw KxBase("quit");
        return KuEmpty{};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KethInterface eth{KhwDeviceKey()};
    // Never opened: nothing of this run reaches a socket.
    static const int socket = eth.createTcpSocket(5);
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    ++data;
    --size;

    KethControlPipe pipe(eth, uint32_t(socket), (control & 0x10) != 0);
    pipe.setCmdNameFunction(&eCmdToString);
    // Policy 1 answers over the socket; only logging and throwing are exercised here.
    pipe.setUnknownCmdPolicy(control & 1 ? 2 : 0);
    pipe.setCmdFailedPolicy(control & 2 ? 2 : 0);
    pipe.setErrorReceivedPolicy(control & 4 ? 2 : 0);
    pipe.setDefaultDispatchMode((control >> 5) % 3);
    Sink sink;
    if (control & 8)
        pipe.connect(&sink);
    const uint32_t flag = control & 0x10 ? TAN_FLAG : 0;
    const KhwSingleTransfer requests[] = {
        pipe.expectReply(flag | 1, CMD_NOTIFY_ERROR, 0),
        pipe.expectReply(flag | 2, CMD_REPLY_INIT, 1),
        pipe.expectReply(flag | 3, CMD_NOTIFY_PROPERTY_ATTRIB, 2),
        pipe.expectReply(flag | 4, CMD_NOTIFY_VERSION, 1),
    };

    size_t at = 0;
    while (size - at >= HEADER_SIZE) {
        CmdFrame frame;
        std::memcpy(frame.header.getPtr(), data + at, HEADER_SIZE);
        at += HEADER_SIZE;
        if (!isValidHeader(frame.header.getConstPtr(), HEADER_SIZE))
            break; // the reader breaks the pipe here
        const uint32_t declared = frame.getLength();
        const uint32_t length = payloadReadLength(declared);
        if (size - at < length)
            break;
        frame.payload = KuDataBuffer<unsigned char>(length, data + at);
        at += length;
        const uint32_t excess = payloadExcess(declared);
        at = size - at < excess ? size : at + excess;
        KethControlPipe::AsyncReadCmd reader(frame);
        try {
            pipe.handleReceivedFrame(reader);
        } catch (const KxBase&) {
        }
    }

    for (const KhwSingleTransfer& request : requests) {
        const KuVariant& reply = request.getUserData();
        if (!reply.isType<KethControlPipe::AsyncReadCmd>())
            continue;
        const CmdFrame& frame = reply.getcr<KethControlPipe::AsyncReadCmd>().getFrame();
        if (frame.transferId != request.getTransferId() || (frame.getTan() & ~TAN_FLAG) == 0)
            std::abort();
    }
    pipe.shutdown();
    if (pipe.getAwaitedCount() != 0)
        std::abort();
    for (const KhwSingleTransfer& request : requests)
        if (!request.getFinishedFlag())
            std::abort();
    try {
        pipe.processQueuedCmds();
    } catch (const KxBase&) {
    }
    return 0;
}
