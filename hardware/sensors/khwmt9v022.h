#pragma once
// KhwMT9V022: the driver of the MT9V022 and MT9V024 CMOS image sensors (754 x 482 pixel array,
// default window 752 x 480, global shutter, 10 bits per pixel) behind a USB camera's I2C bus, at
// address 0x48 with 16-bit registers sent most significant byte first.
//
// Every property change becomes register writes that are started at once; their transfers join
// the write's result, and the writer waits for them. Shadows of the exposure (0x0B, 0xD5), the
// automatic-exposure maximum (0xBD) and the horizontal blank (its ACTUAL attribute) keep the driver
// from writing what the chip already holds. Any change that enters the line or frame timing
// recomputes the derived read-only properties and, unless it only re-applies values, tells the
// camera through KhwCamSensorTimingChanged.
//
// Chip version 0x1324 is an MT9V024 (type 0x602, record name "mt9v024", fine exposure register,
// 690-clock minimum row, no high-dynamic properties); every other version an MT9V022 (type 0x601).
//
// Used by the thread that owns the camera only; no locks. Property writes re-enter onPropertySet on
// that thread.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyattribwithcallbacks.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasei2cdevicewordregs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwmt9v022configs.h"

#include <cstdint>
#include <string>
#include <vector>

class KhwMT9V022 : public KhwCamSensorInterface,
                   public KhwBaseI2cDeviceWordRegs,
                   public KuSerializableObject<KhwMT9V022Configs::SensorConfig>
{
public:
    using tConfig = KhwMT9V022Configs::SensorConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    static constexpr uint8_t I2C_ADDRESS = 0x48;

    // The text is the provider's name, without further effect (the camera passes ""). No channel,
    // chip version 0, record name "mt9v022", three copies of the factory record; the global
    // shutter, device type (with its CMOS value), sensor size and pixel clock are published.
    KhwMT9V022(const std::string& name, uint32_t portIndex, uint32_t requestedType);
    // Writes nothing to the chip.
    ~KhwMT9V022() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    // Automatic exposure (gain) on and a channel present: the exposure (gain) is read back from
    // register 0xBB (0xBA); the read blocks and throws the channel's failure.
    void onPropertyGet(uint32_t id) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9V022; }
    khw::eCamSensor getSensorType() override;
    // Reprograms the chip from scratch and restores the window, read-out mode, skip, record and LVDS
    // output; timing and attribute notifications raised meanwhile are dropped.
    KhwTransfer reinit() override;
    KhwTransfer setReadoutActive(bool active) override { return reset(active ? 1 : 0); }
    void setPixelClock(float megahertz) override;
    // The pixel clock at which one frame lasts exactly the exposure, clipped into the pixel-clock
    // range; the range maximum with no exposure or in the snapshot modes.
    float getAutoPixelClock() override;
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 10; }
    bool isSensorFlagA() override { return true; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

    // ---- I2C device ----
    std::vector<uint8_t> getI2cAddresses() const override { return {I2C_ADDRESS}; }
    uint8_t getI2cFlags() const override { return 3; }

    // ---- configuration record: the layout follows the record name ----
    KuVariant deserialize(KuFile& file, const KuVariant& start) const override;
    void serialize(uint32_t which, KuFile& file) override;
    using tConfigObject::setValue;
    // 0: applies the record to the chip through the current record's properties, between reset 0
    // and 1 (unless nested in reinit); the result holds the transfer. 1: the record's values become
    // the defaults of the defaults record's and then of the current record's properties; nothing is
    // written. Any other index: nothing. An exception leaves the properties set so far in place.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // Writes 1 to register 0x0C, whatever the stage.
    KhwTransfer reset(uint32_t stage);
    // Identifies the chip (first call), publishes the remaining properties, checks the requested
    // type and programs the chip; waits for its writes and throws the first failure.
    void init(float pixelClockMHz, bool monochrome);
    // Raises the vertical-blank default and minimum of the three records to
    // max(lines, factory minimum); nothing is written.
    void setMinVBlank(uint32_t lines);
    // Widens the horizontal blank so that a frame lasts the exposure (simultaneous master) and the
    // data rate stays within the reduce-data-rate limit.
    KhwTransfer setHBlankAdaption(bool enable);
    KhwTransfer setLvdsOutput(bool enable, bool flag);

    uint16_t getChipVersion() const { return m_chipVersion; }
    bool isReinitActive() const { return m_reinitActive; }
    uint32_t getPortIndex() const { return m_portIndex; }
    uint32_t getRequestedType() const { return m_requestedType; }
    uint32_t getFrameClocks() const { return m_frameClocks; }

private:
    bool isMt9v024() const { return m_chipVersion == 0x1324; }
    tConfig& cur() { return getrConfig(CURRENT); }
    int width();
    int height();
    int skip();
    unsigned long readoutMode();
    bool isSnapshotMode();

    KhwTransfer updateHBlank(bool alsoTiming);
    KhwTransfer updateTiming(bool reapply);
    KhwTransfer writeKneeControl();
    void updateKneePercentages();
    void updateExposureActual();
    KhwTransfer exposureToRegisters();
    KhwTransfer writeReadoutMode();
    KhwTransfer writeAntiBlooming();
    void applyDefaults(const tConfig& record, tConfig& target);

    // Own properties.
    KuProperty<PROPID_CAM_GLOBAL_SHUTTER_B> m_globalShutter;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> m_deviceTypeCmos;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_READOUT_MODE_E> m_readoutMode;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER> m_modeSimultaneous;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER> m_modeSequential;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED> m_modeSnapshotTriggered;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS> m_modeSnapshotContinuous;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_READOUT_SKIP_I> m_skip;
    KuProperty<PROPID_CAM_MT9V022_REDUCE_DATARATE_B> m_reduceDataRate;
    KuProperty<PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F> m_knee1;
    KuProperty<PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F> m_knee2;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F> m_vsyncTimeout;
    KuProperty<PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F> m_snapshotDelay;
    KuProperty<PROPID_CAM_EXP2VS_TIME_F> m_exp2vs;
    KuProperty<PROPID_CAM_TRG2EXP_TIME_F> m_trg2exp;
    KuProperty<PROPID_CAM_ROW_TIME_F> m_rowTime;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> m_bayerOrientation;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;
    KuProperty<PROPID_CAM_FRAMERATE_MAX_F> m_framerateMax;
    // The exposure really programmed (ms) and the horizontal blank really programmed (pixels),
    // attached to the current record's properties.
    KuPropertyAttribActualFloat m_exposureActual;
    KuPropertyAttribActualInt m_hblankActual;

    uint32_t m_portIndex;
    uint32_t m_requestedType;
    uint16_t m_chipVersion = 0;
    uint16_t m_coarseShutter = 0;      // register 0x0B, rows
    uint16_t m_fineShutter = 0;        // register 0xD5, pixel clocks (MT9V024)
    uint16_t m_maxShutter = 0;         // register 0xBD, rows
    uint16_t m_chipControl = 0;        // register 0x07
    uint16_t m_pixelOperationMode = 0; // register 0x0F
    uint16_t m_reg20Shadow = 0;
    uint16_t m_regC2Shadow = 0;
    float m_kneeRatio2 = 0.0f;
    float m_kneeRatio3 = 0.0f;
    bool m_reinitActive = false;
    float m_clockMHz = 0.0f;
    float m_secondsPerClock = 0.0f;
    uint32_t m_rowLength = 0;      // pixel clocks
    uint32_t m_vblankClocks = 0;
    uint32_t m_readoutClocks = 0;
    uint32_t m_frameClocks = 0;
    bool m_hblankAdaption = false;
    bool m_lvdsEnabled = false;
    bool m_lvdsFlag = false;
};
