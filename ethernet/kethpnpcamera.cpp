/*
 * Finds Ethernet cameras by repeated UDP broadcast ping cycles. The configuration gives the local
 * addresses to bind and the ping target. rebind keeps one broadcast socket per address. Each cycle
 * ping sends a datagram with a fresh tan, and collect keeps receiveFrom transfers outstanding and
 * files matching replies into m_cycle. When check finds a cycle older than cycleMs, endCycle
 * compares m_cycle with m_known and accumulates change flags, which scan publishes and clears.
 * m_lock guards both sets, which setBusy also changes.
 */
#include "ethernet/kethpnpcamera.h"

#include "ethernet/kethcamprotocol.h"
#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"
#include "foundation/core/kxbase.h"
#include "hardware/khwdevicebase.h"
#include "hardware/khwpnpmanager.h"

#include <boost/asio/ip/address_v4.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace asio = boost::asio;
using namespace KethCamProtocol;

namespace {

uint16_t readU16(const unsigned char* p)
{
    // Little-endian: the bytes 0x34, 0x12 give 0x1234.
    return uint16_t(p[0] | p[1] << 8);
}

std::string boundedText(const unsigned char* p, size_t field)
{
    // Stops at the first zero byte or after field bytes, so a field that fills its width needs no
    // terminator.
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), field));
}

std::mutex s_defaultConfigMutex;
// Set only by setDefaultConfig. When present it takes precedence over the environment variable in
// getDefaultConfig.
std::optional<KethDiscoveryConfig> s_defaultConfig;

} // namespace

// ---- configuration ----

KethDiscoveryConfig KethDiscoveryConfig::fixed(const KethInterface::tAddressSet& addresses,
                                               const asio::ip::udp::endpoint& target)
{
    KethDiscoveryConfig config;
    // The set is captured by value, so the same addresses are returned on every rebind regardless
    // of the interface or probe socket.
    config.addressSource = [addresses](KethInterface&, int) { return addresses; };
    config.target = target;
    return config;
}

KethDiscoveryConfig KethDiscoveryConfig::parse(const std::string& text)
{
    const auto invalid = [&text] { return KxBase("KethDiscoveryConfig: invalid discovery setting: " + text); };
    KethDiscoveryConfig config;
    std::stringstream items(text);
    std::string item;
    // Items are separated by ';'. Empty items, as from ";;" or a trailing ';', are skipped. A
    // later item with the same key replaces the earlier one, and keys never given keep their
    // defaults.
    while (std::getline(items, item, ';')) {
        if (item.empty())
            continue;
        const size_t equal = item.find('=');
        if (equal == std::string::npos)
            throw invalid();
        const std::string key = item.substr(0, equal);
        const std::string value = item.substr(equal + 1);
        boost::system::error_code error;
        if (key == "bind") {
            KethInterface::tAddressSet addresses;
            std::stringstream list(value);
            std::string one;
            // Each comma-separated item must be an IPv4 address. An empty item between two commas
            // fails to parse and throws.
            while (std::getline(list, one, ',')) {
                const auto address = asio::ip::make_address_v4(one, error);
                if (error)
                    throw invalid();
                addresses.insert(address);
            }
            if (addresses.empty())
                throw invalid();
            config.addressSource = [addresses](KethInterface&, int) { return addresses; };
        } else if (key == "target") {
            // The last colon separates the port. The port must be all decimal digits from 1 to
            // 65535, so ":0", ":70000", ":12x" and an empty port all throw.
            const size_t colon = value.rfind(':');
            if (colon == std::string::npos)
                throw invalid();
            const auto address = asio::ip::make_address_v4(value.substr(0, colon), error);
            char* end = nullptr;
            const std::string portText = value.substr(colon + 1);
            const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
            if (error || portText.empty() || *end != 0 || port == 0 || port > 0xFFFF)
                throw invalid();
            config.target = asio::ip::udp::endpoint(address, uint16_t(port));
        } else {
            throw invalid();
        }
    }
    return config;
}

