/*
 * Drives an MT9V022 or MT9V024 CMOS sensor through register writes collected into KhwTransfer
 * objects; isMt9v024() picks the chip-specific branches. init identifies the chip, publishes the
 * properties on its first run, resets the current record to the defaults and writes the start-up
 * registers. reinit reruns init and then replays the kept settings between reset(0) and reset(1).
 * Property changes enter through onPropertySet, which writes registers and usually recomputes the
 * blank and the timing; these steps share the row length, seconds per clock, shutter rows and the
 * register shadows, which are kept so that each write preserves the bits it does not touch. While
 * m_reinitActive is set, updateTiming does nothing.
 */
#include "hardware/sensors/khwmt9v022.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwcamsensor.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorconfigset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace kuPropertyAttrib;
using khwprop::Raw;
using khwprop::raw;
using khwprop::setDefaultData;
using khwprop::setSingleValue;
using khwprop::setThrough;
using khwsensor::words;

namespace {

std::string sensorTypeName(uint32_t type)
{
    // "CAM_SENSOR_MT9V022" without "CAM_SENSOR_".
    const std::string name = khw::eCamSensorToString(type);
    // Strips the 11-character prefix; a name of 11 characters or fewer is returned whole.
    return name.size() > 11 ? name.substr(11) : name;
}

} // namespace

// Only the properties that every chip has are published here; the rest wait for init, which first
// learns which chip is present. The actual-value attributes hang on the current exposure and
// hblank, so readers see what the chip achieves next to what was requested.
KhwMT9V022::KhwMT9V022(const std::string& /*name*/, uint32_t portIndex, uint32_t requestedType)
    : tConfigObject(tConfig::serializableName(), KhwMT9V022Configs::factoryConfig()),
      m_globalShutter(true), m_deviceType(static_cast<unsigned long>(PROPID_CAM_DEVICE_TYPE_CMOS)),
      m_sensorSize(KuSize<int>(754, 482)),
      m_pixelClock(0.0f, 12.0f, 5.0f, 26.6f, 0.1f, true, "Pixel Clock [MHz]"),
      m_readoutMode(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS), 1ul, true,
                    "Sensor Readout Mode"),
      m_roi(KuRect<int>(1, 0, 752, 480), KuRect<int>(0, 0, 752, 480), KuRect<int>(0, 0, 2, 1),
            KuRect<int>(0, 0, 756, 482), KuRect<int>(2, 2, 2, 1), true, "ROI"),
      m_skip(0, 0, 0, 3, 1, true, "Number of pixels/lines to skip per pixel/line read-out"),
      m_reduceDataRate(false, false, false, true, true, true,
                       "Reduce Sensor Datarate for 10bit Modes to Accomodate to USB"),
      m_knee1(0.0f, 0.0f, 0.0f, 100.0f, 0.00003f, false, "Kneepoint #1 Exposure Time Percentage [%]"),
      m_knee2(0.0f, 0.0f, 0.0f, 100.0f, 0.00003f, false, "Kneepoint #2 Exposure Time Percentage [%]"),
      m_framerate(0.0f), m_vsyncTimeout(0.0f), m_snapshotDelay(0.0f), m_exp2vs(0.0f), m_trg2exp(0.0f),
      m_rowTime(0.0f), m_bayerOrientation(static_cast<unsigned long>(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG)),
      m_monochromeMode(false), m_framerateMax(0.0f), m_exposureActual(0.0f, false), m_hblankActual(94, false),
      m_portIndex(portIndex), m_requestedType(requestedType)
{
    cur().exposure.addAttrib(&m_exposureActual);
    cur().hblank.addAttrib(&m_hblankActual);
    addProperty(&m_globalShutter);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeCmos);
    addProperty(&m_sensorSize);
    addProperty(&m_pixelClock);
}

KhwMT9V022::~KhwMT9V022() = default;

khw::eCamSensor KhwMT9V022::getSensorType()
{
    return isMt9v024() ? khw::CAM_SENSOR_MT9V024 : khw::CAM_SENSOR_MT9V022;
}

int KhwMT9V022::width()
{
    return raw(m_roi).width();
}

int KhwMT9V022::height()
{
    return raw(m_roi).height();
}

int KhwMT9V022::skip()
{
    return raw(m_skip);
}

unsigned long KhwMT9V022::readoutMode()
{
    return raw(m_readoutMode);
}

// The two snapshot modes change the readout register writes and make getAutoPixelClock return the
// clock maximum.
bool KhwMT9V022::isSnapshotMode()
{
    const unsigned long mode = readoutMode();
    return mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED || mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS;
}

// ---- initialisation ----

