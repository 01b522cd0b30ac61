#pragma once
// KuLz77Rle: compressor of firmware images for the camera's boot memory. The camera's 8051
// decompressor expands the stream; this program holds no decoder.
//
// Result: header {R+4, E, initial escape code, G+1 = 8, X, R run-table bytes} and a bit stream
// written most significant bit first, the last byte padded with zero bits. Every token starts with
// the E-bit escape code; E bits that differ from it begin a plain literal. After the escape code:
//   gamma(1) 0 bits(8,o)                         LZ77 length 2, offset 256 - o (o = 0: 256)
//   gamma(1) 1 0 bits(E,new) bits(8-E,low)       escape swap: literal (escape, low), then new code
//   gamma(1) 1 1 gamma(n-1) runbyte              short run, 2 <= n <= 128
//   gamma(1) 1 1 gamma(128+h) bits(1,l) gamma(m+1) runbyte
//                                                long run, n - 1 = m*256 + h*2 + l, n <= 65024
//   gamma(n-1) gamma(q+1) bits(X,p) bits(8,b)    LZ77 length 3..256, d - 1 = q*2^(8+X) + p*256 + 255-b
//   gamma(2) gamma(255)                          end of stream
// gamma(v), 1 <= v <= 255: k one-bits (k = index of the top bit of v), a zero-bit unless k = 7,
// then the k bits of v below its top bit. Run byte: gamma(r) for table entry r, else
// gamma(32 + v/8) bits(3, v).

#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kxbase.h"

#include <cstdint>
#include <span>
#include <vector>

// "KuLz77Rle: " followed by the printf-formatted text.
class KxLz77Rle : public KxBase
{
public:
    explicit KxLz77Rle(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class KuLz77Rle
{
public:
    static constexpr uint32_t kMaxInputLength = 65536;
    static constexpr uint32_t kMaxStreamLength = 65536; // bit stream without the header

    // Header and stream of the input (at most kMaxInputLength bytes). When inPlaceReserve is
    // given, it receives where the compressed data has to start in a buffer of reserve +
    // compressed length bytes so that the camera can expand it in place, output from the
    // buffer's start, without overwriting data it has not read yet.
    static KuDataBuffer<unsigned char> compress(const KuDataBuffer<unsigned char>& input,
                                                uint32_t* inPlaceReserve = nullptr);
    // The same on plain bytes.
    static std::vector<uint8_t> compressBytes(std::span<const uint8_t> input,
                                              uint32_t* inPlaceReserve = nullptr);

    KuLz77Rle(const KuLz77Rle&) = delete;
    KuLz77Rle& operator=(const KuLz77Rle&) = delete;

private:
    enum eMode : uint8_t
    {
        MODE_LITERAL,
        MODE_LZ,
        MODE_RUN
    };

    explicit KuLz77Rle(std::span<const uint8_t> input);
    std::vector<uint8_t> encode(uint32_t* inPlaceReserve);

    void findMatches();
    void buildRunTable(const uint32_t* counts);
    void optimizeLength(bool trimLengths);
    // Chooses the swap target of every literal and the initial escape code for the current parse
    // and E; returns the number of escape swaps, and the LZ77 and run tokens in tokens.
    uint32_t optimizeEscape(uint32_t& tokens);
    uint64_t lzCostOfParse(unsigned x) const;

    uint32_t costLz(uint32_t length, uint32_t offset) const;
    uint32_t costRun(uint32_t length, uint8_t byte) const;
    uint32_t costRunToken(uint32_t length, uint8_t byte) const;

    void output();
    void outputLiteral(uint8_t byte, unsigned swapTarget);
    void outputLz(uint32_t length, uint32_t offset);
    void outputRle(uint8_t byte, uint32_t length, uint32_t position);
    void outputRunByte(uint8_t byte);
    void putBits(unsigned n, uint32_t value);
    void putGamma(uint32_t value);
    void coverTokenEnd(uint32_t lastPosition);
    uint32_t nearestOffset(uint32_t position, uint32_t length, uint32_t offset) const;

    const uint8_t* m_in;
    uint32_t m_n;

    // Per position: runs, the byte-pair chain and the best LZ77 match found.
    std::vector<uint32_t> m_runLength;   // run bytes from here on, >= 1
    std::vector<uint32_t> m_runDistance; // distance from the run's first byte
    std::vector<uint16_t> m_pairDistance; // to the previous occurrence of this pair, 0 none
    std::vector<uint16_t> m_matchLength;  // 0 when there is no match
    std::vector<uint16_t> m_matchOffset;
    uint32_t m_runCounter[256] = {};

    // The parse: cheapest bit cost from each position to the end, and the token chosen there.
    std::vector<uint32_t> m_cost;
    std::vector<uint8_t> m_mode;
    std::vector<uint32_t> m_length;
    std::vector<uint16_t> m_offset;
    std::vector<uint8_t> m_swapTarget; // of each literal

    // Parameters of the stream.
    unsigned m_e = 1;
    unsigned m_x = 0;
    unsigned m_initialEscape = 0;
    std::vector<uint8_t> m_runTable;
    uint8_t m_runTableIndex[256] = {}; // entry number, 0 when not in the table
    uint8_t m_runByteBits[256] = {};

    // Output.
    std::vector<uint8_t> m_stream;
    uint64_t m_bitPosition = 0;
    unsigned m_escape = 0;
    uint32_t m_tokenStartByte = 0;
    int64_t m_smallestMargin = 0; // (input length - position) + token start byte, minimised
};
