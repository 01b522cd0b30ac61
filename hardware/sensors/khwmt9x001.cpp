/*
 * Drives the MT9T001 and MT9M001 sensors with one class; init reads register 0x00 and, depending
 * on whether the chip is an MT9M001, chooses the factory records, ranges, window and shadows.
 * Colour gains are published as codes, while the record stores raw register values. Setting a code
 * converts it through gainCodeToFactor and gainFactorToRawGain into a raw gain, whose hook writes
 * the register and converts back through setCodeFromRaw. Timing works in pixel clocks slowed by
 * the master clock divider: updateTiming derives row length, frame rate and delays, then re-sets
 * the exposure so that setExposureTime recomputes the shutter width. Shadows of the shutter width,
 * the window and registers 0x1E and 0x20 stop unchanged values from being written again.
 */
#include "hardware/sensors/khwmt9x001.h"

#include "foundation/memory/kudatabuffer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorconfigset.h"

#include <algorithm>
#include <cstdio>

using namespace kuPropertyAttrib;
using khwprop::clipIntoRange;
using khwprop::raw;
using khwprop::rawMax;
using khwprop::rawMin;
using khwprop::setDefaultData;
using khwprop::setSingleValue;
using khwprop::setThrough;
using khwsensor::words;

namespace {

// These are the full windows init sets. Their register form equals the window shadow init primes,
// so the first window set writes nothing.
const KuRect<int> kMt9t001Window(4, 4, 2048, 1536);
const KuRect<int> kMt9m001Window(4, 4, 1280, 1024);

} // namespace

// Only four properties are published here; sensor size, ROI and gain ranges stay empty until init
// knows the chip.
KhwMT9x001::KhwMT9x001(const std::string& /*name*/)
    : tConfigObject(tConfig::serializableName(), KhwMT9x001Configs::factoryConfigMt9t001()),
      m_globalShutter(false), m_deviceType(static_cast<unsigned long>(PROPID_CAM_DEVICE_TYPE_CMOS)),
      m_pixelClock(0.0f, 12.0f, 5.0f, 48.0f, 0.1f, true, "Pixel Clock [MHz]"),
      m_readoutMode(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS), 1ul, true,
                    "Sensor Readout Mode"),
      m_divider(0, 0, 0, 7, 1, true, "Master Clock Divider"), m_rowTime(0.0f), m_framerate(0.0f),
      m_vsyncTimeout(0.0f), m_trg2exp(0.0f), m_exp2vs(0.0f), m_gainRed(0), m_gainGreen(0), m_gainBlue(0),
      m_bayerOrientation(static_cast<unsigned long>(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GRBG)),
      m_snapshotDelay(0.0f), m_skip(0), m_monochromeMode(false), m_sensorSize(KuSize<int>(0, 0)),
      m_roi(KuRect<int>(0, 0, 0, 0)), m_framerateMax(0.0f)
{
    addProperty(&m_globalShutter);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeCmos);
    addProperty(&m_pixelClock);
}

KhwMT9x001::~KhwMT9x001() = default;

khw::eCamSensor KhwMT9x001::getSensorType()
{
    return isMt9m001() ? khw::CAM_SENSOR_MT9M001 : khw::CAM_SENSOR_MT9T001;
}

unsigned long KhwMT9x001::readoutMode() const
{
    return raw(m_readoutMode);
}

bool KhwMT9x001::isMonochrome() const
{
    return raw(m_monochromeMode);
}

// ---- gain conversions ----

float KhwMT9x001::gainCodeToFactor(int code)
{
    // Three ranges: codes up to 32 step by 1/8 (32 gives 4.0), codes 33 to 48 by 1/4 (48 gives
    // 8.0), and higher codes by 1 (49 gives 9.0).
    if (code <= 32)
        return float(code) * 0.125f;
    if (code <= 48)
        return float(code - 16) * 0.25f;
    return float(code - 40);
}

int KhwMT9x001::gainFactorToCode(float g)
{
    // Inverse of gainCodeToFactor with rounding; the top range saturates at INT32_MAX instead of
    // overflowing. Example: 6.0 gives 6 x 4 + 0.5, rounded to 24, plus 16 = 40, which maps back to
    // 6.0.
    const double f = g;
    if (g <= 4.0f)
        return kuTruncI32(f * 8.0 + 0.5);
    if (g <= 8.0f)
        return kuTruncI32(f * 4.0 + 0.5) + 16;
    const int32_t whole = kuTruncI32(f + 0.5);
    return whole > INT32_MAX - 40 ? INT32_MAX : whole + 40;
}

