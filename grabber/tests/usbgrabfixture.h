/*
 * Test doubles for building a KgrbFpgaCameraFX2 with no hardware behind it. FakeSensor,
 * FakeCameraProperties and FakeFpgaLink answer the grabber from plain public fields that the test
 * sets and reads. FakeSensor and FakeCameraProperties also record every ROI or trigger-timeout
 * write, in order. FpgaRig wires the doubles and a FakeGrabInterface into one grabber. After
 * building a rig, a test calls format() to put the pipeline into a known state, then feeds byte
 * vectors through create() or refusal(). Those buffers are wrapped by ioBuffer as finished single
 * transfers.
 */
#pragma once
// Test doubles of the USB camera grabbers: a sensor driver with the properties the grabbers read,
// the camera's own properties (trigger timeout, FPGA design) and the FPGA camera link, whose
// frame-counter table and base the test reads and sets.

#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyprovider.h"
#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/tests/fakegrabinterface.h"
#include "hardware/khwcamsensorinterface.h"

#include <array>
#include <map>
#include <string>
#include <cstdint>
#include <memory>
#include <vector>

namespace grbtest {

// Sensor driver whose class, data width and Bayer pattern are fixed at construction. Its five
// properties hold the values the grabbers read.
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
        // The five properties are registered with the provider so lookups by id reach them;
        // roiWrites is only filled through onPropertySet.
        addProperty(&sensorSize);
        addProperty(&roi);
        addProperty(&frameRate);
        addProperty(&monochromeMode);
        addProperty(&orientation);
    }
    // A new driver with the other's settings (values, class, data width, pattern).
    FakeSensor(const FakeSensor& other)
        : FakeSensor(other.m_class, kgrbStoredValue(other.sensorSize).width(), kgrbStoredValue(other.sensorSize).height(),
                     kgrbStoredValue(other.monochromeMode), other.m_bits, other.m_bayer)
    {
        // The ROI is assigned after delegation because the delegated constructor rebuilds it as
        // the whole sensor. The copy starts with an empty roiWrites record of its own.
        roi = other.roi;
        frameRate.setValue(kgrbStoredValue(other.frameRate));
        orientation.setValue(kgrbStoredValue(other.orientation));
    }
    uint32_t getClass() const { return m_class; }

    khw::eCamSensor getSensorClass() override { return khw::eCamSensor(m_class); }
    // The type is the class with its lowest bit set; for example, class 0x200 gives type 0x201.
    khw::eCamSensor getSensorType() override { return khw::eCamSensor(m_class | 1); }
    KhwTransfer reinit() override { return KhwTransfer(); }
    void setPixelClock(float) override {}
    // Any caller asking for the configuration record gets a KxBase exception instead.
    KuSerializable& getrConfigObject() override { throw KxBase("FakeSensor has no configuration record"); }
    int getBitsPerPixel() override { return m_bits; }
    bool isSensorFlagA() override { return false; }
    bool isSensorFlagB() override { return false; }
    int getBayerPattern() override { return m_bayer; }

    void onPropertySet(uint32_t id, const KuVariant&, bool, KuVariant*) override
    {
        // The stored ROI is read after the write, so each entry is the value the property kept.
        // Writes to other ids are not recorded.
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
    // The timeout starts at 500. The design property starts at the grabber-only value, and its
    // range runs from the unprogrammed value to the blob-tracking value.
    FakeCameraProperties()
        : triggerTimeout(500.0f, 500.0f, 0.0f, 10000.0f, 1.0f, true, "Camera trigger timeout"),
          design(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY, PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY,
                 PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED, PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING, 1, true)
    {
        // The four enum values are registered next to the design property, so the design
        // enumeration offers exactly these four.
        for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{&triggerTimeout, &design, &unprogrammed, &grabberOnly,
                                                                        &fixedMarker, &blobMarker})
            addProperty(p);
    }
    // Only trigger-timeout writes are recorded, as the stored value after each write.
    void onPropertySet(uint32_t id, const KuVariant&, bool, KuVariant*) override
    {
        if (id == PROPID_CAM_TRIGGER_TIMEOUT_F)
            timeoutWrites.push_back(kgrbStoredValue(triggerTimeout));
    }
    // The value goes through the KuPropertyData<unsigned long> base's setValue, so a test can
    // change the design without going through the property's own set.
    void setDesign(uint32_t value) { design.KuPropertyData<unsigned long>::setValue(value); }

    KuProperty<PROPID_CAM_TRIGGER_TIMEOUT_F> triggerTimeout;
    KuProperty<PROPID_CAM_FPGA_DESIGN_E> design;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED> unprogrammed;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY> grabberOnly;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING> fixedMarker;
    KuPropertyEnumval<PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING> blobMarker;
    std::vector<float> timeoutWrites;
};

