// Colour-space kernels through the dispatcher at three camera sizes. Each iteration times one
// conversion and, right after it, a memcpy moving the same number of bytes (half the source plus
// target bytes, copied: as many bytes read and written as the kernel reads and writes). Counters:
// Mpix/s, bytes_per_second (source + target bytes), floor_x = kernel time / memcpy time.
// OpenCV and libyuv run the same conversion where they have it (rows "cv/..." and "yuv/..."),
// with maxdiff = the largest byte difference of their result from ours. Every row runs on one
// thread but the "/banded" rows: ours over the default conversion threads, OpenCV's over its
// default threads. The "ours-vs-yuv" rows time ours and libyuv's in turn in every iteration
// (x_libyuv = our time / libyuv's).
#include "image/kipconversionbands.h"
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"

#include "bench/benchnames.h"
#include "bench/floorratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(ZEL_HAVE_OPENCV) && __has_include(<opencv2/imgproc.hpp>)
#define ZEL_BENCH_OPENCV 1
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#if defined(ZEL_HAVE_LIBYUV) && __has_include(<libyuv.h>)
#define ZEL_BENCH_LIBYUV 1
#include <libyuv.h>
#endif

using namespace kip;
using KipImageConverterFunctions::tImageDescriptor;

namespace {

using zelbench::Size;
using zelbench::sizeName;

// Every conversion table below is registered once per size, and each size becomes a name suffix
// through sizeName, for example "2592x1944".
const Size kSizes[] = {{640, 480}, {1280, 1024}, {2592, 1944}};

// Owns a test image's pixel bytes and optional lookup table, plus a descriptor whose data and lut
// pointers point into this object's own vectors. The descriptor therefore stays usable only while
// this Buffer lives and its vectors are not resized.
struct Buffer
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> lut;
    tImageDescriptor d;

    Buffer(uint32_t format, uint32_t modifier, uint32_t w, uint32_t h, uint32_t seed)
    {
        // Rows are padded up to a multiple of 4 bytes. For example, a row of 1923 pixel bytes
        // gives (1923 + 3) & ~3 = 1924.
        const uint32_t pitch = (getBytesPerPixel(format) * w + 3) & ~3u;
        bytes.resize(size_t(pitch) * h);
        // A fixed seed makes every run convert the same data. Callers pass different seeds for
        // source (1), target (2) and comparison output (3), so the buffers never start out equal.
        std::mt19937 gen(seed);
        for (auto& b : bytes)
            b = uint8_t(gen());
        // The table size follows the LUT bits of the modifier: 1024, 2048 or 8192 bytes. The later
        // tests override the earlier ones, so if several bits were set, the last matching size
        // would win. Without a LUT bit the table stays empty.
        if (modifier & (LUT_INDEX_8_TO_32 | LUT_CORRECTION_4CHANNEL_8_TO_8))
            lut.resize(1024);
        if (modifier & LUT_CORRECTION_1CHANNEL_10_TO_16)
            lut.resize(2048);
        if (modifier & LUT_CORRECTION_4CHANNEL_10_TO_16)
            lut.resize(8192);
        // The table is filled from the same generator, continuing after the pixel bytes.
        for (auto& b : lut)
            b = uint8_t(gen());
        d.width = w, d.height = h, d.colorFormat = format, d.modifier = modifier, d.pitch = pitch;
        // Both capacity and dataSize cover the whole buffer, row padding included.
        d.data = bytes.data(), d.capacity = d.dataSize = uint32_t(bytes.size());
        // A descriptor without a LUT bit gets a null lut and lutSize 0.
        d.lut = lut.empty() ? nullptr : lut.data(), d.lutSize = uint32_t(lut.size());
    }
    // The pixel bytes of one row, without the pitch padding.
    size_t lineBytes() const { return size_t(getBytesPerPixel(d.colorFormat)) * d.width; }
    // The pixel bytes of the whole image, without padding. For example, 4 bytes per pixel at
    // 640x480 gives 2560 × 480 = 1,228,800.
    size_t payload() const { return lineBytes() * d.height; }
};

using Clock = std::chrono::steady_clock;

