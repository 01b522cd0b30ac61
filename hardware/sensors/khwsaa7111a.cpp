/*
 * Presents the SAA7111A decoder as a camera sensor whose settings are published properties, and
 * turns each property change into register writes. `m_registerShadow` mirrors registers
 * 0x00..0x19, so `writeShadowReg` sends a byte only when the shadow changes, and `reinit` rewrites
 * the whole mirror. `init` must run first: it records the fixed signal source and video standard,
 * loads the default table into the shadow and writes it, and sets the live record from the
 * defaults. After that, `onPropertySet`, `autodetectVideoStandard` and `setValue` read those fixed
 * values and the shadow to choose what to write.
 */
#include "hardware/sensors/khwsaa7111a.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwbaseiochannel.h"
#include "hardware/khwpropaccess.h"

#include <cstdio>

using khwprop::raw;
using khwprop::setSingleValue;
using khwprop::setThrough;

namespace {

// The decoder's registers 0x00 .. 0x19 as init programs them.
constexpr uint8_t kDefaultRegisters[KhwSAA7111A::kShadowSize] = {
    0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0xEB, 0xE0, 0x88, 0x00, 0x80, 0x40, 0x40,
    0x00, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Held as unsigned long so they compare directly with the raw values of the enum properties.
constexpr unsigned long kSourceUnknown = PROPID_CAM_SIGNAL_SOURCE_UNKNOWN;
constexpr unsigned long kStandardUnknown = PROPID_CAM_VIDEO_STANDARD_UNKNOWN;
constexpr unsigned long kStandardPal = PROPID_CAM_VIDEO_STANDARD_PAL;
constexpr unsigned long kStandardNtsc = PROPID_CAM_VIDEO_STANDARD_NTSC;

// The registers that select a signal source: 0x09 (luminance control) and 0x02 (analogue input
// control). Null for "not selected", which writes neither.
struct tSourceRegisters
{
    // The value written to register 0x09 when this source is selected.
    uint8_t reg09;
    // The value written to register 0x02 when this source is selected.
    uint8_t reg02;
};

// Points into function statics, so the pointer stays valid. Any value other than the three named
// sources, `_UNKNOWN` included, gives null.
const tSourceRegisters* sourceRegisters(unsigned long source)
{
    static constexpr tSourceRegisters svideo{0x81, 0xC7}, composite{0x01, 0xC0}, yc{0x81, 0xC6};
    switch (source) {
    case PROPID_CAM_SIGNAL_SOURCE_SVIDEO:
        return &svideo;
    case PROPID_CAM_SIGNAL_SOURCE_COMPOSITE:
        return &composite;
    case PROPID_CAM_SIGNAL_SOURCE_YC:
        return &yc;
    default:
        return nullptr;
    }
}

// n zero bytes. They serve as the shadow before init, the one-byte status buffer and the two-byte
// write at 0x1D.
KuDataBuffer<unsigned char> zeros(uint32_t n)
{
    return KuDataBuffer<unsigned char>(n, static_cast<unsigned char>(0));
}

} // namespace

// Until `init`, the shadow is all zeros and the geometry is the PAL one: 720x576 at 50 frames/s.
KhwSAA7111A::KhwSAA7111A(const std::string& /*name*/)
    : tConfigObject(tConfig::serializableName(), KhwSAA7111AConfigs::factoryConfig()),
      m_pixelClock(24.576f, 24.576f, 24.566f, 24.586f, 0.001f, true, "Pixel Clock [MHz]"),
      m_videoStandard(kStandardUnknown, kStandardPal, kStandardUnknown, kStandardNtsc, 1ul, true, "Video Standard"),
      m_outputFormat(static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565),
                     static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV422),
                     static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB888),
                     static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUVCCIR656), 1ul, true,
                     "Output Format"),
      m_sensorSize(KuSize<int>(720, 576)), m_roi(KuRect<int>(0, 0, 720, 576)), m_framerate(50.0f),
      m_vsyncTimeout(50.0f), m_monochromeMode(false), m_deviceType(static_cast<unsigned long>(kDeviceTypeAvc)),
      m_deviceTypeAvc("AVC"), m_registerShadow(zeros(kShadowSize), 0)
{
    // The current record's properties are published by address, so the later `cur() = defaults`
    // assigns into these same objects and the published properties follow it.
    tConfig& current = cur();
    addProperty(&m_pixelClock);
    addProperty(&m_videoStandard);
    addProperty(&m_standardUnknown);
    addProperty(&m_standardPal);
    addProperty(&m_standardNtsc);
    addProperty(&m_outputFormat);
    addProperty(&m_formatRgb888);
    addProperty(&m_formatRgb565);
    addProperty(&m_formatYuv422);
    addProperty(&m_formatYuv411);
    addProperty(&m_formatCcir656);
    addProperty(&current.signalSource);
    addProperty(&m_sourceUnknown);
    addProperty(&m_sourceSvideo);
    addProperty(&m_sourceComposite);
    addProperty(&m_sourceYc);
    addProperty(&current.brightness);
    addProperty(&current.contrast);
    addProperty(&current.saturation);
    addProperty(&current.hue);
    addProperty(&m_sensorSize);
    addProperty(&m_roi);
    addProperty(&m_framerate);
    addProperty(&m_vsyncTimeout);
    addProperty(&m_monochromeMode);
    addProperty(&m_deviceType);
    addProperty(&m_deviceTypeAvc);
}

