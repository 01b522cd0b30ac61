// Bayer demosaicing kernels, called through bayerKernel() on plain descriptors: the documented
// example bytes, and every kernel against a per-pixel reference written from the formulas.

#include "image/kipbayerkernels.h"
#include "image/tests/kerneltestimage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace kip;
using namespace kiptest;
using KipImageConverterFunctions::bayerKernel;
using KipImageConverterFunctions::Kernel;

namespace {

constexpr uint32_t kPatterns8[] = {BAYER_GBRG_8_BYTE, BAYER_BGGR_8_BYTE, BAYER_GRBG_8_BYTE, BAYER_RGGB_8_BYTE};
constexpr uint32_t kTargets8[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE, GRAY_8_BYTE};
constexpr uint32_t kTargets10[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE,
                                   GRAY_8_BYTE,    GRAY_16_WORD, BGR_3X16_WORD};

// ---- reference, pixel by pixel from the formulas -----------------------------------------------

bool isTenBit(uint32_t format)
{
    return (format & BAYER_10_FORMATS) != 0;
}

char colourAt(uint32_t format, int x, int y)
{
    const uint32_t f8 = isTenBit(format) ? format >> 6 : format;
    const char* tile = f8 == BAYER_GBRG_8_BYTE ? "GBRG" : f8 == BAYER_BGGR_8_BYTE ? "BGGR"
                     : f8 == BAYER_GRBG_8_BYTE ? "GRBG" : "RGGB";
    return tile[2 * (y % 2) + x % 2];
}

int sampleAt(const TestImage& im, int x, int y)
{
    const uint8_t* r = im.row(uint32_t(y));
    return isTenBit(im.colorFormat) ? (r[2 * x] << 2) | (r[2 * x + 1] & 3) : r[x];
}

// floor(a / 2^s) without relying on the shift of negative numbers
int floorShift(int a, int s)
{
    const int d = 1 << s;
    return a >= 0 ? a / d : -((-a + d - 1) / d);
}

struct Rgb
{
    int r, g, b;
};

Rgb interpolate(const TestImage& im, int x, int y, bool hq)
{
    auto at = [&](int dx, int dy) { return sampleAt(im, x + dx, y + dy); };
    const int maxv = isTenBit(im.colorFormat) ? 1023 : 255;
    auto clamp = [&](int v) { return v < 0 ? 0 : v > maxv ? maxv : v; };
    const char c = colourAt(im.colorFormat, x, y);
    const int C = at(0, 0), N = at(0, -1), S = at(0, 1), W = at(-1, 0), E = at(1, 0);
    const int D = at(-1, -1) + at(1, -1) + at(-1, 1) + at(1, 1);
    const bool redLeftRight = colourAt(im.colorFormat, x - 1, y) == 'R';
    if (!hq) {
        if (c == 'R')
            return {C, (N + S + W + E) / 4, D / 4};
        if (c == 'B')
            return {D / 4, (N + S + W + E) / 4, C};
        const int h = (W + E) / 2, v = (N + S) / 2;
        return redLeftRight ? Rgb{h, C, v} : Rgb{v, C, h};
    }
    const int NN = at(0, -2), SS = at(0, 2), WW = at(-2, 0), EE = at(2, 0);
    const int F = NN + SS + WW + EE;
    if (c != 'G') {
        const int g = clamp(floorShift(4 * C + 2 * (N + S + W + E) - F, 3));
        const int o = clamp(floorShift(12 * C + 4 * D - 3 * F, 4));
        return c == 'R' ? Rgb{C, g, o} : Rgb{o, g, C};
    }
    const int hc = clamp(floorShift(8 * (W + E) - 2 * (WW + EE) + (NN + SS) + 10 * C - 2 * D, 4));
    const int vc = clamp(floorShift(8 * (N + S) - 2 * (NN + SS) + (WW + EE) + 10 * C - 2 * D, 4));
    return redLeftRight ? Rgb{hc, C, vc} : Rgb{vc, C, hc};
}

// After the correction table: 8-bit channel values and, for 10-bit sources, the 16-bit entries.
struct Corrected
{
    int r8, g8, b8, r16, g16, b16;
};

Corrected correct(const TestImage& im, Rgb v)
{
    if (isTenBit(im.colorFormat)) {
        auto word = [&](int ch, int i) { return im.lut[2048 * ch + 2 * i] | (im.lut[2048 * ch + 2 * i + 1] << 8); };
        const int r = word(0, v.r), g = word(1, v.g), b = word(2, v.b);
        return {r >> 8, g >> 8, b >> 8, r, g, b};
    }
    if ((im.modifier & LUT_CORRECTION_4CHANNEL_8_TO_8) && im.lut.size() >= 768)
        return {im.lut[v.r], im.lut[256 + v.g], im.lut[512 + v.b], 0, 0, 0};
    return {v.r, v.g, v.b, 0, 0, 0};
}

void encodeSingle(uint32_t target, uint8_t* d, const Corrected& c)
{
    switch (target) {
    case ARGB_4X8_DWORD: d[0] = uint8_t(c.b8), d[1] = uint8_t(c.g8), d[2] = uint8_t(c.r8), d[3] = 255; break;
    case RGB_565_WORD: {
        const int w = ((c.r8 >> 3) << 11) | ((c.g8 >> 2) << 5) | (c.b8 >> 3);
        d[0] = uint8_t(w), d[1] = uint8_t(w >> 8);
        break;
    }
    case BGR_3X8_BYTE: d[0] = uint8_t(c.b8), d[1] = uint8_t(c.g8), d[2] = uint8_t(c.r8); break;
    case GRAY_8_BYTE: d[0] = uint8_t((77 * c.r8 + 151 * c.g8 + 28 * c.b8) / 256); break;
    case GRAY_16_WORD: {
        const long w = (77L * c.r16 + 151L * c.g16 + 28L * c.b16) / 256;
        d[0] = uint8_t(w), d[1] = uint8_t(w >> 8);
        break;
    }
    case BGR_3X16_WORD:
        d[0] = uint8_t(c.b16), d[1] = uint8_t(c.b16 >> 8), d[2] = uint8_t(c.g16), d[3] = uint8_t(c.g16 >> 8);
        d[4] = uint8_t(c.r16), d[5] = uint8_t(c.r16 >> 8);
        break;
    default: FAIL() << "no encoding for target " << target;
    }
}

void encodeYuyvPair(uint8_t* d, const Corrected& a, const Corrected& b)
{
    auto y = [](const Corrected& c) { return floorShift(66 * c.r8 + 129 * c.g8 + 25 * c.b8 + 128, 8) + 16; };
    d[0] = uint8_t(y(a));
    d[1] = uint8_t(floorShift(112 * (a.b8 + b.b8) - 74 * (a.g8 + b.g8) - 38 * (a.r8 + b.r8) + 256, 9) + 128);
    d[2] = uint8_t(y(b));
    d[3] = uint8_t(floorShift(112 * (a.r8 + b.r8) - 94 * (a.g8 + b.g8) - 18 * (a.b8 + b.b8) + 256, 9) + 128);
}

// The plain kernel's output over the given canvas.
TestImage reference(const TestImage& src, const TestImage& canvas, bool hq, bool vflip)
{
    TestImage out = canvas;
    const int k = hq ? 2 : 1;
    const int wt = int(src.width) - 2 * k, ht = int(src.height) - 2 * k;
    const int bpp = bytesPerPixel(out.colorFormat);
    for (int ty = 0; ty < ht; ++ty) {
        uint8_t* row = out.row(uint32_t(vflip ? ht - 1 - ty : ty));
        auto pixel = [&](int tx) { return correct(src, interpolate(src, tx + k, ty + k, hq)); };
        if (out.colorFormat == YUYV_4X8_BYTE) {
            for (int tx = 0; tx + 1 < wt; tx += 2)
                encodeYuyvPair(row + 2 * tx, pixel(tx), pixel(tx + 1));
        } else {
            for (int tx = 0; tx < wt; ++tx)
                encodeSingle(out.colorFormat, row + bpp * tx, pixel(tx));
        }
    }
    return out;
}

// Every row of a plain output reversed pixel by pixel over the canvas; YUYV pairs (2k, 2k+1) go
// to pixel wt-2-2k with their lumas exchanged.
TestImage mirrorRows(const TestImage& plain, const TestImage& canvas, int wt, int ht)
{
    TestImage out = canvas;
    const int bpp = bytesPerPixel(plain.colorFormat);
    for (int y = 0; y < ht; ++y) {
        const uint8_t* s = plain.row(uint32_t(y));
        uint8_t* d = out.row(uint32_t(y));
        if (plain.colorFormat == YUYV_4X8_BYTE) {
            for (int p = 0; p + 1 < wt; p += 2) {
                uint8_t* q = d + 2 * (wt - 2 - p);
                q[0] = s[2 * p + 2], q[1] = s[2 * p + 1], q[2] = s[2 * p], q[3] = s[2 * p + 3];
            }
        } else {
            for (int p = 0; p < wt; ++p)
                for (int b = 0; b < bpp; ++b)
                    d[bpp * (wt - 1 - p) + b] = s[bpp * p + b];
        }
    }
    return out;
}

long firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return -2;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return long(i);
    return -1;
}

