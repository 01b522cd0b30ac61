/*
 * Keeps Asio TCP and UDP sockets in a table under process-wide integer ids and runs their
 * asynchronous operations as transfer descriptors listed in m_transfers. The io_context is only
 * polled here, from the caller's thread, so completion handlers fire inside pollService, which
 * testIOSuccess and collectWaitSet call. A transfer may carry an absolute deadline in
 * performance-counter ticks: on expiry its socket is cancelled and a grace deadline set, and a
 * second expiry throws. waitForEvents sleeps in ppoll on the pending transfers' descriptors; close
 * cancels for a removed device, waits for all transfers, deletes the sockets and drains stored
 * failures.
 */
#include "ethernet/kethinterface.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kumutex.h"
#include "foundation/core/kusafeglobalinstance.h"
#include "foundation/core/kusystem.h"
#include "hardware/kxhwdeviceerror.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cmath>

namespace asio = boost::asio;

namespace {

// Code for an error system2genericError does not map, and for an operation that could not be
// started.
constexpr uint32_t GENERIC_ERROR = 1;
// Set on a transfer whose deadline passed; handleIoCompletion keeps it, and a transfer expiring
// again with it makes testIOSuccess throw.
constexpr uint32_t TIMEOUT_ERROR = 5;

// Guards the socket-id counter shared by every interface of the process.
struct SocketIdLock : KuMutex
{
};
// Last id handed out; read and written only under SocketIdLock.
int s_socketIdCounter = 0;

} // namespace

// ---- descriptor ----

KethInterface::tEthTransfer::tEthTransfer(KethInterface* owner, const KuDataBuffer<unsigned char>* write,
                                          KuDataBuffer<unsigned char>* read, int socket, uint32_t transferKind)
    : tBaseTransferDescriptor(owner, write, read), socketId(socket), kind(transferKind)
{
}

// Runs inside pollService when an operation completes. A record whose descriptor is gone takes
// nothing. success follows errorCode, so a transfer that moved bytes but ended with a mapped error
// counts as failed.
void KethInterface::tEthTransfer::handleIoCompletion(const KhwSingleTransfer& transfer,
                                                     const boost::system::error_code& error, size_t bytes)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    if (!info.descriptor)
        return;
    // finishTime is the deadline while pending and becomes the completion time here.
    info.finishTime = kuPerformanceCounter();
    info.finished = 1;
    // A timed-out operation completes with operation_aborted after cancelSocket; keeping code 5
    // reports the timeout instead of 8.
    if (info.errorCode != TIMEOUT_ERROR)
        info.errorCode = system2genericError(error);
    info.systemError = std::error_code(error.value(), error.category());
    info.success = info.errorCode == 0 ? 1 : 0;
    info.bytesTransferred = uint32_t(bytes);
    info.notify();
}

// ---- construction and the socket table ----

KethInterface::KethInterface(const KhwDeviceKey& key) : KhwBaseIoManager("KethInterface", key) {}

