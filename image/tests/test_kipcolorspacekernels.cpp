// Colour-space kernels, run through the dispatcher, against a per-pixel model written from the
// byte formats and formulas: every source/target pair on even and odd widths, plain, mirrored,
// flipped and both, with untouched padding.
#include "image/kipcolormath.h"
#include "image/kipcolorspacekernels.h"
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace kip;

namespace {

// Unpacked colour as full 0 to 255 integers; formats with fewer bits per channel leave the low
// bits zero here.
struct Rgb
{
    int r, g, b;
};

int word16(const uint8_t* p)
{
    // Little-endian 16-bit read: bytes 0x02, 0x31 give 0x3102.
    return p[0] | (p[1] << 8);
}

// The 16-bit table word of a GRAY10 pixel.
int gray10Word(const TestImage& s, uint32_t x, uint32_t y)
{
    const uint8_t* p = s.row(y) + 2 * x;
    // Byte 0 holds the top eight sample bits and the low two bits of byte 1 the bottom two; the
    // upper six bits of byte 1 are dropped, so FF 03 reads 1023 and 00 FC reads 0.
    const int sample = (p[0] << 2) | (p[1] & 3);
    // Without the one-channel bit, modifier 0 included, the table is chosen by pixel parity: (0,0)
    // gives 0, (1,0) gives 1, (0,1) gives 2, (1,1) gives 3.
    const int channel = (s.modifier & LUT_CORRECTION_1CHANNEL_10_TO_16) ? 0 : int(2 * (y % 2) + (x % 2));
    // Each channel table is 1024 two-byte entries, 2048 bytes, so channel 3 starts at byte 6144.
    return word16(s.lut.data() + 2048 * channel + 2 * sample);
}

Rgb decode(const TestImage& s, uint32_t x, uint32_t y)
{
    // The stride comes from the format's bytes per pixel; the cases below cover each source format
    // kPairs uses.
    const uint8_t* p = s.row(y) + x * getBytesPerPixel(s.colorFormat);
    switch (s.colorFormat) {
    case ARGB_4X8_DWORD:
    // ARGB and BGR both store blue first, so byte 2 is red; ARGB's fourth byte is ignored.
    case BGR_3X8_BYTE: return {p[2], p[1], p[0]};
    case RGB_565_WORD: {
        const int v = word16(p);
        // Each field is shifted to the top of its byte and its low bits are left zero, not
        // replicated: 0xFFFF decodes to F8, FC, F8.
        return {(v >> 8) & 0xF8, (v >> 3) & 0xFC, (v << 3) & 0xF8};
    }
    case INDEXED_8_BYTE: {
        // The table holds four-byte entries in blue, green, red order, indexed by the pixel byte.
        const uint8_t* e = s.lut.data() + 4 * p[0];
        return {e[2], e[1], e[0]};
    }
    case GRAY_10_WORD: {
        // Grey is the high byte of the corrected 16-bit table word.
        const int g = gray10Word(s, x, y) >> 8;
        return {g, g, g};
    }
    }
    // Reached only for a format the switch lacks; returning zero lets the loop go on after the
    // failure is recorded.
    ADD_FAILURE() << "no decoder";
    return {};
}

void encode(uint32_t format, uint8_t* d, Rgb c)
{
    // Only targets that hold plain RGB or grey are packed here; YUYV, index and 16-bit targets are
    // built in model.
    switch (format) {
    case ARGB_4X8_DWORD:
        // encode always writes alpha 255; the same-format copy in model keeps the source alpha
        // instead.
        d[0] = uint8_t(c.b), d[1] = uint8_t(c.g), d[2] = uint8_t(c.r), d[3] = 255;
        return;
    case RGB_565_WORD: {
        // Red keeps its top five bits at bits 11 to 15, green six at 5 to 10, blue five at 0 to 4.
        const int v = ((c.r & 0xF8) << 8) | ((c.g & 0xFC) << 3) | (c.b >> 3);
        d[0] = uint8_t(v), d[1] = uint8_t(v >> 8);
        return;
    }
    case BGR_3X8_BYTE:
        d[0] = uint8_t(c.b), d[1] = uint8_t(c.g), d[2] = uint8_t(c.r);
        return;
    case GRAY_8_BYTE:
        // The weights sum to 256, so equal channels come back unchanged; 565 white (248, 252, 248)
        // gives 64092 >> 8 = 250.
        d[0] = uint8_t((77 * c.r + 151 * c.g + 28 * c.b) >> 8);
        return;
    }
    ADD_FAILURE() << "no encoder";
}

void encodePair(uint8_t* d, Rgb a, Rgb b)
{
    // One YUYV macropixel: each pixel's luma sits in byte 0 or 2 with offset 16, so white gives
    // 219 + 16 = 235 and black 16.
    d[0] = uint8_t(((66 * a.r + 129 * a.g + 25 * a.b + 128) >> 8) + 16);
    // Chroma sums the two pixels and shifts by 9 instead of 8, averaging them, with 256 for
    // rounding; on grey the weights cancel (112 - 74 - 38 = 0) and give 128.
    d[1] = uint8_t(((112 * (a.b + b.b) - 74 * (a.g + b.g) - 38 * (a.r + b.r) + 256) >> 9) + 128);
    d[2] = uint8_t(((66 * b.r + 129 * b.g + 25 * b.b + 128) >> 8) + 16);
    // V's weights 112 - 94 - 18 also cancel on grey, so white and black both give 128 in bytes 1
    // and 3.
    d[3] = uint8_t(((112 * (a.r + b.r) - 94 * (a.g + b.g) - 18 * (a.b + b.b) + 256) >> 9) + 128);
}

// The target after converting s into t (t's current bytes are the untouched background).
std::vector<uint8_t> model(const TestImage& s, const TestImage& t, bool mirror, bool flip)
{
    // Starting from t's bytes keeps padding and every pixel the conversion does not write, such as
    // the last one of an odd-width YUYV row.
    std::vector<uint8_t> out = t.bytes;
    // Both images are taken to share s's width and height.
    const uint32_t w = s.width, h = s.height, tb = getBytesPerPixel(t.colorFormat);
    const uint32_t sb = getBytesPerPixel(s.colorFormat);
    for (uint32_t y = 0; y < h; ++y) {
        // Source row y lands on target row h - 1 - y when flipped.
        uint8_t* row = out.data() + size_t(flip ? h - 1 - y : y) * t.pitch;
        // Target column tx reads source column w - 1 - tx when mirrored, so the mapping is written
        // from the target side.
        auto sourceX = [&](uint32_t tx) { return mirror ? w - 1 - tx : tx; };
        if (t.colorFormat == YUYV_4X8_BYTE) {
            // Only whole pairs are written, two bytes per pixel: for width 3 only k = 0 runs and
            // target pixel 2 keeps its background.
            for (uint32_t k = 0; k + 1 < w; k += 2)
                encodePair(row + 2 * k, decode(s, sourceX(k), y), decode(s, sourceX(k + 1), y));
            continue;
        }
        for (uint32_t tx = 0; tx < w; ++tx) {
            const uint32_t x = sourceX(tx);
            uint8_t* d = row + tx * tb;
            if (s.colorFormat == t.colorFormat) {
                std::memcpy(d, s.row(y) + x * sb, sb); // copies keep every byte, ARGB's alpha too
            } else if (t.colorFormat == GRAY_16_WORD || t.colorFormat == BGR_3X16_WORD) {
                // These 16-bit targets receive the corrected table word itself, repeated in each
                // two-byte slot of the target pixel.
                const int v = gray10Word(s, x, y);
                for (uint32_t c = 0; c < tb; c += 2)
                    d[c] = uint8_t(v), d[c + 1] = uint8_t(v >> 8);
            } else if (t.colorFormat == INDEXED_8_BYTE) {
                // Index target: the source pixel's 16-bit word selects one byte of the 65536-byte
                // table directly.
                d[0] = s.lut[size_t(word16(s.row(y) + 2 * x))];
            } else {
                encode(t.colorFormat, d, decode(s, x, y));
            }
        }
    }
    return out;
}

struct Pair
{
    // Source format and its modifier, which in kPairs only selects the table layout.
    uint32_t source, sourceModifier;
    // Size of the random table to give the source, 0 for none: 65536 one-byte entries, 256
    // four-byte entries, or one or four tables of 1024 two-byte entries.
    size_t lutBytes;
    uint32_t target;
};

// GRAY16 and BGR 3x16 targets appear only with GRAY10 sources, whose table word the model writes
// out.
const Pair kPairs[] = {
    {ARGB_4X8_DWORD, 0, 0, ARGB_4X8_DWORD},
    {ARGB_4X8_DWORD, 0, 0, RGB_565_WORD},
    {ARGB_4X8_DWORD, 0, 0, BGR_3X8_BYTE},
    {ARGB_4X8_DWORD, 0, 0, YUYV_4X8_BYTE},
    {ARGB_4X8_DWORD, 0, 0, GRAY_8_BYTE},
    {RGB_565_WORD, 0, 0, ARGB_4X8_DWORD},
    {RGB_565_WORD, 0, 0, RGB_565_WORD},
    {RGB_565_WORD, 0, 0, BGR_3X8_BYTE},
    {RGB_565_WORD, 0, 0, YUYV_4X8_BYTE},
    {RGB_565_WORD, 0, 0, GRAY_8_BYTE},
    {RGB_565_WORD, LUT_INDEX_16_TO_8, 65536, INDEXED_8_BYTE},
    {BGR_3X8_BYTE, 0, 0, ARGB_4X8_DWORD},
    {BGR_3X8_BYTE, 0, 0, RGB_565_WORD},
    {BGR_3X8_BYTE, 0, 0, BGR_3X8_BYTE},
    {BGR_3X8_BYTE, 0, 0, YUYV_4X8_BYTE},
    {BGR_3X8_BYTE, 0, 0, GRAY_8_BYTE},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 1024, ARGB_4X8_DWORD},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 1024, RGB_565_WORD},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 1024, BGR_3X8_BYTE},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 1024, YUYV_4X8_BYTE},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 1024, GRAY_8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, ARGB_4X8_DWORD},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, RGB_565_WORD},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, BGR_3X8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, YUYV_4X8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, GRAY_8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, GRAY_16_WORD},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, BGR_3X16_WORD},
    {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, ARGB_4X8_DWORD},
    {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, YUYV_4X8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, GRAY_8_BYTE},
    {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, GRAY_16_WORD},
    {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, 8192, BGR_3X16_WORD},
    {GRAY_10_WORD, 0, 8192, RGB_565_WORD}, // no table bit reads as four channels
};

