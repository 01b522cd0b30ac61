/*
 * Tests KuRangeSet through tables of cases. Each case copies a starting set, applies add, remove,
 * overlaps, contains or clip to it, and compares the printed ranges with the expected list. setOf
 * builds each starting set by repeated add, so those sets are already merged. text turns ranges
 * into strings, so each comparison and each failure message shows whole sets. Cases near
 * 0xFFFFFFFF check that a request is cut at the last 32-bit id instead of wrapping to 0.
 */
#include "foundation/memory/kurangeset.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<KuRangeSet::tRange>;

// Calls add in list order, so touching or overlapping inputs come out merged: {{1,4},{5,2}} gives
// the single range {1,6}.
KuRangeSet setOf(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    KuRangeSet set;
    for (const auto& [start, count] : ranges)
        set.add(start, count);
    return set;
}

// Writes "{start,count}" per range with no separator; an empty list gives "". Two range lists are
// equal exactly when their strings are.
std::string text(const Ranges& ranges)
{
    std::ostringstream os;
    for (const KuRangeSet::tRange& r : ranges)
        os << '{' << r.start << ',' << r.count << '}';
    return os.str();
}

} // namespace

TEST(KuRangeSet, Add)
{
    // after is the whole set once add has run; uncovered is the set that add returns, holding the
    // requested ids that were not in the set before.
    const struct
    {
        KuRangeSet set;
        uint32_t start;
        uint32_t count;
        Ranges after;
        Ranges uncovered;
    } cases[] = {
        {KuRangeSet(), 5, 3, {{5, 3}}, {{5, 3}}},
        {KuRangeSet(), 5, 0, {}, {}},
        {setOf({{1, 4}}), 5, 3, {{1, 7}}, {{5, 3}}}, // touching ranges merge
        {setOf({{1, 4}}), 10, 2, {{1, 4}, {10, 2}}, {{10, 2}}},
        {setOf({{1, 4}}), 2, 2, {{1, 4}}, {}},         // already covered
        {setOf({{1, 4}}), 0, 1, {{0, 5}}, {{0, 1}}},   // touches from below
        {setOf({{1, 4}}), 3, 5, {{1, 7}}, {{5, 3}}},   // overlaps the end
        {setOf({{2, 2}, {6, 2}, {12, 1}}), 1, 10, {{1, 10}, {12, 1}}, {{1, 1}, {4, 2}, {8, 3}}},
        {setOf({{2, 2}, {6, 2}}), 4, 2, {{2, 6}}, {{4, 2}}}, // fills the gap exactly
        {setOf({{10, 5}}), 1, 3, {{1, 3}, {10, 5}}, {{1, 3}}},
        {KuRangeSet(), 0xFFFFFFF0u, 0x100, {{0xFFFFFFF0u, 16}}, {{0xFFFFFFF0u, 16}}},
        {setOf({{0, 0xFFFFFFFFu}}), 0xFFFFFFFFu, 1, {{0, 0x100000000ull}}, {{0xFFFFFFFFu, 1}}},
    };
    // Each case works on a copy because cases is const. Example: {1,10} added to
    // {2,2},{6,2},{12,1} returns {1,1},{4,2},{8,3} as new ids. The set becomes {1,10},{12,1},
    // since id 11 stays out.
    for (const auto& c : cases) {
        KuRangeSet set = c.set;
        SCOPED_TRACE(text(set.getRanges()) + " + {" + std::to_string(c.start) + "," +
                     std::to_string(c.count) + "}");
        // In the last case the merged count is 0x100000000, one more than any 32-bit value, so a
        // range's count is held wider than an id.
        const KuRangeSet uncovered = set.add(c.start, c.count);
        EXPECT_EQ(text(set.getRanges()), text(c.after));
        EXPECT_EQ(text(uncovered.getRanges()), text(c.uncovered));
    }
}

TEST(KuRangeSet, Remove)
{
    // Example: removing {3,19} (ids 3..21) from {1,4},{10,2},{20,5} keeps ids 1..2 and 22..24 and
    // drops {10,2} entirely.
    const struct
    {
        KuRangeSet set;
        uint32_t start;
        uint32_t count;
        Ranges after;
    } cases[] = {
        {setOf({{1, 4}}), 1, 4, {}},                        // wholly inside
        {setOf({{1, 4}}), 0, 10, {}},
        {setOf({{1, 10}}), 1, 3, {{4, 7}}},                 // cut at the front
        {setOf({{1, 10}}), 8, 5, {{1, 7}}},                 // cut at the back
        {setOf({{1, 10}}), 4, 2, {{1, 3}, {6, 5}}},         // split in two
        {setOf({{1, 4}, {10, 2}}), 6, 2, {{1, 4}, {10, 2}}}, // between: all stay
        {setOf({{1, 4}, {10, 2}, {20, 5}}), 3, 19, {{1, 2}, {22, 3}}},
        {setOf({{1, 4}}), 2, 0, {{1, 4}}},                  // count 0 does nothing
        {KuRangeSet(), 2, 3, {}},
        {setOf({{0xFFFFFFF0u, 16}}), 0xFFFFFFF8u, 0x100, {{0xFFFFFFF0u, 8}}},
    };
    for (const auto& c : cases) {
        KuRangeSet set = c.set;
        SCOPED_TRACE(text(set.getRanges()) + " - {" + std::to_string(c.start) + "," +
                     std::to_string(c.count) + "}");
        set.remove(c.start, c.count);
        EXPECT_EQ(text(set.getRanges()), text(c.after));
    }
}