void KhwMT9V022::init(float pixelClockMHz, bool monochrome)
{
    // init returns nothing; every write collects in local and checkPending deals with them just
    // before returning.
    KhwTransfer local;
    tConfig& current = cur();
    // Skipped while reinit runs, because the chip is then already identified and its properties
    // published.
    if (!m_reinitActive) {
        m_chipVersion = readRegs(0x00, 1).getConstPtr()[0];
        char line[96];
        std::snprintf(line, sizeof line, "KhwMT9V022::init chip revision 0x%x (%s)", unsigned(m_chipVersion),
                      isMt9v024() ? "MT9V024" : "MT9V022");
        kuLogI << line << KuLogStream::endLine;

        m_monochromeMode = monochrome;

        addProperty(&m_readoutMode);
        addProperty(&m_modeSimultaneous);
        addProperty(&m_modeSequential);
        addProperty(&m_modeSnapshotTriggered);
        addProperty(&m_modeSnapshotContinuous);
        addProperty(&m_roi);
        addProperty(&m_skip);
        addProperty(&m_reduceDataRate);
        addProperty(&m_knee1);
        addProperty(&m_knee2);
        addProperty(&m_framerate);
        addProperty(&m_vsyncTimeout);
        addProperty(&m_snapshotDelay);
        addProperty(&m_exp2vs);
        addProperty(&m_trg2exp);
        addProperty(&m_rowTime);
        addProperty(&current.exposure);
        addProperty(&current.gain);
        addProperty(&current.hblank);
        addProperty(&current.vblank);
        addProperty(&current.autoGain);
        addProperty(&current.autoExposureMax);
        addProperty(&current.autoGainMax);
        addProperty(&current.antiBlooming);
        addProperty(&current.antiBloomingVoltage);
        addProperty(&current.vref1Adjust);
        if (!isMt9v024()) {
            addProperty(&current.highDynamicMode);
            addProperty(&current.kneeCount);
            addProperty(&current.autoKneeRatio);
            addProperty(&current.kneeRatio2);
            addProperty(&current.kneeRatio3);
            addProperty(&current.stepVoltage1);
            addProperty(&current.stepVoltage2);
            addProperty(&current.stepVoltage3);
            addProperty(&current.stepVoltage4);
        }
        addProperty(&current.allowOverclocking);

        // A class request accepts either chip, but a type request must match the detected chip:
        // asking for MT9V024 and finding an MT9V022 throws "expected MT9V024, detected MT9V022".
        if (m_requestedType != khw::CAM_SENSOR_CLASS_MT9V022 && getSensorType() != m_requestedType)
            throw KxBase("KhwMT9V022::init wrong sensor type, expected " + sensorTypeName(m_requestedType) +
                         ", detected " + sensorTypeName(getSensorType()));

        if (monochrome) {
            setDefaultData(m_roi, KuRect<int>(0, 0, 752, 480));
        } else {
            setDefaultData(m_roi, KuRect<int>(0, 0, 754, 482));
            addProperty(&m_bayerOrientation);
        }
        addProperty(&m_monochromeMode);

        // The MT9V024 has other ranges for hblank and the step voltages. The factory record is
        // changed first and then copied into the defaults, so that the defaults match it.
        if (isMt9v024()) {
            setName("mt9v024");
            tConfig& factory = getrFactoryDefaults();
            tConfig& defaults = getrDefaults();
            factory.hblank.setDataWithDescription(94, 61, 61, 1023, 1, true, "HBlank Duration [pixels]");
            defaults.hblank = factory.hblank;
            factory.stepVoltage1.setDataWithDescription(2.5365f, 2.5365f, 1.761f, 3.1005f, 0.0235f, true,
                                                        "Step Voltage #1 [V]");
            defaults.stepVoltage1 = factory.stepVoltage1;
            factory.stepVoltage2.setDataWithDescription(2.231f, 2.231f, 1.761f, 3.1005f, 0.0235f, true,
                                                        "Step Voltage #2 [V]");
            defaults.stepVoltage2 = factory.stepVoltage2;
            factory.stepVoltage3.setDataWithDescription(1.2f, 1.2f, 0.2f, 1.2f, 0.02f, true, "Step Voltage #3 [V]");
            defaults.stepVoltage3 = factory.stepVoltage3;
            factory.stepVoltage4.setDataWithDescription(0.8f, 0.8f, 0.2f, 1.2f, 0.02f, true, "Step Voltage #4 [V]");
            defaults.stepVoltage4 = factory.stepVoltage4;
        }
    }

    // This discards the current values; reinit copies them beforehand and reapplies them
    // afterwards.
    current = getrDefaults();

    m_roi.setValue(KuRect<int>(1, 0, 752, 480));
    m_hblankActual.setValue(94);
    m_coarseShutter = 480;
    m_fineShutter = 0;
    m_maxShutter = 480;
    m_readoutMode.setValue(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER));
    m_skip.setValue(0);
    m_pixelClock.setValue(pixelClockMHz);

    // Initial shadow values. Later writes set or clear single bits in them, so they must reflect
    // the register contents before anything is ORed in.
    m_chipControl = 0x388;
    m_regC2Shadow = 0x840;
    if (isMt9v024()) {
        m_pixelOperationMode = 0x100;
        m_reg20Shadow = 0x1C1;
    } else {
        m_pixelOperationMode = 0x11;
        m_reg20Shadow = 0x1D1;
    }
    // Colour mode adds bit 1 on the MT9V024 or bit 2 on the MT9V022 to the pixel operation mode.
    if (!raw(m_monochromeMode))
        m_pixelOperationMode |= isMt9v024() ? 2 : 4;

    local += writeReg(0x0F, m_pixelOperationMode);
    local += writeReg(0x47, 0x8081);
    local += writeRegs(0x48, words({0xD6, 0xD6, 0xD6, 0xD6}));
    // Auto exposure is cleared so that updateHBlank and updateTiming below take their
    // manual-exposure branches.
    current.autoExposure.setValue(false);
    local += writeReg(0xAF, 2);
    // These five registers are written only for chip versions below 0x1313.
    if (m_chipVersion < 0x1313) {
        local += writeReg(0x10, 0x40);
        local += writeReg(0x13, 0x2D32);
        local += writeReg(0x15, 0x7F32);
        local += writeReg(0x20, m_reg20Shadow);
        local += writeReg(0xC2, m_regC2Shadow);
    }
    local += writeKneeControl();
    // With reapply set, the exposure is set again through its property, which computes the shutter
    // registers for the new row length.
    local += updateTiming(true);
    updateKneePercentages();
    local.checkPending();
}

