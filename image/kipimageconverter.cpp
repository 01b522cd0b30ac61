/*
 * Implements the converter that turns a source format and its settings into an ordered list of
 * producible target formats, and that runs conversions. The constructors set up three extra
 * boolean settings and the record's prefer-grey default, then publish seven properties. A new
 * source format, set directly or taken from an image given to convert, rebuilds the list and
 * notifies listeners. convert picks a listed format and hands both images to convertImageDirect,
 * which describes them and calls the dispatcher. A record write or a property change also rebuilds
 * the list; m_rebuildSuspended turns a four-property record write into one rebuild.
 */
#include "image/kipimageconverter.h"

#include "foundation/log/kulog.h"
#include "image/kipimageconverterfunctions.h"

#include <algorithm>

namespace {

constexpr const char* kHlsText = "Enable HLS support";
constexpr const char* kIndexText = "Enable INDEX support";
constexpr const char* kSameColorspaceText = "Prefer output in colorspace of input (resorts target format list)";

bool isBayer(uint32_t colorFormat)
{
    // True only for a single Bayer bit: nonzero, inside the two Bayer masks, and a power of two,
    // since x & (x - 1) clears the lowest set bit. A value with two Bayer bits set fails the last
    // test.
    return colorFormat != 0 && (colorFormat & (kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS)) == colorFormat &&
           (colorFormat & (colorFormat - 1)) == 0;
}

bool valueOf(const KuPropertyData<bool>& property)
{
    return property.valueEquals(true);
}

// false (or value) as value and default, minimum false, maximum and step true, writable.
template <class P>
void makeSetting(P& property, const std::string& description, bool value = false)
{
    property.setDataWithDescription(description, value, value, false, true, true, true);
}

} // namespace

KipImageConverter::KipImageConverter(bool preferGreyDefault)
    : KuPropertyProvider(), KuSerializableObject<tConfig>(), tFormatsChangedSource(), m_hlsSupport(false),
      m_indexSupport(false), m_preferSameColorspace(false)
{
    makeSetting(m_hlsSupport, kHlsText);
    makeSetting(m_indexSupport, kIndexText);
    makeSetting(m_preferSameColorspace, kSameColorspaceText);
    tConfig& factory = getrFactoryDefaults();
    // Replaces the factory prefer-grey setting with the same description but the caller's value
    // and default; the next line gives the user-defaults record the same setting.
    makeSetting(factory.preferGray, std::string(factory.preferGray.getDescription()), preferGreyDefault);
    getrDefaults().preferGray = factory.preferGray;
    // Registers the current record's properties and the three members by address, so it runs after
    // they are set up.
    publish();
}

KipImageConverter::KipImageConverter(const KipImageConverter& other)
    : KuPropertyProvider(false), KuSerializableObject<tConfig>(other), tFormatsChangedSource(other),
      m_hlsSupport(other.m_hlsSupport), m_indexSupport(other.m_indexSupport),
      m_preferSameColorspace(other.m_preferSameColorspace), m_sourceFormat(other.m_sourceFormat),
      m_targetFormats(other.m_targetFormats)
{
    // The copy publishes its own members' addresses; the other object's registered pointers would
    // not refer to this copy.
    publish();
}

KipImageConverter::~KipImageConverter() = default;

void KipImageConverter::publish()
{
    tConfig& c = current();
    addProperty(&c.bayerHq);
    addProperty(&c.flipH);
    addProperty(&c.flipV);
    addProperty(&c.preferGray);
    addProperty(&m_hlsSupport);
    addProperty(&m_indexSupport);
    addProperty(&m_preferSameColorspace);
}

void KipImageConverter::setSourceFormat(const KipImageFormat& format)
{
    if (format != m_sourceFormat) {
        m_sourceFormat = format;
        rebuildTargetFormatList(true);
    }
}

