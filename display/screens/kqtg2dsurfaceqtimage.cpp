/*
 * Backs a surface with a QImage whose pixel buffer is shared with a KipImage view built once in
 * the constructor. Lock and unlock only toggle the locked flag and hand out that same view.
 */
#include "display/screens/kqtg2dsurfaceqtimage.h"

#include "display/qt/kqtconversions.h"

Kqtg2dSurfaceQtImage::Kqtg2dSurfaceQtImage(const KipImageFormat& format, QImage::Format qtFormat)
    : Kg2dSurface(format)
{
    KipImage::Buffer pixels;
    uint32_t pitch = 0;
    m_image = std::make_unique<QImage>(kqt::newImageOverBuffer(format.getSize(), qtFormat, pixels, pitch));
    // A zero-sized surface holds no rows: its view is the format without pixels.
    m_view = format.getSize().isValid() ? KipImage(format, pitch, pixels) : KipImage(format, 0, pixels);
}

Kqtg2dSurfaceQtImage::~Kqtg2dSurfaceQtImage() = default;

KipImage Kqtg2dSurfaceQtImage::lock()
{
    setLocked(true);
    return m_view;
}

void Kqtg2dSurfaceQtImage::unlock()
{
    setLocked(false);
}
