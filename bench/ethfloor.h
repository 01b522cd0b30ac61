#pragma once
// The floor of the Ethernet image benchmarks: the image stream of the in-process simulated camera
// server (CMD_GET_IMAGE over a camera's control pipe, the image as datagrams of the packet size)
// received by a plain recvmmsg loop on a UDP socket of its own. It does the image input's work
// without its bookkeeping: the same requests kept in flight over the same pipe, every datagram read
// in batches of 64 into a ring of slots and counted against its request, the reply awaited and
// acknowledged (CMD_NOTIFY_IMAGE_COMPLETE); while
// nothing has arrived it blocks in ppoll on the socket and the pipe's socket. A frame whose packets
// do not all come ends 100 ms after its reply (the rest counts lost).
//
// EthPlainCameraRig: a server and a camera opened and started on it with a given packet size, no
// grabber: the pipe the floor (and the image input's benchmark) requests images on.

#include "ethernet/kethcamera.h"
#include "ethernet/kethcamprotocol.h"
#include "ethernet/kethcontrolpipe.h"
#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethpnpcamera.h"
#include "foundation/log/kulog.h"
#include "foundation/properties/kurtproperty.h"
#include "foundation/core/kusystem.h"
#include "sim/ethcameraserver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelbench {

// Loopback only: discovery asks 127.0.0.1, nothing is broadcast.
inline void initEthernetOnce()
{
    static const bool done = [] {
        KuLog::instance().init("", KULOG_OFF, KULOG_ERROR, KULOG_OFF, false, "", "bench");
        KethPnpCamera::setDefaultConfig(KethDiscoveryConfig::fixed(
            {boost::asio::ip::make_address("127.0.0.1")},
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9)));
        return true;
    }();
    (void)done;
}

// The key of a server on 127.0.0.1 as discovery publishes it.
inline KhwDeviceKey ethServerKey(const sim::EthCameraServer& server)
{
    namespace asio = boost::asio;
    std::vector<unsigned char> reply(84, 0);
    KethCamProtocol::writeU32(reply.data(), 0x00020007);
    return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 0x5001, "Zelbart", "EthCam", 42, 1, 0,
                        std::make_unique<KethDeviceKeyData>(
                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()),
                            asio::ip::make_address("127.0.0.1"), false, 0,
                            KuDataBuffer<unsigned char>(84, reply.data())));
}

struct EthPlainCameraRig
{
    // bytesPerSecond 0: the server sends unpaced.
    EthPlainCameraRig(uint32_t packetSize, double bytesPerSecond)
    {
        using namespace KethCamProtocol;
        initEthernetOnce();
        server.enableCamera({});
        server.start("127.0.0.1");
        sim::EthCameraServer::ImagePlan plan;
        plan.bytesPerSecond = bytesPerSecond;
        server.setImagePlan(plan);
        camera = std::make_unique<KethCamera>("", ethServerKey(server));
        camera->init(false);
        packetProperty = std::make_unique<KuRtProperty>(
            KethCamera::PACKET_SIZE_PROPERTY, "EthPacketSize", "packet size", KuBaseProperty::PROPERTY_TYPE_INT,
            KuVariant(int32_t(packetSize)), false, KuVariant(), KuVariant(), KuVariant(), KuVariant(),
            KuBaseProperty::PROPERTY_TYPE_INT);
        camera->getPublicProvider().addProperty(packetProperty.get());
        KuDataBuffer<unsigned char> start(4, static_cast<unsigned char>(0));
        start[2] = uint8_t(packetSize);
        start[3] = uint8_t(packetSize >> 8);
        const CmdFrame answer = camera->getrControlPipe().sendCmdWaitReply(CMD_START, start, true);
        camera->setServerImagePort(uint16_t(answer.payload[0] | answer.payload[1] << 8));
    }
    ~EthPlainCameraRig()
    {
        camera->getPublicProvider().removeProperty(packetProperty.get());
        camera.reset();
        server.stop();
    }
    EthPlainCameraRig(const EthPlainCameraRig&) = delete;
    EthPlainCameraRig& operator=(const EthPlainCameraRig&) = delete;

    sim::EthCameraServer server;
    std::unique_ptr<KethCamera> camera;
    std::unique_ptr<KuRtProperty> packetProperty;
};

class EthRecvmmsgFloor
{
public:
    static constexpr uint32_t BATCH = 64;

    EthRecvmmsgFloor(KethControlPipe& pipe, uint32_t bytes, uint32_t packetSize, uint32_t inFlight)
        : m_pipe(pipe), m_bytes(bytes), m_packetSize(packetSize), m_inFlight(inFlight),
          m_count(bytes / packetSize + (bytes % packetSize > 4 ? 1 : 0))
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000001);
        socklen_t length = sizeof(local);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(local.sin_port);
        // Twice the frames in flight, as the image input asks for its sockets.
        int size = int(std::min<uint64_t>(uint64_t(inFlight) * bytes * 2, 0x7FFFFFFF));
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        m_slots = inFlight * (m_count + 1);
        m_memory.resize(size_t(m_slots) * packetSize);
        m_tcp = pipe.getInterface().getrTcpSocket(int(pipe.getSocketId())).native_handle();
    }
    ~EthRecvmmsgFloor()
    {
        for (Request& r : m_requests)
            r.transfer.wait();
        ::close(m_fd);
    }
    EthRecvmmsgFloor(const EthRecvmmsgFloor&) = delete;
    EthRecvmmsgFloor& operator=(const EthRecvmmsgFloor&) = delete;

    // Receives frames whole images, at most inFlight requested ahead; none is left in flight.
    void run(uint32_t frames)
    {
        uint32_t requested = 0;
        while (requested < std::min(frames, m_inFlight)) {
            request();
            ++requested;
        }
        for (uint32_t done = 0; done < frames; ++done) {
            receiveFront();
            if (requested < frames) {
                request();
                ++requested;
            }
        }
    }

    // One image with inFlight requested ahead, which stay in flight (a stream).
    void next()
    {
        while (m_requests.size() < m_inFlight)
            request();
        receiveFront();
    }

    uint64_t getReceivedPackets() const { return m_received; }
    uint64_t getExpectedPackets() const { return m_expected; }

