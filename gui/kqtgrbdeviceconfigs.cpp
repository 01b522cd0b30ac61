// KqtgrbDevice: the active-configuration row (slot choice, naming, enable rules, leaving changes)
// and the stored configurations behind it (store, reload, delete, import from and export to ".kcc"
// files).

#include "gui/kqtgrbdevice.h"
#include "gui/kqtgrbdevicecopysettingsdialog.h"

#include "ui_kqtgrbdevice.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/files/kufileutils.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropids.h"
#include "foundation/core/kuprintable.h"
#include "foundation/core/kxbase.h"
#include "grabber/kgrbbase.h"
#include "grabber/kgrbdevice.h"
#include "hardware/kxhwdeviceerror.h"

#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>

#include <cmath>

namespace {

// Each stored slot n is selected by writing CONFIG_BASE + n to PROPID_GRAB_CONFIG_E, and
// activeSlot takes it back from the low 16 bits. For example, slot 3 is 0x30060003, whose low half
// is 3.
constexpr uint32_t CONFIG_BASE = 0x30060000u;
// The length of slotPrefix for a one-digit slot: "<3> " has four characters. The validator, the
// text handler and the name written to the device all cut the combo text at this position.
constexpr int PREFIX_LENGTH = 4;
// The largest ".kcc" file imported.
constexpr qint64 MAX_CONFIG_FILE = 10240;

// Completes the transfers a property write returned; the first failure throws.
void settle(const KuVariant& fc_result)
{
    KhwTransfer transfer;
    transfer.appendVariant(fc_result);
    transfer.checkPending();
}

void reportProgress(void* fp_dialog, float f_percent)
{
    static_cast<QProgressDialog*>(fp_dialog)->setValue(int(std::trunc(f_percent + 0.5f)));
}

QString slotPrefix(int f_slot)
{
    return QStringLiteral("<%1> ").arg(f_slot);
}

} // namespace

// The validator has no Qt parent. It is held by mp_nameValidator and reads the widget's private
// state through the friend declaration.
settingsNameValidator::settingsNameValidator(KqtgrbDevice* fp_widget) : QValidator(nullptr), mp_widget(fp_widget) {}

QValidator::State settingsNameValidator::validate(QString& fr_input, int& fr_position) const
{
    // The checks run from cheap to costly. A missing container or a text shorter than the prefix
    // is rejected before the active slot is read.
    KuPropertyInterface* c = mp_widget->mp_container;
    if (!c || fr_input.size() < PREFIX_LENGTH)
        return Invalid;
    const int slot = mp_widget->activeSlot();
    // With slot 2 active, "<2> Day" passes this check, while "<3> Day" or a text whose prefix was
    // edited is Invalid. This keeps the prefix fixed while the user types.
    if (slot == 0 || !fr_input.startsWith(slotPrefix(slot)))
        return Invalid;
    // Moves the cursor past the prefix so that typing always lands in the name part.
    if (fr_position < PREFIX_LENGTH)
        fr_position = PREFIX_LENGTH;
    if (!c->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) || !c->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S))
        return Invalid;
    const std::string name = fr_input.mid(PREFIX_LENGTH).toStdString();
    // The name without its prefix ("Day" in the example above) is Acceptable only when the
    // description property's own checkValue allows it.
    return c->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).checkValue(name) ? Acceptable : Invalid;
}

int KqtgrbDevice::activeSlot() const
{
    if (!mp_container || !mp_container->hasProperty(PROPID_GRAB_CONFIG_E))
        return 0;
    // Only the low 16 bits hold the slot number. Without the property, 0 is returned, which the
    // enable rules treat like slot 0.
    return int(mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_E).get<unsigned long>() & 0xffffu);
}

