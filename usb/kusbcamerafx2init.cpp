// KusbCameraFX2::init: finds and sets up the chips the board's wiring promises, settles the
// capabilities, logs the features, stops the camera and publishes the optional properties.
#include "usb/kusbcamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/log/kuscopedlog.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwdacx571.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwhv71x1.h"
#include "hardware/sensors/khwmt9v022.h"
#include "hardware/sensors/khwmt9v403.h"
#include "hardware/sensors/khwmt9x001.h"
#include "hardware/sensors/khwsaa7111a.h"
#include "usb/kusbcamerafx2requests.h"

using namespace khwprop;
using Cam = KusbCameraFX2Requests;

namespace {

// Readout modes written to the sensor by detectSoftStrobe. An MT9V403 is switched to the second
// value for the strobe query and then back to the first.
constexpr unsigned long kReadoutSimultaneousMaster = 0x10080000ul;
constexpr unsigned long kReadoutSnapshotContinuous = 0x10080004ul;
// Upper bound of extra reset-and-probe rounds for an SAA7111A that is not found on the first
// probe.
constexpr int kDecoderRetries = 5;

} // namespace

// The order matters. Reset precedes the sensor probe in initSensor. detectSoftStrobe sets
// m_strobeHardware before settleCapabilities ANDs it into m_strobeSupported, and the features are
// logged only after that. Callbacks are connected before the camera is stopped, and properties are
// published last.
void KusbCameraFX2::init()
{
    KuScopedLog scoped(kuLogI, "KusbCameraFX2::init");
    const int revision = int(getHardwareRevision());
    const uint16_t product = getDeviceKey().getProductId();

    // The default of 1000 Hz sends a LIGHTING value of 1000.
    if (m_illuminationAvailable)
        setLightingFrequency(1000.0);

    // The DAC is used only when the model names a bus and the board revision reaches the model's
    // threshold, and a missing chip is fatal. The object moves into m_triggerPolarityDac only
    // after it is connected.
    if (m_model.triggerPolarityDacBus != kNoBus && revision >= m_model.triggerPolarityDacRevision) {
        auto dac = std::make_unique<KhwDACx571>(3.3f);
        if (!m_device.isI2cDevicePresent(*dac, m_model.triggerPolarityDacBus))
            throw KxUsbBaseCameraFX2("trigger polarity control not found", getDeviceKey());
        m_device.connectI2cDevice(*dac, m_model.triggerPolarityDacBus, 0);
        m_triggerPolarityDac = std::move(dac);
    }

    cameraReset();
    initSensor();
    detectSoftStrobe();
    settleCapabilities();

    kuLogI << "features: " << getFeaturesText() << KuLogStream::endLine;
    if (m_externalSensor)
        kuLogI << "external sensor" << KuLogStream::endLine;
    if (!m_freerunSimultaneous)
        kuLogW << "cont feature is missing, this affects frame counter reliability" << KuLogStream::endLine;

    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    rewriteRoi(*sensor);
    // The pixel clock starts at the top of the current configuration's range.
    sensor->setPixelClock(rawMax(getrPxClockConfig(KhwCamConfigs::CURRENT).pixelClock));

    sensor->KhwCamSensorInterface::tTimingChangedSource::connect(this);
    sensor->KhwCamSensorInterface::tFormatChangedSource::connect(this);
    // Calls onCallback once by hand with an empty payload, as if the sensor timing had just
    // changed.
    onCallback(KhwCamSensorTimingChanged(sensor.get(), KhwCamSensorTimingChangedPayload()));

    // A failed stop is only logged and init continues.
    try {
        grabTerminate(0).checkPending();
    } catch (const KxIoError&) {
        kuLogW << "Stopping camera failed" << KuLogStream::endLine;
    }
    // Called again outside the try block, so readout is switched off even when stopping threw.
    sensor->setReadoutActive(false);

    // The read result is discarded; a failed wait is only logged.
    if (m_externalTriggerSupported) {
        KuDataBuffer<unsigned char> counters(4, static_cast<unsigned char>(0));
        if (!readTriggerCountersAsync(counters).wait())
            kuLogW << "Resetting trigger counters failed" << KuLogStream::endLine;
    }

    // The reference dynamic_cast throws std::bad_cast if the sensor object is not a KhwMT9V022.
    if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022) && m_externalSensor)
        dynamic_cast<KhwMT9V022&>(*sensor).setLvdsOutput(true, false);

    if (product == 0x0CC2) {
        // The connection count is checked, so this attribute callback is connected at most once.
        if (sensor->KuPropertyInterface::tAttribsChangedSource::getConnectionCount(this) == 0)
            sensor->KuPropertyInterface::tAttribsChangedSource::connect(this);
        requestOut(Cam::GPIO, 0x10, 0, KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0)));
    }

    exposeCamConfigProperties();

    // In all three configuration copies, only the argument between min and step is replaced:
    // 0x21300001 for polarity and 2.0 for width. Every other field is kept.
    if (product == 0xC001) {
        for (uint32_t copy : {KhwCamConfigs::CURRENT, KhwCamConfigs::DEFAULTS, KhwCamConfigs::INITIAL}) {
            KhwCamConfigObjects::StrobeConfig& strobe = getrStrobeConfig(copy);
            using RP = Raw<unsigned long>;
            using RF = Raw<float>;
            strobe.polarity.setData(RP::value(strobe.polarity), RP::defaultValue(strobe.polarity),
                                    RP::min(strobe.polarity), 0x21300001ul, RP::step(strobe.polarity),
                                    RP::writable(strobe.polarity));
            strobe.width.setData(RF::value(strobe.width), RF::defaultValue(strobe.width), RF::min(strobe.width), 2.0f,
                                 RF::step(strobe.width), RF::writable(strobe.width));
        }
        // Calibration data is loaded before its property and the other 13 are published.
        scanMouseLoadLaserCalibData();
        const std::array<KuBaseProperty*, 14> published = {
            &m_laserCalibrationProperty,
            &m_range0Off, &m_range0Low, &m_range0Mid, &m_range0High, &m_range0Property, &m_power0Property,
            &m_range1Off, &m_range1Low, &m_range1Mid, &m_range1High, &m_range1Property, &m_power1Property,
            &m_scanModeTimeoutProperty};
        for (KuBaseProperty* property : published)
            addProperty(property);
    }

    if (m_illuminationAvailable)
        m_configManager.getSerializer().addWithValue(static_cast<tLightingObject*>(this), std::string(), 0);

    // The LED answer is read with LIGHTING index 3 into two bytes. A completed request with a
    // nonzero first byte stores false silently. A failed wait leaves the property as it was, and
    // it is published in every case.
    if (m_statusLedInBootEeprom) {
        m_configManager.getSerializer().addWithValue(static_cast<tConfigObject*>(this), std::string(), 0);
        KuDataBuffer<unsigned char> led(2, static_cast<unsigned char>(0));
        if (usb().vendorRequestInAsync(Cam::LIGHTING, 0, 3, led).wait() && led[0] != 0)
            storeSilently(statusLedProperty(), false);
        addProperty(&statusLedProperty());
    }
}

