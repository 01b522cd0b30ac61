/*
 * Reads and writes the grabber configuration records as packed bit fields, and builds each record
 * kind's prototype with its full attributes. Writers take stored values straight from the
 * properties with kgrbStoredValue and write fixed widths or widths stored in the record. Readers
 * go through file-local helpers that keep the cursor aligned when a property is read-only and move
 * the cursor to the limit once the data runs out. Records that hold per-pipeline or per-port
 * properties own them through unique_ptr vectors, so their copies duplicate each element and their
 * assignments resize the vector to the other record's size.
 */
#include "grabber/kgrbconfigs.h"

#include "foundation/records/kubitfilebuffer.h"
#include "foundation/log/kulogstream.h"

#include <algorithm>

namespace KgrbConfigs {

namespace {

// Passes over an n-bit field that nobody takes; false (the cursor at the end) when it is missing.
bool skipField(KuBitFileBuffer& file, uint32_t n)
{
    // The check comes first so a truncated field is never half-consumed. Skipping to the limit
    // makes every later hasBits check fail too, which ends the record.
    if (!file.hasBits(n)) {
        file.skipToLimit();
        return false;
    }
    // The value is read and thrown away only to move the cursor forward by n bits.
    file.getStream().readBits(n, false);
    return true;
}

// One property field through the readBits family. A property that is not writable is not read,
// but its bits are passed over, so that the fields after it stay in place; a missing field ends
// the reading of the record.
template <class P, class... A>
void readField(KuBitFileBuffer& file, P& property, uint32_t n, A... args)
{
    // Writability is sampled before the read call, and the skip afterwards depends on that sampled
    // state.
    const bool writable = property.isWritable();
    file.readBits(property, n, args...);
    if (!writable)
        skipField(file, n);
}

// A field the record does not carry: a writable property takes its default.
template <class P>
void resetField(P& property)
{
    // Read-only properties keep whatever value they already hold.
    if (property.isWritable())
        property.resetToDefault();
}

// An unsigned count or width field; false (the cursor at the end) when it is missing.
bool readRaw(KuBitFileBuffer& file, uint32_t n, uint32_t& out)
{
    if (!file.hasBits(n)) {
        file.skipToLimit();
        return false;
    }
    // Unlike readField, this reads the stream directly, because counts and widths belong to no
    // property.
    out = file.getStream().readBits(n, false);
    return true;
}

// Bits that hold every value of the list: unsigned, or two's complement with sign.
uint32_t bitsFor(const std::vector<int>& values, bool withSign)
{
    // The width only grows. It starts at one, and each value widens it until that value fits, so
    // the result covers the widest value, capped at 32. Example with sign, values {-5, 3}: widths
    // 1 to 3 reach down only to -1, -2 and -4, so none holds -5. At 4 bits the range is -8..7,
    // which holds both, so 4 is returned. Unsigned, 4095 needs 12 bits and 4096 needs 13.
    uint32_t bits = 1;
    for (int v : values) {
        while (bits < 32) {
            const int64_t lo = withSign ? -(int64_t(1) << (bits - 1)) : 0;
            const int64_t hi = withSign ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
            if (v >= lo && v <= hi)
                break;
            ++bits;
        }
    }
    return bits;
}

// The value given to every source-format entry that resizeSourceFormats adds.
constexpr unsigned long kSourceFormatFirst = 0x30000000ul;

} // namespace

// ---------------------------------------------------------------------------------------------
// BaseConfig

BaseConfig::BaseConfig()
    : grabMode(0ul), triggerTimeout(0.0f), sensorEnable1(false), sensorEnable2(false), sensorEnable3(false),
      sensorEnable4(false)
{
}

// Each source-format property is copied into a new allocation, so two records never share a
// pipeline entry.
BaseConfig::BaseConfig(const BaseConfig& other)
    : grabMode(other.grabMode), triggerTimeout(other.triggerTimeout), sensorEnable1(other.sensorEnable1),
      sensorEnable2(other.sensorEnable2), sensorEnable3(other.sensorEnable3), sensorEnable4(other.sensorEnable4)
{
    for (const auto& format : other.sourceFormats)
        sourceFormats.push_back(std::make_unique<tSourceFormatProperty>(*format));
}

BaseConfig& BaseConfig::operator=(const BaseConfig& other)
{
    if (this == &other)
        return *this;
    // Resizing first keeps the element-wise assignment below within the bounds of both vectors.
    // Existing entries are assigned in place, not replaced.
    resizeSourceFormats(other.sourceFormats.size());
    for (size_t i = 0; i < sourceFormats.size(); ++i)
        *sourceFormats[i] = *other.sourceFormats[i];
    grabMode = other.grabMode;
    triggerTimeout = other.triggerTimeout;
    sensorEnable1 = other.sensorEnable1;
    sensorEnable2 = other.sensorEnable2;
    sensorEnable3 = other.sensorEnable3;
    sensorEnable4 = other.sensorEnable4;
    return *this;
}

BaseConfig::~BaseConfig() = default;

const BaseConfig& BaseConfig::prototype()
{
    // Built once, on the first call, as a function-local static. The lambda fills in the catalogue
    // attributes that the default constructor leaves empty: the trigger timeout starts at 5000
    // with maximum 1800000 and step 1000, and all four sensor enables start true.
    static const BaseConfig record = [] {
        BaseConfig r;
        r.grabMode.setDataWithDescription(KgrbPropCatalogueTraits<PROPID_GRAB_MODE_E>::description,
                                          PROPID_GRAB_MODE_FREERUNNING, PROPID_GRAB_MODE_FREERUNNING,
                                          PROPID_GRAB_MODE_FREERUNNING, PROPID_GRAB_MODE_TRIGGERED_INTERNAL, 1ul,
                                          true);
        r.triggerTimeout.setDataWithDescription(KgrbPropCatalogueTraits<PROPID_GRAB_TRIGGER_TIMEOUT_F>::description,
                                                5000.0f, 5000.0f, 5000.0f, 1800000.0f, 1000.0f, true);
        for (KuPropertyData<bool>* enable : r.sensorEnables())
            enable->setData(true, true, false, true, true, true, 0);
        return r;
    }();
    return record;
}

void BaseConfig::resizeSourceFormats(size_t count)
{
    // Shrinking drops the last pipelines first, so pipeline 0 keeps its property as long as count
    // is at least one.
    while (sourceFormats.size() > count)
        sourceFormats.pop_back();
    while (sourceFormats.size() < count)
        sourceFormats.push_back(std::make_unique<tSourceFormatProperty>(
            kSourceFormatFirst, kSourceFormatFirst, kSourceFormatFirst, kSourceFormatFirst, 1ul, true));
}

std::array<KuPropertyData<bool>*, 4> BaseConfig::sensorEnables()
{
    return {&sensorEnable1, &sensorEnable2, &sensorEnable3, &sensorEnable4};
}

std::array<const KuPropertyData<bool>*, 4> BaseConfig::sensorEnables() const
{
    return {&sensorEnable1, &sensorEnable2, &sensorEnable3, &sensorEnable4};
}

// Ids outside 1..4 give null. readRecord relies on this to pass over enables the record carries
// for ports this structure does not have.
KuTypedProperty<bool, KhwTransfer>* BaseConfig::getSensorEnable(uint32_t portId)
{
    switch (portId) {
    case 1: return &sensorEnable1;
    case 2: return &sensorEnable2;
    case 3: return &sensorEnable3;
    case 4: return &sensorEnable4;
    default: return nullptr;
    }
}

void BaseConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // Only the low 8 bits of a stored format value are written, as its index.
    auto formatIndex = [this](size_t i) { return uint32_t(kgrbStoredValue<unsigned long>(*sourceFormats[i]) & 0xFF); };
    // With no pipelines the first field is still written, as 0, so the layout does not change.
    bits.writeBits(sourceFormats.empty() ? 0u : formatIndex(0), 8);
    bits.writeBits(uint32_t(kgrbStoredValue<unsigned long>(grabMode) & 0x1F), 5);
    file.writeFloat(kgrbStoredValue<float>(triggerTimeout), 1, 22, 0);
    // A 4-bit count: at most 15 further pipelines.
    const size_t further = std::min<size_t>(sourceFormats.empty() ? 0 : sourceFormats.size() - 1, 15);
    bits.writeBits(uint32_t(further), 4);
    for (size_t i = 1; i <= further; ++i)
        bits.writeBits(formatIndex(i), 8);
    // The enable count written is always 4, followed by one bit per port in port order.
    bits.writeBits(4, 4);
    for (KuPropertyData<bool>* enable : sensorEnables())
        bits.writeBits(kgrbStoredValue<bool>(*enable) ? 1u : 0u, 1);
}