// Vector code on and off (where the processor has it): both paths must give the same bytes.
class KipColorSpaceKernelPaths : public ::testing::TestWithParam<bool>
{
protected:
    // Sets a static setting before each test; TearDown turns vector code back on so later tests do
    // not inherit the scalar path.
    void SetUp() override { KipImageConverterFunctions::setColorSpaceVectorCode(GetParam()); }
    void TearDown() override { KipImageConverterFunctions::setColorSpaceVectorCode(true); }
};

INSTANTIATE_TEST_SUITE_P(Vector, KipColorSpaceKernelPaths, ::testing::Values(true, false));

TEST_P(KipColorSpaceKernelPaths, EveryPairMatchesTheModel)
{
    // One counter across all cases gives each image and table its own seed.
    uint32_t seed = 1;
    // 34 pairs x 12 widths x 3 heights x 4 mirror settings, run once per vector setting.
    for (const Pair& pair : kPairs)
        for (uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 67u, 130u})
            for (uint32_t h : {1u, 2u, 3u})
                for (int flags = 0; flags < 4; ++flags) {
                    const bool mirror = flags & 1, flip = flags & 2;
                    TestImage s(pair.source, w, h, pair.sourceModifier);
                    s.randomize(seed++);
                    if (pair.lutBytes)
                        s.randomLut(pair.lutBytes, seed++);
                    // Mirroring is requested through the target's modifier; the source carries
                    // only its table bits.
                    TestImage t(pair.target, w, h, (mirror ? uint32_t(HORIZONTAL_MIRRORED) : 0u) | (flip ? uint32_t(VERTICAL_MIRRORED) : 0u));
                    // The model must run before convert, since it starts from t's untouched bytes.
                    const auto expected = model(s, t, mirror, flip);
                    // convert returns null on success and error text otherwise.
                    ASSERT_EQ(convert(s, t), nullptr);
                    // ASSERT stops at the first mismatch, and the message names its formats, size
                    // and flags.
                    ASSERT_EQ(t.bytes, expected) << toString(eColorFormat(pair.source)) << " -> "
                                                 << toString(eColorFormat(pair.target)) << " " << w << "x" << h
                                                 << " mirror " << mirror << " flip " << flip;
                }
}

