/*
 * Adjusts a single-port camera's exposure in one of two modes chosen in the constructor. If the
 * sensor offers its own auto exposure, the plug-in publishes aliases of the sensor's enable and
 * maximum and only mirrors its exposure time to the device. Otherwise it drives the multicam
 * master or camera exposure: processImage derives a new time from a mean gray value and keeps it
 * pending, and afterUnlock writes it once the image is back. The settings form a record the config
 * store persists with write and read.
 */
#include "grabber/plugins/kgrbautoexposureplugin.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/records/kuserializer.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbdevice.h"
#include "grabber/plugins/kgrbpluginsupport.h"
#include "image/correction/kipalawtables.h"
#include "image/kipimagestatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr float MAXIMUM_CEILING_MS = 10000.0f;
constexpr const char* ROI_DESCRIPTION = "ROI for Auto Exposure Algorithm";
constexpr kgrbplugin::tMiddleThirdRule ROI_RULE{1, false, "KgrbAutoExposurePlugin::notifyFormat image width to small",
                                                "KgrbAutoExposurePlugin::notifyFormat image height to small"};

template <class P>
void setMaxAttribute(P& property, float max)
{
    // Rewrites the property keeping its stored value, default, minimum, step and writable flag, so
    // only the maximum changes.
    const KuConstPropertyReference attributes(&property);
    property.setData(kgrbStoredValue<float>(property), attributes.getDefault<float>(), attributes.getMin<float>(), max,
                     attributes.getStep<float>(), attributes.isWritable());
}

} // namespace

void KuSerializableRecord<KgrbConfigs::AutoExposureConfig>::write(KgrbConfigs::AutoExposureConfig& value,
                                                                  KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // Field order and widths (1, 8, 8 bits, then the float) must match read; the & 0xFF keeps only
    // the low 8 bits, so values outside 0..255 do not round-trip.
    bits.writeBits(kgrbStoredValue<bool>(value.enable) ? 1u : 0u, 1);
    bits.writeBits(uint32_t(kgrbStoredValue<int>(value.targetMean)) & 0xFF, 8);
    bits.writeBits(uint32_t(kgrbStoredValue<int>(value.targetTolerance)) & 0xFF, 8);
    // Units of 0.1 ms: trunc(ms x 10 + 0.5).
    file.writeFloat(kgrbStoredValue<float>(value.maximum), 10, 17, 0);
}

void KuSerializableRecord<KgrbConfigs::AutoExposureConfig>::read(KuBitFileBuffer& file,
                                                                 KgrbConfigs::AutoExposureConfig& value)
{
    file.readBits(value.enable, 1, false);
    file.readBits(value.targetMean, 8, false);
    file.readBits(value.targetTolerance, 8, false);
    file.readBits(value.maximum, 10, 17, 0u);
}

KgrbAutoExposurePlugin::KgrbAutoExposurePlugin(const std::string& name, KgrbDevice* device, uint32_t sensorPortIndex)
    : KgrbPluginBase(name, device, sensorPortIndex, PROPID_PLUGIN_AUTO_EXPOSURE_B,
                     HOOK_PROCESS_IMAGE | HOOK_AFTER_UNLOCK | HOOK_NOTIFY_FORMAT),
      tConfigObject("gp/ax", tConfig::prototype()),
      m_roi(KuRect<int>(), KuRect<int>(), KuRect<int>(), KuRect<int>(), KuRect<int>(), false),
      m_alawLut(256, kip::alawExpansionTable.data())
{
    m_enableAlias.init(KuPropertyReference(), "Auto Exposure Enable");
    m_maximumAlias.init(KuPropertyReference(), "Auto Exposure Time Maximum [ms]");
    if (!device || device->getSensorPortCount() > 1)
        return;

    KuPropertyInterface* sensor = device->getSensorPropertyInterface(sensorPortIndex);
    if (sensor) {
        const KuPropertyReference autoExposure = sensor->getPropertyReference(uint32_t(PROPID_CAM_AUTO_EXPOSURE_B));
        // Sensor mode needs the sensor's auto-exposure property to accept true; the maximum alias
        // is added only when the sensor's maximum is writable.
        if (autoExposure.isValid() && autoExposure.checkValue(true)) {
            m_sensorMode = true;
            m_enableAlias.init(autoExposure, "Auto Exposure Enable");
            addProperty(&m_enableAlias);
            const KuPropertyReference maximum = sensor->getPropertyReference(uint32_t(PROPID_CAM_AUTO_EXPOSURE_MAX_F));
            if (maximum.isValid() && maximum.isWritable()) {
                m_maximumAlias.init(maximum, "Auto Exposure Time Maximum [ms]");
                addProperty(&m_maximumAlias);
            }
            return;
        }
    }

    const KuPropertyReference master = device->getPropertyReference(uint32_t(PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F));
    const KuPropertyReference exposure = device->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
    // The multicam master exposure is preferred over the camera's own; with neither writable no
    // property is published.
    if (master.isValid() && master.isWritable())
        m_exposure = master;
    else if (exposure.isValid() && exposure.isWritable())
        m_exposure = exposure;
    else
        return;
    // Example: an exposure maximum of 20000 ms caps the published maximum at 10000 ms, in the
    // current and factory-default records alike.
    const float max = std::min(m_exposure.getMax<float>(), MAXIMUM_CEILING_MS);
    setMaxAttribute(getrConfig(CURRENT).maximum, max);
    setMaxAttribute(getrConfig(FACTORY_DEFAULTS).maximum, max);
    tConfig& record = current();
    addProperty(&record.enable);
    addProperty(&record.targetMean);
    addProperty(&record.targetTolerance);
    addProperty(&record.maximum);
    addProperty(&m_roi);
    if (KuSerializer* store = device->getGrabber()->getConfigStore()) {
        store->addWithValue(this, std::string(), 0);
        m_store = store;
    }
}

