// The simulated Ethernet camera's images as a client receives them: the scene through the current
// format, moving in every column, as bright as exposure time x gain make it.
#include "ethernet/kethcamprotocol.h"
#include "image/kipimageformat.h"
#include "platform/tests/testsupport.h"
#include "sim/ethcameraserver.h"
#include "sim/sensorscene.h"
#include "sim/tests/rawcameraclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <memory>

using namespace KethCamProtocol;
using sim::EthCameraServer;

namespace {

constexpr uint32_t P = 1000; // packet size: chunks that end inside lines and pixels
constexpr uint32_t EXPOSURE = 0x1001;
constexpr uint32_t GAIN = 0x1023;

std::vector<uint8_t> words(std::initializer_list<uint32_t> values)
{
    return EthCameraServer::u32s(values);
}

// A camera server whose grabber shows the scene in one format, a greeted client that has started
// the images, and the client's image socket.
class SceneCamera
{
public:
    explicit SceneCamera(const EthCameraServer::SourceFormat& format)
    {
        EthCameraServer::GrabberModel model;
        model.formats = {format};
        model.image = EthCameraServer::eImage::SCENE;
        std::vector<EthCameraServer::Property> properties = EthCameraServer::defaultProperties();
        properties.push_back({GAIN, 2, true, "PROPID_CAM_GAIN_MONOCHROME_I", "Monochrome Gain", words({16}),
                              words({16}), words({16}), words({64}), words({1})});
        server.setProperties(properties);
        server.enableCamera({});
        server.enableGrabber(model);
        server.start("127.0.0.1", 0);
        m_client = std::make_unique<simtest::RawClient>(server.getPort());
        m_client->receive();
        send(CMD_NOTIFY_VERSION, {7, 0, 2, 0});

        m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(local);
        const timeval guard{zeltest::HANG_GUARD_MS / 1000, 0};
        const int buffer = 4 << 20;
        ::setsockopt(m_udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        ::setsockopt(m_udp, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        EXPECT_EQ(::bind(m_udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        EXPECT_EQ(::getsockname(m_udp, reinterpret_cast<sockaddr*>(&local), &length), 0);
        m_port = ntohs(local.sin_port);
        EXPECT_EQ(ask(CMD_START, words({0, P})).code, CMD_REPLY_START);
    }
    ~SceneCamera() { ::close(m_udp); }

    // One image of the format's size, put together as a client does: datagram k is chunk k, its
    // first four bytes from the reply's word k. frame: the reply's frame counter.
    std::vector<uint8_t> grab(uint32_t length, uint32_t& frame)
    {
        const EthCameraServer::Frame reply = ask(CMD_GET_IMAGE, words({m_nextId, length, m_port, 0}));
        EXPECT_EQ(reply.code, CMD_REPLY_IMAGE);
        const uint32_t chunks = (length + P - 1) / P;
        EXPECT_EQ(reply.payload.size(), 32 + 4 * size_t(chunks));
        frame = readU32(reply.payload.data() + 16);
        std::vector<uint8_t> image(length);
        std::vector<uint8_t> datagram(P);
        // the datagrams leave before the reply
        for (uint32_t n = 0; n < chunks; ++n) {
            const ssize_t got = ::recv(m_udp, datagram.data(), datagram.size(), 0);
            if (got < 4) {
                ADD_FAILURE() << "datagram " << n << " of " << chunks << " missing";
                break;
            }
            const uint32_t k = readU32(datagram.data()) - m_nextId;
            EXPECT_LT(k, chunks);
            if (k >= chunks)
                continue;
            std::memcpy(image.data() + size_t(k) * P, datagram.data(), size_t(got));
            std::memcpy(image.data() + size_t(k) * P, reply.payload.data() + 32 + 4 * k, 4);
        }
        m_nextId += chunks;
        send(CMD_NOTIFY_IMAGE_COMPLETE, {});
        return image;
    }
    void setValue(uint32_t id, uint32_t type, uint32_t value)
    {
        EXPECT_EQ(readU32(ask(CMD_SET_PROPERTY_ATTRIB, words({id, type, 0, 0x10000, value})).payload.data()), 0u);
    }
    void setRect(uint32_t id, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
    {
        EXPECT_EQ(readU32(ask(CMD_SET_PROPERTY_ATTRIB, words({id, 8, 0, 0x10000, x, y, width, height})).payload.data()),
                  0u);
    }

    EthCameraServer server;

private:
    void send(uint32_t code, std::vector<uint8_t> payload)
    {
        m_client->send(EthCameraServer::encode({code, ++m_tan, std::move(payload)}));
    }
    // The answer under the request's tan; notifications on the way are passed over.
    EthCameraServer::Frame ask(uint32_t code, std::vector<uint8_t> payload)
    {
        send(code, std::move(payload));
        for (;;) {
            EthCameraServer::Frame frame = m_client->receive();
            if (frame.tan == m_tan)
                return frame;
        }
    }

    std::unique_ptr<simtest::RawClient> m_client;
    int m_udp = -1;
    uint16_t m_port = 0;
    uint32_t m_tan = 1;
    uint32_t m_nextId = 100;
};

// The frame as the scene gives it, line by line with the padding zeroed.
std::vector<uint8_t> expectedFrame(const EthCameraServer::SourceFormat& f, sim::eColorFilter filter, uint32_t bytesPerPixel,
                                   double exposureMs, uint32_t frame)
{
    sim::tSensorLight light;
    light.filter = filter;
    light.exposureMs = exposureMs;
    light.referenceExposureMs = EthCameraServer::kSensorReferenceExposureMs;
    const sim::SensorScene scene(light, f.width, f.height);
    std::vector<uint8_t> out(f.imageSize, 0);
    for (uint32_t y = 0; y < f.height; ++y)
        scene.fillSensorRow(y, 0, f.width, frame, bytesPerPixel, out.data() + size_t(y) * f.lineSize);
    return out;
}

TEST(EthCameraServerScene, ImagesAreTheSceneThroughTheFormat)
{
    struct Case
    {
        const char* what;
        EthCameraServer::SourceFormat format;
        sim::eColorFilter filter;
        uint32_t bytesPerPixel;
    };
    const Case cases[] = {
        {"grey 8 bits", {kip::GRAY_8_BYTE, 0, 160, 40, "Mono8", 160, 160 * 40}, sim::eColorFilter::NONE, 1},
        {"Bayer GRBG 8 bits, padded lines", {kip::BAYER_GRBG_8_BYTE, 0, 98, 30, "GRBG8", 104, 104 * 30},
         sim::eColorFilter::GRBG, 1},
        {"Bayer RGGB 10 bits, padded lines", {kip::BAYER_RGGB_10_WORD, 0, 61, 20, "RGGB10", 130, 130 * 20},
         sim::eColorFilter::RGGB, 2},
    };
    for (const Case& c : cases) {
        SceneCamera camera(c.format);
        for (int n = 0; n < 2; ++n) {
            uint32_t frame = 0;
            const std::vector<uint8_t> image = camera.grab(c.format.imageSize, frame);
            EXPECT_EQ(image, expectedFrame(c.format, c.filter, c.bytesPerPixel, 10.0, frame)) << c.what << " " << n;
            std::vector<uint8_t> told(image.size());
            camera.server.imageBytes(frame, 0, told.data(), told.size());
            EXPECT_EQ(image, told) << c.what;
        }
    }
}

TEST(EthCameraServerScene, ARegionOfTheOtherParityNamesItsBayerOrder)
{
    // The filter lies on the sensor's array: a region starting at an odd column and row starts on
    // another colour, and the camera's format says which; its image is that part of the array.
    const EthCameraServer::SourceFormat full{kip::BAYER_GRBG_8_BYTE, 0, 160, 40, "GRBG8", 160, 160 * 40};
    SceneCamera camera(full);
    // the sensor of the format's size, its region 100 x 30 from (1, 1)
    camera.setRect(0x1041, 1, 1, 100, 30);
    const std::vector<uint8_t> list = camera.server.formatListPayload();
    ASSERT_GE(list.size(), 16u);
    const uint32_t colour = readU32(list.data());
    EXPECT_EQ(colour, uint32_t(kip::BAYER_GBRG_8_BYTE));
    EXPECT_EQ(readU32(list.data() + 8), 100u);
    sim::tSensorLight light;
    light.filter = sim::eColorFilter::GRBG;
    light.exposureMs = 10.0;
    light.referenceExposureMs = EthCameraServer::kSensorReferenceExposureMs;
    const sim::SensorScene array(light, 100, 30, sim::tSceneWindow{1, 1, 1, 160, 40});
    uint32_t frame = 0;
    const std::vector<uint8_t> image = camera.grab(100 * 30, frame);
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 100; ++x)
            ASSERT_EQ(image[y * 100 + x], uint8_t(array.sensorPixel(x, y, frame) >> 2)) << x << "," << y;
}

TEST(EthCameraServerScene, EveryColumnMovesFromImageToImage)
{
    const EthCameraServer::SourceFormat format{kip::GRAY_8_BYTE, 0, 200, 64, "Mono8", 200, 200 * 64};
    SceneCamera camera(format);
    uint32_t first = 0, second = 0;
    const std::vector<uint8_t> a = camera.grab(format.imageSize, first);
    const std::vector<uint8_t> b = camera.grab(format.imageSize, second);
    EXPECT_EQ(second, first + 1);
    for (uint32_t x = 0; x < format.width; ++x) {
        bool moved = false;
        for (uint32_t y = 0; y < format.height && !moved; ++y)
            moved = a[size_t(y) * format.lineSize + x] != b[size_t(y) * format.lineSize + x];
        EXPECT_TRUE(moved) << "column " << x;
    }
}

TEST(EthCameraServerScene, BrightnessFollowsExposureTimesGain)
{
    const EthCameraServer::SourceFormat format{kip::GRAY_8_BYTE, 0, 256, 64, "Mono8", 256, 256 * 64};
    SceneCamera camera(format);
    // the mean of the grey steps (the top quarter), which stay below saturation up to x1.8
    const auto stepsMean = [&] {
        uint32_t frame = 0;
        const std::vector<uint8_t> image = camera.grab(format.imageSize, frame);
        double sum = 0;
        for (size_t i = 0; i < size_t(format.width) * format.height / 4; ++i)
            sum += image[i];
        return sum / (double(format.width) * format.height / 4);
    };
    const auto exposure = [&](float ms) { camera.setValue(EXPOSURE, 3, std::bit_cast<uint32_t>(ms)); };
    exposure(4.0f);
    const double at4 = stepsMean();
    exposure(8.0f);
    const double at8 = stepsMean();
    exposure(4.0f);
    camera.setValue(GAIN, 2, 32);
    const double at4Gain2 = stepsMean();
    EXPECT_GT(at4, 20.0);
    EXPECT_NEAR(at8 / at4, 2.0, 0.05);
    EXPECT_NEAR(at4Gain2 / at4, 2.0, 0.05);
    // far beyond full scale every grey step but black saturates
    exposure(1000.0f);
    EXPECT_NEAR(stepsMean(), 255.0 * 7 / 8, 1.0);
}

TEST(EthCameraServerScene, ImagesOfTheSceneFollowEachOtherNoFasterThanTheirExposure)
{
    // As the USB cameras' sensors, which expose the next image while they read one out: the period
    // of the paced rate, or the exposure time where that is longer. The pattern has no exposure.
    struct Case
    {
        EthCameraServer::eImage image;
        float exposureMs;
        double framesPerSecond;
        int64_t periodNs;
    };
    const Case cases[] = {
        {EthCameraServer::eImage::SCENE, 10.0f, 30.0, int64_t(1e9 / 30.0)},
        {EthCameraServer::eImage::SCENE, 91.0f, 30.0, 91'000'000},
        {EthCameraServer::eImage::SCENE, 100.0f, 30.0, 100'000'000},
        {EthCameraServer::eImage::SCENE, 100.0f, 5.0, 200'000'000},
        {EthCameraServer::eImage::SCENE, 100.0f, 0.0, 0}, // unpaced
        {EthCameraServer::eImage::BYTE_PATTERN, 100.0f, 30.0, int64_t(1e9 / 30.0)},
    };
    for (const Case& c : cases) {
        EthCameraServer server;
        std::vector<EthCameraServer::Property> properties = EthCameraServer::defaultProperties();
        for (EthCameraServer::Property& property : properties)
            if (property.id == EXPOSURE)
                property.value = words({std::bit_cast<uint32_t>(c.exposureMs)});
        server.setProperties(properties);
        EthCameraServer::GrabberModel model;
        model.formats = {{kip::GRAY_8_BYTE, 0, 64, 16, "Mono8", 64, 64 * 16}};
        model.image = c.image;
        server.enableCamera({});
        server.enableGrabber(model);
        EXPECT_NEAR(double(server.framePeriodNs(c.framesPerSecond)), double(c.periodNs), 1000.0)
            << c.exposureMs << " ms at " << c.framesPerSecond << " fps, image " << int(c.image);
    }
}

TEST(EthCameraServerScene, TheDefaultSettingsShowTheSceneALittleBelowMidGrey)
{
    const EthCameraServer::SourceFormat format{kip::GRAY_8_BYTE, 0, 752, 480, "Mono8", 752, 752 * 480};
    SceneCamera camera(format);
    uint32_t frame = 0;
    const std::vector<uint8_t> image = camera.grab(format.imageSize, frame);
    double sum = 0;
    for (const uint8_t v : image)
        sum += v;
    const double mean = sum / double(image.size());
    // 0.7 of the scene's mean, about 127
    EXPECT_GT(mean, 80.0);
    EXPECT_LT(mean, 100.0);
}

} // namespace
