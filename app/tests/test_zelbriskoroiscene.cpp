// A region of interest marked on the viewer shows the part of the scene that was marked: the user's
// way from the viewer menu ("create ROI from here...", "set as ...") through the rectangle's mapping
// into the source image and the property, to the picture the viewer then shows, on every kind of
// simulated camera (the FX2 camera, the FPGA cameras whose formats are read out mirrored both ways,
// the Ethernet camera whose sensor region changes the image it sends).
#include "app/tests/roiviewerfixture.h"
#include "sim/simusbbus.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <cstdlib>
#include <limits>

namespace {

struct Kind
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
    const char* entry; // the menu entry that writes the region
};

using apptest::difference;
using apptest::Picture;
using apptest::RoiViewer;

class ZelBriskoRoiScene : public RoiViewer, public ::testing::WithParamInterface<Kind>
{
};

TEST_P(ZelBriskoRoiScene, TheViewerShowsThePartOfTheSceneThatWasMarked)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plug(GetParam().product)));
    const Picture whole = shown();
    ASSERT_GT(whole.width, 100u);

    // Marked from the upper right to the middle of the picture: the grey steps and colour patches,
    // which stay from frame to frame, and away from the picture's middle, so that the mirror image
    // of the place shows another part of the scene.
    Kqtg2dViewer* viewer = current().viewer;
    const QPoint from(viewer->width() * 45 / 100, viewer->height() * 10 / 100);
    const QPoint to(viewer->width() * 85 / 100, viewer->height() * 40 / 100);
    const KuPoint<double> start = viewer->mapWindowToImage(from, 1);
    const KuPoint<double> end = viewer->mapWindowToImage(to, 1);
    ASSERT_GE(start.x(), 0.0);
    ASSERT_GE(end.x(), 0.0);
    const int x0 = int(start.x());
    const int y0 = int(start.y());
    const int width = int(end.x() + 1.0) - x0;
    const int height = int(end.y() + 1.0) - y0;
    ASSERT_GT(width, 100);
    ASSERT_GT(height, 60);
    ASSERT_NO_FATAL_FAILURE(mark(from, to, GetParam().entry));

    // The viewer shows images of the region's size (within the colour border and the steps the
    // camera's region takes).
    ASSERT_TRUE(runUntil([&] {
        const KipImageFormat& f = current().viewer->getcrFormat();
        return std::abs(int(f.getWidth()) - width) <= 8 && std::abs(int(f.getHeight()) - height) <= 8;
    }, 60000)) << "the viewer shows " << current().viewer->getcrFormat().getWidth() << "x"
               << current().viewer->getcrFormat().getHeight() << " for a region of " << width << "x" << height;
    ASSERT_TRUE(moreFrames(3));
    const Picture part = shown();

    // Its picture is the marked part of the whole picture, within a few pixels.
    double best = std::numeric_limits<double>::max();
    KuPoint<int> where;
    for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
            if (const double d = difference(part, whole, x0 + dx, y0 + dy); d < best) {
                best = d;
                where = KuPoint<int>(x0 + dx, y0 + dy);
            }
    EXPECT_LT(best, 4.0) << "marked at (" << x0 << ", " << y0 << ") " << width << "x" << height
                         << ", best match at (" << where.x() << ", " << where.y() << ")";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, ZelBriskoRoiScene,
    ::testing::Values(Kind{"Fx2Camera", 0x0B12, "set as User ROI"}, Kind{"FpgaCamera", 0xFC12, "set as User ROI"},
                      Kind{"FourPortBoard", 0xFC00, "set as User ROI"},
                      Kind{"EthernetCamera", 0, "set as Region of interest"}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// The colour patches of the scene (red, green, blue, yellow, cyan, magenta across the width, a band
// from a quarter of the height down; the grey card covers their lower part in the middle), as the
// channels each lifts: blue, green, red bits.
constexpr uint32_t kPatchChannels[6] = {4, 2, 1, 6, 3, 5};

// The mean blue, green and red of the middle of patch i's upper strip in the picture, whose
// (0, 0) lies at `at` of a whole picture of wholeWidth x wholeHeight (a region's picture lies at
// its marked corner); empty when the strip is not in the picture with a margin.
std::optional<std::array<double, 3>> patchMean(const Picture& p, uint32_t i, uint32_t wholeWidth, uint32_t wholeHeight,
                                               const KuPoint<int>& at = KuPoint<int>(0, 0))
{
    const int x0 = int(wholeWidth * (6 * i + 2) / 36) - at.x();
    const int x1 = int(wholeWidth * (6 * i + 4) / 36) - at.x();
    const int y0 = int(wholeHeight * 27 / 100) - at.y();
    const int y1 = int(wholeHeight * 30 / 100) - at.y();
    constexpr int kMargin = 6;
    if (x0 < kMargin || y0 < kMargin || x1 + kMargin > int(p.width) || y1 + kMargin > int(p.height))
        return std::nullopt;
    std::array<double, 3> sum{};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c)
                sum[size_t(c)] += p.at(uint32_t(x), uint32_t(y))[c];
    for (double& v : sum)
        v /= double((x1 - x0) * (y1 - y0));
    return sum;
}

