// The Ethernet camera grabber end to end: the in-process simulated camera server on 127.0.0.1 sends
// unpaced Mono8 frames of 752x480, 1280x1024 and 2592x1944 bytes in 1472-byte datagrams; the
// grabber locks and unlocks each. Its floor, in the same run: the same frames from a second server
// of the same kind received by a plain recvmmsg loop over a camera's control pipe with the same packet
// size and frames in flight (bench/ethfloor.h). Batches of the two alternate; the grabber is stopped
// while the floor runs (so that its frames in flight wait in no socket) and started again, outside
// the measured time.
// Counters: cpu_us/frame of the measuring thread (CLOCK_THREAD_CPUTIME_ID) for the grabber and the
// floor, their ratio cpu/floor, frames/s of each, skipped frames (frame numbers the server gave to
// the frames the stop cancelled) and the floor's lost packets.
// Under packet loss (BM_EthGrabLoss, 752x480 and 2592x1944, paced at 30 frames/s and unpaced):
// complete frames per second beside the ideal for the loss; the same, unpaced at 752x480, on paths
// that lose nothing but hold or reorder datagrams (BM_EthGrabPath); fast cameras (BM_EthGrabFast,
// 320x240 at 400 frames/s and 752x480 at 100) publishing no frame rate, a low one or their own.
// BM_EthGrabProgramLoop waits as the program does (the camera's wait set, a poll to its deadline,
// then a look) and counts the grabbing thread's share of a core and its wake-ups, lossless and at
// 1 % loss; BM_EthGrabDeadPath, how long a path that delivers nothing takes to end the grab.
#include "bench/ethfloor.h"
#include "bench/threadcpu.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/kxgrbbaseerror.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <poll.h>

