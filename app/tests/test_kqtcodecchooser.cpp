// The Qt chooser of the video compressors: what it lists and preselects, what a choice returns, and
// the parent it takes.

#include "app/kqtcodecchooser.h"
#include "app/tests/modaldriver.h"
#include "gui/tests/guitestsupport.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::mmioFOURCC;

// Four-character codes of two compressors. The same values are the handlers of the request's
// choices and the item data of the chooser's combo box, which the installation test looks up with
// findData.
const platform::DWORD kMJPG = mmioFOURCC('M', 'J', 'P', 'G');
const platform::DWORD kFFV1 = mmioFOURCC('F', 'F', 'V', '1');

// Each test gets a fresh fixture, so the guard is on only for that test. Its destructor turns
// quit-on-last-window back on and resets the application's state.
class CodecChooserTest : public ::testing::Test
{
protected:
    // A closing chooser must not end the application's event loops.
    apptest::DialogsAlone dialogsAlone;

    // Three choices in this order, so rows 0, 1 and 2 are full frames, MJPG and FFV1. The cases
    // below expect the quality slider enabled only on MJPG, the one entry whose last field is
    // true.
    static platform::CompressorChooserRequest request(platform::DWORD preselected, platform::LONG quality)
    {
        platform::CompressorChooserRequest r;
        r.title = "Select Codec";
        r.choices = {{platform::kFullFramesHandler, "Full Frames", platform::kFullFramesText, false},
                     {kMJPG, "MJPG", "Motion JPEG", true},
                     {kFFV1, "FFV1", "FFV1 lossless", false}};
        r.fccHandler = preselected;
        r.quality = quality;
        return r;
    }
};

