#include "foundation/records/kulz77rle.h"

#include "foundation/log/kulogstream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr unsigned kG = 7;                  // gamma prefix limit
constexpr uint32_t kMaxLzLength = 256;
constexpr uint32_t kMaxShortRun = 1u << kG; // 128
constexpr uint32_t kMaxRunToken = 0xFE00;   // 65024
constexpr uint32_t kWindow = 0xFD00;        // 64768
constexpr unsigned kMaxRunTableEntries = 31;
// Whole-run handling in the parse applies to runs longer than this.
constexpr uint32_t kLongRunParse = 256;
// Candidates visited per chain walk. Only the ratio depends on it; it bounds the time on inputs
// where one byte pair occurs thousands of times.
constexpr unsigned kChainLimit = 512;
constexpr uint32_t kInfinite = 0x7FFFFFFF;

// Length of gamma(v) in bits: k ones, a zero unless k = G, k value bits.
inline unsigned gammaBits(uint32_t v)
{
    const unsigned k = unsigned(std::bit_width(v)) - 1;
    return k == kG ? 2 * kG : 2 * k + 1;
}

// Set of escape codes (at most 256) with the lowest and highest member at hand.
class CodeSet
{
public:
    void clear() { m_words.fill(0); }
    void set(unsigned c) { m_words[c >> 6] |= uint64_t(1) << (c & 63); }
    void reset(unsigned c) { m_words[c >> 6] &= ~(uint64_t(1) << (c & 63)); }
    bool any() const { return (m_words[0] | m_words[1] | m_words[2] | m_words[3]) != 0; }
    unsigned highest() const
    {
        for (int w = 3; w >= 0; --w)
            if (m_words[w])
                return unsigned(w * 64 + 63 - std::countl_zero(m_words[w]));
        return 0;
    }
    unsigned lowest() const
    {
        for (unsigned w = 0; w < 4; ++w)
            if (m_words[w])
                return w * 64 + unsigned(std::countr_zero(m_words[w]));
        return 0;
    }

private:
    std::array<uint64_t, 4> m_words{};
};

} // namespace

namespace {
std::string formatMessage(const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return std::string("KuLz77Rle: ") + text;
}
} // namespace

KxLz77Rle::KxLz77Rle(const char* format, ...) : KxBase(std::string())
{
    va_list args;
    va_start(args, format);
    static_cast<KxBase&>(*this) = KxBase(formatMessage(format, args));
    va_end(args);
}

KuDataBuffer<unsigned char> KuLz77Rle::compress(const KuDataBuffer<unsigned char>& input,
                                               uint32_t* inPlaceReserve)
{
    const std::vector<uint8_t> result = compressBytes(
        std::span<const uint8_t>(input.getConstPtr(), input.getLength()), inPlaceReserve);
    try {
        return KuDataBuffer<unsigned char>(uint32_t(result.size()), result.data());
    } catch (const std::bad_alloc&) {
        throw KxLz77Rle("Memory allocation failed!");
    }
}

std::vector<uint8_t> KuLz77Rle::compressBytes(std::span<const uint8_t> input, uint32_t* inPlaceReserve)
{
    kuLogI.printf("KuLz77Rle::compress In: %d", int(std::min<size_t>(input.size(), INT_MAX)));
    // Offsets, run lengths and the pair table are sized for 64 KiB.
    if (input.size() > kMaxInputLength)
        throw KxLz77Rle("Input too large");
    std::vector<uint8_t> result;
    try {
        KuLz77Rle encoder(input);
        result = encoder.encode(inPlaceReserve);
    } catch (const std::bad_alloc&) {
        throw KxLz77Rle("Memory allocation failed!");
    }
    const int total = int(result.size());
    if (input.empty()) {
        kuLogI.printf("KuLz77Rle::compress Out: %d", total);
    } else {
        // The change in percent (negative when smaller) and the bits per input byte.
        const double n = double(input.size());
        kuLogI.printf("KuLz77Rle::compress Out: %d, %5.2f%% (%4.2f b/B)", total,
                      total * 100.0 / n - 100.0 + 0.005, total * 8.0 / n + 0.005);
    }
    return result;
}

