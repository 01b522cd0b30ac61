// Defective pixel management per frame: the acquisition step (running window sums) beside the
// naive window sum and, when installed, OpenCV's boxFilter over the same windows; and the fixing
// step (127 defects, INTERPOLATE and MARK, pixel buffer unique or shared) beside a memcpy of the
// frame.
//
// Counters: pix/s (frame pixels). Targets at 1280x1024: acquisition at least 3x faster than the
// naive sum and within 3x of the boxFilter total; fixing below 0.1 memcpy with a unique buffer,
// at most one copy more with a shared one.

#include "image/correction/kipdefectivepixelmanagement.h"
#include "image/kipimage.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(ZEL_HAVE_OPENCV) && __has_include(<opencv2/imgproc.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
// Defined only when the build reports OpenCV and the calib-free imgproc header is present; it
// gates both the boxFilter benchmark and its registration below.
#define ZEL_BENCH_OPENCV 1
#endif

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;
using namespace KipDefectivePixelManagementConfigs;

// Every size is run with every format, so each benchmark exists six times.
constexpr Size kSizes[] = {{640, 480}, {1280, 1024}, {2048, 1536}};
struct Format
{
    uint32_t colorFormat;
    const char* name;
};
// gray8 has one byte per pixel and bayer10 two, which is all tenBit tells apart.
constexpr Format kFormats[] = {{kip::GRAY_8_BYTE, "gray8"}, {kip::BAYER_GBRG_10_WORD, "bayer10"}};

// Two bytes per pixel is taken as the 10-bit layout; makeFrame and value both depend on this test.
bool tenBit(uint32_t colorFormat)
{
    return kip::getBytesPerPixel(colorFormat) == 2;
}

// A mid-gray frame with noise (the gray reference scene).
KipImage makeFrame(uint32_t colorFormat, Size s)
{
    KipImage image(KipImageFormat(colorFormat, 0, KuSize<int>(int(s.w), int(s.h))));
    // A fixed seed gives every benchmark and run the same frame.
    std::mt19937 rng(11);
    // Values stay within 10 of half scale: 117 to 137 for 8 bits, 501 to 521 for 10 bits.
    const int M = tenBit(colorFormat) ? 1023 : 255;
    for (uint32_t y = 0; y < s.h; ++y) {
        // Rows are addressed through the pitch, so any row padding is left untouched.
        unsigned char* row = image.getDataBuffer().getPtr() + size_t(y) * image.getPitch();
        for (uint32_t x = 0; x < s.w; ++x) {
            const int v = M / 2 + int(rng() % 21) - 10;
            if (tenBit(colorFormat)) {
                // The 10-bit value is split into its top eight bits and its low two bits: 513 is
                // stored as 128 and 1.
                row[2 * x] = uint8_t(v >> 2);
                row[2 * x + 1] = uint8_t(v & 3);
            } else {
                row[x] = uint8_t(v);
            }
        }
    }
    return image;
}

int value(const KipImage& image, int x, int y)
{
    const unsigned char* p = image.getDataBuffer().getConstPtr() + size_t(y) * image.getPitch();
    // Undoes makeFrame's packing: (128 << 2) | 1 gives back 513.
    return tenBit(image.getColorFormat()) ? (int(p[2 * x]) << 2) | (p[2 * x + 1] & 3) : p[x];
}

// settings is declared before dpm, so it is built before and destroyed after the filter that is
// given its address.
struct Filter
{
    SettingsConfigObject settings;
    KipDefectivePixelManagement dpm;
    explicit Filter(int images)
    {
        dpm.setSettingsInterface(&settings);
        static_cast<KuPropertyInterface&>(settings).setValue<PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I>(images);
        static_cast<KuPropertyInterface&>(dpm).setValue<PROPID_IMAGEPROC_DPM_B>(true);
    }
    void status(unsigned long s)
    {
        static_cast<KuPropertyInterface&>(dpm).setValue<PROPID_IMAGEPROC_DPM_STATUS_E>(s);
    }
};

// ---- acquisition ----