private:
    struct Request
    {
        KhwSingleTransfer transfer;
        uint32_t firstId;
        uint32_t got;
        std::array<unsigned char, 12> payload;
    };

    void request()
    {
        std::array<unsigned char, 12> payload{};
        KethCamProtocol::writeU32(payload.data(), m_nextId);
        KethCamProtocol::writeU32(payload.data() + 4, m_bytes);
        payload[8] = uint8_t(m_port);
        payload[9] = uint8_t(m_port >> 8);
        m_requests.push_back(Request{
            m_pipe.sendCmd(KethCamProtocol::CMD_GET_IMAGE, KuDataBuffer<unsigned char>(12, payload.data())), m_nextId,
            0, payload});
        m_nextId += m_count;
    }

    // The oldest request's packets (or its reply and 100 ms), then its reply.
    void receiveFront()
    {
        int64_t graceEnd = 0;
        while (m_requests.front().got < m_count) {
            for (uint32_t j = 0; j < BATCH; ++j) {
                m_vectors[j] = iovec{m_memory.data() + size_t((m_slot + j) % m_slots) * m_packetSize, m_packetSize};
                m_messages[j].msg_hdr = msghdr{};
                m_messages[j].msg_hdr.msg_iov = &m_vectors[j];
                m_messages[j].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(m_fd, m_messages.data(), BATCH, MSG_DONTWAIT, nullptr);
            for (int j = 0; j < n; ++j) {
                const uint32_t id =
                    KethCamProtocol::readU32(m_memory.data() + size_t((m_slot + uint32_t(j)) % m_slots) * m_packetSize);
                for (Request& r : m_requests)
                    if (id - r.firstId < m_count) {
                        ++r.got;
                        break;
                    }
            }
            if (n > 0) {
                m_slot = (m_slot + uint32_t(n)) % m_slots;
                continue;
            }
            if (m_pipeDue)
                m_pipe.process();
            int timeoutMs = 100;
            if (m_requests.front().transfer.getInfo()->finished) {
                const int64_t now = kuPerformanceCounter();
                if (graceEnd == 0)
                    graceEnd = now + kuPerformanceFrequency() / 10;
                else if (now >= graceEnd)
                    break;
                timeoutMs = int((graceEnd - now) * 1000 / kuPerformanceFrequency()) + 1;
            }
            std::array<pollfd, 2> wait{pollfd{m_fd, POLLIN, 0}, pollfd{m_tcp, POLLIN, 0}};
            const int ready = ::poll(wait.data(), wait.size(), timeoutMs);
            m_pipeDue = ready <= 0 || wait[1].revents != 0;
        }
        Request front = m_requests.front();
        m_requests.pop_front();
        front.transfer.wait();
        // The protocol's acknowledgement of the image, as the image input sends it.
        m_pipe.sendCmd(KethCamProtocol::CMD_NOTIFY_IMAGE_COMPLETE,
                       KuDataBuffer<unsigned char>(12, front.payload.data()));
        m_pipeDue = true;
        m_received += front.got;
        m_expected += m_count;
    }

    KethControlPipe& m_pipe;
    uint32_t m_bytes;
    uint32_t m_packetSize;
    uint32_t m_inFlight;
    uint32_t m_count; // packets per image
    int m_fd = -1;
    int m_tcp = -1;
    uint16_t m_port = 0;
    uint32_t m_slots = 0;
    uint32_t m_slot = 0;
    std::vector<unsigned char> m_memory;
    std::array<mmsghdr, BATCH> m_messages{};
    std::array<iovec, BATCH> m_vectors{};
    std::deque<Request> m_requests; // oldest first
    uint32_t m_nextId = 0x40000000;
    bool m_pipeDue = true;
    uint64_t m_received = 0;
    uint64_t m_expected = 0;
};

// The paths beside the loss tables that lose nothing: 1 stalls (every 50th datagram held 30 ms),
// 2 reordering (10 % of the datagrams held up to 20 ms). The held datagrams trail the reply.
inline sim::EthCameraServer::ImagePlan ethPathPlan(int64_t path)
{
    sim::EthCameraServer::ImagePlan plan;
    if (path == 1) {
        plan.holdEvery = 50;
        plan.holdMs = 30.0;
    } else {
        plan.reorderProbability = 0.1;
        plan.reorderMaxMs = 20.0;
    }
    return plan;
}

} // namespace zelbench
