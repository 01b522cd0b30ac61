// The transfer engine: reads and writes on pipe handles and control transfers become transfer
// nodes that start at once or wait by the queue mode, complete through TransferCompletionRoutine
// (which starts the next waiting node), and can be cancelled by id, by pipe or all together. The
// one-second timer's idle watchdog cancels the oldest running transfer when nothing completes for
// the idle time.
//
// Who completes a running node is decided by membership of the running list under the device spin
// lock: the completion routine completes it only when it removes it from the list itself; a
// canceller that removed it first cancels the request, waits for the node's hand-over event and
// completes it (the completion routine then returns STATUS_MORE_PROCESSING_REQUIRED).

#include "driver/zelusb.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

namespace zelusb {

namespace {

std::atomic<WatchdogHook> g_watchdogHook{nullptr};

void watchdogPoint(eWatchdogPoint point, TransferNode* node)
{
    if (WatchdogHook hook = g_watchdogHook.load(std::memory_order_acquire))
        hook(point, node);
}

// The table's last entry; the caller keeps the table from being replaced (the descriptor mutex).
PipeEntry* controlEntry(DeviceExtension* ext) { return &ext->Pipes[ext->NumberOfPipes]; }

void append(TransferNode** head, TransferNode* node)
{
    node->Next = nullptr;
    while (*head)
        head = &(*head)->Next;
    *head = node;
}

bool unlink(TransferNode** head, TransferNode* node)
{
    for (; *head; head = &(*head)->Next) {
        if (*head == node) {
            *head = node->Next;
            node->Next = nullptr;
            return true;
        }
    }
    return false;
}

TransferNode* unlinkById(TransferNode** head, ULONG id)
{
    for (; *head; head = &(*head)->Next) {
        if ((*head)->TransferId == id) {
            TransferNode* node = *head;
            *head = node->Next;
            node->Next = nullptr;
            return node;
        }
    }
    return nullptr;
}

void restartIdle(DeviceExtension* ext)
{
    ULONG idle = readShared(ext->IdleTime);
    InterlockedExchange(&ext->IdleCountdown, idle == 0 ? -1 : LONG(idle > 0x7FFFFFFF ? 0x7FFFFFFF : idle));
}

void stopIdle(DeviceExtension* ext) { InterlockedExchange(&ext->IdleCountdown, -1); }

// Ids are 32-bit and wrap; 0 means "no transfer" to the cancel request and "complete" in the
// record, so it is never handed out.
ULONG nextTransferId(DeviceExtension* ext)
{
    std::atomic_ref<ULONG> counter(ext->TransferIdCounter);
    ULONG id;
    do
        id = counter.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

// The node and its request block: the two pool allocations of a transfer.
TransferNode* allocateNode(DeviceExtension* ext, PIRP irp, PipeEntry* pipe, size_t urbBytes)
{
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferNode), kPoolTag);
    if (!memory)
        return nullptr;
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, urbBytes, kPoolTag));
    if (!urb) {
        ExFreePoolWithTag(memory, kPoolTag);
        return nullptr;
    }
    std::memset(static_cast<void*>(urb), 0, urbBytes);
    urb->UrbHeader.Length = USHORT(urbBytes);
    auto* node = new (memory) TransferNode{};
    node->Urb = urb;
    node->DeviceObject = ext->Self;
    node->Irp = irp;
    node->FileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
    node->Pipe = pipe;
    node->TransferId = nextTransferId(ext);
    return node;
}

void freeNode(TransferNode* node)
{
    ExFreePoolWithTag(node->Urb, kPoolTag);
    ExFreePoolWithTag(node, kPoolTag);
}

void passDown(TransferNode* node)
{
    DeviceExtension* ext = extensionOf(node->DeviceObject);
    IoSetCompletionRoutine(node->Irp, TransferCompletionRoutine, node, TRUE, TRUE, TRUE);
    IoCallDriver(ext->LowerDeviceObject, node->Irp);
}

