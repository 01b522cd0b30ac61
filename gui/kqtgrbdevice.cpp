/*
 * A Qt panel for a grabber device, built from the property container it is given. setDevice first
 * tears every binding down. Then, under the device lock, it binds each widget to its property
 * through a connector, and adds a tab only when at least one of that tab's bindings succeeds.
 * Afterwards, property-attribute callbacks arrive in onCallback, and LUT-change callbacks arrive
 * in slotLutChangedCallback. Those keep dependent controls and the channel selector in step, and
 * redraw the correction-curve image with kqtgrbDrawLutCurves. The form's icon resources are
 * registered while at least one panel exists, counted in g_livingWidgets.
 */
#include "gui/kqtgrbdevice.h"

#include "ui_kqtgrbdevice.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbsensordata.h"
#include "gui/kqtipdpmconfigdialog.h"
#include "gui/kqtupropertyitemdelegate.h"
#include "gui/kqtupropertylistmodel.h"
#include "image/correction/kipcorrectionlut.h"
#include "image/kipimageformat.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>

#include <algorithm>
#include <cstdlib>

// The icons live in the library; registered while a widget exists.
static void kqtgrbDeviceInitResources()
{
    // Called by the constructor only when the first living panel is made.
    Q_INIT_RESOURCE(kqtgrbdevice);
}

static void kqtgrbDeviceCleanupResources()
{
    // Called by the destructor only when the last living panel goes.
    Q_CLEANUP_RESOURCE(kqtgrbdevice);
}

namespace {

// Count of existing panels that pairs resource registration with cleanup; it is not guarded
// against use from several threads.
int g_livingWidgets = 0;

constexpr uint32_t VALUE_BIT = kuPropertyAttrib::PROPERTY_ATTRIB_VALUE;
constexpr uint32_t CONFIG_BASE = 0x30060000u;
// The four port buttons get ids SENSOR_SELECT_BASE + 0 through + 3, so the selected button's id is
// the property value it stands for.
constexpr uint32_t SENSOR_SELECT_BASE = 0x30900001u;
constexpr uint32_t DEVICE_TYPE_AVC = 0x10450002u;
constexpr uint32_t SHUTDOWN_ACTION = 0x5800u;
// Each filter channel owns 16 consecutive ids: gamma at +0, luminance at +1, contrast at +2.
// Channel 0 starts at 0x3100 and channel 1 at 0x3110.
constexpr uint32_t FILTER_BASE = 0x3100u;

// Completes the device work a property write returned.
void completeWrite(const KuVariant& fcr_returned)
{
    // An empty variant, or a result that is not a transfer, is ignored. Otherwise the returned
    // transfer's checkPending is called.
    if (!fcr_returned.isEmpty() && fcr_returned.isType<KhwTransfer>())
        fcr_returned.get<KhwTransfer>().checkPending();
}

unsigned long enumValue(KuPropertyInterface* fp_container, uint32_t f_id)
{
    // The property must exist; callers check with hasProperty first.
    return fp_container->getConstPropertyReference(f_id).get<unsigned long>();
}

bool hasValue(KuPropertyInterface* fp_container, uint32_t f_id, unsigned long f_value)
{
    // Returns false for a null container or a missing property, so callers need no separate
    // checks.
    return fp_container && fp_container->hasProperty(f_id) && enumValue(fp_container, f_id) == f_value;
}

} // namespace

int KqtgrbDevice::livingWidgets()
{
    return g_livingWidgets;
}

KqtgrbDevice::KqtgrbDevice(QWidget* fp_parent)
    : QWidget(fp_parent), mp_ui(std::make_unique<Ui_KqtgrbDevice>()),
      m_curve(CURVE_SIZE, CURVE_SIZE, QImage::Format_Indexed8)
{
    // The metatype ids are requested before any connection in this panel carries these types.
    KxGuiException::metaTypeId();
    KqtuCallbackSlotConnector::kuVariantMetaTypeId();
    // Colour index i takes 255 for each set bit and 128 otherwise, with bit 0 for red, bit 1 for
    // green and bit 2 for blue. Index 0 is black. Curves OR their bit into a pixel, so index 1 is
    // (255,128,128), and where all three curves meet, index 7 is white.
    QVector<QRgb> colors(8);
    for (int i = 0; i < 8; ++i) {
        const auto c = [i](int bit) { return (i >> bit & 1) ? 255 : 128; };
        colors[i] = i == 0 ? qRgb(0, 0, 0) : qRgb(c(0), c(1), c(2));
    }
    m_curve.setColorTable(colors);
    m_curve.fill(0);
    mp_sensorGroup = new QButtonGroup(this);
    // Only the first living panel registers the resources.
    if (g_livingWidgets++ == 0)
        kqtgrbDeviceInitResources();
    mp_ui->setupUi(this);
    QAbstractButton* ports[] = {mp_ui->mp_pushButton_sensor_0, mp_ui->mp_pushButton_sensor_1,
                                mp_ui->mp_pushButton_sensor_2, mp_ui->mp_pushButton_sensor_3};
    // Port button ids run from SENSOR_SELECT_BASE upward, matching the property's values.
    for (int i = 0; i < 4; ++i)
        mp_sensorGroup->addButton(ports[i], int(SENSOR_SELECT_BASE) + i);
    mp_nameValidator = std::make_unique<settingsNameValidator>(this);
    connect(mp_ui->mp_camsensor_gui, &KqthwCamSensor::guiException, this, &KqtgrbDevice::slotHandleGuiException);
    connect(mp_ui->mp_camsensor_hidy_gui, &KqthwCamSensorHiDy::guiException, this,
            &KqtgrbDevice::slotHandleGuiException);
    // A new panel starts empty and disabled until setDevice gets a device.
    setDevice(nullptr, nullptr, nullptr, SECTION_CONFIGURATIONS | SECTION_SENSOR_SELECT);
}

