/*
 * Two classes work together here. The commons object is shared by the image-processing plug-ins of
 * all ports: it owns the settings-mode switch and the DPM settings object, and it hooks
 * configuration loads. Each plug-in runs defective-pixel management on its port's images and, on
 * MT9V022-class sensors, copies an earlier row over the last one. Toggling settings mode on port 0
 * either reads the settings from an INI file and publishes them, or writes them back and withdraws
 * them. Each port's DPM record sits in the grabber's config store under resultPrefix; loads
 * restore only its enable flag.
 */
#include "grabber/plugins/kgrbimageprocessingplugin.h"

#include "foundation/files/kubasefilesystem.h"
#include "foundation/files/kufile.h"
#include "foundation/files/kuinireader.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropids.h"
#include "foundation/properties/kupublicpropertyprovider.h"
#include "foundation/records/kuserializer.h"
#include "grabber/kgrbdevice.h"
#include "hardware/khwcamsensorinterface.h"
#include "grabber/plugins/kgrbpluginsupport.h"

#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

constexpr unsigned long THIRD_DEVICE_TYPE = 0x10450002ul;
// The defective-pixel state shown only in the settings mode: the status and the 14 ids after it.
constexpr uint32_t FIRST_HIDDEN = PROPID_IMAGEPROC_DPM_STATUS_E;
constexpr uint32_t HIDDEN_COUNT = 15;

} // namespace

// ---------------------------------------------------------------------------------------------
// KgrbImageProcessingPluginCommons

KgrbImageProcessingPluginCommons::KgrbImageProcessingPluginCommons(KgrbDevice* device,
                                                                   KuPublicPropertyProvider* pluginProperties)
    : m_device(device), m_pluginProperties(pluginProperties), m_settingsMode(false, false, false, true, true, true)
{
    // With no device, no ports, no readable device type, or a device of THIRD_DEVICE_TYPE,
    // m_available is never set, so every plug-in skips defective-pixel management.
    if (!device || device->getSensorPortCount() < 1)
        return;
    const KuPropertyReference type = device->getPropertyReference(uint32_t(PROPID_CAM_DEVICE_TYPE_E));
    if (!type.isValid() || type.get<unsigned long>() == THIRD_DEVICE_TYPE)
        return;
    if (m_pluginProperties)
        m_pluginProperties->addProperty(&m_settingsMode);
    // Configuration loads reach onCallback only when the grabber's config manager is a
    // KhwConfigManager.
    if (auto* manager = dynamic_cast<KhwConfigManager*>(device->getGrabber()->getConfigManager()))
        static_cast<KhwConfigManager::tLoadSource*>(manager)->connect(this);
    m_available = true;
}

KgrbImageProcessingPluginCommons::~KgrbImageProcessingPluginCommons()
{
    if (m_pluginProperties) {
        // The settings provider is removed too, because loadSettings may have left it attached
        // while settings mode was on.
        m_pluginProperties->removeChildProvider(&m_settings);
        m_pluginProperties->removeProperty(&m_settingsMode);
    }
}

std::string KgrbImageProcessingPluginCommons::resultPrefix(uint32_t sensorPortIndex) const
{
    // On a two-port device, port 1 gives "cam1/gp"; a single-port device gives "gp".
    if (m_device->getSensorPortCount() > 1)
        return "cam" + std::to_string(sensorPortIndex) + "/gp";
    return "gp";
}

std::string KgrbImageProcessingPluginCommons::resultKey(uint32_t sensorPortIndex) const
{
    return resultPrefix(sensorPortIndex) + "/" + KipDefectivePixelManagementConfigs::ResultConfig::serializableName();
}

KuVariant KgrbImageProcessingPluginCommons::onCallback(const KhwConfigLoadCallback& record)
{
    KhwConfigLoadCallbackParamsData& params = record.params();
    // A load with index 0 returns at once and leaves the result records alone.
    if (params.index == 0)
        return KuVariant(KhwTransfer());
    for (uint32_t port = 0; port < uint32_t(m_device->getSensorPortCount()); ++port) {
        const std::string key = resultKey(port);
        if (params.phase == 2) {
            // The load works on its own copy of the serializer: later stores keep the record.
            params.serializer.setEnabled(key, false);
        } else if (params.phase == 3) {
            KuSerializable* result = params.serializer.find(key);
            if (!result)
                continue;
            // A configuration stored without the record (an older one) restores nothing.
            KuFile file;
            // For index 2 on a single-port device, the path is the base path + "/cfg2/gp/" + the
            // record's name.
            const std::string path =
                params.serializer.getBasePath() + "/cfg" + std::to_string(params.index) + "/" + key;
            if (!file.open(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                           KuBaseFileSystem::HINT_SEQUENTIAL))
                continue;
            // The restored record starts from the defaults with status, count, size and pixel list
            // all reset; only the stored enable flag is carried over, so a loaded configuration
            // never brings back old defective-pixel data.
            const KuVariant defaults = result->getValue(1);
            const auto stored = result->deserialize(file, defaults).get<KipDefectivePixelManagementConfigs::ResultConfig>();
            KipDefectivePixelManagementConfigs::ResultConfig fresh = defaults.get<KipDefectivePixelManagementConfigs::ResultConfig>();
            fresh.enable.setValue(fresh.enable.getDefault());
            fresh.status.setValue(fresh.status.getDefault());
            fresh.pixelCount.setValue(fresh.pixelCount.getDefault());
            fresh.width = 0;
            fresh.height = 0;
            fresh.pixels.clear();
            fresh.enable.setValue(kgrbStoredValue<bool>(stored.enable));
            result->setValue(0, KuVariant(KuVariantNoOps(fresh)));
        }
    }
    return KuVariant(KhwTransfer());
}

