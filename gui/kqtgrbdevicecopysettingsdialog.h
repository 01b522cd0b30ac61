#pragma once
// KqtgrbDeviceCopySettingsDialog: asks for the slot the current settings of a device are copied to.
// It lists every slot but the active one (the factory defaults only when allowed), a stored slot by
// its description and an empty one as "<n> ", and preselects the first empty user slot (else the
// user defaults).

#include <QDialog>

#include <memory>

class KuPropertyInterface;
class Ui_KqtgrbDeviceCopySettingsDialog;

class KqtgrbDeviceCopySettingsDialog : public QDialog
{
    Q_OBJECT

public:
    KqtgrbDeviceCopySettingsDialog(QWidget* fp_parent, KuPropertyInterface* fp_container, bool f_allowFactory);
    ~KqtgrbDeviceCopySettingsDialog() override;

    // The slot of the chosen item (0 when it has none).
    int selectedConfig() const;

private:
    std::unique_ptr<Ui_KqtgrbDeviceCopySettingsDialog> mp_ui;
};
