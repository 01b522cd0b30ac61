#pragma once
// Sensor identifiers: the class and type codes of the image sensors and the video decoder behind a
// camera's sensor ports. The low byte of a code names the chip within its class; a class code has
// a low byte of 0. The sensor factory picks a driver by the class.

#include <cstdint>
#include <string>

namespace khw {

enum eCamSensor : uint32_t
{
    CAM_SENSOR_NONE = 0x0000,
    CAM_SENSOR_CLASS_HV71X1 = 0x0100,
    CAM_SENSOR_HV7131 = 0x0101,
    CAM_SENSOR_HV7141 = 0x0102,
    CAM_SENSOR_CLASS_SAA7111A = 0x0200,
    CAM_SENSOR_SAA7111A = 0x0201,
    CAM_SENSOR_CLASS_MT9V403 = 0x0300,
    CAM_SENSOR_MT9V403 = 0x0301,
    CAM_SENSOR_CLASS_MT9X001 = 0x0400,
    CAM_SENSOR_MT9T001 = 0x0401,
    CAM_SENSOR_MT9M001 = 0x0402,
    CAM_SENSOR_CLASS_MT9M413 = 0x0500,
    CAM_SENSOR_MT9M413 = 0x0501,
    CAM_SENSOR_CLASS_MT9V022 = 0x0600,
    CAM_SENSOR_MT9V022 = 0x0601,
    CAM_SENSOR_MT9V024 = 0x0602,
    CAM_SENSOR_CLASS_ETHERNET = 0x2A00,
    CAM_SENSOR_ETHERNET = 0x2A01,
};

// The class of a type code: the code with its low 8 bits cleared (a class code is its own class).
constexpr eCamSensor getSensorClassOf(uint32_t type)
{
    return static_cast<eCamSensor>(type & ~uint32_t(0xFF));
}

// The name of a code ("CAM_SENSOR_MT9M001" for 0x0402). KxEnumStringMapper "No string found in
// khw::eCamSensor" for a code without a name; "<null>" once the name table is gone at process exit.
// The table is built on first use under the process-wide enum-table lock.
std::string eCamSensorToString(uint32_t code);
// The code of a name; KxEnumStringMapper "No string found in khw::eCamSensor" for an unknown name.
eCamSensor eCamSensorFromString(const std::string& name);

} // namespace khw
