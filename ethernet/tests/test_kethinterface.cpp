/*
 * Exercises an interface that hands out integer ids for UDP and TCP sockets and runs transfers on
 * them as handles. It checks that ids come from one counter shared by all instances and skip zero,
 * that bad lookups throw with a fixed message prefix, and that mismatched transfer kinds end at
 * once with an error logged. It also covers how socket errors map to small codes, deadlines that
 * testAll enforces, waiting on sockets with pending transfers, and cancels that reach every
 * transfer of a socket.
 */
#include "ethernet/kethinterface.h"
#include "foundation/log/tests/levellogcapture.h"
#include "foundation/core/kusystem.h"
#include "hardware/kxhwdeviceerror.h"
#include "platform/tests/testsupport.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace asio = boost::asio;

namespace {

const asio::ip::address_v4 kLoopback = asio::ip::make_address_v4("127.0.0.1");

TEST(KethInterfaceSockets, IdsAreNeverZeroAcrossAWrapNorShared)
{
    KethInterface first{KhwDeviceKey()};
    KethInterface second{KhwDeviceKey()};
    // The counter is shared by both instances: starting at -2, the next ids are -1, then 1 because
    // 0 is skipped, then 2. An id made by one instance is not known to the other.
    KethInterface::setSocketIdCounter(-2);
    const int a = first.createUdpSocket(0);  // -1
    const int b = second.createUdpSocket(0); // wraps past 0 to 1
    const int c = first.createTcpSocket(0);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_THROW(second.getrUdpSocket(a), KxHwDeviceError);
    EXPECT_NO_THROW(first.getrUdpSocket(a));
}

TEST(KethInterfaceSockets, UnopenedSocketAndAddresses)
{
    KethInterface eth{KhwDeviceKey()};
    // In the shown cases an argument of 5 leaves the socket unopened and 0 opens it. An unopened
    // socket lists no bindable addresses, and an unknown id throws.
    const int unopened = eth.createUdpSocket(5);
    EXPECT_FALSE(eth.getrUdpSocket(unopened).is_open());
    EXPECT_TRUE(eth.bindableAddresses(unopened).empty());
    const int open = eth.createUdpSocket(0);
    EXPECT_TRUE(eth.getrUdpSocket(open).is_open());
    for (const auto& address : eth.bindableAddresses(open)) {
        EXPECT_TRUE(address.is_v4());
        EXPECT_FALSE(address.is_loopback()) << address;
    }
    EXPECT_THROW(eth.bindableAddresses(12345678), KxHwDeviceError);
}

TEST(KethInterfaceSockets, LookupsAndCloseErrors)
{
    KethInterface eth{KhwDeviceKey()};
    const int tcp = eth.createTcpSocket(0);
    const int udp = eth.createUdpSocket(0);
    const struct
    {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { eth.getrUdpSocket(tcp); }, "KethInterface::getrUdpSocket wrong socket type"},
        {[&] { eth.getrUdpSocket(-77); }, "KethInterface::getrUdpSocket invalid socket id"},
        {[&] { eth.getrTcpSocket(udp); }, "KethInterface::getrTcpSocket wrong socket type"},
        {[&] { eth.getrTcpSocket(-77); }, "KethInterface::getrTcpSocket invalid socket id"},
        {[&] { eth.enqueueTransfer(-77, 0, nullptr, nullptr, KuVariant()); }, "KethInterface::enqueueTransfer invalid object id"},
        {[&] { eth.connect(-77, asio::ip::tcp::endpoint()); }, "KethInterface::connect invalid socket id"},
        {[&] { eth.connect(tcp, asio::ip::udp::endpoint()); }, "KethInterface::connect invalid socket type"},
    };
    // Each call must throw, and the message must start with the given text followed by ", device:
    // "; rfind at position 0 checks for that prefix. A call that returns is a failure.
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const KxHwDeviceError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.text) + ", device: ", 0), 0u) << error.what();
        }
    }
    eth.closeSocket(tcp);
    try {
        // A closed id is unknown afterwards, so the second close throws and only the UDP socket is
        // left.
        eth.closeSocket(tcp);
        ADD_FAILURE();
    } catch (const KxHwDeviceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("KethInterface::closeSocket invalid socket id", 0), 0u);
    }
    EXPECT_EQ(eth.getSocketCount(), 1u);
}

