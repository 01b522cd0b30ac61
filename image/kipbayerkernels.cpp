#include "image/kipbayerkernels.h"

#include "image/kipbayerlanes.h"
#include "image/kipconversionbands.h"
#include "image/kipimageformat.h"
#include "image/kippixel.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

// Demosaicing in two stages per target row, over chunks of at most kChunk pixels:
//  1. interpolate: for every centre of the chunk the three 8-bit (or 10-bit) channel values, into
//     three small planes on the stack. The four Bayer patterns and the two row kinds reduce to one
//     computation: per centre, X is "the centre's own colour or the colour of its left and right
//     neighbours", Y "the opposite colour or the colour of its upper and lower neighbours", and a
//     red row reads (R, B) = (X, Y), a blue row (R, B) = (Y, X). Which centres are red or blue
//     samples depends only on the parity of x within the row, so each row is split into its even
//     and odd columns and each half gets only its own formula, 16 centres per step (SSE2): 8-bit
//     rows straight from the source, 10-bit rows decoded once per vertical strip into a sliding
//     ring of 3 or 5 rows (the next source row prefetched while a row is worked on). 8-bit
//     gradient-corrected rows and all 10-bit rows take 32 centres per step on processors with
//     AVX2, the row's rest in one step that overlaps the steps before (kipbayerlanes.h holds the
//     formulas for both widths). The few centres left compute both formulas for 8 centres and
//     pick per lane with a row-wide mask, the last ones (and non-SSE2 builds) in scalar pairs.
//  2. write: correction table and target packing, plain or mirrored, one template per target;
//     ARGB (32 pixels per step on AVX2, else 16 on SSE2) and BGR (32 on AVX2, else 16 on SSSE3)
//     without a table; 16-bit targets of 10-bit sources with the table's words gathered, 8 pixels
//     per step on AVX2.
// Missing tables: an 8-bit source whose 4-channel table is absent or shorter than 768 bytes is
// demosaiced through the identity; a 10-bit source without the 3 x 1024 words of its 10-to-16
// table is refused ("convertImage missing lut"), since no identity exists for it.
// The colour of pixel (x, y) is always that of tile (x mod 2, y mod 2), for odd widths too.

namespace KipImageConverterFunctions {
namespace {

constexpr int kChunk = 256; // even, so that YUYV pairs never straddle two chunks

#if defined(__SSE2__)
#if defined(__AVX2__)
#define ZEL_AVX2_TARGET
constexpr bool haveAvx2() { return true; }
#else
#define ZEL_AVX2_TARGET __attribute__((target("avx2")))
inline bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif
#endif

// ---- source samples --------------------------------------------------------------------------

struct Src8
{
    using Plane = uint8_t;
    static constexpr int kMax = 255;
    static int at(const uint8_t* row, int x) { return row[x]; }
#if defined(__SSE2__)
    // Samples x .. x+7 as 16-bit lanes; reads exactly 8 bytes.
    static __m128i load8(const uint8_t* row, int x)
    {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), _mm_setzero_si128());
    }
#endif
};

// 10-bit samples: byte 0 holds bits 9..2, bits 1..0 of byte 1 hold bits 1..0.
struct Src10
{
    using Plane = uint16_t;
    static constexpr int kMax = 1023;
    static int at(const uint8_t* row, int x) { return (row[2 * x] << 2) | (row[2 * x + 1] & 3); }
#if defined(__SSE2__)
    // Samples x .. x+7; reads exactly 16 bytes.
    static __m128i load8(const uint8_t* row, int x)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x));
        const __m128i hi = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 2);
        const __m128i lo = _mm_and_si128(_mm_srli_epi16(v, 8), _mm_set1_epi16(3));
        return _mm_or_si128(hi, lo);
    }
#endif
};

template <class Src>
inline int clampSample(int v)
{
    return v < 0 ? 0 : (v > Src::kMax ? Src::kMax : v);
}

// ---- stage 1: interpolation --------------------------------------------------------------------

// rows[0 .. 2k]: the source rows around the centre row rows[k] (k = 1 bilinear, 2 high quality).
// One centre at source column x; Colour says whether it is a red or blue sample.
template <class Src, bool HQ, bool Colour>
inline void interpolateOne(const uint8_t* const* rows, int x, int& X, int& G, int& Y)
{
    if constexpr (!HQ) {
        const uint8_t* u = rows[0];
        const uint8_t* m = rows[1];
        const uint8_t* d = rows[2];
        const int c = Src::at(m, x);
        if constexpr (Colour) {
            X = c;
            G = (Src::at(u, x) + Src::at(d, x) + Src::at(m, x - 1) + Src::at(m, x + 1)) >> 2;
            Y = (Src::at(u, x - 1) + Src::at(u, x + 1) + Src::at(d, x - 1) + Src::at(d, x + 1)) >> 2;
        } else {
            X = (Src::at(m, x - 1) + Src::at(m, x + 1)) >> 1;
            G = c;
            Y = (Src::at(u, x) + Src::at(d, x)) >> 1;
        }
    } else {
        const int c = Src::at(rows[2], x);
        const int n = Src::at(rows[1], x), s = Src::at(rows[3], x);
        const int w = Src::at(rows[2], x - 1), e = Src::at(rows[2], x + 1);
        const int nn = Src::at(rows[0], x), ss = Src::at(rows[4], x);
        const int ww = Src::at(rows[2], x - 2), ee = Src::at(rows[2], x + 2);
        const int dsum = Src::at(rows[1], x - 1) + Src::at(rows[1], x + 1) + Src::at(rows[3], x - 1) +
                         Src::at(rows[3], x + 1);
        const int f = nn + ss + ww + ee;
        if constexpr (Colour) {
            X = c;
            G = clampSample<Src>((4 * c + 2 * (n + s + w + e) - f) >> 3);
            Y = clampSample<Src>((12 * c + 4 * dsum - 3 * f) >> 4);
        } else {
            G = c;
            X = clampSample<Src>((8 * (w + e) - 2 * (ww + ee) + (nn + ss) + 10 * c - 2 * dsum) >> 4);
            Y = clampSample<Src>((8 * (n + s) - 2 * (nn + ss) + (ww + ee) + 10 * c - 2 * dsum) >> 4);
        }
    }
}

