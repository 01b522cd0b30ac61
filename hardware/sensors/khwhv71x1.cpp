/*
 * Drives the HV7131 and HV7141 image sensors over an I2C channel. It identifies the type from the
 * window registers, sets the ranges and factory records for that type, and turns property changes
 * into register writes. Property sets reach onPropertySet, which writes the matching register and,
 * where frame timing depends on it, calls updateTiming. updateTiming derives row time, frame rate
 * and the exposure delays from shadows of the integration and mode registers, then sets the
 * exposure again; the exposure hook chooses clock or line integration. init must run before any
 * property set. reinit saves the current settings, runs init with timing updates suppressed
 * through m_reinitActive, and restores the settings in a fixed order.
 */
#include "hardware/sensors/khwhv71x1.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kutruncate.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwpropaccess.h"
#include "hardware/sensors/khwsensorconfigset.h"

#include <algorithm>
#include <cmath>

using khwprop::raw;
using khwprop::rawDefault;
using khwprop::rawMin;
using khwprop::setDefaultData;
using khwprop::setSingleValue;
using khwprop::setThrough;
using khwprop::storeSilently;

namespace {

constexpr uint32_t kHV7131 = khw::CAM_SENSOR_HV7131;
constexpr uint32_t kHV7141 = khw::CAM_SENSOR_HV7141;
// Initial shadows for the integration register (in lines, since mode 4 has bit 0 clear, the bit
// that selects clock counting) and for the mode register.
constexpr uint32_t kInitialIntegration = 500;
constexpr uint8_t kInitialMode = 4;

constexpr unsigned long kModeSimultaneous = PROPID_CAM_READOUT_MODE_SIMULTANEOUS_MASTER;
constexpr unsigned long kModeSnapshotTriggered = PROPID_CAM_READOUT_MODE_SNAPSHOT_TRIGGERED;

// A non-negative count truncated toward zero, saturated (NaN and negatives give 0).
uint32_t truncCount(double v)
{
    return uint32_t(std::max<int32_t>(kuTruncI32(v), 0));
}

// Copies the values in order into a buffer of the same size, e.g. {0x12, 0x34} gives the two bytes
// 0x12 0x34.
KuDataBuffer<unsigned char> bytes(std::initializer_list<unsigned char> values)
{
    KuDataBuffer<unsigned char> buffer(uint32_t(values.size()));
    unsigned char* p = buffer.getPtr();
    for (const unsigned char v : values)
        *p++ = v;
    return buffer;
}

} // namespace

// Only the properties every type shares are registered here; init adds the rest once, with either
// per-colour or monochrome gains. The monochrome gain refers to the current record's green gain,
// so setting it changes gainGreen.
KhwHV71x1::KhwHV71x1(const std::string& /*name*/)
    : tConfigObject(tConfig::serializableName(), KhwHV71x1Configs::factoryConfigHV7131()),
      m_globalShutter(false), m_deviceType(static_cast<unsigned long>(PROPID_CAM_DEVICE_TYPE_CMOS)),
      m_sensorSize(KuSize<int>(648, 488)), m_pixelClock(0.0f, 12.0f, 5.0f, 15.0f, 0.1f, true, "Pixel Clock [MHz]"),
      m_readoutMode(kModeSimultaneous, kModeSimultaneous, kModeSimultaneous,
                    static_cast<unsigned long>(PROPID_CAM_READOUT_MODE_SNAPSHOT_CONTINUOUS), 1ul, true,
                    "Sensor Readout Mode"),
      m_roi(KuRect<int>()), m_defaultRoi1of9(KuRect<int>()),
      m_clockDivider(0, 0, 0, 11, 1, true, "Master Clock Divider"),
      m_vblankLines(0, 30, 0, 100, 1, true, "VBlank Duration [lines]"), m_rowTimeMs(0.0f), m_framerate(0.0f),
      m_exp2vs(0.0f), m_trg2exp(0.0f), m_framerateMax(0.0f),
      m_bayerOrientation(static_cast<unsigned long>(PROPID_CAM_BAYER_PATTERN_ORIENTATION_BGGR)),
      m_monochromeMode(false)
{
    m_monochromeGain.init(KuPropertyReference(&cur().gainGreen), "Monochrome Gain");
    addProperty(&m_globalShutter);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeCmos);
    addProperty(&m_sensorSize);
    addProperty(&m_pixelClock);
}

