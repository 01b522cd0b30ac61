#pragma once
// CPU time and wake-ups of the calling thread, for the per-frame counters of the benchmarks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelbench {

// Microseconds of CPU the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
inline double threadCpuUs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Times the calling thread gave up the CPU of its own accord (blocked or slept): its wake-ups.
inline uint64_t threadWaits()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return uint64_t(usage.ru_nvcsw);
}

// Reads a small /proc file into text (NUL-terminated); false when it cannot be read.
template <size_t N>
bool readProcText(const char* path, char (&text)[N])
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, N - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// Microseconds of CPU the running threads of this process named `name` (/proc/self/task/<tid>/comm)
// have used, summed (schedstat: nanoseconds on the CPU). opendir allocates: call it outside any
// counted allocation window.
inline double namedThreadsCpuUs(const char* name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0.0;
    double total = 0.0;
    const size_t length = std::strlen(name);
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        char path[320];
        char text[64];
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
        if (!readProcText(path, text) || std::strncmp(text, name, length) != 0 || (text[length] != '\n' && text[length]))
            continue;
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", entry->d_name);
        if (readProcText(path, text))
            total += double(std::strtoull(text, nullptr, 10)) / 1e3;
    }
    ::closedir(tasks);
    return total;
}

} // namespace zelbench
