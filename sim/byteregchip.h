#pragma once
// ByteRegChip: a chip of 256 8-bit registers behind a one-byte subaddress, as the HV7131/HV7141
// sensors and the SAA7111A video decoder are. A write of n bytes at subaddress r sets registers r,
// r+1, ... (wrapping); a read returns them the same way. Registers start at their reset values. A
// scripted register is read-only: reads return its script in turn (the last value repeats) and
// writes leave it alone. The bus refuses (no acknowledge, a counted mode error) every access whose
// flags ask for another subaddress mode than one byte; an empty write is refused as a format error.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class ByteRegChip : public I2cChip
{
public:
    // Every register 0.
    ByteRegChip();

    eSubaddressMode getSubaddressMode() const override { return SUB_ONE_BYTE; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;

    // The value a register takes now and at every reset().
    void setResetValue(uint8_t reg, uint8_t value);
    // Every register back to its reset value; scripts restart.
    void reset();
    // Makes reg read-only, answering the values in turn (the last repeats). An empty script makes
    // it writable again.
    void script(uint8_t reg, std::vector<uint8_t> values);

    uint8_t getRegister(uint8_t reg) const { return m_registers[reg]; }
    // Values written to reg, in order (refused writes to scripted registers included).
    const std::vector<uint8_t>& getWrites(uint8_t reg) const;
    uint32_t getFormatErrors() const { return m_formatErrors; }
    uint32_t getReadCount(uint8_t reg) const;

    // The HV7131 (648 x 488) or HV7141 (812 x 612) image sensor, at 0x11: its power-on window in
    // registers 0x10 to 0x17 (row start, column start, height, width, 16 bits each, most
    // significant byte first), 00 03 00 03 01 E2 02 81 for the HV7131 and 00 05 00 05 02 5A 03 22
    // for the HV7141, and the level read-back registers from 0x57 holding the given bytes.
    static constexpr uint8_t HV71X1_ADDRESS = 0x11;
    static ByteRegChip hv7131(std::vector<uint8_t> levels = {});
    static ByteRegChip hv7141(std::vector<uint8_t> levels = {});
    // A chip whose power-on window bytes are given (8 bytes from register 0x10).
    static ByteRegChip hv71x1(const std::vector<uint8_t>& window, std::vector<uint8_t> levels = {});

    // The SAA7111A video decoder, at 0x24: the version register 0x00 answers the board version in
    // its upper nibble, and the status register 0x1F answers the given sequence (for example 0x41
    // k times, then 0x21: not locked k times, then locked at 60 Hz).
    static constexpr uint8_t SAA7111A_ADDRESS = 0x24;
    static ByteRegChip saa7111a(uint8_t boardVersion, std::vector<uint8_t> status = {0x01});

private:
    struct tScript
    {
        std::vector<uint8_t> values;
        size_t next = 0;
    };

    std::array<uint8_t, 256> m_registers{};
    std::map<uint8_t, uint8_t> m_resetValues;
    std::map<uint8_t, tScript> m_scripts;
    std::map<uint8_t, std::vector<uint8_t>> m_writes;
    std::map<uint8_t, uint32_t> m_reads;
    uint32_t m_formatErrors = 0;
};

} // namespace sim
