/*
 * Both camera tests share one helper, which accepts a key only if it is a USB key with vendor id
 * 0x7A3E and a product id from the given list.
 */
#include "foundation/devices/kucameradevicekeys.h"

namespace {

template <size_t N>
bool matchesAny(const KhwDeviceKey& key, const std::array<uint16_t, N>& productIds)
{
    if (key.getDeviceType() != KhwDeviceKey::USB)
        return false;
    for (uint16_t productId : productIds)
        if (key.matches(kuZelbartVendorId, productId, 0xFFFF))
            return true;
    return false;
}

} // namespace

bool isFx2CameraDeviceKey(const KhwDeviceKey& key)
{
    return matchesAny(key, kuFx2CameraProductIds);
}

bool isFpgaCameraDeviceKey(const KhwDeviceKey& key)
{
    return matchesAny(key, kuFpgaCameraProductIds);
}
