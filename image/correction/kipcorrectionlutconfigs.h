#pragma once
// The correction table's two persistent records: "cLut" (master settings) and "cLut3" (per-colour
// settings of four-channel tables).

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KipConfigs {

// "cLut", 82 bits after the fill count: gamma (32, raw IEEE single), luminance (9, two's
// complement), contrast (32, raw IEEE single), black level (8), A-law compensation (1).
class CorrectionLUTConfig
{
public:
    // Blank properties (the form a variant creates); serializableDefault() gives the real values.
    CorrectionLUTConfig();
    CorrectionLUTConfig(const CorrectionLUTConfig& other);
    CorrectionLUTConfig& operator=(const CorrectionLUTConfig& other);

    KuProperty<PROPID_FILTER_MASTER_GAMMA_F> gamma;
    KuProperty<PROPID_FILTER_MASTER_LUMINANCE_I> luminance;
    KuProperty<PROPID_FILTER_MASTER_CONTRAST_F> contrast;
    KuProperty<PROPID_FILTER_MASTER_BLACKLEVEL_I> blackLevel;
    KuProperty<PROPID_FILTER_ALAW_COMPENSATION_B> alawCompensation;

    static std::string serializableName() { return "cLut"; }
    // A copy of the process-wide default record.
    static CorrectionLUTConfig serializableDefault();
    void writeRecord(KuBitFileBuffer& file);
    // Missing or out-of-range fields keep their defaults (the bit-file reader's rules).
    void readRecord(KuBitFileBuffer& file);
};

// "cLut3", 87 bits after the fill count: for red, green and blue in turn gamma (10 bits, value x 100
// rounded), luminance (9, two's complement), contrast (10 bits, value x 100 rounded).
class CorrectionLUT3Config
{
public:
    CorrectionLUT3Config();
    CorrectionLUT3Config(const CorrectionLUT3Config& other);
    CorrectionLUT3Config& operator=(const CorrectionLUT3Config& other);

    KuProperty<PROPID_FILTER_RED_GAMMA_F> redGamma;
    KuProperty<PROPID_FILTER_RED_LUMINANCE_I> redLuminance;
    KuProperty<PROPID_FILTER_RED_CONTRAST_F> redContrast;
    KuProperty<PROPID_FILTER_GREEN_GAMMA_F> greenGamma;
    KuProperty<PROPID_FILTER_GREEN_LUMINANCE_I> greenLuminance;
    KuProperty<PROPID_FILTER_GREEN_CONTRAST_F> greenContrast;
    KuProperty<PROPID_FILTER_BLUE_GAMMA_F> blueGamma;
    KuProperty<PROPID_FILTER_BLUE_LUMINANCE_I> blueLuminance;
    KuProperty<PROPID_FILTER_BLUE_CONTRAST_F> blueContrast;

    static std::string serializableName() { return "cLut3"; }
    static CorrectionLUT3Config serializableDefault();
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

// The process-wide default records every new table starts from.
const CorrectionLUTConfig& defaultCorrectionLUTConfig();
const CorrectionLUT3Config& defaultCorrectionLUT3Config();

} // namespace KipConfigs
