// The scene of the simulated sensors: brightness by exposure x gain with saturation, a scene that
// moves in every column, the colour filter's sampling; the FX2 camera's light, frames and frame
// period from its MT9V022 registers.

#include "sim/sensorscene.h"

#include "platform/kernel/kernelclock.h"
#include "sim/fx2camera.h"
#include "sim/i2ccy22393.h"
#include "sim/wordregchip.h"
#include "usb/kusbcamerafx2requests.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace sim;
using Cam = KusbCameraFX2Requests;

namespace {

constexpr uint32_t W = 160;
constexpr uint32_t H = 96;

// The mean 10-bit value of the mid-grey field (right half of the fine-detail band).
double midGreyMean(const SensorScene& scene)
{
    double sum = 0;
    uint32_t n = 0;
    for (uint32_t y = H / 2 + 2; y < H * 13 / 16; ++y)
        for (uint32_t x = W / 2; x < W; ++x) { // the bar of frame 0 is at the left edge
            sum += scene.sensorPixel(x, y, 0);
            ++n;
        }
    return sum / n;
}

tSensorLight light(double exposureMs, double gain = 1.0)
{
    tSensorLight l;
    l.exposureMs = exposureMs;
    l.gain = gain;
    return l;
}

void control(Fx2Camera& camera, uint8_t request, uint16_t value)
{
    const platform::UsbSetupPacket setup{0x40, request, value, 0, 0};
    camera.control(setup, nullptr, 0);
}

void writeWord(WordRegChip& chip, uint8_t reg, uint16_t value)
{
    chip.write(reg, {uint8_t(value >> 8), uint8_t(value)});
}

// The MT9V022 camera of product 0x0B12 with the chip's automatic exposure and gain off.
struct SceneCamera
{
    explicit SceneCamera(CameraSpec spec) : camera(spec), sensor(camera.chip<WordRegChip>(1, 0x48))
    {
        EXPECT_NE(sensor, nullptr);
        if (sensor)
            writeWord(*sensor, 0xAF, 0);
    }
    void window(uint16_t width, uint16_t height)
    {
        writeWord(*sensor, 0x04, width);
        writeWord(*sensor, 0x03, height);
    }
    Fx2Camera camera;
    WordRegChip* sensor;
};

CameraSpec withScene(CameraSpec spec)
{
    spec.image = CameraSpec::eImage::SCENE;
    return spec;
}

} // namespace

TEST(SimSensorScene, BrightnessFollowsExposureTimesGainAndSaturates)
{
    struct Case
    {
        double exposureMs;
        double gain;
        double mean; // of the mid-grey field (scene value 512)
    } cases[] = {
        {16.0, 1.0, 512}, {8.0, 1.0, 256}, {4.0, 2.0, 256}, {2.0, 1.0, 64}, {0.0, 1.0, 0},
        {32.0, 1.0, 1023}, {16.0, 4.0, 1023}, {100.0, 1.0, 1023},
    };
    for (const Case& c : cases) {
        const SensorScene scene(light(c.exposureMs, c.gain), W, H);
        EXPECT_NEAR(midGreyMean(scene), c.mean, 1.0) << c.exposureMs << " ms x " << c.gain;
    }
    // Doubling the exposure doubles the whole image's mean while little saturates.
    const auto mean = [](const SensorScene& scene) {
        double sum = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                sum += scene.sensorPixel(x, y, 3);
        return sum / (W * H);
    };
    EXPECT_NEAR(mean(SensorScene(light(4.0), W, H)) / mean(SensorScene(light(2.0), W, H)), 2.0, 0.02);
}