// Camera link whose answers come from the public fields below. A test sets the fields before
// building the grabber or between calls.
class FakeFpgaLink : public KgrbFpgaCameraLink
{
public:
    uint32_t getCameraKind() const override { return kind; }
    // With the default kind 10, and also with kind 11, each image carries a 16-byte footer; every
    // other kind has none.
    uint32_t getFooterBytes() const override { return kind == 10 || kind == 11 ? 16 : 0; }
    uint32_t getFooterBytesPerBlock() const override { return extraPerPort; }
    std::array<bool, 2> getFormatSupport() const override { return {indexed, downsampling}; }
    bool isSynchronizedPortsMode() const override { return synchronized; }
    bool hasFpgaBinning() const override { return false; }
    bool hasBinningFormats() const override { return binningFormats; }
    uint32_t getMaxTransferSize() const override { return maxTransfer; }
    uint32_t getFrameCounterBase() const override { return base; }
    // The base the grabber stores lands in the public field, so a test can read it back.
    void setFrameCounterBase(uint32_t value) override { base = value; }
    // A reference is returned, so counters the grabber writes appear in `last` for the test to
    // inspect, and values the test puts there are what the grabber sees.
    std::vector<uint32_t>& getLastFrameCounters() override { return last; }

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

// A finished I/O buffer holding the bytes, its read done at the finish time.
inline KgrbPipeline::IoBuffer ioBuffer(const std::vector<uint8_t>& bytes, int64_t finishTime = 5000, uint32_t failures = 0)
{
    // The buffer carries one single transfer whose info reports finishTime, plus the given failure
    // count (0 by default).
    KgrbPipeline::IoBuffer b;
    b.data = KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
    KhwSingleTransfer single(true, 0);
    single.getInfo()->finishTime = finishTime;
    b.transfer = KhwTransfer::makeSingle(single);
    b.failureCount = failures;
    return b;
}

// One KgrbFpgaCameraFX2 wired to fakes for the camera interface, its properties and its link.
// Members are declared before the grabber that points at them.
struct FpgaRig
{
    FakeGrabInterface camera;
    FakeCameraProperties properties;
    FakeFpgaLink link;
    std::unique_ptr<KgrbFpgaCameraFX2> grabber;

    // The per-port sensor drivers. The rig keeps them alive next to the shared pointers handed to
    // the camera.
    std::vector<std::shared_ptr<FakeSensor>> sensors;

    // sensor: the driver every port gets (copied per port), none when null.
    explicit FpgaRig(uint32_t kind = 10, std::vector<uint32_t> ports = {1, 2}, const FakeSensor* sensor = nullptr,
                     uint16_t product = 0xFC12, std::map<uint32_t, uint32_t> pipelineOfPortId = {},
                     uint32_t pipelines = 1)
        : camera(ports, std::move(pipelineOfPortId), pipelines)
    {
        // The kind, product and sensors are set before the grabber is built, so anything its
        // constructor reads is already in place.
        link.kind = kind;
        camera.setProductId(product);
        // The loop runs only when a sensor is given. Each port gets its own copy, so ROI writes
        // are recorded per port.
        for (uint32_t i = 0; sensor && i < ports.size(); ++i) {
            sensors.push_back(std::make_shared<FakeSensor>(*sensor));
            camera.setSensor(i, sensors.back(), sensor->getClass());
        }
        grabber = std::make_unique<KgrbFpgaCameraFX2>("", &camera, &properties, &link);
    }
    // The grabber is destroyed first, while the sensors vector still holds its drivers. By
    // declaration order alone, the sensors would be released before the grabber.
    ~FpgaRig() { grabber.reset(); }
    // The pipeline's format as the format application leaves it.
    KgrbPipeline& format(uint32_t modifier, uint32_t imageSize, uint32_t extra, uint32_t width = 16)
    {
        KgrbPipeline& pipeline = grabber->getPipeline(0);
        // The fields are written directly and the real format path is skipped. Height is imageSize
        // / width, truncated: 512 bytes at width 16 give 32 rows, and 520 bytes also give 32 rows,
        // leaving 8 bytes outside the format.
        pipeline.m_currentFormat =
            KipImageFormat(kip::GRAY_8_BYTE, modifier, KuSize<int>(int(width), int(imageSize / width)), "test");
        pipeline.m_imageSize = imageSize;
        pipeline.m_lineSize = width;
        pipeline.m_extraSize = extra;
        return pipeline;
    }
    KgrbImage create(KgrbPipeline::IoBuffer& buffer, uint32_t byteCount)
    {
        KgrbImage image;
        // The image is always built from pipeline 0, the one format() prepares.
        grabber->createImageFromBuffer(image, buffer, byteCount, grabber->getPipeline(0));
        return image;
    }
    KgrbImage create(const std::vector<uint8_t>& bytes)
    {
        KgrbPipeline::IoBuffer buffer = ioBuffer(bytes);
        return create(buffer, uint32_t(bytes.size()));
    }
    // The refusal's text, "" when the buffer became an image.
    std::string refusal(const std::vector<uint8_t>& bytes, uint32_t byteCount)
    {
        // byteCount can differ from bytes.size() to pose a short or long read. Only
        // KxGrbInvalidImage is caught; any other exception reaches the test.
        KgrbPipeline::IoBuffer buffer = ioBuffer(bytes);
        try {
            create(buffer, byteCount);
        } catch (const KxGrbInvalidImage& e) {
            return e.what();
        }
        return "";
    }
};


} // namespace grbtest