namespace {

using zelbench::threadCpuUs;

void initOnce()
{
    static const bool done = [] {
        zelbench::initEthernetOnce();
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

// The simulated camera with its grabber serving one Mono8 format of w x h, and the camera and the
// grabber opened on it, synchronised and started.
struct Rig
{
    // published: the frame rate the camera publishes (PROPID_GRAB_FRAMERATE_ESTIMATED_F), 0 for
    // none.
    Rig(uint32_t w, uint32_t h, const sim::EthCameraServer::ImagePlan& plan, double published)
    {
        initOnce();
        if (published > 0.0) {
            std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
            const float rate = float(published);
            std::vector<uint8_t> bytes(4);
            std::memcpy(bytes.data(), &rate, 4);
            properties.push_back({PROPID_GRAB_FRAMERATE_ESTIMATED_F, 3, false, "PROPID_GRAB_FRAMERATE_ESTIMATED_F",
                                  "Estimated Framerate", bytes, bytes, {}, {}, {}});
            server.setProperties(properties);
        }
        server.enableCamera({});
        sim::EthCameraServer::GrabberModel model;
        model.formats = {{kip::GRAY_8_BYTE, 0, w, h, "Mono8", w, w * h}};
        model.publishDesign = false;
        server.enableGrabber(model);
        server.start("127.0.0.1");
        server.setImagePlan(plan);
        camera = std::make_unique<KethCamera>("", zelbench::ethServerKey(server));
        camera->init(true);
        grabber = std::make_unique<KgrbEthCamera>("", camera.get());
        grabber->exposeSensorProperties();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((grabber->getPipeline(0).m_imageSize == 0 || grabber->getServerTickRate() == 0) &&
               std::chrono::steady_clock::now() < deadline)
            grabber->process();
        grabber->start();
    }
    ~Rig()
    {
        grabber->stop();
        grabber.reset();
        camera.reset();
        server.stop();
    }

    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
    std::unique_ptr<KgrbEthCamera> grabber;
};

constexpr uint32_t BATCH_FRAMES = 4;
constexpr uint32_t FLOOR_IN_FLIGHT = 4;

void BM_EthGrabLockUnlock(benchmark::State& state)
{
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    Rig rig(w, h, {}, 0.0);
    KgrbEthCamera& grabber = *rig.grabber;
    const uint32_t packetSize = rig.camera->getMaxPacketSize(0);
    zelbench::EthPlainCameraRig plain(packetSize, 0.0);
    zelbench::EthRecvmmsgFloor floor(plain.camera->getrControlPipe(), w * h, packetSize, FLOOR_IN_FLIGHT);
    const auto grab = [&](uint32_t frames) {
        double skipped = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            KgrbImage image = grabber.lockNextImage(0);
            skipped += image.getImageInfo().framesSkipped;
            grabber.unlockNextImage(image);
        }
        return skipped;
    };
    grab(10);
    floor.run(FLOOR_IN_FLIGHT);
    double grabCpu = 0, floorCpu = 0, grabSeconds = 0, floorSeconds = 0, skipped = 0;
    const auto seconds = [](std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const uint64_t receivedBefore = floor.getReceivedPackets(), expectedBefore = floor.getExpectedPackets();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        double cpu0 = threadCpuUs();
        skipped += grab(BATCH_FRAMES);
        grabCpu += threadCpuUs() - cpu0;
        grabSeconds += seconds(t0);
        grabber.stop();

        t0 = std::chrono::steady_clock::now();
        cpu0 = threadCpuUs();
        floor.run(BATCH_FRAMES);
        floorCpu += threadCpuUs() - cpu0;
        floorSeconds += seconds(t0);
        grabber.start();
    }
    const double frames = double(state.iterations()) * BATCH_FRAMES;
    state.counters["cpu_us/frame"] = grabCpu / frames;
    state.counters["floor_cpu_us/frame"] = floorCpu / frames;
    state.counters["cpu/floor"] = floorCpu > 0 ? grabCpu / floorCpu : 0.0;
    state.counters["frames/s"] = grabSeconds > 0 ? frames / grabSeconds : 0.0;
    state.counters["floor_frames/s"] = floorSeconds > 0 ? frames / floorSeconds : 0.0;
    state.counters["skipped"] = skipped;
    state.counters["floor_lost"] =
        double((floor.getExpectedPackets() - expectedBefore) - (floor.getReceivedPackets() - receivedBefore));
}

// Complete frames per second under the plan's faults, with the server paced at pace frames per
// second (0: unpaced) and publishing the rate published (0: none). The protocol has no resend: an
// image with a lost packet is never complete; it fails at its grace after its reply while the
// images behind it are received, and the grabber takes those without a stop. The ideal for the
// loss is what the camera sends: the pace times the share of images the server sent without a lost
// packet in the same run; unpaced, the lossless rate measured first on the same rig takes the
// pace's place. "of_ideal" is the measured rate over it. An iteration is one lock: an image, or a
// grab that failed permanently, after which the grabber is stopped and started as the application
// does. cpu_us/frame: the grabbing thread's CPU per good frame; spares_out: the times every spare
// buffer of the image input held an image while one waited for its grace.
void restartCostRow(benchmark::State& state, uint32_t w, uint32_t h, double pace, double published,
                    sim::EthCameraServer::ImagePlan plan)
{
    plan.framesPerSecond = pace;
    plan.seed = 7;
    sim::EthCameraServer::ImagePlan lossless;
    lossless.framesPerSecond = pace;
    lossless.seed = 7;
    Rig rig(w, h, lossless, published);
    KgrbEthCamera& grabber = *rig.grabber;
    // Unpaced, the ideal rate is the lossless one, measured first on the same rig.
    double losslessRate = 0;
    if (pace == 0) {
        constexpr int WARM_UP_FRAMES = 50, LOSSLESS_FRAMES = 500;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < WARM_UP_FRAMES + LOSSLESS_FRAMES; ++i) {
            if (i == WARM_UP_FRAMES)
                t0 = std::chrono::steady_clock::now();
            KgrbImage image = grabber.lockNextImage(0);
            grabber.unlockNextImage(image);
        }
        losslessRate = LOSSLESS_FRAMES / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    rig.server.setImagePlan(plan);
    const sim::EthCameraServer::ImageCounters& sent = rig.server.getImageCounters();
    const uint32_t sentBefore = sent.imagesSent.load();
    const uint32_t withDropsBefore = sent.imagesIncomplete.load();
    const uint64_t earlyBefore = rig.camera->getImageIo()->getSparesRunOut();
    double frames = 0, failedRuns = 0;
    const auto begin = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuUs();
    for (auto _ : state) {
        try {
            KgrbImage image = grabber.lockNextImage(0);
            grabber.unlockNextImage(image);
            ++frames;
        } catch (const KxGrbMaxStartCounterError&) {
            ++failedRuns;
            grabber.stop();
            grabber.start();
        }
    }
    const double cpuUs = threadCpuUs() - cpu0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double images = double(sent.imagesSent.load() - sentBefore);
    const double whole = images - double(sent.imagesIncomplete.load() - withDropsBefore);
    const double share = images > 0 ? whole / images : 0.0;
    const double rate = frames / seconds;
    state.counters["frames/s"] = rate;
    state.counters["whole_share"] = share;
    state.counters["failed_runs"] = failedRuns;
    const double ideal = (pace > 0 ? pace : losslessRate) * share;
    state.counters["ideal/s"] = ideal;
    // Without a single whole image nothing can be delivered: the ideal 0 is met.
    state.counters["of_ideal"] = ideal > 0 ? rate / ideal : 1.0;
    state.counters["sent/s"] = images / seconds;
    state.counters["cpu_us/frame"] = frames > 0 ? cpuUs / frames : 0.0;
    state.counters["spares_out"] = double(rig.camera->getImageIo()->getSparesRunOut() - earlyBefore);
}

// Packet loss: range 2 packets of every 10000 dropped, range 3 the pace.
void BM_EthGrabLoss(benchmark::State& state)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.dropProbability = double(state.range(2)) / 10000.0;
    // A paced camera publishes its rate.
    restartCostRow(state, uint32_t(state.range(0)), uint32_t(state.range(1)), double(state.range(3)),
                   double(state.range(3)), plan);
}

// Fast cameras at range 2 frames a second, publishing the rate range 3 (0: none; below the pace:
// a stale estimate, as after a region made the sensor faster), range 4 packets of every 10000
// dropped.
void BM_EthGrabFast(benchmark::State& state)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.dropProbability = double(state.range(4)) / 10000.0;
    restartCostRow(state, uint32_t(state.range(0)), uint32_t(state.range(1)), double(state.range(2)),
                   double(state.range(3)), plan);
}

