#pragma once
// zelusb: the function driver of the maker's USB cameras, written against the kernel and USB stack
// of platform/ as a WDM driver is written against Windows. One device object per camera, with its
// `DeviceExtension`; the device interface through which the application finds the camera; the
// descriptors read and cached at start; the selected interface with its pipe table; the request
// gate and outstanding-I/O count that order plug-and-play, power and removal.
//
// Every allocation is non-paged pool with the tag 'Wdm '. Every request is completed exactly once.

#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/usbstack/usb.h"
#include "usb/zelusb_contract.h"

#include <atomic>
#include <cstdint>

namespace zelusb {

using namespace platform;
using namespace kusb; // the request codes, the record and the setup packet

// 'Wdm ': the bytes W, d, m and a space read as a little-endian u32.
constexpr ULONG kPoolTag = 0x206D6457;
// The interface class the application enumerates.
constexpr GUID kInterfaceClass = KusbInterfaceClassGuid;
// Requested for every pipe at selection: 3,424,256 bytes.
constexpr ULONG kMaximumTransferSize = 0x344000;
constexpr ULONG kDefaultIdleTime = 5; // seconds
constexpr ULONG kDriverVersion = KusbInterfaceVersion; // 1.0.9.5
// The default control pipe's entry: packet size and largest control transfer.
constexpr USHORT kDefaultPipePacketSize = 64;
constexpr ULONG kDefaultPipeMaximumTransfer = 4096;
constexpr size_t kStringCacheEntries = 256;

struct PipeEntry;

// A transfer of the transfer engine (reads, writes, control transfers), from its request to its
// completion: waiting (in a queue, its request pending) -> running (in the running list, its
// request with the USB stack) -> completed (freed). Lists of nodes are singly linked through Next
// and headed by a pointer. Pool memory, constructed in place; trivially destructible.
struct TransferNode
{
    ULONG TransferId;
    TransferNode* Next;
    URB* Urb;
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;          // the caller's request, passed down to the USB stack
    FILE_OBJECT* FileObject; // the handle's object the request came on
    PipeEntry* Pipe;   // the default-pipe entry for control transfers
    UCHAR TimedOut;    // set by the idle watchdog before it cancels the request
    KEVENT HandOverEvent; // set by the completion routine when a canceller owns the node
    PIRP RecordIrp;    // the status-record request taken at the first submission, or none
    uint8_t* Record;   // its 40 bytes in system space, or none
    UCHAR RecordMappedHere; // the mapping is this driver's own and is released at completion
    PIO_WORKITEM WorkItem; // while the start is deferred to a work item
    // The watchdog's holds on a running node while it cancels the request (the request must stay
    // alive until IoCancelIrp returns), in the low bits, and kHoldDeferred, set by a completion
    // routine that found a hold and left the completion to the watchdog. One word, so that the
    // watchdog learns from its own release whether it completes the node, and touches it no more
    // otherwise (a canceller may free the node the moment the holds reach 0).
    LONG HoldState;
};
constexpr LONG kHoldDeferred = 0x40000000;
constexpr LONG kHoldCountMask = kHoldDeferred - 1;

// One pipe of the selected interface, in the order of the stack's pipe array; the last entry of a
// table is the default control pipe.
struct PipeEntry
{
    UCHAR Open;         // a pipe handle is bound to it; tested and set in one atomic step
    UCHAR DefaultPipe;  // the default control pipe's entry (the table's last)
    LONG RunningCount;  // transfers of this pipe with the USB stack
    TransferNode* WaitingQueue;
    // copy of the stack's pipe information
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle; // the configuration handle in the default entry
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};

// One string-descriptor index: its text as UTF-8 with a terminating zero. Cached when String is set
// (an empty string is a lone terminator).
struct StringCacheEntry
{
    USHORT Length; // bytes, without the terminator
    char* String;
};

// Zero-filled at creation; trivially destructible (freed with the device object).
struct DeviceExtension
{
    UNICODE_STRING InterfaceName; // symbolic link of the registered interface (owned)
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    uint8_t* ConfigurationDescriptor; // of the selected configuration (owned)
    ULONG ConfigurationDescriptorLength; // bytes held: min(bytes read, wTotalLength)
    KMUTEX DescriptorMutex; // descriptors, interface information and pipe table against selection
    StringCacheEntry StringCache[kStringCacheEntries];
    KMUTEX StringCacheMutex;
    uint8_t* DeviceDescriptor; // 18 bytes (owned)
    USBD_INTERFACE_INFORMATION* InterfaceInformation; // with its pipe array (owned)
    DEVICE_CAPABILITIES DeviceCapabilities;
    DEVICE_POWER_STATE DevicePowerState;
    LONG IdleCountdown; // seconds; -1 = stopped
    ULONG IdleTime;     // seconds; 0 = no watchdog
    KEVENT RemoveEvent;
    KEVENT NoTransfersEvent;
    KEVENT StopEvent;
    KSPIN_LOCK SpinLock;
    LONG OutstandingIo;
    LONG CompletionDepth;
    LONG OpenPipeCount;
    // NumberOfPipes + 1 entries (owned). Replaced by a selection with the descriptor mutex and the
    // spin lock held, so that either one keeps it; a selection waits until no transfer node
    // (which points into it) runs.
    PipeEntry* Pipes;
    ULONG NumberOfPipes;
    LONG OpenDeviceHandles;
    LONG ExclusiveOpen;
    TransferNode* RunningList;
    UCHAR PerPipeQueues;
    ULONG PerPipeLimit;
    ULONG TransferIdCounter;
    TransferNode* WaitingQueue;
    UCHAR Removed;
    UCHAR RemovePending;
    UCHAR StopPending;
    UCHAR Started;
    UCHAR Configured; // an interface is selected and the pipe table built
    ULONG MaximumTransferSize;
    PIRP PendedRecordIrp; // the pended status-record request, or none
    PDEVICE_OBJECT Self;
};

inline DeviceExtension* extensionOf(PDEVICE_OBJECT device)
{
    return static_cast<DeviceExtension*>(device->DeviceExtension);
}

// State flags and counts are read by requests on any thread while plug-and-play changes them:
// every access is atomic.
template <typename T>
T readShared(const T& field)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load();
}
template <typename T>
void writeShared(T& field, T value)
{
    std::atomic_ref<T>(field).store(value);
}

