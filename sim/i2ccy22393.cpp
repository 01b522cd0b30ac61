/*
 * Decodes the chip's register array into frequencies and refuses bus writes that touch locked PLLs
 * or outputs. write checks every byte before storing any, so a refused write changes nothing and
 * counts one violation. pll and clock read only the array, so registers set with setReg decode at
 * once.
 */
#include "sim/i2ccy22393.h"

namespace sim {

namespace {
constexpr uint32_t PLL_BASE[3] = {0x40, 0x11, 0x14};
constexpr uint32_t DIVIDER_REG[4] = {0x08, 0x0A, 0x0C, 0x0D};
} // namespace

// PLL and divider registers refuse any write while locked, even one of an equal value; in 0x0E and
// 0x0F only changed bits of locked outputs count. A locked PLL1 guards all of 0x40-0x57.
bool Cy22393::touchesLocked(uint32_t r, uint8_t value) const
{
    const uint8_t changed = static_cast<uint8_t>(value ^ m_regs[r]);
    if (m_pllLocked[0] && r >= 0x40 && r < 0x58)
        return true;
    for (uint32_t k = 1; k < 3; ++k)
        if (m_pllLocked[k] && r >= PLL_BASE[k] && r < PLL_BASE[k] + 3)
            return true;
    const uint32_t outputRegs[4][2] = {{0x08, 0x09}, {0x0A, 0x0B}, {0x0C, 0x0C}, {0x0D, 0x0D}};
    uint8_t lockedBits0E = 0;
    for (uint32_t o = 0; o < 4; ++o) {
        if (!m_outputLocked[o])
            continue;
        if (r == outputRegs[o][0] || r == outputRegs[o][1])
            return true;
        // Output o owns bits 2o+1..2o of 0x0E, so a locked output B adds 0x0C.
        lockedBits0E = static_cast<uint8_t>(lockedBits0E | (3u << (2 * o)));
    }
    if (r == 0x0E)
        return (changed & lockedBits0E) != 0;
    if (r == 0x0F)
        return (changed & ((m_outputLocked[4] ? 0x03 : 0) | (m_outputLocked[5] ? 0x04 : 0))) != 0;
    return false;
}

bool Cy22393::write(uint32_t subaddress, const std::vector<uint8_t>& bytes)
{
    // An access past 0x57 is not acknowledged and counts no violation.
    if (subaddress + bytes.size() > NUM_REGS)
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (touchesLocked(subaddress + uint32_t(i), bytes[i])) {
            ++m_lockViolations;
            return false;
        }
    }
    for (size_t i = 0; i < bytes.size(); ++i)
        m_regs[subaddress + i] = bytes[i];
    return true;
}

bool Cy22393::read(uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    if (subaddress + bytes.size() > NUM_REGS)
        return false;
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = m_regs[subaddress + i];
    return true;
}

double Cy22393::pll(uint32_t k) const
{
    const uint32_t base = PLL_BASE[k];
    const uint8_t control = m_regs[base + 2];
    if (!(control & 0x40))
        return 0.0;
    const uint32_t pb = m_regs[base + 1] | ((control & 3u) << 8);
    const uint32_t po = (control >> 2) & 1u;
    const uint32_t p = 2 * (pb + 3) + po;
    const uint32_t q = m_regs[base] + 2u;
    // Example: control 0x40, P register 0x10 and Q register 0 give P = 2 x 19 = 38 and Q = 2, so a
    // 10 MHz reference gives 190 MHz.
    return m_reference * p / q;
}

double Cy22393::clock(uint32_t output) const
{
    if (output < 4) {
        const uint8_t r = m_regs[DIVIDER_REG[output]];
        const uint32_t divider = r & 0x7F;
        if (!divider)
            return 0.0;
        // Example: 0x0A = 0x84 with 0x0E bits 3-2 = 01 gives divider 4 and code 1 + 2 = 3, so
        // PLL1; at 160 MHz that is 40 MHz.
        const uint32_t code = (r >> 7) | (((m_regs[0x0E] >> (2 * output)) & 3u) << 1);
        const double source = code < 2 ? m_reference : pll(code / 2 - 1);
        return source / divider;
    }
    if (output == 4) {
        const uint32_t divider = m_regs[0x0F] & 3u;
        return divider ? pll(0) / divider : 0.0;
    }
    return (m_regs[0x0F] & 0x04) ? m_reference : 0.0;
}

} // namespace sim
