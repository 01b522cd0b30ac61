/*
 * Implements the four camera-setting records and the container that keeps a current, a defaults
 * and an initial copy of each through its serializable bases. Each record packs its properties
 * into a fixed bit record and reads them back, in the same field order and with the same
 * writability tests. On the current copy, setValue and onConfigPropertySet push changes into the
 * hardware through the three hooks and hand back the merged transfer. On the defaults copy,
 * setValue rewrites only the default attributes, in both the current and the defaults copy.
 * reinitPixelClockProperty narrows the pixel clock to the range that all attached sensors share.
 */
#include "hardware/khwcamconfigs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwcamsensorinterface.h"
#include "hardware/khwgrabinterface.h"
#include "hardware/khwpropaccess.h"

#include <algorithm>
#include <cmath>
#include <memory>

using namespace KhwCamConfigObjects;
using namespace khwprop;

namespace {

// trunc(MHz x 1000 + 0.5), the product in single precision as every x1000 field; saturated to
// the 32-bit range, NaN as 0.
uint32_t kiloHertz(float megahertz)
{
    // The multiplication is done in float, so the rounding matches the x1000 fields; for example,
    // 12.0f MHz gives 12000.0 plus 0.5, which truncates to 12000 kHz.
    const double rounded = std::trunc(double(megahertz * 1000.0f) + 0.5);
    // The test is written as a negation because every comparison with NaN is false, so NaN lands
    // here along with zero and negatives.
    if (!(rounded > 0.0))
        return 0;
    return rounded >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(rounded);
}

// A field of n bits; a missing one reads as 0 and moves the cursor to the end of the data, so
// that every later field is missing as well.
uint32_t fieldOrZero(KuBitFileBuffer& file, uint32_t n)
{
    if (!file.hasBits(n)) {
        file.skipToLimit();
        return 0;
    }
    return file.getStream().readBits(n, false);
}

// A x1000 field holds no sign: a value below 0 (the illumination intensity starts at -1.0, "not
// set") is written as 0, never as the low bits of a negative number that read back as a value
// in range. NaN is written as 0 too.
void writeThousandths(KuBitFileBuffer& file, float value, uint32_t n)
{
    file.writeFloat(value > 0.0f ? value : 0.0f, 1000, n, 0);
}

// The reference adjust (kHz from 24.576 MHz) of a pixel clock, halves away from zero.
int referenceAdjustOf(float megahertz)
{
    // For example, 24.58f MHz gives about 0.004 x 1000, which is 3.9999, and rounds to 4 kHz; 12
    // MHz gives about -12576.
    const double khz = (double(megahertz) - 24.576) * 1000.0;
    if (std::isnan(khz))
        return 0;
    // The value is clamped to the int range first, so the result of lround always fits.
    return int(std::lround(std::clamp(khz, -2147483648.0, 2147483647.0)));
}

// This is the base that onConfigPropertySet adds the reference adjust to; it is the same constant
// that referenceAdjustOf subtracts.
constexpr float kReferenceMHz = 24.576f;
// The constructor and reinitPixelClockProperty share this text, so a re-initialised property keeps
// the same description.
const char* const kPixelClockText = "Pixel Clock [MHz]";

} // namespace

// ---- records ----

PxClockConfig::PxClockConfig()
    : pixelClock(12.0f, 12.0f, 5.0f, 48.0f, 0.1f, true, kPixelClockText), autoPixelClock(false),
      referenceAdjust(0, 0, -10, 10, 1, true, "Reference Frequency Adjust [kHz]")
{
}

PxClockConfig::PxClockConfig(const PxClockConfig& other)
    : pixelClock(other.pixelClock), autoPixelClock(other.autoPixelClock), referenceAdjust(other.referenceAdjust)
{
}

PxClockConfig& PxClockConfig::operator=(const PxClockConfig& other)
{
    pixelClock = other.pixelClock;
    autoPixelClock = other.autoPixelClock;
    referenceAdjust = other.referenceAdjust;
    return *this;
}

void PxClockConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // For example, 48.0 MHz gives 48000 kHz, which is 0xBB80: a low field of 0xBB80 and a high
    // field of 0. Any value up to 524287 kHz fits the 19 bits.
    const uint32_t khz = kiloHertz(raw(pixelClock));
    bits.writeBits(khz & 0xFFFFu, 16);
    // The auto bit exists only while the property is writable. A reader that sees a different
    // writability shifts the high field by one bit.
    if (rawWritable(autoPixelClock))
        bits.writeBits(raw(autoPixelClock) ? 1u : 0u, 1);
    // Because >> binds tighter than &, this is (khz >> 16) & 7.
    bits.writeBits(khz >> 16 & 7u, 3);
}