KhwHV71x1::~KhwHV71x1() = default;

bool KhwHV71x1::isMonochrome() const
{
    return raw(m_monochromeMode);
}

bool KhwHV71x1::isSnapshotTriggered() const
{
    return raw(m_readoutMode) == kModeSnapshotTriggered;
}

int KhwHV71x1::sensorWidth() const
{
    return raw(m_sensorSize).width();
}

int KhwHV71x1::sensorHeight() const
{
    return raw(m_sensorSize).height();
}

KhwTransfer KhwHV71x1::writeReg16(uint8_t reg, uint32_t value)
{
    // High byte first: 0x1234 sends 0x12 then 0x34.
    return writeRegBytes(reg, bytes({uint8_t(value >> 8), uint8_t(value)}));
}

// The stage is ignored and nothing is written; reinit and setValue still call it at their fixed
// points.
KhwTransfer KhwHV71x1::reset(uint32_t /*stage*/)
{
    return KhwTransfer();
}

// ---- exposure conversions ----
// clocks(E) = E x clock x 0.001 x 1e6 / 2^d + 0.5, truncated, in double from the single-precision
// E and clock with 0.001 as the single-precision constant, so that rounding matches the chip's
// tables.

uint32_t KhwHV71x1::exposureToClocks(float ms) const
{
    // Example: 10 ms at 12 MHz with divider exponent 0 gives 10 x 12 x 0.001 x 1e6 = 120000 clocks
    // (plus 0.5, truncated); exponent 1 halves it to 60000.
    const double divider = std::ldexp(1.0, raw(m_clockDivider));
    return truncCount(double(ms) * double(raw(m_pixelClock)) * double(0.001f) * 1e6 / divider + 0.5);
}

uint32_t KhwHV71x1::exposureToLines(float ms) const
{
    const uint32_t width = uint32_t(std::max(sensorWidth(), 1));
    // Rounds to the nearest whole line: 120000 clocks on a 648-pixel line give (120000 + 324) /
    // 648 = 185 lines. A width of 0 or less counts as 1.
    return (exposureToClocks(ms) + width / 2) / width;
}

double KhwHV71x1::clocksToExposure(uint32_t clocks) const
{
    // Inverse of exposureToClocks without rounding: 324000 clocks at 12 MHz, exponent 0, give 27
    // ms.
    const double divider = std::ldexp(1.0, raw(m_clockDivider));
    return double(clocks) * 1000.0 / (double(raw(m_pixelClock)) * 1e6 / divider);
}

// ---- identification and initialisation ----

uint32_t KhwHV71x1::identify()
{
    // Reads the eight-byte window at register 0x10 in the layout the ROI hook writes: row start,
    // column start, height, width, each big-endian. KuRect takes the column before the row.
    const KuDataBuffer<unsigned char> window = channel("KhwHV71x1::init").readNow(0x10, 8);
    const unsigned char* b = window.getConstPtr();
    const int rowStart = b[0] << 8 | b[1];
    const int columnStart = b[2] << 8 | b[3];
    const int height = b[4] << 8 | b[5];
    const int width = b[6] << 8 | b[7];
    const KuRect<int> found(columnStart, rowStart, width, height);
    // Only these two exact windows are recognised; any other content throws.
    if (found == KuRect<int>(3, 3, 641, 482)) {
        kuLogI << "KhwHV71x1::init detected camera type: HV7131" << KuLogStream::endLine;
        return kHV7131;
    }
    if (found == KuRect<int>(5, 5, 802, 602)) {
        kuLogI << "KhwHV71x1::init detected camera type: HV7141" << KuLogStream::endLine;
        return kHV7141;
    }
    throw KxBase("KhwHV71x1::init couldn't identify camera type");
}

