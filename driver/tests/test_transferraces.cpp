// Races of the transfer engine: the idle watchdog against a canceller and against the completion
// routine, each forced into one interleaving at the watchdog's pause points; configuration
// selections against control transfers; closing handles while other threads' requests pend.

#include "driver/tests/transfertest.h"
#include "platform/tests/testsupport.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace platform;
using namespace zeltest;
using namespace kusb;

namespace {

// Holds the watchdog at its pause points until the test lets it go on. One gate at a time.
class WatchdogGate
{
public:
    WatchdogGate()
    {
        s_gate = this;
        zelusb::setWatchdogHook(&WatchdogGate::hook);
    }
    ~WatchdogGate()
    {
        zelusb::setWatchdogHook(nullptr);
        s_gate = nullptr;
    }
    WatchdogGate(const WatchdogGate&) = delete;
    WatchdogGate& operator=(const WatchdogGate&) = delete;

    // Waits until the watchdog stands at `point`; the node it holds there.
    zelusb::TransferNode* awaitArrival(zelusb::eWatchdogPoint point)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_at == point; });
        return m_node;
    }
    // Lets the watchdog go on from where it stands.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_at.reset();
        m_cv.notify_all();
    }
    // Holds the watchdog nowhere from now on (a failed test's way out).
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_at.reset();
        m_cv.notify_all();
    }

private:
    static void hook(zelusb::eWatchdogPoint point, zelusb::TransferNode* node)
    {
        WatchdogGate& gate = *s_gate;
        std::unique_lock<std::mutex> lock(gate.m_mutex);
        if (gate.m_open)
            return;
        gate.m_at = point;
        gate.m_node = node;
        gate.m_cv.notify_all();
        gate.m_cv.wait(lock, [&] { return !gate.m_at; });
    }

    static inline WatchdogGate* s_gate = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<zelusb::eWatchdogPoint> m_at;
    zelusb::TransferNode* m_node = nullptr;
    bool m_open = false;
};

class TransferRaceTest : public TransferTest
{
protected:
    void TearDown() override
    {
        if (m_watchdog.joinable()) { // a failed test may have left it at a pause point
            m_gate.open();
            m_watchdog.join();
        }
        TransferTest::TearDown();
    }
    // The device with idle time 1 and one read on 0x82 that the camera does not answer, with its
    // status record; the next timer tick makes the watchdog cancel it.
    void startHungRead()
    {
        open();
        m_in = pipe(0x82);
        std::vector<uint8_t> idle(4), out(4);
        kusbWriteLe32(idle.data(), 1);
        ASSERT_EQ(ioctl(IOCTL_KUSB_IDLE_TIME, idle, &out), STATUS_SUCCESS);
        m_poolBefore = poolLiveCount(kWdmTag);
        m_camera->holdIn = true;
        askRecord(m_record, m_recordOp);
        read(m_in, m_read, 512);
        awaitRunning(1);
        m_id = m_record.transferId();
        ASSERT_NE(m_id, 0u);
    }
    // The hung read, and the watchdog (on a thread of its own, cancelling it) held at its first
    // pause point; the node it holds.
    zelusb::TransferNode* watchdogHoldingTheRead()
    {
        startHungRead();
        m_watchdog = std::thread([this] { m_clock.advance(kSecond); });
        return m_gate.awaitArrival(zelusb::eWatchdogPoint::HoldTaken);
    }
    // Waits until the node is out of the running list and its completion routine has run.
    void awaitHandedOver(zelusb::TransferNode* node)
    {
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&m_ext->SpinLock, &irql);
            bool running = false;
            for (zelusb::TransferNode* t = m_ext->RunningList; t; t = t->Next)
                running = running || t == node;
            KeReleaseSpinLock(&m_ext->SpinLock, irql);
            if (!running && KeReadStateEvent(&node->HandOverEvent))
                return;
            std::this_thread::yield();
        }
    }

    WatchdogGate m_gate;
    std::thread m_watchdog;
    HANDLE m_in = INVALID_HANDLE_VALUE;
    int64_t m_poolBefore = 0;
    KusbDriverTransferRecord m_record;
    Op m_recordOp, m_read;
    ULONG m_id = 0;
};

} // namespace

