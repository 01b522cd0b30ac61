// ZelBrisko: the frame road from the grabber to the viewers.
#include "app/zelbrisko.h"

#include "app/kxzelbriskoguierror.h"
#include "display/qt/kqtg2dscrollviewerwithstatusbar.h"
#include "display/qt/kqtg2dviewer.h"
#include "foundation/core/kusystem.h"
#include "grabber/kgrbdevice.h"
#include "grabber/kxgrbbaseerror.h"
#include "image/correction/kipcorrectionlut.h"

#include <QLabel>

#include <cstdio>
#include <typeinfo>

// Work that needs no I/O (a pending GUI error text, a device shutdown, or a pending LUT port while
// a grabber exists) sets the deadline to now, so the idle wait returns at once. Without a grabber
// the answer is true with whatever the set holds. Otherwise the grab interface fills the set, and
// its false answer makes the main loop cap the wait at its poll bound.
bool ZelBrisko::collectWaitSet(KhwWaitSet& set)
{
    if (!m_guiErrorText.empty() || m_deviceShutdown || (m_pendingLutPort >= 0 && m_grabber)) {
        set.deadline = kuPerformanceCounter();
        return true;
    }
    return !m_grabber || m_grabber->getGrabInterface()->collectWaitSet(set);
}

// True tells the main loop to call again within its slice, and false sends it to the idle wait.
// The steps run in a fixed order: a pending GUI error, a device shutdown, the viewer polls, the
// grabber's readiness, a frame or LUT refresh, snapshots, the frame rate, the status labels and
// the pipe-broken reset.
bool ZelBrisko::process()
{
    bool result = false;
    if (!m_guiErrorText.empty()) {
        // The text is cleared as well as moved, so the error is thrown only once and
        // collectWaitSet stops asking for an immediate pass.
        const std::string text = std::move(m_guiErrorText);
        m_guiErrorText.clear();
        // Without a device the error concerns nothing that still exists.
        if (m_device)
            throw KxZelBriskoGuiError(text);
    }
    if (m_deviceShutdown) {
        closeDevice(false);
        showDeviceShutdownBox();
    }
    // Every viewer is polled, and any that reports work makes the result true.
    for (tViewer& record : m_viewers)
        if (record.viewer && record.viewer->poll())
            result = true;
    if (!m_grabber)
        return false;

    bool ready = false;
    if (m_grabber->isGrabbing()) {
        // The ready timer runs only around the readiness check, so its average (logged as "isrdy")
        // excludes the rest of the pass. The MaxStartCounter handler stops it before showing the
        // box.
        m_readyTimer.resume();
        try {
            // A trigger timeout leaves ready false with no further action. A stall also leaves
            // ready false, and it lights the pipe-broken indicator and counts toward
            // m_triggerStallCount.
            ready = m_grabber->isNextImageReady(-1);
        } catch (const KxGrbTriggerTimeout&) {
        } catch (const KxGrbTriggerStall&) {
            kuLogW << "ZelBrisko::process trigger stall" << KuLogStream::endLine;
            setPipeBrokenIndicator(true);
            ++m_triggerStallCount;
        } catch (const KxGrbMaxStartCounterError&) {
            m_readyTimer.stop();
            if (!showTransmissionFailureBox())
                throw;
        }
        m_readyTimer.stop();
    } else {
        // While not grabbing, the grabber only processes its commands, and ready stays false.
        m_grabber->processCommands();
    }
    // A box above may have let the device go.
    if (!m_grabber)
        return true;

    int sensorIndex = -1;
    bool lutRefresh = false;
    // A LUT refresh is attempted only in a pass without a new frame. The pending port is consumed
    // even when the refresh is refused. The refresh needs a viewer for the port, a port index in
    // range, and a shown image whose format matches both the port's correction LUT and converter
    // 0's source format.
    if (!ready && m_pendingLutPort >= 0) {
        sensorIndex = m_pendingLutPort;
        m_pendingLutPort = -1;
        const auto found = m_viewerIndex.find(uint32_t(sensorIndex));
        if (found != m_viewerIndex.end() && uint32_t(sensorIndex) < m_grabber->getSensorPortCount()) {
            const KipImageFormat& shown = m_viewers[found->second].lastImage.getFormat();
            lutRefresh = shown == m_grabber->getCorrectionLut(uint32_t(sensorIndex)).getcrFormat()
                         && shown == m_device->getConverter(0)->getcrSourceFormat();
        }
    }

    if (ready || lutRefresh) {
        KuTimer frameTimer;
        frameTimer.start();
        // unlk is the time right after start, and the later figures are successive differences.
        // Example: with elapsed 0.01, then 2.01 after the lock, 5.01 after showImage and 6.01
        // after update, the figures are lck 2.0, conv 3.0 and render 1.0.
        const double unlk = frameTimer.getElapsedMs();
        double lck = 0.0, conv = 0.0, render = 0.0;
        bool locked = false;
        KgrbImageInfo info;
        if (ready) {
            KgrbImage image;
            try {
                // If the box lets the program go on, the pass ends here with nothing shown and
                // reports work done.
                image = m_grabber->lockNextImage(-1, false);
            } catch (const KxGrbMaxStartCounterError&) {
                if (!showTransmissionFailureBox())
                    throw;
                return true;
            }
            info = image.getImageInfo();
            lck = frameTimer.getElapsedMs() - unlk;
            sensorIndex = int(info.sensorPortIndex);
            const auto found = m_viewerIndex.find(info.sensorPortIndex);
            // sensorIndex -1 skips the display block below, and locked stays false, so no frame
            // counters change.
            if (found == m_viewerIndex.end()) {
                // A port without a viewer: nothing holds the image.
                unlockHeldImage(image);
                sensorIndex = -1;
            } else {
                tViewer& record = m_viewers[found->second];
                // The viewer gets an empty image first, so it holds nothing of the previous image
                // when that image is unlocked.
                KipImage none;
                record.viewer->showImage(none);
                // Only a locked previous image goes back to the grabber. Copies left by
                // releaseLockedImages are not locked.
                if (record.locked)
                    unlockHeldImage(record.lastImage);
                record.lastImage = image;
                record.locked = true;
                locked = true;
                // Only the record holds the image now, so that it can be unlocked in this call.
                image = KgrbImage();
                updateSnapshotButton();
            }
        }
        // sensorIndex is either the new frame's port or the LUT port, and both paths have already
        // checked that m_viewerIndex holds it.
        if (sensorIndex >= 0) {
            tViewer& record = m_viewers[m_viewerIndex.at(uint32_t(sensorIndex))];
            if (lutRefresh)
                record.lastImage.getLutBuffer() = m_grabber->getCorrectionLut(uint32_t(sensorIndex)).getLutBuffer();
            // A hidden window skips the conversion, so conv and render stay 0 in the timing line.
            if (record.window->isVisible()) {
                const bool repaint = record.viewer->showImage(record.lastImage);
                conv = frameTimer.getElapsedMs() - lck - unlk;
                if (repaint)
                    record.viewer->update();
                render = frameTimer.getElapsedMs() - conv - lck - unlk;
            }
            // Dropped frames, the frame counter and recording change only for a newly locked
            // frame, never for a LUT refresh.
            if (locked) {
                const uint32_t skipped = info.framesSkipped;
                if (skipped != 0) {
                    m_recordingDroppedFrames += skipped;
                    record.droppedFrames += skipped;
                }
                if (zelBriskoCountSkippedFrames(skipped, m_triggerStallCount))
                    setPipeBrokenIndicator(true);
                record.frameCounter = info.frameCounter;
                // Only frames of the current sensor reach the recording.
                if (sensorIndex == m_currentSensorIndex && m_recording)
                    feedAviFrame(record.lastImage);
            }
        }
        if (m_registryMode & MODE_TIMING_LOG) {
            // snprintf truncates the line to fit the 160-byte buffer.
            char line[160];
            std::snprintf(line, sizeof(line), "isrdy %2.2f unlk %2.2f lck %2.2f conv %2.2f render %2.2f",
                          m_readyTimer.getAverageMs(), unlk, lck, conv, render);
            kuLogI << line << KuLogStream::endLine;
            m_readyTimer.restart();
        }
        result = true;
        // The stored ring size: no property road per frame.
        if (locked && uint64_t(m_grabber->getRingSize()) <= uint64_t(2) * m_grabber->getSensorPortCount())
            releaseLockedImages(true);
    }

    if (m_snapshotRequested) {
        serveSnapshotRequest();
        result = true;
    }
    if (m_grabber && m_grabber->updateFrameRate()) {
        updateStatusLine();
        result = true;
    }
    // The status labels are refreshed at most every 100 ms, not per frame. A window may lack
    // either label.
    if (m_statusTimer.getElapsedMs() >= 100.0) {
        m_statusTimer.restart();
        for (tViewer& record : m_viewers) {
            if (!record.window)
                continue;
            const Kqtg2dScrollViewerWithStatusBar::StatusLabels* labels = record.window->getStatusLabels();
            if (labels->frameCount)
                labels->frameCount->setText(frameCountText(record.frameCounter));
            if (labels->framesDropped)
                labels->framesDropped->setText(droppedFramesText(record.droppedFrames));
        }
        showImageWait();
        result = true;
    }
    if (m_pipeBrokenTimer.getElapsedMs() >= 100.0)
        setPipeBrokenIndicator(false);
    return result;
}

