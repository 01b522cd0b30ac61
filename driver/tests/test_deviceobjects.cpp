// Driver entry, device objects, descriptors, selection and the synchronous USB requests.

#include "driver/tests/driverharness.h"

#include "platform/deviceio/deviceio.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace platform;
using namespace zeltest;
using ::testing::ElementsAre;

namespace {

// Buffer lengths of the configuration-descriptor reads the filter saw, in order.
std::vector<ULONG> configurationReads()
{
    std::vector<ULONG> lengths;
    for (const SpyRecord& r : Spy::records())
        if (r.urbFunction == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
            && r.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            lengths.push_back(r.bufferLength);
    return lengths;
}

// The "<not cached>" marker keeps a missing entry apart from a cached empty string.
std::string cachedString(zelusb::DeviceExtension* ext, UCHAR index)
{
    const zelusb::StringCacheEntry& e = ext->StringCache[index];
    return e.String ? std::string(e.String, e.Length) : std::string("<not cached>");
}

} // namespace

// Uses its own PnpManager and bus, loaded through zelusb::loadDriver without the filter, so the
// table checked is zelusb's own.
TEST_F(DriverTest, LoadDriverInstallsTheDispatchTable)
{
    PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), STATUS_SUCCESS);
    PDRIVER_OBJECT d = pnp.functionDriver();
    EXPECT_EQ(d->MajorFunction[IRP_MJ_CREATE], &zelusb::DispatchCreate);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_CLOSE], &zelusb::DispatchClose);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_CLEANUP], &zelusb::DispatchCleanup);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_READ], &zelusb::DispatchRead);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_WRITE], &zelusb::DispatchWrite);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_DEVICE_CONTROL], &zelusb::DispatchDeviceControl);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_SYSTEM_CONTROL], &zelusb::DispatchSystemControl);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_PNP], &zelusb::DispatchPnp);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_POWER], &zelusb::DispatchPower);
    EXPECT_EQ(d->DriverExtension->AddDevice, &zelusb::AddDevice);
    EXPECT_EQ(d->DriverUnload, &zelusb::DriverUnload);

    // from then on a plugged device gets its device object and interface
    UsbBus bus(pnp);
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = bus.plug(camera(), &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(pdo)->DriverObject, d);
    EXPECT_TRUE(interfaceEnabled(interfacePath(pdo)));
}

