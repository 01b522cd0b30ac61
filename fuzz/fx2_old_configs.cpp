// Arbitrary "OLD" bytes, sensor class and record number into the conversion of old FX2 camera
// configuration records: every field ends as a value its property accepts or the property's
// default, nothing is read outside the record, no exception leaves, nothing is logged above W.
// Input: one byte sensor class (modulo 3) and monochrome bit, one byte record number (modulo 4),
// one byte defaults flag, the rest is the file "OLD".
#include "foundation/log/kulog.h"
#include "foundation/records/kuserializableobject.h"
#include "foundation/records/kuserializer.h"
#include "fuzz/fuzzinput.h"
#include "grabber/cameras/kusbcamerafx2oldconfigs.h"
#include "grabber/kgrbconfigs.h"
#include "hardware/khwcamconfigs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwconfigmemparser.h"
#include "hardware/khwdatabuffermemory.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwhv71x1configs.h"
#include "hardware/sensors/khwmt9v403configs.h"
#include "hardware/sensors/khwsaa7111aconfigs.h"
#include "image/correction/kipcorrectionlutconfigs.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Ends the run with std::abort so the fuzzer records any failed check as a crash.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// A sensor of a class and type with the two properties the conversion reads.
class FakeSensor : public KhwCamSensorInterface
{
public:
    // The sensor size is fixed at 640 by 480. The destructor removes both properties in the
    // reverse order of addProperty.
    FakeSensor(uint32_t sensorClass, uint32_t type, bool monochrome)
        : m_class(sensorClass), m_type(type), m_monochrome(monochrome), m_size(KuSize<int>(640, 480))
    {
        addProperty(&m_monochrome);
        addProperty(&m_size);
    }
    ~FakeSensor() override
    {
        removeProperty(&m_size);
        removeProperty(&m_monochrome);
    }
    khw::eCamSensor getSensorClass() override { return khw::eCamSensor(m_class); }
    khw::eCamSensor getSensorType() override { return khw::eCamSensor(m_type); }
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    // Aborts if called, so any use of the sensor's own config object during the conversion shows
    // up as a finding.
    KuSerializable& getrConfigObject() override { std::abort(); }
    int getBitsPerPixel() override { return 8; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

private:
    uint32_t m_class;
    uint32_t m_type;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochrome;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_size;
};

// Wraps a record under its type's serializableName so that the serializer store can hold it next
// to the other entries.
template <class T>
struct Entry : KuSerializableObject<T>
{
    explicit Entry(const T& record) : KuSerializableObject<T>(T::serializableName(), record) {}
};

// The value is one the property accepts, or its default.
template <class P>
void requireAccepted(P& property)
{
    using R = typename P::tValue;
    // The raw value passes if the typed part's checkValue accepts it, or if it equals the
    // property's default; any other value aborts.
    typename P::tTypedPart& typed = property;
    const R value = khwprop::Raw<R>::value(property);
    require(typed.checkValue(value) || value == khwprop::Raw<R>::defaultValue(property));
}

// Set by the log listener whenever a record above KULOG_WARNING arrives. It is reset before each
// conversion and checked right after it.
std::atomic<bool> g_aboveWarning{false};

// Only levels above KULOG_WARNING count; warnings and less severe records are ignored.
void listen(const KuLogRecordHeader* record, void*)
{
    if (record->level > KULOG_WARNING)
        g_aboveWarning = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process. Logging is initialised with every output at KULOG_OFF, and the
    // listener is added at KULOG_DEBUG so that every record reaches listen. The handle is static,
    // so the listener stays registered across runs.
    static const int listening = [] {
        static KuLogListenerHandle handle;
        KuLog::instance().init("", KULOG_OFF, KULOG_OFF, KULOG_OFF, false, "", "fuzz");
        KuLog::instance().addListener(handle, &listen, KULOG_DEBUG, nullptr);
        return 0;
    }();
    (void)listening;

    FuzzInput input(data, size);
    // The low seven bits pick the class modulo 3, and the top bit sets monochrome. Bit 6 also
    // picks the type for class 0x100. For example, selector 0xC1 gives 0x41 = 65, and 65 % 3 = 2,
    // so class 0x200, monochrome, type 0x201.
    const uint8_t selector = input.byte();
    static constexpr uint32_t kClasses[] = {0x100, 0x300, 0x200};
    const uint32_t sensorClass = kClasses[(selector & 0x7F) % 3];
    const bool monochrome = (selector & 0x80) != 0;
    const uint32_t type = sensorClass == 0x100 ? (selector & 0x40 ? 0x102 : 0x101) : sensorClass + 1;
    // On empty input, FuzzInput returns 0 for every field, so the run uses class 0x100 and record
    // 0 without defaults.
    const uint32_t n = input.byte() % 4;
    const bool defaults = (input.byte() & 1) != 0;
    // Every byte after the three choice bytes becomes the "OLD" file, possibly of length zero.
    KuDataBuffer<unsigned char> old(uint32_t(input.left()), input.rest());

    FakeSensor sensor(sensorClass, type, monochrome);
    Entry<KhwHV71x1Configs::SensorConfig> hv(KhwHV71x1Configs::factoryConfigHV7131());
    Entry<KhwMT9V403Configs::SensorConfig> mt(KhwMT9V403Configs::factoryConfigColour());
    Entry<KhwSAA7111AConfigs::OkarConfig> saa(KhwSAA7111AConfigs::factoryConfig());
    Entry<KhwCamConfigObjects::PxClockConfig> pxc{KhwCamConfigObjects::PxClockConfig()};
    Entry<KhwCamConfigObjects::LightingConfig> lt{KhwCamConfigObjects::LightingConfig()};
    Entry<KhwCamConfigObjects::TriggerConfig> trg{KhwCamConfigObjects::TriggerConfig()};
    Entry<KipConfigs::CorrectionLUTConfig> lut(KipConfigs::defaultCorrectionLUTConfig());
    // One source format is created so that sourceFormats.at(0) exists when the result is checked.
    KgrbConfigs::BaseConfig base = KgrbConfigs::BaseConfig::prototype();
    base.resizeSourceFormats(1);
    Entry<KgrbConfigs::BaseConfig> grb(base);
    KuSerializer store;
    // Every entry goes into one store, whatever the sensor class; the conversion reaches the
    // records through camera.store.
    for (KuSerializable* entry : std::initializer_list<KuSerializable*>{&hv, &mt, &saa, &pxc, &lt, &trg, &lut, &grb})
        store.add(entry, "");

    KusbCameraFX2OldConfigs::tCamera camera;
    camera.sensor = &sensor;
    camera.store = &store;
    KhwDataBufferMemory memory(old);
    // The parser reads the "OLD" bytes from offset 0.
    KhwConfigMemParser parser(&memory, 0);
    g_aboveWarning = false;
    // Any exception leaving the conversion aborts, whatever its type.
    try {
        KusbCameraFX2OldConfigs().loadConfiguration(camera, parser, n, defaults, {});
    } catch (...) {
        std::abort();
    }
    require(!g_aboveWarning);

    // the entries of the sensor's class, each written field
    const uint32_t which = defaults ? 1 : 0;
    // Records are read back at index 1 when the defaults flag was set, otherwise at index 0.
    auto& record = grb.getrConfig(which);
    requireAccepted(*record.sourceFormats.at(0));
    // Class 0x200 checks only the base record's source format and its own five fields, then
    // returns. The grab mode, clock, trigger and LUT checks below apply only to the other two
    // classes.
    if (sensorClass == 0x200) {
        auto& s = saa.getrConfig(which);
        requireAccepted(s.signalSource);
        requireAccepted(s.brightness);
        requireAccepted(s.contrast);
        requireAccepted(s.saturation);
        requireAccepted(s.hue);
        return 0;
    }
    requireAccepted(record.grabMode);
    requireAccepted(pxc.getrConfig(which).pixelClock);
    requireAccepted(trg.getrConfig(which).polarity);
    requireAccepted(trg.getrConfig(which).delay);
    auto& l = lut.getrConfig(which);
    requireAccepted(l.gamma);
    requireAccepted(l.luminance);
    requireAccepted(l.contrast);
    // Class 0x100 checks the HV71x1 fields plus the lighting intensity. Class 0x300 falls to the
    // MT9V403 fields instead.
    if (sensorClass == 0x100) {
        auto& h = hv.getrConfig(which);
        requireAccepted(h.exposure);
        requireAccepted(h.resetLevel);
        requireAccepted(h.pixelBias);
        requireAccepted(h.gainRed);
        requireAccepted(h.gainGreen);
        requireAccepted(h.gainBlue);
        requireAccepted(h.vblankPixels);
        requireAccepted(lt.getrConfig(which).intensity);
    } else {
        auto& m = mt.getrConfig(which);
        requireAccepted(m.exposure);
        requireAccepted(m.gainRed);
        requireAccepted(m.gainGreen);
        requireAccepted(m.gainBlue);
        requireAccepted(m.hblank);
        requireAccepted(m.vblank);
        requireAccepted(m.antiBloomingVoltage);
    }
    return 0;
}
