// KusbFpgaCameraFX2: the FPGA's control registers (reads, the design's register image and where its
// blocks lie) and the grab interface built on them: preparing a read, releasing the camera at the
// first read, submitting the image reads, stopping and recovering, the stall reasons, the soft
// trigger, the camera reset and the hardware frame counter.
#include "usb/kusbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/memory/kumemchunk.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwpropaccess.h"
#include "usb/kusbfpgacamerafx2encodings.h"
#include "usb/kusbwin32.h"

using Enc = KusbFpgaCameraFX2Encodings;
using khwprop::raw;

namespace {

constexpr uint32_t kDebugChannel = 1329;
// The image endpoint for each pipeline; readImageData picks one with pipelineIndex & 1, so
// pipeline 2 reuses 0x82.
constexpr uint8_t kImageEndpoints[2] = {0x82, 0x84};
constexpr uint8_t kStatusRequest = 0xB3;
// Stall reasons of the grab interface.
constexpr uint32_t kStallGeneric = 1;
constexpr uint32_t kStallFifoOverflow = 3;
constexpr uint32_t kStallVsyncTimeout = 4;
constexpr uint32_t kStallTriggerTimeout = 6;
constexpr uint32_t kStallInvalidImage = 8;
constexpr uint32_t kStallDeserializer = 9;
// The generic transfer error that names a failed deserializer lock.
constexpr uint32_t kErrorDeserializerLock = 17;
constexpr uint32_t kMaxLockTriggers = 10;
// Status registers.
constexpr uint32_t kStatusStall = 5;
constexpr uint32_t kStatusLocks = 7;
// A word index within the block from readStatusBlock; the six-word QKV block is too short for it,
// so statusWord yields 0 there.
constexpr uint32_t kStatusFrameCounter = 31;

void setBits(uint16_t* word, uint16_t bits, bool on)
{
    // A null word is ignored, so callers can pass controlWord() or a locator result unchecked when
    // no design is loaded.
    if (word)
        *word = on ? uint16_t(*word | bits) : uint16_t(*word & ~bits);
}

uint16_t statusWord(const KuDataBuffer<unsigned char>& block, uint32_t n)
{
    // Word n occupies bytes 2n and 2n+1, low byte first; a block too short for it reads as 0
    // instead of being overrun.
    if (block.getLength() < 2 * n + 2)
        return 0;
    return uint16_t(block[2 * n] | block[2 * n + 1] << 8);
}

KuLogStream debugLog()
{
    return kuLogD.channel(kDebugChannel);
}

} // namespace

// ---- registers

uint8_t KusbFpgaCameraFX2::blockByte(const uint16_t* block, uint32_t n)
{
    // Byte n of a word array, with the low byte of each word first: n = 3 is the high byte of word
    // 1; a null block reads 0.
    return block ? uint8_t(block[n / 2] >> (8 * (n % 2))) : 0;
}

void KusbFpgaCameraFX2::setBlockByte(uint16_t* block, uint32_t n, uint8_t value)
{
    if (!block)
        return;
    uint16_t& word = block[n / 2];
    word = n % 2 ? uint16_t((word & 0x00FF) | value << 8) : uint16_t((word & 0xFF00) | value);
}

uint16_t* KusbFpgaCameraFX2::controlWord(uint32_t n)
{
    // Points into the design's register image; changes reach the FPGA only through
    // writeDesignRegisters.
    return m_design ? m_design->controlRegisters() + n : nullptr;
}

uint16_t* KusbFpgaCameraFX2::triggerStrobeBlock()
{
    return m_design ? m_design->locatorG() : nullptr;
}

uint16_t* KusbFpgaCameraFX2::portBlock(uint32_t portIndex)
{
    return m_design ? m_design->mappedPortControl(portIndex) : nullptr;
}

uint16_t* KusbFpgaCameraFX2::markerRecord(uint32_t portIndex)
{
    uint16_t* first = m_design ? m_design->locatorI() : nullptr;
    return first ? first + 38 * portIndex : nullptr;
}

