/*
 * Builds the correction look-up table from the master record and, for four-channel formats, from
 * the per-colour record, and keeps the published settings in step with the format. setFormat and
 * setExternalLut choose the mode and the table geometry. recreateLut reads the current records,
 * calls calcTable once per channel group, merges each group's output range into m_minValue and
 * m_maxValue, and then fires the recreated callback. A property write reaches onPropertySet, which
 * rebuilds the table at once; the record setValue overloads hold that back and rebuild once after
 * all their writes.
 */
#include "image/correction/kipcorrectionlut.h"

#include "image/correction/kipalawtables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// 1/65535 as the single-precision constant the table is specified with; the product with it is
// taken in double, so that the last input stays just below 1.0 (gamma 0 keeps its all-zero table).
constexpr float kInv65535 = 1.0f / 65535.0f;
// The 32-bit limits held as 64-bit values, so that comparisons and clamps on 64-bit intermediates
// cannot overflow.
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

// trunc(value) as a signed 32-bit integer, saturating (also for infinities); value is never NaN here.
int64_t truncSaturated(double value)
{
    // The test is written negated so that +infinity and every value at or above 2147483647 (for
    // example 3e9) saturate to the maximum.
    if (!(value < double(kI32Max)))
        return kI32Max;
    if (!(value > double(kI32Min)))
        return kI32Min;
    // The conversion truncates toward zero: 1.7 gives 1 and -1.7 gives -1.
    return int64_t(value);
}

int32_t clampI32(int64_t value)
{
    return int32_t(std::clamp(value, kI32Min, kI32Max));
}

} // namespace

KipCorrectionLut::KipCorrectionLut(bool hearOwnAttribs, KuBaseAllocator* allocator)
    : KuPropertyProvider(hearOwnAttribs), tRecreatedSource(), tLutObject(), tLut3Object(), m_allocator(allocator)
{
}

// Only the two record bases and the members are assigned, not the provider base. The visibility
// update then publishes on this object's provider the settings that the copied format and mode
// call for. m_applyingRecord is cleared because no record write is in progress on this object.
KipCorrectionLut& KipCorrectionLut::operator=(const KipCorrectionLut& other)
{
    if (this == &other)
        return *this;
    tLutObject::operator=(other);
    tLut3Object::operator=(other);
    m_format = other.m_format;
    m_allocator = other.m_allocator;
    m_lut = other.m_lut;
    m_hasLut = other.m_hasLut;
    m_fourChannel = other.m_fourChannel;
    m_external = other.m_external;
    m_applyingRecord = false;
    m_minValue = other.m_minValue;
    m_maxValue = other.m_maxValue;
    updatePropertyVisibility();
    return *this;
}

// The block is never lifted, so none of the removals below sends a set-changed notification during
// destruction.
KipCorrectionLut::~KipCorrectionLut()
{
    // The records (and their properties) die before the provider: unlink them first, silently.
    tSetChangedSource::block();
    tLutConfig& m = master();
    for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{&m.gamma, &m.luminance, &m.contrast,
                                                                     &m.blackLevel, &m.alawCompensation})
        removeProperty(p);
    tLut3Config& c = colours();
    for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
             &c.redGamma, &c.redLuminance, &c.redContrast, &c.greenGamma, &c.greenLuminance, &c.greenContrast,
             &c.blueGamma, &c.blueLuminance, &c.blueContrast})
        removeProperty(p);
}

void KipCorrectionLut::setFormat(const KipImageFormat& format)
{
    if (format == m_format)
        return;
    m_format = format;
    // Both flags start cleared and are set again below only when the format carries a table.
    m_hasLut = false;
    m_fourChannel = false;
    // In external mode every setting is hidden whatever the flags are, so the visibility update
    // can run before the flags are set.
    if (m_external)
        updatePropertyVisibility();
    const uint32_t size = format.getLutSize();
    // A table size of 0 means the format carries no table: the flags stay false, and recreateLut
    // then clears the buffer.
    if (size != 0) {
        m_hasLut = true;
        m_fourChannel = format.getLutChannels() == 4;
    }
    if (m_external) {
        m_lut.setAllocator(m_allocator);
        // The supplied table is only resized to the new format's size. Its contents are not
        // recomputed.
        m_lut.setLength(size);
        return;
    }
    // Visibility comes before the rebuild so that the published set matches the flags that
    // recreateLut reads.
    updatePropertyVisibility();
    recreateLut();
}

