// Where splitting a frame into bands starts to pay: small frames through convertImage on 1, 2, 4
// and 8 threads with the band threshold lowered to one pixel (so every frame is split, into up to
// four bands per thread). The frame size where the split beats one thread, for the cheapest family (a
// plain copy), sets the threshold convertImage uses by default; that size for a costlier family
// sets the family's work per pixel in units of the copy's (10-bit Bayer: 4).
#include "image/kipconversionbands.h"
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using namespace kip;
using KipImageConverterFunctions::tImageDescriptor;

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;

const Size kSizes[] = {{128, 128}, {256, 256}, {320, 240}, {400, 400}, {640, 480}, {1280, 1024}};

struct Family
{
    const char* name;
    uint32_t source, target;
    int shrink;
};

const Family kFamilies[] = {
    {"ARGB>ARGB", ARGB_4X8_DWORD, ARGB_4X8_DWORD, 0},
    {"YUYV>ARGB", YUYV_4X8_BYTE, ARGB_4X8_DWORD, 0},
    {"Bayer8-bilinear>ARGB", BAYER_GBRG_8_BYTE, ARGB_4X8_DWORD, 2},
    // the costliest family: 10-bit samples, three table look-ups per pixel
    {"Bayer10-bilinear>BGR16", BAYER_GBRG_10_WORD, BGR_3X16_WORD, 2},
};

void run(benchmark::State& state, Family f, Size size, int threads)
{
    std::vector<uint8_t> src(std::size_t(size.w) * size.h * getBytesPerPixel(f.source));
    std::mt19937 rng(1);
    for (auto& b : src)
        b = uint8_t(rng());
    const uint32_t tw = size.w - uint32_t(f.shrink), th = size.h - uint32_t(f.shrink);
    std::vector<uint8_t> dst(std::size_t(tw) * th * getBytesPerPixel(f.target));
    tImageDescriptor s, t;
    s.width = size.w, s.height = size.h, s.colorFormat = f.source, s.pitch = size.w * getBytesPerPixel(f.source);
    s.data = src.data(), s.dataSize = s.capacity = uint32_t(src.size());
    t.width = tw, t.height = th, t.colorFormat = f.target, t.pitch = tw * getBytesPerPixel(f.target);
    t.data = dst.data(), t.dataSize = t.capacity = uint32_t(dst.size());
    std::vector<uint8_t> table(8192);
    for (auto& b : table)
        b = uint8_t(rng());
    if (f.source == BAYER_GBRG_10_WORD) {
        s.modifier = LUT_CORRECTION_4CHANNEL_10_TO_16;
        s.lut = table.data();
        s.lutSize = uint32_t(table.size());
    }
    const int defaultThreads = KipImageConverterFunctions::conversionThreads();
    KipImageConverterFunctions::setConversionThreads(threads);
    KipImageConverterFunctions::setConversionBandPixels(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KipImageConverterFunctions::convertImage(s, t));
        benchmark::ClobberMemory();
    }
    KipImageConverterFunctions::setConversionBandPixels(0);
    KipImageConverterFunctions::setConversionThreads(defaultThreads);
    state.counters["pixels"] = double(size.w) * size.h;
}

const bool registered = [] {
    for (const Family& f : kFamilies)
        for (const Size size : kSizes)
            for (int threads : {1, 2, 4, 8})
                benchmark::RegisterBenchmark(name({f.name, sizeName(size), std::to_string(threads)}).c_str(), run, f,
                                             size, threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
