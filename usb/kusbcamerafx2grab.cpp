// KusbCameraFX2: the grab interface (reading images, stall reasons), the camera-level requests and
// the GPIO sample.
#include "usb/kusbcamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kutimer.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "usb/kusbcamerafx2requests.h"
#include "usb/kusbfx2vendorrequests.h"
#include "usb/kusbwin32.h"

using Cam = KusbCameraFX2Requests;
using Req = KusbFx2VendorRequests;

namespace {

// Bulk IN endpoint for image data. readImageData reads from it, and both cameraPrepareRead and
// grabTerminate reset its pipe before they send their READ request.
constexpr uint8_t kImageEndpoint = 0x82;
// Generic transfer error codes.
constexpr uint32_t kErrorPipeStall = 2;
// Matched against the errorCode of a failed transfer in getStallReason. Any other code maps to
// kStallGeneric.
constexpr uint32_t kErrorTimeout = 5;
// Stall reasons of the grab interface.
constexpr uint32_t kStallGeneric = 1;
// Values returned by getStallReason and passed back into cameraPrepareRead and grabTerminate. A
// stallReason of zero means a normal start or stop rather than a restart after a stall.
constexpr uint32_t kStallFifoOverflow = 3;
constexpr uint32_t kStallVsyncTimeout = 4;
constexpr uint32_t kStallFieldSyncLost = 5;
constexpr uint32_t kStallTriggerTimeout = 6;
// After this reason, cameraPrepareRead polls the device until it reports ready, but only for the
// two listed products in sequential free-run with firmware 1190 or later.
constexpr uint32_t kStallDeviceNotReady = 11;
// Sleep between polls in both wait loops of cameraPrepareRead.
constexpr uint32_t kDeserializerPollMs = 10;

} // namespace

// ---- GPIO sample

const KuDataBuffer<unsigned char>& KusbCameraFX2::tAsyncGPIOsSample::getcrData() const
{
    // Data is handed out only after the transfer has passed checkPending. A sample that is
    // invalid, or whose transfer was cancelled, throws instead, and these two checks come first.
    if (!isValid())
        throw KxIoError("KusbCameraFX2::tAsyncGPIOsSample::getcrData sample invalid", KhwSingleTransferInfo());
    if (transfer.getCancelledFlag())
        throw KxIoError("KusbCameraFX2::tAsyncGPIOsSample::getcrData transfer has been cancelled",
                        KhwSingleTransferInfo());
    transfer.checkPending();
    return data;
}

// ---- grab interface

KhwTransfer KusbCameraFX2::softTrigger()
{
    // There are three outcomes: unsupported throws, supported but inactive returns an empty
    // transfer with nothing to send, and active sends a TRIGGER request.
    if (!m_softTriggerSupported)
        throw KxUsbBaseCameraFX2("KusbCameraFX2::softTrigger not supported", getDeviceKey());
    if (!m_softTriggerActive)
        return KhwTransfer();
    return KhwTransfer::makeSingle(requestOut(Cam::TRIGGER, 0, 0));
}

