// Concentric markers on rendered images of 1, 4 and 16 markers (three edges each): the whole
// segmentation per frame, beside the floor of sampling the same 512 rays per marker with the
// bicubic sampler alone and, when installed, OpenCV's findContours with fitEllipseAMS on the same
// images (single thread; a marker's centre is the mean of the ellipse centres near it).
//
// Counters: "ms/marker"; "err_px", the RMS distance of the centres found to the rendered ones;
// "found", the fraction of markers found.

#include "image/analysis/kipconcentricmarkersegmentation.h"
#include "image/analysis/tests/markerimage.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#if defined(ZEL_HAVE_OPENCV) && __has_include(<opencv2/imgproc.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#define ZEL_BENCH_OPENCV 1
#endif

namespace {

using Points = std::vector<KipPoint2d>;

struct Scene
{
    KipImage image;
    Points truth;
};

// side x side markers, 80 pixels apart, at fractional positions.
const Scene& scene(int side)
{
    static std::map<int, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[side];
    if (!s) {
        s = std::make_unique<Scene>();
        std::vector<MarkerSpec> specs;
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                MarkerSpec m;
                m.center = {60.0 + 80.0 * i + 0.13 * (i + 1) + 0.07 * j, 60.0 + 80.0 * j + 0.29 * (j + 1) - 0.05 * i};
                specs.push_back(m);
                s->truth.push_back(m.center);
            }
        s->image = renderMarkers(80 * side + 40, 80 * side + 40, specs, 255, 4);
    }
    return *s;
}

void setAccuracy(benchmark::State& state, const Points& truth, const Points& found)
{
    double sumSq = 0.0;
    int hits = 0;
    for (const KipPoint2d& t : truth) {
        double best = std::numeric_limits<double>::max();
        for (const KipPoint2d& f : found)
            best = std::min(best, std::hypot(f.x - t.x, f.y - t.y));
        if (best < 2.0) {
            sumSq += best * best;
            ++hits;
        }
    }
    state.counters["err_px"] = hits ? std::sqrt(sumSq / hits) : NAN;
    state.counters["found"] = double(hits) / double(truth.size());
    state.counters["ms/marker"] = benchmark::Counter(double(truth.size()) * 1e-3,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void benchSegment(benchmark::State& state, int side)
{
    const Scene& s = scene(side);
    Points found;
    for (auto _ : state) {
        KipConcentricMarkerSegmentation segmentation(3);
        segmentation.setImage(s.image);
        segmentation.segment();
        found = segmentation.getMarkerCenters();
        benchmark::DoNotOptimize(found.data());
    }
    setAccuracy(state, s.truth, found);
}

// 512 rays of 37 samples (the sampling radius of markers 80 apart) around every true centre.
void benchRayFloor(benchmark::State& state, int side)
{
    const Scene& s = scene(side);
    KipConcentricMarkerSegmentation segmentation(3);
    segmentation.setImage(s.image);
    const double radius = 42.0;
    for (auto _ : state) {
        double sum = 0.0;
        for (const KipPoint2d& c : s.truth)
            for (int r = 0; r < 512; ++r) {
                const double theta = -std::numbers::pi + r * std::numbers::pi / 256;
                const KipPoint2d e{c.x + radius * std::cos(theta), c.y + radius * std::sin(theta)};
                for (float v : segmentation.sampleLine(c, e, uint32_t(radius)))
                    sum += v;
            }
        benchmark::DoNotOptimize(sum);
    }
    setAccuracy(state, s.truth, s.truth);
    state.counters.erase("err_px");
    state.counters.erase("found");
}

#ifdef ZEL_BENCH_OPENCV
void benchOpenCvEllipses(benchmark::State& state, int side)
{
    cv::setNumThreads(1);
    const Scene& s = scene(side);
    const KipImage& image = s.image;
    const cv::Mat argb(image.getSize().height(), image.getSize().width(), CV_8UC4,
                       const_cast<unsigned char*>(image.getDataBuffer().getConstPtr()), image.getPitch());
    Points found;
    for (auto _ : state) {
        cv::Mat grey, binary;
        cv::cvtColor(argb, grey, cv::COLOR_BGRA2GRAY);
        cv::threshold(grey, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
        std::vector<cv::RotatedRect> ellipses;
        for (const auto& c : contours)
            if (c.size() >= 40) {
                const cv::RotatedRect e = cv::fitEllipseAMS(c);
                // rings only: near-circular, not the quadrant pieces of the disc
                if (e.size.width > 0 && std::fabs(e.size.width - e.size.height) < 0.1 * e.size.width)
                    ellipses.push_back(e);
            }
        found.clear();
        for (const KipPoint2d& t : s.truth) {
            double sx = 0, sy = 0;
            int n = 0;
            for (const cv::RotatedRect& e : ellipses)
                if (std::hypot(e.center.x - t.x, e.center.y - t.y) < 3.0) {
                    // contour points are pixel indices: centre (i, j) -> (i + 0.5, j + 0.5)
                    sx += e.center.x + 0.5;
                    sy += e.center.y + 0.5;
                    ++n;
                }
            if (n)
                found.push_back({sx / n, sy / n});
        }
        benchmark::DoNotOptimize(found.data());
    }
    setAccuracy(state, s.truth, found);
}
#endif

void registerAll()
{
    for (int side : {1, 2, 4}) {
        const std::string count = std::to_string(side * side) + "markers";
        benchmark::RegisterBenchmark(zelbench::name({"Ours", "segment", count}).c_str(), benchSegment, side)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(zelbench::name({"Floor", "512rays", count}).c_str(), benchRayFloor, side)
            ->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_OPENCV
        benchmark::RegisterBenchmark(zelbench::name({"OpenCV", "contours+fitEllipseAMS", count}).c_str(),
                                     benchOpenCvEllipses, side)
            ->Unit(benchmark::kMillisecond);
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
