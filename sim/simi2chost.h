#pragma once
// SimI2cHost: an I2C host on a simulated bus whose transfers are issued by a SimIoManager. Each
// channel operation is one bus operation and one transfer; a missing acknowledge fails the
// transfer with code 1 (generic error). Port selection is logged and issued as a transfer of its
// own; probes go to the selected port, channels to the port they were created for.

#include "hardware/khwbaseiochannel.h"
#include "hardware/khwbasei2chost.h"
#include "sim/i2cbus.h"
#include "sim/simiomanager.h"

#include <cstdint>

namespace sim {

class SimI2cHost : public KhwBaseI2cHost
{
public:
    SimI2cHost(SimIoManager& io, I2cBus& bus) : m_io(io), m_bus(bus) {}

    KhwTransfer selectPort(uint32_t port, uint32_t mode) override;
    bool probe(uint8_t address, uint8_t flags) override;
    KhwIoChannelPtr createChannel(uint8_t address, uint8_t flags, uint32_t port) override;

    uint32_t getSelectedPort() const { return m_port; }
    I2cBus& getBus() { return m_bus; }
    // A transfer of bytes bytes that succeeds, or fails with code 1.
    KhwTransfer issue(bool acknowledged, uint32_t bytes);

private:
    SimIoManager& m_io;
    I2cBus& m_bus;
    uint32_t m_port = 0;
};

class SimI2cChannel : public KhwBaseIoChannel
{
public:
    SimI2cChannel(SimI2cHost& host, uint8_t address, uint8_t flags, uint32_t port)
        : m_host(host), m_address(address), m_flags(flags), m_port(port)
    {
    }

    using KhwBaseIoChannel::read;
    using KhwBaseIoChannel::write;
    KhwTransfer read(uint32_t subaddress, KuDataBuffer<unsigned char>& data) override;
    KhwTransfer write(uint32_t subaddress, const KuDataBuffer<unsigned char>& data) override;

    uint8_t getAddress() const { return m_address; }
    uint8_t getFlags() const { return m_flags; }
    uint32_t getPort() const { return m_port; }

private:
    SimI2cHost& m_host;
    uint8_t m_address;
    uint8_t m_flags;
    uint32_t m_port;
};

} // namespace sim
