// The client against driver answers that zelusb never gives: every reply is bounded by what the
// client asked for and what the contract allows.
#include "usb/tests/scripteddriver.h"
#include "foundation/log/tests/levellogcapture.h"

#include "hardware/kxhwdeviceerror.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"
#include "usb/zelusb_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

using namespace usbtest;
using platform::NTSTATUS;
using platform::ULONG_PTR;

namespace {

// Version 1095, not busy, a device descriptor with strings 1-3, the strings of `strings`, and the
// interface block `block` (its size for a 4-byte output).
struct Script
{
    // String replies by descriptor index; an index not in the map answers "x" with its zero.
    std::map<uint8_t, std::vector<uint8_t>> strings;
    std::vector<uint8_t> block;
    uint32_t blockSize = 0; // reported for a 4-byte output; 0: block.size()

    // Answers each code the client sends while opening and using the device; any other code,
    // including the pipe reads, gets STATUS_INVALID_PARAMETER.
    NTSTATUS operator()(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength, ULONG_PTR& info)
    {
        switch (code) {
        case kusb::IOCTL_KUSB_GET_DRIVER_VERSION:
            kusb::kusbWriteLe32(buffer, 1095);
            info = 4;
            return platform::STATUS_SUCCESS;
        case kusb::IOCTL_KUSB_GET_BUSY:
            buffer[0] = 0;
            info = 1;
            return platform::STATUS_SUCCESS;
        case kusb::IOCTL_KUSB_GET_DEVICE_DESCRIPTOR: {
            const uint8_t d[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x3E, 0x7A, 0x12, 0x0B, 0x23, 0x01, 1, 2, 3, 1};
            // The descriptor and the reported length are both cut to the output length.
            std::memcpy(buffer, d, std::min<uint32_t>(18, outLength));
            info = std::min<uint32_t>(18, outLength);
            return platform::STATUS_SUCCESS;
        }
        case kusb::IOCTL_KUSB_GET_STRING: {
            // The requested index is the first input byte, so a request without input is refused.
            if (inLength < 1)
                return platform::STATUS_INVALID_PARAMETER;
            auto it = strings.find(buffer[0]);
            const std::vector<uint8_t> s = it != strings.end() ? it->second : std::vector<uint8_t>{'x', 0};
            // The reply is truncated to outLength and gets no terminator added: the 127-byte
            // string goes back without a zero.
            info = std::min<size_t>(s.size(), outLength);
            if (info)
                std::memcpy(buffer, s.data(), info);
            return platform::STATUS_SUCCESS;
        }
        case kusb::IOCTL_KUSB_SELECT_CONFIGURATION:
        case kusb::IOCTL_KUSB_SET_QUEUE_MODE:
            return platform::STATUS_SUCCESS;
        case kusb::IOCTL_KUSB_GET_TRANSFER_RECORD:
            // The record request never completes on its own; only its cancellation ends it.
            return platform::STATUS_PENDING;
        case kusb::IOCTL_KUSB_GET_INTERFACE_DESCRIPTORS:
            // A 4-byte output is taken as the size query and any other length gets the block,
            // truncated to that length; a blockSize of 24 for a 23-byte block makes the reported
            // size and the content disagree.
            if (outLength == 4) {
                kusb::kusbWriteLe32(buffer, blockSize ? blockSize : uint32_t(block.size()));
                info = 4;
                return platform::STATUS_SUCCESS;
            }
            info = std::min<size_t>(block.size(), outLength);
            if (info)
                std::memcpy(buffer, block.data(), info);
            return platform::STATUS_SUCCESS;
        default:
            return platform::STATUS_INVALID_PARAMETER;
        }
    }
};

// A 9-byte interface header whose fifth byte is the endpoint count `reported`, followed by one
// 7-byte endpoint for each of `endpoints`, addressed from 0x81 upward; block(2, 2) is 23 bytes
// long.
std::vector<uint8_t> block(uint8_t endpoints, uint8_t reported)
{
    std::vector<uint8_t> b{9, 4, 0, 0, reported, 0xFF, 0, 0, 1};
    for (uint8_t i = 0; i < endpoints; ++i) {
        const uint8_t e[7] = {7, 5, uint8_t(0x81 + i), 0, 0, 2, 0};
        b.insert(b.end(), e, e + 7);
    }
    return b;
}

KhwDeviceKey keyFor(const std::string& path)
{
    return KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 0xC012, "m", "p", 1, 1, 0,
                        std::make_unique<KusbDeviceKeyData>(path, false));
}

} // namespace