KhwTransfer KhwMT9V022::reset(uint32_t /*stage*/)
{
    return writeReg(0x0C, 1);
}

// The current record and the driver-owned ROI, mode, skip, monochrome flag and clock are kept,
// because init resets them. They are restored through setThrough so that onPropertySet writes
// their registers. m_reinitActive keeps every intermediate updateTiming empty; the catch clears
// the flag so that a failure does not leave timing disabled.
KhwTransfer KhwMT9V022::reinit()
{
    KhwTransfer result;
    m_reinitActive = true;
    // Whatever happens, nothing collected meanwhile is delivered.
    khwsensor::NotificationHold<KhwMT9V022> hold(*this);
    try {
        const tConfig kept = cur();
        const KuRect<int> keptRoi = raw(m_roi);
        const unsigned long keptMode = raw(m_readoutMode);
        const int keptSkip = raw(m_skip);
        const bool keptMonochrome = raw(m_monochromeMode);
        const float keptClock = raw(m_pixelClock);

        init(keptClock, keptMonochrome);
        result += reset(0);
        result += setThrough(m_roi, keptRoi);
        result += setThrough(m_readoutMode, keptMode);
        result += setThrough(m_skip, keptSkip);
        result += setValue(CURRENT, kept).getr<KhwTransfer>();
        // init does not touch the LVDS registers, so the state stored by the last setLvdsOutput
        // call is replayed here.
        result += setLvdsOutput(m_lvdsEnabled, m_lvdsFlag);
        // The flag is cleared first, because otherwise this final timing update would return
        // empty.
        m_reinitActive = false;
        result += updateTiming(true);
        result += reset(1);
    } catch (...) {
        m_reinitActive = false;
        throw;
    }
    return result;
}

// ---- timing ----

KhwTransfer KhwMT9V022::updateHBlank(bool alsoTiming)
{
    tConfig& current = cur();
    const int w = width();
    const int hblankMax = Raw<int>::max(current.hblank);
    int h = std::max(skip() * 10 + 43, raw(current.hblank));
    if (raw(current.autoExposure)) {
        // autoExposureMax is in ms, and spc*2047000 is the ms length of 2047 clocks, so this gives
        // the clocks per row rounded up, minus the width.
        const int t = kuTruncI32(double(raw(current.autoExposureMax)) / (double(m_secondsPerClock) * 2047000.0) +
                                 0.99999999) - w;
        h = std::max(h, t);
    }
    if (m_hblankAdaption) {
        if (readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER && !raw(current.autoExposure)) {
            const double rows = double(raw(current.vblank)) + double(height());
            // Example at 20 MHz (5e-8 s per clock) with 40 ms exposure, vblank 45, height 480 and
            // width 752: 800000 clocks / 525 rows = 1523.8, minus 756 plus 0.5, gives 768, capped
            // at the hblank maximum.
            int t = kuTruncI32(double(raw(current.exposure)) * 0.001 / double(m_secondsPerClock) / rows - double(w) -
                               4.0 + 0.5);
            t = std::min(t, hblankMax);
            h = std::max(h, t);
        }
        if (raw(m_reduceDataRate)) {
            // Example at 26.6 MHz with width 752: 752*(1.41867-1) gives 314.
            int t = kuTruncI32(double(w) * (double(raw(m_pixelClock) * 0.053333335f) - 1.0));
            t = std::min(t, hblankMax);
            h = std::max(h, t);
        }
    }
    const int minimumRow = isMt9v024() ? 690 : 660;
    // Example: width 600 with h 43 gives 643, which is below 660 on the MT9V022, so h becomes 60.
    if (int64_t(w) + h < minimumRow)
        h = minimumRow - w;
    const uint16_t h16 = static_cast<uint16_t>(static_cast<uint32_t>(h));
    if (h16 == m_hblankActual.getValue())
        return KhwTransfer();
    m_hblankActual.setValue(h16);
    KhwTransfer result = writeReg(0x05, h16);
    if (alsoTiming)
        result += updateTiming(true);
    return result;
}

