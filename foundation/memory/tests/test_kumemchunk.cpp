/*
 * Unit tests for KuMemChunk, a byte buffer tied to a 32-bit device address, and KuMemChunkList, a
 * list of such chunks. The helpers make each byte show where it came from: new data holds the low
 * byte of its own address and old data holds kOld, so expectChunk can check, address by address,
 * which source won after a list insert. The tests cover views and modifying ranges, the
 * address-space limit, the hex dump format, overlap-resolving insert, splitting a chunk into
 * pieces, append, sort and assign, and how normalize merges and cuts.
 */
#include "foundation/memory/kumemchunk.h"
#include "foundation/memory/kumemchunklist.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = KuDataBuffer<unsigned char>;
using ByteVector = std::vector<unsigned char>;

// Marks bytes of chunks that were in the list before an insert; no new byte at any address these
// tests check has this value.
constexpr unsigned char kOld = 0xAA;

// New data carries the low byte of its device address, so that its origin can be checked.
KuMemChunk newData(uint32_t address, uint32_t length)
{
    // Byte i holds the low byte of address + i, so it wraps: newData(0x1FE, 8) holds FE FF 00 01
    // 02 03 04 05.
    Bytes b(length);
    for (uint32_t i = 0; i < length; ++i)
        b[i] = static_cast<unsigned char>(address + i);
    return KuMemChunk(b, address);
}

KuMemChunk oldData(uint32_t address, uint32_t length)
{
    return KuMemChunk(Bytes(length, kOld), address);
}

ByteVector contents(const Bytes& b)
{
    const unsigned char* p = b.getConstPtr();
    // A null pointer gives an empty vector rather than building a range from null.
    return p ? ByteVector(p, p + b.getLength()) : ByteVector();
}

struct Span
{
    uint32_t address;
    uint32_t length;
};

// An expected chunk: bytes at device addresses newFrom..newTo come from the new data, the others
// are old (newFrom > newTo: none new).
struct Expected
{
    uint32_t address;
    uint32_t length;
    uint32_t newFrom;
    uint32_t newTo;
};

// Checks address and length, then each byte against the old/new split. For {0x10, 8, 0x12, 0x13},
// offsets 2 and 3 must read 0x12 and 0x13 and the other six must read kOld.
void expectChunk(const KuMemChunk& chunk, const Expected& e)
{
    EXPECT_EQ(chunk.getAddress(), e.address);
    // ASSERT rather than EXPECT, so the loop never indexes past a chunk of the wrong length.
    ASSERT_EQ(chunk.getLength(), e.length);
    for (uint32_t i = 0; i < e.length; ++i) {
        const uint32_t a = e.address + i;
        const unsigned char want =
            a >= e.newFrom && a <= e.newTo ? static_cast<unsigned char>(a) : kOld;
        // std::as_const picks the const subscript, so reading the chunk under test cannot change
        // it.
        EXPECT_EQ(std::as_const(chunk)[i], want) << "at address 0x" << std::hex << a;
    }
}

// The fill character is set on the stream before the chunk is written; the dump uses it to pad the
// address column.
std::string dump(const KuMemChunk& chunk, char fill = ' ')
{
    std::ostringstream os;
    os << std::setfill(fill) << chunk;
    return os.str();
}

} // namespace