// The steps run in this order. A running stream is stopped, the READ control word is built from
// flags and the active modes, and sensor readout is enabled on a normal start. The code then waits
// for deserializer lock on an external sensor, and after a not-ready stall it waits for the device
// to become ready. Finally the READ request is appended. The caller must complete the returned
// transfer.
KhwTransfer KusbCameraFX2::cameraPrepareRead(uint32_t stallReason, uint32_t flags)
{
    // The stall reason is passed on, so a restart after a stall does not switch sensor readout
    // off; grabTerminate only does that for reason 0.
    if (m_streaming)
        grabTerminate(stallReason).checkPending();
    win32().resetPipe(kImageEndpoint);

    // This check throws after the stream has already been stopped, but before m_readMode and
    // m_streaming are changed.
    if ((flags & 0x100) && !m_vsyncPackets)
        throw KxUsbBaseCameraFX2("KusbCameraFX2::cameraPrepareRead VSYNC packetizing is not supported",
                                 getDeviceKey());
    // Kept so that grabTerminate can apply the same HV71X1 mode-2 exception when it builds its
    // stop word.
    m_readMode = uint16_t(flags & 0xFF);
    m_streaming = true;
    // The read mode from the low byte is sent plus one. Example: flags 0x302 gives mode 2, so word
    // 3, plus READ_VSYNC_PACKETS and READ_VSYNC_PACKETS_EXTRA. Flags 0x200 alone adds nothing,
    // because the extra bit needs both 0x100 and 0x200.
    uint32_t word = (flags & 0xFF) + 1;
    const bool hv71x1Mode2 = isPort0Class(khw::CAM_SENSOR_CLASS_HV71X1) && (flags & 0xFF) == 2;
    // Simultaneous readout is requested only in untriggered operation, and never for an HV71X1
    // sensor in mode 2.
    if (m_freerunSimultaneous && !isTriggered() && !hv71x1Mode2)
        word |= Cam::READ_SIMULTANEOUS;
    if (flags & 0x100)
        word |= Cam::READ_VSYNC_PACKETS;
    if ((flags & 0x300) == 0x300)
        word |= Cam::READ_VSYNC_PACKETS_EXTRA;
    if (flags & 0x400)
        word |= Cam::READ_FLAG_0800;
    // The trigger bits below are added only when at least one mode is both active and supported.
    // Once that holds, each bit follows its active flag alone.
    const bool modeRule = (m_externalTriggerActive && m_externalTriggerSupported) ||
                          (m_softTriggerActive && m_softTriggerSupported) ||
                          (m_freeRunSequentialActive && m_freeRunSequentialSupported) ||
                          (m_synchronizedFreeRunActive && m_synchronizedFreeRunSupported);
    if (modeRule) {
        if (m_softTriggerActive)
            word |= Cam::READ_SOFT_TRIGGER;
        if (m_externalTriggerActive || m_freeRunSequentialActive)
            word |= Cam::READ_EXTERNAL_TRIGGER;
        // READ_SYNCHRONIZED is set on a normal start only, never on a restart after a stall.
        if (m_synchronizedFreeRunActive && stallReason == 0)
            word |= Cam::READ_SYNCHRONIZED;
    }

    KhwTransfer result;
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    // Readout is switched on only for a normal start. After a stall it stays as before, because
    // grabTerminate leaves it alone for nonzero reasons.
    if (stallReason == 0 && sensor)
        result += sensor->setReadoutActive(true);

    // Stays 0 without an external sensor. With both properties valid, 20 ms plus 20 ms gives (20 +
    // 20) * 1.25 = 50 ms.
    double timeoutMs = 0.0;
    if (m_externalSensor) {
        const KuPropertyReference trg2exp = port0Property(uint32_t(PROPID_CAM_TRG2EXP_TIME_F));
        const KuPropertyReference exp2vs = port0Property(uint32_t(PROPID_CAM_EXP2VS_TIME_F));
        if (trg2exp.isValid() && exp2vs.isValid())
            timeoutMs = (double(trg2exp.get<float>()) + double(exp2vs.get<float>())) * 1.25;
        KuTimer timer;
        KhwSingleTransfer pulse;
        bool slept = false;
        // On each pass while the deserializer is unlocked, the loop throws once elapsed time
        // exceeds timeoutMs. In trigger mode it issues a TRIGGER request with value 1, then sleeps
        // one poll interval.
        while (!isDeserializerLocked()) {
            if (timer.getElapsedMs() > timeoutMs)
                throw KxUsbBaseCameraFX2("KusbCameraFX2::cameraPrepareRead deserializer lock timeout", getDeviceKey());
            if (isTriggered())
                pulse = requestOut(Cam::TRIGGER, 1, 0);
            kuSleep(kDeserializerPollMs);
            slept = true;
        }
        // Only the most recent pulse is appended, because each pass of the loop replaces the
        // previous one in pulse.
        if (!pulse.isEmpty())
            result.append(pulse);
        if (slept)
            kuLogI << "waited " << int(timer.getElapsedMs()) << "ms for deserializer lock" << KuLogStream::endLine;
    }

    const uint16_t product = getDeviceKey().getProductId();
    // result is completed first, so the requests queued so far go out before polling. The device
    // counts as busy while bits 0x03 of the one-byte RESET answer (index 1) are set.
    // isDeserializerLocked reads bit 0x04 of the same answer.
    if (stallReason == kStallDeviceNotReady && m_freeRunSequentialActive && firmware() >= 1190 &&
        (product == 0x0C12 || product == 0x0B12)) {
        result.checkPending();
        KuTimer timer;
        while (usb().vendorRequestIn(Cam::RESET, 0, 1, 1)[0] & 0x03) {
            if (timer.getElapsedMs() > timeoutMs)
                throw KxUsbBaseCameraFX2("KusbCameraFX2::cameraPrepareRead ready wait timeout", getDeviceKey());
            kuSleep(kDeserializerPollMs);
        }
        kuLogI << "waited " << int(timer.getElapsedMs()) << "ms for device becoming ready" << KuLogStream::endLine;
    }

    // READ is appended last, so it follows the readout switch and any trigger pulse in result.
    result.append(requestOut(Cam::READ, uint16_t(word), 0));
    return result;
}

