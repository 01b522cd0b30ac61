/*
 * Packs a raw camera frame into a zelm frame (a 4-byte raw length followed by a zlib stream) and
 * turns such a frame back into its raw bytes. ZelmFormat::parse checks every format that arrives,
 * reading the extension word at offset 48, and validInput adds the size rules for an input.
 * getFormat derives the stream format from the input: the same bytes with the handler, the reduced
 * size and the worst-case frame size. A run is begin, then compress any number of times; compress
 * fails until begin has recorded the raw size, and the zlib level comes from setState.
 */
#include "platform/vfw/zelmcompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace platform {

using namespace vfwbytes;

namespace {

constexpr size_t kFrameHeader = 4;

// The worst case is the header plus zlib's bound for the raw size. getFormat clamps this 64-bit
// value to UINT32_MAX.
uint64_t maxFrameSize(uint32_t rawSize)
{
    return kFrameHeader + compressBound(uLong(rawSize));
}

// Each side must be longer than the reduction, so the converted image is at least 1 pixel on each
// side. The raw size must lie in 1 to kZelmMaxRawSize.
bool validInput(const BITMAPINFO& input, ZelmFormat& format)
{
    return ZelmFormat::parse(input.bytes(), BI_RGB, format) && format.width > format.reduction &&
           format.height > format.reduction && input.sizeImage() > 0 && input.sizeImage() <= kZelmMaxRawSize;
}

} // namespace

