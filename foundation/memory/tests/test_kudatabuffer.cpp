/*
 * Tests KuDataBuffer, a buffer of elements over a shared reference-counted dataspace, mostly
 * through small byte and word buffers. Plain copies and plain ranges share storage until one of
 * them writes, and then the writer copies first. Modifying ranges write through to the storage
 * they view, and a plain holder that shares with them copies away when it writes. The tests also
 * pin down where storage comes from and goes back to, the static empty storage, range bounds with
 * their exact error texts, resizing, reinterpretation between element types, and the text form
 * read from and written to streams.
 */
#include "foundation/memory/kudatabuffer.h"
#include "foundation/memory/tests/recordingallocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = KuDataBuffer<unsigned char>;
using ByteVector = std::vector<unsigned char>;

// The bytes are copied in through the length-and-pointer constructor.
Bytes makeBytes(const ByteVector& v)
{
    return Bytes(uint32_t(v.size()), v.data());
}

// Read through the const path, which never detaches.
template <typename T>
std::vector<T> contents(const KuDataBuffer<T>& b)
{
    // getConstPtr is null for an empty buffer, so the check gives an empty vector instead of a
    // range built on null.
    const T* p = b.getConstPtr();
    return p ? std::vector<T>(p, p + b.getLength()) : std::vector<T>();
}

// Element i holds first+i, wrapping past 255; for example counting(20, 0xF0) runs F0 to FF and
// then 00 to 03.
Bytes counting(uint32_t n, unsigned char first = 0)
{
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// Stand-in for the USB layer's 2-byte FPGA command token: {command, parameter} or a data word.
union FpgaToken
{
    struct
    {
        uint8_t command;
        uint8_t parameter;
    } cmd;
    uint16_t word;
};
// An element size of 2 lets one token map to exactly two bytes or one 16-bit word when
// reinterpreted below.
static_assert(sizeof(FpgaToken) == 2);

// Returns the message of a KxDataBufferError thrown by f, or a fixed marker when none is thrown,
// so tests can compare whole error texts. Other exceptions pass through.
std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KxDataBufferError& e) {
        return e.what();
    }
    return "<no KxDataBufferError>";
}

} // namespace

TEST(KuDataBuffer, Constructions)
{
    // A default buffer has no pointer on either access path, one reference and no allocator.
    Bytes empty;
    EXPECT_EQ(empty.getLength(), 0u);
    EXPECT_EQ(empty.getOffset(), 0u);
    EXPECT_EQ(empty.getConstPtr(), nullptr);
    EXPECT_EQ(empty.getPtr(), nullptr);
    EXPECT_FALSE(empty.isModifyingRange());
    EXPECT_EQ(empty.getDataspaceRefCount(), 1u);
    EXPECT_EQ(empty.getAllocator(), nullptr);

    EXPECT_EQ(contents(Bytes(3, static_cast<unsigned char>(7))), (ByteVector{7, 7, 7}));
    const unsigned char src[] = {1, 2, 3};
    EXPECT_EQ(contents(Bytes(3, src)), (ByteVector{1, 2, 3}));
    // A null source with a length still gives that length; only the length is asserted.
    EXPECT_EQ(Bytes(3, static_cast<const unsigned char*>(nullptr)).getLength(), 3u);
    const Bytes one(static_cast<unsigned char>(0x5A));
    EXPECT_EQ(contents(one), ByteVector{0x5A});
    EXPECT_EQ(one.getElementSize(), 1u);
    EXPECT_EQ(KuDataBuffer<uint16_t>(2).getElementSize(), 2u);
}

