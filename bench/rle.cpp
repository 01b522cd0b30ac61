// Run-length-encoded images: decoding at mean runs of 1 (two stream bytes per unit, the worst
// case), 8 and 64 units into GRAY8, ARGB and BGR, the Bayer decoders into ARGB, and the two
// encoders; beside them the memset floor of writing the same target.
//
// Counters: pix/s (image pixels), bytes_per_second (stream read + target written), and for the
// decoders "bytes/unit" (stream length per unit). Each case checks its output once against the
// same conversion of the raster.

#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"

#include "bench/benchnames.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using zelbench::Size;
using zelbench::name;
using zelbench::sizeName;

using KipImageConverterFunctions::convertImage;
using KipImageConverterFunctions::tImageDescriptor;

// Every decode and encode case runs at each size and mean run length; the floors run at each size.
constexpr Size kSizes[] = {{640, 480}, {1280, 1024}};
constexpr int kRuns[] = {1, 8, 64};

// An image whose units come in runs of random values, lengths uniform in 1 .. 2 meanRun - 1.
std::vector<uint8_t> makeUnits(std::size_t units, int meanRun)
{
    std::vector<uint8_t> u(units);
    // A fixed seed gives the same units for the same arguments, so encodeCase can compare its
    // output with a stream made before timing.
    std::mt19937 rng(7);
    uint8_t v = 0;
    for (std::size_t i = 0; i < units;) {
        // With meanRun 8 the length is 1 + rng() % 15, so 1 to 15 with mean 8. meanRun 1 always
        // gives runs of one unit.
        std::size_t n = meanRun == 1 ? 1 : 1 + rng() % uint32_t(2 * meanRun - 1);
        // a new value each run, never equal to the last, so that runs keep their length
        v = uint8_t(v + 1 + rng() % 255);
        // The last run is cut short where it would pass the end of the image.
        for (; n && i < units; --n)
            u[i++] = v;
    }
    return u;
}

struct Image
{
    uint32_t w = 0, h = 0, format = 0, modifier = 0, pitch = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> lut;

    // Rebuilt on each call, with capacity and dataSize both set to the buffer's current length.
    tImageDescriptor desc()
    {
        tImageDescriptor d;
        d.width = w, d.height = h, d.colorFormat = format, d.modifier = modifier;
        d.data = data.data();
        d.capacity = d.dataSize = uint32_t(data.size());
        d.pitch = pitch;
        d.lut = lut.empty() ? nullptr : lut.data();
        d.lutSize = uint32_t(lut.size());
        return d;
    }
};

Image raster(uint32_t format, Size s, int meanRun)
{
    Image im;
    im.w = s.w, im.h = s.h, im.format = format;
    // Rows are padded up to a multiple of four bytes; a 641-byte grey row gets a pitch of 644. The
    // padding stays zero, and only the first line bytes of each row come from the units.
    im.pitch = (s.w * kip::getBytesPerPixel(format) + 3) & ~3u;
    const uint32_t line = s.w * kip::getBytesPerPixel(format);
    const std::vector<uint8_t> u = makeUnits(std::size_t(line) * s.h, meanRun);
    im.data.assign(std::size_t(im.pitch) * s.h, 0);
    for (uint32_t y = 0; y < s.h; ++y)
        std::memcpy(im.data.data() + std::size_t(y) * im.pitch, u.data() + std::size_t(y) * line, line);
    return im;
}

Image target(uint32_t format, uint32_t w, uint32_t h)
{
    Image t;
    t.w = w, t.h = h, t.format = format;
    t.pitch = (w * kip::getBytesPerPixel(format) + 3) & ~3u;
    t.data.assign(std::size_t(t.pitch) * h, 0);
    return t;
}

// The stream of a raster, made by our encoder (a Bayer raster encodes as the grey image of its
// samples).
Image encode(Image& plain)
{
    Image s;
    s.w = plain.w, s.h = plain.h, s.modifier = kip::RUN_LENGTH_ENCODED;
    s.format = plain.format & kip::BAYER_8_FORMATS ? uint32_t(kip::GRAY_8_BYTE) : plain.format;
    // Room for two stream bytes per unit, the worst case, plus two more bytes.
    s.data.assign(2 * std::size_t(plain.w) * plain.h * kip::getBytesPerPixel(plain.format) + 2, 0);
    tImageDescriptor src = plain.desc(), dst = s.desc();
    // The source is given the stream's format, so a Bayer raster goes through the encoder as grey
    // samples.
    src.colorFormat = s.format;
    if (convertImage(src, dst))
        std::abort();
    // dataSize comes back as the stream's length, so the buffer is trimmed to it. The format is
    // then set back, so a Bayer stream is decoded with its own format.
    s.data.resize(dst.dataSize);
    s.format = plain.format;
    return s;
}

