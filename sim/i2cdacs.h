#pragma once
// Simulated I2C DACs. Each decodes the command bytes its driver sends and answers code(port),
// volts(port, reference) and whether a port is powered down. All take their commands without a
// subaddress.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class I2cDacModel : public I2cChip
{
public:
    eSubaddressMode getSubaddressMode() const override { return SUB_NONE; }

    uint32_t code(uint32_t port) const { return m_codes.at(port); }
    bool isPoweredDown(uint32_t port) const { return m_down.at(port); }
    // The output voltage; 0 while powered down.
    double volts(uint32_t port, double reference) const
    {
        return m_down.at(port) ? 0.0 : reference * m_codes.at(port) / m_fullScale;
    }

protected:
    I2cDacModel(uint32_t ports, uint32_t fullScale) : m_codes(ports, 0), m_down(ports, true), m_fullScale(fullScale) {}

    std::vector<uint32_t> m_codes;
    std::vector<bool> m_down; // powered down until the first code arrives
    uint32_t m_fullScale;
};

// 12 bits, one output: [PD1 PD0 in bits 5-4 | code 11-8] [code 7-0]; PD bits set mean power-down.
class DacX571Model : public I2cDacModel
{
public:
    DacX571Model() : I2cDacModel(1, 4095) {}
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t, std::vector<uint8_t>&) override { return false; }
};

// 8 bits, one output: a one-byte write sets the code, a one-byte read (answering the code) powers
// the output down.
class Max538xModel : public I2cDacModel
{
public:
    Max538xModel() : I2cDacModel(1, 255) {}
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;
};

// 16 bits, four outputs: [A3 A2 0 1 0 port port PD] [code high] [code low]. A control byte whose
// A3/A2 bits differ from the pins, or whose bits 5-4 are not 01, is not acknowledged.
class Dac6573Model : public I2cDacModel
{
public:
    explicit Dac6573Model(uint8_t addressPins) : I2cDacModel(4, 65535), m_pins(addressPins) {}
    uint8_t busAddress() const { return static_cast<uint8_t>(0x4C | (m_pins & 3)); }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t, std::vector<uint8_t>&) override { return false; }

private:
    uint8_t m_pins;
};

} // namespace sim
