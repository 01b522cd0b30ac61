// The kernel and USB stack under the driver: one request round trip through a device's dispatch
// and completion, and one bulk IN request of 512 B and of 0x80000 B through the USB stack to a
// simulated device, beside the memcpy of the same bytes (the floor: the device's data reach the
// caller's buffer with one copy). Target: 0x80000 B costs at most 1.2 times its memcpy.
//
// Each floor is timed in turn with the work within every iteration (bench/floorratio.h): the
// round trip beside the same dispatch and completion routines called as plain functions, without
// the I/O manager (x_direct); the bulk request beside the memcpy of its bytes (x_memcpy). Small
// requests are timed in batches of 64; "_ns" counters give the floor's time per request.

#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/usbstack/usb.h"
#include "platform/usbstack/usbbus.h"
#include "sim/usbdevice.h"

#include "bench/floorratio.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace platform;

namespace {

NTSTATUS completeAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS keepRequest(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<int64_t*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The floor's dispatch routine: the status of completeAtOnce, without the I/O manager.
NTSTATUS statusAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

constexpr int kBatch = 64;

void BM_IrpRoundTrip(benchmark::State& state)
{
    PDRIVER_OBJECT driver = IoCreateDriverObject("bench");
    driver->MajorFunction[IRP_MJ_READ] = completeAtOnce;
    PDEVICE_OBJECT device;
    IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    PIRP irp = IoAllocateIrp(2, FALSE);
    int64_t completions = 0, direct = 0;
    // called through pointers the compiler cannot see through, as the I/O manager calls them
    PDRIVER_DISPATCH volatile dispatch = statusAtOnce;
    PIO_COMPLETION_ROUTINE volatile completion = keepRequest;
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] {
            for (int i = 0; i < kBatch; ++i) {
                IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
                IoSetNextIrpStackLocation(irp); // the caller's own location, then the device's
                IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                IoSetCompletionRoutine(irp, keepRequest, &completions, TRUE, TRUE, TRUE);
                benchmark::DoNotOptimize(IoCallDriver(device, irp));
            }
        });
        ratio.floor([&] {
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(dispatch(device, irp));
                benchmark::DoNotOptimize(completion(device, irp, &direct));
            }
        });
    }
    if (completions != int64_t(state.iterations()) * kBatch || direct != completions)
        state.SkipWithError("a request did not complete");
    ratio.report(state, "x_direct", kBatch);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    IoFreeIrp(irp);
    IoDeleteDevice(device);
    IoDeleteDriverObject(driver);
}
BENCHMARK(BM_IrpRoundTrip)->UseManualTime();

struct BulkRig
{
    PnpManager pnp;
    UsbBus bus{pnp};
    std::shared_ptr<sim::UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
    std::vector<uint8_t> source;

    explicit BulkRig(size_t bytes) : source(bytes)
    {
        for (size_t i = 0; i < bytes; ++i)
            source[i] = uint8_t(i * 13);
        bus.setInlineCompletion(true);
        sim::UsbDevice::tConfig c;
        c.endpoints = {{0x82, 2, 0, 0}};
        device = std::make_shared<sim::UsbDevice>(c);
        // the device streams: every IN transfer gets the whole source in one copy
        device->setInSource(0x82, [this](uint8_t* data, size_t length) {
            size_t n = length < source.size() ? length : source.size();
            std::memcpy(data, source.data(), n);
            return n;
        });
        pdo = bus.plug(device); // no function driver: the requests go to the device object itself
        std::vector<uint8_t> config = device->configurationDescriptor(0);
        const uint8_t* found = USBD_ParseConfigurationDescriptorEx(
            config.data(), ULONG(config.size()), config.data(), -1, 0, -1, -1, -1);
        USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
        URB* select = nullptr;
        USBD_CreateConfigurationRequestEx(config.data(), ULONG(config.size()), list, &select);
        IO_STATUS_BLOCK iosb;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr,
                                                 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = select;
        IoCallDriver(pdo, irp);
        pipe = pipeInformation(list[0].Interface, 0)->PipeHandle;
        ExFreePool(select);
    }
};

void BM_BulkIn(benchmark::State& state)
{
    const auto bytes = size_t(state.range(0));
    BulkRig rig(bytes);
    std::vector<uint8_t> buffer(bytes);
    PIRP irp = IoAllocateIrp(2, FALSE);
    PMDL mdl = IoAllocateMdl(buffer.data(), ULONG(bytes), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    URB urb;
    int64_t completions = 0;
    std::vector<uint8_t> copy(bytes);
    const int batch = bytes < 0x10000 ? kBatch : 1; // small requests timed in batches
    zelbench::FloorRatio ratio;
    for (auto _ : state) {
        ratio.work(state, [&] {
            for (int i = 0; i < batch; ++i) {
                std::memset(&urb, 0, sizeof(URB_BULK_OR_INTERRUPT_TRANSFER));
                URB_BULK_OR_INTERRUPT_TRANSFER& t = urb.UrbBulkOrInterruptTransfer;
                t.Hdr.Length = sizeof t;
                t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
                t.PipeHandle = rig.pipe;
                t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
                t.TransferBufferMDL = mdl;
                t.TransferBufferLength = ULONG(bytes);
                IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
                IoSetNextIrpStackLocation(irp);
                PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
                next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
                next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
                next->Parameters.Others.Argument1 = &urb;
                IoSetCompletionRoutine(irp, keepRequest, &completions, TRUE, TRUE, TRUE);
                IoCallDriver(rig.pdo, irp);
                benchmark::DoNotOptimize(buffer.data());
            }
        });
        // the floor: the device's bytes reach the caller's buffer with one copy
        ratio.floor([&] {
            for (int i = 0; i < batch; ++i) {
                std::memcpy(copy.data(), rig.source.data(), bytes);
                benchmark::DoNotOptimize(copy.data());
                benchmark::ClobberMemory();
            }
        });
    }
    ratio.report(state, "x_memcpy", batch);
    if (completions != int64_t(state.iterations()) * batch || urb.UrbBulkOrInterruptTransfer.TransferBufferLength != bytes
        || std::memcmp(buffer.data(), rig.source.data(), bytes) != 0)
        state.SkipWithError("transfer incomplete or wrong");
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(bytes));
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
}
BENCHMARK(BM_BulkIn)->Arg(512)->Arg(0x80000)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
