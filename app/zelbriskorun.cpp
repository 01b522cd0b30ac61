// ZelBrisko: run control, keys and the status line.
#include "app/zelbrisko.h"

#include "display/qt/kqtg2dscrollviewer.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kgrbproperty.h"
#include "ui_zelbrisko.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>

// Toggling the run button starts or stops grabbing. With no device or no grabber, nothing runs and
// only the record button is brought in step.
void ZelBrisko::on_mp_pushButton_run_toggled(bool f_checked)
{
    if (!m_device || !m_grabber) {
        updateRecordButton();
        return;
    }
    if (f_checked) {
        // Per-viewer dropped-frame counts and the grabber's frame counters are reset before start,
        // so the counts shown for a run begin at zero.
        for (tViewer& record : m_viewers)
            record.droppedFrames = 0;
        m_grabber->resetFrameCounters();
        m_grabber->start();
        // The soft trigger button follows isGrabbing() after start, not the toggle's state. It is
        // enabled only in one of the two software-triggered grab modes.
        const unsigned long mode = m_grabber->getValue<PROPID_GRAB_MODE_E>();
        m_ui->mp_pushButton_soft_trigger->setEnabled(
            m_grabber->isGrabbing() && (mode == PROPID_GRAB_MODE_TRIGGERED_SOFT || mode == PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT));
    } else {
        m_grabber->stop();
        m_ui->mp_pushButton_soft_trigger->setEnabled(false);
    }
    // Reached on both start and stop, so the record button always reflects the new run state.
    updateRecordButton();
}

void ZelBrisko::on_mp_ComboBox_image_format_activated(int f_index)
{
    if (!m_grabber)
        return;
    // The combo index is mapped through m_formatRows to the grabber's format index. An index with
    // no row is ignored, and nothing changes.
    const auto row = m_formatRows.find(f_index);
    if (row == m_formatRows.end())
        return;
    // The format applies to the current pipeline only. The status line is refreshed afterwards to
    // show the new rates.
    m_grabber->setFormatIndex(uint32_t(row->second), m_currentPipelineIndex);
    updateStatusLine();
}

void ZelBrisko::on_mp_pushButton_soft_trigger_pressed()
{
    if (m_grabber)
        m_grabber->softTrigger();
}

void ZelBrisko::keyPressEvent(QKeyEvent* event)
{
    // Escape closes the window and is accepted, so no parent sees it.
    if (event->key() == Qt::Key_Escape) {
        kuLogI << "ZelBrisko::keyPressEvent ESC" << KuLogStream::endLine;
        // The window's way out, as its close button: the device's settings, the preferences.
        close();
        event->accept();
        return;
    }
    // Only with exactly one sensor port, a non-empty viewer list and a window on the first viewer
    // is a copy of the key sent to that viewer's scroll viewer. With several ports, no viewer gets
    // the key.
    if (m_device && m_device->getSensorPortCount() == 1 && !m_viewers.empty() && m_viewers.front().window) {
        // The one viewer takes the keys the main window does not use (zoom and the like).
        QKeyEvent forwarded(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                            event->nativeVirtualKey(), event->nativeModifiers(), event->text(), event->isAutoRepeat(),
                            ushort(event->count()));
        QCoreApplication::sendEvent(m_viewers.front().window->getScrollViewer(), &forwarded);
    }
    // Ignored even after forwarding, so the key still propagates to the main window's parents.
    event->ignore();
}

QString zelBriskoFrameRateText(double average, std::optional<double> estimated)
{
    // Both rates are rounded to the nearest integer, and a missing estimate reads 0. For example,
    // 29.6 and 59.4 give "30 (59)"; 29.6 with no estimate gives "30 (0)".
    const int a = int(average + 0.5);
    const int e = estimated ? int(*estimated + 0.5) : 0;
    return QStringLiteral("%1 (%2)").arg(a).arg(e);
}

QString zelBriskoImageWaitText(double seconds)
{
    // Whole seconds by truncation: 2.9 s gives "waiting 2 s".
    return QStringLiteral("waiting %1 s").arg(int(seconds));
}

QString zelBriskoDataRateText(int64_t bytesPerSecond)
{
    // Bytes per second become tenths of a million, rounded, and are shown with one decimal padded
    // to width 4. For example, 12345678 × 0.00001 = 123.46, which rounds to 123 and shows as
    // "12.3"; 1500000 shows as " 1.5".
    const int r = int(double(float(bytesPerSecond) * 0.00001f) + 0.5);
    return QStringLiteral("%1").arg(double(r) * 0.1, 4, 'f', 1);
}

