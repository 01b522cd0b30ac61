/*
 * Turns camera settings into the 16-bit words the FPGA registers take, and back, and packs and
 * unpacks the 29-byte old-style configuration record. The register helpers are separate functions
 * that depend only on their arguments; the time helpers scale milliseconds by the FPGA clock in
 * MHz. The record is written and read byte by byte, low byte first, so its layout does not depend
 * on the host. readOldStyleRecord and storeOldStyleRecord wrap the encoder and decoder around a
 * KhwConfigMemParser on a configuration memory.
 */
#include "usb/kusbfpgacamerafx2encodings.h"

#include "foundation/core/kutruncate.h"
#include "hardware/khwconfigmemparser.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

constexpr double kTicksPerMsMHz = 2.6041667;      // 1000 / 384
constexpr double kTimeoutUnitsPerMsMHz = 0.0012715658; // 2.6041667 / 2048
constexpr double kVsyncUnitsPerMHz = 0.08138021;   // 1 / 12.288
constexpr uint16_t kVsyncWordBase = 54;

double roundHalfAway(double v)
{
    return std::round(v); // std::round rounds halves away from zero
}

} // namespace

uint16_t KusbFpgaCameraFX2Encodings::ticks(double milliseconds, double fpgaMHz)
{
    // The added 0.5 makes the truncation round to nearest: 10 ms at 48 MHz gives 1250.00002 + 0.5,
    // kept as 1250.
    return kuLowU16(milliseconds * fpgaMHz * kTicksPerMsMHz + 0.5);
}

uint16_t KusbFpgaCameraFX2Encodings::triggerTimeoutWord(double milliseconds, double fpgaMHz)
{
    return kuLowU16(milliseconds * fpgaMHz * kTimeoutUnitsPerMsMHz);
}

uint16_t KusbFpgaCameraFX2Encodings::vsyncTimeoutWord(double recommendation, double fpgaMHz)
{
    // NaN fails every comparison, so it is tested separately and, like any value below 1, replaced
    // by 1; at 48 MHz, r = 1 gives 3.906, kept as 3, plus 54 = 57.
    const double r = recommendation < 1.0 || std::isnan(recommendation) ? 1.0 : recommendation;
    return uint16_t(kuLowU16(fpgaMHz * kVsyncUnitsPerMHz * r) + kVsyncWordBase);
}

uint16_t KusbFpgaCameraFX2Encodings::illuminationLevel(double intensity)
{
    // Truncation, not rounding: 0.5 gives 32767.5, so 32767; the clamp maps negatives to 0 and
    // intensities above 1 to 65535.
    return uint16_t(std::clamp(kuTruncI32(intensity * 65535.0), 0, 65535));
}

double KusbFpgaCameraFX2Encodings::illuminationIntensity(uint16_t level)
{
    // The factor is slightly above 1/65535, so level 65535 lands just above 1.0 and the clamp
    // brings it back to exactly 1.0.
    return std::clamp(double(level) * 1.5259022e-5, 0.0, 1.0);
}

int KusbFpgaCameraFX2Encodings::referenceFrequencyAdjust(double megahertz)
{
    return kuTruncI32(roundHalfAway((megahertz - 24.576) * 1000.0));
}

double KusbFpgaCameraFX2Encodings::roundToStep(double value, double step)
{
    // Written as !(step > 0) so that a NaN step also returns the value unchanged; 7.3 with step
    // 0.5 gives 14.6, rounded to 15, so 7.5.
    if (!(step > 0.0))
        return value;
    return roundHalfAway(value / step) * step;
}

KusbFpgaCameraFX2Encodings::tStrobePhase KusbFpgaCameraFX2Encodings::strobePhase(double delayMs, double lateMs,
                                                                                 double periodMs)
{
    tStrobePhase result;
    double delay = delayMs - lateMs;
    result.periodUsable = std::isfinite(periodMs) && periodMs > 0.0;
    if (!result.periodUsable) {
        result.delayMs = std::max(delay, 0.0);
        return result;
    }
    uint64_t n = 0;
    if (delay < 0.0) {
        // as many whole periods as bring it to 0 or above, at once: the remainder in [0, period)
        const double periods = std::ceil(-delay / periodMs);
        // Doubles at or above about 1.8e19 do not fit a uint64_t, so they saturate instead of
        // being converted.
        n = periods >= 1.8e19 ? UINT64_MAX : uint64_t(periods);
        // fmod keeps the sign of the delay, so a negative remainder is lifted by one period: delay
        // -3 with period 4 gives n = 1 and delay 1.
        double r = std::fmod(delay, periodMs);
        if (r < 0.0)
            r += periodMs;
        // Adding 0.0 turns a -0.0 remainder, as from delay -8 with period 4, into +0.0.
        delay = r + 0.0;
    }
    result.delayMs = delay;
    result.clamped = n > kMaxStrobeFrameOffset;
    result.frameOffset = uint32_t(std::min<uint64_t>(n, kMaxStrobeFrameOffset));
    return result;
}

