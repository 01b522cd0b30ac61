// I/O control: the requests of the application's camera access, with their length rules and
// statuses. Every reply is written byte by byte, little-endian, into the request's system buffer
// (METHOD_BUFFERED; the status record comes as a memory descriptor list, METHOD_OUT_DIRECT).

#include "driver/zelusb.h"

#include <cstring>

namespace zelusb {

namespace {

// Writes the low byte first whatever the host byte order, to match the little-endian replies.
void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putLe64(uint8_t* p, uint64_t v) { kusbWriteLe64(p, v); }

} // namespace

// Returns the size it needs in every case, but fills `out` only when an interface is selected and
// `room` holds that size. Callers ask once with null for the size, then again to fill. The layout
// is a 9-byte interface descriptor followed by one 7-byte endpoint descriptor per pipe, so with 2
// pipes the endpoints start at offsets 9 and 16.
ULONG BuildInterfaceDescriptors(const DeviceExtension* ext, uint8_t* out, ULONG room)
{
    const USBD_INTERFACE_INFORMATION* info = ext->InterfaceInformation;
    ULONG pipes = info ? info->NumberOfPipes : 0;
    auto size = ULONG(kusbInterfaceDescriptorsSize(pipes));
    if (!info || !out || room < size)
        return size;
    out[0] = 9;
    out[1] = USB_INTERFACE_DESCRIPTOR_TYPE;
    out[2] = info->InterfaceNumber;
    out[3] = info->AlternateSetting;
    out[4] = uint8_t(pipes);
    out[5] = info->Class;
    out[6] = info->SubClass;
    out[7] = info->Protocol;
    out[8] = 1; // string index
    for (ULONG i = 0; i < pipes; ++i) {
        const USBD_PIPE_INFORMATION* p =
            pipeInformation(const_cast<USBD_INTERFACE_INFORMATION*>(info), i);
        uint8_t* e = out + 9 + 7 * i;
        e[0] = 7;
        e[1] = USB_ENDPOINT_DESCRIPTOR_TYPE;
        e[2] = p->EndpointAddress;
        e[3] = 0; // the pipe type is not reported here
        putLe16(e + 4, p->MaximumPacketSize);
        e[6] = p->Interval;
    }
    return size;
}

// Uses the same contract, size first and then fill. The layout is a 24-byte header followed by 24
// bytes per pipe, so pipe 1 starts at offset 48. Handles are always written as 64-bit values,
// whatever the pointer width.
ULONG BuildInterfaceInformation(const DeviceExtension* ext, uint8_t* out, ULONG room)
{
    const USBD_INTERFACE_INFORMATION* info = ext->InterfaceInformation;
    ULONG pipes = info ? info->NumberOfPipes : 0;
    auto size = ULONG(kusbInterfaceInformationSize(pipes));
    if (!info || !out || room < size)
        return size;
    // The memset leaves header bytes 20-23, which nothing writes, as zero instead of stale buffer
    // content.
    std::memset(out, 0, size);
    putLe16(out + 0, uint16_t(size));
    out[2] = info->InterfaceNumber;
    out[3] = info->AlternateSetting;
    out[4] = info->Class;
    out[5] = info->SubClass;
    out[6] = info->Protocol;
    out[7] = info->Reserved;
    putLe64(out + 8, uint64_t(reinterpret_cast<uintptr_t>(info->InterfaceHandle)));
    kusbWriteLe32(out + 16, pipes);
    for (ULONG i = 0; i < pipes; ++i) {
        const USBD_PIPE_INFORMATION* p =
            pipeInformation(const_cast<USBD_INTERFACE_INFORMATION*>(info), i);
        uint8_t* e = out + 24 + 24 * i;
        putLe16(e + 0, p->MaximumPacketSize);
        e[2] = p->EndpointAddress;
        e[3] = p->Interval;
        kusbWriteLe32(e + 4, ULONG(p->PipeType));
        putLe64(e + 8, uint64_t(reinterpret_cast<uintptr_t>(p->PipeHandle)));
        kusbWriteLe32(e + 16, p->MaximumTransferSize);
        kusbWriteLe32(e + 20, p->PipeFlags);
    }
    return size;
}

// Every path completes the IRP and drops the count it took, except two. The record request and the
// control transfer hand the IRP on and drop only the count.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // The low two bits of a control code select its buffering method.
    if (!buffer && (code & 3) == METHOD_BUFFERED && (inLength || outLength)) {
        // a buffered request always carries its system buffer; one without is malformed
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        DecrementIoCount(ext);
        return STATUS_INVALID_PARAMETER;
    }

