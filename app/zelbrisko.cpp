#include "app/zelbrisko.h"

#include "app/kxzelbriskoguierror.h"
#include "display/qt/kqtconversions.h"
#include "display/qt/kqtg2dscrollviewer.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/khwtransfer.h"
#include "foundation/kufileutils.h"
#include "foundation/kudir.h"
#include "foundation/kuinireader.h"
#include "foundation/kuprogrampaths.h"
#include "foundation/kupropcatalogue.h"
#include "foundation/kupropertyfilter.h"
#include "foundation/kuregistry.h"
#include "foundation/kuvirtualfilesystem.h"
#include "foundation/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "grabber/kxgrbbaseerror.h"
#include "gui/kqtgrbdevice.h"
#include "gui/kqthwdevicekeylistmodel.h"
#include "gui/kqtipformatlistmodel.h"
#include "image/kippngfile.h"
#include "gui/kqtuapplication.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "image/correction/kipcorrectionlut.h"
#include "ui_zelbrisko.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QStyle>
#include <QStandardPaths>
#include <QToolTip>

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace {

const char* const kIniName = "zelbrisko.ini";

std::string& logFilePath()
{
    static std::string path;
    return path;
}

// The device list hint is shown once per run.
bool g_deviceHintShown = false;

} // namespace

void zelBriskoInitResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(zelbrisko);
        return true;
    }();
    (void)once;
}

void ZelBrisko::setLogFilePath(const std::string& path)
{
    logFilePath() = path;
}

const std::string& ZelBrisko::getLogFilePath()
{
    return logFilePath();
}

ZelBrisko::ZelBrisko(uint32_t registryMode, KhwPnpEnumeratorFilter* filter, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags),
      m_ui(std::make_unique<Ui::ZelBrisko>()),
      m_title(QStringLiteral("Zelbart Brisko")),
      m_deviceKeyListModel(new KqthwDeviceKeyListModel(this)),
      m_registryMode(registryMode),
      m_ledOn((zelBriskoInitResources(), QStringLiteral(":/artwork/blue_led_on_greyback.png"))),
      m_ledOff(QStringLiteral(":/artwork/blue_led_off_greyback.png"))
{
    m_ui->setupUi(this);
    m_ui->mp_ComboBox_Camera->setModel(m_deviceKeyListModel);
    // The combo keeps the form's fixed width: its tool tip holds the whole current entry, and the
    // popup list is as wide as its longest entry.
    m_deviceComboHint = m_ui->mp_ComboBox_Camera->toolTip();
    connect(m_ui->mp_ComboBox_Camera, &QComboBox::currentIndexChanged, this, [this] { fitDeviceComboBox(); });
    m_formatListModel = new KqtipFormatListModel(this);
    m_ui->mp_ComboBox_image_format->setModel(m_formatListModel);
    // The logo button keeps the form's picture: the program has no bitmap resource of its own.
    setWindowTitle(QStringLiteral("Control - ") + m_title);

    KuLog::instance().addListener(m_logListener, &ZelBrisko::keepLastLogLine, 4, this);

    // The folder "BriskoConfig" below the maker's configuration folder; ZELBART_PATHS_BRISKOCONFIG
    // (or the registry's path value of that name) names another one.
    m_configPath = kuNormalizePath(kuSpecialDir::makeSpecialPath(0x10002, "BriskoConfig", "", "BriskoConfig")) + "/";

    // No preferences dialog is built: the window holds the set read from the ini file, and the
    // dialog's button stays disabled.
    m_prefs = std::make_unique<ZelBriskoPrefsProperties>(std::string());
    m_ui->mp_pushButton_prefs->setEnabled(false);
    try {
        KuIniReader ini(m_configPath + kIniName, false, KuIniReader::MODE_READ_ONLY, true);
        m_prefs->readConfig(ini);
    } catch (KxBase& e) {
        kuLogW << "ZelBrisko reading config failed, exception: " << e.what() << KuLogStream::endLine;
    }
    {
        std::ostringstream listing;
        listing << *m_prefs;
        kuLogI << "loaded preferences:\n" << listing.str() << KuLogStream::endLine;
    }

    checkDeviceBusSupport(KgrbDevice::getSupportedDeviceClasses());
    setPipeBrokenIndicator(false);
    move(m_prefs->controlWindowPos.getValue().x(), m_prefs->controlWindowPos.getValue().y());

    if (m_registryMode & MODE_SERVICE) {
        QPalette palette = m_ui->mp_groupBox_settings->palette();
        palette.setColor(m_ui->mp_groupBox_settings->backgroundRole(), QColor(255, 150, 140, 255));
        m_ui->mp_groupBox_settings->setPalette(palette);
        m_ui->mp_groupBox_settings->setAutoFillBackground(true);
    }

    if (KhwPnpManager* manager = KhwPnpManager::instance(); manager && filter) {
        manager->registerHandler(
            m_pnpHandle,
            [this](uint32_t event, const KhwDeviceKey& key, uint32_t value) { return handlePnpEvent(event, key, value); },
            filter);
    }

    m_statusTimer.start();
    closeDevice(false);
    if (KqtuApplication::isRunning()) {
        layout()->invalidate();
        adjustSize();
        setVisible(true);
    }
    closeDevice(false);
}

ZelBrisko::~ZelBrisko()
{
    try {
        closeDevice(false);
    } catch (const std::exception& e) {
        kuLogE << "ZelBrisko::~ZelBrisko closing the device failed: " << e.what() << KuLogStream::endLine;
    }
    try {
        kuCreateDirectories(m_configPath, true);
        KuIniReader ini(m_configPath + kIniName, false, KuIniReader::MODE_READ_WRITE, true);
        m_prefs->setValueClipped<PROPID_CONTROL_WINDOW_POS_POINT_I>(KuPoint<int>(pos().x(), pos().y()));
        m_prefs->writeConfig(ini);
        ini.save();
    } catch (KxBase& e) {
        kuLogW << "ZelBrisko storing config failed, exception: " << e.what() << KuLogStream::endLine;
    }
    if (KhwPnpManager* manager = KhwPnpManager::instance(); manager && m_pnpHandle)
        manager->unregisterHandler(m_pnpHandle, false);
    KuLog::removeListener(m_logListener);
}

void ZelBrisko::closeEvent(QCloseEvent* event)
{
    kuLogI << "ZelBrisko::closeEvent" << KuLogStream::endLine;
    if (!checkDeviceCanBeClosed()) {
        event->ignore();
        return;
    }
    if (auto* app = qobject_cast<KqtuApplication*>(QCoreApplication::instance()))
        app->slotQuitApp();
    closeDevice(false);
    event->accept();
}

bool ZelBrisko::checkDeviceCanBeClosed()
{
    if (!m_device || !m_ui->mp_grbdevice_gui)
        return true;
    try {
        const bool accepted = m_ui->mp_grbdevice_gui->queryStoreChanges();
        if (!accepted)
            kuLogI << "checkDeviceCanBeClosed(): denied" << KuLogStream::endLine;
        return accepted;
    } catch (const std::exception& e) {
        kuLogW << "checkDeviceCanBeClosed(): unknown device state, error: " << e.what() << ", accept close"
               << KuLogStream::endLine;
        return true;
    }
}

void ZelBrisko::raiseWindow()
{
    layout()->invalidate();
    adjustSize();
    setVisible(true);
}

// ---- device selection and lifecycle ----