// Each vector level (portable, SSE4.1, AVX2; capped at what the processor has) on rows long
// enough for several vector steps and every remainder behind them.
class KipColorSpaceVectorLevels : public ::testing::TestWithParam<int>
{
protected:
    // Forces one level per instance; TearDown resets through setColorSpaceVectorCode(true) rather
    // than by setting a level.
    void SetUp() override { KipImageConverterFunctions::setColorSpaceVectorLevel(GetParam()); }
    void TearDown() override { KipImageConverterFunctions::setColorSpaceVectorCode(true); }
};

INSTANTIATE_TEST_SUITE_P(Level, KipColorSpaceVectorLevels, ::testing::Values(0, 1, 2));

TEST_P(KipColorSpaceVectorLevels, WideRowsMatchTheModel)
{
    uint32_t seed = 1000;
    for (const Pair& pair : kPairs)
        for (uint32_t w : {31u, 32u, 33u, 34u, 47u, 63u, 64u, 65u, 66u, 95u, 96u, 97u, 98u, 99u, 100u, 101u, 127u, 128u,
                           129u, 160u, 193u, 250u, 257u})
            for (int flags = 0; flags < 4; ++flags) {
                const bool mirror = flags & 1, flip = flags & 2;
                // Two rows are enough to show the vertical flip while the width loop carries the
                // cost.
                TestImage s(pair.source, w, 2, pair.sourceModifier);
                s.randomize(seed++);
                if (pair.lutBytes)
                    s.randomLut(pair.lutBytes, seed++);
                TestImage t(pair.target, w, 2, (mirror ? uint32_t(HORIZONTAL_MIRRORED) : 0u) | (flip ? uint32_t(VERTICAL_MIRRORED) : 0u));
                const auto expected = model(s, t, mirror, flip);
                ASSERT_EQ(convert(s, t), nullptr);
                ASSERT_EQ(t.bytes, expected) << toString(eColorFormat(pair.source)) << " -> "
                                             << toString(eColorFormat(pair.target)) << " " << w << " mirror " << mirror
                                             << " flip " << flip << " level " << GetParam();
            }
}

