/*
 * Implements every system call of the USB channel on Windows through the driver's device I/O
 * controls. Each transfer pairs a record request with the data request proper (a pipe read or
 * write, or a control-pipe I/O control). The record request is an overlapped control on the device
 * handle that fills the transfer's info with a completion record, and getOverlappedResult merges
 * the two requests into one generic error code. A transfer whose record request is still pending
 * when it is retired waits in m_retiring until drainRetiring finds the request ended. openDevice
 * also reads the driver version and picks the queue mode and maximum transfer size from the system
 * version, the host controller type and the registry.
 */
#include "usb/kusbwin32.h"

#include "foundation/log/kulogstream.h"
#include "foundation/files/kuregistry.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/deviceio/systemversion.h"

#include <cstdio>
#include <cstring>
#include <system_error>

using namespace platform;

namespace {

// Process-wide: the driver version of the last device opened, 0 until any open reads one.
std::atomic<uint32_t> s_driverVersion{0};
std::atomic<uint32_t> s_interfaceVersion{0};
// Makes the newer-driver warning appear once per process, until resetNewerDriverWarning.
std::atomic<bool> s_newerDriverWarned{false};

constexpr const char* kRegistryKey = "Software\\Zelbart\\UsbDriver";
constexpr uint32_t kIoctlUsbUserRequest = 0x220438;
constexpr uint32_t kUsbUserGetControllerInfo0 = 1;
constexpr uint32_t kControllerInfo0Length = 40;
// Bounds, in bytes, of an accepted UsbMaxTransferSizeOverride registry value.
constexpr uint32_t kMinTransferSizeOverride = 512;
constexpr uint32_t kMaxTransferSizeOverride = 0x344000; // the driver's per-pipe maximum

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// The system's text for the Windows errors this client meets; others have none.
const char* winErrorText(uint32_t e)
{
    switch (e) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 23: return "Data error (cyclic redundancy check).";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 87: return "The parameter is incorrect.";
    case 1450: return "Insufficient system resources exist to complete the requested service.";
    default: return "Unknown error.";
    }
}

uint8_t* recordBytes(KhwSingleTransferInfo& info)
{
    // The driver writes its completion record straight into the info's base part, so the info must
    // stay at this address until the record request has ended.
    return reinterpret_cast<uint8_t*>(static_cast<KhwSingleTransferInfoBase*>(&info));
}

} // namespace

// ---- ioAllocator

KusbWin32::ioAllocator::~ioAllocator()
{
    if (m_count.load() != 0)
        kuLogE << "KusbWin32::ioAllocator::~ioAllocator still buffers allocated!" << KuLogStream::endLine;
}

void* KusbWin32::ioAllocator::allocate(uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_lock);
    void* p = nullptr;
    // With a parent allocator set, blocks come from it; otherwise they come from the heap and are
    // recorded in m_heapBlocks, so deallocate knows which blocks to free itself. If recording
    // fails, the block is freed and null returned; the count rises only for a returned block.
    if (m_upstream) {
        p = m_upstream->allocate(size);
    } else if ((p = ::operator new(size, std::nothrow))) {
        try {
            m_heapBlocks.insert(p);
        } catch (...) {
            ::operator delete(p);
            return nullptr;
        }
    }
    if (p)
        m_count.fetch_add(1);
    return p;
}

void KusbWin32::ioAllocator::deallocate(void* ptr, uint32_t size)
{
    if (!ptr)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    // A block found in m_heapBlocks is freed here; any other goes to the parent.
    if (m_heapBlocks.erase(ptr))
        ::operator delete(ptr);
    else if (m_upstream)
        m_upstream->deallocate(ptr, size);
    m_count.fetch_sub(1);
}

bool KusbWin32::ioAllocator::setParentAllocator(KuBaseAllocator* parent)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Passing the allocator itself means no parent, so allocate never forwards to itself.
    m_upstream = parent == this ? nullptr : parent;
    return true;
}

// ---- tWin32Transfer

