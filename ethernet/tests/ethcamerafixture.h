#pragma once
// A KethCamera connected to a simulated camera server on 127.0.0.1 (discovery loopback only).
#include "ethernet/kethcamera.h"
#include "ethernet/kethpnpcamera.h"
#include "sim/ethcameraserver.h"

#include "platform/tests/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace ethtest {

// The bound of a wait for the image input: far beyond any grace, only a guard against a hang.
inline constexpr std::chrono::seconds WAIT_BOUND{90};

// Runs a blocking call (a wait for images) on a thread of its own and returns when it does; a call
// that has not returned within the bound ends the test program with the message, since its thread
// still uses the camera and nothing could be torn down after it.
template <class Call>
void within(const char* what, Call call, std::chrono::seconds bound = WAIT_BOUND)
{
    if (!zeltest::returnsWithin(bound, std::move(call))) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what, static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// A transfer's wait, bounded.
template <class Transfer>
bool waited(const Transfer& transfer)
{
    bool whole = false;
    within("a wait for a transfer", [&] { whole = transfer.wait(); });
    return whole;
}

// The image input's wait for all its images, bounded.
template <class Io>
void waitedAll(Io& io)
{
    within("a wait for every image", [&] { io.waitForAll(); });
}

inline bool loopbackDiscovery()
{
    namespace asio = boost::asio;
    static const bool set = [] {
        KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
            {asio::ip::make_address("127.0.0.1")}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
        return true;
    }();
    return set;
}

// The key discovery publishes for the server; busy marks it as opened by another client.
inline KhwDeviceKey keyOf(const sim::EthCameraServer& server, const std::string& product = "EthCam", bool busy = false,
                          uint32_t serial = 42)
{
    namespace asio = boost::asio;
    std::vector<unsigned char> reply(84, 0);
    KethCamProtocol::writeU32(reply.data(), 0x00020007);
    return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", product, serial, 1, 0,
                        std::make_unique<KethDeviceKeyData>(
                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                            asio::ip::make_address("127.0.0.1"), busy, 0,
                            KuDataBuffer<unsigned char>(84, reply.data())));
}

inline std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A frame as the pipe hands it to the camera's sink.
inline KethCamProtocol::CmdFrame frameOf(uint32_t code, const std::vector<uint8_t>& payload)
{
    KethCamProtocol::CmdFrame frame;
    KethCamProtocol::writeU32(frame.header.getPtr(), KethCamProtocol::FRAME_MAGIC);
    KethCamProtocol::writeU32(frame.header.getPtr() + 4, code);
    KethCamProtocol::writeU32(frame.header.getPtr() + 12, uint32_t(payload.size()));
    frame.payload = KuDataBuffer<unsigned char>(uint32_t(payload.size()), payload.data());
    return frame;
}

// One image a grab took: its frame counter (0 without parameters) and whether it came whole.
struct TakenImage
{
    uint32_t frame = 0;
    bool whole = false;
};

// Keeps inFlight images of the length pending on the camera's image input until count have ended;
// returns how many failed (each a short transfer, or the permanent stall of a path that delivered
// nothing). taken, when given, receives each image.
inline uint32_t grabImages(KethCamera& camera, uint32_t length, uint32_t count, uint32_t inFlight = 4,
                           std::vector<TakenImage>* taken = nullptr)
{
    KethCameraImageIo& io = *camera.getImageIo();
    std::vector<KuDataBuffer<unsigned char>> buffers;
    for (uint32_t i = 0; i < inFlight; ++i)
        buffers.emplace_back(length, camera.getBufferAllocator());
    std::deque<std::pair<KhwSingleTransfer, size_t>> pending;
    for (size_t i = 0; i < buffers.size() && i < count; ++i)
        pending.emplace_back(io.read(buffers[i]), i);
    uint32_t done = 0, failed = 0;
    while (!pending.empty()) {
        auto [image, index] = pending.front();
        pending.pop_front();
        const bool whole = waited(image);
        // 4: datagrams missing; 6: the image that completed a silence of the path (one that
        // delivers nothing for the dead-path silence).
        EXPECT_TRUE(whole || image.getInfo()->errorCode == 4u || image.getInfo()->errorCode == 6u)
            << image.getInfo()->errorCode;
        failed += whole ? 0 : 1;
        if (taken) {
            const KuVariant& user = image.getUserData();
            const uint32_t frame = user.isType<KethCamProtocol::CmdReplyImageParams>()
                                       ? user.getcr<KethCamProtocol::CmdReplyImageParams>().frameCounter
                                       : 0;
            taken->push_back({frame, whole});
        }
        if (++done + pending.size() < count)
            pending.emplace_back(io.read(buffers[index]), index);
    }
    return failed;
}

class CameraFixture
{
public:
    void open(bool readProperties = true, const std::string& product = "EthCam")
    {
        (void)loopbackDiscovery();
        server.enableCamera(sim::EthCameraServer::CameraModel{});
        server.start("127.0.0.1");
        camera = std::make_unique<KethCamera>("", keyOf(server, product));
        camera->init(readProperties);
    }
    // Frames of the code the server received, in order.
    std::vector<sim::EthCameraServer::Frame> received(uint32_t code) const
    {
        std::vector<sim::EthCameraServer::Frame> out;
        for (auto& frame : server.getReceivedFrames())
            if (frame.code == code)
                out.push_back(frame);
        return out;
    }

    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
};

} // namespace ethtest
