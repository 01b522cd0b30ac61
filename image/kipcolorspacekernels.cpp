#include "image/kipcolorspacekernels.h"

#include "image/kipcolormath.h"
#include "image/kipconversionbands.h"
#include "image/kipimageformat.h"
#include "image/kippixel.h"
#include "image/kipvectortarget.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#define KIP_X86_VECTOR 1
#include <immintrin.h>
#endif

namespace KipImageConverterFunctions {
namespace {

using namespace kip::pixel;

// The highest vector code the processor has: 0 none, 1 SSE4.1, 2 AVX2.
int processorVectorLevel()
{
#ifdef KIP_X86_VECTOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return 2;
    if (__builtin_cpu_supports("sse4.1"))
        return 1;
#endif
    return 0;
}

// The vector code the kernels use (lowered by setColorSpaceVectorLevel).
int g_vectorLevel = processorVectorLevel();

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

inline int sourceRows(const tImageDescriptor& s)
{
    return int(s.height);
}

// Target row of source row y under the vertical-mirror flag.
inline uint8_t* targetRow(tImageDescriptor& t, int y, int h, bool flip)
{
    return t.data + size_t(flip ? h - 1 - y : y) * t.pitch;
}

// ---- Scalar path. Pixels go in blocks through three planar byte arrays (R, G, B): readers and
// writers are simple strided loops, and the format pair is fixed per kernel, so no pixel tests a
// format.

constexpr int kBlock = 64;

struct Planes
{
    alignas(64) uint8_t r[kBlock];
    alignas(64) uint8_t g[kBlock];
    alignas(64) uint8_t b[kBlock];

