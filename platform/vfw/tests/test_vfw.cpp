// The Video for Windows calls: records byte by byte, compressor handles, the chooser, and each
// installed compressor's negotiation and frames.

#include "platform/vfw/dibinput.h"
#include "platform/vfw/vfw.h"
#include "platform/vfw/zelmcompressor.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace platform;

namespace {

// The handler codes of the three installed compressors, in the order the listing test expects.
constexpr DWORD kMJPG = mmioFOURCC('M', 'J', 'P', 'G');
constexpr DWORD kFFV1 = mmioFOURCC('F', 'F', 'V', '1');
constexpr DWORD kZelm = mmioFOURCC('z', 'e', 'l', 'm');

// An uncompressed input format: 8 bits get a grey palette unless colourPalette.
BITMAPINFO dibFormat(LONG width, LONG height, WORD bits, DWORD compression = BI_RGB, bool colourPalette = false)
{
    // The stride is worked out as classifyDib does, so biSizeImage equals its frameBytes. For
    // example, 18 × 10 at 24 bits gives 56 × 10 = 560 bytes.
    const uint32_t stride = compression == mmioFOURCC('Y', 'U', 'Y', '2')
                                ? uint32_t(width) * 2
                                : (uint32_t(width) * bits + 31) / 32 * 4;
    // The extra bytes after the 40-byte header are a 256-entry palette for 8 bits, or three 4-byte
    // masks for BI_BITFIELDS.
    BITMAPINFO format(BITMAPINFOHEADER::kSize + (bits == 8 ? 1024 : compression == BI_BITFIELDS ? 12 : 0));
    BITMAPINFOHEADER h;
    h.biWidth = width;
    h.biHeight = height;
    h.biBitCount = bits;
    h.biCompression = compression;
    h.biSizeImage = stride * uint32_t(height < 0 ? -height : height);
    format.setHeader(h);
    // The palette starts at byte 40, 4 bytes per entry. A colour palette reverses only the blue
    // byte, to 255 − i, so isGreyPalette refuses it.
    if (bits == 8)
        for (uint32_t i = 0; i < 256; ++i)
            for (int c = 0; c < 3; ++c)
                format.data()[40 + 4 * i + c] = BYTE(colourPalette && c == 0 ? 255 - i : i);
    return format;
}

// The bytes are deterministic, with a step every 97 bytes that breaks up the short period of i ×
// 7. For example, with seed 1, byte 97 is (679 + 3 + 11) & 0xFF = 181.
std::vector<BYTE> pattern(size_t size, uint32_t seed)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = BYTE((i * 7 + (i / 97) * 3 + seed * 11) & 0xFF);
    return bytes;
}

// Opens the compressor, negotiates its output for the input and begins a run.
struct CompressorRun
{
    HIC hic = 0;
    BITMAPINFO output;
    std::vector<BYTE> buffer;

    // Runs the negotiation in the order a caller uses: output format size, then format, query,
    // maximum frame size, and finally begin, which needs the query to pass.
    CompressorRun(DWORD handler, const BITMAPINFO& input)
    {
        hic = ICOpen(ICTYPE_VIDEO, handler, ICMODE_COMPRESS);
        EXPECT_NE(hic, 0u);
        const LRESULT size = ICCompressGetFormatSize(hic, &input);
        EXPECT_GE(size, LRESULT(BITMAPINFOHEADER::kSize));
        // The output block is 1024 bytes larger than asked for, so a test can check that nothing
        // was written past the format.
        output = BITMAPINFO(size_t(size) + 1024);
        EXPECT_EQ(ICCompressGetFormat(hic, &input, &output), ICERR_OK);
        EXPECT_EQ(ICCompressQuery(hic, &input, &output), ICERR_OK);
        const LRESULT max = ICCompressGetSize(hic, &input, &output);
        EXPECT_GT(max, 0);
        buffer.assign(size_t(max), 0);
        EXPECT_EQ(ICCompressBegin(hic, &input, &output), ICERR_OK);
    }
    ~CompressorRun()
    {
        ICCompressEnd(hic);
        ICClose(hic);
    }
    // The compressed frame; the result code in rc.
    std::vector<BYTE> compress(const BITMAPINFO& input, const std::vector<BYTE>& frame, LONG number, DWORD quality,
                               LRESULT& rc, DWORD& flags)
    {
        // The compressor overwrites the output's biSizeImage with each frame's coded size. It is
        // read after the call and then restored, so every call starts from the negotiated format.
        const DWORD maxSize = output.sizeImage();
        DWORD ckid = 0;
        flags = 0;
        // Only frame 0 asks for a key frame. A quality of 0 leaves MJPEG on its state's quality.
        rc = ICCompress(hic, number == 0 ? ICCOMPRESS_KEYFRAME : 0, &output, buffer.data(), &input, frame.data(),
                        &ckid, &flags, number, 0, quality, nullptr, nullptr);
        const DWORD size = output.sizeImage();
        output.setSizeImage(maxSize);
        if (rc != ICERR_OK)
            return {};
        EXPECT_LE(size, buffer.size());
        return std::vector<BYTE>(buffer.begin(), buffer.begin() + size);
    }
};

