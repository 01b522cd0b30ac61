#pragma once
// KhwPnpEnumeratorInterface: publishes the list of the devices of one kind that are present, and
// tells its sinks when a scan has refreshed it.
//
// Change flags: non-zero when a scan is due. Bit 0 (value 1) means "scan needed" and is the bit
// this layer sets itself; an enumerator may report further bits of its own.
//
// Scans, change-flag queries and callbacks run on the thread that polls (the GUI thread).

#include "foundation/core/kucallback.h"
#include "foundation/variants/kuvarianttypes.h"
#include "hardware/khwdevicekeylist.h"

#include <cstdint>

class KhwPnpEnumeratorInterface;

struct KhwDeviceKeyListUpdatedPayload
{
    // The change flags the enumerator consumed in the scan.
    uint32_t changeFlags = 0;
};

// {sender: the enumerator whose list was refreshed, changeFlags}.
struct KhwDeviceKeyListUpdatedCallback
    : KuCallbackRecord<KhwPnpEnumeratorInterface, KhwDeviceKeyListUpdatedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KhwPnpEnumeratorInterface : public KuCallbackSource<KhwDeviceKeyListUpdatedCallback>
{
public:
    // Bit 0 of the change flags.
    static constexpr uint32_t kScanNeeded = 1;

    KhwPnpEnumeratorInterface() = default;
    KhwPnpEnumeratorInterface(const KhwPnpEnumeratorInterface&) = delete;
    KhwPnpEnumeratorInterface& operator=(const KhwPnpEnumeratorInterface&) = delete;
    ~KhwPnpEnumeratorInterface() override = default;

    // Non-zero when a scan is due.
    virtual uint32_t getChangeFlags() = 0;
    // Refreshes the published list and calls the sinks with the flags it consumed.
    virtual void scan() = 0;
    // The list of the last scan.
    virtual const KhwDeviceKeyList& getDeviceKeyList() const = 0;
};
