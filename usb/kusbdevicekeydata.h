#pragma once
// The payload of a USB device key: the device interface path the driver registered, and whether
// an owner handle was open at the scan.

#include "foundation/devices/khwdevicekey.h"

#include <memory>
#include <string>

class KusbDeviceKeyData : public KhwBaseDeviceKeyData
{
public:
    KusbDeviceKeyData(std::string devicePath, bool busy) : devicePath(std::move(devicePath)), busy(busy) {}
    ~KusbDeviceKeyData() override = default;
    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override
    {
        return std::make_unique<KusbDeviceKeyData>(devicePath, busy);
    }
    // "<BUSY>" when busy, else empty.
    std::string toString() const override { return busy ? "<BUSY>" : ""; }
    bool isBusy() const override { return busy; }

    std::string devicePath;
    bool busy = false;
};
