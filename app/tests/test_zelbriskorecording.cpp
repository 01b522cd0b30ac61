// Recording the current sensor port of the simulated Ethernet camera into AVI files: how frames
// reach the writer for each codec, the record button's reasons, the ring buffer sizes, stopping by
// the dialog or the camera's button, and a write failure that leaves a readable file.
#include "app/kqtrecorddialog.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "avi/tests/aviwritertest.h"
#include "foundation/log/tests/logcapture.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "grabber/kgrbproperty.h"
#include "hardware/khwhostbuffers.h"
#include "image/kipimageconverter.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QLabel>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <csignal>
#include <regex>

namespace {

using apptest::DeviceFixture;
using namespace apptest::wire;

constexpr int kDib = int(KmmAviWriter::kCodecUncompressed);
constexpr int kZelm = ZelBriskoPrefsProperties::CODEC_ZELM;

// The frame count the file's OpenDML header declares.
uint32_t dmlhFrames(const std::string& path)
{
    const avitest::Bytes f = avitest::readFile(path);
    for (size_t at = 0; at + 12 <= f.size(); ++at)
        if (avitest::fourcc(f, at) == "dmlh")
            return avitest::u32(f, at + 8);
    return 0;
}

int countLines(const std::vector<std::string>& lines, const std::string& prefix)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class ZelBriskoRecording : public DeviceFixture
{
protected:
    void SetUp() override
    {
        zeltest::globalTestLogPath();
        DeviceFixture::SetUp();
    }
    // A Mono8 camera of the width and line size, opened with the codec and the data folder; grabbing
    // when asked.
    void open(int codec, uint32_t width = 64, uint32_t lineSize = 64, uint32_t ports = 1,
              const std::vector<sim::EthCameraServer::Property>& extra = {}, uint32_t counterGapEvery = 0)
    {
        std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
        properties.insert(properties.end(), extra.begin(), extra.end());
        server.setProperties(properties);
        sim::EthCameraServer::GrabberModel model;
        model.formats = {{kip::GRAY_8_BYTE, 0, width, 48, "Mono8", lineSize, lineSize * 48}};
        startServer(ports, model);
        if (counterGapEvery) {
            sim::EthCameraServer::ImagePlan plan;
            plan.counterGapEvery = counterGapEvery;
            server.setImagePlan(plan);
        }
        makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
            prefs.aviCodec.setValue(codec);
            prefs.defaultDataPath.setValue(data.path());
            prefs.askFilenames.setValue(false);
        });
        window->openDevice(apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr);
    }
    QAbstractButton* run() { return child<QAbstractButton>("mp_pushButton_run"); }
    QAbstractButton* record() { return child<QAbstractButton>("mp_pushButton_recordavi"); }
    // Grabbing, with an image shown (the first one is numbered 0, the count of frames starts after it).
    void startGrabbing()
    {
        run()->setChecked(true);
        EXPECT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 1; }));
    }
    // Frame passes until the current port's viewer has taken this many more images.
    bool takeFrames(uint32_t frames)
    {
        const ZelBrisko::tViewer& viewer = window->getViewers().front();
        uint32_t last = viewer.frameCounter, seen = 0;
        return runUntil([&] {
            if (viewer.frameCounter != last) {
                last = viewer.frameCounter;
                ++seen;
            }
            return seen >= frames || !window->isRecording();
        });
    }
    // Grabs, records this many frames and stops in the record dialog; the file's name.
    std::string recordFrames(uint32_t frames)
    {
        startGrabbing();
        EXPECT_TRUE(record()->isEnabled()) << record()->toolTip().toStdString();
        record()->click();
        EXPECT_TRUE(window->isRecording());
        EXPECT_TRUE(window->getRecordDialog()->isVisible());
        const std::string file = window->getAviWriter().getFileName();
        EXPECT_TRUE(takeFrames(frames));
        stopInDialog();
        return file;
    }
    void stopInDialog()
    {
        window->getRecordDialog()->findChild<QAbstractButton*>("mp_pushButton_stop_recording")->click();
        EXPECT_FALSE(window->isRecording());
        EXPECT_FALSE(window->getRecordDialog()->isVisible());
    }

    zeltest::TempDir data;
};

// ---- how frames reach the writer ----

