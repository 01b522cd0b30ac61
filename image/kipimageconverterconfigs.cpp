/*
 * Defines the "cv" record of four boolean properties. It covers their member-wise copy, the
 * process-wide default that carries the descriptions and writability, and the one-bit-per-field
 * serialization. defaultConfig builds its function-local static once, on first call, and
 * serializableDefault returns a copy of it. writeRecord and readRecord must keep the same field
 * order.
 */
#include "image/kipimageconverterconfigs.h"

#include "foundation/records/kubitfilebuffer.h"

namespace KipImageConverterConfigs {

namespace {

constexpr const char* kBayerHqText = "High quality Bayer conversion (sharper images, longer processing time)";
constexpr const char* kFlipHText = "Horizontal flip of image";
constexpr const char* kFlipVText = "Vertical flip of image";
constexpr const char* kPreferGrayText = "Prefer grayscale output (resorts target format list)";

// false, default false, minimum false, maximum true, step true, writable, with the description.
template <class P>
void makeSetting(P& property, const char* description, bool value = false)
{
    property.setDataWithDescription(std::string(description), value, value, false, true, true, true);
}

bool valueOf(const KuPropertyData<bool>& property)
{
    return property.valueEquals(true);
}

} // namespace

ConverterConfig::ConverterConfig() : bayerHq(false), flipH(false), flipV(false), preferGray(false) {}

ConverterConfig::ConverterConfig(const ConverterConfig& other)
    : bayerHq(other.bayerHq), flipH(other.flipH), flipV(other.flipV), preferGray(other.preferGray)
{
}

ConverterConfig& ConverterConfig::operator=(const ConverterConfig& other)
{
    bayerHq = other.bayerHq;
    flipH = other.flipH;
    flipV = other.flipV;
    preferGray = other.preferGray;
    return *this;
}

const ConverterConfig& defaultConfig()
{
    // The lambda runs once; C++ guarantees one initialization of the local static even under
    // concurrent first calls.
    static const ConverterConfig config = [] {
        ConverterConfig c;
        makeSetting(c.bayerHq, kBayerHqText);
        makeSetting(c.flipH, kFlipHText);
        makeSetting(c.flipV, kFlipVText);
        makeSetting(c.preferGray, kPreferGrayText);
        return c;
    }();
    return config;
}

ConverterConfig ConverterConfig::serializableDefault()
{
    return defaultConfig();
}

void ConverterConfig::writeRecord(KuBitFileBuffer& file) const
{
    KuBitStream& bits = file.getStream();
    // Each field is one bit, in the order bayerHq, flipH, flipV, preferGray; readRecord reads them
    // back in the same order.
    bits.writeBits(valueOf(bayerHq) ? 1 : 0, 1);
    bits.writeBits(valueOf(flipH) ? 1 : 0, 1);
    bits.writeBits(valueOf(flipV) ? 1 : 0, 1);
    bits.writeBits(valueOf(preferGray) ? 1 : 0, 1);
}

void ConverterConfig::readRecord(KuBitFileBuffer& file)
{
    // Same order as writeRecord; reordering either side would swap the settings in stored records.
    file.readBits(bayerHq, 1, false);
    file.readBits(flipH, 1, false);
    file.readBits(flipV, 1, false);
    file.readBits(preferGray, 1, false);
}

} // namespace KipImageConverterConfigs
