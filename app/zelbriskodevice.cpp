// ZelBrisko: device selection, opening and closing, and plug-and-play events.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/properties/kupropertyfilter.h"
#include "foundation/files/kuregistry.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "gui/kqtgrbdevice.h"
#include "gui/kqthwdevicekeylistmodel.h"
#include "gui/kqtipformatlistmodel.h"
#include "gui/kqtucomboboxfit.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "ui_zelbrisko.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QComboBox>
#include <QToolTip>

namespace {

// The device list hint is shown once per run.
bool g_deviceHintShown = false;

} // namespace

// Rebuilds the device combo from the PnP manager's current key list and selects the row of
// m_currentDeviceKey. If there is no manager or no PnP handle, the list stays empty and the combo
// is disabled.
void ZelBrisko::updateDeviceComboBox()
{
    KhwDeviceKeyList keys;
    if (KhwPnpManager* manager = KhwPnpManager::instance(); manager && m_pnpHandle) {
        keys = manager->getDeviceKeyList(m_pnpHandle);
        // With auto-open off, an extra null key becomes a row. Activating that row sends the null
        // key to openDevice, which then only closes the current device.
        if (!keys.empty() && !m_prefs->autoOpenDevices.getValue())
            keys.insert(KhwDeviceKey());
    }
    m_deviceKeyListModel->setDeviceKeyList(keys);
    m_deviceKeyListModel->setCurrentDeviceKey(m_currentDeviceKey);
    // Clearing the row first makes the setCurrentIndex below a real change, even when the found
    // row number equals the old one.
    m_ui->mp_ComboBox_Camera->setCurrentIndex(-1);
    if (!keys.empty()) {
        m_ui->mp_TextLabel_device->setEnabled(true);
        m_ui->mp_ComboBox_Camera->setEnabled(true);
        bool busy = false;
        // The busy flag that findDeviceKey reports is not used here.
        m_ui->mp_ComboBox_Camera->setCurrentIndex(m_deviceKeyListModel->findDeviceKey(m_currentDeviceKey, busy));
        // The hint appears only when no device is open and auto-open is off. g_deviceHintShown
        // limits it to the first such call in the process.
        if (m_currentDeviceKey == KhwDeviceKey() && !m_prefs->autoOpenDevices.getValue() && !g_deviceHintShown) {
            QToolTip::showText(m_ui->mp_ComboBox_Camera->mapToGlobal(QPoint(0, 0)), QStringLiteral("select a device here!"),
                               m_ui->mp_ComboBox_Camera);
            g_deviceHintShown = true;
        }
    } else {
        m_ui->mp_TextLabel_device->setEnabled(false);
        m_ui->mp_ComboBox_Camera->setEnabled(false);
        // With no keys, the disabled combo still points at row 0 rather than at no row.
        m_ui->mp_ComboBox_Camera->setCurrentIndex(0);
    }
    // The texts may have changed under the same current row ("<select device>" and "<close current
    // device>").
    kqtuUpdateFittedComboBoxToolTip(m_ui->mp_ComboBox_Camera);
}

// Handles a pick from the device combo. Choosing the open device's own key skips the close check,
// and openDevice then just raises the window.
void ZelBrisko::on_mp_ComboBox_Camera_activated(int)
{
    // The current item, not the argument: the model may have changed under the activation.
    const int row = m_ui->mp_ComboBox_Camera->currentIndex();
    const KhwDeviceKey key = m_ui->mp_ComboBox_Camera->itemData(row, Qt::UserRole).value<KhwDeviceKey>();
    // If the current device refuses to close, rebuilding the combo puts the selection back on the
    // device that stays open.
    if (!(key == m_currentDeviceKey) && !checkDeviceCanBeClosed()) {
        updateDeviceComboBox();
        return;
    }
    openDevice(key);
}