void KethPnpCamera::setDefaultConfig(const KethDiscoveryConfig& config)
{
    std::lock_guard lock(s_defaultConfigMutex);
    s_defaultConfig = config;
}

// Resolution order: an explicitly set default, then a non-empty environment variable, then a
// default-constructed config. A malformed variable makes parse throw here, and so also in the
// default constructor.
KethDiscoveryConfig KethPnpCamera::getDefaultConfig()
{
    {
        std::lock_guard lock(s_defaultConfigMutex);
        if (s_defaultConfig)
            return *s_defaultConfig;
    }
    if (const char* text = std::getenv("ZELBART_ETH_DISCOVERY"); text && *text)
        return KethDiscoveryConfig::parse(text);
    return KethDiscoveryConfig();
}

// ---- datagrams ----

void KethPnpCamera::encodePing(unsigned char* out, uint32_t tan)
{
    encodeHeader(out, FrameHeader{FRAME_MAGIC, CMD_UDP_PING, tan, 0});
}

bool KethPnpCamera::parseReply(const unsigned char* data, size_t count, uint32_t tan, tReply& out)
{
    // Rejects anything shorter than a header, a reply with another code or tan, and a payload
    // shorter than the minimum, so replies to an earlier ping never count.
    if (count < HEADER_SIZE)
        return false;
    const FrameHeader header = decodeHeader(data);
    if (header.magic != FRAME_MAGIC || header.code != CMD_REPLY_UDP_PING || header.tan != tan ||
        header.length < MIN_REPLY_PAYLOAD)
        return false;
    // A datagram that does not hold its declared payload was cut (by the sender or by the receive
    // buffer): its fields cannot be trusted.
    if (count - HEADER_SIZE < header.length)
        return false;
    const unsigned char* p = data + HEADER_SIZE;
    out.protocolVersion = readU32(p);
    // Only the upper 16 bits of the protocol version must match, so peers differing in the lower
    // half are accepted.
    if ((out.protocolVersion >> 16) != (LOCAL_PROTOCOL_VERSION >> 16))
        return false;
    out.replyWord = readU16(p + 4);
    out.busy = (p[6] & 1) != 0;
    out.vendorId = readU16(p + 8);
    out.productId = readU16(p + 10);
    out.manufacturer = boundedText(p + 12, 32);
    out.productName = boundedText(p + 44, 32);
    out.serialNumber = readU32(p + 76);
    out.tcpPort = readU16(p + 80);
    out.versionMajor = p[82];
    out.versionMinor = p[83];
    // payload points into data, so it is valid only as long as the receive buffer. collect copies
    // it into the key before the buffer is dropped.
    out.payload = p;
    out.payloadLength = header.length;
    return true;
}

// ---- life ----

KethPnpCamera::KethPnpCamera() : KethPnpCamera(getDefaultConfig()) {}

KethPnpCamera::KethPnpCamera(const KethDiscoveryConfig& config) : m_config(config), m_interface(KhwDeviceKey())
{
    // IPv4 probe socket, used only for address queries in rebind.
    m_probeSocket = m_interface.createUdpSocket(0);
    m_cycleTimer.stop();
    // The first check therefore ends a cycle at once, binds and sends the first ping.
    m_cycleRunning = false;
    check();
}

KethPnpCamera::~KethPnpCamera()
{
    try {
        // Pending receives are cancelled and waited for before any socket is closed, so no
        // completion writes into a buffer that is being destroyed. Exceptions are only logged
        // because a destructor must not throw.
        m_interface.cancelPendingIO();
        m_interface.waitForAll();
        for (tBinding& binding : m_bindings) {
            m_interface.closeSocket(binding.socketId);
            binding.ping = KhwSingleTransfer();
            binding.receives.clear();
        }
        m_interface.closeSocket(m_probeSocket);
    } catch (const std::exception& error) {
        kuLogW.printf("KethPnpCamera::~KethPnpCamera ignored exception: %s", error.what());
    }
}

