// The 8-bit interpolations (gradient-corrected and bilinear), the 10-bit interpolation of decoded
// rows and the ARGB and BGR writers of 8-bit planes on 256-bit registers. On x86-64 this file alone is compiled
// for AVX2 (image/CMakeLists.txt); kipbayerkernels.cpp calls it only when the processor has AVX2.
// It includes nothing but intrinsics and the lane templates, so no inline function of the standard
// library is ever emitted here with AVX2 instructions.

#include "image/kipbayerlanes.h"

#if defined(__SSE2__)

namespace KipImageConverterFunctions {

#if defined(__AVX2__)
namespace {

template <bool HQ, bool FirstIsColour>
inline void interpolate8Step(const uint8_t* const* rows, int x, uint8_t* X, uint8_t* G, uint8_t* Y)
{
    if constexpr (HQ)
        gradient8<Lanes256, FirstIsColour>(rows, x, X, G, Y);
    else
        bilinear8<Lanes256, FirstIsColour>(rows, x, X, G, Y);
}

// Steps advance by 32 columns: the colour of the first centre stays the same along the row.
// The run's rest, when it has at least 32 centres, in one step that ends at its last or
// second-last centre and overlaps the steps before: those centres get the same values again.
template <bool HQ, bool FirstIsColour>
int interpolate8Steps(const uint8_t* const* rows, int x0, int n, uint8_t* X, uint8_t* G, uint8_t* Y)
{
    int i = 0;
    for (; i + 32 <= n; i += 32)
        interpolate8Step<HQ, FirstIsColour>(rows, x0 + i, X + i, G + i, Y + i);
    if (i < n && n >= 32) {
        const int last = (n - 32) & ~1; // even, so its first centre has the colour of x0
        interpolate8Step<HQ, FirstIsColour>(rows, x0 + last, X + last, G + last, Y + last);
        i = last + 32;
    }
    return i;
}

} // namespace
#endif

int interpolate8RunAvx2(const uint8_t* const* rows, int x0, int n, bool highQuality, bool firstIsColour,
                        uint8_t* X, uint8_t* G, uint8_t* Y)
{
#if defined(__AVX2__)
    if (highQuality)
        return firstIsColour ? interpolate8Steps<true, true>(rows, x0, n, X, G, Y)
                             : interpolate8Steps<true, false>(rows, x0, n, X, G, Y);
    return firstIsColour ? interpolate8Steps<false, true>(rows, x0, n, X, G, Y)
                         : interpolate8Steps<false, false>(rows, x0, n, X, G, Y);
#else
    (void)rows, (void)x0, (void)n, (void)highQuality, (void)firstIsColour, (void)X, (void)G, (void)Y;
    return 0;
#endif
}

#if defined(__AVX2__)
namespace {

template <bool HQ, bool FirstIsColour>
int tenBitSteps(const SplitRow* r, int i0, int end, uint16_t* X, uint16_t* G, uint16_t* Y)
{
    const auto step = [&](int i) {
        tenBit<Lanes256, HQ, FirstIsColour>(r, i / 2, X + (i - i0), G + (i - i0), Y + (i - i0));
    };
    int i = i0;
    for (; i + 32 <= end; i += 32)
        step(i);
    // The rest in one step that ends at the last or second-last centre (an even start keeps the
    // colours) and may begin before i0: the centres before it land in the 32 elements before X.
    const int last = (end - 32) & ~1;
    if (i < end && last >= 0) {
        step(last);
        i = last + 32;
    }
    return i - i0;
}

} // namespace
#endif

int decodeTenBitAvx2(const uint8_t* row, int count, int16_t* even, int16_t* odd)
{
    int i = 0;
#if defined(__AVX2__)
    const __m256i lowByte = _mm256_set1_epi16(0x00FF), three = _mm256_set1_epi16(3), low16 = _mm256_set1_epi32(0xFFFF);
    const auto decode = [&](const uint8_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(v, lowByte), 2),
                               _mm256_and_si256(_mm256_srli_epi16(v, 8), three));
    };
    for (; i + 32 <= count; i += 32) {
        // each 32-bit lane holds an (even, odd) pair of samples, both below 1024; the packs work
        // per 128-bit half, so their 64-bit quarters come out in the order 0, 2, 1, 3
        const __m256i a = decode(row + 2 * i), b = decode(row + 2 * i + 32);
        const __m256i e = _mm256_packs_epi32(_mm256_and_si256(a, low16), _mm256_and_si256(b, low16));
        const __m256i o = _mm256_packs_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(even + i / 2), _mm256_permute4x64_epi64(e, 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd + i / 2), _mm256_permute4x64_epi64(o, 0xD8));
    }
#else
    (void)row, (void)count, (void)even, (void)odd;
#endif
    return i;
}

int tenBitRunAvx2(const SplitRow* r, int i0, int end, bool highQuality, bool firstIsColour, uint16_t* X,
                  uint16_t* G, uint16_t* Y)
{
#if defined(__AVX2__)
    if (highQuality)
        return firstIsColour ? tenBitSteps<true, true>(r, i0, end, X, G, Y) : tenBitSteps<true, false>(r, i0, end, X, G, Y);
    return firstIsColour ? tenBitSteps<false, true>(r, i0, end, X, G, Y) : tenBitSteps<false, false>(r, i0, end, X, G, Y);
#else
    (void)r, (void)i0, (void)end, (void)highQuality, (void)firstIsColour, (void)X, (void)G, (void)Y;
    return 0;
#endif
}

