// The USB stack stand-in driven through a small function driver, with sim::UsbDevice on the bus.

#include "platform/deviceinterfacetable.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/usbstack/usbbus.h"
#include "sim/usbdevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Pool tag for every allocation the test driver makes. The tests expect poolLiveCount(kWdmTag) to
// drop to zero once the stack is removed, so each block allocated with this tag must be freed by
// the time IRP_MN_REMOVE_DEVICE has been handled.
constexpr ULONG kWdmTag = 0x206D6457; // 'Wdm '
// Interface class that testAddDevice registers for each device. interfaceEnabled looks up the
// enabled interfaces of this class only.
const Guid kClass = *Guid::parse("{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");

// ---- a minimal function driver: interface, start with descriptor and selection, removal

std::mutex g_minorLock;
// Minor codes of every PnP IRP that testPnp receives, in arrival order. Rig's constructor clears
// it, and every read and write happens under g_minorLock.
std::vector<UCHAR> g_minors;

// Device extension of the test driver's device object; IoCreateDevice sizes it with sizeof(Ext).
// Rig::ext() reaches it through the top of the stack above the PDO.
struct Ext
{
    PDEVICE_OBJECT self;
    // Device that was on top of the stack before this one attached. Every IRP and URB this driver
    // passes on goes here.
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    // Symbolic link name filled in by IoRegisterDeviceInterface. It is used to enable and disable
    // the interface, and freeResources frees it.
    UNICODE_STRING link;
    // The 18-byte device descriptor read at start. It is kept until removal so that tests can
    // inspect it.
    uint8_t* deviceDescriptor;
    // Pool copy of the selected interface's information, including the pipe handles. Rig::pipe
    // searches it by endpoint address.
    USBD_INTERFACE_INFORMATION* iface;
    // Set by whichever of surprise removal or removal comes first. When both arrive, the interface
    // is disabled only once.
    bool removed;
};

// Builds an internal device-control IRP carrying the URB and sends it to the lower device. If the
// lower driver pends, it blocks on the IRP's event and then takes the final status from iosb.
NTSTATUS submitUrbSync(Ext* ext, URB* urb)
{
    // The event and the status block live on this stack frame. Waiting whenever STATUS_PENDING
    // comes back keeps the frame alive until the IRP has completed into them.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->lower, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The URB travels in Argument1 of the lower driver's stack location. Rig::sendTo and the
    // isochronous test put it in the same slot.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// Completion routine for forwardSync. It wakes the waiting thread and returns
// STATUS_MORE_PROCESSING_REQUIRED, which stops completion here. The IRP then stays with this
// driver, and testPnp must complete it itself.
NTSTATUS signalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the current IRP down with the same parameters and waits for it to come back. It is used
// for start, so that the devices below have started before startDevice talks to the device.
NTSTATUS forwardSync(Ext* ext, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE arguments run the routine on success, on error and on cancel. The event is
    // therefore set on every outcome, and the wait below cannot miss it.
    IoSetCompletionRoutine(irp, signalAndKeep, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Reads the device descriptor, then the configuration descriptor. It then finds an interface at
// alternate setting 0 with class 0xFF and selects the configuration for that interface alone. On
// success, it keeps a copy of the interface information with its pipe handles in ext->iface. Any
// failure along the way becomes the returned status.
NTSTATUS startDevice(Ext* ext)
{
    // One URB serves both descriptor requests. Selection uses the separate URB built by
    // USBD_CreateConfigurationRequestEx.
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kWdmTag));
    ext->deviceDescriptor = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 18, kWdmTag));
    // Descriptor index 0 and language 0 request the device descriptor. Its standard length of 18
    // is what DescriptorsComeFromTheDevice finds in d[0].
    UsbBuildGetDescriptorRequest(urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, ext->deviceDescriptor, nullptr, 18, nullptr);
    NTSTATUS status = submitUrbSync(ext, urb);
    auto* config = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 4096, kWdmTag));
    ULONG configLength = 0;
    if (NT_SUCCESS(status)) {
        UsbBuildGetDescriptorRequest(urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr, 4096,
                                     nullptr);
        status = submitUrbSync(ext, urb);
        // After the request, TransferBufferLength holds the bytes the device actually returned.
        // configLength is therefore the descriptor's real length, not the 4096-byte buffer size,
        // and parsing stays within it.
        configLength = urb->UrbControlDescriptorRequest.TransferBufferLength;
    }
    // The descriptor URB is freed on every path before selection starts.
    ExFreePoolWithTag(urb, kWdmTag);
    if (NT_SUCCESS(status)) {
        // The -1 arguments leave interface number, subclass and protocol unconstrained. If no
        // interface matches, found is null and start fails below with STATUS_INVALID_PARAMETER.
        const uint8_t* found =
            USBD_ParseConfigurationDescriptorEx(config, configLength, config, -1, 0, 0xFF, -1, -1);
        // The list ends with an entry whose Interface is null. After the select request,
        // list[0].Interface points into the select URB, where the bus has written the pipe
        // handles.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
        URB* select = nullptr;
        status = found ? USBD_CreateConfigurationRequestEx(config, configLength, list, &select)
                       : STATUS_INVALID_PARAMETER;
        if (NT_SUCCESS(status)) {
            status = submitUrbSync(ext, select);
            if (NT_SUCCESS(status)) {
                // The interface information lives inside select, which is freed two lines further
                // on. It is copied, Length bytes, into its own tagged block that outlives the
                // request.
                ext->iface = static_cast<USBD_INTERFACE_INFORMATION*>(
                    ExAllocatePoolWithTag(NonPagedPool, list[0].Interface->Length, kWdmTag));
                std::memcpy(ext->iface, list[0].Interface, list[0].Interface->Length);
            }
            ExFreePool(select);
        }
    }
    // The configuration buffer is only needed for parsing and for building the select request, so
    // it is freed on every path.
    ExFreePoolWithTag(config, kWdmTag);
    return status;
}

// Frees the descriptor copy, the interface copy and the link name, and resets the pointers to
// null. It runs during removal, after which the tests expect no tagged pool block to remain.
void freeResources(Ext* ext)
{
    if (ext->deviceDescriptor)
        ExFreePoolWithTag(ext->deviceDescriptor, kWdmTag);
    if (ext->iface)
        ExFreePoolWithTag(ext->iface, kWdmTag);
    ext->deviceDescriptor = nullptr;
    ext->iface = nullptr;
    RtlFreeUnicodeString(&ext->link);
}