// pipelineIndex is ignored; every read uses the one image endpoint, filling buffer from offset 0.
KhwTransfer KusbCameraFX2::readImageData(uint32_t /*pipelineIndex*/, KuDataBuffer<unsigned char>& buffer)
{
    return usb().pipeInSplit(kImageEndpoint, buffer, 0);
}

// The pipe is reset, a READ carrying the stop word is sent, and m_streaming is cleared. The method
// returns a transfer the caller must complete.
KhwTransfer KusbCameraFX2::grabTerminate(uint32_t stallReason)
{
    win32().resetPipe(kImageEndpoint);
    const bool hv71x1Mode2 = isPort0Class(khw::CAM_SENSOR_CLASS_HV71X1) && m_readMode == 2;
    // Example: free-run simultaneous, stallReason 5, no trigger active, not HV71X1 mode 2 gives
    // READ_SIMULTANEOUS. Any stallReason of 0 gives 0.
    const uint16_t word = m_freerunSimultaneous && stallReason != 0 && !m_externalTriggerActive &&
                                  !m_softTriggerActive && !hv71x1Mode2
                              ? Cam::READ_SIMULTANEOUS
                              : 0;
    m_streaming = false;
    KhwTransfer result = KhwTransfer::makeSingle(requestOut(Cam::READ, word, 0));
    const std::shared_ptr<KhwCamSensorInterface>& sensor = getSensor(0);
    if (stallReason == 0 && sensor)
        result += sensor->setReadoutActive(false);
    // For a VSYNC timeout on these three sensor classes, the camera reset and sensor reinit run
    // here synchronously, apart from the returned transfer.
    if (stallReason == kStallVsyncTimeout && sensor &&
        (isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) ||
         isPort0Class(khw::CAM_SENSOR_CLASS_MT9X001))) {
        cameraReset();
        sensor->reinit().checkPending();
    }
    return result;
}

// Example: a pipe stall with FUNCTION_VSYNC_TIMEOUT gives 4 when VSYNC timeouts are supported,
// otherwise 1. A timeout error with an active trigger gives 6 on firmware 1150 and 1 on firmware
// 1162.
uint32_t KusbCameraFX2::getStallReason(const KxIoError& error)
{
    switch (error.getTransferInfo().errorCode) {
    case kErrorPipeStall: {
        // The device status is queried only for pipe stalls. Any code other than a function error
        // means kStallGeneric.
        const KusbFX2::tDeviceStatus status = m_device.getDeviceStatus(true);
        if (status.code != Req::STATUS_FUNCTION_ERROR)
            return kStallGeneric;
        switch (status.subCode) {
        case Cam::FUNCTION_FIFO_OVERFLOW:
            return kStallFifoOverflow;
        case Cam::FUNCTION_VSYNC_TIMEOUT:
            return m_vsyncTimeoutSupported ? kStallVsyncTimeout : kStallGeneric;
        case Cam::FUNCTION_TRIGGER_TIMEOUT:
            return m_firmwareTriggerTimeout ? kStallTriggerTimeout : kStallGeneric;
        case Cam::FUNCTION_FIELD_SYNC_LOST:
            return isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A) && firmware() >= 1148 ? kStallFieldSyncLost
                                                                                     : kStallGeneric;
        case Cam::FUNCTION_NOT_READY:
        case Cam::FUNCTION_NOT_READY_2:
            return kStallDeviceNotReady;
        default:
            return kStallGeneric;
        }
    }
    case kErrorTimeout:
        return (m_externalTriggerActive || m_softTriggerActive) && firmware() < 1162 ? kStallTriggerTimeout
                                                                                    : kStallGeneric;
    default:
        return kStallGeneric;
    }
}

