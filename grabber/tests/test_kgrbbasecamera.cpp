// The USB camera grabber base: the three views and the port selector, the grabbing modes, the
// readout origin in format pixels, the sensor ROI it gives and the user ROI mappings.

#include "grabber/cameras/kgrbbasecamera.h"
#include "grabber/tests/usbgrabfixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace grbtest;

namespace {

// A USB camera grabber offering one Mono8 format of the sensor's size per pipeline.
class TestUsbGrabber : public KgrbBaseCamera
{
public:
    // Passes an empty first argument to the base along with the fake camera and properties; the
    // rig constructs the fake sensors before this runs, so the base sees every port's sensor from
    // the start.
    TestUsbGrabber(FakeGrabInterface* camera, KuPropertyInterface* properties)
        : KgrbBaseCamera("", camera, properties)
    {
    }
    // Gives every pipeline the same single 16x4 8-bit gray format: image size 64 is 16 * 4 bytes
    // and line size 16 is the width at one byte per pixel. publishFormatLists runs once, after all
    // pipelines are filled.
    void buildFormatList() override
    {
        for (uint32_t i = 0; i < getPipelineCount(); ++i) {
            KgrbPipeline& pipeline = getPipeline(i);
            pipeline.m_sourceFormats = {KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(16, 4))};
            pipeline.m_imageSize = 64;
            pipeline.m_lineSize = 16;
        }
        publishFormatLists();
    }
    // Ignores the transferred byte count and always wraps the buffer's first 64 bytes as a
    // 16-byte-stride image. This needs a buffer of at least 64 bytes and a pipeline serving at
    // least one port, whose first served port index tags the image.
    void createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t, KgrbPipeline& pipeline) override
    {
        KgrbImageInfo info;
        info.sensorPortIndex = uint32_t(*pipeline.getServedPorts().begin());
        image = KgrbImage(pipeline.m_currentFormat, 16, buffer.data.getRange(0, 64), m_empty, m_empty, info);
    }

private:
    // Empty buffer handed to each image for both of its extra data arguments.
    const KuDataBuffer<unsigned char> m_empty;
};

// Owns the fakes and the grabber that points into them. The grabber is declared last, so it is
// built after the camera, properties and sensors it is given.
struct UsbRig
{
    FakeGrabInterface camera;
    FakeCameraProperties properties;
    std::vector<std::shared_ptr<FakeSensor>> sensors;
    std::unique_ptr<TestUsbGrabber> grabber;

    // Defaults are one port with id 1, product 0x00C3 and default capabilities. The port list
    // holds port ids, while sensors are numbered by position, so ports {1, 3} yield sensors 0 and
    // 1.
    explicit UsbRig(std::vector<uint32_t> ports = {1}, uint16_t product = 0x00C3,
                    FakeGrabInterface::tCapabilities capabilities = {})
        : camera(ports)
    {
        camera.setProductId(product);
        camera.setCapabilities(capabilities);
        for (uint32_t i = 0; i < ports.size(); ++i) {
            // Each port gets its own 752x480 fake sensor; the tests' full-sensor rectangles and
            // limits come from this size.
            sensors.push_back(std::make_shared<FakeSensor>(0x600, 752, 480));
            camera.setSensor(i, sensors.back(), 0x600);
        }
        grabber = std::make_unique<TestUsbGrabber>(&camera, &properties);
    }
    // Destroys the grabber explicitly, before the camera and properties it holds pointers to.
    ~UsbRig() { grabber.reset(); }
    // Publishes the properties, as the device does once after construction.
    UsbRig& exposed()
    {
        grabber->exposeSensorProperties();
        return *this;
    }
    // Writes the ROI through the data-level setValue on the fake sensor of the given port index,
    // not through the grabber, so no grabber logic runs on the write.
    void setSensorRoi(const KuRect<int>& roi, uint32_t port = 0)
    {
        sensors[port]->roi.KuPropertyData<KuRect<int>>::setValue(roi);
    }
    // The readout origin after a format with this binning factor was applied.
    void applyFactor(uint32_t factor)
    {
        // Only pipeline 0's factor changes, and it must be set before updateReadoutOrigin, which
        // derives the phase and origin from it and the current sensor ROI.
        grabber->getPipeline(0).m_binningFactor = factor;
        grabber->updateReadoutOrigin();
    }
    KuPoint<int> storedOrigin() { return kgrbStoredValue(grabber->getReadoutOrigin()); }
};

