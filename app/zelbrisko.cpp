// ZelBrisko: construction, shut-down, the preferences and the log listener.
#include "app/zelbrisko.h"

#include "app/kqtrecorddialog.h"

#include "foundation/files/kufileutils.h"
#include "foundation/files/kuinireader.h"
#include "foundation/files/kuprogrampaths.h"
#include "foundation/files/kuregistry.h"
#include "foundation/files/kuvirtualfilesystem.h"
#include "foundation/core/kuprintable.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbdevice.h"
#include "gui/kqtgrbdevice.h"
#include "gui/kqthwdevicekeylistmodel.h"
#include "gui/kqtipformatlistmodel.h"
#include "gui/kqtuapplication.h"
#include "gui/kqtucomboboxfit.h"
#include "hardware/khwpnpenumeratorfilter.h"
#include "ui_zelbrisko.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QComboBox>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kIniName = "zelbrisko.ini";

// Why the file at path, which is there, cannot be opened for reading; empty when it can, or when
// nothing is there (a missing file is the defaults).
std::string unopenable(const std::string& path)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string() : std::string(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return "a folder is in its place";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    close(fd);
    return {};
}

std::string& logFilePath()
{
    static std::string path;
    return path;
}

bool g_besideAnotherRun = false;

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

void ZelBrisko::setBesideAnotherRun(bool beside)
{
    g_besideAnotherRun = beside;
}

