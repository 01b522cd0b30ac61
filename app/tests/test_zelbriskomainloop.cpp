#include "app/kxzelbriskoguierror.h"
#include "app/tests/apptestsupport.h"
#include "app/zelbrisko.h"
#include "app/zelbriskomainloop.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kutimer.h"
#include "foundation/properties/kxpropertyerror.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtuapplication.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::vector<uint32_t> g_sleeps;
void recordSleep(uint32_t ms)
{
    g_sleeps.push_back(ms);
}

// A window whose frame work is a script; it records what the loop asks of it.
struct ScriptedWindow
{
    std::function<bool()> work = [] { return false; };
    // What the device's I/O waits for; by default the window cannot say.
    std::function<bool(KhwWaitSet&)> waits = [](KhwWaitSet&) { return false; };
    std::vector<std::string> calls;
    int processCalls = 0;
    int waitSetCalls = 0;

    bool process()
    {
        ++processCalls;
        return work();
    }
    bool collectWaitSet(KhwWaitSet& set)
    {
        ++waitSetCalls;
        return waits(set);
    }
    void closeDevice(bool remember) { calls.push_back(remember ? "closeDevice(true)" : "closeDevice(false)"); }
    void raiseWindow() { calls.push_back("raiseWindow"); }
    void showDeviceErrorBox() { calls.push_back("showDeviceErrorBox"); }
};

void quitApp()
{
    guitest::app().slotQuitApp();
}

class MainLoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::app();
        KqtuApplication::resetForTests();
        g_sleeps.clear();
        m_previousHook = kuSetSleepHook(&recordSleep);
    }
    void TearDown() override
    {
        kuSetSleepHook(m_previousHook);
        KqtuApplication::resetForTests();
    }

    ScriptedWindow window;
    int polls = 0;
    std::function<void()> onPoll = [] { quitApp(); };
    void run()
    {
        runZelBriskoMainLoop(window, [this] {
            ++polls;
            onPoll();
        });
    }

private:
    tKuSleepHook m_previousHook = nullptr;
};

TEST_F(MainLoopTest, QuitDuringEventsEndsThePassBeforeFrameWorkAndPoll)
{
    QTimer::singleShot(0, [] { quitApp(); });
    run();
    EXPECT_EQ(window.processCalls, 0);
    EXPECT_EQ(polls, 0);
}

// A window that cannot say when its device's I/O progresses: the pass waits briefly in Qt's event
// dispatcher, never sleeping the thread, then polls.
TEST_F(MainLoopTest, IdleFrameWorkWithoutWaitSetWaitsThenPolls)
{
    run();
    EXPECT_EQ(window.processCalls, 1);
    EXPECT_EQ(window.waitSetCalls, 1);
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(g_sleeps.empty());
}

