// The device I/O calls: one overlapped read and one buffered I/O control of 40 bytes through a
// handle to a driver that completes at once (the fixed cost every transfer and its record request
// pay above the driver), beside the bare request round trip of the kernel benchmark.

#include "platform/deviceio/deviceio.h"

#include <benchmark/benchmark.h>

#include <array>

using namespace platform;

namespace {

NTSTATUS completeAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 40;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

struct Rig
{
    PDRIVER_OBJECT driver = IoCreateDriverObject("benchio");
    PDEVICE_OBJECT device = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    Rig()
    {
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL})
            driver->MajorFunction[major] = completeAtOnce;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        ioRegisterDeviceName("\\\\.\\BENCHIO", device);
        handle = createFile("\\\\.\\BENCHIO\\PIPE82", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED);
    }
    ~Rig()
    {
        closeHandle(handle);
        IoDeleteDevice(device);
        IoDeleteDriverObject(driver);
    }
};

void BM_OverlappedRead(benchmark::State& state)
{
    Rig rig;
    HANDLE event = createEvent(true, true);
    std::array<uint8_t, 512> buffer{};
    OVERLAPPED ov;
    ov.hEvent = event;
    for (auto _ : state) {
        DWORD bytes = 0;
        if (!readFile(rig.handle, buffer.data(), DWORD(buffer.size()), &bytes, &ov)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
    closeHandle(event);
}
BENCHMARK(BM_OverlappedRead);

void BM_BufferedIoControl(benchmark::State& state)
{
    Rig rig;
    std::array<uint8_t, 40> buffer{};
    for (auto _ : state) {
        DWORD bytes = 0;
        if (!deviceIoControl(rig.handle, 0x22C018, buffer.data(), 40, buffer.data(), 40, &bytes, nullptr)) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_BufferedIoControl);

} // namespace

BENCHMARK_MAIN();
