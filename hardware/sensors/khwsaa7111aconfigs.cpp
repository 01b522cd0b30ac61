/*
 * Builds the decoder's factory settings once and moves the five properties in and out of a 32-bit
 * field record. `makeFactory` fills the ranges the writer's bit widths rely on. `factoryConfig`
 * keeps the single copy that `serializableDefault` hands out. `writeRecord` and `readRecord` must
 * keep the same field order and widths.
 */
#include "hardware/sensors/khwsaa7111aconfigs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorrecordbits.h"

#include <cstdint>

namespace KhwSAA7111AConfigs {

namespace {

using khwprop::valueOf;
using khwsensor::lowBits;

OkarConfig makeFactory()
{
    OkarConfig c;
    // The source defaults to S-Video within `_UNKNOWN`..Y/C, so its offset from `_UNKNOWN` fits
    // the two record bits.
    c.signalSource.setDataWithDescription(static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_UNKNOWN),
                                          static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_SVIDEO),
                                          static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_SVIDEO),
                                          static_cast<unsigned long>(PROPID_CAM_SIGNAL_SOURCE_YC), 1ul, true,
                                          "Signal Source");
    // Ranges 0..255, 0..127, 0..127 and -128..127 fit the record's 8, 7, 7 and 8 bits.
    c.brightness.setDataWithDescription(128, 128, 0, 255, 1, true, "Luminance Brightness");
    c.contrast.setDataWithDescription(64, 64, 0, 127, 1, true, "Luminance Contrast");
    c.saturation.setDataWithDescription(64, 64, 0, 127, 1, true, "Chrominance Saturation");
    c.hue.setDataWithDescription(std::string("Chrominance Hue"), 0, 0, -128, 127, 1, true);
    return c;
}

} // namespace

OkarConfig::OkarConfig() : signalSource(0ul), brightness(0), contrast(0), saturation(0), hue(0) {}

OkarConfig::OkarConfig(const OkarConfig& other)
    : signalSource(other.signalSource), brightness(other.brightness), contrast(other.contrast),
      saturation(other.saturation), hue(other.hue)
{
}

OkarConfig& OkarConfig::operator=(const OkarConfig& other)
{
    signalSource = other.signalSource;
    brightness = other.brightness;
    contrast = other.contrast;
    saturation = other.saturation;
    hue = other.hue;
    return *this;
}

const OkarConfig& factoryConfig()
{
    // Built on first call and shared afterwards, so every caller sees the same object.
    static const OkarConfig config = makeFactory();
    return config;
}

OkarConfig OkarConfig::serializableDefault()
{
    return factoryConfig();
}

void OkarConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // Stores the offset from `_UNKNOWN`, not the enum value itself.
    bits.writeBits(lowBits(long(valueOf(signalSource) - PROPID_CAM_SIGNAL_SOURCE_UNKNOWN), 2), 2);
    bits.writeBits(lowBits(valueOf(brightness), 8), 8);
    bits.writeBits(lowBits(valueOf(contrast), 7), 7);
    bits.writeBits(lowBits(valueOf(saturation), 7), 7);
    // Hue -1 stores as 0xFF.
    bits.writeBits(lowBits(valueOf(hue), 8), 8);
}

void OkarConfig::readRecord(KuBitFileBuffer& file)
{
    // The same order and widths as `writeRecord`; only hue, the one field stored in two's
    // complement, is read with true.
    file.readBits(signalSource, 2, 0u);
    file.readBits(brightness, 8, false);
    file.readBits(contrast, 7, false);
    file.readBits(saturation, 7, false);
    file.readBits(hue, 8, true);
}

} // namespace KhwSAA7111AConfigs
