#pragma once
// Test helpers for recordings through KmmAviWriter: images with known pixels, a clock the test
// sets, the test compressor 'TST1', and the independent readers (ffprobe, ffmpeg).

#include "avitestfile.h"

#include "avi/kmmaviexception.h"
#include "avi/kmmaviwriter.h"
#include "image/kipimage.h"
#include "platform/vfw/vfw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace avitest {

constexpr uint32_t kDIB = kmmFourCC("DIB ");
constexpr uint32_t kMJPG = kmmFourCC("MJPG");
constexpr uint32_t kFFV1 = kmmFourCC("FFV1");
constexpr uint32_t kZelm = kmmFourCC("zelm");
constexpr uint32_t kTST1 = kmmFourCC("TST1");

// The pixel byte i of frame n: smooth enough for JPEG, different in every frame.
inline uint8_t pixelByte(uint32_t n, uint32_t i, uint32_t width)
{
    const uint32_t x = i % width;
    const uint32_t y = i / width;
    return uint8_t(x * 3 + y * 2 + n * 5 + ((x / 7 + y / 5) % 3) * 9);
}

// An image of the format (pitch rounded to 4 bytes) whose bytes follow pixelByte per row byte.
inline KipImage makeImage(uint32_t colorFormat, int width, int height, uint32_t n, uint32_t modifier = 0)
{
    KipImage image(KipImageFormat(colorFormat, modifier, KuSize<int>(width, height)));
    KuDataBuffer<unsigned char>& data = image.getDataBuffer();
    unsigned char* p = data.getPtr();
    const uint32_t lineBytes = uint32_t(image.getFormat().getLineBytes());
    for (uint32_t y = 0; y < uint32_t(height); ++y)
        for (uint32_t b = 0; b < image.getPitch(); ++b)
            p[y * image.getPitch() + b] = b < lineBytes ? pixelByte(n, y * lineBytes + b, lineBytes) : 0;
    return image;
}

inline KuDataBuffer<unsigned char> noBlock()
{
    return KuDataBuffer<unsigned char>();
}

// A codec settings block: the 64-byte record naming the codec with the quality, then the state.
inline KuDataBuffer<unsigned char> settingsBlock(uint32_t codec, int32_t quality,
                                                 const std::vector<unsigned char>& state = {})
{
    platform::COMPVARS cv;
    cv.dwFlags = platform::ICMF_COMPVARS_VALID;
    cv.fccHandler = codec;
    cv.lQ = quality;
    std::vector<unsigned char> bytes(platform::COMPVARS::kSize);
    cv.write(bytes.data());
    bytes.insert(bytes.end(), state.begin(), state.end());
    return KuDataBuffer<unsigned char>(uint32_t(bytes.size()), bytes.data());
}

// The writer's clock: the test sets the time.
struct TestClock
{
    static inline int64_t now = 0;
    static int64_t counter() { return now; }
    static void setMs(double ms) { now = int64_t(ms * 1e6); }
};

// 'TST1': the frame's bytes as they are (an uncompressed DIB for readers), odd frames not key
// frames, chunk id '00dc'.
class Tst1Compressor : public platform::VfwCompressor
{
public:
    void getInfo(platform::ICINFO& info) const override
    {
        info.fccType = platform::ICTYPE_VIDEO;
        info.fccHandler = kTST1;
        info.dwFlags = platform::VIDCF_COMPRESSFRAMES;
        platform::ICINFO::setText(info.szName, "TST1");
        platform::ICINFO::setText(info.szDescription, "test frames");
    }
    platform::LRESULT getFormat(const platform::BITMAPINFO& input, platform::BITMAPINFO* output) override
    {
        if (!input.hasHeader())
            return platform::ICERR_BADFORMAT;
        if (!output)
            return platform::LRESULT(input.size());
        if (output->size() < input.size())
            return platform::ICERR_BADSIZE;
        std::memcpy(output->data(), input.data(), input.size());
        return platform::ICERR_OK;
    }
    platform::LRESULT query(const platform::BITMAPINFO& input, const platform::BITMAPINFO*) override
    {
        return input.hasHeader() ? platform::ICERR_OK : platform::ICERR_BADFORMAT;
    }
    platform::LRESULT getSize(const platform::BITMAPINFO& input, const platform::BITMAPINFO&) override
    {
        return platform::LRESULT(input.sizeImage());
    }
    platform::LRESULT begin(const platform::BITMAPINFO& input, const platform::BITMAPINFO&) override
    {
        m_size = input.sizeImage();
        return platform::ICERR_OK;
    }
    platform::LRESULT compress(const platform::ICCOMPRESS& args) override
    {
        if (args.lpbiInput->sizeImage() < m_size)
            return platform::ICERR_BADSIZE;
        std::memcpy(args.lpOutput, args.lpInput, m_size);
        args.lpbiOutput->setSizeImage(m_size);
        *args.lpdwFlags = args.lFrameNum % 2 ? 0 : platform::AVIIF_KEYFRAME;
        return platform::ICERR_OK;
    }

private:
    uint32_t m_size = 0;
};

// 'TST1' installed for the object's life.
struct Tst1Installed
{
    Tst1Installed()
    {
        platform::ICInstall(platform::ICTYPE_VIDEO, kTST1, [] { return std::make_unique<Tst1Compressor>(); });
    }
    ~Tst1Installed() { platform::ICRemove(platform::ICTYPE_VIDEO, kTST1); }
    Tst1Installed(const Tst1Installed&) = delete;
    Tst1Installed& operator=(const Tst1Installed&) = delete;
};

// ---- outside readers

inline bool haveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// The command's standard output and error; exit status in status.
inline std::string run(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    status = ::pclose(pipe);
    return out;
}

inline std::string shellQuoted(const std::string& path)
{
    return "'" + path + "'";
}

// Every reader of a finished recording: the RIFF walker over the whole file, ffprobe's frame
// count (packets for a codec ffmpeg cannot decode) and a silent decode by ffmpeg.
inline void expectReadable(const std::string& path, uint32_t frames, bool decodable = true)
{
    SCOPED_TRACE(path);
    const Bytes f = readFile(path);
    ASSERT_NO_THROW(walk(f, 0, f.size()));
    if (!haveFfmpeg())
        return;
    int status = 0;
    const std::string count = decodable ? "-count_frames -show_entries stream=nb_read_frames"
                                        : "-count_packets -show_entries stream=nb_read_packets";
    const std::string probe =
        run("ffprobe -v error " + count + " -select_streams v:0 -of csv=p=0 " + shellQuoted(path), status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_EQ(probe, std::to_string(frames) + "\n");
    if (decodable) {
        const std::string decode = run("ffmpeg -nostdin -v error -i " + shellQuoted(path) + " -f null -", status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(decode, "") << "ffmpeg reports while decoding";
    }
}

// The frames ffmpeg decodes, as raw pixels of the pixel format, top row first.
inline Bytes decodeWithFfmpeg(const std::string& path, const std::string& pixelFormat, const std::string& scratch)
{
    int status = 0;
    const std::string out = run("ffmpeg -nostdin -v error -y -i " + shellQuoted(path) + " -f rawvideo -pix_fmt " +
                                    pixelFormat + " " + shellQuoted(scratch),
                                status);
    EXPECT_EQ(status, 0) << out;
    return readFile(scratch);
}

} // namespace avitest
