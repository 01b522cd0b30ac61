#pragma once
// KhwLegacyControlRegsInterface: locators of the logical control registers of an FPGA design. Each
// returns a pointer to one 16-bit register of the design's register image, or null when the design
// has no such register (or the argument lies outside the image or the port list). Changes reach
// the FPGA with the design's next upload.

#include <cstdint>

class KhwLegacyControlRegsInterface
{
public:
    virtual ~KhwLegacyControlRegsInterface() = default;

    // Register 0, the start of the image.
    virtual uint16_t* controlRegisters() = 0;
    // Per sensor port, or per index of the camera's sensor port list.
    virtual uint16_t* portControl(uint32_t /*port*/) { return nullptr; }
    virtual uint16_t* mappedPortControl(uint32_t /*index*/) { return nullptr; }
    virtual uint16_t* locatorC(uint32_t /*n*/) { return nullptr; }
    virtual uint16_t* locatorD(uint32_t /*n*/) { return nullptr; }
    virtual uint16_t* locatorE(uint32_t /*n*/) { return nullptr; }
    virtual uint16_t* locatorF(uint32_t /*n*/) { return nullptr; }
    virtual uint16_t* locatorG() { return nullptr; }
    virtual uint16_t* locatorH() { return nullptr; }
    virtual uint16_t* locatorI() { return nullptr; }
    virtual uint16_t* locatorJ() { return nullptr; }
    virtual uint16_t* locatorK() { return nullptr; }
};
