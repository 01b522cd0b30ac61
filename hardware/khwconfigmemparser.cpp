/*
 * Reads and writes a chain of length-prefixed configuration records in a KhwBaseMemory. Every walk
 * goes through readHeader, which checks each 8-byte header against the template's id and the
 * memory size. loadConfiguration returns a stored record padded to the template's length, or falls
 * back first to configuration 0 and then to the template. storeConfiguration checks every size
 * before issuing anything, then writes template copies, then an append, an in-place overwrite or
 * one write that also shifts the later records.
 */
#include "hardware/khwconfigmemparser.h"

#include "foundation/log/kulog.h"
#include "foundation/memory/kumemchunklist.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwbasememory.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kHeaderSize = 8;
const char* const kOverflow = "KhwConfigMemParser::storeConfiguration could not store configuration. memory overflow";

// Assembles four bytes least significant first: bytes 01 02 00 00 give 0x0201 = 513.
uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The id of a record given as bytes; KxBase naming the caller when it has no header.
uint32_t idOf(const KuDataBuffer<unsigned char>& record, const char* what)
{
    if (record.getLength() < kHeaderSize)
        throw KxBase(std::string(what) + " record shorter than its 8-byte header");
    return le32(record.getConstPtr());
}

} // namespace

KhwConfigMemParser::KhwConfigMemParser(KhwBaseMemory* memory, uint32_t start) : m_memory(memory), m_start(start)
{
    if (!memory)
        throw KxBase("KhwConfigMemParser::KhwConfigMemParser no memory");
}

KhwConfigMemParser::tHeader KhwConfigMemParser::readHeader(uint32_t address, uint32_t id) const
{
    tHeader header;
    const uint64_t size = m_memory->getSize();
    // A header that would end past the memory is returned invalid without reading, so a walk that
    // reaches the end stops instead of reading outside it.
    if (uint64_t(address) + kHeaderSize > size)
        return header;
    const KuMemChunk bytes = m_memory->readChunk(address, kHeaderSize);
    const unsigned char* p = bytes.getConstPtr();
    header.length = le32(p + 4);
    header.valid = le32(p) == id && header.length >= kHeaderSize && uint64_t(address) + header.length <= size;
    return header;
}

KuMemChunk KhwConfigMemParser::loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& templateRecord,
                                                 bool quiet)
{
    const uint32_t id = idOf(templateRecord, "KhwConfigMemParser::loadConfiguration template");
    const uint32_t templateLength = templateRecord.getLength();
    // Cleared first so that only a fallback to the template during this call leaves it set.
    m_defaultsUsed = false;

    uint32_t address = m_start;
    tHeader header = readHeader(address, id);
    // Each step skips one whole record and stops at the first invalid header. Example: records of
    // 40 and 48 bytes from start 0x100 put configuration 2 at 0x100 + 40 + 48 = 0x158.
    for (uint32_t i = 0; header.valid && i < n; ++i) {
        address += header.length;
        header = readHeader(address, id);
    }

    if (!header.valid) {
        if (!quiet)
            kuLogW << "KhwConfigMemParser:loadConfiguration config " << n << " not found" << KuLogStream::endLine;
        // Only configuration 0 can end in the template, so the recursion is at most one level
        // deep.
        if (n != 0)
            return loadConfiguration(0, templateRecord, !quiet);
        m_defaultsUsed = true;
        return KuMemChunk(KuDataBuffer<unsigned char>(templateLength, templateRecord.getConstPtr()), m_start);
    }

    if (!quiet)
        kuLogI << "KhwConfigMemParser:loadConfiguration loading config " << n << KuLogStream::endLine;
    // Fields that a shorter, older record lacks keep the template's values.
    const uint32_t k = std::min(templateLength, header.length);
    const KuMemChunk stored = m_memory->readChunk(address, k);
    // Example: a 32-byte stored record under a 40-byte template gives its 32 bytes, header
    // included, then the template's bytes 32..39; a 48-byte record gives only its first 40 bytes.
    KuDataBuffer<unsigned char> result(templateLength, templateRecord.getConstPtr());
    std::memcpy(result.getPtr(), stored.getConstPtr(), k);
    return KuMemChunk(result, address);
}

