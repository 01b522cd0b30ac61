#pragma once
// KhwDACx571: a one-output 12-bit DAC at 0x48. Commands follow the bus address directly:
// (code >> 8) & 0x0F, code & 0xFF; power-down is 0x30 0x00.

#include "hardware/khwi2cdac.h"

class KhwDACx571 : public KhwI2cDac
{
public:
    explicit KhwDACx571(float reference) : KhwI2cDac(reference, 4095, 1) {}

    std::vector<uint8_t> getI2cAddresses() const override { return {0x48}; }
    uint8_t getI2cFlags() const override { return 0x11; }
    // The port is ignored: the chip has one output.
    KhwTransfer powerDown(KhwDacPort port) override;
    KhwTransfer writePort(KhwDacPort port) override;
};