bool ZelmFormat::parse(std::span<const BYTE> bytes, DWORD compression, ZelmFormat& out)
{
    constexpr size_t kFixed = BITMAPINFOHEADER::kSize + kExtensionSize;
    if (bytes.size() < kFixed)
        return false;
    const BITMAPINFOHEADER h = BITMAPINFOHEADER::read(bytes.data());
    // In the word at offset 48, bits 0-23 hold the configuration length, bit 31 must be set, bits
    // 27-30 must be clear, and bits 24-26 hold the reduction. For example, 0x83000010 gives length
    // 16 and reduction 3, so biSize must be kFixed + 16.
    const uint32_t word = getU32(bytes.data() + 48);
    const uint32_t length = word & 0x00FFFFFFu;
    // INT32_MIN is refused because negating it at the next step would overflow. A negative height
    // is a top-down image, and only its magnitude is kept.
    if (h.biCompression != compression || (word & kMarker) == 0 || (word & 0x78000000u) != 0 ||
        h.biSize != kFixed + length || h.biSize > bytes.size() || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT32_MIN || h.biBitCount == 0)
        return false;
    out.width = uint32_t(h.biWidth);
    out.height = uint32_t(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    out.bitCount = h.biBitCount;
    out.colorFormat = getU32(bytes.data() + 40);
    out.modifier = getU32(bytes.data() + 44);
    out.reduction = (word >> 24) & 7;
    // Bounded because biSize equals kFixed + length and biSize is no larger than the block.
    out.configuration.assign(bytes.begin() + kFixed, bytes.begin() + kFixed + length);
    return true;
}

bool decodeZelmFrame(std::span<const BYTE> frame, uint32_t maxRawSize, std::vector<BYTE>& raw)
{
    raw.clear();
    if (frame.size() < kFrameHeader)
        return false;
    const uint32_t length = getU32(frame.data());
    // The second test keeps the input size from being cut short when it is narrowed to uInt for
    // avail_in.
    if (length > maxRawSize || frame.size() - kFrameHeader > UINT32_MAX)
        return false;
    raw.assign(length, 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        raw.clear();
        return false;
    }
    z.next_in = const_cast<Bytef*>(frame.data() + kFrameHeader);
    z.avail_in = uInt(frame.size() - kFrameHeader);
    // A spare byte catches a stream that holds more than it announces.
    BYTE spare = 0;
    // For an announced length of 0, inflate still needs somewhere to write. The spare byte serves,
    // and any byte landing there means the stream is too long.
    z.next_out = length ? raw.data() : &spare;
    z.avail_out = length ? uInt(length) : 1;
    int rc = inflate(&z, Z_FINISH);
    // The buffer filled but the stream has not ended. One more byte is offered: if inflate writes
    // into it, total_out exceeds length and the frame is refused.
    if (rc != Z_STREAM_END && length && z.avail_out == 0) {
        z.next_out = &spare;
        z.avail_out = 1;
        rc = inflate(&z, Z_FINISH);
    }
    // A frame counts only if the stream ends, yields exactly the announced length and consumes
    // every input byte, so trailing bytes are refused too.
    const bool whole = rc == Z_STREAM_END && z.total_out == length && z.avail_in == 0;
    inflateEnd(&z);
    // The caller never sees a partly filled buffer.
    if (!whole)
        raw.clear();
    return whole;
}

void ZelmCompressor::getInfo(ICINFO& info) const
{
    describe(info, kHandler, VIDCF_COMPRESSFRAMES, "zelm", "Zelbart raw lossless", "zlib");
}

std::vector<BYTE> ZelmCompressor::getState() const
{
    return u32State(m_level);
}

bool ZelmCompressor::setState(std::span<const BYTE> state)
{
    // 9 is zlib's highest compression level.
    return readU32State(state, 9, m_level);
}

LRESULT ZelmCompressor::getFormat(const BITMAPINFO& input, BITMAPINFO* output)
{
    ZelmFormat format;
    if (!validInput(input, format))
        return ICERR_BADFORMAT;
    const BITMAPINFOHEADER in = input.header();
    // With no output, the call is a size query and returns the bytes the output format needs.
    if (!output)
        return LRESULT(in.biSize);
    if (output->size() < in.biSize)
        return ICERR_BADSIZE;
    // Copies the whole biSize, extension and configuration included, then overwrites only the
    // header fields.
    std::memcpy(output->data(), input.data(), in.biSize);
    BITMAPINFOHEADER out = in;
    out.biCompression = kHandler;
    out.biWidth = LONG(format.width - format.reduction);
    out.biHeight = LONG(format.height - format.reduction);
    out.biSizeImage = DWORD(std::min<uint64_t>(maxFrameSize(input.sizeImage()), UINT32_MAX));
    out.write(output->data());
    return ICERR_OK;
}

LRESULT ZelmCompressor::query(const BITMAPINFO& input, const BITMAPINFO* output)
{
    ZelmFormat format;
    if (!validInput(input, format))
        return ICERR_BADFORMAT;
    if (output) {
        ZelmFormat coded;
        // Of the output's fields, only the colour format is compared with the input's.
        if (!ZelmFormat::parse(output->bytes(), kHandler, coded) || coded.colorFormat != format.colorFormat)
            return ICERR_BADFORMAT;
    }
    return ICERR_OK;
}

LRESULT ZelmCompressor::getSize(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    return LRESULT(maxFrameSize(input.sizeImage()));
}

LRESULT ZelmCompressor::begin(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    // compress uses this size for every frame of the run.
    m_rawSize = input.sizeImage();
    return ICERR_OK;
}

LRESULT ZelmCompressor::compress(const ICCOMPRESS& args)
{
    if (!m_rawSize)
        return ICERR_ERROR;
    // The input must hold at least the raw size recorded by begin; any extra bytes are ignored.
    if (args.lpbiInput->sizeImage() < m_rawSize)
        return ICERR_BADSIZE;
    auto* out = static_cast<BYTE*>(args.lpOutput);
    // zlib receives the output capacity as the full bound. compress2 replaces it with the stream's
    // real size, which becomes the frame size below.
    uLongf size = compressBound(uLong(m_rawSize));
    if (compress2(out + kFrameHeader, &size, static_cast<const Bytef*>(args.lpInput), uLong(m_rawSize),
                  int(m_level)) != Z_OK)
        return ICERR_ERROR;
    // The length is written only after compression has succeeded.
    putU32(out, m_rawSize);
    args.lpbiOutput->setSizeImage(DWORD(kFrameHeader + size));
    if (args.lpdwFlags)
        *args.lpdwFlags = AVIIF_KEYFRAME;
    return ICERR_OK;
}

} // namespace platform
