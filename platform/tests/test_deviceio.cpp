/*
 * Tests the emulated device I/O layer end to end. A TestDriver registers a device name and
 * dispatch routines that record what they see and either complete or pend requests by control
 * code. The DeviceIo fixture opens that name through createFile and drives deviceIoControl,
 * readFile, writeFile, cancelIo, getOverlappedResult and closeHandle against it. Pended requests
 * wait in the driver's pending list until a test completes them with completeOldest, often from a
 * second thread while the test thread waits. Later tests load an InterfaceDriver through a
 * PnpManager to check interface paths and arrival notices, and a UsbBus to check controller
 * requests.
 */
#include "platform/deviceio/deviceio.h"
#include "platform/deviceio/systemversion.h"
#include "platform/deviceinterfacetable.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Request codes of the test driver: (type 0x22 << 16) | (access << 14) | (function << 2) | method.
constexpr ULONG CODE_VERSION = 0x22001C;       // any access, buffered: 4 bytes, synchronous
// Worked by the formula: 0x224038 has access bits 0x4000 >> 14 = 1 (read), function 0x38 >> 2 = 14
// and method 0.
constexpr ULONG CODE_BUSY = 0x224038;          // read access, buffered: 1 byte, synchronous
constexpr ULONG CODE_CANCEL = 0x228030;        // write access, buffered: nothing
// Its low two bits are 2, unlike the 0 of the buffered codes, and its access bits are 0x8000 >> 14
// = 2; the control routine refuses it unless the output is exactly 40 bytes and an MDL is
// attached.
constexpr ULONG CODE_RECORD = 0x228036;        // write access, direct output: pends
// Access bits 0xC000 >> 14 = 3, so a handle opened for reading only is refused before the driver
// sees it, as the access test checks.
constexpr ULONG CODE_PEND_BUFFERED = 0x22C018; // read and write, buffered: pends
constexpr ULONG CODE_OVERREPORT = 0x224044;    // read, buffered: reports 100 bytes more than fit
// The first four input bytes are taken as the NTSTATUS to complete with, so a test can make the
// driver fail with any status it chooses.
constexpr ULONG CODE_FAIL = 0x224048;          // read, buffered: completes with the status in the input

// A minimal driver: remembers what it saw, completes or pends by code. One instance at a time.
struct TestDriver
{
    // Set by the constructor and cleared by the destructor; the static dispatch routines reach the
    // instance only through it, which is why two TestDriver objects cannot coexist.
    static TestDriver* current;

    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // Guards the vectors, set and counters below, since dispatch routines and completeOldest can
    // run on different threads; some tests read fields without it once no other thread is running.
    std::mutex lock;
    std::vector<ULONG> codesSeen;
    std::vector<std::string> namesOpened;
    std::vector<USHORT> shareOpened;
    // Names of pipes now open; create refuses a name already here and close erases it, which
    // allows one handle per pipe.
    std::set<std::string> openPipes;
    int closes = 0;
    int cleanups = 0;
    // The front is the oldest; cancel removes an entry from anywhere in the list, completeOldest
    // takes the front.
    std::vector<PIRP> pending; // pended requests, in order

    // Builds the driver object, installs the six dispatch routines, creates one unnamed device and
    // registers it under path, so createFile with that path reaches this device.
    TestDriver()
    {
        current = this;
        driver = IoCreateDriverObject("zeltestio");
        driver->MajorFunction[IRP_MJ_CREATE] = &TestDriver::create;
        driver->MajorFunction[IRP_MJ_CLOSE] = &TestDriver::close;
        driver->MajorFunction[IRP_MJ_CLEANUP] = &TestDriver::cleanup;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &TestDriver::control;
        driver->MajorFunction[IRP_MJ_READ] = &TestDriver::read;
        driver->MajorFunction[IRP_MJ_WRITE] = &TestDriver::write;
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        ioRegisterDeviceName(path, device);
    }
    // Unregisters the name before deleting the device and the driver, the reverse of construction.
    ~TestDriver()
    {
        ioUnregisterDeviceName(path);
        IoDeleteDevice(device);
        IoDeleteDriverObject(driver);
        current = nullptr;
    }

    static constexpr const char* path = "\\\\?\\ZELTEST#0001#{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}";