// Derives the frame in pixel clocks from the row length (width plus actual blank), vblank rows
// plus 4, readout rows divided by skip+1, and the shutter start at coarse+2 rows plus fine clocks.
// Example: width 752 and blank 94 give a row of 846; vblank 45 gives 38074; readout is 406080;
// coarse 480 gives a start of 407772. In simultaneous mode the frame is max(407776, 444154) =
// 444154, which at 26.6 MHz is 59.89 fps.
KhwTransfer KhwMT9V022::updateTiming(bool reapply)
{
    if (m_reinitActive)
        return KhwTransfer();
    tConfig& current = cur();
    const float clock = raw(m_pixelClock);
    m_secondsPerClock = 1.0f / (clock * 1e6f);
    const double spc = m_secondsPerClock;
    m_rowLength = uint32_t(width() + m_hblankActual.getValue());

    // Triggered snapshot always times with the vblank minimum, matching the value that
    // writeReadoutMode writes to 0x06 in that mode.
    const int vb = readoutMode() == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? Raw<int>::min(current.vblank)
                                                                               : raw(current.vblank);
    m_vblankClocks = uint32_t(vb) * m_rowLength + 4;
    m_readoutClocks = uint32_t(height() / (skip() + 1)) * m_rowLength;
    const uint32_t startClocks = (uint32_t(m_coarseShutter) + 2) * m_rowLength + m_fineShutter;
    const uint32_t exposureClocks = startClocks + 4;
    const uint32_t sequentialClocks = startClocks + m_vblankClocks + m_readoutClocks;
    m_frameClocks = readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER
                        ? std::max(exposureClocks, m_vblankClocks + m_readoutClocks)
                        : sequentialClocks;

    setSingleValue(m_framerate, float(double(clock) * 1e6 / double(m_frameClocks)));
    const double n = raw(current.autoExposure)
                         ? double((uint32_t(m_maxShutter) + 2) * m_rowLength + m_vblankClocks + m_readoutClocks)
                         : double(sequentialClocks);
    // The timeout is 1.1 times the sequential frame, or the longest auto-exposure frame, in ms,
    // plus 30 ms.
    setSingleValue(m_vsyncTimeout, float(n * spc * 1100.0 + 30.0));
    // (vblank-4) rows minus 21 clocks, floored at zero.
    const int64_t insertion = std::max<int64_t>(0, (int64_t(vb) - 4) * int64_t(m_rowLength) - 21);
    setSingleValue(m_snapshotDelay, float(double(insertion) * spc * 1000.0));
    setSingleValue(m_trg2exp, float(double(m_rowLength) * spc * 1000.0));
    setSingleValue(m_exp2vs, float(double((uint32_t(m_coarseShutter) + 5) * m_rowLength + m_fineShutter +
                                          m_readoutClocks + 25) *
                                   spc * 1000.0));
    setSingleValue(m_rowTime, float(double(m_rowLength) * spc * 1000.0));

    // A negative value stands for what the chip holds.
    const double chipExposure = (double(m_coarseShutter) * m_rowLength + m_fineShutter) * spc * 1000.0;
    // A negative exposure is replaced by the one the coarse and fine registers give.
    if (raw(current.exposure) < 0.0f)
        current.exposure.setValue(float(chipExposure));
    if (raw(current.autoExposureMax) < 0.0f)
        current.autoExposureMax.setValue(float(double(m_maxShutter) * m_rowLength * spc * 1000.0));

    // Uses the stored m_clockMHz rather than the property, recomputing only the maximum frame rate
    // for the current ROI, skip and mode.
    setPixelClock(m_clockMHz);

    KhwTransfer result;
    // Reapplying exposure and autoExposureMax sends them through onPropertySet, whose exposure
    // path ends in updateTiming(false). That path, not this one, updates the actual exposure and
    // runs the timing callbacks.
    if (reapply) {
        if (raw(current.exposure) >= 0.0f)
            result += setThrough(current.exposure, raw(current.exposure));
        if (raw(current.autoExposureMax) >= 0.0f)
            result += setThrough(current.autoExposureMax, raw(current.autoExposureMax));
        return result;
    }
    updateExposureActual();
    callTimingChangedCallbacks(result);
    return result;
}

// The exposure actually programmed, in ms, is coarse rows times the row length plus fine clocks,
// converted with the current seconds per clock.
void KhwMT9V022::updateExposureActual()
{
    m_exposureActual.setValue(
        float((double(m_coarseShutter) * m_rowLength + m_fineShutter) * double(m_secondsPerClock) * 1000.0));
}

// Converts the requested exposure into shutter registers. The MT9V024 takes whole rows plus a fine
// remainder in clocks; a remainder above 1774 moves to the next row, and zero rows get at least
// 260 fine clocks. The MT9V022 takes rounded rows, at least 1, with fine fixed at 0. Example at
// 26.6 MHz with a 846-clock row and 10 ms: 314.42 rows, so MT9V024 coarse is 314 and fine is
// 266000-265644 = 356, while MT9V022 coarse is 314.
KhwTransfer KhwMT9V022::exposureToRegisters()
{
    KhwTransfer result = updateHBlank(false);
    // The rows are counted in the row length that the blank just adapted to this exposure gives:
    // the one the timing keeps would count them in the rows of the exposure before.
    m_rowLength = uint32_t(width() + m_hblankActual.getValue());
    const double e = raw(cur().exposure);
    const double spc = m_secondsPerClock;
    uint16_t coarse = 0;
    uint16_t fine = 0;
    if (isMt9v024()) {
        int32_t c = kuTruncI32(e / (double(m_rowLength) * spc * 1000.0));
        int32_t f = kuTruncI32(e / (spc * 1000.0) - double(c) * m_rowLength);
        if (f > 1774) {
            f = 0;
            c = c == INT32_MAX ? c : c + 1;
        }
        if (c == 0 && f < 260)
            f = 260;
        coarse = uint16_t(uint32_t(c));
        fine = uint16_t(uint32_t(f));
    } else {
        coarse = kuLowU16(e / (double(m_rowLength) * spc * 1000.0) + 0.5);
        if (coarse == 0)
            coarse = 1;
    }
    // Registers are written only when a value changes; 0xD5 is written only on the MT9V024.
    if (coarse != m_coarseShutter || fine != m_fineShutter) {
        m_coarseShutter = coarse;
        m_fineShutter = fine;
        result += writeReg(0x0B, coarse);
        if (isMt9v024())
            result += writeReg(0xD5, fine);
    }
    updateExposureActual();
    result += updateTiming(false);
    return result;
}

