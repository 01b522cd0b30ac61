// Grey, indexed-copy and YUYV source kernels, called through graySourceKernel() on plain
// descriptors: the documented example bytes, row placement, and every kernel against a
// reference written from the formulas.

#include "image/kipcolorspacekernels.h"
#include "image/kipgraykernels.h"
#include "image/tests/kerneltestimage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace kip;
using namespace kiptest;
using KipImageConverterFunctions::graySourceKernel;
using KipImageConverterFunctions::Kernel;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a GRAY_8_BYTE image of width w with one row per entry of rows, copying each entry's bytes
// to the start of its row. The pitch argument is passed through to TestImage unchanged.
TestImage gray(uint32_t w, const std::vector<Bytes>& rows, uint32_t pitch = 0)
{
    TestImage im(w, uint32_t(rows.size()), GRAY_8_BYTE, pitch);
    for (uint32_t y = 0; y < rows.size(); ++y)
        std::copy(rows[y].begin(), rows[y].end(), im.row(y));
    return im;
}

Bytes rowOf(const TestImage& im, uint32_t y)
{
    // Returns only the width × bytes-per-pixel payload of row y, so comparisons ignore any padding
    // the pitch leaves after the pixels.
    return Bytes(im.row(y), im.row(y) + im.width * uint32_t(bytesPerPixel(im.colorFormat)));
}

// Converts with a target of targetHeight rows (0: the source height) filled with fill.
TestImage convert(TestImage src, uint32_t target, bool mirrored, bool vflip = false, uint32_t targetHeight = 0,
                  uint32_t targetPitch = 0, uint8_t fill = 0xEE)
{
    // The target starts filled with fill, 0xEE by default. Any byte the kernel leaves alone still
    // reads 0xEE, which lets the odd-width and height tests assert exactly which bytes were
    // skipped.
    TestImage dst(src.width, targetHeight ? targetHeight : src.height, target, targetPitch, fill);
    Kernel k = graySourceKernel(src.colorFormat, target, mirrored);
    // A missing kernel is recorded as a failure and the run is skipped, so the test reports it
    // instead of calling through a null pointer. A null result from runKernel counts as success.
    EXPECT_NE(k, nullptr);
    if (k) {
        EXPECT_EQ(runKernel(k, src, dst, vflip, mirrored), nullptr);
    }
    return dst;
}

// ---- the documented examples ---------------------------------------------------------------------

TEST(GrayKernels, GrayIntoArgbPlainMirroredFlipped)
{
    const TestImage src = gray(2, {{10, 20}, {30, 40}});
    // Each grey byte becomes B, G and R equal to it, followed by alpha 0xFF, in that byte order;
    // 10 is 0x0A and 20 is 0x14.
    const Bytes r0 = {0x0A, 0x0A, 0x0A, 0xFF, 0x14, 0x14, 0x14, 0xFF};
    const Bytes r1 = {0x1E, 0x1E, 0x1E, 0xFF, 0x28, 0x28, 0x28, 0xFF};
    // Mirroring reverses the pixels within each row and keeps the row order.
    const Bytes m0 = {0x14, 0x14, 0x14, 0xFF, 0x0A, 0x0A, 0x0A, 0xFF};
    const Bytes m1 = {0x28, 0x28, 0x28, 0xFF, 0x1E, 0x1E, 0x1E, 0xFF};
    TestImage plain = convert(src, ARGB_4X8_DWORD, false);
    EXPECT_EQ(rowOf(plain, 0), r0);
    EXPECT_EQ(rowOf(plain, 1), r1);
    TestImage mirrored = convert(src, ARGB_4X8_DWORD, true);
    EXPECT_EQ(rowOf(mirrored, 0), m0);
    EXPECT_EQ(rowOf(mirrored, 1), m1);
    // The fourth argument is the vertical flip, which swaps the two rows but not the pixels inside
    // them.
    TestImage flipped = convert(src, ARGB_4X8_DWORD, false, true);
    EXPECT_EQ(rowOf(flipped, 0), r1);
    EXPECT_EQ(rowOf(flipped, 1), r0);
    // In RGB 565, grey 10 gives 10>>3 = 1, 10>>2 = 2 and 1, packed as (1<<11)|(2<<5)|1 = 0x0841
    // and stored low byte first as 0x41 0x08. Grey 20 gives 0x10A2 the same way.
    EXPECT_EQ(rowOf(convert(src, RGB_565_WORD, false), 0), (Bytes{0x41, 0x08, 0xA2, 0x10}));
}