    // Fills the status block and completes the IRP, returning the same status so a dispatch
    // routine can return the result directly.
    static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Marks the IRP pending before adding it to the list, where completeOldest on another thread
    // may take it at once; the dispatch routine then returns STATUS_PENDING from here.
    static NTSTATUS pend(PIRP irp, bool cancellable)
    {
        IoMarkIrpPending(irp);
        {
            std::lock_guard<std::mutex> g(current->lock);
            current->pending.push_back(irp);
        }
        if (cancellable)
            IoSetCancelRoutine(irp, &TestDriver::cancel);
        return STATUS_PENDING;
    }
    // Runs when a pended IRP is cancelled while this routine is set: it releases the cancel spin
    // lock first, as a cancel routine must, then drops the IRP from the list and completes it as
    // cancelled with no bytes.
    static void cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        {
            std::lock_guard<std::mutex> g(current->lock);
            std::erase(current->pending, irp);
        }
        finish(irp, STATUS_CANCELLED, 0);
    }
    // Completes the oldest pended request (which must not be cancelled meanwhile).
    void completeOldest(NTSTATUS status, ULONG_PTR information)
    {
        PIRP irp;
        {
            std::lock_guard<std::mutex> g(lock);
            // An ASSERT_ failure returns from this void function when nothing is pending, so irp
            // is never read uninitialised.
            ASSERT_FALSE(pending.empty());
            irp = pending.front();
            pending.erase(pending.begin());
        }
        // Clearing the cancel routine before completing keeps cancel from running on an IRP that
        // finish is about to complete.
        IoSetCancelRoutine(irp, nullptr);
        finish(irp, status, information);
    }
    // Locked count for tests that check while another thread may still be pending or cancelling
    // requests.
    size_t pendingCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return pending.size();
    }

    static NTSTATUS create(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The name is whatever follows the registered device path: opening the bare path gives an
        // empty name, opening path plus "\\PIPE82" gives "\\PIPE82".
        std::string name = fromU16(stack->FileObject->FileName);
        {
            std::lock_guard<std::mutex> g(current->lock);
            current->namesOpened.push_back(name);
            current->shareOpened.push_back(stack->Parameters.Create.ShareAccess);
        }
        // A fixed name the driver refuses, so a test can check that a driver failure comes back
        // through createFile as a mapped error.
        if (name == "\\MISSING")
            return finish(irp, STATUS_INVALID_PARAMETER, 0);
        // one handle per pipe, as the camera driver allows
        if (!name.empty()) {
            std::lock_guard<std::mutex> g(current->lock);
            if (!current->openPipes.insert(name).second)
                return finish(irp, STATUS_ACCESS_DENIED, 0);
            // FsContext marks the file object as holding a pipe, so close knows to release the
            // name; opens of the bare device do not set it.
            stack->FileObject->FsContext = current;
        }
        return finish(irp, STATUS_SUCCESS, 0);
    }
    // Counts every close; the pipe name is released only for file objects that create marked
    // through FsContext, so the pipe can be opened again afterwards.
    static NTSTATUS close(PDEVICE_OBJECT, PIRP irp)
    {
        FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        {
            std::lock_guard<std::mutex> g(current->lock);
            ++current->closes;
            if (file->FsContext)
                current->openPipes.erase(fromU16(file->FileName));
        }
        return finish(irp, STATUS_SUCCESS, 0);
    }
    // Counts; completes nothing else (the tests complete what is pending themselves).
    static NTSTATUS cleanup(PDEVICE_OBJECT, PIRP irp)
    {
        {
            std::lock_guard<std::mutex> g(current->lock);
            ++current->cleanups;
        }
        return finish(irp, STATUS_SUCCESS, 0);
    }
    // Records the code before dispatching, so tests can tell whether a request reached the driver
    // at all; buffered codes read their input from and write their output to the single system
    // buffer.
    static NTSTATUS control(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        {
            std::lock_guard<std::mutex> g(current->lock);
            current->codesSeen.push_back(code);
        }
        switch (code) {
        case CODE_VERSION:
            // The four-byte answer needs an output of at least 4; a smaller one fails without
            // writing anything.
            if (out < 4)
                return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
            // Little-endian 0x0447 = 4 * 256 + 71 = 1095, which the synchronous test reads back as
            // a uint32_t.
            system[0] = 0x47; // 1095
            system[1] = 0x04;
            system[2] = system[3] = 0;
            return finish(irp, STATUS_SUCCESS, 4);
        case CODE_BUSY:
            system[0] = 1;
            return finish(irp, STATUS_SUCCESS, 1);
        case CODE_CANCEL:
            return finish(irp, STATUS_SUCCESS, 0);
        case CODE_RECORD:
            // The caller's output buffer arrives as an MDL rather than through the system buffer;
            // any size other than 40 is refused at once, without pending.
            if (out != 40 || !irp->MdlAddress)
                return finish(irp, STATUS_INVALID_PARAMETER, 0);
            return pend(irp, true);
        case CODE_PEND_BUFFERED:
            return pend(irp, true);
        case CODE_OVERREPORT:
            // Fills exactly the output length, then claims 100 bytes more, so the I/O layer must
            // clamp what it copies and reports: with out = 8 the driver reports 108 and the caller
            // sees 8.
            std::memset(system, 0xAB, out);
            return finish(irp, STATUS_SUCCESS, out + 100);
        case CODE_FAIL: {
            NTSTATUS status;
            // Reads the status from the first four input bytes; the failure test sends exactly 4.
            std::memcpy(&status, system, 4);
            return finish(irp, status, 0);
        }
        default:
            // Unknown codes fail the same way as a malformed record request.
            return finish(irp, STATUS_INVALID_PARAMETER, 0);
        }
    }
    // Reads always pend and can be cancelled, so tests can inspect the MDL first and then complete
    // or cancel them.
    static NTSTATUS read(PDEVICE_OBJECT, PIRP irp) { return pend(irp, true); }
    static NTSTATUS write(PDEVICE_OBJECT, PIRP irp)
    {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Writes complete at once and report the full requested length as transferred.
        return finish(irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
    }
};
TestDriver* TestDriver::current = nullptr;

// Each test gets a fresh TestDriver and records the live IRP count after building it; TearDown
// fails the test if any IRP created during it is still alive.
struct DeviceIo : ::testing::Test
{
    TestDriver driver;
    int64_t irpsBefore = liveIrps();

