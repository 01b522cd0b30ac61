/*
 * Attaches a device address to a byte buffer and keeps each non-empty chunk inside the 32-bit
 * address space: the constructor and setAddress check the end before the address is stored, and
 * range views go through the constructor at address + offset, so they are checked too. The stream
 * operator prints a hex dump aligned to 16-byte address boundaries.
 */
#include "foundation/memory/kumemchunk.h"

#include <iomanip>
#include <ostream>

void KuMemChunk::checkEnd(const char* where, uint32_t address, uint32_t length)
{
    // Summed in 64 bits: address 0xFFFFFFF0 with length 16 ends exactly at 0x100000000 and passes,
    // while length 17 throws; an empty chunk passes at any address.
    if (length && uint64_t(address) + length > 0x100000000ull)
        throw KxMemChunkError(std::string(where) + " chunk ends beyond the 32-bit address space");
}

KuMemChunk::KuMemChunk(const KuDataBuffer<unsigned char>& data, uint32_t address)
    : KuDataBuffer<unsigned char>(data), m_address(address)
{
    checkEnd("KuMemChunk::KuMemChunk", address, getLength());
}

KuMemChunk& KuMemChunk::operator=(const KuMemChunk& other)
{
    KuDataBuffer<unsigned char>::operator=(other);
    m_address = other.m_address;
    return *this;
}

void KuMemChunk::setAddress(uint32_t address)
{
    checkEnd("KuMemChunk::setAddress", address, getLength());
    m_address = address;
}

KuMemChunk KuMemChunk::getRange(uint32_t offset, uint32_t length) const
{
    return KuMemChunk(KuDataBuffer<unsigned char>::getRange(offset, length), m_address + offset);
}

KuMemChunk KuMemChunk::getModifyingRange(uint32_t offset, uint32_t length)
{
    return KuMemChunk(KuDataBuffer<unsigned char>::getModifyingRange(offset, length),
                      m_address + offset);
}

std::ostream& operator<<(std::ostream& os, const KuMemChunk& chunk)
{
    const uint32_t address = chunk.getAddress();
    const uint32_t length = chunk.getLength();
    const unsigned char* bytes = chunk.getConstPtr();
    os << "<KuMemChunk:0x" << std::hex << address << ">\n";
    // An unaligned start pads the first line from the rounded-down address, three spaces per
    // skipped byte: address 0x1E prints "1e" as 0x10 is followed by 14 blanks.
    if (length && (address & 0xF)) {
        os << std::setw(8) << (address & ~0xFu) << ": ";
        for (uint32_t a = address & ~0xFu; a < address; ++a)
            os << "   ";
    }
    for (uint32_t i = 0; i < length; ++i) {
        // Within 32 bits: a chunk never reaches past 0xFFFFFFFF.
        const uint32_t a = address + i;
        if ((a & 0xF) == 0)
            os << std::setw(8) << a << ": ";
        os << std::setw(2) << unsigned(bytes[i]);
        // Bytes at addresses ending in 3, 7 and B are followed by "|", and a byte ending in F
        // closes the line.
        if ((a & 3) == 3)
            os << ((a & 0xF) == 0xF ? "\n" : "|");
        else
            os << ' ';
    }
    // Closes the last line unless it already ended on a 16-byte boundary.
    if ((uint64_t(address) + length) & 0xF)
        os << '\n';
    return os << std::dec << "</KuMemChunk>";
}
