// The source formats of FPGA cameras: the port lists by sensor, product and features, the tracking
// list, the video-input list, and an unprogrammed FPGA.

#include "grabber/cameras/kgrbfpgacamerafx2.h"
#include "grabber/tests/fpgacontrolfixture.h"
#include "grabber/tests/usbgrabfixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace grbtest;

namespace {

// Flattened copy of one source format, so lists can be compared field by field. Color and modifier
// default to 0.
struct Entry
{
    std::string description;
    int width;
    int height;
    uint32_t color = 0;
    uint32_t modifier = 0;
};

// Copies pipeline's m_sourceFormats in order. The pipeline defaults to 0.
std::vector<Entry> entries(const KgrbFpgaCameraFX2& grabber, uint32_t pipeline = 0)
{
    std::vector<Entry> list;
    for (const KipImageFormat& f : grabber.getPipeline(pipeline).m_sourceFormats)
        list.push_back({f.getDescription(), f.getSize().width(), f.getSize().height(), uint32_t(f.getColorFormat()),
                        f.getModifier()});
    return list;
}

std::vector<std::string> names(const std::vector<Entry>& list)
{
    std::vector<std::string> out;
    for (const Entry& e : list)
        out.push_back(e.description);
    return out;
}

// The list holds exactly the expected entries, in order.
void expectEntries(const std::vector<Entry>& list, const std::vector<Entry>& expected)
{
    // The size is asserted first, so the loop never indexes past list. On mismatch the actual
    // names are printed.
    ASSERT_EQ(list.size(), expected.size()) << ::testing::PrintToString(names(list));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].description, expected[i].description) << i;
        EXPECT_EQ(list[i].width, expected[i].width) << expected[i].description;
        EXPECT_EQ(list[i].height, expected[i].height) << expected[i].description;
        EXPECT_EQ(list[i].color, expected[i].color) << expected[i].description;
        EXPECT_EQ(list[i].modifier, expected[i].modifier) << expected[i].description;
    }
}

// First entry whose description matches exactly, or nullptr. The pointer points into list, so list
// must outlive its use.
const Entry* find(const std::vector<Entry>& list, const std::string& description)
{
    for (const Entry& e : list)
        if (e.description == description)
            return &e;
    return nullptr;
}

// Counts KgrbFormatListChangedCallback notifications received after connect.
struct ListCounter : KuCallbackSink<KgrbFormatListChangedCallback>
{
    KuEmpty onCallback(const KgrbFormatListChangedCallback&) override
    {
        ++count;
        return KuEmpty();
    }
    int count = 0;
};

// A monochrome 10-bit MT9V022 behind a camera with FPGA downsampling and binning formats.
FpgaRig& monoRig(FpgaRig& rig)
{
    // The link flags are set before exposeSensorProperties, so the list built from it includes the
    // downsampling and binning entries.
    rig.link.downsampling = true;
    rig.link.binningFormats = true;
    rig.grabber->exposeSensorProperties();
    return rig;
}

// The two sensors differ only in the fourth constructor argument. The tests use kMono as the
// monochrome sensor and kColour as the colour one.
const FakeSensor kMono(0x600, 752, 480, true, 10);
const FakeSensor kColour(0x600, 752, 480, false, 10);

} // namespace

