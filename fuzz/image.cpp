// Images built from outside: any colour format, modifier, size (negative ones included), pitch
// and buffer length, through every constructor, then copied, copied into, cropped and saved as
// PNG. Every operation either succeeds with data that holds its rows or throws its exception;
// nothing is read or written outside a buffer (the sanitizer sees every stray byte: buffers are
// exactly as long as the fuzzer says), and a failed save leaves no file.
//
// Input: colour format, modifier, width, height, pitch, buffer length, constructor and operation
// fields (see below), then the pixel bytes.
#include "foundation/core/kxbase.h"
#include "fuzz/fuzzinput.h"
#include "image/kipimage.h"
#include "image/kippngfile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

using Buffer = KipImage::Buffer;

constexpr uint32_t kFormats[] = {
    kip::ARGB_4X8_DWORD,     kip::RGB_565_WORD,       kip::BGR_3X8_BYTE,       kip::YUYV_4X8_BYTE,
    kip::HLS_3X8_BYTE,       kip::HSV_3X8_BYTE,       kip::GRAY_8_BYTE,        kip::AGRAY_2X8_BYTE,
    kip::GRAY_16_WORD,       kip::INDEXED_8_BYTE,     kip::BAYER_GBRG_8_BYTE,  kip::BAYER_BGGR_8_BYTE,
    kip::BAYER_GRBG_8_BYTE,  kip::BAYER_RGGB_8_BYTE,  kip::HDI_3X8_BYTE,       kip::GRAY_10_WORD,
    kip::BAYER_GBRG_10_WORD, kip::BAYER_BGGR_10_WORD, kip::BAYER_GRBG_10_WORD, kip::BAYER_RGGB_10_WORD,
    kip::HSL_3X8_BYTE,       kip::BGR_3X16_WORD};

// Images larger than this are not allocated: the fuzzer's memory limit is not the code's.
constexpr uint64_t kMaxAllocation = 8u << 20;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

uint32_t colorFormat(FuzzInput& in)
{
    const uint8_t pick = in.byte();
    if (pick < 200)
        return kFormats[pick % std::size(kFormats)];
    if (pick < 240)
        return kFormats[pick % std::size(kFormats)] | kFormats[in.byte() % std::size(kFormats)];
    return in.dword();
}

// Mostly small sizes; now and then a negative one or one near the limits of int.
int dimension(FuzzInput& in)
{
    const uint8_t pick = in.byte();
    if (pick < 224)
        return int(in.byte() % 70);
    if (pick < 240)
        return -int(in.word()) - 1;
    return int(in.dword());
}

uint64_t rowsExtent(const KipImageFormat& f, uint64_t pitch)
{
    const uint64_t line = f.getLineBytes();
    return f.getHeight() == 0 || line == 0 ? 0 : (f.getHeight() - 1) * pitch + line;
}

bool isRle(const KipImageFormat& f)
{
    return (f.getModifier() & kip::RUN_LENGTH_ENCODED) != 0;
}

// What every image that was built must satisfy.
void checkImage(const KipImage& image)
{
    const KipImageFormat& f = image.getFormat();
    check(f.getBytesPerPixel() != 0);
    check(f.getWidth() <= uint32_t(INT32_MAX) && f.getHeight() <= uint32_t(INT32_MAX));
    if (!isRle(f))
        check(rowsExtent(f, image.getPitch()) <= image.getDataBuffer().getLength());
    // every row byte is readable
    if (!isRle(f) && f.getLineBytes() && f.getHeight()) {
        const unsigned char* p = image.getDataBuffer().getConstPtr();
        volatile unsigned sum = 0;
        for (uint32_t y = 0; y < f.getHeight(); ++y)
            for (uint64_t x = 0; x < f.getLineBytes(); ++x)
                sum = sum + p[uint64_t(y) * image.getPitch() + x];
    }
}

bool sameRows(const KipImage& a, const KipImage& b)
{
    const KipImageFormat& f = a.getFormat();
    const uint64_t line = f.getLineBytes();
    if (!line || !f.getHeight())
        return true;
    for (uint32_t y = 0; y < f.getHeight(); ++y)
        if (std::memcmp(a.getDataBuffer().getConstPtr() + uint64_t(y) * a.getPitch(),
                        b.getDataBuffer().getConstPtr() + uint64_t(y) * b.getPitch(), line) != 0)
            return false;
    return true;
}