TEST(GrayKernels, GrayPairsIntoYuyv)
{
    // For a grey pair, Y = (220·g + 128)>>8 + 16, so 0 gives 16 (0x10) and 255 gives
    // (56100+128)>>8 + 16 = 235 (0xEB). The chroma weights sum to zero when R, G and B are equal,
    // so U and V stay 0x80. In the second case, 30 gives 42 (0x2A) and 40 gives 50 (0x32).
    EXPECT_EQ(convert(gray(2, {{0, 255}}), YUYV_4X8_BYTE, false).data, (Bytes{0x10, 0x80, 0xEB, 0x80}));
    EXPECT_EQ(convert(gray(2, {{30, 40}}), YUYV_4X8_BYTE, false).data, (Bytes{0x2A, 0x80, 0x32, 0x80}));
}

TEST(GrayKernels, OddWidthIntoYuyvLeavesTheUnpairedPixel)
{
    const TestImage src = gray(3, {{0, 255, 128}, {0, 255, 128}});
    // A target pitch of 8 holds three two-byte YUYV pixels plus two padding bytes. The third
    // source pixel has no partner, so no macropixel is written for it.
    const TestImage plain = convert(src, YUYV_4X8_BYTE, false, false, 0, 8, 0xEE);
    const TestImage mirrored = convert(src, YUYV_4X8_BYTE, true, false, 0, 8, 0xEE);
    for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(Bytes(plain.row(y), plain.row(y) + 6), (Bytes{0x10, 0x80, 0xEB, 0x80, 0xEE, 0xEE}));
        // When mirrored, the pair from source x = 0 goes to pixel w-2-x = 1 with its lumas
        // swapped. It fills bytes 2..5, and the first two bytes keep the fill.
        EXPECT_EQ(Bytes(mirrored.row(y), mirrored.row(y) + 6), (Bytes{0xEE, 0xEE, 0xEB, 0x80, 0x10, 0x80}));
    }
    // Bytes 6 and 7 are row 0's padding, which the kernel must not write.
    EXPECT_EQ(plain.data[6], 0xEE); // row padding
    EXPECT_EQ(plain.data[7], 0xEE);
}

