// The camera property catalogue against its tables: every identifier of 0x1001 to 0x2191 with its
// registry record, description and construction forms, every enum value with its name and
// description, and the objects built from both.
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertyalias.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyenumval.h"
#include "foundation/properties/kupropertyidregistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

using namespace kuPropertyAttrib;

namespace {

// Forms: copy, full, single value, value assignment, alias; 0 registered only.
constexpr uint32_t C = KuPropCatalogueNames::COPY;
constexpr uint32_t F = KuPropCatalogueNames::FULL;
constexpr uint32_t S = KuPropCatalogueNames::SINGLE;
constexpr uint32_t A = KuPropCatalogueNames::ASSIGN;
constexpr uint32_t L = KuPropCatalogueNames::ALIAS;

struct Row
{
    uint32_t id;
    const char* name;
    int type;
    int returnType;
    const char* description;
    uint32_t forms;
};

// The catalogue as the settings windows and stored configurations know it.
const std::vector<Row> kRows = {
    {0x1001, "CAM_EXPOSURE_TIME_F", 3, 11, "Exposure Time [ms]", C | F | S},
    {0x1002, "CAM_FRAMERATE_F", 3, 11, "Framerate [fps]", S | A},
    {0x1003, "CAM_AUTO_EXPOSURE_B", 1, 11, "Auto Exposure Enable", C | F | S},
    {0x1004, "CAM_AUTO_EXPOSURE_MAX_F", 3, 11, "Auto Exposure Time Maximum [ms]", C | F | S},
    {0x1005, "CAM_MASTER_CLOCK_DIVIDER_I", 2, 11, "Master Clock Divider", F},
    {0x1006, "CAM_READOUT_SKIP_I", 2, 11, "Number of pixels/lines to skip per pixel/line read-out", F | S},
    {0x1007, "CAM_SNAPSHOT_INSERTION_DELAY_F", 3, 11, "Required Snapshot In-Frame Insertion Delay (Level Trigger) [ms]", S},
    {0x1008, "CAM_READOUT_MODE_E", 5, 11, "Sensor Readout Mode", F},
    {0x1009, "CAM_SIGNAL_SOURCE_E", 5, 11, "Signal Source", C | F | S},
    {0x100A, "CAM_FRAMERATE_MAX_F", 3, 11, "Maximal Framerate (at current format) [fps]", S | A},
    {0x1010, "CAM_HBLANK_DURATION_I", 2, 11, "HBlank Duration [pixels]", C | F | S},
    {0x1011, "CAM_VBLANK_DURATION_I", 2, 11, "VBlank Duration [lines]", C | F | S},
    {0x1012, "CAM_TRG2EXP_TIME_F", 3, 10, "Trigger/Expose Signal to Start of Exposure Delay [ms]", S},
    {0x1013, "CAM_VSYNC_TIMEOUT_RECOMMENDATION_F", 3, 10, "VSync Timeout Recommendation [ms]", S},
    {0x1014, "CAM_EXP2VS_TIME_F", 3, 10, "Start of Exposure to VSync Delay [ms]", S},
    {0x1015, "CAM_ROW_TIME_F", 3, 10, "Row Readout Time [ms]", S},
    {0x1020, "CAM_GAIN_RED_I", 2, 11, "Color Gain (Red)", C | F | S},
    {0x1021, "CAM_GAIN_GREEN_I", 2, 11, "Color Gain (Green)", C | F | S},
    {0x1022, "CAM_GAIN_BLUE_I", 2, 11, "Color Gain (Blue)", C | F | S},
    {0x1023, "CAM_GAIN_MONOCHROME_I", 2, 11, "Monochrome Gain", C | F | S | L},
    {0x1024, "CAM_AUTO_GAIN_B", 1, 11, "Auto Gain Enable", C | F | S},
    {0x1025, "CAM_AUTO_GAIN_MAX_I", 2, 11, "Auto Gain Maximum", C | F | S},
    {0x1026, "CAM_OFFSET_RED_I", 2, 11, "Color Offset (Red)", C | F | S},
    {0x1027, "CAM_OFFSET_GREEN_I", 2, 11, "Color Offset (Green)", C | F | S},
    {0x1028, "CAM_OFFSET_BLUE_I", 2, 11, "Color Offset (Blue)", C | F | S},
    {0x1029, "CAM_BRIGHTNESS_I", 2, 11, "Luminance Brightness", C | F | S},
    {0x102A, "CAM_CONTRAST_I", 2, 11, "Luminance Contrast", C | F | S},
    {0x102B, "CAM_SATURATION_I", 2, 11, "Chrominance Saturation", C | F | S},
    {0x102C, "CAM_HUE_I", 2, 11, "Chrominance Hue", C | F | S},
    {0x1030, "CAM_ANTI_BLOOMING_B", 1, 11, "Anti Blooming Enable", C | F | S},
    {0x1031, "CAM_ANTI_BLOOMING_VOLTAGE_F", 3, 11, "Anti Blooming Voltage", C | F | S},
    {0x1032, "CAM_DARK_OFFSET_B", 1, 11, "Dark Offset Enable", C | F | S},
    {0x1033, "CAM_DARK_OFFSET_VOLTAGE_F", 3, 11, "Dark Offset Voltage", C | F | S},
    {0x1040, "CAM_SENSOR_SIZE_I", 6, 11, "Sensor Size", S | A},
    {0x1041, "CAM_ROI_RECT_I", 8, 11, "ROI", F | S | A},
    {0x1042, "CAM_MONOCHROME_MODE_B", 1, 11, "Monochrome Mode", S | A},
    {0x1043, "CAM_GLOBAL_SHUTTER_B", 1, 10, "Global Shutter", S},
    {0x1044, "CAM_VIDEO_STANDARD_E", 5, 11, "Video Standard", F},
    {0x1045, "CAM_DEVICE_TYPE_E", 5, 10, "Imaging Device Type", S},
    {0x1050, "CAM_HIGH_DYNAMIC_MODE_B", 1, 11, "High Dynamic Mode", C | F | S},
    {0x1051, "CAM_HIDYN_KNEE_COUNT_I", 2, 11, "Number Of Exposure Kneepoints (partial exposures-1)", C | F | S},
    {0x1052, "CAM_HIDYN_AUTO_RATIO_B", 1, 11, "Auto Kneepoint Ratio Enable", C | F | S},
    {0x1053, "CAM_HIDYN_AUTO_RATIO1_I", 2, 11, "Auto Kneepoint Ratio Adjust #1", 0},
    {0x1054, "CAM_HIDYN_AUTO_RATIO2_I", 2, 11, "Auto Kneepoint Ratio Adjust #2", C | F | S},
    {0x1055, "CAM_HIDYN_AUTO_RATIO3_I", 2, 11, "Auto Kneepoint Ratio Adjust #3", C | F | S},
    {0x1056, "CAM_HIDYN_AUTO_RATIO4_I", 2, 11, "Auto Kneepoint Ratio Adjust #4", 0},
    {0x1057, "CAM_HIDYN_EXPOSURE_KNEE1_F", 3, 11, "Kneepoint #1 Exposure Time Percentage [%]", F},
    {0x1058, "CAM_HIDYN_EXPOSURE_KNEE2_F", 3, 11, "Kneepoint #2 Exposure Time Percentage [%]", F},
    {0x1059, "CAM_HIDYN_EXPOSURE_KNEE3_F", 3, 11, "Kneepoint #3 Exposure Time Percentage [%]", 0},
    {0x105A, "CAM_HIDYN_EXPOSURE_KNEE4_F", 3, 11, "Kneepoint #4 Exposure Time Percentage [%]", 0},
    {0x105B, "CAM_HIDYN_STEP_VOLTAGE1_F", 3, 11, "Step Voltage #1 [V]", C | F | S},
    {0x105C, "CAM_HIDYN_STEP_VOLTAGE2_F", 3, 11, "Step Voltage #2 [V]", C | F | S},
    {0x105D, "CAM_HIDYN_STEP_VOLTAGE3_F", 3, 11, "Step Voltage #3 [V]", C | F | S},
    {0x105E, "CAM_HIDYN_STEP_VOLTAGE4_F", 3, 11, "Step Voltage #4 [V]", C | F | S},
    {0x1060, "CAM_TEMPERATURE_F", 3, 11, "Sensor Temperature [deg C]", S},
    {0x1070, "CAM_VREF1_ADJUST_I", 2, 11, "Vref1 Voltage Adjust", C | F | S},
    {0x1080, "CAM_VREF1_VOLTAGE_F", 3, 11, "Vref1 Voltage", C | F | S},
    {0x1081, "CAM_VREF2_VOLTAGE_F", 3, 11, "Vref2 Voltage", C | F | S},
    {0x1082, "CAM_VREF3_VOLTAGE_F", 3, 11, "Vref3 Voltage", 0},
    {0x1083, "CAM_VREF4_VOLTAGE_F", 3, 11, "Vref4 Voltage", C | F | S},
    {0x1090, "CAM_VLN1_VOLTAGE_F", 3, 11, "VLN1 Voltage", C | F | S},
    {0x1091, "CAM_VLN2_VOLTAGE_F", 3, 11, "VLN2 Voltage", C | F | S},
    {0x10A0, "CAM_VLP_VOLTAGE_F", 3, 11, "VLP Voltage", C | F | S},
    {0x10B0, "CAM_VRST_PIX_VOLTAGE_F", 3, 11, "Vrst (Pixel Array Supply) Voltage", C | F | S},
    {0x1500, "CAM_RESET_LEVEL_ADJ_I", 2, 11, "DAC Voltage Reset Level Adjust", C | F | S},
    {0x1501, "CAM_PIXEL_BIAS_ADJ_I", 2, 11, "Pixel Sensing Load Transistor Bias Current Adjust", C | F | S},
    {0x1502, "CAM_VBLANK_DURATION_PIXELS_I", 2, 11, "VBlank Duration [pixels]", C | F | S},
    {0x1503, "CAM_DEFAULT_ROI_1OF9_RECT_I", 8, 11, "Default ROI for 1/9 Readout Mode", S | A},
    {0x1600, "CAM_GAIN_DOUBLING_B", 1, 11, "Gain Doubling", C | F | S},
    {0x1700, "CAM_MT9V022_REDUCE_DATARATE_B", 1, 11, "Reduce Sensor Datarate for 10bit Modes to Accomodate to USB", F},
    {0x1800, "CAM_MT9X001_GAIN_RED_RAW_I", 2, 11, "Color Gain Raw Value (Red)", C | F | S},
    {0x1801, "CAM_MT9X001_GAIN_GREEN_RAW_I", 2, 11, "Color Gain Raw Value (Green)", C | F | S},
    {0x1802, "CAM_MT9X001_GAIN_BLUE_RAW_I", 2, 11, "Color Gain Raw Value (Blue)", C | F | S},
    {0x1900, "CAM_SAA7111A_OUTPUT_FORMAT_E", 5, 11, "Output Format", F},
    {0x2000, "DEVICE_HARDWARE_REVISION_I", 2, 10, "Device Hardware Revision [vv.rr]", S},
    {0x2001, "DEVICE_FIRMWARE_REVISION_I", 2, 10, "Device Firmware Revision [vv.rr]", S},
    {0x2002, "DEVICE_NV_MEM_TOTAL_I", 2, 10, "Total nonvolatile memory of device [bytes]", S},
    {0x2003, "DEVICE_NV_MEM_FREE_I", 2, 10, "Free nonvolatile memory of device [bytes]", S},
    {0x2004, "DEVICE_NV_MEM_FILESYS_FORMAT_B", 1, 10, "Nonvolatile memory has filesystem format", S},
    {0x2005, "DEVICE_FIRMWARE_COMPRESSED_B", 1, 10, "Device Firmware is compressed", S},
    {0x2006, "DEVICE_USB_HIGH_SPEED_B", 1, 10, "Device is currently running in USB High Speed", S},
    {0x2007, "DEVICE_USB_STARTUP_HIGH_SPEED_B", 1, 10, "Device is starting in USB High Speed", C | F | S},
    {0x2008, "DEVICE_STATUS_LED_B", 1, 11, "Enable Status/Power LED(s) of the device", C | F | S},
    {0x2081, "MULTICAM_MASTER_EXPOSURE_TIME_F", 3, 11, "(Master) Exposure Time [ms]", S},
    {0x2082, "MULTICAM_MASTER_HBLANK_DURATION_I", 2, 11, "(Master) HBlank Duration [pixels]", S},
    {0x2083, "MULTICAM_MASTER_VBLANK_DURATION_I", 2, 11, "(Master) VBlank Duration [lines]", S},
    {0x2100, "CAM_PIXEL_CLOCK_F", 3, 11, "Pixel Clock [MHz]", C | F | S},
    {0x2101, "CAM_REFERENCE_FREQ_ADJ_I", 2, 11, "Reference Frequency Adjust [kHz]", C | F | S},
    {0x2102, "CAM_AUTO_PIXEL_CLOCK_B", 1, 11, "Automatic Pixel Clock Adaption Enable", C | S},
    {0x2103, "CAM_ALLOW_OVERCLOCKING_B", 1, 11, "Allow overclocking of image sensor (may reduce image quality)", C | F | S},
    {0x2110, "CAM_ILLUMINATION_INTENSITY_F", 3, 11, "Illumination Intensity", C | F | S},
    {0x2120, "CAM_TRIGGER_POLARITY_E", 5, 11, "Polarity and Sensitivity Mode of Trigger Input Signal", C | F | S},
    {0x2121, "CAM_TRIGGER_DELAY_F", 3, 11, "Trigger Input Signal Delay [ms]", C | F | S},
    {0x2122, "CAM_TRIGGER_TIMEOUT_F", 3, 11, "Trigger Timeout [ms] (0 means disabled)", F},
    {0x2123, "CAM_INTERNAL_TRIGGER_RATE_F", 3, 11, "Internal trigger rate [Hz]", C | F | S},
    {0x2130, "CAM_STROBE_POLARITY_E", 5, 11, "Polarity of Strobe Output Signal", C | F | S},
    {0x2131, "CAM_STROBE_DELAY_F", 3, 11, "Strobe Output Signal Delay [ms]", C | F | S},
    {0x2132, "CAM_STROBE_WIDTH_F", 3, 11, "Strobe Output Signal Pulse Width [ms]", C | F | S},
    {0x2133, "CAM_STROBE_ILLUMINATION_B", 1, 11, "Enable Strobe Illumination (if available)", C | F | S},
    {0x2140, "CAM_FPGA_DESIGN_E", 5, 11, "Camera Device Type", F},
    {0x2150, "CAM_BAYER_PATTERN_ORIENTATION_E", 5, 10, "Bayer pattern orientation on sensor", S},
    {0x2180, "SM_LASER_CALIB_B", 1, 11, "Mouse Sensor Laser Calibration Mode Enable", F},
    {0x2181, "SM_LASER_CALIB_RANGE0_E", 5, 11, "Mouse Sensor #0 Output Power Range Select", F},
    {0x2182, "SM_LASER_CALIB_POWER0_I", 2, 11, "Mouse Sensor #0 Output Power Setting", F},
    {0x2183, "SM_LASER_CALIB_RANGE1_E", 5, 11, "Mouse Sensor #1 Output Power Range Select", F},
    {0x2184, "SM_LASER_CALIB_POWER1_I", 2, 11, "Mouse Sensor #1 Output Power Setting", F},
    {0x2185, "SM_SCANMODE_TIMEOUT_F", 3, 11, "ScanMode Timeout [ms]", F},
    {0x2190, "BQT4RU_BUTTON_E", 5, 10, "Latest Button Actuation", F},
    {0x2191, "BQT4RU_BUTTON_LONG_CLICK_THRESHOLD_F", 3, 10, "Threshold for Long Button Clicks [ms]", F},
};

struct EnumRow
{
    uint32_t id;
    const char* name;
    const char* description;
};

const std::vector<EnumRow> kEnumRows = {
    {0x10080000, "CAM_READOUT_MODE_SIMULTANEOUS_MASTER", "Simultaneous Master"},
    {0x10080001, "CAM_READOUT_MODE_SEQUENTIAL_MASTER", "Sequential Master"},
    {0x10080002, "CAM_READOUT_MODE_SNAPSHOT_TRIGGERED", "Snapshot (triggered)"},
    {0x10080003, "CAM_READOUT_MODE_SLAVE", "Slave"},
    {0x10080004, "CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS", "Snapshot (continuous)"},
    {0x10090000, "CAM_SIGNAL_SOURCE_UNKNOWN", "<unknown>"},
    {0x10090001, "CAM_SIGNAL_SOURCE_SVIDEO", "S-VIDEO"},
    {0x10090002, "CAM_SIGNAL_SOURCE_COMPOSITE", "COMPOSITE"},
    {0x10090003, "CAM_SIGNAL_SOURCE_YC", "Y/C"},
    {0x10440000, "CAM_VIDEO_STANDARD_UNKNOWN", "<unk>"},
    {0x10440001, "CAM_VIDEO_STANDARD_PAL", "PAL"},
    {0x10440002, "CAM_VIDEO_STANDARD_NTSC", "NTSC"},
    {0x10450000, "CAM_DEVICE_TYPE_CMOS", "CMOS"},
    {0x10450001, "CAM_DEVICE_TYPE_CCD", "CCD"},
    {0x10450002, "CAM_DEVICE_TYPE_QDM", "QDM"},
    {0x19000000, "CAM_SAA7111A_OUTPUT_FORMAT_RGB888", "RGB888"},
    {0x19000001, "CAM_SAA7111A_OUTPUT_FORMAT_RGB565", "RGB565"},
    {0x19000002, "CAM_SAA7111A_OUTPUT_FORMAT_YUV422", "YUV422"},
    {0x19000003, "CAM_SAA7111A_OUTPUT_FORMAT_YUV411", "YUV411"},
    {0x19000004, "CAM_SAA7111A_OUTPUT_FORMAT_YUVCCIR656", "YUVCCIR656"},
    {0x21200000, "CAM_TRIGGER_POLARITY_POS_EDGE", "edge sensitive, positive"},
    {0x21200001, "CAM_TRIGGER_POLARITY_NEG_EDGE", "edge sensitive, negative"},
    {0x21200002, "CAM_TRIGGER_POLARITY_POS_LEVEL", "level sensitive, positive"},
    {0x21200003, "CAM_TRIGGER_POLARITY_NEG_LEVEL", "level sensitive, negative"},
    {0x21300000, "CAM_STROBE_POLARITY_DISABLED", "disabled"},
    {0x21300001, "CAM_STROBE_POLARITY_POS", "pulse, high-active"},
    {0x21300002, "CAM_STROBE_POLARITY_NEG", "pulse, low-active"},
    {0x21400000, "CAM_FPGA_DESIGN_UNPROGRAMMED", "unprogrammed"},
    {0x21400001, "CAM_FPGA_DESIGN_GRABBER_ONLY", "grabber only"},
    {0x21400002, "CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING", "fixed marker tracking"},
    {0x21400003, "CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING", "blob marker tracking"},
    {0x21500000, "CAM_BAYER_PATTERN_ORIENTATION_BGGR", "BGGR"},
    {0x21500001, "CAM_BAYER_PATTERN_ORIENTATION_GRBG", "GRBG"},
    {0x21500002, "CAM_BAYER_PATTERN_ORIENTATION_GBRG", "GBRG"},
    {0x21500003, "CAM_BAYER_PATTERN_ORIENTATION_RGGB", "RGGB"},
    {0x21810000, "SM_LASER_CALIB_RANGE0_OFF", "off"},
    {0x21810001, "SM_LASER_CALIB_RANGE0_1", "0.9-3mA"},
    {0x21810002, "SM_LASER_CALIB_RANGE0_2", "2-5mA"},
    {0x21810003, "SM_LASER_CALIB_RANGE0_3", "4-10mA"},
    {0x21830000, "SM_LASER_CALIB_RANGE1_OFF", "off"},
    {0x21830001, "SM_LASER_CALIB_RANGE1_1", "0.9-3mA"},
    {0x21830002, "SM_LASER_CALIB_RANGE1_2", "2-5mA"},
    {0x21830003, "SM_LASER_CALIB_RANGE1_3", "4-10mA"},
    {0x21900000, "BQT4RU_BUTTON_INACTIVE", "inactive"},
    {0x21900001, "BQT4RU_BUTTON_SHORT_CLICK", "short click"},
    {0x21900002, "BQT4RU_BUTTON_LONG_CLICK", "long click"},
};

const Row* expectedRow(uint32_t id)
{
    for (const Row& row : kRows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

} // namespace

TEST(KuPropCatalogue, EveryIdOfTheRangeAgreesWithRegistryAndTable)
{
    // The count pins the table's own length, so adding or removing a catalogue id means changing
    // this number, the rows and the catalogue together.
    ASSERT_EQ(kRows.size(), 109u);
    // The catalogue must hold exactly one entry per row, including the five registered-only ids
    // whose forms are 0.
    ASSERT_EQ(KuPropCatalogue::getEntries().size(), kRows.size());
    size_t seen = 0;
    // Every integer from 0x1001 to 0x2191 is visited (4497 values), not only the table's ids, so
    // the gaps are also proven empty in both the registry and the catalogue.
    for (uint32_t id = 0x1001; id <= 0x2191; ++id) {
        // Labels each failure with the registry's name for the id, so a mismatch deep in the loop
        // can be traced to its entry.
        SCOPED_TRACE(KuPropertyIdRegistry::getName(id));
        const Row* row = expectedRow(id);
        const KuPropertyIdRegistry::tRecord* record = KuPropertyIdRegistry::getRecord(id);
        const KuPropCatalogue::tEntry* entry = KuPropCatalogue::find(id);
        // An id with no row, such as 0x100B, must be absent from both lookups; otherwise the
        // catalogue has gained an entry the table does not know.
        if (!row) {
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ++seen;
        // ASSERT rather than EXPECT, because the comparisons below dereference both pointers and
        // must not run on null.
        ASSERT_NE(record, nullptr);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(record->name, row->name);
        EXPECT_EQ(record->type, row->type);
        EXPECT_EQ(record->returnType, row->returnType);
        // Catalogue names carry a "PROPID_" prefix that registry names lack, e.g.
        // "PROPID_CAM_ROI_RECT_I" against "CAM_ROI_RECT_I"; checkEnumvalOf relies on the same
        // seven-character prefix.
        EXPECT_EQ(std::string(entry->name), std::string("PROPID_") + row->name);
        // The description is compared with the catalogue entry, not the registry record, which
        // holds only name and types.
        EXPECT_STREQ(entry->description, row->description);
        EXPECT_EQ(entry->forms, row->forms);
    }
    // seen reaches 109 only if every row's id lies inside the scanned range and no id appears
    // twice in kRows.
    EXPECT_EQ(seen, kRows.size());

    // The example the catalogue is read by.
    const KuPropertyIdRegistry::tRecord* roi = KuPropertyIdRegistry::getRecord(0x1041);
    // The ROI entry is spot-checked by hand so a table edit that also shifts the loop's
    // expectations is still caught.
    ASSERT_NE(roi, nullptr);
    EXPECT_STREQ(roi->name, "CAM_ROI_RECT_I");
    EXPECT_EQ(roi->type, 8);
    EXPECT_EQ(roi->returnType, 11);
    EXPECT_STREQ(KuPropCatalogue::find(0x1041)->description, "ROI");
    // The value rules differ by entry: ROI for the region of interest, ANY for the 1/9 default ROI
    // and TYPED for the sensor size; the entries tests show ROI refusing rectangles outside the
    // maximum and ANY taking every rectangle.
    EXPECT_EQ(KuPropCatalogue::find(0x1041)->rule, KuPropCatalogueNames::ROI);
    EXPECT_EQ(KuPropCatalogue::find(0x1503)->rule, KuPropCatalogueNames::ANY);
    EXPECT_EQ(KuPropCatalogue::find(0x1040)->rule, KuPropCatalogueNames::TYPED);
    // Ids beyond the catalogue have no row.
    EXPECT_EQ(KuPropCatalogue::find(0x3000), nullptr);
    EXPECT_EQ(KuPropCatalogue::find(0x1000), nullptr);
}

TEST(KuPropCatalogue, EnumValuesAgreeWithTheTable)
{
    // The sizes must agree before indexing, since the loop reads getEnumvals()[i] for every table
    // row.
    ASSERT_EQ(KuPropCatalogue::getEnumvals().size(), kEnumRows.size());
    for (size_t i = 0; i < kEnumRows.size(); ++i) {
        const EnumRow& row = kEnumRows[i];
        SCOPED_TRACE(KuPropertyIdRegistry::getName(row.id));
        // Table and catalogue are paired by position, so kEnumRows must list the values in the
        // catalogue's own order.
        const KuPropCatalogue::tEnumval& value = KuPropCatalogue::getEnumvals()[i];
        EXPECT_EQ(value.id, row.id);
        EXPECT_EQ(std::string(value.name), std::string("PROPID_") + row.name);
        EXPECT_STREQ(value.description, row.description);
        // findEnumval must return the very element stored in getEnumvals(), compared by address,
        // not a copy of it.
        EXPECT_EQ(KuPropCatalogue::findEnumval(row.id), &value);
        // Value ids are not registered; their entry is, as an enum.
        EXPECT_EQ(KuPropertyIdRegistry::getRecord(row.id), nullptr);
        // The parent entry is the upper 16 bits, e.g. 0x21300001 >> 16 = 0x2130, the strobe
        // polarity entry, which must be registered with the enum type.
        const KuPropertyIdRegistry::tRecord* entry = KuPropertyIdRegistry::getRecord(row.id >> 16);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, KuBaseProperty::PROPERTY_TYPE_ENUM);
    }
    // 0x21300003 is one past the last strobe polarity value and 0x19000005 one past the last
    // output format, so neighbours of real values are not found.
    EXPECT_EQ(KuPropCatalogue::findEnumval(0x21300003), nullptr);
    EXPECT_EQ(KuPropCatalogue::findEnumval(0x19000005), nullptr);
    // A direct lookup in the middle of a group, with no loop index involved.
    EXPECT_STREQ(KuPropCatalogue::findEnumval(0x10450001)->description, "CCD");
}

namespace {

// The object an owner would build in the id's first form: single value, else full.
template <uint32_t ID>
void checkObjectOf(std::vector<uint32_t>& built)
{
    // Ids whose forms are NONE have no KuProperty class, so every use of KuProperty<ID> has to sit
    // inside this discarded branch or the instantiation would not compile.
    if constexpr (kuPropForms<ID> != KuPropCatalogueNames::NONE) {
        using P = KuProperty<ID>;
        using T = typename P::tValue;
        // The id comes from the .def file, so a null row means the catalogue has an entry the
        // table lacks.
        const Row* row = expectedRow(ID);
        ASSERT_NE(row, nullptr);
        // Shared checks for whichever form is built: id, name without the prefix, catalogue
        // description and the registry's two types.
        auto check = [&](P& property) {
            EXPECT_EQ(property.getId(), ID);
            EXPECT_STREQ(property.getImpl(PROPERTY_ATTRIB_NAME).template get<const char*>(), row->name);
            EXPECT_STREQ(property.getDescription(), row->description);
            EXPECT_EQ(property.getType(), row->type);
            EXPECT_EQ(property.getReturnType(), row->returnType);
        };
        // The single-value form is preferred when present; T() gives the value type's default
        // value, e.g. 0.0f or an empty rectangle.
        if constexpr (bool(kuPropForms<ID> & KuPropCatalogueNames::SINGLE)) {
            P property{T()};
            check(property);
        } else {
            // Without the single form the full form is used: five values of T (value, default,
            // min, max, step) and a writable flag; this covers ids such as 0x1005 whose forms are
            // F only.
            P property{T(), T(), T(), T(), T(), true};
            check(property);
        }
        // Recorded only when an object was built, so the caller can compare the sequence of ids
        // against the rows with nonzero forms.
        built.push_back(ID);
    }
}

template <uint32_t ENUMID>
void checkEnumvalOf(std::vector<uint32_t>& built)
{
    KuPropertyEnumval<ENUMID> value;
    // The catalogue row supplies the expected name and description; ASSERT stops before row is
    // dereferenced.
    const KuPropCatalogue::tEnumval* row = KuPropCatalogue::findEnumval(ENUMID);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(value.getId(), ENUMID);
    // row->name + 7 skips the "PROPID_" prefix, so the object's name must match the registry-style
    // name, e.g. "CAM_READOUT_MODE_SLAVE".
    EXPECT_STREQ(value.getImpl(PROPERTY_ATTRIB_NAME).template get<const char*>(), row->name + 7);
    EXPECT_STREQ(value.getDescription(), row->description);
    // The value attribute is the lower 16 bits of the id, e.g. 0x10080003 & 0xFFFF = 3.
    EXPECT_EQ(value.getImpl(PROPERTY_ATTRIB_VALUE).template get<int>(), int(ENUMID & 0xFFFF));
    EXPECT_EQ(value.getType(), KuBaseProperty::PROPERTY_TYPE_INT);
    EXPECT_EQ(value.getReturnType(), KuBaseProperty::PROPERTY_TYPE_ACTION);
    // An enum value object is never writable, whatever id it carries.
    EXPECT_FALSE(value.isWritable());
    built.push_back(ENUMID);
}

} // namespace

TEST(KuPropCatalogue, ObjectsOfEveryBuildableIdCarryTheTablesFacts)
{
    std::vector<uint32_t> built;
// The .def file is an X-macro list; in this pass each KU_PROPCAT line becomes a checkObjectOf call
// in file order and KU_PROPCAT_ENUMVAL lines expand to nothing.
#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION) checkObjectOf<IDENT>(built);
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION)
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT
    // All but the five registered-only ids.
    std::vector<uint32_t> expected;
    // Expected ids are the rows with nonzero forms, in kRows order, so the table must follow the
    // .def file's order for the vector comparison to pass.
    for (const Row& row : kRows) {
        if (row.forms != 0)
            expected.push_back(row.id);
    }
    EXPECT_EQ(built, expected);
    // 109 rows minus the five registered-only ids leaves 104.
    EXPECT_EQ(built.size(), 104u);

    std::vector<uint32_t> values;
#define KU_PROPCAT(IDENT, FORMS, RULE, DESCRIPTION)
// The second pass swaps the roles: entries expand to nothing and every enum value is checked and
// recorded.
#define KU_PROPCAT_ENUMVAL(IDENT, PROPID, INDEX, DESCRIPTION) checkEnumvalOf<IDENT>(values);
#include "foundation/properties/kupropcatalogue.def"
#undef KU_PROPCAT_ENUMVAL
#undef KU_PROPCAT
    std::vector<uint32_t> expectedValues;
    for (const EnumRow& row : kEnumRows)
        expectedValues.push_back(row.id);
    // Values must come out of the .def file in kEnumRows order.
    EXPECT_EQ(values, expectedValues);
}

TEST(KuPropCatalogue, RegisteredOnlyIdsAreNamedButHaveNoClass)
{
    struct Case
    {
        uint32_t id;
        const char* name;
    };
    for (const Case& c : {Case{0x1053, "CAM_HIDYN_AUTO_RATIO1_I"}, Case{0x1056, "CAM_HIDYN_AUTO_RATIO4_I"},
                          Case{0x1059, "CAM_HIDYN_EXPOSURE_KNEE3_F"}, Case{0x105A, "CAM_HIDYN_EXPOSURE_KNEE4_F"},
                          Case{0x1082, "CAM_VREF3_VOLTAGE_F"}}) {
        // These ids keep a registry record and a name even though no class exists for them.
        ASSERT_NE(KuPropertyIdRegistry::getRecord(c.id), nullptr);
        EXPECT_STREQ(KuPropertyIdRegistry::getRecord(c.id)->name, c.name);
        // find still returns an entry for them, with forms 0; the dereference depends on that
        // entry being present.
        EXPECT_EQ(KuPropCatalogue::find(c.id)->forms, 0u);
    }
}

namespace {

// Holds only when KuProperty<ID> can be named for that id; the registered-only ids below fail it.
template <uint32_t ID>
concept HasClass = requires { typename KuProperty<ID>; };
template <uint32_t ID>
concept HasAlias = requires { typename KuPropertyAlias<ID>; };

// The full form: five tValue arguments (value, default, min, max, step) followed by the writable
// flag.
template <uint32_t ID>
constexpr bool fullForm = std::is_constructible_v<KuProperty<ID>, typename KuProperty<ID>::tValue,
                                                  typename KuProperty<ID>::tValue, typename KuProperty<ID>::tValue,
                                                  typename KuProperty<ID>::tValue, typename KuProperty<ID>::tValue, bool>;
// The single form takes one tValue; the test below shows it refuses a description as a second
// argument.
template <uint32_t ID>
constexpr bool singleForm = std::is_constructible_v<KuProperty<ID>, typename KuProperty<ID>::tValue>;
template <uint32_t ID>
constexpr bool copyForm = std::is_copy_constructible_v<KuProperty<ID>>;
// Value assignment is an operator= from tValue on the property itself, separate from copy
// construction.
template <uint32_t ID>
constexpr bool valueAssignment = std::is_assignable_v<KuProperty<ID>&, typename KuProperty<ID>::tValue>;

// Registered only: no class.
static_assert(!HasClass<PROPID_CAM_HIDYN_AUTO_RATIO1_I> && !HasClass<PROPID_CAM_HIDYN_AUTO_RATIO4_I> &&
              !HasClass<PROPID_CAM_HIDYN_EXPOSURE_KNEE3_F> && !HasClass<PROPID_CAM_HIDYN_EXPOSURE_KNEE4_F> &&
              !HasClass<PROPID_CAM_VREF3_VOLTAGE_F>);
// Neighbours of the registered-only ids that do have forms must still get a class.
static_assert(HasClass<PROPID_CAM_HIDYN_AUTO_RATIO2_I> && HasClass<PROPID_CAM_VREF4_VOLTAGE_F>);
// Copy and single value, no full form.
static_assert(copyForm<PROPID_CAM_AUTO_PIXEL_CLOCK_B> && singleForm<PROPID_CAM_AUTO_PIXEL_CLOCK_B> &&
              !fullForm<PROPID_CAM_AUTO_PIXEL_CLOCK_B>);
// Full form only.
static_assert(fullForm<PROPID_CAM_TRIGGER_TIMEOUT_F> && !singleForm<PROPID_CAM_TRIGGER_TIMEOUT_F> &&
              !copyForm<PROPID_CAM_TRIGGER_TIMEOUT_F>);
// Full form only, like the trigger timeout; the single form is absent.
static_assert(fullForm<PROPID_CAM_MT9V022_REDUCE_DATARATE_B> && !singleForm<PROPID_CAM_MT9V022_REDUCE_DATARATE_B>);
// The output format entry has the full form but cannot be copied.
static_assert(fullForm<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E> && !copyForm<PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E>);
// Single value only, with and without value assignment.
static_assert(singleForm<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I> && !fullForm<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I> &&
              !copyForm<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I> && valueAssignment<PROPID_CAM_DEFAULT_ROI_1OF9_RECT_I>);
// A single-value object without value assignment, unlike the default ROI just above.
static_assert(singleForm<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> && !fullForm<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E> &&
              !valueAssignment<PROPID_CAM_BAYER_PATTERN_ORIENTATION_E>);
// The single-value form takes no description of its own.
static_assert(!std::is_constructible_v<KuProperty<PROPID_CAM_FRAMERATE_F>, float, std::string>);
// Full and single value with value assignment.
static_assert(fullForm<PROPID_CAM_ROI_RECT_I> && singleForm<PROPID_CAM_ROI_RECT_I> &&
              !copyForm<PROPID_CAM_ROI_RECT_I> && valueAssignment<PROPID_CAM_ROI_RECT_I>);
// All three forms, no value assignment.
static_assert(fullForm<PROPID_CAM_EXPOSURE_TIME_F> && singleForm<PROPID_CAM_EXPOSURE_TIME_F> &&
              copyForm<PROPID_CAM_EXPOSURE_TIME_F> && !valueAssignment<PROPID_CAM_EXPOSURE_TIME_F>);
// The alias form belongs to the monochrome gain alone among the camera ids.
static_assert(HasAlias<PROPID_CAM_GAIN_MONOCHROME_I> && !HasAlias<PROPID_CAM_GAIN_RED_I>);
// Ids beyond the catalogue keep the general forms.
static_assert(fullForm<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> && singleForm<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> &&
              copyForm<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I> &&
              std::is_constructible_v<KuProperty<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>, int, std::string> &&
              HasAlias<PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F>);

} // namespace
