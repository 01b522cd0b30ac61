/*
 * Reads and writes fields of up to 32 bits at a bit cursor over a KuDataBuffer, least significant
 * bit first in each byte, plus byte strings. A writable stream works on a modifying view of the
 * caller's buffer and keeps a pointer to that buffer, so that reserve can replace its storage with
 * a larger zero-filled one when a write runs past the end. Reads and writes go through cached raw
 * pointers, so refreshPointers must follow every change to the view. Writes OR bits into place and
 * rely on the bits they cover being zero.
 */
#include "foundation/records/kubitstream.h"

#include <algorithm>
#include <cstring>

namespace {

// Positions are 32-bit bit counts: a stream never reaches past bit 2^32 - 1.
constexpr uint64_t kMaxBits = 0xFFFFFFFFu;
// The largest buffer a stream grows to, in bytes (every bit of it addressable).
constexpr uint64_t kMaxBytes = (kMaxBits + 7) / 8;

[[noreturn]] void fail(const char* operation, const char* text)
{
    throw KxBitStreamError(std::string("KuBitStream::") + operation + " " + text);
}

void checkWidth(uint32_t n, const char* operation)
{
    if (n > 32)
        fail(operation, "fields are at most 32 bits wide");
}

} // namespace

// m_owner stays null for a read-only stream; reserve runs only from writeBits after checkWritable,
// so it is never used there.
KuBitStream::KuBitStream(KuDataBuffer<unsigned char>& buffer, bool readOnly)
    : m_buffer(readOnly ? buffer : buffer.makeModifying()), m_owner(readOnly ? nullptr : &buffer),
      m_readOnly(readOnly)
{
    refreshPointers();
}

KuBitStream::KuBitStream(const KuDataBuffer<unsigned char>& buffer)
    : m_buffer(buffer), m_owner(nullptr), m_readOnly(true)
{
    refreshPointers();
}

void KuBitStream::refreshPointers()
{
    m_length = m_buffer.getLength();
    m_read = m_buffer.getConstPtr();
    // A modifying view never copies on write, so the pointer stays the caller's storage.
    m_write = m_readOnly ? nullptr : m_buffer.getPtr();
}

void KuBitStream::checkWritable(const char* operation) const
{
    if (m_readOnly)
        fail(operation, "stream is read-only");
}

void KuBitStream::reserve(uint64_t bytes, const char* operation)
{
    if (bytes <= m_length)
        return;
    if (bytes > kMaxBytes)
        fail(operation, "record too large");
    if (m_owner->isModifyingRange())
        fail(operation, "write past the end of a buffer that cannot grow");
    // Growth at least doubles, with a floor of 64 bytes; e.g. 256 bytes needing 257 grow to 512.
    const uint64_t grownLength = std::min(kMaxBytes, std::max<uint64_t>({bytes, 2ull * m_length, 64}));
    {
        const unsigned char zero = 0;
        KuDataBuffer<unsigned char> grown(uint32_t(grownLength), zero, m_owner->getAllocator());
        grown.setRange(0, m_buffer);
        // Let go of the old storage before the caller's buffer is re-pointed, so that the caller's
        // buffer holds the grown storage alone and turning it modifying copies nothing.
        m_buffer = KuDataBuffer<unsigned char>(); // a modifying view assigned an empty one turns plain
        *m_owner = grown;
    }
    m_buffer = m_owner->makeModifying();
    refreshPointers();
}

uint32_t KuBitStream::readBits(uint32_t n, bool signExtend)
{
    checkWidth(n, "readBits");
    if (n == 0)
        return 0;
    // The limit is the smaller of the buffer's bits and 2^32 - 1, compared in 64 bits so the sum
    // cannot wrap.
    if (uint64_t(m_position) + n > std::min<uint64_t>(uint64_t(m_length) * 8, kMaxBits))
        fail("readBits", "read past the end of the buffer");

    const uint32_t first = m_position >> 3;
    const uint32_t shift = m_position & 7;
    uint32_t result;
    if (n == 8 && shift == 0) {
        result = m_read[first];
    } else {
        // At most 5 bytes hold a field of 32 bits that starts inside a byte.
        const uint32_t bytes = (shift + n + 7) >> 3;
        uint64_t word = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            word |= uint64_t(m_read[first + i]) << (8 * i);
        word >>= shift;
        // A 32-bit field skips the mask because 1u << 32 is undefined.
        result = n == 32 ? uint32_t(word) : uint32_t(word) & ((1u << n) - 1);
    }
    m_position += n;
    // E.g. a 4-bit field 0b1010 has bit 3 set and becomes 0xFFFFFFFA.
    if (signExtend && n < 32 && ((result >> (n - 1)) & 1))
        result |= ~0u << n;
    return result;
}

void KuBitStream::writeBits(uint32_t value, uint32_t n)
{
    checkWidth(n, "writeBits");
    checkWritable("writeBits");
    if (n == 0)
        return;
    const uint64_t end = uint64_t(m_position) + n;
    if (end > kMaxBits)
        fail("writeBits", "record too large");
    reserve((end + 7) / 8, "writeBits");

    const uint32_t first = m_position >> 3;
    const uint32_t shift = m_position & 7;
    if (n == 8 && shift == 0) {
        m_write[first] = static_cast<unsigned char>(value);
    } else {
        const uint64_t field = n == 32 ? uint64_t(value) : uint64_t(value & ((1u << n) - 1));
        const uint64_t word = field << shift;
        const uint32_t bytes = (shift + n + 7) >> 3;
        for (uint32_t i = 0; i < bytes; ++i)
            m_write[first + i] |= static_cast<unsigned char>(word >> (8 * i));
    }
    m_position += n;
}

std::string KuBitStream::readString(uint32_t count)
{
    if (uint64_t(m_position) + uint64_t(count) * 8 >
        std::min<uint64_t>(uint64_t(m_length) * 8, kMaxBits))
        fail("readString", "read past the end of the buffer");
    std::string text(count, '\0');
    // An aligned cursor copies the text directly; otherwise each character is read as an 8-bit
    // field.
    if ((m_position & 7) == 0) {
        if (count)
            std::memcpy(text.data(), m_read + (m_position >> 3), count);
        m_position += count * 8;
    } else {
        for (uint32_t i = 0; i < count; ++i)
            text[i] = static_cast<char>(readBits(8, false));
    }
    return text;
}

void KuBitStream::writeString(const std::string& text)
{
    checkWritable("writeString");
    // Checked before the loop so that a text too long fails before any character is written.
    if (uint64_t(m_position) + uint64_t(text.size()) * 8 > kMaxBits)
        fail("writeString", "record too large");
    for (const char c : text)
        writeBits(static_cast<unsigned char>(c), 8);
}

void KuBitStream::clear()
{
    checkWritable("clear");
    // Zeroes every byte without moving the cursor, as the OR-ing writes need before bits are
    // written again.
    if (m_length)
        std::memset(m_write, 0, m_length);
}
