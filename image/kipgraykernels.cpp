#include "image/kipgraykernels.h"

#include "image/kipimageformat.h"
#include "image/kippixel.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

// Grey (and indexed, for the 8-bit copy) and YUYV sources at the same width. Each source row is
// converted once, into the target row its placement gives (plain, woven fields, line doubling,
// vertical flip); a doubled row is copied as a block. Horizontal mirroring is the kernel's own.

namespace KipImageConverterFunctions {
namespace {

// Rows are placed by kip::pixel::RowPlacement, shared with the YUYV copy: plain, woven fields
// (INTERLACED_FRAME with exactly one order bit; of an odd height the field that goes to the even
// rows holds the extra row), line doubling of an unwoven source into a target of 2h rows, and the
// vertical flip. Its row numbers are int: a source of more rows than that is not converted.
inline bool placeable(const tImageDescriptor& s)
{
    return s.height <= uint32_t(std::numeric_limits<int>::max() / 2);
}

inline kip::pixel::RowPlacement placement(const tImageDescriptor& s, const tImageDescriptor& t)
{
    return kip::pixel::RowPlacement(s.modifier, int(s.height), t.height, g_verticalMirror != 0);
}

// The bytes of a target row that a kernel writes: all w pixels, or for YUYV pairs all but the
// unpaired pixel of an odd width (the last one, the first one when mirrored). A doubled row copies
// exactly these, so the unpaired position keeps its own content in both rows.
struct WrittenSpan
{
    std::size_t offset, bytes;
};

inline WrittenSpan writtenSpan(std::size_t w, std::size_t bpp, bool pairs, bool mirrored)
{
    if (!pairs || w % 2 == 0)
        return {0, w * bpp};
    return {mirrored ? bpp : 0, (w - 1) * bpp};
}

// ---- grey tables -------------------------------------------------------------------------------

// The grey correction of one row: t0 for even source columns, t1 for odd ones.
struct GrayIdentity
{
    void setRow(std::size_t) {}
    int even(int v) const { return v; }
    int odd(int v) const { return v; }
};

struct GrayLut
{
    const uint8_t* base;
    bool fourChannel;
    const uint8_t* t0 = nullptr;
    const uint8_t* t1 = nullptr;
    void setRow(std::size_t y)
    {
        // 4 channels: channel 2 (y mod 2) + (x mod 2) of the source position.
        t0 = fourChannel ? base + 512 * (y & 1) : base;
        t1 = fourChannel ? t0 + 256 : base;
    }
    int even(int v) const { return t0[v]; }
    int odd(int v) const { return t1[v]; }
};

// ---- grey writers ------------------------------------------------------------------------------

struct GrayOutArgb
{
    static constexpr int kBpp = 4;
    static void put(uint8_t* d, int v) { kip::pixel::putArgb(d, v, v, v); }
};
struct GrayOut565
{
    static constexpr int kBpp = 2;
    static void put(uint8_t* d, int v) { kip::pixel::put565(d, v, v, v); }
};
struct GrayOutBgr
{
    static constexpr int kBpp = 3;
    static void put(uint8_t* d, int v) { kip::pixel::putBgr(d, v, v, v); }
};
struct GrayOutCopy // GRAY8 and INDEXED: the grey weights sum to 256, so the byte itself
{
    static constexpr int kBpp = 1;
    static void put(uint8_t* d, int v) { d[0] = uint8_t(v); }
};
struct GrayOutYuyv // pairs
{
    static constexpr int kBpp = 2;
};

// One row of w grey pixels. Mirrored: source column x at w-1-x; a YUYV pair (2k, 2k+1) at
// w-2-2k with its lumas exchanged; an unpaired last pixel is not written.
template <class Out, bool Mirror, class Tab>
inline void grayRow(const uint8_t* src, uint8_t* dst, std::size_t w, const Tab& tab)
{
    if constexpr (std::is_same_v<Out, GrayOutYuyv>) {
        for (std::size_t x = 0; x + 1 < w; x += 2) {
            const int v0 = tab.even(src[x]), v1 = tab.odd(src[x + 1]);
            if constexpr (Mirror)
                kip::pixel::putYuyvPair(dst + 2 * (w - 2 - x), v1, v1, v1, v0, v0, v0);
            else
                kip::pixel::putYuyvPair(dst + 2 * x, v0, v0, v0, v1, v1, v1);
        }
    } else if constexpr (std::is_same_v<Out, GrayOutCopy> && !Mirror && std::is_same_v<Tab, GrayIdentity>) {
        std::memcpy(dst, src, w);
    } else {
        uint8_t* d = dst + (Mirror ? (w - 1) * Out::kBpp : 0);
        constexpr std::ptrdiff_t step = Mirror ? -Out::kBpp : Out::kBpp;
        std::size_t x = 0;
        for (; x + 1 < w; x += 2, d += 2 * step) {
            Out::put(d, tab.even(src[x]));
            Out::put(d + step, tab.odd(src[x + 1]));
        }
        if (x < w)
            Out::put(d, tab.even(src[x]));
    }
}

template <class Out, bool Mirror, class Tab>
void grayRows(const tImageDescriptor& s, tImageDescriptor& t, Tab tab)
{
    const std::size_t w = s.width, h = s.height;
    if (w == 0 || h == 0 || !placeable(s))
        return;
    const kip::pixel::RowPlacement place = placement(s, t);
    const WrittenSpan span = writtenSpan(w, Out::kBpp, std::is_same_v<Out, GrayOutYuyv>, Mirror);
    for (std::size_t y = 0; y < h; ++y) {
        tab.setRow(y);
        uint8_t* dst = t.data + std::size_t(place.row(int(y))) * t.pitch;
        grayRow<Out, Mirror>(s.data + y * s.pitch, dst, w, tab);
        if (place.doubled())
            std::memcpy(t.data + std::size_t(place.secondRow(int(y))) * t.pitch + span.offset, dst + span.offset,
                        span.bytes);
    }
}

template <class Out, bool Mirror>
const char* grayKernel(const tImageDescriptor& s, tImageDescriptor& t)
{
    // The 1-channel table wins over the 4-channel one; a table bit whose table is missing or
    // shorter than it names gives the identity, like a source without a table.
    const bool lut1 = (s.modifier & kip::LUT_CORRECTION_1CHANNEL_8_TO_8) != 0;
    const bool lut4 = !lut1 && (s.modifier & kip::LUT_CORRECTION_4CHANNEL_8_TO_8);
    if (s.lut && ((lut1 && s.lutSize >= 256) || (lut4 && s.lutSize >= 1024)))
        grayRows<Out, Mirror>(s, t, GrayLut{s.lut, lut4});
    else
        grayRows<Out, Mirror>(s, t, GrayIdentity{});
    return nullptr;
}

// ---- YUYV sources ------------------------------------------------------------------------------

inline int clamp255(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Studio-range BT.601 YCbCr to RGB, integer form; arithmetic shifts.
inline void yuvToRgb(int y, int u, int v, int& r, int& g, int& b)
{
    const int c = 298 * (y - 16), d = u - 128, e = v - 128;
    r = clamp255((c + 409 * e + 128) >> 8);
    g = clamp255((c - 100 * d - 208 * e + 128) >> 8);
    b = clamp255((c + 516 * d + 128) >> 8);
}

struct YuyvOutArgb
{
    static constexpr int kBpp = 4;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::putArgb(d, r, g, b); }
};
struct YuyvOut565
{
    static constexpr int kBpp = 2;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::put565(d, r, g, b); }
};
struct YuyvOutBgr
{
    static constexpr int kBpp = 3;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::putBgr(d, r, g, b); }
};
struct YuyvOutGray8
{
    static constexpr int kBpp = 1;
    static void put(uint8_t* d, int r, int g, int b) { d[0] = kip::pixel::gray8(r, g, b); }
};

