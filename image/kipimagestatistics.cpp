#include "image/kipimagestatistics.h"

#include "image/kipimage.h"
#include "image/kipimageformat.h"
#include "image/kipvectortarget.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Sums are 64-bit: a 10-bit frame of more than about four million pixels overflows 32 bits.

namespace kip {
namespace {

// The rows of an image as raw bytes; valid only when the data buffer holds every row.
struct Raster
{
    std::size_t w = 0, h = 0, pitch = 0;
    uint32_t format = 0, modifier = 0;
    const uint8_t* data = nullptr;
    const uint8_t* lut = nullptr;
    std::size_t lutSize = 0;
    bool valid = false;

    explicit Raster(const KipImage& image)
    {
        const KipImageFormat& f = image.getFormat();
        w = f.getWidth();
        h = f.getHeight();
        format = f.getColorFormat();
        modifier = f.getModifier();
        pitch = image.getPitch();
        const auto& d = image.getDataBuffer();
        const auto& l = image.getLutBuffer();
        data = d.getConstPtr();
        lut = l.getConstPtr();
        lutSize = lut ? l.getLength() : 0;
        const std::size_t line = w * getBytesPerPixel(format);
        valid = !(modifier & RUN_LENGTH_ENCODED) && w > 0 && h > 0 && data &&
                (h - 1) * pitch + line <= std::size_t(d.getLength());
    }

