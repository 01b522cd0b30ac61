#pragma once
// Name tables of the image format enums: value -> name, name -> value and the values in table
// order. An exact table names single values; a bit-set table names words of OR-ed bits.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class KipEnumNameTable
{
public:
    enum eKind { EXACT, BITSET };

    KipEnumNameTable(std::string name, eKind kind, std::vector<std::pair<uint32_t, std::string>> entries,
                     std::string separator = ",");

    const std::string& getName() const { return m_name; }
    const std::vector<uint32_t>& getValues() const { return m_values; }

    // Exact: the value's name, KxEnumStringMapper "No string found in <name>" when it has none.
    // Bit set: the name of 0 when it has one; else the names of the word's known bits in ascending
    // bit order joined by the separator (unknown bits skipped, so possibly empty).
    std::string toString(uint32_t value) const;
    // Exact: the value of the name. Bit set: the OR of the separated names. KxEnumStringMapper
    // when a name is unknown.
    uint32_t fromString(const std::string& text) const;

private:
    const std::string* find(uint32_t value) const;

    std::string m_name;
    eKind m_kind;
    std::string m_separator;
    std::vector<uint32_t> m_values;
    std::vector<std::string> m_names; // parallel to m_values
};
