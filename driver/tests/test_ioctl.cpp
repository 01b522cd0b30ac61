// The I/O-control requests: length rules and statuses, reply layouts, pipe names and selection.

#include "driver/tests/driverharness.h"

#include "platform/deviceio/deviceio.h"

#include <gmock/gmock.h>

using namespace platform;
using namespace zeltest;
using namespace kusb;

namespace {

// Drives the driver's device-control dispatch with buffered requests and checks each one's status,
// information count and leading output bytes. control builds each request on one system buffer
// shared by input and output, waits on an event that the completion hook sets, and returns the
// results in a Reply. The table test sends its rows in order on one exclusive device handle, so a
// value that one row sets is read back by a later row. The other tests pin the 64-bit
// interface-information layout, pipe-name parsing, the refusal to select a configuration while a
// pipe is open, and the shared code and record helpers.
struct Reply
{
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
    std::vector<uint8_t> out;
};

// Sends a request straight to the driver's device object with a buffered system buffer, as the
// I/O manager builds it; the exact status and information come back.
Reply control(PDEVICE_OBJECT fdo, FILE_OBJECT* file, ULONG code, const std::vector<uint8_t>& in,
              size_t outLength)
{
    // Sized for the larger of the two lengths plus one guard byte, every byte set to 0xEE: with no
    // input and a 4-byte output the buffer is 5 bytes, and index 4 must still read 0xEE after
    // completion.
    std::vector<uint8_t> system(std::max(in.size(), outLength) + 1, 0xEE);
    std::copy(in.begin(), in.end(), system.begin());
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = ULONG(in.size());
    next->Parameters.DeviceIoControl.OutputBufferLength = ULONG(outLength);
    irp->AssociatedIrp.SystemBuffer = system.data();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The hook only signals the event; status and information are read from the IRP after the
    // wait, which is why it is freed last.
    irp->IoManagerCompletion = [](PIRP, PVOID context) {
        KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    };
    irp->IoManagerContext = &done;
    IoCallDriver(fdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Reply r;
    r.status = irp->IoStatus.Status;
    r.information = irp->IoStatus.Information;
    // Copies at most the requested output length, so a count larger than the buffer shows up only
    // in information and never reads past what the caller asked for.
    r.out.assign(system.begin(), system.begin() + std::ptrdiff_t(std::min(r.information, outLength)));
    EXPECT_EQ(system.back(), 0xEE) << "written past the system buffer";
    IoFreeIrp(irp);
    return r;
}

// Little-endian encoding of the 4-byte index and idle-time inputs: le32(9) is {9, 0, 0, 0}.
std::vector<uint8_t> le32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    kusbWriteLe32(b.data(), v);
    return b;
}

} // namespace