TEST(KethInterfaceTransfers, KindsThatDoNotFitFailAtOnce)
{
    LevelLogCapture log;
    KethInterface eth{KhwDeviceKey()};
    const int tcp = eth.createTcpSocket(0);
    const int udp = eth.createUdpSocket(0);
    KuDataBuffer<unsigned char> buffer(4);
    const struct
    {
        int socket;
        uint32_t kind;
        KuVariant data;
        const char* text;
    } cases[] = {
        {tcp, KethInterface::TRANSFER_RECEIVE_FROM, KuVariant(asio::ip::udp::endpoint()), "KethInterface::enqeueTransfer invalid transaction type"},
        {tcp, KethInterface::TRANSFER_ACCEPT, KuVariant(), "KethInterface::enqeueTransfer invalid transaction type"},
        {udp, KethInterface::TRANSFER_READ, KuVariant(), "KethInterface::enqeueTransfer invalid transaction type"},
        {udp, 12, KuVariant(), "KethInterface::enqeueTransfer invalid transaction type"},
        {udp, KethInterface::TRANSFER_SEND_TO, KuVariant(), "KuVariant"},
    };
    // A kind that does not fit the socket, or a send-to without an endpoint, does not throw. It
    // returns a finished transfer with error code 1, logs an error line carrying the transfer id,
    // and never joins the transfer list.
    for (const auto& c : cases) {
        const KhwSingleTransfer transfer = eth.enqueueTransfer(c.socket, c.kind, &buffer, &buffer, c.data);
        EXPECT_TRUE(transfer.getFinishedFlag());
        EXPECT_EQ(transfer.waitForErrorCode(), 1u);
        const std::string line = log.find("KethInterface::enqueueTransfer failed to initiate transfer " +
                                          std::to_string(transfer.getTransferId()) + ": ");
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
        EXPECT_EQ(log.levelOf(line), KULOG_ERROR);
    }
    EXPECT_EQ(eth.getTransferListLength(), 0u);
}

TEST(KethInterfaceTransfers, ErrorMappingUsesCategories)
{
    const struct
    {
        boost::system::error_code error;
        uint32_t generic;
    } cases[] = {
        {{}, 0},
        {asio::error::eof, 14},
        {asio::error::operation_aborted, 8},
        {asio::error::connection_aborted, 15},
        {asio::error::connection_reset, 13},
        {boost::system::error_code(ENOENT, boost::system::system_category()), 1},
        {boost::system::error_code(2, boost::system::generic_category()), 1},
        {asio::error::timed_out, 1},
    };
    // The mapping checks the category as well as the value. eof gives 14, operation_aborted 8,
    // connection_aborted 15 and connection_reset 13. No error gives 0, and any other code, such as
    // ENOENT or timed_out, gives 1.
    for (const auto& c : cases)
        EXPECT_EQ(KethInterface::system2genericError(c.error), c.generic) << c.error.message();
}

class BoundUdp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        socket = eth.createUdpSocket(0);
        // Port 0 lets the system pick a free loopback port, so tests can run side by side.
        eth.getrUdpSocket(socket).bind(asio::ip::udp::endpoint(kLoopback, 0));
    }
    KethInterface eth{KhwDeviceKey()};
    int socket = 0;
    KuDataBuffer<unsigned char> buffer{64};
};

TEST_F(BoundUdp, ReceiveWithoutSenderTimesOut)
{
    // No sender exists, so after the 30 ms deadline checkPending throws a timeout. The transfer
    // keeps code 5 and is taken off the list.
    eth.setDefaultTransferTimeoutMs(30);
    const KhwSingleTransfer transfer = eth.receiveFrom(socket, &buffer);
    EXPECT_THROW(transfer.checkPending(), KxHwTransferTimeout);
    EXPECT_EQ(transfer.getInfo()->errorCode, 5u);
    EXPECT_EQ(eth.getTransferListLength(), 0u);
}

