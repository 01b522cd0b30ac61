#include "hardware/sensors/khwmt9x001configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorrecordbits.h"

#include <bit>
#include <cstdint>
#include <optional>

namespace KhwMT9x001Configs {

namespace {

using khwprop::valueOf;
using khwsensor::lowBits;

// One bit read as the record's optional tail: a bit past the data reads as 0 and the cursor moves
// to the end, so that every later field is missing as well.
uint32_t tailBit(KuBitFileBuffer& file)
{
    if (!file.hasBits(1)) {
        file.skipToLimit();
        return 0;
    }
    return file.getStream().readBits(1, false);
}

// The low 10 bits of a blank of the 11-bit layout; none when the field is missing (the cursor then
// moves to the end of the data). A blank that is not writable is not read.
template <class P>
std::optional<uint32_t> readLowBits(KuBitFileBuffer& file, P& property)
{
    if (!property.isWritable())
        return 0u; // setWideBlank warns and leaves it
    if (!file.hasBits(10)) {
        file.skipToLimit();
        return std::nullopt;
    }
    return file.getStream().readBits(10, false);
}

// The blank made of its low bits and bit 10, judged as a whole by the readBits rules. Judging the
// low bits alone would refuse 1030, whose low part 6 lies below the minimum, and turn it into
// default + 1024.
template <class P>
void setWideBlank(P& property, std::optional<uint32_t> low, uint32_t bit10)
{
    if (!low) {
        property.resetToDefault();
        return;
    }
    KuBitFileBuffer::setFieldValue(property, int(*low | bit10 << 10));
}

// The base's default offset stands after reading: stored offsets do not survive loading.
template <class P>
void resetToDefault(P& property)
{
    property.setValue(khwprop::rawDefault(property));
}

SensorConfig makeFactory(float exposureMax, int gainMin, int gainMax, const int gainDefaults[3], int offset,
                         int hblankValue, int hblankMin, int vblankMin, int blankMax)
{
    SensorConfig c;
    c.exposure.setDataWithDescription(-1.0f, 30.0f, 0.0f, exposureMax, 0.1f, true, "Exposure Time [ms]");
    c.redRawGain.setDataWithDescription(8, gainDefaults[0], gainMin, gainMax, 1, true, "Color Gain Raw Value (Red)");
    c.greenRawGain.setDataWithDescription(8, gainDefaults[1], gainMin, gainMax, 1, true,
                                          "Color Gain Raw Value (Green)");
    c.blueRawGain.setDataWithDescription(8, gainDefaults[2], gainMin, gainMax, 1, true,
                                         "Color Gain Raw Value (Blue)");
    c.redOffset.setDataWithDescription(offset, offset, -256, 255, 1, true, "Color Offset (Red)");
    c.greenOffset.setDataWithDescription(offset, offset, -256, 255, 1, true, "Color Offset (Green)");
    c.blueOffset.setDataWithDescription(offset, offset, -256, 255, 1, true, "Color Offset (Blue)");
    c.hblank.setDataWithDescription(hblankValue, hblankMin, hblankMin, blankMax, 1, true, "HBlank Duration [pixels]");
    c.vblank.setDataWithDescription(25, 15, vblankMin, blankMax, 1, true, "VBlank Duration [lines]");
    return c;
}

} // namespace

SensorConfig::SensorConfig()
    : exposure(0.0f), redRawGain(0), greenRawGain(0), blueRawGain(0), redOffset(0), greenOffset(0), blueOffset(0),
      hblank(0), vblank(0)
{
}

SensorConfig::SensorConfig(const SensorConfig& other)
    : exposure(other.exposure), redRawGain(other.redRawGain), greenRawGain(other.greenRawGain),
      blueRawGain(other.blueRawGain), redOffset(other.redOffset), greenOffset(other.greenOffset),
      blueOffset(other.blueOffset), hblank(other.hblank), vblank(other.vblank)
{
}

SensorConfig& SensorConfig::operator=(const SensorConfig& other)
{
    exposure = other.exposure;
    redRawGain = other.redRawGain;
    greenRawGain = other.greenRawGain;
    blueRawGain = other.blueRawGain;
    redOffset = other.redOffset;
    greenOffset = other.greenOffset;
    blueOffset = other.blueOffset;
    hblank = other.hblank;
    vblank = other.vblank;
    return *this;
}

const SensorConfig& factoryConfigMt9t001()
{
    static const int gains[3] = {32, 24, 30};
    static const SensorConfig config = makeFactory(7500.0f, 0, 30816, gains, 32, 142, 21, 3, 1023);
    return config;
}

const SensorConfig& factoryConfigMt9m001()
{
    static const int gains[3] = {32, 32, 32};
    static const SensorConfig config = makeFactory(300.0f, 8, 103, gains, 0, 9, 19, 15, 2047);
    return config;
}

SensorConfig SensorConfig::serializableDefault()
{
    return factoryConfigMt9t001();
}

bool SensorConfig::hasWideBlanks() const
{
    return khwprop::rawMax(hblank) == 2047 && khwprop::rawMax(vblank) == 2047;
}

void SensorConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    bits.writeBits(std::bit_cast<uint32_t>(valueOf(exposure)), 32);
    bits.writeBits(lowBits(valueOf(redRawGain), 16), 16);
    bits.writeBits(lowBits(valueOf(greenRawGain), 16), 16);
    bits.writeBits(lowBits(valueOf(blueRawGain), 16), 16);
    bits.writeBits(lowBits(valueOf(redOffset), 9), 9);
    bits.writeBits(lowBits(valueOf(greenOffset), 9), 9);
    bits.writeBits(lowBits(valueOf(blueOffset), 9), 9);
    bits.writeBits(lowBits(valueOf(hblank), 10), 10);
    bits.writeBits(lowBits(valueOf(vblank), 10), 10);
    if (hasWideBlanks()) {
        bits.writeBits(uint32_t(valueOf(hblank)) >> 10 & 1u, 1);
        bits.writeBits(uint32_t(valueOf(vblank)) >> 10 & 1u, 1);
    }
}

void SensorConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(exposure, 32, false);
    file.readBits(redRawGain, 16, false);
    file.readBits(greenRawGain, 16, false);
    file.readBits(blueRawGain, 16, false);
    file.readBits(redOffset, 9, false);
    resetToDefault(redOffset);
    file.readBits(greenOffset, 9, false);
    resetToDefault(greenOffset);
    file.readBits(blueOffset, 9, false);
    resetToDefault(blueOffset);
    if (!hasWideBlanks()) {
        file.readBits(hblank, 10, false);
        file.readBits(vblank, 10, false);
        return;
    }
    // Both low parts come first, the two bits 10 after them.
    const std::optional<uint32_t> hLow = readLowBits(file, hblank);
    const std::optional<uint32_t> vLow = readLowBits(file, vblank);
    const uint32_t hBit = tailBit(file);
    const uint32_t vBit = tailBit(file);
    setWideBlank(hblank, hLow, hBit);
    setWideBlank(vblank, vLow, vBit);
}

} // namespace KhwMT9x001Configs
