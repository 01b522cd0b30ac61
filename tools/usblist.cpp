// usblist: loads zelusb in this process, runs one scan of the USB enumerator and prints one line per
// device key ("<BUSY>" for a device that an owner has open). Usage:
//   usblist [--sim N] [--busy K]
// --sim N plugs N simulated cameras (serial numbers 1..N) into a simulated bus first; --busy K opens
// the K-th of them as owner before the scan, as another program would. Without --sim the process has
// no bus, so nothing is found.
#include "driver/zelusb.h"
#include "tools/common/toolusage.h"
#include "foundation/devices/khwdevicekey.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/kernel/wdm.h"
#include "platform/usbstack/usbbus.h"
#include "sim/usbdevice.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const zeltool::Usage kUsage{
    "usblist", "usage: usblist [--sim N] [--busy K]\n",
    "Loads zelusb in this process, scans the USB bus once and prints one line per device key.\n"
    "  --sim N     plug N simulated cameras (serial numbers 1..N, N at most 32) into a simulated bus\n"
    "              first; without it the process has no bus and finds nothing\n"
    "  --busy K    open the K-th simulated camera as owner before the scan (shown <BUSY>)\n"
    "  -h, --help  this text\n"};

bool parseCount(const char* text, unsigned max, unsigned& out)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end || v > max)
        return false;
    out = unsigned(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // the kernel's threads end after the cameras and the bus, on every way out
    const platform::SystemThreadsEnd systemThreads;
    unsigned simulated = 0;
    unsigned busy = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (zeltool::isHelp(argv[i]))
            return kUsage.help();
        if (option != "--sim" && option != "--busy")
            return kUsage.error("unknown argument " + option);
        if (i + 1 >= argc)
            return kUsage.error(option + " needs a number");
        const char* value = argv[++i];
        if (!parseCount(value, 32, option == "--sim" ? simulated : busy))
            return kUsage.error(option + " " + value + ": not a number from 0 to 32");
    }
    if (busy > simulated)
        return kUsage.error("--busy " + std::to_string(busy) + " names no camera of --sim " + std::to_string(simulated));

    try {
        platform::PnpManager pnp;
        std::unique_ptr<platform::UsbBus> bus;
        std::vector<std::shared_ptr<sim::UsbDevice>> cameras;
        if (simulated) {
            bus = std::make_unique<platform::UsbBus>(pnp);
            if (zelusb::loadDriver(pnp) != platform::STATUS_SUCCESS) {
                std::fprintf(stderr, "usblist: the driver did not load\n");
                return 1;
            }
            for (unsigned i = 1; i <= simulated; ++i) {
                sim::UsbDevice::tConfig config;
                config.productId = 0x0B12;
                config.bcdDevice = 0x0123;
                config.manufacturer = "Zelbart";
                config.product = "Simulated camera";
                config.serialNumber = std::to_string(i);
                config.endpoints = {{0x82, 2, 0, 0}, {0x86, 2, 0, 0}, {0x08, 2, 0, 0}};
                cameras.push_back(std::make_shared<sim::UsbDevice>(config));
                bus->plug(cameras.back());
            }
        }
        KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
        std::unique_ptr<KusbWin32> owner;
        if (busy) {
            enumerator.scan();
            for (const KhwDeviceKey& key : enumerator.getDeviceKeyList()) {
                if (key.getSerialNumber() == busy) {
                    owner = std::make_unique<KusbWin32>();
                    owner->open(key);
                }
            }
        }
        enumerator.scan();
        const KhwDeviceKeyList& keys = enumerator.getDeviceKeyList();
        std::printf("%zu device(s)\n", keys.size());
        for (const KhwDeviceKey& key : keys) {
            auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
            // the description ends in the payload's text, "<BUSY>" for a busy device
            std::printf("%s %s\n", key.describe().c_str(), data ? data->devicePath.c_str() : "");
        }
        owner.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usblist: %s\n", e.what());
        return 1;
    }
    return 0;
}