// Records every minor code, then handles start, surprise removal and removal itself. Every other
// minor code is passed down unchanged, so the bus's PDO gives the answer.
NTSTATUS testPnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<Ext*>(device->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    {
        std::lock_guard<std::mutex> g(g_minorLock);
        g_minors.push_back(minor);
    }
    switch (minor) {
    // Start completes on the way up. The devices below start first through forwardSync, then
    // startDevice reads descriptors and selects the configuration. Since signalAndKeep kept the
    // IRP, this branch completes it with the combined status.
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = forwardSync(ext, irp);
        if (NT_SUCCESS(status))
            status = startDevice(ext);
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Surprise removal disables the interface at once, so interfaceEnabled reads false while
    // handles are still open. Resources stay, because the stack can live on until the last handle
    // closes and removal arrives.
    case IRP_MN_SURPRISE_REMOVAL:
        if (!ext->removed)
            IoSetDeviceInterfaceState(&ext->link, FALSE);
        ext->removed = true;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    // Removal passes the IRP down first, then frees resources and detaches from the lower device.
    // IoDeleteDevice comes last, because it deletes ext along with the device object.
    case IRP_MN_REMOVE_DEVICE: {
        if (!ext->removed)
            IoSetDeviceInterfaceState(&ext->link, FALSE);
        ext->removed = true;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->lower, irp);
        freeResources(ext);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
}

// Power and internal device-control IRPs go to the lower device untouched. This includes every URB
// the tests send through Rig::send.
NTSTATUS testPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(static_cast<Ext*>(device->DeviceExtension)->lower, irp);
}

// Creates the device object with an Ext extension, registers and enables the interface right away,
// and attaches above the PDO. If registration fails, the new device object is deleted and nothing
// is attached.
NTSTATUS testAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<Ext*>(device->DeviceExtension);
    ext->self = device;
    ext->pdo = pdo;
    status = IoRegisterDeviceInterface(pdo, &kClass, nullptr, &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // The interface is enabled here, before start. That is why interfaceEnabled already reads true
    // once plug has returned.
    IoSetDeviceInterfaceState(&ext->link, TRUE);
    device->Flags |= DO_DIRECT_IO;
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Entry point that Rig hands to pnp.loadDriver. It routes PnP, power and internal device control
// to this driver and makes testAddDevice the AddDevice routine.
NTSTATUS testDriverEntry(PDRIVER_OBJECT driver, UNICODE_STRING*)
{
    driver->MajorFunction[IRP_MJ_PNP] = testPnp;
    driver->MajorFunction[IRP_MJ_POWER] = testPassDown;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = testPassDown;
    driver->DriverExtension->AddDevice = testAddDevice;
    return STATUS_SUCCESS;
}

// ---- requests from the test to the top of the stack

struct Sent
{
    // Notification event set by sentCompletion. It stays signalled once set, so finished() and
    // wait() both see the result afterwards.
    KEVENT done;
    // Stays STATUS_PENDING until completion copies the IRP's final status.
    NTSTATUS status = STATUS_PENDING;
    // Hash of the thread that ran the completion. CompletesOnTheBusThreadOrInline compares it with
    // the test thread's hash.
    uint64_t thread = 0;
    // sentCompletion overwrites this with the IRQL current at completion.
    KIRQL irql = 0xFF;
    // The device's words for why it failed, as the request carries them when it completes.
    std::string failure;
    Sent() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    bool finished() { return KeReadStateEvent(&done) != 0; }
    NTSTATUS wait()
    {
        LARGE_INTEGER tenSeconds;
        // A negative value is a relative timeout in 100 ns units: 100000000 × 100 ns = 10 s. On
        // timeout, wait() returns STATUS_PENDING, so a hung request fails the expectation instead
        // of blocking the test.
        tenSeconds.QuadPart = -100000000;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &tenSeconds) != STATUS_SUCCESS)
            return STATUS_PENDING;
        return status;
    }
};

// Turns the thread id into a uint64_t for Sent::thread. The same thread always gives the same
// value.
uint64_t threadHash() { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

// Runs as the IRP's IoManagerCompletion. It copies status, thread, IRQL and failure text, then
// frees the IRP, and sets the event last so a waiter reads fields that are already written.
// Because the IRP is freed here, a PIRP returned by Rig::send may be used, for example with
// IoCancelIrp, only while it has not completed.
void sentCompletion(PIRP irp, PVOID context)
{
    auto* s = static_cast<Sent*>(context);
    s->status = irp->IoStatus.Status;
    s->thread = threadHash();
    s->irql = KeGetCurrentIrql();
    s->failure = irp->FailureText;
    IoFreeIrp(irp);
    KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
}

// A PnP manager with the test driver loaded, a UsbBus, and one simulated device plugged in. pdo is
// the bus's PDO for that device, and plugStatus is what plug reported.
struct Rig
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    std::shared_ptr<sim::UsbDevice> device;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS plugStatus = STATUS_PENDING;

    // The device plugged: bulk IN 0x82 and bulk OUT 0x02.
    static sim::UsbDevice::tConfig config(eUsbSpeed speed = eUsbSpeed::HIGH)
    {
        sim::UsbDevice::tConfig c;
        c.speed = speed;
        // The device descriptor carries this product id at offset 10, which
        // DescriptorsComeFromTheDevice checks.
        c.productId = 0x0B12;
        // Served as string descriptor 3. Four UTF-16 characters plus the 2-byte header make 10
        // bytes, the length that test expects.
        c.serialNumber = "4711";
        c.endpoints = {{0x82, 2, 0, 0}, {0x02, 2, 0, 0}};
        return c;
    }

    // `model`: a device of the test's own (made from config()), else a plain one.
    explicit Rig(eUsbSpeed speed = eUsbSpeed::HIGH, bool inlineCompletion = false,
                 std::shared_ptr<sim::UsbDevice> model = nullptr)
    {
        {
            // Clearing the list here means each test sees only the PnP minor codes of its own rig.
            std::lock_guard<std::mutex> g(g_minorLock);
            g_minors.clear();
        }
        // The driver is loaded before the device is plugged, so its stack gets the test driver
        // above the PDO. Without a driver, requests go straight to the PDO, as in the isochronous
        // test.
        EXPECT_EQ(pnp.loadDriver(testDriverEntry, "zeltest"), STATUS_SUCCESS);
        bus = std::make_unique<UsbBus>(pnp);
        bus->setInlineCompletion(inlineCompletion);
        device = model ? std::move(model) : std::make_shared<sim::UsbDevice>(config(speed));
        // Plugging builds the stack and starts it. plugStatus receives the outcome of that start.
        pdo = bus->plug(device, &plugStatus);
    }
    ~Rig()
    {
        bus.reset(); // unplugs what is left
    }
    // The top of the stack is the test driver's device object, so its extension is an Ext. This
    // holds only until removal deletes that device object.
    Ext* ext() { return static_cast<Ext*>(IoGetAttachedDevice(pdo)->DeviceExtension); }
    // Linear search of the selected interface for an endpoint address. It returns nullptr if the
    // address is absent, and it needs a start that succeeded, so that iface is set.
    USBD_PIPE_HANDLE pipe(uint8_t address)
    {
        USBD_INTERFACE_INFORMATION* info = ext()->iface;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i)
            if (pipeInformation(info, i)->EndpointAddress == address)
                return pipeInformation(info, i)->PipeHandle;
        return nullptr;
    }
    PIRP send(URB* urb, Sent* sent, NTSTATUS* returned = nullptr, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
              PVOID argument2 = nullptr)
    {
        // Returns the IRP so a test can cancel it. The pointer is valid only until sentCompletion
        // frees the IRP.
        return sendTo(pdo, urb, sent, returned, code, argument2);
    }
    // A request object that still carries the words of an earlier failure, sent again.
    PIRP sendAgain(URB* urb, Sent* sent, const std::string& earlierWords)
    {
        return sendTo(pdo, urb, sent, nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr, &earlierWords);
    }
    // To the stack of another device plugged on the bus.
    static PIRP sendTo(PDEVICE_OBJECT target, URB* urb, Sent* sent, NTSTATUS* returned = nullptr,
                       ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB, PVOID argument2 = nullptr,
                       const std::string* earlierWords = nullptr)
    {
        // The IRP is sized for the top device's stack. It is filled in for the top device's own
        // stack location, as an I/O manager would before calling down.
        PDEVICE_OBJECT top = IoGetAttachedDevice(target);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // Preloading FailureText lets a test check whether the stack clears old failure text or
        // carries it through.
        if (earlierWords)
            irp->FailureText = *earlierWords;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = urb;
        // Argument2 carries the buffer size for IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME. It is null
        // for URBs.
        next->Parameters.Others.Argument2 = argument2;
        irp->IoManagerCompletion = sentCompletion;
        irp->IoManagerContext = sent;
        // The return value is STATUS_PENDING when completion comes later on the bus thread. With
        // inline completion it is the final status, as CompletesOnTheBusThreadOrInline checks.
        NTSTATUS status = IoCallDriver(top, irp);
        if (returned)
            *returned = status;
        return irp;
    }
};

