// Bayer demosaicing: our kernels (bilinear and gradient-corrected, 8 and 10 bit, into ARGB and
// BGR) beside the memcpy floor and, when their headers are installed, OpenCV's single-threaded
// cvtColor (bilinear) and libdc1394's BILINEAR and HQLINEAR on the same input.
//
// 10-bit sources also go into BGR 16-bit beside OpenCV's 16-bit bilinear. The "banded" rows run
// through convertImage over the default conversion threads, beside OpenCV with its default
// threads ("threads"); every other row runs on one thread.
//
// The "Ours-vs-OpenCV" rows time our gradient-corrected kind and OpenCV's edge-aware kind (and our
// bilinear kind and OpenCV's bilinear kind, 8-bit into BGR and ARGB beside BGR and BGRA, 10-bit
// into BGR 16-bit beside OpenCV's 16-bit kind) in turn in every iteration and report the ratio
// (x_opencv), on 1 thread and over the default threads; the
// "Ours-vs-dc1394" rows do the same for the 10-bit gradient-corrected kind into BGR 16-bit beside
// libdc1394's 16-bit HQLINEAR (x_dc1394).
//
// Counters: pix/s (source pixels), bytes_per_second (source read + target written). The reference
// cases also report "maxdiff", the largest channel difference from our output of the same
// quality on the common interior (a check that both compute comparable images, not a gate).

#include "image/kipbayerkernels.h"
#include "image/kipconversionbands.h"
#include "image/kipimageformat.h"

#include "bench/benchnames.h"
#include "bench/floorratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#if defined(ZEL_HAVE_OPENCV) && __has_include(<opencv2/imgproc.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#define ZEL_BENCH_OPENCV 1
#endif
#if defined(ZEL_HAVE_DC1394) && __has_include(<dc1394/conversions.h>)
#include <dc1394/conversions.h>
#define ZEL_BENCH_DC1394 1
#endif

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;

using KipImageConverterFunctions::tImageDescriptor;

constexpr Size kSizes[] = {{640, 480}, {1280, 1024}, {2592, 1944}};

// A GBRG frame: smooth colour ramps with some noise, 8-bit samples (10-bit: 4x plus low bits).
std::vector<uint8_t> makeFrame8(Size s)
{
    std::vector<uint8_t> v(std::size_t(s.w) * s.h);
    std::mt19937 rng(42);
    for (uint32_t y = 0; y < s.h; ++y)
        for (uint32_t x = 0; x < s.w; ++x) {
            const int base = ((x % 2) == (y % 2)) ? int(x * 255 / s.w) : (y % 2 ? int(y * 255 / s.h) : 128);
            v[std::size_t(y) * s.w + x] = uint8_t(std::clamp(base + int(rng() % 17) - 8, 0, 255));
        }
    return v;
}

std::vector<uint16_t> makeFrame10(Size s)
{
    const std::vector<uint8_t> f8 = makeFrame8(s);
    std::vector<uint16_t> v(f8.size());
    for (std::size_t i = 0; i < f8.size(); ++i)
        v[i] = uint16_t(f8[i] * 4 + (i & 3));
    return v;
}

// 10-bit samples in the camera's packing: byte 0 bits 9..2, byte 1 bits 1..0.
std::vector<uint8_t> pack10(const std::vector<uint16_t>& v)
{
    std::vector<uint8_t> b(2 * v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        b[2 * i] = uint8_t(v[i] >> 2);
        b[2 * i + 1] = uint8_t(v[i] & 3);
    }
    return b;
}

// 4 channels of 1024 words, entry v = v << 6 (the 8-bit targets then see v >> 2).
std::vector<uint8_t> table10()
{
    std::vector<uint8_t> t(8192);
    for (int ch = 0; ch < 4; ++ch)
        for (int v = 0; v < 1024; ++v) {
            t[2048 * ch + 2 * v] = uint8_t(v << 6);
            t[2048 * ch + 2 * v + 1] = uint8_t((v << 6) >> 8);
        }
    return t;
}

void setCounters(benchmark::State& state, Size s, std::size_t srcBytes, std::size_t dstBytes)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(srcBytes + dstBytes));
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}

struct Ours
{
    std::vector<uint8_t> src, lut, dst;
    tImageDescriptor s, t;
    KipImageConverterFunctions::Kernel kernel = nullptr;
    uint32_t wt = 0, ht = 0;
    int bpp = 0;

