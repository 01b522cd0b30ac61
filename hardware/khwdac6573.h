#pragma once
// KhwDac6573: a four-output DAC with 16-bit codes at 0x4C | (pins & 3). Every command is three
// bytes: control, code high, code low. The control byte is ((pins & 0x0D) | 1) << 4 (8 bits)
// | port << 1, so bits 7-6 carry the A3/A2 pins, bit 4 is set, bits 2-1 the port and bit 0 the
// power-down flag.

#include "hardware/khwi2cdac.h"

class KhwDac6573 : public KhwI2cDac
{
public:
    // addressPins: bits 1-0 the A1/A0 inputs (low bits of the bus address), bits 3-2 A3/A2.
    KhwDac6573(float reference, uint8_t addressPins) : KhwI2cDac(reference, 65535, 4), m_pins(addressPins) {}

    std::vector<uint8_t> getI2cAddresses() const override
    {
        return {static_cast<uint8_t>(0x4C | (m_pins & 3))};
    }
    uint8_t getI2cFlags() const override { return 0x11; }
    // Both check the port first and throw before any bus traffic.
    KhwTransfer powerDown(KhwDacPort port) override;
    KhwTransfer writePort(KhwDacPort port) override;

private:
    uint8_t control(uint32_t port) const;

    uint8_t m_pins;
};
