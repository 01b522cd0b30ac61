#pragma once
// ZelBrisko: the program's main window ("Control - Zelbart Brisko"). It chooses, starts and
// configures one device at a time; each sensor port shows its images in a viewer window of its own.
//
// The window opens and closes the device, follows plug-and-play events and the notifications of the
// device and the preferences, runs the frame road from the grabber to the viewers and keeps the
// run controls, the status line, the source-format and trigger controls, the viewers' menu of
// regions of interest, snapshots and the recording of the current sensor port into AVI files.

#include "app/zelbriskoprefs.h"
#include "avi/kmmaviwriter.h"
#include "foundation/core/kucallback.h"
#include "foundation/devices/khwdevicekey.h"
#include "foundation/log/kulog.h"
#include "foundation/geometry/kupoint.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/geometry/kurect.h"
#include "foundation/core/kutimer.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbimage.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/kxguiexception.h"
#include "hardware/khwpnpmanager.h"
#include "image/kipimageconverter.h"

#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMargins>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KgrbBase;
class KgrbDevice;
class KqtRecordDialog;
class KhwPnpEnumeratorFilter;
class KuPropertyFilter;
class KuPropertyInterface;
class KqthwDeviceKeyListModel;
class KqtipFormatListModel;
class Kqtg2dScrollViewerWithStatusBar;
class Kqtg2dViewer;
class QAction;
class QCloseEvent;
class QDialog;
class QDir;
class QKeyEvent;
class QPoint;

// The status line's texts: "a (e)" frames per second, rounded; megabytes per second, "%4.1f".
QString zelBriskoFrameRateText(double average, std::optional<double> estimated);
QString zelBriskoDataRateText(int64_t bytesPerSecond);
// The frame rate field while a camera that answers sends no image.
QString zelBriskoImageWaitText(double seconds);
// An image that reports skipped frames: true when they are more than the trigger stalls counted
// since the previous such image (frames were lost); the stall count starts again at 0.
bool zelBriskoCountSkippedFrames(uint32_t skipped, uint32_t& triggerStallCount);
// A synchronised free-running camera counts as locked to its trigger at a jitter in (0, 0.5].
bool zelBriskoJitterLocked(double jitter);

// The texts of the information boxes. The device report lists the key, the device's properties
// (each missing one drops its line), the sensor port count and, for a device with a name, the
// sizes of the entries "FW", "OLD", "cfg0", "cfg1".."cfg<slots - 1>" and "user" in the directory of
// that name; errors of the properties and of the listing pass to the caller.
std::string zelBriskoDeviceInfoText(const KhwDeviceKey& key, KuPropertyInterface& properties, int sensorPortCount,
                                    const std::string& deviceName, uint32_t configurationSlots);
QString zelBriskoFormatInfoText(const KipImageFormat& source, const KipImageFormat& target);
QString zelBriskoContactText();

// The folder that snapshots and recordings go to: the preference when it is set, else the user's
// pictures folder, else the home folder; never the working folder, which under scripts/run is the
// source tree.
QString zelBriskoDataFolder(const std::string& preference);

// A generated file name (its time stamp counts whole seconds) made free in the folder: the name
// itself when no file has it, else the name with "_2", "_3", ... before its extension, so that a
// second snapshot or recording within the same second never replaces the first.
QString zelBriskoFreeFileName(const QDir& folder, const QString& name);

// The host ring buffer size for the property's default, the image size in bytes (0: unknown), the
// estimated frame rate and the recording state: a second of images while recording, a quarter
// second otherwise, within a budget of 40 MiB (recording) or 10 MiB, never below two images per
// sensor port.
int zelBriskoRingBufferSize(int defaultSize, uint64_t imageBytes, double framesPerSecond, bool recording,
                            uint32_t sensorPorts);

// Registers the artwork under ":/artwork/" (once; the window calls it before it needs a picture).
void zelBriskoInitResources();

