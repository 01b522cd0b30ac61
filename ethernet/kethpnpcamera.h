#pragma once
// KethPnpCamera: the plug-and-play enumerator of Ethernet cameras. It pings the camera servers from
// every bound local address and turns each valid reply into a device key of type ETH whose payload
// is a KethDeviceKeyData.
//
// Discovery runs in cycles: a ping with a new tan from every binding starts one; check collects the
// replies; the first check after the cycle time ends it, compares the cameras that replied with the
// known ones, publishes the difference as change flags and starts the next cycle. A cycle whose end
// is seen only after the discard time is dropped whole (CHANGE_INIT).
//
// Where it pings is a seam (KethDiscoveryConfig): by default every bindable local IPv4 address and
// the limited broadcast 255.255.255.255:23141. Tests set loopback addresses and the simulated
// server's discovery endpoint, through setDefaultConfig before the first instance() or the
// environment value ZELBART_ETH_DISCOVERY="bind=127.0.0.1[,127.0.0.2...];target=127.0.0.1:40123".
//
// Discovery datagram, little-endian: the 16-byte frame header {0xFF6C655A, code, tan, length}.
// Reply payload (length >= 84): 0 u32 protocol version, 4 u16 kept, 6 u8 flags (bit 0 busy), 8 u16
// vendor id, 10 u16 product id, 12 char[32] manufacturer, 44 char[32] product, 76 u32 serial,
// 80 u16 TCP port, 82 u8 version major, 83 u8 minor, 84.. further bytes kept with the payload.
//
// Used on the GUI thread; the lock guards the lists against nested calls.

#include "ethernet/kethdevicekeydata.h"
#include "ethernet/kethinterface.h"
#include "foundation/core/kumutex.h"
#include "foundation/core/kutimer.h"
#include "hardware/khwpnpenumeratorbase.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

struct KethDiscoveryConfig
{
    using tAddressSource = std::function<KethInterface::tAddressSet(KethInterface& ethInterface, int probeSocket)>;

    // Empty: the interface's bindableAddresses.
    tAddressSource addressSource;
    boost::asio::ip::udp::endpoint target{boost::asio::ip::address_v4::broadcast(), 23141};
    // A cycle ends at the first check after cycleMs; one ended later than discardMs is dropped.
    double cycleMs = 2000.0;
    double discardMs = 5500.0;
    // A first scan within initialWaitMs of the ping waits until initialWaitMs + 1 after it.
    double initialWaitMs = 250.0;

    // Fixed addresses in place of the host's.
    static KethDiscoveryConfig fixed(const KethInterface::tAddressSet& addresses,
                                     const boost::asio::ip::udp::endpoint& target);
    // "bind=a[,b...];target=addr:port" (either item may be left out); KxBase
    // "KethDiscoveryConfig: invalid discovery setting: <text>" for anything else.
    static KethDiscoveryConfig parse(const std::string& text);
};

class KethPnpCamera : public KhwPnpEnumeratorBase
{
public:
    enum eChange : uint32_t {
        CHANGE_INIT = 0x1,
        CHANGE_ARRIVAL = 0x2,
        CHANGE_REMOVAL = 0x4,
        CHANGE_BUSY = 0x8,
    };

    struct tBinding
    {
        boost::asio::ip::address localAddress;
        int socketId = 0;
        KhwSingleTransfer ping;
        struct tReceive
        {
            KuDataBuffer<unsigned char> buffer;
            KhwSingleTransfer transfer;
        };
        std::list<tReceive> receives; // oldest first
    };

    // One accepted reply.
    struct tReply
    {
        uint32_t protocolVersion = 0;
        uint16_t replyWord = 0;
        bool busy = false;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string manufacturer;
        std::string productName;
        uint32_t serialNumber = 0;
        uint16_t tcpPort = 0;
        uint8_t versionMajor = 0;
        uint8_t versionMinor = 0;
        const unsigned char* payload = nullptr;
        uint32_t payloadLength = 0;
    };

    // The local protocol version; replies of another major (upper 16 bits) are dropped.
    static constexpr uint32_t LOCAL_PROTOCOL_VERSION = 0x00020007;
    static constexpr uint32_t RECEIVES_PER_BINDING = 16;
    static constexpr uint32_t RECEIVE_BUFFER_SIZE = 256;
    static constexpr uint32_t MIN_REPLY_PAYLOAD = 84;

    // The default configuration: the one given to setDefaultConfig, else ZELBART_ETH_DISCOVERY,
    // else the host's addresses and the broadcast.
    KethPnpCamera();
    explicit KethPnpCamera(const KethDiscoveryConfig& config);
    ~KethPnpCamera() override;
    KethPnpCamera(const KethPnpCamera&) = delete;
    KethPnpCamera& operator=(const KethPnpCamera&) = delete;

    // The process-wide enumerator, built on the first call (which must come from one thread).
    static KethPnpCamera& instance();
    // For the enumerator built later by instance() or the default constructor.
    static void setDefaultConfig(const KethDiscoveryConfig& config);
    static KethDiscoveryConfig getDefaultConfig();

    // Collects replies, ends and begins cycles; the flag word, not cleared.
    uint32_t check();
    uint32_t getChangeFlags() override { return check(); }
    void scan() override;
    // This program opened (true) or released (false) the camera.
    void setBusy(const KhwDeviceKey& key, bool busy);

    // Reads one received datagram as a reply to the ping with this tan: false for anything short
    // (under 16 bytes, or under 16 + the declared length), of another magic, code, tan or protocol
    // major, or with a payload under 84 bytes. Texts end at their zero byte or at their field's end.
    // out.payload points into data.
    static bool parseReply(const unsigned char* data, size_t count, uint32_t tan, tReply& out);
    // The 16-byte ping of the tan.
    static void encodePing(unsigned char* out, uint32_t tan);

    uint32_t getTan() const { return m_tan; }
    // Tests: the next ping carries value + 1 (1 when that is 0).
    void setTan(uint32_t value) { m_tan = value; }
    size_t getBindingCount() const { return m_bindings.size(); }
    const KhwDeviceKeyList& getKnownList() const { return m_known; }
    const KethDiscoveryConfig& getConfig() const { return m_config; }

private:
    bool collect(tBinding& binding);
    void endCycle();
    void rebind();
    void ping();
    double cycleElapsedMs() const;

    KethDiscoveryConfig m_config;
    KhwDeviceKeyList m_known;
    KhwDeviceKeyList m_cycle;
    KuMutex m_lock;
    KethInterface m_interface;
    std::list<tBinding> m_bindings;
    KuTimer m_cycleTimer;
    bool m_cycleRunning = false;
    uint32_t m_tan = 0;
    int m_probeSocket = 0;
    KethInterface::tAddressSet m_boundAddresses;
};