KhwSAA7111A::~KhwSAA7111A() = default;

// Registers outside the shadow read as 0. For example, `getShadow(0x1F)` returns 0, not the
// status.
uint8_t KhwSAA7111A::getShadow(uint8_t reg) const
{
    return reg < kShadowSize ? m_registerShadow.getConstPtr()[reg] : 0;
}

// Empty when the id is not a published property.
std::string KhwSAA7111A::enumDescription(uint32_t enumId)
{
    const KuPropertyReference ref = getPropertyReference(enumId);
    return ref.isValid() ? std::string(ref.getDescription()) : std::string();
}

// ---- initialisation ----

void KhwSAA7111A::init(int versionReads, uint32_t signalSource, uint32_t videoStandard)
{
    // Stored first, because `autodetectVideoStandard`, `changeSignalSource` and `setValue` consult
    // them later.
    m_fixedSignalSource = signalSource;
    m_fixedVideoStandard = videoStandard;
    KhwTransfer local;
    local += writeReg(0x00, 0x00);

    KhwBaseIoChannel& c = channel("KhwSAA7111A::init");
    bool found = false;
    // Stops at the first read whose upper nibble is 1 or 2; for example, 0x21 gives version 2. If
    // `versionReads` is 0 or less, nothing is read and the throw below follows.
    for (int i = 0; i < versionReads && !found; ++i) {
        m_versionRegister = c.readNow(0x00, 1).getConstPtr()[0];
        const int version = m_versionRegister >> 4;
        if (version == 1 || version == 2) {
            char line[64];
            std::snprintf(line, sizeof line, "KhwSAA7111A::init found OKAR V%d", version);
            kuLogI << line << KuLogStream::endLine;
            found = true;
        }
    }
    if (!found)
        throw KxBase("KhwSAA7111A::init unknown OKAR version");

    // Replaces whatever the shadow held with the default table; `reinit` below then writes all of
    // it.
    unsigned char* shadow = m_registerShadow.getPtr();
    for (uint32_t i = 0; i < kShadowSize; ++i)
        shadow[i] = kDefaultRegisters[i];
    // A board with one input starts on it: the register table selects it, and the source's value
    // is that input, the only one its range holds.
    const unsigned long fixed = signalSource;
    // Only a fixed S-Video, composite or Y/C input overrides 0x09 and 0x02. With `_UNKNOWN`, the
    // table's bytes stay.
    if (const tSourceRegisters* selected = sourceRegisters(fixed)) {
        shadow[0x09] = selected->reg09;
        shadow[0x02] = selected->reg02;
    }
    // The shadow must be complete before this, because `reinit` sends it as it stands.
    local += reinit();

    // A fixed source narrows the range to that single value, so a stored record can only hold it.
    tConfig& defaults = getrDefaults();
    if (fixed == kSourceUnknown)
        // A selectable input starts as "not selected" (the register table chooses none), which
        // stays a value of the range: a record stored right after start-up holds it and loads.
        defaults.signalSource.setDataWithDescription(kSourceUnknown, PROPID_CAM_SIGNAL_SOURCE_SVIDEO, kSourceUnknown,
                                                     PROPID_CAM_SIGNAL_SOURCE_YC, 1ul, true, "Signal Source");
    else
        defaults.signalSource.setDataWithDescription(fixed, fixed, fixed, fixed, 1ul, true, "Signal Source");
    // Assignment goes through each property's data without the set hook, so this writes no
    // registers; the registers already hold the table.
    cur() = defaults;
    m_outputFormat.setValue(static_cast<unsigned long>(PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565));
    const unsigned long standard = videoStandard;
    // A fixed standard narrows the range to that one standard. `_UNKNOWN` keeps the full
    // `_UNKNOWN`..NTSC range.
    if (standard == kStandardUnknown)
        m_videoStandard.setDataWithDescription(kStandardUnknown, kStandardPal, kStandardUnknown, kStandardNtsc, 1ul,
                                               true, "Video Standard");
    else
        m_videoStandard.setDataWithDescription(kStandardUnknown, standard, standard, standard, 1ul, true,
                                               "Video Standard");
    // Waits for every write collected above; I2C failures surface here as throws.
    local.checkPending();
}

