/*
 * Exercises the emulated kernel layer through its public calls: IRP passing and completion through
 * a three-level stack, cancellation and its race with normal completion, waits on virtual and real
 * clocks, IRQL and locks, interlocked operations, device timers, pool accounting and failure
 * injection, MDLs, work items and the ending of system threads, device interfaces, built requests
 * and power requests. Callback routines write into globals such as g_recorder,
 * g_cancelRoutineCalls and g_ticks, so the tests that read them set or reset them first. Death
 * tests run in the threadsafe style and match the bug check text the layer emits when it stops the
 * process.
 */
#include "platform/deviceinterfacetable.h"
#include "platform/kernel/kernelclock.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Busy-waits with yields and no time limit; it returns nothing, unlike zeltest::waitUntil, which
// the later tests use.
void waitUntil(const std::function<bool()>& condition)
{
    while (!condition())
        std::this_thread::yield();
}

// ---- a three-level device stack of one test driver: completion order, pending marks, unwinding

struct Recorder
{
    std::vector<int> order;
    NTSTATUS stopAt = STATUS_SUCCESS; // level whose routine returns MORE_PROCESSING_REQUIRED: -1 none
    // The level whose completion routine returns STATUS_MORE_PROCESSING_REQUIRED, once; -1 lets
    // every routine run through.
    int stopLevel = -1;
    // PendingReturned as each routine saw it, in call order.
    std::vector<BOOLEAN> pendingSeen;
};
Recorder* g_recorder = nullptr;

struct LevelExtension
{
    // The level doubles as the completion routine's context; level 0 is the bottom.
    int level;
    // The device below this one; null for the bottom device, which completes or pends the request
    // itself.
    PDEVICE_OBJECT lower;
    bool pendAtBottom;
};

