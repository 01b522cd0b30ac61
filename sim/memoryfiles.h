#pragma once
// MemoryFiles: the files in which simulated cameras keep their memories between runs. A camera
// keeps what it acknowledged: its write handler, called on the thread that serves the camera's
// transfers before the write is acknowledged, replaces the file whole with the memory (a
// temporary file beside it, renamed over it) at once, so that a process killed at any point leaves
// the file whole, holding the memory as the last acknowledged write left it. The file reaching the
// disk (fsync) follows on a thread of the MemoryFiles once the camera's writes pause (a store is a
// burst of them, whose renames a sync would hold up), at flush and at the end at once; a camera
// whose MemoryFiles are gone writes its file to the disk at once.
//
// A failed write or sync is said once per file (until one succeeds): in the log when one is
// running (the program's writes the terminal too), else on standard error.

#include "sim/eeprom24lc.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
    // Syncs what is due, then ends the thread.
    ~MemoryFiles();
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    // The write handler of a camera whose memory is kept in the file at path: every write the
    // camera takes replaces the file before the handler returns, its sync follows on the files'
    // thread while they last.
    static Eeprom24LC::WriteHandler writeHandler(const std::shared_ptr<MemoryFiles>& files, const std::string& path);
    // Returns once every file replaced so far has reached the disk.
    void flush();

private:
    void run();
    // The file at path is due for the disk.
    void replaced(const std::string& path);

    std::mutex m_lock; // guards the members down to m_stopping
    std::condition_variable m_cv;
    std::set<std::string> m_due; // files replaced and not yet synced
    std::chrono::steady_clock::time_point m_lastReplaced;
    size_t m_flushing = 0; // callers of flush waiting
    bool m_syncing = false;
    std::set<std::string> m_failuresTold; // a file whose sync fails is said once, until one succeeds
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace sim
