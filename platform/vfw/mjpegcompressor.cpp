#include "platform/vfw/mjpegcompressor.h"

#include <turbojpeg.h>

#include <algorithm>

namespace platform {

namespace {

int subsampling(DibLayout layout)
{
    switch (layout) {
    case DibLayout::Gray8: return TJSAMP_GRAY;
    case DibLayout::Yuy2: return TJSAMP_422;
    default: return TJSAMP_420;
    }
}

int pixelFormat(DibLayout layout)
{
    switch (layout) {
    case DibLayout::Bgr24: return TJPF_BGR;
    case DibLayout::Bgra32: return TJPF_BGRX;
    default: return TJPF_GRAY;
    }
}

uint64_t maxFrameSize(const DibInput& in)
{
    return tjBufSize(int(in.width), int(in.height), subsampling(in.layout));
}

// An output format of this compressor for the input, or false.
bool matchesOutput(const DibInput& in, const BITMAPINFO& output)
{
    const BITMAPINFOHEADER h = output.header();
    return output.hasHeader() && h.biCompression == MjpegCompressor::kHandler && h.biWidth == LONG(in.width) &&
           (h.biHeight == LONG(in.height) || h.biHeight == -LONG(in.height));
}

} // namespace

MjpegCompressor::~MjpegCompressor()
{
    release();
}

void MjpegCompressor::getInfo(ICINFO& info) const
{
    info.fccType = ICTYPE_VIDEO;
    info.fccHandler = kHandler;
    info.dwFlags = VIDCF_QUALITY | VIDCF_COMPRESSFRAMES;
    info.dwVersion = 1;
    ICINFO::setText(info.szName, "MJPG");
    ICINFO::setText(info.szDescription, "Motion JPEG");
    ICINFO::setText(info.szDriver, "turbojpeg");
}

std::vector<BYTE> MjpegCompressor::getState() const
{
    std::vector<BYTE> state(4);
    vfwbytes::putU32(state.data(), m_quality);
    return state;
}

bool MjpegCompressor::setState(std::span<const BYTE> state)
{
    if (state.size() != 4)
        return false;
    const DWORD quality = vfwbytes::getU32(state.data());
    if (quality > DWORD(ICQUALITY_HIGH))
        return false;
    m_quality = quality;
    return true;
}

LRESULT MjpegCompressor::getFormat(const BITMAPINFO& input, BITMAPINFO* output)
{
    const DibInput in = classifyDib(input);
    if (in.layout == DibLayout::None)
        return ICERR_BADFORMAT;
    if (!output)
        return LRESULT(BITMAPINFOHEADER::kSize);
    if (output->size() < BITMAPINFOHEADER::kSize)
        return ICERR_BADSIZE;
    BITMAPINFOHEADER h;
    h.biWidth = LONG(in.width);
    h.biHeight = LONG(in.height);
    h.biBitCount = 24;
    h.biCompression = kHandler;
    h.biSizeImage = DWORD(maxFrameSize(in));
    h.write(output->data());
    return ICERR_OK;
}

LRESULT MjpegCompressor::query(const BITMAPINFO& input, const BITMAPINFO* output)
{
    const DibInput in = classifyDib(input);
    if (in.layout == DibLayout::None || (output && !matchesOutput(in, *output)))
        return ICERR_BADFORMAT;
    return ICERR_OK;
}

LRESULT MjpegCompressor::getSize(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    return LRESULT(maxFrameSize(classifyDib(input)));
}

LRESULT MjpegCompressor::begin(const BITMAPINFO& input, const BITMAPINFO& output)
{
    if (query(input, &output) != ICERR_OK)
        return ICERR_BADFORMAT;
    release();
    m_input = classifyDib(input);
    m_handle = tjInitCompress();
    if (!m_handle)
        return ICERR_MEMORY;
    if (m_input.layout == DibLayout::Yuy2)
        m_planes.assign(size_t(m_input.width) * m_input.height * 2, 0);
    return ICERR_OK;
}

LRESULT MjpegCompressor::compress(const ICCOMPRESS& args)
{
    if (!m_handle)
        return ICERR_ERROR;
    if (!matchesOutput(m_input, *args.lpbiOutput) || classifyDib(*args.lpbiInput).layout != m_input.layout)
        return ICERR_BADFORMAT;
    if (args.lpbiInput->sizeImage() < m_input.frameBytes)
        return ICERR_BADSIZE;
    const DWORD quality = args.dwQuality ? args.dwQuality : m_quality;
    const int jpegQuality = int(std::clamp<DWORD>((quality + 50) / 100, 1, 100));
    const auto* src = static_cast<const BYTE*>(args.lpInput);
    auto* out = static_cast<unsigned char*>(args.lpOutput);
    unsigned long size = 0;
    int rc;
    if (m_input.layout == DibLayout::Yuy2) {
        // Y0 U Y1 V per pixel pair into planes of width, width / 2 and width / 2.
        const uint32_t w = m_input.width;
        const uint32_t h = m_input.height;
        BYTE* y = m_planes.data();
        BYTE* u = y + size_t(w) * h;
        BYTE* v = u + size_t(w / 2) * h;
        for (uint32_t r = 0; r < h; ++r) {
            const BYTE* s = m_input.row(src, r);
            BYTE* yr = y + size_t(r) * w;
            BYTE* ur = u + size_t(r) * (w / 2);
            BYTE* vr = v + size_t(r) * (w / 2);
            for (uint32_t x = 0; x < w / 2; ++x) {
                yr[2 * x] = s[4 * x];
                ur[x] = s[4 * x + 1];
                yr[2 * x + 1] = s[4 * x + 2];
                vr[x] = s[4 * x + 3];
            }
        }
        const unsigned char* planes[3] = {y, u, v};
        const int strides[3] = {int(w), int(w / 2), int(w / 2)};
        rc = tjCompressFromYUVPlanes(m_handle, planes, int(w), strides, int(h), TJSAMP_422, &out, &size,
                                     jpegQuality, TJFLAG_NOREALLOC);
    } else {
        rc = tjCompress2(m_handle, src, int(m_input.width), int(m_input.stride), int(m_input.height),
                         pixelFormat(m_input.layout), &out, &size, subsampling(m_input.layout), jpegQuality,
                         TJFLAG_NOREALLOC | (m_input.bottomUp ? TJFLAG_BOTTOMUP : 0));
    }
    if (rc != 0 || out != args.lpOutput || size > maxFrameSize(m_input))
        return ICERR_ERROR;
    args.lpbiOutput->setSizeImage(DWORD(size));
    if (args.lpdwFlags)
        *args.lpdwFlags = AVIIF_KEYFRAME;
    return ICERR_OK;
}

LRESULT MjpegCompressor::end()
{
    release();
    return ICERR_OK;
}

void MjpegCompressor::release()
{
    if (m_handle)
        tjDestroy(m_handle);
    m_handle = nullptr;
    m_planes.clear();
}

} // namespace platform