// Probes the seven consecutive mode ids from PROPID_GRAB_MODE_FREERUNNING and returns the offsets
// that exist as decimal strings, e.g. {"0", "2"}; returns an empty list when no mode is published.
std::vector<std::string> modeValues(KgrbBase& grabber)
{
    std::vector<std::string> values;
    for (uint32_t i = 0; i < 7; ++i)
        if (grabber.hasProperty(PROPID_GRAB_MODE_FREERUNNING + i))
            values.push_back(std::to_string(i));
    return values;
}

} // namespace

// With a single port, no selector exists and both views are bound to port 0's sensor data and
// pipeline 0.
TEST(KgrbBaseCamera, OnePortHasNoSelectorAndShowsPortZero)
{
    UsbRig rig;
    rig.exposed();
    EXPECT_FALSE(rig.grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E));
    EXPECT_EQ(rig.grabber->getSensorFilter().getSource(), &rig.grabber->getSensorData(0));
    EXPECT_EQ(rig.grabber->getPipelineFilter().getSource(), &rig.grabber->getPipeline(0));
    // The sensor's own properties pass, the ones the grabber controls do not; the camera's
    // trigger timeout is replaced by the grabber's.
    EXPECT_TRUE(rig.grabber->hasProperty(PROPID_CAM_SENSOR_SIZE_I));
    // The sensor view hides the ROI and the frame rate, while the sensor size passes through.
    EXPECT_FALSE(rig.grabber->getSensorFilter().getPropertyReference(PROPID_CAM_ROI_RECT_I).isValid());
    EXPECT_FALSE(rig.grabber->getSensorFilter().getPropertyReference(PROPID_CAM_FRAMERATE_F).isValid());
    // The camera view drops its trigger timeout, since the grabber publishes its own, but keeps
    // other camera properties such as the FPGA design.
    EXPECT_FALSE(rig.grabber->getCameraFilter().getPropertyReference(PROPID_CAM_TRIGGER_TIMEOUT_F).isValid());
    EXPECT_TRUE(rig.grabber->getCameraFilter().getPropertyReference(PROPID_CAM_FPGA_DESIGN_E).isValid());
    // The source format shows once the sensor properties are exposed.
    EXPECT_TRUE(rig.grabber->getPipelineFilter().getPropertyReference(PROPID_GRAB_SOURCE_FORMAT_E).isValid());
}

TEST(KgrbBaseCamera, SelectorSpansThePortIdsAndMovesBothViews)
{
    // Port ids 1 and 3 leave a gap at 2, which shows that the selector values follow the ids
    // rather than the port count.
    UsbRig rig({1, 3});
    // The source format stays hidden until the sensor properties are exposed.
    EXPECT_FALSE(rig.grabber->getPipelineFilter().getPropertyReference(PROPID_GRAB_SOURCE_FORMAT_E).isValid());
    rig.exposed();
    const KuConstPropertyReference selector = rig.grabber->getConstPropertyReference(PROPID_GRAB_SENSOR_PROPS_SELECT_E);
    ASSERT_TRUE(selector.isValid());
    // The selector starts at the first port's id. Its range runs from the lowest to the highest
    // port id, yet only ids that have a port exist as values.
    EXPECT_EQ(selector.get<unsigned long>(), PROPID_GRAB_SENSOR_PROPS_SELECT_1);
    EXPECT_EQ(selector.getMin<unsigned long>(), PROPID_GRAB_SENSOR_PROPS_SELECT_1);
    EXPECT_EQ(selector.getMax<unsigned long>(), PROPID_GRAB_SENSOR_PROPS_SELECT_3);
    EXPECT_STREQ(selector.getDescription(), "Sensor Property Selector");
    EXPECT_TRUE(rig.grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_3));
    EXPECT_FALSE(rig.grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_2));
    // Properties seen through the views name the selector that governs them.
    const KuPropertyReference size = rig.grabber->getSensorFilter().getPropertyReference(PROPID_CAM_SENSOR_SIZE_I);
    EXPECT_EQ(size.getProperty(), &rig.sensors[0]->sensorSize);
    // A property reached through the sensor view carries a selector attribute naming the selector
    // enum.
    EXPECT_EQ(size.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_SELECTOR).get<unsigned long>(),
              static_cast<unsigned long>(PROPID_GRAB_SENSOR_PROPS_SELECT_E));

    (void)rig.grabber->setValue<PROPID_GRAB_SENSOR_PROPS_SELECT_E>(PROPID_GRAB_SENSOR_PROPS_SELECT_3);
    // Selecting the value for port id 3 resolves to port index 1, and the sensor view follows to
    // sensor 1's properties.
    EXPECT_EQ(rig.grabber->getSelectedPortIndex(), 1u);
    EXPECT_EQ(rig.grabber->getSensorFilter().getSource(), &rig.grabber->getSensorData(1));
    EXPECT_EQ(rig.grabber->getSensorFilter().getPropertyReference(PROPID_CAM_SENSOR_SIZE_I).getProperty(),
              &rig.sensors[1]->sensorSize);
}

