// KmmAviWriter's failures: each with its message, the state it leaves and the file it leaves.

#include "aviwritertest.h"
#include "foundation/log/tests/logcapture.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace avitest;

namespace {

// There is no ffmpeg skip here: only AWritePastTheFileSizeLimitIsAFileError probes with ffmpeg,
// and only when it is present.
class AviWriterErrors : public ::testing::Test
{
protected:
    KuTempDir dir;
    std::string path = dir / "rec.avi";
};

// Only KmmAviException is caught, so any other exception still fails the test. A normal return
// gives the sentinel "(no exception)", which the tests compare against like any message.
std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const KmmAviException& e) {
        return e.what();
    }
    return "(no exception)";
}

// A failed first frame: message, state, no file, and a close that returns to idle quietly.
TEST_F(AviWriterErrors, FirstFrameFailures)
{
    struct Case
    {
        const char* name;
        uint32_t codec;   // 0: none
        bool createSet;
        KipImage image;
        std::string message;
        uint32_t state;
    };
    // 10 pixels of 3 bytes give 30-byte rows. 120 bytes hold the 4 rows exactly, and
    // setLength(119) then leaves the data one byte short of a frame.
    const KipImageFormat bgr(kip::BGR_3X8_BYTE, 0, KuSize<int>(10, 4));
    // Rows of 30 bytes, the last one cut short after the image was made.
    KipImage unpadded(bgr, 30, KuDataBuffer<unsigned char>(120, static_cast<unsigned char>(1)));
    unpadded.getDataBuffer().setLength(119);
    const std::vector<Case> cases = {
        {"no set", kDIB, false, makeImage(kip::GRAY_8_BYTE, 8, 4, 0),
         "No avi set created! (createAviSet must be called first)", KmmAviWriter::STATE_IDLE},
        {"no codec", 0, true, makeImage(kip::GRAY_8_BYTE, 8, 4, 0), "Cannot start grabbing: No video codec selected!",
         KmmAviWriter::STATE_GRABBING},
        {"refusing codec", kMJPG, true, makeImage(kip::RGB_565_WORD, 8, 4, 0),
         "Codec does not support input bitmap format!", KmmAviWriter::STATE_CODEC_ERROR},
        {"no such codec", kmmFourCC("none"), true, makeImage(kip::GRAY_8_BYTE, 8, 4, 0),
         "KmmAviWriter::openCompressor failed to open codec", KmmAviWriter::STATE_CODEC_ERROR},
        {"short frame", kDIB, true, unpadded, "frame format differs from recording format",
         KmmAviWriter::STATE_SET_CREATED},
        {"no file", kDIB, true, makeImage(kip::GRAY_8_BYTE, 8, 4, 0),
         "Cannot create file \"" + (dir / "missing/rec.avi") + "\": No such file or directory",
         KmmAviWriter::STATE_FILE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the "no file" case points into a directory that does not exist, so file creation
        // fails there.
        const std::string target = std::string(c.name) == "no file" ? dir / "missing/rec.avi" : path;
        KmmAviWriter writer;
        writer.setCodec(c.codec, noBlock(), false);
        if (c.createSet)
            writer.createAviSet(target, 0);
        EXPECT_EQ(messageOf([&] { writer.addFrame(c.image); }), c.message);
        EXPECT_EQ(writer.getState(), c.state);
        // No case leaves a file behind, so each of these checks runs before the file is created.
        EXPECT_FALSE(std::filesystem::exists(target));
        // After a codec or file error, frames are refused with the no-set message until
        // createAviSet is called again. Other states are not checked here.
        if (c.state == KmmAviWriter::STATE_CODEC_ERROR || c.state == KmmAviWriter::STATE_FILE_ERROR) {
            EXPECT_EQ(messageOf([&] { writer.addFrame(c.image); }),
                      "No avi set created! (createAviSet must be called first)")
                << "refused until a new set";
        }
        // Close after any of these failures neither throws nor creates the file, and always
        // returns to idle.
        EXPECT_EQ(messageOf([&] { writer.close(); }), "(no exception)");
        EXPECT_EQ(writer.getState(), KmmAviWriter::STATE_IDLE);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(AviWriterErrors, LaterFramesMustMatchTheFirst)
{
    const KipImageFormat bgr(kip::BGR_3X8_BYTE, 0, KuSize<int>(10, 4));
    // Each image differs from the first frame in one way: colour format, height, modifier, or data
    // length.
    std::vector<std::pair<const char*, KipImage>> refused = {
        {"colour format", makeImage(kip::ARGB_4X8_DWORD, 10, 4, 1)},
        {"size", makeImage(kip::BGR_3X8_BYTE, 10, 5, 1)},
        {"modifier", makeImage(kip::BGR_3X8_BYTE, 10, 4, 1, kip::VERTICAL_MIRRORED)},
        {"data shorter than a frame", KipImage(bgr, 30, KuDataBuffer<unsigned char>(120, static_cast<unsigned char>(1)))},
    };
    // its last row cut short after the image was made
    refused.back().second.getDataBuffer().setLength(119);
    for (uint32_t codec : {kDIB, kFFV1}) {
        SCOPED_TRACE(codec);
        KmmAviWriter writer;
        writer.setCodec(codec, noBlock(), false);
        writer.createAviSet(path, 0);
        // The first frame fixes the recording format as 10 x 4 BGR. Every later frame is checked
        // against it.
        writer.addFrame(makeImage(kip::BGR_3X8_BYTE, 10, 4, 0));
        for (const auto& entry : refused) {
            const auto& name = entry.first;
            const KipImage& image = entry.second;
            EXPECT_EQ(messageOf([&] { writer.addFrame(image); }), "frame format differs from recording format") << name;
            // A refused frame leaves grabbing intact, so the matching frame below is still taken
            // and the file holds 2 frames.
            EXPECT_EQ(writer.getState(), KmmAviWriter::STATE_GRABBING) << name;
        }
        writer.addFrame(makeImage(kip::BGR_3X8_BYTE, 10, 4, 1));
        writer.close();
        expectReadable(path, 2);
    }
}

// Frames that come after a failed start are refused and counted; the log names the refusal once.
TEST_F(AviWriterErrors, FramesAfterAFailedStartAreCountedAndLoggedOnce)
{
    // Captured log lines let the test count how often the refusal was logged.
    const zeltest::LogCapture log(KULOG_ERROR);
    KmmAviWriter writer;
    writer.setCodec(kDIB, noBlock(), false);
    writer.createAviSet(dir / "missing/rec.avi", 0);
    EXPECT_NE(messageOf([&] { writer.addFrame(makeImage(kip::GRAY_8_BYTE, 8, 4, 0)); }).find("No such file"),
              std::string::npos);
    for (uint32_t n = 1; n <= 3; ++n)
        EXPECT_EQ(messageOf([&] { writer.addFrame(makeImage(kip::GRAY_8_BYTE, 8, 4, n)); }),
                  "No avi set created! (createAviSet must be called first)");
    // Three, not four: the failed first frame is not counted as a refusal, only the frames after
    // it.
    EXPECT_EQ(writer.getRefusedFrames(), 3u);
    size_t refusals = 0;
    for (const std::string& line : log.lines())
        refusals += line.find("No avi set created!") != std::string::npos;
    EXPECT_EQ(refusals, 1u);
    writer.createAviSet(path, 0);
    // A new set resets the refused-frame count.
    EXPECT_EQ(writer.getRefusedFrames(), 0u);
    writer.close();
}

TEST_F(AviWriterErrors, SettingsAreRefusedWhileGrabbing)
{
    KmmAviWriter writer;
    writer.setCodec(kDIB, noBlock(), false);
    writer.createAviSet(path, 0);
    writer.addFrame(makeImage(kip::GRAY_8_BYTE, 8, 4, 0));
    EXPECT_EQ(messageOf([&] { writer.createAviSet(dir / "other.avi", 0); }),
              "Cannot create avi set while grabbing in progress!");
    EXPECT_EQ(messageOf([&] { writer.setCodec(kMJPG, noBlock(), false); }), "Cannot select codec while grabbing frames!");
    // The getters show the refused calls changed neither the codec nor the file name.
    EXPECT_EQ(writer.getCodec(), kDIB);
    EXPECT_EQ(writer.getFileName(), path);
    writer.close();
    expectReadable(path, 1);
}

// Writes past a file-size limit fail like a full disk: the frame fails (state 4), close runs its
// cleanup although finishing fails twice and reports the first failure, and a new set starts
// afresh. Runs in a child process that has the limit.
std::string recordPastLimit(const std::string& path, const std::string& next)
{
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored above, so exceeding this 64 KiB limit makes the write fail instead of
    // killing the process. At 6144 pixel bytes per 64 x 32 BGR frame, the limit is reached well
    // within the 20-frame cap.
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "setrlimit failed";
    KmmAviWriter writer;
    writer.setCodec(kDIB, noBlock(), false);
    writer.createAviSet(path, 0);
    std::string message;
    uint32_t frames = 0;
    // frames counts the failing attempt too, so a report names it 1-based.
    while (frames < 20) {
        message = messageOf([&] { writer.addFrame(makeImage(kip::BGR_3X8_BYTE, 64, 32, frames)); });
        ++frames;
        if (message != "(no exception)")
            break;
    }
    // Every check returns a description of what went wrong. The empty string at the end means all
    // passed.
    if (message != "write to file stream failed. (Disk might be full)")
        return "frame " + std::to_string(frames) + ": " + message;
    if (writer.getState() != KmmAviWriter::STATE_FILE_ERROR)
        return "state " + std::to_string(writer.getState());
    if (messageOf([&] { writer.addFrame(makeImage(kip::BGR_3X8_BYTE, 64, 32, 0)); }) !=
        "No avi set created! (createAviSet must be called first)")
        return "a frame after the failure was taken";
    message = messageOf([&] { writer.close(); });
    if (message != "write to file stream failed. (Disk might be full)")
        return "close: " + message;
    if (writer.getState() != KmmAviWriter::STATE_IDLE || !writer.getFileName().empty())
        return "close left state " + std::to_string(writer.getState());

    // The failed set is gone: a new one records a whole file.
    writer.createAviSet(next, 0);
    for (uint32_t n = 0; n < 2; ++n)
        writer.addFrame(makeImage(kip::GRAY_8_BYTE, 8, 4, n));
    writer.close();
    const Bytes f = readFile(next);
    const auto top = walk(f, 0, f.size());
    // A whole file has exactly one top-level chunk and three entries in its movi list for the two
    // frames.
    if (top.size() != 1 || top[0].child("LIST", "movi").children.size() != 3)
        return "the next recording is not whole";
    return "";
}

TEST_F(AviWriterErrors, AWritePastTheFileSizeLimitIsAFileError)
{
    const std::string next = dir / "next.avi";
    // The block runs in a child process, so the signal setting and rlimit never reach the test
    // runner. stderr is flushed before _exit because _exit does not flush stdio buffers.
    EXPECT_EXIT(
        {
            const std::string failure = recordPastLimit(path, next);
            if (!failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::fflush(stderr);
                ::_exit(1);
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Nothing was written past the limit.
    EXPECT_LE(std::filesystem::file_size(path), 64u * 1024);
    // The frames written before the failure stay readable: the headers name them.
    if (haveFfmpeg()) {
        int status = 0;
        const std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                      "stream=nb_read_frames -of csv=p=0 " + shellQuoted(path), status);
        EXPECT_EQ(status, 0) << probe;
        EXPECT_GE(std::atoi(probe.c_str()), 5) << probe;
    }
    // next.avi was written by the child into the shared temp directory.
    expectReadable(next, 2);
}

// After a file error, a new set discards what the failed one left instead of continuing it.
TEST_F(AviWriterErrors, ANewSetAfterAFailureStartsAfresh)
{
    KmmAviWriter writer;
    writer.setCodec(kMJPG, noBlock(), false);
    writer.createAviSet(path, 0);
    // Like the "refusing codec" case, this first frame fails in the codec and leaves no file.
    EXPECT_EQ(messageOf([&] { writer.addFrame(makeImage(kip::RGB_565_WORD, 8, 4, 0)); }),
              "Codec does not support input bitmap format!");
    const std::string second = dir / "second.avi";
    writer.createAviSet(second, 0);
    writer.addFrame(makeImage(kip::GRAY_8_BYTE, 16, 8, 0));
    writer.addFrame(makeImage(kip::GRAY_8_BYTE, 16, 8, 1));
    writer.close();
    // The failed set's path was never created, and the new set wrote only to second.
    EXPECT_FALSE(std::filesystem::exists(path));
    expectReadable(second, 2);
}

} // namespace
