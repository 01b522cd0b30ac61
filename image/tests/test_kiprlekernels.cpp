// Run-length-encoded images through the dispatcher: the documented examples, every decoder against
// the conversion of the decoded raster by the same-size kernels, the three error texts on cut and
// corrupted streams, and encoder/decoder round trips.
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testimage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kip;
using KipImageConverterFunctions::convertImage;
using KipImageConverterFunctions::tImageDescriptor;

namespace {

using Bytes = std::vector<uint8_t>;

std::string result(const char* text)
{
    return text ? text : "";
}

constexpr uint32_t kRgbTargets[] = {ARGB_4X8_DWORD, RGB_565_WORD, BGR_3X8_BYTE, YUYV_4X8_BYTE, GRAY_8_BYTE};
constexpr uint32_t kBayer8[] = {BAYER_GBRG_8_BYTE, BAYER_BGGR_8_BYTE, BAYER_GRBG_8_BYTE, BAYER_RGGB_8_BYTE};

// Which family's texts a source format gives.
std::string family(uint32_t format)
{
    switch (format) {
    case GRAY_8_BYTE: return "GRAYRLEtoX";
    case INDEXED_8_BYTE: return "INDEXEDRLEtoX";
    case BGR_3X8_BYTE: return "BGRRLEtoX";
    default: return "BAYER8RLEtoX";
    }
}
std::string underrun(uint32_t f)
{
    return family(f) + " input buffer underrun";
}
std::string invalid(uint32_t f)
{
    return family(f) + " input data invalid";
}
std::string incomplete(uint32_t f)
{
    return family(f) + " image incomplete";
}

// A run-length-encoded source: the stream is the whole byte buffer (its data size).
TestImage stream(uint32_t format, uint32_t w, uint32_t h, const Bytes& tokens, uint32_t modifier = 0)
{
    TestImage s(format, w, h, modifier | RUN_LENGTH_ENCODED, 1, 1);
    s.bytes = tokens;
    return s;
}

// Target of the decoder's size: 2 (bilinear) or 4 (high quality) smaller for Bayer sources.
TestImage targetFor(uint32_t target, uint32_t w, uint32_t h, int step, uint32_t modifier = 0)
{
    return TestImage(target, w - step, h - step, modifier);
}

// ---- reference streams -----------------------------------------------------------------------------

// Units of a raster in stream order: rows top down, left to right, all bytes of a pixel.
Bytes unitsOf(const TestImage& im)
{
    const uint32_t line = im.width * getBytesPerPixel(im.colorFormat);
    Bytes u;
    for (uint32_t y = 0; y < im.height; ++y)
        u.insert(u.end(), im.row(y), im.row(y) + line);
    return u;
}

// Tokens of the units, with runs split at random points (and always at 255), so that runs begin
// and end anywhere in rows and pixels. A zero tail becomes a fill token when `fill` is set.
Bytes encodeUnits(const Bytes& u, std::mt19937& rng, bool fill = false)
{
    size_t end = u.size();
    if (fill)
        while (end > 0 && u[end - 1] == 0)
            --end;
    Bytes out;
    for (size_t i = 0; i < end;) {
        size_t same = 1;
        while (i + same < end && u[i + same] == u[i] && same < 255)
            ++same;
        const size_t n = rng() % 4 == 0 ? 1 + rng() % same : same;
        out.push_back(u[i]);
        out.push_back(uint8_t(n));
        i += n;
    }
    out.push_back(fill && end < u.size() ? 1 : 0);
    out.push_back(0);
    return out;
}

// A raster of runs of random values whose lengths average meanRun units.
void fillRuns(TestImage& im, std::mt19937& rng, int meanRun)
{
    const uint32_t line = im.width * getBytesPerPixel(im.colorFormat);
    uint8_t v = 0;
    int left = 0;
    for (uint32_t y = 0; y < im.height; ++y)
        for (uint32_t x = 0; x < line; ++x) {
            if (left-- <= 0) {
                v = uint8_t(rng());
                left = int(rng() % uint32_t(2 * meanRun));
            }
            im.row(y)[x] = v;
        }
}

TestImage raster(uint32_t format, uint32_t w, uint32_t h, std::mt19937& rng, int meanRun, uint32_t modifier = 0)
{
    TestImage im(format, w, h, modifier);
    fillRuns(im, rng, meanRun);
    return im;
}

void randomPalette(TestImage& im, std::mt19937& rng)
{
    im.lut.resize(1024);
    for (auto& b : im.lut)
        b = uint8_t(rng());
}

Bytes rowBytes(const TestImage& im, uint32_t y)
{
    return Bytes(im.row(y), im.row(y) + im.pitch);
}

// ---- documented examples ----------------------------------------------------------------------------

Bytes argbGrey(std::initializer_list<int> values)
{
    Bytes b;
    for (int v : values)
        b.insert(b.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
    return b;
}

TEST(KipRleDecoders, GreyExampleIntoArgbPlainFlippedMirrored)
{
    const Bytes tokens{10, 3, 20, 5, 0, 0};
    struct Case
    {
        uint32_t targetModifier;
        Bytes row0, row1;
    } cases[] = {
        {0, argbGrey({10, 10, 10, 20}), argbGrey({20, 20, 20, 20})},
        {VERTICAL_MIRRORED, argbGrey({20, 20, 20, 20}), argbGrey({10, 10, 10, 20})},
        {HORIZONTAL_MIRRORED, argbGrey({20, 10, 10, 10}), argbGrey({20, 20, 20, 20})},
    };
    for (const Case& c : cases) {
        TestImage s = stream(GRAY_8_BYTE, 4, 2, tokens);
        TestImage t(ARGB_4X8_DWORD, 4, 2, c.targetModifier);
        EXPECT_EQ(result(convert(s, t)), "");
        EXPECT_EQ(Bytes(t.row(0), t.row(0) + 16), c.row0) << c.targetModifier;
        EXPECT_EQ(Bytes(t.row(1), t.row(1) + 16), c.row1) << c.targetModifier;
        EXPECT_EQ(Bytes(t.row(0) + 16, t.row(0) + t.pitch), Bytes(t.pitch - 16, 0xCD)); // padding untouched
    }
}

// Grey 4 x 2 into GRAY8 (one byte per pixel): the result text and the eight pixels; 0xCD is a
// pixel the stream did not reach.
TEST(KipRleDecoders, GreyStreamsEndFillAndErrors)
{
    const std::string g = "GRAYRLEtoX";
    struct Case
    {
        Bytes tokens;
        std::string expected;
        Bytes pixels;
    } cases[] = {
        {{10, 3, 1, 0}, "", {10, 10, 10, 0, 0, 0, 0, 0}},
        {{10, 7, 1, 0}, "", {10, 10, 10, 10, 10, 10, 10, 0}},
        {{10, 8, 1, 0}, g + " input data invalid", {10, 10, 10, 10, 10, 10, 10, 10}},
        {{10, 9, 0, 0}, g + " input data invalid", {10, 10, 10, 10, 10, 10, 10, 10}},
        {{10, 8, 3, 2, 0, 0}, g + " input data invalid", {10, 10, 10, 10, 10, 10, 10, 10}},
        {{10, 3, 0, 0}, g + " image incomplete", {10, 10, 10, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        {{10, 3, 7, 0}, g + " image incomplete", {10, 10, 10, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        {{10, 4, 0, 0}, g + " image incomplete", {10, 10, 10, 10, 0xCD, 0xCD, 0xCD, 0xCD}},
        {{10, 8, 7, 0, 10, 1}, "", {10, 10, 10, 10, 10, 10, 10, 10}}, // bytes after the end are not read
        {{10, 8}, g + " input buffer underrun", {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        {{10, 3, 20, 5}, g + " input buffer underrun", {10, 10, 10, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        // a token cut by the end of the stream is an underrun, never a read past it
        {{}, g + " input buffer underrun", {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        {{10, 8, 0}, g + " input buffer underrun", {10, 10, 10, 10, 10, 10, 10, 10}},
        {{10}, g + " input buffer underrun", {0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD}},
        // precedence: a run as the last token is an underrun even when no pixel is left for it
        {{10, 8, 4, 1}, g + " input buffer underrun", {10, 10, 10, 10, 10, 10, 10, 10}},
        {{10, 8, 4, 1, 0, 0}, g + " input data invalid", {10, 10, 10, 10, 10, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        TestImage s = stream(GRAY_8_BYTE, 4, 2, c.tokens);
        TestImage t(GRAY_8_BYTE, 4, 2);
        EXPECT_EQ(result(convert(s, t)), c.expected) << ::testing::PrintToString(c.tokens);
        Bytes pixels(t.row(0), t.row(0) + 4);
        pixels.insert(pixels.end(), t.row(1), t.row(1) + 4);
        EXPECT_EQ(pixels, c.pixels) << ::testing::PrintToString(c.tokens);
    }
}

TEST(KipRleDecoders, NullStreamIsAnUnderrun)
{
    TestImage s = stream(GRAY_8_BYTE, 4, 2, {10, 8, 0, 0});
    TestImage t(ARGB_4X8_DWORD, 4, 2);
    auto sd = s.desc(), td = t.desc();
    sd.data = nullptr;
    EXPECT_EQ(result(convertImage(sd, td)), "GRAYRLEtoX input buffer underrun");
}

// Each family has its own texts; a stream of width 0 takes no unit.
TEST(KipRleDecoders, FamilyTexts)
{
    for (uint32_t f : {GRAY_8_BYTE, INDEXED_8_BYTE, BGR_3X8_BYTE, BAYER_GBRG_8_BYTE}) {
        const int step = f == BAYER_GBRG_8_BYTE ? 2 : 0;
        const uint32_t units = f == BGR_3X8_BYTE ? 18 : 6; // a 3 x 2 image
        const auto run = [&](const Bytes& tokens) {
            TestImage s = stream(f, 3, 2, tokens, f == INDEXED_8_BYTE ? uint32_t(LUT_INDEX_8_TO_32) : 0u);
            if (f == INDEXED_8_BYTE)
                s.lut.assign(1024, 7);
            TestImage t = targetFor(ARGB_4X8_DWORD, 3, 2, step);
            return result(convert(s, t));
        };
        EXPECT_EQ(run({5, uint8_t(units), 0, 0}), "");
        EXPECT_EQ(run({5, uint8_t(units - 1), 0, 0}), incomplete(f));
        EXPECT_EQ(run({5, uint8_t(units + 1), 0, 0}), invalid(f));
        EXPECT_EQ(run({5, uint8_t(units), 1, 0}), invalid(f));
        EXPECT_EQ(run({5, 1}), underrun(f));
        EXPECT_EQ(run({5, 1, 0}), underrun(f));
    }
    TestImage s = stream(GRAY_8_BYTE, 0, 2, {5, 1, 0, 0});
    TestImage t(GRAY_8_BYTE, 0, 2);
    EXPECT_EQ(result(convert(s, t)), "GRAYRLEtoX input data invalid");
    s.bytes = {0, 0};
    EXPECT_EQ(result(convert(s, t)), "GRAYRLEtoX image incomplete");
    s.bytes = {1, 0};
    EXPECT_EQ(result(convert(s, t)), "GRAYRLEtoX input data invalid");
}

// Rows without pixels pass any pitch; decoding into them, flipped too, forms no row address (the
// undefined-behaviour sanitizer would stop on one far past the buffer) and writes nothing.
TEST(KipRleDecoders, ZeroWidthTargetsOfAnyPitchAreNotAddressed)
{
    for (uint32_t f : {GRAY_8_BYTE, BGR_3X8_BYTE, BAYER_GBRG_8_BYTE})
        for (uint32_t target : {GRAY_8_BYTE, BGR_3X8_BYTE, ARGB_4X8_DWORD})
            for (uint32_t flip : {0u, uint32_t(VERTICAL_MIRRORED)}) {
                if (f == GRAY_8_BYTE && target == BGR_3X8_BYTE)
                    continue; // no such conversion
                const uint32_t step = f == BAYER_GBRG_8_BYTE ? 2 : 0; // a Bayer target is smaller
                TestImage s = stream(f, step, 0xFFFF0000u + step, {0, 0}, flip);
                TestImage t(target, 0, 0xFFFF0000u, 0, 16, 1);
                t.pitch = 0xFFFFFFF0u;
                EXPECT_EQ(result(convert(s, t)), family(f) + " image incomplete") << f << " " << target << " " << flip;
                EXPECT_EQ(t.bytes, Bytes(16, 0xCD));
            }
}

TEST(KipRleDecoders, BgrRunsSplitPixels)
{
    TestImage s = stream(BGR_3X8_BYTE, 2, 1, {10, 4, 20, 2, 0, 0});
    TestImage t(BGR_3X8_BYTE, 2, 1);
    EXPECT_EQ(result(convert(s, t)), "");
    EXPECT_EQ(Bytes(t.row(0), t.row(0) + 6), (Bytes{10, 10, 10, 10, 20, 20}));
}

// Grey and BGR units are written as they are, whatever correction table the source names; an
// indexed stream always goes through its palette, whatever its modifier says.
TEST(KipRleDecoders, TablesOfTheColourSpaceDecoders)
{
    Bytes inverting(1024);
    for (size_t i = 0; i < inverting.size(); ++i)
        inverting[i] = uint8_t(255 - i % 256);
    for (uint32_t modifier : {uint32_t(LUT_CORRECTION_1CHANNEL_8_TO_8), uint32_t(LUT_CORRECTION_4CHANNEL_8_TO_8)}) {
        TestImage g = stream(GRAY_8_BYTE, 2, 1, {10, 1, 20, 1, 0, 0}, modifier);
        g.lut = inverting;
        TestImage ga(ARGB_4X8_DWORD, 2, 1);
        EXPECT_EQ(result(convert(g, ga)), "");
        EXPECT_EQ(Bytes(ga.row(0), ga.row(0) + 8), argbGrey({10, 20})) << modifier;
        TestImage b = stream(BGR_3X8_BYTE, 1, 1, {1, 1, 2, 1, 3, 1, 0, 0}, modifier);
        b.lut = inverting;
        TestImage ba(ARGB_4X8_DWORD, 1, 1);
        EXPECT_EQ(result(convert(b, ba)), "");
        EXPECT_EQ(Bytes(ba.row(0), ba.row(0) + 4), (Bytes{1, 2, 3, 255})) << modifier;
    }
    TestImage idx = stream(INDEXED_8_BYTE, 2, 1, {1, 2, 0, 0}); // no LUT_INDEX_8_TO_32 bit
    idx.lut.assign(1024, 0);
    idx.lut[4] = 40, idx.lut[5] = 50, idx.lut[6] = 60, idx.lut[7] = 70;
    TestImage ib(BGR_3X8_BYTE, 2, 1);
    EXPECT_EQ(result(convert(idx, ib)), "");
    EXPECT_EQ(Bytes(ib.row(0), ib.row(0) + 6), (Bytes{40, 50, 60, 40, 50, 60}));
    idx.lut.clear(); // without its palette the stream cannot be decoded into colours
    TestImage ic(BGR_3X8_BYTE, 2, 1);
    EXPECT_EQ(result(convert(idx, ic)), "convertImage missing lut");
    EXPECT_EQ(ic.bytes, Bytes(ic.bytes.size(), 0xCD));
    TestImage same(INDEXED_8_BYTE, 2, 1); // into INDEXED the indices need no palette
    EXPECT_EQ(result(convert(idx, same)), "");
    EXPECT_EQ(Bytes(same.row(0), same.row(0) + 2), (Bytes{1, 1}));
}

TEST(KipRleDecoders, GreyIntoYuyvOfOddWidthLeavesTheUnpairedPixel)
{
    const Bytes tokens{0, 1, 255, 1, 128, 1, 30, 1, 40, 1, 50, 1, 0, 0};
    TestImage s = stream(GRAY_8_BYTE, 3, 2, tokens);
    TestImage t(YUYV_4X8_BYTE, 3, 2, 0, 8);
    EXPECT_EQ(result(convert(s, t)), "");
    EXPECT_EQ(rowBytes(t, 0), (Bytes{0x10, 0x80, 0xEB, 0x80, 0xCD, 0xCD, 0xCD, 0xCD}));
    EXPECT_EQ(rowBytes(t, 1), (Bytes{0x2A, 0x80, 0x32, 0x80, 0xCD, 0xCD, 0xCD, 0xCD}));
    TestImage m(YUYV_4X8_BYTE, 3, 2, HORIZONTAL_MIRRORED, 8);
    EXPECT_EQ(result(convert(s, m)), "");
    EXPECT_EQ(rowBytes(m, 0), (Bytes{0xCD, 0xCD, 0xEB, 0x80, 0x10, 0x80, 0xCD, 0xCD}));
    EXPECT_EQ(rowBytes(m, 1), (Bytes{0xCD, 0xCD, 0x32, 0x80, 0x2A, 0x80, 0xCD, 0xCD}));
}

TEST(KipRleDecoders, BayerSmallestImages)
{
    // 3 x 3 bilinear: one pixel from the whole window (GBRG: the centre is green in a red row)
    TestImage s = stream(BAYER_GBRG_8_BYTE, 3, 3, {10, 1, 20, 1, 30, 1, 40, 1, 50, 1, 60, 1, 70, 1, 80, 1, 90, 1, 0, 0});
    TestImage t(ARGB_4X8_DWORD, 1, 1);
    EXPECT_EQ(result(convert(s, t)), "");
    // R = (W + E) >> 1 = 50, G = C = 50, B = (N + S) >> 1 = 50
    EXPECT_EQ(Bytes(t.row(0), t.row(0) + 4), (Bytes{50, 50, 50, 255}));
    // 5 x 5 high quality, all 128: grey 128
    TestImage hq = stream(BAYER_RGGB_8_BYTE, 5, 5, {128, 25, 0, 0});
    TestImage u(ARGB_4X8_DWORD, 1, 1);
    EXPECT_EQ(result(convert(hq, u)), "");
    EXPECT_EQ(Bytes(u.row(0), u.row(0) + 4), (Bytes{128, 128, 128, 255}));
}

// ---- every decoder against the same conversion of the decoded raster ------------------------------

struct Shape
{
    uint32_t w, h;
};

// Decodes the stream of `plain` into target format/modifier and compares every byte of the target
// buffer (padding included) with the kernels' conversion of the raster itself.
void expectSameAsRaster(const TestImage& plain, const Bytes& tokens, uint32_t target, uint32_t targetModifier,
                        int step, const std::string& what)
{
    TestImage s = stream(plain.colorFormat, plain.width, plain.height, tokens, plain.modifier);
    s.lut = plain.lut;
    TestImage raw = plain;
    TestImage viaStream = targetFor(target, plain.width, plain.height, step, targetModifier);
    TestImage viaRaster = viaStream;
    ASSERT_EQ(result(convert(s, viaStream)), "") << what;
    ASSERT_EQ(result(convert(raw, viaRaster)), "") << what;
    EXPECT_EQ(viaStream.bytes, viaRaster.bytes) << what;
}

TEST(KipRleDecoders, ColourSpaceDecodersMatchTheKernels)
{
    std::mt19937 rng(11);
    const Shape shapes[] = {{1, 1}, {2, 3}, {5, 4}, {16, 3}, {37, 5}, {64, 2}};
    const uint32_t modifiers[] = {0, HORIZONTAL_MIRRORED, VERTICAL_MIRRORED, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED};
    for (uint32_t source : {GRAY_8_BYTE, INDEXED_8_BYTE, BGR_3X8_BYTE}) {
        std::vector<uint32_t> targets(std::begin(kRgbTargets), std::end(kRgbTargets));
        if (source != BGR_3X8_BYTE)
            targets.push_back(INDEXED_8_BYTE);
        for (const Shape& sh : shapes)
            for (int meanRun : {1, 4, 40}) {
                TestImage im = raster(source, sh.w, sh.h, rng, meanRun, source == INDEXED_8_BYTE ? uint32_t(LUT_INDEX_8_TO_32) : 0u);
                if (source == INDEXED_8_BYTE)
                    randomPalette(im, rng);
                const Bytes tokens = encodeUnits(unitsOf(im), rng, meanRun == 40);
                for (uint32_t target : targets)
                    for (uint32_t m : modifiers) {
                        // Odd-width YUYV of colour sources: the mirrored kernels pair pixels in target
                        // order, the decoders in source order (see MirroredYuyvPairsInSourceOrder).
                        if (target == YUYV_4X8_BYTE && source != GRAY_8_BYTE && sh.w % 2 && (m & HORIZONTAL_MIRRORED))
                            continue;
                        expectSameAsRaster(im, tokens, target, m, 0,
                                           family(source) + " -> " + std::to_string(target) + " mod " +
                                               std::to_string(m) + " " + std::to_string(sh.w) + "x" +
                                               std::to_string(sh.h) + " run " + std::to_string(meanRun));
                    }
            }
    }
}

// A BGR or indexed stream of odd width into YUYV, mirrored: the pair of source pixels 2k, 2k+1 goes
// to positions w-2-2k, w-1-2k with its lumas exchanged; target position 0 keeps its content.
TEST(KipRleDecoders, MirroredYuyvPairsInSourceOrder)
{
    // BGR 3 x 1: white, black, grey 100
    TestImage s = stream(BGR_3X8_BYTE, 3, 1, {255, 3, 0, 3, 100, 3, 0, 0});
    TestImage m(YUYV_4X8_BYTE, 3, 1, HORIZONTAL_MIRRORED, 8);
    EXPECT_EQ(result(convert(s, m)), "");
    EXPECT_EQ(rowBytes(m, 0), (Bytes{0xCD, 0xCD, 16, 128, 235, 128, 0xCD, 0xCD}));
    TestImage p(YUYV_4X8_BYTE, 3, 1, 0, 8);
    EXPECT_EQ(result(convert(s, p)), "");
    EXPECT_EQ(rowBytes(p, 0), (Bytes{235, 128, 16, 128, 0xCD, 0xCD, 0xCD, 0xCD}));
}

TEST(KipRleDecoders, BayerDecodersMatchTheKernels)
{
    std::mt19937 rng(12);
    const Shape shapes[] = {{3, 3}, {4, 5}, {5, 5}, {6, 7}, {9, 6}, {21, 8}, {40, 6}, {300, 7}};
    const uint32_t modifiers[] = {0, HORIZONTAL_MIRRORED, VERTICAL_MIRRORED, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED};
    for (uint32_t pattern : kBayer8)
        for (const Shape& sh : shapes)
            for (int step : {2, 4}) {
                if (sh.w <= uint32_t(step) || sh.h <= uint32_t(step))
                    continue;
                for (bool table : {false, true}) {
                    TestImage im = raster(pattern, sh.w, sh.h, rng, 1 + int(rng() % 20),
                                          table ? uint32_t(LUT_CORRECTION_4CHANNEL_8_TO_8) : 0u);
                    if (table)
                        randomPalette(im, rng); // any 1024 bytes serve as the 4-channel table
                    const Bytes tokens = encodeUnits(unitsOf(im), rng, true);
                    for (uint32_t target : kRgbTargets)
                        for (uint32_t m : modifiers)
                            expectSameAsRaster(im, tokens, target, m, step,
                                               "pattern " + std::to_string(pattern) + " step " + std::to_string(step) +
                                                   " -> " + std::to_string(target) + " mod " + std::to_string(m) +
                                                   " " + std::to_string(sh.w) + "x" + std::to_string(sh.h) +
                                                   (table ? " table" : ""));
                }
            }
}

// Rows wider than 4096 pixels are decoded with line stores of their own width.
TEST(KipRleDecoders, BayerRowsWiderThan4096)
{
    std::mt19937 rng(13);
    TestImage im = raster(BAYER_GRBG_8_BYTE, 5000, 6, rng, 8);
    const Bytes tokens = encodeUnits(unitsOf(im), rng);
    expectSameAsRaster(im, tokens, BGR_3X8_BYTE, 0, 2, "bilinear 5000");
    expectSameAsRaster(im, tokens, ARGB_4X8_DWORD, HORIZONTAL_MIRRORED, 4, "high quality 5000");
}

// Rows wider than the line stores the decoders keep (2^20 pixels) are refused before decoding.
TEST(KipRleDecoders, BayerRowsBeyondTheLimitAreRefused)
{
    const uint32_t w = (1u << 20) + 1;
    TestImage s = stream(BAYER_RGGB_8_BYTE, w, 3, {7, 1, 0, 0});
    TestImage t(GRAY_8_BYTE, w - 2, 1, 0, w - 2);
    EXPECT_EQ(result(convert(s, t)), "BAYER8RLEtoX input data invalid");
    EXPECT_EQ(t.bytes, Bytes(t.bytes.size(), 0xCD));
}

// ---- cut and corrupted streams --------------------------------------------------------------------

// Cutting a stream anywhere before its end token is an underrun; the target then holds exactly the
// pixels of the runs that had a token behind them, the rest keeps its old content. For the Bayer
// decoders a target pixel is written once its window, up to the unit that completes it, is decoded.
TEST(KipRleDecoders, CutStreamsWriteThePixelsBeforeTheCut)
{
    std::mt19937 rng(14);
    struct Case
    {
        uint32_t format;
        int step;
        uint32_t target;
    } cases[] = {
        {GRAY_8_BYTE, 0, ARGB_4X8_DWORD},   {GRAY_8_BYTE, 0, YUYV_4X8_BYTE},   {INDEXED_8_BYTE, 0, BGR_3X8_BYTE},
        {BGR_3X8_BYTE, 0, RGB_565_WORD},    {BGR_3X8_BYTE, 0, YUYV_4X8_BYTE},  {BAYER_BGGR_8_BYTE, 2, ARGB_4X8_DWORD},
        {BAYER_RGGB_8_BYTE, 4, GRAY_8_BYTE}, {BAYER_GBRG_8_BYTE, 2, YUYV_4X8_BYTE},
    };
    for (const Case& c : cases)
        for (uint32_t m : {0u, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED}) {
            const uint32_t w = 9, h = 7, bpp = getBytesPerPixel(c.format);
            TestImage im = raster(c.format, w, h, rng, 3, c.format == INDEXED_8_BYTE ? uint32_t(LUT_INDEX_8_TO_32) : 0u);
            if (c.format == INDEXED_8_BYTE)
                randomPalette(im, rng);
            const Bytes tokens = encodeUnits(unitsOf(im), rng);
            TestImage full = stream(c.format, w, h, tokens, im.modifier);
            full.lut = im.lut;
            TestImage whole = targetFor(c.target, w, h, c.step, m);
            ASSERT_EQ(result(convert(full, whole)), "");
            const uint32_t tw = w - c.step, th = h - c.step, tbpp = getBytesPerPixel(c.target);
            const bool pairs = c.target == YUYV_4X8_BYTE;
            for (size_t cut = 0; cut < tokens.size(); ++cut) {
                TestImage s = full;
                s.bytes.resize(cut);
                TestImage t = targetFor(c.target, w, h, c.step, m);
                ASSERT_EQ(result(convert(s, t)), underrun(c.format)) << cut;
                // Tokens written: all complete ones before a half token; of an even cut all but the
                // last (a run needs something behind it).
                const size_t complete = cut / 2, written = cut % 2 ? complete : (complete ? complete - 1 : 0);
                size_t units = 0;
                for (size_t i = 0; i < written; ++i)
                    units += tokens[2 * i + 1];
                const size_t decoded = units / bpp; // whole source pixels, in raster order
                for (uint32_t ty = 0; ty < th; ++ty)
                    for (uint32_t tx = 0; tx < tw; ++tx) {
                        // the source pixel that completes target pixel (tx, ty): itself, or for a YUYV
                        // pair its second pixel; for Bayer targets the window's last pixel
                        const uint32_t last = pairs ? (tx | 1) : tx;
                        const size_t k = size_t(c.step / 2);
                        const size_t needed = (ty + 2 * k) * w + last + (k ? 2 : 0);
                        const bool written = (!pairs || last < tw) && needed < decoded;
                        const uint32_t yRow = (m & VERTICAL_MIRRORED) ? th - 1 - ty : ty;
                        const uint32_t xPos = (m & HORIZONTAL_MIRRORED) ? tw - 1 - tx : tx;
                        const uint8_t* got = t.row(yRow) + xPos * tbpp;
                        const uint8_t* want = whole.row(yRow) + xPos * tbpp;
                        ASSERT_EQ(Bytes(got, got + tbpp), written ? Bytes(want, want + tbpp) : Bytes(tbpp, 0xCD))
                            << family(c.format) << " target " << c.target << " mod " << m << " cut " << cut
                            << " pixel " << tx << "," << ty;
                    }
            }
        }
}

// An end token before the last pixel, and a stream that goes on after the last pixel.
TEST(KipRleDecoders, CorruptedStreams)
{
    std::mt19937 rng(15);
    for (uint32_t format : {GRAY_8_BYTE, INDEXED_8_BYTE, BGR_3X8_BYTE, BAYER_GRBG_8_BYTE}) {
        const int step = format == BAYER_GRBG_8_BYTE ? 2 : 0;
        TestImage im = raster(format, 6, 5, rng, 3, format == INDEXED_8_BYTE ? uint32_t(LUT_INDEX_8_TO_32) : 0u);
        if (format == INDEXED_8_BYTE)
            randomPalette(im, rng);
        const Bytes tokens = encodeUnits(unitsOf(im), rng);
        const auto decode = [&](const Bytes& b, TestImage& t) {
            TestImage s = stream(format, 6, 5, b, im.modifier);
            s.lut = im.lut;
            return result(convert(s, t));
        };
        TestImage whole = targetFor(ARGB_4X8_DWORD, 6, 5, step);
        ASSERT_EQ(decode(tokens, whole), "");
        // one more unit after the last: all pixels written, then invalid
        Bytes longer(tokens.begin(), tokens.end() - 2);
        longer.insert(longer.end(), {9, 1, 0, 0});
        TestImage t1 = targetFor(ARGB_4X8_DWORD, 6, 5, step);
        EXPECT_EQ(decode(longer, t1), invalid(format));
        EXPECT_EQ(t1.bytes, whole.bytes);
        // a fill after the last pixel
        Bytes filled(tokens.begin(), tokens.end() - 2);
        filled.insert(filled.end(), {1, 0});
        TestImage t2 = targetFor(ARGB_4X8_DWORD, 6, 5, step);
        EXPECT_EQ(decode(filled, t2), invalid(format));
        EXPECT_EQ(t2.bytes, whole.bytes);
        // the end token moved before the last run
        Bytes shorter(tokens.begin(), tokens.end() - 4);
        shorter.insert(shorter.end(), {0, 0, tokens[tokens.size() - 4], tokens[tokens.size() - 3]});
        TestImage t3 = targetFor(ARGB_4X8_DWORD, 6, 5, step);
        EXPECT_EQ(decode(shorter, t3), incomplete(format));
        EXPECT_NE(t3.bytes, whole.bytes);
    }
}

// ---- encoders ---------------------------------------------------------------------------------------

Bytes encodeThrough(TestImage& plain, uint32_t targetModifier, std::string* error = nullptr, uint32_t capacity = 0)
{
    TestImage t(plain.colorFormat, plain.width, plain.height, targetModifier | RUN_LENGTH_ENCODED, 1, 1);
    t.bytes.assign(capacity ? capacity : 2 * plain.width * plain.height * getBytesPerPixel(plain.colorFormat) + 2, 0xEE);
    auto s = plain.desc();
    auto d = t.desc();
    const std::string r = result(convertImage(s, d));
    if (error)
        *error = r;
    else
        EXPECT_EQ(r, "");
    return Bytes(t.bytes.begin(), t.bytes.begin() + d.dataSize);
}

TEST(KipRleEncoders, DocumentedStreams)
{
    TestImage g(GRAY_8_BYTE, 7, 5);
    for (uint32_t y = 0; y < 5; ++y)
        std::fill(g.row(y), g.row(y) + 7, 42);
    EXPECT_EQ(encodeThrough(g, 0), (Bytes{42, 35, 0, 0}));
    TestImage big(GRAY_8_BYTE, 20, 20);
    for (uint32_t y = 0; y < 20; ++y)
        std::fill(big.row(y), big.row(y) + 20, 3);
    EXPECT_EQ(encodeThrough(big, 0), (Bytes{3, 255, 3, 145, 0, 0}));

    TestImage line(BGR_3X8_BYTE, 100, 1);
    std::fill(line.row(0), line.row(0) + 300, 5);
    EXPECT_EQ(encodeThrough(line, 0), (Bytes{5, 255, 5, 45, 0, 0}));
    TestImage bgr(BGR_3X8_BYTE, 3, 2);
    const Bytes r0{10, 10, 10, 10, 20, 20, 20, 20, 20}, r1{1, 2, 3, 1, 2, 3, 1, 2, 3};
    std::copy(r0.begin(), r0.end(), bgr.row(0));
    std::copy(r1.begin(), r1.end(), bgr.row(1));
    EXPECT_EQ(encodeThrough(bgr, 0), (Bytes{10, 4, 20, 5, 1, 1, 2, 1, 3, 1, 1, 1, 2, 1, 3, 1, 1, 1, 2, 1, 3, 1, 0, 0}));
}

TEST(KipRleEncoders, FlagsReverseTheScanOrder)
{
    TestImage g(GRAY_8_BYTE, 3, 2);
    const uint8_t v[2][3] = {{1, 2, 3}, {4, 5, 6}};
    for (uint32_t y = 0; y < 2; ++y)
        std::copy(v[y], v[y] + 3, g.row(y));
    const auto runsOfOne = [](std::initializer_list<uint8_t> values) {
        Bytes b;
        for (uint8_t x : values)
            b.insert(b.end(), {x, 1});
        b.insert(b.end(), {0, 0});
        return b;
    };
    EXPECT_EQ(encodeThrough(g, HORIZONTAL_MIRRORED), runsOfOne({3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(encodeThrough(g, VERTICAL_MIRRORED), runsOfOne({4, 5, 6, 1, 2, 3}));
    EXPECT_EQ(encodeThrough(g, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED), runsOfOne({6, 5, 4, 3, 2, 1}));
    // BGR: pixels reversed, bytes within a pixel kept
    TestImage b(BGR_3X8_BYTE, 2, 1);
    const Bytes px{1, 2, 3, 4, 5, 6};
    std::copy(px.begin(), px.end(), b.row(0));
    EXPECT_EQ(encodeThrough(b, HORIZONTAL_MIRRORED), runsOfOne({4, 5, 6, 1, 2, 3}));
}

TEST(KipRleEncoders, TablesAreApplied)
{
    TestImage g(GRAY_8_BYTE, 2, 1, LUT_CORRECTION_1CHANNEL_8_TO_8);
    g.row(0)[0] = 1, g.row(0)[1] = 2;
    g.lut.resize(256);
    for (int i = 0; i < 256; ++i)
        g.lut[i] = uint8_t(255 - i);
    EXPECT_EQ(encodeThrough(g, 0), (Bytes{254, 1, 253, 1, 0, 0}));
    g.modifier = LUT_CORRECTION_4CHANNEL_8_TO_8; // not the grey encoder's table
    g.lut.assign(1024, 0);
    EXPECT_EQ(encodeThrough(g, 0), (Bytes{1, 1, 2, 1, 0, 0}));

    TestImage b(BGR_3X8_BYTE, 1, 1, LUT_CORRECTION_4CHANNEL_8_TO_8);
    b.row(0)[0] = 7, b.row(0)[1] = 7, b.row(0)[2] = 7;
    b.lut.resize(1024);
    for (int i = 0; i < 1024; ++i)
        b.lut[i] = uint8_t(i / 256 * 10 + 1); // channel c gives 10c + 1
    EXPECT_EQ(encodeThrough(b, 0), (Bytes{1, 1, 11, 1, 21, 1, 0, 0}));
}

// The encoders check the target's capacity for the longest stream before writing anything.
TEST(KipRleEncoders, TargetTooSmall)
{
    TestImage g(GRAY_8_BYTE, 4, 2);
    std::string error;
    encodeThrough(g, 0, &error, 17); // 2 * 8 + 2 = 18 needed
    EXPECT_EQ(error, "GRAYtoGRAYRLE target buffer too small");
    TestImage b(BGR_3X8_BYTE, 2, 2);
    encodeThrough(b, 0, &error, 25); // 2 * 12 + 2 = 26 needed
    EXPECT_EQ(error, "BGRtoBGRRLE target buffer too small");
    encodeThrough(b, 0, &error, 26);
    EXPECT_EQ(error, "");

    TestImage t(GRAY_8_BYTE, 4, 2, RUN_LENGTH_ENCODED, 1, 1);
    t.bytes.assign(16, 0xEE);
    auto s = g.desc();
    auto d = t.desc();
    d.dataSize = 5;
    EXPECT_EQ(result(convertImage(s, d)), "GRAYtoGRAYRLE target buffer too small");
    EXPECT_EQ(d.dataSize, 5u);
    EXPECT_EQ(t.bytes, Bytes(16, 0xEE));
}

TEST(KipRleEncoders, EmptyImageIsTheEndTokenAlone)
{
    TestImage g(GRAY_8_BYTE, 0, 3);
    EXPECT_EQ(encodeThrough(g, 0), (Bytes{0, 0}));
}

// Encoding and decoding give back the image, also when both sides mirror.
TEST(KipRleEncoders, RoundTrips)
{
    std::mt19937 rng(16);
    for (uint32_t format : {GRAY_8_BYTE, INDEXED_8_BYTE, BGR_3X8_BYTE})
        for (int meanRun : {1, 5, 300})
            for (uint32_t m : {0u, uint32_t(HORIZONTAL_MIRRORED), uint32_t(VERTICAL_MIRRORED | HORIZONTAL_MIRRORED)}) {
                const uint32_t modifier = format == INDEXED_8_BYTE ? uint32_t(LUT_INDEX_8_TO_32) : 0u;
                TestImage im = raster(format, 1 + rng() % 40, 1 + rng() % 20, rng, meanRun, modifier);
                im.lut.assign(format == INDEXED_8_BYTE ? 1024 : 0, 0);
                const Bytes tokens = encodeThrough(im, m);
                ASSERT_GE(tokens.size(), 2u);
                EXPECT_EQ(tokens[tokens.size() - 1], 0);
                for (size_t i = 1; i + 2 < tokens.size(); i += 2)
                    EXPECT_NE(tokens[i], 0);
                TestImage s = stream(format, im.width, im.height, tokens, modifier | m);
                s.lut = im.lut;
                TestImage back(format, im.width, im.height);
                ASSERT_EQ(result(convert(s, back)), "");
                for (uint32_t y = 0; y < im.height; ++y)
                    EXPECT_EQ(Bytes(back.row(y), back.row(y) + im.width * getBytesPerPixel(format)),
                              Bytes(im.row(y), im.row(y) + im.width * getBytesPerPixel(format)))
                        << format << " row " << y;
            }
}

} // namespace
