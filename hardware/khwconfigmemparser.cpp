#include "hardware/khwconfigmemparser.h"

#include "foundation/kulog.h"
#include "foundation/kumemchunklist.h"
#include "foundation/kxbase.h"
#include "hardware/khwbasememory.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = 8;
const char* const kOverflow = "KhwConfigMemParser::storeConfiguration could not store configuration. memory overflow";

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
    m_defaultsUsed = false;

    uint32_t address = m_start;
    tHeader header = readHeader(address, id);
    for (uint32_t i = 0; header.valid && i < n; ++i) {
        address += header.length;
        header = readHeader(address, id);
    }

    if (!header.valid) {
        if (!quiet)
            kuLogW << "KhwConfigMemParser:loadConfiguration config " << n << " not found" << KuLogStream::endLine;
        if (n != 0)
            return loadConfiguration(0, templateRecord, false);
        m_defaultsUsed = true;
        return KuMemChunk(KuDataBuffer<unsigned char>(templateLength, templateRecord.getConstPtr()), m_start);
    }

    if (!quiet)
        kuLogI << "KhwConfigMemParser:loadConfiguration loading config " << n << KuLogStream::endLine;
    // Fields that a shorter, older record lacks keep the template's values.
    const uint32_t k = std::min(templateLength, header.length);
    const KuMemChunk stored = m_memory->readChunk(address, k);
    KuDataBuffer<unsigned char> result(templateLength, templateRecord.getConstPtr());
    std::memcpy(result.getPtr(), stored.getConstPtr(), k);
    return KuMemChunk(result, address);
}

KhwTransfer KhwConfigMemParser::storeConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data,
                                                   const KuDataBuffer<unsigned char>& templateRecord)
{
    const uint32_t id = idOf(templateRecord, "KhwConfigMemParser::storeConfiguration template");
    idOf(data, "KhwConfigMemParser::storeConfiguration data");
    const uint64_t size = m_memory->getSize();

    uint64_t address = m_start;
    if (address >= size)
        throw KxBase(kOverflow);
    // Template copies are issued and not waited for; they travel with the result.
    KhwTransfer result;
    for (uint32_t i = 0;; ++i) {
        const tHeader header = readHeader(uint32_t(address), id);
        if (!header.valid) {
            if (i >= n) {
                kuLogI << "KhwConfigMemParser:storeConfiguration storing config " << i << KuLogStream::endLine;
                result += m_memory->write(data, uint32_t(address));
                return result;
            }
            kuLogI << "KhwConfigMemParser:storeConfiguration padding config " << i << KuLogStream::endLine;
            result += m_memory->write(templateRecord, uint32_t(address));
            address += templateRecord.getLength();
        } else if (i >= n) {
            kuLogI << "KhwConfigMemParser:storeConfiguration replacing config " << i << KuLogStream::endLine;
            result += replace(uint32_t(address), header.length, data, id);
            return result;
        } else {
            address += header.length;
        }
        if (address >= size)
            throw KxBase(kOverflow);
    }
}

KhwTransfer KhwConfigMemParser::replace(uint32_t address, uint32_t storedLength,
                                        const KuDataBuffer<unsigned char>& data, uint32_t id)
{
    if (le32(data.getConstPtr() + 4) == storedLength)
        return m_memory->write(data, address);

    // The records after this one move by the difference in length, in the same write.
    const uint64_t size = m_memory->getSize();
    KuMemChunkList chunks;
    uint64_t next = uint64_t(address) + storedLength;
    while (next + kHeaderSize < size) {
        const tHeader header = readHeader(uint32_t(next), id);
        if (!header.valid)
            break;
        chunks.push_back(m_memory->readChunk(uint32_t(next), header.length));
        next += header.length;
    }
    const bool moving = !chunks.empty();
    chunks.normalize(0, true); // the following records as one chunk
    chunks.push_back(KuMemChunk(KuDataBuffer<unsigned char>(data.getLength(), data.getConstPtr()), address));
    if (moving) {
        chunks.front().setAddress(address + data.getLength());
        chunks.normalize(0, true);
    }
    return m_memory->writeChunks(chunks);
}
