#pragma once
// The storable settings of the MT9V022/MT9V024 driver: 21 properties, held three times by the
// driver (current, defaults, factory). The current record's properties are the driver's live ones.
//
// Bit record (after the bit file's 3-bit fill count, least significant bit first), in this order:
//   exposure 32 (raw IEEE single), gain 7, vertical blank 15, high dynamic 1, automatic gain 1,
//   automatic-exposure maximum 32 (raw IEEE single), automatic-gain maximum 7, anti-blooming 1,
//   anti-blooming voltage 3 (trunc(V x 20 + 0.5) - 39: 1.95 V .. 2.30 V), Vref1 3, knee count 2,
//   automatic knee ratio 1, knee ratio 2 4, knee ratio 3 4,
//   [record name "mt9v022" only: step voltages 1..4, 5 each (trunc(V x 16 + 0.5) - 9: 0.5625 V ..
//   2.5 V)], automatic exposure 1, horizontal blank 10, allow overclocking 1.
// 145 bits under "mt9v022", 125 under any other name ("mt9v024"). Integers keep their low bits.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KhwMT9V022Configs {

class SensorConfig
{
public:
    // Every property a single value 0 (false, 0.0), not writable: the form an empty variant holds.
    SensorConfig();
    // Copies every property with its attributes and description.
    SensorConfig(const SensorConfig& other);
    // Property by property through each property's data (listeners told, no set hook).
    SensorConfig& operator=(const SensorConfig& other);

    KuProperty<PROPID_CAM_EXPOSURE_TIME_F> exposure;             // ms; -1.0: what the chip holds
    KuProperty<PROPID_CAM_GAIN_MONOCHROME_I> gain;
    KuProperty<PROPID_CAM_HBLANK_DURATION_I> hblank;             // pixel clocks
    KuProperty<PROPID_CAM_VBLANK_DURATION_I> vblank;             // rows
    KuProperty<PROPID_CAM_HIGH_DYNAMIC_MODE_B> highDynamicMode;
    KuProperty<PROPID_CAM_AUTO_GAIN_B> autoGain;
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_MAX_F> autoExposureMax;  // ms; -1.0: what the chip holds
    KuProperty<PROPID_CAM_AUTO_GAIN_MAX_I> autoGainMax;
    KuProperty<PROPID_CAM_ANTI_BLOOMING_B> antiBlooming;
    KuProperty<PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F> antiBloomingVoltage; // V
    KuProperty<PROPID_CAM_VREF1_ADJUST_I> vref1Adjust;
    KuProperty<PROPID_CAM_HIDYN_KNEE_COUNT_I> kneeCount;
    KuProperty<PROPID_CAM_HIDYN_AUTO_RATIO_B> autoKneeRatio;
    KuProperty<PROPID_CAM_HIDYN_AUTO_RATIO2_I> kneeRatio2;
    KuProperty<PROPID_CAM_HIDYN_AUTO_RATIO3_I> kneeRatio3;
    KuProperty<PROPID_CAM_HIDYN_STEP_VOLTAGE1_F> stepVoltage1;   // V
    KuProperty<PROPID_CAM_HIDYN_STEP_VOLTAGE2_F> stepVoltage2;
    KuProperty<PROPID_CAM_HIDYN_STEP_VOLTAGE3_F> stepVoltage3;
    KuProperty<PROPID_CAM_HIDYN_STEP_VOLTAGE4_F> stepVoltage4;
    KuProperty<PROPID_CAM_AUTO_EXPOSURE_B> autoExposure;
    KuProperty<PROPID_CAM_ALLOW_OVERCLOCKING_B> allowOverclocking;

    // The record name every driver starts with; the name that decides the layout is the driver's.
    static std::string serializableName() { return "mt9v022"; }
    // A copy of the factory record.
    static SensorConfig serializableDefault();

    // The layout of the given record name (see above). Values are read through the properties, so
    // the owner's get hooks run.
    void writeRecord(KuBitFileBuffer& file, const std::string& recordName);
    // Reads the fields over this record with the bit file's readBits rules; automatic exposure is
    // always false afterwards, whatever was stored.
    void readRecord(KuBitFileBuffer& file, const std::string& recordName);
    // The "mt9v022" layout.
    void writeRecord(KuBitFileBuffer& file) { writeRecord(file, serializableName()); }
    void readRecord(KuBitFileBuffer& file) { readRecord(file, serializableName()); }
};

// The factory record, built once: every property writable with its factory attributes.
const SensorConfig& factoryConfig();

} // namespace KhwMT9V022Configs
