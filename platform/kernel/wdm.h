#pragma once
// The kernel under the in-process USB driver: I/O request packets with stack locations, device and
// driver objects, cancellation under one cancel spin lock, memory descriptor lists over caller
// memory, dispatcher objects (notification events, mutexes) with waits on the kernel clock, spin
// locks, interlocked operations, the one-second device timer, work items, tagged pool with live
// counts, device-interface registration and the power manager calls. Names and calling rules are
// those a WDM driver is written against, so the driver's code reads as a Windows driver's.
//
// IRQL is a per-thread tag: spin locks raise it to DISPATCH_LEVEL, completions from the bus and
// timer ticks run at DISPATCH_LEVEL, and a wait with a non-zero time-out at DISPATCH_LEVEL or above
// stops the process (a bug check), as it would crash Windows.

#include "platform/guid.h"
#include "platform/kernel/ntstatus.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using UCHAR = uint8_t;
using CHAR = char;
using CCHAR = int8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG_PTR = uintptr_t;
using LONGLONG = int64_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using KIRQL = UCHAR;
using GUID = Guid;
using DEVICE_TYPE = ULONG;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

union LARGE_INTEGER {
    LONGLONG QuadPart;
};

// ---- IRQL

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// Stops the process with a message on stderr: the stand-in for a bug check.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG BAD_POOL_CALLER = 0xC2;

// ---- performance counter: the application's steady clock in nanoseconds (frequency 1e9)

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency);

// ---- interlocked operations on aligned 32-bit values and pointers

LONG InterlockedIncrement(LONG* target);
LONG InterlockedDecrement(LONG* target);
LONG InterlockedExchange(LONG* target, LONG value);
LONG InterlockedExchangeAdd(LONG* target, LONG value);
LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID* target, PVOID value);

// ---- spin locks (raise to DISPATCH_LEVEL while held)

struct KSPIN_LOCK
{
    std::atomic<uint32_t> Locked{0};
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// ---- dispatcher objects and waits

enum class eDispatcherType : UCHAR { NONE, NOTIFICATION_EVENT, SYNCHRONIZATION_EVENT, MUTEX };

struct DISPATCHER_HEADER
{
    eDispatcherType Type = eDispatcherType::NONE;
    std::atomic<LONG> SignalState{0};
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum KWAIT_REASON { Executive, UserRequest };
enum KPROCESSOR_MODE : CCHAR { KernelMode, UserMode };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

struct KEVENT
{
    DISPATCHER_HEADER Header;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

// A recursive mutex owned by a thread; waiting on it acquires it.
struct KMUTEX
{
    DISPATCHER_HEADER Header;
    std::atomic<uint64_t> OwnerThread{0};
    LONG Recursion = 0;
};
void KeInitializeMutex(KMUTEX* mutex, ULONG level);
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);

// Not recursive; acquired and released at APC_LEVEL.
struct FAST_MUTEX
{
    KMUTEX Mutex;
    KIRQL OldIrql = PASSIVE_LEVEL;
};
void ExInitializeFastMutex(FAST_MUTEX* mutex);
void ExAcquireFastMutex(FAST_MUTEX* mutex);
void ExReleaseFastMutex(FAST_MUTEX* mutex);

// Waits for an event or mutex. timeout: null = without limit; negative = relative, in units of
// 100 ns on the kernel clock; 0 = test only. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, LARGE_INTEGER* timeout);

// Threads blocked in KeWaitForSingleObject now, for tests that must know a wait has begun.
int kernelWaiters();

// ---- pool: every block is counted live under its tag until it is freed

enum POOL_TYPE { NonPagedPool, PagedPool, NonPagedPoolNx = 512 };
PVOID ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);
// Live blocks and bytes under a tag (0x206D6457 is 'Wdm ': the bytes W, d, m, space).
int64_t poolLiveCount(ULONG tag);
int64_t poolLiveBytes(ULONG tag);
// Tests: the allocations after the next `count` ones fail (null) until reset with -1.
void poolFailAfter(int64_t count);

// ---- strings

struct UNICODE_STRING
{
    USHORT Length = 0;        // bytes, without a terminator
    USHORT MaximumLength = 0; // bytes
    char16_t* Buffer = nullptr;
};
void RtlInitUnicodeString(UNICODE_STRING* target, const char16_t* source);
void RtlFreeUnicodeString(UNICODE_STRING* string);
std::u16string toU16(const std::string& ascii);
std::string fromU16(const UNICODE_STRING& string);

// ---- memory descriptor lists: caller memory described by address and length. System addresses
// are the caller's addresses (one address space).

constexpr USHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr USHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

struct MDL
{
    MDL* Next = nullptr;
    USHORT MdlFlags = 0;
    PVOID StartVa = nullptr;
    ULONG ByteCount = 0;
    PVOID MappedSystemVa = nullptr;
};
using PMDL = MDL*;
struct IRP;
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   IRP* irp);
void IoFreeMdl(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
enum MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 };
enum MEMORY_CACHING_TYPE { MmNonCached, MmCached };
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache,
                                   PVOID requestedAddress, ULONG bugCheckOnFailure,
                                   MM_PAGE_PRIORITY priority);
