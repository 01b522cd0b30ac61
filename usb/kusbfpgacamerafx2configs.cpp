// KusbFpgaCameraFX2: the stored configurations: which sensor records take part, the start-up speed
// in the boot EEPROM, the master properties after a load, and the compact old-style record that
// the three-port camera keeps in its file "OLD" for older software.
#include "usb/kusbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwmc24lcxx.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwhv71x1.h"
#include "usb/kusbfpgacamerafx2encodings.h"

using Enc = KusbFpgaCameraFX2Encodings;
using namespace khwprop;

namespace {

// Byte of the boot EEPROM that the phase-1 store of index 1 writes: 0 for high speed, 1 otherwise,
// the reverse of the property.
constexpr uint32_t kStartupSpeedEepromByte = 5;
// Name of the memory file whose presence turns on the old-style store for the WQZ kind and the
// old-style load for product 0x00F2.
const char* const kOldFile = "OLD";
// Serializer key of the lighting record; when loadedKeys holds it, loadOldStyleConfig leaves
// lighting alone.
const char* const kLightingKey = "lt";

// The value of an integer property of the sensor, 0 without sensor or property.
int sensorInt(const std::shared_ptr<KhwCamSensorInterface>& sensor, uint32_t id)
{
    if (!sensor)
        return 0;
    const KuPropertyReference property = sensor->getPropertyReference(id);
    // A sensor lacking the property also gives 0, which the old-style store keeps as that port
    // field.
    return property.isValid() ? property.get<int>() : 0;
}

// The property with a new default, every other attribute kept.
template <class P>
void setDefault(P& property, typename P::tValue value)
{
    using R = Raw<typename P::tValue>;
    // setData takes the current value first and the new default second; min, max, step and
    // writability are read back and passed unchanged, so only the default moves.
    property.setData(R::value(property), value, R::min(property), R::max(property), R::step(property),
                     R::writable(property));
}

} // namespace

// Converts the value to the property's type, range-checks it and sets it; an out-of-range value is
// logged with the property's description and replaced by the property's default.
template <class P, class T>
void KusbFpgaCameraFX2::setConfigEntrySafely(P& property, const T& value)
{
    using V = typename P::tValue;
    V v = static_cast<V>(value);
    // For unsigned long properties the property's ID is added in bits 16 and up before the check:
    // value 5 for ID 0x12 becomes 0x120005.
    if constexpr (std::is_same_v<V, unsigned long>)
        v = V(v + (static_cast<unsigned long>(P::ID) << 16));
    // The negated form also sends a NaN float, which fails both comparisons, to the default.
    if (!(v >= rawMin(property) && v <= rawMax(property))) {
        kuLogW.printf("setConfigEntrySafely: property \"%s\" out of range, using defaults", static_cast<KuBasePropertyImpl&>(property).getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION).template get<const char*>());
        v = rawDefault(property);
    }
    property.setValue(v);
}

// Enables a port's sensor record only when the port was found (ports past m_portFound count as not
// found); ports without a sensor are skipped, and the loop stops at the shorter of m_ports and
// m_portConfigNames.
void KusbFpgaCameraFX2::markSensorRecords(KuSerializer& serializer)
{
    for (size_t i = 0; i < m_ports.size() && i < m_portConfigNames.size(); ++i) {
        if (!m_ports[i].sensor)
            continue;
        const std::string& prefix = m_portConfigNames[i];
        // Key is '<prefix>/<config name>', or the bare name for an empty prefix: prefix 'p1' and
        // name 'hv71x1' give 'p1/hv71x1'.
        const std::string key = prefix + (prefix.empty() ? "" : "/") + m_ports[i].sensor->getrConfigObject().getName();
        serializer.setEnabled(key, i < m_portFound.size() && m_portFound[i]);
    }
}

// ---- store

