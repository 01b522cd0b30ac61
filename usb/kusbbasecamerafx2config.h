#pragma once
// KusbBaseCameraFX2Config: the FX2 camera's own stored setting, the status LED
// (PROPID_DEVICE_STATUS_LED_B, on by default), stored with the device configurations as the
// record "sled" of one bit (after the bit file's 3-bit fill count): 1 when the LED is on.
// Reading: a missing bit gives the default; a read-only property is not read.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

class KusbBaseCameraFX2Config
{
public:
    KusbBaseCameraFX2Config();
    KusbBaseCameraFX2Config(const KusbBaseCameraFX2Config& other);
    // Property by property (listeners told, no hooks).
    KusbBaseCameraFX2Config& operator=(const KusbBaseCameraFX2Config& other);

    KuProperty<PROPID_DEVICE_STATUS_LED_B> statusLed;

    static std::string serializableName() { return "sled"; }
    static KusbBaseCameraFX2Config serializableDefault() { return KusbBaseCameraFX2Config(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};
