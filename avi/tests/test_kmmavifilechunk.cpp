// Single chunk classes: layout rules, index entries, failures.

#include "avi/kmmaviexception.h"
#include "avitestfile.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/core/kxbase.h"

using namespace avitest;

namespace {

// A file that takes a limited number of bytes, then fails like a full disk.
class LimitedHandle : public KuBaseFileHandle
{
public:
    // Room for capacity bytes counted from the start of the file; with flushes false every write
    // can succeed while each flush() reports failure.
    explicit LimitedHandle(uint64_t capacity, bool flushes = true)
        : m_capacity(capacity), m_flushes(flushes)
    {
    }
    KuDataBuffer<unsigned char> read(uint32_t) override { return {}; }
    uint32_t write(const KuDataBuffer<unsigned char>& buffer) override
    {
        // The check comes before the position moves, so a refused write counts nothing: with
        // capacity 120 and the position at 96, a 72-byte write would end at 168 and throws.
        if (m_pos + buffer.getLength() > m_capacity)
            throw KxFileError("LimitedHandle::write no space left");
        m_pos += buffer.getLength();
        // m_end is the furthest byte ever written, so eof() and seeks from the end stay right
        // after a rewrite at an earlier position.
        m_end = std::max(m_end, m_pos);
        return buffer.getLength();
    }
    uint64_t tell() override { return m_pos; }
    uint64_t seek(int64_t offset, uint32_t origin) override
    {
        // Any origin other than current or end counts from the start of the file.
        const uint64_t base = origin == SEEK_FROM_CURRENT ? m_pos : origin == SEEK_FROM_END ? m_end : 0;
        m_pos = uint64_t(int64_t(base) + offset);
        return m_pos;
    }
    bool eof() override { return m_pos >= m_end; }
    // Truncation always fails and flush() returns the constructor's flag.
    bool truncate() override { return false; }
    bool flush() override { return m_flushes; }

private:
    uint64_t m_capacity;
    bool m_flushes;
    uint64_t m_pos = 0;
    uint64_t m_end = 0;
};

// Returns what() of a KmmAviException thrown by f, or a marker when f returns normally, so tests
// can compare exact messages; any other exception leaves this function.
template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const KmmAviException& e) {
        return e.what();
    }
    return "(no KmmAviException)";
}

// The message expected from every failed write or sync below.
const std::string kWriteFailed = "write to file stream failed. (Disk might be full)";

TEST(KmmAviFileChunk, FourCCBytesAreInFileOrder)
{
    // The first character lands in the lowest byte, so the value written little-endian shows the
    // characters in their string order.
    EXPECT_EQ(kmmFourCC("00db"), 0x62643030u);
    EXPECT_EQ(kmmFourCC("RIFF"), 0x46464952u);
    // A standard index takes 'ix' followed by the first two characters of its stream's chunk id.
    KmmAviFileStandardIndexChunk ix(kmmFourCC("01dc"), 0);
    EXPECT_EQ(ix.getId(), kmmFourCC("ix01"));
}

TEST(KmmAviFileChunk, LayoutPadsOddPositionsAndCountsThePadInTheParentOnly)
{
    auto list = KmmAviFileChunk::createList(kmmFourCC("test"));
    const unsigned char three[3] = {1, 2, 3};
    auto* a = list->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("aaaa")));
    a->setData(three, 3, true);
    auto* b = list->addChild(std::make_unique<KmmAviFileChunk>(kmmFourCC("bbbb")));
    b->setData(three, 2, true);
    // a at 12 (11 bytes), b at 23: one pad byte, header at 24.
    EXPECT_EQ(list->layout(0), 12u + 11 + 1 + 10);
    EXPECT_EQ(a->getLeadingPad(), 0u);
    EXPECT_EQ(b->getLeadingPad(), 1u);
    // b's total counts its pad byte (1 + 8 + 2), while its own size field below stays 2; the
    // children's 22 bytes plus the 4-byte list type give the list's size field of 26.
    EXPECT_EQ(b->getTotalSize(), 11u);
    EXPECT_EQ(list->getChildrenSize(), 22u);

    KuDataBuffer<unsigned char> bytes;
    // The chunks write into an in-memory buffer, so the result can be walked byte by byte.
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    list->write(file);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    ASSERT_EQ(f.size(), 34u);
    const auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].size, 26u);
    ASSERT_EQ(top[0].children.size(), 2u);
    EXPECT_EQ(top[0].children[0].size, 3u);
    EXPECT_EQ(top[0].children[1].pos, 24u);
    EXPECT_TRUE(top[0].children[1].padded);
    EXPECT_EQ(top[0].children[1].size, 2u);
    // After writing, b's file position is its header at 24, past the pad byte.
    EXPECT_EQ(b->getFilePos(), 24u);
}

