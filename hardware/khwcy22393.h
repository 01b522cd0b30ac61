#pragma once
// KhwCY22393: the CY22393 clock synthesiser. It keeps a shadow of the 88 configuration registers
// 0x00-0x57, the state of the three PLLs and six outputs (A to D, E, XBUF), and turns requests
// into minimal register writes: a field update that does not change the shadow sends nothing.
// Locked PLLs and outputs (set up by the camera firmware) are never written; the shared registers
// 0x0E/0x0F keep the locked outputs' bits as read back from the chip.
//
// Register map: 0x08/0x09 A, 0x0A/0x0B B, 0x0C C, 0x0D D (bits 6-0 divider, bit 7 source bit 0);
// 0x0E source bits 2-1 of A to D (two bits each from bit 0); 0x0F bits 1-0 E divider, bit 2 XBUF;
// 0x10 output modes; 0x11-0x13 PLL2 and 0x14-0x16 PLL3 (Q, P, control); 0x17 reference control;
// 0x40-0x42 PLL1, repeated seven times up to 0x57.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kumemchunklist.h"
#include "hardware/khwbasei2cdevice.h"

#include <array>
#include <cstdint>
#include <vector>

class KhwCY22393 : public KhwBaseI2cDevice
{
public:
    enum : uint32_t { PLL1 = 0, PLL2 = 1, PLL3 = 2, REFERENCE = 3 };
    enum : uint32_t { CLKA = 0, CLKB = 1, CLKC = 2, CLKD = 3, CLKE = 4, XBUF = 5 };
    static constexpr uint32_t NUM_REGS = 0x58;

    struct ClockSetting
    {
        double vcoFrequency = 0.0; // Hz
        uint8_t divider = 0;       // post divider, 0: no solution
        double getOutputFrequency() const { return divider ? vcoFrequency / divider : 0.0; }
    };

    struct tPll
    {
        bool locked = false;
        bool enabled = false;
        double target = 0.0; // requested VCO frequency, Hz
        double actual = 0.0; // what P and Q give, Hz
        uint16_t P = 0;      // total feedback divider (0: not configured)
        uint16_t Q = 0;      // total reference divider
    };

    struct tOutput
    {
        bool locked = false;
        bool enabled = false;
        uint32_t source = 3;   // 0 to 2 that PLL, 3 the reference
        uint32_t inverted = 0; // second source variant (0 or 1)
        uint8_t divider = 1;   // post divider, 0: stopped
    };

    // optionFlag selects the reset value of 0x0F (0x58 instead of 0x50).
    explicit KhwCY22393(uint8_t optionFlag = 0);

    std::vector<uint8_t> getI2cAddresses() const override { return {0x69, 0x6A}; }
    uint8_t getI2cFlags() const override { return 0x03; }
    // Keeps the channel, then clearConfiguration (its transfer is not waited for).
    void setChannel(KhwIoChannelPtr channel) override;

    // No bus traffic.
    void setPllLocked(uint32_t pll, bool locked);
    void setOutputLocked(uint32_t output, bool locked);

    // Resets the state, reads back the locked outputs' bits of 0x0E/0x0F (waiting) and writes
    // the configuration.
    KhwTransfer clearConfiguration();
    // Stops every unlocked output and PLL, writes the PLLs, then restores the outputs.
    KhwTransfer writeConfiguration();

    // The VCO frequency and post divider closest to target, with the VCO within 200-400 MHz and
    // the largest divider tried first. No solution ({0, 0}) for target <= 0, NaN or no reference.
    ClockSetting findClockSetting(double target) const;
    // Programs output from pll with the setting's VCO frequency and divider.
    KhwTransfer setOutputClock(const ClockSetting& setting, uint32_t pll, uint32_t output);
    // pll 0 to 2: that PLL's VCO frequency; pll 3 (REFERENCE): the reference clock, after which the
    // unlocked PLLs are programmed again for their targets.
    KhwTransfer setPllFrequency(uint32_t pll, double frequency);
    KhwTransfer setOutputSource(uint32_t source, uint32_t output, uint32_t inverted);
    // A stopped output keeps running stopped: only the stored divider changes.
    KhwTransfer setOutputDivider(uint32_t output, uint8_t divider);
    KhwTransfer setOutputEnable(uint32_t output, bool enable);
    KhwTransfer setOutputMode(uint32_t output, uint8_t value);

    double getOutputFrequency(uint32_t output) const;
    bool isOutputEnabled(uint32_t output) const;

    double getReference() const { return m_reference; }
    const tPll& getPll(uint32_t pll) const { return m_plls.at(pll); }
    const tOutput& getOutput(uint32_t output) const { return m_outputs.at(output); }
    uint8_t getShadow(uint32_t reg) const { return m_shadow.at(reg); }

    // The dividers closest to pll.target (pll.target > 0, reference > 0): sets P, Q and actual
    // (all 0 when there is no solution).
    static void searchPllDividers(tPll& pll, double reference);

private:
    // r's bits d .. d+w-1 = v's bits s .. s+w-1; a one-byte chunk when the shadow changed.
    void updateField(KuMemChunkList& list, uint8_t reg, uint32_t width, uint32_t sourceShift, uint32_t destShift,
                     uint32_t value);
    // The shadow's bytes first .. first+count-1 as a chunk.
    KuMemChunk shadowChunk(uint8_t first, uint32_t count) const;
    // One list write; empty without channel or chunks.
    KhwTransfer send(const KuMemChunkList& list);
    // Reads one register into the shadow under mask; logs a failure.
    KhwTransfer readLockedBits(uint8_t reg, uint8_t mask);
    void updateDividerField(KuMemChunkList& list, uint32_t output, uint32_t value);
    uint32_t dividerField(uint32_t output) const;
    void encodePll(uint32_t pll);
    double sourceFrequency(uint32_t source) const;

    uint8_t m_option;
    std::array<uint8_t, NUM_REGS> m_shadow{};
    double m_reference = 0.0;
    uint32_t m_referenceMode = 0;
    uint8_t m_referenceOption = 0;
    std::array<tPll, 3> m_plls{};
    std::array<tOutput, 6> m_outputs{};
    std::array<double, 6> m_lastReported{};
};