std::string printed(const std::array<double, 3>& bgr)
{
    return "(b " + std::to_string(int(bgr[0])) + ", g " + std::to_string(int(bgr[1])) + ", r " +
           std::to_string(int(bgr[2])) + ")";
}

// Where a region's corner is marked: at an odd column, an odd row, or both, each on the picture as
// the viewer shows it; or the whole picture.
enum class eCorner { ODD_X, ODD_Y, ODD_XY, WHOLE };

struct ColourCase
{
    const char* name;
    uint16_t product;
    eCorner corner;
};

class ZelBriskoRoiColours : public RoiViewer, public ::testing::WithParamInterface<ColourCase>
{
protected:
    // A window position near the fraction (fx, fy) of the viewer whose picture pixel has the
    // column and row parity asked for.
    QPoint near(double fx, double fy, int columnParity, int rowParity)
    {
        Kqtg2dViewer* viewer = current().viewer;
        const QPoint centre(int(viewer->width() * fx), int(viewer->height() * fy));
        for (int d = 0; d < 8; ++d)
            for (int dy = -d; dy <= d; ++dy)
                for (int dx = -d; dx <= d; ++dx) {
                    const QPoint at = centre + QPoint(dx, dy);
                    const KuPoint<double> image = viewer->mapWindowToImage(at, 1);
                    if (image.x() >= 0.0 && image.y() >= 0.0 && (int(image.x()) & 1) == columnParity &&
                        (int(image.y()) & 1) == rowParity)
                        return at;
                }
        ADD_FAILURE() << "no picture pixel of parity " << columnParity << ", " << rowParity << " near " << fx << ", "
                      << fy;
        return centre;
    }
};