// Opens the device for key, closes the current one for the null key, or re-shows the viewers when
// key is already open. Failures in the first steps are handled here; completeOpening builds the
// GUI once the device exists.
void ZelBrisko::openDevice(const KhwDeviceKey& key)
{
    const KhwDeviceKey nullKey;
    // An explicit non-null choice drops both the pending key (reopen after renumeration) and the
    // remembered key (no auto-reopen), so handlePnpEvent no longer acts on them.
    if (!(key == nullKey)) {
        m_pendingDeviceKey = nullKey;
        m_rememberedDeviceKey = nullKey;
    }
    if (key == nullKey) {
        closeDevice(false);
        return;
    }
    // If the same key is chosen while its device is open, nothing is reopened; only the window and
    // the viewers are refreshed.
    if (key == m_currentDeviceKey && m_device) {
        setUpdatesEnabled(true);
        raiseWindow();
        resetViewers(false, false);
        return;
    }
    kuLogI << "Switching device" << KuLogStream::endLine;

    auto popup = std::make_unique<QDialog>(this, Qt::Popup);
    {
        QPalette palette = popup->palette();
        palette.setColor(QPalette::All, popup->backgroundRole(), QColor(255, 240, 150, 255));
        popup->setPalette(palette);
        popup->setAutoFillBackground(true);
        auto* layout = new QHBoxLayout(popup.get());
        layout->addWidget(new QLabel(QStringLiteral("<b>switching device...</b>"), popup.get()));
    }
    // The pop-up is only shown when the window itself can be seen.
    if (isVisible() && !isMinimized())
        popup->show();

    if (m_device)
        closeDevice(false);
    else
        disableDeviceControls();
    // Old error text and the last log line are cleared so the error box reports only what this
    // opening logs. The log line is cleared under m_lastLogLineLock, the lock that guards it.
    m_guiErrorText.clear();
    {
        const std::lock_guard lock(m_lastLogLineLock);
        m_lastLogLine.clear();
    }
    // The key is set before the device exists; viewerTitle reads it when the viewer windows are
    // titled.
    m_currentDeviceKey = key;
    setUpdatesEnabled(false);

    // Creating the device, the USB speed check and the camera's FPGA design: a failure here leaves
    // no device open and remembers the key, so that it is not opened again automatically.
    try {
        m_device = std::make_unique<KgrbDevice>(std::string(), key, (m_registryMode & MODE_SERVICE) ? 0u : 1u, nullptr);
        // Speeds use 1 for full speed and 2 for high speed. Actual speed is 2 only if the
        // high-speed property exists and is true. Desired speed is 1 only if the startup property
        // exists and is false. For example, a device that is running at high speed and has no
        // startup property gives 2 against 2, so no question is asked.
        const uint32_t actualSpeed = m_device->hasProperty(PROPID_DEVICE_USB_HIGH_SPEED_B)
                                             && m_device->getValue<PROPID_DEVICE_USB_HIGH_SPEED_B>()
                                         ? 2
                                         : 1;
        const uint32_t desiredSpeed = m_device->hasProperty(PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B)
                                              && !m_device->getValue<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>()
                                          ? 1
                                          : 2;
        if (actualSpeed != desiredSpeed && m_device->canSwitchUsbSpeed()) {
            // The pop-up goes and the window is repainted and raised before the modal box, so the
            // question appears over an up-to-date window.
            popup->hide();
            updateDeviceComboBox();
            setUpdatesEnabled(true);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            raiseWindow();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            setUpdatesEnabled(false);
            QMessageBox question(QMessageBox::Question, QStringLiteral("USB Speed Adaption"),
                                 QStringLiteral("The current USB speed of the device does\nnot match its desired startup USB "
                                                "speed.\n\nDo you want to try to renumerate the device\nto its desired speed?\n"),
                                 QMessageBox::NoButton, this);
            QPushButton* renumerate = question.addButton(QStringLiteral("Renumerate"), QMessageBox::AcceptRole);
            question.addButton(QStringLiteral("Ignore"), QMessageBox::ActionRole);
            QPushButton* abort = question.addButton(QStringLiteral("Abort"), QMessageBox::RejectRole);
            question.setDefaultButton(renumerate);
            question.setEscapeButton(abort);
            question.exec();
            // Abort, or closing the box without any button, stops the opening. Ignore continues at
            // the current speed. Renumerate also continues as Ignore does when switchUsbSpeed
            // fails.
            bool abortOpening = question.clickedButton() == abort || question.clickedButton() == nullptr;
            if (question.clickedButton() == renumerate && m_device->switchUsbSpeed(desiredSpeed)) {
                // The pending key lets handlePnpEvent reopen this device when it reappears at the
                // new speed, even with auto-open off.
                m_pendingDeviceKey = key;
                abortOpening = true;
            }
            if (abortOpening) {
                // This way out leaves m_rememberedDeviceKey null, unlike the exception path, so
                // the device is not barred from being opened again.
                m_device.reset();
                m_currentDeviceKey = nullKey;
                raiseWindow();
                resetViewers(false, false);
                setUpdatesEnabled(true);
                return;
            }
        }
        // An unprogrammed FPGA is loaded with the grabber-only design before the GUI uses the
        // device.
        if (m_device->hasProperty(PROPID_CAM_FPGA_DESIGN_E)
            && m_device->getValue<PROPID_CAM_FPGA_DESIGN_E>() == PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED)
            m_device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    } catch (const KxBase& e) {
        kuLogE << "EXCEPTION: " << e.what() << KuLogStream::endLine;
        // The remembered key makes handlePnpEvent skip this device until it disappears
        // (EVENT_DISAPPEARED clears the key). It is saved before m_currentDeviceKey is nulled.
        m_rememberedDeviceKey = m_currentDeviceKey;
        m_device.reset();
        m_currentDeviceKey = nullKey;
        updateDeviceComboBox();
        popup->hide();
        raiseWindow();
        resetViewers(false, false);
        setUpdatesEnabled(true);
        showDeviceErrorBox();
        return;
    }
    // popup is passed by reference; completeOpening's guard destroys it.
    completeOpening(popup);
}