// Empty buffers of the general heap share one static empty dataspace: making, copying, clearing
// and dropping them allocates nothing, and it counts no references, so that views of it on
// different threads never touch a shared count.
TEST(KuDataBuffer, EmptyBuffersOfTheHeapShareTheStaticEmptyStorage)
{
    const Bytes a;
    const Bytes b(0);
    EXPECT_TRUE(a.sharesDataspace(b));
    {
        // 100 copies still leave the count at 1, because the static empty storage counts no
        // references.
        std::vector<Bytes> copies(100, a);
        EXPECT_TRUE(copies.back().sharesDataspace(b));
        EXPECT_EQ(a.getDataspaceRefCount(), 1u);
    }
    EXPECT_EQ(a.getDataspaceRefCount(), 1u);

    // Growing leaves the others empty; clearing and detaching return to the shared storage.
    Bytes grown;
    // Growing with a fill value moves the buffer into new storage of 3 bytes, all 0x7E.
    grown.setLength(3, 0x7E);
    EXPECT_FALSE(grown.sharesDataspace(a));
    EXPECT_EQ(contents(grown), (ByteVector{0x7E, 0x7E, 0x7E}));
    EXPECT_EQ(a.getLength(), 0u);
    EXPECT_EQ(a.getConstPtr(), nullptr);
    grown.clear();
    EXPECT_TRUE(grown.sharesDataspace(a));
    Bytes root = counting(4);
    // This is an empty view at the end of a four-byte buffer. makeUnique puts it on the static
    // storage and drops its reference, which leaves root with one.
    Bytes emptyView = root.getRange(4, 0);
    emptyView.makeUnique();
    EXPECT_TRUE(emptyView.sharesDataspace(a));
    EXPECT_EQ(root.getDataspaceRefCount(), 1u);

    // A modifying range released by an empty buffer, or cleared, ends on it too, plain.
    Bytes range = root.getModifyingRange(1, 2);
    range = a;
    EXPECT_FALSE(range.isModifyingRange());
    EXPECT_TRUE(range.sharesDataspace(a));
    Bytes cleared = root.getModifyingRange(0, 2);
    // Length 0 is the one length a modifying range may take. It detaches the range without
    // touching root's bytes.
    cleared.setLength(0);
    EXPECT_TRUE(cleared.sharesDataspace(a));
    EXPECT_EQ(contents(root), (ByteVector{0, 1, 2, 3}));

    // A modifying view of it can write nothing: nothing reaches the other empty buffers.
    Bytes empty;
    // This is a modifying range of length 0 on the static storage. A write of any nonzero length
    // must fail, or it would reach every empty buffer.
    Bytes through = empty.getModifyingRange(0, 0);
    EXPECT_TRUE(through.isModifyingRange());
    EXPECT_EQ(through.getAvailableLength(), 0u);
    // Assignment into a modifying range needs equal lengths, so one byte into zero is refused.
    EXPECT_EQ(errorText([&] { through = makeBytes({1}); }), "KuDataBuffer::operator=: length mismatch.");
    EXPECT_THROW(through.setActualLength(1), KxDataBufferError);
    EXPECT_EQ(b.getLength(), 0u);

    // Empty storage of an allocator stays its own: the buffer keeps its allocator.
    RecordingAllocator allocator;
    // Two bytes from the recorder, then shrunk to 0: the buffer keeps the recorder and its own
    // dataspace instead of moving to the static one.
    Bytes owned(2, &allocator);
    owned.setLength(0);
    EXPECT_EQ(owned.getAllocator(), &allocator);
    EXPECT_FALSE(owned.sharesDataspace(a));
    Bytes moved;
    // Setting an allocator on an empty heap buffer gives it an empty dataspace of that allocator.
    moved.setAllocator(&allocator);
    EXPECT_EQ(moved.getAllocator(), &allocator);
    EXPECT_FALSE(moved.sharesDataspace(a));
}

TEST(KuDataBuffer, StorageComesFromAndGoesBackToTheAllocator)
{
    RecordingAllocator allocator;
    {
        // Ten 16-bit elements ask for 20 bytes.
        KuDataBuffer<uint16_t> words(10, &allocator);
        EXPECT_EQ(allocator.allocations, std::vector<uint32_t>{20});
        EXPECT_EQ(words.getAllocator(), &allocator);
        KuDataBuffer<uint16_t> copy(words);
        // The write detaches the copy, and its new block comes from the source's allocator, hence
        // a second 20.
        copy[0] = 1; // the detached copy takes its storage from the same allocator
        EXPECT_EQ(allocator.allocations, (std::vector<uint32_t>{20, 20}));
        EXPECT_EQ(allocator.deallocations.size(), 0u);
    }
    // Both blocks go back once both buffers leave the scope.
    EXPECT_EQ(allocator.deallocations, (std::vector<uint32_t>{20, 20}));
    EXPECT_TRUE(allocator.outstanding.empty());
}

TEST(KuDataBuffer, AllocatorWithoutMemoryThrowsBadAlloc)
{
    RecordingAllocator allocator;
    allocator.failing = true;
    // A null from the allocator comes out as std::bad_alloc, from the sized constructor and from
    // the fill constructor.
    EXPECT_THROW(Bytes(16, &allocator), std::bad_alloc);
    EXPECT_THROW(Bytes(16, static_cast<unsigned char>(1), &allocator), std::bad_alloc);
    Bytes b = counting(4);
    // setAllocator copies into a block of the new allocator; when that fails, the buffer keeps its
    // old storage and bytes.
    EXPECT_THROW(b.setAllocator(&allocator), std::bad_alloc);
    EXPECT_EQ(contents(b), (ByteVector{0, 1, 2, 3})); // unchanged
    // An empty dataspace needs no storage and never asks.
    Bytes none(0, &allocator);
    EXPECT_EQ(none.getAllocator(), &allocator);
    // The three entries are the failed requests of the two constructors and of setAllocator; the
    // zero-length buffer added none.
    EXPECT_EQ(allocator.allocations.size(), 2u + 1u);
}

TEST(KuDataBuffer, StorageBeyond32BitsIsRefused)
{
    RecordingAllocator allocator;
    // 0x40000000 four-byte elements make 2^32 bytes, one more than a 32-bit size holds, so
    // bad_alloc comes before the allocator is asked.
    EXPECT_THROW(KuDataBuffer<uint32_t>(0x40000000u, &allocator), std::bad_alloc);
    EXPECT_TRUE(allocator.allocations.empty()); // refused before asking
}

