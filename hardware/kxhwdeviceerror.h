#pragma once
// The failures of a device: a KxIoError that names the device (and the transfer, when one failed).

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/kxioerror.h"

#include <string>

class KxHwDeviceError : public KxIoError
{
public:
    // message + ", device: " + the key's description; the record of no transfer.
    KxHwDeviceError(const std::string& message, const KhwDeviceKey& key);
    // message + ", transfer: " + the transfer id in decimal + ", device: " + the key's description.
    KxHwDeviceError(const std::string& message, const KhwDeviceKey& key, const KhwSingleTransferInfo& info);
    KxHwDeviceError(const KxHwDeviceError& other) = default;
    ~KxHwDeviceError() override;

    const KhwDeviceKey& getDeviceKey() const { return m_key; }

private:
    KhwDeviceKey m_key;
};

KX_DECLARE_EXCEPTION(KxHwPipeStall, KxHwDeviceError);
KX_DECLARE_EXCEPTION(KxHwShortTransfer, KxHwDeviceError);
KX_DECLARE_EXCEPTION(KxHwDeviceRemoved, KxHwDeviceError);
KX_DECLARE_EXCEPTION(KxHwTransferTimeout, KxHwDeviceError);

// A configuration that does not fit the device.
KX_DECLARE_EXCEPTION(KxHwConfigMismatch, KxBase);
