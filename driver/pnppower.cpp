// The device's life as the system drives it: the request gate, the outstanding-I/O count with its
// stop and remove events, plug-and-play requests and power requests.
//
// Count holders: the base count (AddDevice to removal), every dispatch routine while it runs, every
// synchronous USB request, pended requests and transfers. The remove event fires only when all of
// them are gone, so removal frees the resources after the last user.

#include "driver/zelusb.h"

namespace zelusb {

// True only while the device is started and neither a removal nor a stop is pending or done;
// STOP_DEVICE clears Started and QUERY_REMOVE_DEVICE sets RemovePending, so either one closes this
// gate.
bool CanAcceptRequests(const DeviceExtension* ext)
{
    return readShared(ext->Started) && !readShared(ext->Removed) && !readShared(ext->RemovePending)
           && !readShared(ext->StopPending);
}

// Returns the count after the increment; each increment needs exactly one matching
// DecrementIoCount, or the count stays above 0 and the remove event never fires.
LONG IncrementIoCount(DeviceExtension* ext) { return InterlockedIncrement(&ext->OutstandingIo); }

// Returns the count after the decrement. A result of 1 means only the base count is left, and
// QUERY_REMOVE, QUERY_STOP and the power-down work read that through the stop event; 0 means the
// base count is gone too, which ends the wait in removeDevice.
LONG DecrementIoCount(DeviceExtension* ext)
{
    LONG result = InterlockedDecrement(&ext->OutstandingIo);
    // The stop event is never reset once signalled (so the waits for it return at once after the
    // start, and query stop does not fail).
    if (result == 1)
        KeSetEvent(&ext->StopEvent, IO_NO_INCREMENT, FALSE);
    if (result == 0)
        KeSetEvent(&ext->RemoveEvent, IO_NO_INCREMENT, FALSE);
    return result;
}

namespace {

// Hands the request down unchanged, then drops the count the dispatch routine took; the decrement
// comes after IoCallDriver, so the count cannot reach 0 while the request is still being passed
// down.
NTSTATUS passOn(DeviceExtension* ext, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    DecrementIoCount(ext);
    return status;
}

// Ends a request at this driver with the given status instead of sending it down, and drops the
// dispatch routine's count.
NTSTATUS completeWith(DeviceExtension* ext, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    DecrementIoCount(ext);
    return status;
}

// Both surprise removal and removal call this; the Removed flag makes the second call skip
// disabling the interface again, and setting it also closes CanAcceptRequests.
void disableInterface(DeviceExtension* ext)
{
    if (!readShared(ext->Removed))
        IoSetDeviceInterfaceState(&ext->InterfaceName, FALSE);
    writeShared<UCHAR>(ext->Removed, 1);
}

// Order matters: disable the interface, drop the base count, cancel transfers and abort pipes only
// if started, send the request down, then drop the dispatch count so the wait ends once every
// other holder is done. Example: base 1 plus dispatch 1 plus one pended read is 3; after both
// decrements it is 1, and the wait ends when the read completes.
NTSTATUS removeDevice(DeviceExtension* ext, PIRP irp)
{
    disableInterface(ext);
    DecrementIoCount(ext); // the base count
    if (readShared(ext->Started)) {
        CancelAllTransfers(ext);
        AbortPipes(ext);
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(ext->LowerDeviceObject, irp);
    DecrementIoCount(ext);
    // Blocks until the count reaches 0, so FreeDeviceResources runs after the last user.
    KeWaitForSingleObject(&ext->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    // Self and lower are copied into locals before FreeDeviceResources, so the detach and delete
    // do not read the extension after it; nothing touches ext after IoDeleteDevice.
    PDEVICE_OBJECT self = ext->Self;
    PDEVICE_OBJECT lower = ext->LowerDeviceObject;
    FreeDeviceResources(ext);
    IoDetachDevice(lower);
    IoDeleteDevice(self);
    return status;
}

} // namespace

// Each request takes one count on entry and releases it on every path, through passOn,
// completeWith or removeDevice; surprise removal releases it at once, before its work.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers must start the device before its descriptors can be read, so the
        // request goes down and comes back synchronously; a failure from the lower drivers or from
        // ReadDeviceDescriptor becomes the status the start completes with.
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = ForwardIrpSynchronously(ext, irp);
        if (NT_SUCCESS(status))
            status = ReadDeviceDescriptor(ext);
        return completeWith(ext, irp, status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // RemovePending is set first so no new request is accepted; the wait then returns once the
        // stop event has been set. A device that is not started has nothing to wait for.
        if (readShared(ext->Started)) {
            writeShared<UCHAR>(ext->RemovePending, 1);
            KeWaitForSingleObject(&ext->StopEvent, Executive, KernelMode, FALSE, nullptr);
        }
        return passOn(ext, irp);
    case IRP_MN_REMOVE_DEVICE:
        return removeDevice(ext, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // Reopens the gate that QUERY_REMOVE_DEVICE closed.
        writeShared<UCHAR>(ext->RemovePending, 0);
        return passOn(ext, irp);
    case IRP_MN_STOP_DEVICE:
        // Transfers are cancelled before Started is cleared; clearing Started then closes
        // CanAcceptRequests.
        CancelAllTransfers(ext);
        // Stop leaves the device configured at the USB level; the next start selects
        // configuration 0 again.
        writeShared<UCHAR>(ext->Started, 0);
        writeShared<UCHAR>(ext->StopPending, 0);
        return passOn(ext, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        // Refused while started and the stop event is not yet set; it is set the first time a
        // decrement leaves the count at 1.
        if (readShared(ext->Started) && !KeReadStateEvent(&ext->StopEvent))
            return completeWith(ext, irp, STATUS_UNSUCCESSFUL);
        // A successful query stop does not set stop pending: nothing sets it.
        return passOn(ext, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        // Clears the flag so requests are accepted again, if the device is still started.
        writeShared<UCHAR>(ext->StopPending, 0);
        return passOn(ext, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        // SurpriseRemovalOK is set before the request goes down and again after it comes back with
        // success, so a lower driver that rewrites the capabilities cannot clear it. The request
        // completes with whatever status the lower drivers left.
        DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps)
            caps->SurpriseRemovalOK = 1;
        IoCopyCurrentIrpStackLocationToNext(irp);
        NTSTATUS status = ForwardIrpSynchronously(ext, irp);
        if (NT_SUCCESS(status) && caps)
            caps->SurpriseRemovalOK = 1;
        return completeWith(ext, irp, irp->IoStatus.Status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        // Drops the dispatch routine's own count first. The request then goes down with a success
        // status and no completeWith, since the lower driver completes it; the base count stays
        // until removal.
        DecrementIoCount(ext);
        disableInterface(ext);
        CancelAllTransfers(ext);
        AbortPipes(ext);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->LowerDeviceObject, irp);
    default:
        return passOn(ext, irp);
    }
}

// ---- power

namespace {

// PoStartNextPowerIrp comes first so the power manager can send the next power request; the
// dispatch count is dropped after the request has gone down.
NTSTATUS powerPassOn(DeviceExtension* ext, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = PoCallDriver(ext->LowerDeviceObject, irp);
    DecrementIoCount(ext);
    return status;
}

NTSTATUS powerComplete(DeviceExtension* ext, PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    return completeWith(ext, irp, status);
}

// Updates the extension's copy and reports the same state to the power manager, so the two never
// differ after a change.
void recordDeviceState(DeviceExtension* ext, DEVICE_POWER_STATE state)
{
    ext->DevicePowerState = state;
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(ext->Self, DevicePowerState, power);
}

// The system request that a device request serves, kept until that one completes.
struct SystemPowerContext
{
    DeviceExtension* ext;
    PIRP systemIrp;
};

// Runs when the device request asked for in systemPowerDone completes. It frees the context and
// completes the waiting system request with the device request's status, so a failed device
// transition fails the system one.
void devicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* ioStatus)
{
    auto* c = static_cast<SystemPowerContext*>(context);
    PIRP systemIrp = c->systemIrp;
    ExFreePoolWithTag(c, kPoolTag);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus = *ioStatus;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
}

// Completion routine for system set and query requests after the lower drivers have handled them.
// On failure the request completes as it is. On success the system state is mapped to a device
// state through the capabilities table, for example S3 to DeviceState[PowerSystemSleeping3], which
// the tests show as D3, and that device request is asked for. STATUS_MORE_PROCESSING_REQUIRED is
// returned because every path completes the system request itself, here or in devicePowerDone.
NTSTATUS systemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* ext = static_cast<DeviceExtension*>(context);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    } else {
        SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        // A system state outside the table is never used as an index; the request fails with
        // STATUS_INVALID_PARAMETER instead.
        bool known = system >= PowerSystemUnspecified && system < PowerSystemMaximum;
        POWER_STATE device;
        device.DeviceState = known ? ext->DeviceCapabilities.DeviceState[system] : PowerDeviceUnspecified;
        auto* c = known ? static_cast<SystemPowerContext*>(ExAllocatePoolWithTag(
                              NonPagedPool, sizeof(SystemPowerContext), kPoolTag))
                        : nullptr;
        // Holds the status for the failure cases, no context memory or an unknown state; a device
        // request that returns pending replaces it.
        NTSTATUS request = known ? STATUS_INSUFFICIENT_RESOURCES : STATUS_INVALID_PARAMETER;
        if (c) {
            *c = SystemPowerContext{ext, irp};
            request = PoRequestPowerIrp(ext->PhysicalDeviceObject, stack->MinorFunction, device,
                                        devicePowerDone, c, nullptr);
            // Unless the result is pending, devicePowerDone will not run, so the context is freed
            // here and the system request is completed below with the returned status.
            if (request != STATUS_PENDING)
                ExFreePoolWithTag(c, kPoolTag);
        }
        if (request != STATUS_PENDING) {
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = request;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
    // Balances DispatchPower's increment on every path, whether or not the request is still
    // waiting on its device request.
    DecrementIoCount(ext);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion for a power-up or same-state request. The state is recorded only after the lower
// drivers succeed, so a failed power-up keeps the old state. The request is marked pending when
// PendingReturned is set, because completion goes on up the stack.
NTSTATUS devicePowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* ext = static_cast<DeviceExtension*>(context);
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status))
        recordDeviceState(ext, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
    PoStartNextPowerIrp(irp);
    DecrementIoCount(ext);
    return irp->IoStatus.Status;
}

// Carries the request and its work item to powerDownWork, which frees both.
struct PowerDownContext
{
    PIRP irp;
    PIO_WORKITEM item;
};

// Power-down from D0, at passive level on a system thread: waits for the device to have nothing
// but its base count in flight, then records the new state and passes the request on.
void powerDownWork(PDEVICE_OBJECT device, PVOID context)
{
    DeviceExtension* ext = extensionOf(device);
    auto* c = static_cast<PowerDownContext*>(context);
    PIRP irp = c->irp;
    PIO_WORKITEM item = c->item;
    // Freed at once; irp and item were copied out first.
    ExFreePoolWithTag(c, kPoolTag);
    // Drops the count DispatchPower took, so this request does not hold the count above 1 during
    // the wait, then takes it back so that powerPassOn's decrement stays balanced.
    DecrementIoCount(ext);
    KeWaitForSingleObject(&ext->StopEvent, Executive, KernelMode, FALSE, nullptr);
    IncrementIoCount(ext);
    // On a power-down the new state is recorded before the request goes down; a power-up records
    // it only after the lower drivers finish.
    recordDeviceState(ext, IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
    powerPassOn(ext, irp);
    // The work item is freed last, after the request has been passed on.
    IoFreeWorkItem(item);
}

// Device states grow from D0 upward, so requested <= current is a power-up or no change: current
// D3 and requested D0 take the first branch. Leaving D0, as in D0 to D3, goes to a work item at
// passive level; a drop between two lower states, such as D2 to D3, is recorded and passed on at
// once.
NTSTATUS deviceSetPower(DeviceExtension* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DEVICE_POWER_STATE requested = stack->Parameters.Power.State.DeviceState;
    if (requested <= ext->DevicePowerState) {
        // power up (or the same): recorded once the lower drivers have done it
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, devicePowerUpDone, ext, TRUE, TRUE, TRUE);
        // The count and PoStartNextPowerIrp are handled in devicePowerUpDone.
        return PoCallDriver(ext->LowerDeviceObject, irp);
    }
    if (ext->DevicePowerState == PowerDeviceD0) {
        PIO_WORKITEM item = IoAllocateWorkItem(ext->Self);
        auto* c = static_cast<PowerDownContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerDownContext), kPoolTag));
        // If either allocation fails, the other is freed and the request fails; the power tests
        // check that the state stays D0 and the count returns to 1.
        if (!item || !c) {
            if (item)
                IoFreeWorkItem(item);
            if (c)
                ExFreePoolWithTag(c, kPoolTag);
            return powerComplete(ext, irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        *c = PowerDownContext{irp, item};
        // Marked pending before queuing, because powerDownWork may pass the request on before this
        // routine returns.
        IoMarkIrpPending(irp);
        IoQueueWorkItem(item, powerDownWork, DelayedWorkQueue, c);
        return STATUS_PENDING;
    }
    recordDeviceState(ext, requested);
    return powerPassOn(ext, irp);
}

// A query for a lower-power state is refused while any handle is open; queries for the same or a
// higher-power state go down.
NTSTATUS deviceQueryPower(DeviceExtension* ext, PIRP irp)
{
    DEVICE_POWER_STATE requested =
        IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    if (requested > ext->DevicePowerState && requested != PowerDeviceD0 && readShared(ext->OpenDeviceHandles) > 0)
        return powerComplete(ext, irp, STATUS_UNSUCCESSFUL);
    return powerPassOn(ext, irp);
}

} // namespace

// A device that is not started passes power requests on untouched; once it is removed or a removal
// is pending they fail with STATUS_DELETE_PENDING. Only set and query are handled: system ones
// through systemPowerDone, device ones through deviceSetPower or deviceQueryPower.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    if (!readShared(ext->Started))
        return powerPassOn(ext, irp);
    if (readShared(ext->Removed) || readShared(ext->RemovePending))
        return powerComplete(ext, irp, STATUS_DELETE_PENDING);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)
        return powerPassOn(ext, irp);
    if (stack->Parameters.Power.Type == SystemPowerState) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, systemPowerDone, ext, TRUE, TRUE, TRUE);
        // Marked pending, and STATUS_PENDING is returned whatever PoCallDriver returns, because
        // systemPowerDone takes over completion on every path.
        IoMarkIrpPending(irp);
        PoCallDriver(ext->LowerDeviceObject, irp);
        return STATUS_PENDING;
    }
    return minor == IRP_MN_SET_POWER ? deviceSetPower(ext, irp) : deviceQueryPower(ext, irp);
}

} // namespace zelusb