bool zelBriskoCountSkippedFrames(uint32_t skipped, uint32_t& triggerStallCount)
{
    // No skipped frames reports no loss and leaves the stall count as it was.
    if (skipped == 0)
        return false;
    // Each trigger stall already lit the LED and accounts for one skipped frame.
    const bool lost = skipped > triggerStallCount;
    triggerStallCount = 0;
    return lost;
}

bool zelBriskoJitterLocked(double jitter)
{
    // A jitter of exactly 0.0 counts as not locked. For example, 0.3 is locked, while 0.6 and 0.0
    // are not.
    return jitter != 0.0 && jitter <= 0.5;
}

void ZelBrisko::updateStatusLine()
{
    if (!m_device)
        return;
    KgrbDevice& device = *m_device;
    std::optional<double> estimated;
    // The estimated rate is passed only when the device has that property; otherwise the
    // parentheses show 0.
    if (device.hasProperty(PROPID_GRAB_FRAMERATE_ESTIMATED_F))
        estimated = double(device.getValue<PROPID_GRAB_FRAMERATE_ESTIMATED_F>());
    m_ui->mp_TextLabel_framerate_out->setText(
        zelBriskoFrameRateText(double(device.getValue<PROPID_GRAB_FRAMERATE_AVERAGE_F>()), estimated));
    m_ui->mp_TextLabel_data_transfer_rate_out->setText(
        zelBriskoDataRateText(int64_t(device.getValue<PROPID_GRAB_DATARATE_AVERAGE_I>())));

    QLabel* label = m_ui->mp_TextLabel_framerate_out;
    // In synchronized free-running mode with a jitter property, the frame-rate label's background
    // turns green when locked and red otherwise. In any other case the background fill is switched
    // off.
    if (device.hasProperty(PROPID_GRAB_MODE_E) && device.getValue<PROPID_GRAB_MODE_E>() == PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING
        && device.hasProperty(PROPID_GRAB_SYNC_FREERUN_JITTER_F)) {
        const double jitter = double(device.getValue<PROPID_GRAB_SYNC_FREERUN_JITTER_F>());
        const QColor colour = zelBriskoJitterLocked(jitter) ? QColor(200, 255, 200, 255) : QColor(255, 200, 200, 255);
        QPalette palette = label->palette();
        palette.setColor(QPalette::All, label->backgroundRole(), colour);
        label->setPalette(palette);
        label->setAutoFillBackground(true);
        label->setToolTip(tr("average frame rate (in parentheses: initial frame rate), red: not locked, green: locked to "
                             "external trigger"));
    } else {
        label->setAutoFillBackground(false);
        label->setToolTip(tr("average frame rate (in parentheses: estimated maximum frame rate)"));
    }
    // The frame-rate text was just rewritten, so the wait flag is cleared before showImageWait may
    // overwrite the text again. With no wait, the call ends without recursing.
    m_imageWaitShown = false;
    showImageWait();
}

void ZelBrisko::showImageWait()
{
    // A camera that answers and sends no image waits (a trigger, a long exposure): the frame rate
    // alone would read as a dead camera.
    const double seconds = m_grabber ? m_grabber->getImageWaitSeconds() : 0.0;
    QLabel* label = m_ui->mp_TextLabel_framerate_out;
    if (seconds > 0.0) {
        label->setText(zelBriskoImageWaitText(seconds));
        label->setToolTip(tr("no image from the camera for %1 s while it answers: it waits for a trigger, a long "
                             "exposure or its pace; grabbing goes on")
                              .arg(int(seconds)));
        m_imageWaitShown = true;
    } else if (m_imageWaitShown) {
        m_imageWaitShown = false;
        updateStatusLine();
    }
}

void ZelBrisko::setPipeBrokenIndicator(bool on)
{
    if (m_ui->mp_PixmapLabel_pipe_broken)
        m_ui->mp_PixmapLabel_pipe_broken->setPixmap(on ? m_ledOn : m_ledOff);
    m_pipeBrokenOn = on;
    // The timer runs only while the indicator is on. The pipe-broken state is recorded even when
    // the LED label is missing.
    if (on) {
        m_pipeBrokenTimer.start();
    } else {
        m_pipeBrokenTimer.stop();
        m_pipeBrokenTimer.restart();
    }
}
