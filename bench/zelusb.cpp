// Bulk reads of 512 and 0x80000 bytes from a streaming camera endpoint through zelusb (the driver's
// queueing in modes 0, 1 and 2, the USB stack) with 1, 2 and 4 reads in flight, as read requests to
// the driver's device object and as the application's device I/O calls, beside the same request
// blocks sent straight to the USB stack's device object in the same run.
// The camera produces every byte at once, so the rates measure the software path alone. Target:
// mode 2 with two in flight at 0x80000 bytes reaches 0.8 of the direct rate.

#include "driver/zelusb.h"
#include "platform/deviceio/deviceio.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace platform;
using namespace kusb;

namespace {

// Stands in for a camera whose bulk endpoint always has data: every bulk read is acknowledged for
// its full length at once and the buffer is left untouched, so a run times only the host's path
// through the driver and the USB stack. It reports high speed, never halts, and stalls every
// control request, so only the bulk pipe is used.
class StreamingCamera : public UsbDeviceModel
{
public:
    eUsbSpeed speed() const override { return eUsbSpeed::HIGH; }
    std::vector<uint8_t> deviceDescriptor() const override
    {
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x3E, 0x7A, 1, 0, 0, 1, 0, 0, 0, 1};
    }
    std::vector<uint8_t> configurationDescriptor(uint8_t index) const override
    {
        // Only configuration index 0 exists; any other index gets an empty descriptor.
        if (index != 0)
            return {};
        return {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x82, 2, 0x00, 0x02, 0};
    }
    std::vector<uint8_t> stringDescriptor(uint8_t, uint16_t) const override { return {}; }
    bool setConfiguration(uint8_t) override { return true; }
    tResult control(const UsbSetupPacket&, uint8_t*, size_t) override { return {eHandshake::STALL}; }
    // every byte ready at once (the bytes are left as they are: the path is measured, not memset)
    tResult bulkIn(uint8_t, uint8_t*, size_t length, size_t) override
    {
        return {eHandshake::ACK, length, true, false};
    }
    tResult bulkOut(uint8_t, const uint8_t*, size_t length, size_t) override
    {
        return {eHandshake::ACK, length, true, false};
    }
    bool isHalted(uint8_t) const override { return false; }
    void clearHalt(uint8_t) override {}
    void portReset() override {}
    void setListener(Listener*) override {}
};

// One bus with zelusb loaded and one StreamingCamera plugged in, shared by every benchmark in the
// run. The driver is loaded before the camera is plugged, and the interface path is read from the
// device attached above the pdo, which the code treats as zelusb's.
struct Stack
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    PDEVICE_OBJECT pdo = nullptr;
    std::string path;
    Stack()
    {
        if (zelusb::loadDriver(pnp) != STATUS_SUCCESS)
            std::abort();
        bus = std::make_unique<UsbBus>(pnp);
        NTSTATUS status = STATUS_PENDING;
        // status starts as STATUS_PENDING and is filled in by plug; any failure aborts the run,
        // since no benchmark can work without the device.
        pdo = bus->plug(std::make_shared<StreamingCamera>(), &status);
        if (!NT_SUCCESS(status))
            std::abort();
        path = interfacePathFromLinkName(zelusb::extensionOf(IoGetAttachedDevice(pdo))->InterfaceName);
    }
    static Stack& instance()
    {
        // Deliberately never deleted, so the bus is never torn down while the program runs.
        static Stack* stack = new Stack; // lives for the program: threads of the bus keep running
        return *stack;
    }
};

