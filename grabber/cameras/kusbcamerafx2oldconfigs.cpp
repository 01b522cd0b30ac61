/*
 * Turns old fixed-layout records from the camera's configuration memory into entries of the
 * configuration store, and builds such a record back from the camera's settings. Loading runs
 * readRecord, which falls back to a default record when the length byte is too small or the HV71x1
 * type has no default of its own. The record then goes through decode into tFields, and then
 * through convert, which rewrites each store entry while TimingDetached keeps the timing sink off
 * the sensor. Storing collects tFields from the sensor, the camera's properties and the store,
 * encodes them and passes the record and the class default to the parser. Reader and Writer do all
 * byte access at fixed little-endian offsets.
 */
#include "grabber/cameras/kusbcamerafx2oldconfigs.h"

#include "foundation/geometry/kusize.h"
#include "foundation/records/kuserializable.h"
#include "foundation/records/kuserializer.h"
#include "grabber/kgrbconfigs.h"
#include "hardware/khwcamconfigs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwconfigmemparser.h"
#include "hardware/sensors/khwhv71x1configs.h"
#include "hardware/sensors/khwmt9v403configs.h"
#include "hardware/sensors/khwsaa7111aconfigs.h"
#include "image/correction/kipcorrectionlutconfigs.h"
#include "usb/kusbcamerafx2.h"

#include <bit>
#include <cstring>
#include <exception>

