#pragma once
// KuBitStream: a bit cursor over a byte buffer, the packing of configuration records.
//
// Bit k of the stream is bit (k mod 8) of byte (k div 8), bit 0 being the least significant bit of
// a byte. A field of n bits (n <= 32) holds an unsigned number whose bit i lies at stream bit p + i,
// p being the field's first bit: fields are packed least significant bit first, without gaps, and
// may cross byte boundaries.
//
// The stream is checked: a read beyond the last byte throws KxBitStreamError, a write beyond it
// grows the buffer (zero-filled, so the bytes written are the same as in a buffer that was large
// enough from the start), and widths above 32 bits are refused.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <string>

KX_DECLARE_EXCEPTION(KxBitStreamError, KxBase);

class KuBitStream
{
public:
    // A writing stream over the caller's buffer: every bit written lands in that buffer, which is
    // detached from other sharers first and must outlive the stream. A write beyond its end makes
    // the caller's buffer a larger copy of itself (new storage, zero-filled); a modifying range
    // cannot grow, so writing beyond it throws.
    // With readOnly set the stream only reads: it shares the buffer's storage and never writes.
    KuBitStream(KuDataBuffer<unsigned char>& buffer, bool readOnly);
    // A read-only stream over the buffer's bytes.
    explicit KuBitStream(const KuDataBuffer<unsigned char>& buffer);
    KuBitStream(const KuBitStream&) = delete;
    KuBitStream& operator=(const KuBitStream&) = delete;

    // The next n bits (0 to 32) as an unsigned number; with signExtend and n > 0 bit n - 1 is
    // copied into bits n to 31. Throws when fewer than n bits are left in the buffer.
    uint32_t readBits(uint32_t n, bool signExtend);
    // Writes the low n bits of value (0 to 32). Bits are ORed into the buffer, which must be zero
    // there; an 8-bit field on a byte boundary replaces the byte.
    void writeBits(uint32_t value, uint32_t n);

    // count characters of 8 bits each.
    std::string readString(uint32_t count);
    // Every character as 8 bits.
    void writeString(const std::string& text);

    // Sets every byte of the buffer to 0.
    void clear();

    uint32_t getBitPosition() const { return m_position; }
    // Any position is accepted; reads and writes check it.
    void setBitPosition(uint32_t bit) { m_position = bit; }
    // Bytes touched so far: the byte of the position, counted when it holds bits before the cursor.
    uint32_t getByteLength() const { return (m_position >> 3) + ((m_position & 7) ? 1 : 0); }
    bool isReadOnly() const { return m_readOnly; }

    // The stream's view of the bytes (after growth, the grown buffer).
    const KuDataBuffer<unsigned char>& getBuffer() const { return m_buffer; }

private:
    // Makes room for the first `bytes` bytes, growing the buffer when needed.
    void reserve(uint64_t bytes, const char* operation);
    void refreshPointers();
    void checkWritable(const char* operation) const;

    KuDataBuffer<unsigned char> m_buffer;
    KuDataBuffer<unsigned char>* m_owner; // the caller's buffer of a writing stream
    const unsigned char* m_read = nullptr;
    unsigned char* m_write = nullptr;     // null for a read-only stream
    uint32_t m_length = 0;                // bytes
    uint32_t m_position = 0;              // bits from the first byte
    bool m_readOnly;
};
