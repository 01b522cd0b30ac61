// The frame road of the main window: counting skipped frames against trigger stalls, deep copies for
// a small ring buffer, hidden viewers, the timing line, the status texts, viewer placement and port
// selection by focus, auto-start, Escape and what the main loop waits on.
#include "app/kxzelbriskoguierror.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "foundation/core/kusystem.h"
#include "foundation/log/tests/logcapture.h"
#include "gui/kqtgrbdevice.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <optional>
#include <stdexcept>

namespace {

using apptest::DeviceFixture;

class ZelBriskoFrames : public DeviceFixture
{
protected:
    // Opens the server's camera and starts grabbing with the run button.
    void openAndRun(uint32_t mode = 0)
    {
        makeWindow(mode);
        window->openDevice(apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr);
        child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
        ASSERT_TRUE(window->getGrabber()->isGrabbing());
    }
    static std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t v : values)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(uint8_t(v >> (8 * i)));
        return bytes;
    }
};

TEST(ZelBriskoStatusTexts, FrameRateDataRateAndJitter)
{
    struct RateCase
    {
        int64_t bytesPerSecond;
        const char* text;
    };
    for (const RateCase& c : {RateCase{12345678, "12.3"}, RateCase{1234567, " 1.2"}, RateCase{40000, " 0.0"},
                              RateCase{0, " 0.0"}, RateCase{123456789, "123.5"}})
        EXPECT_EQ(zelBriskoDataRateText(c.bytesPerSecond).toStdString(), c.text) << c.bytesPerSecond;

    EXPECT_EQ(zelBriskoFrameRateText(29.5, std::nullopt).toStdString(), "30 (0)");
    EXPECT_EQ(zelBriskoFrameRateText(29.4, 61.7).toStdString(), "29 (62)");
    EXPECT_EQ(zelBriskoFrameRateText(0.0, 0.0).toStdString(), "0 (0)");

    struct JitterCase
    {
        double jitter;
        bool locked;
    };
    for (const JitterCase& c : {JitterCase{0.0, false}, JitterCase{0.3, true}, JitterCase{0.5, true}, JitterCase{0.7, false}})
        EXPECT_EQ(zelBriskoJitterLocked(c.jitter), c.locked) << c.jitter;
}

TEST(ZelBriskoFrameCounting, SkippedFramesAgainstTriggerStalls)
{
    struct Case
    {
        uint32_t stalls;
        uint32_t skipped;
        bool lights;
        uint32_t stallsAfter;
    };
    for (const Case& c : {Case{1, 3, true, 0}, Case{2, 1, false, 0}, Case{0, 1, true, 0}, Case{1, 1, false, 0},
                          Case{2, 0, false, 2}, Case{0, 0, false, 0}}) {
        uint32_t stalls = c.stalls;
        EXPECT_EQ(zelBriskoCountSkippedFrames(c.skipped, stalls), c.lights) << c.stalls << " stalls, " << c.skipped << " skipped";
        EXPECT_EQ(stalls, c.stallsAfter) << c.stalls << " stalls, " << c.skipped << " skipped";
    }
}

// Frames the camera lost reach the port's drop count and light the LED, which goes off after 100 ms.
TEST_F(ZelBriskoFrames, LostFramesAreCountedAndLightTheIndicator)
{
    startServer();
    sim::EthCameraServer::ImagePlan plan;
    plan.counterGapEvery = 10;
    server.setImagePlan(plan);
    openAndRun();
    const ZelBrisko::tViewer& record = window->getViewers().front();
    bool lit = false;
    ASSERT_TRUE(runUntil([&] {
        lit = lit || window->isPipeBrokenIndicatorOn();
        return record.frameCounter >= 60;
    }));
    EXPECT_TRUE(lit);
    EXPECT_GE(record.droppedFrames, 5u);
    EXPECT_EQ(window->getTriggerStallCount(), 0u);
    // Without further losses the LED goes off.
    server.setImagePlan(sim::EthCameraServer::ImagePlan());
    ASSERT_TRUE(runUntil([&] { return !window->isPipeBrokenIndicatorOn(); }));
    // A new start counts the port's drops from 0 again.
    child<QAbstractButton>("mp_pushButton_run")->setChecked(false);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    EXPECT_EQ(window->getViewers().front().droppedFrames, 0u);
}