void KqtgrbDevice::slotActiveSettingsChanged(int)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    // A device without stored configurations has only its current settings, which stay editable.
    const bool stored = mp_container && mp_container->hasProperty(PROPID_GRAB_CONFIG_E);
    // A device without PROPID_GRAB_CONFIG_E counts as slot 1, so its panels stay enabled.
    const int slot = stored ? activeSlot() : 1;
    const bool service = (m_flags & SECTION_SERVICE_MODE) != 0;
    // Slot 0 is editable only in service mode. Delete below additionally requires slot 2 or
    // higher, so slots 0 and 1 can be deleted only in service mode.
    const bool editable = slot >= 1 || service;
    ui.mp_pushButton_delete->setEnabled(slot >= 2 || service);
    ui.mp_pushButton_load->setEnabled(editable);
    ui.mp_pushButton_save->setEnabled(editable);
    ui.mp_pushButton_import->setEnabled(editable);
    for (KqtuDualRangeSlider* slider : {ui.mp_slider_exposure_time, ui.mp_slider_auto_exp_max, ui.mp_slider_trigger_delay,
                                        ui.mp_slider_trigger_timeout, ui.mp_slider_strobe_delay, ui.mp_slider_strobe_width})
        slider->tryLowRange();
    // Every tab page follows the same rule, whatever tabs setDevice created for this device.
    for (int i = 0; i < ui.mp_tab->count(); ++i)
        ui.mp_tab->widget(i)->setEnabled(editable);
    ui.mp_groupBox_grabflags_select->setEnabled(editable);
    if (QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit()) {
        // The name part can be typed only for a stored slot (1 or higher) whose description
        // property exists and is writable. In every other case the line edit is read-only.
        const bool named = slot >= 1 && mp_container && mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) &&
                           mp_container->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S);
        edit->setReadOnly(!named);
    }
}

void KqtgrbDevice::refreshActiveText(bool f_slotChanged)
{
    Ui_KqtgrbDevice& ui = *mp_ui;
    // Uses mp_container without a null check, so a container must be bound before this is called.
    const int slot = activeSlot();
    QString description;
    if (mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S))
        description = QString::fromStdString(
            mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).get<std::string>());
    const QString text = slotPrefix(slot) + description;
    QLineEdit* edit = ui.mp_comboBox_active_settings->lineEdit();
    // On an unchanged slot, the text is replaced only when it differs, so an equal text leaves the
    // edit and its cursor untouched.
    if (!f_slotChanged) {
        if (edit && edit->text() != text)
            ui.mp_comboBox_active_settings->setEditText(text);
        return;
    }
    if (edit) {
        // Selecting all and inserting replaces the whole text through the line edit itself, rather
        // than through setEditText.
        edit->selectAll();
        edit->insert(text);
    }
    // The defective-pixel configuration is enabled only while slot 0 is active.
    enableDpmConfigure(slot == 0);
}

void KqtgrbDevice::slotActiveSettingsTextChanged(const QString& fcr_text)
{
    // validate may move the cursor position, so it works on a copy and a local position. Only an
    // Acceptable text is written, which means intermediate texts with an invalid name never reach
    // the device.
    QString copy = fcr_text;
    int position = PREFIX_LENGTH;
    if (!mp_container || mp_nameValidator->validate(copy, position) != QValidator::Acceptable)
        return;
    (void)mp_container->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S)
        .set(fcr_text.mid(PREFIX_LENGTH).toStdString());
}

void KqtgrbDevice::on_mp_comboBox_active_settings_textActivated(const QString& fcr_text)
{
    // Reads the slot from the single character after "<". For example, "<4> Night" gives '4' - '0'
    // = 4, and a text shorter than two characters gives 0.
    const int slot = fcr_text.size() < 2 ? 0 : fcr_text.at(1).toLatin1() - '0';
    if (!mp_container || slot == activeSlot())
        return;
    const KuPropertyReference config = mp_container->getPropertyReference(PROPID_GRAB_CONFIG_E);
    // The target value of the configuration property, for example 0x30060004 for slot 4.
    // checkValue rejects it when the device has no such configuration.
    const unsigned long value = CONFIG_BASE + unsigned(slot);
    if (!config.checkValue(value)) {
        // An empty slot: the current settings become its configuration.
        storeConfiguration(slot);
        return;
    }
    // Switching happens only when the unsaved changes were stored or may be discarded. The load is
    // then settled and any part the device could not read is reported.
    if (queryStoreChanges()) {
        settle(config.set(value));
        sayConfigurationProblem();
        return;
    }
    // Cancelled: the combo is refreshed to show the slot that is still active. The description is
    // read beforehand and written back afterwards, so the property keeps the name it had before
    // the refresh.
    const bool named = mp_container->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S) &&
                       mp_container->isPropertyWritable(PROPID_GRAB_CONFIG_DESCRIPTION_S);
    std::string kept;
    if (named)
        kept = mp_container->getConstPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).get<std::string>();
    m_connectors[C_ACTIVE_SETTINGS].updateWidget();
    if (named)
        (void)mp_container->getPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).set(kept);
}

