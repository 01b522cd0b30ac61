// Device faults while grabbing, through the program's own main loop: the camera's server goes away,
// and the camera stalls permanently (the transmission-failure box, with and without a changed
// camera timing to restore).
#include "app/tests/zelbriskodevicefixture.h"
#include "app/zelbriskomainloop.h"
#include "foundation/log/tests/logcapture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>

#include <bit>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using apptest::DeviceFixture;

const char* const kFailureText = "Data transmission from device failed permanently!\nGrabbing has been stopped!\n\n"
                                 "This may be due to insufficient bandwidth\nfor the current device timing.\n";
const char* const kRestoreQuestion = "\nDo you want to restore device timing\nto its defaults?\n";

// Little-endian wire bytes of a 32-bit value, of an int and of a float.
std::vector<uint8_t> wireU32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
std::vector<uint8_t> word(int32_t value)
{
    return wireU32(uint32_t(value));
}
std::vector<uint8_t> floatBytes(float value)
{
    return wireU32(std::bit_cast<uint32_t>(value));
}

// A permanent stall of the camera ("remote permanent grabbing stall") in place of the first image
// requested after the plan is set.
sim::EthCameraServer::ImagePlan permanentStall()
{
    sim::EthCameraServer::ImagePlan plan;
    plan.stallCode = 101;
    plan.onlyImage = 0;
    return plan;
}

class ZelBriskoFaults : public DeviceFixture
{
protected:
    void SetUp() override
    {
        // Log lines reach the window's listener only once the log runs.
        zeltest::globalTestLogPath();
        DeviceFixture::SetUp();
    }
    QAbstractButton* runButton() { return child<QAbstractButton>("mp_pushButton_run"); }

    // Opens the server's camera from the window and grabs until the viewer has shown images.
    void openAndGrab()
    {
        key = apptest::serverKey(server);
        window->openDevice(key);
        ASSERT_NE(window->getDevice(), nullptr);
        runButton()->setChecked(true);
        ASSERT_TRUE(window->getGrabber()->isGrabbing());
        ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 5; }));
    }
    // The program's main loop with the manager's poll, until `done` holds (checked every 10 ms
    // from Qt's events, as a user's quit would come) or the hang guard has passed; true when it held.
    bool runMainLoop(const std::function<bool()>& done)
    {
        bool reached = false;
        const auto deadline = std::chrono::steady_clock::now() + zeltest::HANG_GUARD;
        QTimer check;
        check.setInterval(10);
        QObject::connect(&check, &QTimer::timeout, [&] {
            reached = done();
            if (reached || std::chrono::steady_clock::now() > deadline)
                guitest::app().slotQuitApp();
        });
        check.start();
        runZelBriskoMainLoop(*window, [this] { manager.poll(); });
        return reached;
    }

    KhwDeviceKey key;
};

TEST_F(ZelBriskoFaults, ServerStopWhileGrabbingClosesTheDeviceAndShowsTheErrorBox)
{
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    apptest::BoxAnswer answer;
    server.stop();

    ASSERT_TRUE(runMainLoop([&] { return answer.count() >= 1 && window->getDevice() == nullptr; }));
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "Error");
    EXPECT_EQ(answer.text(), "An unrecoverable device error has occurred!");
    // The box's details name the error rather than "no error information".
    EXPECT_FALSE(window->getLastLogLine().empty());
    EXPECT_EQ(window->getCurrentDeviceKey(), KhwDeviceKey());
    EXPECT_TRUE(window->getViewers().empty());
    EXPECT_FALSE(runButton()->isChecked());
    // Not reopened automatically while it stays plugged in.
    EXPECT_EQ(window->getRememberedDeviceKey(), key);
}

TEST_F(ZelBriskoFaults, PermanentStallShowsTheTransmissionBoxAndSwitchesTheRunButtonOff)
{
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    apptest::BoxAnswer answer;
    server.setImagePlan(permanentStall());

    ASSERT_TRUE(runMainLoop([&] { return answer.count() >= 1 && !runButton()->isChecked(); }));
    EXPECT_GE(server.getImageCounters().stallsSent.load(), 1u);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "Transmission failure");
    // The timing is at its defaults: the information box, without the restore question.
    EXPECT_EQ(answer.text(), kFailureText);
    // The device stays open; grabbing is stopped.
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getCurrentDeviceKey(), key);
    EXPECT_EQ(window->getRememberedDeviceKey(), KhwDeviceKey());
    EXPECT_FALSE(window->getGrabber()->isGrabbing());
    EXPECT_FALSE(child<QWidget>("mp_pushButton_soft_trigger")->isEnabled());

    // The camera is usable again: the run button starts grabbing and images arrive.
    const uint32_t before = window->getViewers().front().frameCounter;
    runButton()->setChecked(true);
    ASSERT_TRUE(window->getGrabber()->isGrabbing());
    EXPECT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter > before + 5; }));
}

