/*
 * Keeps registered objects in a key-ordered map of entries, plus a set of (order, key) pairs that
 * add and remove keep in step with it. store serializes each enabled object into a memory buffer
 * and writes it to its own file. Every file stays open until all records are written, and the
 * files are closed last. load and reset share loadFrom, which walks the order set, deserializes
 * each object over a start value and sets the result. makeCurrentDefaults copies value 0 of each
 * enabled object into value 1.
 */
#include "foundation/records/kuserializer.h"

#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kudatabufferfilehandle.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/records/kuserializable.h"

#include <memory>
#include <vector>

std::string KuSerializer::makeKey(const KuSerializable* object, const std::string& prefix)
{
    // For example, prefix "cam" and name "lens" give "cam/lens", while an empty prefix gives
    // "lens".
    return prefix.empty() ? object->getName() : prefix + "/" + object->getName();
}

std::string KuSerializer::makeDirectory(const std::string& prefix) const
{
    // For example, base "/cfg" gives "/cfg/" for an empty prefix and "/cfg/cam/" for prefix "cam";
    // keys are appended directly.
    return m_basePath + "/" + (prefix.empty() ? std::string() : prefix + "/");
}

void KuSerializer::add(KuSerializable* object, const std::string& prefix, int32_t order)
{
    // Removing first drops any old (order, key) pair, so re-adding with a new order does not leave
    // the key in the load order twice.
    remove(object, prefix);
    const std::string key = makeKey(object, prefix);
    m_entries[key] = Entry{object, true, order};
    m_loadOrder.insert({order, key});
}

void KuSerializer::remove(KuSerializable* object, const std::string& prefix)
{
    const auto entry = m_entries.find(makeKey(object, prefix));
    if (entry == m_entries.end())
        return;
    // The set is keyed by (order, key), so the pair is found through the order stored in the
    // entry.
    m_loadOrder.erase({entry->second.order, entry->first});
    m_entries.erase(entry);
}

KuSerializable* KuSerializer::find(const std::string& key) const
{
    const auto entry = m_entries.find(key);
    return entry == m_entries.end() ? nullptr : entry->second.object;
}

bool KuSerializer::setEnabled(const std::string& key, bool enabled)
{
    const auto entry = m_entries.find(key);
    if (entry == m_entries.end())
        return false;
    entry->second.enabled = enabled;
    return true;
}

std::vector<std::string> KuSerializer::getEnabledKeys() const
{
    std::vector<std::string> keys;
    for (const auto& [key, entry] : m_entries)
        if (entry.enabled)
            keys.push_back(key);
    return keys;
}

void KuSerializer::store(const std::string& prefix, uint32_t which)
{
    const std::string directory = makeDirectory(prefix);
    // Files stay open until every record is written: a memory file system commits on close.
    std::vector<std::unique_ptr<KuFile>> opened;
    // Walks a copy of the map, so a serialize call that changes registrations cannot invalidate
    // the loop.
    for (const auto& [key, entry] : std::map<std::string, Entry>(m_entries)) {
        if (!entry.enabled)
            continue;
        KuDataBuffer<unsigned char> bytes;
        {
            KuFile memory(std::make_unique<KuDataBufferFileHandle>(&bytes, false));
            entry.object->serialize(which, memory);
        }
        const std::string path = directory + key;
        // Nothing written means the object has no value `which`, so any earlier file is removed
        // rather than left stale.
        if (bytes.getLength() == 0) {
            kuRemove(path, false);
            continue;
        }
        // For example, "/cfg/cam/lens" creates "/cfg/cam"; slash > 0 skips a path whose only
        // separator is the leading one.
        const size_t slash = path.find_last_of("/\\");
        if (slash != std::string::npos && slash > 0)
            kuCreateDirectories(path.substr(0, slash), true);
        opened.push_back(std::make_unique<KuFile>(path, KuBaseFileSystem::ACCESS_WRITE,
                                                    KuBaseFileSystem::CREATE_OR_TRUNCATE,
                                                    KuBaseFileSystem::HINT_RANDOM));
        opened.back()->write(bytes);
    }

    std::string failure;
    // Every file is closed even after a failure, and only the first message is thrown.
    for (const std::unique_ptr<KuFile>& file : opened) {
        try {
            file->close();
        } catch (const std::exception& e) {
            if (failure.empty())
                failure = e.what();
        }
    }
    if (!failure.empty())
        throw KxBase("KuSerializer::store failed: " + failure);
}

std::list<KuVariant> KuSerializer::loadFrom(const std::string* directory, bool defaults,
                                            std::set<std::string>* keys)
{
    if (keys)
        keys->clear();
    std::list<KuVariant> results;
    // The records' sinks may change the registrations: walk a snapshot, skipping what was removed.
    const auto loadOrder = m_loadOrder;
    for (const auto& [order, key] : loadOrder) {
        const auto found = m_entries.find(key);
        if (found == m_entries.end() || !found->second.enabled)
            continue;
        // The entry is copied because a sink run by setValue may erase it from the map.
        const Entry entry = found->second;
        KuFile file;
        // Without a directory (reset) the file stays closed, so deserialize completes the start
        // value with defaults only.
        if (directory && file.open(*directory + key, KuBaseFileSystem::ACCESS_READ,
                                   KuBaseFileSystem::OPEN_EXISTING_ONLY, KuBaseFileSystem::HINT_RANDOM) && keys)
            keys->insert(key);
        KuSerializable& object = *entry.object;
        // Loading defaults starts from factory defaults (2) and sets user's defaults (1);
        // otherwise it goes from 1 to current (0).
        const KuVariant start = object.getValue(defaults ? 2 : 1);
        const KuVariant value = object.deserialize(file, start);
        results.push_back(object.setValue(defaults ? 1 : 0, value));
    }
    return results;
}

std::list<KuVariant> KuSerializer::load(const std::string& prefix, bool loadDefaults,
                                        std::set<std::string>* keys)
{
    const std::string directory = makeDirectory(prefix);
    return loadFrom(&directory, loadDefaults, keys);
}

std::list<KuVariant> KuSerializer::reset(bool toDefaults)
{
    return loadFrom(nullptr, toDefaults, nullptr);
}

void KuSerializer::makeCurrentDefaults()
{
    for (const auto& [key, entry] : std::map<std::string, Entry>(m_entries)) {
        // Skips keys whose registration was removed or replaced by sinks since the copy was taken.
        if (entry.enabled && find(key) == entry.object)
            entry.object->setValue(1, entry.object->getValue(0));
    }
}
