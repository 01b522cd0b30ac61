// Ethernet key data and discovery, against simulated camera servers on loopback addresses only.
#include "ethernet/kethpnpcamera.h"
#include "ethernet/kethcamprotocol.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwdevicebase.h"
#include "hardware/khwpnpmanager.h"
#include "platform/tests/testsupport.h"
#include "sim/ethcameraserver.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KethCamProtocol;
using sim::EthCameraServer;
namespace asio = boost::asio;

namespace {

KhwDeviceKey ethKey(const std::string& address, uint16_t port, bool busy)
{
    const unsigned char reply[4] = {1, 2, 3, 4};
    return KhwDeviceKey(KhwDeviceKey::ETH, 0x7A3E, 1, "Zelbart", "EthCam", 42, 1, 0,
                        std::make_unique<KethDeviceKeyData>(
                            asio::ip::tcp::endpoint(asio::ip::make_address(address), port),
                            asio::ip::make_address("127.0.0.1"), busy, 0, KuDataBuffer<unsigned char>(4, reply)));
}

// A valid reply datagram for the tan.
std::vector<unsigned char> replyDatagram(uint32_t tan, uint32_t version = 0x00020007)
{
    // 16 header bytes plus an 84-byte payload, the smallest payload parseReply takes; the "payload
    // under 84" case below declares 83 and is rejected.
    std::vector<unsigned char> bytes(16 + 84, 0);
    encodeHeader(bytes.data(), FrameHeader{FRAME_MAGIC, CMD_REPLY_UDP_PING, tan, 84});
    unsigned char* p = bytes.data() + 16;
    // Major version in the upper 16 bits (2) and minor in the lower (7); the cases below show that
    // any minor is accepted but majors 1 and 3 are not.
    writeU32(p, version);
    p[6] = 1;
    // Vendor id stored low byte first: 0x3E + 0x7A·256 reads back as 0x7A3E.
    p[8] = 0x3E, p[9] = 0x7A, p[10] = 0x01;
    std::memcpy(p + 12, "Zelbart", 7);
    // Because no zero ends the 32 filled bytes, the parser must stop at the field's end, which the
    // test checks as exactly 32 'x'.
    std::memset(p + 44, 'x', 32); // no terminator in the field
    writeU32(p + 76, 1234);
    // Low byte first: 0x58 + 0x1B·256 = 88 + 6912.
    p[80] = 0x58, p[81] = 0x1B; // 7000
    p[82] = 2, p[83] = 5;
    return bytes;
}

// A reply counts when it is read within its cycle: cases that need the camera's replies use cycles
// of a second or more, which a loaded machine does not miss; short cycles only where none is needed.
KethDiscoveryConfig loopback(const EthCameraServer& server, std::initializer_list<const char*> addresses,
                             double cycleMs = 2000.0)
{
    KethInterface::tAddressSet set;
    for (const char* address : addresses)
        set.insert(asio::ip::make_address(address));
    // Binds to the listed local addresses and aims discovery at the simulated server's port
    // instead of the default broadcast target on port 23141.
    KethDiscoveryConfig config = KethDiscoveryConfig::fixed(
        set, asio::ip::udp::endpoint(asio::ip::make_address(server.getAddress()), server.getDiscoveryPort()));
    config.cycleMs = cycleMs;
    // The first scan waits within the first cycle.
    config.initialWaitMs = cycleMs / 2;
    return config;
}

// Records the changeFlags of every list update in arrival order, so a test can count the publishes
// and check single bits.
struct FlagSink : KuCallbackSink<KhwDeviceKeyListUpdatedCallback>
{
    KuEmpty onCallback(const KhwDeviceKeyListUpdatedCallback& record) override
    {
        flags.push_back(record.changeFlags);
        return KuEmpty{};
    }
    std::vector<uint32_t> flags;
};

// Polls check until a cycle has ended (the tan moved on) and returns the flags.
uint32_t nextCycle(KethPnpCamera& pnp)
{
    // The tan changes when a cycle ends. Only the last check's flags are returned, so a bit
    // reported by an earlier check in the same wait is lost. The loop ends after HANG_GUARD_MS
    // rounds of 1 ms, so a cycle that never ends cannot hang the test.
    const uint32_t tan = pnp.getTan();
    uint32_t flags = 0;
    for (int i = 0; i < zeltest::HANG_GUARD_MS && pnp.getTan() == tan; ++i) {
        flags = pnp.check();
        kuSleep(1);
    }
    return flags;
}

// Opening a device on a key makes KethPnpCamera keep that key through missed cycles, as the
// missed-cycle test relies on.
class OpenDevice : public KhwDeviceBase
{
public:
    using KhwDeviceBase::KhwDeviceBase;
};

} // namespace

