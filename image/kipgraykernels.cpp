#include "image/kipgraykernels.h"

#include "image/kipcolorspacekernels.h"
#include "image/kipconversionbands.h"
#include "image/kipimageformat.h"
#include "image/kippixel.h"
#include "image/kipvectortarget.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define KIP_X86_VECTOR 1
#include <immintrin.h>
#endif

// Grey (and indexed, for the 8-bit copy) and YUYV sources at the same width. Each source row is
// converted once, into the target row its placement gives (plain, woven fields, line doubling,
// vertical flip); a doubled row is copied as a block. Horizontal mirroring is the kernel's own.
// Rows go through SSE4.1 (grey, YUYV) or AVX2 (YUYV) code where the processor has it and the
// colour-space vector level allows; every vector path gives the scalar path's bytes.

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

constexpr int kRun = 512; // pixels corrected per batch; even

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
    // Source pixels 0 .. n-1 of a run that starts at an even column, corrected into out.
    void correct(const uint8_t* __restrict src, uint8_t* __restrict out, int n) const
    {
        int i = 0;
        for (; i + 1 < n; i += 2) {
            out[i] = t0[src[i]];
            out[i + 1] = t1[src[i + 1]];
        }
        if (i < n)
            out[i] = t0[src[i]];
    }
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

// YUYV writers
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


#ifdef KIP_X86_VECTOR
KIP_VECTOR_TARGET_BEGIN("sse4.1")

inline __m128i loadu(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void storeu(uint8_t* d, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

inline void storel(uint8_t* d, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
}

// Shuffle masks that spread planes into 3-byte pixels: output byte j of a run of 16 (BGR from
// grey) or 8 (BGR from YUYV, plain or mirrored) pixels is channel j % 3 of pixel j / 3.
struct SpreadMasks
{
    alignas(16) int8_t grey[3][16];    // [output register][byte]: byte of the grey vector
    alignas(16) int8_t bg[2][2][16];   // [mirrored][output register]: byte of (B0..7, G0..7)
    alignas(16) int8_t r[2][2][16];    // [mirrored][output register]: byte of (R0..7, R0..7)
    constexpr SpreadMasks() : grey{}, bg{}, r{}
    {
        for (int q = 0; q < 3; ++q)
            for (int j = 0; j < 16; ++j)
                grey[q][j] = int8_t((16 * q + j) / 3);
        for (int m = 0; m < 2; ++m) {
            for (int q = 0; q < 2; ++q)
                for (int j = 0; j < 16; ++j) {
                    const int byte = 16 * q + j, pixel = byte / 3, c = byte % 3;
                    const int from = m ? 7 - pixel : pixel;
                    const bool inRun = byte < 24;
                    bg[m][q][j] = int8_t(inRun && c == 0 ? from : inRun && c == 1 ? 8 + from : -128);
                    r[m][q][j] = int8_t(inRun && c == 2 ? from : -128);
                }
        }
    }
};
constexpr SpreadMasks kSpread;

inline __m128i mask(const int8_t* m)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Sixteen grey values v into sixteen target pixels at d, in the order given.
template <class Out>
inline void greyBlock16(__m128i v, uint8_t* d)
{
    if constexpr (std::is_same_v<Out, GrayOutArgb>) {
        const __m128i vv = _mm_unpacklo_epi8(v, v), vvHi = _mm_unpackhi_epi8(v, v);
        const __m128i va = _mm_unpacklo_epi8(v, _mm_set1_epi8(-1)), vaHi = _mm_unpackhi_epi8(v, _mm_set1_epi8(-1));
        storeu(d, _mm_unpacklo_epi16(vv, va));
        storeu(d + 16, _mm_unpackhi_epi16(vv, va));
        storeu(d + 32, _mm_unpacklo_epi16(vvHi, vaHi));
        storeu(d + 48, _mm_unpackhi_epi16(vvHi, vaHi));
    } else if constexpr (std::is_same_v<Out, GrayOutBgr>) {
        for (int q = 0; q < 3; ++q)
            storeu(d + 16 * q, _mm_shuffle_epi8(v, mask(kSpread.grey[q])));
    } else if constexpr (std::is_same_v<Out, GrayOut565>) {
        for (int half = 0; half < 2; ++half) {
            const __m128i g = half ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_cvtepu8_epi16(v);
            const __m128i w = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xF8)), 8),
                                                        _mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xFC)), 3)),
                                           _mm_srli_epi16(g, 3));
            storeu(d + 16 * half, w);
        }
    } else if constexpr (std::is_same_v<Out, GrayOutYuyv>) {
        // Y = ((66 + 129 + 25) v + 128) >> 8) + 16; both chroma sums are 0, so U = V = 128
        for (int half = 0; half < 2; ++half) {
            const __m128i g = half ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_cvtepu8_epi16(v);
            const __m128i y = _mm_add_epi16(
                _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(g, _mm_set1_epi16(220)), _mm_set1_epi16(128)), 8),
                _mm_set1_epi16(16));
            storeu(d + 16 * half, _mm_or_si128(y, _mm_set1_epi16(int16_t(0x8000))));
        }
    } else {
        storeu(d, v);
    }
}

