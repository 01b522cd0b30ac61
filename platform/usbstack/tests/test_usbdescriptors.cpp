/*
 * Tests the USB descriptor functions on configuration bytes built by configuration(). For every
 * malformed case, USBD_ValidateConfigurationDescriptor must refuse the bytes,
 * USBD_ParseConfigurationDescriptorEx must find nothing, and USBD_CreateConfigurationRequestEx
 * must refuse to build a request and leave it null. Well-formed bytes must parse and build a
 * select-configuration URB, whose layout is checked pipe by pipe. The last test maps USBD statuses
 * to NTSTATUS values.
 */
#include "platform/usbstack/usb.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

namespace {

// A configuration with one vendor interface (alternate 0) of `endpoints` bulk endpoints, then a
// second alternate setting without endpoints.
std::vector<uint8_t> configuration(uint8_t endpoints, uint8_t declared)
{
    // Configuration header: bLength 9 and type 2, with wTotalLength at bytes 2 and 3 filled in at
    // the end. It declares one interface, configuration value 1, attributes 0x80 and a power value
    // of 50.
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    // Interface 0, alternate 0, with the claimed endpoint count `declared` and class 0xFF.
    c.insert(c.end(), {9, 4, 0, 0, declared, 0xFF, 0, 0, 0});
    for (uint8_t i = 0; i < endpoints; ++i)
        c.insert(c.end(), {7, 5, uint8_t(0x81 + i), 2, 0x00, 0x02, 0});
    c.insert(c.end(), {9, 4, 0, 1, 0, 0xFF, 0, 0, 0});
    // wTotalLength is stored low byte first. For configuration(2, 2) it is 9 + 9 + 2 * 7 + 9 = 41.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

} // namespace

TEST(UsbDescriptors, ValidationRefusesMalformedDescriptors)
{
    struct tCase
    {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t bufferLength; // 0: the bytes' size
        NTSTATUS expected;
    };
    std::vector<tCase> cases;
    cases.push_back({"well formed", configuration(2, 2), 0, STATUS_SUCCESS});
    {
        auto c = configuration(2, 2);
        // Byte 18 (9 for the header plus 9 for the interface) is the first endpoint's bLength.
        c[9 + 9] = 0; // first endpoint: bLength 0 (would loop for ever)
        cases.push_back({"bLength 0", c, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto c = configuration(2, 2);
        c[9 + 9] = 1;
        cases.push_back({"bLength 1", c, 0, STATUS_INVALID_PARAMETER});
    }
    {
        std::vector<uint8_t> c = configuration(2, 2);
        // Cuts the 41 bytes to 40 while wTotalLength claims 0xFFFF.
        c.resize(40, 0);
        c[2] = 0xFF;
        c[3] = 0xFF;
        cases.push_back({"wTotalLength 0xFFFF over 40 bytes", c, 0, STATUS_INVALID_PARAMETER});
    }
    cases.push_back({"30 endpoints claimed, 2 present", configuration(2, 30), 0, STATUS_INVALID_PARAMETER});
    cases.push_back({"more endpoints than claimed", configuration(3, 2), 0, STATUS_INVALID_PARAMETER});
    {
        auto c = configuration(2, 2);
        c[9 + 9] = 40; // descriptor runs past wTotalLength
        cases.push_back({"descriptor past the end", c, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto c = configuration(2, 2);
        // The buffer is one byte shorter than wTotalLength.
        cases.push_back({"wTotalLength beyond the bytes returned", c, c.size() - 1, STATUS_INVALID_PARAMETER});
    }
    {
        auto c = configuration(2, 2);
        // Byte 1 is the header's descriptor type, changed here from configuration (2) to interface
        // (4).
        c[1] = 4;
        cases.push_back({"not a configuration", c, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto c = configuration(2, 2);
        c[9] = 5; // interface descriptor too short
        cases.push_back({"short interface descriptor", c, 0, STATUS_INVALID_PARAMETER});
    }
    cases.push_back({"header only", {9, 2, 9, 0, 0, 1, 0, 0x80, 50}, 0, STATUS_SUCCESS});
    cases.push_back({"shorter than a header", {9, 2, 9, 0}, 0, STATUS_INVALID_PARAMETER});
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.name);
        // the buffer ends exactly where the bytes end, so a read past it shows under the sanitizer
        std::vector<uint8_t> exact(c.bytes);
        // A bufferLength of 0 means the whole copy.
        ULONG length = ULONG(c.bufferLength ? c.bufferLength : exact.size());
        EXPECT_EQ(USBD_ValidateConfigurationDescriptor(exact.data(), length), c.expected);
        // Arguments after the start pointer are interface number, alternate, class, subclass and
        // protocol, where -1 matches anything. This looks for alternate 0 of class 0xFF.
        const uint8_t* found = USBD_ParseConfigurationDescriptorEx(exact.data(), length, exact.data(),
                                                                   -1, 0, 0xFF, -1, -1);
        // The list ends with an all-null entry.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
        URB* request = nullptr;
        NTSTATUS built = USBD_CreateConfigurationRequestEx(exact.data(), length, list, &request);
        if (c.expected == STATUS_SUCCESS) {
            if (exact.size() > 9) {
                EXPECT_EQ(found, exact.data() + 9);
                EXPECT_EQ(built, STATUS_SUCCESS);
            }
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(built, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(request, nullptr);
        }
        if (request)
            ExFreePool(request);
    }
}

TEST(UsbDescriptors, ParseFindsInterfacesByEveryCriterion)
{
    std::vector<uint8_t> c = configuration(2, 2);
    const uint8_t* base = c.data();
    ULONG n = ULONG(c.size());
    // Alternate 1 follows the header, interface 0 and two endpoints: 9 + 9 + 14 = 32.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(base, n, base, -1, 1, -1, -1, -1), base + 9 + 9 + 14);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(base, n, base, 0, -1, 0xFF, 0, 0), base + 9);
    // Starting at base + 10 skips the first interface, so any-match finds the next one at 32.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(base, n, base + 10, -1, -1, -1, -1, -1), base + 32);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(base, n, base, -1, 0, 0x08, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(base, n, base, 3, -1, -1, -1, -1), nullptr);
}

TEST(UsbDescriptors, SelectRequestHasOnePipeRecordPerEndpoint)
{
    std::vector<uint8_t> c = configuration(3, 3);
    ULONG n = ULONG(c.size());
    const uint8_t* alt0 = USBD_ParseConfigurationDescriptorEx(c.data(), n, c.data(), -1, 0, -1, -1, -1);
    const uint8_t* alt1 = USBD_ParseConfigurationDescriptorEx(c.data(), n, c.data(), -1, 1, -1, -1, -1);
    USBD_INTERFACE_LIST_ENTRY list[3] = {{alt0, nullptr}, {alt1, nullptr}, {nullptr, nullptr}};
    URB* request = nullptr;
    ASSERT_EQ(USBD_CreateConfigurationRequestEx(c.data(), n, list, &request), STATUS_SUCCESS);
    EXPECT_EQ(request->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // Length is the URB up to Interface, plus one record for 3 pipes (alternate 0) and one for 0
    // pipes (alternate 1).
    EXPECT_EQ(request->UrbHeader.Length,
              offsetof(URB_SELECT_CONFIGURATION, Interface) + interfaceInformationSize(3)
                  + interfaceInformationSize(0));
    EXPECT_EQ(request->UrbSelectConfiguration.ConfigurationDescriptor, c.data());
    // The builder fills in each list entry's Interface with a pointer into the request.
    ASSERT_EQ(list[0].Interface, &request->UrbSelectConfiguration.Interface);
    EXPECT_EQ(list[0].Interface->Length, interfaceInformationSize(3));
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pipeInformation(list[0].Interface, i)->MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    // The second interface record follows the first directly, so it starts one three-pipe record
    // size further on.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + interfaceInformationSize(3));
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    ExFreePool(request);

    // an interface pointer from another buffer is refused
    std::vector<uint8_t> other = c;
    // Same bytes, different buffer: the interface pointer must lie inside the descriptor that is
    // passed in.
    USBD_INTERFACE_LIST_ENTRY foreign[2] = {{other.data() + 9, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c.data(), n, foreign, &request), STATUS_INVALID_PARAMETER);
}

TEST(UsbDescriptors, UsbdStatusMapsToTheDriversStatus)
{
    struct tCase
    {
        USBD_STATUS usbd;
        NTSTATUS nt;
    };
    const tCase cases[] = {
        {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
        {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_DATA_UNDERRUN, STATUS_UNSUCCESSFUL},
        {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},
        {USBD_STATUS_CANCELED, STATUS_CANCELLED},
        {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
    };
    // Stall, halted endpoint and underrun all become STATUS_UNSUCCESSFUL, while a gone device, a
    // cancellation and a bad pipe handle each map to their own code.
    for (const tCase& c : cases)
        EXPECT_EQ(USBD_STATUS_TO_NTSTATUS(c.usbd), c.nt) << std::hex << c.usbd;
}