#if defined(__SSE2__)
inline __m128i select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

template <class Src>
inline void storePlane(typename Src::Plane* p, __m128i v)
{
    if constexpr (Src::kMax == 255) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v)); // clamps to 0..255
    } else {
        v = _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), _mm_set1_epi16(Src::kMax));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
}

// Eight centres x .. x+7; mask has the lanes of colour centres set. All sums fit in int16 for
// 10-bit samples (largest magnitude 28644).
template <class Src, bool HQ>
inline void interpolate8(const uint8_t* const* rows, int x, __m128i mask, typename Src::Plane* X,
                         typename Src::Plane* G, typename Src::Plane* Y)
{
    if constexpr (!HQ) {
        const __m128i u0 = Src::load8(rows[0], x - 1), u1 = Src::load8(rows[0], x), u2 = Src::load8(rows[0], x + 1);
        const __m128i m0 = Src::load8(rows[1], x - 1), c = Src::load8(rows[1], x), m2 = Src::load8(rows[1], x + 1);
        const __m128i d0 = Src::load8(rows[2], x - 1), d1 = Src::load8(rows[2], x), d2 = Src::load8(rows[2], x + 1);
        const __m128i h2 = _mm_add_epi16(m0, m2);
        const __m128i v2 = _mm_add_epi16(u1, d1);
        const __m128i cross = _mm_srli_epi16(_mm_add_epi16(h2, v2), 2);
        const __m128i diag = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(u0, u2), _mm_add_epi16(d0, d2)), 2);
        storePlane<Src>(X, select(mask, c, _mm_srli_epi16(h2, 1)));
        storePlane<Src>(G, select(mask, cross, c));
        storePlane<Src>(Y, select(mask, diag, _mm_srli_epi16(v2, 1)));
    } else {
        const __m128i c = Src::load8(rows[2], x);
        const __m128i n = Src::load8(rows[1], x), s = Src::load8(rows[3], x);
        const __m128i w = Src::load8(rows[2], x - 1), e = Src::load8(rows[2], x + 1);
        const __m128i nn = Src::load8(rows[0], x), ss = Src::load8(rows[4], x);
        const __m128i ww = Src::load8(rows[2], x - 2), ee = Src::load8(rows[2], x + 2);
        const __m128i dsum = _mm_add_epi16(_mm_add_epi16(Src::load8(rows[1], x - 1), Src::load8(rows[1], x + 1)),
                                           _mm_add_epi16(Src::load8(rows[3], x - 1), Src::load8(rows[3], x + 1)));
        const __m128i nsv = _mm_add_epi16(nn, ss);
        const __m128i weh = _mm_add_epi16(ww, ee);
        const __m128i f = _mm_add_epi16(nsv, weh);
        const __m128i ns = _mm_add_epi16(n, s);
        const __m128i we = _mm_add_epi16(w, e);
        // colour centre: G = (4C + 2(N+S+W+E) - F) >> 3, opposite colour O = (12C + 4D - 3F) >> 4
        const __m128i gc = _mm_srai_epi16(
            _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(_mm_add_epi16(ns, we), 1)), f), 3);
        const __m128i c12 = _mm_add_epi16(_mm_slli_epi16(c, 3), _mm_slli_epi16(c, 2));
        const __m128i f3 = _mm_add_epi16(_mm_slli_epi16(f, 1), f);
        const __m128i oc = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(c12, _mm_slli_epi16(dsum, 2)), f3), 4);
        // green centre: common part 10C - 2D, then the horizontal and vertical colours
        const __m128i common = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(c, 3), _mm_slli_epi16(c, 1)),
                                             _mm_slli_epi16(dsum, 1));
        const __m128i hc = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(we, 3), _mm_slli_epi16(weh, 1)), nsv), common), 4);
        const __m128i vc = _mm_srai_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(ns, 3), _mm_slli_epi16(nsv, 1)), weh), common), 4);
        storePlane<Src>(X, select(mask, c, hc));
        storePlane<Src>(G, select(mask, gc, c));
        storePlane<Src>(Y, select(mask, oc, vc));
    }
}
#endif