// The region of interest dragged from the origin pixel o to the image position p, both in the
// displayed image: it covers both pixels (normalised), is mapped into the source image and is
// empty while p lies outside the image (a negative coordinate) or either format is empty. The
// viewer form takes the viewer's displayed and source formats.
KuRect<int> computeRoiRect(const KipImageFormat& displayed, const KipImageFormat& source, const KuPoint<int>& o,
                           const KuPoint<double>& p);
KuRect<int> computeRoiRect(const Kqtg2dViewer& viewer, const KuPoint<int>& o, const KuPoint<double>& p);

// Which sides of that region in the source image hold the origin pixel o: its right side (rather
// than its left) and its bottom (rather than its top), as the drag went and the source image is
// mirrored against the displayed one.
struct tRoiMark
{
    bool right = false;
    bool bottom = false;
};
tRoiMark computeRoiMark(const KipImageFormat& displayed, const KipImageFormat& source, const KuPoint<int>& o,
                        const KuPoint<double>& p);

// A region property's value on its steps (the property's STEP: of the corner's x and y, of the
// width and height) near `rect`, at least as large as `minimum` (MIN's width and height), inside
// `area` (MAX, inclusive edges), for a rectangle marked from the sides `mark` names: those sides
// stay where they are, and the opposite ones move to the steps instead, by as little as they can.
// Only where no rectangle on the steps has a side there does a marked side move, by as little as
// it can and outwards first, so that the marked pixel stays in the region. `rect` itself when no
// rectangle on the steps is near it.
KuRect<int> alignRoiRect(const KuRect<int>& rect, const KuRect<int>& step, const KuRect<int>& minimum,
                         const KuRect<int>& area, tRoiMark mark);
// The same, for a region that must hold `hold` whole (the marked pixel with the border its picture
// needs around it): the far sides give way outwards where inwards they would cut into it. None
// when no rectangle on the steps near `rect` holds it.
std::optional<KuRect<int>> alignRoiRect(const KuRect<int>& rect, const KuRect<int>& step, const KuRect<int>& minimum,
                                        const KuRect<int>& area, tRoiMark mark, const KuRect<int>& hold);

// The entry of `list` that shows a user region marked on a picture of its entry `drawnIndex`: the
// "User ROI" copy of the entry it is (or that a VGA or "User ROI" copy was made of), as `origins`
// says (the grabber's KgrbBase::getFormatOrigins: per entry, the entry it is a copy of, -1 for one
// of its own); where the list holds none, the nearest "User ROI" entry: of the same colour format
// (a Bayer format of any order counting as one), then subsampled and run-length encoded as it,
// then of as many bytes a pixel; the first of equals. -1 when the list has no "User ROI" entry or
// no entry `drawnIndex`.
int userRoiFormatIndex(const std::vector<KipImageFormat>& list, const std::vector<int32_t>& origins,
                       uint32_t drawnIndex);

namespace Ui {
class ZelBrisko;
}