TEST(KuMemChunk, ChunkIsAViewWithAnAddress)
{
    Bytes data = newData(0, 8);
    KuMemChunk chunk(data, 0x100);
    EXPECT_TRUE(chunk.sharesDataspace(data));
    EXPECT_EQ(chunk.getAddress(), 0x100u);

    // A range taken from a chunk adds its offset to the address: 0x100 + 2 gives 0x102.
    const KuMemChunk part = chunk.getRange(2, 4);
    EXPECT_EQ(part.getAddress(), 0x102u);
    EXPECT_EQ(contents(part), (ByteVector{2, 3, 4, 5}));
    EXPECT_FALSE(part.isModifyingRange());

    // Writing through the window changes chunk but not data. chunk stops sharing data's storage
    // when the modifying range is taken.
    KuMemChunk window = chunk.getModifyingRange(4, KuMemChunk::kToEnd);
    EXPECT_EQ(window.getAddress(), 0x104u);
    EXPECT_TRUE(window.isModifyingRange());
    window[0] = 0xEE;
    EXPECT_EQ(std::as_const(chunk)[4], 0xEE); // chunk was detached from data first
    EXPECT_EQ(std::as_const(data)[4], 4);

    // Copies keep the mode; assignment follows the buffer rules, then takes the address.
    KuMemChunk copy(window);
    EXPECT_TRUE(copy.isModifyingRange());
    KuMemChunk plain;
    plain = part;
    EXPECT_EQ(plain.getAddress(), 0x102u);
    EXPECT_TRUE(plain.sharesDataspace(part));
    // Assigning to a modifying chunk copies newData's bytes 00 01 02 03 into chunk at offset 4, so
    // chunk[4] becomes 0x00 and the window takes the new address.
    window = newData(0x500, 4); // modifying: copies the bytes in, then the address
    EXPECT_EQ(window.getAddress(), 0x500u);
    EXPECT_EQ(std::as_const(chunk)[4], 0x00);
    // Ordering puts the lower address first even when that chunk is longer.
    EXPECT_TRUE(newData(0, 2) < newData(1, 1));
}

TEST(KuMemChunk, ChunksPastTheAddressSpaceAreRefused)
{
    // 0xFFFFFFF0 + 16 reaches exactly 2^32, so the last byte is 0xFFFFFFFF; one more byte would
    // need address 0x100000000.
    EXPECT_NO_THROW(KuMemChunk(Bytes(16), 0xFFFFFFF0u)); // last byte at 0xFFFFFFFF
    EXPECT_NO_THROW(KuMemChunk(Bytes(), 0xFFFFFFFFu));   // covers no address
    try {
        KuMemChunk(Bytes(17), 0xFFFFFFF0u);
        FAIL() << "no exception";
    } catch (const KxMemChunkError& e) {
        EXPECT_STREQ(e.what(),
                     "KuMemChunk::KuMemChunk chunk ends beyond the 32-bit address space");
    }
    KuMemChunk chunk(Bytes(2), 0);
    // A refused setAddress leaves the old address in place.
    EXPECT_THROW(chunk.setAddress(0xFFFFFFFFu), KxMemChunkError);
    EXPECT_EQ(chunk.getAddress(), 0u);

    // A chunk grown in place after construction is refused by the list.
    KuMemChunk grown(Bytes(1), 0xFFFFFFFFu);
    // setLength is not checked against the address space, so the list must check on insert and
    // append.
    grown.setLength(2);
    KuMemChunkList list;
    EXPECT_THROW(list.insert(grown), KxMemChunkError);
    EXPECT_THROW(list.append(grown), KxMemChunkError);
    EXPECT_TRUE(list.empty());
}

TEST(KuMemChunk, HexDump)
{
    // 4 bytes at 0x1E: the first line starts at 0x10 with 14 blank positions.
    KuMemChunk chunk(newData(0xA0, 4), 0x1E);
    // Rows start at multiples of 0x10: 0x1E rounds down to 0x10, and the 0x1E - 0x10 = 14 empty
    // positions take three characters each. The address column is eight wide, and a partial last
    // row keeps a trailing space.
    const std::string expected = "<KuMemChunk:0x1e>\n"
                                 "      10: " + std::string(14 * 3, ' ') + "a0 a1\n"
                                 "      20: a2 a3 \n"
                                 "</KuMemChunk>";
    EXPECT_EQ(dump(chunk), expected);

    // A whole line, groups of four separated by "|", padded with the caller's fill character.
    EXPECT_EQ(dump(KuMemChunk(newData(0, 16), 0x20), '0'),
              "<KuMemChunk:0x20>\n"
              "00000020: 00 01 02 03|04 05 06 07|08 09 0a 0b|0c 0d 0e 0f\n"
              "</KuMemChunk>");
    EXPECT_EQ(dump(KuMemChunk(Bytes(), 0x10)), "<KuMemChunk:0x10>\n</KuMemChunk>");

    // Back to decimal afterwards.
    std::ostringstream os;
    // The 10 must print in decimal, so the dump restores the stream's number base.
    os << KuMemChunk(Bytes(), 0x10) << 10;
    EXPECT_EQ(os.str(), "<KuMemChunk:0x10>\n</KuMemChunk>10");
}

