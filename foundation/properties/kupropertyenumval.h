#pragma once
// One value of an enum property as a property object of its own. Its id ENUMID is
// (PROPID of the enum property << 16) | index, its VALUE the index (read-only), its name the enum
// property's PROPID_* text with the final letter E replaced by the value's word
// (PROPID_RENDERER_E, index 0: PROPID_RENDERER_D3D9, id 0x70040000). An enum property holds the
// ENUMID of one of these objects, which the owner adds to the same provider; the enum rules accept
// a value only when the provider holds its object, and print and scan the value by its word.
//
// The owner of an enum property declares each value once, at namespace scope:
//     KU_PROPERTY_ENUMVAL(PROPID_RENDERER_D3D9, PROPID_RENDERER_E, 0)
// which defines the constant PROPID_RENDERER_D3D9 = 0x70040000 and gives
// KuPropertyEnumval<PROPID_RENDERER_D3D9> its name. Enum words belong to their owners; the camera
// enum values are declared once, with their descriptions, by the catalogue
// (foundation/properties/kupropcatalogue.h), and their objects default to that description.
//
// Masks: read 0x101FF, write 0x10 (the description).

#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyattribsimplereadonlyvalue.h"
#include "foundation/properties/kutypedproperty.h"
#include "foundation/properties/kxpropertyerror.h"

#include <cstdint>
#include <istream>
#include <string>

// The name (and, for the catalogue's values, the description) of one enum value id; declared with
// KU_PROPERTY_ENUMVAL or by the catalogue.
template <uint32_t ENUMID>
struct KuPropertyEnumvalTraits;

// The description a value object gets when its owner names none: the catalogue's, else empty.
template <uint32_t ENUMID>
inline constexpr const char* kuEnumvalDescription = [] {
    if constexpr (requires { KuPropertyEnumvalTraits<ENUMID>::description; })
        return KuPropertyEnumvalTraits<ENUMID>::description;
    else
        return "";
}();

#define KU_PROPERTY_ENUMVAL(IDENT, PROPID, INDEX)                                                  \
    inline constexpr uint32_t IDENT = (static_cast<uint32_t>(PROPID) << 16) | static_cast<uint32_t>(INDEX); \
    static_assert(static_cast<uint32_t>(INDEX) <= 0xFFFF && static_cast<uint32_t>(PROPID) <= 0xFFFF,  \
                  "enum value ids are PROPID << 16 | index, both 16 bits");                       \
    template <>                                                                                    \
    struct KuPropertyEnumvalTraits<IDENT>                                                          \
    {                                                                                              \
        static constexpr const char* name = #IDENT;                                                \
    };

template <uint32_t ENUMID>
class KuPropertyEnumval
    : public KuBasePropertyImpl,
      public KuTypedProperty<int, KuEmpty>,
      public KuPropertyAttribSimpleReadOnlyValue<kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, int>
{
    static_assert(ENUMID > 0xFFFF, "an enum value id is PROPID << 16 | index");

public:
    using tValuePart = KuPropertyAttribSimpleReadOnlyValue<kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, int>;

    explicit KuPropertyEnumval(const std::string& description = kuEnumvalDescription<ENUMID>)
        : KuBasePropertyImpl(ENUMID, KuPropertyEnumvalTraits<ENUMID>::name, description),
          tValuePart(static_cast<int>(ENUMID & 0xFFFF))
    {
    }
    KuPropertyEnumval(const KuPropertyEnumval& other)
        : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyImpl(other),
          KuTypedProperty<int, KuEmpty>(other), tValuePart(other)
    {
    }
    // Takes over description and value; DESCRIPTION and VALUE announced in one call as far as they
    // changed.
    KuPropertyEnumval& operator=(const KuPropertyEnumval& other)
    {
        if (this == &other)
            return *this;
        uint32_t bits = 0;
        if (assignDescription(other.getDescriptionText()))
            bits |= kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION;
        if (m_value != other.m_value) {
            m_value = other.m_value;
            bits |= kuPropertyAttrib::PROPERTY_ATTRIB_VALUE;
        }
        if (bits)
            notifyAttribsChanged(bits, 0);
        return *this;
    }

    // The constant id, for owners comparing with or setting the enum property's value.
    static constexpr unsigned long getId() { return ENUMID; }
    static constexpr int getIndex() { return static_cast<int>(ENUMID & 0xFFFF); }

    // checkValueImpl keeps the base's answer: every value is refused.
    // Any value becomes the object's own index.
    void clipValueImpl(KuVariant& value) override { value = KuVariant(m_value); }
    std::string printValueImpl(const KuVariant& value) override { return std::to_string(value.get<int>()); }
    KuVariant scanImpl(std::istream&) override
    {
        throw KxPropertyError("KuPropertyEnumval::scanImpl enum values can not be read in", this);
    }
};
