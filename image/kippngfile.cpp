#include "image/kippngfile.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kxbase.h"
#include "image/kipimage.h"
#include "image/kipimageformat.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

struct Layout
{
    int colorType = -1;
    int bitDepth = 8;
    enum Transform { None, Bgr, FillerBgr, Swap, SwapAlpha, BgrSwap } transform = None;
};

Layout layoutOf(uint32_t colorFormat, bool withoutAlpha)
{
    switch (colorFormat) {
    case kip::INDEXED_8_BYTE: return {PNG_COLOR_TYPE_PALETTE, 8, Layout::None};
    case kip::ARGB_4X8_DWORD:
        return withoutAlpha ? Layout{PNG_COLOR_TYPE_RGB, 8, Layout::FillerBgr}
                            : Layout{PNG_COLOR_TYPE_RGB_ALPHA, 8, Layout::Bgr};
    case kip::BGR_3X8_BYTE: return {PNG_COLOR_TYPE_RGB, 8, Layout::Bgr};
    case kip::GRAY_8_BYTE: return {PNG_COLOR_TYPE_GRAY, 8, Layout::None};
    case kip::GRAY_16_WORD: return {PNG_COLOR_TYPE_GRAY, 16, Layout::Swap};
    case kip::AGRAY_2X8_BYTE: return {PNG_COLOR_TYPE_GRAY_ALPHA, 8, Layout::SwapAlpha};
    case kip::BGR_3X16_WORD: return {PNG_COLOR_TYPE_RGB, 16, Layout::BgrSwap};
    default: return {};
    }
}

struct Pixels
{
    const uint8_t* data;
    uint32_t width, height, pitch;
    const uint8_t* lut; // null unless the image carries a full 256-entry palette
};

// The libpng part. libpng reports errors by longjmp back into this function, so nothing with a
// destructor lives here, the two allocations are plain malloc'd blocks freed on both paths, and
// every local changed after setjmp is volatile. Returns null or the message to throw.
const char* writePng(std::FILE* file, const Pixels& px, const Layout& layout)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return "KipPngFile::save png_create_write_struct failed";
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return "KipPngFile::save png_create_info_struct failed";
    }
    png_bytep* volatile rows = nullptr;
    png_colorp volatile palette = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::free(rows);
        std::free(palette);
        return "KipPngFile::save bad signature";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, px.width, px.height, layout.bitDepth, layout.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE && px.lut) {
        // entry i of the LUT is the word 0x??RRGGBB: byte 4i blue, 4i + 1 green, 4i + 2 red
        palette = static_cast<png_colorp>(std::malloc(256 * sizeof(png_color)));
        if (!palette)
            png_error(png, "out of memory");
        for (int i = 0; i < 256; ++i) {
            palette[i].red = px.lut[4 * i + 2];
            palette[i].green = px.lut[4 * i + 1];
            palette[i].blue = px.lut[4 * i];
        }
        png_set_PLTE(png, info, palette, 256);
    }
    // Without a palette a palette image is refused here, through the error return above.
    png_write_info(png, info);

    rows = static_cast<png_bytep*>(std::malloc(std::size_t(px.height) * sizeof(png_bytep)));
    if (!rows)
        png_error(png, "out of memory");
    for (uint32_t y = 0; y < px.height; ++y)
        rows[y] = const_cast<png_bytep>(px.data + std::size_t(y) * px.pitch); // libpng only reads them

    switch (layout.transform) {
    case Layout::None: break;
    case Layout::Bgr: png_set_bgr(png); break;
    case Layout::FillerBgr:
        png_set_filler(png, 0, PNG_FILLER_AFTER);
        png_set_bgr(png);
        break;
    case Layout::Swap: png_set_swap(png); break;
    case Layout::SwapAlpha: png_set_swap_alpha(png); break;
    case Layout::BgrSwap:
        png_set_bgr(png);
        png_set_swap(png);
        break;
    }
    png_write_image(png, rows);
    png_write_end(png, info);

    png_destroy_write_struct(&png, &info);
    std::free(rows);
    std::free(palette);
    return nullptr;
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A new file beside the target, named "<target>.tmp-<pid>-<n>", opened for writing; null when the
// folder refuses it. O_EXCL: an existing file of that name (or a link planted there) is never
// written through.
std::FILE* createTemporary(const std::string& fileName, std::string& tempName)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = fileName + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const int fd = open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (std::FILE* f = fdopen(fd, "wb"))
                return f;
            close(fd);
            unlink(tempName.c_str());
            return nullptr;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

bool allDigits(const std::string& text)
{
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A save that was killed leaves its temporary beside the target. Temporaries of this target's own
// pattern whose process is gone are removed; one whose process runs (or may run: another user's)
// belongs to a save in progress and stays, as does every other file.
void removeStaleTemporaries(const std::string& fileName)
{
    const std::filesystem::path target(fileName);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string prefix = target.filename().string() + ".tmp-";
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == std::string::npos || !allDigits(rest.substr(0, dash)) || !allDigits(rest.substr(dash + 1)))
            continue;
        const pid_t pid = pid_t(std::stol(rest.substr(0, dash)));
        if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        unlink(it->path().c_str());
    }
}

} // namespace

void KipPngFile::save(const std::string& fileName, const KipImage& image, bool withoutAlpha)
{
    const KipImageFormat& format = image.getFormat();
    // Trace lines on debug channel 1796 of the switched-off stream: they print nothing.
    const KuLogStream trace = kuLogOff.channel(1796);
    trace << "KipPngFile::save saving: " << fileName << KuLogStream::endLine;
    trace << "KipPngFile::save color format: " << kip::toString(format.getColorFormat()) << " size: ["
          << format.getWidth() << "," << format.getHeight() << "]" << KuLogStream::endLine;
    const Layout layout = layoutOf(format.getColorFormat(), withoutAlpha);
    if (layout.colorType < 0)
        throw KxFileError("KipPngFile::save unsupported color format");
    // PNG has no image without pixels; refused before any file is touched.
    if (format.getWidth() == 0 || format.getHeight() == 0)
        throw KxFileError("KipPngFile::save empty image");

    const auto& data = image.getDataBuffer();
    const auto& lut = image.getLutBuffer();
    const Pixels px{data.getConstPtr(), format.getWidth(), format.getHeight(), image.getPitch(),
                    lut.getLength() >= 1024 ? lut.getConstPtr() : nullptr};
    // libpng reads every row in full: the buffer must hold them.
    const uint64_t line = uint64_t(px.width) * format.getBytesPerPixel();
    if (!px.data || uint64_t(px.height - 1) * px.pitch + line > data.getLength())
        throw KxFileError("KipPngFile::save image buffer too small");

    // The snapshot is written beside the target and renamed over it only when complete: a failed
    // save leaves an existing file as it was, and no partial file.
    removeStaleTemporaries(fileName);
    std::string tempName;
    std::unique_ptr<std::FILE, FileCloser> file(createTemporary(fileName, tempName));
    if (!file)
        throw KxFileError("KipPngFile::save error while file opening");
    const char* error = writePng(file.get(), px, layout);
    if (!error && (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0))
        error = "KipPngFile::save error while file writing";
    if (!error && std::fclose(file.release()) != 0)
        error = "KipPngFile::save error while file writing";
    if (!error && std::rename(tempName.c_str(), fileName.c_str()) != 0)
        error = "KipPngFile::save error while file writing";
    if (error) {
        file.reset();
        unlink(tempName.c_str());
        throw KxFileError(error);
    }
}
