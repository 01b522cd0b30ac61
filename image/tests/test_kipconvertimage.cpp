// The conversion dispatcher: the branch by size difference, the tables of sources and targets, the
// mirror flags, and the checks of buffers and tables before a kernel runs.
#include "image/kipimageconverterfunctions.h"
#include "image/kipimageformat.h"
#include "image/tests/testimage.h"

#include <gtest/gtest.h>

#include <string>

using namespace kip;
using KipImageConverterFunctions::convertImage;
using KipImageConverterFunctions::g_horizontalMirror;
using KipImageConverterFunctions::g_verticalMirror;
using KipImageConverterFunctions::tImageDescriptor;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kInvalidSource = "convertImage invalid source format";
const std::string kInvalidTarget = "convertImage invalid target format";
const std::string kSourceTooSmall = "convertImage source buffer too small";
const std::string kTargetTooSmall = "convertImage target buffer too small";
const std::string kMissingLut = "convertImage missing lut";

std::string result(const char* text)
{
    return text ? text : "";
}

struct Case
{
    uint32_t source, sourceModifier, sw, sh;
    uint32_t target, targetModifier, tw, th;
    std::string expected; // "" success, "routed" anything but an invalid source
};

// The tables' rows that the colour-space kernels serve, and the refusals of every branch.
const Case kCases[] = {
    // table C, colour-space rows
    {ARGB_4X8_DWORD, 0, 4, 4, HDI_3X8_BYTE, 0, 4, 4, ""},
    {ARGB_4X8_DWORD, RUN_LENGTH_ENCODED, 4, 4, BGR_3X8_BYTE, 0, 4, 4, ""}, // the bit is not looked at
    {ARGB_4X8_DWORD, 0, 4, 4, GRAY_16_WORD, 0, 4, 4, kInvalidTarget},
    {ARGB_4X8_DWORD, 0, 4, 4, INDEXED_8_BYTE, 0, 4, 4, kInvalidTarget},
    {ARGB_4X8_DWORD, 0, 4, 4, ARGB_4X8_DWORD | BGR_3X8_BYTE, 0, 4, 4, kInvalidTarget},
    {RGB_565_WORD, 0, 4, 4, HLS_3X8_BYTE, 0, 4, 4, kInvalidTarget},
    {BGR_3X8_BYTE, 0, 4, 4, INDEXED_8_BYTE, 0, 4, 4, kInvalidTarget},
    {HLS_3X8_BYTE, 0, 4, 4, BGR_3X8_BYTE, 0, 4, 4, kInvalidTarget},
    {HSL_3X8_BYTE, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, ""},
    {YUYV_4X8_BYTE, 0, 4, 4, HLS_3X8_BYTE, 0, 4, 4, kInvalidTarget},
    {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, 4, 4, INDEXED_8_BYTE, 0, 4, 4, kInvalidTarget},
    {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 4, 4, GRAY_16_WORD, 0, 4, 4, kInvalidTarget},
    // table C, invalid sources
    {UNDEFINED_COLORFORMAT, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, kInvalidSource},
    {AGRAY_2X8_BYTE, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, kInvalidSource},
    {GRAY_16_WORD, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, kInvalidSource},
    {BGR_3X16_WORD, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, kInvalidSource},
    {BAYER_GBRG_8_BYTE, 0, 10, 10, ARGB_4X8_DWORD, 0, 10, 10, kInvalidSource},
    {BAYER_GBRG_8_BYTE, 0, 10, 10, ARGB_4X8_DWORD, 0, 9, 9, kInvalidSource},
    {BAYER_RGGB_10_WORD, 0, 10, 10, ARGB_4X8_DWORD, 0, 7, 7, kInvalidSource},
    {GRAY_8_BYTE, 0, 10, 10, ARGB_4X8_DWORD, 0, 8, 8, kInvalidSource},
    {ARGB_4X8_DWORD | BGR_3X8_BYTE, 0, 4, 4, ARGB_4X8_DWORD, 0, 4, 4, kInvalidSource},
    // tables A and B
    {ARGB_4X8_DWORD, 0, 10, 10, ARGB_4X8_DWORD, 0, 8, 8, kInvalidSource},
    {BAYER_GBRG_8_BYTE, 0, 10, 10, ARGB_4X8_DWORD, 0, 8, 8, "routed"},
    {BAYER_GBRG_8_BYTE, 0, 10, 10, ARGB_4X8_DWORD, 0, 6, 6, "routed"},
    {BAYER_BGGR_8_BYTE, 0, 10, 10, GRAY_16_WORD, 0, 8, 8, kInvalidTarget},
    {BAYER_GRBG_10_WORD, 0, 10, 10, BGR_3X16_WORD, 0, 8, 8, "routed"},
    {BAYER_GRBG_10_WORD, 0, 10, 10, HLS_3X8_BYTE, 0, 6, 6, kInvalidTarget},
    {BAYER_GRBG_10_WORD, RUN_LENGTH_ENCODED, 10, 10, ARGB_4X8_DWORD, 0, 8, 8, kInvalidSource},
    {GRAY_8_BYTE, RUN_LENGTH_ENCODED, 10, 10, ARGB_4X8_DWORD, 0, 8, 8, kInvalidSource},
};

