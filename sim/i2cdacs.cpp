/*
 * Each write decodes its driver's command bytes into a code and a power state; a wrong length or a
 * wrong fixed bit is not acknowledged and changes nothing.
 */
#include "sim/i2cdacs.h"

namespace sim {

bool DacX571Model::write(uint32_t, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() != 2 || (bytes[0] & 0xC0))
        return false;
    // Power-down keeps the last code.
    if (bytes[0] & 0x30) {
        m_down[0] = true;
        return true;
    }
    m_codes[0] = (uint32_t(bytes[0] & 0x0F) << 8) | bytes[1];
    m_down[0] = false;
    return true;
}

bool Max538xModel::write(uint32_t, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() != 1)
        return false;
    m_codes[0] = bytes[0];
    m_down[0] = false;
    return true;
}

bool Max538xModel::read(uint32_t, std::vector<uint8_t>& bytes)
{
    if (bytes.size() != 1)
        return false;
    bytes[0] = static_cast<uint8_t>(m_codes[0]);
    // The code is kept; the next write powers the output up again.
    m_down[0] = true;
    return true;
}

bool Dac6573Model::write(uint32_t, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() != 3)
        return false;
    const uint8_t control = bytes[0];
    // Pins 0x0D need bits 7-6 = 11, so control 0xD4 passes and writes port 2 (bits 2-1).
    if ((control & 0xC0) != ((m_pins & 0x0C) << 4) || (control & 0x30) != 0x10 || (control & 0x08))
        return false;
    const uint32_t port = (control >> 1) & 3;
    if (control & 0x01) {
        m_down[port] = true;
        return true;
    }
    m_codes[port] = (uint32_t(bytes[1]) << 8) | bytes[2];
    m_down[port] = false;
    return true;
}

} // namespace sim
