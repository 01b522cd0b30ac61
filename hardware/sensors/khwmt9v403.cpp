/*
 * Drives an MT9V403 sensor over I2C by turning property changes into register writes and keeping
 * the published timing figures in step with them. Property sets arrive in onPropertySet, which
 * writes the affected registers and calls updateTiming for anything that alters row or frame
 * length. updateTiming recomputes row time, frame rate and the derived delays, then re-sets the
 * exposure so that exposureToRegisters can derive the coarse and fine shutter values for the new
 * row time. init must run before any property set: it publishes most properties, picks the colour
 * or monochrome records and primes the shutter shadows. reinit repeats init, then restores the
 * saved window, mode and record while the chip is held stopped.
 */
#include "hardware/sensors/khwmt9v403.h"

#include "foundation/memory/kudatabuffer.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorconfigset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using khwprop::raw;
using khwprop::rawDefault;
using khwprop::rawMin;
using khwprop::setDefaultData;
using khwprop::setSingleValue;
using khwprop::setThrough;
using khwprop::storeSilently;
using khwsensor::words;

// Until a window is set, updateTiming works with this rectangle's height of 479, and reinit
// compares against this exact value to decide whether to restore a window.
const KuRect<int> KhwMT9V403::kUnsetRoi(-1, -1, 641, 479);

namespace {

constexpr int kRowOverhead = 671; // pixel clocks a row takes beyond the horizontal blank
// Rows in one coarse shutter unit: register 0x08 counts in steps of this many row times, and init
// primes the fine shadow with this value.
constexpr int kFrameUnitRows = 502;

// Maps a readout-mode property value to the code that onPropertySet writes to register 0x07 when
// the mode changes.
uint16_t modeCode(unsigned long mode)
{
    switch (mode) {
    case PROPID_CAM_READOUT_MODE_SEQUENTIAL_MASTER:
        return 4;
    case PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED:
    case PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS:
        return 2;
    case PROPID_CAM_READOUT_MODE_SLAVE:
        return 0;
    default:
        return 5; // simultaneous master, and every value not listed
    }
}

} // namespace

// The ROI starts at kUnsetRoi; the remaining properties are published only by the first init.
KhwMT9V403::KhwMT9V403(const std::string& /*name*/)
    : tConfigObject(tConfig::serializableName(), KhwMT9V403Configs::factoryConfigColour()),
      m_globalShutter(true), m_deviceType(static_cast<unsigned long>(PROPID_CAM_DEVICE_TYPE_CMOS)),
      m_sensorSize(KuSize<int>(656, 492)), m_pixelClock(0.0f, 12.0f, 5.0f, 66.0f, 0.1f, true, "Pixel Clock [MHz]"),
      m_readoutMode(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER),
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS), 1ul, true,
                    "Sensor Readout Mode"),
      m_roi(kUnsetRoi, KuRect<int>(0, 0, 642, 482), KuRect<int>(0, 0, 2, 1), KuRect<int>(0, 0, 656, 492),
            KuRect<int>(2, 2, 2, 1), true, "ROI"),
      m_rowTimeMs(0.0f), m_framerate(0.0f), m_vsyncTimeout(0.0f), m_trg2exp(0.0f), m_exp2vs(0.0f),
      m_framerateMax(0.0f), m_bayerOrientation(static_cast<unsigned long>(PROPID_CAM_BAYER_PATTERN_ORIENTATION_GBRG)),
      m_monochromeMode(false)
{
    addProperty(&m_globalShutter);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeCmos);
    addProperty(&m_sensorSize);
    addProperty(&m_pixelClock);
}

KhwMT9V403::~KhwMT9V403() = default;

unsigned long KhwMT9V403::readoutMode() const
{
    return raw(m_readoutMode);
}

bool KhwMT9V403::isMonochrome() const
{
    return raw(m_monochromeMode);
}

// An entry whose DAC pointer is null counts as absent, so the voltage is then neither published
// nor written.
const KhwMT9V403::tDacOutput* KhwMT9V403::antiBloomingDac() const
{
    const auto entry = m_dacPorts.find(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F);
    return entry == m_dacPorts.end() || !entry->second.dac ? nullptr : &entry->second;
}

// ---- initialisation ----

