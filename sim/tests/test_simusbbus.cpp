// SimUsbBus: the product lists that name simulated cameras, and cameras plugged from them on a
// manager whose driver the caller loaded (as the program does).
#include "sim/simusbbus.h"

#include "driver/zelusb.h"
#include "foundation/kucameradevicekeys.h"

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

} // namespace