    bool empty() const { return w == 0 || h == 0; }
    const uint8_t* row(std::size_t y) const { return data + y * pitch; }
    bool table(uint32_t bit, std::size_t bytes, bool useLut) const
    {
        return useLut && (modifier & bit) && lutSize >= bytes;
    }
};

struct SumMax
{
    uint64_t sum = 0;
    uint32_t max = 0;
};

// One byte per pixel, no table: the common case of auto exposure on raw frames.
SumMax bytesSumMax(const Raster& r)
{
    SumMax s;
    for (std::size_t y = 0; y < r.h; ++y) {
        const uint8_t* p = r.row(y);
        std::size_t x = 0;
#if defined(__SSE2__)
        __m128i sums = _mm_setzero_si128(), maxima = _mm_setzero_si128();
        for (; x + 16 <= r.w; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(v, _mm_setzero_si128()));
            maxima = _mm_max_epu8(maxima, v);
        }
        alignas(16) uint64_t part[2];
        alignas(16) uint8_t top[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(part), sums);
        _mm_store_si128(reinterpret_cast<__m128i*>(top), maxima);
        s.sum += part[0] + part[1];
        s.max = std::max<uint32_t>(s.max, *std::max_element(top, top + 16));
#endif
        for (; x < r.w; ++x) {
            s.sum += p[x];
            s.max = std::max<uint32_t>(s.max, p[x]);
        }
    }
    return s;
}

// Any other format: value(row, x) of every pixel.
template <class Value>
SumMax sumMax(const Raster& r, Value value)
{
    SumMax s;
    for (std::size_t y = 0; y < r.h; ++y) {
        const uint8_t* p = r.row(y);
        uint64_t sum = 0;
        uint32_t max = s.max;
        for (std::size_t x = 0; x < r.w; ++x) {
            const uint32_t v = value(p, x);
            sum += v;
            max = std::max(max, v);
        }
        s.sum += sum;
        s.max = max;
    }
    return s;
}

inline uint32_t sample10(const uint8_t* p, std::size_t x)
{
    return (uint32_t(p[2 * x]) << 2) | (p[2 * x + 1] & 3u);
}

// RGB565 expanded to 8 bits with the top bits repeated into the low ones.
struct Rgb8
{
    uint32_t r, g, b;
};

inline Rgb8 expand565(const uint8_t* p, std::size_t x)
{
    const uint32_t v = p[2 * x] | (uint32_t(p[2 * x + 1]) << 8);
    const uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
    return {(r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2)};
}

bool isBayer8(uint32_t f)
{
    return (f & BAYER_8_FORMATS) && !(f & (f - 1));
}

bool isBayer10(uint32_t f)
{
    return (f & BAYER_10_FORMATS) && !(f & (f - 1));
}

// Returns false for a colour format it does not measure.
bool meanAndMax(const Raster& r, uint8_t& mean, uint8_t& max, bool useLut)
{
    const uint32_t f = r.format;
    const bool oneByte = f == GRAY_8_BYTE || f == INDEXED_8_BYTE || isBayer8(f);
    const bool tenBit = f == GRAY_10_WORD || isBayer10(f);
    if (!oneByte && !tenBit && f != ARGB_4X8_DWORD && f != BGR_3X8_BYTE && f != RGB_565_WORD)
        return false;
    if (r.empty() || !r.valid) {
        mean = max = 0;
        return true;
    }
    const uint64_t n = uint64_t(r.w) * r.h;
    SumMax s;
    int shift = 0; // 10-bit values without a table
    if (oneByte) {
        if (r.table(LUT_CORRECTION_1CHANNEL_8_TO_8, 256, useLut)) {
            const uint8_t* t = r.lut;
            s = sumMax(r, [t](const uint8_t* p, std::size_t x) { return uint32_t(t[p[x]]); });
        } else {
            s = bytesSumMax(r);
        }
    } else if (tenBit) {
        if (r.table(LUT_CORRECTION_1CHANNEL_10_TO_16, 2048, useLut)) {
            // the high byte of the 16-bit entry; the maximum on the same 8-bit scale
            const uint8_t* t = r.lut;
            s = sumMax(r, [t](const uint8_t* p, std::size_t x) { return uint32_t(t[2 * sample10(p, x) + 1]); });
        } else {
            s = sumMax(r, [](const uint8_t* p, std::size_t x) { return sample10(p, x); });
            shift = 2;
        }
    } else if (f == ARGB_4X8_DWORD) {
        s = sumMax(r, [](const uint8_t* p, std::size_t x) {
            return (uint32_t(p[4 * x]) + p[4 * x + 1] + p[4 * x + 2]) / 3;
        });
    } else if (f == BGR_3X8_BYTE) {
        s = sumMax(r, [](const uint8_t* p, std::size_t x) {
            return (uint32_t(p[3 * x]) + p[3 * x + 1] + p[3 * x + 2]) / 3;
        });
    } else {
        s = sumMax(r, [](const uint8_t* p, std::size_t x) {
            const Rgb8 c = expand565(p, x);
            return (c.r + c.g + c.b) / 3;
        });
    }
    mean = uint8_t((s.sum / n) >> shift);
    max = uint8_t(s.max >> shift);
    return true;
}

struct Channels
{
    uint64_t sum[3] = {0, 0, 0};
    uint32_t max[3] = {0, 0, 0};
};

// Per channel (0 red, 1 green, 2 blue) of a pixel format with all three channels.
template <class Pixel>
Channels channels(const Raster& r, Pixel pixel)
{
    Channels c;
    for (std::size_t y = 0; y < r.h; ++y) {
        const uint8_t* p = r.row(y);
        for (std::size_t x = 0; x < r.w; ++x) {
            const Rgb8 v = pixel(p, x);
            c.sum[0] += v.r, c.sum[1] += v.g, c.sum[2] += v.b;
            c.max[0] = std::max(c.max[0], v.r), c.max[1] = std::max(c.max[1], v.g), c.max[2] = std::max(c.max[2], v.b);
        }
    }
    return c;
}

// Channel of tile position (x mod 2, y mod 2) of an 8-bit Bayer code: index 2 (y mod 2) + (x mod 2).
void bayerTile(uint32_t f8, int tile[4])
{
    static constexpr int gbrg[4] = {1, 2, 0, 1}, bggr[4] = {2, 1, 1, 0}, grbg[4] = {1, 0, 2, 1}, rggb[4] = {0, 1, 1, 2};
    const int* t = f8 == BAYER_GBRG_8_BYTE ? gbrg : f8 == BAYER_BGGR_8_BYTE ? bggr : f8 == BAYER_GRBG_8_BYTE ? grbg : rggb;
    std::copy(t, t + 4, tile);
}

// Each pixel counts for the channel of its own tile position, on every row (also for odd widths).
// value(row, x, channel) gives the measured value.
// The rows of a Bayer frame: row(pixels, channel of the even columns, of the odd ones, sums).
template <class Row>
Channels bayerRows(const Raster& r, uint32_t f8, Row row)
{
    int tile[4];
    bayerTile(f8, tile);
    Channels c;
    for (std::size_t y = 0; y < r.h; ++y)
        row(r.row(y), tile[2 * (y & 1)], tile[2 * (y & 1) + 1], c);
    return c;
}

template <class Value>
Channels bayerChannels(const Raster& r, uint32_t f8, Value value)
{
    return bayerRows(r, f8, [&r, &value](const uint8_t* p, int chEven, int chOdd, Channels& c) {
        std::size_t x = 0;
        for (; x + 1 < r.w; x += 2) {
            const uint32_t a = value(p, x, chEven), b = value(p, x + 1, chOdd);
            c.sum[chEven] += a, c.max[chEven] = std::max(c.max[chEven], a);
            c.sum[chOdd] += b, c.max[chOdd] = std::max(c.max[chOdd], b);
        }
        if (x < r.w) {
            const uint32_t a = value(p, x, chEven);
            c.sum[chEven] += a, c.max[chEven] = std::max(c.max[chEven], a);
        }
    });
}

// A row's even and odd columns: sums and maxima.
struct EvenOdd
{
    uint64_t sumEven = 0, sumOdd = 0;
    uint32_t maxEven = 0, maxOdd = 0;