// Dispatches on the port-0 sensor class. For each class the chip is found on the I2C bus at
// m_sensorSelect, connected, and given class-specific setup. The sensor's config object is then
// registered. An unknown class throws before anything is registered.
void KusbCameraFX2::initSensor()
{
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    auto* chip = dynamic_cast<KhwBaseI2cDevice*>(sensor.get());
    const uint32_t sensorClass = getSensorClass(0);
    const float clock = raw(getrPxClockConfig(KhwCamConfigs::CURRENT).pixelClock);
    const bool monochrome = getPorts()[0].portFlag != 0;
    const uint16_t product = getDeviceKey().getProductId();
    const int revision = int(getHardwareRevision());
    const auto probeSensor = [&] {
        if (!m_device.isI2cDevicePresent(*chip, m_sensorSelect))
            throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 camera sensor is not responding", getDeviceKey());
        m_device.connectI2cDevice(*chip, m_sensorSelect, 0);
        kuLogI << "camera sensor detected" << KuLogStream::endLine;
    };

    switch (sensorClass) {
    case khw::CAM_SENSOR_CLASS_SAA7111A: {
        bool found = m_device.isI2cDevicePresent(*chip, m_sensorSelect);
        // Example: product 0x00CC with revision 300 gets no retries and fails on the first miss;
        // with revision 301 and firmware 2199 it gets up to 5.
        const bool retries = firmware() >= 2199 &&
                             ((product == 0x00CC && revision >= 301) || product == 0x0CC1 || product == 0x0CC2);
        // Each round sends RESET 2, sleeps 100 ms and sends RESET 0. On 0x00CC and 0x0CC2 it also
        // rewrites the clock generator and resets again. It then probes once more, stopping as
        // soon as the chip answers.
        for (int retry = 1; !found && retries && retry <= kDecoderRetries; ++retry) {
            kuLogW.printf("KusbCameraFX2::initSensors failure may be due to PLL not locked, retry #%d:", retry);
            requestOut(Cam::RESET, 2, 0).checkPending();
            kuSleep(100);
            KhwTransfer work = KhwTransfer::makeSingle(requestOut(Cam::RESET, 0, 0));
            if (product == 0x00CC || product == 0x0CC2) {
                work += m_clockGenerator.writeConfiguration();
                work.append(requestOut(Cam::RESET, 0, 0));
            }
            work.checkPending();
            found = m_device.isI2cDevicePresent(*chip, m_sensorSelect);
        }
        if (!found)
            throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 video input processor is not responding",
                                     getDeviceKey());
        m_device.connectI2cDevice(*chip, m_sensorSelect, 0);
        kuLogI << "video input processor detected" << KuLogStream::endLine;
        auto& decoder = dynamic_cast<KhwSAA7111A&>(*sensor);
        if (product == 0x0CC1)
            decoder.init(1, 0x10090002ul, 0x10440002ul);
        else
            decoder.init(1, 0x10090000ul, 0x10440000ul);
        // After init, the output format property is put back to its default, synchronously.
        KhwTransfer reset;
        reset.appendVariant(decoder.getPropertyReference(uint32_t(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E)).resetToDefault());
        reset.checkPending();
        break;
    }
    case khw::CAM_SENSOR_CLASS_HV71X1: {
        probeSensor();
        auto& hv = dynamic_cast<KhwHV71x1&>(*sensor);
        // The last argument is 1 when VSYNC packets are used or the USB queue mode is 2, otherwise
        // 0.
        hv.init(clock, 0, monochrome, uint8_t(m_vsyncPackets || usb().getQueueMode() == 2));
        if (m_vsyncPackets)
            hv.setMinVBlankPixels(600);
        break;
    }
    case khw::CAM_SENSOR_CLASS_MT9V403: {
        probeSensor();
        KhwMT9V403::tDacPorts dacs;
        // The anti-blooming voltage is driven by m_vrstLowDac, channel 0.
        dacs[PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F] = {m_vrstLowDac.get(), 0};
        dynamic_cast<KhwMT9V403&>(*sensor).init(clock, dacs, monochrome);
        // The description is set on all three copies, but only the CURRENT copy is published as a
        // property.
        for (uint32_t copy : {KhwCamConfigs::CURRENT, KhwCamConfigs::DEFAULTS, KhwCamConfigs::INITIAL})
            getrPxClockConfig(copy).autoPixelClock.setDataWithDescription("Automatic Pixel Clock Adaption Enable", false,
                                                                          false, false, true, true, true);
        addProperty(&getrPxClockConfig(KhwCamConfigs::CURRENT).autoPixelClock);
        break;
    }
    case khw::CAM_SENSOR_CLASS_MT9V022: {
        probeSensor();
        auto& mt = dynamic_cast<KhwMT9V022&>(*sensor);
        // For 0xC001 the minimum vertical blank is set before init.
        if (product == 0xC001)
            mt.setMinVBlank(65);
        mt.init(clock, monochrome);
        if (mt.getSensorType() == khw::CAM_SENSOR_MT9V022)
            mt.setHBlankAdaption(true);
        break;
    }
    case khw::CAM_SENSOR_CLASS_MT9X001: {
        probeSensor();
        auto& mt = dynamic_cast<KhwMT9x001&>(*sensor);
        mt.init(clock);
        const uint32_t type = mt.getSensorType();
        // The detected type must match the port: an MT9T001 on a monochrome port or an MT9M001 on
        // a color port throws.
        if ((type == khw::CAM_SENSOR_MT9T001 && monochrome) || (type == khw::CAM_SENSOR_MT9M001 && !monochrome))
            throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 wrong sensor type", getDeviceKey());
        break;
    }
    default:
        throw KxUsbBaseCameraFX2("KusbCameraFX2::KusbCameraFX2 unknown camera type", getDeviceKey());
    }
    m_configManager.getSerializer().addWithValue(&sensor->getrConfigObject(), std::string(), 0);
}

