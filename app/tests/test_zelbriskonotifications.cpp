// The main window follows the camera's and the preferences' value changes: a camera shutting down,
// the stored configuration in use, the camera's push button, the host ring, the description, the
// renderer and auto-open; and the trigger controls bound to the grab mode.
#include "app/tests/zelbriskodevicefixture.h"
#include "display/screens/kg2dscreenfactory.h"
#include "display/screens/kxg2dscreen.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/log/tests/logcapture.h"
#include "grabber/kgrbproperty.h"
#include "gui/kqtgrbdevice.h"
#include "platform/tests/testsupport.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QDir>

#include <algorithm>

namespace {

using apptest::DeviceFixture;
using Property = sim::EthCameraServer::Property;

using namespace apptest::wire;

class ZelBriskoNotifications : public DeviceFixture
{
protected:
    void SetUp() override
    {
        // Log lines reach the captures and the window's listener only once the log runs.
        zeltest::globalTestLogPath();
        DeviceFixture::SetUp();
    }
    // The camera with the extra settings, opened by the window.
    void open(const std::vector<Property>& extra = {}, uint32_t ports = 1, uint32_t mode = 0)
    {
        std::vector<Property> properties = sim::EthCameraServer::defaultProperties();
        properties.insert(properties.end(), extra.begin(), extra.end());
        server.setProperties(properties);
        server.addShutdownAction();
        startServer(ports);
        makeWindow(mode);
        key = apptest::serverKey(server);
        window->openDevice(key);
        ASSERT_NE(window->getDevice(), nullptr);
    }
    QAbstractButton* runButton() { return child<QAbstractButton>("mp_pushButton_run"); }
    // Lets the window take what the camera sent so far: the description change sent last has
    // arrived once the viewer title shows it.
    void settle(const std::string& marker)
    {
        server.sendPropertyAttrib(0x3007, T_STRING, 0, A_VALUE, text(marker));
        ASSERT_TRUE(runUntil([&] {
            return window->getViewers().front().window->windowTitle().contains(QString::fromStdString(" - " + marker + " - "));
        }));
    }

    KhwDeviceKey key;
};

// A change of ranges or writability alone is no value change: the configuration's default and
// maximum and the shut-down action's writability change, and nothing happens.
TEST_F(ZelBriskoNotifications, ARangeChangeWithoutValueChangeChangesNothing)
{
    open(enumSetting(0x3006, "PROPID_GRAB_CONFIG_E", PROPID_GRAB_CONFIG_USER_DEFAULTS, 3));
    server.sendPropertyAttrib(0x3006, T_ENUM, 0, A_DEFAULT, words({PROPID_GRAB_CONFIG_FACTORY_DEFAULTS}));
    server.sendPropertyAttrib(0x3006, T_ENUM, 0, A_MAX, words({PROPID_GRAB_CONFIG_FACTORY_DEFAULTS}));
    server.sendPropertyAttrib(PROPID_DEVICE_SHUTDOWN, T_ACTION, 0, A_WRITEMASK, words({0}));
    ASSERT_NO_FATAL_FAILURE(settle("marker"));
    EXPECT_EQ(window->getDevice()->getDefault<PROPID_GRAB_CONFIG_E>(), PROPID_GRAB_CONFIG_FACTORY_DEFAULTS);
    EXPECT_FALSE(window->getDevice()->isPropertyWritable(PROPID_DEVICE_SHUTDOWN));
    EXPECT_FALSE(window->isDeviceShutdown());
    EXPECT_TRUE(child<QWidget>("mp_ComboBox_image_format")->isEnabled());
    EXPECT_TRUE(child<QWidget>("mp_ComboBox_trigger")->isEnabled());
    EXPECT_NE(window->getDevice(), nullptr);
}

// The camera going down, announced by itself or after the user wrote the action: the log line,
// then the next frame pass closes the device (its key not remembered) and shows the shutdown box.
struct ShutdownCase
{
    const char* name;
    bool written;
};

class ZelBriskoShutdown : public ZelBriskoNotifications, public ::testing::WithParamInterface<ShutdownCase>
{
};

TEST_P(ZelBriskoShutdown, ClosesTheDeviceWithTheShutdownBox)
{
    open();
    const zeltest::LogCapture log(KULOG_INFO);
    apptest::BoxAnswer answer;
    if (GetParam().written)
        window->getDevice()->getPropertyReference(PROPID_DEVICE_SHUTDOWN).set(KuEmpty());
    else
        server.announceShutdown();
    ASSERT_TRUE(runUntil([&] { return answer.count() >= 1; }));
    const std::vector<std::string> lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "I ZelBrisko: remote device is shutting down..."), lines.end());
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(answer.title(), "Device Shutdown");
    EXPECT_EQ(answer.text(), "Device is shutting down... \n\nPlease wait for the status LED going off \n"
                             "before unplugging the device!\n");
    EXPECT_EQ(window->getDevice(), nullptr);
    EXPECT_TRUE(window->getViewers().empty());
    EXPECT_FALSE(window->isDeviceShutdown());
    EXPECT_EQ(window->getRememberedDeviceKey(), KhwDeviceKey());
}

