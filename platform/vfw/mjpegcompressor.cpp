/*
 * Codes each frame as a stand-alone JPEG picture with TurboJPEG. begin checks the formats through
 * beginRun and creates the compressor handle. For YUY2 input only, it also makes a scratch buffer
 * for separate Y, U and V planes. compress picks the quality, then either splits YUY2 into those
 * planes or gives RGB and grey rows to TurboJPEG directly, writing into the caller's buffer in
 * place. The state holds the quality used when a frame names none.
 */
#include "platform/vfw/mjpegcompressor.h"

#include <turbojpeg.h>

#include <algorithm>

namespace platform {

namespace {

// The same choice sizes the buffer in maxFrameSize, so the bound always matches the subsampling
// actually coded.
int subsampling(DibLayout layout)
{
    switch (layout) {
    case DibLayout::Gray8: return TJSAMP_GRAY;
    case DibLayout::Yuy2: return TJSAMP_422;
    default: return TJSAMP_420;
    }
}

// YUY2 goes through planes and never needs a pixel format, so the default only serves Gray8.
int pixelFormat(DibLayout layout)
{
    switch (layout) {
    case DibLayout::Bgr24: return TJPF_BGR;
    case DibLayout::Bgra32: return TJPF_BGRX;
    default: return TJPF_GRAY;
    }
}

} // namespace

MjpegCompressor::~MjpegCompressor()
{
    release();
}

uint64_t MjpegCompressor::maxFrameSize(const DibInput& in) const
{
    // TurboJPEG's worst-case output size for these dimensions and subsampling becomes the caller's
    // buffer size through getSize.
    return tjBufSize(int(in.width), int(in.height), subsampling(in.layout));
}

void MjpegCompressor::getInfo(ICINFO& info) const
{
    describe(info, kHandler, VIDCF_QUALITY | VIDCF_COMPRESSFRAMES, "MJPG", "Motion JPEG", "turbojpeg");
}

std::vector<BYTE> MjpegCompressor::getState() const
{
    return u32State(m_quality);
}

bool MjpegCompressor::setState(std::span<const BYTE> state)
{
    // ICQUALITY_HIGH is passed as the upper bound of an accepted quality.
    return readU32State(state, DWORD(ICQUALITY_HIGH), m_quality);
}

LRESULT MjpegCompressor::begin(const BITMAPINFO& input, const BITMAPINFO& output)
{
    release();
    if (const LRESULT rc = beginRun(input, output); rc != ICERR_OK)
        return rc;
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
    if (const LRESULT rc = checkFrame(args); rc != ICERR_OK)
        return rc;
    // A frame quality of 0 means use the state's quality.
    const DWORD quality = args.dwQuality ? args.dwQuality : m_quality;
    // Quality is scaled to JPEG's 1 to 100 with rounding: 7500 gives 75 and 9500 gives 95. 30
    // gives 0, which is raised to 1, and 10000 gives 100.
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
        // TJFLAG_NOREALLOC makes TurboJPEG write into the caller's buffer as given, without
        // allocating another.
        rc = tjCompressFromYUVPlanes(m_handle, planes, int(w), strides, int(h), TJSAMP_422, &out, &size,
                                     jpegQuality, TJFLAG_NOREALLOC);
    } else {
        // Passing the stride skips row padding. For bottom-up DIBs, TJFLAG_BOTTOMUP makes the
        // picture still start with its top row.
        rc = tjCompress2(m_handle, src, int(m_input.width), int(m_input.stride), int(m_input.height),
                         pixelFormat(m_input.layout), &out, &size, subsampling(m_input.layout), jpegQuality,
                         TJFLAG_NOREALLOC | (m_input.bottomUp ? TJFLAG_BOTTOMUP : 0));
    }
    // If out has moved, the picture was not written into lpOutput. Either that or a size past the
    // buffer's bound fails the frame.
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
    // Null marks that no run is begun, which compress checks first.
    m_handle = nullptr;
    m_planes.clear();
    m_input = DibInput();
}

} // namespace platform