int KqtgrbDevice::askBox(const QString& fcr_title, const QString& fcr_text, const QStringList& fcr_buttons,
                         int f_default, int f_escape, bool f_question)
{
    QMessageBox box(f_question ? QMessageBox::Question : QMessageBox::Warning, fcr_title, fcr_text,
                    QMessageBox::NoButton, this);
    QList<QAbstractButton*> buttons;
    for (const QString& text : fcr_buttons)
        buttons << box.addButton(text, QMessageBox::ActionRole);
    // buttons.value gives null for an index outside the list, so an out-of-range default or escape
    // index sets no button.
    box.setDefaultButton(static_cast<QPushButton*>(buttons.value(f_default)));
    box.setEscapeButton(buttons.value(f_escape));
    box.exec();
    // A box closed without any of the added buttons leaves clickedButton outside the list. indexOf
    // then gives -1, which maps to f_escape. For example, with {Discard, Cancel} and escape 1, the
    // result is 0 only on Discard.
    const int pressed = int(buttons.indexOf(box.clickedButton()));
    return pressed < 0 ? f_escape : pressed;
}

bool KqtgrbDevice::confirmDiscard()
{
    // Suppressed boxes or an unmodified configuration count as consent, so callers go ahead
    // without asking.
    if (m_suppressConfirmBoxes || !mp_device->isConfigurationModified())
        return true;
    return askBox(tr("Confirm Discard Changes"),
                  tr("You have not stored the current config.\nDo you want to discard the changes?"),
                  {tr("Discard"), tr("Cancel")}, 0, 1) == 0;
}

bool KqtgrbDevice::confirmOlderFormat()
{
    // Only a configuration that isNewerThanSoftware asks. Its default and escape button is Cancel,
    // so dismissing the box refuses the store.
    if (!mp_device->isConfigNewerThanSoftware())
        return true;
    return askBox(tr("Store Config"),
                  tr("You are using an old software version!\n\nCertain settings may be wrong if (re)loading\nthis "
                     "config with a newer software version.\n\nReason: the config includes newer settings\nnot "
                     "supported by this software version.\nThese will be lost when stored now!\n\nDo you want to "
                     "continue?"),
                  {tr("Store"), tr("Cancel")}, 1, 1) == 0;
}

bool KqtgrbDevice::queryStoreChanges()
{
    // Nothing to ask without a device, a container or changes, or with boxes suppressed, so
    // leaving is allowed.
    if (!mp_device || !mp_container || m_suppressConfirmBoxes || !mp_device->isConfigurationModified())
        return true;
    const int slot = activeSlot();
    // Outside service mode slot 0 is not offered for storing, so the question is only discard or
    // cancel.
    if (slot == 0 && !(m_flags & SECTION_SERVICE_MODE))
        return askBox(tr("Confirm Discard Changes"),
                      tr("You have not stored the current config.\nDo you want to discard the changes?"),
                      {tr("Discard"), tr("Cancel")}, 0, 1) == 0;
    // The default button is Discard and escape is Cancel. Choosing Store makes the result depend
    // on whether storeConfiguration succeeds.
    switch (askBox(tr("Confirm Discard Changes"),
                   tr("You have not stored the current config.\nDo you want to store it now?"),
                   {tr("Store"), tr("Discard"), tr("Cancel")}, 1, 2)) {
    case 0:
        return storeConfiguration(slot);
    case 1:
        return true;
    default:
        return false;
    }
}

