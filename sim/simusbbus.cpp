#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <stdexcept>

namespace sim {

SimUsbBus::SimUsbBus() : m_bus(std::make_unique<platform::UsbBus>(m_pnp))
{
    if (zelusb::loadDriver(m_pnp) != platform::STATUS_SUCCESS)
        throw std::runtime_error("SimUsbBus: the driver did not load");
}

SimUsbBus::~SimUsbBus()
{
    while (!m_plugged.empty())
        unplug(m_plugged.back().first);
    m_bus.reset();
}

void SimUsbBus::plug(const std::shared_ptr<UsbDevice>& device)
{
    platform::NTSTATUS status = platform::STATUS_UNSUCCESSFUL;
    platform::PDEVICE_OBJECT pdo = m_bus->plug(device, &status);
    if (status != platform::STATUS_SUCCESS)
        throw std::runtime_error("SimUsbBus: the device did not start");
    m_plugged.emplace_back(device, pdo);
}

std::shared_ptr<Fx2Camera> SimUsbBus::plugCamera(const CameraSpec& spec)
{
    auto camera = std::make_shared<Fx2Camera>(spec);
    plug(camera);
    return camera;
}

void SimUsbBus::unplug(const std::shared_ptr<UsbDevice>& device)
{
    for (auto it = m_plugged.begin(); it != m_plugged.end(); ++it) {
        if (it->first == device) {
            m_bus->unplug(it->second);
            m_plugged.erase(it);
            return;
        }
    }
}

KhwDeviceKey SimUsbBus::keyOf(const std::shared_ptr<UsbDevice>& device)
{
    for (auto& [plugged, pdo] : m_plugged)
        if (plugged == device)
            return keyOfPdo(pdo);
    return KhwDeviceKey();
}

KhwDeviceKey SimUsbBus::keyOfPdo(platform::PDEVICE_OBJECT pdo)
{
    // zelusb's device object is the first one attached to the PDO
    const std::string path = platform::interfacePathFromLinkName(zelusb::extensionOf(pdo->AttachedDevice)->InterfaceName);
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    for (const KhwDeviceKey& key : enumerator.getDeviceKeyList()) {
        auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
        if (data && data->devicePath == path)
            return key;
    }
    return KhwDeviceKey();
}

} // namespace sim