TEST(KgrbBaseCamera, GrabbingModesFollowTheCapabilities)
{
    struct Case
    {
        FakeGrabInterface::tCapabilities capabilities;
        std::vector<std::string> modes;
        bool timeout;
    };
    // The six flags are the fake camera's capabilities. In these cases a trigger timeout appears
    // exactly when the second or third flag is set, and each further flag adds its matching mode
    // offset.
    const Case cases[] = {
        {{true, false, false, false, false, false}, {"0"}, false},
        {{true, true, true, false, false, false}, {"0", "1", "2", "3"}, true},
        {{true, false, true, false, false, false}, {"0", "2"}, true},
        {{false, false, false, true, false, false}, {"6"}, false},
        {{true, false, false, false, true, true}, {"0", "4", "5"}, false},
    };
    for (const Case& c : cases) {
        UsbRig rig({1}, 0x00C3, c.capabilities);
        // No mode exists before exposing, even though the camera's capabilities are already known.
        EXPECT_EQ(modeValues(*rig.grabber), std::vector<std::string>{}) << "before exposing";
        rig.exposed();
        EXPECT_EQ(modeValues(*rig.grabber), c.modes);
        EXPECT_TRUE(rig.grabber->hasProperty(PROPID_GRAB_MODE_E));
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_TRIGGER_TIMEOUT_F), c.timeout) << c.modes.size();
    }
}

TEST(KgrbBaseCamera, CameraTriggerTimeoutBecomesTheGrabbersInAllThreeRecords)
{
    // The second capability is enough here to make the grabber take over the trigger timeout.
    UsbRig rig({1}, 0x00C3, {true, true, false, false, false, false});
    rig.exposed();
    EXPECT_TRUE(rig.grabber->hasTriggerTimeout());
    // Records 0, 1 and 2 all receive the camera's timeout with a default of 500, a maximum of
    // 10000 and the camera's description.
    for (uint32_t which : {0u, 1u, 2u}) {
        KgrbConfigs::BaseConfig& record = rig.grabber->getBaseConfig(which);
        EXPECT_EQ(kgrbStoredValue(record.triggerTimeout), 500.0f) << which;
        EXPECT_EQ(KuConstPropertyReference(&record.triggerTimeout).getMax<float>(), 10000.0f) << which;
        EXPECT_STREQ(KuConstPropertyReference(&record.triggerTimeout).getDescription(), "Camera trigger timeout");
    }
    (void)rig.grabber->setValue<PROPID_GRAB_TRIGGER_TIMEOUT_F>(250.0f);
    // A write through the grabber reaches the camera exactly once, with the written value.
    EXPECT_EQ(rig.properties.timeoutWrites, std::vector<float>{250.0f});
}