TEST(GrayKernels, OddWidthYuyvSourceLeavesTheUnconvertedPixel)
{
    TestImage src(3, 1, YUYV_4X8_BYTE);
    // Y 235 with neutral chroma gives c = 298·219 = 65262 and (65262+128)>>8 = 255, which is
    // white. Y 16 gives c = 0, which is black. The last two bytes are half a macropixel and are
    // not converted.
    src.data = {235, 128, 16, 128, 99, 99}; // white, black, a third pixel without partner
    EXPECT_EQ(convert(src, ARGB_4X8_DWORD, false).data,
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}));
    // When mirrored, source pixel 0 lands at x = 2 and pixel 1 at x = 1, so the first ARGB pixel
    // is the one that keeps its 0xEE fill.
    EXPECT_EQ(convert(src, ARGB_4X8_DWORD, true).data,
              (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(GrayKernels, GrayTables)
{
    TestImage src = gray(2, {{10, 20}, {30, 40}});
    // There are four 256-entry tables, and table ch is filled with ch+1. The 4-channel mode picks
    // table 2·(y%2)+x%2 by source position, so the 2×2 image reads back 1, 2, 3, 4.
    src.lut.resize(1024);
    for (int ch = 0; ch < 4; ++ch)
        std::fill(src.lut.begin() + 256 * ch, src.lut.begin() + 256 * (ch + 1), uint8_t(ch + 1));
    src.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8;
    EXPECT_EQ(convert(src, GRAY_8_BYTE, false).data, (Bytes{1, 2, 3, 4}));
    // The table is chosen before mirroring, so each row comes out in reversed table order: 2 1,
    // then 4 3.
    EXPECT_EQ(convert(src, GRAY_8_BYTE, true).data, (Bytes{2, 1, 4, 3}));
    // the table position is the source position, also under the vertical flip
    EXPECT_EQ(convert(src, GRAY_8_BYTE, false, true).data, (Bytes{3, 4, 1, 2}));
    // With both table bits set, the single-channel table wins, and every pixel reads table 0,
    // which holds 1.
    src.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8 | LUT_CORRECTION_1CHANNEL_8_TO_8;
    EXPECT_EQ(convert(src, GRAY_8_BYTE, false).data, (Bytes{1, 1, 1, 1}));
}

TEST(GrayKernels, MissingOrShortGrayTableGivesIdentity)
{
    const struct
    {
        uint32_t modifier;
        std::size_t size;
    } cases[] = {
        {LUT_CORRECTION_1CHANNEL_8_TO_8, 0},
        {LUT_CORRECTION_1CHANNEL_8_TO_8, 255},
        {LUT_CORRECTION_4CHANNEL_8_TO_8, 0},
        {LUT_CORRECTION_4CHANNEL_8_TO_8, 1023},
        {LUT_CORRECTION_4CHANNEL_8_TO_8 | LUT_CORRECTION_1CHANNEL_8_TO_8, 100},
    };
    for (const auto& c : cases) {
        TestImage src = gray(2, {{10, 20}, {30, 40}});
        src.modifier = c.modifier;
        src.lut.assign(c.size, 0);
        EXPECT_EQ(convert(src, GRAY_8_BYTE, false).data, (Bytes{10, 20, 30, 40})) << c.modifier << " " << c.size;
    }
}

std::vector<int> rowTags(const TestImage& im)
{
    // The weaving tests fill each row with one letter code, so the first byte of each target row
    // names its source row.
    std::vector<int> tags;
    for (uint32_t y = 0; y < im.height; ++y)
        tags.push_back(im.row(y)[0]);
    return tags;
}

// TFF puts the first ceil(h/2) source rows on even target rows and the rest on odd ones: with h =
// 4, A→0, B→2, C→1, D→3. BFF puts the first h/2 rows on odd target rows: A→1, B→3, C→0, D→2. The
// flip then maps row r to 3-r.
TEST(GrayKernels, FieldWeaving)
{
    const struct
    {
        uint32_t modifier;
        bool vflip;
        std::vector<int> rows;
    } cases[] = {
        {INTERLACED_FRAME | ORDER_TFF, false, {'A', 'C', 'B', 'D'}},
        {INTERLACED_FRAME | ORDER_BFF, false, {'C', 'A', 'D', 'B'}},
        {INTERLACED_FRAME | ORDER_TFF, true, {'D', 'B', 'C', 'A'}},
        {INTERLACED_FRAME, false, {'A', 'B', 'C', 'D'}},
        {ORDER_TFF, false, {'A', 'B', 'C', 'D'}},
        // both order bits: no single placement; rows are placed plainly
        {INTERLACED_FRAME | ORDER_TFF | ORDER_BFF, false, {'A', 'B', 'C', 'D'}},
    };
    for (const auto& c : cases) {
        TestImage src = gray(2, {{'A', 'A'}, {'B', 'B'}, {'C', 'C'}, {'D', 'D'}});
        src.modifier = c.modifier;
        EXPECT_EQ(rowTags(convert(src, GRAY_8_BYTE, false, c.vflip)), c.rows) << c.modifier << " " << c.vflip;
        // The same frame as YUYV: both lumas of each macropixel hold the row's tag, with neutral
        // chroma 128.
        TestImage yuyv(2, 4, YUYV_4X8_BYTE);
        for (uint32_t y = 0; y < 4; ++y) {
            const uint8_t v = uint8_t(src.row(y)[0]);
            std::copy_n(Bytes{v, 128, v, 128}.begin(), 4, yuyv.row(y));
        }
        yuyv.modifier = c.modifier;
        // YUYV sources: the grey of each target row identifies its source row
        auto greyOfTag = [](int tag) {
            TestImage one(2, 1, YUYV_4X8_BYTE);
            one.data = {uint8_t(tag), 128, uint8_t(tag), 128};
            return int(convert(one, GRAY_8_BYTE, false).data[0]);
        };
        std::vector<int> got = rowTags(convert(yuyv, GRAY_8_BYTE, false, c.vflip));
        std::vector<int> want;
        for (int tag : c.rows)
            want.push_back(greyOfTag(tag));
        EXPECT_EQ(got, want) << "yuyv " << c.modifier;
    }
}

TEST(GrayKernels, OddHeightWovenFrameWritesEveryRowOnce)
{
    // the field that goes to the even target rows holds the extra row
    const struct
    {
        uint32_t modifier;
        bool vflip;
        std::vector<int> rows;
    } cases[] = {
        {INTERLACED_FRAME | ORDER_TFF, false, {'A', 'D', 'B', 'E', 'C'}},
        {INTERLACED_FRAME | ORDER_BFF, false, {'C', 'A', 'D', 'B', 'E'}},
        {INTERLACED_FRAME | ORDER_TFF, true, {'C', 'E', 'B', 'D', 'A'}},
    };
    for (const auto& c : cases) {
        TestImage src = gray(1, {{'A'}, {'B'}, {'C'}, {'D'}, {'E'}});
        src.modifier = c.modifier;
        EXPECT_EQ(rowTags(convert(src, GRAY_8_BYTE, false, c.vflip)), c.rows);
    }
}

TEST(GrayKernels, LineDoubling)
{
    const TestImage src = gray(2, {{'A', 'a'}, {'B', 'b'}});
    // A target exactly twice the source height receives each source row at 2y and 2y+1.
    const TestImage plain = convert(src, GRAY_8_BYTE, false, false, 4);
    EXPECT_EQ(plain.data, (Bytes{'A', 'a', 'A', 'a', 'B', 'b', 'B', 'b'}));
    // The flip uses the doubled height, so source row 0 lands on rows 3 and 2.
    EXPECT_EQ(convert(src, GRAY_8_BYTE, false, true, 4).data, (Bytes{'B', 'b', 'B', 'b', 'A', 'a', 'A', 'a'}));
    EXPECT_EQ(convert(src, GRAY_8_BYTE, true, false, 4).data, (Bytes{'a', 'A', 'a', 'A', 'b', 'B', 'b', 'B'}));
    EXPECT_EQ(convert(src, GRAY_8_BYTE, true, true, 4).data, (Bytes{'b', 'B', 'b', 'B', 'a', 'A', 'a', 'A'}));
    // a target of any other height is filled plainly; the rows beyond h keep their content
    EXPECT_EQ(convert(src, GRAY_8_BYTE, false, false, 3).data, (Bytes{'A', 'a', 'B', 'b', 0xEE, 0xEE}));
    // a woven frame is not doubled: its rows fill the first h target rows
    TestImage woven = gray(1, {{'A'}, {'B'}});
    // BFF with h = 2 gives half = 1, so A goes to row 1 and B to row 0.
    woven.modifier = INTERLACED_FRAME | ORDER_BFF;
    EXPECT_EQ(convert(woven, GRAY_8_BYTE, false, false, 4).data, (Bytes{'B', 'A', 0xEE, 0xEE}));
}

TEST(GrayKernels, YuyvIntoRgb)
{
    TestImage red(2, 1, YUYV_4X8_BYTE);
    // Here c = 298·65 = 19370, d = -38 and e = 112. R = (19370+45808+128)>>8 = 255 and G =
    // (19370+3800-23296+128)>>8 = 0. B = floorShift(-110, 8) = -1, which clamps to 0, so the pixel
    // is pure red.
    red.data = {81, 90, 81, 240};
    EXPECT_EQ(convert(red, ARGB_4X8_DWORD, false).data, (Bytes{0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
    // Pure red in 565 is 0xF800, stored low byte first.
    EXPECT_EQ(convert(red, RGB_565_WORD, false).data, (Bytes{0x00, 0xF8, 0x00, 0xF8}));
    // (77·255)/256 = 76 after truncation.
    EXPECT_EQ(convert(red, GRAY_8_BYTE, false).data, (Bytes{76, 76}));
    EXPECT_EQ(convert(red, BGR_3X8_BYTE, false).data, (Bytes{0, 0, 0xFF, 0, 0, 0xFF}));
    TestImage whiteBlack(2, 1, YUYV_4X8_BYTE);
    whiteBlack.data = {235, 128, 16, 128};
    EXPECT_EQ(convert(whiteBlack, ARGB_4X8_DWORD, false).data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}));
    EXPECT_EQ(convert(whiteBlack, ARGB_4X8_DWORD, true).data, (Bytes{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // a YUYV source uses no table, whatever its modifier says
    whiteBlack.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8;
    whiteBlack.lut.assign(1024, 7);
    EXPECT_EQ(convert(whiteBlack, ARGB_4X8_DWORD, false).data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}));
}

TEST(GrayKernels, IndexedCopyPassesIndicesUnchanged)
{
    // Width 3 with pitch 4: the 0 at index 3 is row 0's padding, and row 1 starts at index 4.
    TestImage src(3, 2, INDEXED_8_BYTE, 4);
    src.data = {1, 2, 3, 0, 4, 5, 6};
    src.modifier = LUT_INDEX_8_TO_32;
    // A palette is attached, but the indexed copy writes the indices themselves, not the 0x80
    // entries.
    src.lut.assign(1024, 0x80);
    const TestImage out = convert(src, INDEXED_8_BYTE, false);
    EXPECT_EQ(rowOf(out, 0), (Bytes{1, 2, 3}));
    EXPECT_EQ(rowOf(out, 1), (Bytes{4, 5, 6}));
    EXPECT_EQ(rowOf(convert(src, INDEXED_8_BYTE, true), 1), (Bytes{6, 5, 4}));
}

TEST(GrayKernels, EntryPoint)
{
    const uint32_t grayTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE, GRAY_8_BYTE, INDEXED_8_BYTE};
    // The YUYV list leaves out YUYV and INDEXED targets.
    const uint32_t yuyvTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, GRAY_8_BYTE};
    for (bool m : {false, true}) {
        for (uint32_t t : grayTargets)
            EXPECT_NE(graySourceKernel(GRAY_8_BYTE, t, m), nullptr) << t;
        for (uint32_t t : yuyvTargets)
            EXPECT_NE(graySourceKernel(YUYV_4X8_BYTE, t, m), nullptr) << t;
        EXPECT_NE(graySourceKernel(INDEXED_8_BYTE, INDEXED_8_BYTE, m), nullptr);
        EXPECT_EQ(graySourceKernel(INDEXED_8_BYTE, GRAY_8_BYTE, m), nullptr); // a palette conversion
        EXPECT_EQ(graySourceKernel(YUYV_4X8_BYTE, YUYV_4X8_BYTE, m), nullptr); // the YUYV copy
        EXPECT_EQ(graySourceKernel(GRAY_8_BYTE, GRAY_16_WORD, m), nullptr);
        EXPECT_EQ(graySourceKernel(GRAY_10_WORD, ARGB_4X8_DWORD, m), nullptr);
    }
    // The entry point returns one function for both grey and indexed grey targets, but distinct
    // functions for plain and mirrored BGR.
    EXPECT_EQ(graySourceKernel(GRAY_8_BYTE, GRAY_8_BYTE, false), graySourceKernel(GRAY_8_BYTE, INDEXED_8_BYTE, false));
    EXPECT_NE(graySourceKernel(GRAY_8_BYTE, BGR_3X8_BYTE, false), graySourceKernel(GRAY_8_BYTE, BGR_3X8_BYTE, true));
}

// ---- every kernel against the reference ----------------------------------------------------------

int floorShift(int a, int s)
{
    const int d = 1 << s;
    // Divides by 2^s, rounding toward negative infinity, where plain / truncates toward zero. For
    // example, a = -110 and s = 8 gives -((110+255)/256) = -1 rather than 0.
    return a >= 0 ? a / d : -((-a + d - 1) / d);
}

int clamp255(int v)
{
    // Clamps a converted channel to 0..255.
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

struct Rgb
{
    // Ints keep the clamped channel values before they are packed.
    int r, g, b;
};

void encode(uint32_t target, uint8_t* d, Rgb c)
{
    // Writes one pixel in the target layout. ARGB is B, G, R, 255; 565 is a little-endian word;
    // grey and indexed use (77R+151G+28B)/256, whose weights sum to 256 so white stays 255. Any
    // other target fails the test.
    switch (target) {
    case ARGB_4X8_DWORD: d[0] = uint8_t(c.b), d[1] = uint8_t(c.g), d[2] = uint8_t(c.r), d[3] = 255; break;
    case RGB_565_WORD: {
        const int w = ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3);
        d[0] = uint8_t(w), d[1] = uint8_t(w >> 8);
        break;
    }
    case BGR_3X8_BYTE: d[0] = uint8_t(c.b), d[1] = uint8_t(c.g), d[2] = uint8_t(c.r); break;
    case GRAY_8_BYTE:
    case INDEXED_8_BYTE: d[0] = uint8_t((77 * c.r + 151 * c.g + 28 * c.b) / 256); break;
    default: FAIL();
    }
}

void encodePair(uint8_t* d, Rgb a, Rgb b)
{
    auto y = [](Rgb c) { return floorShift(66 * c.r + 129 * c.g + 25 * c.b + 128, 8) + 16; };
    d[0] = uint8_t(y(a));
    // U and V use the sums of both pixels, so shifting by 9 divides by 256 times two pixels.
    // Adding 256, half of 512, rounds the result.
    d[1] = uint8_t(floorShift(112 * (a.b + b.b) - 74 * (a.g + b.g) - 38 * (a.r + b.r) + 256, 9) + 128);
    d[2] = uint8_t(y(b));
    d[3] = uint8_t(floorShift(112 * (a.r + b.r) - 94 * (a.g + b.g) - 18 * (a.b + b.b) + 256, 9) + 128);
}

// Target rows of source row y, literally from the placement rules (even heights), the chosen
// split for odd woven frames, and the flip.
std::vector<uint32_t> targetRows(uint32_t y, uint32_t h, uint32_t modifier, uint32_t targetHeight, bool vflip)
{
    const bool frame = modifier & INTERLACED_FRAME;
    // Order counts only on an interlaced frame with exactly one order bit set. With both bits set,
    // neither branch runs and rows are placed plainly or doubled.
    const bool tff = frame && (modifier & ORDER_TFF) && !(modifier & ORDER_BFF);
    const bool bff = frame && (modifier & ORDER_BFF) && !(modifier & ORDER_TFF);
    std::vector<uint32_t> rows;
    uint32_t total = h;
    if (tff) {
        const uint32_t half = (h + 1) / 2;
        rows.push_back(y < half ? 2 * y : 2 * (y - half) + 1);
    } else if (bff) {
        // With odd h, BFF's second field goes to the even rows and has the extra row.
        const uint32_t half = h / 2;
        rows.push_back(y < half ? 2 * y + 1 : 2 * (y - half));
    } else if (targetHeight == 2 * h) {
        rows = {2 * y, 2 * y + 1};
        total = 2 * h;
    } else {
        rows.push_back(y);
    }
    if (vflip)
        for (auto& r : rows)
            r = total - 1 - r;
    return rows;
}

TestImage reference(const TestImage& src, const TestImage& canvas, bool mirrored, bool vflip)
{
    // Because the reference starts from a copy of the canvas, every byte it does not write, such
    // as padding or skipped pixels, must match what the kernel left.
    TestImage out = canvas;
    const uint32_t w = src.width;
    const int bpp = bytesPerPixel(out.colorFormat);
    // The one-channel table needs at least 256 bytes. The four-channel table needs 1024 bytes and
    // no one-channel bit. Otherwise, values pass through unchanged.
    const bool lut1 = (src.modifier & LUT_CORRECTION_1CHANNEL_8_TO_8) && src.lut.size() >= 256;
    const bool lut4 = !(src.modifier & LUT_CORRECTION_1CHANNEL_8_TO_8) && (src.modifier & LUT_CORRECTION_4CHANNEL_8_TO_8) &&
                      src.lut.size() >= 1024;
    for (uint32_t y = 0; y < src.height; ++y) {
        const uint8_t* s = src.row(y);
        std::vector<Rgb> px(w);
        uint32_t converted = w;
        // A YUYV source converts only the even part of the width and ignores tables. Pixel x reads
        // luma m[0] or m[2] of macropixel x/2 and shares that macropixel's U (m[1]) and V (m[3]).
        if (src.colorFormat == YUYV_4X8_BYTE) {
            converted = w & ~1u;
            for (uint32_t x = 0; x < converted; ++x) {
                const uint8_t* m = s + 4 * (x / 2);
                const int c = 298 * ((x % 2 ? m[2] : m[0]) - 16), d = m[1] - 128, e = m[3] - 128;
                px[x] = {clamp255(floorShift(c + 409 * e + 128, 8)), clamp255(floorShift(c - 100 * d - 208 * e + 128, 8)),
                         clamp255(floorShift(c + 516 * d + 128, 8))};
            }
        } else {
            for (uint32_t x = 0; x < w; ++x) {
                int v = s[x];
                if (lut1)
                    v = src.lut[std::size_t(v)];
                else if (lut4)
                    v = src.lut[256 * (2 * (y % 2) + x % 2) + std::size_t(v)];
                px[x] = {v, v, v};
            }
        }
        for (uint32_t r : targetRows(y, src.height, src.modifier, canvas.height, vflip)) {
            uint8_t* d = out.row(r);
            // YUYV targets are written pair by pair, skipping an unpaired last pixel. When
            // mirrored, pair x goes to pixel w-2-x with its two pixels reversed.
            if (out.colorFormat == YUYV_4X8_BYTE) {
                for (uint32_t x = 0; x + 1 < w; x += 2) {
                    if (mirrored)
                        encodePair(d + 2 * (w - 2 - x), px[x + 1], px[x]);
                    else
                        encodePair(d + 2 * x, px[x], px[x + 1]);
                }
            } else {
                // Other targets write the converted pixels at x, or at w-1-x when mirrored.
                for (uint32_t x = 0; x < converted; ++x)
                    encode(out.colorFormat, d + bpp * (mirrored ? w - 1 - x : x), px[x]);
            }
        }
    }
    return out;
}

long firstDifference(const Bytes& a, const Bytes& b)
{
    // Returns -1 when the vectors are equal, -2 when their sizes differ, and otherwise the first
    // differing index, which points to where the outputs diverge.
    if (a.size() != b.size())
        return -2;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return long(i);
    return -1;
}

TEST(GrayKernels, EveryKernelMatchesTheFormulas)
{
    // The fixed seed makes every failing case reproducible.
    std::mt19937 rng(777);
    const uint32_t grayTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE, GRAY_8_BYTE, INDEXED_8_BYTE};
    const uint32_t yuyvTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, GRAY_8_BYTE};
    const uint32_t modifiers[] = {0,
                                  LUT_CORRECTION_1CHANNEL_8_TO_8,
                                  LUT_CORRECTION_4CHANNEL_8_TO_8,
                                  LUT_CORRECTION_1CHANNEL_8_TO_8 | LUT_CORRECTION_4CHANNEL_8_TO_8,
                                  INTERLACED_FRAME | ORDER_TFF,
                                  INTERLACED_FRAME | ORDER_BFF | LUT_CORRECTION_4CHANNEL_8_TO_8,
                                  INTERLACED_FRAME | ORDER_TFF | ORDER_BFF};
    for (uint32_t source : {GRAY_8_BYTE, YUYV_4X8_BYTE})
        for (uint32_t target : source == GRAY_8_BYTE ? std::vector<uint32_t>(std::begin(grayTargets), std::end(grayTargets))
                                                     : std::vector<uint32_t>(std::begin(yuyvTargets), std::end(yuyvTargets)))
            for (uint32_t modifier : modifiers)
                for (uint32_t w : {1u, 2u, 3u, 4u, 7u, 16u, 33u})
                    for (uint32_t h : {1u, 2u, 3u, 4u, 5u})
                        for (bool doubling : {false, true}) {
                            const int sbpp = bytesPerPixel(source);
                            // The source pitch adds 0 to 3 random padding bytes, so the kernels
                            // must step by pitch rather than by width.
                            TestImage src(w, h, source, w * uint32_t(sbpp) + uint32_t(rng() % 4));
                            src.randomize(rng);
                            src.modifier = modifier;
                            if (modifier & (LUT_CORRECTION_1CHANNEL_8_TO_8 | LUT_CORRECTION_4CHANNEL_8_TO_8)) {
                                // One 1024-byte table serves both table modes.
                                src.lut.resize(1024);
                                for (auto& b : src.lut)
                                    b = uint8_t(rng());
                            }
                            const uint32_t th = doubling ? 2 * h : h;
                            // Two randomized padding bytes per target row. Because the reference
                            // starts from the same canvas, any stray write shows up as a
                            // difference.
                            TestImage canvas(w, th, target, w * uint32_t(bytesPerPixel(target)) + 2);
                            canvas.randomize(rng);
                            for (bool mirrored : {false, true})
                                for (bool vflip : {false, true}) {
                                    // Each run starts from a fresh copy of the canvas.
                                    TestImage out = canvas;
                                    ASSERT_EQ(runKernel(graySourceKernel(source, target, mirrored), src, out, vflip, mirrored),
                                              nullptr);
                                    std::ostringstream what;
                                    what << "source 0x" << std::hex << source << " target 0x" << target << " modifier 0x"
                                         << modifier << std::dec << " " << w << "x" << h << " doubling " << doubling
                                         << " mirrored " << mirrored << " vflip " << vflip;
                                    EXPECT_EQ(firstDifference(out.data, reference(src, canvas, mirrored, vflip).data), -1)
                                        << what.str();
                                }
                        }
}

