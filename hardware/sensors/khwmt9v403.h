#pragma once
// KhwMT9V403: the driver of the MT9V403 CMOS image sensor (656 x 492 pixel array, global shutter,
// 10 bits per pixel, colour or monochrome) behind a USB camera's I2C bus at address 0x5C, with
// 16-bit registers sent most significant byte first.
//
// The exposure is split into a coarse part in frame units of 502 rows (register 0x08) and a fine
// part in rows (0x09, at least 2); shadows keep the driver from writing what the chip holds.
// Register 0x0E holds the chip stopped (1) or running (0). The anti-blooming voltage is no sensor
// register: the camera hands the driver a map of DAC outputs, and the voltage is set and read
// through the DAC that the map names for PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F; without that entry
// the property is not published.
//
// Every property change becomes register writes that are started at once; their transfers join
// the write's result, and the writer waits for them. Used by the thread that owns the camera only;
// no locks.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasei2cdevicewordregs.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwi2cdac.h"
#include "hardware/sensors/khwmt9v403configs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class KhwMT9V403 : public KhwCamSensorInterface,
                   public KhwBaseI2cDeviceWordRegs,
                   public KuSerializableObject<KhwMT9V403Configs::SensorConfig>
{
public:
    using tConfig = KhwMT9V403Configs::SensorConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    // One DAC output: the DAC (owned by the camera, which outlives the driver) and its port.
    struct tDacOutput
    {
        KhwI2cDac* dac = nullptr;
        int port = 0;
    };
    // DAC outputs by property id.
    using tDacPorts = std::map<uint32_t, tDacOutput>;

    static constexpr uint8_t I2C_ADDRESS = 0x5C;
    // The ROI value init leaves: no window programmed yet.
    static const KuRect<int> kUnsetRoi;

    // The text is the provider's name, without further effect (the camera passes ""). No channel,
    // three copies of the colour factory record; the global shutter, device type (with its CMOS
    // value), sensor size and pixel clock are published.
    explicit KhwMT9V403(const std::string& name = std::string());
    // Writes nothing to the chip.
    ~KhwMT9V403() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    // The anti-blooming voltage is read from its DAC (without a DAC entry: its default). A DAC port
    // outside the DAC's range throws the DAC's error.
    void onPropertyGet(uint32_t id) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9V403; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_MT9V403; }
    // Reprograms the chip and restores window (unless none was set), read-out mode and record;
    // timing and attribute notifications raised meanwhile are dropped, also when something throws.
    KhwTransfer reinit() override;
    KhwTransfer setReadoutActive(bool active) override { return reset(active ? 1 : 0); }
    void setPixelClock(float megahertz) override;
    // The pixel clock at which one frame lasts the exposure, within 5.0 .. 66.0 MHz; 66.0 for an
    // exposure of 0.
    float getAutoPixelClock() override;
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 10; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return true; }
    int getBayerPattern() override { return 0; }

    // ---- I2C device ----
    std::vector<uint8_t> getI2cAddresses() const override { return {I2C_ADDRESS}; }
    uint8_t getI2cFlags() const override { return 3; }

    // ---- configuration record ----
    using tConfigObject::setValue;
    // 0: applies the record through the live properties, between reset 0 and 1 unless nested in
    // reinit (then neither the anti-blooming voltage nor the final timing); the result holds the
    // transfer. 1: the record's values become the defaults of the defaults record's and then of
    // the current record's properties; nothing is written. Any other index: nothing.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // Register 0x0E := 0 (stage other than 0) or 1 (stage 0) when the running state changes.
    KhwTransfer reset(uint32_t stage);
    // Identifies the chip and publishes the remaining properties (first call), takes the DAC map,
    // and programs the timing; waits for its writes and throws the first failure.
    void init(float pixelClockMHz, const tDacPorts& dacPorts, bool monochrome);

    bool isReinitActive() const { return m_reinitActive; }
    bool isRunning() const { return m_running; }
    uint16_t getCoarseShutter() const { return m_coarseShutter; }
    uint16_t getFineShutter() const { return m_fineShutter; }
    float getRowSeconds() const { return m_rowTime; }
    float getFrameUnitSeconds() const { return m_frameUnit; }

private:
    tConfig& cur() { return getrConfig(CURRENT); }
    unsigned long readoutMode() const;
    bool isMonochrome() const;
    const tDacOutput* antiBloomingDac() const;

    KhwTransfer updateTiming(bool reapply);
    KhwTransfer exposureToRegisters();

    KuProperty<PROPID_CAM_GLOBAL_SHUTTER_B> m_globalShutter;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> m_deviceTypeCmos;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_READOUT_MODE_E> m_readoutMode;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER> m_modeSimultaneous;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER> m_modeSequential;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED> m_modeSnapshotTriggered;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SLAVE> m_modeSlave;
    KuPropertyEnumval<PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS> m_modeSnapshotContinuous;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_ROW_TIME_F> m_rowTimeMs;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F> m_vsyncTimeout;
    KuProperty<PROPID_CAM_TRG2EXP_TIME_F> m_trg2exp;
    KuProperty<PROPID_CAM_EXP2VS_TIME_F> m_exp2vs;
    KuProperty<PROPID_CAM_FRAMERATE_MAX_F> m_framerateMax;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> m_bayerOrientation;
    KuPropertyAlias<PROPID_CAM_GAIN_MONOCHROME_I> m_monochromeGain;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;

    tDacPorts m_dacPorts;
    uint16_t m_coarseShutter = 0; // register 0x08, frame units
    uint16_t m_fineShutter = 0;   // register 0x09, rows
    bool m_running = false;
    bool m_reinitActive = false;
    float m_clockMHz = 0.0f;
    float m_rowTime = 0.0f;   // s
    float m_frameUnit = 0.0f; // s, 502 rows
    float m_roiTime = 0.0f;   // s
};
