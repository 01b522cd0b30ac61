#pragma once
// The USB test bench with a simulated FX2 camera with FPGA (sim::Fx2FpgaCamera) and a
// KusbFpgaCameraFX2 opened on it, whose ".bit" files come from a temporary designs folder. The
// sensor drivers are registered; sleeps are recorded instead of slept.

#include "hardware/sensors/khwsensordrivers.h"
#include "foundation/core/kusystem.h"
#include "platform/tests/testsupport.h"
#include "sim/fpgadesigns.h"
#include "sim/fx2fpgacamera.h"
#include "usb/kusbfpgacamerafx2.h"
#include "usb/tests/usbharness.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

// The camera with the grab operations a test does not use: it reads nothing.
class FpgaCameraUnderTest : public KusbFpgaCameraFX2
{
public:
    using KusbFpgaCameraFX2::KusbFpgaCameraFX2;
    using KusbFpgaCameraFX2::m_clockGenerator;
    using KusbFpgaCameraFX2::m_lockedDeserializerMask;

    KhwTransfer cameraPrepareRead(uint32_t, uint32_t) override { return KhwTransfer(); }
    KhwTransfer readImageData(uint32_t, KuDataBuffer<unsigned char>&) override { return KhwTransfer(); }
    KhwTransfer grabTerminate(uint32_t) override { return KhwTransfer(); }
    uint32_t getStallReason(const KxIoError&) override { return 0; }
    KuBaseAllocator* getBufferAllocator() override { return nullptr; }
    using KusbFpgaCameraFX2::onCallback;
    KhwTransfer onCallback(const KhwCamSensorTimingChanged&) override { return KhwTransfer(); }
    KhwTransfer onCallback(const KhwCamSensorFormatChanged&) override { return KhwTransfer(); }
};

class FpgaCameraTest : public UsbTest
{
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // as every program does before it opens a camera
        khwRegisterSensorDrivers();
        m_previousSleep = kuSetSleepHook([](uint32_t) {});
    }
    void TearDown() override
    {
        m_camera.reset();
        kuSetSleepHook(m_previousSleep);
        UsbTest::TearDown();
    }

    std::string designDir() const { return m_designs.path() + "/"; }
    // Writes the CameraSpec's design files into the designs folder.
    void writeDesignFiles(uint16_t productId)
    {
        for (const sim::CameraSpec::tDesignFile& file : sim::CameraSpec::fpgaDesignFiles(productId))
            sim::writeDesignBitFile(designDir(), file.name, file.part, file.date);
    }

    std::shared_ptr<sim::Fx2FpgaCamera> plugCamera(const sim::CameraSpec& spec)
    {
        auto device = std::make_shared<sim::Fx2FpgaCamera>(spec);
        plugDevice(device);
        m_sim = device;
        return device;
    }
    // Plugs the camera, writes its design files and builds the camera object on it.
    FpgaCameraUnderTest& openCamera(const sim::CameraSpec& spec)
    {
        plugCamera(spec);
        writeDesignFiles(spec.productId);
        m_camera = std::make_unique<FpgaCameraUnderTest>(nullptr, keyOf(m_sim));
        m_camera->setBitFileSearchDirs(designDir(), std::string());
        return *m_camera;
    }

    // The message of what the action throws (without the device key a device error appends),
    // "nothing thrown" when it returns.
    static std::string thrownText(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            return text.substr(0, text.find(", device: "));
        }
        return "nothing thrown";
    }

    zeltest::TempDir m_designs;
    std::shared_ptr<sim::Fx2FpgaCamera> m_sim;
    std::unique_ptr<FpgaCameraUnderTest> m_camera;
    tKuSleepHook m_previousSleep = nullptr;
};

} // namespace usbtest