// The maker's codec takes the camera's rows as they are and only loses a padded pitch; another codec
// is given the image itself when it already is the chosen input format at the 4-byte pitch (a
// vertically flipped view makes the rows bottom-up, as a DIB stores them), else a conversion. The
// line that says which is logged once per recording; the file holds every frame, right side up.
struct FeedCase
{
    const char* name;
    int codec;
    uint32_t width;
    uint32_t lineSize;
    bool flipV;
    const char* modeLine;
};

class ZelBriskoFeed : public ZelBriskoRecording, public ::testing::WithParamInterface<FeedCase>
{
};

TEST_P(ZelBriskoFeed, FramesReachTheWriterOnceEach)
{
    const FeedCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.codec, c.width, c.lineSize));
    if (c.flipV) {
        static_cast<KuPropertyInterface*>(window->getDevice()->getConverter(0))->setValue<PROPID_CONVERTER_FLIP_V_B>(true);
        ASSERT_TRUE(runUntil([&] { return window->getAviInputFormat().getModifier() == 0; }));
    }
    const zeltest::LogCapture log(KULOG_INFO);
    const uint32_t frames = 6;
    const std::string file = recordFrames(frames);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(countLines(lines, c.modeLine), 1);
    EXPECT_EQ(countLines(lines, "I using "), 1);
    EXPECT_EQ(countLines(lines, "I start recording avi \"" + file + "\""), 1);
    EXPECT_EQ(countLines(lines, "I stop recording avi"), 1);
    EXPECT_EQ(dmlhFrames(file), frames);
    const bool decodable = c.codec != kZelm;
    avitest::expectReadable(file, frames, decodable);
    if (!decodable || !avitest::haveFfmpeg())
        return;
    // Frame 0 as ffmpeg shows it, against the camera's pattern bytes of that image.
    const avitest::Bytes pixels = avitest::decodeWithFfmpeg(file, "pal8", data / "frame.raw");
    ASSERT_GE(pixels.size(), size_t(c.width) * 48);
    const auto sourceRow = [&](uint32_t y) { return c.flipV ? 47 - y : y; };
    // Byte 3 of the image carries its number.
    const uint32_t image = pixels[size_t(sourceRow(0) == 0 ? 0 : 47) * c.width + 3];
    int mismatches = 0;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            mismatches += pixels[size_t(y) * c.width + x] != sim::EthCameraServer::patternByte(image, sourceRow(y) * c.lineSize + x);
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ZelBriskoFeed,
    ::testing::Values(FeedCase{"ZelmRawRows", kZelm, 64, 64, false, "I using unprocessed source images"},
                      FeedCase{"ZelmUnalignedRowsUntouched", kZelm, 62, 62, false, "I using unprocessed source images"},
                      FeedCase{"ZelmPaddedPitchCopied", kZelm, 62, 64, false, "I using pitch-corrected source images"},
                      FeedCase{"DibBottomUpRows", kDib, 64, 64, true, "I using unprocessed source images"},
                      FeedCase{"DibUnalignedPitchConverted", kDib, 62, 62, true, "I using converted images, format="},
                      FeedCase{"DibTopDownRowsConverted", kDib, 64, 64, false, "I using converted images, format="}),
    [](const ::testing::TestParamInfo<FeedCase>& info) { return std::string(info.param.name); });

