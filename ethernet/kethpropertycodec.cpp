/*
 * Turns property values into their little-endian wire bytes and back, switching on the property
 * type code. decode checks that the byte count is exactly the type's size before it reads
 * anything, so a malformed count fails without touching out. encode writes the fields one by one
 * through putI32, so every value uses the same 4-byte little-endian layout that decode reads. A
 * type that hasWireForm accepts gets a case in both switches; decode returns false for any other
 * type, and encode throws.
 */
#include "ethernet/kethpropertycodec.h"

#include "ethernet/kethcamprotocol.h"
#include "foundation/properties/kubaseproperty.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/geometry/kurect.h"
#include "foundation/geometry/kusize.h"
#include "foundation/core/kxbase.h"

#include <bit>
#include <string>

using KethCamProtocol::readU32;
using KethCamProtocol::writeU32;

namespace {

// Reinterprets the little-endian u32 as two's complement, so bytes FF FF FF FF read as -1.
int32_t readI32(const unsigned char* p)
{
    return int32_t(readU32(p));
}

// Appends four bytes at the end, so consecutive calls lay out fields in call order (x, then y, and
// so on).
void putI32(std::vector<unsigned char>& out, int32_t value)
{
    const size_t at = out.size();
    out.resize(at + 4);
    writeU32(out.data() + at, uint32_t(value));
}

} // namespace

namespace KethPropertyCodec {

// An inclusive range over the type codes plus the ACTION code; it relies on those type codes being
// numbered contiguously from BOOL to KURECT_INT.
bool hasWireForm(uint32_t type)
{
    return (type >= KuBaseProperty::PROPERTY_TYPE_BOOL && type <= KuBaseProperty::PROPERTY_TYPE_KURECT_INT) ||
           type == KuBaseProperty::PROPERTY_TYPE_ACTION;
}

bool decode(uint32_t type, const unsigned char* p, size_t n, KuVariant& out)
{
    // Each fixed-size case returns false before reading when n differs, so p may hold fewer bytes
    // than the type needs.
    switch (type) {
    case KuBaseProperty::PROPERTY_TYPE_BOOL:
        if (n != 1)
            return false;
        out = KuVariant(p[0] != 0);
        return true;
    case KuBaseProperty::PROPERTY_TYPE_INT:
        if (n != 4)
            return false;
        out = KuVariant(int(readI32(p)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_FLOAT:
        if (n != 4)
            return false;
        // Takes the bit pattern unchanged, so NaN payloads and signed zero survive the round trip.
        out = KuVariant(std::bit_cast<float>(readU32(p)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_STRING:
        // Any length is accepted, including 0 (an empty string); embedded zero bytes are kept.
        out = KuVariant(std::string(reinterpret_cast<const char*>(p), n));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_ENUM:
        if (n != 4)
            return false;
        out = KuVariant(static_cast<unsigned long>(readU32(p)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT:
        if (n != 8)
            return false;
        out = KuVariant(KuSize<int>(readI32(p), readI32(p + 4)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT:
        if (n != 8)
            return false;
        out = KuVariant(KuPoint<int>(readI32(p), readI32(p + 4)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_KURECT_INT:
        if (n != 16)
            return false;
        out = KuVariant(KuRect<int>(readI32(p), readI32(p + 4), readI32(p + 8), readI32(p + 12)));
        return true;
    case KuBaseProperty::PROPERTY_TYPE_ACTION:
        if (n != 0)
            return false;
        // An empty variant stands for the action; only a zero-length payload is accepted.
        out = KuVariant();
        return true;
    default:
        return false;
    }
}

std::vector<unsigned char> encode(uint32_t type, const KuVariant& value)
{
    std::vector<unsigned char> out;
    switch (type) {
    case KuBaseProperty::PROPERTY_TYPE_BOOL:
        out.push_back(value.getcr<bool>() ? 1 : 0);
        break;
    case KuBaseProperty::PROPERTY_TYPE_INT:
        putI32(out, value.getcr<int>());
        break;
    case KuBaseProperty::PROPERTY_TYPE_FLOAT:
        // Sends the float's raw bits: putI32 takes the same u32 that decode's bit_cast turns back
        // into the float.
        putI32(out, int32_t(std::bit_cast<uint32_t>(value.getcr<float>())));
        break;
    case KuBaseProperty::PROPERTY_TYPE_STRING: {
        const std::string& text = value.getcr<std::string>();
        out.assign(text.begin(), text.end());
        break;
    }
    case KuBaseProperty::PROPERTY_TYPE_ENUM:
        // The conversion to uint32_t keeps only the low 32 bits of the value id before it is sent
        // as four bytes.
        putI32(out, int32_t(uint32_t(value.getcr<unsigned long>())));
        break;
    case KuBaseProperty::PROPERTY_TYPE_KUSIZE_INT: {
        const KuSize<int>& size = value.getcr<KuSize<int>>();
        putI32(out, size.width());
        putI32(out, size.height());
        break;
    }
    case KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT: {
        const KuPoint<int>& point = value.getcr<KuPoint<int>>();
        putI32(out, point.x());
        putI32(out, point.y());
        break;
    }
    case KuBaseProperty::PROPERTY_TYPE_KURECT_INT: {
        const KuRect<int>& rect = value.getcr<KuRect<int>>();
        putI32(out, rect.x());
        putI32(out, rect.y());
        putI32(out, rect.width());
        putI32(out, rect.height());
        break;
    }
    case KuBaseProperty::PROPERTY_TYPE_ACTION:
        break;
    default:
        // Thrown only for types outside the switch; ACTION above yields an empty vector, not an
        // error.
        throw KxBase("KethPropertyCodec::encode property type " + std::to_string(type) + " has no wire form");
    }
    return out;
}

} // namespace KethPropertyCodec
