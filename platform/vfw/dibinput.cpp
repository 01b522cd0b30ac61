/*
 * Decides whether a Video for Windows input format is one of four uncompressed layouts and works
 * out its geometry. It also holds the format negotiation shared by the compressors built on
 * DibInputCompressor. classifyDib is the single gate: getFormat, query, getSize and beginRun each
 * run it again. beginRun stores its result in m_input, and checkFrame holds every later frame's
 * formats and data size against that stored run, so a run must be begun before any frame is
 * accepted.
 */
#include "platform/vfw/dibinput.h"

namespace platform {

namespace {

// A palette of 256 entries (blue, green, red, reserved) with entry i = (i, i, i).
bool isGreyPalette(const BITMAPINFOHEADER& h, std::span<const BYTE> extra)
{
    if (h.biClrUsed != 0 && h.biClrUsed != 256)
        return false;
    // The whole 256-entry palette, 1024 bytes, must be present after the header, so a short block
    // is refused instead of read past.
    if (extra.size() < 256 * 4)
        return false;
    // Only the blue, green and red bytes of each entry are compared; the fourth byte may hold
    // anything.
    for (uint32_t i = 0; i < 256; ++i)
        if (extra[4 * i] != i || extra[4 * i + 1] != i || extra[4 * i + 2] != i)
            return false;
    return true;
}

} // namespace

DibInput classifyDib(const BITMAPINFO& format)
{
    DibInput in;
    if (!format.hasHeader())
        return in;
    const BITMAPINFOHEADER h = format.header();
    // biSize must lie inside the block. INT32_MIN is refused because negating it below would
    // overflow.
    if (h.biSize < BITMAPINFOHEADER::kSize || h.biSize > format.size() || h.biPlanes != 1 || h.biWidth <= 0 ||
        h.biHeight == 0 || h.biHeight == INT32_MIN)
        return in;
    const uint32_t width = uint32_t(h.biWidth);
    // A negative height marks top-down rows; only its magnitude is kept as the row count.
    const uint32_t height = uint32_t(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    if (width > kDibMaxSide || height > kDibMaxSide)
        return in;
    DibLayout layout = DibLayout::None;
    if (h.biCompression == BI_RGB && h.biBitCount == 24)
        layout = DibLayout::Bgr24;
    else if (h.biCompression == BI_RGB && h.biBitCount == 32)
        layout = DibLayout::Bgra32;
    else if (h.biCompression == BI_RGB && h.biBitCount == 8 && isGreyPalette(h, format.extra()))
        layout = DibLayout::Gray8;
    else if (h.biCompression == mmioFOURCC('Y', 'U', 'Y', '2') && h.biBitCount == 16 && width % 2 == 0)
        layout = DibLayout::Yuy2;
    if (layout == DibLayout::None)
        return in;
    in.layout = layout;
    in.width = width;
    in.height = height;
    // YUY2 rows are taken top-down whatever the sign of biHeight.
    in.bottomUp = layout != DibLayout::Yuy2 && h.biHeight > 0;
    // RGB rows are padded to whole 4-byte words, for example 18 pixels at 24 bits: (432 + 31) / 32
    // * 4 = 56 bytes, not 54. YUY2 uses exactly 2 bytes per pixel.
    in.stride = layout == DibLayout::Yuy2 ? width * 2 : (width * h.biBitCount + 31) / 32 * 4;
    in.frameBytes = uint64_t(in.stride) * height;
    return in;
}

// The output must carry this compressor's handler and the input's width, with a height of either
// sign.
bool DibInputCompressor::matchesOutput(const DibInput& in, const BITMAPINFO& output) const
{
    const BITMAPINFOHEADER h = output.header();
    return output.hasHeader() && h.biCompression == m_handler && h.biWidth == LONG(in.width) &&
           (h.biHeight == LONG(in.height) || h.biHeight == -LONG(in.height));
}

LRESULT DibInputCompressor::getFormat(const BITMAPINFO& input, BITMAPINFO* output)
{
    const DibInput in = classifyDib(input);
    if (in.layout == DibLayout::None)
        return ICERR_BADFORMAT;
    // A null output is a size query: the answer is the 40-byte header the output format needs.
    if (!output)
        return LRESULT(BITMAPINFOHEADER::kSize);
    if (output->size() < BITMAPINFOHEADER::kSize)
        return ICERR_BADSIZE;
    BITMAPINFOHEADER h;
    h.biWidth = LONG(in.width);
    // Height is written positive. biSizeImage carries the worst-case frame size, which getSize
    // also returns.
    h.biHeight = LONG(in.height);
    h.biBitCount = outputBitCount(input);
    h.biCompression = m_handler;
    h.biSizeImage = DWORD(maxFrameSize(in));
    h.write(output->data());
    return ICERR_OK;
}

LRESULT DibInputCompressor::query(const BITMAPINFO& input, const BITMAPINFO* output)
{
    const DibInput in = classifyDib(input);
    // With no output given, only the input is checked.
    if (in.layout == DibLayout::None || (output && !matchesOutput(in, *output)))
        return ICERR_BADFORMAT;
    return ICERR_OK;
}

LRESULT DibInputCompressor::getSize(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    return LRESULT(maxFrameSize(classifyDib(input)));
}

LRESULT DibInputCompressor::beginRun(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    // The input is classified again and kept for checkFrame and the subclass's compress.
    m_input = classifyDib(input);
    return ICERR_OK;
}

LRESULT DibInputCompressor::checkFrame(const ICCOMPRESS& args) const
{
    // Layout None means no run has been begun, or release has cleared it.
    if (m_input.layout == DibLayout::None)
        return ICERR_ERROR;
    if (!matchesOutput(m_input, *args.lpbiOutput) || classifyDib(*args.lpbiInput).layout != m_input.layout)
        return ICERR_BADFORMAT;
    // The frame's declared data size must cover stride × height. The data pointer itself is never
    // measured.
    if (args.lpbiInput->sizeImage() < m_input.frameBytes)
        return ICERR_BADSIZE;
    return ICERR_OK;
}

} // namespace platform
