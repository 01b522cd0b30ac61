#include "image/kiprlekernels.h"

#include "image/kipbayerkernels.h"
#include "image/kipimageformat.h"
#include "image/kippixel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Run-length-encoded images. The stream is a sequence of 2-byte tokens (value, count):
//   count 1..255        a run of `count` units of `value`
//   count 0, value 1    every remaining unit is 0; the stream ends
//   count 0, value != 1 end of the stream
// A unit is a pixel (grey, indexed, 8-bit Bayer) or one byte of a BGR pixel (order B, G, R). Runs
// cross row ends, and in BGR streams pixel boundaries, freely.
//
// The decoders read the stream once and write each target pixel once: the colour-space ones fill
// the target row segment of a run directly (one packed pixel stored k times), the Bayer ones
// expand runs into a ring of line stores and demosaic a target row (through the Bayer kernels' own
// row code) whenever a source row completes. The reader never looks past the stream's end: a
// token needs both of its bytes inside the data size, else the stream has run under.

namespace KipImageConverterFunctions {
namespace {

using namespace kip::pixel;

struct Messages
{
    const char* underrun;
    const char* invalid;
    const char* incomplete;
};

constexpr Messages kGrayMessages{"GRAYRLEtoX input buffer underrun", "GRAYRLEtoX input data invalid",
                                 "GRAYRLEtoX image incomplete"};
constexpr Messages kIndexedMessages{"INDEXEDRLEtoX input buffer underrun", "INDEXEDRLEtoX input data invalid",
                                    "INDEXEDRLEtoX image incomplete"};
constexpr Messages kBgrMessages{"BGRRLEtoX input buffer underrun", "BGRRLEtoX input data invalid",
                                "BGRRLEtoX image incomplete"};
constexpr Messages kBayerMessages{"BAYER8RLEtoX input buffer underrun", "BAYER8RLEtoX input data invalid",
                                  "BAYER8RLEtoX image incomplete"};

constexpr const char* kMissingLut = "convertImage missing lut";

// Widest Bayer row the decoders keep line stores for (5 rows of it in high quality).
constexpr uint32_t kMaxBayerWidth = 1u << 20;

// ---- the stream reader --------------------------------------------------------------------------

// Reads the tokens of s into the sink, unitsPerRow units per row, s.height rows. The sink gets:
//   run(v, c, k) k >= 1 units of value v, units c .. c+k-1 of the current row
//   endRow()     the current row is complete
//   stop(c)      decoding ends with an error after c units of the current row (c < unitsPerRow)
// Returns null or the family's message, in the order of precedence: an end token before the last
// unit (incomplete); a run or fill with no unit left (invalid data); a token cut by the end of the
// stream, or a run that is the stream's last token (underrun).
// The position (r, c) lives in this function's registers; sinks keep only per-row state, so that
// their stores into the target do not force a reload of the position for every token.
template <class Sink>
const char* readStream(const tImageDescriptor& s, uint64_t unitsPerRow, Sink& sink, const Messages& m)
{
    const uint8_t* p = s.data;
    const uint8_t* const e = s.data ? s.data + s.dataSize : nullptr;
    const uint32_t height = s.height;
    uint32_t r = 0;   // current row
    uint64_t c = 0;   // units of the current row written
    for (;;) {
        // The common token: a run with more stream behind it that ends inside the current row.
        if (r < height) {
            const uint64_t room = unitsPerRow - c;
            uint64_t used = 0;
            const uint8_t* q = p;
            for (; e - q > 2; q += 2) {
                const uint64_t n = q[1];
                if (n == 0 || used + n >= room)
                    break;
                sink.run(q[0], c + used, n);
                used += n;
            }
            p = q;
            c += used;
        }
        if (e - p < 2) {
            sink.stop(c);
            return m.underrun;
        }
        const uint8_t v = p[0];
        uint64_t n = p[1];
        p += 2;
        if (n == 0) {
            if (v != 1) {
                if (c != 0 || r != height) {
                    sink.stop(c);
                    return m.incomplete;
                }
                return nullptr;
            }
            // fill: zero the rest of the image (c is 0 whenever r == height)
            if (r >= height || unitsPerRow == 0)
                return m.invalid;
            sink.run(0, c, unitsPerRow - c);
            sink.endRow();
            for (++r; r < height; ++r) {
                sink.run(0, 0, unitsPerRow);
                sink.endRow();
            }
            return nullptr;
        }
        if (p >= e) {
            sink.stop(c);
            return m.underrun;
        }
        if (unitsPerRow == 0)
            return m.invalid; // rows of width 0 take no unit
        for (;;) {
            if (r >= height)
                return m.invalid;
            const uint64_t room = unitsPerRow - c;
            if (n < room) {
                sink.run(v, c, n);
                c += n;
                break;
            }
            sink.run(v, c, room);
            sink.endRow();
            c = 0;
            ++r;
            n -= room;
            if (n == 0)
                break;
        }
    }
}

// ---- filling a row segment with one packed pixel --------------------------------------------------

// Stores the B-byte pattern (B = 2 or 4, little-endian in `pattern`) count times from d on.
template <int B>
inline void fillPattern(uint8_t* d, std::size_t count, uint32_t pattern)
{
    std::size_t bytes = count * B;
#if defined(__SSE2__)
    if (bytes >= 16) {
        const __m128i v = B == 2 ? _mm_set1_epi16(short(pattern)) : _mm_set1_epi32(int(pattern));
        uint8_t* const end = d + bytes;
        for (; d + 16 <= end; d += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        if (d < end) // the last 16 bytes again; they start on a pattern boundary (B divides 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(end - 16), v);
        return;
    }
#endif
    for (; bytes; bytes -= B, d += B)
        std::memcpy(d, &pattern, B);
}

// Stores the 3 bytes b0 b1 b2 count times from d on.
inline void fill3(uint8_t* d, std::size_t count, uint8_t b0, uint8_t b1, uint8_t b2)
{
#if defined(__SSE2__)
    if (count >= 16) {
        alignas(16) uint8_t pattern[48];
        for (int i = 0; i < 48; i += 3)
            pattern[i] = b0, pattern[i + 1] = b1, pattern[i + 2] = b2;
        const __m128i p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
        const __m128i p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 16));
        const __m128i p2 = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern + 32));
        uint8_t* const end = d + 3 * count;
        const auto put = [&](uint8_t* q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), p0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), p1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32), p2);
        };
        for (; d + 48 <= end; d += 48)
            put(d);
        if (d < end) // the last 48 bytes again, on a pixel boundary
            put(end - 48);
        return;
    }
