// A USB device whose device, configuration and string descriptors come from the input is plugged
// under zelusb, started, asked for every string it has and pulled. Nothing reads past what the
// device sent (the sanitizer watches), nothing hangs, and every block of the driver's pool is
// freed once the device is gone.
//
// Input: u8 device-descriptor length (mod 19) and its bytes; u8 configuration count (mod 3), then
// per configuration a u16 length (mod 6000) and its bytes; then strings until the end: u8 index,
// u8 length and the bytes.
#include "driver/zelusb.h"
#include "fuzz/fuzzinput.h"
#include "platform/kernel/pnpmanager.h"
#include "platform/usbstack/usbbus.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

using namespace platform;

namespace {

class FuzzDevice : public UsbDeviceModel
{
public:
    std::vector<uint8_t> device;
    std::vector<std::vector<uint8_t>> configurations;
    std::map<uint8_t, std::vector<uint8_t>> strings;

    eUsbSpeed speed() const override { return eUsbSpeed::HIGH; }
    std::vector<uint8_t> deviceDescriptor() const override { return device; }
    std::vector<uint8_t> configurationDescriptor(uint8_t index) const override
    {
        return index < configurations.size() ? configurations[index] : std::vector<uint8_t>{};
    }
    std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t) const override
    {
        auto it = strings.find(index);
        return it == strings.end() ? std::vector<uint8_t>{} : it->second;
    }
    bool setConfiguration(uint8_t) override { return true; }
    tResult control(const UsbSetupPacket&, uint8_t*, size_t) override { return {eHandshake::STALL}; }
    tResult bulkIn(uint8_t, uint8_t*, size_t, size_t) override { return {eHandshake::STALL}; }
    tResult bulkOut(uint8_t, const uint8_t*, size_t, size_t) override { return {eHandshake::STALL}; }
    bool isHalted(uint8_t) const override { return false; }
    void clearHalt(uint8_t) override {}
    void portReset() override {}
    void setListener(Listener*) override {}
};

std::vector<uint8_t> take(FuzzInput& in, size_t n)
{
    if (n > in.left())
        n = in.left();
    std::vector<uint8_t> bytes(in.rest(), in.rest() + n);
    for (size_t i = 0; i < n; ++i)
        in.byte();
    return bytes;
}

struct Bench
{
    PnpManager pnp;
    std::unique_ptr<UsbBus> bus;
    Bench()
    {
        if (zelusb::loadDriver(pnp) != STATUS_SUCCESS)
            std::abort();
        bus = std::make_unique<UsbBus>(pnp);
        bus->setInlineCompletion(true); // requests complete in the caller: no thread switch per request
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Bench bench;
    FuzzInput in(data, size);
    auto device = std::make_shared<FuzzDevice>();
    device->device = take(in, in.below(19));
    for (uint32_t n = in.below(3); n > 0; --n)
        device->configurations.push_back(take(in, in.below(6000)));
    while (in.left() >= 2) {
        uint8_t index = in.byte();
        device->strings[index] = take(in, in.byte());
    }

    NTSTATUS status = STATUS_PENDING;
    PDEVICE_OBJECT pdo = bench.bus->plug(device, &status);
    if (NT_SUCCESS(status)) {
        zelusb::DeviceExtension* ext = zelusb::extensionOf(IoGetAttachedDevice(pdo));
        if (!ext->Started || !ext->Configured || !ext->DeviceDescriptor)
            std::abort();
        std::vector<uint8_t> indexes = {ext->DeviceDescriptor[14], ext->DeviceDescriptor[15],
                                        ext->DeviceDescriptor[16]};
        for (const auto& [index, bytes] : device->strings)
            indexes.push_back(index);
        for (uint8_t index : indexes) {
            char out[800];
            ULONG returned = 0;
            if (NT_SUCCESS(zelusb::GetStringDescriptor(ext, index, out, sizeof out, &returned))
                && (returned > sizeof out || (returned > 0 && out[returned - 1] != 0)))
                std::abort();
        }
    }
    bench.bus->unplug(pdo);
    bench.bus->waitIdle();
    if (poolLiveCount(zelusb::kPoolTag) != 0)
        std::abort();
    return 0;
}
