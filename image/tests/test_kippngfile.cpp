// PNG snapshots: files written by KipPngFile::save, read back with libpng's simplified read API
// (a separate code path from writing) and checked by pngcheck when it is installed.

#include "foundation/core/kxbase.h"
#include "image/kipimage.h"
#include "image/kippngfile.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kip;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

KipImage image(uint32_t format, uint32_t modifier, int w, int h, const Bytes& pixels, uint32_t pitch = 0,
               const Bytes& lut = {})
{
    const KipImageFormat f(format, modifier, KuSize<int>(w, h));
    const uint32_t line = uint32_t(f.getLineBytes());
    if (!pitch)
        pitch = line;
    Bytes data(std::size_t(h) * pitch, 0xAB); // padding bytes that must not reach the file
    for (int y = 0; y < h; ++y)
        std::copy_n(pixels.begin() + long(y) * line, line, data.begin() + long(y) * pitch);
    return KipImage(f, pitch, KipImage::Buffer(uint32_t(data.size()), data.data()),
                    KipImage::Buffer(uint32_t(lut.size()), lut.data()));
}

struct Decoded
{
    uint32_t width = 0, height = 0;
    uint32_t fileFormat = 0; // PNG_FORMAT_FLAG_* of the file itself
    Bytes pixels;            // 8-bit samples in the requested format
    std::vector<uint16_t> words; // 16-bit samples for linear formats
    Bytes colormap;          // RGB entries for colour-mapped reads
    std::string error;
};

Decoded decode(const std::string& file, uint32_t format)
{
    Decoded d;
    png_image im{};
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&im, file.c_str())) {
        d.error = im.message;
        return d;
    }
    d.width = im.width;
    d.height = im.height;
    d.fileFormat = im.format;
    im.format = format;
    const std::size_t size = PNG_IMAGE_SIZE(im);
    if (format & PNG_FORMAT_FLAG_LINEAR)
        d.words.resize(size / 2);
    else
        d.pixels.resize(size);
    if (format & PNG_FORMAT_FLAG_COLORMAP)
        d.colormap.resize(PNG_IMAGE_COLORMAP_SIZE(im));
    void* buffer = d.words.empty() ? static_cast<void*>(d.pixels.data()) : static_cast<void*>(d.words.data());
    if (!png_image_finish_read(&im, nullptr, buffer, 0, d.colormap.empty() ? nullptr : d.colormap.data()))
        d.error = im.message;
    png_image_free(&im);
    return d;
}

