/*
 * Base of the FX2 USB camera drivers: it holds the USB device, the configuration manager and the
 * sensor ports, and serves the grab interface (trigger mode, packet sizes, transfer timeout), the
 * grabber device (USB speed, firmware compression, configuration size) and set-up helpers for
 * subclasses (memory mount, feature file, DAC and clock generator, trigger and strobe properties).
 * setTriggerMode compares the new trigger flags with the stored ones, so format callbacks and the
 * trigger and strobe configuration are applied only on a change. initClockGenerator connects the
 * sensors so that changes of their pixel-clock maximum come back through onCallback, and the
 * destructor disconnects them again. The status LED setting is kept in the configuration record
 * and, on a store, also in a byte of the boot EEPROM.
 */
#include "usb/kusbbasecamerafx2.h"

#include "foundation/files/kufile.h"
#include "foundation/files/kufileutils.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kutruncate.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwdacx571.h"
#include "hardware/khwmax538x.h"
#include "hardware/khwmemfilesystem.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbwin32.h"

#include <algorithm>

using namespace khwprop;
using Cam = KusbCameraFX2Requests;

namespace {

// Pipeline 0 uses the first image endpoint and every other pipeline the second.
constexpr uint8_t kImageEndpoint = 0x82;
constexpr uint8_t kSecondImageEndpoint = 0x84;
// The readout-mode values setTriggerMode writes to each sensor's readout-mode property.
constexpr unsigned long kReadoutSimultaneousMaster = 0x10080000ul;
constexpr unsigned long kReadoutSnapshotTriggered = 0x10080002ul;
constexpr unsigned long kReadoutSnapshotContinuous = 0x10080004ul;
// The byte of the boot EEPROM that keeps the status LED switched off (1) or on (0).
constexpr uint32_t kStatusLedEepromByte = 6;

} // namespace

// A device whose image endpoint takes packets under 512 bytes runs at full speed, so the
// high-speed property is cleared; the configuration manager's load and store sources are connected
// to this object, which receives their callbacks through onCallback.
KusbBaseCameraFX2::KusbBaseCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key)
    : m_device(nullptr, key), m_configManager(std::string(), kMaxConfigurations),
      m_triggerTimeoutProperty(5000.0f, 5000.0f, 5000.0f, 1800000.0f, 1000.0f, true)
{
    if (m_device.getUsbInterface().getMaxPacketSize(kImageEndpoint) < 512)
        m_usbHighSpeedProperty.setValue(false);
    addProperty(&m_usbHighSpeedProperty);
    addProperty(&m_triggerTimeoutProperty);
    m_configManager.KhwConfigManager::tLoadSource::connect(this);
    m_configManager.KhwConfigManager::tStoreSource::connect(this);
    if (parent)
        parent->addChildProvider(this);
}

KusbBaseCameraFX2::~KusbBaseCameraFX2()
{
    // The sensors outlive the camera configurations (the grab interface is destroyed later): they
    // must not reach this camera's handler any more.
    for (const tSensorPort& port : m_ports)
        if (port.sensor)
            port.sensor->KuPropertyInterface::tAttribsChangedSource::unregisterSink(this);
    m_vrstLowDac.reset();
}

KusbWin32& KusbBaseCameraFX2::win32()
{
    // dynamic_cast to a reference throws std::bad_cast when the interface is no KusbWin32.
    return dynamic_cast<KusbWin32&>(m_device.getUsbInterface());
}

bool KusbBaseCameraFX2::isUsbHighSpeed() const
{
    return raw(m_usbHighSpeedProperty);
}

float KusbBaseCameraFX2::triggerTimeoutMs()
{
    return raw(m_triggerTimeoutProperty);
}

// An invalid reference is returned when no sensor sits on port 0, so callers check isValid before
// use.
KuPropertyReference KusbBaseCameraFX2::port0Property(uint32_t id) const
{
    if (m_ports.empty() || !m_ports[0].sensor)
        return KuPropertyReference();
    return m_ports[0].sensor->getPropertyReference(id);
}

