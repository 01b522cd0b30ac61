#include "usb/kusbfx2i2cchannel.h"

#include "foundation/kxbase.h"
#include "usb/kusbfx2.h"
#include "usb/kusbfx2vendorrequests.h"

#include <algorithm>
#include <cstdio>

namespace {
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
    for (unsigned bit = 0; bit < 6; ++bit)
        if (options & (1u << bit))
            value |= uint16_t(0x8000u >> bit);
    return value;
}

void KusbFX2I2cChannel::checkOffset(const char* where, uint32_t offset, uint32_t length) const
{
    if (offset % kOffsetSpace + uint64_t(length) > kOffsetSpace) {
        char text[160];
        std::snprintf(text, sizeof text, "KusbFX2I2cChannel::%s %u bytes at 0x%X cross a 64 KiB boundary", where,
                      length, offset);
        throw KxBase(text);
    }
}

KhwTransfer KusbFX2I2cChannel::read(uint32_t offset, KuDataBuffer<unsigned char>& buffer)
{
    const uint32_t n = buffer.getLength();
    checkOffset("read", offset, n);
    KhwTransfer result = m_owner->selectPort(m_bus, 0);
    KusbInterface& usb = m_owner->getUsbInterface();
    for (uint32_t done = 0; done < n;) {
        const uint32_t piece = std::min(n - done, KusbFx2VendorRequests::kMaxI2cTransfer);
        KuDataBuffer<unsigned char> target = buffer.getModifyingRange(done, piece);
        result.append(usb.vendorRequestInAsync(KusbFx2VendorRequests::I2C, m_requestValue,
                                               uint16_t((offset + done) % kOffsetSpace), target));
        done += piece;
    }
    return result;
}

KhwTransfer KusbFX2I2cChannel::write(uint32_t offset, const KuDataBuffer<unsigned char>& data)
{
    const uint32_t n = data.getLength();
    checkOffset("write", offset, n);
    KhwTransfer result = m_owner->selectPort(m_bus, 0);
    KusbInterface& usb = m_owner->getUsbInterface();
    for (uint32_t done = 0; done < n;) {
        const uint32_t piece = std::min(n - done, KusbFx2VendorRequests::kMaxI2cTransfer);
        result.append(usb.vendorRequestOut(KusbFx2VendorRequests::I2C, m_requestValue,
                                           uint16_t((offset + done) % kOffsetSpace), data.getRange(done, piece)));
        done += piece;
    }
    return result;
}
