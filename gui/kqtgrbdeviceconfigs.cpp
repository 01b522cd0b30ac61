// KqtgrbDevice: the active-configuration row (slot choice, naming, enable rules, leaving changes).

#include "gui/kqtgrbdevice.h"

#include "ui_kqtgrbdevice.h"

#include "foundation/kumutex.h"
#include "foundation/kupropertyinterface.h"
#include "foundation/kupropids.h"

#include <QLineEdit>
#include <QTabWidget>

namespace {

constexpr uint32_t CONFIG_BASE = 0x30060000u;
constexpr int PREFIX_LENGTH = 4;

QString slotPrefix(int f_slot)
{
    return QStringLiteral("<%1> ").arg(f_slot);
}

} // namespace

settingsNameValidator::settingsNameValidator(KqtgrbDevice* fp_widget) : QValidator(nullptr), mp_widget(fp_widget) {}

QValidator::State settingsNameValidator::validate(QString& fr_input, int& fr_position) const
{
    KuPropertyInterface* c = mp_widget->mp_container;
    if (!c || fr_input.size() < PREFIX_LENGTH)
        return Invalid;
    const int slot = mp_widget->activeSlot();
    if (slot == 0 || !fr_input.startsWith(slotPrefix(slot)))
        return Invalid;
    if (fr_position < PREFIX_LENGTH)
        fr_position = PREFIX_LENGTH;
    if (!c->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) || !c->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S))
        return Invalid;
    const std::string name = fr_input.mid(PREFIX_LENGTH).toStdString();
    return c->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).checkValue(name) ? Acceptable : Invalid;
}

int KqtgrbDevice::activeSlot() const
{
    if (!mp_container || !mp_container->hasProperty(PROPID_GRAB_CONFIG_E))
        return 0;
    return int(mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_E).get<unsigned long>() & 0xffffu);
}

void KqtgrbDevice::slotActiveSettingsChanged(int)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    // A device without stored configurations has only its current settings, which stay editable.
    const bool stored = mp_container && mp_container->hasProperty(PROPID_GRAB_CONFIG_E);
    const int slot = stored ? activeSlot() : 1;
    const bool service = (m_flags & SECTION_SERVICE_MODE) != 0;
    const bool editable = slot >= 1 || service;
    ui.mp_pushButton_delete->setEnabled(slot >= 2 || service);
    ui.mp_pushButton_load->setEnabled(editable);
    ui.mp_pushButton_save->setEnabled(editable);
    ui.mp_pushButton_import->setEnabled(editable);
    for (KqtuDualRangeSlider* slider : {ui.mp_slider_exposure_time, ui.mp_slider_auto_exp_max, ui.mp_slider_trigger_delay,
                                        ui.mp_slider_trigger_timeout, ui.mp_slider_strobe_delay, ui.mp_slider_strobe_width})
        slider->tryLowRange();
    for (int i = 0; i < ui.mp_tab->count(); ++i)
        ui.mp_tab->widget(i)->setEnabled(editable);
    ui.mp_groupBox_grabflags_select->setEnabled(editable);
    if (QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit()) {
        const bool named = slot >= 1 && mp_container && mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) &&
                           mp_container->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S);
        edit->setReadOnly(!named);
    }
}

void KqtgrbDevice::refreshActiveText(bool f_slotChanged)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    const int slot = activeSlot();
    QString description;
    if (mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S))
        description = QString::fromStdString(
            mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).get<std::string>());
    const QString text = slotPrefix(slot) + description;
    QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit();
    if (!f_slotChanged) {
        if (edit && edit->text() != text)
            ui.mp_comboBox_active_settings->setEditText(text);
        return;
    }
    if (edit) {
        edit->selectAll();
        edit->insert(text);
    }
    ui.mp_pushButton_dpm_configure->setEnabled(slot == 0);
}

void KqtgrbDevice::slotActiveSettingsTextChanged(const QString& fcr_text)
{
    QString copy = fcr_text;
    int position = PREFIX_LENGTH;
    if (!mp_container || mp_nameValidator->validate(copy, position) != QValidator::Acceptable)
        return;
    (void)mp_container->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S)
        .set(fcr_text.mid(PREFIX_LENGTH).toStdString());
}

void KqtgrbDevice::on_mp_comboBox_active_settings_textActivated(const QString& fcr_text)
{
    const int slot = fcr_text.size() < 2 ? 0 : fcr_text.at(1).toLatin1() - '0';
    if (!mp_container || slot == activeSlot())
        return;
    const KuPropertyReference config = mp_container->getPropertyReference(PROPID_GRAB_CONFIG_E);
    const unsigned long value = CONFIG_BASE + unsigned(slot);
    if (!config.checkValue(value))
        return;  // creating a slot needs the device's configuration store
    if (queryStoreChanges()) {
        (void)config.set(value);
        return;
    }
    const bool named = mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) &&
                       mp_container->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S);
    std::string kept;
    if (named)
        kept = mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).get<std::string>();
    m_connectors[C_ACTIVE_SETTINGS].updateWidget();
    if (named)
        (void)mp_container->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).set(kept);
}

bool KqtgrbDevice::queryStoreChanges()
{
    // The device keeps no record of edits since its last load or store yet, so there is nothing
    // to ask about.
    return true;
}
