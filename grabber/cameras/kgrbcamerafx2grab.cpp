// KgrbCameraFX2: images, frame counting, jitter and the periodic camera work.
#include "grabber/cameras/kgrbcamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "grabber/cameras/kgrbcamerafx2formats.h"
#include "hardware/khwpropaccess.h"

namespace {

// Little-endian 16-bit read: bytes 0x34 0x12 give 0x1234. The caller must keep at+1 inside the
// buffer.
uint16_t u16At(const KuDataBuffer<unsigned char>& b, uint32_t at)
{
    const unsigned char* p = b.getConstPtr() + at;
    return uint16_t(p[0] | p[1] << 8);
}

// Two 16-bit halves, low half first, so bytes 78 56 34 12 give 0x12345678.
uint32_t u32At(const KuDataBuffer<unsigned char>& b, uint32_t at)
{
    return uint32_t(u16At(b, at)) | uint32_t(u16At(b, at + 2)) << 16;
}

bool isFreeRunning(uint32_t mode)
{
    return mode == PROPID_GRAB_MODE_FREERUNNING || mode == PROPID_GRAB_MODE_FREERUNNING_SEQUENTIAL ||
           mode == PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING;
}

} // namespace

void KgrbCameraFX2::createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                                          KgrbPipeline& pipeline)
{
    // A copy, so per-image field changes never touch the pipeline's format.
    KipImageFormat format = pipeline.m_currentFormat;
    // Alternating-field formats are labelled field 0 or 1 by a toggle kept in the camera and
    // flipped per image, so consecutive images alternate.
    if (format.getModifier() & kip::INTERLACED_FIELD01) {
        const bool toggle = m_camera->getFieldToggle();
        format.setModifier(toggle ? kip::INTERLACED_FIELD1 : kip::INTERLACED_FIELD0);
        m_camera->setFieldToggle(!toggle);
    }
    const int64_t finished = buffer.transfer.getFinishedTime();
    // Counted before the image is built so the info below carries this frame's count and skips.
    updateFrameCounter(0, uint64_t(finished), buffer.failureCount);

    // The byte count is not used: a short read still becomes an image of the format's size, but
    // it is counted and logged.
    if (byteCount < pipeline.m_imageSize) {
        ++m_shortTransfers;
        kuLogD << keyText() << " short transfer: " << byteCount << " of " << pipeline.m_imageSize << " bytes"
               << KuLogStream::endLine;
    }
    // The scan mouse's 32-byte footer lies right after the image bytes; other products get the
    // empty buffer.
    const bool footer = getProductId() == kgrbfx2::kProductScanMouse;
    const KgrbSensorData& port = getSensorData(0);
    KgrbImageInfo info;
    info.timestamp = uint64_t(finished);
    info.frameCounter = port.m_frameCount;
    info.framesSkipped = port.m_framesSkipped;
    info.sensorPortIndex = 0;
    info.sensorPortId = 1;
    image = KgrbImage(format, pipeline.m_lineSize, buffer.data.getModifyingRange(0, pipeline.m_imageSize),
                      getSensorData(0).getCorrectionLut().getLutBuffer(),
                      footer ? buffer.data.getModifyingRange(pipeline.m_imageSize, kgrbfx2::kScanMouseFooterBytes)
                             : m_emptyBuffer,
                      info);
}

void KgrbCameraFX2::updateFrameCounter(uint32_t sensorPortIndex, uint64_t timestamp, uint32_t lostFlag)
{
    // Free-running modes use the base counting; the others read the camera's trigger counters for
    // each image, caught at byte 0 and skipped at byte 2.
    if (isFreeRunning(getGrabMode())) {
        KgrbBase::updateFrameCounter(sensorPortIndex, timestamp, lostFlag);
        return;
    }
    const KhwSingleTransfer query = m_camera->readTriggerCountersAsync(m_counterBuffer);
    query.checkPending();
    m_statisticsTime = uint64_t(query.getFinishedTime());
    const uint32_t caught = u16At(m_counterBuffer, 0);
    const uint32_t skipped = u16At(m_counterBuffer, 2);
    m_caughtSum += caught;
    m_skippedSum += skipped;

    KgrbSensorData& port = getSensorData(sensorPortIndex);
    // A zero last timestamp marks the first image of a run: carried and pending skips from before
    // are dropped, and the count does not advance.
    const bool counted = port.m_lastFrameTimestamp != 0;
    if (!counted) {
        m_carriedSkips = 0;
        m_pendingSkips = 0;
    }
    port.m_framesSkipped = m_pendingSkips;
    m_pendingSkips = 0;
    // Skips go to this image when it is flagged lost, together with any carried ones; they are
    // carried to a later lost image when caught is not 1; otherwise they are charged to the next
    // image. E.g. caught 1, skipped 2: this image reports 0, the next reports 2 and advances the
    // count by 3.
    if (lostFlag != 0) {
        port.m_framesSkipped += skipped + m_carriedSkips;
        m_carriedSkips = 0;
    } else if (skipped != 0 && caught != 1) {
        m_carriedSkips = skipped;
    } else {
        m_pendingSkips = skipped;
    }
    port.m_frameCount += port.m_framesSkipped + (counted ? 1 : 0);
    port.m_lastFrameTimestamp = timestamp;
}

