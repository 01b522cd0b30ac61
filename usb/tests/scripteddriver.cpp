/*
 * Stands in for the zelusb driver with one device object whose I/O controls go to a test's answer
 * function. The constructor points every major function at dispatch, keeps a back pointer in the
 * device extension, and publishes the path both as a device name and in the USB class interface
 * table, so opening by path and enumeration both find it. The destructor undoes these steps in
 * reverse. dispatch completes opens, closes and cleanups at once and refuses other non-control
 * requests. It either completes an I/O control with the answer's status or leaves it pending, and
 * then cancellation through cancelPended is the only way it ends.
 */
#include "usb/tests/scripteddriver.h"

#include "platform/deviceinterfacetable.h"
#include "platform/deviceio/devicenames.h"
#include "usb/zelusb_contract.h"

namespace usbtest {

using namespace platform;

ScriptedDriver::ScriptedDriver(std::string path, Answer answer) : m_path(std::move(path)), m_answer(std::move(answer))
{
    // Every major function goes to dispatch, so the switch there decides what each kind of request
    // gets.
    m_driver = IoCreateDriverObject("scripted");
    for (auto& f : m_driver->MajorFunction)
        f = dispatch;
    // The extension is just big enough for the back pointer that dispatch reads to find this
    // object.
    IoCreateDevice(m_driver, sizeof(ScriptedDriver*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m_device);
    *static_cast<ScriptedDriver**>(m_device->DeviceExtension) = this;
    // A device created outside driver entry must have this flag cleared before opens on it can
    // succeed.
    m_device->Flags &= ~DO_DEVICE_INITIALIZING;
    ioRegisterDeviceName(m_path, m_device);
    DeviceInterfaceTable::instance().addInterface(kusb::KusbInterfaceClassGuid, m_path);
}

ScriptedDriver::~ScriptedDriver()
{
    // The path leaves the interface table first, so enumeration stops offering it before the
    // device behind it goes.
    DeviceInterfaceTable::instance().unregisterInterface(kusb::KusbInterfaceClassGuid, m_path);
    ioUnregisterDeviceName(m_path);
    ioForgetDevice(m_device);
    IoDeleteDevice(m_device);
    IoDeleteDriverObject(m_driver);
}

namespace {

// A pended request of the script ends only by cancellation.
void cancelPended(PDEVICE_OBJECT, PIRP irp)
{
    // A cancel routine is entered holding the cancel spin lock, which has to be released before
    // the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

NTSTATUS ScriptedDriver::dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* self = *static_cast<ScriptedDriver**>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = self->m_answer(stack->Parameters.DeviceIoControl.IoControlCode,
                                static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer),
                                stack->Parameters.DeviceIoControl.InputBufferLength,
                                stack->Parameters.DeviceIoControl.OutputBufferLength, information);
        if (status == STATUS_PENDING) {
            // A pended request is not completed here; IoMarkIrpPending has to come before
            // STATUS_PENDING is returned.
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, cancelPended);
            return STATUS_PENDING;
        }
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace usbtest
