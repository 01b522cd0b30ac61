// KgrbCameraFX2: construction, properties, start, trigger and the configuration bridges to "OLD".
#include "grabber/cameras/kgrbcamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/records/kuserializer.h"
#include "foundation/core/kusystem.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwconfigmemparser.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"

namespace {

const char* const kOldFile = "OLD";
constexpr uint16_t kProductDefaultFormat3 = 0x0CC1;
constexpr unsigned long kFormatIndex3 = 0x30000003ul;
// The high-dynamic-mode properties the 0x0C03/0x0B03 models do not have.
constexpr uint32_t kHighDynamicFirst = 0x1050;
constexpr uint32_t kHighDynamicCount = 15;
constexpr uint32_t kClassVideoDecoder = 0x200;
constexpr uint32_t kClassMT9V403 = 0x300;
constexpr uint32_t kTypeMT9M001 = 0x402;
constexpr int kOldMT9V403Board = 300;

// The default attribute of a property, written without any notification.
template <class T>
struct DefaultField : KuPropertyData<T>
{
    // Forms a pointer to the inherited protected m_default through the derived struct, which the
    // language allows, and applies it to a plain KuPropertyData, so the default changes without
    // any setter or notification running.
    static T& of(KuPropertyData<T>& d) { return d.*(&DefaultField::m_default); }
};

} // namespace

KgrbCameraFX2::KgrbCameraFX2(const std::string& name, KusbCameraFX2* camera, int64_t (*clock)())
    : KgrbBaseCamera(name, camera, camera), m_camera(camera), m_clock(clock), m_counterBuffer(COUNTER_BYTES, static_cast<unsigned char>(0)),
      m_timingBuffer(TIMING_BYTES, static_cast<unsigned char>(0)), m_jitter(0.0f),
      m_button(PROPID_BQT4RU_BUTTON_INACTIVE, PROPID_BQT4RU_BUTTON_INACTIVE, PROPID_BQT4RU_BUTTON_INACTIVE,
               PROPID_BQT4RU_BUTTON_LONG_CLICK, 1ul, true),
      m_threshold(1000.0f, 1000.0f, 100.0f, 5000.0f, 100.0f, true)
{
    // Both the keep-alive and the button periods count from construction; now() reads the injected
    // clock, or the performance counter when none was given.
    m_keepAliveStart = now();
    m_buttonStart = m_keepAliveStart;
    m_variableLengthImages = camera->hasVsyncPackets();
    KhwConfigManager& manager = camera->getConfigManager();
    // The grabber becomes a sink of the camera's load and store callbacks; the destructor
    // unregisters both.
    manager.KhwConfigManager::tLoadSource::connect(this, 1);
    manager.KhwConfigManager::tStoreSource::connect(this, 1);

    const uint16_t product = getProductId();
    // These two models hide the fifteen high-dynamic-mode properties starting at 0x1050 from the
    // sensor view.
    if (product == 0x0C03 || product == 0x0B03)
        getSensorFilter().setAllowed(kHighDynamicFirst, false, kHighDynamicCount);
    // Only the push-button product publishes the button and threshold properties, and its button
    // timer restarts once they are added.
    if (product == PRODUCT_PUSH_BUTTON) {
        addProperty(&m_button);
        addProperty(&m_threshold);
        addProperty(&m_buttonInactive);
        addProperty(&m_buttonShort);
        addProperty(&m_buttonLong);
        m_buttonStart = now();
    }
    if (product == PRODUCT_SCAN_MOUSE)
        m_keepAliveStart = now();
}

KgrbCameraFX2::~KgrbCameraFX2()
{
    // The configuration records are removed first, while the camera's configuration manager can
    // still be reached, and only then are the sinks detached.
    removeConfigRecords("KgrbCameraFX2::~KgrbCameraFX2");
    KhwConfigManager& manager = m_camera->getConfigManager();
    manager.KhwConfigManager::tLoadSource::unregisterSink(this);
    manager.KhwConfigManager::tStoreSource::unregisterSink(this);
}

int64_t KgrbCameraFX2::now() const
{
    return m_clock ? m_clock() : kuPerformanceCounter();
}

double KgrbCameraFX2::msSince(int64_t since) const
{
    // Converts ticks to milliseconds; at 10,000,000 ticks per second, a gap of 5,000,000 ticks
    // gives 500 ms, the keep-alive period.
    return double(now() - since) * 1000.0 / double(kuPerformanceFrequency());
}

bool KgrbCameraFX2::feature(uint32_t bit) const
{
    // the camera keeps "/feat" bits 5 and 6; a shorter record reads them as false
    return bit == 5 ? m_camera->isExternalSensor() : bit == 6 ? m_camera->isBinningSupported() : false;
}

float KgrbCameraFX2::getJitter() const
{
    return khwprop::raw(m_jitter);
}

// ---- properties

void KgrbCameraFX2::exposeSensorProperties()
{
    KgrbSensorData& port = getSensorData(0);
    const uint32_t sensorClass = m_grabInterface->getSensorClass(0);
    KhwCamSensorInterface* s = sensor();
    const bool monochrome = s && s->hasProperty(PROPID_CAM_MONOCHROME_MODE_B) && s->getValue<PROPID_CAM_MONOCHROME_MODE_B>();
    // A video decoder stores no LUT record. The LUT3 record is stored for a colour sensor that
    // also has the LUT record, and for an MT9M001 sensor in every case; a monochrome non-decoder
    // sensor of another type stores the LUT record but not LUT3.
    port.m_storesLutRecord = sensorClass != kClassVideoDecoder;
    port.m_storesLut3Record = (port.m_storesLutRecord && !monochrome) ||
                              (s && uint32_t(s->getSensorType()) == kTypeMT9M001);
    // The jitter property is published only when the camera supports synchronized free run, and
    // the base publication runs last, as the base class requires.
    if (m_grabInterface->isSynchronizedFreeRunSupported())
        addProperty(&m_jitter);
    KgrbBaseCamera::exposeSensorProperties();
}

