// The main window's USB speed question on a simulated FPGA camera that comes up at full speed while
// its start-up setting asks for high speed: the question comes once, and each answer is followed
// through: "Renumerate" lets the camera re-enumerate and opens it again when it is back at high
// speed, "Ignore" opens it at full speed, "Abort" leaves no device open.
#include "app/tests/zelbriskodevicefixture.h"
#include "grabber/tests/usbdevicefixture.h"

#include <chrono>
#include <memory>
#include <ostream>

namespace {

// Registered before main runs the tests: the folder must be named before the first request.
[[maybe_unused]] ::testing::Environment* const g_designFolder =
    ::testing::AddGlobalTestEnvironment(new grbtest::FpgaDesignFolder);

constexpr uint16_t kProduct = 0xFC12;

struct Case
{
    const char* answer;
    bool open;        // a device is open after the answer has been followed through
    bool highSpeed;   // the camera's speed then
    bool renumerated; // the camera left the bus and came back
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.answer;
}

class ZelBriskoUsbSpeed : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        guitest::app();
        KqtuApplication::resetForTests();
        grbtest::registerSensorsOnce();
        bus = std::make_unique<sim::SimUsbBus>();
        // a camera that re-enumerates stays away until the test has seen it gone
        bus->setRenumerationTime(std::chrono::milliseconds(0));
        bus->holdRenumerations(true);
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {kProduct});
        sim::CameraSpec spec = sim::CameraSpec::fpgaPreset(kProduct);
        spec.speed = platform::eUsbSpeed::FULL;
        camera = bus->plugFpgaCamera(spec);
        key = bus->keyOf(camera);
        filter.addEnumerator(&KgrbDevice::getPnpEnumeratorFilter());
        window = std::make_unique<ZelBrisko>(0, &filter, nullptr, Qt::WindowFlags(0x7101));
        manager.registerHandler(
            spy,
            [this](uint32_t event, const KhwDeviceKey& k, uint32_t) {
                if ((event & KhwPnpManager::EVENT_DISAPPEARED) && k == key)
                    ++departures;
                return 0u;
            },
            &filter);
        manager.poll();
    }
    void TearDown() override
    {
        manager.unregisterHandler(spy, false);
        window.reset();
        bus.reset();
        KgrbDevice::resetPnpState();
        KqtuApplication::resetForTests();
    }
    // Runs the window with the manager's polls until the condition holds (false after the time).
    bool runUntil(const std::function<bool()>& condition, int timeoutMs = zeltest::HANG_GUARD_MS)
    {
        return apptest::runWindowUntil(window.get(), condition, timeoutMs, [this] { manager.poll(); });
    }

    apptest::EmptyHome home;
    KhwPnpManager manager;
    KhwPnpEnumeratorFilter filter{&apptest::acceptEveryKey};
    std::unique_ptr<sim::SimUsbBus> bus;
    std::shared_ptr<sim::Fx2FpgaGrabCamera> camera;
    KhwDeviceKey key;
    std::unique_ptr<ZelBrisko> window;
    KhwPnpManager::tHandle spy = nullptr;
    int departures = 0; // the manager's reports of the camera gone
};

TEST_P(ZelBriskoUsbSpeed, QuestionIsAskedOnceAndItsAnswerFollowed)
{
    const Case& c = GetParam();
    ASSERT_NE(key.getKeyData(), nullptr);
    apptest::BoxAnswer answer(QString::fromLatin1(c.answer));
    window->openDevice(key);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "USB Speed Adaption");
    EXPECT_EQ(answer.text(), "The current USB speed of the device does\nnot match its desired startup USB speed.\n\n"
                             "Do you want to try to renumerate the device\nto its desired speed?\n");

    const bool renumerate = c.renumerated;
    EXPECT_EQ(window->getPendingDeviceKey(), renumerate ? key : KhwDeviceKey());
    EXPECT_EQ(window->getDevice() == nullptr, renumerate || !c.open);
    if (renumerate) {
        ASSERT_TRUE(runUntil([&] { return departures == 1; })) << "the camera did not leave";
        EXPECT_EQ(window->getDevice(), nullptr);
        EXPECT_EQ(window->getPendingDeviceKey(), key);
        bus->holdRenumerations(false);
        ASSERT_TRUE(runUntil([&] { return window->getDevice() != nullptr; }))
            << "the camera was not opened again after re-enumerating; remembered: " << window->getRememberedDeviceKey();
        EXPECT_EQ(window->getPendingDeviceKey(), KhwDeviceKey());
    } else {
        // nothing more happens while the window runs
        runUntil([] { return false; }, 200);
        bus->holdRenumerations(false);
    }

    bus->waitForRenumerations();
    EXPECT_EQ(departures, renumerate ? 1 : 0);
    EXPECT_EQ(answer.count(), 1) << "the question is asked once";
    EXPECT_EQ(bus->renumerationCount(), renumerate ? 1u : 0u);
    EXPECT_EQ(camera->speed(), c.highSpeed ? platform::eUsbSpeed::HIGH : platform::eUsbSpeed::FULL);
    ASSERT_EQ(window->getDevice() != nullptr, c.open);
    if (c.open) {
        EXPECT_EQ(window->getCurrentDeviceKey(), key);
        EXPECT_EQ(window->getDevice()->isUsbHighSpeed(), c.highSpeed);
        EXPECT_EQ(window->getViewers().size(), 1u);
    } else {
        EXPECT_EQ(window->getCurrentDeviceKey(), KhwDeviceKey());
    }
    EXPECT_EQ(window->getRememberedDeviceKey(), KhwDeviceKey());
}

INSTANTIATE_TEST_SUITE_P(Answers, ZelBriskoUsbSpeed,
                         ::testing::Values(Case{"Renumerate", true, true, true}, Case{"Ignore", true, false, false},
                                           Case{"Abort", false, false, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.answer); });

} // namespace
