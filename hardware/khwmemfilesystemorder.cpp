// The write order of a commit on a fixed memory (the camera's EEPROM). A write can be cut off
// after any page (a kill, an unplug, a power loss), and the next mount must still read every file
// in its old or in its new state. The chain is therefore changed by splices: the new records are
// written first into space no record of the chain on the memory uses, where nothing reaches them;
// then one header of a record that stays (its link) is rewritten per splice, which makes the new
// records current and drops the old ones in one page write. Splices of later records go first, so
// that the chain's first header (the boot image's "FW") is rewritten last where the order allows.

#include "hardware/khwmemfilesystem.h"

#include "foundation/transfers/kxioerror.h"
#include "hardware/khwmc24lcxx.h"

#include <algorithm>
#include <set>

namespace {

// The lowest address from 0 upward where [a, a + length) meets no blocked range, the memory
// ends no later and the header does not cross a page; UINT32_MAX when there is none.
uint32_t findPlace(const KuRangeSet& blocked, uint32_t length, uint32_t headerLength, uint32_t unit,
                   uint32_t memorySize)
{
    uint64_t address = 0;
    for (;;) {
        if (unit > 0 && address % unit + headerLength > unit)
            address = (address / unit + 1) * unit;
        if (address + length > memorySize)
            return UINT32_MAX;
        bool moved = false;
        for (const KuRangeSet::tRange& r : blocked.getRanges()) {
            if (r.start >= address + length)
                break;
            if (uint64_t(r.start) + r.count > address) {
                address = uint64_t(r.start) + r.count;
                moved = true;
                break;
            }
        }
        if (!moved)
            return uint32_t(address);
    }
}

} // namespace

uint32_t KhwMemFileSystem::getWriteUnit() const
{
    const auto* eeprom = dynamic_cast<const KhwMC24LCxx*>(m_memory);
    return eeprom ? eeprom->getPageSize() : 0;
}

bool KhwMemFileSystem::keepsItsRecord(const KhwMemFileImpl& file) const
{
    if (!file.isOnMemory())
        return false;
    const auto live = std::find_if(m_chain.begin(), m_chain.end(),
                                   [&](const tLiveRecord& r) { return r.address == file.getAddress(); });
    if (live == m_chain.end() || live->name != file.getName() || live->headerLength != file.getHeaderLength() ||
        live->size != file.getSize() || live->fixed == file.isRelocatable())
        return false;
    const std::vector<KuRangeSet::tRange> dirty = file.getDirtyRanges().getRanges();
    const uint32_t unit = getWriteUnit();
    if (dirty.empty() || unit == 0)
        return true;
    const uint64_t first = uint64_t(file.getAddress()) + file.getHeaderLength() + dirty.front().start;
    const uint64_t last = uint64_t(file.getAddress()) + file.getHeaderLength() + dirty.back().start +
                          dirty.back().count - 1;
    return first / unit == last / unit;
}

