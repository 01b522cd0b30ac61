#include "sim/wordregchip.h"

#include <utility>

namespace sim {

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
    // (the version also as the register's value, which the model reads)
    chip.setResetValue(0x00, chipVersion);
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
