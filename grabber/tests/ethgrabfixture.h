#pragma once
// A simulated Ethernet camera with its own grabber on 127.0.0.1, and the helpers the Ethernet
// grabber tests share.
#include "ethernet/tests/ethcamerafixture.h"
#include "grabber/cameras/kgrbethcamera.h"
#include "hardware/sensors/khwsensordrivers.h"
#include "image/kipimageformat.h"
#include "platform/tests/testsupport.h"

#include <chrono>
#include <functional>

namespace grbtest {

inline void registerSensorsOnce()
{
    static const bool done = [] {
        khwRegisterSensorDrivers();
        return true;
    }();
    (void)done;
}

inline sim::EthCameraServer::SourceFormat mono8(uint32_t w, uint32_t h, const std::string& text = "Mono8")
{
    return {kip::GRAY_8_BYTE, 0, w, h, text, w, w * h};
}

// The server's pattern: byte i of image f is byte i % 4 of ((f & 0xFF) << 24) | (i / 4).
inline bool matchesPattern(const KgrbImage& image, uint32_t frame)
{
    const KuDataBuffer<unsigned char>& data = image.getDataBuffer();
    const unsigned char* p = data.getConstPtr();
    const uint32_t n = data.getLength();
    for (uint32_t i = 0; i + 4 <= n; i += 4)
        if (KethCamProtocol::readU32(p + i) != (((frame & 0xFF) << 24) | ((i / 4) & 0xFFFFFF)))
            return false;
    for (uint32_t i = n & ~3u; i < n; ++i)
        if (p[i] != sim::EthCameraServer::patternByte(frame, i))
            return false;
    return true;
}

class EthGrabFixture
{
public:
    // Starts the server (camera and grabber model) and opens the camera and the grabber on it.
    void openServer(uint32_t version = 0x00020007, sim::EthCameraServer::GrabberModel model = defaultModel(),
                    uint32_t ports = 1)
    {
        registerSensorsOnce();
        (void)ethtest::loopbackDiscovery();
        server.setVersion(version);
        sim::EthCameraServer::CameraModel camera;
        camera.sensorPorts = ports;
        server.enableCamera(camera);
        server.enableGrabber(model);
        server.start("127.0.0.1");
    }
    void open(uint32_t version = 0x00020007, sim::EthCameraServer::GrabberModel model = defaultModel(),
              uint32_t ports = 1)
    {
        openServer(version, model, ports);
        camera = std::make_unique<KethCamera>("", ethtest::keyOf(server));
        camera->init(true);
        grabber = std::make_unique<KgrbEthCamera>("", camera.get());
    }
    static sim::EthCameraServer::GrabberModel defaultModel()
    {
        sim::EthCameraServer::GrabberModel model;
        model.formats = {mono8(64, 48, "Small"), mono8(32, 16, "Tiny")};
        model.clockRate = 10000000;
        model.clockOffset = 123456789;
        return model;
    }
    // Lets the grabber process what arrived until the condition holds (false after the hang guard).
    bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = zeltest::HANG_GUARD_MS)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            grabber->process();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // exposeSensorProperties and wait for the format and the clock synchronisation.
    void expose()
    {
        grabber->exposeSensorProperties();
        ASSERT_TRUE(pumpUntil([this] {
            return grabber->getServerTickRate() != 0 && grabber->getPipeline(0).m_imageSize != 0;
        }));
    }

    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
    std::unique_ptr<KgrbEthCamera> grabber;
};

} // namespace grbtest