void acquire(benchmark::State& state, Format f, Size s)
{
    KipImage frame = makeFrame(f.colorFormat, s);
    // INIT starts acquisition, and frames passed to process afterwards feed the reference
    // accumulators.
    Filter filter(50); // only the gray kind completes: the acquisition never ends
    filter.status(PROPID_IMAGEPROC_DPM_STATUS_INIT);
    filter.dpm.process(frame); // the first frame allocates the accumulators
    for (auto _ : state) {
        filter.dpm.process(frame);
        benchmark::ClobberMemory();
    }
    // Iteration-invariant rate: the frame's pixels (1,310,720 at 1280x1024) times iterations,
    // divided by the run time.
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}

// The same step with every window summed position by position.
void acquireNaive(benchmark::State& state, Format f, Size s)
{
    const KipImage frame = makeFrame(f.colorFormat, s);
    // st is the step between pixels of one colour phase: 2 for formats matching the mask, 1
    // otherwise.
    const int W = int(s.w), H = int(s.h), st = (f.colorFormat & 0xF3C00) ? 2 : 1;
    const int M = tenBit(f.colorFormat) ? 1023 : 255;
    // Half scale and 20 percent of it: 128 and 51 for 8 bits, 512 and 205 for 10 bits.
    const int target = int(M * 0.5 + 0.5), tolerance = int(M * 0.2 + 0.5);
    std::vector<KipDefectivePixelManagement::tReferenceAccumulator> acc(size_t(W) * H);
    for (auto _ : state) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Bounds keep the pixel's phase and span 5 steps each way: x = 7 with st = 2 gives
                // columns 1, 3, … 15, clipped at the left edge.
                const int px = x & (st - 1), py = y & (st - 1);
                const int left = std::max(px, x - 5 * st), right = std::min(W, x + 5 * st);
                const int top = std::max(py, y - 5 * st), bottom = std::min(H, y + 5 * st);
                int sum = 0, n = 0;
                for (int r = top; r < bottom; r += st)
                    for (int c = left; c < right; c += st) {
                        sum += value(frame, c, r);
                        ++n;
                    }
                const int v = value(frame, x, y);
                // The pixel itself is taken out of the window sum, so an interior window averages
                // 99 neighbours out of 100 positions.
                const int mean = (sum - v) / (n - 1);
                auto& a = acc[size_t(y) * W + x];
                // Only slot 1 is used, capped at 50 samples like Filter(50); after 50 iterations
                // the counts stop, but the window sums are still computed, so every iteration
                // costs the same.
                if (a.count[1] < 50 && std::abs(mean - target) < tolerance) {
                    a.sum[1] += v - mean;
                    ++a.count[1];
                }
            }
        benchmark::DoNotOptimize(acc.data());
    }
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef ZEL_BENCH_OPENCV
// Unnormalised 10x10 box sums with anchor (5, 5) and a zero border, once per colour phase plane,
// plus the count image (the planes are split outside the timing).
void boxFilter(benchmark::State& state, Format f, Size s)
{
    cv::setNumThreads(1);
    const KipImage frame = makeFrame(f.colorFormat, s);
    const int st = (f.colorFormat & 0xF3C00) ? 2 : 1;
    std::vector<cv::Mat> planes;
    for (int py = 0; py < st; ++py)
        for (int px = 0; px < st; ++px) {
            // Plane size rounds up per phase: width 1280, phase 1, step 2 gives (1280 - 1 + 1) / 2
            // = 640.
            const int w = (int(s.w) - px + st - 1) / st, h = (int(s.h) - py + st - 1) / st;
            cv::Mat plane(h, w, tenBit(f.colorFormat) ? CV_16U : CV_8U);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int v = value(frame, px + x * st, py + y * st);
                    if (plane.depth() == CV_16U)
                        plane.at<uint16_t>(y, x) = uint16_t(v);
                    else
                        plane.at<uint8_t>(y, x) = uint8_t(v);
                }
            planes.push_back(plane);
        }
    // Box sums over this all-ones image count the in-frame positions of each window under the zero
    // border, the n of the naive sum.
    const cv::Mat ones = cv::Mat::ones(planes[0].size(), CV_8U);
    cv::Mat sums, counts;
    // one call outside the timing: OpenCV allocates its targets and buffers on first use
    cv::boxFilter(planes[0], sums, CV_32F, cv::Size(10, 10), cv::Point(5, 5), false, cv::BORDER_CONSTANT);
    // The count pass runs once per frame, on the first plane's size; with the even sizes here all
    // planes share that size.
    cv::boxFilter(ones, counts, CV_32F, cv::Size(10, 10), cv::Point(5, 5), false, cv::BORDER_CONSTANT);
    for (auto _ : state) {
        for (const cv::Mat& plane : planes)
            cv::boxFilter(plane, sums, CV_32F, cv::Size(10, 10), cv::Point(5, 5), false, cv::BORDER_CONSTANT);
        cv::boxFilter(ones, counts, CV_32F, cv::Size(10, 10), cv::Point(5, 5), false, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(sums.data);
        benchmark::DoNotOptimize(counts.data);
    }
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}
#endif