void KipImageConverter::rebuildTargetFormatList(bool forced)
{
    using namespace kip;
    // While a record write is in progress, the list and the listeners are left untouched; setValue
    // rebuilds once afterwards.
    if (m_rebuildSuspended)
        return;
    tFormatList old;
    // The old list is kept for comparison, and the member starts empty, so an undefined or
    // unsuitable source leaves an empty list.
    old.swap(m_targetFormats);
    const uint32_t source = m_sourceFormat.getColorFormat();
    const tConfig& c = current();
    if (source != UNDEFINED_COLORFORMAT) {
        KipImageFormat t = m_sourceFormat;
        bool suitable = true;
        if (isBayer(source)) {
            const int d = valueOf(c.bayerHq) ? 4 : 2;
            // A Bayer conversion loses a border of 4 pixels (high quality) or 2 pixels. The sizes
            // are computed in 64 bits so a small image goes negative. Example: 640x480 with
            // bayerHq gives 636x476; a width of 3 gives -1, which is unsuitable.
            const int64_t w = int64_t(m_sourceFormat.getWidth()) - d, h = int64_t(m_sourceFormat.getHeight()) - d;
            if (w < 1 || h < 1) {
                kuLogW << "KipImageConverter::rebuildTargetFormatList source format not suitable for (HQ-)Bayer converter"
                       << KuLogStream::endLine;
                suitable = false;
            } else {
                t.setSize(KuSize<int>(int(w), int(h)));
            }
        }
        if (suitable) {
            const uint32_t sourceModifier = m_sourceFormat.getModifier();
            // Of the source modifier only the interlaced-field bits survive. Mirroring comes from
            // the flip settings, and LUT or run-length bits are dropped.
            t.setModifier((sourceModifier & INTERLACED_FIELD01) | (valueOf(c.flipH) ? uint32_t(HORIZONTAL_MIRRORED) : 0u) |
                          (valueOf(c.flipV) ? uint32_t(VERTICAL_MIRRORED) : 0u));
            // Entries differ only in colour format and modifier; all share t's size and
            // description.
            const auto add = [&](uint32_t colorFormat, uint32_t modifier) {
                m_targetFormats.emplace_back(colorFormat, modifier, t.getSize(), t.getDescription());
            };
            const uint32_t m = t.getModifier();
            const bool preferGray = valueOf(c.preferGray);
            const bool sameYuyv = valueOf(m_preferSameColorspace) && source == YUYV_4X8_BYTE;
            // The order is the preference order. Example: a YUYV source with both preferences off
            // gives ARGB, BGR, RGB565, GRAY, YUYV. With prefer-grey and same-colourspace on, it
            // gives GRAY, YUYV, ARGB, BGR, RGB565.
            if (preferGray)
                add(GRAY_8_BYTE, m);
            if (sameYuyv)
                add(YUYV_4X8_BYTE, m);
            add(ARGB_4X8_DWORD, m);
            add(BGR_3X8_BYTE, m);
            add(RGB_565_WORD, m);
            if (!preferGray)
                add(GRAY_8_BYTE, m);
            if (!sameYuyv && source != HLS_3X8_BYTE)
                add(YUYV_4X8_BYTE, m);
            // 16-bit outputs are offered only when the source carries a 10-to-16 correction: the
            // 4-channel one for 10-bit Bayer, or either one for 10-bit grey.
            if (((source & BAYER_10_FORMATS) && (sourceModifier & LUT_CORRECTION_4CHANNEL_10_TO_16)) ||
                (source == GRAY_10_WORD &&
                 (sourceModifier & (LUT_CORRECTION_1CHANNEL_10_TO_16 | LUT_CORRECTION_4CHANNEL_10_TO_16)))) {
                add(BGR_3X16_WORD, m);
                add(GRAY_16_WORD, m);
            }
            if (valueOf(m_indexSupport) && ((source == RGB_565_WORD && (sourceModifier & LUT_INDEX_16_TO_8)) ||
                                            (source == GRAY_8_BYTE && (sourceModifier & LUT_CORRECTION_1CHANNEL_8_TO_8))))
                add(INDEXED_8_BYTE, LUT_INDEX_8_TO_32);
            if (valueOf(m_hlsSupport)) {
                if (source == ARGB_4X8_DWORD)
                    add(HLS_3X8_BYTE, m);
                else if (source == HLS_3X8_BYTE)
                    add(ARGB_4X8_DWORD, m);
            }
        }
    }
    const bool changed = old != m_targetFormats;
    // A forced rebuild always notifies, even with an identical list. Otherwise, for example,
    // toggling HLS support with a YUYV source leaves the list equal and sends nothing.
    if (forced || changed)
        tFormatsChangedSource::call(KipImageConverterFormatsChangedPayload(forced, changed));
}

KipImage KipImageConverter::convert(const KipImage& source, uint32_t targetColorFormat)
{
    // A differently sized or coded image becomes the new source format, so listeners are notified
    // before this conversion runs.
    if (source.getFormat() != m_sourceFormat) {
        m_sourceFormat = source.getFormat();
        rebuildTargetFormatList(true);
    }
    const auto it = kip::findColorFormat(m_targetFormats, targetColorFormat);
    if (it == m_targetFormats.end())
        throw KxKipConverter("KipImageConverter::convert target color format not available");
    // For a Bayer source the listed format is 2 or 4 pixels smaller; the dispatcher chooses its
    // Bayer branch from exactly that size difference.
    KipImage result(*it);
    convertImageDirect(source, result);
    return result;
}

void KipImageConverter::convertImageDirect(const KipImage& source, KipImage& target)
{
    using namespace KipImageConverterFunctions;
    const tImageDescriptor s = describeImage(source);
    tImageDescriptor t = describeTargetImage(target);
    const char* text = convertImage(s, t);
    // The length is taken from the descriptor before the error check, so a failed conversion still
    // leaves the length the dispatcher reported.
    target.getDataBuffer().setActualLength(t.dataSize);
    if (text)
        throw KxKipConverter(std::string("KipImageConverterFunctions::") + text);
}

