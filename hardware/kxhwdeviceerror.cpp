/*
 * Builds the device error's message from the caller's text, the device key's description and, with
 * a transfer record, its decimal id; the key is kept for getDeviceKey.
 */
#include "hardware/kxhwdeviceerror.h"

KxHwDeviceError::KxHwDeviceError(const std::string& message, const KhwDeviceKey& key)
    : KxIoError(message + ", device: " + key.describe(), KhwSingleTransferInfo()), m_key(key)
{
}

KxHwDeviceError::KxHwDeviceError(const std::string& message, const KhwDeviceKey& key,
                                 const KhwSingleTransferInfo& info)
    : KxIoError(message + ", transfer: " + std::to_string(info.transferId) + ", device: " + key.describe(),
                info),
      m_key(key)
{
}

KxHwDeviceError::~KxHwDeviceError() = default;
