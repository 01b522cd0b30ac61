/*
 * Carries channel reads and writes onto the simulated I2C bus and turns each bus result into one
 * SimIoManager transfer; a missing acknowledge makes that transfer fail with code 1.
 */
#include "sim/simi2chost.h"

#include <vector>

namespace sim {

namespace {
constexpr uint32_t NAK_CODE = 1; // generic error
}

KhwTransfer SimI2cHost::issue(bool acknowledged, uint32_t bytes)
{
    m_io.raiseNextError();
    // This fails the operation numbered one past the count so far, and it is set before m_io.issue
    // runs below.
    if (!acknowledged)
        m_io.failOperation(m_io.getOperationCount() + 1, NAK_CODE);
    // A transfer that was not acknowledged reports zero bytes.
    return KhwTransfer::makeSingle(m_io.issue(0, acknowledged ? bytes : 0));
}

KhwTransfer SimI2cHost::selectPort(uint32_t port, uint32_t /*mode*/)
{
    m_port = port;
    // probe uses the stored port, while each channel uses the port it was created with.
    m_bus.select(port);
    return issue(true, 0);
}

bool SimI2cHost::probe(uint8_t address, uint8_t flags)
{
    return m_bus.probe(m_port, address, flags);
}

KhwIoChannelPtr SimI2cHost::createChannel(uint8_t address, uint8_t flags, uint32_t port)
{
    return KhwIoChannelPtr(new SimI2cChannel(*this, address, flags, port));
}

KhwTransfer SimI2cChannel::read(uint32_t subaddress, KuDataBuffer<unsigned char>& data)
{
    std::vector<uint8_t> bytes(data.getLength(), 0);
    const bool ack = m_host.getBus().read(m_port, m_address, m_flags, subaddress, bytes);
    // The bus fills a scratch vector of the requested length, and data is copied only on
    // acknowledge, so a refused read leaves the caller's buffer unchanged.
    if (ack && !bytes.empty()) {
        unsigned char* out = data.getPtr();
        for (size_t i = 0; i < bytes.size(); ++i)
            out[i] = bytes[i];
    }
    return m_host.issue(ack, static_cast<uint32_t>(bytes.size()));
}

KhwTransfer SimI2cChannel::write(uint32_t subaddress, const KuDataBuffer<unsigned char>& data)
{
    const unsigned char* in = data.getConstPtr();
    const std::vector<uint8_t> bytes(in, in + data.getLength());
    const bool ack = m_host.getBus().write(m_port, m_address, m_flags, subaddress, bytes);
    return m_host.issue(ack, static_cast<uint32_t>(bytes.size()));
}

} // namespace sim
