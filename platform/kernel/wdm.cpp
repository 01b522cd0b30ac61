/*
 * Provides user-space versions of Windows kernel driver routines: IRQL is a per-thread variable,
 * spin locks are atomics, and events and mutexes share one process-wide mutex and condition
 * variable that every blocking wait sleeps on. Pool blocks, request packets, descriptor lists,
 * work items and device objects are counted, and a failure budget lets callers make chosen
 * allocations or mappings fail. IoCallDriver walks a request's stack locations down and
 * IoCompleteRequest walks them back up, ending in an IoManagerCompletion hook that built and power
 * requests use to free themselves and notify the requester. Time comes from a replaceable
 * KernelClock: under a VirtualClock, timed waits and one-second timer ticks move only when advance
 * is called, otherwise a real thread ticks. endSystemThreads drains both work queues, then joins
 * their threads and the timer thread.
 */
#include "platform/kernel/wdm.h"

#include "platform/deviceinterfacetable.h"
#include "platform/deviceio/devicenames.h"
#include "platform/kernel/kernelclock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Per-thread IRQL; each new thread starts at PASSIVE_LEVEL, and the raise, lower and spin-lock
// routines check and update it.
thread_local KIRQL t_irql = PASSIVE_LEVEL;

uint64_t currentThreadId()
{
    // The kernel thread id is fetched once per thread and cached; mutex ownership and IRP thread
    // fields compare against it.
    static thread_local const uint64_t id = uint64_t(syscall(SYS_gettid));
    return id;
}

int64_t steadyNs()
{
    // Nanoseconds on the steady clock's own epoch, so a value can be turned straight back into a
    // steady_clock time_point for wait_until.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- the dispatcher: one lock and condition for every wait, as the kernel's dispatcher lock.
// Setters skip the lock while nobody waits (sequentially consistent waiter count against the
// signal state: either the setter sees the waiter, or the waiter sees the signal).

struct Dispatcher
{
    std::mutex lock;
    std::condition_variable cv;
    std::atomic<int> waiters{0};

    void wake()
    {
        // Taking and dropping the lock before notifying means a waiter that found the object
        // unsignaled under the lock is already inside wait when the notify comes, so the wake is
        // not lost.
        if (waiters.load() > 0) {
            { std::lock_guard<std::mutex> g(lock); }
            cv.notify_all();
        }
    }
};

Dispatcher& dispatcher()
{
    static Dispatcher d;
    return d;
}

// ---- the kernel clock

class SteadyKernelClock : public KernelClock
{
public:
    // The real clock reports steady-clock nanoseconds, the same scale as timed-wait deadlines.
    int64_t now() const override { return steadyNs(); }
    bool isVirtual() const override { return false; }
};

std::mutex g_clockLock;
std::shared_ptr<KernelClock>& clockSlot()
{
    // The slot starts with a real clock; install replaces it under g_clockLock and current hands
    // out a shared copy.
    static std::shared_ptr<KernelClock> clock = std::make_shared<SteadyKernelClock>();
    return clock;
}

// ---- pool accounting

struct PoolHeader
{
    // Each pool block is preceded by this header, which holds the tag it is counted under, a
    // marker checked on free, and the requested size.
    uint32_t tag;
    uint32_t magic;
    uint64_t bytes;
};
// Sixteen bytes keeps the caller's block at the same 16-byte alignment that malloc gives the
// header.
static_assert(sizeof(PoolHeader) == 16);
constexpr uint32_t kPoolMagic = 0x6C6F6F50; // "Pool"

struct PoolCounts
{
    // Live blocks and bytes per tag, raised on allocation and lowered on free under g_poolLock.
    int64_t blocks = 0;
    int64_t bytes = 0;
};
std::mutex g_poolLock;
std::unordered_map<ULONG, PoolCounts>& poolCounts()
{
    static std::unordered_map<ULONG, PoolCounts> counts;
    return counts;
}
// Failure budget: -1 lets every allocation through, 0 fails every allocation, and n above zero
// lets n more succeed before all later ones fail.
std::atomic<int64_t> g_poolFailAfter{-1};
// Number of upcoming mappings that fail; it counts down to zero, after which mappings succeed
// again.
std::atomic<int> g_mdlFailMappings{0};

// Takes one allocation from the failure budget; false when this allocation must fail.
bool allocationAllowed()
{
    // The compare-exchange loop takes exactly one unit even when threads race. Example: after
    // poolFailAfter(2), the first two calls move 2 to 1 and 1 to 0 and return true, and every
    // later call reads 0 and returns false.
    int64_t n = g_poolFailAfter.load();
    while (n > 0 && !g_poolFailAfter.compare_exchange_weak(n, n - 1)) {
    }
    return n != 0;
}

std::atomic<int64_t> g_liveIrps{0};
std::atomic<int64_t> g_liveDevices{0};
std::atomic<int64_t> g_startNextPowerIrps{0};

// The global cancel spin lock taken by IoAcquireCancelSpinLock and IoCancelIrp.
KSPIN_LOCK g_cancelLock;

// ---- the one-second timer service

struct TimerService
{
    std::mutex listLock;
    // The timers of all devices; entries are added by IoInitializeTimer and removed only when the
    // device is freed.
    std::vector<IO_TIMER*> timers;
    // A recursive mutex, so a timer routine running inside tick can call routines that take it
    // again on the same thread.
    std::recursive_mutex tickLock; // held while routines run; IoStopTimer waits for it
    std::mutex threadLock;
    std::condition_variable threadCv;
    std::thread thread; // the running thread, not yet asked to end
    // Threads are numbered from 1 as they start; endThread asks every thread up to endedThrough to
    // end, so that a timer started while an end runs keeps a thread of its own.
    uint64_t started = 0;
    uint64_t endedThrough = 0;

    ~TimerService() { endThread(); }

    // Joins the thread; the next start of a timer starts another.
    void endThread()
    {
        std::thread ending;
        {
            std::lock_guard<std::mutex> g(threadLock);
            endedThrough = started;
            // Moving the thread out under the lock lets a later ensureRealThread start a new one
            // at once, while this call joins the old one outside the lock.
            ending = std::move(thread);
        }
        threadCv.notify_all();
        if (ending.joinable())
            ending.join();
    }

    void tick();
    void ensureRealThread();
};

TimerService& timerService()
{
    static TimerService service;
    return service;
}

// ---- work queues: a few system threads per queue type

struct WorkQueue
{
    std::mutex lock;
    std::condition_variable cv;
    std::condition_variable idleCv;
    std::condition_variable joinedCv;
    std::deque<IO_WORKITEM*> items;
    // Threads are moved out of this list by endThreads before joining, so a thread is joined by
    // only one caller.
    std::vector<std::thread> threads; // started and not yet joined
    int alive = 0;   // threads inside run()
    int running = 0; // items being run
    int ending = 0;  // endThreads calls under way: a thread leaves once the queue is empty
    int joins = 0;   // endThreads calls joining threads they took from the list

    ~WorkQueue() { endThreads(); }

    // Joins the threads once the queue is empty; items queued meanwhile run first, on the threads
    // that are ending or on new ones, which are joined too. The next item queued later starts them
    // again. Calls at once all return when every thread is joined, whichever of them joins it.
    void endThreads()
    {
        std::unique_lock<std::mutex> g(lock);
        // While ending is above zero, run lets a thread leave as soon as the queue is empty.
        ++ending;
        for (;;) {
            // New threads can be started by push while a join is under way, so the loop keeps
            // joining until no thread is left in the list and no other caller is still joining.
            if (!threads.empty()) {
                std::vector<std::thread> joining;
                joining.swap(threads);
                ++joins;
                g.unlock();
                cv.notify_all();
                for (auto& t : joining)
                    t.join();
                g.lock();
                --joins;
                joinedCv.notify_all();
            } else if (joins > 0) {
                // Another caller is joining threads it took; wait for it so this call too returns
                // only after every thread is joined.
                joinedCv.wait(g);
            } else {
                break;
            }
        }
        --ending;
    }
    void push(IO_WORKITEM* item);
    void run();
    void waitIdle()
    {
        std::unique_lock<std::mutex> g(lock);
        // Idle means nothing queued and nothing running; a routine that queues another item keeps
        // the queue busy until that item has run too.
        idleCv.wait(g, [&] { return items.empty() && running == 0; });
    }
};

WorkQueue& workQueue(WORK_QUEUE_TYPE type)
{
    static WorkQueue critical;
    static WorkQueue delayed;
    // Any type other than CriticalWorkQueue goes to the delayed queue.
    return type == CriticalWorkQueue ? critical : delayed;
}

} // namespace

