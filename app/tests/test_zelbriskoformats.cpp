// The image-format combo box: rows and selection follow the grabber's list and current format, a
// chosen row selects its format, formats the converter cannot use are disabled and an unusable
// current format falls back to format 0.
#include "app/tests/zelbriskodevicefixture.h"
#include "foundation/log/tests/logcapture.h"

#include <QAbstractItemModel>

#include <algorithm>

namespace {

using apptest::DeviceFixture;
using Format = sim::EthCameraServer::SourceFormat;

Format bayer(uint32_t w, uint32_t h, const std::string& text)
{
    return {kip::BAYER_RGGB_8_BYTE, 0, w, h, text, w, w * h};
}

class ZelBriskoFormats : public DeviceFixture
{
protected:
    void open(sim::EthCameraServer::GrabberModel model = grbtest::EthGrabFixture::defaultModel())
    {
        startServer(1, model);
        makeWindow();
        window->openDevice(apptest::serverKey(server));
        ASSERT_NE(window->getDevice(), nullptr);
        combo = child<QComboBox>("mp_ComboBox_image_format");
        ASSERT_NE(combo, nullptr);
    }
    bool rowEnabled(int row) const
    {
        const QAbstractItemModel* model = combo->model();
        return model->flags(model->index(row, 0)).testFlag(Qt::ItemIsEnabled);
    }
    int grabberFormat() const { return window->getGrabber()->getFormatIndex(0); }

    QComboBox* combo = nullptr;
};

TEST_F(ZelBriskoFormats, RowsAndSelectionFollowTheGrabber)
{
    open();
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Small"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("Tiny"));
    EXPECT_TRUE(rowEnabled(0));
    EXPECT_TRUE(rowEnabled(1));
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(window->getFormatRows(), (std::map<int, int>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_TRUE(child<QPushButton>("mp_pushButton_format_info")->isEnabled());

    // The user chooses "Tiny": the grabber switches, and the combo shows it.
    combo->setCurrentIndex(1);
    emit combo->activated(1);
    ASSERT_TRUE(runUntil([&] { return grabberFormat() == 1; }));
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Tiny"));

    // The camera switches by itself: the combo follows the format-changed notification.
    server.selectFormat(0);
    ASSERT_TRUE(runUntil([&] { return grabberFormat() == 0 && combo->currentIndex() == 0; }));

    // Closing empties the list: only the disabled "<no formats>" row is left.
    window->closeDevice(false);
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("<no formats>"));
    EXPECT_FALSE(rowEnabled(0));
    EXPECT_TRUE(window->getFormatRows().empty());
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_FALSE(child<QPushButton>("mp_pushButton_format_info")->isEnabled());
}

// A current format the converter cannot use (a Bayer image no larger than the demosaicing border,
// a format without pixels) is listed disabled and the grabber falls back to format 0 with a log line.
struct FallbackCase
{
    const char* name;
    std::vector<Format> formats;
    uint32_t current;
    std::vector<bool> enabled;
    bool reset;
    bool hq = false; // high-quality Bayer interpolation: a 4 x 4 border
};

class ZelBriskoFormatFallback : public ZelBriskoFormats, public ::testing::WithParamInterface<FallbackCase>
{
};

TEST_P(ZelBriskoFormatFallback, UnusableCurrentFormatFallsBackToFormatZero)
{
    const FallbackCase& c = GetParam();
    const zeltest::LogCapture log(KULOG_INFO);
    auto model = grbtest::EthGrabFixture::defaultModel();
    model.formats = c.formats;
    open(model);
    ASSERT_EQ(combo->count(), int(c.formats.size()));
    if (c.hq)
        static_cast<KuPropertyInterface*>(window->getDevice()->getConverter(0))->setValue<PROPID_CONVERTER_BAYER_HQ_B>(true);
    // The camera changes its format by itself.
    server.selectFormat(c.current);
    const auto logged = [&log] {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line == "I rebuildImageFormatComboBox: resetting unsupported source format to format #0";
        });
    };
    // The combo follows, or the grabber falls back to format 0.
    if (c.reset) {
        ASSERT_TRUE(runUntil(logged));
        ASSERT_TRUE(runUntil([&] { return grabberFormat() == 0 && combo->currentIndex() == 0; }));
    } else {
        ASSERT_TRUE(runUntil([&] { return grabberFormat() == int(c.current) && combo->currentIndex() == int(c.current); }));
        EXPECT_FALSE(logged());
    }
    for (size_t row = 0; row < c.enabled.size(); ++row)
        EXPECT_EQ(rowEnabled(int(row)), c.enabled[row]) << "row " << row;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ZelBriskoFormatFallback,
    ::testing::Values(
        FallbackCase{"Bayer2x2", {grbtest::mono8(64, 48, "Small"), bayer(2, 2, "Speck")}, 1, {true, false}, true},
        FallbackCase{"EmptyMono", {grbtest::mono8(64, 48, "Small"), grbtest::mono8(0, 16, "Empty")}, 1, {true, false}, true},
        FallbackCase{"Bayer3x3KeepsAPixel", {grbtest::mono8(64, 48, "Small"), bayer(3, 3, "Dot")}, 1, {true, true}, false},
        FallbackCase{"Bayer3x3WithHqBorder", {grbtest::mono8(64, 48, "Small"), bayer(3, 3, "Dot")}, 1, {true, false}, true, true},
        FallbackCase{"Bayer5x5WithHqBorder", {grbtest::mono8(64, 48, "Small"), bayer(5, 5, "Dot")}, 1, {true, true}, false, true},
        FallbackCase{"Bayer64x48", {bayer(64, 48, "Colour"), grbtest::mono8(32, 16, "Tiny")}, 0, {true, true}, false}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

} // namespace
