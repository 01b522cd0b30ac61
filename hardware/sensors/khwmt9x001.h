#pragma once
// KhwMT9x001: the driver of the MT9T001 (colour, 2056 x 1544 pixels with margins) and MT9M001
// (monochrome, 1288 x 1032) CMOS image sensors, which share one register family, behind a USB
// camera's I2C bus at address 0x5D with 16-bit registers sent most significant byte first.
//
// Chip version 0x8431 (register 0x00, read by the first init) is an MT9M001 (type 0x402); every
// other version runs as an MT9T001 (type 0x401). The first init fixes the chip for the object's
// life.
//
// Gains are offered twice: as gain register values (the raw gains, stored in the record) and as a
// compressed gain code (8 = x1, 32 = x4, 48 = x8, 49 and up in whole factors). A change of one form
// sets the other. On an MT9M001 the monochrome gain stands for the green gain code, and a raw gain
// change sets it.
//
// Every property change becomes register writes that are started at once; their transfers join the
// write's result, and the writer waits for them. The exposure is a 32-bit row count over registers
// 0x08/0x09; a shadow keeps the driver from writing what the chip holds. Applying a configuration
// is bracketed by reset stage 0 and 1 on register 0x07.
//
// Used by the thread that owns the camera only; no locks.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasei2cdevicewordregs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwmt9x001configs.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class KhwMT9x001 : public KhwCamSensorInterface,
                   public KhwBaseI2cDeviceWordRegs,
                   public KuSerializableObject<KhwMT9x001Configs::SensorConfig>
{
public:
    using tConfig = KhwMT9x001Configs::SensorConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    static constexpr uint8_t I2C_ADDRESS = 0x5D;
    static constexpr uint16_t MT9M001_VERSION = 0x8431;

    // The text is the provider's name, without further effect (the camera passes ""). No channel,
    // chip version 0, three copies of the MT9T001 factory record; the global shutter, device type
    // (with its CMOS value) and pixel clock are published.
    explicit KhwMT9x001(const std::string& name = std::string());
    // Writes nothing to the chip.
    ~KhwMT9x001() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9X001; }
    khw::eCamSensor getSensorType() override;
    // Reprograms the chip from scratch and restores read-out mode, window, divider, skip and the
    // current record; timing and attribute notifications raised meanwhile are dropped, also when
    // something throws.
    KhwTransfer reinit() override;
    KhwTransfer setReadoutActive(bool active) override { return reset(active ? 1 : 0); }
    // Publishes the highest frame rate of the current format at this clock (removed at 0).
    void setPixelClock(float megahertz) override;
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 10; }
    bool isSensorFlagA() override { return true; }
    bool isSensorFlagB() override { return true; }
    int getBayerPattern() override { return 0; }

    // ---- I2C device ----
    std::vector<uint8_t> getI2cAddresses() const override { return {I2C_ADDRESS}; }
    uint8_t getI2cFlags() const override { return 3; }

    // ---- configuration record ----
    using tConfigObject::setValue;
    // 0: applies the record to the chip through the current record's properties, between reset 0
    // and 1 (unless nested in reinit); the result holds the transfer. 1: the record's values become
    // the defaults of the defaults record's and then of the current record's properties; nothing is
    // written. Any other index: nothing. An exception leaves the properties set so far in place.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // Register 0x07 := 1 (stage 0) or 2 (any other stage) when the stage's low byte differs from
    // the last one given; else nothing.
    KhwTransfer reset(uint32_t stage);
    // Identifies the chip (first call), publishes the remaining properties and programs the chip;
    // waits for its writes and throws the first failure.
    void init(float pixelClockMHz);

    // The gain conversions. Codes: <= 32 in eighths, 33..48 in quarters from x4.25, then whole
    // factors from x9. Raw values are the chip's gain register layout.
    static float gainCodeToFactor(int code);
    static int gainFactorToCode(float factor);
    static float rawGainToFactor(int raw, bool mt9m001);
    static int gainFactorToRawGain(float factor, bool mt9m001);

    uint16_t getChipVersion() const { return m_chipVersion; }
    bool isReinitActive() const { return m_reinitActive; }
    int32_t getShutterWidth() const { return m_shutterWidth; }
    int32_t getRowLength() const { return m_rowLength; }
    int32_t getFrameClocks() const { return m_frameClocks; }

