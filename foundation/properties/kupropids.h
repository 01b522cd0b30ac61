#pragma once
// The PROPID_* constants and the compile-time map from identifier to value and return type, both
// generated from foundation/properties/kupropids.def.

#include "foundation/properties/kubaseproperty.h"

#include <cstdint>

#define KU_PROPID(IDENT, VALUE, TYPE, RETURN) inline constexpr uint32_t IDENT = VALUE;
#include "foundation/properties/kupropids.def"
#undef KU_PROPID

// Facts of one registered identifier: tValue is the C++ type of its values, tReturn the type a
// value write yields (KuEmpty or KhwTransfer). Only registered identifiers have traits.
template <uint32_t PROPID>
struct KuPropIdTraits;

#define KU_PROPID(IDENT, VALUE, TYPE, RETURN)                                                      \
    template <>                                                                                    \
    struct KuPropIdTraits<VALUE>                                                                   \
    {                                                                                              \
        static constexpr uint32_t id = VALUE;                                                      \
        static constexpr const char* name = #IDENT;                                                \
        static constexpr KuBaseProperty::ePropertyType type = KuBaseProperty::PROPERTY_TYPE_##TYPE; \
        static constexpr KuBaseProperty::ePropertyType returnType =                                \
            KuBaseProperty::PROPERTY_TYPE_##RETURN;                                                \
        using tValue = KuPropertyTypeTraits<type>::tValue;                                         \
        using tReturn = KuPropertyTypeTraits<returnType>::tValue;                                  \
    };
#include "foundation/properties/kupropids.def"
#undef KU_PROPID

// Whether an identifier is in the table.
template <uint32_t PROPID>
concept KuRegisteredPropId = requires { KuPropIdTraits<PROPID>::id; };