// The program's wait: the camera's wait set, a poll until a socket has data or its deadline, then
// a look (isNextImageReady) and, when an image is ready, a lock and an unlock. 752x480 at 30 frames
// a second publishing 30, range 0 packets of every 10000 dropped. Counters: core_share, the
// grabbing thread's CPU over the wall time; wakeups/s, the passes of the loop; frames/s, the images
// locked.
void BM_EthGrabProgramLoop(benchmark::State& state)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = 30.0;
    plan.seed = 7;
    Rig rig(752, 480, plan, 30.0);
    plan.dropProbability = double(state.range(0)) / 10000.0;
    rig.server.setImagePlan(plan);
    KgrbEthCamera& grabber = *rig.grabber;
    double frames = 0, passes = 0;
    const auto begin = std::chrono::steady_clock::now();
    const double cpu0 = threadCpuUs();
    for (auto _ : state) {
        KhwWaitSet set;
        rig.camera->collectWaitSet(set);
        int timeoutMs = -1;
        if (set.deadline != 0) {
            const int64_t ticks = set.deadline - kuPerformanceCounter();
            timeoutMs = ticks <= 0 ? 0 : int(ticks * 1000 / kuPerformanceFrequency() + 1);
        }
        (void)::poll(set.descriptors.data(), nfds_t(set.descriptors.size()), timeoutMs);
        ++passes;
        if (grabber.isNextImageReady(-1)) {
            KgrbImage image = grabber.lockNextImage(0);
            grabber.unlockNextImage(image);
            ++frames;
        }
    }
    const double cpuUs = threadCpuUs() - cpu0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.counters["core_share"] = cpuUs / 1e6 / seconds;
    state.counters["wakeups/s"] = passes / seconds;
    state.counters["frames/s"] = frames / seconds;
}