KuVariant KusbFpgaCameraFX2::onCallback(const KhwConfigStoreCallback& record)
{
    KhwConfigStoreCallbackParamsData& params = record.params();
    KhwTransfer result;
    KhwMemFileSystem* fileSystem = m_device.getMemFileSystem();
    // Phase 1: the start-up speed goes to the boot EEPROM only at index 1 and when the camera
    // keeps it there; the memory file system is flushed for every index before the base class
    // runs.
    if (params.phase == 1) {
        if (params.index == 1 && m_startupSpeedInBootEeprom)
            writeBootEepromByte(kStartupSpeedEepromByte, raw(tFpgaConfigObject::getrConfig(0).startupHighSpeed) ? 0 : 1,
                                "USB start-up speed");
        if (fileSystem)
            result += fileSystem->flush();
        result.appendVariant(KusbBaseCameraFX2::onCallback(record));
        return KuVariant(result);
    }

    // For the WQZ kind with an OLD file, indexes 0 and 1 are stored as old-style records in OLD
    // instead of the normal path; higher indexes go on below.
    if (m_cameraKind == KIND_WQZ && fileSystem && fileSystem->fileExists(kOldFile) && params.index <= 1) {
        KhwMemFile old = fileSystem->openFile(kOldFile, KhwMemFileSystem::OPEN_EXISTING);
        // Storing index 0 first refills OLD with kOldSize zero bytes and deletes any cfg1 file;
        // index 1 writes into OLD as it stands.
        if (params.index == 0) {
            old->setData(KuMemChunk(KuDataBuffer<unsigned char>(KhwMemFileSystem::kOldSize, static_cast<unsigned char>(0)), 0));
            if (fileSystem->fileExists("cfg1"))
                fileSystem->deleteFile("cfg1");
        }
        Enc::tOldStyleRecord oldRecord;
        oldRecord.illuminationLevel = m_illuminationLevel;
        oldRecord.exposureMs = raw(m_masterExposureProperty);
        // Only as many ports as both the record and m_ports hold; each field is the sensor's
        // integer property cut to 8 bits (a gain of 300 is stored as 44), 0 without a sensor.
        for (size_t i = 0; i < oldRecord.ports.size() && i < m_ports.size(); ++i) {
            const std::shared_ptr<KhwCamSensorInterface>& sensor = m_ports[i].sensor;
            oldRecord.ports[i] = {uint8_t(sensorInt(sensor, uint32_t(PROPID_CAM_RESET_LEVEL_ADJ_I))),
                                  uint8_t(sensorInt(sensor, uint32_t(PROPID_CAM_GAIN_RED_I))),
                                  uint8_t(sensorInt(sensor, uint32_t(PROPID_CAM_GAIN_GREEN_I))),
                                  uint8_t(sensorInt(sensor, uint32_t(PROPID_CAM_GAIN_BLUE_I))),
                                  uint8_t(sensorInt(sensor, uint32_t(PROPID_CAM_PIXEL_BIAS_ADJ_I)))};
        }
        kuLogI.printf("KusbFpgaCameraFX2: storing old style config %d", int(params.index));
        result += Enc::storeOldStyleRecord(*old, params.index, oldRecord);
        // Only this path clears params.proceed and skips the base callback.
        params.proceed = false;
        return KuVariant(result);
    }

    markSensorRecords(params.serializer);
    // Only the records of the configuration's own directory go (the camera's other files stay as
    // they are), in the commit that writes the new ones: a cut leaves the old slot or the new.
    params.emptySlot = true;
    result.appendVariant(KusbBaseCameraFX2::onCallback(record));
    return KuVariant(result);
}

// ---- load