// ---- driver entry and device objects

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, UNICODE_STRING* registryPath);
void DriverUnload(PDRIVER_OBJECT driver);
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDeviceObject);
// The system loading the driver: from then on every device the manager's buses report gets its
// device object and interface. Returns DriverEntry's status.
NTSTATUS loadDriver(PnpManager& pnp);

// ---- descriptors, selection and synchronous requests to the stack below

NTSTATUS ReadDeviceDescriptor(DeviceExtension* ext); // the start routine
// -1 = any for the interface number and subclass.
NTSTATUS SelectConfiguration(DeviceExtension* ext, LONG configurationIndex, LONG interfaceNumber,
                             LONG alternateSetting, LONG interfaceSubClass);
// A pool copy of configuration `index` in *descriptor with its usable length (bytes read, cut to
// wTotalLength); the caller frees it with ExFreePoolWithTag.
NTSTATUS GetConfigurationDescriptor(DeviceExtension* ext, ULONG index, uint8_t** descriptor,
                                    ULONG* length);
// String `index` from the cache, read and cached on first use. Copies min(length + 1,
// outputLength) bytes (0 for an empty string) to `output` when there is one; *returned gets
// that count.
NTSTATUS GetStringDescriptor(DeviceExtension* ext, UCHAR index, char* output, ULONG outputLength,
                             ULONG* returned);
NTSTATUS SubmitUrbSync(DeviceExtension* ext, URB* urb);
// The caller has copied its stack location to the next one and completes the request afterwards.
NTSTATUS ForwardIrpSynchronously(DeviceExtension* ext, PIRP irp);
NTSTATUS QueryDeviceCapabilities(DeviceExtension* ext);
NTSTATUS GetPortStatus(DeviceExtension* ext, ULONG* portStatus);
NTSTATUS ResetParentPort(DeviceExtension* ext);
// The host controller's name: u32 byte length, then UTF-16, as the stack fills `buffer`.
NTSTATUS GetControllerName(DeviceExtension* ext, uint8_t* buffer, ULONG length);
NTSTATUS FreeDeviceResources(DeviceExtension* ext);

// ---- plug-and-play and power

bool CanAcceptRequests(const DeviceExtension* ext);
LONG IncrementIoCount(DeviceExtension* ext);
LONG DecrementIoCount(DeviceExtension* ext);
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);

