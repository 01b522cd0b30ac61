#pragma once
// The USB test bench with a simulated FX2 camera (sim::Fx2Camera) and a KusbCameraFX2 opened on
// it. The sensor drivers are registered; sleeps are recorded instead of slept.

#include "driver/zelusb.h"
#include "foundation/core/kusystem.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/fx2camera.h"
#include "usb/kusbcamerafx2.h"
#include "usb/tests/usbharness.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usbtest {

class Fx2CameraTest : public UsbTest
{
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        // as every program does before it opens a camera
        khwRegisterSensorDrivers();
        sleeps().clear();
        m_previousSleep = kuSetSleepHook(&recordSleep);
    }
    void TearDown() override
    {
        m_camera.reset();
        kuSetSleepHook(m_previousSleep);
        UsbTest::TearDown();
    }

    // Plugs a simulated camera of that CameraSpec (re-plugs on a speed switch as plugFx2 does).
    std::shared_ptr<sim::Fx2Camera> plugCamera(const sim::CameraSpec& spec)
    {
        auto device = std::make_shared<sim::Fx2Camera>(spec);
        std::weak_ptr<sim::Fx2Device> weak = device;
        device->setReplugHandler([replugs = m_replugs, weak](platform::eUsbSpeed speed) {
            std::lock_guard<std::mutex> g(replugs->lock);
            replugs->pending.emplace_back(weak, speed);
        });
        plugDevice(device);
        m_sim = device;
        return device;
    }
    // Plugs the CameraSpec's camera and builds the camera object on it, with init unless asked not to.
    KusbCameraFX2& openCamera(const sim::CameraSpec& spec, bool initialise = true)
    {
        plugCamera(spec);
        m_camera = std::make_unique<KusbCameraFX2>(nullptr, keyOf(m_sim));
        if (initialise)
            m_camera->init();
        // requests that init does not wait for have reached the simulation
        m_bus->waitIdle();
        return *m_camera;
    }
    // The driver's transfer timeout of the plugged camera, in seconds.
    uint32_t driverTimeout()
    {
        for (auto& [device, pdo] : m_plugged)
            if (device == m_sim)
                return zelusb::extensionOf(pdo->AttachedDevice)->IdleTime;
        return 0;
    }

    // Writes a property of the provider and waits for the device work the write started.
    template <class T>
    static void setAndWait(KuPropertyInterface& provider, uint32_t id, const T& value)
    {
        KhwTransfer work;
        work.appendVariant(provider.getPropertyReference(id).set(value));
        work.checkPending();
    }

    // The text of what the action throws, "nothing thrown" when it returns.
    static std::string thrownText(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "nothing thrown";
    }

    static std::vector<uint32_t>& sleeps()
    {
        static std::vector<uint32_t> recorded;
        return recorded;
    }
    static void recordSleep(uint32_t milliseconds) { sleeps().push_back(milliseconds); }

    std::shared_ptr<sim::Fx2Camera> m_sim;
    std::unique_ptr<KusbCameraFX2> m_camera;
    tKuSleepHook m_previousSleep = nullptr;
};

} // namespace usbtest