bool KqtgrbDevice::storeConfiguration(int f_slot)
{
    if (!mp_device || !mp_container)
        return false;
    if (!confirmOlderFormat())
        return false;
    bool stored = false;
    // The compressing store needs confirmation and shows a window-modal progress dialog without a
    // cancel button. The dialog's address travels to reportProgress as the callback's user
    // pointer.
    if (mp_device->needsFirmwareCompression(f_slot)) {
        const int answer = askBox(
            tr("Firmware Compression"),
            tr("Storing this config requires more\nmemory space on this device.\nCompression of the device "
               "firmware\nwill resolve this issue.\n\nThis operation may take up to 5 seconds.\nPLEASE MAKE SURE THE "
               "COMPRESSION\nPROCESS WILL NOT BE INTERRUPTED!\n\nDo you want to continue?"),
            {tr("Compress"), tr("Cancel")}, 0, 1);
        if (answer == 0) {
            auto* progress = new QProgressDialog(this);
            progress->setWindowModality(Qt::WindowModal);
            progress->setWindowTitle(tr("Firmware Compression"));
            progress->setLabelText(tr("Please wait..."));
            progress->setCancelButton(nullptr);
            progress->setRange(0, 100);
            progress->show();
            try {
                mp_device->storeConfiguration(f_slot, &reportProgress, progress).checkPending();
                delete progress;
            } catch (const KxBase&) {
                delete progress;
                QMessageBox::critical(this, tr("Firmware Compression"),
                                      tr("An error occured. Your device may be damaged!\nPlease contact your vendor "
                                         "for further support."));
                // After the box, the same exception is rethrown to the caller, and the dialog has
                // already been deleted on both paths.
                throw;
            }
            stored = true;
        }
    } else {
        try {
            // The plain store reports its failure by a box and the log, without throwing. stored
            // stays false and the function returns false.
            mp_device->storeConfiguration(f_slot, nullptr, nullptr).checkPending();
            stored = true;
        } catch (const KxBase& e) {
            // The details go to the log; the box says what the slot holds and why (the camera's
            // memory that refused the write: a full disk, a read-only folder, a lock this run
            // cannot hold), at every store. Only a failure the device cannot say keeps the guess.
            kuLogE.printf("KqtgrbDevice::storeConfiguration failed: %s", e.what());
            const std::string& problem = mp_device->getStoreProblem();
            QMessageBox::critical(this, tr("Error"),
                                  problem.empty()
                                      ? tr("An error occured. Config could not be created/stored!\n(insufficient "
                                           "space left on the device?)")
                                      : tr("An error occured. Config could not be created/stored!\n\n%1")
                                            .arg(QString::fromStdString(kuPrintable(problem))));
        }
    }
    // Checked only after a successful store, whichever path was taken.
    if (stored && !mp_device->getBootByteFailures().empty()) {
        // Stored, but a boot byte the camera reads at its start was not written: said with it.
        QString text = tr("The config is stored, but:");
        for (const std::string& failure : mp_device->getBootByteFailures())
            text += QStringLiteral("\n") + QString::fromStdString(kuPrintable(failure));
        QMessageBox::warning(this, tr("Store Config"), text);
    }
    // A successful store makes f_slot the active configuration, for example 0x30060002 for slot 2.
    // Declining compression or a failed plain store leaves the active slot as it was.
    if (stored)
        settle(mp_container->getPropertyReference(PROPID_GRAB_CONFIG_E).set<unsigned long>(CONFIG_BASE + unsigned(f_slot)));
    // Refreshed in every case that gets this far, so a newly created slot appears in the list.
    m_connectors[C_ACTIVE_SETTINGS].updateItems();
    return stored;
}

void KqtgrbDevice::on_mp_pushButton_save_clicked()
{
    // The device lock is held across the store and its boxes, which is why it has to be
    // re-entrant.
    KuScopedLock lock(mp_lock);
    if (mp_container)
        storeConfiguration(activeSlot());
}