// Centres x0 .. x0+n-1 of one row; a centre is a red or blue sample when (x & 1) == colourParity.
template <class Src, bool HQ>
void interpolateRun(const uint8_t* const* rows, int x0, int n, int colourParity, typename Src::Plane* X,
                    typename Src::Plane* G, typename Src::Plane* Y)
{
    int i = 0;
#if defined(__SSE2__)
    if constexpr (Src::kMax == 255) {
        // Blocks advance by 16 columns: the colour of the first centre stays the same along the row.
        const bool firstIsColour = (x0 & 1) == colourParity;
        if (haveAvx2())
            i = interpolate8RunAvx2(rows, x0, n, HQ, firstIsColour, X, G, Y);
        if constexpr (HQ) {
            if (firstIsColour)
                for (; i + 16 <= n; i += 16)
                    gradient8<Lanes128, true>(rows, x0 + i, X + i, G + i, Y + i);
            else
                for (; i + 16 <= n; i += 16)
                    gradient8<Lanes128, false>(rows, x0 + i, X + i, G + i, Y + i);
        } else {
            if (firstIsColour)
                for (; i + 16 <= n; i += 16)
                    bilinear8<Lanes128, true>(rows, x0 + i, X + i, G + i, Y + i);
            else
                for (; i + 16 <= n; i += 16)
                    bilinear8<Lanes128, false>(rows, x0 + i, X + i, G + i, Y + i);
        }
    }
    {
        const __m128i evenLanes = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
        // Blocks advance by 8 columns, so lane 0 keeps the parity of x0 along the row.
        const __m128i mask = ((x0 & 1) == colourParity) ? evenLanes : _mm_xor_si128(evenLanes, _mm_set1_epi16(-1));
        for (; i + 8 <= n; i += 8)
            interpolate8<Src, HQ>(rows, x0 + i, mask, X + i, G + i, Y + i);
    }
#endif
    // The rest in pairs of fixed colour order, no colour test per pixel.
    int x, g, y;
    if (i < n && ((x0 + i) & 1) != colourParity) {
        interpolateOne<Src, HQ, false>(rows, x0 + i, x, g, y);
        X[i] = typename Src::Plane(x), G[i] = typename Src::Plane(g), Y[i] = typename Src::Plane(y);
        ++i;
    }
    for (; i + 1 < n; i += 2) {
        interpolateOne<Src, HQ, true>(rows, x0 + i, x, g, y);
        X[i] = typename Src::Plane(x), G[i] = typename Src::Plane(g), Y[i] = typename Src::Plane(y);
        interpolateOne<Src, HQ, false>(rows, x0 + i + 1, x, g, y);
        X[i + 1] = typename Src::Plane(x), G[i + 1] = typename Src::Plane(g), Y[i + 1] = typename Src::Plane(y);
    }
    if (i < n) {
        interpolateOne<Src, HQ, true>(rows, x0 + i, x, g, y);
        X[i] = typename Src::Plane(x), G[i] = typename Src::Plane(g), Y[i] = typename Src::Plane(y);
    }
}

// ---- correction tables -------------------------------------------------------------------------

// 8-bit source without a usable table: the identity table's values, without the look-ups.
struct TabIdentity8
{
    int r8(int v) const { return v; }
    int g8(int v) const { return v; }
    int b8(int v) const { return v; }
};

// 8-bit source with its 4-channel 8-to-8 table (channel 0 red, 1 green, 2 blue).
struct TabLut8
{
    const uint8_t* t;
    int r8(int v) const { return t[v]; }
    int g8(int v) const { return t[256 + v]; }
    int b8(int v) const { return t[512 + v]; }
};

// 10-bit source with its 4-channel 10-to-16 table of little-endian words; 8-bit targets take the
// high byte of the entry.
struct TabLut16
{
    const uint8_t* t;
    int r8(int v) const { return t[2 * v + 1]; }
    int g8(int v) const { return t[2048 + 2 * v + 1]; }
    int b8(int v) const { return t[4096 + 2 * v + 1]; }
    int r16(int v) const { return t[2 * v] | (t[2 * v + 1] << 8); }
    int g16(int v) const { return t[2048 + 2 * v] | (t[2048 + 2 * v + 1] << 8); }
    int b16(int v) const { return t[4096 + 2 * v] | (t[4096 + 2 * v + 1] << 8); }
    // The high bytes of n values of each plane, looked up in one pass per row piece.
    void lookup8(const uint16_t* R, const uint16_t* G, const uint16_t* B, int n, uint8_t* __restrict r,
                 uint8_t* __restrict g, uint8_t* __restrict b) const
    {
        const uint8_t* __restrict tr = t + 1;
        const uint8_t* __restrict tg = t + 2049;
        const uint8_t* __restrict tb = t + 4097;
        for (int i = 0; i < n; ++i) {
            r[i] = tr[2 * R[i]];
            g[i] = tg[2 * G[i]];
            b[i] = tb[2 * B[i]];
        }
    }
};

// ---- stage 2: target writers -------------------------------------------------------------------

enum class Pack { Single, Pair, Wide };

struct OutArgb
{
    static constexpr int kBpp = 4;
    static constexpr Pack kPack = Pack::Single;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::putArgb(d, r, g, b); }
};

struct Out565
{
    static constexpr int kBpp = 2;
    static constexpr Pack kPack = Pack::Single;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::put565(d, r, g, b); }
};

struct OutBgr
{
    static constexpr int kBpp = 3;
    static constexpr Pack kPack = Pack::Single;
    static void put(uint8_t* d, int r, int g, int b) { kip::pixel::putBgr(d, r, g, b); }
};

struct OutGray8
{
    static constexpr int kBpp = 1;
    static constexpr Pack kPack = Pack::Single;
    static void put(uint8_t* d, int r, int g, int b) { d[0] = kip::pixel::gray8(r, g, b); }
};

struct OutYuyv
{
    static constexpr Pack kPack = Pack::Pair;
};

// From the 16-bit table values: the weighted grey word.
struct OutGray16
{
    static constexpr int kBpp = 2;
    static constexpr Pack kPack = Pack::Wide;
    static void put(uint8_t* d, int r, int g, int b)
    {
        const uint32_t v = (77u * uint32_t(r) + 151u * uint32_t(g) + 28u * uint32_t(b)) >> 8;
        d[0] = uint8_t(v);
        d[1] = uint8_t(v >> 8);
    }
};