void KgrbCameraFX2::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    // A change of grabbing mode clears the jitter through the data-level setter before the base
    // class applies the mode.
    if (id == PROPID_GRAB_MODE_E)
        m_jitter.KuPropertyData<float>::setValue(0.0f);
    KgrbBaseCamera::onPropertySet(id, previous, changed, result);
}

// ---- acquisition

void KgrbCameraFX2::start()
{
    KhwCamSensorInterface* s = sensor();
    // On MT9V403 boards with a hardware revision below 300, the two low grab flags are cleared,
    // and bit 0 is set again only when the sensor reads out in a snapshot mode.
    if (m_grabInterface->getSensorClass(0) == kClassMT9V403 && int(m_camera->getHardwareRevision()) < kOldMT9V403Board) {
        m_grabFlags &= ~3u;
        if (s && s->hasProperty(PROPID_CAM_READOUT_MODE_E)) {
            const unsigned long mode = s->getValue<PROPID_CAM_READOUT_MODE_E>();
            if (mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED || mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS)
                m_grabFlags |= 1u;
        }
    }
    // Each start begins with zero jitter.
    m_jitter.KuPropertyData<float>::setValue(0.0f);
    KgrbBase::start();
}

KhwTransfer KgrbCameraFX2::softTriggerTransfer()
{
    if (!isRunning())
        return KhwTransfer();
    return m_camera->softTrigger();
}

void KgrbCameraFX2::softTrigger()
{
    // The returned transfer is dropped, so nothing waits for the trigger.
    softTriggerTransfer();
}

bool KgrbCameraFX2::takeTransferStatistics(uint64_t& time, uint32_t& caught, uint32_t& skipped)
{
    // A statistics time of zero means no report has arrived yet; a successful take keeps the time
    // but clears both sums.
    if (m_statisticsTime == 0)
        return false;
    time = m_statisticsTime;
    caught = m_caughtSum;
    skipped = m_skippedSum;
    m_caughtSum = 0;
    m_skippedSum = 0;
    return true;
}

// ---- configurations

KhwConfigManagerInterface* KgrbCameraFX2::getConfigManager() const
{
    return &m_camera->getConfigManager();
}

KuSerializer* KgrbCameraFX2::getConfigStore()
{
    return &m_camera->getConfigManager().getSerializer();
}

KhwMemFileSystem* KgrbCameraFX2::memoryFileSystem() const
{
    return m_camera->getDevice().getMemFileSystem();
}

KhwTransfer KgrbCameraFX2::storeOld(uint32_t index)
{
    KhwMemFileSystem* fs = memoryFileSystem();
    KhwTransfer result;
    if (!fs)
        return result;
    // Only configurations 0 and 1 are written into an existing "OLD"; the file system is flushed
    // even when nothing was written.
    if (fs->fileExists(kOldFile) && index < 2) {
        KhwMemFile old = fs->openFile(kOldFile, KhwMemFileSystem::OPEN_EXISTING | KhwMemFileSystem::CREATE);
        KhwConfigMemParser parser(&*old, 0);
        result += m_oldConfigs.storeConfiguration(KusbCameraFX2OldConfigs::viewOf(*m_camera, *getConfigStore()), parser,
                                                  index);
    }
    result += fs->flush();
    return result;
}

KhwTransfer KgrbCameraFX2::loadOld(KuSerializer& store, uint32_t n, bool defaults, const std::set<std::string>& restored)
{
    KhwMemFileSystem* fs = memoryFileSystem();
    // With no file system or no "OLD" file, nothing loads and an empty transfer comes back.
    if (!fs || !fs->fileExists(kOldFile))
        return KhwTransfer();
    KhwMemFile old = fs->openFile(kOldFile, KhwMemFileSystem::OPEN_EXISTING);
    KhwConfigMemParser parser(&*old, 0);
    return m_oldConfigs.loadConfiguration(KusbCameraFX2OldConfigs::viewOf(*m_camera, store), parser, n, defaults,
                                          restored);
}

KuVariant KgrbCameraFX2::onCallback(const KhwConfigStoreCallback& record)
{
    const KhwConfigStoreCallbackParamsData& params = record.params();
    KhwTransfer result;
    // Of the store phases, only phase 1 writes to "OLD".
    if (params.phase == 1)
        result = storeOld(params.index);
    return KuVariant(result);
}

KuVariant KgrbCameraFX2::onCallback(const KhwConfigLoadCallback& record)
{
    KhwConfigLoadCallbackParamsData& params = record.params();
    KhwTransfer result;
    switch (params.phase) {
    case 0:
        // In phase 0, on product 0x0CC1, the first source format of base configuration 2 gets a
        // new default silently; an empty format list is left alone.
        if (getProductId() == kProductDefaultFormat3) {
            KgrbConfigs::BaseConfig& templ = getBaseConfig(2);
            if (!templ.sourceFormats.empty())
                DefaultField<unsigned long>::of(*templ.sourceFormats[0]) = kFormatIndex3;
        }
        break;
    case 1:
        // Phase 1 loads record 0 from "OLD" for every nonzero index, and phase 3 loads the record
        // matching index 0 or 1; all other phases do nothing.
        if (params.index != 0)
            result = loadOld(params.serializer, 0, params.defaults, params.loadedKeys);
        break;
    case 3:
        if (params.index < 2)
            result = loadOld(params.serializer, params.index, params.defaults, params.loadedKeys);
        break;
    default:
        break;
    }
    return KuVariant(result);
}