struct InsertCase
{
    const char* name;
    std::vector<Span> existing;
    Span inserted;
    std::vector<Expected> result;
};

TEST(KuMemChunkList, InsertOverlapTable)
{
    // Existing chunks keep their position and take the overlapping new bytes. Parts of the new
    // data that no chunk covers are appended in address order: inserting 0x00..0x2F over
    // 0x10..0x1F appends 0x00..0x0F and then 0x20..0x2F. newFrom 1 with newTo 0 means every byte
    // stays old.
    const InsertCase cases[] = {
        {"within an existing chunk", {{0x00, 0x20}}, {0x10, 4}, {{0x00, 0x20, 0x10, 0x13}}},
        {"over the start of one",
         {{0x10, 0x10}},
         {0x08, 0x10},
         {{0x10, 0x10, 0x10, 0x17}, {0x08, 8, 0x08, 0x0F}}},
        {"over the end of one",
         {{0x10, 0x10}},
         {0x18, 0x10},
         {{0x10, 0x10, 0x18, 0x1F}, {0x20, 8, 0x20, 0x27}}},
        {"around one",
         {{0x10, 0x10}},
         {0x00, 0x30},
         {{0x10, 0x10, 0x10, 0x1F}, {0x00, 0x10, 0x00, 0x0F}, {0x20, 0x10, 0x20, 0x2F}}},
        {"exactly one", {{0x10, 0x10}}, {0x10, 0x10}, {{0x10, 0x10, 0x10, 0x1F}}},
        {"no overlap",
         {{0x00, 0x10}},
         {0x10, 0x10},
         {{0x00, 0x10, 1, 0}, {0x10, 0x10, 0x10, 0x1F}}},
        {"bridging two",
         {{0x00, 0x10}, {0x20, 0x10}},
         {0x08, 0x20},
         {{0x00, 0x10, 0x08, 0x0F}, {0x20, 0x10, 0x20, 0x27}, {0x10, 0x10, 0x10, 0x1F}}},
        {"around two with gaps",
         {{0x10, 4}, {0x18, 4}},
         {0x10, 0x10},
         {{0x10, 4, 0x10, 0x13}, {0x18, 4, 0x18, 0x1B}, {0x14, 4, 0x14, 0x17}, {0x1C, 4, 0x1C, 0x1F}}},
        {"empty chunks are skipped",
         {{0x10, 0}, {0x10, 0x10}},
         {0x10, 4},
         {{0x10, 0, 1, 0}, {0x10, 0x10, 0x10, 0x13}}},
        {"an empty chunk adds nothing", {{0x10, 0x10}}, {0x14, 0}, {{0x10, 0x10, 1, 0}}},
        {"at the top of the address space",
         {{0xFFFFFFF0u, 0x10}},
         {0xFFFFFFF8u, 8},
         {{0xFFFFFFF0u, 0x10, 0xFFFFFFF8u, 0xFFFFFFFFu}}},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.name);
        KuMemChunkList list;
        for (const Span& s : c.existing)
            list.append(oldData(s.address, s.length));
        // Each case starts from a fresh list, so no result depends on an earlier case.
        list.insert(newData(c.inserted.address, c.inserted.length));
        ASSERT_EQ(list.size(), c.result.size());
        auto it = list.begin();
        for (const Expected& e : c.result)
            expectChunk(*it++, e);
        // A list built without overlaps stays without them.
        EXPECT_FALSE(list.hasOverlaps());
    }
}

