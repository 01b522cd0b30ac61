/*
 * Compresses each frame losslessly with libavcodec's FFV1 encoder. begin checks the formats
 * through beginRun, then opens an encoder and allocates one frame and one packet that are reused
 * for the whole run. compress copies the DIB into that frame in the encoder's pixel format, top
 * row first, encodes it, and copies the one resulting packet into the caller's buffer. end and the
 * destructor free everything through release, and compress refuses to work while no encoder is
 * open.
 */
#include "platform/vfw/ffv1compressor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace platform {

namespace {

// The mapping must agree with the copies in fillFrame. 24-bit pixels are widened to BGR0 there,
// and YUY2 is split into three planes.
AVPixelFormat codedFormat(DibLayout layout)
{
    switch (layout) {
    case DibLayout::Bgr24: return AV_PIX_FMT_BGR0;
    case DibLayout::Bgra32: return AV_PIX_FMT_BGRA;
    case DibLayout::Gray8: return AV_PIX_FMT_GRAY8;
    case DibLayout::Yuy2: return AV_PIX_FMT_YUV422P;
    default: return AV_PIX_FMT_NONE;
    }
}

} // namespace

Ffv1Compressor::~Ffv1Compressor()
{
    release();
}

// The coder's worst case stays well below twice the coded samples (4 per pixel at most) plus its
// headers.
uint64_t Ffv1Compressor::maxFrameSize(const DibInput& in) const
{
    // For example, 18 × 10 pixels gives 18 · 10 · 8 + 65536 = 66976 bytes. getFormat puts this
    // value in biSizeImage, and getSize returns it.
    return uint64_t(in.width) * in.height * 4 * 2 + 65536;
}

void Ffv1Compressor::getInfo(ICINFO& info) const
{
    describe(info, kHandler, VIDCF_COMPRESSFRAMES, "FFV1", "FFV1 lossless", "libavcodec");
}

LRESULT Ffv1Compressor::begin(const BITMAPINFO& input, const BITMAPINFO& output)
{
    // A second begin without end frees the previous encoder first.
    release();
    if (const LRESULT rc = beginRun(input, output); rc != ICERR_OK)
        return rc;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    if (!codec)
        return ICERR_INTERNAL;
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    // Any one failed allocation frees whatever the others did allocate.
    if (!m_context || !m_frame || !m_packet) {
        release();
        return ICERR_MEMORY;
    }
    m_context->width = int(m_input.width);
    m_context->height = int(m_input.height);
    m_context->pix_fmt = codedFormat(m_input.layout);
    // Frame numbers are used as timestamps in this unit.
    m_context->time_base = AVRational{1, 25};
    // With a group of one and no B-frames, every frame is coded alone, which lets compress mark
    // each one a key frame.
    m_context->gop_size = 1;
    m_context->max_b_frames = 0;
    m_context->thread_count = 1;
    m_context->level = 1; // version 1: everything in the frames, no extra data in the format
    // The output format is only the 40-byte header, so an encoder that wants extra data in the
    // format is refused.
    if (avcodec_open2(m_context, codec, nullptr) < 0 || m_context->extradata_size > 0) {
        release();
        return ICERR_BADFORMAT;
    }
    m_frame->format = m_context->pix_fmt;
    m_frame->width = m_context->width;
    m_frame->height = m_context->height;
    // The picture buffer is allocated once here and filled again for every frame.
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        release();
        return ICERR_MEMORY;
    }
    return ICERR_OK;
}

void Ffv1Compressor::fillFrame(const BYTE* src)
{
    const uint32_t w = m_input.width;
    for (uint32_t y = 0; y < m_input.height; ++y) {
        // row maps y to the picture's top-first row, so bottom-up sources are turned over as they
        // are copied.
        const BYTE* s = m_input.row(src, y);
        switch (m_input.layout) {
        case DibLayout::Bgr24: {
            BYTE* d = m_frame->data[0] + ptrdiff_t(y) * m_frame->linesize[0];
            // Each 3-byte pixel becomes 4 bytes with a zero fourth byte, matching BGR0.
            for (uint32_t x = 0; x < w; ++x, s += 3, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = 0;
            }
            break;
        }
        case DibLayout::Bgra32:
            // Only width × 4 bytes are copied, because the source stride and the frame's line size
            // may both contain padding.
            std::memcpy(m_frame->data[0] + ptrdiff_t(y) * m_frame->linesize[0], s, size_t(w) * 4);
            break;
        case DibLayout::Gray8:
            std::memcpy(m_frame->data[0] + ptrdiff_t(y) * m_frame->linesize[0], s, w);
            break;
        case DibLayout::Yuy2: {
            BYTE* yr = m_frame->data[0] + ptrdiff_t(y) * m_frame->linesize[0];
            BYTE* ur = m_frame->data[1] + ptrdiff_t(y) * m_frame->linesize[1];
            BYTE* vr = m_frame->data[2] + ptrdiff_t(y) * m_frame->linesize[2];
            // Each Y0 U Y1 V group gives two luma samples and one sample each of U and V at x.
            for (uint32_t x = 0; x < w / 2; ++x) {
                yr[2 * x] = s[4 * x];
                ur[x] = s[4 * x + 1];
                yr[2 * x + 1] = s[4 * x + 2];
                vr[x] = s[4 * x + 3];
            }
            break;
        }
        case DibLayout::None: break;
        }
    }
}

LRESULT Ffv1Compressor::compress(const ICCOMPRESS& args)
{
    if (!m_context)
        return ICERR_ERROR;
    if (const LRESULT rc = checkFrame(args); rc != ICERR_OK)
        return rc;
    // The encoder may still hold the previous buffer, so the frame is made writable before it is
    // overwritten.
    if (av_frame_make_writable(m_frame) < 0)
        return ICERR_MEMORY;
    fillFrame(static_cast<const BYTE*>(args.lpInput));
    m_frame->pts = args.lFrameNum;
    if (avcodec_send_frame(m_context, m_frame) < 0)
        return ICERR_ERROR;
    // One packet per frame: the encoder keeps no frame back.
    if (avcodec_receive_packet(m_context, m_packet) < 0)
        return ICERR_ERROR;
    LRESULT result = ICERR_OK;
    // The caller's buffer is sized from maxFrameSize, so a larger packet is refused rather than
    // copied past its end.
    if (m_packet->size < 0 || uint64_t(m_packet->size) > maxFrameSize(m_input)) {
        result = ICERR_MEMORY;
    } else {
        std::memcpy(args.lpOutput, m_packet->data, size_t(m_packet->size));
        // The output format's biSizeImage reports the frame's actual coded size.
        args.lpbiOutput->setSizeImage(DWORD(m_packet->size));
        if (args.lpdwFlags)
            *args.lpdwFlags = AVIIF_KEYFRAME;
    }
    // The packet is released on both paths so that it can be reused for the next frame.
    av_packet_unref(m_packet);
    return result;
}

LRESULT Ffv1Compressor::end()
{
    release();
    return ICERR_OK;
}

void Ffv1Compressor::release()
{
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    // Clearing m_input makes checkFrame refuse frames until the next begin.
    m_input = DibInput();
}

} // namespace platform
