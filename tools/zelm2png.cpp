// zelm2png: the frames of a recording of the maker's codec 'zelm' as PNG pictures.
//
//   zelm2png [--colour] RECORDING.avi OUTPUT_PREFIX
//
// Writes <prefix>NNNNNN.png per frame (N from 0), the prefix's folder made when missing, with the camera's raw frame at its full size:
// grey 8 bits, BGR and ARGB as RGB(A), 16-bit grey and BGR as 16 bits, 10-bit grey and Bayer
// words as 16-bit grey; any other colour format (8-bit Bayer, YUYV, RGB565 ...) as its bytes, one
// grey pixel per byte. Every picture is upright, as the viewer shows the frame: a frame read out
// mirrored (the format's mirror bits) is mirrored back. With --colour a Bayer frame is demosaiced
// by the image converter the program's viewers use (as 8-bit RGB, less the interpolation's
// border). Prints the stream's format and configuration length, then the number of frames. Exit
// code 0 on success, 2 for a usage error, 1 with a message on standard error otherwise.

#include "image/kipimage.h"
#include "image/kipimageconverter.h"
#include "image/kippngfile.h"
#include "tools/common/toolusage.h"
#include "tools/zelm2png/zelmavireader.h"

#include <cstdio>
#include <cstring>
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
    "zelm2png", "usage: zelm2png [--colour] RECORDING.avi OUTPUT_PREFIX\n",
    "Writes every frame of a recording made with the codec 'zelm' (the preferences' default) as\n"
    "OUTPUT_PREFIXNNNNNN.png (N from 0), the camera's raw frame at its full size (a Bayer frame as\n"
    "its mosaic), upright as the viewer shows it; the folder of OUTPUT_PREFIX (frames/ of\n"
    "frames/capture_) is made when it is missing.\n"
    "  --colour    a Bayer frame in colour, demosaiced as the viewer does it\n"
    "  -h, --help  this text\n"};

// The mirror bits of a modifier: a frame read out mirrored that way.
constexpr uint32_t kMirrorBits = kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED;

bool isBayer(uint32_t colorFormat)
{
    return (colorFormat & (kip::BAYER_8_FORMATS | kip::BAYER_10_FORMATS)) != 0;
}

// Copies the rows of a raw frame (rows of `line` bytes, pixels of `unit` bytes) into out, mirrored
// back as the mirror bits say.
void upright(const std::vector<uint8_t>& raw, uint32_t line, uint32_t unit, uint32_t mirror, std::vector<uint8_t>& out)
{
    out.resize(raw.size());
    const size_t rows = line ? raw.size() / line : 0;
    const size_t units = unit ? line / unit : 0;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* from = raw.data() + (mirror & kip::VERTICAL_MIRRORED ? rows - 1 - y : y) * line;
        uint8_t* to = out.data() + y * line;
        if (!(mirror & kip::HORIZONTAL_MIRRORED) || unit == 0) {
            std::memcpy(to, from, line);
            continue;
        }
        for (size_t x = 0; x < units; ++x)
            std::memcpy(to + x * unit, from + (units - 1 - x) * unit, unit);
    }
}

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
    bool colour = false;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        if (zeltool::isHelp(argv[i]))
            return kUsage.help();
        if (std::string(argv[i]) == "--colour")
            colour = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            return kUsage.error(std::string("unknown option ") + argv[i]);
        else
            paths.push_back(argv[i]);
    }
    if (paths.size() != 2)
        return kUsage.error(paths.size() < 2 ? "RECORDING.avi and OUTPUT_PREFIX are required" : "too many arguments");
    const std::string recording = paths[0];
    const std::string prefix = paths[1];
    std::ifstream in(recording, std::ios::binary);
    if (!in) {
        std::cerr << "zelm2png: cannot open " << recording << "\n";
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
        makeFolderOf(prefix);
        const KipImageFormat picture = pictureFormat(f, width, height);
        const uint32_t pitch = uint32_t(picture.getLineBytes());
        const uint32_t mirror = f.modifier & kMirrorBits;
        // The frame as the camera gave it, for the converter: a Bayer mosaic read out mirrored is
        // demosaiced and turned upright in one conversion, into an image made once.
        const KipImageFormat source(f.colorFormat, mirror, KuSize<int>(int(width), int(height)));
        KipImageConverter converter;
        KipImage coloured;
        if (colour && isBayer(f.colorFormat)) {
            converter.setSourceFormat(source);
            for (const KipImageFormat& target : converter.getcrTargetFormatList())
                if (target.getColorFormat() == kip::BGR_3X8_BYTE && !(target.getModifier() & kMirrorBits)) {
                    coloured = KipImage(target);
                    break;
                }
            if (coloured.getFormat().getColorFormat() == 0)
                throw std::runtime_error("no colour picture for the colour format " + std::to_string(f.colorFormat));
        }
        // a byte picture of another colour format turns whole pixels of its source
        const uint32_t unit = std::max(1u, f.bitCount / 8);
        std::vector<uint8_t> turned;
        const uint32_t frames = reader.readFrames([&](uint32_t n, const std::vector<uint8_t>& raw) {
            if (raw.size() != reader.getRawFrameSize())
                throw std::runtime_error("frame " + std::to_string(n) + " is no whole picture (run-length encoded)");
            if (coloured.getFormat().getColorFormat() != 0) {
                const KipImage image(source, uint32_t(source.getLineBytes()),
                                     KuDataBuffer<unsigned char>(uint32_t(raw.size()), raw.data()));
                KipImageConverter::convertImageDirect(image, coloured);
                KipPngFile::save(frameName(prefix, n), coloured, false);
                return;
            }
            const std::vector<uint8_t>* bytes = &raw;
            if (mirror) {
                upright(raw, pitch, unit, mirror, turned);
                bytes = &turned;
            }
            const KipImage image(picture, pitch, KuDataBuffer<unsigned char>(uint32_t(bytes->size()), bytes->data()));
            KipPngFile::save(frameName(prefix, n), image, false);
        });
        std::cout << frames << " frames\n";
    } catch (const std::exception& e) {
        std::cerr << "zelm2png: " << recording << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
