// One picture of each panel and dialog, bound to a typical device and shown at its form's size.
// Under an X server (gui/tests/screenshots.sh runs this under Xvfb with the xcb platform) the
// picture is what the server shows in the window; elsewhere it is the widget's own rendering. With
// ZEL_SCREENSHOT_DIR set, each picture is kept there as <name>.png and read back.

#include "gui/kqthwcamsensor.h"
#include "gui/kqthwcamsensorhidy.h"
#include "gui/kqthwokar.h"
#include "gui/kqtipdpmconfigdialog.h"
#include "gui/tests/panelfixture.h"

#include "foundation/properties/kupropids.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

class PanelScreenshotTest : public guitest::PanelTest
{
protected:
    // Shows the widget as a window, takes its picture, checks the size and keeps it when asked to.
    void shoot(QWidget& widget, const char* name, QSize expected)
    {
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget)) << name;
        QCoreApplication::processEvents();
        QImage picture;
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            picture = widget.screen()->grabWindow(widget.winId()).toImage();
        else
            picture = widget.grab().toImage();
        EXPECT_EQ(widget.size(), expected) << name;
        EXPECT_EQ(picture.size(), expected) << name;
        // Not one flat colour: the widgets were drawn.
        const QRgb first = picture.pixel(0, 0);
        bool drawn = false;
        for (int y = 0; y < picture.height() && !drawn; ++y) {
            for (int x = 0; x < picture.width() && !drawn; ++x)
                drawn = picture.pixel(x, y) != first;
        }
        EXPECT_TRUE(drawn) << name;

        if (const char* folder = std::getenv("ZEL_SCREENSHOT_DIR"); folder && *folder) {
            ASSERT_TRUE(QDir().mkpath(QString::fromLocal8Bit(folder)));
            const QString file = QDir(QString::fromLocal8Bit(folder)).filePath(QString::fromLatin1(name) + ".png");
            ASSERT_TRUE(picture.save(file, "PNG")) << file.toStdString();
            EXPECT_EQ(QImage(file).size(), expected) << file.toStdString();
        }
        widget.hide();
    }
};

TEST_F(PanelScreenshotTest, DpmDialog)
{
    addStandard({PROPID_IMAGEPROC_DPM_B, PROPID_IMAGEPROC_DPM_STATUS_E, PROPID_IMAGEPROC_DPM_PIXEL_COUNT_I,
                 PROPID_IMAGEPROC_DPM_PIXEL_COUNT_MAX_I, PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MIN_F,
                 PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_MAX_F, PROPID_IMAGEPROC_DPM_DEFECT_THRESHOLD_RESULT_F,
                 PROPID_IMAGEPROC_DPM_REFERENCE_IMAGES_COUNT_I, PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I,
                 PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_BRIGHT_I,
                 PROPID_IMAGEPROC_DPM_FIX_MODE_E});
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_DARK_I, KuVariant(100));
    publish(PROPID_IMAGEPROC_DPM_REFERENCE_PROGRESS_GRAY_I, KuVariant(60));
    KqtipDpmConfigDialog dialog;
    dialog.setProvider(&provider, &recordingLock);
    shoot(dialog, "dpm-configuration", QSize(262, 197));
}

TEST_F(PanelScreenshotTest, SensorPanel)
{
    addStandard({PROPID_CAM_GAIN_RED_I, PROPID_CAM_GAIN_GREEN_I, PROPID_CAM_GAIN_BLUE_I, PROPID_CAM_ANTI_BLOOMING_B,
                 PROPID_CAM_ANTI_BLOOMING_VOLTAGE_F, PROPID_CAM_VREF1_ADJUST_I, PROPID_CAM_RESET_LEVEL_ADJ_I});
    addPlugin(PROPID_PLUGIN_AUTO_WHITE_BALANCE_GAINS_B);
    addPlugin(PROPID_PLUGIN_AUTO_RESET_LEVEL_B);
    KqthwCamSensor panel;
    ASSERT_TRUE(panel.setPropertyInterface(&provider, &recordingLock, &plugin));
    shoot(panel, "sensor", QSize(173, 242));
}

TEST_F(PanelScreenshotTest, HighDynamicPanel)
{
    addStandard({PROPID_CAM_EXPOSURE_TIME_F, PROPID_CAM_HIGH_DYNAMIC_MODE_B, PROPID_CAM_HIDYN_KNEE_COUNT_I,
                 PROPID_CAM_HIDYN_AUTO_RATIO1_I, PROPID_CAM_HIDYN_AUTO_RATIO2_I, PROPID_CAM_HIDYN_AUTO_RATIO3_I,
                 PROPID_CAM_HIDYN_AUTO_RATIO4_I, PROPID_CAM_HIDYN_EXPOSURE_KNEE1_F, PROPID_CAM_HIDYN_EXPOSURE_KNEE2_F,
                 PROPID_CAM_HIDYN_STEP_VOLTAGE1_F, PROPID_CAM_HIDYN_STEP_VOLTAGE2_F, PROPID_CAM_HIDYN_STEP_VOLTAGE3_F,
                 PROPID_CAM_HIDYN_STEP_VOLTAGE4_F});
    KqthwCamSensorHiDy panel;
    panel.setPropertyInterface(&provider, &recordingLock);
    QMetaObject::invokeMethod(&panel, "slotTimer");
    shoot(panel, "high-dynamic", QSize(240, 148));
}

TEST_F(PanelScreenshotTest, VideoInputPanel)
{
    addStandard({PROPID_CAM_SIGNAL_SOURCE_E, PROPID_CAM_VIDEO_STANDARD_E, PROPID_CAM_BRIGHTNESS_I,
                 PROPID_CAM_CONTRAST_I, PROPID_CAM_SATURATION_I, PROPID_CAM_HUE_I});
    KqthwOkar panel;
    panel.setPropertyInterface(&provider, &recordingLock);
    shoot(panel, "okar-config", QSize(195, 112));
}

} // namespace
