/*
 * Simulates a USB device behind platform::UsbDeviceModel, with descriptors built from tConfig and
 * each endpoint's state kept in m_endpoints, keyed by address and guarded by m_lock. IN transfers
 * take bytes first from queued blocks, then from an optional source, and split them at the
 * endpoint's packet size. OUT bytes pile up until takeOut. The listener has its own recursive
 * lock, and notify runs only after m_lock is released. The control handler is copied under m_lock
 * and called without it.
 */
#include "sim/usbdevice.h"

#include <cstring>

namespace sim {

using platform::eUsbSpeed;
using platform::UsbSetupPacket;

namespace {
void putLe16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
} // namespace

UsbDevice::UsbDevice(const tConfig& config) : m_config(config)
{
    buildConfiguration();
}

// The 9-byte header gets its total length patched in at the end and carries configuration value 1
// at byte 5, which setConfiguration checks. One interface and one 7-byte descriptor per endpoint
// follow, so two endpoints give 9 + 9 + 14 = 32 bytes.
void UsbDevice::buildConfiguration()
{
    uint16_t bulk = m_config.speed == eUsbSpeed::HIGH ? 512 : 64;
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, 4, 0, 0, uint8_t(m_config.endpoints.size()), m_config.interfaceClass, 0, 0, 0});
    for (const tEndpoint& e : m_config.endpoints) {
        uint16_t size = e.maxPacketSize ? e.maxPacketSize : bulk;
        c.insert(c.end(), {7, 5, e.address, e.attributes});
        putLe16(c, size);
        c.push_back(e.interval);
        // Endpoints with maxPacketSize 0 follow the speed, so bulkIn splits packets at the size
        // advertised here. An existing state keeps its queues.
        m_endpoints[e.address].packetSize = size;
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    m_configurations = {std::move(c)};
}

void UsbDevice::setSpeed(eUsbSpeed speed)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_config.speed = speed;
    buildConfiguration();
    m_configurationValue = 0;
}

void UsbDevice::setConfigurationDescriptors(std::vector<std::vector<uint8_t>> descriptors)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_configurations = std::move(descriptors);
}

void UsbDevice::setControlHandler(ControlHandler handler)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_control = std::move(handler);
}

// Caller holds m_lock. The first use of an address creates its state with the current speed's bulk
// size, so endpoints absent from tConfig still get 512 or 64.
UsbDevice::tEndpointState& UsbDevice::state(uint8_t endpointAddress)
{
    auto it = m_endpoints.find(endpointAddress);
    if (it != m_endpoints.end())
        return it->second;
    tEndpointState& s = m_endpoints[endpointAddress];
    s.packetSize = m_config.speed == eUsbSpeed::HIGH ? 512 : 64;
    return s;
}

void UsbDevice::notify(uint8_t endpointAddress)
{
    // Only the listener lock is held, because callers drop m_lock first, so a listener that calls
    // bulkIn from endpointReady does not deadlock. Being recursive, the lock also lets setListener
    // be called from there on the same thread.
    std::lock_guard<std::recursive_mutex> g(m_listenerLock);
    if (m_listener)
        m_listener->endpointReady(endpointAddress);
}

void UsbDevice::queueIn(uint8_t endpointAddress, const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        state(endpointAddress).in.push_back({bytes, 0});
    }
    notify(endpointAddress);
}

void UsbDevice::setInSource(uint8_t endpointAddress, InSource source)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        state(endpointAddress).source = std::move(source);
    }
    notify(endpointAddress);
}

void UsbDevice::dropInSource(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> g(m_lock);
    state(endpointAddress).source = nullptr;
}

void UsbDevice::stallNext(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Each count halts the endpoint on one later transaction, even if clearHalt ran in between.
    ++state(endpointAddress).stallsScripted;
}

std::vector<uint8_t> UsbDevice::takeOut(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> out;
    out.swap(state(endpointAddress).out);
    return out;
}

uint8_t UsbDevice::configurationValue() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_configurationValue;
}

uint16_t UsbDevice::packetSize(uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_endpoints.find(endpointAddress);
    // An unknown endpoint reports the speed's bulk size without creating its state, since this
    // method is const.
    return it == m_endpoints.end() ? (m_config.speed == eUsbSpeed::HIGH ? 512 : 64) : it->second.packetSize;
}

std::vector<uint8_t> UsbDevice::deviceDescriptor() const
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> d = {18, 1};
    putLe16(d, m_config.speed == eUsbSpeed::HIGH ? 0x0200 : 0x0110);
    for (uint8_t byte : {0xFF, 0xFF, 0xFF, 64}) // class, subclass, protocol, packet size of endpoint 0
        d.push_back(byte);
    putLe16(d, m_config.vendorId);
    putLe16(d, m_config.productId);
    putLe16(d, m_config.bcdDevice);
    // Indexes 1 to 3 are announced only for non-empty strings, matching what stringDescriptor
    // returns.
    d.push_back(m_config.manufacturer.empty() ? 0 : 1);
    d.push_back(m_config.product.empty() ? 0 : 2);
    d.push_back(m_config.serialNumber.empty() ? 0 : 3);
    d.push_back(uint8_t(m_configurations.size()));
    return d;
}

std::vector<uint8_t> UsbDevice::configurationDescriptor(uint8_t index) const
{
    std::lock_guard<std::mutex> g(m_lock);
    return index < m_configurations.size() ? m_configurations[index] : std::vector<uint8_t>{};
}

