#include "sim/memoryfiles.h"

#include "foundation/log/kulog.h"
#include "platform/filereplace.h"

#include <cstdio>
#include <exception>
#include <pthread.h>
#include <utility>

namespace sim {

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

void MemoryFiles::written(const std::string& path, const std::vector<uint8_t>& image)
{
    {
        const std::lock_guard<std::mutex> g(m_lock);
        m_due[path] = image;
    }
    m_cv.notify_all();
}

void MemoryFiles::flush()
{
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return m_due.empty() && !m_writing; });
}

size_t MemoryFiles::rewriteCount() const
{
    const std::lock_guard<std::mutex> g(m_lock);
    return m_rewrites;
}

void MemoryFiles::run()
{
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        m_cv.wait(g, [this] { return m_stopping || !m_due.empty(); });
        // Stopping, what is due is still written.
        if (m_due.empty())
            return;
        auto work = m_due.extract(m_due.begin());
        m_writing = true;
        g.unlock();
        std::string failure;
        try {
            platform::replaceFile(work.key(), work.mapped().data(), work.mapped().size(), 0644, "SimUsbBus");
        } catch (const std::exception& e) {
            failure = e.what();
        }
        g.lock();
        m_writing = false;
        ++m_rewrites;
        if (failure.empty()) {
            m_failuresTold.erase(work.key());
        } else if (m_failuresTold.insert(work.key()).second) {
            g.unlock();
            std::fprintf(stderr, "%s\n", failure.c_str());
            kuLogE << failure << KuLogStream::endLine;
            g.lock();
        }
        m_cv.notify_all();
    }
}

} // namespace sim