TEST(KgrbBaseCamera, UserRoiTemplateByProduct)
{
    struct Case
    {
        uint16_t product;
        bool published;
        int minimumHeight;
        uint32_t templateMode;
    };
    // For each product: whether the user ROI and readout origin are published, the minimum user
    // ROI height, and the grab mode stored in template record 2. Product 0x00F2 publishes neither;
    // 0xFC00 defaults its template to internal triggering.
    const Case cases[] = {
        {0x00C3, true, 2, PROPID_GRAB_MODE_FREERUNNING},
        {0xC001, true, 64, PROPID_GRAB_MODE_FREERUNNING},
        {0x00F2, false, 0, PROPID_GRAB_MODE_FREERUNNING},
        {0xFC00, true, 2, PROPID_GRAB_MODE_TRIGGERED_INTERNAL},
    };
    for (const Case& c : cases) {
        UsbRig rig({1}, c.product);
        rig.exposed();
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_USER_ROI_RECT_I), c.published) << std::hex << c.product;
        EXPECT_EQ(rig.grabber->hasProperty(PROPID_GRAB_READOUT_ORIGIN_POINT_I), c.published) << std::hex << c.product;
        // Record 2 is checked for every product, including one that publishes no user ROI.
        EXPECT_EQ(kgrbStoredValue<unsigned long>(rig.grabber->getBaseConfig(2).grabMode), c.templateMode);
        if (!c.published)
            continue;
        // Records 0 and 1 both start covering the whole 752x480 sensor; that full size is also
        // their maximum, and they stay writable.
        for (uint32_t which : {0u, 1u}) {
            const KuConstPropertyReference roi(&rig.grabber->getUserRoiConfig(which).roi);
            EXPECT_EQ(roi.get<KuRect<int>>(), KuRect<int>(0, 0, 752, 480));
            EXPECT_EQ(roi.getMax<KuRect<int>>(), KuRect<int>(0, 0, 752, 480));
            EXPECT_EQ(roi.getMin<KuRect<int>>().height(), c.minimumHeight) << std::hex << c.product;
            EXPECT_TRUE(roi.isWritable());
        }
    }
}

TEST(KgrbBaseCamera, TriggerModeFlagsAndRestart)
{
    struct Case
    {
        uint32_t mode;
        const char* call;
    };
    // The five numbers in each expected call are separate flags. For example, soft-external sets
    // the first two, and the three non-trigger modes each set one of the last three.
    const Case cases[] = {
        {PROPID_GRAB_MODE_TRIGGERED_EXT, "mode 1 0 0 0 0"},
        {PROPID_GRAB_MODE_FREERUNNING, "mode 0 0 0 0 0"},
        {PROPID_GRAB_MODE_TRIGGERED_SOFT, "mode 0 1 0 0 0"},
        {PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT, "mode 1 1 0 0 0"},
        {PROPID_GRAB_MODE_FREERUNNING_SEQUENTIAL, "mode 0 0 1 0 0"},
        {PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING, "mode 0 0 0 1 0"},
        {PROPID_GRAB_MODE_TRIGGERED_INTERNAL, "mode 0 0 0 0 1"},
    };
    UsbRig rig({1}, 0x00C3, {true, true, true, true, true, true});
    rig.exposed();
    for (const Case& c : cases) {
        // Cleared before each write, so the comparison sees only the call that write produced.
        rig.camera.calls.clear();
        (void)rig.grabber->setValue<PROPID_GRAB_MODE_E>(c.mode);
        EXPECT_EQ(rig.camera.calls, std::vector<std::string>{c.call});
    }

    // While grabbing: a change stops and starts around the camera's write; the same mode again
    // touches nothing.
    rig.grabber->start();
    rig.camera.calls.clear();
    (void)rig.grabber->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_INTERNAL);
    // The last table case already selected internal triggering, so writing it again while grabbing
    // sends nothing and grabbing continues.
    EXPECT_TRUE(rig.camera.calls.empty());
    EXPECT_TRUE(rig.grabber->isGrabbing());
    (void)rig.grabber->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_FREERUNNING);
    // A real change while grabbing terminates, writes the mode, then prepares again, in that
    // order, and ends up grabbing.
    EXPECT_EQ(rig.camera.calls, (std::vector<std::string>{"terminate 0", "mode 0 0 0 0 0", "prepare 0 0"}));
    EXPECT_TRUE(rig.grabber->isGrabbing());

    // A mode the camera refuses: its error passes on and acquisition stays stopped.
    rig.camera.acceptTriggerModes = false;
    // The camera's refusal propagates as a KxBase exception. The grabber was stopped for the write
    // and is not restarted.
    EXPECT_THROW((void)rig.grabber->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_EXT), KxBase);
    EXPECT_FALSE(rig.grabber->isGrabbing());
}