TEST(KipConvertImage, Tables)
{
    for (const Case& c : kCases) {
        TestImage s(c.source, c.sw, c.sh, c.sourceModifier, 64);
        if (c.sourceModifier & LUT_CORRECTION_1CHANNEL_10_TO_16)
            s.lut.assign(2048, 0);
        if (c.sourceModifier & LUT_INDEX_8_TO_32)
            s.lut.assign(1024, 0);
        if (c.source & BAYER_10_FORMATS)
            s.lut.assign(8192, 0);
        TestImage t(c.target, c.tw, c.th, c.targetModifier, 64);
        const std::string r = result(convert(s, t));
        if (c.expected == "routed") {
            EXPECT_NE(r, kInvalidSource) << std::hex << c.source << " -> " << c.target;
            continue;
        }
        EXPECT_EQ(r, c.expected) << std::hex << c.source << " -> " << c.target << std::dec << " " << c.sw << "x" << c.sh
                                 << " -> " << c.tw << "x" << c.th;
    }
}

TEST(KipConvertImage, FlagsAreSetAlsoWhenTheCallFails)
{
    TestImage s(HLS_3X8_BYTE, 2, 2, HORIZONTAL_MIRRORED);
    TestImage t(BGR_3X8_BYTE, 2, 2, VERTICAL_MIRRORED);
    EXPECT_EQ(result(convert(s, t)), kInvalidTarget);
    EXPECT_EQ(g_horizontalMirror, 1);
    EXPECT_EQ(g_verticalMirror, 1);
    TestImage u(UNDEFINED_COLORFORMAT, 2, 2, HORIZONTAL_MIRRORED);
    TestImage v(BGR_3X8_BYTE, 2, 2, HORIZONTAL_MIRRORED);
    EXPECT_EQ(result(convert(u, v)), kInvalidSource);
    EXPECT_EQ(g_horizontalMirror, 0);
    EXPECT_EQ(g_verticalMirror, 0);
}

