#pragma once
// KhwPnpEnumeratorBase: the base of the enumerators that find devices themselves (USB interfaces,
// Ethernet discovery): an atomic change word and the published list.
//
// Contract for subclasses:
// - getChangeFlags pumps pending device-change notifications where the enumerator has any, then
//   returns the change word (read atomically);
// - scan takes the word (exchange with 0), rebuilds m_deviceKeyList from the hardware and then
//   calls the sinks with {this, the flags it took}.
// The change word is the only state touched by other threads.

#include "hardware/khwpnpenumeratorinterface.h"

#include <atomic>
#include <cstdint>

class KhwPnpEnumeratorBase : public KhwPnpEnumeratorInterface
{
public:
    const KhwDeviceKeyList& getDeviceKeyList() const override { return m_deviceKeyList; }

    // ORs flags into the change word; safe from any thread (e.g. a device-change notification).
    void addChangeFlags(uint32_t flags) { m_changeFlags.fetch_or(flags); }

protected:
    KhwPnpEnumeratorBase() = default;

    // Starts at "scan needed", so that the first poll scans.
    std::atomic<uint32_t> m_changeFlags{kScanNeeded};
    KhwDeviceKeyList m_deviceKeyList;
};
