/*
 * Tests that the Win32 device-change notifier turns interface arrivals and removals, registered
 * broadcast messages and thread attachment into sink callbacks, delivered on the thread that
 * pumps. Each test builds a notifier, connects a RecordingSink and registers interface classes or
 * message GUIDs. It then changes the process-wide DeviceInterfaceTable or posts messages, calls
 * processMessages and reads what the sink recorded. Worker runs jobs on a second thread, so a test
 * can attach that thread and pump it there. DefaultProcedureCount hooks the default window
 * procedure to see which messages fall through, and LogCapture checks the lines the notifier logs.
 */
#include "foundation/devices/kudevicechangeswin32.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "foundation/log/tests/logcapture.h"
#include "platform/deviceinterfacetable.h"
#include "platform/lasterror.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using platform::Guid;
using Payload = KuDeviceChangesWin32Payload;

namespace {

// Dereferences the parsed optional without a check, so only well-formed GUID literals may be
// passed.
Guid guidOf(const char* text)
{
    return *Guid::parse(text);
}

// Each test uses classes of its own: the interface table is process-wide.
Guid testClass(int test, int n)
{
    char text[64];
    // Data1 is 0x1000 * test + n, so test 3, class 1 gives {00003001-0000-4000-8000-00000000ABCD};
    // the GUIDs stay distinct while n is below 0x1000.
    std::snprintf(text, sizeof text, "{%08X-0000-4000-8000-00000000ABCD}", unsigned(0x1000 * test + n));
    return guidOf(text);
}

// One recorded callback; thread holds the id of the thread that ran onCallback and is left out of
// equality, so expected lists built with ev can ignore it.
struct tEvent
{
    uint32_t change;
    Guid guid;
    uint32_t thread;
    friend bool operator==(const tEvent& a, const tEvent& b)
    {
        return a.change == b.change && a.guid == b.guid;
    }
    // Lets gtest print events when a comparison of vectors fails.
    friend std::ostream& operator<<(std::ostream& o, const tEvent& e)
    {
        return o << "{" << e.change << ", " << e.guid.toString() << "}";
    }
};

class RecordingSink : public KuCallbackSink<KuDeviceChangesWin32Callback>
{
public:
    // Records the event before the possible throw, so a change the sink refuses still shows up in
    // take().
    KuEmpty onCallback(const KuDeviceChangesWin32Callback& record) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({record.change, record.guid, kuCurrentThreadId()});
        if (m_throwOn == record.change)
            throw KxBase("sink refuses the change");
        return {};
    }
    // Hands back everything recorded so far and empties the list, so each call sees only the
    // events since the previous one.
    std::vector<tEvent> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    // Change value for which onCallback throws KxBase after recording it.
    uint32_t m_throwOn = 0;

private:
    std::mutex m_mutex;
    std::vector<tEvent> m_events;
};

tEvent ev(uint32_t change, const Guid& guid)
{
    return {change, guid, 0};
}

// A thread that runs jobs handed to it, one at a time, until it is stopped.
class Worker
{
public:
    // m_thread is declared last, so the mutex, condition variable and job list are built before
    // run starts on the new thread.
    Worker() : m_thread([this] { run(); }) {}
    ~Worker() { stop(); }
    template <class F>
    auto exec(F f)
    {
        // The packaged task carries f's return value, or its exception, back through the future.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            // Captures task by reference; this relies on exec staying blocked in result.get()
            // until the job has run, which keeps task alive.
            m_jobs.emplace_back([&task] { task(); });
        }
        m_cv.notify_all();
        // Blocks the caller until the worker has run the job, so jobs run one at a time and in
        // call order.
        return result.get();
    }
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        // The joinable check lets the destructor call stop again after an explicit stop without
        // joining twice.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Holds the lock except while a job runs, so exec can queue work meanwhile; after stop it
    // still drains the queued jobs.
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            // Reached only when woken with no jobs, that is after stop with the queue empty.
            if (m_jobs.empty())
                return;
            auto job = std::move(m_jobs.front());
            m_jobs.erase(m_jobs.begin());
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

