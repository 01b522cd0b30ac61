// KqtgrbDeviceCopySettingsDialog: the target slot of a configuration copy.

#include "gui/kqtgrbdevicecopysettingsdialog.h"

#include "ui_kqtgrbdevicecopysettingsdialog.h"

#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"

namespace {

// Each slot's property id is this base plus the slot number. For example, slot 3 is looked up as
// CONFIG_BASE + 3.
constexpr uint32_t CONFIG_BASE = 0x30060000u;

} // namespace

KqtgrbDeviceCopySettingsDialog::KqtgrbDeviceCopySettingsDialog(QWidget* fp_parent, KuPropertyInterface* fp_container,
                                                               bool f_allowFactory)
    : QDialog(fp_parent), mp_ui(std::make_unique<Ui_KqtgrbDeviceCopySettingsDialog>())
{
    mp_ui->setupUi(this);
    const KuConstPropertyReference config = fp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_E);
    // The active slot and the highest slot both come from the low 16 bits of the configuration
    // property, the first from its value and the second from its maximum.
    const int active = int(config.get<unsigned long>() & 0xffffu);
    const int last = int(config.getMax<unsigned long>() & 0xffffu);
    // Trace with active 2, last 5, slots 1 and 3 stored and 4 and 5 empty. The items are 1, 3, 4
    // and 5, and slot 4 becomes preselected. While the factory slot 0 is active, no empty slot
    // replaces 1.
    int preselected = 1;
    for (int slot = f_allowFactory ? 0 : 1; slot <= last; ++slot) {
        if (slot == active)
            continue;
        const uint32_t id = CONFIG_BASE + uint32_t(slot);
        QString text;
        if (fp_container->hasProperty(id)) {
            text = QString::fromUtf8(fp_container->getConstPropertyReference(id).getDescription());
        } else {
            text = QStringLiteral("<%1> ").arg(slot);
            if (active != 0 && preselected == 1)
                preselected = slot;
        }
        mp_ui->mp_comboBox_target->addItem(text, slot);
        if (slot == preselected)
            mp_ui->mp_comboBox_target->setCurrentIndex(mp_ui->mp_comboBox_target->count() - 1);
    }
    // The OK button becomes the default only when an empty slot above 1 was preselected.
    if (preselected > 1)
        mp_ui->mp_pushButton_ok->setDefault(true);
}

KqtgrbDeviceCopySettingsDialog::~KqtgrbDeviceCopySettingsDialog() = default;

int KqtgrbDeviceCopySettingsDialog::selectedConfig() const
{
    return mp_ui->mp_comboBox_target->currentData().toInt();
}
