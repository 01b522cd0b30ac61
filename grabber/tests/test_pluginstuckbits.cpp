// The stuck bits check: the checker's bookkeeping and report, and the plug-in over made images.

#include "grabber/plugins/kgrbstuckbitscheckplugin.h"
#include "grabber/tests/grbtestlog.h"
#include "grabber/tests/plugintestrig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace grbtest;

// Each case resets a fresh checker to its mask, samples the values in order and compares the whole
// report text. Spacing and the order of bit numbers in the expected strings therefore matter, and
// an empty string means nothing is reported.
TEST(KgrbBitStuckChecker, ReportsStaticBitsAndCorrelations)
{
    struct Case
    {
        const char* name;
        uint32_t mask;
        std::vector<uint32_t> samples;
        std::string report;
    };
    std::vector<Case> cases;
    {
        // Values 0 to 255 take every bit both ways, and no two bits agree in every sample, so
        // nothing is reported.
        Case every{"8-bit, every value", 0xFF, {}, ""};
        for (uint32_t v = 0; v < 256; ++v)
            every.samples.push_back(v);
        cases.push_back(every);
    }
    {
        Case bits{"bit 0 always 0, bit 7 always 1", 0xFF, {},
                  "KgrbBitStuckChecker detected: static '0': #0   static '1': #7   "};
        // k from 0 to 63 sets bits 1 to 6 in all 64 combinations with bit 7 on and bit 0 off. For
        // example, k = 63 gives 0xFE.
        for (uint32_t k = 0; k < 64; ++k)
            bits.samples.push_back(0x80 | k << 1);
        cases.push_back(bits);
    }
    {
        // Bits 2 = 3 and 3 = 4 in every sample, all three changing; the other bits free.
        Case tenBit{"10-bit, bits 2 to 4 equal", 0x3FF, {}, "KgrbBitStuckChecker detected: correlations: [#4 #3 #2]  "};
        // Keeps only the values whose bits 2 to 4 read 000 or 111, such as 0x000 and 0x01C. The
        // expected text lists the group from the highest bit down.
        for (uint32_t v = 0; v < 1024; ++v)
            if (((v >> 2) & 7) == 0 || ((v >> 2) & 7) == 7)
                tenBit.samples.push_back(v);
        cases.push_back(tenBit);
    }
    // 0x55 is 01010101, so bits 0, 2, 4 and 6 are one in every sample and bits 1, 3, 5 and 7 are
    // zero. The expected text has static bits and no correlations section.
    cases.push_back({"uniform image: every bit static, no correlation", 0xFF, {0x55, 0x55, 0x55},
                     "KgrbBitStuckChecker detected: static '0': #7 #5 #3 #1   static '1': #6 #4 #2 #0   "});
    {
        // Bit 31 always equals bit 30, but bit 31 forms no pair: nothing to report.
        Case wide{"32-bit, bit 31 in no correlation", 0xFFFFFFFF, {0u, 0xFFFFFFFFu}, ""};
        // Each sample 1 << bit for bits 0 to 29 splits every pair below bit 30. The sample
        // 0xC0000000, together with 0 and all ones, keeps bits 30 and 31 equal in every sample.
        for (uint32_t bit = 0; bit < 31; ++bit)
            wide.samples.push_back(bit == 30 ? 0xC0000000u : 1u << bit);
        cases.push_back(wide);
    }
    {
        Case stuck{"32-bit, bit 31 stuck at 1", 0xFFFFFFFF, {0xFFFFFFFFu},
                   "KgrbBitStuckChecker detected: static '1': #31   "};
        // Each lower bit is one in its own sample and zero in the others, while bit 31 is one in
        // all of them.
        for (uint32_t bit = 0; bit < 31; ++bit)
            stuck.samples.push_back(0x80000000u | 1u << bit);
        cases.push_back(stuck);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        KgrbBitStuckChecker checker;
        checker.reset(c.mask);
        for (uint32_t v : c.samples)
            checker.sample(v);
        EXPECT_EQ(checker.reportText(), c.report);
    }
}

// After reset, the groups are the two-bit masks of every pair of mask bits below 31: 0x3 for bits
// 0 and 1, 0x9 for bits 0 and 3, and 0xA for bits 1 and 3. alwaysOne starts as the whole mask and
// everOne starts empty.
TEST(KgrbBitStuckChecker, StartsWithEveryPairOfMaskBitsBelowBit31)
{
    KgrbBitStuckChecker checker;
    checker.reset(0x8000000Bu); // bits 0, 1, 3 and 31
    EXPECT_EQ(checker.getGroups(), (std::vector<uint32_t>{0x3, 0x9, 0xA}));
    EXPECT_EQ(checker.getAlwaysOne(), 0x8000000Bu);
    EXPECT_EQ(checker.getEverOne(), 0u);
    // A sample splitting the pair of bits 0 and 1 removes it; the last pair takes its place.
    checker.sample(0x1);
    EXPECT_EQ(checker.getGroups(), (std::vector<uint32_t>{0xA}));
    // alwaysOne keeps the mask bits set in every sample so far, here 0x8000000B & 0x1 = 0x1.
    // everOne gathers the bits set in any sample.
    EXPECT_EQ(checker.getAlwaysOne(), 0x1u);
    EXPECT_EQ(checker.getEverOne(), 0x1u);
}

