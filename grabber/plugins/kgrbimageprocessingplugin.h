#pragma once
// KgrbImageProcessingPlugin: runs the defective pixel management on every image of its port, in
// place and before any other plug-in sees the image, and repairs the last image row of the MT9V022
// family when the sensor region ends at row 481.
//
// KgrbImageProcessingPluginCommons is the state all of a device's image-processing plug-ins share:
// the defective-pixel settings, the settings-mode switch (published on the grabber's plug-in
// provider), the ini file "imageprocplugin.ini" [DPM_SETTINGS] that keeps the settings, and the
// restore of each port's defective-pixel switch when a stored configuration is loaded (the defect
// list itself is not restored: it belongs to the sensor as it is now).

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/properties/kupropertyreference.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwconfigmanager.h"
#include "image/correction/kipdefectivepixelmanagement.h"
#include "image/correction/kipdefectivepixelmanagementconfigs.h"

#include <cstdint>
#include <memory>
#include <string>

class KuPublicPropertyProvider;
class KuSerializer;

class KgrbImageProcessingPluginCommons : public KuCallbackSink<KhwConfigLoadCallback>
{
public:
    static constexpr const char* INI_FILE_NAME = "imageprocplugin.ini";
    static constexpr const char* INI_SECTION = "DPM_SETTINGS";

    // Publishes the settings-mode switch and hears the configuration loads only for devices with
    // sensor ports whose device type is known and not the third one.
    KgrbImageProcessingPluginCommons(KgrbDevice* device, KuPublicPropertyProvider* pluginProperties);
    ~KgrbImageProcessingPluginCommons() override;

    // Phase 2 keeps the general load away from the ports' "dpmr" records, phase 3 restores only
    // their defective-pixel switch (configuration 0 changes nothing).
    KuVariant onCallback(const KhwConfigLoadCallback& record) override;

    bool isDefectivePixelAvailable() const { return m_available; }
    KgrbDevice* getDevice() const { return m_device; }
    KuPublicPropertyProvider* getPluginProperties() const { return m_pluginProperties; }
    KgrbProperty<PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B>& getSettingsMode() { return m_settingsMode; }
    KipDefectivePixelManagementConfigs::SettingsConfigObject& getSettings() { return m_settings; }
    // "dpmr" with the port's prefix: "gp/dpmr", or "cam<i>/gp/dpmr" on cameras with several ports.
    std::string resultKey(uint32_t sensorPortIndex) const;
    // The key prefix of a port's records: "gp", or "cam<i>/gp".
    std::string resultPrefix(uint32_t sensorPortIndex) const;

private:
    KgrbDevice* const m_device;
    KuPublicPropertyProvider* const m_pluginProperties;
    bool m_available = false;
    KgrbProperty<PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B> m_settingsMode;
    KipDefectivePixelManagementConfigs::SettingsConfigObject m_settings;
};

class KgrbImageProcessingPlugin : public KgrbPluginBase, public KuCallbackSink<KuPropertySetNotificationCallback>
{
public:
    // The MT9V022 family, whose last row is repaired.
    static constexpr uint32_t MT9V022_CLASS = 0x600;
    // The sensor region's bottom row at which the last image row is repaired.
    static constexpr int REPAIRED_BOTTOM_ROW = 481;

    KgrbImageProcessingPlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex,
                              std::shared_ptr<KgrbImageProcessingPluginCommons> commons);
    // Leaving the settings mode stores the settings; the result record leaves the store.
    ~KgrbImageProcessingPlugin() override;

    void processImage(KgrbImage& image) override;
    // Switching the settings mode: port 0 loads or stores the ini file; every port shows or hides
    // the defective-pixel state.
    KuEmpty onCallback(const KuPropertySetNotificationCallback& record) override;
    using KgrbPluginBase::onCallback;

    KipDefectivePixelManagement& getDefectivePixelManagement() { return m_dpm; }
    bool repairsLastRow() const { return m_repairLastRow; }

private:
    void loadSettings();
    void storeSettings();
    void repairLastRow(KgrbImage& image);

    std::shared_ptr<KgrbImageProcessingPluginCommons> m_commons;
    KuConstPropertyReference m_sensorRegion;
    KipDefectivePixelManagement m_dpm;
    KuPropertyFilter m_filter;
    KgrbProperty<PROPID_PLUGIN_IMAGE_PROCESSING_B> m_enable;
    bool m_repairLastRow = false;
    KuSerializer* m_store = nullptr;
};
