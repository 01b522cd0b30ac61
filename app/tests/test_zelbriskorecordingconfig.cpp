// A 'zelm' recording carries the camera's configuration, as a stored configuration of the device
// holds it, in its stream format: for each simulated camera kind (the Ethernet camera, the FX2
// camera, the FPGA camera).
#include "app/kqtrecorddialog.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "avi/tests/aviwritertest.h"
#include "platform/vfw/vfw.h"
#include "sim/simusbbus.h"

#include <QAbstractButton>

#include <algorithm>
#include <functional>
#include <set>

namespace {

using apptest::DeviceFixture;

struct Kind
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
};

class ZelBriskoRecordingConfig : public apptest::UsbDeviceFixture, public ::testing::WithParamInterface<Kind>
{
protected:
    // The key of a camera of the kind, plugged or started.
    KhwDeviceKey plug(uint16_t product)
    {
        if (!product) {
            startServer();
            return apptest::serverKey(server);
        }
        return plugUsb(product);
    }
    QAbstractButton* button(const char* name) { return child<QAbstractButton>(name); }
    // Opens the camera in a window recording with the codec into the data folder, grabs, records
    // `frames` more images and stops; whileRecording runs once the recording runs. The file's name,
    // empty after a failure.
    std::string record(const KhwDeviceKey& key, int codec, uint32_t frames,
                       const std::function<void()>& whileRecording = {})
    {
        makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
            prefs.aviCodec.setValue(codec);
            prefs.defaultDataPath.setValue(data.path());
            prefs.askFilenames.setValue(false);
        });
        // no question or error box may stop the window unanswered
        const apptest::BoxAnswer answer;
        window->openDevice(key);
        EXPECT_NE(window->getDevice(), nullptr);
        if (!window->getDevice())
            return std::string();
        button("mp_pushButton_run")->setChecked(true);
        const auto shown = [this] { return window->getViewers().front().frameCounter; };
        EXPECT_TRUE(runUntil([&] { return shown() >= 1; }, 60000));
        QAbstractButton* recordButton = button("mp_pushButton_recordavi");
        EXPECT_TRUE(recordButton->isEnabled()) << recordButton->toolTip().toStdString();
        recordButton->click();
        EXPECT_TRUE(window->isRecording());
        if (!window->isRecording())
            return std::string();
        if (whileRecording)
            whileRecording();
        const std::string file = window->getAviWriter().getFileName();
        const uint32_t start = shown();
        EXPECT_TRUE(runUntil([&] { return shown() >= start + frames; }, 60000));
        window->getRecordDialog()->findChild<QAbstractButton*>("mp_pushButton_stop_recording")->click();
        EXPECT_FALSE(window->isRecording());
        EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();
        return file;
    }
    // The window recording with the maker's codec into the data folder, without asking for names.
    void makeRecordingWindow()
    {
        makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
            prefs.aviCodec.setValue(ZelBriskoPrefsProperties::CODEC_ZELM);
            prefs.defaultDataPath.setValue(data.path());
            prefs.askFilenames.setValue(false);
        });
    }

    zeltest::TempDir data;
};

TEST_P(ZelBriskoRecordingConfig, TheStreamFormatHoldsTheDevicesConfiguration)
{
    const KhwDeviceKey key = plug(GetParam().product);
    ASSERT_NE(key.getKeyData(), nullptr);
    KuDataBuffer<unsigned char> configuration;
    const std::string file = record(key, ZelBriskoPrefsProperties::CODEC_ZELM, 2, [&] {
        configuration = window->getDevice()->getConfiguration(false, window->getCurrentSensorIndex());
    });
    ASSERT_FALSE(file.empty());

    ASSERT_GT(configuration.getLength(), 0u);
    const avitest::Bytes f = avitest::readFile(file);
    const auto top = avitest::walk(f, 0, f.size());
    const avitest::Chunk& strf = top.at(0).child("LIST", "hdrl").child("LIST", "strl").child("strf");
    const uint32_t length = configuration.getLength();
    EXPECT_EQ(avitest::u32(f, strf.content()), 40 + 12 + length) << "biSize";
    EXPECT_EQ(strf.size, 40 + 12 + length + 1024);
    EXPECT_EQ(avitest::u32(f, strf.content() + 48) & 0xFFFFFF, length);
    const avitest::Bytes stored(f.begin() + long(strf.content() + 52), f.begin() + long(strf.content() + 52 + length));
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), configuration.getConstPtr())) << "the configuration's bytes";
}

