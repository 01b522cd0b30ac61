// Regions marked one after another on the viewer, as a user does: a region marked in the picture of
// a region, or the region reset to its default from the viewer's menu while its picture is shown,
// leaves the full-size formats the whole picture (the format box's full-size entry shows the whole
// sensor again, on the FPGA camera and on the four-port board); and a region takes the pixel
// format it was marked in: its "User ROI" copy of that format, or the nearest one the camera offers.
#include "app/tests/roiviewerfixture.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using apptest::Picture;

// The rows [y0, y1) of the picture.
Picture rows(const Picture& p, uint32_t y0, uint32_t y1)
{
    Picture out;
    out.width = p.width;
    out.height = y1 - y0;
    out.bgr.assign(p.bgr.begin() + long(size_t(y0) * p.width * 3), p.bgr.begin() + long(size_t(y1) * p.width * 3));
    return out;
}

class ZelBriskoRegions : public apptest::RoiViewer
{
protected:
    // The entries of the first pipeline but the "User ROI" ones.
    std::vector<KipImageFormat> fullEntries()
    {
        std::vector<KipImageFormat> out;
        for (const KipImageFormat& f : window->getDevice()->getGrabber()->getcrFormatList(0))
            if (!(f.getModifier() & kip::USER_ROI))
                out.push_back(f);
        return out;
    }
};

struct Regions
{
    const char* name;
    uint16_t product;
    const char* full; // the full-size entry chosen in the format box afterwards
    bool reset;       // "reset ROI to default value" rather than a region inside the region
};

class ZelBriskoFullSize : public ZelBriskoRegions, public ::testing::WithParamInterface<Regions>
{
};

TEST_P(ZelBriskoFullSize, TheFullSizeEntryShowsTheWholePictureAgain)
{
    const Regions& c = GetParam();
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(c.product)));
    ASSERT_NO_FATAL_FAILURE(chooseInBox(c.full));
    const Picture whole = shown();
    const std::vector<KipImageFormat> offered = fullEntries();
    ASSERT_GE(whole.width, 700u);
    ASSERT_GE(whole.height, 400u);

    ASSERT_NO_FATAL_FAILURE(markRegion(100, 100, 399, 299));
    if (c.reset) {
        // the set region is shown: its menu offers the reset
        ASSERT_NO_FATAL_FAILURE(menu(QPoint(5, 5), "reset ROI to default value", true));
        ASSERT_TRUE(runUntil([&] {
            const KipImageFormat& f = current().viewer->getcrFormat();
            return f.getWidth() > 400u;
        }, 60000)) << "the reset did not bring the default region back";
        ASSERT_TRUE(moreFrames(3));
    } else {
        ASSERT_NO_FATAL_FAILURE(markRegion(50, 40, 149, 119));
        EXPECT_LE(current().viewer->getcrFormat().getWidth(), 100u);
    }

    // the entries but the "User ROI" ones as the camera offered them
    const std::vector<KipImageFormat> after = fullEntries();
    ASSERT_EQ(after.size(), offered.size());
    for (size_t i = 0; i < offered.size(); ++i)
        EXPECT_EQ(after[i], offered[i]) << offered[i].getDescription() << " " << offered[i].getSize() << " became "
                                        << after[i].getSize();

    // the full-size entry from the format box shows the whole picture: the size, and the rows of
    // the grey steps (which stay from frame to frame) as before the regions
    ASSERT_NO_FATAL_FAILURE(chooseInBox(c.full));
    const Picture again = shown();
    ASSERT_EQ(again.width, whole.width);
    ASSERT_EQ(again.height, whole.height);
    const uint32_t top = whole.height / 40;
    const uint32_t bottom = whole.height * 7 / 32;
    EXPECT_LT(apptest::difference(rows(again, top, bottom), whole, 0, int(top)), 1.0)
        << "the full-size entry does not show the picture it showed before the regions";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cameras, ZelBriskoFullSize,
                         ::testing::Values(Regions{"FpgaRegionInARegion", 0xFC12, "Bayer8", false},
                                           Regions{"FpgaReset", 0xFC12, "Bayer8", true},
                                           Regions{"FourPortRegionInARegion", 0xFC00, "Gray8", false},
                                           Regions{"FourPortReset", 0xFC00, "Gray8", true}),
                         [](const ::testing::TestParamInfo<Regions>& info) { return std::string(info.param.name); });