TEST_F(CodecChooserTest, ListsTheChoicesAndPreselectsTheRequestedOne)
{
    struct Case
    {
        const char* name;
        platform::DWORD preselected;
        platform::LONG quality;
        int row;
        bool sliderEnabled;
        int slider;
    };
    // The slider shows the quality divided by 100 (4200 gives 42, 9000 gives 90), and the
    // compressor's default quality shows as 75. A handler that is not among the choices falls back
    // to row 0.
    const std::vector<Case> cases = {
        {"quality compressor", kMJPG, 4200, 1, true, 42},
        {"quality left to the compressor", kMJPG, platform::ICQUALITY_DEFAULT, 1, true, 75},
        {"no quality", kFFV1, 4200, 2, false, 42},
        {"nothing preselected", 0, platform::ICQUALITY_DEFAULT, 0, false, 75},
        {"unknown handler", mmioFOURCC('X', 'X', 'X', 'X'), 9000, 0, false, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KqtCodecChooser dialog(request(c.preselected, c.quality));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select Codec"));
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"));
        auto* slider = dialog.findChild<QSlider*>(QStringLiteral("mp_slider_quality"));
        ASSERT_TRUE(combo && slider);
        ASSERT_EQ(combo->count(), 3);
        EXPECT_EQ(combo->itemText(0), QStringLiteral("Full Frames (Uncompressed)"));
        EXPECT_EQ(combo->currentIndex(), c.row);
        EXPECT_EQ(slider->isEnabled(), c.sliderEnabled);
        EXPECT_EQ(slider->value(), c.slider);
    }
}

TEST_F(CodecChooserTest, AChoiceSetsHandlerAndQualityOfTheRequest)
{
    struct Case
    {
        const char* name;
        int row;
        int slider; // -1: not moved
        bool confirm;
        bool chosen;
        platform::DWORD handler;
        platform::LONG quality;
    };
    // A confirmed slider value comes back times 100 (55 gives 5500). An untouched slider leaves
    // the request's 3000 as it was. A cancel leaves handler and quality unchanged, though row and
    // slider were moved.
    const std::vector<Case> cases = {
        {"quality moved", 1, 55, true, true, kMJPG, 5500},
        {"quality untouched", 1, -1, true, true, kMJPG, 3000},
        {"full frames", 0, -1, true, true, platform::kFullFramesHandler, 3000},
        {"cancelled", 2, 10, false, false, kMJPG, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CompressorChooserRequest r = request(kMJPG, 3000);
        // The action is queued before present() enters the dialog's own event loop, and it copies
        // the case because it runs later. It must press a button, or present() would not return.
        apptest::whenModal([c](QWidget* dialog) {
            dialog->findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"))->setCurrentIndex(c.row);
            if (c.slider >= 0)
                dialog->findChild<QSlider*>(QStringLiteral("mp_slider_quality"))->setValue(c.slider);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            buttons->button(c.confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        EXPECT_EQ(KqtCodecChooser::present(r), c.chosen);
        EXPECT_EQ(r.fccHandler, c.handler);
        EXPECT_EQ(r.quality, c.quality);
    }
}

// The caller's parent is only a number to the compressor layer: it becomes the parent only when it
// is one of this application's widgets.
TEST_F(CodecChooserTest, TakesOnlyAKnownWidgetAsParent)
{
    QWidget window;
    int notAWidget = 0;
    struct Case
    {
        void* parent;
        QWidget* expected;
    };
    // A real widget, the address of something that is not a widget, and null: only the first
    // becomes the dialog's parent.
    for (const Case& c : {Case{&window, &window}, Case{&notAWidget, nullptr}, Case{nullptr, nullptr}}) {
        platform::CompressorChooserRequest r = request(kMJPG, 3000);
        r.parent = c.parent;
        // Starts at a value that no case expects, so a dialog that never came up fails the
        // comparison instead of passing by chance.
        QWidget* seen = reinterpret_cast<QWidget*>(1);
        apptest::whenModal([&seen](QWidget* dialog) {
            seen = dialog->parentWidget();
            static_cast<QDialog*>(dialog)->reject();
        });
        EXPECT_FALSE(KqtCodecChooser::present(r));
        EXPECT_EQ(seen, c.expected);
    }
}

// Installed, the chooser is the one the compressor layer asks; afterwards the previous one is back.
TEST_F(CodecChooserTest, TheInstallationAnswersTheCompressorChooser)
{
    bool previousAsked = false;
    // The presenter in place before the installation: it records that it was asked and declines.
    platform::setCompressorChooserPresenter([&](platform::CompressorChooserRequest&) {
        previousAsked = true;
        return false;
    });
    {
        KqtCodecChooser::Installation installation;
        apptest::whenModal([](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select Codec"));
            dialog->findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"))
                ->setCurrentIndex(
                    dialog->findChild<QComboBox*>(QStringLiteral("mp_comboBox_compressor"))->findData(uint(kFFV1)));
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        platform::COMPVARS cv;
        cv.dwFlags = platform::ICMF_COMPVARS_VALID;
        cv.fccHandler = kMJPG;
        // With the installation alive, the dialog answers the compressor layer's call. The action
        // picks FFV1 by its item data and confirms, so the call returns 1 and fills the handler
        // and the compressor handle, which ICCompressorFree releases.
        ASSERT_EQ(platform::ICCompressorChoose(nullptr, platform::ICMF_CHOOSE_ALLCOMPRESSORS, nullptr, nullptr, &cv,
                                               "Select Codec"),
                  1);
        EXPECT_EQ(cv.fccHandler, kFFV1);
        EXPECT_NE(cv.hic, 0u);
        platform::ICCompressorFree(&cv);
        EXPECT_FALSE(previousAsked);
    }
    platform::COMPVARS cv;
    // Once the installation is gone the earlier presenter answers again, and its false makes the
    // call return 0.
    EXPECT_EQ(platform::ICCompressorChoose(nullptr, 0, nullptr, nullptr, &cv, "Select Codec"), 0);
    EXPECT_TRUE(previousAsked);
    // Clears the presenter, whose lambda refers to a local of this test, before that local goes.
    platform::setCompressorChooserPresenter(nullptr);
}

} // namespace
