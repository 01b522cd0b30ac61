#pragma once
// A surface of the Qt image screen: a QImage whose pixels the converter writes straight into.

#include "display/screens/kg2dsurface.h"

#include <QImage>

#include <memory>

class Kqtg2dSurfaceQtImage : public Kg2dSurface
{
public:
    // A QImage of the format's size in qtFormat (Indexed8 receives the grey colour table).
    Kqtg2dSurfaceQtImage(const KipImageFormat& format, QImage::Format qtFormat);
    ~Kqtg2dSurfaceQtImage() override;

    // The surface format over the QImage's pixels (its bytes per line as pitch), writing through to
    // the QImage. No copy, no allocation of pixels.
    KipImage lock() override;
    void unlock() override;

    QImage& getQImage() { return *m_image; }

private:
    std::unique_ptr<QImage> m_image;
    // The view lock hands out, built once: the QImage's memory never moves while it is not shared.
    KipImage m_view;
};
