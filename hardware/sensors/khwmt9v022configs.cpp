/*
 * Builds, copies and stores as bits the MT9V022/MT9V024 settings record. factoryConfig builds the
 * factory record once and serializableDefault hands out copies of it. writeRecord and readRecord
 * walk the same field order and insert the four step voltages only under the record name
 * "mt9v022". Both log a warning, and go on, when a high-dynamic record is handled under any other
 * name. readRecord also forces automatic exposure off after reading it.
 */
#include "hardware/sensors/khwmt9v022configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/log/kulogstream.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorrecordbits.h"

#include <bit>
#include <cstdint>

namespace KhwMT9V022Configs {

namespace {

using khwprop::valueOf;
using khwsensor::lowBits;

// Shared by writeRecord and readRecord; it only logs, and the record is still written or read in
// full.
const char* const kHiDynWarning =
    "KhwMT9V022Configs: HiDyn mode is currently not supported for MT9V024, settings will be wrong";

// Keeps the float's raw bit pattern, so a 32-bit field such as exposure -1.0 reads back exactly
// rather than rounded to a fixed-point step.
uint32_t floatBits(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Only the exact name "mt9v022" selects the 145-bit layout with step voltages; "mt9v024" and every
// other name get the 125-bit one.
bool isMt9v022Layout(const std::string& recordName)
{
    return recordName == "mt9v022";
}

} // namespace

SensorConfig::SensorConfig()
    : exposure(0.0f), gain(0), hblank(0), vblank(0), highDynamicMode(false), autoGain(false),
      autoExposureMax(0.0f), autoGainMax(0), antiBlooming(false), antiBloomingVoltage(0.0f), vref1Adjust(0),
      kneeCount(0), autoKneeRatio(false), kneeRatio2(0), kneeRatio3(0), stepVoltage1(0.0f),
      stepVoltage2(0.0f), stepVoltage3(0.0f), stepVoltage4(0.0f), autoExposure(false), allowOverclocking(false)
{
}

SensorConfig::SensorConfig(const SensorConfig& other)
    : exposure(other.exposure), gain(other.gain), hblank(other.hblank), vblank(other.vblank),
      highDynamicMode(other.highDynamicMode), autoGain(other.autoGain), autoExposureMax(other.autoExposureMax),
      autoGainMax(other.autoGainMax), antiBlooming(other.antiBlooming),
      antiBloomingVoltage(other.antiBloomingVoltage), vref1Adjust(other.vref1Adjust), kneeCount(other.kneeCount),
      autoKneeRatio(other.autoKneeRatio), kneeRatio2(other.kneeRatio2), kneeRatio3(other.kneeRatio3),
      stepVoltage1(other.stepVoltage1), stepVoltage2(other.stepVoltage2), stepVoltage3(other.stepVoltage3),
      stepVoltage4(other.stepVoltage4), autoExposure(other.autoExposure), allowOverclocking(other.allowOverclocking)
{
}

// A property added to SensorConfig must also be added to both constructors, this assignment,
// factoryConfig and, in the same place, to both writeRecord and readRecord.
SensorConfig& SensorConfig::operator=(const SensorConfig& other)
{
    exposure = other.exposure;
    gain = other.gain;
    hblank = other.hblank;
    vblank = other.vblank;
    highDynamicMode = other.highDynamicMode;
    autoGain = other.autoGain;
    autoExposureMax = other.autoExposureMax;
    autoGainMax = other.autoGainMax;
    antiBlooming = other.antiBlooming;
    antiBloomingVoltage = other.antiBloomingVoltage;
    vref1Adjust = other.vref1Adjust;
    kneeCount = other.kneeCount;
    autoKneeRatio = other.autoKneeRatio;
    kneeRatio2 = other.kneeRatio2;
    kneeRatio3 = other.kneeRatio3;
    stepVoltage1 = other.stepVoltage1;
    stepVoltage2 = other.stepVoltage2;
    stepVoltage3 = other.stepVoltage3;
    stepVoltage4 = other.stepVoltage4;
    autoExposure = other.autoExposure;
    allowOverclocking = other.allowOverclocking;
    return *this;
}

// Built by a lambda run on the first call only; later calls return the same object.
const SensorConfig& factoryConfig()
{
    static const SensorConfig config = [] {
        SensorConfig c;
        c.exposure.setDataWithDescription(-1.0f, 30.0f, 0.0f, 500.0f, 0.1f, true, "Exposure Time [ms]");
        c.gain.setDataWithDescription(16, 32, 16, 64, 1, true, "Monochrome Gain");
        // The factory ranges fit the record widths: hblank up to 1023 in 10 bits, vblank up to
        // 3000 in 15, gains up to 64 in 7, knee ratios up to 15 in 4, Vref1 up to 7 in 3. Widening
        // a range past its field needs a wider field in both record functions.
        c.hblank.setDataWithDescription(94, 43, 43, 1023, 1, true, "HBlank Duration [pixels]");
        c.vblank.setDataWithDescription(45, 45, 5, 3000, 1, true, "VBlank Duration [lines]");
        c.highDynamicMode.setDataWithDescription(false, false, false, true, true, true, "High Dynamic Mode");
        c.autoGain.setDataWithDescription(true, false, false, true, true, true, "Auto Gain Enable");
        c.autoExposureMax.setDataWithDescription(-1.0f, 15.2f, 0.0f, 100.0f, 0.1f, true,
                                                 "Auto Exposure Time Maximum [ms]");
        c.autoGainMax.setDataWithDescription(64, 64, 16, 64, 1, true, "Auto Gain Maximum");
        c.antiBlooming.setDataWithDescription(false, true, false, true, true, true, "Anti Blooming Enable");
        c.antiBloomingVoltage.setDataWithDescription(2.0f, 1.95f, 1.95f, 2.3f, 0.05f, true, "Anti Blooming Voltage");
        c.vref1Adjust.setDataWithDescription(4, 4, 0, 7, 1, true, "Vref1 Voltage Adjust");
        c.kneeCount.setDataWithDescription(2, 2, 2, 2, 1, true, "Number Of Exposure Kneepoints (partial exposures-1)");
        c.autoKneeRatio.setDataWithDescription(true, true, true, true, true, true, "Auto Kneepoint Ratio Enable");
        c.kneeRatio2.setDataWithDescription(4, 4, 2, 15, 1, true, "Auto Kneepoint Ratio Adjust #2");
        c.kneeRatio3.setDataWithDescription(6, 6, 3, 15, 1, true, "Auto Kneepoint Ratio Adjust #3");
        c.stepVoltage1.setDataWithDescription(2.375f, 2.375f, 0.5625f, 2.5f, 0.0625f, true, "Step Voltage #1 [V]");
        c.stepVoltage2.setDataWithDescription(2.0625f, 2.0625f, 0.5625f, 2.5f, 0.0625f, true, "Step Voltage #2 [V]");
        c.stepVoltage3.setDataWithDescription(1.875f, 1.875f, 0.5625f, 2.5f, 0.0625f, true, "Step Voltage #3 [V]");
        c.stepVoltage4.setDataWithDescription(0.8125f, 0.8125f, 0.5625f, 2.5f, 0.0625f, true, "Step Voltage #4 [V]");
        c.autoExposure.setDataWithDescription(true, false, false, true, true, true, "Auto Exposure Enable");
        c.allowOverclocking.setDataWithDescription(false, false, false, true, true, true,
                                                   "Allow overclocking of image sensor (may reduce image quality)");
        return c;
    }();
    return config;
}

SensorConfig SensorConfig::serializableDefault()
{
    return factoryConfig();
}

// The field order and widths here must match readRecord bit for bit, or every later field shifts.
void SensorConfig::writeRecord(KuBitFileBuffer& file, const std::string& recordName)
{
    const bool withStepVoltages = isMt9v022Layout(recordName);
    if (!withStepVoltages && valueOf(highDynamicMode))
        kuLogW << kHiDynWarning << KuLogStream::endLine;

    KuBitStream& bits = file.getStream();
    bits.writeBits(floatBits(valueOf(exposure)), 32);
    // lowBits keeps only the low bits, so a value beyond the width wraps: a gain of 130 would be
    // stored as 2.
    bits.writeBits(lowBits(valueOf(gain), 7), 7);
    bits.writeBits(lowBits(valueOf(vblank), 15), 15);
    bits.writeBits(valueOf(highDynamicMode) ? 1 : 0, 1);
    bits.writeBits(valueOf(autoGain) ? 1 : 0, 1);
    bits.writeBits(floatBits(valueOf(autoExposureMax)), 32);
    bits.writeBits(lowBits(valueOf(autoGainMax), 7), 7);
    bits.writeBits(valueOf(antiBlooming) ? 1 : 0, 1);
    // Stored as trunc(V x 20 + 0.5) - 39 in 3 bits: 2.0 V gives trunc(40.5) - 39 = 1; 1.95 V gives
    // 0 and 2.3 V gives 7, the full factory range.
    file.writeFloat(valueOf(antiBloomingVoltage), 20, 3, 39);
    bits.writeBits(lowBits(valueOf(vref1Adjust), 3), 3);
    bits.writeBits(lowBits(valueOf(kneeCount), 2), 2);
    bits.writeBits(valueOf(autoKneeRatio) ? 1 : 0, 1);
    bits.writeBits(lowBits(valueOf(kneeRatio2), 4), 4);
    bits.writeBits(lowBits(valueOf(kneeRatio3), 4), 4);
    if (withStepVoltages) {
        // Stored as trunc(V x 16 + 0.5) - 9 in 5 bits: 2.375 V gives trunc(38.5) - 9 = 29; 0.5625
        // V gives 0 and 2.5 V gives 31.
        file.writeFloat(valueOf(stepVoltage1), 16, 5, 9);
        file.writeFloat(valueOf(stepVoltage2), 16, 5, 9);
        file.writeFloat(valueOf(stepVoltage3), 16, 5, 9);
        file.writeFloat(valueOf(stepVoltage4), 16, 5, 9);
    }
    // Written as currently held even though readRecord discards it, so the bit only keeps the
    // layout fixed.
    bits.writeBits(valueOf(autoExposure) ? 1 : 0, 1);
    bits.writeBits(lowBits(valueOf(hblank), 10), 10);
    bits.writeBits(valueOf(allowOverclocking) ? 1 : 0, 1);
}

void SensorConfig::readRecord(KuBitFileBuffer& file, const std::string& recordName)
{
    const bool withStepVoltages = isMt9v022Layout(recordName);
    file.readBits(exposure, 32, false);
    file.readBits(gain, 7, false);
    file.readBits(vblank, 15, false);
    file.readBits(highDynamicMode, 1, false);
    // Checked right after the high-dynamic bit is read; reading continues with the remaining
    // fields either way.
    if (!withStepVoltages && highDynamicMode.valueEquals(true))
        kuLogW << kHiDynWarning << KuLogStream::endLine;
    file.readBits(autoGain, 1, false);
    file.readBits(autoExposureMax, 32, false);
    file.readBits(autoGainMax, 7, false);
    file.readBits(antiBlooming, 1, false);
    // Must use the same scale 20 and offset 39 as writeRecord, or the 3-bit code decodes to a
    // different voltage.
    file.readBits(antiBloomingVoltage, 20, 3, 39);
    file.readBits(vref1Adjust, 3, false);
    file.readBits(kneeCount, 2, false);
    file.readBits(autoKneeRatio, 1, false);
    file.readBits(kneeRatio2, 4, false);
    file.readBits(kneeRatio3, 4, false);
    if (withStepVoltages) {
        // Same scale 16 and offset 9 as the step-voltage writes; present only in the "mt9v022"
        // layout.
        file.readBits(stepVoltage1, 16, 5, 9);
        file.readBits(stepVoltage2, 16, 5, 9);
        file.readBits(stepVoltage3, 16, 5, 9);
        file.readBits(stepVoltage4, 16, 5, 9);
    }
    // The stored bit must still be consumed so that horizontal blank and overclocking that follow
    // stay aligned.
    file.readBits(autoExposure, 1, false);
    // A record read from a stream never switches the chip's automatic exposure on.
    autoExposure.setValue(false);
    // Horizontal blank comes after automatic exposure here, unlike its place in the declaration
    // order; it takes 10 bits, enough for the factory maximum of 1023.
    file.readBits(hblank, 10, false);
    file.readBits(allowOverclocking, 1, false);
}

} // namespace KhwMT9V022Configs