KqtgrbDevice::~KqtgrbDevice()
{
    // The sensor group is unbound before the combo box is disconnected and the dialogs are
    // deleted.
    m_connectors[C_SENSOR_GROUP].connect(nullptr, nullptr, 0);
    mp_ui->mp_comboBox_active_settings->disconnect(this);
    if (mp_ui->mp_comboBox_active_settings->lineEdit())
        mp_ui->mp_comboBox_active_settings->setValidator(nullptr);
    // The dialog pointers may be null; deleting null does nothing.
    delete mp_dpmDialog.data();
    delete mp_propertyEditor;
    delete mp_fileDialog.data();
    // The connectors are unbound before the form's widgets go.
    for (auto& connector : m_connectors)
        connector.connect(nullptr, nullptr, 0);
    // After this point no LUT or attribute callback can reach the half-destroyed panel.
    m_lutConnector.connect<KgrbLutChangedCallback>(nullptr, nullptr, nullptr);
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    if (--g_livingWidgets == 0)
        kqtgrbDeviceCleanupResources();
}

void KqtgrbDevice::setSuppressConfirmBoxes(bool f_suppress)
{
    // setDevice sets this back to true on every call, so it must be called after setDevice to take
    // effect.
    m_suppressConfirmBoxes = f_suppress;
}

void KqtgrbDevice::setConfigDataPath(const QString& fcr_path)
{
    m_configDataPath = fcr_path;
    // Any file dialog already made is deleted; setDevice clears the path again.
    delete mp_fileDialog.data();
}

bool KqtgrbDevice::bind(eConnector f_index, QObject* fp_widget, uint32_t f_id, bool f_writable, QObject* fp_relay,
                        const char* fp_slot, QWidget* fp_companion)
{
    // Every binding uses the current container and lock. Callers show widgets and add tabs only
    // when this returns true.
    return m_connectors[f_index].connect(fp_widget, mp_container, f_id, mp_lock, f_writable, true, fp_relay, fp_slot,
                                         fp_companion);
}

void KqtgrbDevice::addTab(QWidget* fp_page, const char* fp_text)
{
    mp_ui->mp_tab->addTab(fp_page, tr(fp_text));
}

