#pragma once
// KuBitFileBuffer: one configuration record read from or written to a bit-record file.
//
// File layout (bits numbered as in KuBitStream, least significant bit of byte 0 first):
//   bits 0..2  fill count: the number of zero fill bits at the end of the last byte (0..7)
//   bits 3..   the record's fields, in the order and widths of the record's writer
// The meaningful length is 8 x file size - fill count. A file of size 0 holds no bits at all, not
// even the fill count.
//
// Reading never throws for short or empty files: a field that the file does not hold is not read
// (the cursor moves to the end of the data, so every later field is missing as well) and takes its
// default. The readBits family reads one property value per field with these rules.
// Field widths are at most 32 bits: every operation below throws KxBitStreamError for a wider one,
// whatever the file holds.

#include "foundation/records/kubitstream.h"
#include "foundation/memory/kudatabuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KuFile;
class KhwTransfer;
struct KuEmpty;
template <class T, class R>
class KuTypedProperty;

// The properties whose value a read could not use (out of their range: they took their
// defaults), collected on this thread while an instance lives; nested instances: the innermost
// collects. A loader says with them which values of a record it could not take.
class KuRejectedReads
{
public:
    KuRejectedReads();
    ~KuRejectedReads();
    KuRejectedReads(const KuRejectedReads&) = delete;
    KuRejectedReads& operator=(const KuRejectedReads&) = delete;
    const std::vector<std::string>& getNames() const { return m_names; }
    // Logs that the property's value read is out of range and takes its default, and adds its
    // name to the instance collecting on this thread, if any.
    static void report(const char* name);

private:
    KuRejectedReads* m_outer;
    std::vector<std::string> m_names;
};

class KuBitFileBuffer
{
public:
    enum eMode : uint32_t
    {
        MODE_WRITE = 0,
        MODE_READ = 1,
    };
    // The buffer every record writer starts with; a longer record grows it.
    static constexpr uint32_t kDefaultInitialSize = 256;

    // Read mode: reads the whole file (a closed or null file gives no data) and the fill count.
    // Write mode: initialSize zero bytes, the cursor after the fill count. The file must outlive
    // the buffer. Throws KxBase for another mode, KxFileError for a file too large for 32-bit bit
    // positions.
    KuBitFileBuffer(KuFile* file, uint32_t mode, uint32_t initialSize);
    KuBitFileBuffer(const KuBitFileBuffer&) = delete;
    KuBitFileBuffer& operator=(const KuBitFileBuffer&) = delete;
    // In write mode completes the file unless complete() did; a failure is logged, not thrown.
    ~KuBitFileBuffer();

    // Write mode: stores the fill count and writes the bytes used to the file in one write. File
    // errors pass through. Later calls, and calls in read mode, do nothing.
    void complete();

    // The cursor; record writers put integers, booleans, enum indexes and raw float bits through
    // it directly.
    KuBitStream& getStream() { return *m_stream; }
    uint32_t getMode() const { return m_mode; }
    // Read mode: the meaningful bits of the file. Write mode: the bits written, once completed.
    uint32_t getBitLimit() const { return m_bitLimit; }
    // Read mode: true when n > 0 bits lie between the cursor and the bit limit.
    bool hasBits(uint32_t n) const;
    // Moves the cursor to the bit limit: every later field reads as missing.
    void skipToLimit();

    // A field of n bits (offset added as unsigned 32-bit sum) divided by scale in double
    // precision; false, with the cursor at the bit limit and out unchanged, when the field is
    // missing or n is 0.
    bool readFloat(float& out, int32_t scale, uint32_t n, uint32_t offset);
    // trunc(value x scale + 0.5) - offset as an n-bit field (out-of-range products saturate).
    void writeFloat(float value, int32_t scale, uint32_t n, uint32_t offset);
    // A length of n bits, then 8 bits per character; false, with the cursor at the bit limit and
    // out unchanged, when n is 0 or any part is missing.
    bool readString(std::string& out, uint32_t n);
    // The length in n bits, then every character in 8 bits. A text longer than an n-bit length can
    // count is cut to that many characters (with a warning), so that the record stays readable.
    void writeString(const std::string& text, uint32_t n);
    // An n-bit enum index: out = index | (propertyId << 16), the enum value identifier. False, with
    // the cursor at the bit limit and out unchanged, when n is 0 or the field is missing.
    bool readEnum(unsigned long& out, uint32_t n, uint32_t propertyId);

    // The readBits family: one field read into a property's value (ordinary properties and
    // hardware properties, whose write's deferred transfer is dropped unexecuted).
    // 1. A property that is not writable is not read: W "KuBitFileBuffer::readBits property
    //    \"<name>\" is read-only. read ignored.", false.
    // 2. A missing field (or width 0): the cursor moves to the bit limit, the property is set to its
    //    default, false.
    // 3. A value the property's check refuses: W "KuBitFileBuffer::readBits property \"<name>\" out
    //    of range, using defaults" and the default is set; otherwise the value is set. True.
    // bool: n bits (sign-extended with signExtend), the low byte of the field is the bool.
    bool readBits(KuTypedProperty<bool, KuEmpty>& property, uint32_t n, bool signExtend);
    bool readBits(KuTypedProperty<bool, KhwTransfer>& property, uint32_t n, bool signExtend);
    // int: n bits, sign-extended with signExtend, as a signed 32-bit value.
    bool readBits(KuTypedProperty<int, KuEmpty>& property, uint32_t n, bool signExtend);
    bool readBits(KuTypedProperty<int, KhwTransfer>& property, uint32_t n, bool signExtend);
    // Enum: an n-bit index, the property's identifier in the high 16 bits (readEnum).
    bool readBits(KuTypedProperty<unsigned long, KuEmpty>& property, uint32_t n, uint32_t unused);
    bool readBits(KuTypedProperty<unsigned long, KhwTransfer>& property, uint32_t n, uint32_t unused);
    // Float, raw: n bits (normally 32) taken as the float's bit pattern.
    bool readBits(KuTypedProperty<float, KuEmpty>& property, uint32_t n, bool signExtend);
    bool readBits(KuTypedProperty<float, KhwTransfer>& property, uint32_t n, bool signExtend);
    // Float, quantised over a range (readFloat).
    bool readBits(KuTypedProperty<float, KuEmpty>& property, int32_t scale, uint32_t n, uint32_t offset);
    bool readBits(KuTypedProperty<float, KhwTransfer>& property, int32_t scale, uint32_t n,
                  uint32_t offset);
    // Rules 1 and 3 for an int field that a record puts together from parts of the stream (the
    // caller reads the parts, and handles a missing one as rule 2): false, with the warning, for a
    // property that is not writable; else the value or, when the check refuses it, the default.
    static bool setFieldValue(KuTypedProperty<int, KuEmpty>& property, int value);
    static bool setFieldValue(KuTypedProperty<int, KhwTransfer>& property, int value);

private:
    KuFile* m_file;
    uint32_t m_mode;
    KuDataBuffer<unsigned char> m_buffer;
    std::unique_ptr<KuBitStream> m_stream;
    uint32_t m_bitLimit = 0;
    bool m_completed = false;
};
