/*
 * Copies the enabled interface paths of one class at construction and hands them out by index
 * through one reused detail record.
 */
#include "foundation/devices/kudeviceenumeratorwin32.h"

#include "foundation/core/kxbase.h"
#include "platform/deviceinterfacetable.h"
#include "platform/lasterror.h"

#include <cstring>
#include <sstream>

KuDeviceEnumeratorWin32::KuDeviceEnumeratorWin32(const platform::Guid& interfaceClass, bool /*presentOnly*/)
    : m_interfaceClass(interfaceClass)
{
    auto& table = platform::DeviceInterfaceTable::instance();
    // Checked first, so an unknown class fails at construction instead of on a lookup.
    if (!table.isClassKnown(interfaceClass))
        throw KxBase("KuDeviceEnumeratorWin32::KuDeviceEnumeratorWin32 no HDEVINFO available for given GUID");
    m_interfaces = table.enabledInterfaces(interfaceClass);
}

KuDeviceEnumeratorWin32::~KuDeviceEnumeratorWin32() = default;

const KuDeviceEnumeratorWin32::tDeviceInterfaceDetail*
KuDeviceEnumeratorWin32::getpDeviceInterfaceDetail(uint32_t index)
{
    m_detail.cbSize = 5;   // the size of the detail header the callers were written for
    // An index past the end gives null; on an empty class, every index does.
    if (index >= m_interfaces.size())
        return nullptr;
    const std::string& path = m_interfaces[index];
    // The terminator needs room too: 2043 characters fit the 2044-byte field, and 2044 throw.
    if (path.size() + 1 > sizeof m_detail.devicePath) {
        std::ostringstream s;
        s << "KuDeviceEnumeratorWin32::getpDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetail failed, "
             "ErrorCode=0x"
          << std::hex << platform::ERROR_INSUFFICIENT_BUFFER;
        throw KxBase(s.str());
    }
    std::memcpy(m_detail.devicePath, path.c_str(), path.size() + 1);
    return &m_detail;
}