void KqtgrbDevice::on_mp_pushButton_copy_clicked()
{
    KuScopedLock lock(mp_lock);
    if (!mp_container)
        return;
    KqtgrbDeviceCopySettingsDialog dialog(this, mp_container, (m_flags & SECTION_SERVICE_MODE) != 0);
    // The dialog reopens after the user refuses to replace an existing slot. It ends with one
    // store, or with Cancel.
    while (dialog.exec() == QDialog::Accepted) {
        const int slot = dialog.selectedConfig();
        // A slot exists when the container has the property CONFIG_BASE + slot. For example, slot
        // 2 is tested as property 0x30060002.
        if (!m_suppressConfirmBoxes && mp_container->hasProperty(CONFIG_BASE + uint32_t(slot)) &&
            QMessageBox::warning(this, tr("Confirm Replace Config"),
                                 tr("The config <%1> already exists on the device.\nDo you want to replace it?").arg(slot),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::No)
            continue;
        storeConfiguration(slot);
        return;
    }
}

void KqtgrbDevice::on_mp_pushButton_load_clicked()
{
    KuScopedLock lock(mp_lock);
    if (!mp_container || !mp_device || !confirmDiscard())
        return;
    // Reloads the active slot from the device, throwing away the current changes that
    // confirmDiscard allowed to be lost.
    mp_device->activateConfiguration(uint16_t(activeSlot())).checkPending();
    sayConfigurationProblem();
}

void KqtgrbDevice::sayConfigurationProblem()
{
    if (!mp_device || mp_device->getConfigurationProblem().empty())
        return;
    // The box is shown with open instead of exec, so the caller continues at once.
    // WA_DeleteOnClose frees the box when it is closed.
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Configuration not read whole"),
                                QString::fromStdString(mp_device->getConfigurationProblem()), QMessageBox::Ok, this);
    box->setObjectName("mp_configurationProblem");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void KqtgrbDevice::on_mp_pushButton_delete_clicked()
{
    KuScopedLock lock(mp_lock);
    if (!mp_device || !mp_container)
        return;
    // Read before the reset below, because resetting PROPID_GRAB_CONFIG_E changes what activeSlot
    // returns.
    const int slot = activeSlot();
    // Delete is the fourth button argument's counterpart, Cancel is both the default and escape,
    // and the question icon is used. Only an explicit Delete goes on.
    if (!m_suppressConfirmBoxes &&
        askBox(tr("Confirm Delete Config"),
               tr("Do you really want to delete config\n\"%1\"\nfrom the device?")
                   .arg(mp_ui->mp_comboBox_active_settings->currentText()),
               {tr("Delete"), tr("Cancel")}, 1, 1, true) != 0)
        return;
    // The active configuration moves to the property's default first. Only then is the slot that
    // was active deleted and the slot list refreshed.
    settle(mp_container->getPropertyReference(PROPID_GRAB_CONFIG_E).resetToDefault());
    mp_device->deleteConfiguration(slot).checkPending();
    m_connectors[C_ACTIVE_SETTINGS].updateItems();
}

void KqtgrbDevice::on_mp_pushButton_import_clicked()
{
    // The dialog opens only after the unsaved changes may be discarded, since a successful import
    // replaces them.
    if (!mp_device || !confirmDiscard())
        return;
    showConfigFileDialog(tr("Import Config"), 1, QStringLiteral("kcc"), QStringLiteral("config"),
                         SLOT(slotConfigImportFileSelected()));
}

void KqtgrbDevice::on_mp_pushButton_export_clicked()
{
    // Export asks the older-format question, the same one a store asks.
    if (!mp_device || !confirmOlderFormat())
        return;
    showConfigFileDialog(tr("Export Config"), 0, QStringLiteral("kcc"), QStringLiteral("config"),
                         SLOT(slotConfigExportFileSelected()));
}

void KqtgrbDevice::slotConfigImportFileSelected()
{
    if (!mp_device || !mp_fileDialog)
        return;
    try {
        // Only the first selected file is used; with no selection, an empty path is tried and
        // fails to open.
        const QString path = mp_fileDialog->selectedFiles().value(0);
        kuLogI.printf("KqtgrbDevice: config import from file \"%s\"", path.toLocal8Bit().constData());
        // The file is read once, one byte past the limit, so that its size is the size read.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw KxFileError("cannot open", path.toStdString());
        // A file of exactly MAX_CONFIG_FILE (10240) bytes is accepted. Any larger file yields
        // 10241 bytes and is rejected without reading further.
        const QByteArray bytes = file.read(MAX_CONFIG_FILE + 1);
        if (bytes.size() > MAX_CONFIG_FILE)
            throw KxBase("File too big");
        const KuDataBuffer<unsigned char> data(uint32_t(bytes.size()),
                                               reinterpret_cast<const unsigned char*>(bytes.constData()));
        try {
            // First tried without forcing. A KxHwConfigMismatch leads to the question, and Import
            // retries with the second argument true. Any other KxBase failure, including one from
            // the retry, reaches the outer handler.
            mp_device->importConfiguration(data, false).checkPending();
        } catch (const KxHwConfigMismatch& e) {
            if (askBox(tr("Confirm Import"),
                       tr("A problem occured:\n%1\n\nDo you want to import anyway?").arg(QString::fromStdString(e.what())),
                       {tr("Import"), tr("Cancel")}, 1, 1) == 0)
                mp_device->importConfiguration(data, true).checkPending();
        }
    } catch (const KxBase& e) {
        // Every failure ends here with a log line and an error box, and nothing is rethrown to the
        // file dialog's signal.
        kuLogE << "Import of config failed: " << e.what() << KuLogStream::endLine;
        QMessageBox::critical(this, tr("Error"), tr("Import of config failed:\n%1").arg(QString::fromStdString(e.what())));
    }
}

void KqtgrbDevice::slotConfigExportFileSelected()
{
    if (!mp_device || !mp_fileDialog)
        return;
    try {
        QString path = mp_fileDialog->selectedFiles().value(0);
        // The extension is added when missing, compared case-insensitively, so "cam.KCC" is kept
        // as it is.
        if (!path.endsWith(QStringLiteral(".kcc"), Qt::CaseInsensitive))
            path += QStringLiteral(".kcc");
        kuLogI.printf("KqtgrbDevice: config export to file \"%s\"", path.toLocal8Bit().constData());
        // -1 is passed when the device has no port selection or no grabber. Otherwise the low 16
        // bits of the selected port are turned into a sensor index by the grabber.
        int sensor = -1;
        if (mp_device->hasProperty(PROPID_GRAB_SENSOR_PROPS_SELECT_E) && mp_device->getGrabber()) {
            const unsigned long port = mp_device->getConstPropertyReference(PROPID_GRAB_SENSOR_PROPS_SELECT_E).get<unsigned long>();
            sensor = mp_device->getGrabber()->getSensorIndexOfPortId(uint32_t(port & 0xffffu));
        }
        kuWriteFile(path.toStdString(), mp_device->getConfiguration(false, sensor));
    } catch (const KxBase& e) {
        kuLogE << "Export of config failed: " << e.what() << KuLogStream::endLine;
        QMessageBox::critical(this, tr("Error"), tr("Export of config failed:\n%1").arg(QString::fromStdString(e.what())));
    }
}

void KqtgrbDevice::showConfigFileDialog(const QString& fcr_title, int f_mode, const QString& fcr_extension,
                                        const QString& fcr_baseName, const char* fp_slot)
{
    if (!mp_fileDialog) {
        // The dialog is created once and reused. The configuration data path is set only here, so
        // later opens start wherever the dialog last was.
        mp_fileDialog = new QFileDialog(this);
        mp_fileDialog->setObjectName(QStringLiteral("mp_file_dialog"));
        mp_fileDialog->setDirectory(m_configDataPath);
    }
    QFileDialog* dialog = mp_fileDialog;
    // Drops the accepted connection of the previous use, so that only the slot given for this use
    // runs.
    disconnect(dialog, &QDialog::accepted, this, nullptr);
    const QString upper = fcr_extension.toUpper();
    dialog->setWindowTitle(fcr_title + tr(" - Select ") + upper + tr(" Filename"));
    dialog->setNameFilter(upper + QStringLiteral(" files (*.") + fcr_extension + QStringLiteral(")"));
    // f_mode is cast straight to QFileDialog::FileMode, where 1 is ExistingFile and 0 is AnyFile.
    dialog->setFileMode(QFileDialog::FileMode(f_mode));
    dialog->setModal(true);
    dialog->setDefaultSuffix(fcr_extension);
    if (f_mode == 1) {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        std::string description;
        if (mp_device->hasProperty(PROPID_GRAB_CONFIG_DESCRIPTION_S))
            description = mp_device->getConstPropertyReference(PROPID_GRAB_CONFIG_DESCRIPTION_S).get<std::string>();
        // For export, a file name is proposed that is built from the base name, the device's
        // configuration description and the extension.
        dialog->selectFile(QString::fromStdString(
            mp_device->buildFileName(fcr_baseName.toStdString(), description, false, fcr_extension.toStdString())));
    }
    // The string-based connect is needed because fp_slot arrives as a SLOT() signature. show
    // returns at once, and the slot runs when the dialog is accepted.
    connect(dialog, SIGNAL(accepted()), this, fp_slot);
    dialog->show();
}
