#pragma once
// KhwCamConfigs: the four settings common to the USB cameras, stored with every device
// configuration as the record files "pxc", "lt", "trg" and "sht". Each record's members are the
// camera's properties; the camera classes put changes into the hardware through three hooks,
// empty here.
//
// Bit records (after the bit file's 3-bit fill count; each field least significant bit first;
// "x1000" is trunc(value x 1000 + 0.5), read back as integer / 1000):
//   "pxc"  pixel clock kHz, low 16 bits | auto pixel clock 1 bit, only while that property is
//          writable | pixel clock kHz >> 16, 3 bits             -> 19 bits, or 20
//   "lt"   illumination intensity x1000, 10 bits                -> 10 bits
//   "trg"  trigger polarity index 2 | delay ms x1000 20 | internal rate Hz x1000 20 -> 42 bits
//   "sht"  strobe polarity index 2 | delay ms x1000 20 | width ms x1000 20 | illumination 1
//                                                               -> 43 bits
// Reading: missing bits and values outside a property's range give its default.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/variants/kuvariant.h"

#include <array>
#include <cstdint>
#include <string>

class KhwGrabInterface;
class KuBitFileBuffer;

namespace KhwCamConfigObjects {

// Each record's default construction is its initial record; copies take every property with its
// attributes and description; assignment goes property by property (listeners told, no hooks).
class PxClockConfig
{
public:
    PxClockConfig();
    PxClockConfig(const PxClockConfig& other);
    PxClockConfig& operator=(const PxClockConfig& other);

    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> pixelClock;              // MHz
    KuProperty<PROPID_CAM_AUTO_PIXEL_CLOCK_B> autoPixelClock;     // read-only unless a camera opens it
    KuProperty<PROPID_CAM_REFERENCE_FREQ_ADJ_I> referenceAdjust;  // kHz from 24.576 MHz