void ZelBrisko::updateDeviceComboBox()
{
    KhwDeviceKeyList keys;
    if (KhwPnpManager* manager = KhwPnpManager::instance(); manager && m_pnpHandle) {
        keys = manager->getDeviceKeyList(m_pnpHandle);
        if (!keys.empty() && !m_prefs->autoOpenDevices.getValue())
            keys.insert(KhwDeviceKey());
    }
    m_deviceKeyListModel->setDeviceKeyList(keys);
    m_deviceKeyListModel->setCurrentDeviceKey(m_currentDeviceKey);
    m_ui->mp_ComboBox_Camera->setCurrentIndex(-1);
    if (!keys.empty()) {
        m_ui->mp_TextLabel_device->setEnabled(true);
        m_ui->mp_ComboBox_Camera->setEnabled(true);
        bool busy = false;
        m_ui->mp_ComboBox_Camera->setCurrentIndex(m_deviceKeyListModel->findDeviceKey(m_currentDeviceKey, busy));
        if (m_currentDeviceKey == KhwDeviceKey() && !m_prefs->autoOpenDevices.getValue() && !g_deviceHintShown) {
            QToolTip::showText(m_ui->mp_ComboBox_Camera->mapToGlobal(QPoint(0, 0)), QStringLiteral("select a device here!"),
                               m_ui->mp_ComboBox_Camera);
            g_deviceHintShown = true;
        }
    } else {
        m_ui->mp_TextLabel_device->setEnabled(false);
        m_ui->mp_ComboBox_Camera->setEnabled(false);
        m_ui->mp_ComboBox_Camera->setCurrentIndex(0);
    }
    fitDeviceComboBox();
}

void ZelBrisko::fitDeviceComboBox()
{
    QComboBox* combo = m_ui->mp_ComboBox_Camera;
    const QString current = combo->currentText();
    combo->setToolTip(current.isEmpty() ? m_deviceComboHint : current + QLatin1Char('\n') + m_deviceComboHint);
    const QFontMetrics metrics(combo->view()->font());
    int widest = 0;
    for (int row = 0; row < combo->count(); ++row)
        widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(row)));
    // the text plus the item's margins and a vertical scroll bar
    const int margins = 4 * combo->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, combo) +
                        combo->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, combo) + 16;
    combo->view()->setTextElideMode(Qt::ElideNone);
    combo->view()->setMinimumWidth(std::max(combo->width(), widest + margins));
}

void ZelBrisko::on_mp_ComboBox_Camera_activated(int)
{
    // The current item, not the argument: the model may have changed under the activation.
    const int row = m_ui->mp_ComboBox_Camera->currentIndex();
    const KhwDeviceKey key = m_ui->mp_ComboBox_Camera->itemData(row, Qt::UserRole).value<KhwDeviceKey>();
    if (!(key == m_currentDeviceKey) && !checkDeviceCanBeClosed()) {
        updateDeviceComboBox();
        return;
    }
    openDevice(key);
}

void ZelBrisko::openDevice(const KhwDeviceKey& key)
{
    const KhwDeviceKey nullKey;
    if (!(key == nullKey)) {
        m_pendingDeviceKey = nullKey;
        m_rememberedDeviceKey = nullKey;
    }
    if (key == nullKey) {
        closeDevice(false);
        return;
    }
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
    if (isVisible() && !isMinimized())
        popup->show();

    if (m_device)
        closeDevice(false);
    else
        disableDeviceControls();
    m_guiErrorText.clear();
    m_lastLogLine.clear();
    m_currentDeviceKey = key;
    setUpdatesEnabled(false);

    // Creating the device, the USB speed check and the camera's FPGA design: a failure here leaves
    // no device open and remembers the key, so that it is not opened again automatically.
    try {
        m_device = std::make_unique<KgrbDevice>(std::string(), key, (m_registryMode & MODE_SERVICE) ? 0u : 1u, nullptr);
        const uint32_t actualSpeed = m_device->hasProperty(PROPID_DEVICE_USB_HIGH_SPEED_B)
                                             && m_device->getValue<PROPID_DEVICE_USB_HIGH_SPEED_B>()
                                         ? 2
                                         : 1;
        const uint32_t desiredSpeed = m_device->hasProperty(PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B)
                                              && !m_device->getValue<PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B>()
                                          ? 1
                                          : 2;
        if (actualSpeed != desiredSpeed && m_device->canSwitchUsbSpeed()) {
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
            bool abortOpening = question.clickedButton() == abort || question.clickedButton() == nullptr;
            if (question.clickedButton() == renumerate && m_device->switchUsbSpeed(desiredSpeed)) {
                m_pendingDeviceKey = key;
                abortOpening = true;
            }
            if (abortOpening) {
                m_device.reset();
                m_currentDeviceKey = nullKey;
                raiseWindow();
                resetViewers(false, false);
                setUpdatesEnabled(true);
                return;
            }
        }
        if (m_device->hasProperty(PROPID_CAM_FPGA_DESIGN_E)
            && m_device->getValue<PROPID_CAM_FPGA_DESIGN_E>() == PROPID_CAM_FPGA_DESIGN_UNPROGRAMMED)
            m_device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
    } catch (const KxBase& e) {
        kuLogE << "EXCEPTION: " << e.what() << KuLogStream::endLine;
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
    completeOpening(popup);
}

void ZelBrisko::completeOpening(std::unique_ptr<QDialog>& popup)
{
    // Updates come back on, and the pop-up goes, on every way out, also when an error passes.
    struct Restore
    {
        ZelBrisko* window;
        std::unique_ptr<QDialog>& popup;
        ~Restore()
        {
            window->setUpdatesEnabled(true);
            popup.reset();
        }
    } restore{this, popup};

    m_grabber = m_device->getGrabber();
    for (int i = 0; i < m_device->getSensorPortCount(); ++i)
        static_cast<KuPropertyInterface*>(m_device->getConverter(uint32_t(i)))
            ->setValue<PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B>(true);
    mp_device_property_filter =
        std::make_unique<KuPropertyFilter>("ZelBrisko::mp_device_property_filter", m_device.get(), 0u);
    if (m_device->isPropertyWritable(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B)) {
        int enable = 0;
        kuReadRegistryDword(true, "Software\\Zelbart\\Brisko", "EnableDPMConfig", enable);
        m_device->setValue<PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B>(enable != 0);
    }
    uint32_t sections = 2 | 4 | 0x10;
    if (m_registryMode & MODE_SERVICE)
        sections |= 1;
    if (m_registryMode & 0x20)
        sections |= 8;
    m_ui->mp_grbdevice_gui->setDevice(m_device.get(), nullptr, mp_device_property_filter.get(), sections);
    m_ui->mp_grbdevice_gui->setSuppressConfirmBoxes(m_prefs->suppressSettingsConfirmBoxes.getValue());
    m_ui->mp_grbdevice_gui->setConfigDataPath(QString::fromStdString(m_prefs->defaultDataPath.getValue()));
    m_ui->mp_groupBox_settings->setVisible(true);
    if (m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_EXT) || m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT)
        || m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT))
        showTriggerControls(true);
    m_ui->mp_ComboBox_trigger->setEnabled(true);
    if ((m_registryMode & 0x10) && m_device->isPropertyWritable(PROPID_PLUGIN_STUCK_BITS_CHECK_B))
        m_device->setValue<PROPID_PLUGIN_STUCK_BITS_CHECK_B>(true);

    m_currentSensorIndex = 0;
    if (m_grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E))
        m_currentSensorIndex =
            m_grabber->getSensorIndexOfPortId(uint32_t(m_grabber->getValue<PROPID_GRAB_SENSOR_PROPS_SELECT_E>() & 0xFFFF));
    m_currentPipelineIndex = m_grabber->getPipelineIndex(uint32_t(m_currentSensorIndex));
    m_triggerStallCount = 0;
    rebuildImageFormatComboBox();
    updateDeviceComboBox();
    m_grabber->KuCallbackSource<KgrbFormatChangedCallback>::connect(this, 1);
    m_grabber->KuCallbackSource<KgrbFormatListChangedCallback>::connect(this, 1);
    raiseWindow();

    // One viewer window per sensor port, in ascending port id.
    const auto& portMap = m_grabber->getSensorPortMap();
    auto entry = portMap.begin();
    const int portCount = m_device->getSensorPortCount();
    for (int i = 0; i < portCount && entry != portMap.end(); ++i, ++entry) {
        tViewer record;
        record.portId = entry->first;
        record.sensorIndex = entry->second;
        record.window = new Kqtg2dScrollViewerWithStatusBar(
            nullptr, m_prefs->stayOnTop.getValue() ? Qt::WindowStaysOnTopHint : Qt::WindowFlags());
        Kqtg2dScrollViewer* scroll = record.window->getScrollViewer();
        record.viewer = new Kqtg2dViewer(scroll->viewport(), record.window->getStatusLabels());
        scroll->setViewer(record.viewer);
        record.viewer->setRenderer(Kqtg2dViewer::eRenderer(m_prefs->renderer.getValue() & 0xFFFF));
        record.viewer->setVsync(m_prefs->rendererVsync.getValue());
        record.window->setWindowTitle(viewerTitle(record.portId));
        KipImageConverter* converter = m_device->getConverter(record.sensorIndex);
        record.viewer->setConverter(converter);
        m_viewerIndex[record.sensorIndex] = m_viewers.size();
        Kqtg2dViewer* viewer = record.viewer;
        m_viewers.push_back(std::move(record));
        setupViewer(m_viewers.size() - 1, true, true);
        viewer->initScreen();
        connect(viewer, &Kqtg2dViewer::signalFocusIn, this, &ZelBrisko::slotViewerFocusIn);
        connect(viewer, &Kqtg2dViewer::signalMouseHover, this, &ZelBrisko::slotViewerMouseHover);
        connect(viewer, &Kqtg2dViewer::signalMouseClickedRight, this, &ZelBrisko::slotViewerMenuRequested);
        converter->KipImageConverter::tFormatsChangedSource::connect(this, 1);
    }
    resetViewers(false, true);
    if (!m_viewers.empty())
        m_prefs->setValueClipped<PROPID_RENDERER_E>(
            (static_cast<unsigned long>(PROPID_RENDERER_E) << 16) | unsigned(m_viewers.front().viewer->getRenderer()));
    m_device->KuPropertyInterface::tAttribsChangedSource::connect(this, 1);
    m_grabber->KuCallbackSource<KgrbLutChangedCallback>::connect(this, 1);

    m_ui->mp_pushButton_device_info->setEnabled(true);
    if (m_prefs->autoStartGrabbing.getValue())
        m_ui->mp_pushButton_run->setChecked(true);
    for (QWidget* widget : {static_cast<QWidget*>(m_ui->mp_frame_status),
                            static_cast<QWidget*>(m_ui->mp_TextLabel_image_format),
                            static_cast<QWidget*>(m_ui->mp_ComboBox_image_format),
                            static_cast<QWidget*>(m_ui->mp_pushButton_device_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_format_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_resize_viewer)})
        widget->setEnabled(true);
    selectAviInputFormat();
    updateRecordButton();
    updateSnapshotButton();
    adaptRingBufferSize();
    updateStatusLine();
}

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