void KipCorrectionLut::setExternalLut(const KuDataBuffer<unsigned char>& lut)
{
    // The flag is set first so that updatePropertyVisibility hides every setting and later
    // setFormat and recreateLut calls leave the buffer's contents alone.
    m_external = true;
    m_lut.clear();
    m_lut = lut;
    m_lut.setAllocator(m_allocator);
    updatePropertyVisibility();
    // Listeners learn about the new buffer even though nothing was computed.
    tRecreatedSource::call();
}

void KipCorrectionLut::updatePropertyVisibility()
{
    // Set-changed notifications are held back while properties are added and removed, and are
    // released in one step at the end.
    tSetChangedSource::block();
    tLutConfig& m = master();
    const bool masterSet = m_hasLut && !m_external;
    const bool alaw = masterSet && (m_format.getModifier() & kip::ALAW_COMPRESSED) != 0;
    // m_fourChannel is only true when m_hasLut is, so the colour settings are never shown without
    // the master settings.
    const bool colourSet = m_fourChannel && !m_external;
    auto show = [this](KuBaseProperty* p, bool visible) {
        if (visible)
            addProperty(p);
        else
            removeProperty(p);
    };
    show(&m.gamma, masterSet);
    show(&m.luminance, masterSet);
    show(&m.contrast, masterSet);
    show(&m.blackLevel, masterSet);
    show(&m.alawCompensation, alaw);
    tLut3Config& c = colours();
    for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
             &c.redGamma, &c.redLuminance, &c.redContrast, &c.greenGamma, &c.greenLuminance, &c.greenContrast,
             &c.blueGamma, &c.blueLuminance, &c.blueContrast})
        show(p, colourSet);
    tSetChangedSource::unblock();
}

// Example geometry: size 2048 with 4 channels of 16-bit entries gives 2048 / 4 / 2 = 256 entries
// per channel. Only 256 and 1024 entries get a ramp input; with any other count every entry
// receives the curve of input 0.
std::pair<int32_t, int32_t> KipCorrectionLut::calcTable(float gamma, int16_t luminance, float contrast,
                                                        uint32_t blackLevel, uint32_t channelMask)
{
    const uint32_t size = m_format.getLutSize();
    const uint32_t channels = m_format.getLutChannels();
    const bool wide = m_format.getLutEntryBits() == 16;
    uint32_t entries = channels ? size / channels : 0;
    if (wide)
        entries /= 2;
    // A-law expansion only applies to a 256-entry table, that is, one entry per one-byte code.
    const bool useAlaw = (m_format.getModifier() & kip::ALAW_COMPRESSED) != 0 &&
                         valueOf(master().alawCompensation) && entries == 256;
    // The black level and luminance are scaled by 256 into 16-bit units: a black level of 16
    // becomes 4096.
    const int64_t black = int64_t(blackLevel) * 256;
    const int64_t offset = int64_t(luminance) * 256;
    const double exponent = gamma >= 0.0001f ? 1.0 / double(gamma) : 0.0;
    // lo and hi start reversed, so the first output replaces both. If nothing is computed, the
    // result is {2147483647, -2147483648} after division.
    int64_t lo = kI32Max, hi = kI32Min;
    unsigned char* out = m_lut.getPtr();
    // A missing buffer, or one shorter than the geometry needs, sets entries to 0: nothing is
    // written, and the reversed range is returned.
    if (!out || uint64_t(entries) * channels * (wide ? 2 : 1) > m_lut.getLength())
        entries = 0;

    for (uint32_t c = 0; c < channels; ++c) {
        // Bit c of channelMask selects channel c. For example, mask 7 fills channels 0, 1 and 2.
        if (!(channelMask & (1u << c)))
            continue;
        for (uint32_t i = 0; i < entries; ++i) {
            int64_t x = 0;
            if (entries == 256) {
                if (useAlaw) {
                    // The code is expanded to its 10-bit value t, which is then spread to 16 bits.
                    // For t = 1023: (1023 << 6) | (1023 >> 4) = 65472 | 63 = 65535.
                    const uint32_t t = kip::alawExpansionTable10[i];
                    x = (t << 6) | (t >> 4);
                } else {
                    // The byte is repeated to make a 16-bit input: i = 255 gives 65535 and i = 128
                    // gives 32896.
                    x = (i << 8) | i;
                }
            } else if (entries == 1024) {
                x = (i << 6) | (i >> 4);
            }
            // Inputs at or below the black level all map to 0.
            const int64_t d = std::max<int64_t>(x - black, 0);
            const double v = double(d) * double(contrast) * double(kInv65535);
            int64_t y;
            // Adding 0.5 before truncating rounds the result. For example, gamma 2 and v = 0.25
            // give sqrt(0.25) x 65535 + 0.5 = 32768.
            if (gamma >= 0.0001f)
                y = truncSaturated(std::pow(v, exponent) * 65535.0 + 0.5);
            else
                y = v > 1.0 ? 1073741823 : (v == 1.0 ? 65535 : 0);
            // 64 bits: a saturated output plus a positive luminance must stay full scale.
            y += offset;
            // The range records the outputs before the 0..65535 clamp, so callers can see how far
            // the curve over- or undershoots.
            lo = std::min(lo, y);
            hi = std::max(hi, y);
            const uint32_t stored = uint32_t(std::clamp<int64_t>(y, 0, 65535));
            const uint32_t at = c * entries + i;
            if (wide) {
                // Low byte first, as the little-endian 16-bit layout requires.
                out[2 * at] = uint8_t(stored & 0xFF);
                out[2 * at + 1] = uint8_t(stored >> 8);
            } else {
                // An 8-bit table keeps the high byte: 32896 is stored as 128.
                out[at] = uint8_t(stored >> 8);
            }
        }
    }
    const int32_t divisor = wide ? 1 : 256;
    // The division truncates toward zero: an output of -300 reports -1 in an 8-bit table.
    return {clampI32(lo) / divisor, clampI32(hi) / divisor};
}

