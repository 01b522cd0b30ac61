#pragma once
// KethDeviceKeyData: the payload of an Ethernet camera's device key. Where its command server
// listens (the sender of the discovery reply with the TCP port of the reply), the local address on
// which the reply arrived, the busy flag and the whole discovery reply, which the camera sends back
// with its init command. Copies share the reply bytes.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/memory/kudatabuffer.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

class KethDeviceKeyData : public KhwBaseDeviceKeyData
{
public:
    KethDeviceKeyData(const boost::asio::ip::tcp::endpoint& cameraEndpoint, const boost::asio::ip::address& localAddress,
                      bool busy, uint32_t replyWord, const KuDataBuffer<unsigned char>& reply);
    KethDeviceKeyData(const KethDeviceKeyData& other) = default;
    ~KethDeviceKeyData() override = default;

    std::unique_ptr<KhwBaseDeviceKeyData> clone() const override;
    // "<a.b.c.d:port>", then "<BUSY>" while busy.
    std::string toString() const override;
    bool isBusy() const override { return m_busy; }

    // The discovery enumerator marks keys of cameras this process holds.
    void setBusy(bool busy) { m_busy = busy; }
    const boost::asio::ip::tcp::endpoint& getCameraEndpoint() const { return m_cameraEndpoint; }
    const boost::asio::ip::address& getLocalAddress() const { return m_localAddress; }
    uint32_t getReplyWord() const { return m_replyWord; }
    const KuDataBuffer<unsigned char>& getDiscoveryReply() const { return m_reply; }

private:
    boost::asio::ip::tcp::endpoint m_cameraEndpoint;
    boost::asio::ip::address m_localAddress;
    bool m_busy;
    uint32_t m_replyWord;
    KuDataBuffer<unsigned char> m_reply;
};

// The key's device type is ETH (0x50).
bool isEthCameraDeviceKey(const KhwDeviceKey& key);
// The key data of an Ethernet key, or null.
const KethDeviceKeyData* getEthDeviceKeyData(const KhwDeviceKey& key);