KgrbAutoExposurePlugin::~KgrbAutoExposurePlugin()
{
    // The store does not own its records: it must not keep this one past its life.
    if (m_store)
        m_store->remove(this, std::string());
}

bool KgrbAutoExposurePlugin::deviceMeasures() const
{
    return kgrbplugin::has(getDevice(), PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F);
}

void KgrbAutoExposurePlugin::notifyFormat(const KipImageFormat& format)
{
    if (m_sensorMode || !m_exposure.isValid())
        return;
    // Only when the plug-in measures the mean itself is the enable switch passed to lockSwitch,
    // with whether the format is run-length encoded.
    if (!deviceMeasures())
        kgrbplugin::lockSwitch(current().enable, (format.getModifier() & kip::RUN_LENGTH_ENCODED) != 0);
    const int width = format.getSize().width();
    const int height = format.getSize().height();
    // The ROI is reset only when the size changes, so an ROI set by the user survives a format
    // change that keeps the size.
    if (width != m_lastWidth || height != m_lastHeight) {
        m_lastWidth = width;
        m_lastHeight = height;
        kgrbplugin::setMiddleThird(m_roi, ROI_DESCRIPTION, width, height, ROI_RULE);
    }
}

void KgrbAutoExposurePlugin::processImage(KgrbImage& image)
{
    // In sensor mode the sensor picks the exposure; the plug-in mirrors the sensor's current
    // exposure time into the device's exposure property and ignores the result of the set.
    if (m_sensorMode) {
        if (!m_enableAlias.getValue())
            return;
        KuPropertyInterface* sensor = getDevice()->getSensorPropertyInterface(getSensorPortIndex());
        const float chosen = sensor->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).get<float>();
        (void)getDevice()->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).set(chosen);
        return;
    }
    tConfig& record = current();
    if (!m_exposure.isValid() || !kgrbStoredValue<bool>(record.enable))
        return;
    const float maximum = kgrbStoredValue<float>(record.maximum);
    const int target = kgrbStoredValue<int>(record.targetMean);
    const int tolerance = kgrbStoredValue<int>(record.targetTolerance);
    // Defaults for this image: nothing pending, and the maximum as value for a branch that sets
    // pending without computing a time (device mean of 0).
    m_pendingExposure = maximum;
    m_pending = false;
    float exposure = m_exposure.get<float>();

    // With a device measurement every image is used; a reading of -1 is skipped and nothing
    // changes.
    if (deviceMeasures()) {
        const float measured = getDevice()->getPropertyReference(uint32_t(PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F)).get<float>();
        if (measured != -1.0f) {
            const uint8_t mean = uint8_t(int(measured));
            if (std::abs(int(mean) - target) > tolerance) {
                if (exposure == 0.0f)
                    exposure = 0.1f;
                // Proportional step: target 128, exposure 10 ms, mean 64 gives 128 x 10 / 64 = 20
                // ms, then capped at the maximum; an exposure of 0 counts as 0.1 ms, and a mean of
                // 0 leaves the maximum.
                if (mean != 0)
                    m_pendingExposure = float(double(target) * double(exposure) / double(mean));
                m_pendingExposure = std::min(m_pendingExposure, maximum);
                m_pending = true;
            }
        }
    } else if (--m_countdown < 0) {
        m_countdown = 3;
        const uint8_t mean = measureMean(image);
        if (std::abs(int(mean) - target) > tolerance) {
            if (exposure == 0.0f)
                exposure = 0.1f;
            m_pendingExposure = exposure;
            // Damped step: exposure 10 ms, target 128, mean 64 and damping 0.5 give 10 + (2 - 1) x
            // 0.5 x 10 = 15 ms; a mean of 0 keeps the current time, still capped at the maximum.
            if (mean != 0)
                m_pendingExposure = float(double(exposure) +
                                          (double(target) / double(mean) - 1.0) * dampingFactor() * double(exposure));
            m_pendingExposure = std::min(m_pendingExposure, maximum);
            m_pending = true;
        }
    }
    // A maximum below the current exposure overrides any computed value and pulls the exposure
    // down to it, whether or not the mean was off target.
    if (maximum < exposure) {
        m_pendingExposure = maximum;
        m_pending = true;
    }
}