    Ours(Size size, bool hq, bool tenBit, uint32_t target, bool mirrored = false)
    {
        const int k = hq ? 2 : 1;
        wt = size.w - 2 * k;
        ht = size.h - 2 * k;
        bpp = target == kip::ARGB_4X8_DWORD ? 4 : target == kip::BGR_3X16_WORD ? 6 : 3;
        if (tenBit) {
            src = pack10(makeFrame10(size));
            lut = table10();
        } else {
            src = makeFrame8(size);
        }
        dst.assign(std::size_t(wt) * ht * bpp, 0);
        s.width = size.w;
        s.height = size.h;
        s.colorFormat = tenBit ? kip::BAYER_GBRG_10_WORD : kip::BAYER_GBRG_8_BYTE;
        s.modifier = tenBit ? uint32_t(kip::LUT_CORRECTION_4CHANNEL_10_TO_16) : 0u;
        s.data = src.data();
        s.pitch = size.w * (tenBit ? 2 : 1);
        s.dataSize = s.capacity = uint32_t(src.size());
        s.lut = lut.empty() ? nullptr : lut.data();
        s.lutSize = uint32_t(lut.size());
        t.width = wt;
        t.height = ht;
        t.colorFormat = target;
        t.data = dst.data();
        t.pitch = wt * uint32_t(bpp);
        t.dataSize = t.capacity = uint32_t(dst.size());
        t.modifier = mirrored ? uint32_t(kip::HORIZONTAL_MIRRORED) : 0u;
        kernel = KipImageConverterFunctions::bayerKernel(hq, s.colorFormat, target, mirrored);
        KipImageConverterFunctions::g_verticalMirror = 0;
    }

    void run() { kernel(s, t); }
    // through the dispatcher, which splits the frame over the conversion threads
    const char* runDispatched() { return KipImageConverterFunctions::convertImage(s, t); }

    // channel c (0 blue, 1 green, 2 red) of the pixel centred on source (x, y)
    int at(uint32_t x, uint32_t y, int c, int k) const
    {
        return dst[(std::size_t(y - k) * wt + (x - k)) * bpp + c];
    }
};

