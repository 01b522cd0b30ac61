/*
 * Tests the Win32 device-interface enumerator against the process-wide DeviceInterfaceTable, and
 * the two predicates that tell camera device keys apart. The enumerator is built for one class and
 * a presentOnly flag and is read index by index through getpDeviceInterfaceDetail until it returns
 * null; enumerate collects the paths that way. The camera tests check fixed product-id lists under
 * one vendor, then sweep all 65536 product ids to show that no other id matches either predicate.
 */
#include "foundation/devices/kucameradevicekeys.h"
#include "foundation/devices/kudeviceenumeratorwin32.h"
#include "foundation/core/kxbase.h"
#include "platform/deviceinterfacetable.h"

#include <gtest/gtest.h>

using platform::Guid;

namespace {

std::vector<std::string> enumerate(KuDeviceEnumeratorWin32& e)
{
    std::vector<std::string> paths;
    // Stops at the first null detail, so it collects indices 0 to n-1 and counts on there being no
    // gaps.
    for (uint32_t i = 0;; ++i) {
        const auto* detail = e.getpDeviceInterfaceDetail(i);
        if (!detail)
            break;
        paths.emplace_back(detail->devicePath);
    }
    return paths;
}

KhwDeviceKey keyOf(KhwDeviceKey::eDeviceType type, uint16_t vendor, uint16_t product)
{
    // Fixed values fill the constructor fields the tests do not vary.
    return KhwDeviceKey(type, vendor, product, "Zelbart", "camera", 1, 1, 0);
}

} // namespace

TEST(KuDeviceEnumeratorWin32, ListsTheEnabledInterfacesOfTheClassIndexByIndex)
{
    const Guid cls = *Guid::parse("{3D6E1B92-7C40-4F1A-B8E5-2A9C04D7F615}");
    auto& table = platform::DeviceInterfaceTable::instance();
    ASSERT_TRUE(table.addInterface(cls, "/zelusb/0"));
    // A path that is only registered stays disabled, so neither mode below lists it.
    ASSERT_TRUE(table.registerInterface(cls, "/zelusb/disabled"));
    ASSERT_TRUE(table.addInterface(cls, "/zelusb/1"));
    // With both flags the list holds only the two enabled paths, in the order they were added.
    for (bool presentOnly : {true, false}) {
        KuDeviceEnumeratorWin32 e(cls, presentOnly);
        EXPECT_EQ(enumerate(e), (std::vector<std::string>{"/zelusb/0", "/zelusb/1"}));
        // An index past the end yields null rather than an exception.
        EXPECT_EQ(e.getpDeviceInterfaceDetail(7), nullptr);
    }
    // the set is a snapshot: a later arrival is seen by a new enumerator only
    KuDeviceEnumeratorWin32 before(cls, true);
    ASSERT_TRUE(table.addInterface(cls, "/zelusb/2"));
    // The earlier enumerator still sees two paths.
    EXPECT_EQ(enumerate(before).size(), 2u);
    KuDeviceEnumeratorWin32 after(cls, true);
    EXPECT_EQ(enumerate(after).size(), 3u);
}

TEST(KuDeviceEnumeratorWin32, AKnownClassWithoutInterfacesYieldsNullAtIndexZero)
{
    const Guid cls = *Guid::parse("{0E0E0E0E-0000-4000-8000-000000000001}");
    // The class becomes known without any interfaces, unlike the unknown class of the next test,
    // which throws.
    platform::DeviceInterfaceTable::instance().declareClass(cls);
    KuDeviceEnumeratorWin32 e(cls, true);
    EXPECT_EQ(e.getpDeviceInterfaceDetail(0), nullptr);
}

TEST(KuDeviceEnumeratorWin32, UnknownClassesAndOverlongPathsThrow)
{
    const Guid unknown = *Guid::parse("{0E0E0E0E-0000-4000-8000-000000000002}");
    try {
        // An unknown class makes the constructor itself throw.
        KuDeviceEnumeratorWin32 e(unknown, true);
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& e) {
        EXPECT_STREQ(e.what(), "KuDeviceEnumeratorWin32::KuDeviceEnumeratorWin32 no HDEVINFO available for given GUID");
    }
    const Guid cls = *Guid::parse("{0E0E0E0E-0000-4000-8000-000000000003}");
    auto& table = platform::DeviceInterfaceTable::instance();
    // A 2043-character path is returned; one of 2044 characters makes the detail call fail.
    const std::string fits(2043, 'p'), tooLong(2044, 'q');
    ASSERT_TRUE(table.addInterface(cls, fits));
    ASSERT_TRUE(table.addInterface(cls, tooLong));
    KuDeviceEnumeratorWin32 e(cls, true);
    // Construction succeeded and index 0 works, so the over-long path fails only when its own
    // index is read.
    ASSERT_NE(e.getpDeviceInterfaceDetail(0), nullptr);
    EXPECT_EQ(std::string(e.getpDeviceInterfaceDetail(0)->devicePath), fits);
    try {
        e.getpDeviceInterfaceDetail(1);
        ADD_FAILURE() << "no exception";
    } catch (const KxBase& ex) {
        EXPECT_STREQ(ex.what(), "KuDeviceEnumeratorWin32::getpDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetail "
                                "failed, ErrorCode=0x7a");
    }
}

