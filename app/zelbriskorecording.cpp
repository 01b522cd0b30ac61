// ZelBrisko: recording the current sensor port into AVI files.
#include "app/zelbrisko.h"

#include "app/kqtrecorddialog.h"
#include "avi/kmmaviexception.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwhostbuffers.h"
#include "ethernet/kethcamera.h"
#include "ui_zelbrisko.h"

#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

namespace {

// Both mirror bits, cleared from a modifier before selectAviInputFormat sets them again from the
// converter's flip settings.
constexpr uint32_t kMirrorBits = kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED;

} // namespace

// The ring size comes from four steps in a fixed order: the default, raised to one second of
// frames while recording (a quarter second otherwise), capped by the host budget, then raised to
// two images per sensor port. Example: default 4, 30 fps while recording gives 30; a 64 MiB budget
// with 4 MiB images caps that at 16; two ports keep the floor at 4, so the result is 16.
int zelBriskoRingBufferSize(int defaultSize, uint64_t imageBytes, double framesPerSecond, bool recording,
                            uint32_t sensorPorts)
{
    int64_t n = defaultSize;
    const double seconds = recording ? 1.0 : 0.25;
    const uint64_t budget = khwHostBufferBudget(recording);
    // Adding 0.5 rounds to the nearest frame. An estimate of 0 fps leaves the default in place.
    n = std::max<int64_t>(n, int64_t(framesPerSecond * seconds + 0.5));
    // A zero image size skips the cap, so there is no division by zero.
    if (imageBytes != 0)
        n = std::min<int64_t>(n, int64_t(budget / imageBytes));
    // The port floor comes after the budget cap, so it wins over the budget.
    n = std::max<int64_t>(n, int64_t(2) * sensorPorts);
    // Clamps the 64-bit count to int, since the property takes an int.
    return int(std::min<int64_t>(n, INT32_MAX));
}

void ZelBrisko::on_mp_pushButton_recordavi_clicked()
{
    if (!m_device)
        return;
    if (m_prefs->askFilenames.getValue()) {
        prepareFileDialog(QStringLiteral("avi"), tr("capture"));
        // Marks the open file dialog as the recording one, so updateRecordButton can hide it once
        // recording becomes unavailable.
        m_fileDialogKind = 2;
        connect(m_fileDialog.data(), &QDialog::accepted, this, &ZelBrisko::slotRecordAviSelected);
        return;
    }
    startAviRecording(generatedDataFilePath("capture", "avi"));
}

void ZelBrisko::slotRecordAviSelected()
{
    // Both are checked again because the device may be gone by the time the dialog is accepted.
    if (!m_fileDialog || !m_device)
        return;
    const QStringList files = m_fileDialog->selectedFiles();
    if (files.isEmpty())
        return;
    QString name = files.first();
    // The extension check ignores case: "a.AVI" is kept as it is, and "a" becomes "a.avi".
    if (!name.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive))
        name += QStringLiteral(".avi");
    // The file system's own encoding: the file written is the file chosen.
    startAviRecording(QFile::encodeName(name).toStdString());
}

KuDataBuffer<unsigned char> ZelBrisko::currentCameraConfiguration() const
{
    // The device's configuration record as a stored configuration holds it, for every camera
    // kind (an Ethernet camera's is its server's configuration block).
    if (m_device)
        return m_device->getConfiguration(false, m_currentSensorIndex);
    // Without a device, the writer gets an empty configuration record.
    return KuDataBuffer<unsigned char>();
}

void ZelBrisko::startAviRecording(const std::string& fileName)
{
    // A second start while recording does nothing, so the open file set is never replaced.
    if (!m_device || m_recording)
        return;
    const KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex));
    const KipImageFormat& source = converter->getcrSourceFormat();
    // The reduction is the source size minus the first target format's size, (0,0) when there is
    // no target. Example: a 1280x1024 source and a 1272x1016 target give (8,8).
    std::pair<int32_t, int32_t> reduction(0, 0);
    if (!converter->getcrTargetFormatList().empty()) {
        const KipImageFormat& target = converter->getcrTargetFormatList().front();
        reduction = {int32_t(source.getWidth()) - int32_t(target.getWidth()),
                     int32_t(source.getHeight()) - int32_t(target.getHeight())};
    }
    m_aviWriter.setCameraConfiguration(currentCameraConfiguration(), reduction);
    m_aviWriter.createAviSet(fileName, 0);

    m_recordDialog->setWrittenDataSize(0);
    m_recordDialog->setDroppedFrames(0);
    m_recordDialog->setFileName(fileName);
    m_recordDialog->setRecordingTime(0.0);
    m_recordDialog->setVisible(true);
    m_recordingDroppedFrames = 0;
    kuLogI << "start recording avi \"" << fileName << "\"" << KuLogStream::endLine;
    // The flag is set before adaptRingBufferSize, so the ring is sized for one second of
    // recording; m_logSourceModeOnce lets aviFrameOf log how the first frame is taken.
    m_recording = true;
    m_logSourceModeOnce = true;
    adaptRingBufferSize();
}

