#pragma once
// The storable settings of the HV7131/HV7141 driver: eight properties, held three times by the
// driver (current, defaults, factory). The current record's properties are the driver's live ones.
//
// Bit record (after the bit file's 3-bit fill count, least significant bit first), in this order:
//   exposure 32 (raw IEEE single, ms), reset level 6, pixel bias 3, red, green, blue gain 6 each,
//   horizontal blank 16 (pixels), vertical blank 16 (pixels): 91 bits.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwHV71x1Configs {

class SensorConfig
{
public:
    // Every property a single value 0 (0.0), not writable.
    SensorConfig();
    SensorConfig(const SensorConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    SensorConfig& operator=(const SensorConfig& other);

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure; // ms; negative: what the chip holds
    KuProperty<PROPID_CAM_RESET_LEVEL_ADJ_I> resetLevel;
    KuProperty<PROPID_CAM_PIXEL_BIAS_ADJ_I> pixelBias;
    KuProperty<PROPID_CAM_GAIN_RED_I> gainRed;
    KuProperty<PROPID_CAM_GAIN_GREEN_I> gainGreen;
    KuProperty<PROPID_CAM_GAIN_BLUE_I> gainBlue;
    KuProperty<PROPID_CAM_HBLANK_DURATION_I> hblank;               // pixels
    KuProperty<PROPID_CAM_VBLANK_DURATION_PIXELS_I> vblankPixels; // pixels

    static std::string serializableName() { return "hv71x1"; }
    // A copy of the HV7131 factory record.
    static SensorConfig serializableDefault();

    void writeRecord(KuBitFileBuffer& file);
    // Reads the fields over this record with the bit file's readBits rules.
    void readRecord(KuBitFileBuffer& file);
};

// The factory records, built once: every property writable with its factory attributes.
const SensorConfig& factoryConfigHV7131();
const SensorConfig& factoryConfigHV7141Colour();
const SensorConfig& factoryConfigHV7141Monochrome();

} // namespace KhwHV71x1Configs
