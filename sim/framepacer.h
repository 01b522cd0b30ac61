#pragma once
// Free-running frames at a sensor's frame period, for the simulated cameras: FramePacer says when
// a frame may begin on the kernel clock, PacerThread polls the stream about once a millisecond so
// that a frame that came due while nothing else happened is sent.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

// Not thread-safe: used under the stream's lock.
class FramePacer
{
public:
    // The first frame may begin at once.
    void restart(int64_t now) { m_nextDue = now; }
    bool isDue(int64_t now) const { return now >= m_nextDue; }
    // A frame begins now (when due): the next is due a period after this one was; a frame begun
    // late moves the ones after it, so that at most one follows at once.
    bool begin(int64_t now, int64_t period)
    {
        if (now < m_nextDue)
            return false;
        m_nextDue = std::max(m_nextDue, now - period) + period;
        return true;
    }
    int64_t nextDue() const { return m_nextDue; }

private:
    int64_t m_nextDue = 0;
};

// Calls poll on a thread of its own about once a millisecond until destroyed; poll decides itself
// whether a frame came due and wakes its stream then.
class PacerThread
{
public:
    explicit PacerThread(std::function<void()> poll) : m_poll(std::move(poll)), m_thread([this] { run(); }) {}
    ~PacerThread()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    PacerThread(const PacerThread&) = delete;
    PacerThread& operator=(const PacerThread&) = delete;

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "simpacer");
        std::unique_lock<std::mutex> g(m_lock);
        while (!m_cv.wait_for(g, std::chrono::milliseconds(1), [this] { return m_stop; })) {
            g.unlock();
            m_poll();
            g.lock();
        }
    }

    std::function<void()> m_poll;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace sim
