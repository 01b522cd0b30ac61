#pragma once
// KhwMT9M413: the driver of the MT9M413 CMOS image sensor (1280 x 1024 pixels, 10 bits per pixel)
// of the USB cameras with an FPGA. The chip has no register interface of its own: the FPGA
// generates its timing from a 14-byte control block that the driver keeps and copies into the
// FPGA design's register image at the design's locatorK, then uploads. A design without that
// register gets no block writes. The analog voltages come from I2C DACs that the camera maps to the
// voltage properties; a voltage without a DAC is not published and writes nothing.
//
// Control block (16-bit fields little-endian):
//   0: 0   1: 1   2: run (1 running, 0 while the frame length changes)   3: dark offset (0/1)
//   4: first row   6: last row   8: 0   9: 0x7F   10: exposure in rows   12: frame length in rows
// The frame length never drops below 1290 rows. A row lasts 132 pixel clocks.
//
// Used by the thread that owns the camera only; no locks.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwi2cdac.h"
#include "hardware/sensors/khwmt9m413configs.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

class KhwMT9M413 : public KhwCamSensorInterface, public KuSerializableObject<KhwMT9M413Configs::SensorConfig>
{
public:
    using tConfig = KhwMT9M413Configs::SensorConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    // One DAC channel: the DAC (owned by the camera, which outlives the driver) and its port.
    struct tDacChannel
    {
        KhwI2cDac* dac = nullptr;
        uint32_t port = 0;
    };
    // DAC channels by voltage property id.
    using tDacChannels = std::map<uint32_t, tDacChannel>;

    static constexpr uint32_t kControlBlockSize = 14;
    static constexpr int kRowClocks = 132;
    static constexpr uint16_t kMinFrameRows = 1290;
    static constexpr uint16_t kInitialExposureRows = 2273;
    using tControlBlock = std::array<uint8_t, kControlBlockSize>;

    // The name is the provider's, without further effect (the camera passes "").
    explicit KhwMT9M413(const std::string& name = std::string());
    // Writes nothing.
    ~KhwMT9M413() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    // A mapped voltage is read from its DAC (no bus traffic); other ids: nothing.
    void onPropertyGet(uint32_t id) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_MT9M413; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_MT9M413; }
    // Uploads the control block (twice, stopped first, when the FPGA's frame length differs).
    KhwTransfer reinit() override;
    KhwTransfer setReadoutActive(bool active) override { return reset(active ? 1 : 0); }
    void setPixelClock(float) override {}
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 10; }
    bool isSensorFlagA() override { return true; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

    // ---- configuration record ----
    using tConfigObject::setValue;
    // 0: exposure, vertical blank, dark offset and the voltages through the live properties, then
    // the timing; the result holds the transfer. 1: the record's values become the defaults of the
    // defaults and current records; nothing is written. Any other index: nothing.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // The camera's design (not owned); before init.
    void setFpgaDesign(KhwBaseGrabbingFpgaDesign* design) { m_fpgaDesign = design; }
    // Run byte := stage != 0; uploads the block.
    KhwTransfer reset(uint32_t stage);
    // Publishes the mapped voltages, uploads the block and computes the timing; waits for all of
    // it and throws the first failure.
    void init(float pixelClockMHz, const tDacChannels& dacs, bool monochrome);

    const tControlBlock& getControlBlock() const { return m_block; }
    uint16_t getExposureRows() const;
    uint16_t getFrameRows() const;

private:
    tConfig& cur() { return getrConfig(CURRENT); }
    const tDacChannel* channel(uint32_t id) const;
    void setField16(uint32_t offset, uint16_t value);
    void setRows();
    KhwTransfer updateTiming(bool reapply);

    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_CMOS> m_deviceTypeCmos;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> m_bayerOrientation;

    KhwBaseGrabbingFpgaDesign* m_fpgaDesign = nullptr;
    tDacChannels m_dacChannels;
    float m_secondsPerClock = 0.0f;
    int32_t m_rowLength = kRowClocks;
    tControlBlock m_block{};
};