void KipCorrectionLut::recreateLut()
{
    if (m_external)
        return;
    m_lut.setAllocator(m_allocator);
    m_lut.setLength(m_format.getLutSize());
    // The limits start reversed so that channels left out of this rebuild keep reporting the
    // extreme values.
    m_minValue.fill(std::numeric_limits<int32_t>::max());
    m_maxValue.fill(std::numeric_limits<int32_t>::min());
    auto merge = [this](uint32_t c, std::pair<int32_t, int32_t> r) {
        m_minValue[c] = std::min(m_minValue[c], r.first);
        m_maxValue[c] = std::max(m_maxValue[c], r.second);
    };
    tLutConfig& m = master();
    const float gamma = valueOf(m.gamma);
    const int luminance = valueOf(m.luminance);
    const float contrast = valueOf(m.contrast);
    const uint32_t black = uint32_t(valueOf(m.blackLevel));
    // Channels 0..2 combine the master settings with their colour: the gammas and contrasts
    // multiply and the luminances add (for example, master gamma 1.2 x red gamma 1.5 = 1.8).
    // Channel 3 takes the master settings alone.
    if (m_hasLut && m_fourChannel) {
        tLut3Config& k = colours();
        merge(0, calcTable(gamma * valueOf(k.redGamma), int16_t(luminance + valueOf(k.redLuminance)),
                           contrast * valueOf(k.redContrast), black, 1));
        merge(1, calcTable(gamma * valueOf(k.greenGamma), int16_t(luminance + valueOf(k.greenLuminance)),
                           contrast * valueOf(k.greenContrast), black, 2));
        merge(2, calcTable(gamma * valueOf(k.blueGamma), int16_t(luminance + valueOf(k.blueLuminance)),
                           contrast * valueOf(k.blueContrast), black, 4));
        merge(3, calcTable(gamma, int16_t(luminance), contrast, black, 8));
    } else if (m_hasLut) {
        // One curve for channels 0..2 (only those the geometry has). Its range is merged into
        // channel 0 alone.
        merge(0, calcTable(gamma, int16_t(luminance), contrast, black, 7));
    } else {
        m_lut.clear();
    }
    // Listeners are told even when the table was only cleared.
    tRecreatedSource::call();
}