    // Folds a vector of sums of all bytes, of sums of the odd bytes and of maxima per byte.
    void add(const uint64_t* all, const uint64_t* odd, const uint8_t* top, int sums, int bytes)
    {
        for (int i = 0; i < sums; ++i)
            sumEven += all[i] - odd[i], sumOdd += odd[i];
        for (int i = 0; i < bytes; i += 2) {
            maxEven = std::max<uint32_t>(maxEven, top[i]);
            maxOdd = std::max<uint32_t>(maxOdd, top[i + 1]);
        }
    }
};

// The rows of one parity (every other row from `rows`): sums and maxima of their even and odd
// columns, whole steps of the vector width only; each returns the columns it read. The vectors
// are folded once, after the last row.
#if defined(__SSE2__)
std::size_t evenOddSse2(const uint8_t* rows, std::size_t stride, std::size_t count, std::size_t x0, std::size_t w,
                        EvenOdd& e)
{
    const std::size_t end = x0 + (w - x0) / 16 * 16;
    const __m128i zero = _mm_setzero_si128();
    __m128i all = zero, odd = zero, maxima = zero;
    for (std::size_t y = 0; y < count; ++y) {
        const uint8_t* p = rows + y * stride;
        for (std::size_t x = x0; x < end; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
            all = _mm_add_epi64(all, _mm_sad_epu8(v, zero));
            odd = _mm_add_epi64(odd, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
            maxima = _mm_max_epu8(maxima, v);
        }
    }
    alignas(16) uint64_t a[2], o[2];
    alignas(16) uint8_t top[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), all);
    _mm_store_si128(reinterpret_cast<__m128i*>(o), odd);
    _mm_store_si128(reinterpret_cast<__m128i*>(top), maxima);
    e.add(a, o, top, 2, 16);
    return end;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
KIP_VECTOR_TARGET_BEGIN("avx2")

std::size_t evenOddAvx2(const uint8_t* rows, std::size_t stride, std::size_t count, std::size_t w, EvenOdd& e)
{
    const std::size_t end = w / 32 * 32;
    const __m256i zero = _mm256_setzero_si256();
    __m256i all = zero, odd = zero, maxima = zero;
    for (std::size_t y = 0; y < count; ++y) {
        const uint8_t* p = rows + y * stride;
        for (std::size_t x = 0; x < end; x += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
            all = _mm256_add_epi64(all, _mm256_sad_epu8(v, zero));
            odd = _mm256_add_epi64(odd, _mm256_sad_epu8(_mm256_srli_epi16(v, 8), zero));
            maxima = _mm256_max_epu8(maxima, v);
        }
    }
    alignas(32) uint64_t a[4], o[4];
    alignas(32) uint8_t top[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), all);
    _mm256_store_si256(reinterpret_cast<__m256i*>(o), odd);
    _mm256_store_si256(reinterpret_cast<__m256i*>(top), maxima);
    e.add(a, o, top, 4, 32);
    return end;
}

KIP_VECTOR_TARGET_END
#endif

// 8-bit Bayer without a table: the even and odd columns of the rows of each parity, 32 or 16
// bytes at a time, the last columns of each row one by one.
Channels bayerBytes(const Raster& r, uint32_t f8)
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
    int tile[4];
    bayerTile(f8, tile);
    Channels c;
    for (std::size_t parity = 0; parity < 2 && parity < r.h; ++parity) {
        const uint8_t* rows = r.row(parity);
        const std::size_t stride = 2 * r.pitch, count = (r.h - parity + 1) / 2;
        EvenOdd e;
        std::size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (avx2)
            x = evenOddAvx2(rows, stride, count, r.w, e);
#endif
#if defined(__SSE2__)
        x = evenOddSse2(rows, stride, count, x, r.w, e);
#endif
        for (std::size_t y = 0; y < count; ++y) {
            const uint8_t* p = rows + y * stride;
            std::size_t i = x;
            for (; i + 1 < r.w; i += 2) {
                e.sumEven += p[i], e.maxEven = std::max<uint32_t>(e.maxEven, p[i]);
                e.sumOdd += p[i + 1], e.maxOdd = std::max<uint32_t>(e.maxOdd, p[i + 1]);
            }
            if (i < r.w)
                e.sumEven += p[i], e.maxEven = std::max<uint32_t>(e.maxEven, p[i]);
        }
        const int chEven = tile[2 * parity], chOdd = tile[2 * parity + 1];
        c.sum[chEven] += e.sumEven, c.max[chEven] = std::max(c.max[chEven], e.maxEven);
        c.sum[chOdd] += e.sumOdd, c.max[chOdd] = std::max(c.max[chOdd], e.maxOdd);
    }
    return c;
}