// Returns false and leaves the panel empty and disabled when fp_device is null. The container
// falls back to the device itself when none is given.
bool KqtgrbDevice::setDevice(KgrbDevice* fp_device, KuMutexBase* fp_lock, KuPropertyInterface* fp_container,
                             uint32_t f_flags)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    // Phase one: the full reset.
    KuCallbackSink<KuPropertyAttribsChangedCallback>::disconnectAll();
    setUpdatesEnabled(false);
    m_flags = f_flags;
    // Each call resets the confirm-box setting and the config path, so callers set them again
    // after setDevice.
    m_suppressConfirmBoxes = true;
    m_configDataPath.clear();
    // mp_device stays null while binding, so LUT callbacks fired during this phase return at once;
    // it is set only before the filter section.
    mp_device = nullptr;
    mp_container = fp_container ? fp_container : static_cast<KuPropertyInterface*>(fp_device);
    mp_lock = fp_lock;

    ui.mp_label_deviceerror->hide();
    ui.mp_tab->hide();
    // All tabs are removed, and addTab puts back only the sections that bind, in the order of the
    // code below.
    while (ui.mp_tab->count() > 0)
        ui.mp_tab->removeTab(0);
    ui.mp_okar_gui->hide();
    ui.mp_okar_gui->setPropertyInterface(nullptr, nullptr);
    ui.mp_camsensor_gui->hide();
    ui.mp_camsensor_gui->setPropertyInterface(nullptr, nullptr);
    ui.mp_camsensor_hidy_gui->hide();
    ui.mp_camsensor_hidy_gui->setPropertyInterface(nullptr, nullptr);

    ui.mp_frame_hblank->hide();
    ui.mp_frame_vblank->hide();
    ui.mp_toggleButton_auto_pixel_clock->hide();
    ui.mp_toggleButton_auto_pixel_clock->setChecked(false);
    ui.mp_frame_pixelclock->hide();
    setAutoExposureSection(nullptr, false, false);

    ui.mp_comboBox_filter_channel->setCurrentIndex(-1);
    ui.mp_comboBox_filter_channel->clear();
    ui.mp_comboBox_filter_channel->hide();
    for (QWidget* w : {static_cast<QWidget*>(ui.mp_pushButton_filter_reset_rgb),
                       static_cast<QWidget*>(ui.mp_toggleButton_auto_white), static_cast<QWidget*>(ui.mp_frame_trigger_delay),
                       static_cast<QWidget*>(ui.mp_frame_trigger_timeout), static_cast<QWidget*>(ui.mp_frame_trigger_rate),
                       static_cast<QWidget*>(ui.mp_groupBox_grabflags_select),
                       static_cast<QWidget*>(ui.mp_groupBox_sensor_select), static_cast<QWidget*>(ui.mp_checkBox_grab0),
                       static_cast<QWidget*>(ui.mp_checkBox_grab1), static_cast<QWidget*>(ui.mp_checkBox_grab2),
                       static_cast<QWidget*>(ui.mp_checkBox_grab3)})
        w->hide();

    delete mp_dpmDialog.data();
    delete mp_fileDialog.data();
    delete mp_propertyEditor;
    mp_propertyEditor = nullptr;

    // Every connector is unbound, including ones the new device will not rebind, so no widget
    // keeps driving the old container.
    for (auto& connector : m_connectors)
        connector.connect(nullptr, nullptr, 0);
    m_lutConnector.connect<KgrbLutChangedCallback>(nullptr, nullptr, nullptr);

    // These Qt connections are made again in phase two. Disconnecting them here stops a second
    // setDevice from connecting them twice.
    disconnect(ui.mp_comboBox_active_settings, &QComboBox::editTextChanged, this,
               &KqtgrbDevice::slotActiveSettingsTextChanged);
    if (QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit())
        disconnect(edit, &QLineEdit::returnPressed, ui.mp_pushButton_save, nullptr);
    ui.mp_frame_loadstore->hide();
    ui.mp_pushButton_edit_props->hide();

    // The null-device case stops here, after the reset.
    if (!fp_device) {
        adjustSize();
        setEnabled(false);
        setUpdatesEnabled(true);
        return false;
    }

    // Phase two: bind what the device has.
    KuScopedLock lock(mp_lock);
    KuPropertyInterface* c = mp_container;
    // The settings chooser appears only when the config property exists and is writable.
    if ((f_flags & SECTION_CONFIGURATIONS) && c->hasProperty(PROPID_GRAB_CONFIG_E) &&
        c->isPropertyWritable(PROPID_GRAB_CONFIG_E)) {
        ui.mp_comboBox_active_settings->setEditable(true);
        m_connectors[C_ACTIVE_SETTINGS].connect(ui.mp_comboBox_active_settings, c, PROPID_GRAB_CONFIG_E, mp_lock,
                                                false, false, this, "1slotActiveSettingsChanged(int)");
        // The panel subscribes to the container's attribute changes, which arrive in onCallback.
        // disconnectAll at the top of the next call undoes this.
        c->KuCallbackSource<KuPropertyAttribsChangedCallback>::connect(this);
        ui.mp_comboBox_active_settings->setValidator(mp_nameValidator.get());
        connect(ui.mp_comboBox_active_settings, &QComboBox::editTextChanged, this,
                &KqtgrbDevice::slotActiveSettingsTextChanged);
        if (QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit())
            connect(edit, &QLineEdit::returnPressed, ui.mp_pushButton_save, qOverload<>(&QWidget::setFocus));
        ui.mp_frame_loadstore->show();
    }

    bool timing = false;
    bindTimingSection(timing);
    if (timing)
        addTab(ui.mp_tab_timing, "timing");

    if (f_flags & SECTION_SENSOR_SELECT)
        bind(C_SENSOR_GROUP, mp_sensorGroup, PROPID_GRAB_SENSOR_PROPS_SELECT_E, true, nullptr, nullptr,
             ui.mp_groupBox_sensor_select);
    if (f_flags & SECTION_GRAB_FLAGS) {
        QCheckBox* flags[] = {ui.mp_checkBox_grab0, ui.mp_checkBox_grab1, ui.mp_checkBox_grab2, ui.mp_checkBox_grab3};
        bool any = false;
        for (int i = 0; i < 4; ++i) {
            // The four enable properties have consecutive ids, starting at
            // PROPID_GRAB_SENSOR_ENABLE_1_B.
            const uint32_t id = PROPID_GRAB_SENSOR_ENABLE_1_B + uint32_t(i);
            if (c->hasProperty(id) && c->isPropertyWritable(id))
                any = bind(eConnector(C_GRAB0 + i), flags[i], id, true) || any;
        }
        if (any)
            ui.mp_groupBox_grabflags_select->show();
    }

    if (ui.mp_camsensor_gui->setPropertyInterface(c, mp_lock)) {
        ui.mp_camsensor_gui->show();
        addTab(ui.mp_tab_sensor, "sensor");
    }
    // The device type is read from the device itself, not from the container.
    if (hasValue(fp_device, PROPID_CAM_DEVICE_TYPE_E, DEVICE_TYPE_AVC)) {
        ui.mp_okar_gui->setPropertyInterface(c, mp_lock);
        ui.mp_okar_gui->show();
        bind(C_OKAR_FREQADJ, ui.mp_slider_okar_freqadj, PROPID_CAM_REFERENCE_FREQ_ADJ_I, false,
             ui.mp_textLabel_okar_freqadj_out, "1setNum(int)");
        addTab(ui.mp_tab_analog, "analog");
    }
    if (c->hasProperty(PROPID_CAM_HIGH_DYNAMIC_MODE_B)) {
        ui.mp_camsensor_hidy_gui->setPropertyInterface(c, mp_lock);
        ui.mp_camsensor_hidy_gui->show();
        addTab(ui.mp_tab_hidy, "hidyn");
    }

    // Set here, just before the LUT connection and the first direct curve draw, which both need
    // mp_device.
    mp_device = fp_device;
    if (c->hasProperty(PROPID_FILTER_MASTER_GAMMA_F)) {
        m_lutConnector.connect<KgrbLutChangedCallback>(fp_device->getGrabber(), this,
                                                       "1slotLutChangedCallback(KuVariant,KuVariant*)");
        bind(C_BLACKLEVEL, ui.mp_slider_blacklevel, PROPID_FILTER_MASTER_BLACKLEVEL_I, false,
             ui.mp_textLabel_blacklevel_out, "1setNum(int)");
        bind(C_ALAW, ui.mp_checkBox_alaw_compensation, PROPID_FILTER_ALAW_COMPENSATION_B, false);
        // An empty variant passes the sensor filter in slotLutChangedCallback, so the curve is
        // drawn at once.
        slotLutChangedCallback(KuVariant(), nullptr);
        addTab(ui.mp_tab_filter, "filter");
    }

    // A bound polarity alone is enough to add the trigger tab; it has no frame of its own to show.
    bool trigger = bind(C_TRIGGER_POLARITY, ui.mp_comboBox_trigger_polarity, PROPID_CAM_TRIGGER_POLARITY_E, false,
                        this, "1slotComboBoxActivatedTriggerPolarity(int)");
    if (bind(C_TRIGGER_DELAY, ui.mp_slider_trigger_delay, PROPID_CAM_TRIGGER_DELAY_F, false,
             ui.mp_textLabel_trigger_delay_out, "1setText(const QString&)")) {
        ui.mp_frame_trigger_delay->show();
        trigger = true;
    }
    if (c->hasProperty(PROPID_CAM_INTERNAL_TRIGGER_RATE_F) &&
        bind(C_TRIGGER_RATE, ui.mp_slider_trigger_rate, PROPID_CAM_INTERNAL_TRIGGER_RATE_F, false,
             ui.mp_textLabel_trigger_rate_out, "1setText(const QString&)")) {
        ui.mp_frame_trigger_rate->show();
        trigger = true;
    }
    if (bind(C_TRIGGER_TIMEOUT, ui.mp_slider_trigger_timeout, PROPID_GRAB_TRIGGER_TIMEOUT_F, false,
             ui.mp_textLabel_trigger_timeout_out, "1setText(const QString&)")) {
        ui.mp_frame_trigger_timeout->show();
        trigger = true;
    }
    if (trigger)
        addTab(ui.mp_tab_trigger, "trigger");

    bool strobe = bind(C_STROBE_POLARITY, ui.mp_comboBox_strobe_polarity, PROPID_CAM_STROBE_POLARITY_E, false, this,
                       "1slotComboBoxActivatedStrobePolarity(int)");
    strobe = bind(C_STROBE_DELAY, ui.mp_slider_strobe_delay, PROPID_CAM_STROBE_DELAY_F, false,
                  ui.mp_textLabel_strobe_delay_out, "1setText(const QString&)") || strobe;
    strobe = bind(C_STROBE_WIDTH, ui.mp_slider_strobe_width, PROPID_CAM_STROBE_WIDTH_F, false,
                  ui.mp_textLabel_strobe_width_out, "1setText(const QString&)") || strobe;
    strobe = bind(C_STROBE_ILLUMINATION, ui.mp_checkBox_strobe_illumination, PROPID_CAM_STROBE_ILLUMINATION_B, false,
                  nullptr, nullptr, ui.mp_frame_strobe_illumination) || strobe;
    if (strobe)
        addTab(ui.mp_tab_strobe, "strobe");

    if (bind(C_LED_BRIGHTNESS, ui.mp_slider_led_brightness, PROPID_CAM_ILLUMINATION_INTENSITY_F, false,
             ui.mp_textLabel_led_brightness_out, "1setText(const QString&)"))
        addTab(ui.mp_tab_illumination, "illumination");

    bool converter = bind(C_FLIP_H, ui.mp_checkBox_flip_hor, PROPID_CONVERTER_FLIP_H_B, true);
    converter = bind(C_FLIP_V, ui.mp_checkBox_flip_ver, PROPID_CONVERTER_FLIP_V_B, true) || converter;
    converter = bind(C_HQ_BAYER, ui.mp_checkBox_hq_bayer, PROPID_CONVERTER_BAYER_HQ_B, true) || converter;
    converter = bind(C_GRAY, ui.mp_checkBox_gray, PROPID_CONVERTER_PREFER_GRAY_OUTPUT_B, true) || converter;
    if (converter)
        addTab(ui.mp_tab_converter, "converter");

    if (bind(C_DPM, ui.mp_checkBox_dpm, PROPID_IMAGEPROC_DPM_B, true, nullptr, nullptr, ui.mp_frame_dpm)) {
        // The configure button shows only while the DPM-config property exists and is true.
        // onCallback keeps it in step afterwards.
        ui.mp_pushButton_dpm_configure->setVisible(
            c->hasProperty(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B) &&
            c->getConstPropertyReference(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B).get<bool>());
        // The button is enabled only while the active config equals CONFIG_BASE; otherwise its
        // tooltip explains.
        enableDpmConfigure(hasValue(c, PROPID_GRAB_CONFIG_E, CONFIG_BASE));
        addTab(ui.mp_tab_imgproc, "imgproc");
    }

    // The shutdown button is bound to an action id rather than to a value property.
    bool misc = bind(C_SHUTDOWN, ui.mp_pushButton_shutdown_device, SHUTDOWN_ACTION, true);
    misc = bind(C_STARTUP_HIGH_SPEED, ui.mp_checkBox_startup_high_speed, PROPID_DEVICE_USB_STARTUP_HIGH_SPEED_B, true) ||
           misc;
    misc = bind(C_STATUS_LED, ui.mp_checkBox_status_led_enable, PROPID_DEVICE_STATUS_LED_B, true) || misc;
    misc = bind(C_OVERCLOCKING, ui.mp_checkBox_allow_overclocking, PROPID_CAM_ALLOW_OVERCLOCKING_B, true) || misc;
    misc = bind(C_RAMGRAB_MODE, ui.mp_comboBox_ramgrabmode, PROPID_GRAB_DEVICE_RAMGRAB_MODE_E, true, this,
                "1slotComboBoxActivatedRamGrabMode(int)", ui.mp_frame_ramgrabmode) ||
           misc;
    misc = bind(C_RINGBUFFER_SIZE, ui.mp_slider_ringbuffer_size, PROPID_GRAB_DEVICE_RINGBUFFER_SIZE_I, true,
                ui.mp_textLabel_ringbuffer_size_value, "1setText(const QString&)", ui.mp_frame_ringbuffer_size) ||
           misc;
    if (f_flags & SECTION_PROPERTY_EDITOR) {
        ui.mp_pushButton_edit_props->show();
        misc = true;
    }
    if (misc)
        addTab(ui.mp_tab_misc, "misc");

    slotActiveSettingsChanged(-1);
    // The slot the device opened with was loaded before the window knew it.
    sayConfigurationProblem();
    // The tab widget stays hidden when no section was bound.
    if (ui.mp_tab->count() > 0) {
        ui.mp_tab->setCurrentIndex(0);
        ui.mp_tab->show();
    }
    adjustSize();
    setEnabled(true);
    setUpdatesEnabled(true);
    return true;
}

