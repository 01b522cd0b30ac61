// Colour math against values computed independently (Python) from the integer formulas.
#include "image/kipcolormath.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// One table row: a byte triple fed to a conversion and the triple it must produce, in the order
// the function's arguments take them.
struct Triple
{
    int in[3];
    int out[3];
};

// RGB in; hue, lightness, saturation out, each 0 to 255. Greys such as 0,0,0 and 255,255,255 get
// hue 0 and saturation 0, and 127,128,129 gets only saturation 2.
const Triple kRgbToHls[] = {
    {{0, 0, 0}, {0, 0, 0}},         {{255, 255, 255}, {0, 255, 0}},   {{255, 0, 0}, {0, 128, 255}},
    {{0, 255, 0}, {85, 128, 255}},  {{0, 0, 255}, {171, 128, 255}},   {{255, 255, 0}, {43, 128, 255}},
    {{0, 255, 255}, {128, 128, 255}}, {{255, 0, 255}, {214, 128, 255}}, {{128, 64, 32}, {14, 80, 153}},
    {{10, 200, 90}, {103, 105, 231}}, {{200, 10, 90}, {239, 105, 231}}, {{90, 10, 200}, {189, 105, 231}},
    {{1, 2, 3}, {149, 2, 128}},     {{254, 253, 255}, {192, 254, 255}}, {{127, 128, 129}, {149, 128, 2}},
    {{100, 100, 50}, {43, 75, 85}}, {{30, 60, 60}, {128, 45, 85}},
};

// Going back is not exact: hue 0, lightness 128, saturation 255 gives 255,1,1, and hue 43 at the
// same lightness and saturation gives 253,255,1.
const Triple kHlsToRgb[] = {
    {{0, 0, 0}, {0, 0, 0}},          {{0, 255, 0}, {255, 255, 255}},  {{0, 128, 255}, {255, 1, 1}},
    {{43, 128, 255}, {253, 255, 1}}, {{85, 64, 200}, {15, 114, 14}},  {{128, 200, 100}, {178, 222, 222}},
    {{171, 127, 128}, {64, 63, 191}}, {{213, 128, 127}, {190, 65, 191}}, {{255, 1, 255}, {2, 0, 0}},
    {{10, 250, 30}, {251, 249, 249}}, {{200, 30, 250}, {41, 1, 59}},
};

const Triple kRgbToHdi[] = {
    {{0, 0, 0}, {0, 0, 0}},          {{255, 255, 255}, {0, 0, 255}},  {{255, 0, 0}, {0, 208, 84}},
    {{0, 255, 0}, {85, 208, 84}},    {{0, 0, 255}, {171, 208, 84}},   {{255, 255, 0}, {43, 208, 169}},
    {{0, 255, 255}, {128, 208, 169}}, {{255, 0, 255}, {214, 208, 169}}, {{128, 64, 32}, {14, 69, 74}},
    {{10, 200, 90}, {103, 135, 99}}, {{1, 2, 3}, {149, 1, 1}},       {{254, 253, 255}, {192, 1, 254}},
    {{127, 128, 129}, {149, 1, 128}}, {{100, 100, 50}, {43, 41, 83}}, {{30, 60, 60}, {128, 24, 50}},
};

// Hue 255 maps to 358 degrees (the constant factor), not 359.
const Triple kHdiToRgb[] = {
    {{0, 0, 0}, {0, 0, 0}},           {{0, 100, 100}, {182, 59, 59}},  {{255, 100, 100}, {182, 57, 61}},
    {{255, 208, 147}, {255, 58, 66}}, {{43, 60, 200}, {225, 224, 151}}, {{85, 90, 128}, {92, 201, 91}},
    {{128, 150, 60}, {0, 121, 120}},  {{171, 30, 255}, {243, 243, 255}}, {{213, 208, 100}, {182, 0, 187}},
    {{10, 0, 255}, {255, 255, 255}},  {{30, 255, 255}, {255, 255, 56}},
};

