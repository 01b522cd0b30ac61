/*
 * Exercises the Windows USB client KusbWin32 and its plug-and-play enumerator against the
 * simulated bus built by UsbTest. The areas covered are the static error and control-code tables,
 * the I/O allocator, driver-version checks at open, and queue-mode and transfer-size selection
 * from system version, host controller and registry. Also covered are single and split transfers,
 * short reads, stalls, timeouts, cancels, unplugs and enumeration. Fixture tests plug cameras and
 * open them by the key a scan returns. Log checks create their LevelLogCapture just before the
 * calls they check, because earlier messages are not counted.
 */
#include "usb/tests/usbharness.h"
#include "foundation/log/tests/levellogcapture.h"

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/registry.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace usbtest;

namespace {

// A second as 10^9 ticks of the virtual clock; StallTimeoutAndCancel advances six of these to get
// past the driver's 5-second watchdog.
constexpr int64_t kSecond = 1000000000;

// A Windows error code and the generic code win2GenericError must return for it.
struct ErrorCase
{
    uint32_t win;
    uint32_t generic;
};

} // namespace

TEST(KusbWin32Static, MapsWindowsErrorsToGenericCodes)
{
    // Several Windows codes share one generic code (5, 1167 and 1617 all give 3; 996 and 997 both
    // give 7), and 42 has no entry, so it falls through to 1.
    const ErrorCase cases[] = {{0, 0},   {5, 3},   {1167, 3}, {1617, 3}, {21, 10}, {31, 2},  {87, 9},
                               {121, 5}, {1460, 5}, {995, 8},  {996, 7},  {997, 7}, {42, 1}};
    for (const ErrorCase& c : cases)
        EXPECT_EQ(KusbWin32::win2GenericError(c.win), c.generic) << c.win;
    // The capture starts after the loop, so the loop's own call with 42 is not seen; the single
    // call below must log exactly once.
    LevelLogCapture log;
    KusbWin32::win2GenericError(42);
    EXPECT_NE(log.find("KusbWin32::win2GenericError unknown error: 42 ("), "");
    EXPECT_EQ(log.count("unknown error"), 1u);
}

TEST(KusbWin32Static, TranslatesGenericCodesToDriverCodes)
{
    // Codes 4 and 5 map to the same driver code, while 10 and 20 have none: they return 0 and each
    // logs its own line.
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(0), 0u);
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(11), 0x22001Cu);
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(17), 0x228036u);
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(4), 0x22C018u);
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(5), 0x22C018u);
    LevelLogCapture log;
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(10), 0u);
    EXPECT_EQ(KusbWin32::generic2Win32ControlCode(20), 0u);
    EXPECT_NE(log.find("KusbWin32::generic2Win32ControlCode unknown error: 10"), "");
    EXPECT_NE(log.find("KusbWin32::generic2Win32ControlCode unknown error: 20"), "");
}