class DefaultProcedureCount
{
public:
    DefaultProcedureCount()
    {
        // Records the number of every message that reaches the default window procedure, from any
        // thread; the destructor removes the hook.
        platform::setDefWindowProcObserver([this](const platform::WindowMessage& m) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(m.message);
        });
    }
    ~DefaultProcedureCount() { platform::setDefWindowProcObserver({}); }
    std::vector<uint32_t> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_messages;
};

} // namespace

TEST(KuDeviceChangesWin32, InterfacesAddedAndRemovedReachTheSinksInOrderWhenPumped)
{
    const Guid cls = testClass(1, 1), unwatched = testClass(1, 2);
    auto& table = platform::DeviceInterfaceTable::instance();
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerInterfaceClass(cls);
    EXPECT_TRUE(sink.take().empty()) << "registering a class sends no CHANGE_INIT";

    // Four changes to the watched class and one to an unwatched class are made before any pump.
    ASSERT_TRUE(table.addInterface(cls, "zel-1"));
    ASSERT_TRUE(table.addInterface(unwatched, "other"));
    ASSERT_TRUE(table.addInterface(cls, "zel-2"));
    ASSERT_TRUE(table.unregisterInterface(cls, "zel-1"));
    ASSERT_TRUE(table.setInterfaceState(cls, "zel-2", false));
    EXPECT_TRUE(sink.take().empty()) << "nothing is delivered before the thread pumps";

    notifier.processMessages();
    const auto events = sink.take();
    // Two arrivals for zel-1 and zel-2, then two removals: unregistering zel-1 and disabling zel-2
    // both count as removals, and the unwatched class adds nothing.
    EXPECT_EQ(events, (std::vector<tEvent>{ev(Payload::CHANGE_ARRIVAL, cls), ev(Payload::CHANGE_ARRIVAL, cls),
                                           ev(Payload::CHANGE_REMOVAL, cls), ev(Payload::CHANGE_REMOVAL, cls)}));
    // Every event was delivered on the thread that called processMessages.
    for (const auto& e : events)
        EXPECT_EQ(e.thread, kuCurrentThreadId());
    // The first pump drained the queue, so a second one delivers nothing.
    notifier.processMessages();
    EXPECT_TRUE(sink.take().empty());
    // Removes the last interface from the process-wide table so it does not remain there for later
    // tests.
    table.unregisterInterface(cls, "zel-2");
}

TEST(KuDeviceChangesWin32, ASecondThreadGetsItsOwnWindowAndOneInitPerClassAndMessageGuid)
{
    // Byte order, not text order: {00000200-...} sorts before {00000101-...} (Data1 is little-endian).
    const Guid low = guidOf("{00000200-0000-4000-8000-0000000000B2}");
    const Guid high = guidOf("{00000101-0000-4000-8000-0000000000B2}");
    const Guid busy = guidOf("{0000BB00-0000-4000-8000-0000000000B2}");
    const Guid busy2 = guidOf("{0000AA00-0000-4000-8000-0000000000B2}");
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    // Registered high before low; the expected INIT order below still puts low first.
    notifier.registerInterfaceClass(high);
    notifier.registerInterfaceClass(low);
    notifier.registerMessage(busy, 0xC100);
    notifier.registerMessage(high, 0xC0F0);    // a watched class: no second init
    notifier.registerMessage(busy2, 0xC200);

    Worker worker;
    // Each attach returns the calling thread's window, so the two handles differ.
    const platform::Hwnd mine = notifier.attachToCurrentThread();
    const platform::Hwnd theirs = worker.exec([&] { return notifier.attachToCurrentThread(); });
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(platform::windowThreadId(theirs), worker.exec([] { return kuCurrentThreadId(); }));
    // Read before any pump, so these INITs come from the attach calls themselves: classes first,
    // low before high, then the message GUIDs; high, also registered as a message, gets no second
    // INIT.
    const auto events = sink.take();
    EXPECT_EQ(events, (std::vector<tEvent>{ev(Payload::CHANGE_INIT, low), ev(Payload::CHANGE_INIT, high),
                                           ev(Payload::CHANGE_INIT, busy), ev(Payload::CHANGE_INIT, busy2)}));
    // an attached thread gets none again
    worker.exec([&] { notifier.processMessages(); });
    notifier.processMessages();
    EXPECT_TRUE(sink.take().empty());
}

