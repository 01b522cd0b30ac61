/*
 * Checks kuTruncI32 and kuLowU16 against tables of doubles: truncation toward zero, saturation at
 * the int32 limits, and NaN giving zero.
 */
#include "foundation/core/kutruncate.h"

#include <gtest/gtest.h>

#include <limits>

TEST(KuTruncate, TruncI32SaturatesAndMapsNanToZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double in;
        int32_t out;
    } cases[] = {
        {0.0, 0},
        {2.9, 2},
        {-2.9, -2},
        {2147483646.9, 2147483646},
        {2147483647.0, INT32_MAX},
        {1e12, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483647.9, -2147483647},
        {-2147483648.0, INT32_MIN},
        {-1e12, INT32_MIN},
        {-inf, INT32_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        // The loop runs one expectation for many inputs, so the trace names the input of any
        // failure.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(kuTruncI32(c.in), c.out);
    }
}

// The low bits come from the saturated value: 1e12 saturates to INT32_MAX, whose low 16 bits are
// 0xFFFF, and -1.5 truncates to -1, which is also 0xFFFF.
TEST(KuTruncate, LowU16KeepsTheLowBitsOfTheTruncatedValue)
{
    const struct
    {
        double in;
        uint16_t out;
    } cases[] = {
        {65535.7, 0xFFFF}, {65536.0, 0}, {65537.2, 1}, {-1.5, 0xFFFF}, {1e12, 0xFFFF},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(kuLowU16(c.in), c.out);
    }
}
