/*
 * Emulates a USB bus for device models: each plugged model gets a PDO whose DeviceExtension points
 * to a Port, and internal I/O-control requests on that PDO become calls on the model (descriptors,
 * configuration, bulk or interrupt, isochronous and vendor or class control transfers). Bulk,
 * interrupt and control transfers the model cannot finish yet wait in per-endpoint queues, in
 * order, and are stepped again when the model calls endpointReady. Cancellation, pipe abort, port
 * reset, reconfiguration and unplug drain those queues. Requests run inline when
 * inlineCompletion() is true, otherwise as tasks on one bus thread at DISPATCH_LEVEL. The bus lock
 * guards the port map, each port's lock guards its pipes, queues and model calls, and requests
 * gathered under a lock are completed only after it is released. A separate controller device
 * answers the controller-information user request.
 */
#include "platform/usbstack/usbbus.h"

#include "platform/deviceio/devicenames.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// One endpoint of the selected configuration; the pipe handle given to the function driver is the
// address of this object.
struct Pipe
{
    // Endpoint address as the device declares it; bit 0x80 set means an IN endpoint, which step
    // tests.
    uint8_t address = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    // Low 11 bits of wMaxPacketSize.
    uint16_t maxPacket = 0;
};

// Bytes already moved by a waiting transfer, kept in the host-controller area of its URB.
size_t progressOf(URB* urb)
{
    // The slot is read back as an integer count; process sets it to 0 before a transfer's first
    // step. The vendor or class request struct puts its hca at the same offset, so the bulk view
    // also works for control requests.
    return size_t(reinterpret_cast<uintptr_t>(urb->UrbBulkOrInterruptTransfer.hca.Reserved8[0]));
}
void setProgress(URB* urb, size_t bytes)
{
    urb->UrbBulkOrInterruptTransfer.hca.Reserved8[0] = reinterpret_cast<PVOID>(uintptr_t(bytes));
}

// Argument1 of the current stack location; it may be null, which process rejects.
URB* urbOf(PIRP irp)
{
    return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// A request and the USBD status it is to be completed with, gathered under a lock and completed
// after the lock is released.
struct Completion
{
    PIRP irp;
    USBD_STATUS status;
};

} // namespace

// Per-device state. It is owned by shared pointers in the bus's port map and in posted tasks,
// while the PDO's DeviceExtension and the model's listener hold raw pointers to it.
struct UsbBus::Port : UsbDeviceModel::Listener
{
    UsbBus* bus = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::shared_ptr<UsbDeviceModel> model;
    unsigned number = 0;
    // Cleared once by unplug, through an exchange so that only the first unplug acts; the shown
    // code never sets it again.
    std::atomic<bool> connected{true};
    // Reported by the port-status request and set by setPortEnabled; a port reset sets it back to
    // true.
    std::atomic<bool> enabled{true};
    // Recorded from device-power set requests in dispatchPower.
    std::atomic<int> devicePowerState{PowerDeviceD0};

    std::mutex lock; // guards what follows and every call into the model
    // Owns the pipes; the handles handed out point into these objects, so clearing or replacing
    // the vector makes old handles fail findPipe with an invalid-pipe status.
    std::vector<std::unique_ptr<Pipe>> pipes;
    // bConfigurationValue of the selected configuration, 0 when unconfigured; its address is
    // handed out as the configuration handle.
    uint8_t configurationValue = 0;
    std::map<uint8_t, std::deque<PIRP>> queues; // waiting transfers by endpoint (0 = control)
    std::atomic<int> tasksDue{0};               // tasks of the port given to the bus thread, not yet done

    // Set on every queued transfer; removes the request from its queue and completes it as
    // cancelled.
    static void cancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    // Gives the bus thread a task of the port.
    static void postTask(const std::shared_ptr<Port>& self, std::function<void()> task);

    // Called by the model when an endpoint may make progress; services that endpoint's queue
    // inline or on the bus thread.
    void endpointReady(uint8_t endpointAddress) override;

    // Matches by pointer identity only, so a stale or foreign handle yields null and nothing is
    // dereferenced.
    Pipe* findPipe(USBD_PIPE_HANDLE handle)
    {
        for (auto& p : pipes)
            if (p.get() == handle)
                return p.get();
        return nullptr;
    }

    // With the lock held: one step of a waiting or new transfer. True when it ended (status set).
    bool step(PIRP irp, USBD_STATUS* status);
    // Completes what ended at the queue heads of an endpoint, in order.
    void service(uint8_t endpoint);
    // Handles one request; returns its status, STATUS_PENDING when it waits.
    NTSTATUS process(PIRP irp);
    // With the lock held: takes every waiting transfer of an endpoint (all endpoints: 0xFF) whose
    // cancel routine can be cleared.
    void drain(int endpoint, USBD_STATUS status, std::vector<Completion>& out);
    // With the lock taken inside: applies or clears a configuration and fills the caller's
    // interface records.
    NTSTATUS selectConfiguration(URB* urb);
};