void BaseConfig::readRecord(KuBitFileBuffer& file)
{
    // A record without pipelines still passes over the first format field so the fields after it
    // stay aligned.
    if (sourceFormats.empty())
        skipField(file, 8);
    else
        readField(file, *sourceFormats[0], 8, 0u);
    readField(file, grabMode, 5, 0u);
    // The trigger timeout cannot use readField because its read takes extra arguments. The same
    // writability rule applies, and 22 bits are passed over when the property is read-only.
    const bool writable = triggerTimeout.isWritable();
    file.readBits(triggerTimeout, 1, 22, 0u);
    if (!writable)
        skipField(file, 22);

    uint32_t further = 0;
    if (readRaw(file, 4, further)) {
        // Pipelines the record does not have are read and dropped; those beyond the count take
        // their default.
        for (uint32_t i = 1; i <= further; ++i) {
            // Example: a stored N of 3 read into a structure with 2 pipelines reads index 1 and
            // passes over 2 and 3. A stored N of 0 read into a structure with 3 pipelines resets
            // indexes 1 and 2.
            if (i < sourceFormats.size())
                readField(file, *sourceFormats[i], 8, 0u);
            else
                skipField(file, 8);
        }
        for (size_t i = size_t(further) + 1; i < sourceFormats.size(); ++i)
            resetField(*sourceFormats[i]);
    } else {
        // When the count is missing, readRaw has already moved the cursor to the limit.
        for (size_t i = 1; i < sourceFormats.size(); ++i)
            readField(file, *sourceFormats[i], 8, 0u);
    }

    uint32_t enables = 0;
    // Example: M = 6 reads ports 1 to 4 and passes over one bit each for ids 5 and 6, which have
    // no property. M = 2 reads ports 1 and 2 and resets 3 and 4.
    if (readRaw(file, 4, enables)) {
        for (uint32_t id = 1; id <= enables; ++id) {
            if (auto* enable = getSensorEnable(id))
                readField(file, *enable, 1, false);
            else
                skipField(file, 1);
        }
        for (uint32_t id = enables + 1; id <= 4; ++id)
            resetField(*getSensorEnable(id));
    } else {
        for (uint32_t id = 1; id <= 4; ++id)
            readField(file, *getSensorEnable(id), 1, false);
    }
}

