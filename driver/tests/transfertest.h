/*
 * Provides the scripted camera, the per-request overlapped record and the fixture that plugs the
 * camera in and opens it. ScriptedCamera sits between the bus and RawStringDevice. Its flags make
 * bulk and control requests answer NAK or STALL. Its release methods clear a hold and notify the
 * stored listener. Each Op pairs an OVERLAPPED with its own event, so several requests can be
 * outstanding on one handle. TransferTest keeps every handle it opens in m_handles for TearDown.
 * awaitRunning reads the driver's running list directly under the device spin lock.
 */
#pragma once
// The fixture of the transfer engine's tests: a camera whose endpoints and control requests can be
// held back, overlapped requests with their own events, and the device handle with its pipes.

#include "driver/tests/driverharness.h"

#include "platform/deviceio/deviceio.h"

#include <atomic>
#include <string>

namespace zeltest {

using namespace kusb;

// One second counted in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

// The camera with OUT endpoints that can be held back (the device does not take the bytes, NAK)
// and control requests that are never answered when asked.
class ScriptedCamera : public RawStringDevice
{
public:
    explicit ScriptedCamera(const sim::UsbDevice::tConfig& config) : RawStringDevice(config) {}
    // While set, bulkOut answers NAK with zero bytes and the transfer stays outstanding until
    // releaseOut clears it.
    std::atomic<bool> holdOut{false};
    std::atomic<bool> holdIn{false};
    std::atomic<bool> silentControl{false};
    // While set, OUT transfers are refused (stalled) with these words for why. Set before the
    // transfer goes out.
    std::string refuseOutWith;