Bytes fileBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PngFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("zel_png_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // pngcheck (when installed) accepts the file
    static void expectPngcheckAccepts(const std::string& file)
    {
        if (std::system("command -v pngcheck >/dev/null 2>&1") != 0)
            return;
        EXPECT_EQ(std::system(("pngcheck -q '" + file + "' >/dev/null 2>&1").c_str()), 0) << file;
    }

    // the text of the KxFileError that save throws, or "" when it does not throw
    static std::string saveError(const std::string& file, const KipImage& im, bool withoutAlpha = false)
    {
        try {
            KipPngFile::save(file, im, withoutAlpha);
        } catch (const KxFileError& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir;
};

TEST_F(PngFile, ArgbWithAndWithoutAlpha)
{
    const KipImage im = image(ARGB_4X8_DWORD, 0, 2, 1, {10, 20, 30, 40, 50, 60, 70, 80});
    KipPngFile::save(path("rgba.png"), im, false);
    const Decoded rgba = decode(path("rgba.png"), PNG_FORMAT_RGBA);
    ASSERT_EQ(rgba.error, "");
    EXPECT_EQ(rgba.fileFormat, uint32_t(PNG_FORMAT_RGBA));
    EXPECT_EQ(rgba.pixels, (Bytes{30, 20, 10, 40, 70, 60, 50, 80}));
    expectPngcheckAccepts(path("rgba.png"));

    KipPngFile::save(path("rgb.png"), im, true);
    const Decoded rgb = decode(path("rgb.png"), PNG_FORMAT_RGB);
    ASSERT_EQ(rgb.error, "");
    EXPECT_EQ(rgb.fileFormat, uint32_t(PNG_FORMAT_RGB));
    EXPECT_EQ(rgb.pixels, (Bytes{30, 20, 10, 70, 60, 50}));
    expectPngcheckAccepts(path("rgb.png"));
}

TEST_F(PngFile, BgrAndGrayRoundTripWithRowPadding)
{
    std::mt19937 rng(3);
    Bytes bgr(37 * 23 * 3), gray(37 * 23);
    for (auto& b : bgr)
        b = uint8_t(rng());
    for (auto& b : gray)
        b = uint8_t(rng());
    KipPngFile::save(path("bgr.png"), image(BGR_3X8_BYTE, 0, 37, 23, bgr, 120), false);
    const Decoded d = decode(path("bgr.png"), PNG_FORMAT_RGB);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.pixels.size(), bgr.size());
    for (std::size_t i = 0; i < bgr.size(); i += 3) {
        ASSERT_EQ(d.pixels[i], bgr[i + 2]) << i;
        ASSERT_EQ(d.pixels[i + 1], bgr[i + 1]) << i;
        ASSERT_EQ(d.pixels[i + 2], bgr[i]) << i;
    }
    expectPngcheckAccepts(path("bgr.png"));

    // the same grey image with and without row padding gives the same file
    KipPngFile::save(path("padded.png"), image(GRAY_8_BYTE, 0, 37, 23, gray, 44), false);
    KipPngFile::save(path("tight.png"), image(GRAY_8_BYTE, 0, 37, 23, gray), false);
    EXPECT_EQ(fileBytes(path("padded.png")), fileBytes(path("tight.png")));
    const Decoded g = decode(path("padded.png"), PNG_FORMAT_GRAY);
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.fileFormat, uint32_t(PNG_FORMAT_GRAY));
    EXPECT_EQ(g.pixels, gray);
    expectPngcheckAccepts(path("padded.png"));
}

TEST_F(PngFile, SixteenBitSamplesAreWrittenBigEndian)
{
    KipPngFile::save(path("g16.png"), image(GRAY_16_WORD, 0, 2, 1, {0x34, 0x12, 0xFF, 0x00}), false);
    const Decoded g = decode(path("g16.png"), PNG_FORMAT_LINEAR_Y);
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.fileFormat, uint32_t(PNG_FORMAT_LINEAR_Y));
    EXPECT_EQ(g.words, (std::vector<uint16_t>{0x1234, 0x00FF}));
    expectPngcheckAccepts(path("g16.png"));

    // words blue, green, red in memory; red, green, blue in the file
    KipPngFile::save(path("rgb16.png"), image(BGR_3X16_WORD, 0, 1, 1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), false);
    const Decoded c = decode(path("rgb16.png"), PNG_FORMAT_LINEAR_RGB);
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.fileFormat, uint32_t(PNG_FORMAT_LINEAR_RGB));
    EXPECT_EQ(c.words, (std::vector<uint16_t>{0x0605, 0x0403, 0x0201}));
    expectPngcheckAccepts(path("rgb16.png"));
}

TEST_F(PngFile, AlphaGrayIsWrittenGrayFirst)
{
    KipPngFile::save(path("ga.png"), image(AGRAY_2X8_BYTE, 0, 2, 1, {10, 200, 255, 7}), false);
    const Decoded d = decode(path("ga.png"), PNG_FORMAT_GA);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.fileFormat, uint32_t(PNG_FORMAT_GA));
    EXPECT_EQ(d.pixels, (Bytes{200, 10, 7, 255}));
    expectPngcheckAccepts(path("ga.png"));
}

