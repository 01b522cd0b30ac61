/*
 * Attaches a CY22393 to the FX2's I2C bus at the configured port and address and makes it the
 * FPGA's clock. Vendor requests reach the FPGA first and fall back to the FX2 core, while OUT
 * bytes and pipe resets go to the FPGA.
 */
#include "sim/fx2fpgadevice.h"

namespace sim {

Fx2FpgaDevice::tConfig Fx2FpgaDevice::makeConfig(uint16_t productId, uint16_t bcdDevice)
{
    tConfig config;
    config.fx2 = Fx2Device::makeConfig(productId, bcdDevice);
    return config;
}

Fx2FpgaDevice::Fx2FpgaDevice(const tConfig& config)
    : Fx2Device(config.fx2), m_clock(config.clockReference), m_fpga(*this, config.fpga)
{
    getI2cBus().attach(config.clockPort, config.clockAddress, m_clock);
    m_fpga.setClockSource(&m_clock);
}

void Fx2FpgaDevice::clearHalt(uint8_t endpointAddress)
{
    Fx2Device::clearHalt(endpointAddress);
    m_fpga.pipeReset(endpointAddress);
}

Fx2FpgaDevice::tResult Fx2FpgaDevice::onVendorRequest(const platform::UsbSetupPacket& setup, uint8_t* data,
                                                      size_t length)
{
    if (std::optional<tResult> result = m_fpga.control(setup, data, length))
        return *result;
    return Fx2Device::onVendorRequest(setup, data, length);
}

void Fx2FpgaDevice::onBulkOut(uint8_t endpointAddress)
{
    m_fpga.bulkOut(endpointAddress);
}

} // namespace sim