    // Opens the registered path plus an optional suffix, always with overlapped I/O, so a request
    // the driver pends returns FALSE with ERROR_IO_PENDING.
    HANDLE open(DWORD access, const std::string& name = "", DWORD share = FILE_SHARE_READ)
    {
        return createFile(std::string(TestDriver::path) + name, access, share, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED);
    }
    void TearDown() override { EXPECT_EQ(liveIrps(), irpsBefore); }
};

} // namespace

// Feeds each status to win32ErrorFromNtStatus and expects the paired Win32 code; several unrelated
// statuses and the made-up 0xC0001234 are all expected to give 31.
TEST(DeviceIoStatus, MapsEveryStatusOfTheFixedTable)
{
    const struct
    {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 997},
        {STATUS_CANCELLED, 995},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_SHARING_VIOLATION, 32},
        {STATUS_DELETE_PENDING, 5},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_IO_TIMEOUT, 121},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_DEVICE_NOT_CONNECTED, 1167},
        {STATUS_DEVICE_DATA_ERROR, 23},
        {STATUS_NOT_SUPPORTED, 31},
        {STATUS_BUFFER_TOO_SMALL, 31},
        {NTSTATUS(0xC0001234u), 31},
    };
    // std::hex makes the failure message show the status that mapped wrongly in hexadecimal.
    for (const auto& c : cases)
        EXPECT_EQ(win32ErrorFromNtStatus(c.status), c.error) << std::hex << c.status;
}

