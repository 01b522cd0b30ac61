/*
 * Holds the one stored setting startupHighSpeed, copies it on copy and assignment, and writes or
 * reads it as a single bit of a KuBitFileBuffer record.
 */
#include "usb/kusbfpgacamerafx2config.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"

KusbFpgaCameraFX2Config::KusbFpgaCameraFX2Config() : startupHighSpeed(true, true, false, true, true, true) {}

KusbFpgaCameraFX2Config::KusbFpgaCameraFX2Config(const KusbFpgaCameraFX2Config& other)
    : startupHighSpeed(other.startupHighSpeed)
{
}

KusbFpgaCameraFX2Config& KusbFpgaCameraFX2Config::operator=(const KusbFpgaCameraFX2Config& other)
{
    startupHighSpeed = other.startupHighSpeed;
    return *this;
}

void KusbFpgaCameraFX2Config::writeRecord(KuBitFileBuffer& file)
{
    // The raw value becomes exactly 1 or 0 before the one-bit write.
    file.getStream().writeBits(khwprop::raw(startupHighSpeed) ? 1u : 0u, 1);
}

void KusbFpgaCameraFX2Config::readRecord(KuBitFileBuffer& file)
{
    file.readBits(startupHighSpeed, 1, false);
}
