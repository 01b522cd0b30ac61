// The start routine, the descriptors read from the device and cached, configuration selection with
// its pipe table, and the release of all of it at removal. Descriptor bytes come from the device
// and are read with the lengths the device actually returned, never beyond them.

#include "driver/zelusb.h"

#include <cstring>

namespace zelusb {

namespace {

PVOID allocate(size_t bytes) { return ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag); }
void release(PVOID block)
{
    if (block)
        ExFreePoolWithTag(block, kPoolTag);
}

// GET_DESCRIPTOR_FROM_DEVICE into `buffer`; *returned = the bytes the device sent.
NTSTATUS readDescriptor(DeviceExtension* ext, UCHAR type, UCHAR index, uint8_t* buffer, ULONG length,
                        ULONG* returned)
{
    *returned = 0;
    auto* urb = static_cast<URB*>(allocate(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(urb, USHORT(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST)), type, index, 0,
                                 buffer, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrbSync(ext, urb);
    if (NT_SUCCESS(status)) {
        ULONG n = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *returned = n < length ? n : length;
    }
    release(urb);
    return status;
}

UCHAR numConfigurations(const DeviceExtension* ext)
{
    return ext->DeviceDescriptor ? ext->DeviceDescriptor[17] : 0;
}

// UTF-16LE code units to UTF-8; an unpaired surrogate becomes U+FFFD. Returns the bytes written
// (at most 3 per code unit) into `out`.
size_t utf16ToUtf8(const uint8_t* text, size_t units, char* out)
{
    size_t n = 0;
    auto put = [&](uint32_t c) {
        if (c < 0x80) {
            out[n++] = char(c);
        } else if (c < 0x800) {
            out[n++] = char(0xC0 | (c >> 6));
            out[n++] = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = char(0xE0 | (c >> 12));
            out[n++] = char(0x80 | ((c >> 6) & 0x3F));
            out[n++] = char(0x80 | (c & 0x3F));
        } else {
            out[n++] = char(0xF0 | (c >> 18));
            out[n++] = char(0x80 | ((c >> 12) & 0x3F));
            out[n++] = char(0x80 | ((c >> 6) & 0x3F));
            out[n++] = char(0x80 | (c & 0x3F));
        }
    };
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = readLe16(text + 2 * i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            uint32_t low = readLe16(text + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return n;
}

// A cached string into the caller's buffer: its bytes and the terminating zero, cut to
// outputLength; answers the bytes copied (length + 1, 0 for an empty string).
ULONG copyCached(const StringCacheEntry& entry, char* output, ULONG outputLength)
{
    ULONG returned = entry.Length == 0 ? 0 : ULONG(entry.Length) + 1;
    if (returned > outputLength)
        returned = outputLength;
    if (output) {
        std::memcpy(output, entry.String, returned);
        if (entry.Length < outputLength)
            output[entry.Length] = 0;
    }
    return returned;
}

// Puts `table` (null: none) in place of the pipe table under the spin lock, which the transfer
// engine's cancellations walk it under; returns the table it replaces.
PipeEntry* swapPipeTable(DeviceExtension* ext, PipeEntry* table, ULONG pipes)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->SpinLock, &irql);
    PipeEntry* old = ext->Pipes;
    ext->Pipes = table;
    ext->NumberOfPipes = pipes;
    KeReleaseSpinLock(&ext->SpinLock, irql);
    return old;
}

void freePipeTable(DeviceExtension* ext)
{
    release(swapPipeTable(ext, nullptr, 0));
    release(ext->InterfaceInformation);
    ext->InterfaceInformation = nullptr;
}

} // namespace

NTSTATUS ReadDeviceDescriptor(DeviceExtension* ext)
{
    auto* descriptor = static_cast<uint8_t*>(allocate(USB_DEVICE_DESCRIPTOR_LENGTH));
    if (!descriptor)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A short answer leaves zeros (no configurations) rather than stale bytes.
    std::memset(descriptor, 0, USB_DEVICE_DESCRIPTOR_LENGTH);
    ULONG returned = 0;
    NTSTATUS status = readDescriptor(ext, USB_DEVICE_DESCRIPTOR_TYPE, 0, descriptor,
                                     USB_DEVICE_DESCRIPTOR_LENGTH, &returned);
    if (!NT_SUCCESS(status)) {
        release(descriptor);
        return status;
    }
    {
        DescriptorLock lock(&ext->DescriptorMutex);
        release(ext->DeviceDescriptor);
        ext->DeviceDescriptor = descriptor;
    }

    status = SelectConfiguration(ext, 0, -1, 0, -1);
    if (!NT_SUCCESS(status))
        return status;
    writeShared<UCHAR>(ext->Started, 1);

    // iManufacturer, iProduct, iSerialNumber
    for (size_t at : {14, 15, 16}) {
        UCHAR index = descriptor[at];
        if (index != 0) {
            ULONG ignored = 0;
            GetStringDescriptor(ext, index, nullptr, 0, &ignored); // statuses ignored
        }
    }
    return status;
}

NTSTATUS GetConfigurationDescriptor(DeviceExtension* ext, ULONG index, uint8_t** descriptor,
                                    ULONG* length)
{
    *descriptor = nullptr;
    *length = 0;
    if (index >= numConfigurations(ext))
        return STATUS_INVALID_PARAMETER;
    ULONG size = 4096;
    for (;;) {
        auto* buffer = static_cast<uint8_t*>(allocate(size));
        if (!buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG returned = 0;
        NTSTATUS status = readDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, UCHAR(index), buffer,
                                         size, &returned);
        if (!NT_SUCCESS(status)) {
            release(buffer);
            return status;
        }
        // wTotalLength is only known from a header that arrived whole enough to hold it.
        ULONG total = returned >= 4 ? readLe16(buffer + 2) : returned;
        if (returned == 0 || total <= size) {
            *descriptor = buffer;
            *length = returned < total ? returned : total;
            return status;
        }
        release(buffer);
        size = total + 4096; // at most 69,631: the second answer always fits
    }
}

NTSTATUS SelectConfiguration(DeviceExtension* ext, LONG configurationIndex, LONG interfaceNumber,
                             LONG alternateSetting, LONG interfaceSubClass)
{
    // A failed selection leaves the device without an interface until a later one succeeds.
    // Pipes open under the mutex: none can open while it is held.
    DescriptorLock lock(&ext->DescriptorMutex);
    if (readShared(ext->OpenPipeCount) > 0 || configurationIndex < 0
        || configurationIndex >= LONG(numConfigurations(ext)))
        return STATUS_INVALID_PARAMETER;
    writeShared<UCHAR>(ext->Configured, 0);
    release(ext->ConfigurationDescriptor);
    ext->ConfigurationDescriptor = nullptr;
    ext->ConfigurationDescriptorLength = 0;
    freePipeTable(ext);

    uint8_t* config = nullptr;
    ULONG length = 0;
    NTSTATUS status = GetConfigurationDescriptor(ext, ULONG(configurationIndex), &config, &length);
    if (!NT_SUCCESS(status))
        return status;
    if (!config)
        return STATUS_INVALID_PARAMETER;
    ext->ConfigurationDescriptor = config;
    ext->ConfigurationDescriptorLength = length;
    auto dropDescriptor = [ext](NTSTATUS failure) {
        release(ext->ConfigurationDescriptor);
        ext->ConfigurationDescriptor = nullptr;
        ext->ConfigurationDescriptorLength = 0;
        return failure;
    };

    const uint8_t* found = USBD_ParseConfigurationDescriptorEx(
        config, length, config, interfaceNumber, alternateSetting, 0xFF, interfaceSubClass, -1);
    if (!found)
        return dropDescriptor(STATUS_INVALID_PARAMETER);

    USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
    URB* request = nullptr;
    status = USBD_CreateConfigurationRequestEx(config, length, list, &request);
    if (!NT_SUCCESS(status))
        return dropDescriptor(status);
    USBD_INTERFACE_INFORMATION* chosen = list[0].Interface;
    for (ULONG i = 0; i < chosen->NumberOfPipes; ++i)
        pipeInformation(chosen, i)->MaximumTransferSize = ext->MaximumTransferSize;
    status = SubmitUrbSync(ext, request);
    if (!NT_SUCCESS(status)) {
        ExFreePool(request);
        return dropDescriptor(status);
    }

    ext->ConfigurationHandle = request->UrbSelectConfiguration.ConfigurationHandle;
    USHORT infoLength = chosen->Length;
    ULONG pipes = chosen->NumberOfPipes;
    auto* info = static_cast<USBD_INTERFACE_INFORMATION*>(allocate(infoLength));
    auto* table = static_cast<PipeEntry*>(allocate(sizeof(PipeEntry) * (pipes + 1)));
    if (!info || !table || infoLength < interfaceInformationSize(pipes)) {
        NTSTATUS failure = info && table ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
        release(info);
        release(table);
        ExFreePool(request);
        return dropDescriptor(failure);
    }
    std::memcpy(info, chosen, infoLength);
    ExFreePool(request);

    for (ULONG i = 0; i < pipes; ++i) {
        const USBD_PIPE_INFORMATION* p = pipeInformation(info, i);
        table[i] = PipeEntry{};
        table[i].MaximumPacketSize = p->MaximumPacketSize;
        table[i].EndpointAddress = p->EndpointAddress;
        table[i].Interval = p->Interval;
        table[i].PipeType = p->PipeType;
        table[i].PipeHandle = p->PipeHandle;
        table[i].MaximumTransferSize = p->MaximumTransferSize;
        table[i].PipeFlags = p->PipeFlags;
    }
    PipeEntry& control = table[pipes];
    control = PipeEntry{};
    control.DefaultPipe = 1;
    control.MaximumPacketSize = kDefaultPipePacketSize;
    control.EndpointAddress = 0;
    control.PipeType = UsbdPipeTypeControl;
    control.PipeHandle = ext->ConfigurationHandle;
    control.MaximumTransferSize = kDefaultPipeMaximumTransfer;

    ext->InterfaceInformation = info;
    swapPipeTable(ext, table, pipes);
    writeShared<UCHAR>(ext->Configured, 1);
    return STATUS_SUCCESS;
}

NTSTATUS GetStringDescriptor(DeviceExtension* ext, UCHAR index, char* output, ULONG outputLength,
                             ULONG* returned)
{
    *returned = 0;
    DescriptorLock lock(&ext->StringCacheMutex);
    StringCacheEntry& entry = ext->StringCache[index];
    if (entry.String) {
        *returned = copyCached(entry, output, outputLength);
        return STATUS_SUCCESS;
    }

    constexpr ULONG kBufferSize = 514;
    auto* buffer = static_cast<uint8_t*>(allocate(kBufferSize));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG got = 0;
    NTSTATUS status = readDescriptor(ext, USB_STRING_DESCRIPTOR_TYPE, index, buffer, kBufferSize, &got);
    if (!NT_SUCCESS(status)) {
        release(buffer);
        return status;
    }
    // bLength below 2 holds no text; a bLength beyond the bytes sent is cut to them; an odd byte
    // left over is half a code unit and dropped.
    ULONG bLength = got >= 1 ? buffer[0] : 0;
    if (bLength > got)
        bLength = got;
    size_t units = bLength >= 2 ? (bLength - 2) / 2 : 0;
    // at most 256 code units, 3 bytes each in UTF-8 (a pair of 2 gives 4)
    auto* text = static_cast<char*>(allocate(units * 3 + 1));
    if (!text) {
        release(buffer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t length = utf16ToUtf8(buffer + 2, units, text);
    text[length] = 0;
    release(buffer);
    entry.Length = USHORT(length);
    entry.String = text;
    *returned = copyCached(entry, output, outputLength);
    return STATUS_SUCCESS;
}

NTSTATUS FreeDeviceResources(DeviceExtension* ext)
{
    RtlFreeUnicodeString(&ext->InterfaceName);
    {
        DescriptorLock lock(&ext->DescriptorMutex);
        release(ext->DeviceDescriptor);
        ext->DeviceDescriptor = nullptr;
        freePipeTable(ext);
        release(ext->ConfigurationDescriptor);
        ext->ConfigurationDescriptor = nullptr;
        ext->ConfigurationDescriptorLength = 0;
        writeShared<UCHAR>(ext->Configured, 0);
    }
    DescriptorLock lock(&ext->StringCacheMutex);
    for (StringCacheEntry& entry : ext->StringCache) {
        release(entry.String);
        entry = StringCacheEntry{};
    }
    return STATUS_SUCCESS;
}

} // namespace zelusb
