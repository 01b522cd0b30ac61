/*
 * Provides a handle-based file, event and overlapped I/O interface on top of in-process driver
 * stacks. Registered names map a path to a device object, and createFile resolves a path to the
 * longest matching name and opens it with a create request. Reads, writes and control requests
 * each build a request packet and hand it to issue, which records it in the file's in-flight map
 * and sends it down the stack. completeRequest is the completion hook of every packet: it
 * publishes the result to the waiting caller, to the OVERLAPPED, or to the caller's event, and
 * wakes the file's condition variable. closeHandle sends cleanup, waits until nothing is in
 * flight, then sends close.
 */
#include "platform/deviceio/deviceio.h"

#include "platform/deviceinterfacetable.h"
#include "platform/kernel/pnpmanager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

DWORD win32ErrorFromNtStatus(NTSTATUS status)
{
    // Statuses not listed here all become ERROR_GEN_FAILURE; a pending delete reads as access
    // denied.
    switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NO_SYSTEM_RESOURCES;
    case STATUS_IO_TIMEOUT: return ERROR_SEM_TIMEOUT;
    case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
    case STATUS_DEVICE_NOT_CONNECTED: return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_DEVICE_DATA_ERROR: return ERROR_CRC;
    default: return ERROR_GEN_FAILURE;
    }
}

namespace {

// Only ASCII letters are folded, so names and paths match without regard to ASCII case.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// A registered name's target; pnp is null for interface names until createFile looks up the
// device's manager.
struct tName
{
    PDEVICE_OBJECT device = nullptr;
    PnpManager* pnp = nullptr;
    std::optional<Guid> interfaceClass; // set for a device interface's path
    std::string name;                   // as registered
};

// manualReset is consulted only by waitForSingleObject, which clears the signal itself for an
// auto-reset event.
struct Event
{
    std::mutex lock;
    std::condition_variable cv;
    bool manualReset = true;
    bool signalled = false;

    // The flag is set under the lock so a waiter's predicate cannot miss it; notifying after
    // releasing the lock lets woken waiters take it at once.
    void set()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            signalled = true;
        }
        cv.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        signalled = false;
    }
};

struct Request;

// Shared by the handle table, every in-flight Request and any caller inside an operation, so a
// file outlives its handle until its last request completes.
struct File
{
    PDEVICE_OBJECT named = nullptr; // the object the name was registered for
    // The device at the top of the stack attached to named, taken once at open time.
    PDEVICE_OBJECT top = nullptr;   // where requests are sent
    PnpManager* pnp = nullptr;
    bool overlapped = false;
    bool readAccess = false;
    bool writeAccess = false;
    std::u16string fileName;
    // Its FileName points into fileName, which is why the File is only ever handled by shared_ptr
    // and never moved.
    FILE_OBJECT object;
    std::recursive_mutex lock;
    std::condition_variable_any cv;
    // Requests issued and not completed; a request leaves in its completion, under the lock.
    std::map<PIRP, std::shared_ptr<Request>> inFlight;
};

// A handle names either a file or an event; the other pointer stays null.
struct Object
{
    std::shared_ptr<File> file;
    std::shared_ptr<Event> event;
};

// One request from issue to completion.
struct Request
{
    std::shared_ptr<File> file;
    std::shared_ptr<Event> userEvent;
    OVERLAPPED* overlapped = nullptr;
    // Null for any method other than buffered, and copyBack is false there, so nothing is copied
    // back.
    void* userOutput = nullptr; // buffered method: where the output is copied back
    ULONG outputLength = 0;
    // Holds the buffered input and, for the buffered method, the output until completion copies it
    // back.
    std::unique_ptr<uint8_t[]> systemBuffer;
    bool copyBack = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool done = false; // guarded by file->lock
    // cancelIo works on the request without the file's lock; while it holds the request, a
    // completion leaves freeing the packet to it (guarded by file->lock)
    int holds = 0;
    PIRP freeLater = nullptr;
    // Cleared and released by completeRequest, which makes the request live at least as long as
    // its completion.
    std::shared_ptr<Request> self; // kept alive until the completion has run
};