void ZelBrisko::closeDevice(bool rememberKey)
{
    m_deviceShutdown = false;
    stopAviRecording();
    setUpdatesEnabled(false);
    if (rememberKey)
        m_rememberedDeviceKey = m_currentDeviceKey;
    if (m_grabber) {
        try {
            m_grabber->stop();
        } catch (const std::exception& e) {
            kuLogW << "ZelBrisko::closeDevice stopping the grabber failed: " << e.what() << KuLogStream::endLine;
        }
    }
    m_ui->mp_pushButton_device_info->setEnabled(false);
    m_viewerMenu.reset();
    m_menuActions.clear();
    m_shownRoiId = 0;
    m_roiOrigin = KuPoint<int>(-1, -1);
    m_viewersReady = false;
    releaseLockedImages(false);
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
    m_ui->mp_groupBox_settings->hide();
    m_ui->mp_grbdevice_gui->setDevice(nullptr, nullptr, nullptr, 6);
    // An information box may describe the device that is going.
    delete m_infoBox.data();
    m_ui->mp_TextLabel_trigger->hide();
    m_ui->mp_ComboBox_trigger->setCurrentIndex(0);
    m_ui->mp_pushButton_soft_trigger->hide();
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
    mp_device_property_filter.reset();
    m_device.reset();
    m_currentDeviceKey = KhwDeviceKey();
    m_grabber = nullptr;
    m_ui->mp_pushButton_run->setChecked(false);
    m_ui->mp_TextLabel_framerate_out->setText(QStringLiteral("0 (0)"));
    m_ui->mp_TextLabel_data_transfer_rate_out->setText(QStringLiteral("0.0"));
    m_pendingLutPort = -1;
    m_guiErrorText.clear();
    layout()->invalidate();
    adjustSize();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    adjustSize();
    KuLog::instance().flush();
}

void ZelBrisko::disableDeviceControls()
{
    for (QWidget* widget : {static_cast<QWidget*>(m_ui->mp_frame_status), static_cast<QWidget*>(m_ui->mp_TextLabel_image_format),
                            static_cast<QWidget*>(m_ui->mp_ComboBox_image_format),
                            static_cast<QWidget*>(m_ui->mp_pushButton_device_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_format_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_resize_viewer),
                            static_cast<QWidget*>(m_ui->mp_pushButton_recordavi),
                            static_cast<QWidget*>(m_ui->mp_pushButton_snapshot)})
        widget->setEnabled(false);
}

// ---- plug-and-play events ----

uint32_t ZelBrisko::handlePnpEvent(uint32_t event, const KhwDeviceKey& key, uint32_t)
{
    kuLogI << "ZelBrisko::handlePnpEvent " << KhwPnpManager::eEvent(event) << ": " << key << KuLogStream::endLine;
    const KhwDeviceKey nullKey;
    if (event == KhwPnpManager::EVENT_LISTCHANGE) {
        updateDeviceComboBox();
    } else if (event == KhwPnpManager::EVENT_DISAPPEARED) {
        if (key == m_rememberedDeviceKey)
            m_rememberedDeviceKey = nullKey;
    } else if (event == (KhwPnpManager::EVENT_DISAPPEARED | KhwPnpManager::EVENT_FLAG_OPENED)) {
        if (key == m_currentDeviceKey)
            closeDevice(false);
    }

    KhwDeviceKey candidate;
    const bool autoOpen = m_prefs->autoOpenDevices.getValue();
    if (m_currentDeviceKey == nullKey && !(key == m_rememberedDeviceKey)
        && (event == KhwPnpManager::EVENT_APPEARED || event == KhwPnpManager::EVENT_BUSYCHANGE) && !key.isBusy()) {
        if (key == m_pendingDeviceKey)
            candidate = key;
        else if (autoOpen && m_pendingDeviceKey == nullKey)
            candidate = key;
    }
    if (autoOpen && m_rememberedDeviceKey == nullKey && m_currentDeviceKey == nullKey && m_pendingDeviceKey == nullKey) {
        const KhwDeviceKeyList free = KhwDeviceKeyList::selectNotBusy(KgrbDevice::getPnpEnumeratorFilter().getDeviceKeyList());
        if (!free.empty())
            candidate = free.at(0);
    }
    if (!(candidate == nullKey))
        openDevice(candidate);
    return 0;
}

// ---- frame processing ----