// Each bind that succeeds sets fr_any. The caller adds the timing tab only when at least one did.
void KqtgrbDevice::bindTimingSection(bool& fr_any)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    KuPropertyInterface* c = mp_container;
    KqtuPropertyWidgetConnector& exposure = m_connectors[C_EXPOSURE];
    // The low maximum is switched off before binding, so valueToSliderPosition below maps through
    // the plain range.
    exposure.setLowMaximumEnabled(false);
    const char* setText = "1setText(const QString&)";
    // The multi-camera master property is tried first, and the camera's own property only when
    // that bind fails. Both go through the same connector, and the same pattern applies to hblank
    // and vblank.
    if (bind(C_EXPOSURE, ui.mp_slider_exposure_time, PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F, false,
             ui.mp_textLabel_exposure_time_out, setText) ||
        bind(C_EXPOSURE, ui.mp_slider_exposure_time, PROPID_CAM_EXPOSURE_TIME_F, false,
             ui.mp_textLabel_exposure_time_out, setText)) {
        ui.mp_slider_exposure_time->setLowMaximum(exposure.valueToSliderPosition(100.0f));
        fr_any = true;
    }
    if (bind(C_AUTO_EXPOSURE, ui.mp_toggleButton_auto_exposure, PROPID_PLUGIN_AUTO_EXPOSURE_B, true, this,
             "1slotToggleButtonAutoExposureToggled(bool)")) {
        setAutoExposureSection(c, true, c->getConstPropertyReference(PROPID_PLUGIN_AUTO_EXPOSURE_B).get<bool>());
        fr_any = true;
    } else {
        setAutoExposureSection(nullptr, false, false);
    }
    // The pixel-clock frame is shown only when the property is also writable, even though the bind
    // itself may succeed either way.
    if (bind(C_PIXEL_CLOCK, ui.mp_slider_pixel_clock, PROPID_CAM_PIXEL_CLOCK_F, false, ui.mp_textLabel_pixel_clock_out,
             setText) &&
        c->isPropertyWritable(PROPID_CAM_PIXEL_CLOCK_F)) {
        ui.mp_frame_pixelclock->show();
        fr_any = true;
    }
    // The auto toggle disables the pixel-clock slider through the relay slot while it is checked.
    fr_any = bind(C_AUTO_PIXEL_CLOCK, ui.mp_toggleButton_auto_pixel_clock, PROPID_CAM_AUTO_PIXEL_CLOCK_B, false,
                  ui.mp_slider_pixel_clock, "1setDisabled(bool)") ||
             fr_any;
    const char* setNum = "1setNum(int)";
    if (bind(C_HBLANK, ui.mp_slider_hblank, PROPID_MULTICAM_MASTER_HBLANK_DURATION_I, false, ui.mp_textLabel_hblank_out,
             setNum) ||
        bind(C_HBLANK, ui.mp_slider_hblank, PROPID_CAM_HBLANK_DURATION_I, false, ui.mp_textLabel_hblank_out, setNum)) {
        ui.mp_frame_hblank->show();
        fr_any = true;
    }
    if (bind(C_VBLANK, ui.mp_slider_vblank, PROPID_MULTICAM_MASTER_VBLANK_DURATION_I, false, ui.mp_textLabel_vblank_out,
             setNum) ||
        bind(C_VBLANK, ui.mp_slider_vblank, PROPID_CAM_VBLANK_DURATION_I, false, ui.mp_textLabel_vblank_out, setNum)) {
        ui.mp_frame_vblank->show();
        fr_any = true;
    }
    applyVblankRule();
}