TEST(KmmAviFileChunk, DataIsSetOnce)
{
    KmmAviFileChunk chunk(kmmFourCC("strf"));
    const unsigned char data[4] = {};
    chunk.setData(data, 4, false);
    // A second setData throws even with the same data, and a list chunk refuses data with the same
    // message.
    EXPECT_EQ(messageOf([&] { chunk.setData(data, 4, true); }), "KmmAviFileChunk: Data member not zero");
    EXPECT_EQ(messageOf([] { KmmAviFileChunk::createList(kmmFourCC("hdrl"))->setData("x", 1, true); }),
              "KmmAviFileChunk: Data member not zero");
}

// Header at p: the content runs to the next multiple of 8192 after p + 8 (a whole 8192 when
// p + 8 is one); below the reserve one more 8192 is added.
TEST(KmmAviFileJUNKChunk, ContentRunsToTheBoundary)
{
    struct Case
    {
        uint64_t position;
        uint32_t reserve;
        uint32_t content;
        uint64_t end;
    };
    // For 8172 with reserve 4096: the content starts at 8180, so 12 bytes reach 8192; 12 is below
    // the reserve, so 8192 more end it at 16384. For 101 the pad moves the header to 102, and the
    // total counts the pad, so position plus total is still 8192.
    const Case cases[] = {
        {100, 0, 8084, 8192},   {101, 0, 8082, 8192},   {8184, 0, 8192, 16384},
        {8190, 0, 8186, 16384}, {8172, 0, 12, 8192},    {8172, 4096, 12 + 8192, 16384},
        {100, 4096, 8084, 8192}, {4088, 4096, 4096, 8192}, {4090, 4096, 4094 + 8192, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position) + " reserve " + std::to_string(c.reserve));
        // Block size 8192, then the reserve.
        KmmAviFileJUNKChunk junk(8192, c.reserve);
        const uint32_t total = junk.layout(c.position);
        EXPECT_EQ(junk.getDataSize(), c.content);
        EXPECT_EQ(c.position + total, c.end);
    }
}

TEST(KmmAviFileJUNKChunk, ShrinksAsTheHeadersGrowAndKeepsItsEnd)
{
    KmmAviFileJUNKChunk junk; // 8192, room for 256 super index entries
    EXPECT_EQ(junk.layout(8172) + 8172, 16384u);
    // Moving the header 4096 bytes later, as 256 entries of 16 bytes would, keeps the end at 16384
    // and shrinks the content by 4096.
    EXPECT_EQ(junk.layout(8172 + 16 * 256) + 8172 + 16 * 256, 16384u);
    EXPECT_EQ(junk.getDataSize(), 12u + 8192 - 16 * 256);
    // At 16376 the bare header ends exactly at the boundary, so the content is empty; at 16378 the
    // header alone would cross the end it keeps.
    EXPECT_EQ(junk.layout(16376), 8u) << "an empty chunk still fits";
    EXPECT_THROW(junk.layout(16378), KmmAviException);
}

