#pragma once
// Read access to the grey values of an image for the corner detectors: the grey value of a pixel
// is the sum of its first three bytes divided by 3 (truncated), 0 to 255. Only images with at
// least three bytes per pixel whose buffer holds every row are readable; any other image (empty,
// grey, run-length encoded, short buffer) is not valid and the detectors find nothing in it.

#include "image/kipimage.h"

#include <cstddef>
#include <cstdint>

class KipGreyView
{
public:
    explicit KipGreyView(const KipImage& image);

    bool valid() const { return m_data != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    uint32_t bytesPerPixel() const { return m_bpp; }

    // First byte of row y; 0 <= y < height().
    const uint8_t* row(int y) const { return m_data + size_t(y) * m_pitch; }

    // Grey value of column x, row y, both inside the image.
    int operator()(int x, int y) const
    {
        const uint8_t* p = row(y) + size_t(x) * m_bpp;
        return (p[0] + p[1] + p[2]) / 3;
    }

private:
    const uint8_t* m_data = nullptr;
    size_t m_pitch = 0;
    uint32_t m_bpp = 0;
    int m_width = 0;
    int m_height = 0;
};
