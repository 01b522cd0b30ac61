// Exported configurations as arbitrary bytes into KgrbDevice::importConfiguration on the simulated
// FX2 camera 0x0B12 (through the driver and the USB client), with the key check on or off by the
// first byte. Allowed outcomes: the key mismatch, the errors of the image's reader (KxBase), or a
// load. Anything else is a finding; a hang is one too (the fuzzer's timeout).
#include "foundation/log/kulog.h"
#include "foundation/core/kxbase.h"
#include "fuzz/fuzzinput.h"
#include "grabber/kgrbdevice.h"
#include "hardware/kxhwdeviceerror.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "sim/simusbbus.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

struct Rig
{
    Rig()
    {
        KuLog::instance().init("", KULOG_OFF, KULOG_OFF, KULOG_OFF, false, "", "fuzz");
        khwRegisterSensorDrivers();
        device = std::make_unique<KgrbDevice>("", bus.keyOf(bus.plugProduct(0x0B12)), 1, nullptr);
    }
    sim::SimUsbBus bus;
    std::unique_ptr<KgrbDevice> device;
};

Rig& rig()
{
    static Rig* instance = new Rig; // lives for the run: the bus threads keep running
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const bool skipKeyCheck = input.byte() & 1;
    const KuDataBuffer<unsigned char> bytes(uint32_t(input.left()), input.rest());
    try {
        rig().device->importConfiguration(bytes, skipKeyCheck).checkPending();
    } catch (const KxHwConfigMismatch&) {
        if (skipKeyCheck) {
            std::fprintf(stderr, "key mismatch with the key check off\n");
            abort();
        }
    } catch (const KxBase&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected error: %s\n", e.what());
        abort();
    }
    return 0;
}