namespace {

// Byte counts travel in the URB, so Information is always 0; the NTSTATUS comes from the USBD
// status mapping.
void complete(PIRP irp, USBD_STATUS status)
{
    URB* urb = urbOf(irp);
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = USBD_STATUS_TO_NTSTATUS(status);
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes a gathered list; an empty list returns without touching the IRQL.
void completeAll(const std::vector<Completion>& list)
{
    if (list.empty())
        return;
    KIRQL old;
    // Raises to DISPATCH_LEVEL, or stays at the current level when it is already higher, so
    // completions run as they do on the bus thread.
    KeRaiseIrql(KeGetCurrentIrql() > DISPATCH_LEVEL ? KeGetCurrentIrql() : DISPATCH_LEVEL, &old);
    for (const Completion& c : list)
        complete(c.irp, c.status);
    KeLowerIrql(old);
}

// The requests of a device's start, which wait for no endpoint: the device answers them when they
// come.
bool answersAtOnce(const URB* urb)
{
    // A null URB counts as not answered at once, so it is posted and failed there.
    return urb && (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                   urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION);
}

// Queue key of a request: the pipe's endpoint address for bulk or interrupt transfers, 0 for every
// control request and for an unknown pipe handle, which step then fails.
uint8_t endpointOf(URB* urb, UsbBus::Port& port)
{
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        Pipe* p = port.findPipe(urb->UrbBulkOrInterruptTransfer.PipeHandle);
        return p ? p->address : 0;
    }
    default:
        return 0;
    }
}

} // namespace

