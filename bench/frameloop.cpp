// The application's per-frame road: the main window ZelBrisko with a device opened on the in-process
// simulated Ethernet camera server on 127.0.0.1, grabbing unpaced 1280x1024 frames; each iteration is
// one frame taken by ZelBrisko::process() (lock, hand to the port's viewer on the Qt image screen,
// offscreen, keep it locked until the next one).
//
//   Window/<format>/loop     process() per frame, Qt's events once every kZelBriskoSliceMs as the
//                            program's main loop does (the viewer paints at most once per pass).
//   Window/<format>/painted  process() and Qt's events after every frame: every frame is painted.
//   Window/<format>/loop_60fps  as loop, the camera paced at 60 frames/s (the rate of a real camera):
//                            skipped must stay 0, cpu_us/frame is the window's load at that rate.
//   Grabber/<format>         the floor: lockNextImage/unlockNextImage of the same server without the
//                            window, one image held until the next is locked, as the window does.
//
// Counters: frames/s; cpu_us/frame of the measuring thread (CLOCK_THREAD_CPUTIME_ID); allocs/frame
// (heap allocations of the measuring thread); conv_ms and render_ms, the averages of the window's
// timing lines ("isrdy .. unlk .. lck .. conv .. render .."; Mode bit MODE_TIMING_LOG); paint_ms,
// Qt's event processing per painted frame; skipped (frames the grabber reported lost).
//
// When process() finds no image the loop blocks in the grabber's queue fill for the next one, so that
// waiting for the camera costs no CPU of the measuring thread.
#include "app/zelbrisko.h"
#include "app/zelbriskomainloop.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/kulog.h"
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
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

// Heap allocations of the calling thread: the window's per-frame road runs on the measuring thread.
thread_local uint64_t t_allocations = 0;

} // namespace

void* operator new(size_t size)
{
    ++t_allocations;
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

constexpr uint32_t WIDTH = 1280;
constexpr uint32_t HEIGHT = 1024;

struct Format
{
    uint32_t colorFormat;
    const char* label;
};

const Format kFormats[] = {
    {kip::GRAY_8_BYTE, "Mono8"},
    {kip::BAYER_GBRG_8_BYTE, "BayerGB8"},
};

double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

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
        KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
        // Discovery asks 127.0.0.1 only: nothing is broadcast.
        KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
            {asio::ip::make_address("127.0.0.1")}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

// framesPerSecond 0: unpaced.
void startServer(sim::EthCameraServer& server, const Format& format, double framesPerSecond = 0.0)
{
    server.enableCamera({});
    sim::EthCameraServer::GrabberModel model;
    model.formats = {{format.colorFormat, 0, WIDTH, HEIGHT, format.label, WIDTH, WIDTH * HEIGHT}};
    model.clockRate = 10000000;
    server.enableGrabber(model);
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = framesPerSecond;
    server.setImagePlan(plan);
    server.start("127.0.0.1");
}

// The key of the server as discovery publishes it.
KhwDeviceKey serverKey(const sim::EthCameraServer& server)
{
    std::vector<unsigned char> reply(84, 0);
    KethCamProtocol::writeU32(reply.data(), 0x00020007);
    return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", "EthCam", 42, 1, 0,
                        std::make_unique<KethDeviceKeyData>(
                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                            asio::ip::make_address("127.0.0.1"), false, 0, KuDataBuffer<unsigned char>(84, reply.data())));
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

void windowLoop(benchmark::State& state, Format format, bool paintEveryFrame, double framesPerSecond)
{
    initOnce();
    KqtuApplication::resetForTests();
    sim::EthCameraServer server;
    startServer(server, format, framesPerSecond);
    TimingLines timing;
    KuLog::instance().addListener(timing.handle, &TimingLines::listen, KULOG_INFO, &timing);
    {
        // The program's window flags; no plug-and-play handler: the device is opened by its key.
        ZelBrisko window(ZelBrisko::MODE_TIMING_LOG, nullptr, nullptr, Qt::WindowFlags(0x7101));
        window.openDevice(serverKey(server));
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
        uint64_t allocations = 0;
        const uint32_t droppedBefore = record.droppedFrames;
        const uint64_t paintsBefore = paints.count;
        timing.counting = true;
        const double cpuBefore = threadCpuUs();
        for (auto _ : state) {
            const uint64_t a0 = t_allocations;
            nextFrame();
            if (paintEveryFrame) {
                const auto t0 = std::chrono::steady_clock::now();
                QCoreApplication::processEvents();
                paintSeconds += seconds(std::chrono::steady_clock::now() - t0);
            } else if (slice.getElapsedMs() >= double(kZelBriskoSliceMs)) {
                QCoreApplication::processEvents();
                slice.restart();
            }
            allocations += t_allocations - a0;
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
                      unsigned(shown.getHeight()), unsigned(shown.getColorFormat()), int(record.viewer->getRenderer()));
        state.SetLabel(label);
        record.viewer->removeEventFilter(&paints);
        run->setChecked(false);
        window.closeDevice(false);
    }
    KuLog::removeListener(timing.handle);
    server.stop();
    KgrbDevice::resetPnpState();
}

// The floor: the grabber alone on the same server, one image held until the next is locked.
void grabberLoop(benchmark::State& state, Format format)
{
    initOnce();
    sim::EthCameraServer server;
    startServer(server, format);
    KethCamera camera("", serverKey(server));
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
    for (int i = 0; i < 20; ++i)
        frame();
    double skipped = 0;
    uint64_t allocations = 0;
    const double cpuBefore = threadCpuUs();
    for (auto _ : state) {
        const uint64_t a0 = t_allocations;
        skipped += frame();
        allocations += t_allocations - a0;
    }
    const double cpu = threadCpuUs() - cpuBefore;
    grabber.unlockNextImage(held);
    grabber.stop();
    const double frames = double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_us/frame"] = cpu / frames;
    state.counters["allocs/frame"] = double(allocations) / frames;
    state.counters["skipped"] = skipped;
}

void registerAll()
{
    const std::string size = zelbench::sizeName({WIDTH, HEIGHT});
    for (const Format& f : kFormats) {
        benchmark::RegisterBenchmark(zelbench::name({"Window", f.label, size, "loop"}).c_str(), windowLoop, f, false, 0.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(600);
        benchmark::RegisterBenchmark(zelbench::name({"Window", f.label, size, "painted"}).c_str(), windowLoop, f, true, 0.0)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(300);
        benchmark::RegisterBenchmark(zelbench::name({"Grabber", f.label, size}).c_str(), grabberLoop, f)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(600);
    }
    const Format& bayer = kFormats[1];
    benchmark::RegisterBenchmark(zelbench::name({"Window", bayer.label, size, "loop_60fps"}).c_str(), windowLoop, bayer,
                                 false, 60.0)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(180);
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
