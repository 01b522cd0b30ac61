#pragma once
// The contract between the zelusb driver and the application's USB camera access: the device
// interface class, the pipe names, the I/O-control codes, the 8-byte setup packet of a control
// transfer, the 40-byte per-transfer status record, the queue modes and the interface version.
// Header only: both sides include it and neither links the other.
//
// Every byte layout here is little-endian and is read and written field by field.

#include "platform/guid.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

static_assert(std::endian::native == std::endian::little, "the driver contract is little-endian");

namespace kusb {

// {3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}: the interface class under which cameras are found.
inline constexpr platform::Guid KusbInterfaceClassGuid = platform::Guid::fromFields(
    0x3D6E1B92, 0x7C40, 0x4F1A, {0xB8, 0xE5, 0x2A, 0x9C, 0x04, 0xD7, 0xF6, 0x15});

// The driver's version 1.0.9.5 as one number; a driver is accepted when version / 10 matches.
inline constexpr uint32_t KusbInterfaceVersion = 1095;
constexpr bool kusbVersionAccepted(uint32_t driverVersion)
{
    return driverVersion / 10 == KusbInterfaceVersion / 10;
}

// A pipe handle is the interface path followed by "\PIPE" and the endpoint address in two
// upper-case hexadecimal digits; the driver reads only the last two characters (00: the default
// control pipe).
inline std::string kusbPipeName(uint8_t endpointAddress)
{
    char name[8];
    std::snprintf(name, sizeof name, "\\PIPE%02X", unsigned(endpointAddress));
    return name;
}

// ---- I/O-control codes: (device type 0x22 << 16) | (access << 14) | (function << 2) | method

enum : uint32_t { kusbAccessAny = 0, kusbAccessRead = 1, kusbAccessWrite = 2 };
enum : uint32_t { kusbMethodBuffered = 0, kusbMethodOutDirect = 2 };

constexpr uint32_t kusbIoctlCode(uint32_t access, uint32_t function, uint32_t method)
{
    return (0x22u << 16) | (access << 14) | (function << 2) | method;
}

enum KusbIoctlCodes : uint32_t {
    IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR = kusbIoctlCode(kusbAccessRead, 0, kusbMethodBuffered),
    IOCTL_KUSB_RESET_DEVICE = kusbIoctlCode(kusbAccessWrite, 1, kusbMethodBuffered),
    IOCTL_KUSB_RESET_PIPE = kusbIoctlCode(kusbAccessWrite, 2, kusbMethodBuffered),
    IOCTL_KUSB_GET_STRING = kusbIoctlCode(kusbAccessRead, 3, kusbMethodBuffered),
    IOCTL_KUSB_GET_DEVICE_DESCRIPTOR = kusbIoctlCode(kusbAccessRead, 4, kusbMethodBuffered),
    IOCTL_KUSB_GET_INTERFACE_INFORMATION = kusbIoctlCode(kusbAccessRead, 5, kusbMethodBuffered),
    IOCTL_KUSB_CONTROL_TRANSFER =
        kusbIoctlCode(kusbAccessRead | kusbAccessWrite, 6, kusbMethodBuffered),
    IOCTL_KUSB_GET_DRIVER_VERSION = kusbIoctlCode(kusbAccessAny, 7, kusbMethodBuffered),
    IOCTL_KUSB_SELECT_CONFIGURATION = kusbIoctlCode(kusbAccessWrite, 8, kusbMethodBuffered),
    IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS = kusbIoctlCode(kusbAccessRead, 9, kusbMethodBuffered),
    IOCTL_KUSB_GET_CONFIGURATION_HEADER = kusbIoctlCode(kusbAccessRead, 10, kusbMethodBuffered),
    IOCTL_KUSB_SET_QUEUE_MODE = kusbIoctlCode(kusbAccessWrite, 11, kusbMethodBuffered),
    IOCTL_KUSB_CANCEL_TRANSFER = kusbIoctlCode(kusbAccessWrite, 12, kusbMethodBuffered),
    IOCTL_KUSB_GET_TRANSFER_RECORD = kusbIoctlCode(kusbAccessWrite, 13, kusbMethodOutDirect),
    IOCTL_KUSB_GET_BUSY = kusbIoctlCode(kusbAccessRead, 14, kusbMethodBuffered),
    IOCTL_KUSB_IDLE_TIME = kusbIoctlCode(kusbAccessRead | kusbAccessWrite, 15, kusbMethodBuffered),
    IOCTL_KUSB_GET_CONTROLLER_NAME = kusbIoctlCode(kusbAccessRead, 16, kusbMethodBuffered),
};
static_assert(IOCTL_KUSB_GET_DRIVER_VERSION == 0x22001C && IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR == 0x224000
              && IOCTL_KUSB_GET_STRING == 0x22400C && IOCTL_KUSB_GET_DEVICE_DESCRIPTOR == 0x224010
              && IOCTL_KUSB_GET_INTERFACE_INFORMATION == 0x224014
              && IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS == 0x224024
              && IOCTL_KUSB_GET_CONFIGURATION_HEADER == 0x224028 && IOCTL_KUSB_GET_BUSY == 0x224038
              && IOCTL_KUSB_GET_CONTROLLER_NAME == 0x224040 && IOCTL_KUSB_RESET_DEVICE == 0x228004
              && IOCTL_KUSB_RESET_PIPE == 0x228008 && IOCTL_KUSB_SELECT_CONFIGURATION == 0x228020
              && IOCTL_KUSB_SET_QUEUE_MODE == 0x22802C && IOCTL_KUSB_CANCEL_TRANSFER == 0x228030
              && IOCTL_KUSB_GET_TRANSFER_RECORD == 0x228036 && IOCTL_KUSB_CONTROL_TRANSFER == 0x22C018
              && IOCTL_KUSB_IDLE_TIME == 0x22C03C);

// The application numbers its requests 1-19; 4 (control IN) and 5 (control OUT) share a code and
// 10 has none (0).
constexpr uint32_t kusbIoctlFromGeneric(unsigned generic)
{
    constexpr std::array<uint32_t, 20> table{
        0,
        IOCTL_KUSB_RESET_DEVICE,
        IOCTL_KUSB_RESET_PIPE,
        IOCTL_KUSB_SELECT_CONFIGURATION,
        IOCTL_KUSB_CONTROL_TRANSFER,
        IOCTL_KUSB_CONTROL_TRANSFER,
        IOCTL_KUSB_GET_CONFIGURATION_DESCRIPTOR,
        IOCTL_KUSB_GET_DEVICE_DESCRIPTOR,
        IOCTL_KUSB_GET_STRING,
        IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS,
        0,
        IOCTL_KUSB_GET_DRIVER_VERSION,
        IOCTL_KUSB_SET_QUEUE_MODE,
        IOCTL_KUSB_CANCEL_TRANSFER,
        IOCTL_KUSB_GET_BUSY,
        IOCTL_KUSB_GET_CONFIGURATION_HEADER,
        IOCTL_KUSB_GET_INTERFACE_INFORMATION,
        IOCTL_KUSB_GET_TRANSFER_RECORD,
        IOCTL_KUSB_IDLE_TIME,
        IOCTL_KUSB_GET_CONTROLLER_NAME};
    return generic < table.size() ? table[generic] : 0;
}

// ---- queue modes (IOCTL_KUSB_SET_QUEUE_MODE, one byte)

enum KusbQueueMode : uint8_t {
    KUSB_QUEUE_SINGLE_INTERNAL = 0,   // one device-wide queue, one transfer at a time
    KUSB_QUEUE_MULTIPLE_INTERNAL = 1, // a queue per pipe, one running transfer per pipe
    KUSB_QUEUE_HOSTCONTROLLER = 2,    // a queue per pipe, two running transfers per pipe
};
constexpr const char* kusbQueueModeName(unsigned mode)
{
    return mode == 0 ? "<single internal>" : mode == 1 ? "<multiple internal>" : mode == 2 ? "<hostcontroller>" : "";
}

// ---- control-transfer setup packet: the first 8 bytes of IOCTL_KUSB_CONTROL_TRANSFER's input

struct KusbSetupPacket
{
    static constexpr size_t kSize = 8;
    uint8_t bmRequestType = 0; // bit 7 IN, bits 6-5 type (1 class, 2 vendor), bits 1-0 recipient
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0; // not used by the driver: the buffer lengths give the data length

