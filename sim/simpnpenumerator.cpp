/*
 * Publishes a list the caller sets: setNextList stores it and raises change flags, and scan takes
 * and clears those flags, copies the stored list into the published one and calls the sinks with
 * the flags taken.
 */
#include "sim/simpnpenumerator.h"

namespace sim {

KhwDeviceKey SimPnpEnumerator::makeKey(KhwDeviceKey::eDeviceType type, uint16_t vendorId,
                                       uint16_t productId, const std::string& productName,
                                       uint32_t serialNumber, bool busy, const std::string& text)
{
    return KhwDeviceKey(type, vendorId, productId, "Zelbart", productName, serialNumber, 1, 0,
                        std::make_unique<SimDeviceKeyData>(busy, text));
}

void SimPnpEnumerator::setNextList(const KhwDeviceKeyList& list, uint32_t flags)
{
    m_nextList = list;
    addChangeFlags(flags);
}

uint32_t SimPnpEnumerator::getChangeFlags()
{
    return m_changeFlags.load();
}

void SimPnpEnumerator::scan()
{
    // The exchange reads and clears the word in one step, so flags another thread adds after it
    // wait for the next scan.
    const uint32_t flags = m_changeFlags.exchange(0);
    m_deviceKeyList = m_nextList;
    ++m_scanCount;
    call(KhwDeviceKeyListUpdatedPayload{flags});
}

} // namespace sim
