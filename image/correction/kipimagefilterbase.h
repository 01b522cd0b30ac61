#pragma once
// KipImageFilterBase: the base of filters that change an image's pixels in place. A filter works
// only on images whose colour format bit is in its supported mask; callers test that before
// calling, and filters test it again.

#include "image/kipimage.h"

#include <cstdint>

class KipImageFilterBase
{
public:
    KipImageFilterBase(uint32_t supportedColorFormats, uint32_t flags)
        : m_supportedColorFormats(supportedColorFormats), m_flags(flags)
    {
    }
    virtual ~KipImageFilterBase();

    // The filter's work on one image, in place. The base does nothing.
    virtual void process(KipImage& image);
    // A further per-filter setting of two words; the base does nothing and stores nothing.
    virtual void configure(uint32_t first, uint32_t second);

    uint32_t getSupportedColorFormats() const { return m_supportedColorFormats; }
    uint32_t getFlags() const { return m_flags; }
    bool supports(uint32_t colorFormat) const { return colorFormat != 0 && (colorFormat & m_supportedColorFormats) == colorFormat; }

private:
    uint32_t m_supportedColorFormats;
    uint32_t m_flags; // kept for the owner; nothing reads it back
};
