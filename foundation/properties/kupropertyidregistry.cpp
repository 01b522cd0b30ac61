/*
 * Keeps a map from property id to a record holding its name, value type and return type. The map
 * is built on first use from the KU_PROPID entries of kupropids.def and extended by registerId.
 * Every lookup goes through registry(), which returns null once the function-local static has been
 * destroyed at exit, so late callers get no record instead of reaching a dead map.
 */
#include "foundation/properties/kupropertyidregistry.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Constant-initialised, so it can be tested at any time, also after the registry is gone.
bool g_registryDestroyed = false;

struct Registry
{
    Registry();
    // Set on destruction so that registry() can refuse all later calls.
    ~Registry() { g_registryDestroyed = true; }

    void add(uint32_t id, const char* name, KuBaseProperty::ePropertyType type,
             KuBaseProperty::ePropertyType returnType)
    {
        // The prefix is skipped by moving the pointer, so "PROPID_X" is stored as a pointer to "X"
        // inside the caller's text.
        if (name && std::strncmp(name, "PROPID_", 7) == 0)
            name += 7;
        // operator[] overwrites an existing record for the id, and a null name is stored as the
        // empty text.
        records[id] = KuPropertyIdRegistry::tRecord{id, name ? name : "", type, returnType};
    }

    std::map<uint32_t, KuPropertyIdRegistry::tRecord> records;
};

Registry::Registry()
{
#define KU_PROPID(IDENT, VALUE, TYPE, RETURN)                                                      \
    add(VALUE, #IDENT, KuBaseProperty::PROPERTY_TYPE_##TYPE, KuBaseProperty::PROPERTY_TYPE_##RETURN);
#include "foundation/properties/kupropids.def"
#undef KU_PROPID
}

// Null once the registry has been destroyed at process exit.
Registry* registry()
{
    // Tested before reaching the static, which is not built again once destroyed.
    if (g_registryDestroyed)
        return nullptr;
    static Registry instance;
    return &instance;
}

} // namespace

void KuPropertyIdRegistry::registerId(uint32_t id, const char* name, KuBaseProperty::ePropertyType type,
                                      KuBaseProperty::ePropertyType returnType)
{
    if (Registry* r = registry())
        r->add(id, name, type, returnType);
}

const KuPropertyIdRegistry::tRecord* KuPropertyIdRegistry::getRecord(uint32_t id)
{
    Registry* r = registry();
    if (!r)
        return nullptr;
    const auto it = r->records.find(id);
    return it == r->records.end() ? nullptr : &it->second;
}

std::string KuPropertyIdRegistry::getName(uint32_t id)
{
    char text[16];
    // The 16 bytes hold "0x" plus up to eight digits, and %04x pads to four, so 26 gives "0x001a".
    // The registry is not consulted.
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(id));
    return text;
}
