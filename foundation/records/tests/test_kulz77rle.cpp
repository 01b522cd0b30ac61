#include "foundation/log/kulog.h"
#include "foundation/log/tests/logcapture.h"
#include "foundation/records/kulz77rle.h"
#include "foundation/records/tests/lz77rletestdecoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed, unsigned alphabet = 256)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng() % alphabet);
    return b;
}

Bytes repeated(uint8_t value, size_t n)
{
    return Bytes(n, value);
}

// Words from a small vocabulary with spaces and line ends, like a text file.
Bytes textLike(size_t n, uint32_t seed)
{
    static const char* words[] = {"the",     "camera", "sensor", "frame",  "exposure", "gain",
                                  "trigger", "pixel",  "line",   "buffer", "of",       "and",
                                  "a",       "to",     "is",     "mode",   "USB",      "FPGA"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const std::string w = words[rng() % std::size(words)];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 9 ? ' ' : '\n');
    }
    b.resize(n);
    return b;
}

Bytes pattern(const std::string& unit, size_t n)
{
    Bytes b;
    while (b.size() < n)
        b.insert(b.end(), unit.begin(), unit.end());
    b.resize(n);
    return b;
}

// Random bytes with runs of the given lengths spliced in.
Bytes randomWithRuns(size_t n, uint32_t seed, std::vector<uint32_t> runs)
{
    std::mt19937 rng(seed);
    Bytes b;
    for (uint32_t r : runs) {
        for (size_t k = 0, gap = 20 + rng() % 200; k < gap; ++k)
            b.push_back(uint8_t(rng()));
        b.insert(b.end(), r, uint8_t(rng()));
    }
    while (b.size() < n)
        b.push_back(uint8_t(rng()));
    return b;
}


std::string format(const char* f, int total, double a, double b)
{
    char text[200];
    std::snprintf(text, sizeof text, f, total, a, b);
    return text;
}

struct Case
{
    std::string name;
    Bytes input;
};

std::vector<Case> corpus()
{
    std::vector<Case> c;
    c.push_back({"empty", {}});
    c.push_back({"one byte", {0x80}});
    c.push_back({"two equal", {7, 7}});
    c.push_back({"random 4096", randomBytes(4096, 1)});
    c.push_back({"random 300 small alphabet", randomBytes(300, 2, 4)});
    c.push_back({"text 16K", textLike(16384, 3)});
    c.push_back({"text 64K", textLike(65536, 4)});
    c.push_back({"repetitive at the limit", pattern("firmware image 0123456789 ", 65536)});
    c.push_back({"small alphabet at the limit", randomBytes(65536, 5, 4)});
    c.push_back({"run 128", repeated(0x41, 128)});
    c.push_back({"run 129", repeated(0x42, 129)});
    c.push_back({"run 256", repeated(0x00, 256)});
    c.push_back({"run 257", repeated(0xFF, 257)});
    c.push_back({"run 65024", repeated(0x5A, 65024)});
    c.push_back({"run 65025", repeated(0x5A, 65025)});
    c.push_back({"run 65026", repeated(0x5B, 65026)});
    c.push_back({"run 65536", repeated(0xC3, 65536)});
    c.push_back({"runs in random data",
                 randomWithRuns(20000, 6, {2, 3, 127, 128, 129, 130, 255, 256, 257, 258, 300, 511,
                                           512, 513, 1000, 4096})});
    c.push_back({"long run then random", [] {
                     Bytes b = repeated(0x11, 40000);
                     Bytes r = randomBytes(20000, 7);
                     b.insert(b.end(), r.begin(), r.end());
                     return b;
                 }()});
    c.push_back({"random then long run", [] {
                     Bytes b = randomBytes(3000, 8);
                     b.insert(b.end(), 62000, 0x99);
                     return b;
                 }()});
    c.push_back({"overlap period 1..7", [] {
                     Bytes b;
                     for (unsigned period = 1; period <= 7; ++period) {
                         Bytes u = randomBytes(period, 100 + period);
                         for (unsigned k = 0; k < 600; ++k)
                             b.push_back(u[k % period]);
                         Bytes noise = randomBytes(17, 200 + period);
                         b.insert(b.end(), noise.begin(), noise.end());
                     }
                     return b;
                 }()});
    c.push_back({"ab repeated", pattern("ab", 5000)});
    c.push_back({"all byte values", [] {
                     Bytes b;
                     for (unsigned k = 0; k < 4096; ++k)
                         b.push_back(uint8_t(k * 97 + (k >> 8)));
                     return b;
                 }()});
    c.push_back({"far copy", [] {
                     Bytes block = randomBytes(2000, 9);
                     Bytes b = block;
                     Bytes filler = repeated(0x20, 60000);
                     b.insert(b.end(), filler.begin(), filler.end());
                     b.insert(b.end(), block.begin(), block.end());
                     return b;
                 }()});
    c.push_back({"runs of two only", pattern("aabbccddeeffgghh", 3000)});
    c.push_back({"incompressible with runs", randomWithRuns(3000, 10, {5, 9, 40})});
    return c;
}

} // namespace

