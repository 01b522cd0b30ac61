/*
 * Holds the Ethernet camera key payload as plain values, copies it for clone, renders it as text,
 * and reaches it from a generic device key only after checking the type.
 */
#include "ethernet/kethdevicekeydata.h"

KethDeviceKeyData::KethDeviceKeyData(const boost::asio::ip::tcp::endpoint& cameraEndpoint,
                                     const boost::asio::ip::address& localAddress, bool busy, uint32_t replyWord,
                                     const KuDataBuffer<unsigned char>& reply)
    : m_cameraEndpoint(cameraEndpoint), m_localAddress(localAddress), m_busy(busy), m_replyWord(replyWord),
      m_reply(reply)
{
}

std::unique_ptr<KhwBaseDeviceKeyData> KethDeviceKeyData::clone() const
{
    return std::make_unique<KethDeviceKeyData>(*this);
}

std::string KethDeviceKeyData::toString() const
{
    std::string text = "<";
    // Example: endpoint a.b.c.d port 4000 gives "<a.b.c.d:4000>", and "<a.b.c.d:4000><BUSY>" when
    // busy.
    text.append(m_cameraEndpoint.address().to_string()).append(":").append(std::to_string(m_cameraEndpoint.port())).append(">");
    if (m_busy)
        text += "<BUSY>";
    return text;
}

bool isEthCameraDeviceKey(const KhwDeviceKey& key)
{
    return key.getDeviceType() == KhwDeviceKey::ETH;
}

const KethDeviceKeyData* getEthDeviceKeyData(const KhwDeviceKey& key)
{
    // The type check comes first, so dynamic_cast runs only on ETH keys; an ETH key whose data is
    // another class still yields null.
    return isEthCameraDeviceKey(key) ? dynamic_cast<const KethDeviceKeyData*>(key.getKeyData()) : nullptr;
}