// The shadow chunk starts at register 0, so its 26 bytes go to 0x00..0x19 in one transfer. The two
// zeros follow at 0x1D and 0x1E.
KhwTransfer KhwSAA7111A::reinit()
{
    KhwBaseIoChannel& c = channel("KhwSAA7111A::reinit");
    KhwTransfer result = c.write(m_registerShadow);
    result += c.write(KuMemChunk(zeros(2), 0x1D));
    return result;
}

// Registers at or past `kShadowSize` have no shadow and are written on every call. A second
// `writeShadowReg(0x0A, 0x80)` in a row returns an empty transfer.
KhwTransfer KhwSAA7111A::writeShadowReg(uint8_t reg, uint8_t value)
{
    if (reg < kShadowSize) {
        unsigned char* shadow = m_registerShadow.getPtr();
        if (shadow[reg] == value)
            return KhwTransfer();
        shadow[reg] = value;
    }
    return writeReg(reg, value);
}

// ---- video standard ----

KhwTransfer KhwSAA7111A::setVideoStandard(uint32_t standard)
{
    // Goes through the property, so the `VIDEO_STANDARD_E` case of `onPropertySet` does the
    // writes. Setting the standard it already has writes nothing, because the hook returns on
    // unchanged.
    return setThrough(m_videoStandard, static_cast<unsigned long>(standard));
}

KhwTransfer KhwSAA7111A::autodetectVideoStandard()
{
    // A fixed standard wins without reading the chip. With no signal source selected there is
    // nothing to lock on, so the result is PAL.
    if (m_fixedVideoStandard != kStandardUnknown) {
        kuLogI << "KhwSAA7111A::autodetectVideoStandard fixed => " << enumDescription(m_fixedVideoStandard)
               << KuLogStream::endLine;
        return setVideoStandard(m_fixedVideoStandard);
    }
    if (raw(cur().signalSource) == kSourceUnknown)
        return setVideoStandard(kStandardPal);

    // Waited on before polling, so the chip is already in automatic mode when the status is read.
    setVideoStandard(kStandardUnknown).checkPending(); // automatic field detection
    KhwBaseIoChannel& c = channel("KhwSAA7111A::autodetectVideoStandard");
    KuMemChunk status(zeros(1), STATUS_REGISTER);
    uint8_t last = 0;
    bool locked = false;
    // At most 70 polls 10 ms apart: at least 700 ms of sleep when no lock comes.
    for (int i = 0; i < kLockPolls && !locked; ++i) {
        kuSleep(kLockPollMs);
        c.read(status).checkPending();
        last = status.getConstPtr()[0];
        // For example, status 0x21 (bit 6 clear, bit 0 set) counts as locked and, with bit 5 set,
        // gives NTSC. Status 0x41 never locks.
        locked = (last & 0x40) == 0 && (last & 0x01) != 0;
    }
    if (!locked)
        kuLogW << "KhwSAA7111A::autodetectVideoStandard wait for lock failed, analog input is not valid?"
               << KuLogStream::endLine;
    // Decides even without a lock, from the last status read; `kLockPolls` being positive ensures
    // at least one read.
    const bool ntsc = (last & 0x20) != 0;
    kuLogI << (ntsc ? "KhwSAA7111A::autodetectVideoStandard => NTSC" : "KhwSAA7111A::autodetectVideoStandard => PAL")
           << KuLogStream::endLine;
    return setVideoStandard(ntsc ? kStandardNtsc : kStandardPal);
}