// Zeroes the whole URB, so every field not set here starts at 0. Without shortOk, a short packet
// fails the transfer (the "short packet refused" case). The stack writes the bytes actually moved
// back into TransferBufferLength.
void buildBulk(URB* urb, USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length, bool shortOk = true)
{
    std::memset(urb, 0, sizeof(URB));
    URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof t;
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = pipe;
    t.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN : 0) | (shortOk ? USBD_SHORT_TRANSFER_OK : 0);
    t.TransferBuffer = buffer;
    t.TransferBufferLength = length;
}

// A vendor or class request of the given function (index 7).
void buildVendor(URB* urb, USHORT function, bool in, UCHAR request, USHORT value, void* buffer, ULONG length)
{
    std::memset(urb, 0, sizeof(URB));
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST& c = urb->UrbControlVendorClassRequest;
    c.Hdr.Length = sizeof c;
    c.Hdr.Function = function;
    // Under the USB bmRequestType layout, this flag sets bit 7. The vendor test expects 0xC0 for
    // IN and 0x40 for OUT requests to the device.
    c.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    c.Request = request;
    c.Value = value;
    c.Index = 7;
    c.TransferBuffer = buffer;
    c.TransferBufferLength = length;
}

// Byte i is seed + 7·i modulo 256. For seed 1 that gives 1, 8, 15, …, and i = 37 wraps to 4.
// Different seeds keep queued blocks distinguishable in the buffer.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

