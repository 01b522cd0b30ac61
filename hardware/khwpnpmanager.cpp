/*
 * KhwPnpManager polls the enumerators that handlers are registered on, takes a copy of each
 * changed list, and gives every handler the difference between that copy and the list it has been
 * told, as events (one EVENT_LISTCHANGE, then disappeared, busy-changed and appeared keys).
 * Handlers on one enumerator share one entry; handler records hold a pointer to it. Handlers may
 * unregister or register during their own calls: tDispatchScope defers erasing records and unused
 * entries until the outermost scope ends. Devices that are open are kept in a mutex-guarded map by
 * key, and their presence adds EVENT_FLAG_OPENED to key events.
 */
#include "hardware/khwpnpmanager.h"

#include "foundation/core/kuenumstringmapper.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwdevicebase.h"

#include <atomic>
#include <ostream>
#include <vector>

namespace {

// Names for eventToString, which walks these values to build a comma-separated text.
struct EventNames
{
    static constexpr const char* tableName = "KhwPnpManager::eEvent";
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {KhwPnpManager::EVENT_APPEARED, "EVENT_APPEARED"},
        {KhwPnpManager::EVENT_BUSYCHANGE, "EVENT_BUSYCHANGE"},
        {KhwPnpManager::EVENT_DISAPPEARED, "EVENT_DISAPPEARED"},
        {KhwPnpManager::EVENT_LISTCHANGE, "EVENT_LISTCHANGE"},
        {KhwPnpManager::EVENT_FLAG_OPENED, "EVENT_FLAG_OPENED"},
    };
};
using EventMapper = KuEnumStringMapper<EventNames>;

// Set by each constructed manager; the destructor clears it only while it still points at that
// manager, so a later manager stays published.
std::atomic<KhwPnpManager*> s_instance{nullptr};

// 0 for a key with no stored value, which matches dispatchPass storing only non-zero answers.
uint32_t storedValue(const std::map<KhwDeviceKey, uint32_t>& values, const KhwDeviceKey& key)
{
    const auto it = values.find(key);
    return it == values.end() ? 0 : it->second;
}

} // namespace

struct KhwPnpManager::tEntry
{
    // One entry per enumerator; changed is set by a scan that poll starts or by onCallback, and
    // tells poll to copy the enumerator's list.
    KhwPnpEnumeratorInterface* enumerator;
    bool changed;
    // The enumerator's list as the last poll took it over.
    KhwDeviceKeyList keyList;
};

struct KhwPnpManager::tHandlerRecord
{
    tHandler handler;
    // Points into m_entries; purge keeps an entry while any record still points at it.
    tEntry* entry;
    // The handler's non-zero answers to EVENT_APPEARED.
    std::map<KhwDeviceKey, uint32_t> values;
    // The list as the handler has been told it; each key event updates it before the call. Its
    // difference to the entry's list is what the handler still has to get.
    KhwDeviceKeyList known;
    tHandle handle;
    // Unregistered: gets no further event; erased when no handler call is in progress.
    bool removed;
};

// While handler calls are in progress, records and entries are only marked; the outermost scope
// erases them at its end.
struct KhwPnpManager::tDispatchScope
{
    explicit tDispatchScope(KhwPnpManager& manager) : m_manager(manager)
    {
        // Nesting depth; purge acts only when it is back at 0.
        ++m_manager.m_dispatchDepth;
    }
    ~tDispatchScope()
    {
        --m_manager.m_dispatchDepth;
        // Decrement first, so that only the outermost scope's purge erases anything.
        m_manager.purge();
    }
    tDispatchScope(const tDispatchScope&) = delete;
    tDispatchScope& operator=(const tDispatchScope&) = delete;

    KhwPnpManager& m_manager;
};

KhwPnpManager::KhwPnpManager()
{
    kuLogI << "KhwPnpManager: create" << KuLogStream::endLine;
    s_instance.store(this);
}

KhwPnpManager::~KhwPnpManager()
{
    try {
        kuLogI << "KhwPnpManager: destroy" << KuLogStream::endLine;
    } catch (...) {
    }
    KhwPnpManager* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
    // Handlers, entries and open devices go without a call.
}

KhwPnpManager* KhwPnpManager::instance()
{
    return s_instance.load();
}

void KhwPnpManager::registerHandler(tHandle& handle, tHandler handler,
                                    KhwPnpEnumeratorInterface* enumerator)
{
    if (!enumerator)
        throw KxBase("KhwPnpManager::registerHandler no enumerator");
    tEntry* entry = nullptr;
    for (tEntry& candidate : m_entries) {
        if (candidate.enumerator == enumerator) {
            entry = &candidate;
            break;
        }
    }
    if (!entry)
        entry = &m_entries.emplace_back(tEntry{enumerator, true, {}});
    static std::atomic<uint64_t> s_lastNumber{0};
    // Numbers come from a process-wide counter, so the first handle is 1 and no number is handed
    // out twice.
    const tHandle newHandle(s_lastNumber.fetch_add(1) + 1);
    m_handlers.push_back(tHandlerRecord{std::move(handler), entry, {}, {}, newHandle, false});
    m_handles.insert(newHandle);
    // Makes the next poll run a pass even if no enumerator changed, so the new handler gets its
    // EVENT_APPEARED events.
    m_handlerAdded = true;
    handle = newHandle;
}