KuLz77Rle::KuLz77Rle(std::span<const uint8_t> input)
    : m_in(input.data()), m_n(uint32_t(input.size()))
{
}

std::vector<uint8_t> KuLz77Rle::encode(uint32_t* inPlaceReserve)
{
    findMatches();
    buildRunTable(m_runCounter);

    // Escape width: the first E that is not cheaper than its predecessor ends the search.
    uint64_t bestCost = 0x80000;
    unsigned bestE = 1;
    uint32_t tokens = 0;
    for (unsigned e = 1; e <= 8; ++e) {
        m_e = e;
        optimizeLength(false);
        const uint32_t swaps = optimizeEscape(tokens);
        const uint64_t cost = uint64_t(e + 3) * swaps + uint64_t(e) * tokens;
        if (cost >= bestCost)
            break;
        bestCost = cost;
        bestE = e;
    }
    if (bestE == 1) {
        // Without an escape code every literal is an escape swap of 3 extra bits.
        m_e = 0;
        optimizeLength(false);
        const uint64_t cost = 3 * uint64_t(optimizeEscape(tokens));
        if (cost < bestCost)
            bestE = 0;
    }
    m_e = bestE;

    m_x = 0;
    optimizeLength(true);
    uint64_t bestLz = lzCostOfParse(0);
    unsigned bestX = 0;
    for (unsigned x = 1; x <= 4; ++x) {
        const uint64_t cost = lzCostOfParse(x);
        if (cost < bestLz) {
            bestLz = cost;
            bestX = x;
        }
    }
    if (bestX) {
        m_x = bestX;
        optimizeLength(true);
    }
    optimizeEscape(tokens);

    // Final run-byte table: one count per run token that the output will write.
    uint32_t counts[256] = {};
    for (uint32_t p = 0; p < m_n; p += m_mode[p] == MODE_LITERAL ? 1 : m_length[p]) {
        if (m_mode[p] != MODE_RUN)
            continue;
        const uint32_t length = m_length[p];
        counts[m_in[p]] += length / kMaxRunToken;
        if (length % kMaxRunToken >= 2)
            ++counts[m_in[p]];
    }
    buildRunTable(counts);

    output();

    const uint32_t streamLength = uint32_t((m_bitPosition + 7) >> 3);
    const uint32_t headerLength = 5 + uint32_t(m_runTable.size());
    std::vector<uint8_t> result;
    result.reserve(headerLength + streamLength);
    result.push_back(uint8_t(m_runTable.size() + 4));
    result.push_back(uint8_t(m_e));
    result.push_back(uint8_t(m_initialEscape));
    result.push_back(uint8_t(kG + 1));
    result.push_back(uint8_t(m_x));
    result.insert(result.end(), m_runTable.begin(), m_runTable.end());
    result.insert(result.end(), m_stream.begin(), m_stream.begin() + streamLength);

    if (inPlaceReserve) {
        // Safety distance: the shortfall of the worst position, where the decompressor would
        // write a byte before reading the token that produces it, plus 2.
        const int64_t margin = m_n ? m_smallestMargin - int64_t(streamLength) : 0;
        const int64_t safety = margin < 0 ? 2 - margin : 0;
        const int64_t reserve =
            safety - int64_t(headerLength) - int64_t(streamLength) + int64_t(m_n) + 3;
        // An input that does not compress can give a start before the buffer: the data then
        // starts at the buffer's start, and the buffer is simply the compressed length.
        *inPlaceReserve = uint32_t(std::max<int64_t>(reserve, 0));
    }
    return result;
}