// Mirroring comes from the difference of the two modifiers: both mirrored is plain.
TEST(KipColorSpaceKernels, MirrorFlagsAreTheDifferenceOfTheModifiers)
{
    // The source carries both mirror bits, so a target with the same bits cancels them.
    TestImage s(BGR_3X8_BYTE, 5, 3, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED);
    s.randomize(7);
    TestImage both(ARGB_4X8_DWORD, 5, 3, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED);
    const auto plain = model(s, both, false, false);
    ASSERT_EQ(convert(s, both), nullptr);
    EXPECT_EQ(both.bytes, plain);
    // The globals hold the mirror flags of the most recent convert call, so they are read right
    // after it.
    EXPECT_EQ(KipImageConverterFunctions::g_horizontalMirror, 0);
    EXPECT_EQ(KipImageConverterFunctions::g_verticalMirror, 0);

    TestImage none(ARGB_4X8_DWORD, 5, 3);
    // A plain target under a doubly mirrored source yields both flips.
    const auto mirrored = model(s, none, true, true);
    ASSERT_EQ(convert(s, none), nullptr);
    EXPECT_EQ(none.bytes, mirrored);
    EXPECT_EQ(KipImageConverterFunctions::g_horizontalMirror, 1);
    EXPECT_EQ(KipImageConverterFunctions::g_verticalMirror, 1);
}

std::vector<uint8_t> firstPixel(const TestImage& t, size_t n)
{
    // First n bytes of the buffer, which is the start of row 0.
    return {t.bytes.begin(), t.bytes.begin() + long(n)};
}