TEST(KgrbStuckBitsCheckPlugin, WarnsOncePerImageWhileSwitchedOn)
{
    PluginRig rig;
    auto* plugin = rig.add<KgrbStuckBitsCheckPlugin>();
    // 16 × 8 = 128 pixels run through the 64 codes 0x80 | k << 1 twice. This gives the same bit
    // pattern as the checker case with bit 0 stuck at zero and bit 7 stuck at one, so the plug-in
    // should log that same line.
    KgrbImage image = makeImage(kip::GRAY_8_BYTE, 0, 16, 8, [](int x, int y) { return uint32_t(0x80 | ((x + 16 * y) & 63) << 1); });
    const std::string line = "KgrbBitStuckChecker detected: static '0': #0   static '1': #7   ";
    {
        LogCapture log;
        plugin->processImage(image);
        // While the switch is off, processImage logs nothing from the checker.
        EXPECT_EQ(log.countContaining("KgrbBitStuckChecker"), 0u) << "switched off";
    }
    rig.device->getPropertyReference(uint32_t(PROPID_PLUGIN_STUCK_BITS_CHECK_B)).set(true);
    LogCapture log;
    plugin->processImage(image);
    plugin->processImage(image);
    // Two images give two warning lines, one for each processImage call.
    EXPECT_EQ(log.countContaining("KgrbBitStuckChecker"), 2u);
    EXPECT_TRUE(log.contains(line));

    // 10-bit words: bits 2 to 4 move together.
    LogCapture tenBit;
    KgrbImage words = makeImage(kip::GRAY_10_WORD, 0, 32, 8, [](int x, int y) {
        // v = x + 32y runs over 0 to 255. Bits 0 and 1 come from v, bit 2 of v fills bits 2 to 4,
        // and v >> 3 fills bits 5 to 9. For example, v = 5 gives 1 | 0x1C = 0x1D.
        const uint32_t v = uint32_t(x + 32 * y);
        return (v & 3) | ((v >> 2 & 1) ? 0x1C : 0) | (v >> 3) << 5;
    });
    plugin->processImage(words);
    EXPECT_TRUE(tenBit.contains("KgrbBitStuckChecker detected: correlations: [#4 #3 #2]  "));
}

TEST(KgrbStuckBitsCheckPlugin, RunLengthImagesTestOnlyTheRunValuesUpToTheEnd)
{
    PluginRig rig;
    auto* plugin = rig.add<KgrbStuckBitsCheckPlugin>();
    rig.device->getPropertyReference(uint32_t(PROPID_PLUGIN_STUCK_BITS_CHECK_B)).set(true);
    // Records (value, run): every even value with odd runs, then the end record (run 0), then a
    // record that would clear bit 0 if it were read.
    std::vector<uint8_t> records;
    // Every even value from 0 to 254 with run 0xFF keeps bit 0 at zero and splits every pair of
    // bits 1 to 7. The expected report therefore has only the static zero and no correlations.
    for (uint32_t v = 0; v < 256; v += 2) {
        records.push_back(uint8_t(v));
        records.push_back(0xFF);
    }
    // These bytes form two records, (0x01, 0x00) and (0x01, 0x05). Bit 0 must stay static zero, so
    // neither the end record's value nor the record after it may be sampled.
    for (uint8_t b : {0x01, 0x00, 0x01, 0x05})
        records.push_back(b);
    const KipImageFormat format(kip::GRAY_8_BYTE, kip::RUN_LENGTH_ENCODED, KuSize<int>(64, 4));
    KipImage::Buffer data(uint32_t(records.size()), records.data());
    KgrbImage image(KipImage(format, 64, data), KgrbImageInfo());
    LogCapture log;
    plugin->processImage(image);
    EXPECT_TRUE(log.contains("KgrbBitStuckChecker detected: static '0': #0   "));
}