bool ZelBrisko::process()
{
    bool result = false;
    if (!m_guiErrorText.empty()) {
        const std::string text = std::move(m_guiErrorText);
        m_guiErrorText.clear();
        // Without a device the error concerns nothing that still exists.
        if (m_device)
            throw KxZelBriskoGuiError(text);
    }
    if (m_deviceShutdown) {
        closeDevice(false);
        showDeviceShutdownBox();
    }
    for (tViewer& record : m_viewers)
        if (record.viewer && record.viewer->poll())
            result = true;
    if (!m_grabber)
        return false;

    bool ready = false;
    if (m_grabber->isGrabbing()) {
        m_readyTimer.resume();
        try {
            ready = m_grabber->isNextImageReady(-1);
        } catch (const KxGrbTriggerTimeout&) {
        } catch (const KxGrbTriggerStall&) {
            kuLogW << "ZelBrisko::process trigger stall" << KuLogStream::endLine;
            setPipeBrokenIndicator(true);
            ++m_triggerStallCount;
        } catch (const KxGrbMaxStartCounterError&) {
            m_readyTimer.stop();
            if (!showTransmissionFailureBox())
                throw;
        }
        m_readyTimer.stop();
    } else {
        m_grabber->processCommands();
    }
    // A box above may have let the device go.
    if (!m_grabber)
        return true;

    int sensorIndex = -1;
    bool lutRefresh = false;
    if (!ready && m_pendingLutPort >= 0) {
        sensorIndex = m_pendingLutPort;
        m_pendingLutPort = -1;
        const auto found = m_viewerIndex.find(uint32_t(sensorIndex));
        if (found != m_viewerIndex.end() && uint32_t(sensorIndex) < m_grabber->getSensorPortCount()) {
            const KipImageFormat& shown = m_viewers[found->second].lastImage.getFormat();
            lutRefresh = shown == m_grabber->getCorrectionLut(uint32_t(sensorIndex)).getcrFormat()
                         && shown == m_device->getConverter(0)->getcrSourceFormat();
        }
    }

    if (ready || lutRefresh) {
        KuTimer frameTimer;
        frameTimer.start();
        const double unlk = frameTimer.getElapsedMs();
        double lck = 0.0, conv = 0.0, render = 0.0;
        bool locked = false;
        KgrbImageInfo info;
        if (ready) {
            KgrbImage image;
            try {
                image = m_grabber->lockNextImage(-1, false);
            } catch (const KxGrbMaxStartCounterError&) {
                if (!showTransmissionFailureBox())
                    throw;
                return true;
            }
            info = image.getImageInfo();
            lck = frameTimer.getElapsedMs() - unlk;
            sensorIndex = int(info.sensorPortIndex);
            const auto found = m_viewerIndex.find(info.sensorPortIndex);
            if (found == m_viewerIndex.end()) {
                // A port without a viewer: nothing holds the image.
                m_grabber->unlockNextImage(image);
                sensorIndex = -1;
            } else {
                tViewer& record = m_viewers[found->second];
                KipImage none;
                record.viewer->showImage(none);
                if (record.locked)
                    m_grabber->unlockNextImage(record.lastImage);
                record.lastImage = image;
                record.locked = true;
                locked = true;
                // Only the record holds the image now, so that it can be unlocked in this call.
                image = KgrbImage();
                updateSnapshotButton();
            }
        }
        if (sensorIndex >= 0) {
            tViewer& record = m_viewers[m_viewerIndex.at(uint32_t(sensorIndex))];
            if (lutRefresh)
                record.lastImage.getLutBuffer() = m_grabber->getCorrectionLut(uint32_t(sensorIndex)).getLutBuffer();
            if (record.window->isVisible()) {
                const bool repaint = record.viewer->showImage(record.lastImage);
                conv = frameTimer.getElapsedMs() - lck - unlk;
                if (repaint)
                    record.viewer->update();
                render = frameTimer.getElapsedMs() - conv - lck - unlk;
            }
            if (locked) {
                const uint32_t skipped = info.framesSkipped;
                if (skipped != 0) {
                    m_recordingDroppedFrames += skipped;
                    record.droppedFrames += skipped;
                }
                if (zelBriskoCountSkippedFrames(skipped, m_triggerStallCount))
                    setPipeBrokenIndicator(true);
                record.frameCounter = info.frameCounter;
                if (sensorIndex == m_currentSensorIndex && m_recording)
                    feedAviFrame(record.lastImage);
            }
        }
        if (m_registryMode & MODE_TIMING_LOG) {
            char line[160];
            std::snprintf(line, sizeof(line), "isrdy %2.2f unlk %2.2f lck %2.2f conv %2.2f render %2.2f",
                          m_readyTimer.getAverageMs(), unlk, lck, conv, render);
            kuLogI << line << KuLogStream::endLine;
            m_readyTimer.restart();
        }
        result = true;
        // The stored ring size: no property road per frame.
        if (locked && uint64_t(m_grabber->getRingSize()) <= uint64_t(2) * m_grabber->getSensorPortCount())
            releaseLockedImages(true);
    }

    if (m_snapshotRequested) {
        serveSnapshotRequest();
        result = true;
    }
    if (m_grabber && m_grabber->updateFrameRate()) {
        updateStatusLine();
        result = true;
    }
    if (m_statusTimer.getElapsedMs() >= 100.0) {
        m_statusTimer.restart();
        for (tViewer& record : m_viewers) {
            if (!record.window)
                continue;
            const Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = record.window->getStatusLabels();
            if (labels->frameCount)
                labels->frameCount->setText(tr("frame %1").arg(record.frameCounter));
            if (labels->framesDropped)
                labels->framesDropped->setText(tr("%1 drops").arg(record.droppedFrames));
        }
        result = true;
    }
    if (m_pipeBrokenTimer.getElapsedMs() >= 100.0)
        setPipeBrokenIndicator(false);
    return result;
}

void ZelBrisko::releaseLockedImages(bool keepCopies)
{
    if (!m_grabber)
        return;
    for (tViewer& record : m_viewers) {
        if (!record.locked)
            continue;
        KgrbImage held = record.lastImage;
        KgrbImage replacement;
        if (keepCopies)
            replacement = KgrbImage(held.copy(), held.getImageInfo());
        KipImage shown = replacement;
        if (!(replacement.getFormat() == record.viewer->getcrSourceFormat()))
            shown = KipImage();
        record.viewer->showImage(shown);
        shown = KipImage();
        record.lastImage = replacement;
        m_grabber->unlockNextImage(held);
        record.locked = false;
    }
}

void ZelBrisko::showDeviceErrorBox()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    adjustSize();
    if (m_deviceShutdown) {
        showDeviceShutdownBox();
        return;
    }
    if (m_prefs && m_prefs->suppressErrorBox.getValue())
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("An unrecoverable device error has occurred!"), QMessageBox::Close, this,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QString details = m_lastLogLine.empty() ? QStringLiteral("no error information\n")
                                            : QString::fromLocal8Bit(m_lastLogLine) + QStringLiteral("\n");
    details += QStringLiteral("(see logfile \"%1\" for further details)").arg(QString::fromLocal8Bit(getLogFilePath()));
    box.setDetailedText(details);
    box.setDefaultButton(QMessageBox::Close);
    box.exec();
}

void ZelBrisko::showDeviceShutdownBox()
{
    closeDevice(false);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Device Shutdown"),
                    QStringLiteral("Device is shutting down... \n\nPlease wait for the status LED going off \nbefore "
                                   "unplugging the device!\n"),
                    QMessageBox::Ok, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

bool ZelBrisko::showTransmissionFailureBox()
{
    bool result = false;
    stopAviRecording();
    if (m_grabber)
        m_grabber->stop();
    const uint32_t timing[3] = {PROPID_CAM_PIXEL_CLOCK_F, PROPID_CAM_HBLANK_DURATION_I, PROPID_CAM_VBLANK_DURATION_I};
    bool differs = false;
    if (m_device) {
        KgrbDevice& device = *m_device;
        if (device.isPropertyWritable(PROPID_CAM_PIXEL_CLOCK_F))
            differs = differs || device.getValue<PROPID_CAM_PIXEL_CLOCK_F>() != device.getDefault<PROPID_CAM_PIXEL_CLOCK_F>();
        if (device.isPropertyWritable(PROPID_CAM_HBLANK_DURATION_I))
            differs = differs
                      || device.getValue<PROPID_CAM_HBLANK_DURATION_I>() != device.getDefault<PROPID_CAM_HBLANK_DURATION_I>();
        if (device.isPropertyWritable(PROPID_CAM_VBLANK_DURATION_I))
            differs = differs
                      || device.getValue<PROPID_CAM_VBLANK_DURATION_I>() != device.getDefault<PROPID_CAM_VBLANK_DURATION_I>();
    }
    const bool factory = m_device && m_device->hasProperty(PROPID_GRAB_CONFIG_E)
                         && m_device->getValue<PROPID_GRAB_CONFIG_E>() == PROPID_GRAB_CONFIG_FACTORY_DEFAULTS;
    const QString text = QStringLiteral("Data transmission from device failed permanently!\nGrabbing has been stopped!\n\n"
                                        "This may be due to insufficient bandwidth\nfor the current device timing.\n");
    if (differs && !factory) {
        QMessageBox question(QMessageBox::Question, QStringLiteral("Transmission failure"),
                             text + QStringLiteral("\nDo you want to restore device timing\nto its defaults?\n"),
                             QMessageBox::NoButton, this);
        QPushButton* restore = question.addButton(QStringLiteral("Restore"), QMessageBox::AcceptRole);
        QPushButton* cancel = question.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        question.setDefaultButton(restore);
        question.setEscapeButton(cancel);
        question.exec();
        if (question.clickedButton() == restore && m_device) {
            kuLogI << "resetting device timing to its defaults" << KuLogStream::endLine;
            // A reset refused before it reaches the camera (a default outside the range the camera
            // publishes) did not complete either: the caller takes the device error road.
            bool reset = false;
            try {
                KhwTransfer transfer;
                for (uint32_t id : timing) {
                    if (!m_device->isPropertyWritable(id))
                        continue;
                    const KuPropertyReference reference = m_device->getPropertyReference(id);
                    transfer.appendVariant(reference.set(reference.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT)));
                }
                reset = transfer.wait();
            } catch (const KxBase& e) {
                kuLogE << "resetting device timing failed: " << e.what() << KuLogStream::endLine;
            }
            if (reset) {
                if (m_grabber)
                    m_grabber->start();
                return true;
            }
        } else {
            result = true;
        }
    } else {
        QMessageBox box(QMessageBox::Information, QStringLiteral("Transmission failure"), text, QMessageBox::NoButton, this);
        QPushButton* ok = box.addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
        box.setDefaultButton(ok);
        box.setEscapeButton(ok);
        box.exec();
        // The box has one button: any way of closing it is that button.
        result = true;
    }
    m_ui->mp_pushButton_run->setChecked(false);
    m_ui->mp_pushButton_soft_trigger->setEnabled(false);
    return result;
}

