// Firmware compressor on 16 KiB and 64 KiB inputs, beside zlib's compress2 at level 9 as a
// yardstick of ratio and time. Budget: under 0.5 s per 64 KiB image.
#include "foundation/records/kulz77rle.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Kinds are passed as the benchmark's first argument, and sizes() registers every value from
// KIND_RANDOM to KIND_TWO_SYMBOLS, so a new kind must go before KIND_TWO_SYMBOLS or it is never
// run.
enum eKind
{
    KIND_RANDOM,
    KIND_TEXT,
    KIND_REPETITIVE,
    KIND_FIRMWARE,
    KIND_TWO_SYMBOLS // the longest byte-pair chains: the match search's worst case
};

Bytes makeInput(eKind kind, size_t n)
{
    // The fixed seed gives both compressors, and every run, the same bytes for a given kind and
    // size.
    std::mt19937 rng(42);
    Bytes b;
    switch (kind) {
    case KIND_RANDOM:
        while (b.size() < n)
            b.push_back(uint8_t(rng()));
        break;
    case KIND_TEXT: {
        static const char* words[] = {"the",    "camera", "sensor", "frame",   "exposure",
                                      "gain",   "pixel",  "line",   "trigger", "buffer",
                                      "of",     "and",    "a",      "to",      "is"};
        while (b.size() < n) {
            const std::string w = words[rng() % std::size(words)];
            b.insert(b.end(), w.begin(), w.end());
            // rng() % 9 is zero one time in nine on average, so about one separator in nine is a
            // newline.
            b.push_back(rng() % 9 ? ' ' : '\n');
        }
        break;
    }
    case KIND_REPETITIVE: {
        // A few records repeated with small changes, and zero-filled tables.
        Bytes record(96);
        for (auto& x : record)
            x = uint8_t(rng());
        while (b.size() < n) {
            record[rng() % record.size()] = uint8_t(rng());
            b.insert(b.end(), record.begin(), record.end());
            // Each record is followed by 32 to 231 zero bytes.
            b.insert(b.end(), 32 + rng() % 200, 0);
        }
        break;
    }
    case KIND_FIRMWARE:
        // 8051-like code: short opcode sequences with copies of earlier stretches.
        while (b.size() < n) {
            // The copy needs more than 64 bytes so that b.size() - 40 is positive; from + len - 1
            // stays at most b.size() - 9, so every byte copied already exists.
            if (b.size() > 64 && rng() % 3 == 0) {
                const size_t from = rng() % (b.size() - 40);
                const size_t len = 3 + rng() % 30;
                for (size_t k = 0; k < len; ++k)
                    b.push_back(b[from + k]);
            } else {
                // Writes 1 to 8 bytes, each 0xFF one time in five and otherwise a value below 64.
                for (unsigned k = 1 + rng() % 8; k > 0; --k)
                    b.push_back(rng() % 5 ? uint8_t(rng() % 64) : 0xFF);
            }
        }
        break;
    case KIND_TWO_SYMBOLS:
        while (b.size() < n)
            b.push_back(uint8_t(rng() & 1));
        break;
    }
    // The loops above can overshoot n by a whole word, record or copy; this trims the input to
    // exactly n.
    b.resize(n);
    return b;
}

void BM_Lz77Rle(benchmark::State& state)
{
    const Bytes input = makeInput(eKind(state.range(0)), size_t(state.range(1)));
    size_t compressed = 0;
    bool overflow = false;
    for (auto _ : state) {
        try {
            // Throws KxLz77Rle when the output outgrows its buffer; the ratio is then reported as
            // 0.
            const Bytes z = KuLz77Rle::compressBytes(input);
            compressed = z.size();
            benchmark::DoNotOptimize(z.data());
        } catch (const KxLz77Rle&) {
            overflow = true; // incompressible 64 KiB: the stream outgrows 64 KiB
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    // For example, 16384 input bytes compressed to 4096 give 0.25.
    state.counters["ratio"] = overflow ? 0.0 : double(compressed) / double(input.size());
    if (overflow)
        state.SetLabel("Output buffer overflow");
}

void BM_Zlib9(benchmark::State& state)
{
    const Bytes input = makeInput(eKind(state.range(0)), size_t(state.range(1)));
    // compressBound is the worst case, so compress2 always has room for the output.
    Bytes out(compressBound(uLong(input.size())));
    uLongf length = 0;
    for (auto _ : state) {
        // compress2 reads length as the buffer's capacity and overwrites it with the output size,
        // so it is reset each iteration.
        length = uLongf(out.size());
        compress2(out.data(), &length, input.data(), uLong(input.size()), 9);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    state.counters["ratio"] = double(length) / double(input.size());
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"kind", "bytes"});
    // Five kinds times two sizes make ten runs for each compressor.
    for (int kind = KIND_RANDOM; kind <= KIND_TWO_SYMBOLS; ++kind)
        for (int bytes : {16384, 65536})
            b->Args({kind, bytes});
    b->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_Lz77Rle)->Apply(sizes);
BENCHMARK(BM_Zlib9)->Apply(sizes);
BENCHMARK_MAIN();
