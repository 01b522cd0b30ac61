#pragma once
// MemoryFiles: the files in which simulated cameras keep their memories between runs. A camera
// keeps what it acknowledged: its write handler, called on the thread that serves the camera's
// transfers before the write is acknowledged, replaces the file whole with the memory (a
// temporary file beside it, on the disk, renamed over it) at once, so that a process killed at any
// point leaves the file whole, holding the memory as the last acknowledged write left it. A write
// whose file cannot be replaced is not acknowledged: the camera's memory stays as its file holds
// it, as a chip that cannot write. The folder's entry reaching the disk follows on a thread of the
// MemoryFiles once the writes of that file pause (a store is a burst of them, whose renames a sync
// would hold up), at flush and at the end at once; a camera whose MemoryFiles are gone syncs it
// at once.
//
// A run holds the file of each camera it plugged (MemoryFileLock): another run that plugs the
// same camera would load the memory and replace the file at its own writes, undoing this run's.
//
// A failed write or sync is said once per file (until one succeeds): in the log when one is
// running (the program's writes the terminal too), else on standard error.

#include "sim/eeprom24lc.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// A run's hold on a memory file: an exclusive advisory lock (flock) on "<file>.lock" beside it,
// taken without waiting and held for the object's life (the system releases it when the process
// ends, however). The file itself is replaced by renames, which a lock on it would not survive.
// A lock that cannot be had says why: another holds it; the folder takes no new file (a
// read-only folder, where nothing can be stored either); or the lock's path holds no usable lock
// file (a folder, a symbolic link, which is not followed, a file this user may not open).
class MemoryFileLock
{
public:
    enum class eState { HELD, IN_USE, READ_ONLY_FOLDER, UNUSABLE };

    explicit MemoryFileLock(const std::string& path);
    ~MemoryFileLock();
    MemoryFileLock(const MemoryFileLock&) = delete;
    MemoryFileLock& operator=(const MemoryFileLock&) = delete;

    eState state() const { return m_state; }
    // The lock is this object's.
    bool held() const { return m_state == eState::HELD; }
    // Another holds it (another run, or another bus of this process).
    bool inUse() const { return m_state == eState::IN_USE; }
    // Neither: why, a phrase that names the path, such as: the folder "..." is read-only (...).
    const std::string& failure() const { return m_failure; }
    const std::string& lockPath() const { return m_lockPath; }

private:
    std::string m_lockPath;
    int m_fd = -1;
    eState m_state = eState::UNUSABLE;
    std::string m_failure;
};

class MemoryFiles
{
public:
    MemoryFiles();
    // Syncs what is due, then ends the thread.
    ~MemoryFiles();
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    // The write handler of a camera whose memory is kept in the file at path: every write the
    // camera takes replaces the file before the handler returns (else the camera refuses the write,
    // with the handler's words for why: the disk, the folder), its folder's sync follows on the
    // files' thread while they last; the handler holds lock (may be null) for its life.
    static Eeprom24LC::WriteHandler writeHandler(const std::shared_ptr<MemoryFiles>& files, const std::string& path,
                                                 std::shared_ptr<const MemoryFileLock> lock);
    // The write handler of a camera whose memory this run cannot keep (why: a sentence that says
    // so, said at the first write; cause: why in words for the user, the refusal of every write):
    // it refuses every write, as a chip that cannot write.
    static Eeprom24LC::WriteHandler refusingHandler(const std::string& why, const std::string& cause);
    // Returns once every file replaced so far has reached the disk.
    void flush();
    // How long the writes of a file pause before it is synced (100 ms unless set).
    void setQuietTime(std::chrono::milliseconds quiet);

private:
    void run();
    // The file at path is due for the disk.
    void replaced(const std::string& path);

    std::mutex m_lock; // guards the members down to m_stopping
    std::condition_variable m_cv;
    // Files replaced and not yet synced, with the time of each one's last replace: each is synced
    // once its own writes pause.
    std::map<std::string, std::chrono::steady_clock::time_point> m_due;
    std::chrono::milliseconds m_quiet{100};
    size_t m_flushing = 0; // callers of flush waiting
    bool m_syncing = false;
    std::set<std::string> m_failuresTold; // a file whose sync fails is said once, until one succeeds
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace sim
