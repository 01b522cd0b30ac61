#include "image/kipcolorspacekernels.h"

#include "image/kipcolormath.h"
#include "image/kipimageformat.h"
#include "image/kippixel.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace KipImageConverterFunctions {
namespace {

using namespace kip::pixel;

struct Rgb
{
    int r, g, b;
};

inline uint16_t load16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline void store16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

// ---- Source readers: decode the pixel at p (source column x) into R, G, B. row(y) is called
// before each source row.

struct FromArgb
{
    static constexpr int bpp = 4;
    explicit FromArgb(const tImageDescriptor&) {}
    void row(int) {}
    Rgb at(const uint8_t* p, int) const { return {p[2], p[1], p[0]}; }
};

// The low bits of the 565 channels stay zero.
struct From565
{
    static constexpr int bpp = 2;
    explicit From565(const tImageDescriptor&) {}
    void row(int) {}
    Rgb at(const uint8_t* p, int) const
    {
        const int v = load16(p);
        return {(v >> 8) & 0xF8, (v >> 3) & 0xFC, (v << 3) & 0xF8};
    }
};

struct FromBgr
{
    static constexpr int bpp = 3;
    explicit FromBgr(const tImageDescriptor&) {}
    void row(int) {}
    Rgb at(const uint8_t* p, int) const { return {p[2], p[1], p[0]}; }
};

// Palette entry i: bytes 4i..4i+3 = B, G, R, unused (the word 0x??RRGGBB).
struct FromIndexed
{
    static constexpr int bpp = 1;
    const uint8_t* palette;
    explicit FromIndexed(const tImageDescriptor& s) : palette(s.lut) {}
    void row(int) {}
    Rgb at(const uint8_t* p, int) const
    {
        const uint8_t* e = palette + 4 * p[0];
        return {e[2], e[1], e[0]};
    }
};

// Sample s = (byte0 << 2) | (byte1 & 3) through the 10-to-16 table: the single channel with
// LUT_CORRECTION_1CHANNEL_10_TO_16, else channel 2 * (y mod 2) + (x mod 2) of the four-channel
// table (2048 bytes per channel). 8-bit targets take the high byte of the 16-bit word.
struct FromGray10
{
    static constexpr int bpp = 2;
    const uint8_t* lut;
    bool oneChannel;
    const uint8_t* even = nullptr; // table of the even columns of the current row
    const uint8_t* odd = nullptr;
    explicit FromGray10(const tImageDescriptor& s)
        : lut(s.lut), oneChannel((s.modifier & kip::LUT_CORRECTION_1CHANNEL_10_TO_16) != 0)
    {
    }
    void row(int y)
    {
        if (oneChannel) {
            even = odd = lut;
        } else {
            even = lut + 4096 * (y & 1);
            odd = even + 2048;
        }
    }
    uint16_t word(const uint8_t* p, int x) const
    {
        const int s = (p[0] << 2) | (p[1] & 3);
        return load16(((x & 1) ? odd : even) + 2 * s);
    }
    Rgb at(const uint8_t* p, int x) const
    {
        const int g = word(p, x) >> 8;
        return {g, g, g};
    }
};

// ---- Target writers (the shared encoders of kippixel.h).

struct ToArgb
{
    static constexpr int bpp = 4;
    static void put(uint8_t* d, Rgb c) { putArgb(d, c.r, c.g, c.b); }
};

struct To565
{
    static constexpr int bpp = 2;
    static void put(uint8_t* d, Rgb c) { put565(d, c.r, c.g, c.b); }
};

struct ToBgr
{
    static constexpr int bpp = 3;
    static void put(uint8_t* d, Rgb c) { putBgr(d, c.r, c.g, c.b); }
};

struct ToGray8
{
    static constexpr int bpp = 1;
    static void put(uint8_t* d, Rgb c) { d[0] = gray8(c.r, c.g, c.b); }
};

struct ToYuyv
{
    static constexpr int bpp = 2;
};

inline int sourceRows(const tImageDescriptor& s)
{
    return int(s.height);
}

// Target row of source row y under the vertical-mirror flag.
inline uint8_t* targetRow(tImageDescriptor& t, int y, int h, bool flip)
{
    return t.data + size_t(flip ? h - 1 - y : y) * t.pitch;
}

// ---- The common frame: source rows top to bottom, pixels left to right; target column x or
// (mirrored) w - 1 - x; target row y or (vertical flag) h - 1 - y. Padding is never written.

template <class Reader, class Writer, bool Mirror>
const char* convertPixels(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    Reader reader(s);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        reader.row(y);
        if constexpr (std::is_same_v<Writer, ToYuyv>) {
            // Pairs in target order; an odd width leaves the last target pixel unwritten.
            for (int k = 0; k + 1 < w; k += 2) {
                const int x0 = Mirror ? w - 1 - k : k;
                const int x1 = Mirror ? w - 2 - k : k + 1;
                const Rgb a = reader.at(src + x0 * Reader::bpp, x0);
                const Rgb b = reader.at(src + x1 * Reader::bpp, x1);
                putYuyvPair(dst + 2 * k, a.r, a.g, a.b, b.r, b.g, b.b);
            }
        } else if constexpr (Mirror) {
            uint8_t* d = dst + size_t(w - 1) * Writer::bpp;
            for (int x = 0; x < w; ++x, d -= Writer::bpp)
                Writer::put(d, reader.at(src + x * Reader::bpp, x));
        } else {
            for (int x = 0; x < w; ++x)
                Writer::put(dst + x * Writer::bpp, reader.at(src + x * Reader::bpp, x));
        }
    }
    return nullptr;
}

