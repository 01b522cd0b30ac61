// The application's per-frame road: the main window ZelBrisko with a device opened on the in-process
// simulated Ethernet camera server on 127.0.0.1, grabbing unpaced frames (752x480, 1280x1024 and
// 2592x1944 for loop and the grabber floor, 1280x1024 for the others); each iteration is
// one frame taken by ZelBrisko::process() (lock, hand to the port's viewer on the Qt image screen,
// offscreen, keep it locked until the next one).
//
//   Window/<format>/loop     process() per frame, Qt's events once every kZelBriskoSliceMs as the
//                            program's main loop does (the viewer paints at most once per pass).
//   Window/<format>/painted  process() and Qt's events after every frame: every frame is painted.
//   Window/<format>/<size>/paced_60fps and Grabber/<format>/<size>/paced_60fps  as painted and
//                            the grabber floor, the camera switched between 60 frames/s (the rate of
//                            a real camera) and unpaced, a batch of each per iteration: cpu_us/frame
//                            paced beside unpaced_cpu_us/frame of the same run, paced/unpaced their
//                            ratio (waiting for the camera must cost nothing; target <= 1.2), per
//                            frame the window took; the band workers' share beside it, and the
//                            paints per frame of both halves (every frame is painted in both, so
//                            that both do the same work per frame). The window's rows also redraw
//                            the held frame after a sleep of one frame period and back to back
//                            (redraw_*): the same conversion and paint without the wait's code.
//   Window/<format>/<size>/mainloop_paced_60fps  the same switch with the frames taken by the
//                            program's main loop (runZelBriskoMainLoop), one pass per frame so that
//                            every frame is painted: between frames the pass waits for the device's
//                            sockets, a Qt event or the end of its slice, as the program does.
//   Floor/<size>/paced_60fps  the same switch for a plain recvmmsg loop receiving the same frames
//                            from a server of the same kind (bench/ethfloor.h): what receiving a
//                            frame after waiting for it costs without any of the project's code.
//   Floor/<size>/copies_paced_60fps  the memory side of a paint alone: the frame's ARGB bytes copied
//                            twice after a sleep of one frame period and back to back (copies_*):
//                            what the machine charges for touching a frame's memory after a wait.
//   Window/<format>/record_<codec>  recording ('DIB ', 'MJPG'): in one run, process() per frame
//                            while idle (idle_ms), then while the window records the current port
//                            (record_ms, the iterations), then the writer alone given the same frame
//                            as many times (writer_ms); added/writer = (record_ms - idle_ms) /
//                            writer_ms, the recording's cost beside the writer's own (target <= 1.1).
//   Grabber/<format>         the floor: lockNextImage/unlockNextImage of the same server without the
//                            window, one image held until the next is locked, as the window does.
//   Window/<format>/input_latency  GUI responsiveness: the program's main loop (runZelBriskoMainLoop)
//                            runs while the camera streams unpaced; a second thread posts a click on
//                            the "resize viewer" button every 15..25 ms, as the window system's input
//                            arrives from outside the GUI thread. Latency: from the post to the
//                            button receiving the release (the click's handler). Counters p50_ms,
//                            p95_ms, p99_ms, max_ms, samples; slot_ms, the button's clicked() work
//                            (resetting the viewers); the pass split qt_ms (posted events and Qt's
//                            slice) and frame_ms (process() calls), each as average and maximum;
//                            process_max_ms, the longest process() call; passes.
//
// Counters: frames/s; cpu_us/frame of the measuring thread (CLOCK_THREAD_CPUTIME_ID); allocs/frame
// (heap allocations of the measuring thread, which runs the grabber, its I/O and the window: operator
// new and malloc, calloc and realloc); allocs_all/frame (the same over every thread of the process,
// the simulated camera server's included); conv_ms and render_ms, the averages of the window's
// timing lines ("isrdy .. unlk .. lck .. conv .. render .."; Mode bit MODE_TIMING_LOG); paint_ms,
// Qt's event processing per painted frame; skipped (frames the grabber reported lost).
//
// When process() finds no image the loop blocks in the grabber's queue fill for the next one, so that
// waiting for the camera costs no CPU of the measuring thread.
#include "bench/ethfloor.h"
#include "bench/threadcpu.h"
#include "app/zelbrisko.h"
#include "app/zelbriskomainloop.h"
#include "app/kqtrecorddialog.h"
#include "avi/kmmaviwriter.h"
#include "image/kipimageconverter.h"
#include "image/kipconversionbands.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/log/kulog.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/kgrbdevice.h"
#include "gui/kqtuapplication.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"
#include "sim/ethcameraserver.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

// glibc's own allocator, under the counting malloc below.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {

// Heap allocations of the calling thread: the window's per-frame road runs on the measuring thread.
// Zero-initialised thread-locals: no allocation of their own.
thread_local uint64_t t_allocations = 0;
std::atomic<uint64_t> g_allocations{0};

void countAllocation()
{
    ++t_allocations;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}
extern "C" void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** p, size_t alignment, size_t size)
{
    countAllocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *p = __libc_memalign(alignment, size);
    return *p || size == 0 ? 0 : ENOMEM;
}