// The cancel spin lock is released first, because the port lock is a mutex taken afterwards. The
// request is completed only if it is still found in some queue.
void UsbBus::Port::cancelRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // plug sets the extension to the Port, so this recovers it.
    auto* port = static_cast<Port*>(device->DeviceExtension);
    bool found = false;
    {
        std::lock_guard<std::mutex> g(port->lock);
        for (auto& [endpoint, queue] : port->queues) {
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (*it == irp) {
                    queue.erase(it);
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    if (found)
        complete(irp, USBD_STATUS_CANCELED);
}

// Bulk or interrupt transfers resume from the progress stored in the URB; control requests go to
// the model whole at each step. Returns false on NAK or on a partial transfer that should keep
// waiting.
bool UsbBus::Port::step(PIRP irp, USBD_STATUS* status)
{
    URB* urb = urbOf(irp);
    // (a request sent again says only why its own last try failed)
    irp->FailureText.clear();
    // A device unplugged while the request waited ends it as gone.
    if (!connected.load()) {
        *status = USBD_STATUS_DEVICE_GONE;
        return true;
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
        Pipe* pipe = findPipe(t.PipeHandle);
        if (!pipe) {
            *status = USBD_STATUS_INVALID_PIPE_HANDLE;
            return true;
        }
        // The MDL's system address is preferred over the plain buffer pointer whenever an MDL is
        // given.
        auto* buffer = static_cast<uint8_t*>(
            t.TransferBufferMDL ? MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, HighPagePriority)
                                : t.TransferBuffer);
        size_t length = t.TransferBufferLength;
        if (!buffer && length) {
            *status = USBD_STATUS_INVALID_PARAMETER;
            return true;
        }
        // Bytes moved by earlier steps; the model gets the rest of the buffer and this offset.
        size_t done = progressOf(urb);
        bool in = pipe->address & 0x80;
        // A zero-length IN succeeds without calling the model; a zero-length OUT still reaches the
        // model.
        if (in && length == 0) {
            *status = USBD_STATUS_SUCCESS;
            return true;
        }
        UsbDeviceModel::tResult r = in ? model->bulkIn(pipe->address, buffer + done, length - done, done)
                                       : model->bulkOut(pipe->address, buffer + done, length - done, done);
        done += r.bytes;
        setProgress(urb, done);
        switch (r.handshake) {
        // No data this time: the request stays queued with its progress kept for the next step.
        case UsbDeviceModel::eHandshake::NAK:
            return false;
        // Reports the bytes moved before the stall and passes the model's refusal text on to the
        // request.
        case UsbDeviceModel::eHandshake::STALL:
            t.TransferBufferLength = ULONG(done);
            *status = USBD_STATUS_STALL_PID;
            irp->FailureText = std::move(r.refusal);
            return true;
        case UsbDeviceModel::eHandshake::ACK:
            break;
        }
        if (r.overrun) {
            t.TransferBufferLength = ULONG(done);
            *status = USBD_STATUS_DATA_OVERRUN;
            return true;
        }
        // A partial ACK keeps waiting unless the model says the transfer is complete. Example: a
        // 512-byte IN gets 64 bytes, so done is 64 and it waits; the next step passes buffer+64
        // with 448 bytes.
        if (!r.complete && done < length)
            return false;
        // A short IN ends as underrun unless USBD_SHORT_TRANSFER_OK is set. Example: 512 asked,
        // 100 received and complete gives 100 bytes and underrun; a short OUT always ends as
        // success.
        t.TransferBufferLength = ULONG(done);
        *status = (done < length && in && !(t.TransferFlags & USBD_SHORT_TRANSFER_OK))
                      ? USBD_STATUS_DATA_UNDERRUN
                      : USBD_STATUS_SUCCESS;
        return true;
    }
    // control request of the vendor or class family
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST& c = urb->UrbControlVendorClassRequest;
    // bmRequestType per URB function: vendor (0x40) or class (0x20) type bits plus the recipient
    // in the low bits (device 0, interface 1, endpoint 2, other 3).
    static const struct
    {
        USHORT function;
        uint8_t type;
    } kTypes[] = {{URB_FUNCTION_VENDOR_DEVICE, 0x40},    {URB_FUNCTION_VENDOR_INTERFACE, 0x41},
                  {URB_FUNCTION_VENDOR_ENDPOINT, 0x42},  {URB_FUNCTION_VENDOR_OTHER, 0x43},
                  {URB_FUNCTION_CLASS_DEVICE, 0x20},     {URB_FUNCTION_CLASS_INTERFACE, 0x21},
                  {URB_FUNCTION_CLASS_ENDPOINT, 0x22},   {URB_FUNCTION_CLASS_OTHER, 0x23}};
    UsbSetupPacket setup;
    for (const auto& k : kTypes)
        if (k.function == c.Hdr.Function)
            setup.bmRequestType = k.type;
    bool in = c.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
    // The direction bit 0x80 comes from the transfer flags, and the caller's reserved bits are
    // ORed in.
    setup.bmRequestType |= uint8_t((in ? 0x80 : 0) | c.RequestTypeReservedBits);
    setup.bRequest = c.Request;
    setup.wValue = c.Value;
    setup.wIndex = c.Index;
    auto* buffer = static_cast<uint8_t*>(
        c.TransferBufferMDL ? MmGetSystemAddressForMdlSafe(c.TransferBufferMDL, HighPagePriority)
                            : c.TransferBuffer);
    size_t length = c.TransferBufferLength;
    // wLength is 16 bits wide, so longer buffers are refused before the model is called.
    if ((!buffer && length) || length > 0xFFFF) {
        *status = USBD_STATUS_INVALID_PARAMETER;
        return true;
    }
    setup.wLength = uint16_t(length);
    UsbDeviceModel::tResult r = model->control(setup, buffer, length);
    switch (r.handshake) {
    case UsbDeviceModel::eHandshake::NAK:
        return false; // no answer: waits until cancelled
    // A stalled control request reports no bytes.
    case UsbDeviceModel::eHandshake::STALL:
        c.TransferBufferLength = 0;
        *status = USBD_STATUS_STALL_PID;
        irp->FailureText = std::move(r.refusal);
        return true;
    case UsbDeviceModel::eHandshake::ACK:
        break;
    }
    // IN reports the smaller of the model's count and the buffer length (64 asked, 80 reported
    // gives 64); OUT reports the full length.
    c.TransferBufferLength = ULONG(in ? (r.bytes < length ? r.bytes : length) : length);
    *status = USBD_STATUS_SUCCESS;
    return true;
}

// Requests whose cancel routine is already running stay in the queue so that routine completes
// them; none is completed twice.
void UsbBus::Port::drain(int endpoint, USBD_STATUS status, std::vector<Completion>& out)
{
    for (auto& [address, queue] : queues) {
        if (endpoint != 0xFF && address != endpoint)
            continue;
        for (auto it = queue.begin(); it != queue.end();) {
            if (IoSetCancelRoutine(*it, nullptr)) {
                out.push_back({*it, status});
                it = queue.erase(it);
            } else {
                ++it; // its cancel routine is running and will take it
            }
        }
    }
}

// Each pass, under the lock, steps the first request of the queue that is not being cancelled. If
// it ends, it is removed and completed after the lock is released, and the loop tries the next
// one. If it still waits, the pass stops, so later transfers of the endpoint stay behind it.
void UsbBus::Port::service(uint8_t endpoint)
{
    for (;;) {
        std::vector<Completion> done;
        {
            std::lock_guard<std::mutex> g(lock);
            // operator[] creates an empty queue for an endpoint not seen before.
            std::deque<PIRP>& queue = queues[endpoint];
            for (auto it = queue.begin(); it != queue.end();) {
                PIRP irp = *it;
                // The request's cancel routine was already taken by a cancel in progress, so it is
                // left for that routine and the next request is tried.
                if (!IoSetCancelRoutine(irp, nullptr)) {
                    ++it; // being cancelled
                    continue;
                }
                USBD_STATUS status;
                if (step(irp, &status)) {
                    done.push_back({irp, status});
                    queue.erase(it);
                    break;
                }
                // still waiting: cancellable again, unless a cancel came in meanwhile
                IoSetCancelRoutine(irp, cancelRoutine);
                if (irp->Cancel.load() && IoSetCancelRoutine(irp, nullptr)) {
                    done.push_back({irp, USBD_STATUS_CANCELED});
                    queue.erase(it);
                }
                break;
            }
        }
        // Nothing ended this pass, so the queue is waiting on the model.
        if (done.empty())
            return;
        completeAll(done);
    }
}

// The shared pointer is taken under the bus lock so the port outlives the servicing; a port
// already removed from the map is ignored.
void UsbBus::Port::endpointReady(uint8_t endpointAddress)
{
    std::shared_ptr<Port> self;
    {
        std::lock_guard<std::mutex> g(bus->m_lock);
        auto it = bus->m_ports.find(pdo);
        if (it == bus->m_ports.end())
            return;
        self = it->second;
    }
    if (bus->inlineCompletion())
        self->service(endpointAddress);
    else
        postTask(self, [self, endpointAddress] { self->service(endpointAddress); });
}

// The count rises before the task is queued and falls only after it ran. The wrapper also holds
// the port, keeping it alive until then.
void UsbBus::Port::postTask(const std::shared_ptr<Port>& self, std::function<void()> task)
{
    self->tasksDue.fetch_add(1);
    self->bus->post([self, task = std::move(task)] {
        task();
        self->tasksDue.fetch_sub(1);
    });
}

// Returns the mapped NTSTATUS and sets the URB status. Every failure before the model accepts the
// configuration leaves the old pipes and configuration in place.
NTSTATUS UsbBus::Port::selectConfiguration(URB* urb)
{
    URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    // Hdr.Length must at least cover the header, the descriptor pointer and the configuration
    // handle.
    if (s.Hdr.Length < offsetof(URB_SELECT_CONFIGURATION, Interface)) {
        s.Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    auto fail = [&](USBD_STATUS status) {
        s.Hdr.Status = status;
        return USBD_STATUS_TO_NTSTATUS(status);
    };
    std::vector<Completion> cancelled;
    NTSTATUS result;
    {
        std::lock_guard<std::mutex> g(lock);
        // A null descriptor deconfigures the device; if the model refuses, nothing changes and the
        // request fails as a stall.
        if (!s.ConfigurationDescriptor) {
            if (!model->setConfiguration(0))
                return fail(USBD_STATUS_STALL_PID);
            // Transfers waiting on pipes that are about to go away are cancelled.
            drain(0xFF, USBD_STATUS_CANCELED, cancelled);
            pipes.clear();
            configurationValue = 0;
            s.Hdr.Status = USBD_STATUS_SUCCESS;
            result = STATUS_SUCCESS;
        } else {
            // Only bConfigurationValue (offset 5) is taken from the caller's descriptor; the
            // layout used below comes from the model's own validated copy.
            uint8_t value = s.ConfigurationDescriptor[5];
            std::vector<uint8_t> device = model->deviceDescriptor();
            std::vector<uint8_t> config;
            // bNumConfigurations sits at offset 17 of the device descriptor; a shorter device
            // descriptor gives 0 and so an invalid-parameter failure.
            unsigned count = device.size() >= USB_DEVICE_DESCRIPTOR_LENGTH ? device[17] : 0;
            // Picks the first model configuration that passes validation and has the requested
            // value.
            for (unsigned i = 0; i < count && config.empty(); ++i) {
                std::vector<uint8_t> c = model->configurationDescriptor(uint8_t(i));
                if (NT_SUCCESS(USBD_ValidateConfigurationDescriptor(c.data(), ULONG(c.size())))
                    && c[5] == value)
                    config = std::move(c);
            }
            if (config.empty())
                return fail(USBD_STATUS_INVALID_PARAMETER);
            std::vector<std::unique_ptr<Pipe>> newPipes;
            size_t offset = offsetof(URB_SELECT_CONFIGURATION, Interface);
            auto* base = reinterpret_cast<uint8_t*>(urb);
            size_t total = readLe16(config.data() + 2);
            // Interface records follow each other by their own Length, as long as another 24-byte
            // record header still fits within Hdr.Length.
            while (offset + interfaceInformationSize(0) <= s.Hdr.Length) {
                auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
                // A record must be at least its 24-byte header and must end within the URB.
                if (info->Length < interfaceInformationSize(0) || info->Length > s.Hdr.Length - offset)
                    return fail(USBD_STATUS_INVALID_PARAMETER);
                // Matches the record's interface number and alternate setting; class, subclass and
                // protocol may be any.
                const uint8_t* found = USBD_ParseConfigurationDescriptorEx(
                    config.data(), ULONG(config.size()), config.data(), info->InterfaceNumber,
                    info->AlternateSetting, -1, -1, -1);
                if (!found)
                    return fail(USBD_STATUS_INVALID_PARAMETER);
                UsbInterfaceDescriptor d = readInterfaceDescriptor(found);
                // Pipe slots in the record. Example: Length 72 gives (72-24)/24 = 2 slots, so an
                // interface with 3 endpoints fails.
                size_t room = (info->Length - interfaceInformationSize(0)) / 24;
                if (room < d.bNumEndpoints)
                    return fail(USBD_STATUS_INVALID_PARAMETER);
                info->Class = d.bInterfaceClass;
                info->SubClass = d.bInterfaceSubClass;
                info->Protocol = d.bInterfaceProtocol;
                // The interface handle is the record's own address.
                info->InterfaceHandle = info;
                info->NumberOfPipes = d.bNumEndpoints;
                // Endpoint search starts right after the interface descriptor.
                size_t at = size_t(found - config.data()) + found[0];
                for (unsigned i = 0; i < d.bNumEndpoints; ++i) {
                    // Skips descriptors of other types; validation requires each interface to be
                    // followed by its declared endpoints before the next interface, so the
                    // endpoint is found within wTotalLength.
                    while (at < total && config[at + 1] != USB_ENDPOINT_DESCRIPTOR_TYPE)
                        at += config[at];
                    UsbEndpointDescriptor e = readEndpointDescriptor(config.data() + at);
                    at += config[at];
                    auto pipe = std::make_unique<Pipe>();
                    pipe->address = e.bEndpointAddress;
                    // The low two bits of bmAttributes map directly onto USBD_PIPE_TYPE: 0
                    // control, 1 isochronous, 2 bulk, 3 interrupt.
                    pipe->type = USBD_PIPE_TYPE(e.bmAttributes & 3);
                    pipe->maxPacket = uint16_t(e.wMaxPacketSize & 0x7FF);
                    USBD_PIPE_INFORMATION* p = pipeInformation(info, i);
                    p->MaximumPacketSize = pipe->maxPacket;
                    p->EndpointAddress = pipe->address;
                    p->Interval = e.bInterval;
                    p->PipeType = pipe->type;
                    // The handle stays valid after the move into pipes, because the unique_ptr
                    // keeps the same object.
                    p->PipeHandle = pipe.get();
                    // MaximumTransferSize keeps whatever value the caller put in the record.
                    p->PipeFlags = 0;
                    newPipes.push_back(std::move(pipe));
                }
                offset += info->Length;
            }
            // The model is told only after every record is filled; if it refuses, the filled
            // records stay but the old pipes remain in force.
            if (!model->setConfiguration(value))
                return fail(USBD_STATUS_STALL_PID);
            drain(0xFF, USBD_STATUS_CANCELED, cancelled);
            pipes = std::move(newPipes);
            configurationValue = value;
            s.ConfigurationHandle = &configurationValue;
            s.Hdr.Status = USBD_STATUS_SUCCESS;
            result = STATUS_SUCCESS;
        }
    }
    // Cancelled transfers are completed after the port lock is released.
    completeAll(cancelled);
    return result;
}

// Completes the request itself in every case except STATUS_PENDING, which the queue later
// completes.
NTSTATUS UsbBus::Port::process(PIRP irp)
{
    URB* urb = urbOf(irp);
    auto finish = [irp](USBD_STATUS status) {
        NTSTATUS result = USBD_STATUS_TO_NTSTATUS(status);
        complete(irp, status);
        return result;
    };
    if (!urb)
        return finish(USBD_STATUS_INVALID_PARAMETER);
    if (!connected.load())
        return finish(USBD_STATUS_DEVICE_GONE);
    USHORT function = urb->UrbHeader.Function;
    switch (function) {
    // The IRP gets selectConfiguration's NTSTATUS directly, with the URB status it set.
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        NTSTATUS status = selectConfiguration(urb);
        USBD_STATUS usbd = urb->UrbHeader.Status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        urb->UrbHeader.Status = usbd;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Descriptors are read from the model under the lock; any other descriptor type, or an empty
    // answer, ends as a stall.
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> g(lock);
            if (d.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
                bytes = model->deviceDescriptor();
            else if (d.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
                bytes = model->configurationDescriptor(d.Index);
            else if (d.DescriptorType == USB_STRING_DESCRIPTOR_TYPE)
                bytes = model->stringDescriptor(d.Index, d.LanguageId);
        }
        if (bytes.empty())
            return finish(USBD_STATUS_STALL_PID);
        auto* buffer = static_cast<uint8_t*>(
            d.TransferBufferMDL ? MmGetSystemAddressForMdlSafe(d.TransferBufferMDL, HighPagePriority)
                                : d.TransferBuffer);
        if (!buffer && d.TransferBufferLength)
            return finish(USBD_STATUS_INVALID_PARAMETER);
        // Copies as much as fits: a 9-byte request for a 32-byte configuration descriptor gets the
        // first 9 bytes and a length of 9.
        size_t n = bytes.size() < d.TransferBufferLength ? bytes.size() : d.TransferBufferLength;
        if (n)
            std::memcpy(buffer, bytes.data(), n);
        d.TransferBufferLength = ULONG(n);
        return finish(USBD_STATUS_SUCCESS);
    }
    // Reset-pipe clears the model's halt on the endpoint; abort-pipe cancels only that endpoint's
    // waiting transfers.
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_ABORT_PIPE: {
        std::vector<Completion> cancelled;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        {
            std::lock_guard<std::mutex> g(lock);
            Pipe* pipe = findPipe(urb->UrbPipeRequest.PipeHandle);
            if (!pipe)
                status = USBD_STATUS_INVALID_PIPE_HANDLE;
            else if (function == URB_FUNCTION_ABORT_PIPE)
                drain(pipe->address, USBD_STATUS_CANCELED, cancelled);
            else
                model->clearHalt(pipe->address);
        }
        completeAll(cancelled);
        return finish(status);
    }
    // Isochronous transfers run at once and are never queued; frames without data are counted as
    // errors instead of waiting.
    case URB_FUNCTION_ISOCH_TRANSFER: {
        URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        USBD_STATUS status = USBD_STATUS_SUCCESS;
        {
            std::lock_guard<std::mutex> g(lock);
            Pipe* pipe = findPipe(t.PipeHandle);
            auto* buffer = static_cast<uint8_t*>(
                t.TransferBufferMDL ? MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, HighPagePriority)
                                    : t.TransferBuffer);
            size_t n = t.NumberOfPackets;
            if (!pipe || pipe->type != UsbdPipeTypeIsochronous)
                status = USBD_STATUS_INVALID_PIPE_HANDLE;
            else if (n == 0 || t.Hdr.Length < GET_ISO_URB_SIZE(n) || (!buffer && t.TransferBufferLength))
                status = USBD_STATUS_INVALID_PARAMETER;
            // Each packet runs from its offset to the next packet's offset, or to the buffer end
            // for the last one, so offsets must not decrease. Example: length 300 with offsets 0,
            // 100 and 200 gives three 100-byte packets.
            for (size_t i = 0; USBD_SUCCESS(status) && i < n; ++i) {
                ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
                if (t.IsoPacket[i].Offset > end || end > t.TransferBufferLength)
                    status = USBD_STATUS_INVALID_PARAMETER;
            }
            ULONG total = 0;
            // One model call per packet, each with an already-moved count of 0.
            for (size_t i = 0; USBD_SUCCESS(status) && i < n; ++i) {
                USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
                ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
                ULONG room = end - p.Offset;
                bool in = pipe->address & 0x80;
                UsbDeviceModel::tResult r =
                    in ? model->bulkIn(pipe->address, buffer + p.Offset, room, 0)
                       : model->bulkOut(pipe->address, buffer + p.Offset, room, 0);
                // On ACK an IN packet records its received length, and every ACKed packet adds its
                // bytes to the total.
                if (r.handshake == UsbDeviceModel::eHandshake::ACK) {
                    p.Status = USBD_STATUS_SUCCESS;
                    if (in)
                        p.Length = ULONG(r.bytes);
                    total += ULONG(r.bytes);
                } else {
                    // no data in this frame (isochronous transfers do not wait or retry)
                    p.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
                    if (in)
                        p.Length = 0;
                    ++t.ErrorCount;
                }
            }
            // On success the URB's length becomes the sum over all ACKed packets.
            if (USBD_SUCCESS(status))
                t.TransferBufferLength = total;
        }
        return finish(status);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        // The URB must be at least as large as the structure the function uses.
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
            && urb->UrbHeader.Length < sizeof(URB_BULK_OR_INTERRUPT_TRANSFER))
            return finish(USBD_STATUS_INVALID_PARAMETER);
        if (function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
            && urb->UrbHeader.Length < sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST))
            return finish(USBD_STATUS_INVALID_PARAMETER);
        // A new transfer starts from zero bytes of progress.
        setProgress(urb, 0);
        uint8_t endpoint;
        {
            std::lock_guard<std::mutex> g(lock);
            endpoint = endpointOf(urb, *this);
            std::deque<PIRP>& queue = queues[endpoint];
            // Steps the request at once only when no earlier transfer of the endpoint waits, so
            // order is kept; otherwise it joins the queue behind them.
            if (queue.empty()) {
                USBD_STATUS status;
                if (step(irp, &status)) {
                    // fall out of the lock to complete
                    urb->UrbHeader.Status = status;
                } else {
                    urb->UrbHeader.Status = USBD_STATUS_PENDING;
                }
            } else {
                urb->UrbHeader.Status = USBD_STATUS_PENDING;
            }
            // The request is marked pending before the cancel routine is set and it is queued;
            // Cancel is then checked, because a cancel that came before the routine was set would
            // not call it.
            if (urb->UrbHeader.Status == USBD_STATUS_PENDING) {
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, cancelRoutine);
                queue.push_back(irp);
                if (irp->Cancel.load() && IoSetCancelRoutine(irp, nullptr)) {
                    queue.pop_back();
                    urb->UrbHeader.Status = USBD_STATUS_CANCELED;
                    // Already marked pending, so returning STATUS_PENDING stays correct after
                    // completing it here.
                    complete(irp, USBD_STATUS_CANCELED);
                }
                return STATUS_PENDING;
            }
        }
        // Ended at the first step: completed after the port lock is released.
        return finish(urb->UrbHeader.Status);
    }
    default:
        return finish(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// ======== the bus

UsbBus::UsbBus(PnpManager& pnp, std::string controllerName)
    : m_pnp(pnp), m_controllerName(std::move(controllerName))
{
    // Two driver objects: one for the device PDOs and one for the controller device.
    m_driver = IoCreateDriverObject("usbhub");
    m_driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternal;
    m_driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    m_driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    m_controllerDriver = IoCreateDriverObject("usbhcd");
    m_controllerDriver->MajorFunction[IRP_MJ_CREATE] = dispatchController;
    m_controllerDriver->MajorFunction[IRP_MJ_CLOSE] = dispatchController;
    m_controllerDriver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchController;
    // The controller device has no extension memory of its own; it points to the bus and gets its
    // name only when creation succeeded.
    if (NT_SUCCESS(IoCreateDevice(m_controllerDriver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE,
                                  &m_controller))) {
        m_controller->DeviceExtension = this; // not the object's own memory: cleared before deletion
        ioRegisterDeviceName(m_controllerName, m_controller);
    }
    // The bus thread starts last, after the dispatch tables are set.
    m_thread = std::thread([this] { runThread(); });
}

// Create and close succeed; the only device-control request served is the controller-information
// user request.
NTSTATUS UsbBus::dispatchController(PDEVICE_OBJECT controller, PIRP irp)
{
    auto complete = [irp](NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return complete(STATUS_SUCCESS, 0); // open and close
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_USB_USER_REQUEST)
        return complete(STATUS_NOT_SUPPORTED, 0);
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The header fields are read and written little-endian, byte by byte.
    auto get = [buffer](size_t offset) {
        return ULONG(buffer[offset]) | ULONG(buffer[offset + 1]) << 8 | ULONG(buffer[offset + 2]) << 16
               | ULONG(buffer[offset + 3]) << 24;
    };
    auto put = [buffer](size_t offset, ULONG value) {
        for (int i = 0; i < 4; ++i)
            buffer[offset + size_t(i)] = uint8_t(value >> (8 * i));
    };
    const ULONG length = USBUSER_CONTROLLER_INFO_0_LENGTH;
    // Needs the 16-byte header, request code 1, a request length of at least 40 bytes, and input
    // and output buffers of 40 bytes or more.
    if (!buffer || in < 16 || get(0) != USBUSER_GET_CONTROLLER_INFO_0 || get(8) < length || in < length
        || out < length)
        return complete(STATUS_INVALID_PARAMETER, 0);
    auto* bus = static_cast<UsbBus*>(controller->DeviceExtension);
    // Clears everything after the request code: status 0 (success) and zero vendor, device,
    // revision, port and feature fields; then both lengths are set to 40 and the flavour goes at
    // offset 32.
    std::memset(buffer + 4, 0, length - 4);
    put(8, length);
    put(12, length);
    put(32, bus->m_controllerFlavour.load());
    return complete(STATUS_SUCCESS, length);
}

// Unplugs every device, lets queued tasks finish, stops the thread, then deletes the PDOs that
// still remain.
UsbBus::~UsbBus()
{
    std::vector<PDEVICE_OBJECT> pdos;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [pdo, port] : m_ports)
            pdos.push_back(pdo);
    }
    for (PDEVICE_OBJECT pdo : pdos)
        unplug(pdo);
    // Waits for the unplug completions and other queued tasks before stopping the thread.
    waitIdle();
    {
        std::lock_guard<std::mutex> g(m_taskLock);
        // Set under the task lock so the thread's wait predicate sees it.
        m_stopping = true;
    }
    m_taskCv.notify_all();
    m_thread.join();
    // devices whose stacks still hold handles keep their PDO until the bus goes
    std::map<PDEVICE_OBJECT, std::shared_ptr<Port>> ports;
    {
        std::lock_guard<std::mutex> g(m_lock);
        ports.swap(m_ports);
    }
    // Ports still in the map belong to devices whose stacks still hold them.
    for (auto& [pdo, port] : ports) {
        port->model->setListener(nullptr); // without the bus lock (see unplug)
        pdo->DeviceExtension = nullptr;    // the port is not the object's own memory
        IoDeleteDevice(pdo);
    }
    IoDeleteDriverObject(m_driver);
    if (m_controller) {
        m_controller->DeviceExtension = nullptr;
        IoDeleteDevice(m_controller); // drops its name
    }
    IoDeleteDriverObject(m_controllerDriver);
}

