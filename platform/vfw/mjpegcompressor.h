#pragma once
// 'MJPG': every frame a baseline JPEG picture (TurboJPEG), a key frame. Takes the formats of
// dibinput.h; colour is coded 4:2:0, 'YUY2' 4:2:2, grey as one component. Quality: the frame's
// quality 1 ... 10000 as JPEG quality / 100, else the state's. State: u32 quality, 4 bytes.

#include "platform/vfw/dibinput.h"

#include <vector>

namespace platform {

class MjpegCompressor : public DibInputCompressor
{
public:
    static constexpr DWORD kHandler = mmioFOURCC('M', 'J', 'P', 'G');
    static constexpr DWORD kDefaultQuality = 7500;

    MjpegCompressor() : DibInputCompressor(kHandler) {}
    ~MjpegCompressor() override;

    void getInfo(ICINFO& info) const override;
    std::vector<BYTE> getState() const override;
    bool setState(std::span<const BYTE> state) override;
    LRESULT begin(const BITMAPINFO& input, const BITMAPINFO& output) override;
    LRESULT compress(const ICCOMPRESS& args) override;
    LRESULT end() override;

private:
    uint64_t maxFrameSize(const DibInput& input) const override;
    WORD outputBitCount(const BITMAPINFO&) const override { return 24; }
    void release();

    DWORD m_quality = kDefaultQuality;
    void* m_handle = nullptr; // tjhandle while a run is begun
    std::vector<BYTE> m_planes; // 'YUY2' split into Y, U and V planes
};

} // namespace platform