// 25 entries in all. Each of the 3 plain formats has a VGA and a User ROI copy (9). Sub1/4 and its
// RLE copy each have a VGA and a User ROI copy (6). Sub1/9 and its RLE copy have a User ROI copy
// but no VGA one (4). The binning entries add 6. In the expected modifiers, RLE adds 0x10000, User
// ROI adds 0x4000, downsampling and binning add 0x8000, and VGA copies keep the base modifier.
TEST(KgrbFpgaFormats, MonochromeMT9V022WithEveryFeatureGivesTwentyFiveEntries)
{
    FpgaRig rig(10, {1}, &kMono);
    const std::vector<Entry> list = entries(*monoRig(rig).grabber);
    const std::vector<Entry> expected = {
        {"Gray8", 752, 480, 0x40, 0x3},
        {"Gray10", 752, 480, 0x8000, 0x1003},
        {"Gray8 RLE", 752, 480, 0x40, 0x10003},
        {"VGA Gray8", 640, 480, 0x40, 0x3},
        {"VGA Gray10", 640, 480, 0x8000, 0x1003},
        {"VGA Gray8 RLE", 640, 480, 0x40, 0x10003},
        {"User ROI Gray8", 752, 480, 0x40, 0x4003},
        {"User ROI Gray10", 752, 480, 0x8000, 0x5003},
        {"User ROI Gray8 RLE", 752, 480, 0x40, 0x14003},
        {"Gray8 Sub1/4 (FPGA Downsampling)", 376, 240, 0x40, 0x8003},
        {"Gray8 Sub1/4 (FPGA Downsampling) RLE", 376, 240, 0x40, 0x18003},
        {"VGA Gray8 Sub1/4 (FPGA Downsampling)", 320, 240, 0x40, 0x8003},
        {"VGA Gray8 Sub1/4 (FPGA Downsampling) RLE", 320, 240, 0x40, 0x18003},
        {"User ROI Gray8 Sub1/4 (FPGA Downsampling)", 376, 240, 0x40, 0xC003},
        {"User ROI Gray8 Sub1/4 (FPGA Downsampling) RLE", 376, 240, 0x40, 0x1C003},
        {"Gray8 Sub1/9 (FPGA Downsampling)", 250, 160, 0x40, 0x8003},
        {"Gray8 Sub1/9 (FPGA Downsampling) RLE", 250, 160, 0x40, 0x18003},
        {"User ROI Gray8 Sub1/9 (FPGA Downsampling)", 250, 160, 0x40, 0xC003},
        {"User ROI Gray8 Sub1/9 (FPGA Downsampling) RLE", 250, 160, 0x40, 0x1C003},
        {"Gray8 Bin1/4 (QVGA)", 320, 240, 0x40, 0x8003},
        {"Gray10 Bin1/4 (QVGA,10bit)", 320, 240, 0x8000, 0x9003},
        {"Gray8 Bin1/4 (QVGA) RLE", 320, 240, 0x40, 0x18003},
        {"Gray8 Bin1/16 (QQVGA)", 160, 120, 0x40, 0x8003},
        {"Gray10 Bin1/16 (QQVGA,10bit)", 160, 120, 0x8000, 0x9003},
        {"Gray8 Bin1/16 (QQVGA) RLE", 160, 120, 0x40, 0x18003},
    };
    expectEntries(list, expected);
    // The pipeline publishes them as its source-format values.
    EXPECT_TRUE(rig.grabber->hasProperty(0x30000000 + 24));
}

TEST(KgrbFpgaFormats, SynchronisedPortsKeepOnlyTheQqvga10BitBinning)
{
    FpgaRig rig(10, {1}, &kMono);
    rig.link.synchronized = true;
    const std::vector<Entry> list = entries(*monoRig(rig).grabber);
    // The binning entries left are Gray8 Bin1/4, its RLE copy and Gray10 Bin1/16.
    EXPECT_EQ(list.size(), 22u); // the two entries and the run-length copy of the second
    EXPECT_EQ(find(list, "Gray10 Bin1/4 (QVGA,10bit)"), nullptr);
    EXPECT_EQ(find(list, "Gray8 Bin1/16 (QQVGA)"), nullptr);
    EXPECT_NE(find(list, "Gray10 Bin1/16 (QQVGA,10bit)"), nullptr);
    EXPECT_NE(find(list, "Gray8 Bin1/4 (QVGA)"), nullptr);
}

TEST(KgrbFpgaFormats, ProductFC00OffersBayerAndItsRunLengthCopiesOnly)
{
    FpgaRig rig(11, {1, 2, 3, 4}, &kColour, 0xFC00, {{3, 1}, {4, 1}}, 2);
    rig.link.binningFormats = true;
    rig.grabber->exposeSensorProperties();
    // Both pipelines must give the same list.
    for (uint32_t pipeline : {0u, 1u}) {
        const std::vector<Entry> list = entries(*rig.grabber, pipeline);
        EXPECT_EQ(names(list), (std::vector<std::string>{"Bayer8", "Bayer10", "Bayer8 RLE", "User ROI Bayer8",
                                                        "User ROI Bayer10", "User ROI Bayer8 RLE"}));
        // Asserted after the names check, so list[0] and list[1] are valid even when the names
        // differ.
        ASSERT_EQ(list.size(), 6u);
        // the MT9V022's orientation (BGGR) holds for its power-on window at column 1: the region at
        // column 0 starts on the next colour
        EXPECT_EQ(list[0].color, uint32_t(kip::BAYER_GBRG_8_BYTE));
        EXPECT_EQ(list[1].color, uint32_t(kip::BAYER_GBRG_10_WORD));
        // Bayer10 carries 0x2003, where Gray10 carries 0x1003.
        EXPECT_EQ(list[1].modifier, 0x2003u);
        EXPECT_EQ(list[0].width, 752);
        EXPECT_EQ(list[0].height, 480);
    }
}

