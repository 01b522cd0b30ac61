#pragma once
// SimUsbBus: a process's simulated USB: a plug-and-play manager, the USB bus stand-in and zelusb
// loaded on it, into which simulated devices (FX2 cameras from their CameraSpec) are plugged. The
// tools and the benchmarks that run without a camera share it; the program builds one on its own
// manager (whose driver it loaded itself) when ZELBART_SIM_USB names simulated cameras.
//
// Used from one thread; the bus completes requests on its own thread.

#include "foundation/khwdevicekey.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"
#include "sim/fx2camera.h"
#include "sim/usbdevice.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class SimUsbBus
{
public:
    // Loads the driver; std::runtime_error when it does not load.
    SimUsbBus();
    // A bus on the caller's manager, which has loaded the driver and outlives the bus.
    explicit SimUsbBus(platform::PnpManager& pnp);
    // Unplugs every device.
    ~SimUsbBus();
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    void plug(const std::shared_ptr<UsbDevice>& device);
    std::shared_ptr<Fx2Camera> plugCamera(const CameraSpec& spec);
    // The simulated camera of the product, plugged, streaming a frame whenever a read asks for one.
    // std::invalid_argument for a product that has no simulation.
    std::shared_ptr<UsbDevice> plugProduct(uint16_t productId);
    // The products of a list such as "0x0B12,0xFC12" (numbers in C notation, separated by commas
    // or blanks); std::invalid_argument naming the first bad entry.
    static std::vector<uint16_t> parseProductList(const std::string& list);
    // Writes the FPGA design files (".bit") that the FPGA cameras among the products load into the
    // folder; the other products need none.
    static void writeDesignFiles(const std::string& folder, const std::vector<uint16_t>& products);
    // Plugs the cameras the list names, in its order.
    std::vector<std::shared_ptr<UsbDevice>> plugProducts(const std::string& list);
    void unplug(const std::shared_ptr<UsbDevice>& device);
    // The device key of a plugged device from a scan of the process's USB enumerator; an empty key
    // when the enumerator does not list it.
    KhwDeviceKey keyOf(const std::shared_ptr<UsbDevice>& device);
    // The same for the physical device object of a device that zelusb drives.
    static KhwDeviceKey keyOfPdo(platform::PDEVICE_OBJECT pdo);

private:
    std::unique_ptr<platform::PnpManager> m_ownPnp;
    platform::PnpManager& m_pnp;
    std::unique_ptr<platform::UsbBus> m_bus;
    std::vector<std::pair<std::shared_ptr<UsbDevice>, platform::PDEVICE_OBJECT>> m_plugged;
};

} // namespace sim