namespace {

// These are sensor classes as getSensorClass reports them; only these three are converted or
// stored.
constexpr uint32_t kClassHV71x1 = 0x100;
constexpr uint32_t kClassSAA7111A = 0x200;
constexpr uint32_t kClassMT9V403 = 0x300;
// These are sensor types from getSensorType, used only to pick the HV71x1 default.
constexpr uint32_t kTypeHV7131 = 0x101;
constexpr uint32_t kTypeHV7141 = 0x102;
// A record whose length byte is below these is of an unknown, older layout.
constexpr uint8_t kShortestHV71x1 = 17;
constexpr uint8_t kShortestSAA7111A = 13;

// Logged whenever readRecord falls back to a default record.
const char* const kUnknownFormat = "KusbCameraFX2OldConfigs::loadConfiguration unknown configuration format";

// ---- little-endian fields of a record buffer; a field past the buffer's end reads as zero
class Reader
{
public:
    // Reads by value at fixed offsets. An offset at or past the length yields 0, so a field partly
    // past the end gets zero high bytes, and a short record decodes its missing fields as 0.
    explicit Reader(const KuDataBuffer<unsigned char>& bytes) : m_p(bytes.getConstPtr()), m_n(bytes.getLength()) {}
    uint8_t u8(uint32_t at) const { return at < m_n ? m_p[at] : 0; }
    // Low byte first: bytes 34 12 give 0x1234.
    uint16_t u16(uint32_t at) const { return uint16_t(u8(at) | u8(at + 1) << 8); }
    // Two u16 reads, low half first: bytes 78 56 34 12 give 0x12345678.
    uint32_t u32(uint32_t at) const { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; }
    // The stored bit pattern is taken as a float; the value is not converted.
    float f32(uint32_t at) const { return std::bit_cast<float>(u32(at)); }
    // Two's complement, so 0xFFFF reads as -1.
    int16_t i16(uint32_t at) const { return int16_t(u16(at)); }

private:
    const unsigned char* m_p;
    uint32_t m_n;
};

class Writer
{
public:
    // Writes without a length check. encode sizes the buffer to the class's length before any
    // write, and every offset it uses lies inside that length: the highest are 55 of 56, 51 of 52
    // and 17 of 20.
    explicit Writer(KuDataBuffer<unsigned char>& bytes) : m_p(bytes.getPtr()) {}
    void u8(uint32_t at, uint8_t v) { m_p[at] = v; }
    void u16(uint32_t at, uint16_t v)
    {
        u8(at, uint8_t(v));
        u8(at + 1, uint8_t(v >> 8));
    }
    void u32(uint32_t at, uint32_t v)
    {
        u16(at, uint16_t(v));
        u16(at + 2, uint16_t(v >> 16));
    }
    // Stores the float's bit pattern, the inverse of Reader::f32.
    void f32(uint32_t at, float v) { u32(at, std::bit_cast<uint32_t>(v)); }

private:
    unsigned char* m_p;
};

using Fields = KusbCameraFX2OldConfigs::tFields;

// Fields the HV71x1 defaults leave out (illumination, luminance, polarity, delay, format, mode)
// stay zero. Only exposure and the three gains differ between the variants.
Fields hv71x1Default(float exposure, uint8_t red, uint8_t green, uint8_t blue)
{
    Fields f;
    f.gamma = 1.2f;
    f.resetLevel = 56;
    f.gains = {red, green, blue};
    f.pixelBias = 2;
    f.exposure = exposure;
    f.pixelClock = 12.0f;
    f.contrast = 1.2f;
    f.vblank = 30;
    return f;
}

// Reset level and pixel bias stay zero; the MT9V403 layout does not hold them.
Fields mt9v403Default(float gamma, float contrast, uint8_t red, uint8_t green, uint8_t blue)
{
    Fields f;
    f.gamma = gamma;
    f.gains = {red, green, blue};
    f.exposure = 30.0f;
    f.pixelClock = 12.0f;
    f.contrast = contrast;
    f.vblank = 30;
    f.antiBlooming = 0.4f;
    return f;
}

// All three HV71x1 defaults fall through to the default branch.
uint32_t classOf(KusbCameraFX2OldConfigs::eDefault which)
{
    switch (which) {
    case KusbCameraFX2OldConfigs::MT9V403_MONOCHROME:
    case KusbCameraFX2OldConfigs::MT9V403_COLOUR:
        return kClassMT9V403;
    case KusbCameraFX2OldConfigs::SAA7111A:
        return kClassSAA7111A;
    default:
        return kClassHV71x1;
    }
}

// Returns 0 for any other class, which makes encode return an empty record.
uint32_t lengthOf(uint32_t sensorClass)
{
    switch (sensorClass) {
    case kClassHV71x1:
        return KusbCameraFX2OldConfigs::kHV71x1Length;
    case kClassMT9V403:
        return KusbCameraFX2OldConfigs::kMT9V403Length;
    case kClassSAA7111A:
        return KusbCameraFX2OldConfigs::kSAA7111ALength;
    default:
        return 0;
    }
}

// The default record that the writer takes its type from.
KusbCameraFX2OldConfigs::eDefault writerDefault(uint32_t sensorClass)
{
    // Every HV71x1 sensor, HV7141 included, stores with the HV7131 colour default.
    switch (sensorClass) {
    case kClassMT9V403:
        return KusbCameraFX2OldConfigs::MT9V403_COLOUR;
    case kClassSAA7111A:
        return KusbCameraFX2OldConfigs::SAA7111A;
    default:
        return KusbCameraFX2OldConfigs::HV7131_COLOUR;
    }
}

template <class T>
T valueOf(KuPropertyInterface& provider, uint32_t id, const T& missing)
{
    const KuPropertyReference property = provider.getPropertyReference(id);
    // An invalid reference yields missing, and no read is made.
    return property.isValid() ? property.get<T>() : missing;
}

bool isMonochrome(KhwCamSensorInterface& sensor)
{
    // A sensor without the property counts as colour.
    return valueOf<bool>(sensor, uint32_t(PROPID_CAM_MONOCHROME_MODE_B), false);
}

// Re-attaches the camera's timing sink and resynchronises it when the conversion ends, also when
// it ends by an exception.
class TimingDetached
{
public:
    // Detaches only when asked and when the sink is connected to the sensor. With detach false or
    // no sink, m_sink stays null, and neither finish nor the destructor does anything.
    TimingDetached(const KusbCameraFX2OldConfigs::tCamera& camera, bool detach)
        : m_sensor(camera.sensor), m_sink(detach ? camera.timingSink : nullptr)
    {
        // getConnectionCount tells whether this sink is connected to the sensor's timing source.
        if (m_sink && m_sensor->KhwCamSensorInterface::tTimingChangedSource::getConnectionCount(m_sink) > 0) {
            m_sensor->KhwCamSensorInterface::tTimingChangedSource::unregisterSink(m_sink);
            m_detached = true;
        }
    }
    TimingDetached(const TimingDetached&) = delete;
    TimingDetached& operator=(const TimingDetached&) = delete;
    // The normal end: attached again and the handler's transfer merged into the result.
    void finish(KhwTransfer& result)
    {
        if (!m_sink)
            return;
        // The reattach transfer is merged and m_sink is cleared, so the destructor does nothing
        // afterwards.
        result += reattach();
        m_sink = nullptr;
    }
    // Runs with m_sink set only when finish was not called, as when convert throws. It waits for
    // the resynchronisation and logs any failure, because an exception leaving a destructor during
    // unwinding ends the program.
    ~TimingDetached()
    {
        if (!m_sink)
            return;
        try {
            reattach().wait();
        } catch (const std::exception& e) {
            kuLogW << "KusbCameraFX2OldConfigs::loadConfiguration timing resynchronisation failed: " << e.what()
                   << KuLogStream::endLine;
        }
    }

private:
    // Reconnects only what the constructor disconnected, but calls the sink with an empty payload
    // in every case, so the sink is notified exactly once.
    KhwTransfer reattach()
    {
        if (m_detached)
            m_sensor->KhwCamSensorInterface::tTimingChangedSource::connect(m_sink);
        m_detached = false;
        return m_sink->onCallback(KhwCamSensorTimingChanged(m_sensor, KhwCamSensorTimingChangedPayload()));
    }