ZelBrisko::ZelBrisko(uint32_t registryMode, KhwPnpEnumeratorFilter* filter, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags),
      m_ui(std::make_unique<Ui::ZelBrisko>()),
      m_title(QStringLiteral("Zelbart Brisko")),
      m_deviceKeyListModel(new KqthwDeviceKeyListModel(this)),
      m_recordDialog(new KqtRecordDialog(this, Qt::FramelessWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint)),
      m_registryMode(registryMode),
      m_ledOn((zelBriskoInitResources(), QStringLiteral(":/artwork/blue_led_on_greyback.png"))),
      m_ledOff(QStringLiteral(":/artwork/blue_led_off_greyback.png"))
{
    m_ui->setupUi(this);
    m_ui->mp_ComboBox_Camera->setModel(m_deviceKeyListModel);
    // The device and mode combos keep the form's fixed width: their popup lists are as wide as their
    // longest entries and the closed boxes elide in the middle. The device combo's tool tip holds
    // the whole entry; the mode combo's is its property connector's.
    kqtuFitComboBox(m_ui->mp_ComboBox_Camera);
    kqtuFitComboBox(m_ui->mp_ComboBox_trigger, false);
    // The status line shares the fixed width with the grab button, whose style asks for more room
    // than its text needs. Under a four-digit frame rate and data rate the figures' labels (aligned
    // right) would lose their leading digits, which reads as a wrong figure: the button gives way,
    // down to its text and margins.
    {
        QPushButton* run = m_ui->mp_pushButton_run;
        const int margins = 2 * (run->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, run) +
                                 run->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, run));
        run->setMinimumWidth(run->fontMetrics().horizontalAdvance(run->text()) + margins);
    }
    m_formatListModel = new KqtipFormatListModel(this);
    m_ui->mp_ComboBox_image_format->setModel(m_formatListModel);
    // The logo button keeps the form's picture: the program has no bitmap resource of its own.
    setWindowTitle(QStringLiteral("Control - ") + m_title);

    KuLog::instance().addListener(m_logListener, &ZelBrisko::keepLastLogLine, 4, this);

    // The folder "BriskoConfig" below the maker's configuration folder; ZELBART_PATHS_BRISKOCONFIG
    // (or the registry's path value of that name) names another one.
    m_configPath = kuNormalizePath(kuSpecialDir::makeSpecialPath(0x10002, "BriskoConfig", "", "BriskoConfig")) + "/";

    // The preferences dialog holds the applied set: made before the file is read into it.
    m_prefs = std::make_unique<ZelBriskoPrefs>(std::string(), this, Qt::WindowFlags());
    m_ui->mp_pushButton_prefs->setEnabled(true);
    // Settings files that are there but cannot be read: this run goes on with their defaults,
    // says so on the terminal, in the log and in a box, and leaves the files as they are (the
    // registry's writers fail on them; the preferences are not stored over them).
    std::vector<std::string> unread;
    for (bool currentUser : {true, false})
        if (std::string problem = kuRegistryFileProblem(currentUser); !problem.empty())
            unread.push_back(std::move(problem));
    try {
        if (const std::string problem = unopenable(m_configPath + kIniName); !problem.empty())
            throw KxBase(problem);
        KuIniReader ini(m_configPath + kIniName, false, KuIniReader::MODE_READ_ONLY, true);
        m_prefs->readConfig(ini);
        // (a codec nothing here records with would grey "record avi..." without a word)
        m_prefs->replaceUnusableCodec();
    } catch (KxBase& e) {
        m_prefsUnread = true;
        unread.push_back("the preferences file " + m_configPath + kIniName + " cannot be read: " + e.what() +
                         "; the preferences of this run are not stored into it");
    }
    // (their texts may quote the files' bytes: a terminal and a box show them printable)
    for (std::string& problem : unread) {
        problem = kuPrintable(problem);
        kuLogW << problem << KuLogStream::endLine;
    }
    {
        std::ostringstream listing;
        listing << *m_prefs;
        // (line by line printable: the values came from the file)
        std::string lines;
        std::istringstream listed(listing.str());
        for (std::string line; std::getline(listed, line);)
            lines += (lines.empty() ? "" : "\n") + kuPrintable(line);
        kuLogI << "loaded preferences:\n" << lines << KuLogStream::endLine;
    }
    // Preference changes reach the window's reactions from here on.
    m_prefs->KuPropertyInterface::tAttribsChangedSource::connect(this, 1);
    applyAviCodec();

    // (placed before the bus check: a "Quit" there stores the preferences with this position)
    m_prefsPos = QPoint(m_prefs->controlWindowPos.getValue().x(), m_prefs->controlWindowPos.getValue().y());
    // Not right over the window of another run.
    m_startPos = m_prefsPos;
    if (g_besideAnotherRun) {
        m_startPos += QPoint(kBesideAnotherRunOffset, kBesideAnotherRunOffset);
        kuLogI << "ZelBrisko: the window opens beside another run's, at (" << m_startPos.x() << ", " << m_startPos.y()
               << ")" << KuLogStream::endLine;
    }
    move(m_startPos);
    checkDeviceBusSupport(KgrbDevice::getSupportedDeviceClasses());
    setPipeBrokenIndicator(false);

    if (m_registryMode & MODE_SERVICE) {
        QPalette palette = m_ui->mp_groupBox_settings->palette();
        palette.setColor(m_ui->mp_groupBox_settings->backgroundRole(), QColor(255, 150, 140, 255));
        m_ui->mp_groupBox_settings->setPalette(palette);
        m_ui->mp_groupBox_settings->setAutoFillBackground(true);
    }
    connect(m_recordDialog, &KqtRecordDialog::sigRecordingDialogClosed, this, &ZelBrisko::slotRecordingDialogClosed);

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
    if (!unread.empty()) {
        QString text = QStringLiteral("Settings could not be read: the program uses their defaults, and the files are "
                                      "kept as they are.\n");
        for (const std::string& problem : unread)
            text += QStringLiteral("\n") + QString::fromStdString(problem);
        showInfoBox(QMessageBox::Warning, QStringLiteral("Settings"), text);
    }
}

std::string ZelBrisko::storePreferences()
{
    if (m_prefsStored)
        return {};
    m_prefsStored = true;
    const std::string path = m_configPath + kIniName;
    if (m_prefsUnread) {
        kuLogW << "the preferences are not stored: " << path << " could not be read and is kept as it is"
               << KuLogStream::endLine;
        return {};
    }
    try {
        kuCreateDirectories(m_configPath, true);
        KuIniReader ini(path, false, KuIniReader::MODE_READ_WRITE, true);
        // (a window that opened beside another run's and stayed there leaves the position as it was)
        const QPoint at = pos() == m_startPos ? m_prefsPos : pos();
        m_prefs->setValueClipped<PROPID_CONTROL_WINDOW_POS_POINT_I>(KuPoint<int>(at.x(), at.y()));
        m_prefs->writeConfig(ini);
        if (!ini.save())
            throw KxBase("the file is not written");
        return {};
    } catch (KxBase& e) {
        // The details to the log; for the user, why in words, the file's path once.
        kuLogW << "the preferences could not be stored in " << path << ": " << e.what() << KuLogStream::endLine;
        const auto* file = dynamic_cast<const KxFileError*>(&e);
        const std::string why = file && !file->inWords().empty() ? file->inWords()
                                                                  : "\"" + path + "\" could not be written";
        return "The preferences of this run could not be stored, because " + why +
               ". The next start finds the preferences stored before.";
    }
}

