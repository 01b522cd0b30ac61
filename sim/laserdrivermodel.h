#pragma once
// LaserDriverModel: the two laser drivers of the scan mouse behind one I2C address. The camera
// writes them with transport options of their own (no standard subaddress mode): the subaddress
// selects the laser (1 or 2), the two data bytes are {register, value}. Registers start at 0.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class LaserDriverModel : public I2cChip
{
public:
    eSubaddressMode getSubaddressMode() const override { return SUB_INVALID; }
    // Laser 1 or 2, exactly {register, value}; anything else is not acknowledged.
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override
    {
        if (subaddress < 1 || subaddress > 2 || bytes.size() != 2)
            return false;
        m_registers[subaddress - 1][bytes[0]] = bytes[1];
        return true;
    }
    bool read(uint32_t, std::vector<uint8_t>&) override { return false; }

    uint8_t reg(uint32_t laser, uint8_t address) const { return m_registers.at(laser - 1)[address]; }

private:
    std::array<std::array<uint8_t, 256>, 2> m_registers{};
};

} // namespace sim
