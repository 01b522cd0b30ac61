#pragma once
// A plug-and-play enumerator over simulated hardware: the caller sets the list that the next scan
// publishes, with keys that carry a SimDeviceKeyData payload whose busy state and text it chooses.
// Used by tests and to run the program without cameras.
//
// Like every enumerator it lives on the polling thread; only addChangeFlags may be called from
// other threads.

#include "hardware/khwpnpenumeratorbase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

// The payload of simulated keys.
class SimDeviceKeyData : public KhwBaseDeviceKeyData
{
public:
    SimDeviceKeyData(bool busy, std::string text) : m_busy(busy), m_text(std::move(text)) {}

    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override
    {
        return std::make_unique<SimDeviceKeyData>(*this);
    }
    std::string toString() const override { return m_text; }
    bool isBusy() const override { return m_busy; }

private:
    bool m_busy;
    std::string m_text;
};

class SimPnpEnumerator : public KhwPnpEnumeratorBase
{
public:
    // A key of the simulated bus with a SimDeviceKeyData payload.
    static KhwDeviceKey makeKey(KhwDeviceKey::eDeviceType type, uint16_t vendorId,
                                uint16_t productId, const std::string& productName,
                                uint32_t serialNumber, bool busy = false,
                                const std::string& text = std::string());

    SimPnpEnumerator() = default;

    // The list the next scan publishes; marks a scan needed (flags, bit 0 by default).
    void setNextList(const KhwDeviceKeyList& list, uint32_t flags = kScanNeeded);
    const KhwDeviceKeyList& getNextList() const { return m_nextList; }

    // The change word.
    uint32_t getChangeFlags() override;
    // Takes the change word, publishes the next list and calls the sinks with the flags taken.
    void scan() override;

    uint32_t getScanCount() const { return m_scanCount; }

private:
    KhwDeviceKeyList m_nextList;
    uint32_t m_scanCount = 0;
};

} // namespace sim
