// Images over UDP from the in-process simulated camera server on 127.0.0.1: the Ethernet camera's
// image input (4 buffers in flight) beside its floor, a plain recvmmsg loop receiving the same
// stream from the same server over the same pipe with the same packet size (bench/ethfloor.h).
// Batches of the two alternate in one run, each ending with nothing in flight, so that the machine's
// load falls on both alike. Payload paced at 1 Gbit/s (125 MB/s) and unpaced (a loss probe), packet
// sizes 1472 and 8972, frames of 752x480, 1280x1024 and 2592x1944 bytes.
// Counters: cpu_ms/MB of the receiving thread (CLOCK_THREAD_CPUTIME_ID) for the image input and the
// floor and their ratio cpu/floor (the target: at most 1.1); MB/s of each; waits/frame (voluntary
// context switches of the receiving thread) of each; lost and total packets of each.
#include "bench/ethfloor.h"
#include "bench/threadcpu.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

namespace {

constexpr double GIGABIT_PAYLOAD = 125e6;
constexpr uint32_t IN_FLIGHT = 4;
constexpr uint32_t BATCH_FRAMES = 4;

using zelbench::threadCpuUs;

struct Side
{
    double cpuUs = 0;
    double seconds = 0;
    double frames = 0;
    uint64_t waits = 0; // the receiving thread's voluntary context switches
    uint64_t lost = 0;
    uint64_t total = 0;
};

double now()
{
    return double(kuPerformanceCounter()) / double(kuPerformanceFrequency());
}

// The image input: frames images, IN_FLIGHT requested ahead, none left in flight. Returns the
// images that failed.
uint32_t imageIoBatch(KethCameraImageIo& io, std::vector<KuDataBuffer<unsigned char>>& buffers, uint32_t frames)
{
    uint32_t failed = 0;
    std::deque<std::pair<KhwSingleTransfer, uint32_t>> inFlight;
    uint32_t requested = 0;
    for (; requested < std::min(frames, IN_FLIGHT); ++requested)
        inFlight.emplace_back(io.read(buffers[requested]), requested);
    for (uint32_t done = 0; done < frames; ++done) {
        auto [image, index] = inFlight.front();
        inFlight.pop_front();
        failed += image.wait() ? 0 : 1;
        if (requested < frames) {
            inFlight.emplace_back(io.read(buffers[index]), index);
            ++requested;
        }
    }
    return failed;
}

void BM_EthImageIo(benchmark::State& state)
{
    const uint32_t bytes = uint32_t(state.range(0) * state.range(1));
    const uint32_t P = uint32_t(state.range(2));
    const bool paced = state.range(3) != 0;
    zelbench::EthPlainCameraRig rig(P, paced ? GIGABIT_PAYLOAD : 0.0);
    KethCameraImageIo& io = *rig.camera->getImageIo();
    std::vector<KuDataBuffer<unsigned char>> buffers;
    for (uint32_t i = 0; i < IN_FLIGHT; ++i)
        buffers.emplace_back(bytes, rig.camera->getBufferAllocator());
    zelbench::EthRecvmmsgFloor floor(rig.camera->getrControlPipe(), bytes, P, IN_FLIGHT);
    // Warm-up of both: sockets, buffers, recycled blocks.
    imageIoBatch(io, buffers, IN_FLIGHT);
    floor.run(IN_FLIGHT);

    Side input, plain;
    for (auto _ : state) {
        const uint64_t lostBefore = io.getLostPacketCount(), totalBefore = io.getExpectedPacketCount();
        double cpu0 = threadCpuUs(), t0 = now();
        uint64_t w0 = zelbench::threadWaits();
        imageIoBatch(io, buffers, BATCH_FRAMES);
        input.cpuUs += threadCpuUs() - cpu0;
        input.waits += zelbench::threadWaits() - w0;
        input.seconds += now() - t0;
        input.lost += io.getLostPacketCount() - lostBefore;
        input.total += io.getExpectedPacketCount() - totalBefore;

        const uint64_t receivedBefore = floor.getReceivedPackets(), expectedBefore = floor.getExpectedPackets();
        cpu0 = threadCpuUs();
        t0 = now();
        w0 = zelbench::threadWaits();
        floor.run(BATCH_FRAMES);
        plain.cpuUs += threadCpuUs() - cpu0;
        plain.waits += zelbench::threadWaits() - w0;
        plain.seconds += now() - t0;
        const uint64_t expected = floor.getExpectedPackets() - expectedBefore;
        plain.total += expected;
        plain.lost += expected - (floor.getReceivedPackets() - receivedBefore);
    }
    const double megabytes = double(state.iterations()) * BATCH_FRAMES * bytes / 1e6;
    const double inputPerMb = input.cpuUs / 1e3 / megabytes, floorPerMb = plain.cpuUs / 1e3 / megabytes;
    state.counters["cpu_ms/MB"] = inputPerMb;
    state.counters["floor_cpu_ms/MB"] = floorPerMb;
    state.counters["cpu/floor"] = floorPerMb > 0 ? inputPerMb / floorPerMb : 0.0;
    state.counters["MB/s"] = input.seconds > 0 ? megabytes / input.seconds : 0.0;
    state.counters["floor_MB/s"] = plain.seconds > 0 ? megabytes / plain.seconds : 0.0;
    const double frames = double(state.iterations()) * BATCH_FRAMES;
    state.counters["waits/frame"] = double(input.waits) / frames;
    state.counters["floor_waits/frame"] = double(plain.waits) / frames;
    state.counters["lost"] = double(input.lost);
    state.counters["total"] = double(input.total);
    state.counters["floor_lost"] = double(plain.lost);
    state.counters["floor_total"] = double(plain.total);
    io.cancelPendingIO();
    io.waitForAll();
}

// The loss table: unpaced 752x480 images in 1472-byte datagrams with range 0 of every 10000
// datagrams dropped by the server and each datagram delayed range 1 +- range 1 / 2 ms (the reply
// is not: the datagrams trail it). Counters: good/s, the images received whole per second;
// ideal/s, what the camera sends: its rate on the same rig without faults (measured first, the
// camera's pace) times the share of images the server sent without a drop in the run; of_ideal,
// good over ideal (a receiver that made the camera wait, asking for fewer images, shows here);
// sent/s, the images the server sent per second; lost, the packets the image input counted lost,
// beside dropped, the packets the server dropped; false_failures, images failed without a drop
// (the bar: 0, lost == dropped); sender_late_ms, the most a jittered or held datagram left after its
// time (the server's sending thread falling behind on a loaded machine: past the image's grace such
// a datagram is lost for the receiver); spares_out, the times every spare buffer of the image input
// held an image while one waited for its grace (the camera then waited for a request).
void lossRow(benchmark::State& state, const sim::EthCameraServer::ImagePlan& plan)
{
    constexpr uint32_t W = 752, H = 480, P = 1472;
    zelbench::EthPlainCameraRig rig(P, 0.0);
    KethCameraImageIo& io = *rig.camera->getImageIo();
    std::vector<KuDataBuffer<unsigned char>> buffers;
    for (uint32_t i = 0; i < IN_FLIGHT; ++i)
        buffers.emplace_back(W * H, rig.camera->getBufferAllocator());
    imageIoBatch(io, buffers, IN_FLIGHT);
    // The camera's pace on this rig: its lossless rate.
    constexpr uint32_t LOSSLESS_FRAMES = 400;
    double t0 = now();
    imageIoBatch(io, buffers, LOSSLESS_FRAMES);
    const double losslessRate = LOSSLESS_FRAMES / (now() - t0);
    rig.server.setImagePlan(plan);
    const sim::EthCameraServer::ImageCounters& sent = rig.server.getImageCounters();
    const uint64_t lostBefore = io.getLostPacketCount(), droppedBefore = sent.packetsDropped.load();
    const uint32_t incompleteBefore = sent.imagesIncomplete.load(), sentBefore = sent.imagesSent.load();
    const uint64_t earlyBefore = io.getSparesRunOut();
    double failed = 0, frames = 0;
    t0 = now();
    for (auto _ : state) {
        failed += imageIoBatch(io, buffers, BATCH_FRAMES);
        frames += BATCH_FRAMES;
    }
    const double seconds = now() - t0;
    const double incomplete = double(sent.imagesIncomplete.load() - incompleteBefore);
    const double images = double(sent.imagesSent.load() - sentBefore);
    const double share = images > 0 ? (images - incomplete) / images : 0.0;
    const double good = (frames - failed) / seconds;
    state.counters["good/s"] = good;
    state.counters["ideal/s"] = losslessRate * share;
    state.counters["of_ideal"] = losslessRate * share > 0 ? good / (losslessRate * share) : 1.0;
    state.counters["sent/s"] = images / seconds;
    state.counters["lost"] = double(io.getLostPacketCount() - lostBefore);
    state.counters["dropped"] = double(sent.packetsDropped.load() - droppedBefore);
    state.counters["false_failures"] = failed - incomplete;
    state.counters["sender_late_ms"] = double(sent.delayedLateMaxUs.load()) / 1000.0;
    state.counters["spares_out"] = double(io.getSparesRunOut() - earlyBefore);
}

void BM_EthImageLoss(benchmark::State& state)
{
    sim::EthCameraServer::ImagePlan plan;
    plan.dropProbability = double(state.range(0)) / 10000.0;
    plan.jitterMs = double(state.range(1));
    plan.jitterSpreadMs = double(state.range(1)) / 2;
    plan.seed = 11;
    lossRow(state, plan);
}

// Beside the loss table, paths that lose nothing (zelbench::ethPathPlan of range 0: 1 stalls, 2
// reordering).
void BM_EthImagePath(benchmark::State& state)
{
    sim::EthCameraServer::ImagePlan plan = zelbench::ethPathPlan(state.range(0));
    plan.seed = 11;
    lossRow(state, plan);
}

void lossArgs(benchmark::internal::Benchmark* b)
{
    for (const int64_t jitter : {0, 20})
        for (const int64_t loss : {0, 10, 100, 500})
            b->Args({loss, jitter});
    b->ArgNames({"loss_per_10k", "jitter_ms"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

void args(benchmark::internal::Benchmark* b)
{
    for (const auto& size :
         {std::array<int64_t, 2>{752, 480}, std::array<int64_t, 2>{1280, 1024}, std::array<int64_t, 2>{2592, 1944}})
        for (int64_t P : {1472, 8972})
            for (int64_t paced : {1, 0})
                b->Args({size[0], size[1], P, paced});
    b->ArgNames({"w", "h", "P", "paced"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);
}

} // namespace

BENCHMARK(BM_EthImageIo)->Apply(args);
BENCHMARK(BM_EthImageLoss)->Apply(lossArgs);
BENCHMARK(BM_EthImagePath)->Arg(1)->Arg(2)->ArgName("stall1_reorder2")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