KusbWin32::tWin32Transfer::tWin32Transfer(KusbWin32* channel, tHandle handle, tPipeEntry* pipeEntry,
                                          const KuDataBuffer<unsigned char>* send,
                                          KuDataBuffer<unsigned char>* receive)
    : tUsbTransfer(channel, handle, pipeEntry, send, receive)
{
    // Each transfer owns two events, one per overlapped request; when the second cannot be
    // created, the first is closed before throwing, so a failed construction leaks no handle.
    dataOverlapped.hEvent = createEvent(true, true);
    if (!dataOverlapped.hEvent)
        throw KxBase("KusbWin32::tWin32Transfer::tWin32Transfer CreateEvent(overlapped) failed");
    recordOverlapped.hEvent = createEvent(true, true);
    if (!recordOverlapped.hEvent) {
        closeHandle(dataOverlapped.hEvent);
        throw KxBase("KusbWin32::tWin32Transfer::tWin32Transfer CreateEvent(sti) failed");
    }
}

KusbWin32::tWin32Transfer::~tWin32Transfer()
{
    // The info can outlive its transfer through KhwSingleTransfer handles; clearing its descriptor
    // pointer keeps it from pointing at the deleted transfer.
    getInfo()->descriptor = nullptr;
    for (HANDLE event : {dataOverlapped.hEvent, recordOverlapped.hEvent}) {
        if (!closeHandle(event))
            kuLogE << "KusbWin32::~tWin32Transfer CloseHandle ErrorCode=0x" << hex(getLastError())
                   << " transfer_id " << getTransferId() << KuLogStream::endLine;
    }
}

bool KusbWin32::tWin32Transfer::recordPending()
{
    // True only while a sent record request has not completed, that is, while the non-waiting
    // query fails with ERROR_IO_INCOMPLETE; any completion, successful or not, gives false.
    if (!recordSent)
        return false;
    DWORD n = 0;
    if (platform::getOverlappedResult(deviceHandle, &recordOverlapped, &n, false))
        return false;
    return getLastError() == ERROR_IO_INCOMPLETE;
}

// ---- KusbWin32

KusbWin32::KusbWin32() { s_interfaceVersion.store(kusb::KusbInterfaceVersion); }

KusbWin32::~KusbWin32()
{
    // The channel is closed before the retiring list is drained with waiting; nothing may escape a
    // destructor, so every exception is caught.
    try {
        close();
    } catch (const std::exception& e) {
        kuLogE << "KusbWin32::~KusbWin32 ignored exception: " << e.what() << KuLogStream::endLine;
    } catch (...) {
    }
    try {
        drainRetiring(true);
    } catch (...) {
    }
}

std::unique_ptr<KusbInterface> createUsbInterface() { return std::make_unique<KusbWin32>(); }

uint32_t KusbWin32::getDriverVersion() { return s_driverVersion.load(); }
uint32_t KusbWin32::getInterfaceVersion() { return s_interfaceVersion.load(); }
void KusbWin32::resetNewerDriverWarning() { s_newerDriverWarned.store(false); }

uint32_t KusbWin32::win2GenericError(uint32_t e)
{
    // Maps Windows error codes to the generic codes that testIOSuccess and the callers read, 7
    // meaning still running; an unlisted code maps to 1 and is logged.
    switch (e) {
    case 0: return 0;
    case 5:
    case 1167:
    case 1617: return 3;
    case 21: return 10;
    case 31: return 2;
    case 87: return 9;
    case 121:
    case 1460: return 5;
    case 995: return 8;
    case 996:
    case 997: return 7;
    default:
        kuLogW.printf("KusbWin32::win2GenericError unknown error: %i (%s)", int(e), winErrorText(e));
        return 1;
    }
}

uint32_t KusbWin32::generic2Win32ControlCode(uint32_t code)
{
    if (code == 0)
        return 0;
    // Only generic codes below 20 are looked up; larger ones, and those without an I/O control,
    // give 0 with a warning.
    const uint32_t ioctl = code < 20 ? kusb::kusbIoctlFromGeneric(code) : 0;
    if (ioctl == 0)
        kuLogW.printf("KusbWin32::generic2Win32ControlCode unknown error: %i", int(code));
    return ioctl;
}