bool KusbBaseCameraFX2::isPort0Class(uint32_t sensorClass) const
{
    return !m_ports.empty() && m_ports[0].sensorClass == sensorClass;
}

void KusbBaseCameraFX2::rewriteRoi(KhwCamSensorInterface& sensor)
{
    const KuPropertyReference roi = sensor.getPropertyReference(uint32_t(PROPID_CAM_ROI_RECT_I));
    if (!roi.isValid() || !roi.isWritable())
        return;
    // A driver that has programmed no window yet holds a value outside the range: the default
    // window is written then.
    const KuRect<int> window = roi.get<KuRect<int>>();
    if (roi.checkValue(window))
        roi.set(window);
    else
        roi.resetToDefault();
}

// ---- grab interface

const KhwDeviceKey& KusbBaseCameraFX2::getDeviceKey() const
{
    return m_device.getDeviceKey();
}

uint32_t KusbBaseCameraFX2::getMaxPacketSize(uint32_t pipelineIndex)
{
    return m_device.getUsbInterface().getMaxPacketSize(pipelineIndex == 0 ? kImageEndpoint : kSecondImageEndpoint);
}

KhwTransfer KusbBaseCameraFX2::setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                                              bool synchronizedFreeRun, bool internalTrigger)
{
    // Any trigger source, freeRunSequential or internalTrigger counts as triggered; synchronized
    // free run alone does not.
    const bool triggered = externalTrigger || softTrigger || freeRunSequential || internalTrigger;
    const bool changed = externalTrigger != m_externalTriggerActive || softTrigger != m_softTriggerActive ||
                         freeRunSequential != m_freeRunSequentialActive ||
                         synchronizedFreeRun != m_synchronizedFreeRunActive ||
                         internalTrigger != m_internalTriggerActive;
    std::list<KhwTransfer> formatWork;
    // The format callbacks run while the stored flags still hold the old mode, and their work is
    // appended last to the result.
    if (changed)
        formatWork = callUpdateFormatCallbacks();

    const bool wasSynchronized = m_synchronizedFreeRunActive;
    m_externalTriggerActive = externalTrigger;
    m_softTriggerActive = softTrigger;
    m_freeRunSequentialActive = freeRunSequential;
    m_synchronizedFreeRunActive = synchronizedFreeRun;
    m_internalTriggerActive = internalTrigger;

    KhwTransfer result;
    for (const tSensorPort& port : m_ports) {
        if (!port.sensor)
            continue;
        const KuPropertyReference mode = port.sensor->getPropertyReference(uint32_t(PROPID_CAM_READOUT_MODE_E));
        if (!mode.isValid() || !mode.isWritable())
            continue;
        // Free run with m_freerunSimultaneous set selects simultaneous master, external or soft
        // trigger selects snapshot triggered, and every other case, such as internal trigger
        // alone, stays snapshot continuous.
        unsigned long value = kReadoutSnapshotContinuous;
        if (!triggered && m_freerunSimultaneous)
            value = kReadoutSimultaneousMaster;
        else if (externalTrigger || softTrigger)
            value = kReadoutSnapshotTriggered;
        result.appendVariant(mode.set(value));
    }
    // On leaving synchronized free run, each sensor's vertical blanking property is set through
    // its reset-value attribute with its present value.
    if (!synchronizedFreeRun && wasSynchronized) {
        for (const tSensorPort& port : m_ports) {
            if (!port.sensor)
                continue;
            const KuPropertyReference vblank =
                port.sensor->getPropertyReference(uint32_t(PROPID_CAM_VBLANK_DURATION_I));
            if (vblank.isValid())
                result.appendVariant(vblank.getProperty()->setImpl(kuPropertyAttrib::PROPERTY_ATTRIB_RESET_VALUE,
                                                                   vblank.getProperty()->getValue()));
        }
    }
    if (changed) {
        result += applyTriggerConfig();
        result += applyStrobeConfig();
    }

    // Free run waits 5 s, or, while port 0 has an exposure time whose maximum (plus 1 under
    // synchronized free run) is not zero, the trigger timeout plus 2 s and at least 5 s: 5000 ms
    // gives 7 s. Triggering without a firmware timeout waits the timeout rounded to seconds, and
    // with one 0 is passed.
    uint32_t seconds = 0;
    const double timeout = triggerTimeoutMs();
    if (!externalTrigger && !softTrigger) {
        seconds = 5;
        const KuPropertyReference exposure = port0Property(uint32_t(PROPID_CAM_EXPOSURE_TIME_F));
        if (exposure.isValid() && double(exposure.getMax<float>()) + (synchronizedFreeRun ? 1.0 : 0.0) != 0.0)
            seconds = uint32_t(std::max(5, kuTruncI32(timeout * 0.001 + 2.0)));
    } else if (!m_firmwareTriggerTimeout) {
        seconds = uint32_t(std::max(0, kuTruncI32(timeout * 0.001 + 0.5)));
    }
    win32().setTransferTimeout(seconds);

    result += formatWork;
    return result;
}