float KhwMT9x001::rawGainToFactor(int rawGain, bool mt9m001)
{
    // Bits 0 to 5 count eighths and bit 6 doubles them. The MT9T001 further multiplies by 1 +
    // (bits 8 to 14)/8, while the MT9M001 reads values from 0x61 up as 8 plus bits 0 to 2.
    // Example: 0x60 gives 2 x 32 / 8 = 8.0 on either chip.
    const uint32_t r = uint32_t(rawGain);
    const float a = float((r >> 6 & 1u) + 1u) * float(r & 0x3Fu) * 0.125f;
    if (!mt9m001)
        return (float(r >> 8 & 0x7Fu) * 0.125f + 1.0f) * a;
    if ((r & 0xFFFFu) < 0x61u)
        return a;
    return float(r & 7u) + 8.0f;
}

int KhwMT9x001::gainFactorToRawGain(float g, bool mt9m001)
{
    // The ranges match gainCodeToFactor: eighths up to 4.0, quarters with bit 6 set up to 8.0,
    // whole steps above. Examples: 6.0 gives 24 + 0x40 = 0x58. For 10.0, the MT9M001 gets 0x62
    // (read back as 8 + 2) and the MT9T001 gets 0xA00 - 0x7A0 = 0x260, read back as (2/8 + 1) x 2
    // x 32/8 = 10.
    const double f = g;
    if (g <= 4.0f)
        return kuLowU16(f * 8.0 + 0.5);
    if (g <= 8.0f)
        return (kuLowU16(f * 4.0 + 0.5) + 0x40) & 0xFFFF;
    const uint32_t whole = kuLowU16(f + 0.5);
    if (mt9m001)
        return int((whole + 0x58u) & 0xFFFFu);
    return int(((whole << 8) - 0x7A0u) & 0xFFFFu);
}

// ---- initialisation ----

