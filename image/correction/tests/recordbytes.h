#pragma once
// Helpers shared by the record tests: a record object's bytes, and reading bytes back into it.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/records/kuserializable.h"
#include "foundation/records/tests/pythonbitfields.h"

#include <memory>
#include <vector>

namespace zeltest {

using Bytes = KuDataBuffer<unsigned char>;

inline Bytes serialized(KuSerializable& object, uint32_t which)
{
    Bytes bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
    object.serialize(which, file);
    return bytes;
}

inline KuVariant deserialized(const KuSerializable& object, const Bytes& bytes, const KuVariant& start)
{
    Bytes copy = bytes;
    KuFile file(std::make_unique<KuDataBufferFileHandle>(&copy, false));
    return object.deserialize(file, start);
}

inline std::vector<unsigned char> toVector(const Bytes& bytes)
{
    std::vector<unsigned char> v;
    for (uint32_t i = 0; i < bytes.getLength(); ++i)
        v.push_back(bytes[i]);
    return v;
}

// Bytes of a record file packed from (value, width) fields, least significant bit first, after the
// 3-bit fill count: an independent packer for hand-made streams.
inline Bytes packRecord(const std::vector<std::pair<uint64_t, uint32_t>>& fields)
{
    std::vector<unsigned char> out(1, 0);
    uint64_t bit = 3;
    for (const auto& [value, width] : fields)
        for (uint32_t i = 0; i < width; ++i, ++bit) {
            if (bit / 8 >= out.size())
                out.push_back(0);
            if ((value >> i) & 1)
                out[bit / 8] |= uint8_t(1u << (bit % 8));
        }
    const uint32_t fill = uint32_t((8 - bit % 8) % 8);
    out[0] |= uint8_t(fill);
    Bytes bytes(uint32_t(out.size()));
    for (uint32_t i = 0; i < out.size(); ++i)
        bytes[i] = out[i];
    return bytes;
}

} // namespace zeltest