    void reverse(int n)
    {
        std::reverse(r, r + n);
        std::reverse(g, g + n);
        std::reverse(b, b + n);
    }
    // g and b as copies of the first n (1 .. kBlock) of r: a grey source. The clamp states the
    // range for the compiler, which cannot always see it through the callers' loops.
    void greyFromRed(int n)
    {
        const size_t bytes = size_t(std::clamp(n, 0, kBlock));
        std::memcpy(g, r, bytes);
        std::memcpy(b, r, bytes);
    }
};

// Source readers: decode n pixels from p (source column x0 on) into the planes. row(y) is called
// before each source row.

struct FromArgb
{
    static constexpr int bpp = 4;
    explicit FromArgb(const tImageDescriptor&) {}
    void row(int) {}
    void block(const uint8_t* __restrict p, int, int n, Planes& __restrict q) const
    {
        for (int i = 0; i < n; ++i) {
            q.b[i] = p[4 * i];
            q.g[i] = p[4 * i + 1];
            q.r[i] = p[4 * i + 2];
        }
    }
};

// The low bits of the 565 channels stay zero.
struct From565
{
    static constexpr int bpp = 2;
    explicit From565(const tImageDescriptor&) {}
    void row(int) {}
    void block(const uint8_t* __restrict p, int, int n, Planes& __restrict q) const
    {
        for (int i = 0; i < n; ++i) {
            const uint16_t v = uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
            q.r[i] = uint8_t((v >> 8) & 0xF8);
            q.g[i] = uint8_t((v >> 3) & 0xFC);
            q.b[i] = uint8_t((v << 3) & 0xF8);
        }
    }
};

struct FromBgr
{
    static constexpr int bpp = 3;
    explicit FromBgr(const tImageDescriptor&) {}
    void row(int) {}
    void block(const uint8_t* __restrict p, int, int n, Planes& __restrict q) const
    {
        for (int i = 0; i < n; ++i) {
            q.b[i] = p[3 * i];
            q.g[i] = p[3 * i + 1];
            q.r[i] = p[3 * i + 2];
        }
    }
};

// Palette entry i: bytes 4i..4i+3 = B, G, R, unused (the word 0x??RRGGBB).
struct FromIndexed
{
    static constexpr int bpp = 1;
    const uint8_t* palette;
    explicit FromIndexed(const tImageDescriptor& s) : palette(s.lut) {}
    void row(int) {}
    void block(const uint8_t* __restrict p, int, int n, Planes& __restrict q) const
    {
        for (int i = 0; i < n; ++i) {
            const uint8_t* e = palette + 4 * p[i];
            q.b[i] = e[0];
            q.g[i] = e[1];
            q.r[i] = e[2];
        }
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
    static int sample(const uint8_t* p) { return (p[0] << 2) | (p[1] & 3); }
    uint16_t word(const uint8_t* p, int x) const { return load16(((x & 1) ? odd : even) + 2 * sample(p)); }
    void block(const uint8_t* __restrict p, int x0, int n, Planes& __restrict q) const
    {
        for (int i = 0; i < n; ++i)
            q.r[i] = uint8_t(word(p + 2 * i, x0 + i) >> 8);
        q.greyFromRed(n);
    }
};

// Target writers: encode n pixels from the planes at d (the shared encoders of kippixel.h).

struct ToArgb
{
    static constexpr int bpp = 4;
    static void block(uint8_t* __restrict d, int n, const Planes& __restrict q)
    {
        for (int i = 0; i < n; ++i)
            putArgb(d + 4 * i, q.r[i], q.g[i], q.b[i]);
    }
};

struct To565
{
    static constexpr int bpp = 2;
    static void block(uint8_t* __restrict d, int n, const Planes& __restrict q)
    {
        for (int i = 0; i < n; ++i) {
            const uint16_t v = rgb565(q.r[i], q.g[i], q.b[i]);
            d[2 * i] = uint8_t(v);
            d[2 * i + 1] = uint8_t(v >> 8);
        }
    }
};

struct ToBgr
{
    static constexpr int bpp = 3;
    static void block(uint8_t* __restrict d, int n, const Planes& __restrict q)
    {
        for (int i = 0; i < n; ++i)
            putBgr(d + 3 * i, q.r[i], q.g[i], q.b[i]);
    }
};

struct ToGray8
{
    static constexpr int bpp = 1;
    static void block(uint8_t* __restrict d, int n, const Planes& __restrict q)
    {
        for (int i = 0; i < n; ++i)
            d[i] = gray8(q.r[i], q.g[i], q.b[i]);
    }
};

// Pairs of target pixels (0, 1), (2, 3), ...; n is even here.
struct ToYuyv
{
    static constexpr int bpp = 2;
    static void block(uint8_t* __restrict d, int n, const Planes& __restrict q)
    {
        for (int i = 0; i < n; i += 2)
            putYuyvPair(d + 2 * i, q.r[i], q.g[i], q.b[i], q.r[i + 1], q.g[i + 1], q.b[i + 1]);
    }
};

// The same format, bytes unchanged: ARGB keeps its alpha (vector path of the mirrored copies).
struct KeepArgb
{
};

// ---- Vector path (SSE4.1): four pixels per step as B, G, R, X dwords in one register. A
// vector reader loads four pixels; a vector writer stores exactly four target pixels; the
// mirrored twin reverses the four in the register and stores them at the mirrored position.
// Results equal the scalar encoders bit for bit.

#ifdef KIP_X86_VECTOR
KIP_VECTOR_TARGET_BEGIN("sse4.1")

using V4 = __m128i; // four pixels B, G, R, X (dwords 0xXXRRGGBB)

inline __m128i loadu(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void storeu(uint8_t* d, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}

inline void store32(uint8_t* d, __m128i v)
{
    const int32_t w = _mm_cvtsi128_si32(v);
    std::memcpy(d, &w, 4);
}

// Readers: load4 decodes four pixels, load16 sixteen (into v[0..3]); loadBytes4/16 are the bytes
// they touch.

struct VecArgb
{
    static constexpr int bpp = 4, loadBytes4 = 16, loadBytes16 = 64;
    static V4 load4(const uint8_t* p) { return loadu(p); }
    static void load16(const uint8_t* p, V4* v)
    {
        for (int i = 0; i < 4; ++i)
            v[i] = loadu(p + 16 * i);
    }
};

struct VecBgr
{
    static constexpr int bpp = 3, loadBytes4 = 16, loadBytes16 = 48;
    static __m128i spread(__m128i v) // bytes 0..11 as four B G R X pixels
    {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    }
    static V4 load4(const uint8_t* p) { return spread(loadu(p)); }
    static void load16(const uint8_t* p, V4* v)
    {
        const __m128i a = loadu(p), b = loadu(p + 16), c = loadu(p + 32);
        v[0] = spread(a);
        v[1] = spread(_mm_alignr_epi8(b, a, 12));
        v[2] = spread(_mm_alignr_epi8(c, b, 8));
        v[3] = spread(_mm_srli_si128(c, 4));
    }
};

struct Vec565
{
    static constexpr int bpp = 2, loadBytes4 = 8, loadBytes16 = 32;
    static V4 expand(__m128i words) // four 565 words in the low half
    {
        const __m128i v = _mm_cvtepu16_epi32(words);
        const __m128i b = _mm_and_si128(_mm_slli_epi32(v, 3), _mm_set1_epi32(0xF8));
        const __m128i g = _mm_and_si128(_mm_slli_epi32(v, 5), _mm_set1_epi32(0xFC00));
        const __m128i r = _mm_and_si128(_mm_slli_epi32(v, 8), _mm_set1_epi32(0xF80000));
        return _mm_or_si128(_mm_or_si128(b, g), r);
    }
    static V4 load4(const uint8_t* p) { return expand(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); }
    static void load16(const uint8_t* p, V4* v)
    {
        const __m128i a = loadu(p), b = loadu(p + 16);
        v[0] = expand(a);
        v[1] = expand(_mm_srli_si128(a, 8));
        v[2] = expand(b);
        v[3] = expand(_mm_srli_si128(b, 8));
    }
};

// Writers: store4 writes exactly four target pixels, store16 sixteen (v[0..3] in target order).

struct VecToArgb
{
    static constexpr int bpp = 4;
    static void store4(uint8_t* d, V4 v) { storeu(d, _mm_or_si128(v, _mm_set1_epi32(int32_t(0xFF000000u)))); }
    static void store16(uint8_t* d, const V4* v)
    {
        for (int i = 0; i < 4; ++i)
            store4(d + 16 * i, v[i]);
    }
};

struct VecKeepArgb
{
    static constexpr int bpp = 4;
    static void store4(uint8_t* d, V4 v) { storeu(d, v); }
    static void store16(uint8_t* d, const V4* v)
    {
        for (int i = 0; i < 4; ++i)
            storeu(d + 16 * i, v[i]);
    }
};

struct VecToBgr
{
    static constexpr int bpp = 3;
    static __m128i pack(V4 v) // twelve bytes B G R ..., four zero bytes
    {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    }
    static void store4(uint8_t* d, V4 v)
    {
        const __m128i t = pack(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), t);
        store32(d + 8, _mm_srli_si128(t, 8));
    }
    static void store16(uint8_t* d, const V4* v)
    {
        const __m128i t0 = pack(v[0]), t1 = pack(v[1]), t2 = pack(v[2]), t3 = pack(v[3]);
        storeu(d, _mm_or_si128(t0, _mm_slli_si128(t1, 12)));
        storeu(d + 16, _mm_or_si128(_mm_srli_si128(t1, 4), _mm_slli_si128(t2, 8)));
        storeu(d + 32, _mm_or_si128(_mm_srli_si128(t2, 8), _mm_slli_si128(t3, 4)));
    }
};

struct VecTo565
{
    static constexpr int bpp = 2;
    static __m128i words(V4 v) // dwords holding the 565 word
    {
        const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0xF800));
        const __m128i g = _mm_and_si128(_mm_srli_epi32(v, 5), _mm_set1_epi32(0x07E0));
        const __m128i b = _mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x001F));
        return _mm_or_si128(_mm_or_si128(r, g), b);
    }
    static void store4(uint8_t* d, V4 v)
    {
        const __m128i w = words(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi32(w, w));
    }
    static void store16(uint8_t* d, const V4* v)
    {
        storeu(d, _mm_packus_epi32(words(v[0]), words(v[1])));
        storeu(d + 16, _mm_packus_epi32(words(v[2]), words(v[3])));
    }
};