void KhwMT9x001::init(float pixelClockMHz)
{
    KhwTransfer local;
    tConfig& current = cur();
    // Only the first call (not the one inside reinit) publishes properties, sets the ranges and
    // stores the chip version read here.
    if (!m_reinitActive) {
        addProperty(&m_readoutMode);
        addProperty(&m_modeSimultaneous);
        addProperty(&m_modeSnapshotTriggered);
        addProperty(&m_modeSnapshotContinuous);
        addProperty(&m_divider);
        addProperty(&m_rowTime);
        addProperty(&m_framerate);
        addProperty(&m_vsyncTimeout);
        addProperty(&m_trg2exp);
        addProperty(&m_exp2vs);
        addProperty(&current.exposure);
        addProperty(&current.redRawGain);
        addProperty(&current.greenRawGain);
        addProperty(&current.blueRawGain);
        addProperty(&current.hblank);
        addProperty(&current.vblank);

        m_chipVersion = readRegs(0x00, 1).getConstPtr()[0];
        char line[64];
        std::snprintf(line, sizeof line, "KhwMT9x001::init chip revision 0x%x", unsigned(m_chipVersion));
        kuLogI << line << KuLogStream::endLine;

        // The MT9T001 publishes three colour gains with codes up to 168 and allows skip 0 to 2;
        // the MT9M001 branch is monochrome, publishes one gain aliasing green with codes 8 to 55
        // and allows skip 0 or 1.
        if (!isMt9m001()) {
            getrFactoryDefaults() = KhwMT9x001Configs::factoryConfigMt9t001();
            getrDefaults() = KhwMT9x001Configs::factoryConfigMt9t001();
            setSingleValue(m_monochromeMode, false);
            setSingleValue(m_sensorSize, KuSize<int>(2056, 1544));
            m_roi.setDataWithDescription("ROI", KuRect<int>(4, 4, 1280, 1024), KuRect<int>(4, 4, 2050, 1538),
                                         KuRect<int>(0, 0, 2, 2), KuRect<int>(0, 0, 2058, 1544),
                                         KuRect<int>(2, 2, 2, 2), true);
            m_gainRed.setDataWithDescription("Color Gain (Red)", 8, 32, 0, 168, 1, true);
            m_gainGreen.setDataWithDescription("Color Gain (Green)", 8, 24, 0, 168, 1, true);
            m_gainBlue.setDataWithDescription("Color Gain (Blue)", 8, 30, 0, 168, 1, true);
            m_skip.setDataWithDescription("Number of pixels/lines to skip per pixel/line read-out", 0, 0, 0, 2, 1,
                                          true);
            addProperty(&m_gainRed);
            addProperty(&m_gainGreen);
            addProperty(&m_gainBlue);
            addProperty(&m_bayerOrientation);
        } else {
            getrFactoryDefaults() = KhwMT9x001Configs::factoryConfigMt9m001();
            getrDefaults() = KhwMT9x001Configs::factoryConfigMt9m001();
            setSingleValue(m_monochromeMode, true);
            setSingleValue(m_sensorSize, KuSize<int>(1288, 1032));
            m_roi.setDataWithDescription("ROI", KuRect<int>(4, 4, 1280, 1024), KuRect<int>(4, 4, 1280, 1024),
                                         KuRect<int>(0, 0, 2, 1), KuRect<int>(0, 0, 1290, 1032),
                                         KuRect<int>(2, 2, 2, 1), true);
            m_gainRed.setDataWithDescription("Color Gain (Red)", 8, 32, 8, 55, 1, true);
            m_gainGreen.setDataWithDescription("Color Gain (Green)", 8, 32, 8, 55, 1, true);
            m_gainBlue.setDataWithDescription("Color Gain (Blue)", 8, 32, 8, 55, 1, true);
            m_skip.setDataWithDescription("Number of pixels/lines to skip per pixel/line read-out", 0, 0, 0, 1, 1,
                                          true);
            m_monochromeGain.init(KuPropertyReference(&m_gainGreen), "Monochrome Gain");
            addProperty(&m_monochromeGain);
        }
        addProperty(&m_snapshotDelay);
        addProperty(&m_skip);
        addProperty(&m_monochromeMode);
        addProperty(&m_sensorSize);
        addProperty(&m_roi);
    }

    // Shadows are primed per chip; updateTiming turns a negative exposure into the time of this
    // shutter width.
    if (isMt9m001()) {
        m_shutterWidth = 0x419;
        m_reg1EShadow = 0x8000;
        m_reg20Shadow = 0x1104;
        // The horizontal blank the current record holds at this moment (on the first init the
        // MT9T001 factory value).
        local += writeReg(0x05, uint16_t(uint32_t(raw(current.hblank))));
        m_windowShadow = {0x0C, 0x14, 0x3FF, 0x4FF};
    } else {
        m_shutterWidth = 0x619;
        m_reg1EShadow = 0x8040;
        local += writeReg(0x1E, 0x8040);
        // Chip versions below 0x1621 get two extra writes; the shadow of register 0x20 is 0x2000
        // either way.
        if (m_chipVersion < 0x1621) {
            local += writeReg(0x20, 0x2000);
            local += writeReg(0x4F, 0x14);
        }
        m_reg20Shadow = 0x2000;
        m_windowShadow = {0x14, 0x20, 0x5FF, 0x7FF};
    }

    current = getrDefaults();
    // The MT9M001 record's horizontal blank 9 (the chip's power-up content) lies below its minimum
    // 19: storing the record and applying it again would refuse it. The driver starts inside its
    // own ranges, and the chip with the blank the record now holds, so that a later set of the
    // same value, which writes nothing, leaves both alike.
    const int startBlank = raw(current.hblank);
    clipIntoRange(current.hblank);
    if (isMt9m001() && raw(current.hblank) != startBlank)
        local += writeReg(0x05, uint16_t(uint32_t(raw(current.hblank))));

    m_readoutMode.setValue(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER));
    m_roi.setValue(isMt9m001() ? kMt9m001Window : kMt9t001Window);
    m_divider.setValue(0);
    m_skip.setValue(0);
    // Stage 1 marks the chip running, so that the next reset(0) writes register 0x07.
    m_resetStage = 1;
    m_pixelClock.setValue(pixelClockMHz);

    // checkPending waits on every write collected here and throws the first failure.
    local += updateTiming(true);
    local.checkPending();
}

KhwTransfer KhwMT9x001::reset(uint32_t stage)
{
    // Only the low byte of the stage counts. A non-zero stage writes 2 to register 0x07 and stage
    // 0 writes 1, in both cases only when the stage changes.
    const uint8_t s = uint8_t(stage & 0xFF);
    if (s == m_resetStage)
        return KhwTransfer();
    m_resetStage = s;
    return writeReg(0x07, s != 0 ? 2 : 1);
}