// Grey values of source columns x0 .. x0+n-1 (v[0] is column x0) into their target pixels,
// sixteen at a time; returns how many were written. A mirrored block is reversed in the register
// and stored at its mirrored place (for YUYV that exchanges the lumas of each pair, as required).
template <class Out, bool Mirror>
int greyVectorRun(const uint8_t* v, uint8_t* dst, std::size_t x0, int n, std::size_t w)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i g = loadu(v + i);
        std::size_t at = x0 + std::size_t(i);
        if constexpr (Mirror) {
            g = _mm_shuffle_epi8(g, reverse);
            at = w - 16 - at;
        }
        greyBlock16<Out>(g, dst + at * Out::kBpp);
    }
    return i;
}

// ---- YUYV sources, SSE4.1: eight pixels (four macropixels) per step.

// R, G, B of the eight pixels as 16-bit lanes in pixel order, before clamping. With y' = Y - 16,
// d = U - 128, e = V - 128, the scalar sums split exactly into a multiple of 256 and a rest that
// fits 16 bits, so the arithmetic shift of the rest gives the scalar value:
//   (298 y' + 409 e + 128) >> 8         = y' + 2e + ((42 y' - 103 e + 128) >> 8)
//   (298 y' - 100 d - 208 e + 128) >> 8 = y' - e + ((42 y' - 100 d + 48 e + 128) >> 8)
//   (298 y' + 516 d + 128) >> 8         = y' + 2d + ((42 y' + 4 d + 128) >> 8)
// (rests within -19388 .. 29062).
inline void yuyv8(const uint8_t* p, __m128i& r, __m128i& g, __m128i& b)
{
    const __m128i v = loadu(p);
    const __m128i y = _mm_sub_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_set1_epi16(16));
    const __m128i d = _mm_sub_epi16(
        _mm_shuffle_epi8(v, _mm_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1)), _mm_set1_epi16(128));
    const __m128i e = _mm_sub_epi16(
        _mm_shuffle_epi8(v, _mm_setr_epi8(3, -1, 3, -1, 7, -1, 7, -1, 11, -1, 11, -1, 15, -1, 15, -1)), _mm_set1_epi16(128));
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(y, _mm_set1_epi16(42)), _mm_set1_epi16(128));
    r = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(e, e)),
                      _mm_srai_epi16(_mm_add_epi16(t, _mm_mullo_epi16(e, _mm_set1_epi16(-103))), 8));
    g = _mm_add_epi16(_mm_sub_epi16(y, e),
                      _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_mullo_epi16(d, _mm_set1_epi16(-100))),
                                                   _mm_mullo_epi16(e, _mm_set1_epi16(48))),
                                     8));
    b = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(d, d)), _mm_srai_epi16(_mm_add_epi16(t, _mm_slli_epi16(d, 2)), 8));
}

inline __m128i clampByte16(__m128i v)
{
    return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(255));
}