uint32_t KusbFpgaCameraFX2Encodings::frameSleepMs(double framesPerSecond)
{
    if (!(framesPerSecond > 0.0) || !std::isfinite(framesPerSecond))
        return 0;
    const double ms = 1000.0 / framesPerSecond;
    // 30 fps gives 33.33, truncated to 33; 0.5 fps gives 2000, capped at 1000.
    return ms >= double(kMaxFrameSleepMs) ? kMaxFrameSleepMs : uint32_t(ms);
}

KuDataBuffer<unsigned char> KusbFpgaCameraFX2Encodings::encodeOldStyleRecord(const tOldStyleRecord& record)
{
    KuDataBuffer<unsigned char> bytes(kOldStyleRecordSize, static_cast<unsigned char>(0));
    unsigned char* b = bytes.getPtr();
    for (uint32_t i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(kOldStyleTag[i]);
    b[4] = static_cast<unsigned char>(kOldStyleRecordSize);
    b[8] = static_cast<unsigned char>(record.illuminationLevel);
    b[9] = static_cast<unsigned char>(record.illuminationLevel >> 8);
    // The float's bit pattern is written low byte first, whatever the host byte order.
    const uint32_t exposure = std::bit_cast<uint32_t>(record.exposureMs);
    for (uint32_t i = 0; i < 4; ++i)
        b[10 + i] = static_cast<unsigned char>(exposure >> (8 * i));
    for (uint32_t p = 0; p < record.ports.size(); ++p) {
        const tOldStylePort& port = record.ports[p];
        // Ports start at byte 14 and lie five bytes apart, so the third ends at byte 28, the last
        // of the 29.
        unsigned char* at = b + 14 + 5 * p;
        at[0] = port.resetLevel;
        at[1] = port.gainRed;
        at[2] = port.gainGreen;
        at[3] = port.gainBlue;
        at[4] = port.pixelBias;
    }
    return bytes;
}

bool KusbFpgaCameraFX2Encodings::decodeOldStyleRecord(const KuDataBuffer<unsigned char>& bytes,
                                                      tOldStyleRecord& record)
{
    if (bytes.getLength() < kOldStyleRecordSize)
        return false;
    const unsigned char* b = bytes.getConstPtr();
    for (uint32_t i = 0; i < 4; ++i)
        if (b[i] != static_cast<unsigned char>(kOldStyleTag[i]))
            return false;
    // Fields are decoded into a local copy, so record is left untouched on any false return; bytes
    // 4 to 7 are not checked.
    tOldStyleRecord read;
    read.illuminationLevel = uint16_t(b[8] | (b[9] << 8));
    uint32_t exposure = 0;
    for (uint32_t i = 0; i < 4; ++i)
        exposure |= uint32_t(b[10 + i]) << (8 * i);
    read.exposureMs = std::bit_cast<float>(exposure);
    for (uint32_t p = 0; p < read.ports.size(); ++p) {
        const unsigned char* at = b + 14 + 5 * p;
        read.ports[p] = {at[0], at[1], at[2], at[3], at[4]};
    }
    record = read;
    return true;
}

bool KusbFpgaCameraFX2Encodings::readOldStyleRecord(KhwBaseMemory& memory, uint32_t n, tOldStyleRecord& record)
{
    KhwConfigMemParser parser(&memory, 0);
    // An encoded default record goes to the parser as the template; the chunk it returns must
    // still pass decodeOldStyleRecord.
    const KuMemChunk chunk = parser.loadConfiguration(n, encodeOldStyleRecord(tOldStyleRecord{}), true);
    return decodeOldStyleRecord(chunk, record);
}

KhwTransfer KusbFpgaCameraFX2Encodings::storeOldStyleRecord(KhwBaseMemory& memory, uint32_t n,
                                                            const tOldStyleRecord& record)
{
    KhwConfigMemParser parser(&memory, 0);
    const KuDataBuffer<unsigned char> templateRecord = encodeOldStyleRecord(tOldStyleRecord{});
    return parser.storeConfiguration(n, encodeOldStyleRecord(record), templateRecord);
}