void KhwHV71x1::init(float pixelClockMHz, uint32_t cameraType, bool monochrome, uint8_t fullWindow)
{
    KhwTransfer local;
    tConfig& current = cur();
    m_pixelClock.setValue(pixelClockMHz);
    m_fullWindow = fullWindow;

    // Registration happens once: reinit calls init with m_reinitActive set and passes back the
    // monochrome flag and camera type found here.
    if (!m_reinitActive) {
        addProperty(&m_readoutMode);
        addProperty(&m_modeSimultaneous);
        addProperty(&m_modeSnapshotTriggered);
        addProperty(&m_modeSnapshotContinuous);
        addProperty(&m_roi);
        addProperty(&m_defaultRoi1of9);
        addProperty(&m_clockDivider);
        addProperty(&m_rowTimeMs);
        addProperty(&m_framerate);
        addProperty(&m_exp2vs);
        addProperty(&m_trg2exp);
        addProperty(&current.exposure);
        addProperty(&current.resetLevel);
        addProperty(&current.pixelBias);
        addProperty(&current.hblank);
        addProperty(&current.vblankPixels);
        setSingleValue(m_monochromeMode, monochrome);
        // A type of 0 means read it from the chip.
        m_cameraType = cameraType == 0 ? identify() : cameraType;
        if (monochrome) {
            addProperty(&m_monochromeGain);
        } else {
            addProperty(&current.gainRed);
            addProperty(&current.gainGreen);
            addProperty(&current.gainBlue);
            addProperty(&m_bayerOrientation);
        }
        addProperty(&m_monochromeMode);
    }

    const bool full = m_fullWindow != 0;
    if (m_cameraType == kHV7131 || m_cameraType == kHV7141) {
        const bool v7131 = m_cameraType == kHV7131;
        KuSize<int> size;
        KuRect<int> roiDefault, roi1of9;
        int linesMax = 0;
        if (v7131) {
            getrFactoryDefaults() = KhwHV71x1Configs::factoryConfigHV7131();
            size = KuSize<int>(648, 488);
            linesMax = 100;
            roiDefault = full ? KuRect<int>(4, 4, 642, 482) : KuRect<int>(4, 4, 640, 480);
            roi1of9 = KuRect<int>(12, 4, 624, 480);
        } else {
            // Relies on the monochrome flag stored above on the first init.
            const bool mono = isMonochrome();
            getrFactoryDefaults() = mono ? KhwHV71x1Configs::factoryConfigHV7141Monochrome()
                                         : KhwHV71x1Configs::factoryConfigHV7141Colour();
            size = KuSize<int>(812, 612);
            linesMax = 80;
            if (!full)
                roiDefault = KuRect<int>(6, 2, 800, 608);
            else
                roiDefault = mono ? KuRect<int>(6, 6, 800, 600) : KuRect<int>(6, 6, 802, 602);
            roi1of9 = KuRect<int>(22, 6, 768, 600);
        }
        setSingleValue(m_sensorSize, size);
        // Sets the ROI's value, default, minimum, maximum and step. The maximum spans the whole
        // sensor, e.g. 812 x 612 on the HV7141, and the default follows the full-window choice.
        m_roi.setDataWithDescription(KuRect<int>(3, 3, 641, 482), roiDefault, KuRect<int>(0, 0, 2, 1),
                                     KuRect<int>(0, 0, size.width(), size.height()), KuRect<int>(2, 2, 2, 1), true,
                                     "ROI");
        setSingleValue(m_defaultRoi1of9, roi1of9);
        // The vertical blank range in lines tops out at 100 on the HV7131 and at 80 on the HV7141.
        m_vblankLines.setDataWithDescription(std::string("VBlank Duration [lines]"), 0, 30, 0, linesMax, 1, true);
    }

    if (!m_reinitActive) {
        // Defaults start as the factory record only once. On reinit, defaults set through setValue
        // stay, and the current record is reset to them below.
        getrDefaults() = getrFactoryDefaults();
        addProperty(&m_vblankLines);
    }
    current = getrDefaults();

    // The shadows record what the driver assumes the chip holds. setIntegrationTime and
    // applyExposure compare against them to skip writes, so they are reset along with the chip
    // setup.
    m_readoutMode.setValue(kModeSimultaneous);
    m_clockDivider.setValue(0);
    m_vblankLines.setValue(0);
    m_integrationShadow = kInitialIntegration;
    m_modeShadow = kInitialMode;
    m_controlShadow = 0;

    if (isMonochrome()) {
        // Bit 1 of register 0x02 is set for monochrome sensors.
        m_controlShadow |= 2;
        local += writeReg(0x02, m_controlShadow);
    }
    // The initial exposure is 500 lines expressed in milliseconds: 500 x 648 = 324000 clocks,
    // which is 27 ms at 12 MHz.
    current.exposure.setValue(float(clocksToExposure(kInitialIntegration * uint32_t(std::max(sensorWidth(), 0)))));
    // During reinit this returns no transfer; otherwise it recomputes timing and sets the exposure
    // again. checkPending is then called on everything init wrote.
    local += updateTiming(true);
    local.checkPending();
}

