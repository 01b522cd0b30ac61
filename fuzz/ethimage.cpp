// Hostile datagrams and replies for the Ethernet image input and discovery: bytes become either a
// discovery datagram for the reply parser, or an image (packet size, length, first id), a train of
// datagrams landing in the slots the assembly hands out, and a reply whose words restore the chunks.
// Nothing may be read or written outside the buffer, and the counts must stay consistent.
#include "ethernet/kethcamprotocol.h"
#include "ethernet/kethimageassembly.h"
#include "ethernet/kethpnpcamera.h"
#include "fuzz/fuzzinput.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    if (mode & 1) {
        const uint32_t tan = in.dword();
        // A copy of exactly the datagram's bytes, so that any over-read is caught.
        std::vector<unsigned char> datagram(in.rest(), in.rest() + in.left());
        KethPnpCamera::tReply reply;
        if (KethPnpCamera::parseReply(datagram.data(), datagram.size(), tan, reply)) {
            if (reply.payloadLength < KethPnpCamera::MIN_REPLY_PAYLOAD || reply.payloadLength + 16 > datagram.size() ||
                reply.manufacturer.size() > 32 || reply.productName.size() > 32)
                std::abort();
        }
        return 0;
    }
    const uint32_t P = 8 + in.below(600);
    const uint32_t length = 1 + in.below(20000);
    const uint32_t firstId = in.dword();
    const uint32_t allocation = (length + P - 1) / P * P;
    uint32_t count = allocation / P;
    if (length % P >= 1 && length % P <= 4)
        --count;
    std::vector<unsigned char> memory(allocation);
    static KethImageAssembly assembly;
    assembly.reserve(count, P);
    assembly.begin(memory.data(), length, P, count, firstId);
    const bool rearm = mode & 2;
    std::vector<unsigned char> datagram;
    while (in.left() > 2 && !(in.byte() & 0x80)) {
        const uint32_t slot = assembly.takeSlot();
        if (slot == KethImageAssembly::NONE)
            break;
        const uint32_t got = in.below(P + 1);
        // Ids near the image's own, so that most datagrams land.
        const uint32_t id = firstId + uint32_t(int32_t(int8_t(in.byte())));
        const uint32_t n = std::min<uint32_t>(got, uint32_t(in.left()));
        std::memcpy(assembly.slotPtr(slot), in.rest(), n);
        for (uint32_t i = 0; i < n; ++i)
            in.byte();
        if (n >= 4)
            KethCamProtocol::writeU32(assembly.slotPtr(slot), id);
        assembly.land(slot, n, rearm);
        if (assembly.getMissing() > count)
            std::abort();
    }
    // The rest is the reply payload: 32 parameter bytes, then whole words only.
    const std::vector<unsigned char> reply(in.rest(), in.rest() + in.left());
    if (reply.size() >= KethCamProtocol::CmdReplyImageParams::SIZE) {
        const auto params = KethCamProtocol::CmdReplyImageParams::decode(reply.data());
        (void)params;
        assembly.finish(reply.data() + 32, uint32_t((reply.size() - 32) / 4));
    } else {
        assembly.finish(nullptr, 0);
    }
    return 0;
}