// The watchdog holds the oldest running read while a cancel by id takes it over; the canceller
// frees the node as soon as the hold is dropped, and the watchdog must not look at it again.
TEST_F(TransferRaceTest, WatchdogDroppingItsHoldAfterACancellerTookTheNodeTouchesItNoMore)
{
    zelusb::TransferNode* node = watchdogHoldingTheRead();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->TransferId, m_id);

    NTSTATUS cancelled = STATUS_PENDING;
    std::thread canceller([&] { cancelled = cancelId(m_id); });
    awaitHandedOver(node);
    EXPECT_FALSE(m_read.done()); // the canceller waits for the watchdog's hold
    m_gate.release();

    m_gate.awaitArrival(zelusb::eWatchdogPoint::HoldReleased);
    canceller.join(); // the node is completed and freed while the watchdog stands here
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_TRUE(m_read.done());
    m_gate.release();
    m_watchdog.join();

    EXPECT_EQ(m_read.status(), STATUS_CANCELLED);
    EXPECT_EQ(m_read.bytes(), 0u);
    EXPECT_EQ(m_recordOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(m_record.errorCode(), kKusbErrorTimeout); // the watchdog had marked it timed out
    EXPECT_EQ(m_record.transferId(), 0u);
    EXPECT_EQ(poolLiveCount(kWdmTag), m_poolBefore); // node and request block freed once
    EXPECT_EQ(KeReadStateEvent(&m_ext->NoTransfersEvent), 1);
}

