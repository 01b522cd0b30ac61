#pragma once
// KusbCameraFX2OldConfigs: the fixed-layout configuration records that older FX2 cameras without
// FPGA kept in their configuration memory, one record per configuration, packed one after another.
// A camera whose memory file system converted such a memory keeps it as the file "OLD"; this class
// converts old record n into the current configuration records of the camera's configuration
// store and builds old record n back from the camera's settings.
//
// Records (all fields little-endian; every record starts with u32 type 0 and u32 length):
//
//   HV71x1 (HV7131, HV7141), 56 bytes
//     8 f32 gamma ("cLut")               12 u8 reset level ("hv71x1")    13..15 u8 gains r, g, b
//    16 u8 pixel bias                    20 f32 exposure time            24 f32 pixel clock ("pxc")
//    28 f32 illumination ("lt")          32 i16 luminance ("cLut")       36 f32 contrast ("cLut")
//    40 u32 trigger polarity index ("trg") 44 f32 trigger delay ("trg")
//    48 u8 vertical blanking in lines    52 i16 source format index ("grb") 54 i16 grab mode index
//   MT9V403, 52 bytes
//     8 f32 pixel clock ("pxc")          12 f32 exposure ("mt9v403")     16..18 u8 gains r, g, b
//    20 f32 gamma ("cLut")               24 i16 luminance                28 f32 contrast
//    32 u32 trigger polarity index       36 u8 horizontal blanking       37 u8 vertical blanking
//    40 f32 anti-blooming voltage        44 f32 trigger delay            48 i16 format, 50 i16 mode
//   SAA7111A, 20 bytes
//     8 u8 signal source index ("saa7111") 9 u8 brightness  10 u8 contrast  11 u8 saturation
//    12 i8 hue                           16 i16 source format index ("grb")
// Filler bytes are not read and are written as zeros.
//
// The loader walks the store's entries in a fixed order per sensor class, leaves entries whose tag
// was already restored from the current-format configuration, and writes every field through
// setConfigEntrySafely, so a value a property refuses becomes its default with a warning. It keeps
// no state between calls.
//
// One thread, the camera's.

#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/transfers/khwtransfer.h"
#include "hardware/khwcamsensortimingchanged.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>

class KhwCamSensorInterface;
class KhwConfigMemParser;
class KuPropertyInterface;
class KuSerializer;
class KusbCameraFX2;

class KusbCameraFX2OldConfigs
{
public:
    // What the conversion reaches of a camera.
    struct tCamera
    {
        // The sensor of the first port; without one nothing is converted.
        KhwCamSensorInterface* sensor = nullptr;
        // The camera's sink of the sensor's timing notification; detached while a record is
        // converted and called once afterwards. May be null.
        KuCallbackSink<KhwCamSensorTimingChanged>* timingSink = nullptr;
        // The camera's own properties (illumination, trigger polarity and delay); may be null.
        KuPropertyInterface* properties = nullptr;
        // The configuration store whose entries the loader converts and the writer reads.
        KuSerializer* store = nullptr;
    };

    // The default records of the old layout.
    enum eDefault : uint32_t
    {
        HV7141_MONOCHROME,
        HV7141_COLOUR,
        HV7131_COLOUR,
        MT9V403_MONOCHROME,
        MT9V403_COLOUR,
        SAA7111A,
    };

    static constexpr uint32_t kHV71x1Length = 56;
    static constexpr uint32_t kMT9V403Length = 52;
    static constexpr uint32_t kSAA7111ALength = 20;

    // The HV71x1 and MT9V403 fields as numbers (the SAA7111A uses the first five and format).
    struct tFields
    {
        float gamma = 0.0f;
        uint8_t resetLevel = 0;
        std::array<uint8_t, 3> gains{};
        uint8_t pixelBias = 0;
        float exposure = 0.0f;
        float pixelClock = 0.0f;
        float illumination = 0.0f;
        int16_t luminance = 0;
        float contrast = 0.0f;
        uint32_t polarity = 0;
        float delay = 0.0f;
        uint8_t hblank = 0;
        uint8_t vblank = 0;
        float antiBlooming = 0.0f;
        int16_t format = 0;
        int16_t mode = 0;
        // SAA7111A
        uint8_t signalSource = 0;
        uint8_t brightness = 0;
        uint8_t decoderContrast = 0;
        uint8_t saturation = 0;
        int8_t hue = 0;
    };

    // The bytes of a default record.
    static KuDataBuffer<unsigned char> defaultRecord(eDefault which);
    // The fields of a record of the class's layout (0x100, 0x300, 0x200); bytes the record does not
    // hold read as zero. And the record of the fields: type from the class's default, its length.
    static tFields decode(uint32_t sensorClass, const KuDataBuffer<unsigned char>& record);
    static KuDataBuffer<unsigned char> encode(uint32_t sensorClass, const tFields& fields);

    // The view of a camera with the store given (the store of a configuration load is a copy).
    static tCamera viewOf(KusbCameraFX2& camera, KuSerializer& store);

    // Converts old record n into the store's records: with defaults clear each entry's current
    // record is built on its defaults, with defaults set each entry's defaults on its built-in
    // record. Returns the merged transfer of the entries and of the timing resynchronisation.
    KhwTransfer loadConfiguration(const tCamera& camera, KhwConfigMemParser& parser, uint32_t n, bool defaults,
                                  const std::set<std::string>& restored);
    // Builds old record n from the camera's settings and stores it through the parser.
    KhwTransfer storeConfiguration(const tCamera& camera, KhwConfigMemParser& parser, uint32_t n);

    // Writes a value into a record's property. Enum properties take the value as an index: the
    // value written is (id << 16) + index. A value the property's check refuses is replaced by the
    // default, with the warning "setConfigEntrySafely: property "<description>" out of range,
    // using defaults". A transfer the write yields is dropped.
    template <class P, class V>
    static void setConfigEntrySafely(P& property, V value);

private:
    // The record n and the class's layout; the default record of the class when it has none.
    KuDataBuffer<unsigned char> readRecord(const tCamera& camera, KhwConfigMemParser& parser, uint32_t n,
                                           uint32_t sensorClass);
    KhwTransfer convert(const tCamera& camera, uint32_t sensorClass, const tFields& fields, bool defaults,
                        const std::set<std::string>& restored);
};

namespace kusbfx2old {
void warnOutOfRange(const char* description);
}

template <class P, class V>
void KusbCameraFX2OldConfigs::setConfigEntrySafely(P& property, V value)
{
    using T = typename P::tValue;
    using Typed = typename P::tTypedPart;
    T written;
    if constexpr (std::is_same_v<T, unsigned long>)
        written = (static_cast<unsigned long>(property.getId()) << 16) + static_cast<unsigned long>(value);
    else
        written = static_cast<T>(value);
    Typed& typed = property;
    if (typed.checkValue(written)) {
        typed.setValue(written);
        return;
    }
    kusbfx2old::warnOutOfRange(property.getDescription());
    typed.resetToDefault();
}