TEST(KgrbBaseCamera, ReadoutOriginCountsFormatPixelsAndReadsSensorPixels)
{
    UsbRig rig;
    rig.exposed();
    // Corner (5, 7) at factor 2 splits into phase (5 % 2, 7 % 2) = (1, 1) and stored origin (5 /
    // 2, 7 / 2) = (2, 3), in format pixels.
    rig.setSensorRoi(KuRect<int>(5, 7, 100, 80));
    rig.applyFactor(2);
    EXPECT_EQ(rig.grabber->getReadoutPhase(), KuPoint<int>(1, 1));
    EXPECT_EQ(rig.storedOrigin(), KuPoint<int>(2, 3));
    const KuConstPropertyReference origin = rig.grabber->getConstPropertyReference(PROPID_GRAB_READOUT_ORIGIN_POINT_I);
    // The maximum counts format pixels of the free travel: (752 - 1 - 100) / 2 = 325 and (480 - 1
    // - 80) / 2 = 199.
    EXPECT_EQ(origin.getMax<KuPoint<int>>(), KuPoint<int>((752 - 1 - 100) / 2, (480 - 1 - 80) / 2));
    EXPECT_TRUE(origin.isWritable());
    EXPECT_STREQ(origin.getDescription(), "Readout Origin");
    // Reading reports the sensor's corner in sensor pixels.
    EXPECT_EQ(origin.get<KuPoint<int>>(), KuPoint<int>(5, 7));

    // The ROI moved elsewhere; writing (2, 3) puts it back at (5, 7).
    rig.setSensorRoi(KuRect<int>(21, 31, 100, 80));
    // Writing (2, 3) rebuilds the corner as origin * 2 + phase = (5, 7) and issues one sensor ROI
    // write; the result is a pending transfer.
    const KuVariant result = rig.grabber->setValue<PROPID_GRAB_READOUT_ORIGIN_POINT_I>(KuPoint<int>(2, 3));
    EXPECT_EQ(kgrbStoredValue(rig.sensors[0]->roi), KuRect<int>(5, 7, 100, 80));
    EXPECT_EQ(rig.sensors[0]->roiWrites.size(), 1u);
    EXPECT_TRUE(result.isType<KhwTransfer>());
    EXPECT_EQ(origin.get<KuPoint<int>>(), KuPoint<int>(5, 7));

    // Factor 1, no fix-ups: what is written is read back.
    rig.applyFactor(1);
    (void)rig.grabber->setValue<PROPID_GRAB_READOUT_ORIGIN_POINT_I>(KuPoint<int>(40, 12));
    // At factor 1 the phase is zero and no fix-up is set, so the corner equals the written origin.
    EXPECT_EQ(origin.get<KuPoint<int>>(), KuPoint<int>(40, 12));
}

TEST(KgrbBaseCamera, ReadoutOriginStepFollowsThePositionStepAndFactor)
{
    struct Case
    {
        int positionStep;
        uint32_t factor;
        int expected;
    };
    // In this table the expected step is the position step divided by its common divisor with the
    // factor: 2 and 3 share none, giving 2; 2 and 4 share 2, giving 1.
    const Case cases[] = {{2, 2, 1}, {2, 3, 2}, {2, 1, 2}, {1, 1, 1}, {1, 3, 1}, {2, 4, 1}};
    UsbRig rig({1, 2});
    rig.exposed();
    for (const Case& c : cases) {
        KuProperty<PROPID_CAM_ROI_RECT_I>& roi = rig.sensors[0]->roi;
        // The fifth rectangle carries the position step in its corner, and each case resets the
        // ROI to a 100x80 region at (0, 0).
        roi.setData(KuRect<int>(0, 0, 100, 80), KuRect<int>(0, 0, 100, 80), KuRect<int>(0, 0, 8, 2),
                    KuRect<int>(0, 0, 752, 480), KuRect<int>(c.positionStep, c.positionStep, 1, 1), true);
        rig.applyFactor(c.factor);
        const KuPoint<int> step(c.expected, c.expected);
        EXPECT_EQ(rig.grabber->getConstPropertyReference(PROPID_GRAB_READOUT_ORIGIN_POINT_I).getStep<KuPoint<int>>(), step)
            << c.positionStep << " at " << c.factor;
        // Every fix-up of every record takes the same step.
        for (uint32_t which : {0u, 1u, 2u})
            for (const auto& fixup : rig.grabber->getUserRoiConfig(which).fixups)
                EXPECT_EQ(fixup->getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_STEP).get<KuPoint<int>>(), step);
    }
}