#endif
    for (; count; --count, d += 3)
        d[0] = b0, d[1] = b1, d[2] = b2;
}

// Stores the byte v count times from d on, without a call (runs are at most 255 units long, and a
// call in the token loop would cost more than the stores).
inline void fillBytes(uint8_t* d, std::size_t count, uint8_t v)
{
#if defined(__SSE2__)
    if (count >= 16) {
        const __m128i x = _mm_set1_epi8(char(v));
        uint8_t* const end = d + count;
        for (; d + 16 <= end; d += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x);
        if (d < end)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(end - 16), x);
        return;
    }
#endif
    if (count >= 8) {
        const uint64_t x = 0x0101010101010101ull * v;
        for (; count >= 16; count -= 8, d += 8) // without SSE2 only
            std::memcpy(d, &x, 8);
        std::memcpy(d, &x, 8);
        std::memcpy(d + count - 8, &x, 8);
    } else if (count >= 4) {
        const uint32_t x = 0x01010101u * v;
        std::memcpy(d, &x, 4);
        std::memcpy(d + count - 4, &x, 4);
    } else if (count) {
        d[0] = v;
        d[count / 2] = v;
        d[count - 1] = v;
    }
}

// ---- target writers of the colour-space decoders ---------------------------------------------------

// A writer places the pixels of one target row, x = 0 .. w-1 in source order, at x (plain) or at
// w-1-x (mirrored). fill(px, x, k) writes pixels x .. x+k-1, all equal to px; nextRow() moves to
// the next target row (the row above with the vertical flip). Rows begin at multiples of the
// pitch; nothing beyond a row's w pixels is written.
class TargetRows
{
public:
    TargetRows(tImageDescriptor& t, uint32_t rows)
        : m_data(t.data), m_pitch(t.pitch), m_rows(rows), m_flip(g_verticalMirror != 0)
    {
    }
    // Start of row i (i < rows) in writing order. A target without pixels may come without data
    // (nothing is written to it): no row address is formed from null.
    uint8_t* row(uint32_t i) const
    {
        return m_data ? m_data + std::size_t(m_flip ? m_rows - 1 - i : i) * m_pitch : nullptr;
    }
    uint32_t rows() const { return m_rows; }

private:
    uint8_t* m_data;
    std::size_t m_pitch;
    uint32_t m_rows;
    bool m_flip;
};