// A camera that stays connected but answers nothing from a moment on (no image, no reply, not even
// the question the program asks of it; it only pings): the program says so once, as for a dead
// image path (one log line, the transmission box, grabbing stopped), within the silence that
// proves it, the question's time and a second or so; the picture does not just freeze. The camera
// is usable again once it answers.
TEST_F(ZelBriskoFaults, ACameraThatAnswersNothingShowsTheTransmissionBox)
{
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    const zeltest::LogCapture log(KULOG_INFO);
    apptest::BoxAnswer answer;
    server.setRequestsUnanswered(true);
    const auto silent = std::chrono::steady_clock::now();
    double boxAfter = 0.0;

    ASSERT_TRUE(runMainLoop([&] {
        if (answer.count() >= 1 && boxAfter == 0.0)
            boxAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - silent).count();
        return answer.count() >= 1 && !runButton()->isChecked();
    }));
    EXPECT_GE(server.getImageCounters().requestsUnanswered.load(), 1u);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "Transmission failure");
    EXPECT_EQ(answer.text(), kFailureText);
    // The silence that proves it (2 s) and the question's time (5 s), as the rule promises them.
    const double proof = 2.0 + 5.0;
    EXPECT_GE(boxAfter, proof - 0.5);
    EXPECT_LT(boxAfter, proof + 1.5);
    size_t said = 0;
    for (const std::string& line : log.lines())
        said += line.find("image path is dead") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1u);
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_FALSE(window->getGrabber()->isGrabbing());

    server.setRequestsUnanswered(false);
    const uint32_t before = window->getViewers().front().frameCounter;
    runButton()->setChecked(true);
    ASSERT_TRUE(window->getGrabber()->isGrabbing());
    EXPECT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter > before + 5; }));
}

// A camera that answers the program but sends no image from a moment on (it waits for a trigger
// the program was not told of, say) is not ended: no box, grabbing goes on, the frame rate field
// says how long it waits and the log says it once. Restarted once it sends again, the field shows
// the frame rate again.
TEST_F(ZelBriskoFaults, ACameraThatAnswersButSendsNoImageIsShownWaiting)
{
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    const zeltest::LogCapture log(KULOG_INFO);
    apptest::BoxAnswer answer;
    sim::EthCameraServer::ImagePlan plan;
    plan.answerNothing = true;
    server.setImagePlan(plan);
    const auto silent = std::chrono::steady_clock::now();
    auto* rate = child<QLabel>("mp_TextLabel_framerate_out");
    QString shown;
    // Past the silence and the question's time: a dead camera would have its box by then.
    ASSERT_TRUE(runMainLoop([&] {
        if (rate->text().startsWith("waiting"))
            shown = rate->text();
        return std::chrono::steady_clock::now() - silent > std::chrono::seconds(9);
    }));
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
    EXPECT_TRUE(runButton()->isChecked());
    EXPECT_TRUE(window->getGrabber()->isGrabbing());
    EXPECT_TRUE(shown.startsWith("waiting ")) << shown.toStdString();
    EXPECT_TRUE(rate->toolTip().contains("while it answers")) << rate->toolTip().toStdString();
    size_t said = 0, dead = 0;
    for (const std::string& line : log.lines()) {
        said += line.find("while it answers") != std::string::npos ? 1 : 0;
        dead += line.find("image path is dead") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(dead, 0u);

    server.setImagePlan(sim::EthCameraServer::ImagePlan());
    runButton()->setChecked(false);
    runButton()->setChecked(true);
    const uint32_t before = window->getViewers().front().frameCounter;
    EXPECT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter > before + 5; }));
    // The field is refreshed with the viewers' status, ten times a second.
    EXPECT_TRUE(runUntil([&] { return !rate->text().startsWith("waiting"); })) << rate->text().toStdString();
}

// A camera whose pixel clock differs from its default: the box asks whether to restore the timing.
struct RestoreCase
{
    const char* button;
    bool restored; // the pixel clock is back at its default and grabbing runs again
};

void PrintTo(const RestoreCase& c, std::ostream* os)
{
    *os << c.button;
}

class ZelBriskoRestore : public ZelBriskoFaults, public ::testing::WithParamInterface<RestoreCase>
{
};

