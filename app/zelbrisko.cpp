#include "app/zelbrisko.h"

#include "app/kxzelbriskoguierror.h"
#include "foundation/kufileutils.h"
#include "foundation/kuinireader.h"
#include "foundation/kuprogrampaths.h"
#include "foundation/kupropertyfilter.h"
#include "foundation/kuvirtualfilesystem.h"
#include "foundation/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "gui/kqtgrbdevice.h"
#include "gui/kqthwdevicekeylistmodel.h"
#include "gui/kqtuapplication.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "ui_zelbrisko.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QToolTip>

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
    // The logo button keeps the form's picture: the program has no bitmap resource of its own.
    setWindowTitle(QStringLiteral("Control - ") + m_title);

    KuLog::instance().addListener(m_logListener, &ZelBrisko::keepLastLogLine, 4, this);

    // The folder "BriskoConfig" below the maker's configuration folder; ZELBART_PATHS_BRISKOCONFIG
    // (or the registry's path value of that name) names another one.
    m_configPath = kuNormalizePath(kuSpecialDir::makeSpecialPath(0x10002, "BriskoConfig", "", "BriskoConfig")) + "/";

    // The preferences dialog joins with its own part; until then the window holds the applied set
    // and the dialog's button stays disabled.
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

bool ZelBrisko::process()
{
    if (!m_guiErrorText.empty()) {
        const std::string text = std::move(m_guiErrorText);
        m_guiErrorText.clear();
        // Without a device the error concerns nothing that still exists.
        if (m_device)
            throw KxZelBriskoGuiError(text);
    }
    return false;
}

void ZelBrisko::closeDevice(bool rememberKey)
{
    m_deviceShutdown = false;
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
    m_ui->mp_groupBox_settings->hide();
    m_ui->mp_grbdevice_gui->setDevice(nullptr, nullptr, nullptr, 6);
    m_ui->mp_TextLabel_trigger->hide();
    m_ui->mp_ComboBox_trigger->setCurrentIndex(0);
    m_ui->mp_pushButton_soft_trigger->hide();
    updateDeviceComboBox();
    for (QWidget* widget : {static_cast<QWidget*>(m_ui->mp_frame_status), static_cast<QWidget*>(m_ui->mp_TextLabel_image_format),
                            static_cast<QWidget*>(m_ui->mp_ComboBox_image_format),
                            static_cast<QWidget*>(m_ui->mp_pushButton_device_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_format_info),
                            static_cast<QWidget*>(m_ui->mp_pushButton_resize_viewer),
                            static_cast<QWidget*>(m_ui->mp_pushButton_recordavi),
                            static_cast<QWidget*>(m_ui->mp_pushButton_snapshot)})
        widget->setEnabled(false);
    setUpdatesEnabled(true);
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
}

uint32_t ZelBrisko::handlePnpEvent(uint32_t event, const KhwDeviceKey& key, uint32_t)
{
    if (event == KhwPnpManager::EVENT_LISTCHANGE)
        updateDeviceComboBox();
    else if (event == KhwPnpManager::EVENT_DISAPPEARED && key == m_rememberedDeviceKey)
        m_rememberedDeviceKey = KhwDeviceKey();
    return 0;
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

void ZelBrisko::setPipeBrokenIndicator(bool on)
{
    if (m_ui->mp_PixmapLabel_pipe_broken)
        m_ui->mp_PixmapLabel_pipe_broken->setPixmap(on ? m_ledOn : m_ledOff);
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
                                                 const std::exception& fcr_exc)
{
    const QString sender = fp_object ? fp_object->objectName() : QString();
    m_guiErrorText = QStringLiteral("ZelBrisko::guiException %1 in %2 (mp_grbdevice_gui.%3)")
                         .arg(QString::fromLocal8Bit(fcr_exc.what()), fcr_method, sender)
                         .toStdString();
}

void ZelBrisko::on_mp_pushButton_prefs_clicked()
{
    // The preferences dialog joins with its own part; its button stays disabled until then.
}

void ZelBrisko::slotRestartGrabber()
{
    if (m_device && m_grabber && m_grabber->isGrabbing())
        m_grabber->start();
}

// The slots of device opening, the frame road, recording, snapshots, information boxes and viewers
// join with their parts. No device is ever open here, so none of them has anything to act on.
void ZelBrisko::on_mp_ComboBox_Camera_activated(int) {}
void ZelBrisko::on_mp_ComboBox_image_format_activated(int) {}
void ZelBrisko::on_mp_pushButton_run_toggled(bool) {}
void ZelBrisko::on_mp_pushButton_zelbart_clicked() {}
void ZelBrisko::on_mp_pushButton_snapshot_pressed() {}
void ZelBrisko::on_mp_pushButton_recordavi_clicked() {}
void ZelBrisko::on_mp_pushButton_resize_viewer_clicked() {}
void ZelBrisko::on_mp_pushButton_soft_trigger_pressed() {}
void ZelBrisko::on_mp_pushButton_format_info_clicked() {}
void ZelBrisko::on_mp_pushButton_device_info_clicked() {}
void ZelBrisko::slotSnaphostSelected() {}
void ZelBrisko::slotSnaphostRejected() {}
void ZelBrisko::slotRecordAviSelected() {}
void ZelBrisko::slotRecordingDialogClosed() {}
void ZelBrisko::slotViewerFocusIn(Kqtg2dViewer*) {}
void ZelBrisko::slotViewerMouseHover(Kqtg2dViewer*, const QPoint&) {}
void ZelBrisko::slotViewerMenuRequested(Kqtg2dViewer*, const QPoint&) {}
void ZelBrisko::slotViewerMenuActionTriggered(QAction*) {}
