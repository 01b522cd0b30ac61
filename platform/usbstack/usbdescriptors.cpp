// Bounds-checked reading of configuration descriptors and the select-configuration builder.

#include "platform/usbstack/usb.h"

#include <cstring>

namespace platform {

NTSTATUS USBD_STATUS_TO_NTSTATUS(USBD_STATUS status)
{
    // An unlisted code falls to its success bit, so an unknown success code becomes STATUS_SUCCESS
    // and any unlisted error becomes STATUS_UNSUCCESSFUL.
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_PENDING:
        return STATUS_PENDING;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
        return STATUS_INVALID_PARAMETER;
    default:
        return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                  USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                  ULONG transferBufferLength, URB* link)
{
    URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    // The request is zeroed first, so fields not set here are 0. Hdr.Length is taken from the
    // caller as given, not computed.
    std::memset(&r, 0, sizeof r);
    r.Hdr.Length = length;
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.DescriptorType = descriptorType;
    r.Index = index;
    r.LanguageId = languageId;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferBufferMdl;
    r.TransferBufferLength = transferBufferLength;
    r.UrbLink = link;
}

UsbInterfaceDescriptor readInterfaceDescriptor(const uint8_t* p)
{
    // Copies the nine interface descriptor bytes in order; the caller must guarantee nine readable
    // bytes at `p`.
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]};
}

UsbEndpointDescriptor readEndpointDescriptor(const uint8_t* p)
{
    // Reads seven bytes; wMaxPacketSize is the little-endian pair at offsets 4 and 5.
    return {p[0], p[1], p[2], p[3], readLe16(p + 4), p[6]};
}

