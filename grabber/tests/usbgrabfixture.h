#pragma once
// Test doubles of the USB camera grabbers: a sensor driver with the properties the grabbers read,
// the camera's own properties (trigger timeout, FPGA design) and the FPGA camera link, whose
// frame-counter table and base the test reads and sets.

#include "foundation/kuproperty.h"
#include "foundation/kupropertyenumval.h"
#include "foundation/kupropertyprovider.h"
#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/tests/fakegrabinterface.h"
#include "hardware/khwcamsensorinterface.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace grbtest {

class FakeSensor : public KhwCamSensorInterface
{
public:
    // A sensor of the class with the whole sensor as ROI (position step 1, size step 1).
    FakeSensor(uint32_t sensorClass, int width, int height, bool monochrome = true, int bitsPerPixel = 10,
               int bayerPattern = 0)
        : sensorSize(KuSize<int>(width, height)),
          roi(KuRect<int>(0, 0, width, height), KuRect<int>(0, 0, width, height), KuRect<int>(0, 0, 8, 2),
              KuRect<int>(0, 0, width, height), KuRect<int>(1, 1, 1, 1), true),
          frameRate(30.0f), monochromeMode(monochrome),
          orientation(PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR), m_class(sensorClass), m_bits(bitsPerPixel),
          m_bayer(bayerPattern)
    {
        addProperty(&sensorSize);
        addProperty(&roi);
        addProperty(&frameRate);
        addProperty(&monochromeMode);
        addProperty(&orientation);
    }
    khw::eCamSensor getSensorClass() override { return khw::eCamSensor(m_class); }
    khw::eCamSensor getSensorType() override { return khw::eCamSensor(m_class | 1); }
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    KuSerializable& getrConfigObject() override { throw KxBase("FakeSensor has no configuration record"); }
    int getBitsPerPixel() override { return m_bits; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return m_bayer; }

    void onPropertySet(uint32_t id, const KuVariant&, bool, KuVariant*) override
    {
        if (id == PROPID_CAM_ROI_RECT_I)
            roiWrites.push_back(kgrbStoredValue(roi));
    }

    KuProperty<PROPID_CAM_SENSOR_SIZE_I> sensorSize;
    KuProperty<PROPID_CAM_ROI_RECT_I> roi;
    KuProperty<PROPID_CAM_FRAMERATE_F> frameRate;
    KuProperty<PROPID_CAM_MONOCHROME_MODE_B> monochromeMode;
    KuProperty<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> orientation;
    // The ROIs written through the property, in order.
    std::vector<KuRect<int>> roiWrites;

private:
    uint32_t m_class;
    int m_bits;
    int m_bayer;
};

// The camera's own properties: a writable trigger timeout and the FPGA design with its values.
class FakeCameraProperties : public KuPropertyProvider
{
public:
    FakeCameraProperties()
        : triggerTimeout(500.0f, 500.0f, 0.0f, 10000.0f, 1.0f, true, "Camera trigger timeout"),
          design(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY, PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY,
                 PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED, PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING, 1, true)
    {
        for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{&triggerTimeout, &design, &unprogrammed, &grabberOnly,
                                                                        &fixedMarker, &blobMarker})
            addProperty(p);
    }
    void onPropertySet(uint32_t id, const KuVariant&, bool, KuVariant*) override
    {
        if (id == PROPID_CAM_TRIGGER_TIMEOUT_F)
            timeoutWrites.push_back(kgrbStoredValue(triggerTimeout));
    }
    void setDesign(uint32_t value) { design.KuPropertyData<unsigned long>::setValue(value); }

    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> triggerTimeout;
    KuProperty<PROPID_CAM_FPGA_DESIGN_E> design;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED> unprogrammed;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY> grabberOnly;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING> fixedMarker;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING> blobMarker;
    std::vector<float> timeoutWrites;
};

class FakeFpgaLink : public KgrbFpgaCameraLink
{
public:
    uint32_t getCameraKind() const override { return kind; }
    uint32_t getFooterBytes() const override { return kind == 10 || kind == 11 ? 16 : 0; }
    uint32_t getFooterBytesPerBlock() const override { return extraPerPort; }
    std::array<bool, 2> getFormatSupport() const override { return {indexed, downsampling}; }
    bool isSynchronizedPortsMode() const override { return synchronized; }
    bool hasFpgaBinning() const override { return false; }
    bool hasBinningFormats() const override { return binningFormats; }
    uint32_t getMaxTransferSize() const override { return maxTransfer; }
    uint32_t& frameCounterBase() override { return base; }
    std::vector<uint32_t>& lastFrameCounter() override { return last; }

    uint32_t kind = 10;
    uint32_t extraPerPort = 0;
    bool indexed = false;
    bool downsampling = false;
    bool synchronized = false;
    bool binningFormats = false;
    uint32_t maxTransfer = 512;
    uint32_t base = 0;
    std::vector<uint32_t> last;
};

} // namespace grbtest