// Queues a task for the bus thread and wakes it.
void UsbBus::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> g(m_taskLock);
        m_tasks.push_back(std::move(task));
    }
    m_taskCv.notify_one();
}

// A single thread runs the tasks in order at DISPATCH_LEVEL, without the queue lock held; m_busy
// lets waitIdle see a running task.
void UsbBus::runThread()
{
    pthread_setname_np(pthread_self(), "usbbus");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old); // completions on the bus run as from a DPC
    std::unique_lock<std::mutex> g(m_taskLock);
    for (;;) {
        m_taskCv.wait(g, [&] { return m_stopping || !m_tasks.empty(); });
        // The thread stops only once the queue is empty, so tasks posted before the stop still
        // run.
        if (m_tasks.empty() && m_stopping)
            break;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_busy = true;
        g.unlock();
        task();
        // the task may hold the last reference to a port and its device: both go before the
        // queue's lock is taken again, as a device's end takes its own locks
        task = nullptr;
        g.lock();
        m_busy = false;
        // Idle waiters are woken only when no task remains.
        if (m_tasks.empty())
            m_idleCv.notify_all();
    }
    KeLowerIrql(old);
}

// Returns when the queue is empty and no task is running, which includes tasks posted by running
// tasks.
void UsbBus::waitIdle()
{
    std::unique_lock<std::mutex> g(m_taskLock);
    m_idleCv.wait(g, [&] { return m_tasks.empty() && !m_busy; });
}