// ---- exposure and timing ----

KhwTransfer KhwHV71x1::setIntegrationTime(uint32_t value)
{
    // An unchanged value writes nothing.
    if (value == m_integrationShadow)
        return KhwTransfer();
    m_integrationShadow = value;
    // 24 bits, high byte first, to register 0x25: 120000 = 0x01D4C0 sends 0x01, 0xD4, 0xC0.
    return writeRegBytes(0x25, bytes({uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)}));
}

KhwTransfer KhwHV71x1::applyExposure()
{
    KhwTransfer t;
    const float e = raw(cur().exposure);
    // Clock mode is chosen while the exposure fits in kMaxIntegrationClocks; longer exposures
    // clear bit 0 of the mode register and count in lines.
    const bool inClocks = !(clocksToExposure(kMaxIntegrationClocks) < double(e));
    const uint8_t mode = uint8_t((m_modeShadow & ~1u) | (inClocks ? 1u : 0u));
    // The mode register is written only when it changes, which the shadow tracks.
    if (mode != m_modeShadow) {
        m_modeShadow = mode;
        t += writeReg(0x01, m_modeShadow);
    }
    t += setIntegrationTime(inClocks ? exposureToClocks(e) : exposureToLines(e));
    // Called with false: setting the exposure again would loop back here through the exposure
    // hook.
    t += updateTiming(false);
    return t;
}

KhwTransfer KhwHV71x1::updateTiming(bool reapplyExposure)
{
    // Silent during reinit, which calls it once more after every value has been restored.
    if (m_reinitActive)
        return KhwTransfer();
    tConfig& current = cur();
    const int64_t width = sensorWidth();
    const int64_t height = sensorHeight();
    const int64_t hb = raw(current.hblank);
    const KuRect<int> roi = raw(m_roi);
    const int64_t y = roi.y();
    const int64_t h = roi.height();
    const bool inClocks = (m_modeShadow & 1) != 0;

    // Seconds per clock = 2^divider / MHz x 1e-6, e.g. 83.3 ns at 12 MHz with exponent 0.
    m_secondsPerClock = float(std::ldexp(1.0, raw(m_clockDivider))) / raw(m_pixelClock) * 1e-6f;
    // Line mode counts integration in lines, so it is scaled by the sensor width to get clocks.
    m_integrationClocks = m_integrationShadow * (inClocks ? 1u : uint32_t(width));
    m_rowLength = uint32_t(hb + width);
    setSingleValue(m_rowTimeMs, float(m_rowLength) * m_secondsPerClock * 1000.0f);

    // Triggered snapshots use the minimum vertical blank, matching what the readout-mode hook
    // writes to register 0x22.
    const int64_t vb = isSnapshotTriggered() ? rawMin(current.vblankPixels) : raw(current.vblankPixels);
    int64_t rows = h;
    // A window that reaches past the sensor height counts only the rows left below its start.
    if (y + h - 1 > height)
        rows = height - y - 1;
    const int64_t integration = m_integrationShadow;
    // Integration longer than the readout lengthens the frame: in clock mode by the excess over
    // rows x width, in line mode by the excess lines x 1024.
    const int64_t extra =
        inClocks ? std::max<int64_t>(integration - width * rows, 0) : std::max<int64_t>(integration - rows, 0) * 1024;
    const int64_t tail = hb + int64_t(m_integrationClocks) + width + height + 2;
    int64_t frame = h * int64_t(m_rowLength);
    if (raw(m_readoutMode) != kModeSimultaneous)
        frame += tail;
    // Example in simultaneous mode with width 648, hblank 0, vblank 0, height 480 and 500 lines of
    // integration: 480 x 648 + 20 x 1024 = 331520 clocks, about 36.2 frames per second at 12 MHz.
    frame += extra + vb;
    m_frameClocks = uint32_t(std::clamp<int64_t>(frame, 0, UINT32_MAX));
    const double spc = m_secondsPerClock;
    setSingleValue(m_framerate, float(1.0 / (double(m_frameClocks) * spc)));
    // exp2vs is readout plus integration; trg2exp is the tail without integration plus the extra
    // and the vertical blank. Both are in milliseconds.
    setSingleValue(m_exp2vs, float(double(h * int64_t(m_rowLength) + int64_t(m_integrationClocks)) * spc * 1000.0));
    setSingleValue(m_trg2exp, float(double(tail - int64_t(m_integrationClocks) + extra + vb) * spc * 1000.0));
    // Refreshes the maximum frame rate for the new row length and divider, using the last clock
    // given.
    setPixelClock(m_clockMHz);

    const float e = raw(current.exposure);
    // A non-negative exposure is set again through its property. The exposure hook then runs
    // applyExposure, which comes back here with false and calls the timing callbacks; otherwise
    // the callbacks are called here.
    if (reapplyExposure && !(e < 0.0f))
        return setThrough(current.exposure, e);
    KhwTransfer result;
    callTimingChangedCallbacks(result);
    return result;
}