TEST_F(DriverTest, AddDeviceRegistersTheInterfaceAndInitialisesTheExtension)
{
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    ASSERT_NE(fdo, pdo);
    std::string path = interfacePath(pdo);
    EXPECT_NE(path.find("{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}"), std::string::npos);
    EXPECT_TRUE(interfaceEnabled(path));
    EXPECT_EQ(fdo->DeviceType, 0x22u);
    EXPECT_EQ(fdo->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              DO_DIRECT_IO | DO_POWER_PAGABLE);
    EXPECT_EQ(ext->MaximumTransferSize, 0x344000u);
    EXPECT_EQ(ext->TransferIdCounter, 1u);
    EXPECT_EQ(ext->IdleTime, 5u);
    EXPECT_EQ(ext->IdleCountdown, -1);
    EXPECT_EQ(ext->PerPipeQueues, 0);
    EXPECT_EQ(ext->PerPipeLimit, 1u);
    EXPECT_EQ(ext->OutstandingIo, 1); // the base count, once the start has finished
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(fdo->ReportedDevicePowerState.load(), PowerDeviceD0);
    EXPECT_EQ(ext->PhysicalDeviceObject, pdo);
    EXPECT_EQ(ext->LowerDeviceObject, pdo->AttachedDevice); // the recording filter

    // the capabilities query went down as the bus driver expects it, and its answer is kept
    std::vector<SpyRecord> caps;
    for (const SpyRecord& r : Spy::records())
        if (r.major == IRP_MJ_PNP && r.minor == IRP_MN_QUERY_CAPABILITIES)
            caps.push_back(r);
    ASSERT_EQ(caps.size(), 1u);
    // PnP requests start with STATUS_NOT_SUPPORTED, and that is the status the filter sees on
    // arrival.
    EXPECT_EQ(caps[0].statusOnArrival, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(caps[0].capabilities.Size, 64);
    EXPECT_EQ(caps[0].capabilities.Version, 1);
    EXPECT_EQ(caps[0].capabilities.Address, 0xFFFFFFFFu);
    EXPECT_EQ(caps[0].capabilities.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(caps[0].finalStatus, STATUS_SUCCESS);
    // systemPowerDone uses this entry to turn an S3 sleep into a D3 request.
    EXPECT_EQ(ext->DeviceCapabilities.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
}

TEST_F(DriverTest, StartKeepsTheDescriptorsSelectsConfigurationZeroAndCachesTheStrings)
{
    auto device = camera();
    PDEVICE_OBJECT pdo = plug(device);
    zelusb::DeviceExtension* ext = extOf(pdo);
    ASSERT_TRUE(ext->Started);
    ASSERT_TRUE(ext->Configured);
    std::vector<uint8_t> expected = device->deviceDescriptor();
    ASSERT_EQ(expected.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(ext->DeviceDescriptor, ext->DeviceDescriptor + 18), expected);
    EXPECT_EQ(device->configurationValue(), 1); // configuration 0's bConfigurationValue
    EXPECT_EQ(ext->ConfigurationDescriptorLength, device->configurationDescriptor(0).size());

    ASSERT_EQ(ext->NumberOfPipes, 4u);
    const uint8_t addresses[] = {0x82, 0x84, 0x86, 0x08};
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ext->Pipes[i].EndpointAddress, addresses[i]);
        EXPECT_EQ(ext->Pipes[i].MaximumTransferSize, 0x344000u);
        EXPECT_EQ(ext->Pipes[i].MaximumPacketSize, 512);
        EXPECT_EQ(ext->Pipes[i].PipeType, UsbdPipeTypeBulk);
        EXPECT_NE(ext->Pipes[i].PipeHandle, nullptr);
        EXPECT_EQ(ext->Pipes[i].Open, 0);
        EXPECT_EQ(pipeInformation(ext->InterfaceInformation, i)->MaximumTransferSize, 0x344000u);
    }
    // The control pipe follows the four endpoint pipes and uses the configuration handle as its
    // pipe handle.
    const zelusb::PipeEntry& control = ext->Pipes[4];
    EXPECT_EQ(control.MaximumPacketSize, 64);
    EXPECT_EQ(control.EndpointAddress, 0);
    EXPECT_EQ(control.PipeType, UsbdPipeTypeControl);
    EXPECT_EQ(control.MaximumTransferSize, 4096u);
    EXPECT_EQ(control.PipeHandle, ext->ConfigurationHandle);
    // 24 bytes of interface header plus 24 per pipe: 24 + 4 * 24 = 120.
    EXPECT_EQ(ext->InterfaceInformation->Length, 24 + 24 * 4);
    EXPECT_EQ(ext->InterfaceInformation->Class, 0xFF);

    EXPECT_EQ(cachedString(ext, 1), "Zelbart");
    EXPECT_EQ(cachedString(ext, 2), "Camera");
    EXPECT_EQ(cachedString(ext, 3), "004711");
    // Three string reads during start, one per cached index.
    EXPECT_EQ(Spy::count(USB_STRING_DESCRIPTOR_TYPE), 3u);

    // a second request for index 2 is answered from the cache
    char out[16];
    std::memset(out, 'x', sizeof out);
    ULONG returned = 0;
    EXPECT_EQ(zelusb::GetStringDescriptor(ext, 2, out, sizeof out, &returned), STATUS_SUCCESS);
    // Six characters plus the terminator.
    EXPECT_EQ(returned, 7u);
    EXPECT_STREQ(out, "Camera");
    // Still three: the second request read nothing from the device.
    EXPECT_EQ(Spy::count(USB_STRING_DESCRIPTOR_TYPE), 3u);
}

// Each case fills out with 'x' and asks for string 1 with a given output length. At most that many
// bytes are copied, and the terminator is written only if there is room after the text. Example:
// length 10 returns 8, "Zelbart" and its terminator, and leaves the last two bytes untouched.
TEST_F(DriverTest, StringRequestsCutToTheOutput)
{
    zelusb::DeviceExtension* ext = extOf(plug(camera()));
    struct
    {
        ULONG outputLength;
        ULONG returned;
        std::string bytes; // what the output holds afterwards ('x' = untouched)
    } cases[] = {
        {0, 0, "xxxxxxxxxx"},
        {1, 1, "Zxxxxxxxxx"},          // cut: no terminator
        {7, 7, std::string("Zelbart") + "xxx"}, // exactly the text: still no terminator
        {8, 8, std::string("Zelbart\0xx", 10)},
        {10, 8, std::string("Zelbart\0xx", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputLength);
        char out[10];
        std::memset(out, 'x', sizeof out);
        // Starting at 99 shows that returned is written in every case, including 0.
        ULONG returned = 99;
        EXPECT_EQ(zelusb::GetStringDescriptor(ext, 1, out, c.outputLength, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(std::string(out, sizeof out), c.bytes);
    }
}

// Malformed string descriptors from the device: no underflow, no reading past what was sent.
TEST_F(DriverTest, StringDescriptorsAreBoundedByTheirBytes)
{
    auto device = camera();
    device->rawStrings[1] = {0x00, 0x03, 'A', 0};                 // bLength 0
    device->rawStrings[2] = {0x01, 0x03};                         // bLength 1
    device->rawStrings[3] = {0x07, 0x03, 'A', 0, 'B', 0, 'C'};    // odd: half a code unit
    device->rawStrings[4] = {0x28, 0x03, 'H', 0, 'i', 0};         // bLength 40, 6 bytes sent
    device->rawStrings[5] = {0x0A, 0x03, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8}; // é, U+1F600, lone surrogate
    device->rawStrings[6] = {0x02, 0x03};                         // empty
    device->rawStrings[7] = {0xFF};                               // one byte only
    zelusb::DeviceExtension* ext = extOf(plug(device));
    ASSERT_TRUE(ext->Started);
    struct
    {
        UCHAR index;
        std::string text;
    } cases[] = {{1, ""},   {2, ""}, {3, "AB"}, {4, "Hi"}, {5, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD"},
                 {6, ""},   {7, ""}};
    // Every case succeeds; a descriptor with no usable text caches an empty string and returns 0,
    // otherwise returned is the UTF-8 byte count plus the terminator.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.index));
        char out[32];
        ULONG returned = 99;
        ASSERT_EQ(zelusb::GetStringDescriptor(ext, c.index, out, sizeof out, &returned), STATUS_SUCCESS);
        EXPECT_EQ(cachedString(ext, c.index), c.text);
        EXPECT_EQ(returned, c.text.empty() ? 0u : c.text.size() + 1);
    }
}

TEST_F(DriverTest, FailedStringReadCachesNothing)
{
    zelusb::DeviceExtension* ext = extOf(plug(camera()));
    size_t before = Spy::count(USB_STRING_DESCRIPTOR_TYPE);
    ULONG returned = 99;
    // index 9 does not exist: the device stalls
    EXPECT_EQ(zelusb::GetStringDescriptor(ext, 9, nullptr, 0, &returned), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(ext->StringCache[9].String, nullptr);
    EXPECT_EQ(zelusb::GetStringDescriptor(ext, 9, nullptr, 0, &returned), STATUS_UNSUCCESSFUL);
    // Both requests reached the device: a failed read leaves no cache entry to answer the second.
    EXPECT_EQ(Spy::count(USB_STRING_DESCRIPTOR_TYPE), before + 2);
}

TEST_F(DriverTest, LongConfigurationDescriptorIsReadTwice)
{
    auto device = camera();
    device->setConfigurationDescriptors({paddedConfiguration(5000)});
    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = plug(device, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The first read asks for 4096 bytes; the 5000-byte wTotalLength needs a second read, here of
    // 5000 + 4096 = 9096.
    EXPECT_THAT(configurationReads(), ElementsAre(4096u, 9096u));
    zelusb::DeviceExtension* ext = extOf(pdo);
    EXPECT_EQ(ext->ConfigurationDescriptorLength, 5000u);
    EXPECT_EQ(ext->NumberOfPipes, 4u);
}

// A configuration descriptor is used up to the smaller of the bytes sent and its wTotalLength.
TEST_F(DriverTest, ConfigurationDescriptorIsBoundedByTheBytesSent)
{
    // withTotal copies the good descriptor and writes a new wTotalLength, little-endian, into
    // bytes 2 and 3.
    std::vector<uint8_t> good = sim::UsbDevice(cameraConfig()).configurationDescriptor(0);
    auto withTotal = [&](uint16_t total) {
        std::vector<uint8_t> c = good;
        c[2] = uint8_t(total);
        c[3] = uint8_t(total >> 8);
        return c;
    };
    std::vector<uint8_t> extra = good;
    extra.resize(good.size() + 30, 0xEE); // bytes beyond wTotalLength are ignored
    std::vector<uint8_t> zeroLength = good;
    // Offset 18 comes after the 9-byte configuration header and the 9-byte interface descriptor,
    // so it is the first endpoint's bLength.
    zeroLength[9 + 9] = 0; // first endpoint descriptor with bLength 0
    struct
    {
        const char* name;
        std::vector<uint8_t> descriptor;
        NTSTATUS start;
        std::vector<ULONG> reads;
    } cases[] = {
        {"claims 100, sends 46", withTotal(100), STATUS_INVALID_PARAMETER, {4096}},
        {"claims 65535, sends 46", withTotal(0xFFFF), STATUS_INVALID_PARAMETER, {4096, 0xFFFF + 4096}},
        {"claims 20", withTotal(20), STATUS_INVALID_PARAMETER, {4096}},
        {"trailing bytes", extra, STATUS_SUCCESS, {4096}},
        {"descriptor of length 0", zeroLength, STATUS_INVALID_PARAMETER, {4096}},
        {"header cut to 3 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 3),
         STATUS_INVALID_PARAMETER, {4096}},
    };
    // Each case plugs a fresh camera with the records cleared, so the reads list covers only that
    // plug, and a device that started is unplugged so the pool check covers every outcome.
    // Example: a claim of 65535 needs a second read of 65535 + 4096 and still gets only 46 bytes,
    // so the start fails; a claim of 100 fits the first 4096-byte read and fails without another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spy::clear();
        auto device = camera();
        device->setConfigurationDescriptors({c.descriptor});
        NTSTATUS status = STATUS_PENDING;
        PDEVICE_OBJECT pdo = plug(device, &status);
        EXPECT_EQ(status, c.start);
        EXPECT_EQ(configurationReads(), c.reads);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(extOf(pdo)->ConfigurationDescriptorLength, good.size());
            m_bus->unplug(pdo);
        }
        EXPECT_EQ(poolLiveCount(kWdmTag), 0);
    }
}

TEST_F(DriverTest, DeviceWithoutVendorInterfaceFailsToStartAndIsRemoved)
{
    sim::UsbDevice::tConfig config = cameraConfig();
    // Class 0x0A instead of the camera's 0xFF, so the camera has no vendor interface.
    config.interfaceClass = 0x0A;
    int64_t devices = liveDeviceObjects();
    NTSTATUS status = STATUS_PENDING;
    plug(std::make_shared<sim::UsbDevice>(config), &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // the failed start was followed by the removal: no interface, no device object of the driver
    EXPECT_TRUE(DeviceInterfaceTable::instance().enabledInterfaces(zelusb::kInterfaceClass).empty());
    EXPECT_EQ(liveDeviceObjects(), devices + 1); // the bus's physical device object only
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
}

// The same device driven by hand, so that the stack stays after the failed start.
TEST(DriverStack, FailedStartClosesTheGateForEveryOpen)
{
    ScopedVirtualClock clock;
    PnpManager pnp; // no driver loaded: the bus's device gets no stack of its own
    UsbBus bus(pnp);
    sim::UsbDevice::tConfig config = cameraConfig();
    config.interfaceClass = 0x0A;
    PDEVICE_OBJECT pdo = bus.plug(std::make_shared<sim::UsbDevice>(config));
    PDRIVER_OBJECT driver = IoCreateDriverObject("zelusb");
    ASSERT_EQ(zelusb::DriverEntry(driver, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(zelusb::AddDevice(driver, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);

    EXPECT_EQ(sendRequest(fdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr), STATUS_INVALID_PARAMETER);
    zelusb::DeviceExtension* ext = zelusb::extensionOf(fdo);
    EXPECT_FALSE(ext->Started);
    EXPECT_FALSE(ext->Configured);
    // Only the base count is left after the failed start.
    EXPECT_EQ(ext->OutstandingIo, 1);
    // The device, a data pipe and the control pipe name are each tried with and without write
    // sharing; all are refused with STATUS_DELETE_PENDING because the failed start left the gate
    // closed.
    for (const char* name : {"", "\\PIPE82", "\\PIPE00"}) {
        for (bool shared : {false, true}) {
            TestFile file(name, shared);
            EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &file.object), STATUS_DELETE_PENDING) << name;
        }
    }
    // through the interface path too (still registered: no removal was sent)
    std::string path = interfacePathFromLinkName(ext->InterfaceName);
    EXPECT_EQ(createFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), win32ErrorFromNtStatus(STATUS_DELETE_PENDING));

    // Removal works without a start and leaves pdo with no zelusb device object attached.
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
    IoDeleteDriverObject(driver);
}

TEST_F(DriverTest, UnansweredControlRequestTimesOutAfterOneSecond)
{
    auto device = camera();
    // Every control request is answered with NAK, so it never completes by itself.
    device->setControlHandler([](const UsbSetupPacket&, uint8_t*, size_t) {
        return platform::UsbDeviceModel::tResult{platform::UsbDeviceModel::eHandshake::NAK, 0, false, false};
    });
    zelusb::DeviceExtension* ext = extOf(plug(device));
    Spy::clear();

    URB urb{};
    uint8_t data[4] = {};
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = USHORT(sizeof r);
    r.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    r.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    r.TransferBuffer = data;
    r.TransferBufferLength = sizeof data;
    r.Request = 0xA0;

    int waitersBefore = kernelWaiters();
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] {
        status = zelusb::SubmitUrbSync(ext, &urb);
        done.store(true);
    });
    // Waits until the caller thread is blocked in a kernel wait, so the clock moves only after the
    // timeout is armed.
    while (kernelWaiters() == waitersBefore)
        std::this_thread::yield();
    // 999 ms on the virtual clock is not enough; the next 1 ms reaches the one-second timeout.
    m_clock.advance(999'000'000);
    EXPECT_FALSE(done.load());
    m_clock.advance(1'000'000);
    caller.join();
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    std::vector<SpyRecord> records = Spy::records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].urbFunction, URB_FUNCTION_VENDOR_DEVICE);
    EXPECT_EQ(records[0].finalStatus, STATUS_CANCELLED); // the request block was cancelled
    // The synchronous request's count is released after the timeout, leaving only the base count.
    EXPECT_EQ(ext->OutstandingIo, 1);
}

TEST_F(DriverTest, PortStatusAndPortReset)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    ULONG port = 0xFFFF;
    EXPECT_EQ(zelusb::GetPortStatus(ext, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
    // Disabling the port clears USBD_PORT_ENABLED; the reset sets it again.
    m_bus->setPortEnabled(pdo, false);
    EXPECT_EQ(zelusb::GetPortStatus(ext, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, USBD_PORT_CONNECTED);
    EXPECT_EQ(zelusb::ResetParentPort(ext), STATUS_SUCCESS);
    EXPECT_EQ(zelusb::GetPortStatus(ext, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
}

TEST_F(DriverTest, SelectionOfAMissingConfigurationKeepsTheCurrentOne)
{
    zelusb::DeviceExtension* ext = extOf(plug(camera()));
    zelusb::PipeEntry* pipes = ext->Pipes;
    // Asks for a configuration the camera does not have; the Pipes pointer stays the same, so the
    // current selection was neither freed nor replaced.
    EXPECT_EQ(zelusb::SelectConfiguration(ext, 1, -1, 0, -1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(ext->Pipes, pipes);
}

// A failed selection leaves no interface; everything that needs one is refused until a selection
// succeeds again.
TEST_F(DriverTest, FailedSelectionRefusesWhatNeedsAnInterface)
{
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    TestFile device("", true);
    // Opened before the selection fails, so the requests below use a handle that already exists.
    ASSERT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &device.object), STATUS_SUCCESS);

    EXPECT_EQ(zelusb::SelectConfiguration(ext, 0, -1, 1, -1), STATUS_INVALID_PARAMETER); // no alternate 1
    EXPECT_FALSE(ext->Configured);
    EXPECT_EQ(ext->Pipes, nullptr);
    EXPECT_EQ(ext->InterfaceInformation, nullptr);
    EXPECT_EQ(ext->ConfigurationDescriptor, nullptr);
    // Started stays set: a failed selection does not close the request gate.
    EXPECT_TRUE(ext->Started);

    TestFile pipe("\\PIPE82");
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &pipe.object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_READ, 0, &device.object), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_WRITE, 0, &device.object), STATUS_UNSUCCESSFUL);
    for (ULONG code : {zelusb::IOCTL_KUSB_GET_INTERFACE_INFORMATION,
                       zelusb::IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS, zelusb::IOCTL_KUSB_CONTROL_TRANSFER})
        EXPECT_EQ(sendRequest(fdo, IRP_MJ_DEVICE_CONTROL, 0, &device.object, code),
                  STATUS_INVALID_PARAMETER)
            << std::hex << code;

    // Selecting alternate 0 again restores the interface, and opening a pipe works again.
    EXPECT_EQ(zelusb::SelectConfiguration(ext, 0, -1, 0, -1), STATUS_SUCCESS);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &pipe.object), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &pipe.object), STATUS_SUCCESS);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &device.object), STATUS_SUCCESS);
}

