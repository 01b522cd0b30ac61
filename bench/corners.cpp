// Chessboard corners on rendered 1280x1024 ARGB images: whole-pixel detection, sub-pixel
// refinement and grid matching, beside OpenCV's counterparts when they are installed (single
// thread): cornerMinEigenVal (blockSize 7, ksize 3) with an 11 x 11 dilate maximum filter,
// cornerSubPix (window 12) on the same whole-pixel corners, and findChessboardCornersSB.
//
// Boards have 10 x 7 squares of 80 pixels (9 x 6 inner corners), rotated 0 to 60 degrees, blurred
// (sigma 1) and with noise (sigma 3 grey levels). Counters: "rms_px", the RMS distance of the
// corners found to the rendered ones; "found", the fraction of rendered inner corners found within
// one pixel; "grid", the fraction of frames whose grid came out with the board's size.

#include "image/analysis/kipcornergrid.h"
#include "image/analysis/kiplaccornerdetector.h"
#include "image/analysis/kipsubpixelcornersegmentation.h"
#include "image/analysis/tests/chessboardimage.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(ZEL_HAVE_OPENCV) && __has_include(<opencv2/calib3d.hpp>)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#define ZEL_BENCH_OPENCV 1
#endif

namespace {

using zelbench::name;

constexpr int kWidth = 1280, kHeight = 1024;
constexpr int kColumns = 9, kRows = 6; // inner corners
constexpr double kAngles[] = {0.0, 15.0, 30.0, 45.0, 60.0};

using Points = std::vector<KipPoint2d>;

// Rendered once per angle (rendering costs far more than what is measured).
const ChessboardImage& board(double angle)
{
    static std::map<double, std::unique_ptr<ChessboardImage>> boards;
    auto& b = boards[angle];
    if (!b) {
        ChessboardSpec spec;
        spec.square = 80.0;
        spec.angle = angle;
        spec.columns = kColumns + 1;
        spec.rows = kRows + 1;
        // the board's centre at the image centre
        const double rad = angle * 3.14159265358979323846 / 180.0;
        const double u = -spec.columns * spec.square / 2, v = -spec.rows * spec.square / 2;
        spec.origin = {kWidth / 2.0 + 0.37 + u * std::cos(rad) - v * std::sin(rad),
                       kHeight / 2.0 - 0.21 + u * std::sin(rad) + v * std::cos(rad)};
        spec.supersample = 4;
        spec.blurSigma = 1.0;
        spec.noiseSigma = 3.0;
        spec.seed = uint32_t(angle) + 1;
        b = std::make_unique<ChessboardImage>(kWidth, kHeight, spec);
    }
    return *b;
}

struct Accuracy
{
    double rms = 0.0;
    double found = 0.0;
};

// Each rendered corner against the nearest corner found.
Accuracy accuracy(const Points& truth, const Points& found)
{
    double sumSq = 0.0;
    int hits = 0;
    for (const KipPoint2d& t : truth) {
        double best = std::numeric_limits<double>::max();
        for (const KipPoint2d& f : found)
            best = std::min(best, std::hypot(f.x - t.x, f.y - t.y));
        if (best < 1.0) {
            sumSq += best * best;
            ++hits;
        }
    }
    return {hits ? std::sqrt(sumSq / hits) : NAN, double(hits) / double(truth.size())};
}

void setAccuracy(benchmark::State& state, const Accuracy& a)
{
    state.counters["rms_px"] = a.rms;
    state.counters["found"] = a.found;
}

// Whole-pixel detection on the plane-filling pattern (about 250 corners).
const ChessboardImage& plane()
{
    static const ChessboardImage image = [] {
        ChessboardSpec spec;
        spec.square = 60.0;
        spec.angle = 20.0;
        spec.origin = {640.3, 511.7};
        spec.supersample = 4;
        spec.blurSigma = 1.0;
        spec.noiseSigma = 3.0;
        return ChessboardImage(kWidth, kHeight, spec);
    }();
    return image;
}

void benchLac(benchmark::State& state)
{
    const KipImage& image = plane().image();
    KipLACCornerDetector lac(30.0, 3);
    lac.detect(image); // the first frame sizes the work arrays
    for (auto _ : state) {
        lac.detect(image);
        benchmark::DoNotOptimize(lac.getCorners().data());
    }
    state.counters["corners"] = double(lac.getCorners().size());
    state.counters["found"] = accuracy(plane().corners(8.0), lac.getCorners()).found;
    state.counters["pix/s"] = benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
}

// LAC, then the five refinement passes of the chessboard mode, then grid matching.
void benchRefineAndGrid(benchmark::State& state, double angle)
{
    const ChessboardImage& b = board(angle);
    KipLACCornerDetector lac(30.0, 3);
    lac.detect(b.image());
    Points refined;
    int regular = 0, frames = 0;
    for (auto _ : state) {
        KipSubPixelCornerSegmentation sub(lac.getCorners(), b.image());
        sub.refine({12, 12, 12, 12, 12});
        refined = sub.getCorners();
        KipCornerGrid grid(refined);
        grid.match();
        ++frames;
        regular += grid.isRegular() && grid.points().size() == size_t(kColumns) * kRows &&
                   ((grid.columnCount() == kColumns && grid.rowCount() == kRows) ||
                    (grid.columnCount() == kRows && grid.rowCount() == kColumns));
    }
    setAccuracy(state, accuracy(b.corners(0.0), refined));
    state.counters["grid"] = double(regular) / frames;
}

#ifdef ZEL_BENCH_OPENCV

cv::Mat greyMat(const KipImage& image)
{
    const cv::Mat argb(image.getSize().height(), image.getSize().width(), CV_8UC4,
                       const_cast<unsigned char*>(image.getDataBuffer().getConstPtr()), image.getPitch());
    cv::Mat grey;
    cv::cvtColor(argb, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

// cornerMinEigenVal scales the Sobel sums by 1 / (4 x 7 x 255) and sums the tensor unnormalised
// over 7 x 7; ours scales by 1/8 and averages: the same eigenvalue is 16256.25 times smaller there.
constexpr double kOpenCvThreshold = 30.0 / 16256.25;

void benchOpenCvMinEigen(benchmark::State& state)
{
    cv::setNumThreads(1);
    const KipImage& image = plane().image();
    const cv::Mat argb(kHeight, kWidth, CV_8UC4, const_cast<unsigned char*>(image.getDataBuffer().getConstPtr()),
                       image.getPitch());
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 11));
    cv::Mat grey, response, dilated;
    Points corners;
    cv::cvtColor(argb, grey, cv::COLOR_BGRA2GRAY); // sizes the outputs, as our first frame does
    cv::cornerMinEigenVal(grey, response, 7, 3);
    cv::dilate(response, dilated, kernel);
    for (auto _ : state) {
        cv::cvtColor(argb, grey, cv::COLOR_BGRA2GRAY);
        cv::cornerMinEigenVal(grey, response, 7, 3);
        cv::dilate(response, dilated, kernel);
        corners.clear();
        for (int y = 5; y < kHeight - 5; ++y) {
            const float* r = response.ptr<float>(y);
            const float* d = dilated.ptr<float>(y);
            for (int x = 5; x < kWidth - 5; ++x)
                if (r[x] > kOpenCvThreshold && r[x] == d[x])
                    corners.push_back({double(x), double(y)});
        }
        benchmark::DoNotOptimize(corners.data());
    }
    state.counters["corners"] = double(corners.size());
    state.counters["found"] = accuracy(plane().corners(8.0), corners).found;
    state.counters["pix/s"] = benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
}

// cornerSubPix from the same whole-pixel corners as our refinement.
void benchCornerSubPix(benchmark::State& state, double angle)
{
    cv::setNumThreads(1);
    const ChessboardImage& b = board(angle);
    KipLACCornerDetector lac(30.0, 3);
    lac.detect(b.image());
    const cv::Mat grey = greyMat(b.image());
    std::vector<cv::Point2f> start;
    for (const KipPoint2d& p : lac.getCorners())
        start.emplace_back(float(p.x), float(p.y));
    std::vector<cv::Point2f> pts;
    for (auto _ : state) {
        pts = start;
        cv::cornerSubPix(grey, pts, cv::Size(12, 12), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
        benchmark::DoNotOptimize(pts.data());
    }
    Points found;
    for (const cv::Point2f& p : pts)
        found.push_back({p.x, p.y});
    setAccuracy(state, accuracy(b.corners(0.0), found));
}

void benchFindChessboardSB(benchmark::State& state, double angle)
{
    cv::setNumThreads(1);
    const ChessboardImage& b = board(angle);
    const cv::Mat grey = greyMat(b.image());
    std::vector<cv::Point2f> pts;
    int ok = 0, frames = 0;
    for (auto _ : state) {
        pts.clear();
        ok += cv::findChessboardCornersSB(grey, cv::Size(kColumns, kRows), pts, cv::CALIB_CB_ACCURACY);
        ++frames;
    }
    Points found;
    for (const cv::Point2f& p : pts)
        found.push_back({p.x, p.y});
    setAccuracy(state, accuracy(b.corners(0.0), found));
    state.counters["grid"] = double(ok) / frames;
}

#endif

void registerAll()
{
    benchmark::RegisterBenchmark("Ours/LAC/1280x1024", benchLac)->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_OPENCV
    benchmark::RegisterBenchmark("OpenCV/cornerMinEigenVal+dilate/1280x1024", benchOpenCvMinEigen)
        ->Unit(benchmark::kMillisecond);
#endif
    for (double angle : kAngles) {
        const std::string a = std::to_string(int(angle)) + "deg";
        benchmark::RegisterBenchmark(name({"Ours", "refine+grid", a}).c_str(), benchRefineAndGrid, angle)
            ->Unit(benchmark::kMillisecond);
#ifdef ZEL_BENCH_OPENCV
        benchmark::RegisterBenchmark(name({"OpenCV", "cornerSubPix", a}).c_str(), benchCornerSubPix, angle)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(name({"OpenCV", "findChessboardCornersSB", a}).c_str(), benchFindChessboardSB, angle)
            ->Unit(benchmark::kMillisecond);
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