// ---- property hooks ----

void KhwSAA7111A::changeSignalSource(KhwTransfer& t)
{
    // Logged only when the source value is a published enum value.
    const unsigned long source = raw(cur().signalSource);
    const KuPropertyReference value = getPropertyReference(uint32_t(source));
    if (value.isValid())
        kuLogI << "KhwSAA7111A: signal source => " << value.getDescription() << KuLogStream::endLine;
    if (const tSourceRegisters* selected = sourceRegisters(source)) {
        t += writeShadowReg(0x09, selected->reg09);
        t += writeShadowReg(0x02, selected->reg02);
    }
    // Sets bit 7 of 0x08, as the `_UNKNOWN` standard does. It is needed because
    // `setVideoStandard(_UNKNOWN)` below writes nothing when the standard is already `_UNKNOWN`.
    if (m_fixedVideoStandard == kStandardUnknown)
        t += writeShadowReg(0x08, uint8_t(getShadow(0x08) | 0x80));
    // The decoder needs the new input settled before its standard is chosen again.
    t.checkPending();
    kuSleep(kSourceSettleMs);
    // Re-applies the fixed standard, or `_UNKNOWN` when none is fixed. The PAL/NTSC registers and
    // the geometry are then rewritten only if the standard actually changes.
    t += setVideoStandard(m_fixedVideoStandard);
}