TEST(KethDeviceKeyData, TextBusyAndSharedReply)
{
    const KhwDeviceKey key = ethKey("10.0.0.5", 7000, false);
    EXPECT_EQ(key.getKeyData()->toString(), "<10.0.0.5:7000>");
    EXPECT_EQ(ethKey("10.0.0.5", 7000, true).getKeyData()->toString(), "<10.0.0.5:7000><BUSY>");
    EXPECT_TRUE(ethKey("10.0.0.5", 7000, true).isBusy());

    auto original = std::make_unique<KhwDeviceKey>(key);
    const KhwDeviceKey copy = *original;
    const auto* a = getEthDeviceKeyData(*original);
    const auto* b = getEthDeviceKeyData(copy);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->getDiscoveryReply().sharesDataspace(b->getDiscoveryReply()));
    // Destroying the original must not free the shared reply buffer; the copy still reads all four
    // bytes, the last being 4.
    original.reset();
    ASSERT_EQ(b->getDiscoveryReply().getLength(), 4u);
    EXPECT_EQ(b->getDiscoveryReply()[3], 4);
}

TEST(KethDeviceKeyData, OnlyEthernetKeysAreEthernetCameraKeys)
{
    EXPECT_TRUE(isEthCameraDeviceKey(ethKey("10.0.0.5", 7000, false)));
    // A default key has no key data, and a USB key with the same vendor is not accepted either.
    EXPECT_FALSE(isEthCameraDeviceKey(KhwDeviceKey()));
    EXPECT_FALSE(isEthCameraDeviceKey(KhwDeviceKey(KhwDeviceKey::USB, 0x7A3E, 1, "Zelbart", "cam", 1, 1, 0)));
    EXPECT_EQ(getEthDeviceKeyData(KhwDeviceKey()), nullptr);
}

TEST(KethPnpCamera, ParsesOnlyWholeValidReplies)
{
    KethPnpCamera::tReply reply;
    std::vector<unsigned char> good = replyDatagram(5);
    ASSERT_TRUE(KethPnpCamera::parseReply(good.data(), good.size(), 5, reply));
    EXPECT_EQ(reply.vendorId, 0x7A3E);
    EXPECT_EQ(reply.manufacturer, "Zelbart");
    EXPECT_EQ(reply.productName, std::string(32, 'x')); // bounded by its field
    EXPECT_EQ(reply.serialNumber, 1234u);
    EXPECT_EQ(reply.tcpPort, 7000);
    EXPECT_TRUE(reply.busy);
    EXPECT_EQ(reply.versionMajor, 2);
    EXPECT_EQ(reply.payloadLength, 84u);

    struct Case
    {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
        bool accepted;
    };
    // Each case damages a fresh valid datagram one way. "extra bytes kept" sends 200 bytes and
    // declares 184 = 200 − 16. "truncated" leaves 60 payload bytes while the header still declares
    // 84. "declares more than sent" claims 240 with only 84 present.
    const Case cases[] = {
        {"minor version any", [](auto& d) { writeU32(d.data() + 16, 0x0002FFFF); }, true},
        {"extra bytes kept", [](auto& d) { d.resize(200, 7); writeU32(d.data() + 12, 184); }, true},
        {"major 3", [](auto& d) { writeU32(d.data() + 16, 0x00030007); }, false},
        {"major 1", [](auto& d) { writeU32(d.data() + 16, 0x00010007); }, false},
        {"wrong magic", [](auto& d) { d[0] ^= 1; }, false},
        {"wrong code", [](auto& d) { writeU32(d.data() + 4, CMD_UDP_PING); }, false},
        {"wrong tan", [](auto& d) { writeU32(d.data() + 8, 6); }, false},
        {"payload under 84", [](auto& d) { writeU32(d.data() + 12, 83); d.resize(16 + 83); }, false},
        {"truncated", [](auto& d) { d.resize(16 + 60); }, false},
        {"declares more than sent", [](auto& d) { writeU32(d.data() + 12, 240); }, false},
        {"header only", [](auto& d) { d.resize(16); }, false},
        {"short header", [](auto& d) { d.resize(15); }, false},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> datagram = replyDatagram(5);
        c.damage(datagram);
        EXPECT_EQ(KethPnpCamera::parseReply(datagram.data(), datagram.size(), 5, reply), c.accepted) << c.what;
    }
}