uint32_t KusbWin32::ioControlRaw(tHandle handle, uint32_t code, void* buffer, uint32_t length)
{
    // A synchronous call with one buffer for input and output. On failure the Windows error goes
    // to ioError as a finished, failed info, and the returned count stays 0 if ioError returns.
    DWORD returned = 0;
    if (!deviceIoControl(handle, generic2Win32ControlCode(code), buffer, length, buffer, length, &returned,
                         nullptr)) {
        const uint32_t e = getLastError();
        KhwSingleTransferInfo info;
        info.finished = 1;
        info.success = 0;
        info.errorCode = win2GenericError(e);
        info.systemError = std::error_code(int(e), std::system_category());
        ioError(info, true);
    }
    return returned;
}

uint32_t KusbWin32::ioControl(tHandle handle, uint32_t code, KuDataBuffer<unsigned char>& buffer)
{
    return ioControlRaw(handle, code, buffer.getLength() ? buffer.getPtr() : nullptr, buffer.getLength());
}

bool KusbWin32::openDevice(const std::string& path, std::string& errorText)
{
    errorText.clear();
    // Read-only opens (enumeration) share read and write, so they succeed beside a program that
    // holds the device. A channel open asks for writing and shares reads only, so a second channel
    // fails with a sharing violation, reported as already in use.
    HANDLE h = m_readOnly ? createFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED)
                          : createFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) {
        const uint32_t e = getLastError();
        errorText = e == ERROR_SHARING_VIOLATION ? "device is already in use"
                    : e == ERROR_FILE_NOT_FOUND  ? "device not found"
                                                 : "could not open device, ErrorCode=0x" + hex(e);
        kuLogE << "KusbWin32::openDevice " << errorText << KuLogStream::endLine;
        return false;
    }
    // The handle is stored before the version check, so a mismatch still leaves it for closeDevice
    // to close.
    m_deviceHandle = h;

    uint8_t versionBytes[4] = {};
    // Generic control 11 returns the 4-byte driver version, stored process-wide for
    // getDriverVersion.
    ioControlRaw(m_deviceHandle, 11, versionBytes, 4);
    const uint32_t version = kusb::kusbReadLe32(versionBytes);
    s_driverVersion.store(version);
    const uint32_t ours = kusb::KusbInterfaceVersion;
    if (!kusb::kusbVersionAccepted(version)) {
        kuLogA << "KusbWin32::openDevice driver version mismatch. interface compatible with v" << ours / 1000
               << "." << ours / 100 % 10 << "." << ours / 10 % 10 << ".x but found driver v" << version / 1000
               << "." << version / 100 % 10 << "." << version / 10 % 10 << "." << version % 10 << "!"
               << KuLogStream::endLine;
        throw KxHwDeviceError("KusbWin32::openDevice driver version mismatch", getDeviceKey());
    }
    // Warns when this interface's version is above the driver's, once per process.
    if (ours > version && !s_newerDriverWarned.exchange(true))
        kuLogW << "KusbWin32::openDevice there is a newer driver available!" << KuLogStream::endLine;
    if (m_readOnly)
        return true;

    // The host controller is queried only when the product id's top nibble is not 0xC: 0xC123
    // skips the query and keeps the current type.
    if ((getDeviceKey().getProductId() & 0xF000) != 0xC000)
        determineHostcontrollerType();

    // Example: major version 5, minor 1, service pack 1 keeps mode 1 and a transfer size of
    // 0x344000, or 0x40000 when the host controller type is 1. Any major version other than 5
    // gives mode 2 with 0x80000, or 0x40000.
    uint32_t mode = 1;
    OSVERSIONINFOEXA os;
    if (!getVersionEx(&os))
        throw KxHwDeviceError("KusbWin32::openDevice failed to determine Windows version", getDeviceKey());
    const bool ohci = m_hostControllerType == 1;
    if (os.dwMajorVersion != 5) {
        mode = 2;
        m_maxTransferSize = ohci ? 0x40000 : 0x80000;
    } else {
        const unsigned sp = os.wServicePackMajor;
        if ((os.dwMinorVersion == 0 && sp >= 4) || (os.dwMinorVersion == 1 && sp >= 2)
            || (os.dwMinorVersion == 2 && sp >= 1))
            mode = 2;
        m_maxTransferSize = ohci ? 0x40000 : 0x344000;
    }
    kuLogI << "Determined queue mode " << kusb::kusbQueueModeName(mode) << KuLogStream::endLine;

    int value = 0;
    if (kuReadRegistryDword(false, kRegistryKey, "UsbQueueModeOverride", value)) {
        // Override values 0 to 2 replace the determined queue mode; anything else is logged and
        // ignored.
        if (uint32_t(value) <= 2) {
            mode = uint32_t(value);
            kuLogI << "UsbQueueModeOverride set in registry to " << kusb::kusbQueueModeName(mode)
                   << KuLogStream::endLine;
        } else {
            kuLogI << "Invalid key value for UsbQueueModeOverride set in registry! Using determined value"
                   << KuLogStream::endLine;
        }
    }
    kuLogI << "Determined maximum USB transfer size of " << (m_maxTransferSize >> 10) << "kb"
           << KuLogStream::endLine;
    // Only sizes the driver accepts: 0 would fail every transfer, more than its pipe maximum every
    // large one.
    if (kuReadRegistryDword(false, kRegistryKey, "UsbMaxTransferSizeOverride", value)) {
        const uint32_t size = uint32_t(value);
        if (size >= kMinTransferSizeOverride && size <= kMaxTransferSizeOverride) {
            m_maxTransferSize = size;
            kuLogI << "UsbMaxTransferSizeOverride set in registry to " << (size >> 10) << "kb"
                   << KuLogStream::endLine;
        } else {
            kuLogW << "Invalid key value for UsbMaxTransferSizeOverride set in registry! Using determined value"
                   << KuLogStream::endLine;
        }
    }
    // The queue mode goes to the driver last, after any override.
    setQueueMode(mode);
    return true;
}