// Runs, the byte-pair chain and the best LZ77 match of every position.
void KuLz77Rle::findMatches()
{
    const uint32_t n = m_n;
    const uint8_t* in = m_in;
    m_runLength.assign(n, 1);
    m_runDistance.assign(n, 0);
    m_pairDistance.assign(n, 0);
    m_matchLength.assign(n, 0);
    m_matchOffset.assign(n, 0);

    for (uint32_t start = 0; start < n;) {
        uint32_t end = start + 1;
        while (end < n && in[end] == in[start])
            ++end;
        if (end - start >= 2) {
            ++m_runCounter[in[start]];
            for (uint32_t i = start; i < end; ++i) {
                m_runLength[i] = end - i;
                m_runDistance[i] = i - start;
            }
        }
        start = end;
    }

    {
        // The latest position of each byte pair. A short input has few distinct pairs: an
        // open-addressed table of about 2n slots (each slot holds a position; the pair is read
        // back from the input) costs O(n) to set up, where a table of all 65536 pairs would be
        // filled on every call.
        const uint32_t pairs = n > 1 ? n - 1 : 0;
        const uint32_t slots = std::min<uint32_t>(65536, std::bit_ceil(std::max<uint32_t>(2 * pairs, 64)));
        const bool direct = slots == 65536;
        std::vector<int32_t> latest(slots, -1);
        const unsigned mask = slots - 1;
        for (uint32_t i = 0; i < pairs; ++i) {
            const unsigned pair = unsigned(in[i]) << 8 | in[i + 1];
            unsigned slot = direct ? pair : (pair * 40503u >> 4) & mask;
            if (!direct)
                while (latest[slot] >= 0 && (unsigned(in[latest[slot]]) << 8 | in[latest[slot] + 1]) != pair)
                    slot = (slot + 1) & mask;
            const int32_t last = latest[slot];
            if (last >= 0 && i - uint32_t(last) < 65536)
                m_pairDistance[i] = uint16_t(i - uint32_t(last));
            latest[slot] = int32_t(i);
        }
    }

    // 3-byte hash, bytes past the end counting as 0.
    std::vector<uint8_t> hash(n);
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned b1 = i + 1 < n ? in[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? in[i + 2] : 0;
        hash[i] = uint8_t(3 * in[i] + 5 * b1 + 7 * b2);
    }

    // Bits saved by a match, for E = 0 and X = 0 (both only shift every candidate's cost).
    auto saving = [](uint32_t length, uint32_t offset) -> int {
        if (length == 2)
            return offset <= 256 ? 16 - 10 : INT_MIN / 2;
        return int(length * 8) -
               int(8 + gammaBits(length - 1) + gammaBits(((offset - 1) >> 8) + 1));
    };

    int64_t lastRunEnd[256];
    uint32_t lastRunLength[256] = {};
    std::fill(std::begin(lastRunEnd), std::end(lastRunEnd), -1);

    for (uint32_t p = 0; p < n; ++p) {
        const uint32_t run = m_runLength[p];
        const uint32_t maxLength = std::min(kMaxLzLength, n - p);
        uint32_t bestLength = 0, bestOffset = 0;
        int bestSaving = INT_MIN;
        if (m_pairDistance[p]) {
            bestLength = 2;
            bestOffset = m_pairDistance[p];
            bestSaving = saving(2, bestOffset);
        }

        // Candidates end a run of exactly `run` bytes with the same pair as this position's run:
        // they agree on the run and on the byte after it.
        if (p + run < n && bestLength < maxLength) {
            uint32_t pairAt = p + run - 1;
            for (unsigned steps = 0; steps < kChainLimit; ++steps) {
                const uint32_t back = m_pairDistance[pairAt];
                if (!back || pairAt < back)
                    break;
                pairAt -= back;
                if (pairAt < run - 1)
                    break;
                const uint32_t j = pairAt - (run - 1);
                const uint32_t offset = p - j;
                if (offset > kWindow)
                    break;
                if (m_runLength[j] != run || hash[j + bestLength] != hash[p + bestLength])
                    continue;
                uint32_t length = std::min(run + 1, maxLength);
                while (length < maxLength && in[j + length] == in[p + length])
                    ++length;
                if (length > bestLength) {
                    const int s = saving(length, offset);
                    if (s > bestSaving) {
                        bestLength = length;
                        bestOffset = offset;
                        bestSaving = s;
                        if (bestLength == maxLength)
                            break;
                    }
                }
            }
        }

        // Inside a run, offset 1 continues it.
        if (m_runDistance[p] >= 1) {
            const uint32_t length = std::min(run, maxLength);
            if (length >= 2 && saving(length, 1) > bestSaving) {
                bestLength = length;
                bestOffset = 1;
                bestSaving = saving(length, 1);
            }
        }

        // At the start of a run longer than the match: copy from an earlier run of the byte.
        if (m_runDistance[p] == 0 && run >= 2) {
            const uint8_t b = in[p];
            if (run > bestLength && lastRunEnd[b] >= 0) {
                const uint32_t length = std::min({run, lastRunLength[b], maxLength});
                const uint32_t offset = p - (uint32_t(lastRunEnd[b]) - length + 1);
                if (length >= 2 && offset <= kWindow && saving(length, offset) > bestSaving) {
                    bestLength = length;
                    bestOffset = offset;
                    bestSaving = saving(length, offset);
                }
            }
            lastRunEnd[b] = p + run - 1;
            lastRunLength[b] = run;
        }

        if (bestLength < 2 || (bestLength == 2 && bestOffset > 256))
            bestLength = bestOffset = 0;
        m_matchLength[p] = uint16_t(bestLength);
        m_matchOffset[p] = uint16_t(bestOffset);
    }
}

