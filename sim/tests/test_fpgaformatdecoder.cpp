// Decoding what the grabbing designs are asked to deliver, from a control bank written word by
// word as the host's register image puts it.

#include "sim/fpgaformatdecoder.h"

#include <gtest/gtest.h>

using namespace sim;

TEST(FpgaFormatDecoder, SingleSensorDesignBlocks)
{
    // The GQX words used here are 19 to 21 for input width, height and sensor code, and 22 to 24
    // for output width, height and pixel code. Words 37 and 38 hold the control word, 25 to 31 the
    // RAM grab fields, and port 1's block starts at word 9.
    std::array<uint16_t, 256> bank{};
    // input 752 x 480, 10-bit monochrome; output 376 x 240 grey 8; control 0x4020000
    for (auto [k, v] : std::initializer_list<std::pair<size_t, uint16_t>>{
             {19, 752}, {20, 480}, {21, 0x5}, {22, 376}, {23, 240}, {24, 0x1}, {37, 0x0000}, {38, 0x0402},
             {25, 2}, {26, 3}, {27, 0x7140}, {28, 0x0003}, {29, 0x53D7}, {30, 0x000A}, {31, 470},
             {9, 0x6204}, {11, 56}, {12, 2}, {13, 0x0C08}, {14, 0x83FF}, {15, 10}, {16, 20}, {17, 30}, {18, 40}})
        bank[k] = v;
    const auto f = decodePipelineFormat(FpgaDesignKind::GQX, bank, 0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->outputWidth, 376);
    EXPECT_EQ(f->outputHeight, 240);
    EXPECT_EQ(f->inputWidth, 752);
    EXPECT_EQ(f->sensorDataCode, 0x5);
    // Words 37 and 38 join low half first: 0x0000 | 0x0402 << 16 is 0x4020000, whose high half is
    // not the 0x0062 that turns run length on further down.
    EXPECT_EQ(f->control, 0x4020000u);
    EXPECT_FALSE(f->runLength());
    EXPECT_EQ(f->imageBytes(), 376u * 240);
    EXPECT_EQ(f->ramGrabMode, 2);
    EXPECT_EQ(f->ringFrames, 3);
    // Two-word values join low half first: 0x7140 | 0x0003 << 16 is 0x37140, which is 225600.
    EXPECT_EQ(f->frameWords, 225600u);
    // 0x53D7 | 0x000A << 16 is 0xA53D7, which is 676823.
    EXPECT_EQ(f->ringEnd, 676823u);
    EXPECT_EQ(f->lineWords, 470);
    // The same bank gives no format for a second GQX pipeline, nor for a QKV design.
    EXPECT_FALSE(decodePipelineFormat(FpgaDesignKind::GQX, bank, 1).has_value());
    EXPECT_FALSE(decodePipelineFormat(FpgaDesignKind::QKV, bank, 0).has_value());

    // Port 1's block starts at word 9. roiX is its third word (11), the step word its fifth (13),
    // the pattern and column step word its sixth (14), and the AE region the four words after
    // that.
    const auto p = decodePortSettings(FpgaDesignKind::GQX, bank, 1);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->defectFixing());
    EXPECT_EQ(p->binningCode(), 3u);
    EXPECT_EQ(p->roiX, 56);
    EXPECT_TRUE(p->testPattern);
    EXPECT_EQ(p->columnStep, 1023);
    // 0x0C08 splits into frame step 0x0C = 12 in the high byte and row step 8 in the low byte.
    // 0x83FF gives the pattern flag from bit 15 and column step 0x3FF = 1023.
    EXPECT_EQ(p->rowStep, 8);
    EXPECT_EQ(p->frameStep, 12);
    EXPECT_EQ(p->aeRegion, (std::array<uint16_t, 4>{10, 20, 30, 40}));
    // For column 1, row 1 and frame 0 the expected value is 1023 + 8 = 1031 kept to ten bits,
    // which is 7.
    EXPECT_EQ(testPatternValue(*p, 1, 1, 0), (1023 + 8) & 0x3FF);
}