void startDeferred(PDEVICE_OBJECT, PVOID context)
{
    auto* node = static_cast<TransferNode*>(context);
    PIO_WORKITEM item = node->WorkItem;
    node->WorkItem = nullptr;
    passDown(node); // the node may be gone once this returns
    IoFreeWorkItem(item);
}

// A canceller that owns a node (taken out of the running list) waits until the completion routine
// has handed it over and the watchdog no longer holds it.
void awaitHandOver(TransferNode* node)
{
    KeWaitForSingleObject(&node->HandOverEvent, Executive, KernelMode, FALSE, nullptr);
    while ((readShared(node->HoldState) & kHoldCountMask) != 0)
        std::this_thread::yield();
}

// The watchdog drops its hold. The word it releases tells whether the completion routine has run
// and left the request to it (then it completes it); otherwise the node is no longer touched.
void releaseHold(TransferNode* node)
{
    PIRP irp = node->Irp;
    const LONG before = InterlockedExchangeAdd(&node->HoldState, -1);
    watchdogPoint(eWatchdogPoint::HoldReleased, node);
    if (before == (kHoldDeferred | 1)) {
        CompleteTransfer(node, irp->IoStatus.Status, false);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Completes a status-record request that is out of its slot STATUS_CANCELLED and releases its
// outstanding-I/O count.
void endRecordRequest(DeviceExtension* ext, PIRP irp)
{
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    DecrementIoCount(ext);
}

void recordCancel(PDEVICE_OBJECT, PIRP irp)
{
    DeviceExtension* ext = extensionOf(IoGetCurrentIrpStackLocation(irp)->DeviceObject);
    bool mine = ext->PendedRecordIrp == irp;
    if (mine)
        ext->PendedRecordIrp = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (mine) // else taken meanwhile: the taker completes it
        endRecordRequest(ext, irp);
}

} // namespace

// ======== the pended status-record request

PIRP TakePendedRecordRequest(DeviceExtension* ext, FILE_OBJECT* file)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = ext->PendedRecordIrp;
    if (irp && file && IoGetCurrentIrpStackLocation(irp)->FileObject != file)
        irp = nullptr;
    if (irp) {
        ext->PendedRecordIrp = nullptr;
        IoSetCancelRoutine(irp, nullptr);
    }
    IoReleaseCancelSpinLock(irql);
    return irp;
}

void CancelPendedRecordRequest(DeviceExtension* ext, FILE_OBJECT* file)
{
    if (PIRP irp = TakePendedRecordRequest(ext, file))
        endRecordRequest(ext, irp);
}

NTSTATUS PendRecordRequest(DeviceExtension* ext, PIRP irp)
{
    IncrementIoCount(ext); // held until the record request completes
    IoMarkIrpPending(irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, recordCancel);
    if (irp->Cancel.load() && IoSetCancelRoutine(irp, nullptr)) {
        IoReleaseCancelSpinLock(irql);
        endRecordRequest(ext, irp);
        return STATUS_PENDING;
    }
    PIRP replaced = ext->PendedRecordIrp;
    ext->PendedRecordIrp = irp;
    if (replaced)
        IoSetCancelRoutine(replaced, nullptr); // its cancel routine cannot be running: we hold the lock
    IoReleaseCancelSpinLock(irql);
    if (replaced)
        endRecordRequest(ext, replaced);
    return STATUS_PENDING;
}