std::vector<uint8_t> UsbDevice::stringDescriptor(uint8_t index, uint16_t) const
{
    if (index == 0)
        return {4, 3, 0x09, 0x04}; // one language: 0x0409
    const auto more = m_config.moreStrings.find(index);
    const std::string* text = index == 1                          ? &m_config.manufacturer
                              : index == 2                        ? &m_config.product
                              : index == 3                        ? &m_config.serialNumber
                              : more != m_config.moreStrings.end() ? &more->second
                                                                   : nullptr;
    if (!text || text->empty())
        return {};
    // Each byte becomes one 16-bit unit, so "ab" gives {6, 3, 'a', 0, 'b', 0}. The language id is
    // not consulted.
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text->size()), 3};
    for (unsigned char c : *text)
        putLe16(d, c);
    return d;
}

bool UsbDevice::setConfiguration(uint8_t value)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Value 0 is always accepted. Any other value must equal byte 5 of a stored descriptor, and
    // descriptors of 5 bytes or fewer match nothing.
    if (value != 0) {
        bool known = false;
        for (const auto& c : m_configurations)
            known = known || (c.size() > 5 && c[5] == value);
        if (!known)
            return false;
    }
    m_configurationValue = value;
    return true;
}

UsbDevice::tResult UsbDevice::control(const UsbSetupPacket& setup, uint8_t* data, size_t length)
{
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The copy lets the handler run without m_lock and call back into the device.
        handler = m_control;
    }
    if (!handler)
        return {eHandshake::STALL, 0, true, false};
    return handler(setup, data, length);
}

// Take 512-byte packets and length 1024. A 700-byte block returns 700 with the end flag set, since
// its last packet is short. A lone 512-byte block returns 512 with the flag clear.
UsbDevice::tResult UsbDevice::bulkIn(uint8_t endpointAddress, uint8_t* data, size_t length, size_t)
{
    std::lock_guard<std::mutex> g(m_lock);
    tEndpointState& s = state(endpointAddress);
    if (s.stallsScripted > 0) {
        --s.stallsScripted;
        s.halted = true;
    }
    if (s.halted)
        return {eHandshake::STALL, 0, true, false};
    const size_t packet = s.packetSize;
    size_t moved = 0;
    for (;;) {
        size_t room = length - moved;
        if (room == 0)
            return {eHandshake::ACK, moved, true, false};
        if (s.in.empty()) {
            if (!s.source)
                return {moved ? eHandshake::ACK : eHandshake::NAK, moved, false, false};
            size_t n = s.source(data + moved, room);
            if (n == 0)
                return {moved ? eHandshake::ACK : eHandshake::NAK, moved, false, false};
            moved += n;
            // The source's count decides the end. At 512 per packet, 1000 bytes ends the transfer
            // with a short packet, while 1024 bytes into a 2048-byte buffer asks the source again.
            if (n % packet != 0 || moved == length)
                return {eHandshake::ACK, moved, true, false};
            continue;
        }
        tBlock& b = s.in.front();
        size_t remaining = b.bytes.size() - b.offset;
        // Consumed blocks are popped, so only an empty queued block gets here. It is a zero-length
        // packet and ends the transfer.
        if (remaining == 0) { // zero-length packet
            s.in.pop_front();
            return {eHandshake::ACK, moved, true, false};
        }
        if (remaining <= room) {
            std::memcpy(data + moved, b.bytes.data() + b.offset, remaining);
            moved += remaining;
            // While a block stays queued its offset moves only in whole packets, so the block's
            // total size tells whether its last packet is short.
            bool shortEnd = b.bytes.size() % packet != 0;
            s.in.pop_front();
            if (shortEnd || moved == length)
                return {eHandshake::ACK, moved, true, false};
            continue;
        }
        // more than fits: whole packets, then a packet larger than the room left overruns
        size_t whole = room / packet * packet;
        std::memcpy(data + moved, b.bytes.data() + b.offset, whole);
        b.offset += whole;
        moved += whole;
        if (moved == length)
            return {eHandshake::ACK, moved, true, false};
        size_t part = length - moved;
        std::memcpy(data + moved, b.bytes.data() + b.offset, part);
        // The whole packet is consumed, so in the example offset reaches 1024 and its other 324
        // bytes are dropped. The last flag marks the overrun.
        b.offset += remaining - whole < packet ? remaining - whole : packet; // the packet is lost
        if (b.offset >= b.bytes.size())
            s.in.pop_front();
        return {eHandshake::ACK, length, true, true};
    }
}

UsbDevice::tResult UsbDevice::bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length, size_t)
{
    std::lock_guard<std::mutex> g(m_lock);
    tEndpointState& s = state(endpointAddress);
    if (s.stallsScripted > 0) {
        --s.stallsScripted;
        s.halted = true;
    }
    if (s.halted)
        return {eHandshake::STALL, 0, true, false};
    s.out.insert(s.out.end(), data, data + length);
    return {eHandshake::ACK, length, true, false};
}

bool UsbDevice::isHalted(uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_endpoints.find(endpointAddress);
    return it != m_endpoints.end() && it->second.halted;
}

void UsbDevice::clearHalt(uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> g(m_lock);
    state(endpointAddress).halted = false;
}

void UsbDevice::portReset()
{
    std::lock_guard<std::mutex> g(m_lock);
    // Only halts and the configuration value are reset. Queues, sources, scripted stalls and OUT
    // bytes stay.
    for (auto& [address, s] : m_endpoints)
        s.halted = false;
    m_configurationValue = 0;
}

void UsbDevice::setListener(Listener* listener)
{
    std::lock_guard<std::recursive_mutex> g(m_listenerLock);
    m_listener = listener;
}

} // namespace sim