void KqtgrbDevice::applyVblankRule()
{
    bool triggered = false;
    if (mp_container && mp_container->hasProperty(PROPID_GRAB_MODE_E)) {
        const unsigned long mode = enumValue(mp_container, PROPID_GRAB_MODE_E);
        // Any of these three grab-mode values disables the vblank slider; any other mode, or no
        // mode property, leaves it enabled.
        triggered = mode == 0x30800001ul || mode == 0x30800002ul || mode == 0x30800003ul;
    }
    mp_ui->mp_slider_vblank->setEnabled(!triggered);
}

void KqtgrbDevice::enableDpmConfigure(bool f_enabled)
{
    QPushButton* button = mp_ui->mp_pushButton_dpm_configure;
    button->setEnabled(f_enabled);
    button->setToolTip(f_enabled ? tr("Open DPM configuration dialog")
                                 : tr("Open DPM configuration dialog\n(disabled: the defective pixels are configured in the "
                                      "factory defaults only; choose them as the active settings)"));
}

void KqtgrbDevice::setAutoExposureSection(KuPropertyInterface* fp_container, bool f_available, bool f_on)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    // When auto exposure is unavailable, the maximum's connector is unbound and its widgets are
    // hidden and disabled.
    if (!f_available) {
        ui.mp_toggleButton_auto_exposure->hide();
        ui.mp_toggleButton_auto_exposure->setChecked(f_on);
        ui.mp_textLabel_auto_exp_max->hide();
        m_connectors[C_AUTO_EXP_MAX].connect(nullptr, nullptr, 0);
        // unbinding hides only a slider that was bound: on a page never bound the slider would
        // stay, shown without its label
        ui.mp_slider_auto_exp_max->hide();
        ui.mp_textLabel_auto_exp_max_out->hide();
        ui.mp_slider_exposure_time->setEnabled(true);
        ui.mp_textLabel_auto_exp_max->setEnabled(false);
        ui.mp_slider_auto_exp_max->setEnabled(false);
        ui.mp_textLabel_auto_exp_max_out->setEnabled(false);
    } else {
        ui.mp_toggleButton_auto_exposure->show();
        ui.mp_toggleButton_auto_exposure->setChecked(f_on);
        KqtuPropertyWidgetConnector& maximum = m_connectors[C_AUTO_EXP_MAX];
        maximum.setLowMaximumEnabled(false);
        // The maximum controls are shown only when a container is given and the bind succeeds. The
        // toggle slot is then called so their enabled state matches f_on.
        if (fp_container && bind(C_AUTO_EXP_MAX, ui.mp_slider_auto_exp_max, PROPID_PLUGIN_AUTO_EXPOSURE_MAX_F, false,
                                 ui.mp_textLabel_auto_exp_max_out, "1setText(const QString&)")) {
            ui.mp_slider_auto_exp_max->setLowMaximum(maximum.valueToSliderPosition(100.0f));
            ui.mp_textLabel_auto_exp_max->show();
            ui.mp_textLabel_auto_exp_max_out->show();
            slotToggleButtonAutoExposureToggled(f_on);
        }
    }
    // Runs on both branches. In the unavailable branch, this overrides the setEnabled(true) above
    // whenever f_on is set.
    ui.mp_slider_exposure_time->setEnabled(!f_on);
}

