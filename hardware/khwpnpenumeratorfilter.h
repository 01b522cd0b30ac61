#pragma once
// KhwPnpEnumeratorFilter: an enumerator made of other enumerators. Its list is the merge of their
// lists, in the order they were added (of equivalent keys the first enumerator's wins, with its
// payload), keeping only the keys a predicate accepts.
//
// The member enumerators are not owned. A member that is destroyed while still added is dropped
// from the filter (its keys leave the list at the next scan).

#include "hardware/khwpnpenumeratorinterface.h"

#include <cstdint>
#include <vector>

class KhwPnpEnumeratorFilter : public KhwPnpEnumeratorInterface,
                               private KuCallbackSink<KhwDeviceKeyListUpdatedCallback>
{
public:
    // No members, empty list, own change flags 1. KxBase for a null predicate.
    explicit KhwPnpEnumeratorFilter(KhwDeviceKeyPredicate predicate);
    // Disconnects from every member.
    ~KhwPnpEnumeratorFilter() override;

    // Appends the enumerator (with change flags 1) and listens to its scans; marks a scan needed.
    // KxBase for a null enumerator.
    void addEnumerator(KhwPnpEnumeratorInterface* enumerator);
    // Drops every member; marks a scan needed.
    void removeAllEnumerators();

    // Collects every member's change flags into its entry; returns the own flags ORed with all
    // entries' flags.
    uint32_t getChangeFlags() override;
    // Scans the members that report changes, rebuilds the merged list and calls the sinks with
    // the flags collected since the last scan.
    void scan() override;
    const KhwDeviceKeyList& getDeviceKeyList() const override { return m_deviceKeyList; }

private:
    struct tEntry
    {
        KhwPnpEnumeratorInterface* enumerator;
        uint32_t changeFlags;
    };

    // A member's scan: its entry collects the flags and "scan needed".
    KuEmpty onCallback(const KhwDeviceKeyListUpdatedCallback& record) override;
    void onSourceDetached(KuCallbackSource<KhwDeviceKeyListUpdatedCallback>* source) override;

    std::vector<tEntry> m_entries;
    KhwDeviceKeyPredicate m_predicate;
    KhwDeviceKeyList m_deviceKeyList;
    uint32_t m_ownChangeFlags = kScanNeeded;
};
