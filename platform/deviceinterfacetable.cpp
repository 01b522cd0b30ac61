/*
 * Keeps one recursive lock over two maps: one from interface class to its interfaces in
 * registration order, and one from id to subscription. Each enable, disable or removal of an
 * enabled interface goes through announce. announce either calls the matching listeners directly
 * or, while the calling thread holds a Hold on this table, queues the change in a thread-local
 * list. The thread's outermost Hold drains that list when it ends. addInterface relies on the lock
 * being recursive, since it calls two members that lock it again.
 */
#include "platform/deviceinterfacetable.h"

#include <algorithm>

namespace platform {

namespace {

// One deferred announcement, stored by value so that it outlives the caller's class and path
// arguments.
struct tHeldAnnouncement
{
    DeviceInterfaceTable::eChange change;
    Guid interfaceClass;
    std::string path;
};

// Per-thread hold state: depth counts the Holds alive on this thread, and held collects deferred
// announcements in the order the changes were made.
struct tThreadHold
{
    const DeviceInterfaceTable* table = nullptr; // that of the outermost hold
    int depth = 0;
    std::vector<tHeldAnnouncement> held;
};

thread_local tThreadHold t_hold;

} // namespace

DeviceInterfaceTable& DeviceInterfaceTable::instance()
{
    static DeviceInterfaceTable table;
    return table;
}

DeviceInterfaceTable::Hold::Hold(DeviceInterfaceTable& table) : m_table(table)
{
    // Only the outermost hold (depth going 0 to 1) picks the table; a nested hold on another table
    // does not redirect the deferral, so that table's changes are announced at once.
    if (t_hold.depth++ == 0)
        t_hold.table = &table;
}

DeviceInterfaceTable::Hold::~Hold()
{
    if (--t_hold.depth != 0)
        return;
    // The list is swapped out and the table cleared before announcing, so announce sees depth 0
    // and calls listeners directly; a change a listener makes is then announced at once rather
    // than appended to a list being walked.
    std::vector<tHeldAnnouncement> held;
    held.swap(t_hold.held);
    t_hold.table = nullptr;
    // The lock is taken as for any other announcement, so listeners of drained changes also run
    // with the table's lock held.
    std::lock_guard lock(m_table.m_mutex);
    for (const tHeldAnnouncement& a : held)
        m_table.announce(a.change, a.interfaceClass, a.path);
}

void DeviceInterfaceTable::declareClass(const Guid& interfaceClass)
{
    std::lock_guard lock(m_mutex);
    // operator[] inserts an empty interface list for a new class and leaves an existing list
    // untouched, so declaring a class twice changes nothing.
    m_classes[interfaceClass];
}

bool DeviceInterfaceTable::isClassKnown(const Guid& interfaceClass) const
{
    std::lock_guard lock(m_mutex);
    return m_classes.count(interfaceClass) != 0;
}

bool DeviceInterfaceTable::registerInterface(const Guid& interfaceClass, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // Creating the class entry here is what makes a class known once it has had an interface, even
    // if no driver declared it.
    auto& list = m_classes[interfaceClass];
    if (std::any_of(list.begin(), list.end(), [&](const tInterface& i) { return i.path == path; }))
        return false;
    list.push_back({path, false});
    return true;
}

bool DeviceInterfaceTable::setInterfaceState(const Guid& interfaceClass, const std::string& path,
                                             bool enabled)
{
    std::lock_guard lock(m_mutex);
    auto cls = m_classes.find(interfaceClass);
    if (cls == m_classes.end())
        return false;
    for (auto& i : cls->second)
        if (i.path == path) {
            // Asking for the state the interface already has returns true and announces nothing.
            if (i.enabled != enabled) {
                i.enabled = enabled;
                announce(enabled ? eChange::ARRIVAL : eChange::REMOVAL, interfaceClass, path);
            }
            return true;
        }
    return false;
}

bool DeviceInterfaceTable::unregisterInterface(const Guid& interfaceClass, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    auto cls = m_classes.find(interfaceClass);
    if (cls == m_classes.end())
        return false;
    auto& list = cls->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const tInterface& i) { return i.path == path; });
    if (it == list.end())
        return false;
    // Read before the erase, which invalidates the iterator.
    const bool wasEnabled = it->enabled;
    list.erase(it);
    if (wasEnabled)
        announce(eChange::REMOVAL, interfaceClass, path);
    return true;
}

bool DeviceInterfaceTable::addInterface(const Guid& interfaceClass, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // The recursive mutex lets both calls lock again, and holding it across them means no other
    // thread sees the interface registered but still disabled. A duplicate path returns false
    // without enabling anything.
    return registerInterface(interfaceClass, path) && setInterfaceState(interfaceClass, path, true);
}

std::vector<std::string> DeviceInterfaceTable::enabledInterfaces(const Guid& interfaceClass) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    auto cls = m_classes.find(interfaceClass);
    if (cls != m_classes.end())
        for (const auto& i : cls->second)
            if (i.enabled)
                out.push_back(i.path);
    return out;
}

uint64_t DeviceInterfaceTable::subscribe(const Guid& interfaceClass, Listener listener)
{
    std::lock_guard lock(m_mutex);
    const uint64_t id = m_nextId++;
    m_subscriptions.emplace(id, tSubscription{interfaceClass, std::move(listener)});
    return id;
}

bool DeviceInterfaceTable::unsubscribe(uint64_t id)
{
    std::lock_guard lock(m_mutex);
    return m_subscriptions.erase(id) != 0;
}

void DeviceInterfaceTable::announce(eChange change, const Guid& interfaceClass,
                                    const std::string& path)
{
    // Only a hold on this same table defers; with a hold on another table, or none, the listeners
    // run now.
    if (t_hold.depth > 0 && t_hold.table == this) {
        t_hold.held.push_back({change, interfaceClass, path});
        return;
    }
    // A listener may subscribe or unsubscribe: walk a copy of the ids and look each one up again.
    std::vector<uint64_t> ids;
    for (const auto& [id, sub] : m_subscriptions)
        if (sub.interfaceClass == interfaceClass)
            ids.push_back(id);
    for (uint64_t id : ids) {
        auto it = m_subscriptions.find(id);
        if (it == m_subscriptions.end())
            continue;
        // Copied so the listener stays alive while it runs, even if it unsubscribes itself and its
        // map entry is destroyed.
        const Listener listener = it->second.listener;
        listener(change, interfaceClass, path);
    }
}

} // namespace platform