// From the 16-bit table values: words blue, green, red.
struct OutBgr16
{
    static constexpr int kBpp = 6;
    static constexpr Pack kPack = Pack::Wide;
    static void put(uint8_t* d, int r, int g, int b)
    {
        d[0] = uint8_t(b), d[1] = uint8_t(b >> 8);
        d[2] = uint8_t(g), d[3] = uint8_t(g >> 8);
        d[4] = uint8_t(r), d[5] = uint8_t(r >> 8);
    }
};

#if defined(__SSE2__)
// Vector writers for 8-bit channel planes without a table: sixteen pixels per step, pixel tx of the
// run at target position tx0 + tx (plain) or wt - 1 - (tx0 + tx) (mirrored). They return how many
// pixels they wrote; the caller writes the rest.

template <bool Mirror>
int writeArgbBlocks(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    const __m128i alpha = _mm_set1_epi8(-1);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + i));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(G + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(R + i));
        const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
        const __m128i raLo = _mm_unpacklo_epi8(r, alpha), raHi = _mm_unpackhi_epi8(r, alpha);
        __m128i p[4] = {_mm_unpacklo_epi16(bgLo, raLo), _mm_unpackhi_epi16(bgLo, raLo),
                        _mm_unpacklo_epi16(bgHi, raHi), _mm_unpackhi_epi16(bgHi, raHi)};
        if constexpr (Mirror) {
            __m128i* d = reinterpret_cast<__m128i*>(row + 4 * std::ptrdiff_t(wt - 16 - (tx0 + i)));
            for (int q = 0; q < 4; ++q)
                _mm_storeu_si128(d + q, _mm_shuffle_epi32(p[3 - q], 0x1B)); // four pixels reversed
        } else {
            __m128i* d = reinterpret_cast<__m128i*>(row + 4 * std::ptrdiff_t(tx0 + i));
            for (int q = 0; q < 4; ++q)
                _mm_storeu_si128(d + q, p[q]);
        }
    }
    return i;
}

#if defined(__SSSE3__)
#define ZEL_SSSE3_TARGET
constexpr bool haveSsse3() { return true; }
#else
#define ZEL_SSSE3_TARGET __attribute__((target("ssse3")))
inline bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

// Byte shuffle that picks, for output bytes 16 q .. 16 q + 15 of a 48-byte BGR run, the bytes of
// channel c (0 blue, 1 green, 2 red) from a 16-pixel plane; the pixel order reversed if mirrored.
struct BgrMask
{
    alignas(16) int8_t m[3][3][16]; // [output register][channel][byte]
    constexpr explicit BgrMask(bool mirrored) : m{}
    {
        for (int q = 0; q < 3; ++q)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 16; ++j) {
                    const int byte = 16 * q + j, pixel = byte / 3;
                    m[q][c][j] = int8_t(byte % 3 == c ? (mirrored ? 15 - pixel : pixel) : 0x80);
                }
    }
};

template <bool Mirror>
ZEL_SSSE3_TARGET int writeBgrBlocks(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G,
                                    const uint8_t* B)
{
    static constexpr BgrMask mask(Mirror);
    const auto m = [](int q, int c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.m[q][c])); };
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + i));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(G + i));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(R + i));
        __m128i* d = reinterpret_cast<__m128i*>(row + 3 * std::ptrdiff_t(Mirror ? wt - 16 - (tx0 + i) : tx0 + i));
        for (int q = 0; q < 3; ++q)
            _mm_storeu_si128(d + q, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, m(q, 0)), _mm_shuffle_epi8(g, m(q, 1))),
                                                 _mm_shuffle_epi8(r, m(q, 2))));
    }
    return i;
}

// Word shuffles that interleave eight 16-bit blue, green and red values into 48 bytes of BGR
// words; the pixel order reversed if mirrored.
struct Bgr16Mask
{
    alignas(16) int8_t m[3][3][16]; // [output register][channel][byte]
    constexpr explicit Bgr16Mask(bool mirrored) : m{}
    {
        for (int q = 0; q < 3; ++q)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 8; ++j) {
                    const int word = 8 * q + j, pixel = word / 3, from = mirrored ? 7 - pixel : pixel;
                    const bool mine = word % 3 == c;
                    m[q][c][2 * j] = int8_t(mine ? 2 * from : 0x80);
                    m[q][c][2 * j + 1] = int8_t(mine ? 2 * from + 1 : 0x80);
                }
    }
};

// Eight BGR pixels of 16-bit blue, green and red values at d (48 bytes), reversed if mirrored.
template <bool Mirror>
ZEL_SSSE3_TARGET inline void storeBgr16x8(uint8_t* d, __m128i b, __m128i g, __m128i r)
{
    static constexpr Bgr16Mask mask(Mirror);
    const auto m = [](int q, int c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(mask.m[q][c])); };
    __m128i* out = reinterpret_cast<__m128i*>(d);
    for (int q = 0; q < 3; ++q)
        _mm_storeu_si128(out + q, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(b, m(q, 0)), _mm_shuffle_epi8(g, m(q, 1))),
                                               _mm_shuffle_epi8(r, m(q, 2))));
}

// Eight pixels per step from 16-bit planes (the table's values); returns how many were written.
template <bool Mirror>
ZEL_SSSE3_TARGET int writeBgr16Blocks(uint8_t* row, int tx0, int n, int wt, const uint16_t* R, const uint16_t* G,
                                      const uint16_t* B)
{
    const auto ld = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    int i = 0;
    for (; i + 8 <= n; i += 8)
        storeBgr16x8<Mirror>(row + 6 * std::ptrdiff_t(Mirror ? wt - 8 - (tx0 + i) : tx0 + i), ld(B + i), ld(G + i),
                             ld(R + i));
    return i;
}

