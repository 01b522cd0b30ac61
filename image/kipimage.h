#pragma once
// The image object: a format, a pitch and three shared byte buffers (pixel data, look-up table,
// footer). Copies share the buffers; deep copies, copies into another image and crops are
// explicit.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/geometry/kurect.h"
#include "foundation/core/kxbase.h"
#include "image/kipimageformat.h"

class KuBaseAllocator;

KX_DECLARE_EXCEPTION(KxKipImage, KxBase);

class KipImage
{
public:
    using Buffer = KuDataBuffer<unsigned char>;

    // Empty format, pitch 0, empty buffers.
    KipImage();
    // Every constructor but the default one refuses a format whose width or height was negative
    // ("KipImage::KipImage negative image size") or whose colour format is not exactly one known
    // format ("KipImage::KipImage invalid color format").
    // Pitch = the format's pitch; data of the format's image size (run-length encoded) or
    // pitch x height bytes from the allocator (null: the default allocator), not initialised,
    // never less than the rows' extent and none without pixels; a zeroed LUT of the format's
    // table size; no footer. "KipImage::KipImage image too large" when the data would exceed 32 bits.
    explicit KipImage(const KipImageFormat& format, KuBaseAllocator* allocator = nullptr);
    // The same with the given pitch.
    KipImage(const KipImageFormat& format, uint32_t pitch, KuBaseAllocator* allocator);
    // Over the given data (shared): a new zeroed LUT; the footer is a private copy of the data
    // from pitch x height on when the format has FOOTER.
    KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data);
    // Over the given data and LUT (shared); the LUT must have the format's table size.
    KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer& lut);
    // Over all three given buffers; no footer is extracted.
    KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer& lut,
             const Buffer& footer);
    // Over given data the rows must fit (not for run-length-encoded data): for more than one row
    // the pitch must hold a row ("KipImage::KipImage pitch too small") and the data must hold
    // (height - 1) x pitch + row bytes ("KipImage::KipImage buffer too small").

    KipImage(const KipImage& other) = default;
    // Buffers are emptied first, then shared with the other's (a modifying range is thereby
    // released, not written through).
    KipImage& operator=(const KipImage& other);
    virtual ~KipImage();

    kip::eColorFormat getColorFormat() const { return m_format.getColorFormat(); }
    uint32_t getModifier() const { return m_format.getModifier(); }
    void setModifier(uint32_t modifier) { m_format.setModifier(modifier); }
    KuSize<int> getSize() const { return m_format.getSize(); }
    const KipImageFormat& getFormat() const { return m_format; }
    uint32_t getPitch() const { return m_pitch; }
    const Buffer& getDataBuffer() const { return m_data; }
    Buffer& getDataBuffer() { return m_data; }
    const Buffer& getLutBuffer() const { return m_lut; }
    Buffer& getLutBuffer() { return m_lut; }
    const Buffer& getFooterBuffer() const { return m_footer; }
    Buffer& getFooterBuffer() { return m_footer; }

    // Copies rows and LUT into an image of an equal format; the target loses FOOTER and its
    // footer. All checks precede the copying.
    void copyTo(KipImage& target) const;
    // A deep copy sharing nothing with this image; pitch 0 = the format's pitch, allocator null =
    // the allocator of this image's data. A new pitch shorter than a row is refused ("KipImage::copy
    // pitch too small"), whatever the height; an image without pixels gets empty data.
    KipImage copy(uint32_t pitch = 0, KuBaseAllocator* allocator = nullptr) const;
    // A view of the rectangle without copying: read-only, or writing through to this image.
    KipImage constCrop(const KuRect<int>& roi) const;
    KipImage modifyingCrop(const KuRect<int>& roi);

private:
    KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer* lut,
             const Buffer* footer);
    void checkData() const;
    template <class Self>
    static KipImage crop(Self& self, const KuRect<int>& roi, const char* operation);

    KipImageFormat m_format;
    uint32_t m_pitch = 0;
    Buffer m_data;
    Buffer m_lut;
    Buffer m_footer;
};