// Errors from close are at most logged and never leave the destructor.
KethInterface::~KethInterface()
{
    try {
        close();
    } catch (const std::exception& error) {
        try {
            kuLogW.printf("KethInterface::~KethInterface ignored exception: %s", error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    // Whatever close could not finish: sockets go before the io_context that runs them.
    for (auto& entry : m_sockets) {
        // The table holds raw owning pointers, deleted by their stored type.
        if (entry.second.isType<tcpSocket*>())
            delete entry.second.getr<tcpSocket*>();
        else if (entry.second.isType<udpSocket*>())
            delete entry.second.getr<udpSocket*>();
    }
    m_sockets.clear();
    m_transfers.clear();
}

// Ids run 1, 2, 3 and on; from -1 (0xFFFFFFFF) the next would be 0, which becomes 1, so 0 is never
// returned.
int KethInterface::nextSocketId()
{
    KuScopedLock lock(KuSafeGlobalInstance<SocketIdLock>::get());
    // Computed unsigned: the counter wraps like the 32-bit integer it is, never through UB.
    int id = int(uint32_t(s_socketIdCounter) + 1u);
    if (id == 0)
        id = 1;
    s_socketIdCounter = id;
    return id;
}

// The next id handed out is value + 1, or 1 when that comes to 0.
void KethInterface::setSocketIdCounter(int value)
{
    KuScopedLock lock(KuSafeGlobalInstance<SocketIdLock>::get());
    s_socketIdCounter = value;
}

namespace {

template <class Socket>
void openFor(Socket& socket, int family)
{
    // Any family other than 0 or 1 leaves the socket created but unopened; bindableAddresses and
    // cancelPendingIO treat such a socket as having nothing.
    if (family == 0)
        socket.open(Socket::protocol_type::v4());
    else if (family == 1)
        socket.open(Socket::protocol_type::v6());
}

} // namespace

int KethInterface::createUdpSocket(int family)
{
    // Built on m_ioService, so its operations complete only while pollService runs. The unique_ptr
    // frees it if open throws; after release the table owns it until closeSocket, close or the
    // destructor deletes it.
    auto socket = std::make_unique<udpSocket>(m_ioService);
    openFor(*socket, family);
    const int id = nextSocketId();
    m_sockets[id] = KuVariant(socket.release());
    return id;
}

int KethInterface::createTcpSocket(int family)
{
    // As createUdpSocket, with a TCP socket.
    auto socket = std::make_unique<tcpSocket>(m_ioService);
    openFor(*socket, family);
    const int id = nextSocketId();
    m_sockets[id] = KuVariant(socket.release());
    return id;
}

void KethInterface::closeSocket(const int& socketId)
{
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::closeSocket invalid socket id", getDeviceKey());
    // The entry is copied and erased first, so the id is already invalid while the socket closes;
    // the unique_ptr deletes the socket on every path out.
    const KuVariant held = entry->second;
    m_sockets.erase(entry);
    // Closing aborts pending operations, whose handlers become ready without any descriptor event;
    // the flag makes the next collectWaitSet poll before sleeping.
    m_handlersMayWait = true;
    if (held.isType<tcpSocket*>()) {
        std::unique_ptr<tcpSocket> socket(held.getcr<tcpSocket*>());
        if (socket->is_open())
            socket->close();
    } else if (held.isType<udpSocket*>()) {
        std::unique_ptr<udpSocket> socket(held.getcr<udpSocket*>());
        if (socket->is_open())
            socket->close();
    }
}

boost::asio::ip::tcp::socket& KethInterface::getrTcpSocket(const int& socketId)
{
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::getrTcpSocket invalid socket id", getDeviceKey());
    if (!entry->second.isType<tcpSocket*>())
        throw KxHwDeviceError("KethInterface::getrTcpSocket wrong socket type", getDeviceKey());
    // The reference stays valid until closeSocket, close or the destructor deletes the socket.
    return *entry->second.getcr<tcpSocket*>();
}

boost::asio::ip::udp::socket& KethInterface::getrUdpSocket(const int& socketId)
{
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::getrUdpSocket invalid socket id", getDeviceKey());
    if (!entry->second.isType<udpSocket*>())
        throw KxHwDeviceError("KethInterface::getrUdpSocket wrong socket type", getDeviceKey());
    return *entry->second.getcr<udpSocket*>();
}

KethInterface::tAddressSet KethInterface::bindableAddresses(const int& socketId)
{
    tAddressSet addresses;
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::bindableAddresses invalid socket id", getDeviceKey());
    // The address list is asked of an opened socket; an unopened one has none.
    const bool open = entry->second.isType<tcpSocket*>() ? entry->second.getcr<tcpSocket*>()->is_open()
                                                         : entry->second.getcr<udpSocket*>()->is_open();
    if (!open)
        return addresses;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read the set stays empty.
    if (getifaddrs(&list) != 0)
        return addresses;
    // Only up, non-loopback IPv4 interfaces count, and the set drops duplicates. The addresses are
    // the host's; the socket is only checked for being open.
    for (const ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(item->ifa_flags & IFF_UP) || (item->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        // ntohl turns the network-order address into the host-order integer address_v4 takes.
        addresses.insert(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    }
    freeifaddrs(list);
    return addresses;
}

void KethInterface::setDeviceRemoved()
{
    // The base marks the device removed for a failure with code 3; being cancelled, this record
    // is never stored nor raised.
    KhwSingleTransferInfo marker;
    marker.finished = 1;
    marker.success = 0;
    marker.errorCode = 3;
    marker.cancelled = 1;
    ioError(marker, false);
}

// ---- transfers ----

uint32_t KethInterface::system2genericError(const boost::system::error_code& error)
{
    // Only these four errors keep a code of their own; every other one becomes GENERIC_ERROR, and
    // then only systemError tells them apart.
    if (!error)
        return 0;
    if (error == asio::error::eof)
        return 14;
    if (error == asio::error::operation_aborted)
        return 8;
    if (error == asio::error::connection_aborted)
        return 15;
    if (error == asio::error::connection_reset)
        return 13;
    return GENERIC_ERROR;
}

void KethInterface::setDeadline(KhwSingleTransferInfo& info, double ms) const
{
    // 0 ms means no deadline: collectWaitSet and testIOSuccess skip a finishTime of 0.
    if (ms == 0.0) {
        info.finishTime = 0;
        return;
    }
    // An absolute tick count from the clock's start. Example at 1 000 000 ticks per second, 500 ms
    // elapsed, ms 200: 700 x 1 000 000 / 1000 = 700 000 ticks after the start count, truncated.
    const double ticks = (m_clock.getElapsedMs() + ms) * double(m_clock.getFrequency()) / 1000.0;
    info.finishTime = m_clock.getStartCount() + int64_t(std::trunc(ticks));
}

bool KethInterface::isExpired(const KhwSingleTransferInfo& info) const
{
    // Strictly later: exactly at the deadline the transfer has not expired yet.
    return m_clock.getElapsedMs() - m_clock.getElapsedMsAt(info.finishTime) > 0.0;
}

namespace {

// The completion of one operation. Asio keeps its operation state in blocks of the handler's
// allocator: recycled, so that an operation per command or image costs no heap allocation.
struct CompletionHandler
{
    using allocator_type = KuRecyclingAllocator<char>;
    // A new allocator each call; the handler carries no allocator state.
    allocator_type get_allocator() const noexcept { return allocator_type(); }
    void operator()(const boost::system::error_code& error, size_t bytes) const
    {
        KethInterface::tEthTransfer::handleIoCompletion(transfer, error, bytes);
    }
    // This handle copy keeps the transfer record alive until Asio destroys the handler.
    KhwSingleTransfer transfer;
};

} // namespace

KhwSingleTransfer KethInterface::enqueueTransfer(const int& socketId, uint32_t kind,
                                                 const KuDataBuffer<unsigned char>* write,
                                                 KuDataBuffer<unsigned char>* read, const KuVariant& userData)
{
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::enqueueTransfer invalid object id", getDeviceKey());
    auto descriptor = std::make_unique<tEthTransfer>(this, write, read, socketId, kind);
    const KhwSingleTransfer result(*descriptor);
    KhwSingleTransferInfo& info = *result.getInfo();
    // receive_from writes the sender into this stored value by reference, and connect and send_to
    // read their endpoint from it, so the record must outlive the operation.
    info.userData = userData;
    // Without a default timeout the transfer has no deadline until setTransferTimeoutMs gives one.
    if (m_defaultTransferTimeoutMs != 0.0f)
        setDeadline(info, m_defaultTransferTimeoutMs);

    try {
        const KuVariant& socketValue = entry->second;
        tcpSocket* tcp = socketValue.isType<tcpSocket*>() ? socketValue.getcr<tcpSocket*>() : nullptr;
        udpSocket* udp = socketValue.isType<udpSocket*>() ? socketValue.getcr<udpSocket*>() : nullptr;
        // The handler holds its own handle of the transfer and frees it when it is destroyed.
        const CompletionHandler handler{result};
        // Asio may post a completion, such as an immediate error, without the descriptor becoming
        // ready; the flag makes the next collectWaitSet poll before waiting.
        m_handlersMayWait = true;
        KuDataBuffer<unsigned char>& in = descriptor->receiveBuffer;
        KuDataBuffer<unsigned char>& out = descriptor->sendData;
        const auto inBuffer = asio::buffer(in.getPtr(), in.getLength());
        const auto outBuffer = asio::buffer(out.getConstPtr(), out.getLength());
        // A kind that does not fit the socket type throws, and the catch below records the
        // failure.
        const auto invalid = [this] {
            throw KxHwDeviceError("KethInterface::enqeueTransfer invalid transaction type", getDeviceKey());
        };
        switch (kind) {
        case TRANSFER_READ:
            // async_read completes only once the whole buffer is filled or on error; async_receive
            // completes after any data.
            tcp ? asio::async_read(*tcp, inBuffer, handler) : invalid();
            break;
        case TRANSFER_TCP_RECEIVE:
            tcp ? tcp->async_receive(inBuffer, handler) : invalid();
            break;
        case TRANSFER_RECEIVE:
            // RECEIVE and SEND work on either type; each entry holds one of the two, so udp is set
            // when tcp is not.
            tcp ? tcp->async_receive(inBuffer, handler) : udp->async_receive(inBuffer, handler);
            break;
        // The sender ends up in info.userData, where getUdpEndpointFromReceiveFrom reads it after
        // completion.
        case TRANSFER_RECEIVE_FROM:
            udp ? udp->async_receive_from(inBuffer, info.userData.getr<asio::ip::udp::endpoint>(), handler)
                : invalid();
            break;
        case TRANSFER_WRITE:
            // async_write keeps sending until the whole buffer is out.
            tcp ? asio::async_write(*tcp, outBuffer, handler) : invalid();
            break;
        case TRANSFER_TCP_SEND:
            tcp ? tcp->async_send(outBuffer, handler) : invalid();
            break;
        case TRANSFER_SEND:
            tcp ? tcp->async_send(outBuffer, handler) : udp->async_send(outBuffer, handler);
            break;
        case TRANSFER_SEND_TO:
            udp ? udp->async_send_to(outBuffer, info.userData.getcr<asio::ip::udp::endpoint>(), handler)
                : invalid();
            break;
        // The connect handler is this lambda holding a handle copy, completed with 0 bytes; it has
        // no recycling allocator.
        case TRANSFER_CONNECT: {
            auto connected = [copy = result, tcp](const boost::system::error_code& error) {
                // Commands are small frames that wait for answers: Nagle's algorithm would hold
                // each one back until the previous write is acknowledged.
                if (!error && tcp) {
                    boost::system::error_code ignored;
                    tcp->set_option(asio::ip::tcp::no_delay(true), ignored);
                }
                tEthTransfer::handleIoCompletion(copy, error, 0);
            };
            // A UDP connect only fixes the peer for later send and receive.
            if (tcp)
                tcp->async_connect(info.userData.getcr<asio::ip::tcp::endpoint>(), connected);
            else
                udp->async_connect(info.userData.getcr<asio::ip::udp::endpoint>(), connected);
            break;
        }
        default:
            invalid();
        }
    } catch (const std::exception& error) {
        // Initiation failed: the record is finished as failed at once and the descriptor dropped
        // without being listed, yet the handle is returned so the caller sees the failure through
        // it.
        kuLogE.printf("KethInterface::enqueueTransfer failed to initiate transfer %u: %s", info.transferId,
                      error.what());
        info.finishTime = kuPerformanceCounter();
        info.success = 0;
        info.errorCode = GENERIC_ERROR;
        info.finished = 1;
        descriptor.reset();
        // The same non-waiting pass as on success, which polls and erases whatever has finished.
        testIOSuccess(false, KhwSingleTransfer());
        return result;
    }
    m_transfers.push_back(std::move(descriptor));
    // The descriptor keeps its own position; list positions stay valid while other entries are
    // erased.
    m_transfers.back()->position = std::prev(m_transfers.end());
    testIOSuccess(false, KhwSingleTransfer());
    return result;
}

KhwSingleTransfer KethInterface::readAll(const int& socketId, KuDataBuffer<unsigned char>* read)
{
    return enqueueTransfer(socketId, TRANSFER_READ, nullptr, read, KuVariant());
}

KhwSingleTransfer KethInterface::receive(const int& socketId, KuDataBuffer<unsigned char>* read)
{
    return enqueueTransfer(socketId, TRANSFER_RECEIVE, nullptr, read, KuVariant());
}

KhwSingleTransfer KethInterface::receiveFrom(const int& socketId, KuDataBuffer<unsigned char>* read)
{
    // The placeholder gives userData the udp endpoint type getUdpEndpointFromReceiveFrom checks,
    // and the storage the sender is written into.
    return enqueueTransfer(socketId, TRANSFER_RECEIVE_FROM, nullptr, read,
                           KuVariant(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0)));
}

KhwSingleTransfer KethInterface::writeAll(const int& socketId, const KuDataBuffer<unsigned char>* write)
{
    return enqueueTransfer(socketId, TRANSFER_WRITE, write, nullptr, KuVariant());
}

KhwSingleTransfer KethInterface::send(const int& socketId, const KuDataBuffer<unsigned char>* write)
{
    return enqueueTransfer(socketId, TRANSFER_SEND, write, nullptr, KuVariant());
}

KhwSingleTransfer KethInterface::sendTo(const int& socketId, const KuDataBuffer<unsigned char>* write,
                                        const boost::asio::ip::udp::endpoint& destination)
{
    return enqueueTransfer(socketId, TRANSFER_SEND_TO, write, nullptr, KuVariant(destination));
}

KhwSingleTransfer KethInterface::connect(const int& socketId, const tEndpoint& endpoint)
{
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        throw KxHwDeviceError("KethInterface::connect invalid socket id", getDeviceKey());
    // The endpoint's type picks the protocol and must match the socket's type, or the call throws
    // before anything is queued.
    if (const auto* tcp = std::get_if<asio::ip::tcp::endpoint>(&endpoint)) {
        if (!entry->second.isType<tcpSocket*>())
            throw KxHwDeviceError("KethInterface::connect invalid socket type", getDeviceKey());
        return enqueueTransfer(socketId, TRANSFER_CONNECT, nullptr, nullptr, KuVariant(*tcp));
    }
    // An endpoint that is not TCP is read as UDP.
    const auto& udp = std::get<asio::ip::udp::endpoint>(endpoint);
    if (!entry->second.isType<udpSocket*>())
        throw KxHwDeviceError("KethInterface::connect invalid socket type", getDeviceKey());
    return enqueueTransfer(socketId, TRANSFER_CONNECT, nullptr, nullptr, KuVariant(udp));
}

void KethInterface::setTransferTimeoutMs(KhwSingleTransfer transfer, float ms)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    // Finished transfers and cancelled ones, which already carry their grace deadline, are left as
    // they are.
    if (info.finished || info.cancelled)
        return;
    // info.manager gives the owning interface, so the handle alone suffices; ms 0 removes the
    // deadline.
    auto* owner = dynamic_cast<KethInterface*>(info.manager);
    if (!owner)
        throw KxBase("KethInterface::setTransferTimeoutMs wrong transfer type");
    owner->setDeadline(info, ms);
}

boost::asio::ip::udp::endpoint KethInterface::getUdpEndpointFromReceiveFrom(KhwSingleTransfer transfer)
{
    if (!transfer.getUserData().isType<asio::ip::udp::endpoint>())
        throw KxBase("KethInterface::getUdpEndpointFromReceiveFrom wrong transfer type");
    transfer.checkPending();
    // The endpoint holds the sender only once the receive has completed.
    return transfer.getUserData().getcr<asio::ip::udp::endpoint>();
}

// ---- polling ----

size_t KethInterface::pollService()
{
    // Cleared before polling; later starts and cancels set it again.
    m_handlersMayWait = false;
    // restart is needed because the io_context stops once it runs out of ready work and would not
    // poll again. poll runs only ready handlers, never blocks, and returns their count.
    m_ioService.restart();
    return m_ioService.poll();
}

void KethInterface::collectWaitSet(KhwWaitSet& set)
{
    // Handlers just ran: the deadline becomes now, so the wait that follows returns at once and
    // the caller sees the completions.
    if (m_handlersMayWait && pollService() != 0) {
        set.deadline = kuPerformanceCounter();
        return;
    }
    std::vector<pollfd>& descriptors = set.descriptors;
    // Transfers on one socket share one pollfd with their events combined.
    const auto watch = [&descriptors](int fd, short events) {
        for (pollfd& entry : descriptors) {
            if (entry.fd == fd) {
                entry.events = short(entry.events | events);
                return;
            }
        }
        descriptors.push_back(pollfd{fd, events, 0});
    };
    for (const auto& descriptor : m_transfers) {
        const KhwSingleTransferInfo& info = *descriptor->getInfo();
        if (info.finished)
            continue;
        // One tick past the deadline, so isExpired, which needs strictly later, holds on waking.
        if (info.finishTime != 0)
            set.until(info.finishTime + 1);
        const auto entry = m_sockets.find(descriptor->socketId);
        if (entry == m_sockets.end())
            continue;
        const int fd = entry->second.isType<tcpSocket*>() ? entry->second.getcr<tcpSocket*>()->native_handle()
                                                           : entry->second.getcr<udpSocket*>()->native_handle();
        // An unopened socket reports no descriptor to watch.
        if (fd < 0)
            continue;
        const uint32_t kind = descriptor->kind;
        // A connect is watched for writability, which is how a non-blocking connect signals
        // completion.
        const bool writes = kind == TRANSFER_WRITE || kind == TRANSFER_TCP_SEND || kind == TRANSFER_SEND ||
                            kind == TRANSFER_SEND_TO || kind == TRANSFER_CONNECT;
        watch(fd, writes ? POLLOUT : POLLIN);
    }
}

// Returns true when the wait ended by timeout, error, a passed deadline or an event on a
// transfer's descriptor; false when only the caller's descriptors fired.
bool KethInterface::waitForEvents(pollfd* extra, size_t count, int64_t deadline)
{
    // The caller's descriptors come first, so their revents are copied back by index.
    m_waitSet.descriptors.assign(extra, extra + count);
    m_waitSet.deadline = deadline;
    collectWaitSet(m_waitSet);
    std::vector<pollfd>& pollSet = m_waitSet.descriptors;
    deadline = m_waitSet.deadline;
    // Nothing to watch and no deadline: kuSleep(1) takes the place of an unbounded ppoll.
    if (pollSet.empty() && deadline == 0) {
        kuSleep(1);
        return true;
    }
    timespec timeout{};
    const timespec* bound = nullptr;
    if (deadline != 0) {
        // A deadline already passed returns at once.
        const int64_t ticks = deadline - kuPerformanceCounter();
        if (ticks <= 0)
            return true;
        // Up to the deadline, rounded up so that it has passed on waking.
        const auto ns = int64_t(std::ceil(double(ticks) * (1e9 / double(kuPerformanceFrequency()))));
        // Example: 1500 ticks at 1 000 000 per second is 1 500 000 ns: tv_sec 0, tv_nsec 1 500
        // 000.
        timeout.tv_sec = time_t(ns / 1000000000);
        timeout.tv_nsec = long(ns % 1000000000);
        bound = &timeout;
    }
    // A timeout, or an error such as an interrupted call, counts as woken for the interface.
    if (::ppoll(pollSet.data(), pollSet.size(), bound, nullptr) <= 0)
        return true;
    for (size_t i = 0; i < count; ++i)
        extra[i].revents = pollSet[i].revents;
    for (size_t i = count; i < pollSet.size(); ++i)
        if (pollSet[i].revents != 0)
            return true;
    return false;
}

bool KethInterface::cancelSocket(int socketId, boost::system::error_code& error)
{
    // Unknown id: false, and error is left untouched.
    const auto entry = m_sockets.find(socketId);
    if (entry == m_sockets.end())
        return false;
    m_handlersMayWait = true;
    // Asio cancel aborts every pending operation on the socket, not just one; their handlers then
    // run with operation_aborted on the next poll.
    if (entry->second.isType<tcpSocket*>())
        entry->second.getcr<tcpSocket*>()->cancel(error);
    else
        entry->second.getcr<udpSocket*>()->cancel(error);
    return true;
}

KhwSingleTransfer KethInterface::testIOSuccess(bool wait, const KhwSingleTransfer& which)
{
    raiseNextError();
    pollService();
    // Every pass, nested ones too, bumps the counter; a changed value after polling means another
    // pass ran inside this one and may have erased entries, the current one included.
    uint32_t pass = ++m_passCounter;
    const bool all = which.isEmpty();
    auto it = m_transfers.begin();
    while (it != m_transfers.end()) {
        // A handle of its own: a nested pass may delete the descriptor while this one polls.
        const KhwSingleTransfer transfer(**it);
        KhwSingleTransferInfo& info = *transfer.getInfo();
        // Without a target every transfer is waited for when wait is set; with one, only the
        // target is waited for and the others are checked once.
        const bool target = !all && transfer == which;
        const bool waited = all ? wait : (wait && target);
        const int socketId = (*it)->socketId;
        bool nested = false;
        while (!info.finished) {
            // First expiry: code 5, a grace deadline and a socket cancel. A transfer that expires
            // again while timed out or cancelled (cancelPendingIO set its grace deadline) did not
            // complete within the grace; it is marked finished and the pass throws.
            if (info.finishTime != 0 && isExpired(info)) {
                if (info.cancelled || info.errorCode == TIMEOUT_ERROR) {
                    kuLogE.printf("KethInterface::testIOSuccess failed to cancel timed out transfer %u: "
                                  "cancellation timeout exceeded",
                                  info.transferId);
                    info.finished = 1;
                    throw KxHwDeviceError("KethInterface::testIOSuccess failed to cancel timed out transfer, "
                                          "cancellation timeout exceeded",
                                          getDeviceKey());
                }
                boost::system::error_code error;
                if (m_sockets.find(socketId) == m_sockets.end())
                    throw KxHwDeviceError("KethInterface::testIOSuccess cannot cancel timed out transfer on "
                                          "invalid object",
                                          getDeviceKey());
                info.errorCode = TIMEOUT_ERROR;
                // The grace deadline is set before cancelling, so the aborted handler gets
                // m_cancellationGraceMs to run.
                setDeadline(info, m_cancellationGraceMs);
                cancelSocket(socketId, error);
                info.systemError = std::error_code(error.value(), error.category());
                if (error) {
                    kuLogE.printf("KethInterface::testIOSuccess failed to cancel timed out transfer %u: %s",
                                  info.transferId, error.message().c_str());
                    info.finished = 1;
                    throw KxHwDeviceError("KethInterface::testIOSuccess failed to cancel timed out transfer",
                                          getDeviceKey());
                }
            }
            if (!waited)
                break;
            if (!info.finished) {
                // Deadline 0: collectWaitSet supplies the earliest transfer deadline, and the wait
                // also ends when a descriptor fires.
                waitForEvents(nullptr, 0, 0);
                pollService();
                if (m_passCounter != pass) {
                    nested = true;
                    break;
                }
            }
        }
        // The list may have changed under this pass: start again from its front with the new
        // counter. Transfers already seen are checked again.
        if (nested || m_passCounter != pass) {
            pass = m_passCounter;
            it = m_transfers.begin();
            continue;
        }
        if (info.finished) {
            // A finished transfer leaves the list here; the local handle keeps its record alive
            // through this iteration.
            it = m_transfers.erase(it);
            if (target)
                break;
            continue;
        }
        // A non-waiting call for one transfer stops at it. Example with A, B, C and
        // testIOSuccess(false, B): A and B are checked once, C is not visited.
        if (!wait && target)
            break;
        ++it;
    }
    // The first transfer still listed, or an empty handle when none remain.
    return m_transfers.empty() ? KhwSingleTransfer() : KhwSingleTransfer(*m_transfers.front());
}

// ---- cancellation and close ----

bool KethInterface::cancelPendingIO(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    KhwSingleTransferInfo deadline;
    // The grace deadline is computed once for every transfer this cancel touches.
    setDeadline(deadline, m_cancellationGraceMs);
    // Already cancelled, finished or timed out: only marked cancelled, deadline unchanged, false.
    if (info.cancelled || info.finished || info.errorCode == TIMEOUT_ERROR) {
        info.cancelled = 1;
        return false;
    }
    info.cancelled = 1;
    auto* descriptor = static_cast<tEthTransfer*>(info.descriptor);
    // No descriptor or no socket left: nothing to cancel, false.
    if (!descriptor || m_sockets.find(descriptor->socketId) == m_sockets.end())
        return false;
    const int socketId = descriptor->socketId;
    // A transfer from another thread is logged and still cancelled.
    if (info.issuingThreadId != kuCurrentThreadId())
        kuLogW.printf("KethInterface::cancelPendingIO cannot cancel transfer %u issued by thread %u",
                      info.transferId, info.issuingThreadId);
    // Cancelling works per socket, so every transfer on the same socket is marked cancelled; live
    // ones get the grace deadline, after which testIOSuccess throws if they have not completed.
    for (const auto& other : m_transfers) {
        if (other->socketId != socketId)
            continue;
        KhwSingleTransferInfo& otherInfo = *other->getInfo();
        if (!otherInfo.cancelled && !otherInfo.finished && otherInfo.errorCode != TIMEOUT_ERROR)
            otherInfo.finishTime = deadline.finishTime;
        otherInfo.cancelled = 1;
    }
    boost::system::error_code error;
    cancelSocket(socketId, error);
    // True only if the socket cancel reported no error.
    return !error;
}

void KethInterface::cancelPendingIO()
{
    KhwSingleTransferInfo deadline;
    setDeadline(deadline, m_cancellationGraceMs);
    for (const auto& descriptor : m_transfers) {
        KhwSingleTransferInfo& info = *descriptor->getInfo();
        // Live transfers get the grace deadline; finished, cancelled or timed-out ones keep
        // theirs. Every one is marked cancelled.
        if (!info.cancelled && !info.finished && info.errorCode != TIMEOUT_ERROR) {
            info.finishTime = deadline.finishTime;
            if (info.issuingThreadId != kuCurrentThreadId())
                kuLogW.printf("KethInterface::cancelPendingIO cannot cancel transfer %u issued by thread %u",
                              info.transferId, info.issuingThreadId);
        }
        info.cancelled = 1;
    }
    // The aborted handlers become ready without descriptor events, so the next collectWaitSet
    // polls first.
    m_handlersMayWait = true;
    for (auto& entry : m_sockets) {
        if (entry.second.isType<tcpSocket*>()) {
            tcpSocket* socket = entry.second.getcr<tcpSocket*>();
            if (socket->is_open())
                socket->cancel();
        } else {
            // An unopened socket has nothing to cancel (and would refuse with an error).
            udpSocket* socket = entry.second.getcr<udpSocket*>();
            if (socket->is_open())
                socket->cancel();
        }
    }
}

void KethInterface::close()
{
    // Only a removed device has its I/O cancelled; otherwise close waits for transfers to end on
    // their own or at their deadlines.
    if (isDeviceRemoved()) {
        try {
            cancelPendingIO();
        } catch (const KxIoError&) {
            kuLogW.printf("KethInterface::close cancelPendingIO() failed.");
        }
    }
    // Repeats until waitForAll returns without a KxIoError, logging each one; any other exception
    // leaves close.
    for (;;) {
        try {
            waitForAll();
            break;
        } catch (const KxIoError& error) {
            kuLogW.printf("KethInterface::close ignored exception: %s", error.what());
        }
    }
    // Sockets are deleted only after waitForAll has returned.
    for (auto& entry : m_sockets) {
        if (entry.second.isType<tcpSocket*>())
            delete entry.second.getr<tcpSocket*>();
        else
            delete entry.second.getr<udpSocket*>();
    }
    m_sockets.clear();
    // Forget the stored failures: nothing is raised after close.
    while (getFailedCount() != 0) {
        try {
            raiseNextError();
        } catch (const KxIoError&) {
        }
    }
}
