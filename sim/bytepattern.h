#pragma once
// The byte pattern of the simulated image streams: byte k of a stream that starts at value s is
// uint8(s + k). Filled from one table, so that any run is a plain copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim {

// Writes bytes [offset, offset + length) of the pattern that starts at value start.
inline void fillBytePattern(uint8_t start, uint32_t offset, uint8_t* data, size_t length)
{
    // any run of up to kRun bytes starting at any value is a slice of the table
    constexpr size_t kRun = 4096;
    static const std::array<uint8_t, kRun + 256> table = [] {
        std::array<uint8_t, kRun + 256> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = uint8_t(i);
        return t;
    }();
    while (length > 0) {
        const size_t n = length < kRun ? length : kRun;
        std::memcpy(data, table.data() + uint8_t(offset + start), n);
        data += n;
        offset += uint32_t(n);
        length -= n;
    }
}

} // namespace sim