// ======== submission and completion

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp, bool in)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    auto refuse = [ext, irp](NTSTATUS status) {
        CancelPendedRecordRequest(ext);
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        DecrementIoCount(ext);
        return status;
    };
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0;

    // Without a selected interface there are no pipes: every read and write is refused alike.
    if (!readShared(ext->Configured))
        return refuse(STATUS_UNSUCCESSFUL);
    auto* pipe = stack->FileObject ? static_cast<PipeEntry*>(stack->FileObject->FsContext) : nullptr;
    if (!pipe)
        return refuse(STATUS_INVALID_PARAMETER);
    if (pipe->PipeType != UsbdPipeTypeIsochronous && pipe->PipeType != UsbdPipeTypeBulk
        && pipe->PipeType != UsbdPipeTypeInterrupt)
        return refuse(STATUS_INVALID_PARAMETER);
    if (!pipe->PipeHandle)
        return refuse(STATUS_UNSUCCESSFUL);
    if (length > pipe->MaximumTransferSize)
        return refuse(STATUS_INVALID_PARAMETER);
    if (!CanAcceptRequests(ext))
        return refuse(STATUS_DELETE_PENDING);
    if (bool(pipe->EndpointAddress & 0x80) != in)
        return refuse(STATUS_INVALID_PARAMETER);

    ULONG packets = 0;
    size_t urbBytes = sizeof(URB_BULK_OR_INTERRUPT_TRANSFER);
    if (pipe->PipeType == UsbdPipeTypeIsochronous) {
        ULONG packetSize = pipe->MaximumPacketSize;
        // A zero-bandwidth alternate setting (packet size 0) carries nothing.
        if (packetSize == 0)
            return refuse(STATUS_INVALID_PARAMETER);
        packets = ULONG((uint64_t(length) + packetSize - 1) / packetSize);
        if (uint64_t(packets) * packetSize != length || packets > 1024 || packets % 8 != 0)
            return refuse(STATUS_INVALID_PARAMETER);
        urbBytes = std::max<size_t>(152 + 12 * size_t(packets), GET_ISO_URB_SIZE(packets));
    }
    TransferNode* node = allocateNode(ext, irp, pipe, urbBytes);
    if (!node)
        return refuse(STATUS_INSUFFICIENT_RESOURCES);

    URB* urb = node->Urb;
    ULONG direction = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    if (pipe->PipeType == UsbdPipeTypeIsochronous) {
        URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe->PipeHandle;
        t.TransferFlags = direction | USBD_START_ISO_TRANSFER_ASAP;
        t.TransferBufferLength = length;
        t.TransferBufferMDL = irp->MdlAddress;
        t.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            t.IsoPacket[i].Offset = i * pipe->MaximumPacketSize;
            t.IsoPacket[i].Length = in ? 0 : pipe->MaximumPacketSize;
        }
    } else {
        URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
        t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.PipeHandle = pipe->PipeHandle;
        t.TransferFlags = direction | USBD_SHORT_TRANSFER_OK;
        t.TransferBufferLength = length; // 0: a zero-length transfer
        t.TransferBufferMDL = irp->MdlAddress;
    }
    NTSTATUS status = StartTransfer(node, true);
    DecrementIoCount(ext);
    return status;
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) { return DispatchReadWrite(device, irp, true); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) { return DispatchReadWrite(device, irp, false); }

