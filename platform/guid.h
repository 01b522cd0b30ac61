#pragma once
// A 16-byte interface class identifier as Windows lays it out in memory: Data1 (u32), Data2 (u16)
// and Data3 (u16) little-endian, then the 8 bytes of Data4. Ordering compares the 16 bytes as
// unsigned bytes, first byte first.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Guid
{
    std::array<uint8_t, 16> bytes{};

    static constexpr Guid fromFields(uint32_t data1, uint16_t data2, uint16_t data3,
                                     const std::array<uint8_t, 8>& data4)
    {
        Guid g;
        for (int i = 0; i < 4; ++i)
            g.bytes[i] = uint8_t(data1 >> (8 * i));
        for (int i = 0; i < 2; ++i) {
            g.bytes[4 + i] = uint8_t(data2 >> (8 * i));
            g.bytes[6 + i] = uint8_t(data3 >> (8 * i));
        }
        for (int i = 0; i < 8; ++i)
            g.bytes[8 + i] = data4[i];
        return g;
    }

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits of either case; the braces may be left out).
    static std::optional<Guid> parse(std::string_view text);
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
    std::string toString() const;

    bool isNull() const { return *this == Guid{}; }

    friend auto operator<=>(const Guid&, const Guid&) = default;
    friend bool operator==(const Guid&, const Guid&) = default;
};

} // namespace platform
