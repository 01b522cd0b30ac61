/*
 * Every row follows the same path: registerAll registers it to run once with manual time, the row
 * gets its folder from placeDir and its frame count from framesFor, times either KmmAviWriter in
 * this process or an external program through runTool, and reports through setRate or its own
 * counters. writerRow also times each addFrame and then checks the finished file with checkParts,
 * which walks the RIFF parts and compares each against its entry in the 'indx' super index.
 * mjpegRow encodes the same cycled pictures both ways and picks ffmpeg's -q:v by matching bytes
 * per frame. Rows of one place share one folder per process; each row removes it when done, and
 * the next row creates it again.
 */
#pragma once
// Whole recordings through KmmAviWriter, beside other programs doing the same in the same run.
//
// writer/<format>/<place>: ZEL_BENCH_AVI_FRAMES (default 2000) uncompressed ('DIB ') frames of
//   1280 x 1024 GRAY8 or BGR24 from createAviSet to close, into tmpfs (/dev/shm, or
//   $ZEL_BENCH_AVI_TMPFS) and into the build tree's disk (or $ZEL_BENCH_AVI_DISK). Counters: MB/s,
//   the median and the largest time of one addFrame (the largest is a part boundary's when a part
//   close stalls the frame loop), the share of the time the writing thread is busy, and the RIFF
//   parts, checked against the super index after each run (a 2000-frame GRAY8 recording is 2.6 GB:
//   three parts).
// dd/<format>/<place>: dd bs=4M conv=fsync of the same number of bytes from /dev/zero (the writer
//   waits for the disk at close).
// ffmpeg/<format>/<place>: ffmpeg -f rawvideo ... -c:v rawvideo -f avi of as many frames (no sync).
//   Targets: writer >= 0.9 x dd, >= 1.0 x ffmpeg.
// mjpeg/<format>: frames per second per CPU core of 'MJPG' at quality 90 (200 frames of a smooth
//   picture) beside ffmpeg -threads 1 -c:v mjpeg at the -q:v whose frames come closest in size
//   (equal quality by size). Target: >= 1.0 x ffmpeg.
// Frame counts shrink so that a tmpfs file takes at most half the free memory.

#include "avi/kmmaviexception.h"
#include "avi/kmmaviwriter.h"
#include "benchnames.h"
#include "foundation/core/kusystem.h"
#include "image/kipimage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace aviwriterbench {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1024;

// One entry per pixel layout: colorFormat feeds KipImageFormat, ffmpegPixelFormat feeds -pix_fmt,
// and bytesPerPixel sizes frames and raw rows.
struct Format
{
    const char* name;
    uint32_t colorFormat;
    const char* ffmpegPixelFormat;
    uint32_t bytesPerPixel;
};
inline const Format kFormats[] = {
    {"gray8", kip::GRAY_8_BYTE, "gray", 1},
    {"bgr24", kip::BGR_3X8_BYTE, "bgr24", 3},
};

// Bytes of pixels alone, with no pitch padding: gray8 gives 1280 * 1024 = 1,310,720, and bgr24
// gives 3,932,160.
inline uint32_t frameBytes(const Format& f)
{
    return kWidth * kHeight * f.bytesPerPixel;
}