KhwTransfer KhwMT9x001::reinit()
{
    KhwTransfer result;
    m_reinitActive = true;
    // Whatever happens, nothing collected meanwhile is delivered.
    khwsensor::NotificationHold<KhwMT9x001> hold(*this);
    try {
        // Saved before init, which resets the record, mode, window, divider and skip.
        const tConfig kept = cur();
        const unsigned long keptMode = raw(m_readoutMode);
        const KuRect<int> keptRoi = raw(m_roi);
        const int keptDivider = raw(m_divider);
        const int keptSkip = raw(m_skip);
        const float keptClock = raw(m_pixelClock);

        init(keptClock);
        // init left stage 1, so this writes the stop; everything below is restored with the chip
        // halted, and the final reset restarts it.
        result += reset(0);
        result += setThrough(m_readoutMode, keptMode);
        result += setThrough(m_roi, keptRoi);
        result += setThrough(m_divider, keptDivider);
        result += setThrough(m_skip, keptSkip);
        result += setValue(CURRENT, kept).getr<KhwTransfer>();
        m_reinitActive = false;
        result += updateTiming(true);
        result += reset(1);
    } catch (...) {
        // The flag is cleared on a throw so that later property sets update the timing again.
        m_reinitActive = false;
        throw;
    }
    return result;
}

// ---- timing ----

void KhwMT9x001::mt9t001RowParts(int s, int32_t& rowBase, int32_t& extra)
{
    // Row base and extra clocks for each MT9T001 skip setting; any setting other than 1 or 2 gets
    // the no-skip values.
    if (s == 1) {
        rowBase = 673;
        extra = 22;
    } else if (s == 2) {
        rowBase = 999;
        extra = 14;
    } else {
        rowBase = 331;
        extra = 38;
    }
}