TEST(KgrbFpgaFormats, ColourSizesKeepTheBayerBorderInsideTheSensor)
{
    struct Case
    {
        bool highQuality;
        uint32_t kind;
        int rgbWidth, rgbHeight, bayerWidth, bayerHeight;
    };
    // Bayer stays at the full 752 x 480 in each case. RGB is 2 smaller per axis without high
    // quality and 4 smaller with it. For kind 11, 752 & 0xFFC = 752, so the result stays 750.
    const Case cases[] = {
        {true, 10, 748, 476, 752, 480},  // 750 + 4 exceeds 752: clipped to 748
        {false, 10, 750, 478, 752, 480},
        {false, 11, 750, 478, 752, 480}, // ((750 + 2) & 0xFFC) - 2
    };
    for (const Case& c : cases) {
        FpgaRig rig(c.kind, {1}, &kColour);
        (void)rig.grabber->getBayerHq().setValue(c.highQuality);
        rig.grabber->exposeSensorProperties();
        const std::vector<Entry> list = entries(*rig.grabber);
        const Entry* bayer = find(list, "Bayer8");
        const Entry* rgb = find(list, "RGB565");
        ASSERT_TRUE(bayer && rgb);
        EXPECT_EQ(rgb->width, c.rgbWidth) << c.highQuality;
        EXPECT_EQ(rgb->height, c.rgbHeight) << c.highQuality;
        EXPECT_EQ(bayer->width, c.bayerWidth) << c.highQuality;
        EXPECT_EQ(bayer->height, c.bayerHeight) << c.highQuality;
        // Run-length copies exist for RGB24 but not for Bayer8 in the colour list.
        EXPECT_NE(find(list, "RGB24 RLE"), nullptr);
        EXPECT_EQ(find(list, "Bayer8 RLE"), nullptr);
    }
}

// A colour MT9V022 as its driver leaves it: a 752 x 480 window at (1, 0) of its 754 x 482 pixel
// array. The "VGA " entries take 640 x 480 pixels and the Bayer border from the array, and the
// sensor takes every entry of the list, from that first window, inside the array.
TEST(KgrbFpgaFormats, ColourVgaEntriesFitThePixelArrayAndEveryEntryIsTaken)
{
    struct Case
    {
        bool highQuality;
        uint32_t kind;
        int rgbWidth, rgbHeight, bayerWidth, bayerHeight;
        KuRect<int> vgaRegion; // the sensor region of "VGA RGB565"
    };
    // Bayer8 is RGB plus a 2-pixel border, or 4 pixels with high quality. With high quality the
    // height would need 484 rows of the array's 482, so Bayer stays at 482 and RGB gets 478 rows.
    const Case cases[] = {
        {false, 10, 640, 480, 642, 482, {56, 0, 642, 482}},
        {true, 10, 640, 478, 644, 482, {54, 0, 644, 482}},  // 480 + 4 rows exceed the array
        {false, 11, 638, 478, 640, 480, {57, 0, 640, 480}}, // less the border on kind 11
    };
    const KuRect<int> array(0, 0, 754, 482);
    const KuRect<int> window(1, 0, 752, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.highQuality ? " HQ" : ""));
        ProgramRig::tOptions options;
        options.kind = c.kind;
        options.monochrome = false;
        options.width = array.width();
        options.height = array.height();
        options.window = window;
        ProgramRig rig(options);
        (void)rig.grabber->getBayerHq().setValue(c.highQuality);
        // ProgramRig builds the list directly rather than through exposeSensorProperties.
        rig.grabber->buildFormatList();
        const std::vector<Entry> list = entries(*rig.grabber);
        const Entry* rgb = find(list, "VGA RGB565");
        const Entry* bayer = find(list, "VGA Bayer8");
        ASSERT_TRUE(rgb && bayer);
        EXPECT_EQ(rgb->width, c.rgbWidth);
        EXPECT_EQ(rgb->height, c.rgbHeight);
        EXPECT_EQ(bayer->width, c.bayerWidth);
        EXPECT_EQ(bayer->height, c.bayerHeight);

        FpgaSensor& sensor = *rig.sensors[0];
        for (uint32_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(list[i].description);
            // The first window is restored before each entry, so every format starts from the same
            // sensor state.
            sensor.roi.KuPropertyData<KuRect<int>>::setValue(window);
            EXPECT_NO_THROW(rig.grabber->setFormatIndex(i, 0));
            const KuRect<int> region = kgrbStoredValue(sensor.roi);
            // A union with the array equal to the array means the region lies wholly inside it.
            EXPECT_EQ(region.united(array), array) << region;
            if (list[i].description == "VGA RGB565") {
                EXPECT_EQ(region, c.vgaRegion);
            }
        }
    }
}

