// Driver entry, device object creation and the requests passed through unchanged.

#include "driver/zelusb.h"

#include <new>

namespace zelusb {

// DriverEntry only fills the dispatch table and the two driver callbacks and always succeeds. The
// registry path is not read. Per-device state is built later, when the PnP manager calls AddDevice
// once for each device it finds.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, UNICODE_STRING* /*registryPath: not used*/)
{
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverUnload = DriverUnload;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// There is nothing to release at unload, because everything this driver allocates hangs off a
// device extension.
void DriverUnload(PDRIVER_OBJECT) {}

NTSTATUS loadDriver(PnpManager& pnp) { return pnp.loadDriver(DriverEntry, "zelusb"); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject)
{
    // The interface is registered and enabled before the device object exists. If IoCreateDevice
    // then fails, the interface is disabled and its name freed, so that nothing is left behind.
    UNICODE_STRING interfaceName;
    NTSTATUS status = IoRegisterDeviceInterface(physicalDeviceObject, &kInterfaceClass, nullptr,
                                                &interfaceName);
    if (!NT_SUCCESS(status))
        return status;
    IoSetDeviceInterfaceState(&interfaceName, TRUE);

    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &device);
    if (!NT_SUCCESS(status)) {
        // Without a device object nothing would ever disable the interface.
        IoSetDeviceInterfaceState(&interfaceName, FALSE);
        RtlFreeUnicodeString(&interfaceName);
        return status;
    }
    // Placement new constructs the extension in the storage IoCreateDevice sized for it.
    // Value-initialising it zeroes every field that is not set below.
    auto* ext = new (device->DeviceExtension) DeviceExtension{};
    ext->Self = device;
    ext->InterfaceName = interfaceName;
    ext->MaximumTransferSize = kMaximumTransferSize;
    ext->TransferIdCounter = 1;
    KeInitializeMutex(&ext->DescriptorMutex, 0);
    KeInitializeMutex(&ext->StringCacheMutex, 0);
    KeInitializeEvent(&ext->RemoveEvent, NotificationEvent, FALSE);
    // signalled while nothing runs: a selection waits for it
    KeInitializeEvent(&ext->NoTransfersEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&ext->StopEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&ext->SpinLock);
    ext->PerPipeQueues = 0;
    ext->PerPipeLimit = 1;
    ext->IdleTime = kDefaultIdleTime;

    // With direct I/O, read and write buffers arrive as memory descriptor lists rather than
    // copies.
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;

    ext->PhysicalDeviceObject = physicalDeviceObject;
    ext->DevicePowerState = PowerDeviceD0;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    // The power manager is told the device starts in D0, which matches the DevicePowerState field
    // set just above.
    PoSetPowerState(device, DevicePowerState, state);

    // LowerDeviceObject is where requests passed through unchanged are sent, as in
    // DispatchSystemControl.
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);

    QueryDeviceCapabilities(ext); // its status is ignored: the capabilities only serve power

    ext->IdleCountdown = -1;
    // The timer is only initialised here. DispatchCreate starts it when the first device handle
    // opens, and DispatchClose stops it when the last one closes.
    IoInitializeTimer(device, IdleTimerRoutine, ext);

    IncrementIoCount(ext); // the base count, released at removal

    // The initialising flag is cleared last, so that no request is dispatched to a half-built
    // extension.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// System control requests go down the stack untouched. The I/O count is held around the call to
// the lower driver.
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    DecrementIoCount(ext);
    return status;
}

} // namespace zelusb
