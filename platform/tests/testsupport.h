#pragma once
// Small helpers the tests of several libraries share: a temporary folder, scoped environment, waits
// for an event bounded only by a guard against a hang, and a call that must not hang.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeltest {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zeltest-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The source tree, for tests that run its scripts: ZEL_SOURCE_DIR (ctest sets it), else the tree
// the test program was configured from, named by the CMakeCache.txt of the build tree that holds
// the program (so a test program run by hand finds it too); empty when neither is there.
inline std::string sourceDir()
{
    if (const char* dir = std::getenv("ZEL_SOURCE_DIR"); dir && *dir)
        return dir;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (; !error && !folder.empty(); folder = folder.parent_path()) {
        std::ifstream cache(folder / "CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);)
            if (line.compare(0, key.size(), key) == 0)
                return line.substr(key.size());
        if (folder == folder.root_path())
            break;
    }
    return std::string();
}

// This process's threads (the caller's included): id and name (/proc/self/task/<id>/comm).
struct ThreadEntry
{
    std::string id;
    std::string name;
};
inline std::vector<ThreadEntry> processThreads()
{
    std::vector<ThreadEntry> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        ThreadEntry entry{task.path().filename().string(), std::string()};
        std::getline(comm, entry.name);
        threads.push_back(std::move(entry));
    }
    return threads;
}
inline int threadsNamed(const std::string& name)
{
    const std::vector<ThreadEntry> threads = processThreads();
    return int(std::count_if(threads.begin(), threads.end(), [&](const ThreadEntry& t) { return t.name == name; }));
}

// The bound of a test's wait for the event it checks: only a guard against a hang, never part of
// what is tested (a loaded machine or the thread sanitizer slows a run many times over).
inline constexpr std::chrono::seconds HANG_GUARD{120};
// The same in milliseconds; also the bound of passes of a loop that sleeps 1 ms or more each pass.
inline constexpr int HANG_GUARD_MS = 120000;

// Polls `condition` until it holds; false only when `limit` passed without it holding. The pause
// between polls grows from 1 ms to 16 ms, so that a long wait costs a shared machine little.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = HANG_GUARD)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return true;
}

// Runs `call` on a thread of its own; true when it returned within `limit`. A call that does not
// is left running (detached), so that its test fails instead of hanging with it.
template <class Call>
bool returnsWithin(std::chrono::milliseconds limit, Call call)
{
    std::packaged_task<void()> task(std::move(call));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        runner.detach();
        return false;
    }
    runner.join();
    done.get();
    return true;
}

} // namespace zeltest