void KhwHV71x1::setPixelClock(float megahertz)
{
    m_clockMHz = megahertz;
    // A clock of 0 removes the maximum frame rate property instead of computing it.
    if (megahertz == 0.0f) {
        removeProperty(&m_framerateMax);
        return;
    }
    tConfig& current = cur();
    const double width = sensorWidth();
    const double h = raw(m_roi).height();
    // Shortest frame with minimum blanking. Example, simultaneous mode with minimums of 0: 480 x
    // (648 + 0) = 311040 clocks, about 38.6 frames per second at 12 MHz with exponent 0.
    const double minFrame =
        raw(m_readoutMode) == kModeSimultaneous
            ? h * (width + rawMin(current.hblank)) + rawMin(current.vblankPixels)
            : h * double(m_rowLength) + rawMin(current.vblankPixels) + rawMin(current.hblank) + sensorHeight() + 2;
    setSingleValue(m_framerateMax,
                   float(double(megahertz) * 1e6 / minFrame / std::ldexp(1.0, raw(m_clockDivider))));
    addProperty(&m_framerateMax);
}

KhwTransfer KhwHV71x1::setMinVBlankPixels(uint16_t minimum)
{
    tConfig& current = cur();
    // Raises the minimum in the factory, default and current records alike and lifts each default
    // to at least that minimum; the stored values are kept.
    for (tConfig* c : {&getrFactoryDefaults(), &getrDefaults(), &current}) {
        KuProperty<PROPID_CAM_VBLANK_DURATION_PIXELS_I>& p = c->vblankPixels;
        using R = khwprop::Raw<int>;
        p.setData(R::value(p), std::max<int>(R::defaultValue(p), minimum), minimum, R::max(p), R::step(p),
                  R::writable(p));
    }
    // Only the current value goes through the hook, which writes the register, and only when it
    // fell below the new minimum.
    if (raw(current.vblankPixels) < int(minimum))
        return setThrough(current.vblankPixels, int(minimum));
    return KhwTransfer();
}

KhwTransfer KhwHV71x1::startLevelRead(KuDataBuffer<unsigned char>& buffer)
{
    return channel("KhwHV71x1::startLevelRead").read(LEVEL_REGISTER, buffer);
}

// ---- property hooks ----