KipImage KipImageConverter::convertToNewImage(const KipImage& source, const KipImageFormat& targetFormat)
{
    KipImage result(targetFormat);
    convertImageDirect(source, result);
    return result;
}

KuRect<int> KipImageConverter::mapRoiToTarget(const KuRect<int>& roi, const KipImageFormat& sourceFormat,
                                              const KipImageFormat& targetFormat)
{
    // XOR leaves a mirror bit set only when exactly one of the two formats has it.
    const uint32_t mirror = sourceFormat.getModifier() ^ targetFormat.getModifier();
    const int dw = int(sourceFormat.getWidth() - targetFormat.getWidth());
    const int dh = int(sourceFormat.getHeight() - targetFormat.getHeight());
    // Example: source 640x480, target 636x476, horizontally mirrored, roi (10,0,100,50) gives w
    // 96, h 46, x = 636-96-10 = 530.
    const int w = std::max(roi.width() - dw, 0), h = std::max(roi.height() - dh, 0);
    int x = roi.x(), y = roi.y();
    if (mirror & kip::HORIZONTAL_MIRRORED)
        x = int(targetFormat.getWidth()) - w - x;
    if (mirror & kip::VERTICAL_MIRRORED)
        y = int(targetFormat.getHeight()) - h - y;
    return KuRect<int>(x, y, w, h);
}

KuRect<int> KipImageConverter::mapRoiToSource(const KuRect<int>& roi, const KipImageFormat& targetFormat,
                                              const KipImageFormat& sourceFormat)
{
    const uint32_t mirror = sourceFormat.getModifier() ^ targetFormat.getModifier();
    const int dw = int(sourceFormat.getWidth() - targetFormat.getWidth());
    const int dh = int(sourceFormat.getHeight() - targetFormat.getHeight());
    int x = roi.x(), y = roi.y();
    if (mirror & kip::HORIZONTAL_MIRRORED)
        x = int(targetFormat.getWidth()) - roi.width() - x;
    if (mirror & kip::VERTICAL_MIRRORED)
        y = int(targetFormat.getHeight()) - roi.height() - y;
    // The inverse of mapRoiToTarget: roi (530,0,96,46) maps back to (10,0,100,50) with the formats
    // above. The mirror uses the unenlarged width.
    return KuRect<int>(x, y, roi.width() + dw, roi.height() + dh);
}

KuVariant KipImageConverter::setValue(uint32_t which, const tConfig& config)
{
    // The four values are read out first as plain booleans, before any property of the current
    // record is written.
    const bool values[4] = {valueOf(config.bayerHq), valueOf(config.flipH), valueOf(config.flipV),
                            valueOf(config.preferGray)};
    tConfig& c = current();
    if (which == CURRENT) {
        // Each write below would rebuild through onPropertySet. The flag is reset on both paths,
        // so a throwing write does not leave rebuilds disabled.
        m_rebuildSuspended = true;
        try {
            static_cast<KuTypedProperty<bool, KuEmpty>&>(c.bayerHq).setValue(values[0]);
            static_cast<KuTypedProperty<bool, KuEmpty>&>(c.flipH).setValue(values[1]);
            static_cast<KuTypedProperty<bool, KuEmpty>&>(c.flipV).setValue(values[2]);
            static_cast<KuTypedProperty<bool, KuEmpty>&>(c.preferGray).setValue(values[3]);
        } catch (...) {
            m_rebuildSuspended = false;
            throw;
        }
        m_rebuildSuspended = false;
        // Not forced: listeners hear of it only when the list actually changed.
        rebuildTargetFormatList(false);
    } else if (which == DEFAULTS) {
        // Only the defaults change, both in the user-defaults record and in the current
        // properties; current values stay as they are.
        tConfig& d = getrDefaults();
        d.bayerHq.setDefault(values[0]);
        d.flipH.setDefault(values[1]);
        d.flipV.setDefault(values[2]);
        d.preferGray.setDefault(values[3]);
        c.bayerHq.setDefault(values[0]);
        c.flipH.setDefault(values[1]);
        c.flipV.setDefault(values[2]);
        c.preferGray.setDefault(values[3]);
    }
    return KuVariant();
}

void KipImageConverter::onPropertySet(uint32_t id, const KuVariant&, bool changed, KuVariant*)
{
    // Only a value that really changed, with an id from bayer-HQ to prefer-same-colourspace
    // inclusive, rebuilds the list.
    if (changed && id >= PROPID_CONVERTER_BAYER_HQ_B && id <= PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B)
        rebuildTargetFormatList(false);
}
