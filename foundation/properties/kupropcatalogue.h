#pragma once
// The camera property catalogue, generated from foundation/properties/kupropcatalogue.def: per identifier of
// 0x1001 to 0x2191 its constant description, its construction forms and its value rule, and the
// camera enum values with their constants (PROPID_CAM_READOUT_MODE_SLAVE = 0x10080003), names and
// descriptions. KuProperty<ID>, KuPropertyAlias<ID> and KuPropertyEnumval<EID> take their forms
// and default descriptions from here; owners read the name and description pairs through
// KuPropCatalogue.

#include "foundation/properties/kupropids.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The words of the catalogue's form and rule columns.
struct KuPropCatalogueNames
{
    static constexpr uint32_t NONE = 0x0;
    static constexpr uint32_t COPY = 0x1;
    static constexpr uint32_t FULL = 0x2;
    static constexpr uint32_t SINGLE = 0x4;
    static constexpr uint32_t ASSIGN = 0x8;
    static constexpr uint32_t ALIAS = 0x10;

    enum eRule
    {
        TYPED, // the value type's own check
        ROI,   // inside the maximum rectangle, at least the minimum's width and height
        ANY    // every value
    };
};

// The catalogue's facts of one identifier; only identifiers with a catalogue row have them.
template <uint32_t PROPID>
struct KuPropCatalogueTraits;

#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION)                                                \
    template <>                                                                                    \
    struct KuPropCatalogueTraits<IDENT> : KuPropCatalogueNames                                     \
    {                                                                                              \
        static constexpr uint32_t id = IDENT;                                                      \
        static constexpr uint32_t forms = FORMS;                                                   \
        static constexpr eRule rule = RULE;                                                        \
        static constexpr const char* description = DESCRIPTION;                                    \
    };
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT

template <uint32_t PROPID>
concept KuCataloguePropId = requires { KuPropCatalogueTraits<PROPID>::forms; };

// The forms of an identifier: its catalogue row's, or for identifiers outside the catalogue the
// general ones (copy, full, single value with an optional description, alias).
template <uint32_t PROPID>
inline constexpr uint32_t kuPropForms = [] {
    if constexpr (KuCataloguePropId<PROPID>)
        return KuPropCatalogueTraits<PROPID>::forms;
    else
        return KuPropCatalogueNames::COPY | KuPropCatalogueNames::FULL | KuPropCatalogueNames::SINGLE |
               KuPropCatalogueNames::ALIAS;
}();

// The catalogue's description of an identifier; empty outside the catalogue.
template <uint32_t PROPID>
inline constexpr const char* kuPropDescription = [] {
    if constexpr (KuCataloguePropId<PROPID>)
        return KuPropCatalogueTraits<PROPID>::description;
    else
        return "";
}();

template <uint32_t PROPID>
inline constexpr KuPropCatalogueNames::eRule kuPropRule = [] {
    if constexpr (KuCataloguePropId<PROPID>)
        return KuPropCatalogueTraits<PROPID>::rule;
    else
        return KuPropCatalogueNames::TYPED;
}();

// Name and description of an enum value id; the catalogue's values are declared here, other owners
// declare theirs with KU_PROPERTY_ENUMVAL (foundation/properties/kupropertyenumval.h), which gives no
// description.
template <uint32_t ENUMID>
struct KuPropertyEnumvalTraits;

#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION)
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)                                      \
    inline constexpr uint32_t IDENT = (static_cast<uint32_t>(PROPID) << 16) | static_cast<uint32_t>(INDEX); \
    static_assert(KuPropIdTraits<PROPID>::type == KuBaseProperty::PROPERTY_TYPE_ENUM,              \
                  "enum values belong to an enum identifier");                                     \
    static_assert(static_cast<uint32_t>(INDEX) <= 0xFFFF, "enum value indices are 16 bits");       \
    template <>                                                                                    \
    struct KuPropertyEnumvalTraits<IDENT>                                                          \
    {                                                                                              \
        static constexpr const char* name = #IDENT;                                                \
        static constexpr const char* description = DESCRIPTION;                                    \
    };
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT

class KuPropCatalogue
{
public:
    // First and last identifier that the catalogue covers: every registered id in between has a row.
    static constexpr uint32_t FIRST_ID = 0x1001;
    static constexpr uint32_t LAST_ID = 0x2191;

    struct tEntry
    {
        uint32_t id;
        // With "PROPID_", as the registry was given it.
        const char* name;
        const char* description;
        // KuPropCatalogueNames::COPY, FULL, SINGLE, ASSIGN, ALIAS; 0 for registered-only ids.
        uint32_t forms;
        KuPropCatalogueNames::eRule rule;
    };
    struct tEnumval
    {
        uint32_t id;
        const char* name;
        const char* description;
    };

    // Rows in ascending id order.
    static std::span<const tEntry> getEntries();
    static std::span<const tEnumval> getEnumvals();
    // The row of an id, or null.
    static const tEntry* find(uint32_t id);
    static const tEnumval* findEnumval(uint32_t id);
};
