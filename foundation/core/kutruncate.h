#pragma once
// Conversions of doubles to integers by truncation toward zero, defined for every input: values
// beyond the target range (infinities included) saturate at its ends and NaN gives 0, where a plain
// cast would be undefined.

#include <cmath>
#include <cstdint>

// trunc(v) as a signed 32-bit integer, saturated at INT32_MIN / INT32_MAX; NaN gives 0.
inline int32_t kuTruncI32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The low 16 bits of kuTruncI32(v): a truncated value stored in a 16-bit register.
inline uint16_t kuLowU16(double v)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(kuTruncI32(v)) & 0xFFFFu);
}