void KhwPnpManager::unregisterHandler(tHandle& handle, bool sendDisappeared)
{
    const tHandle old = handle;
    // Cleared before any check, so the caller's handle is null on every path.
    handle = nullptr;
    if (!old || m_handles.count(old) == 0)
        return;
    tHandlerRecord* record = findRecord(old);
    if (!record || record->removed)
        return; // already being unregistered further up the stack
    record->removed = true;

    // Keeps the record in m_handlers while the disappear calls below run; it is erased when the
    // outermost scope ends.
    tDispatchScope scope(*this);
    // The handle stays valid (getDeviceKeyList answers) until the disappear events are out.
    struct ForgetHandle
    {
        // Runs on every exit, a throwing handler included, and before the scope's purge because it
        // is declared after the scope.
        ~ForgetHandle() { handles.erase(handle); }
        std::set<tHandle>& handles;
        tHandle handle;
    } forget{m_handles, old};

    if (!sendDisappeared)
        return;
    // Moved out so that a nested call sees an empty known list; each key is reported once, with
    // the value its EVENT_APPEARED answer stored.
    const KhwDeviceKeyList known = std::move(record->known);
    record->known.clear();
    for (const KhwDeviceKey& key : known) {
        const uint32_t value = storedValue(record->values, key);
        record->values.erase(key);
        callHandler(*record, EVENT_DISAPPEARED | getOpenedFlag(key), key, value);
    }
}

bool KhwPnpManager::poll()
{
    // A poll started from inside a handler call returns false at once; the outer poll's loop picks
    // up what changed.
    if (m_polling)
        return false;
    m_polling = true;
    struct EndPoll
    {
        ~EndPoll() { polling = false; }
        bool& polling;
    } endPoll{m_polling};

    bool dispatched = false;
    // Repeats passes until one finds nothing to deliver, so changes caused by handlers are sent in
    // the same poll; the result is true if any pass dispatched.
    for (;;) {
        tDispatchScope scope(*this);
        bool passHasWork = m_handlerAdded || m_passInterrupted;
        m_handlerAdded = false;
        for (tEntry& entry : m_entries) {
            // The scan may also reach onCallback, which sets changed as well.
            if (entry.enumerator->getChangeFlags() != 0) {
                entry.changed = true;
                entry.enumerator->scan();
            }
        }
        for (tEntry& entry : m_entries) {
            if (!entry.changed)
                continue;
            entry.changed = false;
            // Handlers are diffed against this copy, which stays fixed until a later poll copies
            // the list again.
            entry.keyList = entry.enumerator->getDeviceKeyList();
            passHasWork = true;
        }
        if (!passHasWork)
            return dispatched;
        // Stays set when a handler throws: the next poll delivers what this pass did not.
        m_passInterrupted = true;
        dispatchPass();
        m_passInterrupted = false;
        dispatched = true;
    }
}

void KhwPnpManager::dispatchPass()
{
    // Handlers registered during the pass get their first events in the next one.
    std::vector<tHandlerRecord*> records;
    for (tHandlerRecord& record : m_handlers)
        if (!record.removed)
            records.push_back(&record);

    // Records are checked again here, because a handler can unregister another record during this
    // loop.
    for (tHandlerRecord* record : records) {
        if (record->removed)
            continue;
        const KhwDeviceKeyListDiff diff =
            KhwDeviceKeyList::diff(record->entry->keyList, record->known);
        if (diff.appeared.empty() && diff.busyChanged.empty() && diff.disappeared.empty())
            continue;
        // Sent once per handler that has differences, before its key events, with an empty key and
        // value 0.
        callHandler(*record, EVENT_LISTCHANGE, KhwDeviceKey(), 0);
        for (const KhwDeviceKey& key : diff.disappeared) {
            if (record->removed)
                break;
            const uint32_t value = storedValue(record->values, key);
            record->values.erase(key);
            // known is updated before the call, so a key whose call throws is not reported again
            // by the next pass.
            record->known.erase(key);
            callHandler(*record, EVENT_DISAPPEARED | getOpenedFlag(key), key, value);
        }
        for (const KhwDeviceKey& key : diff.busyChanged) {
            if (record->removed)
                break;
            record->known.erase(key);
            record->known.insert(key); // with the new payload
            callHandler(*record, EVENT_BUSYCHANGE | getOpenedFlag(key), key,
                        storedValue(record->values, key));
        }
        for (const KhwDeviceKey& key : diff.appeared) {
            if (record->removed)
                break;
            record->known.insert(key);
            const uint32_t answer =
                callHandler(*record, EVENT_APPEARED | getOpenedFlag(key), key, 0);
            // A zero answer erases any old value, so storedValue returns 0 for that key later.
            if (answer != 0)
                record->values[key] = answer;
            else
                record->values.erase(key);
        }
    }
}