TEST(KethPnpCamera, SettingsFromTheEnvironmentForm)
{
    // Fields are separated by ';'. bind takes comma-separated numeric addresses, and target takes
    // address:port. The rejected forms include an empty bind, a host name, a missing port, port 0,
    // a port above 65535, an unknown key and a key without '='.
    const KethDiscoveryConfig config = KethDiscoveryConfig::parse("bind=127.0.0.1,127.0.0.2;target=127.0.0.1:40123");
    EXPECT_EQ(config.target, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 40123));
    KethInterface eth{KhwDeviceKey()};
    // The address source returns the configured bind set whatever the interface, here both
    // addresses.
    EXPECT_EQ(config.addressSource(eth, 0).size(), 2u);
    EXPECT_EQ(KethDiscoveryConfig().target, asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), 23141));
    for (const char* bad : {"bind=", "bind=localhost", "target=127.0.0.1", "target=127.0.0.1:0", "target=1.2.3.4:99999",
                            "mode=x", "bind"})
        EXPECT_THROW(KethDiscoveryConfig::parse(bad), KxBase) << bad;
}

TEST(KethPnpCamera, FirstScanWaitsAndPublishesWithoutArrival)
{
    EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    LevelLogCapture log;
    KethPnpCamera pnp(loopback(server, {"127.0.0.1"}));
    FlagSink sink;
    pnp.connect(&sink);
    const int64_t before = kuPerformanceCounter();
    // The first scan blocks inside the initial wait until the camera answers. It then publishes
    // once with CHANGE_INIT but not CHANGE_ARRIVAL, so the following check has nothing to report.
    pnp.scan();
    EXPECT_GE(double(kuPerformanceCounter() - before) / 1e6, 200.0);
    ASSERT_EQ(pnp.getDeviceKeyList().size(), 1u);
    const KhwDeviceKey& key = *pnp.getDeviceKeyList().begin();
    EXPECT_EQ(key.getProductName(), "EthCam");
    EXPECT_EQ(key.getSerialNumber(), 42u);
    const KethDeviceKeyData* data = getEthDeviceKeyData(key);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getCameraEndpoint().port(), server.getPort());
    EXPECT_EQ(data->getLocalAddress(), asio::ip::make_address("127.0.0.1"));
    EXPECT_FALSE(data->isBusy());
    EXPECT_EQ(data->getDiscoveryReply().getLength(), 84u);
    ASSERT_EQ(sink.flags.size(), 1u);
    EXPECT_TRUE(sink.flags[0] & KethPnpCamera::CHANGE_INIT);
    EXPECT_FALSE(sink.flags[0] & KethPnpCamera::CHANGE_ARRIVAL);
    EXPECT_EQ(pnp.check(), 0u);
}

TEST(KethPnpCamera, TanAfterTheLastIsOne)
{
    EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    // No reply matters here, so a 20 ms cycle is enough. The tan wraps from 0xFFFFFFFF to 1,
    // skipping 0.
    KethPnpCamera pnp(loopback(server, {"127.0.0.1"}, 20.0));
    pnp.setTan(0xFFFFFFFF);
    nextCycle(pnp);
    EXPECT_EQ(pnp.getTan(), 1u);
}

TEST(KethPnpCamera, OneCameraOnTwoAddressesIsListedOnce)
{
    EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    KethPnpCamera pnp(loopback(server, {"127.0.0.1", "127.0.0.2"}, 1000.0));
    EXPECT_EQ(pnp.getBindingCount(), 2u);
    pnp.scan();
    nextCycle(pnp);
    nextCycle(pnp);
    // Two bound addresses each ping once per cycle, so the scan and two cycles yield at least four
    // replies. These are merged into one known camera, and since it keeps answering it is never
    // removed.
    EXPECT_GE(server.getImageCounters().discoveryReplies.load(), 4u);
    ASSERT_EQ(pnp.getKnownList().size(), 1u);
    EXPECT_FALSE(pnp.check() & KethPnpCamera::CHANGE_REMOVAL);
}