    static KusbSetupPacket read(const uint8_t* bytes)
    {
        KusbSetupPacket p;
        p.bmRequestType = bytes[0];
        p.bRequest = bytes[1];
        p.wValue = uint16_t(bytes[2] | bytes[3] << 8);
        p.wIndex = uint16_t(bytes[4] | bytes[5] << 8);
        p.wLength = uint16_t(bytes[6] | bytes[7] << 8);
        return p;
    }
    void write(uint8_t* bytes) const
    {
        bytes[0] = bmRequestType;
        bytes[1] = bRequest;
        bytes[2] = uint8_t(wValue);
        bytes[3] = uint8_t(wValue >> 8);
        bytes[4] = uint8_t(wIndex);
        bytes[5] = uint8_t(wIndex >> 8);
        bytes[6] = uint8_t(wLength);
        bytes[7] = uint8_t(wLength >> 8);
    }
    bool isIn() const { return bmRequestType & 0x80; }
    unsigned type() const { return (bmRequestType >> 5) & 3; }
    unsigned recipient() const { return bmRequestType & 3; }
};

// ---- the per-transfer status record (40 bytes, in the application's memory)
//
//  0  12  the application's own
// 12   4  error code (u32): the driver writes 1460 when the idle watchdog cancelled the transfer
// 16   8  the application's own
// 24   8  completion time (u64): the performance counter when the transfer came back from the stack
// 32   4  the application's own
// 36   4  transfer id (u32): written atomically by the driver at submission, 0 once complete
//
// The driver writes through the record's bytes (kusbRecord* below); the application keeps it in
// a KusbDriverTransferRecord, which is 8-aligned so that the id can be read atomically while the
// driver writes it from another thread.

inline constexpr size_t kKusbRecordSize = 40;
inline constexpr size_t kKusbRecordErrorOffset = 12;
inline constexpr size_t kKusbRecordTimeOffset = 24;
inline constexpr size_t kKusbRecordIdOffset = 36;
inline constexpr uint32_t kKusbErrorTimeout = 1460; // the Windows code for a time-out

inline uint32_t kusbReadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void kusbWriteLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t kusbReadLe64(const uint8_t* p)
{
    return uint64_t(kusbReadLe32(p)) | uint64_t(kusbReadLe32(p + 4)) << 32;
}
inline void kusbWriteLe64(uint8_t* p, uint64_t v)
{
    kusbWriteLe32(p, uint32_t(v));
    kusbWriteLe32(p + 4, uint32_t(v >> 32));
}

// The id field is read and written atomically when it is 4-aligned (the application's records
// always are); a record at an odd address still gets the bytes, without that guarantee.
inline uint32_t kusbRecordExchangeId(uint8_t* record, uint32_t id)
{
    uint8_t* p = record + kKusbRecordIdOffset;
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0)
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).exchange(id);
    uint32_t old = kusbReadLe32(p);
    kusbWriteLe32(p, id);
    return old;
}
inline uint32_t kusbRecordLoadId(const uint8_t* record)
{
    const uint8_t* p = record + kKusbRecordIdOffset;
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0)
        return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(p))).load();
    return kusbReadLe32(p);
}