INSTANTIATE_TEST_SUITE_P(Roads, ZelBriskoShutdown,
                         ::testing::Values(ShutdownCase{"Announced", false}, ShutdownCase{"Written", true}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

// The factory defaults are edited only in service mode: outside it they disable the format and
// trigger combos, and any other configuration enables them again. Each case is a sequence of
// configurations the camera switches to, with the combos' state after each.
struct ConfigCase
{
    const char* name;
    uint32_t mode;
    std::vector<std::pair<uint32_t, bool>> steps;
};

class ZelBriskoConfig : public ZelBriskoNotifications, public ::testing::WithParamInterface<ConfigCase>
{
};

TEST_P(ZelBriskoConfig, FactoryDefaultsAreEditableOnlyInServiceMode)
{
    const ConfigCase& c = GetParam();
    open(enumSetting(0x3006, "PROPID_GRAB_CONFIG_E", PROPID_GRAB_CONFIG_USER_DEFAULTS, 3), 1, c.mode);
    for (const auto& step : c.steps) {
        const auto config = step.first;
        const auto enabled = step.second;
        SCOPED_TRACE(testing::Message() << std::hex << config);
        server.sendPropertyAttrib(0x3006, T_ENUM, 0, A_VALUE, words({config}));
        ASSERT_TRUE(runUntil([&] { return window->getDevice()->getValue<PROPID_GRAB_CONFIG_E>() == config; }));
        EXPECT_EQ(child<QWidget>("mp_ComboBox_image_format")->isEnabled(), enabled);
        EXPECT_EQ(child<QWidget>("mp_ComboBox_trigger")->isEnabled(), enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ZelBriskoConfig,
    ::testing::Values(ConfigCase{"Normal",
                                 0,
                                 {{PROPID_GRAB_CONFIG_FACTORY_DEFAULTS, false},
                                  {PROPID_GRAB_CONFIG_FACTORY_DEFAULTS + 2, true},
                                  {PROPID_GRAB_CONFIG_FACTORY_DEFAULTS, false},
                                  {PROPID_GRAB_CONFIG_USER_DEFAULTS, true}}},
                      ConfigCase{"Service",
                                 ZelBrisko::MODE_SERVICE,
                                 {{PROPID_GRAB_CONFIG_FACTORY_DEFAULTS, true}, {PROPID_GRAB_CONFIG_USER_DEFAULTS, true}}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The camera's push button: a click is answered by resetting the button property to "inactive",
// once; a short click asks for a snapshot only while snapshots can be taken, a long click starts a
// recording only while grabbing (the recording tests show that road).
struct ButtonCase
{
    const char* name;
    uint32_t click;
    bool grabbing;
    bool snapshot;
};

class ZelBriskoButton : public ZelBriskoNotifications, public ::testing::WithParamInterface<ButtonCase>
{
};

TEST_P(ZelBriskoButton, ClickIsServedAndReset)
{
    const ButtonCase& c = GetParam();
    zeltest::TempDir pictures;
    open(enumSetting(0x2190, "PROPID_BQT4RU_BUTTON_E", PROPID_BQT4RU_BUTTON_INACTIVE, 3));
    window->getPreferences().setValue<PROPID_ASK_FILENAMES_B>(false);
    window->getPreferences().setValue<PROPID_DEFAULT_DATA_PATH_S>(pictures.path());
    apptest::BoxAnswer answer;
    if (c.grabbing) {
        runButton()->setChecked(true);
        ASSERT_TRUE(runUntil([&] { return child<QWidget>("mp_pushButton_snapshot")->isEnabled(); }));
    }
    // Recording may start exactly while grabbing.
    EXPECT_EQ(child<QWidget>("mp_pushButton_recordavi")->isEnabled(), c.grabbing);
    const uint32_t sets = server.getModelCounters().propertySets.load();
    server.sendPropertyAttrib(0x2190, T_ENUM, 0, A_VALUE, words({c.click}));
    ASSERT_TRUE(runUntil([&] { return server.getModelCounters().propertySets.load() > sets; }));
    const auto snapshots = [&] { return QDir(QString::fromStdString(pictures.path())).entryList({"*.png"}).size(); };
    if (c.snapshot) {
        EXPECT_TRUE(runUntil([&] { return snapshots() == 1; }));
    }
    // The camera echoes the reset; the window does not answer its own reset again.
    ASSERT_NO_FATAL_FAILURE(settle("after"));
    EXPECT_EQ(server.getModelCounters().propertySets.load(), sets + 1);
    EXPECT_EQ(server.getPropertyValue(0x2190), words({PROPID_BQT4RU_BUTTON_INACTIVE}));
    EXPECT_EQ(snapshots(), c.snapshot ? 1 : 0);
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, ZelBriskoButton,
    ::testing::Values(ButtonCase{"ShortClickSnapshotsDisabled", PROPID_BQT4RU_BUTTON_SHORT_CLICK, false, false},
                      ButtonCase{"LongClickRecordingDisabled", PROPID_BQT4RU_BUTTON_LONG_CLICK, false, false},
                      ButtonCase{"ShortClickWhileGrabbing", PROPID_BQT4RU_BUTTON_SHORT_CLICK, true, true}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

// A host ring of no more images than ports: the viewers let their images go at once and show
// copies.
TEST_F(ZelBriskoNotifications, ShrinkingTheRingReleasesTheViewersImages)
{
    open();
    runButton()->setChecked(true);
    const ZelBrisko::tViewer& record = window->getViewers().front();
    ASSERT_TRUE(runUntil([&] { return record.frameCounter >= 10 && record.locked; }));
    const uint32_t frame = record.frameCounter;
    window->getGrabber()->setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(1);
    ASSERT_EQ(window->getGrabber()->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), 1);
    EXPECT_FALSE(record.locked);
    EXPECT_EQ(record.lastImage.getImageInfo().frameCounter, frame);
    EXPECT_TRUE(grbtest::matchesPattern(record.lastImage, frame));
    EXPECT_TRUE(record.viewer->isImageShown());
    // A ring that still holds more than one image per port leaves them alone.
    ASSERT_TRUE(runUntil([&] { return record.frameCounter >= frame + 5; }));
    window->getGrabber()->setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(8);
    ASSERT_TRUE(runUntil([&] { return record.locked; }));
    window->getGrabber()->setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(4);
    EXPECT_TRUE(record.locked);
}

// A new configuration description retitles every viewer.
TEST_F(ZelBriskoNotifications, ANewDescriptionRetitlesEveryViewer)
{
    open({}, 3);
    ASSERT_EQ(window->getViewers().size(), 3u);
    server.sendPropertyAttrib(0x3007, T_STRING, 0, A_VALUE, text("bench setup"));
    ASSERT_TRUE(runUntil([&] {
        return window->getDevice()->getValue<PROPID_GRAB_CONFIG_DESCRIPTION_S>() == "bench setup";
    }));
    for (const ZelBrisko::tViewer& record : window->getViewers())
        EXPECT_EQ(record.window->windowTitle().toStdString(),
                  "Port #" + std::to_string(record.portId) + " - bench setup - " + key.toString() + " - Viewer - Zelbart Brisko");
}

// A preferred renderer that cannot be created: the viewers fall back, and the preference shows the
// renderer in use.
TEST_F(ZelBriskoNotifications, AnUnavailableRendererFallsBackAndThePreferenceShowsTheOneUsed)
{
    const apptest::BrokenD3d9Renderer broken;
    open({}, 2);
    ZelBriskoPrefsProperties& prefs = window->getPreferences();
    const unsigned long qtImage = PROPID_RENDERER_QTIMAGE;
    ASSERT_EQ(prefs.getValue<PROPID_RENDERER_E>(), qtImage);
    prefs.setValue<PROPID_RENDERER_E>(PROPID_RENDERER_D3D9);
    for (const ZelBrisko::tViewer& record : window->getViewers())
        EXPECT_EQ(record.viewer->getRenderer(), Kqtg2dViewer::QTIMAGE);
    EXPECT_EQ(prefs.getValue<PROPID_RENDERER_E>(), qtImage);
    // The viewer still shows the camera's images (of its first port).
    runButton()->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().viewer->isImageShown(); }));
}

// Switching auto-open on with a free camera plugged in and nothing open opens it at once.
TEST_F(ZelBriskoNotifications, AutoOpenSwitchedOnOpensAFreeCamera)
{
    startServer();
    makeWindow();
    key = apptest::serverKey(server);
    publish(KhwDeviceKeyList{key});
    ASSERT_EQ(window->getDevice(), nullptr);
    window->getPreferences().setValue<PROPID_AUTO_OPEN_DEVICES_B>(true);
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getCurrentDeviceKey(), key);
    // Switching it off again changes nothing but the list: the select entry comes back.
    QComboBox* combo = child<QComboBox>("mp_ComboBox_Camera");
    ASSERT_EQ(combo->count(), 1);
    window->getPreferences().setValue<PROPID_AUTO_OPEN_DEVICES_B>(false);
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(window->getCurrentDeviceKey(), key);
}

// The preferences reach what they steer while a device is open: the viewer windows stay on top,
// the settings widget's confirm boxes and configuration folder, and the shared file dialog, which
// goes with a new data folder.
TEST_F(ZelBriskoNotifications, PreferencesReachTheirTargets)
{
    open({}, 2);
    ZelBriskoPrefsProperties& prefs = window->getPreferences();
    auto* settings = child<KqtgrbDevice>("mp_grbdevice_gui");
    ASSERT_NE(settings, nullptr);

    prefs.setValue<PROPID_STAY_ON_TOP_B>(true);
    for (const ZelBrisko::tViewer& record : window->getViewers())
        EXPECT_TRUE(record.window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    prefs.setValue<PROPID_STAY_ON_TOP_B>(false);
    for (const ZelBrisko::tViewer& record : window->getViewers()) {
        EXPECT_FALSE(record.window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(record.window->isVisible());
    }

    prefs.setValue<PROPID_SUPPRESS_SETTINGS_CONFIRM_BOXES_B>(true);
    EXPECT_TRUE(settings->getSuppressConfirmBoxes());
    prefs.setValue<PROPID_SUPPRESS_SETTINGS_CONFIRM_BOXES_B>(false);
    EXPECT_FALSE(settings->getSuppressConfirmBoxes());

    // A snapshot dialog open in the old folder.
    runButton()->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return child<QWidget>("mp_pushButton_snapshot")->isEnabled(); }));
    child<QAbstractButton>("mp_pushButton_snapshot")->animateClick();
    ASSERT_TRUE(runUntil([&] { return window->getFileDialog() != nullptr; }));
    EXPECT_EQ(window->getFileDialogKind(), 1);
    prefs.setValue<PROPID_DEFAULT_DATA_PATH_S>("/srv/pictures");
    EXPECT_EQ(window->getFileDialog(), nullptr);
    EXPECT_EQ(window->getFileDialogKind(), 0);
    EXPECT_EQ(settings->getConfigDataPath(), "/srv/pictures");
}

// ---- trigger controls ----

class ZelBriskoTrigger : public ZelBriskoNotifications
{
protected:
    QComboBox* combo() { return child<QComboBox>("mp_ComboBox_trigger"); }
    QWidget* softTrigger() { return child<QWidget>("mp_pushButton_soft_trigger"); }
    // The user picks the grab mode in the combo.
    void pick(uint32_t mode)
    {
        for (int row = 0; row < combo()->count(); ++row) {
            if (window->getTriggerConnector().getItemValue(row) == mode) {
                combo()->setCurrentIndex(row);
                emit combo()->activated(row);
                return;
            }
        }
        ADD_FAILURE() << "no row for mode " << std::hex << mode;
    }
};

// A camera with triggered modes: the label and the combo are bound to the grab mode in both
// directions; the soft trigger is offered and enabled only while grabbing in a soft mode.
TEST_F(ZelBriskoTrigger, ComboFollowsTheGrabModeAndEnablesTheSoftTrigger)
{
    open();
    EXPECT_TRUE(child<QWidget>("mp_TextLabel_trigger")->isVisible());
    EXPECT_TRUE(combo()->isVisible());
    EXPECT_TRUE(combo()->isEnabled());
    const KuPropertyReference& bound = window->getTriggerConnector().getPropertyReference();
    ASSERT_TRUE(bound.isValid());
    EXPECT_EQ(bound.getId(), PROPID_GRAB_MODE_E);
    EXPECT_EQ(bound.getProvider(), static_cast<KuPropertyInterface*>(window->getGrabber()));
    EXPECT_TRUE(softTrigger()->isVisible());
    EXPECT_FALSE(softTrigger()->isEnabled());

    // Software trigger while not grabbing: still disabled.
    pick(PROPID_GRAB_MODE_TRIGGERED_SOFT);
    EXPECT_EQ(window->getGrabber()->getValue<PROPID_GRAB_MODE_E>(), PROPID_GRAB_MODE_TRIGGERED_SOFT);
    EXPECT_FALSE(softTrigger()->isEnabled());
    // The mode changed elsewhere shows in the combo.
    window->getGrabber()->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_EXT);
    EXPECT_EQ(window->getTriggerConnector().getItemValue(combo()->currentIndex()), PROPID_GRAB_MODE_TRIGGERED_EXT);
    // Grabbing in a soft mode enables it, another mode disables it.
    runButton()->setChecked(true);
    EXPECT_FALSE(softTrigger()->isEnabled());
    window->getGrabber()->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT);
    EXPECT_TRUE(softTrigger()->isEnabled());
    window->getGrabber()->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_FREERUNNING);
    EXPECT_FALSE(softTrigger()->isEnabled());
}

