#pragma once
// The FPGA camera test bench with a simulated camera whose design acts on its registers and sends
// images (sim::Fx2FpgaGrabCamera), and a KusbFpgaCameraFX2 with all its own operations, initialised
// with a design.

#include "sim/fx2fpgagrabcamera.h"
#include "usb/tests/fpgacameraharness.h"

#include <memory>

namespace usbtest {

// The camera as the grabber drives it, with the state a test sets or looks at.
class FpgaGrabCamera : public KusbFpgaCameraFX2
{
public:
    using KusbFpgaCameraFX2::KusbFpgaCameraFX2;
    using KusbFpgaCameraFX2::m_illuminationFollowsGrab;
    using KusbFpgaCameraFX2::m_ports;
};

class FpgaGrabTest : public FpgaCameraTest
{
protected:
    using FC = KusbFpgaCameraFX2;

    void TearDown() override
    {
        m_grab.reset();
        m_grabSim.reset();
        FpgaCameraTest::TearDown();
    }

    // Plugs the camera, writes its design files, builds the camera object and loads the design.
    FpgaGrabCamera& openGrabCamera(const sim::CameraSpec& spec,
                                   const sim::Fx2FpgaGrabCamera::tGrabSetup& setup = {},
                                   uint32_t design = FC::DESIGN_GRABBER_ONLY)
    {
        if (m_grabSim) {
            m_grab.reset();
            unplug(m_grabSim);
        }
        m_grabSim = std::make_shared<sim::Fx2FpgaGrabCamera>(spec, setup);
        plugDevice(m_grabSim);
        m_sim = m_grabSim;
        writeDesignFiles(spec.productId);
        m_grab = std::make_unique<FpgaGrabCamera>(nullptr, keyOf(m_sim));
        m_grab->setBitFileSearchDirs(designDir(), std::string());
        m_grab->init(design);
        m_bus->waitIdle();
        return *m_grab;
    }
    sim::FpgaGrabEngine& engine() { return *m_grabSim->getEngine(); }
    uint16_t reg(uint8_t index) { return m_sim->getFpga().getControlRegister(index); }

    std::shared_ptr<sim::Fx2FpgaGrabCamera> m_grabSim;
    std::unique_ptr<FpgaGrabCamera> m_grab;
};

} // namespace usbtest