    // The hold is cleared before the listener is told, so a retry prompted by endpointReady no
    // longer sees the NAK. With no listener set, only the flag changes.
    void releaseIn(uint8_t endpoint)
    {
        holdIn = false;
        if (Listener* l = m_listener.load())
            l->endpointReady(endpoint);
    }
    tResult bulkIn(uint8_t endpoint, uint8_t* data, size_t length, size_t transferred) override
    {
        if (holdIn)
            return {eHandshake::NAK, 0, false, false};
        return RawStringDevice::bulkIn(endpoint, data, length, transferred);
    }
    void releaseOut(uint8_t endpoint)
    {
        holdOut = false;
        if (Listener* l = m_listener.load())
            l->endpointReady(endpoint);
    }
    tResult bulkOut(uint8_t endpoint, const uint8_t* data, size_t length, size_t transferred) override
    {
        if (holdOut)
            return {eHandshake::NAK, 0, false, false};
        // Checked after the hold, so a held endpoint NAKs even when a refusal is set.
        if (!refuseOutWith.empty()) {
            // A STALL with the refusal text attached instead of the base device's answer.
            tResult refused{eHandshake::STALL, 0, true, false};
            refused.refusal = refuseOutWith;
            return refused;
        }
        return RawStringDevice::bulkOut(endpoint, data, length, transferred);
    }
    tResult control(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) override
    {
        if (silentControl)
            return {eHandshake::NAK, 0, false, false};
        return RawStringDevice::control(setup, data, length);
    }
    // Keeps its own copy of the listener because the release methods call it directly; the base
    // still gets it.
    void setListener(Listener* listener) override
    {
        m_listener = listener;
        RawStringDevice::setListener(listener);
    }

private:
    std::atomic<Listener*> m_listener{nullptr};
};

// One overlapped request with its own event.
struct Op
{
    OVERLAPPED ov{};
    std::vector<uint8_t> buffer;
    Op() { ov.hEvent = createEvent(true, false); }
    ~Op() { closeHandle(ov.hEvent); }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // Polls the event with a zero timeout and never blocks.
    bool done() { return waitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
    NTSTATUS wait()
    {
        waitForSingleObject(ov.hEvent, INFINITE);
        // The completion status is read from Internal once the event fires.
        return NTSTATUS(ov.Internal);
    }
    NTSTATUS status() const { return NTSTATUS(ov.Internal); }
    size_t bytes() const { return ov.InternalHigh; }
};

class TransferTest : public DriverTest
{
protected:
    // The default config is cameraConfig(). ASSERT_NE returns from open on failure, leaving
    // m_device unregistered in m_handles.
    void open(const sim::UsbDevice::tConfig& config = cameraConfig())
    {
        m_camera = std::make_shared<ScriptedCamera>(config);
        m_pdo = plug(m_camera);
        m_ext = extOf(m_pdo);
        m_path = interfacePath(m_pdo);
        // Opened overlapped because every request here goes through an Op and its event.
        m_device = createFile(m_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED);
        ASSERT_NE(m_device, INVALID_HANDLE_VALUE);
        m_handles.push_back(m_device);
    }
    // Handles are closed before the base teardown runs.
    void TearDown() override
    {
        for (HANDLE h : m_handles)
            closeHandle(h);
        m_handles.clear();
        DriverTest::TearDown();
    }
    HANDLE pipe(uint8_t endpoint)
    {
        // The pipe name is appended to the interface path. The share mode is 0, so a second open
        // of the same pipe may be refused.
        HANDLE h = createFile(m_path + kusbPipeName(endpoint), GENERIC_READ | GENERIC_WRITE, 0,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        m_handles.push_back(h);
        return h;
    }
    void read(HANDLE pipe, Op& op, size_t length)
    {
        // The return value is not checked; the outcome is read from the Op.
        op.buffer.assign(length, 0);
        readFile(pipe, op.buffer.data(), DWORD(length), nullptr, &op.ov);
    }
    void write(HANDLE pipe, Op& op, size_t length)
    {
        // Write data is the byte 0x5A repeated length times.
        op.buffer.assign(length, 0x5A);
        writeFile(pipe, op.buffer.data(), DWORD(length), nullptr, &op.ov);
    }
    void askRecord(KusbDriverTransferRecord& record, Op& op)
    {
        deviceIoControl(m_device, IOCTL_KUSB_GET_TRANSFER_RECORD, nullptr, 0, record.data(),
                        kKusbRecordSize, nullptr, &op.ov);
    }
    NTSTATUS ioctl(ULONG code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr)
    {
        // The copy gives deviceIoControl a non-const buffer. An empty input or output is passed as
        // null with length 0.
        std::vector<uint8_t> input = in;
        Op op;
        deviceIoControl(m_device, code, input.empty() ? nullptr : input.data(), DWORD(input.size()),
                        out && !out->empty() ? out->data() : nullptr, out ? DWORD(out->size()) : 0,
                        nullptr, &op.ov);
        // The Op is local, so the request must finish before it is destroyed.
        return op.wait();
    }
    NTSTATUS setQueueMode(uint8_t mode) { return ioctl(IOCTL_KUSB_SET_QUEUE_MODE, {mode}); }
    NTSTATUS cancelId(uint32_t id)
    {
        std::vector<uint8_t> in(4);
        // The id is sent as 4 little-endian bytes.
        kusbWriteLe32(in.data(), id);
        return ioctl(IOCTL_KUSB_CANCEL_TRANSFER, in);
    }
    // Waits until `count` transfers run (the bus has them).
    void awaitRunning(int count)
    {
        // Spins with no timeout until exactly count nodes are on the running list, then waits for
        // the bus to go idle.
        for (;;) {
            int n = 0;
            KIRQL irql;
            KeAcquireSpinLock(&m_ext->SpinLock, &irql);
            for (zelusb::TransferNode* t = m_ext->RunningList; t; t = t->Next)
                ++n;
            KeReleaseSpinLock(&m_ext->SpinLock, irql);
            if (n == count)
                break;
            std::this_thread::yield();
        }
        m_bus->waitIdle();
    }

    std::shared_ptr<ScriptedCamera> m_camera;
    PDEVICE_OBJECT m_pdo = nullptr;
    zelusb::DeviceExtension* m_ext = nullptr;
    std::string m_path;
    HANDLE m_device = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> m_handles;
};

// Each byte is seed plus its index, wrapping mod 256. For example, n=3 and seed=0xFE give FE FF
// 00.
inline std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i);
    return b;
}

} // namespace zeltest