void KhwMT9V403::init(float pixelClockMHz, const tDacPorts& dacPorts, bool monochrome)
{
    KhwTransfer local;
    tConfig& current = cur();
    // Only the first call publishes properties, reads the revision, takes the DAC map and picks
    // the factory records; reinit sets m_reinitActive first, so its call only resets the values
    // below.
    if (!m_reinitActive) {
        addProperty(&m_readoutMode);
        addProperty(&m_modeSimultaneous);
        addProperty(&m_modeSequential);
        addProperty(&m_modeSnapshotTriggered);
        addProperty(&m_modeSlave);
        addProperty(&m_modeSnapshotContinuous);
        addProperty(&m_roi);
        addProperty(&m_rowTimeMs);
        addProperty(&m_framerate);
        addProperty(&m_vsyncTimeout);
        addProperty(&m_trg2exp);
        addProperty(&m_exp2vs);
        addProperty(&current.exposure);
        addProperty(&current.gainDoubling);
        addProperty(&current.hblank);
        addProperty(&current.vblank);

        // Register 0x00 is read once and only logged.
        const uint16_t revision = readRegs(0x00, 1).getConstPtr()[0];
        char line[64];
        std::snprintf(line, sizeof line, "KhwMT9V403::init chip revision 0x%x", unsigned(revision));
        kuLogI << line << KuLogStream::endLine;

        // The address check skips assigning the map to itself when a caller passes m_dacPorts back
        // in.
        if (&dacPorts != &m_dacPorts)
            m_dacPorts = dacPorts;
        setSingleValue(m_monochromeMode, monochrome);
        // Monochrome publishes a single gain aliasing the green gain in place of the three colour
        // gains and the Bayer orientation, and its window default is 640 x 480 instead of 642 x
        // 482.
        if (monochrome) {
            getrFactoryDefaults() = KhwMT9V403Configs::factoryConfigMonochrome();
            getrDefaults() = getrFactoryDefaults();
            setDefaultData(m_roi, KuRect<int>(0, 0, 640, 480));
            m_monochromeGain.init(KuPropertyReference(&current.gainGreen), "Monochrome Gain");
            addProperty(&m_monochromeGain);
        } else {
            getrFactoryDefaults() = KhwMT9V403Configs::factoryConfigColour();
            getrDefaults() = getrFactoryDefaults();
            setDefaultData(m_roi, KuRect<int>(0, 0, 642, 482));
            addProperty(&current.gainRed);
            addProperty(&current.gainGreen);
            addProperty(&current.gainBlue);
            addProperty(&m_bayerOrientation);
        }
        // Publishing follows the DAC map: without a usable DAC entry the voltage property is
        // withdrawn.
        if (antiBloomingDac())
            addProperty(&current.antiBloomingVoltage);
        else
            removeProperty(&current.antiBloomingVoltage);
        addProperty(&m_monochromeMode);
    }

    // The current record falls back to the defaults; onPropertyGet then replaces the anti-blooming
    // value with what the DAC reports, or with its default.
    current = getrDefaults();
    onPropertyGet(PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F);
    m_roi.setValue(kUnsetRoi);

    // Shadows primed to coarse 0 and fine 502 rows: a negative record exposure is turned into this
    // time (one frame unit) by updateTiming, and later exposure sets write 0x08 or 0x09 only where
    // their values differ.
    m_coarseShutter = 0;
    m_fineShutter = kFrameUnitRows;
    m_readoutMode.setValue(static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER));
    m_pixelClock.setValue(pixelClockMHz);
    // Marks the chip as running, so that the next reset(0) writes register 0x0E.
    m_running = true;

    // updateTiming(true) also issues the exposure register writes through the exposure's set hook.
    local += updateTiming(true);
    local.checkPending();
}

KhwTransfer KhwMT9V403::reset(uint32_t stage)
{
    // Any non-zero stage means run; when the state already matches, an empty transfer is returned
    // and nothing is written.
    const bool run = stage != 0;
    if (run == m_running)
        return KhwTransfer();
    m_running = run;
    return writeReg(0x0E, run ? 0 : 1);
}