TEST(KuDeviceChangesWin32, ChangesReachTheAttachedWorkerThreadThatPumps)
{
    const Guid cls = testClass(3, 1);
    auto& table = platform::DeviceInterfaceTable::instance();
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerInterfaceClass(cls);
    Worker worker;
    // The worker's first pump attaches that thread and delivers one INIT for the class there.
    const uint32_t workerId = worker.exec([&] {
        notifier.processMessages();
        return kuCurrentThreadId();
    });
    EXPECT_EQ(sink.take(), (std::vector<tEvent>{ev(Payload::CHANGE_INIT, cls)}));

    ASSERT_TRUE(table.addInterface(cls, "w-1"));
    ASSERT_TRUE(table.unregisterInterface(cls, "w-1"));
    worker.exec([&] { notifier.processMessages(); });
    const auto events = sink.take();
    ASSERT_EQ(events, (std::vector<tEvent>{ev(Payload::CHANGE_ARRIVAL, cls), ev(Payload::CHANGE_REMOVAL, cls)}));
    // The arrival ran on the worker, the thread that pumped.
    EXPECT_EQ(events[0].thread, workerId);
    // the main thread's window got the same changes and delivers them when it pumps
    notifier.processMessages();
    const auto mainEvents = sink.take();
    // Both changes arrive again through the main window; only the last one's thread is checked.
    ASSERT_EQ(mainEvents.size(), 2u);
    EXPECT_EQ(mainEvents[1].thread, kuCurrentThreadId());
}

TEST(KuDeviceChangesWin32, RegisteredMessagesAreReportedAsBusyWithTheirGuid)
{
    const Guid busyGuid = testClass(4, 1);
    // The notifier matches the message number this returns.
    const uint32_t message = platform::registerWindowMessage("Zelbart.KusbWin32.DeviceBusyStateChanged");
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerMessage(busyGuid, message);
    // The broadcast reaches the notifier's window without any attach call.
    platform::broadcastWindowMessage(message, 0, 0);
    platform::broadcastWindowMessage(message + 1000, 0, 0);   // not registered
    notifier.processMessages();
    // Only the registered message is reported, as CHANGE_BUSY with the GUID it was registered
    // under.
    EXPECT_EQ(sink.take(), (std::vector<tEvent>{ev(Payload::CHANGE_BUSY, busyGuid)}));
}

TEST(KuDeviceChangesWin32, OtherDeviceChangesSendNothingButReachTheDefaultProcedure)
{
    const Guid cls = testClass(5, 1);
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerInterfaceClass(cls);
    const platform::Hwnd window = notifier.attachToCurrentThread();
    DefaultProcedureCount defaults;
    // Builds a broadcast record of the given device type that names the watched class.
    auto record = [&](uint32_t type) {
        auto r = std::make_shared<platform::DeviceBroadcast>();
        r->deviceType = type;
        r->classGuid = cls;
        return r;
    };
    // Volume and port arrivals, node changes with and without a record, and a message outside the
    // device-change messages: none of them reaches the sink.
    platform::postMessage({window, platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, 0, record(platform::DBT_DEVTYP_VOLUME)});
    platform::postMessage({window, platform::WM_DEVICECHANGE, platform::DBT_DEVICEARRIVAL, 0, record(platform::DBT_DEVTYP_PORT)});
    platform::postMessage({window, platform::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED, 0, nullptr});
    platform::postMessage({window, platform::WM_DEVICECHANGE, platform::DBT_DEVNODES_CHANGED, 0,
                           record(platform::DBT_DEVTYP_DEVICEINTERFACE)});
    platform::postMessage({window, 0x0400, 0, 0, nullptr});
    notifier.processMessages();
    EXPECT_TRUE(sink.take().empty());
    // Each posted message falls through to the default procedure once, in posting order.
    EXPECT_EQ(defaults.messages(), (std::vector<uint32_t>{0x219, 0x219, 0x219, 0x219, 0x400}));
}