TEST(KmmAviFileJUNKChunk, WritesZeros)
{
    // The buffer already holds 8162 bytes of 0xFF, so the chunk at 8162 must end at 8192 with 8
    // header bytes and 22 zero bytes, leaving the bytes before it untouched.
    KuDataBuffer<unsigned char> bytes(8162, static_cast<unsigned char>(0xFF));
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    file.seek(8162, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    KmmAviFileJUNKChunk junk(8192, 0);
    junk.layout(8162);
    junk.writeAll(file);
    ASSERT_EQ(bytes.getLength(), 8192u);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    EXPECT_EQ(fourcc(f, 8162), "JUNK");
    EXPECT_EQ(u32(f, 8166), 22u);
    EXPECT_EQ(f[8161], 0xFF);
    for (uint32_t p = 8170; p < 8192; ++p)
        EXPECT_EQ(f[p], 0) << p;
}

TEST(KmmAviFileStandardIndexChunk, PadsToWholeBlocks)
{
    struct Case
    {
        uint32_t entries;
        uint32_t total;
    };
    // An empty index already takes a whole 16384-byte block: 8 header bytes, 24 index header bytes
    // and room for 2044 entries of 8 bytes. Each further block adds 16376 bytes, room for 2047
    // entries, so 2045 to 4091 entries give 32760 and 4092 give 49136.
    const Case cases[] = {{0, 16384}, {1, 16384}, {2044, 16384}, {2045, 32760}, {4091, 32760}, {4092, 49136}};
    for (const Case c : cases) {
        KmmAviFileStandardIndexChunk ix(kmmFourCC("00dc"), 0);
        for (uint32_t i = 0; i < c.entries; ++i)
            ix.addEntry(8 * i, 1, true);
        EXPECT_EQ(ix.layout(0), c.total) << c.entries << " entries";
        EXPECT_EQ(ix.layout(1), c.total + 1) << "the pad byte comes on top";
    }
}

TEST(KmmAviFileStandardIndexChunk, EntryOffsetsLieWithin32BitsOfTheBase)
{
    // A base above 2^31 checks that entry offsets are stored relative to a 64-bit base.
    const uint64_t base = 3'000'000'000ull;
    KmmAviFileStandardIndexChunk ix(kmmFourCC("00db"), base);
    ix.addEntry(base, 10, true);
    ix.addEntry(base + 0xFFFFFFFFull, 0x12345, false);
    EXPECT_EQ(ix.getEntryCount(), 2u);
    const std::string range = "KmmAviFileStandardIndexChunk: offset out of range!";
    EXPECT_EQ(messageOf([&] { ix.addEntry(base - 1, 1, true); }), range);
    EXPECT_EQ(messageOf([&] { ix.addEntry(base + 0x100000000ull, 1, true); }), range);
    // Refused entries leave the count unchanged.
    EXPECT_EQ(ix.getEntryCount(), 2u);

    KuDataBuffer<unsigned char> bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    ix.write(file);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    ASSERT_EQ(f.size(), 16384u);
    // The base sits at content offset 12 and entries start at 24, each an offset relative to the
    // base followed by a size, so the first entry at the base stores 0.
    EXPECT_EQ(u64(f, 8 + 12), base);
    EXPECT_EQ(u32(f, 8 + 24), 0u);
    EXPECT_EQ(u32(f, 8 + 28), 10u);
    EXPECT_EQ(u32(f, 8 + 32), 0xFFFFFFFFu);
    EXPECT_EQ(u32(f, 8 + 36), 0x80012345u) << "bit 31 marks a frame that is not a key frame";
}

TEST(KmmAviFileStandardIndexChunk, EntersTheSuperIndexOnlyOnceWritten)
{
    KmmAviFileSuperIndexChunk indx(kmmFourCC("00db"));
    KmmAviFileStandardIndexChunk ix(kmmFourCC("00db"), 0);
    ix.addEntry(100, 4, true);
    // The standard index has no file position before it is written, so it cannot enter the super
    // index, which stays empty.
    EXPECT_EQ(messageOf([&] { ix.addToSuperIndex(indx); }),
              "KmmAviFileStandardIndexChunk::m_filePos not initialized!");
    EXPECT_EQ(indx.getEntryCount(), 0u);
}

TEST(KmmAviFileOldIndexChunk, KeepsTheLow32BitsFromTheMoviType)
{
    // A base just above 4 GiB makes the stored offset depend on the low 32 bits only.
    const uint64_t base = 0x1'0000'0010ull;
    KmmAviFileOldIndexChunk idx1(base);
    idx1.addEntry(kmmFourCC("00dc"), 0x10, base + 4, 7);
    idx1.addEntry(kmmFourCC("00dc"), 0, base - 4, 9); // wraps like the 32-bit field
    // Two entries of 16 bytes each behind the 8-byte header.
    EXPECT_EQ(idx1.layout(0), 8u + 32);
    KuDataBuffer<unsigned char> bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    idx1.writeAll(file);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    ASSERT_EQ(f.size(), 40u);
    EXPECT_EQ(fourcc(f, 0), "idx1");
    EXPECT_EQ(u32(f, 4), 32u);
    EXPECT_EQ(fourcc(f, 8), "00dc");
    EXPECT_EQ(u32(f, 12), 0x10u);
    // Entry fields are id, flags, offset from the base and size; base + 4 is stored as 4.
    EXPECT_EQ(u32(f, 16), 4u);
    EXPECT_EQ(u32(f, 20), 7u);
    EXPECT_EQ(u32(f, 28), 0u);
    EXPECT_EQ(u32(f, 32), 0xFFFFFFFCu);
}

TEST(KmmAviFileSuperIndexChunk, RefusesEntriesBeyondItsRoom)
{
    // Room for two entries, so the third is refused and the count stays 2.
    KmmAviFileSuperIndexChunk indx(kmmFourCC("00db"), 2);
    indx.addEntry(1000, 16384, 3);
    indx.addEntry(0x1'2345'6788ull, 32760, 4);
    EXPECT_THROW(indx.addEntry(3000, 16384, 1), KmmAviException);
    EXPECT_EQ(indx.getEntryCount(), 2u);
    // 8 header bytes, 24 bytes of index header and 16 bytes per entry.
    EXPECT_EQ(indx.layout(0), 8u + 24 + 32);

    KuDataBuffer<unsigned char> bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    indx.writeAll(file);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    ASSERT_EQ(f.size(), 64u);
    // The entry count sits at content offset 4; the second entry starts at content offset 40 with
    // its 64-bit offset, then its size at 48 and the value at 52.
    EXPECT_EQ(u32(f, 8 + 4), 2u);
    EXPECT_EQ(u64(f, 8 + 40), 0x1'2345'6788ull);
    EXPECT_EQ(u32(f, 8 + 48), 32760u);
    EXPECT_EQ(u32(f, 8 + 52), 4u);
    for (uint32_t p = 8 + 12; p < 8 + 24; ++p)
        EXPECT_EQ(f[p], 0) << "reserved byte " << p;
}

TEST(KmmAviFileMoviListChunk, FailedFrameWriteLeavesTheListAsItWas)
{
    // Room for the 24 bytes of RIFF and movi headers plus 96 more: the 63-byte frame ends at 95,
    // the 64-byte one would end at 168 after its pad byte and header.
    KuFile file(std::make_unique<LimitedHandle>(12 + 8 + 100));
    KmmAviFileRiffChunk riff(kmmFourCC("AVIX"), 0);
    auto* movi = riff.addChild(std::make_unique<KmmAviFileMoviListChunk>());
    riff.write(file);
    const unsigned char frame[64] = {};
    // The first frame's header lands right after the two list headers, and the list's frame bytes
    // grow by 8 + 63.
    EXPECT_EQ(movi->addChunk(kmmFourCC("00db"), file, frame, 63), 24u);
    EXPECT_EQ(movi->getFramesSize(), 71u);
    EXPECT_EQ(messageOf([&] { movi->addChunk(kmmFourCC("00db"), file, frame, 64); }), kWriteFailed);
    EXPECT_EQ(messageOf([&] {
                  movi->addChunk(kmmFourCC("00db"), file, KuDataBuffer<unsigned char>(64, frame));
              }),
              kWriteFailed);
    // Neither overload counts a frame whose write failed.
    EXPECT_EQ(movi->getFramesSize(), 71u);
    // A frame that would carry the list past its u32 size field is refused before any byte.
    EXPECT_EQ(messageOf([&] { movi->addChunk(kmmFourCC("00db"), file, frame, 0xFFFFFFF0u); }),
              "KmmAviFileChunk: chunk size exceeds 32 bits");
    EXPECT_EQ(movi->getFramesSize(), 71u);
}

TEST(KmmAviFileRiffChunk, FailedWriteOrSyncIsReported)
{
    {
        // Ten bytes cannot hold even the 12-byte RIFF header.
        KuFile file(std::make_unique<LimitedHandle>(10));
        KmmAviFileRiffChunk riff(kmmFourCC("AVI "), 0);
        EXPECT_EQ(messageOf([&] { riff.write(file); }), kWriteFailed);
    }
    {
        // Buffered writes may report a full disk only when the file is synchronised, which a
        // closing part's rewrite does.
        KuFile file(std::make_unique<LimitedHandle>(1000, false));
        KmmAviFileRiffChunk riff(kmmFourCC("AVI "), 0);
        riff.write(file);
        EXPECT_EQ(messageOf([&] { riff.write(file); }), kWriteFailed);
    }
    {
        // A default KuFile has no open handle; writing to it reports the same failure.
        KuFile closed;
        KmmAviFileRiffChunk riff(kmmFourCC("AVI "), 0);
        EXPECT_EQ(messageOf([&] { riff.write(closed); }), kWriteFailed);
    }
}

TEST(KmmAviFileRiffChunk, RewritesAtItsPositionFromAnywhere)
{
    KuDataBuffer<unsigned char> bytes(100, static_cast<unsigned char>(0xEE));
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    // The RIFF chunk sits at 40 in a 100-byte buffer of 0xEE while the file position starts at 90.
    KmmAviFileRiffChunk riff(kmmFourCC("AVIX"), 40);
    riff.addChild(std::make_unique<KmmAviFileMoviListChunk>());
    file.seek(90, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    riff.write(file);
    // The write seeks to 40 and stops after 24 bytes: the 12-byte RIFF header and the empty
    // 12-byte movi list, so the size field is 16 (4 type bytes plus 12), and bytes 39 and 64 keep
    // 0xEE.
    EXPECT_EQ(file.tell(), 40u + 24);
    Bytes f(bytes.getConstPtr(), bytes.getConstPtr() + bytes.getLength());
    EXPECT_EQ(f[39], 0xEE);
    EXPECT_EQ(fourcc(f, 40), "RIFF");
    EXPECT_EQ(u32(f, 44), 16u);
    EXPECT_EQ(fourcc(f, 48), "AVIX");
    EXPECT_EQ(fourcc(f, 52), "LIST");
    EXPECT_EQ(fourcc(f, 60), "movi");
    EXPECT_EQ(f[64], 0xEE);
}

} // namespace