// An enabled interface path for an instance starts with \\?\, then the instance path with each
// backslash turned into '#', then '#'. For example, USB\X\1 gives \\?\USB#X#1#. The trailing '#'
// keeps instance 1 from matching instance 10, and rfind(prefix, 0) == 0 tests for that start.
bool interfaceEnabled(const std::string& instancePath)
{
    std::string prefix = instancePath;
    std::replace(prefix.begin(), prefix.end(), '\\', '#');
    prefix = "\\\\?\\" + prefix + "#";
    for (const std::string& p : DeviceInterfaceTable::instance().enabledInterfaces(kClass))
        if (p.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(UsbStack, PlugStartUnplugRemovesAfterTheLastHandleAndFreesThePool)
{
    // With no open handle, unplugging sends surprise removal and then removal at once. With one
    // handle, removal waits for closeHandle, but the interface is disabled already at surprise
    // removal.
    for (int handles : {0, 1}) {
        SCOPED_TRACE(handles);
        // Compared after the rig is gone, so every device object created for the test must have
        // been deleted.
        const int64_t devicesBefore = liveDeviceObjects();
        {
            Rig rig;
            ASSERT_EQ(rig.plugStatus, STATUS_SUCCESS);
            EXPECT_TRUE(interfaceEnabled(rig.pdo->InstancePath));
            EXPECT_GT(poolLiveCount(kWdmTag), 0);
            // A value of 1 shows that the select request built in startDevice reached the device.
            EXPECT_EQ(rig.device->configurationValue(), 1);
            for (int i = 0; i < handles; ++i)
                rig.pnp.openHandle(rig.pdo);
            PDEVICE_OBJECT pdo = rig.pdo;
            std::string instance = pdo->InstancePath;
            rig.bus->unplug(pdo);
            {
                std::lock_guard<std::mutex> g(g_minorLock);
                std::vector<UCHAR> expected = {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL};
                if (handles == 0)
                    expected.push_back(IRP_MN_REMOVE_DEVICE);
                EXPECT_EQ(g_minors, expected);
            }
            EXPECT_FALSE(interfaceEnabled(instance));
            if (handles) {
                // The open handle keeps the stack alive after unplugging until it is closed.
                EXPECT_TRUE(rig.pnp.hasStack(pdo));
                for (int i = 0; i < handles; ++i)
                    rig.pnp.closeHandle(pdo);
                std::lock_guard<std::mutex> g(g_minorLock);
                EXPECT_EQ(g_minors.back(), IRP_MN_REMOVE_DEVICE);
            }
            EXPECT_FALSE(rig.pnp.hasStack(pdo));
            // Zero means freeResources and startDevice left no tagged block behind.
            EXPECT_EQ(poolLiveCount(kWdmTag), 0);
        }
        EXPECT_EQ(liveDeviceObjects(), devicesBefore);
    }
}

TEST(UsbStack, BulkInEndsAtShortPacketOrFullBuffer)
{
    struct tCase
    {
        const char* name;
        eUsbSpeed speed;
        std::vector<size_t> blocks; // queued on 0x82, in order
        ULONG length;
        bool shortOk;
        NTSTATUS status;
        ULONG transferred;
    };
    // The high-speed bulk packet size is 512 (see DescriptorsComeFromTheDevice). Block 512 is a
    // full packet, so the transfer runs on into the 100-byte block, whose short packet ends it at
    // 612. At full speed, 64-byte packets make 128 two full packets, so 10 more give 138. At high
    // speed, 128 is short and ends at once. A 1024-byte packet into 700 bytes of room fills all
    // 700 and fails.
    const tCase cases[] = {
        {"short packet, short OK", eUsbSpeed::HIGH, {700}, 1000, true, STATUS_SUCCESS, 700},
        {"short packet refused", eUsbSpeed::HIGH, {700}, 1000, false, STATUS_UNSUCCESSFUL, 700},
        {"exact", eUsbSpeed::HIGH, {1024}, 1024, true, STATUS_SUCCESS, 1024},
        {"full packets go on into the next block", eUsbSpeed::HIGH, {512, 100}, 1000, true, STATUS_SUCCESS, 612},
        {"full speed: 64-byte packets", eUsbSpeed::FULL, {128, 10}, 1000, true, STATUS_SUCCESS, 138},
        {"high speed: 128 is a short packet", eUsbSpeed::HIGH, {128, 10}, 1000, true, STATUS_SUCCESS, 128},
        {"packet larger than the room left", eUsbSpeed::HIGH, {1024}, 700, true, STATUS_UNSUCCESSFUL, 700},
        {"zero-length packet", eUsbSpeed::HIGH, {0}, 512, true, STATUS_SUCCESS, 0},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.speed);
        std::vector<uint8_t> expected;
        uint8_t seed = 1;
        for (size_t n : c.blocks) {
            std::vector<uint8_t> block = pattern(n, seed++);
            expected.insert(expected.end(), block.begin(), block.end());
            rig.device->queueIn(0x82, block);
        }
        // Filling with 0xEE shows whether the stack wrote past the transferred count. The check
        // after the loop reads the byte just beyond it.
        std::vector<uint8_t> buffer(c.length, 0xEE);
        URB urb;
        buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), c.length, c.shortOk);
        Sent sent;
        rig.send(&urb, &sent);
        EXPECT_EQ(sent.wait(), c.status);
        EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, c.transferred);
        // Only the transferred bytes are compared. The pattern data beyond that count was never
        // meant to arrive.
        expected.resize(c.transferred);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        if (c.transferred < c.length) {
            EXPECT_EQ(buffer[c.transferred], 0xEE);
        }
    }
}

TEST(UsbStack, BulkInWaitsForDataThatComesLater)
{
    Rig rig;
    std::vector<uint8_t> buffer(2048);
    URB urb;
    buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), 2048);
    Sent sent;
    rig.send(&urb, &sent);
    // waitIdle lets the bus thread act on the request first. That way, not finished really means
    // the transfer is waiting for data.
    rig.bus->waitIdle();
    EXPECT_FALSE(sent.finished());
    // 1024 bytes are two full 512-byte packets, so they leave the transfer running. The 5-byte
    // block that follows is short and ends it at 1024 + 5 = 1029.
    rig.device->queueIn(0x82, pattern(1024, 3)); // whole packets: the transfer goes on
    rig.bus->waitIdle();
    EXPECT_FALSE(sent.finished());
    rig.device->queueIn(0x82, pattern(5, 4));
    EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 1029u);
    EXPECT_EQ(buffer[1024], pattern(5, 4)[0]);
}

TEST(UsbStack, StallFailsUntilResetPipe)
{
    Rig rig;
    // Both attempts fail with a stall, so the endpoint stays halted after the first failure until
    // the pipe is reset.
    rig.device->stallNext(0x82);
    std::vector<uint8_t> buffer(512);
    for (int attempt = 0; attempt < 2; ++attempt) {
        URB urb;
        buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), 512);
        Sent sent;
        rig.send(&urb, &sent);
        EXPECT_EQ(sent.wait(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    }
    EXPECT_TRUE(rig.device->isHalted(0x82));
    // The reset URB is value-initialized, so fields not set are zero.
    URB reset{};
    reset.UrbPipeRequest.Hdr.Length = sizeof(URB_PIPE_REQUEST);
    reset.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = rig.pipe(0x82);
    Sent resetSent;
    rig.send(&reset, &resetSent);
    EXPECT_EQ(resetSent.wait(), STATUS_SUCCESS);
    EXPECT_FALSE(rig.device->isHalted(0x82));
    rig.device->queueIn(0x82, pattern(100, 9));
    URB urb;
    buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), 512);
    Sent sent;
    rig.send(&urb, &sent);
    EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
}

TEST(UsbStack, UnplugMidTransferCompletesDeviceNotConnected)
{
    Rig rig;
    // The open handle keeps the stack, and with it ext()->iface, valid after unplugging. This lets
    // the pipe handle be used for a late request.
    rig.pnp.openHandle(rig.pdo); // keeps the stack until the test is done with its pipe handles
    std::vector<uint8_t> buffer(4096);
    URB urb;
    buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), 4096);
    Sent sent;
    rig.send(&urb, &sent);
    // 512 bytes are one full packet, so the transfer keeps waiting for more data instead of
    // finishing.
    rig.device->queueIn(0x82, pattern(512, 1)); // part of it has arrived
    rig.bus->waitIdle();
    EXPECT_FALSE(sent.finished());
    // Read before unplugging, then reused for the late request after the device is gone.
    USBD_PIPE_HANDLE pipe = rig.pipe(0x82);
    rig.bus->unplug(rig.pdo);
    EXPECT_EQ(sent.wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    // and so does anything sent after
    URB late;
    buildBulk(&late, pipe, true, buffer.data(), 512);
    Sent lateSent;
    rig.send(&late, &lateSent);
    EXPECT_EQ(lateSent.wait(), STATUS_DEVICE_NOT_CONNECTED);
    rig.pnp.closeHandle(rig.pdo);
    // Closing the last handle after the unplug is what removes the stack.
    EXPECT_FALSE(rig.pnp.hasStack(rig.pdo));
}

