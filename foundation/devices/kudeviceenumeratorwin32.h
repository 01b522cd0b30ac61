#pragma once
// Enumeration of the device interfaces of one interface class, index by index: a snapshot of the
// enabled interfaces of the class in the process-wide table (platform/deviceinterfacetable.h), taken
// at construction as a Windows device information set is.

#include "platform/guid.h"

#include <cstdint>
#include <string>
#include <vector>

class KuDeviceEnumeratorWin32
{
public:
    // The detail of one interface as a caller opens it: a 2048-byte record whose device path starts
    // after the 4-byte size field.
    struct tDeviceInterfaceDetail
    {
        uint32_t cbSize = 0;
        char devicePath[2044] = {};
    };
    static_assert(sizeof(tDeviceInterfaceDetail) == 2048);

    // presentOnly is kept for the callers; the table holds present interfaces only, so both give the
    // same list. Throws KxBase "KuDeviceEnumeratorWin32::KuDeviceEnumeratorWin32 no HDEVINFO
    // available for given GUID" for a class the table does not know.
    KuDeviceEnumeratorWin32(const platform::Guid& interfaceClass, bool presentOnly);
    ~KuDeviceEnumeratorWin32();
    KuDeviceEnumeratorWin32(const KuDeviceEnumeratorWin32&) = delete;
    KuDeviceEnumeratorWin32& operator=(const KuDeviceEnumeratorWin32&) = delete;

    // The detail of the interface with that index, valid until the next call or destruction; null
    // when there is no such interface. A path that does not fit the record throws KxBase
    // "KuDeviceEnumeratorWin32::getpDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetail failed,
    // ErrorCode=0x7a".
    const tDeviceInterfaceDetail* getpDeviceInterfaceDetail(uint32_t index);

private:
    platform::Guid m_interfaceClass;
    std::vector<std::string> m_interfaces;
    tDeviceInterfaceDetail m_detail;
};