// Up to 31 byte values, the highest count first (ties to the lower value); a count of 0 ends it.
void KuLz77Rle::buildRunTable(const uint32_t* counts)
{
    uint32_t left[256];
    std::copy(counts, counts + 256, left);
    m_runTable.clear();
    while (m_runTable.size() < kMaxRunTableEntries) {
        unsigned best = 0;
        for (unsigned v = 1; v < 256; ++v)
            if (left[v] > left[best])
                best = v;
        if (!left[best])
            break;
        m_runTable.push_back(uint8_t(best));
        left[best] = 0;
    }
    std::fill(std::begin(m_runTableIndex), std::end(m_runTableIndex), 0);
    std::fill(std::begin(m_runByteBits), std::end(m_runByteBits), 14);
    for (unsigned r = 1; r <= m_runTable.size(); ++r) {
        m_runTableIndex[m_runTable[r - 1]] = uint8_t(r);
        m_runByteBits[m_runTable[r - 1]] = uint8_t(gammaBits(r));
    }
}

uint32_t KuLz77Rle::costLz(uint32_t length, uint32_t offset) const
{
    if (length == 2)
        return m_e + 10;
    return m_e + m_x + 8 + gammaBits(length - 1) + gammaBits(((offset - 1) >> (8 + m_x)) + 1);
}

uint32_t KuLz77Rle::costRunToken(uint32_t length, uint8_t byte) const
{
    if (length <= kMaxShortRun)
        return m_e + 3 + gammaBits(length - 1) + m_runByteBits[byte];
    return m_e + kG + 11 + gammaBits((length - 1) / 256 + 1) + m_runByteBits[byte];
}

// A whole run as outputRle writes it: full-size tokens, then the rest (a single byte as a
// literal that may need an escape swap).
uint32_t KuLz77Rle::costRun(uint32_t length, uint8_t byte) const
{
    uint32_t cost = 0;
    for (; length > kMaxRunToken; length -= kMaxRunToken)
        cost += costRunToken(kMaxRunToken, byte);
    if (length == 1)
        return cost + m_e + 11;
    return cost + costRunToken(length, byte);
}

