// The viewer's per-frame road, offscreen, on the Qt image screen, the Direct3D 9 screen (the OpenGL
// library on llvmpipe, EGL without display), the DirectDraw 7 screen (the stand-in in software, on
// one monitor that holds every window) and the SDL screen (SDL 1.2's dummy video driver):
// milliseconds per displayed frame (showImage plus one repaint of a window of the image's size at
// 1:1), beside a memcpy of the ARGB frame of the same size timed in turn with it in every iteration
// (bench/floorratio.h); the parts convert (lock,
// convert, unlock: for Direct3D 9 the texture upload), draw (into the primary image or back buffer)
// and present (the child widget's repaint; for Direct3D 9 the read-back; for DirectDraw the blit
// onto the screen and the repaint) apart; the frame fitted into an 800 x 600 window (SDL does not
// scale: no such row); and the 3D test screen's frame at the image's size.
//
// Counters: ms (per frame), x_memcpy (frame time / memcpy time of w x h x 4 bytes; x_memcpy_ns the
// memcpy's own time), allocs (heap allocations per frame after warm-up).

#include "display/qt/kqtg2dviewer.h"
#include "display/screens/kg2dscreend3d9.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kqtg2dscreenqtimage.h"
#include "image/kipimageconverter.h"
#include "platform/ddraw7.h"

#include "bench/benchnames.h"
#include "bench/floorratio.h"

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

// The floor of a frame: a memcpy of its ARGB pixels, between buffers made once per benchmark.
struct ArgbCopy
{
    explicit ArgbCopy(Size s) : from(size_t(s.w) * s.h * 4, 1), to(from.size(), 0) {}
    void operator()()
    {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    std::vector<uint8_t> from, to;
};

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

void report(benchmark::State& state, const zelbench::FloorRatio& ratio, uint64_t allocations)
{
    state.counters["ms"] = ratio.workSeconds() / double(state.iterations()) * 1e3;
    ratio.report(state, "x_memcpy");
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
    ArgbCopy copy(c.size);
    zelbench::FloorRatio ratio;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t a0 = g_allocations.load();
        ratio.work(state, [&] {
            w.viewer->showImage(w.image);
            w.viewer->repaint();
        });
        allocations += g_allocations.load() - a0;
        ratio.floor(copy);
    }
    report(state, ratio, allocations);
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
    ArgbCopy copy(c.size);
    zelbench::FloorRatio ratio;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t a0 = g_allocations.load();
        ratio.work(state, [&] {
            if (part == 0) {
                Kg2dSurfaceLock lock(*surface);
                KipImageConverter::convertImageDirect(w.image, lock.image());
            } else if (part == 1) {
                screen->draw(surface.get(), source);
            } else {
                screen->present(window);
            }
        });
        allocations += g_allocations.load() - a0;
        ratio.floor(copy);
    }
    report(state, ratio, allocations);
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
    const Renderer renderers[] = {{Kqtg2dViewer::QTIMAGE, "QTIMAGE"},
                                  {Kqtg2dViewer::D3D9, "D3D9"},
                                  {Kqtg2dViewer::DDRAW7, "DDRAW7"},
                                  {Kqtg2dViewer::SDL, "SDL"}};
    for (const Case& c : kCases) {
        const std::string base = name({c.label, sizeName(c.size)});
        benchmark::RegisterBenchmark(name({"Display", base, "memcpy_argb"}).c_str(), memcpyFrame, c.size)
            ->Unit(benchmark::kMillisecond);
        for (const Renderer& r : renderers) {
            benchmark::RegisterBenchmark(name({"Display", base, r.name, "frame_1to1"}).c_str(), frame, c, QSize(),
                                         r.renderer)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            static const char* const partNames[] = {"convert", "draw", "present"};
            for (int part = 0; part < 3; ++part)
                benchmark::RegisterBenchmark(name({"Display", base, r.name, partNames[part]}).c_str(), parts, c, part,
                                             r.renderer)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            if (r.renderer != Kqtg2dViewer::SDL)
                benchmark::RegisterBenchmark(name({"Display", base, r.name, "frame_fit_800x600"}).c_str(), frame, c,
                                             QSize(800, 600), r.renderer)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
        }
    }
    const Case& largest = kCases[2];
    benchmark::RegisterBenchmark(name({"Display", name({largest.label, sizeName(largest.size)}), "BUNNY", "frame_1to1"})
                                     .c_str(),
                                 frame, largest, QSize(), Kqtg2dViewer::BUNNY)
        ->UseManualTime()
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
    // SDL without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Never destroyed: Qt's own statics may go first at exit.
    new QApplication(qtArgc, qtArgv);
    // The Direct3D 9 library of this build tree, bound on demand as the program binds it.
    setenv("ZELBART_LIBRARY_PATH", ZEL_D3D9_LIBRARY_DIR, 0);
    // One DirectDraw monitor that holds the largest window, so that every frame reaches the window
    // whole.
    platform::ddraw7::setMonitors(
        {platform::ddraw7::Monitor{platform::ddraw7::RECT{0, 0, 4096, 4096}, true, "\\\\.\\DISPLAY1"}});
    kg2dRegisterScreens();
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
