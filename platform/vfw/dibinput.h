#pragma once
// The uncompressed input formats the video compressors here take: BI_RGB 24 and 32 bits, BI_RGB
// 8 bits with a grey palette, and 'YUY2'. RGB rows are bottom-up for a positive height, 'YUY2'
// rows always top-down; RGB rows are padded to 4 bytes.

#include "platform/vfw/vfw.h"

namespace platform {

enum class DibLayout
{
    None,
    Bgr24,
    Bgra32,
    Gray8,
    Yuy2,
};

struct DibInput
{
    DibLayout layout = DibLayout::None;
    uint32_t width = 0;
    uint32_t height = 0;      // rows
    bool bottomUp = false;    // the first row in memory is the bottom one
    uint32_t stride = 0;      // bytes from one row to the next
    uint64_t frameBytes = 0;  // stride x height

    // Address of the picture's row y (0 = top) in a frame.
    const BYTE* row(const BYTE* frame, uint32_t y) const
    {
        return frame + uint64_t(bottomUp ? height - 1 - y : y) * stride;
    }
};

// Sides longer than this are refused (the JPEG limit is 65535).
constexpr uint32_t kDibMaxSide = 32768;

// The layout of an input format; layout None when it is none of the kinds above or its size is
// out of range.
DibInput classifyDib(const BITMAPINFO& format);

// A compressor of these inputs whose output format is a 40-byte header of its handler with the
// input's width and height.
class DibInputCompressor : public VfwCompressor
{
public:
    LRESULT getFormat(const BITMAPINFO& input, BITMAPINFO* output) override;
    LRESULT query(const BITMAPINFO& input, const BITMAPINFO* output) override;
    LRESULT getSize(const BITMAPINFO& input, const BITMAPINFO& output) override;

protected:
    explicit DibInputCompressor(DWORD handler) : m_handler(handler) {}

    // The largest frame for the input.
    virtual uint64_t maxFrameSize(const DibInput& input) const = 0;
    // biBitCount of the output format.
    virtual WORD outputBitCount(const BITMAPINFO& input) const = 0;
    // ICERR_OK when the run can begin for the formats; m_input holds the input then.
    LRESULT beginRun(const BITMAPINFO& input, const BITMAPINFO& output);
    // ICERR_OK when a frame's formats are the run's and its data holds a whole frame.
    LRESULT checkFrame(const ICCOMPRESS& args) const;

    DibInput m_input; // of the run begun

private:
    bool matchesOutput(const DibInput& input, const BITMAPINFO& output) const;

    DWORD m_handler;
};

} // namespace platform