void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return mdl->StartVa; }
// Tests: the next `count` kernel mappings fail.
void mdlFailMappings(int count);

// ---- objects and request packets

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;

// An open handle's object: the name below the device that was opened ("\PIPE82" for
// "<interface path>\PIPE82", empty for the interface path itself), the access granted and the
// sharing the opener allowed, and two words the driver keeps per handle.
struct FILE_OBJECT
{
    DEVICE_OBJECT* DeviceObject = nullptr;
    UNICODE_STRING FileName;
    PVOID FsContext = nullptr;
    PVOID FsContext2 = nullptr;
    BOOLEAN ReadAccess = FALSE;
    BOOLEAN WriteAccess = FALSE;
    BOOLEAN SharedRead = FALSE;
    BOOLEAN SharedWrite = FALSE;
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT, PIRP);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT, PIRP);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT, PIRP, PVOID context);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT, PDEVICE_OBJECT physicalDeviceObject);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT);
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT, UNICODE_STRING* registryPath);
using PIO_TIMER_ROUTINE = void (*)(PDEVICE_OBJECT, PVOID context);

// Major functions
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug-and-play minor functions
constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Power minor functions
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

// The bus driver's answer to IRP_MN_QUERY_CAPABILITIES (64 bytes). DeviceState maps each system
// power state to the deepest device state the device may be in.
struct DEVICE_CAPABILITIES
{
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);

