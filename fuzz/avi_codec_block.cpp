// A codec settings block of any content (it comes from the preference file) into setCodec, then a
// recording of two frames with each codec: every block gives a recording or a KmmAviException.
#include "avi/kmmaviexception.h"
#include "avi/kmmaviwriter.h"
#include "image/kipimage.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Built once per process; the process id in the name keeps parallel fuzzing processes from writing
// the same file.
const std::string& scratchPath()
{
    static const std::string path = [] {
        // An unset or empty TMPDIR falls back to /tmp.
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/zel_fuzz_avi_codec_block_" + std::to_string(getpid()) +
               ".avi";
    }();
    return path;
}

// A 16x8 image whose bytes depend on n, so the two recorded frames differ.
KipImage frame(uint32_t colorFormat, uint32_t n)
{
    KipImage image(KipImageFormat(colorFormat, 0, KuSize<int>(16, 8)));
    KuDataBuffer<unsigned char>& data = image.getDataBuffer();
    unsigned char* p = data.getPtr();
    for (uint32_t i = 0; i < data.getLength(); ++i)
        p[i] = static_cast<unsigned char>(i * 3 + n * 17);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const KuDataBuffer<unsigned char> block(uint32_t(size), data);
    // The parity of the input size chooses whether the block counts as settings, so one corpus
    // covers both paths.
    const bool hasSettings = size % 2 == 0;
    const uint32_t codecs[] = {kmmFourCC("DIB "), kmmFourCC("MJPG"), kmmFourCC("FFV1"), kmmFourCC("zelm")};
    for (uint32_t codec : codecs) {
        KmmAviWriter writer;
        try {
            writer.setCodec(codec, block, hasSettings);
            writer.createAviSet(scratchPath(), 0);
            // The zelm codec is given 8-bit gray frames; the others get 3x8-bit BGR frames.
            const uint32_t colorFormat = codec == kmmFourCC("zelm") ? kip::GRAY_8_BYTE : kip::BGR_3X8_BYTE;
            writer.addFrame(frame(colorFormat, 0));
            writer.addFrame(frame(colorFormat, 1));
            writer.close();
        } catch (const KmmAviException&) {
            writer.close();
        }
    }
    // Removes the file that the last codec wrote or left behind.
    std::filesystem::remove(scratchPath());
    return 0;
}