TEST_F(PngFile, IndexedImageGetsItsPalette)
{
    Bytes lut(1024);
    for (int i = 0; i < 256; ++i)
        lut[std::size_t(4 * i)] = uint8_t(i), lut[std::size_t(4 * i + 1)] = uint8_t(255 - i), lut[std::size_t(4 * i + 2)] = 9;
    lut[20] = 1, lut[21] = 2, lut[22] = 3, lut[23] = 0; // entry 5: blue 1, green 2, red 3
    KipPngFile::save(path("pal.png"), image(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 3, 1, {5, 200, 0}, 0, lut), false);
    const Decoded d = decode(path("pal.png"), PNG_FORMAT_RGB_COLORMAP);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.fileFormat & PNG_FORMAT_FLAG_COLORMAP);
    EXPECT_EQ(d.pixels, (Bytes{5, 200, 0}));
    ASSERT_EQ(d.colormap.size(), 768u);
    EXPECT_EQ(Bytes(d.colormap.begin() + 15, d.colormap.begin() + 18), (Bytes{3, 2, 1}));
    EXPECT_EQ(Bytes(d.colormap.begin() + 600, d.colormap.begin() + 603), (Bytes{9, 55, 200}));
    expectPngcheckAccepts(path("pal.png"));
}

// The chunk layout, read from the file's bytes: the signature, IHDR with the colour type and bit
// depth of each colour format (compression, filter and interlace method 0), PLTE only for the
// palette image, then IDAT chunks and IEND; no text, time, gamma or other chunks.
TEST_F(PngFile, HeaderAndChunksOfEveryColourFormat)
{
    Bytes lut(1024, 3);
    const struct
    {
        uint32_t format;
        bool withoutAlpha;
        int colourType, bitDepth;
    } cases[] = {
        {INDEXED_8_BYTE, false, 3, 8}, {ARGB_4X8_DWORD, false, 6, 8}, {ARGB_4X8_DWORD, true, 2, 8},
        {BGR_3X8_BYTE, false, 2, 8},   {GRAY_8_BYTE, false, 0, 8},    {GRAY_16_WORD, false, 0, 16},
        {AGRAY_2X8_BYTE, false, 4, 8}, {BGR_3X16_WORD, false, 2, 16},
    };
    const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& c : cases) {
        const bool indexed = c.format == INDEXED_8_BYTE;
        const KipImage im = image(c.format, indexed ? uint32_t(LUT_INDEX_8_TO_32) : 0u, 3, 2,
                                  Bytes(std::size_t(6) * getBytesPerPixel(c.format), 0x42), 0, indexed ? lut : Bytes());
        const std::string file = path("layout.png");
        KipPngFile::save(file, im, c.withoutAlpha);
        const Bytes b = fileBytes(file);
        ASSERT_GT(b.size(), 8u + 25u);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), signature);
        auto be32 = [&](std::size_t at) {
            return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        };
        std::vector<std::string> types;
        std::size_t at = 8;
        while (at + 12 <= b.size()) {
            const uint32_t length = be32(at);
            types.emplace_back(b.begin() + long(at) + 4, b.begin() + long(at) + 8);
            if (types.size() == 1) {
                ASSERT_EQ(length, 13u);
                EXPECT_EQ(be32(at + 8), 3u);  // width
                EXPECT_EQ(be32(at + 12), 2u); // height
                EXPECT_EQ(Bytes(b.begin() + long(at) + 16, b.begin() + long(at) + 21),
                          (Bytes{uint8_t(c.bitDepth), uint8_t(c.colourType), 0, 0, 0}))
                    << c.format << " " << c.withoutAlpha;
            }
            at += 12 + std::size_t(length);
        }
        EXPECT_EQ(at, b.size());
        // IDAT chunks may be several; fold them into one for the comparison
        std::vector<std::string> folded;
        for (const std::string& t : types)
            if (t != "IDAT" || folded.empty() || folded.back() != "IDAT")
                folded.push_back(t);
        const std::vector<std::string> expected = c.colourType == 3 ? std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}
                                                                    : std::vector<std::string>{"IHDR", "IDAT", "IEND"};
        EXPECT_EQ(folded, expected) << c.format << " " << c.withoutAlpha;
    }
}