// Stack location control bits
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// One driver's view of a request. Parameters is a union laid out as Windows lays it out on 64 bits:
// Others.Argument1..4 share their slots with the 32-bit fields of the other members (each padded
// to 8 bytes), so that a request built as device control can be read with Argument1 and so on.
struct IO_STACK_LOCATION
{
    UCHAR MajorFunction = 0;
    UCHAR MinorFunction = 0;
    UCHAR Flags = 0;
    UCHAR Control = 0;
    union {
        struct
        {
            PVOID SecurityContext;
            alignas(8) ULONG Options;
            alignas(8) USHORT FileAttributes;
            USHORT ShareAccess;
            alignas(8) ULONG EaLength;
        } Create;
        struct
        {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LONGLONG ByteOffset;
        } Read;
        struct
        {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LONGLONG ByteOffset;
        } Write;
        struct
        {
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct
        {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct
        {
            alignas(8) ULONG SystemContext;
            alignas(8) POWER_STATE_TYPE Type;
            alignas(8) POWER_STATE State;
            alignas(8) ULONG ShutdownType;
        } Power;
        struct
        {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters{};
    DEVICE_OBJECT* DeviceObject = nullptr;
    FILE_OBJECT* FileObject = nullptr;
    PIO_COMPLETION_ROUTINE CompletionRoutine = nullptr;
    PVOID Context = nullptr;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IO_STATUS_BLOCK
{
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// The I/O manager's part of a request: called once the completion has passed the top stack
// location. It owns the request from then on (frees or reuses it).
using PIO_MANAGER_COMPLETION = void (*)(PIRP irp, PVOID context);

struct IRP
{
    IO_STATUS_BLOCK IoStatus;
    PMDL MdlAddress = nullptr;
    union {
        PIRP MasterIrp;
        PVOID SystemBuffer;
    } AssociatedIrp{};
    PVOID UserBuffer = nullptr;
    CCHAR StackCount = 0;
    CCHAR CurrentLocation = 0;
    BOOLEAN PendingReturned = FALSE;
    std::atomic<BOOLEAN> Cancel{FALSE};
    KIRQL CancelIrql = PASSIVE_LEVEL;
    KPROCESSOR_MODE RequestorMode = KernelMode;
    std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
    struct
    {
        struct
        {
            PVOID DriverContext[4];
            uint64_t Thread; // id of the thread that issued the request
            PIO_STACK_LOCATION CurrentStackLocation;
            FILE_OBJECT* OriginalFileObject;
        } Overlay;
    } Tail{};
    // Set by IoBuildDeviceIoControlRequest: the status is copied and the event set at completion.
    ULONG Flags = 0; // IRP_BUFFERED_IO ... for requests the I/O manager builds
    KEVENT* UserEvent = nullptr;
    IO_STATUS_BLOCK* UserIosb = nullptr;
    PIO_MANAGER_COMPLETION IoManagerCompletion = nullptr;
    PVOID IoManagerContext = nullptr;
    IO_STACK_LOCATION* Stack = nullptr; // StackCount entries, index 0 = the lowest driver
    // A failed request: why, in words for the user, where the device that refused it said so (a
    // simulated device knows what keeps it from a write); the request carries it up to the caller
    // that issued it. Empty otherwise.
    std::string FailureText;
};

constexpr ULONG IRP_BUFFERED_IO = 0x0010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x0020;
constexpr ULONG IRP_INPUT_OPERATION = 0x0040;

// Transfer methods of an I/O-control code (bits 0-1).
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
// Requests allocated and not freed, for leak checks in tests.
int64_t liveIrps();
void IoFreeIrp(PIRP irp);
// Prepares a request that came back with STATUS_MORE_PROCESSING_REQUIRED to be sent again.
void IoReuseIrp(PIRP irp, NTSTATUS status);
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   KEVENT* event, IO_STATUS_BLOCK* ioStatusBlock);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp)
{
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp)
{
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    ++irp->CurrentLocation;
    ++irp->Tail.Overlay.CurrentStackLocation;
}
// Makes the next location the current one: for the owner of a request it allocated, to have a
// location of its own (for its completion routine's context) before it sends it on.
inline void IoSetNextIrpStackLocation(PIRP irp)
{
    --irp->CurrentLocation;
    --irp->Tail.Overlay.CurrentStackLocation;
}
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine)
{
    return irp->CancelRoutine.exchange(routine);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Runs the completion routines from the current stack location upwards; one returning
// STATUS_MORE_PROCESSING_REQUIRED stops the unwind and keeps the request with its driver.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);
// Sets Cancel and calls the cancel routine (with the cancel spin lock held, which the routine
// releases) if one is set; TRUE when a routine was called.
BOOLEAN IoCancelIrp(PIRP irp);
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);

// ---- driver and device objects

constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2A;
constexpr ULONG DO_BUFFERED_IO = 0x0004;
constexpr ULONG DO_DIRECT_IO = 0x0010;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x0080;
constexpr ULONG DO_POWER_PAGABLE = 0x2000;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x0100;

struct DRIVER_EXTENSION
{
    PDRIVER_ADD_DEVICE AddDevice = nullptr;
};

struct DRIVER_OBJECT
{
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1]{};
    PDRIVER_UNLOAD DriverUnload = nullptr;
    DRIVER_EXTENSION* DriverExtension = nullptr;
    DRIVER_EXTENSION Extension;
    std::string Name;
};
// A driver object whose major functions all complete requests with STATUS_NOT_SUPPORTED
// until the driver's entry sets them.
PDRIVER_OBJECT IoCreateDriverObject(const std::string& name);
void IoDeleteDriverObject(PDRIVER_OBJECT driver);

struct IO_TIMER;

struct DEVICE_OBJECT
{
    DRIVER_OBJECT* DriverObject = nullptr;
    DEVICE_OBJECT* AttachedDevice = nullptr; // the object attached on top of this one
    DEVICE_OBJECT* AttachedTo = nullptr;     // the object this one is attached on top of
    PVOID DeviceExtension = nullptr;
    ULONG Flags = 0;
    DEVICE_TYPE DeviceType = 0;
    ULONG Characteristics = 0;
    CCHAR StackSize = 1;
    IO_TIMER* Timer = nullptr;
    // Stand-in bookkeeping: the device instance path of a physical device object, and the device
    // power state last reported through PoSetPowerState.
    std::string InstancePath;
    std::atomic<int> ReportedDevicePowerState{PowerDeviceUnspecified};
    // Deleted while another object is still attached on top: freed when that one detaches.
    bool DeletePending = false;
};

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG deviceExtensionSize, UNICODE_STRING* deviceName,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// An object that another one is still attached to stays until that one detaches (as an object
// stays while referenced).
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);
// The object at the top of the stack that `deviceObject` belongs to.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);
// Device objects alive (created and not deleted), for leak checks in tests.
int64_t liveDeviceObjects();

// ---- device interfaces (feed DeviceInterfaceTable; link names "\??\<instance>#<class>")

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClass,
                                   UNICODE_STRING* referenceString, UNICODE_STRING* symbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(UNICODE_STRING* symbolicLinkName, BOOLEAN enable);
// The path under which applications find an interface: the link name with "\\?\" in front.
std::string interfacePathFromLinkName(const UNICODE_STRING& symbolicLinkName);

// ---- the one-second device timer; ticks on the kernel clock at DISPATCH_LEVEL

NTSTATUS IoInitializeTimer(PDEVICE_OBJECT deviceObject, PIO_TIMER_ROUTINE routine, PVOID context);
void IoStartTimer(PDEVICE_OBJECT deviceObject);
void IoStopTimer(PDEVICE_OBJECT deviceObject);

// ---- work items, run at PASSIVE_LEVEL on system threads

enum WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue };
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT, PVOID context);
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     PVOID context);
// Tests: returns once every queued work item has run.
void waitForWorkItems();
// Ends the system threads (the one-second timer's and the work queues') once the queued work items
// have run, also those queued while the threads end, for a process that leaves main with no thread
// of its own running: its main calls it after the last device is gone. A later timer start or work
// item (or a timer started while the end runs) starts them again.
void endSystemThreads();
// Calls endSystemThreads when it goes: the first object of a main that uses the kernel, so that it
// goes last, on every way out.
class SystemThreadsEnd
{
public:
    SystemThreadsEnd() = default;
    ~SystemThreadsEnd() { endSystemThreads(); }
    SystemThreadsEnd(const SystemThreadsEnd&) = delete;
    SystemThreadsEnd& operator=(const SystemThreadsEnd&) = delete;
};

// ---- power manager

void PoStartNextPowerIrp(PIRP irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT, UCHAR minorFunction, POWER_STATE state,
                                         PVOID context, IO_STATUS_BLOCK* ioStatus);
// Sends a device power request to the top of the stack of `deviceObject` (a physical device
// object); the callback runs when it completes. STATUS_PENDING on success.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
// Number of PoStartNextPowerIrp calls so far, for tests.
int64_t startNextPowerIrpCount();

} // namespace platform
