// Packets landing in foreign slots are put in place, words restored, ids counted.
#include "ethernet/kethimageassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr uint32_t P = 16;

// Stores id little-endian in the first four bytes of a chunk, which overwrites that chunk's first
// word; the words handed to finish later put those bytes back.
void writeId(unsigned char* p, uint32_t id)
{
    for (int b = 0; b < 4; ++b)
        p[b] = uint8_t(id >> (8 * b));
}

// Delivers chunk order[i] into the slot the assembly hands out; the chunk's bytes are (k, byte index).
struct Rig
{
    Rig(uint32_t length, uint32_t firstId) : length(length), firstId(firstId)
    {
        // A last partial chunk counts only when it is longer than the four-byte id. For length 37,
        // 37 / 16 = 2 and 37 % 16 = 5 > 4, so 3 chunks; for length 35 the 3 tail bytes get no
        // chunk.
        count = length / P + (length % P > 4 ? 1 : 0);
        // Rounded up to whole chunks, because a slot for the last chunk may be P bytes wide.
        // Pre-filling with 0xEE marks bytes that no packet wrote.
        memory.assign((length + P - 1) / P * P, 0xEE);
        assembly.reserve(count, P);
        assembly.begin(memory.data(), length, P, count, firstId);
    }
    uint8_t expected(uint32_t i) const { return uint8_t(i * 7 + 3); }
    // A chunk number or id other than firstId + k lets a test send late, duplicate or foreign
    // packets; rearmAllowed is passed on to land.
    void deliver(uint32_t k, bool rearmAllowed = true, uint32_t id = ~0u)
    {
        const uint32_t slot = assembly.takeSlot();
        ASSERT_NE(slot, KethImageAssembly::NONE);
        // For the last partial chunk only the remaining bytes are sent, e.g. length 37 and k = 2
        // gives n = 5.
        const uint32_t n = std::min(P, length - k * P);
        for (uint32_t b = 0; b < n; ++b)
            assembly.slotPtr(slot)[b] = expected(k * P + b);
        writeId(assembly.slotPtr(slot), id == ~0u ? firstId + k : id);
        assembly.land(slot, n, rearmAllowed);
    }
    void finish()
    {
        std::vector<unsigned char> words;
        // One word for each chunk whose first four bytes lie inside the image, so length 36 still
        // restores the word of chunk 2 at bytes 32..35.
        for (uint32_t j = 0; j * P + 4 <= length; ++j)
            for (uint32_t b = 0; b < 4; ++b)
                words.push_back(expected(j * P + b));
        assembly.finish(words.data(), uint32_t(words.size() / 4));
    }
    uint32_t wrongBytes() const
    {
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < length; ++i)
            wrong += memory[i] != expected(i);
        return wrong;
    }
    uint32_t length, firstId, count;
    std::vector<unsigned char> memory;
    KethImageAssembly assembly;
};

} // namespace

TEST(KethImageAssembly, AnyArrivalOrderEndsInPlace)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const uint32_t length = 5 + random() % (40 * P);
        Rig rig(length, uint32_t(random()));
        std::vector<uint32_t> order(rig.count);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        for (uint32_t k : order)
            rig.deliver(k);
        EXPECT_EQ(rig.assembly.getMissing(), 0u);
        EXPECT_TRUE(rig.assembly.allSlotsUsed());
        rig.finish();
        // Only a tail of 1 to 3 bytes is never sent, so exactly that many bytes stay wrong;
        // remainders 0 and 4 up to 15 leave none.
        ASSERT_EQ(rig.wrongBytes(), length % P >= 1 && length % P <= 3 ? length % P : 0u) << "round " << round;
    }
}