#if defined(__AVX2__)
namespace {

// 32 ARGB pixels from 32 bytes of each plane, at d (128 bytes); in reverse order if Mirror.
template <bool Mirror>
inline void argb32(uint8_t* d, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(B));
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(G));
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(R));
    const __m256i alpha = _mm256_set1_epi8(-1);
    // the unpacks work per 128-bit half: bgLo holds pixels 0-7 and 16-23, bgHi 8-15 and 24-31
    const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
    const __m256i raLo = _mm256_unpacklo_epi8(r, alpha), raHi = _mm256_unpackhi_epi8(r, alpha);
    const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo); // pixels 0-3, 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(bgLo, raLo); // 4-7, 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi); // 8-11, 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bgHi, raHi); // 12-15, 28-31
    __m256i out[4] = {_mm256_permute2x128_si256(p0, p1, 0x20), _mm256_permute2x128_si256(p2, p3, 0x20),
                      _mm256_permute2x128_si256(p0, p1, 0x31), _mm256_permute2x128_si256(p2, p3, 0x31)};
    __m256i* to = reinterpret_cast<__m256i*>(d);
    if constexpr (Mirror) {
        const __m256i reverse = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        for (int q = 0; q < 4; ++q)
            _mm256_storeu_si256(to + q, _mm256_permutevar8x32_epi32(out[3 - q], reverse));
    } else {
        for (int q = 0; q < 4; ++q)
            _mm256_storeu_si256(to + q, out[q]);
    }
}

// Byte shuffles that build the 96 bytes of 32 BGR pixels as three 32-byte registers q from a
// plane's 32 bytes. A shuffle stays within 128-bit halves, so each half of register q reads the
// plane's half that holds its pixels: q = 0 both halves the first 16 pixels, q = 1 the plane as
// loaded, q = 2 both halves the last 16; mirrored (pixel p from plane pixel 31 - p) the other way
// round, with the plane's halves exchanged for q = 1.
struct Bgr32Mask
{
    alignas(32) int8_t m[3][3][32]; // [output register][channel][byte]
    constexpr explicit Bgr32Mask(bool mirrored) : m{}
    {
        for (int q = 0; q < 3; ++q)
            for (int c = 0; c < 3; ++c)
                for (int j = 0; j < 32; ++j) {
                    const int byte = 32 * q + j, pixel = byte / 3, from = mirrored ? 31 - pixel : pixel;
                    m[q][c][j] = int8_t(byte % 3 == c ? (from & 15) : 0x80);
                }
    }
};

// 32 BGR pixels from 32 bytes of each plane, at d (96 bytes); in reverse order if Mirror.
template <bool Mirror>
inline void bgr32(uint8_t* d, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    static constexpr Bgr32Mask mask(Mirror);
    const uint8_t* planes[3] = {B, G, R};
    __m256i low[3], high[3], both[3];
    for (int c = 0; c < 3; ++c) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c]));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[c] + 16));
        low[c] = _mm256_broadcastsi128_si256(lo);
        high[c] = _mm256_broadcastsi128_si256(hi);
        both[c] = Mirror ? _mm256_inserti128_si256(_mm256_castsi128_si256(hi), lo, 1)
                         : _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    const __m256i* from[3] = {Mirror ? high : low, both, Mirror ? low : high};
    __m256i* to = reinterpret_cast<__m256i*>(d);
    for (int q = 0; q < 3; ++q) {
        const auto m = [&](int c) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask.m[q][c])); };
        _mm256_storeu_si256(to + q, _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(from[q][0], m(0)),
                                                                    _mm256_shuffle_epi8(from[q][1], m(1))),
                                                    _mm256_shuffle_epi8(from[q][2], m(2))));
    }
}

// Pixels 0 .. n-1 of a run by steps of 32 pixels of Bpp bytes, the end in one overlapping step;
// nothing when n < 32.
template <bool Mirror, int Bpp, class Step>
inline int run32(uint8_t* row, int tx0, int n, int wt, Step step)
{
    if (n < 32)
        return 0;
    const auto at = [&](int i) {
        const long x = Mirror ? long(wt) - 32 - (tx0 + i) : long(tx0) + i;
        step(row + Bpp * x, i);
    };
    int i = 0;
    for (; i + 32 <= n; i += 32)
        at(i);
    if (i < n)
        at(n - 32);
    return n;
}

template <bool Mirror>
int argbRun(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    return run32<Mirror, 4>(row, tx0, n, wt, [&](uint8_t* d, int i) { argb32<Mirror>(d, R + i, G + i, B + i); });
}

template <bool Mirror>
int bgrRun(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    return run32<Mirror, 3>(row, tx0, n, wt, [&](uint8_t* d, int i) { bgr32<Mirror>(d, R + i, G + i, B + i); });
}

} // namespace
#endif

int argbRunAvx2(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B,
                bool mirrored)
{
#if defined(__AVX2__)
    return mirrored ? argbRun<true>(row, tx0, n, wt, R, G, B) : argbRun<false>(row, tx0, n, wt, R, G, B);
#else
    (void)row, (void)tx0, (void)n, (void)wt, (void)R, (void)G, (void)B, (void)mirrored;
    return 0;
#endif
}

int bgrRunAvx2(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B,
               bool mirrored)
{
#if defined(__AVX2__)
    return mirrored ? bgrRun<true>(row, tx0, n, wt, R, G, B) : bgrRun<false>(row, tx0, n, wt, R, G, B);
#else
    (void)row, (void)tx0, (void)n, (void)wt, (void)R, (void)G, (void)B, (void)mirrored;
    return 0;
#endif
}

} // namespace KipImageConverterFunctions

#endif