TEST(KusbDriverAnswers, InterfaceBlockOutsideTheContractIsRefused)
{
    // Each case breaks one rule: 31 endpoints make a consistent 226-byte block, 2 endpoints make
    // 23 bytes while 24 are reported, 4 is below the header, and 2 endpoints with a count of 3
    // would need 30 bytes.
    struct Case
    {
        const char* what;
        uint8_t endpoints;
        uint8_t reported;
        uint32_t blockSize;
    } cases[] = {{"31 endpoints", 31, 31, 0},
                 {"size not 9 + 7n", 2, 2, 24},
                 {"size below 9", 0, 0, 4},
                 {"count differs from the size", 2, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.block = block(c.endpoints, c.reported);
        script.blockSize = c.blockSize;
        // std::ref keeps the driver calling this very Script, so the fields set just above are
        // what it answers with.
        ScriptedDriver driver("\\\\?\\scripted#block", std::ref(script));
        KusbWin32 usb;
        EXPECT_THROW(usb.open(keyFor(driver.path())), KxHwDeviceError);
    }
}

TEST(KusbDriverAnswers, StringsAreBoundedByTheBufferAndWhatWasReturned)
{
    Script script;
    script.strings[1] = std::vector<uint8_t>(127, 'm'); // a full reply without its zero
    script.strings[2] = {};                              // an empty string: no bytes
    script.strings[3] = {'1', '2', 0};
    ScriptedDriver driver("\\\\?\\scripted#strings", std::ref(script));
    KusbWin32 usb;
    std::string error;
    // openDevice only opens, so the string reads below go straight to the scripted replies.
    ASSERT_TRUE(usb.openDevice(driver.path(), error));
    // All 127 bytes come back although no zero was sent.
    EXPECT_EQ(usb.ReadStringDescriptor(1), std::string(127, 'm'));
    try {
        usb.ReadStringDescriptor(2);
        FAIL();
    } catch (const KxHwDeviceError& e) {
        EXPECT_NE(std::string(e.what()).find("KusbInterface::ReadStringDescriptor got empty string"),
                  std::string::npos);
    }
    usb.closeDevice();

    // the scan leaves a device whose product string stays empty out, with the W line
    LevelLogCapture log;
    // The scan finds the scripted path through the interface entry that the driver's constructor
    // added; its product string, index 2, is the empty one.
    KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
    enumerator.scan();
    EXPECT_TRUE(enumerator.getDeviceKeyList().empty());
    EXPECT_NE(log.find("KusbPnpWin32::scan failed device query, skipping"), "");
}

TEST(KusbDriverAnswers, RecordRequestOutlivesARefusedTransfer)
{
    // The record request pends and the read is refused: the transfer fails at once, and its record
    // and events stay alive until the record request has ended (here by the close).
    Script script;
    script.block = block(1, 1);
    ScriptedDriver driver("\\\\?\\scripted#retiring", std::ref(script));
    KusbWin32 usb;
    usb.open(keyFor(driver.path()));
    KuDataBuffer<unsigned char> buffer(512);
    // The script answers the read with STATUS_INVALID_PARAMETER, so the transfer is finished as
    // soon as it is posted.
    KhwSingleTransfer refused = usb.pipeIn(0x81, buffer);
    EXPECT_TRUE(refused.getFinishedFlag());
    EXPECT_EQ(refused.waitForErrorCode(), 9u);
    // The refused transfer is still held as retiring while the pended record request lives.
    EXPECT_EQ(usb.getRetiringCount(), 1u);
    usb.close();
    // Closing ends the pended record request by cancellation, and with it the retiring entry goes.
    EXPECT_EQ(usb.getRetiringCount(), 0u);
}

TEST(KusbDriverAnswers, ReadOnlyOpenSendsOnlyTheVersionRequest)
{
    Script script;
    std::vector<uint32_t> codes;
    // The lambda records each code before it hands the request to the same script.
    ScriptedDriver driver("\\\\?\\scripted#observer",
                          [&](uint32_t code, uint8_t* buffer, uint32_t in, uint32_t out, ULONG_PTR& info) {
                              codes.push_back(code);
                              return script(code, buffer, in, out, info);
                          });
    KusbWin32 usb;
    std::string error;
    ASSERT_TRUE(usb.openDevice(driver.path(), error));
    // Exactly one request, the version query: no busy, descriptor, string or configuration
    // request.
    EXPECT_EQ(codes, (std::vector<uint32_t>{kusb::IOCTL_KUSB_GET_DRIVER_VERSION}));
    usb.closeDevice();
}
