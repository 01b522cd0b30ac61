#pragma once
// The property classes of the grabber's and the image plug-ins' identifiers (0x3000 to 0x30FF and
// 0x3200 to 0x35FF), generated from grabber/kgrbpropcatalogue.def: KgrbProperty<ID> is the
// per-identifier property with the catalogue's description and its three constructors (full,
// value only, copy); the enum values get their constants (PROPID_GRAB_MODE_TRIGGERED_SOFT =
// 0x30800002), names and descriptions, so that KuPropertyEnumval<ID>() carries the catalogue text.
// KgrbPropCatalogue lists the rows, for owners that need the texts at run time.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"

#include <cstdint>
#include <span>
#include <string>

template <uint32_t PROPID>
struct KgrbPropCatalogueTraits;

#define KGRB_PROPCAT(IDENT, DESCRIPTION)                                                           \
    template <>                                                                                    \
    struct KgrbPropCatalogueTraits<IDENT>                                                          \
    {                                                                                              \
        static constexpr const char* description = DESCRIPTION;                                   \
    };
#define KGRB_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)                                    \
    inline constexpr uint32_t IDENT = (static_cast<uint32_t>(PROPID) << 16) | static_cast<uint32_t>(INDEX); \
    static_assert(KuPropIdTraits<PROPID>::type == KuBaseProperty::PROPERTY_TYPE_ENUM,              \
                  "enum values belong to an enum identifier");                                     \
    template <>                                                                                    \
    struct KuPropertyEnumvalTraits<IDENT>                                                          \
    {                                                                                              \
        static constexpr const char* name = #IDENT;                                                \
        static constexpr const char* description = DESCRIPTION;                                    \
    };
#include "grabber/kgrbpropcatalogue.def"
#undef KGRB_PROPCAT_ENUMVAL
#undef KGRB_PROPCAT

template <uint32_t PROPID>
concept KgrbCataloguePropId = requires { KgrbPropCatalogueTraits<PROPID>::description; };

template <uint32_t PROPID>
    requires KgrbCataloguePropId<PROPID>
class KgrbProperty : public KuProperty<PROPID>
{
public:
    using tBase = KuProperty<PROPID>;
    using tValue = typename tBase::tValue;
    static constexpr const char* DESCRIPTION = KgrbPropCatalogueTraits<PROPID>::description;

    // Full: value, default, minimum, maximum, step, writable flag and description.
    KgrbProperty(const tValue& value, const tValue& defaultValue, const tValue& min, const tValue& max,
                 const tValue& step, bool writable, const std::string& description = DESCRIPTION)
        : tBase(value, defaultValue, min, max, step, writable, description)
    {
    }
    // Value only: value, default, minimum and maximum the value; step zero; not writable; the
    // catalogue's description.
    explicit KgrbProperty(const tValue& value) : tBase(value, std::string(DESCRIPTION)) {}
    // Copy: description and every attribute; the copy belongs to no provider.
    KgrbProperty(const KgrbProperty& other) : KuBasePropertyAttribsList(), KuBaseProperty(other), tBase(other) {}
    KgrbProperty& operator=(const KgrbProperty& other)
    {
        tBase::operator=(other);
        return *this;
    }
};

class KgrbPropCatalogue
{
public:
    struct tEntry
    {
        uint32_t id;
        // With "PROPID_".
        const char* name;
        const char* description;
    };
    struct tEnumval
    {
        uint32_t id;
        const char* name;
        const char* description;
    };

    // Rows in the order of the catalogue file.
    static std::span<const tEntry> getEntries();
    static std::span<const tEnumval> getEnumvals();
    // The row of an id, or null.
    static const tEntry* find(uint32_t id);
    static const tEnumval* findEnumval(uint32_t id);
};