// The row a writer fills.
class RowCursor
{
public:
    RowCursor(tImageDescriptor& t, uint32_t height) : m_rows(t, height)
    {
        if (height)
            m_row = m_rows.row(0);
    }
    uint8_t* row() const { return m_row; }
    void next()
    {
        if (++m_y < m_rows.rows())
            m_row = m_rows.row(m_y);
    }

private:
    TargetRows m_rows;
    uint8_t* m_row = nullptr;
    uint32_t m_y = 0;
};

struct Rgb
{
    int r, g, b;
};

// Pixels stored whole: ARGB words, RGB565 words, BGR bytes, grey or index bytes.
template <class Out, bool Mirror>
class PixelWriter
{
public:
    using Px = typename Out::Px;

    PixelWriter(tImageDescriptor& t, uint64_t width, uint32_t height) : m_cursor(t, height), m_width(width) {}

    static Px make(int r, int g, int b) { return Out::make(r, g, b); }

    void fill(Px px, std::size_t x, std::size_t k)
    {
        const std::size_t at = Mirror ? m_width - x - k : x;
        Out::fill(m_cursor.row() + at * Out::kBpp, k, px);
    }

    void nextRow() { m_cursor.next(); }

private:
    RowCursor m_cursor;
    std::size_t m_width;
};

struct ArgbOut
{
    static constexpr int kBpp = 4;
    using Px = uint32_t;
    static Px make(int r, int g, int b)
    {
        uint8_t d[4];
        putArgb(d, r, g, b);
        Px w;
        std::memcpy(&w, d, 4);
        return w;
    }
    static void fill(uint8_t* d, std::size_t k, Px px) { fillPattern<4>(d, k, px); }
};

struct Rgb565Out
{
    static constexpr int kBpp = 2;
    using Px = uint32_t;
    static Px make(int r, int g, int b)
    {
        uint8_t d[2];
        put565(d, r, g, b);
        return uint32_t(d[0] | (d[1] << 8));
    }
    static void fill(uint8_t* d, std::size_t k, Px px) { fillPattern<2>(d, k, px); }
};

struct BgrOut
{
    static constexpr int kBpp = 3;
    struct Px
    {
        uint8_t b[3];
    };
    static Px make(int r, int g, int b)
    {
        Px p;
        putBgr(p.b, r, g, b);
        return p;
    }
    static void fill(uint8_t* d, std::size_t k, Px px) { fill3(d, k, px.b[0], px.b[1], px.b[2]); }
};

struct Gray8Out
{
    static constexpr int kBpp = 1;
    using Px = uint8_t;
    static Px make(int r, int g, int b) { return gray8(r, g, b); }
    static void fill(uint8_t* d, std::size_t k, Px px) { fillBytes(d, k, px); }
};

// YUYV: the pixels of a row pair up as (0, 1), (2, 3), ... in source order; the first of a pair is
// held until the second arrives. A mirrored writer puts the pair of pixels 2j, 2j+1 at positions
// w-2-2j, w-1-2j with its lumas exchanged. An odd width leaves the last pixel of each row
// unpaired: nothing is written for it (mirrored: target position 0 keeps its content).
template <bool Mirror>
class YuyvWriter
{
public:
    using Px = Rgb;

    YuyvWriter(tImageDescriptor& t, uint64_t width, uint32_t height) : m_cursor(t, height), m_width(width) {}

    static Px make(int r, int g, int b) { return {r, g, b}; }

    void fill(Px px, std::size_t x, std::size_t k)
    {
        if (x & 1) { // pixel x - 1 waits for its partner
            pair(x - 1, m_held, px);
            ++x;
            --k;
        }
        if (const std::size_t pairs = k / 2) {
            uint8_t d[4];
            putYuyvPair(d, px.r, px.g, px.b, px.r, px.g, px.b);
            uint32_t pattern;
            std::memcpy(&pattern, d, 4);
            const std::size_t at = Mirror ? m_width - x - 2 * pairs : x;
            fillPattern<4>(m_cursor.row() + 2 * at, pairs, pattern);
        }
        if (k & 1)
            m_held = px;
    }

