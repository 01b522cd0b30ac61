// Frames split into bands over worker threads: the split itself (rows covered once, even band
// starts, small frames unsplit) and, for every kernel family, byte-identical targets between one
// thread and the banded path at odd sizes and uneven splits, plain, mirrored and flipped.
#include "image/kipconversionbands.h"
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testimage.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace kip;
using namespace KipImageConverterFunctions;

namespace {

// Restores the process-wide settings after each test.
class ConversionBands : public ::testing::Test
{
protected:
    void SetUp() override { m_threads = conversionThreads(); }
    void TearDown() override
    {
        setConversionThreads(m_threads);
        setConversionBandPixels(0);
    }

private:
    int m_threads = 1;
};

// A kernel that records the row range of every call.
std::mutex g_callsMutex;
std::vector<std::pair<uint32_t, uint32_t>> g_calls;

const char* recordRows(const tImageDescriptor&, tImageDescriptor&)
{
    const std::lock_guard<std::mutex> lock(g_callsMutex);
    const KernelRows rows = currentKernelRows();
    g_calls.emplace_back(rows.first, rows.end);
    return nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> bandsOf(uint32_t rows, uint64_t pixels)
{
    g_calls.clear();
    tImageDescriptor s, t;
    EXPECT_EQ(runInBands(&recordRows, s, t, rows, pixels), nullptr);
    std::sort(g_calls.begin(), g_calls.end());
    return g_calls;
}

TEST_F(ConversionBands, BandsCoverEveryRowOnceFromEvenRows)
{
    setConversionBandPixels(100);
    const struct
    {
        int threads;
        uint32_t rows;
        uint64_t pixels;
        size_t bands;
    } cases[] = {
        {4, 29, 29 * 40, 8},     // at most rows / 2 bands, even: 4 x 7, 1
        {3, 29, 29 * 40, 8},     // 12 bands asked for, even heights: 4 x 7, 1
        {8, 5, 5 * 1000, 2},     // at most rows / 2 bands: 4, 1
        {8, 1000, 250, 10},      // at least 100 / 4 pixels a band: 100 x 10
        {8, 1000, 199, 1},       // under two times 100 pixels: not split
        {7, 1000, 100000, 28},   // four bands a thread: 36 x 27, 28
        {2, 1000, 100000, 8},    // 126 x 7, 118
        {64, 200, 200000, 100},  // 2-row bands
        {2, 3000, 2592 * 1944, 8},
    };
    for (const auto& c : cases) {
        setConversionThreads(c.threads);
        const auto calls = bandsOf(c.rows, c.pixels);
        ASSERT_EQ(calls.size(), c.bands) << c.threads << " threads, " << c.rows << " rows";
        if (c.bands == 1) {
            EXPECT_EQ(calls[0], (std::pair<uint32_t, uint32_t>{0, UINT32_MAX}));
            continue;
        }
        uint32_t next = 0;
        for (const auto& [first, end] : calls) {
            EXPECT_EQ(first, next);
            EXPECT_EQ(first % 2, 0u);
            EXPECT_LT(first, end);
            next = end;
        }
        EXPECT_EQ(next, c.rows);
    }
}

TEST_F(ConversionBands, SmallFramesAndOneThreadAreNotSplit)
{
    const std::pair<uint32_t, uint32_t> whole{0, UINT32_MAX};
    setConversionThreads(8);
    EXPECT_EQ(bandsOf(1000, 2 * uint64_t(kDefaultBandPixels) - 1), (std::vector{whole}));
    EXPECT_EQ(bandsOf(1000, 2 * uint64_t(kDefaultBandPixels)).size(), size_t(2 * kBandsPerThread));
    EXPECT_EQ(bandsOf(3, 100000000), (std::vector{whole})); // one pair of rows
    setConversionThreads(1);
    EXPECT_EQ(bandsOf(1000, 100000000), (std::vector{whole}));
    // the calling thread's range is the whole frame again after a banded call
    setConversionThreads(4);
    bandsOf(1000, 100000000);
    EXPECT_EQ(currentKernelRows().first, 0u);
    EXPECT_EQ(currentKernelRows().end, UINT32_MAX);
}

// A kernel that checks that a band sees the descriptors of the conversion it belongs to: the
// conversion's number is in the source's width.
std::atomic<uint32_t> g_job{0};
std::atomic<uint32_t> g_bandsOfJob{0};
std::atomic<uint32_t> g_foreignBands{0};

const char* countJobBands(const tImageDescriptor& source, tImageDescriptor&)
{
    if (source.width == g_job.load())
        g_bandsOfJob.fetch_add(1);
    else
        g_foreignBands.fetch_add(1);
    return nullptr;
}

// Small conversions back to back: the caller often finishes every band before a woken worker gets
// going. Such a late worker must stay out of the next conversion until it has joined it properly
// (under the thread sanitizer a late worker reading the next job's fields is a reported race).
TEST_F(ConversionBands, LateWorkersDoNotJoinTheNextConversion)
{
    setConversionThreads(8);
    setConversionBandPixels(1);
    for (uint32_t job = 1; job <= 2000; ++job) {
        tImageDescriptor s, t;
        s.width = job;
        g_job = job;
        g_bandsOfJob = 0;
        ASSERT_EQ(runInBands(&countJobBands, s, t, 16, 16), nullptr);
        ASSERT_EQ(g_bandsOfJob.load(), 8u) << "conversion " << job;
        ASSERT_EQ(g_foreignBands.load(), 0u) << "conversion " << job;
    }
}

// A kernel whose first band waits until every other band of the frame is done: the other threads
// must take all the rest between them (a split with one fixed share per thread would wait for ever).
std::mutex g_heldMutex;
std::condition_variable g_heldWake;
uint32_t g_heldBands = 0, g_otherBands = 0;
bool g_holding = false, g_heldTimedOut = false;

const char* holdFirstBand(const tImageDescriptor&, tImageDescriptor&)
{
    std::unique_lock<std::mutex> lock(g_heldMutex);
    if (!g_holding) {
        g_holding = true;
        ++g_heldBands;
        g_heldTimedOut = !g_heldWake.wait_for(lock, zeltest::HANG_GUARD, [] { return g_otherBands == 15; });
        return nullptr;
    }
    ++g_otherBands;
    g_heldWake.notify_all();
    return nullptr;
}

TEST_F(ConversionBands, OtherThreadsTakeTheBandsOfAHeldThread)
{
    setConversionThreads(4);
    setConversionBandPixels(100);
    tImageDescriptor s, t;
    ASSERT_EQ(runInBands(&holdFirstBand, s, t, 64, 64 * 100), nullptr); // 16 bands of 4 rows
    EXPECT_FALSE(g_heldTimedOut);
    EXPECT_EQ(g_heldBands, 1u);
    EXPECT_EQ(g_otherBands, 15u);
}

TEST_F(ConversionBands, ThreadSettingIsClamped)
{
    EXPECT_GE(conversionThreads(), 1);
    EXPECT_LE(conversionThreads(), 8);
    setConversionThreads(0);
    EXPECT_EQ(conversionThreads(), 1);
    setConversionThreads(-5);
    EXPECT_EQ(conversionThreads(), 1);
    setConversionThreads(1000);
    EXPECT_EQ(conversionThreads(), 64);
    setConversionThreads(3);
    EXPECT_EQ(conversionThreads(), 3);
}

// ---- every family, one thread against bands ------------------------------------------------------

struct Family
{
    const char* name;
    uint32_t source, sourceModifier, target;
    int shrink;         // 0 same size, 2 bilinear Bayer, 4 gradient-corrected Bayer
    size_t lutBytes;    // random table of this size
    bool doubleHeight;  // a target of 2h rows (line doubling)
};

const Family kFamilies[] = {
    {"ARGB>ARGB", ARGB_4X8_DWORD, 0, ARGB_4X8_DWORD, 0, 0, false},
    {"ARGB>BGR", ARGB_4X8_DWORD, 0, BGR_3X8_BYTE, 0, 0, false},
    {"ARGB>YUYV", ARGB_4X8_DWORD, 0, YUYV_4X8_BYTE, 0, 0, false},
    {"ARGB>HLS", ARGB_4X8_DWORD, 0, HLS_3X8_BYTE, 0, 0, false},
    {"HDI>ARGB", HDI_3X8_BYTE, 0, ARGB_4X8_DWORD, 0, 0, false},
    {"RGB565>GRAY8", RGB_565_WORD, 0, GRAY_8_BYTE, 0, 0, false},
    {"RGB565>INDEXED", RGB_565_WORD, LUT_INDEX_16_TO_8, INDEXED_8_BYTE, 0, 65536, false},
    {"BGR>RGB565", BGR_3X8_BYTE, 0, RGB_565_WORD, 0, 0, false},
    {"INDEXED>BGR", INDEXED_8_BYTE, LUT_INDEX_8_TO_32, BGR_3X8_BYTE, 0, 1024, false},
    {"INDEXED>YUYV", INDEXED_8_BYTE, LUT_INDEX_8_TO_32, YUYV_4X8_BYTE, 0, 1024, false},
    {"INDEXED>INDEXED", INDEXED_8_BYTE, 0, INDEXED_8_BYTE, 0, 0, false},
    {"GRAY10+LUT1>ARGB", GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, ARGB_4X8_DWORD, 0, 2048, false},
    {"GRAY10+LUT4>GRAY16", GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, GRAY_16_WORD, 0, 8192, false},
    {"GRAY10+LUT4>BGR16", GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, BGR_3X16_WORD, 0, 8192, false},
    {"YUYV>YUYV", YUYV_4X8_BYTE, 0, YUYV_4X8_BYTE, 0, 0, false},
    {"YUYV>YUYV woven", YUYV_4X8_BYTE, INTERLACED_FRAME | ORDER_BFF, YUYV_4X8_BYTE, 0, 0, false},
    {"YUYV>ARGB", YUYV_4X8_BYTE, 0, ARGB_4X8_DWORD, 0, 0, false},
    {"YUYV>BGR woven", YUYV_4X8_BYTE, INTERLACED_FRAME | ORDER_TFF, BGR_3X8_BYTE, 0, 0, false},
    {"YUYV>RGB565 doubled", YUYV_4X8_BYTE, 0, RGB_565_WORD, 0, 0, true},
    {"YUYV>GRAY8", YUYV_4X8_BYTE, 0, GRAY_8_BYTE, 0, 0, false},
    {"GRAY8>ARGB", GRAY_8_BYTE, 0, ARGB_4X8_DWORD, 0, 0, false},
    {"GRAY8+LUT4>BGR", GRAY_8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8, BGR_3X8_BYTE, 0, 1024, false},
    {"GRAY8+LUT4>YUYV woven", GRAY_8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8 | INTERLACED_FRAME | ORDER_TFF,
     YUYV_4X8_BYTE, 0, 1024, false},
    {"GRAY8+LUT1>GRAY8 doubled", GRAY_8_BYTE, LUT_CORRECTION_1CHANNEL_8_TO_8, GRAY_8_BYTE, 0, 256, true},
    {"BAYER8>ARGB", BAYER_GBRG_8_BYTE, 0, ARGB_4X8_DWORD, 2, 0, false},
    {"BAYER8+LUT>YUYV", BAYER_RGGB_8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8, YUYV_4X8_BYTE, 2, 1024, false},
    {"BAYER8 gradient>BGR", BAYER_BGGR_8_BYTE, 0, BGR_3X8_BYTE, 4, 0, false},
    {"BAYER10>BGR16", BAYER_GRBG_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, BGR_3X16_WORD, 2, 8192, false},
    {"BAYER10 gradient>GRAY16", BAYER_GBRG_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, GRAY_16_WORD, 4, 8192, false},
    {"BAYER10 gradient>ARGB", BAYER_RGGB_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, ARGB_4X8_DWORD, 4, 8192, false},
};

// The whole target buffer (padding included) after one conversion with the given thread count.
std::vector<uint8_t> convertWith(int threads, const Family& f, uint32_t w, uint32_t h, uint32_t targetModifier)
{
    setConversionThreads(threads);
    TestImage source(f.source, w, h, f.sourceModifier);
    source.randomize(w * 1000 + h);
    if (f.lutBytes)
        source.randomLut(f.lutBytes, 7);
    const uint32_t tw = w - uint32_t(f.shrink), th = (h - uint32_t(f.shrink)) * (f.doubleHeight ? 2 : 1);
    TestImage target(f.target, tw, th, targetModifier);
    target.randomize(99);
    const char* error = convert(source, target);
    EXPECT_EQ(error, nullptr) << f.name << ": " << (error ? error : "");
    return target.bytes;
}

TEST_F(ConversionBands, EveryFamilyGivesTheBytesOfOneThread)
{
    setConversionBandPixels(64);
    const std::pair<uint32_t, uint32_t> sizes[] = {{37, 29}, {40, 41}, {21, 7}, {70, 34}};
    const uint32_t modifiers[] = {0, HORIZONTAL_MIRRORED, VERTICAL_MIRRORED, HORIZONTAL_MIRRORED | VERTICAL_MIRRORED};
    // thread counts outermost: the pool is rebuilt only when the count changes
    std::vector<std::vector<uint8_t>> one;
    for (const Family& f : kFamilies)
        for (const auto& [w, h] : sizes)
            for (uint32_t modifier : modifiers)
                one.push_back(convertWith(1, f, w, h, modifier));
    for (int threads : {3, 4}) {
        size_t i = 0;
        for (const Family& f : kFamilies)
            for (const auto& [w, h] : sizes)
                for (uint32_t modifier : modifiers) {
                    std::ostringstream what;
                    what << f.name << " " << w << "x" << h << " modifier " << modifier << " threads " << threads;
                    EXPECT_EQ(convertWith(threads, f, w, h, modifier), one[i++]) << what.str();
                }
    }
}

} // namespace

// The workers carry their name, so that a profile or a benchmark can tell their CPU from the
// caller's: a banded conversion on four threads leaves exactly three named workers.
TEST_F(ConversionBands, WorkersCarryTheirName)
{
    setConversionThreads(4);
    setConversionBandPixels(100);
    tImageDescriptor s, t;
    g_job = s.width = 7;
    ASSERT_EQ(runInBands(&countJobBands, s, t, 64, 64 * 100), nullptr);
    EXPECT_EQ(zeltest::threadsNamed(kConversionWorkerName), 3);
}