// Timed through the application's device I/O calls. The arguments are the read length, the
// driver's queue mode and the number of reads kept in flight. After priming every slot, each
// iteration waits for the oldest read and resubmits it in the same slot, round robin (with 4 in
// flight: 0, 1, 2, 3, 0, ...), so as many reads stay outstanding as the argument asks and one
// iteration is one completed read.
void BM_DeviceIoBulkRead(benchmark::State& state)
{
    Stack& stack = Stack::instance();
    const auto length = DWORD(state.range(0));
    const auto mode = uint8_t(state.range(1));
    const auto inFlight = size_t(state.range(2));
    HANDLE device = createFile(stack.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED);
    HANDLE pipe = createFile(stack.path + kusbPipeName(0x82), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED);
    if (device == INVALID_HANDLE_VALUE || pipe == INVALID_HANDLE_VALUE) {
        state.SkipWithError("open failed");
        return;
    }
    DWORD bytes = 0;
    // The mode is set on the device handle before the first read is queued, so every read in the
    // run uses it; the result of the call is not checked.
    deviceIoControl(device, IOCTL_KUSB_SET_QUEUE_MODE, const_cast<uint8_t*>(&mode), 1, nullptr, 0, &bytes, nullptr);
    std::vector<std::vector<uint8_t>> buffers(inFlight, std::vector<uint8_t>(length));
    // Each slot has its own OVERLAPPED and event, because its read is still pending while the
    // other slots are waited on.
    std::vector<OVERLAPPED> ov(inFlight);
    for (size_t i = 0; i < inFlight; ++i) {
        ov[i].hEvent = createEvent(true, false);
        readFile(pipe, buffers[i].data(), length, nullptr, &ov[i]);
    }
    size_t next = 0;
    for (auto _ : state) {
        DWORD got = 0;
        // Waits for this slot's read to finish; the byte count in got is not checked.
        getOverlappedResult(pipe, &ov[next], &got, true);
        readFile(pipe, buffers[next].data(), length, nullptr, &ov[next]);
        next = (next + 1) % inFlight;
    }
    // Every outstanding read is waited for before its event is closed, because a pending read
    // still refers to its OVERLAPPED and buffer.
    for (size_t i = 0; i < inFlight; ++i) {
        DWORD got = 0;
        getOverlappedResult(pipe, &ov[i], &got, true);
        closeHandle(ov[i].hEvent);
    }
    closeHandle(pipe);
    closeHandle(device);
    // Counts the requested length of each read, not the bytes actually returned.
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

// Read requests built as the I/O manager builds them (one request packet and memory descriptor
// list per slot, reused) and sent to the driver's device object on a pipe's file object: the
// driver's own cost, without the application's device I/O calls around it.
struct DriverRead
{
    PIRP irp = nullptr;
    PMDL mdl = nullptr;
    // Set by signalIoManager when the request completes and cleared by sendRead before each send.
    KEVENT done;
    std::vector<uint8_t> buffer;
};

// The hook the emulated I/O manager calls on completion; the context is the slot's event.
void signalIoManager(PIRP, PVOID context) { KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE); }

// Reuses the slot's request packet instead of allocating one per read. It fills the next stack
// location as a read of the whole buffer on the pipe's file object, and the result is seen only
// through the event, since IoCallDriver's return is ignored.
void sendRead(PDEVICE_OBJECT fdo, FILE_OBJECT* file, DriverRead& r)
{
    IoReuseIrp(r.irp, STATUS_SUCCESS);
    r.irp->MdlAddress = r.mdl;
    r.irp->IoManagerCompletion = signalIoManager;
    r.irp->IoManagerContext = &r.done;
    // Cleared before IoCallDriver, not after: a read that finishes inside the call would otherwise
    // have its signal wiped, and the next wait would never return.
    KeClearEvent(&r.done);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_READ;
    next->FileObject = file;
    next->Parameters.Read.Length = ULONG(r.buffer.size());
    IoCallDriver(fdo, r.irp);
}

