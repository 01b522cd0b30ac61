#pragma once
// KusbBaseCameraFX2: the common base of the USB cameras built on the FX2 controller (without FPGA
// KusbCameraFX2, with FPGA KusbFpgaCameraFX2). It owns the camera's KusbFX2, publishes the
// camera's common properties (USB high speed, trigger timeout; the board revision for the
// subclasses), answers the parts of the grab interface that do not depend on the camera kind
// (device key, packet size, trigger modes), finds the two chips every board carries on its I2C
// bus (the VrstLow DAC of the sensor and the CY22393 clock synthesiser), keeps the stored
// configurations in the camera's memory file system and reads the feature file "feat".
//
// "feat" holds seven capability bits, least significant bit of byte 0 first: soft trigger,
// external trigger, strobe, strobe illumination, synchronized free-running, external sensor (the
// sensor sits on a cable behind a serializer) and binning. A bit beyond the file's data is not
// read.
//
// Not copyable. Used by the thread that drives the camera; callbacks run on it.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwcamconfigs.h"
#include "hardware/khwcamsensorformatchanged.h"
#include "hardware/khwcamsensortimingchanged.h"
#include "hardware/khwconfigmanager.h"
#include "hardware/khwcy22393.h"
#include "hardware/khwgrabinterface.h"
#include "hardware/khwi2cdac.h"
#include "usb/kusbbasecamerafx2config.h"
#include "usb/kusbfx2.h"
#include "usb/kxusbbasecamerafx2.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class KusbWin32;

class KusbBaseCameraFX2 : public KuPropertyProvider,
                          public KhwGrabInterface,
                          public KhwCamConfigs,
                          public KuSerializableObject<KusbBaseCameraFX2Config>,
                          public KuCallbackSink<KhwCamSensorTimingChanged>,
                          public KuCallbackSink<KhwCamSensorFormatChanged>,
                          public KuCallbackSink<KhwConfigLoadCallback>,
                          public KuCallbackSink<KhwConfigStoreCallback>
{
public:
    using tConfigObject = KuSerializableObject<KusbBaseCameraFX2Config>;

    // The seven capability bits of "feat", in file order.
    struct tFeatureBits
    {
        std::array<bool, 7> bits{};
        // How many of them the file held.
        uint32_t count = 0;
    };

    static constexpr uint32_t kMaxConfigurations = 10;
    static constexpr uint16_t kNoBus = 0xFFFF;

    // Opens the device of the key (the FX2 device) and publishes the high-speed and trigger-timeout
    // properties; when parent is given, the camera becomes its child provider.
    KusbBaseCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key);
    KusbBaseCameraFX2(const KusbBaseCameraFX2&) = delete;
    KusbBaseCameraFX2& operator=(const KusbBaseCameraFX2&) = delete;
    ~KusbBaseCameraFX2() override;

    // ---- for the grabber device
    // speed 1 full speed, 2 high speed: false when the camera cannot switch or already runs at it;
    // else the switch happens when the device is closed.
    bool switchUsbSpeed(uint32_t speed);
    bool isUsbSpeedSwitchable() const { return m_usbSpeedSwitchable; }
    bool isUsbHighSpeed() const;
    const std::string& getMemoryPath() const { return m_device.getMountPath(); }
    bool compressNVMemFirmware(KusbFX2::tProgressCallback callback, void* user);
    KhwConfigManager& getConfigManager() { return m_configManager; }
    // The bytes that storing configuration n adds to the camera's memory.
    uint32_t estimateConfigurationSize(uint32_t n);
    KusbFX2& getDevice() { return m_device; }
    int getDeviceSpeedMHz() const { return m_deviceSpeedMHz; }
    // Flipped by the grabber for every image of a fields format.
    bool getFieldToggle() const { return m_fieldToggle; }
    void setFieldToggle(bool toggle) { m_fieldToggle = toggle; }
    // "feat" bits 5 and 6 as the camera keeps them.
    bool isExternalSensor() const { return m_externalSensor; }
    bool isBinningSupported() const { return m_binningSupported; }
    uint32_t getCameraKind() const { return m_cameraKind; }
    bool isStrobeSupported() const { return m_strobeSupported; }
    bool isStrobeIlluminationSupported() const { return m_strobeIlluminationSupported; }
    bool hasFirmwareTriggerTimeout() const { return m_firmwareTriggerTimeout; }

    // ---- grab interface
    const KhwDeviceKey& getDeviceKey() const override;
    // The maximum packet size of the pipeline's IN endpoint (0: 0x82, 1: 0x84).
    uint32_t getMaxPacketSize(uint32_t pipelineIndex) override;
    KhwTransfer setTriggerMode(bool externalTrigger, bool softTrigger, bool freeRunSequential,
                               bool synchronizedFreeRun, bool internalTrigger) override;

    // ---- property provider (the pixel-clock attribute changes of the sensors)
    using KuPropertyProvider::onCallback;
    using KuCallbackSink<KhwCamSensorTimingChanged>::onCallback;
    using KuCallbackSink<KhwCamSensorFormatChanged>::onCallback;
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;

    // ---- configuration record: 0 sets the status LED through the camera's property and returns
    // the transfer; 1 makes the value the record properties' default; other copies nothing.
    using KhwCamConfigs::setValue;
    using tConfigObject::setValue;
    KuVariant setValue(uint32_t which, const KusbBaseCameraFX2Config& record) override;

    // ---- configuration manager callbacks: load does nothing; store, phase 1 of configuration 1
    // with the LED kept in the boot EEPROM, writes EEPROM byte 6 (1: LED off) as
    // writeBootEepromByte does.
    KuVariant onCallback(const KhwConfigLoadCallback& record) override;
    KuVariant onCallback(const KhwConfigStoreCallback& record) override;

    // The capability bits of a "feat" file's bytes, and of the file at a path of the virtual file
    // system (false when it cannot be opened).
    static tFeatureBits parseFeatureBits(const KuDataBuffer<unsigned char>& bytes);
    static bool readFeatureBits(const std::string& path, tFeatureBits& features);

    // What the stores since the last call could not write of the boot bytes (each a sentence for
    // the user: what the camera starts with, then why), emptied by the call: the store that
    // returned is done, and the device that stored holds these for the window.
    std::vector<std::string> takeBootByteFailures() { return std::exchange(m_bootByteFailures, {}); }