void ZelBrisko::setPipeBrokenIndicator(bool on)
{
    if (m_ui->mp_PixmapLabel_pipe_broken)
        m_ui->mp_PixmapLabel_pipe_broken->setPixmap(on ? m_ledOn : m_ledOff);
    m_pipeBrokenOn = on;
    if (on) {
        m_pipeBrokenTimer.start();
    } else {
        m_pipeBrokenTimer.stop();
        m_pipeBrokenTimer.restart();
    }
}

void ZelBrisko::keepLastLogLine(const KuLogRecordHeader* record, void* window)
{
    if (record->level <= 6 && record->text && record->text[0])
        static_cast<ZelBrisko*>(window)->m_lastLogLine = record->text;
}

void ZelBrisko::checkDeviceBusSupport(uint32_t busFlags)
{
    if (busFlags & (KgrbDevicePnpConfig::CLASS_USB | KgrbDevicePnpConfig::CLASS_ETH))
        return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("Support for USB and Ethernet devices \nis globally disabled. \nPlease adapt configuration! \n"),
                    QMessageBox::NoButton, this);
    QPushButton* quit = box.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    QPushButton* ignore = box.addButton(QStringLiteral("Ignore"), QMessageBox::RejectRole);
    box.setDefaultButton(quit);
    box.setEscapeButton(ignore);
    box.exec();
    if (box.clickedButton() == quit) {
        kuLogI << "ZelBrisko: exiting, insufficient device bus support" << KuLogStream::endLine;
        if (auto* app = qobject_cast<KqtuApplication*>(QCoreApplication::instance()))
            app->slotQuitApp();
    }
}

void ZelBrisko::on_mp_grbdevice_gui_guiException(QObject* fp_object, const QString& fcr_method,
                                                 const KxGuiException& fcr_exc)
{
    const QString sender = fp_object ? fp_object->objectName() : QString();
    m_guiErrorText = QStringLiteral("ZelBrisko::guiException %1 in %2 (mp_grbdevice_gui.%3)")
                         .arg(QString::fromLocal8Bit(fcr_exc.what()), fcr_method, sender)
                         .toStdString();
}

void ZelBrisko::on_mp_pushButton_prefs_clicked()
{
    // Does nothing: there is no preferences dialog to open, and the button stays disabled.
}

void ZelBrisko::slotRestartGrabber()
{
    if (m_device && m_grabber && m_grabber->isGrabbing())
        m_grabber->start();
}

// ---- run control and status line ----

void ZelBrisko::on_mp_pushButton_run_toggled(bool f_checked)
{
    if (!m_device || !m_grabber) {
        updateRecordButton();
        return;
    }
    if (f_checked) {
        for (tViewer& record : m_viewers)
            record.droppedFrames = 0;
        m_grabber->resetFrameCounters();
        m_grabber->start();
        const unsigned long mode = m_grabber->getValue<PROPID_GRAB_MODE_E>();
        m_ui->mp_pushButton_soft_trigger->setEnabled(
            m_grabber->isGrabbing() && (mode == PROPID_GRAB_MODE_TRIGGERED_SOFT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT));
    } else {
        m_grabber->stop();
        m_ui->mp_pushButton_soft_trigger->setEnabled(false);
    }
    updateRecordButton();
}

void ZelBrisko::on_mp_ComboBox_image_format_activated(int f_index)
{
    if (!m_grabber)
        return;
    const auto row = m_formatRows.find(f_index);
    if (row == m_formatRows.end())
        return;
    m_grabber->setFormatIndex(uint32_t(row->second), m_currentPipelineIndex);
    updateStatusLine();
}

void ZelBrisko::on_mp_pushButton_soft_trigger_pressed()
{
    if (m_grabber)
        m_grabber->softTrigger();
}

void ZelBrisko::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        kuLogI << "ZelBrisko::keyPressEvent ESC" << KuLogStream::endLine;
        if (checkDeviceCanBeClosed()) {
            if (auto* app = qobject_cast<KqtuApplication*>(QCoreApplication::instance()))
                app->slotQuitApp();
        }
        event->accept();
        return;
    }
    if (m_device && m_device->getSensorPortCount() == 1 && !m_viewers.empty() && m_viewers.front().window) {
        // The one viewer takes the keys the main window does not use (zoom and the like).
        QKeyEvent forwarded(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                            event->nativeVirtualKey(), event->nativeModifiers(), event->text(), event->isAutoRepeat(),
                            ushort(event->count()));
        QCoreApplication::sendEvent(m_viewers.front().window->getScrollViewer(), &forwarded);
    }
    event->ignore();
}

