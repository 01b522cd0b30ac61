/*
 * Checks the GUID value type: the 8-4-4-4-12 hex form, braced or not and in either case, is parsed
 * into sixteen bytes in Windows memory order. The value formats back in upper case with braces and
 * orders by those bytes.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>

using platform::Guid;

TEST(PlatformGuid, ParsesIntoWindowsMemoryOrderAndFormatsBack)
{
    const auto g = Guid::parse("{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");
    ASSERT_TRUE(g);
    const std::array<uint8_t, 16> expected = {0x92, 0x1B, 0x6E, 0x3D, 0x40, 0x7C, 0x1A, 0x4F,
                                              0xB8, 0xE5, 0x2A, 0x9C, 0x04, 0xD7, 0xF6, 0x15};
    EXPECT_EQ(g->bytes, expected);
    EXPECT_EQ(g->toString(), "{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");
    // fromFields takes the three numeric fields and the eight trailing bytes, and must yield the
    // same bytes as parsing the text.
    EXPECT_EQ(*g, Guid::fromFields(0x3D6E1B92, 0x7C40, 0x4F1A,
                                   {0xB8, 0xE5, 0x2A, 0x9C, 0x04, 0xD7, 0xF6, 0x15}));
    // lower case and no braces are read too
    EXPECT_EQ(Guid::parse("3d6e1b92-7c40-4f1a-b8e5-2a9c04d7f615"), g);
}

TEST(PlatformGuid, RejectsMalformedTexts)
{
    // The rejected texts are: empty, empty braces, a last group one digit short or long, an
    // unclosed brace, a missing dash, and a non-hex digit.
    for (const char* text : {"", "{}", "{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F61}",
                             "{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F6155}", "{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615",
                             "3D6E1B92-7C40-4F1A-B8E52A9C04D7F615", "{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F6G5}",
                             "{3D6E1B927C40-4F1A-B8E5-2A9C04D7F615}"})
        EXPECT_FALSE(Guid::parse(text)) << text;
}

TEST(PlatformGuid, OrdersByUnsignedBytesFirstByteFirst)
{
    // Data1 is stored little-endian, so 0x00000100 (bytes 00 01 ..) sorts before 0x00000002
    // (bytes 02 00 ..) although its text sorts after.
    const Guid a = *Guid::parse("{00000002-0000-0000-0000-000000000000}");
    const Guid b = *Guid::parse("{00000100-0000-0000-0000-000000000000}");
    const Guid c = *Guid::parse("{000000FF-0000-0000-0000-000000000000}");
    EXPECT_LT(b, a);
    EXPECT_LT(a, c);   // 0xFF is above 0x02 as an unsigned byte
    const std::set<Guid> ordered = {a, b, c};
    EXPECT_EQ(std::vector<Guid>(ordered.begin(), ordered.end()), (std::vector<Guid>{b, a, c}));
    // A default-constructed Guid is the null one.
    EXPECT_TRUE(Guid{}.isNull());
    EXPECT_FALSE(a.isNull());
}
