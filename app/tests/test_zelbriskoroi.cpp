// The viewers' menu of regions of interest: the rectangle dragged from a chosen pixel, which viewer
// offers the menu, its entries by configuration and service mode, and creating the user ROI.
#include "app/tests/zelbriskodevicefixture.h"
#include "display/qt/kqtg2dscrollviewer.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/log/tests/logcapture.h"
#include "grabber/kgrbproperty.h"

#include <QAbstractButton>
#include <QAction>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using apptest::DeviceFixture;
using Property = sim::EthCameraServer::Property;

using namespace apptest::wire;

TEST(ZelBriskoRoiRect, DraggedFromTheOriginToThePointer)
{
    const KipImageFormat gray(kip::GRAY_8_BYTE, 0, KuSize<int>(64, 48));
    const KipImageFormat mirrored(kip::GRAY_8_BYTE, kip::HORIZONTAL_MIRRORED, KuSize<int>(64, 48));
    const KipImageFormat larger(kip::GRAY_8_BYTE, 0, KuSize<int>(66, 50));
    struct Case
    {
        const char* name;
        KipImageFormat displayed, source;
        KuPoint<double> pointer;
        KuRect<int> rect;
    };
    const KuPoint<int> origin(10, 20);
    const Case cases[] = {
        {"up and left", gray, gray, {5.5, 8.2}, {5, 8, 6, 13}},
        {"down and right", gray, gray, {15.3, 30.7}, {10, 20, 6, 11}},
        {"the origin pixel", gray, gray, {10.9, 20.0}, {10, 20, 1, 1}},
        {"left of the origin, same row", gray, gray, {9.0, 20.5}, {9, 20, 2, 1}},
        {"outside the image", gray, gray, {-1.0, 30.0}, {0, 0, 0, 0}},
        {"above the image", gray, gray, {15.0, -1.0}, {0, 0, 0, 0}},
        {"no displayed image", KipImageFormat(), gray, {15.3, 30.7}, {0, 0, 0, 0}},
        {"no source image", gray, KipImageFormat(), {15.3, 30.7}, {0, 0, 0, 0}},
        // The source is mirrored against the display: x counts from the other side.
        {"mirrored source", gray, mirrored, {15.3, 30.7}, {48, 20, 6, 11}},
        // The converter cut a border: the source rectangle grows by it.
        {"larger source", gray, larger, {15.3, 30.7}, {10, 20, 8, 13}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(computeRoiRect(c.displayed, c.source, origin, c.pointer), c.rect) << c.name;
}

TEST(ZelBriskoRoiRect, TheMarkedSidesAreThoseOfTheOriginInTheSource)
{
    const KipImageFormat gray(kip::GRAY_8_BYTE, 0, KuSize<int>(64, 48));
    const KipImageFormat both(kip::GRAY_8_BYTE, kip::HORIZONTAL_MIRRORED | kip::VERTICAL_MIRRORED, KuSize<int>(64, 48));
    const KipImageFormat rows(kip::GRAY_8_BYTE, kip::VERTICAL_MIRRORED, KuSize<int>(64, 48));
    struct Case
    {
        const char* name;
        KipImageFormat displayed, source;
        KuPoint<double> pointer;
        bool right, bottom;
    };
    const KuPoint<int> origin(10, 20);
    const Case cases[] = {
        {"down and right", gray, gray, {15.3, 30.7}, false, false},
        {"up and left", gray, gray, {5.5, 8.2}, true, true},
        {"up and right", gray, gray, {15.5, 8.2}, false, true},
        {"the origin pixel", gray, gray, {10.9, 20.0}, false, false},
        {"down and right, mirrored both ways", gray, both, {15.3, 30.7}, true, true},
        {"up and left, mirrored both ways", gray, both, {5.5, 8.2}, false, false},
        {"down and right on a mirrored display of a mirrored source", both, both, {15.3, 30.7}, false, false},
        {"down and left, rows mirrored", gray, rows, {5.5, 30.7}, true, true},
    };
    for (const Case& c : cases) {
        const tRoiMark mark = computeRoiMark(c.displayed, c.source, origin, c.pointer);
        EXPECT_EQ(mark.right, c.right) << c.name;
        EXPECT_EQ(mark.bottom, c.bottom) << c.name;
    }
}

TEST(ZelBriskoRoiRect, TheMarkedSidesStayOnTheSteps)
{
    struct Case
    {
        const char* name;
        KuRect<int> rect;
        tRoiMark mark;
        KuRect<int> aligned;
        // the colour MT9V022's: corners on even columns and rows, even widths, any height
        KuRect<int> steps = KuRect<int>(2, 2, 2, 1);
        KuRect<int> area = KuRect<int>(0, 0, 754, 482);
        KuRect<int> minimum = KuRect<int>(0, 0, 2, 1);
    };
    const Case cases[] = {
        {"on the steps", {100, 100, 300, 201}, {false, false}, {100, 100, 300, 201}},
        {"odd width: the right side gives way", {100, 100, 301, 201}, {false, false}, {100, 100, 300, 201}},
        {"odd width from the right side", {351, 179, 303, 201}, {true, true}, {352, 180, 302, 200}},
        {"even width from the right side", {352, 180, 302, 200}, {true, true}, {352, 180, 302, 200}},
        // no region on the steps ends after column 692: it ends after 693, the left side kept
        {"marked right side off the steps", {252, 280, 441, 162}, {true, true}, {252, 280, 442, 162}},
        {"odd marked column and row: one out", {61, 41, 340, 160}, {false, false}, {60, 40, 340, 161}},
        {"a single column", {100, 100, 1, 1}, {false, false}, {100, 100, 2, 1}},
        {"a single column from the right", {101, 101, 1, 1}, {true, true}, {100, 100, 2, 2}},
        // at the area's edge the marked side moves inwards
        {"the last column marked off the steps", {700, 0, 53, 10}, {true, false}, {700, 0, 52, 10},
         KuRect<int>(2, 2, 2, 1), KuRect<int>(0, 0, 753, 481)},
        // the nearest width on the steps, 3 columns out rather than 5 in
        {"steps of eight columns", {100, 100, 301, 201}, {true, false}, {97, 100, 304, 201}, KuRect<int>(1, 1, 8, 1)},
        {"no steps", {7, 9, 33, 11}, {true, false}, {7, 9, 33, 11}, KuRect<int>(0, 0, 0, 0)},
        // smaller than the smallest region: it grows away from the marked side
        {"below the smallest height", {100, 300, 300, 20}, {false, true}, {100, 256, 300, 64},
         KuRect<int>(2, 2, 2, 1), KuRect<int>(0, 0, 754, 482), KuRect<int>(0, 0, 2, 64)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(alignRoiRect(c.rect, c.steps, c.minimum, c.area, c.mark), c.aligned) << c.name;
}

// A region that must hold the marked pixel with the border its picture needs: the far side gives
// way outwards where inwards it would cut into it; a mark that holds it anyway is aligned as
// before; none where no region on the steps holds it.
TEST(ZelBriskoRoiRect, ARegionHoldsTheMarkedPixel)
{
    struct Case
    {
        const char* name;
        KuRect<int> rect;
        KuRect<int> hold;
        tRoiMark mark;
        std::optional<KuRect<int>> aligned;
        KuRect<int> area = KuRect<int>(0, 0, 754, 482);
    };
    // the colour MT9V022's steps: corners on even columns and rows, even widths, any height
    const KuRect<int> steps(2, 2, 2, 1);
    const KuRect<int> minimum(0, 0, 2, 1);
    const Case cases[] = {
        // one pixel and its border of two: three columns, which no even width holds but four
        {"one pixel at an even column", {200, 200, 3, 3}, {200, 200, 3, 3}, {false, false}, KuRect<int>(200, 200, 4, 3)},
        {"one pixel at an odd column", {201, 201, 3, 3}, {201, 201, 3, 3}, {false, false}, KuRect<int>(200, 200, 4, 4)},
        {"one pixel marked from the right", {199, 200, 3, 3}, {199, 200, 3, 3}, {true, true}, KuRect<int>(198, 200, 4, 3)},
        {"a larger mark as before", {100, 100, 301, 201}, {100, 100, 3, 3}, {false, false}, KuRect<int>(100, 100, 300, 201)},
        {"no region inside the area holds it", {751, 0, 3, 3}, {751, 0, 3, 3}, {false, false}, std::nullopt,
         KuRect<int>(0, 0, 753, 481)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(alignRoiRect(c.rect, steps, minimum, c.area, c.mark, c.hold), c.aligned) << c.name;
}

// The entry that shows a region marked on a picture of an entry: the "User ROI" copy of the entry
// it is a copy of (as the grabber says), or the nearest one.
TEST(ZelBriskoRoiFormat, TheRegionsCopyOfTheFormatItWasMarkedIn)
{
    const auto f = [](uint32_t colour, uint32_t modifier, const char* description) {
        return KipImageFormat(colour, modifier, KuSize<int>(64, 48), description);
    };
    constexpr uint32_t U = kip::USER_ROI;
    constexpr uint32_t S = kip::SUBSAMPLED;
    constexpr uint32_t R = kip::RUN_LENGTH_ENCODED;
    // as the FPGA camera's list: the copies name the Bayer order at the region's corner
    const std::vector<KipImageFormat> fpga = {
        f(kip::BAYER_BGGR_8_BYTE, 0, "Bayer8"),          f(kip::RGB_565_WORD, 0, "RGB565"),
        f(kip::BGR_3X8_BYTE, 0, "RGB24"),                f(kip::GRAY_8_BYTE, 0, "Gray8"),
        f(kip::BGR_3X8_BYTE, R, "RGB24 RLE"),            f(kip::BGR_3X8_BYTE, 0, "VGA RGB24"),
        f(kip::BAYER_GRBG_8_BYTE, U, "User ROI Bayer8"), f(kip::RGB_565_WORD, U, "User ROI RGB565"),
        f(kip::BGR_3X8_BYTE, U, "User ROI RGB24"),       f(kip::GRAY_8_BYTE, U, "User ROI Gray8"),
        f(kip::BGR_3X8_BYTE, U | R, "User ROI RGB24 RLE"), f(kip::BGR_3X8_BYTE, S, "RGB24 Sub1/4"),
        f(kip::BGR_3X8_BYTE, U | S, "User ROI RGB24 Sub1/4"), f(kip::GRAY_8_BYTE, S, "Gray8 Bin1/4 (QVGA)"),
    };
    // the entries the copies were made of, as the FPGA camera's grabber says them
    const std::vector<int32_t> fpgaOrigins = {-1, -1, -1, -1, -1, 2, 0, 1, 2, 3, 4, -1, 11, -1};
    // as the FX2 camera's: the copies' descriptions name the region's size
    const std::vector<KipImageFormat> fx2 = {
        f(kip::BAYER_BGGR_8_BYTE, 0x80, "Full Size"),         f(kip::BAYER_BGGR_10_WORD, 0x2000, "Full Size (10bit)"),
        f(kip::BAYER_BGGR_8_BYTE, 0x80 | U, "User ROI (300x200)"),
        f(kip::BAYER_BGGR_10_WORD, 0x2000 | U, "User ROI (300x200,10bit)"),
        f(kip::BAYER_BGGR_8_BYTE, 0x80 | S, "Sub1/4 (QVGA)"),
    };
    const std::vector<int32_t> fx2Origins = {-1, -1, 0, 1, -1};
    // and an RGB24 entry of its own, of which no copy is made
    std::vector<KipImageFormat> fx2Rgb = fx2;
    fx2Rgb.push_back(f(kip::BGR_3X8_BYTE, 0, "RGB24"));
    std::vector<int32_t> fx2RgbOrigins = fx2Origins;
    fx2RgbOrigins.push_back(-1);
    // without a user region entry
    const std::vector<KipImageFormat> fx2Full(fx2.begin(), fx2.begin() + 2);
    const std::vector<int32_t> fx2FullOrigins(fx2Origins.begin(), fx2Origins.begin() + 2);
    struct Case
    {
        const char* name;
        const std::vector<KipImageFormat>* list;
        const std::vector<int32_t>* origins;
        uint32_t drawn;
        int index;
    };
    const Case cases[] = {
        {"RGB24", &fpga, &fpgaOrigins, 2, 8},
        {"its VGA entry", &fpga, &fpgaOrigins, 5, 8},
        {"a region marked in a region", &fpga, &fpgaOrigins, 8, 8},
        {"run-length encoded", &fpga, &fpgaOrigins, 4, 10},
        {"Bayer, of another order at the region's corner", &fpga, &fpgaOrigins, 0, 6},
        {"subsampled", &fpga, &fpgaOrigins, 11, 12},
        // no copy of a binning format: the same colour format at full resolution
        {"binned", &fpga, &fpgaOrigins, 13, 9},
        {"10 bits, a region marked in a region", &fx2, &fx2Origins, 3, 3},
        {"10 bits", &fx2, &fx2Origins, 1, 3},
        {"8 bits", &fx2, &fx2Origins, 0, 2},
        {"no subsampled copy", &fx2, &fx2Origins, 4, 2},
        {"no copy of the colour format: the first", &fx2Rgb, &fx2RgbOrigins, 5, 2},
        {"no user region entry", &fx2Full, &fx2FullOrigins, 0, -1},
        {"no such entry", &fpga, &fpgaOrigins, 14, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(userRoiFormatIndex(*c.list, *c.origins, c.drawn), c.index) << c.name;

    // The copies are found by what the grabber says, not by their descriptions: with the
    // descriptions of the RGB24 and Gray8 copies swapped, RGB24 still takes its own copy.
    std::vector<KipImageFormat> misnamed = fpga;
    misnamed[8] = f(kip::BGR_3X8_BYTE, U, "User ROI Gray8");
    misnamed[9] = f(kip::GRAY_8_BYTE, U, "User ROI RGB24");
    EXPECT_EQ(userRoiFormatIndex(misnamed, fpgaOrigins, 2), 8) << "misnamed copies";
    EXPECT_EQ(userRoiFormatIndex(misnamed, fpgaOrigins, 3), 9) << "misnamed copies";
}

class ZelBriskoRoi : public DeviceFixture
{
protected:
    void SetUp() override
    {
        zeltest::globalTestLogPath();
        DeviceFixture::SetUp();
    }
    // A camera with two ports, the port selection, the given configuration, the camera's ROI
    // (0x1041) and the user ROI (0x3010); it grabs until the first port's viewer shows an image.
    void open(uint32_t config = PROPID_GRAB_CONFIG_USER_DEFAULTS, uint32_t mode = 0)
    {
        std::vector<Property> properties = sim::EthCameraServer::defaultProperties();
        properties.push_back({0x3090, T_ENUM, true, "PROPID_GRAB_SENSOR_PROPS_SELECT_E", "Sensor Property Selector",
                              words({0x30900001}), words({0x30900001}), words({0x30900001}), words({0x30900002}), {}});
        properties.push_back({0x30900001, T_INT, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_1", "Port #1", words({1}), {}, {}, {}, {}});
        properties.push_back({0x30900002, T_INT, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_2", "Port #2", words({2}), {}, {}, {}, {}});
        const std::vector<Property> configurations = enumSetting(0x3006, "PROPID_GRAB_CONFIG_E", config, 3);
        properties.insert(properties.end(), configurations.begin(), configurations.end());
        properties.push_back({0x3010, T_RECT, true, "PROPID_GRAB_USER_ROI_RECT_I", "User ROI", words({0, 0, 64, 48}),
                              words({0, 0, 64, 48}), words({0, 0, 1, 1}), words({0, 0, 64, 48}), {}});
        server.setProperties(properties);
        auto model = grbtest::EthGrabFixture::defaultModel();
        model.formats.push_back({kip::GRAY_8_BYTE, kip::USER_ROI, 32, 24, "Roi", 32, 32 * 24});
        startServer(2, model);
        makeWindow(mode);
        window->openDevice(apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr);
        ASSERT_EQ(window->getViewers().size(), 2u);
        // The camera sends the images of its first port only.
        child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
        ASSERT_TRUE(runUntil([&] { return window->getViewers()[0].viewer->isImageShown(); }));
        // The first port is the current one. Without a window manager the second viewer's window
        // takes the focus whenever a menu closes: it stays hidden.
        window->getViewers()[1].window->hide();
        emit viewer(0)->signalFocusIn(viewer(0));
        ASSERT_TRUE(runUntil([&] { return window->getCurrentSensorIndex() == int(window->getViewers()[0].sensorIndex); }));
    }
    Kqtg2dViewer* viewer(size_t r) { return window->getViewers().at(r).viewer; }
    // A right click at a window position of the viewer; the texts of the menu's own entries.
    std::vector<std::string> rightClick(Kqtg2dViewer* target, const QPoint& position)
    {
        emit target->signalMouseClickedRight(target, position);
        std::vector<std::string> texts;
        if (QMenu* menu = window->getViewerMenu()) {
            const QList<QAction*> own = window->getViewers()[0].window->getScrollViewer()->getActions();
            for (QAction* action : menu->actions())
                if (!action->isSeparator() && !own.contains(action))
                    texts.push_back(action->text().toStdString());
        }
        return texts;
    }
    // Triggers the entry of the menu shown last.
    void choose(const std::string& text)
    {
        QMenu* menu = window->getViewerMenu();
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions()) {
            if (action->text().toStdString() == text) {
                action->trigger();
                return;
            }
        }
        FAIL() << "no entry \"" << text << "\"";
    }
};

// Only the current port's viewer offers the menu, and only while it shows an image.
TEST_F(ZelBriskoRoi, RightClicksWithoutAMenu)
{
    open();
    ASSERT_EQ(window->getCurrentSensorIndex(), int(window->getViewers()[0].sensorIndex));
    ASSERT_FALSE(rightClick(viewer(0), QPoint(5, 5)).empty());
    EXPECT_NE(window->getViewerMenu(), nullptr);
    // The second port becomes the current one: its viewer has no image, the first is not current.
    emit viewer(1)->signalFocusIn(viewer(1));
    ASSERT_TRUE(runUntil([&] { return window->getCurrentSensorIndex() == int(window->getViewers()[1].sensorIndex); }));
    ASSERT_FALSE(viewer(1)->isImageShown());
    EXPECT_TRUE(rightClick(viewer(1), QPoint(5, 5)).empty());
    EXPECT_EQ(window->getViewerMenu(), nullptr);
    ASSERT_TRUE(viewer(0)->isImageShown());
    EXPECT_TRUE(rightClick(viewer(0), QPoint(5, 5)).empty());
    EXPECT_EQ(window->getViewerMenu(), nullptr);
    // Back on the first port the menu is there again.
    emit viewer(0)->signalFocusIn(viewer(0));
    ASSERT_TRUE(runUntil([&] { return window->getCurrentSensorIndex() == int(window->getViewers()[0].sensorIndex); }));
    EXPECT_FALSE(rightClick(viewer(0), QPoint(5, 5)).empty());
}

// Which entries the menu offers: every ROI can be shown; a ROI can be reset and created only where
// the configuration may be edited (not the factory defaults outside service mode).
struct EntriesCase
{
    const char* name;
    uint32_t config;
    uint32_t mode;
    bool editable;
};

class ZelBriskoRoiEntries : public ZelBriskoRoi, public ::testing::WithParamInterface<EntriesCase>
{
};

TEST_P(ZelBriskoRoiEntries, ByConfiguration)
{
    const EntriesCase& c = GetParam();
    open(c.config, c.mode);
    std::vector<std::string> expected = {"show Region of interest", "show User ROI"};
    if (c.editable)
        expected.push_back("create ROI from here...");
    EXPECT_EQ(rightClick(viewer(0), QPoint(5, 5)), expected);
    ASSERT_NO_FATAL_FAILURE(choose("show User ROI"));
    EXPECT_EQ(window->getShownRoiId(), PROPID_GRAB_USER_ROI_RECT_I);
    expected = {"hide ROI", "show Region of interest"};
    if (c.editable) {
        expected.insert(expected.begin(), "reset ROI to default value [0,0,64,48]");
        expected.push_back("create ROI from here...");
    }
    EXPECT_EQ(rightClick(viewer(0), QPoint(5, 5)), expected);
    ASSERT_NO_FATAL_FAILURE(choose("hide ROI"));
    EXPECT_EQ(window->getShownRoiId(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, ZelBriskoRoiEntries,
    ::testing::Values(EntriesCase{"UserDefaults", PROPID_GRAB_CONFIG_USER_DEFAULTS, 0, true},
                      EntriesCase{"FactoryDefaults", PROPID_GRAB_CONFIG_FACTORY_DEFAULTS, 0, false},
                      EntriesCase{"FactoryDefaultsInServiceMode", PROPID_GRAB_CONFIG_FACTORY_DEFAULTS, ZelBrisko::MODE_SERVICE, true}),
    [](const ::testing::TestParamInfo<EntriesCase>& info) { return std::string(info.param.name); });

// Creating the user ROI: the origin is where the menu was requested, the rectangle reaches the
// pixel of the second request; writing it selects the first format cut by the user ROI, resizes
// the viewer and shows the ROI.
TEST_F(ZelBriskoRoi, CreatingTheUserRoi)
{
    open();
    Kqtg2dViewer* current = viewer(0);
    // on the picture, which a window wider than it (its status bar's fields) shows in its middle
    const QPoint picture(-current->getDisplayOffset().x(), -current->getDisplayOffset().y());
    const QPoint from = picture + QPoint(12, 9);
    const QPoint to = picture + QPoint(40, 30);
    const KuPoint<double> start = current->mapWindowToImage(from, 1);
    const KuPoint<double> end = current->mapWindowToImage(to, 1);
    ASSERT_GE(start.x(), 0.0);
    ASSERT_GE(end.x(), 0.0);
    rightClick(current, from);
    ASSERT_NO_FATAL_FAILURE(choose("create ROI from here..."));
    const KuPoint<int> origin(int(start.x()), int(start.y()));
    EXPECT_EQ(window->getRoiOrigin(), origin);
    EXPECT_EQ(window->getShownRoiId(), 0u);

    // Outside the image there is nothing to set.
    EXPECT_TRUE(rightClick(current, QPoint(-40, -40)).empty());
    EXPECT_EQ(rightClick(current, to), (std::vector<std::string>{"set as Region of interest", "set as User ROI", "cancel"}));
    const KuRect<int> expected = computeRoiRect(*current, origin, end);
    ASSERT_GT(expected.width(), 1);
    ASSERT_NO_FATAL_FAILURE(choose("set as User ROI"));
    EXPECT_EQ(window->getDevice()->getValue<PROPID_GRAB_USER_ROI_RECT_I>(), expected);
    EXPECT_EQ(window->getGrabber()->getFormatIndex(0), 2);
    EXPECT_EQ(window->getRoiOrigin(), KuPoint<int>(-1, -1));
    EXPECT_EQ(window->getShownRoiId(), PROPID_GRAB_USER_ROI_RECT_I);
    ASSERT_TRUE(runUntil([&] {
        return server.getPropertyValue(0x3010)
               == words({uint32_t(expected.x()), uint32_t(expected.y()), uint32_t(expected.width()),
                         uint32_t(expected.height())});
    }));
    // The viewer was sized for the user ROI's format.
    ASSERT_TRUE(runUntil([&] { return current->getcrSourceFormat().getWidth() == 32u; }));
    EXPECT_EQ(window->getViewers()[0].window->getScrollViewer()->getBaseSize(), KuSize<int>(32, 24));
    EXPECT_TRUE(window->getGuiErrorText().empty());
}

// A ROI that became read-only while its menu was open is not written: a warning, and creating ends.
TEST_F(ZelBriskoRoi, AReadOnlyRoiIsNotWritten)
{
    open();
    const zeltest::LogCapture log(KULOG_WARNING);
    rightClick(viewer(0), QPoint(12, 9));
    ASSERT_NO_FATAL_FAILURE(choose("create ROI from here..."));
    rightClick(viewer(0), QPoint(40, 30));
    server.sendPropertyAttrib(0x3010, T_RECT, 0, A_WRITEMASK, words({0}));
    ASSERT_TRUE(runUntil([&] { return !window->getDevice()->isPropertyWritable(PROPID_GRAB_USER_ROI_RECT_I); }));
    const uint32_t sets = server.getModelCounters().propertySets.load();
    ASSERT_NO_FATAL_FAILURE(choose("set as User ROI"));
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "W ZelBrisko::slotViewerMenuActionTriggered cannot set ROI (id 0x3010)"),
              lines.end());
    EXPECT_EQ(server.getModelCounters().propertySets.load(), sets);
    EXPECT_EQ(window->getRoiOrigin(), KuPoint<int>(-1, -1));
    EXPECT_EQ(window->getGrabber()->getFormatIndex(0), 0);
}

// A drawn ROI follows its property; hiding it ends the drawing.
TEST_F(ZelBriskoRoi, TheShownRoiFollowsItsProperty)
{
    open();
    rightClick(viewer(0), QPoint(5, 5));
    ASSERT_NO_FATAL_FAILURE(choose("show User ROI"));
    // Drawing a ROI maps it into the source image, which the camera does.
    const uint32_t maps = server.getGrabberCounters().roiMaps.load();
    server.sendPropertyAttrib(0x3010, T_RECT, 0, A_VALUE, words({4, 6, 20, 10}));
    ASSERT_TRUE(runUntil([&] { return window->getDevice()->getValue<PROPID_GRAB_USER_ROI_RECT_I>() == KuRect<int>(4, 6, 20, 10); }));
    EXPECT_EQ(window->getShownRoiId(), PROPID_GRAB_USER_ROI_RECT_I);
    EXPECT_GT(server.getGrabberCounters().roiMaps.load(), maps);
    // Another ROI's change draws nothing new.
    const uint32_t mapsAfter = server.getGrabberCounters().roiMaps.load();
    server.sendPropertyAttrib(0x1041, T_RECT, 0, A_VALUE, words({1, 1, 8, 8}));
    ASSERT_TRUE(runUntil([&] { return window->getDevice()->getValue<PROPID_CAM_ROI_RECT_I>() == KuRect<int>(1, 1, 8, 8); }));
    EXPECT_EQ(server.getGrabberCounters().roiMaps.load(), mapsAfter);
    // Reset to its default from the menu.
    rightClick(viewer(0), QPoint(5, 5));
    ASSERT_NO_FATAL_FAILURE(choose("reset ROI to default value [0,0,64,48]"));
    ASSERT_TRUE(runUntil([&] { return server.getPropertyValue(0x3010) == words({0, 0, 64, 48}); }));
    // Selecting another port ends the drawing.
    emit viewer(1)->signalFocusIn(viewer(1));
    ASSERT_TRUE(runUntil([&] { return window->getCurrentSensorIndex() == int(window->getViewers()[1].sensorIndex); }));
    EXPECT_EQ(window->getShownRoiId(), 0u);
}

} // namespace
