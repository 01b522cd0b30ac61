#pragma once
// Vector path (AVX2): 32 pixels per step as four registers of eight B, G, R, X dwords in
// pixel order (register k holds pixels 8k .. 8k + 7, its low lane the first four). Readers are
// objects (a table source builds its table once per call) and are told the source column of
// the step; writers store exactly 32 target pixels. Results equal the scalar encoders bit for
// bit.
//
// Part of the translation unit of kipcolorspacekernels.cpp, which includes it once, after the
// scalar readers and writers and the SSE4.1 path whose types and helpers it builds on.

#include "image/kipvectortarget.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace KipImageConverterFunctions {
namespace {

KIP_VECTOR_TARGET_BEGIN("avx2")

using V8 = __m256i;

inline V8 load256(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline void store256(uint8_t* d, V8 v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
}

// Two unaligned 16-byte loads as the low and the high lane.
inline V8 loadLanes(const uint8_t* lo, const uint8_t* hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(lo)), loadu(hi), 1);
}

// The same byte shuffle in both lanes.
inline V8 laneShuffle(V8 v, __m128i mask)
{
    return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(mask));
}

inline V8 reversed8(V8 v)
{
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Readers: load32(p, x, v) decodes the 32 pixels at p (source column x on) into v[0..3],
// reading no byte outside them.

struct Avx2Argb
{
    static constexpr int bpp = 4;
    explicit Avx2Argb(const tImageDescriptor&) {}
    void row(int) {}
    void load32(const uint8_t* p, int, V8* v) const
    {
        for (int k = 0; k < 4; ++k)
            v[k] = load256(p + 32 * k);
    }
};

// Twelve bytes at p + 12 k in lane k mod 2 of register k / 2 (k = 0 .. 7), bytes 0 .. 11; the
// last twelve are loaded from p + 80 and shifted, so that no byte past p + 96 is read.
inline void loadTwelves(const uint8_t* p, V8* v)
{
    for (int k = 0; k < 3; ++k)
        v[k] = loadLanes(p + 24 * k, p + 24 * k + 12);
    v[3] = _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(p + 72)), _mm_srli_si128(loadu(p + 80), 4), 1);
}

struct Avx2Bgr
{
    static constexpr int bpp = 3;
    explicit Avx2Bgr(const tImageDescriptor&) {}
    void row(int) {}
    void load32(const uint8_t* p, int, V8* v) const
    {
        const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        loadTwelves(p, v);
        for (int k = 0; k < 4; ++k)
            v[k] = laneShuffle(v[k], spread);
    }
};

struct Avx2From565
{
    static constexpr int bpp = 2;
    explicit Avx2From565(const tImageDescriptor&) {}
    void row(int) {}
    static V8 expand(__m128i words) // eight 565 words
    {
        const V8 v = _mm256_cvtepu16_epi32(words);
        const V8 b = _mm256_and_si256(_mm256_slli_epi32(v, 3), _mm256_set1_epi32(0xF8));
        const V8 g = _mm256_and_si256(_mm256_slli_epi32(v, 5), _mm256_set1_epi32(0xFC00));
        const V8 r = _mm256_and_si256(_mm256_slli_epi32(v, 8), _mm256_set1_epi32(0xF80000));
        return _mm256_or_si256(_mm256_or_si256(b, g), r);
    }
    void load32(const uint8_t* p, int, V8* v) const
    {
        for (int k = 0; k < 2; ++k) {
            const V8 w = load256(p + 32 * k);
            v[2 * k] = expand(_mm256_castsi256_si128(w));
            v[2 * k + 1] = expand(_mm256_extracti128_si256(w, 1));
        }
    }
};

// Palette words by index; their top byte is not used by any writer but the ARGB one, which sets
// it. Single loads inserted into the registers run about twice as fast as gathers here.
struct Avx2Indexed
{
    static constexpr int bpp = 1;
    const uint8_t* palette;
    explicit Avx2Indexed(const tImageDescriptor& s) : palette(s.lut) {}
    void row(int) {}
    int32_t entry(uint8_t index) const
    {
        int32_t e;
        std::memcpy(&e, palette + 4 * index, 4);
        return e;
    }
    __m128i four(const uint8_t* p) const
    {
        __m128i v = _mm_cvtsi32_si128(entry(p[0]));
        v = _mm_insert_epi32(v, entry(p[1]), 1);
        v = _mm_insert_epi32(v, entry(p[2]), 2);
        return _mm_insert_epi32(v, entry(p[3]), 3);
    }
    void load32(const uint8_t* p, int, V8* v) const
    {
        for (int k = 0; k < 4; ++k)
            v[k] = _mm256_set_m128i(four(p + 8 * k + 4), four(p + 8 * k));
    }
};

// Entry index of eight GRAY10 samples s = (byte0 << 2) | (byte1 & 3): the samples of sixteen
// pixels (16-bit lanes) are computed together, then widened eight at a time.
inline V8 gray10Samples(V8 words)
{
    return _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(words, 2), _mm256_set1_epi16(0x3FC)),
                           _mm256_and_si256(_mm256_srli_epi16(words, 8), _mm256_set1_epi16(3)));
}

