/*
 * Registers each device object with the plug-and-play manager singleton when it is constructed and
 * removes it when it is destroyed, in both cases only while a manager exists.
 */
#include "hardware/khwdevicebase.h"

#include "foundation/log/kulogstream.h"
#include "hardware/khwpnpmanager.h"

#include <exception>

KhwDeviceBase::KhwDeviceBase(const KhwDeviceKey& key) : m_deviceKey(key)
{
    if (KhwPnpManager* manager = KhwPnpManager::instance())
        manager->addOpenDevice(this);
}

KhwDeviceBase::~KhwDeviceBase()
{
    // A destructor is implicitly noexcept, so an escaping exception would terminate the program;
    // it is logged instead.
    try {
        if (KhwPnpManager* manager = KhwPnpManager::instance())
            manager->removeOpenDevice(this);
    } catch (const std::exception& e) {
        kuLogE.printf("KhwDeviceBase::~KhwDeviceBase ignored exception: %s", e.what());
    }
}
