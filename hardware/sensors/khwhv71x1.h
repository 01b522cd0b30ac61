#pragma once
// KhwHV71x1: the driver of the HV7131 (648 x 488) and HV7141 (812 x 612) CMOS image sensors, which
// share one register set of 8-bit registers behind a USB camera's I2C bus at address 0x11.
// Multi-byte values are sent most significant byte first from their first register.
//
// The chip is identified from its power-on window (registers 0x10 to 0x17). The integration time
// (registers 0x25 to 0x27, 24 bits) counts pixel clocks while it fits 0xFFFFFF clocks and lines of
// sensor width beyond (register 0x01 bit 0: 1 clocks, 0 lines). The vertical blank is published in
// lines and in pixels; the chip takes pixels (registers 0x22/0x23), and the camera may raise the
// pixel minimum for its read-out (setMinVBlankPixels).
//
// Every property change becomes register writes that are started at once; their transfers join
// the write's result, and the writer waits for them. Used by the thread that owns the camera only;
// no locks.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasei2cdevice.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwhv71x1configs.h"

#include <cstdint>
#include <string>
#include <vector>

class KhwHV71x1 : public KhwCamSensorInterface,
                  public KhwBaseI2cDevice,
                  public KuSerializableObject<KhwHV71x1Configs::SensorConfig>
{
public:
    using tConfig = KhwHV71x1Configs::SensorConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    static constexpr uint8_t I2C_ADDRESS = 0x11;
    static constexpr uint8_t LEVEL_REGISTER = 0x57;
    // The integration time beyond which the chip counts lines instead of clocks.
    static constexpr uint32_t kMaxIntegrationClocks = 0xFFFFFF;

    // The name is the provider's, without further effect (the camera passes ""). No channel,
    // three copies of the HV7131 factory record; the global shutter, device type (with its CMOS
    // value), sensor size and pixel clock are published.
    explicit KhwHV71x1(const std::string& name = std::string());
    // Writes nothing to the chip.
    ~KhwHV71x1() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_HV71X1; }
    // 0 before identification, then HV7131 or HV7141.
    khw::eCamSensor getSensorType() override { return static_cast<khw::eCamSensor>(m_cameraType); }
    // Reprograms the chip and restores read-out mode, window, divider, blank minimum and record;
    // timing and attribute notifications raised meanwhile are dropped, also when something throws.
    KhwTransfer reinit() override;
    // Stores the clock and publishes the maximal frame rate (removed while the clock is 0).
    void setPixelClock(float megahertz) override;
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 8; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return true; }
    int getBayerPattern() override { return 2; }

    // ---- I2C device ----
    std::vector<uint8_t> getI2cAddresses() const override { return {I2C_ADDRESS}; }
    uint8_t getI2cFlags() const override { return 3; }

    // ---- configuration record ----
    using tConfigObject::setValue;
    // 0: applies the record through the live properties, followed by the timing unless nested in
    // reinit; the result holds the transfer. 1: the record's values become the defaults of the
    // defaults and current records (and the lines default of the pixels); nothing is written. Any
    // other index: nothing.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // Nothing to write for this chip: an empty transfer.
    KhwTransfer reset(uint32_t stage);
    // cameraType 0 identifies the chip from its power-on window (KxBase "KhwHV71x1::init couldn't
    // identify camera type" for any other window). Publishes the remaining properties (outside
    // reinit), takes the chip's factory record and programs mode, control and exposure; waits for
    // its writes and throws the first failure.
    void init(float pixelClockMHz, uint32_t cameraType, bool monochrome, uint8_t fullWindow);
    // Raises the vertical-blank pixel minimum (and the default to at least it) in all three records;
    // a current value below it is set to it through the property.
    KhwTransfer setMinVBlankPixels(uint16_t minimum);
    // Reads buffer's length from register 0x57 on into buffer, which must live until the transfer
    // ends; the caller waits and decodes the bytes.
    KhwTransfer startLevelRead(KuDataBuffer<unsigned char>& buffer);
    // Registers 0x25 to 0x27 := value's low 24 bits, unless it is what they hold.
    KhwTransfer setIntegrationTime(uint32_t value);
    KhwTransfer updateTiming(bool reapplyExposure);

    bool isReinitActive() const { return m_reinitActive; }
    uint32_t getIntegrationShadow() const { return m_integrationShadow; }
    uint8_t getModeShadow() const { return m_modeShadow; }
    uint8_t getControlShadow() const { return m_controlShadow; }
    uint32_t getFrameClocks() const { return m_frameClocks; }
    uint32_t getIntegrationClocks() const { return m_integrationClocks; }

    // Conversions at the current clock and divider (see the .cpp for the rounding).
    uint32_t exposureToClocks(float ms) const;
    uint32_t exposureToLines(float ms) const;
    double clocksToExposure(uint32_t clocks) const;

private:
    tConfig& cur() { return getrConfig(CURRENT); }
    bool isMonochrome() const;
    bool isSnapshotTriggered() const;
    int sensorWidth() const;
    int sensorHeight() const;
    KhwTransfer writeReg16(uint8_t reg, uint32_t value);
    KhwTransfer applyExposure();
    uint32_t identify();

    KuProperty<PROPID_CAM_GLOBAL_SHUTTER_B> m_globalShutter;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> m_deviceTypeCmos;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_READOUT_MODE_E> m_readoutMode;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER> m_modeSimultaneous;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED> m_modeSnapshotTriggered;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS> m_modeSnapshotContinuous;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I> m_defaultRoi1of9;
    KuProperty<PROPID_CAM_MASTER_CLOCK_DIVIDER_I> m_clockDivider;
    KuProperty<PROPID_CAM_VBLANK_DURATION_I> m_vblankLines;
    KuProperty<PROPID_CAM_ROW_TIME_F> m_rowTimeMs;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_EXP2VS_TIME_F> m_exp2vs;
    KuProperty<PROPID_CAM_TRG2EXP_TIME_F> m_trg2exp;
    KuProperty<PROPID_CAM_FRAMERATE_MAX_F> m_framerateMax;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> m_bayerOrientation;
    KuPropertyAlias<PROPID_CAM_GAIN_MONOCHROME_I> m_monochromeGain;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;

    uint32_t m_cameraType = 0;
    uint32_t m_integrationShadow = 0; // registers 0x25..0x27
    uint8_t m_modeShadow = 0;         // register 0x01
    uint8_t m_controlShadow = 0;      // register 0x02
    bool m_reinitActive = false;
    uint8_t m_fullWindow = 0;
    float m_clockMHz = 0.0f;
    float m_secondsPerClock = 0.0f;
    uint32_t m_integrationClocks = 0;
    uint32_t m_rowLength = 0; // clocks
    uint32_t m_frameClocks = 0;
};