TEST_F(PngFile, IndexedImageWithoutFullPaletteFailsInLibpng)
{
    // no table at all, and (through the buffer) one shorter than 256 entries
    const KipImage none = image(INDEXED_8_BYTE, 0, 2, 1, {1, 2});
    KipImage cut = image(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 2, 1, {1, 2}, 0, Bytes(1024, 7));
    cut.getLutBuffer().setLength(1000);
    for (const KipImage* im : {&none, static_cast<const KipImage*>(&cut)}) {
        const std::string file = path(im == &none ? "none.png" : "cut.png");
        EXPECT_EQ(saveError(file, *im), "KipPngFile::save bad signature");
        EXPECT_FALSE(fs::exists(file)); // no partial file
    }
    EXPECT_TRUE(fs::is_empty(dir)); // nor a temporary one
}

// Writes beyond this size fail with EFBIG (SIGXFSZ ignored) for the scope.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// A write error inside png_write_image, after the row pointers and the palette exist: the error
// path releases both (the leak checker of the sanitizer build sees any block left behind), and
// neither the target nor the temporary file remains.
TEST_F(PngFile, WriteErrorReleasesEverything)
{
    std::mt19937 rng(5);
    Bytes pixels(300 * 200);
    for (auto& b : pixels)
        b = uint8_t(rng()); // incompressible: far more than one stdio buffer
    const KipImage indexed = image(INDEXED_8_BYTE, LUT_INDEX_8_TO_32, 300, 200, pixels, 0, Bytes(1024, 5));
    const KipImage gray = image(GRAY_8_BYTE, 0, 300, 200, pixels);
    {
        const FileSizeLimit limit(20000);
        EXPECT_EQ(saveError(path("indexed.png"), indexed), "KipPngFile::save bad signature");
        EXPECT_EQ(saveError(path("gray.png"), gray), "KipPngFile::save bad signature");
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PngFile, UnsupportedFormatsLeaveNoFile)
{
    const struct
    {
        uint32_t format;
        int bytes;
    } cases[] = {{YUYV_4X8_BYTE, 4}, {RGB_565_WORD, 4}, {GRAY_10_WORD, 4}, {BAYER_GBRG_8_BYTE, 2},
                 {BAYER_RGGB_10_WORD, 4}, {HLS_3X8_BYTE, 6}};
    for (const auto& c : cases) {
        const std::string file = path("unsupported.png");
        EXPECT_EQ(saveError(file, image(c.format, 0, 2, 1, Bytes(std::size_t(c.bytes), 0))),
                  "KipPngFile::save unsupported color format")
            << c.format;
        EXPECT_FALSE(fs::exists(file)) << c.format;
    }
}

// A data buffer that does not hold every row (its length cut below the last row's end): libpng
// would read past it, so the image is refused before a file is opened.
TEST_F(PngFile, ImageBufferShorterThanItsRowsIsRefused)
{
    for (uint32_t pitch : {0u, 8u}) {
        KipImage cut = image(GRAY_8_BYTE, 0, 5, 3, Bytes(15, 1), pitch);
        const uint32_t needed = 2 * cut.getPitch() + 5;
        cut.getDataBuffer().setLength(needed - 1);
        const std::string file = path("short" + std::to_string(pitch) + ".png");
        EXPECT_EQ(saveError(file, cut), "KipPngFile::save image buffer too small") << pitch;
        EXPECT_FALSE(fs::exists(file)) << pitch;
        KipImage exact = image(GRAY_8_BYTE, 0, 5, 3, Bytes(15, 1), pitch);
        exact.getDataBuffer().setLength(needed); // exactly the rows, without the last row's padding
        EXPECT_EQ(saveError(file, exact), "") << pitch;
        const Decoded d = decode(file, PNG_FORMAT_GRAY);
        EXPECT_EQ(d.pixels, Bytes(15, 1)) << pitch;
    }
}

TEST_F(PngFile, FileThatCannotBeOpened)
{
    EXPECT_EQ(saveError(path("missing/folder/x.png"), image(GRAY_8_BYTE, 0, 1, 1, {1})),
              "KipPngFile::save error while file opening");
}

// A save that fails leaves the snapshot already there as it was, and no temporary file: an empty
// image is refused before any file is touched, a libpng error and a write error after the
// temporary file was written.
TEST_F(PngFile, FailedSaveKeepsTheExistingFile)
{
    const KipImage noPalette = image(INDEXED_8_BYTE, 0, 2, 1, {1, 2});
    const KipImage large = image(GRAY_8_BYTE, 0, 300, 200, Bytes(300 * 200, 9));
    const struct
    {
        const char* what;
        KipImage image;
        rlim_t sizeLimit; // 0: none
        const char* error;
    } cases[] = {
        {"0 x 5", KipImage(KipImageFormat(GRAY_8_BYTE, 0, KuSize<int>(0, 5))), 0, "KipPngFile::save empty image"},
        {"5 x 0", KipImage(KipImageFormat(ARGB_4X8_DWORD, 0, KuSize<int>(5, 0))), 0, "KipPngFile::save empty image"},
        {"libpng error", noPalette, 0, "KipPngFile::save bad signature"},
        // the file size limit hits when the stdio buffer is flushed
        {"write error", large, 100, "KipPngFile::save error while file writing"},
    };
    const std::string old = "an earlier snapshot";
    for (const auto& c : cases) {
        {
            std::ofstream out(path("snap.png"), std::ios::binary);
            out << old;
        }
        {
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit)
                limit.emplace(c.sizeLimit);
            EXPECT_EQ(saveError(path("snap.png"), c.image), c.error) << c.what;
        }
        const Bytes kept = fileBytes(path("snap.png"));
        EXPECT_EQ(std::string(kept.begin(), kept.end()), old) << c.what;
        int files = 0;
        for (const auto& e : fs::directory_iterator(dir))
            files += e.path().filename() == "snap.png" ? 1 : 100;
        EXPECT_EQ(files, 1) << c.what;
    }
}