TEST(KuMemChunkList, InsertLeavesSharedStorageAloneUnlessModifying)
{
    // A plain chunk sharing its storage with another buffer gets storage of its own first.
    Bytes other(8, kOld);
    KuMemChunkList list;
    list.append(KuMemChunk(other, 0x10));
    // The appended chunk shares other's storage. The insert must give it storage of its own before
    // writing, or other would change too.
    list.insert(newData(0x12, 2));
    EXPECT_EQ(contents(other), ByteVector(8, kOld));
    expectChunk(list.front(), {0x10, 8, 0x12, 0x13});

    // A modifying chunk writes through to the buffer it was taken from, in every overlap case.
    Bytes target(0x20, kOld);
    KuMemChunkList windows;
    // Both windows write into target. The first starts at offset 0 for address 0x100 and the
    // second at offset 0x10 for address 0x110, so address a maps to target[a - 0x100].
    windows.append(KuMemChunk(target.getModifyingRange(0x00, 8), 0x100)); // 0x100..0x107
    windows.append(KuMemChunk(target.getModifyingRange(0x10, 4), 0x110)); // 0x110..0x113
    windows.insert(newData(0x104, 2));  // within
    windows.insert(newData(0x106, 4));  // over the end of the first
    windows.insert(newData(0x10E, 4));  // over the start of the second
    windows.insert(newData(0x110, 2));  // within again
    ByteVector want(0x20, kOld);
    for (uint32_t a : {0x104, 0x105, 0x106, 0x107, 0x110, 0x111})
        want[a - 0x100] = static_cast<unsigned char>(a);
    EXPECT_EQ(contents(target), want);
    // Two windows plus the uncovered pieces 0x108..0x109 and 0x10E..0x10F. Uncovered bytes never
    // go into target.
    EXPECT_EQ(windows.size(), 4u); // 0x108..0x109 and 0x10E..0x10F appended

    // A modifying chunk lying within new data receives those bytes.
    Bytes second(4, kOld);
    KuMemChunkList around;
    around.append(KuMemChunk(second.makeModifying(), 0x200));
    // The new data 0x1FE..0x205 covers the whole window 0x200..0x203, so the window receives bytes
    // 00 01 02 03.
    around.insert(newData(0x1FE, 8));
    EXPECT_EQ(contents(second), (ByteVector{0x00, 0x01, 0x02, 0x03}));
}

TEST(KuMemChunkList, ConstructionFromAChunk)
{
    const KuMemChunk chunk = newData(0x100, 40);
    // 40 bytes cut at 16 give pieces of 16, 16 and 8. Each piece is a plain view of the chunk's
    // storage, with its address advanced by its offset.
    const KuMemChunkList pieces(chunk, 16);
    ASSERT_EQ(pieces.size(), 3u);
    const Span want[] = {{0x100, 16}, {0x110, 16}, {0x120, 8}};
    auto it = pieces.begin();
    for (const Span& s : want) {
        EXPECT_EQ(it->getAddress(), s.address);
        EXPECT_EQ(it->getLength(), s.length);
        EXPECT_TRUE(it->sharesDataspace(chunk));
        EXPECT_FALSE(it->isModifyingRange());
        EXPECT_EQ(std::as_const(*it)[0], static_cast<unsigned char>(s.address));
        ++it;
    }
    EXPECT_EQ(pieces.getTotalLength(), 40u);
    // A limit of 0 means no cutting, and an empty chunk yields no pieces at all.
    EXPECT_EQ(KuMemChunkList(chunk, 0).size(), 1u); // no limit
    EXPECT_TRUE(KuMemChunkList(KuMemChunk(), 16).empty());

    // Modifying pieces fill the chunk in place.
    Bytes target(32, static_cast<unsigned char>(0));
    KuMemChunk window(target.makeModifying(), 0);
    // The third argument makes each piece a modifying range, so setRange on a block fills target
    // in place.
    KuMemChunkList blocks(window, 8, true);
    ASSERT_EQ(blocks.size(), 4u);
    for (KuMemChunk& block : blocks) {
        EXPECT_TRUE(block.isModifyingRange());
        block.setRange(0, newData(block.getAddress(), 8));
    }
    EXPECT_EQ(contents(target), contents(newData(0, 32)));
}

