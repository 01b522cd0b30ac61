// Storing one configuration into a camera's EEPROM through the memory file system: an 8 KB
// simulated 24LC64 holding "FW", "SIZE" and cfg0..cfg3; six record files of 2 to 40 bytes are
// written into cfg2 (each closed handle commits, as the configuration manager's store does).
// Counters per store: EEPROM data bytes written, bus writes, and bytes over the floor (the record
// bytes that changed plus the headers that must change). Target: within 2x the floor; a commit
// without changes writes nothing.
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfilesystem.h"
#include "sim/eeprom24lc.h"
#include "sim/memfsimages.h"
#include "sim/simi2chost.h"
#include "sim/simiomanager.h"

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

void BM_StoreConfiguration(benchmark::State& state)
{
    Camera camera;
    std::mt19937 random(2);
    uint64_t bytes = 0, writes = 0, floor = 0, stores = 0;
    for (auto _ : state) {
        const Bytes before = camera.chip.getImage();
        camera.chip.resetCounters();
        camera.store("cfg2", random);
        bytes += camera.chip.getBytesWritten();
        writes += camera.chip.getWriteCount();
        floor += changedBytes(before, camera.chip.getImage());
        ++stores;
    }
    state.counters["eeprom_bytes"] = benchmark::Counter(double(bytes) / double(stores));
    state.counters["bus_writes"] = benchmark::Counter(double(writes) / double(stores));
    state.counters["floor_bytes"] = benchmark::Counter(double(floor) / double(stores));
    state.counters["x_floor"] = benchmark::Counter(floor ? double(bytes) / double(floor) : 0.0);
}
BENCHMARK(BM_StoreConfiguration)->Unit(benchmark::kMicrosecond);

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
    for (auto _ : state) {
        KhwMC24LCxx eeprom(KhwMC24LCxx::UNKNOWN_DUALB, 1);
        camera.host.connectI2cDevice(eeprom, 0, 0);
        KhwMemFileSystem fs(eeprom, 12, 2);
        fs.setRootFlags(true, true);
        benchmark::DoNotOptimize(fs.scan());
        std::vector<KuDirEntry> entries;
        for (const char* dir : {"cfg0", "cfg1", "cfg2", "cfg3"})
            fs.listDirectory(entries, dir, "");
        benchmark::DoNotOptimize(entries.size());
    }
}
BENCHMARK(BM_ScanFileSystem)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
