#pragma once
// Test bench of the USB client: a plug-and-play manager with the simulated USB bus, zelusb loaded
// with a small filter above each of its device objects that can answer the driver-version request
// with another value, cameras from sim::UsbDevice, and a private registry and system version.

#include "foundation/devices/khwdevicekey.h"
#include "platform/kernel/kernelclock.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/tests/testsupport.h"
#include "platform/usbstack/usbbus.h"
#include "sim/fx2device.h"
#include "sim/usbdevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

// The driver version the filter reports instead of zelusb's (0: the driver answers).
void setReportedDriverVersion(uint32_t version);

// VID 0x7A3E, PID 0x0B12, bcdDevice 0x0123, strings "Zelbart", "Camera", "00042"; bulk IN 0x82,
// 0x84, 0x86 and bulk OUT 0x08 of 512 bytes.
sim::UsbDevice::tConfig cameraConfig();

// An IN source writing a counting byte pattern (continuing over calls) straight into the buffer.
class CountingSource
{
public:
    size_t operator()(uint8_t* data, size_t length);
    std::atomic<uint8_t> next{0};
};

class UsbTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<sim::UsbDevice> plugCamera(const sim::UsbDevice::tConfig& config = cameraConfig());
    // Plugs a device made by the test.
    void plugDevice(const std::shared_ptr<sim::UsbDevice>& device);
    // A simulated FX2 whose speed switch asks to be re-plugged; completeReplugs does it.
    std::shared_ptr<sim::Fx2Device> plugFx2(const sim::Fx2Device::tFx2Config& config);
    // Every device that asked for it is unplugged and plugged again at the speed it asked for.
    // Returns how many.
    size_t completeReplugs();
    void unplug(const std::shared_ptr<sim::UsbDevice>& device);
    // The key of the device from a scan of the process's enumerator.
    KhwDeviceKey keyOf(const std::shared_ptr<sim::UsbDevice>& device);
    void setRegistryDword(const std::string& name, uint32_t value);

    zeltest::TempDir m_registryDir;
    std::unique_ptr<zeltest::ScopedEnv> m_registryEnv;
    std::unique_ptr<zeltest::ScopedEnv> m_versionEnv;
    platform::ScopedVirtualClock m_clock;
    std::unique_ptr<platform::PnpManager> m_pnp;
    std::unique_ptr<platform::UsbBus> m_bus;
    std::vector<std::pair<std::shared_ptr<sim::UsbDevice>, platform::PDEVICE_OBJECT>> m_plugged;

    // Re-plugs asked for by devices, filled on the bus's thread.
    struct tReplugs
    {
        std::mutex lock;
        std::vector<std::pair<std::weak_ptr<sim::Fx2Device>, platform::eUsbSpeed>> pending;
    };
    std::shared_ptr<tReplugs> m_replugs = std::make_shared<tReplugs>();
};

} // namespace usbtest
