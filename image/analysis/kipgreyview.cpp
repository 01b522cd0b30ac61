/*
 * Checks the image once and only then points at its buffer; on any failed check every member keeps
 * its default, so valid() is false.
 */
#include "image/analysis/kipgreyview.h"

#include <limits>

KipGreyView::KipGreyView(const KipImage& image)
{
    const KipImageFormat& format = image.getFormat();
    const uint64_t bpp = format.getBytesPerPixel();
    const int w = image.getSize().width();
    const int h = image.getSize().height();
    if (bpp < 3 || w < 1 || h < 1 || (format.getModifier() & kip::RUN_LENGTH_ENCODED))
        return;
    const uint64_t pitch = image.getPitch();
    const uint64_t rowBytes = bpp * uint64_t(w);
    if (h > 1 && pitch < rowBytes)
        return;
    const KipImage::Buffer& buffer = image.getDataBuffer();
    // The last row needs only rowBytes: h = 2, pitch 16, rowBytes 12 needs 28 bytes.
    if (uint64_t(h - 1) * pitch + rowBytes > buffer.getLength())
        return;
    m_data = buffer.getConstPtr();
    m_pitch = size_t(pitch);
    m_bpp = uint32_t(bpp);
    m_width = w;
    m_height = h;
}