bool KgrbCameraFX2::updateFrameRate()
{
    if (!KgrbBase::updateFrameRate())
        return false;
    float jitter = 0.0f;
    const int speed = m_camera->getDeviceSpeedMHz();
    if (m_grabInterface->isSynchronizedFreeRunSupported() && getGrabMode() == PROPID_GRAB_MODE_SYNCHRONIZED_FREERUNNING) {
        const KhwSingleTransfer query = m_camera->readTriggerCountersAsync(m_timingBuffer);
        query.checkPending();
        // A nonzero word at 22 marks valid timing; the timer values at 12 and 16 become
        // microseconds as ticks*12/MHz (1000 ticks at 48 MHz give 250), and their difference in
        // milliseconds is the jitter. Otherwise 0 is reported.
        if (u16At(m_timingBuffer, 22) != 0 && speed != 0) {
            // microseconds of the FX2's 12-clock timer, in the camera's 32-bit signed arithmetic
            const int32_t a = int32_t(12u * u32At(m_timingBuffer, 12)) / speed;
            const int32_t b = int32_t(12u * u32At(m_timingBuffer, 16)) / speed;
            jitter = 0.001f * float(b) - 0.001f * float(a);
        }
    }
    m_jitter.KuPropertyData<float>::setValue(jitter);
    return true;
}

void KgrbCameraFX2::processCommands()
{
    const uint16_t product = getProductId();
    // Scan mouse, idle: a keep-alive goes out once KEEP_ALIVE_MS have passed since the last one.
    if (product == PRODUCT_SCAN_MOUSE && !isRunning() && msSince(m_keepAliveStart) > KEEP_ALIVE_MS)
        sendKeepAlive();
    if (product == PRODUCT_PUSH_BUTTON)
        pollButton();
}

void KgrbCameraFX2::sendKeepAlive()
{
    // Timestamp taken before the send, so the interval counts from the request.
    m_keepAliveStart = now();
    m_camera->sendKeepAlive().checkPending();
}

void KgrbCameraFX2::pollButton()
{
    // A finished sample is evaluated once and then dropped; a new one is requested only after
    // BUTTON_SAMPLE_MS since the last request.
    if (m_gpioSample.isValid() && m_gpioSample.transfer.isFinished()) {
        const KuDataBuffer<unsigned char>& data = m_gpioSample.getcrData();
        const int64_t finished = m_clock ? now() : m_gpioSample.transfer.getFinishedTime();
        // the button pulls bit 1 low
        const bool pressed = (data[0] & 0x02) == 0;
        // A press stores its start; a release without a long click reports a short click; holding
        // past the threshold in milliseconds reports one long click; release clears the flag for
        // the next press.
        if (!m_buttonWasPressed) {
            if (pressed)
                m_pressStart = finished;
        } else if (!pressed) {
            if (!m_clickReported)
                m_button.KuPropertyData<unsigned long>::setValue(PROPID_BQT4RU_BUTTON_SHORT_CLICK);
        } else if (!m_clickReported) {
            // Ticks to milliseconds: 5e6 ticks at a 10 MHz counter give 500 ms.
            const double heldMs = double(finished - m_pressStart) * 1000.0 / double(kuPerformanceFrequency());
            if (heldMs > double(khwprop::raw(m_threshold))) {
                m_button.KuPropertyData<unsigned long>::setValue(PROPID_BQT4RU_BUTTON_LONG_CLICK);
                m_clickReported = true;
            }
        }
        if (!pressed)
            m_clickReported = false;
        m_buttonWasPressed = pressed;
        m_gpioSample = KusbCameraFX2::tAsyncGPIOsSample();
    }
    if (!m_gpioSample.isValid() && msSince(m_buttonStart) > BUTTON_SAMPLE_MS) {
        m_gpioSample = m_camera->sampleGPIOsAsync();
        m_buttonStart = now();
    }
}