// Entries (dwords) of the one- or four-channel 10-to-16 table, looked up with the channel of
// each column: 2048 * (y mod 2) + 1024 * (x mod 2) entries on in a four-channel table.
class Avx2Gray10Table
{
public:
    // entry(word) makes the dword stored for a table word.
    template <class Entry>
    Avx2Gray10Table(const tImageDescriptor& s, Entry entry)
        : m_oneChannel((s.modifier & kip::LUT_CORRECTION_1CHANNEL_10_TO_16) != 0)
    {
        const int n = m_oneChannel ? 1024 : 4096;
        for (int i = 0; i < n; ++i)
            m_table[i] = int32_t(entry(load16(s.lut + 2 * i)));
    }
    void row(int y)
    {
        if (m_oneChannel)
            return;
        const int base = 2048 * (y & 1);
        m_even = _mm256_add_epi32(_mm256_set1_epi32(base), _mm256_setr_epi32(0, 1024, 0, 1024, 0, 1024, 0, 1024));
        m_odd = _mm256_add_epi32(_mm256_set1_epi32(base), _mm256_setr_epi32(1024, 0, 1024, 0, 1024, 0, 1024, 0));
    }
    // The entries of the sixteen pixels at p (source column x, even or odd), eight per register.
    void lookup16(const uint8_t* p, int x, V8* v) const
    {
        const V8 s = gray10Samples(load256(p));
        const V8 offset = (x & 1) ? m_odd : m_even;
        v[0] = _mm256_i32gather_epi32(m_table, _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)), offset), 4);
        v[1] = _mm256_i32gather_epi32(m_table, _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)), offset), 4);
    }

private:
    alignas(32) int32_t m_table[4096];
    bool m_oneChannel;
    V8 m_even = _mm256_setzero_si256();
    V8 m_odd = _mm256_setzero_si256();
};

// GRAY10 as grey pixels g = w >> 8 (R = G = B = g).
struct Avx2Gray10
{
    static constexpr int bpp = 2;
    Avx2Gray10Table table;
    static uint32_t entry(uint16_t w) { return uint32_t(w >> 8) * 0x010101u; }
    explicit Avx2Gray10(const tImageDescriptor& s) : table(s, entry) {}
    void row(int y) { table.row(y); }
    void load32(const uint8_t* p, int x, V8* v) const
    {
        table.lookup16(p, x, v);
        table.lookup16(p + 32, x, v + 2);
    }
};

// Writers: store32(d, v) writes the 32 pixels v[0..3] (in target order) at d.

struct Avx2ToArgb
{
    static constexpr int bpp = 4;
    static void store32(uint8_t* d, const V8* v)
    {
        const V8 alpha = _mm256_set1_epi32(int32_t(0xFF000000u));
        for (int k = 0; k < 4; ++k)
            store256(d + 32 * k, _mm256_or_si256(v[k], alpha));
    }
};

struct Avx2KeepArgb
{
    static constexpr int bpp = 4;
    static void store32(uint8_t* d, const V8* v)
    {
        for (int k = 0; k < 4; ++k)
            store256(d + 32 * k, v[k]);
    }
};

// Bytes 0, 1, 2 of each dword, 96 bytes: each register packs its eight pixels into its dwords
// 0, 1, 2, 4, 5, 6; three permutes and blends make the three 32-byte stores.
struct Avx2ToBgr
{
    static constexpr int bpp = 3;
    static V8 perm(V8 x, V8 index) { return _mm256_permutevar8x32_epi32(x, index); }
    static void store32(uint8_t* d, const V8* v)
    {
        const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const V8 p0 = laneShuffle(v[0], pack), p1 = laneShuffle(v[1], pack);
        const V8 p2 = laneShuffle(v[2], pack), p3 = laneShuffle(v[3], pack);
        store256(d, _mm256_blend_epi32(perm(p0, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0)),
                                       perm(p1, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0));
        store256(d + 32, _mm256_blend_epi32(perm(p1, _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0)),
                                            perm(p2, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 4)), 0xF0));
        store256(d + 64, _mm256_blend_epi32(perm(p2, _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0)),
                                            perm(p3, _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6)), 0xFC));
    }
};

// ((R & 0xF8) << 8) | ((G & 0xFC) << 3) | (B >> 3) as (B' + 64 G' + 2048 R') / 8 with the masked
// channels B', G', R': one byte multiply-add gives B' + 64 G' and R', one word multiply-add the sum.
struct Avx2To565
{
    static constexpr int bpp = 2;
    static V8 words(V8 v)
    {
        const V8 m = _mm256_and_si256(v, _mm256_set1_epi32(0x00F8FCF8));
        const V8 t = _mm256_maddubs_epi16(m, _mm256_set1_epi32(0x00014001)); // bytes 1, 64, 1, 0
        return _mm256_srli_epi32(_mm256_madd_epi16(t, _mm256_set1_epi32(0x08000001)), 3); // words 1, 2048
    }
    static void store32(uint8_t* d, const V8* v)
    {
        for (int k = 0; k < 2; ++k) {
            const V8 w = _mm256_packus_epi32(words(v[2 * k]), words(v[2 * k + 1]));
            store256(d + 32 * k, _mm256_permute4x64_epi64(w, 0xD8));
        }
    }
};

