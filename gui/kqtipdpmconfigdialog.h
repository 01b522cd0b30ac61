#pragma once
// KqtipDpmConfigDialog ("DPM Configuration"): the modeless dialog of the open device's defective
// pixel management. It switches the management on and off, chooses the fix mode, shows the state of
// the reference acquisition (status, progress of the dark, gray and bright references, the resulting
// threshold and defect count), sets the acquisition parameters and restarts the acquisition. The
// management itself runs in the image-processing plug-in and publishes its state as the properties
// PROPID_IMAGEPROC_DPM_*; every widget is bound to one of them by a connector, so the dialog follows
// the acquisition live and holds no logic of its own.
//
// GUI thread only; every property access holds the lock given to setProvider (re-entrant).

#include "gui/kqtupropertywidgetconnector.h"

#include <QDialog>

#include <array>
#include <memory>

class KuMutexBase;
class KuPropertyInterface;
class Ui_KqtipDpmConfigDialog;

class KqtipDpmConfigDialog : public QDialog
{
    Q_OBJECT

public:
    // Unbound and disabled.
    explicit KqtipDpmConfigDialog(QWidget* fp_parent = nullptr);
    // Unbinds every widget first.
    ~KqtipDpmConfigDialog() override;

    // Binds the dialog's widgets to fp_container (null: unbinds); enabled exactly when a container
    // is given. Widgets whose property the container lacks stay hidden with their frames until the
    // property appears.
    void setProvider(KuPropertyInterface* fp_container, KuMutexBase* fp_lock);

private slots:
    // Starts a new reference acquisition: the status "init", then enable = true when writable, both
    // under one hold of the lock. Nothing unless the status property exists and is writable. An
    // error of the writes goes to the main loop (kept by the application object).
    void slotRestartClicked();

private:
    std::unique_ptr<Ui_KqtipDpmConfigDialog> mp_ui;
    KuPropertyInterface* mp_container = nullptr;
    KuMutexBase* mp_lock = nullptr;
    // One per bound widget, in the order of the binding table in the source.
    std::array<KqtuPropertyWidgetConnector, 12> m_connectors;
};
