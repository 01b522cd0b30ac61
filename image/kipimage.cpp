#include "image/kipimage.h"

#include "foundation/memory/kudefaultallocator.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

KuBaseAllocator* orDefault(KuBaseAllocator* allocator)
{
    return allocator ? allocator : &kuGetDefaultAllocator();
}

bool isRle(const KipImageFormat& format)
{
    return (format.getModifier() & kip::RUN_LENGTH_ENCODED) != 0;
}

// Bytes from the first row start to the end of the last row's pixels.
uint64_t rowsExtent(const KipImageFormat& format, uint64_t pitch)
{
    const uint64_t line = format.getLineBytes();
    const uint64_t rows = format.getHeight();
    return rows == 0 || line == 0 ? 0 : (rows - 1) * pitch + line;
}

// Bytes the data of an image needs: pitch x height, never less than the rows' extent (one row
// with a pitch shorter than the row), and nothing when the image has no pixels.
uint64_t allocationSize(const KipImageFormat& format, uint64_t pitch)
{
    const uint64_t extent = rowsExtent(format, pitch);
    return extent == 0 ? 0 : std::max(pitch * format.getHeight(), extent);
}

// What no image can be, whatever its data: a width or height that was negative before it became
// unsigned, or a colour format that is not exactly one known format (it has no pixel size).
const KipImageFormat& checkedFormat(const KipImageFormat& format)
{
    if (format.getWidth() > uint32_t(INT32_MAX) || format.getHeight() > uint32_t(INT32_MAX))
        throw KxKipImage("KipImage::KipImage negative image size");
    if (format.getBytesPerPixel() == 0)
        throw KxKipImage("KipImage::KipImage invalid color format");
    return format;
}

KipImage::Buffer zeroedLut(const KipImageFormat& format)
{
    return KipImage::Buffer(format.getLutSize(), static_cast<unsigned char>(0), &kuGetDefaultAllocator());
}

uint32_t checkedSize(uint64_t bytes, const char* message)
{
    if (bytes > kMax32)
        throw KxKipImage(message);
    return uint32_t(bytes);
}

} // namespace

KipImage::KipImage() = default;

KipImage::KipImage(const KipImageFormat& format, KuBaseAllocator* allocator)
    : KipImage(format, checkedSize(checkedFormat(format).getPitch(), "KipImage::KipImage image too large"), allocator)
{
}

KipImage::KipImage(const KipImageFormat& format, uint32_t pitch, KuBaseAllocator* allocator)
    : m_format(checkedFormat(format)), m_pitch(pitch)
{
    const uint64_t bytes = isRle(format) ? format.getImageSize() : allocationSize(format, pitch);
    m_data = Buffer(checkedSize(bytes, "KipImage::KipImage image too large"), orDefault(allocator));
    m_lut = zeroedLut(format);
}

KipImage::KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data)
    : KipImage(format, pitch, data, nullptr, nullptr)
{
}

KipImage::KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer& lut)
    : KipImage(format, pitch, data, &lut, nullptr)
{
}

KipImage::KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer& lut,
                   const Buffer& footer)
    : KipImage(format, pitch, data, &lut, &footer)
{
}

KipImage::KipImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer* lut,
                   const Buffer* footer)
    : m_format(checkedFormat(format)), m_pitch(pitch), m_data(data)
{
    checkData();
    if (lut) {
        if (lut->getLength() != format.getLutSize())
            throw KxKipImage("KipImage::KipImage wrong lut size");
        m_lut = *lut;
    } else {
        m_lut = zeroedLut(format);
    }
    if (footer) {
        m_footer = *footer;
    } else if (!isRle(format) && (format.getModifier() & kip::FOOTER)) {
        // a private copy of the bytes after the rows; the data keeps them too
        const uint64_t start = uint64_t(pitch) * format.getHeight();
        if (start < m_data.getLength()) {
            const uint32_t n = m_data.getLength() - uint32_t(start);
            m_footer = Buffer(n, m_data.getConstPtr() + start, &kuGetDefaultAllocator());
        }
    }
}

void KipImage::checkData() const
{
    if (isRle(m_format))
        return;
    if (m_format.getHeight() > 1 && m_pitch < m_format.getLineBytes())
        throw KxKipImage("KipImage::KipImage pitch too small");
    if (rowsExtent(m_format, m_pitch) > m_data.getLength())
        throw KxKipImage("KipImage::KipImage buffer too small");
}

KipImage& KipImage::operator=(const KipImage& other)
{
    if (this == &other)
        return *this;
    // An empty buffer assigned first releases a modifying range without writing through it and,
    // unlike setLength(0), makes no storage.
    const Buffer none;
    m_data = none;
    m_lut = none;
    m_footer = none;
    m_format = other.m_format;
    m_pitch = other.m_pitch;
    m_data = other.m_data;
    m_lut = other.m_lut;
    m_footer = other.m_footer;
    return *this;
}

KipImage::~KipImage() = default;

