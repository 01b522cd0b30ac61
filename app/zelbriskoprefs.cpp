/*
 * Keeps two preference sets in step. The widgets write into editedProperties through the
 * connectors, and those writes come back through onCallback to re-evaluate Apply. Values written
 * into the applied set are mirrored into the edited set by onPropertySet. Apply copies the edited
 * set over the applied one with the assignment operator, whose notifications reach the rest of the
 * program. The codec settings block sends no notification of its own, so the codec button and
 * Apply compare and announce it by hand.
 */
#include "app/zelbriskoprefs.h"

#include "ui_zelbriskoprefs.h"

#include "app/zelbrisko.h"
#include "avi/kmmaviwriter.h"
#include "foundation/log/kulog.h"

#include <QDir>
#include <QFileDialog>

#include <sstream>

QString zelBriskoChosenDataPath(const QString& fcr_selected)
{
    // Example: "C:\Data\" becomes "C:/Data/" and then "C:/Data"; the size check keeps "/" as it
    // is.
    QString path = QDir::fromNativeSeparators(fcr_selected);
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

ZelBriskoPrefs::ZelBriskoPrefs(const std::string& text, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint),
      ZelBriskoPrefsProperties(text), m_ui(std::make_unique<Ui::ZelBriskoPrefs>()), editedProperties(std::string())
{
    zelBriskoInitResources(); // the form's icons
    m_ui->setupUi(this);
    m_ui->mp_pushButton_codec_select->setEnabled(true);

    // Each widget is paired with its property id; the array must hold as many entries as
    // m_connectors, which the loop below walks by index.
    const std::pair<QWidget*, uint32_t> bindings[10] = {
        {m_ui->mp_checkBox_stay_on_top, PROPID_STAY_ON_TOP_B},
        {m_ui->mp_checkBox_ask_filenames, PROPID_ASK_FILENAMES_B},
        {m_ui->mp_checkBox_suppress_error_box, PROPID_SUPPRESS_ERROR_BOX_B},
        {m_ui->mp_textLabel_codec_out, PROPID_AVI_CODEC_I},
        {m_ui->mp_comboBox_renderer, PROPID_RENDERER_E},
        {m_ui->mp_checkBox_vsync, PROPID_RENDERER_VSYNC_B},
        {m_ui->mp_checkBox_suppress_settings_confirm_boxes, PROPID_SUPPRESS_SETTINGS_CONFIRM_BOXES_B},
        {m_ui->mp_lineEdit_defpath, PROPID_DEFAULT_DATA_PATH_S},
        {m_ui->mp_checkBox_auto_open_devices, PROPID_AUTO_OPEN_DEVICES_B},
        {m_ui->mp_checkBox_auto_start_grabbing, PROPID_AUTO_START_GRABBING_B},
    };
    for (size_t i = 0; i < m_connectors.size(); ++i)
        m_connectors[i].connect(bindings[i].first, &editedProperties, bindings[i].second, nullptr, true);

    // Makes this dialog a sink of the edited set's notifications, so every widget edit reaches
    // onCallback and updateApplyButton.
    editedProperties.tAttribsChangedSource::connect(this);
    // The copy's notifications reach updateApplyButton; the next line disables Apply whatever they
    // left.
    editedProperties = static_cast<const ZelBriskoPrefsProperties&>(*this);
    m_ui->mp_pushButton_apply->setEnabled(false);
}

ZelBriskoPrefs::~ZelBriskoPrefs()
{
    // Nothing of the teardown is an edit.
    editedProperties.tAttribsChangedSource::unregisterSink(this);
    for (auto connector = m_connectors.rbegin(); connector != m_connectors.rend(); ++connector)
        connector->connect(nullptr, nullptr, 0);
}

void ZelBriskoPrefs::show()
{
    // Drops any edit left over from a dialog that was only hidden.
    editedProperties = static_cast<const ZelBriskoPrefsProperties&>(*this);
    m_ui->mp_pushButton_apply->setEnabled(false);
    QDialog::show();
}

void ZelBriskoPrefs::accept()
{
    // Apply returns at once when nothing is pending, so OK without edits only hides.
    on_mp_pushButton_apply_clicked();
    QDialog::accept();
}

void ZelBriskoPrefs::on_mp_pushButton_apply_clicked()
{
    if (!m_ui->mp_pushButton_apply->isEnabled())
        return;
    {
        std::ostringstream listing;
        listing << editedProperties;
        kuLogI << "ZelBriskoPrefs: applying new preferences:\n" << listing.str() << KuLogStream::endLine;
    }
    // Saved before the copy, so the test below can tell a change of the block alone.
    const int codec = aviCodec.getValue();
    const KuDataBuffer<unsigned char> block(aviCodecConfig);
    // Only a renderer changed in this dialog clears the stored file entry; writes through
    // setRenderer never pass here.
    if (editedProperties.renderer.getValue() != renderer.getValue())
        chooseRenderer();

    aviCodecConfig = editedProperties.aviCodecConfig;
    // Setting the block separately and then assigning leaves both the block and every property
    // equal to the edited set.
    ZelBriskoPrefsProperties::operator=(editedProperties);
    // The same codec with other settings: its listeners must take the new block all the same.
    if (aviCodec.getValue() == codec && aviCodecConfig != block)
        aviCodec.notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    m_ui->mp_pushButton_apply->setEnabled(false);
}

void ZelBriskoPrefs::on_mp_pushButton_codec_select_clicked()
{
    // The codec dialog works on a copy, so cancelling it leaves the edited block untouched.
    uint32_t codec = static_cast<uint32_t>(editedProperties.aviCodec.getValue());
    const KuDataBuffer<unsigned char> before(editedProperties.aviCodecConfig);
    KuDataBuffer<unsigned char> block(before);
    if (!KmmAviWriter::selectCodecDialog(codec, block, static_cast<QWidget*>(this), true))
        return;
    editedProperties.aviCodecConfig = block;
    // A new codec number goes through setValue, whose notification reaches updateApplyButton; a
    // changed block alone notifies nothing, so Apply is re-evaluated here directly.
    if (static_cast<int>(codec) != editedProperties.aviCodec.getValue())
        editedProperties.setValue<PROPID_AVI_CODEC_I>(static_cast<int>(codec));
    else if (block != before)
        updateApplyButton();
}

void ZelBriskoPrefs::on_mp_pushButton_defpath_clear_clicked()
{
    // Goes through setValue like any edit, so the line edit and Apply follow through the
    // notification.
    editedProperties.setValue<PROPID_DEFAULT_DATA_PATH_S>(std::string());
}

void ZelBriskoPrefs::on_mp_pushButton_defpath_select_clicked()
{
    QFileDialog dialog(this, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setDirectory(QString::fromStdString(editedProperties.defaultDataPath.getValue()));
    dialog.setWindowTitle(tr("Select Default Data Path"));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList selected = dialog.selectedFiles();
    if (selected.isEmpty())
        return;
    editedProperties.setValue<PROPID_DEFAULT_DATA_PATH_S>(zelBriskoChosenDataPath(selected.first()).toStdString());
}

void ZelBriskoPrefs::setRenderer(int f_renderer)
{
    // A number outside 0 ... 0xFFFF cannot fit the low half of the encoded value.
    if (f_renderer < 0 || f_renderer > 0xFFFF)
        return;
    // The enum value carries the renderer property's id in the upper 16 bits and the renderer
    // number in the lower 16. For example, renderer 2 gives (PROPID_RENDERER_E << 16) | 2.
    // checkValue rejects a number whose enum value was never added.
    const unsigned long value = (static_cast<unsigned long>(PROPID_RENDERER_E) << 16) | unsigned(f_renderer);
    const KuPropertyReference reference = getPropertyReference(PROPID_RENDERER_E);
    // Written into the applied set; onPropertySet then copies it into the edited set.
    if (reference.checkValue(value))
        reference.set(value);
}

void ZelBriskoPrefs::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* /*result*/)
{
    if (!changed)
        return;
    const KuConstPropertyReference applied = getConstPropertyReference(id);
    const KuPropertyReference edited = editedProperties.getPropertyReference(id);
    if (applied.isValid() && edited.isValid())
        edited.set(applied.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE));
}

KuEmpty ZelBriskoPrefs::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    // Notifications from the applied set itself go to the provider's handler unchanged.
    if (record.sender != static_cast<KuPropertyInterface*>(&editedProperties))
        return ZelBriskoPrefsProperties::onCallback(record);
    if (record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE)
        updateApplyButton();
    return KuEmpty();
}

void ZelBriskoPrefs::updateApplyButton()
{
    // The block is compared first because no property holds it; the loop then stops at the first
    // differing value.
    bool differ = aviCodecConfig != editedProperties.aviCodecConfig;
    const uint32_t count = getPropertyCount();
    for (uint32_t index = 0; index < count && !differ; ++index) {
        const uint32_t id = getPropertyId(index);
        const KuConstPropertyReference applied = getConstPropertyReference(id);
        const KuConstPropertyReference edited = editedProperties.getConstPropertyReference(id);
        if (applied.isValid() && edited.isValid())
            differ = applied.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE) !=
                     edited.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE);
    }
    m_ui->mp_pushButton_apply->setEnabled(differ);
}