// A ring of two images for one port: the window never keeps a grabber buffer, only copies.
TEST_F(ZelBriskoFrames, SmallRingBufferKeepsCopiesAndUnlocksEveryFrame)
{
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    window->getGrabber()->setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(2);
    ASSERT_EQ(window->getGrabber()->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 2);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    const ZelBrisko::tViewer& record = window->getViewers().front();
    bool everLocked = false;
    ASSERT_TRUE(runUntil([&] {
        everLocked = everLocked || record.locked;
        return record.frameCounter >= 100;
    }));
    EXPECT_FALSE(everLocked);
    EXPECT_EQ(record.lastImage.getFormat().getWidth(), 64u);
    EXPECT_EQ(record.lastImage.getImageInfo().frameCounter, record.frameCounter);
    EXPECT_TRUE(grbtest::matchesPattern(record.lastImage, record.frameCounter));
    EXPECT_TRUE(record.viewer->isImageShown());
}

// What the main loop waits on while process() finds nothing: without device only Qt's events (and
// the end of the slice); while grabbing the device's sockets and deadlines; with a widget error
// waiting to be relayed, nothing: the next process() call has work at once.
TEST_F(ZelBriskoFrames, WaitSetFollowsTheDevice)
{
    startServer();
    makeWindow();
    KhwWaitSet none;
    EXPECT_TRUE(window->collectWaitSet(none));
    EXPECT_TRUE(none.descriptors.empty());
    EXPECT_EQ(none.deadline, 0);

    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 3; }));
    KhwWaitSet grabbing;
    EXPECT_TRUE(window->collectWaitSet(grabbing));
    EXPECT_FALSE(grabbing.descriptors.empty());
    EXPECT_NE(grabbing.deadline, 0);

    KqtgrbDevice* settings = child<KqtgrbDevice>("mp_grbdevice_gui");
    emit settings->guiException(settings, "slotFailed", std::runtime_error("failed"));
    KhwWaitSet relay;
    EXPECT_TRUE(window->collectWaitSet(relay));
    EXPECT_NE(relay.deadline, 0);
    EXPECT_LE(relay.deadline, kuPerformanceCounter());
    EXPECT_THROW(window->process(), KxZelBriskoGuiError);
}

// A hidden viewer window: every image is still locked, kept, counted and the previous one unlocked.
TEST_F(ZelBriskoFrames, HiddenViewerStillLocksCountsAndUnlocks)
{
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    const ZelBrisko::tViewer& record = window->getViewers().front();
    record.window->hide();
    const int ring = window->getGrabber()->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>();
    ASSERT_GT(ring, 2);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    // Far more frames than the ring holds: each new one let the previous one go.
    ASSERT_TRUE(runUntil([&] { return record.frameCounter >= uint32_t(ring) * 10; }));
    EXPECT_TRUE(record.locked);
    EXPECT_EQ(record.lastImage.getImageInfo().frameCounter, record.frameCounter);
    EXPECT_FALSE(record.viewer->isImageShown());
    EXPECT_EQ(record.droppedFrames, 0u);
}

// An image the grabber refuses to take back (it does not know the buffer any more) costs that image:
// one warning for the whole series, frames go on, no error reaches the error box.
TEST_F(ZelBriskoFrames, ARefusedUnlockIsOneWarningNotAnErrorPerFrame)
{
    startServer();
    openAndRun();
    const zeltest::LogCapture log(KULOG_WARNING);
    const ZelBrisko::tViewer& record = window->getViewers().front();
    uint32_t refused = 0;
    // Each held image becomes a private copy before the next frame unlocks it.
    auto& held = const_cast<ZelBrisko::tViewer&>(record);
    const uint32_t first = record.frameCounter;
    uint32_t copied = first;
    const auto stopAt = [&] { return record.frameCounter >= first + 20; };
    ASSERT_TRUE(apptest::runWindowUntil(window.get(), stopAt, 60000, [&] {
        const KgrbImageInfo info = held.lastImage.getImageInfo();
        if (held.locked && info.frameCounter != copied) {
            held.lastImage = KgrbImage(held.lastImage.copy(), info);
            copied = info.frameCounter;
            ++refused;
        }
    }));
    EXPECT_GE(refused, 10u);
    uint32_t warnings = 0;
    for (const std::string& line : log.lines())
        if (line.find("not locked by this device") != std::string::npos)
            ++warnings;
    EXPECT_EQ(warnings, 1u);
    // The grabber's own buffers all came back: grabbing goes on at the full ring.
    EXPECT_TRUE(window->getGrabber()->isGrabbing());
}