// Eight plane values as 32-bit lanes.
ZEL_AVX2_TARGET inline __m256i planeIndexes(const uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight 32-bit lanes below 65536 as eight words.
ZEL_AVX2_TARGET inline __m128i words(__m256i v)
{
    return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// 16-bit targets straight from the 10-bit planes, eight pixels per step: the table's words of
// each channel gathered into registers (no per-pixel store in between), then combined and written.
// Returns how many pixels were written. A gather reads four bytes per entry: from the entry on
// for red and green, the two bytes before it and the entry for blue, so every read stays inside
// the three channels' 3 x 2048 bytes.
template <class Out, bool Mirror>
ZEL_AVX2_TARGET int writeWideBlocks(uint8_t* row, int tx0, int n, int wt, const uint16_t* R, const uint16_t* G,
                                    const uint16_t* B, const uint8_t* table)
{
    const int* tr = reinterpret_cast<const int*>(table);
    const int* tg = reinterpret_cast<const int*>(table + 2048);
    const int* tb = reinterpret_cast<const int*>(table + 4096 - 2);
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i r = _mm256_and_si256(_mm256_i32gather_epi32(tr, planeIndexes(R + i), 2), low);
        const __m256i g = _mm256_and_si256(_mm256_i32gather_epi32(tg, planeIndexes(G + i), 2), low);
        const __m256i b = _mm256_srli_epi32(_mm256_i32gather_epi32(tb, planeIndexes(B + i), 2), 16);
        const std::ptrdiff_t x = Mirror ? wt - 8 - (tx0 + i) : tx0 + i;
        if constexpr (std::is_same_v<Out, OutBgr16>) {
            storeBgr16x8<Mirror>(row + 6 * x, words(b), words(g), words(r));
        } else {
            static_assert(std::is_same_v<Out, OutGray16>);
            const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(77)),
                                                                  _mm256_mullo_epi32(g, _mm256_set1_epi32(151))),
                                                 _mm256_mullo_epi32(b, _mm256_set1_epi32(28)));
            __m128i v = words(_mm256_srli_epi32(sum, 8));
            if constexpr (Mirror)
                v = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B), 0x4E);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), v);
        }
    }
    return i;
}
#endif

// 16-bit targets from a 10-bit source: eight pixels per step gathered and written (AVX2); else,
// and for the rest, the run's three table look-ups per pixel first, then BGR words interleaved
// eight pixels per step (SSSE3) and the rest one by one.
template <class Out, bool Mirror>
inline void writeWideRun(uint8_t* row, int tx0, int n, int wt, const uint16_t* R, const uint16_t* G,
                         const uint16_t* B, const uint8_t* table)
{
    static_assert(std::endian::native == std::endian::little, "table words are read as host words");
    int i = 0;
#if defined(__SSE2__)
    if (haveAvx2())
        i = writeWideBlocks<Out, Mirror>(row, tx0, n, wt, R, G, B, table);
#endif
    const auto word = [](const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    };
    const uint8_t* tr = table;
    const uint8_t* tg = table + 2048;
    const uint8_t* tb = table + 4096;
    // the table's values of the run's rest, then the words written
    alignas(16) uint16_t r16[kChunk], g16[kChunk], b16[kChunk];
    for (int j = i; j < n; ++j) {
        r16[j] = word(tr + 2 * R[j]);
        g16[j] = word(tg + 2 * G[j]);
        b16[j] = word(tb + 2 * B[j]);
    }
#if defined(__SSE2__)
    if constexpr (std::is_same_v<Out, OutBgr16>)
        if (haveSsse3())
            i += writeBgr16Blocks<Mirror>(row, tx0 + i, n - i, wt, r16 + i, g16 + i, b16 + i);
#endif
    // Target addresses from the column: a mirrored row has no address before its first pixel.
    for (; i < n; ++i)
        Out::put(row + std::ptrdiff_t(Mirror ? wt - 1 - (tx0 + i) : tx0 + i) * Out::kBpp, r16[i], g16[i], b16[i]);
}

