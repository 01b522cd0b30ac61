#pragma once
// The grabber's configuration records, each a set of property objects (grabber/kgrbproperty.h):
//   BaseConfig          "grb": one source format per pipeline, grabbing mode, trigger timeout,
//                       the four sensor enables
//   UserRoiConfig       the user ROI and one readout-origin fix-up per sensor port (none with one)
//   ConfigDescription   "_d": the text of a stored configuration
//   AutoExposureConfig  the auto-exposure plug-in's settings
//   FpgaConfig          the FPGA grabber's device ring size and RAM-grab mode
// Each kind has a prototype, built once on first use, with the full initial attributes: every
// record an owner holds starts as a copy of it. The default constructors build every property with
// the value-only constructor from zero values (the empty variant of a record type).
//
// Bit-stream forms (KuBitFileBuffer, least significant bit first; BaseConfig and UserRoiConfig
// and FpgaConfig here, the other two with their owners):
//   BaseConfig     format of pipeline 0 (8, index), grabbing mode (5, index), trigger timeout (22,
//                  ms rounded), N (4, further pipelines), formats of pipelines 1..N (8 each),
//                  M (4, enables that follow), enables 1..M (1 each)
//   UserRoiConfig  B-1 (4), x y w h (B each, unsigned); with fix-ups: F-1 (4), K (4), x y of
//                  fix-up 0..K-1 (F each, two's complement)
//   FpgaConfig     device ring size (16, unsigned), RAM-grab mode (4, index)
// Readers start from the record passed with the read and keep its counts; a field past the end of
// the data is not read (and every one after it), nothing is read past the data.

#include "foundation/properties/kurtproperty.h"
#include "grabber/kgrbproperty.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KuBitFileBuffer;

namespace KgrbConfigs {

using tSourceFormatProperty = KgrbProperty<PROPID_GRAB_SOURCE_FORMAT_E>;

struct BaseConfig
{
    // Value-only properties from zero values; no pipelines.
    BaseConfig();
    BaseConfig(const BaseConfig& other);
    // Takes over every attribute (announced per property); the source-format vector takes the
    // other's size.
    BaseConfig& operator=(const BaseConfig& other);
    ~BaseConfig();

    // The record with the catalogue's initial attributes and no pipelines.
    static const BaseConfig& prototype();
    static std::string serializableName() { return "grb"; }
    static BaseConfig serializableDefault() { return prototype(); }

    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);

    // Grows or shrinks the source-format vector; new entries: value 0x30000000, range of one
    // format, writable, the catalogue's description.
    void resizeSourceFormats(size_t count);

    std::vector<std::unique_ptr<tSourceFormatProperty>> sourceFormats;
    KgrbProperty<PROPID_GRAB_MODE_E> grabMode;
    KgrbProperty<PROPID_GRAB_TRIGGER_TIMEOUT_F> triggerTimeout;
    KgrbProperty<PROPID_GRAB_SENSOR_ENABLE_1_B> sensorEnable1;
    KgrbProperty<PROPID_GRAB_SENSOR_ENABLE_2_B> sensorEnable2;
    KgrbProperty<PROPID_GRAB_SENSOR_ENABLE_3_B> sensorEnable3;
    KgrbProperty<PROPID_GRAB_SENSOR_ENABLE_4_B> sensorEnable4;

    // The sensor-enable property of port id 1 to 4, null for another id.
    KuTypedProperty<bool, KhwTransfer>* getSensorEnable(uint32_t portId);
    // The value stores of the four, port id 1 first.
    std::array<KuPropertyData<bool>*, 4> sensorEnables();
    std::array<const KuPropertyData<bool>*, 4> sensorEnables() const;
};

struct UserRoiConfig
{
    UserRoiConfig();
    UserRoiConfig(const UserRoiConfig& other);
    // Takes over the ROI and the fix-ups (the vector takes the other's size).
    UserRoiConfig& operator=(const UserRoiConfig& other);
    ~UserRoiConfig();

    // User ROI (0, 0, 0, 0), not writable until a camera grabber sets it; no fix-ups.
    static const UserRoiConfig& prototype();
    static std::string serializableName() { return "roi"; }
    static UserRoiConfig serializableDefault() { return prototype(); }

    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);

    // The fix-up property of sensor port id n (1 to 4): id 0x3020 + n, range (-300, -300) to
    // (300, 300), writable, return type transfer.
    static std::unique_ptr<KuRtProperty> makeFixup(uint32_t portId);

    KgrbProperty<PROPID_GRAB_USER_ROI_RECT_I> roi;
    std::vector<std::unique_ptr<KuRtProperty>> fixups;
};

struct ConfigDescription
{
    ConfigDescription();
    ConfigDescription(const ConfigDescription& other) = default;
    ConfigDescription& operator=(const ConfigDescription& other) = default;

    // The empty text, 0 to 32 characters, writable.
    static const ConfigDescription& prototype();

    KgrbProperty<PROPID_GRAB_CONFIG_DESCRIPTION_S> description;
};

struct AutoExposureConfig
{
    AutoExposureConfig();
    AutoExposureConfig(const AutoExposureConfig& other) = default;
    AutoExposureConfig& operator=(const AutoExposureConfig& other) = default;

    static const AutoExposureConfig& prototype();

    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_B> enable;
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F> maximum;
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I> targetMean;
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_TOLERANCE_I> targetTolerance;
};

struct FpgaConfig
{
    FpgaConfig();
    FpgaConfig(const FpgaConfig& other) = default;
    FpgaConfig& operator=(const FpgaConfig& other) = default;

    static const FpgaConfig& prototype();
    static std::string serializableName() { return "fpga"; }
    static FpgaConfig serializableDefault() { return prototype(); }

    // Device ring size (16 bits, unsigned), RAM-grab mode (4, value index).
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);

    KgrbProperty<PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I> deviceRingSize;
    KgrbProperty<PROPID_GRAB_DEVICE_RAMGRAB_MODE_E> ramGrabMode;
};

} // namespace KgrbConfigs

// The stored value of a property, read without the provider's get hook and without a variant: the
// grabber reads its own settings on the per-frame path.
template <class T>
const T& kgrbStoredValue(const KuPropertyData<T>& property)
{
    struct Peek : KuPropertyData<T>
    {
        static constexpr T KuPropertyData<T>::*member() { return &Peek::m_value; }
    };
    return property.*Peek::member();
}