TEST(KipColorSpaceKernels, ExtremeValuesOddWidthAndMirroredRows)
{
    {
        TestImage s(RGB_565_WORD, 1, 1);
        // 565 white: every field at its maximum.
        s.bytes[0] = 0xFF, s.bytes[1] = 0xFF;
        TestImage argb(ARGB_4X8_DWORD, 1, 1), gray(GRAY_8_BYTE, 1, 1);
        ASSERT_EQ(convert(s, argb), nullptr);
        ASSERT_EQ(convert(s, gray), nullptr);
        // Low bits are not replicated, and alpha is set to 0xFF.
        EXPECT_EQ(firstPixel(argb, 4), (std::vector<uint8_t>{0xF8, 0xFC, 0xF8, 0xFF}));
        EXPECT_EQ(gray.bytes[0], 250);
    }
    {
        TestImage s(BGR_3X8_BYTE, 1, 1);
        s.bytes[0] = 0x10, s.bytes[1] = 0x20, s.bytes[2] = 0x30;
        TestImage t(RGB_565_WORD, 1, 1);
        ASSERT_EQ(convert(s, t), nullptr);
        // Red 0x30, green 0x20, blue 0x10 pack to 0x3000 | 0x0100 | 0x0002.
        EXPECT_EQ(word16(t.bytes.data()), 0x3102);
    }
    for (uint8_t v : {uint8_t(255), uint8_t(0)}) {
        TestImage s(ARGB_4X8_DWORD, 2, 1);
        std::memset(s.row(0), v, 8);
        TestImage t(YUYV_4X8_BYTE, 2, 1);
        ASSERT_EQ(convert(s, t), nullptr);
        // White and black land on the luma ends 235 and 16, with chroma 128.
        const uint8_t y = v ? 235 : 16;
        EXPECT_EQ(firstPixel(t, 4), (std::vector<uint8_t>{y, 128, y, 128}));
    }
    {
        // three pixels: one pair written, the third target pixel untouched
        TestImage s(ARGB_4X8_DWORD, 3, 1);
        s.randomize(3);
        TestImage t(YUYV_4X8_BYTE, 3, 1);
        ASSERT_EQ(convert(s, t), nullptr);
        // 0xCD is the fill TestImage leaves in unwritten bytes: the written pair must differ from
        // it and every byte after it must keep it.
        EXPECT_NE(firstPixel(t, 4), (std::vector<uint8_t>(4, 0xCD)));
        EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin() + 4, t.bytes.end()), std::vector<uint8_t>(t.bytes.size() - 4, 0xCD));
    }
    {
        // mirrored ARGB into BGR: A, B, C becomes C, B, A
        TestImage s(ARGB_4X8_DWORD, 3, 1);
        // Each pixel is blue, green, red, then an alpha of 0 that the BGR target drops.
        const uint8_t px[12] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
        std::memcpy(s.row(0), px, 12);
        TestImage t(BGR_3X8_BYTE, 3, 1, HORIZONTAL_MIRRORED);
        ASSERT_EQ(convert(s, t), nullptr);
        EXPECT_EQ(firstPixel(t, 9), (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
    }
}

TEST(KipColorSpaceKernels, Gray10SampleAndChannel)
{
    // bytes FF 03 read entry 1023, bytes 00 FC read entry 0 (the upper six bits are ignored)
    TestImage s(GRAY_10_WORD, 2, 1, LUT_CORRECTION_1CHANNEL_10_TO_16);
    // A one-channel table is 2048 bytes; zeroed entries make a wrong index read 0.
    s.lut.assign(2048, 0);
    // The odd byte of entry 1023 is its high byte, which becomes the grey value.
    s.lut[2 * 1023 + 1] = 0xAB;
    s.lut[1] = 0x12;
    const uint8_t px[4] = {0xFF, 0x03, 0x00, 0xFC};
    std::memcpy(s.row(0), px, 4);
    TestImage t(GRAY_8_BYTE, 2, 1);
    ASSERT_EQ(convert(s, t), nullptr);
    EXPECT_EQ(t.bytes[0], 0xAB);
    EXPECT_EQ(t.bytes[1], 0x12);

    // four channels on an odd width: (1,1) channel 3, (2,1) channel 2, (0,0) channel 0
    TestImage f(GRAY_10_WORD, 3, 2, LUT_CORRECTION_4CHANNEL_10_TO_16);
    f.lut.assign(8192, 0);
    for (int c = 0; c < 4; ++c)
        for (int v = 0; v < 1024; ++v)
            f.lut[size_t(2048 * c + 2 * v + 1)] = uint8_t(10 * (c + 1));
    // Every sample is 0, so each output depends on its channel alone.
    std::fill(f.bytes.begin(), f.bytes.end(), 0);
    TestImage g(GRAY_8_BYTE, 3, 2);
    ASSERT_EQ(convert(f, g), nullptr);
    EXPECT_EQ(g.row(0)[0], 10);
    EXPECT_EQ(g.row(0)[1], 20);
    // x = 2 is even again, so row 0 falls back to channel 0 on this odd width.
    EXPECT_EQ(g.row(0)[2], 10);
    EXPECT_EQ(g.row(1)[1], 40);
    EXPECT_EQ(g.row(1)[2], 30);
}

// ---- hue-based formats

void hueBytes(uint32_t format, int r, int g, int b, uint8_t* d)
{
    int x, y, z;
    // HDI has its own conversion; HLS, HSV and HSL all start from rgbToHls, which is why HSV bytes
    // equal HLS bytes.
    if (format == HDI_3X8_BYTE)
        kip::rgbToHdi(r, g, b, x, y, z);
    else
        rgbToHls(r, g, b, x, y, z);
    // HSL stores saturation second and lightness third.
    if (format == HSL_3X8_BYTE)
        std::swap(y, z);
    d[0] = uint8_t(x), d[1] = uint8_t(y), d[2] = uint8_t(z);
}

TEST(KipColorSpaceKernels, ArgbIntoHueFormats)
{
    for (uint32_t format : {HLS_3X8_BYTE, HSV_3X8_BYTE, HSL_3X8_BYTE, HDI_3X8_BYTE})
        for (uint32_t w : {1u, 3u, 4u})
            for (int flags = 0; flags < 4; ++flags) {
                const bool mirror = flags & 1, flip = flags & 2;
                TestImage s(ARGB_4X8_DWORD, w, 2);
                // The seed depends on width and format so each combination gets different pixels.
                s.randomize(w + 10 * format);
                TestImage t(format, w, 2, (mirror ? uint32_t(HORIZONTAL_MIRRORED) : 0u) | (flip ? uint32_t(VERTICAL_MIRRORED) : 0u));
                std::vector<uint8_t> expected = t.bytes;
                for (uint32_t y = 0; y < 2; ++y) // the vertical flag is ignored
                    for (uint32_t x = 0; x < w; ++x) {
                        // The expected pixel at target x comes from source w - 1 - x when
                        // mirrored.
                        const uint8_t* p = s.row(y) + 4 * (mirror ? w - 1 - x : x);
                        hueBytes(format, p[2], p[1], p[0], expected.data() + y * t.pitch + 3 * x);
                    }
                ASSERT_EQ(convert(s, t), nullptr);
                EXPECT_EQ(t.bytes, expected) << toString(eColorFormat(format)) << " w " << w << " flags " << flags;
            }
}

TEST(KipColorSpaceKernels, HlsAndHsvGiveTheSameBytesAndHslSwaps)
{
    TestImage s(ARGB_4X8_DWORD, 4, 2);
    s.randomize(99);
    TestImage hls(HLS_3X8_BYTE, 4, 2), hsv(HSV_3X8_BYTE, 4, 2), hsl(HSL_3X8_BYTE, 4, 2);
    ASSERT_EQ(convert(s, hls), nullptr);
    ASSERT_EQ(convert(s, hsv), nullptr);
    ASSERT_EQ(convert(s, hsl), nullptr);
    EXPECT_EQ(hls.bytes, hsv.bytes);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const uint8_t* a = hls.row(y) + 3 * x;
            const uint8_t* b = hsl.row(y) + 3 * x;
            // Hue stays first; the other two bytes trade places.
            EXPECT_EQ(a[0], b[0]);
            EXPECT_EQ(a[1], b[2]);
            EXPECT_EQ(a[2], b[1]);
        }
}