// 77 R + 151 G + 28 B as (28 B - 105 G) + 77 R + 256 G: the byte multiply-add takes signed
// factors up to 127 only.
struct Avx2ToGray8
{
    static constexpr int bpp = 1;
    static V8 grey(V8 v)
    {
        const V8 t = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x004D971C)); // bytes 28, -105, 77, 0
        const V8 s = _mm256_add_epi32(_mm256_madd_epi16(t, _mm256_set1_epi16(1)), _mm256_and_si256(v, _mm256_set1_epi32(0xFF00)));
        return _mm256_srli_epi32(s, 8);
    }
    static void store32(uint8_t* d, const V8* v)
    {
        const V8 a = _mm256_packus_epi32(grey(v[0]), grey(v[1]));
        const V8 b = _mm256_packus_epi32(grey(v[2]), grey(v[3]));
        // dwords of pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31
        const V8 g = _mm256_packus_epi16(a, b);
        store256(d, _mm256_permutevar8x32_epi32(g, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
};

// Macropixels Y0 U Y1 V through planar bytes. From B, G, R, X dwords the planes hold the pixels
// in the order 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31 (bytes of the low | high lane);
// pair sums come from adjacent bytes. With the pair sums sB, sG, sR the chroma formulas halve exactly:
// (112 sB - 74 sG - 38 sR + 256) >> 9 = (56 sB - 37 sG - 19 sR + 128) >> 8, which stays within
// 16 bits, as does 66 R + 129 G + 25 B + 128 + 16 * 256 for the luma.
struct Avx2ToYuyv
{
    static constexpr int bpp = 2;
    static V8 chroma(V8 sB, V8 sG, V8 sR, int16_t fb, int16_t fg, int16_t fr)
    {
        const V8 t = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sB, _mm256_set1_epi16(fb)),
                                                       _mm256_mullo_epi16(sG, _mm256_set1_epi16(fg))),
                                      _mm256_add_epi16(_mm256_mullo_epi16(sR, _mm256_set1_epi16(fr)), _mm256_set1_epi16(128)));
        return _mm256_srai_epi16(t, 8);
    }
    // Planes of 32 pixels in some order, the same in the three; lo and hi receive, lane by lane,
    // the macropixels of the first and the second eight pixels of each lane.
    static void planes(V8 B, V8 G, V8 R, V8& lo, V8& hi)
    {
        const V8 zero = _mm256_setzero_si256();
        // luma: 25 B + 66 R from the byte pairs (B, R), plus 129 G
        const V8 wBR = _mm256_set1_epi16(0x4219); // bytes 25, 66
        const V8 yLo = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(B, R), wBR),
                             _mm256_mullo_epi16(_mm256_unpacklo_epi8(G, zero), _mm256_set1_epi16(129))),
            _mm256_set1_epi16(128 + 16 * 256));
        const V8 yHi = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(B, R), wBR),
                             _mm256_mullo_epi16(_mm256_unpackhi_epi8(G, zero), _mm256_set1_epi16(129))),
            _mm256_set1_epi16(128 + 16 * 256));
        const V8 Y = _mm256_packus_epi16(_mm256_srli_epi16(yLo, 8), _mm256_srli_epi16(yHi, 8));
        // chroma of the sixteen pairs, -112 .. 112 before the offset 128
        const V8 ones = _mm256_set1_epi8(1);
        const V8 sB = _mm256_maddubs_epi16(B, ones), sG = _mm256_maddubs_epi16(G, ones), sR = _mm256_maddubs_epi16(R, ones);
        const V8 u = chroma(sB, sG, sR, 56, -37, -19), w = chroma(sB, sG, sR, -9, -47, 56);
        const V8 uv = _mm256_xor_si256(_mm256_packs_epi16(u, w), _mm256_set1_epi8(-128));
        const V8 c8 = laneShuffle(uv, _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15)); // U V per pair
        lo = _mm256_unpacklo_epi8(Y, c8);
        hi = _mm256_unpackhi_epi8(Y, c8);
    }
    static void store32(uint8_t* d, const V8* v)
    {
        const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const V8 s0 = laneShuffle(v[0], gather), s1 = laneShuffle(v[1], gather);
        const V8 s2 = laneShuffle(v[2], gather), s3 = laneShuffle(v[3], gather);
        const V8 a = _mm256_unpacklo_epi32(s0, s1), b = _mm256_unpackhi_epi32(s0, s1);
        const V8 c = _mm256_unpacklo_epi32(s2, s3), e = _mm256_unpackhi_epi32(s2, s3);
        V8 lo, hi;
        planes(_mm256_unpacklo_epi64(a, c), _mm256_unpackhi_epi64(a, c), _mm256_unpacklo_epi64(b, e), lo, hi);
        // quadwords: pixels 0-3, 8-11, 4-7, 12-15 and 16-19, 24-27, 20-23, 28-31
        store256(d, _mm256_permute4x64_epi64(lo, 0xD8));
        store256(d + 32, _mm256_permute4x64_epi64(hi, 0xD8));
    }
};

// GRAY10 into 16-bit words, sixteen pixels per step from source column 0 on: the table words in
// target order, written once (GRAY16) or three times (BGR_3X16). Returns the first source pixel
// not converted.
template <int Copies, bool Mirror>
int gray10WordRow8(const Avx2Gray10Table& table, const uint8_t* src, uint8_t* dst, int w)
{
    // BGR_3X16 word patterns: lanes of three registers hold words 0-2 | 2-5, 5-7 | 8-10, 10-13 | 13-15
    // after the dword moves 0,1 | 1,2, 2,3 | 4,5, 5,6 | 6,7.
    const V8 shuffle0 = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, //
                                         0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 6, 7);
    const V8 shuffle1 = _mm256_setr_epi8(2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, //
                                         0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5);
    const V8 shuffle2 = _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 6, 7, //
                                         2, 3, 2, 3, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7);
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        V8 e[2];
        table.lookup16(src + 2 * size_t(x), x, e);
        V8 words = _mm256_permute4x64_epi64(_mm256_packus_epi32(e[0], e[1]), 0xD8); // pixel order
        if constexpr (Mirror)
            words = laneShuffle(reversed8(words), _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
        uint8_t* d = dst + size_t(Mirror ? w - x - 16 : x) * 2 * Copies;
        if constexpr (Copies == 1) {
            store256(d, words);
        } else {
            const V8 m0 = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 1, 0, 0, 1, 2, 0, 0));
            const V8 m1 = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(2, 3, 0, 0, 4, 5, 0, 0));
            const V8 m2 = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(5, 6, 0, 0, 6, 7, 0, 0));
            store256(d, _mm256_shuffle_epi8(m0, shuffle0));
            store256(d + 32, _mm256_shuffle_epi8(m1, shuffle1));
            store256(d + 64, _mm256_shuffle_epi8(m2, shuffle2));
        }
    }
    return x;
}