// Eight pixels (16-bit lanes in pixel order) into the target; d is the first target pixel of the
// block, Mirror stores them in reverse order.
template <class Out, bool Mirror>
inline void yuyvStore8(__m128i r, __m128i g, __m128i b, uint8_t* d)
{
    const __m128i reverseWords = _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    if constexpr (std::is_same_v<Out, YuyvOutArgb>) {
        const __m128i br = _mm_packus_epi16(b, r), ga = _mm_packus_epi16(g, _mm_set1_epi16(255));
        const __m128i bg = _mm_unpacklo_epi8(br, ga), ra = _mm_unpackhi_epi8(br, ga);
        const __m128i p0 = _mm_unpacklo_epi16(bg, ra), p1 = _mm_unpackhi_epi16(bg, ra);
        if constexpr (Mirror) {
            storeu(d, _mm_shuffle_epi32(p1, 0x1B));
            storeu(d + 16, _mm_shuffle_epi32(p0, 0x1B));
        } else {
            storeu(d, p0);
            storeu(d + 16, p1);
        }
    } else if constexpr (std::is_same_v<Out, YuyvOutBgr>) {
        const __m128i bg = _mm_packus_epi16(b, g), rr = _mm_packus_epi16(r, r);
        const int m = Mirror ? 1 : 0;
        storeu(d, _mm_or_si128(_mm_shuffle_epi8(bg, mask(kSpread.bg[m][0])), _mm_shuffle_epi8(rr, mask(kSpread.r[m][0]))));
        storel(d + 16,
               _mm_or_si128(_mm_shuffle_epi8(bg, mask(kSpread.bg[m][1])), _mm_shuffle_epi8(rr, mask(kSpread.r[m][1]))));
    } else if constexpr (std::is_same_v<Out, YuyvOut565>) {
        r = clampByte16(r), g = clampByte16(g), b = clampByte16(b);
        __m128i w = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, _mm_set1_epi16(0xF8)), 8),
                                              _mm_slli_epi16(_mm_and_si128(g, _mm_set1_epi16(0xFC)), 3)),
                                 _mm_srli_epi16(b, 3));
        if constexpr (Mirror)
            w = _mm_shuffle_epi8(w, reverseWords);
        storeu(d, w);
    } else {
        r = clampByte16(r), g = clampByte16(g), b = clampByte16(b);
        // 77 r + 151 g + 28 b < 65536: the 16-bit sum wraps nowhere
        __m128i y = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(77)),
                                                               _mm_mullo_epi16(g, _mm_set1_epi16(151))),
                                                 _mm_mullo_epi16(b, _mm_set1_epi16(28))),
                                   8);
        if constexpr (Mirror)
            y = _mm_shuffle_epi8(y, reverseWords);
        storel(d, _mm_packus_epi16(y, y));
    }
}

// Pixels x .. of a YUYV row (pairs only, up to `paired`), eight per step; returns the first pixel
// not converted.
template <class Out, bool Mirror>
std::size_t yuyvRowSse(const uint8_t* src, uint8_t* dst, std::size_t x, std::size_t paired, std::size_t w)
{
    for (; x + 8 <= paired; x += 8) {
        __m128i r, g, b;
        yuyv8(src + 2 * x, r, g, b);
        yuyvStore8<Out, Mirror>(r, g, b, dst + (Mirror ? w - 8 - x : x) * Out::kBpp);
    }
    return x;
}

KIP_VECTOR_TARGET_END

// ---- YUYV sources, AVX2: sixteen pixels per step. Each lane converts the eight pixels of its
// sixteen source bytes; the pixels sit in the lane's 16-bit slots in order, or reversed (slot s
// holding pixel 7 - s) where a mirrored writer wants them so.

KIP_VECTOR_TARGET_BEGIN("avx2")

// Byte pairs per slot, gathered from the lane's four macropixels Y0 U Y1 V: (Y, V), (Y, U) and
// (U, V) of the slot's pixel, for plain and reversed slot order.
struct PairMasks
{
    alignas(16) int8_t yv[2][16]; // [reversed][byte]
    alignas(16) int8_t yu[2][16];
    alignas(16) int8_t uv[2][16];
    constexpr PairMasks() : yv{}, yu{}, uv{}
    {
        for (int m = 0; m < 2; ++m)
            for (int s = 0; s < 8; ++s) {
                const int p = m ? 7 - s : s, y = 4 * (p / 2) + 2 * (p % 2), u = 4 * (p / 2) + 1, v = u + 2;
                yv[m][2 * s] = yu[m][2 * s] = int8_t(y);
                yv[m][2 * s + 1] = uv[m][2 * s + 1] = int8_t(v);
                yu[m][2 * s + 1] = uv[m][2 * s] = int8_t(u);
            }
    }
};
constexpr PairMasks kPairs;