// A save that was killed leaves its temporary file. The next save of that name removes the
// temporaries of its own pattern whose process is gone, and leaves every other file alone: a
// temporary of a running process belongs to a save in progress.
TEST_F(PngFile, StaleTemporariesOfTheSameNameAreRemoved)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child); // reaped: its pid names no process now
    const std::string gone = std::to_string(child);
    const std::string running = std::to_string(getpid());
    const std::vector<std::string> stale = {"snap.png.tmp-" + gone + "-0", "snap.png.tmp-" + gone + "-17"};
    const std::vector<std::string> kept = {
        "snap.png.tmp-" + running + "-3", "other.png.tmp-" + gone + "-0", "snap.png.tmp-x-1",
        "snap.png.tmp-" + gone,           "snap.png.tmp-" + gone + "-1-2", "snap.png.old",
        "xsnap.png.tmp-" + gone + "-0",
    };
    for (const std::string& name : stale)
        std::ofstream(path(name)) << "left by a killed save";
    for (const std::string& name : kept)
        std::ofstream(path(name)) << "not a stale temporary";

    KipPngFile::save(path("snap.png"), image(GRAY_8_BYTE, 0, 2, 1, {1, 2}), false);
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(path(name))) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(path(name))) << name;
    EXPECT_EQ(decode(path("snap.png"), PNG_FORMAT_GRAY).pixels, (Bytes{1, 2}));
}

TEST_F(PngFile, ExistingFileIsOverwritten)
{
    {
        std::ofstream old(path("over.png"), std::ios::binary);
        old << std::string(100000, 'x');
    }
    KipPngFile::save(path("over.png"), image(GRAY_8_BYTE, 0, 2, 2, {1, 2, 3, 4}), false);
    const Decoded d = decode(path("over.png"), PNG_FORMAT_GRAY);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.pixels, (Bytes{1, 2, 3, 4}));
    EXPECT_LT(fs::file_size(path("over.png")), 1000u);
}

} // namespace
