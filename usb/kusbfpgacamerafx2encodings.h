#pragma once
// KusbFpgaCameraFX2Encodings: how the FPGA camera turns settings into register values, and the
// byte layout of its old-style configuration record. One place for every conversion, so the
// camera, the tests, the simulation and the fuzzer agree on them.
//
// Times reach the FPGA in ticks of its clock: f is the FPGA clock in MHz as the clock synthesiser
// really produces it; one tick unit is 384 / (1000 f) ms.
//   ticks(t ms)            = trunc(t x f x 2.6041667 + 0.5)      (2.6041667 = 1000 / 384)
//   trigger-timeout word   = trunc(t x f x 0.0012715658)          (units of 2048 ticks)
//   vsync-timeout word     = trunc(f x 0.08138021 x max(r, 1)) + 54 (0.08138021 = 1 / 12.288)
// Register words keep the low 16 bits of the truncated value (saturated to 32 bits first).
//
// Old-style record (29 bytes, little-endian), kept by the three-port camera in its file "OLD":
//   0  "WQZ1"    4  29 (record length)    5..7 not written (zero in a new record)
//   8  illumination level u16 (intensity x 65535)    10  master exposure time, float ms
//   14 + 5i  port i: reset level, red gain, green gain, blue gain, pixel bias (one byte each)

#include "foundation/transfers/khwtransfer.h"
#include "foundation/memory/kudatabuffer.h"

#include <array>
#include <cstdint>

class KhwBaseMemory;

struct KusbFpgaCameraFX2Encodings
{
    // ---- register values
    // trunc(t x f x 2.6041667 + 0.5), low 16 bits.
    static uint16_t ticks(double milliseconds, double fpgaMHz);
    // trunc(t x f x 0.0012715658), low 16 bits.
    static uint16_t triggerTimeoutWord(double milliseconds, double fpgaMHz);
    // trunc(f x 0.08138021 x r) + 54 with r at least 1.0, low 16 bits.
    static uint16_t vsyncTimeoutWord(double recommendation, double fpgaMHz);
    // intensity x 65535 truncated toward zero; outside 0..1 saturates to 0 or 65535.
    static uint16_t illuminationLevel(double intensity);
    // level / 65535 limited to 0.0 .. 1.0.
    static double illuminationIntensity(uint16_t level);
    // round((MHz - 24.576) x 1000), halves away from zero.
    static int referenceFrequencyAdjust(double megahertz);
    // round(value / step) x step, halves away from zero; the value itself for a step <= 0.
    static double roundToStep(double value, double step);

    // The strobe phase of free-running: the delay less the late time (exposure to vsync, trigger
    // to exposure), moved forward by whole frame periods while negative. n is the count of
    // periods, at most kMaxStrobeFrameOffset (clamped tells that more were needed). Without a
    // usable period (not finite or <= 0) nothing is moved and a negative delay becomes 0.
    struct tStrobePhase
    {
        double delayMs = 0.0;
        uint32_t frameOffset = 0;
        bool clamped = false;
        bool periodUsable = true;
    };
    static constexpr uint32_t kMaxStrobeFrameOffset = 3;
    static tStrobePhase strobePhase(double delayMs, double lateMs, double periodMs);
    // The frame offset n into bits 7-8 of a port word, the other bits kept.
    static uint16_t withStrobeFrameOffset(uint16_t portWord, uint32_t frameOffset)
    {
        return uint16_t((portWord & 0xFE7F) | ((frameOffset & 3) << 7));
    }

    // One frame time in whole milliseconds for sleeps: 1000 / rate truncated; a rate <= 0 or not
    // finite gives 0, and no sleep is longer than kMaxFrameSleepMs.
    static constexpr uint32_t kMaxFrameSleepMs = 1000;
    static uint32_t frameSleepMs(double framesPerSecond);

    // ---- old-style record
    struct tOldStylePort
    {
        uint8_t resetLevel = 0;
        uint8_t gainRed = 0;
        uint8_t gainGreen = 0;
        uint8_t gainBlue = 0;
        uint8_t pixelBias = 0;
        bool operator==(const tOldStylePort&) const = default;
    };
    struct tOldStyleRecord
    {
        uint16_t illuminationLevel = 0;
        float exposureMs = 0.0f;
        std::array<tOldStylePort, 3> ports{};
        bool operator==(const tOldStyleRecord&) const = default;
    };
    static constexpr uint32_t kOldStyleRecordSize = 29;
    static constexpr char kOldStyleTag[5] = "WQZ1";
    // The 29 bytes of the record; bytes 5 to 7 are 0.
    static KuDataBuffer<unsigned char> encodeOldStyleRecord(const tOldStyleRecord& record);
    // Reads the fields of a record; false (record unchanged) when the bytes are fewer than 29 or
    // do not begin with "WQZ1".
    static bool decodeOldStyleRecord(const KuDataBuffer<unsigned char>& bytes, tOldStyleRecord& record);
    // The record of configuration n in a configuration memory ("OLD"): a missing n falls back to
    // configuration 0, a missing 0 to the new record (every field 0). False when the stored
    // bytes cannot be read as a record.
    static bool readOldStyleRecord(KhwBaseMemory& memory, uint32_t n, tOldStyleRecord& record);
    // Stores the record as configuration n of that memory; the transfer holds every write.
    static KhwTransfer storeOldStyleRecord(KhwBaseMemory& memory, uint32_t n, const tOldStyleRecord& record);
};
