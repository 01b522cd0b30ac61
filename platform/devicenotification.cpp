/*
 * Turns interface-table changes into window messages. Registering subscribes a callback to the
 * table for one interface class. Each change the table reports for that class is then posted to
 * the window as WM_DEVICECHANGE, carrying a shared record with the class and path. The
 * subscription id from the table serves as the notification handle, and unregistering hands it
 * back to the table.
 */
#include "platform/devicenotification.h"

#include "platform/deviceinterfacetable.h"
#include "platform/lasterror.h"

namespace platform {

DeviceNotifyHandle registerDeviceNotification(Hwnd window, const Guid& interfaceClass)
{
    if (!isWindow(window)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto post = [window](DeviceInterfaceTable::eChange change, const Guid& cls,
                         const std::string& path) {
        auto record = std::make_shared<DeviceBroadcast>();
        record->deviceType = DBT_DEVTYP_DEVICEINTERFACE;
        record->classGuid = cls;
        record->name = path;
        WindowMessage m;
        m.window = window;
        m.message = WM_DEVICECHANGE;
        m.wParam = change == DeviceInterfaceTable::eChange::ARRIVAL ? DBT_DEVICEARRIVAL
                                                                    : DBT_DEVICEREMOVECOMPLETE;
        m.broadcast = std::move(record);
        // A window that is gone simply misses the notification, as on Windows.
        const uint32_t saved = getLastError();
        postMessage(std::move(m));
        // Puts back the last error saved before the post, so a failed post leaves the thread's
        // last error unchanged.
        setLastError(saved);
    };
    return DeviceNotifyHandle(DeviceInterfaceTable::instance().subscribe(interfaceClass, post));
}

bool unregisterDeviceNotification(DeviceNotifyHandle handle)
{
    // Zero is refused without asking the table, because registration returns 0 on failure.
    if (handle == 0 || !DeviceInterfaceTable::instance().unsubscribe(uint64_t(handle))) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace platform