TestImage gbrgExample()
{
    TestImage src(4, 3, BAYER_GBRG_8_BYTE);
    const uint8_t v[] = {10, 21, 30, 40, 51, 60, 71, 80, 90, 100, 110, 121};
    src.data.assign(std::begin(v), std::end(v));
    return src;
}

std::vector<uint8_t> convertOnce(TestImage src, bool hq, uint32_t target, bool mirrored, bool vflip = false)
{
    const int k = hq ? 2 : 1;
    TestImage dst(src.width - 2 * k, src.height - 2 * k, target);
    Kernel kern = bayerKernel(hq, src.colorFormat, target, mirrored);
    EXPECT_NE(kern, nullptr);
    if (kern) {
        EXPECT_EQ(runKernel(kern, src, dst, vflip, mirrored), nullptr);
    }
    return dst.data;
}

using Bytes = std::vector<uint8_t>;

// ---- the documented examples ---------------------------------------------------------------------

TEST(BayerKernels, BilinearExampleInEveryTargetFormat)
{
    const struct
    {
        uint32_t target;
        Bytes plain, mirrored;
    } cases[] = {
        {ARGB_4X8_DWORD, {0x3C, 0x3C, 0x3D, 0xFF, 0x46, 0x46, 0x47, 0xFF}, {0x46, 0x46, 0x47, 0xFF, 0x3C, 0x3C, 0x3D, 0xFF}},
        {RGB_565_WORD, {0xE7, 0x39, 0x28, 0x42}, {0x28, 0x42, 0xE7, 0x39}},
        {BGR_3X8_BYTE, {0x3C, 0x3C, 0x3D, 0x46, 0x46, 0x47}, {0x46, 0x46, 0x47, 0x3C, 0x3C, 0x3D}},
        {GRAY_8_BYTE, {60, 70}, {70, 60}},
        {YUYV_4X8_BYTE, {0x44, 0x80, 0x4C, 0x80}, {0x4C, 0x80, 0x44, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(convertOnce(gbrgExample(), false, c.target, false), c.plain);
        EXPECT_EQ(convertOnce(gbrgExample(), false, c.target, true), c.mirrored);
    }
}

TEST(BayerKernels, EightBitTableOnlyWithFourChannelBit)
{
    TestImage src = gbrgExample();
    src.lut.resize(1024);
    for (int i = 0; i < 256; ++i) {
        src.lut[i] = uint8_t(255 - i);
        src.lut[256 + i] = src.lut[512 + i] = src.lut[768 + i] = uint8_t(i);
    }
    src.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8;
    const Bytes tabled = convertOnce(src, false, BGR_3X8_BYTE, false);
    EXPECT_EQ(tabled, (Bytes{60, 60, 194, 70, 70, 184}));

    src.modifier = LUT_CORRECTION_1CHANNEL_8_TO_8;
    EXPECT_EQ(convertOnce(src, false, BGR_3X8_BYTE, false), (Bytes{60, 60, 61, 70, 70, 71}));
}

TEST(BayerKernels, MissingOrShortEightBitTableGivesIdentity)
{
    const Bytes untabled = convertOnce(gbrgExample(), false, BGR_3X8_BYTE, false);
    for (std::size_t size : {std::size_t(0), std::size_t(767)}) {
        TestImage src = gbrgExample();
        src.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8;
        src.lut.assign(size, 0); // a short table of zeros would darken every channel if read
        EXPECT_EQ(convertOnce(src, false, BGR_3X8_BYTE, false), untabled) << size;
    }
}

TEST(BayerKernels, HighQualityExamples)
{
    // centre 40, diagonals 200, everything else 9
    TestImage a(5, 5, BAYER_RGGB_8_BYTE, 0, 9);
    a.row(2)[2] = 40;
    a.row(1)[1] = a.row(1)[3] = a.row(3)[1] = a.row(3)[3] = 200;
    EXPECT_EQ(convertOnce(a, true, BGR_3X8_BYTE, false), (Bytes{223, 24, 40}));

    // centre and its four direct neighbours 255: green 382 clamps to 255
    TestImage b(5, 5, BAYER_RGGB_8_BYTE, 0, 0);
    b.row(2)[2] = b.row(1)[2] = b.row(3)[2] = b.row(2)[1] = b.row(2)[3] = 255;
    EXPECT_EQ(convertOnce(b, true, BGR_3X8_BYTE, false), (Bytes{191, 255, 255}));

    // WW and EE 255 around a green centre: the row colour -1020 >> 4 = -64 clamps to 0, the
    // column colour 510 >> 4 = 31; red row for GRBG, blue row for GBRG
    TestImage c(5, 5, BAYER_GRBG_8_BYTE, 0, 0);
    c.row(2)[0] = c.row(2)[4] = 255;
    EXPECT_EQ(convertOnce(c, true, ARGB_4X8_DWORD, false), (Bytes{0x1F, 0x00, 0x00, 0xFF}));
    c.colorFormat = BAYER_GBRG_8_BYTE;
    EXPECT_EQ(convertOnce(c, true, ARGB_4X8_DWORD, false), (Bytes{0x00, 0x00, 0x1F, 0xFF}));
}

TEST(BayerKernels, TenBitExampleThroughTable)
{
    TestImage src(4, 3, BAYER_GBRG_10_WORD);
    const int v[] = {40, 84, 120, 160, 204, 240, 284, 320, 360, 400, 440, 484};
    for (int i = 0; i < 12; ++i) {
        src.data[2 * i] = uint8_t(v[i] >> 2);
        src.data[2 * i + 1] = uint8_t((v[i] & 3) | 0xFC); // the upper six bits are not part of the sample
    }
    src.modifier = LUT_CORRECTION_4CHANNEL_10_TO_16;
    src.lut.resize(8192);
    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < 1024; ++i) {
            src.lut[2048 * ch + 2 * i] = uint8_t(i * 64);
            src.lut[2048 * ch + 2 * i + 1] = uint8_t((i * 64) >> 8);
        }
    auto words = [](const Bytes& b) {
        std::vector<int> w;
        for (std::size_t i = 0; i + 1 < b.size(); i += 2)
            w.push_back(b[i] | (b[i + 1] << 8));
        return w;
    };
    EXPECT_EQ(words(convertOnce(src, false, GRAY_16_WORD, false)), (std::vector<int>{15451, 18011}));
    EXPECT_EQ(words(convertOnce(src, false, BGR_3X16_WORD, false)),
              (std::vector<int>{15488, 15360, 15616, 18048, 17920, 18176}));
    EXPECT_EQ(convertOnce(src, false, ARGB_4X8_DWORD, false), (Bytes{0x3C, 0x3C, 0x3D, 0xFF, 0x46, 0x46, 0x47, 0xFF}));
}

TEST(BayerKernels, TenBitWithoutFullTableIsRefusedAndWritesNothing)
{
    for (std::size_t size : {std::size_t(0), std::size_t(2048), std::size_t(6143)}) {
        for (bool hq : {false, true}) {
            TestImage src(6, 6, BAYER_RGGB_10_WORD, 0, 0x55);
            src.modifier = LUT_CORRECTION_4CHANNEL_10_TO_16;
            src.lut.assign(size, 0);
            TestImage dst(hq ? 2 : 4, hq ? 2 : 4, ARGB_4X8_DWORD, 0, 0xEE);
            const Bytes before = dst.data;
            EXPECT_STREQ(runKernel(bayerKernel(hq, src.colorFormat, ARGB_4X8_DWORD, false), src, dst, false),
                         "convertImage missing lut");
            EXPECT_EQ(dst.data, before);
        }
    }
}

// The colour of the first centre: bilinear (1, 1), high quality (2, 2), from the tile alone.
TEST(BayerKernels, PhaseOfTheFirstCentre)
{
    // A single 255 at the centre: a green centre gives G 255 (and in high quality 10C >> 4 = 159
    // in both other channels), a blue or red centre its own channel 255 (high quality: green
    // 4C >> 3 = 127, the opposite colour 12C >> 4 = 191).
    // With 200 on W and E instead: a green centre in a red row shows it in R, in a blue row in B.
    const struct
    {
        uint32_t format;
        bool hq, westEast;
        Bytes bgr;
    } cases[] = {
        {BAYER_GRBG_8_BYTE, false, false, {0, 255, 0}},     // green
        {BAYER_GRBG_8_BYTE, false, true, {200, 0, 0}},      // ... in a blue row
        {BAYER_GRBG_8_BYTE, true, false, {159, 255, 159}},  // green
        {BAYER_GRBG_8_BYTE, true, true, {0, 0, 200}},       // ... in a red row
        {BAYER_RGGB_8_BYTE, false, false, {255, 0, 0}},     // blue
        {BAYER_RGGB_8_BYTE, true, false, {191, 127, 255}},  // red
    };
    for (const auto& c : cases) {
        const int k = c.hq ? 2 : 1;
        TestImage src(2 * k + 1, 2 * k + 1, c.format, 0, 0);
        if (c.westEast)
            src.row(uint32_t(k))[k - 1] = src.row(uint32_t(k))[k + 1] = 200;
        else
            src.row(uint32_t(k))[k] = 255;
        EXPECT_EQ(convertOnce(src, c.hq, BGR_3X8_BYTE, false), c.bgr) << c.format << " hq " << c.hq;
    }
}

TEST(BayerKernels, HeightsAtTheBorder)
{
    for (bool hq : {false, true}) {
        const int k = hq ? 2 : 1;
        for (int h = 2 * k; h <= 2 * k + 2; ++h) {
            TestImage src(8, uint32_t(h), BAYER_BGGR_8_BYTE, 0, 77);
            const int rows = h - 2 * k;
            // a canvas of one row more than the kernel may write, to see what it touches
            TestImage dst(uint32_t(8 - 2 * k), uint32_t(rows + 1), GRAY_8_BYTE, 0, 0xEE);
            EXPECT_EQ(runKernel(bayerKernel(hq, src.colorFormat, GRAY_8_BYTE, false), src, dst, false), nullptr);
            for (int y = 0; y <= rows; ++y)
                for (int x = 0; x < 8 - 2 * k; ++x)
                    EXPECT_EQ(dst.row(uint32_t(y))[x], y < rows ? 77 : 0xEE) << "hq " << hq << " h " << h;
        }
    }
}

TEST(BayerKernels, WidthsAtTheBorder)
{
    // 2k columns give no target pixel; 2k + 1 give one per row (a YUYV row of one pixel has no
    // pair and stays as it was)
    for (bool hq : {false, true})
        for (uint32_t target : kTargets8) {
            const int k = hq ? 2 : 1;
            for (int w = 2 * k; w <= 2 * k + 1; ++w) {
                TestImage src(uint32_t(w), uint32_t(2 * k + 2), BAYER_GRBG_8_BYTE, 0, 90);
                const int bpp = bytesPerPixel(target);
                TestImage dst(2, 2, target, 0, 0xEE); // the canvas has one pixel more per row than may be written
                EXPECT_EQ(runKernel(bayerKernel(hq, src.colorFormat, target, false), src, dst, false), nullptr);
                const bool written = w == 2 * k + 1 && target != YUYV_4X8_BYTE;
                for (uint32_t y = 0; y < 2; ++y)
                    for (int b = 0; b < 2 * bpp; ++b)
                        EXPECT_EQ(dst.row(y)[b] != 0xEE, written && b < bpp)
                            << "hq " << hq << " target " << target << " w " << w << " byte " << b;
            }
        }
}

TEST(BayerKernels, VerticalFlipWritesBottomRowFirst)
{
    TestImage src(5, 5, BAYER_GBRG_8_BYTE);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 5; ++x)
            src.row(y)[x] = uint8_t(40 * y + 2);
    TestImage dst(3, 3, GRAY_8_BYTE);
    ASSERT_EQ(runKernel(bayerKernel(false, src.colorFormat, GRAY_8_BYTE, false), src, dst, true), nullptr);
    // each row is uniform, so every centre row interpolates to its own value
    EXPECT_EQ(dst.row(2)[0], 42);
    EXPECT_EQ(dst.row(1)[0], 82);
    EXPECT_EQ(dst.row(0)[0], 122);
}