void KusbWin32::determineHostcontrollerType()
{
    try {
        std::vector<uint8_t> name(1024, 0);
        // Control 19 returns a 4-byte little-endian length followed by a name in 16-bit
        // characters; a length of at most 1017 keeps the two terminating zeros at n+4 and n+5
        // inside the 1024-byte buffer.
        ioControlRaw(m_deviceHandle, 19, name.data(), uint32_t(name.size()));
        const uint32_t n = kusb::kusbReadLe32(name.data());
        if (n < 4 || n > 1017)
            return;
        name[n + 4] = 0;
        name[n + 5] = 0;
        std::string path;
        // Each 16-bit character above 0xFF becomes '?', and the path stops at a zero character or
        // at 512 characters.
        for (size_t i = 4; i + 1 < name.size() && path.size() < 512; i += 2) {
            const unsigned c = name[i] | name[i + 1] << 8;
            if (c == 0)
                break;
            path.push_back(c < 0x100 ? char(c) : '?');
        }
        if (path.size() >= 2)
            path[1] = '\\';
        HANDLE controller = createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        if (controller == INVALID_HANDLE_VALUE)
            return;
        uint8_t request[kControllerInfo0Length] = {};
        // Request block: the info-0 function code in the first word and the block length at offset
        // 8; the controller's flavour comes back at offset 32.
        kusb::kusbWriteLe32(request, kUsbUserGetControllerInfo0);
        kusb::kusbWriteLe32(request + 8, kControllerInfo0Length);
        DWORD returned = 0;
        if (deviceIoControl(controller, kIoctlUsbUserRequest, request, sizeof request, request, sizeof request,
                            &returned, nullptr)) {
            const uint32_t flavour = kusb::kusbReadLe32(request + 32);
            const char* kind = "unknown/";
            m_hostControllerType = 0;
            // Flavour ranges pick the type: 150 gives 1 (ohci), 500 gives 2 (uhci), 2000 gives 3
            // (ehci), and anything else 0.
            if (flavour >= 100 && flavour <= 199) {
                m_hostControllerType = 1;
                kind = "ohci/";
            } else if (flavour >= 200 && flavour <= 999) {
                m_hostControllerType = 2;
                kind = "uhci/";
            } else if (flavour >= 1000 && flavour <= 3999) {
                m_hostControllerType = 3;
                kind = "ehci/";
            }
            kuLogI << "hostcontroller type <" << kind << flavour << ">" << KuLogStream::endLine;
        }
        closeHandle(controller);
    } catch (const KxHwDeviceError& e) {
        // A control failure here is only logged, and the type keeps its value.
        kuLogW << "KusbWin32::determineHostcontrollerType ignored exception: " << e.what() << KuLogStream::endLine;
    }
}