QString ZelBrisko::frameCountText(uint32_t frames)
{
    return tr("frame %1").arg(frames);
}

QString ZelBrisko::droppedFramesText(uint32_t drops)
{
    return tr("%1 drops").arg(drops);
}

// For each locked record, the held image is replaced by an owned copy (when keepCopies is set) or
// by an empty image. The viewer shows the replacement only if its format matches the viewer's
// source format, and an empty image otherwise. The original is unlocked last, after the viewer and
// the record have moved off it.
void ZelBrisko::releaseLockedImages(bool keepCopies)
{
    if (!m_grabber)
        return;
    for (tViewer& record : m_viewers) {
        if (!record.locked)
            continue;
        KgrbImage held = record.lastImage;
        KgrbImage replacement;
        if (keepCopies)
            replacement = KgrbImage(held.copy(), held.getImageInfo());
        KipImage shown = replacement;
        if (!(replacement.getFormat() == record.viewer->getcrSourceFormat()))
            shown = KipImage();
        record.viewer->showImage(shown);
        shown = KipImage();
        record.lastImage = replacement;
        record.locked = false;
        unlockHeldImage(held);
    }
}

// A successful unlock clears the refusal flag, so the next refusal is logged again. A refusal is
// logged only once per series, and the image is dropped instead of unlocked.
void ZelBrisko::unlockHeldImage(KgrbImage& image)
{
    try {
        m_grabber->unlockNextImage(image);
        m_unlockRefused = false;
    } catch (const KxGrbBaseError& e) {
        // Only the grabber's own refusal (exact type): stalls and I/O errors keep their roads.
        if (typeid(e) != typeid(KxGrbBaseError))
            throw;
        if (!m_unlockRefused)
            kuLogW << "ZelBrisko: image not unlocked, let go of: " << e.what() << KuLogStream::endLine;
        m_unlockRefused = true;
        image = KgrbImage();
    }
}
