/*
 * Binds a camera sensor panel to device properties, with one connector per control, and decides
 * which group of controls is shown. setPropertyInterface first detaches every connector and clears
 * the stored interface. It then binds either the monochrome or the colour gain group, followed by
 * anti-blooming and the two adjustments, and hides each frame whose property is missing. When the
 * user moves a colour gain slider, colorGainChanged writes that one gain or shifts all three
 * through setColorGains, under the stored lock. A 250 ms timer polls the monochrome gain, and
 * caught exceptions leave through report.
 */
#include "gui/kqthwcamsensor.h"

#include "ui_kqthwcamsensor.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// The array is indexed by channel, 0 red, 1 green and 2 blue, in the same order as the connectors
// array in colorGainChanged and the channel numbers the three slots pass.
const uint32_t kGainIds[3] = {PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I};

} // namespace

KqthwCamSensor::KqthwCamSensor(QWidget* fp_parent) : QWidget(fp_parent), mp_ui(std::make_unique<Ui_KqthwCamSensor>())
{
    mp_ui->setupUi(this);
    // The timer is parented to the panel, so it is deleted with it. It runs even while the panel
    // is unbound, and slotTimer checks mp_properties itself.
    auto* timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(slotTimer()));
    timer->start(250);
    setPropertyInterface(nullptr, nullptr);
}

KqthwCamSensor::~KqthwCamSensor() = default;

