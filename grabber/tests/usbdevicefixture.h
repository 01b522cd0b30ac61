#pragma once
// A grabber device on a simulated USB camera: the simulated bus with zelusb loaded, the camera of
// a product plugged, the sensor drivers registered, and the device opened from the key the USB
// enumerator lists.

#include "grabber/kgrbdevice.h"
#include "grabber/kgrbimage.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/fx2camera.h"
#include "sim/fx2fpgacamera.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace grbtest {

// True when every byte of the image is the simulated FX2 camera's pattern of that frame.
inline bool matchesFx2Pattern(const KgrbImage& image, uint32_t frame)
{
    static const std::array<uint8_t, 512> table = [] {
        std::array<uint8_t, 512> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = uint8_t(i);
        return t;
    }();
    const KuDataBuffer<unsigned char>& data = image.getDataBuffer();
    const unsigned char* p = data.getConstPtr();
    const uint32_t n = data.getLength();
    for (uint32_t at = 0; at < n; at += 256) {
        const uint32_t length = std::min(256u, n - at);
        if (std::memcmp(p + at, table.data() + ((at + frame) & 0xFF), length) != 0)
            return false;
    }
    return n != 0;
}

// The bytes of the next image of the first sensor port (rows of its line size) and its format: the
// grabber started for it and stopped after.
inline std::pair<std::vector<uint8_t>, KipImageFormat> firstPortImage(KgrbBase& grabber)
{
    grabber.start();
    for (;;) {
        KgrbImage image = grabber.lockNextImage(-1, true);
        if (image.getImageInfo().sensorPortIndex != 0) {
            grabber.unlockNextImage(image);
            continue;
        }
        const KipImageFormat format = image.getFormat();
        std::vector<uint8_t> rows(size_t(format.getLineBytes()) * format.getHeight());
        for (uint32_t y = 0; y < format.getHeight(); ++y)
            std::memcpy(rows.data() + size_t(y) * format.getLineBytes(),
                        image.getDataBuffer().getConstPtr() + size_t(y) * image.getPitch(), format.getLineBytes());
        grabber.unlockNextImage(image);
        grabber.stop();
        return {rows, format};
    }
}

// The program's first FPGA folder, named through ZELBART_PATHS_FPGAPROGRAMFILES1 before anything in
// the test program asks for it (the folder is fixed at the first request): a private temporary
// folder for the test program's run, made by the first environment registered and removed by it.
// The others, and a test program started by this one (a death test's child), use that folder
// (ZEL_TEST_FPGA_DESIGN_FOLDER): a child killed leaves no folder behind.
class FpgaDesignFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (const char* made = std::getenv("ZEL_TEST_FPGA_DESIGN_FOLDER")) {
            m_path = made;
        } else {
            char name[] = "/tmp/zel-grb-designs-XXXXXX";
            ASSERT_NE(mkdtemp(name), nullptr);
            m_path = name;
            m_own = true;
            ::setenv("ZEL_TEST_FPGA_DESIGN_FOLDER", m_path.c_str(), 1);
        }
        ::setenv("ZELBART_PATHS_FPGAPROGRAMFILES1", (m_path + "/").c_str(), 1);
    }
    void TearDown() override
    {
        if (!m_own)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        ::unsetenv("ZEL_TEST_FPGA_DESIGN_FOLDER");
        m_own = false;
    }

private:
    std::string m_path;
    bool m_own = false;
};

class UsbDeviceFixture : public ::testing::Test
{
protected:
    void SetUp() override { khwRegisterSensorDrivers(); }
    void TearDown() override
    {
        device.reset();
        bus.reset();
    }
    // Plugs the described camera (a fresh bus at the first call) and returns its key.
    KhwDeviceKey plug(const sim::CameraSpec& spec)
    {
        if (!bus)
            bus = std::make_unique<sim::SimUsbBus>();
        camera = bus->plugCamera(spec);
        return bus->keyOf(camera);
    }
    // Plugs the simulated FPGA camera of the product; its design files are in the program's first
    // FPGA folder (see FpgaDesignFolder).
    KhwDeviceKey plugFpga(uint16_t productId) { return plugFpga(sim::CameraSpec::fpgaPreset(productId)); }
    KhwDeviceKey plugFpga(const sim::CameraSpec& spec)
    {
        if (!bus)
            bus = std::make_unique<sim::SimUsbBus>();
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {spec.productId});
        fpgaCamera = bus->plugFpgaCamera(spec);
        return bus->keyOf(fpgaCamera);
    }
    // Plugs the product's camera (an FPGA camera with its grabber-only design) showing the scene
    // and opens it.
    void openScene(uint16_t product)
    {
        const bool fpga = (product & 0xFF00) == 0xFC00;
        sim::CameraSpec spec = fpga ? sim::CameraSpec::fpgaPreset(product) : sim::CameraSpec::preset(product);
        spec.image = sim::CameraSpec::eImage::SCENE;
        if (fpga) {
            open(plugFpga(spec));
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        } else {
            open(plug(spec));
        }
    }
    KgrbDevice& open(const KhwDeviceKey& key, uint32_t slot = 1)
    {
        device = std::make_unique<KgrbDevice>("", key, slot, nullptr);
        return *device;
    }
    void reopen(uint32_t slot = 1)
    {
        const KhwDeviceKey key = device->getDeviceKey();
        device.reset();
        open(key, slot);
    }
    template <uint32_t ID>
    auto value()
    {
        return device->getPropertyReference(ID).template get<typename KuPropIdTraits<ID>::tValue>();
    }
    template <uint32_t ID>
    void set(const typename KuPropIdTraits<ID>::tValue& v)
    {
        KhwTransfer done;
        done.appendVariant(device->getPropertyReference(ID).set(v));
        done.checkPending();
    }

    std::unique_ptr<sim::SimUsbBus> bus;
    std::shared_ptr<sim::Fx2Camera> camera;
    std::shared_ptr<sim::Fx2FpgaCamera> fpgaCamera;
    std::unique_ptr<KgrbDevice> device;
};

} // namespace grbtest