NTSTATUS SubmitControlTransfer(DeviceExtension* ext, PIRP irp, const KusbSetupPacket& setup,
                               uint8_t* buffer, ULONG length)
{
    // URB function by type (1 class, 2 vendor) and recipient (device, interface, endpoint, other)
    static constexpr USHORT kFunctions[2][4] = {
        {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT,
         URB_FUNCTION_CLASS_OTHER},
        {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
         URB_FUNCTION_VENDOR_OTHER}};
    TransferNode* node = allocateNode(ext, irp, controlEntry(ext), sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (!node) {
        CancelPendedRecordRequest(ext);
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST& c = node->Urb->UrbControlVendorClassRequest;
    c.Hdr.Function = kFunctions[setup.type() - 1][setup.recipient()];
    c.TransferFlags = setup.isIn() ? USBD_TRANSFER_DIRECTION_IN : 0;
    c.TransferBufferLength = length;
    c.TransferBuffer = length ? buffer : nullptr;
    c.Request = setup.bRequest;
    c.Value = setup.wValue;
    c.Index = setup.wIndex;
    return StartTransfer(node, true);
}

NTSTATUS StartTransfer(TransferNode* node, bool firstSubmission)
{
    DeviceExtension* ext = extensionOf(node->DeviceObject);
    PIRP irp = node->Irp;
    node->Next = nullptr;
    if (firstSubmission) {
        IncrementIoCount(ext); // held until the node is completed
        node->TimedOut = 0;
        KeInitializeEvent(&node->HandOverEvent, NotificationEvent, FALSE);
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        PIRP record = ext->PendedRecordIrp;
        ext->PendedRecordIrp = nullptr;
        if (record) {
            IoSetCancelRoutine(record, nullptr);
            node->RecordIrp = record;
            PMDL mdl = record->MdlAddress;
            void* address = nullptr;
            if (mdl && (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
                address = mdl->MappedSystemVa;
            } else if (mdl) {
                address = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                                       HighPagePriority);
                node->RecordMappedHere = address ? 1 : 0;
            }
            if (!address) {
                IoReleaseCancelSpinLock(cancelIrql);
                CompleteTransfer(node, STATUS_INSUFFICIENT_RESOURCES, true);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            node->Record = static_cast<uint8_t*>(address);
        }
        IoReleaseCancelSpinLock(cancelIrql);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        *next = IO_STACK_LOCATION{};
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = node->Urb;
    }

    PipeEntry* pipe = node->Pipe;
    bool control = pipe->DefaultPipe != 0;
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    TransferNode** queue;
    bool start;
    if (!ext->PerPipeQueues) {
        start = ext->RunningList == nullptr;
        queue = &ext->WaitingQueue;
    } else {
        LONG limit = control ? 1 : LONG(ext->PerPipeLimit);
        start = readShared(pipe->RunningCount) < limit;
        queue = &pipe->WaitingQueue;
    }
    if (start) {
        if (!ext->RunningList)
            restartIdle(ext);
        append(&ext->RunningList, node);
        InterlockedIncrement(&pipe->RunningCount);
    } else {
        IoMarkIrpPending(irp);
        append(queue, node);
    }
    KeResetEvent(&ext->NoTransfersEvent);
    if (firstSubmission && node->Record)
        kusbRecordExchangeId(node->Record, node->TransferId);
    KeReleaseSpinLock(&ext->SpinLock, irql);

    if (!start)
        return STATUS_PENDING;
    IoSetCompletionRoutine(irp, TransferCompletionRoutine, node, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->LowerDeviceObject, irp);
}

TransferNode* GetNextQueuedTransfer(DeviceExtension* ext, PipeEntry* pipe)
{
    LONG limit = pipe->DefaultPipe ? 1 : LONG(ext->PerPipeLimit);
    TransferNode* next = nullptr;
    if (readShared(pipe->RunningCount) < limit && pipe->WaitingQueue) {
        next = pipe->WaitingQueue;
        pipe->WaitingQueue = next->Next;
    } else if (ext->WaitingQueue && !ext->RunningList) {
        next = ext->WaitingQueue;
        ext->WaitingQueue = next->Next;
    }
    if (next)
        next->Next = nullptr;
    return next;
}

NTSTATUS TransferCompletionRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    auto* node = static_cast<TransferNode*>(context);
    DeviceExtension* ext = extensionOf(node->DeviceObject);
    LONG depth = InterlockedIncrement(&ext->CompletionDepth);

    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    bool mine = unlink(&ext->RunningList, node);
    InterlockedDecrement(&node->Pipe->RunningCount);
    TransferNode* next = GetNextQueuedTransfer(ext, node->Pipe);
    if (next) {
        PIO_WORKITEM item = nullptr;
        if (depth >= 3) {
            item = IoAllocateWorkItem(ext->Self);
            if (!item) {
                bool othersRunning = ext->RunningList != nullptr;
                if (!othersRunning)
                    KeSetEvent(&ext->NoTransfersEvent, IO_NO_INCREMENT, FALSE);
                KeReleaseSpinLock(&ext->SpinLock, irql);
                CompleteTransfer(next, STATUS_INSUFFICIENT_RESOURCES, true);
                if (othersRunning)
                    restartIdle(ext);
                else
                    stopIdle(ext);
                next = nullptr;
            }
        }
        if (next) {
            append(&ext->RunningList, next);
            InterlockedIncrement(&next->Pipe->RunningCount);
            KeReleaseSpinLock(&ext->SpinLock, irql);
            if (item) {
                next->WorkItem = item;
                IoQueueWorkItem(item, startDeferred, CriticalWorkQueue, next);
            } else {
                passDown(next);
            }
            restartIdle(ext);
        }
    } else {
        // Set under the lock, as StartTransfer resets it: a selection that sees the event set
        // knows that nothing runs, not that nothing ran a moment ago.
        bool othersRunning = ext->RunningList != nullptr;
        if (!othersRunning)
            KeSetEvent(&ext->NoTransfersEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&ext->SpinLock, irql);
        if (othersRunning)
            restartIdle(ext);
        else
            stopIdle(ext);
    }

    NTSTATUS status = irp->IoStatus.Status;
    ULONG transferred = 0;
    switch (node->Urb->UrbHeader.Function) {
    case URB_FUNCTION_ISOCH_TRANSFER:
        transferred = node->Urb->UrbIsochronousTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        transferred = node->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        break;
    default: // control: bytes only for IN
        if (node->Urb->UrbControlVendorClassRequest.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
            transferred = node->Urb->UrbControlVendorClassRequest.TransferBufferLength;
        break;
    }
    irp->IoStatus.Information = NT_SUCCESS(status) ? transferred : 0;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    if (node->Record)
        kusbWriteLe64(node->Record + kKusbRecordTimeOffset, uint64_t(now.QuadPart));

    // The device may go as soon as the node's count is released: nothing of it is touched after.
    InterlockedDecrement(&ext->CompletionDepth);
    if (!mine) {
        KeSetEvent(&node->HandOverEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Holds are only taken on nodes in the running list, so none can come after the unlink above.
    // A watchdog still holding the node (cancelling it right now) completes it when it lets go.
    if (readShared(node->HoldState) != 0
        && (InterlockedExchangeAdd(&node->HoldState, kHoldDeferred) & kHoldCountMask) != 0)
        return STATUS_MORE_PROCESSING_REQUIRED;
    CompleteTransfer(node, status, false);
    return status;
}

void CompleteTransfer(TransferNode* node, NTSTATUS status, bool completeRequest)
{
    DeviceExtension* ext = extensionOf(node->DeviceObject);
    if (node->Record) {
        if (status == STATUS_CANCELLED && node->TimedOut)
            kusbWriteLe32(node->Record + kKusbRecordErrorOffset, kKusbErrorTimeout);
        kusbRecordExchangeId(node->Record, 0);
        if (node->RecordMappedHere)
            MmUnmapLockedPages(node->Record, node->RecordIrp->MdlAddress);
    }
    // the record completes before its transfer
    if (PIRP record = node->RecordIrp) {
        record->IoStatus.Status = STATUS_SUCCESS;
        record->IoStatus.Information = kKusbRecordSize;
        IoCompleteRequest(record, IO_NO_INCREMENT);
        DecrementIoCount(ext);
    }
    if (completeRequest) {
        node->Irp->IoStatus.Status = status;
        node->Irp->IoStatus.Information = 0;
        IoCompleteRequest(node->Irp, IO_NO_INCREMENT);
    }
    freeNode(node);
    DecrementIoCount(ext); // the transfer's count, last: the device may go with it
}

// ======== cancellation

namespace {

// CancelTransfersOfList for the nodes that `take` accepts.
template <class Take>
void cancelMatching(DeviceExtension* ext, TransferNode** list, Take take, KIRQL* irql)
{
    for (;;) {
        TransferNode* node = *list;
        while (node && !take(node))
            node = node->Next;
        if (!node)
            return;
        unlink(list, node);
        KeReleaseSpinLock(&ext->SpinLock, *irql);
        CompleteTransfer(node, STATUS_CANCELLED, true);
        KeAcquireSpinLock(&ext->SpinLock, irql);
    }
}

// Running nodes taken out of the running list: each request is cancelled and handed over, then
// each node completed STATUS_CANCELLED, in list order.
void cancelTaken(TransferNode* taken)
{
    for (TransferNode* node = taken; node; node = node->Next) {
        IoCancelIrp(node->Irp);
        awaitHandOver(node);
    }
    while (taken) {
        TransferNode* next = taken->Next;
        CompleteTransfer(taken, STATUS_CANCELLED, true);
        taken = next;
    }
}

} // namespace

void CancelTransfersOfList(DeviceExtension* ext, TransferNode** list, PipeEntry* pipe, KIRQL* irql)
{
    cancelMatching(ext, list, [pipe](const TransferNode* node) { return !pipe || node->Pipe == pipe; },
                   irql);
}

NTSTATUS CancelTransferById(DeviceExtension* ext, ULONG id)
{
    if (id == 0)
        return STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    TransferNode* node = unlinkById(&ext->WaitingQueue, id);
    for (ULONG i = 0; !node && ext->Pipes && i <= ext->NumberOfPipes; ++i)
        node = unlinkById(&ext->Pipes[i].WaitingQueue, id); // the default-pipe entry last
    if (node) {
        KeReleaseSpinLock(&ext->SpinLock, irql);
        CompleteTransfer(node, STATUS_CANCELLED, true);
        return STATUS_SUCCESS;
    }
    for (node = ext->RunningList; node && node->TransferId != id; node = node->Next) {
    }
    if (!node) {
        KeReleaseSpinLock(&ext->SpinLock, irql);
        return STATUS_SUCCESS;
    }
    if (node->Pipe->DefaultPipe) {
        KeReleaseSpinLock(&ext->SpinLock, irql);
        return STATUS_UNSUCCESSFUL; // a running control transfer cannot be cancelled
    }
    unlink(&ext->RunningList, node);
    KeReleaseSpinLock(&ext->SpinLock, irql);
    IoCancelIrp(node->Irp);
    awaitHandOver(node);
    CompleteTransfer(node, STATUS_CANCELLED, true);
    return STATUS_SUCCESS;
}

void CancelAllTransfers(DeviceExtension* ext)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    for (ULONG i = 0; ext->Pipes && i <= ext->NumberOfPipes; ++i)
        CancelTransfersOfList(ext, &ext->Pipes[i].WaitingQueue, nullptr, &irql);
    CancelTransfersOfList(ext, &ext->WaitingQueue, nullptr, &irql);
    TransferNode* taken = ext->RunningList;
    ext->RunningList = nullptr;
    KeReleaseSpinLock(&ext->SpinLock, irql);

    CancelPendedRecordRequest(ext);
    cancelTaken(taken);
}

void CancelRequestsOfFile(DeviceExtension* ext, FILE_OBJECT* file)
{
    CancelPendedRecordRequest(ext, file);
    auto ofFile = [file](const TransferNode* node) { return node->FileObject == file; };
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    for (ULONG i = 0; ext->Pipes && i <= ext->NumberOfPipes; ++i)
        cancelMatching(ext, &ext->Pipes[i].WaitingQueue, ofFile, &irql);
    cancelMatching(ext, &ext->WaitingQueue, ofFile, &irql);
    TransferNode* taken = nullptr;
    TransferNode** tail = &taken;
    for (TransferNode** at = &ext->RunningList; *at;) {
        TransferNode* node = *at;
        if (!ofFile(node)) {
            at = &node->Next;
            continue;
        }
        *at = node->Next;
        node->Next = nullptr;
        *tail = node;
        tail = &node->Next;
    }
    KeReleaseSpinLock(&ext->SpinLock, irql);
    cancelTaken(taken);
}

void ResubmitWaitingTransfers(DeviceExtension* ext)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    TransferNode* all = ext->WaitingQueue;
    ext->WaitingQueue = nullptr;
    TransferNode** tail = &all;
    for (ULONG i = 0; ext->Pipes && i <= ext->NumberOfPipes; ++i) {
        while (*tail)
            tail = &(*tail)->Next;
        *tail = ext->Pipes[i].WaitingQueue;
        ext->Pipes[i].WaitingQueue = nullptr;
    }
    KeReleaseSpinLock(&ext->SpinLock, irql);
    while (all) {
        TransferNode* next = all->Next;
        StartTransfer(all, false);
        all = next;
    }
}

// ======== pipes

namespace {

URB* allocatePipeRequest(USHORT function, USBD_PIPE_HANDLE handle)
{
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB_PIPE_REQUEST), kPoolTag));
    if (!urb)
        return nullptr;
    std::memset(static_cast<void*>(urb), 0, sizeof(URB_PIPE_REQUEST));
    urb->UrbHeader.Length = USHORT(sizeof(URB_PIPE_REQUEST));
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = handle;
    return urb;
}

// The waiting transfers of one pipe: its own queue and its nodes in the device-wide queue.
void cancelWaitingOfPipe(DeviceExtension* ext, PipeEntry* pipe)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    CancelTransfersOfList(ext, &pipe->WaitingQueue, nullptr, &irql);
    CancelTransfersOfList(ext, &ext->WaitingQueue, pipe, &irql);
    KeReleaseSpinLock(&ext->SpinLock, irql);
}

} // namespace

