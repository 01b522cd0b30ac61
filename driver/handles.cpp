// Opening, cleaning up and closing device handles and pipe handles.
//
// Per handle (file object): FsContext = the pipe entry of a pipe handle, none for a device handle;
// FsContext2 = the exclusive marker, all bits set when the opener did not grant write sharing.

#include "driver/zelusb.h"

#include <atomic>

namespace zelusb {

namespace {

// 0-15 for a hexadecimal digit, else -1.
int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

PVOID const kExclusiveMarker = reinterpret_cast<PVOID>(~uintptr_t(0));

NTSTATUS finish(DeviceExtension* ext, PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    DecrementIoCount(ext);
    return status;
}

bool isDeviceName(const FILE_OBJECT* file) { return !file || file->FileName.Length == 0; }

} // namespace

PipeEntry* PipeFromFileName(DeviceExtension* ext, const UNICODE_STRING& fileName)
{
    size_t units = fileName.Length / 2;
    if (units < 2 || !fileName.Buffer || !ext->Pipes)
        return nullptr;
    int low = hexValue(fileName.Buffer[units - 1]);
    int high = hexValue(fileName.Buffer[units - 2]);
    int address = (low < 0 ? 0 : low) | (high < 0 ? 0 : high << 4);
    // the interface's pipes in order, the default-pipe entry (address 0) last
    for (ULONG i = 0; i <= ext->NumberOfPipes; ++i)
        if (ext->Pipes[i].EndpointAddress == address)
            return &ext->Pipes[i];
    return nullptr;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    if (!CanAcceptRequests(ext))
        return finish(ext, irp, STATUS_DELETE_PENDING);
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;

    if (isDeviceName(file)) {
        bool exclusive = !file || !file->SharedWrite;
        if (exclusive && InterlockedCompareExchange(&ext->ExclusiveOpen, 1, 0) != 0)
            return finish(ext, irp, STATUS_SHARING_VIOLATION);
        if (InterlockedIncrement(&ext->OpenDeviceHandles) == 1)
            IoStartTimer(device);
        if (exclusive) {
            KIRQL irql;
            KeAcquireSpinLock(&ext->SpinLock, &irql); // the queue decision reads the mode under it
            ext->PerPipeQueues = 0;                   // queue mode 0
            ext->PerPipeLimit = 1;
            KeReleaseSpinLock(&ext->SpinLock, irql);
            writeShared<ULONG>(ext->IdleTime, kDefaultIdleTime);
        }
        if (file) {
            file->FsContext = nullptr;
            file->FsContext2 = exclusive ? kExclusiveMarker : nullptr;
        }
        return finish(ext, irp, STATUS_SUCCESS);
    }

    // A pipe handle needs a selected interface: after a failed selection there is none.
    KeWaitForSingleObject(&ext->DescriptorMutex, Executive, KernelMode, FALSE, nullptr);
    PipeEntry* pipe = ext->Configured ? PipeFromFileName(ext, file->FileName) : nullptr;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (pipe) {
        if (std::atomic_ref<UCHAR>(pipe->Open).exchange(1) != 0) {
            status = STATUS_ACCESS_DENIED;
        } else {
            InterlockedIncrement(&ext->OpenPipeCount);
            file->FsContext = pipe;
            file->FsContext2 = nullptr;
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseMutex(&ext->DescriptorMutex, FALSE);
    return finish(ext, irp, status);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (isDeviceName(file)) {
        if (file && file->FsContext2 == kExclusiveMarker)
            InterlockedDecrement(&ext->ExclusiveOpen);
        if (InterlockedDecrement(&ext->OpenDeviceHandles) == 0)
            IoStopTimer(device);
    } else {
        // An entry closed meanwhile by a pipe abort is left alone.
        KeWaitForSingleObject(&ext->DescriptorMutex, Executive, KernelMode, FALSE, nullptr);
        PipeEntry* pipe = ext->Configured ? PipeFromFileName(ext, file->FileName) : nullptr;
        if (pipe && std::atomic_ref<UCHAR>(pipe->Open).exchange(0) != 0)
            InterlockedDecrement(&ext->OpenPipeCount);
        KeReleaseMutex(&ext->DescriptorMutex, FALSE);
    }
    return finish(ext, irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    DeviceExtension* ext = extensionOf(device);
    IncrementIoCount(ext);
    if (FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject)
        CancelRequestsOfFile(ext, file);
    return finish(ext, irp, STATUS_SUCCESS);
}

} // namespace zelusb
