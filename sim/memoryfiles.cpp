#include "sim/memoryfiles.h"

#include "foundation/log/kulog.h"
#include "platform/filereplace.h"

#include <cstdio>
#include <exception>
#include <pthread.h>
#include <utility>

namespace sim {

namespace {

// How long the writes pause before their files are synced.
constexpr std::chrono::milliseconds kQuiet{100};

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

Eeprom24LC::WriteHandler MemoryFiles::writeHandler(const std::shared_ptr<MemoryFiles>& files, const std::string& path)
{
    const std::weak_ptr<MemoryFiles> weak = files;
    // Called on the thread that serves the camera, one write at a time.
    return [weak, path, told = false](const std::vector<uint8_t>& image) mutable {
        const std::shared_ptr<MemoryFiles> writer = weak.lock();
        try {
            // Without the files' thread, the disk is waited for here.
            platform::replaceFile(path, image.data(), image.size(), 0644, "SimUsbBus",
                                  writer ? platform::eReplaceSync::LATER : platform::eReplaceSync::NOW);
        } catch (const std::exception& e) {
            if (!std::exchange(told, true))
                sayFailure(e.what());
            return;
        }
        told = false;
        if (writer)
            writer->replaced(path);
    };
}

void MemoryFiles::replaced(const std::string& path)
{
    const std::lock_guard<std::mutex> g(m_lock);
    m_lastReplaced = std::chrono::steady_clock::now();
    // (the thread, waiting for the pause, need not hear of each write)
    if (m_due.insert(path).second && m_due.size() == 1)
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

void MemoryFiles::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_cv.wait(g, [this] { return m_stopping || !m_due.empty(); });
        // Stopping, what is due is still synced.
        if (m_due.empty())
            return;
        while (!m_stopping && m_flushing == 0) {
            const auto pause = m_lastReplaced + kQuiet;
            if (std::chrono::steady_clock::now() >= pause)
                break;
            m_cv.wait_until(g, pause);
        }
        const std::string path = std::move(m_due.extract(m_due.begin()).value());
        m_syncing = true;
        g.unlock();
        std::string failure;
        try {
            platform::syncFile(path, "SimUsbBus");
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
