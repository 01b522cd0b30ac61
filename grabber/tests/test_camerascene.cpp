// Each simulated camera as the program plugs it (the FX2 cameras 0x0B12 and 0x0C12, the FPGA camera
// 0xFC12, the Ethernet camera as zelethcamsim serves it), its images converted as the viewer
// converts them: at the camera's default exposure and gain the scene is shown a little below
// mid-grey, and upright, its grey steps along the top rising from the left (grey on the colour
// cameras, alike on both), its colour patches below them in their order and its bright bar moving
// to the right through the fine-detail band.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/usbdevicefixture.h"

#include "image/kipimageconverter.h"
#include "image/kipimageformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The brightness of the pixels of an ARGB image (bytes B, G, R, A), channel by channel.
class Shown
{
public:
    explicit Shown(const KipImage& image)
        : m_width(uint32_t(image.getSize().width())), m_height(uint32_t(image.getSize().height())),
          m_pitch(image.getPitch()), m_data(image.getDataBuffer().getConstPtr())
    {
        EXPECT_EQ(image.getColorFormat(), kip::ARGB_4X8_DWORD);
        EXPECT_EQ(image.getModifier() & (kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED), 0u);
    }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    // channel 0 red, 1 green, 2 blue; 3: their mean
    double mean(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t channel = 3) const
    {
        double sum = 0;
        for (uint32_t y = y0; y < y1; ++y) {
            const uint8_t* row = m_data + size_t(y) * m_pitch;
            for (uint32_t x = x0; x < x1; ++x) {
                const uint8_t* p = row + size_t(x) * 4;
                sum += channel == 3 ? (p[0] + p[1] + p[2]) / 3.0 : p[2 - channel];
            }
        }
        const double n = double(x1 - x0) * double(y1 - y0);
        return n > 0 ? sum / n : 0.0;
    }
    double mean() const { return mean(0, 0, m_width, m_height); }
    // The share of the pixels with a channel at full scale.
    double saturated() const
    {
        size_t n = 0;
        for (uint32_t y = 0; y < m_height; ++y)
            for (uint32_t x = 0; x < m_width; ++x) {
                const uint8_t* p = m_data + size_t(y) * m_pitch + size_t(x) * 4;
                n += p[0] == 255 || p[1] == 255 || p[2] == 255;
            }
        return double(n) / (double(m_width) * m_height);
    }

private:
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_pitch;
    const uint8_t* m_data;
};

// Where the scene puts grey step k (0 to 7) in a picture: a box inside the k-th eighth of the width
// across the top quarter (x0, y0, x1, y1).
std::array<uint32_t, 4> greyStepBox(const Shown& s, uint32_t k)
{
    const uint32_t w = s.width(), h = s.height();
    return {w * k / 8 + w / 32, h / 32, w * (k + 1) / 8 - w / 32, h * 7 / 32};
}

// The scene's grey steps where the scene puts them: eight steps across the top quarter, each
// even, the first black, each brighter than the one to its left.
void expectGreyStepsAlongTheTop(const Shown& s)
{
    double before = -1;
    for (uint32_t step = 0; step < 8; ++step) {
        const auto [x0, y0, x1, y1] = greyStepBox(s, step);
        const double m = s.mean(x0, y0, x1, y1);
        // even: its left and right halves alike (the scrolling ramp at the bottom is not)
        const double left = s.mean(x0, y0, (x0 + x1) / 2, y1), right = s.mean((x0 + x1) / 2, y0, x1, y1);
        EXPECT_NEAR(left, right, 2.0) << "step " << step;
        if (step == 0)
            EXPECT_LT(m, 8.0) << "the first step is black";
        else
            EXPECT_GT(m, before + 8.0) << "step " << step << " is brighter than the one before";
        before = m;
    }
}

// The grey steps along the top of the scene, red, green and blue, as the viewer shows them: steps 1
// to 7 (step 0 is black).
std::array<std::array<double, 3>, 7> greySteps(const Shown& s)
{
    std::array<std::array<double, 3>, 7> steps{};
    for (uint32_t step = 1; step < 8; ++step) {
        const auto [x0, y0, x1, y1] = greyStepBox(s, step);
        for (uint32_t c = 0; c < 3; ++c)
            steps[step - 1][c] = s.mean(x0, y0, x1, y1, c);
    }
    return steps;
}

