// Every entry of every simulated camera's format lists shows the scene, as the program shows it:
// the camera plugged as a user gets it (the FX2 cameras 0x0B12 and 0x0C12, the FPGA cameras 0xFC12
// and 0xFC00 with each of its ports, the Ethernet camera as zelethcamsim serves it), opened as a
// KgrbDevice, each entry chosen, an image of each of its ports locked and converted as the viewer
// converts it. The picture shows the scene's grey steps rising along its top, and a colour entry
// its colour patches in their colours, within a few levels of what the sensor's light makes of
// them. An entry the camera cannot produce (an error, a missing image) fails like one that shows
// a pattern.
#include "grabber/tests/ethgrabfixture.h"
#include "grabber/tests/usbdevicefixture.h"

#include "grabber/kgrbdevice.h"
#include "image/kipimageconverter.h"
#include "image/kipimageformat.h"
#include "sim/fx2fpgacamera.h"
#include "sim/sensorscene.h"
#include "sim/simusbbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A picture as the viewer shows it (ARGB, upright), read through the scene's coordinates: the
// picture shows its camera's array of arrayWidth x arrayHeight pixels from the window centred on
// it, one picture pixel for every step sensor pixels.
class ScenePicture
{
public:
    ScenePicture(const KipImage& image, uint32_t step, uint32_t arrayWidth, uint32_t arrayHeight)
        : m_width(uint32_t(image.getSize().width())), m_height(uint32_t(image.getSize().height())),
          m_pitch(image.getPitch()), m_data(image.getDataBuffer().getConstPtr()), m_step(step),
          m_arrayWidth(std::max(arrayWidth, m_width * step)), m_arrayHeight(std::max(arrayHeight, m_height * step))
    {
    }
    // The mean of channel c (0 red, 1 green, 2 blue; 3 their mean) over the scene's rectangle of
    // fractions [fx0, fx1) x [fy0, fy1) of the array; none when it is not inside the picture.
    std::optional<double> mean(double fx0, double fy0, double fx1, double fy1, uint32_t c) const
    {
        const int x0 = column(fx0), x1 = column(fx1), y0 = row(fy0), y1 = row(fy1);
        if (x0 < 0 || y0 < 0 || x1 > int(m_width) || y1 > int(m_height) || x1 - x0 < 2 || y1 - y0 < 2)
            return std::nullopt;
        double sum = 0;
        for (int y = y0; y < y1; ++y) {
            const uint8_t* p = m_data + size_t(y) * m_pitch + size_t(x0) * 4;
            for (int x = x0; x < x1; ++x, p += 4)
                sum += c == 3 ? (p[0] + p[1] + p[2]) / 3.0 : p[2 - c];
        }
        return sum / double((x1 - x0) * (y1 - y0));
    }
    // The mean difference of the channels' mean between the rectangle's pixels and their right
    // and lower neighbours: near 0 on an even area, large on a mosaic.
    std::optional<double> roughness(double fx0, double fy0, double fx1, double fy1) const
    {
        const int x0 = column(fx0), x1 = column(fx1), y0 = row(fy0), y1 = row(fy1);
        if (x0 < 0 || y0 < 0 || x1 + 1 > int(m_width) || y1 + 1 > int(m_height) || x1 - x0 < 2 || y1 - y0 < 2)
            return std::nullopt;
        const auto level = [this](int x, int y) {
            const uint8_t* q = m_data + size_t(y) * m_pitch + size_t(x) * 4;
            return (q[0] + q[1] + q[2]) / 3.0;
        };
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += std::abs(level(x + 1, y) - level(x, y)) + std::abs(level(x, y + 1) - level(x, y));
        return sum / double(2 * (x1 - x0) * (y1 - y0));
    }
    uint32_t arrayWidth() const { return m_arrayWidth; }
    uint32_t arrayHeight() const { return m_arrayHeight; }

private:
    int column(double f) const
    {
        return int(std::lround((f * m_arrayWidth - (m_arrayWidth - double(m_width) * m_step) / 2) / m_step));
    }
    int row(double f) const
    {
        return int(std::lround((f * m_arrayHeight - (m_arrayHeight - double(m_height) * m_step) / 2) / m_step));
    }

    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_pitch;
    const uint8_t* m_data;
    uint32_t m_step;
    uint32_t m_arrayWidth;
    uint32_t m_arrayHeight;
};

