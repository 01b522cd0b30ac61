/*
 * Converts sensor codes to and from their enumerator names through a static table that the generic
 * enum-string mapper reads.
 */
#include "hardware/khwcamsensor.h"

#include "foundation/core/kuenumstringmapper.h"

#include <utility>

namespace {

// A trait type for KuEnumStringMapper: tableName names the table in the mapper's messages, and
// entries pairs each code with its name.
struct CamSensorNames
{
    static constexpr const char* tableName = "khw::eCamSensor";
    // All eighteen enumerators appear here once each. A code added to eCamSensor without a row
    // here makes both conversions throw for that code.
    static constexpr std::pair<uint32_t, const char*> entries[] = {
        {khw::CAM_SENSOR_NONE, "CAM_SENSOR_NONE"},
        {khw::CAM_SENSOR_CLASS_HV71X1, "CAM_SENSOR_CLASS_HV71X1"},
        {khw::CAM_SENSOR_HV7131, "CAM_SENSOR_HV7131"},
        {khw::CAM_SENSOR_HV7141, "CAM_SENSOR_HV7141"},
        {khw::CAM_SENSOR_CLASS_SAA7111A, "CAM_SENSOR_CLASS_SAA7111A"},
        {khw::CAM_SENSOR_SAA7111A, "CAM_SENSOR_SAA7111A"},
        {khw::CAM_SENSOR_CLASS_MT9V403, "CAM_SENSOR_CLASS_MT9V403"},
        {khw::CAM_SENSOR_MT9V403, "CAM_SENSOR_MT9V403"},
        {khw::CAM_SENSOR_CLASS_MT9X001, "CAM_SENSOR_CLASS_MT9X001"},
        {khw::CAM_SENSOR_MT9T001, "CAM_SENSOR_MT9T001"},
        {khw::CAM_SENSOR_MT9M001, "CAM_SENSOR_MT9M001"},
        {khw::CAM_SENSOR_CLASS_MT9M413, "CAM_SENSOR_CLASS_MT9M413"},
        {khw::CAM_SENSOR_MT9M413, "CAM_SENSOR_MT9M413"},
        {khw::CAM_SENSOR_CLASS_MT9V022, "CAM_SENSOR_CLASS_MT9V022"},
        {khw::CAM_SENSOR_MT9V022, "CAM_SENSOR_MT9V022"},
        {khw::CAM_SENSOR_MT9V024, "CAM_SENSOR_MT9V024"},
        {khw::CAM_SENSOR_CLASS_ETHERNET, "CAM_SENSOR_CLASS_ETHERNET"},
        {khw::CAM_SENSOR_ETHERNET, "CAM_SENSOR_ETHERNET"},
    };
};

using Mapper = KuEnumStringMapper<CamSensorNames>;

} // namespace

namespace khw {

std::string eCamSensorToString(uint32_t code)
{
    return Mapper::toString(code);
}

eCamSensor eCamSensorFromString(const std::string& name)
{
    // The cast needs no range check, because every code in the table is an eCamSensor value.
    return static_cast<eCamSensor>(Mapper::fromString(name));
}

} // namespace khw