// Writes target pixels tx0 .. tx0+n-1 of a row of wt pixels. A mirrored kernel puts pixel tx at
// wt-1-tx; a YUYV pair of plain positions (2k, 2k+1) then lies at wt-2-2k with its lumas exchanged.
// tx0 is even; an odd last pixel of a YUYV row has no partner and is not written.
template <class Out, bool Mirror, class Tab, class P>
inline void writeRun(uint8_t* row, int tx0, int n, int wt, const P* R, const P* G, const P* B, const Tab& tab)
{
    if constexpr (std::is_same_v<Tab, TabLut16>) {
        // table look-ups batched per run, then the writers of table-free 8-bit planes
        if constexpr (Out::kPack == Pack::Wide) {
            writeWideRun<Out, Mirror>(row, tx0, n, wt, R, G, B, tab.t);
        } else {
            alignas(16) uint8_t r8[kChunk], g8[kChunk], b8[kChunk];
            tab.lookup8(R, G, B, n, r8, g8, b8);
            writeRun<Out, Mirror>(row, tx0, n, wt, r8, g8, b8, TabIdentity8{});
        }
    } else if constexpr (Out::kPack == Pack::Pair) {
        for (int i = 0; i + 1 < n; i += 2) {
            const int r0 = tab.r8(R[i]), g0 = tab.g8(G[i]), b0 = tab.b8(B[i]);
            const int r1 = tab.r8(R[i + 1]), g1 = tab.g8(G[i + 1]), b1 = tab.b8(B[i + 1]);
            const int pos = tx0 + i;
            if constexpr (Mirror)
                kip::pixel::putYuyvPair(row + 2 * std::ptrdiff_t(wt - 2 - pos), r1, g1, b1, r0, g0, b0);
            else
                kip::pixel::putYuyvPair(row + 2 * std::ptrdiff_t(pos), r0, g0, b0, r1, g1, b1);
        }
    } else {
        int i = 0;
#if defined(__SSE2__)
        if constexpr (std::is_same_v<Tab, TabIdentity8>) {
            if constexpr (std::is_same_v<Out, OutArgb>) {
                if (haveAvx2())
                    i = argbRunAvx2(row, tx0, n, wt, R, G, B, Mirror);
                i += writeArgbBlocks<Mirror>(row, tx0 + i, n - i, wt, R + i, G + i, B + i);
            }
            else if constexpr (std::is_same_v<Out, OutBgr>) {
                if (haveAvx2())
                    i = bgrRunAvx2(row, tx0, n, wt, R, G, B, Mirror);
                if (haveSsse3())
                    i += writeBgrBlocks<Mirror>(row, tx0 + i, n - i, wt, R + i, G + i, B + i);
            }
        }
#endif
        for (; i < n; ++i) {
            // from the column, as above
            uint8_t* d = row + std::ptrdiff_t(Mirror ? wt - 1 - (tx0 + i) : tx0 + i) * Out::kBpp;
            if constexpr (Out::kPack == Pack::Wide)
                Out::put(d, tab.r16(R[i]), tab.g16(G[i]), tab.b16(B[i]));
            else
                Out::put(d, tab.r8(R[i]), tab.g8(G[i]), tab.b8(B[i]));
        }
    }
}

// ---- the kernel --------------------------------------------------------------------------------

// Position of the red sample in the 2x2 tile of an 8-bit Bayer code (a 10-bit code is shifted
// right by 6 first); blue sits at the opposite corner.
struct RedPosition
{
    int x, y;
};

inline RedPosition redPosition(uint32_t colorFormat)
{
    switch (colorFormat) {
    case kip::BAYER_GBRG_8_BYTE: return {0, 1}; // G B / R G
    case kip::BAYER_BGGR_8_BYTE: return {1, 1}; // B G / G R
    case kip::BAYER_GRBG_8_BYTE: return {1, 0}; // G R / B G
    default: return {0, 0};                     // R G / G B
    }
}

// Target pixels 0 .. n-1 of the target row centred on source row cy, in a row of wt pixels;
// rows[0 .. 2k] are the source rows cy-k .. cy+k.
template <class Src, bool HQ, class Out, bool Mirror, class Tab>
inline void demosaicRow(const uint8_t* const* rows, int cy, RedPosition red, uint8_t* dst, int n, int wt,
                        const Tab& tab)
{
    using P = typename Src::Plane;
    constexpr int k = HQ ? 2 : 1;
    alignas(16) P X[kChunk], G[kChunk], Y[kChunk];
    const bool redRow = (cy & 1) == red.y;
    const int colourParity = redRow ? red.x : 1 - red.x;
    const P* R = redRow ? X : Y;
    const P* B = redRow ? Y : X;
    for (int tx0 = 0; tx0 < n; tx0 += kChunk) {
        const int m = std::min(kChunk, n - tx0);
        interpolateRun<Src, HQ>(rows, tx0 + k, m, colourParity, X, G, Y);
        writeRun<Out, Mirror>(dst, tx0, m, wt, R, G, B, tab);
    }
}

template <class Src, bool HQ, class Out, bool Mirror, class Tab>
void demosaic(const tImageDescriptor& s, tImageDescriptor& t, const Tab& tab)
{
    constexpr int k = HQ ? 2 : 1;
    const int w = int(s.width), h = int(s.height);
    if (s.width > 0x7FFFFFFFu || s.height > 0x7FFFFFFFu || w < 2 * k + 1 || h < 2 * k + 1)
        return;
    const int wt = w - 2 * k, ht = h - 2 * k;
    const bool vflip = g_verticalMirror != 0;
    const RedPosition red =
        redPosition(kip::BAYER_10_FORMATS & s.colorFormat ? s.colorFormat >> 6 : s.colorFormat);

    const uint8_t* rows[2 * k + 1];
    for (const int ty : kernelRows(ht)) {
        const int cy = ty + k;
        for (int j = 0; j <= 2 * k; ++j)
            rows[j] = s.data + std::size_t(cy - k + j) * s.pitch;
        uint8_t* dst = t.data + std::size_t(vflip ? ht - 1 - ty : ty) * t.pitch;
        demosaicRow<Src, HQ, Out, Mirror>(rows, cy, red, dst, wt, wt, tab);
    }
}

// The row entry of the 8-bit kernels, for decoders that hold the source rows themselves.
template <bool HQ, class Out, bool Mirror>
void bayer8Row(const uint8_t* const* rows, int cy, uint32_t colorFormat, const uint8_t* table, uint8_t* dst, int n,
               int wt)
{
    const RedPosition red = redPosition(colorFormat);
    if (table)
        demosaicRow<Src8, HQ, Out, Mirror>(rows, cy, red, dst, n, wt, TabLut8{table});
    else
        demosaicRow<Src8, HQ, Out, Mirror>(rows, cy, red, dst, n, wt, TabIdentity8{});
}

