#pragma once
// KhwDeviceBase: the base of every opened hardware device object. It holds the key the device was
// opened with and is registered with the plug-and-play manager as open from construction to
// destruction, so that events about its key carry the opened flag. A device object created while
// no manager exists is never registered.

#include "foundation/devices/khwdevicekey.h"

class KhwDeviceBase
{
public:
    // Copies the key; registers with the manager instance when there is one.
    explicit KhwDeviceBase(const KhwDeviceKey& key);
    // Deregisters from the manager instance when there is one.
    virtual ~KhwDeviceBase();
    KhwDeviceBase(const KhwDeviceBase&) = delete;
    KhwDeviceBase& operator=(const KhwDeviceBase&) = delete;

    // False once the device is gone (a camera whose I/O manager saw it removed).
    virtual bool isPresent() const { return true; }

    const KhwDeviceKey& getDeviceKey() const { return m_deviceKey; }

private:
    KhwDeviceKey m_deviceKey;
};
