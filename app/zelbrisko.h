#pragma once
// ZelBrisko: the program's main window ("Control - Zelbart Brisko"). It chooses, starts and
// configures one device at a time; each sensor port shows its images in a viewer window of its own.
//
// This form of the window covers construction and shut-down, the preference file, the device combo
// box, closing the device, the status-line indicator, the last error line and the device error box.
// Opening devices, the frame road and the viewers join with their own parts; until then their slots
// are present (the form connects them by name) and do nothing.

#include "app/zelbriskoprefsproperties.h"
#include "foundation/khwdevicekey.h"
#include "foundation/kulog.h"
#include "foundation/kutimer.h"
#include "hardware/khwpnpmanager.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

class KgrbBase;
class KgrbDevice;
class KhwPnpEnumeratorFilter;
class KuPropertyFilter;
class KqthwDeviceKeyListModel;
class Kqtg2dViewer;
class QAction;
class QCloseEvent;
class QPoint;

// Registers the artwork under ":/artwork/" (once; the window calls it before it needs a picture).
void zelBriskoInitResources();

namespace Ui {
class ZelBrisko;
}

class ZelBrisko : public QWidget
{
    Q_OBJECT

public:
    // Registry mode bits.
    static constexpr uint32_t MODE_CONSOLE = 0x1;
    static constexpr uint32_t MODE_SERVICE = 0x2;
    static constexpr uint32_t MODE_TIMING_LOG = 0x4;

    ZelBrisko(uint32_t registryMode, KhwPnpEnumeratorFilter* filter, QWidget* parent, Qt::WindowFlags flags);
    ~ZelBrisko() override;
    ZelBrisko(const ZelBrisko&) = delete;
    ZelBrisko& operator=(const ZelBrisko&) = delete;

    // One slice of frame work; true when it did work and wants to be called again at once. Throws
    // KxZelBriskoGuiError for a relayed widget error while a device is open.
    bool process();
    // Closes the open device, if any, and returns every device control to its closed state; with
    // rememberKey the current key is remembered so that it is not reopened automatically.
    void closeDevice(bool rememberKey);
    // Refills the device combo box and selects the open device.
    void updateDeviceComboBox();
    // Re-lays out the window, fits it to its contents and shows it.
    void raiseWindow();
    // True when the device may be let go (no device, or the settings widget agrees).
    bool checkDeviceCanBeClosed();
    // The modal box after an unrecoverable device error (unless suppressed by preference).
    void showDeviceErrorBox();
    // Closes the device and tells the user that it is shutting down.
    void showDeviceShutdownBox();
    // Set when the device announced its shutdown; the error box then shows the shutdown box.
    void setDeviceShutdown(bool shutdown) { m_deviceShutdown = shutdown; }
    // The stall indicator: LED on or off.
    void setPipeBrokenIndicator(bool on);
    // The plug-and-play handler; keeps the device combo box current.
    uint32_t handlePnpEvent(uint32_t event, const KhwDeviceKey& key, uint32_t value);

    // The preferences in force (the applied set).
    ZelBriskoPrefsProperties& getPreferences() { return *m_prefs; }
    // The newest log line of level E or A, empty when there was none.
    const std::string& getLastLogLine() const { return m_lastLogLine; }
    const std::string& getGuiErrorText() const { return m_guiErrorText; }
    const KhwDeviceKey& getCurrentDeviceKey() const { return m_currentDeviceKey; }
    const KhwDeviceKey& getRememberedDeviceKey() const { return m_rememberedDeviceKey; }
    // The folder of "zelbrisko.ini", ending in "/".
    const std::string& getConfigPath() const { return m_configPath; }

    // The log file path that the error box points to; set by main.
    static void setLogFilePath(const std::string& path);
    static const std::string& getLogFilePath();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_mp_ComboBox_Camera_activated(int f_index);
    void on_mp_ComboBox_image_format_activated(int f_index);
    void on_mp_pushButton_run_toggled(bool f_checked);
    void on_mp_pushButton_zelbart_clicked();
    void on_mp_pushButton_snapshot_pressed();
    void on_mp_pushButton_recordavi_clicked();
    void on_mp_pushButton_resize_viewer_clicked();
    void on_mp_pushButton_soft_trigger_pressed();
    void on_mp_pushButton_format_info_clicked();
    void on_mp_pushButton_device_info_clicked();
    void on_mp_pushButton_prefs_clicked();
    void on_mp_grbdevice_gui_guiException(QObject* fp_object, const QString& fcr_method,
                                          const std::exception& fcr_exc);
    void slotRestartGrabber();
    void slotSnaphostSelected();
    void slotSnaphostRejected();
    void slotRecordAviSelected();
    void slotRecordingDialogClosed();
    void slotViewerFocusIn(Kqtg2dViewer* fp_this);
    void slotViewerMouseHover(Kqtg2dViewer* fp_this, const QPoint& f_window_pos);
    void slotViewerMenuRequested(Kqtg2dViewer* fp_this, const QPoint& f_window_pos);
    void slotViewerMenuActionTriggered(QAction* fp_action);

private:
    static void keepLastLogLine(const KuLogRecordHeader* record, void* window);
    // Shown when the grabber supports neither USB nor Ethernet devices; "Quit" ends the program.
    void checkDeviceBusSupport(uint32_t busFlags);

    std::unique_ptr<Ui::ZelBrisko> m_ui;
    QString m_title;
    KqthwDeviceKeyListModel* m_deviceKeyListModel = nullptr;
    int m_currentSensorIndex = 0;
    int m_currentPipelineIndex = 0;
    KhwPnpManager::tHandle m_pnpHandle = nullptr;
    // The open device and the view of its properties that the settings widget shows; null when
    // none is open. The grabber belongs to the device.
    std::unique_ptr<KgrbDevice> m_device;
    std::unique_ptr<KuPropertyFilter> mp_device_property_filter;
    KhwDeviceKey m_currentDeviceKey;
    KgrbBase* m_grabber = nullptr;
    uint32_t m_registryMode;
    bool m_snapshotRequested = false;
    bool m_recording = false;
    QPixmap m_ledOn;
    QPixmap m_ledOff;
    std::unique_ptr<ZelBriskoPrefsProperties> m_prefs;
    std::string m_configPath;
    std::string m_guiErrorText;
    KhwDeviceKey m_pendingDeviceKey;
    KhwDeviceKey m_rememberedDeviceKey;
    int m_pendingLutPort = -1;
    std::string m_lastLogLine;
    bool m_deviceShutdown = false;
    KuTimer m_statusTimer;
    KuTimer m_pipeBrokenTimer;
    KuLogListenerHandle m_logListener;
};
