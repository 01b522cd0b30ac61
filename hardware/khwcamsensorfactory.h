#pragma once
// The table from sensor class to driver factory that KhwGrabInterface::addSensorPorts reads. The
// drivers live in zel_sensors, above this library: that library fills the table through its one
// registration call (khwRegisterSensorDrivers), which every program and test that adds sensor
// ports makes first. A class without an entry gets no driver; adding sensor ports before any
// registration is the program's error and says so.
//
// Registration and look-up are guarded by one mutex; factories run without it held.

#include "hardware/khwcamsensorinterface.h"

#include <cstdint>
#include <functional>
#include <memory>

// Builds the driver of one port: the port's sensor index and the full sensor type identifier.
using tKhwCamSensorFactory =
    std::function<std::shared_ptr<KhwCamSensorInterface>(uint32_t sensorIndex, uint32_t sensorTypeId)>;

// Enters (or replaces, or with an empty factory removes) the factory of a sensor class (low 8 bits
// clear).
void khwSetCamSensorFactory(uint32_t sensorClass, tKhwCamSensorFactory factory);

// True once any factory was entered: the program made its registration call.
bool khwSensorDriversRegistered();
// Forgets every factory and the registration (tests).
void khwResetCamSensorFactories();

// The driver for the class, null when the class has no factory.
std::shared_ptr<KhwCamSensorInterface> khwCreateCamSensor(uint32_t sensorClass, uint32_t sensorIndex,
                                                          uint32_t sensorTypeId);