// wb x B + wg x G + wr x R per pixel as dwords: the words (B, R) and (G, X) of each dword are
// multiplied by (wb, wr) and (wg, 0) and summed.
inline __m128i weigh(V4 v, int16_t wb, int16_t wg, int16_t wr)
{
    const __m128i mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i br = _mm_and_si128(v, mask);
    const __m128i gx = _mm_and_si128(_mm_srli_epi32(v, 8), mask);
    return _mm_add_epi32(_mm_madd_epi16(br, _mm_setr_epi16(wb, wr, wb, wr, wb, wr, wb, wr)),
                         _mm_madd_epi16(gx, _mm_setr_epi16(wg, 0, wg, 0, wg, 0, wg, 0)));
}

struct VecToGray8
{
    static constexpr int bpp = 1;
    static __m128i grey(V4 v) { return _mm_srli_epi32(weigh(v, 28, 151, 77), 8); } // 0..255 per dword
    static void store4(uint8_t* d, V4 v)
    {
        const __m128i w = _mm_packus_epi32(grey(v), grey(v));
        store32(d, _mm_packus_epi16(w, w));
    }
    static void store16(uint8_t* d, const V4* v)
    {
        const __m128i a = _mm_packus_epi32(grey(v[0]), grey(v[1]));
        const __m128i b = _mm_packus_epi32(grey(v[2]), grey(v[3]));
        storeu(d, _mm_packus_epi16(a, b));
    }
};

