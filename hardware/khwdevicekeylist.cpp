/*
 * Helpers over the sorted set of device keys. at() walks from begin, and the static functions
 * build new sets in one ordered pass, inserting with an end hint. diff starts from a copy of the
 * old list and erases each key it finds in the new one, so whatever remains has disappeared.
 */
#include "hardware/khwdevicekeylist.h"

#include "foundation/core/kxbase.h"

#include <iterator>

const KhwDeviceKey& KhwDeviceKeyList::at(uint32_t index) const
{
    if (empty())
        throw KxBase("KhwDeviceKeyList::at index out of bounds (list is empty)");
    if (index >= size())
        throw KxBase("KhwDeviceKeyList::at index out of bounds");
    // A set iterator is advanced step by step, so the cost grows with index; at(2) steps twice
    // from begin.
    return *std::next(begin(), index);
}

void KhwDeviceKeyList::insertAll(KhwDeviceKeyList& target, const KhwDeviceKeyList& source)
{
    // Inserting a list into itself would add nothing, so it returns at once.
    if (&target == &source)
        return;
    // Both are sorted: each insertion hints at the end, where the next key usually belongs.
    for (const KhwDeviceKey& key : source)
        target.insert(target.end(), key);
}

KhwDeviceKeyList KhwDeviceKeyList::filter(const KhwDeviceKeyList& list,
                                          KhwDeviceKeyPredicate predicate, bool wanted)
{
    KhwDeviceKeyList result;
    for (const KhwDeviceKey& key : list)
        if (predicate(key) == wanted)
            result.insert(result.end(), key);
    return result;
}

KhwDeviceKeyList KhwDeviceKeyList::selectNotBusy(const KhwDeviceKeyList& list)
{
    KhwDeviceKeyList result;
    for (const KhwDeviceKey& key : list)
        if (!key.isBusy())
            result.insert(result.end(), key);
    return result;
}

KhwDeviceKeyListDiff KhwDeviceKeyList::diff(const KhwDeviceKeyList& newList,
                                            const KhwDeviceKeyList& oldList)
{
    KhwDeviceKeyListDiff result;
    result.disappeared = oldList;
    for (const KhwDeviceKey& key : newList) {
        // find matches by operator< equivalence, so the payloads of the old and new key may
        // differ.
        const auto old = result.disappeared.find(key);
        if (old == result.disappeared.end()) {
            result.appeared.insert(result.appeared.end(), key);
            continue;
        }
        KhwDeviceKeyList& group =
            old->isBusy() == key.isBusy() ? result.unchanged : result.busyChanged;
        group.insert(group.end(), key);
        result.disappeared.erase(old);
    }
    return result;
}
