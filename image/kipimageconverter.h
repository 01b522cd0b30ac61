#pragma once
// KipImageConverter: told the format of the images it will receive (the source format), it derives
// the ordered list of formats it can produce (the target-format list), tells its listeners when the
// list is rebuilt, and converts images through the conversion dispatcher. Its settings are seven
// properties (PROPID_CONVERTER_*); four of them form the persistent record "cv".

#include "foundation/core/kucallback.h"
#include "foundation/properties/kuproperty.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/geometry/kurect.h"
#include "foundation/records/kuserializableobject.h"
#include "image/kipimageconverterconfigs.h"
#include "foundation/core/kxbase.h"
#include "image/kipimage.h"
#include "image/kipimageformat.h"

#include <string>
#include <vector>

KX_DECLARE_EXCEPTION(KxKipConverter, KxBase);


class KipImageConverter;

struct KipImageConverterFormatsChangedPayload
{
    KipImageConverterFormatsChangedPayload(bool forcedRebuild = false, bool listChanged = false)
        : forced(forcedRebuild), changed(listChanged)
    {
    }

    bool forced;  // the rebuild was forced (a new source format)
    bool changed; // the new list differs from the previous one
};

// Sent by a converter whenever it rebuilds its target list and the rebuild was forced or changed
// the list.
struct KipImageConverterFormatsChangedCallback
    : KuCallbackRecord<KipImageConverter, KipImageConverterFormatsChangedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KipImageConverter : public KuPropertyProvider,
                          public KuSerializableObject<KipImageConverterConfigs::ConverterConfig>,
                          public KuCallbackSource<KipImageConverterFormatsChangedCallback>
{
public:
    using tConfig = KipImageConverterConfigs::ConverterConfig;
    using tFormatList = std::vector<KipImageFormat>;
    using tFormatsChangedSource = KuCallbackSource<KipImageConverterFormatsChangedCallback>;

    // preferGreyDefault: the factory default (value and default) of prefer-grey output; the current
    // value stays false until a record value is applied. No source format, so no target list.
    explicit KipImageConverter(bool preferGreyDefault = false);
    // Copies the three record values, the listeners of the formats-changed notification, the three
    // other properties, the source format and the target list.
    KipImageConverter(const KipImageConverter& other);
    KipImageConverter& operator=(const KipImageConverter&) = delete;
    ~KipImageConverter() override;

    const KipImageFormat& getcrSourceFormat() const { return m_sourceFormat; }
    const tFormatList& getcrTargetFormatList() const { return m_targetFormats; }

    // A format that differs (KipImageFormat::operator!=) is stored, description included, and the
    // list rebuilt with forced true; an equal one changes nothing.
    void setSourceFormat(const KipImageFormat& format);
    // Builds the list anew from the source format and the settings; notifies {forced, changed}
    // when forced or when the list changed. Does nothing while a record value is being applied.
    void rebuildTargetFormatList(bool forced);

    // A new image in the first listed format of that colour format, converted from the source
    // (whose format becomes the source format first). KxKipConverter "KipImageConverter::convert
    // target color format not available" when the list has no such format; the dispatcher's and
    // the decoders' texts as KxKipConverter "KipImageConverterFunctions::<text>".
    KipImage convert(const KipImage& source, uint32_t targetColorFormat);

    // Converts between two existing images; the target's data length becomes what the conversion
    // produced (a run-length encoder's stream length), also when it fails. Throws KxKipConverter
    // "KipImageConverterFunctions::<text>" when the dispatcher returns a text.
    static void convertImageDirect(const KipImage& source, KipImage& target);
    // A new image of the format (default allocator), converted from the source.
    static KipImage convertToNewImage(const KipImage& source, const KipImageFormat& targetFormat);

    // A rectangle in source coordinates in target coordinates and back: the size shrinks by the
    // size difference (not below 0), and a mirroring between the two formats mirrors the origin.
    // Neither shifts the origin for the border a Bayer conversion removes.
    static KuRect<int> mapRoiToTarget(const KuRect<int>& roi, const KipImageFormat& sourceFormat,
                                      const KipImageFormat& targetFormat);
    static KuRect<int> mapRoiToSource(const KuRect<int>& roi, const KipImageFormat& targetFormat,
                                      const KipImageFormat& sourceFormat);

    // ---- the record ----
    // 0 (current): the four properties take the config's values, each write with its
    // notifications, then one rebuild; 1 (user defaults): the config's values become the DEFAULT
    // of the user-defaults record and of the four properties, no rebuild; others: nothing. The
    // result is always empty.
    using KuSerializableObject<tConfig>::getValue;
    using KuSerializableObject<tConfig>::setValue;
    KuVariant setValue(uint32_t which, const tConfig& config) override;

    // ---- provider hook ----
    // A property of the converter that changed its value rebuilds the list (forced false).
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;

private:
    void publish();
    tConfig& current() { return getrCurrent(); }

    KuProperty<PROPID_CONVERTER_HLS_SUPPORT_B> m_hlsSupport;
    KuProperty<PROPID_CONVERTER_INDEX_SUPPORT_B> m_indexSupport;
    KuProperty<PROPID_CONVERTER_PREFER_SAME_COLORSPACE_B> m_preferSameColorspace;
    KipImageFormat m_sourceFormat;
    tFormatList m_targetFormats;
    bool m_rebuildSuspended = false;
};