// ---- for the grabber device

bool KusbBaseCameraFX2::switchUsbSpeed(uint32_t speed)
{
    if (!m_usbSpeedSwitchable)
        return false;
    // Speeds are counted as 2 for high and 1 for full speed; a request for the speed in use
    // changes nothing.
    const uint32_t current = isUsbHighSpeed() ? 2 : 1;
    if (speed == current)
        return false;
    kuLogI << "KusbBaseCameraFX2::switchUsbSpeed switching usb speed" << KuLogStream::endLine;
    // The switch is only requested here and happens when the device is closed.
    m_device.requestSpeedSwitchOnClose(true, speed);
    return true;
}

bool KusbBaseCameraFX2::compressNVMemFirmware(KusbFX2::tProgressCallback callback, void* user)
{
    return m_device.compressNVMemFirmware(callback, user);
}

uint32_t KusbBaseCameraFX2::estimateConfigurationSize(uint32_t n)
{
    KhwMemFileSystem* memory = m_device.getMemFileSystem();
    const KuMemChunk data = KhwMemFileSystem::serializeToBuffer(m_configManager.getSerializer(), 0);
    const std::string name = "cfg" + std::to_string(n);
    // The estimate is the serialized configuration plus its file header, less the file it
    // replaces; when no SIZE file exists yet, its 2 bytes and header are added. A smaller new
    // configuration can make the sum negative, so it is clamped to 0, e.g. 1000 bytes replacing
    // 1200 with equal headers.
    int64_t size = int64_t(data.getLength()) + memory->getHeaderSize(name, data.getLength());
    if (memory->fileExists(name)) {
        const uint32_t stored = memory->getFile(name)->getSize();
        size -= int64_t(stored) + memory->getHeaderSize(name, stored);
    }
    if (!memory->fileExists("SIZE"))
        size += 2 + int64_t(memory->getHeaderSize("SIZE", 2));
    return uint32_t(std::clamp<int64_t>(size, 0, int64_t(UINT32_MAX)));
}

// ---- for the subclasses

void KusbBaseCameraFX2::attachMemory(uint16_t bus)
{
    // The configuration manager's path points at the mount, so the EEPROM is mounted first.
    m_device.mountBootEeprom(bus);
    m_configManager.setPath(m_device.getMountPath(), kMaxConfigurations);
}