// Runs body per iteration (manual time), then a memcpy of the same traffic; reports the counters.
void measure(benchmark::State& state, const Buffer& s, const Buffer& t, const std::function<void()>& body)
{
    // memcpy reads and writes each byte it copies, so copying half the traffic moves as many bytes
    // as the kernel does. For example, payloads of 1,228,800 and 921,600 give traffic 2,150,400,
    // and the copy moves 1,075,200 bytes.
    const size_t traffic = s.payload() + t.payload();
    // The constructor fills both vectors, so their pages are already touched before the first
    // timed copy.
    std::vector<uint8_t> a(traffic / 2 + 64, 1), b(traffic / 2 + 64, 2);
    double kernelSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        // Only the span from t0 to t1 is the kernel. The span from t1 to t2 times the memcpy.
        const auto t0 = Clock::now();
        body();
        const auto t1 = Clock::now();
        std::memcpy(b.data(), a.data(), traffic / 2);
        // Keeps the copy from being dropped or moved out of the timed span.
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double k = std::chrono::duration<double>(t1 - t0).count();
        kernelSeconds += k;
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        // Only the kernel time feeds the manual time, so the reported time per iteration excludes
        // the memcpy.
        state.SetIterationTime(k);
    }
    const double pixels = double(s.d.width) * s.d.height;
    // The rate flag multiplies the pixels by the iteration count and divides by the measured time,
    // which gives megapixels per second.
    state.counters["Mpix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(traffic));
    // For example, 2 ms of total kernel time against 1 ms of copying gives 2.0. A copy time of 0
    // reports 0 instead of dividing by zero.
    state.counters["floor_x"] = copySeconds > 0 ? kernelSeconds / copySeconds : 0;
}

// A threads value of 0 means the default conversion thread count. Any other value sets that count
// for this row.
void ours(benchmark::State& state, uint32_t source, uint32_t sourceModifier, uint32_t target, uint32_t targetModifier,
          Size size, int threads)
{
    // The count is read before it is changed, so that Restore can put it back.
    const int defaultThreads = KipImageConverterFunctions::conversionThreads();
    KipImageConverterFunctions::setConversionThreads(threads ? threads : defaultThreads);
    struct Restore
    {
        int threads;
        // Runs on every return, including the early error return, so later rows start with the
        // thread count found here.
        ~Restore() { KipImageConverterFunctions::setConversionThreads(threads); }
    } restore{defaultThreads};
    Buffer s(source, sourceModifier, size.w, size.h, 1);
    Buffer t(target, targetModifier, size.w, size.h, 2);
    tImageDescriptor sd = s.d, td = t.d;
    // One untimed conversion acts as a check. A non-null message marks the row as skipped with
    // that text, so unsupported pairs show up as errors instead of timings.
    if (const char* e = KipImageConverterFunctions::convertImage(sd, td)) {
        state.SkipWithError(e);
        return;
    }
    // checksum once, so that the work cannot be optimised away
    uint64_t sum = 0;
    // Sums the whole target, padding included.
    for (uint8_t v : t.bytes)
        sum += v;
    benchmark::DoNotOptimize(sum);
    // Every timed call repeats the same conversion on the same descriptors.
    measure(state, s, t, [&] {
        benchmark::DoNotOptimize(KipImageConverterFunctions::convertImage(sd, td));
        benchmark::ClobberMemory();
    });
}

// One registered row: its name and the source and target formats with their modifiers. A LUT bit
// in the source modifier makes the source Buffer carry a table.
struct Conversion
{
    const char* name;
    uint32_t source, sourceModifier, target, targetModifier;
};