// The device's words for a refusal come with the failure of the request it refused, and with no
// other: a request object sent again that still carries an earlier refusal's words says none when
// it fails for another cause (a pipe that is not there, the device gone).
TEST(UsbStack, AFailedRequestCarriesTheWordsOfItsOwnRefusalOnly)
{
    Rig rig;
    rig.pnp.openHandle(rig.pdo);
    const std::string words = "the memory's disk is full";
    rig.device->setControlHandler([&](const platform::UsbSetupPacket&, uint8_t*, size_t) {
        platform::UsbDeviceModel::tResult refused{platform::UsbDeviceModel::eHandshake::STALL, 0, true, false};
        refused.refusal = words;
        return refused;
    });
    uint8_t buffer[4] = {};
    URB urb;
    buildVendor(&urb, URB_FUNCTION_VENDOR_DEVICE, false, 0xB4, 0, buffer, 4);
    Sent refused;
    rig.send(&urb, &refused);
    EXPECT_EQ(refused.wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.failure, words);

    // The address of a local byte stands as a pipe handle the bus never handed out. It should
    // produce USBD_STATUS_INVALID_PIPE_HANDLE.
    uint8_t notAPipe = 0;
    URB stray;
    buildBulk(&stray, &notAPipe, true, buffer, 4);
    Sent noPipe;
    rig.sendAgain(&stray, &noPipe, words);
    EXPECT_NE(noPipe.wait(), STATUS_SUCCESS);
    EXPECT_EQ(stray.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(noPipe.failure, "") << "an earlier refusal's words came with a failure of another cause";

    // (a request the device has not answered yet, when it goes)
    rig.device->setControlHandler([](const platform::UsbSetupPacket&, uint8_t*, size_t) {
        return platform::UsbDeviceModel::tResult{platform::UsbDeviceModel::eHandshake::NAK, 0, false, false};
    });
    URB waiting;
    buildVendor(&waiting, URB_FUNCTION_VENDOR_DEVICE, false, 0xB4, 0, buffer, 4);
    Sent gone;
    rig.sendAgain(&waiting, &gone, words);
    // The handler answers NAK, so after waitIdle the request is still waiting on the device. Only
    // the unplug below completes it.
    rig.bus->waitIdle();
    EXPECT_FALSE(gone.finished());
    rig.bus->unplug(rig.pdo);
    EXPECT_EQ(gone.wait(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(gone.failure, "") << "an earlier refusal's words came with the device's going";
    rig.pnp.closeHandle(rig.pdo);
}

TEST(UsbStack, CancelAndAbortCompleteWaitingTransfersCancelled)
{
    Rig rig;
    std::vector<uint8_t> a(512), b(512);
    URB urbA, urbB;
    buildBulk(&urbA, rig.pipe(0x82), true, a.data(), 512);
    buildBulk(&urbB, rig.pipe(0x82), true, b.data(), 512);
    Sent sentA, sentB;
    // Both transfers wait on 0x82 with no data queued. waitIdle lets both reach the bus before A
    // is cancelled.
    PIRP irpA = rig.send(&urbA, &sentA);
    rig.send(&urbB, &sentB);
    rig.bus->waitIdle();
    EXPECT_TRUE(IoCancelIrp(irpA));
    EXPECT_EQ(sentA.wait(), STATUS_CANCELLED);
    EXPECT_EQ(urbA.UrbHeader.Status, USBD_STATUS_CANCELED);
    // Cancelling A leaves B queued. Only the abort-pipe request below completes B.
    EXPECT_FALSE(sentB.finished());
    URB abort{};
    abort.UrbPipeRequest.Hdr.Length = sizeof(URB_PIPE_REQUEST);
    abort.UrbPipeRequest.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = rig.pipe(0x82);
    Sent abortSent;
    rig.send(&abort, &abortSent);
    // The abort request itself succeeds, while the transfer it cancels completes with
    // STATUS_CANCELLED.
    EXPECT_EQ(abortSent.wait(), STATUS_SUCCESS);
    EXPECT_EQ(sentB.wait(), STATUS_CANCELLED);
}

TEST(UsbStack, BulkOutReachesTheDevice)
{
    Rig rig;
    std::vector<uint8_t> data = pattern(1500, 5);
    URB urb;
    buildBulk(&urb, rig.pipe(0x02), false, data.data(), ULONG(data.size()));
    Sent sent;
    rig.send(&urb, &sent);
    EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
    // takeOut returns what the device received on 0x02. Equality shows all 1500 bytes arrived in
    // order.
    EXPECT_EQ(rig.device->takeOut(0x02), data);
}

TEST(UsbStack, VendorControlRequestsAckStallOrWait)
{
    Rig rig;
    std::vector<platform::UsbSetupPacket> seen;
    // The handler records each setup packet. 0xB1 returns three bytes, 0xB3 never answers (NAK),
    // 0xB4 takes the full length, and anything else stalls. The 0xEE case below therefore fails
    // with nothing transferred.
    rig.device->setControlHandler([&](const platform::UsbSetupPacket& s, uint8_t* data, size_t length) {
        seen.push_back(s);
        using H = platform::UsbDeviceModel::eHandshake;
        if (s.bRequest == 0xB1) { // IN: three bytes
            for (size_t i = 0; i < length && i < 3; ++i)
                data[i] = uint8_t(0x10 + i);
            return platform::UsbDeviceModel::tResult{H::ACK, 3, true, false};
        }
        if (s.bRequest == 0xB3)
            return platform::UsbDeviceModel::tResult{H::NAK, 0, false, false};
        if (s.bRequest == 0xB4)
            return platform::UsbDeviceModel::tResult{H::ACK, length, true, false};
        return platform::UsbDeviceModel::tResult{H::STALL, 0, true, false};
    });
    struct tCase
    {
        USHORT function;
        bool in;
        UCHAR request;
        NTSTATUS status;
        ULONG transferred;
        uint8_t requestType;
    };
    // Under the bmRequestType layout, the expected byte encodes direction (bit 7), vendor or class
    // type (bits 5–6) and recipient (bits 0–4). Class-to-interface OUT gives 0x21, and
    // vendor-to-other IN gives 0xC3.
    const tCase cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, true, 0xB1, STATUS_SUCCESS, 3, 0xC0},
        {URB_FUNCTION_VENDOR_DEVICE, false, 0xB4, STATUS_SUCCESS, 6, 0x40},
        {URB_FUNCTION_CLASS_INTERFACE, false, 0xB4, STATUS_SUCCESS, 6, 0x21},
        {URB_FUNCTION_VENDOR_OTHER, true, 0xB1, STATUS_SUCCESS, 3, 0xC3},
        {URB_FUNCTION_VENDOR_DEVICE, true, 0xEE, STATUS_UNSUCCESSFUL, 0, 0xC0},
    };
    for (const tCase& c : cases) {
        // Six bytes, so wLength must arrive as 6. An IN request of 0xB1 reports only the three
        // bytes the handler wrote.
        uint8_t buffer[6] = {1, 2, 3, 4, 5, 6};
        URB urb;
        buildVendor(&urb, c.function, c.in, c.request, 0x1234, buffer, 6);
        Sent sent;
        rig.send(&urb, &sent);
        EXPECT_EQ(sent.wait(), c.status);
        EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, c.transferred);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().bmRequestType, c.requestType);
        EXPECT_EQ(seen.back().bRequest, c.request);
        EXPECT_EQ(seen.back().wValue, 0x1234);
        EXPECT_EQ(seen.back().wIndex, 7);
        EXPECT_EQ(seen.back().wLength, 6);
    }
    // no answer: waits until cancelled
    uint8_t buffer[4];
    URB urb;
    buildVendor(&urb, URB_FUNCTION_VENDOR_DEVICE, true, 0xB3, 0, buffer, 4);
    Sent sent;
    PIRP irp = rig.send(&urb, &sent);
    rig.bus->waitIdle();
    EXPECT_FALSE(sent.finished());
    IoCancelIrp(irp);
    EXPECT_EQ(sent.wait(), STATUS_CANCELLED);
}

