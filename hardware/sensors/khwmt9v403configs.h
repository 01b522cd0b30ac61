#pragma once
// The storable settings of the MT9V403 driver: eight properties, held three times by the driver
// (current, defaults, factory). The current record's properties are the driver's live ones.
//
// Bit record (after the bit file's 3-bit fill count, least significant bit first), in this order:
//   exposure 32 (raw IEEE single), red, green, blue gain 5 each, gain doubling 1, horizontal blank
//   8, vertical blank 8, anti-blooming voltage 32 (raw IEEE single): 96 bits.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwMT9V403Configs {

class SensorConfig
{
public:
    // Every property a single value 0 (false, 0.0), not writable: the form an empty variant holds.
    SensorConfig();
    // Copies every property with its attributes and description.
    SensorConfig(const SensorConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    SensorConfig& operator=(const SensorConfig& other);

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure;                  // ms; negative: what the chip holds
    KuProperty<PROPID_CAM_GAIN_RED_I> gainRed;
    KuProperty<PROPID_CAM_GAIN_GREEN_I> gainGreen;
    KuProperty<PROPID_CAM_GAIN_BLUE_I> gainBlue;
    KuProperty<PROPID_CAM_GAIN_DOUBLING_B> gainDoubling;
    KuProperty<PROPID_CAM_HBLANK_DURATION_I> hblank;                  // pixels
    KuProperty<PROPID_CAM_VBLANK_DURATION_I> vblank;                  // rows
    KuProperty<PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F> antiBloomingVoltage; // V

    static std::string serializableName() { return "mt9v403"; }
    // A copy of the colour factory record.
    static SensorConfig serializableDefault();

    void writeRecord(KuBitFileBuffer& file);
    // Reads the fields over this record with the bit file's readBits rules.
    void readRecord(KuBitFileBuffer& file);
};

// The factory records, built once: every property writable with its factory attributes.
const SensorConfig& factoryConfigColour();
const SensorConfig& factoryConfigMonochrome();

} // namespace KhwMT9V403Configs