void PxClockConfig::readRecord(KuBitFileBuffer& file)
{
    const uint32_t low = fieldOrZero(file, 16);
    // This must be the same test that writeRecord uses, or the 3-bit field is read from the wrong
    // position.
    if (rawWritable(autoPixelClock))
        file.readBits(autoPixelClock, 1, false);
    // If the data ended inside the low field, fieldOrZero has already moved to the end, so high is
    // 0 as well.
    const uint32_t high = fieldOrZero(file, 3);
    // For example, a low field of 0xBB80 and a high field of 0 give 48000 x 0.001, which is 48.0
    // MHz; a record that is missing entirely gives 0 MHz, and that goes through the same
    // checkValue test.
    const float clock = float(double(low + high * 65536u) * 0.001);
    // Straight into the value: the pixel clock reaches the hardware only through the clock hook,
    // and a clock that the sensors fixed (read-only) must not make the load fail.
    if (pixelClock.checkValue(clock))
        pixelClock.KuPropertyData<float>::setValue(clock);
    else
        pixelClock.KuPropertyData<float>::setValue(rawDefault(pixelClock));
}

// The starting value of -1.0 lies below the 0..1 range and marks the intensity as not set.
LightingConfig::LightingConfig() : intensity(-1.0f, 0.0f, 0.0f, 1.0f, 0.1f, true, "Illumination Intensity") {}

LightingConfig::LightingConfig(const LightingConfig& other) : intensity(other.intensity) {}

LightingConfig& LightingConfig::operator=(const LightingConfig& other)
{
    intensity = other.intensity;
    return *this;
}

void LightingConfig::writeRecord(KuBitFileBuffer& file)
{
    // For example, 0.5 is written as 500; the largest value, 1.0, is written as 1000, which still
    // fits under the 1024 that 10 bits can hold.
    writeThousandths(file, raw(intensity), 10);
}

void LightingConfig::readRecord(KuBitFileBuffer& file)
{
    // A record saved while the intensity was not set holds 0 and reads back as 0, so the not-set
    // state does not survive a save and a load.
    file.readBits(intensity, 1000, 10, 0);
}

// The polarity range covers four consecutive codes, one for each trigger enum value.
TriggerConfig::TriggerConfig()
    : polarity(0x21200000ul, 0x21200000ul, 0x21200000ul, 0x21200003ul, 1ul, true,
               "Polarity and Sensitivity Mode of Trigger Input Signal"),
      delay(0.0f, 0.0f, 0.0f, 1000.0f, 0.1f, true, "Trigger Input Signal Delay [ms]"),
      internalRate(10.0f, 10.0f, 1.0f, 500.0f, 0.1f, true, "Internal trigger rate [Hz]")
{
}

TriggerConfig::TriggerConfig(const TriggerConfig& other)
    : polarity(other.polarity), delay(other.delay), internalRate(other.internalRate)
{
}

TriggerConfig& TriggerConfig::operator=(const TriggerConfig& other)
{
    polarity = other.polarity;
    delay = other.delay;
    internalRate = other.internalRate;
    return *this;
}

void TriggerConfig::writeRecord(KuBitFileBuffer& file)
{
    // Only the low bits of the code reach the 2-bit field, so 0x21200002 is stored as index 2.
    file.getStream().writeBits(uint32_t(raw(polarity) & 0xFFFFu), 2);
    // For example, the 1000 ms maximum delay becomes 1000000, which fits 20 bits (at most
    // 1048575); the 500 Hz maximum rate becomes 500000.
    writeThousandths(file, raw(delay), 20);
    writeThousandths(file, raw(internalRate), 20);
}

void TriggerConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(polarity, 2, 0u);
    file.readBits(delay, 1000, 20, 0);
    file.readBits(internalRate, 1000, 20, 0);
}

StrobeConfig::StrobeConfig()
    : polarity(0x21300000ul, 0x21300000ul, 0x21300000ul, 0x21300002ul, 1ul, true, "Polarity of Strobe Output Signal"),
      delay(0.0f, 0.0f, 0.0f, 1000.0f, 0.1f, true, "Strobe Output Signal Delay [ms]"),
      width(0.1f, 0.1f, 0.0f, 1000.0f, 0.1f, true, "Strobe Output Signal Pulse Width [ms]"),
      illumination(false, false, false, true, true, true, "Enable Strobe Illumination (if available)")
{
}

StrobeConfig::StrobeConfig(const StrobeConfig& other)
    : polarity(other.polarity), delay(other.delay), width(other.width), illumination(other.illumination)
{
}

StrobeConfig& StrobeConfig::operator=(const StrobeConfig& other)
{
    polarity = other.polarity;
    delay = other.delay;
    width = other.width;
    illumination = other.illumination;
    return *this;
}

