#pragma once
// KethInterface: the socket layer under every Ethernet camera component. It owns one Asio
// io_context, a table of TCP and UDP sockets addressed by small integer ids, and the list of the
// asynchronous transfers issued on them. Completion handlers run only inside testIOSuccess, on the
// thread that polls; a thread that waits blocks in waitForEvents until a socket of a pending
// transfer is ready or a deadline passes.
//
// Deadlines: every new transfer gets the default timeout (5000 ms; 0 = none). A transfer that
// outlives its deadline gets error code 5, its socket's operations are cancelled and it has a grace
// (5000 ms) to finish; a transfer still pending after the grace fails the pass with an exception.
// While a transfer is pending the record's finishTime holds its deadline (performance-counter
// ticks, 0 = none); once finished, its finishing time.

#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kurecyclingallocator.h"
#include "foundation/core/kutimer.h"
#include "foundation/variants/kuvariant.h"
#include "hardware/khwbaseiomanager.h"
#include "hardware/khwgrabinterface.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include <poll.h>

class KethInterface : public KhwBaseIoManager
{
public:
    enum eTransferType : uint32_t {
        TRANSFER_READ = 0,             // TCP: until the read buffer is full
        TRANSFER_TCP_RECEIVE = 1,      // TCP: one receive
        TRANSFER_RECEIVE = 2,          // TCP or UDP: one receive (one datagram)
        TRANSFER_RECEIVE_FROM = 3,     // UDP: one datagram, sender into the user data's endpoint
        TRANSFER_WRITE = 4,            // TCP: the whole write buffer
        TRANSFER_TCP_SEND = 5,         // TCP: one send
        TRANSFER_SEND = 6,             // TCP or UDP: one send (one datagram to the peer)
        TRANSFER_SEND_TO = 7,          // UDP: one datagram to the user data's endpoint
        TRANSFER_ACCEPT = 8,           // needs an acceptor: never fits a table socket
        TRANSFER_CONNECT = 9,          // TCP or UDP: to the user data's endpoint
        TRANSFER_RESOLVE = 10,         // needs a resolver
        TRANSFER_RESOLVE_ENDPOINT = 11 // needs a resolver
    };

    using tEndpoint = std::variant<boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint>;
    using tAddressSet = std::set<boost::asio::ip::address>;

    struct tEthTransfer;
    // One record and one node per operation: their blocks are recycled.
    using tTransferList =
        std::list<std::unique_ptr<tEthTransfer>, KuRecyclingAllocator<std::unique_ptr<tEthTransfer>>>;

    struct tEthTransfer : tBaseTransferDescriptor
    {
        tEthTransfer(KethInterface* owner, const KuDataBuffer<unsigned char>* write,
                     KuDataBuffer<unsigned char>* read, int socket, uint32_t transferKind);
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }

        // Applies a completion to the record; does nothing once the descriptor is gone.
        static void handleIoCompletion(const KhwSingleTransfer& transfer, const boost::system::error_code& error,
                                       size_t bytes);