NTSTATUS levelCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    // The level travels as the context pointer, and the check confirms the routine is called with
    // the device of the level that registered it.
    int level = int(reinterpret_cast<intptr_t>(context));
    EXPECT_EQ(static_cast<LevelExtension*>(device->DeviceExtension)->level, level);
    g_recorder->order.push_back(level);
    g_recorder->pendingSeen.push_back(irp->PendingReturned);
    if (level == g_recorder->stopLevel) {
        // Cleared so that when the test completes the request again, the same routine lets it
        // through.
        g_recorder->stopLevel = -1; // once
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Carries the pending mark up, so the routine above also sees PendingReturned.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

PIRP g_pendedIrp = nullptr;

NTSTATUS levelDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<LevelExtension*>(device->DeviceExtension);
    // The bottom level either pends the request and remembers it in g_pendedIrp, or completes it
    // with Information 7, which the tests check at the top.
    if (!ext->lower) {
        if (ext->pendAtBottom) {
            IoMarkIrpPending(irp);
            g_pendedIrp = irp;
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine is set for success, error and cancel alike; level 0 has no lower device and
    // completes directly, so only levels 1 and 2 register routines, which is why the expected
    // orders contain only 1 and 2.
    IoSetCompletionRoutine(irp, levelCompletion, reinterpret_cast<PVOID>(intptr_t(ext->level)), TRUE,
                           TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

struct Stack3
{
    PDRIVER_OBJECT driver = IoCreateDriverObject("levels");
    PDEVICE_OBJECT devices[3]{};

    explicit Stack3(bool pendAtBottom)
    {
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = levelDispatch;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(IoCreateDevice(driver, sizeof(LevelExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &devices[i]),
                      STATUS_SUCCESS);
            auto* ext = static_cast<LevelExtension*>(devices[i]->DeviceExtension);
            ext->level = i;
            ext->pendAtBottom = pendAtBottom;
            // Each new device attaches on top of the one before, so the stack is three devices
            // deep and a request through it needs three stack locations.
            ext->lower = i ? IoAttachDeviceToDeviceStack(devices[i], devices[i - 1]) : nullptr;
        }
    }
    ~Stack3()
    {
        // Torn down from the top: each device is detached from the one below before it is deleted.
        for (int i = 2; i >= 0; --i) {
            if (i)
                IoDetachDevice(devices[i - 1]);
            IoDeleteDevice(devices[i]);
        }
        IoDeleteDriverObject(driver);
    }
    // Walks up from the bottom device through the attachments to find the top.
    PDEVICE_OBJECT top() const { return IoGetAttachedDevice(devices[0]); }
};

struct TopDone
{
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};
// Runs as the I/O manager's completion after every stack routine has finished; counting the calls
// lets a second completion show up as calls == 2.
void topCompletion(PIRP irp, PVOID context)
{
    auto* done = static_cast<TopDone*>(context);
    done->status = irp->IoStatus.Status;
    done->information = irp->IoStatus.Information;
    done->calls.fetch_add(1);
}

PIRP newRequest(PDEVICE_OBJECT top, TopDone* done, UCHAR major = IRP_MJ_DEVICE_CONTROL)
{
    // The caller's parameters go in the next stack location, which IoCallDriver then makes current
    // for the top device.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    irp->IoManagerCompletion = topCompletion;
    irp->IoManagerContext = done;
    return irp;
}

} // namespace

TEST(Irp, CompletionRoutinesRunBottomUpAndMoreProcessingStopsTheUnwind)
{
    struct tCase
    {
        const char* name;
        int stopLevel;
        std::vector<int> firstOrder;
        int topCallsBeforeResume;
    };
    // Level 1's routine runs first and level 2's above it: stopping at 1 holds back level 2's, so
    // only {1} is recorded, while stopping at 2 records both; in neither stop case does the top
    // completion run before the resume.
    const tCase cases[] = {
        {"all run", -1, {1, 2}, 1},
        {"level 1 keeps the request", 1, {1}, 0},
        {"level 2 keeps the request", 2, {1, 2}, 0},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stack3 stack(false);
        Recorder rec;
        rec.stopLevel = c.stopLevel;
        g_recorder = &rec;
        TopDone done;
        PIRP irp = newRequest(stack.top(), &done);
        // IoCallDriver returns the bottom dispatch's status even when a routine keeps the request.
        EXPECT_EQ(IoCallDriver(stack.top(), irp), STATUS_SUCCESS);
        EXPECT_EQ(rec.order, c.firstOrder);
        EXPECT_EQ(done.calls.load(), c.topCallsBeforeResume);
        if (c.stopLevel >= 0) {
            // the driver that kept it completes it again: the unwind goes on above it
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // The resumed unwind starts above the routine that kept the request: stopping at 1
            // adds only 2, stopping at 2 adds nothing, so both cases end with {1, 2}.
            EXPECT_EQ(rec.order, (std::vector<int>{1, 2}));
            EXPECT_EQ(done.calls.load(), 1);
        }
        // Information 7 set at the bottom survives the whole unwind in every case.
        EXPECT_EQ(done.information, 7u);
        IoFreeIrp(irp);
    }
}

TEST(Irp, PendingReturnedReachesEveryRoutineAbove)
{
    Stack3 stack(true);
    Recorder rec;
    g_recorder = &rec;
    TopDone done;
    PIRP irp = newRequest(stack.top(), &done);
    // The bottom pended, so STATUS_PENDING is returned up through every IoCallDriver.
    EXPECT_EQ(IoCallDriver(stack.top(), irp), STATUS_PENDING);
    ASSERT_EQ(g_pendedIrp, irp);
    // Completed later with a new status: both routines see PendingReturned, and the top sees the
    // status set here.
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(rec.pendingSeen, (std::vector<BOOLEAN>{TRUE, TRUE}));
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST(IrpDeathTest, SecondCompletionStopsTheProcess)
{
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // so threads left by earlier tests do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The bottom already completed the request inside IoCallDriver, so the second
    // IoCompleteRequest is the one expected to stop the process.
    EXPECT_DEATH(
        {
            Stack3 stack(false);
            Recorder rec;
            g_recorder = &rec;
            TopDone done;
            PIRP irp = newRequest(stack.top(), &done);
            IoCallDriver(stack.top(), irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "bug check 0x44");
}

TEST(IrpDeathTest, RunningOutOfStackLocationsStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three devices need three stack locations; with one, the pass down runs out of locations.
    EXPECT_DEATH(
        {
            Stack3 stack(false);
            PIRP irp = IoAllocateIrp(1, FALSE); // the stack needs 3
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(stack.top(), irp);
        },
        "bug check 0x35");
}

// ---- cancellation

namespace {

std::atomic<int> g_cancelRoutineCalls{0};

void testCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // The routine is entered holding the cancel spin lock and releases it at the IRQL saved in the
    // IRP before it completes.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_cancelRoutineCalls.fetch_add(1);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Pends the request with a cancel routine, as a driver holding it in a queue does.
NTSTATUS pendingDispatch(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    // Under the cancel spin lock, the pend mark and the routine are set before Cancel is checked;
    // a cancel that came earlier is completed here, but only if taking the routine back succeeds.
    IoAcquireCancelSpinLock(&irql);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, testCancelRoutine);
    if (irp->Cancel.load() && IoSetCancelRoutine(irp, nullptr)) {
        IoReleaseCancelSpinLock(irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns STATUS_PENDING although it completed, because the IRP is already marked pending.
        return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// The driver's normal completion: only the one that clears the cancel routine may complete.
bool completeIfStillOwned(PIRP irp)
{
    // Taking the routine back decides ownership: if IoCancelIrp already took it, the cancel
    // routine completes the request and this path must not.
    if (!IoSetCancelRoutine(irp, nullptr))
        return false;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

struct OneDevice
{
    PDRIVER_OBJECT driver = IoCreateDriverObject("pender");
    PDEVICE_OBJECT device = nullptr;
    OneDevice()
    {
        driver->MajorFunction[IRP_MJ_READ] = pendingDispatch;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    }
    ~OneDevice()
    {
        IoDeleteDevice(device);
        IoDeleteDriverObject(driver);
    }
};

} // namespace

TEST(Cancel, CancelRunsTheRoutineOnceAndCompletesCancelled)
{
    OneDevice d;
    g_cancelRoutineCalls = 0;
    TopDone done;
    PIRP irp = newRequest(d.device, &done, IRP_MJ_READ);
    EXPECT_EQ(IoCallDriver(d.device, irp), STATUS_PENDING);
    EXPECT_EQ(done.calls.load(), 0);
    EXPECT_EQ(IoCancelIrp(irp), TRUE);
    EXPECT_EQ(IoCancelIrp(irp), FALSE); // the routine is gone with the first call
    EXPECT_EQ(g_cancelRoutineCalls.load(), 1);
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    // After the cancel the routine is gone, so the driver's normal completion finds nothing to
    // take back and does nothing.
    EXPECT_EQ(completeIfStillOwned(irp), false);
    IoFreeIrp(irp);
}

TEST(Cancel, CancelBeforeTheDriverSetsItsRoutineIsSeenByTheDriver)
{
    OneDevice d;
    TopDone done;
    PIRP irp = newRequest(d.device, &done, IRP_MJ_READ);
    // With no routine to call IoCancelIrp returns FALSE, but it sets Cancel; pendingDispatch sees
    // the flag and completes the request as cancelled, all within IoCallDriver.
    EXPECT_EQ(IoCancelIrp(irp), FALSE); // nothing to call yet, but Cancel is set
    IoCallDriver(d.device, irp);
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST(Cancel, RaceAgainstCompletionCompletesEachRequestExactlyOnce)
{
    OneDevice d;
    g_cancelRoutineCalls = 0;
    // The IRP count before the loop lets the end of the test show that every IRP of the races was
    // freed.
    const int64_t irpsBefore = liveIrps();
    constexpr int kRaces = 10000;
    int cancelled = 0, completed = 0;
    std::atomic<PIRP> slot{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> completerWins{0};
    std::atomic<int> looked{0};
    // The completer takes whatever request is pended and tries to complete it normally.
    std::thread completer([&] {
        while (!stop.load()) {
            // exchange empties the slot, so the completer looks at each request once.
            PIRP irp = slot.exchange(nullptr);
            if (!irp)
                continue;
            if (completeIfStillOwned(irp))
                completerWins.fetch_add(1);
            looked.fetch_add(1);
        }
    });
    for (int i = 0; i < kRaces; ++i) {
        TopDone done;
        PIRP irp = newRequest(d.device, &done, IRP_MJ_READ);
        ASSERT_EQ(IoCallDriver(d.device, irp), STATUS_PENDING);
        // The request is handed to the completer before the cancel, so the completer's normal
        // completion and the cancel routine race for it.
        slot.store(irp);
        IoCancelIrp(irp);
        // wait until the completer has looked at it, so that nobody touches it after the free
        waitUntil([&] { return looked.load() == i + 1; });
        waitUntil([&] { return done.calls.load() > 0; });
        // give a late second completion the chance to show
        std::this_thread::yield();
        // One completion per request: whichever side loses the race must not complete it as well.
        ASSERT_EQ(done.calls.load(), 1);
        if (done.status == STATUS_CANCELLED)
            ++cancelled;
        else
            ++completed;
        IoFreeIrp(irp);
    }
    stop = true;
    completer.join();
    EXPECT_EQ(cancelled + completed, kRaces);
    // Each cancelled result came from the cancel routine and each successful one from the
    // completer, so the two counts split the 10000 races between them.
    EXPECT_EQ(cancelled, g_cancelRoutineCalls.load());
    EXPECT_EQ(completed, completerWins.load());
    EXPECT_EQ(liveIrps(), irpsBefore);
}

// ---- waits, clock, IRQL

TEST(Wait, OneSecondTimeOutEndsAfterOneVirtualSecond)
{
    ScopedVirtualClock clock;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000; // 1 s in units of 100 ns
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    // Waits until the waiter is registered, so the clock cannot move before the wait has begun.
    waitUntil([] { return kernelWaiters() > 0; });
    // 999999999 ns leaves the wait one nanosecond short of its second; the next nanosecond crosses
    // the boundary and ends it.
    clock.advance(999999999);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock.advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST(Wait, SignalledEventEndsTheWaitBeforeItsTimeOut)
{
    ScopedVirtualClock clock;
    struct tCase
    {
        EVENT_TYPE type;
        LONG stateAfter;
    };
    // A notification event stays signalled after it releases the waiter, while the satisfied wait
    // resets a synchronization event; hence the states 1 and 0.
    for (tCase c : {tCase{NotificationEvent, 1}, tCase{SynchronizationEvent, 0}}) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        std::atomic<NTSTATUS> result{STATUS_PENDING};
        std::thread waiter([&] {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10000000;
            result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        });
        waitUntil([] { return kernelWaiters() > 0; });
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        waiter.join();
        EXPECT_EQ(result.load(), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
    }
}

TEST(Wait, ZeroTimeOutPollsTheState)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A zero time-out never blocks: it returns STATUS_TIMEOUT unless the event is signalled at
    // that moment.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeResetEvent(&event);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(Wait, RealClockKeepsTheRealSecond)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // With no virtual clock installed, the wait lasts at least one real second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(WaitDeathTest, WaitAtDispatchLevelStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Holding a spin lock raises to DISPATCH_LEVEL, and a blocking wait there stops the process
    // with the text matched below.
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "bug check 0xA");
}

TEST(Irql, SpinLockRaisesToDispatchAndRestores)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The old IRQL handed back is the one passed to release, which restores it.
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Locks, SpinLockAndFastMutexExcludeEachOther)
{
    KSPIN_LOCK spin;
    KeInitializeSpinLock(&spin);
    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    int64_t a = 0, b = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&spin, &old);
                // A plain read and write, so an update lost to overlap would leave the total below
                // 4 threads × 20000 = 80000.
                a = a + 1;
                KeReleaseSpinLock(&spin, old);
                ExAcquireFastMutex(&fast);
                b = b + 1;
                ExReleaseFastMutex(&fast);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(a, 80000);
    EXPECT_EQ(b, 80000);
}

TEST(Locks, MutexIsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The owner's second wait succeeds at once; the mutex then needs two releases before another
    // thread can take it.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<NTSTATUS> other{STATUS_PENDING};
    std::thread t([&] {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        // Another thread's zero time-out wait finds the mutex owned and times out.
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    });
    t.join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    std::thread t2([&] {
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    });
    t2.join();
    EXPECT_EQ(other.load(), STATUS_SUCCESS);
}

TEST(Interlocked, OperationsReturnWhatWindowsReturns)
{
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    // Compare-exchange returns the value it found whether or not it matched, and it stores only
    // when that value equals the comparand.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12); // no match: unchanged
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    int x = 0;
    PVOID p = nullptr;
    EXPECT_EQ(InterlockedExchangePointer(&p, &x), nullptr);
    EXPECT_EQ(p, &x);
}

// ---- timer

namespace {
std::atomic<int> g_ticks{0};
std::atomic<int> g_tickIrql{-1};
void countTick(PDEVICE_OBJECT, PVOID)
{
    // Records the IRQL the tick runs at; the test expects DISPATCH_LEVEL.
    g_tickIrql = KeGetCurrentIrql();
    g_ticks.fetch_add(1);
}
} // namespace

TEST(Timer, TicksOncePerSecondOnlyWhileStarted)
{
    ScopedVirtualClock clock;
    OneDevice d;
    g_ticks = 0;
    ASSERT_EQ(IoInitializeTimer(d.device, countTick, nullptr), STATUS_SUCCESS);
    // An initialised timer gives no ticks until IoStartTimer, whatever time passes.
    clock.advance(3000000000LL);
    EXPECT_EQ(g_ticks.load(), 0);
    IoStartTimer(d.device);
    clock.advance(3000000000LL);
    EXPECT_EQ(g_ticks.load(), 3);
    // From 6 s to 6.5 s no whole second is crossed, so the count stays 3; 6.5 s to 8.5 s passes
    // while stopped, and 8.5 s to 9.5 s after the restart crosses 9 s for the fourth tick.
    clock.advance(500000000LL);
    EXPECT_EQ(g_ticks.load(), 3);
    IoStopTimer(d.device);
    clock.advance(2000000000LL);
    EXPECT_EQ(g_ticks.load(), 3);
    IoStartTimer(d.device);
    clock.advance(1000000000LL);
    EXPECT_EQ(g_ticks.load(), 4);
    EXPECT_EQ(g_tickIrql.load(), DISPATCH_LEVEL);
}

namespace {
// A timer routine that, at its first tick, holds the timer's thread until released.
struct HeldTick
{
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<pid_t> thread{0};
};
void holdTick(PDEVICE_OBJECT, PVOID context)
{
    auto* held = static_cast<HeldTick*>(context);
    // Only the first tick holds the thread; later ticks return at once.
    if (held->entered.load())
        return;
    held->thread = gettid();
    held->entered = true;
    // Holds for at most HANG_GUARD_MS passes of about a millisecond each, so a test that never
    // releases it still moves on.
    for (int pass = 0; pass < zeltest::HANG_GUARD_MS && !held->release.load(); ++pass)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void countTicks(PDEVICE_OBJECT, PVOID context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// The state letter of a thread of this process (R running, S sleeping, ...).
char threadState(const std::string& tid)
{
    const std::string stat = zeltest::readFile("/proc/self/task/" + tid + "/stat");
    // The state letter comes two characters after the last ')', because the thread name inside the
    // parentheses may itself contain ')' or spaces.
    const size_t at = stat.rfind(')');
    // '?' when the file is empty or too short, as it is for a thread that has gone.
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}
} // namespace

// A timer started while the end of the system threads waits for the timer's thread (held in a
// routine) ticks once the end has returned: on the real clock, a tick each second.
TEST(Timer, ATimerStartedWhileTheThreadsEndTicksAfterwards)
{
    OneDevice slow;
    OneDevice started;
    HeldTick held;
    std::atomic<int> ticks{0};
    ASSERT_EQ(IoInitializeTimer(slow.device, holdTick, &held), STATUS_SUCCESS);
    ASSERT_EQ(IoInitializeTimer(started.device, countTicks, &ticks), STATUS_SUCCESS);
    IoStartTimer(slow.device);
    // The slow timer's thread is now held inside holdTick.
    ASSERT_TRUE(zeltest::waitUntil([&] { return held.entered.load(); }));
    std::atomic<pid_t> enderId{0};
    std::thread ender([&] {
        enderId = gettid();
        endSystemThreads();
    });
    // The end asleep: it waits for the held thread to leave.
    zeltest::waitUntil([&] { return enderId.load() != 0 && threadState(std::to_string(enderId.load())) == 'S'; });
    // Started while the end is blocked, joining the held thread.
    IoStartTimer(started.device);
    // The thread that start began has settled: asleep until its next tick, or gone.
    const std::string slowThread = std::to_string(held.thread.load());
    bool seen = false;
    // Passes once another iotimer thread is asleep, or once such a thread was seen and has since
    // gone.
    zeltest::waitUntil([&] {
        for (const zeltest::ThreadEntry& thread : zeltest::processThreads())
            if (thread.name == "iotimer" && thread.id != slowThread) {
                seen = true;
                return threadState(thread.id) == 'S';
            }
        return seen;
    });
    // Releasing the held routine lets the end finish its join.
    held.release = true;
    ender.join();
    // (the held thread's last tick may have reached the started timer before that thread left)
    const int before = ticks.load();
    IoStartTimer(started.device); // a thread for it, should the end have come after the start
    EXPECT_TRUE(zeltest::waitUntil([&] { return ticks.load() > before; })) << "the timer never ticked";
    IoStopTimer(slow.device);
    IoStopTimer(started.device);
    // Ends the timer threads so that they do not run past this test.
    endSystemThreads();
}

// ---- pool, MDLs, work items

TEST(Pool, CountsLiveBlocksPerTag)
{
    constexpr ULONG kWdm = 0x206D6457;
    constexpr ULONG kOther = 0x74736554;
    // Counts for this tag are compared with the count taken here, not with zero.
    int64_t before = poolLiveCount(kWdm);
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, kWdm);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 28, kWdm);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 5, kOther);
    EXPECT_EQ(poolLiveCount(kWdm), before + 2);
    EXPECT_EQ(poolLiveBytes(kOther), 5);
    ExFreePoolWithTag(a, kWdm);
    // ExFreePool takes no tag and still lowers the count for the block's own tag.
    ExFreePool(b);
    EXPECT_EQ(poolLiveCount(kWdm), before);
    ExFreePoolWithTag(c, kOther);
    EXPECT_EQ(poolLiveCount(kOther), 0);

    // With poolFailAfter(1) one more allocation succeeds and the ones after it fail, including the
    // allocation inside IoAllocateIrp, until poolFailAfter(-1).
    poolFailAfter(1);
    PVOID ok = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kOther), nullptr);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    poolFailAfter(-1);
    ExFreePool(ok);
    EXPECT_EQ(poolLiveCount(kOther), 0);
}

TEST(PoolDeathTest, FreeWithAnotherTagStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Freeing with a tag other than the one the block was allocated with stops the process.
    EXPECT_DEATH(
        {
            PVOID a = ExAllocatePoolWithTag(NonPagedPool, 4, 0x206D6457);
            ExFreePoolWithTag(a, 0x74736554);
        },
        "bug check 0xC2");
}

TEST(Mdl, DescribesCallerMemoryAndMapsItToTheSameAddress)
{
    uint8_t buffer[40] = {};
    PIRP irp = IoAllocateIrp(1, FALSE);
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, irp);
    // Passing the IRP attaches the new MDL to it as MdlAddress.
    EXPECT_EQ(irp->MdlAddress, mdl);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 40u);
    // The injected failure makes the first mapping return null; the retry maps, and the address it
    // returns is the buffer itself.
    mdlFailMappings(1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority), buffer);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
}

namespace {
struct WorkRecord
{
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<uint64_t> thread{0};
    PIO_WORKITEM item = nullptr;
};
void workRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* r = static_cast<WorkRecord*>(context);
    r->irql = KeGetCurrentIrql();
    // A hash of the running thread lets the test show that it differs from the thread that queued
    // the item.
    r->thread = std::hash<std::thread::id>()(std::this_thread::get_id());
    // The routine frees its own item; the tests do not touch r.item after queuing it.
    IoFreeWorkItem(r->item);
    r->runs.fetch_add(1);
}
} // namespace

TEST(WorkItem, RunsOnceAtPassiveLevelOnASystemThread)
{
    OneDevice d;
    for (WORK_QUEUE_TYPE queue : {CriticalWorkQueue, DelayedWorkQueue}) {
        WorkRecord r;
        r.item = IoAllocateWorkItem(d.device);
        KIRQL old;
        // Queued at DISPATCH_LEVEL, yet the routine is expected to run at PASSIVE_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old); // queued from a completion routine
        IoQueueWorkItem(r.item, workRoutine, queue, &r);
        KeLowerIrql(old);
        // Blocks until the queued items have run, so the checks below see the routine's results.
        waitForWorkItems();
        EXPECT_EQ(r.runs.load(), 1);
        EXPECT_EQ(r.irql.load(), PASSIVE_LEVEL);
        EXPECT_NE(r.thread.load(), std::hash<std::thread::id>()(std::this_thread::get_id()));
    }
}

// A process's main ends the system threads before it returns; a work item queued later starts
// them again.
TEST(WorkItem, EndSystemThreadsJoinsTheQueuesThreadsAndTheyStartAgain)
{
    OneDevice d;
    // Two rounds show that the threads come back after an end: round 1 queues to threads that
    // round 0 ended.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        WorkRecord r;
        r.item = IoAllocateWorkItem(d.device);
        IoQueueWorkItem(r.item, workRoutine, DelayedWorkQueue, &r);
        waitForWorkItems();
        EXPECT_EQ(r.runs.load(), 1);
        // Read from the process's thread list: at least one workqueue thread exists once an item
        // has run.
        EXPECT_GE(zeltest::threadsNamed("workqueue"), 1);
        endSystemThreads();
        // a joined thread leaves the system's list a moment after its join returned
        EXPECT_TRUE(zeltest::waitUntil([] { return zeltest::threadsNamed("workqueue") == 0; }));
    }
}