void* operator new(size_t size)
{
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

namespace asio = boost::asio;

using zelbench::Size;

constexpr Size kMainSize{1280, 1024};
// The camera sizes of the loop and the grabber floor.
const Size kSizes[] = {{752, 480}, kMainSize, {2592, 1944}};

struct Format
{
    uint32_t colorFormat;
    const char* label;
};

const Format kFormats[] = {
    {kip::GRAY_8_BYTE, "Mono8"},
    {kip::BAYER_GBRG_8_BYTE, "BayerGB8"},
};

using zelbench::threadCpuUs;

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The user's files stay untouched: configuration, registry, runtime folder and the grabber's
// device-family settings below one temporary folder, removed at exit.
class PrivateHome
{
public:
    PrivateHome()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel_bench_frameloop.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_dir = pattern;
        for (const char* sub : {"config", "registry", "runtime"})
            std::filesystem::create_directory(m_dir / sub);
        std::filesystem::permissions(m_dir / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        const std::string ini = (m_dir / "kgrbdevice.ini").string();
        std::ofstream(ini) << "[KGRBDEVICE_PNP]\nSUPPORT_ETH_B = 1\n";
        setenv("ZELBART_PATHS_KGRBDEVICEINI", ini.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("ZELBART_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
    }
    ~PrivateHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    std::filesystem::path m_dir;
};

void initOnce()
{
    static const bool done = [] {
        zelbench::initEthernetOnce();
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

// Unpaced; alternatePlans sets a pace.
void startServer(sim::EthCameraServer& server, const Format& format, Size size)
{
    server.enableCamera({});
    sim::EthCameraServer::GrabberModel model;
    model.formats = {{format.colorFormat, 0, size.w, size.h, format.label, size.w, size.w * size.h}};
    model.clockRate = 10000000;
    server.enableGrabber(model);
    server.start("127.0.0.1");
}

// Sums the window's timing lines.
struct TimingLines
{
    static void listen(const KuLogRecordHeader* record, void* self)
    {
        double isrdy, unlk, lck, conv, render;
        if (record->level != KULOG_INFO ||
            std::sscanf(record->text, "isrdy %lf unlk %lf lck %lf conv %lf render %lf", &isrdy, &unlk, &lck, &conv,
                        &render) != 5)
            return;
        auto* lines = static_cast<TimingLines*>(self);
        if (!lines->counting)
            return;
        ++lines->count;
        lines->conv += conv;
        lines->render += render;
    }
    bool counting = false;
    uint64_t count = 0;
    double conv = 0.0;
    double render = 0.0;
    KuLogListenerHandle handle;
};

// Counts the paint events of the viewer.
class PaintCounter : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return QObject::eventFilter(watched, event);
    }
    uint64_t count = 0;
};

// What the frames of a batch cost the window beyond the measuring thread, and what was done with
// them: snapshots of running counts, compared between the start and the end of a batch.
struct FrameWork
{
    uint64_t taken = 0;   // frames taken from the grabber
    uint64_t skipped = 0; // frames the grabber reported lost before them
    bool window = false;  // the counts below are the window's
    uint64_t paints = 0;  // paint events of the viewer
    double convMs = 0.0; // the conversion of the frames (the window's timing lines, wall clock)
    double qtCpuUs = 0.0; // CPU of the thread in Qt's events after each frame (the paint), when
                          // the frames are taken one at a time
};

// No counts of its own: every frame asked of take() is one taken, nothing is painted.
struct AskedFrames
{
    std::optional<FrameWork> operator()() const { return std::nullopt; }
};

// Nothing between iterations.
struct NoInterlude
{
    void operator()() const {}
};

// CPU of the measuring thread and of the conversion band workers, which do part of its frames.
// Reading the workers' list costs the thread CPU and allocates: start() reads it before the
// thread's clock, stop() after, so that it stays outside the measure.
struct FrameCpu
{
    static FrameCpu start()
    {
        const double workers = workersCpuUs();
        return {threadCpuUs(), workers};
    }
    static FrameCpu stop()
    {
        const double thread = threadCpuUs();
        return {thread, workersCpuUs()};
    }
    static double workersCpuUs()
    {
        return zelbench::namedThreadsCpuUs(KipImageConverterFunctions::kConversionWorkerName);
    }
    double thread = 0.0;
    double workers = 0.0;
};

// The server's pace switched between unpaced and framesPerSecond, a batch under each per
// iteration: kSettleFrames frames to let the frames sent under the other pace pass, then
// kPacedBatch frames measured. take(n) takes n frames (eachFrame: one frame() call each); false
// ends the run. count() gives the window's running counts (AskedFrames: n frames taken per
// take(n)); interlude() runs once per iteration outside the batches. Counters, paced and unpaced_*
// of the same run, per frame taken:
// cpu_us/frame of the measuring thread and paced/unpaced their ratio; workers_cpu_us/frame of the
// conversion band workers and all_paced/unpaced the ratio of both together (the split of a
// conversion between the thread and the workers may differ with the pace); extra_us/frame, what a
// paced frame costs both more than an unpaced one; paints/frame; conv_ms, the conversion's wall
// time per frame; paint_cpu_us/frame, the thread's CPU in Qt's events after each frame; skipped,
// the frames the grabber reported lost (none of them is counted as a frame);
// allocs/frame and wakes/frame (the times the thread blocked, so woke again) of the thread; the
// paced frames/s.
template <class Frames, class Count = AskedFrames, class Interlude = NoInterlude>
bool alternatePlans(benchmark::State& state, sim::EthCameraServer& server, double framesPerSecond, Frames&& take,
                    Count&& count = {}, Interlude&& interlude = {})
{
    constexpr uint32_t kSettleFrames = 8;
    constexpr uint32_t kPacedBatch = 16;
    double cpu[2] = {0, 0};
    double workers[2] = {0, 0};
    double seconds[2] = {0, 0};
    uint64_t allocations[2] = {0, 0};
    uint64_t waits[2] = {0, 0};
    uint64_t taken[2] = {0, 0};
    uint64_t paints[2] = {0, 0};
    double convMs[2] = {0, 0};
    uint64_t skipped[2] = {0, 0};
    bool window = false;
    double qtCpu[2] = {0, 0};
    bool counted = false;
    for (auto _ : state) {
        for (int paced = 0; paced < 2; ++paced) {
            sim::EthCameraServer::ImagePlan plan;
            plan.framesPerSecond = paced ? framesPerSecond : 0.0;
            server.setImagePlan(plan);
            if (!take(kSettleFrames))
                return false;
            const std::optional<FrameWork> work0 = count();
            const FrameCpu cpu0 = FrameCpu::start();
            const uint64_t a0 = t_allocations;
            const uint64_t w0 = zelbench::threadWaits();
            const auto t0 = std::chrono::steady_clock::now();
            if (!take(kPacedBatch))
                return false;
            seconds[paced] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            waits[paced] += zelbench::threadWaits() - w0;
            allocations[paced] += t_allocations - a0;
            const FrameCpu cpu1 = FrameCpu::stop();
            cpu[paced] += cpu1.thread - cpu0.thread;
            workers[paced] += cpu1.workers - cpu0.workers;
            const std::optional<FrameWork> work1 = count();
            counted = work0 && work1;
            taken[paced] += counted ? work1->taken - work0->taken : kPacedBatch;
            window = counted && work1->window;
            if (counted) {
                skipped[paced] += work1->skipped - work0->skipped;
                paints[paced] += work1->paints - work0->paints;
                convMs[paced] += work1->convMs - work0->convMs;
                qtCpu[paced] += work1->qtCpuUs - work0->qtCpuUs;
            }
        }
        interlude();
    }
    const auto perFrame = [&](double value, int paced) { return taken[paced] ? value / double(taken[paced]) : 0.0; };
    state.counters["cpu_us/frame"] = perFrame(cpu[1], 1);
    state.counters["unpaced_cpu_us/frame"] = perFrame(cpu[0], 0);
    state.counters["paced/unpaced"] = cpu[0] > 0 ? perFrame(cpu[1], 1) / perFrame(cpu[0], 0) : 0.0;
    if (workers[0] > 0 || workers[1] > 0) {
        state.counters["workers_cpu_us/frame"] = perFrame(workers[1], 1);
        state.counters["unpaced_workers_cpu_us/frame"] = perFrame(workers[0], 0);
        state.counters["all_paced/unpaced"] = perFrame(cpu[1] + workers[1], 1) / perFrame(cpu[0] + workers[0], 0);
    }
    state.counters["extra_us/frame"] = perFrame(cpu[1] + workers[1], 1) - perFrame(cpu[0] + workers[0], 0);
    if (counted) {
        state.counters["skipped"] = double(skipped[1]);
        state.counters["unpaced_skipped"] = double(skipped[0]);
    }
    if (window) {
        state.counters["paints/frame"] = perFrame(double(paints[1]), 1);
        state.counters["unpaced_paints/frame"] = perFrame(double(paints[0]), 0);
        state.counters["conv_ms"] = perFrame(convMs[1], 1);
        state.counters["unpaced_conv_ms"] = perFrame(convMs[0], 0);
        if (qtCpu[0] > 0 || qtCpu[1] > 0) {
            state.counters["paint_cpu_us/frame"] = perFrame(qtCpu[1], 1);
            state.counters["unpaced_paint_cpu_us/frame"] = perFrame(qtCpu[0], 0);
        }
    }
    state.counters["allocs/frame"] = perFrame(double(allocations[1]), 1);
    state.counters["unpaced_allocs/frame"] = perFrame(double(allocations[0]), 0);
    state.counters["wakes/frame"] = perFrame(double(waits[1]), 1);
    state.counters["unpaced_wakes/frame"] = perFrame(double(waits[0]), 0);
    state.counters["frames/s"] = seconds[1] > 0 ? double(taken[1]) / seconds[1] : 0.0;
    return true;
}

// take(n) of a frame() that takes one frame.
template <class Frame>
auto eachFrame(Frame& frame)
{
    return [&frame](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            if (!frame())
                return false;
        return true;
    };
}

// How the window takes its frames: process() per frame (Qt's events every kZelBriskoSliceMs), the
// same with Qt's events after every frame, or the program's main loop with a pass per frame.
enum class Drive { Frames, Painted, MainLoop };

// The main loop's view of the window in a benchmark: the wait set and closing are the window's;
// an error box would wait for a user, so a device error ends the run instead.
struct LoopWindow
{
    explicit LoopWindow(ZelBrisko& w)
        : window(w)
    {
    }
    bool collectWaitSet(KhwWaitSet& set) { return window.collectWaitSet(set); }
    void closeDevice(bool rememberKey) { window.closeDevice(rememberKey); }
    void raiseWindow() {}
    void showDeviceErrorBox()
    {
        failed = true;
        static_cast<KqtuApplication*>(QCoreApplication::instance())->slotQuitApp();
    }

    ZelBrisko& window;
    bool failed = false;
};

// A pass per frame: process() reports no more work once a frame was taken, so that the pass ends,
// waits for the device (no wait when the next frame's data is there) and the next pass's Qt events
// paint the frame.
struct PassPerFrame : LoopWindow
{
    PassPerFrame(ZelBrisko& w, const ZelBrisko::tViewer& r)
        : LoopWindow(w)
        , record(r)
    {
    }
    bool process()
    {
        const uint32_t before = record.frameCounter;
        return window.process() && record.frameCounter == before;
    }

    const ZelBrisko::tViewer& record;
};

// The frame's conversion and paint alone, on the image the window holds, as a floor of the paced
// frames: redrawn after a sleep of one frame period (as a paced frame comes after the wait for it)
// and again at once, in turn; CPU of the measuring thread and the band workers.
class RedrawFloor
{
public:
    RedrawFloor(Kqtg2dViewer& viewer, const PaintCounter& paints, double framesPerSecond)
        : m_viewer(viewer)
        , m_paints(paints)
        , m_period(std::chrono::duration<double>(1.0 / framesPerSecond))
    {
    }

    void run(const KipImage& image)
    {
        constexpr int kRounds = 4;
        KipImage held = image;
        const uint64_t paints = m_paints.count;
        for (int i = 0; i < kRounds; ++i) {
            std::this_thread::sleep_for(m_period);
            m_slept += redraw(held);
            m_backToBack += redraw(held);
        }
        m_redraws += 2 * kRounds;
        m_painted += m_paints.count - paints;
        // The viewer keeps the image it was last given; the window's next frame replaces it.
    }

    // Counters: redraw_slept_us and redraw_us per redraw, redraw_slept/back_to_back their ratio,
    // redraw_extra_us their difference (the part of a paced frame's extra_us/frame that the same
    // conversion and paint pay after a sleep), paints/redraw.
    void report(benchmark::State& state) const
    {
        const double half = double(m_redraws) / 2;
        if (half <= 0)
            return;
        state.counters["redraw_slept_us"] = m_slept / half;
        state.counters["redraw_us"] = m_backToBack / half;
        state.counters["redraw_slept/back_to_back"] = m_backToBack > 0 ? m_slept / m_backToBack : 0.0;
        state.counters["redraw_extra_us"] = (m_slept - m_backToBack) / half;
        state.counters["paints/redraw"] = double(m_painted) / double(m_redraws);
    }

private:
    double redraw(KipImage& image)
    {
        const FrameCpu cpu0 = FrameCpu::start();
        m_viewer.showImage(image);
        m_viewer.update();
        QCoreApplication::processEvents();
        const FrameCpu cpu1 = FrameCpu::stop();
        return cpu1.thread - cpu0.thread + cpu1.workers - cpu0.workers;
    }

    Kqtg2dViewer& m_viewer;
    const PaintCounter& m_paints;
    std::chrono::duration<double> m_period;
    double m_slept = 0.0;
    double m_backToBack = 0.0;
    uint64_t m_redraws = 0;
    uint64_t m_painted = 0;
};

void windowLoop(benchmark::State& state, Format format, Size size, Drive drive, double framesPerSecond)
{
    const bool paintEveryFrame = drive != Drive::Frames;
    initOnce();
    KqtuApplication::resetForTests();
    sim::EthCameraServer server;
    startServer(server, format, size);
    TimingLines timing;
    KuLog::instance().addListener(timing.handle, &TimingLines::listen, KULOG_INFO, &timing);
    {
        // The program's window flags; no plug-and-play handler: the device is opened by its key.
        ZelBrisko window(ZelBrisko::MODE_TIMING_LOG, nullptr, nullptr, Qt::WindowFlags(0x7101));
        window.openDevice(zelbench::ethServerKey(server));
        if (!window.getDevice() || window.getViewers().size() != 1) {
            state.SkipWithError("the device did not open");
            return;
        }
        auto* run = window.findChild<QAbstractButton*>(QStringLiteral("mp_pushButton_run"));
        run->setChecked(true);
        KgrbBase* grabber = window.getGrabber();
        if (!grabber || !grabber->isGrabbing()) {
            state.SkipWithError("the grabber did not start");
            return;
        }
        const ZelBrisko::tViewer& record = window.getViewers().front();
        PaintCounter paints;
        record.viewer->installEventFilter(&paints);

        // One frame: process() until the port's frame counter moves; with no image ready, block in
        // the grabber until the next one is queued.
        bool failed = false;
        const auto nextFrame = [&] {
            const uint32_t before = record.frameCounter;
            while (record.frameCounter == before) {
                if (!window.process()) {
                    if (!grabber->isGrabbing()) {
                        failed = true;
                        return;
                    }
                    grabber->fillImageQueue(true, -1);
                }
            }
        };
        // Warm-up: the surface exists, the first paints are done.
        for (int i = 0; i < 20 && !failed; ++i) {
            nextFrame();
            QCoreApplication::processEvents();
        }
        if (failed) {
            state.SkipWithError("the grabber stopped");
            return;
        }

        KuTimer slice;
        slice.start();
        double paintSeconds = 0;
        double paintCpuUs = 0;
        const auto oneFrame = [&] {
            nextFrame();
            if (paintEveryFrame) {
                const auto t0 = std::chrono::steady_clock::now();
                const double cpu0 = threadCpuUs();
                QCoreApplication::processEvents();
                paintCpuUs += threadCpuUs() - cpu0;
                paintSeconds += seconds(std::chrono::steady_clock::now() - t0);
            } else if (slice.getElapsedMs() >= double(kZelBriskoSliceMs)) {
                QCoreApplication::processEvents();
                slice.restart();
            }
            return !failed;
        };
        // n frames through the main loop, left by an error of its own kind (none of the device's)
        // once the port's frame counter moved n times: quitting the application would end more than
        // the loop.
        PassPerFrame passes(window, record);
        struct Taken
        {
        };
        const auto loopFrames = [&](uint32_t n) {
            const uint32_t until = record.frameCounter + n;
            try {
                runZelBriskoMainLoop(passes, [&] {
                    if (int32_t(record.frameCounter - until) >= 0 || !grabber->isGrabbing())
                        throw Taken();
                });
            } catch (const Taken&) {
            }
            return !passes.failed && grabber->isGrabbing();
        };
        if (framesPerSecond > 0) {
            const auto count = [&] {
                return std::optional<FrameWork>(
                    FrameWork{timing.count, record.droppedFrames, true, paints.count, timing.conv, paintCpuUs});
            };
            RedrawFloor floor(*record.viewer, paints, framesPerSecond);
            const auto interlude = [&] { floor.run(record.lastImage); };
            timing.counting = true;
            const bool ran = drive == Drive::MainLoop
                                 ? alternatePlans(state, server, framesPerSecond, loopFrames, count, interlude)
                                 : alternatePlans(state, server, framesPerSecond, eachFrame(oneFrame), count, interlude);
            timing.counting = false;
            if (!ran)
                state.SkipWithError("the grabber stopped");
            floor.report(state);
        } else {
            uint64_t allocations = 0;
            uint64_t allAllocations = 0;
            const uint32_t droppedBefore = record.droppedFrames;
            const uint64_t paintsBefore = paints.count;
            timing.counting = true;
            const double cpuBefore = threadCpuUs();
            for (auto _ : state) {
                const uint64_t a0 = t_allocations;
                const uint64_t all0 = g_allocations.load(std::memory_order_relaxed);
                oneFrame();
                allocations += t_allocations - a0;
                allAllocations += g_allocations.load(std::memory_order_relaxed) - all0;
                if (failed) {
                    state.SkipWithError("the grabber stopped");
                    break;
                }
            }
            const double cpu = threadCpuUs() - cpuBefore;
            timing.counting = false;
            if (failed)
                return;
            const double frames = double(state.iterations());
            state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
            state.counters["cpu_us/frame"] = cpu / frames;
            state.counters["allocs/frame"] = double(allocations) / frames;
            state.counters["allocs_all/frame"] = double(allAllocations) / frames;
            state.counters["conv_ms"] = timing.count ? timing.conv / double(timing.count) : -1.0;
            state.counters["render_ms"] = timing.count ? timing.render / double(timing.count) : -1.0;
            state.counters["paints/frame"] = double(paints.count - paintsBefore) / frames;
            if (paintEveryFrame)
                state.counters["paint_ms"] = paintSeconds * 1e3 / frames;
            state.counters["skipped"] = double(record.droppedFrames - droppedBefore);
            const KipImageFormat& shown = record.viewer->getcrFormat();
            char label[128];
            std::snprintf(label, sizeof(label), "viewer %dx%d, surface %ux%u colour format 0x%x, renderer %d",
                          record.viewer->width(), record.viewer->height(), unsigned(shown.getWidth()),
                          unsigned(shown.getHeight()), unsigned(shown.getColorFormat()),
                          int(record.viewer->getRenderer()));
            state.SetLabel(label);
        }
        record.viewer->removeEventFilter(&paints);
        run->setChecked(false);
        window.closeDevice(false);
    }
    KuLog::removeListener(timing.handle);
    server.stop();
    KgrbDevice::resetPnpState();
}

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest rank; sorted must be sorted and non-empty.
double percentile(const std::vector<double>& sorted, double p)
{
    const size_t rank = size_t(std::ceil(p * double(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// One user input, stamped by the thread that posts it.
class InputEvent : public QEvent
{
public:
    static QEvent::Type kind()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    explicit InputEvent(Clock::time_point stamp)
        : QEvent(kind())
        , posted(stamp)
    {
    }
    Clock::time_point posted;
};

// Lives on the GUI thread: turns each posted input into the press and release of a left click in the
// middle of the button (the widget events the window system's input becomes there) and records the
// latency when the button receives the release, which runs the click's handler.
class ClickInjector : public QObject
{
public:
    ClickInjector(QAbstractButton* button, size_t wanted)
        : m_button(button)
        , m_wanted(wanted)
        , m_mouse(QPointingDevice::primaryPointingDevice())
    {
        latencies.reserve(wanted);
        button->installEventFilter(this);
        QObject::connect(button, &QAbstractButton::clicked, this, [this] {
            if (m_releaseSeen) {
                slotSeconds += seconds(Clock::now() - m_releaseAt);
                ++clicks;
                m_releaseSeen = false;
            }
            if (latencies.size() >= m_wanted && !done) {
                done = true;
                static_cast<KqtuApplication*>(QCoreApplication::instance())->slotQuitApp();
            }
        });
    }
    ~ClickInjector() override { m_button->removeEventFilter(this); }

    bool event(QEvent* e) override
    {
        if (e->type() != InputEvent::kind())
            return QObject::event(e);
        if (done)
            return true;
        m_posted = static_cast<InputEvent*>(e)->posted;
        m_pending = true;
        const QPointF at = QRectF(m_button->rect()).center();
        const QPointF global = m_button->mapToGlobal(at);
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                          m_mouse);
        QCoreApplication::sendEvent(m_button, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier,
                            m_mouse);
        QCoreApplication::sendEvent(m_button, &release);
        return true;
    }

    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == m_button && e->type() == QEvent::MouseButtonRelease && m_pending) {
            m_releaseAt = Clock::now();
            m_releaseSeen = true;
            m_pending = false;
            latencies.push_back(milliseconds(m_releaseAt - m_posted));
        }
        return QObject::eventFilter(watched, e);
    }

    std::vector<double> latencies;
    uint64_t clicks = 0;
    double slotSeconds = 0.0;
    bool done = false;

private:
    QAbstractButton* m_button;
    size_t m_wanted;
    const QPointingDevice* m_mouse;
    Clock::time_point m_posted{};
    Clock::time_point m_releaseAt{};
    bool m_pending = false;
    bool m_releaseSeen = false;
};

// Where a pass of the main loop spends its time, measured around the window's process() calls and the
// poll that closes each pass: qt is from the end of one pass to the first process() call of the next
// (posted events and Qt's slice), frame from there to the poll (process() calls and the idle wait).
struct PassSplit
{
    bool measuring = false;
    bool firstOfPass = true;
    Clock::time_point passEnd = Clock::now();
    Clock::time_point frameStart = Clock::now();
    std::vector<double> qt;
    std::vector<double> frame;
    uint64_t processCalls = 0;
    double processSeconds = 0.0;
    double processMaxMs = 0.0;
};

// The main loop's view of the window with process() timed.
struct TimedWindow : LoopWindow
{
    TimedWindow(ZelBrisko& w, PassSplit& s)
        : LoopWindow(w)
        , split(s)
    {
    }
    bool process()
    {
        const auto t0 = Clock::now();
        if (split.firstOfPass) {
            split.firstOfPass = false;
            split.frameStart = t0;
            if (split.measuring)
                split.qt.push_back(milliseconds(t0 - split.passEnd));
        }
        const bool more = window.process();
        if (split.measuring) {
            const double ms = milliseconds(Clock::now() - t0);
            ++split.processCalls;
            split.processSeconds += ms / 1e3;
            split.processMaxMs = std::max(split.processMaxMs, ms);
        }
        return more;
    }

    PassSplit& split;
};

void inputLatency(benchmark::State& state, Format format, size_t samples)
{
    initOnce();
    KqtuApplication::resetForTests();
    sim::EthCameraServer server;
    startServer(server, format, kMainSize);
    {
        ZelBrisko window(0, nullptr, nullptr, Qt::WindowFlags(0x7101));
        window.openDevice(zelbench::ethServerKey(server));
        if (!window.getDevice() || window.getViewers().size() != 1) {
            state.SkipWithError("the device did not open");
            return;
        }
        auto* run = window.findChild<QAbstractButton*>(QStringLiteral("mp_pushButton_run"));
        auto* target = window.findChild<QAbstractButton*>(QStringLiteral("mp_pushButton_resize_viewer"));
        run->setChecked(true);
        KgrbBase* grabber = window.getGrabber();
        if (!grabber || !grabber->isGrabbing() || !target) {
            state.SkipWithError("the grabber did not start");
            return;
        }
        const ZelBrisko::tViewer& record = window.getViewers().front();
        for (auto _ : state) {
            ClickInjector injector(target, samples);
            PassSplit split;
            TimedWindow timed(window, split);
            std::atomic<bool> go{false};
            std::atomic<bool> stop{false};
            std::mutex mutex;
            std::condition_variable wake;
            uint64_t passes = 0;
            uint32_t frameCounterAtGo = 0;
            uint32_t droppedAtGo = 0;
            Clock::time_point started{};
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            bool timedOut = false;

            // The user: a click every 15..25 ms (a fixed pseudo-random sequence, so that the posts fall
            // on every phase of the loop's passes).
            std::thread user([&] {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    wake.wait(lock, [&] { return go.load() || stop.load(); });
                }
                uint32_t lcg = 0x2545F491u;
                auto next = Clock::now();
                for (;;) {
                    lcg = lcg * 1664525u + 1013904223u;
                    next += std::chrono::microseconds(15000 + (lcg >> 8) % 10001);
                    std::unique_lock<std::mutex> lock(mutex);
                    if (wake.wait_until(lock, next, [&] { return stop.load(); }))
                        return;
                    QCoreApplication::postEvent(&injector, new InputEvent(Clock::now()));
                }
            });

            // 10 passes of warm-up (first paints, the surface), then the user starts.
            runZelBriskoMainLoop(timed, [&] {
                const auto now = Clock::now();
                if (split.measuring)
                    split.frame.push_back(milliseconds(now - split.frameStart));
                split.passEnd = now;
                split.firstOfPass = true;
                if (++passes == 10) {
                    split.measuring = true;
                    frameCounterAtGo = record.frameCounter;
                    droppedAtGo = record.droppedFrames;
                    started = now;
                    std::lock_guard<std::mutex> lock(mutex);
                    go = true;
                    wake.notify_all();
                }
                if (now > deadline && !timedOut) {
                    timedOut = true;
                    static_cast<KqtuApplication*>(QCoreApplication::instance())->slotQuitApp();
                }
            });
            const double elapsed = seconds(Clock::now() - started);
            const uint32_t frames = record.frameCounter - frameCounterAtGo;
            const uint32_t skipped = record.droppedFrames - droppedAtGo;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
                wake.notify_all();
            }
            user.join();

            if (timed.failed || timedOut || injector.latencies.empty() ||
                injector.clicks != injector.latencies.size()) {
                state.SkipWithError(timed.failed ? "device error in the loop"
                                    : timedOut   ? "too few clicks arrived in 60 s"
                                                 : "the button did not take every click");
                break;
            }
            std::vector<double> sorted = injector.latencies;
            std::sort(sorted.begin(), sorted.end());
            state.counters["samples"] = double(sorted.size());
            state.counters["p50_ms"] = percentile(sorted, 0.50);
            state.counters["p95_ms"] = percentile(sorted, 0.95);
            state.counters["p99_ms"] = percentile(sorted, 0.99);
            state.counters["max_ms"] = sorted.back();
            state.counters["slot_ms"] = injector.slotSeconds * 1e3 / double(injector.clicks);
            const auto average = [](const std::vector<double>& v) {
                double sum = 0.0;
                for (double x : v)
                    sum += x;
                return v.empty() ? 0.0 : sum / double(v.size());
            };
            const auto maximum = [](const std::vector<double>& v) {
                return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
            };
            state.counters["passes"] = double(split.frame.size());
            state.counters["qt_ms"] = average(split.qt);
            state.counters["qt_max_ms"] = maximum(split.qt);
            state.counters["frame_ms"] = average(split.frame);
            state.counters["frame_max_ms"] = maximum(split.frame);
            state.counters["process_ms"] =
                split.processCalls ? split.processSeconds * 1e3 / double(split.processCalls) : 0.0;
            state.counters["process_max_ms"] = split.processMaxMs;
            // Frames the camera sent while measuring; skipped of them never reached the window.
            state.counters["frames/s"] = elapsed > 0 ? double(frames) / elapsed : 0.0;
            state.counters["skipped"] = double(skipped);
        }
        run->setChecked(false);
        window.closeDevice(false);
    }
    // The loop ended by clearing the running flag.
    KqtuApplication::resetForTests();
    server.stop();
    KgrbDevice::resetPnpState();
}

// The floor of the grabber at a pace: a plain recvmmsg loop on a server of the same kind, the same
// frame size and packet size, four frames in flight (bench/ethfloor.h).
void floorPaced(benchmark::State& state, Size size, double framesPerSecond)
{
    zelbench::EthPlainCameraRig rig(KethCamera::DEFAULT_PACKET_SIZE, 0.0);
    zelbench::EthRecvmmsgFloor floor(rig.camera->getrControlPipe(), size.w * size.h, KethCamera::DEFAULT_PACKET_SIZE,
                                     4);
    for (int i = 0; i < 20; ++i)
        floor.next();
    const auto frame = [&] {
        floor.next();
        return true;
    };
    alternatePlans(state, rig.server, framesPerSecond, eachFrame(frame));
}

// The memory side of a paint without any of the project's code: the frame's ARGB bytes copied twice
// (the converted surface into the primary, the primary into the window's store), after a sleep of
// one frame period and again at once, in turn.
void floorCopies(benchmark::State& state, Size size, double framesPerSecond)
{
    const size_t bytes = size_t(size.w) * size_t(size.h) * 4;
    std::vector<unsigned char> surface(bytes, 0x5A), primary(bytes, 0), store(bytes, 0);
    const auto period = std::chrono::duration<double>(1.0 / framesPerSecond);
    const auto copy = [&] {
        const double cpu0 = threadCpuUs();
        std::memcpy(primary.data(), surface.data(), bytes);
        std::memcpy(store.data(), primary.data(), bytes);
        benchmark::ClobberMemory();
        return threadCpuUs() - cpu0;
    };
    double slept = 0.0, backToBack = 0.0;
    constexpr int kRounds = 4;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            std::this_thread::sleep_for(period);
            slept += copy();
            backToBack += copy();
        }
    }
    const double n = double(state.iterations()) * kRounds;
    state.counters["copies_slept_us"] = slept / n;
    state.counters["copies_us"] = backToBack / n;
    state.counters["copies_slept/back_to_back"] = backToBack > 0 ? slept / backToBack : 0.0;
    state.counters["copies_extra_us"] = (slept - backToBack) / n;
}