KusbBaseCameraFX2::tFeatureBits KusbBaseCameraFX2::parseFeatureBits(const KuDataBuffer<unsigned char>& bytes)
{
    tFeatureBits features;
    // Bit i is bit i % 8 of byte i / 8, lowest first: a byte 0x05 sets bits 0 and 2. count stops
    // at the bits present or the array's length, whichever is smaller.
    const uint64_t available = uint64_t(bytes.getLength()) * 8;
    features.count = uint32_t(std::min<uint64_t>(available, features.bits.size()));
    for (uint32_t i = 0; i < features.count; ++i)
        features.bits[i] = (bytes[i / 8] >> (i % 8) & 1) != 0;
    return features;
}

bool KusbBaseCameraFX2::readFeatureBits(const std::string& path, tFeatureBits& features)
{
    KuFile file;
    if (!file.open(path, KuBaseFileSystem::ACCESS_READ, KuBaseFileSystem::OPEN_EXISTING_ONLY,
                   KuBaseFileSystem::HINT_SEQUENTIAL))
        return false;
    // One byte is read, so at most 8 bits are parsed; later bits keep tFeatureBits' defaults.
    features = parseFeatureBits(file.read(1));
    return true;
}

bool KusbBaseCameraFX2::readFeatureFile()
{
    tFeatureBits features;
    // A missing feature file leaves every support flag as it was and returns false.
    if (!readFeatureBits(getMemoryPath() + "/feat", features))
        return false;
    m_softTriggerSupported = features.bits[0];
    m_externalTriggerSupported = features.bits[1];
    m_strobeSupported = features.bits[2];
    m_strobeIlluminationSupported = features.bits[3];
    m_synchronizedFreeRunSupported = features.bits[4];
    m_externalSensor = features.bits[5];
    m_binningSupported = features.bits[6];
    return true;
}

void KusbBaseCameraFX2::initDac(uint16_t bus)
{
    using tMake = std::unique_ptr<KhwI2cDac> (*)();
    const struct
    {
        const char* found;
        tMake make;
    } candidates[] = {
        {"VrstLow voltage regulator (MAX5380) detected. ",
         []() -> std::unique_ptr<KhwI2cDac> { return std::make_unique<KhwMAX538x>(2.0f); }},
        {"VrstLow voltage regulator (DAC5571) detected. ",
         []() -> std::unique_ptr<KhwI2cDac> { return std::make_unique<KhwDACx571>(3.3f); }},
    };
    // The candidates are tried in order; the first one found on the bus is connected and kept, and
    // when none answers the camera cannot be set up.
    for (const auto& candidate : candidates) {
        std::unique_ptr<KhwI2cDac> dac = candidate.make();
        if (m_device.isI2cDevicePresent(*dac, bus)) {
            kuLogI << candidate.found << KuLogStream::endLine;
            m_device.connectI2cDevice(*dac, bus, 0);
            m_vrstLowDac = std::move(dac);
            return;
        }
    }
    throw KxUsbBaseCameraFX2("KusbBaseCameraFX2::initDac VrstLow voltage regulator not found", getDeviceKey());
}

void KusbBaseCameraFX2::initClockGenerator(uint16_t bus)
{
    if (!m_device.isI2cDevicePresent(m_clockGenerator, bus))
        throw KxUsbBaseCameraFX2("KusbBaseCameraFX2::KusbBaseCameraFX2 clock generator not detected ", getDeviceKey());
    // A generator that already has a channel is connected, so a second call returns here and
    // neither the sensors nor the properties are connected twice.
    if (m_clockGenerator.hasChannel())
        return;
    kuLogI << "clock generator detected" << KuLogStream::endLine;
    m_device.connectI2cDevice(m_clockGenerator, bus, 0);
    // The reference frequency comes from m_deviceSpeedMHz, so setDeviceSpeed must run first: 48
    // MHz gives 48000000 Hz.
    KhwTransfer work = m_clockGenerator.setPllFrequency(KhwCY22393::REFERENCE, m_deviceSpeedMHz * 1000000.0);

    // From here on the sensors report attribute changes to this camera, which onCallback uses for
    // the pixel-clock maximum.
    for (const tSensorPort& port : m_ports)
        if (port.sensor)
            port.sensor->KuPropertyInterface::tAttribsChangedSource::connect(this);

    KhwCamConfigObjects::PxClockConfig& clock = getrPxClockConfig(KhwCamConfigs::CURRENT);
    if (m_cameraKind != 9) {
        // With an SAA7111A on port 0 the reference adjustment is exposed instead of the pixel
        // clock.
        if (isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A))
            addProperty(&clock.referenceAdjust);
        else
            addProperty(&clock.pixelClock);
    }
    work += setPixelClock(raw(clock.pixelClock));
    work += m_clockGenerator.setOutputEnable(m_clockOutput, true);
    work.checkPending();
    kuSleep(5);

    m_configManager.getSerializer().add(static_cast<tPxClockObject*>(this), std::string());
    // The clock settings get a stored value only when one of the two clock properties was exposed.
    if (getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F)).isValid() ||
        getPropertyReference(uint32_t(PROPID_CAM_REFERENCE_FREQ_ADJ_I)).isValid())
        m_configManager.getSerializer().addWithValue(static_cast<tPxClockObject*>(this), std::string(), 0);
    work.checkPending();
    kuSleep(3);
}