// The four-port board as the program plugs it: the recording of the current port holds every frame
// of that port that its viewer counted while it ran, or counts the ones it left out as dropped.
TEST_F(ZelBriskoRecordingConfig, AFourPortRecordingHoldsEveryFrameOfItsPort)
{
    const KhwDeviceKey key = plug(0xFC00);
    ASSERT_NE(key.getKeyData(), nullptr);
    makeRecordingWindow();
    const apptest::BoxAnswer answer;
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    ASSERT_EQ(window->getViewers().size(), 4u);
    button("mp_pushButton_run")->setChecked(true);
    const auto current = [this]() -> const ZelBrisko::tViewer& {
        for (const ZelBrisko::tViewer& v : window->getViewers())
            if (int(v.sensorIndex) == window->getCurrentSensorIndex())
                return v;
        return window->getViewers().front();
    };
    ASSERT_TRUE(runUntil([&] { return current().frameCounter >= 3; }, 60000));
    ASSERT_TRUE(button("mp_pushButton_recordavi")->isEnabled()) << button("mp_pushButton_recordavi")->toolTip().toStdString();
    button("mp_pushButton_recordavi")->click();
    ASSERT_TRUE(window->isRecording());
    const std::string file = window->getAviWriter().getFileName();
    const uint32_t first = current().frameCounter;
    ASSERT_TRUE(runUntil([&] { return current().frameCounter >= first + 40; }, 120000));
    const uint32_t last = current().frameCounter;
    const uint32_t dropped = window->getRecordingDroppedFrames();
    window->getRecordDialog()->findChild<QAbstractButton*>("mp_pushButton_stop_recording")->click();
    ASSERT_FALSE(window->isRecording());
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();

    // The frames the viewer counted from the one shown at the start to the last one shown.
    const uint32_t counted = last - first;
    uint32_t frames = 0;
    const avitest::Bytes f = avitest::readFile(file);
    for (size_t at = 0; at + 12 <= f.size(); ++at)
        if (avitest::fourcc(f, at) == "dmlh") {
            frames = avitest::u32(f, at + 8);
            break;
        }
    EXPECT_GE(frames + dropped, counted) << frames << " frames in the file, " << dropped << " counted as dropped";
    EXPECT_LE(frames, counted + 2) << frames << " frames in the file";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZelBriskoRecordingConfig,
                         ::testing::Values(Kind{"eth", 0}, Kind{"fx2", 0x0B12}, Kind{"fpga", 0xFC12}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// 'DIB ' of the grey FX2 camera: its frames are 8-bit grey with the grey palette (one byte a pixel,
// a quarter of a 32-bit file) and hold the camera's pixels right side up.
class ZelBriskoDibDepth : public ZelBriskoRecordingConfig
{
};

TEST_F(ZelBriskoDibDepth, AGreyCameraRecordsOneBytePerPixel)
{
    bus = std::make_unique<sim::SimUsbBus>();
    // the byte pattern: pixels a test can predict
    const KhwDeviceKey key = bus->keyOf(bus->plugProduct(0x0B12, false));
    ASSERT_NE(key.getKeyData(), nullptr);
    KipImageFormat input;
    const std::string file = record(key, int(platform::mmioFOURCC('D', 'I', 'B', ' ')), 3,
                                    [&] { input = window->getAviInputFormat(); });
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(input.getColorFormat(), uint32_t(kip::GRAY_8_BYTE)) << input.toString();

    const avitest::Bytes f = avitest::readFile(file);
    const auto top = avitest::walk(f, 0, f.size());
    const avitest::Chunk& strf = top.at(0).child("LIST", "hdrl").child("LIST", "strl").child("strf");
    const uint32_t width = avitest::u32(f, strf.content() + 4);
    const uint32_t height = avitest::u32(f, strf.content() + 8);
    const uint32_t bits = f[strf.content() + 14] | f[strf.content() + 15] << 8;
    EXPECT_EQ(bits, 8u);
    ASSERT_EQ(strf.size, 40u + 1024u) << "the header and its 256 palette entries";
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(avitest::u32(f, strf.content() + 40 + 4 * i), i * 0x010101u) << "palette entry " << i;
    const avitest::Chunk& frame = top.at(0).child("LIST", "movi").children.at(0);
    EXPECT_EQ(frame.size, (width + 3) / 4 * 4 * height) << "one byte a pixel";
    EXPECT_LT(f.size(), size_t(width) * height * 2 * 6) << "a file of 8-bit frames";
    if (!avitest::haveFfmpeg())
        return;
    // As ffmpeg reads it: the camera's rows through its table, top row first: the byte pattern
    // rises along each row, and each row goes on where the one above it ended (upside down, a row
    // would end where the one below it begins).
    const avitest::Bytes pixels = avitest::decodeWithFfmpeg(file, "gray", data / "frame.raw");
    ASSERT_GE(pixels.size(), size_t(width) * height);
    const auto at = [&](uint32_t x, uint32_t y) { return int(pixels[size_t(y) * width + x]); };
    const auto step = [](int from, int to) { return std::min((to - from) & 0xFF, (from - to) & 0xFF); };
    uint32_t downward = 0;
    for (uint32_t y = 0; y + 1 < height; ++y)
        downward += step(at(width - 1, y), at(0, y + 1)) < step(at(width - 1, y + 1), at(0, y));
    EXPECT_GT(downward, (height - 1) * 9 / 10) << "rows that go on from the row above";
    EXPECT_GT(std::set<uint8_t>(pixels.begin(), pixels.begin() + std::ptrdiff_t(width) * height).size(), 100u)
        << "the pattern's values, not a flat picture";
}

} // namespace
