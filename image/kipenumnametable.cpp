/*
 * Maps enum values to names and back through two parallel vectors kept in table order. An exact
 * table looks a value or name up as a whole. A bit-set table turns a word into the names of its
 * set bits, and turns text split at the separator into the OR of the named values.
 */
#include "image/kipenumnametable.h"

#include "foundation/core/kxbase.h"

#include <algorithm>

KipEnumNameTable::KipEnumNameTable(std::string name, eKind kind,
                                   std::vector<std::pair<uint32_t, std::string>> entries, std::string separator)
    : m_name(std::move(name)), m_kind(kind), m_separator(std::move(separator))
{
    // Index i of m_values and m_names is the same entry.
    m_values.reserve(entries.size());
    m_names.reserve(entries.size());
    for (auto& e : entries) {
        m_values.push_back(e.first);
        m_names.push_back(std::move(e.second));
    }
}

const std::string* KipEnumNameTable::find(uint32_t value) const
{
    auto it = std::find(m_values.begin(), m_values.end(), value);
    // Linear search: with duplicate values the first entry wins. The pointer stays valid for the
    // life of the table.
    return it == m_values.end() ? nullptr : &m_names[size_t(it - m_values.begin())];
}

std::string KipEnumNameTable::toString(uint32_t value) const
{
    // Zero has no bits, so a bit-set table names it only through its own entry, else with empty
    // text.
    if (m_kind == EXACT || value == 0) {
        if (const std::string* n = find(value))
            return *n;
        if (m_kind == EXACT)
            throw KxEnumStringMapper(m_name);
        return {};
    }
    std::string text;
    // Bits are tried in ascending order. Each bit is looked up as a single-bit value, so bits
    // without an entry add nothing.
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t v = uint32_t(1) << bit;
        if (!(value & v))
            continue;
        if (const std::string* n = find(v)) {
            if (!text.empty())
                text += m_separator;
            text += *n;
        }
    }
    return text;
}

uint32_t KipEnumNameTable::fromString(const std::string& text) const
{
    auto lookup = [this](const std::string& name) {
        auto it = std::find(m_names.begin(), m_names.end(), name);
        if (it == m_names.end())
            throw KxEnumStringMapper(m_name);
        return m_values[size_t(it - m_names.begin())];
    };
    if (m_kind == EXACT)
        return lookup(text);
    uint32_t value = 0;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(m_separator, start);
        // For "A,B" this ORs the values of "A" and "B". Any unknown piece throws, which ends the
        // whole parse.
        value |= lookup(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return value;
        start = end + m_separator.size();
    }
}