// ---------------------------------------------------------------------------------------------
// UserRoiConfig

UserRoiConfig::UserRoiConfig() : roi(KuRect<int>()) {}

// Each fix-up is copied into its own new allocation.
UserRoiConfig::UserRoiConfig(const UserRoiConfig& other) : roi(other.roi)
{
    for (const auto& fixup : other.fixups)
        fixups.push_back(std::make_unique<KuRtProperty>(*fixup));
}

UserRoiConfig& UserRoiConfig::operator=(const UserRoiConfig& other)
{
    if (this == &other)
        return *this;
    roi = other.roi;
    // Surplus fix-ups are destroyed first. The remaining ones are re-initialised in place with
    // init, and any the other record has beyond these are appended as copies.
    if (fixups.size() > other.fixups.size())
        fixups.resize(other.fixups.size());
    for (size_t i = 0; i < other.fixups.size(); ++i) {
        if (i < fixups.size())
            fixups[i]->init(*other.fixups[i]);
        else
            fixups.push_back(std::make_unique<KuRtProperty>(*other.fixups[i]));
    }
    return *this;
}

UserRoiConfig::~UserRoiConfig() = default;

const UserRoiConfig& UserRoiConfig::prototype()
{
    // The ROI prototype has every value zero and is created not writable.
    static const UserRoiConfig record = [] {
        UserRoiConfig r;
        const KuRect<int> zero;
        r.roi.setDataWithDescription(KgrbPropCatalogueTraits<PROPID_GRAB_USER_ROI_RECT_I>::description, zero, zero,
                                     zero, zero, zero, false);
        return r;
    }();
    return record;
}

