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

#include <memory>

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
    // Two refreshes: the first interval may begin before the first frame.
    int refreshes = 0;
    uint32_t lastCount = 0;
    ASSERT_TRUE(runUntil([&] {
        const uint32_t count = grabber->getFramesSinceRateUpdate();
        if (count < lastCount)
            ++refreshes;
        lastCount = count;
        return refreshes >= 2;
    })) << "the rates were not refreshed";

    const double fps = double(grabber->getValue<PROPID_GRAB_FRAMERATE_AVERAGE_F>());
    const double bytesPerSecond = double(grabber->getValue<PROPID_GRAB_DATARATE_AVERAGE_I>());
    ASSERT_GT(fps, 0.0);
    // Both figures count the same frames over the same second: the data rate is the frame rate
    // times the frame size (the interval's ends may differ by a frame or so).
    EXPECT_NEAR(bytesPerSecond / (fps * frameBytes), 1.0, 0.3) << fps << " frames/s, " << bytesPerSecond << " bytes/s";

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
