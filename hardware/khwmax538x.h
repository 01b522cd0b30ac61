#pragma once
// KhwMAX538x: a one-output 8-bit DAC strapped to one of 0x30 to 0x33. A write of one byte sets the
// code; a one-byte read powers it down.

#include "hardware/khwi2cdac.h"

class KhwMAX538x : public KhwI2cDac
{
public:
    explicit KhwMAX538x(float reference) : KhwI2cDac(reference, 255, 1) {}

    std::vector<uint8_t> getI2cAddresses() const override { return {0x30, 0x31, 0x32, 0x33}; }
    uint8_t getI2cFlags() const override { return 0x11; }
    // The port is ignored: the chip has one output.
    KhwTransfer powerDown(KhwDacPort port) override;
    KhwTransfer writePort(KhwDacPort port) override;

private:
    KuDataBuffer<unsigned char> m_readBack{1, static_cast<unsigned char>(0)};
};