// A variable that is set but empty counts as unset and yields the fallback.
inline std::string env(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The folder of a place, made for this process.
inline std::string placeDir(const std::string& place)
{
    // Without an override, the disk place is the folder of the running executable, read from
    // /proc/self/exe.
    const std::string base = place == "tmpfs" ? env("ZEL_BENCH_AVI_TMPFS", "/dev/shm")
                                              : env("ZEL_BENCH_AVI_DISK", std::filesystem::read_symlink(
                                                                                "/proc/self/exe")
                                                                                .parent_path()
                                                                                .string());
    // The pid keeps two benchmark processes apart; within one process every row of a place gets
    // the same folder.
    const std::string dir = base + "/zel_bench_avi_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

// Scans /proc/meminfo as key and number pairs and returns MemAvailable in bytes; if the key is
// missing it returns 0, which makes framesFor give 0 frames for tmpfs.
inline uint64_t memAvailable()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    while (in >> key >> kb) {
        if (key == "MemAvailable:")
            return kb * 1024;
        // Skips the unit and the rest of the line, so the next read starts at the next key.
        in.ignore(256, '\n');
    }
    return 0;
}

// The frames of a run: the requested count, fewer when the file would not fit.
inline uint32_t framesFor(const Format& f, const std::string& dir, bool inMemory)
{
    uint32_t frames = uint32_t(std::stoul(env("ZEL_BENCH_AVI_FRAMES", "2000")));
    struct statvfs vfs{};
    // Room is the blocks free to unprivileged users times the fragment size; a failed statvfs
    // leaves 0 room and so 0 frames.
    uint64_t room = statvfs(dir.c_str(), &vfs) == 0 ? uint64_t(vfs.f_bavail) * vfs.f_frsize : 0;
    if (inMemory)
        room = std::min(room, memAvailable() / 2);
    // Each frame is budgeted 64 KiB beyond its pixels: with 10 GB of room, gray8 fits
    // 10,000,000,000 / 1,376,256 = 7266 frames, so a request of 2000 stands.
    const uint64_t fit = room / (uint64_t(frameBytes(f)) + 64 * 1024);
    return uint32_t(std::min<uint64_t>(frames, fit));
}

// status stays -1 when the spawn or the wait fails, with both times at 0, and also when the child
// ends without exiting normally.
struct ToolRun
{
    int status = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // user + system of the child
};

// Runs a program (searched in PATH) with its output to /dev/null and waits for it.
inline ToolRun runTool(const std::vector<std::string>& args)
{
    ToolRun r;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout and stderr go to /dev/null, while stdin is inherited, which is why the ffmpeg calls
    // pass -nostdin.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so wall time includes process start-up.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // wait4 returns the usage of this child alone, not the sum over all children reaped so far.
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Asks the shell's command -v, so sh itself must be found in PATH.
inline bool haveTool(const char* name)
{
    return runTool({"sh", "-c", std::string("command -v ") + name}).status == 0;
}

// Counts every thread of this process, so work the encoder does on other threads is included.
inline double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// ---- checking a long recording: its RIFF parts against the super index

inline uint32_t le32(const unsigned char* p)
{
    // Builds the value byte by byte, so it works whatever the host's byte order or the pointer's
    // alignment.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The number of parts, or 0 with the reason in error.
inline uint32_t checkParts(const std::string& path, uint32_t frames, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the recording";
        return 0;
    }
    auto readAt = [fd](uint64_t at, unsigned char* out, size_t n) { return ::pread(fd, out, n, off_t(at)) == ssize_t(n); };
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<uint64_t> starts;
    // Each part header is "RIFF", a 32-bit size and a form type ("AVI " for the first, "AVIX"
    // after it); the next part starts at pos + 8 + size, e.g. a size of 1,000,000,000 at 0 gives
    // 1,000,000,008, and a size pointing past the end fails the next read.
    for (uint64_t pos = 0; pos < size;) {
        unsigned char h[12];
        if (!readAt(pos, h, 12) || std::memcmp(h, "RIFF", 4) != 0 ||
            std::memcmp(h + 8, starts.empty() ? "AVI " : "AVIX", 4) != 0) {
            error = "no RIFF part at " + std::to_string(pos);
            break;
        }
        starts.push_back(pos);
        pos += 8 + uint64_t(le32(h + 4));
    }
    // 'indx' lies in the headers before the first 'movi' list.
    std::vector<unsigned char> head(16384);
    const uint32_t parts = uint32_t(starts.size());
    // Searches only the first 16 KiB of the file; bytes past a shorter file stay zero.
    if (error.empty() && readAt(0, head.data(), std::min<uint64_t>(head.size(), size))) {
        const unsigned char needle[] = {'i', 'n', 'd', 'x'};
        const auto it = std::search(head.begin(), head.end(), std::begin(needle), std::end(needle));
        // At least 32 bytes must follow the tag: the 8-byte chunk header and the 24-byte super
        // index header before the first entry.
        if (it == head.end() || head.end() - it < 32) {
            error = "no super index";
        } else {
            // Skips the chunk header; byte 4 of the body holds the count of entries in use, which
            // must equal the parts found.
            const unsigned char* indx = &*it + 8;
            uint64_t counted = 0;
            if (le32(indx + 4) != parts)
                error = "the super index lists " + std::to_string(le32(indx + 4)) + " of " + std::to_string(parts) +
                        " parts";
            for (uint32_t i = 0; error.empty() && i < parts; ++i) {
                unsigned char e[16];
                unsigned char ix[16];
                // Entries are read from the file, not from head, so a super index reaching past
                // the 16 KiB window still reads; the position is the tag offset + 8 + 24 + 16 per
                // entry.
                if (!readAt(uint64_t(it - head.begin()) + 8 + 24 + 16 * i, e, 16)) {
                    error = "super index beyond the headers";
                    break;
                }
                const uint64_t offset = uint64_t(le32(e)) | uint64_t(le32(e + 4)) << 32;
                const uint64_t end = i + 1 < parts ? starts[i + 1] : size;
                // The entry's 64-bit offset must fall strictly inside part i, point at an 'ix00'
                // chunk, and its last 4 bytes must equal the 32-bit count at byte 12 of that
                // chunk.
                if (offset <= starts[i] || offset >= end || !readAt(offset, ix, 16) || std::memcmp(ix, "ix00", 4) != 0 ||
                    le32(ix + 12) != le32(e + 12))
                    error = "part " + std::to_string(i) + ": its standard index does not match";
                counted += le32(e + 12);
            }
            // The sum equals the frames written only if the counts in the standard indexes add up
            // to that number.
            if (error.empty() && counted != frames)
                error = "the indexes count " + std::to_string(counted) + " frames";
        }
    }
    ::close(fd);
    // Any error turns the result into 0, so a failed check shows 0 in the "parts" counter.
    return error.empty() ? parts : 0;
}

// ---- rows

inline void setRate(benchmark::State& state, uint64_t bytes, double seconds, uint32_t frames)
{
    // Rows run one iteration under manual time, so this time and byte count are those of one run;
    // 2,621,440,000 bytes in 2.0 s report 1310.7 MB/s (decimal megabytes).
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB/s"] = double(bytes) / 1e6 / seconds;
    state.counters["frames"] = frames;
}

// Only the calling thread: time it spends waiting is not counted, so "busy" below 1 means it
// waited.
inline double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline void writerRow(benchmark::State& state, const Format& f, const std::string& place)
{
    const std::string dir = placeDir(place);
    const uint32_t frames = framesFor(f, dir, place == "tmpfs");
    const std::string path = dir + "/writer.avi";
    KipImage image(KipImageFormat(f.colorFormat, kip::VERTICAL_MIRRORED, KuSize<int>(kWidth, kHeight)));
    std::memset(image.getDataBuffer().getPtr(), 0x5A, image.getDataBuffer().getLength());
    // Sized before the loop, so timing a frame never grows the vector.
    std::vector<double> frameSeconds(frames);
    for (auto _ : state) {
        const double cpu = threadCpuSeconds();
        // The timed span covers setCodec, createAviSet and close as well as the frames, so a close
        // that waits for the disk is counted.
        const auto start = std::chrono::steady_clock::now();
        try {
            KmmAviWriter writer;
            writer.setCodec(kmmFourCC("DIB "), KuDataBuffer<unsigned char>(), false);
            writer.createAviSet(path, 0);
            for (uint32_t n = 0; n < frames; ++n) {
                const auto before = std::chrono::steady_clock::now();
                writer.addFrame(image);
                frameSeconds[n] = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            }
            writer.close();
        } catch (const KmmAviException& e) {
            // The break ends the row at once, but the folder is still removed below.
            state.SkipWithError(e.what());
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        setRate(state, uint64_t(frames) * frameBytes(f), seconds, frames);
        // The frame loop's view: the longest frame (a part boundary among them) beside the median.
        std::vector<double> sorted = frameSeconds;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this takes the upper middle: with 2000 frames, sorted[1000].
        state.counters["median_frame_ms"] = sorted.empty() ? 0 : sorted[sorted.size() / 2] * 1000;
        state.counters["max_frame_ms"] = sorted.empty() ? 0 : sorted.back() * 1000;
        // The share of the time the writing thread runs rather than waits.
        state.counters["busy"] = (threadCpuSeconds() - cpu) / seconds;
        std::string error;
        // The check runs after the timing has been recorded, so reading the file back costs
        // nothing in MB/s.
        state.counters["parts"] = checkParts(path, frames, error);
        if (!error.empty())
            state.SkipWithError(error.c_str());
    }
    std::filesystem::remove_all(dir);
}

inline void ddRow(benchmark::State& state, const Format& f, const std::string& place)
{
    const std::string dir = placeDir(place);
    const uint32_t frames = framesFor(f, dir, place == "tmpfs");
    const uint64_t bytes = uint64_t(frames) * frameBytes(f);
    for (auto _ : state) {
        // iflag=count_bytes makes count a byte count, so dd writes exactly the writer's bytes
        // whatever its 4M block size; conv=fsync makes it flush before it exits, so its wall time
        // includes the disk.
        const ToolRun r = runTool({"dd", "if=/dev/zero", "of=" + dir + "/dd.raw", "bs=4M", "iflag=count_bytes",
                                   "count=" + std::to_string(bytes), "conv=fsync"});
        if (r.status != 0) {
            state.SkipWithError("dd failed");
            break;
        }
        setRate(state, bytes, r.wallSeconds, frames);
    }
    std::filesystem::remove_all(dir);
}

inline void ffmpegRow(benchmark::State& state, const Format& f, const std::string& place)
{
    const std::string dir = placeDir(place);
    const uint32_t frames = framesFor(f, dir, place == "tmpfs");
    for (auto _ : state) {
        // /dev/zero never ends, so -frames:v alone stops the input; every pixel is zero.
        const ToolRun r = runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                   f.ffmpegPixelFormat, "-s", "1280x1024", "-i", "/dev/zero", "-frames:v",
                                   std::to_string(frames), "-c:v", "rawvideo", "-f", "avi", dir + "/ffmpeg.avi"});
        if (r.status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        setRate(state, uint64_t(frames) * frameBytes(f), r.wallSeconds, frames);
    }
    std::filesystem::remove_all(dir);
}

// ---- MJPEG

constexpr uint32_t kMjpegFrames = 200;
// The pictures are made once before timing and cycled, so building them is never timed.
constexpr uint32_t kMjpegDistinct = 8; // frames cycled through

// A picture without sharp edges, moving from frame to frame.
inline KipImage smoothImage(const Format& f, uint32_t n)
{
    KipImage image(KipImageFormat(f.colorFormat, kip::VERTICAL_MIRRORED, KuSize<int>(kWidth, kHeight)));
    unsigned char* p = image.getDataBuffer().getPtr();
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < f.bytesPerPixel; ++c)
                p[y * image.getPitch() + x * f.bytesPerPixel + c] =
                    uint8_t(128 + 50 * std::sin((x + 9.0 * n) / (23.0 + 7 * c)) + 40 * std::cos(y / (17.0 + 5 * c)) +
                            ((x * 7 + y * 13 + n) % 5));
    return image;
}

// Bytes per frame of our MJPEG recording of the frames.
inline double ourMjpegFrameBytes(const std::string& path, uint32_t frames)
{
    // Takes the file size less 8192 + 16384 bytes and 16 bytes per frame, divided by the frames;
    // for 200 frames that is 27,776 bytes taken off.
    return double(std::filesystem::file_size(path) - 8192 - 16384 - 16 * frames) / frames;
}

inline void mjpegRow(benchmark::State& state, const Format& f, bool ffmpeg)
{
    const std::string dir = placeDir("tmpfs");
    std::vector<KipImage> images;
    for (uint32_t n = 0; n < kMjpegDistinct; ++n)
        images.push_back(smoothImage(f, n));
    const std::string ours = dir + "/mjpeg.avi";
    auto recordOurs = [&](uint32_t frames) {
        platform::COMPVARS cv;
        cv.dwFlags = platform::ICMF_COMPVARS_VALID;
        cv.fccHandler = kmmFourCC("MJPG");
        cv.lQ = 9000;
        std::vector<unsigned char> block(platform::COMPVARS::kSize);
        cv.write(block.data());
        KmmAviWriter writer;
        writer.setCodec(kmmFourCC("MJPG"), KuDataBuffer<unsigned char>(uint32_t(block.size()), block.data()), true);
        writer.createAviSet(ours, 0);
        for (uint32_t n = 0; n < frames; ++n)
            writer.addFrame(images[n % kMjpegDistinct]);
        writer.close();
    };
    for (auto _ : state) {
        if (!ffmpeg) {
            // Process CPU time, so fps_per_core counts every thread the encoder uses: 200 frames
            // in 4 CPU seconds give 50.
            const double cpu = processCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            try {
                recordOurs(kMjpegFrames);
            } catch (const KmmAviException& e) {
                state.SkipWithError(e.what());
                break;
            }
            const double used = processCpuSeconds() - cpu;
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            state.counters["fps_per_core"] = kMjpegFrames / used;
            state.counters["bytes_per_frame"] = ourMjpegFrameBytes(ours, kMjpegFrames);
            continue;
        }
        // The same pictures as ffmpeg's input, top row first, cycled as ours are.
        recordOurs(kMjpegDistinct);
        const double target = ourMjpegFrameBytes(ours, kMjpegDistinct);
        const std::string raw = dir + "/frames.raw";
        {
            std::ofstream out(raw, std::ios::binary);
            // The images are VERTICAL_MIRRORED, so picture row y is buffer row kHeight - 1 - y;
            // each row is cut to kWidth * bytesPerPixel, dropping pitch padding.
            for (const KipImage& image : images)
                for (uint32_t y = 0; y < kHeight; ++y)
                    out.write(reinterpret_cast<const char*>(image.getDataBuffer().getConstPtr()) +
                                  uint64_t(kHeight - 1 - y) * image.getPitch(),
                              std::streamsize(kWidth * f.bytesPerPixel));
        }
        auto encode = [&](int q, uint32_t frames) {
            // -stream_loop -1 repeats the eight raw frames without end and -frames:v caps the
            // output; -threads 1 appears before the input and before the output so that both
            // decoding and encoding run on one thread.
            return runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1", "-stream_loop", "-1", "-f",
                            "rawvideo", "-pix_fmt", f.ffmpegPixelFormat, "-s", "1280x1024", "-i", raw, "-frames:v",
                            std::to_string(frames), "-threads", "1", "-c:v", "mjpeg", "-qmin", "1", "-q:v", std::to_string(q),
                            "-f", "avi", dir + "/ffmpeg.avi"});
        };
        // -q:v whose frames come closest to ours in size.
        int best = 1;
        double bestGap = 1e300;
        double bestBytes = 0;
        // Tries scales 1 to 8 on eight frames and stops at the first failing run; on a tie the
        // lower scale stays, and if scale 1 fails, best stays 1 with bestBytes 0.
        for (int q = 1; q <= 8; ++q) {
            if (encode(q, kMjpegDistinct).status != 0)
                break;
            const double bytes = double(std::filesystem::file_size(dir + "/ffmpeg.avi")) / kMjpegDistinct;
            if (std::abs(bytes - target) < bestGap) {
                bestGap = std::abs(bytes - target);
                best = q;
                bestBytes = bytes;
            }
        }
        const ToolRun r = encode(best, kMjpegFrames);
        if (r.status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(r.wallSeconds);
        // cpuSeconds is the child's user plus system time over all its threads.
        state.counters["fps_per_core"] = kMjpegFrames / r.cpuSeconds;
        state.counters["bytes_per_frame"] = bestBytes;
        state.counters["qscale"] = best;
    }
    std::filesystem::remove_all(dir);
}