TEST(KuDataBuffer, WriteThroughACopyCopiesFirst)
{
    Bytes a = counting(8);
    Bytes b(a);
    EXPECT_TRUE(a.sharesDataspace(b));
    EXPECT_EQ(a.getDataspaceRefCount(), 2u);
    // Writing through operator[] on a shared buffer copies first: b gets new storage and a drops
    // to one reference.
    b[2] = 0xEE;
    EXPECT_FALSE(a.sharesDataspace(b));
    EXPECT_EQ(a.getDataspaceRefCount(), 1u);
    EXPECT_EQ(b.getDataspaceRefCount(), 1u);
    EXPECT_EQ(contents(a), (ByteVector{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(contents(b), (ByteVector{0, 1, 0xEE, 3, 4, 5, 6, 7}));
    // The sole owner writes in place.
    const unsigned char* before = a.getConstPtr();
    // As sole owner, a writes in place, so its pointer does not change.
    a[0] = 9;
    EXPECT_EQ(a.getConstPtr(), before);
}

TEST(KuDataBuffer, ConstAccessNeverCopies)
{
    Bytes a = counting(4);
    const Bytes b(a);
    // std::as_const selects the const operator[], which reads without detaching.
    EXPECT_EQ(std::as_const(b)[3], 3);
    EXPECT_EQ(b.getConstPtr(), a.getConstPtr());
    EXPECT_TRUE(a.sharesDataspace(b));
}

TEST(KuDataBuffer, GetPtrDetachesOnceThenWritesInPlace)
{
    Bytes a = counting(4);
    Bytes b(a);
    // getPtr detaches b at once, before any write. The second call returns the same pointer
    // because b is by then the sole owner.
    unsigned char* p = b.getPtr();
    EXPECT_FALSE(a.sharesDataspace(b));
    p[0] = 0x40;
    p[3] = 0x43;
    EXPECT_EQ(b.getPtr(), p);
    EXPECT_EQ(contents(b), (ByteVector{0x40, 1, 2, 0x43}));
    EXPECT_EQ(contents(a), (ByteVector{0, 1, 2, 3}));
}

TEST(KuDataBuffer, PlainBufferSharingOnlyWithModifyingRangesWritesInPlace)
{
    Bytes a = counting(8);
    Bytes range = a.getModifyingRange(2, 4);
    // root shares its storage only with a modifying range, so the write lands in place and the
    // range sees it.
    a[3] = 0xAA;
    EXPECT_TRUE(a.sharesDataspace(range));
    EXPECT_EQ(contents(range), (ByteVector{2, 0xAA, 4, 5}));
}

TEST(KuDataBuffer, ModifyingRangeWritesThroughAndPlainCopiesKeepTheirBytes)
{
    Bytes buffer = counting(16);
    const Bytes before(buffer); // plain copy taken before the range
    // Taking a modifying range first detaches buffer from its plain copy, so writes through the
    // range never reach before.
    Bytes range = buffer.getModifyingRange(4, 4);
    EXPECT_TRUE(range.isModifyingRange());
    EXPECT_FALSE(buffer.sharesDataspace(before)); // detached when the range was taken
    for (uint32_t i = 0; i < 4; ++i)
        range[i] = static_cast<unsigned char>(0xF0 + i);
    EXPECT_EQ(contents(buffer),
              (ByteVector{0, 1, 2, 3, 0xF0, 0xF1, 0xF2, 0xF3, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(contents(before), contents(counting(16)));
}

TEST(KuDataBuffer, RangesOfRanges)
{
    Bytes root = counting(16);
    Bytes outer = root.getModifyingRange(4, 8);           // elements 4..11
    Bytes inner = outer.getModifyingRange(2, 3);          // elements 6..8
    // Offsets add up in root's storage: 4 + 2 = 6.
    EXPECT_EQ(inner.getOffset(), 6u);
    inner[0] = 0xA6;
    // Index 2 of inner is root element 6 + 2 = 8.
    inner.setRange(2, makeBytes({0xA8}));
    EXPECT_EQ(std::as_const(root)[6], 0xA6);
    EXPECT_EQ(std::as_const(root)[8], 0xA8);
    EXPECT_EQ(std::as_const(outer)[2], 0xA6);

    // A plain range of a modifying range is plain: writing into it detaches it.
    Bytes plain = outer.getRange(1, 2); // elements 5..6
    EXPECT_FALSE(plain.isModifyingRange());
    EXPECT_EQ(contents(plain), (ByteVector{5, 0xA6}));
    plain[0] = 0x55;
    EXPECT_FALSE(plain.sharesDataspace(root));
    EXPECT_EQ(std::as_const(root)[5], 5);
    // The detached copy holds only its two elements, so its offset starts again at 0.
    EXPECT_EQ(plain.getOffset(), 0u);

    // A plain range of a plain range shares the root until written.
    Bytes view = root.getRange(2, 10).getRange(3, 4); // elements 5..8
    // Plain range offsets add up: 2 + 3 = 5, and length 4 covers elements 5 to 8.
    EXPECT_EQ(view.getOffset(), 5u);
    EXPECT_TRUE(view.sharesDataspace(root));
    EXPECT_EQ(contents(view), (ByteVector{5, 0xA6, 7, 0xA8}));
}

TEST(KuDataBuffer, CopiesKeepTheirMode)
{
    Bytes root = counting(8);
    Bytes range = root.getModifyingRange(0, 4);
    Bytes copy(range);
    EXPECT_TRUE(copy.isModifyingRange());
    copy[1] = 0x11; // writes through like the range itself
    EXPECT_EQ(std::as_const(root)[1], 0x11);

    // The plain view of the range shares root's storage at the range's offset, 0.
    Bytes plainView = range.getPlainView();
    EXPECT_FALSE(plainView.isModifyingRange());
    EXPECT_TRUE(plainView.sharesDataspace(root));
    EXPECT_EQ(plainView.getOffset(), 0u);

    // Assigning a modifying range to a plain buffer makes it a modifying range on that storage.
    Bytes target = counting(3);
    target = range;
    EXPECT_TRUE(target.isModifyingRange());
    target[0] = 0x22;
    EXPECT_EQ(std::as_const(root)[0], 0x22);

    // Two plain views of the root now count two plain references: a write copies.
    EXPECT_EQ(root.getDataspaceRefCount(), 5u);
    // The five references are root, range, copy, plainView and target, and two of them are plain.
    // Because of the second plain one, root's write copies root away from the modifying ranges.
    root[7] = 0x77;
    EXPECT_FALSE(root.sharesDataspace(range));
    range[2] = 0x33; // the link is over: the root no longer sees it
    EXPECT_EQ(std::as_const(root)[2], 2);

    // makeModifying gives a modifying range over all 8 elements of root's current storage.
    Bytes whole = root.makeModifying();
    EXPECT_TRUE(whole.isModifyingRange());
    EXPECT_EQ(whole.getLength(), 8u);
    whole[3] = 0x99;
    EXPECT_EQ(std::as_const(root)[3], 0x99);
}

TEST(KuDataBuffer, MakeModifyingDetachesASharedPlainBuffer)
{
    Bytes a = counting(4);
    Bytes b(a);
    // b shares with a, so makeModifying detaches b first; the range writes into b's own copy, and
    // a keeps 0.
    Bytes range = b.makeModifying();
    range[0] = 0xFF;
    EXPECT_EQ(std::as_const(a)[0], 0);
    EXPECT_EQ(std::as_const(b)[0], 0xFF);
}

struct RangeCase
{
    uint32_t offset;
    uint32_t length;
    uint32_t expectedOffset; // when it succeeds
    uint32_t expectedLength;
    const char* error; // text after "<op>: ", or null
};

TEST(KuDataBuffer, RangeBoundsTable)
{
    // A length of 0xFFFFFFFF means up to the end, so offset 3 of 10 gives 7 elements and offset 10
    // gives 0. 0xFFFFFFFE from offset 5 wraps 32 bits and reports overflow, while 5 + 6 = 11 only
    // passes the end and reports bounds. Offset 11 is past the end even with length 0.
    const RangeCase cases[] = {
        {0, 10, 0, 10, nullptr},
        {10, 0, 10, 0, nullptr},
        {11, 0, 0, 0, "out of data buffer bounds."},
        {3, 0xFFFFFFFFu, 3, 7, nullptr},
        {10, 0xFFFFFFFFu, 10, 0, nullptr},
        {5, 0xFFFFFFFEu, 0, 0, "overflow"},
        {5, 6, 0, 0, "out of data buffer bounds."},
        {0xFFFFFFFFu, 1, 0, 0, "out of data buffer bounds."},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        for (bool modifying : {false, true}) {
            Bytes b = counting(10);
            const std::string op = modifying ? "getModifyingRange" : "getRange";
            if (c.error) {
                EXPECT_EQ(errorText([&] {
                              modifying ? b.getModifyingRange(c.offset, c.length)
                                        : b.getRange(c.offset, c.length);
                          }),
                          "KuDataBuffer::" + op + ": " + c.error);
                continue;
            }
            Bytes r = modifying ? b.getModifyingRange(c.offset, c.length)
                                : b.getRange(c.offset, c.length);
            EXPECT_EQ(r.getOffset(), c.expectedOffset);
            EXPECT_EQ(r.getLength(), c.expectedLength);
            EXPECT_EQ(r.isModifyingRange(), modifying);
            if (r.getLength()) {
                // counting stores each index as its value, so the first element equals the offset.
                EXPECT_EQ(std::as_const(r)[0], c.expectedOffset);
            }
        }
    }
}

TEST(KuDataBuffer, SetLengthResizesIntoNewStorage)
{
    RecordingAllocator allocator;
    Bytes b(4, static_cast<unsigned char>(0x11), &allocator);
    b[1] = 0x22;
    const Bytes keep(b);
    // Growing from 4 to 6 copies the four bytes into a 6-byte block and fills the two new ones
    // with 0xFF; keep stays on the old block.
    b.setLength(6, 0xFF);
    EXPECT_EQ(contents(b), (ByteVector{0x11, 0x22, 0x11, 0x11, 0xFF, 0xFF}));
    EXPECT_FALSE(b.sharesDataspace(keep));
    EXPECT_EQ(b.getAllocator(), &allocator);
    EXPECT_EQ(allocator.allocations, (std::vector<uint32_t>{4, 6}));

    Bytes same(b);
    b.setLength(6); // same length: nothing happens
    EXPECT_TRUE(b.sharesDataspace(same));

    b.setLength(2); // shrinking moves too
    EXPECT_EQ(contents(b), (ByteVector{0x11, 0x22}));
    // The capacity follows the new length, 2, because the data moved into a block of that size.
    EXPECT_EQ(b.getAvailableLength(), 2u);
    b.clear();
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_EQ(b.getConstPtr(), nullptr);
}

TEST(KuDataBuffer, SetLengthOnModifyingRange)
{
    Bytes root = counting(8);
    Bytes range = root.getModifyingRange(2, 4);
    // Any nonzero length is refused on a modifying range, and append fails with setLength's text.
    EXPECT_EQ(errorText([&] { range.setLength(5); }),
              "KuDataBuffer::setLength(): cannot be done with modifying ranges.");
    EXPECT_EQ(errorText([&] { range.append(makeBytes({1})); }),
              "KuDataBuffer::setLength(): cannot be done with modifying ranges.");
    EXPECT_EQ(range.getLength(), 4u);
    // Length 0 turns the range plain and empty and releases root's storage, leaving root with one
    // reference.
    range.setLength(0);
    EXPECT_FALSE(range.isModifyingRange());
    EXPECT_EQ(range.getLength(), 0u);
    EXPECT_FALSE(range.sharesDataspace(root));
    EXPECT_EQ(root.getDataspaceRefCount(), 1u);
    EXPECT_EQ(contents(root), contents(counting(8)));
}

TEST(KuDataBuffer, SetActualLengthStaysWithinCapacity)
{
    Bytes b = counting(10);
    const unsigned char* storage = b.getConstPtr();
    // setActualLength returns the capacity, 10, and changes only the visible length. Growing back
    // to 10 shows the old bytes without moving the storage.
    EXPECT_EQ(b.setActualLength(4), 10u);
    EXPECT_EQ(b.getLength(), 4u);
    EXPECT_EQ(b.setActualLength(10), 10u);
    EXPECT_EQ(b.getConstPtr(), storage);
    EXPECT_EQ(contents(b), contents(counting(10)));
    EXPECT_EQ(errorText([&] { b.setActualLength(11); }),
              "KuDataBuffer::setActualLength: out of data buffer bounds.");
    EXPECT_EQ(b.getLength(), 10u);

    // A range sees the capacity from its offset on and keeps its mode.
    Bytes range = b.getModifyingRange(6, 2);
    // A range at offset 6 of 10 elements has 10 - 6 = 4 available, so it grows from 2 to 4 and
    // index 3 reads element 9.
    EXPECT_EQ(range.getAvailableLength(), 4u);
    EXPECT_EQ(range.setActualLength(4), 4u);
    EXPECT_TRUE(range.isModifyingRange());
    EXPECT_EQ(std::as_const(range)[3], 9);
}

TEST(KuDataBuffer, SetAllocatorMovesTheData)
{
    RecordingAllocator first;
    RecordingAllocator second;
    Bytes b(4, static_cast<unsigned char>(3), &first);
    const unsigned char* p = b.getConstPtr();
    b.setAllocator(&first); // sole owner at offset 0 of that allocator: kept
    EXPECT_EQ(b.getConstPtr(), p);
    // With another allocator, the bytes move into a block of second and the old block goes back to
    // first.
    b.setAllocator(&second);
    EXPECT_EQ(b.getAllocator(), &second);
    EXPECT_EQ(second.allocations, std::vector<uint32_t>{4});
    EXPECT_EQ(first.deallocations, std::vector<uint32_t>{4});
    EXPECT_EQ(contents(b), (ByteVector{3, 3, 3, 3}));

    // A modifying range that is the only view becomes plain without a copy.
    Bytes range = b.makeModifying();
    // Dropping b leaves the range as the only holder, so moving to the same allocator needs no
    // copy.
    b = Bytes();
    range.setAllocator(&second);
    EXPECT_FALSE(range.isModifyingRange());
    EXPECT_EQ(second.allocations.size(), 1u);

    // A shared or offset buffer is copied even for the same allocator.
    Bytes part = range.getRange(1, 2);
    // part sits at offset 1 and shares range's storage, so it is copied into a 2-byte block of
    // second.
    part.setAllocator(&second);
    EXPECT_EQ(part.getOffset(), 0u);
    EXPECT_FALSE(part.sharesDataspace(range));
    EXPECT_EQ(second.allocations, (std::vector<uint32_t>{4, 2}));
}

TEST(KuDataBuffer, MakeUnique)
{
    Bytes a = counting(6);
    const unsigned char* p = a.getConstPtr();
    a.makeUnique();
    EXPECT_EQ(a.getConstPtr(), p); // sole owner at offset 0

    Bytes part = a.getRange(2, 3);
    // A plain range at offset 2 is copied into storage of exactly its three bytes.
    part.makeUnique();
    EXPECT_FALSE(part.sharesDataspace(a));
    EXPECT_EQ(part.getOffset(), 0u);
    EXPECT_EQ(part.getAvailableLength(), 3u);
    EXPECT_EQ(contents(part), (ByteVector{2, 3, 4}));

    // A lone modifying range at offset 0 only turns plain.
    Bytes range = a.makeModifying();
    // Dropping a leaves the range as the sole holder at offset 0, so makeUnique only clears its
    // modifying mode and keeps pointer p.
    a = Bytes();
    range.makeUnique();
    EXPECT_FALSE(range.isModifyingRange());
    EXPECT_EQ(range.getConstPtr(), p);
}

TEST(KuDataBuffer, SetRangeDetachesBeforeItsChecks)
{
    Bytes a = counting(4);
    const unsigned char two[] = {0xA, 0xB};
    a.setRange(2, two, 2);
    EXPECT_EQ(contents(a), (ByteVector{0, 1, 0xA, 0xB}));
    a.setRange(4, nullptr, 0); // empty range at the end

    Bytes shared(a);
    // Offset 3 plus two bytes passes the end of 4. Because setRange detaches first, shared is
    // already on its own copy when the error comes.
    EXPECT_EQ(errorText([&] { shared.setRange(3, two, 2); }),
              "KuDataBuffer::setRange: out of data buffer bounds.");
    EXPECT_FALSE(shared.sharesDataspace(a)); // already detached
    // 0xFFFFFFFF bytes from offset 2 wrap the 32-bit end and report overflow instead of bounds.
    EXPECT_EQ(errorText([&] { a.setRange(2, two, 0xFFFFFFFFu); }),
              "KuDataBuffer::setRange: overflow");
    a.setRange(1, Bytes()); // nothing read from an empty buffer
    EXPECT_EQ(contents(a), (ByteVector{0, 1, 0xA, 0xB}));
}

TEST(KuDataBuffer, CopyFrom)
{
    Bytes a = counting(6);
    const Bytes shared(a);
    a.copyFrom(1, makeBytes({0xA, 0xB}));
    EXPECT_EQ(contents(a), (ByteVector{0, 0xA, 0xB, 3, 4, 5}));
    EXPECT_EQ(contents(shared), (ByteVector{0, 1, 2, 3, 4, 5})); // copy on write
    a.copyFrom(6, Bytes());                                     // empty source at the end
    // Source and target share storage, and the result shows the source read as it was before the
    // write: {0, 0xA, 0xB} lands at 2 to 4.
    a.copyFrom(2, a.getRange(0, 3));                            // source on the same storage
    EXPECT_EQ(contents(a), (ByteVector{0, 0xA, 0, 0xA, 0xB, 5}));

    // A modifying range writes through to the bytes it views.
    Bytes whole = counting(4);
    Bytes view = whole.getModifyingRange(1, 2);
    view.copyFrom(0, makeBytes({9, 8}));
    EXPECT_EQ(contents(whole), (ByteVector{0, 9, 8, 3}));

    // A refused copy leaves a shared buffer shared.
    Bytes b = counting(2);
    const Bytes other(b);
    // Two bytes at offset 1 of a 2-byte buffer run over. Unlike setRange, the check comes before
    // any detach, so b still shares.
    EXPECT_THROW(b.copyFrom(1, counting(2)), KxDataBufferError);
    EXPECT_TRUE(b.sharesDataspace(other));
}

TEST(KuDataBuffer, AppendAndConcatenation)
{
    Bytes a = makeBytes({1, 2});
    a.append(makeBytes({3}));
    EXPECT_EQ(contents(a), (ByteVector{1, 2, 3}));
    // Appending a buffer to itself reads the source at its old length.
    a.append(a);
    EXPECT_EQ(contents(a), (ByteVector{1, 2, 3, 1, 2, 3}));
    Bytes empty;
    empty.append(Bytes());
    EXPECT_EQ(empty.getLength(), 0u);

    RecordingAllocator allocator;
    const Bytes x(2, static_cast<unsigned char>(7), &allocator);
    const Bytes sum = x + makeBytes({8, 9});
    EXPECT_EQ(contents(sum), (ByteVector{7, 7, 8, 9}));
    // The sum takes its allocator from the left operand and leaves x unchanged.
    EXPECT_EQ(sum.getAllocator(), &allocator);
    EXPECT_EQ(contents(x), (ByteVector{7, 7}));
    EXPECT_EQ((Bytes() + Bytes()).getLength(), 0u);
}

TEST(KuDataBuffer, AssignmentRules)
{
    Bytes a = counting(4);
    Bytes& self = a; // assigned to itself through a second name
    // Self-assignment leaves the count at 1: no reference is gained or lost.
    a = self;
    EXPECT_EQ(a.getDataspaceRefCount(), 1u);

    // A plain target shares.
    Bytes plain = makeBytes({9});
    plain = a;
    EXPECT_TRUE(plain.sharesDataspace(a));
    EXPECT_EQ(a.getDataspaceRefCount(), 2u);

    // A modifying target copies in and writes through.
    Bytes root = counting(8);
    Bytes range = root.getModifyingRange(2, 4);
    // The four bytes are copied into root at 2 to 5, and the range stays modifying.
    range = makeBytes({0xA, 0xB, 0xC, 0xD});
    EXPECT_TRUE(range.isModifyingRange());
    EXPECT_EQ(contents(root), (ByteVector{0, 1, 0xA, 0xB, 0xC, 0xD, 6, 7}));
    // On a length mismatch nothing is written, so root still holds 0xA at 2.
    EXPECT_EQ(errorText([&] { range = makeBytes({1, 2, 3}); }),
              "KuDataBuffer::operator=: length mismatch.");
    EXPECT_EQ(std::as_const(root)[2], 0xA);

    // An empty buffer detaches it: empty, plain, the other's allocator.
    RecordingAllocator allocator;
    range = Bytes(0, &allocator);
    EXPECT_FALSE(range.isModifyingRange());
    EXPECT_EQ(range.getLength(), 0u);
    EXPECT_FALSE(range.sharesDataspace(root));
    EXPECT_EQ(range.getAllocator(), &allocator);
    EXPECT_EQ(root.getDataspaceRefCount(), 1u);
}

TEST(KuDataBuffer, ReinterpretationSharesBytes)
{
    Bytes bytes = makeBytes({0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A});
    // A range at byte offset 1 does not start on a 2-byte boundary.
    EXPECT_EQ(errorText([&] { reinterpret_kudatabuffer<uint16_t>(bytes.getRange(1, 4)); }),
              "KuDataBuffer::reinterpret_kudatabuffer: alignment or length does not match new "
              "type.");
    // Three bytes do not make whole words.
    EXPECT_EQ(errorText([&] { reinterpret_kudatabuffer<uint16_t>(bytes.getRange(2, 3)); }),
              "KuDataBuffer::reinterpret_kudatabuffer: alignment or length does not match new "
              "type.");
    const KuDataBuffer<uint16_t> words = reinterpret_kudatabuffer<uint16_t>(bytes.getRange(2, 4));
    // Byte offset 2 and length 4 become word offset 1 and length 2 on the same storage.
    EXPECT_EQ(words.getOffset(), 1u);
    EXPECT_EQ(words.getLength(), 2u);
    EXPECT_EQ(contents(words), (std::vector<uint16_t>{0x5678, 0x9ABC})); // little-endian
    EXPECT_TRUE(words.sharesDataspace(bytes));
    EXPECT_EQ(words.getAvailableLength(), 2u);

    // The mode is kept: a modifying byte range seen as words writes through.
    KuDataBuffer<uint16_t> modifying = reinterpret_kudatabuffer<uint16_t>(bytes.makeModifying());
    EXPECT_TRUE(modifying.isModifyingRange());
    modifying[0] = 0xBEEF;
    EXPECT_EQ(std::as_const(bytes)[0], 0xEF);
    EXPECT_EQ(std::as_const(bytes)[1], 0xBE);

    // A plain word view is copy-on-write like any plain view.
    KuDataBuffer<uint16_t> plain = reinterpret_kudatabuffer<uint16_t>(bytes);
    // Word 2 is bytes 4 and 5. The plain view copies first, so bytes keeps 0xBC at 4.
    plain[2] = 0;
    EXPECT_EQ(std::as_const(bytes)[4], 0xBC);
    EXPECT_FALSE(plain.sharesDataspace(bytes));

    // Back to bytes from words (no alignment condition for 1-byte elements).
    const KuDataBuffer<uint32_t> dwords(1, static_cast<uint32_t>(0x04030201));
    // 0x04030201 stored little-endian reads as bytes 1, 2, 3, 4.
    EXPECT_EQ(contents(reinterpret_kudatabuffer<unsigned char>(dwords)), (ByteVector{1, 2, 3, 4}));
    EXPECT_EQ(contents(reinterpret_kudatabuffer<char>(makeBytes({0x41, 0x42}))),
              (std::vector<char>{'A', 'B'}));
}

TEST(KuDataBuffer, TwoByteTokenElements)
{
    KuDataBuffer<FpgaToken> tokens(2);
    tokens[0].cmd = {0x81, 0x05};
    tokens[1].word = 0x1234;
    KuDataBuffer<FpgaToken> more(1);
    more[0].word = 0xFFFF;
    tokens.append(more);
    EXPECT_EQ(tokens.getLength(), 3u);
    // Each token gives its two bytes in memory order: the cmd pair as written, and the word 0x1234
    // as 34 12.
    EXPECT_EQ(contents(reinterpret_kudatabuffer<unsigned char>(tokens)),
              (ByteVector{0x81, 0x05, 0x34, 0x12, 0xFF, 0xFF}));
    const KuDataBuffer<uint16_t> words(2, static_cast<uint16_t>(0x0201));
    const KuDataBuffer<FpgaToken> fromWords = reinterpret_kudatabuffer<FpgaToken>(words);
    // Word 0x0201 stored little-endian puts 0x01 in the first byte, which reads as the command.
    EXPECT_EQ(std::as_const(fromWords)[1].cmd.command, 0x01);
    EXPECT_EQ(std::as_const(fromWords)[1].cmd.parameter, 0x02);
    EXPECT_TRUE(tokens != fromWords);
    // Index 2 of two elements is refused through the const operator too.
    EXPECT_EQ(errorText([&] { (void)fromWords[2]; }),
              "KuDataBuffer::operator[]: out of data buffer bounds.");
}

TEST(KuDataBuffer, Inequality)
{
    // Comparison goes by length and elements, not by storage: buffers built differently, or a
    // range and a separate buffer, compare equal when their bytes match.
    EXPECT_FALSE(makeBytes({1, 2}) != makeBytes({1, 2}));
    EXPECT_TRUE(makeBytes({1, 2}) != makeBytes({1, 3}));
    EXPECT_TRUE(makeBytes({1, 2}) != makeBytes({1, 2, 3}));
    EXPECT_FALSE(Bytes() != Bytes(0));
    Bytes a = counting(8);
    EXPECT_FALSE(a.getRange(2, 2) != makeBytes({2, 3}));
}

TEST(KuDataBuffer, EveryErrorText)
{
    Bytes b = counting(4);
    const Bytes constant = counting(4);
    Bytes range = counting(8).getModifyingRange(0, 4);
    // Each case gives the text after the common prefix KuDataBuffer::.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { (void)constant[4]; }, "operator[]: out of data buffer bounds."},
        {[&] { b[4] = 0; }, "operator[]: out of data buffer bounds."},
        {[&] { range.setLength(2); }, "setLength(): cannot be done with modifying ranges."},
        {[&] { b.setActualLength(5); }, "setActualLength: out of data buffer bounds."},
        {[&] { b.getRange(5, 0); }, "getRange: out of data buffer bounds."},
        {[&] { b.getRange(1, 4); }, "getRange: out of data buffer bounds."},
        {[&] { b.getRange(2, 0xFFFFFFFEu); }, "getRange: overflow"},
        {[&] { b.getModifyingRange(5, 0); }, "getModifyingRange: out of data buffer bounds."},
        {[&] { b.getModifyingRange(0, 5); }, "getModifyingRange: out of data buffer bounds."},
        {[&] { b.getModifyingRange(2, 0xFFFFFFFFu - 1); }, "getModifyingRange: overflow"},
        {[&] { b.setRange(1, nullptr, 0xFFFFFFFFu); }, "setRange: overflow"},
        {[&] { b.setRange(3, b); }, "setRange: out of data buffer bounds."},
        {[&] { b.copyFrom(3, counting(2)); }, "copyFrom: out of data buffer bounds."},
        {[&] { b.copyFrom(5, Bytes()); }, "copyFrom: out of data buffer bounds."},
        {[&] { b.copyFrom(0xFFFFFFFFu, counting(2)); }, "copyFrom: overflow"},
        {[&] { range = counting(3); }, "operator=: length mismatch."},
        {[&] { reinterpret_kudatabuffer<uint32_t>(b.getRange(0, 3)); },
         "reinterpret_kudatabuffer: alignment or length does not match new type."},
    };
    for (const auto& [f, text] : cases)
        EXPECT_EQ(errorText(f), "KuDataBuffer::" + text);
    // A failed operation leaves the buffer as it was.
    EXPECT_EQ(contents(b), (ByteVector{0, 1, 2, 3}));
    // The refused setLength and assignment left the range at length 4 and still modifying.
    EXPECT_EQ(range.getLength(), 4u);
    EXPECT_TRUE(range.isModifyingRange());
}

TEST(KuDataBuffer, ErrorIsAKxBase)
{
    // what() joins the prefix, the operation and the text as KuDataBuffer::op: text.
    const KxDataBufferError e("op", "text");
    const KxBase& base = e;
    EXPECT_STREQ(base.what(), "KuDataBuffer::op: text");
}

TEST(KuDataBuffer, TextOutput)
{
    std::ostringstream os;
    // Elements print as two lowercase hex digits, separated by spaces, inside parentheses; an
    // empty buffer prints ().
    os << makeBytes({0x0A, 0xFF}) << ' ' << Bytes();
    EXPECT_EQ(os.str(), "(0a ff) ()");
    // Back in decimal afterwards; the fill stays '0'.
    os << ' ' << 10 << ' ' << std::setw(3) << 7;
    EXPECT_EQ(os.str(), "(0a ff) () 10 007");
}

TEST(KuDataBuffer, TextInput)
{
    Bytes b;
    // Leading spaces are skipped, bytes may be split by a space or '|', and hex digits may be
    // upper or lower case. Reading stops after ')', so the rest stays in the stream.
    std::istringstream in("  (0A|ff 01) rest");
    in >> b;
    ASSERT_TRUE(in);
    EXPECT_EQ(contents(b), (ByteVector{0x0A, 0xFF, 0x01}));
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");

    std::istringstream empty("()");
    empty >> b;
    ASSERT_TRUE(empty);
    EXPECT_EQ(b.getLength(), 0u);

    // Round trip through the output form.
    std::stringstream io;
    // The output form reads back byte for byte.
    io << counting(20, 0xF0);
    Bytes back;
    io >> back;
    EXPECT_EQ(contents(back), contents(counting(20, 0xF0)));
}

TEST(KuDataBuffer, TextInputFailuresLeaveTheTargetUnchanged)
{
    // The cases are a missing '(', non-hex digits, a one-digit byte, digits split by a space, no
    // closing ')', empty input and a comma between bytes; each must set failbit and keep the old
    // contents.
    const char* bad[] = {"0a ff)", "(0a gf)", "(0a g)", "(0a f)", "(0 a)", "(0a ff", "", "(0a,ff)"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Bytes b = makeBytes({0x42});
        std::istringstream in(text);
        in >> b;
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(contents(b), ByteVector{0x42});
    }
    // A stream already failed is left alone: nothing is consumed.
    std::istringstream in("(01)");
    in.setstate(std::ios::failbit);
    Bytes b = makeBytes({0x42});
    in >> b;
    EXPECT_EQ(contents(b), ByteVector{0x42});
    in.clear();
    // The first character is still there, so nothing was consumed.
    EXPECT_EQ(in.get(), '(');
}

TEST(KuDataBuffer, TextInputGathersIn256ByteSteps)
{
    std::string text = "(";
    for (int i = 0; i < 300; ++i)
        text += "5a ";
    text += ")";
    std::istringstream in(text);
    Bytes b;
    in >> b;
    ASSERT_TRUE(in);
    EXPECT_EQ(b.getLength(), 300u);
    // Input is gathered in 256-byte steps: 300 bytes take two, so the capacity is 512 while the
    // length is 300.
    EXPECT_EQ(b.getAvailableLength(), 512u); // grown twice
    EXPECT_EQ(std::as_const(b)[299], 0x5A);
}

TEST(KuDataBuffer, StringConversions)
{
    // The embedded zero byte checks that both conversions go by length, not by a terminator.
    const std::string text("a\0b", 3);
    const Bytes b = kuStringToDataBuffer(text);
    EXPECT_EQ(contents(b), (ByteVector{'a', 0, 'b'}));
    EXPECT_EQ(kuDataBufferToString(b), text);
    EXPECT_EQ(kuDataBufferToString(Bytes()), "");
    EXPECT_EQ(kuStringToDataBuffer("").getLength(), 0u);
    EXPECT_EQ(kuDataBufferToString(b.getRange(1, 2)), std::string("\0b", 2));
}