// An idle pass waits until something brings work, rather than coming round every millisecond: the
// work arrives about 30 ms after the start, and the passes until then stay within one per frame
// slice (plus the pass that finds the work and the one that polls after it), however long it took.
TEST_F(MainLoopTest, IdlePassWaitsUntilWorkArrives)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const auto after30ms = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    struct Case
    {
        const char* name;
        // The window's wait set, given the start.
        std::function<bool(KhwWaitSet&, int64_t)> waits;
        // The window's frame work: true when the work arrived.
        std::function<bool(int64_t)> work;
        // Brings the work from another thread.
        std::function<void()> other;
    };
    const int64_t ticks30ms = kuPerformanceFrequency() * 30 / 1000;
    std::atomic<bool> arrivedFromOtherThread{false};
    QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
    ASSERT_NE(dispatcher, nullptr);
    const std::vector<Case> cases = {
        {"a descriptor of the wait set becomes ready",
         [&](KhwWaitSet& set, int64_t) {
             set.descriptors.push_back(pollfd{fds[0], POLLIN, 0});
             return true;
         },
         [&](int64_t) {
             char byte = 0;
             return ::read(fds[0], &byte, 1) == 1;
         },
         [&] {
             after30ms();
             const char byte = 1;
             ASSERT_EQ(::write(fds[1], &byte, 1), 1);
         }},
        {"the wait set's deadline passes",
         [&](KhwWaitSet& set, int64_t start) {
             set.until(start + ticks30ms);
             return true;
         },
         [&](int64_t start) { return kuPerformanceCounter() >= start + ticks30ms; },
         nullptr},
        // What posting an event from another thread does to the waiting thread; nothing but the
        // flag crosses threads.
        {"another thread wakes Qt's event dispatcher",
         [](KhwWaitSet&, int64_t) { return true; },
         [&](int64_t) { return arrivedFromOtherThread.load(std::memory_order_acquire); },
         [&] {
             after30ms();
             arrivedFromOtherThread.store(true, std::memory_order_release);
             dispatcher->wakeUp();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KqtuApplication::resetForTests();
        window = ScriptedWindow();
        polls = 0;
        arrivedFromOtherThread = false;
        bool done = false;
        const int64_t start = kuPerformanceCounter();
        window.waits = [&](KhwWaitSet& set) { return c.waits(set, start); };
        window.work = [&] {
            if (done || !c.work(start))
                return false;
            done = true;
            return true;
        };
        onPoll = [&] {
            if (done)
                quitApp();
        };
        KuTimer elapsed;
        elapsed.start();
        std::thread other;
        if (c.other)
            other = std::thread(c.other);
        run();
        const double ms = elapsed.getElapsedMs();
        if (other.joinable())
            other.join();
        EXPECT_TRUE(done);
        EXPECT_LE(polls, 2 + int(ms / kZelBriskoSliceMs)) << ms << " ms";
        EXPECT_TRUE(g_sleeps.empty());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(MainLoopTest, BusyFrameWorkRunsForItsSliceWithoutSleeping)
{
    // A second call within the slice needs no stall of a whole slice after the first: a run that a
    // loaded machine stalled that long proves nothing and is made again.
    KuTimer timer;
    for (int runs = 0; runs < 20 && window.processCalls <= 1; ++runs) {
        KqtuApplication::resetForTests();
        window = ScriptedWindow();
        polls = 0;
        timer.start();
        window.work = [] { return true; };
        run();
    }
    EXPECT_GE(timer.getElapsedMs(), double(kZelBriskoSliceMs));
    EXPECT_GT(window.processCalls, 1);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_EQ(polls, 1);
}

TEST_F(MainLoopTest, QuitDuringFrameWorkSkipsThePoll)
{
    window.work = [] {
        quitApp();
        return false;
    };
    run();
    EXPECT_EQ(polls, 0);
}

TEST_F(MainLoopTest, DeviceErrorsCloseTheDeviceAndTheLoopGoesOn)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"io error", [] { throw KxIoError("usb pipe broken", KhwSingleTransferInfo()); }, "E usb pipe broken"},
        {"gui error", [] { throw KxZelBriskoGuiError("widget failed"); }, "E widget failed"},
        {"converter error", [] { throw KxKipConverter("convert failed"); }, "E convert failed"},
        // An error is one whether or not it has a text.
        {"empty message", [] { throw KxIoError("", KhwSingleTransferInfo()); }, "E unknown device error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KqtuApplication::resetForTests();
        window = ScriptedWindow();
        polls = 0;
        bool thrown = false;
        window.work = [&] {
            if (!thrown) {
                thrown = true;
                c.raise();
            }
            return false;
        };
        const zeltest::LogCapture capture(KULOG_ERROR);
        run();
        EXPECT_EQ(window.calls, (std::vector<std::string>{"closeDevice(true)", "raiseWindow", "showDeviceErrorBox"}));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.logged});
        EXPECT_EQ(window.processCalls, 2) << "the next pass runs";
        EXPECT_EQ(polls, 1);
    }
}

// A slot's error is kept by the application and rethrown by the loop: device errors and every other
// error of the system's own kind close the device and the program goes on; a broken invariant or a
// foreign exception ends the loop.
TEST_F(MainLoopTest, ErrorsOfEventHandlers)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        bool goesOn;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"io error", [] { throw KxIoError("slot failed", KhwSingleTransferInfo()); }, true, "E slot failed"},
        // "Device Info" on a device whose files went away.
        {"file error", [] { throw KxFileError("KuDir::KuDir cannot list /cam0"); }, true,
         "E KuDir::KuDir cannot list /cam0"},
        {"property refused", [] { throw KxPropertyError("KuProperty::set value out of range"); }, true,
         "E KuProperty::set value out of range"},
        {"empty message", [] { throw KxFileError(""); }, true, "E unknown device error"},
        {"broken invariant", [] { throw KxAssert("broken invariant"); }, false, ""},
        {"foreign exception", [] { throw std::runtime_error("not ours"); }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KqtuApplication::resetForTests();
        window = ScriptedWindow();
        polls = 0;
        QTimer::singleShot(0, c.raise);
        const zeltest::LogCapture capture(KULOG_ERROR);
        if (!c.goesOn) {
            EXPECT_ANY_THROW(run());
            EXPECT_TRUE(window.calls.empty());
            EXPECT_EQ(polls, 0);
            continue;
        }
        run();
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.logged});
        EXPECT_EQ(window.calls, (std::vector<std::string>{"closeDevice(true)", "raiseWindow", "showDeviceErrorBox"}));
        // The pass of the error does no frame work; the next one runs as usual.
        EXPECT_EQ(window.processCalls, 1);
        EXPECT_EQ(polls, 1);
    }
}

