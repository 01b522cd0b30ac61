#pragma once
// Device-interface notifications to a window: while registered, every arrival and removal of an
// interface of the class (platform/deviceinterfacetable.h) is posted to the window as WM_DEVICECHANGE
// with DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE and a DBT_DEVTYP_DEVICEINTERFACE record holding
// the class and the interface path. The owner thread receives them when it pumps its messages.

#include "platform/guid.h"
#include "platform/window.h"

#include <cstdint>

namespace platform {

using DeviceNotifyHandle = uintptr_t;   // 0: none

// 0 with ERROR_INVALID_WINDOW_HANDLE when the window does not exist.
DeviceNotifyHandle registerDeviceNotification(Hwnd window, const Guid& interfaceClass);
// False with ERROR_INVALID_HANDLE for a handle that is not registered.
bool unregisterDeviceNotification(DeviceNotifyHandle handle);

} // namespace platform