    KhwCamSensorInterface* m_sensor;
    KuCallbackSink<KhwCamSensorTimingChanged>* m_sink;
    // Whether the constructor disconnected the sink, so that reattach has to connect it again.
    bool m_detached = false;
};

// One entry of the store: the record read (built-in or defaults), changed, and handed back.
template <class T, class Change>
void convertEntry(KuSerializer& store, const char* tag, bool defaults, const std::set<std::string>& restored,
                  KhwTransfer& result, Change change)
{
    // A tag that was already restored, or one the store lacks, is left alone.
    if (restored.count(tag) != 0)
        return;
    KuSerializable* entry = store.find(tag);
    if (!entry)
        return;
    using Which = KuSerializableObject<T>;
    // With defaults clear, the record starts from the entry's DEFAULTS and becomes CURRENT. With
    // defaults set, it starts from FACTORY_DEFAULTS and becomes DEFAULTS.
    T record = entry->getValue(defaults ? Which::FACTORY_DEFAULTS : Which::DEFAULTS).template get<T>();
    change(record);
    // The transfer of each write is appended, so result grows in the order the entries are
    // converted.
    result.appendVariant(entry->setValue(defaults ? Which::DEFAULTS : Which::CURRENT, KuVariant(KuVariantNoOps(record))));
}

template <class P>
void safely(P& property, float value)
{
    // Floats are passed as float, so setConfigEntrySafely casts them to the property's value type.
    KusbCameraFX2OldConfigs::setConfigEntrySafely(property, value);
}

} // namespace

namespace kusbfx2old {
// The description is the property's own, passed in by setConfigEntrySafely.
void warnOutOfRange(const char* description)
{
    kuLogW.printf("setConfigEntrySafely: property \"%s\" out of range, using defaults", description);
}
} // namespace kusbfx2old

// ---- layouts

KuDataBuffer<unsigned char> KusbCameraFX2OldConfigs::defaultRecord(eDefault which)
{
    // Starts from zeroed fields; the SAA7111A default sets four of them and leaves hue and format
    // at 0.
    Fields f;
    switch (which) {
    case HV7141_MONOCHROME:
        f = hv71x1Default(30.0f, 50, 50, 50);
        break;
    case HV7141_COLOUR:
        f = hv71x1Default(30.0f, 48, 63, 56);
        break;
    case HV7131_COLOUR:
        f = hv71x1Default(20.0f, 58, 63, 61);
        break;
    case MT9V403_MONOCHROME:
        f = mt9v403Default(1.2f, 1.0f, 3, 3, 3);
        break;
    case MT9V403_COLOUR:
        f = mt9v403Default(1.5f, 1.1f, 6, 4, 6);
        break;
    case SAA7111A:
        f.signalSource = 1;
        f.brightness = 128;
        f.decoderContrast = 64;
        f.saturation = 64;
        break;
    }
    // defaultRecord goes through encode, so every default carries type 0 and the class's length.
    return encode(classOf(which), f);
}