KhwTransfer KhwMT9x001::updateTiming(bool reapply)
{
    // During reinit the timing is computed once, after the restores.
    if (m_reinitActive)
        return KhwTransfer();
    tConfig& current = cur();
    const float clock = raw(m_pixelClock);
    const int divider = raw(m_divider);
    // Each divider step halves the clock. Example: 48 MHz with divider 1 runs at 24 MHz, 41.7 ns
    // per clock.
    m_secondsPerClock = 1.0f / (clock * 1e6f / float(1u << (uint32_t(divider) & 31u)));
    const double spc = m_secondsPerClock;
    const KuRect<int> roi = raw(m_roi);
    const int skip = raw(m_skip);
    // Skipping reads every (skip+1)-th pixel and line, so columns and rows shrink by that factor.
    const int cols = roi.width() / ((skip & 7) + 1);
    const int rows = roi.height() / ((skip & 7) + 1);
    const int hblank = raw(current.hblank);
    int64_t rowLength = 0;
    if (!isMt9m001()) {
        const int s = skip & 3;
        int32_t extra = 0;
        mt9t001RowParts(s, m_rowBase, extra);
        m_exposureOffset = m_rowBase + 132;
        // The MT9T001 row length is the blank plus fixed parts plus columns, but never less than
        // base + (s+1) x 316. Example: skip 0, blank 100 and 2048 columns give 100 + 331 + 38 +
        // 2048 = 2517 clocks, against a floor of 647.
        rowLength = std::max<int64_t>(int64_t(hblank) + m_rowBase + extra + cols, int64_t(m_rowBase) + (s + 1) * 316);
    } else {
        m_rowBase = 242;
        // The MT9M001 row has no floor, and its blank enters less 17.
        rowLength = int64_t(m_rowBase) + (int64_t(hblank) - 17) + cols;
        m_exposureOffset = 180;
    }
    m_rowLength = int32_t(rowLength);
    setSingleValue(m_rowTime, float(double(m_rowLength) * spc * 1000.0));

    // Snapshot-triggered mode uses the minimum blank, matching what the mode hook writes to
    // register 0x06.
    const int vb =
        readoutMode() == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? rawMin(current.vblank) : raw(current.vblank);
    const int64_t shutterClocks = int64_t(m_shutterWidth) * m_rowLength;
    // The vertical blank lasts vb + 1 rows.
    m_vblankClocks = int32_t((int64_t(vb) + 1) * m_rowLength);
    m_readoutRows = rows;
    m_readoutClocks = int32_t(int64_t(rows) * m_rowLength);

    // The snapshot delay is one row on the MT9M001. On the MT9T001 it is the part of the shutter
    // that outlasts readout, or the blank if that is longer.
    const int64_t delayClocks =
        isMt9m001() ? int64_t(m_rowLength) : std::max<int64_t>(shutterClocks - m_readoutClocks, m_vblankClocks);
    const double delayMs = double(delayClocks) * spc * 1000.0;
    setSingleValue(m_snapshotDelay, float(delayMs));

    // Simultaneous master overlaps shutter and readout, so a frame is the longer of the two. Other
    // modes add shutter width plus 8 rows, readout, one row of columns and one clock per readout
    // row, then the snapshot delay.
    if (readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER) {
        const int64_t frame = std::max<int64_t>(shutterClocks, int64_t(m_readoutClocks) + m_vblankClocks);
        m_frameClocks = int32_t(frame);
        setSingleValue(m_framerate, float(1.0 / (double(frame) * spc)));
    } else {
        const int64_t frame =
            (int64_t(m_shutterWidth) + 8) * m_rowLength + cols + int64_t(m_readoutClocks) + m_readoutRows;
        m_frameClocks = int32_t(frame);
        setSingleValue(m_framerate, float(1.0 / (double(float(delayMs)) * 0.001 + double(frame) * spc)));
    }
    const uint32_t n = uint32_t(shutterClocks + m_readoutClocks + m_vblankClocks);
    // Recommended VSync timeout in ms: 2.1 times shutter, readout and blank, plus 2 ms.
    setSingleValue(m_vsyncTimeout, float(double(n) * spc * 2100.0 + 2.0));
    setSingleValue(m_trg2exp, float(double(int64_t(cols) + 18 * int64_t(m_rowLength) + m_readoutRows) * spc * 1000.0));
    setSingleValue(m_exp2vs, float(double(uint32_t(shutterClocks + m_readoutClocks)) * spc * 1000.0));

    // A negative exposure stands for what the chip holds.
    if (raw(current.exposure) < 0.0f)
        current.exposure.setValue(float(double(uint32_t(shutterClocks - m_exposureOffset)) * spc * 1000.0));

    setPixelClock(m_clockMHz);

    KhwTransfer result;
    // Re-setting the exposure runs setExposureTime through the hook, which recomputes the shutter
    // width and raises the timing callbacks in its updateTiming(false).
    if (reapply && raw(current.exposure) >= 0.0f)
        return setThrough(current.exposure, raw(current.exposure));
    callTimingChangedCallbacks(result);
    return result;
}

KhwTransfer KhwMT9x001::setExposureTime()
{
    KhwTransfer result;
    const double e = raw(cur().exposure);
    // Shutter width in rows, rounded: exposure clocks plus the offset, divided by the row length.
    // Example: 10 ms at 41.7 ns per clock is 240000 clocks; adding the offset 463 and dividing by
    // 2517 clocks per row gives 95.54, rounded to 96.
    int32_t r = kuTruncI32((e / (double(m_secondsPerClock) * 1000.0) + m_exposureOffset) / double(m_rowLength) + 0.5);
    if (r == 0) {
        kuLogW << "KhwMT9x001::setExposureTime exposure time under-run sensor minimum" << KuLogStream::endLine;
        r = 1;
    }
    if (r != m_shutterWidth) {
        m_shutterWidth = r;
        const uint32_t w = uint32_t(r);
        // The 32-bit width goes high word to 0x08 and low word to 0x09, and only when it differs
        // from the shadow.
        result += writeRegs(0x08, words({uint16_t(w >> 16), uint16_t(w & 0xFFFF)}));
    }
    result += updateTiming(false);
    return result;
}