std::unique_ptr<KuRtProperty> UserRoiConfig::makeFixup(uint32_t portId)
{
    // The port id sets both the property id offset and the number in the two names. Example: port
    // 2 gives id 0x3022 and the name GRAB_READOUT_ORIGIN_FIXUP_2_POINT_I. The default value is the
    // zero point.
    const std::string n = std::to_string(portId);
    return std::make_unique<KuRtProperty>(
        0x3020u + portId, "GRAB_READOUT_ORIGIN_FIXUP_" + n + "_POINT_I", "Readout Origin Fixup (Sensor Port #" + n + ")",
        KuBaseProperty::PROPERTY_TYPE_KUPOINT_INT, KuVariant(KuPoint<int>(0, 0)), true, KuVariant(KuPoint<int>(0, 0)),
        KuVariant(KuPoint<int>(-300, -300)), KuVariant(KuPoint<int>(300, 300)), KuVariant(KuPoint<int>(0, 0)),
        KuBaseProperty::PROPERTY_TYPE_KHWTRANSFER);
}

void UserRoiConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    const KuRect<int>& rect = kgrbStoredValue<KuRect<int>>(roi);
    // 12 bits per ROI field and 8 per fix-up coordinate; a value that does not fit widens its
    // fields (the width is part of the record), so that nothing is stored cut.
    const std::vector<int> roiValues{rect.x(), rect.y(), rect.width(), rect.height()};
    // The width stays between 12 and 16 bits and is written as width minus one, which fits the
    // 4-bit field. Example: a width of 5000 needs 13 bits, so 12 is written and each of the four
    // fields takes 13 bits. Any set of values up to 4095 keeps the 12-bit minimum.
    const uint32_t b = std::clamp<uint32_t>(bitsFor(roiValues, false), 12, 16);
    bits.writeBits(b - 1, 4);
    for (int v : roiValues)
        bits.writeBits(uint32_t(v), b);
    // A record with no fix-ups ends after the ROI, and the reader likewise stops there when its
    // own record has none.
    if (fixups.empty())
        return;
    std::vector<int> points;
    for (const auto& fixup : fixups) {
        const KuPoint<int> p = fixup->getValue().get<KuPoint<int>>();
        points.push_back(p.x());
        points.push_back(p.y());
    }
    // Example: fix-up (-3, 200) needs 9 signed bits (range -256..255), so f is 9. With (5, -5),
    // the 8-bit minimum applies.
    const uint32_t f = std::clamp<uint32_t>(bitsFor(points, true), 8, 16);
    // Only the first 15 fix-ups are written, to match the 4-bit count field.
    const size_t count = std::min<size_t>(fixups.size(), 15);
    bits.writeBits(f - 1, 4);
    bits.writeBits(uint32_t(count), 4);
    // points holds x then y for each fix-up. Each coordinate is masked to f bits, so -3 at f = 8
    // is written as 0xFD.
    for (size_t i = 0; i < 2 * count; ++i)
        bits.writeBits(uint32_t(points[i]) & ((1u << f) - 1u), f);
}

