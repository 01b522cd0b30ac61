/*
 * Implements the counter, sleep and thread-id services over the standard steady clock,
 * std::this_thread and gettid. Sleeping first checks an atomic hook that tests may swap at any
 * time. The thread id is cached per thread and reset in a forked child by a pthread_atfork handler
 * registered on first use.
 */
#include "foundation/core/kusystem.h"

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <thread>
#include <unistd.h>

int64_t kuPerformanceCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::atomic<tKuSleepHook> g_sleepHook{nullptr};

} // namespace

void kuSleep(uint32_t milliseconds)
{
    if (const tKuSleepHook hook = g_sleepHook.load(std::memory_order_acquire)) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

tKuSleepHook kuSetSleepHook(tKuSleepHook hook)
{
    return g_sleepHook.exchange(hook, std::memory_order_acq_rel);
}

namespace {

// gettid is a system call; every log line asks for it. A forked child forgets the parent's value.
thread_local constinit uint32_t t_threadId = 0;

void forgetThreadId()
{
    t_threadId = 0;
}

} // namespace

uint32_t kuCurrentThreadId()
{
    if (t_threadId == 0) {
        // The function-local static registers the child handler only once per process, on the
        // first uncached call from any thread.
        static const int registered = pthread_atfork(nullptr, nullptr, &forgetThreadId);
        (void)registered;
        t_threadId = static_cast<uint32_t>(gettid());
    }
    return t_threadId;
}
