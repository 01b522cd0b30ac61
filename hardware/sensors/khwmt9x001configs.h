#pragma once
// The storable settings of the MT9T001/MT9M001 driver: nine properties, held three times by the
// driver (current, defaults, factory). The current record's properties are the driver's live ones;
// the offsets travel with the record only.
//
// Bit record (after the bit file's 3-bit fill count, least significant bit first), in this order:
//   exposure 32 (raw IEEE single), red, green, blue raw gain 16 each, red, green, blue offset 9
//   each (two's complement), horizontal blank 10, vertical blank 10 (low 10 bits), and, only when
//   both blanking maxima are 2047 (MT9M001 attributes), bit 10 of the horizontal and of the vertical
//   blank, one bit each.
// 127 bits with MT9T001 attributes, 129 with MT9M001 attributes. The reader decides on the extra
// bits by the maxima of the record it reads over.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwMT9x001Configs {

class SensorConfig
{
public:
    // Every property a single value 0 (0.0), not writable: the form an empty variant holds.
    SensorConfig();
    // Copies every property with its attributes and description.
    SensorConfig(const SensorConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    SensorConfig& operator=(const SensorConfig& other);

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure;                // ms; negative: what the chip holds
    KuProperty<PROPID_CAM_MT9X001_GAIN_RED_RAW_I> redRawGain;       // gain register value
    KuProperty<PROPID_CAM_MT9X001_GAIN_GREEN_RAW_I> greenRawGain;
    KuProperty<PROPID_CAM_MT9X001_GAIN_BLUE_RAW_I> blueRawGain;
    KuProperty<PROPID_CAM_OFFSET_RED_I> redOffset;
    KuProperty<PROPID_CAM_OFFSET_GREEN_I> greenOffset;
    KuProperty<PROPID_CAM_OFFSET_BLUE_I> blueOffset;
    KuProperty<PROPID_CAM_HBLANK_DURATION_I> hblank;                // pixels
    KuProperty<PROPID_CAM_VBLANK_DURATION_I> vblank;                // rows

    // "mt9t001", for both chips.
    static std::string serializableName() { return "mt9t001"; }
    // A copy of the MT9T001 factory record.
    static SensorConfig serializableDefault();

    // True when both blanking maxima are 2047: the record carries bit 10 of both blanks.
    bool hasWideBlanks() const;

    void writeRecord(KuBitFileBuffer& file);
    // Reads the fields over this record (the base) with the bit file's readBits rules. The offsets
    // always come back as the base's default offsets, whatever was stored.
    void readRecord(KuBitFileBuffer& file);
};

// The factory records, built once: every property writable with its factory attributes.
const SensorConfig& factoryConfigMt9t001();
const SensorConfig& factoryConfigMt9m001();

} // namespace KhwMT9x001Configs
