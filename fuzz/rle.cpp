// Run-length decoders on any stream: every decoder either succeeds or returns one of its family's
// three texts, and never reads past the stream or writes outside the target rows. A stream that
// decodes gives, encoded again and decoded, the same target.
//
// Input: byte 0 source format, byte 1 target format, byte 2 width, byte 3 height, byte 4 flags
// (bit 0 horizontal mirror, bit 1 vertical mirror, bit 2 high-quality Bayer, bit 3 correction
// table), then the stream. Buffers are exactly as long as their rows, so the sanitizer sees every
// stray access.
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using KipImageConverterFunctions::convertImage;
using KipImageConverterFunctions::tImageDescriptor;

constexpr uint32_t kSources[] = {kip::GRAY_8_BYTE,       kip::INDEXED_8_BYTE,    kip::BGR_3X8_BYTE,
                                 kip::BAYER_GBRG_8_BYTE, kip::BAYER_BGGR_8_BYTE, kip::BAYER_GRBG_8_BYTE,
                                 kip::BAYER_RGGB_8_BYTE};
constexpr uint32_t kTargets[] = {kip::ARGB_4X8_DWORD, kip::RGB_565_WORD, kip::BGR_3X8_BYTE,
                                 kip::YUYV_4X8_BYTE,  kip::GRAY_8_BYTE,  kip::INDEXED_8_BYTE};

bool known(const char* text, uint32_t source)
{
    if (!text)
        return true;
    const std::string t = text;
    std::string family = source == kip::GRAY_8_BYTE      ? "GRAYRLEtoX"
                         : source == kip::INDEXED_8_BYTE ? "INDEXEDRLEtoX"
                         : source == kip::BGR_3X8_BYTE   ? "BGRRLEtoX"
                                                         : "BAYER8RLEtoX";
    return t == family + " input buffer underrun" || t == family + " input data invalid" ||
           t == family + " image incomplete" || t == "convertImage invalid target format";
}

tImageDescriptor describe(uint32_t w, uint32_t h, uint32_t format, uint32_t modifier, std::vector<uint8_t>& bytes,
                          uint32_t pitch, const std::vector<uint8_t>& lut)
{
    tImageDescriptor d;
    d.width = w, d.height = h, d.colorFormat = format, d.modifier = modifier;
    d.data = bytes.empty() ? nullptr : bytes.data();
    d.capacity = d.dataSize = uint32_t(bytes.size());
    d.pitch = pitch;
    d.lut = lut.empty() ? nullptr : lut.data();
    d.lutSize = uint32_t(lut.size());
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint32_t source = kSources[data[0] % std::size(kSources)];
    const uint32_t target = kTargets[data[1] % std::size(kTargets)];
    const uint32_t w = data[2] % 80, h = data[3] % 40;
    const uint8_t flags = data[4];
    const bool bayer = (source & kip::BAYER_8_FORMATS) != 0;
    const uint32_t step = bayer ? ((flags & 4) ? 4 : 2) : 0;
    if (bayer && (w < step || h < step))
        return 0;

    std::vector<uint8_t> stream(data + 5, data + size);
    std::vector<uint8_t> lut;
    uint32_t modifier = kip::RUN_LENGTH_ENCODED;
    if (source == kip::INDEXED_8_BYTE) {
        modifier |= kip::LUT_INDEX_8_TO_32;
        lut.resize(1024);
        for (std::size_t i = 0; i < lut.size(); ++i)
            lut[i] = uint8_t(i * 7 + 3);
    } else if (bayer && (flags & 8)) {
        modifier |= kip::LUT_CORRECTION_4CHANNEL_8_TO_8;
        lut.resize(1024);
        for (std::size_t i = 0; i < lut.size(); ++i)
            lut[i] = uint8_t(255 - i);
    }
    if (flags & 1)
        modifier |= kip::HORIZONTAL_MIRRORED;
    if (flags & 2)
        modifier |= kip::VERTICAL_MIRRORED;

    const uint32_t tw = w - step, th = h - step;
    const uint32_t tpitch = tw * kip::getBytesPerPixel(target);
    std::vector<uint8_t> out(std::size_t(tpitch) * th, 0xCD);
    tImageDescriptor s = describe(w, h, source, modifier, stream, 0, lut);
    tImageDescriptor t = describe(tw, th, target, 0, out, tpitch, {});
    const char* text = convertImage(s, t);
    if (!known(text, source))
        std::abort();

    // A stream that decodes into the source's own format encodes and decodes to the same image.
    if (text || bayer || target != source)
        return 0;
    std::vector<uint8_t> again(2 * out.size() + 2);
    tImageDescriptor plain = describe(w, h, target, source == kip::INDEXED_8_BYTE ? uint32_t(kip::LUT_INDEX_8_TO_32) : 0u, out,
                                      tpitch, lut);
    tImageDescriptor enc = describe(w, h, target, kip::RUN_LENGTH_ENCODED, again, 0, {});
    if (convertImage(plain, enc))
        std::abort();
    again.resize(enc.dataSize);
    std::vector<uint8_t> back(out.size(), 0xCD);
    tImageDescriptor s2 = describe(w, h, source, kip::RUN_LENGTH_ENCODED, again, 0, lut);
    tImageDescriptor t2 = describe(w, h, target, 0, back, tpitch, {});
    if (convertImage(s2, t2) || back != out)
        std::abort();
    return 0;
}