// The expected ARGB bytes of one hue-format pixel.
void argbOfHue(uint32_t format, const uint8_t* p, uint8_t* d)
{
    int r, g, b;
    if (format == HDI_3X8_BYTE)
        kip::hdiToRgb(p[0], p[1], p[2], r, g, b);
    else if (format == HSL_3X8_BYTE)
        hlsToRgb(p[0], p[2], p[1], r, g, b);
    else
        hlsToRgb(p[0], p[1], p[2], r, g, b);
    // Hue pixels convert to ARGB with alpha 0, unlike encode's 255 for the other sources.
    d[0] = uint8_t(b), d[1] = uint8_t(g), d[2] = uint8_t(r), d[3] = 0;
}

TEST(KipColorSpaceKernels, HueFormatsIntoArgbMirrorNeitherWay)
{
    for (uint32_t format : {HLS_3X8_BYTE, HSV_3X8_BYTE, HSL_3X8_BYTE, HDI_3X8_BYTE})
        for (int flags = 0; flags < 4; ++flags) {
            // The loop counter itself is the source modifier; the expected output ignores it and
            // keeps every pixel in place.
            TestImage s(format, 3, 2, flags);
            s.randomize(5 + format);
            TestImage t(ARGB_4X8_DWORD, 3, 2);
            std::vector<uint8_t> expected = t.bytes;
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < 3; ++x) {
                    argbOfHue(format, s.row(y) + 3 * x, expected.data() + y * t.pitch + 4 * x); // alpha 0
                }
            ASSERT_EQ(convert(s, t), nullptr);
            EXPECT_EQ(t.bytes, expected) << toString(eColorFormat(format)) << " flags " << flags;
        }
}

TEST_P(KipColorSpaceVectorLevels, HueFormatsOnWideRows)
{
    uint32_t seed = 77;
    for (uint32_t format : {HLS_3X8_BYTE, HSV_3X8_BYTE, HSL_3X8_BYTE, HDI_3X8_BYTE})
        for (uint32_t w : {1u, 7u, 31u, 32u, 33u, 64u, 65u, 95u, 97u, 100u, 130u, 257u}) {
            // Only horizontal mirroring is exercised here; the reverse direction below runs
            // unmirrored.
            for (int mirror = 0; mirror < 2; ++mirror) {
                TestImage s(ARGB_4X8_DWORD, w, 2);
                s.randomize(seed++);
                TestImage t(format, w, 2, mirror ? uint32_t(HORIZONTAL_MIRRORED) : 0u);
                std::vector<uint8_t> expected = t.bytes;
                for (uint32_t y = 0; y < 2; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint8_t* p = s.row(y) + 4 * (mirror ? w - 1 - x : x);
                        hueBytes(format, p[2], p[1], p[0], expected.data() + y * t.pitch + 3 * x);
                    }
                ASSERT_EQ(convert(s, t), nullptr);
                ASSERT_EQ(t.bytes, expected) << "ARGB -> " << toString(eColorFormat(format)) << " " << w << " mirror "
                                             << mirror << " level " << GetParam();
            }
            // Hue source back into ARGB at the same width.
            TestImage s(format, w, 2);
            s.randomize(seed++);
            TestImage t(ARGB_4X8_DWORD, w, 2);
            std::vector<uint8_t> expected = t.bytes;
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    argbOfHue(format, s.row(y) + 3 * x, expected.data() + y * t.pitch + 4 * x);
            ASSERT_EQ(convert(s, t), nullptr);
            ASSERT_EQ(t.bytes, expected) << toString(eColorFormat(format)) << " -> ARGB " << w << " level " << GetParam();
        }
}

// Every 24-bit input through the kernels (the vector code where the processor has it) against the
// integer formulas: the vector code divides differently and must agree everywhere.
class EveryColour
{
public:
    // 4096 x 64 = 262144 pixels per chunk, so 64 chunks cover all 16777216 values; chunk 1, x 5, y
    // 2 holds (64 + 2) * 4096 + 5 = 270341.
    static constexpr uint32_t kWidth = 4096, kRows = 64, kChunks = (1u << 24) / (kWidth * kRows);
    // Pixel i of the chunk (i = y * kWidth + x) holds the value chunk * kWidth * kRows + i.
    static uint32_t value(uint32_t chunk, uint32_t x, uint32_t y) { return (chunk * kRows + y) * kWidth + x; }

