/*
 * Builds the four-output DAC's three-byte commands and sends them on the driver's channel.
 * control() packs the address pins and the port into the first byte, powerDown() adds the
 * power-down bit, and writePort() follows it with the port's code, high byte first.
 */
#include "hardware/khwdac6573.h"

#include "hardware/khwi2cdaccommand.h"

uint8_t KhwDac6573::control(uint32_t port) const
{
    // Pins bit 1 is dropped and bit 0 is overridden by the forced 1, so only pins bits 3-2 show
    // through; pins 0x0C with port 2 gives 0xD0 | 0x04 = 0xD4.
    return static_cast<uint8_t>((((m_pins & 0x0D) | 0x01) << 4) | ((port & 3) << 1));
}

KhwTransfer KhwDac6573::powerDown(KhwDacPort port)
{
    const uint32_t p = checkPort(port);
    if (!getChannel())
        return KhwTransfer();
    return getChannel()->write(0, khwDacCommand({static_cast<unsigned char>(control(p) | 0x01), 0x00, 0x00}));
}

KhwTransfer KhwDac6573::writePort(KhwDacPort port)
{
    const uint32_t p = checkPort(port);
    if (!getChannel())
        return KhwTransfer();
    const uint16_t code = getCode(port);
    return getChannel()->write(0, khwDacCommand({control(p), static_cast<unsigned char>(code >> 8),
                                         static_cast<unsigned char>(code & 0xFF)}));
}
