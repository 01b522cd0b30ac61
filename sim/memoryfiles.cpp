#include "sim/memoryfiles.h"

#include "foundation/log/kulog.h"
#include "platform/filereplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

// Said once: the program's log writes the terminal as well as its file.
void sayFailure(const std::string& failure)
{
    const KuLog* log = KuLog::get();
    if (log && log->wantsLevel(KULOG_ERROR))
        kuLogE << failure << KuLogStream::endLine;
    else
        std::fprintf(stderr, "%s\n", failure.c_str());
}

} // namespace

MemoryFileLock::MemoryFileLock(const std::string& path) : m_lockPath(path + ".lock")
{
    // (read-only: a lock file that exists is locked on a read-only file system too; not blocking:
    // a pipe in its place would wait for a writer)
    int fd = -1;
    if (const int injected = platform::fileStepError(m_lockPath, platform::eFileStep::LOCK))
        errno = injected;
    else
        fd = ::open(m_lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        const std::string reason = std::strerror(error);
        const std::string quoted = "\"" + m_lockPath + "\"";
        struct stat st;
        const bool exists = ::lstat(m_lockPath.c_str(), &st) == 0;
        if (error == EISDIR || (exists && S_ISDIR(st.st_mode))) {
            m_failure = quoted + " is a folder, not a lock file";
        } else if (error == ELOOP || (exists && S_ISLNK(st.st_mode))) {
            m_failure = quoted + " is a symbolic link, which is not followed to a lock";
        } else if (error == EROFS || (!exists && (error == EACCES || error == EPERM))) {
            // the lock file cannot be made: neither can the memory's
            const size_t slash = path.rfind('/');
            m_state = eState::READ_ONLY_FOLDER;
            m_failure = "the folder \"" + (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
                        "\" is read-only (" + reason + ")";
            return;
        } else {
            m_failure = quoted + " cannot be opened (" + reason + ")";
        }
        return;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            m_state = eState::IN_USE;
        else
            m_failure = "\"" + m_lockPath + "\" cannot be locked (" + std::strerror(errno) + ")";
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_state = eState::HELD;
}

MemoryFileLock::~MemoryFileLock()
{
    // (the lock file stays: removed, a run that opened it before would hold a lock no other sees)
    if (m_fd >= 0)
        ::close(m_fd);
}

MemoryFiles::MemoryFiles() : m_thread([this] {
    pthread_setname_np(pthread_self(), "simmemory");
    run();
})
{
}

MemoryFiles::~MemoryFiles()
{
    {
        const std::lock_guard<std::mutex> g(m_lock);
        m_stopping = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

Eeprom24LC::WriteHandler MemoryFiles::writeHandler(const std::shared_ptr<MemoryFiles>& files, const std::string& path,
                                                  std::shared_ptr<const MemoryFileLock> lock)
{
    const std::weak_ptr<MemoryFiles> weak = files;
    // Called on the thread that serves the camera, one write at a time.
    return [weak, path, lock = std::move(lock), told = false](const std::vector<uint8_t>& image) mutable {
        const std::shared_ptr<MemoryFiles> writer = weak.lock();
        try {
            // Without the files' thread, the disk is waited for here.
            platform::replaceFile(path, image.data(), image.size(), 0644, "SimUsbBus",
                                  writer ? platform::eReplaceSync::LATER : platform::eReplaceSync::NOW);
        } catch (const platform::ReplaceFailure& e) {
            if (!std::exchange(told, true))
                sayFailure(e.what());
            return e.inWords();
        }
        told = false;
        if (writer)
            writer->replaced(path);
        return std::string();
    };
}

Eeprom24LC::WriteHandler MemoryFiles::refusingHandler(const std::string& why, const std::string& cause)
{
    return [why, cause, told = false](const std::vector<uint8_t>&) mutable {
        if (!std::exchange(told, true))
            sayFailure(why);
        return cause;
    };
}

void MemoryFiles::replaced(const std::string& path)
{
    const std::lock_guard<std::mutex> g(m_lock);
    // (the thread, waiting for the pause, need not hear of each write)
    if (m_due.insert_or_assign(path, std::chrono::steady_clock::now()).second && m_due.size() == 1)
        m_cv.notify_all();
}

void MemoryFiles::flush()
{
    std::unique_lock<std::mutex> g(m_lock);
    ++m_flushing;
    m_cv.notify_all();
    m_cv.wait(g, [this] { return m_due.empty() && !m_syncing; });
    --m_flushing;
}

void MemoryFiles::setQuietTime(std::chrono::milliseconds quiet)
{
    {
        const std::lock_guard<std::mutex> g(m_lock);
        m_quiet = quiet;
    }
    m_cv.notify_all();
}

void MemoryFiles::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_cv.wait(g, [this] { return m_stopping || !m_due.empty(); });
        // Stopping, what is due is still synced.
        if (m_due.empty())
            return;
        // The file whose writes paused first; the others' writes do not hold it up.
        const auto next = std::min_element(m_due.begin(), m_due.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        if (!m_stopping && m_flushing == 0) {
            const auto pause = next->second + m_quiet;
            if (std::chrono::steady_clock::now() < pause) {
                m_cv.wait_until(g, pause);
                continue;
            }
        }
        const std::string path = next->first;
        m_due.erase(next);
        m_syncing = true;
        g.unlock();
        std::string failure;
        try {
            platform::syncFolderEntry(path, "SimUsbBus");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        g.lock();
        m_syncing = false;
        if (failure.empty()) {
            m_failuresTold.erase(path);
        } else if (m_failuresTold.insert(path).second) {
            g.unlock();
            sayFailure(failure);
            g.lock();
        }
        m_cv.notify_all();
    }
}

} // namespace sim
