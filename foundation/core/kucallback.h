#pragma once
// Typed notifications between objects: a class that announces events of type T derives (publicly)
// from KuCallbackSource<T>, a class that hears them derives from KuCallbackSink<T>.
//
// T is a callback record: the sender (the object that owns the source) followed by a payload. It
// provides the types T::tSender, T::tPayload and T::tResult and a constructor T(tSender*, const
// tPayload&); KuCallbackRecord builds such a record from a sender type, a payload type and a result
// type. Every handler answers one tResult, and an emission returns the answers in delivery order.
//
// Neither class locks anything: a source and its sinks live on one thread, which also runs the
// emissions (nested emissions included).

#include "foundation/core/kurecyclingallocator.h"

#include <cstdint>
#include <list>
#include <set>
#include <type_traits>

template <class T>
class KuCallbackSource;
template <class T>
class KuCallbackSink;

// A record of sender and payload; the payload's fields are the record's own.
template <class Sender, class Payload, class Result>
struct KuCallbackRecord : Payload
{
    using tSender = Sender;
    using tPayload = Payload;
    using tResult = Result;

    KuCallbackRecord(Sender* from, const Payload& payload) : Payload(payload), sender(from) {}

    Sender* sender;
};

template <class T>
class KuCallbackSource
{
public:
    using tRecord = T;
    using tSender = typename T::tSender;
    using tPayload = typename T::tPayload;
    using tResult = typename T::tResult;
    using tResultList = std::list<tResult>;
    using tSink = KuCallbackSink<T>;

    KuCallbackSource() = default;
    // The copy is heard by the same sinks (with their counts) and is blocked as the original is.
    KuCallbackSource(const KuCallbackSource& other);
    // Connections belong to the object: assigning the owner keeps this source's own sinks and state.
    KuCallbackSource& operator=(const KuCallbackSource&) { return *this; }
    // Detaches every sink, telling each through onSourceDetached.
    virtual ~KuCallbackSource();

    // Connects the sink `count` more times; a sink is delivered to once per emission whatever its
    // count. A new sink goes to the end of the delivery order.
    void connect(tSink* sink, uint32_t count = 1);
    // Takes one connection of the sink away; the sink is disconnected when its count reaches 0.
    void unregisterSink(tSink* sink);

    // Delivers one record {sender, payload} to every connected sink, oldest connection first. A sink
    // connected by a handler is reached by the same emission; one disconnected before its turn is
    // not. A throwing handler ends the emission and the exception reaches the caller.
    tResultList call(const tPayload& payload = tPayload());
    // The same emission with the answers dropped: nothing is allocated for them.
    void notify(const tPayload& payload = tPayload());

    // While blocked nothing is delivered; a suppressed emission is remembered (not its payload).
    void block();
    // The unblock that ends the outermost block delivers one emission with its own payload when
    // something was suppressed. An unblock without a block does nothing.
    tResultList unblock(const tPayload& payload = tPayload());
    // Forgets a suppressed emission, so that the unblock ending the block delivers nothing.
    void clearPending() { m_pending = false; }

    // Removes every connection, telling each sink through onSourceDetached once.
    void disconnectAllSinks();

    // 0 when the sink is not connected.
    uint32_t getConnectionCount(const tSink* sink) const;
    // Number of connected sinks (not counting multiple connections of one sink).
    uint32_t getSinkCount() const;
    uint32_t getEmissionDepth() const { return m_emissionDepth; }
    uint32_t getBlockCounter() const { return m_blockCounter; }
    bool isPending() const { return m_pending; }

private:
    friend class KuCallbackSink<T>;

    // A null sink marks an entry removed while an emission walks the list; such entries are erased
    // when the outermost emission ends, so that no walk ever stands on an erased entry.
    struct Entry
    {
        tSink* sink;
        uint32_t count;
    };
    // Nodes are recycled: connecting for one operation (a transfer's completion) stays off the heap.
    using EntryList = std::list<Entry, KuRecyclingAllocator<Entry>>;

