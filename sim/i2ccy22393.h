#pragma once
// A simulated CY22393 clock synthesiser: registers 0x00-0x57 with a one-byte subaddress, and a
// decoder of its own that turns them into frequencies, so that tests check "CLKB = 40 MHz" rather
// than bytes. Registers of locked PLLs and outputs (as the firmware left them) must never be
// written: a write that would change one is refused (no acknowledge) and counted.
//
// Decoding: pll = reference x P / Q with P = 2 (PB + 3) + PO, Q = Qreg + 2, where a triplet
// (Q, P, control) holds Qreg, PB bits 7-0, and control bit 6 enable, bit 2 PO, bits 1-0 PB bits
// 9-8 (PLL1 at 0x40, PLL2 at 0x11, PLL3 at 0x14). Outputs A-D: divider in bits 6-0 of 0x08,
// 0x0A, 0x0C, 0x0D, source code = bit 7 of that register + 2 x their two bits of 0x0E (0-1 the
// reference, 2-3 PLL1, 4-5 PLL2, 6-7 PLL3). Output E: PLL1 / (0x0F bits 1-0). XBUF: the reference
// while 0x0F bit 2 is set.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class Cy22393 : public I2cChip
{
public:
    static constexpr uint32_t NUM_REGS = 0x58;

    explicit Cy22393(double reference) : m_reference(reference) {}

    eSubaddressMode getSubaddressMode() const override { return SUB_ONE_BYTE; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;

    uint8_t reg(uint32_t r) const { return m_regs.at(r); }
    // Sets a register as the firmware would, without the lock check.
    void setReg(uint32_t r, uint8_t value) { m_regs.at(r) = value; }
    void lockPll(uint32_t pll) { m_pllLocked.at(pll) = true; }
    void lockOutput(uint32_t output) { m_outputLocked.at(output) = true; }
    uint32_t getLockViolations() const { return m_lockViolations; }

    // Hz; 0 for a disabled PLL.
    double pll(uint32_t k) const;
    // Hz of output 0-3 (A-D), 4 (E), 5 (XBUF); 0 when stopped.
    double clock(uint32_t output) const;

private:
    bool touchesLocked(uint32_t reg, uint8_t value) const;

    double m_reference;
    std::array<uint8_t, NUM_REGS> m_regs{};
    std::array<bool, 3> m_pllLocked{};
    std::array<bool, 6> m_outputLocked{};
    uint32_t m_lockViolations = 0;
};

} // namespace sim
