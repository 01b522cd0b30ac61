// Bit-record files as they come from a camera memory or a disk: any bytes are read without a crash,
// every failed field read leaves the cursor at the end of the data, and a record read from any file
// (plain fields, or properties through the readBits family) is written and read back unchanged.
//
// Input: byte 0 = number k of scripted reads (mod 16), bytes 1..k the reads (kind = b % 5, width =
// b / 5 mod 33), the rest the file.
#include "foundation/records/kubitfilebuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/records/kuserializableobject.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Bytes = KuDataBuffer<unsigned char>;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A record of every kind of field, each missing one keeping its start value.
struct Record
{
    uint32_t bits = 0;
    int32_t signedBits = 0;
    float quantised = 0;
    std::string text;
    unsigned long enumValue = 0x70040000;
    uint32_t rawFloat = 0;

    static std::string serializableName() { return "fz"; }
    static Record serializableDefault() { return Record(); }

    void writeRecord(KuBitFileBuffer& file)
    {
        file.getStream().writeBits(bits, 13);
        file.getStream().writeBits(uint32_t(signedBits), 7);
        file.writeFloat(quantised, 100, 9, 0);
        file.writeString(text, 5);
        file.getStream().writeBits(uint32_t(enumValue & 0xFFFF), 3);
        file.getStream().writeBits(rawFloat, 32);
    }
    void readRecord(KuBitFileBuffer& file)
    {
        KuBitStream& stream = file.getStream();
        if (file.hasBits(13))
            bits = stream.readBits(13, false);
        else
            file.skipToLimit();
        if (file.hasBits(7))
            signedBits = int32_t(stream.readBits(7, true));
        else
            file.skipToLimit();
        file.readFloat(quantised, 100, 9, 0);
        file.readString(text, 5);
        file.readEnum(enumValue, 3, 0x7004);
        if (file.hasBits(32))
            rawFloat = stream.readBits(32, false);
        else
            file.skipToLimit();
    }
    bool operator==(Record& o)
    {
        // Quantised values are compared through their field: a read value is always a multiple
        // of 1/100 and writes back to the same field.
        return bits == o.bits && signedBits == o.signedBits && text == o.text &&
               enumValue == o.enumValue && rawFloat == o.rawFloat &&
               uint32_t(quantised * 100.0f + 0.5f) == uint32_t(o.quantised * 100.0f + 0.5f);
    }
};

// A record of properties read through the readBits family: values out of range or missing take
// the properties' defaults, so whatever is read is in range and survives a write and a read.
struct PropertyRecord
{
    KuProperty<PROPID_CONVERTER_FLIP_H_B> flag{false, true, false, true, true, true};
    KuProperty<PROPID_CAM_GAIN_RED_I> gain{0, 5, -20, 31, 0, true};
    KuProperty<PROPID_RENDERER_E> renderer{0x70040001ul, 0x70040002ul, 0x70040000ul, 0x70040003ul, 0ul, true};
    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure{1.0f, 10.0f, 0.0f, 100.0f, 0.0f, true};
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_MAX_F> voltage{0.0f, 2.0f, 0.0f, 5.11f, 0.0f, true};
    KuProperty<PROPID_CAM_GAIN_GREEN_I> fixed{3, 3, 0, 7, 0, false};

    static std::string serializableName() { return "fp"; }
    static PropertyRecord serializableDefault() { return PropertyRecord(); }

    void writeRecord(KuBitFileBuffer& file)
    {
        file.getStream().writeBits(flag.getValue() ? 1 : 0, 1);
        file.getStream().writeBits(uint32_t(gain.getValue()), 6);
        file.getStream().writeBits(uint32_t(renderer.getValue() & 0xFFFF), 2);
        file.getStream().writeBits(std::bit_cast<uint32_t>(exposure.getValue()), 32);
        file.writeFloat(voltage.getValue(), 100, 9, 0);
        file.getStream().writeBits(uint32_t(fixed.getValue()), 3);
    }
    void readRecord(KuBitFileBuffer& file)
    {
        file.readBits(flag, 1, false);
        file.readBits(gain, 6, true);
        file.readBits(renderer, 2, 0);
        file.readBits(exposure, 32, false);
        file.readBits(voltage, 100, 9, 0);
        file.readBits(fixed, 3, false);
    }
    bool operator==(PropertyRecord& o)
    {
        return flag.getValue() == o.flag.getValue() && gain.getValue() == o.gain.getValue() &&
               renderer.getValue() == o.renderer.getValue() &&
               std::bit_cast<uint32_t>(exposure.getValue()) == std::bit_cast<uint32_t>(o.exposure.getValue()) &&
               uint32_t(voltage.getValue() * 100.0f + 0.5f) == uint32_t(o.voltage.getValue() * 100.0f + 0.5f) &&
               fixed.getValue() == o.fixed.getValue();
    }
};

// The record object and its start value live across calls: building a record of properties
// (attribute lists, variants) costs far more than reading one, and neither depends on the input.
// Every call overwrites the current value before it is written, so no state carries over.
template <class T>
void roundTrip(const Bytes& file)
{
    static KuSerializableObject<T> object;
    static const KuVariant start = object.getValue(0);
    Bytes bytes = file;
    KuFile input(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    KuVariant firstValue = object.deserialize(input, start);
    T& first = firstValue.template getr<T>();
    object.setValue(0, first);

    Bytes written;
    {
        KuFile output(std::make_unique<KuDataBufferFileHandle>(&written, false));
        object.serialize(0, output);
    }
    KuFile again(std::make_unique<KuDataBufferFileHandle>(&written, false));
    KuVariant secondValue = object.deserialize(again, start);
    check(first == secondValue.template getr<T>());
}

void scriptedReads(const uint8_t* script, size_t count, const Bytes& file)
{
    Bytes bytes = file;
    KuFile input(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    KuBitFileBuffer reader(&input, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize);
    const uint32_t limit = reader.getBitLimit();
    check(limit <= 8 * bytes.getLength());
    for (size_t i = 0; i < count; ++i) {
        const uint32_t kind = script[i] % 5;
        const uint32_t n = (script[i] / 5) % 33;
        bool ok = false;
        switch (kind) {
        case 0:
            if ((ok = reader.hasBits(n)))
                reader.getStream().readBits(n, (script[i] & 1) != 0);
            else
                reader.skipToLimit();
            break;
        case 1: {
            float value = 0;
            ok = reader.readFloat(value, int32_t(script[i]) - 128, n, script[i]);
            break;
        }
        case 2: {
            std::string text = "unchanged";
            ok = reader.readString(text, n);
            check(ok || text == "unchanged");
            break;
        }
        case 3: {
            unsigned long value = 1;
            ok = reader.readEnum(value, n, script[i]);
            // The index is ORed in: a wide field may cover bits of the identifier too.
            check(ok ? ((value >> 16) & script[i]) == script[i] : value == 1);
            break;
        }
        default: {
            // A reader that trusts the file: reading past the end is refused, the cursor stays.
            const uint32_t before = reader.getStream().getBitPosition();
            try {
                reader.getStream().readBits(n, false);
                ok = true;
            } catch (const KxBitStreamError&) {
                check(reader.getStream().getBitPosition() == before);
            }
            break;
        }
        }
        if (!ok && kind != 4)
            check(reader.getStream().getBitPosition() == limit);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t count = std::min<size_t>(data[0] % 16, size - 1);
    const Bytes file(uint32_t(size - 1 - count), data + 1 + count);
    scriptedReads(data + 1, count, file);
    roundTrip<Record>(file);
    roundTrip<PropertyRecord>(file);
    return 0;
}
