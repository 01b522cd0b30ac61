#pragma once
// KethImageAssembly: the per-buffer bookkeeping of one image received as UDP datagrams.
//
// The image is cut into chunks of the packet size P; datagram k carries chunk k with its first 4
// bytes replaced by the little-endian packet id first + k, and the reply carries those 4 bytes of
// every chunk as one u32 word each. Datagrams land in P-byte slots of the buffer in arrival order:
// in order they need no copying. At the end packets that landed in a foreign slot are moved to
// their own (following permutation cycles, one P-byte scratch), and the words are restored.
//
// All scratch is sized by reserve (at allocation); begin and everything per packet allocate
// nothing while the slot count and P stay within what was reserved.
//
// Invariant: count x P bytes of slots and the buffer length lie within the memory given to begin.

#include <cstddef>
#include <cstdint>
#include <vector>

class KethImageAssembly
{
public:
    static constexpr uint32_t NONE = 0xFFFFFFFF;

    enum eLanded : uint32_t {
        LANDED = 0,     // a packet of this image, id new, its chunk's whole length: kept
        REARM = 1,      // anything else: the slot receives again
        SLOT_EMPTY = 2, // anything else once re-arming is no longer allowed: the slot stays without packet
    };

    void reserve(uint32_t slots, uint32_t packetSize);
    void begin(unsigned char* memory, uint32_t bufferLength, uint32_t packetSize, uint32_t count, uint32_t firstId);

    // The next slot to receive into (re-armed slots first, then fresh ones in order), or NONE.
    uint32_t takeSlot();
    // A slot taken but not filled goes back.
    void returnSlot(uint32_t slot);
    // A datagram of length bytes landed in the slot (a length above the packet size: the datagram
    // was longer than the slot). It counts as its chunk only with the chunk's whole length (P, the
    // last chunk the rest of the buffer length) and an id of this image not seen before; a late,
    // duplicate, foreign, cut or overlong datagram (length 0: refused by the caller, for example
    // for its sender) leaves its chunk missing and, while rearmAllowed (until the deadline after
    // the reply), gives the slot back for the next datagram.
    eLanded land(uint32_t slot, uint32_t length, bool rearmAllowed);
    // The byte length the datagram of chunk k must have (0 past the buffer length).
    uint32_t chunkLength(uint32_t k) const;
    // Every slot has received (or was given up).
    bool allSlotsUsed() const { return m_nextFresh >= m_count && m_free.empty(); }

    // Moves packets to their slots, then restores chunk j's first 4 bytes from word j for as long
    // as j x P + 4 fits the buffer length and words remain. words points to wordCount LE u32.
    void finish(const unsigned char* words, uint32_t wordCount);

    uint32_t getCount() const { return m_count; }
    uint32_t getMissing() const { return m_missing; }
    uint32_t getFirstId() const { return m_firstId; }
    // Datagrams whose slot was given back (late, duplicate, foreign, cut or overlong).
    uint32_t getRearmed() const { return m_rearmed; }
    unsigned char* slotPtr(uint32_t slot) const { return m_memory + size_t(slot) * m_packetSize; }

private:
    unsigned char* m_memory = nullptr;
    uint32_t m_bufferLength = 0;
    uint32_t m_packetSize = 0;
    uint32_t m_count = 0;
    uint32_t m_firstId = 0;
    uint32_t m_nextFresh = 0;
    uint32_t m_missing = 0;
    uint32_t m_rearmed = 0;
    std::vector<uint32_t> m_free;     // re-armed slots, used first
    std::vector<uint32_t> m_slotLength; // bytes of the packet in the slot, 0 = none
    std::vector<uint32_t> m_target;   // the slot the packet belongs to, NONE when it stays
    std::vector<uint32_t> m_source;   // the slot whose packet belongs here, NONE when none
    std::vector<uint8_t> m_received;  // by id - first: 1 once its packet landed
    std::vector<unsigned char> m_scratch;
};
