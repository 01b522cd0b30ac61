#pragma once
// MemoryFiles: the files in which simulated cameras keep their memories between runs, written on a
// thread of their own. A camera's write handler (on the thread that serves its transfers) hands
// over a copy of the memory and returns; the thread replaces each file whole
// (platform::replaceFile) with the latest memory handed over for it. Writes in between are not
// written on their own: the file always holds the memory as one of the writes left it, so that a
// kill is a power cut after some write, and the cameras are not held up by the disk.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class MemoryFiles
{
public:
    MemoryFiles();
    // Writes what is due, then ends the thread.
    ~MemoryFiles();
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    // The memory is due for the file at path (any thread).
    void written(const std::string& path, const std::vector<uint8_t>& image);
    // Returns once every memory handed over so far is in its file.
    void flush();
    // Files replaced so far.
    size_t rewriteCount() const;

private:
    void run();

    mutable std::mutex m_lock; // guards the members down to m_stopping
    std::condition_variable m_cv;
    std::map<std::string, std::vector<uint8_t>> m_due; // the latest memory of each file not yet written
    bool m_writing = false;
    size_t m_rewrites = 0;
    std::set<std::string> m_failuresTold; // a failing file is said once, until a write succeeds
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace sim