// Sends a request with no payload (create or close) and blocks until it completes, so the event
// can live on the stack; the request is freed only after its status has been read.
NTSTATUS sendSimple(PDEVICE_OBJECT fdo, UCHAR major, FILE_OBJECT* file)
{
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoManagerCompletion = signalIoManager;
    irp->IoManagerContext = &done;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    IoCallDriver(fdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Measures the driver without the device I/O calls. The device handle is opened only to set the
// queue mode. The pipe is opened by sending a create straight to the attached device object with a
// FILE_OBJECT named after the pipe, and reads then go to that device object in the same round
// robin as BM_DeviceIoBulkRead.
void BM_DriverBulkRead(benchmark::State& state)
{
    Stack& stack = Stack::instance();
    const auto length = size_t(state.range(0));
    const auto mode = uint8_t(state.range(1));
    const auto inFlight = size_t(state.range(2));
    PDEVICE_OBJECT fdo = IoGetAttachedDevice(stack.pdo);
    HANDLE device = createFile(stack.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED);
    DWORD bytes = 0;
    deviceIoControl(device, IOCTL_KUSB_SET_QUEUE_MODE, const_cast<uint8_t*>(&mode), 1, nullptr, 0, &bytes, nullptr);
    std::u16string name = toU16(kusbPipeName(0x82));
    FILE_OBJECT file;
    file.FileName.Buffer = name.data();
    // The lengths are in bytes: for a 5-character name, 5 x 2 = 10.
    file.FileName.Length = file.FileName.MaximumLength = USHORT(name.size() * 2);
    file.DeviceObject = fdo;
    if (sendSimple(fdo, IRP_MJ_CREATE, &file) != STATUS_SUCCESS) {
        state.SkipWithError("pipe open failed");
        closeHandle(device);
        return;
    }
    // Sized once and never resized, so each slot's event and buffer keep their addresses while its
    // request is in flight.
    std::vector<DriverRead> reads(inFlight);
    for (DriverRead& r : reads) {
        r.buffer.resize(length);
        r.irp = IoAllocateIrp(fdo->StackSize, FALSE);
        // Made after resize so that it describes the buffer's final storage.
        r.mdl = IoAllocateMdl(r.buffer.data(), ULONG(length), FALSE, FALSE, nullptr);
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        sendRead(fdo, &file, r);
    }
    size_t next = 0;
    for (auto _ : state) {
        KeWaitForSingleObject(&reads[next].done, Executive, KernelMode, FALSE, nullptr);
        sendRead(fdo, &file, reads[next]);
        next = (next + 1) % inFlight;
    }
    // Each read is drained before its memory descriptor and request are freed, and before the pipe
    // is closed.
    for (DriverRead& r : reads) {
        KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
        IoFreeMdl(r.mdl);
        IoFreeIrp(r.irp);
    }
    sendSimple(fdo, IRP_MJ_CLOSE, &file);
    closeHandle(device);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

// The same request blocks sent to the stack's own device object, as the driver sends them.
struct DirectRead
{
    PIRP irp = nullptr;
    PMDL mdl = nullptr;
    URB urb{};
    KEVENT done;
    std::vector<uint8_t> buffer;
};

// A completion routine that returns STATUS_MORE_PROCESSING_REQUIRED, which stops completion at
// this request, so it stays with the benchmark and can be reused by sendDirect.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Builds a bulk IN transfer block over the slot's buffer, allowing a short transfer, and submits
// it as an internal device control straight to the stack's device object. The completion routine
// is set for success, error and cancel alike, so the slot's event is signalled whatever the
// outcome.
void sendDirect(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, DirectRead& r)
{
    IoReuseIrp(r.irp, STATUS_SUCCESS);
    // Only the bulk-transfer part of the union is cleared, since that is the only part the block
    // uses.
    std::memset(static_cast<void*>(&r.urb), 0, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER));
    URB_BULK_OR_INTERRUPT_TRANSFER& t = r.urb.UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = pipe;
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = ULONG(r.buffer.size());
    t.TransferBufferMDL = r.mdl;
    KeClearEvent(&r.done);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &r.urb;
    IoSetCompletionRoutine(r.irp, signalDone, &r.done, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, r.irp);
}

// The baseline: the same reads without zelusb in the path, so there is no mode argument. The pipe
// handle is taken from the driver's extension, and the requests are sized for the stack's own
// device object.
void BM_DirectBulkRead(benchmark::State& state)
{
    Stack& stack = Stack::instance();
    const auto length = size_t(state.range(0));
    const auto inFlight = size_t(state.range(1));
    zelusb::DeviceExtension* ext = zelusb::extensionOf(IoGetAttachedDevice(stack.pdo));
    USBD_PIPE_HANDLE pipe = ext->Pipes[0].PipeHandle;
    std::vector<DirectRead> reads(inFlight);
    for (DirectRead& r : reads) {
        r.buffer.resize(length);
        r.irp = IoAllocateIrp(stack.pdo->StackSize, FALSE);
        r.mdl = IoAllocateMdl(r.buffer.data(), ULONG(length), FALSE, FALSE, nullptr);
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        sendDirect(stack.pdo, pipe, r);
    }
    size_t next = 0;
    for (auto _ : state) {
        KeWaitForSingleObject(&reads[next].done, Executive, KernelMode, FALSE, nullptr);
        sendDirect(stack.pdo, pipe, reads[next]);
        next = (next + 1) % inFlight;
    }
    for (DirectRead& r : reads) {
        KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
        IoFreeMdl(r.mdl);
        IoFreeIrp(r.irp);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

} // namespace

// Real time is used because the thread spends most of each read waiting for completions on other
// threads. Each product gives 2 x 3 x 3 = 18 runs here and 2 x 3 = 6 for the direct baseline.
BENCHMARK(BM_DeviceIoBulkRead)
    ->ArgNames({"bytes", "mode", "inflight"})
    ->ArgsProduct({{512, 0x80000}, {0, 1, 2}, {1, 2, 4}})
    ->UseRealTime();
BENCHMARK(BM_DriverBulkRead)
    ->ArgNames({"bytes", "mode", "inflight"})
    ->ArgsProduct({{512, 0x80000}, {0, 1, 2}, {1, 2, 4}})
    ->UseRealTime();
BENCHMARK(BM_DirectBulkRead)
    ->ArgNames({"bytes", "inflight"})
    ->ArgsProduct({{512, 0x80000}, {1, 2, 4}})
    ->UseRealTime();

BENCHMARK_MAIN();
