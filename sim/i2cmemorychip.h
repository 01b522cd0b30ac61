#pragma once
// A plain chip of byte cells: a write stores its bytes from the subaddress on, a read returns them
// (addresses wrap at the cell count). Stands for any register file in bus tests.

#include "sim/i2cbus.h"

#include <cstdint>
#include <vector>

namespace sim {

class I2cMemoryChip : public I2cChip
{
public:
    I2cMemoryChip(eSubaddressMode mode, uint32_t size) : m_mode(mode), m_cells(size, 0) {}

    eSubaddressMode getSubaddressMode() const override { return m_mode; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            m_cells[(subaddress + i) % m_cells.size()] = bytes[i];
        return true;
    }
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = m_cells[(subaddress + i) % m_cells.size()];
        return true;
    }

    std::vector<uint8_t>& cells() { return m_cells; }

private:
    eSubaddressMode m_mode;
    std::vector<uint8_t> m_cells;
};

} // namespace sim
