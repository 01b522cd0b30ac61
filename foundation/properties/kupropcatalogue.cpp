/*
 * Builds the catalogue's entry and enum value tables at compile time from kupropcatalogue.def: in
 * each pass one macro emits a row and the other expands to nothing. The static_asserts check that
 * both tables are sorted and that the entry table covers exactly the registered ids in its range.
 * The lookups binary-search these tables, which works only because of those checks.
 */
#include "foundation/properties/kupropcatalogue.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr KuPropCatalogue::tEntry kEntries[] = {
#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION)                                                \
    {IDENT, #IDENT, DESCRIPTION, KuPropCatalogueTraits<IDENT>::forms, KuPropCatalogueTraits<IDENT>::rule},
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT
};

constexpr KuPropCatalogue::tEnumval kEnumvals[] = {
#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION)
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION) {IDENT, #IDENT, DESCRIPTION},
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT
};

// The registered ids that the catalogue must cover, in kupropids.def order.
constexpr uint32_t kRegisteredIds[] = {
#define KU_PROPID(IDENT, VALUE, TYPE, RETURN) VALUE,
#include "foundation/properties/kupropids.def"
#undef KU_PROPID
};

// Uses strict less-than between neighbours, so a repeated id fails as well as a descending one; an
// empty or one-row table passes.
template <class T>
constexpr bool ascending(const T& rows)
{
    for (std::size_t i = 1; i < std::size(rows); ++i) {
        if (!(rows[i - 1].id < rows[i].id))
            return false;
    }
    return true;
}

// Counts the kupropids.def values from FIRST_ID to LAST_ID inclusive. Compared with the entry
// count, this makes a missing catalogue row fail the build.
constexpr std::size_t registeredInRange()
{
    std::size_t count = 0;
    for (uint32_t id : kRegisteredIds) {
        if (id >= KuPropCatalogue::FIRST_ID && id <= KuPropCatalogue::LAST_ID)
            ++count;
    }
    return count;
}

constexpr bool entriesInRange()
{
    for (const auto& entry : kEntries) {
        if (entry.id < KuPropCatalogue::FIRST_ID || entry.id > KuPropCatalogue::LAST_ID)
            return false;
    }
    return true;
}

// Each row names a registered id (its identifier is a kupropids.def constant), so ascending rows in
// the range, as many as the registered ids in the range, are exactly those ids.
static_assert(ascending(kEntries), "catalogue rows are in ascending id order, each id once");
static_assert(entriesInRange(), "catalogue rows lie between FIRST_ID and LAST_ID");
static_assert(std::size(kEntries) == registeredInRange(),
              "every registered id between FIRST_ID and LAST_ID has one catalogue row");
static_assert(ascending(kEnumvals), "enum values are in ascending value id order, each once");

template <class T>
const T* findIn(std::span<const T> rows, uint32_t id)
{
    // lower_bound finds the first row whose id is not below the one asked for. With rows 0x1001
    // and 0x1003, asking for 0x1002 lands on 0x1003, which does not match, so the result is null.
    // The result is also null when the search runs past the end.
    const auto it = std::lower_bound(rows.begin(), rows.end(), id,
                                     [](const T& row, uint32_t value) { return row.id < value; });
    return it != rows.end() && it->id == id ? &*it : nullptr;
}

} // namespace

std::span<const KuPropCatalogue::tEntry> KuPropCatalogue::getEntries()
{
    return kEntries;
}

std::span<const KuPropCatalogue::tEnumval> KuPropCatalogue::getEnumvals()
{
    return kEnumvals;
}

const KuPropCatalogue::tEntry* KuPropCatalogue::find(uint32_t id)
{
    return findIn(getEntries(), id);
}

const KuPropCatalogue::tEnumval* KuPropCatalogue::findEnumval(uint32_t id)
{
    return findIn(getEnumvals(), id);
}