// Backward walk: the cheapest bit cost from every position to the end and the token that gives
// it. Literals cost 8 here; their escape swaps are settled by optimizeEscape.
void KuLz77Rle::optimizeLength(bool trimLengths)
{
    const uint32_t n = m_n;
    const uint8_t* in = m_in;
    m_cost.resize(size_t(n) + 1);
    m_mode.resize(n);
    m_length.resize(n);
    m_offset.resize(n);
    m_cost[n] = 0;

    for (int64_t pos = int64_t(n) - 1; pos >= 0;) {
        const uint32_t p = uint32_t(pos);
        const uint8_t b = in[p];
        const uint32_t fromStart = m_runDistance[p];

        if (fromStart >= 2 && fromStart + m_runLength[p] > kLongRunParse) {
            // A long run is parsed as a whole from its start: the walk reaches its last byte
            // first and continues before its start.
            const uint32_t start = p - fromStart;
            const uint32_t full = fromStart + m_runLength[p];
            const uint32_t after = m_cost[start + full];
            uint32_t bestLength = full;
            uint32_t best = costRun(full, b) + after;
            if (trimLengths) {
                const uint32_t shortest = std::max<uint32_t>(2, full - kMaxShortRun);
                for (uint32_t length = full - 1; length >= shortest; --length) {
                    const uint32_t tail = full - length;
                    const uint32_t cost =
                        costRun(length, b) + (tail == 1 ? 8 : costRun(tail, b)) + after;
                    if (cost < best) {
                        best = cost;
                        bestLength = length;
                    }
                }
            }
            for (uint32_t i = start; i < start + full; ++i) {
                const uint32_t rest = full - (i - start);
                m_cost[i] = best;
                m_mode[i] = rest >= 2 ? MODE_RUN : MODE_LITERAL;
                m_length[i] = rest;
                m_offset[i] = 0;
            }
            m_length[start] = bestLength;
            if (bestLength < full) {
                const uint32_t tail = full - bestLength;
                const uint32_t i = start + bestLength;
                m_cost[i] = (tail == 1 ? 8 : costRun(tail, b)) + after;
                m_mode[i] = tail >= 2 ? MODE_RUN : MODE_LITERAL;
                m_length[i] = tail;
            }
            pos = int64_t(start) - 1;
            continue;
        }

        uint32_t runCost = kInfinite, runLength = 0;
        const uint32_t run = m_runLength[p];
        if (run >= 2) {
            runLength = run;
            runCost = costRun(run, b) + m_cost[p + run];
            if (trimLengths)
                for (uint32_t length = 2; length < run; length *= 2) {
                    const uint32_t cost = costRun(length, b) + m_cost[p + length];
                    if (cost < runCost) {
                        runCost = cost;
                        runLength = length;
                    }
                }
        }

        uint32_t lzCost = kInfinite, lzLength = 0, lzOffset = 0;
        const uint32_t match = m_matchLength[p];
        if (match >= 2) {
            lzLength = match;
            lzOffset = m_matchOffset[p];
            lzCost = costLz(match, lzOffset) + m_cost[p + match];
            if (trimLengths && match >= 3) {
                uint32_t trimCost = kInfinite, trimLength = 0, trimOffset = 0;
                for (uint32_t length = 4; length < match; length *= 2) {
                    const uint32_t cost = costLz(length, lzOffset) + m_cost[p + length];
                    if (cost < trimCost) {
                        trimCost = cost;
                        trimLength = length;
                        trimOffset = lzOffset;
                    }
                }
                const uint32_t pair = m_pairDistance[p];
                if (pair >= 1 && pair <= 256) {
                    const uint32_t cost = costLz(2, pair) + m_cost[p + 2];
                    if (cost < trimCost) {
                        trimCost = cost;
                        trimLength = 2;
                        trimOffset = pair;
                    }
                }
                if (trimCost < lzCost && trimCost < runCost) {
                    lzCost = trimCost;
                    lzLength = trimLength;
                    lzOffset = trimOffset;
                }
            }
        }

        // A run wins over an LZ77 match of equal cost, both over a literal of equal cost.
        if (runCost <= lzCost) {
            m_cost[p] = runCost;
            m_mode[p] = MODE_RUN;
            m_length[p] = runLength;
            m_offset[p] = 0;
        } else {
            m_cost[p] = lzCost;
            m_mode[p] = MODE_LZ;
            m_length[p] = lzLength;
            m_offset[p] = uint16_t(lzOffset);
        }
        const uint32_t literalCost = 8 + m_cost[p + 1];
        if (literalCost < m_cost[p]) {
            m_cost[p] = literalCost;
            m_mode[p] = MODE_LITERAL;
            m_length[p] = 1;
            m_offset[p] = 0;
        }
        --pos;
    }
}