void decode(benchmark::State& state, uint32_t source, uint32_t targetFormat, int step, Size size, int meanRun)
{
    Image plain = raster(source, size, meanRun);
    Image rle = encode(plain);
    // The same random 1024-byte table and lookup modifier go on both raster and stream, so both
    // paths map indices alike.
    if (source == kip::INDEXED_8_BYTE) { // a palette of random colours
        std::mt19937 rng(3);
        plain.lut.resize(1024);
        for (auto& b : plain.lut)
            b = uint8_t(rng());
        plain.modifier = kip::LUT_INDEX_8_TO_32;
        rle.lut = plain.lut;
        rle.modifier |= kip::LUT_INDEX_8_TO_32;
    }
    // The target shrinks by step in each direction: 640x480 with step 2 gives 638x478, with step 4
    // gives 636x476.
    Image out = target(targetFormat, size.w - step, size.h - step);
    Image ref = out;
    {
        tImageDescriptor s = rle.desc(), t = out.desc();
        tImageDescriptor ps = plain.desc(), rt = ref.desc();
        // Before timing, the stream is decoded into out and the raster converted into ref, a copy
        // of the same empty target. A failure or any differing byte skips the case.
        if (convertImage(s, t) || convertImage(ps, rt) || out.data != ref.data) {
            state.SkipWithError("decoded image differs from the converted raster");
            return;
        }
    }
    for (auto _ : state) {
        tImageDescriptor s = rle.desc(), t = out.desc();
        benchmark::DoNotOptimize(convertImage(s, t));
        benchmark::ClobberMemory();
    }
    const double units = double(size.w) * size.h * kip::getBytesPerPixel(source);
    state.SetItemsProcessed(int64_t(state.iterations()) * size.w * size.h);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rle.data.size() + out.data.size()));
    state.counters["pix/s"] = benchmark::Counter(double(state.iterations()) * size.w * size.h,
                                                 benchmark::Counter::kIsRate);
    // Stream bytes per source unit, which shrink as runs grow.
    state.counters["bytes/unit"] = double(rle.data.size()) / units;
}

void encodeCase(benchmark::State& state, uint32_t format, Size size, int meanRun)
{
    Image plain = raster(format, size, meanRun);
    Image rle = encode(plain);
    // out keeps the stream's fields, including the run-length modifier, and gets a zeroed
    // worst-case buffer as the encoder's target.
    Image out = rle;
    out.data.assign(2 * std::size_t(size.w) * size.h * kip::getBytesPerPixel(format) + 2, 0);
    for (auto _ : state) {
        tImageDescriptor s = plain.desc(), t = out.desc();
        benchmark::DoNotOptimize(convertImage(s, t));
        benchmark::ClobberMemory();
    }
    // Only the first rle.data.size() bytes are compared: the deterministic raster must encode to
    // the same stream as before timing.
    if (std::memcmp(out.data.data(), rle.data.data(), rle.data.size()) != 0)
        state.SkipWithError("encoder output changed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.data.size() + rle.data.size()));
    state.counters["pix/s"] = benchmark::Counter(double(state.iterations()) * size.w * size.h,
                                                 benchmark::Counter::kIsRate);
}

// The floor: writing the decoder's target once.
void memsetFloor(benchmark::State& state, uint32_t format, Size size)
{
    std::vector<uint8_t> dst(std::size_t((size.w * kip::getBytesPerPixel(format) + 3) & ~3u) * size.h);
    int v = 0;
    for (auto _ : state) {
        // A new byte value each pass makes every pass a real write of the whole buffer.
        std::memset(dst.data(), ++v, dst.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
    state.counters["pix/s"] = benchmark::Counter(double(state.iterations()) * size.w * size.h,
                                                 benchmark::Counter::kIsRate);
}

std::string formatName(uint32_t f)
{
    return kip::toString(kip::eColorFormat(f));
}

// Runs during static initialisation, before BENCHMARK_MAIN. The returned 0 only gives the lambda a
// value. Per size it adds 3 floors, 7 pairs x 3 runs = 21 decodes, and 2 x 3 = 6 encodes: 30
// cases, 60 in all.
const int kRegistered = [] {
    using namespace kip;
    struct Pair
    {
        uint32_t source, target;
        int step;
    } pairs[] = {
        {GRAY_8_BYTE, GRAY_8_BYTE, 0},       {GRAY_8_BYTE, ARGB_4X8_DWORD, 0},       {BGR_3X8_BYTE, BGR_3X8_BYTE, 0},
        {BGR_3X8_BYTE, ARGB_4X8_DWORD, 0},   {INDEXED_8_BYTE, ARGB_4X8_DWORD, 0},    {BAYER_GBRG_8_BYTE, ARGB_4X8_DWORD, 2},
        {BAYER_GBRG_8_BYTE, ARGB_4X8_DWORD, 4},
    };
    for (Size s : kSizes) {
        for (uint32_t f : {GRAY_8_BYTE, BGR_3X8_BYTE, ARGB_4X8_DWORD})
            benchmark::RegisterBenchmark(name({"Floor", "memset", formatName(f), sizeName(s)}).c_str(),
                                         [=](benchmark::State& st) { memsetFloor(st, f, s); });
        for (const Pair& p : pairs)
            for (int run : kRuns) {
                // Only the Bayer pairs have a nonzero step. Step 4 is named HQ, step 2 bilinear,
                // and step 0 adds nothing to the name.
                const std::string quality = p.step == 4 ? "HQ" : p.step == 2 ? "bilinear" : "";
                std::string n = name({"Decode", formatName(p.source), formatName(p.target)});
                if (!quality.empty())
                    n = name({n, quality});
                n = name({n, "run" + std::to_string(run), sizeName(s)});
                // Captured by value, so each case keeps its own pair, size and run after the loops
                // move on.
                benchmark::RegisterBenchmark(n.c_str(),
                                             [=](benchmark::State& st) { decode(st, p.source, p.target, p.step, s, run); });
            }
        for (uint32_t f : {GRAY_8_BYTE, BGR_3X8_BYTE})
            for (int run : kRuns)
                benchmark::RegisterBenchmark(
                    name({"Encode", formatName(f), "run" + std::to_string(run), sizeName(s)}).c_str(),
                    [=](benchmark::State& st) { encodeCase(st, f, s, run); });
    }
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