// Every field must appear little-endian at its fixed offset. For example, −2 is written as FE FF
// FF FF, and a biClrUsed of 256 as 00 01 00 00.
TEST(VfwRecords, BitmapInfoHeaderFieldsAtTheirOffsets)
{
    BITMAPINFOHEADER h;
    h.biSize = 0x11223344;
    h.biWidth = -2;
    h.biHeight = 0x01020304;
    h.biPlanes = 0xA1B2;
    h.biBitCount = 0x0C0D;
    h.biCompression = mmioFOURCC('Y', 'U', 'Y', '2');
    h.biSizeImage = 0x55667788;
    h.biXPelsPerMeter = 7;
    h.biYPelsPerMeter = 8;
    h.biClrUsed = 256;
    h.biClrImportant = 9;
    BYTE bytes[40];
    h.write(bytes);
    const std::vector<std::pair<size_t, std::vector<BYTE>>> expected = {
        {0, {0x44, 0x33, 0x22, 0x11}}, {4, {0xFE, 0xFF, 0xFF, 0xFF}}, {8, {0x04, 0x03, 0x02, 0x01}},
        {12, {0xB2, 0xA1}},            {14, {0x0D, 0x0C}},            {16, {'Y', 'U', 'Y', '2'}},
        {20, {0x88, 0x77, 0x66, 0x55}}, {24, {7, 0, 0, 0}},           {28, {8, 0, 0, 0}},
        {32, {0, 1, 0, 0}},            {36, {9, 0, 0, 0}},
    };
    for (const auto& [offset, field] : expected)
        for (size_t i = 0; i < field.size(); ++i)
            EXPECT_EQ(bytes[offset + i], field[i]) << "offset " << offset + i;
    const BITMAPINFOHEADER back = BITMAPINFOHEADER::read(bytes);
    EXPECT_EQ(back.biWidth, -2);
    EXPECT_EQ(back.biPlanes, 0xA1B2);
    EXPECT_EQ(back.biCompression, h.biCompression);
    EXPECT_EQ(back.biClrImportant, 9u);

    // A 12-byte block is shorter than a header, so the accessors give zeros and an empty tail
    // instead of reading past its end.
    BITMAPINFO shortBlock(12);
    EXPECT_FALSE(shortBlock.hasHeader());
    EXPECT_EQ(shortBlock.header().biSize, 0u);
    EXPECT_EQ(shortBlock.sizeImage(), 0u);
    EXPECT_TRUE(shortBlock.extra().empty());
}

// The record is written as 16 four-byte fields. The handle and all pointer slots come out 0, while
// the numbers are kept.
TEST(VfwRecords, CompvarsStoresNoHandleOrPointer)
{
    int object = 0;
    BITMAPINFO format(40);
    COMPVARS cv;
    cv.dwFlags = ICMF_COMPVARS_VALID;
    cv.hic = 0x1234;
    cv.fccType = ICTYPE_VIDEO;
    cv.fccHandler = kMJPG;
    cv.lpbiIn = &format;
    cv.lpbiOut = &format;
    cv.lpBitsOut = &object;
    cv.lpBitsPrev = &object;
    cv.lFrame = 5;
    cv.lKey = 6;
    cv.lDataRate = 7;
    cv.lQ = 8500;
    cv.lKeyCount = 9;
    cv.lpState = &object;
    cv.cbState = 4;
    BYTE bytes[COMPVARS::kSize];
    // Prefilling with 0xEE shows that all 64 bytes are written.
    std::memset(bytes, 0xEE, sizeof bytes);
    cv.write(bytes);
    // 16 four-byte fields: cbSize, dwFlags, hic, fccType, fccHandler, lpbiIn, lpbiOut, lpBitsOut,
    // lpBitsPrev, lFrame, lKey, lDataRate, lQ, lKeyCount, lpState, cbState.
    const std::vector<uint32_t> fields = {64, 1, 0, ICTYPE_VIDEO, kMJPG, 0, 0, 0, 0, 5, 6, 7, 8500, 9, 0, 4};
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(vfwbytes::getU32(bytes + 4 * i), fields[i]) << "field " << i;

    // A stored record from elsewhere: its handle and pointer slots are never taken.
    for (size_t slot : {2u, 5u, 6u, 7u, 8u, 14u})
        vfwbytes::putU32(bytes + 4 * slot, 0xDEADBEEF);
    const COMPVARS back = COMPVARS::read(bytes);
    EXPECT_EQ(back.hic, 0u);
    EXPECT_EQ(back.lpbiIn, nullptr);
    EXPECT_EQ(back.lpbiOut, nullptr);
    EXPECT_EQ(back.lpBitsOut, nullptr);
    EXPECT_EQ(back.lpBitsPrev, nullptr);
    EXPECT_EQ(back.lpState, nullptr);
    EXPECT_EQ(back.fccHandler, kMJPG);
    EXPECT_EQ(back.lQ, 8500);
    EXPECT_EQ(back.cbState, 4);
}