class Manager
{
public:
    // Never destroyed: device objects may be deleted (and their names dropped) during exit.
    static Manager& instance()
    {
        static Manager* manager = new Manager;
        return *manager;
    }

    void registerName(const std::string& name, tName target)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A later registration under the same name, compared without ASCII case, replaces the
        // earlier target.
        m_names[lowerCase(name)] = target;
    }
    void unregisterName(const std::string& name)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_names.erase(lowerCase(name));
    }
    void forget(PDEVICE_OBJECT device)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Drops every name whose target is this device, including interface paths registered for
        // it.
        std::erase_if(m_names, [device](const auto& entry) { return entry.second.device == device; });
    }
    // The longest registered name that is the whole path or followed by '\' in it.
    bool resolve(const std::string& path, tName* target, std::string* rest)
    {
        // Matching uses the lowered path, but rest is cut from the caller's path so its case
        // survives.
        std::string key = lowerCase(path);
        std::lock_guard<std::mutex> g(m_lock);
        size_t best = 0;
        bool found = false;
        for (const auto& [name, entry] : m_names) {
            // Names shorter than the best match so far are skipped. For "\Device\AB\x" with names
            // "\device\a" and "\device\ab", the first is a prefix but is followed by 'b', not '\',
            // so it is rejected at the next check; the second matches and rest becomes "\x".
            if (name.size() < best || key.compare(0, name.size(), name) != 0)
                continue;
            if (key.size() != name.size() && key[name.size()] != '\\')
                continue;
            best = name.size();
            *target = entry;
            found = true;
        }
        if (found)
            *rest = path.substr(best);
        return found;
    }

    HANDLE add(Object object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The first handle is 0x104, and each later one is 4 higher.
        m_nextHandle += 4;
        m_objects[m_nextHandle] = std::move(object);
        return reinterpret_cast<HANDLE>(m_nextHandle);
    }
    // The Object is copied out, so the caller keeps the file or event alive even if another thread
    // closes the handle meanwhile.
    bool find(HANDLE handle, Object* object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_objects.end())
            return false;
        *object = it->second;
        return true;
    }
    bool remove(HANDLE handle, Object* object)
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_objects.end())
            return false;
        *object = std::move(it->second);
        m_objects.erase(it);
        return true;
    }

private:
    std::mutex m_lock;
    std::map<std::string, tName> m_names;
    std::map<uintptr_t, Object> m_objects;
    uintptr_t m_nextHandle = 0x100; // values only grow: a closed handle's value never returns
};

// An event handle also fails here with ERROR_INVALID_HANDLE.
std::shared_ptr<File> fileOf(HANDLE handle)
{
    Object object;
    if (!Manager::instance().find(handle, &object) || !object.file) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object.file;
}

// The acquire load pairs with the release store of Internal in completeRequest: once a non-pending
// status is seen, InternalHigh and FailureText written before it are visible too.
ULONG_PTR loadInternal(const ULONG_PTR& field)
{
    return std::atomic_ref<const ULONG_PTR>(field).load(std::memory_order_acquire);
}