// Blocks come from the heap until an upstream is set, then from the upstream; setting the
// allocator as its own parent drops the upstream, and each block returns to the source it came
// from.
TEST(KusbWin32Static, IoAllocatorCountsBlocksAndTakesAnUpstream)
{
    // Counts its own live blocks so the test can see which source served or received a block.
    struct Upstream : KuBaseAllocator
    {
        int live = 0;
        void* allocate(uint32_t size) override { ++live; return ::operator new(size); }
        void deallocate(void* p, uint32_t) override { --live; ::operator delete(p); }
        bool setParentAllocator(KuBaseAllocator*) override { return false; }
    } upstream;
    KusbWin32::ioAllocator allocator;
    void* a = allocator.allocate(16);
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    EXPECT_TRUE(allocator.setParentAllocator(&upstream));
    void* b = allocator.allocate(32);
    EXPECT_EQ(upstream.live, 1);
    allocator.deallocate(b, 32);
    EXPECT_EQ(upstream.live, 0);
    EXPECT_TRUE(allocator.setParentAllocator(&allocator)); // itself: no upstream
    // A null block is ignored: liveBlocks stays at 1, still holding block a.
    allocator.deallocate(nullptr, 8);
    EXPECT_EQ(allocator.liveBlocks(), 1u);
    // the heap block goes back to the heap although an upstream was set meanwhile
    allocator.setParentAllocator(&upstream);
    allocator.deallocate(a, 16);
    EXPECT_EQ(upstream.live, 0);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

class KusbWin32Test : public UsbTest
{
protected:
    // Plugs a camera, keeps it in m_device so the test can feed or inspect its endpoints, and
    // opens a client on the key a scan gives for it; the caller owns the returned client.
    std::unique_ptr<KusbWin32> openCamera(const sim::UsbDevice::tConfig& config = cameraConfig())
    {
        m_device = plugCamera(config);
        auto usb = std::make_unique<KusbWin32>();
        usb->open(keyOf(m_device));
        return usb;
    }
    std::shared_ptr<sim::UsbDevice> m_device;
};

TEST_F(KusbWin32Test, VersionRules)
{
    // the newer-driver warning comes once per process
    m_device = plugCamera();
    const KhwDeviceKey key = keyOf(m_device);
    // From here the filter answers the version request with 1091 instead of the driver's own
    // value.
    setReportedDriverVersion(1091);
    {
        LevelLogCapture log;
        KusbWin32 a;
        a.open(key);
        a.close();
        KusbWin32 b;
        b.open(key);
        // Two opens in one test still give one warning, because SetUp resets the process-wide flag
        // through resetNewerDriverWarning.
        EXPECT_EQ(log.count("KusbWin32::openDevice there is a newer driver available!"), 1u);
        EXPECT_EQ(KusbWin32::getDriverVersion(), 1091u);
    }
    setReportedDriverVersion(1100);
    {
        LevelLogCapture log;
        KusbWin32 c;
        try {
            c.open(key);
            FAIL() << "opened";
        } catch (const KxHwDeviceError& e) {
            EXPECT_NE(std::string(e.what()).find("KusbWin32::openDevice driver version mismatch"), std::string::npos);
        }
        const std::string line =
            log.find("KusbWin32::openDevice driver version mismatch. interface compatible with v1.0.9.x");
        EXPECT_NE(line.find("compatible with v1.0.9.x but found driver v1.1.0.0!"), std::string::npos) << line;
        EXPECT_EQ(log.levelOf("driver version mismatch. interface"), KULOG_ALERT);
    }
    setReportedDriverVersion(0);
    {
        // An info-level capture is needed for the informational line naming the version the driver
        // itself reports once the filter passes the request down.
        LevelLogCapture log(KULOG_INFO);
        KusbWin32 d;
        d.open(key);
        EXPECT_NE(log.find("using ZelUSB driver v1.0.9.5"), "");
    }
}

// One row of the queue-mode table: the environment, bus and registry inputs, and the mode, size,
// controller type and log line expected back.
struct QueueCase
{
    const char* windows;     // ZELBART_WINDOWS_VERSION, or null
    uint32_t flavour;        // the host controller's
    uint16_t productId;
    int modeOverride;        // -1: none
    uint32_t mode;
    uint32_t maxTransferSize;
    uint32_t hostControllerType;
    // Text that must appear in the log for this row.
    const char* line;
};

TEST_F(KusbWin32Test, QueueModeAndTransferSize)
{
    // Traced rows: with no system version on an EHCI bus (flavour 1000) the result is mode 2,
    // 0x80000 bytes, type 3. With "5.1.2" the size becomes 0x344000. "5.1.1" drops to mode 1. OHCI
    // (100) gives 0x40000 and type 1. Product 0xC123 gives type 0 and logs no controller type.
    // Override 0 is taken, while 3 is rejected.
    const QueueCase cases[] = {
        {nullptr, 1000, 0x0B12, -1, 2, 0x80000, 3, "Determined queue mode <hostcontroller>"},
        {nullptr, 1000, 0x0B12, -1, 2, 0x80000, 3, "Determined maximum USB transfer size of 512kb"},
        {"5.1.2", 1000, 0x0B12, -1, 2, 0x344000, 3, "Determined maximum USB transfer size of 3344kb"},
        {"5.1.1", 1000, 0x0B12, -1, 1, 0x344000, 3, "Determined queue mode <multiple internal>"},
        {"5.0.4", 1000, 0x0B12, -1, 2, 0x344000, 3, "Determined queue mode <hostcontroller>"},
        {nullptr, 100, 0x0B12, -1, 2, 0x40000, 1, "Determined maximum USB transfer size of 256kb"},
        {nullptr, 100, 0xC123, -1, 2, 0x80000, 0, "Determined maximum USB transfer size of 512kb"},
        {nullptr, 1000, 0x0B12, 0, 0, 0x80000, 3, "UsbQueueModeOverride set in registry to <single internal>"},
        {nullptr, 1000, 0x0B12, 3, 2, 0x80000, 3,
         "Invalid key value for UsbQueueModeOverride set in registry! Using determined value"},
    };
    int n = 0;
    for (const QueueCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The variable is set, or removed for a null row, only for this iteration.
        zeltest::ScopedEnv env("ZELBART_WINDOWS_VERSION",
                               c.windows ? std::optional<std::string>(c.windows) : std::nullopt);
        m_bus->setControllerFlavour(c.flavour);
        if (c.modeOverride >= 0)
            setRegistryDword("UsbQueueModeOverride", uint32_t(c.modeOverride));
        sim::UsbDevice::tConfig config = cameraConfig();
        config.productId = c.productId;
        // Cameras from earlier iterations stay plugged, so each new one gets its own serial
        // number.
        config.serialNumber = std::to_string(100 + n++);
        LevelLogCapture log(KULOG_INFO);
        auto usb = openCamera(config);
        EXPECT_EQ(usb->getQueueMode(), c.mode);
        EXPECT_EQ(usb->getMaxTransferSize(), c.maxTransferSize);
        EXPECT_EQ(usb->getHostControllerType(), c.hostControllerType);
        EXPECT_NE(log.find(c.line), "");
        if (c.productId == 0xC123)
            EXPECT_EQ(log.find("hostcontroller type"), "");
        else
            EXPECT_NE(log.find(c.flavour == 100 ? "hostcontroller type <ohci/100>" : "hostcontroller type <ehci/1000>"), "");
        usb->close();
        // The registry directory lives for the whole test, so an override written by one row must
        // be removed before the next.
        platform::deleteRegistryValue(platform::RegistryRoot::LocalMachine, "Software\\Zelbart\\UsbDriver",
                                      "UsbQueueModeOverride");
    }
}

TEST_F(KusbWin32Test, TransferSizeOverrideOnlyWithinTheDriversRange)
{
    struct Case
    {
        uint32_t value;
        uint32_t expected;
        bool taken;
    } cases[] = {{0, 0x80000, false}, {511, 0x80000, false}, {512, 512, true},
                 {0x344000, 0x344000, true}, {0x344001, 0x80000, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setRegistryDword("UsbMaxTransferSizeOverride", c.value);
        sim::UsbDevice::tConfig config = cameraConfig();
        config.serialNumber = std::to_string(200 + n++);
        LevelLogCapture log(KULOG_INFO);
        auto usb = openCamera(config);
        EXPECT_EQ(usb->getMaxTransferSize(), c.expected);
        if (c.taken)
            EXPECT_NE(log.find("UsbMaxTransferSizeOverride set in registry to " + std::to_string(c.value >> 10) + "kb"), "");
        else
            EXPECT_EQ(log.levelOf("Invalid key value for UsbMaxTransferSizeOverride"), KULOG_WARNING);
    }
}

TEST_F(KusbWin32Test, ReadAboveTheMaximumFailsAtOnceWithoutARecordRequest)
{
    // OHCI limits transfers to 0x40000 bytes, so the 0x40001-byte buffer below is one byte over.
    m_bus->setControllerFlavour(100); // OHCI: 0x40000
    auto usb = openCamera();
    ASSERT_EQ(usb->getMaxTransferSize(), 0x40000u);
    KuDataBuffer<unsigned char> big(0x40001);
    KhwSingleTransfer t = usb->pipeIn(0x82, big);
    // The oversized read finishes at once with code 9, leaving nothing pending or retiring.
    EXPECT_TRUE(t.getFinishedFlag());
    EXPECT_EQ(t.waitForErrorCode(), 9u);
    EXPECT_EQ(usb->getPendingTransferCount(), 0u);
    EXPECT_EQ(usb->getRetiringCount(), 0u);
    // the record requests still pair with their transfers
    CountingSource source;
    m_device->setInSource(0x82, std::ref(source));
    KuDataBuffer<unsigned char> small(1024);
    usb->pipeIn(0x82, small).checkPending();
    // The counting pattern starts at 0 and wraps, so byte 1023 holds 1023 mod 256 = 255; a correct
    // value shows that the next read's request was matched to the right transfer.
    EXPECT_EQ(small[1023], uint8_t(1023));
}

TEST_F(KusbWin32Test, RefusedStartKeepsTheRecordAliveUntilItsRequestCompletes)
{
    auto usb = openCamera();
    KuDataBuffer<unsigned char> buffer(64);
    // a read on the OUT pipe: the driver refuses it after the record request pended
    KhwSingleTransfer refused = usb->pipeIn(0x08, buffer);
    // 0x08 is an OUT endpoint, so this read ends with code 9.
    EXPECT_EQ(refused.waitForErrorCode(), 9u);
    CountingSource source;
    m_device->setInSource(0x82, std::ref(source));
    KuDataBuffer<unsigned char> ok(512);
    KhwSingleTransfer good = usb->pipeIn(0x82, ok);
    EXPECT_TRUE(good.wait());
    // The refused transfer's record was released once its request completed, leaving no retiring
    // records.
    EXPECT_EQ(usb->getRetiringCount(), 0u);
    usb->close();
}

// A transfer whose start fails after its record request pended leaves that request with the
// driver. Sent from another thread, the closing thread cannot cancel it itself: closing the device
// still returns at once (the driver's cleanup of the device handle completes the request), and the
// transfer kept for it is freed.
TEST_F(KusbWin32Test, CloseReturnsWhileAnotherThreadsRecordRequestIsPending)
{
    auto usb = openCamera();
    KuDataBuffer<unsigned char> buffer(64);
    KhwSingleTransfer failed;
    std::thread other([&] {
        // a handle nobody opened: the read fails before it reaches the driver
        const auto unknown = reinterpret_cast<KusbInterface::tHandle>(uintptr_t(0x7FFFFFF0));
        // Runs on a thread that then ends, so the closing thread is not the one that sent the
        // pending request.
        failed = usb->submitTransfer(1, unknown, nullptr, 0, nullptr, &buffer);
    });
    other.join();
    EXPECT_TRUE(failed.getFinishedFlag());
    // One record stays retiring, held for the request still with the driver.
    EXPECT_EQ(usb->getRetiringCount(), 1u);
    // returnsWithin fails the test instead of hanging if closeDevice blocks on that request.
    ASSERT_TRUE(zeltest::returnsWithin(zeltest::HANG_GUARD, [&] { usb->closeDevice(); }));
    EXPECT_EQ(usb->getRetiringCount(), 0u);
}

TEST_F(KusbWin32Test, SplitWriteSendsChunksInOrder)
{
    auto usb = openCamera();
    KuDataBuffer<unsigned char> data(10);
    for (uint32_t i = 0; i < 10; ++i)
        data[i] = uint8_t(i + 1);
    // Ten bytes in chunks of 4 give three transfers of 4, 4 and 2 bytes, which must reach the
    // device in submission order.
    KhwTransfer t = usb->pipeOutSplit(0x08, data, 4);
    ASSERT_EQ(t.getTransfers().size(), 3u);
    t.checkPending();
    std::vector<uint32_t> sizes;
    for (const KhwTransfer::tList::value_type& s : t.getTransfers())
        sizes.push_back(s.getBytesTransferred());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{4, 4, 2}));
    EXPECT_EQ(m_device->takeOut(0x08), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(KusbWin32Test, SplitReadFillsTheCallersBuffer)
{
    auto usb = openCamera();
    CountingSource source;
    m_device->setInSource(0x82, std::ref(source));
    KuDataBuffer<unsigned char> frame(1280 * 64);
    // 1280 * 64 = 81920 bytes in chunks of 16384 gives exactly 5 transfers.
    KhwTransfer t = usb->pipeInSplit(0x82, frame, 16384);
    EXPECT_EQ(t.getTransfers().size(), 5u);
    t.checkPending();
    const uint8_t* p = frame.getConstPtr();
    bool counting = true;
    // Each byte must equal its offset mod 256, which holds only if every chunk landed at its own
    // offset in order.
    for (uint32_t i = 0; i < frame.getLength(); ++i)
        counting = counting && p[i] == uint8_t(i);
    EXPECT_TRUE(counting);
}

TEST_F(KusbWin32Test, ShortReadFailsUnlessShortTransfersAreOk)
{
    auto usb = openCamera();
    // 511 bytes into a 512-byte buffer is a short read and fails with code 4.
    m_device->queueIn(0x82, std::vector<uint8_t>(511, 7));
    KuDataBuffer<unsigned char> a(512);
    EXPECT_EQ(usb->pipeIn(0x82, a).waitForErrorCode(), 4u);

    usb->setShortTransfersOk(0x82, true);
    m_device->queueIn(0x82, std::vector<uint8_t>(511, 7));
    KuDataBuffer<unsigned char> b(512);
    KhwSingleTransfer t = usb->pipeIn(0x82, b);
    // With short transfers allowed, wait succeeds, but the code stays 4 and the 511 bytes received
    // are reported.
    EXPECT_TRUE(t.wait());
    EXPECT_EQ(t.getInfo()->errorCode, 4u);
    EXPECT_EQ(t.getBytesTransferred(), 511u);

    m_device->queueIn(0x82, std::vector<uint8_t>(512, 7));
    KuDataBuffer<unsigned char> c(512);
    KhwSingleTransfer exact = usb->pipeIn(0x82, c);
    EXPECT_TRUE(exact.wait());
    // A full-length read reports no error.
    EXPECT_EQ(exact.getInfo()->errorCode, 0u);
}

TEST_F(KusbWin32Test, StallTimeoutAndCancel)
{
    auto usb = openCamera();
    // The stalled read ends with code 2, and resetPipe clears the stall before the endpoint is
    // used again.
    m_device->stallNext(0x82);
    KuDataBuffer<unsigned char> a(512);
    EXPECT_EQ(usb->pipeIn(0x82, a).waitForErrorCode(), 2u);
    usb->resetPipe(0x82);

    // 0x84 never answers: the driver's 5-second watchdog ends the read
    KuDataBuffer<unsigned char> b(512);
    KhwSingleTransfer silent = usb->pipeIn(0x84, b);
    EXPECT_TRUE(usb->isPending(silent));
    // The virtual clock moves only when advanced; six seconds passes the five-second watchdog,
    // giving code 5 with system error 1460.
    m_clock.advance(6 * kSecond);
    EXPECT_EQ(silent.waitForErrorCode(), 5u);
    EXPECT_EQ(silent.getInfo()->systemError.value(), 1460);

    KuDataBuffer<unsigned char> c(512);
    KhwSingleTransfer cancelled = usb->pipeIn(0x84, c);
    EXPECT_NE(cancelled.getInfo()->tag, 0u); // the driver's id
    EXPECT_TRUE(usb->cancelPendingIO(cancelled));
    // Cancelling a pending read ends it with code 8.
    EXPECT_EQ(cancelled.waitForErrorCode(), 8u);
    // a finished transfer: only marked
    KhwSingleTransfer finished = usb->pipeOut(0x08, KuDataBuffer<unsigned char>(4, uint8_t(1)));
    finished.checkPending();
    EXPECT_TRUE(usb->cancelPendingIO(finished));
    EXPECT_TRUE(finished.getCancelledFlag());
    EXPECT_EQ(finished.getInfo()->errorCode, 0u);
    EXPECT_NO_THROW(usb->close());
}

TEST_F(KusbWin32Test, UnplugDuringAReadGivesDeviceRemovedAndCloseSucceeds)
{
    auto usb = openCamera();
    KuDataBuffer<unsigned char> b(512);
    KhwSingleTransfer t = usb->pipeIn(0x84, b);
    // Unplugging with a read pending makes checkPending throw KxHwDeviceRemoved with code 3, marks
    // the client as removed, and close must still succeed.
    unplug(m_device);
    EXPECT_THROW(t.checkPending(), KxHwDeviceRemoved);
    EXPECT_EQ(t.getInfo()->errorCode, 3u);
    EXPECT_TRUE(usb->isDeviceRemoved());
    EXPECT_NO_THROW(usb->close());
}

TEST_F(KusbWin32Test, TestIoSuccessReportsTheFirstPendingTransfer)
{
    auto usb = openCamera();
    // testAll gives an empty transfer when nothing is pending and the earliest pending one
    // otherwise.
    EXPECT_TRUE(usb->testAll().isEmpty());
    KuDataBuffer<unsigned char> a(512), b(512);
    KhwSingleTransfer first = usb->pipeIn(0x84, a);
    KhwSingleTransfer second = usb->pipeIn(0x86, b);
    EXPECT_EQ(usb->testAll(), first);
    // Without an argument every pending transfer is cancelled, so both waits return false and
    // nothing is left pending.
    usb->cancelPendingIO();
    EXPECT_FALSE(first.wait());
    EXPECT_FALSE(second.wait());
    EXPECT_TRUE(usb->testAll().isEmpty());
}

TEST_F(KusbWin32Test, VendorRequests)
{
    platform::UsbSetupPacket seen;
    int calls = 0;
    auto device = plugCamera();
    // Records the last setup packet and counts calls; IN requests (bit 0x80 of bmRequestType) are
    // filled with 0xA0 + offset.
    device->setControlHandler([&](const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) {
        seen = setup;
        ++calls;
        platform::UsbDeviceModel::tResult r;
        if (setup.bmRequestType & 0x80) {
            for (size_t i = 0; i < length; ++i)
                data[i] = uint8_t(0xA0 + i);
            r.bytes = length;
        }
        r.complete = true;
        return r;
    });
    KusbWin32 usb;
    usb.open(keyOf(device));
    // A zero-length vendor IN still goes out, as type 0xC0 with wLength 0, and returns an empty
    // buffer.
    KuDataBuffer<unsigned char> none = usb.vendorRequestIn(0xB1, 0x1234, 0x5678, 0);
    EXPECT_EQ(none.getLength(), 0u);
    EXPECT_EQ(seen.bmRequestType, 0xC0);
    EXPECT_EQ(seen.bRequest, 0xB1);
    EXPECT_EQ(seen.wValue, 0x1234);
    EXPECT_EQ(seen.wIndex, 0x5678);
    EXPECT_EQ(seen.wLength, 0);
    KuDataBuffer<unsigned char> three = usb.vendorRequestIn(0xB4, 1, 2, 3);
    // Byte 2 of a 3-byte read is 0xA0 + 2.
    EXPECT_EQ(three[2], 0xA2);
    KuDataBuffer<unsigned char> out(2, uint8_t(9));
    usb.vendorRequestOut(0xC3, 7, 0, out).checkPending();
    // A vendor OUT uses type 0x40 and carries the buffer length, 2, as wLength.
    EXPECT_EQ(seen.bmRequestType, 0x40);
    EXPECT_EQ(seen.wLength, 2);
    EXPECT_EQ(calls, 3);
}

TEST_F(KusbWin32Test, UnknownEndpointsThrow)
{
    auto usb = openCamera();
    KuDataBuffer<unsigned char> b(4);
    // 0x83 and 0x09 are not in cameraConfig's endpoint list, so every call on them throws, while
    // the listed 0x82 reports its 512-byte packet size.
    EXPECT_THROW(usb->pipeIn(0x83, b), KxHwDeviceError);
    EXPECT_THROW(usb->pipeOut(0x09, b), KxHwDeviceError);
    EXPECT_THROW(usb->getMaxPacketSize(0x83), KxHwDeviceError);
    EXPECT_THROW(usb->setShortTransfersOk(0x83, true), KxHwDeviceError);
    EXPECT_THROW(usb->resetPipe(0x83), KxHwDeviceError);
    EXPECT_EQ(usb->getMaxPacketSize(0x82), 512);
}

TEST_F(KusbWin32Test, OpenRefusesOtherKeysAndASecondOwner)
{
    KusbWin32 usb;
    KhwDeviceKey eth(KhwDeviceKey::ETH, 0x7A3E, 1, "Zelbart", "Eth", 1, 1, 0);
    try {
        // A non-USB key is refused before any device is touched.
        usb.open(eth);
        FAIL();
    } catch (const KxHwDeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("KusbInterface::open wrong device type"), std::string::npos);
    }
    auto owner = openCamera();
    KusbWin32 other; // another program
    try {
        // A second client on a device that already has an owner is refused as in use.
        other.open(keyOf(m_device));
        FAIL();
    } catch (const KxHwDeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("KusbInterface::open could not open device (device is already in use)"),
                  std::string::npos);
    }
}