// 752x480 on paths that lose nothing (whole_share 1; zelbench::ethPathPlan of range 0: 1 stalls,
// 2 reordering), range 1 the pace (0: unpaced), published. The ideal is the pace, unpaced the
// clean path's rate; of_ideal shows what the path costs (failed_runs: grabs that failed
// permanently, which a path that delivers datagrams never causes).
void BM_EthGrabPath(benchmark::State& state)
{
    restartCostRow(state, 752, 480, double(state.range(1)), double(state.range(1)),
                   zelbench::ethPathPlan(state.range(0)));
}

void args(benchmark::internal::Benchmark* b)
{
    b->Args({752, 480})->Args({1280, 1024})->Args({2592, 1944})->ArgNames({"w", "h"})->UseRealTime()->Unit(
        benchmark::kMillisecond)->MinTime(4.0);
}

} // namespace

void lossArgs(benchmark::internal::Benchmark* b)
{
    for (const int64_t pace : {30, 0})
        for (const auto& size : {std::pair<int64_t, int64_t>{752, 480}, {2592, 1944}})
            for (const int64_t loss : {0, 1, 10, 100})
                b->Args({size.first, size.second, loss, pace});
    b->ArgNames({"w", "h", "loss_per_10k", "fps"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
}

BENCHMARK(BM_EthGrabLockUnlock)->Apply(args);
BENCHMARK(BM_EthGrabLoss)->Apply(lossArgs);
// A path that delivers nothing: the camera of w x h paced at fps frames a second answers every
// image, but every datagram is dropped. An iteration starts grabbing and locks until the grab fails
// permanently. Counters: seconds to the failure and the frame periods they make.
void BM_EthGrabDeadPath(benchmark::State& state)
{
    const double fps = double(state.range(0));
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = fps;
    Rig rig(uint32_t(state.range(1)), uint32_t(state.range(2)), plan, fps);
    KgrbEthCamera& grabber = *rig.grabber;
    double seconds = 0;
    for (auto _ : state) {
        KgrbImage first = grabber.lockNextImage(0);
        grabber.unlockNextImage(first);
        plan.dropProbability = 1.0;
        rig.server.setImagePlan(plan);
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            try {
                KgrbImage image = grabber.lockNextImage(0);
                grabber.unlockNextImage(image);
            } catch (const KxGrbMaxStartCounterError&) {
                break;
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.PauseTiming();
        plan.dropProbability = 0.0;
        rig.server.setImagePlan(plan);
        grabber.stop();
        grabber.start();
        state.ResumeTiming();
    }
    const double perRun = seconds / double(state.iterations());
    state.counters["seconds"] = perRun;
    state.counters["frame_periods"] = perRun * fps;
}

void fastArgs(benchmark::internal::Benchmark* b)
{
    struct Camera
    {
        int64_t w, h, fps;
    };
    for (const Camera& camera : {Camera{320, 240, 400}, Camera{752, 480, 100}}) {
        for (const int64_t loss : {0, 10, 100})
            b->Args({camera.w, camera.h, camera.fps, 0, loss});
        for (const int64_t published : {int64_t(30), camera.fps})
            b->Args({camera.w, camera.h, camera.fps, published, 10});
    }
    b->ArgNames({"w", "h", "fps", "published", "loss_per_10k"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
}

BENCHMARK(BM_EthGrabFast)->Apply(fastArgs);
BENCHMARK(BM_EthGrabDeadPath)
    ->Args({30, 64, 48})
    ->Args({100, 752, 480})
    ->Args({400, 320, 240})
    ->ArgNames({"fps", "w", "h"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EthGrabProgramLoop)
    ->Arg(0)
    ->Arg(100)
    ->ArgName("loss_per_10k")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(6.0);
BENCHMARK(BM_EthGrabPath)
    ->ArgsProduct({{1, 2}, {30, 0}})
    ->ArgNames({"stall1_reorder2", "fps"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0);
BENCHMARK_MAIN();