struct Drawn
{
    const char* name;
    uint16_t product;
    const char* drawn;    // the format the region is marked in
    const char* expected; // the entry that shows it (nullptr: a "User ROI" entry of the same colour format)
};

class ZelBriskoRegionFormat : public ZelBriskoRegions, public ::testing::WithParamInterface<Drawn>
{
};

TEST_P(ZelBriskoRegionFormat, ARegionKeepsThePixelFormatItWasMarkedIn)
{
    const Drawn& c = GetParam();
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(c.product)));
    ASSERT_NO_FATAL_FAILURE(chooseInBox(c.drawn));
    KgrbBase& grabber = *window->getDevice()->getGrabber();
    const KipImageFormat drawn = grabber.getcrFormat(0);
    const Picture whole = shown();
    const int x0 = int(whole.width) / 8;
    const int y0 = int(whole.height) / 5;
    ASSERT_NO_FATAL_FAILURE(markRegion(x0, y0, x0 + int(whole.width) / 3, y0 + int(whole.height) / 3));

    const KipImageFormat& chosen = grabber.getcrFormat(0);
    EXPECT_NE(chosen.getModifier() & kip::USER_ROI, 0u) << chosen.getDescription();
    if (c.expected) {
        EXPECT_EQ(chosen.getDescription(), c.expected);
    } else {
        // a Bayer format of any order: the region's copy names the order at its corner
        const auto kind = [](const KipImageFormat& f) {
            const uint32_t colour = uint32_t(f.getColorFormat());
            if (colour & kip::BAYER_8_FORMATS)
                return uint32_t(kip::BAYER_8_FORMATS);
            if (colour & kip::BAYER_10_FORMATS)
                return uint32_t(kip::BAYER_10_FORMATS);
            return colour;
        };
        EXPECT_EQ(kind(chosen), kind(drawn)) << chosen.getDescription() << " for " << drawn.getDescription();
    }
    // and shows the marked part of the picture, in that format
    EXPECT_EQ(current().viewer->getcrSourceFormat().getColorFormat(), chosen.getColorFormat());
    const Picture part = shown();
    double best = std::numeric_limits<double>::max();
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            best = std::min(best, apptest::difference(part, whole, x0 + dx, y0 + dy));
    EXPECT_LT(best, 4.0) << "the region does not show the marked part";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

// The FPGA camera offers a "User ROI" copy of each of its formats but the binning ones; the FX2
// camera one of 8 and one of 10 bits a pixel, of no subsampled format.
INSTANTIATE_TEST_SUITE_P(
    Cameras, ZelBriskoRegionFormat,
    ::testing::Values(Drawn{"FpgaRgb24", 0xFC12, "RGB24", "User ROI RGB24"},
                      Drawn{"FpgaRgb565", 0xFC12, "RGB565", "User ROI RGB565"},
                      Drawn{"FpgaGray8", 0xFC12, "Gray8", "User ROI Gray8"},
                      Drawn{"FpgaVgaRgb24", 0xFC12, "VGA RGB24", "User ROI RGB24"},
                      Drawn{"FpgaBayer8", 0xFC12, "Bayer8", "User ROI Bayer8"},
                      Drawn{"FpgaBayer8Sub", 0xFC12, "Bayer8 Sub1/4", "User ROI Bayer8 Sub1/4"},
                      Drawn{"FpgaRgb24Sub", 0xFC12, "RGB24 Sub1/4", "User ROI RGB24 Sub1/4"},
                      Drawn{"Fx2TenBits", 0x0C12, "Full Size (10bit)", nullptr},
                      Drawn{"Fx2EightBits", 0x0C12, "Full Size", nullptr}),
    [](const ::testing::TestParamInfo<Drawn>& info) { return std::string(info.param.name); });

} // namespace
