#pragma once
// KhwBaseI2cDeviceWordRegs: a chip with 16-bit registers, sent most significant byte first, one
// bus write (or read) of two bytes per register.

#include "hardware/khwbasei2cdevice.h"

class KhwBaseI2cDeviceWordRegs : public KhwBaseI2cDevice
{
public:
    // Registers firstReg, firstReg+1, ... (8-bit, wrapping) get the values, each its own write.
    // The caller's buffer is not changed. Nothing is waited for.
    KhwTransfer writeRegs(uint8_t firstReg, KuDataBuffer<unsigned short> values);
    KhwTransfer writeReg(uint8_t reg, uint16_t value);
    // count registers from firstReg in host order; waits, a failure throws KxIoError.
    KuDataBuffer<unsigned short> readRegs(uint8_t firstReg, uint8_t count);
};
