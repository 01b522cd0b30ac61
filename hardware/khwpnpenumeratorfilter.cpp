#include "hardware/khwpnpenumeratorfilter.h"

#include "foundation/core/kxbase.h"

#include <algorithm>

KhwPnpEnumeratorFilter::KhwPnpEnumeratorFilter(KhwDeviceKeyPredicate predicate)
    : m_predicate(predicate)
{
    if (!m_predicate)
        throw KxBase("KhwPnpEnumeratorFilter::KhwPnpEnumeratorFilter no predicate");
}

KhwPnpEnumeratorFilter::~KhwPnpEnumeratorFilter()
{
    disconnectAll();
}

void KhwPnpEnumeratorFilter::addEnumerator(KhwPnpEnumeratorInterface* enumerator)
{
    if (!enumerator)
        throw KxBase("KhwPnpEnumeratorFilter::addEnumerator no enumerator");
    m_ownChangeFlags |= kScanNeeded;
    m_entries.push_back(tEntry{enumerator, kScanNeeded});
    enumerator->connect(this, 1);
}

void KhwPnpEnumeratorFilter::removeAllEnumerators()
{
    m_ownChangeFlags |= kScanNeeded;
    // Taken out first: the entries are gone whatever a disconnection does.
    const std::vector<tEntry> entries = std::move(m_entries);
    m_entries.clear();
    for (const tEntry& entry : entries)
        entry.enumerator->unregisterSink(this);
}

uint32_t KhwPnpEnumeratorFilter::getChangeFlags()
{
    uint32_t flags = m_ownChangeFlags;
    // By index: a member's query may reach back into the filter.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const uint32_t memberFlags = m_entries[i].enumerator->getChangeFlags();
        if (i < m_entries.size()) {
            m_entries[i].changeFlags |= memberFlags;
            flags |= m_entries[i].changeFlags;
        }
    }
    return flags;
}

void KhwPnpEnumeratorFilter::scan()
{
    uint32_t flags = m_ownChangeFlags;
    m_ownChangeFlags = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        flags |= m_entries[i].changeFlags;
        if (m_entries[i].enumerator->getChangeFlags() != 0)
            m_entries[i].enumerator->scan();
        // What the member's own scan reported through onCallback was taken above already or is
        // reported by that scan itself: it joins neither this report nor the next.
        if (i < m_entries.size())
            m_entries[i].changeFlags = 0;
    }

    KhwDeviceKeyList merged;
    for (const tEntry& entry : m_entries)
        for (const KhwDeviceKey& key : entry.enumerator->getDeviceKeyList())
            if (m_predicate(key))
                merged.insert(key); // an equivalent key of an earlier member stays
    m_deviceKeyList = std::move(merged);

    call(KhwDeviceKeyListUpdatedPayload{flags});
}

KuEmpty KhwPnpEnumeratorFilter::onCallback(const KhwDeviceKeyListUpdatedCallback& record)
{
    for (tEntry& entry : m_entries) {
        if (entry.enumerator == record.sender) {
            entry.changeFlags |= record.changeFlags | kScanNeeded;
            break;
        }
    }
    return KuEmpty();
}

void KhwPnpEnumeratorFilter::onSourceDetached(
    KuCallbackSource<KhwDeviceKeyListUpdatedCallback>* source)
{
    const auto gone = std::remove_if(m_entries.begin(), m_entries.end(), [source](const tEntry& e) {
        return static_cast<KuCallbackSource<KhwDeviceKeyListUpdatedCallback>*>(e.enumerator) == source;
    });
    if (gone != m_entries.end()) {
        m_entries.erase(gone, m_entries.end());
        m_ownChangeFlags |= kScanNeeded;
    }
}
