// The viewer's per-frame road on the Qt image screen and on the Direct3D 9 screen (the OpenGL
// library on llvmpipe, EGL without display), offscreen: milliseconds per displayed frame (showImage
// plus one repaint of a window of the image's size at 1:1), beside a memcpy of the ARGB frame of the
// same size in the same run; the parts convert (lock, convert, unlock: for Direct3D 9 the texture
// upload), draw (into the primary image or back buffer) and present (the child widget's repaint;
// for Direct3D 9 the read-back) apart; the frame fitted into an 800 x 600 window; and the 3D test
// screen's frame at the image's size.
//
// Counters: ms (per frame), x_memcpy (frame time / memcpy time of w x h x 4 bytes), allocs (heap
// allocations per frame after warm-up).

#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreend3d9.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kqtg2dscreenqtimage.h"
#include "image/kipimageconverter.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

std::atomic<uint64_t> g_allocations{0};

} // namespace

// Counts heap allocations, so that the per-frame road can be seen to allocate nothing of its own.
void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;

struct Case
{
    Size size;
    uint32_t colorFormat;
    const char* label;
};

const Case kCases[] = {
    {{752, 480}, kip::GRAY_8_BYTE, "GRAY8"},
    {{1280, 1024}, kip::BAYER_GBRG_8_BYTE, "Bayer8"},
    {{2048, 2048}, kip::BAYER_GBRG_8_BYTE, "Bayer8"},
};

KipImage makeImage(const Case& c)
{
    KipImage image(KipImageFormat(c.colorFormat, 0, KuSize<int>(int(c.size.w), int(c.size.h))));
    uint8_t* p = image.getDataBuffer().getPtr();
    for (uint32_t i = 0; i < image.getPitch() * c.size.h; ++i)
        p[i] = uint8_t((i * 2654435761u) >> 24);
    return image;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The median time of a memcpy of the ARGB frame, measured in this run.
double memcpySeconds(Size s)
{
    const size_t bytes = size_t(s.w) * s.h * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        times.push_back(seconds(std::chrono::steady_clock::now() - t0));
    }
    std::nth_element(times.begin(), times.begin() + 7, times.end());
    return times[7];
}

// A shown top-level widget holding a viewer with its converter, for frames of one case.
struct Window
{
    // An invalid window size: the size of the converted image (1:1).
    Window(const Case& c, QSize windowSize, Kqtg2dViewer::eRenderer renderer) : image(makeImage(c))
    {
        converter.setSourceFormat(image.getFormat());
        const QSize initial = windowSize.isValid() ? windowSize : QSize(int(c.size.w), int(c.size.h));
        top.resize(initial);
        viewer = new Kqtg2dViewer(&top, nullptr);
        viewer->resize(initial);
        viewer->setRenderer(renderer);
        viewer->setConverter(&converter);
        top.show();
        QCoreApplication::processEvents(); // the window is exposed: repaints reach its backing store
        viewer->initScreen();
        const KuSize<int> surface = viewer->getcrFormat().getSize();
        if (!windowSize.isValid()) {
            // 1:1: the window takes the size of the converted image (a Bayer image loses a border).
            windowSize = QSize(surface.width(), surface.height());
            top.resize(windowSize);
            viewer->resize(windowSize);
        }
        // Fitted into the window, aspect kept.
        const double scale = std::min(double(windowSize.width()) / surface.width(),
                                      double(windowSize.height()) / surface.height());
        viewer->setDisplaySize(KuSize<int>(int(surface.width() * scale + 0.5), int(surface.height() * scale + 0.5)));
        viewer->showImage(image);
        // No update may be pending: Qt repaints the viewer (it paints on screen) synchronously only then.
        QCoreApplication::processEvents();
        viewer->repaint();
    }
    ~Window() { viewer->setConverter(nullptr); }

    KipImageConverter converter;
    KipImage image;
    QWidget top;
    Kqtg2dViewer* viewer = nullptr;
};

void report(benchmark::State& state, double total, uint64_t allocations, double memcpyTime)
{
    const double perFrame = total / double(state.iterations());
    state.counters["ms"] = perFrame * 1e3;
    state.counters["x_memcpy"] = perFrame / memcpyTime;
    state.counters["allocs"] = double(allocations) / double(state.iterations());
}