// The plug-in reads whole words of pixels and ends early once nothing can change; its warning must
// be the one the checker gives when it samples every pixel in order.
TEST(KgrbStuckBitsCheckPlugin, ReportsWhatSamplingEveryPixelReports)
{
    struct Case
    {
        const char* name;
        uint32_t colorFormat;
        int width, height;
        std::function<uint32_t(int, int)> pixel;
        size_t groups; // correlation groups in the report; ~0: nothing reported
    };
    constexpr size_t QUIET = ~size_t(0);
    // A fixed pseudo-random pattern, the same on every run, so each case's pixels and report are
    // deterministic.
    const auto noise = [](int x, int y) { return uint32_t((x * 2654435761u) ^ (y * 40503u) ^ (x * y)) >> 7; };
    const std::vector<Case> cases = {
        {"healthy, 8 bit", kip::GRAY_8_BYTE, 37, 9, [&](int x, int y) { return noise(x, y) & 0xFF; }, QUIET},
        {"bit 1 stuck at 0", kip::GRAY_8_BYTE, 37, 9, [&](int x, int y) { return noise(x, y) & 0xFD; }, 0},
        {"bits 0 = 1 and 4 = 5, two groups", kip::GRAY_8_BYTE, 19, 7,
         [&](int x, int y) {
             const uint32_t v = noise(x, y);
             // Keeps bits 2, 3, 6 and 7 of v, copies bit 1 of v into bits 0 and 1 (0x3) and bit 5
             // into bits 4 and 5 (0x30), which gives two equal pairs.
             return (v & 0xCC) | ((v >> 1) & 1) * 0x3 | ((v >> 5) & 1) * 0x30;
         },
         2},
        {"healthy, 10 bit", kip::GRAY_10_WORD, 21, 5, [&](int x, int y) { return noise(x, y) & 0x3FF; }, QUIET},
        {"10 bit, bit 9 = bit 0, bits 3 stuck at 1", kip::BAYER_GBRG_10_WORD, 13, 6,
         [&](int x, int y) {
             // Bits 0 to 8 come from the noise with bit 3 forced on, and bit 9 copies bit 0. The
             // report holds one group, bits 9 and 0, besides the static one at bit 3.
             const uint32_t v = (noise(x, y) & 0x1FF) | 0x8;
             return v | (v & 1) << 9;
         },
         1},
        // Wide rows: every pair splits in the first row, the later rows decide the static bits.
        {"bit 1 set by the last pixel only", kip::GRAY_8_BYTE, 203, 40,
         [&](int x, int y) { return (noise(x, y) & 0xFD) | (x == 202 && y == 39 ? 2u : 0u); }, QUIET},
        {"bit 1 stuck at 0 over wide rows", kip::GRAY_8_BYTE, 203, 40, [&](int x, int y) { return noise(x, y) & 0xFD; },
         0},
        {"10 bit, bit 9 at 1 but for one pixel of row 17", kip::GRAY_10_WORD, 75, 30,
         [&](int x, int y) { return (noise(x, y) & 0x1FF) | (x == 40 && y == 17 ? 0u : 0x200u); }, QUIET},
        {"10 bit, bit 9 stuck at 1 over wide rows", kip::GRAY_10_WORD, 75, 30,
         [&](int x, int y) { return (noise(x, y) & 0x3FF) | 0x200u; }, 0},
        {"16 bit, one group of three", kip::GRAY_16_WORD, 11, 3,
         [&](int x, int y) {
             const uint32_t v = noise(x, y) & 0xFFFF;
             // Clears bits 5, 10 and 15, then sets all three when bit 10 of v is set, so they move
             // together as one group.
             return (v & ~0x8420u) | ((v >> 10) & 1) * 0x8420u;
         },
         1},
    };
    PluginRig rig;
    auto* plugin = rig.add<KgrbStuckBitsCheckPlugin>();
    rig.device->getPropertyReference(uint32_t(PROPID_PLUGIN_STUCK_BITS_CHECK_B)).set(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 8-bit grey gets 0xFF and 16-bit grey gets 0xFFFF. Every other format here, the 10-bit
        // grey and Bayer cases, gets 0x3FF.
        const uint32_t mask = c.colorFormat == kip::GRAY_8_BYTE ? 0xFF : c.colorFormat == kip::GRAY_16_WORD ? 0xFFFF : 0x3FF;
        KgrbBitStuckChecker every;
        every.reset(mask);
        // The reference checker samples every pixel, row by row, before the plug-in sees the
        // image.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                every.sample(c.pixel(x, y));
        const std::string expected = every.reportText();
        // Counts '[' as the number of correlation groups in the reference report and maps an empty
        // report to QUIET, so each case's groups field is checked against the reference.
        EXPECT_EQ(expected.empty() ? QUIET : size_t(std::count(expected.begin(), expected.end(), '[')), c.groups)
            << expected;
        KgrbImage image = makeImage(c.colorFormat, 0, c.width, c.height, c.pixel);
        LogCapture log;
        plugin->processImage(image);
        // When the reference reports nothing, the plug-in must log no checker line at all.
        if (expected.empty()) {
            EXPECT_EQ(log.countContaining("KgrbBitStuckChecker"), 0u);
        } else {
            EXPECT_TRUE(log.contains(expected)) << expected;
        }
    }
}