KuDataBuffer<unsigned char> KusbFpgaCameraFX2::readFpgaRegisters(uint32_t first, uint32_t count)
{
    // Register first sits at byte offset 2 x first; the chunk is zero-filled and sized for count
    // 16-bit registers.
    KuMemChunk chunk(KuDataBuffer<unsigned char>(count * 2, static_cast<unsigned char>(0)), first * 2);
    m_fpga.getControlRegsInterface().read(chunk).checkPending();
    return chunk;
}

uint16_t KusbFpgaCameraFX2::readFpgaRegister16(uint32_t index)
{
    return statusWord(readFpgaRegisters(index, 1), 0);
}

KuDataBuffer<unsigned char> KusbFpgaCameraFX2::readStatusBlock()
{
    // Each kind has its own status block length in registers; any other kind gets an empty buffer,
    // which every statusWord call reads as 0.
    switch (m_cameraKind) {
    case KIND_GQX:
        return readFpgaRegisters(0, 46);
    case KIND_YDK:
        return readFpgaRegisters(0, 56);
    case KIND_QKV:
        return readFpgaRegisters(0, 6);
    default:
        return KuDataBuffer<unsigned char>();
    }
}

KhwTransfer KusbFpgaCameraFX2::writeDesignRegisters()
{
    // no design loaded: nothing to write
    return m_design ? m_design->writeControlRegs() : KhwTransfer();
}

KhwBaseMemory& KusbFpgaCameraFX2::getFpgaRamInterface()
{
    return m_fpga.getRamInterface();
}

// ---- grab interface

uint32_t KusbFpgaCameraFX2::getPipelineOfPort(const uint32_t& portId)
{
    // Only product 0xFC00 has two pipelines; every other product uses pipeline 0.
    if (getDeviceKey().getProductId() != 0xFC00)
        return 0;
    // Signed arithmetic keeps port 0 at pipeline 0, since (-1)/2 truncates to 0; ports 1 and 2
    // give 0, and ports 3 and 4 give 1.
    return uint32_t((int64_t(portId) - 1) / 2);
}

KhwTransfer KusbFpgaCameraFX2::softTrigger()
{
    uint16_t* block = triggerStrobeBlock();
    if (!block)
        return KhwTransfer();
    debugLog() << "softtrigger sent" << KuLogStream::endLine;
    // Bit 13 of the block's first word is toggled, not set, so each call flips it; the whole
    // register image is then written.
    setBlockByte(block, 1, uint8_t(blockByte(block, 1) ^ 0x20));
    return writeDesignRegisters();
}

void KusbFpgaCameraFX2::cameraReset()
{
    debugLog() << "*** cameraReset" << KuLogStream::endLine;
    try {
        m_device.getUsbInterface().vendorRequestIn(kStatusRequest, 0, 0, 4);
    } catch (const KxBase&) {
        // the answer is not needed; a firmware without the request refuses it
    }
    // Bit 0 of control word 5 is pulsed high then low; both writes are collected in one transfer
    // and checked together after the second is queued.
    if (uint16_t* word = controlWord(5)) {
        KhwTransfer writes;
        setBits(word, 0x0001, true);
        writes += writeDesignRegisters();
        setBits(word, 0x0001, false);
        writes += writeDesignRegisters();
        writes.checkPending();
    }
    debugLog() << "*** cameraReset read" << KuLogStream::endLine;
    readFpgaRegister16(0);
    debugLog() << "*** cameraReset read done" << KuLogStream::endLine;
}

void KusbFpgaCameraFX2::resetFrameCounter()
{
    debugLog() << "reset HW framecounter" << KuLogStream::endLine;
    if (uint16_t* word = controlWord(1)) {
        setBits(word, 0x8000, true);
        writeDesignRegisters().checkPending();
        setBits(word, 0x8000, false);
        writeDesignRegisters().checkPending();
    }
    // With no counter, or the 0xFFFFFFFF sentinel left by an earlier reset, last + 1 wraps to 0 in
    // 32 bits and the base stays the same; a last value of 41 advances it by 42.
    const uint32_t last = m_lastFrameCounter.empty() ? 0xFFFFFFFFu : m_lastFrameCounter[0];
    m_frameCounterBase += last + 1;
    std::fill(m_lastFrameCounter.begin(), m_lastFrameCounter.end(), 0xFFFFFFFFu);
}