KhwTransfer KhwMT9V403::reinit()
{
    KhwTransfer result;
    // The previous flag is kept so that a throw restores it instead of clearing it.
    const bool wasActive = m_reinitActive;
    m_reinitActive = true;
    // Whatever happens, nothing collected meanwhile is delivered.
    khwsensor::NotificationHold<KhwMT9V403> hold(*this);
    try {
        // Saved before init, which overwrites the record with the defaults and the ROI with
        // kUnsetRoi.
        const tConfig kept = cur();
        const KuRect<int> keptRoi = raw(m_roi);
        const unsigned long keptMode = raw(m_readoutMode);
        const bool keptMonochrome = raw(m_monochromeMode);
        const float keptClock = raw(m_pixelClock);

        init(keptClock, m_dacPorts, keptMonochrome);
        // init left m_running true, so this reset writes the stop, and the restores below run with
        // the chip halted.
        result += reset(0);
        // A window that was never set stays at kUnsetRoi.
        if (keptRoi != kUnsetRoi)
            result += setThrough(m_roi, keptRoi);
        result += setThrough(m_readoutMode, keptMode);
        // With m_reinitActive set, the record is applied nested (no resets, no anti-blooming
        // voltage, no timing), and every updateTiming the property hooks call returns empty.
        result += setValue(CURRENT, kept).getr<KhwTransfer>();
        // Cleared before the final timing pass so that updateTiming actually computes and re-sets
        // the exposure.
        m_reinitActive = false;
        result += updateTiming(true);
        result += reset(1);
    } catch (...) {
        m_reinitActive = wasActive;
        throw;
    }
    return result;
}

// ---- timing ----

KhwTransfer KhwMT9V403::updateTiming(bool reapply)
{
    // During reinit the timing is computed once at the end instead of once for each restored
    // property.
    if (m_reinitActive)
        return KhwTransfer();
    tConfig& current = cur();
    const float clock = raw(m_pixelClock);
    const int hb = raw(current.hblank);
    const int h = raw(m_roi).height();
    // Example: hblank 169 at 12 MHz gives 840 clocks per row, a 70 µs row and a 35.14 ms frame
    // unit.
    const float rowClocks = float(hb + kRowOverhead);
    m_rowTime = rowClocks / clock * 1e-6f;
    setSingleValue(m_rowTimeMs, m_rowTime * 1000.0f);
    m_frameUnit = m_rowTime * float(kFrameUnitRows);
    m_roiTime = float(h) * m_rowTime;

    // A negative exposure is replaced by the time the shutter shadows describe: fine rows plus
    // coarse frame units, in ms.
    if (raw(current.exposure) < 0.0f)
        current.exposure.setValue((float(m_fineShutter) * m_rowTime + float(m_coarseShutter) * m_frameUnit) * 1000.0f);
    const float e = raw(current.exposure);

    // In snapshot-triggered mode register 0x06 holds the minimum vertical blank (see
    // onPropertySet), so the timing uses it as well.
    const int vb =
        readoutMode() == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? rawMin(current.vblank) : raw(current.vblank);
    const float tVb = rowClocks * float(vb) / clock * 1e-6f;
    const float tRoi = float(h) * rowClocks / clock * 1e-6f;
    const float tExp = e * 0.001f;
    // Simultaneous master overlaps exposure with readout, so a frame lasts the longer of the two
    // plus the blank; other modes run them one after another. Example: 30 ms exposure, 482 rows of
    // 70 µs (33.74 ms) and 35 blank rows (2.45 ms) give 36.19 ms, about 27.6 frames/s.
    const float t = readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER ? std::max(tRoi, tExp) + tVb
                                                                                 : tExp + tRoi + tVb;
    setSingleValue(m_framerate, 1.0f / t);
    // Published in ms: the frame time plus 10 %, plus 2 ms.
    setSingleValue(m_vsyncTimeout, t * 1100.0f + 2.0f);
    setSingleValue(m_trg2exp, tVb * 1000.0f);
    setSingleValue(m_exp2vs, (tExp + tRoi + tVb) * 1000.0f);

    // Refreshes the maximum frame rate for the current window and mode; m_clockMHz is the value
    // last passed to setPixelClock.
    setPixelClock(m_clockMHz);

    // Re-setting the exposure goes through its set hook into exposureToRegisters, which recomputes
    // the shutter registers for the new row time and raises the timing callbacks in its
    // updateTiming(false).
    if (reapply && e >= 0.0f)
        return setThrough(current.exposure, e);
    KhwTransfer result;
    callTimingChangedCallbacks(result);
    return result;
}

KhwTransfer KhwMT9V403::exposureToRegisters()
{
    KhwTransfer result;
    const float e = raw(cur().exposure);
    // Splits the exposure into whole frame units and leftover rows rounded to the nearest row.
    // Example: 30 ms with a 35.14 ms unit and a 70 µs row gives coarse 0 and fine 30/0.07 + 0.5 =
    // 429.07, so 429.
    const uint16_t coarse = kuLowU16(double(e * (0.001f / m_frameUnit)));
    uint16_t fine = kuLowU16(double((e * 0.001f - float(coarse) * m_frameUnit) / m_rowTime + 0.5f));
    // In simultaneous master, a fine value equal to the window height is moved one row up.
    if (readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER && int(fine) == raw(m_roi).height())
        ++fine;
    if (fine < 2)
        fine = 2;
    // Registers are written only when their shadow differs, so re-setting an unchanged exposure
    // writes nothing but still refreshes the timing.
    if (coarse != m_coarseShutter) {
        m_coarseShutter = coarse;
        result += writeReg(0x08, coarse);
    }
    if (fine != m_fineShutter) {
        m_fineShutter = fine;
        result += writeReg(0x09, fine);
    }
    result += updateTiming(false);
    return result;
}