        int socketId;
        uint32_t kind;
        tTransferList::iterator position;
    };

    explicit KethInterface(const KhwDeviceKey& key);
    ~KethInterface() override;

    // Family 0 opens for IPv4, 1 for IPv6, any other value leaves the socket unopened.
    int createUdpSocket(int family);
    int createTcpSocket(int family);
    void closeSocket(const int& socketId);
    boost::asio::ip::tcp::socket& getrTcpSocket(const int& socketId);
    boost::asio::ip::udp::socket& getrUdpSocket(const int& socketId);
    // The host's up, non-loopback IPv4 addresses; empty for an unopened socket or a failed query.
    tAddressSet bindableAddresses(const int& socketId);
    void setDeviceRemoved();
    boost::asio::io_context& getIoService() { return m_ioService; }

    KhwSingleTransfer enqueueTransfer(const int& socketId, uint32_t kind, const KuDataBuffer<unsigned char>* write,
                                      KuDataBuffer<unsigned char>* read, const KuVariant& userData);
    KhwSingleTransfer readAll(const int& socketId, KuDataBuffer<unsigned char>* read);
    KhwSingleTransfer receive(const int& socketId, KuDataBuffer<unsigned char>* read);
    KhwSingleTransfer receiveFrom(const int& socketId, KuDataBuffer<unsigned char>* read);
    KhwSingleTransfer writeAll(const int& socketId, const KuDataBuffer<unsigned char>* write);
    KhwSingleTransfer send(const int& socketId, const KuDataBuffer<unsigned char>* write);
    KhwSingleTransfer sendTo(const int& socketId, const KuDataBuffer<unsigned char>* write,
                             const boost::asio::ip::udp::endpoint& destination);
    KhwSingleTransfer connect(const int& socketId, const tEndpoint& endpoint);

    // Replaces the deadline of a pending transfer of a KethInterface: 0 = none, negative = expired.
    static void setTransferTimeoutMs(KhwSingleTransfer transfer, float ms);
    static boost::asio::ip::udp::endpoint getUdpEndpointFromReceiveFrom(KhwSingleTransfer transfer);
    // eof 14, operation_aborted 8, connection_aborted 15, connection_reset 13, none 0, else 1,
    // by the library's error enums and their categories.
    static uint32_t system2genericError(const boost::system::error_code& error);

    bool cancelPendingIO(const KhwSingleTransfer& transfer) override;
    void cancelPendingIO() override;

    // Default deadline of new transfers (ms, 0 = none) and the grace after a time-out or cancel.
    void setDefaultTransferTimeoutMs(float ms) { m_defaultTransferTimeoutMs = ms; }
    float getDefaultTransferTimeoutMs() const { return m_defaultTransferTimeoutMs; }
    void setCancellationGraceMs(float ms) { m_cancellationGraceMs = ms; }
    uint32_t getPassCount() const { return m_passCounter; }
    size_t getTransferListLength() const { return m_transfers.size(); }
    size_t getSocketCount() const { return m_sockets.size(); }

    // Sets the process-wide socket-id counter: the next id is value + 1 (1 when that is 0).
    static void setSocketIdCounter(int value);

    KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) override;

    // Blocks the calling (polling) thread until there is work: handlers ready to run (they run, and
    // it returns at once), a socket of a pending transfer ready for its transfer, one of the count
    // extra descriptors ready for its events (their revents are set), or the earliest of the
    // pending transfers' deadlines and the given one (performance-counter ticks, 0 = none) passed.
    // Callers check their state and wait again. With nothing at all to wait for it sleeps 1 ms.
    // False when only extra descriptors woke it: the interface's own transfers need no poll then.
    bool waitForEvents(pollfd* extra, size_t count, int64_t deadline);
    // What waitForEvents watches besides its extra descriptors: the sockets of pending transfers are
    // added to the set (one entry per descriptor) and the set's deadline moves to the earliest of
    // theirs. Handlers ready to run run first; then the deadline is now.
    void collectWaitSet(KhwWaitSet& set);

private:
    using tcpSocket = boost::asio::ip::tcp::socket;
    using udpSocket = boost::asio::ip::udp::socket;

    static int nextSocketId();
    void setDeadline(KhwSingleTransferInfo& info, double ms) const;
    bool isExpired(const KhwSingleTransferInfo& info) const;
    // Cancels the socket's outstanding operations; false when the id is absent.
    bool cancelSocket(int socketId, boost::system::error_code& error);
    // Runs the handlers that are ready; how many ran.
    size_t pollService();
    void close();

    tTransferList m_transfers; // oldest first
    boost::asio::io_context m_ioService;
    std::map<int, KuVariant> m_sockets; // holds tcpSocket* or udpSocket*, owned
    float m_defaultTransferTimeoutMs = 5000.0f;
    float m_cancellationGraceMs = 5000.0f;
    KuTimer m_clock;
    uint32_t m_passCounter = 0;
    KhwWaitSet m_waitSet; // reused by waitForEvents
    // An operation was started or cancelled since the service last ran: its handler may be queued
    // without its socket showing anything (a read that found its data at once).
    bool m_handlersMayWait = true;
};
