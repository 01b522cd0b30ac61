/*
 * Every read and write of a chip goes through transfer: the offset range is checked before any USB
 * traffic, the owner selects the chip's bus, and then one 0xB0 vendor request per piece is
 * appended to the same KhwTransfer. The request value is computed once in the constructor and
 * reused for every piece.
 */
#include "usb/kusbfx2i2cchannel.h"

#include "foundation/core/kxbase.h"
#include "usb/kusbfx2.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <cstdio>

namespace {
// wIndex carries 16 bits, so offsets are reduced modulo this.
constexpr uint32_t kOffsetSpace = 0x10000;
}

KusbFX2I2cChannel::KusbFX2I2cChannel(KusbFX2* owner, uint8_t address, uint8_t options, uint16_t bus)
    : m_owner(owner), m_requestValue(makeRequestValue(address, options)), m_bus(bus)
{
}

KusbFX2I2cChannel::~KusbFX2I2cChannel() = default;

uint16_t KusbFX2I2cChannel::makeRequestValue(uint8_t address, uint8_t options)
{
    // Option bit i travels in wValue bit 15 - i; the firmware reads them there.
    uint16_t value = address;
    // Example: address 0x50 with options 0x03 sets bits 15 and 14, giving 0xC050.
    for (unsigned bit = 0; bit < 6; ++bit)
        if (options & (1u << bit))
            value |= uint16_t(0x8000u >> bit);
    return value;
}

void KusbFX2I2cChannel::checkOffset(const char* where, uint32_t offset, uint32_t length) const
{
    // The sum is taken in 64 bits so that a huge length cannot wrap. Example: 0x200 bytes at
    // 0xFF00 reach 0x10100, so this throws.
    if (offset % kOffsetSpace + uint64_t(length) > kOffsetSpace) {
        char text[160];
        std::snprintf(text, sizeof text, "KusbFX2I2cChannel::%s %u bytes at 0x%X cross a 64 KiB boundary", where,
                      length, offset);
        throw KxBase(text);
    }
}

KhwTransfer KusbFX2I2cChannel::transfer(const char* where, uint32_t offset, uint32_t length,
                                        const std::function<KhwSingleTransfer(uint16_t, uint32_t, uint32_t)>& piece)
{
    checkOffset(where, offset, length);
    // The bus selection comes first in the result, so every piece reaches this chip's bus.
    KhwTransfer result = m_owner->selectPort(m_bus, 0);
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(length - done, KusbFx2VendorRequests::kMaxI2cTransfer);
        // Example: 10000 bytes at offset 0 go out as 4096 bytes at 0, 4096 at 0x1000 and 1808 at
        // 0x2000.
        result.append(piece(uint16_t((offset + done) % kOffsetSpace), done, n));
        done += n;
    }
    return result;
}

KhwTransfer KusbFX2I2cChannel::read(uint32_t offset, KuDataBuffer<unsigned char>& buffer)
{
    KusbInterface& usb = m_owner->getUsbInterface();
    return transfer("read", offset, buffer.getLength(), [&](uint16_t index, uint32_t done, uint32_t n) {
        // This is a range of the caller's buffer, so the asynchronous read fills it in place.
        KuDataBuffer<unsigned char> target = buffer.getModifyingRange(done, n);
        return usb.vendorRequestInAsync(KusbFx2VendorRequests::I2C, m_requestValue, index, target);
    });
}

KhwTransfer KusbFX2I2cChannel::write(uint32_t offset, const KuDataBuffer<unsigned char>& data)
{
    KusbInterface& usb = m_owner->getUsbInterface();
    return transfer("write", offset, data.getLength(), [&](uint16_t index, uint32_t done, uint32_t n) {
        return usb.vendorRequestOut(KusbFx2VendorRequests::I2C, m_requestValue, index, data.getRange(done, n));
    });
}
