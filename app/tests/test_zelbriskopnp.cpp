// The main window's plug-and-play rules: sequences of device lists that the scripted enumerator
// publishes (the manager turns them into events), opening and error closing, and direct handler
// calls for what the manager never sends (the preference reaction's list change).
//
// Cameras: A and B are simulated Ethernet cameras on two servers (serials 42 and 43); C is the
// key of a camera that is not there (its server has stopped), so opening it fails.
#include "app/tests/zelbriskodevicefixture.h"

#include <QComboBox>

#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace {

using apptest::DeviceFixture;

enum class Act
{
    Publish,    // the enumerator's next list, e.g. "A B*" (* busy), then the manager's poll
    Open,       // openDevice of the camera, as the combo box does
    ErrorClose, // closeDevice(true), as the main loop does after a device error
    AutoOpenOn, // the preference on, then the handler as its reaction calls it
    Call,       // handlePnpEvent(event, camera's key) directly
};

struct Step
{
    Act act;
    std::string arg;
    char open;           // camera open afterwards ('-': none)
    char remembered;     // remembered key afterwards ('-': none)
    int comboRows = -1;  // rows of the device combo box afterwards (-1: not checked)
    int boxes = 0;       // error boxes shown so far
    uint32_t event = 0;  // for Act::Call
};

struct Case
{
    const char* name;
    bool autoOpen;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

constexpr uint32_t kAppeared = KhwPnpManager::EVENT_APPEARED;
constexpr uint32_t kUnpluggedOpen = KhwPnpManager::EVENT_DISAPPEARED | KhwPnpManager::EVENT_FLAG_OPENED;

const std::vector<Case> kCases = {
    {"AutoOpenOffOnlyRefreshes",
     false,
     {{Act::Publish, "A", '-', '-', 2},
      {Act::Publish, "A B", '-', '-', 3},
      {Act::Publish, "A B*", '-', '-', 3},
      {Act::Publish, "B", '-', '-', 2},
      {Act::Publish, "", '-', '-', 1}}},
    {"FreeCameraOpens", true, {{Act::Publish, "A", 'A', '-', 1}}},
    {"BusyCameraOpensWhenFree",
     true,
     {{Act::Publish, "A*", '-', '-', 1}, {Act::Publish, "A*", '-', '-'}, {Act::Publish, "A", 'A', '-'}}},
    // With the list rule blocked by a remembered key, the busy change alone opens the camera.
    {"BusyChangeOpensByItself",
     true,
     {{Act::Publish, "B", 'B', '-'},
      {Act::ErrorClose, "", '-', 'B'},
      {Act::Publish, "A* B", '-', 'B'},
      {Act::Publish, "A B", 'A', '-'}}},
    {"UnpluggingTheOpenCameraClosesIt",
     false,
     {{Act::Publish, "A B", '-', '-', 3},
      {Act::Open, "A", 'A', '-', 3},
      {Act::Publish, "B", '-', '-', 2},
      {Act::Publish, "A B", '-', '-', 3}}},
    {"UnpluggingTheOpenCameraOpensTheNextFreeOne",
     true,
     {{Act::Publish, "A B", 'A', '-', 2}, {Act::Publish, "B", 'B', '-', 1}}},
    {"UnpluggingTheOpenCameraSkipsBusyOnes",
     true,
     {{Act::Publish, "A B*", 'A', '-'}, {Act::Publish, "B*", '-', '-'}, {Act::Publish, "B", 'B', '-'}}},
    {"ErrorClosedCameraBlocksEveryAutomaticOpening",
     true,
     {{Act::Publish, "A B", 'A', '-'},
      {Act::ErrorClose, "", '-', 'A', 2},
      {Act::Publish, "A* B", '-', 'A'},
      {Act::Publish, "A B", '-', 'A'},
      {Act::Call, "", '-', 'A', -1, 0, KhwPnpManager::EVENT_LISTCHANGE},
      // Unplugging it lifts both: the other camera opens in the same poll.
      {Act::Publish, "B", 'B', '-'}}},
    {"ErrorClosedCameraOpensAgainAfterReplugging",
     true,
     {{Act::Publish, "A", 'A', '-'},
      {Act::ErrorClose, "", '-', 'A'},
      {Act::Publish, "A*", '-', 'A'},
      {Act::Publish, "A", '-', 'A'},
      {Act::Publish, "", '-', '-'},
      {Act::Publish, "A", 'A', '-'}}},
    {"EventsForOtherCamerasOpenNothing",
     true,
     {{Act::Publish, "A", 'A', '-'},
      {Act::Publish, "A B*", 'A', '-'},
      {Act::Publish, "A B", 'A', '-'},
      {Act::Call, "B", 'A', '-', -1, 0, kAppeared},
      // The unplug flag for a key that is not the open one closes nothing.
      {Act::Call, "B", 'A', '-', -1, 0, kUnpluggedOpen},
      {Act::Publish, "A", 'A', '-'}}},
    {"TurningAutoOpenOnOpensTheFirstFreeCamera",
     false,
     {{Act::Publish, "A* B", '-', '-', 3}, {Act::AutoOpenOn, "", 'B', '-', 2}}},
    {"TurningAutoOpenOnWithOnlyBusyCamerasOpensNothing",
     false,
     {{Act::Publish, "A* B*", '-', '-'}, {Act::AutoOpenOn, "", '-', '-'}, {Act::Publish, "A* B", 'B', '-'}}},
    {"FailedOpeningIsRemembered",
     false,
     {{Act::Publish, "C", '-', '-'},
      {Act::Open, "C", '-', 'C', -1, 1},
      {Act::AutoOpenOn, "", '-', 'C', -1, 1},
      {Act::Publish, "C*", '-', 'C', -1, 1},
      {Act::Publish, "C", '-', 'C', -1, 1}}},
    // A camera that cannot be opened is tried once per plugging, not at every event.
    {"FailedAutomaticOpeningIsNotRetried",
     true,
     {{Act::Publish, "C", '-', 'C', -1, 1},
      {Act::Publish, "C*", '-', 'C', -1, 1},
      {Act::Publish, "C", '-', 'C', -1, 1},
      {Act::Publish, "", '-', '-', -1, 1},
      {Act::Publish, "C", '-', 'C', -1, 2}}},
};

class PnpFixture : public DeviceFixture
{
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        startServer();
        sim::EthCameraServer::CameraModel camera;
        camera.serial = 43;
        second.enableCamera(camera);
        second.enableGrabber(grbtest::EthGrabFixture::defaultModel());
        second.start("127.0.0.1");
        gone.enableCamera(sim::EthCameraServer::CameraModel{});
        gone.start("127.0.0.1");
        gone.stop();
    }
    void TearDown() override
    {
        DeviceFixture::TearDown();
        second.stop();
    }