// Creates the PDO and its port, names it from the device descriptor's vendor and product ids, and
// announces it to PnP.
PDEVICE_OBJECT UsbBus::plug(std::shared_ptr<UsbDeviceModel> device, NTSTATUS* status)
{
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(m_driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo))) {
        if (status)
            *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    auto port = std::make_shared<Port>();
    port->bus = this;
    port->pdo = pdo;
    port->model = std::move(device);
    std::vector<uint8_t> d = port->model->deviceDescriptor();
    // The vendor and product ids sit at offsets 8 and 10, or are 0 when the descriptor is shorter
    // than 12 bytes. Example: ids 0x1234 and 0x0001 on port 3 give USB\VID_1234&PID_0001\3.
    uint16_t vid = d.size() >= 12 ? readLe16(d.data() + 8) : 0;
    uint16_t pid = d.size() >= 12 ? readLe16(d.data() + 10) : 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Port numbers come from a counter and are not reused.
        port->number = m_nextPort++;
        m_ports[pdo] = port;
    }
    char path[64];
    std::snprintf(path, sizeof path, "USB\\VID_%04X&PID_%04X\\%u", vid, pid, port->number);
    pdo->InstancePath = path;
    pdo->DeviceExtension = port.get();
    // The PDO is marked ready and the listener is set before PnP learns of the device, so its
    // driver can send requests and receive notifications.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port->model->setListener(port.get());
    NTSTATUS result = m_pnp.deviceArrived(pdo);
    if (status)
        *status = result;
    // The PDO is returned even when PnP's arrival fails; the status says so.
    return pdo;
}

