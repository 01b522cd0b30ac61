// The register words a source format gives on the FPGA: golden images computed by hand from the
// block layouts (see grabber/cameras/kgrbfpgaformatregs.h).

#include "grabber/cameras/kgrbfpgaformatregs.h"

#include <gtest/gtest.h>

#include <array>

using namespace KgrbFpgaRegs;

namespace {

using Words3 = std::array<uint16_t, 3>;
using Words7 = std::array<uint16_t, 7>;
using Words11 = std::array<uint16_t, 11>;

// The 752 x 480 monochrome 10-bit sensor of class 0x600 on a type-10 camera with FPGA binning,
// footer 16, one port, port word 0 as the camera leaves it (0x9000).
tSetup monoSetup(uint32_t colorFormat, uint32_t modifier, int w, int h, const char* description)
{
    tSetup s;
    s.entry = KipImageFormat(colorFormat, modifier, KuSize<int>(w, h), description);
    s.cameraType = 10;
    s.productId = 0xFB04;
    s.monochrome = true;
    s.bitsPerPixel = 10;
    s.sensorClass = 0x600;
    s.sensorSize = KuSize<int>(752, 480);
    s.fpgaBinning = true;
    s.footerBytes = 16;
    s.previousExtraBytes = 16;
    s.maxTransferSize = 0x10000;
    s.portFlags = 0x9000;
    s.grabFlags = 0x9;
    return s;
}

// A 640 x 480 colour 8-bit sensor of class 0x100 (GRBG, index 1) with the capability flag, high
// quality Bayer conversion on.
tSetup colourSetup(uint32_t colorFormat, int w, int h, const char* description)
{
    tSetup s;
    s.entry = KipImageFormat(colorFormat, 0x3, KuSize<int>(w, h), description);
    s.cameraType = 10;
    s.productId = 0xFB06;
    s.monochrome = false;
    s.bitsPerPixel = 8;
    s.sensorClass = 0x100;
    s.sensorCapability = true;
    s.orientationIndex = 1;
    s.sensorSize = KuSize<int>(640, 480);
    s.bayerHq = true;
    s.footerBytes = 16;
    s.previousExtraBytes = 16;
    s.maxTransferSize = 0x10000;
    return s;
}

struct Golden
{
    const char* what;
    tSetup setup;
    Words3 output;
    Words3 input;
    Words11 pipe;
    // After setRing(mode 0, ring 3, B 16).
    Words7 frameBuffer;
    uint16_t portFlags;
    uint32_t grabFlags;
    uint32_t maxFrames;
    uint32_t binningFactor;
    uint32_t binningCode;
    uint64_t imageSize;
};

void check(const Golden& g)
{
    SCOPED_TRACE(g.what);
    tResult r = compute(g.setup);
    setRing(r.frameBuffer.data(), 0, 3, r.extraSize);
    EXPECT_EQ(r.output, g.output);
    EXPECT_EQ(r.input, g.input);
    EXPECT_EQ(r.pipeControl, g.pipe);
    EXPECT_EQ(r.frameBuffer, g.frameBuffer);
    EXPECT_EQ(r.portFlags, g.portFlags);
    EXPECT_EQ(r.grabFlags, g.grabFlags);
    ASSERT_TRUE(r.maxFrames.has_value());
    EXPECT_EQ(*r.maxFrames, g.maxFrames);
    ASSERT_TRUE(r.binningFactor.has_value());
    EXPECT_EQ(*r.binningFactor, g.binningFactor);
    EXPECT_EQ(r.binningCode, g.binningCode);
    EXPECT_EQ(r.imageSize, g.imageSize);
    EXPECT_EQ(r.extraSize, 16u);
    EXPECT_EQ(r.designMode, std::optional<uint8_t>(1));
}

} // namespace