// ---- Hue-based formats (AVX2). RGB into HLS in 32-bit lanes: the divisions are single-precision
// divisions of integers below 2^24, which round correctly; a true quotient that is not an
// integer lies at least 1 / (divisor x 256) below the next integer (divisors at most 1530,
// quotients below 256), far more than the rounding error, so truncating the rounded quotient
// gives the integer quotient.

// The hue of eight pixels (0 where range = max - min is 0): the sector of the maximum, red tested
// first.
inline V8 hue8(V8 r, V8 g, V8 b, V8 mx, V8 range)
{
    const __m256 rf = _mm256_cvtepi32_ps(range);
    const V8 redMax = _mm256_cmpeq_epi32(r, mx);
    const V8 greenMax = _mm256_andnot_si256(redMax, _mm256_cmpeq_epi32(g, mx));
    const V8 diff = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_sub_epi32(r, g), _mm256_sub_epi32(b, r), greenMax),
                                       _mm256_sub_epi32(g, b), redMax);
    const V8 base = _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_set1_epi32(1027), _mm256_set1_epi32(515), greenMax),
                                       _mm256_set1_epi32(3), redMax);
    const __m256 num = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(diff, 8)), _mm256_mul_ps(_mm256_cvtepi32_ps(base), rf));
    const __m256 den = _mm256_max_ps(_mm256_mul_ps(rf, _mm256_set1_ps(6.0f)), _mm256_set1_ps(1.0f));
    V8 hue = _mm256_cvttps_epi32(_mm256_div_ps(num, den)); // truncates toward zero
    hue = _mm256_add_epi32(hue, _mm256_and_si256(_mm256_srai_epi32(hue, 31), _mm256_set1_epi32(256)));
    return _mm256_and_si256(hue, _mm256_cmpgt_epi32(range, _mm256_setzero_si256()));
}

// H | L << 8 | S << 16 (or H | S << 8 | L << 16) of eight B, G, R, X dwords.
template <bool SaturationSecond>
V8 hls8(V8 v)
{
    const V8 ff = _mm256_set1_epi32(0xFF);
    const V8 b = _mm256_and_si256(v, ff), g = _mm256_and_si256(_mm256_srli_epi32(v, 8), ff);
    const V8 r = _mm256_and_si256(_mm256_srli_epi32(v, 16), ff);
    const V8 mx = _mm256_max_epi32(r, _mm256_max_epi32(g, b)), mn = _mm256_min_epi32(r, _mm256_min_epi32(g, b));
    const V8 range = _mm256_sub_epi32(mx, mn), sum = _mm256_add_epi32(mx, mn);
    const V8 lightness = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1)), 1);
    const __m256 rf = _mm256_cvtepi32_ps(range), sf = _mm256_cvtepi32_ps(sum);
    const __m256 c510 = _mm256_set1_ps(510.0f), one = _mm256_set1_ps(1.0f);
    // lightness <= 127 (sum <= 254): (range x 510 + sum) / (2 sum);
    // else ((range + 1) x 510 - sum) / (2 (510 - sum))
    const __m256 dark = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(255), sum));
    const __m256 num = _mm256_blendv_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(rf, one), c510), sf),
                                        _mm256_add_ps(_mm256_mul_ps(rf, c510), sf), dark);
    const __m256 den = _mm256_blendv_ps(_mm256_add_ps(_mm256_sub_ps(c510, sf), _mm256_sub_ps(c510, sf)), _mm256_add_ps(sf, sf), dark);
    // grey pixels (range 0) divide by 1 and are set to 0 below
    const V8 saturation = _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_max_ps(den, one)));
    const V8 h = hue8(r, g, b, mx, range);
    const V8 s = _mm256_and_si256(saturation, _mm256_cmpgt_epi32(range, _mm256_setzero_si256()));
    return SaturationSecond ? _mm256_or_si256(_mm256_or_si256(h, _mm256_slli_epi32(s, 8)), _mm256_slli_epi32(lightness, 16))
                            : _mm256_or_si256(_mm256_or_si256(h, _mm256_slli_epi32(lightness, 8)), _mm256_slli_epi32(s, 16));
}

// ARGB into HLS (HSV) or HSL: three bytes per pixel, packed as the BGR writer packs.
template <bool SaturationSecond>
struct Avx2ToHls
{
    static constexpr int bpp = 3;
    static void store32(uint8_t* d, const V8* v)
    {
        const V8 h[4] = {hls8<SaturationSecond>(v[0]), hls8<SaturationSecond>(v[1]), hls8<SaturationSecond>(v[2]),
                         hls8<SaturationSecond>(v[3])};
        Avx2ToBgr::store32(d, h);
    }
};

// HLS into RGB in 16-bit lanes, sixteen pixels per register. With X = L (255 + S) or L S,
// (2X + 255) / 510 = (X + 127) / 255 (X is an integer), below 2^16; the division by 255 is
// (n x 0x8081) >> 23. Then 0 <= m1 <= m2 <= 255, and each ramp (256 + 2 (m2 - m1) t) / 512 with
// t = h or 1024 - h in 0 .. 256 is ((m2 - m1) t + 128) >> 8, again below 2^16.
struct HlsRgb16
{
    V8 r, g, b;
};