    // Converts every 24-bit value, a chunk at a time, from source into target: fill(pixel, value, x)
    // writes the source pixel, check(source pixel, target pixel) compares one result. The source
    // bytes of the first five wrong pixels are reported; returns how many were wrong.
    template <class Fill, class Check>
    static int convertAll(uint32_t source, uint32_t target, Fill fill, Check check)
    {
        // One source and target pair serves every chunk; the source is refilled before each
        // convert.
        TestImage s(source, kWidth, kRows);
        TestImage t(target, kWidth, kRows);
        const uint32_t sb = kip::getBytesPerPixel(source), tb = kip::getBytesPerPixel(target);
        int wrong = 0;
        for (uint32_t chunk = 0; chunk < kChunks; ++chunk) {
            for (uint32_t y = 0; y < s.height; ++y)
                for (uint32_t x = 0; x < s.width; ++x)
                    fill(s.row(y) + sb * x, value(chunk, x, y), x);
            // Error text ends the whole run with -1 rather than a count.
            const char* text = convert(s, t);
            if (text) {
                ADD_FAILURE() << text;
                return -1;
            }
            for (uint32_t y = 0; y < s.height; ++y)
                for (uint32_t x = 0; x < s.width; ++x) {
                    const uint8_t* p = s.row(y) + sb * x;
                    // Every mismatch is counted, but only the first five are reported.
                    if (!check(p, t.row(y) + tb * x) && ++wrong <= 5)
                        ADD_FAILURE() << toString(eColorFormat(source)) << " -> " << toString(eColorFormat(target))
                                      << " of source bytes " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
                }
        }
        return wrong;
    }
};

TEST(KipColorSpaceKernels, ArgbIntoHueFormatsForEveryColour)
{
    for (uint32_t format : {HLS_3X8_BYTE, HDI_3X8_BYTE}) {
        const int wrong = EveryColour::convertAll(
            ARGB_4X8_DWORD, format,
            [](uint8_t* p, uint32_t c, uint32_t x) {
                // Blue takes the low byte and red the high; the alpha byte varies with x.
                p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = uint8_t(x);
            },
            [format](const uint8_t* p, const uint8_t* q) {
                uint8_t e[3];
                hueBytes(format, p[2], p[1], p[0], e);
                return std::memcmp(e, q, 3) == 0;
            });
        EXPECT_EQ(wrong, 0) << toString(eColorFormat(format));
    }
}

TEST(KipColorSpaceKernels, HueFormatsIntoArgbForEveryColour)
{
    for (uint32_t format : {HLS_3X8_BYTE, HDI_3X8_BYTE}) {
        const int wrong = EveryColour::convertAll(
            format, ARGB_4X8_DWORD,
            [](uint8_t* p, uint32_t c, uint32_t) { p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16); },
            [format](const uint8_t* p, const uint8_t* q) {
                uint8_t e[4];
                argbOfHue(format, p, e);
                // All four bytes are compared, alpha included.
                return std::memcmp(e, q, 4) == 0;
            });
        EXPECT_EQ(wrong, 0) << toString(eColorFormat(format));
    }
}

// ---- YUYV copy: rows of 4-byte macropixels, placed by weaving, doubling and the flip

// Fills source row y with macropixels whose bytes name the row and position.
TestImage yuyvSource(uint32_t w, uint32_t h, uint32_t modifier)
{
    // Byte i of row y is 16 * y + i, so at width 4 (8 bytes) every row's bytes are distinct while
    // fewer than 16 rows are used.
    TestImage s(YUYV_4X8_BYTE, w, h, modifier);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t i = 0; i < 2 * w; ++i)
            s.row(y)[i] = uint8_t(16 * y + i);
    return s;
}

// Which source row each target row holds (-1 untouched), checking that it holds it whole.
std::vector<int> rowOrder(const TestImage& s, const TestImage& t)
{
    std::vector<int> order;
    // Only whole macropixels are compared: width 4 gives two, 8 bytes.
    const size_t line = size_t(s.width / 2) * 4;
    for (uint32_t r = 0; r < t.height; ++r) {
        int found = -1;
        for (uint32_t y = 0; y < s.height; ++y)
            if (std::memcmp(t.row(r), s.row(y), line) == 0)
                found = int(y);
        order.push_back(found);
    }
    return order;
}