// Macropixels Y0 U Y1 V from the pixel pairs (0, 1) and (2, 3).
struct VecToYuyv
{
    static constexpr int bpp = 2;
    static __m128i pairs(V4 v) // the two macropixels in dwords 0 and 1
    {
        const __m128i y = _mm_add_epi32(_mm_srli_epi32(_mm_add_epi32(weigh(v, 25, 129, 66), _mm_set1_epi32(128)), 8),
                                        _mm_set1_epi32(16));
        // channel sums of each pair in the even dwords: (sB, sR) and (sG, sX) words
        const __m128i mask = _mm_set1_epi32(0x00FF00FF);
        const __m128i br = _mm_and_si128(v, mask);
        const __m128i gx = _mm_and_si128(_mm_srli_epi32(v, 8), mask);
        const __m128i sbr = _mm_add_epi16(br, _mm_srli_epi64(br, 32));
        const __m128i sgx = _mm_add_epi16(gx, _mm_srli_epi64(gx, 32));
        const __m128i u = _mm_add_epi32(_mm_madd_epi16(sbr, _mm_setr_epi16(112, -38, 112, -38, 112, -38, 112, -38)),
                                        _mm_madd_epi16(sgx, _mm_setr_epi16(-74, 0, -74, 0, -74, 0, -74, 0)));
        const __m128i w = _mm_add_epi32(_mm_madd_epi16(sbr, _mm_setr_epi16(-18, 112, -18, 112, -18, 112, -18, 112)),
                                        _mm_madd_epi16(sgx, _mm_setr_epi16(-94, 0, -94, 0, -94, 0, -94, 0)));
        auto chroma = [](__m128i c) {
            const __m128i r = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(c, _mm_set1_epi32(256)), 9), _mm_set1_epi32(128));
            return _mm_and_si128(r, _mm_set1_epi32(0xFF)); // the low byte
        };
        const __m128i m = _mm_or_si128(_mm_or_si128(y, _mm_slli_epi32(chroma(u), 8)),
                                       _mm_or_si128(_mm_slli_epi32(_mm_srli_epi64(y, 32), 16), _mm_slli_epi32(chroma(w), 24)));
        return _mm_shuffle_epi32(m, _MM_SHUFFLE(3, 1, 2, 0));
    }
    static void store4(uint8_t* d, V4 v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(d), pairs(v)); }

    // Sixteen pixels through 16-bit planes: Y per pixel with 16-bit products (the sum stays below
    // 65536), U and V per pair from madd, whose adjacent-lane sums are the pair sums.
    static void store16(uint8_t* d, const V4* v)
    {
        // planar bytes: B, G, R of pixels 0..15
        const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        const __m128i s0 = _mm_shuffle_epi8(v[0], gather), s1 = _mm_shuffle_epi8(v[1], gather);
        const __m128i s2 = _mm_shuffle_epi8(v[2], gather), s3 = _mm_shuffle_epi8(v[3], gather);
        const __m128i t0 = _mm_unpacklo_epi32(s0, s1), t1 = _mm_unpacklo_epi32(s2, s3);
        const __m128i t2 = _mm_unpackhi_epi32(s0, s1), t3 = _mm_unpackhi_epi32(s2, s3);
        const __m128i b8 = _mm_unpacklo_epi64(t0, t1), g8 = _mm_unpackhi_epi64(t0, t1), r8 = _mm_unpacklo_epi64(t2, t3);
        const __m128i zero = _mm_setzero_si128();
        __m128i y[2], u[2], w[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i b = half ? _mm_unpackhi_epi8(b8, zero) : _mm_cvtepu8_epi16(b8);
            const __m128i g = half ? _mm_unpackhi_epi8(g8, zero) : _mm_cvtepu8_epi16(g8);
            const __m128i r = half ? _mm_unpackhi_epi8(r8, zero) : _mm_cvtepu8_epi16(r8);
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)),
                                                            _mm_mullo_epi16(g, _mm_set1_epi16(129))),
                                              _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
            y[half] = _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
            const __m128i cu = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(b, _mm_set1_epi16(112)), _mm_madd_epi16(g, _mm_set1_epi16(-74))),
                                             _mm_madd_epi16(r, _mm_set1_epi16(-38)));
            const __m128i cv = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(b, _mm_set1_epi16(-18)), _mm_madd_epi16(g, _mm_set1_epi16(-94))),
                                             _mm_madd_epi16(r, _mm_set1_epi16(112)));
            u[half] = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(cu, _mm_set1_epi32(256)), 9), _mm_set1_epi32(128));
            w[half] = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(cv, _mm_set1_epi32(256)), 9), _mm_set1_epi32(128));
        }
        const __m128i y8 = _mm_packus_epi16(y[0], y[1]);                                      // Y0..Y15
        const __m128i uv = _mm_packus_epi16(_mm_packs_epi32(u[0], u[1]), _mm_packs_epi32(w[0], w[1])); // U0..7 V0..7
        const __m128i c = _mm_shuffle_epi8(uv, _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
        storeu(d, _mm_unpacklo_epi8(y8, c));
        storeu(d + 16, _mm_unpackhi_epi8(y8, c));
    }
};

inline V4 reversed(V4 v)
{
    return _mm_shuffle_epi32(v, 0x1B);
}

// Source pixels x .. (sixteen, then four at a time), as far as the reader's loads stay inside
// the row's pixel bytes; returns the first pixel not converted.
template <class VR, class VW, bool Mirror>
int vectorRow(const uint8_t* src, uint8_t* dst, int x, int xEnd, int w)
{
    const int64_t rowBytes = int64_t(w) * VR::bpp;
    for (; x + 16 <= xEnd && int64_t(x) * VR::bpp + VR::loadBytes16 <= rowBytes; x += 16) {
        V4 v[4];
        VR::load16(src + size_t(x) * VR::bpp, v);
        if constexpr (Mirror) {
            const V4 r[4] = {reversed(v[3]), reversed(v[2]), reversed(v[1]), reversed(v[0])};
            VW::store16(dst + size_t(w - x - 16) * VW::bpp, r);
        } else {
            VW::store16(dst + size_t(x) * VW::bpp, v);
        }
    }
    for (; x + 4 <= xEnd && int64_t(x) * VR::bpp + VR::loadBytes4 <= rowBytes; x += 4) {
        const V4 v = VR::load4(src + size_t(x) * VR::bpp);
        if constexpr (Mirror)
            VW::store4(dst + size_t(w - x - 4) * VW::bpp, reversed(v));
        else
            VW::store4(dst + size_t(x) * VW::bpp, v);
    }
    return x;
}