TEST(KgrbFpgaFormatRegs, GoldenImagesOfSensorEntries)
{
    const Golden cases[] = {
        // 2w x 2h = 752 x 480; line ceil(752 x 10 / 16) = 470 words, frame 470 x 480 = 225600 =
        // 0x37140; ring end 3 x (225600 + 8) - 1 = 676823 = 0xA53D7; limit 0x2000000 / 225608.
        {"Gray8 Sub1/4", monoSetup(0x40, 0x8003, 376, 240, "Gray8 Sub1/4 (FPGA Downsampling)"),
         {376, 240, 0x1},
         {752, 480, 0x5},
         {0x0000, 0x0402, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0x7140, 0x0003, 0x53D7, 0x000A, 470},
         0x9004, 0x9, 148, 2, 0, 376u * 240},
        // 3w x 3h; factor 3
        {"Gray8 Sub1/9", monoSetup(0x40, 0x8003, 250, 160, "Gray8 Sub1/9 (FPGA Downsampling)"),
         {250, 160, 0x1},
         {750, 480, 0x5},
         // line ceil(7500 / 16) = 469, frame 225120 = 0x36F60, end 3 x 225128 - 1 = 675383 = 0xA4E37
         {0x0000, 0x0802, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0x6F60, 0x0003, 0x4E37, 0x000A, 469},
         0x9004, 0x9, 149, 3, 0, 250u * 160},
        // binning code 3 in port bits 13-14; pixel code 10-bit grey (3 | 1 << 2); line 100 words,
        // frame 12000 = 0x2EE0, end 3 x 12008 - 1 = 36023 = 0x8CB7; limit 0x2000000 / 12008 = 2794
        {"Gray10 Bin1/16", monoSetup(0x8000, 0x9003, 160, 120, "Gray10 Bin1/16 (QQVGA,10bit)"),
         {160, 120, 0x7},
         {160, 120, 0x5},
         {0x0000, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0x2EE0, 0x0000, 0x8CB7, 0x0000, 100},
         0xF004, 0x9, 2794, 1, 3, 160u * 120 * 2},
        {"Gray8 Bin1/4", monoSetup(0x40, 0x8003, 320, 240, "Gray8 Bin1/4 (QVGA)"),
         {320, 240, 0x1},
         {320, 240, 0x5},
         // line 200, frame 48000 = 0xBB80, end 3 x 48008 - 1 = 144023 = 0x23297
         {0x0000, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0xBB80, 0x0000, 0x3297, 0x0002, 200},
         0xB004, 0x9, 698, 1, 1, 320u * 240},
        // high quality: (w + 4) x (h + 4), 0x4000; orientation 1 << 15; RGB565 code 2 | 2 << 2.
        // line 320 words, frame 153600 = 0x25800, end 3 x 153608 - 1 = 460823 = 0x70817
        {"RGB565 HQ", colourSetup(0x2, 636, 476, "RGB565"),
         {636, 476, 0xA},
         {640, 480, 0x0},
         {0xC000, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0x5800, 0x0002, 0x0817, 0x0007, 320},
         0x3, 0x0, 218, 1, 0, 636u * 476 * 2},
        // the Bayer entry of the same list: its own size, no 0x4000, pixel code 0
        {"Bayer8 beside it", colourSetup(0x1000, 640, 480, "Bayer8"),
         {640, 480, 0x0},
         {640, 480, 0x0},
         {0x8000, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 3, 0x5800, 0x0002, 0x0817, 0x0007, 320},
         0x3, 0x0, 218, 1, 0, 640u * 480},
    };
    for (const Golden& g : cases)
        check(g);
}