// Names are stored as fixed UTF-16 fields, converted from UTF-8 strings.
TEST(VfwRecords, IcinfoNamesAsUtf16)
{
    ICINFO info;
    info.fccType = ICTYPE_VIDEO;
    info.fccHandler = kZelm;
    info.dwFlags = VIDCF_QUALITY;
    ICINFO::setText(info.szName, "abcdefghijklmnopqrstu"); // cut to 15 characters and the end
    ICINFO::setText(info.szDescription, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
    std::vector<BYTE> bytes(ICINFO::kSize, 0xEE);
    info.write(bytes.data());
    EXPECT_EQ(vfwbytes::getU32(bytes.data()), ICINFO::kSize);
    EXPECT_EQ(vfwbytes::getU32(bytes.data() + 8), kZelm);
    // The name field holds 16 units from offset 24, so the 21-character name keeps 15 characters
    // and a zero terminator.
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 24), u'a');
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 24 + 2 * 14), u'o');
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 24 + 2 * 15), 0u);
    // The description begins at offset 56. Here "Grüße €" puts ü at index 2 as 0xFC and € at index
    // 6 as 0x20AC.
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 56 + 2 * 2), 0xFCu);  // u umlaut
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 56 + 2 * 6), 0x20ACu); // euro sign
    // Offset 566 is the last unit of the driver name field in the standard record. It must be zero
    // rather than the 0xEE fill.
    EXPECT_EQ(vfwbytes::getU16(bytes.data() + 566), 0u);
    const ICINFO back = ICINFO::read(bytes.data());
    EXPECT_EQ(ICINFO::getText(back.szName), "abcdefghijklmno");
    EXPECT_EQ(ICINFO::getText(back.szDescription), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
}

TEST(VfwHandles, OpenInfoCloseAndStaleHandles)
{
    // An unknown handler, or a known one with an unknown mode, opens nothing.
    EXPECT_EQ(ICOpen(ICTYPE_VIDEO, mmioFOURCC('n', 'o', 'n', 'e'), ICMODE_COMPRESS), 0u);
    EXPECT_EQ(ICOpen(ICTYPE_VIDEO, kMJPG, 99), 0u) << "no such mode";
    // Upper-case 'VIDC' with lower-case 'mjpg' still opens MJPG, as the info read below shows.
    const HIC a = ICOpen(mmioFOURCC('V', 'I', 'D', 'C'), mmioFOURCC('m', 'j', 'p', 'g'), ICMODE_COMPRESS);
    const HIC b = ICOpen(ICTYPE_VIDEO, kMJPG, ICMODE_COMPRESS);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    ICINFO info;
    // A size one byte short of the record gives 0 and fills nothing.
    EXPECT_EQ(ICGetInfo(a, &info, ICINFO::kSize - 1), 0);
    ASSERT_EQ(ICGetInfo(a, &info, ICINFO::kSize), LRESULT(ICINFO::kSize));
    EXPECT_EQ(info.fccHandler, kMJPG);
    EXPECT_EQ(info.dwFlags, VIDCF_QUALITY | VIDCF_COMPRESSFRAMES);

    // State: the size first, then the bytes; a state of another size or range is refused.
    EXPECT_EQ(ICSendMessage(a, ICM_GETSTATE, 0, 0), 4);
    BYTE state[4];
    // A 3-byte buffer is too small for the 4-byte quality state.
    EXPECT_EQ(ICSendMessage(a, ICM_GETSTATE, DWORD_PTR(state), 3), ICERR_BADSIZE);
    ASSERT_EQ(ICSendMessage(a, ICM_GETSTATE, DWORD_PTR(state), 4), ICERR_OK);
    EXPECT_EQ(vfwbytes::getU32(state), 7500u);
    vfwbytes::putU32(state, 9000);
    // SETSTATE answers nonzero when the state is taken and 0 when it is refused.
    EXPECT_NE(ICSendMessage(a, ICM_SETSTATE, DWORD_PTR(state), 4), 0);
    EXPECT_EQ(ICSendMessage(a, ICM_SETSTATE, DWORD_PTR(state), 3), 0);
    vfwbytes::putU32(state, 10001);
    // 10001 is above the highest quality, so it is refused and the earlier 9000 stays.
    EXPECT_EQ(ICSendMessage(a, ICM_SETSTATE, DWORD_PTR(state), 4), 0);
    BYTE back[4];
    ICSendMessage(a, ICM_GETSTATE, DWORD_PTR(back), 4);
    EXPECT_EQ(vfwbytes::getU32(back), 9000u);

    EXPECT_EQ(ICClose(a), ICERR_OK);
    // A handle stops working after its first close, for every call made with it.
    EXPECT_EQ(ICClose(a), ICERR_BADHANDLE);
    EXPECT_EQ(ICSendMessage(a, ICM_GETSTATE, 0, 0), ICERR_BADHANDLE);
    EXPECT_EQ(ICGetInfo(a, &info, ICINFO::kSize), 0);
    const HIC c = ICOpen(ICTYPE_VIDEO, kMJPG, ICMODE_COMPRESS);
    EXPECT_NE(c, a) << "handles are not reused";
    EXPECT_EQ(ICClose(b), ICERR_OK);
    EXPECT_EQ(ICClose(c), ICERR_OK);
}