TEST(KuRangeSet, Overlaps)
{
    // A request overlaps when any one of its ids is in the set. A count of 0 never overlaps.
    // {0xFFFFFFF0,0x100} still reaches the set's single id 0xFFFFFFFF.
    const struct
    {
        KuRangeSet set;
        uint32_t start;
        uint32_t count;
        bool overlaps;
    } cases[] = {
        {setOf({{1, 4}}), 4, 1, true},
        {setOf({{5, 3}}), 4, 1, false},
        {setOf({{1, 4}}), 5, 10, false},
        {setOf({{1, 4}}), 0, 1, false},
        {setOf({{1, 4}}), 0, 2, true},
        {setOf({{1, 4}, {10, 2}}), 5, 5, false},
        {setOf({{1, 4}, {10, 2}}), 5, 6, true},
        {setOf({{1, 4}}), 2, 0, false},
        {KuRangeSet(), 0, 0xFFFFFFFFu, false},
        {setOf({{0xFFFFFFFFu, 1}}), 0xFFFFFFF0u, 0x100, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.set.overlaps(c.start, c.count), c.overlaps)
            << text(c.set.getRanges()) << " ? {" << c.start << "," << c.count << "}";
}

// contains is true exactly when adding the ids would leave the set as it is; every case is also
// checked against that definition.
TEST(KuRangeSet, Contains)
{
    // The last case passes because add merges {0,0xFFFFFFFF} and {0xFFFFFFFF,1} into one range,
    // which covers the request.
    const struct
    {
        KuRangeSet set;
        uint32_t start;
        uint32_t count;
        bool contains;
    } cases[] = {
        {KuRangeSet(), 0, 1, false},                  // empty set
        {KuRangeSet(), 7, 0, true},                   // nothing asked
        {setOf({{1, 4}}), 1, 4, true},                // the range itself
        {setOf({{1, 4}}), 2, 2, true},                // inside
        {setOf({{1, 4}}), 0, 2, false},               // over the low end
        {setOf({{1, 4}}), 4, 2, false},               // over the high end
        {setOf({{1, 4}}), 5, 1, false},               // touching, outside
        {setOf({{1, 4}, {6, 2}}), 4, 3, false},       // spans the gap between two ranges
        {setOf({{1, 4}, {5, 2}}), 1, 6, true},        // touching ranges merged on add
        {setOf({{0xFFFFFFF0u, 0x10}}), 0xFFFFFFF8u, 0x100, true}, // cut at the last id
        {setOf({{0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}}), 0, 0xFFFFFFFFu, true},
    };
    for (const auto& c : cases) {
        const std::string what = text(c.set.getRanges()) + " ? {" + std::to_string(c.start) + "," +
                                 std::to_string(c.count) + "}";
        EXPECT_EQ(c.set.contains(c.start, c.count), c.contains) << what;
        // Re-checks the definition given above: add the request to a copy and compare with the
        // original by ==.
        KuRangeSet added = c.set;
        added.add(c.start, c.count);
        EXPECT_EQ(added == c.set, c.contains) << what;
    }
}

// end is exclusive: ids at or above end go. {8,4} with end 10 keeps 8..9 as {8,2}, and {20,1} is
// dropped. {0,0xFFFFFFFF} survives end 0xFFFFFFFF because its last id is 0xFFFFFFFE.
TEST(KuRangeSet, Clip)
{
    const struct
    {
        KuRangeSet set;
        uint32_t end;
        Ranges after;
    } cases[] = {
        {KuRangeSet(), 10, {}},
        {setOf({{1, 4}}), 0, {}},                      // end 0 empties
        {setOf({{1, 4}}), 5, {{1, 4}}},                // touching end: unchanged
        {setOf({{1, 4}}), 1, {}},                      // wholly above
        {setOf({{1, 4}}), 3, {{1, 2}}},                // crossing end: cut
        {setOf({{1, 4}, {8, 4}, {20, 1}}), 10, {{1, 4}, {8, 2}}},
        {setOf({{0, 0xFFFFFFFFu}}), 0xFFFFFFFFu, {{0, 0xFFFFFFFFu}}},
    };
    for (const auto& c : cases) {
        KuRangeSet set = c.set;
        set.clip(c.end);
        EXPECT_EQ(text(set.getRanges()), text(c.after)) << text(c.set.getRanges()) << " clip " << c.end;
    }
}
