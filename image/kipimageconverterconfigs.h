#pragma once
// The image converter's persistent record "cv": four boolean settings.

#include "foundation/properties/kuproperty.h"

#include <string>

class KuBitFileBuffer;

namespace KipImageConverterConfigs {

// The converter's record: four booleans. Copying copies the four properties (data and
// description).
class ConverterConfig
{
public:
    // Each property false in value, default, minimum, maximum and step, without description and
    // not writable (the form a variant creates for an empty value; the process-wide default below
    // is the real starting value).
    ConverterConfig();
    ConverterConfig(const ConverterConfig& other);
    ConverterConfig& operator=(const ConverterConfig& other);

    KuProperty<PROPID_CONVERTER_BAYER_HQ_B> bayerHq;
    KuProperty<PROPID_CONVERTER_FLIP_H_B> flipH;
    KuProperty<PROPID_CONVERTER_FLIP_V_B> flipV;
    KuProperty<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B> preferGray;

    // ---- the record ----
    static std::string serializableName() { return "cv"; }
    // A copy of the process-wide default: all false, writable, minimum false, maximum and step
    // true, with their descriptions.
    static ConverterConfig serializableDefault();
    // After the fill count: high-quality Bayer, horizontal flip, vertical flip, prefer grey, one bit
    // each (the whole record is one byte).
    void writeRecord(KuBitFileBuffer& file) const;
    // The same four fields; a property that is not writable is skipped (with a warning), a missing
    // bit gives the property's default.
    void readRecord(KuBitFileBuffer& file);
};

// The process-wide default record.
const ConverterConfig& defaultConfig();

} // namespace KipImageConverterConfigs