TEST(VfwHandles, InstalledCompressorsAreListed)
{
    std::vector<DWORD> handlers;
    ICINFO info;
    // Compressors are enumerated by index until ICInfo reports none.
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i)
        handlers.push_back(info.fccHandler);
    EXPECT_EQ(handlers, (std::vector<DWORD>{kMJPG, kFFV1, kZelm}));
    // No compressors are installed for another type.
    EXPECT_FALSE(ICInfo(mmioFOURCC('a', 'u', 'd', 'c'), 0, &info));
}

// Which inputs each compressor takes.
TEST(VfwCompressors, AcceptedInputs)
{
    struct Case
    {
        const char* name;
        BITMAPINFO input;
        bool mjpg;
        bool ffv1;
    };
    const DWORD yuy2 = mmioFOURCC('Y', 'U', 'Y', '2');
    // biSize is set to 44 while this 24-bit block is only 40 bytes long, so the header claims more
    // than the block holds.
    BITMAPINFO beyondBlock = dibFormat(8, 4, 24);
    vfwbytes::putU32(beyondBlock.data(), 44);
    // Each case names which compressors accept the input. Zero width fails the width check, 40000
    // exceeds kDibMaxSide, and no compressor takes RGB565 bit fields.
    const std::vector<Case> cases = {
        {"BGR24 bottom-up", dibFormat(18, 10, 24), true, true},
        {"BGR24 top-down", dibFormat(18, -10, 24), true, true},
        {"32 bits", dibFormat(5, 3, 32), true, true},
        {"grey palette", dibFormat(7, 5, 8), true, true},
        {"colour palette", dibFormat(7, 5, 8, BI_RGB, true), false, false},
        {"YUY2", dibFormat(8, 4, 16, yuy2), true, true},
        {"YUY2 odd width", dibFormat(7, 4, 16, yuy2), false, false},
        {"RGB565 bit fields", dibFormat(8, 4, 16, BI_BITFIELDS), false, false},
        {"zero width", dibFormat(0, 4, 24), false, false},
        {"too wide", dibFormat(40000, 1, 24), false, false},
        {"biSize beyond the block", beyondBlock, false, false},
        {"no header", BITMAPINFO(20), false, false},
    };
    const HIC mjpg = ICOpen(ICTYPE_VIDEO, kMJPG, ICMODE_QUERY);
    const HIC ffv1 = ICOpen(ICTYPE_VIDEO, kFFV1, ICMODE_QUERY);
    const HIC zelm = ICOpen(ICTYPE_VIDEO, kZelm, ICMODE_QUERY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ICCompressQuery(mjpg, &c.input, nullptr), c.mjpg ? ICERR_OK : ICERR_BADFORMAT);
        EXPECT_EQ(ICCompressQuery(ffv1, &c.input, nullptr), c.ffv1 ? ICERR_OK : ICERR_BADFORMAT);
        // An accepted input needs only the 40-byte header as its output format.
        EXPECT_EQ(ICCompressGetFormatSize(mjpg, &c.input), c.mjpg ? 40 : ICERR_BADFORMAT);
        EXPECT_EQ(ICCompressQuery(zelm, &c.input, nullptr), ICERR_BADFORMAT) << "no zelm extension";
    }
    // An output of another compressor or size is refused.
    const BITMAPINFO input = dibFormat(18, 10, 24);
    // The output is made by MJPG. FFV1 refuses it because the handler differs, even though the
    // sizes match.
    BITMAPINFO output(40);
    ASSERT_EQ(ICCompressGetFormat(mjpg, &input, &output), ICERR_OK);
    EXPECT_EQ(ICCompressQuery(mjpg, &input, &output), ICERR_OK);
    EXPECT_EQ(ICCompressQuery(ffv1, &input, &output), ICERR_BADFORMAT);
    // 39 bytes cannot hold the header, so the format is refused with ICERR_BADSIZE.
    BITMAPINFO small(39);
    EXPECT_EQ(ICCompressGetFormat(mjpg, &input, &small), ICERR_BADSIZE);
    ICClose(mjpg);
    ICClose(ffv1);
    ICClose(zelm);
}