QString zelBriskoDataFolder(const std::string& preference)
{
    if (!preference.empty())
        return QDir(QString::fromStdString(preference)).absolutePath();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

QString zelBriskoFrameRateText(double average, std::optional<double> estimated)
{
    const int a = int(average + 0.5);
    const int e = estimated ? int(*estimated + 0.5) : 0;
    return QStringLiteral("%1 (%2)").arg(a).arg(e);
}

QString zelBriskoDataRateText(int64_t bytesPerSecond)
{
    const int r = int(double(float(bytesPerSecond) * 0.00001f) + 0.5);
    return QStringLiteral("%1").arg(double(r) * 0.1, 4, 'f', 1);
}

bool zelBriskoCountSkippedFrames(uint32_t skipped, uint32_t& triggerStallCount)
{
    if (skipped == 0)
        return false;
    // Each trigger stall already lit the LED and accounts for one skipped frame.
    const bool lost = skipped > triggerStallCount;
    triggerStallCount = 0;
    return lost;
}

bool zelBriskoJitterLocked(double jitter)
{
    return jitter != 0.0 && jitter <= 0.5;
}

void ZelBrisko::updateStatusLine()
{
    if (!m_device)
        return;
    KgrbDevice& device = *m_device;
    std::optional<double> estimated;
    if (device.hasProperty(PROPID_GRAB_FRAMERATE_ESTIMATED_F))
        estimated = double(device.getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>());
    m_ui->mp_TextLabel_framerate_out->setText(
        zelBriskoFrameRateText(double(device.getValue<PROPID_GRAB_FRAMERATE_AVERAGE_F>()), estimated));
    m_ui->mp_TextLabel_data_transfer_rate_out->setText(
        zelBriskoDataRateText(int64_t(device.getValue<PROPID_GRAB_DATARATE_AVERAGE_I>())));

    QLabel* label = m_ui->mp_TextLabel_framerate_out;
    if (device.hasProperty(PROPID_GRAB_MODE_E) && device.getValue<PROPID_GRAB_MODE_E>() == PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING
        && device.hasProperty(PROPID_GRAB_SYNC_FREERUN_JITTER_F)) {
        const double jitter = double(device.getValue<PROPID_GRAB_SYNC_FREERUN_JITTER_F>());
        const QColor colour = zelBriskoJitterLocked(jitter) ? QColor(200, 255, 200, 255) : QColor(255, 200, 200, 255);
        QPalette palette = label->palette();
        palette.setColor(QPalette::All, label->backgroundRole(), colour);
        label->setPalette(palette);
        label->setAutoFillBackground(true);
        label->setToolTip(tr("average frame rate (in parentheses: initial frame rate), red: not locked, green: locked to "
                             "external trigger"));
    } else {
        label->setAutoFillBackground(false);
        label->setToolTip(tr("average frame rate (in parentheses: estimated maximum frame rate)"));
    }
}

// ---- viewers ----

void ZelBrisko::setupViewer(size_t r, bool resize, bool place)
{
    m_viewersReady = false;
    if (r >= m_viewers.size())
        return;
    tViewer& record = m_viewers[r];
    if (m_device) {
        if (resize) {
            Kqtg2dScrollViewer* scroll = record.window->getScrollViewer();
            const bool qdm = m_device->hasProperty(PROPID_CAM_DEVICE_TYPE_E)
                             && m_device->getValue<PROPID_CAM_DEVICE_TYPE_E>() == PROPID_CAM_DEVICE_TYPE_QDM;
            scroll->setDisplayAspect(qdm ? 4 : 0, qdm ? 3 : 0);
            // Before the first format arrives the viewer has nothing to size to; the scroll viewer
            // sizes itself when the surface format appears.
            if (!record.viewer->getTargetFormatList(nullptr).empty())
                scroll->resizeProp(1, 1, true);
        }
        if (place) {
            record.window->move(getViewerPosition(r));
            record.window->show();
            record.window->raise();
        }
    } else {
        record.window->hide();
    }
    if (resize) {
        m_roiOrigin = KuPoint<int>(-1, -1);
        showRoi(r, 0);
    }
    activateWindow();
    m_viewersReady = true;
}

void ZelBrisko::resetViewers(bool resize, bool place)
{
    for (size_t r = 0; r < m_viewers.size(); ++r)
        setupViewer(r, resize, place);
}

QPoint ZelBrisko::getViewerPosition(size_t r) const
{
    const QRect main = frameGeometry();
    const QPoint base(main.right() + 1, main.top());
    if (m_viewers.empty() || !m_viewers.front().window)
        return base;
    const QRect first = m_viewers.front().window->frameGeometry();
    switch (r) {
    case 1:
        return base + QPoint(first.width(), 0);
    case 2:
        return base + QPoint(0, first.height());
    case 3:
        return base + QPoint(first.width(), first.height());
    default:
        return base;
    }
}

void ZelBrisko::showRoi(size_t r, uint32_t id)
{
    m_shownRoiId = id;
    if (r >= m_viewers.size() || !m_viewers[r].viewer)
        return;
    KuRect<int> rect(0, 0, 0, 0);
    std::string label;
    if (m_device && id != 0 && m_device->hasProperty(id)) {
        const KuConstPropertyReference reference = m_device->getConstPropertyReference(id);
        if (reference.isValid()) {
            rect = reference.get<KuRect<int>>();
            label = reference.getDescription() ? reference.getDescription() : "";
        }
    }
    if (m_grabber)
        rect = m_grabber->mapRoiPropToSourceImage(m_viewers[r].sensorIndex, id, rect);
    m_viewers[r].viewer->setOverlayRect(rect, label);
}

void ZelBrisko::on_mp_pushButton_resize_viewer_clicked()
{
    resetViewers(true, true);
}

void ZelBrisko::slotViewerFocusIn(Kqtg2dViewer* fp_this)
{
    if (!m_device || !m_viewersReady)
        return;
    for (const tViewer& record : m_viewers) {
        if (record.viewer != fp_this)
            continue;
        if (m_device->isPropertyWritable(PROPID_GRAB_SENSOR_PROPS_SELECT_E))
            m_device->setValueClipped<PROPID_GRAB_SENSOR_PROPS_SELECT_E>(
                (static_cast<unsigned long>(PROPID_GRAB_SENSOR_PROPS_SELECT_E) << 16) | record.portId);
        return;
    }
}

// ---- notifications ----

KuEmpty ZelBrisko::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    onPropertyAttribsChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbFormatChangedCallback& record)
{
    onFormatChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbFormatListChangedCallback& record)
{
    onFormatListChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbLutChangedCallback& record)
{
    onLutChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KipImageConverterFormatsChangedCallback& record)
{
    onConverterFormatsChanged(record);
    return {};
}

void ZelBrisko::onPropertyAttribsChanged(const KuPropertyAttribsChangedCallback& record)
{
    if (record.id == 0 || !(record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE) || !record.sender)
        return;
    // The port selection makes that port the current one (a focused viewer writes it).
    if (record.id == PROPID_GRAB_SENSOR_PROPS_SELECT_E && m_device && m_grabber) {
        const unsigned long value = record.sender->getConstPropertyReference(record.id).get<unsigned long>();
        m_shownRoiId = 0;
        m_roiOrigin = KuPoint<int>(-1, -1);
        for (tViewer& viewer : m_viewers)
            if (viewer.viewer)
                viewer.viewer->setOverlayRect(KuRect<int>(0, 0, 0, 0), std::string());
        const int32_t index = m_grabber->getSensorIndexOfPortId(uint32_t(value & 0xFFFF));
        if (index >= 0) {
            m_currentSensorIndex = index;
            m_currentPipelineIndex = m_grabber->getPipelineIndex(uint32_t(index));
        }
        rebuildImageFormatComboBox();
        selectAviInputFormat();
        updateRecordButton();
        updateSnapshotButton();
    }
    // The other property reactions join with their own part.
}

void ZelBrisko::onFormatChanged(const KgrbFormatChangedCallback&)
{
    rebuildImageFormatComboBox();
    adaptRingBufferSize();
    m_roiOrigin = KuPoint<int>(-1, -1);
    const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (record != m_viewerIndex.end())
        showRoi(record->second, m_shownRoiId);
    updateSnapshotButton();
}

void ZelBrisko::onFormatListChanged(const KgrbFormatListChangedCallback&)
{
    rebuildImageFormatComboBox();
}

void ZelBrisko::onLutChanged(const KgrbLutChangedCallback& record)
{
    // The next frame pass shows that port's last image again with the new table.
    m_pendingLutPort = int(record.value);
}

void ZelBrisko::onConverterFormatsChanged(const KipImageConverterFormatsChangedCallback&) {}

// Recording and the ROI menu join with their own parts: their members below do nothing yet. The
// trigger controls bind the grab mode through a property widget connector, which the program
// does not have yet: the label and the soft trigger button stay as the closed device left them.
void ZelBrisko::showTriggerControls(bool) {}
void ZelBrisko::selectAviInputFormat() {}
void ZelBrisko::updateRecordButton() {}
void ZelBrisko::adaptRingBufferSize() {}
void ZelBrisko::stopAviRecording() {}
void ZelBrisko::feedAviFrame(const KgrbImage&) {}
void ZelBrisko::on_mp_pushButton_recordavi_clicked() {}
void ZelBrisko::slotRecordAviSelected() {}
void ZelBrisko::slotRecordingDialogClosed() {}
void ZelBrisko::slotViewerMouseHover(Kqtg2dViewer*, const QPoint&) {}
void ZelBrisko::slotViewerMenuRequested(Kqtg2dViewer*, const QPoint&) {}
void ZelBrisko::slotViewerMenuActionTriggered(QAction*) {}

// ---- information boxes ----

namespace {

std::string label(const char* text)
{
    return QCoreApplication::translate("ZelBrisko", text).toStdString();
}

} // namespace