class ZelBrisko : public QWidget,
                  private KuCallbackSink<KuPropertyAttribsChangedCallback>,
                  private KuCallbackSink<KgrbFormatChangedCallback>,
                  private KuCallbackSink<KgrbFormatListChangedCallback>,
                  private KuCallbackSink<KgrbLutChangedCallback>,
                  private KuCallbackSink<KipImageConverterFormatsChangedCallback>
{
    Q_OBJECT

public:
    // One sensor port of the open device: its viewer window and the newest image of the port, which
    // stays locked in the grabber until the port's next image arrives.
    struct tViewer
    {
        uint32_t portId = 0;
        uint32_t sensorIndex = 0;
        Kqtg2dScrollViewerWithStatusBar* window = nullptr; // owned; deleting it deletes the viewer
        Kqtg2dViewer* viewer = nullptr;
        uint32_t frameCounter = 0;
        uint32_t droppedFrames = 0;
        bool locked = false;
        KgrbImage lastImage;
        // The frame rectangle of its cell in the grid the last placement laid.
        QRect cell;
    };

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
    // What process() waits for when it found no work (the device's I/O, see KhwWaitSet), added to
    // the set; work left for the next call (an error to relay, a shutdown, a table to refresh)
    // sets the deadline to now. False when the device cannot say when its I/O progresses.
    bool collectWaitSet(KhwWaitSet& set);
    // Opens the device of the key, closing the open one first; the null key only closes. A device
    // that fails to open is remembered (not reopened automatically) and the error box shows.
    void openDevice(const KhwDeviceKey& key);
    // Closes the open device, if any, and returns every device control to its closed state; with
    // rememberKey the current key is remembered so that it is not reopened automatically.
    void closeDevice(bool rememberKey);
    // Unlocks the held image of every port; with keepCopies the viewers go on showing deep copies.
    void releaseLockedImages(bool keepCopies);
    // Hands a held image back to the grabber. One the grabber refuses (it no longer knows the
    // buffer) is let go of with a warning for the first refusal of a series, not an error box.
    void unlockHeldImage(KgrbImage& image);
    // Refills the device combo box and selects the open device.
    void updateDeviceComboBox();
    // Re-lays out the window, fits it to its contents and shows it.
    void raiseWindow();
    // True when the device may be let go (no device, or the settings widget agrees).
    bool checkDeviceCanBeClosed();
    // Closes the window as the user does, but asks nothing: settings not stored are dropped, what
    // the device has stored stays. The road of a quit asked from outside the program.
    void closeWithoutQuestions();
    // The modal box after an unrecoverable device error (unless suppressed by preference).
    void showDeviceErrorBox();
    // Closes the device and tells the user that it is shutting down.
    void showDeviceShutdownBox();
    // After the grabber gave up restarting: stops grabbing and offers to restore the camera timing.
    // False only when a restore was chosen and did not complete.
    bool showTransmissionFailureBox();
    // Set when the device announced its shutdown; the error box then shows the shutdown box.
    void setDeviceShutdown(bool shutdown) { m_deviceShutdown = shutdown; }
    // The stall indicator: LED on or off.
    void setPipeBrokenIndicator(bool on);
    // The plug-and-play handler: keeps the device combo box current, closes the open device when it
    // is unplugged and opens devices automatically.
    uint32_t handlePnpEvent(uint32_t event, const KhwDeviceKey& key, uint32_t value);
    // Frame rate and data rate of the open device into the status labels.
    void updateStatusLine();
    // The wait of a camera that answers and sends no image, in place of the frame rate while it
    // lasts.
    void showImageWait();
    // Sizes (resize), places and shows (place) the viewer window of record r.
    void setupViewer(size_t r, bool resize, bool place);
    void resetViewers(bool resize, bool place);
    // Moves and sizes record r's viewer window to its place (getViewerPlace, or the one given) and
    // keeps its cell.
    void placeViewer(size_t r);
    void placeViewer(size_t r, const QRect& at, const QRect& cell);
    // Lays the grid again: every viewer window to its place.
    void relayViewers();
    // Where the viewer window of record r goes: a 2-by-2 grid right of the main window.
    QPoint getViewerPosition(size_t r) const;
    // The frame rectangle of record r's viewer window: at its usual place in that grid, at its
    // size, while every viewer fits on a screen there; else the grid moved into the free part of
    // the main window's screen beside the main window, its cells made smaller where they must.
    // Sizes are those of the windows with the window manager's frames (getViewerFrameMargins).
    QRect getViewerPlace(size_t r) const;
    // The frame rectangle of record r's cell in that grid.
    QRect getViewerCell(size_t r) const;
    // The margins of the window manager's frame around a viewer window: its own once it is framed;
    // before, those of the main window, as the window manager will frame it alike.
    QMargins getViewerFrameMargins(const QWidget* viewerWindow) const;
    // Draws the ROI property id (0: none) over the viewer of record r.
    void showRoi(size_t r, uint32_t id);
    // true: binds the trigger combo to the grabber's grab mode and shows its label, and the soft
    // trigger button when the device offers a software-triggered mode; false: hides them and
    // binds the combo to nothing.
    void showTriggerControls(bool show);

    // The preferences in force (the applied set), which is also the preferences dialog.
    ZelBriskoPrefsProperties& getPreferences() { return *m_prefs; }
    ZelBriskoPrefs& getPreferencesDialog() { return *m_prefs; }
    // Recording: the dialog shown while recording, the writer, whether a recording runs, the format
    // frames are given to a codec other than 'zelm' in (empty: none fits) and the frames lost since
    // the recording started.
    KqtRecordDialog* getRecordDialog() const { return m_recordDialog; }
    const KmmAviWriter& getAviWriter() const { return m_aviWriter; }
    bool isRecording() const { return m_recording; }
    const KipImageFormat& getAviInputFormat() const { return m_aviInputFormat; }
    uint32_t getRecordingDroppedFrames() const { return m_recordingDroppedFrames; }
    // The newest log line of level E or A, empty when there was none.
    std::string getLastLogLine() const;
    const std::string& getGuiErrorText() const { return m_guiErrorText; }
    const KhwDeviceKey& getCurrentDeviceKey() const { return m_currentDeviceKey; }
    const KhwDeviceKey& getRememberedDeviceKey() const { return m_rememberedDeviceKey; }
    const KhwDeviceKey& getPendingDeviceKey() const { return m_pendingDeviceKey; }
    KgrbDevice* getDevice() const { return m_device.get(); }
    KgrbBase* getGrabber() const { return m_grabber; }
    const std::vector<tViewer>& getViewers() const { return m_viewers; }
    int getCurrentSensorIndex() const { return m_currentSensorIndex; }
    uint32_t getTriggerStallCount() const { return m_triggerStallCount; }
    bool isDeviceShutdown() const { return m_deviceShutdown; }
    // True while the stall LED is lit.
    bool isPipeBrokenIndicatorOn() const { return m_pipeBrokenOn; }
    // The information box on screen or hidden, null when there is none.
    QMessageBox* getInfoBox() const { return m_infoBox; }
    // The shared save dialog of snapshots and recordings (null until first used) and what it serves:
    // 0 nothing, 1 a snapshot, 2 an AVI file.
    QFileDialog* getFileDialog() const { return m_fileDialog; }
    int getFileDialogKind() const { return m_fileDialogKind; }
    // The format combo's rows -> format index of the current pipeline.
    const std::map<int, int>& getFormatRows() const { return m_formatRows; }
    // The folder of "zelbrisko.ini", ending in "/".
    const std::string& getConfigPath() const { return m_configPath; }
    // The binding of the trigger combo to the grab mode.
    const KqtuPropertyWidgetConnector& getTriggerConnector() const { return m_triggerConnector; }
    // The ROI drawn over the current viewer (0: none) and the origin of one being created
    // ((-1, -1): none).
    uint32_t getShownRoiId() const { return m_shownRoiId; }
    const KuPoint<int>& getRoiOrigin() const { return m_roiOrigin; }
    // The viewer menu shown last, null when there is none.
    QMenu* getViewerMenu() const { return m_viewerMenu; }

    // The log file path that the error box points to; set by main.
    static void setLogFilePath(const std::string& path);
    static const std::string& getLogFilePath();
    // Set by main when another run of the program holds cameras of this one (its window is likely
    // where the preferences put this one): the window opens that far right of and below the
    // position of the preferences, and stores that position at its end only when it was moved.
    static constexpr int kBesideAnotherRunOffset = 48;
    static void setBesideAnotherRun(bool beside);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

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
                                          const KxGuiException& fcr_exc);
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
    // A viewer window took the size of its picture: one grown past its cell goes back into it.
    void viewerSizeAdjusted(const QObject* window);

    // Callback sinks: device and preference properties, grabber formats and tables, converters.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override;
    KuEmpty onCallback(const KgrbFormatChangedCallback& record) override;
    KuEmpty onCallback(const KgrbFormatListChangedCallback& record) override;
    KuEmpty onCallback(const KgrbLutChangedCallback& record) override;
    KuEmpty onCallback(const KipImageConverterFormatsChangedCallback& record) override;
    void onPropertyAttribsChanged(const KuPropertyAttribsChangedCallback& record);
    void onFormatChanged(const KgrbFormatChangedCallback& record);
    void onFormatListChanged(const KgrbFormatListChangedCallback& record);
    void onLutChanged(const KgrbLutChangedCallback& record);
    void onConverterFormatsChanged(const KipImageConverterFormatsChangedCallback& record);

    // Members of the format, trigger, recording, snapshot and information-box controls.
    // The controls that need an open device, without recording and snapshots.
    std::array<QWidget*, 6> deviceControls() const;
    void disableDeviceControls();
    void rebuildImageFormatComboBox();
    void selectAviInputFormat();
    void updateRecordButton();
    void updateSnapshotButton();
    void adaptRingBufferSize();
    // Starts recording the current sensor port into the file; the writer's errors pass to the
    // caller, and nothing is recording then.
    void startAviRecording(const std::string& fileName);
    void stopAviRecording();
    void feedAviFrame(const KgrbImage& image);
    // The frame the writer is given for the image: the image itself, or its copy or conversion in
    // the reused frame buffer.
    const KipImage& aviFrameOf(const KipImage& image);
    // Gives the writer the codec of the preferences (while recording: when the recording stops).
    void applyAviCodec();
    // The current configuration of the open device, carried by 'zelm' recordings.
    KuDataBuffer<unsigned char> currentCameraConfiguration() const;
    void serveSnapshotRequest();
    // Shows the shared save dialog for a file of the extension, proposing a generated name.
    void prepareFileDialog(const QString& extension, const QString& baseName);
    // The path, in the file system's encoding, of a file written without asking: the device's
    // generated name for the base name and extension, made free in the data folder.
    std::string generatedDataFilePath(const char* baseName, const char* extension) const;
    // Writes the snapshot image (PNG by the extension, else through Qt's writer) and releases it.
    void saveSnapshot(const std::string& fileName);
    // Replaces the information box by a new modeless one (button Ok) and shows it.
    void showInfoBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                     const QPixmap& iconPixmap = QPixmap());
    // Stores the preferences (with the window's position) once; what went wrong, in a sentence for
    // the user (the details go to the log), else empty.
    std::string storePreferences();
    // The end of every way out of the window (its close button or menu, Escape, the "Quit" of
    // the bus-support box, a quit asked by a signal), once it may end: stores the preferences,
    // says a failure in a box (without questions: on the terminal and in the log only), and ends
    // the main loop.
    void storePreferencesAndQuit();

    // Keeps the error of a slot for the next frame pass, which throws it (replacing an earlier one).
    void relayGuiError(const std::exception& error, const QString& method, const QString& where);
    // The part of openDevice after the device exists; its errors are the caller's.
    void completeOpening(std::unique_ptr<QDialog>& popup);
    QString viewerTitle(uint32_t portId);
    // The texts of a viewer's frame count and drops in its status bar.
    static QString frameCountText(uint32_t frames);
    static QString droppedFramesText(uint32_t drops);
    // The position of the current sensor port's viewer record; none when it has no viewer.
    std::optional<size_t> currentViewerIndex() const;
    // The actions of the viewer menu on record r's viewer, at the place the menu was asked for:
    // begin a region there; reset the shown region to its default; end the region begun (id: the
    // property to set, or none), setting the region marked on the viewer into the property.
    void beginRoiCreation(size_t r);
    void resetShownRoi();
    void endRoiCreation(size_t r, int id);
    void setMarkedRoi(size_t r, const KuPropertyReference& reference);
    // The property's value for the region marked on record r's viewer (alignRoiRect); none when no
    // region on its steps holds the marked pixel.
    std::optional<KuRect<int>> markedRoi(size_t r, const KuPropertyReference& reference) const;
    // The reactions to value changes of the device's properties and of the preferences.
    void onDevicePropertyChanged(uint32_t id, const KuConstPropertyReference& value);
    void onPreferenceChanged(uint32_t id, const KuConstPropertyReference& value);
    // Runs on the thread that logs, with the log locked: it only hands the line over.
    static void keepLastLogLine(const KuLogRecordHeader* record, void* window);
    // Shown when the grabber supports neither USB nor Ethernet devices; "Quit" ends the program.
    void checkDeviceBusSupport(uint32_t busFlags);

    std::unique_ptr<Ui::ZelBrisko> m_ui;
    QString m_title;
    KqthwDeviceKeyListModel* m_deviceKeyListModel = nullptr;
    int m_currentSensorIndex = 0;
    int m_currentPipelineIndex = 0;
    KhwPnpManager::tHandle m_pnpHandle = nullptr;
    // The recording dialog: a child of the window, hidden while nothing is recorded.
    KqtRecordDialog* m_recordDialog = nullptr;
    // The open device and the view of its properties that the settings widget shows; null when
    // none is open. The grabber belongs to the device.
    std::unique_ptr<KgrbDevice> m_device;
    std::unique_ptr<KuPropertyFilter> mp_device_property_filter;
    KhwDeviceKey m_currentDeviceKey;
    KgrbBase* m_grabber = nullptr;
    KmmAviWriter m_aviWriter;
    uint32_t m_registryMode;
    bool m_snapshotRequested = false;
    bool m_recording = false;
    // From the start of a recording to its first frame: the log tells how frames are given.
    bool m_logSourceModeOnce = false;
    KipImageFormat m_aviInputFormat;
    // A pitch-corrected copy or a conversion of the frame being recorded, reused frame after frame.
    KipImage m_aviFrame;
    QPixmap m_ledOn;
    QPixmap m_ledOff;
    // Binds mp_ComboBox_trigger to the grab mode of the open device's grabber.
    KqtuPropertyWidgetConnector m_triggerConnector;
    std::unique_ptr<ZelBriskoPrefs> m_prefs;
    std::vector<tViewer> m_viewers;
    std::map<uint32_t, size_t> m_viewerIndex; // sensor index -> position in m_viewers
    bool m_viewersReady = false;
    uint32_t m_shownRoiId = 0;
    KuPoint<int> m_roiOrigin{-1, -1};
    uint32_t m_triggerStallCount = 0;
    bool m_unlockRefused = false;
    uint32_t m_recordingDroppedFrames = 0;
    KuTimer m_readyTimer;
    bool m_pipeBrokenOn = false;
    bool m_imageWaitShown = false;
    // A child of the viewer it was requested in; deleted at the next request and before the viewers.
    QPointer<QMenu> m_viewerMenu;
    QPoint m_menuPosition;
    std::map<QAction*, int> m_menuActions;
    std::map<int, int> m_formatRows; // format combo row -> format index of the current pipeline
    KqtipFormatListModel* m_formatListModel = nullptr;
    // The converted snapshot waiting for the file dialog; empty when none.
    KipImage m_snapshotImage;
    QPointer<QFileDialog> m_fileDialog;
    int m_fileDialogKind = 0;
    std::string m_configPath;
    // Where the window was put when it was built, and the position of the preferences then.
    QPoint m_startPos;
    QPoint m_prefsPos;
    std::string m_guiErrorText;
    KhwDeviceKey m_pendingDeviceKey;
    KhwDeviceKey m_rememberedDeviceKey;
    int m_pendingLutPort = -1;
    // Written by the log listener on the thread that logs: read and written only under its lock.
    mutable std::mutex m_lastLogLineLock;
    std::string m_lastLogLine;
    bool m_deviceShutdown = false;
    bool m_closeWithoutQuestions = false;
    // The preferences file was there but could not be read: it is kept, nothing is stored into it.
    bool m_prefsUnread = false;
    bool m_prefsStored = false;
    KuTimer m_statusTimer;
    KuTimer m_pipeBrokenTimer;
    KuLogListenerHandle m_logListener;
    // The current information box, a child of the window; at most one exists.
    QPointer<QMessageBox> m_infoBox;
};
