/*
 * Turns device-interface notifications into change flags and, on scan, into a fresh list of device
 * keys. scan takes and clears the flags and enumerates every interface of the USB interface class.
 * It opens each device read-only just long enough to read its device descriptor and strings, then
 * publishes the list with the flags it cleared. A process-wide enumerator and a registered window
 * message carry busy-state changes: opening or closing a channel sets CHANGE_BUSY here and
 * broadcasts the message.
 */
#include "usb/kusbpnpwin32.h"

#include "foundation/devices/kudeviceenumeratorwin32.h"
#include "foundation/log/kulogstream.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/window.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbwin32.h"
#include "usb/zelusb_contract.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace {

constexpr const char* kBusyMessageName = "Zelbart.KusbWin32.DeviceBusyStateChanged";

// Two decimal digits packed in one byte: 0x25 gives 25.
uint8_t bcd(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0xF)); }

// The decimal value of the serial-number string: leading digits as atoi reads them, 0 when there
// are none, clamped to 32 bits instead of overflowing.
uint32_t parseSerial(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t value = 0;
    // Examples: "  0042x" gives 42, "-5" gives 0, and "99999999999" stops at 4294967295.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + uint64_t(*p - '0');
        if (value > std::numeric_limits<uint32_t>::max()) {
            value = std::numeric_limits<uint32_t>::max();
            break;
        }
    }
    return negative ? 0 : uint32_t(value);
}

} // namespace

// ---- KhwPnpEnumeratorWin32Base

KhwPnpEnumeratorWin32Base::KhwPnpEnumeratorWin32Base(std::string name, const platform::Guid& interfaceClass)
    : m_name(std::move(name))
{
    m_deviceChanges.connect(this);
    m_deviceChanges.registerInterfaceClass(interfaceClass);
}

KhwPnpEnumeratorWin32Base::~KhwPnpEnumeratorWin32Base() = default;

uint32_t KhwPnpEnumeratorWin32Base::getChangeFlags()
{
    // processMessages delivers queued notifications to onCallback, which sets their flags before
    // the word is read.
    m_deviceChanges.processMessages();
    return m_changeFlags.load();
}

KuEmpty KhwPnpEnumeratorWin32Base::onCallback(const KuDeviceChangesWin32Callback& record)
{
    switch (record.change) {
    case KuDeviceChangesWin32Payload::CHANGE_ARRIVAL:
        kuLogI << m_name << ": CHANGE_ARRIVAL" << KuLogStream::endLine;
        addChangeFlags(CHANGE_ARRIVAL);
        break;
    case KuDeviceChangesWin32Payload::CHANGE_REMOVAL:
        kuLogI << m_name << ": CHANGE_REMOVAL" << KuLogStream::endLine;
        addChangeFlags(CHANGE_REMOVAL);
        break;
    case KuDeviceChangesWin32Payload::CHANGE_BUSY:
        kuLogI << m_name << ": CHANGE_BUSY" << KuLogStream::endLine;
        addChangeFlags(CHANGE_BUSY);
        break;
    case KuDeviceChangesWin32Payload::CHANGE_INIT:
        kuLogI << m_name << ": CHANGE_INIT (THREAD_ATTACH)" << KuLogStream::endLine;
        addChangeFlags(CHANGE_INIT);
        break;
    default:
        break;
    }
    return KuEmpty();
}

// ---- KusbPnpWin32

KusbPnpWin32::KusbPnpWin32() : KhwPnpEnumeratorWin32Base("KusbPnpWin32", kusb::KusbInterfaceClassGuid)
{
    deviceChanges().registerMessage(kusb::KusbInterfaceClassGuid, KusbWin32::getBusyStateChangedMessageNumber());
}