KusbCameraFX2OldConfigs::tFields KusbCameraFX2OldConfigs::decode(uint32_t sensorClass,
                                                                  const KuDataBuffer<unsigned char>& record)
{
    // Any other class returns all-zero fields. Each layout holds only its own subset of tFields.
    const Reader r(record);
    Fields f;
    switch (sensorClass) {
    case kClassHV71x1:
        f.gamma = r.f32(8);
        f.resetLevel = r.u8(12);
        f.gains = {r.u8(13), r.u8(14), r.u8(15)};
        f.pixelBias = r.u8(16);
        f.exposure = r.f32(20);
        f.pixelClock = r.f32(24);
        f.illumination = r.f32(28);
        f.luminance = r.i16(32);
        f.contrast = r.f32(36);
        f.polarity = r.u32(40);
        f.delay = r.f32(44);
        f.vblank = r.u8(48);
        f.format = r.i16(52);
        f.mode = r.i16(54);
        break;
    case kClassMT9V403:
        f.pixelClock = r.f32(8);
        f.exposure = r.f32(12);
        f.gains = {r.u8(16), r.u8(17), r.u8(18)};
        f.gamma = r.f32(20);
        f.luminance = r.i16(24);
        f.contrast = r.f32(28);
        f.polarity = r.u32(32);
        f.hblank = r.u8(36);
        f.vblank = r.u8(37);
        f.antiBlooming = r.f32(40);
        f.delay = r.f32(44);
        f.format = r.i16(48);
        f.mode = r.i16(50);
        break;
    case kClassSAA7111A:
        f.signalSource = r.u8(8);
        f.brightness = r.u8(9);
        f.decoderContrast = r.u8(10);
        f.saturation = r.u8(11);
        // The byte is read as signed, so 0xF6 becomes -10.
        f.hue = int8_t(r.u8(12));
        f.format = r.i16(16);
        break;
    default:
        break;
    }
    return f;
}

KuDataBuffer<unsigned char> KusbCameraFX2OldConfigs::encode(uint32_t sensorClass, const tFields& f)
{
    const uint32_t length = lengthOf(sensorClass);
    KuDataBuffer<unsigned char> record(length, static_cast<unsigned char>(0));
    // For an unknown class, the empty buffer is returned without any writes.
    if (length == 0)
        return record;
    Writer w(record);
    // Writes type word 0 and the length; readRecord tests the length's low byte at offset 4, for
    // example 56 against 17.
    w.u32(0, 0);
    w.u32(4, length);
    switch (sensorClass) {
    case kClassHV71x1:
        w.f32(8, f.gamma);
        w.u8(12, f.resetLevel);
        w.u8(13, f.gains[0]);
        w.u8(14, f.gains[1]);
        w.u8(15, f.gains[2]);
        w.u8(16, f.pixelBias);
        w.f32(20, f.exposure);
        w.f32(24, f.pixelClock);
        w.f32(28, f.illumination);
        // The cast to uint16_t keeps the two's-complement bits, so -1 is written as FF FF and
        // decodes back to -1.
        w.u16(32, uint16_t(f.luminance));
        w.f32(36, f.contrast);
        w.u32(40, f.polarity);
        w.f32(44, f.delay);
        w.u8(48, f.vblank);
        w.u16(52, uint16_t(f.format));
        w.u16(54, uint16_t(f.mode));
        break;
    case kClassMT9V403:
        w.f32(8, f.pixelClock);
        w.f32(12, f.exposure);
        w.u8(16, f.gains[0]);
        w.u8(17, f.gains[1]);
        w.u8(18, f.gains[2]);
        w.f32(20, f.gamma);
        w.u16(24, uint16_t(f.luminance));
        w.f32(28, f.contrast);
        w.u32(32, f.polarity);
        w.u8(36, f.hblank);
        w.u8(37, f.vblank);
        w.f32(40, f.antiBlooming);
        w.f32(44, f.delay);
        w.u16(48, uint16_t(f.format));
        w.u16(50, uint16_t(f.mode));
        break;
    // Only SAA7111A reaches this branch, since an unknown class has already returned at the length
    // check.
    default: // SAA7111A
        w.u8(8, f.signalSource);
        w.u8(9, f.brightness);
        w.u8(10, f.decoderContrast);
        w.u8(11, f.saturation);
        w.u8(12, uint8_t(f.hue));
        w.u16(16, uint16_t(f.format));
        break;
    }
    return record;
}

KusbCameraFX2OldConfigs::tCamera KusbCameraFX2OldConfigs::viewOf(KusbCameraFX2& camera, KuSerializer& store)
{
    tCamera view;
    // Null when the camera has no sensor, which makes both load and store return an empty
    // transfer.
    view.sensor = camera.getSensorCount() > 0 ? camera.getSensor(0).get() : nullptr;
    // The camera itself serves as both the timing sink and the property interface.
    view.timingSink = &camera;
    view.properties = &camera;
    view.store = &store;
    return view;
}