    void nextRow() { m_cursor.next(); }

private:
    // The pair of pixels x, x+1 (x even).
    void pair(std::size_t x, const Px& p0, const Px& p1)
    {
        if constexpr (Mirror)
            putYuyvPair(m_cursor.row() + 2 * (m_width - 2 - x), p1.r, p1.g, p1.b, p0.r, p0.g, p0.b);
        else
            putYuyvPair(m_cursor.row() + 2 * x, p0.r, p0.g, p0.b, p1.r, p1.g, p1.b);
    }

    RowCursor m_cursor;
    std::size_t m_width;
    Px m_held{};
};

// ---- unit readers of the colour-space decoders -------------------------------------------------------

// Grey units: the pixel (v, v, v). No correction table.
template <class W>
struct GraySink
{
    W& w;
    void run(uint8_t v, uint64_t c, uint64_t k) { w.fill(W::make(v, v, v), std::size_t(c), std::size_t(k)); }
    void endRow() { w.nextRow(); }
    void stop(uint64_t) {}
};

// Units copied unchanged: grey or index into a GRAY8 or INDEXED target, BGR bytes into BGR.
struct CopySink
{
    RowCursor cursor;
    void run(uint8_t v, uint64_t c, uint64_t k) { fillBytes(cursor.row() + c, std::size_t(k), v); }
    void endRow() { cursor.next(); }
    void stop(uint64_t) {}
};

// Index units: the colour B, G, R of palette entry v (bytes 4v .. 4v+2; byte 3 is not used).
template <class W>
struct IndexedSink
{
    W& w;
    const uint8_t* palette;
    void run(uint8_t v, uint64_t c, uint64_t k)
    {
        const uint8_t* e = palette + 4 * v;
        w.fill(W::make(e[2], e[1], e[0]), std::size_t(c), std::size_t(k));
    }
    void endRow() { w.nextRow(); }
    void stop(uint64_t) {}
};

// BGR units: bytes gather three at a time into a pixel, across runs; unit c is byte c mod 3 of
// pixel c / 3. A row holds 3w units, so a row end is always a pixel boundary.
template <class W>
struct BgrSink
{
    W& w;
    uint8_t b = 0, g = 0; // the gathered bytes of an unfinished pixel

    void run(uint8_t v, uint64_t c, uint64_t k)
    {
        std::size_t x = std::size_t(c / 3);
        switch (c % 3) {
        case 1:
            g = v;
            if (--k == 0)
                return;
            [[fallthrough]];
        case 2:
            w.fill(W::make(v, g, b), x++, 1);
            --k;
            break;
        default: break;
        }
        if (const uint64_t whole = k / 3)
            w.fill(W::make(v, v, v), x, std::size_t(whole));
        if (k % 3)
            b = g = v; // a second byte of v, if any, is the green one
    }
    void endRow() { w.nextRow(); }
    void stop(uint64_t) {}
};

// ---- the colour-space decoders ----------------------------------------------------------------------

enum class Family { Gray, Indexed, Bgr };

template <class W, Family F>
const char* decodeInto(const tImageDescriptor& s, W& w)
{
    if constexpr (F == Family::Gray) {
        GraySink<W> sink{w};
        return readStream(s, s.width, sink, kGrayMessages);
    } else if constexpr (F == Family::Indexed) {
        IndexedSink<W> sink{w, s.lut};
        return readStream(s, s.width, sink, kIndexedMessages);
    } else {
        BgrSink<W> sink{w};
        return readStream(s, 3 * uint64_t(s.width), sink, kBgrMessages);
    }
}

template <class Out, Family F, bool Mirror>
[[gnu::flatten]] const char* colourDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    if (F == Family::Indexed && (!s.lut || s.lutSize < 1024))
        return kMissingLut; // no palette: nothing to read the colours from
    PixelWriter<Out, Mirror> w(t, s.width, s.height);
    return decodeInto<PixelWriter<Out, Mirror>, F>(s, w);
}

template <Family F, bool Mirror>
[[gnu::flatten]] const char* yuyvDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    if (F == Family::Indexed && (!s.lut || s.lutSize < 1024))
        return kMissingLut;
    YuyvWriter<Mirror> w(t, s.width, s.height);
    return decodeInto<YuyvWriter<Mirror>, F>(s, w);
}

