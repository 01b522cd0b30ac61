#pragma once
// The window over a simulated camera that shows the scene, and the user's ways on its viewer: the
// viewer menu's entries at a window position, the source format chosen as the user does, regions
// marked from one position to another, and the picture the viewer shows.

#include "app/tests/zelbriskodevicefixture.h"
#include "image/kipimageconverter.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QMenu>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

// An upright picture as the viewer shows it: 8-bit blue, green, red per pixel.
struct Picture
{
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgr;
    const uint8_t* at(uint32_t x, uint32_t y) const { return bgr.data() + (size_t(y) * width + x) * 3; }
};

// The window over a camera that shows the scene, and the user's ways on its viewer.
class RoiViewer : public apptest::UsbDeviceFixture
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
    // A right click at the viewer's window position, then the entry of its menu (with `prefix`: the
    // entry that begins with the text, as "reset ROI to default value" and the default it prints).
    void menu(const QPoint& position, const std::string& text, bool prefix = false)
    {
        Kqtg2dViewer* viewer = current().viewer;
        emit viewer->signalMouseClickedRight(viewer, position);
        QMenu* shownMenu = window->getViewerMenu();
        ASSERT_NE(shownMenu, nullptr);
        for (QAction* action : shownMenu->actions()) {
            const std::string entry = action->text().toStdString();
            if (prefix ? entry.rfind(text, 0) == 0 : entry == text) {
                action->trigger();
                return;
            }
        }
        FAIL() << "no entry " << (prefix ? "beginning with " : "") << "\"" << text << "\"";
    }
    // The source format of that description chosen in the format box, as the user does, and a
    // few of its images shown.
    void chooseInBox(const std::string& description)
    {
        auto* box = child<QComboBox>("mp_ComboBox_image_format");
        ASSERT_NE(box, nullptr);
        const int row = box->findText(QString::fromStdString(description));
        ASSERT_GE(row, 0) << "no \"" << description << "\" in the format box";
        box->setCurrentIndex(row);
        emit box->activated(row);
        KgrbBase& grabber = *window->getDevice()->getGrabber();
        const int32_t port = int32_t(grabber.getPipelineIndex(current().sensorIndex));
        ASSERT_TRUE(runUntil([&] {
            const int32_t index = grabber.getFormatIndex(port);
            const std::vector<KipImageFormat>& list = grabber.getcrFormatList(port);
            if (index < 0 || size_t(index) >= list.size() || list[size_t(index)].getDescription() != description)
                return false;
            const KipImageFormat& shownFormat = current().viewer->getcrSourceFormat();
            return shownFormat.getWidth() == list[size_t(index)].getWidth() &&
                   shownFormat.getHeight() == list[size_t(index)].getHeight();
        }, 60000)) << description << ": the viewer shows " << current().viewer->getcrSourceFormat();
        ASSERT_TRUE(moreFrames(3));
    }
    // A window position of the current viewer on the picture's pixel (x, y).
    std::optional<QPoint> onPixel(int x, int y)
    {
        Kqtg2dViewer* viewer = current().viewer;
        std::optional<int> wx, wy;
        for (int i = 0; i < viewer->width() && !wx; ++i)
            if (int(viewer->mapWindowToImage(QPoint(i, viewer->height() / 2), 1).x()) == x)
                wx = i;
        for (int i = 0; i < viewer->height() && !wy; ++i)
            if (int(viewer->mapWindowToImage(QPoint(viewer->width() / 2, i), 1).y()) == y)
                wy = i;
        if (!wx || !wy)
            return std::nullopt;
        return QPoint(*wx, *wy);
    }
    // Opens the camera in the window and grabs until the viewer shows images; the other viewers
    // stay hidden (without a window manager they take the focus when a menu closes).
    void openAndGrab(const KhwDeviceKey& key)
    {
        ASSERT_NE(key.getKeyData(), nullptr);
        makeWindow();
        window->openDevice(key);
        ASSERT_NE(window->getDevice(), nullptr);
        child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
        ASSERT_TRUE(runUntil([&] { return current().frameCounter >= 2 && current().viewer->isImageShown(); }, 60000));
        for (const ZelBrisko::tViewer& v : window->getViewers())
            if (&v != &current())
                v.window->hide();
    }
    // Chooses the source format as the user does, and waits for the viewer to show a few of its
    // images.
    void choose(uint32_t index)
    {
        KgrbBase& grabber = *window->getDevice()->getGrabber();
        const KipImageFormat format = grabber.getcrFormatList(0).at(index);
        const KuPropertyReference source = window->getDevice()->getPropertyReference(PROPID_GRAB_SOURCE_FORMAT_E);
        ASSERT_TRUE(source.isValid());
        KhwTransfer done;
        done.appendVariant(source.set<unsigned long>(0x30000000ul + index));
        done.checkPending();
        ASSERT_TRUE(runUntil([&] {
            const KipImageFormat& shownFormat = current().viewer->getcrSourceFormat();
            return grabber.getFormatIndex(0) == int32_t(index) && shownFormat.getColorFormat() == format.getColorFormat() &&
                   shownFormat.getWidth() == format.getWidth() && shownFormat.getHeight() == format.getHeight();
        }, 60000)) << format.getDescription();
        ASSERT_TRUE(moreFrames(3));
    }
    // Marks the part of the picture from window position `from` to `to` and sets it as the entry.
    void mark(const QPoint& from, const QPoint& to, const std::string& entry)
    {
        ASSERT_NO_FATAL_FAILURE(menu(from, "create ROI from here..."));
        ASSERT_NO_FATAL_FAILURE(menu(to, entry));
        EXPECT_TRUE(window->getGuiErrorText().empty()) << window->getGuiErrorText();
    }
    // Marks the picture's pixels (x0, y0) to (x1, y1) and sets them as the user ROI; waits for the
    // viewer to show images of another size.
    void markRegion(int x0, int y0, int x1, int y1)
    {
        const KipImageFormat before = current().viewer->getcrFormat();
        const std::optional<QPoint> from = onPixel(x0, y0);
        const std::optional<QPoint> to = onPixel(x1, y1);
        ASSERT_TRUE(from && to) << "the viewer shows no window position on the marked pixels";
        ASSERT_NO_FATAL_FAILURE(mark(*from, *to, "set as User ROI"));
        ASSERT_TRUE(runUntil([&] {
            const KipImageFormat& f = current().viewer->getcrFormat();
            return f.getWidth() != before.getWidth() || f.getHeight() != before.getHeight();
        }, 60000)) << "the viewer did not change to the region's size";
        ASSERT_TRUE(moreFrames(3));
    }
};

// The mean difference per channel of the part against the whole at (x0, y0); the largest double
// when the part does not fit there.
inline double difference(const Picture& part, const Picture& whole, int x0, int y0)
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

} // namespace apptest
