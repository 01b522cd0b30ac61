#pragma once
// A decoder of the firmware compressor's format, written from the format description alone (it
// plays the camera's 8051 decompressor). It shares no code with the encoder.
//
// Format: header {R+4, E, escape code, G+1, X, R run-table bytes}, then an MSB-first bit stream.
// Each token begins with E bits; bits that differ from the current escape code are the top bits of
// a plain literal. Otherwise gamma(v) follows:
//   v = 1: 0 -> LZ77 of length 2, offset 256 - bits(8) (0 means 256)
//          1 0 -> escape swap: bits(E) new code, bits(8-E) low bits of a literal
//          1 1 -> run: gamma(w); w < 2^G: n = w + 1; else h = w - 2^G, l = bits(8-G),
//                 m = gamma - 1, n = m*256 + h*2^(8-G) + l + 1; then the run byte
//   v = 2: gamma(255) ends the stream, otherwise LZ77 of length 3 with that offset prefix
//   v >= 3: LZ77 of length v + 1; offset prefix gamma(q+1), bits(X) p, bits(8) b,
//           d = q*2^(8+X) + p*256 + (255 - b) + 1
// Run byte: gamma(r), r <= R: table entry r; 32 <= r <= 63: (r - 32)*8 + bits(3).

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lz77rletest {

struct DecodeError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// How many tokens of each kind a stream held.
struct TokenCounts
{
    uint32_t plainLiterals = 0;
    uint32_t escapeSwaps = 0;
    uint32_t lz2 = 0;
    uint32_t lzLong = 0; // length 3 to 256
    uint32_t shortRuns = 0;
    uint32_t longRuns = 0;
};

struct Header
{
    unsigned R = 0, E = 0, escape = 0, G = 0, X = 0;
    std::vector<uint8_t> runTable;
    size_t size = 0;
};

// Memory model: compressed bytes are fetched one at a time in order (the header first), output
// bytes are stored and loaded by index. Lets the same decoder run on separate buffers or on one
// buffer shared in place.
template <typename Memory>
class Decoder
{
public:
    explicit Decoder(Memory& memory) : m(memory) {}

    Header header;
    TokenCounts counts;

    void run()
    {
        readHeader();
        unsigned escape = header.escape;
        const unsigned E = header.E, G = header.G, X = header.X;
        for (;;) {
            const unsigned c = bits(E);
            if (c != escape) {
                put(uint8_t((c << (8 - E)) | bits(8 - E)));
                ++counts.plainLiterals;
                continue;
            }
            const unsigned v = gamma();
            if (v == 1) {
                if (bit() == 0) {
                    const unsigned o = bits(8);
                    copy(o ? 256 - o : 256, 2);
                    ++counts.lz2;
                } else if (bit() == 0) {
                    const unsigned next = bits(E);
                    put(uint8_t((escape << (8 - E)) | bits(8 - E)));
                    escape = next;
                    ++counts.escapeSwaps;
                } else {
                    const unsigned w = gamma();
                    uint32_t n;
                    if (w < (1u << G)) {
                        n = w + 1;
                        ++counts.shortRuns;
                    } else {
                        const uint32_t h = w - (1u << G);
                        const uint32_t l = bits(8 - G);
                        const uint32_t mm = gamma() - 1;
                        n = mm * 256 + h * (1u << (8 - G)) + l + 1;
                        ++counts.longRuns;
                    }
                    const uint8_t b = runByte();
                    for (uint32_t k = 0; k < n; ++k)
                        put(b);
                }
            } else {
                const unsigned w = gamma();
                if (v == 2 && w == 255)
                    break;
                const uint32_t q = w - 1;
                const uint32_t p = bits(X);
                const uint32_t b = bits(8);
                copy(q * (1u << (8 + X)) + p * 256 + (255 - b) + 1, v + 1);
                ++counts.lzLong;
            }
        }
        // The rest of the last byte is padding of zero bits, and nothing follows it.
        while (m_bitsLeft)
            if (bit() != 0)
                throw DecodeError("non-zero padding");
        if (m.hasMore())
            throw DecodeError("bytes after the end token");
    }

    uint32_t outputLength() const { return m_out; }

private:
    Memory& m;
    uint32_t m_out = 0;
    unsigned m_byte = 0, m_bitsLeft = 0;

    void readHeader()
    {
        const unsigned follow = m.fetch();
        if (follow < 4)
            throw DecodeError("header too short");
        header.R = follow - 4;
        header.E = m.fetch();
        header.escape = m.fetch();
        header.G = m.fetch() - 1;
        header.X = m.fetch();
        if (header.E > 8 || header.G != 7 || header.X > 4 || header.R > 31)
            throw DecodeError("bad header");
        if (header.E < 8 && header.escape >> header.E)
            throw DecodeError("escape code wider than E");
        for (unsigned r = 0; r < header.R; ++r)
            header.runTable.push_back(uint8_t(m.fetch()));
        header.size = 5 + header.R;
    }

    unsigned bit()
    {
        if (!m_bitsLeft) {
            m_byte = m.fetch();
            m_bitsLeft = 8;
        }
        --m_bitsLeft;
        return (m_byte >> m_bitsLeft) & 1;
    }
    unsigned bits(unsigned n)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    unsigned gamma()
    {
        unsigned k = 0;
        // Up to G one-bits; the terminating zero is left out after G ones.
        while (k < header.G && bit())
            ++k;
        return (1u << k) | bits(k);
    }
    uint8_t runByte()
    {
        const unsigned r = gamma();
        if (r >= 1 && r <= header.R)
            return header.runTable[r - 1];
        if (r >= 32 && r <= 63)
            return uint8_t((r - 32) * 8 + bits(3));
        throw DecodeError("bad run byte code " + std::to_string(r));
    }
    void put(uint8_t b) { m.store(m_out++, b); }
    void copy(uint32_t d, uint32_t n)
    {
        if (d == 0 || d > m_out)
            throw DecodeError("copy offset " + std::to_string(d) + " before the output start");
        for (uint32_t k = 0; k < n; ++k, ++m_out)
            m.store(m_out, m.load(m_out - d));
    }
};

// Separate input and output buffers.
struct SeparateMemory
{
    std::span<const uint8_t> in;
    size_t pos = 0;
    std::vector<uint8_t> out;
    size_t limit = 1u << 20;

    unsigned fetch()
    {
        if (pos >= in.size())
            throw DecodeError("read past the end of the stream");
        return in[pos++];
    }
    bool hasMore() const { return pos < in.size(); }
    void store(uint32_t i, uint8_t b)
    {
        if (i >= limit)
            throw DecodeError("output too long");
        if (i >= out.size())
            out.resize(i + 1);
        out[i] = b;
    }
    uint8_t load(uint32_t i) const { return out[i]; }
};

inline std::vector<uint8_t> decode(std::span<const uint8_t> compressed, TokenCounts* counts = nullptr,
                                   Header* header = nullptr)
{
    SeparateMemory mem;
    mem.in = compressed;
    Decoder<SeparateMemory> d(mem);
    d.run();
    if (counts)
        *counts = d.counts;
    if (header)
        *header = d.header;
    return mem.out;
}

// One buffer of reserve + compressed length bytes: the compressed data lies at its end (from
// address reserve on) and the output grows from address 0. A store to a compressed byte that has
// not been fetched yet destroys the stream; so does output beyond the buffer.
struct InPlaceMemory
{
    std::vector<uint8_t> buffer;
    size_t base = 0;    // address of the compressed data
    size_t fetched = 0; // compressed bytes fetched so far
    bool clobbered = false;

    unsigned fetch()
    {
        if (base + fetched >= buffer.size())
            throw DecodeError("read past the end of the stream");
        return buffer[base + fetched++];
    }
    bool hasMore() const { return base + fetched < buffer.size(); }
    void store(uint32_t i, uint8_t b)
    {
        if (i >= buffer.size())
            throw DecodeError("in-place output runs past the buffer");
        if (i >= base + fetched)
            clobbered = true;
        buffer[i] = b;
    }
    uint8_t load(uint32_t i) const { return buffer[i]; }
};

struct InPlaceResult
{
    bool clobbered = false;
    std::vector<uint8_t> out;
};

inline InPlaceResult decodeInPlace(std::span<const uint8_t> compressed, uint32_t reserve)
{
    InPlaceMemory mem;
    mem.buffer.assign(size_t(reserve) + compressed.size(), 0xA5);
    mem.base = reserve;
    std::copy(compressed.begin(), compressed.end(), mem.buffer.begin() + reserve);
    Decoder<InPlaceMemory> d(mem);
    d.run();
    InPlaceResult r;
    r.clobbered = mem.clobbered;
    r.out.assign(mem.buffer.begin(), mem.buffer.begin() + d.outputLength());
    return r;
}

} // namespace lz77rletest