namespace {
struct CountedItem
{
    PIO_WORKITEM item = nullptr;
    std::atomic<int>* runs = nullptr;
};
void countedRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* c = static_cast<CountedItem*>(context);
    IoFreeWorkItem(c->item);
    c->runs->fetch_add(1);
}
} // namespace

// Work items queued while the system threads end (a device's last request completing while the
// program leaves) still run, and the end returns: one thread queues items on both queues while
// another ends the threads over and over.
TEST(WorkItem, ItemsQueuedWhileTheThreadsEndStillRunAndTheEndReturns)
{
    OneDevice d;
    constexpr int kItems = 20000;
    std::vector<CountedItem> items(kItems);
    std::atomic<int> runs{0};
    std::atomic<bool> queued{false};
    std::atomic<bool> finished{false};
    int ends = 0;
    // Ends the threads over and over while the main thread queues, then waits for the items and
    // ends them once more.
    std::thread ender([&] {
        while (!queued.load()) {
            endSystemThreads();
            ++ends;
        }
        waitForWorkItems();
        endSystemThreads();
        finished = true;
    });
    for (int i = 0; i < kItems; ++i) {
        items[i].item = IoAllocateWorkItem(d.device);
        items[i].runs = &runs;
        // Odd items go to the delayed queue and even ones to the critical queue.
        IoQueueWorkItem(items[i].item, countedRoutine, i % 2 ? DelayedWorkQueue : CriticalWorkQueue, &items[i]);
    }
    queued = true;
    if (!zeltest::waitUntil([&] { return finished.load(); })) {
        // the ender waits forever for items no thread runs: nothing to join, nothing to go on with
        ADD_FAILURE() << "the end of the system threads did not return: " << runs.load() << " of " << kItems
                      << " items ran";
        // Output is flushed by hand because _Exit skips destructors and leaves the ender thread
        // unjoined.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    ender.join();
    EXPECT_EQ(runs.load(), kItems);
    EXPECT_GE(ends, 1);
    // nothing runs on after the last end
    EXPECT_TRUE(zeltest::waitUntil([] { return zeltest::threadsNamed("workqueue") == 0; }));
}

namespace {
// Held by a work-queue thread from its first item on: its end waits at the thread's exit (inside
// the join of the end that takes the thread) until the test lets it go.
struct HeldThreadExit
{
    // Static, so the test and the destructor running on the exiting thread share them.
    static inline std::atomic<bool> leaving{false};
    static inline std::atomic<bool> release{false};
    ~HeldThreadExit()
    {
        leaving = true;
        // Runs at the thread's exit, inside the join of the end that takes the thread, and blocks
        // there until release.
        zeltest::waitUntil([] { return release.load(); });
    }
};
void holdThreadExit(PDEVICE_OBJECT, PVOID context)
{
    // thread_local, so it is built on the work-queue thread's first call and destroyed when that
    // thread exits.
    thread_local HeldThreadExit held;
    (void)held;
    // The item was passed as its own context, so the routine frees it.
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
}
} // namespace

// Two ends at once (the program's own and another caller's): the second returns only once the
// threads the first is joining are gone, not while the first still joins them.
TEST(WorkItem, ASecondEndAtOnceReturnsOnlyWhenTheThreadsAreJoined)
{
    OneDevice d;
    HeldThreadExit::leaving = false;
    HeldThreadExit::release = false;
    PIO_WORKITEM item = IoAllocateWorkItem(d.device);
    IoQueueWorkItem(item, holdThreadExit, DelayedWorkQueue, item);
    waitForWorkItems();
    std::thread first([] { endSystemThreads(); });
    // The first end is now inside its join, held up by the exiting thread.
    ASSERT_TRUE(zeltest::waitUntil([] { return HeldThreadExit::leaving.load(); }));
    std::atomic<bool> secondReturned{false};
    bool returnedWhileHeld = false;
    std::thread second([&] {
        endSystemThreads();
        // True if the release had not yet come when this end returned.
        returnedWhileHeld = !HeldThreadExit::release.load();
        secondReturned = true;
    });
    // The second end has had time to return if it does not wait; it must not have.
    zeltest::waitUntil([&] { return secondReturned.load(); }, std::chrono::milliseconds(500));
    HeldThreadExit::release = true;
    first.join();
    second.join();
    EXPECT_FALSE(returnedWhileHeld) << "the second end returned while the first still joined a thread";
    EXPECT_TRUE(zeltest::waitUntil([] { return zeltest::threadsNamed("workqueue") == 0; }));
}

// ---- device interfaces, requests the I/O manager builds, power

TEST(DeviceInterface, RegistrationFeedsTheInterfaceTable)
{
    const Guid cls = *Guid::parse("{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");
    OneDevice d;
    // An interface can be registered only on a device with an InstancePath, and the link name is
    // built from it; noPdo below shows the refusal.
    d.device->InstancePath = "USB\\VID_7A3E&PID_0B12\\99";
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(d.device, &cls, nullptr, &link), STATUS_SUCCESS);
    std::string path = interfacePathFromLinkName(link);
    EXPECT_EQ(path, "\\\\?\\USB#VID_7A3E&PID_0B12#99#{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");
    auto enabled = [&] {
        auto list = DeviceInterfaceTable::instance().enabledInterfaces(cls);
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    // Registration alone leaves the interface disabled; IoSetDeviceInterfaceState turns it on and
    // off in the table.
    EXPECT_FALSE(enabled());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(enabled());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(enabled());
    RtlFreeUnicodeString(&link);

    OneDevice noPdo; // not a physical device object: no instance path
    EXPECT_EQ(IoRegisterDeviceInterface(noPdo.device, &cls, nullptr, &link), STATUS_INVALID_PARAMETER);
}

namespace {
NTSTATUS echoDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG n = s->Parameters.DeviceIoControl.InputBufferLength;
    // Adds one to each input byte in place in the system buffer, which buffered control then
    // copies back to the output.
    for (ULONG i = 0; i < n; ++i)
        buffer[i] = uint8_t(buffer[i] + 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
} // namespace

TEST(BuiltRequest, BufferedControlCopiesBackAndSignalsTheEvent)
{
    OneDevice d;
    d.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = echoDispatch;
    const int64_t irpsBefore = liveIrps();
    uint8_t in[3] = {1, 2, 3}, out[8] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // A buffered request with 3 input bytes and an 8-byte output; FALSE asks for a device control
    // rather than an internal one.
    PIRP irp = IoBuildDeviceIoControlRequest(0x22C018, d.device, in, 3, out, 8, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(d.device, irp), STATUS_SUCCESS);
    // On completion the built IRP signals the caller's event, fills iosb and is freed by the
    // layer, as the liveIrps check at the end shows.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
    // Only Information bytes (3 here) are copied back, so out[3] keeps its zero.
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(liveIrps(), irpsBefore);
}

namespace {
struct PowerSeen
{
    std::atomic<int> calls{0};
    NTSTATUS status = 0;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
};
void powerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, IO_STATUS_BLOCK* io)
{
    auto* seen = static_cast<PowerSeen*>(context);
    seen->status = io->Status;
    seen->state = state.DeviceState;
    seen->calls.fetch_add(1);
}
NTSTATUS powerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Reports the new state and lets the next power request start before completing this one.
    PoSetPowerState(device, DevicePowerState, s->Parameters.Power.State);
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
} // namespace

TEST(Power, RequestedDevicePowerRequestReachesTheStackAndCallsBack)
{
    OneDevice d;
    d.driver->MajorFunction[IRP_MJ_POWER] = powerDispatch;
    PowerSeen seen;
    int64_t starts = startNextPowerIrpCount();
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // The call returns STATUS_PENDING, yet the dispatch completes at once, so the callback has
    // already run by the time the call returns.
    EXPECT_EQ(PoRequestPowerIrp(d.device, IRP_MN_SET_POWER, d3, powerDone, &seen, nullptr), STATUS_PENDING);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.state, PowerDeviceD3);
    EXPECT_EQ(d.device->ReportedDevicePowerState.load(), PowerDeviceD3);
    EXPECT_EQ(startNextPowerIrpCount(), starts + 1);
    // A minor function other than the one used above is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(PoRequestPowerIrp(d.device, UCHAR(0x09), d3, powerDone, &seen, nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST(Clock, PerformanceCounterIsTheSteadyClockInNanoseconds)
{
    LARGE_INTEGER frequency;
    auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    // A frequency of 10^9 means the counts are nanoseconds, and the value must lie between the two
    // steady-clock readings taken around it.
    EXPECT_EQ(frequency.QuadPart, 1000000000);
    EXPECT_GE(now.QuadPart, before);
    EXPECT_LE(now.QuadPart, after);
}