// showImage plus one repaint of the window.
void frame(benchmark::State& state, const Case& c, QSize windowSize, Kqtg2dViewer::eRenderer renderer)
{
    Window w(c, windowSize, renderer);
    if (w.viewer->getRenderer() != renderer) {
        state.SkipWithError("renderer not available");
        return;
    }
    const double copy = memcpySeconds(c.size);
    double total = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t a0 = g_allocations.load();
        const auto t0 = std::chrono::steady_clock::now();
        w.viewer->showImage(w.image);
        w.viewer->repaint();
        total += seconds(std::chrono::steady_clock::now() - t0);
        allocations += g_allocations.load() - a0;
    }
    report(state, total, allocations, copy);
}

// The three parts of a 1:1 frame on the viewer's own screen and surface format.
void parts(benchmark::State& state, const Case& c, int part, Kqtg2dViewer::eRenderer renderer)
{
    Window w(c, QSize(), renderer);
    if (w.viewer->getRenderer() != renderer) {
        state.SkipWithError("renderer not available");
        return;
    }
    Kg2dScreen* screen = w.viewer->getScreen();
    std::unique_ptr<Kg2dSurface> surface(screen->createOffscreenSurface(w.viewer->getcrFormat()));
    const KuSize<int> s = surface->getcrFormat().getSize();
    const KuRect<double> source(0, 0, s.width(), s.height());
    const KuRect<int> window(0, 0, s.width(), s.height());
    const double copy = memcpySeconds(c.size);
    double total = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t a0 = g_allocations.load();
        const auto t0 = std::chrono::steady_clock::now();
        if (part == 0) {
            Kg2dSurfaceLock lock(*surface);
            KipImageConverter::convertImageDirect(w.image, lock.image());
        } else if (part == 1) {
            screen->draw(surface.get(), source);
        } else {
            screen->present(window);
        }
        total += seconds(std::chrono::steady_clock::now() - t0);
        allocations += g_allocations.load() - a0;
    }
    report(state, total, allocations, copy);
}

void memcpyFrame(benchmark::State& state, Size s)
{
    const size_t bytes = size_t(s.w) * s.h * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void registerAll()
{
    struct Renderer
    {
        Kqtg2dViewer::eRenderer renderer;
        const char* name;
    };
    const Renderer renderers[] = {{Kqtg2dViewer::QTIMAGE, "QTIMAGE"}, {Kqtg2dViewer::D3D9, "D3D9"}};
    for (const Case& c : kCases) {
        const std::string base = name({c.label, sizeName(c.size)});
        benchmark::RegisterBenchmark(name({"Display", base, "memcpy_argb"}).c_str(), memcpyFrame, c.size)
            ->Unit(benchmark::kMillisecond);
        for (const Renderer& r : renderers) {
            benchmark::RegisterBenchmark(name({"Display", base, r.name, "frame_1to1"}).c_str(), frame, c, QSize(),
                                         r.renderer)
                ->Unit(benchmark::kMillisecond);
            static const char* const partNames[] = {"convert", "draw", "present"};
            for (int part = 0; part < 3; ++part)
                benchmark::RegisterBenchmark(name({"Display", base, r.name, partNames[part]}).c_str(), parts, c, part,
                                             r.renderer)
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(name({"Display", base, r.name, "frame_fit_800x600"}).c_str(), frame, c,
                                         QSize(800, 600), r.renderer)
                ->Unit(benchmark::kMillisecond);
        }
    }
    const Case& largest = kCases[2];
    benchmark::RegisterBenchmark(name({"Display", name({largest.label, sizeName(largest.size)}), "BUNNY", "frame_1to1"})
                                     .c_str(),
                                 frame, largest, QSize(), Kqtg2dViewer::BUNNY)
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int qtArgc = 1;
    static char qtName[] = "zel_bench_display";
    static char* qtArgv[] = {qtName, nullptr};
    // Never destroyed: Qt's own statics may go first at exit.
    new QApplication(qtArgc, qtArgv);
    // The Direct3D 9 library of this build tree, bound on demand as the program binds it.
    setenv("ZELBART_LIBRARY_PATH", ZEL_D3D9_LIBRARY_DIR, 0);
    kg2dRegisterScreens();
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