void benchOurs(benchmark::State& state, Size size, bool hq, bool tenBit, uint32_t target, bool mirrored)
{
    Ours o(size, hq, tenBit, target, mirrored);
    if (!o.kernel) {
        state.SkipWithError("no kernel");
        return;
    }
    for (auto _ : state) {
        o.run();
        benchmark::DoNotOptimize(o.dst.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, size, o.src.size(), o.dst.size());
}

// The same through convertImage with `threads` conversion threads (0: the default).
void benchBanded(benchmark::State& state, Size size, bool hq, bool tenBit, uint32_t target, int threads)
{
    const int defaultThreads = KipImageConverterFunctions::conversionThreads();
    KipImageConverterFunctions::setConversionThreads(threads ? threads : defaultThreads);
    Ours o(size, hq, tenBit, target);
    if (const char* e = o.runDispatched()) {
        state.SkipWithError(e);
    } else {
        for (auto _ : state) {
            o.runDispatched();
            benchmark::DoNotOptimize(o.dst.data());
            benchmark::ClobberMemory();
        }
        setCounters(state, size, o.src.size(), o.dst.size());
        state.counters["threads"] = KipImageConverterFunctions::conversionThreads();
    }
    KipImageConverterFunctions::setConversionThreads(defaultThreads);
}

// The physical floor: copying a buffer of the target's size once (as many bytes written as the
// kernel writes, and at least as many read as it reads for 8-bit sources).
void benchMemcpy(benchmark::State& state, Size size, int bpp)
{
    const std::size_t n = std::size_t(size.w) * size.h * bpp;
    std::vector<uint8_t> a(n, 1), b(n, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, size, n, n);
}

// Largest difference of a reference's interleaved 8-bit output (full frame, channel order given)
// from ours on the interior both cover.
template <class Get>
int maxDiff(const Ours& ours, Size size, int k, Get reference)
{
    int worst = 0;
    for (uint32_t y = 3; y + 3 < size.h; ++y)
        for (uint32_t x = 3; x + 3 < size.w; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(ours.at(x, y, c, k) - reference(x, y, c)));
    return worst;
}

#ifdef ZEL_BENCH_OPENCV
// OpenCV names Bayer patterns by the second row's middle pixels; pick, once, the code whose output
// matches ours best on a test frame.
int openCvCodeFor(const Ours& ours, Size size, const cv::Mat& src, int& diff)
{
    const int codes[] = {cv::COLOR_BayerBG2BGR, cv::COLOR_BayerGB2BGR, cv::COLOR_BayerRG2BGR, cv::COLOR_BayerGR2BGR};
    int best = codes[0];
    diff = 256;
    for (int code : codes) {
        cv::Mat out;
        cv::cvtColor(src, out, code);
        const int d = maxDiff(ours, size, 1, [&](uint32_t x, uint32_t y, int c) { return int(out.at<cv::Vec3b>(int(y), int(x))[c]); });
        if (d < diff)
            diff = d, best = code;
    }
    return best;
}

// Bilinear into BGR or BGRA, or edge-aware (BGR only) beside our gradient-corrected kind.
void benchOpenCv(benchmark::State& state, Size size, bool bgra, bool threaded, bool edgeAware)
{
    cv::setNumThreads(threaded ? -1 : 1);
    state.counters["threads"] = cv::getNumThreads();
    Ours ours(size, false, false, kip::BGR_3X8_BYTE);
    ours.run();
    cv::Mat src(int(size.h), int(size.w), CV_8UC1, ours.src.data());
    int diff = 0;
    int code = openCvCodeFor(ours, size, src, diff);
    if (bgra)
        code += cv::COLOR_BayerBG2BGRA - cv::COLOR_BayerBG2BGR;
    if (edgeAware)
        code += cv::COLOR_BayerBG2BGR_EA - cv::COLOR_BayerBG2BGR;
    cv::Mat dst(int(size.h), int(size.w), bgra ? CV_8UC4 : CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(src, dst, code);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    setCounters(state, size, ours.src.size(), dst.total() * dst.elemSize());
    if (!edgeAware) // the pattern is calibrated against our bilinear output
        state.counters["maxdiff"] = diff;
    cv::setNumThreads(1);
}

// Our gradient-corrected kind beside OpenCV's edge-aware kind (hq: OpenCV into BGR, ours into BGR
// or ARGB), or our bilinear kind beside OpenCV's bilinear kind into the same target (ARGB beside
// BGRA; 10-bit into BGR 16-bit beside OpenCV's 16-bit samples), on one thread or split over the
// default threads, timed in turn within every iteration: x_opencv = our time / OpenCV's
// (bench/floorratio.h).
void benchVsOpenCv(benchmark::State& state, Size size, bool hq, uint32_t target, bool threaded)
{
    const int defaultThreads = KipImageConverterFunctions::conversionThreads();
    KipImageConverterFunctions::setConversionThreads(threaded ? defaultThreads : 1);
    cv::setNumThreads(threaded ? -1 : 1);
    const bool tenBit = target == kip::BGR_3X16_WORD;
    Ours ours(size, hq, tenBit, target);
    Ours calibration(size, false, false, kip::BGR_3X8_BYTE);
    calibration.run();
    cv::Mat src8(int(size.h), int(size.w), CV_8UC1, calibration.src.data());
    int diff = 0;
    int code = openCvCodeFor(calibration, size, src8, diff);
    if (hq)
        code += cv::COLOR_BayerBG2BGR_EA - cv::COLOR_BayerBG2BGR;
    if (target == kip::ARGB_4X8_DWORD && !hq) // OpenCV's bilinear kind writes BGRA too
        code += cv::COLOR_BayerBG2BGRA - cv::COLOR_BayerBG2BGR;
    // 10-bit samples: OpenCV's 16-bit bilinear on the same samples in 16-bit words
    std::vector<uint16_t> samples = tenBit ? makeFrame10(size) : std::vector<uint16_t>{};
    const cv::Mat src = tenBit ? cv::Mat(int(size.h), int(size.w), CV_16UC1, samples.data()) : src8;
    const int channels = target == kip::ARGB_4X8_DWORD && !hq ? 4 : 3;
    cv::Mat dst(int(size.h), int(size.w), CV_MAKETYPE(tenBit ? CV_16U : CV_8U, channels));
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] { ours.runDispatched(); });
        ratio.floor([&] { cv::cvtColor(src, dst, code); });
    }
    setCounters(state, size, ours.src.size(), ours.dst.size());
    ratio.report(state, "x_opencv");
    state.counters["threads"] = KipImageConverterFunctions::conversionThreads();
    cv::setNumThreads(1);
    KipImageConverterFunctions::setConversionThreads(defaultThreads);
}