// Runs only for kind 1, revision 200 or later and firmware 1143 or later. Otherwise the strobe
// hardware flags stay as they were. Example: revision 300, firmware 1172 and a nonzero answer also
// set strobe illumination hardware.
void KusbCameraFX2::detectSoftStrobe()
{
    const int fw = firmware();
    const int revision = int(getHardwareRevision());
    if (m_cameraKind != 1 || revision < 200 || fw < 1143)
        return;
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    const bool mt9v403 = isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403);
    const auto readoutMode = [&](unsigned long mode) {
        KhwTransfer work;
        work.appendVariant(sensor->getPropertyReference(uint32_t(PROPID_CAM_READOUT_MODE_E)).set(mode));
        work.checkPending();
        cameraReset();
        sensor->reinit().checkPending();
    };
    if (mt9v403)
        readoutMode(kReadoutSnapshotContinuous);
    // The one-byte SOFT_STROBE answer decides: any nonzero byte means strobe hardware is present.
    m_strobeHardware = usb().vendorRequestIn(Cam::SOFT_STROBE, 0, 0, 1)[0] != 0;
    if (mt9v403)
        readoutMode(kReadoutSimultaneousMaster);
    const uint16_t product = getDeviceKey().getProductId();
    // A missing strobe on these three products is only logged, not thrown.
    if (!m_strobeHardware && (product == 0x00C4 || product == 0x00C5 || product == 0x00C8))
        kuLogA << "KusbCameraFX2::KusbCameraFX2 this camera should support soft-strobe, check board assembly options!"
               << KuLogStream::endLine;
    if (m_strobeHardware && revision >= 300 && fw >= 1172)
        m_strobeIlluminationHardware = true;
}

// Each supported flag is ANDed with its hardware flag. Soft trigger is then dropped in queue mode
// 0, sequential free-run is added to external trigger on firmware 1163 or later, and strobe
// illumination is dropped without strobe. Line order matters: the strobe flag is settled before
// illumination depends on it.
void KusbCameraFX2::settleCapabilities()
{
    m_softTriggerSupported = m_softTriggerSupported && m_softTriggerHardware;
    m_externalTriggerSupported = m_externalTriggerSupported && m_externalTriggerHardware;
    m_strobeSupported = m_strobeSupported && m_strobeHardware;
    m_strobeIlluminationSupported = m_strobeIlluminationSupported && m_strobeIlluminationHardware;
    m_synchronizedFreeRunSupported = m_synchronizedFreeRunSupported && m_synchronizedFreerunHardware;
    m_binningSupported = m_binningSupported && m_binningHardware;
    if (usb().getQueueMode() == 0)
        m_softTriggerSupported = false;
    if (m_externalTriggerSupported && firmware() >= 1163)
        m_freeRunSequentialSupported = true;
    if (!m_strobeSupported)
        m_strobeIlluminationSupported = false;
}
