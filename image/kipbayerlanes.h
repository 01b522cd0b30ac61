#pragma once
// The 5x5 gradient-corrected interpolation on 16-bit lanes, written once for two register widths:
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
    R x1, g1, y1, x2, g2, y2;
    if constexpr (FirstIsColour) {
        colourCentre<L>(first, x1, g1, y1);
        greenCentre<L>(second, x2, g2, y2);
    } else {
        greenCentre<L>(first, x1, g1, y1);
        colourCentre<L>(second, x2, g2, y2);
    }
    L::store(X, L::packInterleave(x1, x2));
    L::store(G, L::packInterleave(g1, g2));
    L::store(Y, L::packInterleave(y1, y2));
}

#undef ZEL_LANES_INLINE

} // namespace

// Centres x0 .. x0+n-1 of an 8-bit gradient-corrected row in steps of 32 on AVX2 (the caller
// checks the processor); returns how many it computed (all, all but the last, or none when n < 32),
// the rest is the caller's. firstIsColour: the centre at x0 is a red or blue sample.
int gradient8RunAvx2(const uint8_t* const* rows, int x0, int n, bool firstIsColour, uint8_t* X, uint8_t* G,
                     uint8_t* Y);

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