void KusbWin32::setQueueMode(uint32_t mode)
{
    m_queueMode = mode;
    // The driver gets 0 or 2 as they are and 1 for any other mode, while m_queueMode keeps the
    // value given.
    uint8_t byte = mode == 0 ? 0 : mode == 2 ? 2 : 1;
    ioControlRaw(m_deviceHandle, 12, &byte, 1);
}

void KusbWin32::setTransferTimeout(uint32_t seconds)
{
    uint8_t bytes[4];
    kusb::kusbWriteLe32(bytes, seconds);
    ioControlRaw(m_deviceHandle, 18, bytes, 4);
}

bool KusbWin32::isDeviceBusy()
{
    uint8_t busy = 0;
    ioControlRaw(m_deviceHandle, 14, &busy, 1);
    return busy != 0;
}

void KusbWin32::readDeviceDescriptor() { ioControlRaw(m_deviceHandle, 7, m_deviceDescriptor.data(), 18); }

void KusbWin32::readConfigurationDescriptor()
{
    readDeviceDescriptor();
    // Control 9 is called twice: first with 4 bytes to learn the block size, then with a buffer of
    // exactly that size.
    uint8_t sizeBytes[4] = {};
    ioControlRaw(m_deviceHandle, 9, sizeBytes, 4);
    const uint32_t size = kusb::kusbReadLe32(sizeBytes);
    // 9 + 7 n bytes, at most 30 endpoints (an interface has at most 30 besides endpoint 0)
    if (size < 9 || (size - 9) % 7 != 0 || (size - 9) / 7 > 30)
        throw KxHwDeviceError("KusbWin32::readConfigurationDescriptor invalid interface block size "
                                  + std::to_string(size),
                              getDeviceKey());
    std::vector<uint8_t> block(size, 0);
    const uint32_t returned = ioControlRaw(m_deviceHandle, 9, block.data(), size);
    // Example: a size of 23 is the 9-byte interface descriptor plus 2 endpoint descriptors.
    const uint32_t endpoints = (size - 9) / 7;
    // Byte 4 of the interface descriptor is its endpoint count and must match the count derived
    // from the size.
    if (returned != size || block[4] != endpoints)
        throw KxHwDeviceError("KusbWin32::readConfigurationDescriptor invalid interface block", getDeviceKey());
    std::memcpy(m_interfaceDescriptor.data(), block.data(), 9);
    m_endpointDescriptors = std::make_unique<std::array<uint8_t, 7>[]>(endpoints);
    for (uint32_t i = 0; i < endpoints; ++i)
        std::memcpy(m_endpointDescriptors[i].data(), block.data() + 9 + 7 * i, 7);
}

void KusbWin32::setConfiguration()
{
    // Order matters: transfers finish before the pipes close, the configuration is selected
    // (control 3), and the descriptors are reread before openPipes builds the table from them.
    waitForAll();
    closePipes();
    uint8_t select[3] = {0, 0, 0};
    ioControlRaw(m_deviceHandle, 3, select, 3);
    readConfigurationDescriptor();
    openPipes();
}