// Only the current port is recorded: the camera sends images of its first port (its second one is
// switched off on the camera, unknown to the program), the second one is current, so nothing
// reaches the writer, while frames the camera lost still count as dropped.
TEST_F(ZelBriskoRecording, OtherPortsAreNotRecordedButTheirLossesCount)
{
    std::vector<sim::EthCameraServer::Property> select;
    select.push_back({0x3090, T_ENUM, true, "PROPID_GRAB_SENSOR_PROPS_SELECT_E", "Sensor Property Selector",
                      words({0x30900002}), words({0x30900001}), words({0x30900001}), words({0x30900002}), {}});
    select.push_back({0x30900001, T_INT, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_1", "Port #1", words({1}), {}, {}, {}, {}});
    select.push_back({0x30900002, T_INT, false, "PROPID_GRAB_SENSOR_PROPS_SELECT_2", "Port #2", words({2}), {}, {}, {}, {}});
    ASSERT_NO_FATAL_FAILURE(open(kDib, 64, 64, 2, select, 3));
    ASSERT_EQ(window->getCurrentSensorIndex(), int(window->getViewers()[1].sensorIndex));
    std::vector<sim::EthCameraServer::Property> properties = server.getProperties();
    for (sim::EthCameraServer::Property& property : properties)
        if (property.id == PROPID_GRAB_SENSOR_ENABLE_2_B)
            property.value = {0};
    server.setProperties(properties);
    run()->setChecked(true);
    ASSERT_TRUE(record()->isEnabled()) << record()->toolTip().toStdString();
    record()->click();
    ASSERT_TRUE(window->isRecording());
    const std::string file = window->getAviWriter().getFileName();
    ASSERT_TRUE(takeFrames(12));
    EXPECT_GE(window->getRecordingDroppedFrames(), 3u);
    EXPECT_EQ(window->getRecordingDroppedFrames(), window->getViewers()[0].droppedFrames);
    stopInDialog();
    // The writer never got a frame: no file was begun.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
}

// ---- when recording may start ----

// The button's reasons in their order, each with its tool tip; the software-triggered mode refuses
// recording, the combined software-and-external one does not.
TEST_F(ZelBriskoRecording, RecordButtonNamesTheFirstReason)
{
    std::vector<sim::EthCameraServer::Property> extra;
    extra.push_back({0x3200, 1 /* bool */, true, "PROPID_PLUGIN_AUTO_EXPOSURE_B", "auto exposure", {0}, {0}, {0}, {1}, {}});
    ASSERT_NO_FATAL_FAILURE(open(kZelm, 64, 64, 1, extra));
    const auto tip = [&] { return record()->toolTip().toStdString(); };
    EXPECT_FALSE(record()->isEnabled());
    EXPECT_EQ(tip(), "record an avi");
    run()->setChecked(true);
    EXPECT_TRUE(record()->isEnabled());
    EXPECT_EQ(tip(), "record an avi");

    KgrbBase* grabber = window->getGrabber();
    struct ModeCase
    {
        uint32_t mode;
        bool enabled;
        const char* tip;
    };
    const ModeCase modes[] = {
        {PROPID_GRAB_MODE_TRIGGERED_SOFT, false, "record an avi\n(disabled, because soft-trigger mode selected)"},
        {PROPID_GRAB_MODE_TRIGGERED_SOFT_EXT, true, "record an avi"},
        {PROPID_GRAB_MODE_TRIGGERED_EXT, true, "record an avi"},
        {PROPID_GRAB_MODE_FREERUNNING, true, "record an avi"},
    };
    for (const ModeCase& m : modes) {
        SCOPED_TRACE(testing::Message() << std::hex << m.mode);
        grabber->setValue<PROPID_GRAB_MODE_E>(m.mode);
        ASSERT_TRUE(runUntil([&] { return record()->isEnabled() == m.enabled; }));
        EXPECT_EQ(tip(), m.tip);
    }

    // Auto exposure comes before the trigger mode.
    grabber->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_TRIGGERED_SOFT);
    window->getDevice()->setValue<PROPID_PLUGIN_AUTO_EXPOSURE_B>(true);
    ASSERT_TRUE(runUntil([&] { return tip().find("Auto Exposure") != std::string::npos; }));
    EXPECT_EQ(tip(), "record an avi\n(disabled, because Auto Exposure is on)");
    window->getDevice()->setValue<PROPID_PLUGIN_AUTO_EXPOSURE_B>(false);
    grabber->setValue<PROPID_GRAB_MODE_E>(PROPID_GRAB_MODE_FREERUNNING);
    ASSERT_TRUE(runUntil([&] { return record()->isEnabled(); }));

    // A codec that takes none of the formats.
    window->getPreferences().setValue<PROPID_AVI_CODEC_I>(int(kmmFourCC("NONE")));
    EXPECT_EQ(window->getAviInputFormat().getColorFormat(), 0u);
    EXPECT_FALSE(record()->isEnabled());
    EXPECT_EQ(tip(), "record an avi\n(disabled, because codec is incompatible with source format)");
    window->getPreferences().setValue<PROPID_AVI_CODEC_I>(kDib);
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(kDib));
    EXPECT_TRUE(record()->isEnabled());

    // Closing the device: no input format, the plain tip.
    window->closeDevice(false);
    EXPECT_EQ(window->getAviInputFormat().getColorFormat(), 0u);
    EXPECT_FALSE(record()->isEnabled());
    EXPECT_EQ(tip(), "record an avi");
}