TEST(FpgaFormatDecoder, MultiSensorDesignPipelinesAndRunLength)
{
    // YDK's pipeline 1 words lie 24 above pipeline 0's (compare words 52 to 59 further down). So
    // output width, height and pixel code sit at 76 to 78, and the control word at 79 and 80.
    std::array<uint16_t, 256> bank{};
    // pipeline 1: output 640 x 480 RGB565 (code 0xA), run-length 0x620000, layout 0x8000 | 12 << 21
    bank[76] = 640;
    bank[77] = 480;
    bank[78] = 0xA;
    bank[79] = 0x0000;
    bank[80] = 0x0062;
    // Words 82 and 83 form the layout 0x01808000. Its low bits give 0x8000 half-transfer words,
    // and 0x01808000 >> 21 gives 12 chunks.
    bank[82] = 0x8000;
    bank[83] = 0x0180;
    bank[29] = 0x0040; // port id 3
    const auto f = decodePipelineFormat(FpgaDesignKind::YDK, bank, 1);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->bytesPerPixel(), 2u);
    EXPECT_TRUE(f->runLength());
    EXPECT_EQ(f->halfTransferWords, 0x8000u);
    EXPECT_EQ(f->chunks, 12u);
    // On YDK, port 3's flags come from word 29, and a port 5 has no settings at all.
    EXPECT_EQ(decodePortSettings(FpgaDesignKind::YDK, bank, 3)->flags, 0x0040);
    EXPECT_FALSE(decodePortSettings(FpgaDesignKind::YDK, bank, 5).has_value());
}

TEST(FpgaFormatDecoder, ImageStreamFollowsTheRegisters)
{
    FpgaGrabEngine::tConfig base;
    base.kind = 10;
    base.ports = {FpgaGrabEngine::tPort{1, 752, 480, 1}};
    std::array<uint16_t, 256> bank{};
    // nothing programmed yet: the base geometry
    FpgaGrabEngine::tConfig c = configFromRegisters(base, FpgaDesignKind::GQX, bank);
    EXPECT_EQ(c.ports[0].width, 752u);
    EXPECT_FALSE(c.runLength);

    // Gray10 160 x 120 (pixel code 7: two bytes)
    bank[22] = 160;
    bank[23] = 120;
    bank[24] = 0x7;
    c = configFromRegisters(base, FpgaDesignKind::GQX, bank);
    // Pixel code 7 is a two-byte pixel, replacing the base port's one byte.
    EXPECT_EQ(c.ports[0].width, 160u);
    EXPECT_EQ(c.ports[0].height, 120u);
    EXPECT_EQ(c.ports[0].bytesPerPixel, 2u);

    // run-length Gray8 64 x 32 for a host reading 2 chunks of 0x800 bytes
    bank[22] = 64;
    bank[23] = 32;
    bank[24] = 0x1;
    bank[37] = 0x0000;
    bank[38] = 0x0062;
    bank[40] = 0x0400;
    bank[41] = 2 << 5;
    // Word 40 holds 0x400 half-transfer words of two bytes each, a chunk of 0x800 bytes. 2 << 5 in
    // word 41 is 2 << 21 in the layout, so two chunks and a host read of 2 x 0x800 = 0x1000.
    c = configFromRegisters(base, FpgaDesignKind::GQX, bank);
    EXPECT_TRUE(c.runLength);
    // 64 x 32 one-byte pixels are 2048 bytes, and the run-length data is expected at a quarter of
    // that, 512.
    EXPECT_EQ(c.runLengthBytes, 64u * 32 / 4);
    EXPECT_EQ(c.hostChunkBytes, 0x800u);
    EXPECT_EQ(c.hostReadBytes, 0x1000u);
}

TEST(FpgaFormatDecoder, ImageStreamTakesThePortsTestPatternWord)
{
    FpgaGrabEngine::tConfig base;
    base.kind = 10;
    base.ports = {FpgaGrabEngine::tPort{1, 752, 480, 1}};
    std::array<uint16_t, 256> bank{};
    // In port 1's block at word 9, the fifth word packs frame step high and row step low, and the
    // sixth holds the pattern flag in bit 15 above the column step.
    bank[9 + 4] = 0x0308; // frame step 3, row step 8
    bank[9 + 5] = 0x03FF; // column step 1023, pattern off
    FpgaGrabEngine::tConfig c = configFromRegisters(base, FpgaDesignKind::GQX, bank);
    EXPECT_FALSE(c.ports[0].testPattern);
    bank[9 + 5] = 0x83FF;
    c = configFromRegisters(base, FpgaDesignKind::GQX, bank);
    EXPECT_TRUE(c.ports[0].testPattern);
    EXPECT_EQ(c.ports[0].columnStep, 1023u);
    EXPECT_EQ(c.ports[0].rowStep, 8u);
    EXPECT_EQ(c.ports[0].frameStep, 3u);
    // a design without port blocks leaves the pattern off
    c = configFromRegisters(base, FpgaDesignKind::NONE, bank);
    // The NONE design gets the same bank with bit 15 set, so the flag is not taken from it.
    EXPECT_FALSE(c.ports[0].testPattern);
}