bool KqthwCamSensor::setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock,
                                          KuPropertyInterface* fp_pluginProperties)
{
    Ui_KqthwCamSensor& ui = *mp_ui;
    // These are cleared before rebinding, so the gain slots and the timer do nothing while the
    // connectors are being switched. They are set again only at the end.
    mp_properties = nullptr;
    mp_lock = nullptr;
    // When no plug-in interface is given, the plug-in switches are bound in the device interface.
    KuPropertyInterface* plugin = fp_pluginProperties ? fp_pluginProperties : fp_properties;
    // A null connect detaches each connector from its old widget and property, so rebinding to a
    // sensor that lacks a property leaves no stale binding.
    for (KqtuPropertyWidgetConnector* connector :
         {&m_monochromeGain, &m_autoGain, &m_autoGainMax, &m_gainRed, &m_gainGreen, &m_gainBlue, &m_autoWhite,
          &m_antiBlooming, &m_antiBloomingVoltage, &m_mpi1, &m_mpi2, &m_autoMpi2})
        connector->connect(nullptr, nullptr, 0, nullptr);

    bool anyBound = false;
    if (!fp_properties) {
        setEnabled(false);
        // The lock is kept even when unbound, so setColorGains and colorGainChanged still take it
        // before they find mp_properties null.
        mp_lock = fp_lock;
        return false;
    }

    // Monochrome sensor: one gain, perhaps automatic with a limit.
    if (m_monochromeGain.connect(ui.mp_Slider_monochrome_gain, fp_properties, PROPID_CAM_GAIN_MONOCHROME_I, fp_lock,
                                 true, true)) {
        ui.mp_frame_monochrome_gain->show();
        ui.mp_frame_rgb_gains->hide();
        anyBound = true;
        if (m_autoGain.connect(ui.mp_toggleButton_auto_gain, fp_properties, PROPID_CAM_AUTO_GAIN_B, fp_lock, true,
                               true)) {
            const bool limit = m_autoGainMax.connect(ui.mp_Slider_monochrome_gain_max, fp_properties,
                                                     PROPID_CAM_AUTO_GAIN_MAX_I, fp_lock, false, true);
            ui.mp_TextLabel_monochrome_gain_max->setVisible(limit);
            ui.mp_TextLabel_monochrome_gain_max_out->setVisible(limit);
        } else {
            // Without an automatic gain property the toggle is unchecked, and slotTimer then never
            // polls the gain.
            ui.mp_toggleButton_auto_gain->setChecked(false);
            ui.mp_TextLabel_monochrome_gain_max->hide();
            ui.mp_Slider_monochrome_gain_max->hide();
            ui.mp_TextLabel_monochrome_gain_max_out->hide();
        }
    } else {
        // Colour sensor: the gain sliders only show the gains, the gain slots write them.
        bool colour = false;
        // The code uses |= rather than ||, so all three connectors are bound even after the first
        // one succeeds.
        colour |= m_gainRed.connect(ui.mp_Slider_gain_red, fp_properties, PROPID_CAM_GAIN_RED_I, fp_lock, false, false);
        colour |= m_gainGreen.connect(ui.mp_Slider_gain_green, fp_properties, PROPID_CAM_GAIN_GREEN_I, fp_lock, false,
                                      false);
        colour |= m_gainBlue.connect(ui.mp_Slider_gain_blue, fp_properties, PROPID_CAM_GAIN_BLUE_I, fp_lock, false,
                                     false);
        if (colour) {
            ui.mp_frame_rgb_gains->show();
            anyBound = true;
        }
        m_autoWhite.connect(ui.mp_toggleButton_auto_white, plugin, PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B, fp_lock,
                            true, true);
        ui.mp_frame_monochrome_gain->hide();
    }

    // Anti-blooming: without a switch the voltage is always in effect.
    if (!m_antiBlooming.connect(ui.mp_toggleButton_vrst_on, fp_properties, PROPID_CAM_ANTI_BLOOMING_B, fp_lock, true,
                                true))
        ui.mp_toggleButton_vrst_on->setChecked(true);
    // This connector relays slider moves to slotSliderValueChangedVrst, which writes the voltage
    // label.
    if (m_antiBloomingVoltage.connect(ui.mp_Slider_vrst, fp_properties, PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, fp_lock,
                                      false, true, this, SLOT(slotSliderValueChangedVrst(int)))) {
        ui.mp_frame_vrst->show();
        anyBound = true;
    } else {
        ui.mp_frame_vrst->hide();
    }

    // First adjustment: the reference voltage, else the pixel bias current.
    if (m_mpi1.connect(ui.mp_Slider_mpi_1, fp_properties, PROPID_CAM_VREF1_ADJUST_I, fp_lock, true, true)) {
        ui.mp_frame_mpi_1->show();
        ui.mp_TextLabel_mpi_1->setText(tr("vref"));
    } else if (m_mpi1.connect(ui.mp_Slider_mpi_1, fp_properties, PROPID_CAM_PIXEL_BIAS_ADJ_I, fp_lock, true, true)) {
        ui.mp_frame_mpi_1->show();
        ui.mp_TextLabel_mpi_1->setText(tr("pixel bias"));
    } else {
        ui.mp_frame_mpi_1->hide();
    }
    // isHidden depends only on this frame, not on its ancestors, so the test still works while the
    // panel itself is not yet shown.
    if (!ui.mp_frame_mpi_1->isHidden())
        anyBound = true;

    // Second adjustment: the reset level, perhaps set by the plug-in.
    if (m_mpi2.connect(ui.mp_Slider_mpi_2, fp_properties, PROPID_CAM_RESET_LEVEL_ADJ_I, fp_lock, false, true)) {
        // The automatic reset level switch is bound only when the reset level exists. Its result
        // does not change which frames are shown.
        m_autoMpi2.connect(ui.mp_toggleButton_auto_mpi_2, plugin, PROPID_PLUGIN_AUTO_RESET_LEVEL_B, fp_lock, true, true);
        ui.mp_frame_mpi_2->show();
        ui.mp_TextLabel_mpi_2->setText(tr("reset level"));
    } else {
        ui.mp_frame_mpi_2->hide();
    }
    if (!ui.mp_frame_mpi_2->isHidden())
        anyBound = true;

    // The separator shows only when at least one of the adjustment or anti-blooming frames does.
    ui.mp_line1->setVisible(!ui.mp_frame_mpi_1->isHidden() || !ui.mp_frame_mpi_2->isHidden() ||
                            !ui.mp_frame_vrst->isHidden());
    setEnabled(anyBound);
    mp_lock = fp_lock;
    mp_properties = fp_properties;
    return anyBound;
}