void KqtgrbDevice::slotToggleButtonAutoExposureToggled(bool f_on)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    ui.mp_slider_exposure_time->setEnabled(!f_on);
    ui.mp_textLabel_auto_exp_max->setEnabled(f_on);
    ui.mp_slider_auto_exp_max->setEnabled(f_on);
    ui.mp_textLabel_auto_exp_max_out->setEnabled(f_on);
}

void KqtgrbDevice::slotComboBoxActivatedTriggerPolarity(int f_row)
{
    const uint32_t value = m_connectors[C_TRIGGER_POLARITY].getItemValue(f_row);
    // The delay frame is disabled when bit 1 of the chosen item's value is set: value 3 disables
    // it, value 1 enables it.
    mp_ui->mp_frame_trigger_delay->setEnabled((value & 2u) == 0);
}

void KqtgrbDevice::slotComboBoxActivatedStrobePolarity(int f_row)
{
    // Row 0 disables the strobe parameters; every other row enables them.
    mp_ui->mp_frame_strobe_params->setEnabled(f_row != 0);
}

void KqtgrbDevice::slotComboBoxActivatedRamGrabMode(int f_row)
{
    // Rows 0 and 1 enable the ring-buffer size; row 2 and above disable it.
    mp_ui->mp_frame_ringbuffer_size->setEnabled(f_row < 2);
}

void KqtgrbDevice::on_mp_comboBox_filter_channel_activated(int f_index)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    KuScopedLock lock(mp_lock);
    // Index 0 is the master channel, and index n binds ids FILTER_BASE + 16·n upward. For example,
    // index 2 binds 0x3120, 0x3121 and 0x3122.
    const uint32_t base = FILTER_BASE + 16u * uint32_t(f_index);
    bind(C_GAMMA, ui.mp_slider_gamma, base, false, ui.mp_textLabel_gamma_out, "1setText(const QString&)");
    bind(C_LUMINANCE, ui.mp_slider_luminance, base + 1, false, ui.mp_textLabel_luminance_out,
         "1setText(const QString&)");
    bind(C_CONTRAST, ui.mp_slider_contrast, base + 2, false, ui.mp_textLabel_contrast_out, "1setText(const QString&)");
    // The black level belongs only to the master channel.
    ui.mp_frame_blacklevel->setVisible(f_index == 0);
}

void KqtgrbDevice::on_mp_pushButton_filter_reset_rgb_clicked()
{
    KuScopedLock lock(mp_lock);
    if (!mp_container)
        return;
    // Only channels 1 to 3 are reset; the master channel keeps its values. Offset 1 (luminance) is
    // an int property, while offsets 0 and 2 are floats, so the default is read with the matching
    // type.
    for (uint32_t channel = 1; channel <= 3; ++channel) {
        const uint32_t base = FILTER_BASE + 16u * channel;
        for (uint32_t offset = 0; offset < 3; ++offset) {
            const KuPropertyReference p = mp_container->getPropertyReference(base + offset);
            if (offset == 1)
                completeWrite(p.set(p.getDefault<int>()));
            else
                completeWrite(p.set(p.getDefault<float>()));
        }
    }
}

void KqtgrbDevice::on_mp_pushButton_dpm_configure_clicked()
{
    // The dialog is made once, with the container and lock current at that time. setDevice deletes
    // it, so the next click makes one for the new device.
    if (!mp_dpmDialog) {
        mp_dpmDialog = new KqtipDpmConfigDialog(this);
        mp_dpmDialog->setProvider(mp_container, mp_lock);
    }
    mp_dpmDialog->show();
}