inline V8 hlsChannel16(V8 h, V8 m1, V8 m2, V8 dm)
{
    h = _mm256_sub_epi16(h, _mm256_and_si256(_mm256_cmpgt_epi16(h, _mm256_set1_epi16(1536)), _mm256_set1_epi16(1536)));
    const V8 rising = _mm256_cmpgt_epi16(_mm256_set1_epi16(256), h); // h < 256
    const V8 t = _mm256_blendv_epi8(_mm256_sub_epi16(_mm256_set1_epi16(1024), h), h, rising);
    const V8 ramp = _mm256_add_epi16(
        _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dm, t), _mm256_set1_epi16(128)), 8), m1);
    const V8 top = _mm256_andnot_si256(rising, _mm256_cmpgt_epi16(_mm256_set1_epi16(768), h)); // 256 <= h < 768
    const V8 bottom = _mm256_cmpgt_epi16(h, _mm256_set1_epi16(1023));                           // h >= 1024
    return _mm256_blendv_epi8(_mm256_blendv_epi8(ramp, m2, top), m1, bottom);
}

inline HlsRgb16 hlsToRgb16(V8 hue, V8 l, V8 s)
{
    const V8 dark = _mm256_cmpgt_epi16(_mm256_set1_epi16(128), l); // l <= 127
    const V8 factor = _mm256_blendv_epi8(s, _mm256_add_epi16(s, _mm256_set1_epi16(255)), dark);
    const V8 n = _mm256_add_epi16(_mm256_mullo_epi16(l, factor), _mm256_set1_epi16(127));
    const V8 q = _mm256_srli_epi16(_mm256_mulhi_epu16(n, _mm256_set1_epi16(int16_t(0x8081))), 7);
    const V8 m2 = _mm256_blendv_epi8(_mm256_sub_epi16(_mm256_add_epi16(l, s), q), q, dark);
    const V8 m1 = _mm256_sub_epi16(_mm256_add_epi16(l, l), m2);
    const V8 dm = _mm256_sub_epi16(m2, m1);
    const V8 h6 = _mm256_mullo_epi16(hue, _mm256_set1_epi16(6));
    const V8 grey = _mm256_cmpeq_epi16(s, _mm256_setzero_si256()); // saturation 0: R = G = B = L
    HlsRgb16 c;
    c.r = _mm256_blendv_epi8(hlsChannel16(_mm256_add_epi16(h6, _mm256_set1_epi16(512)), m1, m2, dm), l, grey);
    c.g = _mm256_blendv_epi8(hlsChannel16(h6, m1, m2, dm), l, grey);
    c.b = _mm256_blendv_epi8(hlsChannel16(_mm256_add_epi16(h6, _mm256_set1_epi16(1024)), m1, m2, dm), l, grey);
    return c;
}

// HLS (HSV) or HSL pixels, three bytes each, as B, G, R, 0 dwords (the hue formats give alpha 0).
template <bool SaturationSecond>
struct Avx2FromHls
{
    static constexpr int bpp = 3;
    explicit Avx2FromHls(const tImageDescriptor&) {}
    void row(int) {}
    // Sixteen pixels from the twelve-byte lanes t[0], t[1] into v[0], v[1].
    static void convert16(const V8* t, V8* v)
    {
        const __m128i planar = _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1);
        const V8 a = laneShuffle(t[0], planar); // pixels 0-3 | 4-7
        const V8 b = laneShuffle(t[1], planar); // pixels 8-11 | 12-15
        // words of the pixels 0-3, 8-11 | 4-7, 12-15
        const V8 lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
        const V8 zero = _mm256_setzero_si256();
        const V8 c0 = _mm256_unpacklo_epi8(lo, zero), c1 = _mm256_unpackhi_epi8(lo, zero), c2 = _mm256_unpacklo_epi8(hi, zero);
        const HlsRgb16 c = SaturationSecond ? hlsToRgb16(c0, c2, c1) : hlsToRgb16(c0, c1, c2);
        const V8 bg = _mm256_or_si256(c.b, _mm256_slli_epi16(c.g, 8));
        v[0] = _mm256_unpacklo_epi16(bg, c.r); // pixels 0-3 | 4-7
        v[1] = _mm256_unpackhi_epi16(bg, c.r); // pixels 8-11 | 12-15
    }
    void load32(const uint8_t* p, int, V8* v) const
    {
        V8 t[4];
        loadTwelves(p, t);
        convert16(t, v);
        convert16(t + 2, v + 2);
    }
};

// HDI. The integer steps and the few whose rounding decides a result (the hue in degrees, m,
// the intensities) follow kip::rgbToHdi and kip::hdiToRgb in double precision, four lanes at a
// time; the divisions by sqrt(3) are multiplications by its reciprocal, which changes none of the
// 2^24 inputs (the tests convert them all both ways). The distance and the channels are sums of
// square roots and quotients that single precision gets within 2^-13 of the double results; a
// lane whose value lies within 2^-11 of an integer (one in a thousand or so) is converted again
// by the scalar functions, so the truncated results are those of the double arithmetic.

inline __m256d lowHalf(V8 v)
{
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
}

inline __m256d highHalf(V8 v)
{
    return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
}

inline V8 truncated(__m256d lo, __m256d hi)
{
    return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
}

// x x c (double), truncated, for eight integers x.
inline V8 truncatedProduct(V8 x, double c)
{
    const __m256d f = _mm256_set1_pd(c);
    return truncated(_mm256_mul_pd(lowHalf(x), f), _mm256_mul_pd(highHalf(x), f));
}

// Lanes of x within 2^-11 of an integer.
inline V8 nearInteger(__m256 x)
{
    const __m256 off = _mm256_sub_ps(x, _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256 size = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), off);
    return _mm256_castps_si256(_mm256_cmp_ps(size, _mm256_set1_ps(1.0f / 2048), _CMP_LT_OQ));
}

