// ZelBrisko: reactions to the notifications of the device, its grabber and converters, and the
// preferences.
#include "app/zelbrisko.h"

#include "display/qt/kqtconversions.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/log/kulog.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertyattrib.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "gui/kqtgrbdevice.h"
#include "app/kqtrecorddialog.h"
#include "ui_zelbrisko.h"

#include <QPushButton>

KuEmpty ZelBrisko::onCallback(const KuPropertyAttribsChangedCallback& record)
{
    onPropertyAttribsChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbFormatChangedCallback& record)
{
    onFormatChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbFormatListChangedCallback& record)
{
    onFormatListChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KgrbLutChangedCallback& record)
{
    onLutChanged(record);
    return {};
}

KuEmpty ZelBrisko::onCallback(const KipImageConverterFormatsChangedCallback& record)
{
    onConverterFormatsChanged(record);
    return {};
}

void ZelBrisko::onPropertyAttribsChanged(const KuPropertyAttribsChangedCallback& record)
{
    // Only value changes matter; a range or writability change alone passes.
    if (record.id == 0 || !(record.bits & kuPropertyAttrib::PROPERTY_ATTRIB_VALUE) || !record.sender)
        return;
    const uint32_t id = record.id;
    if (id == PROPID_DEVICE_SHUTDOWN) {
        // An action: it has no value to read. The next frame pass closes the device and says so.
        kuLogI << "ZelBrisko: remote device is shutting down..." << KuLogStream::endLine;
        m_deviceShutdown = true;
    } else if (const KuConstPropertyReference value = record.sender->getConstPropertyReference(id); value.isValid()) {
        if (id >= PROPID_STAY_ON_TOP_B && id <= PROPID_AUTO_START_GRABBING_B)
            onPreferenceChanged(id, value);
        else
            onDevicePropertyChanged(id, value);
    }
    // A drawn region of interest follows its property.
    if (id == m_shownRoiId) {
        if (const std::optional<size_t> current = currentViewerIndex())
            showRoi(*current, m_shownRoiId);
    }
}

void ZelBrisko::onDevicePropertyChanged(uint32_t id, const KuConstPropertyReference& value)
{
    switch (id) {
    case PROPID_BQT4RU_BUTTON_E: {
        if (!m_device)
            return;
        const unsigned long click = value.get<unsigned long>();
        if (click == PROPID_BQT4RU_BUTTON_INACTIVE)
            return; // our own reset coming back: writing it again would echo for ever
        if (click == PROPID_BQT4RU_BUTTON_SHORT_CLICK) {
            if (m_recording)
                m_recordDialog->hide(); // its hide stops the recording
            else if (m_ui->mp_pushButton_snapshot->isEnabled())
                m_snapshotRequested = true;
        } else if (click == PROPID_BQT4RU_BUTTON_LONG_CLICK) {
            if (m_recording)
                m_recordDialog->hide();
            else if (m_ui->mp_pushButton_recordavi->isEnabled())
                on_mp_pushButton_recordavi_clicked();
        }
        // The click above may have let the device go.
        if (m_device && m_device->isPropertyWritable(PROPID_BQT4RU_BUTTON_E))
            m_device->setValue<PROPID_BQT4RU_BUTTON_E>(PROPID_BQT4RU_BUTTON_INACTIVE);
        return;
    }
    case PROPID_GRAB_READOUT_ORIGIN_POINT_I:
        if (m_device && m_shownRoiId != 0) {
            if (const std::optional<size_t> current = currentViewerIndex())
                showRoi(*current, m_shownRoiId);
        }
        return;
    case PROPID_GRAB_MODE_E: {
        if (!m_grabber)
            return;
        const unsigned long mode = value.get<unsigned long>();
        m_ui->mp_pushButton_soft_trigger->setEnabled(
            m_ui->mp_pushButton_run->isChecked()
            && (mode == PROPID_GRAB_MODE_TRIGGERED_SOFT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT));
        updateRecordButton();
        updateStatusLine();
        return;
    }
    case PROPID_GRAB_CONFIG_E: {
        // The factory defaults are edited only in service mode.
        const bool editable =
            !(value.get<unsigned long>() == PROPID_GRAB_CONFIG_FACTORY_DEFAULTS && !(m_registryMode & MODE_SERVICE));
        m_ui->mp_ComboBox_image_format->setEnabled(editable);
        m_ui->mp_ComboBox_trigger->setEnabled(editable);
        if (!editable)
            m_roiOrigin = KuPoint<int>(-1, -1);
        return;
    }
    case PROPID_GRAB_CONFIG_DESCRIPTION_S:
        if (m_device) {
            for (tViewer& record : m_viewers)
                if (record.window)
                    record.window->setWindowTitle(viewerTitle(record.portId));
        }
        return;
    case PROPID_GRAB_SENSOR_PROPS_SELECT_E: {
        if (!m_device || !m_grabber)
            return;
        // The port selection makes that port the current one (a focused viewer writes it).
        const unsigned long port = value.get<unsigned long>();
        m_shownRoiId = 0;
        m_roiOrigin = KuPoint<int>(-1, -1);
        for (tViewer& record : m_viewers)
            if (record.viewer)
                record.viewer->setOverlayRect(KuRect<int>(0, 0, 0, 0), std::string());
        const int32_t index = m_grabber->getSensorIndexOfPortId(uint32_t(port & 0xFFFF));
        if (index >= 0) {
            m_currentSensorIndex = index;
            m_currentPipelineIndex = m_grabber->getPipelineIndex(uint32_t(index));
        }
        rebuildImageFormatComboBox();
        selectAviInputFormat();
        updateRecordButton();
        updateSnapshotButton();
        return;
    }
    case PROPID_GRAB_HOST_RINGBUFFER_SIZE_I:
        // The viewers must not hold the images of a ring that small: it would run dry.
        if (m_grabber && int64_t(value.get<int>()) <= int64_t(m_grabber->getSensorPortCount()))
            releaseLockedImages(true);
        return;
    case PROPID_GRAB_FRAMERATE_ESTIMATED_F:
        adaptRingBufferSize();
        if (m_device)
            updateStatusLine();
        return;
    case PROPID_GRAB_SYNC_FREERUN_JITTER_F:
        if (m_device)
            updateStatusLine();
        return;
    case PROPID_PLUGIN_AUTO_EXPOSURE_B:
        updateRecordButton();
        return;
    default:
        return;
    }
}

