/*
 * Builds two static tables from one catalogue file by including it twice, each time with one row
 * macro expanding to a table row and the other to nothing; the lookups scan those tables linearly.
 */
#include "grabber/kgrbproperty.h"

namespace {

// #IDENT stringizes the identifier, so each row's name is the constant's own spelling.
#define KGRB_PROPCAT(IDENT, DESCRIPTION) {IDENT, #IDENT, DESCRIPTION},
#define KGRB_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)
const KgrbPropCatalogue::tEntry kEntries[] = {
#include "grabber/kgrbpropcatalogue.def"
};
#undef KGRB_PROPCAT_ENUMVAL
#undef KGRB_PROPCAT

#define KGRB_PROPCAT(IDENT, DESCRIPTION)
#define KGRB_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION) {IDENT, #IDENT, DESCRIPTION},
const KgrbPropCatalogue::tEnumval kEnumvals[] = {
#include "grabber/kgrbpropcatalogue.def"
};
#undef KGRB_PROPCAT_ENUMVAL
#undef KGRB_PROPCAT

} // namespace

std::span<const KgrbPropCatalogue::tEntry> KgrbPropCatalogue::getEntries()
{
    return kEntries;
}

std::span<const KgrbPropCatalogue::tEnumval> KgrbPropCatalogue::getEnumvals()
{
    return kEnumvals;
}

const KgrbPropCatalogue::tEntry* KgrbPropCatalogue::find(uint32_t id)
{
    // First match in file order wins, and an id not in the table gives null.
    for (const tEntry& entry : kEntries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

const KgrbPropCatalogue::tEnumval* KgrbPropCatalogue::findEnumval(uint32_t id)
{
    for (const tEnumval& entry : kEnumvals)
        if (entry.id == id)
            return &entry;
    return nullptr;
}
