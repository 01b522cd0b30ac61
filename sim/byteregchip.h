#pragma once
// ByteRegChip: the RegChip of 8-bit registers, as the HV7131/HV7141 sensors and the SAA7111A video
// decoder are.

#include "sim/regchip.h"

#include <cstdint>
#include <vector>

namespace sim {

class ByteRegChip : public RegChip<uint8_t>
{
public:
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
};

} // namespace sim
