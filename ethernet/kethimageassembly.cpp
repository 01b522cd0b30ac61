/*
 * Tracks where the datagrams of one image landed and puts them in order afterwards. begin resets
 * per-image state over the caller's buffer, takeSlot and returnSlot hand out P-byte slots, and
 * land records by id which slot holds each accepted chunk. finish then moves misplaced packets
 * along chains and cycles and writes the id words back.
 */
#include "ethernet/kethimageassembly.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t readWord(const unsigned char* p)
{
    // Little-endian whatever the host order: bytes 01 00 00 00 read as 1.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

void KethImageAssembly::reserve(uint32_t slots, uint32_t packetSize)
{
    // Capacity only, so that begin's assign and resize later fit without allocating.
    m_free.reserve(slots);
    m_slotLength.reserve(slots);
    m_target.reserve(slots);
    m_source.reserve(slots);
    m_received.reserve(slots);
    m_scratch.reserve(packetSize);
}

void KethImageAssembly::begin(unsigned char* memory, uint32_t bufferLength, uint32_t packetSize, uint32_t count,
                              uint32_t firstId)
{
    m_memory = memory;
    m_bufferLength = bufferLength;
    m_packetSize = packetSize;
    m_count = count;
    m_firstId = firstId;
    // Fresh slots go out from 0 upward, so packets arriving in order land in their own slots.
    m_nextFresh = 0;
    m_missing = count;
    m_rearmed = 0;
    m_free.clear();
    m_slotLength.assign(count, 0);
    m_target.assign(count, NONE);
    m_source.assign(count, NONE);
    m_received.assign(count, 0);
    m_scratch.resize(packetSize);
}

uint32_t KethImageAssembly::takeSlot()
{
    if (!m_free.empty()) {
        const uint32_t slot = m_free.back();
        m_free.pop_back();
        return slot;
    }
    // Returned slots come first, last returned first; with none free and all count fresh slots
    // out, NONE.
    return m_nextFresh < m_count ? m_nextFresh++ : NONE;
}

void KethImageAssembly::returnSlot(uint32_t slot)
{
    m_free.push_back(slot);
}

uint32_t KethImageAssembly::chunkLength(uint32_t k) const
{
    // Done in 64 bits so k x P cannot wrap. Example: buffer 10000, P 4000 gives 4000, 4000, 2000,
    // then 0 from chunk 3.
    const uint64_t offset = uint64_t(k) * m_packetSize;
    return offset < m_bufferLength ? uint32_t(std::min<uint64_t>(m_packetSize, m_bufferLength - offset)) : 0;
}

KethImageAssembly::eLanded KethImageAssembly::land(uint32_t slot, uint32_t length, bool rearmAllowed)
{
    // The id word minus firstId is the chunk index; under 4 bytes gives -1. With firstId 1000 a
    // word of 1003 is chunk 3, and 999 gives -1.
    const int32_t offset = length >= 4 ? int32_t(readWord(slotPtr(slot)) - m_firstId) : -1;
    // m_received rejects a second packet for a kept chunk; the length check rejects cut and
    // overlong ones.
    const bool ours = offset >= 0 && uint32_t(offset) < m_count && !m_received[uint32_t(offset)] &&
                      length == chunkLength(uint32_t(offset));
    if (!ours) {
        if (!rearmAllowed)
            return SLOT_EMPTY;
        ++m_rearmed;
        m_free.push_back(slot);
        return REARM;
    }
    m_received[uint32_t(offset)] = 1;
    --m_missing;
    m_slotLength[slot] = length;
    // Only misplaced packets are recorded; one already in its own slot needs no move.
    if (uint32_t(offset) != slot) {
        m_target[slot] = uint32_t(offset);
        m_source[uint32_t(offset)] = slot;
    }
    return LANDED;
}

void KethImageAssembly::finish(const unsigned char* words, uint32_t wordCount)
{
    // Chains first: a slot whose own content stays put (no packet, or a packet that does not move)
    // receives its packet, whose slot then receives its own, and so on back along the chain.
    for (uint32_t k = 0; k < m_count; ++k) {
        // Example: chunk 1 in slot 0, chunk 2 in slot 1, slot 2 empty: the chain starts at slot 2,
        // slot 1 moves there, then slot 0 into slot 1.
        if (m_source[k] == NONE || m_target[k] != NONE)
            continue;
        uint32_t cur = k;
        while (m_source[cur] != NONE) {
            const uint32_t from = m_source[cur];
            // The source packet's own length: shorter than P for the last chunk.
            std::memmove(slotPtr(cur), slotPtr(from), m_slotLength[from]);
            m_source[cur] = NONE;
            m_target[from] = NONE;
            cur = from;
        }
    }
    // What is left are closed cycles: one packet goes to the scratch.
    for (uint32_t k = 0; k < m_count; ++k) {
        if (m_source[k] == NONE)
            continue;
        // Example: chunk 1 in slot 0 and chunk 0 in slot 1: slot 0 goes to scratch, slot 1 to slot
        // 0, scratch to slot 1.
        const uint32_t savedLength = m_slotLength[k];
        std::memcpy(m_scratch.data(), slotPtr(k), savedLength);
        uint32_t cur = k;
        for (;;) {
            const uint32_t from = m_source[cur];
            m_source[cur] = NONE;
            if (from == k) {
                std::memcpy(slotPtr(cur), m_scratch.data(), savedLength);
                m_target[k] = NONE;
                break;
            }
            std::memcpy(slotPtr(cur), slotPtr(from), m_slotLength[from]);
            m_target[from] = NONE;
            cur = from;
        }
    }
    // Buffer 10000, P 4000 restores words 0 to 2: 2 x 4000 + 4 fits, 3 x 4000 + 4 does not.
    for (uint32_t j = 0; j < wordCount && uint64_t(j) * m_packetSize + 4 <= m_bufferLength; ++j)
        std::memcpy(slotPtr(j), words + 4 * size_t(j), 4);
}
