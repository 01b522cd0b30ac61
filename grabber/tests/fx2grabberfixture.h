#pragma once
// The FX2 camera grabber over the whole USB road: a simulated FX2 camera (sim::Fx2Camera), the
// camera class opened on it through zelusb, and the grabber over the camera.

#include "grabber/cameras/kgrbcamerafx2.h"
#include "sim/fx2cameraprofile.h"
#include "usb/tests/fx2cameraharness.h"

#include <cstdint>
#include <memory>

namespace grbtest {

class Fx2GrabberTest : public usbtest::Fx2CameraTest
{
protected:
    void TearDown() override
    {
        m_grabber.reset();
        Fx2CameraTest::TearDown();
    }

    // The preset camera of the product, its sensor replaced when asked.
    static sim::CameraSpec spec(uint16_t product)
    {
        return sim::CameraSpec::preset(product);
    }
    static sim::CameraSpec withSensor(uint16_t product, sim::CameraSpec::tChip::eKind kind)
    {
        sim::CameraSpec s = sim::CameraSpec::preset(product);
        for (auto& chip : s.chips)
            if (chip.isSensor())
                chip.kind = kind;
        return s;
    }

    KgrbCameraFX2& openGrabber(const sim::CameraSpec& cameraSpec)
    {
        openCamera(cameraSpec);
        setClockMs(0);
        m_grabber = std::make_unique<KgrbCameraFX2>("fx2", m_camera.get(), &fakeClock);
        m_grabber->exposeSensorProperties();
        return *m_grabber;
    }

    // The grabber's clock, in milliseconds.
    static void setClockMs(int64_t ms) { clockTicks() = ms * 1000000; }
    static int64_t fakeClock() { return clockTicks(); }
    static int64_t& clockTicks()
    {
        static int64_t ticks = 0;
        return ticks;
    }

    std::unique_ptr<KgrbCameraFX2> m_grabber;
};

} // namespace grbtest
