#pragma once
// KqtgrbDevice: the device settings widget of the main window ("mp_grbdevice_gui"), the panel in
// which every setting of the open camera, its grabber, its plug-ins and its image converter is
// edited. It owns its form and one property widget connector per bindable control, and decides for
// each device it is bound to which controls, frames and tabs exist: a tab appears only when one of
// its properties exists, so one form serves every kind of camera. Beyond the generic bindings it
// links a few settings with each other (auto exposure, trigger polarity, strobe, RAM grab mode),
// draws the correction curves of the image filter, relays the errors of its panels and connectors
// to the main window, runs the active-configuration row and opens the property editor window.
//
// GUI thread only. The lock given to setDevice guards the device's properties; it must be
// re-entrant, since the connectors and panels take it again inside the widget's own holds.

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/variants/kuvariant.h"
#include "gui/kqtucallbackslotconnector.h"
#include "gui/kqtupropertywidgetconnector.h"
#include "gui/kxguiexception.h"

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QValidator>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class KgrbDevice;
class KqtgrbDevice;
class KqtipDpmConfigDialog;
class KuMutexBase;
class KuPropertyInterface;
class QButtonGroup;
class QFileDialog;
class QTableView;
class Ui_KqtgrbDevice;
class Ui_KqtgrbDeviceCopySettingsDialog;

// The validator of the active-settings combo box: the prefix "<n> " of the active slot stays, the
// rest must be a valid name of the active configuration.
class settingsNameValidator : public QValidator
{
public:
    explicit settingsNameValidator(KqtgrbDevice* fp_widget);
    State validate(QString& fr_input, int& fr_position) const override;

private:
    KqtgrbDevice* mp_widget;
};

// Draws the curves of a correction table into a 64 x 64 indexed image (bit 0 red, 1 green, 2 blue of
// the pixel index; a single-channel table sets all three): one column per table input, each point
// joined to the previous one. f_modifier holds the table's format modifier bits (8-bit 1 or 4
// channels, 10-to-16-bit 1 or 4 channels); another modifier draws a flat line at the bottom. Bytes
// beyond f_size read as 0.
void kqtgrbDrawLutCurves(QImage& fr_image, const unsigned char* fp_table, size_t f_size, uint32_t f_modifier);

class KqtgrbDevice : public QWidget, private KuCallbackSink<KuPropertyAttribsChangedCallback>
{
    Q_OBJECT
    Q_PROPERTY(bool suppressConfirmBoxes READ getSuppressConfirmBoxes WRITE setSuppressConfirmBoxes)
    Q_PROPERTY(QString configDataPath READ getConfigDataPath WRITE setConfigDataPath)

    friend class settingsNameValidator;

public:
    // Section flags of setDevice.
    static constexpr uint32_t SECTION_SERVICE_MODE = 1;
    static constexpr uint32_t SECTION_CONFIGURATIONS = 2;
    static constexpr uint32_t SECTION_SENSOR_SELECT = 4;
    static constexpr uint32_t SECTION_PROPERTY_EDITOR = 8;
    static constexpr uint32_t SECTION_GRAB_FLAGS = 0x10;
    static constexpr int CURVE_SIZE = 64;

    explicit KqtgrbDevice(QWidget* fp_parent = nullptr);
    ~KqtgrbDevice() override;

    // Binds a device (its properties in fp_container, else the device itself); a null device
    // detaches. True when a device was bound.
    bool setDevice(KgrbDevice* fp_device, KuMutexBase* fp_lock, KuPropertyInterface* fp_container, uint32_t f_flags);
    // Whether the current settings may be left; asks about unsaved changes.
    bool queryStoreChanges();
    // Stores the current settings into the slot and makes it active; asks first when the stored
    // settings come from a newer program or the camera's firmware must be compressed. True when
    // stored. A failed compression passes its error on after telling the user.
    bool storeConfiguration(int f_slot);
    // Opens the shared configuration file dialog (f_mode 1: an existing file to import, else a file
    // name to export to); fp_slot (a SLOT() signature of this widget) runs when it is accepted.
    void showConfigFileDialog(const QString& fcr_title, int f_mode, const QString& fcr_extension,
                              const QString& fcr_baseName, const char* fp_slot);

    bool getSuppressConfirmBoxes() const { return m_suppressConfirmBoxes; }
    void setSuppressConfirmBoxes(bool f_suppress);
    const QString& getConfigDataPath() const { return m_configDataPath; }
    void setConfigDataPath(const QString& fcr_path);