TEST(KgrbFpgaFormats, VideoInputCameraListsItsEightFieldFormats)
{
    const FakeSensor decoder(0x200, 720, 576, true, 16);
    // Product 0xFCC1 gives the field-format list instead of the sensor entries.
    FpgaRig rig(10, {1}, &decoder, 0xFCC1);
    rig.grabber->exposeSensorProperties();
    const std::vector<Entry> list = entries(*rig.grabber);
    const std::vector<Entry> expected = {
        {"Interlaced Frame Gray (TFF)", 720, 576, 0x40, 0x80020},
        {"Interlaced Frame Color (TFF)", 720, 576, 0x8, 0x80020},
        {"Reduced Field Gray", 360, 288, 0x40, 0x8000},
        {"Reduced Field Color", 360, 288, 0x8, 0x8000},
        {"Interlaced Fields Gray", 720, 288, 0x40, 0x10},
        {"Interlaced Fields Color", 720, 288, 0x8, 0x10},
        {"Interlaced Frame Gray (BFF)", 720, 576, 0x40, 0x100020},
        {"Interlaced Frame Color (BFF)", 720, 576, 0x8, 0x100020},
    };
    expectEntries(list, expected);
}

TEST(KgrbFpgaFormats, TrackingListsByDesign)
{
    struct Case
    {
        uint32_t design;
        std::vector<std::string> names;
        int rgbWidth;
    };
    // Each design gives its own tracking list, and the grabber-only design gives none. The RGB
    // tracking width is 750 for fixed markers and 752 for blobs.
    const Case cases[] = {
        {PROPID_CAM_FPGA_DESIGN_FIXED_MARKER_TRACKING,
         {"Bayer Image", "Bayer Image + Tracking", "RGB Image + Tracking", "Masked Image + Tracking"},
         750},
        {PROPID_CAM_FPGA_DESIGN_BLOB_MARKER_TRACKING,
         {"Bayer Image", "Bayer Image + Tracking", "RGB Image + Tracking", "Indexed Image + Tracking", "Tracking Only"},
         752},
        {PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY, {}, 0},
    };
    for (const Case& c : cases) {
        FpgaRig rig(9, {1}, &kColour, 0x00F2);
        rig.properties.setDesign(c.design);
        rig.grabber->exposeSensorProperties();
        const std::vector<Entry> list = entries(*rig.grabber);
        EXPECT_EQ(names(list), c.names);
        if (const Entry* rgb = find(list, "RGB Image + Tracking")) {
            EXPECT_EQ(rgb->width, c.rgbWidth);
        }
        // The ROI is set again to its value before the list is built.
        EXPECT_EQ(rig.sensors[0]->roiWrites, std::vector<KuRect<int>>{KuRect<int>(0, 0, 752, 480)});
    }
}

TEST(KgrbFpgaFormats, UnprogrammedFpgaEmptiesTheListWithoutNotification)
{
    FpgaRig rig(10, {1}, &kMono);
    rig.grabber->exposeSensorProperties();
    ASSERT_FALSE(entries(*rig.grabber).empty());
    // Connected after the first build, so only the later rebuilds are counted.
    ListCounter counter;
    rig.grabber->KuCallbackSource<KgrbFormatListChangedCallback>::connect(&counter);
    rig.properties.setDesign(PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED);
    rig.grabber->buildFormatList();
    EXPECT_TRUE(entries(*rig.grabber).empty());
    // The list empties with no notification.
    EXPECT_EQ(counter.count, 0);
    // A real design again: the list comes back and is announced.
    rig.properties.setDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    rig.grabber->buildFormatList();
    EXPECT_EQ(entries(*rig.grabber).size(), 9u);
    // One notification for the list that comes back.
    EXPECT_EQ(counter.count, 1);
}