TEST_F(BoundUdp, ZeroDeadlineIsNoneAndNegativeExpiresAtTheNextPass)
{
    eth.setDefaultTransferTimeoutMs(5);
    const KhwSingleTransfer none = eth.receive(socket, &buffer);
    // A timeout of 0 clears the deadline (finishTime 0), so this receive outlives the 5 ms
    // default.
    KethInterface::setTransferTimeoutMs(none, 0.0f);
    EXPECT_EQ(none.getInfo()->finishTime, 0);
    kuSleep(20);
    EXPECT_TRUE(none.isPending());
    const KhwSingleTransfer past = eth.receive(socket, &buffer);
    // A negative timeout lies in the past, so the next testAll ends the receive with code 5. The
    // cancel behind it aborts the other receive on the same socket with code 8.
    KethInterface::setTransferTimeoutMs(past, -1.0f);
    eth.testAll();
    EXPECT_EQ(past.getInfo()->errorCode, 5u);
    EXPECT_EQ(past.waitForErrorCode(), 5u);
    // The cancel of the socket ended the other receive too, as an aborted operation.
    EXPECT_EQ(none.waitForErrorCode(), 8u);
    // Finished transfers are left alone whoever owns them.
    EXPECT_NO_THROW(KethInterface::setTransferTimeoutMs(KhwSingleTransfer(true, 0), 1.0f));
}

TEST_F(BoundUdp, DatagramRoundTripGivesTheSender)
{
    const int sender = eth.createUdpSocket(0);
    eth.getrUdpSocket(sender).bind(asio::ip::udp::endpoint(kLoopback, 0));
    const auto target = eth.getrUdpSocket(socket).local_endpoint();
    const KhwSingleTransfer received = eth.receiveFrom(socket, &buffer);
    const KuDataBuffer<unsigned char> data(5, 0x42);
    eth.sendTo(sender, &data, target).checkPending();
    EXPECT_EQ(KethInterface::getUdpEndpointFromReceiveFrom(received), eth.getrUdpSocket(sender).local_endpoint());
    EXPECT_EQ(received.getBytesTransferred(), 5u);
    EXPECT_EQ(buffer[4], 0x42);
    // Only a receive-from keeps the sender; asking a plain finished transfer for it throws.
    EXPECT_THROW(KethInterface::getUdpEndpointFromReceiveFrom(KhwSingleTransfer(true, 0)), KxBase);
}

// A waiting thread blocks until something happens: a descriptor of the caller, a socket with a
// pending transfer, a handler already queued, or the deadline.
TEST_F(BoundUdp, WaitEndsOnTheFirstEvent)
{
    const int other = eth.createUdpSocket(0);
    eth.getrUdpSocket(other).bind(asio::ip::udp::endpoint(kLoopback, 0));
    const auto datagramTo = [&](int target) {
        const unsigned char byte = 7;
        // A plain send of the socket: no transfer, nothing queued on the interface.
        eth.getrUdpSocket(other).send_to(asio::buffer(&byte, 1), eth.getrUdpSocket(target).local_endpoint());
    };
    // Turns milliseconds ahead into an absolute counter value at 1e6 ticks per millisecond, the
    // form that waitForEvents takes as a deadline.
    const auto ticksAhead = [](double ms) { return kuPerformanceCounter() + int64_t(ms * 1e6); };
    eth.testAll();

    // The caller's descriptor: false, only it woke the wait.
    const int extraSocket = eth.createUdpSocket(0);
    eth.getrUdpSocket(extraSocket).bind(asio::ip::udp::endpoint(kLoopback, 0));
    datagramTo(extraSocket);
    pollfd extra{eth.getrUdpSocket(extraSocket).native_handle(), POLLIN, 0};
    // The socket has no transfer on the interface, so only the caller's entry can end the wait;
    // false reports that, and revents shows POLLIN.
    EXPECT_FALSE(eth.waitForEvents(&extra, 1, ticksAhead(zeltest::HANG_GUARD_MS)));
    EXPECT_NE(extra.revents & POLLIN, 0);

    // A pending receive's socket: true, and the receive completes at the next pass.
    const KhwSingleTransfer received = eth.receive(socket, &buffer);
    // This pass comes before the datagram is sent, so the receive is still pending and its socket
    // is watched. The next pass, after the wait, completes it.
    eth.testAll();
    datagramTo(socket);
    // Woken by the datagram, not by its deadline (the hang guard).
    const int64_t guard = ticksAhead(zeltest::HANG_GUARD_MS);
    EXPECT_TRUE(eth.waitForEvents(nullptr, 0, guard));
    EXPECT_LT(kuPerformanceCounter(), guard);
    eth.testAll();
    EXPECT_TRUE(received.getInfo()->finished);
    EXPECT_EQ(received.getBytesTransferred(), 1u);

    // A send that finished when it was started: its queued handler runs, no blocking.
    const KuDataBuffer<unsigned char> data(3, 0x11);
    const KhwSingleTransfer sent = eth.sendTo(other, &data, eth.getrUdpSocket(socket).local_endpoint());
    // A deadline of 0 does not block here, because the send's completion handler is already queued
    // and runs in the wait.
    EXPECT_TRUE(eth.waitForEvents(nullptr, 0, 0));
    EXPECT_TRUE(sent.getInfo()->finished);

    // Nothing at all: the deadline ends it, not earlier.
    char drain[8];
    // Reads away the 3-byte datagram left on the socket, so nothing but the deadline can end the
    // next wait.
    eth.getrUdpSocket(socket).receive(asio::buffer(drain));
    eth.testAll();
    const int64_t deadline = ticksAhead(20);
    EXPECT_TRUE(eth.waitForEvents(nullptr, 0, deadline));
    // The wait returns true even when only the deadline ended it, and not before that point.
    EXPECT_GE(kuPerformanceCounter(), deadline);
}