bool KusbFpgaCameraFX2::deserializersLocked(uint16_t status5)
{
    // On 0xFC00 the status word passed in is ignored and the lock register is read; every mask bit
    // must be set, so mask 0x3 with a register value of 0x1 is unlocked.
    if (getDeviceKey().getProductId() == 0xFC00)
        return (readFpgaRegister16(kStatusLocks) & m_lockedDeserializerMask) == m_lockedDeserializerMask;
    return (status5 & 0x20) == 0;
}

float KusbFpgaCameraFX2::firstFoundFrameRate() const
{
    // An unusable port index, a missing sensor or an invalid property gives 0, which frameSleepMs
    // turns into no sleep.
    if (m_firstFoundPort < 0 || size_t(m_firstFoundPort) >= m_ports.size() || !m_ports[m_firstFoundPort].sensor)
        return 0.0f;
    const KuPropertyReference rate =
        m_ports[m_firstFoundPort].sensor->getPropertyReference(uint32_t(PROPID_CAM_FRAMERATE_F));
    return rate.isValid() ? rate.get<float>() : 0.0f;
}

KhwTransfer KusbFpgaCameraFX2::forEachFoundSensor(const std::function<KhwTransfer(KhwCamSensorInterface&)>& action)
{
    KhwTransfer result;
    // A port counts only when its m_portFound entry exists and is set; the transfers of all
    // actions are merged into one.
    for (size_t i = 0; i < m_ports.size(); ++i)
        if (i < m_portFound.size() && m_portFound[i] && m_ports[i].sensor)
            result += action(*m_ports[i].sensor);
    return result;
}

KhwTransfer KusbFpgaCameraFX2::cameraPrepareRead(uint32_t stallReason, uint32_t flags)
{
    KhwTransfer result;
    // The low 16 bits of flags go to control word 6; bits 16 and 17 choose short transfers for the
    // two endpoints below.
    if (uint16_t* word = controlWord(6))
        *word = uint16_t(flags);
    // Illumination follows the grab only on a normal start (stall reason 0), matching
    // grabTerminate, which zeroes word 4 only on a normal stop.
    if (m_illuminationFollowsGrab && stallReason == 0) {
        if (uint16_t* word = controlWord(4))
            *word = m_illuminationLevel;
        result += writeDesignRegisters();
    }
    for (uint32_t p = 0; p < getPipelineCount() && p < 2; ++p)
        m_device.getUsbInterface().setShortTransfersOk(kImageEndpoints[p], (flags >> (16 + p)) & 1);
    // Fixed marker tracking clears bits 0 and 1 of word 5 in each marker record; grabTerminate
    // sets bit 1 again on a normal stop.
    if (m_cameraKind == KIND_WQZ && raw(m_fpgaDesignProperty) == DESIGN_FIXED_MARKER_TRACKING)
        for (uint32_t i = 0; i < m_ports.size(); ++i)
            if (uint16_t* record = markerRecord(i))
                setBits(record + 5, 0x0003, false);
    result += writeDesignRegisters();

    // 0xFC00 gets a soft trigger on every prepare; other products enable sensor readout only when
    // not recovering from a stall.
    if (getDeviceKey().getProductId() == 0xFC00) {
        softTrigger();
    } else if (stallReason == 0) {
        forEachFoundSensor([](KhwCamSensorInterface& sensor) { return sensor.setReadoutActive(true); }).checkPending();
    }

    const uint16_t status5 = readFpgaRegister16(kStatusStall);
    if (isExternalSensor()) {
        bool locked = deserializersLocked(status5);
        // For external sensors, up to kMaxLockTriggers soft triggers are sent, each followed by
        // one frame time, until lock is reported; the loop simply ends if it never is.
        for (uint32_t sent = 0; !locked && sent < kMaxLockTriggers; ++sent) {
            softTrigger();
            kuSleep(Enc::frameSleepMs(firstFoundFrameRate()));
            locked = deserializersLocked(readFpgaRegister16(kStatusStall));
        }
    }
    // The prepared flag makes the next readImageData release the camera once.
    m_readPrepared = 1;
    m_grabActive = 1;
    return result;
}