KethPnpCamera& KethPnpCamera::instance()
{
    static KethPnpCamera enumerator;
    return enumerator;
}

double KethPnpCamera::cycleElapsedMs() const
{
    return m_cycleTimer.getElapsedMs();
}

// ---- cycles ----

bool KethPnpCamera::collect(tBinding& binding)
{
    bool failed = false;
    // Receives are consumed in issue order and consumption stops at the first one still pending. A
    // receive that failed ends the loop and marks the binding as failed.
    while (!binding.receives.empty()) {
        if (binding.receives.front().transfer.isPending())
            break;
        const tBinding::tReceive receive = std::move(binding.receives.front());
        binding.receives.pop_front();
        if (!receive.transfer.wait()) {
            failed = true;
            break;
        }
        // A reply that finished more than cycleMs after the cycle started is dropped instead of
        // being counted in this cycle.
        if (m_cycleTimer.getElapsedMsAt(receive.transfer.getFinishedTime()) > m_config.cycleMs)
            continue;
        tReply reply;
        if (!parseReply(receive.buffer.getConstPtr(), receive.transfer.getBytesTransferred(), m_tan, reply))
            continue;
        const asio::ip::udp::endpoint sender = KethInterface::getUdpEndpointFromReceiveFrom(receive.transfer);
        // The camera's TCP endpoint combines the datagram's sender address with the port given in
        // the reply.
        KhwDeviceKey key(KhwDeviceKey::ETH, reply.vendorId, reply.productId, reply.manufacturer, reply.productName,
                         reply.serialNumber, reply.versionMajor, reply.versionMinor,
                         std::make_unique<KethDeviceKeyData>(
                             asio::ip::tcp::endpoint(sender.address(), reply.tcpPort), binding.localAddress,
                             reply.busy, reply.replyWord,
                             KuDataBuffer<unsigned char>(reply.payloadLength, reply.payload)));

        std::lock_guard lock(m_lock);
        const auto inCycle = m_cycle.find(key);
        // A key already in this cycle is replaced only when it came through the same local
        // address. The replacement carries the latest busy state and payload.
        if (inCycle != m_cycle.end()) {
            // A camera seen through several local addresses stays with the first.
            if (getEthDeviceKeyData(*inCycle)->getLocalAddress() != binding.localAddress)
                continue;
            m_cycle.erase(inCycle);
        }
        m_cycle.insert(key);
        const auto known = m_known.find(key);
        if (known == m_known.end()) {
            m_known.insert(key);
            // Arrivals are not flagged while CHANGE_INIT is set, since the whole list is then new
            // anyway.
            if (!(m_changeFlags.load() & CHANGE_INIT)) {
                kuLogI << "KethPnpCamera: CHANGE_ARRIVAL" << KuLogStream::endLine;
                addChangeFlags(CHANGE_ARRIVAL);
            }
        } else if (known->isBusy() != key.isBusy()) {
            m_known.erase(known);
            m_known.insert(key);
            kuLogI << "KethPnpCamera: CHANGE_BUSY" << KuLogStream::endLine;
            addChangeFlags(CHANGE_BUSY);
        }
    }
    // The binding fails if its ping send failed or any receive failed. check then closes it.
    if (!binding.ping.wait() || failed)
        return false;
    while (binding.receives.size() < RECEIVES_PER_BINDING) {
        // Refills to RECEIVES_PER_BINDING outstanding receives with no deadline. Each receive's
        // buffer address goes to the interface, so the entry must stay in place until its transfer
        // finishes.
        binding.receives.push_back(tBinding::tReceive{KuDataBuffer<unsigned char>(RECEIVE_BUFFER_SIZE), KhwSingleTransfer()});
        tBinding::tReceive& receive = binding.receives.back();
        receive.transfer = m_interface.receiveFrom(binding.socketId, &receive.buffer);
        KethInterface::setTransferTimeoutMs(receive.transfer, 0.0f);
        receive.transfer.setErrorReported(true);
    }
    return true;
}