// A compressor that fails while the formats are asked for: the maker's codec is chosen again, and
// the window goes on with it.
class ThrowingCompressor : public platform::VfwCompressor
{
public:
    void getInfo(platform::ICINFO& info) const override
    {
        describe(info, kmmFourCC("BRKN"), 0, "broken", "broken", "test");
    }
    platform::LRESULT getFormat(const platform::BITMAPINFO&, platform::BITMAPINFO*) override
    {
        throw std::runtime_error("compressor broke");
    }
    platform::LRESULT query(const platform::BITMAPINFO&, const platform::BITMAPINFO*) override { return -1; }
    platform::LRESULT getSize(const platform::BITMAPINFO&, const platform::BITMAPINFO&) override { return -1; }
    platform::LRESULT begin(const platform::BITMAPINFO&, const platform::BITMAPINFO&) override { return -1; }
    platform::LRESULT compress(const platform::ICCOMPRESS&) override { return -1; }
};

TEST_F(ZelBriskoRecording, AFailingFormatQueryFallsBackToTheMakersCodec)
{
    platform::ICInstall(platform::ICTYPE_VIDEO, kmmFourCC("BRKN"), [] { return std::make_unique<ThrowingCompressor>(); });
    struct Remove
    {
        ~Remove() { platform::ICRemove(platform::ICTYPE_VIDEO, kmmFourCC("BRKN")); }
    } remove;
    ASSERT_NO_FATAL_FAILURE(open(kDib));
    const zeltest::LogCapture log(KULOG_INFO);
    window->getPreferences().setValue<PROPID_AVI_CODEC_I>(int(kmmFourCC("BRKN")));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(countLines(lines, "E ZelBrisko::selectAviInputFormat filterSupportedFormats crashed, selecting ZELM codec"), 1);
    EXPECT_EQ(window->getPreferences().getValue<PROPID_AVI_CODEC_I>(), kZelm);
    EXPECT_EQ(window->getAviWriter().getCodec(), uint32_t(kZelm));
    EXPECT_EQ(window->getAviInputFormat().getColorFormat(), kip::GRAY_8_BYTE);
}

// Host ring sizes: a second of images while recording, a quarter second otherwise, within 40 MiB or
// 10 MiB, never below two images per port.
struct RingCase
{
    int defaultSize;
    uint64_t imageBytes;
    double fps;
    bool recording;
    uint32_t ports;
    int expected;
};

TEST(ZelBriskoRingBufferSize, Table)
{
    const RingCase cases[] = {
        {10, 1000000, 30.0, true, 1, 30},   // max(10, 30), 40 MiB hold 41
        {10, 1000000, 30.0, false, 1, 10},  // max(10, 8), 10 MiB hold 10
        {10, 1000000, 60.0, true, 1, 41},   // the budget
        {10, 4000000, 30.0, false, 1, 2},   // two images at least
        {10, 0, 100.0, false, 1, 25},       // no size known: no budget
        {2, 0, 0.0, false, 3, 6},           // two per port
        {10, 1000000, 29.4, true, 1, 29},   // rounded to the nearest
        {10, 1000000, 2.0, true, 1, 10},    // the default stays
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.imageBytes << " bytes " << c.fps << " fps recording " << c.recording);
        EXPECT_EQ(zelBriskoRingBufferSize(c.defaultSize, c.imageBytes, c.fps, c.recording, c.ports), c.expected);
    }
}

// ---- stopping ----

