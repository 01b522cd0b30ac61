// SimUsbBus: the product lists that name simulated cameras, cameras plugged from them on a
// manager whose driver the caller loaded (as the program does), and the re-enumeration of a camera
// told to switch its USB speed.
#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "foundation/devices/kucameradevicekeys.h"
#include "usb/kusbdevicekeydata.h"
#include "usb/kusbfx2.h"
#include "usb/kusbpnpwin32.h"
#include "usb/kusbwin32.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(SimUsbBusList, ProductListsParse)
{
    struct Case
    {
        const char* list;
        std::vector<uint16_t> products;
    } cases[] = {
        {"0x0B12,0xFC12", {0x0B12, 0xFC12}},
        {" 0x0b12 , 0xfc12 ", {0x0B12, 0xFC12}},
        {"2834", {0x0B12}},
        {"", {}},
        {",,", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(sim::SimUsbBus::parseProductList(c.list), c.products);
    }
    for (const char* bad : {"0x0B12;0xFC12", "0x10000", "fc12", "-1", "0", "0x0B12,x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(sim::SimUsbBus::parseProductList(bad), std::invalid_argument);
    }
}

TEST(SimUsbBusList, CamerasOfAListArePluggedOnTheCallersManager)
{
    platform::PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), platform::STATUS_SUCCESS);
    sim::SimUsbBus bus(pnp);
    const auto devices = bus.plugProducts("0x0B12, 0x0C03");
    ASSERT_EQ(devices.size(), 2u);
    const KhwDeviceKey first = bus.keyOf(devices[0]);
    const KhwDeviceKey second = bus.keyOf(devices[1]);
    EXPECT_EQ(first.getProductId(), 0x0B12);
    EXPECT_EQ(second.getProductId(), 0x0C03);
    EXPECT_TRUE(isFx2CameraDeviceKey(first));
    EXPECT_THROW(bus.plugProduct(0x1234), std::invalid_argument);
}

TEST(SimUsbBusList, PluggedCamerasAreToldApartByProductAndSerial)
{
    platform::PnpManager pnp;
    ASSERT_EQ(zelusb::loadDriver(pnp), platform::STATUS_SUCCESS);
    sim::SimUsbBus bus(pnp);
    const auto devices = bus.plugProducts("0x0B12,0xFC12,0x0B12");
    ASSERT_EQ(devices.size(), 3u);
    std::vector<KhwDeviceKey> keys;
    for (const auto& device : devices)
        keys.push_back(bus.keyOf(device));
    EXPECT_EQ(keys[0].getProductName(), "FX2 camera 0x0B12");
    EXPECT_EQ(keys[1].getProductName(), "FPGA camera 0xFC12");
    EXPECT_EQ(keys[2].getProductName(), "FX2 camera 0x0B12");
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j) {
            EXPECT_NE(keys[i].getSerialNumber(), keys[j].getSerialNumber()) << i << " " << j;
            EXPECT_NE(keys[i].toString(), keys[j].toString()) << i << " " << j;
        }
    // Opening one changes neither its name nor the others'.
    {
        KusbFX2 opened(nullptr, keys[1]);
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(bus.keyOf(devices[i]).toString(), keys[i].toString()) << i;
    }
}

std::string devicePathOf(const KhwDeviceKey& key)
{
    auto* data = dynamic_cast<const KusbDeviceKeyData*>(key.getKeyData());
    return data ? data->devicePath : std::string();
}

TEST(SimUsbBusRenumeration, ASpeedSwitchBringsTheCameraBackAtThatSpeed)
{
    using platform::eUsbSpeed;
    struct Case
    {
        eUsbSpeed from;
        uint32_t asked;
        eUsbSpeed to;
        uint16_t packet;
    } cases[] = {{eUsbSpeed::FULL, 2, eUsbSpeed::HIGH, 512}, {eUsbSpeed::HIGH, 1, eUsbSpeed::FULL, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        sim::SimUsbBus bus;
        bus.setRenumerationTime(std::chrono::milliseconds(20));
        sim::CameraSpec spec = sim::CameraSpec::preset(0x0B12);
        spec.speed = c.from;
        const auto camera = bus.plugCamera(spec);
        const KhwDeviceKey before = bus.keyOf(camera);
        ASSERT_NE(before.getKeyData(), nullptr);
        KusbPnpWin32& enumerator = KusbWin32::getPnpEnumerator();
        {
            KusbFX2 device(nullptr, before);
            device.requestSpeedSwitchOnClose(true, c.asked);
        }
        bus.waitForRenumerations();
        EXPECT_EQ(bus.renumerationCount(), 1u);
        EXPECT_EQ(camera->speed(), c.to);
        const uint32_t seen = enumerator.getChangeFlags();
        EXPECT_TRUE(seen & KusbPnpWin32::CHANGE_REMOVAL) << seen;
        EXPECT_TRUE(seen & KusbPnpWin32::CHANGE_ARRIVAL) << seen;

        // the same camera under a new device object, reachable at its new speed
        const KhwDeviceKey after = bus.keyOf(camera);
        EXPECT_EQ(after, before);
        EXPECT_NE(devicePathOf(after), devicePathOf(before));
        KusbFX2 device(nullptr, after);
        EXPECT_EQ(device.getUsbInterface().getMaxPacketSize(0x82), c.packet);
    }
}

} // namespace