// ---- loading

KuDataBuffer<unsigned char> KusbCameraFX2OldConfigs::readRecord(const tCamera& camera, KhwConfigMemParser& parser,
                                                               uint32_t n, uint32_t sensorClass)
{
    // loadConfiguration has already checked the sensor for null before calling.
    KhwCamSensorInterface& sensor = *camera.sensor;
    // MT9V403 records are taken as loaded, with no length test.
    if (sensorClass == kClassMT9V403)
        return parser.loadConfiguration(n, defaultRecord(isMonochrome(sensor) ? MT9V403_MONOCHROME : MT9V403_COLOUR),
                                        false);
    if (sensorClass == kClassSAA7111A) {
        KuDataBuffer<unsigned char> record = parser.loadConfiguration(n, defaultRecord(SAA7111A), false);
        // Tests the low byte of the length word: a record whose length is under 13 is replaced by
        // the default.
        if (Reader(record).u8(4) >= kShortestSAA7111A)
            return record;
        kuLogW << kUnknownFormat << KuLogStream::endLine;
        return defaultRecord(SAA7111A);
    }
    // HV71x1: an HV7131 in monochrome mode or another type has no default record of its own and
    // is treated like a record too short to be read.
    const uint32_t type = uint32_t(sensor.getSensorType());
    const bool monochrome = isMonochrome(sensor);
    bool known = true;
    eDefault fallback = HV7131_COLOUR;
    // 0x102 picks the HV7141 default that matches its mode; 0x101 in colour keeps HV7131_COLOUR;
    // anything else is unknown.
    if (type == kTypeHV7141)
        fallback = monochrome ? HV7141_MONOCHROME : HV7141_COLOUR;
    else if (type != kTypeHV7131 || monochrome)
        known = false;
    if (known) {
        KuDataBuffer<unsigned char> record = parser.loadConfiguration(n, defaultRecord(fallback), false);
        // A short record takes the same path as an unknown type and gets the HV7131 colour
        // default, so an HV7141 with a 10-byte record also ends up with that default.
        if (Reader(record).u8(4) >= kShortestHV71x1)
            return record;
    }
    kuLogW << kUnknownFormat << KuLogStream::endLine;
    return defaultRecord(HV7131_COLOUR);
}

KhwTransfer KusbCameraFX2OldConfigs::loadConfiguration(const tCamera& camera, KhwConfigMemParser& parser, uint32_t n,
                                                       bool defaults, const std::set<std::string>& restored)
{
    if (!camera.sensor || !camera.store)
        return KhwTransfer();
    const uint32_t sensorClass = uint32_t(camera.sensor->getSensorClass());
    if (sensorClass != kClassHV71x1 && sensorClass != kClassMT9V403 && sensorClass != kClassSAA7111A)
        return KhwTransfer();
    // The record is read and decoded before the timing sink is detached, so a failing read leaves
    // the sink attached.
    const Fields fields = decode(sensorClass, readRecord(camera, parser, n, sensorClass));

    // SAA7111A conversion keeps the timing sink attached.
    TimingDetached timing(camera, sensorClass != kClassSAA7111A);
    KhwTransfer result = convert(camera, sensorClass, fields, defaults, restored);
    // Reached only when convert returns; if convert throws, the guard's destructor reattaches
    // instead and waits on the transfer itself.
    timing.finish(result);
    return result;
}