TEST(FpgaFormatDecoder, ColourPixelCodesAskForTheInterpolationAndEachPipelineForItsRuns)
{
    FpgaGrabEngine::tConfig base;
    base.kind = 10;
    base.productId = 0xFC00;
    base.ports = {FpgaGrabEngine::tPort{1, 752, 480, 1}, FpgaGrabEngine::tPort{3, 752, 480, 1}};
    std::array<uint16_t, 256> bank{};
    using ePixels = FpgaGrabEngine::tPort::ePixels;
    // Each case gives the pixel code, the sensor code and the kind of pixels port 1 should then
    // deliver.
    struct Case
    {
        uint16_t pixelCode;
        uint16_t sensorCode;
        ePixels pixels;
    } cases[] = {
        {0xE, 0x4, ePixels::BGR24}, {0xA, 0x4, ePixels::RGB565}, {0x1, 0x4, ePixels::GREY8},
        {0x0, 0x4, ePixels::SENSOR}, {0x7, 0x4, ePixels::SENSOR}, {0x1, 0x5, ePixels::SENSOR}, // 8-bit Bayer, 10-bit, grey sensor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelCode);
        // pipeline 0: output 100 x 50 of the code from 102 x 52 at (7, 9), orientation 3 (RGGB), HQ
        bank[10 - 1 + 2] = 7;
        // Words 11 and 12 are port 1's ROI corner (block base 9 written as 10 - 1), so the
        // acquired region starts at (7, 9).
        bank[10 - 1 + 3] = 9;
        bank[49] = 102;
        bank[50] = 52;
        bank[51] = c.sensorCode;
        bank[52] = 100;
        bank[53] = 50;
        bank[54] = c.pixelCode;
        // Bits 15 and 16 of the control hold the orientation and bit 14 the HQ flag. 3u << 15 |
        // 0x4000 is 0x1C000, whose low half 0xC000 goes here and whose high half, 1, goes into
        // word 56.
        bank[55] = uint16_t(3u << 15 | 0x4000);
        bank[56] = uint16_t(3u << 15 >> 16);
        const FpgaGrabEngine::tPort port = configFromRegisters(base, FpgaDesignKind::YDK, bank).ports[0];
        EXPECT_EQ(port.pixels, c.pixels);
        EXPECT_EQ(port.bayerOrder, 3u);
        EXPECT_EQ(port.border, 4u);
        // an interpolation reads from the acquired region's corner, the sensor's pixels centred in it
        const bool interpolated = c.pixels != ePixels::SENSOR;
        // (102 - 100) / 2 = 1 and (52 - 50) / 2 = 1, so the centred sensor window starts at (8,
        // 10).
        EXPECT_EQ(port.window.x0, interpolated ? 7u : 8u);
        EXPECT_EQ(port.window.y0, interpolated ? 9u : 10u);
    }
    // run-length on pipeline 1 only: its own reads
    bank[55 + 24] = 0x0000;
    bank[56 + 24] = 0x0062;
    bank[58 + 24] = 0x0400;
    bank[59 + 24] = 3 << 5;
    bank[76] = 64;
    bank[77] = 32;
    bank[78] = 0x1;
    const FpgaGrabEngine::tConfig c = configFromRegisters(base, FpgaDesignKind::YDK, bank);
    // Pipeline 0's control was last written as 0x1C000, without run length, so only the second
    // run-length set is on.
    EXPECT_FALSE(c.runLength);
    EXPECT_TRUE(c.secondRunLength.on);
    EXPECT_EQ(c.secondRunLength.patternBytes, 64u * 32 / 4);
    EXPECT_EQ(c.secondRunLength.hostChunkBytes, 0x800u);
    EXPECT_EQ(c.secondRunLength.hostReadBytes, 3u * 0x800);
}
