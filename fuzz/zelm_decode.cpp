// Bytes into the zelm decoder of zelm2png: as one frame, and as a whole recording through the
// reader. A broken input is refused; nothing is read outside it.
#include "tools/zelm2png/zelmavireader.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> raw;
    if (platform::decodeZelmFrame(std::span<const uint8_t>(data, size), 1u << 20, raw) && raw.size() > (1u << 20))
        __builtin_trap();

    ZelmAviReader reader(
        [data, size](uint64_t offset, uint8_t* out, size_t count) {
            const size_t n = offset < size ? std::min<size_t>(count, size - size_t(offset)) : 0;
            std::copy_n(data + offset, n, out);
            return n;
        },
        size);
    try {
        reader.readFrames([&](uint32_t, const std::vector<uint8_t>& frame) {
            if (frame.size() > 2 * reader.getRawFrameSize() + 2)
                __builtin_trap();
        });
    } catch (const std::runtime_error&) {
    }
    return 0;
}
