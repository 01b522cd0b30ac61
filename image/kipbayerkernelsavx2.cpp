// The 8-bit gradient-corrected interpolation and the ARGB writer of 8-bit planes on 256-bit
// registers. On x86-64 this file alone is compiled for AVX2 (image/CMakeLists.txt);
// kipbayerkernels.cpp calls it only when the processor has AVX2. It includes nothing but intrinsics and the lane templates, so no inline function of
// the standard library is ever emitted here with AVX2 instructions.

#include "image/kipbayerlanes.h"

#if defined(__SSE2__)

namespace KipImageConverterFunctions {

int gradient8RunAvx2(const uint8_t* const* rows, int x0, int n, bool firstIsColour, uint8_t* X, uint8_t* G,
                     uint8_t* Y)
{
    int i = 0;
#if defined(__AVX2__)
    // Steps advance by 32 columns: the colour of the first centre stays the same along the row.
    // The run's rest, when it has at least 32 centres, in one step that ends at its last or
    // second-last centre and overlaps the steps before: those centres get the same values again.
    const auto step = [&](int at) {
        if (firstIsColour)
            gradient8<Lanes256, true>(rows, x0 + at, X + at, G + at, Y + at);
        else
            gradient8<Lanes256, false>(rows, x0 + at, X + at, G + at, Y + at);
    };
    for (; i + 32 <= n; i += 32)
        step(i);
    if (i < n && n >= 32) {
        const int last = (n - 32) & ~1; // even, so its first centre has the colour of x0
        step(last);
        i = last + 32;
    }
#else
    (void)rows, (void)x0, (void)n, (void)firstIsColour, (void)X, (void)G, (void)Y;
#endif
    return i;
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

template <bool Mirror>
int argbRun(uint8_t* row, int tx0, int n, int wt, const uint8_t* R, const uint8_t* G, const uint8_t* B)
{
    if (n < 32)
        return 0;
    const auto step = [&](int i) {
        const long x = Mirror ? long(wt) - 32 - (tx0 + i) : long(tx0) + i;
        argb32<Mirror>(row + 4 * x, R + i, G + i, B + i);
    };
    int i = 0;
    for (; i + 32 <= n; i += 32)
        step(i);
    if (i < n)
        step(n - 32);
    return n;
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

} // namespace KipImageConverterFunctions

#endif
