#pragma once
// The USB test bench with a simulated FX2 and the KusbFX2 opened on it.

#include "usb/kusbfx2.h"
#include "usb/tests/usbharness.h"

#include <memory>
#include <vector>

namespace usbtest {

class Fx2Test : public UsbTest
{
protected:
    // Plugs a simulated FX2 of that configuration and opens it.
    std::unique_ptr<KusbFX2> openFx2(const sim::Fx2Device::tFx2Config& config)
    {
        m_fx2 = plugFx2(config);
        return std::make_unique<KusbFX2>(nullptr, keyOf(m_fx2));
    }
    // The same for product 0x0B12 with firmware 10.00.
    std::unique_ptr<KusbFX2> openFx2() { return openFx2(sim::Fx2Device::makeConfig(0x0B12, 0x1000)); }

    std::shared_ptr<sim::Fx2Device> m_fx2;
};

} // namespace usbtest