std::string zelBriskoDeviceInfoText(const KhwDeviceKey& key, KuPropertyInterface& properties, int sensorPortCount,
                                    const std::string& deviceName, uint32_t configurationSlots)
{
    std::ostringstream text;
    text << label("-------- general device infos ---------------\n");
    text << label("device type: ") << KhwDeviceKey::deviceTypeToString(key.getDeviceType()) << '\n';
    text << label("product: ") << key.getProductName() << '\n';
    text << label("serial: #") << std::setw(6) << std::setfill('0') << key.getSerialNumber() << '\n';
    text << label("ids: vid=0x") << std::hex << std::setw(4) << key.getVendorId() << ", " << label("pid=0x")
         << std::setw(4) << key.getProductId() << std::dec << std::setfill(' ') << '\n';
    if (properties.hasProperty(PROPID_DEVICE_USB_HIGH_SPEED_B))
        text << label("speed: ")
             << (properties.getValue<PROPID_DEVICE_USB_HIGH_SPEED_B>() ? label("highspeed") : label("fullspeed")) << '\n';
    if (key.getDeviceType() == KhwDeviceKey::ETH)
        text << label("address: ") << (key.getKeyData() ? key.getKeyData()->toString() : std::string()) << '\n';

    text << label("\n-------- sensor characteristics -----------\n");
    text << label("count: ") << sensorPortCount << '\n';
    if (properties.hasProperty(PROPID_CAM_SENSOR_SIZE_I))
        text << label("size: ") << properties.getValue<PROPID_CAM_SENSOR_SIZE_I>() << '\n';
    if (properties.hasProperty(PROPID_CAM_DEVICE_TYPE_E)) {
        text << label("type: ") << properties.getConstPropertyReference(PROPID_CAM_DEVICE_TYPE_E).printValue();
        if (properties.hasProperty(PROPID_CAM_MONOCHROME_MODE_B))
            text << ", "
                 << (properties.getValue<PROPID_CAM_MONOCHROME_MODE_B>() ? label("monochrome") : label("colored"));
        text << '\n';
    }
    if (properties.hasProperty(PROPID_CAM_GLOBAL_SHUTTER_B))
        text << label("shutter: ")
             << (properties.getValue<PROPID_CAM_GLOBAL_SHUTTER_B>() ? label("global") : label("rolling"));
    text << '\n';

    // The device's files: firmware, stored configurations and user data live in the directory of
    // its name.
    KuDir files;
    if (!deviceName.empty())
        files = KuDir(deviceName);
    const auto entrySize = [&files](const std::string& name) -> std::optional<uint64_t> {
        const auto entry = files.find(name);
        if (entry == files.end())
            return std::nullopt;
        return entry->getSize();
    };
    const auto sizeOrNone = [&](const std::string& name) {
        const std::optional<uint64_t> size = entrySize(name);
        return size ? std::to_string(*size) + label(" bytes\n") : label("none\n");
    };

    text << label("\n-------- firmware characteristics -----------\n");
    text << label("version: ") << unsigned(key.getVersionMajor()) << '.' << std::setw(2) << std::setfill('0')
         << unsigned(key.getVersionMinor()) << std::setfill(' ') << '\n';
    if (!deviceName.empty()) {
        text << label("size: ");
        if (const std::optional<uint64_t> firmware = entrySize("FW")) {
            text << *firmware << label(" bytes");
            if (properties.hasProperty(PROPID_DEVICE_FIRMWARE_COMPRESSED_B)
                && properties.getValue<PROPID_DEVICE_FIRMWARE_COMPRESSED_B>())
                text << label(" (compressed)");
            text << '\n';
        } else {
            text << label("(in ram only)\n");
        }
    }

    text << label("\n-------- hardware characteristics -----------\n");
    if (properties.hasProperty(PROPID_DEVICE_HARDWARE_REVISION_I)) {
        const int revision = properties.getValue<PROPID_DEVICE_HARDWARE_REVISION_I>();
        text << label("version: ") << revision / 100 << '.' << revision % 100 << '\n';
    }
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_TOTAL_I))
        text << label("nv mem size: ") << properties.getValue<PROPID_DEVICE_NV_MEM_TOTAL_I>() << label(" bytes\n");
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_FREE_I))
        text << label("nv mem free: ") << properties.getValue<PROPID_DEVICE_NV_MEM_FREE_I>() << label(" bytes\n");
    if (properties.hasProperty(PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B))
        text << label("nv mem filesystem: ")
             << (properties.getValue<PROPID_DEVICE_NV_MEM_FILESYS_FORMAT_B>() ? label("yes") : label("no")) << '\n';

    if (!deviceName.empty()) {
        text << label("\n-------- configs ----------------------------\n");
        text << label("old-style configs: ") << sizeOrNone("OLD");
        text << label("new-style factory defaults: ") << sizeOrNone("cfg0");
        // Slot 0 holds the factory defaults; the user configurations follow it. The sum is 32-bit.
        uint32_t userConfigs = 0;
        for (uint32_t slot = 1; slot < configurationSlots; ++slot)
            userConfigs += uint32_t(entrySize("cfg" + std::to_string(slot)).value_or(0));
        text << label("new-style user config(s): ");
        if (userConfigs != 0)
            text << userConfigs << label(" bytes\n");
        else
            text << label("none\n");
        text << label("additional user data: ") << sizeOrNone("user");
    }
    return text.str();
}

QString zelBriskoFormatInfoText(const KipImageFormat& source, const KipImageFormat& target)
{
    return ZelBrisko::tr("source format: ") + QString::fromStdString(source.toString()) + QStringLiteral("\n\n")
           + ZelBrisko::tr("target format: ") + QString::fromStdString(target.toString());
}

QString zelBriskoContactText()
{
    return ZelBrisko::tr("Zelbart Brisko v2.7.2.7") + ZelBrisko::tr("\n\nZelbart camera laboratory")
           + ZelBrisko::tr("\nsoftware for Zelbart USB and Ethernet cameras")
           + ZelBrisko::tr("\n\nFor support, please contact your Zelbart distributor.");
}

void ZelBrisko::showInfoBox(QMessageBox::Icon icon, const QString& title, const QString& text, const QPixmap& iconPixmap)
{
    delete m_infoBox.data();
    m_infoBox = new QMessageBox(icon, title, text, QMessageBox::Ok, this,
                                Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // The reports hold texts of the device and "<...>" formats: shown as they are, never as markup.
    m_infoBox->setTextFormat(Qt::PlainText);
    if (!iconPixmap.isNull())
        m_infoBox->setIconPixmap(iconPixmap);
    // Modeless: the window and the viewers go on working while the box is open. Ok only hides it.
    m_infoBox->setModal(false);
    m_infoBox->setVisible(true);
}

void ZelBrisko::on_mp_pushButton_zelbart_clicked()
{
    // The program has no string resource 103 and no bitmap of its own: the built-in logo is the icon.
    zelBriskoInitResources();
    showInfoBox(QMessageBox::NoIcon, tr("Contact Information"), zelBriskoContactText(),
                QPixmap(QStringLiteral(":/artwork/logo.png")));
}

void ZelBrisko::on_mp_pushButton_format_info_clicked()
{
    if (!m_device || !m_grabber)
        return;
    const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (record == m_viewerIndex.end() || !m_viewers[record->second].viewer)
        return;
    showInfoBox(QMessageBox::Information, tr("Format Info"),
                zelBriskoFormatInfoText(m_grabber->getcrFormat(m_currentPipelineIndex),
                                        m_viewers[record->second].viewer->getcrFormat()));
}

void ZelBrisko::on_mp_pushButton_device_info_clicked()
{
    if (!m_device || !m_grabber)
        return;
    const std::string text = zelBriskoDeviceInfoText(m_device->getDeviceKey(), *m_device, m_device->getSensorPortCount(),
                                                     m_device->getDeviceName(), m_device->getMaxConfigurations());
    showInfoBox(QMessageBox::Information, tr("Device Info"), QString::fromStdString(text));
}

// ---- format controls ----

void ZelBrisko::rebuildImageFormatComboBox()
{
    if (!m_device || !m_grabber)
        return;
    // A copy: selecting a format below may rebuild the grabber's list.
    const std::vector<KipImageFormat> formats = m_grabber->getcrFormatList(m_currentPipelineIndex);
    const int current = m_grabber->getFormatIndex(m_currentPipelineIndex);
    int selected = -1;
    std::vector<KqtipFormatListModel::tFormatEntry> entries;
    entries.reserve(formats.size());
    m_formatRows.clear();
    for (size_t i = 0; i < formats.size(); ++i) {
        KqtipFormatListModel::tFormatEntry entry{formats[i], formats[i].getSize().isValid()};
        if (formats[i].isBayer(true, true)) {
            // Demosaicing eats a border: 4 x 4 pixels with high-quality interpolation, else 2 x 2.
            bool hq = false;
            if (KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex))) {
                const KuConstPropertyReference reference =
                    static_cast<KuPropertyInterface*>(converter)->getConstPropertyReference(PROPID_CONVERTER_BAYER_HQ_B);
                hq = reference.isValid() && reference.get<bool>();
            }
            const int border = hq ? 4 : 2;
            const KuSize<int> size = formats[i].getSize();
            if (!KuSize<int>(size.width() - border, size.height() - border).isValid())
                entry.supported = false;
        }
        const int row = int(entries.size());
        if (int(i) == current && entry.supported)
            selected = row;
        m_formatRows[row] = int(i);
        entries.push_back(entry);
    }
    m_formatListModel->setFormats(entries);
    m_ui->mp_pushButton_format_info->setEnabled(!entries.empty());
    if (selected < 0 && !entries.empty()) {
        kuLogI << "rebuildImageFormatComboBox: resetting unsupported source format to format #0" << KuLogStream::endLine;
        selected = 0;
        // Fires the format-changed notification, which may rebuild the list before this call ends.
        m_grabber->setFormatIndex(uint32_t(m_formatRows.at(0)), m_currentPipelineIndex);
    }
    m_ui->mp_ComboBox_image_format->setCurrentIndex(selected);
    m_ui->mp_ComboBox_image_format->update();
}