template <bool HQ, bool Mirror>
Bayer8RowKernel pickRow(uint32_t targetColorFormat)
{
    switch (targetColorFormat) {
    case kip::ARGB_4X8_DWORD: return &bayer8Row<HQ, OutArgb, Mirror>;
    case kip::RGB_565_WORD: return &bayer8Row<HQ, Out565, Mirror>;
    case kip::BGR_3X8_BYTE: return &bayer8Row<HQ, OutBgr, Mirror>;
    case kip::YUYV_4X8_BYTE: return &bayer8Row<HQ, OutYuyv, Mirror>;
    case kip::GRAY_8_BYTE: return &bayer8Row<HQ, OutGray8, Mirror>;
    default: return nullptr;
    }
}

#if defined(__SSE2__)
// ---- 10-bit sources: rows decoded once per strip --------------------------------------------------

// Target columns of one vertical strip of the 10-bit kernels (a multiple of kChunk): a whole
// row of the usual sensors, so that each target row is written in one pass from left to right.
constexpr int kStrip = 4096;

// One source row of a strip of the image, decoded: even[j] and odd[j] are the samples at columns
// first + 2j and first + 2j + 1 of the strip's first column.
struct DecodedRow
{
    alignas(16) int16_t even[kStrip / 2 + 16];
    alignas(16) int16_t odd[kStrip / 2 + 16];
};

// Samples first .. first+count-1 of a packed row (first even, count <= kStrip + 4).
inline void decodeSegment(const uint8_t* row, int first, int count, DecodedRow& d)
{
    const __m128i lowByte = _mm_set1_epi16(0x00FF), three = _mm_set1_epi16(3), low16 = _mm_set1_epi32(0xFFFF);
    const auto decode = [&](const uint8_t* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, lowByte), 2), _mm_and_si128(_mm_srli_epi16(v, 8), three));
    };
    int i = haveAvx2() ? decodeTenBitAvx2(row + 2 * first, count, d.even, d.odd) : 0;
    for (; i + 16 <= count; i += 16) {
        // each 32-bit lane holds an (even, odd) pair of samples; both are below 1024
        const __m128i a = decode(row + 2 * (first + i)), b = decode(row + 2 * (first + i) + 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d.even + i / 2),
                        _mm_packs_epi32(_mm_and_si128(a, low16), _mm_and_si128(b, low16)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d.odd + i / 2), _mm_packs_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16)));
    }
    for (; i + 1 < count; i += 2) {
        d.even[i / 2] = int16_t(Src10::at(row, first + i));
        d.odd[i / 2] = int16_t(Src10::at(row, first + i + 1));
    }
    if (i < count)
        d.even[i / 2] = int16_t(Src10::at(row, first + i));
}

// 10-bit demosaicing in vertical strips of kStrip target columns: down each strip a ring of 2k+1
// decoded rows slides one row per target row, so every source sample is decoded once per strip;
// each target row of the strip is interpolated and written in pieces of kChunk pixels.
template <bool HQ, class Out, bool Mirror>
void demosaic10(const tImageDescriptor& s, tImageDescriptor& t, const TabLut16& tab)
{
    static_assert(kStrip % kChunk == 0 && kChunk % 16 == 0);
    constexpr int k = HQ ? 2 : 1, span = 2 * k + 1;
    const int w = int(s.width), h = int(s.height);
    if (s.width > 0x7FFFFFFFu || s.height > 0x7FFFFFFFu || w < span || h < span)
        return;
    const int wt = w - 2 * k, ht = h - 2 * k;
    const bool vflip = g_verticalMirror != 0;
    const RedPosition red = redPosition(s.colorFormat >> 6);
    const auto sourceRow = [&](int y) { return s.data + std::size_t(y) * s.pitch; };

    const RowSpan band = kernelRows(ht);
    // the planes of a piece start 32 elements in (see tenBitRunAvx2)
    alignas(16) uint16_t planes[3][32 + kChunk];
    uint16_t* const X = planes[0] + 32;
    uint16_t* const G = planes[1] + 32;
    uint16_t* const Y = planes[2] + 32;
    DecodedRow ring[span];
    for (int tx0 = 0; tx0 < wt; tx0 += kStrip) {
        const int n = std::min(kStrip, wt - tx0), count = n + 2 * k;
        DecodedRow* rows[span];
        for (int j = 0; j < span; ++j)
            rows[j] = &ring[j];
        for (int j = 0; j + 1 < span; ++j)
            decodeSegment(sourceRow(band.from + j), tx0, count, *rows[j]);
        for (const int ty : band) {
            decodeSegment(sourceRow(ty + span - 1), tx0, count, *rows[span - 1]);
            // the next row's samples on their way, piece by piece, while this row is computed and written
            const char* next = ty + 1 < band.to ? reinterpret_cast<const char*>(sourceRow(ty + span) + 2 * std::size_t(tx0))
                                                : nullptr;
            const int cy = ty + k;
            const bool redRow = (cy & 1) == red.y;
            const int colourParity = redRow ? red.x : 1 - red.x;
            const bool firstIsColour = (k & 1) == colourParity; // the first centres lie in column tx0 + k + 2m
            uint8_t* dst = t.data + std::size_t(vflip ? ht - 1 - ty : ty) * t.pitch;
            SplitRow split[span];
            for (int j = 0; j < span; ++j)
                split[j] = {rows[j]->even, rows[j]->odd};
            for (int c0 = 0; c0 < n; c0 += kChunk) {
                const int end = std::min(n, c0 + kChunk);
                if (next)
                    for (int b = 2 * c0; b < 2 * std::min(count, end + 2 * k); b += 64)
                        _mm_prefetch(next + b, _MM_HINT_T0);
                int i = c0;
                if (haveAvx2())
                    i += tenBitRunAvx2(split, c0, end, HQ, firstIsColour, X, G, Y);
                if (firstIsColour)
                    for (; i + 16 <= end; i += 16)
                        tenBit<Lanes128, HQ, true>(split, i / 2, X + i - c0, G + i - c0, Y + i - c0);
                else
                    for (; i + 16 <= end; i += 16)
                        tenBit<Lanes128, HQ, false>(split, i / 2, X + i - c0, G + i - c0, Y + i - c0);
                if (i < end) {
                    const uint8_t* packed[span];
                    for (int j = 0; j < span; ++j)
                        packed[j] = sourceRow(ty + j);
                    interpolateRun<Src10, HQ>(packed, tx0 + k + i, end - i, colourParity, X + i - c0, G + i - c0,
                                              Y + i - c0);
                }
                writeRun<Out, Mirror>(dst, tx0 + c0, end - c0, wt, redRow ? X : Y, G, redRow ? Y : X, tab);
            }
            DecodedRow* oldest = rows[0];
            for (int j = 0; j + 1 < span; ++j)
                rows[j] = rows[j + 1];
            rows[span - 1] = oldest;
        }
    }
}
#endif

