#pragma once
// WordRegChip: the RegChip of 16-bit registers, as the MT9V022, MT9T001/MT9M001 and MT9V403 CMOS
// image sensors have them (a register written and read as two bytes, most significant first).

#include "sim/regchip.h"

#include <cstdint>
#include <vector>

namespace sim {

class WordRegChip : public RegChip<uint16_t>
{
public:
    // The MT9V022/MT9V024 image sensor: chip version (register 0x00, read-only) as given (0x1311,
    // 0x1313 for MT9V022 revisions, 0x1324 for the MT9V024), the chip's power-on values of the
    // registers its driver uses, and 0xBA (automatic gain result) and 0xBB (automatic exposure
    // result, rows) scripted with the given values (a camera of the simulation answers 0xBA from
    // its model of the automatic gain instead).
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
};

} // namespace sim