TEST(BayerKernels, UniformSourceGivesItsValueInBothQualities)
{
    for (uint32_t format : kPatterns8)
        for (bool hq : {false, true})
            for (int v : {0, 1, 128, 254, 255}) {
                TestImage src(11, 7, format, 12, uint8_t(v));
                const int k = hq ? 2 : 1;
                TestImage dst(uint32_t(11 - 2 * k), uint32_t(7 - 2 * k), ARGB_4X8_DWORD);
                ASSERT_EQ(runKernel(bayerKernel(hq, format, ARGB_4X8_DWORD, false), src, dst, false), nullptr);
                for (std::size_t i = 0; i < dst.data.size(); i += 4)
                    ASSERT_EQ(Bytes(dst.data.begin() + long(i), dst.data.begin() + long(i) + 4),
                              (Bytes{uint8_t(v), uint8_t(v), uint8_t(v), 255}));
            }
}

// Odd widths: the colour of a pixel follows (x mod 2, y mod 2) on every row. A 7-wide RGGB image
// with red samples 200 and all others 0 gives R 200, G 0, B 0 everywhere; a phase inverted on
// alternate rows would read a red centre as green there (R 0, G 200).
TEST(BayerKernels, OddWidthKeepsThePhaseOnEveryRow)
{
    TestImage src(7, 7, BAYER_RGGB_8_BYTE, 0, 0);
    for (uint32_t y = 0; y < 7; y += 2)
        for (uint32_t x = 0; x < 7; x += 2)
            src.row(y)[x] = 200;
    TestImage dst(5, 5, BGR_3X8_BYTE);
    ASSERT_EQ(runKernel(bayerKernel(false, src.colorFormat, BGR_3X8_BYTE, false), src, dst, false), nullptr);
    for (uint32_t ty = 0; ty < 5; ++ty)
        for (uint32_t tx = 0; tx < 5; ++tx) {
            // red everywhere: its own sample, or the mean of two or four red neighbours
            EXPECT_EQ(dst.row(ty)[3 * tx + 2], 200) << tx << "," << ty;
            EXPECT_EQ(dst.row(ty)[3 * tx + 1], 0);
            EXPECT_EQ(dst.row(ty)[3 * tx + 0], 0);
        }
}

