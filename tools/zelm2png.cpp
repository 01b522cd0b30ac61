// zelm2png: the frames of a recording of the maker's codec 'zelm' as PNG pictures.
//
//   zelm2png RECORDING.avi OUTPUT_PREFIX
//
// Writes <prefix>NNNNNN.png per frame (N from 0), the prefix's folder made when missing, with the camera's raw frame at its full size:
// grey 8 bits, BGR and ARGB as RGB(A), 16-bit grey and BGR as 16 bits, 10-bit grey and Bayer
// words as 16-bit grey; any other colour format (8-bit Bayer, YUYV, RGB565 ...) as its bytes, one
// grey pixel per byte. Prints the stream's format and configuration length, then the number of frames. Exit
// code 0 on success, 2 for a usage error, 1 with a message on standard error otherwise.

#include "image/kipimage.h"
#include "image/kippngfile.h"
#include "tools/common/toolusage.h"
#include "tools/zelm2png/zelmavireader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// The image a PNG shows the raw frame as.
KipImageFormat pictureFormat(const platform::ZelmFormat& f, uint32_t width, uint32_t height)
{
    switch (f.colorFormat) {
    case kip::GRAY_8_BYTE:
    case kip::BGR_3X8_BYTE:
    case kip::ARGB_4X8_DWORD:
    case kip::GRAY_16_WORD:
    case kip::BGR_3X16_WORD:
    case kip::AGRAY_2X8_BYTE:
        if (kip::getBytesPerPixel(f.colorFormat) * 8 == f.bitCount)
            return KipImageFormat(f.colorFormat, 0, KuSize<int>(int(width), int(height)));
        break;
    case kip::GRAY_10_WORD:
    case kip::BAYER_GBRG_10_WORD:
    case kip::BAYER_BGGR_10_WORD:
    case kip::BAYER_GRBG_10_WORD:
    case kip::BAYER_RGGB_10_WORD:
        if (f.bitCount == 16)
            return KipImageFormat(kip::GRAY_16_WORD, 0, KuSize<int>(int(width), int(height)));
        break;
    default: break;
    }
    return KipImageFormat(kip::GRAY_8_BYTE, 0, KuSize<int>(int(width * (f.bitCount / 8)), int(height)));
}

const zeltool::Usage kUsage{
    "zelm2png", "usage: zelm2png RECORDING.avi OUTPUT_PREFIX\n",
    "Writes every frame of a recording made with the codec 'zelm' (the preferences' default) as\n"
    "OUTPUT_PREFIXNNNNNN.png (N from 0), the camera's raw frame at its full size; the folder of\n"
    "OUTPUT_PREFIX (frames/ of frames/capture_) is made when it is missing.\n"
    "  -h, --help  this text\n"};

std::string frameName(const std::string& prefix, uint32_t n)
{
    char number[16];
    std::snprintf(number, sizeof number, "%06u", n);
    return prefix + number + ".png";
}

// The folder the prefix names ("frames/" of "frames/capture_"), made with its parents when it is
// missing; std::runtime_error naming it and the reason when it cannot be.
void makeFolderOf(const std::string& prefix)
{
    const std::filesystem::path folder = std::filesystem::path(prefix).parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
        throw std::runtime_error("cannot create the folder " + folder.string() + " of " + prefix + ": " +
                                 error.message());
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (zeltool::isHelp(argv[i]))
            return kUsage.help();
    if (argc != 3)
        return kUsage.error(argc < 3 ? "RECORDING.avi and OUTPUT_PREFIX are required" : "too many arguments");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "zelm2png: cannot open " << argv[1] << "\n";
        return 1;
    }
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(in.tellg());
    ZelmAviReader reader(
        [&](uint64_t offset, uint8_t* out, size_t count) -> size_t {
            in.clear();
            in.seekg(std::streamoff(offset));
            in.read(reinterpret_cast<char*>(out), std::streamsize(count));
            return size_t(in.gcount());
        },
        size);
    try {
        reader.open();
        const platform::ZelmFormat& f = reader.getFormat();
        const uint32_t width = reader.getSourceWidth();
        const uint32_t height = reader.getSourceHeight();
        std::cout << "format " << width << "x" << height << " colour 0x" << std::hex << f.colorFormat << " modifier 0x"
                  << f.modifier << std::dec << " reduction " << f.reduction << " configuration "
                  << f.configuration.size() << " bytes\n";
        makeFolderOf(argv[2]);
        const KipImageFormat picture = pictureFormat(f, width, height);
        const uint32_t pitch = uint32_t(picture.getLineBytes());
        const uint32_t frames = reader.readFrames([&](uint32_t n, const std::vector<uint8_t>& raw) {
            if (raw.size() != reader.getRawFrameSize())
                throw std::runtime_error("frame " + std::to_string(n) + " is no whole picture (run-length encoded)");
            const KipImage image(picture, pitch, KuDataBuffer<unsigned char>(uint32_t(raw.size()), raw.data()));
            KipPngFile::save(frameName(argv[2], n), image, false);
        });
        std::cout << frames << " frames\n";
    } catch (const std::exception& e) {
        std::cerr << "zelm2png: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