TEST(KuDeviceChangesWin32, ASinkExceptionIsLoggedOnceAndTheMessageStillGoesOn)
{
    const Guid cls = testClass(6, 1);
    auto& table = platform::DeviceInterfaceTable::instance();
    zeltest::LogCapture log(4);
    KuDeviceChangesWin32 notifier;
    RecordingSink thrower, later;
    // The first connected sink refuses arrivals; it is called before later.
    thrower.m_throwOn = Payload::CHANGE_ARRIVAL;
    notifier.connect(&thrower);
    notifier.connect(&later);
    notifier.registerInterfaceClass(cls);
    DefaultProcedureCount defaults;
    ASSERT_TRUE(table.addInterface(cls, "t-1"));
    ASSERT_TRUE(table.unregisterInterface(cls, "t-1"));
    notifier.processMessages();
    // One error line for the one exception; the removal logs nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "E KuDeviceChangesWin32: a callback raised an exception (ignored): sink refuses the change"}));
    // Both device-change messages still reach the default procedure although a sink threw.
    EXPECT_EQ(defaults.messages(), (std::vector<uint32_t>{0x219, 0x219}));
    // The thrower recorded the arrival before throwing and still received the removal.
    EXPECT_EQ(thrower.take(), (std::vector<tEvent>{ev(Payload::CHANGE_ARRIVAL, cls), ev(Payload::CHANGE_REMOVAL, cls)}));
    // the sink after the thrower missed the arrival only
    EXPECT_EQ(later.take(), (std::vector<tEvent>{ev(Payload::CHANGE_REMOVAL, cls)}));
}

TEST(KuDeviceChangesWin32, DestructionDestroysOwnWindowAndOnlyClearsOthers)
{
    const Guid cls = testClass(7, 1);
    Worker worker;
    platform::Hwnd mine = 0, theirs = 0;
    {
        KuDeviceChangesWin32 notifier;
        notifier.registerInterfaceClass(cls);
        mine = notifier.attachToCurrentThread();
        theirs = worker.exec([&] { return notifier.attachToCurrentThread(); });
        // While attached, the worker's window points back at the notifier through its user data.
        EXPECT_EQ(platform::getWindowLongPtr(theirs, platform::GWLP_USERDATA), reinterpret_cast<uintptr_t>(&notifier));
    }
    // The window of the thread that destroyed the notifier is gone.
    EXPECT_FALSE(platform::isWindow(mine));
    ASSERT_TRUE(platform::isWindow(theirs));
    // The other thread's window survives with its user data cleared to zero.
    EXPECT_EQ(platform::getWindowLongPtr(theirs, platform::GWLP_USERDATA), 0u);
    // the window is back on its class's procedure, and no notification reaches it any more
    platform::DeviceInterfaceTable::instance().addInterface(cls, "d-1");
    worker.exec([&] {
        platform::WindowMessage m;
        // No message was queued for that window; it is then destroyed on the worker, the thread
        // that owns it.
        EXPECT_FALSE(platform::peekMessage(m, theirs));
        EXPECT_TRUE(platform::destroyWindow(theirs));
    });
}