TEST(KuMemChunkList, AppendSortAndAssign)
{
    KuMemChunkList a;
    a.append(oldData(0x20, 1));
    a.append(newData(0x10, 2));
    a.append(oldData(0x10, 3));
    KuMemChunkList b;
    b.append(newData(0x00, 4));
    // appendList moves b's chunks into a and leaves b empty; the total is 1 + 2 + 3 + 4 = 10.
    a.appendList(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a.getTotalLength(), 10u);

    // The sort is stable: the two chunks at 0x10 keep their append order, length 2 before length
    // 3.
    a.sortByAddress();
    std::vector<std::pair<uint32_t, uint32_t>> order;
    for (const KuMemChunk& c : a)
        order.emplace_back(c.getAddress(), c.getLength());
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {0x00, 4}, {0x10, 2}, {0x10, 3}, {0x20, 1}})); // stable

    // Assigning a list replaces its modifying chunks instead of writing into them.
    Bytes target(4, kOld);
    KuMemChunkList windows;
    windows.append(KuMemChunk(target.makeModifying(), 0));
    // The list is replaced rather than written through, so target keeps its old bytes.
    windows = a;
    EXPECT_EQ(contents(target), ByteVector(4, kOld));
    EXPECT_EQ(windows.size(), 4u);

    KuMemChunkList all;
    all.append(oldData(0x00, 8));
    // b = a returns b, which again holds a's four sorted chunks; insertAll inserts them one by one
    // in that order.
    all.insertAll(b = a); // b holds a's chunks again
    // 0x00..0x03 written into the first chunk; 0x10..0x11 appended; 0x10..0x12 covers it, so it
    // takes the new bytes and 0x12 follows; then 0x20.
    order.clear();
    for (const KuMemChunk& c : all)
        order.emplace_back(c.getAddress(), c.getLength());
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {0x00, 8}, {0x10, 2}, {0x12, 1}, {0x20, 1}}));
    // Old data would read kOld, so 0x00 shows the first chunk took bytes from newData(0, 4).
    EXPECT_EQ(std::as_const(all.front())[0], 0x00);
}

TEST(KuMemChunkList, InsertAllIntoItself)
{
    KuMemChunkList list;
    list.append(newData(0x00, 4));
    list.append(newData(0x10, 4));
    // Each chunk overlaps only itself, so inserting the list into itself adds no chunk and keeps
    // the bytes.
    list.insertAll(list);
    ASSERT_EQ(list.size(), 2u);
    expectChunk(list.front(), {0x00, 4, 0x00, 0x03});
}