struct IO_TIMER
{
    DEVICE_OBJECT* DeviceObject = nullptr;
    PIO_TIMER_ROUTINE Routine = nullptr;
    PVOID Context = nullptr;
    // Atomic because IoStartTimer and IoStopTimer change it while the timer thread reads it in
    // tick.
    std::atomic<bool> Started{false};
};

struct IO_WORKITEM
{
    DEVICE_OBJECT* DeviceObject = nullptr;
    PIO_WORKITEM_ROUTINE Routine = nullptr;
    PVOID Context = nullptr;
};

// ======== IRQL

KIRQL KeGetCurrentIrql() { return t_irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql)
{
    // Raising to a lower level is a bug check, as is lowering to a higher one below.
    if (newIrql < t_irql)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, newIrql, t_irql, 0, 1);
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    if (newIrql > t_irql)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, newIrql, t_irql, 0, 2);
    t_irql = newIrql;
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    std::fprintf(stderr, "KeBugCheckEx: bug check 0x%X (0x%zX, 0x%zX, 0x%zX, 0x%zX)\n", code,
                 size_t(p1), size_t(p2), size_t(p3), size_t(p4));
    std::fflush(stderr);
    // A bug check ends the process after the code and parameters are written to stderr.
    std::abort();
}

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency)
{
    if (frequency)
        frequency->QuadPart = 1000000000;
    LARGE_INTEGER now;
    now.QuadPart = steadyNs();
    return now;
}

// ======== interlocked

LONG InterlockedIncrement(LONG* target) { return std::atomic_ref<LONG>(*target).fetch_add(1) + 1; }
LONG InterlockedDecrement(LONG* target) { return std::atomic_ref<LONG>(*target).fetch_sub(1) - 1; }
LONG InterlockedExchange(LONG* target, LONG value)
{
    return std::atomic_ref<LONG>(*target).exchange(value);
}
LONG InterlockedExchangeAdd(LONG* target, LONG value)
{
    return std::atomic_ref<LONG>(*target).fetch_add(value);
}
LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand)
{
    // On failure compare_exchange_strong stores the current value into comparand, and on success
    // comparand already equals it, so either way the value before the call is returned.
    std::atomic_ref<LONG>(*target).compare_exchange_strong(comparand, exchange);
    return comparand;
}
PVOID InterlockedExchangePointer(PVOID* target, PVOID value)
{
    return std::atomic_ref<PVOID>(*target).exchange(value);
}

// ======== spin locks