TEST(KuDeviceChangesWin32, ADeadThreadIsDetachedByTheNextAttach)
{
    const Guid cls = testClass(8, 1);
    zeltest::LogCapture log(3);
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerInterfaceClass(cls);
    uint32_t deadId = 0;
    // This thread attaches by pumping, then ends without detaching.
    std::thread([&] {
        notifier.processMessages();
        deadId = kuCurrentThreadId();
    }).join();
    // Discards the dead thread's INIT.
    sink.take();
    // a new thread attaching finds the dead one
    Worker worker;
    // Attaching the worker finds the dead thread's entry, detaches it and logs one warning with
    // its id.
    worker.exec([&] { notifier.processMessages(); });
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"W KuDeviceChangesWin32::detachFromThread "
                                                     + std::to_string(deadId) + " failed. already gone?"}));
    // with the dead thread gone, registering a class reaches every live window
    const Guid second = testClass(8, 2);
    EXPECT_NO_THROW(notifier.registerInterfaceClass(second));
    platform::DeviceInterfaceTable::instance().addInterface(second, "x");
    worker.exec([&] { notifier.processMessages(); });
    // The worker got its INIT for cls when it attached, then the arrival for the class registered
    // after the dead thread was dropped.
    EXPECT_EQ(sink.take(), (std::vector<tEvent>{ev(Payload::CHANGE_INIT, cls), ev(Payload::CHANGE_ARRIVAL, second)}));
}

TEST(KuDeviceChangesWin32, RegisteringAClassTwiceDeliversItsChangesOnce)
{
    const Guid cls = testClass(9, 1);
    KuDeviceChangesWin32 notifier;
    RecordingSink sink;
    notifier.connect(&sink);
    notifier.registerInterfaceClass(cls);
    // The second registration of the same class adds no second delivery.
    notifier.registerInterfaceClass(cls);
    platform::DeviceInterfaceTable::instance().addInterface(cls, "once");
    notifier.processMessages();
    EXPECT_EQ(sink.take(), (std::vector<tEvent>{ev(Payload::CHANGE_ARRIVAL, cls)}));
}

TEST(KuDeviceChangesWin32, NotificationRegistrationFailuresAndDetachingUnknownThreads)
{
    zeltest::LogCapture log(3);
    // Creating and destroying a window yields a handle that is no longer valid.
    const platform::Hwnd gone = platform::createWindow("Static");
    platform::destroyWindow(gone);
    try {
        // Registering on a dead window throws KxBase with the error code in its text.
        KuDeviceChangesWin32::registerDeviceNotification(gone, testClass(10, 1));
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KuDeviceChangesWin32::registerDeviceNotification failed, ErrorCode=0x578");
    }
    // An unknown handle only logs a warning; it does not throw.
    KuDeviceChangesWin32::unregisterDeviceNotification(0xFFFFFF);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"W KuDeviceChangesWin32::unregisterDeviceNotification failed, ErrorCode=0x6"}));
    KuDeviceChangesWin32 notifier;
    notifier.detachFromThread(0x7FFFFFFF);   // never attached: nothing happens
    // Still one line: detaching the unknown thread logged nothing.
    EXPECT_EQ(log.lines().size(), 1u);
}

// At the program's exit a thread's windows go before the objects that outlive the thread: the
// notifier of such a thread finds its own window gone and detaches without a word.
TEST(KuDeviceChangesWin32, OutlivingTheOwnThreadsWindowDetachesSilently)
{
    zeltest::LogCapture log(3);
    const Guid cls = testClass(11, 1);
    std::thread([&] {
        // Constructed before the window, so destroyed after the thread's windows are gone.
        thread_local std::optional<KuDeviceChangesWin32> notifier;
        // Created on the thread that then ends, so destruction runs at that thread's exit.
        notifier.emplace();
        notifier->registerInterfaceClass(cls);
    }).join();
    // Nothing at all is logged on that path.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}