TEST(KuLz77Rle, CorpusDecodesByteForByte)
{
    for (const Case& c : corpus()) {
        SCOPED_TRACE(c.name);
        const Bytes z = KuLz77Rle::compressBytes(c.input);
        lz77rletest::Header h;
        Bytes back;
        ASSERT_NO_THROW(back = lz77rletest::decode(z, nullptr, &h));
        EXPECT_TRUE(back == c.input);
        EXPECT_EQ(z[0], h.R + 4);
        EXPECT_EQ(z[3], 8);
        EXPECT_LE(z.size() - h.size, KuLz77Rle::kMaxStreamLength);
    }
}

TEST(KuLz77Rle, InPlaceReserveKeepsUnreadDataIntact)
{
    for (const Case& c : corpus()) {
        SCOPED_TRACE(c.name);
        uint32_t reserve = 0xDEADBEEF;
        const Bytes z = KuLz77Rle::compressBytes(c.input, &reserve);
        ASSERT_NE(reserve, 0xDEADBEEFu);
        lz77rletest::InPlaceResult r;
        ASSERT_NO_THROW(r = lz77rletest::decodeInPlace(z, reserve));
        EXPECT_FALSE(r.clobbered);
        EXPECT_TRUE(r.out == c.input);
    }
}

TEST(KuLz77Rle, WithoutTheReserveInPlaceDecodingOverwritesItsInput)
{
    // A long run expands from a few stream bytes while the dense stream of the random tail has
    // not been read: data that ends where the output ends is overwritten, the reserve prevents it.
    Bytes in = repeated(0x11, 40000);
    const Bytes tail = randomBytes(20000, 19);
    in.insert(in.end(), tail.begin(), tail.end());
    uint32_t reserve = 0;
    const Bytes z = KuLz77Rle::compressBytes(in, &reserve);
    ASSERT_GT(reserve + z.size(), in.size());
    EXPECT_TRUE(lz77rletest::decodeInPlace(z, reserve).out == in);

    bool clobbered = false;
    try {
        clobbered = lz77rletest::decodeInPlace(z, uint32_t(in.size() - z.size())).clobbered;
    } catch (const lz77rletest::DecodeError&) {
        clobbered = true; // decoding the damaged stream failed
    }
    EXPECT_TRUE(clobbered);
}

TEST(KuLz77Rle, IncompressibleInputStartsAtTheBufferStart)
{
    // Random bytes with three runs of two: the stream is longer than the input, the safety
    // distance is set by the first token (L - n + 2), and the placement S + n + 3 - (5 + R + L)
    // would lie R bytes before the buffer. The data then starts at the buffer's start.
    const Bytes in = randomWithRuns(3000, 17, {2, 2, 2});
    uint32_t reserve = 1;
    const Bytes z = KuLz77Rle::compressBytes(in, &reserve);
    ASSERT_GT(z.size(), in.size());
    ASSERT_GT(z[0], 4) << "run table";
    EXPECT_EQ(reserve, 0u);
    const lz77rletest::InPlaceResult r = lz77rletest::decodeInPlace(z, reserve);
    EXPECT_FALSE(r.clobbered);
    EXPECT_TRUE(r.out == in);
}