TEST(VfwCompressors, MjpegFramesAreJpegPicturesOfTheQuality)
{
    // The same 64 × 48 picture is tried in each of the four accepted layouts.
    for (const BITMAPINFO& input :
         {dibFormat(64, 48, 24), dibFormat(64, 48, 32), dibFormat(64, 48, 8), dibFormat(64, 48, 16, mmioFOURCC('Y', 'U', 'Y', '2'))}) {
        SCOPED_TRACE(input.header().biBitCount);
        CompressorRun run(kMJPG, input);
        EXPECT_EQ(run.output.header().biCompression, kMJPG);
        EXPECT_EQ(run.output.header().biWidth, 64);
        EXPECT_EQ(run.output.header().biHeight, 48);
        // The frame is exactly biSizeImage bytes, the stride × height that checkFrame requires.
        const std::vector<BYTE> frame = pattern(input.sizeImage(), 1);
        LRESULT rc;
        DWORD flags;
        // 9500 becomes JPEG quality 95 and 500 becomes 5, so the second picture should be smaller.
        const std::vector<BYTE> high = run.compress(input, frame, 0, 9500, rc, flags);
        ASSERT_EQ(rc, ICERR_OK);
        EXPECT_EQ(flags, AVIIF_KEYFRAME);
        ASSERT_GE(high.size(), 4u);
        // A JPEG picture starts with the bytes FF D8 and ends with FF D9.
        EXPECT_EQ(high[0], 0xFF);
        EXPECT_EQ(high[1], 0xD8);
        EXPECT_EQ(high[high.size() - 2], 0xFF);
        EXPECT_EQ(high[high.size() - 1], 0xD9);
        const std::vector<BYTE> low = run.compress(input, frame, 1, 500, rc, flags);
        ASSERT_EQ(rc, ICERR_OK);
        EXPECT_EQ(flags, AVIIF_KEYFRAME) << "every frame is a key frame";
        EXPECT_LT(low.size(), high.size());

        // Data shorter than the frame is refused.
        BITMAPINFO shortInput = input;
        // A frame declared one byte short of stride × height is refused before anything is coded.
        shortInput.setSizeImage(input.sizeImage() - 1);
        run.compress(shortInput, frame, 2, 0, rc, flags);
        EXPECT_EQ(rc, ICERR_BADSIZE);
    }
}

// FFV1 frames decoded by libavcodec give the picture back, top row first.
TEST(VfwCompressors, Ffv1FramesDecodeToTheSource)
{
    struct Case
    {
        BITMAPINFO input;
        AVPixelFormat decoded;
        uint32_t bytesPerPixel; // of the compared plane 0
    };
    // Each case gives the pixel format the decoder should report. The 17-pixel grey rows pad to 20
    // bytes, which checks that the padding is skipped.
    const std::vector<Case> cases = {
        {dibFormat(18, 10, 24), AV_PIX_FMT_BGR0, 4},
        {dibFormat(17, 6, 8), AV_PIX_FMT_GRAY8, 1},
        {dibFormat(5, 3, 32), AV_PIX_FMT_BGRA, 4},
        {dibFormat(8, 4, 16, mmioFOURCC('Y', 'U', 'Y', '2')), AV_PIX_FMT_YUV422P, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.header().biBitCount);
        CompressorRun run(kFFV1, c.input);
        const std::vector<BYTE> frame = pattern(c.input.sizeImage(), 3);
        LRESULT rc;
        DWORD flags;
        const std::vector<BYTE> coded = run.compress(c.input, frame, 0, 0, rc, flags);
        ASSERT_EQ(rc, ICERR_OK);
        EXPECT_EQ(flags, AVIIF_KEYFRAME);

        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        context->width = c.input.header().biWidth;
        // The absolute height is used so that top-down inputs are handled too.
        context->height = std::abs(c.input.header().biHeight);
        ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, int(coded.size()));
        std::memcpy(packet->data, coded.data(), coded.size());
        AVFrame* picture = av_frame_alloc();
        ASSERT_EQ(avcodec_send_packet(context, packet), 0);
        ASSERT_EQ(avcodec_receive_frame(context, picture), 0);
        EXPECT_EQ(picture->format, c.decoded);
        const DibInput in = classifyDib(c.input);
        // row maps y to the source's top-first row. Comparing with the decoded line y therefore
        // shows the coder wrote the top row first.
        for (uint32_t y = 0; y < in.height; ++y) {
            const BYTE* source = in.row(frame.data(), y);
            const BYTE* line = picture->data[0] + ptrdiff_t(y) * picture->linesize[0];
            for (uint32_t x = 0; x < in.width; ++x) {
                switch (in.layout) {
                case DibLayout::Bgr24:
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(line[4 * x + k], source[3 * x + k]) << x << "," << y;
                    break;
                case DibLayout::Bgra32:
                    for (int k = 0; k < 4; ++k)
                        ASSERT_EQ(line[4 * x + k], source[4 * x + k]) << x << "," << y;
                    break;
                case DibLayout::Gray8: ASSERT_EQ(line[x], source[x]) << x << "," << y; break;
                case DibLayout::Yuy2:
                    // Luma sits at the even bytes. Byte 2x + 1 alternates between U for even x and
                    // V for odd x, each compared with plane 1 or 2 at x / 2.
                    ASSERT_EQ(line[x], source[2 * x]) << x << "," << y;
                    ASSERT_EQ(picture->data[x % 2 ? 2 : 1][ptrdiff_t(y) * picture->linesize[1] + x / 2],
                              source[2 * x + 1]);
                    break;
                case DibLayout::None: break;
                }
            }
        }
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
}