// Sensor pixels per picture pixel and axis of an entry, by its description.
uint32_t stepOf(const KipImageFormat& f)
{
    const std::string& d = f.getDescription();
    if (d.find("Sub1/9") != std::string::npos)
        return 3;
    if (d.find("Bin1/16") != std::string::npos || d.find("Sub1/16") != std::string::npos)
        return 4;
    if (d.find("Sub1/4") != std::string::npos || d.find("Bin1/4") != std::string::npos ||
        d.find("binned 2x2") != std::string::npos)
        return 2;
    return 1;
}

bool isGrey(const KipImageFormat& f)
{
    const uint32_t c = uint32_t(f.getColorFormat());
    return c == kip::GRAY_8_BYTE || c == kip::GRAY_10_WORD || c == kip::GRAY_16_WORD;
}

// The 8-bit value a sensor with that light gives channel c of the scene at fractions (fx, fy) of
// its array.
double sensorValue(const sim::tSensorLight& light, uint32_t c, double fx, double fy, uint32_t width, uint32_t height)
{
    const uint32_t value =
        sim::SensorScene::sceneValue(c, uint32_t(fx * width), uint32_t(fy * height), width, height, 0);
    const double exposure = light.exposureMs * light.gain / light.referenceExposureMs;
    return std::min(1023.0, std::floor(value * exposure * light.response[c])) / 4.0;
}

// What is wrong with the picture of the scene; empty when it shows the scene: eight grey steps
// along the top, the first black, each even and brighter than the one before (those the picture
// holds, at least six); with a light (a colour entry) the colour patches (at least four) in the
// colours that light makes of them, within tolerance levels per channel. The picture's levels are
// the sensor's as the program's correction and conversion shape them: a patch's wanted levels are
// read off the grey steps' levels in the same picture, which the sensor gave known values.
std::string sceneFaults(const ScenePicture& p, const sim::tSensorLight* light, double tolerance)
{
    std::ostringstream faults;
    // per channel: the sensor's values of the steps in the picture and the picture's levels
    std::array<std::vector<std::pair<double, double>>, 3> levels;
    uint32_t steps = 0;
    double before = -1;
    for (uint32_t k = 0; k < 8; ++k) {
        const double fx0 = (k + 0.2) / 8, fx1 = (k + 0.8) / 8, fy0 = 1.0 / 32, fy1 = 7.0 / 32;
        const std::optional<double> m = p.mean(fx0, fy0, fx1, fy1, 3);
        const std::optional<double> left = p.mean(fx0, fy0, (fx0 + fx1) / 2, fy1, 3);
        const std::optional<double> right = p.mean((fx0 + fx1) / 2, fy0, fx1, fy1, 3);
        if (!m || !left || !right) {
            before = -1;
            continue;
        }
        ++steps;
        if (std::abs(*left - *right) > 3.0)
            faults << " step " << k << " uneven (" << int(*left) << " | " << int(*right) << ")";
        if (k == 0 && *m > 10.0)
            faults << " step 0 not black (" << int(*m) << ")";
        if (before >= 0 && *m < before + 8.0)
            faults << " step " << k << " (" << int(*m) << ") not brighter than the one before (" << int(before) << ")";
        before = *m;
        for (uint32_t c = 0; c < 3 && light; ++c)
            levels[c].emplace_back(sensorValue(*light, c, (fx0 + fx1) / 2, (fy0 + fy1) / 2, p.arrayWidth(), p.arrayHeight()),
                                   *p.mean(fx0, fy0, fx1, fy1, c));
    }
    if (steps < 6)
        faults << " only " << steps << " grey steps in the picture";
    // each patch even, grey or coloured (not the mosaic of a colour filter)
    for (uint32_t i = 0; i < 6; ++i)
        if (const std::optional<double> r = p.roughness((6.0 * i + 2) / 36, 0.27, (6.0 * i + 4) / 36, 0.30); r && *r > 3.0)
            faults << " patch " << i << " uneven (" << *r << " levels from pixel to pixel)";
    if (!light || !faults.str().empty())
        return faults.str();
    // the picture's level of a sensor value: between the steps' levels around it
    const auto shownLevel = [&](uint32_t c, double value) {
        const std::vector<std::pair<double, double>>& l = levels[c];
        size_t i = 1;
        while (i + 1 < l.size() && l[i].first < value)
            ++i;
        const auto& [x0, y0] = l[i - 1];
        const auto& [x1, y1] = l[i];
        return x1 > x0 ? y0 + (value - x0) * (y1 - y0) / (x1 - x0) : y0;
    };
    uint32_t patches = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        const double fx0 = (6.0 * i + 2) / 36, fx1 = (6.0 * i + 4) / 36, fy0 = 0.27, fy1 = 0.30;
        std::ostringstream shown, wanted;
        bool wrong = false, inside = true;
        for (uint32_t c = 0; c < 3 && inside; ++c) {
            const std::optional<double> m = p.mean(fx0, fy0, fx1, fy1, c);
            if (!m) {
                inside = false;
                break;
            }
            const double expected =
                shownLevel(c, sensorValue(*light, c, (fx0 + fx1) / 2, (fy0 + fy1) / 2, p.arrayWidth(), p.arrayHeight()));
            wrong = wrong || std::abs(*m - expected) > tolerance;
            shown << (c ? ", " : "") << int(std::lround(*m));
            wanted << (c ? ", " : "") << int(std::lround(expected));
        }
        if (!inside)
            continue;
        ++patches;
        if (wrong)
            faults << " patch " << i << " (r, g, b) " << shown.str() << " for " << wanted.str();
    }
    if (patches < 4)
        faults << " only " << patches << " colour patches in the picture";
    return faults.str();
}