// The camera answers while the watchdog holds the read: the completion routine leaves the request
// to the watchdog, which completes it with the camera's data once its cancel call has returned.
TEST_F(TransferRaceTest, CompletionDuringTheWatchdogsHoldIsFinishedByTheWatchdogOnce)
{
    ASSERT_NE(watchdogHoldingTheRead(), nullptr);

    m_camera->queueIn(0x82, bytes(512, 3));
    m_camera->releaseIn(0x82);
    for (;;) { // the completion routine took the node out of the running list
        KIRQL irql;
        KeAcquireSpinLock(&m_ext->SpinLock, &irql);
        const bool empty = m_ext->RunningList == nullptr;
        KeReleaseSpinLock(&m_ext->SpinLock, irql);
        if (empty)
            break;
        std::this_thread::yield();
    }
    m_bus->waitIdle();
    EXPECT_FALSE(m_read.done()); // kept alive through the watchdog's cancel call
    m_gate.release();
    m_gate.awaitArrival(zelusb::eWatchdogPoint::HoldReleased);
    m_gate.release();
    m_watchdog.join();

    EXPECT_EQ(m_read.wait(), STATUS_SUCCESS);
    EXPECT_EQ(m_read.bytes(), 512u);
    EXPECT_EQ(m_read.buffer[511], uint8_t(3 + 511));
    EXPECT_EQ(m_recordOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(m_record.errorCode(), 0u); // completed with data: not a time-out
    EXPECT_EQ(m_record.transferId(), 0u);
    EXPECT_NE(m_record.completionTime(), 0u);
    EXPECT_EQ(poolLiveCount(kWdmTag), m_poolBefore);
}

// Configuration selections replace the pipe table (and the default-pipe entry in it) while another
// thread sends control transfers on the same device handle: every transfer runs on a live table
// and succeeds, every selection succeeds (under the thread sanitizer: without a report).
TEST_F(TransferTest, SelectionsRacingControlTransfersKeepThePipeTableAlive)
{
    open();
    m_camera->setControlHandler([](const UsbSetupPacket& s, uint8_t* data, size_t length) {
        if (s.bmRequestType & 0x80)
            for (size_t i = 0; i < length; ++i)
                data[i] = uint8_t(s.wValue + i);
        return UsbDeviceModel::tResult{UsbDeviceModel::eHandshake::ACK, length, true, false};
    });
    constexpr int kRounds = 1000;
    const int64_t poolBefore = poolLiveCount(kWdmTag);
    int selected = 0;
    std::thread selector([&] {
        for (int i = 0; i < kRounds; ++i)
            selected += ioctl(IOCTL_KUSB_SELECT_CONFIGURATION, {0, 0, 0}) == STATUS_SUCCESS;
    });
    int transferred = 0;
    for (int i = 0; i < kRounds; ++i) {
        KusbSetupPacket setup{0xC0, 0xB1, uint16_t(i & 0xFF), 0, 0};
        std::vector<uint8_t> in(KusbSetupPacket::kSize), out(2);
        setup.write(in.data());
        Op op;
        deviceIoControl(m_device, IOCTL_KUSB_CONTROL_TRANSFER, in.data(), DWORD(in.size()), out.data(),
                        DWORD(out.size()), nullptr, &op.ov);
        transferred += op.wait() == STATUS_SUCCESS && op.bytes() == 2 && out[0] == uint8_t(i)
                       && out[1] == uint8_t(i + 1);
    }
    selector.join();
    EXPECT_EQ(selected, kRounds);
    EXPECT_EQ(transferred, kRounds);
    EXPECT_TRUE(m_ext->Configured);
    EXPECT_EQ(poolLiveCount(kWdmTag), poolBefore); // one pipe table, no transfer node left
}

// Another thread's requests are pending when the handles are closed: a read running on a camera
// that never answers and one waiting behind it on the pipe handle, a control transfer waiting and
// the status-record request on the device handle (no watchdog). Closing a handle completes its
// requests (cancelled) and returns; the other handle's requests stay.
TEST_F(TransferTest, ClosingAHandleCompletesTheRequestsPendingOnIt)
{
    open();
    HANDLE in = pipe(0x82);
    std::vector<uint8_t> idle(4), out(4);
    kusbWriteLe32(idle.data(), 0);
    ASSERT_EQ(ioctl(IOCTL_KUSB_IDLE_TIME, idle, &out), STATUS_SUCCESS);
    m_camera->silentControl = true;
    Op running, waiting, control, recordOp;
    KusbDriverTransferRecord record;
    std::vector<uint8_t> setup(KusbSetupPacket::kSize), answer(4);
    KusbSetupPacket{0xC0, 0xB1, 0, 0, 4}.write(setup.data());
    std::thread issuer([&] {
        read(in, running, 512);
        read(in, waiting, 512); // queue mode 0: one transfer of the device at a time
        deviceIoControl(m_device, IOCTL_KUSB_CONTROL_TRANSFER, setup.data(), DWORD(setup.size()),
                        answer.data(), DWORD(answer.size()), nullptr, &control.ov);
        askRecord(record, recordOp);
    });
    issuer.join();
    awaitRunning(1);
    EXPECT_FALSE(running.done() || waiting.done() || control.done() || recordOp.done());

    ASSERT_TRUE(zeltest::returnsWithin(zeltest::HANG_GUARD, [&] { closeHandle(in); }));
    std::erase(m_handles, in);
    EXPECT_EQ(running.status(), STATUS_CANCELLED);
    EXPECT_EQ(waiting.status(), STATUS_CANCELLED);
    awaitRunning(1); // the control transfer started when the read was gone
    EXPECT_FALSE(control.done());
    EXPECT_FALSE(recordOp.done());

    ASSERT_TRUE(zeltest::returnsWithin(zeltest::HANG_GUARD, [&] { closeHandle(m_device); }));
    std::erase(m_handles, m_device);
    EXPECT_EQ(control.status(), STATUS_CANCELLED);
    EXPECT_EQ(recordOp.status(), STATUS_CANCELLED);
    EXPECT_EQ(KeReadStateEvent(&m_ext->NoTransfersEvent), 1);
}