// YUYV macropixels k = 0, 1, ... (groups of four) to macropixel pairs - 1 - k with the lumas
// exchanged (Y1 U Y0 V); returns the first macropixel not done.
inline int mirrorMacropixels(const uint8_t* src, uint8_t* dst, int pairs)
{
    const __m128i mask = _mm_setr_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    int k = 0;
    for (; k + 4 <= pairs; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * size_t(k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * size_t(pairs - 4 - k)), _mm_shuffle_epi8(v, mask));
    }
    return k;
}

KIP_VECTOR_TARGET_END

} // namespace
} // namespace KipImageConverterFunctions

// ---- Vector path (AVX2): 32 pixels per step (kipcolorspaceavx2.h).
#include "image/kipcolorspaceavx2.h"

namespace KipImageConverterFunctions {
namespace {

template <class R> struct VectorReader { using type = void; };
template <> struct VectorReader<FromArgb> { using type = VecArgb; };
template <> struct VectorReader<FromBgr> { using type = VecBgr; };
template <> struct VectorReader<From565> { using type = Vec565; };
template <class W> struct VectorWriter { using type = void; };
template <> struct VectorWriter<ToArgb> { using type = VecToArgb; };
template <> struct VectorWriter<KeepArgb> { using type = VecKeepArgb; };
template <> struct VectorWriter<ToBgr> { using type = VecToBgr; };
template <> struct VectorWriter<To565> { using type = VecTo565; };
template <> struct VectorWriter<ToGray8> { using type = VecToGray8; };
template <> struct VectorWriter<ToYuyv> { using type = VecToYuyv; };

template <class R> struct Avx2Reader { using type = void; };
template <> struct Avx2Reader<FromArgb> { using type = Avx2Argb; };
template <> struct Avx2Reader<FromBgr> { using type = Avx2Bgr; };
template <> struct Avx2Reader<From565> { using type = Avx2From565; };
template <> struct Avx2Reader<FromIndexed> { using type = Avx2Indexed; };
template <> struct Avx2Reader<FromGray10> { using type = Avx2Gray10; };
template <class W> struct Avx2Writer { using type = void; };
template <> struct Avx2Writer<ToArgb> { using type = Avx2ToArgb; };
template <> struct Avx2Writer<KeepArgb> { using type = Avx2KeepArgb; };
template <> struct Avx2Writer<ToBgr> { using type = Avx2ToBgr; };
template <> struct Avx2Writer<To565> { using type = Avx2To565; };
template <> struct Avx2Writer<ToGray8> { using type = Avx2ToGray8; };
template <> struct Avx2Writer<ToYuyv> { using type = Avx2ToYuyv; };

template <class Reader, class Writer>
constexpr bool hasVectorPath =
    !std::is_void_v<typename VectorReader<Reader>::type> && !std::is_void_v<typename VectorWriter<Writer>::type>;
template <class Reader, class Writer>
constexpr bool hasAvx2Path =
    !std::is_void_v<typename Avx2Reader<Reader>::type> && !std::is_void_v<typename Avx2Writer<Writer>::type>;
#else
template <class Reader, class Writer>
constexpr bool hasVectorPath = false;
template <class Reader, class Writer>
constexpr bool hasAvx2Path = false;
#endif

// ---- The common frame: source rows top to bottom, pixels left to right; target column x or
// (mirrored) w - 1 - x; target row y or (vertical flag) h - 1 - y. Padding is never written.
// YUYV pairs follow the target order; with an odd width the last target pixel has no partner and
// is not written (in the mirrored twin that pixel would come from source pixel 0).

template <class Reader, class Writer, bool Mirror>
const char* convertPixels(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    constexpr bool pairs = std::is_same_v<Writer, ToYuyv>;
    const int odd = pairs ? (w & 1) : 0;
    const int xBegin = Mirror ? odd : 0;
    const int xEnd = Mirror ? w : w - odd;
    [[maybe_unused]] const bool sse = hasVectorPath<Reader, Writer> && g_vectorLevel >= 1;
    Reader reader(s);
#ifdef KIP_X86_VECTOR
    using Avx2R = typename Avx2Reader<Reader>::type;
    using Avx2W = typename Avx2Writer<Writer>::type;
    std::optional<std::conditional_t<hasAvx2Path<Reader, Writer>, Avx2R, char>> avx2;
    if constexpr (hasAvx2Path<Reader, Writer>) {
        if (g_vectorLevel >= 2)
            avx2.emplace(s);
    }
#endif
    Planes q;
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        reader.row(y);
        int x = xBegin;
#ifdef KIP_X86_VECTOR
        if constexpr (hasAvx2Path<Reader, Writer>) {
            if (avx2) {
                avx2->row(y);
                x = Avx2Row<Avx2R, Avx2W, Mirror>::run(*avx2, src, dst, x, xEnd, w);
            }
        }
        if constexpr (hasVectorPath<Reader, Writer>) {
            if (sse)
                x = vectorRow<typename VectorReader<Reader>::type, typename VectorWriter<Writer>::type, Mirror>(
                    src, dst, x, xEnd, w);
        }
#endif
        for (; x < xEnd; x += kBlock) {
            const int n = std::min(kBlock, xEnd - x); // even for YUYV: xEnd - x is even
            reader.block(src + size_t(x) * Reader::bpp, x, n, q);
            int tx = x;
            if constexpr (Mirror) {
                q.reverse(n);
                tx = w - x - n;
            }
            Writer::block(dst + size_t(tx) * Writer::bpp, n, q);
        }
    }
    return nullptr;
}

// Same format: the pixel bytes unchanged (ARGB keeps its alpha).
template <class Reader, class Writer, bool Mirror>
const char* copyPixels(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    constexpr int bpp = Reader::bpp;
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        if constexpr (Mirror) {
            int x = 0;
#ifdef KIP_X86_VECTOR
            if (g_vectorLevel >= 2)
                x = vectorRow8<typename Avx2Reader<Reader>::type, typename Avx2Writer<Writer>::type, true>(
                    typename Avx2Reader<Reader>::type(s), src, dst, 0, w, w);
            if (g_vectorLevel >= 1)
                x = vectorRow<typename VectorReader<Reader>::type, typename VectorWriter<Writer>::type, true>(src, dst, x,
                                                                                                              w, w);
#endif
            for (; x < w; ++x)
                std::memcpy(dst + size_t(w - 1 - x) * bpp, src + size_t(x) * bpp, bpp);
        } else {
            std::memcpy(dst, src, size_t(w) * bpp);
        }
    }
    return nullptr;
}