TEST(KuLz77Rle, GeneratedMixturesDecodeInPlace)
{
    // Literals, runs and copies of earlier stretches in random order and sizes.
    std::mt19937 rng(18);
    for (int k = 0; k < 150; ++k) {
        Bytes in;
        const size_t n = rng() % 5000;
        while (in.size() < n) {
            switch (rng() % 3) {
            case 0:
                for (unsigned j = rng() % 20; j > 0; --j)
                    in.push_back(uint8_t(rng() % (k % 2 ? 256 : 8)));
                break;
            case 1:
                in.insert(in.end(), 2 + rng() % (k % 3 ? 40 : 400), uint8_t(rng()));
                break;
            default:
                if (in.size() > 4) {
                    const size_t from = rng() % in.size();
                    for (unsigned j = 2 + rng() % 300; j > 0; --j)
                        in.push_back(in[from + j % (in.size() - from)]);
                }
            }
        }
        SCOPED_TRACE(k);
        uint32_t reserve = 0;
        const Bytes z = KuLz77Rle::compressBytes(in, &reserve);
        ASSERT_EQ(lz77rletest::decode(z), in);
        const lz77rletest::InPlaceResult r = lz77rletest::decodeInPlace(z, reserve);
        ASSERT_FALSE(r.clobbered);
        ASSERT_EQ(r.out, in);
    }
}

TEST(KuLz77Rle, EqualBytesBecomeOneRunToken)
{
    // Up to 128 bytes a short run, up to 65024 a long run.
    for (uint32_t length : {2u, 100u, 128u, 129u, 256u, 257u, 1000u, 65024u}) {
        SCOPED_TRACE(length);
        const Bytes z = KuLz77Rle::compressBytes(repeated(0xE7, length));
        lz77rletest::TokenCounts n;
        EXPECT_EQ(lz77rletest::decode(z, &n), repeated(0xE7, length));
        EXPECT_EQ(n.shortRuns, length <= 128 ? 1u : 0u);
        EXPECT_EQ(n.longRuns, length <= 128 ? 0u : 1u);
        EXPECT_EQ(n.plainLiterals + n.escapeSwaps + n.lz2 + n.lzLong, 0u);
    }
    // Longer runs need a second token.
    for (uint32_t length : {65025u, 65026u, 65152u, 65153u, 65536u}) {
        SCOPED_TRACE(length);
        const Bytes z = KuLz77Rle::compressBytes(repeated(0xE7, length));
        lz77rletest::TokenCounts n;
        EXPECT_EQ(lz77rletest::decode(z, &n), repeated(0xE7, length));
        EXPECT_GE(n.longRuns, 1u);
        EXPECT_EQ(n.shortRuns + n.longRuns + n.plainLiterals + n.escapeSwaps, 2u);
        EXPECT_EQ(n.lz2 + n.lzLong, 0u);
    }
}

TEST(KuLz77Rle, SmallInputsTakeTheCheapestTokens)
{
    // Costs with E = 1 (no literal here collides with the unused top-bit code 1): two literals
    // 16 bits against an LZ77 copy of 2 at E + 10; a copy of n >= 3 from offset d <= 256 costs
    // E + 8 + gammaBits(n - 1) + 1; a run of n <= 128 costs E + 3 + gammaBits(n - 1) + 1.
    struct Small
    {
        const char* input;
        uint32_t literals, lz2, lzLong, shortRuns;
    };
    const Small cases[] = {
        {"abab", 2, 1, 0, 0},
        {"abcdeabcde", 5, 0, 1, 0},
        {"abcabcabcabc", 3, 0, 1, 0}, // one overlapping copy of 9 from offset 3
        {"aaaa", 0, 0, 0, 1},
        {"abcd", 4, 0, 0, 0},
    };
    for (const Small& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes in(c.input, c.input + std::strlen(c.input));
        lz77rletest::TokenCounts n;
        EXPECT_EQ(lz77rletest::decode(KuLz77Rle::compressBytes(in), &n), in);
        EXPECT_EQ(n.plainLiterals + n.escapeSwaps, c.literals);
        EXPECT_EQ(n.lz2, c.lz2);
        EXPECT_EQ(n.lzLong, c.lzLong);
        EXPECT_EQ(n.shortRuns, c.shortRuns);
        EXPECT_EQ(n.longRuns, 0u);
    }
}

