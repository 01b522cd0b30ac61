#pragma once
// KuSerializer: stores and loads a set of registered objects (a device's configuration records) as
// one file per object under a base directory of the virtual file system.
//
// An object is registered under its key: its name, or prefix + "/" + name for a non-empty prefix.
// Stores go through the entries in key order, loads in ascending order number, then key. Objects
// are not owned: an object must be removed before it is destroyed. A copy shares the objects.

#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class KuSerializable;

class KuSerializer
{
public:
    explicit KuSerializer(std::string basePath = std::string()) : m_basePath(std::move(basePath)) {}
    virtual ~KuSerializer() = default;

    // Registers the object under its key, enabled, replacing an entry of the same key. Loads run
    // in ascending order, then key.
    void add(KuSerializable* object, const std::string& prefix, int32_t order = 0);
    // add with the load order given as the entry's value (a record that must load before the
    // others registers with a negative one).
    void addWithValue(KuSerializable* object, const std::string& prefix, int32_t value)
    {
        add(object, prefix, value);
    }
    // Takes out the entry under the object's key; nothing happens when there is none.
    void remove(KuSerializable* object, const std::string& prefix);
    // The object registered under the key, or null.
    KuSerializable* find(const std::string& key) const;
    // False when the key is not registered. Disabled entries are neither stored nor loaded.
    bool setEnabled(const std::string& key, bool enabled);
    // The keys of the enabled entries, in key order.
    std::vector<std::string> getEnabledKeys() const;

    // Writes value `which` of every enabled object to basePath/[prefix/]key; an object that writes
    // nothing has its file removed. Directories are created as needed. All files are closed at
    // the end; a failed close throws KxBase "KuSerializer::store failed: " + the first failure.
    void store(const std::string& prefix, uint32_t which);
    // Reads every enabled object from basePath/[prefix/]key over its user's defaults (or over its
    // factory defaults with loadDefaults) and sets it as current value (or as user's defaults).
    // A missing file gives the start value completed with defaults. keys, when given, is cleared
    // and receives the keys whose files were found. Returns each set's result in load order.
    std::list<KuVariant> load(const std::string& prefix, bool loadDefaults,
                              std::set<std::string>* keys);
    // As load with every file missing: current values from the user's defaults, or with toDefaults
    // the user's defaults from the factory defaults.
    std::list<KuVariant> reset(bool toDefaults);
    // The current value of every enabled object becomes its user's defaults.
    void makeCurrentDefaults();

    const std::string& getBasePath() const { return m_basePath; }
    // The directory under which store and load work; registrations stay.
    void setName(std::string basePath) { m_basePath = std::move(basePath); }

private:
    struct Entry
    {
        KuSerializable* object;
        bool enabled;
        int32_t order;
    };

    static std::string makeKey(const KuSerializable* object, const std::string& prefix);
    std::string makeDirectory(const std::string& prefix) const;
    std::list<KuVariant> loadFrom(const std::string* directory, bool defaults,
                                  std::set<std::string>* keys);

    std::string m_basePath;
    std::map<std::string, Entry> m_entries;
    std::set<std::pair<int32_t, std::string>> m_loadOrder;
};