uint32_t KhwPnpManager::callHandler(tHandlerRecord& record, uint32_t event, const KhwDeviceKey& key,
                                    uint32_t value)
{
    return record.handler(event, key, value);
}

void KhwPnpManager::purge()
{
    if (m_dispatchDepth != 0)
        return;
    m_handlers.remove_if([](const tHandlerRecord& record) { return record.removed; });
    // Drops each entry no remaining record points at, such as one whose last handler was just
    // erased above.
    m_entries.remove_if([this](const tEntry& entry) {
        for (const tHandlerRecord& record : m_handlers)
            if (record.entry == &entry)
                return false;
        return true;
    });
}

KhwPnpManager::tHandlerRecord* KhwPnpManager::findRecord(tHandle handle) const
{
    for (const tHandlerRecord& record : m_handlers)
        if (record.handle == handle)
            return const_cast<tHandlerRecord*>(&record);
    return nullptr;
}

const KhwDeviceKeyList& KhwPnpManager::getDeviceKeyList(tHandle handle) const
{
    static const KhwDeviceKeyList empty;
    // A handle that is no longer in m_handles answers the empty list, even while its record is
    // still being purged.
    if (!handle || m_handles.count(handle) == 0)
        return empty;
    const tHandlerRecord* record = findRecord(handle);
    return record ? record->entry->keyList : empty;
}

KuEmpty KhwPnpManager::onCallback(const KhwDeviceKeyListUpdatedCallback& record)
{
    for (tEntry& entry : m_entries) {
        if (entry.enumerator == record.sender) {
            entry.changed = true;
            break;
        }
    }
    return KuEmpty();
}

void KhwPnpManager::addOpenDevice(KhwDeviceBase* device)
{
    const KhwDeviceKey& key = device->getDeviceKey();
    // Devices with the default key are not tracked, so no event gets EVENT_FLAG_OPENED for that
    // key.
    if (key == KhwDeviceKey())
        return;
    KuScopedLock lock(m_openDevicesMutex);
    m_openDevices.emplace(key, device);
}

void KhwPnpManager::removeOpenDevice(KhwDeviceBase* device)
{
    const KhwDeviceKey& key = device->getDeviceKey();
    if (key == KhwDeviceKey())
        return;
    KuScopedLock lock(m_openDevicesMutex);
    // Several devices may share one key; only the element holding this device is erased.
    const auto [first, last] = m_openDevices.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == device) {
            m_openDevices.erase(it);
            return;
        }
    }
}

KhwDeviceBase* KhwPnpManager::findOpenDevice(const KhwDeviceKey& key)
{
    KuScopedLock lock(m_openDevicesMutex);
    const auto [first, last] = m_openDevices.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (it->first == key)
            return it->second;
    return nullptr;
}

KhwDeviceBase* KhwPnpManager::findOpenDeviceUnlocked(const KhwDeviceKey& key)
{
    // Takes no lock, unlike findOpenDevice.
    const auto it = m_openDevices.find(key);
    return it == m_openDevices.end() ? nullptr : it->second;
}

uint32_t KhwPnpManager::getOpenedFlag(const KhwDeviceKey& key)
{
    KuScopedLock lock(m_openDevicesMutex);
    // Locks on each call, so dispatch takes the mutex once per key event.
    return m_openDevices.count(key) != 0 ? uint32_t(EVENT_FLAG_OPENED) : 0u;
}

std::string KhwPnpManager::eventToString(uint32_t flags)
{
    if (flags == 0)
        return EventMapper::toString(flags); // no entry has the value 0: throws
    std::string text;
    // For example EVENT_DISAPPEARED with EVENT_FLAG_OPENED gives both names joined by a comma;
    // bits with no table entry are left out.
    for (const uint32_t value : EventMapper::getValues()) {
        if ((flags & value) == 0)
            continue;
        if (!text.empty())
            text += ',';
        text += EventMapper::toString(value);
    }
    return text;
}

std::ostream& operator<<(std::ostream& os, KhwPnpManager::eEvent event)
{
    return os << KhwPnpManager::eventToString(event);
}

KhwPnpHandlerConnection::~KhwPnpHandlerConnection()
{
    // A connection that holds no handle does nothing.
    if (!m_handle)
        return;
    try {
        // With no published manager there is nothing to unregister from; no disappear events are
        // sent, and an exception is logged instead of leaving the destructor.
        if (KhwPnpManager* manager = KhwPnpManager::instance())
            manager->unregisterHandler(m_handle, false);
    } catch (const std::exception& e) {
        kuLogE.printf("KhwPnpHandlerConnection::~KhwPnpHandlerConnection ignored exception: %s",
                      e.what());
    }
}
