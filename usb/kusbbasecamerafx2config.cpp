/*
 * Builds the status-LED record with the LED on by default, copies it property by property, and
 * writes or reads it as a single bit taken from the property's raw value.
 */
#include "usb/kusbbasecamerafx2config.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"

KusbBaseCameraFX2Config::KusbBaseCameraFX2Config() : statusLed(true, true, false, true, true, true) {}

KusbBaseCameraFX2Config::KusbBaseCameraFX2Config(const KusbBaseCameraFX2Config& other) : statusLed(other.statusLed) {}

KusbBaseCameraFX2Config& KusbBaseCameraFX2Config::operator=(const KusbBaseCameraFX2Config& other)
{
    statusLed = other.statusLed;
    return *this;
}

void KusbBaseCameraFX2Config::writeRecord(KuBitFileBuffer& file)
{
    file.getStream().writeBits(khwprop::raw(statusLed) ? 1u : 0u, 1);
}

void KusbBaseCameraFX2Config::readRecord(KuBitFileBuffer& file)
{
    file.readBits(statusLed, 1, false);
}
