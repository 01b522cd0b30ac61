#include "foundation/qt/khwdevicekeymetatype.h"

#include <atomic>

namespace {

// 0 until the first registration.
std::atomic<int> g_khwDeviceKeyMetaTypeId{0};

} // namespace

int khwDeviceKeyMetaTypeId()
{
    int id = g_khwDeviceKeyMetaTypeId.load(std::memory_order_acquire);
    if (id == 0) {
        // Registering twice yields the same number, so a race here is harmless.
        id = qRegisterMetaType<KhwDeviceKey>("KhwDeviceKey");
        g_khwDeviceKeyMetaTypeId.store(id, std::memory_order_release);
    }
    return id;
}