// The top of the request: copies the buffered output back (never more than the caller's output
// holds), frees what the call allocated, records the result and wakes the waiters.
void completeRequest(PIRP irp, PVOID context)
{
    auto* request = static_cast<Request*>(context);
    // Moving self out means this local holds the last guaranteed reference until the function
    // returns.
    std::shared_ptr<Request> keep = std::move(request->self);
    NTSTATUS status = irp->IoStatus.Status;
    // Capped at the caller's output size: a driver reporting 100 bytes into a 64-byte output
    // yields 64, and only 64 bytes are copied back.
    ULONG_PTR information = std::min<ULONG_PTR>(irp->IoStatus.Information, request->outputLength);
    std::string failure = NT_SUCCESS(status) ? std::string() : std::move(irp->FailureText);
    if (request->copyBack && NT_SUCCESS(status) && request->userOutput && information)
        std::memcpy(request->userOutput, request->systemBuffer.get(), information);
    // Every MDL chained on the packet is freed here, so no call path frees them itself.
    for (MDL* mdl = irp->MdlAddress; mdl;) {
        MDL* next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    File& file = *request->file;
    {
        std::lock_guard<std::recursive_mutex> g(file.lock);
        file.inFlight.erase(irp);
        // cancelIo may still be passing this packet to the driver; it frees the packet itself when
        // its hold ends.
        if (request->holds)
            request->freeLater = irp;
        else
            IoFreeIrp(irp);
        request->status = status;
        request->information = information;
        request->done = true;
        // InternalHigh is stored before the release store of Internal, so a reader seeing the
        // final status also sees the byte count.
        if (request->overlapped) {
            request->overlapped->FailureText = std::move(failure);
            std::atomic_ref<ULONG_PTR>(request->overlapped->InternalHigh).store(information);
            std::atomic_ref<ULONG_PTR>(request->overlapped->Internal)
                .store(ULONG_PTR(uint32_t(status)), std::memory_order_release);
        }
        // set under the lock: once a waiter sees the result, no late set can reach an event the
        // caller already reuses for its next request
        if (request->userEvent)
            request->userEvent->set();
    }
    // Wakes issue's synchronous wait, closeHandle's wait for an empty in-flight map, and
    // getOverlappedResult.
    file.cv.notify_all();
}

PIRP newRequestPacket(File& file, UCHAR major)
{
    // Sized by the top device's stack size so each driver below has a stack location.
    PIRP irp = IoAllocateIrp(file.top->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &file.object;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file.object;
    return irp;
}

// Sends a prepared request and applies the return rule.
BOOL issue(const std::shared_ptr<File>& file, PIRP irp, std::shared_ptr<Request> request,
           OVERLAPPED* overlapped, DWORD* bytes)
{
    // The caller's event is reset before sending so a signal left from an earlier request cannot
    // satisfy a wait on this one.
    if (overlapped) {
        Object object;
        if (overlapped->hEvent && Manager::instance().find(overlapped->hEvent, &object) && object.event) {
            request->userEvent = object.event;
            object.event->reset();
        }
        overlapped->FailureText.clear();
        std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).store(0);
        // Marked pending before the driver sees the packet, so getOverlappedResult never reads a
        // stale result.
        std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(ULONG_PTR(STATUS_PENDING));
        request->overlapped = overlapped;
    }
    request->file = file;
    // The completion hook gets a raw pointer, so the request keeps itself alive until
    // completeRequest releases it.
    request->self = request;
    irp->IoManagerCompletion = completeRequest;
    irp->IoManagerContext = request.get();
    {
        // Recorded before IoCallDriver because the completion may run inside that call and erase
        // the entry.
        std::lock_guard<std::recursive_mutex> g(file->lock);
        file->inFlight.emplace(irp, request);
    }
    NTSTATUS returned = IoCallDriver(file->top, irp);
    // Only an overlapped call on a file opened for overlapped I/O returns while pending; any other
    // call waits for the completion, even if an OVERLAPPED was passed.
    if (returned == STATUS_PENDING && overlapped && file->overlapped) {
        setLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    std::unique_lock<std::recursive_mutex> g(file->lock);
    file->cv.wait(g, [&] { return request->done; });
    // The byte count is written on failure as well as on success.
    if (bytes)
        *bytes = DWORD(request->information);
    if (NT_SUCCESS(request->status))
        return TRUE;
    setLastError(win32ErrorFromNtStatus(request->status));
    return FALSE;
}

// Sends a request that the I/O layer itself waits for (open, close); returns its status.
NTSTATUS sendAndWait(const std::shared_ptr<File>& file, PIRP irp)
{
    auto request = std::make_shared<Request>();
    issue(file, irp, request, nullptr, nullptr);
    // Without an OVERLAPPED, issue always waits for completion, so the status here is final.
    return request->status;
}

} // namespace

void ioRegisterDeviceName(const std::string& name, PDEVICE_OBJECT device, PnpManager* pnp)
{
    Manager::instance().registerName(name, {device, pnp, std::nullopt, name});
}

void ioUnregisterDeviceName(const std::string& name) { Manager::instance().unregisterName(name); }

void ioRegisterInterfaceName(const std::string& path, const Guid& interfaceClass,
                             PDEVICE_OBJECT physicalDeviceObject)
{
    // pnp is left null; createFile fills it from the device at open time.
    Manager::instance().registerName(path, {physicalDeviceObject, nullptr, interfaceClass, path});
}

void ioForgetDevice(PDEVICE_OBJECT device) { Manager::instance().forget(device); }

HANDLE createFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD creation,
                  DWORD flags)
{
    tName target;
    std::string rest;
    if (creation != OPEN_EXISTING) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A name registered with a null device resolves but counts as not found.
    bool found = Manager::instance().resolve(path, &target, &rest) && target.device;
    if (found && target.interfaceClass) {
        // a disabled interface (its device is being removed) cannot be opened
        std::vector<std::string> enabled =
            DeviceInterfaceTable::instance().enabledInterfaces(*target.interfaceClass);
        // The registered name must be among the class's enabled interfaces.
        found = std::find(enabled.begin(), enabled.end(), target.name) != enabled.end();
        target.pnp = PnpManager::managerOf(target.device);
    }
    if (!found) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>();
    file->named = target.device;
    file->top = IoGetAttachedDevice(target.device);
    file->pnp = target.pnp;
    file->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    file->readAccess = (desiredAccess & GENERIC_READ) != 0;
    file->writeAccess = (desiredAccess & GENERIC_WRITE) != 0;
    file->fileName = toU16(rest);
    file->object.DeviceObject = target.device;
    file->object.FileName.Buffer = file->fileName.data();
    // Length is in bytes: a rest of "\bar" is 4 UTF-16 units, so Length 8.
    file->object.FileName.Length = USHORT(file->fileName.size() * 2);
    file->object.FileName.MaximumLength = USHORT(file->fileName.size() * 2);
    file->object.ReadAccess = file->readAccess ? TRUE : FALSE;
    file->object.WriteAccess = file->writeAccess ? TRUE : FALSE;
    file->object.SharedRead = (shareMode & FILE_SHARE_READ) ? TRUE : FALSE;
    file->object.SharedWrite = (shareMode & FILE_SHARE_WRITE) ? TRUE : FALSE;

    PIRP irp = newRequestPacket(*file, IRP_MJ_CREATE);
    if (!irp) {
        setLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The creation disposition goes in the top byte of Options, where create handlers read it.
    next->Parameters.Create.Options = creation << 24;
    next->Parameters.Create.ShareAccess = USHORT(shareMode);
    // counted before the driver sees the open, so that a removal cannot overtake it
    if (file->pnp)
        file->pnp->openHandle(file->named);
    NTSTATUS status = sendAndWait(file, irp);
    if (!NT_SUCCESS(status)) {
        if (file->pnp)
            file->pnp->closeHandle(file->named);
        setLastError(win32ErrorFromNtStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    return Manager::instance().add({file, nullptr});
}

BOOL closeHandle(HANDLE handle)
{
    Object object;
    // The handle leaves the table first, so no new request can be issued through it.
    if (!Manager::instance().remove(handle, &object)) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object.file)
        return TRUE;
    std::shared_ptr<File> file = object.file;
    // The last handle of the file object is gone: the driver's cleanup completes what it holds
    // pending for the object (a driver without one refuses the request, which changes nothing);
    // then the close waits for whatever is still in flight.
    if (PIRP cleanup = newRequestPacket(*file, IRP_MJ_CLEANUP))
        sendAndWait(file, cleanup);
    {
        std::unique_lock<std::recursive_mutex> g(file->lock);
        // Requests still pending after cleanup are waited for, so the close request reaches the
        // driver only after every completion has run.
        file->cv.wait(g, [&] { return file->inFlight.empty(); });
    }
    PIRP irp = newRequestPacket(*file, IRP_MJ_CLOSE);
    if (irp)
        sendAndWait(file, irp);
    // The handle stops counting only once close has been sent, the mirror of createFile's order.
    if (file->pnp)
        file->pnp->closeHandle(file->named);
    return TRUE;
}

HANDLE createEvent(bool manualReset, bool initialState)
{
    auto event = std::make_shared<Event>();
    event->manualReset = manualReset;
    event->signalled = initialState;
    return Manager::instance().add({nullptr, event});
}

BOOL setEvent(HANDLE handle)
{
    Object object;
    if (!Manager::instance().find(handle, &object) || !object.event) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.event->set();
    return TRUE;
}

BOOL resetEvent(HANDLE handle)
{
    Object object;
    if (!Manager::instance().find(handle, &object) || !object.event) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.event->reset();
    return TRUE;
}

DWORD waitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    Object object;
    if (!Manager::instance().find(handle, &object) || !object.event) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Event& event = *object.event;
    std::unique_lock<std::mutex> g(event.lock);
    auto isSet = [&] { return event.signalled; };
    if (milliseconds == INFINITE)
        event.cv.wait(g, isSet);
    else if (!event.cv.wait_for(g, std::chrono::milliseconds(milliseconds), isSet))
        return WAIT_TIMEOUT;
    // An auto-reset event is consumed under its lock, so each set releases exactly one waiter.
    if (!event.manualReset)
        event.signalled = false;
    return WAIT_OBJECT_0;
}

BOOL deviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned,
                     OVERLAPPED* overlapped)
{
    std::shared_ptr<File> file = fileOf(device);
    if (!file)
        return FALSE;
    // Bits 14 and 15 of the code give the required access; a read-access code on a handle opened
    // without GENERIC_READ fails here before any packet is built.
    ULONG access = (ioControlCode >> 14) & 3;
    if (((access & FILE_READ_ACCESS) && !file->readAccess)
        || ((access & FILE_WRITE_ACCESS) && !file->writeAccess)) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A non-zero size with a null buffer is refused, but a null buffer of size zero is allowed.
    if ((inBufferSize && !inBuffer) || (outBufferSize && !outBuffer)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PIRP irp = newRequestPacket(*file, IRP_MJ_DEVICE_CONTROL);
    if (!irp) {
        setLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.OutputBufferLength = outBufferSize;
    next->Parameters.DeviceIoControl.InputBufferLength = inBufferSize;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    auto request = std::make_shared<Request>();
    request->outputLength = outBufferSize;
    // The low two bits select the transfer method.
    ULONG method = ioControlCode & 3;
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = inBuffer;
        // Neither method: the driver gets the caller's raw pointers and nothing is copied.
        irp->UserBuffer = outBuffer;
    } else if (method == METHOD_BUFFERED) {
        // one system buffer for both directions; the output is copied back at completion
        size_t size = std::max(inBufferSize, outBufferSize);
        if (size) {
            request->systemBuffer = std::make_unique<uint8_t[]>(size); // zeroed
            if (inBufferSize)
                std::memcpy(request->systemBuffer.get(), inBuffer, inBufferSize);
        }
        irp->AssociatedIrp.SystemBuffer = request->systemBuffer.get();
        irp->Flags = IRP_BUFFERED_IO;
        request->userOutput = outBuffer;
        request->copyBack = true;
    } else {
        // direct: the input is buffered, the output is the caller's own memory under an MDL
        if (inBufferSize) {
            request->systemBuffer = std::make_unique<uint8_t[]>(inBufferSize);
            std::memcpy(request->systemBuffer.get(), inBuffer, inBufferSize);
        }
        irp->AssociatedIrp.SystemBuffer = request->systemBuffer.get();
        // The packet has not been issued yet, so on failure it is freed here directly.
        if (outBufferSize && !IoAllocateMdl(outBuffer, outBufferSize, FALSE, FALSE, irp)) {
            IoFreeIrp(irp);
            setLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
    }
    return issue(file, irp, std::move(request), overlapped, bytesReturned);
}

namespace {

BOOL transfer(HANDLE handle, UCHAR major, void* buffer, DWORD length, DWORD* bytes,
              OVERLAPPED* overlapped)
{
    std::shared_ptr<File> file = fileOf(handle);
    if (!file)
        return FALSE;
    if ((major == IRP_MJ_READ && !file->readAccess) || (major == IRP_MJ_WRITE && !file->writeAccess)) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (length && !buffer) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PIRP irp = newRequestPacket(*file, major);
    if (!irp) {
        setLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // A write's length and offset are read through the same fields.
    next->Parameters.Read.Length = length; // Write shares the layout
    if (overlapped)
        next->Parameters.Read.ByteOffset = LONGLONG(overlapped->Offset)
                                           | (LONGLONG(overlapped->OffsetHigh) << 32);
    if (length && !IoAllocateMdl(buffer, length, FALSE, FALSE, irp)) {
        IoFreeIrp(irp);
        setLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    auto request = std::make_shared<Request>();
    // Caps the reported byte count at the buffer's length.
    request->outputLength = length;
    return issue(file, irp, std::move(request), overlapped, bytes);
}

} // namespace

BOOL readFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped)
{
    return transfer(file, IRP_MJ_READ, buffer, bytesToRead, bytesRead, overlapped);
}

BOOL writeFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped)
{
    // the driver only reads the bytes of a write; the MDL describes them without a copy
    return transfer(file, IRP_MJ_WRITE, const_cast<void*>(buffer), bytesToWrite, bytesWritten,
                    overlapped);
}

BOOL getOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytesTransferred, bool wait)
{
    std::shared_ptr<File> file = fileOf(handle);
    if (!file)
        return FALSE;
    if (!overlapped) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Internal holds the status zero-extended from 32 bits, so it is narrowed back before
    // comparing.
    if (NTSTATUS(uint32_t(loadInternal(overlapped->Internal))) == STATUS_PENDING) {
        if (!wait) {
            setLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Waiting under the file's lock cannot miss the result, because completeRequest stores
        // Internal under the same lock before notifying.
        std::unique_lock<std::recursive_mutex> g(file->lock);
        file->cv.wait(g, [&] {
            return NTSTATUS(uint32_t(loadInternal(overlapped->Internal))) != STATUS_PENDING;
        });
    }
    auto status = NTSTATUS(uint32_t(loadInternal(overlapped->Internal)));
    if (bytesTransferred)
        *bytesTransferred = DWORD(loadInternal(overlapped->InternalHigh));
    if (NT_SUCCESS(status))
        return TRUE;
    setLastError(win32ErrorFromNtStatus(status));
    return FALSE;
}

BOOL cancelIo(HANDLE handle)
{
    std::shared_ptr<File> file = fileOf(handle);
    if (!file)
        return FALSE;
    // Only requests whose packet records the calling thread are cancelled.
    const uint64_t thread = currentThreadId();
    // The driver's cancel routine runs without the file's lock (it may complete the request at
    // once, or take locks its completions hold); the holds keep each packet from being freed.
    std::vector<std::pair<PIRP, std::shared_ptr<Request>>> mine;
    {
        std::lock_guard<std::recursive_mutex> g(file->lock);
        for (const auto& [irp, request] : file->inFlight) {
            if (irp->Tail.Overlay.Thread == thread) {
                // The hold is taken under the lock, so a completion racing with the cancel defers
                // freeing the packet instead of freeing it under IoCancelIrp.
                ++request->holds;
                mine.emplace_back(irp, request);
            }
        }
    }
    for (auto& [irp, request] : mine) {
        IoCancelIrp(irp);
        std::lock_guard<std::recursive_mutex> g(file->lock);
        // The last hold frees a packet whose completion already ran; if none ran yet, the
        // completion frees it.
        if (--request->holds == 0 && request->freeLater) {
            IoFreeIrp(request->freeLater);
            request->freeLater = nullptr;
        }
    }
    // Succeeds for any file handle, even when no request was cancelled.
    return TRUE;
}

} // namespace platform