TEST(UsbStack, CompletesOnTheBusThreadOrInline)
{
    for (bool inlineCompletion : {false, true}) {
        SCOPED_TRACE(inlineCompletion);
        Rig rig(eUsbSpeed::HIGH, inlineCompletion);
        // Data is queued before sending, so the transfer can finish during the call itself when
        // completion is inline.
        rig.device->queueIn(0x82, pattern(10, 1));
        std::vector<uint8_t> buffer(512);
        URB urb;
        buildBulk(&urb, rig.pipe(0x82), true, buffer.data(), 512);
        Sent sent;
        NTSTATUS returned;
        rig.send(&urb, &sent, &returned);
        EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
        // On the bus thread, IoCallDriver returns STATUS_PENDING, and completion runs later at
        // DISPATCH_LEVEL on another thread. Inline, it returns the final status and completes on
        // the calling thread at PASSIVE_LEVEL.
        EXPECT_EQ(returned, inlineCompletion ? STATUS_SUCCESS : STATUS_PENDING);
        EXPECT_EQ(sent.thread == threadHash(), inlineCompletion);
        EXPECT_EQ(sent.irql, inlineCompletion ? PASSIVE_LEVEL : DISPATCH_LEVEL);
    }
}

// A device that starts sending under a lock of its own and takes that lock again when it ends, as
// a camera's grab engine does.
class EngineDevice : public sim::UsbDevice
{
public:
    // Records, through endedOn, the thread its destructor runs on. The destructor takes m_engine,
    // the same lock startSending holds while it calls into the bus.
    explicit EngineDevice(std::thread::id* endedOn) : sim::UsbDevice(Rig::config()), m_endedOn(endedOn) {}
    ~EngineDevice() override
    {
        std::lock_guard<std::mutex> g(m_engine);
        *m_endedOn = std::this_thread::get_id();
    }
    void startSending()
    {
        std::lock_guard<std::mutex> g(m_engine);
        setInSource(0x82, [](uint8_t*, size_t) { return size_t(0); }); // tells the bus at once
    }

private:
    std::mutex m_engine;
    std::thread::id* m_endedOn;
};

// A device pulled while a task of its port still waits for the bus's thread ends on that thread,
// when the task is done; it ends outside the bus's queue, so that a device that notifies the bus
// under its own lock and takes that lock at its end never waits on the bus while the bus waits on
// it (the thread sanitizer's stage sees the two orders of the locks here).
TEST(UsbStack, ADevicePulledWhileItsTaskWaitsEndsOnTheBusThreadOutsideTheQueue)
{
    // A default id means the device has not ended yet.
    std::thread::id endedOn;
    Rig rig(eUsbSpeed::HIGH, false, std::make_shared<EngineDevice>(&endedOn));
    ASSERT_EQ(rig.plugStatus, STATUS_SUCCESS);
    // A second device's vendor request holds the bus's thread until released.
    auto blocker = std::make_shared<sim::UsbDevice>(Rig::config());
    // A second device on the same bus. Its vendor request handler will hold the bus thread.
    PDEVICE_OBJECT blockerPdo = rig.bus->plug(blocker);
    ASSERT_NE(blockerPdo, nullptr);
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
    std::thread::id busThread;
    // Runs on the bus thread. It records that thread's id, reports holding, and waits up to 30 s
    // for released before acknowledging.
    blocker->setControlHandler([&](const platform::UsbSetupPacket&, uint8_t*, size_t length) {
        std::unique_lock<std::mutex> g(lock);
        holding = true;
        busThread = std::this_thread::get_id();
        changed.notify_all();
        changed.wait_for(g, std::chrono::seconds(30), [&] { return released; });
        return platform::UsbDeviceModel::tResult{platform::UsbDeviceModel::eHandshake::ACK, length, true, false};
    });
    URB urb;
    buildVendor(&urb, URB_FUNCTION_VENDOR_DEVICE, false, 0xB4, 0, nullptr, 0);
    Sent sent;
    Rig::sendTo(blockerPdo, &urb, &sent);
    // Sets the flag under the lock and then notifies, so the handler's predicate sees it.
    const auto release = [&] {
        {
            const std::lock_guard<std::mutex> g(lock);
            released = true;
        }
        changed.notify_all();
    };
    {
        std::unique_lock<std::mutex> g(lock);
        // On timeout, the handler is released before FAIL returns from the test. That way a late
        // handler is not left waiting.
        if (!changed.wait_for(g, std::chrono::seconds(30), [&] { return holding; })) {
            g.unlock();
            release();
            FAIL() << "the vendor request never reached the bus's thread within 30 s";
        }
    }
    // The device tells the bus under its lock; the bus's task for it waits behind the held one.
    std::static_pointer_cast<EngineDevice>(rig.device)->startSending();
    rig.bus->unplug(rig.pdo);
    // Drops the test's reference after the unplug. endedOn still reads the default id, so the
    // device has not ended while the bus thread was held.
    rig.device.reset();
    EXPECT_EQ(endedOn, std::thread::id()) << "the device ended before its port's task ran";
    release();
    EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
    // waitIdle lets the queued port task run. The device's destructor should have run on the bus
    // thread recorded by the handler.
    rig.bus->waitIdle();
    EXPECT_EQ(endedOn, busThread) << "the device did not end on the bus's thread";
}

