#pragma once
// The one registration call of this library: enters a factory for every sensor class it drives
// into the table that KhwGrabInterface::addSensorPorts reads. Call it once before adding sensor
// ports (repeating it is harmless). Drivers get an empty provider name.

void khwRegisterSensorDrivers();