private:
    bool isMt9m001() const { return m_chipVersion == MT9M001_VERSION; }
    tConfig& cur() { return getrConfig(CURRENT); }
    unsigned long readoutMode() const;
    bool isMonochrome() const;

    KhwTransfer updateTiming(bool reapply);
    KhwTransfer setExposureTime();
    KhwTransfer writeWindow(const KuRect<int>& previous);
    // Sets the gain code (or, monochrome, the monochrome gain) of a raw gain register value.
    KhwTransfer setCodeFromRaw(int raw, KuProperty<PROPID_CAM_GAIN_RED_I>* red,
                               KuProperty<PROPID_CAM_GAIN_GREEN_I>* green, KuProperty<PROPID_CAM_GAIN_BLUE_I>* blue);
    // One field of a configuration being applied: set through the property (an unpublished one
    // then runs this driver's set hook itself); an unchanged value only runs the set hook.
    template <class P>
    KhwTransfer applyField(P& property, const typename P::tValue& value, bool published);
    void applyDefaults(const tConfig& record, tConfig& target);
    // rowBase and the extra row clocks of the MT9T001 by skip (s = skip & 3).
    static void mt9t001RowParts(int s, int32_t& rowBase, int32_t& extra);

    KuProperty<PROPID_CAM_GLOBAL_SHUTTER_B> m_globalShutter;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> m_deviceTypeCmos;
    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_READOUT_MODE_E> m_readoutMode;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER> m_modeSimultaneous;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED> m_modeSnapshotTriggered;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS> m_modeSnapshotContinuous;
    KuProperty<PROPID_CAM_MASTER_CLOCK_DIVIDER_I> m_divider;
    KuProperty<PROPID_CAM_ROW_TIME_F> m_rowTime;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F> m_vsyncTimeout;
    KuProperty<PROPID_CAM_TRG2EXP_TIME_F> m_trg2exp;
    KuProperty<PROPID_CAM_EXP2VS_TIME_F> m_exp2vs;
    KuProperty<PROPID_CAM_GAIN_RED_I> m_gainRed;
    KuProperty<PROPID_CAM_GAIN_GREEN_I> m_gainGreen;
    KuProperty<PROPID_CAM_GAIN_BLUE_I> m_gainBlue;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> m_bayerOrientation;
    KuPropertyAlias<PROPID_CAM_GAIN_MONOCHROME_I> m_monochromeGain;
    KuProperty<PROPID_CAM_SNAPSHOT_INSERTION_DELAY_F> m_snapshotDelay;
    KuProperty<PROPID_CAM_READOUT_SKIP_I> m_skip;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_FRAMERATE_MAX_F> m_framerateMax;

    uint16_t m_chipVersion = 0;
    int32_t m_shutterWidth = 0;            // rows, registers 0x08/0x09
    uint16_t m_reg1EShadow = 0;
    uint16_t m_reg20Shadow = 0;
    std::array<uint16_t, 4> m_windowShadow{}; // registers 0x01..0x04
    uint8_t m_resetStage = 1;
    bool m_reinitActive = false;
    float m_clockMHz = 0.0f;
    float m_secondsPerClock = 0.0f;
    int32_t m_rowLength = 0;               // pixel clocks
    int32_t m_exposureOffset = 0;          // pixel clocks
    int32_t m_rowBase = 0;
    int32_t m_readoutRows = 0;
    int32_t m_vblankClocks = 0;
    int32_t m_readoutClocks = 0;
    int32_t m_frameClocks = 0;
};