// weighed<c0, c1>(x) gives per 16-bit slot c0 x0 + c1 x1 of its two bytes, exactly (no sum here
// reaches the saturation). The scalar sums split into whole multiples of 256 and a rest that fits
// 16 bits, so that the arithmetic shift of the rest gives the scalar value (d = U - 128,
// e = V - 128); the rests share T = 42 Y + 4 U + 224:
//   (298 (Y-16) + 516 d + 128) >> 8         = (Y + 2U - 277) + (T >> 8)
//   (298 (Y-16) - 100 d - 208 e + 128) >> 8 = (Y - V + 135)  + ((T - 104 U + 48 V) >> 8)
//   (298 (Y-16) + 409 e + 128) >> 8         = (Y + 2V - 224) + ((T - 4 U - 103 V + 128) >> 8)
// (rests within -26041 .. 23174); the last shift, rounding, is one multiply-high.
template <int C0, int C1>
inline __m256i weighed(__m256i x)
{
    return _mm256_maddubs_epi16(x, _mm256_set1_epi16(int16_t(((C1 & 0xFF) << 8) | (C0 & 0xFF))));
}

inline __m256i plus(__m256i a, int16_t k)
{
    return _mm256_add_epi16(a, _mm256_set1_epi16(k));
}

// (x + 128) >> 8, exactly: (128 x + 2^14) >> 15
inline __m256i shiftRounded(__m256i x)
{
    return _mm256_mulhrs_epi16(x, _mm256_set1_epi16(128));
}

inline __m256i broadcastMask(const int8_t* m)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
}

template <bool Reversed = false>
inline void yuyv16(const uint8_t* p, __m256i& r, __m256i& g, __m256i& b)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i yv = _mm256_shuffle_epi8(v, broadcastMask(kPairs.yv[Reversed]));
    const __m256i yu = _mm256_shuffle_epi8(v, broadcastMask(kPairs.yu[Reversed]));
    const __m256i uv = _mm256_shuffle_epi8(v, broadcastMask(kPairs.uv[Reversed]));
    const __m256i t = plus(weighed<42, 4>(yu), 224);
    b = _mm256_add_epi16(plus(weighed<1, 2>(yu), -277), _mm256_srai_epi16(t, 8));
    g = _mm256_add_epi16(plus(weighed<1, -1>(yv), 135), _mm256_srai_epi16(_mm256_add_epi16(t, weighed<-104, 48>(uv)), 8));
    r = _mm256_add_epi16(plus(weighed<1, 2>(yv), -224), shiftRounded(_mm256_add_epi16(t, weighed<-4, -103>(uv))));
}