void KhwMT9x001::setPixelClock(float megahertz)
{
    m_clockMHz = megahertz;
    // A zero clock withdraws the maximum frame rate instead of dividing by it.
    if (megahertz == 0.0f) {
        removeProperty(&m_framerateMax);
        return;
    }
    tConfig& current = cur();
    // The maximum assumes the smallest divider, horizontal blank and vertical blank; the MT9M001
    // row is hbMin + cols + 225, matching updateTiming's 242 - 17.
    const double t = 1.0 / (double(megahertz) * 1e6 / double(1u << (uint32_t(rawMin(m_divider)) & 31u)));
    const KuRect<int> roi = raw(m_roi);
    const int skip = raw(m_skip);
    const int64_t cols = roi.width() / ((skip & 7) + 1);
    const int64_t rows = roi.height() / ((skip & 7) + 1);
    const int64_t hbMin = rawMin(current.hblank);
    int64_t l = 0;
    if (isMt9m001()) {
        l = hbMin + cols + 225;
    } else {
        const int s = skip & 3;
        int32_t rowBase = 0;
        int32_t extra = 0;
        mt9t001RowParts(s, rowBase, extra);
        l = std::max<int64_t>(hbMin + rowBase + extra + cols, int64_t(rowBase) + (s + 1) * 316);
    }
    const int64_t v = (int64_t(rawMin(current.vblank)) + 1) * l;
    const int64_t r = rows * l;
    // Simultaneous master takes the longer of one row and blank plus readout; other modes add one
    // row to blank plus readout.
    const int64_t f = readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER ? std::max(l, v + r) : v + r + l;
    m_framerateMax = float(1.0 / (double(f) * t));
    addProperty(&m_framerateMax);
}

// ---- property changes ----

KhwTransfer KhwMT9x001::writeWindow(const KuRect<int>& previous)
{
    KhwTransfer result;
    const KuRect<int> roi = raw(m_roi);
    // Skipping shortens the programmed height and width by 2.
    const int k = raw(m_skip) != 0 ? 2 : 0;
    const int dy = isMt9m001() ? 8 : 16;
    const int dx = isMt9m001() ? 16 : 28;
    // Example: the MT9M001 window (4, 4, 1280, 1024) without skip gives 12, 20, 1023 and 1279, the
    // shadow init sets, so nothing is written.
    const std::array<uint16_t, 4> window = {
        uint16_t(uint32_t(roi.y() + dy)), uint16_t(uint32_t(roi.x() + dx)),
        uint16_t(uint32_t(roi.height() - 1 - k)), uint16_t(uint32_t(roi.width() - 1 - k))};
    if (window != m_windowShadow) {
        result += writeRegs(0x01, words({window[0], window[1], window[2], window[3]}));
        m_windowShadow = window;
    }
    // Only a height change alters the frame timing.
    if (previous.height() != roi.height())
        result += updateTiming(true);
    return result;
}

KhwTransfer KhwMT9x001::setCodeFromRaw(int rawGain, KuProperty<PROPID_CAM_GAIN_RED_I>* red,
                                       KuProperty<PROPID_CAM_GAIN_GREEN_I>* green,
                                       KuProperty<PROPID_CAM_GAIN_BLUE_I>* blue)
{
    // Goes from raw value to factor to code. Red is checked first, then green, and otherwise blue
    // is set.
    int code = gainFactorToCode(rawGainToFactor(rawGain, isMt9m001()));
    // Raw values inside the raw range can give codes outside the code range (on the MT9T001 up to
    // about x250, on the MT9M001 below x1): the code shows the nearest code the range offers.
    if (isMonochrome()) {
        code = std::clamp(code, rawMin(m_gainGreen), rawMax(m_gainGreen));
        // In monochrome mode the alias is set instead, and its hook spreads the matching raw gain
        // to all three channels.
        return m_monochromeGain.KuTypedProperty<int, KhwTransfer>::setValue(code);
    }
    if (red)
        return setThrough(*red, std::clamp(code, rawMin(*red), rawMax(*red)));
    if (green)
        return setThrough(*green, std::clamp(code, rawMin(*green), rawMax(*green)));
    return setThrough(*blue, std::clamp(code, rawMin(*blue), rawMax(*blue)));
}

// Applies one record field and makes sure its set hook runs. Published properties get the hook
// from the property system, while the offsets, which init never publishes, get it called here,
// with changed taken from the actual result.
template <class P>
KhwTransfer KhwMT9x001::applyField(P& property, const typename P::tValue& value, bool published)
{
    const typename P::tValue previous = raw(property);
    KuVariant result(KhwTransfer{});
    if (previous == value) {
        // Unchanged: the set hook hears it as the property system would tell it, without the range
        // check, so that a value the record already holds (the MT9M001's power-on horizontal blank
        // of 9 lies below its minimum of 19) can always be applied again.
        onPropertySet(P::ID, KuVariant(previous), false, &result);
    } else if (published) {
        result.getr<KhwTransfer>() += setThrough(property, value);
    } else {
        result.getr<KhwTransfer>() += setThrough(property, value);
        onPropertySet(P::ID, KuVariant(previous), !(previous == raw(property)), &result);
    }
    return result.getr<KhwTransfer>();
}