TEST(KgrbFpgaFormatRegs, ColourBordersAndIndexedFormats)
{
    struct Case
    {
        const char* what;
        bool monochrome;
        bool hq;
        uint32_t colorFormat;
        uint32_t modifier;
        const char* description;
        KuSize<int> acquired;
        uint32_t control;
    };
    const Case cases[] = {
        {"colour RGB24, border 2", false, false, 0x4, 0x3, "RGB24", {102, 82}, 0x28000},
        {"colour Bayer8 Sub1/4 grows", false, true, 0x1000, 0x8003, "Bayer8 Sub1/4", {204, 164}, 0x402C000},
        {"colour Bayer10 keeps its size", false, true, 0x40000, 0x2003, "Bayer10", {100, 80}, 0x28000},
        {"colour Bayer8 with an 8-bit table", false, false, 0x1000, 0x83, "Bayer8", {100, 80}, 0x8000},
        {"colour indexed: border and 2 more", false, false, 0x200, 0x3, "Indexed", {104, 84}, 0x2028000},
        {"monochrome indexed", true, false, 0x200, 0x3, "Indexed", {102, 82}, 0x2020000},
        {"monochrome tracking only", true, false, 0x0, 0x3, "None", {102, 82}, 0x2020000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tSetup s = colourSetup(c.colorFormat, 100, 80, c.description);
        s.entry = KipImageFormat(c.colorFormat, c.modifier, KuSize<int>(100, 80), c.description);
        s.monochrome = c.monochrome;
        s.bayerHq = c.hq;
        const tResult r = compute(s);
        EXPECT_EQ(r.acquisitionSize, c.acquired);
        EXPECT_EQ(r.control, c.control);
        EXPECT_EQ(r.input[0], c.acquired.width());
        EXPECT_EQ(r.output[0], 100);
    }
}

TEST(KgrbFpgaFormatRegs, RunLengthLayoutCountsEveryStartedChunk)
{
    struct Case
    {
        int w, h;
        uint32_t maxTransfer;
        uint32_t pipeline;
        uint16_t word3, word4;
        uint64_t imageSize;
        uint32_t grabFlags;
    };
    const Case cases[] = {
        // A = 2 x 752 x 480 + 2 + 4 = 721926, A + B = 721942 = 11 x 65536 + 1046: 12 chunks
        {752, 480, 0x10000, 0, 0x8000, 12 << 5, 721926, 0x10009},
        // A + B = 2 x 245 + 6 + 16 = 512 exactly: one chunk of 512
        {245, 1, 512, 0, 256, 1 << 5, 496, 0x10009},
        // 514: one more
        {246, 1, 512, 1, 256, 2 << 5, 498, 0x20009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        tSetup s = monoSetup(0x40, 0x10003, c.w, c.h, "Gray8 RLE");
        s.maxTransferSize = c.maxTransfer;
        s.pipelineIndex = c.pipeline;
        const tResult r = compute(s);
        EXPECT_EQ(r.imageSize, c.imageSize);
        EXPECT_EQ(r.pipeControl[0], 0x0000);
        EXPECT_EQ(r.pipeControl[1], 0x0062);
        EXPECT_EQ(r.pipeControl[2], 0);
        EXPECT_EQ(r.pipeControl[3], c.word3);
        EXPECT_EQ(r.pipeControl[4], c.word4);
        EXPECT_EQ(r.grabFlags, c.grabFlags);
    }
    // A plain entry clears the pipeline's run-length bit.
    tSetup plain = monoSetup(0x40, 0x3, 752, 480, "Gray8");
    plain.pipelineIndex = 1;
    plain.grabFlags = 0x20009;
    EXPECT_EQ(compute(plain).grabFlags, 0x9u);
}

TEST(KgrbFpgaFormatRegs, VideoProductEntriesByIndex)
{
    // 720 x 576 decoder; list of w x h, w/2 x h/2 and w x h/2 entries. Port word 0 had both field
    // bits, the grab flags every footer bit.
    struct Case
    {
        uint32_t index;
        uint32_t colorFormat, modifier;
        KuSize<int> entry;
        uint16_t w, h, code;
        uint32_t control;
        uint16_t portFlags;
        uint32_t frameWords;
    };
    const Case cases[] = {
        {0, 0x40, 0x80020, {720, 576}, 720, 576, 0x3, 0, 0x6, 414720},
        {1, 0x8, 0x80020, {720, 576}, 720, 576, 0xB, 0, 0x6, 414720},
        {2, 0x40, 0x8000, {360, 288}, 720, 576, 0x3, 0x1800, 0x6, 414720},
        {3, 0x8, 0x8000, {360, 288}, 720, 576, 0xB, 0x1C00, 0x6, 414720},
        {4, 0x40, 0x10, {720, 288}, 720, 288, 0x3, 0x3400, 0xE, 207360},
        {5, 0x8, 0x10, {720, 288}, 720, 288, 0xB, 0x3400, 0xE, 207360},
        {6, 0x40, 0x100020, {720, 576}, 720, 576, 0x3, 0, 0x46, 414720},
        {7, 0x8, 0x100020, {720, 576}, 720, 576, 0xB, 0, 0x46, 414720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        tSetup s;
        s.entry = KipImageFormat(c.colorFormat, c.modifier, c.entry, "video");
        s.formatIndex = c.index;
        s.cameraType = 10;
        s.productId = 0xFCC1;
        s.sensorSize = KuSize<int>(720, 576);
        s.portFlags = 0x48;
        s.grabFlags = 0x18F;
        s.footerBytes = 16;
        s.maxTransferSize = 0x10000;
        tResult r = compute(s);
        setRing(r.frameBuffer.data(), 2, 5, r.extraSize);
        EXPECT_FALSE(r.sensorPath);
        EXPECT_EQ(r.output, (Words3{c.w, c.h, c.code}));
        EXPECT_EQ(r.input, (Words3{c.w, c.h, 0x0B}));
        EXPECT_EQ(r.pipeControl, (Words11{uint16_t(c.control), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        const uint32_t end = 5 * (c.frameWords + 8) - 1;
        EXPECT_EQ(r.frameBuffer, (Words7{2, 5, uint16_t(c.frameWords), uint16_t(c.frameWords >> 16),
                                         uint16_t(end), uint16_t(end >> 16), 720}));
        EXPECT_EQ(r.portFlags, c.portFlags);
        EXPECT_EQ(r.grabFlags, 0x108u);
        EXPECT_EQ(r.maxFrames, std::optional<uint32_t>(0x50));
        EXPECT_FALSE(r.binningFactor.has_value());
    }
}

TEST(KgrbFpgaFormatRegs, EmptyUserRoiFrameGivesNoRingLimit)
{
    // A 0 x 0 "User ROI" entry of a stored configuration on a grabber without extra bytes: the
    // ring limit would divide by zero.
    tSetup s = monoSetup(0x40, 0x4003, 0, 0, "User ROI Gray8");
    s.previousExtraBytes = 0;
    const tResult r = compute(s);
    EXPECT_EQ(r.frameWords, 0u);
    EXPECT_FALSE(r.maxFrames.has_value());
    EXPECT_EQ(r.imageSize, 0u);

    // With extra bytes before, the limit is computed from them alone.
    s.previousExtraBytes = 16;
    EXPECT_EQ(compute(s).maxFrames, std::optional<uint32_t>(0xFFFF));
}

TEST(KgrbFpgaFormatRegs, TypeDependentWords)
{
    // Type 11: line words = width x 8 / 16 whatever the sensor depth; design mode 0x0B. The
    // limit is shared by the ports.
    tSetup s = monoSetup(0x40, 0x3, 752, 480, "Gray8");
    s.cameraType = 11;
    s.sensorPortCount = 2;
    tResult r = compute(s);
    EXPECT_EQ(r.frameBuffer[6], 376);
    EXPECT_EQ(r.frameWords, 376u * 480);
    EXPECT_EQ(r.maxFrames, std::optional<uint32_t>(0x2000000 / (376 * 480 + 8) / 2));
    EXPECT_EQ(r.designMode, std::optional<uint8_t>(0x0B));

    // Type 12: no frame-buffer words, no design mode.
    s.cameraType = 12;
    r = compute(s);
    EXPECT_EQ(r.frameBuffer, Words7{});
    EXPECT_FALSE(r.maxFrames.has_value());
    EXPECT_FALSE(r.designMode.has_value());

    // Without the FPGA-binning flag the binning bits stay as they were; bit 0 follows the
    // capability flag; bits 1-2 follow the class.
    s = monoSetup(0x40, 0x8003, 160, 120, "Gray8 Bin1/16 (QQVGA)");
    s.fpgaBinning = false;
    s.portFlags = 0x2207;
    s.sensorClass = 0x100;
    r = compute(s);
    EXPECT_EQ(r.portFlags, 0x2202);
    EXPECT_EQ(r.binningCode, 3u);
}

TEST(KgrbFpgaFormatRegs, LookUpTableFormats)
{
    struct Case
    {
        uint32_t colorFormat, modifier;
        bool monochrome;
        uint32_t lutColorFormat, lutModifier;
    };
    const Case cases[] = {
        {0x40, 0x3, true, 0x40, 0x1003},
        {0x1000, 0x3, false, 0x1000, 0x2003},
        {0x8000, 0x1003, true, 0x8000, 0x1003},
        {0x1000, 0x43, false, 0x1000, 0x43},
        {0x0, 0x402, false, 0x200, 0x2402},
    };
    for (const Case& c : cases) {
        const KipImageFormat lut =
            lutFormatOf(KipImageFormat(c.colorFormat, c.modifier, KuSize<int>(8, 4), "x"), c.monochrome);
        EXPECT_EQ(uint32_t(lut.getColorFormat()), c.lutColorFormat);
        EXPECT_EQ(lut.getModifier(), c.lutModifier);
        EXPECT_EQ(lut.getSize(), KuSize<int>(8, 4));
    }
}