// Finishes an opening that openDevice started. It wires the device into the settings GUI, the
// format combo, one viewer window per sensor port, and the callbacks, then enables the device
// controls.
void ZelBrisko::completeOpening(std::unique_ptr<QDialog>& popup)
{
    // Updates come back on, and the pop-up goes, on every way out, also when an error passes.
    struct Restore
    {
        // popup refers to openDevice's pointer itself, so reset() in the destructor deletes the
        // dialog there.
        ZelBrisko* window;
        std::unique_ptr<QDialog>& popup;
        ~Restore()
        {
            window->setUpdatesEnabled(true);
            popup.reset();
        }
    } restore{this, popup};

    m_grabber = m_device->getGrabber();
    // Each sensor port's converter is told to prefer keeping the colour space.
    for (int i = 0; i < m_device->getSensorPortCount(); ++i)
        static_cast<KuPropertyInterface*>(m_device->getConverter(uint32_t(i)))
            ->setValue<PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B>(true);
    // The filter wraps the raw device pointer. closeDevice detaches the GUI, then resets the
    // filter before the device.
    mp_device_property_filter =
        std::make_unique<KuPropertyFilter>("ZelBrisko::mp_device_property_filter", m_device.get(), 0u);
    if (m_device->isPropertyWritable(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B)) {
        // enable starts at 0, so DPM configuration stays off unless the registry read stores a
        // nonzero value.
        int enable = 0;
        kuReadRegistryDword(true, "Software\\Zelbart\\Brisko", "EnableDPMConfig", enable);
        m_device->setValue<PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B>(enable != 0);
    }
    // The base mask is 0x16. Service mode adds 1 and registry mode bit 0x20 adds 8, so both
    // together give 0x1F. closeDevice detaches with 6.
    uint32_t sections = 2 | 4 | 0x10;
    if (m_registryMode & MODE_SERVICE)
        sections |= 1;
    if (m_registryMode & 0x20)
        sections |= 8;
    m_ui->mp_grbdevice_gui->setDevice(m_device.get(), nullptr, mp_device_property_filter.get(), sections);
    m_ui->mp_grbdevice_gui->setSuppressConfirmBoxes(m_prefs->suppressSettingsConfirmBoxes.getValue());
    m_ui->mp_grbdevice_gui->setConfigDataPath(zelBriskoDataFolder(m_prefs->defaultDataPath.getValue()));
    m_ui->mp_groupBox_settings->setVisible(true);
    // Trigger controls appear only if the device offers at least one of the three triggered modes;
    // the combo is enabled either way.
    if (m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_EXT) || m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT)
        || m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT))
        showTriggerControls(true);
    m_ui->mp_ComboBox_trigger->setEnabled(true);
    // Registry mode bit 0x10 turns on the stuck-bits check when the device lets it be written.
    if ((m_registryMode & 0x10) && m_device->isPropertyWritable(PROPID_PLUGIN_STUCK_BITS_CHECK_B))
        m_device->setValue<PROPID_PLUGIN_STUCK_BITS_CHECK_B>(true);

    m_currentSensorIndex = 0;
    // The low 16 bits of the selected sensor-properties value are read as a port id. For example,
    // 0x00010003 looks up port 3. Without the property, sensor 0 is used.
    if (m_grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E))
        m_currentSensorIndex =
            m_grabber->getSensorIndexOfPortId(uint32_t(m_grabber->getValue<PROPID_GRAB_SENSOR_PROPS_SELECT_E>() & 0xFFFF));
    m_currentPipelineIndex = m_grabber->getPipelineIndex(uint32_t(m_currentSensorIndex));
    m_triggerStallCount = 0;
    // This must run after the sensor and pipeline indices are set, because the format list and the
    // Bayer border check use them.
    rebuildImageFormatComboBox();
    updateDeviceComboBox();
    m_grabber->KuCallbackSource<KgrbFormatChangedCallback>::connect(this, 1);
    m_grabber->KuCallbackSource<KgrbFormatListChangedCallback>::connect(this, 1);
    raiseWindow();

    // One viewer window per sensor port, in ascending port id.
    const auto& portMap = m_grabber->getSensorPortMap();
    auto entry = portMap.begin();
    const int portCount = m_device->getSensorPortCount();
    // The loop stops at whichever ends first, the device's port count or the grabber's port map.
    for (int i = 0; i < portCount && entry != portMap.end(); ++i, ++entry) {
        tViewer record;
        record.portId = entry->first;
        record.sensorIndex = entry->second;
        record.window = new Kqtg2dScrollViewerWithStatusBar(
            nullptr, m_prefs->stayOnTop.getValue() ? Qt::WindowStaysOnTopHint : Qt::WindowFlags());
        Kqtg2dScrollViewer* scroll = record.window->getScrollViewer();
        record.viewer = new Kqtg2dViewer(scroll->viewport(), record.window->getStatusLabels());
        scroll->setViewer(record.viewer);
        // Only the low 16 bits of the stored renderer preference select the renderer.
        record.viewer->setRenderer(Kqtg2dViewer::eRenderer(m_prefs->renderer.getValue() & 0xFFFF));
        record.viewer->setVsync(m_prefs->rendererVsync.getValue());
        record.window->setWindowTitle(viewerTitle(record.portId));
        // room for some days of frames at 30 a second: the window keeps its width while they count
        Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = record.window->getStatusLabels();
        // 8888888 frames at 30 a second is about 296,000 seconds, roughly 3.4 days. The
        // dropped-frame label is sized for 88888.
        Kqtg2dScrollViewerWithStatusBar::reserveWidth(labels->frameCount, {frameCountText(8888888)});
        Kqtg2dScrollViewerWithStatusBar::reserveWidth(labels->framesDropped, {droppedFramesText(88888)});
        KipImageConverter* converter = m_device->getConverter(record.sensorIndex);
        record.viewer->setConverter(converter);
        // The entry is the record's position once pushed, because it is taken before push_back.
        m_viewerIndex[record.sensorIndex] = m_viewers.size();
        // The pointer is kept in a local because the record is moved into m_viewers just below.
        Kqtg2dViewer* viewer = record.viewer;
        connect(record.window, &Kqtg2dScrollViewerWithStatusBar::signalSizeAdjusted, this,
                [this, window = record.window] { viewerSizeAdjusted(window); });
        m_viewers.push_back(std::move(record));
        // The record is set up by its index in m_viewers, the one just pushed, before its screen
        // is initialised.
        setupViewer(m_viewers.size() - 1, true, true);
        viewer->initScreen();
        connect(viewer, &Kqtg2dViewer::signalFocusIn, this, &ZelBrisko::slotViewerFocusIn);
        connect(viewer, &Kqtg2dViewer::signalMouseHover, this, &ZelBrisko::slotViewerMouseHover);
        connect(viewer, &Kqtg2dViewer::signalMouseClickedRight, this, &ZelBrisko::slotViewerMenuRequested);
        converter->KipImageConverter::tFormatsChangedSource::connect(this, 1);
    }
    resetViewers(false, true);
    // The first viewer's reported renderer is written back to the preferences.
    if (!m_viewers.empty())
        m_prefs->setRenderer(int(m_viewers.front().viewer->getRenderer()));
    m_device->KuPropertyInterface::tAttribsChangedSource::connect(this, 1);
    m_grabber->KuCallbackSource<KgrbLutChangedCallback>::connect(this, 1);

    m_ui->mp_pushButton_device_info->setEnabled(true);
    // Auto-start only checks the run button; what starting involves is left to that button's
    // handling.
    if (m_prefs->autoStartGrabbing.getValue())
        m_ui->mp_pushButton_run->setChecked(true);
    for (QWidget* widget : deviceControls())
        widget->setEnabled(true);
    selectAviInputFormat();
    updateRecordButton();
    updateSnapshotButton();
    adaptRingBufferSize();
    updateStatusLine();
}

