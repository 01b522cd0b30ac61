#pragma once
// 'zelm', the maker's own codec: the camera's raw frame, losslessly packed with zlib, together
// with what a reader needs to restore it.
//
// Input format: a BITMAPINFOHEADER (BI_RGB, biBitCount 8 x bytes per pixel, biSizeImage the raw
// frame's bytes) whose biSize covers a 12-byte extension and the camera configuration:
//   offset 40  u32 colour format of the raw frame
//   offset 44  u32 format modifier bits
//   offset 48  u32 configuration length (bits 0-23) | (0x80 + size reduction) << 24, the reduction
//              (bits 24-26) being what the image converter removes from each side's length
//   offset 52  the camera configuration
// Output format: the same bytes with biCompression 'zelm', the size of the converted image
// (width and height less the reduction) and biSizeImage the largest frame. A frame: u32 raw
// length, then the zlib stream of the raw bytes. Every frame is a key frame.
// State: u32 zlib level 0 ... 9 (default 1), 4 bytes.

#include "platform/vfw/vfw.h"

#include <vector>

namespace platform {

// The zelm fields of a format.
struct ZelmFormat
{
    static constexpr size_t kExtensionSize = 12;
    static constexpr uint32_t kMarker = 0x80u << 24;

    uint32_t width = 0;        // biWidth
    uint32_t height = 0;       // |biHeight|
    uint32_t bitCount = 0;
    uint32_t colorFormat = 0;
    uint32_t modifier = 0;
    uint32_t reduction = 0;    // 0 ... 7
    std::vector<BYTE> configuration;

    // Parses a format whose biCompression is the given one (0 for an input, 'zelm' for a stream
    // format); false when the bytes are no such format: a short block, a biSize that does not
    // cover the extension and the configuration or lies beyond the block, a missing marker, a
    // zero or negative size.
    static bool parse(std::span<const BYTE> format, DWORD compression, ZelmFormat& out);
};

// The largest raw frame a reader accepts.
constexpr uint32_t kZelmMaxRawSize = 1u << 30;

// One frame back to its raw bytes; false when the bytes are no zelm frame or its raw length
// exceeds maxRawSize. Never reads past the frame.
bool decodeZelmFrame(std::span<const BYTE> frame, uint32_t maxRawSize, std::vector<BYTE>& raw);

class ZelmCompressor : public VfwCompressor
{
public:
    static constexpr DWORD kHandler = mmioFOURCC('z', 'e', 'l', 'm');
    static constexpr DWORD kDefaultLevel = 1;

    void getInfo(ICINFO& info) const override;
    std::vector<BYTE> getState() const override;
    bool setState(std::span<const BYTE> state) override;
    LRESULT getFormat(const BITMAPINFO& input, BITMAPINFO* output) override;
    LRESULT query(const BITMAPINFO& input, const BITMAPINFO* output) override;
    LRESULT getSize(const BITMAPINFO& input, const BITMAPINFO& output) override;
    LRESULT begin(const BITMAPINFO& input, const BITMAPINFO& output) override;
    LRESULT compress(const ICCOMPRESS& args) override;

private:
    DWORD m_level = kDefaultLevel;
    uint32_t m_rawSize = 0; // 0: no run begun
};

} // namespace platform
