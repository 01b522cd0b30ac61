// Synchronous requests to the stack below: URBs, forwarded requests, capabilities, port status
// and port reset.

#include "driver/zelusb.h"

namespace zelusb {

namespace {

// Keeps the request with its sender: the sender reads its status and frees or completes it.
NTSTATUS signalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an internal device-control request to the lower device and waits for it: without limit,
// or at most `timeout100ns` (then the request is cancelled, waited for, and STATUS_IO_TIMEOUT is
// returned). The request stays ours until it is freed here, so cancelling it after a time-out
// never touches a freed request.
NTSTATUS sendInternalSync(DeviceExtension* ext, ULONG code, PVOID argument1, PVOID argument2,
                          LONGLONG timeout100ns)
{
    IncrementIoCount(ext);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, ext->LowerDeviceObject, nullptr, 0, nullptr, 0,
                                             TRUE, nullptr, nullptr);
    if (!irp) {
        DecrementIoCount(ext);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = argument1;
    next->Parameters.Others.Argument2 = argument2;
    IoSetCompletionRoutine(irp, signalAndKeep, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER limit{-timeout100ns};
        NTSTATUS wait = KeWaitForSingleObject(&done, Executive, KernelMode, FALSE,
                                              timeout100ns > 0 ? &limit : nullptr);
        if (wait == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = STATUS_IO_TIMEOUT;
        } else {
            status = irp->IoStatus.Status;
        }
    } else {
        // completed before the call returned: the completion routine has run already
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
    DecrementIoCount(ext);
    return status;
}

} // namespace

NTSTATUS SubmitUrbSync(DeviceExtension* ext, URB* urb)
{
    // one second: 10,000,000 units of 100 ns
    return sendInternalSync(ext, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr, 10'000'000);
}

NTSTATUS ForwardIrpSynchronously(DeviceExtension* ext, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signalAndKeep, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS QueryDeviceCapabilities(DeviceExtension* ext)
{
    PIRP irp = IoAllocateIrp(ext->LowerDeviceObject->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    DEVICE_CAPABILITIES& caps = ext->DeviceCapabilities;
    caps = DEVICE_CAPABILITIES{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    // the request is ours: a location of our own carries nothing, the next one is the lower's
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signalAndKeep, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS GetPortStatus(DeviceExtension* ext, ULONG* portStatus)
{
    *portStatus = 0;
    return sendInternalSync(ext, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus, nullptr, 0);
}

NTSTATUS ResetParentPort(DeviceExtension* ext)
{
    return sendInternalSync(ext, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, nullptr, 0);
}

} // namespace zelusb

namespace zelusb {

NTSTATUS GetControllerName(DeviceExtension* ext, uint8_t* buffer, ULONG length)
{
    return sendInternalSync(ext, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, buffer,
                            reinterpret_cast<PVOID>(uintptr_t(length)), 0);
}

} // namespace zelusb
