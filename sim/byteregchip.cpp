/*
 * Builds the preset chips: the HV7131 and HV7141 differ only in the eight power-on window bytes
 * they pass to hv71x1, and the SAA7111A is set up with scripted answers for its version and status
 * registers.
 */
#include "sim/byteregchip.h"

#include <utility>

namespace sim {

ByteRegChip ByteRegChip::hv71x1(const std::vector<uint8_t>& window, std::vector<uint8_t> levels)
{
    ByteRegChip chip;
    for (size_t i = 0; i < window.size() && i < 8; ++i)
        chip.setResetValue(uint8_t(0x10 + i), window[i]);
    // Level bytes fill registers from 0x57 upward and stop at 0xFF, so at most 169 are kept;
    // window bytes past the eighth are ignored.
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