// Returns either the image itself or m_aviFrame, a buffer kept from frame to frame. The reference
// holds until the next call or until stopAviRecording resets the buffer.
const KipImage& ZelBrisko::aviFrameOf(const KipImage& image)
{
    const char* mode = "using unprocessed source images";
    const KipImage* frame = &image;
    if (m_aviWriter.getCodec() == KmmAviWriter::kCodecZelm) {
        // The maker's codec takes the camera's raw rows: only a padded pitch is taken out.
        const uint64_t line = image.getFormat().getLineBytes();
        if (line != image.getPitch()) {
            // The buffer is made again only when the format or pitch changes; otherwise each frame
            // is copied into the same memory.
            if (!(m_aviFrame.getFormat() == image.getFormat()) || m_aviFrame.getPitch() != line)
                m_aviFrame = KipImage(image.getFormat(), uint32_t(line), nullptr);
            image.copyTo(m_aviFrame);
            mode = "using pitch-corrected source images";
            frame = &m_aviFrame;
        }
    } else if (!(image.getFormat() == m_aviInputFormat) || image.getPitch() != m_aviInputFormat.getPitch()) {
        if (m_logSourceModeOnce)
            kuLogI << "using converted images, format=" << m_aviInputFormat.toString() << KuLogStream::endLine;
        // A null mode means the message was already logged above, together with the target format.
        mode = nullptr;
        // A buffer already in the target format is converted into in place; otherwise a new image
        // is allocated.
        if (m_aviFrame.getFormat() == m_aviInputFormat)
            KipImageConverter::convertImageDirect(image, m_aviFrame);
        else
            m_aviFrame = KipImageConverter::convertToNewImage(image, m_aviInputFormat);
        frame = &m_aviFrame;
    }
    if (mode && m_logSourceModeOnce)
        kuLogI << mode << KuLogStream::endLine;
    return *frame;
}

void ZelBrisko::feedAviFrame(const KgrbImage& image)
{
    try {
        // The writer returns the size written so far in KiB, which is truncated to uint32 for the
        // dialog.
        const uint64_t kibibytes = m_aviWriter.addFrame(aviFrameOf(image));
        m_recordDialog->setWrittenDataSize(uint32_t(kibibytes));
        m_recordDialog->setDroppedFrames(m_recordingDroppedFrames);
        m_recordDialog->setFileName(m_aviWriter.getFileName());
        m_recordDialog->setRecordingTime(m_aviWriter.getRecordingTime());
    } catch (const KmmAviException& e) {
        // Recording stops before the modal box, so no further frame reaches the broken writer
        // while the box waits.
        stopAviRecording();
        kuLogE << "Error while writing avi: " << e.what() << KuLogStream::endLine;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("Error while writing avi:\n%1\n\nReview preferences!").arg(QString::fromLocal8Bit(e.what())),
                        QMessageBox::Ok, this);
        box.exec();
    }
    // Cleared after the first frame, whether or not it failed, so the source mode is logged once
    // per recording.
    m_logSourceModeOnce = false;
}

void ZelBrisko::stopAviRecording()
{
    if (!m_recording)
        return;
    kuLogI << "stop recording avi" << KuLogStream::endLine;
    m_logSourceModeOnce = false;
    // The flag drops before close and the boxes, so any call that comes while a box runs returns
    // at once.
    m_recording = false;
    adaptRingBufferSize();
    try {
        m_aviWriter.close();
    } catch (const KmmAviException& e) {
        kuLogE << "Creation of avi failed: " << e.what() << KuLogStream::endLine;
        QMessageBox box(QMessageBox::Critical, tr("Error"),
                        tr("Creation of avi failed:\n%1").arg(QString::fromLocal8Bit(e.what())), QMessageBox::Ok, this);
        box.exec();
    }
    // Frees the frame buffer; the next recording allocates it again to its own format.
    m_aviFrame = KipImage();
    // A codec chosen while recording takes effect now.
    if (m_aviWriter.getCodec() != uint32_t(m_prefs->aviCodec.getValue()))
        applyAviCodec();
    m_recordDialog->hide();
}

void ZelBrisko::slotRecordingDialogClosed()
{
    stopAviRecording();
}

void ZelBrisko::applyAviCodec()
{
    // The codec of a file being written stays fixed; stopAviRecording applies a codec chosen
    // meanwhile.
    if (m_recording) {
        // The writer keeps the codec it records with; stopping applies the new one.
        kuLogI << "ZelBrisko: the avi codec changes when the recording stops" << KuLogStream::endLine;
        return;
    }
    m_aviWriter.setCodec(uint32_t(m_prefs->aviCodec.getValue()), m_prefs->aviCodecConfig, true);
}