TEST(KipColorSpaceKernels, YuyvCopyWeavesDoublesAndFlips)
{
    struct Case
    {
        // Source modifier, target modifier and target height.
        uint32_t modifier, targetModifier, targetHeight;
        // Source height.
        uint32_t height;
        // Source row expected in each target row, -1 for untouched.
        std::vector<int> rows;
    } cases[] = {
        {0, 0, 6, 6, {0, 1, 2, 3, 4, 5}},
        {INTERLACED_FRAME | ORDER_TFF, 0, 6, 6, {0, 3, 1, 4, 2, 5}},
        {INTERLACED_FRAME | ORDER_BFF, 0, 6, 6, {3, 0, 4, 1, 5, 2}},
        {INTERLACED_FRAME | ORDER_TFF, VERTICAL_MIRRORED, 6, 6, {5, 2, 4, 1, 3, 0}},
        {INTERLACED_FRAME, 0, 6, 6, {0, 1, 2, 3, 4, 5}},
        {ORDER_TFF, 0, 6, 6, {0, 1, 2, 3, 4, 5}},
        {0, 0, 6, 3, {0, 0, 1, 1, 2, 2}},
        {0, VERTICAL_MIRRORED, 6, 3, {2, 2, 1, 1, 0, 0}},
        {0, VERTICAL_MIRRORED, 3, 3, {2, 1, 0}},
        // odd heights: the field for the even rows is the longer one; every row is written once
        {INTERLACED_FRAME | ORDER_TFF, 0, 5, 5, {0, 3, 1, 4, 2}},
        {INTERLACED_FRAME | ORDER_BFF, 0, 5, 5, {2, 0, 3, 1, 4}},
        // both order bits: rows are placed plainly; weaving wins over doubling
        {INTERLACED_FRAME | ORDER_TFF | ORDER_BFF, 0, 4, 4, {0, 1, 2, 3}},
        {INTERLACED_FRAME | ORDER_TFF, 0, 8, 4, {0, 2, 1, 3, -1, -1, -1, -1}},
    };
    // Weaving reads the source as two stacked fields: with TFF, 6 rows split into 0-2 and 3-5 and
    // the first goes to even target rows, BFF sends the second part to even rows, a target twice
    // the source height repeats each row, and the vertical flag reverses the result.
    for (const Case& c : cases) {
        TestImage s = yuyvSource(4, c.height, c.modifier);
        TestImage t(YUYV_4X8_BYTE, 4, c.targetHeight, c.targetModifier);
        ASSERT_EQ(convert(s, t), nullptr);
        EXPECT_EQ(rowOrder(s, t), c.rows) << std::hex << c.modifier << " " << c.targetModifier << " " << std::dec
                                          << c.height << " -> " << c.targetHeight;
    }
}

TEST(KipColorSpaceKernels, YuyvCopyMirrorsMacropixelsAndSwapsLumas)
{
    // width 5: two macropixels per row, written at the row start; the fifth pixel's bytes stay
    TestImage s(YUYV_4X8_BYTE, 5, 2);
    // One row of two macropixels, Y0 U Y1 V: 1 2 3 4 and 5 6 7 8.
    const uint8_t row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(s.row(0), row, 8);
    std::memcpy(s.row(1), row, 8);
    TestImage plain(YUYV_4X8_BYTE, 5, 2), mirrored(YUYV_4X8_BYTE, 5, 2, HORIZONTAL_MIRRORED);
    ASSERT_EQ(convert(s, plain), nullptr);
    ASSERT_EQ(convert(s, mirrored), nullptr);
    for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(std::vector<uint8_t>(plain.row(y), plain.row(y) + plain.pitch),
                  (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}));
        // Mirroring reverses macropixel order and swaps the two lumas in each, keeping U and V: 5
        // 6 7 8 becomes 7 6 5 8.
        EXPECT_EQ(std::vector<uint8_t>(mirrored.row(y), mirrored.row(y) + 8), (std::vector<uint8_t>{7, 6, 5, 8, 3, 2, 1, 4}));
        // The mirrored pairs start at byte 0, not at the row's far end, so byte 8 keeps its fill.
        EXPECT_EQ(mirrored.row(y)[8], 0xCD);
    }
}

TEST_P(KipColorSpaceKernelPaths, YuyvCopyMirrorsWideRows)
{
    // Odd widths 21 and 35 leave a lone pixel after 10 and 17 pairs; 32 gives 16 whole pairs.
    for (uint32_t w : {21u, 32u, 35u}) {
        TestImage s(YUYV_4X8_BYTE, w, 3);
        s.randomize(w);
        TestImage t(YUYV_4X8_BYTE, w, 3, HORIZONTAL_MIRRORED);
        std::vector<uint8_t> expected = t.bytes;
        const uint32_t pairs = w / 2;
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t k = 0; k < pairs; ++k) {
                const uint8_t* m = s.row(y) + 4 * k;
                // Macropixel k moves to slot pairs - 1 - k.
                uint8_t* d = expected.data() + y * t.pitch + 4 * (pairs - 1 - k);
                d[0] = m[2], d[1] = m[1], d[2] = m[0], d[3] = m[3];
            }
        ASSERT_EQ(convert(s, t), nullptr);
        EXPECT_EQ(t.bytes, expected) << w;
    }
}

} // namespace