// A buffer shorter than the rows a kernel reads or writes is refused and nothing is written.
TEST(KipConvertImage, BufferChecks)
{
    struct BufferCase
    {
        uint32_t source, target;
        uint32_t sw, sh, sourcePitch, sourceBytes;
        uint32_t tw, th, targetPitch, targetBytes;
        std::string expected;
    } cases[] = {
        // source: (h - 1) * pitch + w * bpp bytes
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 28, 3, 2, 12, 21, ""},
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 27, 3, 2, 12, 21, kSourceTooSmall},
        // target: the source's width and height in the target's format
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 28, 3, 2, 12, 20, kTargetTooSmall},
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 28, 1, 1, 12, 21, ""}, // target size is not read
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 28, 1, 1, 12, 20, kTargetTooSmall},
        // a pitch shorter than a row is refused, whatever the buffer holds: rows would overlap
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 2, 16, 28, 3, 2, 8, 17, kTargetTooSmall},
        {GRAY_8_BYTE, GRAY_8_BYTE, 4, 4, 4, 16, 4, 4, 2, 64, kTargetTooSmall},
        {GRAY_8_BYTE, GRAY_8_BYTE, 4, 2, 4, 8, 4, 4, 2, 64, kTargetTooSmall}, // doubled rows
        {GRAY_8_BYTE, GRAY_8_BYTE, 4, 4, 2, 64, 4, 4, 4, 16, kSourceTooSmall},
        {GRAY_8_BYTE, ARGB_4X8_DWORD, 4, 1, 0, 64, 4, 1, 16, 16, kSourceTooSmall}, // also for one row
        {GRAY_8_BYTE, ARGB_4X8_DWORD, 4, 1, 4, 4, 4, 1, 8, 64, kTargetTooSmall},
        {GRAY_8_BYTE, GRAY_8_BYTE, 4, 4, 4, 16, 4, 4, 4, 16, ""},
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 0, 2, 16, 0, 0, 2, 12, 0, ""},  // nothing to read or write
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 3, 0, 16, 0, 3, 0, 12, 0, ""},
        // a YUYV copy into a target of 2h rows writes 2h rows
        {YUYV_4X8_BYTE, YUYV_4X8_BYTE, 2, 2, 4, 8, 2, 4, 4, 16, ""},
        {YUYV_4X8_BYTE, YUYV_4X8_BYTE, 2, 2, 4, 8, 2, 4, 4, 15, kTargetTooSmall},
        // a width beyond 32 bits of bytes is refused, not wrapped
        {ARGB_4X8_DWORD, BGR_3X8_BYTE, 0x40000001, 1, 0, 4, 0x40000001, 1, 0, 0xFFFFFFFF, kSourceTooSmall},
    };
    for (const BufferCase& c : cases) {
        std::vector<uint8_t> src(c.sourceBytes, 0x11), dst(c.targetBytes ? 64 : 0, 0xCD);
        tImageDescriptor s, t;
        s.width = c.sw, s.height = c.sh, s.colorFormat = c.source, s.pitch = c.sourcePitch;
        s.data = src.data(), s.dataSize = c.sourceBytes, s.capacity = c.sourceBytes;
        t.width = c.tw, t.height = c.th, t.colorFormat = c.target, t.pitch = c.targetPitch;
        t.data = dst.data(), t.capacity = c.targetBytes, t.dataSize = c.targetBytes;
        EXPECT_EQ(result(convertImage(s, t)), c.expected) << std::hex << c.source << " -> " << c.target << std::dec
                                                          << " " << c.sw << "x" << c.sh;
        if (!c.expected.empty()) {
            EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xCD));
        }
    }
}