TEST_F(DriverTest, RequestLengthsAndStatuses)
{
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    TestFile device("", false); // exclusive
    ASSERT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &device.object), STATUS_SUCCESS);
    // Some codes refuse a short output with insufficient resources and others with invalid
    // parameter; each row pins which, and every refused row expects information 0.
    struct Case
    {
        ULONG code;
        std::vector<uint8_t> in;
        // Some codes answer a short output with a total size: interface descriptors report 37 to a
        // 4-byte output, which is one 9-byte interface descriptor plus four 7-byte endpoint
        // descriptors, and interface information reports 120 to a 2-byte output.
        size_t out;
        NTSTATUS status;
        size_t information;
        std::vector<uint8_t> reply; // the first bytes of the output, when given
    } cases[] = {
        {IOCTL_KUSB_GET_DRIVER_VERSION, {}, 4, STATUS_SUCCESS, 4, {0x47, 0x04, 0, 0}}, // 1095
        {IOCTL_KUSB_GET_DRIVER_VERSION, {}, 3, STATUS_INSUFFICIENT_RESOURCES, 0, {}},
        {IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS, {}, 4, STATUS_SUCCESS, 4, {37, 0, 0, 0}},
        {IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS, {}, 3, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS, {}, 37, STATUS_SUCCESS, 37, {9, 4, 0, 0, 4, 0xFF, 0, 0, 1, 7, 5, 0x82, 0, 0, 2, 0}},
        {IOCTL_KUSB_GET_INTERFACE_INFORMATION, {}, 2, STATUS_SUCCESS, 2, {120, 0}},
        {IOCTL_KUSB_GET_INTERFACE_INFORMATION, {}, 1, STATUS_INSUFFICIENT_RESOURCES, 0, {}},
        {IOCTL_KUSB_GET_INTERFACE_INFORMATION, {}, 120, STATUS_SUCCESS, 120, {120, 0, 0, 0, 0xFF, 0, 0, 0}},
        {IOCTL_KUSB_GET_STRING, {2}, 1, STATUS_SUCCESS, 1, {'C'}}, // no terminator
        {IOCTL_KUSB_GET_STRING, {2}, 10, STATUS_SUCCESS, 7, {'C', 'a', 'm', 'e', 'r', 'a', 0}},
        {IOCTL_KUSB_GET_STRING, {}, 10, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_GET_BUSY, {}, 1, STATUS_SUCCESS, 1, {1}}, // the exclusive handle is open
        {IOCTL_KUSB_GET_BUSY, {}, 2, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_GET_DEVICE_DESCRIPTOR, {}, 18, STATUS_SUCCESS, 18, {18, 1}},
        {IOCTL_KUSB_GET_DEVICE_DESCRIPTOR, {}, 17, STATUS_INSUFFICIENT_RESOURCES, 0, {}},
        {IOCTL_KUSB_GET_CONFIGURATION_HEADER, le32(0), 9, STATUS_SUCCESS, 9, {9, 2}},
        {IOCTL_KUSB_GET_CONFIGURATION_HEADER, le32(1), 9, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_GET_CONFIGURATION_HEADER, {0, 0, 0}, 9, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR, {}, 8, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_SET_QUEUE_MODE, {3}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_SET_QUEUE_MODE, {2, 0}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_SELECT_CONFIGURATION, {1, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_SELECT_CONFIGURATION, {0, 0}, 0, STATUS_INVALID_PARAMETER, 0, {}},
        {IOCTL_KUSB_RESET_PIPE, {}, 0, STATUS_INVALID_PARAMETER, 0, {}}, // a device handle
        {IOCTL_KUSB_IDLE_TIME, le32(9), 4, STATUS_SUCCESS, 4, {9, 0, 0, 0}},
        {IOCTL_KUSB_IDLE_TIME, {}, 4, STATUS_SUCCESS, 4, {9, 0, 0, 0}},
        {IOCTL_KUSB_IDLE_TIME, le32(7), 3, STATUS_INVALID_PARAMETER, 0, {}}, // set, then refused
        {IOCTL_KUSB_IDLE_TIME, {}, 4, STATUS_SUCCESS, 4, {7, 0, 0, 0}},
        {IOCTL_KUSB_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0, {}},
        {0x22FFFC, {}, 0, STATUS_INVALID_PARAMETER, 0, {}},
    };
    // Order matters for the idle-time rows: le32(9) stores and returns 9, an empty input reads 9
    // back, le32(7) with a 3-byte output is refused yet stored, and the read after it returns 7.
    for (const Case& c : cases) {
        Reply r = control(fdo, &device.object, c.code, c.in, c.out);
        EXPECT_EQ(r.status, c.status) << std::hex << c.code << " in " << c.in.size() << " out " << c.out;
        EXPECT_EQ(r.information, c.information) << std::hex << c.code << " out " << std::dec << c.out;
        if (!c.reply.empty()) {
            // Checked first so that the slice below stays inside r.out; a failure here ends the
            // whole test, not only this row.
            ASSERT_GE(r.out.size(), c.reply.size()) << std::hex << c.code;
            EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + std::ptrdiff_t(c.reply.size())), c.reply)
                << std::hex << c.code << " out " << std::dec << c.out;
        }
    }
    EXPECT_TRUE(extOf(pdo)->Configured); // the refused selections kept the interface
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &device.object), STATUS_SUCCESS);
}

// Calls the builder directly. It writes 24 header bytes, with the interface handle as 64 bits at
// offset 8 and the pipe count at 16, then 24 bytes per pipe, so four pipes make 24 + 4 × 24 = 120.
TEST_F(DriverTest, InterfaceInformationIsTheStacksSixtyFourBitLayout)
{
    PDEVICE_OBJECT pdo = plug(camera());
    zelusb::DeviceExtension* ext = extOf(pdo);
    std::vector<uint8_t> out(120);
    ASSERT_EQ(zelusb::BuildInterfaceInformation(ext, out.data(), ULONG(out.size())), 120u);
    EXPECT_EQ(kusbReadLe32(out.data() + 16), 4u);
    EXPECT_EQ(kusbReadLe64(out.data() + 8), uint64_t(reinterpret_cast<uintptr_t>(ext->InterfaceInformation->InterfaceHandle)));
    for (ULONG i = 0; i < 4; ++i) {
        // Pipe record i starts at 24 + 24 × i and holds a 16-bit value at 0, the endpoint address
        // at 2, the pipe type at 4, the 64-bit pipe handle at 8 and a 32-bit value at 16.
        const uint8_t* p = out.data() + 24 + 24 * i;
        const USBD_PIPE_INFORMATION* info = pipeInformation(ext->InterfaceInformation, i);
        EXPECT_EQ(readLe16(p), 512);
        EXPECT_EQ(p[2], info->EndpointAddress);
        EXPECT_EQ(kusbReadLe32(p + 4), ULONG(UsbdPipeTypeBulk));
        EXPECT_EQ(kusbReadLe64(p + 8), uint64_t(reinterpret_cast<uintptr_t>(info->PipeHandle)));
        EXPECT_EQ(kusbReadLe32(p + 16), 0x344000u);
    }
    EXPECT_EQ(out[24 + 24 * 3 + 2], 0x08);
}

