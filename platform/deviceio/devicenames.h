#pragma once
// The names under which device objects can be opened by the device I/O calls (deviceio.h). Kept
// apart so that the kernel can feed it without the application-side declarations.

#include "platform/guid.h"
#include "platform/kernel/wdm.h"

#include <string>

namespace platform {

class PnpManager;

// Makes `name` (an interface path, a controller's name) open `device`: requests go to the top of
// its stack. With a plug-and-play manager, open handles are counted for the device's removal.
// Names compare without regard to letter case. Registering a name again replaces its target.
void ioRegisterDeviceName(const std::string& name, PDEVICE_OBJECT device, PnpManager* pnp = nullptr);
void ioUnregisterDeviceName(const std::string& name);
// A device interface's path, registered for its physical device object: it opens only while the
// interface is enabled in the interface table, and handles are counted with the plug-and-play
// manager that built the device's stack.
void ioRegisterInterfaceName(const std::string& path, const Guid& interfaceClass,
                             PDEVICE_OBJECT physicalDeviceObject);
// Drops every name of a device object that is being deleted.
void ioForgetDevice(PDEVICE_OBJECT device);

} // namespace platform