std::optional<KipImage> build(FuzzInput& in, const KipImageFormat& format, uint32_t pitch, const Buffer& data)
{
    const uint8_t how = in.byte() % 5;
    const uint32_t lutSize = format.getLutSize();
    const bool small = format.getPitch() * format.getHeight() <= kMaxAllocation &&
                       format.getImageSize() <= kMaxAllocation &&
                       uint64_t(pitch) * format.getHeight() <= kMaxAllocation;
    // formats no image can have must be refused before anything is allocated: tried whatever size
    const bool refusable = format.getWidth() > uint32_t(INT32_MAX) || format.getHeight() > uint32_t(INT32_MAX) ||
                           format.getBytesPerPixel() == 0;
    try {
        switch (how) {
        case 0: return small || refusable ? std::optional<KipImage>(KipImage(format)) : std::nullopt;
        case 1: return small || refusable ? std::optional<KipImage>(KipImage(format, pitch, nullptr)) : std::nullopt;
        case 2: return KipImage(format, pitch, data);
        case 3: return KipImage(format, pitch, data, Buffer(lutSize ? lutSize - in.byte() % 2 : in.byte() % 2));
        default: return KipImage(format, pitch, data, Buffer(lutSize), Buffer(in.byte() % 8));
        }
    } catch (const KxKipImage&) {
        return std::nullopt;
    }
}

std::string pngFolder()
{
    static const std::string folder = [] {
        const std::string dir = (std::filesystem::temp_directory_path() / ("zel_fuzz_image_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        return dir;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint32_t color = colorFormat(in);
    const uint32_t modifier = in.dword();
    const int width = dimension(in), height = dimension(in);
    const KipImageFormat format(color, modifier, KuSize<int>(width, height));
    // the pitch: the row's, or the row's plus or minus a little, or anything
    const uint8_t pitchPick = in.byte();
    const int64_t line = int64_t(format.getLineBytes());
    const uint32_t pitch = pitchPick < 200 ? uint32_t(std::max<int64_t>(0, line + int64_t(pitchPick % 16) - 8)) : in.dword();
    // the buffer: the rows' extent minus a little, or what the input holds
    const uint8_t lengthPick = in.byte();
    const uint64_t extent = rowsExtent(format, pitch);
    uint32_t length = uint32_t(std::min<uint64_t>(in.left() + 4096, lengthPick < 200 ? extent - std::min<uint64_t>(extent, lengthPick % 3) : in.word()));
    Buffer bytes(length, static_cast<unsigned char>(0x5A));
    if (const size_t n = std::min<size_t>(length, in.left()))
        std::memcpy(bytes.getPtr(), in.rest(), n);

    std::optional<KipImage> built = build(in, format, pitch, bytes);
    if (!built)
        return 0;
    const KipImage& image = *built;
    checkImage(image);

    // a copy with any small pitch (and no larger than the fuzzer's memory allows)
    const uint32_t newPitch = in.byte() < 128 ? 0 : in.word() % 4096;
    const uint64_t copyPitch = newPitch ? newPitch : image.getFormat().getPitch();
    if (copyPitch * image.getFormat().getHeight() <= kMaxAllocation) try {
        const KipImage copy = image.copy(newPitch);
        checkImage(copy);
        check(isRle(image.getFormat()) || sameRows(image, copy));
        check(!copy.getDataBuffer().getLength() || !copy.getDataBuffer().sharesDataspace(image.getDataBuffer()));
    } catch (const KxKipImage&) {
    }

    // a copy into an image of the same format
    if (image.getFormat().getPitch() * image.getFormat().getHeight() <= kMaxAllocation &&
        image.getFormat().getImageSize() <= kMaxAllocation) {
        try {
            KipImage target(image.getFormat());
            image.copyTo(target);
            check(isRle(image.getFormat()) || sameRows(image, target));
        } catch (const KxKipImage&) {
        }
    }

    // crops, read-only and writing through
    const KuRect<int> roi(int(in.byte() % 80) - 4, int(in.byte() % 80) - 4, int(in.byte() % 80) - 4, int(in.byte() % 80) - 4);
    try {
        const KipImage crop = image.constCrop(roi);
        checkImage(crop);
    } catch (const KxKipImage&) {
    }
    try {
        KipImage writable = image;
        KipImage crop = writable.modifyingCrop(roi);
        checkImage(crop);
        const uint64_t cropLine = crop.getFormat().getLineBytes();
        if (cropLine && crop.getFormat().getHeight())
            std::memset(crop.getDataBuffer().getPtr() + uint64_t(crop.getFormat().getHeight() - 1) * crop.getPitch(), 0x11, cropLine);
    } catch (const KxKipImage&) {
    }

    // a snapshot: a failed save leaves nothing behind
    if (in.byte() < 64 && uint64_t(image.getFormat().getWidth()) * image.getFormat().getHeight() <= 4096) {
        const std::string file = pngFolder() + "/snap.png";
        try {
            KipPngFile::save(file, image, (modifier & 1) != 0);
            check(std::filesystem::exists(file));
        } catch (const KxFileError&) {
            check(!std::filesystem::exists(file));
        }
        std::error_code ec;
        std::filesystem::remove(file, ec);
        check(std::filesystem::is_empty(pngFolder()));
    }
    return 0;
}