// A zero clock withdraws the maximum frame rate property instead of dividing by zero.
void KhwMT9V403::setPixelClock(float megahertz)
{
    m_clockMHz = megahertz;
    if (megahertz == 0.0f) {
        removeProperty(&m_framerateMax);
        return;
    }
    tConfig& current = cur();
    // The maximum uses the smallest horizontal and vertical blanks; modes other than simultaneous
    // master add two rows to each frame.
    const float rowClocks = float(rawMin(current.hblank) + kRowOverhead);
    const float tRow = rowClocks / megahertz * 1e-6f;
    const float tVb = rowClocks * float(rawMin(current.vblank)) / megahertz * 1e-6f;
    const float tRoi = float(raw(m_roi).height()) * rowClocks / megahertz * 1e-6f;
    m_framerateMax = readoutMode() == PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER ? 1.0f / (tRoi + tVb)
                                                                                 : 1.0f / (tRoi + tVb + 2.0f * tRow);
    addProperty(&m_framerateMax);
}

float KhwMT9V403::getAutoPixelClock()
{
    tConfig& current = cur();
    const float e = raw(current.exposure);
    // An exposure of 0 would divide by zero, so the top clock is returned instead.
    if (e == 0.0f)
        return 66.0f;
    // This is the clock in MHz at which the window's rows last the exposure: rows times clocks per
    // row, divided by the exposure in µs. Example: 482 rows of 840 clocks over 30 ms give 13.5
    // MHz.
    const float clock = float(raw(m_roi).height()) * float(raw(current.hblank) + kRowOverhead) / e * 0.001f;
    // A NaN exposure gives the lower end.
    return std::isnan(clock) ? 5.0f : std::clamp(clock, 5.0f, 66.0f);
}

// ---- property changes ----

void KhwMT9V403::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    tConfig& current = cur();
    KhwTransfer t;
    switch (id) {
    // The exposure hook runs on every set, changed or not; updateTiming relies on this to
    // re-derive the shutter registers.
    case PROPID_CAM_EXPOSURE_TIME_F:
        t += exposureToRegisters();
        break;
    case PROPID_CAM_READOUT_MODE_E:
        if (changed) {
            // The chip is stopped while register 0x07 and the vertical blank are rewritten, then
            // returned to the running state it had before.
            const bool keptRunning = m_running;
            const unsigned long mode = readoutMode();
            t += reset(0);
            t += writeReg(0x07, modeCode(mode));
            const int vb =
                mode == PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED ? rawMin(current.vblank) : raw(current.vblank);
            // Snapshot-triggered mode gets the minimum vertical blank, while the stored vblank is
            // kept for the other modes.
            t += writeReg(0x06, uint16_t(uint32_t(vb)));
            t += updateTiming(true);
            t += reset(keptRunning ? 1 : 0);
        }
        break;
    case PROPID_CAM_HBLANK_DURATION_I:
        if (changed) {
            t += writeReg(0x05, uint16_t(uint32_t(raw(current.hblank))));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_VBLANK_DURATION_I:
        // In snapshot-triggered mode register 0x06 stays at the minimum, so a changed vblank is
        // only stored.
        if (changed && readoutMode() != PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED) {
            t += writeReg(0x06, uint16_t(uint32_t(raw(current.vblank))));
            t += updateTiming(true);
        }
        break;
    case PROPID_CAM_GAIN_RED_I:
        if (changed)
            t += writeReg(0x2E, uint16_t(uint32_t(raw(current.gainRed))));
        break;
    case PROPID_CAM_GAIN_GREEN_I:
        if (changed) {
            const uint16_t green = uint16_t(uint32_t(raw(current.gainGreen)));
            // Both green gain registers take the same value.
            t += writeReg(0x2D, green);
            t += writeReg(0x2C, green);
        }
        break;
    case PROPID_CAM_GAIN_BLUE_I:
        if (changed)
            t += writeReg(0x2B, uint16_t(uint32_t(raw(current.gainBlue))));
        break;
    case PROPID_CAM_GAIN_MONOCHROME_I: {
        // Green is mirrored into red and blue without notifications even when unchanged, keeping
        // the record consistent; the four registers from 0x2B on then all take that one value.
        const int green = raw(current.gainGreen);
        storeSilently(current.gainRed, green);
        storeSilently(current.gainBlue, green);
        if (changed) {
            const uint16_t g = uint16_t(uint32_t(green));
            t += writeRegs(0x2B, words({g, g, g, g}));
        }
        break;
    }
    case PROPID_CAM_GAIN_DOUBLING_B:
        if (changed)
            t += writeReg(0x35, raw(current.gainDoubling) ? 0 : 1);
        break;
    case PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F:
        if (changed) {
            if (const tDacOutput* out = antiBloomingDac())
                t += out->dac->setVoltage(raw(current.antiBloomingVoltage), KhwDacPort(out->port));
        }
        break;
    case PROPID_CAM_ROI_RECT_I:
        if (changed) {
            // The window registers from 0x01 on take first row, first column, last row and last
            // column, each with a fixed offset. Example: ROI (0, 0, 642, 482) writes 2, 10, 484
            // and 650.
            const KuRect<int> roi = raw(m_roi);
            const auto u16 = [](int v) { return uint16_t(uint32_t(v)); };
            t += writeRegs(0x01, words({u16(roi.y() + 2), u16(roi.x() + 10), u16(roi.y() + roi.height() - 1 + 3),
                                        u16(roi.x() + roi.width() - 1 + 9)}));
            // Only a height change alters the frame time.
            if (previous.get<KuRect<int>>().height() != roi.height())
                t += updateTiming(true);
        }
        break;
    case PROPID_CAM_PIXEL_CLOCK_F:
        if (changed)
            t += updateTiming(true);
        break;
    default:
        break;
    }
    // Transfers join the caller's result only when a result is given and something was written.
    if (!t.isEmpty() && result)
        result->getr<KhwTransfer>() += t;
}

