/*
 * Packs the "dpms" settings and "dpmr" defect-map records into bit fields, builds the process-wide
 * default property sets once, and exposes the settings as properties through SettingsConfigObject.
 * Settings are fixed fields: a 7-bit count, six percentages written with writeFloat, and a 6-bit
 * image count. The result record holds enable and a 3-bit status, then, unless UNCONFIGURED, the
 * field widths, size, count and one packed entry per defect. Reading tolerates a stream that ends
 * early: missing fields read as 0, and a map whose entries do not match its count is dropped and
 * the status set to ERROR.
 */
#include "image/correction/kipdefectivepixelmanagementconfigs.h"

#include "foundation/records/kubitfilebuffer.h"

#include <algorithm>
#include <bit>

// Bits needed to hold value: 0 for 0, 1 for 1, 3 for 5, 10 for 1023.
uint32_t KipBitLength(uint32_t value)
{
    return uint32_t(std::bit_width(value));
}

namespace KipDefectivePixelManagementConfigs {

namespace {

// Calls getValue through P::tTypedPart, so that base's accessor is used rather than any getValue
// that P itself declares.
template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

// Gives a percentage setting its description, passes value twice, and uses 0 and 100 as its range
// with step 0.1.
template <class P>
void makePercent(P& property, const char* description, float value)
{
    property.setDataWithDescription(std::string(description), value, value, 0.0f, 100.0f, 0.1f, true);
}

// A raw field of n bits; 0 with the cursor at the end when n is 0 or the stream holds fewer bits.
uint32_t rawField(KuBitFileBuffer& file, uint32_t n, bool* present = nullptr)
{
    // A width of 0 also counts as absent, so a field whose width was itself read as 0 comes back 0
    // and absent.
    const bool ok = n != 0 && file.hasBits(n);
    if (present)
        *present = ok;
    if (!ok) {
        // Moving to the end makes every later field absent too, so one short read ends the record
        // instead of reading misaligned bits.
        file.skipToLimit();
        return 0;
    }
    return file.getStream().readBits(n, false);
}

} // namespace

// ---- "dpms" ----

SettingsConfig::SettingsConfig()
    : maxPixelCount(0), targetDark(0.0f), targetGray(0.0f), targetBright(0.0f), targetTolerance(0.0f),
      thresholdMin(0.0f), thresholdMax(0.0f), referenceImagesCount(0)
{
}

SettingsConfig::SettingsConfig(const SettingsConfig& other)
    : maxPixelCount(other.maxPixelCount), targetDark(other.targetDark), targetGray(other.targetGray),
      targetBright(other.targetBright), targetTolerance(other.targetTolerance), thresholdMin(other.thresholdMin),
      thresholdMax(other.thresholdMax), referenceImagesCount(other.referenceImagesCount)
{
}

SettingsConfig& SettingsConfig::operator=(const SettingsConfig& other)
{
    maxPixelCount = other.maxPixelCount;
    targetDark = other.targetDark;
    targetGray = other.targetGray;
    targetBright = other.targetBright;
    targetTolerance = other.targetTolerance;
    thresholdMin = other.thresholdMin;
    thresholdMax = other.thresholdMax;
    referenceImagesCount = other.referenceImagesCount;
    return *this;
}

const SettingsConfig& defaultSettingsConfig()
{
    // Built once, on the first call; C++ static initialisation runs the lambda a single time.
    static const SettingsConfig config = [] {
        SettingsConfig c;
        // The range 0..127 matches the 7-bit field that writeRecord stores for this count.
        c.maxPixelCount.setDataWithDescription(std::string("DPM Maximal defective pixel count"), 10, 10, 0, 127, 1,
                                               true);
        makePercent(c.targetDark, "DPM Dark pixel reference target brightness [%]", 5.0f);
        makePercent(c.targetGray, "DPM Gray pixel reference target brightness [%]", 50.0f);
        makePercent(c.targetBright, "DPM Bright pixel reference target brightness [%]", 95.0f);
        makePercent(c.targetTolerance, "DPM Reference brightness tolerance [%]", 20.0f);
        makePercent(c.thresholdMin, "DPM Minimal 'defective pixel' delta threshold [%]", 5.0f);
        makePercent(c.thresholdMax, "DPM Maximal 'good pixel' delta threshold [%]", 10.0f);
        // The range 1..50 fits the 6-bit field written for it (at most 63).
        c.referenceImagesCount.setDataWithDescription(
            std::string("DPM Number of reference images per target brightness"), 5, 5, 1, 50, 1, true);
        return c;
    }();
    return config;
}

SettingsConfig SettingsConfig::serializableDefault()
{
    return defaultSettingsConfig();
}

void SettingsConfig::writeRecord(KuBitFileBuffer& file)
{
    // The masks keep each value inside its field; a count of 130 would be stored as 2.
    file.getStream().writeBits(uint32_t(valueOf(maxPixelCount)) & 0x7F, 7);
    file.writeFloat(valueOf(targetDark), 10, 10, 0);
    file.writeFloat(valueOf(targetGray), 10, 10, 0);
    file.writeFloat(valueOf(targetBright), 10, 10, 0);
    file.writeFloat(valueOf(targetTolerance), 10, 10, 0);
    file.writeFloat(valueOf(thresholdMin), 10, 10, 0);
    file.writeFloat(valueOf(thresholdMax), 10, 10, 0);
    file.getStream().writeBits(uint32_t(valueOf(referenceImagesCount)) & 0x3F, 6);
}

void SettingsConfig::readRecord(KuBitFileBuffer& file)
{
    // Field order and widths must mirror writeRecord exactly, or every following field shifts.
    file.readBits(maxPixelCount, 7, false);
    file.readBits(targetDark, 10, 10, 0);
    file.readBits(targetGray, 10, 10, 0);
    file.readBits(targetBright, 10, 10, 0);
    file.readBits(targetTolerance, 10, 10, 0);
    file.readBits(thresholdMin, 10, 10, 0);
    file.readBits(thresholdMax, 10, 10, 0);
    file.readBits(referenceImagesCount, 6, false);
}

// ---- "dpmr" ----

ResultConfig::ResultConfig() : enable(false), status(0ul), pixelCount(0) {}

ResultConfig::ResultConfig(const ResultConfig& other)
    : enable(other.enable), status(other.status), width(other.width), height(other.height),
      pixelCount(other.pixelCount), pixels(other.pixels)
{
}

ResultConfig& ResultConfig::operator=(const ResultConfig& other)
{
    enable = other.enable;
    status = other.status;
    width = other.width;
    height = other.height;
    pixelCount = other.pixelCount;
    pixels = other.pixels;
    return *this;
}

const ResultConfig& defaultResultConfig()
{
    static const ResultConfig config = [] {
        ResultConfig c;
        c.enable.setDataWithDescription(std::string("Defective Pixel Management (DPM) Enable"), false, false, false,
                                        true, true, true);
        const unsigned long first = PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED;
        c.status.setDataWithDescription(std::string("DPM Status"), first, first, first,
                                        (unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ERROR_NOISY, 1ul, true);
        c.pixelCount.setDataWithDescription(std::string("DPM Defective pixel count"), 0, 0, 0, 0, 0, false);
        return c;
    }();
    return config;
}

ResultConfig ResultConfig::serializableDefault()
{
    return defaultResultConfig();
}

void ResultConfig::writeRecord(KuBitFileBuffer& file)
{
    KuBitStream& bits = file.getStream();
    const unsigned long state = valueOf(status);
    bits.writeBits(valueOf(enable) ? 1 : 0, 1);
    // Only the low 3 bits of the status id are written.
    bits.writeBits(uint32_t(state & 0x7), 3);
    // An UNCONFIGURED record ends here; reading it back, every later field is absent, so size is
    // kept, the map is emptied and the count becomes 0.
    if (state == PROPID_IMAGEPROC_DPM_STATUS_UNCONFIGURED)
        return;
    // Widths cover the stored positions too: a large sensor offset must not cut coordinates.
    uint32_t maxX = width, maxY = height;
    for (const tDefectPixel& p : pixels) {
        maxX = std::max(maxX, uint32_t(p.position.x()));
        maxY = std::max(maxY, uint32_t(p.position.y()));
    }
    // Widths are capped at 15 because each is stored in 4 bits; e.g. a 1280 x 960 image gives
    // xBits 11 and yBits 10.
    const uint32_t xBits = std::min<uint32_t>(KipBitLength(maxX), 15);
    const uint32_t yBits = std::min<uint32_t>(KipBitLength(maxY), 15);
    constexpr uint32_t kFlagBits = 3;
    bits.writeBits(xBits, 4);
    bits.writeBits(yBits, 4);
    // The flag width is stored minus one, so 2 bits cover widths 1..4; the 3 used here is written
    // as 2.
    bits.writeBits(kFlagBits - 1, 2);
    bits.writeBits(width, xBits);
    bits.writeBits(height, yBits);
    // The reader compares this count with the number of entries it gets back from the list below.
    bits.writeBits(uint32_t(valueOf(pixelCount)) & 0x7F, 7);
    for (const tDefectPixel& p : pixels) {
        bits.writeBits(uint32_t(p.position.x()), xBits);
        bits.writeBits(uint32_t(p.position.y()), yBits);
        bits.writeBits(p.flags, kFlagBits);
    }
}

void ResultConfig::readRecord(KuBitFileBuffer& file)
{
    file.readBits(enable, 1, false);
    file.readBits(status, 3, 0u);
    bool present = false;
    // After an UNCONFIGURED record or a truncated stream these come back as 0.
    const uint32_t xBits = rawField(file, 4);
    const uint32_t yBits = rawField(file, 4);
    const uint32_t flagField = rawField(file, 2, &present);
    // A stored flag width is always at least 1, so 0 here marks the field as missing.
    const uint32_t flagBits = present ? flagField + 1 : 0;
    const uint32_t w = rawField(file, xBits);
    const uint32_t h = rawField(file, yBits);
    // Both zero keeps the current size, so an UNCONFIGURED record leaves the earlier width and
    // height.
    if (w != 0 || h != 0) {
        width = w;
        height = h;
    }
    const uint32_t count = rawField(file, 7, &present);
    uint32_t n = count;
    // Without a count field, a CONFIGURED record keeps its present map and checks it against its
    // present pixelCount; any other status empties the map.
    if (!present) {
        if (valueOf(status) != PROPID_IMAGEPROC_DPM_STATUS_CONFIGURED) {
            pixels.clear();
            n = 0;
        } else {
            n = uint32_t(valueOf(pixelCount));
        }
    } else {
        pixels.clear();
        // A record must be whole: a stream that ends inside the list stops reading, and the
        // count check below then rejects the map (no made-up pixel at (0, 0)).
        const uint32_t recordBits = xBits + yBits + flagBits;
        for (uint32_t i = 0; i < count; ++i) {
            // Any zero width means the header was missing; breaking leaves fewer entries than
            // count, which fails the check below.
            if (xBits == 0 || yBits == 0 || flagBits == 0 || !file.hasBits(recordBits)) {
                file.skipToLimit();
                break;
            }
            KuBitStream& bits = file.getStream();
            tDefectPixel p;
            const int x = int(bits.readBits(xBits, false));
            const int y = int(bits.readBits(yBits, false));
            p.position = KuPoint<int>(x, y);
            p.flags = bits.readBits(flagBits, false);
            // If the set treats an entry as already present, its size falls short of count and the
            // map is rejected below.
            pixels.insert(p);
        }
    }
    // E.g. count 3 but only two whole entries in the stream: size 2 differs from 3, so the map is
    // cleared, the count is 0 and the status ERROR.
    if (n == pixels.size()) {
        pixelCount.setValue(int(n));
    } else {
        pixelCount.setValue(0);
        pixels.clear();
        status.setValue((unsigned long)PROPID_IMAGEPROC_DPM_STATUS_ERROR);
    }
}

// ---- the settings holder ----

SettingsConfigObject::SettingsConfigObject(bool hearOwnAttribs) : KuPropertyProvider(hearOwnAttribs)
{
    // Registers the current record's eight settings with the provider; the destructor removes the
    // same eight.
    SettingsConfig& c = getrCurrent();
    addProperty(&c.maxPixelCount);
    addProperty(&c.targetDark);
    addProperty(&c.targetGray);
    addProperty(&c.targetBright);
    addProperty(&c.targetTolerance);
    addProperty(&c.thresholdMin);
    addProperty(&c.thresholdMax);
    addProperty(&c.referenceImagesCount);
}

SettingsConfigObject::~SettingsConfigObject()
{
    tSetChangedSource::block();
    SettingsConfig& c = getrCurrent();
    for (KuBaseProperty* p : std::initializer_list<KuBaseProperty*>{
             &c.maxPixelCount, &c.targetDark, &c.targetGray, &c.targetBright, &c.targetTolerance, &c.thresholdMin,
             &c.thresholdMax, &c.referenceImagesCount})
        removeProperty(p);
}

KuVariant SettingsConfigObject::setValue(uint32_t which, const SettingsConfig& config)
{
    // The const_cast lets valueOf take a non-const reference; the source is only read. All values
    // are copied first, so config may be the current record itself.
    auto& src = const_cast<SettingsConfig&>(config);
    const int count = valueOf(src.maxPixelCount);
    const float pct[6] = {valueOf(src.targetDark),      valueOf(src.targetGray),   valueOf(src.targetBright),
                          valueOf(src.targetTolerance), valueOf(src.thresholdMin), valueOf(src.thresholdMax)};
    const int images = valueOf(src.referenceImagesCount);
    SettingsConfig& c = getrCurrent();
    // CURRENT sets values through the typed part; DEFAULTS sets the default in both the defaults
    // record and the current record; any other which changes nothing.
    if (which == CURRENT) {
        using F = KuTypedProperty<float, KuEmpty>;
        using I = KuTypedProperty<int, KuEmpty>;
        static_cast<I&>(c.maxPixelCount).setValue(count);
        static_cast<F&>(c.targetDark).setValue(pct[0]);
        static_cast<F&>(c.targetGray).setValue(pct[1]);
        static_cast<F&>(c.targetBright).setValue(pct[2]);
        static_cast<F&>(c.targetTolerance).setValue(pct[3]);
        static_cast<F&>(c.thresholdMin).setValue(pct[4]);
        static_cast<F&>(c.thresholdMax).setValue(pct[5]);
        static_cast<I&>(c.referenceImagesCount).setValue(images);
    } else if (which == DEFAULTS) {
        for (SettingsConfig* r : {&getrDefaults(), &c}) {
            r->maxPixelCount.setDefault(count);
            r->targetDark.setDefault(pct[0]);
            r->targetGray.setDefault(pct[1]);
            r->targetBright.setDefault(pct[2]);
            r->targetTolerance.setDefault(pct[3]);
            r->thresholdMin.setDefault(pct[4]);
            r->thresholdMax.setDefault(pct[5]);
            r->referenceImagesCount.setDefault(images);
        }
    }
    return KuVariant();
}

} // namespace KipDefectivePixelManagementConfigs