void KhwHV71x1::onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result)
{
    tConfig& current = cur();
    KhwTransfer t;
    const auto low = [](int v) { return uint8_t(uint32_t(v) & 0xFF); };
    // Exposure is applied even when its value did not change. updateTiming sets the same value
    // again after a divider, mode, clock or blank change, so the integration registers follow the
    // new timing.
    if (id == PROPID_CAM_EXPOSURE_TIME_F) {
        t += applyExposure();
    } else if (changed) {
        switch (id) {
        case PROPID_CAM_MASTER_CLOCK_DIVIDER_I:
            // Only the low byte of the divider exponent goes to register 0x28.
            t += writeReg(0x28, low(raw(m_clockDivider)));
            t += updateTiming(true);
            break;
        case PROPID_CAM_READOUT_MODE_E:
            // Register 0x22 gets the minimum vertical blank in triggered snapshot mode and the
            // current one otherwise.
            t += writeReg16(0x22, uint32_t(isSnapshotTriggered() ? rawMin(current.vblankPixels)
                                                                  : raw(current.vblankPixels)));
            t += updateTiming(true);
            break;
        case PROPID_CAM_HBLANK_DURATION_I:
            t += writeReg16(0x20, uint32_t(raw(current.hblank)));
            t += updateTiming(true);
            break;
        case PROPID_CAM_VBLANK_DURATION_I: {
            // Lines become pixels at the sensor width, e.g. 30 lines x 648 = 19440, and 0 lines
            // means the minimum. The pixels hook then sets the lines back from the result, so a
            // clamped pixel value shows in the lines too.
            const int64_t product = int64_t(raw(m_vblankLines)) * sensorWidth();
            const int64_t pixels = product == 0 ? rawMin(current.vblankPixels) : product;
            t += setThrough(current.vblankPixels, int(std::clamp<int64_t>(pixels, INT32_MIN, INT32_MAX)));
            break;
        }
        case PROPID_CAM_VBLANK_DURATION_PIXELS_I: {
            const int pixels = raw(current.vblankPixels);
            // In triggered snapshot mode the register keeps the minimum, so both the write and the
            // timing update are skipped.
            if (!isSnapshotTriggered())
                t += writeReg16(0x22, uint32_t(pixels));
            m_vblankLines.setValue(sensorWidth() != 0 ? pixels / sensorWidth() : 0);
            if (!isSnapshotTriggered())
                t += updateTiming(true);
            break;
        }
        case PROPID_CAM_GAIN_RED_I:
            t += writeReg(0x31, low(raw(current.gainRed)));
            break;
        case PROPID_CAM_GAIN_GREEN_I:
            t += writeReg(0x32, low(raw(current.gainGreen)));
            break;
        case PROPID_CAM_GAIN_BLUE_I:
            t += writeReg(0x33, low(raw(current.gainBlue)));
            break;
        case PROPID_CAM_GAIN_MONOCHROME_I: {
            const int green = raw(current.gainGreen);
            // Red and blue follow green without hooks; only the green register is written.
            storeSilently(current.gainRed, green);
            storeSilently(current.gainBlue, green);
            t += writeReg(0x32, low(green));
            break;
        }
        case PROPID_CAM_ROI_RECT_I: {
            const KuRect<int> roi = raw(m_roi);
            const auto hi = [](int v) { return uint8_t(uint32_t(v) >> 8); };
            const auto lo = [](int v) { return uint8_t(uint32_t(v)); };
            // Eight bytes at 0x10: row start, column start, height, width, each high byte first.
            t += writeRegBytes(0x10, bytes({hi(roi.y()), lo(roi.y()), hi(roi.x()), lo(roi.x()), hi(roi.height()),
                                            lo(roi.height()), hi(roi.width()), lo(roi.width())}));
            if (previous.get<KuRect<int>>().height() != roi.height())
                t += updateTiming(true);
            break;
        }
        case PROPID_CAM_RESET_LEVEL_ADJ_I:
            t += writeReg(0x30, low(raw(current.resetLevel)));
            break;
        case PROPID_CAM_PIXEL_BIAS_ADJ_I:
            t += writeReg(0x34, low(raw(current.pixelBias)));
            break;
        case PROPID_CAM_PIXEL_CLOCK_F:
            t += updateTiming(true);
            break;
        default:
            break;
        }
    }
    // The collected transfer is handed back only when there is one and the caller gave a slot for
    // it.
    if (!t.isEmpty() && result)
        result->getr<KhwTransfer>() += t;
}

// ---- configuration record ----