TEST(KethImageAssembly, LateAndDuplicateIdsRearmLostOnesStayMissing)
{
    // Ids run 100..109; id 99 lies before the image and a repeated chunk 3 is a duplicate, so both
    // slots are rearmed (count 2). Chunk 5 is never sent, so one stays missing and not all slots
    // are used.
    Rig rig(10 * P, 100);
    rig.deliver(0, true, 99);  // late: the slot receives again
    rig.deliver(3);
    rig.deliver(3);            // duplicate
    for (uint32_t k : {9u, 0u, 1u, 2u, 4u, 6u, 7u, 8u})
        rig.deliver(k);
    EXPECT_EQ(rig.assembly.getRearmed(), 2u);
    EXPECT_EQ(rig.assembly.getMissing(), 1u); // chunk 5
    EXPECT_FALSE(rig.assembly.allSlotsUsed());
    rig.finish();
    // Only chunk 5 (except its restored word) is wrong.
    uint32_t wrongOutside = 0;
    for (uint32_t i = 0; i < rig.length; ++i)
        if (i / P != 5 && rig.memory[i] != rig.expected(i))
            ++wrongOutside;
    EXPECT_EQ(wrongOutside, 0u);
    // The word list covers chunk 5 too, so its first four bytes are right even though its packet
    // never came.
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(rig.memory[5 * P + b], rig.expected(5 * P + b));

    Rig late(4 * P, 100);
    // With rearming refused, the slot of the late packet is lost and all 4 chunks stay missing.
    late.deliver(0, false, 99); // after the deadline: the slot is given up
    EXPECT_EQ(late.assembly.getRearmed(), 0u);
    EXPECT_EQ(late.assembly.getMissing(), 4u);
}

TEST(KethImageAssembly, StrayDatagramsGiveTheirSlotBackAndFillNothing)
{
    // Image of 3 whole chunks and a last one of 10 bytes; ids wrap: 0xFFFFFFFE .. 1.
    struct Stray
    {
        const char* what;
        uint32_t id;
        uint32_t length;
    };
    const Stray strays[] = {
        {"under 4 bytes", 0xFFFFFFFE, 3},
        {"refused sender (length 0)", 0xFFFFFFFF, 0},
        {"id beyond the image", 2, P},
        {"cut chunk", 0xFFFFFFFF, P - 1},
        {"cut last chunk", 1, 9},
        {"overlong chunk", 0, P + 1},
        {"overlong last chunk", 1, 11},
    };
    for (const Stray& stray : strays) {
        // Length 58 gives 4 chunks with ids 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, the last one 10 bytes
        // long. Each stray must return REARM so that the four real packets still have enough
        // slots.
        Rig rig(3 * P + 10, 0xFFFFFFFE);
        const uint32_t slot = rig.assembly.takeSlot();
        writeId(rig.assembly.slotPtr(slot), stray.id);
        EXPECT_EQ(rig.assembly.land(slot, stray.length, true), KethImageAssembly::REARM) << stray.what;
        // Every real packet still finds a slot, the stray's first.
        for (uint32_t k : {3u, 2u, 1u, 0u})
            rig.deliver(k);
        EXPECT_EQ(rig.assembly.getMissing(), 0u) << stray.what;
        EXPECT_TRUE(rig.assembly.allSlotsUsed()) << stray.what;
        rig.finish();
        EXPECT_EQ(rig.wrongBytes(), 0u) << stray.what;
    }

    // A cut datagram leaves its chunk missing, also when no slot may be given back any more.
    Rig late(3 * P + 10, 7);
    const uint32_t slot = late.assembly.takeSlot();
    writeId(late.assembly.slotPtr(slot), 7);
    // A chunk of half length with rearming refused gives back SLOT_EMPTY and leaves its chunk
    // missing. chunkLength gives 10 for the last chunk and 0 for an index past the image.
    EXPECT_EQ(late.assembly.land(slot, P / 2, false), KethImageAssembly::SLOT_EMPTY);
    EXPECT_EQ(late.assembly.getMissing(), 4u);
    EXPECT_EQ(late.assembly.chunkLength(3), 10u);
    EXPECT_EQ(late.assembly.chunkLength(4), 0u);
}