// Grey into GRAY8 or INDEXED, index into INDEXED: the units themselves; mirrored as pixels.
template <bool Mirror>
[[gnu::flatten]] const char* copyDecoder(const tImageDescriptor& s, tImageDescriptor& t, const Messages& m)
{
    if constexpr (Mirror) {
        PixelWriter<Gray8Out, true> w(t, s.width, s.height);
        GraySink<PixelWriter<Gray8Out, true>> sink{w};
        return readStream(s, s.width, sink, m);
    } else {
        CopySink sink{RowCursor(t, s.height)};
        return readStream(s, s.width, sink, m);
    }
}

template <bool Mirror>
const char* grayCopyDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    return copyDecoder<Mirror>(s, t, kGrayMessages);
}

template <bool Mirror>
const char* indexedCopyDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    return copyDecoder<Mirror>(s, t, kIndexedMessages);
}

// BGR into BGR without horizontal mirroring: unit i of a row is byte i of the target row.
[[gnu::flatten]] const char* bgrCopyDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    CopySink sink{RowCursor(t, s.height)};
    return readStream(s, 3 * uint64_t(s.width), sink, kBgrMessages);
}

template <Family F, bool Mirror>
Kernel pickColour(uint32_t target)
{
    switch (target) {
    case kip::ARGB_4X8_DWORD: return &colourDecoder<ArgbOut, F, Mirror>;
    case kip::RGB_565_WORD: return &colourDecoder<Rgb565Out, F, Mirror>;
    case kip::BGR_3X8_BYTE:
        if constexpr (F == Family::Bgr && !Mirror)
            return &bgrCopyDecoder;
        else
            return &colourDecoder<BgrOut, F, Mirror>;
    case kip::YUYV_4X8_BYTE: return &yuyvDecoder<F, Mirror>;
    case kip::GRAY_8_BYTE:
        if constexpr (F == Family::Gray)
            return &grayCopyDecoder<Mirror>;
        else
            return &colourDecoder<Gray8Out, F, Mirror>;
    case kip::INDEXED_8_BYTE:
        if constexpr (F == Family::Gray)
            return &grayCopyDecoder<Mirror>;
        else if constexpr (F == Family::Indexed)
            return &indexedCopyDecoder<Mirror>;
        else
            return nullptr;
    default: return nullptr;
    }
}

// ---- the Bayer decoders ---------------------------------------------------------------------------

// Line stores: 2k+1 rows (k = 1 bilinear, 2 high quality) used as a ring, sized from the width on
// first need and kept for later frames; 16 spare bytes per row, so that no vector read of the row
// code reaches into the next store.
uint8_t* lineStores(std::size_t bytes)
{
    thread_local std::vector<uint8_t> stores;
    if (stores.size() < bytes)
        stores.resize(bytes);
    return stores.data();
}

// Units go into the store of the current source row. When row r completes and r >= 2k, target row
// r-2k is written from rows r-2k .. r. An error in the middle of a row writes the target pixels
// that the units before it complete (a target pixel needs the window up to its centre's column + k,
// in the current row up to the centre's column + 1 for bilinear, + 0 for high quality).
template <bool HQ>
class BayerSink
{
public:
    static constexpr int k = HQ ? 2 : 1;
    static constexpr int kRing = 2 * k + 1;

    BayerSink(const tImageDescriptor& s, tImageDescriptor& t, Bayer8RowKernel rowKernel, const uint8_t* table)
        : m_rowKernel(rowKernel), m_table(table), m_format(s.colorFormat), m_width(int(s.width)),
          m_targetWidth(m_width - 2 * k), m_targets(t, s.height > uint32_t(2 * k) ? s.height - 2 * k : 0)
    {
        m_stride = std::size_t(m_width) + 16;
        m_stores = lineStores(kRing * m_stride);
        m_current = m_stores;
    }

    void run(uint8_t v, uint64_t c, uint64_t n)
    {
        uint8_t* d = m_current + c;
#if defined(__SSE2__)
        // Whole 16-byte stores: the bytes beyond the run lie in the row's spare bytes or in
        // columns that later units overwrite before any window reads them.
        const __m128i x = _mm_set1_epi8(char(v));
        for (std::size_t i = 0; i < n; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), x);
#else
        std::memset(d, v, std::size_t(n));
#endif
    }

    void endRow()
    {
        if (m_r >= 2 * k)
            writeRow(m_targetWidth);
        ++m_r;
        m_current = store(m_r);
    }

    void stop(uint64_t c)
    {
        if (m_r >= 2 * k && uint32_t(m_r - 2 * k) < m_targets.rows())
            writeRow(std::min(int(c) - 2, m_targetWidth));
    }

