#pragma once
// Stopwatch on the performance counter (kusystem.h). Times are milliseconds as double.

#include <cstdint>

class KuTimer
{
public:
    // Reads the frequency and starts running: one interval, start count = now.
    KuTimer();
    virtual ~KuTimer();

    // Running again from now with one interval.
    void start();
    // Freezes the elapsed time at now; no effect when already stopped.
    void stop();
    // Start and stop count = now; one interval when running, none when stopped (the stopped state is
    // kept, so a stopped timer reads 0 ms and its average 0.0 until it is resumed).
    void restart();
    // Continues a stopped timer: one more interval; the stopped time does not count.
    void resume();

    // (stop count when stopped, else now) - start count, in ms.
    double getElapsedMs() const;
    // (counter - start count) in ms for a counter value read earlier; ignores the stopped state.
    double getElapsedMsAt(int64_t counter) const;
    // getElapsedMs per interval, 0.0 when there is no interval.
    double getAverageMs() const;

    int64_t getStartCount() const { return m_startCount; }
    int64_t getFrequency() const { return m_frequency; }

private:
    bool m_stopped;
    uint32_t m_count;
    int64_t m_frequency;
    int64_t m_startCount;
    int64_t m_stopCount;
};
