// AVI recording.
//
// Chunk rows: appending frames to an AVI file, KmmAviFileMoviListChunk::addChunk (the caller's
// buffer as it is, and a pointer copied into the list's reused buffer) against one plain write(2)
// per frame of the same bytes. Frames of 1280 x 1024 GRAY8 (1.25 MiB) and BGR24 (3.75 MiB) into a
// file in $TMPDIR; the file is cut back every 64 frames outside the timing. Target: addChunk of
// the caller's buffer at >= 90% of the plain write's rate.
//
// Writer rows (aviwriterbench.h): whole recordings through KmmAviWriter beside dd and ffmpeg in
// the same run, and MJPEG frames per second per core beside ffmpeg's encoder.
#include "aviwriterbench.h"

#include "avi/kmmavifilemovilistchunk.h"
#include "avi/kmmavifileriffchunk.h"
#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kufile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kFramesPerFile = 64;

std::string benchPath()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zel_bench_avi_" + std::to_string(getpid()) + ".avi";
}

KuDataBuffer<unsigned char> frame(uint32_t size)
{
    KuDataBuffer<unsigned char> data(size);
    unsigned char* p = data.getPtr();
    for (uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<unsigned char>(i * 31);
    return data;
}

enum class Mode
{
    Buffer,
    Pointer,
};

void BM_AddChunk(benchmark::State& state, Mode mode)
{
    const uint32_t size = uint32_t(state.range(0));
    const KuDataBuffer<unsigned char> data = frame(size);
    const std::string path = benchPath();
    KuFile file(path, KuBaseFileSystem::ACCESS_READ_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                KuBaseFileSystem::HINT_SEQUENTIAL);
    auto riff = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVI "), 0);
    auto* movi = riff->addChild(std::make_unique<KmmAviFileMoviListChunk>());
    riff->write(file);
    uint32_t frames = 0;
    for (auto _ : state) {
        if (frames == kFramesPerFile) {
            state.PauseTiming();
            file.open(path, KuBaseFileSystem::ACCESS_READ_WRITE, KuBaseFileSystem::CREATE_OR_TRUNCATE,
                      KuBaseFileSystem::HINT_SEQUENTIAL);
            riff = std::make_unique<KmmAviFileRiffChunk>(kmmFourCC("AVI "), 0);
            movi = riff->addChild(std::make_unique<KmmAviFileMoviListChunk>());
            riff->write(file);
            frames = 0;
            state.ResumeTiming();
        }
        if (mode == Mode::Buffer)
            benchmark::DoNotOptimize(movi->addChunk(kmmFourCC("00db"), file, data));
        else
            benchmark::DoNotOptimize(movi->addChunk(kmmFourCC("00db"), file, data.getConstPtr(), size));
        ++frames;
    }
    file.close();
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_PlainWrite(benchmark::State& state)
{
    const uint32_t size = uint32_t(state.range(0));
    const KuDataBuffer<unsigned char> data = frame(size);
    const std::string path = benchPath();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    uint32_t frames = 0;
    for (auto _ : state) {
        if (frames == kFramesPerFile) {
            state.PauseTiming();
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
                state.SkipWithError("cannot cut the file back");
            frames = 0;
            state.ResumeTiming();
        }
        if (::write(fd, data.getConstPtr(), size) != ssize_t(size))
            state.SkipWithError("write failed");
        ++frames;
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

constexpr int64_t kGray8 = 1280 * 1024;
constexpr int64_t kBgr24 = 1280 * 1024 * 3;

} // namespace

BENCHMARK(BM_PlainWrite)->Arg(kGray8)->Arg(kBgr24)->UseRealTime();
BENCHMARK_CAPTURE(BM_AddChunk, buffer, Mode::Buffer)->Arg(kGray8)->Arg(kBgr24)->UseRealTime();
BENCHMARK_CAPTURE(BM_AddChunk, pointer, Mode::Pointer)->Arg(kGray8)->Arg(kBgr24)->UseRealTime();
int main(int argc, char** argv)
{
    return zelbench::runBenchmarks(argc, argv, &aviwriterbench::registerAll);
}