TEST(BayerKernels, EntryPoint)
{
    // one kernel per quality, depth, target and direction; unknown pairs give none
    EXPECT_EQ(bayerKernel(false, BAYER_GBRG_8_BYTE, GRAY_16_WORD, false), nullptr);
    EXPECT_EQ(bayerKernel(false, BAYER_GBRG_8_BYTE, BGR_3X16_WORD, false), nullptr);
    EXPECT_EQ(bayerKernel(true, BAYER_RGGB_8_BYTE, INDEXED_8_BYTE, false), nullptr);
    EXPECT_EQ(bayerKernel(false, GRAY_8_BYTE, ARGB_4X8_DWORD, false), nullptr);
    EXPECT_EQ(bayerKernel(false, BAYER_GBRG_8_BYTE | BAYER_BGGR_8_BYTE, ARGB_4X8_DWORD, false), nullptr);
    EXPECT_EQ(bayerKernel(true, BAYER_GBRG_10_WORD, HLS_3X8_BYTE, true), nullptr);
    int count = 0;
    for (bool hq : {false, true})
        for (bool m : {false, true}) {
            for (uint32_t t : kTargets8)
                for (uint32_t f : kPatterns8)
                    if (bayerKernel(hq, f, t, m))
                        ++count;
            for (uint32_t t : kTargets10)
                for (uint32_t f : kPatterns8)
                    if (bayerKernel(hq, f << 6, t, m))
                        ++count;
        }
    EXPECT_EQ(count, 4 * (2 * 2 * 5 + 2 * 2 * 7));
    EXPECT_NE(bayerKernel(false, BAYER_GBRG_8_BYTE, ARGB_4X8_DWORD, false),
              bayerKernel(false, BAYER_GBRG_8_BYTE, ARGB_4X8_DWORD, true));
}

