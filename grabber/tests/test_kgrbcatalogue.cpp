// The grabber's and the plug-ins' property catalogue, the prototype records and the attributes the
// grabber gives its own properties.

#include "foundation/properties/kupropertyidregistry.h"
#include "grabber/kgrbconfigs.h"
#include "grabber/kgrbproperty.h"
#include "grabber/tests/fakegrabinterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

using namespace grbtest;

namespace {

using P = KuBaseProperty;

// One expected catalogue row: the id, the full PROPID_ name, the value and return types from the
// id registry, and the catalogue's description.
struct Row
{
    uint32_t id;
    const char* name;
    P::ePropertyType type;
    P::ePropertyType returnType;
    const char* description;
};

// Short aliases for the tables below. NONE is the ACTION type and XFER the hardware-transfer type,
// both used here as return types.
constexpr P::ePropertyType B = P::PROPERTY_TYPE_BOOL, I = P::PROPERTY_TYPE_INT, F = P::PROPERTY_TYPE_FLOAT,
                           S = P::PROPERTY_TYPE_STRING, E = P::PROPERTY_TYPE_ENUM, SZ = P::PROPERTY_TYPE_KUSIZE_INT,
                           PT = P::PROPERTY_TYPE_KUPOINT_INT, R = P::PROPERTY_TYPE_KURECT_INT,
                           NONE = P::PROPERTY_TYPE_ACTION, XFER = P::PROPERTY_TYPE_KHWTRANSFER;

// Every id in the grabber and plug-in blocks, deliberately not in id order, since the checks look
// rows up by id. The catalogue must hold exactly this many entries.
const Row kRows[] = {
    {0x3000, "PROPID_GRAB_SOURCE_FORMAT_E", E, NONE, "Source (Raw) Format of the Device"},
    {0x3080, "PROPID_GRAB_MODE_E", E, XFER, "Grabbing Mode"},
    {0x3081, "PROPID_GRAB_TRIGGER_TIMEOUT_F", F, NONE, "Trigger Timeout [ms] (0 means disabled)"},
    {0x3091, "PROPID_GRAB_SENSOR_ENABLE_1_B", B, XFER, "Sensor Enable: Port #1"},
    {0x3092, "PROPID_GRAB_SENSOR_ENABLE_2_B", B, XFER, "Sensor Enable: Port #2"},
    {0x3093, "PROPID_GRAB_SENSOR_ENABLE_3_B", B, XFER, "Sensor Enable: Port #3"},
    {0x3094, "PROPID_GRAB_SENSOR_ENABLE_4_B", B, XFER, "Sensor Enable: Port #4"},
    {0x3010, "PROPID_GRAB_USER_ROI_RECT_I", R, NONE, "User ROI"},
    {0x3002, "PROPID_GRAB_HOST_RINGBUFFER_SIZE_I", I, NONE, "Size of Host Grabber Image Ringbuffer"},
    {0x3005, "PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I", I, NONE,
     "Number of Images ready to be used in Host Grabber Image Ringbuffer"},
    {0x3003, "PROPID_GRAB_FRAMERATE_AVERAGE_F", F, NONE, "Measured Framerate Average (1sec intervals)"},
    {0x3008, "PROPID_GRAB_DATARATE_AVERAGE_I", I, NONE, "Measured Datarate Average (1sec intervals) [bytes/sec]"},
    {0x3021, "PROPID_GRAB_READOUT_ORIGIN_FIXUP_1_POINT_I", PT, XFER, "Readout Origin Fixup (Sensor Port #1)"},
    {0x3022, "PROPID_GRAB_READOUT_ORIGIN_FIXUP_2_POINT_I", PT, XFER, "Readout Origin Fixup (Sensor Port #2)"},
    {0x3023, "PROPID_GRAB_READOUT_ORIGIN_FIXUP_3_POINT_I", PT, XFER, "Readout Origin Fixup (Sensor Port #3)"},
    {0x3024, "PROPID_GRAB_READOUT_ORIGIN_FIXUP_4_POINT_I", PT, XFER, "Readout Origin Fixup (Sensor Port #4)"},
    {0x3001, "PROPID_GRAB_READOUT_ORIGIN_POINT_I", PT, XFER, "Readout Origin"},
    {0x3004, "PROPID_GRAB_FRAMERATE_ESTIMATED_F", F, NONE, "Estimated Framerate"},
    {0x3090, "PROPID_GRAB_SENSOR_PROPS_SELECT_E", E, XFER, "Sensor Property Selector"},
    {0x3009, "PROPID_GRAB_SYNC_FREERUN_JITTER_F", F, NONE, "Measured Jitter in Synchronized Free-running Mode [ms]"},
    {0x3011, "PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I", I, NONE,
     "Number of Images ready to be used in Device Grabber Image Ringbuffer"},
    {0x3012, "PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I", I, NONE, "Size of Device Grabber Image Ringbuffer"},
    {0x3014, "PROPID_GRAB_DEVICE_RAMGRAB_MODE_E", E, NONE, "Ramgrab mode"},
    {0x3013, "PROPID_GRAB_DEVICE_BAYER_HQ_B", B, XFER, "High quality Bayer conversion (sharper images)"},
    {0x3030, "PROPID_GRAB_DEVICE_AE_MEAN_GRAY_F", F, NONE, "Mean value of all pixels in user ROI"},
    {0x3031, "PROPID_GRAB_DEVICE_AWB_MEAN_RED_F", F, NONE, "Mean value of all red pixels in AWB ROI"},
    {0x3032, "PROPID_GRAB_DEVICE_AWB_MEAN_GREEN_F", F, NONE, "Mean value of all green pixels in AWB ROI"},
    {0x3033, "PROPID_GRAB_DEVICE_AWB_MEAN_BLUE_F", F, NONE, "Mean value of all blue pixels in AWB ROI"},
    {0x3034, "PROPID_GRAB_DEVICE_TESTPATTERN_ENABLE_B", B, NONE, "Test pattern enable"},
    {0x3035, "PROPID_GRAB_DEVICE_TESTPATTERN_COL_STEP_I", I, NONE, "Test pattern column step for 10bit/pixel"},
    {0x3036, "PROPID_GRAB_DEVICE_TESTPATTERN_ROW_STEP_I", I, NONE, "Test pattern row step for 10bit/pixel"},
    {0x3037, "PROPID_GRAB_DEVICE_TESTPATTERN_FRAME_STEP_I", I, NONE, "Test pattern frame step for 10bit/pixel"},
    {0x3006, "PROPID_GRAB_CONFIG_E", E, XFER, "Currently selected/active config"},
    {0x3007, "PROPID_GRAB_CONFIG_DESCRIPTION_S", S, NONE, "Description of currently selected/active config"},
    {0x3200, "PROPID_PLUGIN_AUTO_EXPOSURE_B", B, XFER, "Auto Exposure Enable"},
    {0x3201, "PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F", F, XFER, "Auto Exposure Time Maximum [ms]"},
    {0x3202, "PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_I", I, XFER, "Auto Exposure Target Mean Value"},
    {0x3203, "PROPID_PLUGIN_AUTO_EXPOSURE_TARGET_MEAN_VALUE_TOLERANCE_I", I, XFER,
     "Auto Exposure Target Mean Value Tolerance"},
    {0x3204, "PROPID_PLUGIN_AUTO_EXPOSURE_ROI_RECT_I", R, XFER, "ROI for Auto Exposure Algorithm"},
    {0x3210, "PROPID_PLUGIN_AUTO_RESET_LEVEL_B", B, NONE, "Auto Reset Level Enable"},
    {0x3211, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_E", E, NONE, "Auto Reset Level State"},
    {0x3220, "PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B", B, NONE, "Auto White Balance based on Filter"},
    {0x3221, "PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B", B, NONE, "Auto White Balance based on Sensor Gains"},
    {0x3222, "PROPID_PLUGIN_AUTO_WHITE_BALANCE_ROI_RECT_I", R, NONE, "ROI for Auto White Balance Algorithm"},
    {0x3228, "PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B", B, NONE, "Auto Channel Balance based on Filter"},
    {0x3230, "PROPID_PLUGIN_STUCK_BITS_CHECK_B", B, NONE, "Stuck Bits Check Enable"},
    {0x3300, "PROPID_PLUGIN_IMAGE_ANALYSIS_B", B, NONE, "Image Analysis Enable"},
    {0x3301, "PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_E", E, NONE, "Image Analysis Type"},
    {0x3310, "PROPID_PLUGIN_IMAGE_ANALYSIS_REFERENCE_PATTERN_SIZE_I", SZ, NONE, "Size of Reference Pattern"},
    {0x3311, "PROPID_PLUGIN_IMAGE_ANALYSIS_RESULT_PATTERN_SIZE_I", SZ, NONE, "Size of Result Pattern"},
    {0x3313, "PROPID_PLUGIN_IMAGE_ANALYSIS_MARKER_EDGES_I", I, NONE, "Number of Edges of each Marker"},
    {0x3312, "PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_E", E, NONE, "Image Analysis Status"},
    {0x3500, "PROPID_PLUGIN_IMAGE_PROCESSING_B", B, NONE, "Image Processing Enable"},
    {0x3501, "PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B", B, NONE, "Enable DPM Configuration"},
};

struct EnumRow
{
    uint32_t id;
    const char* name;
    const char* description;
};

// An enum value id keeps its owning property's id in the upper 16 bits and its ordinal in the
// lower 16. For example, 0x30800006 belongs to 0x3080, the grabbing mode, as value 6.
const EnumRow kEnumRows[] = {
    {0x30800000, "PROPID_GRAB_MODE_FREERUNNING", "free-running (simultaneous)"},
    {0x30800001, "PROPID_GRAB_MODE_TRIGGERED_EXT", "external trigger"},
    {0x30800002, "PROPID_GRAB_MODE_TRIGGERED_SOFT", "soft-trigger"},
    {0x30800003, "PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT", "soft-trigger + external trigger"},
    {0x30800004, "PROPID_GRAB_MODE_FREERUNNING_SEQUENTIAL", "free-running sequential"},
    {0x30800005, "PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING", "synchronized free-running"},
    {0x30800006, "PROPID_GRAB_MODE_TRIGGERED_INTERNAL", "internal trigger"},
    {0x30900001, "PROPID_GRAB_SENSOR_PROPS_SELECT_1", "Port #1"},
    {0x30900002, "PROPID_GRAB_SENSOR_PROPS_SELECT_2", "Port #2"},
    {0x30900003, "PROPID_GRAB_SENSOR_PROPS_SELECT_3", "Port #3"},
    {0x30900004, "PROPID_GRAB_SENSOR_PROPS_SELECT_4", "Port #4"},
    {0x30140000, "PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING", "Buffering"},
    {0x30140001, "PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING_DT", "Buffering direct transfer"},
    {0x30140002, "PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY", "Low latency mode"},
    {0x30140003, "PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY_DT", "Low latency mode direct transfer"},
    {0x30060000, "PROPID_GRAB_CONFIG_FACTORY_DEFAULTS", "<0> factory defaults"},
    {0x30060001, "PROPID_GRAB_CONFIG_USER_DEFAULTS", "<1> user defaults"},
    {0x30060002, "PROPID_GRAB_CONFIG_2", "<2> user config #2"},
    {0x30060003, "PROPID_GRAB_CONFIG_3", "<3> user config #3"},
    {0x30060004, "PROPID_GRAB_CONFIG_4", "<4> user config #4"},
    {0x30060005, "PROPID_GRAB_CONFIG_5", "<5> user config #5"},
    {0x30060006, "PROPID_GRAB_CONFIG_6", "<6> user config #6"},
    {0x30060007, "PROPID_GRAB_CONFIG_7", "<7> user config #7"},
    {0x30060008, "PROPID_GRAB_CONFIG_8", "<8> user config #8"},
    {0x30060009, "PROPID_GRAB_CONFIG_9", "<9> user config #9"},
    {0x32110000, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_START", "start"},
    {0x32110001, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MIN", "finding Reset Level minimum"},
    {0x32110002, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX", "finding Reset Level maxmimum"},
    {0x32110003, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FINISHED", "finished"},
    {0x32110004, "PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_ABORTED", "aborted"},
    {0x33010000, "PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CHESSBOARD", "Find Chessboard in Image"},
    {0x33010001, "PROPID_PLUGIN_IMAGE_ANALYSIS_TYPE_CONCENTRIC_MARKER", "Find Concentric Circles Markers in Image"},
    {0x33120000, "PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_NONE", "None"},
    {0x33120001, "PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_SUCCESS", "Success"},
    {0x33120002, "PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_COUNT", "Wrong Count"},
    {0x33120003, "PROPID_PLUGIN_IMAGE_ANALYSIS_STATUS_WRONG_GEOMETRY", "Wrong Geometry"},
};

// Both ranges are inclusive; 0x3100 to 0x31FF lies outside them, so the scan from 0x3000 to 0x35FF
// skips that gap.
bool inGrabberBlocks(uint32_t id)
{
    return (id >= 0x3000 && id <= 0x30FF) || (id >= 0x3200 && id <= 0x35FF);
}

// Reads one attribute through a const reference and converts it to T. The template keyword is
// needed because get is a member template of a dependent expression.
template <class T>
T attrib(KuBaseProperty& p, uint32_t which)
{
    return KuConstPropertyReference(&p).getAttrib(which).template get<T>();
}

} // namespace

TEST(KgrbCatalogue, EveryIdOfTheGrabberAndPluginBlocks)
{
    std::set<uint32_t> expected;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        expected.insert(row.id);
        const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(row.id);
        ASSERT_NE(record, nullptr);
        // Registry names lack the "PROPID_" prefix that catalogue names carry.
        EXPECT_EQ(std::string("PROPID_") + record->name, row.name);
        EXPECT_EQ(record->type, row.type);
        EXPECT_EQ(record->returnType, row.returnType);
        const KgrbPropCatalogue::tEntry* entry = KgrbPropCatalogue::find(row.id);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, row.name);
        EXPECT_STREQ(entry->description, row.description);
    }
    // Nothing registered in the two blocks is missing from the table, and the catalogue has no
    // row beyond it.
    for (uint32_t id = 0x3000; id <= 0x35FF; ++id) {
        if (inGrabberBlocks(id) && KuPropertyIdRegistry::getRecord(id)) {
            EXPECT_TRUE(expected.count(id)) << std::hex << id;
        }
    }
    EXPECT_EQ(KgrbPropCatalogue::getEntries().size(), std::size(kRows));

    for (const EnumRow& row : kEnumRows) {
        SCOPED_TRACE(row.name);
        const KgrbPropCatalogue::tEnumval* value = KgrbPropCatalogue::findEnumval(row.id);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value->name, row.name);
        EXPECT_STREQ(value->description, row.description);
        // Shifting away the low 16 bits gives the owning property, which must be an enum.
        const KuPropertyIdRegistry::tRecord* owner = KuPropertyIdRegistry::getRecord(row.id >> 16);
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->type, P::PROPERTY_TYPE_ENUM);
    }
    EXPECT_EQ(KgrbPropCatalogue::getEnumvals().size(), std::size(kEnumRows));
    // The generated constants and value objects carry the same facts.
    static_assert(PROPID_GRAB_MODE_TRIGGERED_INTERNAL == 0x30800006u);
    static_assert(PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX == 0x32110002u);
    KuPropertyEnumval<PROPID_PLUGIN_AUTO_RESET_LEVEL_STATE_FIND_MAX> findMax;
    EXPECT_STREQ(findMax.getDescription(), "finding Reset Level maxmimum");
    // The value attribute of an enum value object is its ordinal, the low half of 0x32110002.
    EXPECT_EQ(attrib<int>(findMax, kuPropertyAttrib::PROPERTY_ATTRIB_VALUE), 2);
}

TEST(KgrbCatalogue, ThreeConstructorsOfEveryClass)
{
    // Value only: value, default, minimum and maximum the value; step zero; not writable; the
    // catalogue's description.
    KgrbProperty<PROPID_GRAB_USER_ROI_RECT_I> roi(KuRect<int>(1, 2, 3, 4));
    for (uint32_t which : {kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT,
                           kuPropertyAttrib::PROPERTY_ATTRIB_MIN, kuPropertyAttrib::PROPERTY_ATTRIB_MAX}) {
        EXPECT_EQ(attrib<KuRect<int>>(roi, which), KuRect<int>(1, 2, 3, 4)) << which;
    }
    EXPECT_EQ(attrib<KuRect<int>>(roi, kuPropertyAttrib::PROPERTY_ATTRIB_STEP), KuRect<int>());
    EXPECT_FALSE(roi.isWritable());
    EXPECT_STREQ(roi.getDescription(), "User ROI");
    // The property name comes without the PROPID_ prefix.
    EXPECT_STREQ(roi.getNameOrUnknown(), "GRAB_USER_ROI_RECT_I");
    // The return type is the registry's, ACTION for the user ROI.
    EXPECT_EQ(roi.getReturnType(), P::PROPERTY_TYPE_ACTION);

    // Full, with the catalogue's text unless another is given.
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F> maximum(50.0f, 100.0f, 0.0f, 100.0f, 0.1f, true);
    EXPECT_STREQ(maximum.getDescription(), "Auto Exposure Time Maximum [ms]");
    EXPECT_EQ(maximum.getReturnType(), P::PROPERTY_TYPE_KHWTRANSFER);
    // Copy: description and every attribute.
    KgrbProperty<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F> copy(maximum);
    EXPECT_EQ(attrib<float>(copy, kuPropertyAttrib::PROPERTY_ATTRIB_VALUE), 50.0f);
    EXPECT_EQ(attrib<float>(copy, kuPropertyAttrib::PROPERTY_ATTRIB_STEP), 0.1f);
    EXPECT_TRUE(copy.isWritable());
    EXPECT_STREQ(copy.getDescription(), "Auto Exposure Time Maximum [ms]");
}

TEST(KgrbCatalogue, PrototypeRecords)
{
    using namespace KgrbConfigs;
    BaseConfig base = BaseConfig::prototype();
    // The grabbing mode's maximum is its last enum value, internal trigger.
    EXPECT_EQ(attrib<unsigned long>(base.grabMode, kuPropertyAttrib::PROPERTY_ATTRIB_MAX), 0x30800006ul);
    EXPECT_EQ(attrib<float>(base.triggerTimeout, kuPropertyAttrib::PROPERTY_ATTRIB_STEP), 1000.0f);
    // The trigger timeout refuses 0 although its description mentions it.
    for (float ms : {0.0f, 4999.0f, 1800001.0f}) {
        EXPECT_FALSE(base.triggerTimeout.checkValue(ms)) << ms;
    }
    EXPECT_TRUE(base.triggerTimeout.checkValue(5000.0f));
    EXPECT_TRUE(base.triggerTimeout.checkValue(1800000.0f));

    // The config description accepts up to 32 characters, including the empty string, and its step
    // attribute holds the text "chars".
    ConfigDescription description = ConfigDescription::prototype();
    EXPECT_TRUE(description.description.checkValue(std::string()));
    EXPECT_TRUE(description.description.checkValue(std::string(32, 'x')));
    EXPECT_FALSE(description.description.checkValue(std::string(33, 'x')));
    EXPECT_EQ(attrib<std::string>(description.description, kuPropertyAttrib::PROPERTY_ATTRIB_STEP), "chars");

    const AutoExposureConfig& ae = AutoExposureConfig::prototype();
    // Prototype defaults: target mean 128, tolerance 5, maximum 100 ms, auto exposure off; the
    // device ring holds 3 images in buffering mode.
    EXPECT_EQ(kgrbStoredValue(ae.targetMean), 128);
    EXPECT_EQ(kgrbStoredValue(ae.targetTolerance), 5);
    EXPECT_EQ(kgrbStoredValue(ae.maximum), 100.0f);
    EXPECT_FALSE(kgrbStoredValue(ae.enable));
    const FpgaConfig& fpga = FpgaConfig::prototype();
    EXPECT_EQ(kgrbStoredValue(fpga.deviceRingSize), 3);
    EXPECT_EQ(kgrbStoredValue(fpga.ramGrabMode), PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING);

    // The default constructor: value-only properties from zero values.
    BaseConfig empty;
    EXPECT_FALSE(empty.grabMode.isWritable());
    EXPECT_EQ(kgrbStoredValue(empty.triggerTimeout), 0.0f);
    // Even a default-built property takes its description from the catalogue.
    EXPECT_STREQ(empty.triggerTimeout.getDescription(), "Trigger Timeout [ms] (0 means disabled)");
}

// The ring size is 3 images per port: 1, 2 and 4 ports give 3, 6 and 12. The port count is also
// the minimum and the step, the maximum stays 10000, and the ready count can reach the whole ring.
TEST(KgrbCatalogue, GrabberAttributesFollowThePortCount)
{
    struct Case
    {
        std::vector<uint32_t> ports;
        int ring, minimum, step, readyMax;
        bool enablesWritable;
    };
    const Case cases[] = {
        {{1}, 3, 1, 1, 3, false},
        {{1, 2}, 6, 2, 2, 6, true},
        {{1, 2, 3, 4}, 12, 4, 4, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ports.size());
        // The camera is given the port numbers it has; the grabber is built over it.
        FakeGrabInterface camera{c.ports};
        FakeGrabber grabber(&camera, 8, 4);
        const KuConstPropertyReference ring = grabber.getConstPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I);
        EXPECT_EQ(ring.get<int>(), c.ring);
        EXPECT_EQ(ring.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<int>(), c.ring);
        EXPECT_EQ(ring.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MIN).get<int>(), c.minimum);
        EXPECT_EQ(ring.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<int>(), 10000);
        EXPECT_EQ(ring.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_STEP).get<int>(), c.step);
        const KuConstPropertyReference ready =
            grabber.getConstPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I);
        EXPECT_EQ(ready.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_MAX).get<int>(), c.readyMax);
        // The four enable ids are consecutive, so the id minus ENABLE_1 plus one is the port
        // number.
        for (uint32_t id = PROPID_GRAB_SENSOR_ENABLE_1_B; id <= PROPID_GRAB_SENSOR_ENABLE_4_B; ++id) {
            // Only the ports the camera has are offered.
            if (std::find(c.ports.begin(), c.ports.end(), id - PROPID_GRAB_SENSOR_ENABLE_1_B + 1) == c.ports.end()) {
                EXPECT_FALSE(grabber.hasProperty(id)) << std::hex << id;
                continue;
            }
            KuPropertyReference enable = grabber.getPropertyReference(id);
            EXPECT_TRUE(enable.get<bool>());
            // With more than one port the enables are writable. With a single port, setting one
            // throws KxBase and leaves it true.
            if (c.enablesWritable)
                continue;
            EXPECT_THROW(enable.set<bool>(false), KxBase) << std::hex << id;
            EXPECT_TRUE(enable.get<bool>());
        }
        // The grabber's own timeout refuses the same out-of-range values as the prototype. Each
        // rejected set leaves the 5000 ms default, and 7000 ms is accepted.
        KuPropertyReference timeout = grabber.getPropertyReference(uint32_t(PROPID_GRAB_TRIGGER_TIMEOUT_F));
        for (float ms : {0.0f, 4999.0f, 1800001.0f}) {
            EXPECT_THROW(timeout.set<float>(ms), KxBase) << ms;
        }
        EXPECT_EQ(timeout.get<float>(), 5000.0f);
        timeout.set<float>(7000.0f);
        EXPECT_EQ(timeout.get<float>(), 7000.0f);
    }
}