private:
    uint8_t* store(int64_t row) { return m_stores + std::size_t(row % kRing) * m_stride; }

    // Target pixels 0 .. n-1 of target row m_r - 2k.
    void writeRow(int n)
    {
        if (n <= 0)
            return;
        const uint8_t* rows[kRing];
        for (int j = 0; j < kRing; ++j)
            rows[j] = store(m_r - 2 * k + j);
        m_rowKernel(rows, int((m_r - k) & 1), m_format, m_table, m_targets.row(uint32_t(m_r - 2 * k)), n,
                    m_targetWidth);
    }

    Bayer8RowKernel m_rowKernel;
    const uint8_t* m_table;
    uint32_t m_format;
    int m_width;
    int m_targetWidth;
    TargetRows m_targets;
    std::size_t m_stride = 0;
    uint8_t* m_stores = nullptr;
    uint8_t* m_current = nullptr; // the store of the current source row
    int64_t m_r = 0;              // current source row
};

template <bool HQ, bool Mirror, uint32_t Target>
[[gnu::flatten]] const char* bayerDecoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    if (s.width > kMaxBayerWidth)
        return kBayerMessages.invalid; // wider than any line store we keep
    // The 4-channel 8-to-8 table only with its bit; otherwise, or when it is short, the identity.
    const uint8_t* table =
        (s.modifier & kip::LUT_CORRECTION_4CHANNEL_8_TO_8) && s.lut && s.lutSize >= 768 ? s.lut : nullptr;
    BayerSink<HQ> sink(s, t, bayer8RowKernel(HQ, Target, Mirror), table);
    return readStream(s, s.width, sink, kBayerMessages);
}

template <bool HQ, bool Mirror>
Kernel pickBayer(uint32_t target)
{
    switch (target) {
    case kip::ARGB_4X8_DWORD: return &bayerDecoder<HQ, Mirror, kip::ARGB_4X8_DWORD>;
    case kip::RGB_565_WORD: return &bayerDecoder<HQ, Mirror, kip::RGB_565_WORD>;
    case kip::BGR_3X8_BYTE: return &bayerDecoder<HQ, Mirror, kip::BGR_3X8_BYTE>;
    case kip::YUYV_4X8_BYTE: return &bayerDecoder<HQ, Mirror, kip::YUYV_4X8_BYTE>;
    case kip::GRAY_8_BYTE: return &bayerDecoder<HQ, Mirror, kip::GRAY_8_BYTE>;
    default: return nullptr;
    }
}

// ---- the encoders ---------------------------------------------------------------------------------

// How many of the first n units at p equal v.
inline std::size_t sameUnits(const uint8_t* p, std::size_t n, uint8_t v)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(char(v));
    for (; i + 16 <= n; i += 16) {
        const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned differ = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want))) & 0xFFFFu;
        if (differ)
            return i + std::size_t(__builtin_ctz(differ));
    }
#endif
    while (i < n && p[i] == v)
        ++i;
    return i;
}

// Appends runs to the stream: a run ends where the value changes or at 255 units; runs go on
// across rows.
class RunWriter
{
public:
    RunWriter(uint8_t* out, uint8_t first) : m_out(out), m_begin(out), m_value(first) {}

    // The next n units.
    void units(const uint8_t* u, std::size_t n)
    {
        uint8_t* out = m_out; // locals: the stores through out may alias the members
        uint8_t v = m_value;
        unsigned count = m_count;
        for (std::size_t i = 0; i < n;) {
            if (u[i] == v && count < 255) {
                const std::size_t same = sameUnits(u + i, std::min<std::size_t>(n - i, 255 - count), v);
                count += unsigned(same);
                i += same;
                continue;
            }
            // the value changes at u[i], or the run is full: u[i] starts the next run
            out[0] = v;
            out[1] = uint8_t(count);
            out += 2;
            v = u[i++];
            count = 1;
        }
        m_out = out;
        m_value = v;
        m_count = count;
    }

    // The last run and the end token; returns the stream length in bytes.
    std::size_t finish()
    {
        emit();
        m_value = 0;
        m_count = 0;
        emit();
        return std::size_t(m_out - m_begin);
    }

private:
    void emit()
    {
        m_out[0] = m_value;
        m_out[1] = uint8_t(m_count);
        m_out += 2;
    }