void KipImage::copyTo(KipImage& target) const
{
    if (m_format != target.m_format)
        throw KxKipImage("KipImage::copyTo different image formats");
    if (m_lut.getLength() != target.m_lut.getLength())
        throw KxKipImage("KipImage::copyTo different lut sizes");
    if (isRle(m_format)) {
        if (m_data.getLength() > target.m_data.getLength())
            throw KxKipImage("KipImage::copyTo target image buffer too small");
        if (m_data.getLength())
            std::memcpy(target.m_data.getPtr(), m_data.getConstPtr(), m_data.getLength());
    } else {
        // either buffer may have been shortened since its image was built
        if (rowsExtent(m_format, m_pitch) > m_data.getLength())
            throw KxKipImage("KipImage::copyTo source image buffer too small");
        if (rowsExtent(target.m_format, target.m_pitch) > target.m_data.getLength())
            throw KxKipImage("KipImage::copyTo target image buffer too small");
        const size_t line = size_t(m_format.getLineBytes());
        if (line && m_format.getHeight()) {
            unsigned char* dst = target.m_data.getPtr();
            const unsigned char* src = m_data.getConstPtr();
            for (uint32_t y = 0; y < m_format.getHeight(); ++y)
                std::memcpy(dst + size_t(y) * target.m_pitch, src + size_t(y) * m_pitch, line);
        }
    }
    if (m_lut.getLength())
        target.m_lut.setRange(0, m_lut);
    target.m_format.setModifier(target.m_format.getModifier() & ~uint32_t(kip::FOOTER));
    target.m_footer = Buffer();
}

KipImage KipImage::copy(uint32_t pitch, KuBaseAllocator* allocator) const
{
    const uint32_t newPitch = pitch ? pitch : checkedSize(m_format.getPitch(), "KipImage::copy image too large");
    KuBaseAllocator* dataAllocator = allocator ? allocator : m_data.getAllocator();
    KipImage result(*this);
    if (!isRle(m_format) && newPitch != m_pitch) {
        // A new pitch must hold a row whatever the height: one row is copied in full too.
        if (newPitch < m_format.getLineBytes())
            throw KxKipImage("KipImage::copy pitch too small");
        if (rowsExtent(m_format, m_pitch) > m_data.getLength())
            throw KxKipImage("KipImage::copy source image buffer too small");
        const uint32_t bytes = checkedSize(allocationSize(m_format, newPitch), "KipImage::copy image too large");
        Buffer data(bytes, dataAllocator);
        const size_t line = size_t(m_format.getLineBytes());
        if (line && bytes) {
            unsigned char* dst = data.getPtr();
            const unsigned char* src = m_data.getConstPtr();
            for (uint32_t y = 0; y < m_format.getHeight(); ++y)
                std::memcpy(dst + size_t(y) * newPitch, src + size_t(y) * m_pitch, line);
        }
        result.m_pitch = newPitch;
        // the shallow copy's data may be a modifying range of this image's bytes (a grabbed
        // image's transfer buffer): released first, so that the new rows replace it instead of
        // being written into it
        result.m_data = Buffer();
        result.m_data = data;
    }
    result.m_data.setAllocator(dataAllocator);
    result.m_lut.setAllocator(&kuGetDefaultAllocator());
    result.m_footer.setAllocator(&kuGetDefaultAllocator());
    return result;
}

template <class Self>
KipImage KipImage::crop(Self& self, const KuRect<int>& roi, const char* operation)
{
    const KipImageFormat& format = self.m_format;
    const std::string op = std::string("KipImage::") + operation;
    if (isRle(format))
        throw KxKipImage(op + " not supported for RLE encoded image");
    if (format.getModifier() & kip::INTERLACED_FRAME)
        throw KxKipImage(op + " not supported for interlaced image");
    const int64_t w = format.getWidth(), h = format.getHeight();
    const int64_t left = roi.x(), top = roi.y();
    const int64_t right = left + roi.width() - 1, bottom = top + roi.height() - 1;
    auto inside = [&](int64_t x, int64_t y) { return x >= 0 && x < w && y >= 0 && y < h; };
    if (!inside(left, top) || !inside(right, bottom))
        throw KxKipImage(op + " ROI exceeds source image");
    const KipImageFormat cropFormat(KipShiftBayerFormat(format.getColorFormat(), roi.x(), roi.y()),
                                    format.getModifier() & ~uint32_t(kip::FOOTER), KuSize<int>(roi.width(), roi.height()));
    const uint64_t offset = uint64_t(top) * self.m_pitch + uint64_t(left) * format.getBytesPerPixel();
    if (offset > self.m_data.getLength()) // the data was shortened since the image was built
        throw KxKipImage("KipImage::KipImage buffer too small");
    const uint32_t start = uint32_t(offset);
    Buffer data;
    if constexpr (std::is_const_v<Self>)
        data = self.m_data.getRange(start, Buffer::kToEnd);
    else
        data = self.m_data.getModifyingRange(start, Buffer::kToEnd);
    return KipImage(cropFormat, self.m_pitch, data, self.m_lut);
}

KipImage KipImage::constCrop(const KuRect<int>& roi) const
{
    return crop(*this, roi, "constCrop");
}

KipImage KipImage::modifyingCrop(const KuRect<int>& roi)
{
    return crop(*this, roi, "modifyingCrop");
}