// The floor: the grabber alone on the same server, one image held until the next is locked.
void grabberLoop(benchmark::State& state, Format format, Size size, double framesPerSecond)
{
    initOnce();
    sim::EthCameraServer server;
    startServer(server, format, size);
    KethCamera camera("", zelbench::ethServerKey(server));
    camera.init(true);
    KgrbEthCamera grabber("", &camera);
    grabber.exposeSensorProperties();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((grabber.getPipeline(0).m_imageSize == 0 || grabber.getServerTickRate() == 0) &&
           std::chrono::steady_clock::now() < deadline)
        grabber.process();
    grabber.start();
    KgrbImage held;
    bool holding = false;
    const auto frame = [&] {
        KgrbImage image = grabber.lockNextImage(-1);
        if (holding)
            grabber.unlockNextImage(held);
        held = image;
        holding = true;
        return image.getImageInfo().framesSkipped;
    };
    // Long enough for the recycled blocks and records to reach the working set of the stream.
    for (int i = 0; i < 200; ++i)
        frame();
    if (framesPerSecond > 0) {
        FrameWork work;
        const auto paced = [&] {
            work.skipped += frame();
            ++work.taken;
            return true;
        };
        alternatePlans(state, server, framesPerSecond, eachFrame(paced),
                       [&] { return std::optional<FrameWork>(work); });
        grabber.unlockNextImage(held);
        grabber.stop();
        return;
    }
    double skipped = 0;
    uint64_t allocations = 0;
    uint64_t allAllocations = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        const uint64_t a0 = t_allocations;
        const uint64_t all0 = g_allocations.load(std::memory_order_relaxed);
        skipped += frame();
        allocations += t_allocations - a0;
        allAllocations += g_allocations.load(std::memory_order_relaxed) - all0;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    grabber.unlockNextImage(held);
    grabber.stop();
    const double frames = double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / frames;
    state.counters["allocs/frame"] = double(allocations) / frames;
    state.counters["allocs_all/frame"] = double(allAllocations) / frames;
    state.counters["skipped"] = skipped;
}