void KhwMT9x001::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    tConfig& current = cur();
    const bool m001 = isMt9m001();
    KhwTransfer t;
    switch (id) {
    case PROPID_CAM_READOUT_MODE_E:
        if (changed) {
            const unsigned long mode = readoutMode();
            // Bit 0x100 of register 0x1E is set for both snapshot modes and cleared otherwise; the
            // chip is stopped for the rewrite and then returned to its earlier stage.
            m_reg1EShadow &= 0xFEFF;
            if (mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ||
                mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS)
                m_reg1EShadow |= 0x100;
            const uint8_t keptStage = m_resetStage;
            t += reset(0);
            t += writeReg(0x1E, m_reg1EShadow);
            const int vb = mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? rawMin(current.vblank)
                                                                                : raw(current.vblank);
            t += writeReg(0x06, uint16_t(uint32_t(vb)));
            t += updateTiming(true);
            t += reset(keptStage);
        }
        break;
    case PROPID_CAM_MASTER_CLOCK_DIVIDER_I:
        if (changed) {
            const int divider = raw(m_divider);
            // Register 0x0A gets 0 for divider 0, otherwise 1 << (divider - 1); divider 3 writes
            // 4.
            t += writeReg(0x0A, divider == 0 ? 0 : uint16_t(1u << ((uint32_t(divider) - 1) & 15u)));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_READOUT_SKIP_I:
        if (changed) {
            const uint32_t skip = uint32_t(raw(m_skip));
            if (!m001) {
                // On the MT9T001, registers 0x22 and 0x23 take the skip in both low nibbles (skip
                // 2 gives 0x22). On the MT9M001, bits 0x18 of the 0x20 shadow are set or cleared.
                const uint16_t mode = uint16_t(skip << 4 | skip);
                t += writeRegs(0x22, words({mode, mode}));
            } else {
                if (skip != 0)
                    m_reg20Shadow |= 0x18;
                else
                    m_reg20Shadow &= 0xFFE7;
                t += writeReg(0x20, m_reg20Shadow);
            }
            // Re-setting the window rewrites it with the new skip's height and width reduction.
            t += setThrough(m_roi, raw(m_roi));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_EXPOSURE_TIME_F:
        t += setExposureTime();
        break;
    case PROPID_CAM_ROI_RECT_I:
        t += writeWindow(previous.get<KuRect<int>>());
        break;
    case PROPID_CAM_HBLANK_DURATION_I:
        if (changed) {
            t += writeReg(0x05, uint16_t(uint32_t(raw(current.hblank))));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_VBLANK_DURATION_I:
        if (changed && readoutMode() != PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED) {
            t += writeReg(0x06, uint16_t(uint32_t(raw(current.vblank))));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_GAIN_RED_I:
        // A code change becomes a raw gain; the raw gain's hook writes the register and sets the
        // code again from it. The round trip stops there, because an unchanged value does nothing
        // in these cases.
        if (changed)
            t += setThrough(current.redRawGain, gainFactorToRawGain(gainCodeToFactor(raw(m_gainRed)), m001));
        break;
    case PROPID_CAM_GAIN_GREEN_I:
        if (changed)
            t += setThrough(current.greenRawGain, gainFactorToRawGain(gainCodeToFactor(raw(m_gainGreen)), m001));
        break;
    case PROPID_CAM_GAIN_BLUE_I:
        if (changed)
            t += setThrough(current.blueRawGain, gainFactorToRawGain(gainCodeToFactor(raw(m_gainBlue)), m001));
        break;
    case PROPID_CAM_GAIN_MONOCHROME_I: {
        // The monochrome gain uses one raw value for all three channels.
        const int rawGain = gainFactorToRawGain(gainCodeToFactor(raw(m_gainGreen)), m001);
        t += setThrough(current.redRawGain, rawGain);
        t += setThrough(current.greenRawGain, rawGain);
        t += setThrough(current.blueRawGain, rawGain);
        break;
    }
    case PROPID_CAM_MT9X001_GAIN_RED_RAW_I:
        if (changed) {
            const int rawGain = raw(current.redRawGain);
            t += writeReg(0x2D, uint16_t(uint32_t(rawGain)));
            t += setCodeFromRaw(rawGain, &m_gainRed, nullptr, nullptr);
        }
        break;
    case PROPID_CAM_MT9X001_GAIN_GREEN_RAW_I:
        if (changed) {
            const int rawGain = raw(current.greenRawGain);
            t += writeReg(0x2E, uint16_t(uint32_t(rawGain)));
            // Both green gain registers take the same raw gain.
            t += writeReg(0x2B, uint16_t(uint32_t(rawGain)));
            t += setCodeFromRaw(rawGain, nullptr, &m_gainGreen, nullptr);
        }
        break;
    case PROPID_CAM_MT9X001_GAIN_BLUE_RAW_I:
        if (changed) {
            const int rawGain = raw(current.blueRawGain);
            t += writeReg(0x2C, uint16_t(uint32_t(rawGain)));
            t += setCodeFromRaw(rawGain, nullptr, nullptr, &m_gainBlue);
        }
        break;
    case PROPID_CAM_OFFSET_RED_I:
        // Offsets keep 9 bits.
        if (changed)
            t += writeReg(0x63, uint16_t(uint32_t(raw(current.redOffset)) & 0x1FF));
        break;
    case PROPID_CAM_OFFSET_GREEN_I:
        if (changed) {
            const uint16_t offset = uint16_t(uint32_t(raw(current.greenOffset)) & 0x1FF);
            t += writeReg(0x61, offset);
            t += writeReg(0x60, offset);
        }
        break;
    case PROPID_CAM_OFFSET_BLUE_I:
        if (changed)
            t += writeReg(0x64, uint16_t(uint32_t(raw(current.blueOffset)) & 0x1FF));
        break;
    case PROPID_CAM_PIXEL_CLOCK_F:
        if (changed)
            t += updateTiming(true);
        break;
    default:
        break;
    }
    if (!t.isEmpty() && result)
        result->getr<KhwTransfer>() += t;
}

// ---- configuration record ----

void KhwMT9x001::applyDefaults(const tConfig& r, tConfig& target)
{
    // Only default attributes change; values stay as they are.
    target.exposure.setDefault(raw(r.exposure));
    target.redRawGain.setDefault(raw(r.redRawGain));
    target.greenRawGain.setDefault(raw(r.greenRawGain));
    target.blueRawGain.setDefault(raw(r.blueRawGain));
    target.redOffset.setDefault(raw(r.redOffset));
    target.greenOffset.setDefault(raw(r.greenOffset));
    target.blueOffset.setDefault(raw(r.blueOffset));
    target.hblank.setDefault(raw(r.hblank));
    target.vblank.setDefault(raw(r.vblank));
}

KuVariant KhwMT9x001::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    if (which == DEFAULTS) {
        applyDefaults(record, getrDefaults());
        applyDefaults(record, getrCurrent());
        return KuVariant();
    }
    if (which != CURRENT)
        return KuVariant();

    tConfig& c = cur();
    // Monochrome applies only the green raw gain. Its hook passes through the monochrome alias,
    // which sets red and blue to the same raw value.
    const auto fields = [&](KhwTransfer& t, bool /*nested*/) {
        t += applyField(c.exposure, raw(record.exposure), true);
        if (isMonochrome()) {
            t += applyField(c.greenRawGain, raw(record.greenRawGain), true);
        } else {
            t += applyField(c.redRawGain, raw(record.redRawGain), true);
            t += applyField(c.greenRawGain, raw(record.greenRawGain), true);
            t += applyField(c.blueRawGain, raw(record.blueRawGain), true);
        }
        // Offsets are not published, so applyField calls their hook itself.
        t += applyField(c.redOffset, raw(record.redOffset), false);
        t += applyField(c.greenOffset, raw(record.greenOffset), false);
        t += applyField(c.blueOffset, raw(record.blueOffset), false);
        t += applyField(c.hblank, raw(record.hblank), true);
        t += applyField(c.vblank, raw(record.vblank), true);
    };
    // The reinit flag goes to setBetweenResets together with the reset and timing steps.
    return KuVariant(khwsensor::setBetweenResets(
        m_reinitActive, [&](uint32_t stage) { return reset(stage); }, fields, [&] { return updateTiming(true); }));
}