bool KhwMemFileSystem::orderWrites(tPlacement& placement, std::string& why)
{
    const uint32_t unit = getWriteUnit();
    const uint32_t memorySize = m_memory->getSize();
    KuRangeSet live;
    for (const tLiveRecord& r : m_chain)
        if (r.length() > 0)
            live.add(r.address, r.length());
    const auto lengthOf = [](const KhwMemFileImpl& f) { return f.getHeaderLength() + f.getSize(); };

    // A file stays in its record when it is fixed or keeps it whole; every other file gets a
    // new record.
    const auto liveIndexOf = [&](const KhwMemFileImpl& f) -> int {
        for (size_t i = 0; i < m_chain.size(); ++i)
            if (m_chain[i].address == f.getAddress() && m_chain[i].name == f.getName())
                return int(i);
        return -1;
    };
    std::set<KhwMemFileImpl*> stable;
    for (const auto& [address, file] : placement.layout) {
        if (file->isOnMemory() && file->m_newAddress == file->getAddress() && liveIndexOf(*file) >= 0 &&
            (!file->isRelocatable() || keepsItsRecord(*file)))
            stable.insert(file);
    }
    KhwMemFileImpl* head = placement.layout.begin()->second;
    const bool fromEmpty = m_chain.empty();
    if (!fromEmpty && (!stable.count(head) || m_chain.front().address != m_start)) {
        why = "the first record \"" + head->getName() + "\" changes";
        return false;
    }
    // New records never overwrite a record of the chain on the memory.
    for (const auto& [address, file] : placement.layout)
        if (!stable.count(file) && live.overlaps(address, lengthOf(*file))) {
            why = "\"" + file->getName() + "\" lies over a stored record";
            return false;
        }

    // Segments: each record that stays, in chain order, followed by the new records placed after
    // it (up to the next record that stays, by address), replacing the records that followed it
    // on the memory.
    struct tSegment
    {
        KhwMemFileImpl* anchor = nullptr;
        size_t liveIndex = 0;
        std::vector<KhwMemFileImpl*> fresh;
        std::vector<size_t> dropped; // indexes into m_chain
        uint32_t wanted = 0;         // link of the segment's end: the next anchor + 1, or 0
    };
    std::vector<tSegment> segments;
    const auto buildSegments = [&] {
        segments.clear();
        for (size_t i = 0; i < m_chain.size(); ++i) {
            const auto found = placement.layout.find(m_chain[i].address);
            if (found != placement.layout.end() && stable.count(found->second) &&
                found->second->getName() == m_chain[i].name) {
                tSegment segment;
                segment.anchor = found->second;
                segment.liveIndex = i;
                segments.push_back(segment);
            } else if (!segments.empty()) {
                segments.back().dropped.push_back(i);
            }
        }
        for (const auto& [address, file] : placement.layout) {
            if (stable.count(file))
                continue;
            tSegment* best = nullptr;
            for (tSegment& s : segments)
                if (s.anchor->getAddress() < address && (!best || s.anchor->getAddress() > best->anchor->getAddress()))
                    best = &s;
            if (best)
                best->fresh.push_back(file);
        }
        for (size_t s = 0; s < segments.size(); ++s)
            segments[s].wanted = s + 1 < segments.size() ? segments[s + 1].anchor->getAddress() + 1 : 0;
    };
    const auto firstLink = [&](const tSegment& s) {
        return s.fresh.empty() ? s.wanted : s.fresh.front()->m_newAddress + 1;
    };

    if (!fromEmpty) {
        // The header of an anchor whose link changes must go out in one write; an anchor whose
        // header crosses a page gets a new record of its own, linked in by the anchor before it.
        for (;;) {
            buildSegments();
            KhwMemFileImpl* moving = nullptr;
            for (size_t s = 1; s < segments.size() && !moving; ++s) {
                KhwMemFileImpl* a = segments[s].anchor;
                if (a->isRelocatable() && firstLink(segments[s]) != m_chain[segments[s].liveIndex].link &&
                    unit > 0 && a->getAddress() % unit + a->getHeaderLength() > unit)
                    moving = a;
            }
            if (!moving)
                break;
            KuRangeSet blocked = placement.used;
            for (const KuRangeSet::tRange& r : live.getRanges())
                blocked.add(r.start, uint32_t(r.count));
            const uint32_t at = findPlace(blocked, lengthOf(*moving), moving->getHeaderLength(), unit, memorySize);
            const auto inPlace = [&] {
                why = "the header of \"" + moving->getName() + "\" crosses a page and cannot move";
            };
            if (at == UINT32_MAX) {
                inPlace(); // no room: its header is rewritten in place
                break;
            }
            const uint32_t from = moving->getAddress();
            try {
                moving->relocate(at); // reads the record first; a failed read changes nothing
            } catch (const KxIoError&) {
                inPlace();
                break;
            }
            placement.layout.erase(from);
            placement.layout[at] = moving;
            placement.used.add(at, lengthOf(*moving));
            moving->m_newAddress = at;
            stable.erase(moving);
        }
        // Every file reached: a file in no segment would be lost by the splices.
        size_t covered = segments.size();
        for (const tSegment& s : segments)
            covered += s.fresh.size();
        if (covered != placement.layout.size()) {
            why = "a record lies outside every splice";
            return false;
        }
    }

    m_steps.clear();
    KuMemChunkList before = m_writeCache;
    KuMemChunkList after;
    // Changes that stay in place: one page each, or the data of a fixed file (which cannot move);
    // the data of a fixed file that grew over other records go out once those are unlinked.
    for (KhwMemFileImpl* file : stable) {
        const int index = liveIndexOf(*file);
        const bool headerChanged =
            index >= 0 && (m_chain[size_t(index)].size != file->getSize() ||
                           m_chain[size_t(index)].headerLength != file->getHeaderLength() || m_chain[size_t(index)].broken);
        const uint32_t dataStart = file->getAddress() + file->getHeaderLength();
        KuRangeSet others;
        for (const tLiveRecord& r : m_chain)
            if (r.address != file->getAddress() && r.length() > 0)
                others.add(r.address, r.length());
        const bool overGrown = others.overlaps(file->getAddress(), lengthOf(*file));
        if (!file->isRelocatable() && !keepsItsRecord(*file) && why.empty())
            why = "\"" + file->getName() + "\" is fixed: its data are written in place";
        for (const KuRangeSet::tRange& r : file->getDirtyRanges().getRanges())
            (overGrown ? after : before)
                .append(KuMemChunk(file->m_cache.getRange(r.start, uint32_t(r.count)), dataStart + r.start));
        file->m_dirty = KuRangeSet();
        file->m_headerDirty = headerChanged;
    }

    std::vector<tLiveRecord> chain;
    const auto recordOf = [&](const KhwMemFileImpl& f) {
        tLiveRecord r;
        r.address = f.getAddress();
        r.headerLength = f.getHeaderLength();
        r.size = f.getSize();
        r.link = f.getLink();
        r.name = f.getName();
        r.fixed = !f.isRelocatable();
        return r;
    };

    if (fromEmpty) {
        // Nothing on the memory yet: every record is new; the head's header goes last.
        KuMemChunkList records;
        KuMemChunkList headHeader;
        uint32_t next = 0;
        for (auto it = placement.layout.rbegin(); it != placement.layout.rend(); ++it) {
            KhwMemFileImpl& file = *it->second;
            if (!file.isOnMemory() || file.m_newAddress != file.getAddress())
                file.relocate(file.m_newAddress);
            file.m_link = next;
            file.m_headerDirty = true;
            next = file.m_newAddress + 1;
        }
        for (auto& [address, file] : placement.layout) {
            KuMemChunkList chunks = file->takeWriteChunks();
            if (file == head) {
                headHeader.append(chunks.front());
                chunks.pop_front();
            }
            records.appendList(chunks);
            chain.push_back(recordOf(*file));
        }
        for (const KuMemChunk& c : records)
            before.insert(c);
        before.normalize(0, true);
        m_steps.push_back(before);
        m_steps.push_back(headHeader);
        m_chain = chain;
        return true;
    }

    // Which splices can drop their old records at once: every file whose old record a splice
    // drops must be reachable in its new record by then (its own splice, or one done before).
    // The others first link their new records in front of the old ones, and drop those after.
    std::map<std::string, size_t> segmentOfFresh;
    for (size_t s = 0; s < segments.size(); ++s)
        for (KhwMemFileImpl* f : segments[s].fresh)
            segmentOfFresh[f->getName()] = s;
    std::vector<bool> done(segments.size(), false);
    std::vector<size_t> whole;
    for (size_t s = 0; s < segments.size(); ++s)
        done[s] = firstLink(segments[s]) == m_chain[segments[s].liveIndex].link && segments[s].dropped.empty();
    // A splice that links past bytes a scan could not read goes once their list is linked in: cut
    // between the two, the next run would find the bytes neither behind a break nor listed.
    const auto unlinksKept = [&](size_t s) {
        const uint32_t link = m_chain[segments[s].liveIndex].link;
        return link != 0 && m_setAside.overlaps(link - 1, 1);
    };
    const auto listSegment = segmentOfFresh.find(kKeptList);
    // Later anchors first, so that the head's header is the last one written.
    for (bool progress = true; progress;) {
        progress = false;
        for (size_t s = segments.size(); s-- > 0;) {
            if (done[s])
                continue;
            bool safe = listSegment == segmentOfFresh.end() || listSegment->second == s ||
                        done[listSegment->second] || !unlinksKept(s);
            for (size_t d : segments[s].dropped) {
                const auto found = segmentOfFresh.find(m_chain[d].name);
                if (found != segmentOfFresh.end() && found->second != s && !done[found->second])
                    safe = false;
            }
            if (safe) {
                done[s] = true;
                whole.push_back(s);
                progress = true;
            }
        }
    }
    std::vector<size_t> twice;
    for (size_t s = 0; s < segments.size(); ++s)
        if (!done[s])
            twice.push_back(s);

    // The new records, with the links they have when their splice is made.
    KuMemChunkList records;
    for (size_t s = 0; s < segments.size(); ++s) {
        tSegment& segment = segments[s];
        const bool inFront = std::find(twice.begin(), twice.end(), s) != twice.end();
        for (size_t i = 0; i < segment.fresh.size(); ++i) {
            KhwMemFileImpl& file = *segment.fresh[i];
            if (!file.isOnMemory() || file.m_newAddress != file.getAddress())
                file.relocate(file.m_newAddress);
            const bool last = i + 1 == segment.fresh.size();
            file.m_link = !last ? segment.fresh[i + 1]->m_newAddress + 1
                                : (inFront ? m_chain[segment.liveIndex].link : segment.wanted);
            file.m_headerDirty = true;
            KuMemChunkList chunks = file.takeWriteChunks();
            records.appendList(chunks);
        }
    }
    for (const KuMemChunk& c : records)
        before.insert(c);
    before.normalize(0, true);
    m_steps.push_back(before);

    // The header writes, one step each, in the order the splices were found safe.
    const auto relink = [&](KhwMemFileImpl& file, uint32_t link) {
        file.m_link = link;
        file.m_headerDirty = false;
        KuMemChunkList step;
        step.append(file.makeHeaderChunk());
        m_steps.push_back(step);
    };
    for (size_t s : whole)
        relink(*segments[s].anchor, firstLink(segments[s]));
    for (size_t s : twice) {
        tSegment& segment = segments[s];
        relink(*segment.anchor, segment.fresh.empty() ? m_chain[segment.liveIndex].link : firstLink(segment));
    }
    for (size_t s : twice) {
        tSegment& segment = segments[s];
        relink(segment.fresh.empty() ? *segment.anchor : *segment.fresh.back(), segment.wanted);
    }
    // A stable header that changed without a new link (a fixed file's size).
    for (tSegment& segment : segments) {
        if (segment.anchor->m_headerDirty)
            relink(*segment.anchor, segment.anchor->getLink());
    }
    after.normalize(0, true);
    if (!after.empty())
        m_steps.push_back(after);
    for (tSegment& segment : segments) {
        segment.anchor->m_onMemory = true;
        chain.push_back(recordOf(*segment.anchor));
        for (KhwMemFileImpl* f : segment.fresh)
            chain.push_back(recordOf(*f));
    }
    m_chain = chain;
    return true;
}