// One frame by process() alone: the seconds spent in process() until the port's frame counter
// moves (waiting for the camera blocks in the grabber, outside the measured time); false when the
// grabber stopped.
bool timedFrame(ZelBrisko& window, const ZelBrisko::tViewer& record, double& seconds)
{
    const uint32_t before = record.frameCounter;
    while (record.frameCounter == before) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool worked = window.process();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!worked) {
            if (!window.getGrabber()->isGrabbing())
                return false;
            window.getGrabber()->fillImageQueue(true, -1);
        }
    }
    return true;
}

void windowRecording(benchmark::State& state, Format format, uint32_t codec)
{
    initOnce();
    KqtuApplication::resetForTests();
    sim::EthCameraServer server;
    startServer(server, format, kMainSize);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zel_bench_record." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        ZelBrisko window(0, nullptr, nullptr, Qt::WindowFlags(0x7101));
        ZelBriskoPrefsProperties& prefs = window.getPreferences();
        prefs.setValue<PROPID_ASK_FILENAMES_B>(false);
        prefs.setValue<PROPID_DEFAULT_DATA_PATH_S>(folder.string());
        prefs.setValue<PROPID_AVI_CODEC_I>(int(codec));
        window.openDevice(zelbench::ethServerKey(server));
        if (!window.getDevice() || window.getViewers().size() != 1) {
            state.SkipWithError("the device did not open");
            return;
        }
        window.findChild<QAbstractButton*>(QStringLiteral("mp_pushButton_run"))->setChecked(true);
        auto* record = window.findChild<QAbstractButton*>(QStringLiteral("mp_pushButton_recordavi"));
        const ZelBrisko::tViewer& viewer = window.getViewers().front();
        const auto frames = size_t(state.max_iterations);
        double warm = 0.0, idle = 0.0, recording = 0.0;
        bool ok = true;
        for (int i = 0; i < 20 && ok; ++i)
            ok = timedFrame(window, viewer, warm);
        for (size_t i = 0; i < frames && ok; ++i)
            ok = timedFrame(window, viewer, idle);
        if (!ok || !record->isEnabled()) {
            state.SkipWithError("no images, or recording refused");
            return;
        }
        record->click();
        if (!window.isRecording()) {
            state.SkipWithError("the recording did not start");
            return;
        }
        for (auto _ : state) {
            if (!timedFrame(window, viewer, recording)) {
                state.SkipWithError("the grabber stopped");
                break;
            }
        }
        window.getRecordDialog()->hide();
        if (!ok)
            return;

        // The writer alone, given the frame as the window gives it to the codec.
        KipImage frame = viewer.lastImage.copy();
        if (codec != KmmAviWriter::kCodecZelm && !(frame.getFormat() == window.getAviInputFormat()))
            frame = KipImageConverter::convertToNewImage(frame, window.getAviInputFormat());
        KmmAviWriter writer;
        writer.setCodec(codec, prefs.aviCodecConfig, true);
        writer.createAviSet((folder / "alone.avi").string(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frames; ++i)
            writer.addFrame(frame);
        writer.close();
        const double alone = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const double n = double(state.iterations());
        const double idleMs = idle * 1e3 / double(frames), recordMs = recording * 1e3 / n,
                     writerMs = alone * 1e3 / double(frames);
        state.counters["idle_ms"] = idleMs;
        state.counters["record_ms"] = recordMs;
        state.counters["writer_ms"] = writerMs;
        state.counters["added/writer"] = writerMs > 0 ? (recordMs - idleMs) / writerMs : -1.0;
        window.closeDevice(false);
    }
    server.stop();
    KgrbDevice::resetPnpState();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

void registerAll()
{
    const std::string size = zelbench::sizeName(kMainSize);
    for (const Format& f : kFormats) {
        for (const Size& s : kSizes)
            benchmark::RegisterBenchmark(zelbench::name({"Window", f.label, zelbench::sizeName(s), "loop"}).c_str(),
                                         windowLoop, f, s, Drive::Frames, 0.0)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(600);
        benchmark::RegisterBenchmark(zelbench::name({"Window", f.label, size, "painted"}).c_str(), windowLoop, f,
                                     kMainSize, Drive::Painted, 0.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(300);
        for (const Size& s : kSizes)
            benchmark::RegisterBenchmark(zelbench::name({"Grabber", f.label, zelbench::sizeName(s)}).c_str(),
                                         grabberLoop, f, s, 0.0)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(600);
    }
    for (const Format& f : kFormats)
        benchmark::RegisterBenchmark(zelbench::name({"Window", f.label, size, "input_latency"}).c_str(), inputLatency,
                                     f, size_t(200))
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    for (const auto& [codec, label] : {std::pair{KmmAviWriter::kCodecUncompressed, "record_DIB"},
                                       std::pair{kmmFourCC("MJPG"), "record_MJPG"}})
        benchmark::RegisterBenchmark(zelbench::name({"Window", kFormats[0].label, size, label}).c_str(), windowRecording,
                                     kFormats[0], codec)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(200);
    // 60 frames/s, the rate of a real camera, beside unpaced frames in the same run.
    const Format& bayer = kFormats[1];
    for (const Size& s : kSizes) {
        const std::string sizeName = zelbench::sizeName(s);
        benchmark::RegisterBenchmark(zelbench::name({"Window", bayer.label, sizeName, "paced_60fps"}).c_str(),
                                     windowLoop, bayer, s, Drive::Painted, 60.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
        benchmark::RegisterBenchmark(zelbench::name({"Window", bayer.label, sizeName, "mainloop_paced_60fps"}).c_str(),
                                     windowLoop, bayer, s, Drive::MainLoop, 60.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
        benchmark::RegisterBenchmark(zelbench::name({"Grabber", bayer.label, sizeName, "paced_60fps"}).c_str(),
                                     grabberLoop, bayer, s, 60.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
        benchmark::RegisterBenchmark(zelbench::name({"Floor", sizeName, "paced_60fps"}).c_str(), floorPaced, s, 60.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
        benchmark::RegisterBenchmark(zelbench::name({"Floor", sizeName, "copies_paced_60fps"}).c_str(), floorCopies, s,
                                     60.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(6);
    }
}

// The offscreen platform's notes on what it cannot do (raise, size hints) would fill the table.
void quietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support")))
        return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quietOffscreenNotes);
    static PrivateHome home;
    static int qtArgc = 1;
    static char qtName[] = "zel_bench_frameloop";
    static char* qtArgv[] = {qtName, nullptr};
    // Never destroyed: Qt's own statics may go first at exit.
    new KqtuApplication(qtArgc, qtArgv);
    return zelbench::runBenchmarks(argc, argv, registerAll);
}