// ---- enumeration

class KusbPnpTest : public UsbTest
{
};

TEST_F(KusbPnpTest, ScanListsKeysWithBusyStateVersionAndSerial)
{
    auto device = plugCamera();
    KusbWin32 owner;
    owner.open(keyOf(device));
    // The enumerator is shared by the whole process; an open owner makes it report CHANGE_BUSY.
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    EXPECT_NE(enumerator.getChangeFlags() & KhwPnpEnumeratorWin32Base::CHANGE_BUSY, 0u);
    enumerator.scan();
    ASSERT_EQ(enumerator.getDeviceKeyList().size(), 1u);
    const KhwDeviceKey& key = *enumerator.getDeviceKeyList().begin();
    EXPECT_EQ(key.getDeviceType(), KhwDeviceKey::USB);
    EXPECT_EQ(key.getVendorId(), 0x7A3E);
    EXPECT_EQ(key.getProductId(), 0x0B12);
    EXPECT_EQ(key.getManufacturer(), "Zelbart");
    EXPECT_EQ(key.getProductName(), "Camera");
    // "00042" parses to 42, and bcdDevice 0x0123 reads as version 1.23.
    EXPECT_EQ(key.getSerialNumber(), 42u);
    EXPECT_EQ(key.getVersionMajor(), 1);
    EXPECT_EQ(key.getVersionMinor(), 23);
    ASSERT_NE(key.getKeyData(), nullptr);
    EXPECT_TRUE(key.isBusy());
    // A busy key's data prints as "<BUSY>"; after the owner closes, a new scan clears both the
    // flag and the text.
    EXPECT_EQ(key.getKeyData()->toString(), "<BUSY>");
    owner.close();
    enumerator.scan();
    EXPECT_FALSE(enumerator.getDeviceKeyList().begin()->isBusy());
    EXPECT_EQ(enumerator.getDeviceKeyList().begin()->getKeyData()->toString(), "");
}

