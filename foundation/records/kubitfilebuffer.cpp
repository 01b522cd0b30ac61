/*
 * Reads and writes one bit-packed configuration record through KuBitStream, with a 3-bit fill
 * count in front giving the padding bits of the last byte. In read mode the constructor loads the
 * whole file and fixes the bit limit; each readBits call, in the writer's field order, goes
 * through readProperty, which checks width, writability and remaining bits before setting the
 * value or the default. In write mode fields go through getStream, writeFloat and writeString, and
 * complete, or the destructor, stores the fill count and writes the bytes. Rejected values reach
 * the thread's innermost KuRejectedReads.
 */
#include "foundation/records/kubitfilebuffer.h"

#include "foundation/files/kubasefilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kutypedproperty.h"

#include <bit>
#include <cmath>
#include <limits>

namespace {

// The innermost live KuRejectedReads of this thread; each instance keeps the one it replaced, so
// the instances form a stack.
thread_local KuRejectedReads* t_rejectedReads = nullptr;

} // namespace

// Instances must end in reverse order of creation, as automatic objects do, for the destructor to
// restore the right outer one.
KuRejectedReads::KuRejectedReads() : m_outer(t_rejectedReads)
{
    t_rejectedReads = this;
}

KuRejectedReads::~KuRejectedReads()
{
    t_rejectedReads = m_outer;
}

void KuRejectedReads::report(const char* name)
{
    kuLogW.printf("KuBitFileBuffer::readBits property \"%s\" out of range, using defaults", name);
    if (t_rejectedReads)
        t_rejectedReads->m_names.emplace_back(name);
}

namespace {

// Bit positions are 32-bit: a file of more bytes cannot be addressed bit by bit.
constexpr uint64_t kMaxFileBytes = 0x1FFFFFFFu;

// The whole file from its start; a file that shrinks meanwhile gives what is left.
KuDataBuffer<unsigned char> readWhole(KuFile& file)
{
    // Seeking to the end gives the size, which the loop below keeps reading toward when a single
    // read returns less.
    const uint64_t size = file.seek(0, KuBaseFileHandle::SEEK_FROM_END);
    if (size > kMaxFileBytes)
        throw KxFileError("KuBitFileBuffer::KuBitFileBuffer file too large", file.getPath());
    file.seek(0, KuBaseFileHandle::SEEK_FROM_BEGINNING);
    KuDataBuffer<unsigned char> data = file.read(uint32_t(size));
    while (data.getLength() < size) {
        const KuDataBuffer<unsigned char> more = file.read(uint32_t(size - data.getLength()));
        // An empty read means the file shrank; the data read so far is returned.
        if (more.getLength() == 0)
            break;
        data.append(more);
    }
    return data;
}

// Field widths are at most 32 bits. A wider one is a fault of the record's reader or writer: it is
// refused whatever the file holds, not only when the file is long enough to reach it.
void checkWidth(uint32_t n, const char* operation)
{
    if (n > 32)
        throw KxBitStreamError(std::string("KuBitFileBuffer::") + operation +
                               " fields are at most 32 bits wide");
}

} // namespace

KuBitFileBuffer::KuBitFileBuffer(KuFile* file, uint32_t mode, uint32_t initialSize)
    : m_file(file), m_mode(mode)
{
    if (mode == MODE_READ) {
        if (file && file->isOpen())
            m_buffer = readWhole(*file);
        // A closed or null file leaves the buffer empty, so the limit is 0 and every field reads
        // as missing.
        m_bitLimit = m_buffer.getLength() * 8;
        m_stream = std::make_unique<KuBitStream>(m_buffer, false);
        // The fill count is read only when a byte exists; e.g. 6 bytes with fill count 3 give a
        // limit of 48 - 3 = 45 bits, and the cursor stays at bit 3.
        if (m_buffer.getLength() != 0)
            m_bitLimit -= m_stream->readBits(3, false);
    } else if (mode == MODE_WRITE) {
        const unsigned char zero = 0;
        // Zero-filled because KuBitStream writes by OR-ing bits into bytes; an initialSize of 0
        // grows to 64 bytes on the first write.
        m_buffer = KuDataBuffer<unsigned char>(initialSize, zero);
        m_stream = std::make_unique<KuBitStream>(m_buffer, false);
        // Bits 0..2 stay zero until complete() stores the fill count there.
        m_stream->setBitPosition(3);
    } else {
        throw KxBase("KuBitFileBuffer::KuBitFileBuffer invalid mode " + std::to_string(mode));
    }
}

KuBitFileBuffer::~KuBitFileBuffer()
{
    // No exception may leave the destructor; a write-mode buffer without a file gets here through
    // complete() throwing.
    try {
        complete();
    } catch (const std::exception& e) {
        kuLogE.printf("KuBitFileBuffer::~KuBitFileBuffer ignored exception: %s", e.what());
    } catch (...) {
        kuLogE.printf("KuBitFileBuffer::~KuBitFileBuffer ignored exception: %s", "unknown");
    }
}

