#include "sim/byteregchip.h"

#include <utility>

namespace sim {

ByteRegChip::ByteRegChip() = default;

bool ByteRegChip::write(uint32_t subaddress, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty()) {
        ++m_formatErrors;
        return false;
    }
    uint8_t reg = uint8_t(subaddress);
    for (const uint8_t value : bytes) {
        m_writes[reg].push_back(value);
        if (!m_scripts.count(reg))
            m_registers[reg] = value;
        ++reg;
    }
    return true;
}

bool ByteRegChip::read(uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    uint8_t reg = uint8_t(subaddress);
    for (uint8_t& out : bytes) {
        ++m_reads[reg];
        uint8_t value = m_registers[reg];
        const auto s = m_scripts.find(reg);
        if (s != m_scripts.end()) {
            tScript& script = s->second;
            value = script.values[script.next];
            if (script.next + 1 < script.values.size())
                ++script.next;
        }
        out = value;
        ++reg;
    }
    return true;
}

void ByteRegChip::setResetValue(uint8_t reg, uint8_t value)
{
    m_resetValues[reg] = value;
    m_registers[reg] = value;
}

void ByteRegChip::reset()
{
    m_registers.fill(0);
    for (const auto& [reg, value] : m_resetValues)
        m_registers[reg] = value;
    for (auto& entry : m_scripts)
        entry.second.next = 0;
}

void ByteRegChip::script(uint8_t reg, std::vector<uint8_t> values)
{
    if (values.empty()) {
        m_scripts.erase(reg);
        return;
    }
    m_scripts[reg] = tScript{std::move(values), 0};
}

const std::vector<uint8_t>& ByteRegChip::getWrites(uint8_t reg) const
{
    static const std::vector<uint8_t> none;
    const auto w = m_writes.find(reg);
    return w == m_writes.end() ? none : w->second;
}

uint32_t ByteRegChip::getReadCount(uint8_t reg) const
{
    const auto r = m_reads.find(reg);
    return r == m_reads.end() ? 0 : r->second;
}

ByteRegChip ByteRegChip::hv71x1(const std::vector<uint8_t>& window, std::vector<uint8_t> levels)
{
    ByteRegChip chip;
    for (size_t i = 0; i < window.size() && i < 8; ++i)
        chip.setResetValue(uint8_t(0x10 + i), window[i]);
    for (size_t i = 0; i < levels.size() && 0x57 + i < 256; ++i)
        chip.setResetValue(uint8_t(0x57 + i), levels[i]);
    return chip;
}

ByteRegChip ByteRegChip::hv7131(std::vector<uint8_t> levels)
{
    return hv71x1({0x00, 0x03, 0x00, 0x03, 0x01, 0xE2, 0x02, 0x81}, std::move(levels));
}

ByteRegChip ByteRegChip::hv7141(std::vector<uint8_t> levels)
{
    return hv71x1({0x00, 0x05, 0x00, 0x05, 0x02, 0x5A, 0x03, 0x22}, std::move(levels));
}

ByteRegChip ByteRegChip::saa7111a(uint8_t boardVersion, std::vector<uint8_t> status)
{
    ByteRegChip chip;
    chip.script(0x00, {uint8_t(boardVersion << 4)});
    chip.script(0x1F, std::move(status));
    return chip;
}

} // namespace sim