NTSTATUS ResetPipe(DeviceExtension* ext, PipeEntry* pipe)
{
    bool control = pipe->DefaultPipe != 0;
    URB* urb = control ? nullptr : allocatePipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe->PipeHandle);
    if (!control && !urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    cancelWaitingOfPipe(ext, pipe);
    // The default-pipe entry holds the configuration handle, not a pipe of its own: nothing to reset.
    if (control)
        return STATUS_SUCCESS;
    NTSTATUS status = SubmitUrbSync(ext, urb);
    ExFreePoolWithTag(urb, kPoolTag);
    return status;
}

NTSTATUS AbortPipes(DeviceExtension* ext)
{
    DescriptorLock lock(&ext->DescriptorMutex); // the pipe table stays in place
    if (!readShared(ext->Configured))
        return STATUS_SUCCESS;
    for (ULONG i = 0; i < ext->NumberOfPipes; ++i) {
        PipeEntry& pipe = ext->Pipes[i];
        if (!std::atomic_ref<UCHAR>(pipe.Open).load())
            continue;
        URB* urb = allocatePipeRequest(URB_FUNCTION_ABORT_PIPE, pipe.PipeHandle);
        if (!urb)
            return STATUS_INSUFFICIENT_RESOURCES;
        cancelWaitingOfPipe(ext, &pipe);
        NTSTATUS status = SubmitUrbSync(ext, urb);
        ExFreePoolWithTag(urb, kPoolTag);
        if (!NT_SUCCESS(status))
            return status;
        if (std::atomic_ref<UCHAR>(pipe.Open).exchange(0) != 0)
            InterlockedDecrement(&ext->OpenPipeCount);
    }
    return STATUS_SUCCESS;
}

void setWatchdogHook(WatchdogHook hook) { g_watchdogHook.store(hook, std::memory_order_release); }

// ======== the idle watchdog: every second while a device handle is open, at DISPATCH_LEVEL

void IdleTimerRoutine(PDEVICE_OBJECT, PVOID context)
{
    auto* ext = static_cast<DeviceExtension*>(context);
    if (readShared(ext->IdleCountdown) < 0)
        return;
    if (InterlockedDecrement(&ext->IdleCountdown) != 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    TransferNode* oldest = ext->RunningList;
    if (!oldest) {
        KeReleaseSpinLock(&ext->SpinLock, irql);
        return;
    }
    oldest->TimedOut = 1;
    InterlockedIncrement(&oldest->HoldState); // keeps its request alive through IoCancelIrp
    PIRP irp = oldest->Irp;
    KeReleaseSpinLock(&ext->SpinLock, irql);
    watchdogPoint(eWatchdogPoint::HoldTaken, oldest);
    IoCancelIrp(irp);
    releaseHold(oldest);
}

} // namespace zelusb