void KeInitializeSpinLock(KSPIN_LOCK* lock) { lock->Locked.store(0); }

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock)
{
    // Acquiring at DPC level requires the caller to have raised to DISPATCH_LEVEL first.
    if (t_irql < DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, DISPATCH_LEVEL, ULONG_PTR(lock), 3);
    // Threads here can be preempted while holding the lock: spin briefly, then yield.
    for (int spins = 0; lock->Locked.exchange(1, std::memory_order_acquire); ++spins) {
        while (lock->Locked.load(std::memory_order_relaxed)) {
            if (++spins > 64)
                std::this_thread::yield();
        }
    }
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { lock->Locked.store(0, std::memory_order_release); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql)
{
    // Raising first makes the holder run at DISPATCH_LEVEL, where blocking waits bug check, and
    // stores the level to restore in oldIrql.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql)
{
    // Release before lowering, the reverse of acquisition.
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(oldIrql);
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

// ======== dispatcher objects

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? eDispatcherType::NOTIFICATION_EVENT
                                                   : eDispatcherType::SYNCHRONIZATION_EVENT;
    // Any nonzero state counts as signaled and is stored as 1.
    event->Header.SignalState.store(state ? 1 : 0);
}

LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN)
{
    // Only a change from unsignaled to signaled wakes waiters; setting an event that is already
    // signaled wakes nobody.
    LONG previous = event->Header.SignalState.exchange(1);
    if (previous == 0)
        dispatcher().wake();
    return previous;
}

// Unlike KeClearEvent, this returns the state before the reset.
LONG KeResetEvent(KEVENT* event) { return event->Header.SignalState.exchange(0); }
void KeClearEvent(KEVENT* event) { event->Header.SignalState.store(0); }
LONG KeReadStateEvent(KEVENT* event) { return event->Header.SignalState.load(); }

void KeInitializeMutex(KMUTEX* mutex, ULONG)
{
    mutex->Header.Type = eDispatcherType::MUTEX;
    // A signal state of 1 means the mutex is free; ownership is the thread id plus a recursion
    // count.
    mutex->Header.SignalState.store(1);
    mutex->OwnerThread.store(0);
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN)
{
    // Only the owning thread may release.
    if (mutex->OwnerThread.load() != currentThreadId())
        KeBugCheckEx(0x39 /* mutex not owned */, ULONG_PTR(mutex), 0, 0, 0);
    // The state read here is 0 while the mutex is held, so a release by the owner returns 0.
    LONG previous = mutex->Header.SignalState.load();
    // Each acquisition by the owner raises Recursion, so the mutex is freed and waiters woken only
    // by the release matching the first acquisition.
    if (--mutex->Recursion == 0) {
        mutex->OwnerThread.store(0);
        mutex->Header.SignalState.store(1);
        dispatcher().wake();
    }
    return previous;
}

void ExInitializeFastMutex(FAST_MUTEX* mutex) { KeInitializeMutex(&mutex->Mutex, 0); }

void ExAcquireFastMutex(FAST_MUTEX* mutex)
{
    KIRQL old;
    // The level is raised before waiting, and the old level is stored only once the mutex is held,
    // since only the owner writes OldIrql.
    KeRaiseIrql(APC_LEVEL, &old);
    if (mutex->Mutex.OwnerThread.load() == currentThreadId())
        KeBugCheckEx(0x39, ULONG_PTR(mutex), 1, 0, 0); // fast mutexes are not recursive
    KeWaitForSingleObject(&mutex->Mutex, Executive, KernelMode, FALSE, nullptr);
    mutex->OldIrql = old;
}

void ExReleaseFastMutex(FAST_MUTEX* mutex)
{
    // Read before releasing, because once the mutex is free another thread may acquire it and
    // overwrite OldIrql.
    KIRQL old = mutex->OldIrql;
    KeReleaseMutex(&mutex->Mutex, FALSE);
    KeLowerIrql(old);
}

namespace {

bool tryAcquire(DISPATCHER_HEADER* header)
{
    // Tries once to satisfy a wait without blocking; for synchronization events and mutexes a
    // success also consumes the signal.
    switch (header->Type) {
    case eDispatcherType::NOTIFICATION_EVENT:
        // A notification event stays signaled, so every waiter is released until it is reset.
        return header->SignalState.load() != 0;
    case eDispatcherType::SYNCHRONIZATION_EVENT: {
        LONG one = 1;
        // Synchronization events reset themselves: the compare-exchange lets exactly one waiter
        // turn 1 into 0.
        return header->SignalState.compare_exchange_strong(one, 0);
    }
    case eDispatcherType::MUTEX: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        // A mutex already held by this thread is acquired again at once by raising the recursion
        // count.
        if (mutex->OwnerThread.load() == currentThreadId()) {
            ++mutex->Recursion;
            return true;
        }
        LONG one = 1;
        if (header->SignalState.compare_exchange_strong(one, 0)) {
            mutex->OwnerThread.store(currentThreadId());
            mutex->Recursion = 1;
            return true;
        }
        return false;
    }
    case eDispatcherType::NONE:
        break;
    }
    // A header whose type is NONE was never initialized as an event or mutex.
    KeBugCheckEx(0x0A, ULONG_PTR(header), 0, 0, 4); // not a dispatcher object
}

} // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               LARGE_INTEGER* timeout)
{
    auto* header = reinterpret_cast<DISPATCHER_HEADER*>(object);
    // A zero timeout only polls, which is allowed at DISPATCH_LEVEL; any wait that can block is
    // not.
    bool polling = timeout && timeout->QuadPart == 0;
    if (!polling && t_irql >= DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, ULONG_PTR(object), 0, 5);
    // The fast path tries without the dispatcher lock; it is tried again under the lock below
    // before sleeping.
    if (tryAcquire(header))
        return STATUS_SUCCESS;
    if (polling)
        return STATUS_TIMEOUT;

    std::shared_ptr<KernelClock> clock = KernelClock::current();
    bool limited = timeout != nullptr;
    int64_t deadline = 0;
    // Timeouts are in 100-nanosecond units: a negative value is relative to now and a positive one
    // absolute. Example: -10000000 gives now plus 10^9 ns, one second later.
    if (limited)
        deadline = timeout->QuadPart < 0 ? clock->now() - timeout->QuadPart * 100
                                         : timeout->QuadPart * 100;

    Dispatcher& d = dispatcher();
    std::unique_lock<std::mutex> g(d.lock);
    // The waiter is counted before the check under the lock, so either a setter that stores its
    // signal after this sees the count and wakes, or the check below sees the signal.
    d.waiters.fetch_add(1);
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        if (tryAcquire(header))
            break;
        if (!limited) {
            d.cv.wait(g);
        } else if (clock->isVirtual()) {
            if (clock->now() >= deadline) {
                status = STATUS_TIMEOUT;
                break;
            }
            d.cv.wait(g);
        } else {
            if (clock->now() >= deadline) {
                status = STATUS_TIMEOUT;
                break;
            }
            // The deadline is on steadyNs's scale, so it converts directly to a steady_clock time
            // point; spurious wakes just loop back to try and re-check.
            d.cv.wait_until(g, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
        }
    }
    d.waiters.fetch_sub(1);
    return status;
}

