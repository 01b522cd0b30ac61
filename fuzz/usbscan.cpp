// The USB client against arbitrary driver answers: device descriptor (generic 7), strings
// (generic 8) and the interface block (generic 9) come from the input; a scan of the enumerator and
// an owner open run over them. Nothing may read or write past a buffer, and nothing of the scan
// may throw.
//
// Input: 18 bytes device descriptor; for string indices 1, 2, 3 one length byte and that many
// bytes; a u16 LE block size reported for the 4-byte query; the rest is the block. Missing bytes
// read as zero.
#include "foundation/memory/kudatabuffer.h"
#include "hardware/kxhwdeviceerror.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"
#include "usb/tests/scripteddriver.h"
#include "usb/zelusb_contract.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> out(n, 0);
        for (size_t i = 0; i < n; ++i)
            out[i] = byte();
        return out;
    }
    std::vector<uint8_t> rest() { return std::vector<uint8_t>(data + std::min(pos, size), data + size); }
};

platform::NTSTATUS reply(const std::vector<uint8_t>& bytes, uint8_t* buffer, uint32_t outLength,
                         platform::ULONG_PTR& info)
{
    info = std::min<size_t>(bytes.size(), outLength);
    if (info)
        std::memcpy(buffer, bytes.data(), info);
    return platform::STATUS_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    const std::vector<uint8_t> device = in.bytes(18);
    std::map<uint8_t, std::vector<uint8_t>> strings;
    for (uint8_t index = 1; index <= 3; ++index)
        strings[index] = in.bytes(in.byte());
    const uint32_t blockSize = in.byte() | uint32_t(in.byte()) << 8;
    const std::vector<uint8_t> block = in.rest();

    auto answer = [&](uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                      platform::ULONG_PTR& info) -> platform::NTSTATUS {
        switch (code) {
        case kusb::IOCTL_KUSB_GET_DRIVER_VERSION:
            return reply({0x47, 0x04, 0, 0}, buffer, outLength, info);
        case kusb::IOCTL_KUSB_GET_BUSY:
            return reply({0}, buffer, outLength, info);
        case kusb::IOCTL_KUSB_GET_DEVICE_DESCRIPTOR:
            return reply(device, buffer, outLength, info);
        case kusb::IOCTL_KUSB_GET_STRING: {
            if (inLength < 1)
                return platform::STATUS_INVALID_PARAMETER;
            auto it = strings.find(buffer[0]);
            return reply(it != strings.end() ? it->second : std::vector<uint8_t>{}, buffer, outLength, info);
        }
        case kusb::IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS:
            if (outLength == 4)
                return reply({uint8_t(blockSize), uint8_t(blockSize >> 8), 0, 0}, buffer, outLength, info);
            return reply(block, buffer, outLength, info);
        case kusb::IOCTL_KUSB_SELECT_CONFIGURATION:
        case kusb::IOCTL_KUSB_SET_QUEUE_MODE:
            return platform::STATUS_SUCCESS;
        default:
            return platform::STATUS_INVALID_PARAMETER;
        }
    };
    usbtest::ScriptedDriver driver("\\\\?\\fuzz#usbscan", answer);
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    try {
        KusbWin32 usb;
        usb.open(KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0xC012, "", "", 0, 0, 0,
                              std::make_unique<KusbDeviceKeyData>(driver.path(), false)));
        usb.close();
    } catch (const KxIoError&) {
        // refused answers end the open; pipes the driver does not serve among them
    }
    return 0;
}