// All these rows run on one thread. The "/mirrored" and "/vflip" rows put their mirror flag on the
// target modifier.
const Conversion kConversions[] = {
    {"ARGB>ARGB", ARGB_4X8_DWORD, 0, ARGB_4X8_DWORD, 0},
    {"ARGB>BGR", ARGB_4X8_DWORD, 0, BGR_3X8_BYTE, 0},
    {"ARGB>BGR/mirrored", ARGB_4X8_DWORD, 0, BGR_3X8_BYTE, HORIZONTAL_MIRRORED},
    {"ARGB>BGR/vflip", ARGB_4X8_DWORD, 0, BGR_3X8_BYTE, VERTICAL_MIRRORED},
    {"ARGB>RGB565", ARGB_4X8_DWORD, 0, RGB_565_WORD, 0},
    {"ARGB>YUYV", ARGB_4X8_DWORD, 0, YUYV_4X8_BYTE, 0},
    {"ARGB>GRAY8", ARGB_4X8_DWORD, 0, GRAY_8_BYTE, 0},
    {"RGB565>ARGB", RGB_565_WORD, 0, ARGB_4X8_DWORD, 0},
    {"RGB565>GRAY8", RGB_565_WORD, 0, GRAY_8_BYTE, 0},
    {"BGR>ARGB", BGR_3X8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"BGR>RGB565", BGR_3X8_BYTE, 0, RGB_565_WORD, 0},
    {"BGR>YUYV", BGR_3X8_BYTE, 0, YUYV_4X8_BYTE, 0},
    {"BGR>GRAY8", BGR_3X8_BYTE, 0, GRAY_8_BYTE, 0},
    {"INDEXED>ARGB", INDEXED_8_BYTE, LUT_INDEX_8_TO_32, ARGB_4X8_DWORD, 0},
    {"INDEXED>BGR", INDEXED_8_BYTE, LUT_INDEX_8_TO_32, BGR_3X8_BYTE, 0},
    {"GRAY10+LUT1>ARGB", GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, ARGB_4X8_DWORD, 0},
    {"GRAY10+LUT4>ARGB", GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, ARGB_4X8_DWORD, 0},
    {"GRAY10+LUT1>GRAY16", GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, GRAY_16_WORD, 0},
    {"GRAY10+LUT4>GRAY16", GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, GRAY_16_WORD, 0},
    {"GRAY10+LUT1>BGR16", GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, BGR_3X16_WORD, 0},
    {"YUYV>ARGB", YUYV_4X8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"YUYV>ARGB/mirrored", YUYV_4X8_BYTE, 0, ARGB_4X8_DWORD, HORIZONTAL_MIRRORED},
    {"YUYV>BGR", YUYV_4X8_BYTE, 0, BGR_3X8_BYTE, 0},
    {"YUYV>RGB565", YUYV_4X8_BYTE, 0, RGB_565_WORD, 0},
    {"YUYV>GRAY8", YUYV_4X8_BYTE, 0, GRAY_8_BYTE, 0},
    {"GRAY8>ARGB", GRAY_8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"GRAY8>ARGB/mirrored", GRAY_8_BYTE, 0, ARGB_4X8_DWORD, HORIZONTAL_MIRRORED},
    {"GRAY8+LUT4>ARGB", GRAY_8_BYTE, LUT_CORRECTION_4CHANNEL_8_TO_8, ARGB_4X8_DWORD, 0},
    {"GRAY8>BGR", GRAY_8_BYTE, 0, BGR_3X8_BYTE, 0},
    {"GRAY8>YUYV", GRAY_8_BYTE, 0, YUYV_4X8_BYTE, 0},
    {"YUYV>YUYV", YUYV_4X8_BYTE, 0, YUYV_4X8_BYTE, 0},
    {"YUYV>YUYV/mirrored", YUYV_4X8_BYTE, 0, YUYV_4X8_BYTE, HORIZONTAL_MIRRORED},
    {"ARGB>HLS", ARGB_4X8_DWORD, 0, HLS_3X8_BYTE, 0},
    {"HLS>ARGB", HLS_3X8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"ARGB>HDI", ARGB_4X8_DWORD, 0, HDI_3X8_BYTE, 0},
    {"HDI>ARGB", HDI_3X8_BYTE, 0, ARGB_4X8_DWORD, 0},
};

// Largest byte difference between the reference library's output and ours on the same input (the
// pixel bytes of each row only): 0 where the formulas agree.
double maxDifference(Buffer& s, const Buffer& reference, uint32_t target)
{
    // The comparison output gets modifier 0. Any mirroring must therefore come from the source
    // modifier carried in s.d.
    Buffer mine(target, 0, s.d.width, s.d.height, 3);
    tImageDescriptor sd = s.d, td = mine.d;
    // Returns -1 when our conversion fails, which keeps a failure apart from an exact match (0).
    if (KipImageConverterFunctions::convertImage(sd, td))
        return -1;
    int worst = 0;
    // Each buffer is indexed with its own pitch, and only lineBytes per row are compared, so the
    // differently seeded padding bytes never count.
    const size_t line = mine.lineBytes();
    for (uint32_t y = 0; y < s.d.height; ++y)
        for (size_t i = 0; i < line; ++i)
            worst = std::max(worst, std::abs(int(mine.bytes[y * mine.d.pitch + i]) - int(reference.bytes[y * reference.d.pitch + i])));
    return worst;
}