// What a wait watches, for a caller that waits elsewhere (the program's event loop): each socket of
// a pending transfer once, with its events merged into the caller's entry, and the earliest
// deadline; finished transfers add nothing.
TEST_F(BoundUdp, WaitSetListsPendingSocketsAndDeadlines)
{
    const int other = eth.createUdpSocket(0);
    eth.getrUdpSocket(other).bind(asio::ip::udp::endpoint(kLoopback, 0));
    const int fd = eth.getrUdpSocket(socket).native_handle();
    const KhwSingleTransfer received = eth.receive(socket, &buffer);
    eth.testAll();
    KhwWaitSet set;
    // The caller's own entry for the same descriptor, with POLLOUT, must be reused: POLLIN is
    // merged in rather than added as a second entry.
    set.descriptors.push_back(pollfd{fd, POLLOUT, 0});
    const int64_t later = received.getInfo()->finishTime + 1000000;
    set.until(later);
    eth.collectWaitSet(set);
    ASSERT_EQ(set.descriptors.size(), 1u);
    EXPECT_EQ(set.descriptors[0].fd, fd);
    EXPECT_EQ(set.descriptors[0].events, short(POLLIN | POLLOUT));
    // The pending receive sets the deadline one tick after its finishTime, which is earlier than
    // the caller's one and so replaces it.
    EXPECT_EQ(set.deadline, received.getInfo()->finishTime + 1);

    // Once the receive finished, nothing of it is watched.
    const KuDataBuffer<unsigned char> data(3, 0x11);
    eth.sendTo(other, &data, eth.getrUdpSocket(socket).local_endpoint()).checkPending();
    received.checkPending();
    KhwWaitSet after;
    eth.collectWaitSet(after);
    EXPECT_TRUE(after.descriptors.empty());
    // A deadline of 0 here means none was set.
    EXPECT_EQ(after.deadline, 0);
}

TEST(KethInterfaceTransfers, PeerCloseEndsAReadWithEof)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(kLoopback, 0));
    KethInterface eth{KhwDeviceKey()};
    const int socket = eth.createTcpSocket(0);
    const KhwSingleTransfer connected = eth.connect(socket, acceptor.local_endpoint());
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    connected.checkPending();
    KuDataBuffer<unsigned char> buffer(16);
    const KhwSingleTransfer read = eth.readAll(socket, &buffer);
    peer.close();
    // Closing the peer ends the read with the end-of-file code 14 from the mapping.
    EXPECT_EQ(read.waitForErrorCode(), 14u);
}