KuVariant KhwHV71x1::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    tConfig& c = cur();
    // DEFAULTS changes only the default attribute, in the defaults record and the current one, and
    // derives the line default, e.g. 19440 pixels / 648 = 30 lines; nothing is written to the
    // chip.
    if (which == DEFAULTS) {
        for (tConfig* target : {&getrDefaults(), &c}) {
            target->exposure.setDefault(raw(record.exposure));
            target->resetLevel.setDefault(raw(record.resetLevel));
            target->pixelBias.setDefault(raw(record.pixelBias));
            target->gainRed.setDefault(raw(record.gainRed));
            target->gainGreen.setDefault(raw(record.gainGreen));
            target->gainBlue.setDefault(raw(record.gainBlue));
            target->hblank.setDefault(raw(record.hblank));
            target->vblankPixels.setDefault(raw(record.vblankPixels));
        }
        if (sensorWidth() != 0)
            setDefaultData(m_vblankLines, raw(record.vblankPixels) / sensorWidth());
        return KuVariant();
    }
    // Any other selector is ignored.
    if (which != CURRENT)
        return KuVariant();
    // Each value goes through its property's rules and hook. On monochrome sensors the shared gain
    // is set instead, and its hook copies green to red and blue.
    const auto fields = [&](KhwTransfer& t, bool /*nested*/) {
        t += setThrough(c.exposure, raw(record.exposure));
        t += setThrough(c.resetLevel, raw(record.resetLevel));
        t += setThrough(c.pixelBias, raw(record.pixelBias));
        if (isMonochrome()) {
            t += m_monochromeGain.KuTypedProperty<int, KhwTransfer>::setValue(raw(record.gainGreen));
        } else {
            t += setThrough(c.gainRed, raw(record.gainRed));
            t += setThrough(c.gainGreen, raw(record.gainGreen));
            t += setThrough(c.gainBlue, raw(record.gainBlue));
        }
        t += setThrough(c.hblank, raw(record.hblank));
        t += setThrough(c.vblankPixels, raw(record.vblankPixels));
    };
    // khwsensor::setBetweenResets gets the reinit flag, the reset, the field writes and a final
    // timing update. Its variant holds the collected KhwTransfer, which reinit reads back.
    return KuVariant(khwsensor::setBetweenResets(
        m_reinitActive, [&](uint32_t stage) { return reset(stage); }, fields, [&] { return updateTiming(true); }));
}

// ---- re-initialisation ----

KhwTransfer KhwHV71x1::reinit()
{
    KhwTransfer result;
    // Set first so that init neither registers properties again nor sends timing updates.
    m_reinitActive = true;
    // Whatever happens, nothing collected meanwhile is delivered.
    khwsensor::NotificationHold<KhwHV71x1> hold(*this);
    try {
        // Everything init resets is saved first: init copies the defaults into the current record
        // and resets the mode, the divider and the vertical blank.
        const tConfig kept = cur();
        const unsigned long keptMode = raw(m_readoutMode);
        const KuRect<int> keptRoi = raw(m_roi);
        const int keptDivider = raw(m_clockDivider);
        // Kept as 16 bits, the width setMinVBlankPixels takes.
        const uint16_t keptMinimum = uint16_t(uint32_t(rawMin(cur().vblankPixels)) & 0xFFFFu);
        const bool keptMonochrome = isMonochrome();
        const float keptClock = raw(m_pixelClock);
        const uint8_t keptFullWindow = m_fullWindow;
        const uint32_t keptType = m_cameraType;

        init(keptClock, keptType, keptMonochrome, keptFullWindow);
        result += reset(0);
        // The restore order matters. The minimum comes before the record so the record's vertical
        // blank fits, the readout mode before the record so the pixels hook writes register 0x22
        // for that mode, and the divider before the exposure is converted.
        result += setMinVBlankPixels(keptMinimum);
        result += setThrough(m_readoutMode, keptMode);
        result += setThrough(m_roi, keptRoi);
        result += setThrough(m_clockDivider, keptDivider);
        result += setValue(CURRENT, kept).getr<KhwTransfer>();
        // Cleared before the final timing update so that it recomputes and sets the exposure
        // again.
        m_reinitActive = false;
        result += updateTiming(true);
        result += reset(1);
    } catch (...) {
        // Cleared on failure too, or every later timing update would stay silent.
        m_reinitActive = false;
        throw;
    }
    return result;
}
