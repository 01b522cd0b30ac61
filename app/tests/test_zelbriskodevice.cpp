// The main window with a simulated Ethernet camera: opening from the device list, grabbing into the
// viewer, the status line and closing.
#include "app/tests/zelbriskodevicefixture.h"

#include "app/kxzelbriskoguierror.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropcatalogue.h"
#include "gui/kqtgrbdevice.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QScreen>
#include <QTest>

#include <functional>

namespace {

using apptest::DeviceFixture;

class ZelBriskoDevice : public DeviceFixture
{
protected:
    // The window with the server's camera published in its device list, after "no device".
    QComboBox* listServersCamera()
    {
        startServer();
        makeWindow();
        key = apptest::serverKey(server);
        publish(KhwDeviceKeyList{key});
        QComboBox* combo = child<QComboBox>("mp_ComboBox_Camera");
        EXPECT_EQ(combo->count(), 2);
        return combo;
    }

    KhwDeviceKey key;
};

TEST_F(ZelBriskoDevice, OpenFromTheListGrabAndClose)
{
    QComboBox* combo = listServersCamera();
    ASSERT_EQ(combo->count(), 2);
    combo->setCurrentIndex(1);
    emit combo->activated(1);

    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_EQ(window->getCurrentDeviceKey(), key);
    ASSERT_EQ(window->getViewers().size(), 1u);
    const ZelBrisko::tViewer& record = window->getViewers().front();
    EXPECT_EQ(record.portId, 1u);
    EXPECT_EQ(record.window->windowTitle().toStdString(), "Port #1 - default - " + key.toString() + " - Viewer - Zelbart Brisko");
    EXPECT_TRUE(record.window->isVisible());
    EXPECT_EQ(record.window->frameGeometry().topLeft(), QPoint(window->frameGeometry().right() + 1, window->frameGeometry().top()));
    EXPECT_TRUE(child<QWidget>("mp_pushButton_device_info")->isEnabled());
    EXPECT_TRUE(child<QWidget>("mp_ComboBox_image_format")->isEnabled());
    EXPECT_EQ(combo->currentIndex(), 1);
    // The camera came up with its FPGA unprogrammed: opening loads the grabber design.
    EXPECT_EQ(window->getDevice()->getValue<PROPID_CAM_FPGA_DESIGN_E>(), PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    // The preference shows the renderer the viewer really uses after its fall-backs.
    EXPECT_EQ(window->getPreferences().renderer.getValue(), (0x7004ul << 16) | unsigned(record.viewer->getRenderer()));
    EXPECT_TRUE(Kqtg2dViewer::getAvailableRenderers().count(record.viewer->getRenderer()));

    auto* run = child<QAbstractButton>("mp_pushButton_run");
    run->setChecked(true);
    ASSERT_TRUE(window->getGrabber()->isGrabbing());
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 200; }));
    // The viewer shows the port's images.
    EXPECT_TRUE(record.viewer->isImageShown());
    EXPECT_EQ(record.viewer->getcrSourceFormat().getWidth(), 64u);
    EXPECT_TRUE(record.locked);
    // The grabber reports its rates once a second; the viewer labels follow every 100 ms.
    QLabel* fps = child<QLabel>("mp_TextLabel_framerate_out");
    QLabel* rate = child<QLabel>("mp_TextLabel_data_transfer_rate_out");
    ASSERT_TRUE(runUntil([&] { return fps->text() != "0 (0)"; }));
    EXPECT_GT(fps->text().section(' ', 0, 0).toInt(), 0);
    EXPECT_EQ(rate->text().size(), 4);
    ASSERT_TRUE(runUntil([&] { return record.window->getStatusLabels()->frameCount->text() != ""; }));
    EXPECT_TRUE(record.window->getStatusLabels()->frameCount->text().startsWith("frame "));
    EXPECT_EQ(record.window->getStatusLabels()->framesDropped->text(), QStringLiteral("%1 drops").arg(record.droppedFrames));
    EXPECT_EQ(record.droppedFrames, 0u);

    window->closeDevice(false);
    EXPECT_EQ(window->getDevice(), nullptr);
    EXPECT_TRUE(window->getViewers().empty());
    EXPECT_FALSE(run->isChecked());
    EXPECT_EQ(fps->text(), "0 (0)");
    EXPECT_EQ(rate->text(), "0.0");
    EXPECT_EQ(window->getRememberedDeviceKey(), KhwDeviceKey());
    EXPECT_FALSE(child<QWidget>("mp_pushButton_device_info")->isEnabled());
}

