// The conversion dispatcher on descriptors from outside: any colour formats, modifier bits,
// sizes, pitches and table lengths, over buffers exactly as long as the descriptor needs minus a
// fuzzed shortfall (so the sanitizer sees any byte a kernel reads or writes beyond them). Every
// call returns null or one of the known texts; a refused conversion leaves the target untouched.
//
// Input: for source and target: colour format, modifier, width/height choice, pitch change,
// shortfall; then the table's shortfall and the source bytes.
#include "fuzz/fuzzinput.h"
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using KipImageConverterFunctions::convertImage;
using KipImageConverterFunctions::tImageDescriptor;

constexpr uint32_t kFormats[] = {
    kip::ARGB_4X8_DWORD,     kip::RGB_565_WORD,       kip::BGR_3X8_BYTE,       kip::YUYV_4X8_BYTE,
    kip::HLS_3X8_BYTE,       kip::HSV_3X8_BYTE,       kip::GRAY_8_BYTE,        kip::AGRAY_2X8_BYTE,
    kip::GRAY_16_WORD,       kip::INDEXED_8_BYTE,     kip::BAYER_GBRG_8_BYTE,  kip::BAYER_BGGR_8_BYTE,
    kip::BAYER_GRBG_8_BYTE,  kip::BAYER_RGGB_8_BYTE,  kip::HDI_3X8_BYTE,       kip::GRAY_10_WORD,
    kip::BAYER_GBRG_10_WORD, kip::BAYER_BGGR_10_WORD, kip::BAYER_GRBG_10_WORD, kip::BAYER_RGGB_10_WORD,
    kip::HSL_3X8_BYTE,       kip::BGR_3X16_WORD};

// Texts after which the target must be as it was.
const char* const kRefusals[] = {"convertImage invalid source format", "convertImage invalid target format",
                                 "convertImage source buffer too small", "convertImage target buffer too small",
                                 "convertImage missing lut", "GRAYtoGRAYRLE target buffer too small",
                                 "BGRtoBGRRLE target buffer too small"};
// Texts of run-length decoders, which may have written rows before they stopped.
const char* const kFamilies[] = {"GRAYRLEtoX", "INDEXEDRLEtoX", "BGRRLEtoX", "BAYER8RLEtoX"};
const char* const kDecoderEnds[] = {" input buffer underrun", " input data invalid", " image incomplete"};

uint32_t colorFormat(FuzzInput& in)
{
    const uint8_t pick = in.byte();
    if (pick < 240)
        return kFormats[pick % std::size(kFormats)];
    return pick < 248 ? 0u : in.dword();
}

uint32_t modifier(FuzzInput& in)
{
    // the bits that matter, set separately, and now and then all of them
    const uint8_t pick = in.byte();
    uint32_t m = in.byte() & (kip::HORIZONTAL_MIRRORED | kip::VERTICAL_MIRRORED | kip::INTERLACED_FIELD0 |
                              kip::INTERLACED_FIELD1 | kip::INTERLACED_FIELD01);
    if (pick & 1)
        m |= kip::RUN_LENGTH_ENCODED;
    if (pick & 2)
        m |= kip::ORDER_TFF;
    if (pick & 4)
        m |= kip::ORDER_BFF;
    static constexpr uint32_t kTables[] = {0,
                                           kip::LUT_CORRECTION_1CHANNEL_8_TO_8,
                                           kip::LUT_CORRECTION_4CHANNEL_8_TO_8,
                                           kip::LUT_INDEX_8_TO_32,
                                           kip::LUT_INDEX_16_TO_8,
                                           kip::LUT_CORRECTION_1CHANNEL_10_TO_16,
                                           kip::LUT_CORRECTION_4CHANNEL_10_TO_16,
                                           kip::LUT_CORRECTION_1CHANNEL_8_TO_8 | kip::LUT_CORRECTION_4CHANNEL_8_TO_8};
    m |= kTables[(pick >> 3) % std::size(kTables)];
    return (pick >> 6) == 3 ? m | in.dword() : m;
}

uint64_t extent(uint64_t rows, uint64_t pitch, uint64_t line)
{
    return rows == 0 || line == 0 ? 0 : (rows - 1) * pitch + line;
}

bool known(const char* text)
{
    if (!text)
        return true;
    const std::string t = text;
    for (const char* r : kRefusals)
        if (t == r)
            return true;
    for (const char* f : kFamilies)
        for (const char* e : kDecoderEnds)
            if (t == std::string(f) + e)
                return true;
    return false;
}