// Image buffers come from the USB layer's allocator.
KuBaseAllocator* KusbCameraFX2::getBufferAllocator()
{
    return usb().getAllocator();
}

// ---- requests

void KusbCameraFX2::cameraReset()
{
    // An MT9V403 with its clock output enabled on firmware 1124 or later uses the IN form of
    // RESET, which returns a one-byte retry count. A failed wait throws, and a nonzero count is
    // only logged. All other boards use the plain OUT reset.
    if (m_clockGenerator.isOutputEnabled(m_clockOutput) && isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) &&
        firmware() >= 1124) {
        KuDataBuffer<unsigned char> retries(1, static_cast<unsigned char>(0));
        if (!usb().vendorRequestInAsync(Cam::RESET, 1, 0, retries).wait())
            throw KxUsbBaseCameraFX2("KusbCameraFX2::cameraReset failed", getDeviceKey());
        if (retries[0] != 0)
            kuLogW.printf("KusbCameraFX2::cameraReset() needed %d retries", int(retries[0]));
        return;
    }
    requestOut(Cam::RESET, 0, 0).checkPending();
}

KhwTransfer KusbCameraFX2::setLightingFrequency(double hertz)
{
    // The condition is negated, so NaN also throws. Example: 1000 Hz sends 1000000 / 1000 = 1000;
    // 200 Hz sends 5000, which fits in 16 bits.
    if (!(hertz >= 200.0 && hertz < 100000.0))
        throw KxUsbBaseCameraFX2("KusbCameraFX2::setLightingFrequency parameter out of range", getDeviceKey());
    m_lightingFrequency = hertz;
    return KhwTransfer::makeSingle(requestOut(Cam::LIGHTING, uint16_t(1000000.0 / hertz), 1));
}

KhwSingleTransfer KusbCameraFX2::readTriggerCountersAsync(KuDataBuffer<unsigned char>& buffer)
{
    // Reads SYNC_CONFIG into the caller's buffer. init passes four bytes and only logs a failure.
    return usb().vendorRequestInAsync(Cam::SYNC_CONFIG, 0, 0, buffer);
}

KusbCameraFX2::tAsyncGPIOsSample KusbCameraFX2::sampleGPIOsAsync()
{
    tAsyncGPIOsSample sample;
    sample.data = KuDataBuffer<unsigned char>(1, static_cast<unsigned char>(0));
    // data is assigned before the request is started, so the transfer fills the sample's own
    // one-byte buffer.
    sample.transfer = usb().vendorRequestInAsync(Cam::GPIO, 0, 0, sample.data);
    return sample;
}

bool KusbCameraFX2::isDeserializerLocked()
{
    const uint16_t product = getDeviceKey().getProductId();
    // Reports locked for any board without an external sensor, for firmware below 1190, or for
    // other products. On those boards the lock loop in cameraPrepareRead never runs.
    if (!m_externalSensor || firmware() < 1190 || (product != 0x0C12 && product != 0x0B12))
        return true;
    return (usb().vendorRequestIn(Cam::RESET, 0, 1, 1)[0] & 0x04) != 0;
}

KhwSingleTransfer KusbCameraFX2::sendKeepAlive()
{
    KuDataBuffer<unsigned char> answer(1, static_cast<unsigned char>(0));
    // The answer byte is not read here; the caller only gets the transfer.
    return usb().vendorRequestInAsync(Cam::BOARD_REVISION, 0, 0, answer);
}