// Disconnects once: waiting transfers end as device-gone, and the PDO is deleted here only when no
// stack sits on it; otherwise the PnP removal does it.
void UsbBus::unplug(PDEVICE_OBJECT pdo)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_ports.find(pdo);
        if (it == m_ports.end())
            return;
        port = it->second;
    }
    if (!port->connected.exchange(false))
        return;
    std::vector<Completion> gone;
    {
        std::lock_guard<std::mutex> g(port->lock);
        port->drain(0xFF, USBD_STATUS_DEVICE_GONE, gone);
    }
    completeAll(gone);
    if (m_pnp.hasStack(pdo)) {
        m_pnp.deviceGone(pdo);
    } else {
        // no stack on it (no driver, or already removed): nobody sends the removal
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_ports.erase(pdo);
        }
        // The listener goes without the bus lock held: a device that notifies holds its listener
        // lock while the notification takes the bus lock.
        port->model->setListener(nullptr);
        pdo->DeviceExtension = nullptr; // the port is not the object's own memory
        IoDeleteDevice(pdo);
    }
}

// An unknown PDO is ignored.
void UsbBus::setPortEnabled(PDEVICE_OBJECT pdo, bool enabled)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_ports.find(pdo);
    if (it != m_ports.end())
        it->second->enabled.store(enabled);
}

