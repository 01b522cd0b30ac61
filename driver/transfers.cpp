// Reads, writes and I/O control as far as the device's state decides them: the request gate and
// the refusal of everything that needs a selected interface when none is held. Pipe aborts at
// removal and the one-second timer routine.

#include "driver/zelusb.h"

#include <atomic>
#include <cstring>

namespace zelusb {

namespace {

NTSTATUS finish(DeviceExtension* ext, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    DecrementIoCount(ext);
    return status;
}

NTSTATUS dispatchReadWrite(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    if (!CanAcceptRequests(ext))
        return finish(ext, irp, STATUS_DELETE_PENDING);
    if (!readShared(ext->Configured))
        return finish(ext, irp, STATUS_UNSUCCESSFUL);
    // Transfers on pipes are not served by this build of the driver.
    return finish(ext, irp, STATUS_NOT_SUPPORTED);
}

bool needsInterface(ULONG code)
{
    return code == IOCTL_KUSB_GET_INTERFACE_INFORMATION || code == IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS
           || code == IOCTL_KUSB_CONTROL_TRANSFER;
}

} // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) { return dispatchReadWrite(device, irp); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return dispatchReadWrite(device, irp); }

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (!CanAcceptRequests(ext))
        return finish(ext, irp, STATUS_DELETE_PENDING);
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    if (needsInterface(code) && !readShared(ext->Configured))
        return finish(ext, irp, STATUS_INVALID_PARAMETER);
    // The request codes are not served by this build of the driver: unknown codes.
    return finish(ext, irp, STATUS_INVALID_PARAMETER);
}

void CancelAllTransfers(DeviceExtension*)
{
    // No transfer nodes exist in this build: reads and writes are refused above, so the running
    // list and the waiting queues stay empty and there is nothing to cancel.
}

NTSTATUS AbortPipes(DeviceExtension* ext)
{
    if (!readShared(ext->Configured))
        return STATUS_SUCCESS;
    for (ULONG i = 0; i < ext->NumberOfPipes; ++i) {
        PipeEntry& pipe = ext->Pipes[i];
        if (!std::atomic_ref<UCHAR>(pipe.Open).load())
            continue;
        auto* urb = static_cast<URB*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(URB_PIPE_REQUEST), kPoolTag));
        if (!urb)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(urb, 0, sizeof(URB_PIPE_REQUEST));
        urb->UrbHeader.Length = USHORT(sizeof(URB_PIPE_REQUEST));
        urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = pipe.PipeHandle;
        NTSTATUS status = SubmitUrbSync(ext, urb);
        ExFreePoolWithTag(urb, kPoolTag);
        if (!NT_SUCCESS(status))
            return status;
        if (std::atomic_ref<UCHAR>(pipe.Open).exchange(0) != 0)
            InterlockedDecrement(&ext->OpenPipeCount);
    }
    return STATUS_SUCCESS;
}

void IdleTimerRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* ext = static_cast<DeviceExtension*>(context);
    if (readShared(ext->IdleCountdown) < 0)
        return;
    // At 0 the earliest running transfer would be cancelled as timed out; none run in this build.
    InterlockedDecrement(&ext->IdleCountdown);
}

} // namespace zelusb