KhwTransfer KhwConfigMemParser::storeConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data,
                                                   const KuDataBuffer<unsigned char>& templateRecord)
{
    const uint32_t id = idOf(templateRecord, "KhwConfigMemParser::storeConfiguration template");
    // The id itself is discarded: this only ensures data has a header, since its length field is
    // read below.
    idOf(data, "KhwConfigMemParser::storeConfiguration data");
    const uint64_t size = m_memory->getSize();
    const uint64_t templateLength = templateRecord.getLength();

    // The walk decides every write before the first one is issued: a call that cannot store the
    // record writes nothing, template copies included.
    std::vector<std::pair<uint32_t, uint32_t>> paddings; // configuration, address
    uint64_t address = m_start;
    for (uint32_t i = 0;; ++i) {
        if (address >= size)
            throw KxBase(kOverflow);
        const tHeader header = readHeader(uint32_t(address), id);
        if (i < n) {
            if (!header.valid) {
                if (address + templateLength > size)
                    throw KxBase(kOverflow);
                // A missing configuration below n gets a template copy, and the walk continues as
                // if the copy were already there, advancing by the template's length.
                paddings.emplace_back(i, uint32_t(address));
            }
            address += header.valid ? header.length : templateLength;
            continue;
        }
        // A replacement of another length moves the records after it by the difference.
        const bool moving = header.valid && le32(data.getConstPtr() + 4) != header.length;
        KuMemChunkList following;
        if (moving)
            following = followingRecords(address + header.length, id);
        uint64_t followingLength = 0;
        for (const KuMemChunk& record : following)
            followingLength += record.getLength();
        // Example: replacing a 40-byte record at 100 with a 56-byte one while 80 bytes of records
        // follow needs 100 + 56 + 80 = 236 bytes of memory.
        if (address + data.getLength() + followingLength > size)
            throw KxBase(kOverflow);

        // Template copies are issued and not waited for; they travel with the result.
        KhwTransfer result;
        for (const auto& [configuration, at] : paddings) {
            kuLogI << "KhwConfigMemParser:storeConfiguration padding config " << configuration << KuLogStream::endLine;
            result += m_memory->write(templateRecord, at);
        }
        if (!header.valid) {
            kuLogI << "KhwConfigMemParser:storeConfiguration storing config " << i << KuLogStream::endLine;
            result += m_memory->write(data, uint32_t(address));
            return result;
        }
        kuLogI << "KhwConfigMemParser:storeConfiguration replacing config " << i << KuLogStream::endLine;
        if (!moving) {
            result += m_memory->write(data, uint32_t(address));
            return result;
        }
        // The following records as one chunk, moved behind the new record, in the same write.
        KuMemChunkList chunks = following;
        const bool anyFollowing = !chunks.empty();
        chunks.normalize(0, true);
        chunks.push_back(KuMemChunk(KuDataBuffer<unsigned char>(data.getLength(), data.getConstPtr()),
                                    uint32_t(address)));
        if (anyFollowing) {
            // The front is the following records' chunk. Moving its address to just after the new
            // record shifts those records by the length difference, e.g. from 140 to 156 when a
            // 40-byte record at 100 becomes 56 bytes.
            chunks.front().setAddress(uint32_t(address + data.getLength()));
            chunks.normalize(0, true);
        }
        result += m_memory->writeChunks(chunks);
        return result;
    }
}

KuMemChunkList KhwConfigMemParser::followingRecords(uint64_t next, uint32_t id) const
{
    const uint64_t size = m_memory->getSize();
    KuMemChunkList records;
    // Collects consecutive valid records until the first invalid header or the end of the memory.
    // Each record is read in full as its own chunk.
    while (next + kHeaderSize < size) {
        const tHeader header = readHeader(uint32_t(next), id);
        if (!header.valid)
            break;
        records.push_back(m_memory->readChunk(uint32_t(next), header.length));
        next += header.length;
    }
    return records;
}