// Routes internal I/O-control requests on a device PDO; URB submission goes inline, in the
// sender's thread or to the bus thread.
NTSTATUS UsbBus::dispatchInternal(PDEVICE_OBJECT pdo, PIRP irp)
{
    auto* port = static_cast<Port*>(pdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto completeWith = [irp](NTSTATUS status, ULONG_PTR information = 0) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        UsbBus* bus = port->bus;
        if (bus->inlineCompletion())
            return port->process(irp);
        std::shared_ptr<Port> self;
        {
            std::lock_guard<std::mutex> g(bus->m_lock);
            self = bus->m_ports[pdo];
        }
        // What the device answers at once is answered in the sender's thread while no earlier task
        // of the port waits for the bus thread, as the bus thread would answer it then: the answer
        // never waits for that thread's turn, which a loaded machine may give later than the
        // sender's time-out (the start's descriptor requests have one second).
        if (KeGetCurrentIrql() < DISPATCH_LEVEL && answersAtOnce(urbOf(irp)) && self->tasksDue.load() == 0) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old); // completes as on the bus thread
            const NTSTATUS status = self->process(irp);
            KeLowerIrql(old);
            return status;
        }
        // Marked pending before posting, because the task may complete the request before this
        // returns.
        IoMarkIrpPending(irp);
        Port::postTask(self, [self, irp] { self->process(irp); });
        return STATUS_PENDING;
    }
    // Connected and enabled bits are reported only while the device is connected; otherwise the
    // status is 0.
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (!status)
            return completeWith(STATUS_INVALID_PARAMETER);
        *status = 0;
        if (port->connected.load())
            *status = USBD_PORT_CONNECTED | (port->enabled.load() ? USBD_PORT_ENABLED : 0);
        return completeWith(STATUS_SUCCESS);
    }
    // Fails when disconnected; otherwise cancels all waiting transfers, resets the model and
    // returns the device to unconfigured with no pipes, then enables the port.
    case IOCTL_INTERNAL_USB_RESET_PORT: {
        if (!port->connected.load())
            return completeWith(STATUS_DEVICE_NOT_CONNECTED);
        std::vector<Completion> cancelled;
        {
            std::lock_guard<std::mutex> g(port->lock);
            port->drain(0xFF, USBD_STATUS_CANCELED, cancelled);
            port->model->portReset();
            port->pipes.clear();
            port->configurationValue = 0;
        }
        completeAll(cancelled);
        port->enabled.store(true);
        return completeWith(STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        // u32 byte length of the name, then the name in UTF-16 (as much as fits)
        auto* out = static_cast<uint8_t*>(stack->Parameters.Others.Argument1);
        auto room = size_t(reinterpret_cast<uintptr_t>(stack->Parameters.Others.Argument2));
        if (!out || room < 4)
            return completeWith(STATUS_INVALID_PARAMETER);
        std::u16string name = toU16(port->bus->controllerName());
        // The length field holds the full name's byte count even when the name is cut. Example: 10
        // characters give 20; with room 12 only 8 bytes are copied and Information is 12.
        auto bytes = uint32_t(name.size() * 2);
        for (int i = 0; i < 4; ++i)
            out[i] = uint8_t(bytes >> (8 * i));
        size_t fit = room - 4 < bytes ? room - 4 : bytes;
        for (size_t i = 0; i < fit; ++i)
            out[4 + i] = uint8_t(name[i / 2] >> (8 * (i % 2)));
        return completeWith(STATUS_SUCCESS, 4 + fit);
    }
    default:
        return completeWith(STATUS_NOT_SUPPORTED);
    }
}