// Adds endpoints 0x07 and 0xE7 so that names ending in them resolve. A create reads the name's
// last two characters as hex in either case, and a character that is not a hex digit counts as 0,
// so "x7" opens 0x07 and "xy" opens the address-0 entry.
TEST_F(DriverTest, PipeNamesSpellTheEndpointInTheirLastTwoCharacters)
{
    sim::UsbDevice::tConfig config = cameraConfig();
    config.endpoints.push_back({0x07, 2, 512, 0});
    config.endpoints.push_back({0xE7, 2, 512, 0});
    PDEVICE_OBJECT pdo = plug(std::make_shared<RawStringDevice>(config));
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    struct Case
    {
        const char* name;
        int address; // -1: none
    } cases[] = {{"\\PIPE00", 0x00}, {"\\PIPExy", 0x00}, {"\\PIPEx7", 0x07}, {"\\PIPEE7", 0xE7},
                 {"\\PIPEe7", 0xE7}, {"\\PIPE82", 0x82}, {"\\PIPE99", -1},   {"7", -1}};
    // Each name is opened, refused with access denied on a second open, and then closed, so every
    // row starts with no pipe open; a one-character name, or an address with no endpoint, is
    // refused with invalid parameter.
    for (const Case& c : cases) {
        TestFile file(c.name);
        NTSTATUS status = sendRequest(fdo, IRP_MJ_CREATE, 0, &file.object);
        if (c.address < 0) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.name;
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << c.name;
        auto* pipe = static_cast<zelusb::PipeEntry*>(file.object.FsContext);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->EndpointAddress, c.address) << c.name;
        // Address 0 maps to the entry one past the endpoint pipes, Pipes[NumberOfPipes].
        if (c.address == 0) {
            EXPECT_EQ(pipe, &ext->Pipes[ext->NumberOfPipes]) << c.name; // the default entry
        }
        TestFile again(c.name);
        EXPECT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &again.object), STATUS_ACCESS_DENIED) << c.name;
        EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &file.object), STATUS_SUCCESS);
    }
    EXPECT_EQ(ext->OpenPipeCount, 0);
}

TEST_F(DriverTest, SelectionIsRefusedWhilePipesAreOpen)
{
    PDEVICE_OBJECT pdo = plug(camera());
    PDEVICE_OBJECT fdo = fdoOf(pdo);
    zelusb::DeviceExtension* ext = extOf(pdo);
    TestFile device("", true), pipe("\\PIPE82");
    ASSERT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &device.object), STATUS_SUCCESS);
    ASSERT_EQ(sendRequest(fdo, IRP_MJ_CREATE, 0, &pipe.object), STATUS_SUCCESS);
    PVOID handle = ext->ConfigurationHandle;
    EXPECT_EQ(control(fdo, &device.object, IOCTL_KUSB_SELECT_CONFIGURATION, {0, 0, 0}, 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(ext->ConfigurationHandle, handle);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &pipe.object), STATUS_SUCCESS);
    EXPECT_EQ(control(fdo, &device.object, IOCTL_KUSB_SELECT_CONFIGURATION, {0, 0, 0}, 0).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(ext->Configured);
    EXPECT_EQ(sendRequest(fdo, IRP_MJ_CLOSE, 0, &device.object), STATUS_SUCCESS);
}

TEST(DriverContract, CodesAndRecordLayout)
{
    EXPECT_EQ(kusbIoctlFromGeneric(4), kusbIoctlFromGeneric(5));
    EXPECT_EQ(kusbIoctlFromGeneric(10), 0u);
    EXPECT_EQ(kusbIoctlFromGeneric(17), 0x228036u);
    EXPECT_EQ(kusbPipeName(0x82), "\\PIPE82");
    EXPECT_TRUE(kusbVersionAccepted(1099));
    EXPECT_FALSE(kusbVersionAccepted(1100));
    KusbDriverTransferRecord r;
    r.setTransferId(0x01020304);
    r.setCompletionTime(0x1122334455667788ull);
    r.setErrorCode(1460);
    // Fields are little-endian at fixed offsets: the id 0x01020304 puts 0x04 at byte 36 and 0x01
    // at byte 39, the time fills bytes 24 to 31, and the error code starts at byte 12.
    EXPECT_EQ(r.bytes[36], 0x04);
    EXPECT_EQ(r.bytes[39], 0x01);
    EXPECT_EQ(r.bytes[24], 0x88);
    EXPECT_EQ(r.bytes[31], 0x11);
    EXPECT_EQ(r.bytes[12], 1460 & 0xFF);
    // Request type 0xC0 has the direction bit set, so isIn is true, and (0xC0 >> 5) & 3 = 2 gives
    // the type; the bytes 0x34, 0x12 make wValue 0x1234.
    KusbSetupPacket p = KusbSetupPacket::read(std::array<uint8_t, 8>{0xC0, 0xB1, 0x34, 0x12, 0x78, 0x56, 6, 0}.data());
    EXPECT_EQ(p.wValue, 0x1234);
    EXPECT_EQ(p.wIndex, 0x5678);
    EXPECT_TRUE(p.isIn());
    EXPECT_EQ(p.type(), 2u);
}
