// The Ethernet pseudo-sensor: identity, the four orientation values and nothing else, finished
// transfers, and the configuration record it does not have.
#include "hardware/sensors/khwcamsensorethernet.h"

#include "foundation/properties/kupropcatalogue.h"
#include "foundation/core/kxbase.h"

#include <gtest/gtest.h>

TEST(KhwCamSensorEthernet, IdentityAndOnlyTheOrientationValues)
{
    KhwCamSensorEthernet sensor;
    // Class and type are fixed numbers, and there are exactly four properties, each one of the
    // Bayer orientation ids; their order is not checked.
    EXPECT_EQ(sensor.getSensorClass(), 0x2A00u);
    EXPECT_EQ(sensor.getSensorType(), 0x2A01u);
    // ASSERT rather than EXPECT, because the loop below reads four ids by index.
    ASSERT_EQ(sensor.getPropertyCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t id = sensor.getPropertyId(i);
        EXPECT_TRUE(id == PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR || id == PROPID_CAM_BAYER_PATTERN_ORIENTATION_GRBG ||
                    id == PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG || id == PROPID_CAM_BAYER_PATTERN_ORIENTATION_RGGB)
            << std::hex << id;
    }
    // The remaining queries report neutral values: no bits per pixel, both flags off, no pattern
    // and no automatic clock; setPixelClock only has to be accepted without throwing.
    EXPECT_EQ(sensor.getBitsPerPixel(), 0);
    EXPECT_FALSE(sensor.isSensorFlagA());
    EXPECT_FALSE(sensor.isSensorFlagB());
    EXPECT_EQ(sensor.getBayerPattern(), 0);
    EXPECT_EQ(sensor.getAutoPixelClock(), 0.0f);
    sensor.setPixelClock(48.0f);
}

TEST(KhwCamSensorEthernet, ReinitAndReadoutAreFinishedAtOnce)
{
    KhwCamSensorEthernet sensor;
    // Both reinit and readout switching, for either state, hand back transfers that are already
    // finished and whose wait reports success.
    const KhwTransfer reinit = sensor.reinit();
    EXPECT_TRUE(reinit.isFinished());
    EXPECT_TRUE(reinit.wait());
    for (bool active : {false, true}) {
        const KhwTransfer readout = sensor.setReadoutActive(active);
        EXPECT_TRUE(readout.isFinished());
        EXPECT_TRUE(readout.wait());
    }
}

TEST(KhwCamSensorEthernet, HasNoConfigurationRecord)
{
    KhwCamSensorEthernet sensor;
    // getrConfigObject must throw a KxBase with exactly this message; reaching FAIL means it
    // returned normally.
    try {
        sensor.getrConfigObject();
        FAIL() << "no exception";
    } catch (const KxBase& error) {
        EXPECT_STREQ(error.what(), "KhwCamSensorEthernet does not support getrConfigObject!");
    }
}