    uint8_t* m_out;
    uint8_t* m_begin;
    uint8_t m_value;
    unsigned m_count = 0;
};

// Bpp 1: GRAY8 or INDEXED through the 1-channel table (with its bit); Bpp 3: BGR through channels
// 0, 1, 2 of the 4-channel table (with its bit). Rows bottom up with the vertical flag, pixels right
// to left with the horizontal flag; the bytes of a pixel always in the order B, G, R. A row that
// needs a table or reversing is first laid out as units in a line store. The target must hold the
// longest stream, a run per unit and the end token; the check is made before anything is written.
template <int Bpp>
const char* encoder(const tImageDescriptor& s, tImageDescriptor& t)
{
    const uint64_t w = s.width, h = s.height;
    const uint64_t units = w * h * Bpp;
    if (!t.data || uint64_t(t.capacity) < 2 * units + 2)
        return Bpp == 1 ? "GRAYtoGRAYRLE target buffer too small" : "BGRtoBGRRLE target buffer too small";
    const uint32_t bit = Bpp == 1 ? kip::LUT_CORRECTION_1CHANNEL_8_TO_8 : kip::LUT_CORRECTION_4CHANNEL_8_TO_8;
    const bool useTable = (s.modifier & bit) && s.lut && s.lutSize >= (Bpp == 1 ? 256u : 768u);
    if (units == 0) {
        t.data[0] = 0, t.data[1] = 0; // the end token alone
        t.dataSize = 2;
        return nullptr;
    }
    const bool hflip = g_horizontalMirror != 0, vflip = g_verticalMirror != 0;
    const std::size_t line = std::size_t(w) * Bpp;
    uint8_t* const store = (useTable || hflip) ? lineStores(line) : nullptr;
    // The units of row i, in stream order.
    const auto rowUnits = [&](uint64_t i) -> const uint8_t* {
        const uint8_t* row = s.data + std::size_t(vflip ? h - 1 - i : i) * s.pitch;
        if (!store)
            return row;
        const uint8_t* table = useTable ? s.lut : identityCorrectionTable();
        for (std::size_t x = 0; x < std::size_t(w); ++x) {
            const uint8_t* p = row + (hflip ? std::size_t(w) - 1 - x : x) * Bpp;
            for (int j = 0; j < Bpp; ++j)
                store[x * Bpp + j] = table[256 * j + p[j]];
        }
        return store;
    };
    const uint8_t* first = rowUnits(0);
    RunWriter out(t.data, first[0]);
    out.units(first, line);
    for (uint64_t i = 1; i < h; ++i)
        out.units(rowUnits(i), line);
    t.dataSize = uint32_t(out.finish());
    return nullptr;
}

} // namespace

Kernel rleDecodeKernel(int sizeStep, uint32_t sourceColorFormat, uint32_t targetColorFormat, bool mirrored)
{
    if (sizeStep == 2 || sizeStep == 4) {
        if (!(sourceColorFormat & kip::BAYER_8_FORMATS) || (sourceColorFormat & (sourceColorFormat - 1)))
            return nullptr;
        if (sizeStep == 4)
            return mirrored ? pickBayer<true, true>(targetColorFormat) : pickBayer<true, false>(targetColorFormat);
        return mirrored ? pickBayer<false, true>(targetColorFormat) : pickBayer<false, false>(targetColorFormat);
    }
    if (sizeStep != 0)
        return nullptr;
    switch (sourceColorFormat) {
    case kip::GRAY_8_BYTE:
        return mirrored ? pickColour<Family::Gray, true>(targetColorFormat)
                        : pickColour<Family::Gray, false>(targetColorFormat);
    case kip::INDEXED_8_BYTE:
        return mirrored ? pickColour<Family::Indexed, true>(targetColorFormat)
                        : pickColour<Family::Indexed, false>(targetColorFormat);
    case kip::BGR_3X8_BYTE:
        return mirrored ? pickColour<Family::Bgr, true>(targetColorFormat)
                        : pickColour<Family::Bgr, false>(targetColorFormat);
    default: return nullptr;
    }
}

Kernel rleEncodeKernel(uint32_t colorFormat)
{
    switch (colorFormat) {
    case kip::GRAY_8_BYTE:
    case kip::INDEXED_8_BYTE: return &encoder<1>;
    case kip::BGR_3X8_BYTE: return &encoder<3>;
    default: return nullptr;
    }
}

} // namespace KipImageConverterFunctions
