#pragma once
// The process-wide table of device interfaces by interface class: what Windows keeps for the
// plug-and-play manager. A driver registers an interface (disabled) and enables it when the device
// is ready, exactly where a Windows driver registers and enables its device interface; enabling
// announces an arrival, disabling or removing an enabled interface a removal. Enumeration reads the
// enabled interfaces; device-change notification subscribes to the announcements. As on Windows,
// the plug-and-play manager holds the announcements of a device's AddDevice and start back until
// the start has completed, so that an arrival is heard once the device can be opened.

#include "platform/guid.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class DeviceInterfaceTable
{
public:
    enum class eChange { ARRIVAL, REMOVAL };
    using Listener =
        std::function<void(eChange change, const Guid& interfaceClass, const std::string& path)>;

    static DeviceInterfaceTable& instance();

    // While a hold lives, the announcements of the changes its thread makes in the table wait;
    // they are made, in order, when the thread's outermost hold ends.
    class Hold
    {
    public:
        explicit Hold(DeviceInterfaceTable& table);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DeviceInterfaceTable& m_table;
    };

    DeviceInterfaceTable() = default;
    DeviceInterfaceTable(const DeviceInterfaceTable&) = delete;
    DeviceInterfaceTable& operator=(const DeviceInterfaceTable&) = delete;

    // A class is known once declared (its driver is installed) or once it had an interface.
    void declareClass(const Guid& interfaceClass);
    bool isClassKnown(const Guid& interfaceClass) const;

    // Adds a disabled interface; false when the class already has one with that path.
    bool registerInterface(const Guid& interfaceClass, const std::string& path);
    // Enables or disables an interface; a change of state is announced. False when not registered.
    bool setInterfaceState(const Guid& interfaceClass, const std::string& path, bool enabled);
    // Drops an interface, announcing its removal when it was enabled. False when not registered.
    bool unregisterInterface(const Guid& interfaceClass, const std::string& path);

    // registerInterface then setInterfaceState(true): an interface that arrives now.
    bool addInterface(const Guid& interfaceClass, const std::string& path);

    // The enabled interfaces of a class, in the order they were registered.
    std::vector<std::string> enabledInterfaces(const Guid& interfaceClass) const;

    // Listeners of one class are called in subscription order on the thread that changes the table,
    // with the table's lock held, so they see changes in the order they happen; once unsubscribe
    // returns, the listener is not called again. A listener must not wait for another thread that
    // uses the table. Ids start at 1.
    uint64_t subscribe(const Guid& interfaceClass, Listener listener);
    bool unsubscribe(uint64_t id);

private:
    struct tInterface
    {
        std::string path;
        bool enabled = false;
    };
    struct tSubscription
    {
        Guid interfaceClass;
        Listener listener;
    };
    void announce(eChange change, const Guid& interfaceClass, const std::string& path);

    mutable std::recursive_mutex m_mutex;
    std::map<Guid, std::vector<tInterface>> m_classes;
    std::map<uint64_t, tSubscription> m_subscriptions;
    uint64_t m_nextId = 1;
};

} // namespace platform
