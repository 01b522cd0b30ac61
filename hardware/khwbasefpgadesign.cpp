/*
 * Uploads the design's register image to control memory at address 0, and reads single registers
 * back.
 */
#include "hardware/khwbasefpgadesign.h"

KhwBaseFpgaDesign::~KhwBaseFpgaDesign() = default;

KhwTransfer KhwBaseFpgaDesign::writeControlRegs()
{
    return m_memory->write(getControlRegsImage(), 0);
}

uint16_t KhwBaseFpgaDesign::readControlReg(uint8_t index)
{
    const KuMemChunk bytes = m_memory->readChunk(2u * index, 2);
    // Low byte first: bytes {0x34, 0x12} give 0x1234.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