// Builds a viewer window title. For example, port 2 gives "Port #2 - <description> - <device key>
// - Viewer - <m_title>". Without a description the second field is left empty.
QString ZelBrisko::viewerTitle(uint32_t portId)
{
    // Devices without stored configurations (Ethernet cameras) have no description.
    std::string description;
    if (m_device && m_device->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S))
        description = m_device->getValue<PROPID_GRAB_CONFIG_DESCRIPTION_S>();
    return QStringLiteral("Port #%1 - %2 - %3 - Viewer - %4")
        .arg(portId)
        .arg(QString::fromStdString(description), QString::fromStdString(m_currentDeviceKey.toString()), m_title);
}

// Tears down everything completeOpening built and leaves no device open. rememberKey makes
// handlePnpEvent skip auto-reopening the closed key until that device disappears.
void ZelBrisko::closeDevice(bool rememberKey)
{
    // showDeviceErrorBox checks this flag, and showDeviceShutdownBox comes through here, so it is
    // cleared on every close.
    m_deviceShutdown = false;
    stopAviRecording();
    setUpdatesEnabled(false);
    if (rememberKey)
        m_rememberedDeviceKey = m_currentDeviceKey;
    if (m_grabber) {
        try {
            // A failed stop is only logged, so the teardown always carries on.
            m_grabber->stop();
        } catch (const std::exception& e) {
            kuLogW << "ZelBrisko::closeDevice stopping the grabber failed: " << e.what() << KuLogStream::endLine;
        }
    }
    m_ui->mp_pushButton_device_info->setEnabled(false);
    delete m_viewerMenu.data();
    m_menuActions.clear();
    m_shownRoiId = 0;
    m_roiOrigin = KuPoint<int>(-1, -1);
    m_viewersReady = false;
    releaseLockedImages(false);
    // Each record's window and viewer pointers are cleared after deletion, because the list is
    // dropped right after the loop.
    for (tViewer& record : m_viewers) {
        if (record.window) {
            record.window->hide();
            record.window->resize(record.window->minimumSize());
            if (Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = record.window->getStatusLabels()) {
                for (QLabel* label : {labels->coordinates, labels->frameCount, labels->framesDropped, labels->viewerMode})
                    if (label)
                        label->setText(QString());
            }
        }
        record.locked = false;
        record.lastImage = KgrbImage();
        if (record.viewer) {
            // The converter is unhooked and the screen released before the window holding the
            // viewer is deleted.
            record.viewer->setConverter(nullptr);
            record.viewer->releaseScreen();
        }
        record.frameCounter = 0;
        record.droppedFrames = 0;
        delete record.window;
        record.window = nullptr;
        record.viewer = nullptr;
    }
    m_viewers.clear();
    m_viewerIndex.clear();
    m_recordingDroppedFrames = 0;
    m_aviInputFormat = KipImageFormat();
    m_ui->mp_groupBox_settings->hide();
    // The settings GUI is detached before the filter and the device it was given are destroyed
    // below.
    m_ui->mp_grbdevice_gui->setDevice(nullptr, nullptr, nullptr, 6);
    // An information box may describe the device that is going.
    delete m_infoBox.data();
    showTriggerControls(false);
    m_formatListModel->setFormats({});
    updateDeviceComboBox();
    m_formatRows.clear();
    disableDeviceControls();
    setUpdatesEnabled(true);
    // A snapshot dialog without a snapshot to write has nothing left to serve.
    if (m_snapshotImage.getColorFormat() == 0 && m_fileDialog && m_fileDialogKind == 1) {
        delete m_fileDialog.data();
        m_fileDialogKind = 0;
    }
    // The filter is reset before the device because it was built on the device pointer.
    mp_device_property_filter.reset();
    m_device.reset();
    m_currentDeviceKey = KhwDeviceKey();
    m_grabber = nullptr;
    m_ui->mp_pushButton_run->setChecked(false);
    m_ui->mp_TextLabel_framerate_out->setText(QStringLiteral("0 (0)"));
    m_ui->mp_TextLabel_data_transfer_rate_out->setText(QStringLiteral("0.0"));
    m_pendingLutPort = -1;
    m_guiErrorText.clear();
    // Size is recomputed both before and after pending events so the window shrinks once the
    // hidden groups and viewers are gone.
    layout()->invalidate();
    adjustSize();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    adjustSize();
    KuLog::instance().flush();
}

