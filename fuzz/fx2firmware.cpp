// The FX2 boot image on arbitrary input: disassembly and the compressed-firmware test either work
// or end in the data buffer's bounds error; compression either returns the input or a layout
// whose stream expands in place into the firmware, with the stub and decompressor where they
// belong.
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/kumemchunklist.h"
#include "foundation/records/tests/lz77rletestdecoder.h"
#include "usb/kusbfx2.h"
#include "usb/kusbfx2firmware.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool sameBytes(const KuDataBuffer<unsigned char>& a, const std::vector<uint8_t>& b)
{
    return a.getLength() == b.size() && (b.empty() || std::memcmp(a.getConstPtr(), b.data(), b.size()) == 0);
}

bool sameChunks(const KuMemChunkList& a, const KuMemChunkList& b)
{
    if (a.size() != b.size())
        return false;
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y)
        if (x->getAddress() != y->getAddress() || *x != *y)
            return false;
    return true;
}

void checkLayout(const KuMemChunkList& in, const KuMemChunkList& out, bool large)
{
    // refused: the input itself (which can have three chunks that merge into one)
    if (sameChunks(in, out))
        return;
    KuMemChunkList merged;
    merged.insertAll(in);
    merged.normalize(0, true);
    if (out.size() != 3 || merged.size() != 1)
        std::abort();
    const uint32_t limit = kusbfx2::decompressorAddress(large);
    auto it = out.begin();
    const KuMemChunk& stub = *it++;
    const KuMemChunk& data = *it++;
    const KuMemChunk& decompressor = *it;
    if (stub.getAddress() != 0 || stub.getLength() != kusbfx2::kStartStubLength)
        std::abort();
    if (decompressor.getAddress() != limit || data.getAddress() + data.getLength() != limit)
        std::abort();
    if (stub[2] != (data.getAddress() & 0xFF) || stub[5] != data.getAddress() >> 8)
        std::abort();
    try {
        const std::vector<uint8_t> stream(data.getConstPtr(), data.getConstPtr() + data.getLength());
        const lz77rletest::InPlaceResult r = lz77rletest::decodeInPlace(stream, data.getAddress());
        if (r.clobbered || !sameBytes(merged.front(), r.out))
            std::abort();
    } catch (const lz77rletest::DecodeError&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    const KuDataBuffer<unsigned char> image(uint32_t(size), data);
    const bool compressed = KusbFX2::isFirmwareCompressed(image);
    if (compressed && (size < 16 || data[0] != 0xC2))
        std::abort();
    KuMemChunkList chunks;
    try {
        chunks = disassembleEepromImage(image);
    } catch (const KxDataBufferError&) {
        return 0;
    }
    for (bool large : {false, true})
        checkLayout(chunks, KusbFX2::compressFirmware(chunks, large), large);
    return 0;
}