// Escape swaps, from the last literal to the first. A[c] is the number of swaps needed from here
// on when the escape code is c at this point, B[c] the swaps on the path the recorded targets
// take; `count` is the smallest A and `current` the code that has it (the swap target of a
// literal that collides). Codes with the smallest A are kept as a set.
uint32_t KuLz77Rle::optimizeEscape(uint32_t& tokens)
{
    const uint32_t n = m_n;
    const unsigned codes = 1u << m_e;
    std::array<uint32_t, 256> a{}, b{};
    CodeSet cheapest;
    for (unsigned c = 0; c < codes; ++c)
        cheapest.set(c);
    unsigned current = 0;
    uint32_t count = 0;

    std::vector<uint32_t> literals;
    tokens = 0;
    for (uint32_t p = 0; p < n;) {
        if (m_mode[p] == MODE_LITERAL) {
            literals.push_back(p);
            ++p;
        } else {
            ++tokens;
            p += m_length[p];
        }
    }

    m_swapTarget.resize(n);
    for (size_t k = literals.size(); k-- > 0;) {
        const uint32_t p = literals[k];
        const unsigned c = m_e ? unsigned(m_in[p]) >> (8 - m_e) : 0;
        m_swapTarget[p] = uint8_t(current);
        if (a[c] == count)
            cheapest.reset(c);
        a[c] = count + 1;
        b[c] = b[current] + 1;
        if (c == current) {
            if (cheapest.any()) {
                current = cheapest.highest();
            } else {
                ++count;
                for (unsigned s = 0; s < codes; ++s)
                    if (a[s] == count)
                        cheapest.set(s);
            }
        }
    }
    m_initialEscape = cheapest.lowest();
    return b[m_initialEscape];
}

uint64_t KuLz77Rle::lzCostOfParse(unsigned x) const
{
    uint64_t total = 0;
    for (uint32_t p = 0; p < m_n;) {
        const uint32_t length = m_mode[p] == MODE_LITERAL ? 1 : m_length[p];
        if (m_mode[p] == MODE_LZ) {
            if (length == 2)
                total += m_e + 10;
            else
                total += m_e + x + 8 + gammaBits(length - 1) +
                         gammaBits(((uint32_t(m_offset[p]) - 1) >> (8 + x)) + 1);
        }
        p += length;
    }
    return total;
}

void KuLz77Rle::putBits(unsigned n, uint32_t value)
{
    if (!n)
        return;
    const uint64_t lastByte = (m_bitPosition + n - 1) >> 3;
    if (lastByte >= kMaxStreamLength)
        throw KxLz77Rle("Output buffer overflow");
    if (lastByte >= m_stream.size()) // zero bytes on demand, doubling, up to the stream limit
        m_stream.resize(std::min<uint64_t>(kMaxStreamLength, std::max<uint64_t>(2 * m_stream.size(), lastByte + 1)), 0);
    for (unsigned i = n; i-- > 0; ++m_bitPosition)
        if ((value >> i) & 1)
            m_stream[m_bitPosition >> 3] |= uint8_t(0x80u >> (m_bitPosition & 7));
}

void KuLz77Rle::putGamma(uint32_t value)
{
    const unsigned k = unsigned(std::bit_width(value)) - 1;
    putBits(k, (1u << k) - 1);
    if (k < kG)
        putBits(1, 0);
    putBits(k, value);
}

// Positions up to lastPosition belong to the token begun at m_tokenStartByte.
void KuLz77Rle::coverTokenEnd(uint32_t lastPosition)
{
    m_smallestMargin = std::min(m_smallestMargin, int64_t(m_n - lastPosition) + m_tokenStartByte);
}

