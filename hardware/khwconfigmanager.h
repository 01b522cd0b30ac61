#pragma once
// KhwConfigManager: the stored configurations of a USB camera on its memory file system.
//
// Configuration n is the directory "cfg<n>" under the manager's path (the serializer's name),
// holding one bit-record file per registered object, named by its key; "_d", when present and not
// empty, holds the configuration's display name as plain bytes. The records' owners register them
// with getSerializer() and take part in loads and stores through the two callbacks, whose shared
// parameter record they may change; every answer is appended, in arrival order, to the list the
// operation returns (the caller completes the transfers).
//
// One thread.

#include "foundation/core/kucallback.h"
#include "foundation/records/kuserializer.h"
#include "foundation/memory/kushareddata.h"
#include "foundation/variants/kuvariant.h"
#include "hardware/khwconfigmanagerinterface.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>

class KhwConfigManager;
class KhwMemFileSystem;

// Shared between the manager and the sinks of one store.
struct KhwConfigStoreCallbackParamsData
{
    // 0 before the store, 1 after it.
    uint32_t phase = 0;
    // A copy of the manager's serializer; sinks may add or disable objects before it stores.
    KuSerializer serializer;
    // Cleared by a sink in phase 0: the serializer's objects are not stored.
    bool proceed = true;
    // The configuration number.
    uint32_t index = 0;
    // Set by a sink in phase 0: the records stored in the slot so far are dropped, and the slot
    // holds only what this store writes (records of objects not registered now do not carry
    // over). They go in the same commit that writes the new records: a store cut at any point
    // leaves the slot as it was or as stored, never emptied.
    bool emptySlot = false;
};
using KhwConfigStoreCallbackParams = KuSharedData<KhwConfigStoreCallbackParamsData>;

// Shared between the manager and the sinks of one load.
struct KhwConfigLoadCallbackParamsData
{
    // 0 before the default step, 1 after it, 2 before the value step, 3 after it.
    uint32_t phase = 0;
    // A copy of the manager's serializer.
    KuSerializer serializer;
    // Set before phases 0 and 2; a sink that clears it skips the step that follows.
    bool proceed = true;
    uint32_t index = 0;
    // True for the default step (phases 0 and 1), false for the value step.
    bool defaults = true;
    // The keys whose files the latest step found.
    std::set<std::string> loadedKeys;
};
using KhwConfigLoadCallbackParams = KuSharedData<KhwConfigLoadCallbackParamsData>;

// The records reach the sinks const; the parameters are shared, so params() gives the one record
// that the manager reads back after the call.
struct KhwConfigStoreCallback : KuCallbackRecord<KhwConfigManager, KhwConfigStoreCallbackParams, KuVariant>
{
    using KuCallbackRecord::KuCallbackRecord;
    KhwConfigStoreCallbackParamsData& params() const { return *KhwConfigStoreCallbackParams(*this); }
};

struct KhwConfigLoadCallback : KuCallbackRecord<KhwConfigManager, KhwConfigLoadCallbackParams, KuVariant>
{
    using KuCallbackRecord::KuCallbackRecord;
    KhwConfigLoadCallbackParamsData& params() const { return *KhwConfigLoadCallbackParams(*this); }
};

class KhwConfigManager : public KhwConfigManagerInterface,
                         public KuCallbackSource<KhwConfigLoadCallback>,
                         public KuCallbackSource<KhwConfigStoreCallback>
{
public:
    using tLoadSource = KuCallbackSource<KhwConfigLoadCallback>;
    using tStoreSource = KuCallbackSource<KhwConfigStoreCallback>;

    KhwConfigManager(const std::string& path, uint32_t maxConfigurations);
    ~KhwConfigManager() override;

    void setPath(const std::string& path, uint32_t maxConfigurations);
    const std::string& getPath() const { return m_serializer.getBasePath(); }
    // For the records' owners to register their objects.
    KuSerializer& getSerializer() { return m_serializer; }

    // Phase 0 (defaults) and 1, then 2 and 3 (values of n, from the device or from data). Loading
    // n != 0 loads "cfg0" as the defaults first; loading 0 resets every object to its built-in
    // defaults instead.
    std::list<KuVariant> loadConfiguration(uint32_t n, const KuDataBuffer<unsigned char>& data) override;
    // Phase 0, the store of "cfg<n>", phase 1; storing 0 also makes the stored values the
    // defaults of the open device. A write that failed on the camera's memory throws.
    std::list<KuVariant> storeConfiguration(uint32_t n) override;
    // "factory defaults" (0), "user defaults" (1), "user config #<n>" for an existing n >= 2, or
    // the content of a non-empty "_d"; empty for a missing n >= 2.
    std::string getConfigurationName(uint32_t n) override;
    // Removes "cfg<n>" with everything inside; a missing configuration is no error. A write that
    // failed on the camera's memory throws.
    void deleteConfiguration(uint32_t n) override;
    // Not enforced here: callers offer numbers below it.
    uint32_t getMaxConfigurations() override { return m_maxConfigurations; }
    // A configuration on the camera's memory whose records cannot be read (a broken header in its
    // folder, or its folder lost in a break of the memory's chain), or that holds values no setting
    // can take, is said here and in the log; its bytes stay as they are until a configuration is
    // stored over it. A changed byte that still reads as a usable value cannot be told: the
    // records carry no check of their data.
    std::string getLoadProblem() const override { return m_loadProblem; }
    std::string getStoreOutcome() const override { return m_storeOutcome; }
    void setRecordNames(std::map<std::string, std::string> names) override { m_recordNames = std::move(names); }

private:
    std::string directoryOf(uint32_t n) const;
    // The memory file system mounted at the path, else null.
    KhwMemFileSystem* findMemoryFileSystem() const;
    void forgetEarlierFailures();
    bool exists(uint32_t n) const;
    // Stores the serializer's objects as "cfg<n>"; on the camera's memory the slot, new or stored
    // before, reaches it in one commit, whole or not at all. emptySlot: the slot's earlier records
    // are dropped in that commit.
    void storeObjects(KuSerializer& serializer, uint32_t n, bool emptySlot);
    // Flushes the memory file system behind the path and waits, so that a failed write throws
    // instead of passing for success; nothing for a path on another file system.
    void checkWritten();
    // What the camera's memory could not give of configuration n after its load found the keys
    // (empty when the configuration was read whole).
    std::string brokenRecords(uint32_t n, const KuSerializer& serializer, const std::set<std::string>& found);

    KuSerializer m_serializer;
    std::string m_loadProblem;
    std::string m_storeOutcome;
    std::map<std::string, std::string> m_recordNames;
    uint32_t m_maxConfigurations;
};