// Every allocation of the start may fail: the start then fails with STATUS_INSUFFICIENT_RESOURCES
// (or succeeds when only a string read failed), and the removal frees everything.
TEST(DriverStack, StartSurvivesEveryAllocationFailure)
{
    ScopedVirtualClock clock;
    PnpManager pnp;
    UsbBus bus(pnp);
    bus.setInlineCompletion(true);
    PDEVICE_OBJECT pdo = bus.plug(camera());
    PDRIVER_OBJECT driver = IoCreateDriverObject("zelusb");
    ASSERT_EQ(zelusb::DriverEntry(driver, nullptr), STATUS_SUCCESS);
    int64_t irps = liveIrps();

    // The very first allocation fails, so AddDevice fails and nothing stays attached to pdo.
    poolFailAfter(0);
    EXPECT_EQ(zelusb::AddDevice(driver, pdo), STATUS_INSUFFICIENT_RESOURCES);
    poolFailAfter(-1);
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
    EXPECT_TRUE(DeviceInterfaceTable::instance().enabledInterfaces(zelusb::kInterfaceClass).empty());

    bool started = false;
    // Each round lets one more allocation succeed during the start, until a start succeeds with
    // all three strings cached; 200 bounds the rounds. Every round, whether the start works or
    // fails, removes the device and expects the pool and IRP counts back where they were.
    for (int64_t allowed = 1; !started && allowed < 200; ++allowed) {
        SCOPED_TRACE(allowed);
        ASSERT_EQ(zelusb::AddDevice(driver, pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
        poolFailAfter(allowed); // the first is the start request itself
        NTSTATUS status = sendRequest(fdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
        poolFailAfter(-1);
        zelusb::DeviceExtension* ext = zelusb::extensionOf(fdo);
        if (NT_SUCCESS(status)) {
            EXPECT_TRUE(ext->Started);
            EXPECT_TRUE(ext->Configured);
            // the strings are complete only when no allocation failed
            started = ext->StringCache[1].String && ext->StringCache[2].String && ext->StringCache[3].String;
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_FALSE(ext->Started);
        }
        // Whether the start succeeded or failed, only the base count remains.
        EXPECT_EQ(ext->OutstandingIo, 1);
        EXPECT_EQ(sendRequest(fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(IoGetAttachedDevice(pdo), pdo);
        EXPECT_EQ(poolLiveCount(kWdmTag), 0);
        EXPECT_EQ(liveIrps(), irps);
    }
    EXPECT_TRUE(started);
    IoDeleteDriverObject(driver);
}

TEST_F(DriverTest, PowerRequestsWithoutMemoryFail)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    struct
    {
        const char* name;
        int64_t allowed; // allocations that succeed: the manager's request first
        bool system;
    } cases[] = {
        {"device power-down: no work item", 1, false},
        {"device power-down: no work-item context", 2, false},
        {"system power: no context", 1, true},
        {"system power: no device request", 2, true},
    };
    // The listed number of allocations succeed. With 1, the work item fails, since deviceSetPower
    // allocates it before its context, or the SystemPowerContext fails. With 2, the work-item
    // context fails, or the device request that systemPowerDone asks for does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poolFailAfter(c.allowed);
        NTSTATUS status = c.system ? m_pnp->systemPower(pdo, IRP_MN_SET_POWER, PowerSystemSleeping3)
                                   : m_pnp->devicePower(pdo, IRP_MN_SET_POWER, PowerDeviceD3);
        poolFailAfter(-1);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // The device stays in D0 and only the base count remains, so each failed path released its
        // counts.
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(ext->OutstandingIo, 1);
    }
}