uint32_t KethPnpCamera::check()
{
    // At most one failing binding is removed per call: erase invalidates the iterator, so the loop
    // stops. Bindings after it are collected on the next call.
    for (auto it = m_bindings.begin(); it != m_bindings.end(); ++it) {
        if (collect(*it))
            continue;
        kuLogW << "KethPnpCamera::check errors on " << it->localAddress.to_string() << ", removing interface"
               << KuLogStream::endLine;
        try {
            m_interface.closeSocket(it->socketId);
        } catch (const std::exception&) {
        }
        // Dropping the address lets the next rebind try to bind it again with a new socket.
        m_boundAddresses.erase(it->localAddress);
        m_bindings.erase(it);
        break;
    }
    // Mid-cycle calls only collect. A new cycle starts once cycleMs has passed, or when no cycle
    // is running.
    if (m_cycleRunning && cycleElapsedMs() <= m_config.cycleMs)
        return m_changeFlags.load();

    std::lock_guard lock(m_lock);
    endCycle();
    rebind();
    ping();
    m_cycleTimer.start();
    m_cycleRunning = true;
    return m_changeFlags.load();
}

void KethPnpCamera::endCycle()
{
    // A cycle that outlived discardMs, because check ran too rarely, is not trusted. It is emptied
    // and CHANGE_INIT is raised, so m_known becomes empty too.
    if (cycleElapsedMs() > m_config.discardMs) {
        m_cycle.clear();
        kuLogI << "KethPnpCamera: CHANGE_INIT" << KuLogStream::endLine;
        addChangeFlags(CHANGE_INIT);
    } else {
        const auto differ = [this] {
            if (m_cycle.size() != m_known.size())
                return true;
            // Both sets are ordered the same way, so comparing them element by element decides
            // equality.
            return !std::equal(m_cycle.begin(), m_cycle.end(), m_known.begin());
        };
        KhwPnpManager* manager = KhwPnpManager::instance();
        if (manager && differ()) {
            // Devices this application has open and that still report themselves present stay
            // listed even when they did not reply this cycle.
            for (const KhwDeviceKey& key : m_known) {
                if (m_cycle.count(key))
                    continue;
                const KhwDeviceBase* device = manager->findOpenDevice(key);
                if (device && device->isPresent())
                    m_cycle.insert(key);
            }
        }
        // Set whenever the two sets still differ in any way after the open devices are restored.
        if (differ()) {
            kuLogI << "KethPnpCamera: CHANGE_REMOVAL" << KuLogStream::endLine;
            addChangeFlags(CHANGE_REMOVAL);
        }
        for (const KhwDeviceKey& key : m_cycle) {
            const auto known = m_known.find(key);
            if (known != m_known.end() && known->isBusy() != key.isBusy()) {
                kuLogI << "KethPnpCamera: CHANGE_BUSY" << KuLogStream::endLine;
                addChangeFlags(CHANGE_BUSY);
                // One busy change is enough to raise the flag.
                break;
            }
        }
    }
    m_known = m_cycle;
    m_cycle.clear();
}