KhwTransfer KusbCameraFX2OldConfigs::convert(const tCamera& camera, uint32_t sensorClass, const tFields& f,
                                             bool defaults, const std::set<std::string>& restored)
{
    KuSerializer& store = *camera.store;
    KhwCamSensorInterface& sensor = *camera.sensor;
    KhwTransfer result;

    // Entries shared by several classes. Each lambda captures result by reference, so the calling
    // order fixes the order of the transfers.
    const auto pxc = [&] {
        convertEntry<KhwCamConfigObjects::PxClockConfig>(store, "pxc", defaults, restored, result, [&](auto& r) {
            safely(r.pixelClock, f.pixelClock);
        });
    };
    const auto clut = [&] {
        convertEntry<KipConfigs::CorrectionLUTConfig>(store, "cLut", defaults, restored, result, [&](auto& r) {
            safely(r.gamma, f.gamma);
            setConfigEntrySafely(r.luminance, int(f.luminance));
            safely(r.contrast, f.contrast);
        });
    };
    const auto trg = [&] {
        convertEntry<KhwCamConfigObjects::TriggerConfig>(store, "trg", defaults, restored, result, [&](auto& r) {
            setConfigEntrySafely(r.polarity, static_cast<unsigned long>(f.polarity));
            safely(r.delay, f.delay);
        });
    };
    // withMode is false for SAA7111A, whose layout has no mode field.
    const auto grb = [&](bool withMode) {
        convertEntry<KgrbConfigs::BaseConfig>(store, "grb", defaults, restored, result, [&](auto& r) {
            // a negative index is refused by the range check like any other outside it
            if (!r.sourceFormats.empty())
                setConfigEntrySafely(*r.sourceFormats[0], static_cast<unsigned long>(uint32_t(int32_t(f.format))));
            if (withMode)
                setConfigEntrySafely(r.grabMode, static_cast<unsigned long>(uint32_t(int32_t(f.mode))));
        });
    };

    // Entry order per class: HV71x1 is sensor, pxc, lt, cLut, trg, grb; MT9V403 is pxc, sensor,
    // cLut, trg, grb; SAA7111A is the decoder, then grb without mode.
    switch (sensorClass) {
    case kClassHV71x1:
        convertEntry<KhwHV71x1Configs::SensorConfig>(store, "hv71x1", defaults, restored, result, [&](auto& r) {
            safely(r.exposure, f.exposure);
            setConfigEntrySafely(r.resetLevel, int(f.resetLevel));
            setConfigEntrySafely(r.pixelBias, int(f.pixelBias));
            setConfigEntrySafely(r.gainRed, int(f.gains[0]));
            setConfigEntrySafely(r.gainGreen, int(f.gains[1]));
            setConfigEntrySafely(r.gainBlue, int(f.gains[2]));
            // The sensor width, which is 0 when the size property is missing.
            const int width = valueOf<KuSize<int>>(sensor, uint32_t(PROPID_CAM_SENSOR_SIZE_I), KuSize<int>()).width();
            const int lowest = khwprop::rawMin(r.vblankPixels);
            // The old vblank counts lines and the property counts pixels: 30 lines at width 640
            // give 19200. With width 0, the lowest raw value is used.
            setConfigEntrySafely(r.vblankPixels, std::max(int(f.vblank) * width, lowest));
        });
        pxc();
        convertEntry<KhwCamConfigObjects::LightingConfig>(store, "lt", defaults, restored, result, [&](auto& r) {
            safely(r.intensity, f.illumination);
        });
        clut();
        trg();
        grb(true);
        break;
    case kClassMT9V403:
        pxc();
        convertEntry<KhwMT9V403Configs::SensorConfig>(store, "mt9v403", defaults, restored, result, [&](auto& r) {
            safely(r.exposure, f.exposure);
            setConfigEntrySafely(r.gainRed, int(f.gains[0]));
            setConfigEntrySafely(r.gainGreen, int(f.gains[1]));
            setConfigEntrySafely(r.gainBlue, int(f.gains[2]));
            setConfigEntrySafely(r.hblank, int(f.hblank));
            setConfigEntrySafely(r.vblank, int(f.vblank));
            safely(r.antiBloomingVoltage, f.antiBlooming);
        });
        clut();
        trg();
        grb(true);
        break;
    // loadConfiguration passes only the three classes, so this branch is SAA7111A.
    default: // SAA7111A
        convertEntry<KhwSAA7111AConfigs::OkarConfig>(store, "saa7111", defaults, restored, result, [&](auto& r) {
            setConfigEntrySafely(r.signalSource, static_cast<unsigned long>(f.signalSource));
            setConfigEntrySafely(r.brightness, int(f.brightness));
            setConfigEntrySafely(r.contrast, int(f.decoderContrast));
            setConfigEntrySafely(r.saturation, int(f.saturation));
            setConfigEntrySafely(r.hue, int(f.hue));
        });
        grb(false);
        break;
    }
    return result;
}

// ---- storing

