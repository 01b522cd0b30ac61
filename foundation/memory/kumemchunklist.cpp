#include "foundation/memory/kumemchunklist.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kToEnd = KuMemChunk::kToEnd;

// One past the last byte, in 64 bits (a chunk may end at 0xFFFFFFFF).
uint64_t endOf(const KuMemChunk& chunk)
{
    return uint64_t(chunk.getAddress()) + chunk.getLength();
}

void checkFits(const char* where, const KuMemChunk& chunk)
{
    if (endOf(chunk) > 0x100000000ull && chunk.getLength())
        throw KxMemChunkError(std::string(where) +
                              " chunk ends beyond the 32-bit address space");
}

} // namespace

KuMemChunkList::KuMemChunkList(const KuMemChunk& chunk, uint32_t maxLength)
{
    if (maxLength == 0)
        maxLength = 0xFFFFFFFFu;
    for (uint32_t offset = 0, length = 0; offset < chunk.getLength(); offset += length) {
        length = std::min(maxLength, chunk.getLength() - offset);
        push_back(chunk.getRange(offset, length));
    }
}

KuMemChunkList::KuMemChunkList(KuMemChunk& chunk, uint32_t maxLength, bool modifying)
{
    if (!modifying) {
        *this = KuMemChunkList(std::as_const(chunk), maxLength);
        return;
    }
    if (maxLength == 0)
        maxLength = 0xFFFFFFFFu;
    for (uint32_t offset = 0, length = 0; offset < chunk.getLength(); offset += length) {
        length = std::min(maxLength, chunk.getLength() - offset);
        push_back(chunk.getModifyingRange(offset, length));
    }
}

KuMemChunkList& KuMemChunkList::operator=(const KuMemChunkList& other)
{
    if (this != &other) {
        KuMemChunkList copy(other);
        swap(copy);
    }
    return *this;
}

KuMemChunkList& KuMemChunkList::operator=(KuMemChunkList&& other)
{
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

void KuMemChunkList::append(const KuMemChunk& chunk)
{
    checkFits("KuMemChunkList::append", chunk);
    push_back(chunk);
}

void KuMemChunkList::appendList(KuMemChunkList& other)
{
    if (&other != this)
        splice(end(), other);
}

void KuMemChunkList::insert(const KuMemChunk& chunk)
{
    checkFits("KuMemChunkList::insert", chunk);
    // Parts still to place, the next one last. A chunk that lies within new data is replaced by
    // that data, and the parts before and after it are placed from the start of the list again,
    // the part before first.
    std::vector<KuMemChunk> pending{chunk};
    while (!pending.empty()) {
        std::optional<KuMemChunk> c(std::move(pending.back()));
        pending.pop_back();
        for (iterator x = begin(); x != end() && c->getLength(); ++x) {
            if (!x->getLength())
                continue;
            const uint64_t s = c->getAddress();
            const uint64_t e = endOf(*c) - 1; // inclusive
            const uint64_t xs = x->getAddress();
            const uint64_t xe = endOf(*x) - 1;
            if (xe < s || xs > e)
                continue;
            if (xs <= s && e <= xe) { // within x
                if (!x->isModifyingRange())
                    x->makeUnique();
                x->setRange(uint32_t(s - xs), *c);
                c.reset();
                break;
            }
            if (xs < s && e > xe) { // over x's end
                if (!x->isModifyingRange())
                    x->makeUnique();
                const uint32_t n = uint32_t(xe - s + 1);
                x->setRange(uint32_t(s - xs), c->getConstPtr(), n);
                KuMemChunk rest = c->getRange(n, kToEnd);
                c.emplace(rest);
                continue;
            }
            if (s <= xs && xe <= e) { // x within c: x takes c's bytes at its place
                *x = c->getRange(uint32_t(xs - s), x->getLength());
                pending.push_back(c->getRange(uint32_t(xe - s + 1), uint32_t(e - xe)));
                pending.push_back(c->getRange(0, uint32_t(xs - s)));
                c.reset();
                break;
            }
            // over x's start
            if (!x->isModifyingRange())
                x->makeUnique();
            x->setRange(0, c->getConstPtr() + (xs - s), uint32_t(e - xs + 1));
            KuMemChunk head = c->getRange(0, uint32_t(xs - s));
            c.emplace(head);
        }
        if (c && c->getLength())
            push_back(*c);
    }
}

void KuMemChunkList::insertAll(const KuMemChunkList& other)
{
    const KuMemChunkList chunks(other); // other may be this list
    for (const KuMemChunk& chunk : chunks)
        insert(chunk);
}

uint32_t KuMemChunkList::getTotalLength() const
{
    uint32_t total = 0;
    for (const KuMemChunk& chunk : *this)
        total += chunk.getLength();
    return total;
}

void KuMemChunkList::sortByAddress()
{
    sort(); // std::list::sort is stable
}

void KuMemChunkList::normalize(uint32_t maxLength, bool sortFirst)
{
    const uint32_t m = maxLength ? maxLength : 0xFFFFFFFFu;
    if (sortFirst)
        sortByAddress();
    iterator x = begin();
    while (x != end()) {
        if (!x->getLength()) {
            x = erase(x);
            continue;
        }
        if (x->getLength() > m) { // its first m bytes, then go on with the rest
            const KuMemChunk first = x->getRange(0, m);
            const KuMemChunk rest = x->getRange(m, kToEnd);
            x = erase(x);
            emplace(x, first);
            x = emplace(x, rest);
            continue;
        }
        // A run: chunks that each start where the previous one ends, while below m bytes.
        uint64_t gathered = x->getLength();
        iterator next = std::next(x);
        while (next != end() && gathered < m && next->getAddress() == x->getAddress() + gathered) {
            gathered += next->getLength();
            ++next;
        }
        if (std::next(x) == next) {
            ++x;
            continue;
        }
        const uint32_t length = uint32_t(std::min<uint64_t>(gathered, m));
        // Own zero-filled storage from the general heap, inserted before the run.
        unsigned char* target =
            emplace(x, KuDataBuffer<unsigned char>(length, static_cast<unsigned char>(0)),
                    x->getAddress())
                ->getPtr();
        uint32_t filled = 0;
        while (x != next) {
            const uint32_t take = std::min(x->getLength(), length - filled);
            if (take)
                std::memcpy(target + filled, x->getConstPtr(), take);
            filled += take;
            if (take < x->getLength()) { // did not fit: keep the remainder, visit it next
                const KuMemChunk remainder = x->getRange(take, kToEnd);
                x = erase(x);
                x = emplace(x, remainder);
                break;
            }
            x = erase(x);
        }
    }
}

bool KuMemChunkList::hasOverlaps() const
{
    KuMemChunkList sorted(*this);
    sorted.sortByAddress();
    uint64_t runningEnd = 0;
    for (const KuMemChunk& chunk : sorted) {
        if (!chunk.getLength())
            continue; // covers no address
        if (chunk.getAddress() < runningEnd)
            return true;
        runningEnd = endOf(chunk);
    }
    return false;
}
