#pragma once
// The tables the grabber writes into the FPGA's RAM, as byte images:
//
// Look-up table of a port, per channel c (0, 1, 2) at base | (c x 0x800): 1024 entries, entry k
// the high byte of the port's 16-bit correction-table entry c x 1024 + k (little-endian in the
// table buffer); one byte per entry, or (camera type 11) one little-endian 16-bit word (0-255).
//
// Defect table of a port: 16-bit little-endian words, four per defective pixel (at most
// MAX_DEFECTS, in the defect set's order by y, then x): x, y, replacement word, 0xFFFF; then four
// words 0xFFFF as end mark. Replacement word = first offset << 8 | second offset, each a signed
// horizontal distance in pixels as a two's complement byte (0: no usable neighbour).

#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "image/correction/kipdefectivepixelmanagementconfigs.h"

#include <cstdint>
#include <vector>

namespace KgrbFpgaTables {

constexpr uint32_t LUT_CHANNEL_ENTRIES = 1024;
constexpr uint32_t LUT_CHANNEL_STRIDE = 0x800;
constexpr size_t MAX_DEFECTS = 31;

using tDefectSet = KipDefectivePixelManagementConfigs::tDefectSet;

// The horizontal offset d (or 2d when allowed and p + d is defective) to a neighbour of p that is
// not defective; 0 when there is none or it lies outside the rectangle (inclusive edges).
int findGoodNeighbour(const KuPoint<int>& p, int d, const tDefectSet& defects, const KuRect<int>& rect,
                      bool allowDouble);

struct tDefectTable
{
    std::vector<uint8_t> bytes;
    // The pixels stored with a zero offset (no good neighbour on a side).
    std::vector<KuPoint<int>> unfixable;
};

// The table of a port: neighbours at +-1 (monochrome, also +-2) or +-2 (colour: the nearest pixel
// of the same Bayer colour) within the sensor (0, 0, sensorSize).
tDefectTable encodeDefectTable(const tDefectSet& defects, bool monochrome, const KuSize<int>& sensorSize);

// The channels of a correction table (bytes, 16-bit little-endian entries) to upload: channel 0
// with at least 1024 entries, channels 1 and 2 as well with at least 3072. Empty: nothing to upload.
uint32_t lutChannelCount(uint32_t tableBytes);
// Channel c of the table as the FPGA takes it.
std::vector<uint8_t> encodeLutChannel(const uint8_t* table, uint32_t tableBytes, uint32_t channel, bool wordEntries);

} // namespace KgrbFpgaTables