KuEmpty KqtgrbDevice::onCallback(const KuPropertyAttribsChangedCallback& fcr_record)
{
    // Only value changes matter here; other attribute changes, or a missing container, are
    // ignored.
    if (!mp_container || !(fcr_record.bits & VALUE_BIT))
        return {};
    switch (fcr_record.id) {
    case PROPID_GRAB_SENSOR_PROPS_SELECT_E:
        // A new sensor selection redraws the curve for the newly selected sensor.
        slotLutChangedCallback(KuVariant(), nullptr);
        break;
    case PROPID_GRAB_CONFIG_E:
        refreshActiveText(true);
        break;
    case PROPID_GRAB_CONFIG_DESCRIPTION_S:
        refreshActiveText(false);
        break;
    case PROPID_GRAB_MODE_E:
        applyVblankRule();
        break;
    case PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B: {
        const bool on = mp_container->getConstPropertyReference(PROPID_PLUGIN_IMAGE_PROCESSING_DPM_CONFIG_B).get<bool>();
        mp_ui->mp_pushButton_dpm_configure->setVisible(on);
        // The open dialog is hidden when DPM configuration is switched off.
        if (!on && mp_dpmDialog)
            mp_dpmDialog->hide();
        break;
    }
    default:
        break;
    }
    return {};
}

int KqtgrbDevice::curveSensorIndex() const
{
    // Returns -1 when there is no device or grabber, and 0 when the grabber has no sensor
    // selection.
    KgrbBase* grabber = mp_device ? mp_device->getGrabber() : nullptr;
    if (!grabber)
        return -1;
    if (!grabber->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E))
        return 0;
    // The low 16 bits of the selection value are the port id, which the grabber maps to a sensor
    // index.
    return grabber->getSensorIndexOfPortId(uint32_t(enumValue(grabber, PROPID_GRAB_SENSOR_PROPS_SELECT_E) & 0xffffu));
}

namespace {

// A push button as narrow as its text allows: the style's least width of a text button (80 pixels
// in the common styles) would leave the reset button beside the auto-white toggle less than its
// text needs within the control window's fixed width (the channel box beside them gives up the
// width its longest item would take, see the form).
void fitToText(QPushButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // the style draws the text into the contents rectangle, inside the button's frame
    const int frame = option.rect.width() -
                      button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    // The frame is clamped at 0 in case the style reports a contents rectangle wider than the
    // button, and 2 pixels of slack are added.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + std::max(frame, 0) + 2);
}

} // namespace

void KqtgrbDevice::updateChannelCombo()
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    QComboBox* combo = ui.mp_comboBox_filter_channel;
    // More than one item means the channel entries already exist. Returning early keeps the user's
    // channel selection and avoids rebinding on every redraw.
    if (mp_container->hasProperty(PROPID_FILTER_RED_GAMMA_F)) {
        if (combo->count() > 1)
            return;
        combo->clear();
        combo->addItem(tr("master"));
        combo->setCurrentIndex(0);
        // The master filter is bound before the channel items are added, so the sliders never
        // point at a stale channel.
        on_mp_comboBox_filter_channel_activated(0);
        const bool monochrome = mp_device->hasProperty(PROPID_CAM_MONOCHROME_MODE_B) &&
                                mp_device->getConstPropertyReference(PROPID_CAM_MONOCHROME_MODE_B).get<bool>();
        // Monochrome cameras get numbered channels bound to the channel-balance property; colour
        // cameras get red, green and blue bound to white balance.
        if (monochrome) {
            combo->addItems({tr("ch0"), tr("ch1"), tr("ch2")});
            ui.mp_toggleButton_auto_white->setText(tr("auto-balance"));
            fitToText(ui.mp_toggleButton_auto_white);
            bind(C_AUTO_WHITE, ui.mp_toggleButton_auto_white, PROPID_PLUGIN_AUTO_CHANNEL_BALANCE_FILTER_B, true);
        } else {
            combo->addItems({tr("red"), tr("green"), tr("blue")});
            ui.mp_toggleButton_auto_white->setText(tr("auto-white"));
            fitToText(ui.mp_toggleButton_auto_white);
            bind(C_AUTO_WHITE, ui.mp_toggleButton_auto_white, PROPID_PLUGIN_AUTO_WHITE_BALANCE_FILTER_B, true);
        }
        combo->show();
        ui.mp_pushButton_filter_reset_rgb->show();
    } else if (combo->count() != 1) {
        combo->clear();
        combo->hide();
        ui.mp_pushButton_filter_reset_rgb->hide();
        m_connectors[C_AUTO_WHITE].connect(nullptr, nullptr, 0);
        combo->addItem(tr("master"));
        combo->setCurrentIndex(0);
        on_mp_comboBox_filter_channel_activated(0);
    }
}

void KqtgrbDevice::slotLutChangedCallback(const KuVariant& fc_params, KuVariant*)
{
    if (!mp_device)
        return;
    const int sensor = curveSensorIndex();
    // A callback for another sensor is ignored. Direct calls pass an empty variant and always
    // redraw.
    if (!fc_params.isEmpty() && fc_params.isType<KgrbLutChangedCallback>() &&
        int(fc_params.get<KgrbLutChangedCallback>().value) != sensor)
        return;
    if (sensor < 0)
        return;
    m_curve.fill(0);
    KipCorrectionLut& lut = mp_device->getGrabber()->getSensorData(uint32_t(sensor)).getCorrectionLut();
    const uint32_t modifier = lut.getcrFormat().getModifier();
    const KuDataBuffer<unsigned char>& table = lut.getLutBuffer();
    // The channel selector is brought up to date on every redraw, before the curve is drawn.
    updateChannelCombo();
    // An empty table leaves the cleared image, which is still shown.
    if (table.getLength() > 0)
        kqtgrbDrawLutCurves(m_curve, table.getConstPtr(), table.getLength(), modifier);
    mp_ui->mp_pixmapLabel_filter->setPixmap(QPixmap::fromImage(m_curve));
}

