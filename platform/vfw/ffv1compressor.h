#pragma once
// 'FFV1': lossless intra-only frames through libavcodec's FFV1 encoder (version 1, no extra
// data), every frame a key frame. Takes the formats of dibinput.h: BGR24 is coded as BGR0, 32 bits
// as BGRA, grey as GRAY8, 'YUY2' as planar 4:2:2; rows are coded top first. No state.

#include "platform/vfw/dibinput.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform {

class Ffv1Compressor : public DibInputCompressor
{
public:
    static constexpr DWORD kHandler = mmioFOURCC('F', 'F', 'V', '1');

    Ffv1Compressor() : DibInputCompressor(kHandler) {}
    ~Ffv1Compressor() override;

    void getInfo(ICINFO& info) const override;
    LRESULT begin(const BITMAPINFO& input, const BITMAPINFO& output) override;
    LRESULT compress(const ICCOMPRESS& args) override;
    LRESULT end() override;

private:
    uint64_t maxFrameSize(const DibInput& input) const override;
    WORD outputBitCount(const BITMAPINFO& input) const override { return input.header().biBitCount; }
    void release();
    void fillFrame(const BYTE* src);

    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

} // namespace platform