// ---- Table sources (INDEXED, GRAY10) into single-pixel targets: each table entry is encoded
// into target bytes once per call, then every pixel is one look-up and one copy.

// INDEXED: 256 palette entries; the index is the pixel byte.
struct IndexedEntries
{
    static constexpr int bpp = 1;
    static constexpr int entries = 256;
    explicit IndexedEntries(const tImageDescriptor&) {}
    static void fill(const tImageDescriptor& s, int first, int n, Planes& q)
    {
        uint8_t idx[kBlock];
        for (int i = 0; i < n; ++i)
            idx[i] = uint8_t(first + i);
        FromIndexed(s).block(idx, 0, n, q);
    }
    void row(int) {}
    static int index(const uint8_t* p, int) { return p[0]; }
};

// GRAY10: 1024 entries per channel, one channel or four (channel 2 * (y mod 2) + (x mod 2)).
template <int Channels>
struct Gray10Entries
{
    static constexpr int bpp = 2;
    static constexpr int entries = 1024 * Channels;
    int rowBase = 0; // entry offset of the current row's even columns
    explicit Gray10Entries(const tImageDescriptor&) {}
    static void fill(const tImageDescriptor& s, int first, int n, Planes& q)
    {
        for (int i = 0; i < n; ++i)
            q.r[i] = uint8_t(load16(s.lut + 2 * (first + i)) >> 8);
        q.greyFromRed(n);
    }
    void row(int y) { rowBase = Channels == 1 ? 0 : 2048 * (y & 1); }
    int index(const uint8_t* p, int x) const
    {
        const int sample = (p[0] << 2) | (p[1] & 3);
        return Channels == 1 ? sample : rowBase + 1024 * (x & 1) + sample;
    }
};

template <class Entries, class Writer, bool Mirror>
const char* lookupPixels(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    constexpr int bpp = Writer::bpp;
    // BGR entries are the first three bytes of ARGB entries; the 4-byte stride lets every pixel
    // but a row's last be written with one 4-byte store that the next pixel overwrites.
    using TableWriter = std::conditional_t<bpp == 3, ToArgb, Writer>;
    constexpr int stride = TableWriter::bpp;
    Entries entries(s);
    constexpr int count = Entries::entries;
    uint8_t table[count * stride];
    Planes q;
    for (int first = 0; first < count; first += kBlock) {
        const int n = std::min(kBlock, count - first);
        Entries::fill(s, first, n, q);
        TableWriter::block(table + first * stride, n, q);
    }
    const bool flip = g_verticalMirror != 0;
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        entries.row(y);
        // target order, so that the overlapping stores run forward
        auto entry = [&](int tx) {
            const int x = Mirror ? w - 1 - tx : tx;
            return table + entries.index(src + size_t(x) * Entries::bpp, x) * stride;
        };
        int tx = 0;
        if constexpr (stride != bpp) {
            for (; tx < w - 1; ++tx)
                std::memcpy(dst + size_t(tx) * bpp, entry(tx), stride);
        }
        for (; tx < w; ++tx)
            std::memcpy(dst + size_t(tx) * bpp, entry(tx), bpp);
    }
    return nullptr;
}

