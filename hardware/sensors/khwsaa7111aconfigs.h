#pragma once
// The storable settings of the SAA7111A video decoder driver (the Okar video-input board): five
// properties, held three times by the driver (current, defaults, factory). The current record's
// properties are the driver's live ones.
//
// Bit record "saa7111" (after the bit file's 3-bit fill count, least significant bit first), in this
// order: signal source 2 (the enum value's index), brightness 8, contrast 7, saturation 7, hue 8
// (two's complement): 32 bits.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwSAA7111AConfigs {

class OkarConfig
{
public:
    // Every property a single value 0, not writable.
    OkarConfig();
    OkarConfig(const OkarConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    OkarConfig& operator=(const OkarConfig& other);

    KuProperty<PROPID_CAM_SIGNAL_SOURCE_E> signalSource;
    KuProperty<PROPID_CAM_BRIGHTNESS_I> brightness;
    KuProperty<PROPID_CAM_CONTRAST_I> contrast;
    KuProperty<PROPID_CAM_SATURATION_I> saturation;
    KuProperty<PROPID_CAM_HUE_I> hue; // -128 .. 127

    static std::string serializableName() { return "saa7111"; }
    // A copy of the factory record.
    static OkarConfig serializableDefault();

    void writeRecord(KuBitFileBuffer& file);
    // Reads the fields over this record with the bit file's readBits rules.
    void readRecord(KuBitFileBuffer& file);
};

// The factory record, built once: every property writable with its factory attributes.
const OkarConfig& factoryConfig();

} // namespace KhwSAA7111AConfigs
