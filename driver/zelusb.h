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

#include <atomic>
#include <cstdint>

namespace zelusb {

using namespace platform;

// 'Wdm ': the bytes W, d, m and a space read as a little-endian u32.
constexpr ULONG kPoolTag = 0x206D6457;
// {3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}: the interface class the application enumerates.
constexpr GUID kInterfaceClass = Guid::fromFields(0x3D6E1B92, 0x7C40, 0x4F1A,
                                                  {0xB8, 0xE5, 0x2A, 0x9C, 0x04, 0xD7, 0xF6, 0x15});
// Requested for every pipe at selection: 3,424,256 bytes.
constexpr ULONG kMaximumTransferSize = 0x344000;
constexpr ULONG kDefaultIdleTime = 5; // seconds
constexpr ULONG kDriverVersion = 1095; // 1.0.9.5
// The default control pipe's entry: packet size and largest control transfer.
constexpr USHORT kDefaultPipePacketSize = 64;
constexpr ULONG kDefaultPipeMaximumTransfer = 4096;
constexpr size_t kStringCacheEntries = 256;

// I/O-control codes: (0x22 << 16) | (access << 14) | (function << 2) | method.
constexpr ULONG IOCTL_KUSB_GET_DRIVER_VERSION = 0x22001C;
constexpr ULONG IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR = 0x224000;
constexpr ULONG IOCTL_KUSB_GET_STRING = 0x22400C;
constexpr ULONG IOCTL_KUSB_GET_DEVICE_DESCRIPTOR = 0x224010;
constexpr ULONG IOCTL_KUSB_GET_INTERFACE_INFORMATION = 0x224014;
constexpr ULONG IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS = 0x224024;
constexpr ULONG IOCTL_KUSB_GET_CONFIGURATION_HEADER = 0x224028;
constexpr ULONG IOCTL_KUSB_GET_BUSY = 0x224038;
constexpr ULONG IOCTL_KUSB_GET_CONTROLLER_NAME = 0x224040;
constexpr ULONG IOCTL_KUSB_RESET_DEVICE = 0x228004;
constexpr ULONG IOCTL_KUSB_RESET_PIPE = 0x228008;
constexpr ULONG IOCTL_KUSB_SELECT_CONFIGURATION = 0x228020;
constexpr ULONG IOCTL_KUSB_SET_QUEUE_MODE = 0x22802C;
constexpr ULONG IOCTL_KUSB_CANCEL_TRANSFER = 0x228030;
constexpr ULONG IOCTL_KUSB_GET_TRANSFER_RECORD = 0x228036;
constexpr ULONG IOCTL_KUSB_CONTROL_TRANSFER = 0x22C018;
constexpr ULONG IOCTL_KUSB_IDLE_TIME = 0x22C03C;

// A transfer of the transfer engine (reads, writes, control transfers); lists of them are singly
// linked and headed by a pointer.
struct TransferNode;

// One pipe of the selected interface, in the order of the stack's pipe array; the last entry of a
// table is the default control pipe.
struct PipeEntry
{
    UCHAR Open;         // a pipe handle is bound to it; tested and set in one atomic step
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
    PipeEntry* Pipes; // NumberOfPipes + 1 entries (owned)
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
NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp);
// The pipe entry a file name designates (its last two characters spell the endpoint address), or
// null. Caller holds the descriptor mutex.
PipeEntry* PipeFromFileName(DeviceExtension* ext, const UNICODE_STRING& fileName);
void CancelAllTransfers(DeviceExtension* ext);
NTSTATUS AbortPipes(DeviceExtension* ext);
void IdleTimerRoutine(PDEVICE_OBJECT device, PVOID context);

} // namespace zelusb