KhwTransfer KusbFpgaCameraFX2::loadOldStyleConfig(uint32_t n, bool defaults, const std::set<std::string>& loadedKeys)
{
    // Applies old-style record n from OLD to the lighting and HV71x1 configurations; without a
    // memory file system, or when record n cannot be read, an empty transfer comes back and
    // nothing changes.
    KhwTransfer result;
    KhwMemFileSystem* fileSystem = m_device.getMemFileSystem();
    if (!fileSystem)
        return result;
    KhwMemFile old = fileSystem->openFile(kOldFile, KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
    Enc::tOldStyleRecord oldRecord;
    if (!Enc::readOldStyleRecord(*old, n, oldRecord))
        return result;
    // mode is the copy written (1 when loading as defaults); copy is the copy read as the base,
    // INITIAL for defaults and DEFAULTS otherwise, and supplies every field the record does not
    // set.
    const uint32_t mode = defaults ? 1 : 0;
    const uint32_t copy = mode != 0 ? KhwCamConfigs::INITIAL : KhwCamConfigs::DEFAULTS;

    // A lighting record the serializer already loaded wins over the old one.
    if (!loadedKeys.count(kLightingKey)) {
        KhwCamConfigObjects::LightingConfig lighting = getrLightingConfig(copy);
        double intensity = Enc::illuminationIntensity(oldRecord.illuminationLevel);
        // Product 0x00F2 at hardware revision 101 always gets intensity 1.0, whatever level the
        // record holds.
        if (getDeviceKey().getProductId() == 0x00F2 && getHardwareRevision() == 101)
            intensity = 1.0;
        setConfigEntrySafely(lighting.intensity, float(intensity));
        result.appendVariant(tLightingObject::setValue(mode, lighting));
    }
    // A port takes the record only when found, not already loaded under '<prefix>/hv71x1', and
    // fitted with an HV71x1 sensor; other ports keep their values.
    for (size_t i = 0; i < m_ports.size() && i < oldRecord.ports.size(); ++i) {
        if (i >= m_portFound.size() || !m_portFound[i])
            continue;
        const std::string& prefix = m_portConfigNames[i];
        if (loadedKeys.count(prefix + (prefix.empty() ? "" : "/") + "hv71x1"))
            continue;
        auto* sensor = dynamic_cast<KhwHV71x1*>(m_ports[i].sensor.get());
        if (!sensor)
            continue;
        KhwHV71x1::tConfig config = sensor->getrConfig(copy);
        const Enc::tOldStylePort& port = oldRecord.ports[i];
        // The record's single exposure goes to every port; the five 8-bit fields come back as
        // ints, each range-checked against the sensor's limits.
        setConfigEntrySafely(config.exposure, oldRecord.exposureMs);
        setConfigEntrySafely(config.resetLevel, int(port.resetLevel));
        setConfigEntrySafely(config.pixelBias, int(port.pixelBias));
        setConfigEntrySafely(config.gainRed, int(port.gainRed));
        setConfigEntrySafely(config.gainGreen, int(port.gainGreen));
        setConfigEntrySafely(config.gainBlue, int(port.gainBlue));
        result.appendVariant(sensor->setValue(mode, config));
    }
    return result;
}

KuVariant KusbFpgaCameraFX2::onCallback(const KhwConfigLoadCallback& record)
{
    KhwConfigLoadCallbackParamsData& params = record.params();
    KhwTransfer result;
    KhwMemFileSystem* fileSystem = m_device.getMemFileSystem();
    const bool oldPresent = getDeviceKey().getProductId() == 0x00F2 && fileSystem && fileSystem->fileExists(kOldFile);
    const bool mastersPublished = getPropertyReference(uint32_t(PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F)).isValid();
    // Sensor of the first found port, null when m_firstFoundPort is -1 or past m_ports.
    const std::shared_ptr<KhwCamSensorInterface> first =
        m_firstFoundPort >= 0 && size_t(m_firstFoundPort) < m_ports.size() ? m_ports[m_firstFoundPort].sensor : nullptr;

    switch (params.phase) {
    case 0:
        markSensorRecords(params.serializer);
        break;
    case 1:
        // Phase 1 of a non-zero index loads old record 0; phase 3 then loads index 0 or 1's own
        // record, so index 1 gets record 0 overlaid by record 1, and index 2 or more only record
        // 0.
        if (oldPresent && params.index != 0)
            result += loadOldStyleConfig(0, params.defaults, params.loadedKeys);
        // Phase 1 only moves the masters' defaults: exposure takes the first sensor's current
        // value, the blanks take the first sensor's defaults.
        if (mastersPublished && first) {
            const KuPropertyReference exposure = first->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
            const KuPropertyReference hblank = first->getPropertyReference(uint32_t(PROPID_CAM_HBLANK_DURATION_I));
            const KuPropertyReference vblank = first->getPropertyReference(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
            if (exposure.isValid())
                setDefault(m_masterExposureProperty, exposure.get<float>());
            if (hblank.isValid())
                setDefault(m_masterHBlankProperty, hblank.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<int>());
            if (vblank.isValid())
                setDefault(m_masterVBlankProperty, vblank.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<int>());
        }
        // For WQZ, the copy selected by mode is rewritten on every HV71x1 port, whether or not the
        // port was found.
        if (m_cameraKind == KIND_WQZ) {
            const uint32_t design = uint32_t(raw(m_fpgaDesignProperty));
            const uint32_t mode = params.defaults ? 1 : 0;
            for (const tSensorPort& port : m_ports) {
                auto* sensor = dynamic_cast<KhwHV71x1*>(port.sensor.get());
                if (!sensor)
                    continue;
                KhwHV71x1::tConfig config = sensor->getrConfig(mode);
                if (params.defaults) {
                    // Applied as defaults, the record's values become the defaults. The defaults
                    // copy holds the defaults in force as its fields' defaults; its values are
                    // the factory's (an exposure of -1: "what the chip holds"), which no default
                    // may take.
                    const auto valueIsDefault = [](auto& field) { field.setValue(field.getDefault()); };
                    valueIsDefault(config.exposure);
                    valueIsDefault(config.resetLevel);
                    valueIsDefault(config.pixelBias);
                    valueIsDefault(config.gainRed);
                    valueIsDefault(config.gainGreen);
                    valueIsDefault(config.gainBlue);
                    valueIsDefault(config.hblank);
                    valueIsDefault(config.vblankPixels);
                }
                // The fixed-marker design forces 3 blank pixels, the blob-marker design ten times
                // the sensor-size property (size 2 gives 20, 0 without the property); other
                // designs keep the value.
                if (design == DESIGN_FIXED_MARKER_TRACKING)
                    config.vblankPixels.setValue(3);
                else if (design == DESIGN_BLOB_MARKER_TRACKING)
                    config.vblankPixels.setValue(10 * sensorInt(port.sensor, uint32_t(PROPID_CAM_SENSOR_SIZE_I)));
                result.appendVariant(sensor->setValue(mode, config));
            }
        }
        break;
    case 3:
        if (oldPresent && params.index <= 1)
            result += loadOldStyleConfig(params.index, params.defaults, params.loadedKeys);
        if (mastersPublished && first) {
            const KuPropertyReference exposure = first->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
            const KuPropertyReference hblank = first->getPropertyReference(uint32_t(PROPID_CAM_HBLANK_DURATION_I));
            const KuPropertyReference vblank = first->getPropertyReference(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
            // Phase 3 sets the masters' values from the first sensor's current values, clipped to
            // the masters' ranges.
            if (exposure.isValid())
                result.appendVariant(m_masterExposureProperty.setClippedValue(exposure.get<float>()));
            if (hblank.isValid())
                result.appendVariant(m_masterHBlankProperty.setClippedValue(hblank.get<int>()));
            if (vblank.isValid())
                result.appendVariant(m_masterVBlankProperty.setClippedValue(vblank.get<int>()));
        }
        break;
    default:
        break;
    }
    // The base callback runs after every phase, the unhandled ones included.
    result.appendVariant(KusbBaseCameraFX2::onCallback(record));
    return KuVariant(result);
}