void StrobeConfig::writeRecord(KuBitFileBuffer& file)
{
    // The strobe range covers three codes, so a value inside it is stored as index 0 to 2, and 3
    // is never written.
    file.getStream().writeBits(uint32_t(raw(polarity) & 0xFFFFu), 2);
    writeThousandths(file, raw(delay), 20);
    writeThousandths(file, raw(width), 20);
    file.getStream().writeBits(raw(illumination) ? 1u : 0u, 1);
}

void StrobeConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(polarity, 2, 0u);
    file.readBits(delay, 1000, 20, 0);
    file.readBits(width, 1000, 20, 0);
    file.readBits(illumination, 1, false);
}

// ---- KhwCamConfigs ----

KhwCamConfigs::KhwCamConfigs()
    : tPxClockObject("pxc", PxClockConfig()), tLightingObject("lt", LightingConfig()),
      tTriggerObject("trg", TriggerConfig()), tStrobeObject("sht", StrobeConfig()),
      m_triggerPosEdge("edge sensitive, positive"), m_triggerNegEdge("edge sensitive, negative"),
      m_triggerPosLevel("level sensitive, positive"), m_triggerNegLevel("level sensitive, negative"),
      m_strobeDisabled("disabled"), m_strobePos("pulse, high-active"), m_strobeNeg("pulse, low-active")
{
}

KhwCamConfigs::~KhwCamConfigs() = default;

KhwTransfer KhwCamConfigs::applyTriggerConfig()
{
    return KhwTransfer();
}

KhwTransfer KhwCamConfigs::applyStrobeConfig()
{
    return KhwTransfer();
}

KhwTransfer KhwCamConfigs::setPixelClock(float)
{
    return KhwTransfer();
}

KuVariant KhwCamConfigs::setValue(uint32_t which, const PxClockConfig& record)
{
    // Only autoPixelClock is set from the record. The clock value goes to the hook instead of
    // being assigned, and the record's referenceAdjust is not used.
    if (which == CURRENT) {
        // The pixel clock itself changes through the hook.
        KhwTransfer transfer = setThrough(getrPxClockConfig(CURRENT).autoPixelClock, raw(record.autoPixelClock));
        // The hook's transfer is appended after the transfer of the auto-clock change, so the
        // returned variant holds both.
        transfer += setPixelClock(raw(record.pixelClock));
        return KuVariant(transfer);
    }
    if (which == DEFAULTS) {
        const float clock = raw(record.pixelClock);
        const bool automatic = raw(record.autoPixelClock);
        // The default adjust is derived from the default clock rather than taken from the record,
        // so the two always agree.
        const int reference = referenceAdjustOf(clock);
        // Both copies receive the defaults, so the current properties report the same default as
        // the stored defaults; the initial copy is left alone.
        for (uint32_t copy : {CURRENT, DEFAULTS}) {
            PxClockConfig& config = getrPxClockConfig(copy);
            setDefaultData(config.pixelClock, clock);
            setDefaultData(config.autoPixelClock, automatic);
            setDefaultData(config.referenceAdjust, reference);
        }
    }
    return KuVariant();
}

KuVariant KhwCamConfigs::setValue(uint32_t which, const LightingConfig& record)
{
    if (which == CURRENT)
        return KuVariant(setThrough(getrLightingConfig(CURRENT).intensity, raw(record.intensity)));
    if (which == DEFAULTS) {
        for (uint32_t copy : {CURRENT, DEFAULTS})
            setDefaultData(getrLightingConfig(copy).intensity, raw(record.intensity));
    }
    return KuVariant();
}

KuVariant KhwCamConfigs::setValue(uint32_t which, const TriggerConfig& record)
{
    if (which == CURRENT) {
        // Assigning the whole record tells listeners about each property but calls no hook, so the
        // single call to applyTriggerConfig that follows pushes all three settings.
        getrTriggerConfig(CURRENT) = record;
        return KuVariant(applyTriggerConfig());
    }
    if (which == DEFAULTS) {
        for (uint32_t copy : {CURRENT, DEFAULTS}) {
            TriggerConfig& config = getrTriggerConfig(copy);
            setDefaultData(config.polarity, raw(record.polarity));
            setDefaultData(config.delay, raw(record.delay));
            setDefaultData(config.internalRate, raw(record.internalRate));
        }
    }
    return KuVariant();
}

KuVariant KhwCamConfigs::setValue(uint32_t which, const StrobeConfig& record)
{
    if (which == CURRENT) {
        getrStrobeConfig(CURRENT) = record;
        return KuVariant(applyStrobeConfig());
    }
    if (which == DEFAULTS) {
        for (uint32_t copy : {CURRENT, DEFAULTS}) {
            StrobeConfig& config = getrStrobeConfig(copy);
            setDefaultData(config.polarity, raw(record.polarity));
            setDefaultData(config.delay, raw(record.delay));
            setDefaultData(config.width, raw(record.width));
            setDefaultData(config.illumination, raw(record.illumination));
        }
    }
    return KuVariant();
}