TEST(SimSensorScene, TheSensitivityIsTheExposureThatShowsTheSceneAsItIs)
{
    // A sensor whose reference exposure is 37.5 ms: 30 ms show 0.8 of the scene, 37.5 ms all of it.
    struct Case
    {
        double exposureMs;
        double mean; // of the mid-grey field (scene value 512)
    } cases[] = {{30.0, 512 * 0.8}, {37.5, 512}, {75.0, 1023}, {15.0, 512 * 0.4}};
    for (const Case& c : cases) {
        tSensorLight l = light(c.exposureMs);
        l.referenceExposureMs = 37.5;
        EXPECT_NEAR(midGreyMean(SensorScene(l, W, H)), c.mean, 1.0) << c.exposureMs;
    }
    // The whole scene's mean at the reference exposure is mid-grey.
    double sum = 0;
    const SensorScene scene(light(16.0), W, H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            sum += scene.sensorPixel(x, y, 3);
    EXPECT_NEAR(sum / (W * H) / 4, 127.0, 6.0);
}

TEST(SimSensorScene, AReversedReadOutSeesTheSceneAtTheMirroredPlace)
{
    // Pixel (x, y) of a frame read out in reverse is the array's pixel at the mirrored place: it
    // sees the scene there through the filter there; the frame's bytes are those pixels.
    for (const eColorFilter filter : {eColorFilter::NONE, eColorFilter::GBRG}) {
        for (uint32_t mirror = 0; mirror < 4; ++mirror) {
            SCOPED_TRACE(testing::Message() << "filter " << int(filter) << ", mirror " << mirror);
            tSensorLight l = light(16.0);
            l.filter = filter;
            l.mirror = mirror;
            const SensorScene scene(l, W, H);
            std::vector<uint8_t> bytes(W * H);
            scene.fillFrameBytes(5, 0, 1, bytes.data(), bytes.size());
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const uint32_t sx = mirror & kReadoutColumnsReversed ? W - 1 - x : x;
                    const uint32_t sy = mirror & kReadoutRowsReversed ? H - 1 - y : y;
                    const uint32_t expected =
                        SensorScene::sceneValue(SensorScene::filterChannel(filter, sx, sy), sx, sy, W, H, 5);
                    ASSERT_EQ(scene.sensorPixel(x, y, 5), expected) << x << "," << y;
                    ASSERT_EQ(bytes[y * W + x], uint8_t(expected >> 2)) << x << "," << y;
                }
        }
    }
}

TEST(SimSensorScene, TheFilterLiesOnTheArray)
{
    // The red patch (the scene's first sixth of the patch band) seen through windows on an RGGB
    // array: the frame's Bayer order is the array's at the pixel the frame starts with, moved by a
    // window of the other parity and by a mirrored read-out of the even-sized array (which starts
    // at the array's far end); a window that skips pixels reads pairs and keeps the pattern.
    const uint32_t y0 = H * 5 / 16; // even row of the patch band
    struct Case
    {
        uint32_t x0, y0, step, mirror;
        // the channels of the frame's pixels (0, 0), (1, 0), (0, 1), (1, 1)
        std::array<uint32_t, 4> order;
    } cases[] = {
        {0, y0, 1, 0, {0, 1, 1, 2}},
        {1, y0, 1, 0, {1, 0, 2, 1}},
        {0, y0 + 1, 1, 0, {1, 2, 0, 1}},
        {1, y0 + 1, 1, 0, {2, 1, 1, 0}},
        // read from the right end: array columns 1, 0 and rows y0, y0 + 1
        {W - 2, y0, 1, kReadoutColumnsReversed, {1, 0, 2, 1}},
        // read from the far corner: array columns 1, 0 and rows y0 + 1, y0
        {W - 2, H - 2 - y0, 1, kReadoutRowsReversed | kReadoutColumnsReversed, {2, 1, 1, 0}},
        // pairs of pixels four apart
        {2, y0, 2, 0, {0, 1, 1, 2}},
        {3, y0 + 1, 2, 0, {2, 1, 1, 0}},
        {0, y0, 3, 0, {0, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window (" << c.x0 << ", " << c.y0 << ") step " << c.step << " mirror "
                                        << c.mirror);
        tSensorLight l = light(16.0);
        l.filter = eColorFilter::RGGB;
        l.mirror = c.mirror;
        const SensorScene scene(l, 4, 4, tSceneWindow{c.x0, c.y0, c.step, W, H});
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(scene.sensorPixel(i & 1, i >> 1, 0), c.order[i] == 0 ? 900u : 120u) << "pixel " << i;
        // the next two pixels of the frame's first row have the colours of its first two
        if (c.mirror == 0 && c.step == 2) {
            EXPECT_EQ(scene.sensorPixel(2, 0, 0), scene.sensorPixel(0, 0, 0));
            EXPECT_EQ(scene.sensorPixel(3, 0, 0), scene.sensorPixel(1, 0, 0));
        }
    }
}

TEST(SimSensorScene, EveryColumnMovesFromFrameToFrame)
{
    const SensorScene scene(light(16.0), W, H);
    for (uint32_t frame = 0; frame < 4; ++frame)
        for (uint32_t x = 0; x < W; ++x) {
            bool moved = false;
            for (uint32_t y = 0; y < H && !moved; ++y)
                moved = scene.sensorPixel(x, y, frame) != scene.sensorPixel(x, y, frame + 1);
            EXPECT_TRUE(moved) << "column " << x << " frame " << frame;
        }
}

TEST(SimSensorScene, ColourPatchesAreSampledThroughTheFilter)
{
    // The red patch (first sixth of the patch band) through each filter: red pixels bright, the
    // others dark; a grey sensor sees its green value.
    const uint32_t y0 = H * 5 / 16; // even row of the patch band
    struct Case
    {
        eColorFilter filter;
        uint32_t evenRow[2];
        uint32_t oddRow[2];
    } cases[] = {
        {eColorFilter::RGGB, {0, 1}, {1, 2}}, {eColorFilter::GRBG, {1, 0}, {2, 1}},
        {eColorFilter::GBRG, {1, 2}, {0, 1}}, {eColorFilter::BGGR, {2, 1}, {1, 0}},
        {eColorFilter::NONE, {1, 1}, {1, 1}},
    };
    for (const Case& c : cases) {
        tSensorLight l = light(16.0);
        l.filter = c.filter;
        const SensorScene scene(l, W, H);
        for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx) {
                const uint32_t channel = (dy ? c.oddRow : c.evenRow)[dx];
                EXPECT_EQ(SensorScene::filterChannel(c.filter, dx, y0 + dy), channel);
                EXPECT_EQ(scene.sensorPixel(dx, y0 + dy, 0), channel == 0 ? 900u : 120u)
                    << int(c.filter) << " " << dx << "," << dy;
            }
    }
    // The response per channel scales each channel on its own.
    tSensorLight cast = light(16.0);
    cast.filter = eColorFilter::RGGB;
    cast.response = {0.5, 1.0, 0.25};
    const SensorScene scene(cast, W, H);
    EXPECT_EQ(scene.sensorPixel(0, y0, 0), 450u);
    EXPECT_EQ(scene.sensorPixel(1, y0, 0), 120u);
    EXPECT_EQ(scene.sensorPixel(1, y0 + 1, 0), 30u);
}