bool refused(const char* text)
{
    if (!text)
        return false;
    for (const char* r : kRefusals)
        if (std::strcmp(text, r) == 0)
            return true;
    return false;
}

// A pitch of the row's length plus or minus a little, or anything.
uint32_t pitchFor(FuzzInput& in, uint64_t line)
{
    const uint8_t pick = in.byte();
    if (pick < 224)
        return uint32_t(std::min<uint64_t>(0xFFFFFFFF, std::max<int64_t>(0, int64_t(line) + int64_t(pick % 12) - 4)));
    return in.dword();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    tImageDescriptor s, t;
    s.colorFormat = colorFormat(in);
    s.modifier = modifier(in);
    t.colorFormat = colorFormat(in);
    t.modifier = modifier(in);
    // sizes: mostly small; the target the source's size or 2 or 4 smaller, or its own
    const uint8_t sizePick = in.byte();
    s.width = sizePick < 248 ? in.byte() % 72 : in.dword();
    s.height = sizePick < 248 ? in.byte() % 40 : in.dword();
    const uint8_t targetPick = in.byte();
    const uint32_t step = targetPick % 4 == 1 ? 2 : targetPick % 4 == 2 ? 4 : 0;
    if (targetPick % 4 == 3) {
        t.width = in.byte() % 72;
        t.height = in.byte() % 80;
    } else {
        t.width = s.width - step;
        t.height = (targetPick & 0x80) && step == 0 ? 2 * s.height : s.height - step; // line doubling
    }

    // the source: its rows (or a stream from the input), minus a shortfall
    const uint64_t sourceLine = uint64_t(s.width) * kip::getBytesPerPixel(s.colorFormat);
    s.pitch = pitchFor(in, sourceLine);
    const uint32_t sourceShort = in.byte() % 3;
    const uint32_t targetBpp = kip::getBytesPerPixel(t.colorFormat);
    const uint64_t targetLine = uint64_t(t.width) * targetBpp;
    t.pitch = pitchFor(in, targetLine);
    const uint32_t targetShort = in.byte() % 3;
    const uint32_t lutShort = in.byte() % 3;

    // the table the source's modifier names, minus a shortfall (and the 16-to-8 and 10-to-16
    // tables when asked)
    const KipImageFormat sourceFormat(s.colorFormat, s.modifier, KuSize<int>(0, 0));
    const uint32_t lutSize = sourceFormat.getLutSize();
    std::vector<uint8_t> lut(lutSize > lutShort ? lutSize - lutShort : 0);
    for (size_t i = 0; i < lut.size(); ++i)
        lut[i] = uint8_t(i * 13 + 7);

    std::vector<uint8_t> source;
    if (s.modifier & kip::RUN_LENGTH_ENCODED) {
        source.assign(in.rest(), in.rest() + in.left());
    } else {
        const uint64_t need = extent(s.height, s.pitch, sourceLine);
        if (need > (4u << 20))
            source.assign(in.left(), 0); // a size no buffer here has: what the input holds
        else
            source.assign(size_t(need - std::min<uint64_t>(need, sourceShort)), 0);
        if (const size_t n = std::min(source.size(), in.left()))
            std::memcpy(source.data(), in.rest(), n);
    }
    s.data = source.empty() ? nullptr : source.data();
    s.dataSize = s.capacity = uint32_t(source.size());
    s.lut = lut.empty() ? nullptr : lut.data();
    s.lutSize = uint32_t(lut.size());

    // the target: the rows a kernel could write (2h rows for line doubling), or the longest
    // run-length stream, minus a shortfall
    uint64_t targetNeed;
    if (t.modifier & kip::RUN_LENGTH_ENCODED)
        targetNeed = 2 * uint64_t(s.width) * s.height * std::max<uint32_t>(1, kip::getBytesPerPixel(s.colorFormat)) + 2;
    else
        targetNeed = extent(t.height, t.pitch, targetLine);
    if (targetNeed > (4u << 20))
        targetNeed = 64;
    std::vector<uint8_t> target(size_t(targetNeed - std::min<uint64_t>(targetNeed, targetShort)), 0xCD);
    t.data = target.empty() ? nullptr : target.data();
    t.capacity = t.dataSize = uint32_t(target.size());
    const std::vector<uint8_t> before = target;

    const char* text = convertImage(s, t);
    if (!known(text))
        std::abort();
    if (refused(text) && target != before)
        std::abort();
    if (!(t.modifier & kip::RUN_LENGTH_ENCODED) && t.dataSize != target.size())
        std::abort(); // only an encoder sets the data size
    return 0;
}
