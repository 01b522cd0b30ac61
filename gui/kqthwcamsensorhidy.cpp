/*
 * Binds a high dynamic mode panel to device properties: a mode check box and two columns of four
 * sliders each, one for ratios and one for step voltages. setPropertyInterface detaches all nine
 * connectors first. Under the lock it then binds the mode, whose toggle enables both columns, and
 * binds each column through bindColumn, hiding rows whose property is missing. Every 250 ms,
 * slotTimer reads the exposure time and the knee points under the same lock and writes the length
 * of each exposure segment into a label.
 */
#include "gui/kqthwcamsensorhidy.h"

#include "ui_kqthwcamsensorhidy.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"

#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <cstddef>
#include <cstdint>

namespace {

// Index i in each table belongs to row i+1 of its column and to connector i.
const uint32_t kRatioIds[4] = {PROPID_CAM_HIDYN_AUTO_RATIO1_I, PROPID_CAM_HIDYN_AUTO_RATIO2_I,
                               PROPID_CAM_HIDYN_AUTO_RATIO3_I, PROPID_CAM_HIDYN_AUTO_RATIO4_I};
const uint32_t kVoltageIds[4] = {PROPID_CAM_HIDYN_STEP_VOLTAGE1_F, PROPID_CAM_HIDYN_STEP_VOLTAGE2_F,
                                 PROPID_CAM_HIDYN_STEP_VOLTAGE3_F, PROPID_CAM_HIDYN_STEP_VOLTAGE4_F};
// The knee points are only read by slotTimer and have no connector.
const uint32_t kKneeIds[4] = {PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F,
                              PROPID_CAM_HIDYN_EXPOSURE_KNEE3_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE4_F};

// One row of a column: its frame, slider and value label.
struct Row
{
    QFrame* frame;
    QSlider* slider;
    QLabel* value;
};

} // namespace

KqthwCamSensorHiDy::KqthwCamSensorHiDy(QWidget* fp_parent)
    : QWidget(fp_parent), mp_ui(std::make_unique<Ui_KqthwCamSensorHiDy>())
{
    mp_ui->setupUi(this);
    auto* timer = new QTimer(this);
    connect(timer, SIGNAL(timeout()), this, SLOT(slotTimer()));
    timer->start(250);
    setPropertyInterface(nullptr, nullptr);
}

KqthwCamSensorHiDy::~KqthwCamSensorHiDy() = default;