// ---- fixing ----

void fix(benchmark::State& state, Format f, Size s, unsigned long mode, bool shared)
{
    KipImage frame = makeFrame(f.colorFormat, s);
    Filter filter(5);
    // A record already in the configured state, so process fixes defects at once without
    // acquisition.
    ResultConfig record = ResultConfig::serializableDefault();
    record.enable.setValue(true);
    record.status.setValue((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED);
    record.width = s.w;
    record.height = s.h;
    std::mt19937 rng(5);
    // Draws go on until 127 entries are held, so a draw the container does not add costs just one
    // more draw.
    while (record.pixels.size() < 127)
        record.pixels.insert(tDefectPixel{{int(rng() % s.w), int(rng() % s.h)}, uint32_t(rng() % 2 ? 3 : 1)});
    record.pixelCount.setValue(127);
    // Installing the record before setting the mode means every timed frame sees the same 127
    // defects.
    filter.dpm.setValue(0, record);
    static_cast<KuPropertyInterface&>(filter.dpm).setValue<PROPID_IMAGEPROC_DPM_FIX_MODE_E>(mode);
    for (auto _ : state) {
        if (shared) {
            KipImage holder = frame; // another owner of the pixels: fixing must copy them first
            filter.dpm.process(frame);
            benchmark::DoNotOptimize(holder);
        } else {
            filter.dpm.process(frame);
        }
        benchmark::ClobberMemory();
    }
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}

void copyFrame(benchmark::State& state, Format f, Size s)
{
    const KipImage frame = makeFrame(f.colorFormat, s);
    // The whole buffer, row padding included, so the floor moves the same bytes that the frame
    // holds.
    std::vector<unsigned char> target(frame.getDataBuffer().getLength());
    for (auto _ : state) {
        std::memcpy(target.data(), frame.getDataBuffer().getConstPtr(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.counters["pix/s"] = benchmark::Counter(double(s.w) * s.h, benchmark::Counter::kIsIterationInvariantRate);
}

// Running at static initialisation registers every benchmark before BENCHMARK_MAIN parses its
// arguments; the value itself is unused.
const int kRegistered = [] {
    for (const Format& f : kFormats)
        for (const Size& s : kSizes) {
            const std::string size = sizeName(s);
            benchmark::RegisterBenchmark(name({"acquire", f.name, size, "dpm"}).c_str(), acquire, f, s)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(name({"acquire", f.name, size, "naive"}).c_str(), acquireNaive, f, s)
                ->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_OPENCV
            benchmark::RegisterBenchmark(name({"acquire", f.name, size, "cv_boxFilter"}).c_str(), boxFilter, f, s)
                ->Unit(benchmark::kMillisecond);
#endif
            for (const bool shared : {false, true}) {
                const char* buffer = shared ? "shared" : "unique";
                benchmark::RegisterBenchmark(name({"fix", f.name, size, "interpolate", buffer}).c_str(), fix, f, s,
                                             (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_INTERPOLATE, shared)
                    ->Unit(benchmark::kMicrosecond);
                benchmark::RegisterBenchmark(name({"fix", f.name, size, "mark", buffer}).c_str(), fix, f, s,
                                             (unsigned long)PROPID_IMAGEPROC_DPM_FIX_MODE_MARK, shared)
                    ->Unit(benchmark::kMicrosecond);
            }
            benchmark::RegisterBenchmark(name({"fix", f.name, size, "memcpy"}).c_str(), copyFrame, f, s)
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