KhwTransfer KusbCameraFX2OldConfigs::storeConfiguration(const tCamera& camera, KhwConfigMemParser& parser, uint32_t n)
{
    // Only the sensor is required; without properties or a store, their fields stay zero.
    if (!camera.sensor)
        return KhwTransfer();
    KhwCamSensorInterface& sensor = *camera.sensor;
    const uint32_t sensorClass = uint32_t(sensor.getSensorClass());
    if (sensorClass != kClassHV71x1 && sensorClass != kClassMT9V403 && sensorClass != kClassSAA7111A)
        return KhwTransfer();

    // Missing properties read as 0.
    const auto integer = [&](uint32_t id) { return valueOf<int>(sensor, id, 0); };
    const auto real = [&](uint32_t id) { return valueOf<float>(sensor, id, 0.0f); };
    Fields f;
    // The casts keep the low byte, so a value of 300 is stored as 44.
    f.resetLevel = uint8_t(integer(uint32_t(PROPID_CAM_RESET_LEVEL_ADJ_I)));
    f.pixelBias = uint8_t(integer(uint32_t(PROPID_CAM_PIXEL_BIAS_ADJ_I)));
    f.exposure = real(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
    f.pixelClock = real(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
    f.hblank = uint8_t(integer(uint32_t(PROPID_CAM_HBLANK_DURATION_I)));
    f.vblank = uint8_t(integer(uint32_t(PROPID_CAM_VBLANK_DURATION_I)));
    f.antiBlooming = real(uint32_t(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F));
    // The enum value keeps only its low byte, which is the index part of the (id << 16) + index
    // form when the index is under 256.
    f.signalSource = uint8_t(valueOf<unsigned long>(sensor, uint32_t(PROPID_CAM_SIGNAL_SOURCE_E), 0ul));
    f.brightness = uint8_t(integer(uint32_t(PROPID_CAM_BRIGHTNESS_I)));
    f.decoderContrast = uint8_t(integer(uint32_t(PROPID_CAM_CONTRAST_I)));
    f.saturation = uint8_t(integer(uint32_t(PROPID_CAM_SATURATION_I)));
    f.hue = int8_t(integer(uint32_t(PROPID_CAM_HUE_I)));
    // A monochrome sensor has one gain, which is stored in all three gain bytes.
    if (isMonochrome(sensor)) {
        const uint8_t gain = uint8_t(integer(uint32_t(PROPID_CAM_GAIN_MONOCHROME_I)));
        f.gains = {gain, gain, gain};
    } else {
        f.gains = {uint8_t(integer(uint32_t(PROPID_CAM_GAIN_RED_I))), uint8_t(integer(uint32_t(PROPID_CAM_GAIN_GREEN_I))),
                   uint8_t(integer(uint32_t(PROPID_CAM_GAIN_BLUE_I)))};
    }
    if (camera.properties) {
        KuPropertyInterface& cam = *camera.properties;
        f.illumination = valueOf<float>(cam, uint32_t(PROPID_CAM_ILLUMINATION_INTENSITY_F), 0.0f);
        // The mask keeps the index, which sits below the id shifted by 16.
        f.polarity = uint32_t(valueOf<unsigned long>(cam, uint32_t(PROPID_CAM_TRIGGER_POLARITY_E), 0ul) & 0xFFFF);
        f.delay = valueOf<float>(cam, uint32_t(PROPID_CAM_TRIGGER_DELAY_F), 0.0f);
    }
    if (camera.store) {
        if (KuSerializable* entry = camera.store->find("cLut")) {
            const auto lut = entry->getValue(0).get<KipConfigs::CorrectionLUTConfig>();
            // Raw values of the correction LUT entry's properties, the same ones convert writes
            // back on load.
            f.gamma = khwprop::raw(lut.gamma);
            f.luminance = int16_t(khwprop::raw(lut.luminance));
            f.contrast = khwprop::raw(lut.contrast);
        }
        if (KuSerializable* entry = camera.store->find("grb")) {
            const auto grb = entry->getValue(0).get<KgrbConfigs::BaseConfig>();
            if (!grb.sourceFormats.empty())
                f.format = int16_t(khwprop::raw(*grb.sourceFormats[0]) & 0xFFFF);
            f.mode = int16_t(khwprop::raw(grb.grabMode) & 0xFFFF);
        }
    }

    // The same default supplies the record's type word and is also passed to the parser.
    const KuDataBuffer<unsigned char> defaults = defaultRecord(writerDefault(sensorClass));
    // Bytes 4 to 7 hold the class's length, written by encode.
    KuDataBuffer<unsigned char> record = encode(sensorClass, f);
    // the record's type is the default's
    std::memcpy(record.getPtr(), defaults.getConstPtr(), 4);
    return parser.storeConfiguration(n, record, defaults);
}