int kernelWaiters() { return dispatcher().waiters.load(); }

// ======== kernel clock

std::shared_ptr<KernelClock> KernelClock::current()
{
    std::lock_guard<std::mutex> g(g_clockLock);
    return clockSlot();
}

std::shared_ptr<KernelClock> KernelClock::install(std::shared_ptr<KernelClock> clock)
{
    // A null clock installs a new real clock.
    if (!clock)
        clock = std::make_shared<SteadyKernelClock>();
    std::shared_ptr<KernelClock> previous;
    {
        std::lock_guard<std::mutex> g(g_clockLock);
        // The previous clock is returned so the caller can install it again later, as
        // ScopedVirtualClock does.
        previous = clockSlot();
        clockSlot() = std::move(clock);
    }
    // waits on the old clock re-read their deadline against the new one
    Dispatcher& d = dispatcher();
    { std::lock_guard<std::mutex> g(d.lock); }
    d.cv.notify_all();
    return previous;
}

// m_now is read atomically because advance stores it while other threads read it.
int64_t VirtualClock::now() const { return std::atomic_ref<const int64_t>(m_now).load(); }

void VirtualClock::advance(int64_t nanoseconds)
{
    constexpr int64_t kSecond = 1000000000;
    Dispatcher& d = dispatcher();
    // Time moves to each whole-second boundary in turn, stopping there to tick timers, and then to
    // the end. Example: from 1.5 s, advance of 2 s stops at 2 s and 3 s, ticking each time, then
    // at 3.5 s without a tick.
    int64_t end = now() + nanoseconds;
    while (now() < end) {
        int64_t next = (now() / kSecond + 1) * kSecond;
        int64_t step = next <= end ? next : end;
        {
            // Storing under the dispatcher lock means a waiter that read the clock under the lock
            // is already waiting when the notify comes.
            std::lock_guard<std::mutex> g(d.lock);
            std::atomic_ref<int64_t>(m_now).store(step);
        }
        d.cv.notify_all();
        if (step == next)
            timerService().tick();
    }
}

ScopedVirtualClock::ScopedVirtualClock() : m_clock(std::make_shared<VirtualClock>())
{
    // The previous clock is kept so the destructor can put it back.
    m_previous = KernelClock::install(m_clock);
}

ScopedVirtualClock::~ScopedVirtualClock() { KernelClock::install(m_previous); }

// ======== pool

PVOID ExAllocatePoolWithTag(POOL_TYPE, size_t bytes, ULONG tag)
{
    if (!allocationAllowed())
        return nullptr;
    // A zero-byte request still mallocs one byte past the header, so a distinct non-null block is
    // returned.
    auto* header = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + (bytes ? bytes : 1)));
    if (!header)
        return nullptr;
    header->tag = tag;
    header->magic = kPoolMagic;
    header->bytes = bytes;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        // A tag seen for the first time gets a zeroed entry.
        PoolCounts& c = poolCounts()[tag];
        ++c.blocks;
        c.bytes += int64_t(bytes);
    }
    // The caller gets the address just past the header; ExFreePoolWithTag steps back to it.
    return header + 1;
}

void ExFreePoolWithTag(PVOID block, ULONG tag)
{
    if (!block)
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, 0, 0, 0);
    auto* header = static_cast<PoolHeader*>(block) - 1;
    // A tag of 0 skips the tag check, as ExFreePool and completeBuiltRequest rely on; a nonzero
    // tag must match the one given at allocation.
    if (header->magic != kPoolMagic || (tag != 0 && header->tag != tag))
        KeBugCheckEx(BAD_POOL_CALLER, 0x0A, ULONG_PTR(block), header->tag, tag);
    // The marker is cleared before the memory is released.
    header->magic = 0;
    {
        std::lock_guard<std::mutex> g(g_poolLock);
        // Counted under the tag stored at allocation, not the tag passed in, which may be 0.
        PoolCounts& c = poolCounts()[header->tag];
        --c.blocks;
        c.bytes -= int64_t(header->bytes);
    }
    std::free(header);
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

int64_t poolLiveCount(ULONG tag)
{
    std::lock_guard<std::mutex> g(g_poolLock);
    auto it = poolCounts().find(tag);
    // A tag that was never used counts as zero.
    return it == poolCounts().end() ? 0 : it->second.blocks;
}

int64_t poolLiveBytes(ULONG tag)
{
    std::lock_guard<std::mutex> g(g_poolLock);
    auto it = poolCounts().find(tag);
    return it == poolCounts().end() ? 0 : it->second.bytes;
}

void poolFailAfter(int64_t count) { g_poolFailAfter.store(count); }

// ======== strings

void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source)
{
    // Length counts bytes without the terminator and MaximumLength with it. Example: a
    // two-character string gives 4 and 6. A null source gives 0 and 0.
    size_t n = 0;
    if (source)
        while (source[n])
            ++n;
    // The buffer is not copied; the string points into source, which must outlive it.
    target->Buffer = const_cast<char16_t*>(source);
    target->Length = USHORT(n * 2);
    target->MaximumLength = source ? USHORT(n * 2 + 2) : 0;
}

