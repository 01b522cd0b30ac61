#pragma once
// KusbCameraFX2: the USB camera whose image sensor (or video input processor) is wired straight to
// the FX2 controller, without FPGA. The constructor decides from the product's row
// (KusbCameraFX2Model) the camera kind, board revision, sensor class, I2C wiring, clock output and
// hardware features, and finds the board's memory, DAC and clock synthesiser; init() then finds
// and sets up the sensor, settles the capabilities and publishes the optional properties.
//
// The camera firmware does the time-critical work itself; the camera sends it its parameters as
// small packets whenever a setting or the sensor's timing changes (trigger 0xC6, strobe 0xCB,
// synchronized free-running 0xC7, timeouts 0xC8; usb/kusbcamerafx2requests.h). Time values go to
// the firmware in ticks of the device clock: microseconds x (device MHz / 12).
//
// The scan-mouse board (0xC001) keeps the calibration of its two lasers in the memory file
// "lcal" (8 bytes): per laser {range code, power, NOT power, (NOT range code) AND 0xC0}, range
// codes 0x81 ("off"), 0x00, 0x40, 0xC0 for the range indexes 0 to 3.
//
// Implementation by concern: kusbcamerafx2.cpp (construction, model decisions, destructor),
// kusbcamerafx2init.cpp (init), kusbcamerafx2grab.cpp (grab interface and requests),
// kusbcamerafx2timing.cpp (packets, property hooks, callbacks, laser calibration).
//
// Used by the thread that drives the camera.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbbasecamerafx2.h"
#include "usb/kusbcamerafx2model.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class KusbCameraFX2 : public KusbBaseCameraFX2
{
public:
    // An asynchronous sample of the GPIO inputs: the transfer and its one-byte buffer.
    struct tAsyncGPIOsSample
    {
        KhwSingleTransfer transfer;
        KuDataBuffer<unsigned char> data;

        bool isValid() const { return data.getLength() != 0; }
        // Waits for the transfer and returns the data. KxIoError "...sample invalid" for an empty
        // sample, "...transfer has been cancelled" for an aborted one; a failed transfer throws.
        const KuDataBuffer<unsigned char>& getcrData() const;
    };

    // The two lasers' calibration: range index (0 to 3) and power.
    struct tLaserCalibration
    {
        std::array<uint32_t, 2> range{};
        std::array<uint8_t, 2> power{};
    };

    // An OHCI host controller, or a high-speed-only product at full speed, throws
    // KxUsbBaseCameraFX2.
    KusbCameraFX2(KuPropertyProvider* parent, const KhwDeviceKey& key);
    // Switches the camera off (trigger timeout, illumination, strobe illumination, clock, reset,
    // device speed) unless it is gone; throws nothing.
    ~KusbCameraFX2() override;

    void init();

    bool hasVsyncPackets() const { return m_vsyncPackets; }
    const KusbCameraFX2Model& getModel() const { return m_model; }
    uint32_t getHardwareRevision() const { return uint32_t(khwprop::raw(m_hardwareRevisionProperty)); }
    // The line init logs after "features: ".
    std::string getFeaturesText() const;

    // ---- grab interface
    KhwTransfer softTrigger() override;
    KhwTransfer cameraPrepareRead(uint32_t stallReason, uint32_t flags) override;
    KhwTransfer readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer) override;
    KhwTransfer grabTerminate(uint32_t stallReason) override;
    uint32_t getStallReason(const KxIoError& error) override;
    KuBaseAllocator* getBufferAllocator() override;

    // ---- camera requests
    // Resets the acquisition and waits.
    void cameraReset();
    // 200 <= hertz < 100000, else KxUsbBaseCameraFX2.
    KhwTransfer setLightingFrequency(double hertz);
    // Request 0xC7 IN into the buffer (4 bytes: the trigger counters, which reading resets).
    KhwSingleTransfer readTriggerCountersAsync(KuDataBuffer<unsigned char>& buffer);
    tAsyncGPIOsSample sampleGPIOsAsync();
    bool isDeserializerLocked();
    // Request 0xC4 IN (one byte): the scan mouse's keep-alive.
    KhwSingleTransfer sendKeepAlive();

    // ---- settings to the firmware
    // The trigger packet (updateTriggerParams).
    KhwTransfer applyTriggerConfig() override;
    // The strobe packet with enabled = true (updateStrobeParams).
    KhwTransfer applyStrobeConfig() override;
    KhwTransfer setPixelClock(float megahertz) override;
    KhwTransfer updateStrobeParams(bool enabled);
    KhwTransfer applySyncConfig();
    KhwTransfer setVsyncTimeout(double milliseconds);
    void scanMouseLoadLaserCalibData();
    KhwTransfer scanMouseStoreLaserCalibData();

    // ---- hooks and callbacks
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    KhwTransfer onCallback(const KhwCamSensorTimingChanged& record) override;
    KhwTransfer onCallback(const KhwCamSensorFormatChanged& record) override;
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    using KusbBaseCameraFX2::onCallback;
    KuVariant onCallback(const KhwConfigStoreCallback& record) override;

    // The strobe phase in microseconds: the delay less the late time (exposure to vsync and trigger
    // to exposure, in free-running), moved forward by whole frame periods while negative, and
    // with wrap taken modulo the period. Without a usable period (frame rate 0, not finite, or
    // so high that the period rounds to 0) nothing is moved and a negative phase is 0. The periods
    // gone back are reported as at most 3 (clamped tells that more were needed).
    struct tStrobePhase
    {
        uint32_t phase = 0;
        uint8_t periodsBack = 0;
        bool clamped = false;
    };
    static tStrobePhase strobePhase(uint32_t delayUs, uint32_t lateUs, double frameRate, bool wrap);

    // ---- the byte layouts (also used by the tests and the fuzzer)
    // wValue and wIndex of the timeout request of value v for the selector.
    static std::array<uint16_t, 2> timeoutRequest(uint32_t value, uint16_t selector);
    static uint8_t laserRangeCode(uint32_t rangeIndex);
    static uint32_t laserRangeIndex(uint8_t code);
    // "lcal" bytes; parse is false unless there are exactly 8.
    static std::array<uint8_t, 8> encodeLaserCalibration(const tLaserCalibration& calibration);
    static bool parseLaserCalibration(const KuDataBuffer<unsigned char>& bytes, tLaserCalibration& calibration);
    // The calibration of the "lcal" file at a path of the virtual file system; false when it is
    // missing or not 8 bytes long.
    static bool readLaserCalibration(const std::string& path, tLaserCalibration& calibration);