TEST(KgrbBaseCamera, SensorRoiOfTheOriginIsMovedIntoTheLimit)
{
    struct Case
    {
        KuPoint<int> origin;
        KuPoint<int> fixup;
        uint32_t factor;
        KuSize<int> size;
        KuRect<int> expected;
    };
    // Limit spans x from 10 to 210 and y from 20 to 120.
    const KuRect<int> limit(10, 20, 200, 100);
    // The corner is (origin + fix-up) * factor, then clamped. For instance, (30 + 3, 40 - 2) * 2 =
    // (66, 76); a corner at 190 with width 50 passes 210 and moves to 160. For a size larger than
    // the limit, the right and bottom edges win, giving 210 - 300 = -90.
    const Case cases[] = {
        {{5, 5}, {0, 0}, 1, {50, 40}, {10, 20, 50, 40}},      // below the limit's corner: at the corner
        {{30, 40}, {0, 0}, 1, {50, 40}, {30, 40, 50, 40}},    // inside
        {{30, 40}, {0, 0}, 2, {50, 40}, {60, 80, 50, 40}},    // factor scales the origin
        {{30, 40}, {3, -2}, 2, {50, 40}, {66, 76, 50, 40}},   // plus the port's fix-up
        {{190, 100}, {0, 0}, 1, {50, 40}, {160, 80, 50, 40}}, // past the right and bottom edges
        {{0, 0}, {0, 0}, 1, {300, 150}, {-90, -30, 300, 150}}, // larger than the limit: ends at its edges
    };
    UsbRig rig({1, 2});
    rig.exposed();
    for (const Case& c : cases) {
        // Stores the origin directly through the data-level setter, so the sensor ROI is not
        // rewritten.
        rig.grabber->getReadoutOrigin().KuPropertyData<KuPoint<int>>::setValue(c.origin);
        // Sets record 0's fix-up for port 0, which computeSensorRoi adds for port 0.
        rig.grabber->getUserRoiConfig(0).fixups[0]->storeField(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(c.fixup));
        rig.grabber->getPipeline(0).m_binningFactor = c.factor;
        EXPECT_EQ(rig.grabber->computeSensorRoi(0, c.size, limit), c.expected) << c.origin << " " << c.factor;
    }
}

