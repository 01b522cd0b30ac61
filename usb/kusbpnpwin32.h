#pragma once
// The USB enumerator: the devices zelusb serves as device keys with a KusbDeviceKeyData payload,
// and change flags from device-interface arrivals and removals and from busy changes of this or
// another program.
//
// Change flags: 0x1 CHANGE_INIT (THREAD_ATTACH), 0x2 CHANGE_ARRIVAL, 0x4 CHANGE_REMOVAL,
// 0x8 CHANGE_BUSY. Set with an atomic OR, cleared by scan only.

#include "foundation/devices/kudevicechangeswin32.h"
#include "hardware/khwpnpenumeratorbase.h"
#include "platform/guid.h"

#include <string>

class KhwPnpEnumeratorWin32Base : public KhwPnpEnumeratorBase,
                                  private KuCallbackSink<KuDeviceChangesWin32Callback>
{
public:
    static constexpr uint32_t CHANGE_INIT = 0x1;
    static constexpr uint32_t CHANGE_ARRIVAL = 0x2;
    static constexpr uint32_t CHANGE_REMOVAL = 0x4;
    static constexpr uint32_t CHANGE_BUSY = 0x8;

    KhwPnpEnumeratorWin32Base(std::string name, const platform::Guid& interfaceClass);
    ~KhwPnpEnumeratorWin32Base() override;
    // Delivers pending notifications, then returns the flag word (reading does not clear it).
    uint32_t getChangeFlags() override;
    const std::string& getName() const { return m_name; }

protected:
    KuDeviceChangesWin32& deviceChanges() { return m_deviceChanges; }

private:
    KuEmpty onCallback(const KuDeviceChangesWin32Callback& record) override;

    std::string m_name;
    KuDeviceChangesWin32 m_deviceChanges;
};

class KusbPnpWin32 : public KhwPnpEnumeratorWin32Base
{
public:
    KusbPnpWin32();
    void scan() override;
};

class KusbWin32DeviceChanges
{
public:
    // Tells this program's enumerator and every other one that a device's busy state changed.
    static void broadcastBusyStateChanged(const KhwDeviceKey& key, bool busy);
};