void zero(uint8_t* out[6])
{
    for (int i = 0; i < 6; ++i)
        *out[i] = 0;
}

void rgbMeanAndMax(const Raster& r, uint8_t* out[6], bool useLut)
{
    const uint32_t f = r.format;
    if (f == GRAY_8_BYTE || f == GRAY_10_WORD) {
        uint8_t mean = 0, max = 0;
        meanAndMax(r, mean, max, useLut);
        *out[0] = *out[1] = *out[2] = mean;
        *out[3] = *out[4] = *out[5] = max;
        return;
    }
    const bool bayer8 = isBayer8(f), bayer10 = isBayer10(f);
    if ((f != ARGB_4X8_DWORD && f != BGR_3X8_BYTE && f != RGB_565_WORD && !bayer8 && !bayer10) || r.empty() ||
        !r.valid) {
        zero(out);
        return;
    }
    const uint64_t n = uint64_t(r.w) * r.h;
    Channels c;
    uint64_t scale[3] = {1, 1, 1};
    int shift = 0;
    if (f == ARGB_4X8_DWORD) {
        c = channels(r, [](const uint8_t* p, std::size_t x) { return Rgb8{p[4 * x + 2], p[4 * x + 1], p[4 * x]}; });
    } else if (f == BGR_3X8_BYTE) {
        c = channels(r, [](const uint8_t* p, std::size_t x) { return Rgb8{p[3 * x + 2], p[3 * x + 1], p[3 * x]}; });
    } else if (f == RGB_565_WORD) {
        c = channels(r, expand565);
    } else if (bayer8) {
        if (r.table(LUT_CORRECTION_4CHANNEL_8_TO_8, 768, useLut)) {
            const uint8_t* t = r.lut;
            c = bayerChannels(r, f, [t](const uint8_t* p, std::size_t x, int ch) { return uint32_t(t[256 * ch + p[x]]); });
        } else {
            c = bayerBytes(r, f);
        }
        scale[0] = scale[2] = 4, scale[1] = 2;
    } else {
        if (r.table(LUT_CORRECTION_4CHANNEL_10_TO_16, 3 * 2048, useLut)) {
            const uint8_t* t = r.lut;
            c = bayerChannels(r, f >> 6, [t](const uint8_t* p, std::size_t x, int ch) {
                return uint32_t(t[2048 * ch + 2 * sample10(p, x) + 1]);
            });
        } else {
            c = bayerChannels(r, f >> 6, [](const uint8_t* p, std::size_t x, int) { return sample10(p, x); });
        }
        scale[0] = scale[2] = 4, scale[1] = 2;
        shift = 2; // also when the values came from the table
    }
    for (int ch = 0; ch < 3; ++ch) {
        // A Bayer channel covers about 1/scale of the pixels; on a tiny or odd-sized frame the
        // scaled mean can pass 255 and is then held there.
        const uint64_t mean = ((c.sum[ch] * scale[ch] / n) >> shift);
        *out[ch] = uint8_t(std::min<uint64_t>(mean, 255));
        *out[3 + ch] = uint8_t(std::min<uint32_t>(c.max[ch] >> shift, 255));
    }
}

} // namespace

void getMeanAndMax(const KipImage& image, uint8_t& mean, uint8_t& max, bool useLut)
{
    meanAndMax(Raster(image), mean, max, useLut);
}

void getRgbMeanAndMax(const KipImage& image, uint8_t& meanR, uint8_t& meanG, uint8_t& meanB, uint8_t& maxR,
                      uint8_t& maxG, uint8_t& maxB, bool useLut)
{
    uint8_t* out[6] = {&meanR, &meanG, &meanB, &maxR, &maxG, &maxB};
    rgbMeanAndMax(Raster(image), out, useLut);
}

} // namespace kip
