/*
 * Wires the FPGA model into the FX2 camera. The constructor makes the board's CY22393 that is not
 * behind the switch the FPGA's clock source. It installs a router on the switch port only when
 * some chip sits behind the switch. Camera requests try the FPGA first, then the FX2 camera, while
 * OUT bytes and pipe resets go to the FPGA. The destructor takes the router and clock source back,
 * so neither the bus nor the FPGA calls into this object afterwards.
 */
#include "sim/fx2fpgacamera.h"

#include "sim/i2ccy22393.h"

namespace sim {

namespace {

FpgaModel::tConfig fpgaConfigOf(const CameraSpec& spec)
{
    FpgaModel::tConfig config;
    config.ramSize = spec.fpgaRamSize;
    config.clockOutput = 0;
    return config;
}

} // namespace

Fx2FpgaCamera::Fx2FpgaCamera(const CameraSpec& spec) : Fx2Camera(spec), m_fpga(*this, fpgaConfigOf(spec))
{
    bool switched = false;
    for (const CameraSpec::tChip& c : spec.chips) {
        // If the spec lists several unswitched CY22393 chips, the last one becomes the clock
        // source.
        if (c.kind == CameraSpec::tChip::CY22393 && !c.behindSwitch) {
            m_clockChip = chip<Cy22393>(c.port, c.busAddress());
            m_fpga.setClockSource(m_clockChip);
        }
        switched = switched || c.behindSwitch;
    }
    if (!switched)
        return;
    // A negative branch means the design connects none, so accesses find no bus; at() throws for a
    // branch beyond m_switchBranches.
    getI2cBus().setRouter(spec.switchPort, [this]() -> I2cBus* {
        const int32_t branch = m_fpga.routedI2cBranch();
        return branch < 0 ? nullptr : &m_switchBranches.at(size_t(branch));
    });
}

Fx2FpgaCamera::~Fx2FpgaCamera()
{
    getI2cBus().setRouter(m_spec.switchPort, nullptr);
    m_fpga.setClockSource(nullptr);
}

double Fx2FpgaCamera::pixelClockHz() const
{
    constexpr uint32_t kSensorClockOutput = 1;
    const double hz = m_clockChip ? m_clockChip->clock(kSensorClockOutput) : 0.0;
    // A missing chip or a stopped output (0 Hz) falls back to the camera's own clock.
    return hz > 0.0 ? hz : Fx2Camera::pixelClockHz();
}

void Fx2FpgaCamera::clearHalt(uint8_t endpointAddress)
{
    Fx2Camera::clearHalt(endpointAddress);
    m_fpga.pipeReset(endpointAddress);
}

Fx2FpgaCamera::tResult Fx2FpgaCamera::onCameraRequest(const platform::UsbSetupPacket& setup, uint8_t* data,
                                                      size_t length)
{
    if (std::optional<tResult> result = m_fpga.control(setup, data, length))
        return *result;
    return Fx2Camera::onCameraRequest(setup, data, length);
}

void Fx2FpgaCamera::onBulkOut(uint8_t endpointAddress)
{
    m_fpga.bulkOut(endpointAddress);
}

} // namespace sim
