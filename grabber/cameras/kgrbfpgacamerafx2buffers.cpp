// Finished I/O buffers of an FPGA camera into images: every check runs before anything of the
// grabber's or the camera's state changes, so a refused buffer costs its own image only.
#include "grabber/cameras/kgrbfpgacamerafx2.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"

#include <cstdio>
#include <string>

namespace {

// Any one of these LUT modifiers makes the image carry its port's correction LUT buffer; without
// them it carries the empty buffer.
constexpr uint32_t kModifierLut = kip::LUT_CORRECTION_1CHANNEL_8_TO_8 | kip::LUT_CORRECTION_4CHANNEL_8_TO_8 |
                                   kip::LUT_CORRECTION_1CHANNEL_10_TO_16 | kip::LUT_CORRECTION_4CHANNEL_10_TO_16;
// Footer flag bits that only raise warnings, for an external trigger outside synchronized-ports
// mode.
constexpr uint32_t kFlagOled60Hz = 0x10;
constexpr uint32_t kFlagOledSync = 0x20;

// Footer and run-length words are little-endian, read byte by byte whatever the host's byte order.
uint16_t readU16(const unsigned char* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t readU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Yields the first transfer's info, or a default one when the buffer has no transfer or no info,
// so refusing always has something to attach.
KhwSingleTransferInfo transferInfo(const KgrbPipeline::IoBuffer& buffer)
{
    const auto& transfers = buffer.transfer.getTransfers();
    if (transfers.empty() || !transfers.front().getInfo())
        return KhwSingleTransferInfo();
    return *transfers.front().getInfo();
}

// Every refusal throws KxGrbInvalidImage with the buffer's transfer info and never returns.
[[noreturn]] void refuse(const KgrbPipeline::IoBuffer& buffer, const char* what)
{
    throw KxGrbInvalidImage(std::string("KgrbFpgaCameraFX2::createImageFromBuffer: ") + what, transferInfo(buffer));
}

} // namespace

void KgrbFpgaCameraFX2::createImageFromBuffer(KgrbImage& image, KgrbPipeline::IoBuffer& buffer, uint32_t byteCount,
                                              KgrbPipeline& pipeline)
{
    const KipImageFormat& format = pipeline.m_currentFormat;
    const uint32_t extra = pipeline.m_extraSize;
    // The one checked range every read below stays in.
    if (byteCount > buffer.data.getLength())
        refuse(buffer, "byte count beyond the buffer");
    const unsigned char* const data = buffer.data.getConstPtr();

    // Run-length tail: the end token after the data, an optional filler, one word per chunk of a
    // full read that carried nothing.
    uint32_t tail = 0;
    if (format.getModifier() & kip::RUN_LENGTH_ENCODED) {
        const uint64_t chunk = m_link.getMaxTransferSize();
        if (chunk == 0)
            refuse(buffer, "no transfer size for run-length data");
        // With a chunk of 4096 bytes and image plus extra of 10000, a full read is 3 chunks; 5000
        // received bytes count as 5000/4096+1 = 2 chunks, so the tail is 2*(3-2)+2 = 4 bytes and
        // the end token is read 4 bytes before the end, or 6 when a filler word sits there.
        const uint64_t chunks = (uint64_t(pipeline.m_imageSize) + extra + chunk - 1) / chunk;
        const uint64_t received = byteCount / chunk + 1;
        if (received > chunks)
            refuse(buffer, "more run-length chunks than a full read");
        uint64_t t = 2 * (chunks - received) + 2;
        if (t > byteCount)
            refuse(buffer, "run-length tail beyond the data");
        uint16_t word = readU16(data + (byteCount - t));
        if (word == RLE_FILLER) {
            t += 2;
            if (t > byteCount)
                refuse(buffer, "run-length tail beyond the data");
            word = readU16(data + (byteCount - t));
        }
        if (word != RLE_END_TOKEN) {
            kuLogI << "token not found" << KuLogStream::endLine;
            refuse(buffer, "Did not find data finished token in RLE mode");
        }
        tail = uint32_t(t);
    }
    if (uint64_t(extra) + tail > byteCount)
        refuse(buffer, "buffer shorter than its extra data");
    // Image bytes are what is left after the extra data and the run-length tail.
    const uint32_t imageBytes = byteCount - extra - tail;
    // A read that ended short leaves plain pixel data without its last rows.
    if (!(format.getModifier() & kip::RUN_LENGTH_ENCODED) && format.getHeight() > 0 && format.getLineBytes() > 0 &&
        uint64_t(format.getHeight() - 1) * pipeline.m_lineSize + format.getLineBytes() > imageBytes)
        refuse(buffer, "image data shorter than its format");

    int64_t timestamp = buffer.transfer.getFinishedTime();
    const uint32_t kind = m_link.getCameraKind();
    const bool footerCamera = kind == 10 || kind == 11;
    uint32_t portIndex = m_currentPortIndex;
    // Cameras without footers update every port's frame counter with the finish time, restart the
    // rotation after failed transfers, and take the port from the rotation.
    if (!footerCamera) {
        for (uint32_t i = 0; i < getSensorPortCount(); ++i)
            updateFrameCounter(i, uint64_t(timestamp), buffer.failureCount);
        if (buffer.failureCount)
            resetPortRotation();
        portIndex = m_currentPortIndex;
    } else {
        if (extra < FOOTER_SIZE)
            refuse(buffer, "extra data shorter than the footer");
        const unsigned char* footer = data + imageBytes;
        uint8_t s0 = 0;
        uint8_t s1 = 0;
        // Two running 8-bit sums over footer bytes 0 to 13 must equal the little-endian word at
        // byte 14, the first sum in the low byte.
        for (uint32_t i = 0; i < 14; ++i) {
            s0 = uint8_t(s0 + footer[i]);
            s1 = uint8_t(s1 + s0);
        }
        if (readU16(footer + 14) != uint16_t(s0 | s1 << 8)) {
            char text[16 * 3 + 1];
            for (uint32_t i = 0; i < FOOTER_SIZE; ++i)
                std::snprintf(text + 3 * i, 4, i + 1 < FOOTER_SIZE ? "%02x " : "%02x", footer[i]);
            kuLogI << "Footer checksum error: (" << text << ")" << KuLogStream::endLine;
            refuse(buffer, "Footer checksum error");
        }
        const uint32_t ticksLow = readU32(footer);
        const uint32_t ticksHigh = readU32(footer + 4);
        const uint32_t frameCounter = readU32(footer + 8);
        const uint16_t flags = readU16(footer + 12);
        // Bits 2 and 3 of the flags name the port, giving port IDs 1 to 4.
        const uint32_t portId = ((flags >> 2) & 3u) + 1;
        const int32_t index = getSensorIndexOfPortId(portId);
        std::vector<uint32_t>& last = m_link.getLastFrameCounters();
        if (index < 0 || uint32_t(index) >= getSensorPortCount() || uint32_t(index) >= last.size())
            refuse(buffer, "footer names a sensor port the camera does not have");

        // Every check passed: from here the buffer becomes an image.
        if (!m_link.isSynchronizedPortsMode() && getGrabMode() == PROPID_GRAB_MODE_TRIGGERED_EXT) {
            if (flags & kFlagOled60Hz)
                kuLogW << "YXU specific check failed: OLEDs not running with 60Hz" << KuLogStream::endLine;
            if (flags & kFlagOledSync)
                kuLogW << "YXU specific check failed: OLEDs not running synchonuosly" << KuLogStream::endLine;
        }
        portIndex = uint32_t(index);
        m_currentPortIndex = portIndex;
        KgrbSensorData& port = getSensorData(portIndex);
        // The skip count uses unsigned wrap: a counter of 100 after 97 gives 2 skipped frames.
        port.m_framesSkipped = frameCounter - last[portIndex] - 1;
        last[portIndex] = frameCounter;
        port.m_frameCount = m_link.getFrameCounterBase() + frameCounter;

        if (m_timeBasePending) {
            // The first footer after a start settles the high word of the base: the counter ran
            // at most once past a 2^32 boundary since the base's low word was read.
            uint32_t high = ticksHigh;
            // A low word below the base's low word means the counter passed a 2^32 boundary since
            // start read the base: base low 0xFFFFFF00, footer low 0x100 and high 5 give a base
            // high word of 4.
            if (ticksLow < uint32_t(m_fpgaTimeBase))
                --high;
            m_fpgaTimeBase = uint64_t(high) << 32 | (m_fpgaTimeBase & 0xFFFFFFFFu);
            m_timeBasePending = false;
        }
        if (m_fpgaTickFrequency > 0) {
            // Ticks since the base are scaled by the host performance frequency over the FPGA tick
            // rate and added to the host time taken at start.
            const int64_t ticks = int64_t((uint64_t(ticksHigh) << 32 | ticksLow) - m_fpgaTimeBase);
            const double ratio = double(kuPerformanceFrequency()) / double(m_fpgaTickFrequency);
            timestamp = m_hostTimeBase + int64_t(double(ticks) * ratio);
        }
    }

    const uint32_t footerBytes = footerCamera ? FOOTER_SIZE : 0;
    // The image's extra buffer starts after the footer and leaves it out.
    const uint32_t extraBytes = extra - footerBytes;
    const KgrbSensorData& port = getSensorData(portIndex);
    KgrbImageInfo info;
    info.timestamp = uint64_t(timestamp);
    info.frameCounter = port.m_frameCount;
    info.framesSkipped = port.m_framesSkipped;
    info.sensorPortIndex = portIndex;
    info.sensorPortId = getSensorPortInfo(portIndex);
    // Both paths advance the rotation once per image; for footer cameras it moves on from the port
    // the footer named.
    advancePortRotation();

    const KgrbImage::Buffer& lut = (format.getModifier() & kModifierLut)
                                       ? getSensorData(portIndex).getCorrectionLut().getLutBuffer()
                                       : m_emptyBuffer;
    image = KgrbImage(format, pipeline.m_lineSize, buffer.data.getModifyingRange(0, imageBytes), lut,
                      extraBytes ? buffer.data.getModifyingRange(imageBytes + footerBytes, extraBytes) : m_emptyBuffer, info);
}

// Picks the first enabled port, or port 0 when none is enabled.
void KgrbFpgaCameraFX2::resetPortRotation()
{
    m_currentPortIndex = 0;
    for (uint32_t i = 0; i < getSensorPortCount(); ++i)
        if (isPortEnabled(i)) {
            m_currentPortIndex = i;
            return;
        }
}

// Moves to the next enabled port after the current one and wraps to the first enabled port past
// the end.
void KgrbFpgaCameraFX2::advancePortRotation()
{
    for (uint32_t i = m_currentPortIndex + 1; i < getSensorPortCount(); ++i)
        if (isPortEnabled(i)) {
            m_currentPortIndex = i;
            return;
        }
    resetPortRotation();
}

void KgrbFpgaCameraFX2::resetFrameCounters()
{
    // Camera kind 9 uses the base's reset; other kinds choose the base so that base plus the last
    // counter of port 0 is 0xFFFFFFFF, and a base of 0 when there are no counters.
    if (m_link.getCameraKind() == 9) {
        KgrbBase::resetFrameCounters();
        return;
    }
    const std::vector<uint32_t>& last = m_link.getLastFrameCounters();
    m_link.setFrameCounterBase(0xFFFFFFFFu - (last.empty() ? 0xFFFFFFFFu : last[0]));
}

// Only the low word of the FPGA time is known here; the pending flag lets the first footer after
// start fill in the high word.
void KgrbFpgaCameraFX2::takeTimeBase(uint32_t fpgaTicksLow, int64_t hostTicks, int64_t tickFrequency)
{
    m_fpgaTimeBase = fpgaTicksLow;
    m_hostTimeBase = hostTicks;
    m_fpgaTickFrequency = tickFrequency;
    m_timeBasePending = true;
}
