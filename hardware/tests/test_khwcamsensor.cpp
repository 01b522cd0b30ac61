// Sensor identifiers: the class of a type code and the name table in both directions.
#include "hardware/khwcamsensor.h"

#include "foundation/core/kxbase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the name table: a type code, the exact name both lookups must agree on, and the class
// code getSensorClassOf must return for it.
struct Named
{
    uint32_t code;
    const char* name;
    uint32_t sensorClass;
};

// Each class entry is its own class and each type maps to the entry with its low byte cleared,
// e.g. 0x0602 gives 0x0600; CAM_SENSOR_NONE at code 0 has class 0.
const std::vector<Named> kCodes = {
    {0x0000, "CAM_SENSOR_NONE", 0x0000},
    {0x0100, "CAM_SENSOR_CLASS_HV71X1", 0x0100},
    {0x0101, "CAM_SENSOR_HV7131", 0x0100},
    {0x0102, "CAM_SENSOR_HV7141", 0x0100},
    {0x0200, "CAM_SENSOR_CLASS_SAA7111A", 0x0200},
    {0x0201, "CAM_SENSOR_SAA7111A", 0x0200},
    {0x0300, "CAM_SENSOR_CLASS_MT9V403", 0x0300},
    {0x0301, "CAM_SENSOR_MT9V403", 0x0300},
    {0x0400, "CAM_SENSOR_CLASS_MT9X001", 0x0400},
    {0x0401, "CAM_SENSOR_MT9T001", 0x0400},
    {0x0402, "CAM_SENSOR_MT9M001", 0x0400},
    {0x0500, "CAM_SENSOR_CLASS_MT9M413", 0x0500},
    {0x0501, "CAM_SENSOR_MT9M413", 0x0500},
    {0x0600, "CAM_SENSOR_CLASS_MT9V022", 0x0600},
    {0x0601, "CAM_SENSOR_MT9V022", 0x0600},
    {0x0602, "CAM_SENSOR_MT9V024", 0x0600},
    {0x2A00, "CAM_SENSOR_CLASS_ETHERNET", 0x2A00},
    {0x2A01, "CAM_SENSOR_ETHERNET", 0x2A00},
};

// Returns the message of a thrown KxBase so tests can compare texts; other exception types pass
// through this helper, and when nothing throws it returns a marker that no expected message
// equals.
std::string thrownText(const std::function<void()>& statement)
{
    try {
        statement();
    } catch (const KxBase& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

} // namespace

// Every row is checked as code to name, name to code and code to class; SCOPED_TRACE tags any
// failure with the row's name.
TEST(KhwCamSensor, EveryCodeHasItsNameAndClassBothWays)
{
    for (const Named& named : kCodes) {
        SCOPED_TRACE(named.name);
        EXPECT_EQ(khw::eCamSensorToString(named.code), named.name);
        EXPECT_EQ(khw::eCamSensorFromString(named.name), named.code);
        EXPECT_EQ(khw::getSensorClassOf(named.code), named.sensorClass);
    }
}

TEST(KhwCamSensor, ClassOfATypeClearsItsLowByte)
{
    // The static_assert also requires getSensorClassOf to be usable in a constant expression.
    static_assert(khw::getSensorClassOf(khw::CAM_SENSOR_MT9V024) == khw::CAM_SENSOR_CLASS_MT9V022);
    EXPECT_EQ(khw::getSensorClassOf(0x0602), 0x0600u);
    EXPECT_EQ(khw::getSensorClassOf(0x2A01), 0x2A00u);
    // A class code already has a zero low byte, so it maps to itself.
    EXPECT_EQ(khw::getSensorClassOf(0x0100), 0x0100u);
    // Codes beyond the table follow the same rule.
    EXPECT_EQ(khw::getSensorClassOf(0x12345), 0x12300u);
}

TEST(KhwCamSensor, CodesAndNamesWithoutAnEntryThrow)
{
    // Neighbours of valid codes (0x0103, 0x0603, 0x2A02), a low byte with no class (0x0001), an
    // unknown class 0x0700 and the all-ones value must all fail with the same message.
    for (uint32_t code : {0x0103u, 0x0001u, 0x0603u, 0x2A02u, 0x0700u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(thrownText([&] { khw::eCamSensorToString(code); }), "No string found in khw::eCamSensor");
    }
    // Name lookup is exact: empty, unknown, lower-case and trailing-space names all fail.
    for (const char* name : {"", "CAM_SENSOR_MT9V025", "cam_sensor_none", "CAM_SENSOR_NONE "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(thrownText([&] { khw::eCamSensorFromString(name); }), "No string found in khw::eCamSensor");
    }
}