// The vector rows (sixteen grey or eight and sixteen YUYV pixels per step, grey tables corrected in
// batches of 512) against the same reference at every instruction-set level: widths around the
// block and batch sizes, odd widths, padded rows, woven and doubled rows.
class GrayKernelLevels : public ::testing::TestWithParam<int>
{
protected:
    // Each instance sets the level from its parameter before the test, and TearDown calls
    // setColorSpaceVectorCode(true) after it.
    void SetUp() override { KipImageConverterFunctions::setColorSpaceVectorLevel(GetParam()); }
    void TearDown() override { KipImageConverterFunctions::setColorSpaceVectorCode(true); }
};

INSTANTIATE_TEST_SUITE_P(Level, GrayKernelLevels, ::testing::Values(0, 1, 2));

TEST_P(GrayKernelLevels, WideRowsMatchTheFormulas)
{
    std::mt19937 rng(4242);
    const uint32_t grayTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE, GRAY_8_BYTE};
    const uint32_t yuyvTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, GRAY_8_BYTE};
    const uint32_t modifiers[] = {0, LUT_CORRECTION_1CHANNEL_8_TO_8, LUT_CORRECTION_4CHANNEL_8_TO_8,
                                  INTERLACED_FRAME | ORDER_BFF};
    for (uint32_t source : {GRAY_8_BYTE, YUYV_4X8_BYTE})
        for (uint32_t target : source == GRAY_8_BYTE ? std::vector<uint32_t>(std::begin(grayTargets), std::end(grayTargets))
                                                     : std::vector<uint32_t>(std::begin(yuyvTargets), std::end(yuyvTargets)))
            for (uint32_t modifier : modifiers)
                for (uint32_t w : {8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 50u, 529u, 1030u})
                    for (bool doubling : {false, true}) {
                        // An odd height gives BFF fields of unequal size and a doubled target of 6
                        // rows.
                        const uint32_t h = 3;
                        const int sbpp = bytesPerPixel(source);
                        TestImage src(w, h, source, w * uint32_t(sbpp) + uint32_t(rng() % 5));
                        src.randomize(rng);
                        // A stride of 7 cycles through all four byte positions of a macropixel, so
                        // both luma and chroma bytes reach the extremes and the results hit the
                        // clamps.
                        if (source == YUYV_4X8_BYTE) // saturate some pixels at both ends
                            for (std::size_t i = 0; i < src.data.size(); i += 7)
                                src.data[i] = (i / 7) % 2 ? 0 : 255;
                        src.modifier = modifier;
                        if (modifier & (LUT_CORRECTION_1CHANNEL_8_TO_8 | LUT_CORRECTION_4CHANNEL_8_TO_8)) {
                            src.lut.resize(1024);
                            for (auto& b : src.lut)
                                b = uint8_t(rng());
                        }
                        const uint32_t th = doubling ? 2 * h : h;
                        TestImage canvas(w, th, target, w * uint32_t(bytesPerPixel(target)) + 3);
                        canvas.randomize(rng);
                        for (bool mirrored : {false, true})
                            for (bool vflip : {false, true}) {
                                TestImage out = canvas;
                                ASSERT_EQ(runKernel(graySourceKernel(source, target, mirrored), src, out, vflip, mirrored),
                                          nullptr);
                                std::ostringstream what;
                                what << "source 0x" << std::hex << source << " target 0x" << target << " modifier 0x"
                                     << modifier << std::dec << " width " << w << " doubling " << doubling
                                     << " mirrored " << mirrored << " vflip " << vflip;
                                EXPECT_EQ(firstDifference(out.data, reference(src, canvas, mirrored, vflip).data), -1)
                                    << what.str();
                            }
                    }
}

} // namespace

