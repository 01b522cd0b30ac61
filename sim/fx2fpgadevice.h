#pragma once
// Fx2FpgaDevice: a simulated FX2 with an FPGA behind it (FpgaModel) and the CY22393 clock
// synthesiser whose output 0 clocks the FPGA, on I2C bus 0 at 0x69 unless configured otherwise. The
// FX2 core answers its own requests; 0xCE and 0xCF, the OUT endpoint's bytes and the pipe resets
// go to the FPGA. A camera simulation with an FPGA attaches the model in the same way.

#include "sim/fpgamodel.h"
#include "sim/fx2device.h"
#include "sim/i2ccy22393.h"

#include <cstdint>

namespace sim {

class Fx2FpgaDevice : public Fx2Device
{
public:
    struct tConfig
    {
        Fx2Device::tFx2Config fx2;
        FpgaModel::tConfig fpga;
        double clockReference = 48e6; // Hz
        uint8_t clockAddress = 0x69;
        uint32_t clockPort = 0;
    };

    // Fx2Device::makeConfig of the product and firmware, with the FPGA's defaults.
    static tConfig makeConfig(uint16_t productId, uint16_t bcdDevice);

    explicit Fx2FpgaDevice(const tConfig& config);

    FpgaModel& getFpga() { return m_fpga; }
    Cy22393& getClockChip() { return m_clock; }

    void clearHalt(uint8_t endpointAddress) override;

protected:
    tResult onVendorRequest(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) override;
    void onBulkOut(uint8_t endpointAddress) override;

private:
    Cy22393 m_clock;
    FpgaModel m_fpga;
};

} // namespace sim
