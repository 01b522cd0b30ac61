// The command bytes of the three DAC drivers.
#include "hardware/khwdac6573.h"
#include "hardware/khwdacx571.h"
#include "hardware/khwmax538x.h"

namespace {

// Builds a buffer of exactly values.size() bytes, copied in list order; an empty list gives a
// zero-length buffer.
KuDataBuffer<unsigned char> bytes(std::initializer_list<unsigned char> values)
{
    KuDataBuffer<unsigned char> b(static_cast<uint32_t>(values.size()));
    unsigned char* p = b.getPtr();
    for (unsigned char v : values)
        *p++ = v;
    return b;
}

} // namespace

KhwTransfer KhwDACx571::powerDown(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    return getChannel()->write(0, bytes({0x30, 0x00}));
}

KhwTransfer KhwDACx571::writePort(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    // The port argument is not used: the code of port 0 is always the one written.
    const uint16_t code = getCode(KhwDacPort(0));
    // The first byte keeps only bits 11-8 of the code, so its upper nibble stays 0; code 0xABC is
    // sent as 0x0A 0xBC.
    return getChannel()->write(0, bytes({static_cast<unsigned char>((code >> 8) & 0x0F),
                                         static_cast<unsigned char>(code & 0xFF)}));
}

KhwTransfer KhwMAX538x::powerDown(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    // The byte read is of no interest; the read itself powers the output down.
    return getChannel()->read(0, m_readBack);
}

KhwTransfer KhwMAX538x::writePort(KhwDacPort /*port*/)
{
    if (!getChannel())
        return KhwTransfer();
    // Only the low byte of port 0's code is sent, as a single byte; code 0x1234 sends 0x34.
    return getChannel()->write(0, bytes({static_cast<unsigned char>(getCode(KhwDacPort(0)) & 0xFF)}));
}

uint8_t KhwDac6573::control(uint32_t port) const
{
    // Same control byte as in khwdac6573.cpp: pins 0x0C with port 1 gives 0xD0 | 0x02 = 0xD2.
    return static_cast<uint8_t>((((m_pins & 0x0D) | 0x01) << 4) | ((port & 3) << 1));
}

KhwTransfer KhwDac6573::powerDown(KhwDacPort port)
{
    // The port is checked before the channel test, so a bad port throws even when there is no
    // channel.
    const uint32_t p = checkPort(port);
    if (!getChannel())
        return KhwTransfer();
    // Setting bit 0 of the control byte selects power-down; the two code bytes are sent as zeros.
    return getChannel()->write(0, bytes({static_cast<unsigned char>(control(p) | 0x01), 0x00, 0x00}));
}

KhwTransfer KhwDac6573::writePort(KhwDacPort port)
{
    const uint32_t p = checkPort(port);
    if (!getChannel())
        return KhwTransfer();
    // The code comes from the port as passed; p is only the checked number used in the control
    // byte.
    const uint16_t code = getCode(port);
    return getChannel()->write(0, bytes({control(p), static_cast<unsigned char>(code >> 8),
                                         static_cast<unsigned char>(code & 0xFF)}));
}