KhwTransfer KusbBaseCameraFX2::setDeviceSpeed(int megahertz)
{
    // The speed is stored before the request, as initClockGenerator reads it for the reference
    // frequency.
    m_deviceSpeedMHz = megahertz;
    kuLogI.printf("setting device speed: %d MHz", megahertz);
    return KhwTransfer::makeSingle(m_device.getUsbInterface().vendorRequestOut(
        Cam::DEVICE_SPEED, uint16_t(megahertz | 0x0500), 0, KuDataBuffer<unsigned char>()));
}

void KusbBaseCameraFX2::exposeCamConfigProperties()
{
    KhwCamConfigObjects::TriggerConfig& trigger = getrTriggerConfig(KhwCamConfigs::CURRENT);
    KhwCamConfigObjects::StrobeConfig& strobe = getrStrobeConfig(KhwCamConfigs::CURRENT);
    // Each group of properties is exposed and serialized only when the feature file reported its
    // support.
    if (m_externalTriggerSupported) {
        for (KuBaseProperty* value : getTriggerPolarityValues())
            addProperty(value);
        addProperty(&trigger.polarity);
        addProperty(&trigger.delay);
        m_configManager.getSerializer().addWithValue(static_cast<tTriggerObject*>(this), std::string(), 0);
    }
    if (m_internalTriggerSupported)
        addProperty(&trigger.internalRate);
    if (m_strobeSupported) {
        for (KuBaseProperty* value : getStrobePolarityValues())
            addProperty(value);
        addProperty(&strobe.polarity);
        addProperty(&strobe.delay);
        addProperty(&strobe.width);
        m_configManager.getSerializer().addWithValue(static_cast<tStrobeObject*>(this), std::string(), 0);
    }
    if (m_strobeIlluminationSupported)
        addProperty(&strobe.illumination);
}

void KusbBaseCameraFX2::appendToResult(KuVariant* result, const KhwTransfer& work)
{
    // Nothing changes when there is no result or no work; otherwise the earlier result and the new
    // work are merged into one transfer.
    if (!result || work.isEmpty())
        return;
    KhwTransfer merged;
    merged.appendVariant(*result);
    merged += work;
    *result = KuVariant(merged);
}

void KusbBaseCameraFX2::buildPortConfigNames()
{
    // A single port gets an empty name; several get "cam0", "cam1" and so on.
    for (size_t i = 0; i < m_portConfigNames.size(); ++i)
        m_portConfigNames[i] = m_ports.size() == 1 ? std::string() : "cam" + std::to_string(i);
}

// ---- pixel-clock range of the sensors