// One row of w pixels from w / 2 macropixels Y0 U Y1 V; the last pixel of an odd width has no
// partner and is not converted (its target position keeps its content).
template <class Out, bool Mirror>
inline void yuyvRow(const uint8_t* src, uint8_t* dst, std::size_t w)
{
    uint8_t* d = dst + (Mirror ? (w - 1) * Out::kBpp : 0);
    constexpr std::ptrdiff_t step = Mirror ? -Out::kBpp : Out::kBpp;
    for (std::size_t x = 0; x + 1 < w; x += 2, src += 4, d += 2 * step) {
        int r, g, b;
        yuvToRgb(src[0], src[1], src[3], r, g, b);
        Out::put(d, r, g, b);
        yuvToRgb(src[2], src[1], src[3], r, g, b);
        Out::put(d + step, r, g, b);
    }
}

template <class Out, bool Mirror>
const char* yuyvKernel(const tImageDescriptor& s, tImageDescriptor& t)
{
    const std::size_t w = s.width, h = s.height;
    if (w == 0 || h == 0 || !placeable(s))
        return nullptr;
    const kip::pixel::RowPlacement place = placement(s, t);
    const WrittenSpan span = writtenSpan(w, Out::kBpp, true, Mirror);
    for (std::size_t y = 0; y < h; ++y) {
        uint8_t* dst = t.data + std::size_t(place.row(int(y))) * t.pitch;
        yuyvRow<Out, Mirror>(s.data + y * s.pitch, dst, w);
        if (place.doubled())
            std::memcpy(t.data + std::size_t(place.secondRow(int(y))) * t.pitch + span.offset, dst + span.offset,
                        span.bytes);
    }
    return nullptr;
}

template <bool Mirror>
Kernel pick(uint32_t source, uint32_t target)
{
    switch (source) {
    case kip::GRAY_8_BYTE:
        switch (target) {
        case kip::ARGB_4X8_DWORD: return &grayKernel<GrayOutArgb, Mirror>;
        case kip::RGB_565_WORD: return &grayKernel<GrayOut565, Mirror>;
        case kip::BGR_3X8_BYTE: return &grayKernel<GrayOutBgr, Mirror>;
        case kip::YUYV_4X8_BYTE: return &grayKernel<GrayOutYuyv, Mirror>;
        case kip::GRAY_8_BYTE:
        case kip::INDEXED_8_BYTE: return &grayKernel<GrayOutCopy, Mirror>;
        default: return nullptr;
        }
    case kip::INDEXED_8_BYTE:
        return target == kip::INDEXED_8_BYTE ? &grayKernel<GrayOutCopy, Mirror> : nullptr;
    case kip::YUYV_4X8_BYTE:
        switch (target) {
        case kip::ARGB_4X8_DWORD: return &yuyvKernel<YuyvOutArgb, Mirror>;
        case kip::RGB_565_WORD: return &yuyvKernel<YuyvOut565, Mirror>;
        case kip::BGR_3X8_BYTE: return &yuyvKernel<YuyvOutBgr, Mirror>;
        case kip::GRAY_8_BYTE: return &yuyvKernel<YuyvOutGray8, Mirror>;
        default: return nullptr;
        }
    default: return nullptr;
    }
}

} // namespace

Kernel graySourceKernel(uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored)
{
    return mirrored ? pick<true>(sourceColorFormat, targetColorFormat)
                    : pick<false>(sourceColorFormat, targetColorFormat);
}

} // namespace KipImageConverterFunctions