// GRAY10 through its one- or four-channel table.
template <class Writer, bool Mirror>
struct Gray10Lookup
{
    static const char* run(const tImageDescriptor& s, tImageDescriptor& t)
    {
        if (g_vectorLevel >= 2) // gathers from the table beat the per-pixel copies
            return convertPixels<FromGray10, Writer, Mirror>(s, t);
        return (s.modifier & kip::LUT_CORRECTION_1CHANNEL_10_TO_16) ? lookupPixels<Gray10Entries<1>, Writer, Mirror>(s, t)
                                                                    : lookupPixels<Gray10Entries<4>, Writer, Mirror>(s, t);
    }
};

// GRAY10 into 16-bit words: GRAY16 (Copies 1) or BGR_3X16 (the word three times).
template <int Copies>
inline void putWord(uint8_t* d, uint16_t v, bool last)
{
    if constexpr (Copies == 1) {
        store16(d, v);
    } else if (!last) {
        // one 8-byte store; its last two bytes are overwritten by the next pixel
        const uint64_t q = v * 0x0001000100010001ull;
        std::memcpy(d, &q, 8);
    } else {
        store16(d, v), store16(d + 2, v), store16(d + 4, v);
    }
}

// Source pixels x0 .. w - 1 of each row; target order, so that the overlapping stores run
// forward and only the last target pixel of the range is written exactly.
template <int Channels, int Copies, bool Mirror>
void gray10WordPixels(const tImageDescriptor& s, const uint8_t* src, uint8_t* dst, int y, int x0, int w)
{
    constexpr int bpp = 2 * Copies;
    Gray10Entries<Channels> entries(s);
    entries.row(y);
    const uint8_t* const lut = s.lut; // held locally: the byte stores below may alias the descriptor
    const int txBegin = Mirror ? 0 : x0, txEnd = Mirror ? w - x0 : w;
    for (int tx = txBegin; tx < txEnd; ++tx) {
        const int x = Mirror ? w - 1 - tx : tx;
        const uint16_t v = load16(lut + 2 * entries.index(src + 2 * size_t(x), x));
        putWord<Copies>(dst + size_t(tx) * bpp, v, tx == txEnd - 1);
    }
}