TEST(KethPnpCamera, BadRepliesAreDropped)
{
    // Each fault makes the server send a reply that parseReply rejects. The counter shows a reply
    // went out, yet the known list must stay empty.
    for (auto fault : {EthCameraServer::DISCOVERY_SHORT_PAYLOAD, EthCameraServer::DISCOVERY_TRUNCATED,
                       EthCameraServer::DISCOVERY_WRONG_TAN, EthCameraServer::DISCOVERY_MAJOR_3,
                       EthCameraServer::DISCOVERY_OVERLONG}) {
        EthCameraServer server;
        server.enableCamera({});
        server.setDiscoveryFault(fault);
        server.start("127.0.0.1");
        KethPnpCamera pnp(loopback(server, {"127.0.0.1"}, 30.0));
        nextCycle(pnp);
        EXPECT_TRUE(zeltest::waitUntil([&] { return server.getImageCounters().discoveryReplies.load() >= 1; })) << fault;
        nextCycle(pnp);
        EXPECT_TRUE(pnp.getKnownList().empty()) << fault;
    }
}

TEST(KethPnpCamera, MissedCycleRemovesUnlessOpenAndBusyIsFollowed)
{
    EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    LevelLogCapture log;
    KethPnpCamera pnp(loopback(server, {"127.0.0.1"}, 1000.0));
    pnp.scan();
    ASSERT_EQ(pnp.getDeviceKeyList().size(), 1u);
    const KhwDeviceKey key = *pnp.getDeviceKeyList().begin();

    // This program marks it busy.
    pnp.setBusy(key, true);
    // setBusy on a known key marks it busy at once and raises CHANGE_BUSY on the next check. On an
    // unknown key it changes nothing.
    EXPECT_TRUE(pnp.check() & KethPnpCamera::CHANGE_BUSY);
    EXPECT_TRUE(pnp.getKnownList().begin()->isBusy());
    pnp.scan();
    pnp.setBusy(ethKey("10.9.9.9", 1, false), true); // unknown: nothing
    EXPECT_EQ(pnp.check() & KethPnpCamera::CHANGE_BUSY, 0u);
    pnp.setBusy(key, false);
    pnp.scan();

    // From here on the server answers no ping, so every later cycle is a missed one.
    server.setDiscoveryFault(EthCameraServer::DISCOVERY_SILENT);
    {
        // While the manager and the open device exist, two missed cycles must not remove the
        // camera.
        KhwPnpManager manager;
        OpenDevice device(key);
        nextCycle(pnp);
        nextCycle(pnp);
        EXPECT_EQ(pnp.check() & KethPnpCamera::CHANGE_REMOVAL, 0u);
        EXPECT_EQ(pnp.getKnownList().size(), 1u);
    }
    nextCycle(pnp);
    // Once the device is closed, the removal is reported within two further cycles.
    EXPECT_TRUE(nextCycle(pnp) & KethPnpCamera::CHANGE_REMOVAL);
    EXPECT_TRUE(pnp.getKnownList().empty());
}

TEST(KethPnpCamera, ServerReportsBusyWhileAClientIsConnected)
{
    EthCameraServer server;
    server.enableCamera({});
    server.start("127.0.0.1");
    KethPnpCamera pnp(loopback(server, {"127.0.0.1"}, 1000.0));
    pnp.scan();
    ASSERT_EQ(pnp.getDeviceKeyList().size(), 1u);
    EXPECT_FALSE(pnp.getDeviceKeyList().begin()->isBusy());
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.getPort()));
    // The busy state can only show once the server has accepted the connection.
    for (int i = 0; i < zeltest::HANG_GUARD_MS && !server.hasClient(); ++i)
        kuSleep(1);
    uint32_t flags = 0;
    // The busy flag is carried in the server's replies, so it may take a few cycles to appear; ten
    // is the limit before the test fails.
    for (int i = 0; i < 10 && !(flags & KethPnpCamera::CHANGE_BUSY); ++i)
        flags = nextCycle(pnp);
    EXPECT_TRUE(flags & KethPnpCamera::CHANGE_BUSY);
    EXPECT_TRUE(pnp.getKnownList().begin()->isBusy());
}
