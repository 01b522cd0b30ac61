#pragma once
// WordRegChip: a chip of 256 16-bit registers behind a one-byte subaddress, as the Aptina sensors
// are. A write of 2n bytes at subaddress r sets registers r, r+1, ... (8-bit, wrapping), each most
// significant byte first; a read returns them the same way. Registers start at their reset values.
// A scripted register is read-only: reads return its script in turn (the last value repeats) and
// writes leave it alone. The bus refuses (no acknowledge, a counted mode error) every access whose
// flags ask for another subaddress mode than one byte; a write of an odd byte count is not
// acknowledged either and counted as a format error.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class WordRegChip : public I2cChip
{
public:
    // Every register 0.
    WordRegChip();

    eSubaddressMode getSubaddressMode() const override { return SUB_ONE_BYTE; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;

    // The value a register takes now and at every reset().
    void setResetValue(uint8_t reg, uint16_t value);
    // Every register back to its reset value; scripts restart.
    void reset();
    // Makes reg read-only, answering the values in turn (the last repeats). An empty script
    // makes it writable again.
    void script(uint8_t reg, std::vector<uint16_t> values);

    uint16_t getRegister(uint8_t reg) const { return m_registers[reg]; }
    // Values written to reg, in order (refused writes to scripted registers included).
    const std::vector<uint16_t>& getWrites(uint8_t reg) const;
    uint32_t getFormatErrors() const { return m_formatErrors; }
    uint32_t getReadCount(uint8_t reg) const;

    // The MT9V022/MT9V024 image sensor: chip version (register 0x00, read-only) as given (0x1311,
    // 0x1313 for MT9V022 revisions, 0x1324 for the MT9V024), the chip's power-on values of the
    // registers its driver uses, and 0xBA (automatic gain result) and 0xBB (automatic exposure
    // result, rows) scripted with the given values.
    static constexpr uint8_t MT9V022_ADDRESS = 0x48;
    static WordRegChip mt9v022(uint16_t chipVersion, std::vector<uint16_t> agcGain = {16},
                               std::vector<uint16_t> aecRows = {480});

    // The MT9T001 (chip version 0x1620 or 0x1621) or MT9M001 (0x8431) image sensor: chip version
    // (register 0x00, read-only) as given and the chip's power-on values of the registers its
    // driver uses.
    static constexpr uint8_t MT9X001_ADDRESS = 0x5D;
    static WordRegChip mt9x001(uint16_t chipVersion);

    // The MT9V403 image sensor: chip revision (register 0x00, read-only) as given and the chip's
    // power-on values of the registers its driver uses.
    static constexpr uint8_t MT9V403_ADDRESS = 0x5C;
    static WordRegChip mt9v403(uint16_t revision = 0x0403);

private:
    struct tScript
    {
        std::vector<uint16_t> values;
        size_t next = 0;
    };

    std::array<uint16_t, 256> m_registers{};
    std::map<uint8_t, uint16_t> m_resetValues;
    std::map<uint8_t, tScript> m_scripts;
    std::map<uint8_t, std::vector<uint16_t>> m_writes;
    std::map<uint8_t, uint32_t> m_reads;
    uint32_t m_formatErrors = 0;
};

} // namespace sim
