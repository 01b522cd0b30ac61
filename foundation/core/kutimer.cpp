/*
 * Implements the stopwatch by storing raw counter values and converting a difference to
 * milliseconds only when it is read. Resuming shifts the start count forward by the stopped span,
 * so elapsed time leaves out pauses without a separate accumulator, and the interval count divides
 * it for the average.
 */
#include "foundation/core/kutimer.h"

#include "foundation/core/kusystem.h"

KuTimer::KuTimer()
    : m_stopped(false), m_count(1), m_frequency(kuPerformanceFrequency()),
      m_startCount(kuPerformanceCounter()), m_stopCount(m_startCount)
{
}

KuTimer::~KuTimer() = default;

void KuTimer::start()
{
    m_stopped = false;
    m_count = 1;
    m_startCount = kuPerformanceCounter();
}

void KuTimer::stop()
{
    if (!m_stopped) {
        m_stopCount = kuPerformanceCounter();
        m_stopped = true;
    }
}

void KuTimer::restart()
{
    m_startCount = m_stopCount = kuPerformanceCounter();
    m_count = m_stopped ? 0 : 1;
}

void KuTimer::resume()
{
    if (m_stopped) {
        const int64_t now = kuPerformanceCounter();
        // Example: started at 100 and stopped at 300 reads 200 ticks; resumed at 1000, the start
        // becomes 800, so at 1100 it reads 300 ticks.
        m_startCount += now - m_stopCount;
        ++m_count;
        m_stopped = false;
    }
}

double KuTimer::getElapsedMs() const
{
    const int64_t end = m_stopped ? m_stopCount : kuPerformanceCounter();
    return static_cast<double>(end - m_startCount) * 1000.0 / static_cast<double>(m_frequency);
}

double KuTimer::getElapsedMsAt(int64_t counter) const
{
    return static_cast<double>(counter - m_startCount) * 1000.0 / static_cast<double>(m_frequency);
}

double KuTimer::getAverageMs() const
{
    if (m_count == 0)
        return 0.0;
    return getElapsedMs() / static_cast<double>(m_count);
}
