#pragma once
// KgrbFpgaControlLink: what the FPGA camera grabber needs of the camera to program it, beside
// KgrbFpgaCameraLink: the loaded design's register image and its write, the status registers and
// the FPGA RAM. The link of a KgrbFpgaCameraFX2 implements both; tests give their own.

#include "foundation/transfers/khwtransfer.h"

#include <cstdint>
#include <vector>

class KhwBaseGrabbingFpgaDesign;
class KhwBaseMemory;
class KuSerializer;

class KgrbFpgaControlLink
{
public:
    virtual ~KgrbFpgaControlLink() = default;
    // The loaded design (its register locators and RAM tokens); null while none is loaded.
    virtual KhwBaseGrabbingFpgaDesign* getDesign() = 0;
    // Writes the design's register image to the FPGA.
    virtual KhwTransfer writeDesignRegisters() = 0;
    // The status block from register 0 (92, 112 or 12 bytes by camera kind): bytes 0-3 the low word
    // of the FPGA tick counter, 12-13 the auto-exposure frame (i16), 16-19 the auto-exposure sum.
    virtual std::vector<uint8_t> readStatusBlock() = 0;
    // One 16-bit status register (4: images ready in the device ring).
    virtual uint16_t readFpgaRegister16(uint32_t index) = 0;
    // The FPGA RAM; null when the camera has none.
    virtual KhwBaseMemory* getFpgaRamInterface() = 0;
    virtual float getFpgaClockMHz() const = 0;
    // The camera's configuration store; null when it has none.
    virtual KuSerializer* getConfigStore() = 0;
};