TEST(KethInterfaceTransfers, PassReturnsTheOldestPendingAndDropsFinished)
{
    KethInterface eth{KhwDeviceKey()};
    const int socket = eth.createUdpSocket(0);
    eth.getrUdpSocket(socket).bind(asio::ip::udp::endpoint(kLoopback, 0));
    const auto target = eth.getrUdpSocket(socket).local_endpoint();
    const KuDataBuffer<unsigned char> data(1, 1);
    const KhwSingleTransfer first = eth.sendTo(socket, &data, target);
    const KhwSingleTransfer second = eth.sendTo(socket, &data, target);
    KuDataBuffer<unsigned char> buffer(8);
    eth.setDefaultTransferTimeoutMs(0);
    // Both datagrams are queued for the socket itself; a receive on a fresh one waits.
    const int idle = eth.createUdpSocket(0);
    eth.getrUdpSocket(idle).bind(asio::ip::udp::endpoint(kLoopback, 0));
    // With the default timeout at 0, this receive has no deadline and stays pending.
    const KhwSingleTransfer pending = eth.receive(idle, &buffer);
    first.wait();
    second.wait();
    // Both sends are finished and get dropped, so testAll returns the only pending transfer and it
    // alone stays on the list.
    EXPECT_EQ(eth.testAll(), pending);
    EXPECT_EQ(eth.getTransferListLength(), 1u);
    pending.cancel();
    EXPECT_FALSE(pending.wait());
    // After a cancel, wait returns false and the code is 8, the aborted code.
    EXPECT_EQ(pending.getInfo()->errorCode, 8u);
}

TEST(KethInterfaceTransfers, CloseOfARemovedDeviceCancelsWhatIsPending)
{
    LevelLogCapture log;
    KhwSingleTransfer receive;
    KhwSingleTransfer finished;
    {
        KethInterface eth{KhwDeviceKey()};
        eth.createUdpSocket(5); // unopened sockets are passed over by the cancel
        const int socket = eth.createUdpSocket(0);
        eth.getrUdpSocket(socket).bind(asio::ip::udp::endpoint(kLoopback, 0));
        KuDataBuffer<unsigned char> buffer(8);
        receive = eth.receive(socket, &buffer);
        const KuDataBuffer<unsigned char> data(1, 1);
        // A send to loopback port 9 finishes whether or not something listens there.
        finished = eth.sendTo(socket, &data, asio::ip::udp::endpoint(kLoopback, 9));
        finished.wait();
        eth.setDeviceRemoved();
        EXPECT_TRUE(eth.isDeviceRemoved());
    }
    // Destroying an interface marked as removed still cancels the pending receive, which ends with
    // code 8. Nothing is logged under the close prefix.
    EXPECT_TRUE(receive.getFinishedFlag());
    EXPECT_TRUE(receive.getCancelledFlag());
    EXPECT_EQ(receive.getInfo()->errorCode, 8u);
    EXPECT_EQ(log.find("KethInterface::close"), "");
}

TEST(KethInterfaceTransfers, CancelOfOneEndsEveryTransferOfItsSocket)
{
    KethInterface eth{KhwDeviceKey()};
    eth.setDefaultTransferTimeoutMs(0);
    const int socket = eth.createUdpSocket(0);
    eth.getrUdpSocket(socket).bind(asio::ip::udp::endpoint(kLoopback, 0));
    const int other = eth.createUdpSocket(0);
    eth.getrUdpSocket(other).bind(asio::ip::udp::endpoint(kLoopback, 0));
    KuDataBuffer<unsigned char> a(8), b(8), c(8);
    const KhwSingleTransfer first = eth.receive(socket, &a);
    const KhwSingleTransfer second = eth.receive(socket, &b);
    const KhwSingleTransfer elsewhere = eth.receive(other, &c);
    // The cancel works per socket, so it ends both receives on that socket but not the one on
    // other. It returns true when it cancelled something.
    EXPECT_TRUE(eth.cancelPendingIO(first));
    EXPECT_FALSE(first.wait());
    EXPECT_FALSE(second.wait());
    EXPECT_EQ(second.getInfo()->errorCode, 8u);
    EXPECT_TRUE(second.getCancelledFlag());
    EXPECT_TRUE(elsewhere.isPending());
    // A finished transfer is only marked.
    EXPECT_FALSE(eth.cancelPendingIO(first));
    // With no transfer given, every pending transfer is cancelled, which leaves the list empty.
    eth.cancelPendingIO();
    EXPECT_FALSE(elsewhere.wait());
    EXPECT_EQ(eth.getTransferListLength(), 0u);
}

} // namespace