void KqthwCamSensorHiDy::setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock)
{
    Ui_KqthwCamSensorHiDy& ui = *mp_ui;
    mp_properties = nullptr;
    mp_lock = nullptr;
    // A null connect detaches the connector from the widget and property it was bound to before.
    m_mode.connect(nullptr, nullptr, 0, nullptr);
    for (KqtuPropertyWidgetConnector& connector : m_ratios)
        connector.connect(nullptr, nullptr, 0, nullptr);
    for (KqtuPropertyWidgetConnector& connector : m_voltages)
        connector.connect(nullptr, nullptr, 0, nullptr);
    if (!fp_properties) {
        setEnabled(false);
        // The lock is kept while unbound, and slotTimer then stops at the null interface without
        // taking it.
        mp_lock = fp_lock;
        return;
    }

    {
        // The lock is held for all the binds and released before the interface is stored.
        KuScopedLock lock(fp_lock);
        // Both columns are enabled exactly while the mode is on.
        if (!m_mode.connect(ui.mp_checkBox_hidy, fp_properties, PROPID_CAM_HIGH_DYNAMIC_MODE_B, fp_lock, false, true,
                            ui.mp_frame_ratios_voltages, SLOT(setEnabled(bool)))) {
            // Without a mode property the columns stay disabled and the check box is cleared.
            ui.mp_frame_ratios_voltages->setEnabled(false);
            ui.mp_checkBox_hidy->setChecked(false);
        }

        const Row ratios[4] = {
            {ui.mp_frame_ratio1, ui.mp_slider_ratio1, ui.mp_textLabel_ratio1_out},
            {ui.mp_frame_ratio2, ui.mp_slider_ratio2, ui.mp_textLabel_ratio2_out},
            {ui.mp_frame_ratio3, ui.mp_slider_ratio3, ui.mp_textLabel_ratio3_out},
            {ui.mp_frame_ratio4, ui.mp_slider_ratio4, ui.mp_textLabel_ratio4_out},
        };
        const Row voltages[4] = {
            {ui.mp_frame_voltage1, ui.mp_slider_voltage1, ui.mp_textLabel_voltage1_out},
            {ui.mp_frame_voltage2, ui.mp_slider_voltage2, ui.mp_textLabel_voltage2_out},
            {ui.mp_frame_voltage3, ui.mp_slider_voltage3, ui.mp_textLabel_voltage3_out},
            {ui.mp_frame_voltage4, ui.mp_slider_voltage4, ui.mp_textLabel_voltage4_out},
        };
        // Binds one column; its frame shows while at least one row is bound.
        auto bindColumn = [&](QFrame* column, const Row (&rows)[4], std::array<KqtuPropertyWidgetConnector, 4>& connectors,
                              const uint32_t (&ids)[4], const char* relay) {
            bool any = false;
            for (std::size_t i = 0; i < 4; ++i) {
                const bool bound =
                    connectors[i].connect(rows[i].slider, fp_properties, ids[i], fp_lock, false, true, rows[i].value, relay);
                rows[i].frame->setVisible(bound);
                any |= bound;
            }
            // For example, if only ratio 1 and 2 exist, rows 3 and 4 are hidden and the ratio
            // column still shows.
            column->setVisible(any);
        };
        // setNum(int) shows each ratio as a whole number.
        bindColumn(ui.mp_frame_ratios, ratios, m_ratios, kRatioIds, SLOT(setNum(int)));
        // The voltage labels show the connector's text of the value.
        bindColumn(ui.mp_frame_voltages, voltages, m_voltages, kVoltageIds, SLOT(setText(QString)));
        // The panel is enabled even when the mode property is missing.
        setEnabled(true);
    }
    mp_lock = fp_lock;
    mp_properties = fp_properties;
}

void KqthwCamSensorHiDy::slotTimer()
{
    if (!mp_properties) {
        mp_ui->mp_textLabel_exposure->setText(tr("exp[ms]: <no info>"));
        return;
    }
    try {
        KuScopedLock lock(mp_lock);
        // Falls back to the multicam master exposure when the camera exposure time is absent.
        const uint32_t exposureId = mp_properties->hasProperty(PROPID_CAM_EXPOSURE_TIME_F)
                                        ? PROPID_CAM_EXPOSURE_TIME_F
                                        : PROPID_MULTICAM_MASTER_EXPOSURE_TIME_F;
        const float exposure = mp_properties->getConstPropertyReference(exposureId).get<float>();
        QString text = tr("exp[ms]: ");
        // previous holds the end of the last segment, so each printed value is a segment length,
        // not an end point.
        float previous = 0;
        if (mp_properties->getConstPropertyReference(PROPID_CAM_HIGH_DYNAMIC_MODE_B).get<bool>()) {
            const int knees = mp_properties->getConstPropertyReference(PROPID_CAM_HIDYN_KNEE_COUNT_I).get<int>();
            // No more than four knees are read, the size of kKneeIds, whatever the count says.
            for (int k = 1; k <= 4 && k <= knees; ++k) {
                // The knee points are percentages of the exposure time.
                const float end =
                    mp_properties->getConstPropertyReference(kKneeIds[k - 1]).get<float>() * exposure * 0.01f;
                // For example, an exposure of 10 with two knees at 50 and 80 gives ends 5 and 8,
                // printed as "5.000 | 3.000 | ".
                text += QStringLiteral("%1 | ").arg(double(end - previous), 0, 'f', 3);
                previous = end;
            }
        }
        // The remainder after the last knee. With the mode off it is the whole exposure time.
        text += QStringLiteral("%1").arg(double(exposure - previous), 0, 'f', 3);
        mp_ui->mp_textLabel_exposure->setText(text);
    } catch (const std::exception& e) {
        const char* const method = "KqthwCamSensorHiDy::slotTimer";
        emit guiException(this, QString::fromLatin1(method), KxGuiException::logged(method, e));
    }
}