// Mode bit 2 writes one timing line per frame.
TEST_F(ZelBriskoFrames, TimingLinePerFrameInMode4)
{
    startServer();
    const zeltest::LogCapture log(KULOG_INFO);
    const auto timingLines = [&log] {
        std::vector<std::string> found;
        for (const std::string& line : log.lines())
            if (line.find("isrdy ") != std::string::npos)
                found.push_back(line.substr(2));
        return found;
    };
    openAndRun(ZelBrisko::MODE_TIMING_LOG);
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 30; }));
    ASSERT_GE(timingLines().size(), 29u);
    const std::string line = timingLines().front();
    double isrdy = -1, unlk = -1, lck = -1, conv = -1, render = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "isrdy %lf unlk %lf lck %lf conv %lf render %lf", &isrdy, &unlk, &lck, &conv, &render), 5)
        << line;
    EXPECT_GE(conv, 0.0);
    EXPECT_GE(render, 0.0);
    window->closeDevice(false);
    const size_t lines = timingLines().size();
    // Without Mode bit 2 no timing line.
    window.reset();
    openAndRun(0);
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 30; }));
    EXPECT_EQ(timingLines().size(), lines);
}

// Two ports: two viewer windows side by side right of the main window; focusing the second one
// selects its port.
TEST_F(ZelBriskoFrames, TwoPortsGetTwoViewersAndFocusSelectsThePort)
{
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    properties.push_back({0x3090, 5 /* enum */, true, "PROPID_GRAB_SENSOR_PROPS_SELECT_E", "Sensor Property Selector",
                          words({0x30900001}), words({0x30900001}), words({0x30900001}), words({0x30900002}), {}});
    properties.push_back({0x30900001, 2 /* int */, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_1", "Port #1", words({1}), {}, {}, {}, {}});
    properties.push_back({0x30900002, 2 /* int */, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_2", "Port #2", words({2}), {}, {}, {}, {}});
    server.setProperties(properties);
    startServer(2);
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    ASSERT_EQ(window->getViewers().size(), 2u);
    const ZelBrisko::tViewer& first = window->getViewers()[0];
    const ZelBrisko::tViewer& second = window->getViewers()[1];
    EXPECT_EQ(first.portId, 1u);
    EXPECT_EQ(second.portId, 2u);
    EXPECT_TRUE(second.window->windowTitle().startsWith("Port #2 - "));
    const QRect main = window->frameGeometry();
    const QRect cell = first.window->frameGeometry();
    EXPECT_EQ(window->getViewerPosition(0), QPoint(main.right() + 1, main.top()));
    EXPECT_EQ(window->getViewerPosition(1), QPoint(main.right() + 1 + cell.width(), main.top()));
    EXPECT_EQ(window->getViewerPosition(2), QPoint(main.right() + 1, main.top() + cell.height()));
    EXPECT_EQ(window->getViewerPosition(3), QPoint(main.right() + 1 + cell.width(), main.top() + cell.height()));
    EXPECT_EQ(window->getViewerPosition(4), QPoint(main.right() + 1, main.top()));
    EXPECT_EQ(second.window->frameGeometry().topLeft(), window->getViewerPosition(1));

    ASSERT_TRUE(window->getDevice()->isPropertyWritable(PROPID_GRAB_SENSOR_PROPS_SELECT_E));
    EXPECT_EQ(window->getCurrentSensorIndex(), int(first.sensorIndex));
    emit second.viewer->signalFocusIn(second.viewer);
    ASSERT_TRUE(runUntil([&] { return window->getCurrentSensorIndex() == int(second.sensorIndex); }));
    EXPECT_EQ(window->getDevice()->getValue<PROPID_GRAB_SENSOR_PROPS_SELECT_E>(), 0x30900002u);

    // Keys are not forwarded to a viewer of a two-port device; Escape still ends the program, once
    // the settings that no stored slot holds are discarded.
    apptest::BoxAnswer answer{QStringLiteral("Discard")};
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), QStringLiteral("Confirm Discard Changes"));
    EXPECT_FALSE(KqtuApplication::isRunning());
}

// An Ethernet camera of one, two or four ports: the panel has a grabbing box for each port of a
// camera of several (none for one), every port's viewer shows images, and a box switches its
// port on the camera.
class ZelBriskoPorts : public ZelBriskoFrames, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(ZelBriskoPorts, EveryPortGrabsAndThePanelOffersThePortsTheCameraHas)
{
    const uint32_t ports = GetParam();
    startServer(ports);
    openAndRun();
    ASSERT_EQ(window->getViewers().size(), size_t(ports));
    const uint32_t boxes = ports > 1 ? ports : 0;
    EXPECT_EQ(child<QWidget>("mp_groupBox_grabflags_select")->isHidden(), boxes == 0);
    for (uint32_t i = 0; i < 4; ++i) {
        const auto* box = child<QAbstractButton>(("mp_checkBox_grab" + std::to_string(i)).c_str());
        EXPECT_EQ(box->isHidden(), i >= boxes) << "#" << i + 1;
        if (i < boxes)
            EXPECT_TRUE(box->isChecked()) << "#" << i + 1;
    }
    ASSERT_TRUE(runUntil([&] {
        for (const ZelBrisko::tViewer& viewer : window->getViewers())
            if (viewer.frameCounter < 5)
                return false;
        return true;
    })) << "a port shows no images";
    if (boxes == 0)
        return;
    child<QAbstractButton>("mp_checkBox_grab1")->click();
    EXPECT_EQ(server.getPropertyValue(PROPID_GRAB_SENSOR_ENABLE_2_B), std::vector<uint8_t>{0});
}

// The status line's estimate in parentheses follows the exposure of a camera that publishes one
// (as zelethcamsim does: 30 frames a second), as the images it sends do: 20 at 50 ms, 10 at 100 ms.
TEST_F(ZelBriskoFrames, TheEthernetCamerasEstimateFollowsTheExposure)
{
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    const std::vector<uint8_t> thirty = words({0x41F00000}); // 30.0f
    properties.push_back({PROPID_GRAB_FRAMERATE_ESTIMATED_F, 3, false, "PROPID_GRAB_FRAMERATE_ESTIMATED_F",
                          "Estimated Framerate", thirty, thirty, {}, {}, {}});
    server.setProperties(properties);
    startServer();
    openAndRun();
    auto* label = child<QLabel>("mp_TextLabel_framerate_out");
    ASSERT_TRUE(runUntil([&] { return label->text().endsWith(QStringLiteral("(30)")); })) << label->text().toStdString();
    for (const auto& step : {std::pair<float, const char*>{50.0f, "(20)"}, {100.0f, "(10)"}, {10.0f, "(30)"}}) {
        const float exposure = step.first;
        const QString text = QString::fromLatin1(step.second);
        SCOPED_TRACE(exposure);
        KhwTransfer done;
        done.appendVariant(window->getDevice()->getPropertyReference(uint32_t(PROPID_CAM_EXPOSURE_TIME_F)).set(exposure));
        done.checkPending();
        EXPECT_TRUE(runUntil([&] { return label->text().endsWith(text); })) << label->text().toStdString();
    }
}

// A port the user paused and resumes: the frames the camera took while it was paused were not
// asked for, so its viewer counts no drops and the log reports none, while the other port goes on.
TEST_F(ZelBriskoFrames, AResumedPortCountsThePauseAsNoDrops)
{
    startServer(2);
    sim::EthCameraServer::ImagePlan plan;
    plan.framesPerSecond = 200.0;
    server.setImagePlan(plan);
    const zeltest::LogCapture log(KULOG_INFO);
    openAndRun();
    ASSERT_EQ(window->getViewers().size(), 2u);
    const ZelBrisko::tViewer& first = window->getViewers()[0];
    const ZelBrisko::tViewer& second = window->getViewers()[1];
    ASSERT_TRUE(runUntil([&] { return first.frameCounter >= 5 && second.frameCounter >= 5; }));
    ASSERT_EQ(second.droppedFrames, 0u);

    auto* box = child<QAbstractButton>("mp_checkBox_grab1");
    box->click();
    ASSERT_FALSE(box->isChecked());
    ASSERT_TRUE(runUntil([&] { return server.getPropertyValue(PROPID_GRAB_SENSOR_ENABLE_2_B) == std::vector<uint8_t>{0}; }));
    // the camera goes on with the first port: rounds the second was not asked for
    const uint32_t round = server.getNextFrameCounter();
    ASSERT_TRUE(runUntil([&] { return server.getNextFrameCounter() >= round + 30; }));
    const uint32_t shown = second.frameCounter;
    box->click();
    ASSERT_TRUE(box->isChecked());
    ASSERT_TRUE(runUntil([&] { return second.frameCounter >= shown + 5; }));
    EXPECT_EQ(second.droppedFrames, 0u);
    EXPECT_EQ(second.window->getStatusLabels()->framesDropped->text(), QStringLiteral("0 drops"));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("frame(s) dropped"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cameras, ZelBriskoPorts, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::to_string(info.param) + "Ports";
                         });

TEST_F(ZelBriskoFrames, AutoStartGrabsRightAfterOpening)
{
    startServer();
    makeWindow(0, [](ZelBriskoPrefsProperties& prefs) { prefs.autoStartGrabbing.setValue(true); });
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_TRUE(child<QAbstractButton>("mp_pushButton_run")->isChecked());
    EXPECT_TRUE(window->getGrabber()->isGrabbing());
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 10; }));
    // Choosing the open device again only re-shows it.
    const KgrbDevice* device = window->getDevice();
    window->openDevice(apptest::serverKey(server));
    EXPECT_EQ(window->getDevice(), device);
    EXPECT_TRUE(window->getGrabber()->isGrabbing());
    // The null key closes.
    window->openDevice(KhwDeviceKey());
    EXPECT_EQ(window->getDevice(), nullptr);
    EXPECT_FALSE(child<QAbstractButton>("mp_pushButton_run")->isChecked());
}

} // namespace

