// ZelBrisko: the source-format and trigger controls.
#include "app/zelbrisko.h"

#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "gui/kqtipformatlistmodel.h"
#include "ui_zelbrisko.h"

// Refills the source-format combo from the current pipeline's list. Formats that cannot be shown
// are marked unsupported. If the current format is unsupported, the grabber is switched to format
// 0.
void ZelBrisko::rebuildImageFormatComboBox()
{
    if (!m_device || !m_grabber)
        return;
    // A copy: selecting a format below may rebuild the grabber's list.
    const std::vector<KipImageFormat> formats = m_grabber->getcrFormatList(m_currentPipelineIndex);
    const int current = m_grabber->getFormatIndex(m_currentPipelineIndex);
    int selected = -1;
    std::vector<KqtipFormatListModel::tFormatEntry> entries;
    entries.reserve(formats.size());
    m_formatRows.clear();
    for (size_t i = 0; i < formats.size(); ++i) {
        // An entry starts as supported when its size is valid.
        KqtipFormatListModel::tFormatEntry entry{formats[i], formats[i].getSize().isValid()};
        if (formats[i].isBayer(true, true)) {
            // Demosaicing eats a border: 4 x 4 pixels with high-quality interpolation, else 2 x 2.
            bool hq = false;
            if (KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex))) {
                const KuConstPropertyReference reference =
                    static_cast<KuPropertyInterface*>(converter)->getConstPropertyReference(PROPID_CONVERTER_BAYER_HQ_B);
                hq = reference.isValid() && reference.get<bool>();
            }
            const int border = hq ? 4 : 2;
            const KuSize<int> size = formats[i].getSize();
            // With HQ, for example, a 640 x 480 Bayer format is checked as 636 x 476. It is
            // unsupported if the reduced size is not valid.
            if (!KuSize<int>(size.width() - border, size.height() - border).isValid())
                entry.supported = false;
        }
        const int row = int(entries.size());
        // The current format gets selected only if it is supported; otherwise selected stays -1
        // and the fallback below applies.
        if (int(i) == current && entry.supported)
            selected = row;
        // Records the grabber format index each row stands for; the fallback below reads row 0
        // from it.
        m_formatRows[row] = int(i);
        entries.push_back(entry);
    }
    m_formatListModel->setFormats(entries);
    m_ui->mp_pushButton_format_info->setEnabled(!entries.empty());
    if (selected < 0 && !entries.empty()) {
        kuLogI << "rebuildImageFormatComboBox: resetting unsupported source format to format #0" << KuLogStream::endLine;
        selected = 0;
        // Fires the format-changed notification, which may rebuild the list before this call ends.
        m_grabber->setFormatIndex(uint32_t(m_formatRows.at(0)), m_currentPipelineIndex);
    }
    m_ui->mp_ComboBox_image_format->setCurrentIndex(selected);
    m_ui->mp_ComboBox_image_format->update();
}

// These six widgets are enabled together by completeOpening and disabled together here.
std::array<QWidget*, 6> ZelBrisko::deviceControls() const
{
    return {m_ui->mp_frame_status,          m_ui->mp_TextLabel_image_format, m_ui->mp_ComboBox_image_format,
            m_ui->mp_pushButton_device_info, m_ui->mp_pushButton_format_info, m_ui->mp_pushButton_resize_viewer};
}

void ZelBrisko::disableDeviceControls()
{
    for (QWidget* widget : deviceControls())
        widget->setEnabled(false);
    // The record and snapshot buttons are disabled here too, though they are not in the shared
    // list.
    m_ui->mp_pushButton_recordavi->setEnabled(false);
    m_ui->mp_pushButton_snapshot->setEnabled(false);
}

void ZelBrisko::showTriggerControls(bool show)
{
    // Hiding also happens when no grabber exists. The trigger combo is reset to row 0 at the same
    // time.
    if (!show || !m_grabber) {
        m_ui->mp_TextLabel_trigger->hide();
        m_ui->mp_ComboBox_trigger->setCurrentIndex(0);
        m_ui->mp_pushButton_soft_trigger->hide();
        // Bound to nothing, the combo writes nowhere (and the connector hides it as it hides every
        // widget without a property).
        m_triggerConnector.connect(m_ui->mp_ComboBox_trigger, nullptr, 0, nullptr, true, true);
        return;
    }
    m_ui->mp_TextLabel_trigger->show();
    // Binds the combo to the grabber's grab mode so choosing an item sets that property.
    m_triggerConnector.connect(m_ui->mp_ComboBox_trigger, m_grabber, PROPID_GRAB_MODE_E, nullptr, false, true);
    if (m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT) || m_device->hasProperty(PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT)) {
        m_ui->mp_pushButton_soft_trigger->show();
        // The soft-trigger button is enabled only while grabbing and while a soft-trigger mode is
        // selected.
        const uint32_t mode = m_triggerConnector.getItemValue(m_ui->mp_ComboBox_trigger->currentIndex());
        m_ui->mp_pushButton_soft_trigger->setEnabled(
            m_grabber->isGrabbing() && (mode == PROPID_GRAB_MODE_TRIGGERED_SOFT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT));
    } else {
        m_ui->mp_pushButton_soft_trigger->hide();
    }
}
