#pragma once
// KuRangeSet: an ordered set of disjoint ranges of 32-bit ids, ascending by start. After `add` no
// two ranges overlap or touch. Ids end at 0xFFFFFFFF: the part of a range {start, count} that would
// lie beyond it is cut off.

#include <cstdint>
#include <map>
#include <vector>

class KuRangeSet
{
public:
    struct tRange
    {
        uint32_t start;
        // Up to 2^32 for a range over every id.
        uint64_t count;

        bool operator==(const tRange& other) const = default;
    };

    // Adds the ids start to start+count-1, merging every range that overlaps or touches them.
    // Returns the sub-ranges of the added ids that no range covered before; count 0 changes nothing
    // and returns an empty set.
    KuRangeSet add(uint32_t start, uint32_t count);
    // Removes the ids start to start+count-1: ranges wholly inside are dropped, a range over one end
    // is cut to its part outside, a range spanning them is split in two; count 0 does nothing.
    void remove(uint32_t start, uint32_t count);
    // True when some range holds one of the ids start to start+count-1.
    bool overlaps(uint32_t start, uint32_t count) const;
    // True when adding start to start+count-1 would change nothing: one range holds them all
    // (always for count 0).
    bool contains(uint32_t start, uint32_t count) const;
    // Keeps only the ids below end: ranges wholly at or above it go, a range across it is cut.
    // end 0 empties the set.
    void clip(uint32_t end);

    bool isEmpty() const { return m_ranges.empty(); }
    std::vector<tRange> getRanges() const;

    bool operator==(const KuRangeSet& other) const = default;

private:
    // first id -> last id (inclusive)
    std::map<uint32_t, uint32_t> m_ranges;
};