void KethPnpCamera::rebind()
{
    const KethInterface::tAddressSet previous = m_boundAddresses;
    // The config's address source takes precedence. Without one, the interface's query through the
    // probe socket is used.
    m_boundAddresses = m_config.addressSource ? m_config.addressSource(m_interface, m_probeSocket)
                                              : m_interface.bindableAddresses(m_probeSocket);
    // With no address found, the wildcard address is bound so that broadcasts still go out. This
    // happens only if addresses existed before or the list is being initialised.
    if (m_boundAddresses.empty() && (!previous.empty() || (m_changeFlags.load() & CHANGE_INIT))) {
        kuLogW << "KethPnpCamera: no bindable addresses found" << KuLogStream::endLine;
        m_boundAddresses.insert(asio::ip::address_v4::any());
    }
    if (m_boundAddresses == previous)
        return;
    std::string line = "KethPnpCamera: binding to:";
    for (const asio::ip::address& address : m_boundAddresses) {
        // Addresses bound earlier keep their socket and are only logged, in parentheses.
        if (previous.count(address)) {
            line += " (" + address.to_string() + ")";
            continue;
        }
        const int socketId = m_interface.createUdpSocket(0);
        try {
            asio::ip::udp::socket& socket = m_interface.getrUdpSocket(socketId);
            socket.set_option(asio::socket_base::broadcast(true));
            // Port 0 lets the system pick the local port. A failure closes the socket, but the
            // address stays in m_boundAddresses, so it is retried only after the address set
            // changes.
            socket.bind(asio::ip::udp::endpoint(address, 0));
        } catch (const std::exception&) {
            m_interface.closeSocket(socketId);
            continue;
        }
        m_bindings.push_back(tBinding{address, socketId, KhwSingleTransfer(), {}});
        line.append(" ").append(address.to_string());
    }
    kuLogI << line << KuLogStream::endLine;
}

void KethPnpCamera::ping()
{
    // The tan skips 0 when it wraps: 0xFFFFFFFF becomes 0 and then 1.
    if (++m_tan == 0)
        ++m_tan;
    for (tBinding& binding : m_bindings) {
        KuDataBuffer<unsigned char> datagram(HEADER_SIZE, static_cast<unsigned char>(0));
        encodePing(datagram.getPtr(), m_tan);
        binding.ping = m_interface.sendTo(binding.socketId, &datagram, m_config.target);
        binding.ping.setErrorReported(true);
    }
}

// ---- scan and busy ----

void KethPnpCamera::scan()
{
    uint32_t flags = check();
    if (flags & CHANGE_INIT) {
        const double elapsed = cycleElapsedMs();
        // Sleeps until initialWaitMs of the cycle has passed, plus up to 1 ms. For example, 500
        // and 120.4 elapsed give trunc(380.6) = 380 ms. The second check then collects the
        // replies.
        if (elapsed <= m_config.initialWaitMs) {
            const int waitMs = int(std::trunc(m_config.initialWaitMs + 1.0 - elapsed));
            kuLogI.printf("KethPnpCamera::scan waiting %ims for replies", waitMs);
            kuSleep(uint32_t(waitMs));
        }
        flags = check();
    }
    {
        std::lock_guard lock(m_lock);
        m_deviceKeyList = m_known;
    }
    // Flags accumulate across checks until this point. Listeners receive those returned by the
    // last check.
    m_changeFlags.exchange(0);
    kuLogI << "KethPnpCamera::scan " << m_deviceKeyList.size() << " device(s) found: " << KuLogStream::endLine;
    for (const KhwDeviceKey& key : m_deviceKeyList)
        kuLogI << key.toString() << KuLogStream::endLine;
    call(KhwDeviceKeyListUpdatedPayload{flags});
}

void KethPnpCamera::setBusy(const KhwDeviceKey& key, bool busy)
{
    std::lock_guard lock(m_lock);
    const auto known = m_known.find(key);
    // Unknown keys and unchanged states do nothing.
    if (known == m_known.end() || known->isBusy() == busy)
        return;
    kuLogI << "KethPnpCamera: CHANGE_BUSY (this application)" << KuLogStream::endLine;
    // The payload takes no part in the order: changing it in place keeps the sets valid.
    if (const KethDeviceKeyData* data = getEthDeviceKeyData(*known))
        const_cast<KethDeviceKeyData*>(data)->setBusy(busy);
    // The cycle's copy is updated too, so endCycle does not see the application's own change as a
    // busy change of the camera.
    const auto inCycle = m_cycle.find(key);
    if (inCycle != m_cycle.end())
        if (const KethDeviceKeyData* data = getEthDeviceKeyData(*inCycle))
            const_cast<KethDeviceKeyData*>(data)->setBusy(busy);
    addChangeFlags(CHANGE_BUSY);
}