struct tCamera
{
    const char* name;
    uint16_t product; // 0: the Ethernet camera
    bool colour;      // its sensor has a colour filter
};

void PrintTo(const tCamera& camera, std::ostream* os)
{
    *os << camera.name;
}

class FormatScenes : public grbtest::UsbDeviceFixture,
                     public grbtest::EthGrabFixture,
                     public ::testing::WithParamInterface<tCamera>
{
protected:
    void TearDown() override
    {
        grbtest::UsbDeviceFixture::TearDown();
        server.stop();
    }
    // The camera as a user gets it: scripts/run's simulated USB cameras, zelethcamsim's formats.
    void openCamera(uint16_t product)
    {
        if (product == 0) {
            sim::EthCameraServer::GrabberModel model = defaultModel();
            model.image = sim::EthCameraServer::eImage::SCENE;
            model.formats = {grbtest::mono8(752, 480, "Mono8"), grbtest::mono8(376, 240, "Mono8 binned 2x2")};
            server.setProperties(sim::EthCameraServer::defaultProperties());
            openServer(0x00020007, model);
            grbtest::UsbDeviceFixture::open(ethtest::keyOf(server));
        } else if (product >= 0xFC00) {
            grbtest::UsbDeviceFixture::open(plugFpga(sim::SimUsbBus::productSpec(product)));
        } else {
            grbtest::UsbDeviceFixture::open(plug(sim::SimUsbBus::productSpec(product)));
        }
        if (product == 0 || product >= 0xFC00)
            device->setFpgaDesign(PROPID_CAM_FPGA_DESIGN_GRABBER_ONLY);
        ASSERT_NE(device->getGrabber(), nullptr);
    }
    // The light of the colour sensor behind a port (a grey sensor then shows no colours).
    std::optional<sim::tSensorLight> colourLight(uint32_t port) const
    {
        if (!GetParam().colour)
            return std::nullopt;
        if (fpgaCamera)
            return fpgaCamera->sensorLight(port);
        if (grbtest::UsbDeviceFixture::camera)
            return grbtest::UsbDeviceFixture::camera->sensorLight(port);
        return std::nullopt;
    }
    // The largest region the entries of the pipeline's list read: the array the pictures lie on.
    static KuSize<int> arrayOf(const std::vector<KipImageFormat>& list)
    {
        KuSize<int> array(0, 0);
        for (const KipImageFormat& f : list)
            array = KuSize<int>(std::max(array.width(), int(f.getWidth() * stepOf(f))),
                                std::max(array.height(), int(f.getHeight() * stepOf(f))));
        return array;
    }
    // Chooses the entry and takes one image of every port of the pipeline; what is wrong with each
    // port's picture (an entry whose ports all show the scene gives none).
    std::vector<std::string> entryFaults(uint32_t pipeline, uint32_t index, const KuSize<int>& array)
    {
        KgrbBase& grabber = *device->getGrabber();
        const KipImageFormat entry = grabber.getcrFormatList(int32_t(pipeline)).at(index);
        std::vector<std::string> faults;
        std::map<uint32_t, bool> ports;
        for (uint32_t port = 0; port < grabber.getSensorPortCount(); ++port)
            if (grabber.getPipelineIndex(port) == int32_t(pipeline) && grabber.isPortEnabled(port))
                ports[port] = false;
        try {
            grabber.setFormatIndex(index, int32_t(pipeline));
            grabber.start();
            // every port's image comes within a few rounds of the ports
            for (uint32_t n = 0; n < 8 * grabber.getSensorPortCount() + 8; ++n) {
                if (std::all_of(ports.begin(), ports.end(), [](const auto& p) { return p.second; }))
                    break;
                KgrbImage image = grabber.lockNextImage(-1, true);
                const uint32_t port = image.getImageInfo().sensorPortIndex;
                if (ports.count(port) && !ports[port]) {
                    ports[port] = true;
                    const uint32_t converterIndex = port < device->getConverterCount() ? port : 0;
                    const KipImage shown = device->getConverter(converterIndex)->convert(image, kip::ARGB_4X8_DWORD);
                    const ScenePicture picture(shown, stepOf(entry), uint32_t(array.width()), uint32_t(array.height()));
                    const std::optional<sim::tSensorLight> light = isGrey(entry) ? std::nullopt : colourLight(port);
                    const double tolerance = entry.getColorFormat() == kip::RGB_565_WORD ? 10.0 : 6.0;
                    const std::string wrong = sceneFaults(picture, light ? &*light : nullptr, tolerance);
                    if (!wrong.empty())
                        faults.push_back("port " + std::to_string(port) + ":" + wrong);
                }
                grabber.unlockNextImage(image);
            }
            grabber.stop();
        } catch (const std::exception& e) {
            faults.push_back(std::string("error: ") + e.what());
            if (grabber.isRunning())
                grabber.stop();
        }
        for (const auto& [port, seen] : ports)
            if (!seen)
                faults.push_back("port " + std::to_string(port) + ": no image");
        return faults;
    }
};

