#pragma once
// KgrbAutoExposurePlugin: keeps the mean grey value of a region of the image near a target by
// changing the exposure time. Two modes, chosen once at construction:
//   sensor mode    the port's sensor has an auto exposure of its own: its switch and maximum are
//                  published under the plug-in's ids (aliases), and while it is on the exposure
//                  the sensor chose is copied into the device's exposure time with every image;
//   software mode  the plug-in measures the mean (on every fourth image), or reads the device's
//                  measurement (every image), computes the next exposure and writes it after the
//                  image was returned (afterUnlock).
// Cameras with several sensor ports get neither: the plug-in stays inert.
//
// Its settings are the record "gp/ax" (KgrbConfigs::AutoExposureConfig), stored with the device
// configurations: enable (1 bit), target (8), tolerance (8), maximum in units of 0.1 ms (17).

#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/records/kuserializableobject.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbpluginbase.h"
#include "grabber/kgrbproperty.h"

#include <cstdint>
#include <string>

class KuBitFileBuffer;
class KuSerializer;

// The record's bit-stream form (least significant bit first).
template <>
struct KuSerializableRecord<KgrbConfigs::AutoExposureConfig>
{
    static std::string name() { return "gp/ax"; }
    static KgrbConfigs::AutoExposureConfig defaultValue() { return KgrbConfigs::AutoExposureConfig::prototype(); }
    static void write(KgrbConfigs::AutoExposureConfig& value, KuBitFileBuffer& file);
    static void read(KuBitFileBuffer& file, KgrbConfigs::AutoExposureConfig& value);
};

class KgrbAutoExposurePlugin : public KgrbPluginBase, public KuSerializableObject<KgrbConfigs::AutoExposureConfig>
{
public:
    using tConfig = KgrbConfigs::AutoExposureConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    // The MT9V022 family, whose monochrome gain damps the image-measured step below 42.
    static constexpr uint32_t MT9V022_CLASS = 0x600;

    KgrbAutoExposurePlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex);
    // Takes the record out of the configuration store it was registered in.
    ~KgrbAutoExposurePlugin() override;

    void notifyFormat(const KipImageFormat& format) override;
    void processImage(KgrbImage& image) override;
    void afterUnlock() override;

    // 0: the record's values are written into the published properties (enable, target,
    // tolerance, maximum; the enable even while a format made it read-only); 1: they become the
    // defaults of record 1 and of the published properties. Others: nothing. The result is empty.
    using tConfigObject::setValue;
    KuVariant setValue(uint32_t which, const tConfig& record) override;
    KuVariant setConfig(uint32_t which, const tConfig& record) { return setValue(which, record); }

    bool isSensorMode() const { return m_sensorMode; }
    bool isPending() const { return m_pending; }
    float getPendingExposure() const { return m_pendingExposure; }

private:
    tConfig& current() { return getrConfig(CURRENT); }
    bool deviceMeasures() const;
    // The image-measured mean of the region, through the A-law expansion for compressed images.
    uint8_t measureMean(const KgrbImage& image);
    double dampingFactor() const;

    bool m_sensorMode = false;
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I> m_roi;
    KuPropertyAlias<PROPID_PLUGIN_AUTO_EXPOSURE_B> m_enableAlias;
    KuPropertyAlias<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F> m_maximumAlias;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    bool m_pending = false;
    float m_pendingExposure = 0.0f;
    int32_t m_countdown = 0;
    KuPropertyReference m_exposure;
    KuSerializer* m_store = nullptr;
    // The A-law expansion table handed to compressed images for the measurement.
    KipImage::Buffer m_alawLut;
};