std::string stepsText(const std::array<std::array<double, 3>, 7>& steps)
{
    std::string text;
    char one[40];
    for (const auto& step : steps) {
        std::snprintf(one, sizeof(one), " (%.0f,%.0f,%.0f)", step[0], step[1], step[2]);
        text += one;
    }
    return text;
}

// The colour patches below the steps, red, green and blue first, in their order (colour images):
// in the strip above the grey card that covers the middle of the scene.
void expectColourPatchesInOrder(const Shown& s)
{
    const uint32_t w = s.width(), h = s.height();
    const uint32_t y0 = h * 17 / 64, y1 = h * 20 / 64;
    for (uint32_t patch = 0; patch < 3; ++patch) {
        const uint32_t x0 = w * patch / 6 + w / 48, x1 = w * (patch + 1) / 6 - w / 48;
        const double own = s.mean(x0, y0, x1, y1, patch);
        for (uint32_t other = 0; other < 3; ++other)
            if (other != patch)
                EXPECT_GT(own, s.mean(x0, y0, x1, y1, other) + 30.0) << "patch " << patch << ", channel " << other;
    }
}

// The left edge of the bright bar in the fine-detail band (rows 9/16 to 13/16), a sixteenth of the
// width wide; -1 when no whole bar is there.
int barPosition(const Shown& s)
{
    const uint32_t w = s.width(), h = s.height();
    std::vector<double> columns(w);
    double brightest = 0;
    for (uint32_t x = 0; x < w; ++x) {
        columns[x] = s.mean(x, h * 9 / 16, x + 1, h * 13 / 16);
        brightest = std::max(brightest, columns[x]);
    }
    // the bar is the brightest thing there; the lines beside it are 0.8 of it
    int start = -1, found = -1;
    for (uint32_t x = 0; x <= w; ++x) {
        const bool bright = x < w && columns[x] >= brightest * 0.9;
        if (bright && start < 0)
            start = int(x);
        if (!bright && start >= 0) {
            const int run = int(x) - start;
            if (std::abs(run - int(w / 16)) <= 3 && start > 0 && x < w)
                found = start;
            start = -1;
        }
    }
    return found;
}

// The checks on the images that nextShown returns (converted for the viewer): the mean at the
// default exposure, the steps, the patches of a colour image and the bar that moves to the right.
void expectSceneShownUpright(const std::function<KipImage()>& nextShown, bool colour)
{
    int before = -1;
    int forward = 0, backward = 0;
    for (int n = 0; n < 24 && forward < 3; ++n) {
        const KipImage image = nextShown();
        const Shown shown(image);
        if (n == 0) {
            SCOPED_TRACE("the first image");
            // mid-grey at the default exposure and gain, little at full scale
            EXPECT_GE(shown.mean(), 60.0);
            EXPECT_LE(shown.mean(), 140.0);
            EXPECT_LT(shown.saturated(), 0.01);
            expectGreyStepsAlongTheTop(shown);
            if (colour)
                expectColourPatchesInOrder(shown);
        }
        const int bar = barPosition(shown);
        if (bar >= 0 && before >= 0 && bar != before) {
            // a few frames at most between two images: less than half the width
            const int moved = (bar - before + int(shown.width())) % int(shown.width());
            (moved < int(shown.width()) / 2 ? forward : backward)++;
        }
        if (bar >= 0)
            before = bar;
    }
    EXPECT_EQ(forward, 3) << "the bar moved to the right";
    EXPECT_EQ(backward, 0) << "the bar moved to the left";
}

// The next image of the grabber as the viewer shows it: converted to ARGB in the converter's own
// target format (without mirror bits).
KipImage nextShownImage(KgrbBase& grabber, KipImageConverter& converter)
{
    KgrbImage image = grabber.lockNextImage(0);
    KipImage shown = converter.convert(image, kip::ARGB_4X8_DWORD);
    grabber.unlockNextImage(image);
    return shown;
}

class UsbCameraScene : public grbtest::UsbDeviceFixture
{
protected:
    void expectUpright(bool colour)
    {
        KgrbBase& grabber = *device->getGrabber();
        KipImageConverter& converter = *device->getConverter(0);
        grabber.start();
        expectSceneShownUpright([&] { return nextShownImage(grabber, converter); }, colour);
        grabber.stop();
    }
};

} // namespace

