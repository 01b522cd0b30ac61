#pragma once
// KhwSAA7111A: the driver of the SAA7111A analogue video decoder of the Okar video-input board,
// behind a USB camera's I2C bus at address 0x24, presented as an image sensor delivering 16-bit
// pixels. It keeps a shadow of the decoder's registers 0x00 to 0x19 so that a register is written
// only when its value changes, identifies the board version from register 0x00 (upper nibble 1 or
// 2), and detects PAL or NTSC from the status register 0x1F (locked: bit 6 clear and bit 0 set;
// bit 5 set: 60 Hz). Its waits (150 ms after a source change, 10 ms between status reads) go
// through kuSleep.
//
// Every property change becomes register writes that are started at once; their transfers join
// the write's result, and the writer waits for them. Used by the thread that owns the camera only;
// no locks.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/records/kuserializableobject.h"
#include "hardware/khwbasei2cdevice.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/sensors/khwsaa7111aconfigs.h"

#include <cstdint>
#include <string>
#include <vector>

class KhwSAA7111A : public KhwCamSensorInterface,
                    public KhwBaseI2cDevice,
                    public KuSerializableObject<KhwSAA7111AConfigs::OkarConfig>
{
public:
    using tConfig = KhwSAA7111AConfigs::OkarConfig;
    using tConfigObject = KuSerializableObject<tConfig>;

    static constexpr uint8_t I2C_ADDRESS = 0x24;
    static constexpr uint32_t kShadowSize = 26; // registers 0x00 .. 0x19
    static constexpr uint8_t STATUS_REGISTER = 0x1F;
    static constexpr int kLockPolls = 70;
    static constexpr uint32_t kLockPollMs = 10;
    static constexpr uint32_t kSourceSettleMs = 150;
    // The device-type value of an analogue video input ("AVC"); the catalogue's id 0x10450002.
    static constexpr uint32_t kDeviceTypeAvc = PROPID_CAM_DEVICE_TYPE_QDM;

    // The name is the provider's, without further effect (the camera passes ""). No channel,
    // three copies of the factory record; every property is published.
    explicit KhwSAA7111A(const std::string& name = std::string());
    // Writes nothing.
    ~KhwSAA7111A() override;

    // ---- sensor interface ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    khw::eCamSensor getSensorClass() override { return khw::CAM_SENSOR_CLASS_SAA7111A; }
    khw::eCamSensor getSensorType() override { return khw::CAM_SENSOR_SAA7111A; }
    // Writes the whole register shadow, then 0x00 0x00 to registers 0x1D, 0x1E.
    KhwTransfer reinit() override;
    void setPixelClock(float) override {}
    KuSerializable& getrConfigObject() override { return *this; }
    int getBitsPerPixel() override { return 16; }
    bool isSensorFlagA() override { return true; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return 0; }

    // ---- I2C device ----
    std::vector<uint8_t> getI2cAddresses() const override { return {I2C_ADDRESS}; }
    uint8_t getI2cFlags() const override { return 3; }

    // ---- configuration record ----
    using tConfigObject::setValue;
    // 0: signal source, brightness, contrast, saturation and hue through the live properties; the
    // result holds the transfer. 1: the record's values become the defaults of the defaults and
    // current records (a fixed signal source stays the source's default); nothing is written. Any
    // other index: nothing.
    KuVariant setValue(uint32_t which, const tConfig& record) override;

    // ---- the driver's own operations ----
    // Reads the board version (up to versionReads reads; KxBase "KhwSAA7111A::init unknown OKAR
    // version" when none gives 1 or 2), writes the default register table and fixes the selectable
    // signal sources and video standards (_UNKNOWN: all selectable / detected). Waits for its writes;
    // I2C failures throw.
    void init(int versionReads, uint32_t signalSource, uint32_t videoStandard);
    // Sets the video standard: the fixed one, PAL without a signal source, else the one detected
    // from the status register (up to 70 reads 10 ms apart; no lock logs a warning and decides from
    // the last status). Status reads throw their I2C failures.
    KhwTransfer autodetectVideoStandard();
    // The one-byte write of reg := value unless the shadow already holds value (then empty).
    KhwTransfer writeShadowReg(uint8_t reg, uint8_t value);

    uint8_t getVersionRegister() const { return m_versionRegister; }
    uint8_t getShadow(uint8_t reg) const;

private:
    tConfig& cur() { return getrConfig(CURRENT); }
    void changeSignalSource(KhwTransfer& callerTransfer);
    KhwTransfer setVideoStandard(uint32_t standard);
    std::string enumDescription(uint32_t enumId);

    KuProperty<PROPID_CAM_PIXEL_CLOCK_F> m_pixelClock;
    KuProperty<PROPID_CAM_VIDEO_STANDARD_E> m_videoStandard;
    KuPropertyEnumval<PROPID_CAM_VIDEO_STANDARD_UNKNOWN> m_standardUnknown;
    KuPropertyEnumval<PROPID_CAM_VIDEO_STANDARD_PAL> m_standardPal;
    KuPropertyEnumval<PROPID_CAM_VIDEO_STANDARD_NTSC> m_standardNtsc;
    KuProperty<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E> m_outputFormat;
    KuPropertyEnumval<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB888> m_formatRgb888;
    KuPropertyEnumval<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565> m_formatRgb565;
    KuPropertyEnumval<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV422> m_formatYuv422;
    KuPropertyEnumval<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV411> m_formatYuv411;
    KuPropertyEnumval<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUVCCIR656> m_formatCcir656;
    KuPropertyEnumval<PROPID_CAM_SIGNAL_SOURCE_UNKNOWN> m_sourceUnknown;
    KuPropertyEnumval<PROPID_CAM_SIGNAL_SOURCE_SVIDEO> m_sourceSvideo;
    KuPropertyEnumval<PROPID_CAM_SIGNAL_SOURCE_COMPOSITE> m_sourceComposite;
    KuPropertyEnumval<PROPID_CAM_SIGNAL_SOURCE_YC> m_sourceYc;
    KuProperty<PROPID_CAM_SENSOR_SIZE_I> m_sensorSize;
    KuProperty<PROPID_CAM_ROI_RECT_I> m_roi;
    KuProperty<PROPID_CAM_FRAMERATE_F> m_framerate;
    KuProperty<PROPID_CAM_VSYNC_TIMEOUT_RECOMMENDATION_F> m_vsyncTimeout;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> m_monochromeMode;
    KuProperty<PROPID_CAM_DEVICE_TYPE_E> m_deviceType;
    KuPropertyEnumval<PROPID_CAM_DEVICE_TYPE_QDM> m_deviceTypeAvc;

    uint8_t m_versionRegister = 0;
    uint32_t m_fixedSignalSource = PROPID_CAM_SIGNAL_SOURCE_UNKNOWN;
    uint32_t m_fixedVideoStandard = PROPID_CAM_VIDEO_STANDARD_UNKNOWN;
    KuMemChunk m_registerShadow; // device address 0, kShadowSize bytes
};