// Leaving a changed setting asks first: "Cancel" keeps the device open and the program running,
// and a device chosen in the list meanwhile gives way to the open one again.
TEST_F(ZelBriskoDevice, CancelledQuestionKeepsTheDeviceAndTheWindow)
{
    QComboBox* combo = listServersCamera();
    ASSERT_EQ(combo->count(), 2);
    struct Case
    {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"no device chosen", [&] {
             combo->setCurrentIndex(0);
             emit combo->activated(0);
         }},
        {"window closed", [&] { EXPECT_FALSE(window->close()); }},
        {"Escape", [&] { QTest::keyClick(window.get(), Qt::Key_Escape); }},
    };
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    KhwTransfer transfer;
    transfer.appendVariant(window->getDevice()->getPropertyReference(PROPID_CAM_EXPOSURE_TIME_F).set(12.0f));
    transfer.checkPending();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::BoxAnswer answer{QStringLiteral("Cancel")};
        c.leave();
        EXPECT_EQ(answer.count(), 1);
        EXPECT_EQ(answer.title(), QStringLiteral("Confirm Discard Changes"));
        EXPECT_TRUE(KqtuApplication::isRunning());
        EXPECT_EQ(window->getCurrentDeviceKey(), key);
        EXPECT_EQ(combo->currentIndex(), 1);
        EXPECT_TRUE(window->getDevice()->isConfigurationModified());
    }
    // "Discard" lets the device go.
    apptest::BoxAnswer answer{QStringLiteral("Discard")};
    combo->setCurrentIndex(0);
    emit combo->activated(0);
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(window->getDevice(), nullptr);
}

// The combo keeps the form's narrow width: the popup list shows every entry whole, and the tool
// tip holds the current entry's full text.
TEST_F(ZelBriskoDevice, DeviceComboShowsFullNames)
{
    QComboBox* combo = listServersCamera();
    ASSERT_EQ(combo->count(), 2);
    const QString hint = QStringLiteral("select the device. grayed devices are busy, e.g. opened by another application");
    const QFontMetrics metrics(combo->view()->font());
    const int width = window->width();
    combo->showPopup();
    ASSERT_TRUE(combo->view()->isVisible());
    for (int row = 0; row < combo->count(); ++row) {
        combo->setCurrentIndex(row);
        const QString text = combo->itemText(row);
        ASSERT_FALSE(text.isEmpty());
        EXPECT_EQ(combo->toolTip(), text + QLatin1Char('\n') + hint) << row;
        EXPECT_GT(combo->view()->viewport()->width(), metrics.horizontalAdvance(text)) << text.toStdString();
    }
    combo->hidePopup();
    EXPECT_EQ(window->width(), width);
}

// A camera that publishes no configuration description still opens; its title has an empty one.
TEST_F(ZelBriskoDevice, ViewerTitleWithoutConfigurationDescription)
{
    std::vector<sim::EthCameraServer::Property> properties;
    for (const auto& p : sim::EthCameraServer::defaultProperties())
        if (p.id != 0x3007)
            properties.push_back(p);
    server.setProperties(properties);
    startServer();
    makeWindow();
    key = apptest::serverKey(server);
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    EXPECT_FALSE(window->getDevice()->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S));
    ASSERT_EQ(window->getViewers().size(), 1u);
    EXPECT_EQ(window->getViewers().front().window->windowTitle().toStdString(),
              "Port #1 -  - " + key.toString() + " - Viewer - Zelbart Brisko");
}

// A widget error waits for the next frame pass: with a device open it is thrown there (and the main
// loop closes the device); without one it is dropped.
TEST_F(ZelBriskoDevice, WidgetErrorIsThrownByTheNextPassWhileADeviceIsOpen)
{
    startServer();
    makeWindow();
    window->openDevice(apptest::serverKey(server));
    ASSERT_NE(window->getDevice(), nullptr);
    auto* settings = child<KqtgrbDevice>("mp_grbdevice_gui");
    ASSERT_NE(settings, nullptr);
    emit settings->guiException(settings, QStringLiteral("slotFirst"), std::runtime_error("first"));
    emit settings->guiException(settings, QStringLiteral("slotApply"), std::runtime_error("bad value"));
    try {
        window->process();
        ADD_FAILURE() << "no error thrown";
    } catch (const KxZelBriskoGuiError& e) {
        EXPECT_STREQ(e.what(), "ZelBrisko::guiException bad value in slotApply (mp_grbdevice_gui.mp_grbdevice_gui)");
    }
    EXPECT_TRUE(window->getGuiErrorText().empty());
    EXPECT_NO_THROW(window->process());
}

} // namespace