// The camera's button stops a recording by hiding the dialog; the ring returns to its idle size,
// and with it the budget the camera's spare images share with it; a record dialog closed by the
// user stops it too.
TEST_F(ZelBriskoRecording, TheCamerasButtonAndTheDialogStopTheRecording)
{
    ASSERT_NO_FATAL_FAILURE(open(kDib, 64, 64, 1, enumSetting(0x2190, "PROPID_BQT4RU_BUTTON_E", PROPID_BQT4RU_BUTTON_INACTIVE, 3)));
    KgrbBase* grabber = window->getGrabber();
    const int idle = grabber->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>();
    auto* ethGrabber = dynamic_cast<KgrbEthCamera*>(grabber);
    ASSERT_NE(ethGrabber, nullptr);
    const KethCameraImageIo& io = *ethGrabber->getCamera()->getImageIo();
    EXPECT_EQ(io.getHostBufferBudget(), khwHostBufferBudget(false));
    startGrabbing();
    // A long click starts a recording.
    server.sendPropertyAttrib(0x2190, T_ENUM, 0, A_VALUE, words({PROPID_BQT4RU_BUTTON_LONG_CLICK}));
    ASSERT_TRUE(runUntil([&] { return window->isRecording(); }));
    EXPECT_TRUE(window->getRecordDialog()->isVisible());
    // The recording's ring and the camera's spares share the recording's budget.
    EXPECT_EQ(io.getHostBufferBudget(), khwHostBufferBudget(true));
    const std::string first = window->getAviWriter().getFileName();
    ASSERT_TRUE(takeFrames(3));
    // A short click while recording stops it.
    server.sendPropertyAttrib(0x2190, T_ENUM, 0, A_VALUE, words({PROPID_BQT4RU_BUTTON_SHORT_CLICK}));
    ASSERT_TRUE(runUntil([&] { return !window->isRecording(); }));
    EXPECT_FALSE(window->getRecordDialog()->isVisible());
    EXPECT_EQ(grabber->getValue<PROPID_GRAB_HOST_RINGBUFFER_SIZE_I>(), idle);
    EXPECT_EQ(io.getHostBufferBudget(), khwHostBufferBudget(false));
    EXPECT_GE(dmlhFrames(first), 3u);

    // Closed by the window manager.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new name: the time has seconds
    record()->click();
    ASSERT_TRUE(window->isRecording());
    EXPECT_NE(window->getAviWriter().getFileName(), first);
    ASSERT_TRUE(takeFrames(2));
    window->getRecordDialog()->close();
    EXPECT_FALSE(window->isRecording());
    // Closing the device while recording stops it too.
    record()->click();
    ASSERT_TRUE(window->isRecording());
    window->closeDevice(false);
    EXPECT_FALSE(window->isRecording());
    EXPECT_FALSE(window->getRecordDialog()->isVisible());
}

// Asking for names: the shared file dialog proposes capture_..., ".avi" is added when the chosen
// name lacks it, and a name outside Latin-1 is the file written.
TEST_F(ZelBriskoRecording, TheFileDialogNamesTheRecording)
{
    ASSERT_NO_FATAL_FAILURE(open(kDib));
    window->getPreferences().setValue<PROPID_ASK_FILENAMES_B>(true);
    run()->setChecked(true);
    const QDir folder(QString::fromStdString(data.path()));
    struct NameCase
    {
        const char* chosen;
        const char* written;
    };
    const NameCase names[] = {{"plain", "plain.avi"}, {"upper.AVI", "upper.AVI"}, {"\u0437\u0430\u043f\u0438\u0441\u044c", "\u0437\u0430\u043f\u0438\u0441\u044c.avi"}};
    for (const NameCase& n : names) {
        SCOPED_TRACE(n.chosen);
        record()->click();
        QFileDialog* dialog = window->getFileDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(window->getFileDialogKind(), 2);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select AVI Filename"));
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("AVI files (*.avi)")});
        EXPECT_FALSE(window->isRecording());
        // Without a default suffix of its own the dialog leaves the name as typed.
        dialog->setDefaultSuffix(QString());
        dialog->selectFile(folder.absoluteFilePath(QString::fromUtf8(n.chosen)));
        static_cast<QDialog*>(dialog)->accept();
        ASSERT_TRUE(window->isRecording());
        EXPECT_EQ(window->getAviWriter().getFileName(),
                  QFile::encodeName(folder.absoluteFilePath(QString::fromUtf8(n.written))).toStdString());
        ASSERT_TRUE(takeFrames(2));
        stopInDialog();
        EXPECT_TRUE(QFileInfo::exists(folder.absoluteFilePath(QString::fromUtf8(n.written))));
    }
    // Stopping grabbing disables the button and hides a dialog that waits for a recording's name.
    record()->click();
    ASSERT_TRUE(window->getFileDialog()->isVisible());
    run()->setChecked(false);
    EXPECT_FALSE(window->getFileDialog()->isVisible());
    EXPECT_EQ(window->getFileDialogKind(), 0);
}