TEST_P(ZelBriskoRestore, TimingQuestion)
{
    const RestoreCase& c = GetParam();
    constexpr uint32_t pixelClock = 0x2100;
    static_assert(pixelClock == PROPID_CAM_PIXEL_CLOCK_F);
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    properties.push_back({pixelClock, 3, true, "PROPID_CAM_PIXEL_CLOCK_F", "Pixel clock in MHz", floatBytes(50.0f),
                          floatBytes(40.0f), floatBytes(10.0f), floatBytes(80.0f), {}});
    server.setProperties(properties);
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    ASSERT_TRUE(window->getDevice()->isPropertyWritable(PROPID_CAM_PIXEL_CLOCK_F));
    ASSERT_EQ(window->getDevice()->getValue<PROPID_CAM_PIXEL_CLOCK_F>(), 50.0f);
    apptest::BoxAnswer answer{QString::fromLatin1(c.button)};
    const uint32_t before = window->getViewers().front().frameCounter;
    server.setImagePlan(permanentStall());

    ASSERT_TRUE(runMainLoop([&] {
        if (answer.count() < 1)
            return false;
        return c.restored ? window->getViewers().front().frameCounter > before + 5 : !runButton()->isChecked();
    }));
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "Transmission failure");
    EXPECT_EQ(answer.text(), QString::fromLatin1(kFailureText) + QString::fromLatin1(kRestoreQuestion));
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getRememberedDeviceKey(), KhwDeviceKey());
    EXPECT_EQ(window->getGrabber()->isGrabbing(), c.restored);
    EXPECT_EQ(runButton()->isChecked(), c.restored);
    const float expected = c.restored ? 40.0f : 50.0f;
    EXPECT_EQ(server.getPropertyValue(pixelClock), floatBytes(expected));
    EXPECT_EQ(window->getDevice()->getValue<PROPID_CAM_PIXEL_CLOCK_F>(), expected);
}

// A timing reset that does not complete: grabbing stays stopped and the stall takes the device
// error road, closing the device with its key remembered.
struct RefusedCase
{
    const char* name;
    // The horizontal blank (value 20, default 5) has the range [publishedMin, 100] when the camera
    // is opened; afterwards the camera itself accepts only [checkedMin, 100].
    int32_t publishedMin;
    int32_t checkedMin;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZelBriskoRefusedReset : public ZelBriskoFaults, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(ZelBriskoRefusedReset, ClosesTheDevice)
{
    const RefusedCase& c = GetParam();
    constexpr uint32_t hblank = 0x1010;
    static_assert(hblank == PROPID_CAM_HBLANK_DURATION_I);
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    properties.push_back({hblank, 2, true, "PROPID_CAM_HBLANK_DURATION_I", "Horizontal blank", word(20), word(5),
                          word(c.publishedMin), word(100), word(1)});
    server.setProperties(properties);
    startServer();
    makeWindow();
    ASSERT_NO_FATAL_FAILURE(openAndGrab());
    ASSERT_TRUE(window->getDevice()->isPropertyWritable(PROPID_CAM_HBLANK_DURATION_I));
    // The server's list now also holds its grabber's properties: change only the range.
    properties = server.getProperties();
    for (auto& p : properties)
        if (p.id == hblank)
            p.min = word(c.checkedMin);
    server.setProperties(properties);
    apptest::BoxAnswer answer{QStringLiteral("Restore")};
    server.setImagePlan(permanentStall());

    ASSERT_TRUE(runMainLoop([&] { return answer.count() >= 2 && window->getDevice() == nullptr; }));
    EXPECT_EQ(answer.count(), 2);
    // Refused by the camera, or before the set reached it.
    EXPECT_EQ(server.getModelCounters().propertySetsRefused.load(), c.publishedMin < c.checkedMin ? 1u : 0u);
    EXPECT_EQ(server.getPropertyValue(hblank), word(20));
    // The question came first; the last box is the device error box.
    EXPECT_EQ(answer.title(), "Error");
    EXPECT_EQ(answer.text(), "An unrecoverable device error has occurred!");
    EXPECT_EQ(window->getRememberedDeviceKey(), key);
    EXPECT_FALSE(runButton()->isChecked());
}

INSTANTIATE_TEST_SUITE_P(Cases, ZelBriskoRefusedReset,
                         ::testing::Values(RefusedCase{"CameraRefusesTheDefault", 1, 10},
                                           RefusedCase{"DefaultOutsideThePublishedRange", 10, 10}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Answers, ZelBriskoRestore,
                         ::testing::Values(RestoreCase{"Restore", true}, RestoreCase{"Cancel", false}),
                         [](const ::testing::TestParamInfo<RestoreCase>& info) {
                             return std::string(info.param.button);
                         });

} // namespace