namespace {

// Every (Y, U, V) triple into ARGB at every level, plain and mirrored: one image per U, its rows
// the 256 values of V, pixel x of a row the luma x (sixteen-pixel vector steps cover the whole row).
TEST_P(GrayKernelLevels, EveryYuvTripleIntoArgbMatchesTheFormula)
{
    // Row v holds V = v, and the macropixel at x holds lumas x and x+1. Each pixel x therefore has
    // luma x, and every (Y, V) pair for the current U appears exactly once.
    TestImage src(256, 256, YUYV_4X8_BYTE);
    // out is indexed by the mirrored flag: 0 for plain, 1 for mirrored.
    TestImage out[2] = {TestImage(256, 256, ARGB_4X8_DWORD), TestImage(256, 256, ARGB_4X8_DWORD)};
    // Mismatches are counted per direction, and only the first five of each are printed.
    long wrong[2] = {0, 0};
    // The source is rebuilt for each U, giving 256 runs per direction.
    for (int u = 0; u < 256; ++u) {
        for (uint32_t v = 0; v < 256; ++v)
            for (uint32_t x = 0; x < 256; x += 2) {
                uint8_t* m = src.row(v) + 2 * x;
                m[0] = uint8_t(x), m[1] = uint8_t(u), m[2] = uint8_t(x + 1), m[3] = uint8_t(v);
            }
        for (int mirrored : {0, 1})
            ASSERT_EQ(runKernel(graySourceKernel(YUYV_4X8_BYTE, ARGB_4X8_DWORD, mirrored), src, out[mirrored], false,
                                mirrored),
                      nullptr);
        for (uint32_t v = 0; v < 256; ++v)
            for (uint32_t x = 0; x < 256; ++x) {
                // This is the same formula the reference uses for YUYV sources.
                const int c = 298 * (int(x) - 16), d = u - 128, e = int(v) - 128;
                const Rgb want{clamp255(floorShift(c + 409 * e + 128, 8)), clamp255(floorShift(c - 100 * d - 208 * e + 128, 8)),
                               clamp255(floorShift(c + 516 * d + 128, 8))};
                for (int mirrored : {0, 1}) {
                    // When mirrored, source pixel x is found at target pixel 255-x.
                    const uint8_t* got = out[mirrored].row(v) + 4 * (mirrored ? 255 - x : x);
                    if ((got[0] != want.b || got[1] != want.g || got[2] != want.r || got[3] != 255) &&
                        ++wrong[mirrored] <= 5)
                        ADD_FAILURE() << "Y " << x << " U " << u << " V " << v << " mirrored " << mirrored << ": "
                                      << int(got[2]) << "," << int(got[1]) << "," << int(got[0]) << " want " << want.r
                                      << "," << want.g << "," << want.b;
                }
            }
    }
    // Checking the totals makes failures beyond the printed five still fail the test.
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

} // namespace