void RtlFreeUnicodeString(UNICODE_STRING* string)
{
    // The buffer is released with delete[], so it must come from new[], as the link name
    // IoRegisterDeviceInterface builds does.
    delete[] string->Buffer;
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

std::u16string toU16(const std::string& ascii)
{
    std::u16string s;
    s.reserve(ascii.size());
    // Each byte becomes one UTF-16 unit, so only ASCII and Latin-1 text round-trips through
    // fromU16.
    for (unsigned char c : ascii)
        s.push_back(char16_t(c));
    return s;
}

std::string fromU16(const UNICODE_STRING& string)
{
    std::string s;
    for (size_t i = 0; i < string.Length / 2u; ++i)
        s.push_back(string.Buffer[i] < 0x100 ? char(string.Buffer[i]) : '?');
    return s;
}

// ======== memory descriptor lists

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, IRP* irp)
{
    // Descriptor lists draw on the same failure budget as pool allocations.
    if (!allocationAllowed())
        return nullptr;
    auto* mdl = new MDL;
    mdl->StartVa = virtualAddress;
    mdl->ByteCount = length;
    if (irp) {
        // A secondary buffer goes at the end of the request's chain; otherwise the new list
        // replaces the request's first one.
        if (secondaryBuffer && irp->MdlAddress) {
            MDL* tail = irp->MdlAddress;
            while (tail->Next)
                tail = tail->Next;
            tail->Next = mdl;
        } else {
            irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) { delete mdl; }

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    // Nonpaged memory is already addressable, so its system address is its start address.
    mdl->MappedSystemVa = mdl->StartVa;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void mdlFailMappings(int count) { g_mdlFailMappings.store(count); }

namespace {
bool mappingAllowed()
{
    int n = g_mdlFailMappings.load();
    while (n > 0) {
        if (g_mdlFailMappings.compare_exchange_weak(n, n - 1))
            return false;
    }
    return true;
}
} // namespace

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY)
{
    // A list already mapped, or built over nonpaged pool, returns its address without taking from
    // the mapping failure budget.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return mdl->MappedSystemVa;
    if (!mappingAllowed())
        return nullptr;
    // Mapping here is identity: the system address is the start address.
    mdl->MappedSystemVa = mdl->StartVa;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   MM_PAGE_PRIORITY)
{
    if (!mappingAllowed())
        return nullptr;
    // The returned address is not stored in the list, and unmapping does nothing.
    return mdl->StartVa;
}

void MmUnmapLockedPages(PVOID, PMDL) {}

// ======== request packets

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN)
{
    // A request needs at least one stack location.
    if (stackSize < 1 || !allocationAllowed())
        return nullptr;
    auto* irp = new IRP;
    // one spare location below the lowest: a driver that prepares a next location which does not
    // exist writes there, and IoCallDriver then stops the process instead of memory going bad
    irp->Stack = new IO_STACK_LOCATION[size_t(stackSize) + 1] + 1;
    // Locations are numbered from StackCount at the bottom of the walk down to 1; a fresh request
    // is one past them, so its current location pointer sits one past the array. Example: with two
    // locations, CurrentLocation starts at 3 and two IoCallDriver calls bring it to 1.
    irp->StackCount = stackSize;
    irp->CurrentLocation = CCHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + stackSize;
    irp->Tail.Overlay.Thread = currentThreadId();
    g_liveIrps.fetch_add(1);
    return irp;
}

void IoFreeIrp(PIRP irp)
{
    if (!irp)
        return;
    // The array starts one element before Stack because of the spare location.
    delete[] (irp->Stack - 1);
    delete irp;
    g_liveIrps.fetch_sub(1);
}

int64_t liveIrps() { return g_liveIrps.load(); }

void IoReuseIrp(PIRP irp, NTSTATUS status)
{
    // Returns the request to the state IoAllocateIrp gives, keeping its allocation and location
    // count; descriptor lists and buffers it referred to are not freed here.
    irp->IoStatus = {status, 0};
    irp->FailureText.clear();
    irp->MdlAddress = nullptr;
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->UserBuffer = nullptr;
    irp->PendingReturned = FALSE;
    irp->Cancel.store(FALSE);
    irp->CancelRoutine.store(nullptr);
    irp->CurrentLocation = CCHAR(irp->StackCount + 1);
    irp->Tail.Overlay.CurrentStackLocation = irp->Stack + irp->StackCount;
    irp->Tail.Overlay.Thread = currentThreadId();
    irp->Flags = 0;
    irp->UserEvent = nullptr;
    irp->UserIosb = nullptr;
    irp->IoManagerCompletion = nullptr;
    irp->IoManagerContext = nullptr;
    // Every location is cleared so completion routines from the previous use are not called again.
    for (int i = 0; i < irp->StackCount; ++i)
        irp->Stack[i] = IO_STACK_LOCATION{};
}

