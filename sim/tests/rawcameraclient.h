#pragma once
// A blocking TCP client of the simulated camera server, for checks of the server's own side.

#include "ethernet/kethcamprotocol.h"
#include "sim/ethcameraserver.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <vector>

namespace simtest {

class RawClient
{
public:
    explicit RawClient(uint16_t port, const char* address = "127.0.0.1") : m_socket(m_io)
    {
        m_socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
    }
    void send(const std::vector<uint8_t>& bytes) { boost::asio::write(m_socket, boost::asio::buffer(bytes)); }
    sim::EthCameraServer::Frame receive()
    {
        unsigned char header[KethCamProtocol::HEADER_SIZE];
        boost::asio::read(m_socket, boost::asio::buffer(header));
        const KethCamProtocol::FrameHeader decoded = KethCamProtocol::decodeHeader(header);
        sim::EthCameraServer::Frame frame{decoded.code, decoded.tan, std::vector<uint8_t>(decoded.length)};
        boost::asio::read(m_socket, boost::asio::buffer(frame.payload));
        return frame;
    }
    // True when the server closed the connection (a read ends with an error).
    bool closedByPeer()
    {
        unsigned char byte;
        boost::system::error_code error;
        boost::asio::read(m_socket, boost::asio::buffer(&byte, 1), error);
        return bool(error);
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
};

} // namespace simtest
