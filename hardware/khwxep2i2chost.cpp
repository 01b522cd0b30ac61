#include "hardware/khwxep2i2chost.h"

#include <utility>

namespace {
constexpr uint16_t SWITCH_BIT = 0x0040;
constexpr uint32_t NO_PORT = 0xFFFF;
} // namespace

KhwTransfer KhwXep2I2cHost::selectPort(uint32_t port, uint32_t mode)
{
    // The inner host forgets its port first, so that it always sends its own switch again.
    KhwTransfer inner = m_inner->selectPort(NO_PORT, 0);
    inner += m_inner->selectPort(m_innerPort, mode);
    inner.checkPending();

    for (uint32_t p = 1; p <= 4; ++p)
        if (uint16_t* r = m_design->portControl(p))
            *r = static_cast<uint16_t>(*r & ~SWITCH_BIT);
    if (port != NO_PORT) {
        // A port missing from the list maps to entry 0; an empty list sets no bit.
        if (uint16_t* r = m_design->mappedPortControl(m_design->findPortIndex(port)))
            *r = static_cast<uint16_t>(*r | SWITCH_BIT);
    }
    KhwTransfer result = inner;
    result += m_design->writeControlRegs();
    // Waits until the FPGA has taken the upload.
    m_design->readControlReg(0);
    return result;
}

bool KhwXep2I2cHost::probe(uint8_t address, uint8_t flags)
{
    return m_inner->probe(address, flags);
}

KhwIoChannelPtr KhwXep2I2cHost::createChannel(uint8_t address, uint8_t flags, uint32_t port)
{
    KhwIoChannelPtr inner = m_inner->createChannel(address, flags, m_innerPort);
    return KhwIoChannelPtr(new KhwXepI2cChannel(*this, static_cast<uint16_t>(port), std::move(inner)));
}

KhwTransfer KhwXepI2cChannel::read(uint32_t subaddress, KuDataBuffer<unsigned char>& data)
{
    KhwTransfer result = m_host->selectPort(m_port, 0);
    result += m_inner->read(subaddress, data);
    return result;
}

KhwTransfer KhwXepI2cChannel::write(uint32_t subaddress, const KuDataBuffer<unsigned char>& data)
{
    KhwTransfer result = m_host->selectPort(m_port, 0);
    result += m_inner->write(subaddress, data);
    return result;
}