uint8_t KgrbAutoExposurePlugin::measureMean(const KgrbImage& image)
{
    const KipImage view = image.constCrop(kgrbStoredValue<KuRect<int>>(m_roi));
    uint8_t mean = 0, max = 0;
    // A-law data are measured through a view whose LUT modifier is set to one channel 8 to 8 with
    // the A-law expansion table, so the mean is taken through that table.
    if (view.getModifier() & kip::ALAW_COMPRESSED) {
        KipImageFormat format = view.getFormat();
        format.setModifier((format.getModifier() & ~uint32_t(kip::LUT_CORRECTION_4CHANNEL_8_TO_8 |
                                                              kip::LUT_CORRECTION_1CHANNEL_10_TO_16 |
                                                              kip::LUT_CORRECTION_4CHANNEL_10_TO_16)) |
                           kip::LUT_CORRECTION_1CHANNEL_8_TO_8);
        const KipImage expanded(format, view.getPitch(), view.getDataBuffer(), m_alawLut);
        kip::getMeanAndMax(expanded, mean, max, true);
    } else {
        kip::getMeanAndMax(view, mean, max, false);
    }
    return mean;
}

double KgrbAutoExposurePlugin::dampingFactor() const
{
    // Damping applies only to the sensor class checked here and a monochrome gain below 42:
    // 0.023809524 is 1/42, so gain 21 gives 1 + (21 - 42) / 42 = 0.5, and gain 0 gives 0, which
    // leaves the exposure unchanged.
    if (kgrbplugin::portSensorClass(getDevice(), getSensorPortIndex()) != MT9V022_CLASS)
        return 1.0;
    KuPropertyInterface* sensor = getDevice()->getSensorPropertyInterface(getSensorPortIndex());
    const KuPropertyReference gain = sensor ? sensor->getPropertyReference(uint32_t(PROPID_CAM_GAIN_MONOCHROME_I))
                                            : KuPropertyReference();
    if (!gain.isValid())
        return 1.0;
    const int value = gain.get<int>();
    return value < 42 ? 1.0 + double(value - 42) * 0.023809524 : 1.0;
}

void KgrbAutoExposurePlugin::afterUnlock()
{
    // The set's result is ignored and the flag cleared, so each computed value is written at most
    // once.
    if (m_pending)
        (void)m_exposure.set(m_pendingExposure);
    m_pending = false;
}

KuVariant KgrbAutoExposurePlugin::setValue(uint32_t which, const tConfig& record)
{
    tConfig& published = current();
    // The enable switch is made writable only for its own write, so a stored value is applied even
    // when it is read-only, and its flag is restored on success and on exception.
    if (which == CURRENT) {
        const bool writable = published.enable.isWritable();
        published.enable.setWritable(true);
        try {
            kgrbplugin::writeThrough(published.enable, kgrbStoredValue<bool>(record.enable));
        } catch (...) {
            published.enable.setWritable(writable);
            throw;
        }
        published.enable.setWritable(writable);
        kgrbplugin::writeThrough(published.targetMean, kgrbStoredValue<int>(record.targetMean));
        kgrbplugin::writeThrough(published.targetTolerance, kgrbStoredValue<int>(record.targetTolerance));
        kgrbplugin::writeThrough(published.maximum, kgrbStoredValue<float>(record.maximum));
    } else if (which == DEFAULTS) {
        // Defaults go both to the stored DEFAULTS record and to the published properties; any
        // other record id changes nothing.
        for (tConfig* target : {&getrConfig(DEFAULTS), &published}) {
            target->enable.setDefault(kgrbStoredValue<bool>(record.enable));
            target->targetMean.setDefault(kgrbStoredValue<int>(record.targetMean));
            target->targetTolerance.setDefault(kgrbStoredValue<int>(record.targetTolerance));
            target->maximum.setDefault(kgrbStoredValue<float>(record.maximum));
        }
    }
    return KuVariant();
}