void KusbFpgaCameraFX2::releaseCamera()
{
    applyTriggerConfig();
    const bool triggered = m_externalTriggerActive || m_softTriggerActive || m_internalTriggerActive;
    // These two sensor classes get a soft trigger and one frame time before the reset is released,
    // whenever any trigger mode is active.
    if (triggered && (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V022) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9X001))) {
        softTrigger();
        kuSleep(Enc::frameSleepMs(firstFoundFrameRate()));
    }
    debugLog() << "*** release reset" << KuLogStream::endLine;
    // Clearing reset (bit 0 of word 1) and setting enable (bit 1 of word 5) undoes what
    // grabTerminate sets.
    setBits(controlWord(1), 0x0001, false);
    setBits(controlWord(5), 0x0002, true);
    writeDesignRegisters().checkPending();
    if (m_freeRunSequentialActive) {
        kuSleep(1);
        softTrigger();
    }
    // This byte changes only in the register image; readImageData writes the registers after
    // releaseCamera returns.
    if (m_cameraKind == KIND_QKV && m_design)
        setBlockByte(m_design->locatorK(), 2, 1);
}

KhwTransfer KusbFpgaCameraFX2::readImageData(uint32_t pipelineIndex, KuDataBuffer<unsigned char>& buffer)
{
    const bool release = m_readPrepared != 0;
    const bool queueModeZero = m_device.getUsbInterface().getQueueMode() == 0;
    // The flag is cleared first, so later reads of the same grab submit only the pipe read.
    if (release) {
        m_readPrepared = 0;
        releaseCamera();
        // In queue mode 0 the registers are written before the image read is submitted; in any
        // other mode, only after pipeInSplit returns.
        if (queueModeZero)
            writeDesignRegisters().checkPending();
    }
    KhwTransfer result = m_device.getUsbInterface().pipeInSplit(kImageEndpoints[pipelineIndex & 1], buffer, 0);
    if (release && !queueModeZero)
        writeDesignRegisters().checkPending();
    return result;
}

