// The FPGA RAM tables: defect table order, offsets and end mark; look-up-table channels.

#include "grabber/cameras/kgrbfpgatables.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KgrbFpgaTables;

namespace {

// Builds a defect set from the given positions, each with flags 3, so each case lists only the
// points that matter.
tDefectSet defectsAt(std::initializer_list<KuPoint<int>> points)
{
    tDefectSet set;
    for (const KuPoint<int>& p : points) {
        KipDefectivePixelManagementConfigs::tDefectPixel d;
        d.position = p;
        d.flags = 3;
        set.insert(d);
    }
    return set;
}

// Reads the 16-bit little-endian word at word index i, so entry e, field f is word(bytes, 4 * e +
// f); at() throws rather than reading past a short table.
uint16_t word(const std::vector<uint8_t>& bytes, size_t i)
{
    return uint16_t(bytes.at(2 * i) | (bytes.at(2 * i + 1) << 8));
}

} // namespace

// findGoodNeighbour returns d when p + d is inside the sensor and not a defect; otherwise, if
// allowDouble, it tries 2d under the same two tests; otherwise it returns 0. For example, from
// (20, 5) with d = 2, (22, 5) is defective, so 2d = 4 is tried and (24, 5) is good.
TEST(KgrbFpgaTables, FindGoodNeighbour)
{
    const KuRect<int> sensor(0, 0, 100, 50);
    // defects at (10, 5), (9, 5), (20, 5), (22, 5), (18, 5)
    const tDefectSet defects = defectsAt({{10, 5}, {9, 5}, {20, 5}, {22, 5}, {18, 5}});
    struct Case
    {
        KuPoint<int> p;
        int d;
        bool allowDouble;
        int expected;
    };
    // The sensor spans x = 0 to 99: from (0, 5) a step of -2 leaves it, and from (99, 5) a step of
    // +1 reaches x = 100, so both give 0.
    const Case cases[] = {
        {{10, 5}, 1, false, 1},  // right neighbour good
        {{10, 5}, -1, false, 0}, // left defective, no double distance
        {{10, 5}, -1, true, -2}, // left defective, -2 good
        {{9, 5}, 1, true, 2},    // +1 defective, +2 good
        {{20, 5}, 2, true, 4},   // 22 defective, 24 good
        {{20, 5}, 2, false, 0},
        {{20, 5}, -1, true, -1},
        {{0, 5}, -2, false, 0},  // outside the sensor
        {{99, 5}, 1, false, 0},  // x = 100 is past the right edge
        {{98, 5}, 1, false, 1},  // x = 99 is the last column, inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x() << " " << c.d << " " << c.allowDouble);
        EXPECT_EQ(findGoodNeighbour(c.p, c.d, defects, sensor, c.allowDouble), c.expected);
    }
}

// Each table entry is four words (x, y, replacement offsets, 0xFFFF), 8 bytes each, and the table
// holds 32 entries: 31 defects and a final end mark. Defects beyond the first 31 in set order are
// left out.
TEST(KgrbFpgaTables, DefectTableKeepsTheFirst31InOrderAndEndsWithTheMark)
{
    // 40 isolated defects on a monochrome sensor, inserted out of order.
    tDefectSet defects;
    // The defects are 4 columns apart (x = 10 to 38) over rows 3 to 7, so no defect has a
    // defective neighbour. They are inserted backwards to show that the table follows the set's
    // order, not insertion order.
    for (int i = 39; i >= 0; --i) {
        KipDefectivePixelManagementConfigs::tDefectPixel d;
        d.position = KuPoint<int>(10 + 4 * (i % 8), 3 + i / 8);
        defects.insert(d);
    }
    const tDefectTable table = encodeDefectTable(defects, true, KuSize<int>(64, 16));
    // 32 entries of 8 bytes give 256 bytes. The 40 defects do not make the table longer.
    ASSERT_EQ(table.bytes.size(), 32u * 8);
    size_t i = 0;
    for (const auto& d : defects) {
        if (i == 31)
            break;
        SCOPED_TRACE(i);
        EXPECT_EQ(word(table.bytes, 4 * i), d.position.x());
        EXPECT_EQ(word(table.bytes, 4 * i + 1), d.position.y());
        EXPECT_EQ(word(table.bytes, 4 * i + 2), 0xFF01); // -1, +1
        EXPECT_EQ(word(table.bytes, 4 * i + 3), 0xFFFF);
        ++i;
    }
    // the 31st in (y, x) order is row 3 + 30 / 8 = 6, column 10 + 4 x 6
    EXPECT_EQ(word(table.bytes, 4 * 30), 34);
    EXPECT_EQ(word(table.bytes, 4 * 30 + 1), 6);
    // Words 124 to 127 are entry 31, the 32nd: the end mark, all four words 0xFFFF.
    for (size_t w = 124; w < 128; ++w)
        EXPECT_EQ(word(table.bytes, w), 0xFFFF) << w;
    // Every defect here has good neighbours, so none is reported as unfixable.
    EXPECT_TRUE(table.unfixable.empty());
}