TEST(KuCameraDeviceKeys, EveryListedProductIsOneKindOfCameraOnly)
{
    // 21 ids classed as FX2 cameras.
    const std::vector<uint16_t> fx2 = {0x00C3, 0x0C03, 0x0B03, 0x00C4, 0x00C5, 0x0C84, 0x0B84,
                                       0x00C6, 0x00C7, 0x00C8, 0x0C88, 0x0B09, 0x0B89, 0x0C12,
                                       0x0B12, 0x0C92, 0x0B92, 0x00CC, 0x0CC1, 0x0CC2, 0xC001};
    // 13 ids classed as FPGA cameras.
    const std::vector<uint16_t> fpga = {0x00F2, 0xFC10, 0xFB10, 0xFC04, 0xFB04, 0xFC06, 0xFB06,
                                        0xFC08, 0xFB09, 0xFCC1, 0xFC12, 0xFB12, 0xFC00};
    for (uint16_t id : fx2) {
        EXPECT_TRUE(isFx2CameraDeviceKey(keyOf(KhwDeviceKey::USB, 0x7A3E, id))) << std::hex << id;
        EXPECT_FALSE(isFpgaCameraDeviceKey(keyOf(KhwDeviceKey::USB, 0x7A3E, id))) << std::hex << id;
    }
    for (uint16_t id : fpga) {
        EXPECT_TRUE(isFpgaCameraDeviceKey(keyOf(KhwDeviceKey::USB, 0x7A3E, id))) << std::hex << id;
        EXPECT_FALSE(isFx2CameraDeviceKey(keyOf(KhwDeviceKey::USB, 0x7A3E, id))) << std::hex << id;
    }
    // no other product id of the maker is either
    size_t fx2Count = 0, fpgaCount = 0;
    // A uint32_t counter lets the loop end after 0xFFFF; a uint16_t one would wrap to 0 and never
    // stop.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        const KhwDeviceKey key = keyOf(KhwDeviceKey::USB, 0x7A3E, uint16_t(id));
        fx2Count += isFx2CameraDeviceKey(key);
        fpgaCount += isFpgaCameraDeviceKey(key);
    }
    // The counts equal the list sizes, so exactly the listed ids match under this vendor.
    EXPECT_EQ(fx2Count, 21u);
    EXPECT_EQ(fpgaCount, 13u);
}

TEST(KuCameraDeviceKeys, TypeAndVendorMustMatchToo)
{
    struct Case
    {
        KhwDeviceKey::eDeviceType type;
        uint16_t vendor, product;
        bool fx2, fpga;
    } cases[] = {
        {KhwDeviceKey::USB, 0x7A3E, 0xFC00, false, true},
        {KhwDeviceKey::USB, 0x7A3E, 0xFB08, false, false},   // 0xFC08 and 0xFB09 are listed, 0xFB08 not
        {KhwDeviceKey::USB, 0x7A3E, 0x00C3, true, false},
        {KhwDeviceKey::ETH, 0x7A3E, 0x00C3, false, false},
        {KhwDeviceKey::ETH, 0x7A3E, 0xFC00, false, false},
        {KhwDeviceKey::HID, 0x7A3E, 0xFC00, false, false},
        {KhwDeviceKey::USB, 0x04B4, 0x00C3, false, false},
        {KhwDeviceKey::USB, 0x04B4, 0xFC00, false, false},
        {KhwDeviceKey::INV, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        // Each row fixes type, vendor and product and gives the expected result of both
        // predicates.
        const KhwDeviceKey key = keyOf(c.type, c.vendor, c.product);
        EXPECT_EQ(isFx2CameraDeviceKey(key), c.fx2) << std::hex << c.type << " " << c.vendor << " " << c.product;
        EXPECT_EQ(isFpgaCameraDeviceKey(key), c.fpga) << std::hex << c.type << " " << c.vendor << " " << c.product;
    }
    // A default-constructed key is not an FX2 camera.
    EXPECT_FALSE(isFx2CameraDeviceKey(KhwDeviceKey()));
}