// ---- handles, transfers, I/O control

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp);
// The last handle of a file object is closed: completes (cancels) every request the driver holds
// pending for it, so that the close, which waits for them, can follow.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);
// The pipe entry a file name designates (its last two characters spell the endpoint address), or
// null. Caller holds the descriptor mutex.
PipeEntry* PipeFromFileName(DeviceExtension* ext, const UNICODE_STRING& fileName);

// ---- the transfer engine

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp, bool in);
// A control transfer of IOCTL_KUSB_CONTROL_TRANSFER on the default-pipe entry; the caller holds an
// outstanding-I/O count for the duration of the call.
NTSTATUS SubmitControlTransfer(DeviceExtension* ext, PIRP irp, const KusbSetupPacket& setup,
                               uint8_t* buffer, ULONG length);
NTSTATUS StartTransfer(TransferNode* node, bool firstSubmission);
NTSTATUS TransferCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// With the spin lock held: the next node to start after a node of `pipe` completed, unlinked from
// its queue, or null.
TransferNode* GetNextQueuedTransfer(DeviceExtension* ext, PipeEntry* pipe);
void CompleteTransfer(TransferNode* node, NTSTATUS status, bool completeRequest);
// With the spin lock held (released and taken again around each completion): completes every node
// of `list` (of `pipe` only, when given) STATUS_CANCELLED.
void CancelTransfersOfList(DeviceExtension* ext, TransferNode** list, PipeEntry* pipe, KIRQL* irql);
NTSTATUS CancelTransferById(DeviceExtension* ext, ULONG id);
void CancelAllTransfers(DeviceExtension* ext);
// The pended status-record request and every transfer (waiting or running) that came on `file`,
// completed STATUS_CANCELLED. Passive level.
void CancelRequestsOfFile(DeviceExtension* ext, FILE_OBJECT* file);
// After a queue-mode change: every waiting node is submitted again under the new mode.
void ResubmitWaitingTransfers(DeviceExtension* ext);
NTSTATUS ResetPipe(DeviceExtension* ext, PipeEntry* pipe);
NTSTATUS AbortPipes(DeviceExtension* ext);
void IdleTimerRoutine(PDEVICE_OBJECT device, PVOID context);

// ---- pause points for tests: a hook installed by a test is called at these points of the idle
// watchdog's cancel, so that the test can hold the watchdog there and force one interleaving with
// a canceller or a completion. No hook is installed outside tests.

enum class eWatchdogPoint {
    HoldTaken,    // the oldest running node is held; its request is not cancelled yet
    HoldReleased, // the hold is dropped; the node may be gone (the hook must not touch it)
};
using WatchdogHook = void (*)(eWatchdogPoint point, TransferNode* node);
void setWatchdogHook(WatchdogHook hook);

// ---- the pended status-record request (slot exchanged under the cancel spin lock)

// Takes the stored request out of its slot with its cancel routine cleared, or null; with a file
// object, only a request that came on it.
PIRP TakePendedRecordRequest(DeviceExtension* ext, FILE_OBJECT* file = nullptr);
// Completes the stored request, if any (with a file object: only one that came on it),
// STATUS_CANCELLED.
void CancelPendedRecordRequest(DeviceExtension* ext, FILE_OBJECT* file = nullptr);
// Stores a checked IOCTL_KUSB_GET_TRANSFER_RECORD request (replacing and cancelling the one held);
// STATUS_PENDING.
NTSTATUS PendRecordRequest(DeviceExtension* ext, PIRP irp);

// ---- reply layouts, written byte by byte

// 9 + 7 x pipes bytes from the interface information held; returns the size (writes when `out`
// has room for it).
ULONG BuildInterfaceDescriptors(const DeviceExtension* ext, uint8_t* out, ULONG room);
// 24 + 24 x pipes bytes of the 64-bit stack layout; returns the size.
ULONG BuildInterfaceInformation(const DeviceExtension* ext, uint8_t* out, ULONG room);

// Holds the descriptor mutex of a device extension for a scope (kernel wait, released at exit).
class DescriptorLock
{
public:
    explicit DescriptorLock(KMUTEX* mutex) : m_mutex(mutex)
    {
        KeWaitForSingleObject(m_mutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~DescriptorLock() { KeReleaseMutex(m_mutex, FALSE); }
    DescriptorLock(const DescriptorLock&) = delete;
    DescriptorLock& operator=(const DescriptorLock&) = delete;

private:
    KMUTEX* m_mutex;
};

} // namespace zelusb
