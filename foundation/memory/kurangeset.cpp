#include "foundation/memory/kurangeset.h"

#include <algorithm>

namespace {

// Last id of {start, count}, computed in 64 bits and cut at the end of the id space.
uint32_t lastId(uint32_t start, uint32_t count)
{
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{start} + count - 1, UINT32_MAX));
}

} // namespace

KuRangeSet KuRangeSet::add(uint32_t start, uint32_t count)
{
    KuRangeSet uncovered;
    if (count == 0)
        return uncovered;
    const uint32_t last = lastId(start, count);

    // The first range that may overlap or touch [start, last]: the one before start's position,
    // when it reaches start-1.
    auto it = m_ranges.upper_bound(start);
    if (it != m_ranges.begin()) {
        auto before = std::prev(it);
        if (uint64_t{before->second} + 1 >= start)
            it = before;
    }

    uint64_t lo = start;
    uint64_t hi = last;
    uint64_t next = start; // first id of [start, last] not yet accounted for
    while (it != m_ranges.end() && uint64_t{it->first} <= uint64_t{last} + 1) {
        const uint64_t first = it->first;
        const uint64_t end = it->second;
        if (first > next && next <= last)
            uncovered.m_ranges.emplace(static_cast<uint32_t>(next),
                                       static_cast<uint32_t>(std::min<uint64_t>(first - 1, last)));
        next = std::max(next, end + 1);
        lo = std::min(lo, first);
        hi = std::max(hi, end);
        it = m_ranges.erase(it);
    }
    if (next <= last)
        uncovered.m_ranges.emplace(static_cast<uint32_t>(next), last);
    m_ranges.emplace(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    return uncovered;
}

void KuRangeSet::remove(uint32_t start, uint32_t count)
{
    if (count == 0)
        return;
    const uint32_t last = lastId(start, count);

    auto it = m_ranges.upper_bound(start);
    if (it != m_ranges.begin() && std::prev(it)->second >= start)
        it = std::prev(it);
    while (it != m_ranges.end() && it->first <= last) {
        const uint32_t first = it->first;
        const uint32_t end = it->second;
        it = m_ranges.erase(it);
        if (first < start)
            m_ranges.emplace(first, start - 1);
        if (end > last)
            it = m_ranges.emplace(last + 1, end).first;
    }
}

bool KuRangeSet::overlaps(uint32_t start, uint32_t count) const
{
    if (count == 0)
        return false;
    const uint32_t last = lastId(start, count);
    // The range with the greatest first id at or below last is the only candidate.
    auto it = m_ranges.upper_bound(last);
    if (it == m_ranges.begin())
        return false;
    --it;
    return it->second >= start;
}

bool KuRangeSet::contains(uint32_t start, uint32_t count) const
{
    if (count == 0)
        return true;
    const uint32_t last = lastId(start, count);
    // Ranges never touch, so only the one starting at or below start can hold all the ids.
    auto it = m_ranges.upper_bound(start);
    if (it == m_ranges.begin())
        return false;
    --it;
    return it->second >= last;
}

void KuRangeSet::clip(uint32_t end)
{
    std::map<uint32_t, uint32_t> kept;
    for (const auto& [first, last] : m_ranges) {
        if (first >= end)
            break;
        kept.emplace_hint(kept.end(), first, std::min(last, end - 1));
    }
    m_ranges.swap(kept);
}

std::vector<KuRangeSet::tRange> KuRangeSet::getRanges() const
{
    std::vector<tRange> ranges;
    ranges.reserve(m_ranges.size());
    for (const auto& [first, last] : m_ranges)
        ranges.push_back(tRange{first, uint64_t{last} - first + 1});
    return ranges;
}
