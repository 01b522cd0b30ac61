#pragma once
// A device on the simulated USB bus: standard descriptors built from a few values (or given raw),
// a control endpoint answered by a handler (a stall by default), and endpoints that move bytes in
// packets of the maximum packet size (bulk: 512 bytes at high speed, 64 at full speed). Bytes queued
// on an IN endpoint go out as packets; a queued block whose length is not a whole number of
// packets ends with a short packet, which ends the host's transfer. A scripted stall halts the
// endpoint until the host clears it (reset pipe). Higher simulations (the FX2 core, the camera
// firmware) build on it.
//
// Thread-safe; the bus is told of new IN data without the device's lock held.

#include "platform/usbstack/usbdevicemodel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class UsbDevice : public platform::UsbDeviceModel
{
public:
    struct tEndpoint
    {
        uint8_t address = 0x82;    // bit 7 = IN
        uint8_t attributes = 2;    // 1 isochronous, 2 bulk, 3 interrupt
        uint16_t maxPacketSize = 0; // 0: the bulk size of the speed (512 high, 64 full)
        uint8_t interval = 0;
    };
    struct tConfig
    {
        platform::eUsbSpeed speed = platform::eUsbSpeed::HIGH;
        uint16_t vendorId = 0x7A3E;
        uint16_t productId = 0x0001;
        uint16_t bcdDevice = 0x0100;
        // string descriptors 1, 2, 3: manufacturer, product, serial number (empty: none)
        std::string manufacturer;
        std::string product;
        std::string serialNumber;
        // further string descriptors by index (4: the FPGA part of some FPGA cameras)
        std::map<uint8_t, std::string> moreStrings;
        uint8_t interfaceClass = 0xFF;
        std::vector<tEndpoint> endpoints;
    };
    using ControlHandler =
        std::function<tResult(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length)>;
    // Fills up to `length` bytes and returns how many; 0 = nothing now.
    using InSource = std::function<size_t(uint8_t* data, size_t length)>;

    explicit UsbDevice(const tConfig& config);

    // Replaces the configuration descriptors (raw bytes as the device sends them) and sets
    // bNumConfigurations to their count.
    void setConfigurationDescriptors(std::vector<std::vector<uint8_t>> descriptors);
    void setControlHandler(ControlHandler handler);

    // Queues one block on an IN endpoint (see above); an empty block is a zero-length packet.
    void queueIn(uint8_t endpointAddress, const std::vector<uint8_t>& bytes);
    // Bytes that an IN endpoint produces once its queue is empty (streaming), or none.
    void setInSource(uint8_t endpointAddress, InSource source);
    // Removes the endpoint's source without telling the listener: for an owner going away, whose
    // port may be the one being destroyed.
    void dropInSource(uint8_t endpointAddress);
    // The next transaction on the endpoint stalls and halts it.
    void stallNext(uint8_t endpointAddress);
    // Bytes received on an OUT endpoint so far, taken.
    std::vector<uint8_t> takeOut(uint8_t endpointAddress);
    uint8_t configurationValue() const;
    uint16_t packetSize(uint8_t endpointAddress) const;
    // Another speed, as a device that comes back after a re-enumeration: the descriptors and the
    // packet sizes of the endpoints without a size of their own follow it. Only while unplugged;
    // given configuration descriptors are replaced by the built one.
    void setSpeed(platform::eUsbSpeed speed);

    // platform::UsbDeviceModel
    platform::eUsbSpeed speed() const override { return m_config.speed; }
    std::vector<uint8_t> deviceDescriptor() const override;
    std::vector<uint8_t> configurationDescriptor(uint8_t index) const override;
    std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t languageId) const override;
    bool setConfiguration(uint8_t value) override;
    tResult control(const platform::UsbSetupPacket& setup, uint8_t* data, size_t length) override;
    tResult bulkIn(uint8_t endpointAddress, uint8_t* data, size_t length, size_t transferred) override;
    tResult bulkOut(uint8_t endpointAddress, const uint8_t* data, size_t length,
                    size_t transferred) override;
    bool isHalted(uint8_t endpointAddress) const override;
    void clearHalt(uint8_t endpointAddress) override;
    void portReset() override;
    void setListener(Listener* listener) override;

private:
    struct tBlock
    {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
    };
    struct tEndpointState
    {
        uint16_t packetSize = 512;
        bool halted = false;
        int stallsScripted = 0;
        std::deque<tBlock> in;
        InSource source;
        std::vector<uint8_t> out;
    };
    tEndpointState& state(uint8_t endpointAddress);
    void notify(uint8_t endpointAddress);
    // The configuration descriptor of m_config, with the packet sizes set in the endpoint states.
    void buildConfiguration();

    tConfig m_config;
    std::vector<std::vector<uint8_t>> m_configurations;
    mutable std::mutex m_lock;
    std::map<uint8_t, tEndpointState> m_endpoints;
    ControlHandler m_control;
    uint8_t m_configurationValue = 0;
    std::recursive_mutex m_listenerLock;
    Listener* m_listener = nullptr;
};

} // namespace sim