// ---------------------------------------------------------------------------------------------
// KgrbImageProcessingPlugin

KgrbImageProcessingPlugin::KgrbImageProcessingPlugin(const std::string& name, KgrbDevice* device,
                                                     uint32_t sensorPortIndex,
                                                     std::shared_ptr<KgrbImageProcessingPluginCommons> commons)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_IMAGE_PROCESSING_B, HOOK_PROCESS_IMAGE | HOOK_START),
      m_commons(std::move(commons)), m_filter("", nullptr, 0), m_enable(true, true, false, true, true, true)
{
    addProperty(&m_enable);
    // This subscription routes writes to the plug-in properties, including the settings-mode
    // switch, to onCallback.
    if (KuPublicPropertyProvider* provider = m_commons->getPluginProperties())
        static_cast<KuPublicPropertyProvider::tSetNotificationSource*>(provider)->connect(this);
    // The region reference stays invalid when the port has no sensor or the sensor has no ROI
    // property; the DPM offset is then never set.
    KuPropertyInterface* sensor = kgrbplugin::portSensor(device, sensorPortIndex);
    if (sensor) {
        const KuPropertyReference region = sensor->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I));
        if (region.isValid())
            m_sensorRegion = region;
    }
    if (m_commons->isDefectivePixelAvailable()) {
        m_dpm.setSettingsInterface(&m_commons->getSettings());
        m_filter.setSource(&m_dpm, 0);
        // The 15 DPM state ids stay hidden until settings mode turns on.
        m_filter.setAllowed(FIRST_HIDDEN, false, HIDDEN_COUNT);
        addChildProvider(&m_filter);
        if (KuSerializer* store = device->getGrabber()->getConfigStore()) {
            store->addWithValue(&m_dpm, m_commons->resultPrefix(sensorPortIndex), 0);
            // m_store is kept so that the destructor can take the record out of the store.
            m_store = store;
        }
    }
    if (device && device->getSensorPortCount() > 0 &&
        kgrbplugin::portSensorClass(device, sensorPortIndex) == MT9V022_CLASS)
        m_repairLastRow = true;
}

KgrbImageProcessingPlugin::~KgrbImageProcessingPlugin()
{
    // Settings mode is switched off on destruction; an exception from that write is only logged,
    // so the rest of the teardown still runs.
    try {
        if (m_commons->isDefectivePixelAvailable())
            kgrbplugin::writeThrough(m_commons->getSettingsMode(), false);
    } catch (const std::exception& e) {
        kuLogW << "KgrbImageProcessingPlugin: ignored exception " << e.what() << KuLogStream::endLine;
    }
    // Disconnecting first stops notifications from reaching a half-destroyed plug-in.
    KuCallbackSink<KuPropertySetNotificationCallback>::disconnectAll();
    // The store does not own its records: it must not keep this one past its life.
    if (m_store)
        m_store->remove(&m_dpm, m_commons->resultPrefix(getSensorPortIndex()));
    removeChildProvider(&m_filter);
    m_filter.setSource(nullptr, 0);
}

KuEmpty KgrbImageProcessingPlugin::onCallback(const KuPropertySetNotificationCallback& record)
{
    if (record.bits == 0 || record.id != PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B)
        return KuEmpty();
    const bool mode = kgrbStoredValue<bool>(m_commons->getSettingsMode());
    // Every port's plug-in receives this notification, but only port 0 loads or stores the shared
    // settings, so the INI file is touched once per toggle. Each port still updates its own
    // filter.
    if (getSensorPortIndex() == 0) {
        if (mode)
            loadSettings();
        else
            storeSettings();
    }
    m_filter.setAllowed(FIRST_HIDDEN, mode, HIDDEN_COUNT);
    return KuEmpty();
}

void KgrbImageProcessingPlugin::loadSettings()
{
    KipDefectivePixelManagementConfigs::SettingsConfigObject& settings = m_commons->getSettings();
    KuIniReader ini(kgrbplugin::pluginFolder() + KgrbImageProcessingPluginCommons::INI_FILE_NAME, false,
                    KuIniReader::MODE_READ_ONLY, true);
    ini.readProperties(KgrbImageProcessingPluginCommons::INI_SECTION, settings, true);
    // The settings are published under the plug-in properties only after they have been read from
    // the file.
    m_commons->getPluginProperties()->addChildProvider(&settings);
    std::ostringstream dump;
    dump << settings;
    kuLogI << "loaded DPM configuration settings: " << dump.str() << KuLogStream::endLine;
}