void KhwMT9V403::onPropertyGet(uint32_t id)
{
    if (id != PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F)
        return;
    tConfig& current = cur();
    if (const tDacOutput* out = antiBloomingDac())
        current.antiBloomingVoltage.setValue(out->dac->getVoltage(KhwDacPort(out->port)));
    else
        current.antiBloomingVoltage.setValue(rawDefault(current.antiBloomingVoltage));
}

// ---- configuration record ----

KuVariant KhwMT9V403::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    tConfig& c = cur();
    if (which == DEFAULTS) {
        // Only the default attribute of each property changes, first in the defaults record and
        // then in the current one; current values stay.
        for (tConfig* target : {&getrDefaults(), &c}) {
            target->exposure.setDefault(raw(record.exposure));
            target->gainRed.setDefault(raw(record.gainRed));
            target->gainGreen.setDefault(raw(record.gainGreen));
            target->gainBlue.setDefault(raw(record.gainBlue));
            target->gainDoubling.setDefault(raw(record.gainDoubling));
            target->hblank.setDefault(raw(record.hblank));
            target->vblank.setDefault(raw(record.vblank));
            target->antiBloomingVoltage.setDefault(raw(record.antiBloomingVoltage));
        }
        return KuVariant();
    }
    if (which != CURRENT)
        return KuVariant();

    // nested is true inside reinit; it then skips the anti-blooming voltage.
    const auto fields = [&](KhwTransfer& t, bool nested) {
        t += setThrough(c.exposure, raw(record.exposure));
        if (isMonochrome()) {
            // The alias's typed setValue is used so that the monochrome gain hook runs and mirrors
            // green into red and blue.
            t += m_monochromeGain.KuTypedProperty<int, KhwTransfer>::setValue(raw(record.gainGreen));
        } else {
            t += setThrough(c.gainRed, raw(record.gainRed));
            t += setThrough(c.gainGreen, raw(record.gainGreen));
            t += setThrough(c.gainBlue, raw(record.gainBlue));
        }
        t += setThrough(c.gainDoubling, raw(record.gainDoubling));
        t += setThrough(c.hblank, raw(record.hblank));
        t += setThrough(c.vblank, raw(record.vblank));
        if (!nested)
            t += setThrough(c.antiBloomingVoltage, raw(record.antiBloomingVoltage));
    };
    // The reset and timing steps are handed over as lambdas, and the reinit flag tells
    // setBetweenResets whether to apply the fields nested.
    return KuVariant(khwsensor::setBetweenResets(
        m_reinitActive, [&](uint32_t stage) { return reset(stage); }, fields, [&] { return updateTiming(true); }));
}
