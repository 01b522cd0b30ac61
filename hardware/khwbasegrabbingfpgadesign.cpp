/*
 * Turns the 122-register array into the little-endian byte image that the base uploads, and gives
 * single-port defaults for sensor and port lookups and image RAM tokens.
 */
#include "hardware/khwbasegrabbingfpgadesign.h"

KuDataBuffer<unsigned char> KhwBaseGrabbingFpgaDesign::getControlRegsImage() const
{
    uint32_t size = getControlRegsSize();
    // Clamps to the 244 bytes the array holds; an odd size ends with only the low byte of the last
    // register.
    if (size > 2 * NUM_REGS)
        size = 2 * NUM_REGS;
    KuDataBuffer<unsigned char> image(size);
    unsigned char* out = image.getPtr();
    for (uint32_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(i & 1 ? m_regs[i / 2] >> 8 : m_regs[i / 2] & 0xFF);
    return image;
}

uint32_t KhwBaseGrabbingFpgaDesign::getSensorIndex(const uint32_t& /*port*/) const
{
    return 0;
}

uint32_t KhwBaseGrabbingFpgaDesign::findPortIndex(const uint32_t& /*port*/) const
{
    return 0;
}

uint32_t KhwBaseGrabbingFpgaDesign::getImageRamToken(const uint32_t& /*port*/) const
{
    return 0x04000000;
}

uint32_t KhwBaseGrabbingFpgaDesign::getImageRamToken2(const uint32_t& /*port*/) const
{
    return 0x08000000;
}

uint16_t* KhwBaseGrabbingFpgaDesign::reg(int64_t index)
{
    // Negative or too large indices give null rather than a pointer outside the array.
    if (index < 0 || index >= NUM_REGS)
        return nullptr;
    return &m_regs[static_cast<size_t>(index)];
}