TEST_F(MainLoopTest, OtherErrorsLeaveTheLoop)
{
    window.work = []() -> bool { throw std::bad_alloc(); };
    EXPECT_THROW(run(), std::bad_alloc);
    EXPECT_TRUE(window.calls.empty());
    window.work = []() -> bool { throw KxAssert("broken invariant"); };
    EXPECT_THROW(run(), KxAssert);
}

// The real window under the loop: a device error ends in the error box, answered here.
TEST_F(MainLoopTest, RealWindowShowsTheErrorBox)
{
    apptest::EmptyHome home;
    zeltest::globalTestLogPath();
    ZelBrisko::setLogFilePath("/run/zelbart/zelbrisko.log");
    ZelBrisko real(0, nullptr, nullptr, Qt::WindowFlags(0x7101));
    struct Failing
    {
        ZelBrisko& window;
        bool thrown = false;
        bool process()
        {
            if (!thrown) {
                thrown = true;
                throw KxIoError("", KhwSingleTransferInfo());
            }
            return false;
        }
        bool collectWaitSet(KhwWaitSet& set) { return window.collectWaitSet(set); }
        void closeDevice(bool remember) { window.closeDevice(remember); }
        void raiseWindow() { window.raiseWindow(); }
        void showDeviceErrorBox() { window.showDeviceErrorBox(); }
    } failing{real};
    QString details;
    QTimer answerer;
    answerer.setInterval(5);
    QObject::connect(&answerer, &QTimer::timeout, [&details] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                details = box->detailedText();
                box->button(QMessageBox::Close)->click();
            }
    });
    answerer.start();
    runZelBriskoMainLoop(failing, [] { quitApp(); });
    EXPECT_EQ(details, "unknown device error\n(see logfile \"/run/zelbart/zelbrisko.log\" for further details)");
    real.hide();
}

// Error lines logged by another thread while error boxes show them: each box shows one whole line,
// never a line torn by a write in between.
TEST_F(MainLoopTest, ErrorLinesOfAnotherThreadReachTheErrorBoxWhole)
{
    apptest::EmptyHome home;
    zeltest::globalTestLogPath();
    ZelBrisko::setLogFilePath("/run/zelbart/zelbrisko.log");
    ZelBrisko real(0, nullptr, nullptr, Qt::WindowFlags(0x7101));
    // Line n: "line <n> " and 3000 times the letter of n, long enough to live on the heap.
    const auto lineOf = [](uint32_t n) { return "line " + std::to_string(n) + " " + std::string(3000, char('a' + n % 26)); };
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> written{0};
    std::thread writer([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            kuLogE << lineOf(n) << KuLogStream::endLine;
            written.store(n + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::vector<QString> details;
    QTimer answerer;
    answerer.setInterval(2);
    QObject::connect(&answerer, &QTimer::timeout, [&details] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                details.push_back(box->detailedText());
                box->button(QMessageBox::Close)->click();
            }
    });
    answerer.start();
    while (written.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 20; ++i)
        real.showDeviceErrorBox();
    stop.store(true);
    writer.join();
    ASSERT_EQ(details.size(), 20u);
    const QString tail = QStringLiteral("\n(see logfile \"/run/zelbart/zelbrisko.log\" for further details)");
    for (const QString& text : details) {
        ASSERT_TRUE(text.endsWith(tail)) << text.left(80).toStdString();
        const std::string line = text.left(text.size() - tail.size()).toStdString();
        uint32_t n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "line %u ", &n), 1) << line.substr(0, 40);
        EXPECT_EQ(line, lineOf(n));
    }
    real.hide();
}

} // namespace