template <int Copies, bool Mirror>
const char* gray10Words(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    const bool flip = g_verticalMirror != 0;
    const bool oneChannel = (s.modifier & kip::LUT_CORRECTION_1CHANNEL_10_TO_16) != 0;
#ifdef KIP_X86_VECTOR
    std::optional<Avx2Gray10Table> table;
    if (g_vectorLevel >= 2)
        table.emplace(s, [](uint16_t v) { return uint32_t(v); });
#endif
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = targetRow(t, y, h, flip);
        int x = 0;
#ifdef KIP_X86_VECTOR
        if (table) {
            table->row(y);
            x = gray10WordRow8<Copies, Mirror>(*table, src, dst, w);
        }
#endif
        if (oneChannel)
            gray10WordPixels<1, Copies, Mirror>(s, src, dst, y, x, w);
        else
            gray10WordPixels<4, Copies, Mirror>(s, src, dst, y, x, w);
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
    for (const int y : kernelRows(h)) {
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
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(placement.row(y)) * t.pitch;
        if constexpr (Mirror) {
            int k = 0;
#ifdef KIP_X86_VECTOR
            if (g_vectorLevel >= 1)
                k = mirrorMacropixels(src, dst, pairs);
#endif
            for (; k < pairs; ++k) {
                const uint8_t* m = src + 4 * k;
                uint8_t* d = dst + 4 * (pairs - 1 - k);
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

// One ARGB pixel p into the three bytes at d.
template <Hue Kind>
inline void hueFromArgb(const uint8_t* p, uint8_t* d)
{
    int a, b, c;
    if constexpr (Kind == Hue::Hdi) {
        kip::rgbToHdi(p[2], p[1], p[0], a, b, c);
    } else {
        rgbToHls(p[2], p[1], p[0], a, b, c);
        if constexpr (Kind == Hue::Hsl)
            std::swap(b, c);
    }
    d[0] = uint8_t(a);
    d[1] = uint8_t(b);
    d[2] = uint8_t(c);
}

// ARGB into a hue-based format. The vertical flag is ignored; the mirrored twin reads each source
// row from its last pixel.
template <Hue Kind, bool Mirror>
const char* argbToHue(const tImageDescriptor& s, tImageDescriptor& t)
{
    const int w = int(s.width), h = sourceRows(s);
    if (w <= 0 || h <= 0)
        return nullptr;
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(y) * t.pitch;
        int x = 0; // source pixels 0 .. x - 1 are done (target pixels w - x .. w - 1 when mirrored)
#ifdef KIP_X86_VECTOR
        if (g_vectorLevel >= 2) {
            using Writer = std::conditional_t<Kind == Hue::Hdi, Avx2ToHdi, Avx2ToHls<Kind == Hue::Hsl>>;
            x = vectorRow8<Avx2Argb, Writer, Mirror>(Avx2Argb(s), src, dst, 0, w, w);
        }
#endif
        for (; x < w; ++x)
            hueFromArgb<Kind>(src + 4 * size_t(x), dst + 3 * size_t(Mirror ? w - 1 - x : x));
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
    for (const int y : kernelRows(h)) {
        const uint8_t* src = s.data + size_t(y) * s.pitch;
        uint8_t* dst = t.data + size_t(y) * t.pitch;
        int x = 0;
#ifdef KIP_X86_VECTOR
        if (g_vectorLevel >= 2) {
            using Reader = std::conditional_t<Kind == Hue::Hdi, Avx2FromHdi, Avx2FromHls<Kind == Hue::Hsl>>;
            x = vectorRow8<Reader, Avx2KeepArgb, false>(Reader(s), src, dst, 0, w, w);
        }
#endif
        src += 3 * size_t(x);
        dst += 4 * size_t(x);
        for (; x < w; ++x, src += 3, dst += 4) {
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

template <class Reader, class Writer>
Kernel copyKernel(bool mirrored)
{
    return mirrored ? &copyPixels<Reader, Writer, true> : &copyPixels<Reader, Writer, false>;
}

// Table sources: YUYV targets need the colours of both pixels of a pair; the others take the
// pre-encoded table.
template <class Writer, bool Mirror>
struct IndexedLookup
{
    static const char* run(const tImageDescriptor& s, tImageDescriptor& t)
    {
        if (g_vectorLevel >= 2) // gathers from the palette beat the per-pixel copies
            return convertPixels<FromIndexed, Writer, Mirror>(s, t);
        return lookupPixels<IndexedEntries, Writer, Mirror>(s, t);
    }
};

template <template <class, bool> class Lookup, class Reader>
Kernel fromTable(uint32_t target, bool mirrored)
{
    switch (target) {
    case kip::ARGB_4X8_DWORD: return mirrored ? &Lookup<ToArgb, true>::run : &Lookup<ToArgb, false>::run;
    case kip::RGB_565_WORD: return mirrored ? &Lookup<To565, true>::run : &Lookup<To565, false>::run;
    case kip::BGR_3X8_BYTE: return mirrored ? &Lookup<ToBgr, true>::run : &Lookup<ToBgr, false>::run;
    case kip::GRAY_8_BYTE: return mirrored ? &Lookup<ToGray8, true>::run : &Lookup<ToGray8, false>::run;
    case kip::YUYV_4X8_BYTE: return convertKernel<Reader, ToYuyv>(mirrored);
    default: return nullptr;
    }
}

template <Hue Kind>
Kernel toHueKernel(bool mirrored)
{
    return mirrored ? &argbToHue<Kind, true> : &argbToHue<Kind, false>;
}

} // namespace

void setColorSpaceVectorCode(bool enabled)
{
    setColorSpaceVectorLevel(enabled ? 2 : 0);
}

int setColorSpaceVectorLevel(int highest)
{
    g_vectorLevel = std::clamp(highest, 0, processorVectorLevel());
    return g_vectorLevel;
}

int colorSpaceVectorLevel()
{
    return g_vectorLevel;
}

Kernel colorSpaceKernel(uint32_t source, uint32_t target, bool mirrored)
{
    switch (source) {
    case kip::ARGB_4X8_DWORD:
        switch (target) {
        case kip::ARGB_4X8_DWORD: return copyKernel<FromArgb, KeepArgb>(mirrored);
        case kip::HLS_3X8_BYTE:
        case kip::HSV_3X8_BYTE: return toHueKernel<Hue::Hls>(mirrored);
        case kip::HSL_3X8_BYTE: return toHueKernel<Hue::Hsl>(mirrored);
        case kip::HDI_3X8_BYTE: return toHueKernel<Hue::Hdi>(mirrored);
        default: return fromReader<FromArgb>(target, mirrored);
        }
    case kip::RGB_565_WORD:
        if (target == kip::RGB_565_WORD)
            return copyKernel<From565, To565>(mirrored);
        if (target == kip::INDEXED_8_BYTE)
            return mirrored ? &indexFrom565<true> : &indexFrom565<false>;
        return fromReader<From565>(target, mirrored);
    case kip::BGR_3X8_BYTE:
        if (target == kip::BGR_3X8_BYTE)
            return copyKernel<FromBgr, ToBgr>(mirrored);
        return fromReader<FromBgr>(target, mirrored);
    case kip::INDEXED_8_BYTE:
        return fromTable<IndexedLookup, FromIndexed>(target, mirrored);
    case kip::GRAY_10_WORD:
        if (target == kip::GRAY_16_WORD)
            return mirrored ? &gray10Words<1, true> : &gray10Words<1, false>;
        if (target == kip::BGR_3X16_WORD)
            return mirrored ? &gray10Words<3, true> : &gray10Words<3, false>;
        return fromTable<Gray10Lookup, FromGray10>(target, mirrored);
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
