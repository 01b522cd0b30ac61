#pragma once
// KhwPnpManager: turns the device lists of enumerators into events for registered handlers (a
// device appeared, disappeared, changed its busy state, the list changed), and keeps the devices
// this process has open, so that every event can say whether it concerns an open device.
//
// One manager per process: the constructor makes it the instance, the destructor clears it.
// poll, registration and every handler call run on one thread (the GUI thread); the open devices
// are guarded by their own mutex, because device objects are created and destroyed by their owners.
//
// Each handler sees a consistent history of its enumerator's list: it is told about a key
// appearing before any busy change or disappearance of it, and about each change once. A handler
// that throws ends poll at once; the events it and the handlers after it did not get are
// delivered by the next poll.

#include "foundation/core/kucallback.h"
#include "foundation/core/kumutex.h"
#include "foundation/variants/kuvarianttypes.h"
#include "hardware/khwpnpenumeratorinterface.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

class KhwDeviceBase;

class KhwPnpManager : private KuCallbackSink<KhwDeviceKeyListUpdatedCallback>
{
public:
    // Flag values; a key event carries EVENT_FLAG_OPENED when this process has the device open.
    enum eEvent : uint32_t
    {
        EVENT_APPEARED = 0x1,       // the key is new in the enumerator's list
        EVENT_BUSYCHANGE = 0x2,     // still present, busy state changed
        EVENT_DISAPPEARED = 0x4,    // no longer in the list
        EVENT_LISTCHANGE = 0x10000, // the list changed; sent with the "no device" key
        EVENT_FLAG_OPENED = 0x1000000,
    };

    // handler(event, key, value) -> new value. value is the handler's own value for the key: what
    // it answered to the key's EVENT_APPEARED (0 when it answered 0 or nothing yet). The answer
    // is used only after EVENT_APPEARED.
    using tHandler =
        std::function<uint32_t(uint32_t event, const KhwDeviceKey& key, uint32_t value)>;

    // One registration, named by a number that no other registration in the process ever gets
    // (a generation): a handle that outlives its manager never names a registration of a later
    // manager. The empty handle (nullptr) names none.
    class tHandle
    {
    public:
        constexpr tHandle() = default;
        constexpr tHandle(std::nullptr_t) {}
        explicit operator bool() const { return m_number != 0; }
        friend bool operator==(const tHandle&, const tHandle&) = default;
        friend bool operator==(const tHandle& handle, std::nullptr_t) { return handle.m_number == 0; }
        friend bool operator<(const tHandle& a, const tHandle& b) { return a.m_number < b.m_number; }

    private:
        friend class KhwPnpManager;
        explicit tHandle(uint64_t number) : m_number(number) {}
        uint64_t m_number = 0;
    };

    // Logs I "KhwPnpManager: create" and becomes the instance.
    KhwPnpManager();
    // Logs I "KhwPnpManager: destroy", frees every handle and stops being the instance; calls no
    // handler.
    ~KhwPnpManager() override;
    KhwPnpManager(const KhwPnpManager&) = delete;
    KhwPnpManager& operator=(const KhwPnpManager&) = delete;

    // The process-wide manager, or null.
    static KhwPnpManager* instance();

    // Registers the handler on the enumerator (not owned; it must outlive the registration) and
    // stores the new handle in `handle`. No event is sent before the next poll, which tells the
    // handler the enumerator's whole list. KxBase for a null enumerator.
    void registerHandler(tHandle& handle, tHandler handler, KhwPnpEnumeratorInterface* enumerator);
    // Removes the registration. With sendDisappeared the handler first gets EVENT_DISAPPEARED
    // (with the opened flag where it applies) for every key it was told about, in key order, each
    // with its value. An unknown handle is ignored. `handle` is null afterwards in every case.
    void unregisterHandler(tHandle& handle, bool sendDisappeared);

    // Scans the enumerators that report changes and dispatches the differences, pass after pass
    // until a pass finds nothing. True when at least one pass had work. A call from inside a
    // handler does nothing and returns false: the running poll goes on with a further pass.
    bool poll();

    // The list of the handler's enumerator as of the last poll; empty for an unknown handle.
    const KhwDeviceKeyList& getDeviceKeyList(tHandle handle) const;

    // Open devices. Devices with the "no device" key are never entered.
    void addOpenDevice(KhwDeviceBase* device);
    // Removes exactly this device's entry.
    void removeOpenDevice(KhwDeviceBase* device);
    // The first open device with an equal key, or null.
    KhwDeviceBase* findOpenDevice(const KhwDeviceKey& key);
    // The same without the lock: only for the GUI thread while no device is being created or
    // destroyed.
    KhwDeviceBase* findOpenDeviceUnlocked(const KhwDeviceKey& key);
    // EVENT_FLAG_OPENED when a device with that key is open, else 0.
    uint32_t getOpenedFlag(const KhwDeviceKey& key);

    // The names of every flag in the value, in table order, joined with ","; 0 throws
    // KxEnumStringMapper "No string found in KhwPnpManager::eEvent".
    static std::string eventToString(uint32_t flags);

private:
    struct tEntry;
    struct tHandlerRecord;
    struct tDispatchScope;

    // An enumerator that is connected to the manager marks its entry changed.
    KuEmpty onCallback(const KhwDeviceKeyListUpdatedCallback& record) override;

    tHandlerRecord* findRecord(tHandle handle) const;
    // Delivers to every handler what its list lacks against its enumerator's list.
    void dispatchPass();
    uint32_t callHandler(tHandlerRecord& record, uint32_t event, const KhwDeviceKey& key,
                         uint32_t value);
    // Erases unregistered records and entries without records, unless a dispatch is running.
    void purge();

    std::multimap<KhwDeviceKey, KhwDeviceBase*> m_openDevices;
    KuMutex m_openDevicesMutex;
    std::list<tEntry> m_entries;
    std::list<tHandlerRecord> m_handlers;
    bool m_handlerAdded = false;
    std::set<tHandle> m_handles;

    // A pass that ended by an exception left events undelivered.
    bool m_passInterrupted = false;
    bool m_polling = false;
    // Handler calls in progress (poll or unregisterHandler): records and entries stay until 0.
    uint32_t m_dispatchDepth = 0;
};

// Writes KhwPnpManager::eventToString(event).
std::ostream& operator<<(std::ostream& os, KhwPnpManager::eEvent event);

// Caller-side holder of a registration: unregisters it (without disappear events) on destruction,
// when the handle is not null and a manager exists. A handle of a manager that is gone names
// nothing in a later one, so a holder that outlives its manager leaves the later one alone.
class KhwPnpHandlerConnection
{
public:
    KhwPnpHandlerConnection() = default;
    explicit KhwPnpHandlerConnection(KhwPnpManager::tHandle handle) : m_handle(handle) {}
    ~KhwPnpHandlerConnection();
    KhwPnpHandlerConnection(const KhwPnpHandlerConnection&) = delete;
    KhwPnpHandlerConnection& operator=(const KhwPnpHandlerConnection&) = delete;

    // The handle, for registerHandler and unregisterHandler.
    KhwPnpManager::tHandle& getHandle() { return m_handle; }
    KhwPnpManager::tHandle getHandle() const { return m_handle; }

private:
    KhwPnpManager::tHandle m_handle = nullptr;
};