TEST(KuLz77Rle, WithoutEscapeCodeEveryLiteralIsASwap)
{
    // Mostly runs: the escape code costs more per token than the few literals' swaps.
    Bytes in = pattern("aabbccddeeff", 2400);
    for (size_t k = 100; k < in.size(); k += 400)
        in.insert(in.begin() + long(k), uint8_t('z' + k % 3));
    const Bytes z = KuLz77Rle::compressBytes(in);
    ASSERT_EQ(z[1], 0) << "E";
    lz77rletest::TokenCounts n;
    EXPECT_EQ(lz77rletest::decode(z, &n), in);
    EXPECT_EQ(n.plainLiterals, 0u);
    EXPECT_GT(n.escapeSwaps, 0u);
}

TEST(KuLz77Rle, CollidingLiteralsAreEscapeSwaps)
{
    // Every byte value occurs, so whatever the escape code, some literal collides with it.
    const Bytes in = randomBytes(4096, 11);
    const Bytes z = KuLz77Rle::compressBytes(in);
    lz77rletest::TokenCounts n;
    lz77rletest::Header h;
    EXPECT_EQ(lz77rletest::decode(z, &n, &h), in);
    EXPECT_GT(h.E, 0u);
    EXPECT_GT(n.escapeSwaps, 0u);
    EXPECT_GT(n.plainLiterals, n.escapeSwaps);
}

TEST(KuLz77Rle, EmptyInputIsHeaderAndEndToken)
{
    uint32_t reserve = 0;
    const Bytes z = KuLz77Rle::compressBytes({}, &reserve);
    lz77rletest::Header h;
    lz77rletest::TokenCounts n;
    EXPECT_TRUE(lz77rletest::decode(z, &n, &h).empty());
    EXPECT_EQ(h.R, 0u);
    // ESC, gamma(2) = 100, gamma(255) = fourteen ones, padded to whole bytes.
    EXPECT_EQ(z.size(), 5 + (h.E + 3 + 14 + 7) / 8);
    EXPECT_EQ(n.plainLiterals + n.escapeSwaps + n.lz2 + n.lzLong + n.shortRuns + n.longRuns, 0u);
}

TEST(KuLz77Rle, FarOffsetsChooseExtraOffsetBits)
{
    // Copies of a 2000-byte block about 60000 bytes back: gamma(q+1) + X is smallest for X = 4
    // (q = 14: 7 + 4 bits, against 15 + 0 bits for X = 0).
    Bytes block = randomBytes(2000, 12);
    Bytes in = block;
    const Bytes filler = repeated(0x20, 58000);
    in.insert(in.end(), filler.begin(), filler.end());
    for (int k = 0; k < 3; ++k)
        in.insert(in.end(), block.begin() + 500 * k, block.begin() + 500 * k + 300);
    const Bytes z = KuLz77Rle::compressBytes(in);
    EXPECT_EQ(z[4], 4) << "X";
    EXPECT_EQ(lz77rletest::decode(z), in);

    // Only near copies: extra offset bits would be pure cost.
    const Bytes near = textLike(8000, 14);
    EXPECT_EQ(KuLz77Rle::compressBytes(near)[4], 0) << "X";
}

TEST(KuLz77Rle, RunTableListsMostFrequentRunBytesFirst)
{
    // Runs of 0x55 (six), 0xAA (four) and 0x33 (one) between distinct literals.
    Bytes in;
    const uint8_t order[] = {0x55, 0xAA, 0x55, 0x33, 0xAA, 0x55, 0x55, 0xAA, 0x55, 0xAA, 0x55};
    uint8_t literal = 0x80;
    for (size_t k = 0; k < std::size(order); ++k) {
        in.insert(in.end(), 3 + k, order[k]);
        for (int j = 0; j < 5; ++j)
            in.push_back(literal++);
    }
    const Bytes z = KuLz77Rle::compressBytes(in);
    lz77rletest::Header h;
    lz77rletest::TokenCounts n;
    EXPECT_EQ(lz77rletest::decode(z, &n, &h), in);
    EXPECT_EQ(n.shortRuns, std::size(order));
    EXPECT_EQ(h.runTable, (Bytes{0x55, 0xAA, 0x33}));
}