void KgrbImageProcessingPlugin::storeSettings()
{
    KipDefectivePixelManagementConfigs::SettingsConfigObject& settings = m_commons->getSettings();
    // The settings leave the published view before the write, so they are withdrawn even if the
    // write fails.
    m_commons->getPluginProperties()->removeChildProvider(&settings);
    try {
        const std::string folder = kgrbplugin::pluginFolder();
        // The folder is created before the read-write INI file is opened; a filesystem or write
        // failure is logged and ignored.
        std::filesystem::create_directories(folder);
        KuIniReader ini(folder + KgrbImageProcessingPluginCommons::INI_FILE_NAME, false, KuIniReader::MODE_READ_WRITE,
                        true);
        kuLogI << "storing DPM configuration settings" << KuLogStream::endLine;
        ini.writeProperties(KgrbImageProcessingPluginCommons::INI_SECTION, settings, false, true);
        ini.save();
    } catch (const std::exception& e) {
        kuLogW.printf("KgrbImageProcessingPlugin: disable DPM config: ignored exception %s", e.what());
    }
}

void KgrbImageProcessingPlugin::processImage(KgrbImage& image)
{
    if (!kgrbStoredValue<bool>(m_enable))
        return;
    if (m_commons->isDefectivePixelAvailable() &&
        m_dpm.getPropertyReference(uint32_t(PROPID_IMAGEPROC_DPM_B)).get<bool>()) {
        const KuPoint<int> corner =
            m_sensorRegion.isValid() ? m_sensorRegion.get<KuRect<int>>().topLeft() : KuPoint<int>(0, 0);
        // For run-length-encoded images, only the sensor offset is updated; the return also skips
        // the last-row repair.
        if (image.getModifier() & kip::RUN_LENGTH_ENCODED) {
            if (m_sensorRegion.isValid())
                m_dpm.setSensorOffset(corner);
            return;
        }
        const unsigned long status = m_dpm.getStatus();
        const KuSize<int> size = image.getSize();
        // While DPM status is INIT or ACQUIRE and the image is larger than 2 × 2, the work uses a
        // crop one pixel in from each edge, with the offset shifted to match. A 640 × 480 image
        // with its ROI at (10,20) is processed as 638 × 478 at offset (11,21).
        const bool inner = (status == PROPID_IMAGEPROC_DPM_STATUS_INIT || status == PROPID_IMAGEPROC_DPM_STATUS_ACQUIRE) &&
                           size.width() > 2 && size.height() > 2;
        if (m_sensorRegion.isValid())
            m_dpm.setSensorOffset(inner ? KuPoint<int>(corner.x() + 1, corner.y() + 1) : corner);
        // An unsupported colour format returns here, which also skips the last-row repair.
        if (!m_dpm.supports(image.getColorFormat()))
            return;
        if (inner) {
            KipImage work = image.modifyingCrop(KuRect<int>(1, 1, size.width() - 2, size.height() - 2));
            m_dpm.process(work);
        } else {
            m_dpm.process(image);
        }
    }
    // The repair runs only on full-resolution images that are not run-length encoded.
    if (m_repairLastRow && !(image.getModifier() & (kip::SUBSAMPLED | kip::RUN_LENGTH_ENCODED)))
        repairLastRow(image);
}

void KgrbImageProcessingPlugin::repairLastRow(KgrbImage& image)
{
    KuPropertyInterface* sensor = kgrbplugin::portSensor(getDevice(), getSensorPortIndex());
    if (!sensor)
        return;
    const KuRect<int> region = sensor->getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I)).get<KuRect<int>>();
    // Bayer images copy the row two above, which has the same colour phase; other formats copy the
    // row directly above.
    const int k = (image.getColorFormat() & kgrbplugin::BAYER_FORMATS) ? 2 : 1;
    const int height = image.getSize().height();
    // For a 480-row Bayer image with pitch 752, row 477 (offset 358704) is copied onto row 479
    // (offset 360208).
    if (region.y() + region.height() - 1 != REPAIRED_BOTTOM_ROW || height <= k)
        return;
    const size_t pitch = image.getPitch();
    KipImage::Buffer& data = image.getDataBuffer();
    // One pitch of bytes; the last row may end before its pitch does.
    const size_t last = size_t(height - 1) * pitch;
    // The repair is skipped when the buffer ends before the last row starts.
    if (data.getLength() <= last)
        return;
    // The copy is clipped to the bytes the buffer actually holds from the start of the last row.
    const size_t bytes = std::min<size_t>(pitch, data.getLength() - last);
    unsigned char* p = data.getPtr();
    std::memmove(p + last, p + size_t(height - k - 1) * pitch, bytes);
}