// Completes every PnP request itself; unhandled minor codes keep the status they came with.
NTSTATUS UsbBus::dispatchPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    auto* port = static_cast<Port*>(pdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // A start succeeds only while the device is connected.
        status = port->connected.load() ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // Capabilities are filled only in a structure of at least the known size and version 1.
        if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->UniqueID = 0;
        // Address and UI number are both the port number.
        caps->Address = port->number;
        caps->UINumber = port->number;
        caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // Every sleeping state and above maps to D3.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
            caps->DeviceState[s] = PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_REMOVE_DEVICE: {
        // The removal is completed first; the PDO is deleted only once the device is disconnected,
        // so removing a connected device leaves its port in place.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (!port->connected.load()) {
            UsbBus* bus = port->bus;
            std::shared_ptr<Port> keep;
            {
                std::lock_guard<std::mutex> g(bus->m_lock);
                keep = bus->m_ports[pdo];
                bus->m_ports.erase(pdo);
            }
            // The listener is cleared without the bus lock held, as unplug explains.
            keep->model->setListener(nullptr);
            keep->pdo = nullptr;
            pdo->DeviceExtension = nullptr; // the port is not the object's own memory
        IoDeleteDevice(pdo);
        }
        return STATUS_SUCCESS;
    }
    default:
        break; // not handled: the status stays as it came
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Set and query requests succeed, and a device-power set records the state; other minor codes keep
// their status. PoStartNextPowerIrp is called before completion.
NTSTATUS UsbBus::dispatchPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    auto* port = static_cast<Port*>(pdo->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
            port->devicePowerState.store(stack->Parameters.Power.State.DeviceState);
        status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace platform