KuEmpty KusbBaseCameraFX2::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    KhwCamConfigObjects::PxClockConfig& clock = getrPxClockConfig(KhwCamConfigs::CURRENT);
    // Only a change of the pixel-clock maximum while the current clock is writable is handled
    // here; every other record goes to the base provider.
    if (record.id != PROPID_CAM_PIXEL_CLOCK_F || !(record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_MAX) ||
        !rawWritable(clock.pixelClock))
        return KuPropertyProvider::onCallback(record);

    KhwCamConfigObjects::PxClockConfig& limits = getrPxClockConfig(KhwCamConfigs::INITIAL);
    using R = Raw<float>;
    // The initial limits keep their value, default, maximum and step; only the minimum becomes
    // 10.0 for an external sensor and 5.0 otherwise.
    limits.pixelClock.setData(R::value(limits.pixelClock), R::defaultValue(limits.pixelClock),
                              m_externalSensor ? 10.0f : 5.0f, R::max(limits.pixelClock), R::step(limits.pixelClock),
                              R::writable(limits.pixelClock));
    reinitPixelClockProperty(*this);
    // The current clock is written again within the new range, and each sensor is told the new
    // maximum.
    setPixelClock(raw(clock.pixelClock)).checkPending();
    for (const tSensorPort& port : m_ports)
        if (port.sensor)
            port.sensor->setPixelClock(rawMax(clock.pixelClock));
    return KuEmpty();
}

// ---- configuration record

KuVariant KusbBaseCameraFX2::setValue(uint32_t which, const KusbBaseCameraFX2Config& record)
{
    // The current copy writes the LED through to the camera; the defaults copy sets the default of
    // both the current and the default records; any other copy does nothing.
    if (which == tConfigObject::CURRENT)
        return KuVariant(setThrough(statusLedProperty(), raw(record.statusLed)));
    if (which == tConfigObject::DEFAULTS) {
        for (uint32_t copy : {uint32_t(tConfigObject::CURRENT), uint32_t(tConfigObject::DEFAULTS)})
            setDefaultData(tConfigObject::getrConfig(copy).statusLed, raw(record.statusLed));
    }
    return KuVariant();
}

KuVariant KusbBaseCameraFX2::onCallback(const KhwConfigLoadCallback& /*record*/)
{
    return KuVariant(KhwTransfer());
}

KuVariant KusbBaseCameraFX2::onCallback(const KhwConfigStoreCallback& record)
{
    const KhwConfigStoreCallbackParamsData& params = record.params();
    // Only phase 1 of the store with index 1 writes the EEPROM byte, and only when the LED setting
    // lives there; an LED that is on is stored as 0.
    if (params.phase != 1 || params.index != 1 || !m_statusLedInBootEeprom)
        return KuVariant(KhwTransfer());
    writeBootEepromByte(kStatusLedEepromByte, raw(statusLedProperty()) ? 0 : 1, "status LED");
    return KuVariant(KhwTransfer());
}

void KusbBaseCameraFX2::writeBootEepromByte(uint32_t address, uint8_t value, const char* setting)
{
    KhwMC24LCxx* eeprom = m_device.getBootEeprom();
    if (!eeprom)
        return;
    try {
        // The byte is read, changed and written back as a one-byte chunk.
        KuMemChunk byte = eeprom->readChunk(address, 1);
        byte[0] = value;
        // Every member is waited for: a failure not taken here would be raised by whatever
        // transfer of the camera comes next.
        KhwMemFileSystem::checkEveryMember(eeprom->write(byte));
    } catch (const KxIoError& e) {
        // A failed write does not end the store: it is logged and a sentence for the user is kept
        // in m_bootByteFailures.
        kuLogW << "KusbBaseCameraFX2: the configuration is stored, but the " << setting
               << " byte of the boot EEPROM could not be written: " << e.what() << KuLogStream::endLine;
        m_bootByteFailures.push_back(std::string("the camera starts with its earlier ") + setting +
                                     " until the user defaults are stored again: its byte in the camera's boot "
                                     "memory could not be written, because " + e.inWords() + ".");
    }
}