TEST(KgrbFpgaFormats, UserRoiCopiesFollowTheUserRoi)
{
    struct Case
    {
        KuRect<int> roi;
        const char* description;
        int width, height;
    };
    // The expected sizes are the ROI divided by 2 or 3, with the width rounded down to a multiple
    // of 4. For example, 402 / 2 = 201 gives 200, and 400 / 3 = 133 gives 132. An 8 x 2 ROI gives
    // 0 x 0.
    const Case cases[] = {
        {{0, 0, 400, 300}, "User ROI Gray8", 400, 300},
        {{0, 0, 400, 300}, "User ROI Gray8 Sub1/4 (FPGA Downsampling)", 200, 150},
        {{0, 0, 402, 301}, "User ROI Gray8 Sub1/4 (FPGA Downsampling)", 200, 150},
        {{0, 0, 400, 300}, "User ROI Gray8 Sub1/9 (FPGA Downsampling)", 132, 100},
        {{0, 0, 8, 2}, "User ROI Gray8 Sub1/9 (FPGA Downsampling)", 0, 0},
    };
    for (const Case& c : cases) {
        FpgaRig rig(10, {1}, &kMono);
        monoRig(rig);
        (void)rig.grabber->setValue<PROPID_GRAB_USER_ROI_RECT_I>(c.roi);
        const std::vector<Entry> list = entries(*rig.grabber);
        const Entry* e = find(list, c.description);
        ASSERT_NE(e, nullptr) << c.description;
        EXPECT_EQ(e->width, c.width) << c.description << " " << c.roi;
        EXPECT_EQ(e->height, c.height) << c.description << " " << c.roi;
    }
}

// The grabber says which entry each VGA and "User ROI" copy was made of, by its place in the list;
// the other entries are copies of none (a run-length entry is a format of its own).
TEST(KgrbFpgaFormats, CopiesNameTheEntriesTheyWereMadeOf)
{
    struct Case
    {
        const char* name;
        const FakeSensor* sensor;
        uint32_t kind;
        uint16_t product;
        bool downsampling;
        size_t copies; // the VGA and "User ROI" entries
    };
    const Case cases[] = {
        {"monochrome MT9V022", &kMono, 10, 0xFC12, true, 12},
        {"colour MT9V022", &kColour, 10, 0xFC12, true, 32},
        {"four-port board", &kColour, 11, 0xFC00, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FpgaRig rig(c.kind, {1}, c.sensor, c.product);
        rig.link.downsampling = c.downsampling;
        rig.link.binningFormats = true;
        rig.grabber->exposeSensorProperties();
        const std::vector<Entry> list = entries(*rig.grabber);
        // One origin index per entry, and -1 for an entry that copies none.
        const std::vector<int32_t> origins = rig.grabber->getFormatOrigins(0);
        ASSERT_EQ(origins.size(), list.size());
        size_t copies = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string& d = list[i].description;
            std::string original;
            // rfind(prefix, 0) == 0 tests whether d starts with the prefix. The stripped rest must
            // then name the source entry, so "User ROI Gray8 RLE" must point at "Gray8 RLE".
            for (const std::string prefix : {"VGA ", "User ROI "})
                if (d.rfind(prefix, 0) == 0)
                    original = d.substr(prefix.size());
            // Unprefixed entries, run-length ones included, must report -1.
            if (original.empty()) {
                EXPECT_EQ(origins[i], -1) << d;
                continue;
            }
            ++copies;
            // The origin is checked against the list bounds before it is used as an index.
            ASSERT_GE(origins[i], 0) << d;
            ASSERT_LT(size_t(origins[i]), list.size()) << d;
            EXPECT_EQ(list[size_t(origins[i])].description, original) << d;
        }
        // For the monochrome case, 5 VGA and 7 User ROI entries of the 25-entry list make 12.
        EXPECT_EQ(copies, c.copies);
    }
}