// Three near misses of the registered name: another name, the name with one extra character, and
// its first 20 characters; each must fail as not found without reaching the driver, which the
// final namesOpened check confirms.
TEST_F(DeviceIo, MissingPathFailsWithFileNotFound)
{
    const std::string paths[] = {
        "\\\\?\\NOBODY#{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}",
        std::string(TestDriver::path) + "X", // a longer name is not the registered one
        std::string(TestDriver::path).substr(0, 20),
    };
    for (const std::string& path : paths) {
        // Clearing the last error first ensures the later check sees a value set by this
        // createFile, not one left over from before.
        setLastError(0);
        EXPECT_EQ(createFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
                  INVALID_HANDLE_VALUE)
            << path;
        EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
    EXPECT_TRUE(driver.namesOpened.empty());
}

// Follows a handle through its life: opens reach the driver with their name and share bits, the
// driver's refusals come back mapped, close sends cleanup and close, and a closed handle value is
// neither valid nor reused.
TEST_F(DeviceIo, OpenPassesNameAndShareBitsAndCloseReachesDriver)
{
    HANDLE device = open(GENERIC_READ | GENERIC_WRITE, "", FILE_SHARE_READ);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // letter case of the registered part does not matter
    std::string lower = TestDriver::path;
    // Lower-casing the whole registered path still opens it, while the suffix "\\PIPE82" keeps its
    // case and reaches the driver unchanged.
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    HANDLE pipe = createFile(lower + "\\PIPE82", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_NE(pipe, device);
    // a second open of the pipe reaches the driver with its name and share bits; the driver refuses
    setLastError(0);
    // The failure comes from the driver, not from the path lookup: namesOpened gets a third entry,
    // and STATUS_ACCESS_DENIED maps to ERROR_ACCESS_DENIED.
    EXPECT_EQ(open(GENERIC_READ | GENERIC_WRITE, "\\PIPE82", FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(driver.namesOpened, (std::vector<std::string>{"", "\\PIPE82", "\\PIPE82"}));
    // Share bits pass through unchanged, including 0 for the exclusive pipe open.
    EXPECT_EQ(driver.shareOpened, (std::vector<USHORT>{FILE_SHARE_READ, 0, FILE_SHARE_WRITE}));

    // a driver's refusal comes back mapped
    setLastError(0);
    EXPECT_EQ(open(GENERIC_READ, "\\MISSING"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(closeHandle(pipe));
    EXPECT_TRUE(closeHandle(device));
    // Two successful opens were closed, giving two cleanups and two closes; the refused opens
    // produced no handle and add to neither count.
    EXPECT_EQ(driver.cleanups, 2);
    EXPECT_EQ(driver.closes, 2);
    // the driver's per-handle word came back with the close: the pipe opens again
    HANDLE reopened = open(GENERIC_READ | GENERIC_WRITE, "\\PIPE82", 0);
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(closeHandle(reopened));
    setLastError(0);
    // device was already closed above, so a second close fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(closeHandle(device));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    // a closed handle's value is not handed out again
    HANDLE again = open(GENERIC_READ);
    EXPECT_NE(again, reopened);
    EXPECT_NE(again, device);
    EXPECT_NE(again, pipe);
    EXPECT_TRUE(closeHandle(again));
}

// Synchronous completion with and without an OVERLAPPED: the call returns TRUE and fills the byte
// count; with an OVERLAPPED it also stores the final status in Internal and the count in
// InternalHigh.
TEST_F(DeviceIo, SynchronousSuccessReturnsTrueWithCount)
{
    HANDLE h = open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // without an overlapped structure
    uint32_t version = 0;
    DWORD bytes = 0;
    EXPECT_TRUE(deviceIoControl(h, CODE_VERSION, &version, 4, &version, 4, &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(version, 1095u);
    // with one: TRUE at once, the event set, the record written
    HANDLE event = createEvent(true, false);
    OVERLAPPED ov;
    ov.hEvent = event;
    uint8_t busy = 0;
    bytes = 0;
    EXPECT_TRUE(deviceIoControl(h, CODE_BUSY, &busy, 1, &busy, 1, &bytes, &ov));
    EXPECT_EQ(bytes, 1u);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(ov.Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(ov.InternalHigh, 1u);
    // The request is already complete, so a query that does not wait succeeds at once.
    EXPECT_TRUE(getOverlappedResult(h, &ov, &bytes, false));
    EXPECT_TRUE(closeHandle(event));
    EXPECT_TRUE(closeHandle(h));
}

// Each status goes to the driver as the CODE_FAIL input and must come back as FALSE with the
// mapped error, while ov.Internal keeps the raw NTSTATUS; no output buffer or byte count is
// passed.
TEST_F(DeviceIo, ErrorsOfTheDriverComeBackMapped)
{
    HANDLE h = open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::pair<NTSTATUS, DWORD> cases[] = {
        {STATUS_UNSUCCESSFUL, 31}, {STATUS_SHARING_VIOLATION, 32}, {STATUS_DEVICE_NOT_CONNECTED, 1167}};
    for (auto [status, error] : cases) {
        OVERLAPPED ov;
        setLastError(0);
        EXPECT_FALSE(deviceIoControl(h, CODE_FAIL, &status, 4, nullptr, 0, nullptr, &ov));
        EXPECT_EQ(getLastError(), error);
        // Internal is pointer-sized; narrowing through uint32_t recovers the 32-bit status, sign
        // bit included, before comparing.
        EXPECT_EQ(NTSTATUS(uint32_t(ov.Internal)), status);
    }
    EXPECT_TRUE(closeHandle(h));
}

// Buffered I/O that pends: the driver works on a system-buffer copy, and the caller's buffer
// changes only when the request completes, and then only for the bytes the driver reports.
TEST_F(DeviceIo, PendingBufferedRequestCopiesBackAtCompletion)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = createEvent(true, true);
    OVERLAPPED ov;
    ov.hEvent = event;
    std::array<uint8_t, 8> buffer{1, 2, 3, 4, 5, 6, 7, 8};
    setLastError(0);
    // The 4-byte input and the 8-byte output share one caller buffer, and the system buffer holds
    // 8 bytes, the larger length.
    EXPECT_FALSE(deviceIoControl(h, CODE_PEND_BUFFERED, buffer.data(), 4, buffer.data(), 8, nullptr, &ov));
    EXPECT_EQ(getLastError(), ERROR_IO_PENDING);
    DWORD bytes = 99;
    EXPECT_FALSE(getOverlappedResult(h, &ov, &bytes, false));
    EXPECT_EQ(getLastError(), ERROR_IO_INCOMPLETE);
    PIRP irp = driver.pending.at(0);
    // the driver sees a copy: the input in front, zeros behind
    auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    EXPECT_EQ(std::vector<uint8_t>(system, system + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    system[0] = 0x50;
    system[5] = 0x55;
    system[6] = 0x56; // beyond the information count: not copied
    EXPECT_EQ(buffer[0], 1); // nothing reaches the caller before completion
    // Completing from another thread while this one waits shows the wait wakes on completion;
    // reporting 6 copies system bytes 0 to 5 back, so 0x50 and 0x55 arrive and 0x56 at index 6
    // does not.
    std::thread completer([&] { driver.completeOldest(STATUS_SUCCESS, 6); });
    EXPECT_TRUE(getOverlappedResult(h, &ov, &bytes, true));
    completer.join();
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(ov.InternalHigh, 6u);
    // Index 4 became 0 because the driver's zero there lies within the 6 reported bytes; indices 6
    // and 7 keep the caller's 7 and 8.
    EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0x50, 2, 3, 4, 0, 0x55, 7, 8}));
    EXPECT_TRUE(closeHandle(event));
    EXPECT_TRUE(closeHandle(h));
}

TEST_F(DeviceIo, EventIsResetAtStartAndSetAtCompletion)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE event = createEvent(true, true); // created signalled, as the client creates it
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_OBJECT_0);
    OVERLAPPED ov;
    ov.hEvent = event;
    // Issuing the request must reset the event the client created signalled, or a wait on it would
    // return before the driver completes.
    ASSERT_FALSE(deviceIoControl(h, CODE_PEND_BUFFERED, nullptr, 0, nullptr, 0, nullptr, &ov));
    ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(NTSTATUS(uint32_t(ov.Internal)), STATUS_PENDING);
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_TIMEOUT);
    std::thread completer([&] { driver.completeOldest(STATUS_SUCCESS, 0); });
    EXPECT_EQ(waitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    completer.join();
    EXPECT_EQ(ov.Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_OBJECT_0); // manual reset: stays set
    DWORD bytes = 1;
    EXPECT_TRUE(getOverlappedResult(h, &ov, &bytes, false));
    EXPECT_EQ(bytes, 0u);
    // an auto-reset event is reset by the wait that sees it
    HANDLE autoEvent = createEvent(false, true);
    EXPECT_EQ(waitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(setEvent(autoEvent));
    EXPECT_EQ(waitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(closeHandle(autoEvent));
    EXPECT_TRUE(closeHandle(event));
    // After closeHandle the event's handle is invalid, so a wait on it fails rather than timing
    // out.
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_TRUE(closeHandle(h));
}

// A direct-output request exposes the caller's buffer to the driver through an MDL, so driver
// writes made while the request is pending show in record at once; a 39-byte output is refused
// before it pends.
TEST_F(DeviceIo, DirectOutputIsWrittenWhilePending)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov;
    alignas(8) std::array<uint8_t, 40> record{};
    EXPECT_FALSE(deviceIoControl(h, CODE_RECORD, nullptr, 0, record.data(), 40, nullptr, &ov));
    ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(driver.pendingCount(), 1u);
    PIRP irp = driver.pending[0];
    // Maps the MDL to a system address; the byte count confirms it spans exactly the 40-byte
    // record.
    auto* mapped = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), 40u);
    mapped[36] = 0x2A;
    EXPECT_EQ(record[36], 0x2A); // seen before the request completes
    DWORD bytes = 0;
    EXPECT_FALSE(getOverlappedResult(h, &ov, &bytes, false));
    // Completed on this thread, so the following query that does not wait already sees the result.
    driver.completeOldest(STATUS_SUCCESS, 40);
    EXPECT_TRUE(getOverlappedResult(h, &ov, &bytes, false));
    EXPECT_EQ(bytes, 40u);
    // a wrong output size is refused without pending
    std::array<uint8_t, 39> shortRecord{};
    setLastError(0);
    EXPECT_FALSE(deviceIoControl(h, CODE_RECORD, nullptr, 0, shortRecord.data(), 39, nullptr, &ov));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(closeHandle(h));
}

// The handle's access is compared with each control code's access bits before dispatch: a read
// handle passes the any-access and read codes but not the write code, a write handle the reverse;
// each refusal gives ERROR_ACCESS_DENIED and leaves codesSeen empty.
TEST_F(DeviceIo, AccessBitsAreCheckedBeforeTheDriverSeesTheRequest)
{
    HANDLE observer = createFile(TestDriver::path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(observer, INVALID_HANDLE_VALUE);
    HANDLE writer = createFile(TestDriver::path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const struct
    {
        HANDLE handle;
        ULONG code;
        bool passes;
    } cases[] = {
        {observer, CODE_CANCEL, false}, {observer, CODE_VERSION, true}, {observer, CODE_BUSY, true},
        {writer, CODE_CANCEL, true},    {writer, CODE_VERSION, true},   {writer, CODE_BUSY, false},
    };
    for (const auto& c : cases) {
        // Cleared for each case so the check sees only this call's code.
        driver.codesSeen.clear();
        std::array<uint8_t, 4> buffer{};
        setLastError(0);
        BOOL ok = deviceIoControl(c.handle, c.code, buffer.data(), 4, buffer.data(), 4, nullptr, nullptr);
        EXPECT_EQ(ok != 0, c.passes) << std::hex << c.code;
        if (c.passes) {
            EXPECT_EQ(driver.codesSeen, std::vector<ULONG>{c.code});
        } else {
            EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
            EXPECT_TRUE(driver.codesSeen.empty()) << std::hex << c.code;
        }
    }
    // a read-write code needs both
    driver.codesSeen.clear();
    // CODE_PEND_BUFFERED needs both read and write, and the observer handle was opened for reading
    // only.
    EXPECT_FALSE(deviceIoControl(observer, CODE_PEND_BUFFERED, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(driver.codesSeen.empty());
    EXPECT_TRUE(closeHandle(observer));
    EXPECT_TRUE(closeHandle(writer));
}

TEST_F(DeviceIo, OverreportedInformationNeverWritesPastTheOutput)
{
    HANDLE h = open(GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::array<uint8_t, 16> buffer{};
    DWORD bytes = 0;
    // the output is the first 8 bytes; the 8 behind it are a guard
    EXPECT_TRUE(deviceIoControl(h, CODE_OVERREPORT, nullptr, 0, buffer.data(), 8, &bytes, nullptr));
    // The driver reported 108 bytes, but the count is clamped to the 8-byte output and the guard
    // bytes 8 to 15 stay zero.
    EXPECT_EQ(bytes, 8u);
    for (size_t i = 0; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], i < 8 ? 0xAB : 0) << i;
    EXPECT_TRUE(closeHandle(h));
}

// Reads and writes use direct I/O: the read IRP's MDL starts at the caller's own buffer and
// carries the full requested length, while a write completes at once with the length the driver
// reports.
TEST_F(DeviceIo, ReadsAndWritesAreDirect)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::array<uint8_t, 512> data{};
    DWORD bytes = 0;
    OVERLAPPED wov;
    EXPECT_TRUE(writeFile(h, data.data(), 300, &bytes, &wov));
    EXPECT_EQ(bytes, 300u);
    OVERLAPPED rov;
    // Reads always pend in this driver, so with an OVERLAPPED the call returns FALSE with
    // ERROR_IO_PENDING.
    EXPECT_FALSE(readFile(h, data.data(), 512, &bytes, &rov));
    ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
    PIRP irp = driver.pending.at(0);
    EXPECT_EQ(MmGetMdlVirtualAddress(irp->MdlAddress), data.data());
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length, 512u);
    // 510 of 512 bytes reported: the result carries the driver's count, not the requested length.
    driver.completeOldest(STATUS_SUCCESS, 510);
    EXPECT_TRUE(getOverlappedResult(h, &rov, &bytes, true));
    EXPECT_EQ(bytes, 510u);
    // a read-only handle cannot write
    HANDLE reader = open(GENERIC_READ, "", FILE_SHARE_READ | FILE_SHARE_WRITE);
    setLastError(0);
    EXPECT_FALSE(writeFile(reader, data.data(), 1, &bytes, &wov));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(closeHandle(reader));
    EXPECT_TRUE(closeHandle(h));
}

// cancelIo cancels only requests the calling thread issued on the given handle: a call from
// another thread returns TRUE yet cancels nothing, and the issuing thread's call cancels the read
// on h but not the one on other.
TEST_F(DeviceIo, CancelIoCancelsOnlyTheCallingThreadsRequests)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE other = open(GENERIC_READ | GENERIC_WRITE, "", FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::array<uint8_t, 64> a{}, b{};
    OVERLAPPED ova, ovb;
    ASSERT_FALSE(readFile(h, a.data(), 64, nullptr, &ova));
    ASSERT_FALSE(readFile(other, b.data(), 64, nullptr, &ovb)); // same thread, another handle
    ASSERT_EQ(driver.pendingCount(), 2u);

    // another thread cancels nothing
    BOOL fromOther = FALSE;
    // The thread is joined at once, so its cancel attempt has finished before the pending count is
    // checked.
    std::thread([&] { fromOther = cancelIo(h); }).join();
    EXPECT_TRUE(fromOther);
    EXPECT_EQ(driver.pendingCount(), 2u);
    DWORD bytes = 0;
    EXPECT_FALSE(getOverlappedResult(h, &ova, &bytes, false));
    EXPECT_EQ(getLastError(), ERROR_IO_INCOMPLETE);

    // the issuing thread cancels its request on this handle only
    EXPECT_TRUE(cancelIo(h));
    EXPECT_EQ(driver.pendingCount(), 1u);
    setLastError(0);
    // The cancel routine completed the read with STATUS_CANCELLED, which the result reports as
    // ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(getOverlappedResult(h, &ova, &bytes, true));
    EXPECT_EQ(getLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(NTSTATUS(uint32_t(ova.Internal)), STATUS_CANCELLED);
    EXPECT_FALSE(getOverlappedResult(other, &ovb, &bytes, false));
    EXPECT_EQ(getLastError(), ERROR_IO_INCOMPLETE);
    // Completes the remaining read on other, so no IRP is left alive when TearDown counts them.
    driver.completeOldest(STATUS_SUCCESS, 64);
    EXPECT_TRUE(closeHandle(h));
    EXPECT_TRUE(closeHandle(other));
}

// The cleanup request reaches the driver at once (it could complete the read); the close request
// only after the read has completed.
TEST_F(DeviceIo, CloseSendsCleanupAtOnceAndWaitsForRequestsInFlight)
{
    HANDLE h = open(GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::array<uint8_t, 8> data{};
    OVERLAPPED ov;
    ASSERT_FALSE(readFile(h, data.data(), 8, nullptr, &ov));
    std::atomic<bool> closed{false};
    // closeHandle runs on another thread because it does not return while the read is in flight.
    std::thread closer([&] {
        closeHandle(h);
        closed = true;
    });
    // the handle leaves the table at once; the close request waits for the read
    DWORD bytes = 0;
    // Polls until the handle is no longer valid, showing that it leaves the table before the close
    // has finished.
    while (true) {
        setLastError(0);
        if (!getOverlappedResult(h, &ov, &bytes, false) && getLastError() == ERROR_INVALID_HANDLE)
            break;
        std::this_thread::yield();
    }
    // Then waits for cleanup to reach the driver, reading the counter under the driver's lock
    // because the closer thread writes it.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(driver.lock);
            if (driver.cleanups == 1)
                break;
        }
        std::this_thread::yield();
    }
    // With the read still pending, the driver has had cleanup but no close, and closeHandle has
    // not returned.
    EXPECT_EQ(driver.closes, 0);
    EXPECT_FALSE(closed.load());
    // Completing the read lets the close request through; joining the closer then shows it
    // returned, and close was counted once.
    driver.completeOldest(STATUS_SUCCESS, 8);
    closer.join();
    EXPECT_EQ(driver.closes, 1);
    EXPECT_EQ(NTSTATUS(uint32_t(ov.Internal)), STATUS_SUCCESS);
}

// getVersionEx takes the version from ZELBART_WINDOWS_VERSION: unset gives 6.1 with service pack
// 1, and a set value must be two or three dot-separated numbers, with 0 for an absent service
// pack; anything else fails with ERROR_INVALID_DATA.
TEST(DeviceIoVersion, ComesFromOneSetting)
{
    const struct
    {
        std::optional<std::string> setting;
        bool ok;
        DWORD major, minor;
        uint16_t servicePack;
    } cases[] = {
        {std::nullopt, true, 6, 1, 1}, {"5.1.2", true, 5, 1, 2}, {"5.0.4", true, 5, 0, 4},
        {"6.2", true, 6, 2, 0},        {"5", false, 0, 0, 0},    {"5.x.1", false, 0, 0, 0},
        {"5.1.", false, 0, 0, 0},      {"5.1.2.3", false, 0, 0, 0}, {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        zeltest::ScopedEnv env("ZELBART_WINDOWS_VERSION", c.setting);
        OSVERSIONINFOEXA info;
        setLastError(0);
        EXPECT_EQ(getVersionEx(&info) != 0, c.ok) << c.setting.value_or("<unset>");
        if (c.ok) {
            EXPECT_EQ(info.dwMajorVersion, c.major);
            EXPECT_EQ(info.dwMinorVersion, c.minor);
            EXPECT_EQ(info.wServicePackMajor, c.servicePack);
        } else {
            EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);
        }
    }
}

namespace {

// A function driver that registers and enables a device interface in AddDevice, disables it at
// surprise removal, and answers opens and closes.
struct InterfaceDriver
{
    // Static state, since the I/O layer calls these routines without an instance; fdo returns to
    // null once the remove request deletes the device.
    static inline PDEVICE_OBJECT fdo = nullptr;
    static inline UNICODE_STRING link{};
    // Counts create requests only; tests zero it before the open they measure.
    static inline int opens = 0;
    // Hook run while handling IRP_MN_START_DEVICE, so a test can look at the interface table at
    // the moment of the start.
    static inline std::function<void()> onStart;
    static const Guid& interfaceClass()
    {
        // Parsed once on first use and shared by every caller as the interface class.
        static const Guid guid = *Guid::parse("{5A1D0C37-0B4E-4C8F-9A21-6E3F7D2B9C40}");
        return guid;
    }

    // Installs AddDevice and the PnP, create and close routines; no device exists until the PnP
    // manager calls AddDevice.
    static NTSTATUS entry(PDRIVER_OBJECT driver, UNICODE_STRING*)
    {
        driver->DriverExtension->AddDevice = &InterfaceDriver::addDevice;
        driver->MajorFunction[IRP_MJ_PNP] = &InterfaceDriver::pnp;
        driver->MajorFunction[IRP_MJ_CREATE] = &InterfaceDriver::createClose;
        driver->MajorFunction[IRP_MJ_CLOSE] = &InterfaceDriver::createClose;
        return STATUS_SUCCESS;
    }
    // Creates the FDO and attaches it above the PDO, then registers the interface on the PDO and
    // enables it; enabling is skipped if registration fails, and the first failing status is
    // returned.
    static NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
        if (!NT_SUCCESS(status))
            return status;
        IoAttachDeviceToDeviceStack(fdo, pdo);
        status = IoRegisterDeviceInterface(pdo, &interfaceClass(), nullptr, &link);
        if (NT_SUCCESS(status))
            status = IoSetDeviceInterfaceState(&link, TRUE);
        return status;
    }
    static NTSTATUS complete(PIRP irp, NTSTATUS status)
    {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static NTSTATUS pnp(PDEVICE_OBJECT device, PIRP irp)
    {
        switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE:
            if (onStart)
                onStart();
            return complete(irp, STATUS_SUCCESS);
        // Surprise removal only disables the interface; the device stays until the remove request,
        // which the interface test shows arrives after the last handle closes.
        case IRP_MN_SURPRISE_REMOVAL:
            IoSetDeviceInterfaceState(&link, FALSE);
            return complete(irp, STATUS_SUCCESS);
        // The link is disabled before it is freed, since disabling needs it; the remove is
        // completed before detaching and deleting, and fdo is cleared so a test can see the stack
        // is gone.
        case IRP_MN_REMOVE_DEVICE:
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
            complete(irp, STATUS_SUCCESS);
            IoDetachDevice(device->AttachedTo);
            IoDeleteDevice(device);
            fdo = nullptr;
            return STATUS_SUCCESS;
        default:
            // Every other PnP request succeeds without doing anything.
            return complete(irp, STATUS_SUCCESS);
        }
    }
    static NTSTATUS createClose(PDEVICE_OBJECT, PIRP irp)
    {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE)
            ++opens;
        return complete(irp, STATUS_SUCCESS);
    }
};

} // namespace

TEST(DeviceIoInterfaces, InterfacePathOpensTheDeviceStackWhileEnabled)
{
    PnpManager pnp;
    ASSERT_EQ(pnp.loadDriver(&InterfaceDriver::entry, "zeltestif"), STATUS_SUCCESS);
    PDRIVER_OBJECT bus = IoCreateDriverObject("zeltestbus");
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    pdo->InstancePath = "USB\\VID_1234&PID_5678\\7";
    ASSERT_EQ(pnp.deviceArrived(pdo), STATUS_SUCCESS);

    // AddDevice enabled exactly one interface of this class, so exactly one path is listed.
    auto paths = DeviceInterfaceTable::instance().enabledInterfaces(InterfaceDriver::interfaceClass());
    ASSERT_EQ(paths.size(), 1u);
    InterfaceDriver::opens = 0;
    HANDLE h = createFile(paths[0], GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(InterfaceDriver::opens, 1); // reached the function driver on top of the PDO
    // The open is counted against the PDO, which keeps the stack alive through the removal below.
    EXPECT_EQ(pnp.openHandles(pdo), 1);

    // surprise removal disables the interface: new opens fail, the removal waits for the handle
    pnp.deviceGone(pdo);
    setLastError(0);
    EXPECT_EQ(createFile(paths[0], GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    // The stack survives removal while h is open; closing the last handle lets the remove request
    // run and delete the FDO.
    EXPECT_TRUE(pnp.hasStack(pdo));
    EXPECT_TRUE(closeHandle(h));
    EXPECT_FALSE(pnp.hasStack(pdo));
    EXPECT_EQ(InterfaceDriver::fdo, nullptr);

    IoDeleteDevice(pdo);
    IoDeleteDriverObject(bus);
    // the deleted device's name is gone with it
    setLastError(0);
    EXPECT_EQ(createFile(paths[0], GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}

// Listeners hear of the interface that AddDevice enabled once the start has completed, when the
// device can be opened.
TEST(DeviceIoInterfaces, ArrivalIsAnnouncedOnceTheStartHasCompleted)
{
    PnpManager pnp;
    ASSERT_EQ(pnp.loadDriver(&InterfaceDriver::entry, "zeltestif"), STATUS_SUCCESS);
    DeviceInterfaceTable& table = DeviceInterfaceTable::instance();
    std::vector<DeviceInterfaceTable::eChange> heard;
    const uint64_t id = table.subscribe(InterfaceDriver::interfaceClass(),
                                        [&heard](DeviceInterfaceTable::eChange change, const Guid&,
                                                 const std::string&) { heard.push_back(change); });
    // 99 marks that onStart never ran, since neither count can reach 99 in this test.
    size_t heardAtStart = 99;
    size_t enabledAtStart = 99;
    InterfaceDriver::onStart = [&] {
        heardAtStart = heard.size();
        enabledAtStart = table.enabledInterfaces(InterfaceDriver::interfaceClass()).size();
    };
    PDRIVER_OBJECT bus = IoCreateDriverObject("zeltestbus");
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    pdo->InstancePath = "USB\\VID_1234&PID_5678\\8";
    ASSERT_EQ(pnp.deviceArrived(pdo), STATUS_SUCCESS);
    // At the start the interface is already enabled, yet no listener has heard of it; the single
    // ARRIVAL comes only after the start has completed.
    EXPECT_EQ(enabledAtStart, 1u);
    EXPECT_EQ(heardAtStart, 0u) << "announced before the start";
    EXPECT_EQ(heard, std::vector<DeviceInterfaceTable::eChange>{DeviceInterfaceTable::eChange::ARRIVAL});

    // removals are not held back
    pnp.deviceGone(pdo);
    // deviceGone announces the removal at once, giving the second notice.
    EXPECT_EQ(heard.size(), 2u);
    // Clearing the static hook and unsubscribing keep the lambdas, which capture this test's
    // locals, from running after the test returns.
    InterfaceDriver::onStart = nullptr;
    table.unsubscribe(id);
    IoDeleteDevice(pdo);
    IoDeleteDriverObject(bus);
}

// A UsbBus registers its controller under the given name. Opening it and sending a 40-byte user
// request, with the request code in byte 0 and the length 40 in byte 8, returns the controller
// flavour as a little-endian word at offset 32 and a zero status at offset 4.
TEST(DeviceIoController, ControllerNameAnswersControllerInformation)
{
    const struct
    {
        const char* name;
        bool ohci;
        uint32_t flavour;
    } cases[] = {{"\\\\.\\HCD0", false, EHCI_Generic}, {"\\\\.\\HCD1", true, OHCI_Generic}};
    PnpManager pnp;
    for (const auto& c : cases) {
        UsbBus bus(pnp, c.name);
        if (c.ohci)
            bus.setControllerFlavour(OHCI_Generic);
        HANDLE h = createFile(bus.controllerName(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
        std::array<uint8_t, 40> info{};
        info[0] = USBUSER_GET_CONTROLLER_INFO_0;
        info[8] = 40;
        DWORD bytes = 0;
        EXPECT_TRUE(deviceIoControl(h, IOCTL_USB_USER_REQUEST, info.data(), 40, info.data(), 40, &bytes,
                                    nullptr));
        EXPECT_EQ(bytes, 40u);
        // Assembled byte by byte, so the result does not depend on the host's byte order.
        uint32_t flavour = uint32_t(info[32]) | uint32_t(info[33]) << 8 | uint32_t(info[34]) << 16
                           | uint32_t(info[35]) << 24;
        EXPECT_EQ(flavour, c.flavour) << c.name;
        EXPECT_EQ(info[4], 0); // request status: success
        // a short buffer or another request is refused
        std::array<uint8_t, 16> header{};
        header[0] = USBUSER_GET_CONTROLLER_INFO_0;
        header[8] = 40;
        setLastError(0);
        EXPECT_FALSE(deviceIoControl(h, IOCTL_USB_USER_REQUEST, header.data(), 16, header.data(), 16,
                                     &bytes, nullptr));
        EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
        // A different request code in byte 0 fails even with the full 40 bytes.
        info.fill(0);
        info[0] = 7;
        info[8] = 40;
        EXPECT_FALSE(deviceIoControl(h, IOCTL_USB_USER_REQUEST, info.data(), 40, info.data(), 40, &bytes,
                                     nullptr));
        EXPECT_TRUE(closeHandle(h));
    }
    // the bus took its controller's name with it
    setLastError(0);
    EXPECT_EQ(createFile("\\\\.\\HCD0", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
}