// A small host ring on a camera whose rows are padded: the FX2 camera 0x0B12 sends 754-byte rows
// for its 752-pixel formats. The window keeps copies of its images at their format's pitch and
// grabs on, whether the ring is set to the port count or to two images a port.
class ZelBriskoPaddedRows : public apptest::UsbDeviceFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P(ZelBriskoPaddedRows, ASmallRingCopiesThePaddedImagesAndGrabsOn)
{
    const apptest::BoxAnswer answer;
    const int ringSize = GetParam();
    makeWindow();
    window->openDevice(plugUsb(0x0B12));
    ASSERT_NE(window->getDevice(), nullptr);
    KhwTransfer stored;
    stored.appendVariant(window->getDevice()->getPropertyReference(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I).set(ringSize));
    stored.checkPending();
    ASSERT_EQ(window->getGrabber()->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), ringSize);
    child<QAbstractButton>("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(window->getGrabber()->isGrabbing());

    const ZelBrisko::tViewer& record = window->getViewers().front();
    bool everLocked = false;
    ASSERT_TRUE(runUntil([&] {
        everLocked = everLocked || record.locked;
        return record.frameCounter >= 20 || window->getDevice() == nullptr || !window->getGuiErrorText().empty();
    })) << "frame " << record.frameCounter;
    ASSERT_NE(window->getDevice(), nullptr) << answer.text().toStdString();
    EXPECT_EQ(window->getGuiErrorText(), "");
    EXPECT_GE(record.frameCounter, 20u);
    EXPECT_TRUE(window->getGrabber()->isGrabbing());
    EXPECT_FALSE(everLocked);
    const KipImageFormat& format = record.lastImage.getFormat();
    EXPECT_EQ(format.getWidth(), 752u);
    EXPECT_EQ(record.lastImage.getPitch(), uint32_t(format.getPitch()));
    EXPECT_EQ(record.lastImage.getImageInfo().frameCounter, record.frameCounter);
    EXPECT_TRUE(record.viewer->isImageShown());
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rings, ZelBriskoPaddedRows, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "RingOf" + std::to_string(info.param);
                         });
