/*
 * Gives each attribute word a printable name and back again. One table pairs every enumerator,
 * including the three modified value-write words, with its spelling. The three static functions of
 * tPropertyAttrib hand that table to KuEnumStringMapper for lookup in either direction and for
 * listing.
 */
#include "foundation/properties/kupropertyattrib.h"

#include "foundation/core/kuenumstringmapper.h"

#include <utility>

namespace kuPropertyAttrib {

namespace {

// The table descriptor that KuEnumStringMapper is instantiated with: a static tableName and a
// static entries array of word/name pairs.
struct AttribNames
{
    // Identifies this table to the mapper.
    static constexpr const char* tableName = "kuPropertyAttrib::tPropertyAttrib";
    // One pair per enumerator. A word is looked up whole, so a combination such as VALUE | DEFAULT
    // (0x30000) has no entry. CLIPPED_VALUE (0x80010000) has a name because it is listed itself.
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {PROPERTY_ATTRIB_ID, "PROPERTY_ATTRIB_ID"},
        {PROPERTY_ATTRIB_TYPE, "PROPERTY_ATTRIB_TYPE"},
        {PROPERTY_ATTRIB_KUVARIANT_TYPE, "PROPERTY_ATTRIB_KUVARIANT_TYPE"},
        {PROPERTY_ATTRIB_NAME, "PROPERTY_ATTRIB_NAME"},
        {PROPERTY_ATTRIB_DESCRIPTION, "PROPERTY_ATTRIB_DESCRIPTION"},
        {PROPERTY_ATTRIB_READMASK, "PROPERTY_ATTRIB_READMASK"},
        {PROPERTY_ATTRIB_WRITEMASK, "PROPERTY_ATTRIB_WRITEMASK"},
        {PROPERTY_ATTRIB_RETURNTYPE, "PROPERTY_ATTRIB_RETURNTYPE"},
        {PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE, "PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE"},
        {PROPERTY_ATTRIB_VALUE, "PROPERTY_ATTRIB_VALUE"},
        {PROPERTY_ATTRIB_DEFAULT, "PROPERTY_ATTRIB_DEFAULT"},
        {PROPERTY_ATTRIB_MIN, "PROPERTY_ATTRIB_MIN"},
        {PROPERTY_ATTRIB_MAX, "PROPERTY_ATTRIB_MAX"},
        {PROPERTY_ATTRIB_STEP, "PROPERTY_ATTRIB_STEP"},
        {PROPERTY_ATTRIB_SELECTOR, "PROPERTY_ATTRIB_SELECTOR"},
        {PROPERTY_ATTRIB_ACTUAL, "PROPERTY_ATTRIB_ACTUAL"},
        {PROPERTY_ATTRIB_DEBUG, "PROPERTY_ATTRIB_DEBUG"},
        {PROPERTY_ATTRIB_CLIPPED_VALUE, "PROPERTY_ATTRIB_CLIPPED_VALUE"},
        {PROPERTY_ATTRIB_RESET_VALUE, "PROPERTY_ATTRIB_RESET_VALUE"},
        {PROPERTY_ATTRIB_RESET_CLIPPED_VALUE, "PROPERTY_ATTRIB_RESET_CLIPPED_VALUE"},
    };
};

using Mapper = KuEnumStringMapper<AttribNames>;

} // namespace

// Pure forwards to the mapper, so adding a name needs only a new table row.
std::string tPropertyAttrib::toString(uint32_t attrib)
{
    return Mapper::toString(attrib);
}

uint32_t tPropertyAttrib::fromString(const std::string& name)
{
    return Mapper::fromString(name);
}

std::vector<uint32_t> tPropertyAttrib::getValues()
{
    return Mapper::getValues();
}

} // namespace kuPropertyAttrib