TEST_F(UsbCameraScene, TheFx2CameraShowsTheSceneUprightAtMidGrey)
{
    open(plug(sim::SimUsbBus::productSpec(0x0B12)));
    expectUpright(false);
}

TEST_F(UsbCameraScene, TheFpgaCameraShowsTheSceneUprightAtMidGrey)
{
    open(plugFpga(sim::SimUsbBus::productSpec(0xFC12)));
    device->setFpgaDesign(0x21400001);
    // its images arrive mirrored both ways, as its formats say
    const KipImageFormat format = device->getGrabber()->getcrFormat(0);
    EXPECT_EQ(format.getModifier() & (kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED),
              uint32_t(kip::VERTICAL_MIRRORED | kip::HORIZONTAL_MIRRORED))
        << format.toString();
    expectUpright(true);
}

// The colour cameras as the program plugs them, the FX2 camera 0x0C12 and the FPGA camera 0xFC12,
// carry the same colour sensor at the same default settings: the scene's grey steps are grey on
// both, each channel of a step within a few levels of the step's green and of the other camera's.
TEST_F(UsbCameraScene, TheGreyStepsAreGreyOnBothColourCameras)
{
    constexpr double kFewLevels = 3.0;
    const std::array<uint16_t, 2> products{0x0C12, 0xFC12};
    std::array<std::array<std::array<double, 3>, 7>, 2> steps{};
    for (size_t i = 0; i < products.size(); ++i) {
        const sim::CameraSpec spec = sim::SimUsbBus::productSpec(products[i]);
        if (products[i] == 0xFC12) {
            open(plugFpga(spec));
            // the design the program loads into a camera it opens unprogrammed
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        } else {
            open(plug(spec));
        }
        KgrbBase& grabber = *device->getGrabber();
        grabber.start();
        const KipImage image = nextShownImage(grabber, *device->getConverter(0));
        grabber.stop();
        steps[i] = greySteps(Shown(image));
        std::printf("[ greys    ] 0x%04X red, green, blue of steps 1 to 7:%s\n", unsigned(products[i]),
                    stepsText(steps[i]).c_str());
        for (size_t step = 0; step < steps[i].size(); ++step)
            for (uint32_t c : {0u, 2u})
                EXPECT_NEAR(steps[i][step][c], steps[i][step][1], kFewLevels)
                    << "0x" << std::hex << products[i] << std::dec << ": step " << step + 1 << ", channel " << c
                    << " against green";
        device.reset();
    }
    for (size_t step = 0; step < steps[0].size(); ++step)
        for (uint32_t c = 0; c < 3; ++c)
            EXPECT_NEAR(steps[1][step][c], steps[0][step][c], kFewLevels)
                << "step " << step + 1 << ", channel " << c << ": 0xFC12 against 0x0C12";
}

TEST(EthCameraScene, TheEthernetCameraShowsTheSceneUprightAtMidGrey)
{
    // the camera as zelethcamsim serves it: the scene in Mono8 752 x 480, the default settings and
    // a gain of 16 (unity)
    grbtest::EthGrabFixture rig;
    sim::EthCameraServer::GrabberModel model;
    model.image = sim::EthCameraServer::eImage::SCENE;
    model.formats = {grbtest::mono8(752, 480)};
    std::vector<sim::EthCameraServer::Property> properties = sim::EthCameraServer::defaultProperties();
    const std::vector<uint8_t> sixteen{16, 0, 0, 0}, sixtyFour{64, 0, 0, 0}, one{1, 0, 0, 0};
    properties.push_back({0x1023, 2, true, "PROPID_CAM_GAIN_MONOCHROME_I", "Monochrome Gain", sixteen, sixteen, sixteen,
                          sixtyFour, one});
    rig.server.setProperties(properties);
    rig.open(0x00020007, model);
    rig.expose();
    rig.grabber->start();
    KipImageConverter converter;
    expectSceneShownUpright([&] { return nextShownImage(*rig.grabber, converter); }, false);
    rig.grabber->stop();
    rig.grabber.reset();
    rig.camera.reset();
    rig.server.stop();
}