void KhwCamConfigs::onConfigPropertySet(uint32_t id, const KuVariant& /*value*/, bool apply, KuVariant* result)
{
    KhwTransfer hook;
    // This records whether id belongs to a property backed by a hook; for any other id, result is
    // left untouched.
    bool called = true;
    switch (id) {
    case PROPID_CAM_PIXEL_CLOCK_F:
        // Both clock properties call the hook only when apply is set; the trigger and strobe
        // properties call theirs whatever apply is.
        if (!apply)
            return;
        hook = setPixelClock(raw(getrPxClockConfig(CURRENT).pixelClock));
        break;
    case PROPID_CAM_REFERENCE_FREQ_ADJ_I:
        if (!apply)
            return;
        // The reference adjust is the pixel clock's offset in kHz from 24.576 MHz.
        hook = setPixelClock(float(double(raw(getrPxClockConfig(CURRENT).referenceAdjust)) * 0.001 +
                                   double(kReferenceMHz)));
        break;
    case PROPID_CAM_TRIGGER_POLARITY_E:
    case PROPID_CAM_TRIGGER_DELAY_F:
    case PROPID_CAM_INTERNAL_TRIGGER_RATE_F:
        hook = applyTriggerConfig();
        break;
    case PROPID_CAM_STROBE_POLARITY_E:
    case PROPID_CAM_STROBE_DELAY_F:
    case PROPID_CAM_STROBE_WIDTH_F:
    case PROPID_CAM_STROBE_ILLUMINATION_B:
        hook = applyStrobeConfig();
        break;
    default:
        called = false;
        break;
    }
    // With a null result the hook has still run; its transfer is just not passed back.
    if (!called || !result)
        return;
    KhwTransfer merged;
    // The transfer that result already holds comes first and the hook's follows, so the order of
    // the work is kept.
    merged.appendVariant(*result);
    merged += hook;
    *result = KuVariant(merged);
}

void KhwCamConfigs::reinitPixelClockProperty(KhwGrabInterface& grab)
{
    // The bounds of the initial copy seed the intersection, and setData below keeps them, so every
    // call starts again from the same widest range.
    auto& initial = getrPxClockConfig(INITIAL).pixelClock;
    using R = Raw<float>;
    float lo = R::min(initial);
    float hi = R::max(initial);
    const float step = R::step(initial);
    bool allWritable = true;
    bool haveFirst = false;
    float firstDefault = R::defaultValue(initial);

    for (const KhwGrabInterface::tSensorPort& port : grab.getPorts()) {
        if (!port.sensor)
            continue; // a port without driver has no clock of its own
        const KuPropertyReference clock = port.sensor->getPropertyReference(uint32_t(PROPID_CAM_PIXEL_CLOCK_F));
        // A sensor that lacks the property does not narrow the range.
        if (!clock.isValid())
            continue;
        // For example, sensors offering 10..40 and 6..27 MHz leave 10..27, as long as that lies
        // within the initial bounds.
        lo = std::max(lo, clock.getMin<float>());
        hi = std::min(hi, clock.getMax<float>());
        allWritable = allWritable && clock.isWritable();
        // Only the first sensor with the property supplies the default; the defaults of later
        // sensors are ignored.
        if (!haveFirst) {
            firstDefault = clock.getDefault<float>();
            haveFirst = true;
        }
    }
    if (hi < lo)
        throw KxBase("KhwCamConfigs::reinitPixelClockProperty invalid clock range");

    // Equal bounds pass the check above but leave nothing to choose, so the clock becomes
    // read-only; a read-only clock on any one sensor does the same.
    const bool writable = lo != hi && allWritable;
    const auto clamp = [&](float x) { return std::clamp(x, lo, hi); };

    // When no sensor offers the clock, firstDefault is still the initial copy's own default,
    // clamped into the range.
    const float initialValue = clamp(firstDefault);
    initial.setData(initialValue, initialValue, R::min(initial), R::max(initial), step, writable);

    auto& current = getrPxClockConfig(CURRENT).pixelClock;
    auto& defaults = getrPxClockConfig(DEFAULTS).pixelClock;
    // The new default is the current copy's old default, clamped into the range. The current value
    // is clamped on its own, so a value already inside the new range survives.
    const float currentDefault = clamp(R::defaultValue(current));
    defaults.setDataWithDescription(kPixelClockText, currentDefault, currentDefault, lo, hi, step, writable);
    current.setDataWithDescription(kPixelClockText, clamp(R::value(current)), currentDefault, lo, hi, step, writable);
}