// The mode names are longer than the combo of the narrow window: the popup list shows each whole,
// and the window keeps its width.
TEST_F(ZelBriskoTrigger, ModeNamesReadWholeInTheNarrowWindow)
{
    open();
    const int width = window->width();
    const QFontMetrics metrics(combo()->view()->font());
    int widest = 0;
    for (int row = 0; row < combo()->count(); ++row)
        widest = std::max(widest, metrics.horizontalAdvance(combo()->itemText(row)));
    ASSERT_GT(widest, combo()->width()) << "a mode name longer than the combo";

    combo()->showPopup();
    ASSERT_TRUE(combo()->view()->isVisible());
    for (int row = 0; row < combo()->count(); ++row) {
        EXPECT_GT(combo()->view()->viewport()->width(), metrics.horizontalAdvance(combo()->itemText(row)))
            << combo()->itemText(row).toStdString();
    }
    combo()->hidePopup();
    // the window keeps the form's width (the combo does not grow with its entries)
    EXPECT_EQ(window->width(), width);
    EXPECT_EQ(window->width(), 300);
}

// A grabber with hardware-triggered modes only: label and combo bound, no soft trigger.
TEST_F(ZelBriskoTrigger, HardwareOnlyModesHideTheSoftTrigger)
{
    open();
    KgrbBase* grabber = window->getGrabber();
    for (uint32_t soft : {PROPID_GRAB_MODE_TRIGGERED_SOFT, PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT})
        grabber->removeProperty(grabber->getPropertyReference(soft).getProperty());
    ASSERT_FALSE(window->getDevice()->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT));
    ASSERT_TRUE(window->getDevice()->hasProperty(PROPID_GRAB_MODE_TRIGGERED_EXT));
    window->showTriggerControls(true);
    EXPECT_TRUE(child<QWidget>("mp_TextLabel_trigger")->isVisible());
    EXPECT_TRUE(combo()->isVisible());
    EXPECT_TRUE(window->getTriggerConnector().getPropertyReference().isValid());
    EXPECT_FALSE(softTrigger()->isVisible());
    pick(PROPID_GRAB_MODE_TRIGGERED_EXT);
    EXPECT_EQ(grabber->getValue<PROPID_GRAB_MODE_E>(), PROPID_GRAB_MODE_TRIGGERED_EXT);
}

// Closing the device unbinds the combo: it writes nowhere and hides with its label and the soft
// trigger.
TEST_F(ZelBriskoTrigger, ClosingUnbindsTheCombo)
{
    open();
    window->closeDevice(false);
    const KqtuPropertyWidgetConnector& connector = window->getTriggerConnector();
    EXPECT_EQ(connector.getWidget(), combo());
    EXPECT_FALSE(connector.getPropertyReference().isValid());
    EXPECT_EQ(connector.getPropertyReference().getProvider(), nullptr);
    EXPECT_EQ(connector.getPropertyReference().getId(), 0u);
    EXPECT_FALSE(child<QWidget>("mp_TextLabel_trigger")->isVisible());
    EXPECT_FALSE(softTrigger()->isVisible());
    EXPECT_EQ(combo()->currentIndex(), -1);
    // Picking a row of the empty combo does nothing.
    emit combo()->activated(0);
    EXPECT_EQ(window->getDevice(), nullptr);
}

} // namespace