// The replacement word holds two signed byte offsets: the high byte is the negative one, the low
// byte the positive one. A colour sensor steps by 2 to reach same-colour neighbours, while a
// monochrome sensor steps by 1 and doubles a step that lands on a defect.
TEST(KgrbFpgaTables, ReplacementOffsets)
{
    struct Case
    {
        const char* what;
        tDefectSet defects;
        bool monochrome;
        KuPoint<int> pixel;
        uint16_t replacement;
        size_t unfixable;
    };
    // Traces: (10, 4) on colour with 8 and 12 defective has no usable neighbour, so it gives
    // 0x0000 and is counted as unfixable. At x = 0, -2 is outside, so +2 is used on both sides
    // (0x0202). At x = 63 on a 64-wide sensor, +2 is outside, so -2 is used on both sides
    // (0xFEFE).
    const Case cases[] = {
        {"colour, both same-colour neighbours defective", defectsAt({{10, 4}, {8, 4}, {12, 4}}), false, {10, 4},
         0x0000, 1},
        {"colour, plain", defectsAt({{10, 4}}), false, {10, 4}, 0xFE02, 0},
        {"monochrome, left neighbour defective", defectsAt({{10, 4}, {9, 4}}), true, {10, 4}, 0xFE01, 0},
        {"colour at x = 0 falls back to +2", defectsAt({{0, 4}}), false, {0, 4}, 0x0202, 0},
        {"colour at the right edge falls back to -2", defectsAt({{63, 4}}), false, {63, 4}, 0xFEFE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tDefectTable table = encodeDefectTable(c.defects, c.monochrome, KuSize<int>(64, 16));
        // Finds the pixel's position in the set's iteration order, which is its entry index in the
        // table because each case has far fewer than 31 defects.
        size_t i = 0;
        for (const auto& d : c.defects) {
            if (d.position == c.pixel)
                break;
            ++i;
        }
        ASSERT_LT(i, c.defects.size());
        EXPECT_EQ(word(table.bytes, 4 * i + 2), c.replacement);
        EXPECT_EQ(table.unfixable.size(), c.unfixable);
    }
}

// The table holds 4096 little-endian 16-bit entries. Channel c is entries 1024 c to 1024 c + 1023,
// and each encoded value is that entry's high byte.
TEST(KgrbFpgaTables, LookUpTableChannels)
{
    // A four-channel 10-to-16 table: entry e = 0xAB00 + e (mod 2^16), high byte (e >> 8) + 0xAB.
    std::vector<uint8_t> table(4 * 1024 * 2);
    for (size_t e = 0; e < 4 * 1024; ++e) {
        const uint16_t v = uint16_t(0xAB00 + e);
        table[2 * e] = uint8_t(v);
        table[2 * e + 1] = uint8_t(v >> 8);
    }
    // Checked counts: 4096 entries give 3 channels, 1024 and 3071 entries give 1, and 1023 entries
    // give none.
    EXPECT_EQ(lutChannelCount(uint32_t(table.size())), 3u);
    EXPECT_EQ(lutChannelCount(1024 * 2), 1u);
    EXPECT_EQ(lutChannelCount(3071 * 2), 1u);
    EXPECT_EQ(lutChannelCount(1023 * 2), 0u);

    // In byte form, channel 1 gives one byte per entry. Traced: entry 1024 is 0xAB00 + 0x400 =
    // 0xAF00, so bytes[0] is 0xAF; entry 2047 is 0xB2FF, so bytes[1023] is 0xB2.
    const std::vector<uint8_t> bytes = encodeLutChannel(table.data(), uint32_t(table.size()), 1, false);
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(bytes[0], uint8_t((0xAB00 + 1024) >> 8));
    EXPECT_EQ(bytes[255], uint8_t((0xAB00 + 1024 + 255) >> 8));
    EXPECT_EQ(bytes[1023], uint8_t((0xAB00 + 2047) >> 8));

    // In word form, each entry becomes two bytes: the high byte, then 0. Entry 2048 is 0xB300, so
    // words[0] is 0xB3. With a table of only 2048 bytes (1024 entries), channel 1 would start past
    // the end, so an empty result is expected.
    const std::vector<uint8_t> words = encodeLutChannel(table.data(), uint32_t(table.size()), 2, true);
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(words[0], uint8_t((0xAB00 + 2048) >> 8));
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2 * 1023], uint8_t((0xAB00 + 3071) >> 8));
    EXPECT_EQ(words[2 * 1023 + 1], 0);

    // a channel past the table's end
    EXPECT_TRUE(encodeLutChannel(table.data(), 2048, 1, false).empty());
}
