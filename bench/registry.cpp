// Registry stand-in: parsing a file of many keys (lookups are hashed, so parsing is linear) and
// a query of a file that did not change (answered from the parsed file kept in memory).
#include "platform/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string manyKeys(int keys)
{
    std::string text;
    for (int i = 0; i < keys; ++i)
        text += "[Software\\Zelbart\\K" + std::to_string(i) + "]\nV = dword:0x0000000" + std::to_string(i % 10) + "\n";
    return text;
}

void parse(benchmark::State& state)
{
    const std::string text = manyKeys(int(state.range(0)));
    for (auto _ : state) {
        const platform::Registry reg = platform::Registry::parse(text);
        benchmark::DoNotOptimize(reg.find("Software\\Zelbart\\K7", "V"));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(parse)->Arg(200)->Arg(20000)->Unit(benchmark::kMillisecond);

void queryUnchangedFile(benchmark::State& state)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zel_bench_registry";
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "hkcu.reg", std::ios::binary);
        out << manyKeys(int(state.range(0)));
    }
    // an old file: queries may trust the kept copy at once
    std::filesystem::last_write_time(dir / "hkcu.reg", std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    setenv("ZELBART_REGISTRY_DIR", dir.c_str(), 1);
    benchmark::DoNotOptimize(platform::queryRegistryValue(platform::RegistryRoot::CurrentUser, "Software\\Zelbart\\K1", "V"));
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::queryRegistryValue(platform::RegistryRoot::CurrentUser, "Software\\Zelbart\\K1", "V"));
    std::filesystem::remove_all(dir);
}
BENCHMARK(queryUnchangedFile)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
