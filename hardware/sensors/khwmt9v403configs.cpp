/*
 * Builds the two MT9V403 factory records and moves a record to and from its packed bit form.
 */
#include "hardware/sensors/khwmt9v403configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorrecordbits.h"

#include <bit>
#include <cstdint>

namespace KhwMT9V403Configs {

namespace {

using khwprop::valueOf;
using khwsensor::lowBits;

// Only the gain defaults differ between the two factory records; ranges, steps and the other
// fields are shared.
SensorConfig makeFactory(int redDefault, int greenDefault, int blueDefault)
{
    SensorConfig c;
    c.exposure.setDataWithDescription(-1.0f, 30.0f, 0.0f, 1500.0f, 0.1f, true, "Exposure Time [ms]");
    c.gainRed.setDataWithDescription(2, redDefault, 1, 18, 1, true, "Color Gain (Red)");
    c.gainGreen.setDataWithDescription(2, greenDefault, 1, 18, 1, true, "Color Gain (Green)");
    c.gainBlue.setDataWithDescription(2, blueDefault, 1, 18, 1, true, "Color Gain (Blue)");
    c.gainDoubling.setDataWithDescription(true, true, false, true, true, true, "Gain Doubling");
    c.hblank.setDataWithDescription(169, 0, 0, 255, 1, true, "HBlank Duration [pixels]");
    c.vblank.setDataWithDescription(35, 30, 1, 255, 1, true, "VBlank Duration [lines]");
    c.antiBloomingVoltage.setDataWithDescription(0.0f, 0.4f, 0.0f, 2.0f, 0.01f, true, "Anti Blooming Voltage");
    return c;
}

} // namespace

SensorConfig::SensorConfig()
    : exposure(0.0f), gainRed(0), gainGreen(0), gainBlue(0), gainDoubling(false), hblank(0), vblank(0),
      antiBloomingVoltage(0.0f)
{
}

// Copies each property whole, attributes and description included.
SensorConfig::SensorConfig(const SensorConfig& other)
    : exposure(other.exposure), gainRed(other.gainRed), gainGreen(other.gainGreen), gainBlue(other.gainBlue),
      gainDoubling(other.gainDoubling), hblank(other.hblank), vblank(other.vblank),
      antiBloomingVoltage(other.antiBloomingVoltage)
{
}

SensorConfig& SensorConfig::operator=(const SensorConfig& other)
{
    exposure = other.exposure;
    gainRed = other.gainRed;
    gainGreen = other.gainGreen;
    gainBlue = other.gainBlue;
    gainDoubling = other.gainDoubling;
    hblank = other.hblank;
    vblank = other.vblank;
    antiBloomingVoltage = other.antiBloomingVoltage;
    return *this;
}

const SensorConfig& factoryConfigColour()
{
    // Built on first use. Colour gains default to red 6, green 4 and blue 6; the monochrome record
    // uses 3 for each.
    static const SensorConfig config = makeFactory(6, 4, 6);
    return config;
}

const SensorConfig& factoryConfigMonochrome()
{
    static const SensorConfig config = makeFactory(3, 3, 3);
    return config;
}

SensorConfig SensorConfig::serializableDefault()
{
    return factoryConfigColour();
}

void SensorConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // Floats are stored as their raw bit pattern; integer fields keep only their low bits (5 for
    // gains, 8 for blanks), which the factory ranges fit.
    bits.writeBits(std::bit_cast<uint32_t>(valueOf(exposure)), 32);
    bits.writeBits(lowBits(valueOf(gainRed), 5), 5);
    bits.writeBits(lowBits(valueOf(gainGreen), 5), 5);
    bits.writeBits(lowBits(valueOf(gainBlue), 5), 5);
    bits.writeBits(valueOf(gainDoubling) ? 1 : 0, 1);
    bits.writeBits(lowBits(valueOf(hblank), 8), 8);
    bits.writeBits(lowBits(valueOf(vblank), 8), 8);
    bits.writeBits(std::bit_cast<uint32_t>(valueOf(antiBloomingVoltage)), 32);
}

void SensorConfig::readRecord(KuBitFileBuffer& file)
{
    // Fields are read in the order and widths writeRecord uses, so any change to one must be
    // mirrored in the other.
    file.readBits(exposure, 32, false);
    file.readBits(gainRed, 5, false);
    file.readBits(gainGreen, 5, false);
    file.readBits(gainBlue, 5, false);
    file.readBits(gainDoubling, 1, false);
    file.readBits(hblank, 8, false);
    file.readBits(vblank, 8, false);
    file.readBits(antiBloomingVoltage, 32, false);
}

} // namespace KhwMT9V403Configs