TEST(KgrbBaseCamera, UserRoiMappingsRoundHalvesAwayFromZero)
{
    struct Case
    {
        uint32_t factor;
        KuPoint<int> phase;
        KuPoint<int> origin;
        KuRect<int> property;
        KuRect<int> source;
        KuRect<int> back;
    };
    // Corners map as (x - phase - origin * factor) / factor, with halves rounded away from zero: 3
    // / 2 = 1.5 gives 2 and -3 / 2 = -1.5 gives -2. The width in the first case follows the right
    // edge: (104 / 2) - 2 = 50, which maps back to 100.
    const Case cases[] = {
        {2, {0, 0}, {0, 0}, {3, 4, 101, 60}, {2, 2, 50, 30}, {4, 4, 100, 60}},  // 1.5 -> 2; 101 -> 50 -> 100
        {2, {1, 1}, {2, 3}, {5, 7, 20, 20}, {0, 0, 10, 10}, {5, 7, 20, 20}},   // phase and origin removed
        {3, {0, 0}, {0, 0}, {-4, 0, 9, 9}, {-1, 0, 3, 3}, {-3, 0, 9, 9}},      // -1.33 -> -1
        {2, {0, 0}, {0, 0}, {-3, 0, 8, 8}, {-2, 0, 4, 4}, {-4, 0, 8, 8}},      // -1.5 -> -2
    };
    UsbRig rig;
    rig.exposed();
    for (const Case& c : cases) {
        // A corner of phase + origin * factor makes applyFactor derive exactly this case's phase
        // and origin. In the second case that is (1 + 2 * 2, 1 + 3 * 2) = (5, 7).
        rig.setSensorRoi(KuRect<int>(c.phase.x() + c.origin.x() * int(c.factor), c.phase.y() + c.origin.y() * int(c.factor), 100, 80));
        rig.applyFactor(c.factor);
        ASSERT_EQ(rig.grabber->getReadoutPhase(), c.phase);
        ASSERT_EQ(rig.storedOrigin(), c.origin);
        const KuRect<int> source = rig.grabber->mapRoiPropToSourceImage(0, PROPID_GRAB_USER_ROI_RECT_I, c.property);
        EXPECT_EQ(source, c.source) << c.property;
        EXPECT_EQ(rig.grabber->mapRoiSourceImageToProp(0, PROPID_GRAB_USER_ROI_RECT_I, source), c.back) << c.property;
        // Other identifiers pass unchanged.
        EXPECT_EQ(rig.grabber->mapRoiPropToSourceImage(0, PROPID_CAM_ROI_RECT_I, c.property), c.property);
    }
}

TEST(KgrbBaseCamera, CenterRectKeepsEvenOffsets)
{
    struct Case
    {
        KuSize<int> size;
        KuRect<int> area;
        KuRect<int> expected;
    };
    // The offset from the area's corner is halved, then rounded down to even. For example, (752 -
    // 101) / 2 = 325.5 gives 325 and then 324, and the 16-wide area's offset of 3 becomes 2,
    // placing x at 5 + 2 = 7. A size larger than the area gives a negative offset of -2.
    const Case cases[] = {
        {{100, 80}, {0, 0, 752, 480}, {326, 200, 100, 80}},
        {{101, 81}, {0, 0, 752, 480}, {324, 198, 101, 81}}, // 325.5 -> 325 -> 324
        {{10, 10}, {5, 7, 16, 16}, {7, 9, 10, 10}},
        {{20, 20}, {0, 0, 16, 16}, {-2, -2, 20, 20}},        // larger than the area
    };
    for (const Case& c : cases)
        EXPECT_EQ(KgrbBaseCamera::centerRect(c.size, c.area), c.expected) << c.area;
}

TEST(KgrbBaseCamera, EstimatedFrameRateSumsTheEnabledPorts)
{
    struct Case
    {
        uint16_t product;
        bool secondEnabled;
        float expected;
    };
    // Sensor 0 defaults to 30 and sensor 1 is set to 20, so both enabled sum to 50. Product 0x00F2
    // counts only the first port, giving 30 either way.
    const Case cases[] = {{0x00C3, true, 50.0f}, {0x00C3, false, 30.0f}, {0x00F2, true, 30.0f}};
    for (const Case& c : cases) {
        UsbRig rig({1, 2}, c.product);
        // Set before exposing, so the grabber's first estimate already includes it.
        rig.sensors[1]->frameRate.KuPropertyData<float>::setValue(20.0f);
        rig.exposed();
        (void)rig.grabber->setValue<PROPID_GRAB_SENSOR_ENABLE_2_B>(c.secondEnabled);
        EXPECT_EQ(rig.grabber->getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>(), c.expected) << std::hex << c.product;
        // A sensor's new frame rate refreshes the estimate.
        rig.sensors[0]->frameRate.KuPropertyData<float>::setValue(10.0f);
        // The stored value is read directly, which shows that the sensor's change alone refreshed
        // the estimate, with no read through the getter. For example, 50 becomes 10 + 20 = 30.
        auto* estimate = dynamic_cast<KuPropertyData<float>*>(
            rig.grabber->getPropertyReference(PROPID_GRAB_FRAMERATE_ESTIMATED_F).getProperty());
        ASSERT_NE(estimate, nullptr);
        EXPECT_EQ(kgrbStoredValue(*estimate), c.expected - 20.0f);
    }
}