BITMAPINFO zelmInput(LONG width, LONG height, WORD bits, uint32_t reduction, const std::vector<BYTE>& configuration)
{
    // The 52-byte block is the 40-byte header plus three 4-byte fields, followed by the
    // configuration bytes.
    BITMAPINFO format(52 + configuration.size());
    BITMAPINFOHEADER h;
    h.biSize = DWORD(format.size());
    h.biWidth = width;
    h.biHeight = height;
    h.biBitCount = bits;
    // Rows are unpadded here, width × height × bits / 8.
    h.biSizeImage = uint32_t(width) * uint32_t(height) * bits / 8;
    format.setHeader(h);
    vfwbytes::putU32(format.data() + 40, 0x400);
    vfwbytes::putU32(format.data() + 44, 0x1);
    // The low bits hold the configuration length. The top byte holds 0x80 plus a 3-bit reduction:
    // 7 bytes with reduction 4 gives 0x84000007.
    vfwbytes::putU32(format.data() + 48, uint32_t(configuration.size()) | (0x80u + (reduction & 7)) << 24);
    std::copy(configuration.begin(), configuration.end(), format.data() + 52);
    return format;
}

TEST(VfwCompressors, ZelmKeepsTheExtensionAndTheRawFrame)
{
    const std::vector<BYTE> configuration = {1, 2, 3, 4, 5, 6, 7};
    // A 20 × 12 picture with reduction 4 is expected to give a 16 × 8 converted size below.
    const BITMAPINFO input = zelmInput(20, 12, 8, 4, configuration);
    CompressorRun run(kZelm, input);
    ZelmFormat format;
    ASSERT_TRUE(ZelmFormat::parse(run.output.bytes(), kZelm, format));
    EXPECT_EQ(format.width, 16u) << "the converted image's size";
    EXPECT_EQ(format.height, 8u);
    EXPECT_EQ(format.colorFormat, 0x400u);
    EXPECT_EQ(format.modifier, 0x1u);
    EXPECT_EQ(format.reduction, 4u);
    EXPECT_EQ(format.configuration, configuration);
    // Bytes past the 52-byte format and its configuration must stay at the zero fill.
    for (size_t i = 52 + configuration.size(); i < run.output.size(); ++i)
        ASSERT_EQ(run.output.data()[i], 0) << "nothing written past the format, byte " << i;

    for (LONG n = 0; n < 3; ++n) {
        const std::vector<BYTE> frame = pattern(input.sizeImage(), uint32_t(n));
        LRESULT rc;
        DWORD flags;
        const std::vector<BYTE> coded = run.compress(input, frame, n, 0, rc, flags);
        ASSERT_EQ(rc, ICERR_OK);
        EXPECT_EQ(flags, AVIIF_KEYFRAME);
        std::vector<BYTE> raw;
        // Each coded frame is a key frame that decodes back to the exact raw bytes.
        ASSERT_TRUE(decodeZelmFrame(coded, kZelmMaxRawSize, raw));
        EXPECT_EQ(raw, frame);
    }
}

