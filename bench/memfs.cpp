// Storing one configuration into a camera's EEPROM through the memory file system: an 8 KB
// simulated 24LC64 holding "FW", "SIZE" and cfg0..cfg3; six record files of 2 to 40 bytes are
// written into cfg2 (each closed handle commits, as the configuration manager's store does).
// Counters per store: EEPROM data bytes written, bus writes, and bytes over the floor (the record
// bytes that changed plus the headers that must change). Target: within 2x the floor; a commit
// without changes writes nothing.
// Time floors, timed in turn with the work in every iteration (bench/floorratio.h): a store beside
// writing just its changed bytes (each run of them one request) straight through the EEPROM driver
// (x_direct); a scan beside as many one-page reads as it made, straight through the driver
// (x_page_reads).
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/eeprom24lc.h"
#include "sim/memfsimages.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

#include "bench/floorratio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<std::pair<std::string, uint32_t>> kRecords = {
    {"pxc", 3}, {"lt", 2}, {"trg", 6}, {"sht", 6}, {"cLut", 11}, {"mt9v022", 40}};

struct Camera
{
    Camera() : chip(8192, 32)
    {
        chip.setImage(sim::MemFsImages::newFormat(8192));
        bus.attach(0, 0x51, chip);
        host.connectI2cDevice(eeprom, 0, 0);
        fs = std::make_unique<KhwMemFileSystem>(eeprom, 12, 2);
        fs->setRootFlags(true, true);
        fs->scan();
        std::mt19937 random(1);
        for (const char* dir : {"cfg2", "cfg3"})
            store(dir, random);
    }

    void store(const std::string& dir, std::mt19937& random)
    {
        for (const auto& [name, size] : kRecords) {
            KuDataBuffer<unsigned char> data(size);
            for (uint32_t i = 0; i < size; ++i)
                data[i] = static_cast<unsigned char>(random());
            auto h = fs->openFile(dir + "/" + name, KuBaseFileSystem::ACCESS_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                                  KuBaseFileSystem::HINT_RANDOM);
            h->write(data);
        } // each close commits
    }

    sim::SimIoManager io;
    sim::I2cBus bus;
    sim::SimI2cHost host{io, bus};
    sim::Eeprom24LC chip;
    KhwMC24LCxx eeprom{KhwMC24LCxx::UNKNOWN_DUALB, 1};
    std::unique_ptr<KhwMemFileSystem> fs;
};

// Bytes of the images that differ: what any writer must write at least.
uint64_t changedBytes(const Bytes& before, const Bytes& after)
{
    uint64_t n = 0;
    for (size_t i = 0; i < before.size(); ++i)
        n += before[i] != after[i];
    return n;
}

// The runs of bytes that differ, each as a chunk of after's bytes at its address.
std::vector<KuMemChunk> changedRuns(const Bytes& before, const Bytes& after)
{
    std::vector<KuMemChunk> runs;
    for (size_t i = 0; i < before.size();) {
        if (before[i] == after[i]) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < before.size() && before[end] != after[end])
            ++end;
        runs.emplace_back(KuDataBuffer<unsigned char>(uint32_t(end - i), after.data() + i), uint32_t(i));
        i = end;
    }
    return runs;
}

void BM_StoreConfiguration(benchmark::State& state)
{
    Camera camera;
    std::mt19937 random(2);
    uint64_t bytes = 0, writes = 0, floor = 0, stores = 0;
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        const Bytes before = camera.chip.getImage();
        camera.chip.resetCounters();
        ratio.work(state, [&] { camera.store("cfg2", random); });
        bytes += camera.chip.getBytesWritten();
        writes += camera.chip.getWriteCount();
        const Bytes& after = camera.chip.getImage();
        floor += changedBytes(before, after);
        ++stores;
        // the same bytes again (the memory does not change), without the file system
        const std::vector<KuMemChunk> runs = changedRuns(before, after);
        ratio.floor([&] {
            for (const KuMemChunk& run : runs)
                camera.eeprom.write(run).checkPending();
        });
    }
    ratio.report(state, "x_direct");
    state.counters["eeprom_bytes"] = benchmark::Counter(double(bytes) / double(stores));
    state.counters["bus_writes"] = benchmark::Counter(double(writes) / double(stores));
    state.counters["floor_bytes"] = benchmark::Counter(double(floor) / double(stores));
    state.counters["x_floor"] = benchmark::Counter(floor ? double(bytes) / double(floor) : 0.0);
}
BENCHMARK(BM_StoreConfiguration)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CommitWithoutChanges(benchmark::State& state)
{
    Camera camera;
    uint64_t bytes = 0, commits = 0;
    for (auto _ : state) {
        camera.chip.resetCounters();
        camera.fs->flush().checkPending();
        bytes += camera.chip.getBytesWritten();
        ++commits;
    }
    state.counters["eeprom_bytes"] = benchmark::Counter(double(bytes) / double(commits));
    if (bytes != 0)
        state.SkipWithError("a commit without changes wrote to the EEPROM");
}
BENCHMARK(BM_CommitWithoutChanges)->Unit(benchmark::kMicrosecond);

// A scan of the root and of every configuration directory, as when a camera is opened.
void BM_ScanFileSystem(benchmark::State& state)
{
    Camera camera;
    zelbench::FloorRatio ratio;
    uint64_t reads = 0;
    KuMemChunk page(KuDataBuffer<unsigned char>(camera.chip.getPageSize()), 0);
    for (auto _ : state) {
        KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        camera.host.connectI2cDevice(eeprom, 0, 0);
        camera.chip.resetCounters();
        ratio.work(state, [&] {
            KhwMemFileSystem fs(eeprom, 12, 2);
            fs.setRootFlags(true, true);
            benchmark::DoNotOptimize(fs.scan());
            std::vector<KuDirEntry> entries;
            for (const char* dir : {"cfg0", "cfg1", "cfg2", "cfg3"})
                fs.listDirectory(entries, dir, "");
            benchmark::DoNotOptimize(entries.size());
        });
        const uint32_t scanReads = camera.chip.getReadCount();
        reads += scanReads;
        ratio.floor([&] {
            for (uint32_t i = 0; i < scanReads; ++i)
                camera.eeprom.read(page).checkPending();
        });
    }
    state.counters["bus_reads"] = benchmark::Counter(double(reads) / double(state.iterations()));
    ratio.report(state, "x_page_reads");
}
BENCHMARK(BM_ScanFileSystem)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
