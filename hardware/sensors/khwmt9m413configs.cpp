/*
 * Builds the MT9M413 configuration record: its factory attributes, property-by-property copying,
 * and the bit record that stores it. factoryConfig creates the factory record once and
 * serializableDefault hands out copies of it. writeRecord and readRecord walk the same field order
 * (exposure, vertical blank, dark offset, then the eight voltages through forEachVoltage), so the
 * two must change together or stored records will be misread.
 */
#include "hardware/sensors/khwmt9m413configs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "hardware/khwpropaccess.h"

#include <bit>
#include <cstdint>

namespace KhwMT9M413Configs {

namespace {

using khwprop::valueOf;

// Nine bits of 0.01 V steps cover 0 to 5.11 V; for example, 1.9 V is stored as 190. Every voltage
// maximum below, 3.0 V at most, fits this range.
constexpr int32_t kVoltScale = 100; // 0.01 V steps
constexpr uint32_t kVoltBits = 9;

SensorConfig makeFactory()
{
    SensorConfig c;
    // The arguments are value, default, minimum, maximum, step, writable, description. An exposure
    // value of -1 marks it as derived from the rows at init, while 20 ms remains the default.
    c.exposure.setDataWithDescription(-1.0f, 20.0f, 0.1f, 100.0f, 0.1f, true, "Exposure Time [ms]");
    c.vblank.setDataWithDescription(1000, 1000, 1, 30000, 1, true, "VBlank Duration [lines]");
    c.darkOffset.setDataWithDescription(false, false, false, true, true, true, "Dark Offset Enable");
    c.vlp.setDataWithDescription(0.0f, 1.9f, 0.5f, 2.7f, 0.01f, true, "VLP Voltage");
    c.vref1.setDataWithDescription(0.0f, 1.0f, 0.2f, 1.5f, 0.01f, true, "Vref1 Voltage");
    c.vref2.setDataWithDescription(0.0f, 0.8f, 0.3f, 1.5f, 0.01f, true, "Vref2 Voltage");
    c.vref4.setDataWithDescription(0.0f, 0.25f, 0.0f, 2.5f, 0.01f, true, "Vref4 Voltage");
    c.vln1.setDataWithDescription(0.0f, 1.0f, 0.8f, 1.1f, 0.01f, true, "VLN1 Voltage");
    c.vln2.setDataWithDescription(0.0f, 1.0f, 0.8f, 1.1f, 0.01f, true, "VLN2 Voltage");
    c.darkOffsetVoltage.setDataWithDescription(0.0f, 0.0f, 0.0f, 3.0f, 0.01f, true, "Dark Offset Voltage");
    c.vrstPix.setDataWithDescription(0.0f, 2.7f, 2.2f, 2.9f, 0.01f, true, "Vrst (Pixel Array Supply) Voltage");
    return c;
}

} // namespace

SensorConfig::SensorConfig()
    : exposure(0.0f), vblank(0), darkOffset(false), vlp(0.0f), vref1(0.0f), vref2(0.0f), vref4(0.0f), vln1(0.0f),
      vln2(0.0f), darkOffsetVoltage(0.0f), vrstPix(0.0f)
{
}

SensorConfig::SensorConfig(const SensorConfig& other)
    : exposure(other.exposure), vblank(other.vblank), darkOffset(other.darkOffset), vlp(other.vlp),
      vref1(other.vref1), vref2(other.vref2), vref4(other.vref4), vln1(other.vln1), vln2(other.vln2),
      darkOffsetVoltage(other.darkOffsetVoltage), vrstPix(other.vrstPix)
{
}

SensorConfig& SensorConfig::operator=(const SensorConfig& other)
{
    exposure = other.exposure;
    vblank = other.vblank;
    darkOffset = other.darkOffset;
    vlp = other.vlp;
    vref1 = other.vref1;
    vref2 = other.vref2;
    vref4 = other.vref4;
    vln1 = other.vln1;
    vln2 = other.vln2;
    darkOffsetVoltage = other.darkOffsetVoltage;
    vrstPix = other.vrstPix;
    return *this;
}

const SensorConfig& factoryConfig()
{
    // The record is built on the first call only, and C++ guarantees that this initialisation runs
    // once.
    static const SensorConfig config = makeFactory();
    return config;
}

SensorConfig SensorConfig::serializableDefault()
{
    return factoryConfig();
}

void SensorConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    bits.writeBits(std::bit_cast<uint32_t>(valueOf(exposure)), 32);
    // Only the low 16 bits are stored, which holds the factory maximum of 30000 rows.
    bits.writeBits(uint32_t(valueOf(vblank)) & 0xFFFFu, 16);
    bits.writeBits(valueOf(darkOffset) ? 1 : 0, 1);
    forEachVoltage([&](auto& v) { file.writeFloat(valueOf(v), kVoltScale, kVoltBits, 0); });
}

void SensorConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(exposure, 32, false);
    file.readBits(vblank, 16, false);
    file.readBits(darkOffset, 1, false);
    forEachVoltage([&](auto& v) { file.readBits(v, kVoltScale, kVoltBits, 0); });
}

} // namespace KhwMT9M413Configs