void KuBitFileBuffer::complete()
{
    if (m_mode != MODE_WRITE || m_completed)
        return;
    // Set before writing, so a complete() that throws is not repeated by the destructor.
    m_completed = true;
    KuBitStream& stream = *m_stream;
    m_bitLimit = stream.getBitPosition();
    const uint32_t bytes = stream.getByteLength();
    // Bits used in the last byte: 45 bits use 5 of byte 5, giving a fill count of 3; 48 bits use
    // all 8, giving 0.
    const uint32_t used = m_bitLimit % 8 == 0 ? 8 : m_bitLimit % 8;
    stream.setBitPosition(0);
    // Bits 0..2 are still zero, so the OR-ing write stores the count exactly; the cursor then
    // returns to the end.
    stream.writeBits(8 - used, 3);
    stream.setBitPosition(m_bitLimit);

    if (!m_file)
        throw KxFileError("KuBitFileBuffer::complete no file to write to");
    // The stream may have grown the buffer; m_buffer follows it.
    const uint32_t written = m_file->write(m_buffer.getRange(0, bytes));
    if (written != bytes)
        throw KxFileError("KuBitFileBuffer::complete short write", m_file->getPath());
}

bool KuBitFileBuffer::hasBits(uint32_t n) const
{
    // Summed in 64 bits so a cursor near 2^32 cannot wrap; a width of 0 counts as missing.
    return n != 0 && uint64_t(m_stream->getBitPosition()) + n <= m_bitLimit;
}

void KuBitFileBuffer::skipToLimit()
{
    m_stream->setBitPosition(m_bitLimit);
}

bool KuBitFileBuffer::readFloat(float& out, int32_t scale, uint32_t n, uint32_t offset)
{
    checkWidth(n, "readFloat");
    if (!hasBits(n)) {
        skipToLimit();
        return false;
    }
    // E.g. a field holding 5 with offset 20 and scale 10 reads as 25 / 10 = 2.5.
    const uint32_t sum = m_stream->readBits(n, false) + offset; // wraps as unsigned 32-bit
    out = static_cast<float>(double(sum) / double(scale));
    return true;
}

void KuBitFileBuffer::writeFloat(float value, int32_t scale, uint32_t n, uint32_t offset)
{
    checkWidth(n, "writeFloat");
    // The product is taken in single precision, as the camera software always has, so that a
    // value such as 0.145 at scale 100 gives 15 as in existing files.
    const double rounded = std::trunc(double(value * float(scale)) + 0.5);
    int64_t quantised = 0;
    // Clamped before the cast because converting a double outside int64's range is undefined; NaN
    // stays 0.
    if (rounded >= 9.2e18)
        quantised = std::numeric_limits<int64_t>::max();
    else if (rounded <= -9.2e18)
        quantised = std::numeric_limits<int64_t>::min();
    else if (!std::isnan(rounded))
        quantised = int64_t(rounded);
    // The low 32 bits are kept here, and writeBits keeps only the low n of them.
    m_stream->writeBits(uint32_t(uint64_t(quantised)) - offset, n);
}

bool KuBitFileBuffer::readString(std::string& out, uint32_t n)
{
    checkWidth(n, "readString");
    if (!hasBits(n)) {
        skipToLimit();
        return false;
    }
    const uint32_t length = m_stream->readBits(n, false);
    // The length field is already consumed; the text must fit as well, e.g. a length of 200 with
    // 100 bytes left gives false.
    if (uint64_t(m_stream->getBitPosition()) + uint64_t(length) * 8 > m_bitLimit) {
        skipToLimit();
        return false;
    }
    out = m_stream->readString(length);
    return true;
}

void KuBitFileBuffer::writeString(const std::string& text, uint32_t n)
{
    checkWidth(n, "writeString");
    // The largest length an n-bit field holds: 255 for n = 8, 2^32 - 1 for n = 32; for n = 0 any
    // text is cut to nothing and nothing is written.
    const uint64_t countable = n >= 32 ? 0xFFFFFFFFull : (1ull << n) - 1;
    if (text.size() > countable) {
        kuLogW.printf("KuBitFileBuffer::writeString text of %zu characters cut to %llu", text.size(),
                      static_cast<unsigned long long>(countable));
        const std::string cut = text.substr(0, size_t(countable));
        m_stream->writeBits(uint32_t(cut.size()), n);
        m_stream->writeString(cut);
        return;
    }
    m_stream->writeBits(uint32_t(text.size()), n);
    m_stream->writeString(text);
}

bool KuBitFileBuffer::readEnum(unsigned long& out, uint32_t n, uint32_t propertyId)
{
    checkWidth(n, "readEnum");
    if (!hasBits(n)) {
        skipToLimit();
        return false;
    }
    const uint32_t index = m_stream->readBits(n, false);
    // Only the low 16 bits of propertyId survive the 32-bit shift; e.g. index 3 of property 0x12
    // gives 0x120003.
    out = static_cast<unsigned long>(index | (propertyId << 16));
    return true;
}

