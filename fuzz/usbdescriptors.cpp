// Configuration descriptors from a device: any bytes are either refused or parse into interfaces
// that lie inside the buffer, and every interface found builds a select request whose records
// match it. Nothing reads past the buffer (the sanitizer watches), nothing loops.
#include "platform/usbstack/usb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10000)
        return 0;
    // an exact-size copy, so that the sanitizer sees any read past the end
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* d = bytes.data();
    const ULONG length = ULONG(size);
    const bool valid = NT_SUCCESS(USBD_ValidateConfigurationDescriptor(d, length));

    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (const uint8_t* at = d;;) {
        const uint8_t* found = USBD_ParseConfigurationDescriptorEx(d, length, at, -1, -1, -1, -1, -1);
        if (!found)
            break;
        if (!valid || found < d || found + USB_INTERFACE_DESCRIPTOR_LENGTH > d + size)
            std::abort();
        list.push_back({found, nullptr});
        at = found + 1;
        if (list.size() > size)
            std::abort(); // the walk must advance
    }
    list.push_back({nullptr, nullptr});

    URB* request = nullptr;
    NTSTATUS status = USBD_CreateConfigurationRequestEx(d, length, list.data(), &request);
    if (list.size() == 1 || !valid) {
        if (NT_SUCCESS(status) || request)
            std::abort();
        return 0;
    }
    if (!NT_SUCCESS(status)) {
        // only a request too large for its 16-bit length may be refused
        if (status != STATUS_INVALID_PARAMETER)
            std::abort();
        return 0;
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        UsbInterfaceDescriptor id = readInterfaceDescriptor(list[i].InterfaceDescriptor);
        if (list[i].Interface->NumberOfPipes != id.bNumEndpoints
            || list[i].Interface->Length != interfaceInformationSize(id.bNumEndpoints))
            std::abort();
    }
    ExFreePool(request);
    return 0;
}