    static std::string serializableName() { return "pxc"; }
    static PxClockConfig serializableDefault() { return PxClockConfig(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

class LightingConfig
{
public:
    LightingConfig();
    LightingConfig(const LightingConfig& other);
    LightingConfig& operator=(const LightingConfig& other);

    KuProperty<PROPID_CAM_ILLUMINATION_INTENSITY_F> intensity;   // 0..1; negative: not set

    static std::string serializableName() { return "lt"; }
    static LightingConfig serializableDefault() { return LightingConfig(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

class TriggerConfig
{
public:
    TriggerConfig();
    TriggerConfig(const TriggerConfig& other);
    TriggerConfig& operator=(const TriggerConfig& other);

    KuProperty<PROPID_CAM_TRIGGER_POLARITY_E> polarity;
    KuProperty<PROPID_CAM_TRIGGER_DELAY_F> delay;                 // ms
    KuProperty<PROPID_CAM_INTERNAL_TRIGGER_RATE_F> internalRate;  // Hz

    static std::string serializableName() { return "trg"; }
    static TriggerConfig serializableDefault() { return TriggerConfig(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

class StrobeConfig
{
public:
    StrobeConfig();
    StrobeConfig(const StrobeConfig& other);
    StrobeConfig& operator=(const StrobeConfig& other);

    KuProperty<PROPID_CAM_STROBE_POLARITY_E> polarity;
    KuProperty<PROPID_CAM_STROBE_DELAY_F> delay;                  // ms
    KuProperty<PROPID_CAM_STROBE_WIDTH_F> width;                  // ms
    KuProperty<PROPID_CAM_STROBE_ILLUMINATION_B> illumination;

    static std::string serializableName() { return "sht"; }
    static StrobeConfig serializableDefault() { return StrobeConfig(); }
    void writeRecord(KuBitFileBuffer& file);
    void readRecord(KuBitFileBuffer& file);
};

} // namespace KhwCamConfigObjects

class KhwCamConfigs : public KuSerializableObject<KhwCamConfigObjects::PxClockConfig>,
                      public KuSerializableObject<KhwCamConfigObjects::LightingConfig>,
                      public KuSerializableObject<KhwCamConfigObjects::TriggerConfig>,
                      public KuSerializableObject<KhwCamConfigObjects::StrobeConfig>
{
public:
    using tPxClockObject = KuSerializableObject<KhwCamConfigObjects::PxClockConfig>;
    using tLightingObject = KuSerializableObject<KhwCamConfigObjects::LightingConfig>;
    using tTriggerObject = KuSerializableObject<KhwCamConfigObjects::TriggerConfig>;
    using tStrobeObject = KuSerializableObject<KhwCamConfigObjects::StrobeConfig>;
    // The copies of each record (the same numbers in every base).
    static constexpr uint32_t CURRENT = 0;
    static constexpr uint32_t DEFAULTS = 1;
    static constexpr uint32_t INITIAL = 2;

    // Every copy of every record is the initial record.
    KhwCamConfigs();
    ~KhwCamConfigs() override;

    using tPxClockObject::setValue;
    using tLightingObject::setValue;
    using tTriggerObject::setValue;
    using tStrobeObject::setValue;
    // Copy 0 (current) applies the record and returns a KuVariant holding the transfer; copy 1
    // (defaults) changes default attributes only and returns an empty KuVariant; any other copy
    // changes nothing.
    KuVariant setValue(uint32_t which, const KhwCamConfigObjects::PxClockConfig& record) override;
    KuVariant setValue(uint32_t which, const KhwCamConfigObjects::LightingConfig& record) override;
    KuVariant setValue(uint32_t which, const KhwCamConfigObjects::TriggerConfig& record) override;
    KuVariant setValue(uint32_t which, const KhwCamConfigObjects::StrobeConfig& record) override;

    // The hooks through which a camera writes its hardware; empty transfers here.
    virtual KhwTransfer applyTriggerConfig();
    virtual KhwTransfer applyStrobeConfig();
    virtual KhwTransfer setPixelClock(float megahertz);

    // For the camera's property-set handler of its PROPID_CAM_* properties: calls the hook that
    // the change of id needs and appends its transfer to the one result holds.
    void onConfigPropertySet(uint32_t id, const KuVariant& value, bool apply, KuVariant* result);
    // Limits the pixel clock to the range every sensor of the grab interface supports. KxBase
    // "KhwCamConfigs::reinitPixelClockProperty invalid clock range", with nothing changed, when
    // the ranges do not meet.
    void reinitPixelClockProperty(KhwGrabInterface& grab);

    KhwCamConfigObjects::PxClockConfig& getrPxClockConfig(uint32_t which) { return tPxClockObject::getrConfig(which); }
    KhwCamConfigObjects::LightingConfig& getrLightingConfig(uint32_t which) { return tLightingObject::getrConfig(which); }
    KhwCamConfigObjects::TriggerConfig& getrTriggerConfig(uint32_t which) { return tTriggerObject::getrConfig(which); }
    KhwCamConfigObjects::StrobeConfig& getrStrobeConfig(uint32_t which) { return tStrobeObject::getrConfig(which); }

    // The enum values of the trigger polarity (four) and of the strobe polarity (three), for the
    // camera that publishes those properties.
    std::array<KuBaseProperty*, 4> getTriggerPolarityValues()
    {
        return {&m_triggerPosEdge, &m_triggerNegEdge, &m_triggerPosLevel, &m_triggerNegLevel};
    }
    std::array<KuBaseProperty*, 3> getStrobePolarityValues() { return {&m_strobeDisabled, &m_strobePos, &m_strobeNeg}; }

private:
    KuPropertyEnumval<PROPID_CAM_TRIGGER_POLARITY_POS_EDGE> m_triggerPosEdge;
    KuPropertyEnumval<PROPID_CAM_TRIGGER_POLARITY_NEG_EDGE> m_triggerNegEdge;
    KuPropertyEnumval<PROPID_CAM_TRIGGER_POLARITY_POS_LEVEL> m_triggerPosLevel;
    KuPropertyEnumval<PROPID_CAM_TRIGGER_POLARITY_NEG_LEVEL> m_triggerNegLevel;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_DISABLED> m_strobeDisabled;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_POS> m_strobePos;
    KuPropertyEnumval<PROPID_CAM_STROBE_POLARITY_NEG> m_strobeNeg;
};
