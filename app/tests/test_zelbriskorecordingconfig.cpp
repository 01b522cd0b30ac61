// A 'zelm' recording carries the camera's configuration, as a stored configuration of the device
// holds it, in its stream format: for each simulated camera kind (the Ethernet camera, the FX2
// camera, the FPGA camera).
#include "app/kqtrecorddialog.h"
#include "app/tests/zelbriskodevicefixture.h"
#include "avi/tests/aviwritertest.h"
#include "sim/simusbbus.h"

#include <QAbstractButton>

namespace {

using apptest::DeviceFixture;

struct Kind
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
};

class ZelBriskoRecordingConfig : public DeviceFixture, public ::testing::WithParamInterface<Kind>
{
protected:
    void TearDown() override
    {
        window.reset();
        bus.reset();
        DeviceFixture::TearDown();
    }
    // The key of a camera of the kind, plugged or started.
    KhwDeviceKey plug(uint16_t product)
    {
        if (!product) {
            startServer();
            return apptest::serverKey(server);
        }
        bus = std::make_unique<sim::SimUsbBus>();
        sim::SimUsbBus::writeDesignFiles(KgrbDevice::getFpgaProgramFolder(1), {product});
        return bus->keyOf(bus->plugProduct(product));
    }
    QAbstractButton* button(const char* name) { return child<QAbstractButton>(name); }
    // The window recording with the maker's codec into the data folder, without asking for names.
    void makeRecordingWindow()
    {
        makeWindow(0, [&](ZelBriskoPrefsProperties& prefs) {
            prefs.aviCodec.setValue(ZelBriskoPrefsProperties::CODEC_ZELM);
            prefs.defaultDataPath.setValue(data.path());
            prefs.askFilenames.setValue(false);
        });
    }

    std::unique_ptr<sim::SimUsbBus> bus;
    zeltest::TempDir data;
};

TEST_P(ZelBriskoRecordingConfig, TheStreamFormatHoldsTheDevicesConfiguration)
{
    const KhwDeviceKey key = plug(GetParam().product);
    ASSERT_NE(key.getKeyData(), nullptr);
    makeRecordingWindow();
    // no question or error box may stop the window unanswered
    const apptest::BoxAnswer answer;
    window->openDevice(key);
    ASSERT_NE(window->getDevice(), nullptr);
    button("mp_pushButton_run")->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= 1; }, 60000));
    ASSERT_TRUE(button("mp_pushButton_recordavi")->isEnabled()) << button("mp_pushButton_recordavi")->toolTip().toStdString();
    button("mp_pushButton_recordavi")->click();
    ASSERT_TRUE(window->isRecording());
    const KuDataBuffer<unsigned char> configuration =
        window->getDevice()->getConfiguration(false, window->getCurrentSensorIndex());
    const std::string file = window->getAviWriter().getFileName();
    const uint32_t start = window->getViewers().front().frameCounter;
    ASSERT_TRUE(runUntil([&] { return window->getViewers().front().frameCounter >= start + 2; }, 60000));
    window->getRecordDialog()->findChild<QAbstractButton*>("mp_pushButton_stop_recording")->click();
    ASSERT_FALSE(window->isRecording());
    EXPECT_EQ(answer.count(), 0) << answer.text().toStdString();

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

} // namespace