protected:
    // ---- for the subclasses
    // Writes one byte of the boot EEPROM that mirrors a stored setting for the camera's start
    // (phase 1 of a store: the configuration is stored already), and waits for it. A failure is
    // said as a warning and not raised: the store did store the configuration, and the byte is
    // written again by the next store; none of the write's failures is left behind for a later
    // transfer to raise.
    void writeBootEepromByte(uint32_t address, uint8_t value, const char* setting);
    // Mounts the boot EEPROM on that bus and points the configuration manager at it.
    void attachMemory(uint16_t bus);
    // Reads "feat" into the seven capabilities; false when the file is missing.
    bool readFeatureFile();
    // Finds the VrstLow DAC on the bus (MAX5380, else DAC5571) or throws.
    void initDac(uint16_t bus);
    // Finds and programs the clock synthesiser on the bus, publishes the pixel-clock property.
    void initClockGenerator(uint16_t bus);
    // Sends the FX2 clock (request 0xCC); not waited for.
    KhwTransfer setDeviceSpeed(int megahertz);
    void exposeCamConfigProperties();
    // For a property-set hook: the work joins the transfer that result holds (nothing for empty
    // work or a null result).
    static void appendToResult(KuVariant* result, const KhwTransfer& work);
    void buildPortConfigNames();
    // The driver client of the device.
    KusbWin32& win32();
    // The value of the trigger-timeout property.
    float triggerTimeoutMs();
    // The status-LED property of the current record.
    KuProperty<PROPID_DEVICE_STATUS_LED_B>& statusLedProperty() { return tConfigObject::getrConfig(0).statusLed; }
    // A sensor property reference of port 0 (invalid without sensor or property).
    KuPropertyReference port0Property(uint32_t id) const;
    bool isPort0Class(uint32_t sensorClass) const;
    // Writes a writable region of interest of the sensor once more with its own value (the
    // default window when the driver has programmed none yet); the transfer is not waited for.
    static void rewriteRoi(KhwCamSensorInterface& sensor);

    KusbFX2 m_device;
    KuProperty<PROPID_DEVICE_USB_HIGH_SPEED_B> m_usbHighSpeedProperty{true};
    KuProperty<PROPID_DEVICE_HARDWARE_REVISION_I> m_hardwareRevisionProperty{9999};
    uint32_t m_cameraKind = 0;
    KhwCY22393 m_clockGenerator;
    uint32_t m_clockOutput = 0;
    std::unique_ptr<KhwI2cDac> m_vrstLowDac;
    bool m_variableSpeed = false;
    bool m_usbSpeedSwitchable = false;
    bool m_startupSpeedInBootEeprom = false;
    bool m_statusLedInBootEeprom = false;
    bool m_strobeSupported = false;
    bool m_strobeIlluminationSupported = false;
    bool m_firmwareTriggerTimeout = false;
    // "feat" bits 5 and 6.
    bool m_externalSensor = false;
    bool m_binningSupported = false;
    int m_deviceSpeedMHz = 12;
    KhwConfigManager m_configManager;
    std::array<std::string, 4> m_portConfigNames;
    uint16_t m_sensorSelect = kNoBus;
    bool m_freerunSimultaneous = false;
    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> m_triggerTimeoutProperty;
    bool m_fieldToggle = false;
    std::vector<std::string> m_bootByteFailures;
};
