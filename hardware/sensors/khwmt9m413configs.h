#pragma once
// The storable settings of the MT9M413 driver: eleven properties, held three times by the driver
// (current, defaults, factory). The current record's properties are the driver's live ones.
//
// Bit record (after the bit file's 3-bit fill count, least significant bit first), in this order:
//   exposure 32 (raw IEEE single, ms), vertical blank 16 (rows), dark offset 1, then the eight
//   voltages VLP, Vref1, Vref2, Vref4, VLN1, VLN2, dark offset, Vrst as 9-bit unsigned steps of
//   0.01 V (trunc(V x 100 + 0.5); 0 to 5.11 V): 121 bits.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwMT9M413Configs {

class SensorConfig
{
public:
    // Every property a single value 0 (false, 0.0), not writable.
    SensorConfig();
    SensorConfig(const SensorConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    SensorConfig& operator=(const SensorConfig& other);

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure; // ms; negative: derived from the rows at init
    KuProperty<PROPID_CAM_VBLANK_DURATION_I> vblank; // rows
    KuProperty<PROPID_CAM_DARK_OFFSET_B> darkOffset;
    KuProperty<PROPID_CAM_VLP_VOLTAGE_F> vlp; // V, all eight
    KuProperty<PROPID_CAM_VREF1_VOLTAGE_F> vref1;
    KuProperty<PROPID_CAM_VREF2_VOLTAGE_F> vref2;
    KuProperty<PROPID_CAM_VREF4_VOLTAGE_F> vref4;
    KuProperty<PROPID_CAM_VLN1_VOLTAGE_F> vln1;
    KuProperty<PROPID_CAM_VLN2_VOLTAGE_F> vln2;
    KuProperty<PROPID_CAM_DARK_OFFSET_VOLTAGE_F> darkOffsetVoltage;
    KuProperty<PROPID_CAM_VRST_PIX_VOLTAGE_F> vrstPix;

    // Calls f with each of the eight voltage properties, in record order.
    template <class F>
    void forEachVoltage(F&& f)
    {
        f(vlp);
        f(vref1);
        f(vref2);
        f(vref4);
        f(vln1);
        f(vln2);
        f(darkOffsetVoltage);
        f(vrstPix);
    }

    static std::string serializableName() { return "mt9m413"; }
    static SensorConfig serializableDefault();

    void writeRecord(KuBitFileBuffer& file);
    // Reads the fields over this record with the bit file's readBits rules.
    void readRecord(KuBitFileBuffer& file);
};

// The factory record, built once: every property writable with its factory attributes.
const SensorConfig& factoryConfig();

} // namespace KhwMT9M413Configs