inline __m256i clampByte16(__m256i v)
{
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// The low and the high lane of v as sixteen bytes at lo and at hi.
inline void storeLanes(uint8_t* lo, uint8_t* hi, __m256i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

template <class Out, bool Mirror>
inline void yuyvStore16(__m256i r, __m256i g, __m256i b, uint8_t* d)
{
    const __m256i reverseWords = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
    const auto store = [](uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); };
    if constexpr (std::is_same_v<Out, YuyvOutArgb>) {
        const __m256i br = _mm256_packus_epi16(b, r), ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        // slots 0-3 and 4-7 of each lane, four pixels per 16-byte store straight from the lanes;
        // mirrored, the slots hold their lane's pixels reversed and lane 1 goes first
        const __m256i p0 = _mm256_unpacklo_epi16(bg, ra), p1 = _mm256_unpackhi_epi16(bg, ra);
        uint8_t* lane0 = d + (Mirror ? 32 : 0);
        uint8_t* lane1 = d + (Mirror ? 0 : 32);
        storeLanes(lane0, lane1, p0);
        storeLanes(lane0 + 16, lane1 + 16, p1);
    } else if constexpr (std::is_same_v<Out, YuyvOutBgr>) {
        const __m256i bg = _mm256_packus_epi16(b, g), rr = _mm256_packus_epi16(r, r);
        const int m = Mirror ? 1 : 0;
        const __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(bg, broadcastMask(kSpread.bg[m][0])),
                                          _mm256_shuffle_epi8(rr, broadcastMask(kSpread.r[m][0])));
        const __m256i c = _mm256_or_si256(_mm256_shuffle_epi8(bg, broadcastMask(kSpread.bg[m][1])),
                                          _mm256_shuffle_epi8(rr, broadcastMask(kSpread.r[m][1])));
        // lane k: the 24 bytes of pixels 8k .. 8k+7; mirrored, lane 1 comes first
        uint8_t* lane0 = d + (Mirror ? 24 : 0);
        uint8_t* lane1 = d + (Mirror ? 0 : 24);
        storeLanes(lane0, lane1, a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(lane0 + 16), _mm256_castsi256_si128(c));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(lane1 + 16), _mm256_extracti128_si256(c, 1));
    } else if constexpr (std::is_same_v<Out, YuyvOut565>) {
        r = clampByte16(r), g = clampByte16(g), b = clampByte16(b);
        __m256i w = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, _mm256_set1_epi16(0xF8)), 8),
                            _mm256_slli_epi16(_mm256_and_si256(g, _mm256_set1_epi16(0xFC)), 3)),
            _mm256_srli_epi16(b, 3));
        if constexpr (Mirror)
            w = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(w, reverseWords), 0x4E);
        store(d, w);
    } else {
        r = clampByte16(r), g = clampByte16(g), b = clampByte16(b);
        __m256i y = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(77)),
                                              _mm256_mullo_epi16(g, _mm256_set1_epi16(151))),
                             _mm256_mullo_epi16(b, _mm256_set1_epi16(28))),
            8);
        if constexpr (Mirror)
            y = _mm256_shuffle_epi8(y, reverseWords);
        // bytes: lane 0 pixels 0..7 twice, lane 1 pixels 8..15 twice; quadwords 0 and 2 (mirrored 2 and 0)
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(y, y), Mirror ? 0x02 : 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
    }
}

template <class Out, bool Mirror>
std::size_t yuyvRowAvx2(const uint8_t* src, uint8_t* dst, std::size_t x, std::size_t paired, std::size_t w)
{
    // the ARGB writer takes mirrored pixels reversed within their lanes
    constexpr bool reversed = Mirror && std::is_same_v<Out, YuyvOutArgb>;
    for (; x + 16 <= paired; x += 16) {
        __m256i r, g, b;
        yuyv16<reversed>(src + 2 * x, r, g, b);
        yuyvStore16<Out, Mirror>(r, g, b, dst + (Mirror ? w - 16 - x : x) * Out::kBpp);
    }
    return x;
}

KIP_VECTOR_TARGET_END
#endif // KIP_X86_VECTOR

// Source pixels x0 .. w-1 (x0 even) of a row of w grey pixels. Mirrored: source column x at
// w-1-x; a YUYV pair (2k, 2k+1) at w-2-2k with its lumas exchanged; an unpaired last pixel is
// not written.
template <class Out, bool Mirror, class Tab>
inline void grayRowFrom(const uint8_t* src, uint8_t* dst, std::size_t x0, std::size_t w, const Tab& tab)
{
    if constexpr (std::is_same_v<Out, GrayOutYuyv>) {
        for (std::size_t x = x0; x + 1 < w; x += 2) {
            const int v0 = tab.even(src[x]), v1 = tab.odd(src[x + 1]);
            if constexpr (Mirror)
                kip::pixel::putYuyvPair(dst + 2 * (w - 2 - x), v1, v1, v1, v0, v0, v0);
            else
                kip::pixel::putYuyvPair(dst + 2 * x, v0, v0, v0, v1, v1, v1);
        }
    } else {
        // Target addresses from the column, never stepped past the row: a mirrored row starting
        // at its buffer's start has no address before it.
        const auto at = [dst, w](std::size_t x) { return dst + (Mirror ? w - 1 - x : x) * Out::kBpp; };
        std::size_t x = x0;
        for (; x + 1 < w; x += 2) {
            Out::put(at(x), tab.even(src[x]));
            Out::put(at(x + 1), tab.odd(src[x + 1]));
        }
        if (x < w)
            Out::put(at(x), tab.even(src[x]));
    }
}