namespace {

// Completion at the top of a request built by IoBuildDeviceIoControlRequest.
void completeBuiltRequest(PIRP irp, PVOID)
{
    // Only requests that got a pool buffer carry IRP_BUFFERED_IO.
    if (irp->Flags & IRP_BUFFERED_IO) {
        // Output is copied back only on success and only for Information bytes, which the driver
        // must keep within the buffer's size.
        if ((irp->Flags & IRP_INPUT_OPERATION) && NT_SUCCESS(irp->IoStatus.Status) && irp->UserBuffer)
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        if (irp->Flags & IRP_DEALLOCATE_BUFFER)
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 0);
    }
    // Every descriptor list in the chain is freed, including the one built for direct output.
    for (MDL* mdl = irp->MdlAddress; mdl;) {
        MDL* next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    // The event is read before the request is freed and signaled after, so a waiter that wakes
    // finds the status block already filled.
    KEVENT* event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   KEVENT* event, IO_STATUS_BLOCK* ioStatusBlock)
{
    PIRP irp = IoAllocateIrp(deviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    irp->IoManagerCompletion = completeBuiltRequest;
    // The low two bits of the control code pick the transfer method.
    ULONG method = ioControlCode & 3;
    // Internal requests and METHOD_NEITHER pass the caller's pointers unchanged: input as
    // Type3InputBuffer, output as UserBuffer.
    if (internalDeviceIoControl || method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
        return irp;
    }
    if (method == METHOD_BUFFERED) {
        // One buffer serves both directions, sized to the larger length, zeroed, and seeded with
        // the input. Example: 8 bytes in and 32 out give a 32-byte buffer whose first 8 bytes are
        // the input.
        ULONG size = inputBufferLength > outputBufferLength ? inputBufferLength : outputBufferLength;
        if (size) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, 0);
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(buffer, 0, size);
            if (inputBuffer && inputBufferLength)
                std::memcpy(buffer, inputBuffer, inputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            // IRP_INPUT_OPERATION marks that completeBuiltRequest must copy the result back to the
            // output buffer.
            if (outputBuffer)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = outputBuffer;
        return irp;
    }
    // direct: the input is buffered, the output described by a memory descriptor list
    irp->AssociatedIrp.SystemBuffer = inputBuffer;
    if (outputBuffer && outputBufferLength
        && !IoAllocateMdl(outputBuffer, outputBufferLength, FALSE, FALSE, irp)) {
        IoFreeIrp(irp);
        return nullptr;
    }
    return irp;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    // The completion fields are cleared so the lower location does not carry the upper driver's
    // routine into another call.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Control is reset first, which also clears any earlier flags on that location.
    next->Control = 0;
    if (invokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // Each call moves one location down; passing the bottom bug checks. Example: with two
    // locations, the third call reaches 0.
    if (--irp->CurrentLocation <= 0)
        KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, ULONG_PTR(irp), 0, 0, 0);
    PIO_STACK_LOCATION stack = --irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = deviceObject;
    // The function code is checked before it indexes the driver's dispatch table.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        KeBugCheckEx(0x0A, ULONG_PTR(irp), stack->MajorFunction, 0, 6);
    return deviceObject->DriverObject->MajorFunction[stack->MajorFunction](deviceObject, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR)
{
    // A CurrentLocation above StackCount + 1 means the walk below has already run past the top
    // once, so this is a second completion; a status still STATUS_PENDING is refused too.
    if (irp->CurrentLocation > irp->StackCount + 1 || irp->IoStatus.Status == STATUS_PENDING)
        KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, ULONG_PTR(irp), ULONG(irp->CurrentLocation),
                     ULONG(irp->IoStatus.Status), 0);
    // The driver must clear its cancel routine before completing.
    if (irp->CancelRoutine.load())
        KeBugCheckEx(0x48 /* cancel state in completed request */, ULONG_PTR(irp), 0, 0, 0);

    // Each step moves the current location up by one before handling the location below it, whose
    // routine was set by the driver now current. Example: with two locations, completing from
    // location 1 handles location 1, then 2, and leaves CurrentLocation at 4.
    for (PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
         (++irp->CurrentLocation, ++irp->Tail.Overlay.CurrentStackLocation,
          irp->CurrentLocation <= irp->StackCount + 1);
         ++sp) {
        irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS status = irp->IoStatus.Status;
        bool invoke = sp->CompletionRoutine
                      && ((NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS))
                          || (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR))
                          || (irp->Cancel.load() && (sp->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        *sp = IO_STACK_LOCATION{};
        if (invoke) {
            // The routine gets the device of the driver that set it; the topmost routine, set by
            // whoever built the request, gets null.
            PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // STATUS_MORE_PROCESSING_REQUIRED stops the walk; the routine's owner must complete or
            // free the request later.
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            // Without a routine to see PendingReturned, the pending mark is passed up to the next
            // location, as long as one exists.
            IoMarkIrpPending(irp);
        }
    }
    // Past the top: one step further, so that a second completion is caught.
    if (irp->IoManagerCompletion)
        irp->IoManagerCompletion(irp, irp->IoManagerContext);
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken, so a driver that sets a cancel routine afterwards
    // can see the flag.
    irp->Cancel.store(TRUE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (routine) {
        // The cancel routine is called with the cancel spin lock still held and must release it
        // using CancelIrql.
        irp->CancelIrql = irql;
        routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

// ======== driver and device objects

namespace {
NTSTATUS refuseRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}
} // namespace

PDRIVER_OBJECT IoCreateDriverObject(const std::string& name)
{
    auto* driver = new DRIVER_OBJECT;
    driver->Name = name;
    driver->DriverExtension = &driver->Extension;
    for (auto& f : driver->MajorFunction)
        f = refuseRequest;
    return driver;
}

void IoDeleteDriverObject(PDRIVER_OBJECT driver) { delete driver; }

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG deviceExtensionSize, UNICODE_STRING*,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN,
                        PDEVICE_OBJECT* deviceObject)
{
    // The name and exclusive arguments are not used; device creation draws on the allocation
    // failure budget.
    if (!allocationAllowed())
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* device = new DEVICE_OBJECT;
    device->DriverObject = driver;
    device->DeviceType = type;
    device->Characteristics = characteristics;
    device->Flags = DO_DEVICE_INITIALIZING;
    if (deviceExtensionSize) {
        // The extension is zeroed and 16-byte aligned, and freed with the same alignment in
        // freeDevice.
        device->DeviceExtension = ::operator new(deviceExtensionSize, std::align_val_t(16));
        std::memset(device->DeviceExtension, 0, deviceExtensionSize);
    }
    g_liveDevices.fetch_add(1);
    *deviceObject = device;
    return STATUS_SUCCESS;
}

namespace {
void freeDevice(PDEVICE_OBJECT deviceObject)
{
    // The device is dropped from the device name records before its memory goes.
    ioForgetDevice(deviceObject);
    if (deviceObject->Timer) {
        TimerService& ts = timerService();
        // Holding tickLock waits for any tick in progress, so the timer is not deleted while its
        // routine runs; being recursive, it also lets a timer routine free a device during a tick.
        std::lock_guard<std::recursive_mutex> tick(ts.tickLock);
        std::lock_guard<std::mutex> g(ts.listLock);
        std::erase(ts.timers, deviceObject->Timer);
        delete deviceObject->Timer;
    }
    if (deviceObject->DeviceExtension)
        ::operator delete(deviceObject->DeviceExtension, std::align_val_t(16));
    delete deviceObject;
    g_liveDevices.fetch_sub(1);
}
} // namespace

void IoDeleteDevice(PDEVICE_OBJECT deviceObject)
{
    // A device with something still attached above it is only marked; IoDetachDevice frees it when
    // the upper device detaches.
    if (deviceObject->AttachedDevice) {
        deviceObject->DeletePending = true;
        return;
    }
    freeDevice(deviceObject);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject)
{
    while (deviceObject->AttachedDevice)
        deviceObject = deviceObject->AttachedDevice;
    return deviceObject;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    // The new device goes above the current top of the stack, not directly above target, and needs
    // one more stack location than that top.
    PDEVICE_OBJECT top = IoGetAttachedDevice(target);
    top->AttachedDevice = source;
    source->AttachedTo = top;
    source->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT target)
{
    if (target->AttachedDevice)
        target->AttachedDevice->AttachedTo = nullptr;
    target->AttachedDevice = nullptr;
    // Completes a deletion that IoDeleteDevice deferred.
    if (target->DeletePending)
        freeDevice(target);
}

int64_t liveDeviceObjects() { return g_liveDevices.load(); }

// ======== device interfaces

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   UNICODE_STRING* referenceString, UNICODE_STRING* symbolicLinkName)
{
    // The interface name is built from the physical device's instance path, so a device without
    // one cannot register.
    if (!physicalDeviceObject || physicalDeviceObject->InstancePath.empty() || !interfaceClass)
        return STATUS_INVALID_PARAMETER;
    std::string instance = physicalDeviceObject->InstancePath;
    for (char& c : instance)
        if (c == '\\')
            c = '#';
    // appended piecewise: GCC 12 warns falsely on operator+ chains of strings at -O3
    std::string link = "\\??\\";
    link.append(instance).append("#").append(interfaceClass->toString());
    // A nonempty reference string is added after one more backslash.
    if (referenceString && referenceString->Length)
        link.append("\\").append(fromU16(*referenceString));
    std::u16string wide = toU16(link);
    // The name is allocated with new[]; the caller releases it with RtlFreeUnicodeString.
    auto* buffer = new char16_t[wide.size() + 1];
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * 2);
    symbolicLinkName->Buffer = buffer;
    symbolicLinkName->Length = USHORT(wide.size() * 2);
    symbolicLinkName->MaximumLength = USHORT(wide.size() * 2 + 2);
    // Registered once per device instance; registering again yields the same name.
    std::string path = interfacePathFromLinkName(*symbolicLinkName);
    DeviceInterfaceTable::instance().registerInterface(*interfaceClass, path);
    ioRegisterInterfaceName(path, *interfaceClass, physicalDeviceObject);
    return STATUS_SUCCESS;
}

std::string interfacePathFromLinkName(const UNICODE_STRING& symbolicLinkName)
{
    std::string link = fromU16(symbolicLinkName);
    if (link.rfind("\\??\\", 0) == 0)
        link = "\\\\?\\" + link.substr(4);
    return link;
}

NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, BOOLEAN enable)
{
    if (!symbolicLinkName || !symbolicLinkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    std::string path = interfacePathFromLinkName(*symbolicLinkName);
    // The class is read from the last "#{" onward as a 38-character braced text, so a reference
    // string that contains "#{" changes which part is parsed.
    size_t open = path.rfind("#{");
    if (open == std::string::npos)
        return STATUS_INVALID_PARAMETER;
    std::string guidText = path.substr(open + 1, 38);
    std::optional<Guid> guid = Guid::parse(guidText);
    if (!guid)
        return STATUS_INVALID_PARAMETER;
    // A path the table does not know is reported as an invalid parameter.
    if (!DeviceInterfaceTable::instance().setInterfaceState(*guid, path, enable != 0))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// ======== timers

void TimerService::tick()
{
    // tickLock is held for the whole tick, so IoStopTimer and freeDevice on other threads wait
    // until every routine has returned.
    std::lock_guard<std::recursive_mutex> tickGuard(tickLock);
    std::vector<IO_TIMER*> snapshot;
    {
        std::lock_guard<std::mutex> g(listLock);
        // A copy is walked so routines can add timers without listLock held while they run.
        snapshot = timers;
    }
    for (IO_TIMER* timer : snapshot) {
        {
            std::lock_guard<std::mutex> g(listLock);
            // Each timer is looked up again because a routine earlier in this tick may have freed
            // its device.
            if (std::find(timers.begin(), timers.end(), timer) == timers.end())
                continue;
        }
        if (!timer->Started.load())
            continue;
        KIRQL old;
        // Timer routines run at DISPATCH_LEVEL, where blocking waits bug check.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        timer->Routine(timer->DeviceObject, timer->Context);
        KeLowerIrql(old);
    }
}

void TimerService::ensureRealThread()
{
    std::lock_guard<std::mutex> g(threadLock);
    // At most one timer thread runs at a time.
    if (thread.joinable())
        return;
    const uint64_t number = ++started;
    thread = std::thread([this, number] {
        pthread_setname_np(pthread_self(), "iotimer");
        constexpr int64_t kSecond = 1000000000;
        std::unique_lock<std::mutex> lk(threadLock);
        // The thread ends once endThread has raised endedThrough to its number or beyond; a thread
        // started after that has a higher number and keeps running.
        const auto asked = [this, number] { return endedThrough >= number; };
        while (!asked()) {
            // Sleeps until the next whole second of steady time. Example: at 2.4 s it wakes at 3
            // s.
            int64_t next = (steadyNs() / kSecond + 1) * kSecond;
            auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next));
            if (threadCv.wait_until(lk, until, asked))
                break;
            lk.unlock();
            // While a virtual clock is installed, real seconds do not tick timers;
            // VirtualClock::advance does.
            if (!KernelClock::current()->isVirtual())
                tick();
            lk.lock();
        }
    });
}

NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE routine, PVOID context)
{
    TimerService& ts = timerService();
    std::lock_guard<std::recursive_mutex> tick(ts.tickLock);
    std::lock_guard<std::mutex> g(ts.listLock);
    // A device has at most one timer; initializing again reuses it and leaves it stopped.
    if (!deviceObject->Timer) {
        deviceObject->Timer = new IO_TIMER;
        ts.timers.push_back(deviceObject->Timer);
    }
    deviceObject->Timer->DeviceObject = deviceObject;
    deviceObject->Timer->Routine = routine;
    deviceObject->Timer->Context = context;
    deviceObject->Timer->Started.store(false);
    return STATUS_SUCCESS;
}

