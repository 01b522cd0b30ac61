#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "foundation/kucameradevicekeys.h"
#include "sim/fpgadesigns.h"
#include "sim/fx2fpgagrabcamera.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

SimUsbBus::SimUsbBus()
    : m_ownPnp(std::make_unique<platform::PnpManager>()), m_pnp(*m_ownPnp),
      m_bus(std::make_unique<platform::UsbBus>(m_pnp))
{
    if (zelusb::loadDriver(m_pnp) != platform::STATUS_SUCCESS)
        throw std::runtime_error("SimUsbBus: the driver did not load");
}

SimUsbBus::SimUsbBus(platform::PnpManager& pnp) : m_pnp(pnp), m_bus(std::make_unique<platform::UsbBus>(m_pnp))
{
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

std::shared_ptr<UsbDevice> SimUsbBus::plugProduct(uint16_t productId)
{
    const KhwDeviceKey key(KhwDeviceKey::USB, kuZelbartVendorId, productId, "", "", 0, 0, 0);
    if (isFpgaCameraDeviceKey(key)) {
        // its running design sends images of the window the host reads
        auto camera = std::make_shared<Fx2FpgaGrabCamera>(CameraSpec::fpgaPreset(productId));
        plug(camera);
        return camera;
    }
    if (isFx2CameraDeviceKey(key)) {
        return plugCamera(CameraSpec::preset(productId));
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", unsigned(productId));
    throw std::invalid_argument(std::string("SimUsbBus: no simulated camera for product ") + text);
}

std::vector<uint16_t> SimUsbBus::parseProductList(const std::string& list)
{
    std::vector<uint16_t> products;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find_first_of(", \t", at);
        const std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty())
            continue;
        char* stop = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(entry.c_str(), &stop, 0);
        if (*stop != '\0' || errno != 0 || value == 0 || value > 0xFFFF || entry[0] == '-' || entry[0] == '+')
            throw std::invalid_argument("SimUsbBus: \"" + entry + "\" is no product id");
        products.push_back(uint16_t(value));
    }
    return products;
}

std::vector<std::shared_ptr<UsbDevice>> SimUsbBus::plugProducts(const std::string& list)
{
    std::vector<std::shared_ptr<UsbDevice>> devices;
    for (const uint16_t product : parseProductList(list))
        devices.push_back(plugProduct(product));
    return devices;
}

void SimUsbBus::writeDesignFiles(const std::string& folder, const std::vector<uint16_t>& products)
{
    const std::string directory = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const uint16_t product : products) {
        const KhwDeviceKey key(KhwDeviceKey::USB, kuZelbartVendorId, product, "", "", 0, 0, 0);
        if (!isFpgaCameraDeviceKey(key))
            continue;
        for (const CameraSpec::tDesignFile& file : CameraSpec::fpgaDesignFiles(product))
            writeDesignBitFile(directory, file.name, file.part, file.date);
    }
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