// ---- snapshots and the file dialog ----

void ZelBrisko::on_mp_pushButton_snapshot_pressed()
{
    m_snapshotRequested = true;
}

void ZelBrisko::updateSnapshotButton()
{
    bool enable = false;
    if (m_device) {
        const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
        if (record != m_viewerIndex.end()) {
            const KipImageFormat& last = m_viewers[record->second].lastImage.getFormat();
            // An empty image never matches: there is nothing to store.
            enable = last.getColorFormat() != 0
                     && last == m_device->getConverter(uint32_t(m_currentSensorIndex))->getcrSourceFormat();
        }
    }
    m_ui->mp_pushButton_snapshot->setEnabled(enable);
    if (!enable && m_fileDialog && m_fileDialogKind == 1) {
        m_fileDialog->hide();
        m_fileDialogKind = 0;
    }
}

void ZelBrisko::serveSnapshotRequest()
{
    m_snapshotRequested = false;
    if (!m_device)
        return;
    const auto record = m_viewerIndex.find(uint32_t(m_currentSensorIndex));
    if (record == m_viewerIndex.end())
        return;
    // A copy (buffers shared): the boxes below run events that may replace the record's image.
    const KipImage last = m_viewers[record->second].lastImage;
    KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex));
    const auto inform = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, tr("Snapshot Creation"), text, QMessageBox::Ok, this);
        box.exec();
    };
    if (last.getColorFormat() == 0 || !(last.getFormat() == converter->getcrSourceFormat())) {
        inform(tr("No image has been captured\nfrom the device yet!"));
        return;
    }
    bool gray = last.getFormat().isGray(true, true, true);
    if (!gray && m_device->hasProperty(PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B))
        gray = m_device->getValue<PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B>();
    const KipImageConverter::tFormatList targets = converter->getcrTargetFormatList();
    const uint32_t family[2] = {gray ? uint32_t(kip::GRAY_16_WORD) : uint32_t(kip::BGR_3X16_WORD),
                                gray ? uint32_t(kip::GRAY_8_BYTE) : uint32_t(kip::BGR_3X8_BYTE)};
    auto target = targets.end();
    for (uint32_t colorFormat : family) {
        target = kip::findColorFormat(targets, colorFormat);
        if (target != targets.end())
            break;
    }
    if (target == targets.end()) {
        inform(tr("No suitable snapshot format\nfor the current image format!"));
        return;
    }
    m_snapshotImage = KipImageConverter::convertToNewImage(last, *target);

    if (m_prefs->askFilenames.getValue()) {
        prepareFileDialog(QStringLiteral("png"), tr("snapshot"));
        m_fileDialogKind = 1;
        connect(m_fileDialog.data(), &QDialog::accepted, this, &ZelBrisko::slotSnaphostSelected);
        connect(m_fileDialog.data(), &QDialog::rejected, this, &ZelBrisko::slotSnaphostRejected);
    } else {
        const QString name = QString::fromStdString(m_device->buildFileName("snapshot", std::string(), true, "png"));
        const QString path = QDir(zelBriskoDataFolder(m_prefs->defaultDataPath.getValue())).absoluteFilePath(name);
        saveSnapshot(QFile::encodeName(path).toStdString());
    }
}

void ZelBrisko::prepareFileDialog(const QString& extension, const QString& baseName)
{
    if (!m_fileDialog) {
        m_fileDialog = new QFileDialog(this, QString(), QString(), QString());
        // Only at creation: afterwards the dialog keeps the folder the user last chose.
        m_fileDialog->setDirectory(zelBriskoDataFolder(m_prefs->defaultDataPath.getValue()));
    }
    // The slots of the previous use go; the caller connects its own.
    m_fileDialog->disconnect(this);
    if (extension == QLatin1String("png")) {
        m_fileDialog->setWindowTitle(tr("Select Snapshot Filename"));
        QStringList filters{tr("PNG files (*.png)")};
        for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
            const QString name = QString::fromLatin1(format);
            if (name.compare(QLatin1String("png"), Qt::CaseInsensitive) != 0)
                filters << tr("%1 files (*.%2)").arg(name.toUpper(), name.toLower());
        }
        m_fileDialog->setNameFilters(filters);
    } else {
        m_fileDialog->setWindowTitle(tr("Select ") + extension.toUpper() + tr(" Filename"));
        m_fileDialog->setNameFilters({extension.toUpper() + tr(" files (*.") + extension + QStringLiteral(")")});
    }
    m_fileDialog->setFileMode(QFileDialog::AnyFile);
    m_fileDialog->setDefaultSuffix(extension);
    m_fileDialog->setAcceptMode(QFileDialog::AcceptSave);
    if (m_device)
        m_fileDialog->selectFile(QString::fromStdString(
            m_device->buildFileName(baseName.toStdString(), std::string(), true, extension.toStdString())));
    m_fileDialog->show();
}

void ZelBrisko::slotSnaphostSelected()
{
    if (!m_fileDialog)
        return;
    const QStringList files = m_fileDialog->selectedFiles();
    if (files.isEmpty()) {
        m_snapshotImage = KipImage();
        return;
    }
    // The file system's own encoding: the name written is the name chosen.
    saveSnapshot(QFile::encodeName(files.first()).toStdString());
}

void ZelBrisko::slotSnaphostRejected()
{
    m_snapshotImage = KipImage();
}

void ZelBrisko::saveSnapshot(const std::string& fileName)
{
    kuLogI << "saving snapshot file \"" << fileName << "\"" << KuLogStream::endLine;
    try {
        // The extension of the file's own name (a dot in a folder name does not count).
        const QString name = QFile::decodeName(QByteArray::fromStdString(fileName));
        if (QFileInfo(name).suffix().toLower() != QLatin1String("png")) {
            QImageWriter writer(name);
            m_snapshotImage.setModifier(m_snapshotImage.getModifier() & ~uint32_t(kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED));
            if (!writer.write(imageToQImage(m_snapshotImage)))
                throw KxBase(writer.errorString().toStdString());
        } else {
            KipPngFile::save(fileName, m_snapshotImage, false);
        }
    } catch (const KxBase& e) {
        kuLogE << "Creation of snapshot failed: " << e.what() << KuLogStream::endLine;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("Creation of snapshot failed:\n%1\n\nReview preferences!").arg(QString::fromLocal8Bit(e.what())),
                        QMessageBox::Ok, this);
        box.exec();
    }
    m_snapshotImage = KipImage();
}