void KusbWin32::openPipes()
{
    m_pipes.clear();
    const unsigned endpoints = m_endpointDescriptors ? m_interfaceDescriptor[4] : 0;
    for (unsigned i = 0; i < endpoints; ++i) {
        const auto& descriptor = m_endpointDescriptors[i];
        const std::string path = devicePath() + kusb::kusbPipeName(descriptor[2]);
        // Each pipe is opened exclusively, by its endpoint's pipe name appended to the device
        // path; one failure closes the pipes already opened and throws, leaving an empty table.
        HANDLE h = createFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
        if (h == INVALID_HANDLE_VALUE) {
            closePipes();
            throw KxHwDeviceError("KusbWin32::openPipes CreateFile could not open pipe", getDeviceKey());
        }
        tPipeEntry& entry = m_pipes[descriptor[2]];
        entry.handle = h;
        entry.descriptor = descriptor;
        entry.shortTransfersOk = false;
    }
}

void KusbWin32::closePipes()
{
    for (auto& [address, entry] : m_pipes) {
        if (!closeHandle(entry.handle))
            kuLogW << "KusbWin32::closePipes CloseHandle ErrorCode=0x" << hex(getLastError()) << KuLogStream::endLine;
    }
    m_pipes.clear();
}

void KusbWin32::closeDevice()
{
    closePipes();
    // Own record requests are cancelled and waited for while the device handle is still open.
    drainRetiring(true);
    if (m_deviceHandle) {
        // The driver's cleanup of the device handle completes the record requests still pending on
        // it, and the close returns once they have; the transfers retiring on them can go then.
        HANDLE h = m_deviceHandle;
        // The member is cleared before closing, so a throw below still leaves the channel without
        // a handle.
        m_deviceHandle = nullptr;
        const bool closed = closeHandle(h);
        drainRetiring(false);
        if (!closed)
            throw KxHwDeviceError("KusbWin32::resetPipe CloseHandle ErrorCode=0x" + hex(getLastError()),
                                  getDeviceKey());
    }
}

void KusbWin32::resetPipe(uint8_t endpoint)
{
    auto it = m_pipes.find(endpoint);
    if (it == m_pipes.end())
        throw KxHwDeviceError("KusbWin32::resetPipe invalid pipe handle", getDeviceKey());
    HANDLE h = it->second.handle;
    const uint32_t self = currentThreadId();
    for (tUsbTransfer* t = m_pendingFirst; t; t = t->next) {
        if (t->handle != h)
            continue;
        KhwSingleTransferInfo& info = *t->getInfo();
        // CancelIo ends only requests that the calling thread issued, so unfinished transfers of
        // other threads are warned about; every transfer on this pipe is marked cancelled either
        // way.
        if (!info.finished && info.issuingThreadId != self)
            kuLogW.printf("KusbWin32::resetPipe cannot cancel transfer %d issued by thread %d",
                          int(info.transferId), int(info.issuingThreadId));
        info.cancelled = 1;
    }
    if (!cancelIo(h))
        throw KxHwDeviceError("KusbWin32::resetPipe CancelIo ErrorCode=0x" + hex(getLastError()), getDeviceKey());
    // After CancelIo, generic control 2 is sent on the pipe handle with an empty buffer.
    ioControl(h, 2, m_emptyBuffer);
}

