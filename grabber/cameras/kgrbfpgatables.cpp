/*
 * Builds the byte images the grabber uploads: a defect table from a defect set, and the channels
 * of a look-up table from a 16-bit correction table. encodeDefectTable asks findGoodNeighbour,
 * which looks pixels up through isDefective, for a left and a right replacement offset for each
 * defective pixel, and writes four words per pixel through putWord. lutChannelCount tells how many
 * channels to ask encodeLutChannel for.
 */
#include "grabber/cameras/kgrbfpgatables.h"

#include <algorithm>

namespace KgrbFpgaTables {

namespace {

bool isDefective(const tDefectSet& defects, const KuPoint<int>& p)
{
    KipDefectivePixelManagementConfigs::tDefectPixel key;
    key.position = p;
    return defects.count(key) != 0;
}

void putWord(std::vector<uint8_t>& bytes, size_t word, uint16_t value)
{
    // Word w takes bytes 2w and 2w + 1, low byte first, so 0x1234 becomes 0x34, 0x12.
    bytes[2 * word] = uint8_t(value & 0xFF);
    bytes[2 * word + 1] = uint8_t(value >> 8);
}

} // namespace

int findGoodNeighbour(const KuPoint<int>& p, int d, const tDefectSet& defects, const KuRect<int>& rect,
                      bool allowDouble)
{
    int r = 0;
    if (!isDefective(defects, KuPoint<int>(p.x() + d, p.y())))
        r = d;
    else if (allowDouble && !isDefective(defects, KuPoint<int>(p.x() + 2 * d, p.y())))
        r = 2 * d;
    // The edge check applies only to the chosen offset: with p.x() = 0 and d = -1, the offset -1
    // lies outside and 0 is returned.
    return rect.contains(KuPoint<int>(p.x() + r, p.y())) ? r : 0;
}

tDefectTable encodeDefectTable(const tDefectSet& defects, bool monochrome, const KuSize<int>& sensorSize)
{
    const int s = monochrome ? 1 : 2;
    const bool allowDouble = monochrome;
    const KuRect<int> rect(0, 0, sensorSize.width(), sensorSize.height());
    const size_t n = std::min(defects.size(), MAX_DEFECTS);

    tDefectTable table;
    // Every byte starts as 0xFF, so the four words after the last pixel form the end mark; with 31
    // pixels the table is 256 bytes.
    table.bytes.assign((n + 1) * 4 * 2, 0xFF);
    size_t word = 0;
    for (const auto& defect : defects) {
        if (word >= n * 4)
            break;
        const KuPoint<int>& p = defect.position;
        // Each side falls back to the other, so a monochrome pixel at x = 0 gets +1 for both
        // offsets.
        int a = findGoodNeighbour(p, -s, defects, rect, allowDouble);
        if (a == 0)
            a = findGoodNeighbour(p, s, defects, rect, allowDouble);
        int b = findGoodNeighbour(p, s, defects, rect, allowDouble);
        if (b == 0)
            b = findGoodNeighbour(p, -s, defects, rect, allowDouble);
        if (a == 0 || b == 0)
            table.unfixable.push_back(p);
        putWord(table.bytes, word++, uint16_t(p.x()));
        putWord(table.bytes, word++, uint16_t(p.y()));
        putWord(table.bytes, word++, uint16_t((uint8_t(int8_t(a)) << 8) | uint8_t(int8_t(b))));
        putWord(table.bytes, word++, 0xFFFF);
    }
    return table;
}

uint32_t lutChannelCount(uint32_t tableBytes)
{
    const uint32_t entries = tableBytes / 2;
    if (entries >= 3 * LUT_CHANNEL_ENTRIES)
        return 3;
    return entries >= LUT_CHANNEL_ENTRIES ? 1 : 0;
}

std::vector<uint8_t> encodeLutChannel(const uint8_t* table, uint32_t tableBytes, uint32_t channel, bool wordEntries)
{
    std::vector<uint8_t> out(size_t(LUT_CHANNEL_ENTRIES) * (wordEntries ? 2 : 1), 0);
    const size_t first = size_t(channel) * LUT_CHANNEL_ENTRIES;
    if ((first + LUT_CHANNEL_ENTRIES) * 2 > tableBytes)
        return {};
    for (size_t k = 0; k < LUT_CHANNEL_ENTRIES; ++k) {
        const uint8_t high = table[2 * (first + k) + 1];
        if (wordEntries)
            out[2 * k] = high; // high byte of the word stays 0
        else
            out[k] = high;
    }
    return out;
}

} // namespace KgrbFpgaTables