KuVariant KipCorrectionLut::setValue(uint32_t which, const tLutConfig& config)
{
    // The values first: config may alias one of our own records.
    auto& src = const_cast<tLutConfig&>(config);
    // All values are read before any write, because a write to our own record would change config
    // when it aliases it.
    const float gamma = valueOf(src.gamma);
    const int luminance = valueOf(src.luminance);
    const float contrast = valueOf(src.contrast);
    const int black = valueOf(src.blackLevel);
    const bool alaw = valueOf(src.alawCompensation);
    tLutConfig& m = master();
    if (which == tLutObject::CURRENT) {
        // The flag keeps onPropertySet from rebuilding after each single write. The catch clears
        // it before rethrowing, so later writes rebuild again.
        m_applyingRecord = true;
        try {
            static_cast<KuTypedProperty<float, KuEmpty>&>(m.gamma).setValue(gamma);
            static_cast<KuTypedProperty<int, KuEmpty>&>(m.luminance).setValue(luminance);
            static_cast<KuTypedProperty<float, KuEmpty>&>(m.contrast).setValue(contrast);
            static_cast<KuTypedProperty<int, KuEmpty>&>(m.blackLevel).setValue(black);
            static_cast<KuTypedProperty<bool, KuEmpty>&>(m.alawCompensation).setValue(alaw);
        } catch (...) {
            m_applyingRecord = false;
            throw;
        }
        m_applyingRecord = false;
        recreateLut();
    } else if (which == tLutObject::DEFAULTS) {
        // The defaults are set both on the defaults record and on the current record's properties.
        for (tLutConfig* r : {&tLutObject::getrDefaults(), &m}) {
            r->gamma.setDefault(gamma);
            r->luminance.setDefault(luminance);
            r->contrast.setDefault(contrast);
            r->blackLevel.setDefault(black);
            r->alawCompensation.setDefault(alaw);
        }
    }
    return KuVariant();
}

KuVariant KipCorrectionLut::setValue(uint32_t which, const tLut3Config& config)
{
    // As in the master overload, every value is copied first because config may be our own colour
    // record.
    auto& src = const_cast<tLut3Config&>(config);
    const float g[3] = {valueOf(src.redGamma), valueOf(src.greenGamma), valueOf(src.blueGamma)};
    const int l[3] = {valueOf(src.redLuminance), valueOf(src.greenLuminance), valueOf(src.blueLuminance)};
    const float k[3] = {valueOf(src.redContrast), valueOf(src.greenContrast), valueOf(src.blueContrast)};
    tLut3Config& c = colours();
    if (which == tLut3Object::CURRENT) {
        m_applyingRecord = true;
        try {
            using F = KuTypedProperty<float, KuEmpty>;
            using I = KuTypedProperty<int, KuEmpty>;
            static_cast<F&>(c.redGamma).setValue(g[0]);
            static_cast<I&>(c.redLuminance).setValue(l[0]);
            static_cast<F&>(c.redContrast).setValue(k[0]);
            static_cast<F&>(c.greenGamma).setValue(g[1]);
            static_cast<I&>(c.greenLuminance).setValue(l[1]);
            static_cast<F&>(c.greenContrast).setValue(k[1]);
            static_cast<F&>(c.blueGamma).setValue(g[2]);
            static_cast<I&>(c.blueLuminance).setValue(l[2]);
            static_cast<F&>(c.blueContrast).setValue(k[2]);
        } catch (...) {
            m_applyingRecord = false;
            throw;
        }
        m_applyingRecord = false;
        recreateLut();
    } else if (which == tLut3Object::DEFAULTS) {
        for (tLut3Config* r : {&tLut3Object::getrDefaults(), &c}) {
            r->redGamma.setDefault(g[0]);
            r->redLuminance.setDefault(l[0]);
            r->redContrast.setDefault(k[0]);
            r->greenGamma.setDefault(g[1]);
            r->greenLuminance.setDefault(l[1]);
            r->greenContrast.setDefault(k[1]);
            r->blueGamma.setDefault(g[2]);
            r->blueLuminance.setDefault(l[2]);
            r->blueContrast.setDefault(k[2]);
        }
    }
    return KuVariant();
}

void KipCorrectionLut::onPropertySet(uint32_t, const KuVariant&, bool changed, KuVariant*)
{
    // Writes that leave the value unchanged do not rebuild.
    if (changed && !m_applyingRecord)
        recreateLut();
}