void KhwSAA7111A::onPropertySet(uint32_t id, const KuVariant& /*previous*/, bool changed, KuVariant* result)
{
    // An unchanged value writes nothing.
    if (!changed)
        return;
    tConfig& current = cur();
    KhwTransfer local;
    // With a result, the writes join the transfer the setter's caller waits on; otherwise they
    // collect in `local`.
    KhwTransfer& t = result ? result->getr<KhwTransfer>() : local;
    // Keeps the low byte. For example, hue -5 becomes 0xFB and brightness 128 becomes 0x80.
    const auto low = [](int v) { return uint8_t(uint32_t(v) & 0xFF); };
    switch (id) {
    case PROPID_CAM_BRIGHTNESS_I:
        t += writeShadowReg(0x0A, low(raw(current.brightness)));
        break;
    case PROPID_CAM_CONTRAST_I:
        t += writeShadowReg(0x0B, low(raw(current.contrast)));
        break;
    case PROPID_CAM_SATURATION_I:
        t += writeShadowReg(0x0C, low(raw(current.saturation)));
        break;
    case PROPID_CAM_HUE_I:
        t += writeShadowReg(0x0D, low(raw(current.hue)));
        break;
    // PAL and NTSC also publish their frame size, ROI and frame rate. `_UNKNOWN` only sets bit 7
    // of 0x08 and leaves the geometry as it was.
    case PROPID_CAM_VIDEO_STANDARD_E: {
        const unsigned long standard = raw(m_videoStandard);
        if (standard == kStandardPal) {
            t += writeShadowReg(0x08, uint8_t(getShadow(0x08) & 0x3F));
            t += writeShadowReg(0x10, uint8_t(getShadow(0x10) | 0x08));
            setSingleValue(m_sensorSize, KuSize<int>(720, 576));
            setSingleValue(m_roi, KuRect<int>(0, 0, 720, 576));
            setSingleValue(m_framerate, 50.0f);
        } else if (standard == kStandardNtsc) {
            // With the shadow at 0xA5, PAL writes 0x25 and NTSC writes 0x65; bits 7 and 6 are
            // replaced.
            t += writeShadowReg(0x08, uint8_t((getShadow(0x08) & 0x3F) | 0x40));
            t += writeShadowReg(0x10, uint8_t(getShadow(0x10) & 0xF7));
            setSingleValue(m_sensorSize, KuSize<int>(720, 480));
            setSingleValue(m_roi, KuRect<int>(0, 0, 720, 480));
            setSingleValue(m_framerate, 59.94f);
        } else {
            t += writeShadowReg(0x08, uint8_t(getShadow(0x08) | 0x80));
        }
        callFormatChangedCallbacks(t);
        break;
    }
    // The formats differ in bits 7..6 of 0x10: 00 for both RGB formats (bit 3 of 0x12 set for
    // RGB888), 01 for YUV422, 10 for YUV411, 11 for CCIR656. For example, shadow 0x08 with YUV422
    // becomes 0x48.
    case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_E:
        switch (raw(m_outputFormat)) {
        case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB888:
            t += writeShadowReg(0x12, uint8_t(getShadow(0x12) | 0x08));
            t += writeShadowReg(0x10, uint8_t(getShadow(0x10) & 0x3F));
            break;
        case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_RGB565:
            t += writeShadowReg(0x12, uint8_t(getShadow(0x12) & 0xF7));
            t += writeShadowReg(0x10, uint8_t(getShadow(0x10) & 0x3F));
            break;
        case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV422:
            t += writeShadowReg(0x10, uint8_t((getShadow(0x10) & 0x3F) | 0x40));
            break;
        case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUV411:
            t += writeShadowReg(0x10, uint8_t((getShadow(0x10) & 0x3F) | 0x80));
            break;
        case PROPID_CAM_SAA7111A_OUTPUT_FORMAT_YUVCCIR656:
            t += writeShadowReg(0x10, uint8_t(getShadow(0x10) | 0xC0));
            break;
        default:
            break;
        }
        callFormatChangedCallbacks(t);
        break;
    // No register depends on it; only the timing listeners are told.
    case PROPID_CAM_PIXEL_CLOCK_F:
        callTimingChangedCallbacks(t);
        break;
    case PROPID_CAM_SIGNAL_SOURCE_E:
        changeSignalSource(t);
        break;
    default:
        break;
    }
}

// ---- configuration record ----

KuVariant KhwSAA7111A::setValue(uint32_t which, const tConfig& given)
{
    // A copy: the given record may be the current one, which the sets below change.
    const tConfig record = given;
    // Both branches write into the live record `c` or the defaults, never into `record`, so the
    // copy above stays intact.
    tConfig& c = cur();
    // The fixed source overrides the record's, so the default can never leave the one-value range
    // `init` set.
    if (which == DEFAULTS) {
        const unsigned long source =
            m_fixedSignalSource != kSourceUnknown ? m_fixedSignalSource : raw(record.signalSource);
        for (tConfig* target : {&getrDefaults(), &c}) {
            target->signalSource.setDefault(source);
            target->brightness.setDefault(raw(record.brightness));
            target->contrast.setDefault(raw(record.contrast));
            target->saturation.setDefault(raw(record.saturation));
            target->hue.setDefault(raw(record.hue));
        }
        return KuVariant();
    }
    // Any index other than `DEFAULTS` and `CURRENT` changes nothing and returns an empty variant.
    if (which != CURRENT)
        return KuVariant();
    KhwTransfer t;
    // The source goes first; when it changes, its hook waits 150 ms and re-applies the standard
    // before the picture values follow. Unchanged values add nothing.
    t += setThrough(c.signalSource, raw(record.signalSource));
    t += setThrough(c.brightness, raw(record.brightness));
    t += setThrough(c.contrast, raw(record.contrast));
    t += setThrough(c.saturation, raw(record.saturation));
    t += setThrough(c.hue, raw(record.hue));
    return KuVariant(t);
}