void kqtgrbDrawLutCurves(QImage& fr_image, const unsigned char* fp_table, size_t f_size, uint32_t f_modifier)
{
    constexpr int CURVE_SIZE = KqtgrbDevice::CURVE_SIZE;
    // The byte at f_index, 0 outside the table; the high byte of 16-bit entry f_entry likewise.
    const auto byteAt = [&](size_t f_index) { return f_index < f_size ? fp_table[f_index] : 0u; };
    const auto highByte = [&](size_t f_entry) { return byteAt(f_entry * 2 + 1); };
    int previous[3] = {0, 0, 0};
    for (int x = 0; x < CURVE_SIZE; ++x) {
        // Column x samples entry i, wrapped to 0..255. For example, x=1 gives int(4.047619+0.5)=4.
        const size_t i = size_t(int(float(x) * 4.047619f + 0.5f)) & 0xffu;
        // The 8-bit index is spread over the 16-bit tables' entry index: i=5 gives 20|1=21. The
        // high byte of entry j is byte 2·j+1.
        const size_t j = (i * 4) | (i & 3);
        unsigned bytes[3] = {0, 0, 0};
        // The first matching bit wins. With 0x40, one 8-bit table serves all three channels; with
        // 0x80, there are three 256-byte tables. With 0x1000 there is one table of 16-bit entries,
        // and with 0x2000 there are three tables of 1024 entries each. With none of these bits
        // set, all curves lie on the bottom row.
        if (f_modifier & 0x40u) {
            bytes[0] = bytes[1] = bytes[2] = byteAt(i);
        } else if (f_modifier & 0x80u) {
            bytes[0] = byteAt(i);
            bytes[1] = byteAt(256 + i);
            bytes[2] = byteAt(512 + i);
        } else if (f_modifier & 0x1000u) {
            bytes[0] = bytes[1] = bytes[2] = highByte(j);
        } else if (f_modifier & 0x2000u) {
            bytes[0] = highByte(j);
            bytes[1] = highByte(1024 + j);
            bytes[2] = highByte(2048 + j);
        }
        for (int ch = 0; ch < 3; ++ch) {
            const uchar mask = uchar(1u << ch);
            // The byte is scaled to a row counted from the bottom. A byte of 0 gives the last row.
            const int y = CURVE_SIZE - 1 - int(float(bytes[ch]) * 0.24705882f + 0.5f);
            // The first column sets only its own pixel, since there is no previous point.
            if (x == 0) {
                uchar* row = fr_image.scanLine(y);
                row[0] |= mask;
            } else {
                const int p = previous[ch];
                const int n = std::abs(p - y) + 1;
                const int h = (n + 1) / 2;
                // The segment from the previous row p to y is filled, with its first half in
                // column x-1 and the rest in column x. For p=10 and y=14: n=5 and h=3, so rows 10
                // and 11 go in x-1, and rows 12, 13 and 14 go in x.
                for (int k = 1; k <= n; ++k) {
                    const int px = k < h ? x - 1 : x;
                    const int py = (k * y + (n - k) * p) / n;
                    // OR-ing the channel's bit keeps crossing curves visible in the mixed colours
                    // of the table.
                    fr_image.scanLine(py)[px] |= mask;
                }
            }
            previous[ch] = y;
        }
    }
}

void KqtgrbDevice::slotHandleGuiException(QObject* fp_object, QString f_method, KxGuiException f_exc)
{
    emit guiException(fp_object, f_method, f_exc);
    // After forwarding the exception, the panel is reset to empty and disabled, and the error
    // label is shown.
    setDevice(nullptr, nullptr, nullptr, SECTION_CONFIGURATIONS | SECTION_SENSOR_SELECT);
    mp_ui->mp_label_deviceerror->show();
}

// ---- property editor window ----

void KqtgrbDevice::on_mp_pushButton_edit_props_clicked()
{
    if (!mp_propertyEditor) {
        // The editor is a parentless top-level window, so closing the panel does not close it; the
        // destructor and setDevice delete it explicitly.
        auto* view = new QTableView();
        view->setWindowTitle(tr("%1 - Device Property Editor - Zelbart Brisko")
                                 .arg(QString::fromLocal8Bit(mp_device ? mp_device->getDeviceKey().toString() : "")));
        auto* model = new KqtuPropertyListModel(view, mp_container, mp_lock);
        // The two ready-image counters of the ring buffers are hidden from the editor.
        model->setPropertiesVisible(PROPID_GRAB_HOST_RINGBUFFER_IMAGES_READY_I, false, 1);
        model->setPropertiesVisible(PROPID_GRAB_DEVICE_RINGBUFFER_IMAGES_READY_I, false, 1);
        view->setModel(model);
        view->hideColumn(0);
        view->setItemDelegate(new KqtuPropertyItemDelegate(view));
        view->setEditTriggers(QAbstractItemView::AllEditTriggers);
        view->setSelectionMode(QAbstractItemView::NoSelection);
        view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
        view->resizeColumnsToContents();
        view->resizeRowsToContents();
        view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view->setGridStyle(Qt::DotLine);
        view->resize(800, 600);
        // The window deletes itself when closed. The destroyed signal clears the pointer, so the
        // next click builds a new editor.
        view->setAttribute(Qt::WA_DeleteOnClose);
        connect(view, &QObject::destroyed, this, &KqtgrbDevice::slotPropertyEditorDestroyed);
        mp_propertyEditor = view;
    }
    mp_propertyEditor->show();
}

void KqtgrbDevice::slotPropertyEditorDestroyed()
{
    mp_propertyEditor = nullptr;
}