// 10-bit samples in 16-bit words into BGR 16-bit, bilinear; maxdiff against our BGR 16-bit output,
// whose table maps v to v << 6.
void benchOpenCv16(benchmark::State& state, Size size)
{
    cv::setNumThreads(1);
    Ours ours8(size, false, false, kip::BGR_3X8_BYTE);
    ours8.run();
    cv::Mat src8(int(size.h), int(size.w), CV_8UC1, ours8.src.data());
    int diff = 0;
    const int code = openCvCodeFor(ours8, size, src8, diff);
    std::vector<uint16_t> samples = makeFrame10(size);
    cv::Mat src(int(size.h), int(size.w), CV_16UC1, samples.data());
    cv::Mat dst(int(size.h), int(size.w), CV_16UC3);
    for (auto _ : state) {
        cv::cvtColor(src, dst, code);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    Ours ours(size, false, true, kip::BGR_3X16_WORD);
    ours.run();
    int worst = 0;
    for (uint32_t y = 3; y + 3 < size.h; ++y)
        for (uint32_t x = 3; x + 3 < size.w; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::size_t at = (std::size_t(y - 1) * ours.wt + (x - 1)) * 6 + 2 * std::size_t(c);
                const int mine = (ours.dst[at] | (ours.dst[at + 1] << 8)) >> 6;
                worst = std::max(worst, std::abs(mine - int(dst.at<cv::Vec3w>(int(y), int(x))[c])));
            }
    setCounters(state, size, 2 * samples.size(), dst.total() * dst.elemSize());
    state.counters["maxdiff"] = worst;
}
#endif

#ifdef ZEL_BENCH_DC1394
void benchDc1394(benchmark::State& state, Size size, bool hq, bool tenBit)
{
    Ours ours(size, hq, tenBit, kip::BGR_3X8_BYTE);
    ours.run();
    const dc1394bayer_method_t method = hq ? DC1394_BAYER_METHOD_HQLINEAR : DC1394_BAYER_METHOD_BILINEAR;
    const std::size_t n = std::size_t(size.w) * size.h;
    int diff = 0;
    if (!tenBit) {
        std::vector<uint8_t> rgb(3 * n);
        for (auto _ : state) {
            dc1394_bayer_decoding_8bit(ours.src.data(), rgb.data(), size.w, size.h, DC1394_COLOR_FILTER_GBRG, method);
            benchmark::DoNotOptimize(rgb.data());
            benchmark::ClobberMemory();
        }
        diff = maxDiff(ours, size, hq ? 2 : 1, [&](uint32_t x, uint32_t y, int c) {
            return int(rgb[3 * (std::size_t(y) * size.w + x) + (2 - c)]);
        });
        setCounters(state, size, n, rgb.size());
    } else {
        const std::vector<uint16_t> src = makeFrame10(size);
        std::vector<uint16_t> rgb(3 * n);
        for (auto _ : state) {
            dc1394_bayer_decoding_16bit(src.data(), rgb.data(), size.w, size.h, DC1394_COLOR_FILTER_GBRG, method, 10);
            benchmark::DoNotOptimize(rgb.data());
            benchmark::ClobberMemory();
        }
        diff = maxDiff(ours, size, hq ? 2 : 1, [&](uint32_t x, uint32_t y, int c) {
            return int(rgb[3 * (std::size_t(y) * size.w + x) + (2 - c)] >> 2);
        });
        setCounters(state, size, 2 * n, 2 * rgb.size());
    }
    state.counters["maxdiff"] = diff;
}

// Our 10-bit gradient-corrected kind into BGR 16-bit beside libdc1394's 16-bit HQLINEAR on the
// same samples, one thread, timed in turn within every iteration: x_dc1394 = our time / theirs.
void benchVsDc1394(benchmark::State& state, Size size)
{
    Ours ours(size, true, true, kip::BGR_3X16_WORD);
    const std::vector<uint16_t> src = makeFrame10(size);
    std::vector<uint16_t> rgb(3 * std::size_t(size.w) * size.h);
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] { ours.run(); });
        ratio.floor([&] {
            dc1394_bayer_decoding_16bit(src.data(), rgb.data(), size.w, size.h, DC1394_COLOR_FILTER_GBRG,
                                        DC1394_BAYER_METHOD_HQLINEAR, 10);
        });
    }
    setCounters(state, size, ours.src.size(), ours.dst.size());
    ratio.report(state, "x_dc1394");
}
#endif