KhwSingleTransfer KusbWin32::submitTransfer(uint32_t kind, tHandle handle, tPipeEntry* pipeEntry, uint32_t code,
                                            const KuDataBuffer<unsigned char>* dataOut,
                                            KuDataBuffer<unsigned char>* dataIn)
{
    auto t = std::make_unique<tWin32Transfer>(this, handle, pipeEntry, dataOut, dataIn);
    t->deviceHandle = m_deviceHandle;
    // The returned handle shares the transfer's info, so the caller gets a result even for a
    // refused or failed transfer.
    KhwSingleTransfer result(t->getInfo());
    KhwSingleTransferInfo& info = *t->getInfo();

    // The kind and the length are checked before the record request: a refused transfer never
    // leaves a record request pending on memory that is about to go.
    uint32_t error = 0;
    switch (kind) {
    case 0:
        t->requestedLength = t->sendData.getLength();
        break;
    case 1:
    case 2:
    case 3:
        t->requestedLength = t->receiveBuffer.getLength();
        break;
    default:
        error = ERROR_INVALID_PARAMETER;
    }
    // Pipe transfers above m_maxTransferSize are refused: with 0x40000, a 300000-byte read fails
    // with an invalid-parameter error and must be split, as pipeInSplit does.
    if (kind <= 1 && t->requestedLength > m_maxTransferSize)
        error = ERROR_INVALID_PARAMETER;

    bool started = false;
    if (!error) {
        // Holding m_submitLock keeps other submissions' requests from falling between this
        // transfer's record request and its data request.
        std::lock_guard<KuMutex> lock(m_submitLock);
        const BOOL recordDone = deviceIoControl(m_deviceHandle, generic2Win32ControlCode(17), nullptr, 0,
                                                recordBytes(info), kusb::kKusbRecordSize, nullptr,
                                                &t->recordOverlapped);
        // Only a pending record request is accepted; one that finishes at once counts as a
        // failure.
        const uint32_t recordError = recordDone ? ERROR_GEN_FAILURE : getLastError();
        if (recordError != ERROR_IO_PENDING) {
            error = recordError;
        } else {
            t->recordSent = true;
            BOOL done = FALSE;
            uint8_t* in = t->receiveBuffer.getLength() ? t->receiveBuffer.getPtr() : nullptr;
            const uint8_t* out = t->sendData.getConstPtr();
            if (kind == 0)
                done = writeFile(handle, out, t->requestedLength, nullptr, &t->dataOverlapped);
            else if (kind == 1)
                done = readFile(handle, in, t->requestedLength, nullptr, &t->dataOverlapped);
            else
                done = deviceIoControl(handle, generic2Win32ControlCode(code), const_cast<uint8_t*>(out),
                                       t->sendData.getLength(), in, t->requestedLength, nullptr,
                                       &t->dataOverlapped);
            // A data request that completes at once or is pending counts as started and joins the
            // pending list.
            if (done) {
                started = true;
            } else {
                error = getLastError();
                started = error == ERROR_IO_PENDING || error == ERROR_IO_INCOMPLETE;
            }
        }
    }

    if (started) {
        appendPending(t.release());
    } else {
        info.finished = 1;
        info.success = 0;
        // An error code already in the info is kept over the call's error.
        info.errorCode = win2GenericError(info.errorCode ? info.errorCode : error);
        info.systemError = std::error_code(int(error), std::system_category());
        // A transfer that fails after its record request was sent is retired rather than deleted,
        // since that request may still be pending.
        retireTransfer(t.release());
    }
    testAll();
    return result;
}

void KusbWin32::retireTransfer(tUsbTransfer* transfer)
{
    auto* t = static_cast<tWin32Transfer*>(transfer);
    // A still-pending record request means the driver may still write into the transfer, so the
    // transfer is parked in m_retiring; each retirement also sweeps the list for requests that
    // have ended.
    if (t->recordPending())
        m_retiring.emplace_back(t);
    else
        delete t;
    drainRetiring(false);
}

size_t KusbWin32::getRetiringCount() const { return m_retiring.size(); }

void KusbWin32::drainRetiring(bool wait)
{
    const uint32_t self = currentThreadId();
    for (auto it = m_retiring.begin(); it != m_retiring.end();) {
        tWin32Transfer* t = it->get();
        // A record request is cancellable by the thread that sent it. One that another thread sent
        // is left to the close of the device handle, which ends it whichever thread sent it.
        const bool mine = t->getInfo()->issuingThreadId == self;
        // With waiting, an own pending request is cancelled through the device handle and given up
        // to 1000 ms to end.
        if (wait && mine && t->recordPending()) {
            cancelIo(t->deviceHandle);
            waitForSingleObject(t->recordOverlapped.hEvent, 1000);
        }
        if (t->recordPending()) {
            if (wait && mine)
                kuLogE << "KusbWin32::close record request of transfer " << t->getTransferId()
                       << " still pending" << KuLogStream::endLine;
            ++it;
        } else {
            it = m_retiring.erase(it);
        }
    }
}

