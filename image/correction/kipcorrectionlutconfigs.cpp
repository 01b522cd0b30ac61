/*
 * Defines the correction table's two records: how their properties are constructed and copied, the
 * process-wide default records with each setting's description, value, default and bounds, and the
 * bit-level writing and reading of each record. The default records are built once, on the first
 * call, in function-local statics. serializableDefault returns copies of them, and the fields are
 * read in the same order and widths in which they are written.
 */
#include "image/correction/kipcorrectionlutconfigs.h"

#include "foundation/records/kubitfilebuffer.h"

#include <bit>

namespace KipConfigs {

namespace {

uint32_t floatBits(float value)
{
    // The raw IEEE bits, so that a float round-trips exactly through a 32-bit field.
    return std::bit_cast<uint32_t>(value);
}

template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

template <class P>
void makeFloat(P& property, const char* description, float value, float defaultValue)
{
    // Every gamma and contrast gets its own current value and default, and the shared bounds 0 and
    // 10 with step 0.01.
    property.setDataWithDescription(std::string(description), value, defaultValue, 0.0f, 10.0f, 0.01f, true);
}

template <class P>
void makeLuminance(P& property, const char* description)
{
    // The luminances start and default at 0 and lie within -255..255 in steps of 1, which fits a
    // 9-bit two's complement field.
    property.setDataWithDescription(std::string(description), 0, 0, -255, 255, 1, true);
}

} // namespace

// ---- "cLut" ----

CorrectionLUTConfig::CorrectionLUTConfig()
    : gamma(0.0f), luminance(0), contrast(0.0f), blackLevel(0), alawCompensation(false)
{
}

// Member-wise copies of the properties. A blank record copied from a default one takes over its
// descriptions and bounds.
CorrectionLUTConfig::CorrectionLUTConfig(const CorrectionLUTConfig& other)
    : gamma(other.gamma), luminance(other.luminance), contrast(other.contrast), blackLevel(other.blackLevel),
      alawCompensation(other.alawCompensation)
{
}

CorrectionLUTConfig& CorrectionLUTConfig::operator=(const CorrectionLUTConfig& other)
{
    gamma = other.gamma;
    luminance = other.luminance;
    contrast = other.contrast;
    blackLevel = other.blackLevel;
    alawCompensation = other.alawCompensation;
    return *this;
}

const CorrectionLUTConfig& defaultCorrectionLUTConfig()
{
    // A function-local static is initialised once, on the first call, and the language makes that
    // initialisation thread-safe.
    static const CorrectionLUTConfig config = [] {
        CorrectionLUTConfig c;
        // The master gamma starts at 1.0 but resets to 1.2.
        makeFloat(c.gamma, "Gamma (Masterch./Monochrome)", 1.0f, 1.2f);
        makeLuminance(c.luminance, "Luminance (Masterch./Monochrome)");
        makeFloat(c.contrast, "Contrast (Masterch./Monochrome)", 1.0f, 1.0f);
        // The black level lies within 0..255, matching its 8-bit field.
        c.blackLevel.setDataWithDescription(std::string("Blacklevel (Masterch.)"), 0, 0, 0, 255, 1, true);
        // A-law compensation is on both at the start and after a reset.
        c.alawCompensation.setDataWithDescription(std::string("Enable compensation of A-LAW Compression"), true,
                                                  true, false, true, true, true);
        return c;
    }();
    return config;
}

CorrectionLUTConfig CorrectionLUTConfig::serializableDefault()
{
    return defaultCorrectionLUTConfig();
}

void CorrectionLUTConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    bits.writeBits(floatBits(valueOf(gamma)), 32);
    // The mask keeps the low 9 bits of the two's complement value: -1 is written as 0x1FF and 255
    // as 0x0FF.
    bits.writeBits(uint32_t(valueOf(luminance)) & 0x1FF, 9);
    bits.writeBits(floatBits(valueOf(contrast)), 32);
    bits.writeBits(uint32_t(valueOf(blackLevel)) & 0xFF, 8);
    bits.writeBits(valueOf(alawCompensation) ? 1 : 0, 1);
}

void CorrectionLUTConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(gamma, 32, false);
    // Luminance is the only field read as signed, so 0x1FF comes back as -1.
    file.readBits(luminance, 9, true);
    file.readBits(contrast, 32, false);
    file.readBits(blackLevel, 8, false);
    file.readBits(alawCompensation, 1, false);
}

// ---- "cLut3" ----

CorrectionLUT3Config::CorrectionLUT3Config()
    : redGamma(0.0f), redLuminance(0), redContrast(0.0f), greenGamma(0.0f), greenLuminance(0),
      greenContrast(0.0f), blueGamma(0.0f), blueLuminance(0), blueContrast(0.0f)
{
}

CorrectionLUT3Config::CorrectionLUT3Config(const CorrectionLUT3Config& other)
    : redGamma(other.redGamma), redLuminance(other.redLuminance), redContrast(other.redContrast),
      greenGamma(other.greenGamma), greenLuminance(other.greenLuminance), greenContrast(other.greenContrast),
      blueGamma(other.blueGamma), blueLuminance(other.blueLuminance), blueContrast(other.blueContrast)
{
}

CorrectionLUT3Config& CorrectionLUT3Config::operator=(const CorrectionLUT3Config& other)
{
    redGamma = other.redGamma;
    redLuminance = other.redLuminance;
    redContrast = other.redContrast;
    greenGamma = other.greenGamma;
    greenLuminance = other.greenLuminance;
    greenContrast = other.greenContrast;
    blueGamma = other.blueGamma;
    blueLuminance = other.blueLuminance;
    blueContrast = other.blueContrast;
    return *this;
}

const CorrectionLUT3Config& defaultCorrectionLUT3Config()
{
    static const CorrectionLUT3Config config = [] {
        CorrectionLUT3Config c;
        makeFloat(c.redGamma, "Gamma (Red)", 1.0f, 1.0f);
        makeLuminance(c.redLuminance, "Luminance (Red)");
        makeFloat(c.redContrast, "Contrast (Red)", 1.0f, 1.0f);
        makeFloat(c.greenGamma, "Gamma (Green)", 1.0f, 1.0f);
        makeLuminance(c.greenLuminance, "Luminance (Green)");
        makeFloat(c.greenContrast, "Contrast (Green)", 1.0f, 1.0f);
        makeFloat(c.blueGamma, "Gamma (Blue)", 1.0f, 1.0f);
        makeLuminance(c.blueLuminance, "Luminance (Blue)");
        makeFloat(c.blueContrast, "Contrast (Blue)", 1.0f, 1.0f);
        return c;
    }();
    return config;
}

CorrectionLUT3Config CorrectionLUT3Config::serializableDefault()
{
    return defaultCorrectionLUT3Config();
}

void CorrectionLUT3Config::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    auto group = [&](auto& g, auto& l, auto& c) {
        // Scaled by 100 and rounded into 10 bits: 1.23 is written as 123. The largest field value,
        // 1023, covers the 0..10 range.
        file.writeFloat(valueOf(g), 100, 10, 0);
        bits.writeBits(uint32_t(valueOf(l)) & 0x1FF, 9);
        file.writeFloat(valueOf(c), 100, 10, 0);
    };
    group(redGamma, redLuminance, redContrast);
    group(greenGamma, greenLuminance, greenContrast);
    group(blueGamma, blueLuminance, blueContrast);
}

void CorrectionLUT3Config::readRecord(KuBitFileBuffer& file)
{
    auto group = [&](auto& g, auto& l, auto& c) {
        // The same order and field widths as writeRecord, group by group.
        file.readBits(g, 100, 10, 0);
        file.readBits(l, 9, true);
        file.readBits(c, 100, 10, 0);
    };
    group(redGamma, redLuminance, redContrast);
    group(greenGamma, greenLuminance, greenContrast);
    group(blueGamma, blueLuminance, blueContrast);
}

} // namespace KipConfigs
