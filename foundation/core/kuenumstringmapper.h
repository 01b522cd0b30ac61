#pragma once
// Name tables of enumerations: value -> name, name -> value and the values in table order. A table
// is filled on its first use while the process-wide enum-name lock is held, then only read. After
// the tables have been destroyed at process exit a lookup gives "<null>".
//
// A table is described by a traits class:
//   struct MyNames {
//       static constexpr const char* tableName = "KuSomething::eSomething";
//       static constexpr std::pair<uint32_t, const char*> entries[] = {{0, "A"}, {1, "B"}};
//   };
// and used as KuEnumStringMapper<MyNames>::toString(value).

#include "foundation/core/kumutex.h"
#include "foundation/core/kusafeglobalinstance.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

template <class Traits>
class KuEnumStringMapper
{
public:
    // The name of exactly this value; KxEnumStringMapper "No string found in <table>" when it has
    // none; "<null>" after process exit.
    static std::string toString(uint32_t value)
    {
        const Tables* tables = get();
        if (!tables)
            return "<null>";
        const auto it = tables->names.find(value);
        if (it == tables->names.end())
            throw KxEnumStringMapper(Traits::tableName);
        return it->second;
    }

    // The value of a name; KxEnumStringMapper when the name is unknown or the tables are gone.
    static uint32_t fromString(const std::string& name)
    {
        const Tables* tables = get();
        if (tables) {
            const auto it = tables->values.find(name);
            if (it != tables->values.end())
                return it->second;
        }
        throw KxEnumStringMapper(Traits::tableName);
    }

    // The values in table order (empty after process exit).
    static std::vector<uint32_t> getValues()
    {
        const Tables* tables = get();
        return tables ? tables->order : std::vector<uint32_t>();
    }

private:
    struct Tables
    {
        Tables()
        {
            for (const auto& entry : Traits::entries) {
                names.emplace(entry.first, entry.second);
                values.emplace(entry.second, entry.first);
                order.push_back(entry.first);
            }
        }
        ~Tables() { s_destroyed = true; }

        std::map<uint32_t, std::string> names;
        std::map<std::string, uint32_t> values;
        std::vector<uint32_t> order;
    };

    static const Tables* get()
    {
        if (s_destroyed)
            return nullptr;
        // Null once the lock is gone at process exit: the lookup then runs unguarded, single-threaded.
        KuScopedLock lock(KuSafeGlobalInstance<KuSafeGlobalEnumStringMapperMutex_type>::get());
        static const Tables tables;
        return &tables;
    }

    // Constant-initialised: readable at any time, also after the tables are gone.
    static constinit inline bool s_destroyed = false;
};