// With high dynamic mode off the value is 0x3FF. Otherwise ratio2 goes in bits 0-3, ratio3 in bits
// 4-7, auto ratio in bit 8, and bit 9 is set when the knee count is 1. Example: ratios 4 and 2
// with auto on and count 2 give 0x124.
KhwTransfer KhwMT9V022::writeKneeControl()
{
    tConfig& current = cur();
    uint16_t value = 0x3FF;
    if (raw(current.highDynamicMode))
        value = uint16_t((raw(current.kneeRatio2) & 0xF) | (raw(current.kneeRatio3) & 0xF) << 4 |
                         (raw(current.autoKneeRatio) ? 1 : 0) << 8 | (raw(current.kneeCount) == 1 ? 1 : 0) << 9);
    return writeReg(0x0A, value);
}

// Each ratio n becomes 2^-n. Example: ratios 1 and 2 give 0.5 and 0.25, so knee 1 is 25% and knee
// 2 is 75%; negative results are floored to 0.
void KhwMT9V022::updateKneePercentages()
{
    tConfig& current = cur();
    m_kneeRatio2 = std::ldexp(1.0f, -raw(current.kneeRatio2));
    m_kneeRatio3 = std::ldexp(1.0f, -raw(current.kneeRatio3));
    m_knee1.setValue(std::max(0.0f, (1.0f - m_kneeRatio2 - m_kneeRatio3) * 100.0f));
    m_knee2.setValue(std::max(0.0f, (1.0f - m_kneeRatio3) * 100.0f));
}

// A zero clock withdraws the maximum frame rate. Otherwise the frame is timed with the shortest
// row updateHBlank allows (width+skip*10+43) and the minimum vblank, then added as a property.
void KhwMT9V022::setPixelClock(float megahertz)
{
    m_clockMHz = megahertz;
    if (megahertz == 0.0f) {
        removeProperty(&m_framerateMax);
        return;
    }
    const uint32_t shortestRow = uint32_t(width() + skip() * 10 + 43);
    const uint32_t v = uint32_t(Raw<int>::min(cur().vblank)) * shortestRow + 4;
    const uint32_t r = uint32_t(height() / (skip() + 1)) * shortestRow;
    const uint32_t frame = readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER
                               ? std::max(shortestRow, v + r)
                               : v + r + shortestRow;
    m_framerateMax = float(double(megahertz) * 1e6 / double(frame));
    addProperty(&m_framerateMax);
}

// Returns the clock in MHz at which one frame of (hblank+width)*(height+vblank)+4 clocks lasts the
// exposure. Example: 444154 clocks at 20 ms gives 22.2 MHz, then clipped to the clock property's
// range. Zero exposure or a snapshot mode returns the clock maximum.
float KhwMT9V022::getAutoPixelClock()
{
    tConfig& current = cur();
    const float e = raw(current.exposure);
    if (e == 0.0f || isSnapshotMode())
        return Raw<float>::max(m_pixelClock);
    const double clocks = (double(raw(current.hblank)) + width()) * (double(height()) + raw(current.vblank)) + 4.0;
    KuVariant clipped(float(clocks / e * 0.001));
    m_pixelClock.clipValueImpl(clipped);
    return clipped.get<float>();
}

// ---- property changes ----

KhwTransfer KhwMT9V022::writeReadoutMode()
{
    const unsigned long mode = readoutMode();
    const bool highDynamic = raw(cur().highDynamicMode);
    KhwTransfer result;
    m_chipControl &= 0xFEE7;
    m_reg20Shadow &= 0xFDFF;
    uint16_t integration = 0xD6;
    if (mode == PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER) {
        m_chipControl |= 0x08;
        if (!highDynamic)
            m_reg20Shadow &= 0xFFFB;
    } else if (isSnapshotMode()) {
        m_reg20Shadow |= 0x204;
        m_chipControl |= 0x118;
        integration = 0x7F;
    } else {
        // Simultaneous master, and every other value (slave included).
        m_chipControl |= 0x108;
        if (!highDynamic)
            m_reg20Shadow &= 0xFFFB;
    }
    result += writeRegs(0x48, words({integration, integration, integration, integration}));
    const int vblank = mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? Raw<int>::min(cur().vblank)
                                                                          : raw(cur().vblank);
    result += writeReg(0x06, uint16_t(vblank));
    result += writeReg(0x20, m_reg20Shadow);
    result += writeReg(0x07, m_chipControl);
    result += updateHBlank(false);
    result += updateTiming(true);
    return result;
}