TEST_F(KusbPnpTest, SerialNumbers)
{
    struct Case
    {
        const char* serial;
        uint32_t expected;
    } cases[] = {{"00042", 42}, {"abc", 0}, {"99999999999", 0xFFFFFFFFu}, {"7x", 7}};
    for (const Case& c : cases) {
        sim::UsbDevice::tConfig config = cameraConfig();
        config.serialNumber = c.serial;
        auto device = plugCamera(config);
        EXPECT_EQ(keyOf(device).getSerialNumber(), c.expected) << c.serial;
        // Each device is unplugged so that only one camera is on the bus per case.
        unplug(device);
    }
    sim::UsbDevice::tConfig config = cameraConfig();
    config.serialNumber.clear();
    auto device = plugCamera(config);
    LevelLogCapture log;
    // An empty serial number gives 0 and a warning.
    EXPECT_EQ(keyOf(device).getSerialNumber(), 0u);
    EXPECT_EQ(log.levelOf("KusbWin32::scan found device without serial number"), KULOG_WARNING);
}

TEST_F(KusbPnpTest, LongStringsAreReadWithinTheBuffer)
{
    sim::UsbDevice::tConfig config = cameraConfig();
    // the longest string a descriptor holds: 126 characters, 127 bytes with the zero
    config.product = std::string(126, 'p');
    auto device = plugCamera(config);
    EXPECT_EQ(keyOf(device).getProductName(), std::string(126, 'p'));
}