// ---- every kernel against the reference ----------------------------------------------------------

struct Combo
{
    uint32_t format, target;
    bool hq, table;
    uint32_t w, h;
};

std::string describe(const Combo& c, bool mirrored, bool vflip)
{
    std::ostringstream s;
    s << "format 0x" << std::hex << c.format << " target 0x" << c.target << std::dec << " hq " << c.hq << " table "
      << c.table << " size " << c.w << "x" << c.h << " mirrored " << mirrored << " vflip " << vflip;
    return s.str();
}

void checkCombo(const Combo& c, std::mt19937& rng)
{
    const int k = c.hq ? 2 : 1;
    const int bpp = bytesPerPixel(c.format);
    TestImage src(c.w, c.h, c.format, c.w * uint32_t(bpp) + uint32_t(rng() % 5)); // random padding
    src.randomize(rng);
    if (isTenBit(c.format)) {
        src.modifier = LUT_CORRECTION_4CHANNEL_10_TO_16;
        src.lut.resize(8192);
        for (auto& b : src.lut)
            b = uint8_t(rng());
    } else if (c.table) {
        src.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8 | VERTICAL_MIRRORED;
        src.lut.resize(1024);
        for (auto& b : src.lut)
            b = uint8_t(rng());
    }
    const int wt = int(c.w) - 2 * k, ht = int(c.h) - 2 * k;
    TestImage canvas(uint32_t(wt), uint32_t(ht), c.target, uint32_t(wt * bytesPerPixel(c.target) + 3));
    canvas.randomize(rng);

    for (bool vflip : {false, true}) {
        TestImage plain = canvas, mirrored = canvas;
        ASSERT_EQ(runKernel(bayerKernel(c.hq, c.format, c.target, false), src, plain, vflip, false), nullptr);
        ASSERT_EQ(runKernel(bayerKernel(c.hq, c.format, c.target, true), src, mirrored, vflip, true), nullptr);
        const TestImage expected = reference(src, canvas, c.hq, vflip);
        EXPECT_EQ(firstDifference(plain.data, expected.data), -1) << describe(c, false, vflip);
        EXPECT_EQ(firstDifference(mirrored.data, mirrorRows(plain, canvas, wt, ht).data), -1)
            << describe(c, true, vflip);
    }
}