// A conversion that writes no pixel touches no target row: a target without pixels may have no
// buffer at all (and a pitch). Rows are not read either; a run-length stream is still read, and
// a stream for an image of width 0 has no token that fits it.
TEST(KipConvertImage, ZeroAreaConvertsToNothing)
{
    const struct
    {
        uint32_t source, sourceModifier, sw, sh;
        uint32_t target, tw, th;
        Bytes stream;
        const char* expected;
    } cases[] = {
        {GRAY_8_BYTE, RUN_LENGTH_ENCODED, 0, 3, GRAY_8_BYTE, 0, 3, {0, 0}, "GRAYRLEtoX image incomplete"},
        {GRAY_8_BYTE, RUN_LENGTH_ENCODED | VERTICAL_MIRRORED, 0, 3, ARGB_4X8_DWORD, 0, 3, {1, 0},
         "GRAYRLEtoX input data invalid"},
        {BGR_3X8_BYTE, RUN_LENGTH_ENCODED, 0, 5, YUYV_4X8_BYTE, 0, 5, {7, 3, 0, 0}, "BGRRLEtoX input data invalid"},
        {INDEXED_8_BYTE, RUN_LENGTH_ENCODED, 7, 0, INDEXED_8_BYTE, 7, 0, {0, 0}, ""},
        {BAYER_GBRG_8_BYTE, RUN_LENGTH_ENCODED, 3, 2, GRAY_8_BYTE, 1, 0, {5, 6, 0, 0}, ""},
        {GRAY_8_BYTE, 0, 0, 3, GRAY_8_BYTE, 0, 6, {}, ""},
        {BAYER_GBRG_8_BYTE, 0, 2, 2, ARGB_4X8_DWORD, 0, 0, {}, ""},
        {BAYER_RGGB_10_WORD, 0, 4, 9, GRAY_16_WORD, 0, 5, {}, ""},
    };
    for (const auto& c : cases) {
        Bytes stream = c.stream;
        tImageDescriptor s, t;
        s.width = c.sw, s.height = c.sh, s.colorFormat = c.source, s.modifier = c.sourceModifier;
        s.data = stream.empty() ? nullptr : stream.data();
        s.dataSize = s.capacity = uint32_t(stream.size());
        t.width = c.tw, t.height = c.th, t.colorFormat = c.target, t.pitch = 64; // no data
        EXPECT_EQ(result(convertImage(s, t)), c.expected) << std::hex << c.source << " -> " << c.target << std::dec
                                                          << " " << c.sw << "x" << c.sh;
    }
}

TEST(KipConvertImage, NullBuffersHoldNothing)
{
    TestImage s(ARGB_4X8_DWORD, 2, 2), t(BGR_3X8_BYTE, 2, 2);
    auto sd = s.desc(), td = t.desc();
    sd.data = nullptr;
    EXPECT_EQ(result(convertImage(sd, td)), kSourceTooSmall);
    sd = s.desc();
    td.data = nullptr;
    EXPECT_EQ(result(convertImage(sd, td)), kTargetTooSmall);
}

// The tables a kernel reads must be there in full: palettes, 10-to-16 and 16-to-8 tables.
TEST(KipConvertImage, MissingTables)
{
    struct LutCase
    {
        uint32_t source, modifier, target;
        size_t lutBytes;
        std::string expected;
    } cases[] = {
        {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, ARGB_4X8_DWORD, 1024, ""},
        {INDEXED_8_BYTE, LUT_INDEX_8_TO_32, ARGB_4X8_DWORD, 1023, kMissingLut},
        {INDEXED_8_BYTE, 0, GRAY_8_BYTE, 0, kMissingLut},
        {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, GRAY_16_WORD, 2048, ""},
        {GRAY_10_WORD, LUT_CORRECTION_1CHANNEL_10_TO_16, GRAY_16_WORD, 2047, kMissingLut},
        {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, ARGB_4X8_DWORD, 8192, ""},
        {GRAY_10_WORD, LUT_CORRECTION_4CHANNEL_10_TO_16, ARGB_4X8_DWORD, 2048, kMissingLut},
        {GRAY_10_WORD, 0, ARGB_4X8_DWORD, 0, kMissingLut},
        {RGB_565_WORD, LUT_INDEX_16_TO_8, INDEXED_8_BYTE, 65536, ""},
        {RGB_565_WORD, LUT_INDEX_16_TO_8, INDEXED_8_BYTE, 65535, kMissingLut},
        {RGB_565_WORD, 0, ARGB_4X8_DWORD, 0, ""},
    };
    for (const LutCase& c : cases) {
        TestImage s(c.source, 3, 2, c.modifier);
        s.lut.assign(c.lutBytes, 0);
        TestImage t(c.target, 3, 2);
        const auto before = t.bytes;
        EXPECT_EQ(result(convert(s, t)), c.expected) << std::hex << c.source << " " << c.modifier << std::dec << " "
                                                     << c.lutBytes;
        if (!c.expected.empty()) {
            EXPECT_EQ(t.bytes, before);
        }
    }
}

} // namespace