TEST(SimSensorScene, FrameBytesAreTheSensorPixels)
{
    const SensorScene scene(light(11.0), W, H);
    for (uint32_t bpp : {1u, 2u}) {
        // a range that starts and ends inside pixels and crosses rows
        std::vector<uint8_t> bytes(W * bpp * 3 + 3);
        const uint32_t offset = W * bpp * 7 + 1;
        scene.fillFrameBytes(5, offset, bpp, bytes.data(), bytes.size());
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            const uint32_t at = offset + i;
            const uint32_t v = scene.sensorPixel((at / bpp) % W, (at / bpp) / W, 5);
            // two bytes: the upper 8 bits first, the lowest two in the second byte
            const uint8_t expected = bpp == 2 ? uint8_t(at % 2 ? v & 3 : v >> 2) : uint8_t(v >> 2);
            ASSERT_EQ(bytes[i], expected) << bpp << " " << i;
            ASSERT_EQ(sensorFrameByte(scene, 5, at, bpp), expected);
        }
    }
}

TEST(SimFx2CameraScene, LightAndFramePeriodFollowTheSensorRegisters)
{
    SceneCamera rig(withScene(CameraSpec::preset(0x0B12)));
    ASSERT_NE(rig.sensor, nullptr);
    Fx2Camera& camera = rig.camera;
    WordRegChip* sensor = rig.sensor;
    const double clock = camera.pixelClockHz();
    EXPECT_GT(clock, 0.0);
    rig.window(752, 480);
    writeWord(*sensor, 0x05, 94);
    writeWord(*sensor, 0x06, 45);
    writeWord(*sensor, 0x07, 0x388); // simultaneous read-out
    struct Case
    {
        uint16_t rows;
        uint16_t gain;
    } cases[] = {{100, 16}, {480, 16}, {1000, 32}, {2000, 64}};
    for (const Case& c : cases) {
        writeWord(*sensor, 0x0B, c.rows);
        writeWord(*sensor, 0x35, c.gain);
        const tSensorLight l = camera.sensorLight();
        EXPECT_NEAR(l.exposureMs, c.rows * 846.0 / clock * 1e3, 1e-9) << c.rows;
        EXPECT_DOUBLE_EQ(l.gain, c.gain / 16.0);
        // the frame: the longer of exposure and read-out with blanking
        const double clocks = std::max((c.rows + 2) * 846.0 + 4, 45 * 846.0 + 4 + 480 * 846.0);
        EXPECT_NEAR(double(camera.sensorFramePeriodNs()), clocks / clock * 1e9, 1.0) << c.rows;
    }
    // sequential read-out (bit 8 clear) and snapshot read-out (bit 4) add them
    writeWord(*sensor, 0x0B, 100);
    for (const uint16_t control : {uint16_t(0x288), uint16_t(0x398)}) {
        writeWord(*sensor, 0x07, control);
        EXPECT_NEAR(double(camera.sensorFramePeriodNs()),
                    (102 * 846.0 + 4 + 45 * 846.0 + 4 + 480 * 846.0) / clock * 1e9, 1.0)
            << std::hex << control;
    }
    // With the chip's automatic gain on, the gain that brings the scene to its own values (the
    // reference exposure at unity gain), in sixteenths from unity to the maximum (0x36); register
    // 0xBA reads it.
    writeWord(*sensor, 0xAF, 2);
    const double reference = camera.sensorLight().referenceExposureMs;
    struct AutoCase
    {
        uint16_t rows;
        uint16_t maximum;
        double gain;
    } autoCases[] = {{100, 64, 4.0}, {100, 32, 2.0}, {600, 64, 2.0}, {2000, 64, 1.0}};
    for (const AutoCase& c : autoCases) {
        writeWord(*sensor, 0x0B, c.rows);
        writeWord(*sensor, 0x36, c.maximum);
        const tSensorLight l = camera.sensorLight();
        EXPECT_DOUBLE_EQ(l.gain, c.gain) << c.rows << " rows, maximum " << c.maximum;
        if (c.gain > 1.0 && c.gain < c.maximum / 16.0)
            EXPECT_NEAR(l.exposureMs * l.gain, reference, reference / 32.0);
        std::vector<uint8_t> bytes(2);
        ASSERT_TRUE(sensor->read(0xBA, bytes));
        EXPECT_EQ(bytes[0] << 8 | bytes[1], int(c.gain * 16.0)) << c.rows;
    }
}

