#pragma once
// RegChip<Value>: a chip of 256 registers of sizeof(Value) bytes behind a one-byte subaddress. A
// write of n registers' bytes at subaddress r sets registers r, r+1, ... (8-bit, wrapping), each
// most significant byte first; a read returns them the same way. Registers start at their reset
// values. A scripted register is read-only: reads return its script in turn (the last value
// repeats) and writes leave it alone; so is a live register, whose reads ask a function of the
// chip's model (a result the chip works out, such as its automatic gain). The bus refuses (no
// acknowledge, a counted mode error) every access whose flags ask for another subaddress mode than
// one byte; an empty write, or a write or read whose byte count is no whole number of registers, is
// not acknowledged and counted as a format error.
// ByteRegChip and WordRegChip add the chips built on it.

#include "sim/i2cbus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

template <class Value>
class RegChip : public I2cChip
{
public:
    eSubaddressMode getSubaddressMode() const override { return SUB_ONE_BYTE; }
    bool write(uint32_t subaddress, const std::vector<uint8_t>& bytes) override;
    bool read(uint32_t subaddress, std::vector<uint8_t>& bytes) override;

    // The value a register takes now and at every reset().
    void setResetValue(uint8_t reg, Value value);
    // Every register back to its reset value; scripts restart.
    void reset();
    // Makes reg read-only, answering the values in turn (the last repeats). An empty script makes
    // it writable again.
    void script(uint8_t reg, std::vector<Value> values);
    // Makes reg read-only, answering what read gives at each read (before any script). An empty
    // function makes it writable again.
    void live(uint8_t reg, std::function<Value()> read);

    Value getRegister(uint8_t reg) const { return m_registers[reg]; }
    // Values written to reg, in order (refused writes to scripted registers included).
    const std::vector<Value>& getWrites(uint8_t reg) const;
    uint32_t getFormatErrors() const { return m_formatErrors; }
    uint32_t getReadCount(uint8_t reg) const;

private:
    static constexpr size_t kWidth = sizeof(Value);

    struct tScript
    {
        std::vector<Value> values;
        size_t next = 0;
    };

    std::array<Value, 256> m_registers{};
    std::map<uint8_t, Value> m_resetValues;
    std::map<uint8_t, tScript> m_scripts;
    std::map<uint8_t, std::function<Value()>> m_live;
    std::map<uint8_t, std::vector<Value>> m_writes;
    std::map<uint8_t, uint32_t> m_reads;
    uint32_t m_formatErrors = 0;
};

extern template class RegChip<uint8_t>;
extern template class RegChip<uint16_t>;

} // namespace sim
