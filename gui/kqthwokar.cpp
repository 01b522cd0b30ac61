/*
 * Binds an analog video panel's widgets to a device's properties through six connectors, and
 * writes the unknown video standard on request. setPropertyInterface first unbinds every connector
 * and hides the re-detect button. Then, under the lock, it binds the input, the standard label and
 * four slider-label pairs, and shows the button only when the standard property accepts detection.
 * The click handler reads the property again under the same lock, since it may have changed since
 * binding.
 */
#include "gui/kqthwokar.h"

#include "ui_kqthwokar.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"
#include "gui/kqtuapplication.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

namespace {

// Whether the standard property takes the unknown standard (automatic detection).
bool acceptsDetection(const KuPropertyReference& fcr_standard)
{
    // Validity is tested first, so checkValue is only asked of a property that exists.
    return fcr_standard.isValid() &&
           fcr_standard.checkValue(static_cast<unsigned long>(PROPID_CAM_VIDEO_STANDARD_UNKNOWN));
}

} // namespace

KqthwOkar::KqthwOkar(QWidget* fp_parent) : QWidget(fp_parent), mp_ui(std::make_unique<Ui_KqthwOkar>())
{
    mp_ui->setupUi(this);
    // Runs the unbound path: every connector is released, the button hidden and the panel
    // disabled.
    setPropertyInterface(nullptr, nullptr);
}

KqthwOkar::~KqthwOkar() = default;

void KqthwOkar::setPropertyInterface(KuPropertyInterface* fp_properties, KuMutexBase* fp_lock)
{
    Ui_KqthwOkar& ui = *mp_ui;
    mp_properties = fp_properties;
    mp_lock = fp_lock;
    // Screen updates stay off while the widgets change, and come back also after an error.
    setUpdatesEnabled(false);
    // A unique_ptr with a function-pointer deleter acts as a scope guard: the captureless lambda
    // converts to that pointer, and the deleter runs both on a normal return and when a connect
    // throws.
    const std::unique_ptr<KqthwOkar, void (*)(KqthwOkar*)> updates(this, [](KqthwOkar* panel) {
        panel->setUpdatesEnabled(true);
    });
    for (KqtuPropertyWidgetConnector& connector : m_connectors)
        connector.connect(nullptr, nullptr, 0, nullptr);
    ui.mp_pushButton_redetect_videostandard->hide();

    if (!fp_properties) {
        setEnabled(false);
    } else {
        KuScopedLock lock(fp_lock);
        m_connectors[0].connect(ui.mp_comboBox_input, fp_properties, PROPID_CAM_SIGNAL_SOURCE_E, fp_lock, false, true);
        // The && skips the detection check when the connector did not bind the label.
        if (m_connectors[1].connect(ui.mp_textLabel_videostandard, fp_properties, PROPID_CAM_VIDEO_STANDARD_E, fp_lock,
                                    false, true) &&
            acceptsDetection(fp_properties->getPropertyReference(PROPID_CAM_VIDEO_STANDARD_E)))
            ui.mp_pushButton_redetect_videostandard->show();
        struct Level
        {
            QObject* slider;
            uint32_t id;
            QObject* label;
        };
        const Level levels[] = {
            {ui.mp_slider_lumbright, PROPID_CAM_BRIGHTNESS_I, ui.mp_textLabel_lumbright_out},
            {ui.mp_slider_lumcon, PROPID_CAM_CONTRAST_I, ui.mp_textLabel_lumcon_out},
            {ui.mp_slider_chromsat, PROPID_CAM_SATURATION_I, ui.mp_textLabel_chromsat_out},
            {ui.mp_slider_chromhue, PROPID_CAM_HUE_I, ui.mp_textLabel_chromhue_out},
        };
        // Connectors 2 to 5 follow the table's order, and each slider's value is relayed to its
        // label's setNum(int).
        for (std::size_t i = 0; i < std::size(levels); ++i)
            m_connectors[2 + i].connect(levels[i].slider, fp_properties, levels[i].id, fp_lock, false, true,
                                        levels[i].label, SLOT(setNum(int)));
        setEnabled(true);
    }
}

void KqthwOkar::on_mp_pushButton_redetect_videostandard_clicked()
{
    try {
        KuScopedLock lock(mp_lock);
        if (!mp_properties)
            return;
        const KuPropertyReference standard = mp_properties->getPropertyReference(PROPID_CAM_VIDEO_STANDARD_E);
        if (acceptsDetection(standard))
            standard.set(static_cast<unsigned long>(PROPID_CAM_VIDEO_STANDARD_UNKNOWN));
    } catch (...) {
        // The error belongs to the main loop; Qt's signal delivery cannot be unwound, so the
        // application object keeps it for the loop.
        if (!KqtuApplication::keepException(std::current_exception()))
            throw;
    }
}