TEST(SimFx2CameraScene, FramesCarryTheSceneAtTheExposureOfTheirStart)
{
    SceneCamera rig(withScene(CameraSpec::preset(0x0B12)));
    ASSERT_NE(rig.sensor, nullptr);
    Fx2Camera& camera = rig.camera;
    WordRegChip* sensor = rig.sensor;
    rig.window(40, 24);
    std::vector<uint8_t> buffer(40 * 24);
    control(camera, Cam::READ, 0x101);
    for (uint16_t rows : {200, 400}) {
        writeWord(*sensor, 0x0B, rows);
        const SensorScene expected = camera.sensorScene();
        const uint32_t frame = camera.getFramesStarted();
        ASSERT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size());
        for (uint32_t i = 0; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], sensorFrameByte(expected, frame, i, 1)) << rows << " " << i;
    }
}

TEST(SimFx2CameraScene, PacedFramesBeginAtTheSensorsPeriod)
{
    platform::ScopedVirtualClock clock;
    CameraSpec spec = CameraSpec::preset(0x0B12);
    spec.pacedBySensor = true;
    SceneCamera rig(spec);
    ASSERT_NE(rig.sensor, nullptr);
    Fx2Camera& camera = rig.camera;
    WordRegChip* sensor = rig.sensor;
    rig.window(16, 8);
    const int64_t period = camera.sensorFramePeriodNs();
    ASSERT_GT(period, 0);
    std::vector<uint8_t> buffer(16 * 8);
    control(camera, Cam::READ, 0x101);
    // the first frame at once, each next one a period after the one before
    EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size());
    for (int frame = 1; frame < 4; ++frame) {
        clock.advance(period - 1);
        EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, 0u) << frame;
        clock.advance(1);
        EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size()) << frame;
    }
    EXPECT_EQ(camera.getFramesLost(), 0u);
    // A longer exposure lengthens the period; a frame taken late moves the next.
    writeWord(*sensor, 0x0B, 4000);
    const int64_t longer = camera.sensorFramePeriodNs();
    EXPECT_GT(longer, period);
    clock.advance(period + 5 * longer);
    EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size());
    EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size()) << "one follows at once";
    EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, 0u);
    clock.advance(longer);
    EXPECT_EQ(camera.bulkIn(0x82, buffer.data(), buffer.size(), 0).bytes, buffer.size());
}