// Recomputes the lanes of result that doubtful marks, from the three bytes of each input lane,
// by convert(byte0, byte1, byte2) -> result dword.
template <class Convert>
V8 redoLanes(V8 result, V8 input, V8 doubtful, Convert convert)
{
    int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(doubtful));
    if (__builtin_expect(lanes == 0, 1))
        return result;
    alignas(32) uint32_t in[8], out[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(in), input);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), result);
    for (; lanes; lanes &= lanes - 1) {
        const int k = __builtin_ctz(unsigned(lanes));
        out[k] = convert(int(in[k] & 0xFF), int((in[k] >> 8) & 0xFF), int((in[k] >> 16) & 0xFF));
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(out));
}

inline uint32_t scalarHdi(int blue, int green, int red)
{
    int h, d, i;
    kip::rgbToHdi(red, green, blue, h, d, i);
    return uint32_t(h | d << 8 | i << 16);
}

inline uint32_t scalarRgbOfHdi(int h, int d, int i)
{
    int r, g, b;
    kip::hdiToRgb(h, d, i, r, g, b);
    return uint32_t(b | g << 8 | r << 16);
}

// H | D << 8 | I << 16 of eight B, G, R, X dwords.
inline V8 hdi8(V8 v)
{
    const V8 ff = _mm256_set1_epi32(0xFF);
    const V8 b = _mm256_and_si256(v, ff), g = _mm256_and_si256(_mm256_srli_epi32(v, 8), ff);
    const V8 r = _mm256_and_si256(_mm256_srli_epi32(v, 16), ff);
    const V8 mx = _mm256_max_epi32(r, _mm256_max_epi32(g, b)), mn = _mm256_min_epi32(r, _mm256_min_epi32(g, b));
    const V8 hue = hue8(r, g, b, mx, _mm256_sub_epi32(mx, mn));
    // I0 = (R + G + B) / sqrt(3) + 0.5 and I = I0 x 0.5773672055427251, truncated
    const V8 sum = _mm256_add_epi32(_mm256_add_epi32(r, g), b);
    const double invSqrt3 = 1.0 / __builtin_sqrt(3.0);
    const __m256d f = _mm256_set1_pd(invSqrt3), half = _mm256_set1_pd(0.5);
    const V8 i0 = truncated(_mm256_add_pd(_mm256_mul_pd(lowHalf(sum), f), half), _mm256_add_pd(_mm256_mul_pd(highHalf(sum), f), half));
    const V8 intensity = truncatedProduct(i0, 0.5773672055427251);
    // D = sqrt((R - m)^2 + (G - m)^2 + (B - m)^2) + 0.5, truncated, with m = I0 / sqrt(3)
    const __m256 m = _mm256_mul_ps(_mm256_cvtepi32_ps(i0), _mm256_set1_ps(float(invSqrt3)));
    const __m256 dr = _mm256_sub_ps(_mm256_cvtepi32_ps(r), m), dg = _mm256_sub_ps(_mm256_cvtepi32_ps(g), m);
    const __m256 db = _mm256_sub_ps(_mm256_cvtepi32_ps(b), m);
    const __m256 q = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)), _mm256_mul_ps(db, db));
    const __m256 distance = _mm256_add_ps(_mm256_sqrt_ps(q), _mm256_set1_ps(0.5f));
    const V8 result = _mm256_or_si256(_mm256_or_si256(hue, _mm256_slli_epi32(_mm256_cvttps_epi32(distance), 8)),
                                      _mm256_slli_epi32(intensity, 16));
    return redoLanes(result, v, nearInteger(distance), scalarHdi);
}

struct Avx2ToHdi
{
    static constexpr int bpp = 3;
    static void store32(uint8_t* d, const V8* v)
    {
        const V8 h[4] = {hdi8(v[0]), hdi8(v[1]), hdi8(v[2]), hdi8(v[3])};
        Avx2ToBgr::store32(d, h);
    }
};