TEST(VfwCompressors, ZelmRefusesBadFormats)
{
    std::vector<BITMAPINFO> bad;
    BITMAPINFO noMarker = zelmInput(20, 12, 8, 0, {});
    // Clearing the field removes the marker, so the extension is not recognised.
    vfwbytes::putU32(noMarker.data() + 48, 0);
    bad.push_back(noMarker);
    BITMAPINFO longConfiguration = zelmInput(20, 12, 8, 0, {9, 9});
    vfwbytes::putU32(longConfiguration.data() + 48, 3 | ZelmFormat::kMarker); // one byte more than the block
    bad.push_back(longConfiguration);
    BITMAPINFO wrongBiSize = zelmInput(20, 12, 8, 0, {9, 9});
    // A biSize of 40 leaves the extension outside the declared header, so it is refused even
    // though the bytes are there.
    vfwbytes::putU32(wrongBiSize.data(), 40);
    bad.push_back(wrongBiSize);
    bad.push_back(zelmInput(4, 12, 8, 4, {})); // nothing left after the reduction
    // 51 bytes is one short of the header and the three extension fields.
    bad.push_back(BITMAPINFO(51));
    const HIC zelm = ICOpen(ICTYPE_VIDEO, kZelm, ICMODE_QUERY);
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(ICCompressQuery(zelm, &bad[i], nullptr), ICERR_BADFORMAT) << i;
        EXPECT_EQ(ICCompressGetFormatSize(zelm, &bad[i]), ICERR_BADFORMAT) << i;
    }
    BYTE level[4];
    vfwbytes::putU32(level, 10);
    // Level 10 is refused and 9 is accepted, so the state's level tops out at 9.
    EXPECT_EQ(ICSendMessage(zelm, ICM_SETSTATE, DWORD_PTR(level), 4), 0);
    vfwbytes::putU32(level, 9);
    EXPECT_NE(ICSendMessage(zelm, ICM_SETSTATE, DWORD_PTR(level), 4), 0);
    ICClose(zelm);
}

TEST(VfwCompressors, ZelmDecoderRefusesBrokenFrames)
{
    const BITMAPINFO input = zelmInput(16, 8, 8, 0, {});
    CompressorRun run(kZelm, input);
    const std::vector<BYTE> frame = pattern(input.sizeImage(), 5);
    LRESULT rc;
    DWORD flags;
    const std::vector<BYTE> good = run.compress(input, frame, 0, 0, rc, flags);
    ASSERT_EQ(rc, ICERR_OK);
    // The first 4 bytes of a coded frame announce its raw length; this replaces them.
    auto withLength = [&](uint32_t length) {
        std::vector<BYTE> f = good;
        vfwbytes::putU32(f.data(), length);
        return f;
    };
    std::vector<BYTE> truncated(good.begin(), good.end() - 3);
    std::vector<BYTE> trailing = good;
    trailing.push_back(0);
    std::vector<BYTE> garbage = good;
    // Flipping from byte 6 on keeps the length and the first two stream bytes but breaks the rest.
    for (size_t i = 6; i < garbage.size(); ++i)
        garbage[i] ^= 0x5A;
    const std::vector<std::pair<const char*, std::vector<BYTE>>> cases = {
        {"empty", {}},
        {"header only", {0, 1, 0, 0}},
        {"truncated stream", truncated},
        {"bytes after the stream", trailing},
        {"announces more", withLength(uint32_t(frame.size() + 1))},
        {"announces less", withLength(uint32_t(frame.size() - 1))},
        {"garbage", garbage},
    };
    for (const auto& [name, bytes] : cases) {
        // raw starts non-empty to show that a failed decode leaves it empty.
        std::vector<BYTE> raw = {1};
        EXPECT_FALSE(decodeZelmFrame(bytes, kZelmMaxRawSize, raw)) << name;
        EXPECT_TRUE(raw.empty()) << name;
    }
    std::vector<BYTE> raw;
    // The limit is inclusive: a frame of exactly the limit decodes, and one byte less refuses it.
    EXPECT_FALSE(decodeZelmFrame(good, uint32_t(frame.size() - 1), raw)) << "above the limit";
    EXPECT_TRUE(decodeZelmFrame(good, uint32_t(frame.size()), raw));
}

class VfwChooser : public ::testing::Test
{
protected:
    // The presenter is global, so each test clears it to keep it from reaching the next one.
    void TearDown() override { setCompressorChooserPresenter(nullptr); }
};

TEST_F(VfwChooser, WithoutPresenterNothingIsChosen)
{
    COMPVARS cv;
    // With no presenter the choice fails and cv comes back with no handle and no flags.
    EXPECT_FALSE(ICCompressorChoose(nullptr, ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &cv, "Select Codec"));
    EXPECT_EQ(cv.hic, 0u);
    EXPECT_EQ(cv.dwFlags, 0u);
}

