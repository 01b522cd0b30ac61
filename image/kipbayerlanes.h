#pragma once
// The 8-bit and 10-bit interpolations (5x5 gradient-corrected and 3x3 bilinear) on 16-bit lanes,
// written once for two register widths:
// Lanes128 (SSE2, every x86-64 build) and Lanes256 (AVX2, only where the translation unit is
// compiled for it, see kipbayerkernelsavx2.cpp). Every operation works within 128-bit halves, so a
// 256-bit step is two 128-bit steps side by side and both give the same bytes.
//
// Everything here has internal linkage: a translation unit built for AVX2 gets its own copies,
// which the linker never offers to code that must run without AVX2.

#if defined(__SSE2__)

#include <cstdint>
#include <immintrin.h>

namespace KipImageConverterFunctions {

// One decoded 10-bit source row of a strip: even[j] and odd[j] are the samples at columns
// first + 2j and first + 2j + 1 of the strip's first column.
struct SplitRow
{
    const int16_t* even;
    const int16_t* odd;
};

namespace {

#define ZEL_LANES_INLINE [[gnu::always_inline]] inline

struct Lanes128
{
    using R = __m128i;
    static constexpr int kBytes = 16;
    ZEL_LANES_INLINE static R load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    ZEL_LANES_INLINE static void store(void* p, R v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    ZEL_LANES_INLINE static R set16(int16_t v) { return _mm_set1_epi16(v); }
    ZEL_LANES_INLINE static R add(R a, R b) { return _mm_add_epi16(a, b); }
    ZEL_LANES_INLINE static R sub(R a, R b) { return _mm_sub_epi16(a, b); }
    ZEL_LANES_INLINE static R band(R a, R b) { return _mm_and_si128(a, b); }
    template <int N>
    ZEL_LANES_INLINE static R shl(R a) { return _mm_slli_epi16(a, N); }
    template <int N>
    ZEL_LANES_INLINE static R shr(R a) { return _mm_srli_epi16(a, N); }
    template <int N>
    ZEL_LANES_INLINE static R sar(R a) { return _mm_srai_epi16(a, N); }
    // Per 128-bit half: a's and b's words clamped to bytes, then byte i of a beside byte i of b.
    ZEL_LANES_INLINE static R packInterleave(R a, R b)
    {
        const R packed = _mm_packus_epi16(a, b);
        return _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8));
    }
    // Signed words clamped to 0 .. top.
    ZEL_LANES_INLINE static R clamp(R v, R top) { return _mm_min_epi16(_mm_max_epi16(v, _mm_setzero_si128()), top); }
    // Word i of a beside word i of b, in order, at p (2 kBytes bytes).
    ZEL_LANES_INLINE static void storeInterleaved(void* p, R a, R b)
    {
        store(p, _mm_unpacklo_epi16(a, b));
        store(static_cast<char*>(p) + kBytes, _mm_unpackhi_epi16(a, b));
    }
};

#if defined(__AVX2__)
struct Lanes256
{
    using R = __m256i;
    static constexpr int kBytes = 32;
    ZEL_LANES_INLINE static R load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    ZEL_LANES_INLINE static void store(void* p, R v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    ZEL_LANES_INLINE static R set16(int16_t v) { return _mm256_set1_epi16(v); }
    ZEL_LANES_INLINE static R add(R a, R b) { return _mm256_add_epi16(a, b); }
    ZEL_LANES_INLINE static R sub(R a, R b) { return _mm256_sub_epi16(a, b); }
    ZEL_LANES_INLINE static R band(R a, R b) { return _mm256_and_si256(a, b); }
    template <int N>
    ZEL_LANES_INLINE static R shl(R a) { return _mm256_slli_epi16(a, N); }
    template <int N>
    ZEL_LANES_INLINE static R shr(R a) { return _mm256_srli_epi16(a, N); }
    template <int N>
    ZEL_LANES_INLINE static R sar(R a) { return _mm256_srai_epi16(a, N); }
    ZEL_LANES_INLINE static R packInterleave(R a, R b)
    {
        const R packed = _mm256_packus_epi16(a, b);
        return _mm256_unpacklo_epi8(packed, _mm256_srli_si256(packed, 8));
    }
    ZEL_LANES_INLINE static R clamp(R v, R top)
    {
        return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), top);
    }
    // The unpacks work per 128-bit half: lo holds pairs 0-3 and 8-11, hi 4-7 and 12-15.
    ZEL_LANES_INLINE static void storeInterleaved(void* p, R a, R b)
    {
        const R lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        store(p, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(static_cast<char*>(p) + kBytes, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
};
#endif

// The 5x5 neighbourhood of a set of centres, one sample per 16-bit lane.
template <class L>
struct Hood
{
    typename L::R c, n, s, w, e, nw, ne, sw, se, nn, ss, ww, ee;
};

// Red or blue centre: X = C, G = (4C + 2(N+S+W+E) - F) >> 3, Y = (12C + 4D - 3F) >> 4, with
// F = NN+SS+WW+EE and D the four diagonals. All sums fit in int16 for 10-bit samples (largest
// magnitude 28644).
template <class L>
ZEL_LANES_INLINE void colourCentre(const Hood<L>& h, typename L::R& x, typename L::R& g, typename L::R& y)
{
    const auto f = L::add(L::add(h.nn, h.ss), L::add(h.ww, h.ee));
    const auto d = L::add(L::add(h.nw, h.ne), L::add(h.sw, h.se));
    const auto cross = L::add(L::add(h.n, h.s), L::add(h.w, h.e));
    x = h.c;
    g = L::template sar<3>(L::sub(L::add(L::template shl<2>(h.c), L::template shl<1>(cross)), f));
    const auto c12 = L::add(L::template shl<3>(h.c), L::template shl<2>(h.c));
    const auto f3 = L::add(L::template shl<1>(f), f);
    y = L::template sar<4>(L::sub(L::add(c12, L::template shl<2>(d)), f3));
}

// Green centre: X = (8(W+E) - 2(WW+EE) + (NN+SS) + 10C - 2D) >> 4, G = C,
// Y = (8(N+S) - 2(NN+SS) + (WW+EE) + 10C - 2D) >> 4.
template <class L>
ZEL_LANES_INLINE void greenCentre(const Hood<L>& h, typename L::R& x, typename L::R& g, typename L::R& y)
{
    const auto d = L::add(L::add(h.nw, h.ne), L::add(h.sw, h.se));
    const auto nnss = L::add(h.nn, h.ss), wwee = L::add(h.ww, h.ee);
    const auto common = L::sub(L::add(L::template shl<3>(h.c), L::template shl<1>(h.c)), L::template shl<1>(d));
    const auto we = L::add(h.w, h.e), ns = L::add(h.n, h.s);
    x = L::template sar<4>(L::add(L::add(L::sub(L::template shl<3>(we), L::template shl<1>(wwee)), nnss), common));
    g = h.c;
    y = L::template sar<4>(L::add(L::add(L::sub(L::template shl<3>(ns), L::template shl<1>(nnss)), wwee), common));
}

// Bilinear on a neighbourhood (the fields nn, ss, ww, ee are not used).
template <class L>
ZEL_LANES_INLINE void bilinearColourCentre(const Hood<L>& h, typename L::R& x, typename L::R& g, typename L::R& y)
{
    x = h.c;
    g = L::template shr<2>(L::add(L::add(h.n, h.s), L::add(h.w, h.e)));
    y = L::template shr<2>(L::add(L::add(h.nw, h.ne), L::add(h.sw, h.se)));
}

template <class L>
ZEL_LANES_INLINE void bilinearGreenCentre(const Hood<L>& h, typename L::R& x, typename L::R& g, typename L::R& y)
{
    x = L::template shr<1>(L::add(h.w, h.e));
    g = h.c;
    y = L::template shr<1>(L::add(h.n, h.s));
}

// One step's two sets of centres, the first and the second each through the formula of its own
// colour (gradient-corrected or bilinear): x[0], g[0], y[0] of the first, x[1], g[1], y[1] of the second.
template <class L>
struct CentrePair
{
    typename L::R x[2], g[2], y[2];
};

template <class L, bool FirstIsColour, bool Gradient>
ZEL_LANES_INLINE CentrePair<L> centrePair(const Hood<L>& first, const Hood<L>& second)
{
    constexpr int colour = FirstIsColour ? 0 : 1, green = 1 - colour;
    const Hood<L>& colourHood = FirstIsColour ? first : second;
    const Hood<L>& greenHood = FirstIsColour ? second : first;
    CentrePair<L> p;
    if constexpr (Gradient) {
        colourCentre<L>(colourHood, p.x[colour], p.g[colour], p.y[colour]);
        greenCentre<L>(greenHood, p.x[green], p.g[green], p.y[green]);
    } else {
        bilinearColourCentre<L>(colourHood, p.x[colour], p.g[colour], p.y[colour]);
        bilinearGreenCentre<L>(greenHood, p.x[green], p.g[green], p.y[green]);
    }
    return p;
}

// An 8-bit step's centres, clamped to bytes and back in column order, into the three planes.
template <class L>
ZEL_LANES_INLINE void storeBytes(const CentrePair<L>& p, uint8_t* X, uint8_t* G, uint8_t* Y)
{
    L::store(X, L::packInterleave(p.x[0], p.x[1]));
    L::store(G, L::packInterleave(p.g[0], p.g[1]));
    L::store(Y, L::packInterleave(p.y[0], p.y[1]));
}

// High quality, 8-bit: L::kBytes centres x, x+1, .. per step. Each row load is split into its
// even and odd columns as 16-bit lanes, so the centres at x + 2i ("first") and x + 2i + 1
// ("second") each get only the formula of their own colour; the results are clamped to 0..255
// and interleave back into bytes. FirstIsColour: the first centres are red or blue samples.
// rows[0 .. 4] are the source rows centre-2 .. centre+2, readable over columns x-2 .. x+kBytes+1.
template <class L, bool FirstIsColour>
ZEL_LANES_INLINE void gradient8(const uint8_t* const* rows, int x, uint8_t* X, uint8_t* G, uint8_t* Y)
{
    using R = typename L::R;
    const R low = L::set16(0x00FF);
    const auto even = [&](R v) { return L::band(v, low); };
    const auto odd = [](R v) { return L::template shr<8>(v); };
    // centre row: l0 columns x-2.., l1 x.., l2 x+2..; rows +-1: a x-1.., b x+1..; rows +-2: x..
    const R l0 = L::load(rows[2] + x - 2), l1 = L::load(rows[2] + x), l2 = L::load(rows[2] + x + 2);
    const R na = L::load(rows[1] + x - 1), nb = L::load(rows[1] + x + 1);
    const R sa = L::load(rows[3] + x - 1), sb = L::load(rows[3] + x + 1);
    const R nn = L::load(rows[0] + x), ss = L::load(rows[4] + x);
    const R l0o = odd(l0), l1e = even(l1), l1o = odd(l1), l2e = even(l2);
    const R nao = odd(na), nbe = even(nb), sao = odd(sa), sbe = even(sb);
    const Hood<L> first{l1e, nao, sao, l0o, l1o, even(na), nbe, even(sa), sbe, even(nn), even(ss), even(l0), l2e};
    const Hood<L> second{l1o, nbe, sbe, l1e, l2e, nao, odd(nb), sao, odd(sb), odd(nn), odd(ss), l0o, odd(l2)};
    const CentrePair<L> p = centrePair<L, FirstIsColour, true>(first, second);
    storeBytes<L>(p, X, G, Y);
}

// Bilinear, 8-bit: L::kBytes centres x, x+1, .. per step, split into first and second centres as
// in gradient8. rows[0 .. 2] are the source rows centre-1 .. centre+1, readable over columns
// x-1 .. x+kBytes. Every result is an average of samples, so none needs a clamp.
template <class L, bool FirstIsColour>
ZEL_LANES_INLINE void bilinear8(const uint8_t* const* rows, int x, uint8_t* X, uint8_t* G, uint8_t* Y)
{
    using R = typename L::R;
    const R low = L::set16(0x00FF);
    const auto even = [&](R v) { return L::band(v, low); };
    const auto odd = [](R v) { return L::template shr<8>(v); };
    // a: columns x-1 .., b: x+1 ..; per lane i: even(a) x-1+2i, odd(a) x+2i, even(b) x+1+2i,
    // odd(b) x+2+2i
    const R ua = L::load(rows[0] + x - 1), ub = L::load(rows[0] + x + 1);
    const R ma = L::load(rows[1] + x - 1), mb = L::load(rows[1] + x + 1);
    const R da = L::load(rows[2] + x - 1), db = L::load(rows[2] + x + 1);
    const R mao = odd(ma), mbe = even(mb), uao = odd(ua), ube = even(ub), dao = odd(da), dbe = even(db);
    const R z = L::set16(0);
    const Hood<L> first{mao, uao, dao, even(ma), mbe, even(ua), ube, even(da), dbe, z, z, z, z};
    const Hood<L> second{mbe, ube, dbe, mao, odd(mb), uao, odd(ub), dao, odd(db), z, z, z, z};
    const CentrePair<L> p = centrePair<L, FirstIsColour, false>(first, second);
    storeBytes<L>(p, X, G, Y);
}

// 10-bit: L::kBytes centres i0 .. of a strip per step (m0 = i0 / 2), from the decoded rows
// r[0 .. 2k] (k = 1 bilinear, 2 high quality): the centres at even i ("first") and at odd i
// ("second") each get their own formula; the results are clamped to 0 .. 1023 and interleaved back
// into column order. Reads indexes m0 .. m0 + kBytes / 2 + 1 of each row.
template <class L, bool HQ, bool FirstIsColour>
ZEL_LANES_INLINE void tenBit(const SplitRow* r, int m0, uint16_t* X, uint16_t* G, uint16_t* Y)
{
    using R = typename L::R;
    const auto e = [&](int row, int at) { return L::load(r[row].even + m0 + at); };
    const auto o = [&](int row, int at) { return L::load(r[row].odd + m0 + at); };
    CentrePair<L> p;
    if constexpr (HQ) {
        // centre column of the first centres: even index m + 1; of the second: odd index m + 1
        const Hood<L> first{e(2, 1), e(1, 1), e(3, 1), o(2, 0), o(2, 1), o(1, 0), o(1, 1),
                            o(3, 0), o(3, 1), e(0, 1), e(4, 1), e(2, 0), e(2, 2)};
        const Hood<L> second{o(2, 1), o(1, 1), o(3, 1), e(2, 1), e(2, 2), e(1, 1), e(1, 2),
                             e(3, 1), e(3, 2), o(0, 1), o(4, 1), o(2, 0), o(2, 2)};
        p = centrePair<L, FirstIsColour, true>(first, second);
        // a centre's own sample needs no clamp: the colour centre's x, the green centre's g
        constexpr int colour = FirstIsColour ? 0 : 1;
        const R top = L::set16(1023);
        p.g[colour] = L::clamp(p.g[colour], top), p.x[1 - colour] = L::clamp(p.x[1 - colour], top);
        p.y[0] = L::clamp(p.y[0], top), p.y[1] = L::clamp(p.y[1], top);
    } else {
        // centre column of the first centres: odd index m; of the second: even index m + 1
        const R z = L::set16(0);
        const Hood<L> first{o(1, 0), o(0, 0), o(2, 0), e(1, 0), e(1, 1), e(0, 0), e(0, 1), e(2, 0), e(2, 1), z, z, z, z};
        const Hood<L> second{e(1, 1), e(0, 1), e(2, 1), o(1, 0), o(1, 1), o(0, 0), o(0, 1), o(2, 0), o(2, 1), z, z, z, z};
        p = centrePair<L, FirstIsColour, false>(first, second);
    }
    L::storeInterleaved(X, p.x[0], p.x[1]);
    L::storeInterleaved(G, p.g[0], p.g[1]);
    L::storeInterleaved(Y, p.y[0], p.y[1]);
}

#undef ZEL_LANES_INLINE

} // namespace

// Centres x0 .. x0+n-1 of an 8-bit row, gradient-corrected (highQuality) or bilinear, in steps of
// 32 on AVX2 (the caller checks the processor); returns how many it computed (all, all but the
// last, or none when n < 32), the rest is the caller's. firstIsColour: the centre at x0 is a red
// or blue sample.
int interpolate8RunAvx2(const uint8_t* const* rows, int x0, int n, bool highQuality, bool firstIsColour,
                        uint8_t* X, uint8_t* G, uint8_t* Y);

// Centres i0 .. end-1 of a 10-bit strip row (i0 even) in steps of 32 on AVX2 (the caller checks
// the processor), from the decoded rows r[0 .. 2k]; centre i goes to X[i - i0] etc. When end >= 32
// the rest is one more step that may start up to 31 centres before i0, into the 32 elements that
// X, G and Y must have before them. Returns how many centres from i0 on it computed (all, all but
// the last, or a multiple of 32 when end < 32), the rest is the caller's. firstIsColour: the
// centres at even i are red or blue samples.
int tenBitRunAvx2(const SplitRow* r, int i0, int end, bool highQuality, bool firstIsColour, uint16_t* X,
                  uint16_t* G, uint16_t* Y);

// Samples 0 .. count-1 of a packed 10-bit row (byte 0 bits 9..2, byte 1 bits 1..0) split into
// even[j] = sample 2j and odd[j] = sample 2j + 1, 32 samples per step on AVX2 (the caller checks
// the processor); returns how many it decoded (a multiple of 32), the rest is the caller's.
int decodeTenBitAvx2(const uint8_t* row, int count, int16_t* even, int16_t* odd);

// ARGB target pixels from three 8-bit planes, 32 per step on AVX2 (the caller checks the
// processor): pixel tx of the run goes to target position tx0 + tx, or wt - 1 - (tx0 + tx) when
// mirrored. A run of at least 32 pixels is written whole (its end in one step that overlaps the
// steps before); returns how many pixels were written (n, or 0 when n < 32).
int argbRunAvx2(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B,
                bool mirrored);
// The same for BGR targets.
int bgrRunAvx2(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B,
               bool mirrored);

} // namespace KipImageConverterFunctions

#endif