inline V8 clampedByte(V8 x)
{
    return _mm256_min_epi32(_mm256_max_epi32(x, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// B, G, R, 0 dwords of eight h | d << 8 | i << 16 dwords. With the direction (p, q, r) of the hue
// and mm = m x m, the channel P x d / N + m + 0.5 (P = (q + r - 2p) x mm, N the length of
// (P, Q, R)) is (q + r - 2p) x d / sqrt(S) + m + 0.5, S the squared length of the direction.
inline V8 rgbOfHdi8(V8 v)
{
    const V8 ff = _mm256_set1_epi32(0xFF);
    const V8 h = _mm256_and_si256(v, ff), d = _mm256_and_si256(_mm256_srli_epi32(v, 8), ff);
    const V8 i = _mm256_and_si256(_mm256_srli_epi32(v, 16), ff);
    // hue in degrees a, and m = I' / sqrt(3) + 0.5 truncated, I' = i x 1.732 truncated
    const V8 a = truncatedProduct(h, 1.4078431372549018);
    const V8 scaled = truncatedProduct(i, 1.732);
    const __m256d invSqrt3 = _mm256_set1_pd(1.0 / __builtin_sqrt(3.0)), half = _mm256_set1_pd(0.5);
    const V8 m = truncated(_mm256_add_pd(_mm256_mul_pd(lowHalf(scaled), invSqrt3), half),
                           _mm256_add_pd(_mm256_mul_pd(highHalf(scaled), invSqrt3), half));
    // sector k = 0 .. 5 of a (a <= 60, <= 120, ...), t = a - 60 k; even sectors ramp, odd ones fall
    V8 k = _mm256_setzero_si256();
    for (int limit = 60; limit <= 300; limit += 60)
        k = _mm256_sub_epi32(k, _mm256_cmpgt_epi32(a, _mm256_set1_epi32(limit)));
    const __m256 t = _mm256_cvtepi32_ps(_mm256_sub_epi32(a, _mm256_mullo_epi32(k, _mm256_set1_epi32(60))));
    const __m256 t425 = _mm256_mul_ps(t, _mm256_set1_ps(4.25f)); // exact, as are the sums below
    const V8 ramp = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_sub_ps(_mm256_setzero_ps(), t425), _mm256_set1_ps(0.5f)));
    const V8 fall = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_sub_ps(_mm256_set1_ps(255.0f), t425)),
                                                      _mm256_set1_ps(0.5f)));
    const V8 odd = _mm256_cmpeq_epi32(_mm256_and_si256(k, _mm256_set1_epi32(1)), _mm256_set1_epi32(1));
    const V8 value = _mm256_blendv_epi8(ramp, fall, odd);
    const V8 full = _mm256_set1_epi32(-255), zero = _mm256_setzero_si256();
    // p: -255 in sectors 0, 5; the value in 1, 4; 0 in 2, 3. q: value in 0, 3; -255 in 1, 2; 0 in 4, 5.
    // r: 0 in 0, 1; value in 2, 5; -255 in 3, 4.
    const V8 s0 = _mm256_cmpeq_epi32(k, zero), s1 = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(1));
    const V8 s2 = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(2)), s3 = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(3));
    const V8 s4 = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(4)), s5 = _mm256_cmpeq_epi32(k, _mm256_set1_epi32(5));
    const V8 p = _mm256_blendv_epi8(_mm256_blendv_epi8(zero, value, _mm256_or_si256(s1, s4)), full, _mm256_or_si256(s0, s5));
    const V8 q = _mm256_blendv_epi8(_mm256_blendv_epi8(zero, value, _mm256_or_si256(s0, s3)), full, _mm256_or_si256(s1, s2));
    const V8 rr = _mm256_blendv_epi8(_mm256_blendv_epi8(zero, value, _mm256_or_si256(s2, s5)), full, _mm256_or_si256(s3, s4));
    const V8 dirP = _mm256_sub_epi32(_mm256_add_epi32(q, rr), _mm256_add_epi32(p, p));
    const V8 dirQ = _mm256_sub_epi32(_mm256_add_epi32(p, rr), _mm256_add_epi32(q, q));
    const V8 dirR = _mm256_sub_epi32(_mm256_add_epi32(p, q), _mm256_add_epi32(rr, rr));
    // S <= 3 x 765^2 is exact in single precision and never 0
    const V8 sq = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(dirP, dirP), _mm256_mullo_epi32(dirQ, dirQ)),
                                   _mm256_mullo_epi32(dirR, dirR));
    const __m256 scale = _mm256_div_ps(_mm256_cvtepi32_ps(d), _mm256_sqrt_ps(_mm256_cvtepi32_ps(sq)));
    const __m256 offset = _mm256_add_ps(_mm256_cvtepi32_ps(m), _mm256_set1_ps(0.5f));
    const __m256 cr = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dirP), scale), offset);
    const __m256 cg = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dirQ), scale), offset);
    const __m256 cb = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(dirR), scale), offset);
    // m = 0 makes N = 0: all channels 0
    const V8 lit = _mm256_cmpgt_epi32(m, zero);
    const V8 red = _mm256_and_si256(clampedByte(_mm256_cvttps_epi32(cr)), lit);
    const V8 green = _mm256_and_si256(clampedByte(_mm256_cvttps_epi32(cg)), lit);
    const V8 blue = _mm256_and_si256(clampedByte(_mm256_cvttps_epi32(cb)), lit);
    const V8 result = _mm256_or_si256(_mm256_or_si256(blue, _mm256_slli_epi32(green, 8)), _mm256_slli_epi32(red, 16));
    const V8 doubtful = _mm256_and_si256(lit, _mm256_or_si256(_mm256_or_si256(nearInteger(cr), nearInteger(cg)), nearInteger(cb)));
    return redoLanes(result, v, doubtful, scalarRgbOfHdi);
}

struct Avx2FromHdi
{
    static constexpr int bpp = 3;
    explicit Avx2FromHdi(const tImageDescriptor&) {}
    void row(int) {}
    void load32(const uint8_t* p, int x, V8* v) const
    {
        Avx2Bgr(tImageDescriptor()).load32(p, x, v);
        for (int k = 0; k < 4; ++k)
            v[k] = rgbOfHdi8(v[k]);
    }
};

// ---- Pairs that skip the B, G, R, X dwords (AVX2).

// 32 bytes in reverse order.
inline V8 reversedBytes(V8 v)
{
    const V8 r = laneShuffle(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    return _mm256_permute4x64_epi64(r, 0x4E);
}

// Planes of 32 BGR pixels (96 bytes at p), pixel order: the 48-byte halves go to the two lanes
// and are split there by byte shuffles.
inline void bgrPlanes(const uint8_t* p, V8& B, V8& G, V8& R)
{
    const V8 a = loadLanes(p, p + 48), b = loadLanes(p + 16, p + 64), c = loadLanes(p + 32, p + 80);
    B = _mm256_or_si256(_mm256_or_si256(laneShuffle(a, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                                        laneShuffle(b, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1))),
                        laneShuffle(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)));
    G = _mm256_or_si256(_mm256_or_si256(laneShuffle(a, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                                        laneShuffle(b, _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1))),
                        laneShuffle(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)));
    R = _mm256_or_si256(_mm256_or_si256(laneShuffle(a, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                                        laneShuffle(b, _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1))),
                        laneShuffle(c, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15)));
}