// Reacts to plug-and-play events: it refreshes the combo, clears the remembered key, or closes a
// vanished open device. Then it may pick a device to open. It always returns 0.
uint32_t ZelBrisko::handlePnpEvent(uint32_t event, const KhwDeviceKey& key, uint32_t)
{
    kuLogI << "ZelBrisko::handlePnpEvent " << KhwPnpManager::eEvent(event) << ": " << key << KuLogStream::endLine;
    const KhwDeviceKey nullKey;
    if (event == KhwPnpManager::EVENT_LISTCHANGE) {
        updateDeviceComboBox();
    } else if (event == KhwPnpManager::EVENT_DISAPPEARED) {
        // A remembered key is forgotten once its device unplugs, so the device can be auto-opened
        // again on its return.
        if (key == m_rememberedDeviceKey)
            m_rememberedDeviceKey = nullKey;
    } else if (event == (KhwPnpManager::EVENT_DISAPPEARED | KhwPnpManager::EVENT_FLAG_OPENED)) {
        if (key == m_currentDeviceKey)
            closeDevice(false);
    }

    KhwDeviceKey candidate;
    const bool autoOpen = m_prefs->autoOpenDevices.getValue();
    // A candidate needs no open device, a key that is not remembered, an appearance or busy
    // change, and a free device. The pending key from renumeration is taken regardless of
    // auto-open. Any other key is taken only with auto-open on and nothing pending.
    if (m_currentDeviceKey == nullKey && !(key == m_rememberedDeviceKey)
        && (event == KhwPnpManager::EVENT_APPEARED || event == KhwPnpManager::EVENT_BUSYCHANGE) && !key.isBusy()) {
        if (key == m_pendingDeviceKey)
            candidate = key;
        else if (autoOpen && m_pendingDeviceKey == nullKey)
            candidate = key;
    }
    // This check runs for every event, including a list change or the close above. For example,
    // when an open device unplugs with auto-open on, the first free device in the enumerator's
    // list is opened, replacing any candidate chosen above. A remembered key blocks this fallback
    // entirely.
    if (autoOpen && m_rememberedDeviceKey == nullKey && m_currentDeviceKey == nullKey && m_pendingDeviceKey == nullKey) {
        const KhwDeviceKeyList free = KhwDeviceKeyList::selectNotBusy(KgrbDevice::getPnpEnumeratorFilter().getDeviceKeyList());
        if (!free.empty())
            candidate = free.at(0);
    }
    if (!(candidate == nullKey))
        openDevice(candidate);
    return 0;
}