void IoStartTimer(PDEVICE_OBJECT deviceObject)
{
    if (!deviceObject->Timer)
        return;
    deviceObject->Timer->Started.store(true);
    // The real thread is started only under a real clock.
    if (!KernelClock::current()->isVirtual())
        timerService().ensureRealThread();
}

void IoStopTimer(PDEVICE_OBJECT deviceObject)
{
    if (!deviceObject->Timer)
        return;
    deviceObject->Timer->Started.store(false);
    // A tick that is running on another thread finishes before this returns; at DISPATCH_LEVEL
    // (inside a tick or under a spin lock) waiting is not allowed, and not needed.
    if (t_irql < DISPATCH_LEVEL) {
        // Taking and dropping tickLock waits out a running tick on another thread; being
        // recursive, it does not block a tick on this thread.
        std::lock_guard<std::recursive_mutex> tick(timerService().tickLock);
    }
}

// ======== work items

void WorkQueue::push(IO_WORKITEM* item)
{
    {
        std::lock_guard<std::mutex> g(lock);
        items.push_back(item);
        // Each queue runs at most two threads; a new one starts only while queued and running
        // items outnumber live threads. Example: one idle thread with one item queued and none
        // running starts no second thread.
        if (alive < 2 && int(items.size()) + running > alive) {
            ++alive;
            threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "workqueue");
                run();
            });
        }
    }
    // Notified after the lock is dropped so the woken thread can take it at once.
    cv.notify_one();
}