template <bool HQ, class Out, bool Mirror>
const char* bayer8(const tImageDescriptor& s, tImageDescriptor& t)
{
    // The 4-channel 8-to-8 table only with its bit; any other modifier, and a table that is
    // missing or shorter than the three channels read, gives the identity.
    if ((s.modifier & kip::LUT_CORRECTION_4CHANNEL_8_TO_8) && s.lut && s.lutSize >= 768)
        demosaic<Src8, HQ, Out, Mirror>(s, t, TabLut8{s.lut});
    else
        demosaic<Src8, HQ, Out, Mirror>(s, t, TabIdentity8{});
    return nullptr;
}

template <bool HQ, class Out, bool Mirror>
const char* bayer10(const tImageDescriptor& s, tImageDescriptor& t)
{
    // 10-bit samples have no identity table: without the three channels of the 10-to-16 table
    // (1024 words each) the source is refused and nothing is written.
    if (!s.lut || s.lutSize < 3 * 2048)
        return "convertImage missing lut";
#if defined(__SSE2__)
    demosaic10<HQ, Out, Mirror>(s, t, TabLut16{s.lut});
#else
    demosaic<Src10, HQ, Out, Mirror>(s, t, TabLut16{s.lut});
#endif
    return nullptr;
}

template <bool HQ, bool TenBit, bool Mirror>
Kernel pick(uint32_t targetColorFormat)
{
    if constexpr (TenBit) {
        switch (targetColorFormat) {
        case kip::ARGB_4X8_DWORD: return &bayer10<HQ, OutArgb, Mirror>;
        case kip::RGB_565_WORD: return &bayer10<HQ, Out565, Mirror>;
        case kip::BGR_3X8_BYTE: return &bayer10<HQ, OutBgr, Mirror>;
        case kip::YUYV_4X8_BYTE: return &bayer10<HQ, OutYuyv, Mirror>;
        case kip::GRAY_8_BYTE: return &bayer10<HQ, OutGray8, Mirror>;
        case kip::GRAY_16_WORD: return &bayer10<HQ, OutGray16, Mirror>;
        case kip::BGR_3X16_WORD: return &bayer10<HQ, OutBgr16, Mirror>;
        default: return nullptr;
        }
    } else {
        switch (targetColorFormat) {
        case kip::ARGB_4X8_DWORD: return &bayer8<HQ, OutArgb, Mirror>;
        case kip::RGB_565_WORD: return &bayer8<HQ, Out565, Mirror>;
        case kip::BGR_3X8_BYTE: return &bayer8<HQ, OutBgr, Mirror>;
        case kip::YUYV_4X8_BYTE: return &bayer8<HQ, OutYuyv, Mirror>;
        case kip::GRAY_8_BYTE: return &bayer8<HQ, OutGray8, Mirror>;
        default: return nullptr;
        }
    }
}

template <bool HQ, bool TenBit>
Kernel pickDirection(uint32_t targetColorFormat, bool mirrored)
{
    return mirrored ? pick<HQ, TenBit, true>(targetColorFormat) : pick<HQ, TenBit, false>(targetColorFormat);
}

} // namespace

Bayer8RowKernel bayer8RowKernel(bool highQuality, uint32_t targetColorFormat, bool mirrored)
{
    if (highQuality)
        return mirrored ? pickRow<true, true>(targetColorFormat) : pickRow<true, false>(targetColorFormat);
    return mirrored ? pickRow<false, true>(targetColorFormat) : pickRow<false, false>(targetColorFormat);
}

Kernel bayerKernel(bool highQuality, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored)
{
    const bool eightBit = (sourceColorFormat & kip::BAYER_8_FORMATS) && !(sourceColorFormat & (sourceColorFormat - 1));
    const bool tenBit = (sourceColorFormat & kip::BAYER_10_FORMATS) && !(sourceColorFormat & (sourceColorFormat - 1));
    if (eightBit)
        return highQuality ? pickDirection<true, false>(targetColorFormat, mirrored)
                           : pickDirection<false, false>(targetColorFormat, mirrored);
    if (tenBit)
        return highQuality ? pickDirection<true, true>(targetColorFormat, mirrored)
                           : pickDirection<false, true>(targetColorFormat, mirrored);
    return nullptr;
}

} // namespace KipImageConverterFunctions
