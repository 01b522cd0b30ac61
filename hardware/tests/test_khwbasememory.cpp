/*
 * Tests the chunk helpers of KhwBaseMemory on two memories. LoggingMemory records each write and
 * read, keeps the bytes in an image and issues one simulated transfer per operation;
 * KhwDataBufferMemory reads and writes a caller's buffer directly. On the device memory,
 * writeChunks sorts chunks by address, keeps list order among chunks at one address, merges
 * contiguous runs, drops empty chunks and returns the combined transfer without waiting. readChunk
 * returns only after its transfer finished and throws its bus failure. The buffer memory writes in
 * list order, finishes every operation at once with empty transfers, throws KxDataBufferError
 * outside the buffer and can be resized.
 */
#include "hardware/khwbasememory.h"
#include "hardware/khwdatabuffermemory.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/transfers/kxioerror.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

using sim::SimIoManager;

namespace {

// A buffer of values.size() bytes made from values.
KuDataBuffer<unsigned char> bytes(std::vector<unsigned char> values)
{
    return KuDataBuffer<unsigned char>(uint32_t(values.size()), values.data());
}

KuMemChunk chunk(uint32_t address, std::vector<unsigned char> values)
{
    return KuMemChunk(bytes(std::move(values)), address);
}

KuMemChunkList listOf(std::initializer_list<KuMemChunk> chunks)
{
    KuMemChunkList list;
    for (const KuMemChunk& c : chunks)
        list.append(c);
    return list;
}

// Uses the buffer's stream output, which prints lowercase hex in parentheses, as in "(01 ee 03
// 04)".
std::string text(const KuDataBuffer<unsigned char>& buffer)
{
    std::ostringstream os;
    os << buffer;
    return os.str();
}

// A device memory whose operations go through a simulated channel. It keeps its bytes in an
// image and logs every write and read as "address:(bytes)" (reads: "address+length").
class LoggingMemory : public KhwBaseMemory
{
public:
    // The image starts zero-filled at the given size, and getSize reports its length.
    explicit LoggingMemory(uint32_t size) : image(size, static_cast<unsigned char>(0)) {}

    using KhwBaseMemory::write;

    // Declaring this override hides the base's write(data, address); the using declaration above
    // brings that overload back for the WriteOfDataWritesACopy test. Each write is logged, copied
    // into the image and issued on the channel with tag 1 and the chunk's length.
    KhwTransfer write(const KuMemChunk& chunk) override
    {
        writes.push_back(std::to_string(chunk.getAddress()) + ":" + text(chunk));
        written.push_back(chunk);
        image.copyFrom(chunk.getAddress(), chunk);
        lastTransfer = KhwTransfer::makeSingle(channel.issue(1, chunk.getLength()));
        return lastTransfer;
    }
    KhwTransfer read(KuMemChunk& chunk) override
    {
        reads.push_back(std::to_string(chunk.getAddress()) + "+" + std::to_string(chunk.getLength()));
        // A zero-length read skips the copy, so its address is never checked against the image.
        if (chunk.getLength())
            chunk.copyFrom(0, image.getRange(chunk.getAddress(), chunk.getLength()));
        // Reads go out with tag 2; lastTransfer lets tests check whether the operation finished.
        lastTransfer = KhwTransfer::makeSingle(channel.issue(2, chunk.getLength()));
        return lastTransfer;
    }
    uint32_t getSize() const override { return image.getLength(); }

    SimIoManager channel;
    KuDataBuffer<unsigned char> image;
    std::vector<std::string> writes;
    std::vector<KuMemChunk> written;
    std::vector<std::string> reads;
    KhwTransfer lastTransfer;
};

} // namespace