template <class Out, bool Mirror, class Tab>
inline void grayRow(const uint8_t* src, uint8_t* dst, std::size_t w, const Tab& tab, [[maybe_unused]] bool vector)
{
    constexpr bool identity = std::is_same_v<Tab, GrayIdentity>;
    if constexpr (std::is_same_v<Out, GrayOutCopy> && !Mirror && identity) {
        std::memcpy(dst, src, w);
        return;
    }
    std::size_t x = 0;
#ifdef KIP_X86_VECTOR
    if (vector) {
        // the pixels that are written: all, or the pairs of a YUYV target
        const std::size_t n = std::is_same_v<Out, GrayOutYuyv> ? (w & ~std::size_t(1)) : w;
        if constexpr (identity) {
            x = std::size_t(greyVectorRun<Out, Mirror>(src, dst, 0, int(std::min<std::size_t>(n, 0x7FFFFFF0)), w));
        } else {
            // corrected in batches of even length, then written as grey values
            alignas(16) uint8_t run[kRun];
            while (x + 16 <= n) {
                const int m = int(std::min<std::size_t>(kRun, n - x)) & ~15;
                tab.correct(src + x, run, m);
                x += std::size_t(greyVectorRun<Out, Mirror>(run, dst, x, m, w));
            }
        }
    }
#endif
    grayRowFrom<Out, Mirror>(src, dst, x, w, tab);
}

template <class Out, bool Mirror, class Tab>
void grayRows(const tImageDescriptor& s, tImageDescriptor& t, Tab tab)
{
    const std::size_t w = s.width, h = s.height;
    if (w == 0 || h == 0 || !placeable(s))
        return;
    const kip::pixel::RowPlacement place = placement(s, t);
    const WrittenSpan span = writtenSpan(w, Out::kBpp, std::is_same_v<Out, GrayOutYuyv>, Mirror);
    const bool vector = colorSpaceVectorLevel() >= 1;
    for (const int row : kernelRows(int(h))) {
        const std::size_t y = std::size_t(row);
        tab.setRow(y);
        uint8_t* dst = t.data + std::size_t(place.row(int(y))) * t.pitch;
        grayRow<Out, Mirror>(s.data + y * s.pitch, dst, w, tab, vector);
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

// Pixels x0 .. of a row of w pixels from w / 2 macropixels Y0 U Y1 V (x0 even); the last pixel
// of an odd width has no partner and is not converted (its target position keeps its content).
template <class Out, bool Mirror>
inline void yuyvRow(const uint8_t* src, uint8_t* dst, std::size_t x0, std::size_t w)
{
    // Target addresses from the column (see grayRowFrom).
    const auto at = [dst, w](std::size_t x) { return dst + (Mirror ? w - 1 - x : x) * Out::kBpp; };
    src += 2 * x0;
    for (std::size_t x = x0; x + 1 < w; x += 2, src += 4) {
        int r, g, b;
        yuvToRgb(src[0], src[1], src[3], r, g, b);
        Out::put(at(x), r, g, b);
        yuvToRgb(src[2], src[1], src[3], r, g, b);
        Out::put(at(x + 1), r, g, b);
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
    [[maybe_unused]] const int level = colorSpaceVectorLevel();
    const std::size_t paired = w & ~std::size_t(1);
    for (const int row : kernelRows(int(h))) {
        const std::size_t y = std::size_t(row);
        const uint8_t* src = s.data + y * s.pitch;
        uint8_t* dst = t.data + std::size_t(place.row(int(y))) * t.pitch;
        std::size_t x = 0;
#ifdef KIP_X86_VECTOR
        if (level >= 2)
            x = yuyvRowAvx2<Out, Mirror>(src, dst, x, paired, w);
        if (level >= 1)
            x = yuyvRowSse<Out, Mirror>(src, dst, x, paired, w);
#endif
        yuyvRow<Out, Mirror>(src, dst, x, w);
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