    // One running emission, linked from the innermost outwards. The destructor marks them so that
    // an emission whose handler destroyed the source touches nothing of it afterwards.
    struct Emission
    {
        Emission* outer;
        bool sourceDestroyed;
    };

    typename EntryList::iterator findEntry(const tSink* sink);
    typename EntryList::const_iterator findEntry(const tSink* sink) const;
    void removeEntry(typename EntryList::iterator entry);
    // Takes one connection of the sink away; false when the sink has no entry.
    bool releaseOne(tSink* sink);
    void endEmission(Emission& emission);
    tSender* sender();
    // Delivers to every sink, handing each answer to keep(tResult&&).
    template <class Keep>
    void deliver(const tPayload& payload, Keep&& keep);

    EntryList m_connections;
    uint32_t m_emissionDepth = 0;
    uint32_t m_blockCounter = 0;
    bool m_pending = false;
    bool m_hasRemovedEntries = false;
    Emission* m_emissions = nullptr;
};

template <class T>
class KuCallbackSink
{
public:
    using tSource = KuCallbackSource<T>;
    using tResult = typename T::tResult;
    using tSourceSet = std::set<tSource*, std::less<tSource*>, KuRecyclingAllocator<tSource*>>;

    KuCallbackSink() = default;
    // A copy starts unconnected; assignment keeps this sink's own connections.
    KuCallbackSink(const KuCallbackSink&) {}
    KuCallbackSink& operator=(const KuCallbackSink&) { return *this; }
    // Disconnects silently: the sources are not told.
    virtual ~KuCallbackSink() { disconnectAll(); }

    virtual tResult onCallback(const T& record) = 0;
    // The source is being destroyed while this sink is connected to it.
    virtual void onSourceDetached(tSource* /*source*/) {}

    // Removes every connection of this sink from every source.
    void disconnectAll();
    // The sources that hold a connection of this sink, each once.
    const tSourceSet& getSources() const { return m_sources; }

private:
    friend class KuCallbackSource<T>;
    tSourceSet m_sources;
};

// ---- KuCallbackSource ----

template <class T>
KuCallbackSource<T>::KuCallbackSource(const KuCallbackSource& other)
    : m_blockCounter(other.m_blockCounter), m_pending(other.m_pending)
{
    for (const Entry& entry : other.m_connections) {
        if (entry.sink)
            connect(entry.sink, entry.count);
    }
}

template <class T>
KuCallbackSource<T>::~KuCallbackSource()
{
    for (Emission* emission = m_emissions; emission; emission = emission->outer)
        emission->sourceDestroyed = true;
    // No emission walks the list any more: entries may be erased right away.
    m_emissions = nullptr;
    m_emissionDepth = 0;
    disconnectAllSinks();
}

template <class T>
typename KuCallbackSource<T>::EntryList::iterator KuCallbackSource<T>::findEntry(const tSink* sink)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->sink == sink)
            return it;
    }
    return m_connections.end();
}

template <class T>
typename KuCallbackSource<T>::EntryList::const_iterator
KuCallbackSource<T>::findEntry(const tSink* sink) const
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->sink == sink)
            return it;
    }
    return m_connections.end();
}

template <class T>
void KuCallbackSource<T>::removeEntry(typename EntryList::iterator entry)
{
    if (m_emissionDepth > 0) {
        entry->sink = nullptr;
        entry->count = 0;
        m_hasRemovedEntries = true;
    } else {
        m_connections.erase(entry);
    }
}

template <class T>
void KuCallbackSource<T>::connect(tSink* sink, uint32_t count)
{
    if (!sink || count == 0)
        return;
    const auto entry = findEntry(sink);
    if (entry != m_connections.end()) {
        entry->count += count;
        return;
    }
    m_connections.push_back(Entry{sink, count});
    sink->m_sources.insert(this);
}