TEST(KipColorMath, RgbToHls)
{
    for (const Triple& t : kRgbToHls) {
        // Outputs start at -1, which no table expects, so an output the function leaves unwritten
        // shows up as a mismatch.
        int h = -1, l = -1, s = -1;
        rgbToHls(t.in[0], t.in[1], t.in[2], h, l, s);
        EXPECT_EQ((std::array<int, 3>{h, l, s}), (std::array<int, 3>{t.out[0], t.out[1], t.out[2]}))
            << t.in[0] << "," << t.in[1] << "," << t.in[2];
    }
}

TEST(KipColorMath, HlsToRgb)
{
    for (const Triple& t : kHlsToRgb) {
        int r = -1, g = -1, b = -1;
        hlsToRgb(t.in[0], t.in[1], t.in[2], r, g, b);
        EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{t.out[0], t.out[1], t.out[2]}))
            << t.in[0] << "," << t.in[1] << "," << t.in[2];
    }
}

TEST(KipColorMath, HlsValueSectors)
{
    // m1 = 10, m2 = 200; n = 256
    EXPECT_EQ(hlsValue(10, 200, 0), (256 + 0) / 512 + 10);
    // Rising sector: for hue 128 this is (256 + 48640) / 512 + 10 = 95 + 10 = 105; the added 256
    // rounds the division by 512.
    EXPECT_EQ(hlsValue(10, 200, 128), (256 + 2 * 190 * 128) / 512 + 10);
    EXPECT_EQ(hlsValue(10, 200, 256), 200);
    // Hue 256 and hue 767 both give m2.
    EXPECT_EQ(hlsValue(10, 200, 767), 200);
    // Falling sector: the distance is taken back from 1024, here 124.
    EXPECT_EQ(hlsValue(10, 200, 900), (256 + 2 * 190 * (1024 - 900)) / 512 + 10);
    EXPECT_EQ(hlsValue(10, 200, 1024), 10);
    // Hue 1024 and 1536 both give m1; the cycle is 1536 long, so 1637 acts as 101.
    EXPECT_EQ(hlsValue(10, 200, 1536), 10);
    EXPECT_EQ(hlsValue(10, 200, 1537 + 100), (256 + 2 * 190 * 101) / 512 + 10); // wraps by 1536
}

TEST(KipColorMath, RgbToHdi)
{
    for (const Triple& t : kRgbToHdi) {
        int h = -1, d = -1, i = -1;
        kip::rgbToHdi(t.in[0], t.in[1], t.in[2], h, d, i);
        EXPECT_EQ((std::array<int, 3>{h, d, i}), (std::array<int, 3>{t.out[0], t.out[1], t.out[2]}))
            << t.in[0] << "," << t.in[1] << "," << t.in[2];
    }
}

TEST(KipColorMath, HdiToRgb)
{
    for (const Triple& t : kHdiToRgb) {
        int r = -1, g = -1, b = -1;
        kip::hdiToRgb(t.in[0], t.in[1], t.in[2], r, g, b);
        EXPECT_EQ((std::array<int, 3>{r, g, b}), (std::array<int, 3>{t.out[0], t.out[1], t.out[2]}))
            << t.in[0] << "," << t.in[1] << "," << t.in[2];
    }
}

// Every byte triple stays in range: the 32-bit products would overflow when squared.
TEST(KipColorMath, HdiToRgbStaysInRangeEverywhere)
{
    // Steps of 3, 5 and 7 sample 86 x 52 x 37 = 165464 triples and still reach 255 for hue and D;
    // ASSERT stops at the first out-of-range result.
    for (int h = 0; h < 256; h += 3)
        for (int d = 0; d < 256; d += 5)
            for (int i = 0; i < 256; i += 7) {
                int r, g, b;
                kip::hdiToRgb(h, d, i, r, g, b);
                ASSERT_TRUE(r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255);
            }
}

} // namespace