    KhwDeviceKey key(char camera, bool busy = false) const
    {
        switch (camera) {
        case 'A': return apptest::serverKey(server, busy, 42);
        case 'B': return apptest::serverKey(second, busy, 43);
        case 'C': return apptest::serverKey(gone, busy, 44);
        default: return KhwDeviceKey();
        }
    }
    KhwDeviceKeyList list(const std::string& text) const
    {
        KhwDeviceKeyList keys;
        std::istringstream words(text);
        std::string word;
        while (words >> word)
            keys.insert(key(word[0], word.size() > 1 && word[1] == '*'));
        return keys;
    }
    static char letterOf(const KhwDeviceKey& k)
    {
        if (k == KhwDeviceKey())
            return '-';
        return char('A' + (k.getSerialNumber() - 42));
    }

    sim::EthCameraServer second;
    sim::EthCameraServer gone;
};

using ZelBriskoPnpEvents = PnpFixture;

// The manager marks the unplug event of the camera that the window has open (the grabber device
// registers itself as open); the window's close on unplug rests on that flag.
TEST_F(ZelBriskoPnpEvents, UnplugOfTheOpenCameraCarriesTheOpenedFlag)
{
    std::vector<std::pair<uint32_t, char>> seen;
    KhwPnpManager::tHandle spy = nullptr;
    // Registered before the window, so it hears each event while the window still has the camera.
    manager.registerHandler(
        spy,
        [&](uint32_t event, const KhwDeviceKey& k, uint32_t) {
            if (event & KhwPnpManager::EVENT_DISAPPEARED)
                seen.emplace_back(event, letterOf(k));
            return 0u;
        },
        &filter);
    makeWindow();
    publish(list("A B"));
    window->openDevice(key('A'));
    ASSERT_EQ(letterOf(window->getCurrentDeviceKey()), 'A');
    publish(list("B"));
    EXPECT_EQ(window->getDevice(), nullptr);
    publish(list(""));
    const std::vector<std::pair<uint32_t, char>> expected = {
        {KhwPnpManager::EVENT_DISAPPEARED | KhwPnpManager::EVENT_FLAG_OPENED, 'A'},
        {KhwPnpManager::EVENT_DISAPPEARED, 'B'}};
    EXPECT_EQ(seen, expected);
    manager.unregisterHandler(spy, false);
}

class ZelBriskoPnp : public PnpFixture, public ::testing::WithParamInterface<Case>
{
};

TEST_P(ZelBriskoPnp, EventSequence)
{
    const Case& c = GetParam();
    apptest::BoxAnswer answer;
    makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) { prefs.autoOpenDevices.setValue(c.autoOpen); });
    QComboBox* combo = child<QComboBox>("mp_ComboBox_Camera");
    ASSERT_NE(combo, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " (" << step.arg << ")");
        switch (step.act) {
        case Act::Publish: publish(list(step.arg)); break;
        case Act::Open: window->openDevice(key(step.arg[0])); break;
        case Act::ErrorClose: window->closeDevice(true); break;
        case Act::AutoOpenOn:
            window->getPreferences().autoOpenDevices.setValue(true);
            window->handlePnpEvent(KhwPnpManager::EVENT_LISTCHANGE, KhwDeviceKey(), 0);
            break;
        case Act::Call: window->handlePnpEvent(step.event, key(step.arg.empty() ? '-' : step.arg[0]), 0); break;
        }
        EXPECT_EQ(letterOf(window->getCurrentDeviceKey()), step.open);
        EXPECT_EQ(window->getDevice() != nullptr, step.open != '-');
        EXPECT_EQ(window->getViewers().size(), step.open != '-' ? 1u : 0u);
        EXPECT_EQ(letterOf(window->getRememberedDeviceKey()), step.remembered);
        EXPECT_EQ(window->getPendingDeviceKey(), KhwDeviceKey());
        EXPECT_EQ(answer.count(), step.boxes);
        if (step.comboRows >= 0) {
            EXPECT_EQ(combo->count(), step.comboRows);
            // The combo shows the open camera.
            if (step.open != '-') {
                EXPECT_EQ(combo->itemData(combo->currentIndex(), Qt::UserRole).value<KhwDeviceKey>(), key(step.open));
            }
        }
    }
    if (answer.count() > 0) {
        EXPECT_EQ(answer.text(), "An unrecoverable device error has occurred!");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ZelBriskoPnp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