// Same format: the pixel bytes unchanged (ARGB keeps its alpha).
template <int Bpp, bool Mirror>
const char* copyPixels(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        if constexpr (Mirror) {
            uint8_t* d = dst + size_t(w - 1) * Bpp;
            for (int x = 0; x < w; ++x, d -= Bpp, src += Bpp)
                std::memcpy(d, src, Bpp);
        } else {
            std::memcpy(dst, src, size_t(w) * Bpp);
        }
    }
    return nullptr;
}

// GRAY10 into 16-bit words: GRAY16 (Copies 1) or BGR_3X16 (the word three times).
template <int Copies, bool Mirror>
const char* gray10Words(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    constexpr int bpp = 2 * Copies;
    FromGray10 reader(s);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        reader.row(y);
        for (int x = 0; x < w; ++x) {
            const uint16_t v = reader.word(src + 2 * x, x);
            uint8_t* d = dst + size_t(Mirror ? w - 1 - x : x) * bpp;
            for (int c = 0; c < Copies; ++c)
                store16(d + 2 * c, v);
        }
    }
    return nullptr;
}

// RGB565 into indexes: entry v of the 65536-byte LUT_INDEX_16_TO_8 table, v the source word.
template <bool Mirror>
const char* indexFrom565(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    const uint8_t* table = s.lut;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        for (int x = 0; x < w; ++x)
            dst[Mirror ? w - 1 - x : x] = table[load16(src + 2 * x)];
    }
    return nullptr;
}

// YUYV into YUYV: width / 2 macropixels Y0 U Y1 V per row; the mirrored twin writes them in
// reverse order with the two lumas exchanged. Rows are placed by RowPlacement (weaving, line
// doubling, vertical flip).
template <bool Mirror>
const char* yuyvCopy(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const RowPlacement placement(s.modifier, h, t.height, g_verticalMirror != 0);
    const int pairs = w / 2;
    const size_t lineBytes = size_t(pairs) * 4;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(placement.row(y)) * t.pitch;
        if constexpr (Mirror) {
            for (int k = 0; k < pairs; ++k) {
                const uint8_t* m = src + 4 * (pairs - 1 - k);
                uint8_t* d = dst + 4 * k;
                d[0] = m[2];
                d[1] = m[1];
                d[2] = m[0];
                d[3] = m[3];
            }
        } else {
            std::memcpy(dst, src, lineBytes);
        }
        if (placement.doubled())
            std::memcpy(t.data + size_t(placement.secondRow(y)) * t.pitch, dst, lineBytes);
    }
    return nullptr;
}

// ---- Hue-based formats. HLS and HSV hold hue, lightness, saturation; HSL hue, saturation,
// lightness; HDI hue, distance, intensity.

enum class Hue { Hls, Hsl, Hdi };

// ARGB into a hue-based format. The vertical flag is ignored; the mirrored twin reads each source
// row from its last pixel.
template <Hue Kind, bool Mirror>
const char* argbToHue(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(y) * t.pitch;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = src + 4 * (Mirror ? w - 1 - x : x);
            int a, b, c;
            if constexpr (Kind == Hue::Hdi) {
                kip::rgbToHdi(p[2], p[1], p[0], a, b, c);
            } else {
                rgbToHls(p[2], p[1], p[0], a, b, c);
                if constexpr (Kind == Hue::Hsl)
                    std::swap(b, c);
            }
            uint8_t* d = dst + 3 * x;
            d[0] = uint8_t(a);
            d[1] = uint8_t(b);
            d[2] = uint8_t(c);
        }
    }
    return nullptr;
}

