#pragma once
// KipCorrectionLut: turns the user's gamma, contrast, luminance, black level and A-law settings
// into the look-up table that images of one sensor port carry beside their pixels. It follows the
// port's image format (the format decides the table geometry and which settings are published),
// rebuilds the table whenever a setting or the format changes and then notifies its listeners.
// Once a finished table was supplied from outside (setExternalLut) it only carries that table.
//
// Table layout: channels one after the other (channel c at entry c x entries per channel);
// 16-bit entries are little-endian words.

#include "foundation/core/kucallback.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/properties/kupropertyprovider.h"
#include "foundation/records/kuserializableobject.h"
#include "image/correction/kipcorrectionlutconfigs.h"
#include "image/kipimageformat.h"

#include <array>
#include <cstdint>
#include <utility>

class KuBaseAllocator;
class KipCorrectionLut;

struct KipLutRecreatedPayload
{
};

// The table was rebuilt or replaced.
struct KipLutRecreatedCallback : KuCallbackRecord<KipCorrectionLut, KipLutRecreatedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KipCorrectionLut : public KuPropertyProvider,
                         public KuCallbackSource<KipLutRecreatedCallback>,
                         public KuSerializableObject<KipConfigs::CorrectionLUTConfig>,
                         public KuSerializableObject<KipConfigs::CorrectionLUT3Config>
{
public:
    using tLutConfig = KipConfigs::CorrectionLUTConfig;
    using tLut3Config = KipConfigs::CorrectionLUT3Config;
    using tLutObject = KuSerializableObject<tLutConfig>;
    using tLut3Object = KuSerializableObject<tLut3Config>;
    using tRecreatedSource = KuCallbackSource<KipLutRecreatedCallback>;

    // All records from the process-wide defaults; empty format and table; nothing published.
    // allocator: the table buffer's allocator (null: the default one).
    explicit KipCorrectionLut(bool hearOwnAttribs = true, KuBaseAllocator* allocator = nullptr);
    // Copies every member; the table buffer is shared, not copied. The published set follows the
    // copied format; no notification.
    KipCorrectionLut& operator=(const KipCorrectionLut& other);
    ~KipCorrectionLut() override;

    // An equal format (interlace field bits ignored) changes nothing. Otherwise the table geometry
    // and the published settings follow it, and the table is rebuilt and announced; in external
    // mode the supplied buffer is only resized.
    void setFormat(const KipImageFormat& format);
    const KipImageFormat& getcrFormat() const { return m_format; }
    // The table; image builders share it as each image's table buffer.
    KuDataBuffer<unsigned char>& getLutBuffer() { return m_lut; }
    // Switches to external mode for good: the buffer is taken (shared), nothing is computed or
    // published any more, and the listeners are told.
    void setExternalLut(const KuDataBuffer<unsigned char>& lut);
    bool isExternal() const { return m_external; }
    // The largest unclamped output of channel 0..3 in the last rebuild (the caller keeps to 0..3);
    // -2147483648 for channels the last rebuild did not compute.
    int32_t getMaxValue(uint32_t channel) const { return m_maxValue[channel]; }
    int32_t getMinValue(uint32_t channel) const { return m_minValue[channel]; }

    // Fills the entries of every channel in channelMask for the current format and returns the
    // smallest and largest output before clamping (16-bit units; divided by 256, truncating, for
    // 8-bit tables), clamped to the signed 32-bit range. The table must already have the format's
    // size.
    std::pair<int32_t, int32_t> calcTable(float gamma, int16_t luminance, float contrast, uint32_t blackLevel,
                                          uint32_t channelMask);
    // Computes the table anew from the current records and announces it; nothing in external mode.
    void recreateLut();

    // ---- the records ----
    // 0: the record's values are written through the published properties (range rules apply),
    // then one rebuild; a throwing write ends the step without rebuild. 1: the values become the
    // default attribute of the defaults record's and of the current record's properties. Others:
    // nothing. No record callback fires; the result is empty.
    using tLutObject::setValue;
    using tLut3Object::setValue;
    KuVariant setValue(uint32_t which, const tLutConfig& config) override;
    KuVariant setValue(uint32_t which, const tLut3Config& config) override;

    // ---- provider hook: a changed setting rebuilds the table (not while a record is applied) ----
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;

private:
    void updatePropertyVisibility();
    tLutConfig& master() { return tLutObject::getrCurrent(); }
    tLut3Config& colours() { return tLut3Object::getrCurrent(); }

    KipImageFormat m_format;
    KuBaseAllocator* m_allocator;
    KuDataBuffer<unsigned char> m_lut;
    bool m_hasLut = false;
    bool m_fourChannel = false;
    bool m_external = false;
    bool m_applyingRecord = false;
    std::array<int32_t, 4> m_minValue{};
    std::array<int32_t, 4> m_maxValue{};
};