uint32_t KusbWin32::getOverlappedResult(tUsbTransfer* transfer, uint32_t& bytes, bool wait)
{
    auto* t = static_cast<tWin32Transfer*>(transfer);
    DWORD n = 0;
    uint32_t error = 0;
    // wait decides whether the data request's result is waited for; on failure the byte count is
    // 0.
    if (!platform::getOverlappedResult(t->handle, &t->dataOverlapped, &n, wait)) {
        n = 0;
        error = getLastError();
    }
    KhwSingleTransferInfo& info = *t->getInfo();
    // While the data request still runs, the record is not read; a nonzero error in the record
    // replaces the one from the data request.
    if (error != ERROR_IO_INCOMPLETE) {
        // the driver writes 1460 here when its watchdog cancelled the transfer
        if (const uint32_t recorded = kusb::kusbReadLe32(recordBytes(info) + kusb::kKusbRecordErrorOffset))
            error = recorded;
    }
    // A device pulled while the read ran ends it either as not connected (the bus was first) or as
    // cancelled (the driver's removal was first). A cancel nobody asked for is told apart by asking
    // the device whether it is still there.
    if (error == ERROR_OPERATION_ABORTED && !info.cancelled && m_deviceHandle) {
        uint8_t busy = 0;
        DWORD returned = 0;
        // Control 14 is the busy query; only if it fails with an error that maps to generic 3 does
        // that error replace the abort.
        if (!deviceIoControl(m_deviceHandle, generic2Win32ControlCode(14), &busy, 1, &busy, 1, &returned, nullptr)) {
            const uint32_t probe = getLastError();
            if (win2GenericError(probe) == 3)
                error = probe;
        }
    }
    bytes = n;
    // The raw Windows error stays in systemError, while callers get the generic code.
    info.systemError = std::error_code(int(error), std::system_category());
    // (the device's words for a refusal come with the request that it refused)
    if (error != 0 && error != ERROR_IO_INCOMPLETE)
        info.reason = t->dataOverlapped.FailureText;
    return win2GenericError(error);
}

bool KusbWin32::cancelPendingIO(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    // The info is marked cancelled before anything else, even for a finished transfer or a removed
    // device, which both return true at once.
    info.cancelled = 1;
    if (info.finished)
        return true;
    if (isDeviceRemoved())
        return true;
    try {
        uint8_t id[4];
        // Control 13 cancels by the id stored in the transfer's completion record.
        kusb::kusbWriteLe32(id, kusb::kusbRecordLoadId(recordBytes(info)));
        ioControlRaw(m_deviceHandle, 13, id, 4);
        return true;
    } catch (const KxHwDeviceError&) {
        // If the driver refuses, a deleted transfer or a control transfer on the device handle
        // gives false; a pipe transfer falls back to CancelIo on its pipe, which reaches only this
        // thread's requests.
        auto* t = static_cast<tUsbTransfer*>(getDescriptor(transfer));
        if (!t || t->handle == m_deviceHandle)
            return false;
        if (info.issuingThreadId != currentThreadId())
            kuLogW.printf("KusbWin32::cancelPendingIO cannot cancel transfer %d issued by thread %d",
                          int(info.transferId), int(info.issuingThreadId));
        if (cancelIo(t->handle))
            return true;
        kuLogE << "KusbWin32::cancelPendingIO CancelIo error 0x" << hex(getLastError()) << ", transfer_id "
               << info.transferId << KuLogStream::endLine;
        return false;
    }
}

void KusbWin32::cancelPendingIO()
{
    // Without an id, control 13 goes to the driver only while the device is present; every pending
    // transfer is marked cancelled either way.
    if (!isDeviceRemoved())
        ioControlRaw(m_deviceHandle, 13, nullptr, 0);
    for (tUsbTransfer* t = m_pendingFirst; t; t = t->next)
        t->getInfo()->cancelled = 1;
}
