/*
 * Builds the zelusb test bench: a recording filter driver whose device object sits between each
 * zelusb device object and the bus's physical device object, the fixture's setup and teardown,
 * camera presets, and a helper that sends single requests. entryWithSpy runs zelusb's DriverEntry
 * and puts addDeviceWithSpy in its place, which creates and attaches the filter before zelusb
 * attaches on top of it. spyDispatch appends a SpyRecord for every request under g_spyLock and
 * passes its index to spyCompletion, which fills in the final status on the way back up.
 * g_spyDriver must exist before the driver is loaded, so SetUp creates it first and TearDown
 * deletes it only after the bus and manager are gone.
 */
#include "driver/tests/driverharness.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zeltest {

namespace {

// Guards g_records, which dispatch, completion and test threads all touch.
std::mutex g_spyLock;
std::vector<SpyRecord> g_records;
// Read by spyDispatch for each device set-power request; any error status makes the filter
// complete that request itself.
std::atomic<NTSTATUS> g_failDeviceSetPower{STATUS_SUCCESS};
PDRIVER_OBJECT g_spyDriver = nullptr;

struct SpyExtension
{
    PDEVICE_OBJECT lower;
};

// Returns the new record's index, which stays valid until Spy::clear.
size_t record(const SpyRecord& r)
{
    std::lock_guard<std::mutex> g(g_spyLock);
    g_records.push_back(r);
    return g_records.size() - 1;
}

// The bounds check keeps a completion that arrives after Spy::clear from writing outside the list;
// STATUS_SUCCESS lets completion go on to the driver above.
NTSTATUS spyCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> g(g_spyLock);
    auto index = reinterpret_cast<uintptr_t>(context);
    if (index < g_records.size())
        g_records[index].finalStatus = irp->IoStatus.Status;
    return STATUS_SUCCESS;
}