void UserRoiConfig::readRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    uint32_t b = 0;
    if (!readRaw(file, 4, b))
        return;
    // The stored field is width minus one, so 11 means 12 bits.
    ++b;
    // All four ROI fields are checked for at once. A truncated ROI therefore leaves the property
    // untouched and ends the record.
    if (!file.hasBits(4 * b)) {
        file.skipToLimit();
        return;
    }
    int v[4];
    for (int& field : v)
        field = int(bits.readBits(b, false));
    const KuRect<int> rect(v[0], v[1], v[2], v[3]);
    // There are three outcomes. A read-only ROI is logged and kept. A value the property accepts
    // is set through tTypedPart. A rejected value is reported and replaced with the default.
    if (!roi.isWritable()) {
        kuLogW.printf("KuBitFileBuffer::readBits property \"%s\" is read-only. read ignored.", roi.getNameOrUnknown());
    } else if (roi.checkValue(rect)) {
        roi.tTypedPart::setValue(rect);
    } else {
        KuRejectedReads::report(roi.getNameOrUnknown());
        roi.resetToDefault();
    }

    if (fixups.empty())
        return;
    uint32_t f = 0;
    uint32_t count = 0;
    // If either header field is missing, the fix-ups keep their values.
    if (!readRaw(file, 4, f) || !readRaw(file, 4, count))
        return;
    ++f;
    for (uint32_t i = 0; i < count; ++i) {
        // Each pair is checked as a whole before either coordinate is read.
        if (!file.hasBits(2 * f)) {
            file.skipToLimit();
            return;
        }
        // Read with the second argument true, unlike the unsigned fields, to match the two's
        // complement form the writer masks into f bits.
        const int x = int32_t(bits.readBits(f, true));
        const int y = int32_t(bits.readBits(f, true));
        // Coordinates are still consumed for surplus fix-ups, so later data stays aligned. Fix-ups
        // past the stored count keep their current values.
        if (i >= fixups.size())
            continue; // a port this camera does not have
        KuRtProperty& fixup = *fixups[i];
        const KuPoint<int> point(x, y);
        // A rejected point is reported, and the fix-up falls back to its default attribute instead
        // of keeping its old value.
        if (fixup.checkValueImpl(KuVariant(point))) {
            fixup.setValue(point);
        } else {
            KuRejectedReads::report(fixup.getNameOrUnknown());
            fixup.setValue(fixup.getAttrib(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).get<KuPoint<int>>());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ConfigDescription, AutoExposureConfig, FpgaConfig

ConfigDescription::ConfigDescription() : description(std::string()) {}

const ConfigDescription& ConfigDescription::prototype()
{
    static const ConfigDescription record = [] {
        ConfigDescription r;
        // The description text starts empty. The remaining string attributes carry the limit of 0
        // to 32 characters.
        r.description.setDataWithDescription(KgrbPropCatalogueTraits<PROPID_GRAB_CONFIG_DESCRIPTION_S>::description,
                                             std::string(), std::string(), "0", "32", "chars", true);
        return r;
    }();
    return record;
}

AutoExposureConfig::AutoExposureConfig() : enable(false), maximum(0.0f), targetMean(0), targetTolerance(0) {}

const AutoExposureConfig& AutoExposureConfig::prototype()
{
    static const AutoExposureConfig record = [] {
        AutoExposureConfig r;
        // Each auto-exposure setting uses its own DESCRIPTION. The target mean starts at 128
        // within 0 to 255, the tolerance at 5, and the maximum at 100 within 0 to 100 in steps of
        // 0.1.
        r.enable.setDataWithDescription(r.enable.DESCRIPTION, false, false, false, true, true, true);
        r.maximum.setDataWithDescription(r.maximum.DESCRIPTION, 100.0f, 100.0f, 0.0f, 100.0f, 0.1f, true);
        r.targetMean.setDataWithDescription(r.targetMean.DESCRIPTION, 128, 128, 0, 255, 1, true);
        r.targetTolerance.setDataWithDescription(r.targetTolerance.DESCRIPTION, 5, 5, 0, 255, 1, true);
        return r;
    }();
    return record;
}

FpgaConfig::FpgaConfig() : deviceRingSize(0), ramGrabMode(0ul) {}

const FpgaConfig& FpgaConfig::prototype()
{
    static const FpgaConfig record = [] {
        FpgaConfig r;
        // The ring size starts at 3 within 1 to 100, and the RAM-grab mode starts at buffering.
        r.deviceRingSize.setDataWithDescription(r.deviceRingSize.DESCRIPTION, 3, 3, 1, 100, 1, true);
        r.ramGrabMode.setDataWithDescription(r.ramGrabMode.DESCRIPTION, PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING,
                                             PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING,
                                             PROPID_GRAB_DEVICE_RAMGRAB_MODE_BUFFERING,
                                             PROPID_GRAB_DEVICE_RAMGRAB_MODE_LOW_LATENCY_DT, 1ul, true);
        return r;
    }();
    return record;
}

void FpgaConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    // The ring size is written as 16 unsigned bits and the mode as its low 4 bits. The reader
    // takes the same widths in the same order.
    bits.writeBits(uint32_t(kgrbStoredValue<int>(deviceRingSize)) & 0xFFFFu, 16);
    bits.writeBits(uint32_t(kgrbStoredValue<unsigned long>(ramGrabMode) & 0xF), 4);
}

void FpgaConfig::readRecord(KuBitFileBuffer& file)
{
    readField(file, deviceRingSize, 16, false);
    readField(file, ramGrabMode, 4, 0u);
}

} // namespace KgrbConfigs