    ULONG_PTR information = 0;
    // `information` is captured by reference, so whatever a case stored before calling finish is
    // what gets reported.
    auto finish = [&](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        DecrementIoCount(ext);
        return status;
    };

    // During removal, a control transfer also cancels the pended record request, just as its own
    // failures below do.
    if (!CanAcceptRequests(ext)) {
        if (code == IOCTL_KUSB_CONTROL_TRANSFER)
            CancelPendedRecordRequest(ext);
        return finish(STATUS_DELETE_PENDING);
    }
    // The requests that need a selected interface check for it under the descriptor mutex: a
    // selection in progress holds it, so that they wait for its outcome rather than see none.

    switch (code) {
    case IOCTL_KUSB_GET_DRIVER_VERSION:
        // A short output here answers STATUS_INSUFFICIENT_RESOURCES rather than
        // STATUS_INVALID_PARAMETER.
        if (outLength < 4)
            return finish(STATUS_INSUFFICIENT_RESOURCES);
        kusbWriteLe32(buffer, kDriverVersion);
        information = 4;
        return finish(STATUS_SUCCESS);

    case IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR: {
        DescriptorLock lock(&ext->DescriptorMutex);
        // The descriptor is absent after a failed selection. The output must hold the whole
        // descriptor, because nothing partial is copied.
        if (!ext->ConfigurationDescriptor)
            return finish(STATUS_DEVICE_DATA_ERROR);
        ULONG length = ext->ConfigurationDescriptorLength;
        if (outLength < length)
            return finish(STATUS_INVALID_PARAMETER);
        std::memcpy(buffer, ext->ConfigurationDescriptor, length);
        information = length;
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_GET_STRING: {
        // The index is the first byte of the same system buffer that receives the string. It is
        // read before anything is written, and the copy is cut to outLength.
        if (inLength < 1) // no index byte
            return finish(STATUS_INVALID_PARAMETER);
        ULONG returned = 0;
        NTSTATUS status = GetStringDescriptor(ext, buffer[0], reinterpret_cast<char*>(buffer), outLength,
                                              &returned);
        if (NT_SUCCESS(status))
            information = returned;
        return finish(status);
    }

    case IOCTL_KUSB_GET_DEVICE_DESCRIPTOR: {
        DescriptorLock lock(&ext->DescriptorMutex);
        if (!ext->DeviceDescriptor)
            return finish(STATUS_INVALID_PARAMETER);
        // The length comes from the descriptor's own first byte, capped at the cached buffer's
        // size, so a larger value never reads past it.
        ULONG length = ext->DeviceDescriptor[0];
        if (length > USB_DEVICE_DESCRIPTOR_LENGTH)
            length = USB_DEVICE_DESCRIPTOR_LENGTH;
        if (outLength < length)
            return finish(STATUS_INSUFFICIENT_RESOURCES);
        std::memcpy(buffer, ext->DeviceDescriptor, length);
        information = length;
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_GET_INTERFACE_INFORMATION: {
        DescriptorLock lock(&ext->DescriptorMutex);
        if (!ext->InterfaceInformation)
            return finish(STATUS_INVALID_PARAMETER);
        // The size is asked for first, under the same lock, so it matches what the fill writes.
        ULONG size = BuildInterfaceInformation(ext, nullptr, 0);
        if (outLength >= size) {
            BuildInterfaceInformation(ext, buffer, outLength);
            information = size;
        } else if (outLength >= 2) {
            putLe16(buffer, uint16_t(size));
            information = 2;
        } else {
            return finish(STATUS_INSUFFICIENT_RESOURCES);
        }
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS: {
        DescriptorLock lock(&ext->DescriptorMutex);
        if (!ext->Configured || !ext->InterfaceInformation)
            return finish(STATUS_INVALID_PARAMETER);
        ULONG size = BuildInterfaceDescriptors(ext, nullptr, 0);
        if (outLength >= size) {
            BuildInterfaceDescriptors(ext, buffer, outLength);
            information = size;
        } else if (outLength >= 4) {
            kusbWriteLe32(buffer, size);
            information = 4;
        } else {
            return finish(STATUS_INVALID_PARAMETER);
        }
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_GET_CONFIGURATION_HEADER: {
        // The input must be exactly the 4-byte configuration index. Any configuration can be read
        // this way, not just the selected one, and it is fetched fresh from the device each time.
        if (inLength != 4 || outLength < USB_CONFIGURATION_DESCRIPTOR_LENGTH)
            return finish(STATUS_INVALID_PARAMETER);
        ULONG index = kusbReadLe32(buffer);
        ULONG count;
        {
            DescriptorLock lock(&ext->DescriptorMutex);
            // The count is read under the mutex because the device descriptor can be replaced
            // meanwhile. The lock is released before reading from the device.
            count = ext->DeviceDescriptor ? ext->DeviceDescriptor[17] : 0;
        }
        if (index >= count)
            return finish(STATUS_INVALID_PARAMETER);
        uint8_t* config = nullptr;
        ULONG length = 0;
        NTSTATUS status = GetConfigurationDescriptor(ext, index, &config, &length);
        if (!NT_SUCCESS(status))
            return finish(status);
        // A descriptor shorter than its fixed header cannot supply the bytes copied below, so it
        // is freed and answered as a data error.
        if (!config || length < USB_CONFIGURATION_DESCRIPTOR_LENGTH) {
            if (config)
                ExFreePoolWithTag(config, kPoolTag);
            return finish(STATUS_DEVICE_DATA_ERROR);
        }
        std::memcpy(buffer, config, USB_CONFIGURATION_DESCRIPTOR_LENGTH);
        ExFreePoolWithTag(config, kPoolTag);
        information = USB_CONFIGURATION_DESCRIPTOR_LENGTH;
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_GET_BUSY:
        if (outLength != 1)
            return finish(STATUS_INVALID_PARAMETER);
        // This reports whether some device handle holds the exclusive open. The output must be
        // exactly one byte.
        buffer[0] = readShared(ext->ExclusiveOpen) ? 1 : 0;
        information = 1;
        return finish(STATUS_SUCCESS);

    case IOCTL_KUSB_GET_CONTROLLER_NAME: {
        NTSTATUS status = GetControllerName(ext, buffer, outLength);
        if (NT_SUCCESS(status) && outLength >= 4) {
            // never more than the output holds
            ULONG_PTR named = ULONG_PTR(kusbReadLe32(buffer)) + 4;
            information = named < outLength ? named : outLength;
        }
        return finish(status);
    }

    case IOCTL_KUSB_RESET_DEVICE: {
        ULONG portStatus = 0;
        NTSTATUS status = GetPortStatus(ext, &portStatus);
        if (!NT_SUCCESS(status))
            return finish(status);
        // The parent port is reset only when the device is connected but its port is not enabled.
        // Any other state succeeds without action.
        if ((portStatus & USBD_PORT_CONNECTED) && !(portStatus & USBD_PORT_ENABLED))
            return finish(ResetParentPort(ext));
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_RESET_PIPE: {
        // acts on the handle's pipe: a device handle names none
        FILE_OBJECT* file = stack->FileObject;
        auto* pipe = file ? static_cast<PipeEntry*>(file->FsContext) : nullptr;
        if (!pipe)
            return finish(STATUS_INVALID_PARAMETER);
        return finish(ResetPipe(ext, pipe));
    }

    case IOCTL_KUSB_SELECT_CONFIGURATION: {
        // With the descriptor mutex held no pipe opens and no control transfer starts, so once
        // nothing runs no transfer node points into the pipe table that the selection replaces.
        DescriptorLock lock(&ext->DescriptorMutex);
        // Byte 0 is the configuration index and byte 2 the alternate setting. Byte 1 is not read.
        // Passing -1 for the interface number and subclass leaves them unconstrained when the
        // interface is parsed.
        if (inLength != 3 || readShared(ext->OpenPipeCount) != 0)
            return finish(STATUS_INVALID_PARAMETER);
        // The wait happens with the mutex still held, so no new control transfer can start while
        // it lasts.
        KeWaitForSingleObject(&ext->NoTransfersEvent, Executive, KernelMode, FALSE, nullptr);
        return finish(SelectConfiguration(ext, buffer[0], -1, buffer[2], -1));
    }

    case IOCTL_KUSB_SET_QUEUE_MODE: {
        // Single-internal maps to one shared queue with a limit of 1. Host-controller maps to
        // per-pipe queues with a limit of 2. Any smaller mode maps to per-pipe queues with a limit
        // of 1.
        if (inLength != 1 || buffer[0] > KUSB_QUEUE_HOSTCONTROLLER)
            return finish(STATUS_INVALID_PARAMETER);
        KIRQL irql;
        KeAcquireSpinLock(&ext->SpinLock, &irql);
        ext->PerPipeQueues = buffer[0] == KUSB_QUEUE_SINGLE_INTERNAL ? 0 : 1;
        ext->PerPipeLimit = buffer[0] == KUSB_QUEUE_HOSTCONTROLLER ? 2 : 1;
        KeReleaseSpinLock(&ext->SpinLock, irql);
        // Waiting transfers are resubmitted only after the spin lock is released.
        ResubmitWaitingTransfers(ext);
        return finish(STATUS_SUCCESS);
    }

    case IOCTL_KUSB_CANCEL_TRANSFER:
        // An empty input cancels every transfer. Otherwise exactly 4 bytes give the transfer id to
        // cancel.
        if (inLength == 0) {
            CancelAllTransfers(ext);
            return finish(STATUS_SUCCESS);
        }
        if (inLength != 4)
            return finish(STATUS_INVALID_PARAMETER);
        return finish(CancelTransferById(ext, kusbReadLe32(buffer)));

    case IOCTL_KUSB_GET_TRANSFER_RECORD: {
        // The output length and the memory descriptor list must both be exactly one record.
        if (outLength != kKusbRecordSize || !irp->MdlAddress
            || MmGetMdlByteCount(irp->MdlAddress) != kKusbRecordSize)
            return finish(STATUS_INVALID_PARAMETER);
        NTSTATUS status = PendRecordRequest(ext, irp);
        // PendRecordRequest now owns the IRP and answers its status. Only this dispatch's count is
        // dropped here.
        DecrementIoCount(ext);
        return status;
    }

    case IOCTL_KUSB_CONTROL_TRANSFER: {
        KusbSetupPacket setup;
        if (inLength >= KusbSetupPacket::kSize)
            setup = KusbSetupPacket::read(buffer);
        // a setup packet is needed, of the class or vendor type (standard and reserved have no
        // request function)
        if (inLength < KusbSetupPacket::kSize || setup.type() == 0 || setup.type() == 3) {
            CancelPendedRecordRequest(ext);
            return finish(STATUS_INVALID_PARAMETER);
        }
        bool in = setup.isIn();
        // An IN transfer reads into the output buffer, using outLength bytes. An OUT transfer
        // sends the bytes after the setup packet, which is inLength minus the packet size.
        ULONG length = in ? outLength : inLength - ULONG(KusbSetupPacket::kSize);
        uint8_t* data = in ? buffer : buffer + KusbSetupPacket::kSize;
        // The node takes the default-pipe entry of the table in place: no selection may replace
        // the table between the check and the start.
        DescriptorLock lock(&ext->DescriptorMutex);
        if (!readShared(ext->Configured)) {
            CancelPendedRecordRequest(ext);
            return finish(STATUS_INVALID_PARAMETER);
        }
        // The mutex stays held through submission, and SubmitControlTransfer takes over the IRP
        // and its completion.
        NTSTATUS status = SubmitControlTransfer(ext, irp, setup, data, length);
        DecrementIoCount(ext);
        return status;
    }

    case IOCTL_KUSB_IDLE_TIME: {
        NTSTATUS status = STATUS_SUCCESS;
        // Setting and reporting are judged separately. A 4-byte input stores the new idle time
        // first, so a 4-byte output then reports the stored value.
        if (inLength == 4)
            writeShared<ULONG>(ext->IdleTime, kusbReadLe32(buffer));
        else if (inLength != 0)
            status = STATUS_INVALID_PARAMETER;
        if (outLength == 4) {
            kusbWriteLe32(buffer, readShared(ext->IdleTime));
            information = 4;
        } else if (outLength != 0) {
            status = STATUS_INVALID_PARAMETER;
        }
        return finish(status);
    }

    default:
        // Unknown codes complete as an invalid parameter.
        return finish(STATUS_INVALID_PARAMETER);
    }
}

} // namespace zelusb