TEST_F(KusbPnpTest, TwoScansAgreeAndTheSecondStartsCleared)
{
    plugCamera();
    sim::UsbDevice::tConfig config = cameraConfig();
    config.serialNumber = "7";
    plugCamera(config);
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    // Reading the flags consumes the two arrivals, so the scan after them leaves the flags at 0.
    enumerator.getChangeFlags(); // deliver the arrivals
    enumerator.scan();
    EXPECT_EQ(enumerator.getChangeFlags(), 0u);
    const KhwDeviceKeyList first = enumerator.getDeviceKeyList();
    EXPECT_EQ(first.size(), 2u);
    enumerator.scan();
    // The second scan must give an equal list, not the two keys appended again.
    EXPECT_EQ(enumerator.getDeviceKeyList(), first);
}

TEST_F(KusbPnpTest, ArrivalAndRemovalSetFlags)
{
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    // Drains flags and devices left from earlier tests so that only this test's arrival and
    // removal are seen.
    enumerator.getChangeFlags();
    enumerator.scan();
    auto device = plugCamera();
    EXPECT_NE(enumerator.getChangeFlags() & KhwPnpEnumeratorWin32Base::CHANGE_ARRIVAL, 0u);
    enumerator.scan();
    unplug(device);
    EXPECT_NE(enumerator.getChangeFlags() & KhwPnpEnumeratorWin32Base::CHANGE_REMOVAL, 0u);
    enumerator.scan();
    EXPECT_TRUE(enumerator.getDeviceKeyList().empty());
}

TEST_F(KusbPnpTest, AFailingQueryIsSkipped)
{
    plugCamera();
    // 1100 makes the device query fail as a version mismatch, so the scan skips the camera and
    // logs it.
    setReportedDriverVersion(1100);
    LevelLogCapture log;
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    EXPECT_TRUE(enumerator.getDeviceKeyList().empty());
    EXPECT_NE(log.find("KusbPnpWin32::scan failed device query, skipping"), "");
}
