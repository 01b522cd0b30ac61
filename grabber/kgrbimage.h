#pragma once
// KgrbImage: an image as the grabber hands it out: a KipImage whose buffers view the I/O buffer the
// image arrived in (no pixel copy), with the grab record of that image.

#include "image/kipimage.h"

#include <cstdint>

// The grab record of one image, filled by the camera grabber that built the image; the core never
// changes it. Times are host performance-counter ticks (nanoseconds here).
struct KgrbImageInfo
{
    uint64_t timestamp = 0;
    uint32_t frameCounter = 0;
    // Frames lost on this port since the previous delivered image.
    uint32_t framesSkipped = 0;
    uint32_t sensorPortIndex = 0;
    uint32_t sensorPortId = 0;
};

class KgrbImage : public KipImage
{
public:
    using Buffer = KipImage::Buffer;

    KgrbImage() = default;
    // Shares the image's buffers.
    KgrbImage(const KipImage& image, const KgrbImageInfo& info) : KipImage(image), m_info(info) {}
    KgrbImage(const KipImageFormat& format, uint32_t pitch, const Buffer& data, const Buffer& lut,
              const Buffer& footer, const KgrbImageInfo& info)
        : KipImage(format, pitch, data, lut, footer), m_info(info)
    {
    }
    KgrbImage(const KgrbImage& other) = default;
    KgrbImage& operator=(const KgrbImage& other) = default;
    ~KgrbImage() override;

    const KgrbImageInfo& getImageInfo() const { return m_info; }

private:
    KgrbImageInfo m_info;
};