// Code = round((V-1.95)*20) in bits 11-13 and the enable flag in bit 7; the mask clears exactly
// those bits. Example: 2.2 V gives code 5, which is 0x2800.
KhwTransfer KhwMT9V022::writeAntiBlooming()
{
    tConfig& current = cur();
    const int32_t code = kuTruncI32((double(raw(current.antiBloomingVoltage)) - 1.95) * 20.0 + 0.5);
    m_regC2Shadow = uint16_t((m_regC2Shadow & 0xC77F) | (uint32_t(code) & 7) << 11 |
                             (raw(current.antiBlooming) ? 1u : 0u) << 7);
    return writeReg(0xC2, m_regC2Shadow);
}

// Register writes collect in t and are appended to *result only when there are any and result is
// given. Most cases act only when the value changed; exposure and autoExposureMax always
// recompute, because a new row length can change their registers.
void KhwMT9V022::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* result)
{
    tConfig& current = cur();
    KhwTransfer t;
    switch (id) {
    case PROPID_CAM_READOUT_MODE_E:
        if (changed)
            t += writeReadoutMode();
        break;
    case PROPID_CAM_READOUT_SKIP_I:
        if (changed) {
            // Skip 3 is encoded as 2. The code fills bits 0-1 and 2-3 of 0x0D; for example, skip 1
            // writes 0x305 and 16 to 0x21.
            const int code = skip() == 3 ? 2 : skip();
            t += writeReg(0x0D, uint16_t(0x300 | code << 2 | code));
            t += writeReg(0x21, uint16_t(32 >> code));
            t += updateHBlank(false);
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_EXPOSURE_TIME_F:
        t += exposureToRegisters();
        break;
    case PROPID_CAM_AUTO_EXPOSURE_MAX_F: {
        // The blank is updated first so that the row length used to convert ms to rows is current.
        // Example: 20 ms with a 0.0318 ms row gives 629 rows; zero is raised to 1.
        t += updateHBlank(true);
        uint16_t m = kuLowU16(double(raw(current.autoExposureMax)) /
                                  (double(m_rowLength) * double(m_secondsPerClock) * 1000.0) +
                              0.5);
        if (m == 0)
            m = 1;
        if (m != m_maxShutter) {
            m_maxShutter = m;
            t += writeReg(0xBD, m);
            t += updateTiming(true);
        }
        break;
    }
    case PROPID_CAM_ROI_RECT_I:
        if (changed) {
            const KuRect<int> roi = raw(m_roi);
            // The chip's row start is written 4 higher than the ROI's y.
            t += writeRegs(0x01, words({uint16_t(roi.x()), uint16_t(roi.y() + 4), uint16_t(roi.height()),
                                        uint16_t(roi.width())}));
            t += updateHBlank(false);
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_GAIN_MONOCHROME_I:
        if (changed)
            t += writeReg(0x35, uint16_t(raw(current.gain)));
        break;
    case PROPID_CAM_HBLANK_DURATION_I:
        if (changed)
            t += updateHBlank(true);
        break;
    case PROPID_CAM_VBLANK_DURATION_I:
        // In triggered snapshot, 0x06 stays at the vblank minimum that writeReadoutMode wrote, so
        // changes are only stored.
        if (changed && readoutMode() != PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED) {
            t += writeReg(0x06, uint16_t(raw(current.vblank)));
            t += updateHBlank(false);
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_HIGH_DYNAMIC_MODE_B:
        if (changed) {
            // The mode bit differs per chip. When the mode is turned off in a snapshot mode, bit 2
            // of 0x20 stays set, since writeReadoutMode needs it there.
            const uint16_t hdmBit = isMt9v024() ? 0x01 : 0x40;
            if (raw(current.highDynamicMode)) {
                m_pixelOperationMode |= hdmBit;
                m_regC2Shadow |= 0x100;
                m_reg20Shadow |= 0x04;
            } else {
                m_pixelOperationMode &= uint16_t(~hdmBit);
                m_regC2Shadow &= uint16_t(~0x100u);
                if (!isSnapshotMode())
                    m_reg20Shadow &= uint16_t(~0x04u);
            }
            t += writeKneeControl();
            t += writeReg(0x0F, m_pixelOperationMode);
            t += writeReg(0x20, m_reg20Shadow);
            t += writeReg(0xC2, m_regC2Shadow);
        }
        break;
    case PROPID_CAM_AUTO_GAIN_B:
        if (changed) {
            const bool autoGain = raw(current.autoGain);
            t += writeReg(0xAF, uint16_t((autoGain ? 2 : 0) | (raw(current.autoExposure) ? 1 : 0)));
            // Going back to manual gain rewrites 0x35 through the gain case, forced as changed.
            if (!autoGain) {
                // The manual gain again, into the same result.
                KuVariant gainResult(KhwTransfer{});
                onPropertySet(PROPID_CAM_GAIN_MONOCHROME_I, KuVariant(raw(current.gain)), true, &gainResult);
                t += gainResult.getr<KhwTransfer>();
            }
        }
        break;
    case PROPID_CAM_AUTO_GAIN_MAX_I:
        if (changed)
            t += writeReg(isMt9v024() ? 0xAB : 0x36, uint16_t(raw(current.autoGainMax)));
        break;
    case PROPID_CAM_ANTI_BLOOMING_B:
    case PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F:
        if (changed)
            t += writeAntiBlooming();
        break;
    case PROPID_CAM_VREF1_ADJUST_I:
        if (changed)
            t += writeReg(0x2C, uint16_t(raw(current.vref1Adjust)));
        break;
    case PROPID_CAM_HIDYN_KNEE_COUNT_I:
        // Knee 2's percentage is published only when there are two knees; this runs even without a
        // change so that the property list follows the value.
        if (raw(current.kneeCount) == 1)
            removeProperty(&m_knee2);
        else
            addProperty(&m_knee2);
        if (changed)
            t += writeKneeControl();
        updateKneePercentages();
        break;
    case PROPID_CAM_HIDYN_AUTO_RATIO_B:
    case PROPID_CAM_HIDYN_AUTO_RATIO2_I:
    case PROPID_CAM_HIDYN_AUTO_RATIO3_I:
        if (changed)
            t += writeKneeControl();
        updateKneePercentages();
        break;
    case PROPID_CAM_HIDYN_STEP_VOLTAGE1_F:
    case PROPID_CAM_HIDYN_STEP_VOLTAGE2_F:
    case PROPID_CAM_HIDYN_STEP_VOLTAGE3_F:
    case PROPID_CAM_HIDYN_STEP_VOLTAGE4_F:
        if (changed) {
            // This relies on the four step-voltage ids being consecutive; the index also selects
            // the register 0x31+index.
            const uint32_t index = id - PROPID_CAM_HIDYN_STEP_VOLTAGE1_F;
            const float volts[] = {raw(current.stepVoltage1), raw(current.stepVoltage2), raw(current.stepVoltage3),
                                   raw(current.stepVoltage4)};
            const double v = volts[index];
            uint16_t code = 0;
            if (!isMt9v024())
                code = kuLowU16(v * 16.0 - 8.5);
            else if (index < 2)
                code = kuLowU16((v - 1.62) * 42.553192 + 0.5);
            else
                code = kuLowU16((v - 0.2) * 5.0 + 0.5);
            t += writeReg(uint8_t(0x31 + index), code);
        }
        break;
    case PROPID_CAM_MT9V022_REDUCE_DATARATE_B:
        if (changed)
            t += updateHBlank(true);
        break;
    case PROPID_CAM_PIXEL_CLOCK_F:
        if (changed) {
            t += updateHBlank(false);
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_ALLOW_OVERCLOCKING_B:
        // Only the maximum changes, 48 MHz with overclocking and 26.6 MHz without; the other
        // attributes are kept.
        if (changed) {
            using R = Raw<float>;
            m_pixelClock.setData(R::value(m_pixelClock), R::defaultValue(m_pixelClock), R::min(m_pixelClock),
                                 raw(current.allowOverclocking) ? 48.0f : 26.6f, R::step(m_pixelClock),
                                 R::writable(m_pixelClock));
        }
        break;
    default:
        break;
    }
    if (!t.isEmpty() && result)
        result->getr<KhwTransfer>() += t;
}

void KhwMT9V022::onPropertyGet(uint32_t id)
{
    tConfig& current = cur();
    if (id == PROPID_CAM_EXPOSURE_TIME_F) {
        // In auto mode with a channel, the live exposure rows are read from 0xBB and converted
        // with the current row length; the gain comes from 0xBA.
        if (raw(current.autoExposure) && hasChannel()) {
            const uint16_t rows = readRegs(0xBB, 1).getConstPtr()[0];
            current.exposure.setValue(float(double(rows) * m_rowLength * double(m_secondsPerClock) * 1000.0));
        }
    } else if (id == PROPID_CAM_GAIN_MONOCHROME_I) {
        if (raw(current.autoGain) && hasChannel())
            current.gain.setValue(int(readRegs(0xBA, 1).getConstPtr()[0]));
    }
}

// ---- camera-side operations ----

void KhwMT9V022::setMinVBlank(uint32_t lines)
{
    // The new minimum is max(lines, factory minimum) for all three records, and each record's
    // value is reset to the factory value. Because the factory minimum is overwritten too,
    // repeated calls can only raise it.
    const tConfig& factory = getFactoryDefaults();
    const int factoryMin = Raw<int>::min(factory.vblank);
    const int m = int(std::max<int64_t>(int64_t(lines), factoryMin));
    const int factoryValue = raw(factory.vblank);
    const int factoryMax = Raw<int>::max(factory.vblank);
    for (tConfig* record : {&getrFactoryDefaults(), &getrDefaults(), &getrCurrent()})
        record->vblank.setDataWithDescription(factoryValue, m, m, factoryMax, 1, true, "VBlank Duration [lines]");
}

KhwTransfer KhwMT9V022::setHBlankAdaption(bool enable)
{
    // The flag is kept even without a channel and takes effect at the next blank update.
    m_hblankAdaption = enable;
    if (!hasChannel())
        return KhwTransfer();
    return updateHBlank(true);
}

KhwTransfer KhwMT9V022::setLvdsOutput(bool enable, bool flag)
{
    // Stored so that reinit can replay the setting. Bit 7 of chip control is cleared when LVDS is
    // on and set when it is off, and 0x07 is rewritten from the shadow.
    m_lvdsEnabled = enable;
    m_lvdsFlag = flag;
    KhwTransfer result;
    if (enable) {
        result += writeReg(0xB1, 0);
        result += writeReg(0xB3, 0);
        result += writeReg(0xB6, flag ? 1 : 0);
        m_chipControl &= 0xFF7F;
    } else {
        result += writeReg(0xB1, 2);
        result += writeReg(0xB3, 0x10);
        m_chipControl |= 0x80;
    }
    result += writeReg(0x07, m_chipControl);
    return result;
}

// ---- configuration record ----

KuVariant KhwMT9V022::deserialize(KuFile& file, const KuVariant& start) const
{
    // Starts from the given record, so fields the read does not reach keep its values.
    tConfig value = start.get<tConfig>();
    KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_READ, KuBitFileBuffer::kDefaultInitialSize);
    value.readRecord(bits, getName());
    return KuVariantNoOps(value);
}

void KhwMT9V022::serialize(uint32_t which, KuFile& file)
{
    // Indexes above FACTORY_DEFAULTS write nothing; complete() must follow writeRecord.
    if (which > FACTORY_DEFAULTS)
        return;
    tConfig& value = getrConfig(which);
    KuBitFileBuffer bits(&file, KuBitFileBuffer::MODE_WRITE, KuBitFileBuffer::kDefaultInitialSize);
    value.writeRecord(bits, getName());
    bits.complete();
}

// Only defaults change, never the current values, so nothing reaches the chip.
void KhwMT9V022::applyDefaults(const tConfig& r, tConfig& target)
{
    // The record's field order, the horizontal blank after automatic exposure.
    target.exposure.setDefault(raw(r.exposure));
    target.gain.setDefault(raw(r.gain));
    target.vblank.setDefault(raw(r.vblank));
    target.highDynamicMode.setDefault(raw(r.highDynamicMode));
    target.autoGain.setDefault(raw(r.autoGain));
    target.autoExposureMax.setDefault(raw(r.autoExposureMax));
    target.autoGainMax.setDefault(raw(r.autoGainMax));
    target.antiBlooming.setDefault(raw(r.antiBlooming));
    target.antiBloomingVoltage.setDefault(raw(r.antiBloomingVoltage));
    target.vref1Adjust.setDefault(raw(r.vref1Adjust));
    target.kneeCount.setDefault(raw(r.kneeCount));
    target.autoKneeRatio.setDefault(raw(r.autoKneeRatio));
    target.kneeRatio2.setDefault(raw(r.kneeRatio2));
    target.kneeRatio3.setDefault(raw(r.kneeRatio3));
    target.stepVoltage1.setDefault(raw(r.stepVoltage1));
    target.stepVoltage2.setDefault(raw(r.stepVoltage2));
    target.stepVoltage3.setDefault(raw(r.stepVoltage3));
    target.stepVoltage4.setDefault(raw(r.stepVoltage4));
    target.autoExposure.setDefault(raw(r.autoExposure));
    target.hblank.setDefault(raw(r.hblank));
    target.allowOverclocking.setDefault(raw(r.allowOverclocking));
}

KuVariant KhwMT9V022::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    if (which == DEFAULTS) {
        applyDefaults(record, getrDefaults());
        applyDefaults(record, getrCurrent());
        return KuVariant();
    }
    // Any index other than DEFAULTS and CURRENT does nothing and returns an empty variant.
    if (which != CURRENT)
        return KuVariant();

    tConfig& c = cur();
    const auto fields = [&](KhwTransfer& t, bool /*nested*/) {
        // Auto exposure is forced off first so that exposure is applied as a manual value; the
        // record's own auto exposure is restored near the end, before hblank.
        t += setThrough(c.autoExposure, false);
        t += setThrough(c.exposure, raw(record.exposure));
        t += setThrough(c.autoGain, raw(record.autoGain));
        t += setThrough(c.gain, raw(record.gain));
        t += setThrough(c.vblank, raw(record.vblank));
        t += setThrough(c.highDynamicMode, raw(record.highDynamicMode));
        t += setThrough(c.autoExposureMax, raw(record.autoExposureMax));
        t += setThrough(c.autoGainMax, raw(record.autoGainMax));
        t += setThrough(c.antiBlooming, raw(record.antiBlooming));
        t += setThrough(c.antiBloomingVoltage, raw(record.antiBloomingVoltage));
        t += setThrough(c.vref1Adjust, raw(record.vref1Adjust));
        t += setThrough(c.kneeCount, raw(record.kneeCount));
        t += setThrough(c.autoKneeRatio, raw(record.autoKneeRatio));
        t += setThrough(c.kneeRatio2, raw(record.kneeRatio2));
        t += setThrough(c.kneeRatio3, raw(record.kneeRatio3));
        t += setThrough(c.stepVoltage1, raw(record.stepVoltage1));
        t += setThrough(c.stepVoltage2, raw(record.stepVoltage2));
        t += setThrough(c.stepVoltage3, raw(record.stepVoltage3));
        t += setThrough(c.stepVoltage4, raw(record.stepVoltage4));
        t += setThrough(c.autoExposure, raw(record.autoExposure));
        t += setThrough(c.hblank, raw(record.hblank));
        t += setThrough(c.allowOverclocking, raw(record.allowOverclocking));
    };
    return KuVariant(khwsensor::setBetweenResets(
        m_reinitActive, [&](uint32_t stage) { return reset(stage); }, fields, [&] { return updateTiming(true); }));
}
