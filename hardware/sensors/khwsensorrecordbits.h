#pragma once
// Bit fields of the sensor configuration records.

#include <cstdint>

namespace khwsensor {

// The low n bits (n < 32) of an integer field, negative values in two's complement.
inline uint32_t lowBits(int64_t value, uint32_t n)
{
    return uint32_t(value) & ((1u << n) - 1u);
}

} // namespace khwsensor