// Grey of 32 pixels in plane order: (28 B + 77 R) from byte pairs plus 151 G, below 2^16.
inline V8 grayOfPlanes(V8 B, V8 G, V8 R)
{
    const V8 zero = _mm256_setzero_si256(), wBR = _mm256_set1_epi16(0x4D1C); // bytes 28, 77
    const V8 lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(B, R), wBR),
                                   _mm256_mullo_epi16(_mm256_unpacklo_epi8(G, zero), _mm256_set1_epi16(151)));
    const V8 hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(B, R), wBR),
                                   _mm256_mullo_epi16(_mm256_unpackhi_epi8(G, zero), _mm256_set1_epi16(151)));
    return _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8));
}

// Grey of sixteen 565 words: 77 R = ((v & 0xF800) x 77 x 256) >> 16, 151 G likewise from G << 8,
// 28 B = (v & 0x1F) x 224; the sum stays below 2^16.
inline V8 grayOf565(V8 v)
{
    const V8 r = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi16(int16_t(0xF800))), _mm256_set1_epi16(77 * 256));
    const V8 g = _mm256_mulhi_epu16(_mm256_and_si256(_mm256_slli_epi16(v, 5), _mm256_set1_epi16(int16_t(0xFC00))),
                                    _mm256_set1_epi16(int16_t(151 * 256)));
    const V8 b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x1F)), _mm256_set1_epi16(224));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(r, g), b), 8);
}

// The row loop of a reader and writer pair; the pairs below replace it.
template <class VR, class VW, bool Mirror>
struct Avx2Row;

template <bool Mirror>
struct Avx2Row<Avx2From565, Avx2ToGray8, Mirror>
{
    static int run(const Avx2From565&, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
    {
        for (; x + 32 <= xEnd; x += 32) {
            const uint8_t* p = src + 2 * size_t(x);
            V8 g = _mm256_permute4x64_epi64(_mm256_packus_epi16(grayOf565(load256(p)), grayOf565(load256(p + 32))), 0xD8);
            if constexpr (Mirror)
                g = reversedBytes(g);
            store256(dst + size_t(Mirror ? w - x - 32 : x), g);
        }
        return x;
    }
};

// RGB565 into ARGB from the words: (B | G << 8) and (R | 0xFF << 8) words, interleaved.
template <bool Mirror>
struct Avx2Row<Avx2From565, Avx2ToArgb, Mirror>
{
    static int run(const Avx2From565&, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
    {
        for (; x + 16 <= xEnd; x += 16) {
            V8 v = load256(src + 2 * size_t(x));
            if constexpr (Mirror)
                v = laneShuffle(_mm256_permute4x64_epi64(v, 0x4E),
                                _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
            const V8 bg = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 3), _mm256_set1_epi16(0xF8)),
                                          _mm256_and_si256(_mm256_slli_epi16(v, 5), _mm256_set1_epi16(int16_t(0xFC00))));
            const V8 ra = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 8), _mm256_set1_epi16(0xF8)),
                                          _mm256_set1_epi16(int16_t(0xFF00)));
            const V8 lo = _mm256_unpacklo_epi16(bg, ra), hi = _mm256_unpackhi_epi16(bg, ra); // pixels 0-3 | 8-11, 4-7 | 12-15
            uint8_t* d = dst + 4 * size_t(Mirror ? w - x - 16 : x);
            store256(d, _mm256_permute2x128_si256(lo, hi, 0x20));
            store256(d + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
        return x;
    }
};

template <bool Mirror>
struct Avx2Row<Avx2Bgr, Avx2ToGray8, Mirror>
{
    static int run(const Avx2Bgr&, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
    {
        for (; x + 32 <= xEnd; x += 32) {
            V8 B, G, R;
            bgrPlanes(src + 3 * size_t(x), B, G, R);
            V8 g = grayOfPlanes(B, G, R);
            if constexpr (Mirror)
                g = reversedBytes(g);
            store256(dst + size_t(Mirror ? w - x - 32 : x), g);
        }
        return x;
    }
};

template <bool Mirror>
struct Avx2Row<Avx2Bgr, Avx2ToYuyv, Mirror>
{
    static int run(const Avx2Bgr&, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
    {
        for (; x + 32 <= xEnd; x += 32) {
            V8 B, G, R;
            bgrPlanes(src + 3 * size_t(x), B, G, R);
            if constexpr (Mirror) {
                B = reversedBytes(B), G = reversedBytes(G), R = reversedBytes(R);
            }
            V8 lo, hi; // lanes: pixels 0-7 | 16-23 and 8-15 | 24-31
            Avx2ToYuyv::planes(B, G, R, lo, hi);
            uint8_t* d = dst + 2 * size_t(Mirror ? w - x - 32 : x);
            store256(d, _mm256_permute2x128_si256(lo, hi, 0x20));
            store256(d + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
        }
        return x;
    }
};

// Source pixels x .. (32 at a time) up to xEnd; returns the first pixel not converted.
template <class VR, class VW, bool Mirror>
int vectorRow8(const VR& reader, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
{
    for (; x + 32 <= xEnd; x += 32) {
        V8 v[4];
        reader.load32(src + size_t(x) * VR::bpp, x, v);
        if constexpr (Mirror) {
            const V8 r[4] = {reversed8(v[3]), reversed8(v[2]), reversed8(v[1]), reversed8(v[0])};
            VW::store32(dst + size_t(w - x - 32) * VW::bpp, r);
        } else {
            VW::store32(dst + size_t(x) * VW::bpp, v);
        }
    }
    return x;
}

template <class VR, class VW, bool Mirror>
struct Avx2Row
{
    static int run(const VR& reader, const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
    {
        return vectorRow8<VR, VW, Mirror>(reader, src, dst, x, xEnd, w);
    }
};

KIP_VECTOR_TARGET_END

} // namespace
} // namespace KipImageConverterFunctions
