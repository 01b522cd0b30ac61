// The A-law tables: the listed expansions, their sums, and the compression derived from the
// 8-bit expansion.
#include "image/correction/kipalawtables.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace kip;

// Both expansions must match their checksums and spot codes and rise with the code. The 10-bit
// table rises strictly, the 8-bit one only weakly, because neighbouring codes can share an 8-bit
// value: 79 and 80 both give 20.
TEST(KipAlawTables, ExpansionsMatchTheirListsAndSums)
{
    EXPECT_EQ(std::accumulate(alawExpansionTable10.begin(), alawExpansionTable10.end(), 0u), 67490u);
    EXPECT_EQ(std::accumulate(alawExpansionTable.begin(), alawExpansionTable.end(), 0u), 16774u);
    struct Spot
    {
        uint32_t code, ten, eight;
    } spots[] = {{0, 0, 0}, {3, 3, 0}, {4, 4, 1}, {78, 78, 19}, {79, 80, 20}, {80, 81, 20},
                 {128, 161, 40}, {200, 452, 113}, {253, 969, 241}, {254, 983, 245}, {255, 1023, 255}};
    for (const Spot& s : spots) {
        SCOPED_TRACE(s.code);
        EXPECT_EQ(alawExpansionTable10[s.code], s.ten);
        EXPECT_EQ(alawExpansionTable[s.code], s.eight);
    }
    for (uint32_t c = 1; c < 256; ++c) {
        ASSERT_GT(alawExpansionTable10[c], alawExpansionTable10[c - 1]) << c;
        ASSERT_GE(alawExpansionTable[c], alawExpansionTable[c - 1]) << c;
    }
}

// Each compression code is checked from both sides: its expansion reaches the value and the code
// below it falls short, so it is the smallest such code. The identity table is checked in the same
// pass.
TEST(KipAlawTables, CompressionIsTheSmallestCodeReachingTheValue)
{
    EXPECT_EQ(alawCompressionTable[0], 0);
    EXPECT_EQ(alawCompressionTable[255], 255);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t code = alawCompressionTable[v];
        ASSERT_GE(alawExpansionTable[code], v) << v;
        if (code > 0) {
            ASSERT_LT(alawExpansionTable[code - 1], v) << v;
        }
        ASSERT_EQ(identityTable[v], v);
    }
    EXPECT_EQ(alawCompressionTable[20], 79); // codes 76..78 expand to 19, 79 to 20
}
