#pragma once
// KhwXep2I2cHost: the I2C ports of the multi-sensor FPGA camera. The sensors hang on separate
// branches behind the FPGA's I2C switch; the switch sits on one port of an inner host (the USB
// controller's I2C master). Selecting a port routes the switch to it (bit 6 of that port's control
// register) before the inner host talks.
//
// KhwXepI2cChannel: its channel; every read or write selects its port first.

#include "hardware/khwbasegrabbingfpgadesign.h"
#include "hardware/khwbaseiochannel.h"
#include "hardware/khwbasei2chost.h"

#include <cstdint>

class KhwXep2I2cHost : public KhwBaseI2cHost
{
public:
    // inner and design are not owned and must outlive the host; the design provides portControl
    // for ports 1 to 4 and mappedPortControl.
    KhwXep2I2cHost(KhwBaseI2cHost& inner, uint16_t innerPort, KhwBaseGrabbingFpgaDesign& design)
        : m_inner(&inner), m_innerPort(innerPort), m_design(&design)
    {
    }

    // Reselects the inner port (waiting; a failure throws), clears bit 6 of the port control of
    // ports 1 to 4, sets it for the port's entry (port 0xFFFF: none), uploads the image and reads
    // control register 0 as a barrier.
    KhwTransfer selectPort(uint32_t port, uint32_t mode) override;
    // The inner host's probe; the switch is not touched.
    bool probe(uint8_t address, uint8_t flags) override;
    KhwIoChannelPtr createChannel(uint8_t address, uint8_t flags, uint32_t port) override;

private:
    KhwBaseI2cHost* m_inner;
    uint16_t m_innerPort;
    KhwBaseGrabbingFpgaDesign* m_design;
};

class KhwXepI2cChannel : public KhwBaseIoChannel
{
public:
    KhwXepI2cChannel(KhwXep2I2cHost& host, uint16_t port, KhwIoChannelPtr inner)
        : m_port(port), m_inner(std::move(inner)), m_host(&host)
    {
    }

    using KhwBaseIoChannel::read;
    using KhwBaseIoChannel::write;
    KhwTransfer read(uint32_t subaddress, KuDataBuffer<unsigned char>& data) override;
    KhwTransfer write(uint32_t subaddress, const KuDataBuffer<unsigned char>& data) override;

    uint16_t getPort() const { return m_port; }
    KhwBaseIoChannel* getInnerChannel() const { return m_inner.get(); }

private:
    uint16_t m_port;
    KhwIoChannelPtr m_inner;
    KhwXep2I2cHost* m_host;
};