namespace {

// False, with the warning, for a property that is not writable: its field is not read.
template <class T, class R>
bool acceptsReads(KuTypedProperty<T, R>& property)
{
    if (property.isWritable())
        return true;
    kuLogW.printf("KuBitFileBuffer::readBits property \"%s\" is read-only. read ignored.",
                  property.getNameOrUnknown());
    return false;
}

// The value read, when the property's check accepts it; else its default, with the warning.
template <class T, class R>
void setOrDefault(KuTypedProperty<T, R>& property, const T& value)
{
    if (property.checkValue(value)) {
        property.setValue(value);
    } else {
        KuRejectedReads::report(property.getNameOrUnknown());
        property.resetToDefault();
    }
}

// The rules of the readBits family around one field reader: readField(value) reads a field of n
// bits that is known to be present.
template <class T, class R, class ReadField>
bool readProperty(KuBitFileBuffer& file, KuTypedProperty<T, R>& property, uint32_t n,
                  ReadField readField)
{
    // The width is checked first, so a wider field throws even for a read-only property;
    // writability and presence follow.
    checkWidth(n, "readBits");
    if (!acceptsReads(property))
        return false;
    if (!file.hasBits(n)) {
        file.skipToLimit();
        property.resetToDefault(); // a hardware property's transfer is dropped unexecuted
        return false;
    }
    // The field readers below always assign it, as presence has been checked above.
    T value{};
    readField(value);
    setOrDefault(property, value);
    return true;
}

template <class R>
bool setInt(KuTypedProperty<int, R>& property, int value)
{
    if (!acceptsReads(property))
        return false;
    setOrDefault(property, value);
    return true;
}

template <class R>
bool readBool(KuBitFileBuffer& file, KuTypedProperty<bool, R>& property, uint32_t n, bool signExtend)
{
    return readProperty(file, property, n, [&](bool& value) {
        // Only the low byte decides; e.g. a 9-bit field holding 0x100 reads as false.
        value = (file.getStream().readBits(n, signExtend) & 0xFF) != 0;
    });
}

template <class R>
bool readInt(KuBitFileBuffer& file, KuTypedProperty<int, R>& property, uint32_t n, bool signExtend)
{
    return readProperty(file, property, n, [&](int& value) {
        // With signExtend, a 4-bit field 0b1010 gives -6; without, 10.
        value = static_cast<int>(file.getStream().readBits(n, signExtend));
    });
}

template <class R>
bool readEnumValue(KuBitFileBuffer& file, KuTypedProperty<unsigned long, R>& property, uint32_t n)
{
    const uint32_t id = static_cast<uint32_t>(property.getId());
    // readEnum repeats the presence check that readProperty has already passed, so its result is
    // not needed.
    return readProperty(file, property, n,
                        [&](unsigned long& value) { file.readEnum(value, n, id); });
}

template <class R>
bool readRawFloat(KuBitFileBuffer& file, KuTypedProperty<float, R>& property, uint32_t n,
                  bool signExtend)
{
    return readProperty(file, property, n, [&](float& value) {
        // A field narrower than 32 bits fills only the low bits of the pattern; the rest are zero
        // unless signExtend sets them.
        value = std::bit_cast<float>(file.getStream().readBits(n, signExtend));
    });
}

template <class R>
bool readQuantisedFloat(KuBitFileBuffer& file, KuTypedProperty<float, R>& property, int32_t scale,
                        uint32_t n, uint32_t offset)
{
    return readProperty(file, property, n,
                        [&](float& value) { file.readFloat(value, scale, n, offset); });
}

} // namespace

// The setFieldValue and readBits overloads only pick the helper for the value type; both property
// kinds share one template.
bool KuBitFileBuffer::setFieldValue(KuTypedProperty<int, KuEmpty>& property, int value)
{
    return setInt(property, value);
}

bool KuBitFileBuffer::setFieldValue(KuTypedProperty<int, KhwTransfer>& property, int value)
{
    return setInt(property, value);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<bool, KuEmpty>& property, uint32_t n, bool signExtend)
{
    return readBool(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<bool, KhwTransfer>& property, uint32_t n,
                               bool signExtend)
{
    return readBool(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<int, KuEmpty>& property, uint32_t n, bool signExtend)
{
    return readInt(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<int, KhwTransfer>& property, uint32_t n,
                               bool signExtend)
{
    return readInt(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<unsigned long, KuEmpty>& property, uint32_t n,
                               uint32_t)
{
    return readEnumValue(*this, property, n);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<unsigned long, KhwTransfer>& property, uint32_t n,
                               uint32_t)
{
    return readEnumValue(*this, property, n);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<float, KuEmpty>& property, uint32_t n,
                               bool signExtend)
{
    return readRawFloat(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<float, KhwTransfer>& property, uint32_t n,
                               bool signExtend)
{
    return readRawFloat(*this, property, n, signExtend);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<float, KuEmpty>& property, int32_t scale,
                               uint32_t n, uint32_t offset)
{
    return readQuantisedFloat(*this, property, scale, n, offset);
}

bool KuBitFileBuffer::readBits(KuTypedProperty<float, KhwTransfer>& property, int32_t scale,
                               uint32_t n, uint32_t offset)
{
    return readQuantisedFloat(*this, property, scale, n, offset);
}
