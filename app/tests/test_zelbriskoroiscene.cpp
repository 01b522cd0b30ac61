// A region of interest marked on the viewer shows the part of the scene that was marked: the user's
// way from the viewer menu ("create ROI from here...", "set as ...") through the rectangle's mapping
// into the source image and the property, to the picture the viewer then shows, on every kind of
// simulated camera (the FX2 camera, the FPGA cameras whose formats are read out mirrored both ways,
// the Ethernet camera whose sensor region changes the image it sends).
#include "app/tests/zelbriskodevicefixture.h"
#include "image/kipimageconverter.h"
#include "sim/simusbbus.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

struct Kind
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
    const char* entry; // the menu entry that writes the region
};

// An upright picture as the viewer shows it: 8-bit blue, green, red per pixel.
struct Picture
{
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgr;
    const uint8_t* at(uint32_t x, uint32_t y) const { return bgr.data() + (size_t(y) * width + x) * 3; }
};

class ZelBriskoRoiScene : public apptest::UsbDeviceFixture, public ::testing::WithParamInterface<Kind>
{
protected:
    // The camera of the kind, showing the scene, as scripts/run and zelethcamsim make them.
    KhwDeviceKey plug(uint16_t product)
    {
        if (!product) {
            auto model = grbtest::EthGrabFixture::defaultModel();
            model.image = sim::EthCameraServer::eImage::SCENE;
            model.formats = {{kip::GRAY_8_BYTE, 0, 752, 480, "Mono8", 752, 752 * 480}};
            server.setProperties(sim::EthCameraServer::defaultProperties());
            startServer(1, model);
            return apptest::serverKey(server);
        }
        return plugUsb(product);
    }
    const ZelBrisko::tViewer& current() const
    {
        for (const ZelBrisko::tViewer& v : window->getViewers())
            if (int(v.sensorIndex) == window->getCurrentSensorIndex())
                return v;
        return window->getViewers().front();
    }
    // The current viewer's last image as it shows it (its display's size, upright).
    Picture shown()
    {
        const ZelBrisko::tViewer& v = current();
        const KipImageFormat& displayed = v.viewer->getcrFormat();
        const KipImageFormat target(kip::BGR_3X8_BYTE, 0, KuSize<int>(int(displayed.getWidth()), int(displayed.getHeight())));
        const KipImage image = KipImageConverter::convertToNewImage(v.lastImage, target);
        Picture p;
        p.width = image.getFormat().getWidth();
        p.height = image.getFormat().getHeight();
        p.bgr.resize(size_t(p.width) * p.height * 3);
        for (uint32_t y = 0; y < p.height; ++y)
            std::memcpy(p.bgr.data() + size_t(y) * p.width * 3,
                        image.getDataBuffer().getConstPtr() + size_t(y) * image.getPitch(), size_t(p.width) * 3);
        return p;
    }
    // Waits for `frames` more images in the current viewer.
    bool moreFrames(uint32_t frames)
    {
        const uint32_t start = current().frameCounter;
        return runUntil([&] { return current().frameCounter >= start + frames; }, 60000);
    }
    // A right click at the viewer's window position, then the entry of its menu.
    void menu(const QPoint& position, const std::string& text)
    {
        Kqtg2dViewer* viewer = current().viewer;
        emit viewer->signalMouseClickedRight(viewer, position);
        QMenu* shownMenu = window->getViewerMenu();
        ASSERT_NE(shownMenu, nullptr);
        for (QAction* action : shownMenu->actions()) {
            if (action->text().toStdString() == text) {
                action->trigger();
                return;
            }
        }
        FAIL() << "no entry \"" << text << "\"";
    }
};

// The mean difference per channel of the part against the whole at (x0, y0); the largest double
// when the part does not fit there.
double difference(const Picture& part, const Picture& whole, int x0, int y0)
{
    if (x0 < 0 || y0 < 0 || uint32_t(x0) + part.width > whole.width || uint32_t(y0) + part.height > whole.height)
        return std::numeric_limits<double>::max();
    uint64_t sum = 0;
    for (uint32_t y = 0; y < part.height; ++y) {
        const uint8_t* a = part.at(0, y);
        const uint8_t* b = whole.at(uint32_t(x0), uint32_t(y0) + y);
        for (uint32_t i = 0; i < part.width * 3; ++i)
            sum += uint32_t(std::abs(int(a[i]) - int(b[i])));
    }
    return double(sum) / double(size_t(part.width) * part.height * 3);
}

TEST_P(ZelBriskoRoiScene, TheViewerShowsThePartOfTheSceneThatWasMarked)
{
    const KhwDeviceKey key = plug(GetParam().product);
    ASSERT_NE(key.getKeyData(), nullptr);
    makeWindow();
    const apptest::BoxAnswer answer;
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return current().frameCounter >= 2 && current().viewer->isImageShown(); }, 60000));
    // Without a window manager other viewers take the focus when a menu closes: they stay hidden.
    for (const ZelBrisko::tViewer& v : window->getViewers())
        if (&v != &current())
            v.window->hide();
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
    ASSERT_NO_FATAL_FAILURE(menu(from, "create ROI from here..."));
    ASSERT_NO_FATAL_FAILURE(menu(to, GetParam().entry));
    EXPECT_TRUE(window->getGuiErrorText().empty()) << window->getGuiErrorText();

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

} // namespace
