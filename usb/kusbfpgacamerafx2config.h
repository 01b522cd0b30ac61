#pragma once
// KusbFpgaCameraFX2Config: the FPGA camera's own stored setting, whether the device starts in USB
// high speed (PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B, true by default), stored with the device
// configurations as the record "fpcm" of one bit (after the bit file's 3-bit fill count): 1 for
// high speed. Reading: a missing bit gives the default; a read-only property is not read.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

class KusbFpgaCameraFX2Config
{
public:
    KusbFpgaCameraFX2Config();
    KusbFpgaCameraFX2Config(const KusbFpgaCameraFX2Config& other);
    // Property by property (listeners told, no hooks).
    KusbFpgaCameraFX2Config& operator=(const KusbFpgaCameraFX2Config& other);

    KuProperty<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B> startupHighSpeed;

    static std::string serializableName() { return "fpcm"; }
    static KusbFpgaCameraFX2Config serializableDefault() { return KusbFpgaCameraFX2Config(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};