void KuLz77Rle::outputLiteral(uint8_t byte, unsigned swapTarget)
{
    m_tokenStartByte = uint32_t(m_bitPosition >> 3);
    if ((unsigned(byte) >> (8 - m_e)) != m_escape) {
        putBits(8, byte);
        return;
    }
    putBits(m_e, m_escape);
    putGamma(1);
    putBits(2, 0b10);
    putBits(m_e, swapTarget);
    putBits(8 - m_e, byte);
    m_escape = swapTarget;
}

void KuLz77Rle::outputLz(uint32_t length, uint32_t offset)
{
    m_tokenStartByte = uint32_t(m_bitPosition >> 3);
    putBits(m_e, m_escape);
    if (length == 2) {
        putGamma(1);
        putBits(1, 0);
        putBits(8, (256 - offset) & 0xFF);
        return;
    }
    const uint32_t d = offset - 1;
    putGamma(length - 1);
    putGamma((d >> (8 + m_x)) + 1);
    putBits(m_x, d >> 8);
    putBits(8, 255 - (d & 0xFF));
}

void KuLz77Rle::outputRunByte(uint8_t byte)
{
    if (const unsigned r = m_runTableIndex[byte]) {
        putGamma(r);
    } else {
        putGamma(32 + byte / 8);
        putBits(3, byte);
    }
}

void KuLz77Rle::outputRle(uint8_t byte, uint32_t length, uint32_t position)
{
    while (length) {
        m_tokenStartByte = uint32_t(m_bitPosition >> 3);
        if (length == 1) {
            // What is left of a run split into full tokens; swapping to the current code keeps it.
            outputLiteral(byte, m_escape);
            coverTokenEnd(position);
            return;
        }
        const uint32_t n = std::min(length, kMaxRunToken);
        putBits(m_e, m_escape);
        putGamma(1);
        putBits(2, 0b11);
        if (n <= kMaxShortRun) {
            putGamma(n - 1);
        } else {
            const uint32_t v = n - 1;
            putGamma((1u << kG) + ((v & 0xFF) >> (8 - kG)));
            putBits(8 - kG, v);
            putGamma(v / 256 + 1);
        }
        outputRunByte(byte);
        position += n;
        length -= n;
        coverTokenEnd(position - 1);
    }
}

// A trimmed match was found for a longer length; a nearer copy of the shorter one is cheaper.
uint32_t KuLz77Rle::nearestOffset(uint32_t position, uint32_t length, uint32_t offset) const
{
    uint32_t j = position;
    for (unsigned steps = 0; steps < kChainLimit; ++steps) {
        const uint32_t back = m_pairDistance[j];
        if (!back || j < back)
            break;
        j -= back;
        if (position - j >= offset)
            break;
        if (std::memcmp(m_in + j, m_in + position, length) == 0)
            return position - j;
    }
    return offset;
}

void KuLz77Rle::output()
{
    // Most streams are shorter than their input; putBits grows the buffer when one is not.
    m_stream.assign(std::min<uint32_t>(kMaxStreamLength, m_n / 2 + 64), 0);
    m_bitPosition = 0;
    m_escape = m_initialEscape;
    m_smallestMargin = INT64_MAX;
    for (uint32_t p = 0; p < m_n;) {
        const uint32_t length = m_length[p];
        switch (m_mode[p]) {
        case MODE_LITERAL:
            outputLiteral(m_in[p], m_swapTarget[p]);
            coverTokenEnd(p);
            ++p;
            break;
        case MODE_LZ:
            outputLz(length, length >= 3 ? nearestOffset(p, length, m_offset[p]) : m_offset[p]);
            coverTokenEnd(p + length - 1);
            p += length;
            break;
        default:
            outputRle(m_in[p], length, p);
            p += length;
            break;
        }
    }
    putBits(m_e, m_escape);
    putGamma(2);
    putGamma(255);
}