TEST_F(VfwChooser, ListsFullFramesAndTheCompressors)
{
    CompressorChooserRequest seen;
    int parent = 0;
    // The presenter records the request and returns false, as a cancelled dialogue would.
    setCompressorChooserPresenter([&](CompressorChooserRequest& request) {
        seen = request;
        return false;
    });
    COMPVARS cv;
    cv.dwFlags = ICMF_COMPVARS_VALID;
    cv.fccHandler = kFFV1;
    cv.lQ = 4200;
    EXPECT_FALSE(ICCompressorChoose(&parent, ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &cv, "Select Codec"));
    EXPECT_EQ(seen.parent, &parent);
    EXPECT_EQ(seen.title, "Select Codec");
    EXPECT_EQ(seen.fccHandler, kFFV1);
    EXPECT_EQ(seen.quality, 4200);
    // Full frames come first, then the three compressors. Only MJPG offers a quality setting, and
    // FFV1 does not.
    ASSERT_EQ(seen.choices.size(), 4u);
    EXPECT_EQ(seen.choices[0].fccHandler, mmioFOURCC('D', 'I', 'B', ' '));
    EXPECT_EQ(seen.choices[0].description, "Full Frames (Uncompressed)");
    EXPECT_EQ(seen.choices[1].fccHandler, kMJPG);
    EXPECT_TRUE(seen.choices[1].quality);
    EXPECT_FALSE(seen.choices[2].quality);
    EXPECT_EQ(cv.fccHandler, kFFV1) << "a cancelled choice changes nothing";

    // Without "all compressors" only those taking the input are listed.
    const BITMAPINFO rgb565 = dibFormat(8, 4, 16, BI_BITFIELDS);
    // Without ICMF_CHOOSE_ALLCOMPRESSORS the list is filtered by the input. No compressor takes
    // RGB565, so only full frames remain.
    ICCompressorChoose(nullptr, 0, &rgb565, nullptr, &cv, "Select Codec");
    ASSERT_EQ(seen.choices.size(), 1u);
    EXPECT_EQ(seen.choices[0].description, "Full Frames (Uncompressed)");
}

TEST_F(VfwChooser, AChoiceOpensTheCompressorWithTheGivenState)
{
    // Returning true without changing the handler keeps the preselected MJPG.
    setCompressorChooserPresenter([](CompressorChooserRequest& request) {
        request.quality = 9000;
        return true; // the preselected one
    });
    BYTE state[4];
    vfwbytes::putU32(state, 6100);
    COMPVARS cv;
    cv.dwFlags = ICMF_COMPVARS_VALID;
    cv.fccHandler = kMJPG;
    cv.lpState = state;
    cv.cbState = 4;
    ASSERT_TRUE(ICCompressorChoose(nullptr, ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &cv, "Select Codec"));
    ASSERT_NE(cv.hic, 0u);
    EXPECT_EQ(cv.fccHandler, kMJPG);
    EXPECT_EQ(cv.fccType, ICTYPE_VIDEO);
    EXPECT_EQ(cv.lQ, 9000);
    BYTE back[4];
    ASSERT_EQ(ICSendMessage(cv.hic, ICM_GETSTATE, DWORD_PTR(back), 4), ICERR_OK);
    // lQ takes the presenter's 9000, while the opened compressor's state is the 6100 passed in
    // lpState.
    EXPECT_EQ(vfwbytes::getU32(back), 6100u);
    const HIC hic = cv.hic;
    ICCompressorFree(&cv);
    EXPECT_EQ(cv.hic, 0u);
    // ICCompressorFree closes the chosen handle, so closing it again finds no such handle.
    EXPECT_EQ(ICClose(hic), ICERR_BADHANDLE) << "freed with the chooser's resources";

    // Full frames: no compressor; a compressor without quality gets the default quality.
    for (DWORD pick : {kFullFramesHandler, kFFV1}) {
        setCompressorChooserPresenter([pick](CompressorChooserRequest& request) {
            request.fccHandler = pick;
            request.quality = 5000;
            return true;
        });
        COMPVARS other;
        ASSERT_TRUE(ICCompressorChoose(nullptr, ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &other, "t"));
        EXPECT_EQ(other.fccHandler, pick);
        EXPECT_EQ(other.hic != 0, pick != kFullFramesHandler);
        // For both picks the presenter's 5000 is not kept: lQ comes back as ICQUALITY_DEFAULT, and
        // the flags are only ICMF_COMPVARS_VALID.
        EXPECT_EQ(other.lQ, ICQUALITY_DEFAULT);
        EXPECT_EQ(other.dwFlags, ICMF_COMPVARS_VALID);
        ICCompressorFree(&other);
    }
}

} // namespace