struct alignas(8) KusbDriverTransferRecord
{
    std::array<uint8_t, kKusbRecordSize> bytes{};

    uint8_t* data() { return bytes.data(); }
    uint32_t errorCode() const { return kusbReadLe32(bytes.data() + kKusbRecordErrorOffset); }
    void setErrorCode(uint32_t code) { kusbWriteLe32(bytes.data() + kKusbRecordErrorOffset, code); }
    uint64_t completionTime() const { return kusbReadLe64(bytes.data() + kKusbRecordTimeOffset); }
    void setCompletionTime(uint64_t time) { kusbWriteLe64(bytes.data() + kKusbRecordTimeOffset, time); }
    uint32_t transferId() const { return kusbRecordLoadId(bytes.data()); }
    void setTransferId(uint32_t id) { kusbRecordExchangeId(bytes.data(), id); }
};
static_assert(sizeof(KusbDriverTransferRecord) == kKusbRecordSize);
static_assert(kKusbRecordIdOffset % 4 == 0 && kKusbRecordTimeOffset % 8 == 0);

// ---- reply layouts (sizes only; the driver writes them byte by byte)

// IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS: a 9-byte interface descriptor and 7 bytes per pipe.
constexpr size_t kusbInterfaceDescriptorsSize(size_t pipes) { return 9 + 7 * pipes; }
// IOCTL_KUSB_GET_INTERFACE_INFORMATION: the 64-bit stack's record, 24 bytes and 24 per pipe.
constexpr size_t kusbInterfaceInformationSize(size_t pipes) { return 24 + 24 * pipes; }

} // namespace kusb
