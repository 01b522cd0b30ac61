/*
 * Enters one factory lambda per sensor class into the table behind khwSetCamSensorFactory, so that
 * a later lookup by class can build a shared driver instance. Every lambda takes an index and a
 * type id. Only the MT9V022 factory passes them on; the other factories ignore them and build
 * their driver from an empty string, and the Ethernet driver is built with no arguments at all.
 */
#include "hardware/sensors/khwsensordrivers.h"

#include "hardware/khwcamsensorfactory.h"
#include "hardware/sensors/khwcamsensorethernet.h"
#include "hardware/sensors/khwhv71x1.h"
#include "hardware/sensors/khwmt9m413.h"
#include "hardware/sensors/khwmt9v022.h"
#include "hardware/sensors/khwmt9v403.h"
#include "hardware/sensors/khwmt9x001.h"
#include "hardware/sensors/khwsaa7111a.h"

#include <memory>
#include <string>

void khwRegisterSensorDrivers()
{
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_HV71X1,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwHV71x1>(std::string()); });
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_SAA7111A,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwSAA7111A>(std::string()); });
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_MT9V403,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwMT9V403>(std::string()); });
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_MT9X001,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwMT9x001>(std::string()); });
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_MT9M413,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwMT9M413>(std::string()); });
    // This is the one driver told its index and type id at construction, so one class can serve
    // several types.
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_MT9V022, [](uint32_t index, uint32_t typeId) {
        return std::make_shared<KhwMT9V022>(std::string(), index, typeId);
    });
    khwSetCamSensorFactory(khw::CAM_SENSOR_CLASS_ETHERNET,
                           [](uint32_t, uint32_t) { return std::make_shared<KhwCamSensorEthernet>(); });
}