void KusbPnpWin32::scan()
{
    // exchange reads and clears the flags in one step, so a change arriving during the scan stays
    // set for the next scan.
    const uint32_t flags = m_changeFlags.exchange(0);
    m_deviceKeyList.clear();
    std::unique_ptr<KuDeviceEnumeratorWin32> interfaces;
    try {
        // If the enumerator cannot be created, interfaces stays null and the loop below never
        // runs, giving an empty list.
        interfaces = std::make_unique<KuDeviceEnumeratorWin32>(kusb::KusbInterfaceClassGuid, true);
    } catch (const KxBase& e) {
        // no driver installed: no devices
        kuLogD << "KusbPnpWin32::scan " << e.what() << KuLogStream::endLine;
    }
    for (uint32_t index = 0; interfaces; ++index) {
        const KuDeviceEnumeratorWin32::tDeviceInterfaceDetail* detail = nullptr;
        try {
            // A failing index is skipped; only a null detail ends the enumeration.
            detail = interfaces->getpDeviceInterfaceDetail(index);
        } catch (const KxBase& e) {
            kuLogW << "KusbPnpWin32::scan " << e.what() << KuLogStream::endLine;
            continue;
        }
        if (!detail)
            break;
        const std::string path(detail->devicePath, strnlen(detail->devicePath, sizeof detail->devicePath));
        // A fresh KusbWin32 is read-only, so openDevice opens the device with shared read access
        // and returns after the driver version check.
        KusbWin32 device;
        try {
            std::string errorText;
            if (device.openDevice(path, errorText)) {
                const bool busy = device.isDeviceBusy();
                device.readDeviceDescriptor();
                const auto& d = device.getDeviceDescriptor();
                // Bytes 14, 15 and 16 of the standard device descriptor are the string indexes of
                // the manufacturer, product and serial number; index 0 means no string.
                const std::string manufacturer = d[14] ? device.ReadStringDescriptor(d[14]) : std::string();
                const std::string product = d[15] ? device.ReadStringDescriptor(d[15]) : std::string();
                uint32_t serial = 0;
                if (d[16])
                    serial = parseSerial(device.ReadStringDescriptor(d[16]));
                else
                    kuLogW << "KusbWin32::scan found device without serial number" << KuLogStream::endLine;
                // Bytes 8-9 are the vendor id and 10-11 the product id, little-endian; bcdDevice's
                // high byte 13 and low byte 12 are passed as two decimal values.
                m_deviceKeyList.insert(KhwDeviceKey(KhwDeviceKey::USB, uint16_t(d[8] | d[9] << 8),
                                                    uint16_t(d[10] | d[11] << 8), manufacturer, product, serial,
                                                    bcd(d[13]), bcd(d[12]),
                                                    std::make_unique<KusbDeviceKeyData>(path, busy)));
            }
        } catch (const KxHwDeviceError&) {
            // A device that fails any query is left out of the list but is still closed below.
            kuLogW << "KusbPnpWin32::scan failed device query, skipping" << KuLogStream::endLine;
        }
        try {
            // closeDevice is called even when openDevice failed; with no handle it only closes
            // pipes and drains retiring transfers.
            device.closeDevice();
        } catch (const KxBase& e) {
            kuLogW << "KusbPnpWin32::scan " << e.what() << KuLogStream::endLine;
        }
    }
    kuLogI << "KusbPnpWin32::scan " << uint32_t(m_deviceKeyList.size()) << " device(s) found: " << KuLogStream::endLine;
    for (const KhwDeviceKey& key : m_deviceKeyList)
        kuLogI << key.describe() << KuLogStream::endLine;
    call(KhwDeviceKeyListUpdatedPayload{flags});
}

// ---- process-wide parts

KusbPnpWin32& KusbWin32::getPnpEnumerator()
{
    // Constructed on first use; C++ makes that initialization thread-safe.
    static KusbPnpWin32 enumerator;
    return enumerator;
}

uint32_t KusbWin32::getBusyStateChangedMessageNumber()
{
    // The message number is registered once per process; if registration throws, the static stays
    // uninitialized and the next call tries again.
    static const uint32_t number = [] {
        const uint32_t n = platform::registerWindowMessage(kBusyMessageName);
        if (n == 0)
            throw KxBase("KusbWin32::getBusyStateChangedMessageNumber RegisterWindowMessage failed");
        return n;
    }();
    return number;
}

void KusbWin32DeviceChanges::broadcastBusyStateChanged(const KhwDeviceKey&, bool)
{
    kuLogI << "KusbPnpWin32: CHANGE_BUSY (this application)" << KuLogStream::endLine;
    // The own flag is set directly, so this program sees the change even if the broadcast fails,
    // which is only logged.
    KusbWin32::getPnpEnumerator().addChangeFlags(KhwPnpEnumeratorWin32Base::CHANGE_BUSY);
    // Other programs live in this process here: every hidden window of it hears the message,
    // the own enumerator's included, which only sets the flag it has already.
    try {
        platform::broadcastWindowMessage(KusbWin32::getBusyStateChangedMessageNumber(), 0, 0);
    } catch (const KxBase&) {
        kuLogW << "KusbWin32DeviceChanges::broadcastBusyStateChanged failed" << KuLogStream::endLine;
    }
}
