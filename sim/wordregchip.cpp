#include "sim/wordregchip.h"

#include <utility>

namespace sim {

WordRegChip::WordRegChip() = default;

bool WordRegChip::write(uint32_t subaddress, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || bytes.size() % 2 != 0) {
        ++m_formatErrors;
        return false;
    }
    uint8_t reg = uint8_t(subaddress);
    for (size_t i = 0; i < bytes.size(); i += 2, ++reg) {
        const uint16_t value = uint16_t(bytes[i] << 8 | bytes[i + 1]);
        m_writes[reg].push_back(value);
        if (!m_scripts.count(reg))
            m_registers[reg] = value;
    }
    return true;
}

bool WordRegChip::read(uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    if (bytes.size() % 2 != 0) {
        ++m_formatErrors;
        return false;
    }
    uint8_t reg = uint8_t(subaddress);
    for (size_t i = 0; i < bytes.size(); i += 2, ++reg) {
        ++m_reads[reg];
        uint16_t value = m_registers[reg];
        const auto s = m_scripts.find(reg);
        if (s != m_scripts.end()) {
            tScript& script = s->second;
            value = script.values[script.next];
            if (script.next + 1 < script.values.size())
                ++script.next;
        }
        bytes[i] = uint8_t(value >> 8);
        bytes[i + 1] = uint8_t(value);
    }
    return true;
}

void WordRegChip::setResetValue(uint8_t reg, uint16_t value)
{
    m_resetValues[reg] = value;
    m_registers[reg] = value;
}

void WordRegChip::reset()
{
    m_registers.fill(0);
    for (const auto& [reg, value] : m_resetValues)
        m_registers[reg] = value;
    for (auto& entry : m_scripts)
        entry.second.next = 0;
}

void WordRegChip::script(uint8_t reg, std::vector<uint16_t> values)
{
    if (values.empty()) {
        m_scripts.erase(reg);
        return;
    }
    m_scripts[reg] = tScript{std::move(values), 0};
}

const std::vector<uint16_t>& WordRegChip::getWrites(uint8_t reg) const
{
    static const std::vector<uint16_t> none;
    const auto w = m_writes.find(reg);
    return w == m_writes.end() ? none : w->second;
}

uint32_t WordRegChip::getReadCount(uint8_t reg) const
{
    const auto r = m_reads.find(reg);
    return r == m_reads.end() ? 0 : r->second;
}

WordRegChip WordRegChip::mt9v022(uint16_t chipVersion, std::vector<uint16_t> agcGain, std::vector<uint16_t> aecRows)
{
    WordRegChip chip;
    const bool v024 = chipVersion == 0x1324;
    // Power-on values: window 1, 4, 480 x 752; blanking 94 / 45; 480 exposure rows; simultaneous
    // master with LVDS off; gain 16; automatic exposure and gain on with their limits.
    const std::pair<uint8_t, uint16_t> values[] = {
        {0x01, 1},      {0x02, 4},      {0x03, 480},    {0x04, 752},   {0x05, 94},    {0x06, 45},
        {0x07, 0x388},  {0x0A, 0x164},  {0x0B, 480},    {0x0D, 0x300}, {0x0F, uint16_t(v024 ? 0x100 : 0x11)},
        {0x20, uint16_t(v024 ? 0x1C1 : 0x1D1)},         {0x21, 32},    {0x2C, 4},     {0x35, 16},
        {0x36, 64},     {0x47, 0x8080}, {0xAB, 64},     {0xAF, 3},     {0xB1, 2},     {0xB3, 0x10},
        {0xBD, 480},    {0xC2, 0x840},  {0xD5, 0},
    };
    for (const auto& [reg, value] : values)
        chip.setResetValue(reg, value);
    chip.script(0x00, {chipVersion});
    chip.script(0xBA, std::move(agcGain));
    chip.script(0xBB, std::move(aecRows));
    return chip;
}

WordRegChip WordRegChip::mt9x001(uint16_t chipVersion)
{
    WordRegChip chip;
    const bool m001 = chipVersion == 0x8431;
    // Power-on values: full window, blanking, shutter width, read-out and gain registers.
    const std::pair<uint8_t, uint16_t> values[] = {
        {0x01, uint16_t(m001 ? 0x0C : 0x14)},   {0x02, uint16_t(m001 ? 0x14 : 0x20)},
        {0x03, uint16_t(m001 ? 0x3FF : 0x5FF)}, {0x04, uint16_t(m001 ? 0x4FF : 0x7FF)},
        {0x05, uint16_t(m001 ? 9 : 142)},       {0x06, 25},
        {0x07, 2},                              {0x08, 0},
        {0x09, uint16_t(m001 ? 0x419 : 0x619)}, {0x0A, 0},
        {0x1E, uint16_t(m001 ? 0x8000 : 0x8040)}, {0x20, uint16_t(m001 ? 0x1104 : 0x2000)},
        {0x22, 0},                              {0x23, 0},
        {0x2B, 8},                              {0x2C, 8},
        {0x2D, 8},                              {0x2E, 8},
        {0x60, uint16_t(m001 ? 0 : 32)},        {0x61, uint16_t(m001 ? 0 : 32)},
        {0x63, uint16_t(m001 ? 0 : 32)},        {0x64, uint16_t(m001 ? 0 : 32)},
    };
    for (const auto& [reg, value] : values)
        chip.setResetValue(reg, value);
    chip.script(0x00, {chipVersion});
    return chip;
}

WordRegChip WordRegChip::mt9v403(uint16_t revision)
{
    WordRegChip chip;
    // Power-on values: window (2, 10, 481, 650), blanking 169 / 35, shutter 0 frames + 502 rows,
    // simultaneous master, stopped, gains 2 with gain doubling on.
    const std::pair<uint8_t, uint16_t> values[] = {
        {0x01, 2},   {0x02, 10}, {0x03, 481}, {0x04, 650}, {0x05, 169}, {0x06, 35}, {0x07, 5},
        {0x08, 0},   {0x09, 502}, {0x0E, 1},  {0x2B, 2},   {0x2C, 2},   {0x2D, 2},  {0x2E, 2},
        {0x35, 0},
    };
    for (const auto& [reg, value] : values)
        chip.setResetValue(reg, value);
    chip.script(0x00, {revision});
    return chip;
}

} // namespace sim
