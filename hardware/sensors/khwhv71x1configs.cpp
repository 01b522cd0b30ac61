/*
 * Builds the driver's settings record and its three factory records, and stores the record in a
 * fixed bit layout. makeFactory turns one column of chip-specific numbers into a full record,
 * filling each property's value, default, range, step and description; the remaining attributes
 * are the same for every chip. Each factory record is built once and then shared. writeRecord and
 * readRecord must keep the same field order and widths, because the bit stream carries no field
 * names.
 */
#include "hardware/sensors/khwhv71x1configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorrecordbits.h"

#include <bit>
#include <cstdint>

namespace KhwHV71x1Configs {

namespace {

using khwprop::valueOf;
using khwsensor::lowBits;

// One sensor's factory numbers; makeFactory writes out the attributes that every chip shares.
struct FactoryColumn
{
    float exposureDefault;
    int resetLevel;
    int redValue, redDefault, greenValue, greenDefault, blueValue, blueDefault;
    int vblankPixelsDefault;
};

SensorConfig makeFactory(const FactoryColumn& f)
{
    SensorConfig c;
    // Arguments are value, default, minimum, maximum and step. Exposure value -1 keeps the chip's
    // own setting; only the default changes by chip (20 ms for the HV7131, 30 ms for the HV7141).
    c.exposure.setDataWithDescription(-1.0f, f.exposureDefault, 0.0f, 2000.0f, 0.1f, true, "Exposure Time [ms]");
    c.resetLevel.setDataWithDescription(f.resetLevel, 56, 0, 63, 1, true, "DAC Voltage Reset Level Adjust");
    c.pixelBias.setDataWithDescription(2, 2, 0, 7, 1, true, "Pixel Sensing Load Transistor Bias Current Adjust");
    // Gains take a step of -1, unlike the other properties, and their value and default differ:
    // HV7131 red starts at 30 with a default of 58.
    c.gainRed.setDataWithDescription(f.redValue, f.redDefault, 0, 63, -1, true, "Color Gain (Red)");
    c.gainGreen.setDataWithDescription(f.greenValue, f.greenDefault, 0, 63, -1, true, "Color Gain (Green)");
    c.gainBlue.setDataWithDescription(f.blueValue, f.blueDefault, 0, 63, -1, true, "Color Gain (Blue)");
    c.hblank.setDataWithDescription(3, 0, 0, 65535, 1, true, "HBlank Duration [pixels]");
    // Vertical blank starts at 3 pixels with a minimum of 1; its default is 19440 for the HV7131
    // and 24360 for both HV7141 records.
    c.vblankPixels.setDataWithDescription(3, f.vblankPixelsDefault, 1, 65535, 1, true, "VBlank Duration [pixels]");
    return c;
}

} // namespace

SensorConfig::SensorConfig()
    : exposure(0.0f), resetLevel(0), pixelBias(0), gainRed(0), gainGreen(0), gainBlue(0), hblank(0), vblankPixels(0)
{
}

SensorConfig::SensorConfig(const SensorConfig& other)
    : exposure(other.exposure), resetLevel(other.resetLevel), pixelBias(other.pixelBias), gainRed(other.gainRed),
      gainGreen(other.gainGreen), gainBlue(other.gainBlue), hblank(other.hblank), vblankPixels(other.vblankPixels)
{
}

SensorConfig& SensorConfig::operator=(const SensorConfig& other)
{
    exposure = other.exposure;
    resetLevel = other.resetLevel;
    pixelBias = other.pixelBias;
    gainRed = other.gainRed;
    gainGreen = other.gainGreen;
    gainBlue = other.gainBlue;
    hblank = other.hblank;
    vblankPixels = other.vblankPixels;
    return *this;
}

const SensorConfig& factoryConfigHV7131()
{
    // Built on the first call only; every later call returns the same object.
    static const SensorConfig config = makeFactory({20.0f, 56, 30, 58, 30, 63, 30, 61, 19440});
    return config;
}

const SensorConfig& factoryConfigHV7141Colour()
{
    static const SensorConfig config = makeFactory({30.0f, 40, 40, 48, 40, 63, 40, 56, 24360});
    return config;
}

const SensorConfig& factoryConfigHV7141Monochrome()
{
    static const SensorConfig config = makeFactory({30.0f, 40, 40, 50, 40, 50, 40, 50, 24360});
    return config;
}

SensorConfig SensorConfig::serializableDefault()
{
    return factoryConfigHV7131();
}

void SensorConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // The float's raw 32 bits are stored, so the exposure round-trips exactly, negative value
    // included.
    bits.writeBits(std::bit_cast<uint32_t>(valueOf(exposure)), 32);
    // lowBits cuts each integer field to its width, so fields total 32+6+3+3×6+16+16 = 91 bits.
    bits.writeBits(lowBits(valueOf(resetLevel), 6), 6);
    bits.writeBits(lowBits(valueOf(pixelBias), 3), 3);
    bits.writeBits(lowBits(valueOf(gainRed), 6), 6);
    bits.writeBits(lowBits(valueOf(gainGreen), 6), 6);
    bits.writeBits(lowBits(valueOf(gainBlue), 6), 6);
    bits.writeBits(lowBits(valueOf(hblank), 16), 16);
    bits.writeBits(lowBits(valueOf(vblankPixels), 16), 16);
}

void SensorConfig::readRecord(KuBitFileBuffer& file)
{
    // Same order and widths as writeRecord; a change to either must be mirrored in the other.
    file.readBits(exposure, 32, false);
    file.readBits(resetLevel, 6, false);
    file.readBits(pixelBias, 3, false);
    file.readBits(gainRed, 6, false);
    file.readBits(gainGreen, 6, false);
    file.readBits(gainBlue, 6, false);
    file.readBits(hblank, 16, false);
    file.readBits(vblankPixels, 16, false);
}

} // namespace KhwHV71x1Configs