template <class T>
bool KuCallbackSource<T>::releaseOne(tSink* sink)
{
    if (!sink)
        return false;
    const auto entry = findEntry(sink);
    if (entry == m_connections.end())
        return false;
    if (--entry->count == 0) {
        sink->m_sources.erase(this);
        removeEntry(entry);
    }
    return true;
}

template <class T>
void KuCallbackSource<T>::unregisterSink(tSink* sink)
{
    releaseOne(sink);
}

template <class T>
typename KuCallbackSource<T>::tSender* KuCallbackSource<T>::sender()
{
    if constexpr (requires(KuCallbackSource<T>* source) { static_cast<tSender*>(source); })
        return static_cast<tSender*>(this);
    else
        return dynamic_cast<tSender*>(this); // the source is a virtual base of its owner
}

template <class T>
void KuCallbackSource<T>::endEmission(Emission& emission)
{
    m_emissions = emission.outer;
    if (--m_emissionDepth == 0 && m_hasRemovedEntries) {
        m_hasRemovedEntries = false;
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (it->sink)
                ++it;
            else
                it = m_connections.erase(it);
        }
    }
}

template <class T>
template <class Keep>
void KuCallbackSource<T>::deliver(const tPayload& payload, Keep&& keep)
{
    if (m_blockCounter != 0) {
        m_pending = true;
        return;
    }
    if (m_connections.empty())
        return;

    Emission emission{m_emissions, false};
    m_emissions = &emission;
    ++m_emissionDepth;
    try {
        const T record(sender(), payload);
        // The next entry is read after the handler returns: entries appended meanwhile are
        // reached, removed ones are skipped (they stay in the list, without sink, until the
        // outermost emission ends).
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (!it->sink)
                continue;
            keep(it->sink->onCallback(record));
            if (emission.sourceDestroyed)
                return;
        }
    } catch (...) {
        if (!emission.sourceDestroyed)
            endEmission(emission);
        throw;
    }
    endEmission(emission);
}

template <class T>
typename KuCallbackSource<T>::tResultList KuCallbackSource<T>::call(const tPayload& payload)
{
    tResultList results;
    deliver(payload, [&results](tResult&& result) { results.push_back(std::move(result)); });
    return results;
}

template <class T>
void KuCallbackSource<T>::notify(const tPayload& payload)
{
    deliver(payload, [](tResult&&) {});
}

template <class T>
void KuCallbackSource<T>::block()
{
    if (m_blockCounter++ == 0)
        m_pending = false;
}

template <class T>
typename KuCallbackSource<T>::tResultList KuCallbackSource<T>::unblock(const tPayload& payload)
{
    if (m_blockCounter == 0)
        return tResultList();
    if (--m_blockCounter == 0 && m_pending) {
        m_pending = false;
        return call(payload);
    }
    return tResultList();
}

template <class T>
void KuCallbackSource<T>::disconnectAllSinks()
{
    for (;;) {
        auto entry = m_connections.begin();
        while (entry != m_connections.end() && !entry->sink)
            ++entry;
        if (entry == m_connections.end())
            break;
        tSink* sink = entry->sink;
        removeEntry(entry);
        sink->m_sources.erase(this);
        sink->onSourceDetached(this);
    }
}

template <class T>
uint32_t KuCallbackSource<T>::getConnectionCount(const tSink* sink) const
{
    if (!sink)
        return 0;
    const auto entry = findEntry(sink);
    return entry == m_connections.end() ? 0 : entry->count;
}

template <class T>
uint32_t KuCallbackSource<T>::getSinkCount() const
{
    uint32_t count = 0;
    for (const Entry& entry : m_connections) {
        if (entry.sink)
            ++count;
    }
    return count;
}

// ---- KuCallbackSink ----

template <class T>
void KuCallbackSink<T>::disconnectAll()
{
    while (!m_sources.empty()) {
        tSource* source = *m_sources.begin();
        if (!source->releaseOne(this))
            m_sources.erase(m_sources.begin());
    }
}