void registerAll()
{
    for (Size size : kSizes) {
        const std::string sz = sizeName(size);
        benchmark::RegisterBenchmark(name({"Floor", "memcpy", "ARGB", sz}).c_str(), benchMemcpy, size, 4);
        benchmark::RegisterBenchmark(name({"Floor", "memcpy", "BGR", sz}).c_str(), benchMemcpy, size, 3);
        const auto targetName = [](uint32_t target) {
            return target == kip::ARGB_4X8_DWORD ? "ARGB" : target == kip::BGR_3X16_WORD ? "BGR16" : "BGR";
        };
        for (bool tenBit : {false, true})
            for (bool hq : {false, true})
                for (uint32_t target : {kip::ARGB_4X8_DWORD, kip::BGR_3X8_BYTE, kip::BGR_3X16_WORD}) {
                    if (target == kip::BGR_3X16_WORD && !tenBit)
                        continue;
                    benchmark::RegisterBenchmark(
                        name({"Ours", tenBit ? "Bayer10" : "Bayer8", hq ? "gradient" : "bilinear", targetName(target), sz})
                            .c_str(),
                        benchOurs, size, hq, tenBit, target, false);
                }
        const struct
        {
            bool hq, tenBit;
            uint32_t target;
        } banded[] = {{false, false, kip::ARGB_4X8_DWORD}, {false, false, kip::BGR_3X8_BYTE},
                      {true, false, kip::ARGB_4X8_DWORD},  {true, false, kip::BGR_3X8_BYTE},
                      {false, true, kip::BGR_3X16_WORD},
                      {true, true, kip::BGR_3X16_WORD}};
        for (const auto& b : banded)
            benchmark::RegisterBenchmark(name({"Ours", b.tenBit ? "Bayer10" : "Bayer8", b.hq ? "gradient" : "bilinear",
                                               targetName(b.target), "banded", sz})
                                             .c_str(),
                                         benchBanded, size, b.hq, b.tenBit, b.target, 0)
                ->UseRealTime();
        // the mirrored twins cost the same
        for (bool hq : {false, true})
            benchmark::RegisterBenchmark(name({"Ours", "Bayer8", hq ? "gradient" : "bilinear", "ARGB-mirrored", sz}).c_str(),
                                         benchOurs, size, hq, false, kip::ARGB_4X8_DWORD, true);
#ifdef ZEL_BENCH_OPENCV
        for (bool threaded : {false, true}) {
            const auto opencv = [&](const char* kind, const char* target, bool bgra, bool edgeAware) {
                const std::string n = threaded ? name({"OpenCV", "Bayer8", kind, target, "threads", sz})
                                               : name({"OpenCV", "Bayer8", kind, target, sz});
                auto* b = benchmark::RegisterBenchmark(n.c_str(), benchOpenCv, size, bgra, threaded, edgeAware);
                if (threaded)
                    b->UseRealTime();
            };
            opencv("bilinear", "BGR", false, false);
            opencv("bilinear", "BGRA", true, false);
            opencv("edge-aware", "BGR", false, true);
        }
        benchmark::RegisterBenchmark(name({"OpenCV", "Bayer16", "bilinear", "BGR16", sz}).c_str(), benchOpenCv16, size);
        for (bool threaded : {false, true}) {
            for (uint32_t target : {kip::BGR_3X8_BYTE, kip::ARGB_4X8_DWORD})
                benchmark::RegisterBenchmark(
                    name({"Ours-vs-OpenCV", "Bayer8", "gradient-vs-edge-aware", targetName(target),
                          threaded ? "threads" : "1thread", sz})
                        .c_str(),
                    benchVsOpenCv, size, true, target, threaded)
                    ->UseManualTime();
            for (uint32_t target : {kip::BGR_3X8_BYTE, kip::ARGB_4X8_DWORD, kip::BGR_3X16_WORD})
                benchmark::RegisterBenchmark(name({"Ours-vs-OpenCV", target == kip::BGR_3X16_WORD ? "Bayer10" : "Bayer8",
                                                   "bilinear-vs-bilinear", targetName(target),
                                                   threaded ? "threads" : "1thread", sz})
                                                 .c_str(),
                                             benchVsOpenCv, size, false, target, threaded)
                    ->UseManualTime();
        }
#endif
#ifdef ZEL_BENCH_DC1394
        for (bool tenBit : {false, true})
            for (bool hq : {false, true})
                benchmark::RegisterBenchmark(
                    name({"dc1394", tenBit ? "Bayer10" : "Bayer8", hq ? "HQLINEAR" : "BILINEAR", "RGB", sz}).c_str(),
                    benchDc1394, size, hq, tenBit);
        benchmark::RegisterBenchmark(name({"Ours-vs-dc1394", "Bayer10", "gradient-vs-HQLINEAR", "BGR16", sz}).c_str(),
                                     benchVsDc1394, size)
            ->UseManualTime();
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
