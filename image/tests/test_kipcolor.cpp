/*
 * Checks that KipColor stores each byte as a float step of about 1/255, clamps and rounds floats
 * back to bytes, compares by its floats and prints its bytes in brackets.
 */
#include "image/kipcolor.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(KipColor, BytesRoundTrip)
{
    const KipColor c(255, 0, 128, 255);
    EXPECT_EQ(c.toBytes(), (std::array<uint8_t, 4>{255, 0, 128, 255}));
    EXPECT_FLOAT_EQ(c.blue, 128 * 0.003921569f);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(KipColor(uint8_t(v), 0, 0, 0).getRed8(), v);
}

TEST(KipColor, ComponentsAreClamped)
{
    KipColor c;
    EXPECT_EQ(c.toBytes(), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    c.red = 1.5f;
    c.green = -0.2f;
    c.blue = 0.5f; // 127.5 + 0.5 truncates to 128
    // 0.001 * 255 = 0.255, which plus 0.5 still truncates to 0.
    c.alpha = 0.001f;
    EXPECT_EQ(c.toBytes(), (std::array<uint8_t, 4>{255, 0, 128, 0}));
}

TEST(KipColor, EqualityAndText)
{
    KipColor a(255, 128, 0, 255), b(255, 128, 0, 255);
    EXPECT_EQ(a, b);
    // 0.999 * 255 + 0.5 still truncates to byte 255, so the inequality shows that comparison is
    // not done on bytes.
    b.alpha = 0.999f;
    EXPECT_NE(a, b);
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), "[255, 128, 0, 255]");
    std::ostringstream raw;
    printColorBytes(raw, {1, 2, 3, 4}) << "!";
    EXPECT_EQ(raw.str(), "[1, 2, 3, 4]!");
}

} // namespace