TEST_P(FormatScenes, EveryEntryShowsTheScene)
{
    ASSERT_NO_FATAL_FAILURE(openCamera(GetParam().product));
    KgrbBase& grabber = *device->getGrabber();
    uint32_t entries = 0, shown = 0;
    for (uint32_t pipeline = 0; pipeline < grabber.getPipelineCount(); ++pipeline) {
        const std::vector<KipImageFormat> list = grabber.getcrFormatList(int32_t(pipeline));
        const KuSize<int> array = arrayOf(list);
        for (uint32_t index = 0; index < list.size(); ++index) {
            ++entries;
            const std::vector<std::string> faults = entryFaults(pipeline, index, array);
            shown += faults.empty();
            for (const std::string& fault : faults)
                ADD_FAILURE() << "\"" << list[index].getDescription() << "\" (pipeline " << pipeline << ", "
                              << list[index].toString() << ") " << fault;
        }
    }
    std::printf("[ scenes   ] %s: %u of %u entries show the scene\n", GetParam().name, shown, entries);
    EXPECT_GT(entries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cameras, FormatScenes,
                         ::testing::Values(tCamera{"Fx2Grey", 0x0B12, false}, tCamera{"Fx2Colour", 0x0C12, true},
                                           tCamera{"FpgaColour", 0xFC12, true}, tCamera{"FpgaFourPorts", 0xFC00, false},
                                           tCamera{"Ethernet", 0, false}),
                         [](const ::testing::TestParamInfo<tCamera>& info) { return std::string(info.param.name); });

} // namespace