TEST_P(ZelBriskoRoiColours, ARegionShowsTheColourPatchesInTheirColours)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUsb(GetParam().product)));
    KgrbBase& grabber = *window->getDevice()->getGrabber();
    const auto isBayer = [](const KipImageFormat& f) {
        return (uint32_t(f.getColorFormat()) & (kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS)) != 0;
    };
    const auto isTenBit = [](const KipImageFormat& f) {
        return (uint32_t(f.getColorFormat()) & kip::BAYER_10_FORMATS) != 0;
    };

    // The whole picture of each colour depth (the first full-size Bayer format of the depth, the
    // 8-bit one last, as the camera opened); each shows each patch in its colour, its channels well
    // above the others.
    std::array<std::array<std::array<double, 3>, 6>, 2> expected{};
    Picture whole;
    for (const bool tenBit : {true, false}) {
        const std::vector<KipImageFormat> formats = grabber.getcrFormatList(0);
        const auto full = std::find_if(formats.begin(), formats.end(), [&](const KipImageFormat& f) {
            return isBayer(f) && isTenBit(f) == tenBit && !(f.getModifier() & (kip::USER_ROI | kip::SUBSAMPLED));
        });
        ASSERT_NE(full, formats.end()) << (tenBit ? "10" : "8") << "-bit";
        ASSERT_NO_FATAL_FAILURE(choose(uint32_t(full - formats.begin())));
        SCOPED_TRACE(full->getDescription());
        whole = shown();
        ASSERT_GT(whole.width, 100u);
        for (uint32_t i = 0; i < 6; ++i) {
            const std::optional<std::array<double, 3>> m = patchMean(whole, i, whole.width, whole.height);
            ASSERT_TRUE(m.has_value()) << "patch " << i;
            expected[tenBit][i] = *m;
            double lit = 255.0, dark = 0.0;
            for (uint32_t c = 0; c < 3; ++c) {
                if (kPatchChannels[i] >> c & 1)
                    lit = std::min(lit, (*m)[c]);
                else
                    dark = std::max(dark, (*m)[c]);
            }
            EXPECT_GT(lit - dark, 40.0) << "patch " << i << " of the whole picture " << printed(*m);
        }
    }

    // The region: from its corner, at the parity of the case, across the patches' band, or the
    // whole picture.
    const eCorner corner = GetParam().corner;
    QPoint from, to;
    if (corner == eCorner::WHOLE) {
        from = QPoint(0, 0);
        to = QPoint(current().viewer->width() - 1, current().viewer->height() - 1);
    } else {
        from = near(0.03, 0.2, corner != eCorner::ODD_Y, corner != eCorner::ODD_X);
        to = near(0.97, 0.45, 0, 0);
    }
    const KuPoint<double> start = current().viewer->mapWindowToImage(from, 1);
    const KuPoint<int> at(int(start.x()), int(start.y()));
    ASSERT_NO_FATAL_FAILURE(mark(from, to, "set as User ROI"));

    // Every user ROI format of the region that the viewer shows in colour (the 8- and 10-bit
    // Bayer ones), chosen as the source format: each patch in the region has its colour in the
    // whole picture of its depth.
    const std::vector<KipImageFormat> formats = grabber.getcrFormatList(0);
    uint32_t checked = 0;
    for (size_t f = 0; f < formats.size(); ++f) {
        const KipImageFormat& format = formats[f];
        if (!(format.getModifier() & kip::USER_ROI) || (format.getModifier() & kip::SUBSAMPLED) || !isBayer(format))
            continue;
        SCOPED_TRACE(format.getDescription());
        ASSERT_NO_FATAL_FAILURE(choose(uint32_t(f)));
        const Picture part = shown();
        uint32_t patches = 0;
        for (uint32_t i = 0; i < 6; ++i) {
            const std::optional<std::array<double, 3>> m = patchMean(part, i, whole.width, whole.height, at);
            if (!m)
                continue;
            ++patches;
            const std::array<double, 3>& wanted = expected[isTenBit(format)][i];
            for (uint32_t c = 0; c < 3; ++c)
                EXPECT_NEAR((*m)[c], wanted[c], 10.0) << "patch " << i << ": " << printed(*m) << " in the region at ("
                                                      << at.x() << ", " << at.y() << "), " << printed(wanted)
                                                      << " in the whole picture";
        }
        EXPECT_GE(patches, corner == eCorner::WHOLE ? 6u : 4u) << part.width << "x" << part.height;
        ++checked;
    }
    EXPECT_GE(checked, 2u);
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, ZelBriskoRoiColours,
    ::testing::Values(ColourCase{"Fx2CameraOddColumn", 0x0C12, eCorner::ODD_X},
                      ColourCase{"Fx2CameraOddRow", 0x0C12, eCorner::ODD_Y},
                      ColourCase{"Fx2CameraOddCorner", 0x0C12, eCorner::ODD_XY},
                      ColourCase{"Fx2CameraWhole", 0x0C12, eCorner::WHOLE},
                      ColourCase{"FpgaCameraOddColumn", 0xFC12, eCorner::ODD_X},
                      ColourCase{"FpgaCameraOddRow", 0xFC12, eCorner::ODD_Y},
                      ColourCase{"FpgaCameraOddCorner", 0xFC12, eCorner::ODD_XY},
                      ColourCase{"FpgaCameraWhole", 0xFC12, eCorner::WHOLE}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// The FPGA camera's colour MT9V022 has an array of 754 x 482 pixels, all of which its user region
// covers as the camera opens: that region's Bayer picture reads all of them, so its last column
// and row are pixels of their own, not copies of their neighbours (neighbours in a Bayer picture
// lie under filters of other colours; with a sensor whose channels answer unlike, they differ
// even where the scene is the same from row to row, as in the strip at its bottom).
class ZelBriskoFpgaArray : public RoiViewer
{
protected:
    KhwDeviceKey plugUnlikeChannels()
    {
        sim::CameraSpec spec = sim::SimUsbBus::productSpec(0xFC12);
        spec.channelResponse = {0.85, 1.0, 0.9};
        if (!bus)
            bus = std::make_unique<sim::SimUsbBus>();
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {spec.productId});
        return bus->keyOf(bus->plugFpgaCamera(spec));
    }
};

TEST_F(ZelBriskoFpgaArray, TheWholeArrayRegionReadsItsLastColumnAndRow)
{
    const apptest::BoxAnswer answer;
    ASSERT_NO_FATAL_FAILURE(openAndGrab(plugUnlikeChannels()));
    const std::vector<KipImageFormat> formats = window->getDevice()->getGrabber()->getcrFormatList(0);
    const auto region = std::find_if(formats.begin(), formats.end(), [](const KipImageFormat& f) {
        return (uint32_t(f.getColorFormat()) & kip::BAYER_8_FORMATS) != 0 && (f.getModifier() & kip::USER_ROI) &&
               !(f.getModifier() & kip::SUBSAMPLED);
    });
    ASSERT_NE(region, formats.end());
    ASSERT_EQ(region->getSize(), KuSize<int>(754, 482));
    ASSERT_NO_FATAL_FAILURE(choose(uint32_t(region - formats.begin())));
    const KipImage& raw = current().lastImage;
    ASSERT_EQ(raw.getFormat().getSize(), KuSize<int>(754, 482));
    const uint8_t* data = raw.getDataBuffer().getConstPtr();
    const auto pixel = [&](uint32_t x, uint32_t y) { return data[size_t(y) * raw.getPitch() + x]; };
    uint32_t sameColumns = 0, sameRows = 0;
    for (uint32_t y = 0; y < 482; ++y)
        sameColumns += pixel(752, y) == pixel(753, y);
    for (uint32_t x = 0; x < 754; ++x)
        sameRows += pixel(x, 480) == pixel(x, 481);
    EXPECT_LT(sameColumns, 482u / 2) << "the last column repeats the one before it";
    EXPECT_LT(sameRows, 754u / 2) << "the last row repeats the one before it";
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

} // namespace
