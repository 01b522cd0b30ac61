// The status line of the main window over a simulated FX2 camera (0x0B12), streaming as fast as it
// is read and as the program plugs it: the frame rate and the data rate are those of the frames the
// window received (the data rate is that frame rate times the frame size), the estimate in
// parentheses is the camera's, and the viewer's drop label shows the port's count.
#include "app/tests/zelbriskodevicefixture.h"
#include "grabber/tests/usbdevicefixture.h"
#include "sim/simusbbus.h"

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>

#include <cmath>
#include <memory>
#include <string>

namespace {

struct Camera
{
    uint16_t product;
    // false: the preset streaming its byte pattern as fast as it is read; true: the camera as the
    // program plugs it (ZELBART_SIM_USB), the scene at the sensor's frame period.
    bool asTheProgramPlugsIt;
    const char* name;
};

class ZelBriskoStatusLine : public ::testing::TestWithParam<Camera>
{
protected:
    void SetUp() override
    {
        guitest::app();
        KqtuApplication::resetForTests();
        grbtest::registerSensorsOnce();
        bus = std::make_unique<sim::SimUsbBus>();
        const Camera& c = GetParam();
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {c.product});
        if (c.asTheProgramPlugsIt)
            camera = bus->plugProduct(c.product);
        else if (c.product == 0xFC12)
            camera = bus->plugFpgaCamera(sim::CameraSpec::fpgaPreset(c.product));
        else
            camera = bus->plugCamera(sim::CameraSpec::preset(c.product));
        key = bus->keyOf(camera);
        filter.addEnumerator(&KgrbDevice::getPnpEnumeratorFilter());
        window = std::make_unique<ZelBrisko>(0, &filter, nullptr, Qt::WindowFlags(0x7101));
        manager.poll();
    }
    void TearDown() override
    {
        window.reset();
        bus.reset();
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
    }
    bool runUntil(const std::function<bool()>& condition, int timeoutMs = 60000)
    {
        return apptest::runWindowUntil(window.get(), condition, timeoutMs, [this] { manager.poll(); });
    }
    template <class T>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    apptest::EmptyHome home;
    KhwPnpManager manager;
    KhwPnpEnumeratorFilter filter{&apptest::acceptEveryKey};
    std::unique_ptr<sim::SimUsbBus> bus;
    std::shared_ptr<sim::UsbDevice> camera;
    KhwDeviceKey key;
    std::unique_ptr<ZelBrisko> window;
};

TEST_P(ZelBriskoStatusLine, RatesAreThoseOfTheFramesReceived)
{
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    KgrbBase* grabber = window->getGrabber();
    ASSERT_NE(grabber, nullptr);
    ASSERT_TRUE(grabber->isGrabbing());
    const KuSize<int> size = grabber->getcrFormatList(0).at(grabber->getFormatIndex(0)).getSize();
    const double frameBytes = double(size.width()) * size.height(); // 8-bit grey or Bayer

    QLabel* frameRate = child<QLabel>("mp_TextLabel_framerate_out");
    QLabel* dataRate = child<QLabel>("mp_TextLabel_data_transfer_rate_out");
    // The frame rate spans the first to the last frame of a refresh interval (their timestamps), the
    // data rate the interval's own length: on a steady stream both count the same frames over the
    // same second, so the data rate is the frame rate times the frame size (the ends may differ by a
    // frame or so). A stall of the machine (a loaded CI, the thread sanitizer) can set one span
    // apart from the other for an interval; a fault in what is counted sets them apart at every
    // refresh. So the check waits for a refresh, past the first (whose interval may begin before
    // the first frame), where they agree.
    int refreshes = 0;
    uint32_t lastCount = 0;
    double fps = 0.0;
    double bytesPerSecond = 0.0;
    std::string seen;
    ASSERT_TRUE(runUntil([&] {
        const uint32_t count = grabber->getFramesSinceRateUpdate();
        const bool refreshed = count < lastCount;
        lastCount = count;
        if (!refreshed || ++refreshes < 2)
            return false;
        fps = double(grabber->getValue<PROPID_GRAB_FRAMERATE_AVERAGE_F>());
        bytesPerSecond = double(grabber->getValue<PROPID_GRAB_DATARATE_AVERAGE_I>());
        seen += std::to_string(fps) + " frames/s with " + std::to_string(bytesPerSecond) + " bytes/s; ";
        return fps > 0.0 && std::abs(bytesPerSecond / (fps * frameBytes) - 1.0) <= 0.3;
    })) << "no refresh showed the data rate as the frame rate times the frame size: " << seen;

    // The labels show those figures; the estimate is the camera's.
    const QRegularExpressionMatch shown = QRegularExpression(QStringLiteral("^(\\d+) \\((\\d+)\\)$")).match(frameRate->text());
    ASSERT_TRUE(shown.hasMatch()) << frameRate->text().toStdString();
    const double estimate = double(window->getDevice()->getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>());
    EXPECT_GT(estimate, 0.0);
    EXPECT_EQ(shown.captured(2).toInt(), int(estimate + 0.5));
    EXPECT_NEAR(dataRate->text().trimmed().toDouble() * 1e6, bytesPerSecond, 0.06e6 + 0.001 * bytesPerSecond);
    EXPECT_NEAR(dataRate->text().trimmed().toDouble() * 1e6 / frameBytes, shown.captured(1).toDouble(),
                0.3 * shown.captured(1).toDouble() + 1.0)
        << frameRate->text().toStdString() << " frames/s shown beside " << dataRate->text().toStdString() << " MB/s";

    // The viewer's status bar: the frame count and the port's drops as numbers.
    const ZelBrisko::tViewer& record = window->getViewers().front();
    const Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = record.window->getStatusLabels();
    ASSERT_TRUE(runUntil([&] { return labels->framesDropped->text() == QStringLiteral("%1 drops").arg(record.droppedFrames); }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+ drops$")).match(labels->framesDropped->text()).hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^frame \\d+$")).match(labels->frameCount->text()).hasMatch());
}

INSTANTIATE_TEST_SUITE_P(Cameras, ZelBriskoStatusLine,
                         ::testing::Values(Camera{0x0B12, false, "Fx2Unpaced"}, Camera{0x0B12, true, "Fx2AsTheProgramPlugsIt"},
                                           Camera{0xFC12, false, "FpgaUnpaced"}, Camera{0xFC12, true, "FpgaAsTheProgramPlugsIt"}),
                         [](const ::testing::TestParamInfo<Camera>& info) { return std::string(info.param.name); });

} // namespace