private:
    KusbInterface& usb() { return m_device.getUsbInterface(); }
    KhwSingleTransfer requestOut(uint8_t request, uint16_t value, uint16_t index,
                                 const KuDataBuffer<unsigned char>& data = KuDataBuffer<unsigned char>());
    int firmware() const { return m_device.getFirmwareRevision(); }
    uint16_t productId() const { return m_model.productId == 0 ? getDeviceKey().getProductId() : m_model.productId; }
    // Device-clock ticks per microsecond.
    uint32_t ticksPerMicrosecond() const { return uint32_t(m_deviceSpeedMHz / 12); }
    bool isTriggered() const { return m_externalTriggerActive || m_softTriggerActive || m_freeRunSequentialActive; }
    float port0Float(uint32_t id, float missing) const;
    void decideModel();
    void initSensor();
    void detectSoftStrobe();
    void settleCapabilities();
    void shutDown();
    KhwTransfer setTimeout(uint32_t value, uint16_t selector);
    KhwTransfer writeLaserRegisters(uint16_t laser, uint8_t rangeCode, uint8_t power);
    KhwTransfer setAutoPixelClock();

    const KusbCameraFX2Model& m_model;
    bool m_illuminationAvailable = false;
    double m_lightingFrequency = 1000.0;
    bool m_vsyncPackets = false;
    bool m_vsyncTimeoutSupported = false;
    bool m_streaming = false;
    uint16_t m_readMode = 0;
    bool m_externalTriggerHardware = false;
    bool m_softTriggerHardware = false;
    std::unique_ptr<KhwI2cDac> m_triggerPolarityDac;
    uint32_t m_lastVsyncTimeoutTicks = 0;
    bool m_strobeHardware = false;
    bool m_strobeIlluminationHardware = false;
    bool m_synchronizedFreerunHardware = false;
    bool m_binningHardware = false;
    bool m_autoPixelClockBusy = false;
    bool m_wasTriggered = false;
    KuProperty<PROPID_SM_LASER_CALIB_B> m_laserCalibrationProperty;
    KuProperty<PROPID_SM_LASER_CALIB_RANGE0_E> m_range0Property;
    KuProperty<PROPID_SM_LASER_CALIB_POWER0_I> m_power0Property;
    KuProperty<PROPID_SM_LASER_CALIB_RANGE1_E> m_range1Property;
    KuProperty<PROPID_SM_LASER_CALIB_POWER1_I> m_power1Property;
    KuProperty<PROPID_SM_SCANMODE_TIMEOUT_F> m_scanModeTimeoutProperty;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE0_OFF> m_range0Off;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE0_1> m_range0Low;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE0_2> m_range0Mid;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE0_3> m_range0High;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE1_OFF> m_range1Off;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE1_1> m_range1Low;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE1_2> m_range1Mid;
    KuPropertyEnumval<PROPID_SM_LASER_CALIB_RANGE1_3> m_range1High;
    // I2C buses of the boot EEPROM and of the DAC and clock synthesiser.
    uint16_t m_memoryBus = kNoBus;
    uint16_t m_dacBus = kNoBus;
};
