// Cost of a log line: filtered out (no sink takes the level) against written to the file.

#include "foundation/log/kulog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// The process log writes levels 2 and up to a file in a private temporary folder; level 1 reaches
// no sink.
void initLog()
{
    static const bool done = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "kulog-bench-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            std::abort();
        KuLog::instance().init(dir + "/bench.log", 2, 6, 6, false, "", "bench");
        KuLog::instance().enableLevelLetterFormat();
        KuLog::instance().writeFileHeader();
        return true;
    }();
    (void)done;
}

void BM_FilteredInsertionLine(benchmark::State& state)
{
    initLog();
    const std::string name = "camera";
    int i = 0;
    for (auto _ : state)
        kuLogD << "frame " << ++i << " of " << name << " took " << 1.25 << " ms" << KuLogStream::endLine;
}
BENCHMARK(BM_FilteredInsertionLine);

void BM_FilteredPrintf(benchmark::State& state)
{
    initLog();
    int i = 0;
    for (auto _ : state)
        kuLogD.printf("frame %d of %s took %.2f ms", ++i, "camera", 1.25);
}
BENCHMARK(BM_FilteredPrintf);

void BM_DisabledChannelLine(benchmark::State& state)
{
    initLog();
    int i = 0;
    for (auto _ : state)
        kuLogD.channel(1796) << "frame " << ++i << KuLogStream::endLine;
}
BENCHMARK(BM_DisabledChannelLine);

void BM_FileInsertionLine(benchmark::State& state)
{
    initLog();
    const std::string name = "camera";
    int i = 0;
    for (auto _ : state)
        kuLogI << "frame " << ++i << " of " << name << " took " << 1.25 << " ms" << KuLogStream::endLine;
}
BENCHMARK(BM_FileInsertionLine);

void BM_FilePrintf(benchmark::State& state)
{
    initLog();
    int i = 0;
    for (auto _ : state)
        kuLogI.printf("frame %d of %s took %.2f ms", ++i, "camera", 1.25);
}
BENCHMARK(BM_FilePrintf);

// A warning goes to the disk at once (one write per line), so that a killed program keeps it.
void BM_FileWarningLine(benchmark::State& state)
{
    initLog();
    int i = 0;
    for (auto _ : state)
        kuLogW << "frame " << ++i << " of camera took " << 1.25 << " ms" << KuLogStream::endLine;
}
BENCHMARK(BM_FileWarningLine);

} // namespace

BENCHMARK_MAIN();
