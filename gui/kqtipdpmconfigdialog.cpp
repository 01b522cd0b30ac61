/*
 * Binds the twelve widgets of the defective pixel dialog to image-processing properties, and
 * restarts the reference acquisition on request. setProvider always releases every connector
 * before it stores the new container and lock. It then binds the widgets from a table in a fixed
 * order and enables the dialog only when a container is given. The restart slot uses the stored
 * container and lock, so it acts only after setProvider has bound a container.
 */
#include "gui/kqtipdpmconfigdialog.h"

#include "ui_kqtipdpmconfigdialog.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"
#include "gui/kqtuapplication.h"
#include "image/correction/kipdefectivepixelmanagementconfigs.h"

#include <cstddef>
#include <exception>

KqtipDpmConfigDialog::KqtipDpmConfigDialog(QWidget* fp_parent)
    : QDialog(fp_parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint),
      mp_ui(std::make_unique<Ui_KqtipDpmConfigDialog>())
{
    mp_ui->setupUi(this);
    // The fixed-size hint means nothing outside Windows: the form's size is kept by its limits.
    setFixedSize(size());
    setProvider(nullptr, nullptr);
    connect(mp_ui->mp_pushButton_restart, SIGNAL(clicked()), this, SLOT(slotRestartClicked()));
}

KqtipDpmConfigDialog::~KqtipDpmConfigDialog()
{
    // Releases the connectors while the dialog's widgets and the container are still in place.
    setProvider(nullptr, nullptr);
}

void KqtipDpmConfigDialog::setProvider(KuPropertyInterface* fp_container, KuMutexBase* fp_lock)
{
    // Unbinding before the new pointers are stored means no connector keeps referring to the old
    // container, also when the new one is null.
    for (KqtuPropertyWidgetConnector& connector : m_connectors)
        connector.connect(nullptr, nullptr, 0, nullptr, true, true, nullptr, nullptr, nullptr);
    mp_container = fp_container;
    mp_lock = fp_lock;

    if (fp_container) {
        struct Binding
        {
            QObject* widget;
            uint32_t id;
            QObject* relayTarget;
            const char* relaySlot;
            QWidget* companion;
        };
        Ui_KqtipDpmConfigDialog& ui = *mp_ui;
        // The slot signature in the form Qt's SLOT macro produces, used as the relay slot for the
        // three slider labels.
        const char* const setText = "1setText(const QString&)";
        // Each row holds the widget, its property, an optional label and slot that receive the
        // value, and an optional frame that the connector hides together with the widget.
        const Binding bindings[] = {
            {ui.mp_checkBox_enable, PROPID_IMAGEPROC_DPM_B, nullptr, nullptr, nullptr},
            {ui.mp_comboBox_mode, PROPID_IMAGEPROC_DPM_FIX_MODE_E, nullptr, nullptr, ui.mp_frame_mode},
            {ui.mp_textLabel_status_out, PROPID_IMAGEPROC_DPM_STATUS_E, nullptr, nullptr, nullptr},
            {ui.mp_progressBar_dark, PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I, nullptr, nullptr, nullptr},
            {ui.mp_progressBar_gray, PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, nullptr, nullptr, nullptr},
            {ui.mp_progressBar_bright, PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I, nullptr, nullptr, nullptr},
            {ui.mp_textLabel_pixel_count_out, PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I, nullptr, nullptr, nullptr},
            {ui.mp_spinBox_maximum_pixels, PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I, nullptr, nullptr,
             ui.mp_frame_max_pixels},
            {ui.mp_textLabel_result_delta_out, PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F, nullptr, nullptr,
             ui.mp_frame_result_delta},
            {ui.mp_slider_delta_min, PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F, ui.mp_textLabel_delta_min_out, setText,
             ui.mp_frame_delta_min},
            {ui.mp_slider_delta_max, PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F, ui.mp_textLabel_delta_max_out, setText,
             ui.mp_frame_delta_max},
            {ui.mp_slider_refs, PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I, ui.mp_textLabel_refs_out, setText,
             ui.mp_frame_refs},
        };
        // Fails the build if a row is added or removed without resizing the connector array.
        static_assert(std::size(bindings) == std::tuple_size_v<decltype(m_connectors)>);
        for (std::size_t i = 0; i < std::size(bindings); ++i) {
            const Binding& b = bindings[i];
            m_connectors[i].connect(b.widget, fp_container, b.id, fp_lock, true, true, b.relayTarget, b.relaySlot,
                                    b.companion);
        }
    }
    // The dialog is enabled exactly when a container is given, whatever each binding returned.
    setEnabled(fp_container != nullptr);
}

void KqtipDpmConfigDialog::slotRestartClicked()
{
    // Checked before the try, so an unbound dialog takes no lock.
    if (!mp_container)
        return;
    try {
        KuScopedLock lock(mp_lock);
        // Without a writable status, the enable flag is not written either.
        if (!mp_container->isPropertyWritable(PROPID_IMAGEPROC_DPM_STATUS_E))
            return;
        // The plug-in starts a new acquisition when its status is set to "init"; the writes return
        // nothing.
        mp_container->getPropertyReference(PROPID_IMAGEPROC_DPM_STATUS_E)
            .set(static_cast<unsigned long>(PROPID_IMAGEPROC_DPM_STATUS_INIT))
            .get<KuEmpty>();
        // Enable is written only after the status write has returned, since a throwing write skips
        // it.
        if (mp_container->isPropertyWritable(PROPID_IMAGEPROC_DPM_B))
            mp_container->getPropertyReference(PROPID_IMAGEPROC_DPM_B).set(true).get<KuEmpty>();
    } catch (...) {
        // The error belongs to the main loop; Qt's signal delivery cannot be unwound, so the
        // application object keeps it for the loop.
        if (!KqtuApplication::keepException(std::current_exception()))
            throw;
    }
}