// The banded rows: frames split over the default conversion threads.
const Conversion kBanded[] = {
    {"YUYV>ARGB/banded", YUYV_4X8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"YUYV>BGR/banded", YUYV_4X8_BYTE, 0, BGR_3X8_BYTE, 0},
    {"GRAY8>ARGB/banded", GRAY_8_BYTE, 0, ARGB_4X8_DWORD, 0},
    {"ARGB>BGR/banded", ARGB_4X8_DWORD, 0, BGR_3X8_BYTE, 0},
};

#ifdef ZEL_BENCH_OPENCV
// Wraps the Buffer bytes in cv::Mat headers, using the Buffer pitch as the row step, so cvtColor
// writes straight into t. The source channel type follows its bytes per pixel: 4 and 3 map to 4
// and 3 channels, and anything else maps to 2 channels.
void openCv(benchmark::State& state, uint32_t source, uint32_t target, int code, Size size, bool threaded)
{
    Buffer s(source, 0, size.w, size.h, 1);
    Buffer t(target, 0, size.w, size.h, 2);
    const int sType = getBytesPerPixel(source) == 4 ? CV_8UC4 : getBytesPerPixel(source) == 3 ? CV_8UC3 : CV_8UC2;
    // Indexed by the target's bytes per pixel, 1 to 4.
    const int tTypes[] = {0, CV_8UC1, CV_8UC2, CV_8UC3, CV_8UC4};
    cv::Mat sm(int(size.h), int(size.w), sType, s.bytes.data(), s.d.pitch);
    cv::Mat tm(int(size.h), int(size.w), tTypes[getBytesPerPixel(target)], t.bytes.data(), t.d.pitch);
    // A negative value restores OpenCV's default thread count, which is used for the "/banded"
    // rows.
    cv::setNumThreads(threaded ? -1 : 1);
    measure(state, s, t, [&] { cv::cvtColor(sm, tm, code); });
    // Goes back to one thread so that the following rows are not threaded.
    cv::setNumThreads(1);
    // Compares against the output of the last timed call.
    state.counters["maxdiff"] = maxDifference(s, t, target);
}

#endif

#ifdef ZEL_BENCH_LIBYUV
using YuvFn = int (*)(const uint8_t*, int, uint8_t*, int, int, int);
// Calls fn with the source pointer and pitch, the target pointer and pitch, then the width and
// height.
void libyuv(benchmark::State& state, uint32_t source, uint32_t target, YuvFn fn, Size size)
{
    Buffer s(source, 0, size.w, size.h, 1);
    Buffer t(target, 0, size.w, size.h, 2);
    measure(state, s, t, [&] {
        fn(s.bytes.data(), int(s.d.pitch), t.bytes.data(), int(t.d.pitch), int(size.w), int(size.h));
        benchmark::ClobberMemory();
    });
    // Only the ARGB>ARGB/mirrored row has equal formats. Flagging the source makes our comparison
    // conversion mirror it too.
    if (source == target) // ARGBMirror: ours is the mirrored copy
        s.d.modifier = HORIZONTAL_MIRRORED;
    state.counters["maxdiff"] = maxDifference(s, t, target);
}

// Ours (one thread) and libyuv's function on the same source, timed in turn within every iteration
// (bench/floorratio.h): x_libyuv = our time / libyuv's.
void oursVsLibyuv(benchmark::State& state, uint32_t source, uint32_t target, YuvFn fn, Size size)
{
    // Fixed to one thread for the whole loop, then restored at the end.
    const int defaultThreads = KipImageConverterFunctions::conversionThreads();
    KipImageConverterFunctions::setConversionThreads(1);
    Buffer s(source, 0, size.w, size.h, 1);
    // Our result and libyuv's go to separate buffers of the same format, so neither overwrites the
    // other's output.
    Buffer ours(target, 0, size.w, size.h, 2), theirs(target, 0, size.w, size.h, 2);
    tImageDescriptor sd = s.d, td = ours.d;
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] { benchmark::DoNotOptimize(KipImageConverterFunctions::convertImage(sd, td)); });
        ratio.floor([&] {
            fn(s.bytes.data(), int(s.d.pitch), theirs.bytes.data(), int(theirs.d.pitch), int(size.w), int(size.h));
        });
    }
    ratio.report(state, "x_libyuv");
    KipImageConverterFunctions::setConversionThreads(defaultThreads);
}
#endif

// Runs during static initialisation, before main. The registration order sets the output order:
// for each size, plain rows first, then banded, OpenCV, libyuv and ours-vs-yuv.
const bool registered = [] {
    for (const Size size : kSizes) {
        for (const Conversion& c : kConversions)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizeName(size)).c_str(), ours, c.source,
                                         c.sourceModifier, c.target, c.targetModifier, size, 1)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        // These rows pass 0 threads, which selects the default conversion thread count.
        for (const Conversion& c : kBanded)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizeName(size)).c_str(), ours, c.source,
                                         c.sourceModifier, c.target, c.targetModifier, size, 0)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
