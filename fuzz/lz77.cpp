// Compressor on arbitrary input: every stream must decode back to the input with a decoder built
// from the format description, also in place with the reported reserve.
#include "foundation/records/kulz77rle.h"
#include "foundation/records/tests/lz77rletestdecoder.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    uint32_t reserve = 0;
    std::vector<uint8_t> z;
    try {
        z = KuLz77Rle::compressBytes(input, &reserve);
    } catch (const KxLz77Rle&) {
        // Literals grow by at most a few escape bits each: only large inputs can overflow the
        // 64 KiB stream or be refused.
        if (size < 49000)
            std::abort();
        return 0;
    }
    try {
        const std::vector<uint8_t> back = lz77rletest::decode(z);
        if (!std::equal(back.begin(), back.end(), input.begin(), input.end()))
            std::abort();
        const lz77rletest::InPlaceResult r = lz77rletest::decodeInPlace(z, reserve);
        if (r.clobbered || !std::equal(r.out.begin(), r.out.end(), input.begin(), input.end()))
            std::abort();
    } catch (const lz77rletest::DecodeError&) {
        std::abort();
    }
    return 0;
}
