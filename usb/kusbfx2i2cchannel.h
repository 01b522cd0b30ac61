#pragma once
// KusbFX2I2cChannel: the channel to one chip on an I2C bus behind the FX2. Each access selects the
// chip's bus on the owner first (when that is due), then moves the bytes with vendor request 0xB0
// in pieces of at most 4096 bytes: wValue carries the 7-bit address and the option bits, wIndex
// the register offset. The offset travels in 16 bits: an access that would cross a 64 KiB
// boundary throws before anything is sent, and a start at 0x10000 or above goes out modulo
// 0x10000 (the EEPROM size probe relies on 65536 reaching 0).

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "hardware/khwbaseiochannel.h"

#include <cstdint>
#include <functional>

class KusbFX2;

class KusbFX2I2cChannel : public KhwBaseIoChannel
{
public:
    // options: the chip's option byte; bits 0 to 5 go to wValue bits 15 down to 10, bits 6 and 7
    // are dropped.
    KusbFX2I2cChannel(KusbFX2* owner, uint8_t address, uint8_t options, uint16_t bus);
    ~KusbFX2I2cChannel() override;

    // wValue of every transfer of this chip.
    static uint16_t makeRequestValue(uint8_t address, uint8_t options);

    using KhwBaseIoChannel::read;
    using KhwBaseIoChannel::write;
    // Fills all of buffer from the chip's registers starting at offset; the bytes land in the
    // caller's buffer when the transfer completes.
    KhwTransfer read(uint32_t offset, KuDataBuffer<unsigned char>& buffer) override;
    KhwTransfer write(uint32_t offset, const KuDataBuffer<unsigned char>& data) override;

    uint16_t getRequestValue() const { return m_requestValue; }
    uint16_t getBus() const { return m_bus; }

private:
    // Throws KxBase when the access crosses a 64 KiB boundary of the register offset.
    void checkOffset(const char* where, uint32_t offset, uint32_t length) const;
    // The checked access: the bus selection, then one request per piece of at most 4096 bytes,
    // made by piece (wIndex, bytes done before it, its length).
    KhwTransfer transfer(const char* where, uint32_t offset, uint32_t length,
                         const std::function<KhwSingleTransfer(uint16_t, uint32_t, uint32_t)>& piece);

    KusbFX2* m_owner; // not owned
    uint16_t m_requestValue;
    uint16_t m_bus;
};