// Records every request, then handles it in one of three ways: device set-power is completed with
// the injected error, removal is forwarded and the filter deletes itself, and anything else is
// forwarded with spyCompletion to capture the final status.
NTSTATUS spyDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<SpyExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SpyRecord r;
    r.major = stack->MajorFunction;
    r.minor = stack->MinorFunction;
    r.statusOnArrival = irp->IoStatus.Status;
    r.thread = std::this_thread::get_id();
    // AttachedDevice is the zelusb device object above the filter, so this is the state zelusb had
    // reported when the request reached the filter.
    if (device->AttachedDevice)
        r.reportedStateOnArrival = device->AttachedDevice->ReportedDevicePowerState.load();
    if (r.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        r.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
        if (r.ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            auto* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
            r.urbFunction = urb->UrbHeader.Function;
            if (r.urbFunction == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
                r.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
                r.descriptorIndex = urb->UrbControlDescriptorRequest.Index;
                r.bufferLength = urb->UrbControlDescriptorRequest.TransferBufferLength;
            }
        }
    }
    if (r.major == IRP_MJ_PNP && r.minor == IRP_MN_QUERY_CAPABILITIES
        && stack->Parameters.DeviceCapabilities.Capabilities)
        r.capabilities = *stack->Parameters.DeviceCapabilities.Capabilities;
    if (r.major == IRP_MJ_POWER) {
        r.powerType = stack->Parameters.Power.Type;
        r.powerState = stack->Parameters.Power.Type == DevicePowerState
                           ? ULONG(stack->Parameters.Power.State.DeviceState)
                           : ULONG(stack->Parameters.Power.State.SystemState);
    }
    size_t index = record(r);

    if (r.major == IRP_MJ_POWER && r.minor == IRP_MN_SET_POWER && r.powerType == DevicePowerState
        && !NT_SUCCESS(g_failDeviceSetPower.load())) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = g_failDeviceSetPower.load();
        {
            std::lock_guard<std::mutex> g(g_spyLock);
            // No completion routine runs for a request completed here, so the final status is
            // written directly.
            g_records[index].finalStatus = irp->IoStatus.Status;
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return g_failDeviceSetPower.load();
    }
    // Removal goes down without a completion routine because the filter detaches and deletes
    // itself right after; its record keeps finalStatus at STATUS_PENDING.
    if (r.major == IRP_MJ_PNP && r.minor == IRP_MN_REMOVE_DEVICE) {
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The record index travels as the completion context.
    IoSetCompletionRoutine(irp, spyCompletion, reinterpret_cast<PVOID>(index), TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

// zelusb's AddDevice with the filter attached first, so that the filter is its lower device.
NTSTATUS addDeviceWithSpy(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT spy = nullptr;
    NTSTATUS status = IoCreateDevice(g_spyDriver, sizeof(SpyExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &spy);
    if (!NT_SUCCESS(status))
        return status;
    // Attaches to the physical device object; zelusb::AddDevice then attaches on top of the
    // filter, which becomes its LowerDeviceObject.
    static_cast<SpyExtension*>(spy->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(spy, pdo);
    // Cleared so the filter can take requests once zelusb is attached above it.
    spy->Flags &= ~DO_DEVICE_INITIALIZING;
    status = zelusb::AddDevice(driver, pdo);
    // If zelusb fails to attach, the filter is removed as well, so the physical device object is
    // left bare.
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(static_cast<SpyExtension*>(spy->DeviceExtension)->lower);
        IoDeleteDevice(spy);
    }
    return status;
}

NTSTATUS entryWithSpy(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath)
{
    NTSTATUS status = zelusb::DriverEntry(driver, registryPath);
    // Replaced after DriverEntry, which installs zelusb::AddDevice.
    driver->DriverExtension->AddDevice = addDeviceWithSpy;
    return status;
}

// Installed as the IRP's IoManagerCompletion, so sendRequest can wait on the event and free the
// IRP itself.
void signalDone(PIRP, PVOID context) { KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE); }

} // namespace

std::vector<SpyRecord> Spy::records()
{
    std::lock_guard<std::mutex> g(g_spyLock);
    // Returns a copy, so a test can read it while requests keep arriving.
    return g_records;
}

void Spy::clear()
{
    std::lock_guard<std::mutex> g(g_spyLock);
    g_records.clear();
}

void Spy::failDeviceSetPower(NTSTATUS status) { g_failDeviceSetPower.store(status); }

size_t Spy::count(UCHAR descriptorType)
{
    std::lock_guard<std::mutex> g(g_spyLock);
    size_t n = 0;
    for (const SpyRecord& r : g_records)
        n += r.urbFunction == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE && r.descriptorType == descriptorType;
    return n;
}

sim::UsbDevice::tConfig cameraConfig()
{
    sim::UsbDevice::tConfig config;
    config.vendorId = 0x7A3E;
    config.manufacturer = "Zelbart";
    config.product = "Camera";
    config.serialNumber = "004711";
    config.interfaceClass = 0xFF;
    config.endpoints = {{0x82, 2, 512, 0}, {0x84, 2, 512, 0}, {0x86, 2, 512, 0}, {0x08, 2, 512, 0}};
    return config;
}

std::shared_ptr<RawStringDevice> camera() { return std::make_shared<RawStringDevice>(cameraConfig()); }

// Starts from configuration 0, appends class-specific descriptors of at most 200 bytes until total
// is reached, then stores the size in wTotalLength. Example for 5000: from 46 bytes, 24
// descriptors of 200 and one of 154 give 5000, stored as 0x88 and 0x13.
std::vector<uint8_t> paddedConfiguration(size_t total)
{
    std::vector<uint8_t> c = sim::UsbDevice(cameraConfig()).configurationDescriptor(0);
    while (c.size() < total) {
        size_t n = std::min<size_t>(total - c.size(), 200);
        // Example: 201 bytes left gives 199 then 2, not 200 then 1.
        if (total - c.size() - n == 1) // never leave a single byte, which no descriptor can fill
            --n;
        c.push_back(uint8_t(n));
        c.push_back(0x24); // class-specific
        // Each descriptor is n bytes in all: length, type and n-2 zeros.
        c.resize(c.size() + n - 2, 0);
    }
    // wTotalLength, little-endian, at offsets 2 and 3.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

// The zelusb pool must be empty when the test starts, and the IRP and device-object counts are
// taken before the bench exists. The filter driver object is created before loadDriver so
// addDeviceWithSpy has a driver for the filter.
void DriverTest::SetUp()
{
    Spy::clear();
    Spy::failDeviceSetPower(STATUS_SUCCESS);
    ASSERT_EQ(poolLiveCount(kWdmTag), 0);
    m_irpsBefore = liveIrps();
    m_pnp = std::make_unique<PnpManager>();
    m_bus = std::make_unique<UsbBus>(*m_pnp);
    m_devicesBefore = liveDeviceObjects();
    g_spyDriver = IoCreateDriverObject("spy");
    for (auto& f : g_spyDriver->MajorFunction)
        f = spyDispatch;
    ASSERT_EQ(m_pnp->loadDriver(entryWithSpy, "zelusb"), STATUS_SUCCESS);
}

void DriverTest::TearDown()
{
    // The bus and manager go first, so every device stack is removed while the filter driver still
    // exists; work items are waited for before the pool is counted, so queued power-down work has
    // freed its context.
    m_bus.reset();
    m_pnp.reset();
    IoDeleteDriverObject(g_spyDriver);
    g_spyDriver = nullptr;
    waitForWorkItems();
    EXPECT_EQ(poolLiveCount(kWdmTag), 0);
    EXPECT_EQ(liveIrps(), m_irpsBefore);
}

PDEVICE_OBJECT DriverTest::plug(std::shared_ptr<platform::UsbDeviceModel> device, NTSTATUS* status)
{
    return m_bus->plug(std::move(device), status);
}

std::string DriverTest::interfacePath(PDEVICE_OBJECT pdo)
{
    return interfacePathFromLinkName(extOf(pdo)->InterfaceName);
}

bool DriverTest::interfaceEnabled(const std::string& path)
{
    auto paths = DeviceInterfaceTable::instance().enabledInterfaces(zelusb::kInterfaceClass);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TestFile::TestFile(const std::string& fileName, bool shareWrite) : name(toU16(fileName))
{
    object.FileName.Buffer = name.data();
    // Lengths are in bytes, two per UTF-16 code unit.
    object.FileName.Length = USHORT(name.size() * 2);
    object.FileName.MaximumLength = USHORT(name.size() * 2);
    object.ReadAccess = TRUE;
    object.WriteAccess = TRUE;
    object.SharedRead = TRUE;
    object.SharedWrite = shareWrite ? TRUE : FALSE;
}

// Sends to the top of the stack that holds device, so the request passes every driver from the top
// down; the caller waits on an event, then frees the IRP.
NTSTATUS sendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, FILE_OBJECT* file,
                     ULONG ioControlCode)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests go down with STATUS_NOT_SUPPORTED, which the AddDevice test expects the filter
    // to see on arrival; other requests start with success.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    // The next stack location is filled in, and IoCallDriver makes it current for the top device.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = file;
    if (file)
        file->DeviceObject = top;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoManagerCompletion = signalDone;
    irp->IoManagerContext = &done;
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before IoFreeIrp releases the IRP.
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

} // namespace zeltest
