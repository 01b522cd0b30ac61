/*
 * Implements the register walk of RegChip for one- and two-byte registers: reads and writes cover
 * consecutive registers from the subaddress, live functions and then scripts take precedence on
 * reads and keep writes out of those registers, and reset restores reset values and rewinds
 * scripts.
 */
#include "sim/regchip.h"

#include <utility>

namespace sim {

template <class Value>
bool RegChip<Value>::write(uint32_t subaddress, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || bytes.size() % kWidth != 0) {
        ++m_formatErrors;
        return false;
    }
    // As a uint8_t, the subaddress keeps only its low byte and the increment wraps: three 16-bit
    // values written at 0xFF set registers 0xFF, 0x00 and 0x01.
    uint8_t reg = uint8_t(subaddress);
    for (size_t i = 0; i < bytes.size(); i += kWidth, ++reg) {
        uint32_t value = 0;
        for (size_t b = 0; b < kWidth; ++b)
            value = value << 8 | bytes[i + b];
        // The write is recorded before the read-only check, so getWrites also shows writes to
        // scripted or live registers.
        m_writes[reg].push_back(Value(value));
        if (!m_scripts.count(reg) && !m_live.count(reg))
            m_registers[reg] = Value(value);
    }
    return true;
}

template <class Value>
bool RegChip<Value>::read(uint32_t subaddress, std::vector<uint8_t>& bytes)
{
    // An empty read passes this check and is acknowledged without touching any register, unlike an
    // empty write.
    if (bytes.size() % kWidth != 0) {
        ++m_formatErrors;
        return false;
    }
    uint8_t reg = uint8_t(subaddress);
    for (size_t i = 0; i < bytes.size(); i += kWidth, ++reg) {
        ++m_reads[reg];
        Value value = m_registers[reg];
        const auto l = m_live.find(reg);
        const auto s = m_scripts.find(reg);
        if (l != m_live.end()) {
            value = l->second();
        } else if (s != m_scripts.end()) {
            tScript& script = s->second;
            // The script is never empty, since script() erases on an empty list; next stops at the
            // last index, so that value repeats.
            value = script.values[script.next];
            if (script.next + 1 < script.values.size())
                ++script.next;
        }
        for (size_t b = 0; b < kWidth; ++b)
            bytes[i + b] = uint8_t(uint32_t(value) >> (8 * (kWidth - 1 - b)));
    }
    return true;
}

template <class Value>
void RegChip<Value>::setResetValue(uint8_t reg, Value value)
{
    m_resetValues[reg] = value;
    m_registers[reg] = value;
}

template <class Value>
void RegChip<Value>::reset()
{
    // Registers without a reset value go to zero, and live registers keep their functions.
    m_registers.fill(0);
    for (const auto& [reg, value] : m_resetValues)
        m_registers[reg] = value;
    for (auto& entry : m_scripts)
        entry.second.next = 0;
}

template <class Value>
void RegChip<Value>::script(uint8_t reg, std::vector<Value> values)
{
    if (values.empty()) {
        m_scripts.erase(reg);
        return;
    }
    m_scripts[reg] = tScript{std::move(values), 0};
}

template <class Value>
void RegChip<Value>::live(uint8_t reg, std::function<Value()> read)
{
    if (!read) {
        m_live.erase(reg);
        return;
    }
    m_live[reg] = std::move(read);
}

template <class Value>
const std::vector<Value>& RegChip<Value>::getWrites(uint8_t reg) const
{
    // The static empty vector keeps the returned reference valid for registers that were never
    // written.
    static const std::vector<Value> none;
    const auto w = m_writes.find(reg);
    return w == m_writes.end() ? none : w->second;
}

template <class Value>
uint32_t RegChip<Value>::getReadCount(uint8_t reg) const
{
    const auto r = m_reads.find(reg);
    return r == m_reads.end() ? 0 : r->second;
}

// These are the only instantiations, matched by the extern declarations in the header.
template class RegChip<uint8_t>;
template class RegChip<uint16_t>;

} // namespace sim