    // The filter's curve image (64 x 64, eight colours).
    const QImage& getCurveImage() const { return m_curve; }
    // The open property editor window, or null.
    QTableView* getPropertyEditor() const { return mp_propertyEditor; }
    // Widgets alive, which keep the icons registered.
    static int livingWidgets();

signals:
    void guiException(QObject* fp_object, const QString& fcr_method, const KxGuiException& fcr_exc);

public slots:
    void on_mp_pushButton_edit_props_clicked();
    void on_mp_pushButton_filter_reset_rgb_clicked();
    void on_mp_comboBox_filter_channel_activated(int f_index);
    void on_mp_comboBox_active_settings_textActivated(const QString& fcr_text);
    void on_mp_pushButton_dpm_configure_clicked();
    void on_mp_pushButton_copy_clicked();
    void on_mp_pushButton_load_clicked();
    void on_mp_pushButton_save_clicked();
    void on_mp_pushButton_delete_clicked();
    void on_mp_pushButton_import_clicked();
    void on_mp_pushButton_export_clicked();
    void slotConfigImportFileSelected();
    void slotConfigExportFileSelected();
    void slotComboBoxActivatedTriggerPolarity(int f_row);
    void slotComboBoxActivatedStrobePolarity(int f_row);
    void slotComboBoxActivatedRamGrabMode(int f_row);
    void slotToggleButtonAutoExposureToggled(bool f_on);
    void slotActiveSettingsChanged(int f_unused);
    void slotActiveSettingsTextChanged(const QString& fcr_text);
    void slotLutChangedCallback(const KuVariant& fc_params, KuVariant* fp_result);
    void slotPropertyEditorDestroyed();
    void slotHandleGuiException(QObject* fp_object, QString f_method, KxGuiException f_exc);

private:
    // The connectors, one per binding.
    enum eConnector {
        C_SENSOR_GROUP,
        C_ACTIVE_SETTINGS,
        C_EXPOSURE,
        C_AUTO_EXPOSURE,
        C_AUTO_EXP_MAX,
        C_PIXEL_CLOCK,
        C_AUTO_PIXEL_CLOCK,
        C_HBLANK,
        C_VBLANK,
        C_GRAB0,
        C_GRAB1,
        C_GRAB2,
        C_GRAB3,
        C_OKAR_FREQADJ,
        C_BLACKLEVEL,
        C_ALAW,
        C_GAMMA,
        C_LUMINANCE,
        C_CONTRAST,
        C_AUTO_WHITE,
        C_TRIGGER_POLARITY,
        C_TRIGGER_DELAY,
        C_TRIGGER_RATE,
        C_TRIGGER_TIMEOUT,
        C_STROBE_POLARITY,
        C_STROBE_DELAY,
        C_STROBE_WIDTH,
        C_STROBE_ILLUMINATION,
        C_LED_BRIGHTNESS,
        C_FLIP_H,
        C_FLIP_V,
        C_HQ_BAYER,
        C_GRAY,
        C_DPM,
        C_SHUTDOWN,
        C_STARTUP_HIGH_SPEED,
        C_STATUS_LED,
        C_OVERCLOCKING,
        C_RAMGRAB_MODE,
        C_RINGBUFFER_SIZE,
        C_COUNT
    };

    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& fcr_record) override;

    // Binds connector f_index (write-enabled by writability when f_writable, input always).
    bool bind(eConnector f_index, QObject* fp_widget, uint32_t f_id, bool f_writable, QObject* fp_relay = nullptr,
              const char* fp_slot = nullptr, QWidget* fp_companion = nullptr);
    void bindTimingSection(bool& fr_any);
    void setAutoExposureSection(KuPropertyInterface* fp_container, bool f_available, bool f_on);
    void applyVblankRule();
    // "configure..." of the defective pixels works on the factory defaults only; its tool tip says so
    // while it is disabled.
    void enableDpmConfigure(bool f_enabled);
    // The active slot (PROPID_GRAB_CONFIG_E AND 0xffff), 0 without the property.
    int activeSlot() const;
    void refreshActiveText(bool f_slotChanged);
    // A warning (or, with f_question, question) box with the buttons in order; the index of the
    // button pressed, f_escape when the box was closed otherwise.
    int askBox(const QString& fcr_title, const QString& fcr_text, const QStringList& fcr_buttons, int f_default,
               int f_escape, bool f_question = false);
    // Asks whether the unsaved changes of the current settings may be discarded (true without any).
    bool confirmDiscard();
    // The box about settings of a newer program that a store would lose; true to go on.
    bool confirmOlderFormat();
    // What the device's last load of a slot could not read, in a box that does not wait (object
    // name "mp_configurationProblem"); nothing when the slot was read whole.
    void sayConfigurationProblem();
    // The sensor index of the selected port for the curve (0 without port selection).
    int curveSensorIndex() const;
    void updateChannelCombo();
    void addTab(QWidget* fp_page, const char* fp_text);

    std::unique_ptr<Ui_KqtgrbDevice> mp_ui;
    QButtonGroup* mp_sensorGroup = nullptr;
    KgrbDevice* mp_device = nullptr;
    KuPropertyInterface* mp_container = nullptr;
    KuMutexBase* mp_lock = nullptr;
    uint32_t m_flags = 0;
    bool m_suppressConfirmBoxes = false;
    QString m_configDataPath;
    QImage m_curve;
    std::array<KqtuPropertyWidgetConnector, C_COUNT> m_connectors;
    KqtuCallbackSlotConnector m_lutConnector;
    QPointer<KqtipDpmConfigDialog> mp_dpmDialog;
    std::unique_ptr<settingsNameValidator> mp_nameValidator;
    QPointer<QFileDialog> mp_fileDialog;
    QTableView* mp_propertyEditor = nullptr;
};
