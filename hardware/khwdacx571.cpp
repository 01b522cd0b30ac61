/*
 * Sends the single-output 12-bit DAC's two-byte commands on its channel and does nothing without a
 * channel; writePort always sends port 0's code, with the upper nibble of its first byte cleared.
 */
#include "hardware/khwdacx571.h"

#include "hardware/khwi2cdaccommand.h"

KhwTransfer KhwDACx571::powerDown(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    return getChannel()->write(0, khwDacCommand({0x30, 0x00}));
}

KhwTransfer KhwDACx571::writePort(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    const uint16_t code = getCode(KhwDacPort(0));
    return getChannel()->write(0, khwDacCommand({static_cast<unsigned char>((code >> 8) & 0x0F),
                                         static_cast<unsigned char>(code & 0xFF)}));
}