TEST(BayerKernels, EveryKernelMatchesTheFormulas)
{
    std::mt19937 rng(12345);
    // widths: odd and even, below and above one SIMD block, through every block size down to the
    // scalar rest (63: 32 + 16 + 8 + 3 high-quality centres), and across the internal row chunk; a
    // row's last step of 32 may overlap the steps before, within its chunk (99, 300) or reaching
    // back into the chunk before (261 .. 263, 280)
    const uint32_t widths[] = {5, 6, 7, 8, 11, 12, 13, 19, 20, 21, 26, 35, 63, 99, 261, 262, 263, 280, 300};
    const uint32_t heights[] = {5, 6, 7};
    for (uint32_t f8 : kPatterns8)
        for (bool tenBit : {false, true})
            for (bool hq : {false, true})
                for (bool table : {false, true}) {
                    if (tenBit && !table)
                        continue; // 10-bit sources always carry their table
                    const uint32_t format = tenBit ? f8 << 6 : f8;
                    const auto& targets = tenBit ? std::vector<uint32_t>(std::begin(kTargets10), std::end(kTargets10))
                                                 : std::vector<uint32_t>(std::begin(kTargets8), std::end(kTargets8));
                    for (uint32_t target : targets)
                        for (uint32_t w : widths)
                            checkCombo({format, target, hq, table, w, heights[rng() % 3]}, rng);
                }
    // a few larger frames with all clamps and both row kinds many times over
    for (bool hq : {false, true}) {
        checkCombo({BAYER_GRBG_8_BYTE, ARGB_4X8_DWORD, hq, false, 600, 40}, rng);
        checkCombo({BAYER_BGGR_10_WORD, BGR_3X16_WORD, hq, true, 517, 33}, rng);
    }
    // 10-bit rows wider than one vertical strip (4096 target columns), ending in both kinds of rest
    for (bool hq : {false, true})
        for (uint32_t w : {4096u + 4u + 16u + 5u, 2 * 4096u + 4u + 1u})
            for (uint32_t target : {GRAY_16_WORD, BGR_3X16_WORD, ARGB_4X8_DWORD})
                checkCombo({BAYER_GBRG_10_WORD, target, hq, true, w, 7}, rng);
}

} // namespace