void KqthwCamSensor::setColorGains(int f_delta)
{
    try {
        KuScopedLock lock(mp_lock);
        if (!mp_properties)
            return;
        for (uint32_t id : kGainIds) {
            const KuPropertyReference gain = mp_properties->getPropertyReference(id);
            // The sum is formed in 64 bits and clamped to the int range, so a large delta cannot
            // overflow. For example, a gain of INT_MAX - 1 with a delta of 5 passes INT_MAX to
            // setClipped.
            const int64_t sum = int64_t(gain.get<int>()) + f_delta;
            gain.setClipped(int(std::clamp<int64_t>(sum, INT_MIN, INT_MAX)));
        }
    } catch (const std::exception& e) {
        report("KqthwCamSensor::setColorGains", e);
    }
}

void KqthwCamSensor::colorGainChanged(int f_channel, int f_value, const char* fp_method)
{
    // f_channel indexes both this array and kGainIds, so only 0 to 2 are valid.
    KqtuPropertyWidgetConnector* const connectors[3] = {&m_gainRed, &m_gainGreen, &m_gainBlue};
    try {
        KuScopedLock lock(mp_lock);
        // The connector showing the property's value moves the slider too.
        if (!mp_properties || connectors[f_channel]->isUpdating())
            return;
        const KuPropertyReference gain = mp_properties->getPropertyReference(kGainIds[f_channel]);
        // With linked gains, the slider's offset from its channel's stored gain shifts all three.
        // For example, green at 100 moved to 110 gives a delta of 10, so red, green and blue each
        // rise by 10.
        if (mp_ui->mp_CheckBox_gains_linked->isChecked())
            setColorGains(f_value - gain.get<int>());
        else
            gain.setClipped(f_value);
    } catch (const std::exception& e) {
        report(fp_method, e);
    }
}

void KqthwCamSensor::slotSliderValueChangedRedGain(int f_value)
{
    colorGainChanged(0, f_value, "KqthwCamSensor::slotSliderValueChangedRedGain");
}

void KqthwCamSensor::slotSliderValueChangedGreenGain(int f_value)
{
    colorGainChanged(1, f_value, "KqthwCamSensor::slotSliderValueChangedGreenGain");
}

void KqthwCamSensor::slotSliderValueChangedBlueGain(int f_value)
{
    colorGainChanged(2, f_value, "KqthwCamSensor::slotSliderValueChangedBlueGain");
}

void KqthwCamSensor::slotSliderValueChangedVrst(int f_value)
{
    // The connector converts the slider position into the property's voltage.
    const double volts = m_antiBloomingVoltage.sliderPositionToValue(f_value);
    // The voltage gets a field width of 4 and 2 decimals, so 1.5 is shown as "1.50".
    mp_ui->mp_TextLabel_vrst_out->setText(QStringLiteral("%1").arg(volts, 4, 'f', 2));
}

void KqthwCamSensor::slotTimer()
{
    try {
        // Only the monochrome gain is polled, because the automatic gain toggle is bound only on a
        // monochrome sensor.
        if (mp_properties && mp_ui->mp_toggleButton_auto_gain->isChecked())
            m_monochromeGain.updateWidget();
    } catch (const std::exception& e) {
        report("KqthwCamSensor::slotTimer", e);
    }
}

void KqthwCamSensor::report(const char* fp_method, const std::exception& fcr_exception)
{
    // KxGuiException::logged builds the exception object that the signal carries, and the method
    // name is converted as Latin-1.
    emit guiException(this, QString::fromLatin1(fp_method), KxGuiException::logged(fp_method, fcr_exception));
}