void WorkQueue::run()
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        // Threads sleep until there is work or endThreads asks them to end; queued items always
        // run before a thread leaves.
        cv.wait(g, [&] { return ending > 0 || !items.empty(); });
        if (items.empty())
            break; // the threads end
        IO_WORKITEM* item = items.front();
        items.pop_front();
        ++running;
        // Routine, device and context are copied before unlocking because the routine may free the
        // item.
        PIO_WORKITEM_ROUTINE routine = item->Routine;
        PDEVICE_OBJECT device = item->DeviceObject;
        PVOID context = item->Context;
        g.unlock();
        routine(device, context); // may free the item
        g.lock();
        --running;
        // waitIdle is woken only when the queue is empty and no item is running.
        if (items.empty() && running == 0)
            idleCv.notify_all();
    }
    // Lowering alive lets push start a new thread for later items.
    --alive;
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject)
{
    // Work items draw on the same allocation failure budget.
    if (!allocationAllowed())
        return nullptr;
    auto* item = new IO_WORKITEM;
    item->DeviceObject = deviceObject;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) { delete item; }

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     PVOID context)
{
    item->Routine = routine;
    item->Context = context;
    workQueue(queue).push(item);
}

void waitForWorkItems()
{
    // Two rounds, because an item on the delayed queue can queue more work to the critical queue
    // after that queue was already found idle.
    for (int round = 0; round < 2; ++round) {
        workQueue(CriticalWorkQueue).waitIdle();
        workQueue(DelayedWorkQueue).waitIdle();
    }
}

void endSystemThreads()
{
    // Queued work is drained before the queue threads are joined, and the timer thread is joined
    // last.
    waitForWorkItems();
    workQueue(CriticalWorkQueue).endThreads();
    workQueue(DelayedWorkQueue).endThreads();
    timerService().endThread();
}

// ======== power manager

void PoStartNextPowerIrp(PIRP) { g_startNextPowerIrps.fetch_add(1); }

int64_t startNextPowerIrpCount() { return g_startNextPowerIrps.load(); }

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

namespace {
struct PowerRequest
{
    PDEVICE_OBJECT deviceObject;
    UCHAR minorFunction;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

void completePowerRequest(PIRP irp, PVOID context)
{
    auto* request = static_cast<PowerRequest*>(context);
    // The status is copied before the request is freed, and the callback gets the copy.
    IO_STATUS_BLOCK status = irp->IoStatus;
    IoFreeIrp(irp);
    if (request->completion)
        request->completion(request->deviceObject, request->minorFunction, request->state,
                            request->context, &status);
    delete request;
}
} // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut)
{
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER
        && minorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDevice(deviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The status starts as STATUS_NOT_SUPPORTED, so a request that no driver changes completes
    // with that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = state;
    irp->IoManagerCompletion = completePowerRequest;
    // The request record is freed by completePowerRequest when the request completes past the top.
    irp->IoManagerContext = new PowerRequest{deviceObject, minorFunction, state, completion, context};
    if (irpOut)
        *irpOut = irp;
    // The request goes to the top of the device's stack; the result reaches the caller only
    // through the completion callback, so STATUS_PENDING is always returned.
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state)
{
    POWER_STATE previous{};
    // Only device power states are recorded; for any other type nothing changes and a zeroed state
    // is returned.
    if (type == DevicePowerState)
        previous.DeviceState =
            DEVICE_POWER_STATE(deviceObject->ReportedDevicePowerState.exchange(state.DeviceState));
    return previous;
}

} // namespace platform