// In the first case the chunk at 0 ends at 10, where the chunk at 10 begins, so both merge into 14
// bytes; the chunk at 20 stays apart. Chunks at one address are written one after another in list
// order and are not merged with each other. The combined transfer holds one single transfer per
// write.
TEST(KhwBaseMemory, WriteChunksSortsMergesAndKeepsOrderAtOneAddress)
{
    const struct
    {
        const char* name;
        KuMemChunkList chunks;
        std::vector<std::string> writes;
    } cases[] = {
        {"contiguous runs merge",
         listOf({chunk(10, {1, 2, 3, 4}), chunk(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), chunk(20, {7, 8})}),
         {"0:(00 00 00 00 00 00 00 00 00 09 01 02 03 04)", "20:(07 08)"}},
        {"one address, list order", listOf({chunk(4, {0xAA, 0xAA}), chunk(4, {0xBB})}),
         {"4:(aa aa)", "4:(bb)"}},
        {"stable among others", listOf({chunk(6, {1}), chunk(0, {2}), chunk(6, {3}), chunk(9, {4})}),
         {"0:(02)", "6:(01)", "6:(03)", "9:(04)"}},
        {"empty chunks dropped", listOf({chunk(3, {}), chunk(1, {5}), chunk(30, {})}), {"1:(05)"}},
        {"empty list", listOf({}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingMemory memory(32);
        const KhwTransfer t = memory.writeChunks(c.chunks);
        EXPECT_EQ(memory.writes, c.writes);
        EXPECT_EQ(t.getTransfers().size(), c.writes.size());
        // No failure is scripted, so checkPending throws nothing.
        t.checkPending();
    }
}

TEST(KhwBaseMemory, WriteChunksAtOneAddressLeavesTheLaterBytes)
{
    LoggingMemory memory(8);
    // Sorted order is 1, then 2 with three bytes, then 2 with one byte; 1 and the first 2 merge,
    // and the last write overwrites 0x11 with 0x55.
    memory.writeChunks(listOf({chunk(2, {0x11, 0x22, 0x33}), chunk(1, {0x44}), chunk(2, {0x55})}));
    EXPECT_EQ(text(memory.image), "(00 44 55 22 33 00 00 00)");
}

TEST(KhwBaseMemory, WriteChunksDoesNotWaitAndLeavesTheCallersListAlone)
{
    LoggingMemory memory(32);
    memory.channel.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    // Sorted as 0, 5 and 6; 0 ends at 1 so stays apart, while 5 and 6 merge, giving two writes.
    const KuMemChunkList chunks = listOf({chunk(5, {1}), chunk(0, {2}), chunk(6, {3})});
    const KhwTransfer t = memory.writeChunks(chunks);
    EXPECT_FALSE(t.isFinished());
    // writeChunks never waits on the channel, and it sorts a copy, so the caller's list keeps 5
    // first.
    EXPECT_EQ(memory.channel.getWaitCount(), 0u);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().getAddress(), 5u);
    EXPECT_EQ(memory.channel.completeAll(), 2u);
    EXPECT_TRUE(t.isFinished());
}

TEST(KhwBaseMemory, WriteFailureSurfacesFromTheMergedTransfer)
{
    LoggingMemory memory(32);
    // The three chunks are not adjacent, so there are three writes; the second one fails with code
    // 14.
    memory.channel.failOperation(2, 14);
    const KhwTransfer t = memory.writeChunks(listOf({chunk(0, {1}), chunk(8, {2}), chunk(16, {3})}));
    ASSERT_EQ(t.getTransfers().size(), 3u);
    try {
        t.checkPending();
        FAIL() << "no KxIoError";
    } catch (const KxIoError& error) {
        // The combined transfer throws the second write's failure, identified by isTransfer.
        EXPECT_TRUE(error.isTransfer(t.getTransfers()[1]));
    }
}

TEST(KhwBaseMemory, ReadChunkCompletesAtOnce)
{
    LoggingMemory memory(16);
    memory.image = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    memory.channel.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    // Even at poll completion the read has finished when readChunk returns, and the chunk holds
    // the image's bytes 3 to 6 at address 3.
    const KuMemChunk c = memory.readChunk(3, 4);
    EXPECT_EQ(c.getAddress(), 3u);
    EXPECT_EQ(text(c), "(03 04 05 06)");
    EXPECT_TRUE(memory.lastTransfer.isFinished());
    EXPECT_EQ(memory.reads, std::vector<std::string>{"3+4"});
}

TEST(KhwBaseMemory, ReadChunkRaisesTheBusFailure)
{
    const struct
    {
        const char* name;
        SimIoManager::eCompletion completion;
        uint32_t failCode; // 0: none; the channel times out (code 5) when nothing completes it
    } cases[] = {
        {"failed read", SimIoManager::COMPLETE_AT_ONCE, 3},
        {"failed at poll", SimIoManager::COMPLETE_AT_POLL, 14},
        {"never completed", SimIoManager::COMPLETE_MANUALLY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingMemory memory(16);
        memory.channel.setCompletion(c.completion);
        if (c.failCode)
            memory.channel.failOperation(1, c.failCode);
        // In every mode readChunk throws a KxIoError and leaves its transfer finished; in manual
        // mode the failure is the channel's timeout.
        EXPECT_THROW(memory.readChunk(0, 8), KxIoError);
        EXPECT_TRUE(memory.lastTransfer.isFinished());
    }
}

TEST(KhwBaseMemory, EmptyReadChunkKeepsItsAddress)
{
    LoggingMemory device(16);
    KuDataBuffer<unsigned char> buffer = bytes({1, 2, 3});
    KhwDataBufferMemory host(buffer);
    for (KhwBaseMemory* memory : {static_cast<KhwBaseMemory*>(&device), static_cast<KhwBaseMemory*>(&host)}) {
        // A zero-length read keeps address 5 on both memories, even though 5 lies past the end of
        // the 3-byte host buffer.
        const KuMemChunk c = memory->readChunk(5, 0);
        EXPECT_EQ(c.getLength(), 0u);
        EXPECT_EQ(c.getAddress(), 5u);
    }
}

TEST(KhwBaseMemory, WriteOfDataWritesACopy)
{
    LoggingMemory memory(16);
    KuDataBuffer<unsigned char> owner = bytes({1, 2, 3, 4});
    // view is a modifying range of bytes 1 and 2 that shares owner's storage.
    KuDataBuffer<unsigned char> view = owner.getModifyingRange(1, 2);
    const KhwTransfer t = memory.write(view, 9);
    // This change reaches owner but not the bytes already handed to write, which recorded 02 03.
    view[0] = 0xEE; // after the write was started
    t.checkPending();
    ASSERT_EQ(memory.written.size(), 1u);
    EXPECT_EQ(memory.written[0].getAddress(), 9u);
    EXPECT_EQ(text(memory.written[0]), "(02 03)");
    EXPECT_EQ(text(owner), "(01 ee 03 04)");
}

TEST(KhwBaseMemory, NotResizableByDefault)
{
    LoggingMemory memory(16);
    EXPECT_FALSE(memory.isResizable());
    // The base resize leaves the size as it was.
    memory.resize(4);
    EXPECT_EQ(memory.getSize(), 16u);
}

TEST(KhwDataBufferMemory, WritesAndReadsTheCallersBuffer)
{
    KuDataBuffer<unsigned char> buffer(8, static_cast<unsigned char>(0));
    KhwDataBufferMemory memory(buffer);
    EXPECT_TRUE(memory.isResizable());
    EXPECT_EQ(memory.getSize(), 8u);

    // Writes and reads on the buffer memory finish at once and return empty transfers.
    EXPECT_TRUE(memory.write(chunk(2, {0xA1, 0xA2, 0xA3})).isEmpty());
    EXPECT_TRUE(memory.write(bytes({0xB1}), 7).isEmpty());
    EXPECT_EQ(text(buffer), "(00 00 a1 a2 a3 00 00 b1)");

    KuMemChunk target(KuDataBuffer<unsigned char>(3, static_cast<unsigned char>(0)), 3);
    // Three bytes from address 3 are a2, a3 and 00.
    EXPECT_TRUE(memory.read(target).isEmpty());
    EXPECT_EQ(text(target), "(a2 a3 00)");

    // A modifying chunk receives the bytes in its own storage.
    KuDataBuffer<unsigned char> outside(4, static_cast<unsigned char>(0xFF));
    KuMemChunk into(outside.getModifyingRange(1, 2), 6);
    // Bytes 6 and 7 (00 and b1) land in outside[1] and outside[2].
    memory.read(into);
    EXPECT_EQ(text(outside), "(ff 00 b1 ff)");
}

TEST(KhwDataBufferMemory, ReadChunkIsAViewThatCopiesOnWrite)
{
    KuDataBuffer<unsigned char> buffer = bytes({1, 2, 3, 4, 5, 6});
    KhwDataBufferMemory memory(buffer);
    const KuMemChunk c = memory.readChunk(2, 3);
    EXPECT_EQ(c.getAddress(), 2u);
    // The chunk points into the caller's buffer without a copy, yet the later write to the buffer
    // does not show in it.
    EXPECT_EQ(c.getConstPtr(), buffer.getConstPtr() + 2);
    EXPECT_EQ(text(c), "(03 04 05)");
    memory.write(chunk(3, {0x44}));
    EXPECT_EQ(text(buffer), "(01 02 03 44 05 06)");
    EXPECT_EQ(text(c), "(03 04 05)");
}

TEST(KhwDataBufferMemory, WriteChunksInListOrderWithoutSorting)
{
    KuDataBuffer<unsigned char> buffer(6, static_cast<unsigned char>(0));
    KhwDataBufferMemory memory(buffer);
    // Sorted by address, the one-byte chunk would come last and remain.
    const KhwTransfer t = memory.writeChunks(listOf({chunk(2, {0xBB}), chunk(1, {0xAA, 0xAA, 0xAA}), chunk(5, {})}));
    // The buffer memory returns an empty transfer and writes in list order, so the three-byte
    // chunk at 1 overwrites the byte at 2; the empty chunk at 5 changes nothing.
    EXPECT_TRUE(t.isEmpty());
    EXPECT_EQ(text(buffer), "(00 aa aa aa 00 00)");
}

TEST(KhwDataBufferMemory, AddressesOutsideTheBufferFail)
{
    KuDataBuffer<unsigned char> buffer = bytes({1, 2, 3, 4});
    KhwDataBufferMemory memory(buffer);
    const struct
    {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"write past the end", [&] { memory.write(chunk(3, {9, 9})); }},
        {"write beyond", [&] { memory.write(chunk(10, {9})); }},
        {"write of data past the end", [&] { memory.write(bytes({9, 9, 9, 9, 9}), 0); }},
        {"writeChunks past the end", [&] { memory.writeChunks(listOf({chunk(4, {9})})); }},
        {"read past the end",
         [&] {
             KuMemChunk c(KuDataBuffer<unsigned char>(2, static_cast<unsigned char>(0)), 3);
             memory.read(c);
         }},
        {"readChunk past the end", [&] { memory.readChunk(2, 3); }},
        {"readChunk beyond", [&] { memory.readChunk(5, 1); }},
        {"readChunk near 4 GiB", [&] { memory.readChunk(0xFFFFFFFFu, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.call(), KxDataBufferError);
        // No case changes a byte, so the range is checked before anything is written.
        EXPECT_EQ(text(buffer), "(01 02 03 04)");
    }
}

TEST(KhwDataBufferMemory, Resize)
{
    KuDataBuffer<unsigned char> buffer = bytes({1, 2, 3, 4});
    KhwDataBufferMemory memory(buffer);
    // Growing fills with zeros, shrinking cuts from the end, and both act on the caller's buffer.
    memory.resize(6);
    EXPECT_EQ(text(buffer), "(01 02 03 04 00 00)");
    memory.resize(2);
    EXPECT_EQ(text(buffer), "(01 02)");
    memory.resize(0);
    EXPECT_EQ(memory.getSize(), 0u);
    EXPECT_EQ(buffer.getLength(), 0u);
    // After resizing to 0 no write fits, and the failed write does not grow the buffer.
    EXPECT_THROW(memory.write(chunk(0, {7})), KxDataBufferError);
    EXPECT_EQ(buffer.getLength(), 0u);
}