TEST(KuMemChunkList, NormalizeMergesAndCuts)
{
    {
        SCOPED_TRACE("contiguous runs up to the maximum");
        KuMemChunkList list;
        for (uint32_t a : {0x00u, 0x08u, 0x10u})
            list.append(newData(a, 8));
        const Bytes first = list.front();
        // Three contiguous 8-byte chunks with a maximum of 16: the first two merge, and the third
        // cannot join without exceeding 16.
        list.normalize(16, true);
        ASSERT_EQ(list.size(), 2u);
        expectChunk(list.front(), {0x00, 16, 0x00, 0x0F});
        expectChunk(list.back(), {0x10, 8, 0x10, 0x17});
        // The merged chunk gets new storage owned only by the list, hence a reference count of 1.
        EXPECT_FALSE(list.front().sharesDataspace(first)); // merged into storage of its own
        EXPECT_EQ(list.front().getDataspaceRefCount(), 1u);
    }
    {
        SCOPED_TRACE("a long chunk is cut");
        KuMemChunkList list;
        list.append(newData(0x100, 40));
        list.normalize(16, false);
        ASSERT_EQ(list.size(), 3u);
        auto it = list.begin();
        expectChunk(*it++, {0x100, 16, 0x100, 0x10F});
        expectChunk(*it++, {0x110, 16, 0x110, 0x11F});
        expectChunk(*it++, {0x120, 8, 0x120, 0x127});
        // Cutting makes views of one buffer instead of copying.
        EXPECT_TRUE(list.front().sharesDataspace(list.back())); // views, no copy
    }
    {
        SCOPED_TRACE("no limit: runs merged, empty chunks removed");
        KuMemChunkList list;
        list.append(KuMemChunk(Bytes(), 0x40));
        list.append(newData(0x00, 8));
        list.append(newData(0x08, 8));
        list.append(KuMemChunk(Bytes(), 0x10));
        list.append(newData(0x20, 4));
        // Empty chunks are dropped even when their address falls inside a run, as with 0x10 here.
        list.normalize(0, false);
        ASSERT_EQ(list.size(), 2u);
        expectChunk(list.front(), {0x00, 16, 0x00, 0x0F});
        expectChunk(list.back(), {0x20, 4, 0x20, 0x23});
    }
    {
        SCOPED_TRACE("a chunk that does not fit is shortened and visited again");
        KuMemChunkList list;
        list.append(newData(0x00, 8));
        list.append(newData(0x08, 40));
        // The 40-byte chunk gives 8 bytes to fill the first chunk to 16. Its shortened remainder,
        // 0x10..0x2F, is then cut into two pieces of 16.
        list.normalize(16, false);
        ASSERT_EQ(list.size(), 3u);
        auto it = list.begin();
        expectChunk(*it++, {0x00, 16, 0x00, 0x0F});
        expectChunk(*it++, {0x10, 16, 0x10, 0x1F});
        expectChunk(*it++, {0x20, 16, 0x20, 0x2F});
    }
    {
        SCOPED_TRACE("sorting first");
        KuMemChunkList unsorted;
        unsorted.append(newData(0x08, 8));
        unsorted.append(newData(0x00, 8));
        KuMemChunkList sorted(unsorted);
        unsorted.normalize(0, false);
        // Without sorting, only a chunk starting where the previous one ends is merged; 0x00 comes
        // after 0x08 here.
        EXPECT_EQ(unsorted.size(), 2u); // 0x00 does not start where 0x08 ends
        sorted.normalize(0, true);
        ASSERT_EQ(sorted.size(), 1u);
        expectChunk(sorted.front(), {0x00, 16, 0x00, 0x0F});
    }
}

TEST(KuMemChunkList, OverlapTest)
{
    const struct
    {
        std::vector<Span> chunks;
        bool overlaps;
    } cases[] = {
        {{{0x00, 16}, {0x10, 16}}, false},
        {{{0x00, 16}, {0x0F, 16}}, true},
        {{{0x10, 16}, {0x00, 17}}, true}, // found in address order
        {{{0x00, 16}, {0x08, 0}}, false}, // an empty chunk covers no address
        {{{0xFFFFFFF0u, 16}, {0x00, 4}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        KuMemChunkList list;
        for (const Span& s : c.chunks)
            list.append(oldData(s.address, s.length));
        EXPECT_EQ(list.hasOverlaps(), c.overlaps);
        if (!c.chunks.empty()) {
            // hasOverlaps leaves the list in its append order.
            EXPECT_EQ(list.front().getAddress(), c.chunks.front().address); // not sorted
        }
    }
}
