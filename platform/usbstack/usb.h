#pragma once
// The USB stack's request interface as a function driver sees it: the internal I/O-control codes,
// USB request blocks (URBs) for the functions the stack serves, USBD status codes, the interface
// information filled at configuration selection, and the bounds-checked configuration-descriptor
// parse and select-request builders. URBs live in memory only (they never cross a wire); the
// descriptors are byte arrays as the device sends them, read field by field (little-endian).

#include "platform/kernel/wdm.h"

#include <cstdint>

namespace platform {

// ---- internal I/O-control codes (IRP_MJ_INTERNAL_DEVICE_CONTROL to the stack below)
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;        // Argument1: URB*
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;        // no arguments
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;   // Argument1: ULONG* status
constexpr ULONG IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME = 0x220424; // Argument1: buffer, Argument2: length
// ---- the host controller's user request (IRP_MJ_DEVICE_CONTROL on the controller's name)
// Buffer: a 16-byte header {u32 request, u32 status (0 = success), u32 request length, u32 actual
// length}, then the request's data. Controller information 0 (40 bytes in all): u32 PCI vendor id
// at 16, device id at 20, revision at 24, root ports at 28, controller flavour at 32, features at 36.
constexpr ULONG IOCTL_USB_USER_REQUEST = 0x220438;
constexpr ULONG USBUSER_GET_CONTROLLER_INFO_0 = 1;
constexpr ULONG USBUSER_CONTROLLER_INFO_0_LENGTH = 40;
constexpr ULONG OHCI_Generic = 100;
constexpr ULONG EHCI_Generic = 1000;
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- descriptor types and request codes
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr size_t USB_DEVICE_DESCRIPTOR_LENGTH = 18;
constexpr size_t USB_CONFIGURATION_DESCRIPTOR_LENGTH = 9;
constexpr size_t USB_INTERFACE_DESCRIPTOR_LENGTH = 9;
constexpr size_t USB_ENDPOINT_DESCRIPTOR_LENGTH = 7;

// ---- URB functions
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;

// ---- transfer flags
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x4;

// ---- USBD status (in the URB header); USBD_STATUS_TO_NTSTATUS maps them for the request
using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = USBD_STATUS(0xC0000004u);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = USBD_STATUS(0xC0000008u);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = USBD_STATUS(0xC0000009u);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = USBD_STATUS(0xC0000030u);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = USBD_STATUS(0x80000200u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = USBD_STATUS(0x80000300u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = USBD_STATUS(0x80000600u);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = USBD_STATUS(0xC0007000u);
constexpr USBD_STATUS USBD_STATUS_CANCELED = USBD_STATUS(0xC0010000u);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = USBD_STATUS(0xC0020000u);
inline bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }
// A stall or any bus error surfaces as STATUS_UNSUCCESSFUL.
NTSTATUS USBD_STATUS_TO_NTSTATUS(USBD_STATUS status);

enum USBD_PIPE_TYPE : ULONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
};

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// 24 bytes per pipe, as the 64-bit stack lays it out.
struct USBD_PIPE_INFORMATION
{
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);

// 24 bytes, then NumberOfPipes pipe records; Length = 24 + 24 * pipes.
struct USBD_INTERFACE_INFORMATION
{
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
constexpr size_t interfaceInformationSize(size_t pipes) { return 24 + 24 * pipes; }
// Pipe record i of an interface record (the records follow each other in memory).
inline USBD_PIPE_INFORMATION* pipeInformation(USBD_INTERFACE_INFORMATION* info, size_t i)
{
    return reinterpret_cast<USBD_PIPE_INFORMATION*>(reinterpret_cast<uint8_t*>(info) + 24 + 24 * i);
}

struct URB_HEADER
{
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct URB_HCD_AREA
{
    PVOID Reserved8[8];
};

struct URB_SELECT_CONFIGURATION
{
    URB_HEADER Hdr;
    const uint8_t* ConfigurationDescriptor; // null: deconfigure
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // followed by the further interfaces, up to Hdr.Length
};

struct URB_PIPE_REQUEST
{
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct URB_BULK_OR_INTERRUPT_TRANSFER
{
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: the length; out: bytes transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL; // used when not null
    PVOID UrbLink;
    URB_HCD_AREA hca;
};
static_assert(sizeof(URB_BULK_OR_INTERRUPT_TRANSFER) == 128);

struct USBD_ISO_PACKET_DESCRIPTOR
{
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
};

struct URB_ISOCH_TRANSFER
{
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
    URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
// Bytes of an isochronous request block with `packets` packet records.
constexpr size_t GET_ISO_URB_SIZE(size_t packets)
{
    return offsetof(URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * packets;
}

struct URB_CONTROL_DESCRIPTOR_REQUEST
{
    URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
    URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST
{
    URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
    URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};
static_assert(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);

union URB {
    URB_HEADER UrbHeader;
    URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    URB_PIPE_REQUEST UrbPipeRequest;
    URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
};
using PURB = URB*;

// Fills a get-descriptor request (function 0x0B) in place.
void UsbBuildGetDescriptorRequest(URB* urb, USHORT length, UCHAR descriptorType, UCHAR index,
                                  USHORT languageId, PVOID transferBuffer, PMDL transferBufferMdl,
                                  ULONG transferBufferLength, URB* link);

// ---- descriptors (byte arrays as the device sends them)

struct UsbInterfaceDescriptor
{
    uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints,
        bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
struct UsbEndpointDescriptor
{
    uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
UsbInterfaceDescriptor readInterfaceDescriptor(const uint8_t* bytes); // 9 bytes
UsbEndpointDescriptor readEndpointDescriptor(const uint8_t* bytes);   // 7 bytes
inline uint16_t readLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Checks a configuration descriptor of `bufferLength` bytes: a 9-byte header of type 2 whose
// wTotalLength lies within the buffer; every descriptor within wTotalLength with bLength >= 2;
// interface descriptors of 9 bytes or more, endpoint descriptors of 7 or more; each interface
// followed by as many endpoint descriptors as it declares before the next interface.
// STATUS_SUCCESS or STATUS_INVALID_PARAMETER; never reads past the buffer.
NTSTATUS USBD_ValidateConfigurationDescriptor(const uint8_t* descriptor, ULONG bufferLength);

// The first interface descriptor at or after `start` that matches; -1 = any. Null when none
// matches or the descriptor fails the check above.
const uint8_t* USBD_ParseConfigurationDescriptorEx(const uint8_t* descriptor, ULONG bufferLength,
                                                   const uint8_t* start, LONG interfaceNumber,
                                                   LONG alternateSetting, LONG interfaceClass,
                                                   LONG interfaceSubClass, LONG interfaceProtocol);

struct USBD_INTERFACE_LIST_ENTRY
{
    const uint8_t* InterfaceDescriptor; // null ends the list
    USBD_INTERFACE_INFORMATION* Interface; // set by the builder: the record inside the request
};

// Builds a select-configuration request for the listed interfaces of a checked descriptor, from
// pool; the caller frees it with ExFreePool. Each interface record gets one pipe record per
// endpoint with the maximum transfer size 0x1000 (the caller may raise it). STATUS_INVALID_PARAMETER
// when the descriptor fails the check or an interface is not inside it; STATUS_INSUFFICIENT_RESOURCES
// without memory.
NTSTATUS USBD_CreateConfigurationRequestEx(const uint8_t* descriptor, ULONG bufferLength,
                                           USBD_INTERFACE_LIST_ENTRY* interfaceList, URB** request);

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0x1000;
constexpr ULONG kUsbStackPoolTag = 0x44425355; // 'USBD'

} // namespace platform
