#pragma once
// KhwBaseGrabbingFpgaDesign: a design with the common register image of 122 16-bit registers
// (244 bytes, register k at bytes 2k and 2k+1, little-endian), zero at construction, of which the
// first getControlRegsSize() bytes are uploaded.

#include "hardware/khwbasefpgadesign.h"
#include "hardware/khwlegacycontrolregsinterface.h"

#include <array>
#include <cstdint>

class KhwBaseGrabbingFpgaDesign : public KhwBaseFpgaDesign, public KhwLegacyControlRegsInterface
{
public:
    static constexpr uint32_t NUM_REGS = 122;

    explicit KhwBaseGrabbingFpgaDesign(KhwBaseMemory& memory) : KhwBaseFpgaDesign(memory) {}

    KuDataBuffer<unsigned char> getControlRegsImage() const override;
    uint16_t* controlRegisters() override { return m_regs.data(); }

    virtual uint32_t getSensorIndex(const uint32_t& port) const;
    // Index of the port in the camera's sensor port list.
    virtual uint32_t findPortIndex(const uint32_t& port) const;
    // RAM address tokens of the port's image memory.
    virtual uint32_t getImageRamToken(const uint32_t& port) const;
    virtual uint32_t getImageRamToken2(const uint32_t& port) const;

protected:
    // Register index as a locator result; null outside the image.
    uint16_t* reg(int64_t index);

private:
    std::array<uint16_t, NUM_REGS> m_regs{};
};