TEST(UsbStack, PortStatusResetAndControllerName)
{
    Rig rig;
    ULONG status = 0xFFFF;
    Sent s1;
    // The port status goes into the ULONG whose address travels in Argument1, the slot a URB
    // normally uses.
    rig.send(reinterpret_cast<URB*>(&status), &s1, nullptr, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
    EXPECT_EQ(s1.wait(), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
    rig.bus->setPortEnabled(rig.pdo, false);
    Sent s2;
    rig.send(reinterpret_cast<URB*>(&status), &s2, nullptr, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
    EXPECT_EQ(s2.wait(), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED);
    Sent s3;
    // Resetting the port enables it again, so the next status shows both connected and enabled.
    rig.send(nullptr, &s3, nullptr, IOCTL_INTERNAL_USB_RESET_PORT);
    EXPECT_EQ(s3.wait(), STATUS_SUCCESS);
    Sent s4;
    rig.send(reinterpret_cast<URB*>(&status), &s4, nullptr, IOCTL_INTERNAL_USB_GET_PORT_STATUS);
    EXPECT_EQ(s4.wait(), STATUS_SUCCESS);
    EXPECT_EQ(status, USBD_PORT_CONNECTED | USBD_PORT_ENABLED);

    uint8_t name[64] = {};
    Sent s5;
    rig.send(reinterpret_cast<URB*>(name), &s5, nullptr, IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME,
             reinterpret_cast<PVOID>(uintptr_t(sizeof name)));
    EXPECT_EQ(s5.wait(), STATUS_SUCCESS);
    const std::string expected = rig.bus->controllerName();
    // The first two bytes are a little-endian byte count of the UTF-16 name, two bytes per
    // character, so a 5-character name gives 10. Characters start at offset 4, each with a zero
    // high byte.
    EXPECT_EQ(name[0] | (name[1] << 8), int(expected.size() * 2));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(name[4 + 2 * i], uint8_t(expected[i]));
        EXPECT_EQ(name[5 + 2 * i], 0);
    }
}

TEST(UsbStack, CapabilitiesMapSleepStatesToD3)
{
    Rig rig;
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(rig.pnp.queryCapabilities(rig.pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    // Every sleeping state from Sleeping1 up to, but not including, PowerSystemMaximum maps to D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
    EXPECT_EQ(rig.pnp.devicePower(rig.pdo, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
}

TEST(UsbStack, DescriptorsComeFromTheDevice)
{
    Rig rig;
    const uint8_t* d = rig.ext()->deviceDescriptor;
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    // Offset 8 of a USB device descriptor holds the vendor id. Offset 10 holds the product id,
    // which matches Rig::config's 0x0B12.
    EXPECT_EQ(readLe16(d + 8), 0x7A3E);
    EXPECT_EQ(readLe16(d + 10), 0x0B12);
    EXPECT_EQ(d[16], 3); // serial number string
    uint8_t text[64] = {};
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE,
                                 3, 0x0409, text, nullptr, sizeof text, nullptr);
    Sent sent;
    rig.send(&urb, &sent);
    EXPECT_EQ(sent.wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 10u);
    // The string comes back as UTF-16LE after a 2-byte header. For "4711", text[2] is '4', text[4]
    // is '7', text[6] is '1' and text[8] is '1'.
    EXPECT_EQ(text[2], '4');
    EXPECT_EQ(text[8], '1');
    UsbBuildGetDescriptorRequest(&urb, sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE,
                                 9, 0x0409, text, nullptr, sizeof text, nullptr);
    // The device has no string descriptor 9, so the request fails.
    Sent missing;
    rig.send(&urb, &missing);
    EXPECT_EQ(missing.wait(), STATUS_UNSUCCESSFUL);
    USBD_INTERFACE_INFORMATION* info = rig.ext()->iface;
    ASSERT_EQ(info->NumberOfPipes, 2u);
    EXPECT_EQ(info->Class, 0xFF);
    // The pipes appear in the order of Rig::config's endpoints. Pipe 0 is the 512-byte high-speed
    // bulk IN, and pipe 1 is 0x02.
    EXPECT_EQ(pipeInformation(info, 0)->MaximumPacketSize, 512);
    EXPECT_EQ(pipeInformation(info, 0)->PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipeInformation(info, 1)->EndpointAddress, 0x02);
}

TEST(UsbStack, OrderlyRequestsReachTheBusAndRemoveDeletesTheStack)
{
    const int64_t devicesBefore = liveDeviceObjects();
    {
        Rig rig;
        struct tCase
        {
            UCHAR minor;
            NTSTATUS status;
        };
        // The four query and cancel requests pass through testPnp's default branch and succeed
        // below it. Minor 0x0D reaches the bottom unanswered, giving STATUS_NOT_SUPPORTED.
        for (tCase c : {tCase{IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS}, tCase{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
                        tCase{IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                        tCase{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
                        tCase{0x0D /* not handled by anyone */, STATUS_NOT_SUPPORTED}})
            EXPECT_EQ(rig.pnp.sendPnp(rig.pdo, c.minor), c.status) << int(c.minor);
        EXPECT_EQ(rig.pnp.systemPower(rig.pdo, IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
        // An orderly removal runs testPnp's remove branch. It disables the interface, frees every
        // tagged block and deletes the stack, while the PDO stays readable.
        EXPECT_EQ(rig.pnp.removeDevice(rig.pdo), STATUS_SUCCESS);
        EXPECT_FALSE(rig.pnp.hasStack(rig.pdo));
        EXPECT_FALSE(interfaceEnabled(rig.pdo->InstancePath)); // the bus keeps a present device's PDO
        EXPECT_EQ(poolLiveCount(kWdmTag), 0);
        std::lock_guard<std::mutex> g(g_minorLock);
        EXPECT_EQ(g_minors.back(), IRP_MN_REMOVE_DEVICE);
    }
    EXPECT_EQ(liveDeviceObjects(), devicesBefore);
}

TEST(UsbStack, IsochronousTransferTakesWhatEachPacketCarries)
{
    PnpManager pnp;
    UsbBus bus(pnp);
    sim::UsbDevice::tConfig c;
    c.endpoints = {{0x81, 1, 1024, 1}};
    auto device = std::make_shared<sim::UsbDevice>(c);
    // Without a driver, selection and transfers go straight to the PDO. The test must therefore do
    // what startDevice does for the other rigs.
    PDEVICE_OBJECT pdo = bus.plug(device); // no driver: requests go to the device object
    std::vector<uint8_t> config = device->configurationDescriptor(0);
    const uint8_t* found = USBD_ParseConfigurationDescriptorEx(config.data(), ULONG(config.size()),
                                                               config.data(), -1, 0, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
    URB* select = nullptr;
    ASSERT_EQ(USBD_CreateConfigurationRequestEx(config.data(), ULONG(config.size()), list, &select),
              STATUS_SUCCESS);
    // Same pattern as submitUrbSync, aimed at the PDO: wait on the event only when the call pends,
    // then read the status block.
    auto sendSync = [&](URB* urb) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr,
                                                 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        if (IoCallDriver(pdo, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    };
    ASSERT_EQ(sendSync(select), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION* pipe = pipeInformation(list[0].Interface, 0);
    EXPECT_EQ(pipe->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(pipe->MaximumPacketSize, 1024);
    // Packet 0 takes the 1024-byte block, and packet 1 takes the 300-byte block at offset 1024.
    // Packets 2 to 7 find nothing and are counted as errors: 8 − 2 = 6. The total moved is 1324.
    device->queueIn(0x81, pattern(1024, 1));
    device->queueIn(0x81, pattern(300, 2));
    constexpr size_t kPackets = 8;
    // GET_ISO_URB_SIZE(n) is the size of an isochronous URB with room for n packet descriptors.
    // The header length must cover all kPackets of them.
    std::vector<uint8_t> storage(GET_ISO_URB_SIZE(kPackets));
    auto* urb = reinterpret_cast<URB*>(storage.data());
    URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.Hdr.Length = USHORT(storage.size());
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipe->PipeHandle;
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    std::vector<uint8_t> buffer(kPackets * 1024);
    t.TransferBuffer = buffer.data();
    t.TransferBufferLength = ULONG(buffer.size());
    t.NumberOfPackets = kPackets;
    for (size_t i = 0; i < kPackets; ++i)
        t.IsoPacket[i].Offset = ULONG(i * 1024);
    EXPECT_EQ(sendSync(urb), STATUS_SUCCESS);
    EXPECT_EQ(t.IsoPacket[0].Length, 1024u);
    EXPECT_EQ(t.IsoPacket[1].Length, 300u);
    EXPECT_EQ(t.IsoPacket[2].Length, 0u);
    EXPECT_EQ(t.IsoPacket[2].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    EXPECT_EQ(t.ErrorCount, ULONG(kPackets - 2));
    EXPECT_EQ(t.TransferBufferLength, 1324u);
    EXPECT_EQ(buffer[1024], pattern(300, 2)[0]);
    // A header one packet short of NumberOfPackets is rejected with STATUS_INVALID_PARAMETER.
    t.Hdr.Length = USHORT(GET_ISO_URB_SIZE(kPackets - 1)); // too short for its packets
    EXPECT_EQ(sendSync(urb), STATUS_INVALID_PARAMETER);
    ExFreePool(select);
}

namespace {
// A chain of transfers, each sent from the completion of the one before (as a driver starts its
// next queued transfer from its completion routine).
struct Chain
{
    Rig* rig;
    int remaining;
    // depth counts chainCompletion calls active on the current call stack, and maxDepth is its
    // peak. Inline completion nests each call inside the previous one.
    int depth = 0;
    int maxDepth = 0;
    // Atomic, because completions may run on the bus thread while the test thread reads the count.
    std::atomic<int> completed{0};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(512);
    // One URB per transfer, indexed by remaining after its decrement. Five transfers use indices 4
    // down to 0, so each in-flight transfer has its own URB.
    std::vector<URB> urbs = std::vector<URB>(8);
    KEVENT done;
};
// chainCompletion receives no context, because sendNext sets none. It therefore reaches the chain
// through this pointer, which each test iteration resets.
Chain* g_chain = nullptr;

void sendNext(Chain& c);

// Frees the finished IRP, then either sends the next transfer or signals done. depth is raised
// around that step, so a transfer that completes inside sendNext's IoCallDriver runs this function
// one level deeper.
void chainCompletion(PIRP irp, PVOID)
{
    Chain& c = *g_chain;
    IoFreeIrp(irp);
    ++c.depth;
    c.maxDepth = std::max(c.maxDepth, c.depth);
    c.completed.fetch_add(1);
    if (c.remaining > 0)
        sendNext(c);
    else
        KeSetEvent(&c.done, IO_NO_INCREMENT, FALSE);
    --c.depth;
}

void sendNext(Chain& c)
{
    // With remaining at 5, this takes urbs[4] and leaves 4. The last transfer leaves 0, so its
    // completion sets done instead of sending.
    URB* urb = &c.urbs[size_t(--c.remaining)];
    buildBulk(urb, c.rig->pipe(0x82), true, c.buffer.data(), 512);
    PDEVICE_OBJECT top = IoGetAttachedDevice(c.rig->pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    irp->IoManagerCompletion = chainCompletion;
    // The return value is not needed. The result always arrives through chainCompletion.
    IoCallDriver(top, irp);
}
} // namespace

TEST(UsbStack, InlineCompletionNestsTheNextTransferInsideTheCompletion)
{
    for (bool inlineCompletion : {false, true}) {
        SCOPED_TRACE(inlineCompletion);
        Rig rig(eUsbSpeed::HIGH, inlineCompletion);
        // Five 10-byte blocks are queued first, so each 512-byte transfer ends at once on a short
        // packet.
        for (int i = 0; i < 5; ++i)
            rig.device->queueIn(0x82, pattern(10, uint8_t(i)));
        Chain chain;
        chain.rig = &rig;
        chain.remaining = 5;
        KeInitializeEvent(&chain.done, NotificationEvent, FALSE);
        g_chain = &chain;
        sendNext(chain);
        LARGE_INTEGER tenSeconds;
        tenSeconds.QuadPart = -100000000;
        ASSERT_EQ(KeWaitForSingleObject(&chain.done, Executive, KernelMode, FALSE, &tenSeconds), STATUS_SUCCESS);
        // done is set before the last completion lowers depth. waitIdle lets that final step
        // finish before maxDepth is read and chain goes out of scope.
        rig.bus->waitIdle();
        EXPECT_EQ(chain.completed.load(), 5);
        // inline: every completion runs inside the call that sent the transfer; bus thread: none
        EXPECT_EQ(chain.maxDepth, inlineCompletion ? 5 : 1);
    }
}
