/*
 * Builds the test bench: a PnP manager and simulated bus with the driver loaded through
 * entryWithFilter, which stacks a filter above each of the driver's devices. The filter can
 * replace the driver-version answer. SetUp points the registry and system version at per-test
 * values and resets process-wide version state before loading. Plugged devices are kept with their
 * PDOs in m_plugged, which unplug and keyOf search. TearDown releases devices, bus and manager
 * before deleting the filter driver object.
 */
#include "usb/tests/usbharness.h"

#include "driver/zelusb.h"
#include "platform/registry.h"
#include "sim/simusbbus.h"
#include "usb/kusbwin32.h"

namespace usbtest {

using namespace platform;

namespace {

// Atomic because filterDispatch reads it while handling requests, whichever thread sends them,
// while tests set it.
std::atomic<uint32_t> g_reportedVersion{0};
// Created in SetUp before the driver loads, because addDeviceWithFilter creates each filter device
// on it.
PDRIVER_OBJECT g_filterDriver = nullptr;

struct FilterExtension
{
    // The device the filter was attached on top of; every request the filter does not answer goes
    // to it.
    PDEVICE_OBJECT lower;
};

// Passes everything down; answers the version request itself when a version is set.
NTSTATUS filterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const uint32_t version = g_reportedVersion.load();
    // The request is answered here only when a version is set, the request is the version IOCTL
    // and the caller's buffer holds at least 4 bytes; otherwise it passes down unchanged.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && version != 0
        && stack->Parameters.DeviceIoControl.IoControlCode == kusb::IOCTL_KUSB_GET_DRIVER_VERSION
        && stack->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
        kusb::kusbWriteLe32(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer), version);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Information of 4 tells the caller how many bytes of the buffer were filled.
        irp->IoStatus.Information = 4;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoSkipCurrentIrpStackLocation(irp);
        // The removal is passed down before detaching and deleting, because ext lives in this
        // device's extension and is needed to reach the lower device.
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS addDeviceWithFilter(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = zelusb::AddDevice(driver, pdo);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT filter = nullptr;
    status = IoCreateDevice(g_filterDriver, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &filter);
    if (!NT_SUCCESS(status))
        return status;
    // Attaching after the driver's AddDevice places the filter at the top of the stack, above the
    // driver's own device.
    static_cast<FilterExtension*>(filter->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(filter, pdo);
    // Clearing the initializing flag lets requests be sent to the new filter device.
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS entryWithFilter(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath)
{
    NTSTATUS status = zelusb::DriverEntry(driver, registryPath);
    // Set after DriverEntry, so the driver's own AddDevice assignment cannot replace it.
    driver->DriverExtension->AddDevice = addDeviceWithFilter;
    return status;
}

} // namespace

void setReportedDriverVersion(uint32_t version) { g_reportedVersion.store(version); }

sim::UsbDevice::tConfig cameraConfig()
{
    sim::UsbDevice::tConfig config;
    config.vendorId = 0x7A3E;
    config.productId = 0x0B12;
    config.bcdDevice = 0x0123;
    config.manufacturer = "Zelbart";
    config.product = "Camera";
    // Parses to serial number 42 in the device key.
    config.serialNumber = "00042";
    config.interfaceClass = 0xFF;
    config.endpoints = {{0x82, 2, 512, 0}, {0x84, 2, 512, 0}, {0x86, 2, 512, 0}, {0x08, 2, 512, 0}};
    return config;
}

size_t CountingSource::operator()(uint8_t* data, size_t length)
{
    // next is loaded once and stored once, so consecutive calls continue the pattern, wrapping
    // after 255; the whole buffer is always filled.
    uint8_t v = next.load();
    for (size_t i = 0; i < length; ++i)
        data[i] = v++;
    next.store(v);
    return length;
}

void UsbTest::SetUp()
{
    m_registryEnv = std::make_unique<zeltest::ScopedEnv>("ZELBART_REGISTRY_DIR", m_registryDir.path());
    // The system version starts unset; tests that need one set it with their own ScopedEnv.
    m_versionEnv = std::make_unique<zeltest::ScopedEnv>("ZELBART_WINDOWS_VERSION", std::nullopt);
    setReportedDriverVersion(0);
    // Clears the process-wide once-only newer-driver warning so each test can count it afresh.
    KusbWin32::resetNewerDriverWarning();
    m_pnp = std::make_unique<PnpManager>();
    m_bus = std::make_unique<UsbBus>(*m_pnp);
    g_filterDriver = IoCreateDriverObject("versionfilter");
    // Every major function goes to filterDispatch, which forwards whatever it does not answer
    // itself.
    for (auto& f : g_filterDriver->MajorFunction)
        f = filterDispatch;
    ASSERT_EQ(m_pnp->loadDriver(entryWithFilter, "zelusb"), STATUS_SUCCESS);
}

void UsbTest::TearDown()
{
    // Devices go first, then the bus, then the manager it was built on, and the filter driver
    // object only after every filter device is gone.
    m_plugged.clear();
    m_bus.reset();
    m_pnp.reset();
    IoDeleteDriverObject(g_filterDriver);
    g_filterDriver = nullptr;
    waitForWorkItems();
    setReportedDriverVersion(0);
}

std::shared_ptr<sim::UsbDevice> UsbTest::plugCamera(const sim::UsbDevice::tConfig& config)
{
    auto device = std::make_shared<sim::UsbDevice>(config);
    plugDevice(device);
    return device;
}

void UsbTest::plugDevice(const std::shared_ptr<sim::UsbDevice>& device)
{
    // Starts as a failure, so a plug that never sets the status fails the expectation.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = m_bus->plug(device, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    m_plugged.emplace_back(device, pdo);
}

std::shared_ptr<sim::Fx2Device> UsbTest::plugFx2(const sim::Fx2Device::tFx2Config& config)
{
    auto device = std::make_shared<sim::Fx2Device>(config);
    std::weak_ptr<sim::Fx2Device> weak = device;
    // The handler holds the replug list by shared pointer and the device only weakly, so it
    // neither dangles after the fixture nor keeps the device alive; it only queues under the lock.
    device->setReplugHandler([replugs = m_replugs, weak](eUsbSpeed speed) {
        std::lock_guard<std::mutex> g(replugs->lock);
        replugs->pending.emplace_back(weak, speed);
    });
    plugDevice(device);
    return device;
}

size_t UsbTest::completeReplugs()
{
    std::vector<std::pair<std::weak_ptr<sim::Fx2Device>, eUsbSpeed>> pending;
    {
        std::lock_guard<std::mutex> g(m_replugs->lock);
        // Swapping under the lock and re-plugging outside it lets devices ask again while earlier
        // re-plugs run.
        pending.swap(m_replugs->pending);
    }
    size_t done = 0;
    for (auto& [weak, speed] : pending) {
        // Devices already destroyed are skipped and not counted.
        if (std::shared_ptr<sim::Fx2Device> device = weak.lock()) {
            unplug(device);
            device->setSpeed(speed);
            plugDevice(device);
            ++done;
        }
    }
    return done;
}

void UsbTest::unplug(const std::shared_ptr<sim::UsbDevice>& device)
{
    for (auto it = m_plugged.begin(); it != m_plugged.end(); ++it) {
        // Only the first matching entry is unplugged; a device that is not plugged is ignored.
        if (it->first == device) {
            m_bus->unplug(it->second);
            m_plugged.erase(it);
            return;
        }
    }
}

KhwDeviceKey UsbTest::keyOf(const std::shared_ptr<sim::UsbDevice>& device)
{
    for (auto& [d, pdo] : m_plugged) {
        if (d == device) {
            const KhwDeviceKey key = sim::SimUsbBus::keyOfPdo(pdo);
            // A missing key is a non-fatal failure, and an empty key is still returned so the test
            // can go on.
            if (key.getKeyData() == nullptr)
                ADD_FAILURE() << "no key for the device";
            return key;
        }
    }
    ADD_FAILURE() << "the device is not plugged";
    return KhwDeviceKey();
}

void UsbTest::setRegistryDword(const std::string& name, uint32_t value)
{
    setRegistryValue(RegistryRoot::LocalMachine, "Software\\Zelbart\\UsbDriver", name,
                     Registry::tValue::makeDword(value));
}

} // namespace usbtest