KhwTransfer KusbFpgaCameraFX2::grabTerminate(uint32_t stallReason)
{
    m_grabActive = 0;
    if (raw(m_fpgaDesignProperty) == DESIGN_UNPROGRAMMED || !m_design)
        return KhwTransfer();
    KhwTransfer result;
    setBits(controlWord(1), 0x0001, true);
    setBits(controlWord(5), 0x0002, false);
    debugLog() << "*** reset set, camera disabled" << KuLogStream::endLine;
    if (m_cameraKind == KIND_QKV)
        setBlockByte(m_design->locatorK(), 2, 0);
    result += writeDesignRegisters();

    readFpgaRegister16(0);
    const bool fc00 = getDeviceKey().getProductId() == 0xFC00;
    win32().resetPipe(kImageEndpoints[0]);
    if (fc00)
        win32().resetPipe(kImageEndpoints[1]);
    if (!fc00 && stallReason == 0)
        forEachFoundSensor([](KhwCamSensorInterface& sensor) { return sensor.setReadoutActive(false); }).checkPending();

    const auto resetAndReinit = [this] {
        cameraReset();
        return forEachFoundSensor([](KhwCamSensorInterface& sensor) { return sensor.reinit(); });
    };
    const uint32_t design = uint32_t(raw(m_fpgaDesignProperty));
    bool illuminationStep = true;
    if (m_cameraKind == KIND_WQZ && design == DESIGN_FIXED_MARKER_TRACKING) {
        if (stallReason == 0) {
            for (uint32_t i = 0; i < m_ports.size(); ++i)
                if (uint16_t* record = markerRecord(i))
                    setBits(record + 5, 0x0002, true);
        } else {
            illuminationStep = false;
        }
    } else if (m_cameraKind == KIND_WQZ && design == DESIGN_BLOB_MARKER_TRACKING) {
        if (m_design->locatorJ())
            setBits(m_design->locatorJ() + 1, 0x0002, true);
    } else if (m_cameraKind == KIND_GQX || m_cameraKind == KIND_YDK) {
        switch (stallReason) {
        case 0:
            resetFrameCounter();
            break;
        case kStallFifoOverflow:
            // The hardware frame counter is added to the base before resetDesign runs; statusWord
            // gives 0 if the block is too short for register 31.
            m_frameCounterBase += statusWord(readStatusBlock(), kStatusFrameCounter);
            m_fpga.resetDesign();
            resetAndReinit().checkPending();
            break;
        case kStallVsyncTimeout:
            if (isPort0Class(khw::CAM_SENSOR_CLASS_MT9V403) || isPort0Class(khw::CAM_SENSOR_CLASS_MT9X001))
                resetAndReinit().checkPending();
            break;
        case kStallInvalidImage:
        case kStallDeserializer:
            // Sensor class SAA7111A is left alone for these two reasons; the reinit transfer is
            // added to the returned result instead of being checked here.
            if (!isPort0Class(khw::CAM_SENSOR_CLASS_SAA7111A))
                result += resetAndReinit();
            break;
        default:
            break;
        }
    }
    // Word 4 is zeroed only on a normal stop of a grab whose illumination followed it.
    if (illuminationStep && stallReason == 0 && m_illuminationFollowsGrab)
        if (uint16_t* word = controlWord(4))
            *word = 0;
    result += writeDesignRegisters();
    return result;
}

uint32_t KusbFpgaCameraFX2::getStallReason(const KxIoError& error)
{
    if (error.getTransferInfo().errorCode == kErrorDeserializerLock)
        return kStallDeserializer;
    if (m_cameraKind == KIND_GQX || m_cameraKind == KIND_QKV) {
        const uint16_t status5 = statusWord(readStatusBlock(), kStatusStall);
        // Each later test overwrites the reason, so the lowest set bit wins: status 0x0A (bits 3
        // and 1) gives kStallVsyncTimeout, and bit 0 beats all others.
        uint32_t reason = kStallGeneric;
        if (status5 & 0x20)
            reason = kStallDeserializer;
        if (status5 & 0x08)
            reason = kStallInvalidImage;
        if (status5 & 0x04)
            reason = kStallTriggerTimeout;
        if (status5 & 0x02)
            reason = kStallVsyncTimeout;
        if (status5 & 0x01)
            reason = kStallFifoOverflow;
        return reason;
    }
    if (m_cameraKind == KIND_YDK) {
        const KuDataBuffer<unsigned char> status = readStatusBlock();
        const uint16_t status5 = statusWord(status, kStatusStall);
        uint32_t reason = kStallGeneric;
        // The same overwrite order, by nibbles: 0x1010 first gives trigger timeout, then its
        // 0x00F0 nibble replaces that with vsync timeout, or with deserializer when unlocked.
        if (status5 & 0x0F00)
            reason = kStallInvalidImage;
        if (status5 & 0x1000)
            reason = kStallTriggerTimeout;
        if (status5 & 0x00F0)
            reason = deserializersLocked(status5) ? kStallVsyncTimeout : kStallDeserializer;
        if (status5 & 0x000F)
            reason = kStallFifoOverflow;
        const uint32_t both = uint32_t(status5) | uint32_t(statusWord(status, kStatusStall + 1)) << 16;
        debugLog() << "stall_reason: " << both << KuLogStream::endLine;
        return reason;
    }
    return kStallGeneric;
}

KuBaseAllocator* KusbFpgaCameraFX2::getBufferAllocator()
{
    return m_device.getUsbInterface().getAllocator();
}