ZelBrisko::~ZelBrisko()
{
    try {
        closeDevice(false);
    } catch (const std::exception& e) {
        kuLogE << "ZelBrisko::~ZelBrisko closing the device failed: " << e.what() << KuLogStream::endLine;
    }
    // a window that closed has stored them already
    storePreferences();
    if (KhwPnpManager* manager = KhwPnpManager::instance(); manager && m_pnpHandle)
        manager->unregisterHandler(m_pnpHandle, false);
    // The recording dialog goes with the window's children, after the members: its last hide
    // must not reach this window any more.
    m_recordDialog->disconnect(this);
    m_prefs.reset();
    KuLog::removeListener(m_logListener);
}

void ZelBrisko::closeEvent(QCloseEvent* event)
{
    kuLogI << "ZelBrisko::closeEvent" << KuLogStream::endLine;
    if (!checkDeviceCanBeClosed()) {
        event->ignore();
        return;
    }
    storePreferencesAndQuit();
    closeDevice(false);
    event->accept();
}

void ZelBrisko::storePreferencesAndQuit()
{
    // Stored while the window is there to say a failure (before the application's quit, which
    // ends every event loop, a box's too); a close without questions (a signal: nobody to answer)
    // says it on the terminal and in the log only.
    if (const std::string failure = storePreferences(); !failure.empty() && !m_closeWithoutQuestions)
        QMessageBox::warning(this, QStringLiteral("Preferences"), QString::fromStdString(kuPrintable(failure)));
    if (auto* app = qobject_cast<KqtuApplication*>(QCoreApplication::instance()))
        app->slotQuitApp();
}

void ZelBrisko::closeWithoutQuestions()
{
    m_closeWithoutQuestions = true;
    close();
}

bool ZelBrisko::checkDeviceCanBeClosed()
{
    if (!m_device || !m_ui->mp_grbdevice_gui)
        return true;
    if (m_closeWithoutQuestions) {
        kuLogI << "checkDeviceCanBeClosed(): closing without questions, settings not stored are dropped"
               << KuLogStream::endLine;
        return true;
    }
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

void ZelBrisko::keepLastLogLine(const KuLogRecordHeader* record, void* window)
{
    if (record->level > 6 || !record->text || !record->text[0])
        return;
    // Built outside the lock: the GUI thread waits on it only for the hand-over.
    std::string line(record->text);
    ZelBrisko* self = static_cast<ZelBrisko*>(window);
    const std::lock_guard lock(self->m_lastLogLineLock);
    self->m_lastLogLine.swap(line);
}

std::string ZelBrisko::getLastLogLine() const
{
    const std::lock_guard lock(m_lastLogLineLock);
    return m_lastLogLine;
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
        // the window's way out, before it was shown: no device to close
        storePreferencesAndQuit();
    }
}

void ZelBrisko::on_mp_grbdevice_gui_guiException(QObject* fp_object, const QString& fcr_method,
                                                 const KxGuiException& fcr_exc)
{
    const QString sender = fp_object ? fp_object->objectName() : QString();
    relayGuiError(fcr_exc, fcr_method, QStringLiteral("mp_grbdevice_gui.") + sender);
}

void ZelBrisko::relayGuiError(const std::exception& error, const QString& method, const QString& where)
{
    m_guiErrorText = QStringLiteral("ZelBrisko::guiException %1 in %2 (%3)")
                         .arg(QString::fromLocal8Bit(error.what()), method, where)
                         .toStdString();
}

void ZelBrisko::on_mp_pushButton_prefs_clicked()
{
    m_prefs->show();
}

void ZelBrisko::slotRestartGrabber()
{
    if (m_device && m_grabber && m_grabber->isGrabbing())
        m_grabber->start();
}