void ZelBrisko::selectAviInputFormat()
{
    // The input format stays fixed for the file while recording.
    if (m_recording)
        return;
    if (!m_device || !m_grabber) {
        // An empty format has colour format 0, which updateRecordButton reports as "codec is
        // incompatible".
        m_aviInputFormat = KipImageFormat();
        return;
    }
    try {
        KipImageFormat format = m_grabber->getcrFormat(m_grabber->getPipelineIndex(uint32_t(m_currentSensorIndex)));
        KipImageConverter* converter = m_device->getConverter(uint32_t(m_currentSensorIndex));
        KuPropertyInterface& settings = *converter;
        // For codecs other than the maker's, the mirror bits are replaced by the converter's
        // flips, so the candidate matches the converted image.
        if (m_aviWriter.getCodec() != KmmAviWriter::kCodecZelm) {
            uint32_t modifier = format.getModifier() & ~kMirrorBits;
            if (settings.getValue<PROPID_CONVERTER_FLIP_H_B>())
                modifier |= kip::HORIZONTAL_MIRRORED;
            if (settings.getValue<PROPID_CONVERTER_FLIP_V_B>())
                modifier |= kip::VERTICAL_MIRRORED;
            format.setModifier(modifier);
        }
        // The pipeline format comes first and then the converter's targets; the first one the
        // writer supports is taken, so earlier entries are preferred.
        std::vector<KipImageFormat> candidates{format};
        const KipImageConverter::tFormatList& targets = converter->getcrTargetFormatList();
        candidates.insert(candidates.end(), targets.begin(), targets.end());
        const std::vector<KipImageFormat> supported = m_aviWriter.filterSupportedFormats(candidates);
        if (!supported.empty()) {
            m_aviInputFormat = supported.front();
            kuLogI << "ZelBrisko::selectAviInputFormat =" << m_aviInputFormat.toString() << KuLogStream::endLine;
        } else {
            m_aviInputFormat = KipImageFormat();
            kuLogI << "ZelBrisko::selectAviInputFormat no compatible format found!" << KuLogStream::endLine;
        }
    } catch (...) {
        // Any failure falls back to the default codec instead of recording with an unknown format.
        kuLogE << "ZelBrisko::selectAviInputFormat filterSupportedFormats crashed, selecting ZELM codec"
               << KuLogStream::endLine;
        // The reset comes back through the codec's notification, which chooses again.
        m_prefs->resetToDefault<PROPID_AVI_CODEC_I>();
    }
}

void ZelBrisko::updateRecordButton()
{
    QPushButton* button = m_ui->mp_pushButton_recordavi;
    QString reason;
    bool enable = m_grabber != nullptr;
    // The checks run in order and only the first matching reason is shown in the tooltip.
    if (enable) {
        KgrbDevice& device = *m_device;
        if (device.hasProperty(PROPID_PLUGIN_AUTO_EXPOSURE_B) && device.getValue<PROPID_PLUGIN_AUTO_EXPOSURE_B>())
            reason = tr("Auto Exposure is on");
        else if (device.hasProperty(PROPID_GRAB_MODE_E)
                 && device.getValue<PROPID_GRAB_MODE_E>() == PROPID_GRAB_MODE_TRIGGERED_SOFT)
            reason = tr("soft-trigger mode selected");
        else if (const uint32_t id = 0x3090 + m_grabber->getSensorPortInfo(uint32_t(m_currentSensorIndex));
                 device.hasProperty(id) && !device.getConstPropertyReference(id).get<bool>())
            reason = tr("current sensor is inactive");
        else if (m_aviInputFormat.getColorFormat() == 0)
            reason = tr("codec is incompatible with source format");
        // Recording needs both no reason and a running grab.
        enable = reason.isEmpty() && m_ui->mp_pushButton_run->isChecked();
    }
    button->setEnabled(enable);
    button->setToolTip(reason.isEmpty() ? tr("record an avi") : tr("record an avi\n(disabled, because %1)").arg(reason));
    // A record file dialog left open while the button turns off is hidden, so it cannot start a
    // recording later.
    if (!enable && m_fileDialog && m_fileDialogKind == 2) {
        m_fileDialog->hide();
        m_fileDialogKind = 0;
    }
}

void ZelBrisko::adaptRingBufferSize()
{
    if (!m_grabber)
        return;
    if (!m_grabber->hasProperty(PROPID_GRAB_HOST_RINGBUFFER_SIZE_I))
        return;
    const KipImageFormat& format = m_grabber->getcrFormat(m_currentPipelineIndex);
    double framesPerSecond = 0.0;
    // Without a frame-rate estimate the rate stays 0, and only the default and the port floor
    // count.
    if (m_device && m_device->hasProperty(PROPID_GRAB_FRAMERATE_ESTIMATED_F))
        framesPerSecond = double(m_device->getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>());
    const int n = zelBriskoRingBufferSize(m_grabber->getDefault<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(),
                                          format.getImageSize(), framesPerSecond, m_recording,
                                          m_grabber->getSensorPortCount());
    // Whatever keeps images beside the ring keeps them within the budget the ring was sized from.
    m_grabber->setHostBufferBudget(khwHostBufferBudget(m_recording));
    // The value is clipped to the property's own range, which may change the computed size.
    m_grabber->setValueClipped<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(n);
}