inline void registerAll()
{
    using zelbench::name;
    // Writer rows are always registered; dd and ffmpeg rows only when both programs are found.
    const bool tools = haveTool("ffmpeg") && haveTool("dd");
    for (const char* place : {"tmpfs", "disk"}) {
        for (const Format& f : kFormats) {
            // place points to a string literal and f into kFormats, both of static storage, so the
            // captured pointer and reference stay valid until the row runs.
            benchmark::RegisterBenchmark(name({"writer", f.name, place}).c_str(),
                                         [&f, place](benchmark::State& s) { writerRow(s, f, place); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            if (!tools)
                continue;
            benchmark::RegisterBenchmark(name({"dd", f.name, place}).c_str(),
                                         [&f, place](benchmark::State& s) { ddRow(s, f, place); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(name({"ffmpeg", f.name, place}).c_str(),
                                         [&f, place](benchmark::State& s) { ffmpegRow(s, f, place); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const Format& f : kFormats) {
        // MJPEG rows always write into the tmpfs place, whatever the place loops above cover.
        benchmark::RegisterBenchmark(name({"mjpeg", f.name, "writer"}).c_str(),
                                     [&f](benchmark::State& s) { mjpegRow(s, f, false); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        if (tools)
            benchmark::RegisterBenchmark(name({"mjpeg", f.name, "ffmpeg"}).c_str(),
                                         [&f](benchmark::State& s) { mjpegRow(s, f, true); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
}

} // namespace aviwriterbench