// Walks every descriptor after the configuration header and enforces the following rules. Each one
// must have a length of at least 2 that stays inside wTotalLength. Each interface must be followed
// by exactly its bNumEndpoints endpoint descriptors before the next interface. Any other
// descriptor type is only length-checked and skipped. Example: a 9-byte header, a 9-byte interface
// with bNumEndpoints 2 and two 7-byte endpoints give a wTotalLength of 32, which passes.
NTSTATUS USBD_ValidateConfigurationDescriptor(const uint8_t* descriptor, ULONG bufferLength)
{
    if (!descriptor || bufferLength < USB_CONFIGURATION_DESCRIPTOR_LENGTH)
        return STATUS_INVALID_PARAMETER;
    if (descriptor[0] < USB_CONFIGURATION_DESCRIPTOR_LENGTH
        || descriptor[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return STATUS_INVALID_PARAMETER;
    size_t total = readLe16(descriptor + 2);
    // wTotalLength must cover the header and fit the buffer; bytes after wTotalLength are never
    // examined.
    if (total < descriptor[0] || total > bufferLength)
        return STATUS_INVALID_PARAMETER;
    size_t offset = descriptor[0];
    unsigned endpointsOwed = 0; // endpoints the last interface declared and not yet seen
    while (offset < total) {
        // Two bytes are needed to read both the length and the type.
        if (total - offset < 2)
            return STATUS_INVALID_PARAMETER;
        size_t length = descriptor[offset];
        // A length below 2 could not carry a type byte, and a length of 0 would never advance the
        // offset.
        if (length < 2 || length > total - offset)
            return STATUS_INVALID_PARAMETER;
        uint8_t type = descriptor[offset + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // A new interface while endpoints are still owed means the previous interface was
            // short.
            if (endpointsOwed || length < USB_INTERFACE_DESCRIPTOR_LENGTH)
                return STATUS_INVALID_PARAMETER;
            endpointsOwed = descriptor[offset + 4];
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (length < USB_ENDPOINT_DESCRIPTOR_LENGTH || endpointsOwed == 0)
                return STATUS_INVALID_PARAMETER;
            --endpointsOwed;
        }
        offset += length;
    }
    // The last interface must also have received all of its endpoints.
    return endpointsOwed ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

const uint8_t* USBD_ParseConfigurationDescriptorEx(const uint8_t* descriptor, ULONG bufferLength,
                                                   const uint8_t* start, LONG interfaceNumber,
                                                   LONG alternateSetting, LONG interfaceClass,
                                                   LONG interfaceSubClass, LONG interfaceProtocol)
{
    // Validation first makes the loop's stepping by each descriptor's own length safe.
    if (!NT_SUCCESS(USBD_ValidateConfigurationDescriptor(descriptor, bufferLength)))
        return nullptr;
    size_t total = readLe16(descriptor + 2);
    // The descriptor at `start` itself can match, so passing back a previous result finds it
    // again. A null `start`, or one below `descriptor`, searches from the beginning.
    size_t from = start && start >= descriptor ? size_t(start - descriptor) : 0;
    for (size_t offset = descriptor[0]; offset < total; offset += descriptor[offset]) {
        if (offset < from || descriptor[offset + 1] != USB_INTERFACE_DESCRIPTOR_TYPE)
            continue;
        UsbInterfaceDescriptor d = readInterfaceDescriptor(descriptor + offset);
        // -1 in any criterion matches every value of that field.
        if ((interfaceNumber == -1 || d.bInterfaceNumber == interfaceNumber)
            && (alternateSetting == -1 || d.bAlternateSetting == alternateSetting)
            && (interfaceClass == -1 || d.bInterfaceClass == interfaceClass)
            && (interfaceSubClass == -1 || d.bInterfaceSubClass == interfaceSubClass)
            && (interfaceProtocol == -1 || d.bInterfaceProtocol == interfaceProtocol))
            return descriptor + offset;
    }
    return nullptr;
}

NTSTATUS USBD_CreateConfigurationRequestEx(const uint8_t* descriptor, ULONG bufferLength,
                                           USBD_INTERFACE_LIST_ENTRY* interfaceList, URB** request)
{
    *request = nullptr;
    // Validation guarantees the boundary walks below stay inside the buffer.
    if (!interfaceList || !NT_SUCCESS(USBD_ValidateConfigurationDescriptor(descriptor, bufferLength)))
        return STATUS_INVALID_PARAMETER;
    size_t total = readLe16(descriptor + 2);
    size_t bytes = offsetof(URB_SELECT_CONFIGURATION, Interface);
    size_t interfaces = 0;
    // The list ends at the first entry whose InterfaceDescriptor is null.
    for (USBD_INTERFACE_LIST_ENTRY* e = interfaceList; e->InterfaceDescriptor; ++e, ++interfaces) {
        const uint8_t* p = e->InterfaceDescriptor;
        // must be an interface descriptor that starts inside this configuration descriptor
        bool inside = false;
        // Only a pointer landing exactly on a descriptor boundary counts, so a pointer into the
        // middle of a descriptor is rejected.
        for (size_t offset = descriptor[0]; offset < total; offset += descriptor[offset])
            if (descriptor + offset == p && p[1] == USB_INTERFACE_DESCRIPTOR_TYPE)
                inside = true;
        if (!inside)
            return STATUS_INVALID_PARAMETER;
        // Each interface record's size grows with its endpoint count.
        bytes += interfaceInformationSize(p[4]);
    }
    // An empty list is refused, and so is a total that Hdr.Length, a USHORT, cannot hold.
    if (interfaces == 0 || bytes > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kUsbStackPoolTag));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing leaves every pipe field except MaximumTransferSize at 0.
    std::memset(urb, 0, bytes);
    URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    select.Hdr.Length = USHORT(bytes);
    select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // The URB keeps the caller's pointer rather than a copy, so the descriptor must outlive the
    // request.
    select.ConfigurationDescriptor = descriptor;
    auto* record = reinterpret_cast<uint8_t*>(&select.Interface);
    for (USBD_INTERFACE_LIST_ENTRY* e = interfaceList; e->InterfaceDescriptor; ++e) {
        UsbInterfaceDescriptor d = readInterfaceDescriptor(e->InterfaceDescriptor);
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(record);
        size_t size = interfaceInformationSize(d.bNumEndpoints);
        info->Length = USHORT(interfaceInformationSize(d.bNumEndpoints));
        info->InterfaceNumber = d.bInterfaceNumber;
        info->AlternateSetting = d.bAlternateSetting;
        info->NumberOfPipes = d.bNumEndpoints;
        for (unsigned i = 0; i < d.bNumEndpoints; ++i)
            pipeInformation(info, i)->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The entry's Interface points inside the URB and is valid only while the URB is.
        e->Interface = info;
        // Records are packed back to back, each sized by its own endpoint count.
        record += size;
    }
    *request = urb;
    return STATUS_SUCCESS;
}

} // namespace platform