#ifdef ZEL_BENCH_OPENCV
        // Each entry pairs our source and target formats with an OpenCV colour code. Only the two
        // "/banded" entries set threaded.
        const struct
        {
            const char* name;
            uint32_t source, target;
            int code;
            bool threaded = false;
        } cv[] = {
            {"cv/YUYV>BGR", YUYV_4X8_BYTE, BGR_3X8_BYTE, cv::COLOR_YUV2BGR_YUY2},
            {"cv/YUYV>ARGB", YUYV_4X8_BYTE, ARGB_4X8_DWORD, cv::COLOR_YUV2BGRA_YUY2},
            {"cv/YUYV>BGR/banded", YUYV_4X8_BYTE, BGR_3X8_BYTE, cv::COLOR_YUV2BGR_YUY2, true},
            {"cv/ARGB>BGR/banded", ARGB_4X8_DWORD, BGR_3X8_BYTE, cv::COLOR_BGRA2BGR, true},
            {"cv/ARGB>BGR", ARGB_4X8_DWORD, BGR_3X8_BYTE, cv::COLOR_BGRA2BGR},
            {"cv/ARGB>RGB565", ARGB_4X8_DWORD, RGB_565_WORD, cv::COLOR_BGRA2BGR565},
            {"cv/ARGB>GRAY8", ARGB_4X8_DWORD, GRAY_8_BYTE, cv::COLOR_BGRA2GRAY},
            {"cv/RGB565>ARGB", RGB_565_WORD, ARGB_4X8_DWORD, cv::COLOR_BGR5652BGRA},
            {"cv/BGR>ARGB", BGR_3X8_BYTE, ARGB_4X8_DWORD, cv::COLOR_BGR2BGRA},
            {"cv/BGR>GRAY8", BGR_3X8_BYTE, GRAY_8_BYTE, cv::COLOR_BGR2GRAY},
        };
        for (const auto& c : cv)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizeName(size)).c_str(), openCv, c.source,
                                         c.target, c.code, size, c.threaded)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
#endif
#ifdef ZEL_BENCH_LIBYUV
        // Each entry names a libyuv function with the signature YuvFn, used with our source and
        // target formats.
        const struct
        {
            const char* name;
            uint32_t source, target;
            YuvFn fn;
        } yuv[] = {
            {"yuv/ARGB>BGR", ARGB_4X8_DWORD, BGR_3X8_BYTE, libyuv::ARGBToRGB24},
            {"yuv/ARGB>RGB565", ARGB_4X8_DWORD, RGB_565_WORD, libyuv::ARGBToRGB565},
            {"yuv/ARGB>YUYV", ARGB_4X8_DWORD, YUYV_4X8_BYTE, libyuv::ARGBToYUY2},
            {"yuv/ARGB>ARGB/mirrored", ARGB_4X8_DWORD, ARGB_4X8_DWORD, libyuv::ARGBMirror},
            {"yuv/RGB565>ARGB", RGB_565_WORD, ARGB_4X8_DWORD, libyuv::RGB565ToARGB},
            {"yuv/BGR>ARGB", BGR_3X8_BYTE, ARGB_4X8_DWORD, libyuv::RGB24ToARGB},
            {"yuv/YUYV>ARGB", YUYV_4X8_BYTE, ARGB_4X8_DWORD, libyuv::YUY2ToARGB},
            {"yuv/GRAY8>ARGB", GRAY_8_BYTE, ARGB_4X8_DWORD, libyuv::J400ToARGB},
        };
        for (const auto& c : yuv)
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + sizeName(size)).c_str(), libyuv, c.source,
                                         c.target, c.fn, size)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        // One head-to-head row per size, YUYV>ARGB only.
        benchmark::RegisterBenchmark(("ours-vs-yuv/YUYV>ARGB/" + sizeName(size)).c_str(), oursVsLibyuv, YUYV_4X8_BYTE,
                                     ARGB_4X8_DWORD, libyuv::YUY2ToARGB, size)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
#endif
    }
    // The value only exists to make the lambda run.
    return true;
}();

} // namespace

// The generated main parses the benchmark flags and runs every row registered above.
BENCHMARK_MAIN();