// A write that fails (the file-size limit of the process) stops the recording with the error box;
// the frames written before stay readable.
TEST_F(ZelBriskoRecording, AWriteFailureStopsWithTheErrorBoxAndLeavesAReadableFile)
{
    ASSERT_NO_FATAL_FAILURE(open(kDib));
    struct Limit
    {
        Limit()
        {
            getrlimit(RLIMIT_FSIZE, &saved);
            previous = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            limit.rlim_cur = 64 * 1024;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~Limit()
        {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previous);
        }
        rlimit saved{};
        void (*previous)(int) = nullptr;
    };
    const zeltest::LogCapture log(KULOG_INFO);
    apptest::BoxAnswer answer;
    std::string file;
    {
        const Limit limit;
        run()->setChecked(true);
        record()->click();
        ASSERT_TRUE(window->isRecording());
        file = window->getAviWriter().getFileName();
        // 3 KiB frames: the limit is reached after some twenty.
        ASSERT_TRUE(runUntil([&] { return !window->isRecording(); }));
        ASSERT_TRUE(runUntil([&] { return answer.count() >= 1; }));
    }
    // Stopping closes the file first: that box, then the one of the failed frame.
    EXPECT_EQ(answer.count(), 2);
    EXPECT_EQ(countLines(log.lines(), "E Creation of avi failed: write to file stream failed"), 1);
    EXPECT_EQ(answer.title(), QStringLiteral("Error"));
    EXPECT_TRUE(answer.text().startsWith(QStringLiteral("Error while writing avi:\n"))) << answer.text().toStdString();
    EXPECT_TRUE(answer.text().endsWith(QStringLiteral("\n\nReview preferences!")));
    EXPECT_EQ(countLines(log.lines(), "E Error while writing avi: "), 1);
    EXPECT_FALSE(window->getRecordDialog()->isVisible());
    EXPECT_EQ(window->getDevice() != nullptr, true);
    if (!avitest::haveFfmpeg())
        return;
    int status = 0;
    const std::string probe = avitest::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 " + avitest::shellQuoted(file), status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_GE(std::atoi(probe.c_str()), 1) << probe;
    EXPECT_EQ(uint32_t(std::atoi(probe.c_str())), dmlhFrames(file)) << probe;
}

// A data folder that cannot hold the file (a file stands in its way): the recording starts, its
// first frame fails with the write box, and the window goes on with the device open.
TEST_F(ZelBriskoRecording, AnUnwritableFolderShowsTheWriteBox)
{
    ASSERT_NO_FATAL_FAILURE(open(kDib));
    const std::string blocker = data / "file";
    std::ofstream(blocker) << "not a folder";
    window->getPreferences().setValue<PROPID_DEFAULT_DATA_PATH_S>(blocker + "/sub");
    const zeltest::LogCapture log(KULOG_INFO);
    apptest::BoxAnswer answer;
    startGrabbing();
    record()->click();
    ASSERT_TRUE(runUntil([&] { return answer.count() >= 1; }));
    EXPECT_FALSE(window->isRecording());
    EXPECT_TRUE(answer.text().startsWith(QStringLiteral("Error while writing avi:\n"))) << answer.text().toStdString();
    // The message names the file and the system's reason.
    EXPECT_TRUE(answer.text().contains(QString::fromStdString("Cannot create file \"" + blocker + "/sub/")) &&
                answer.text().contains(QStringLiteral("Not a directory")))
        << answer.text().toStdString();
    EXPECT_EQ(countLines(log.lines(), "E Error while writing avi: "), 1);
    EXPECT_NE(window->getDevice(), nullptr);
    // The next recording into a good folder works.
    window->getPreferences().setValue<PROPID_DEFAULT_DATA_PATH_S>(data.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    record()->click();
    ASSERT_TRUE(window->isRecording());
    const std::string file = window->getAviWriter().getFileName();
    ASSERT_TRUE(takeFrames(3));
    stopInDialog();
    EXPECT_EQ(dmlhFrames(file), 3u);
}

} // namespace
