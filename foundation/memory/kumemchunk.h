#pragma once
// A byte buffer together with the device address of its first byte: a piece of a camera's
// EEPROM, flash or register space. Its bytes cover address .. address + length - 1; an empty chunk
// covers no address. A chunk whose bytes would reach past 0xFFFFFFFF is refused.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <iosfwd>

KX_DECLARE_EXCEPTION(KxMemChunkError, KxBase);

class KuMemChunk : public KuDataBuffer<unsigned char>
{
public:
    // Empty, at address 0.
    KuMemChunk() = default;
    // Holds data's view (shared storage, same mode) at address.
    KuMemChunk(const KuDataBuffer<unsigned char>& data, uint32_t address);
    KuMemChunk(const KuMemChunk& other) = default;
    // The data as by KuDataBuffer assignment (a modifying chunk receives a copy of the bytes),
    // then the address.
    KuMemChunk& operator=(const KuMemChunk& other);

    uint32_t getAddress() const { return m_address; }
    void setAddress(uint32_t address);

    // Views on part of the bytes, at this address + offset.
    KuMemChunk getRange(uint32_t offset, uint32_t length) const;
    KuMemChunk getModifyingRange(uint32_t offset, uint32_t length);

    // Chunks are ordered by address alone.
    bool operator<(const KuMemChunk& other) const { return m_address < other.m_address; }

private:
    static void checkEnd(const char* where, uint32_t address, uint32_t length);

    uint32_t m_address = 0;
};

// Hexadecimal dump: "<KuMemChunk:0x1e>", lines of 16 bytes "      10: " ... with "|" between
// groups of four, then "</KuMemChunk>". Fields are padded with the stream's fill character.
std::ostream& operator<<(std::ostream& os, const KuMemChunk& chunk);