void ZelBrisko::onPreferenceChanged(uint32_t id, const KuConstPropertyReference& value)
{
    switch (id) {
    case PROPID_STAY_ON_TOP_B:
        for (tViewer& record : m_viewers)
            setStayOnTop(record.window, value.get<bool>());
        return;
    case PROPID_AVI_CODEC_I:
        applyAviCodec();
        if (m_grabber)
            selectAviInputFormat();
        updateRecordButton();
        return;
    case PROPID_RENDERER_E: {
        const auto renderer = Kqtg2dViewer::eRenderer(value.get<unsigned long>() & 0xFFFF);
        for (size_t r = 0; r < m_viewers.size(); ++r) {
            setupViewer(r, false, false);
            if (m_viewers[r].viewer)
                m_viewers[r].viewer->setRenderer(renderer);
        }
        // The preference shows the renderer in use after the viewers' fall-backs; writing it
        // comes back here once, with nothing left to change.
        if (!m_viewers.empty() && m_viewers.front().viewer)
            m_prefs->setRenderer(int(m_viewers.front().viewer->getRenderer()));
        return;
    }
    case PROPID_RENDERER_VSYNC_B:
        for (tViewer& record : m_viewers)
            if (record.viewer)
                record.viewer->setVsync(value.get<bool>());
        return;
    case PROPID_SUPPRESS_SETTINGS_CONFIRM_BOXES_B:
        if (m_ui->mp_grbdevice_gui)
            m_ui->mp_grbdevice_gui->setSuppressConfirmBoxes(value.get<bool>());
        return;
    case PROPID_DEFAULT_DATA_PATH_S:
        // The next file dialog starts in the new folder; an empty one is the pictures folder, as for
        // snapshots and recordings.
        delete m_fileDialog.data();
        m_fileDialogKind = 0;
        if (m_ui->mp_grbdevice_gui)
            m_ui->mp_grbdevice_gui->setConfigDataPath(zelBriskoDataFolder(value.get<std::string>()));
        return;
    case PROPID_AUTO_OPEN_DEVICES_B:
        handlePnpEvent(KhwPnpManager::EVENT_LISTCHANGE, KhwDeviceKey(), 0);
        return;
    default:
        return;
    }
}

void ZelBrisko::onFormatChanged(const KgrbFormatChangedCallback&)
{
    rebuildImageFormatComboBox();
    adaptRingBufferSize();
    m_roiOrigin = KuPoint<int>(-1, -1);
    if (const std::optional<size_t> current = currentViewerIndex())
        showRoi(*current, m_shownRoiId);
    updateSnapshotButton();
}

void ZelBrisko::onFormatListChanged(const KgrbFormatListChangedCallback&)
{
    rebuildImageFormatComboBox();
}

void ZelBrisko::onLutChanged(const KgrbLutChangedCallback& record)
{
    // The next frame pass shows that port's last image again with the new table.
    m_pendingLutPort = int(record.value);
}

void ZelBrisko::onConverterFormatsChanged(const KipImageConverterFormatsChangedCallback&)
{
    selectAviInputFormat();
    updateRecordButton();
}
