#pragma once
// KhwDeviceKeyList: the devices an enumerator publishes, an ordered set under KhwDeviceKey's
// operator<. Keys that compare equivalent cannot both be members, so the payload never tells two
// members apart: inserting a key that is already present keeps the member (and its payload).

#include "foundation/devices/khwdevicekey.h"

#include <cstdint>
#include <set>

struct KhwDeviceKeyListDiff;

// A plain test on one key.
using KhwDeviceKeyPredicate = bool (*)(const KhwDeviceKey& key);

class KhwDeviceKeyList : public std::set<KhwDeviceKey>
{
public:
    using std::set<KhwDeviceKey>::set;

    // The index-th key in set order. KxBase "KhwDeviceKeyList::at index out of bounds (list is
    // empty)" on an empty list, "KhwDeviceKeyList::at index out of bounds" for index >= size.
    const KhwDeviceKey& at(uint32_t index) const;

    // Inserts every key of source into target; keys already present stay as they are.
    static void insertAll(KhwDeviceKeyList& target, const KhwDeviceKeyList& source);
    // The keys for which predicate(key) == wanted.
    static KhwDeviceKeyList filter(const KhwDeviceKeyList& list, KhwDeviceKeyPredicate predicate,
                                   bool wanted);
    // The keys without payload or whose payload is not busy.
    static KhwDeviceKeyList selectNotBusy(const KhwDeviceKeyList& list);
    // What changed from oldList to newList; the lists of the result hold newList's keys (with
    // their new payloads), except disappeared, which holds oldList's.
    static KhwDeviceKeyListDiff diff(const KhwDeviceKeyList& newList,
                                     const KhwDeviceKeyList& oldList);
};

struct KhwDeviceKeyListDiff
{
    KhwDeviceKeyList appeared;    // only in the new list
    KhwDeviceKeyList busyChanged; // in both, busy state changed (no payload counts as not busy)
    KhwDeviceKeyList unchanged;   // in both, same busy state
    KhwDeviceKeyList disappeared; // only in the old list
};