TEST(KuLz77Rle, CompressesADataBufferView)
{
    // A range in the middle of a larger buffer: only its bytes are compressed.
    const Bytes all = textLike(9000, 16);
    const KuDataBuffer<unsigned char> whole(uint32_t(all.size()), all.data());
    const KuDataBuffer<unsigned char> range = whole.getRange(1000, 7000);
    uint32_t reserve = 0;
    const KuDataBuffer<unsigned char> z = KuLz77Rle::compress(range, &reserve);
    const Bytes zb(z.getConstPtr(), z.getConstPtr() + z.getLength());
    EXPECT_EQ(lz77rletest::decode(zb), Bytes(all.begin() + 1000, all.begin() + 8000));
    uint32_t plainReserve = 0;
    EXPECT_EQ(zb, KuLz77Rle::compressBytes(Bytes(all.begin() + 1000, all.begin() + 8000), &plainReserve));
    EXPECT_EQ(reserve, plainReserve);
}

TEST(KuLz77Rle, LogsInputAndOutputLengths)
{
    const auto logged = [](const Bytes& in) {
        const zeltest::LogCapture log(KULOG_INFO);
        const size_t t = KuLz77Rle::compressBytes(in).size();
        return std::make_pair(log.lines(), int(t));
    };
    {
        const auto [lines, t] = logged(textLike(1000, 20));
        // Smaller than the input: the change is negative.
        EXPECT_EQ(lines, (std::vector<std::string>{"I KuLz77Rle::compress In: 1000",
                                                   "I " + format("KuLz77Rle::compress Out: %d, %5.2f%% (%4.2f b/B)", t,
                                                                 t * 100.0 / 1000 - 100 + 0.005, t * 8.0 / 1000 + 0.005)}));
    }
    {
        const auto [lines, t] = logged(randomBytes(50, 21));
        EXPECT_EQ(lines, (std::vector<std::string>{"I KuLz77Rle::compress In: 50",
                                                   "I " + format("KuLz77Rle::compress Out: %d, %5.2f%% (%4.2f b/B)", t,
                                                                 t * 100.0 / 50 - 100 + 0.005, t * 8.0 / 50 + 0.005)}));
    }
    {
        // Empty input: no ratio.
        const auto [lines, t] = logged({});
        EXPECT_EQ(lines, (std::vector<std::string>{"I KuLz77Rle::compress In: 0",
                                                   "I KuLz77Rle::compress Out: " + std::to_string(t)}));
    }
    {
        // A refused input logs its length and no result.
        const zeltest::LogCapture log(KULOG_INFO);
        EXPECT_THROW(KuLz77Rle::compressBytes(Bytes(70000)), KxLz77Rle);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"I KuLz77Rle::compress In: 70000"}));
    }
}

TEST(KuLz77Rle, InputTooLargeIsRefused)
{
    try {
        KuLz77Rle::compressBytes(Bytes(KuLz77Rle::kMaxInputLength + 1, 0));
        FAIL() << "no exception";
    } catch (const KxLz77Rle& e) {
        EXPECT_STREQ(e.what(), "KuLz77Rle: Input too large");
    }
    EXPECT_NO_THROW(KuLz77Rle::compressBytes(Bytes(KuLz77Rle::kMaxInputLength, 0)));
}

TEST(KuLz77Rle, StreamBeyond64KiBOverflows)
{
    // Random bytes do not compress: 65536 literals alone fill the stream before the end token.
    try {
        KuLz77Rle::compressBytes(randomBytes(65536, 15));
        FAIL() << "no exception";
    } catch (const KxLz77Rle& e) {
        EXPECT_STREQ(e.what(), "KuLz77Rle: Output buffer overflow");
    }
}