// A hue-based format into ARGB: the word (R << 16) | (G << 8) | B, so alpha is 0. Mirrors in
// neither direction.
template <Hue Kind>
const char* hueToArgb(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(y) * t.pitch;
        for (int x = 0; x < w; ++x, src += 3, dst += 4) {
            int r, g, b;
            if constexpr (Kind == Hue::Hdi)
                kip::hdiToRgb(src[0], src[1], src[2], r, g, b);
            else if constexpr (Kind == Hue::Hsl)
                hlsToRgb(src[0], src[2], src[1], r, g, b);
            else
                hlsToRgb(src[0], src[1], src[2], r, g, b);
            dst[0] = uint8_t(b);
            dst[1] = uint8_t(g);
            dst[2] = uint8_t(r);
            dst[3] = 0;
        }
    }
    return nullptr;
}

template <class Reader, class Writer>
Kernel convertKernel(bool mirrored)
{
    return mirrored ? &convertPixels<Reader, Writer, true> : &convertPixels<Reader, Writer, false>;
}

template <class Reader>
Kernel fromReader(uint32_t target, bool mirrored)
{
    switch (target) {
    case kip::ARGB_4X8_DWORD: return convertKernel<Reader, ToArgb>(mirrored);
    case kip::RGB_565_WORD: return convertKernel<Reader, To565>(mirrored);
    case kip::BGR_3X8_BYTE: return convertKernel<Reader, ToBgr>(mirrored);
    case kip::YUYV_4X8_BYTE: return convertKernel<Reader, ToYuyv>(mirrored);
    case kip::GRAY_8_BYTE: return convertKernel<Reader, ToGray8>(mirrored);
    default: return nullptr;
    }
}

template <int Bpp>
Kernel copyKernel(bool mirrored)
{
    return mirrored ? &copyPixels<Bpp, true> : &copyPixels<Bpp, false>;
}

template <Hue Kind>
Kernel toHueKernel(bool mirrored)
{
    return mirrored ? &argbToHue<Kind, true> : &argbToHue<Kind, false>;
}

} // namespace

Kernel colorSpaceKernel(uint32_t source, uint32_t target, bool mirrored)
{
    switch (source) {
    case kip::ARGB_4X8_DWORD:
        switch (target) {
        case kip::ARGB_4X8_DWORD: return copyKernel<4>(mirrored);
        case kip::HLS_3X8_BYTE:
        case kip::HSV_3X8_BYTE: return toHueKernel<Hue::Hls>(mirrored);
        case kip::HSL_3X8_BYTE: return toHueKernel<Hue::Hsl>(mirrored);
        case kip::HDI_3X8_BYTE: return toHueKernel<Hue::Hdi>(mirrored);
        default: return fromReader<FromArgb>(target, mirrored);
        }
    case kip::RGB_565_WORD:
        if (target == kip::RGB_565_WORD)
            return copyKernel<2>(mirrored);
        if (target == kip::INDEXED_8_BYTE)
            return mirrored ? &indexFrom565<true> : &indexFrom565<false>;
        return fromReader<From565>(target, mirrored);
    case kip::BGR_3X8_BYTE:
        if (target == kip::BGR_3X8_BYTE)
            return copyKernel<3>(mirrored);
        return fromReader<FromBgr>(target, mirrored);
    case kip::INDEXED_8_BYTE:
        return fromReader<FromIndexed>(target, mirrored);
    case kip::GRAY_10_WORD:
        if (target == kip::GRAY_16_WORD)
            return mirrored ? &gray10Words<1, true> : &gray10Words<1, false>;
        if (target == kip::BGR_3X16_WORD)
            return mirrored ? &gray10Words<3, true> : &gray10Words<3, false>;
        return fromReader<FromGray10>(target, mirrored);
    case kip::YUYV_4X8_BYTE:
        if (target == kip::YUYV_4X8_BYTE)
            return mirrored ? &yuyvCopy<true> : &yuyvCopy<false>;
        return nullptr;
    case kip::HLS_3X8_BYTE:
    case kip::HSV_3X8_BYTE:
        return target == kip::ARGB_4X8_DWORD ? &hueToArgb<Hue::Hls> : nullptr;
    case kip::HSL_3X8_BYTE:
        return target == kip::ARGB_4X8_DWORD ? &hueToArgb<Hue::Hsl> : nullptr;
    case kip::HDI_3X8_BYTE:
        return target == kip::ARGB_4X8_DWORD ? &hueToArgb<Hue::Hdi> : nullptr;
    default:
        return nullptr;
    }
}

} // namespace KipImageConverterFunctions
