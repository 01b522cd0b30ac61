/*
 * Tests how the base I/O manager turns a finished transfer's error code into a typed device
 * exception, and when it throws a failure, stores it or drops it. SimIoManager issues transfers
 * and scripts failures by operation number or tag, so each test can trace which transfer failed
 * and when that failure surfaces through checkPending, wait, waitFor, isPending or the manager's
 * destructor. The helper raised() runs one call and records the thrown exception's kind, message
 * and transfer id. withTransfer() rebuilds the expected message. Further tests cover the transfer
 * descriptor that channels keep, and the message format and class relations of the device
 * exceptions.
 */
#include "foundation/transfers/khwtransfer.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/khwbaseiomanager.h"
#include "hardware/kxhwdeviceerror.h"
#include "sim/simiomanager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

using sim::SimIoManager;

namespace {

// Built once on first call and shared by every manager and expected message, so describe() yields
// the same text in all comparisons.
const KhwDeviceKey& cameraKey()
{
    static const KhwDeviceKey key(KhwDeviceKey::USB, 0x7A3E, 0x0101, "Zelbart", "Cam", 42, 1, 5);
    return key;
}

// The most derived exception class of a device failure, by name.
std::string kindOf(const std::exception& error)
{
    // The specific classes are checked before KxHwDeviceError and KxIoError, so an object of a
    // specific class reports its own name and not a base name.
    if (dynamic_cast<const KxHwPipeStall*>(&error))
        return "KxHwPipeStall";
    if (dynamic_cast<const KxHwShortTransfer*>(&error))
        return "KxHwShortTransfer";
    if (dynamic_cast<const KxHwDeviceRemoved*>(&error))
        return "KxHwDeviceRemoved";
    if (dynamic_cast<const KxHwTransferTimeout*>(&error))
        return "KxHwTransferTimeout";
    if (dynamic_cast<const KxHwDeviceError*>(&error))
        return "KxHwDeviceError";
    if (dynamic_cast<const KxIoError*>(&error))
        return "KxIoError";
    return "other";
}

// Outcome of one call: kind stays "none", text empty and transferId 0 when nothing is thrown.
struct Raised
{
    std::string kind = "none";
    std::string text;
    uint32_t transferId = 0;
};

// A KxIoError also yields the id of the transfer it carries; any other std::exception is "other"
// with id 0; anything not derived from std::exception passes through uncaught.
Raised raised(const std::function<void()>& call)
{
    Raised r;
    try {
        call();
    } catch (const KxIoError& error) {
        r.kind = kindOf(error);
        r.text = error.what();
        r.transferId = error.getTransferInfo().transferId;
    } catch (const std::exception& error) {
        r.kind = "other";
        r.text = error.what();
    }
    return r;
}

std::string withTransfer(const std::string& message, uint32_t id)
{
    // For example, withTransfer("M::ioError pipe stall", 5) gives "M::ioError pipe stall,
    // transfer: 5, device: " followed by the camera key's description.
    return message + ", transfer: " + std::to_string(id) + ", device: " + cameraKey().describe();
}

} // namespace

TEST(KhwBaseIoManager, IoErrorForEveryCode)
{
    // Codes without a text of their own (0, 16, 0xFFFFFFFF) give "error=N (...)" with the message
    // of the transfer's systemError, which every case sets to ENOENT.
    const std::string noSuchFile = std::system_category().message(ENOENT);
    const struct
    {
        uint32_t code;
        const char* kind;
        std::string text;
    } cases[] = {
        {0, "KxHwDeviceError", "error=0 (" + noSuchFile + ")"},
        {1, "KxHwDeviceError", "generic error"},
        {2, "KxHwPipeStall", "pipe stall"},
        {3, "KxHwDeviceRemoved", "device removed"},
        {4, "KxHwShortTransfer", "short transfer"},
        {5, "KxHwTransferTimeout", "time out"},
        {6, "KxHwDeviceError", "insufficient resources"},
        {7, "KxHwDeviceError", "io incomplete"},
        {8, "KxHwDeviceError", "io unexpectedly aborted"},
        {9, "KxHwDeviceError", "invalid argument"},
        {10, "KxHwDeviceError", "device not ready"},
        {11, "KxHwDeviceError", "unknown IOCTL"},
        {12, "KxHwDeviceError", "device returned too much data"},
        {13, "KxHwDeviceError", "connection reset"},
        {14, "KxHwShortTransfer", "unexpected EOF"},
        {15, "KxHwDeviceError", "connection aborted"},
        {16, "KxHwDeviceError", "error=16 (" + noSuchFile + ")"},
        {0xFFFFFFFF, "KxHwDeviceError", "error=4294967295 (" + noSuchFile + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh manager per case, because code 3 leaves the manager marked as removed.
        SimIoManager manager("KethInterface", cameraKey());
        KhwSingleTransferInfo info(77);
        info.finished = 1;
        info.success = 0;
        info.errorCode = c.code;
        info.systemError = std::error_code(ENOENT, std::system_category());
        // With the second argument true the failure is thrown at once, and the info is marked
        // reported.
        const Raised r = raised([&] { manager.ioError(info, true); });
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.text, withTransfer("KethInterface::ioError " + c.text, 77));
        EXPECT_EQ(r.transferId, 77u);
        EXPECT_EQ(info.errorReported, 1);
        // Only code 3 (device removed) sets the manager's removed state.
        EXPECT_EQ(manager.isDeviceRemoved(), c.code == 3);
        // Raised once.
        EXPECT_EQ(raised([&] { manager.ioError(info, true); }).kind, "none");
    }
}

// With the second argument false, the failure goes into the manager's failed list and is not
// thrown; errorReported stays 0 until raiseNextError throws it. A cancelled transfer is marked
// reported and is neither thrown nor stored, yet its code 3 still marks the device removed.
TEST(KhwBaseIoManager, IoErrorStoresCancelsAndIgnores)
{
    SimIoManager manager("M", cameraKey());
    KhwSingleTransferInfo info(5);
    info.success = 0;
    info.errorCode = 2;
    manager.ioError(info, false); // stored, not raised
    EXPECT_EQ(manager.getFailedCount(), 1u);
    EXPECT_EQ(info.errorReported, 0);
    // Throws the stored failure and removes it from the list; a second call with nothing stored
    // throws nothing.
    const Raised r = raised([&] { manager.raiseNextError(); });
    EXPECT_EQ(r.kind, "KxHwPipeStall");
    EXPECT_EQ(r.transferId, 5u);
    EXPECT_EQ(manager.getFailedCount(), 0u);
    EXPECT_EQ(raised([&] { manager.raiseNextError(); }).kind, "none");

    KhwSingleTransferInfo cancelled(6);
    cancelled.success = 0;
    cancelled.errorCode = 3;
    cancelled.cancelled = 1;
    EXPECT_EQ(raised([&] { manager.ioError(cancelled, true); }).kind, "none");
    EXPECT_EQ(cancelled.errorReported, 1);
    EXPECT_TRUE(manager.isDeviceRemoved());
    EXPECT_EQ(manager.getFailedCount(), 0u);
}

TEST(KhwBaseIoManager, WaitForPipeStallRaisesOnce)
{
    SimIoManager manager("KethControlPipe", cameraKey());
    // The first operation the manager issues fails with code 2 (pipe stall).
    manager.failOperation(1, 2);
    const KhwSingleTransfer t = manager.issue();
    const Raised first = raised([&] { t.checkPending(); });
    EXPECT_EQ(first.kind, "KxHwPipeStall");
    EXPECT_EQ(first.text, withTransfer("KethControlPipe::ioError pipe stall", t.getTransferId()));
    // Once checkPending has thrown the failure, it counts as reported, so waitFor and isPending on
    // the same transfer stay quiet.
    EXPECT_EQ(raised([&] { manager.waitFor(t); }).kind, "none");
    EXPECT_EQ(raised([&] { t.isPending(); }).kind, "none");
}

// A transfer handle destroyed before anyone saw its failure leaves that failure in the failed list
// and nothing pending. The next waitFor on another transfer first takes that transfer's own result
// and only then throws the stored failure, once.
TEST(KhwBaseIoManager, DroppedTimeoutIsRaisedByTheNextWaitAfterThatTransfersOwnResult)
{
    SimIoManager manager("Chan", cameraKey());
    manager.failOperation(1, 5);
    uint32_t droppedId = 0;
    {
        const KhwSingleTransfer dropped = manager.issue();
        droppedId = dropped.getTransferId();
    }
    // The handle's end at the close of scope moved its timeout into the failed list.
    EXPECT_EQ(manager.getFailedCount(), 1u);
    EXPECT_EQ(manager.getPendingCount(), 0u);

    // A successful transfer: its own result is fine, then the dropped failure surfaces.
    const KhwSingleTransfer ok = manager.issue();
    // ok succeeded, so waitFor goes on to throw the dropped transfer's code 5 timeout with the
    // dropped id.
    Raised r = raised([&] { manager.waitFor(ok); });
    EXPECT_EQ(r.kind, "KxHwTransferTimeout");
    EXPECT_EQ(r.transferId, droppedId);
    EXPECT_EQ(r.text, withTransfer("Chan::ioError time out", droppedId));
    EXPECT_EQ(raised([&] { manager.waitFor(ok); }).kind, "none");

    // A failing transfer raises its own failure before an older dropped one.
    manager.failOperation(3, 5);
    { const KhwSingleTransfer dropped = manager.issue(); } // operation 3 fails, dropped
    // Operation 3 fails with a timeout and its handle is gone; operation 4 (own) succeeds;
    // operation 5 (bad) fails with code 14.
    const KhwSingleTransfer own = manager.issue();          // operation 4
    manager.failOperation(5, 14);
    const KhwSingleTransfer bad = manager.issue(); // operation 5
    // bad's own short-transfer failure comes first, ahead of the older stored timeout.
    r = raised([&] { manager.waitFor(bad); });
    EXPECT_EQ(r.kind, "KxHwShortTransfer");
    EXPECT_EQ(r.transferId, bad.getTransferId());
    // The stored timeout then surfaces from the wait on own; consecutive issues take consecutive
    // ids, so the dropped one is two below bad's.
    r = raised([&] { manager.waitFor(own); });
    EXPECT_EQ(r.kind, "KxHwTransferTimeout");
    EXPECT_EQ(r.transferId, bad.getTransferId() - 2);
    EXPECT_EQ(manager.getFailedCount(), 0u);
}

// Code 3 marks the device removed in each of four ways a failed transfer can end unseen; the
// failed column shows that only an uncancelled dropped transfer leaves a stored failure.
TEST(KhwBaseIoManager, DeviceRemovedEvenWhenCancelledOrDropped)
{
    const struct
    {
        const char* name;
        std::function<void(SimIoManager&)> run;
        size_t failed;
    } cases[] = {
        {"cancelled and waited for",
         [](SimIoManager& m) {
             // Manual completion keeps the transfer in flight, so cancel finds it pending and
             // returns true.
             m.setCompletion(SimIoManager::COMPLETE_MANUALLY);
             m.failOperation(1, 3);
             const KhwSingleTransfer t = m.issue();
             EXPECT_TRUE(t.cancel());
             EXPECT_TRUE(t.getCancelledFlag());
             EXPECT_EQ(raised([&] { t.checkPending(); }).kind, "none");
         },
         0},
        {"cancelled and dropped",
         [](SimIoManager& m) {
             m.setCompletion(SimIoManager::COMPLETE_MANUALLY);
             m.failOperation(1, 3);
             const KhwSingleTransfer t = m.issue();
             t.cancel();
         },
         0},
        {"dropped",
         [](SimIoManager& m) {
             m.failOperation(1, 3);
             // The returned temporary is destroyed at the end of the statement, dropping the
             // transfer.
             m.issue();
         },
         1},
        {"cancelled before completion by the channel-wide cancel",
         [](SimIoManager& m) {
             m.setCompletion(SimIoManager::COMPLETE_AT_POLL);
             m.failOperation(1, 3);
             const KhwSingleTransfer t = m.issue();
             // The channel-wide cancel finishes the transfer before any poll could complete it.
             m.cancelPendingIO();
             EXPECT_TRUE(t.getFinishedFlag());
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimIoManager manager("M", cameraKey());
        EXPECT_FALSE(manager.isDeviceRemoved());
        c.run(manager);
        EXPECT_TRUE(manager.isDeviceRemoved());
        EXPECT_EQ(manager.getFailedCount(), c.failed);
    }
}

// Operation 1's generic error is stored when its handle drops; mine fails with a pipe stall of its
// own.
TEST(KhwBaseIoManager, WaitRethrowsAnotherTransfersFailure)
{
    SimIoManager manager("M", cameraKey());
    manager.failOperation(1, 1);
    manager.failOperation(2, 2);
    { const KhwSingleTransfer dropped = manager.issue(); }
    const KhwSingleTransfer mine = manager.issue();
    // wait throws the other transfer's stored failure before reporting mine's own.
    const Raised r = raised([&] { mine.wait(); });
    EXPECT_EQ(r.kind, "KxHwDeviceError");
    EXPECT_NE(r.transferId, mine.getTransferId());
    EXPECT_EQ(mine.getInfo()->errorReported, 0); // restored: its own failure is still to be seen
    // On its own failure wait returns false instead of throwing, and only now marks it reported.
    EXPECT_FALSE(mine.wait());
    EXPECT_EQ(mine.getInfo()->errorReported, 1);
    EXPECT_EQ(raised([&] { mine.checkPending(); }).kind, "none");
    EXPECT_EQ(manager.getFailedCount(), 0u);
}

// failTag fails every transfer issued with tag 9, whatever its position; issue takes a tag and a
// length.
TEST(KhwBaseIoManager, WaitReturnsTheOwnResultWithoutRaising)
{
    SimIoManager manager("M", cameraKey());
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    manager.failTag(9, 2);
    const KhwSingleTransfer good = manager.issue(1, 64);
    const KhwSingleTransfer bad = manager.issue(9, 64);
    EXPECT_TRUE(good.isPending());
    manager.completeAll();
    EXPECT_TRUE(good.wait());
    EXPECT_FALSE(bad.wait());
    // waitForErrorCode returns the failed transfer's own code, 2.
    EXPECT_EQ(bad.waitForErrorCode(), 2u);
    EXPECT_EQ(good.getBytesTransferred(), 64u);
    // The failed transfer moved no bytes, while the good one moved all 64 it asked for.
    EXPECT_EQ(bad.getInfo()->bytesTransferred, 0u);
    EXPECT_EQ(raised([&] { bad.checkPending(); }).kind, "none");
}

TEST(KhwBaseIoManager, IsPendingPollsAndRaises)
{
    SimIoManager manager("M", cameraKey());
    // With COMPLETE_AT_POLL one poll completes every transfer in flight, so a's poll also finishes
    // b.
    manager.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    manager.failOperation(2, 5);
    const KhwSingleTransfer a = manager.issue();
    const KhwSingleTransfer b = manager.issue();
    EXPECT_FALSE(a.getFinishedFlag());
    EXPECT_FALSE(a.isPending()); // the poll completes both
    EXPECT_TRUE(b.getFinishedFlag());
    // b's timeout is thrown by b's own next isPending and only once.
    EXPECT_EQ(raised([&] { b.isPending(); }).kind, "KxHwTransferTimeout");
    EXPECT_FALSE(b.isPending());

    // A pending transfer's poll raises a failure that the same poll left behind.
    manager.failOperation(3, 1);
    uint32_t droppedId = 0;
    {
        const KhwSingleTransfer dropped = manager.issue(); // completes at the next poll
        droppedId = dropped.getTransferId();
    }
    // The dropped transfer was issued at poll completion; from here on, new transfers wait for
    // manual completion.
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer c = manager.issue();
    EXPECT_EQ(manager.getFailedCount(), 0u); // in flight: no failure yet
    // c's poll completes the dropped transfer, stores its generic error and throws it in the same
    // call, while c stays pending.
    const Raised r = raised([&] { c.isPending(); });
    EXPECT_EQ(r.kind, "KxHwDeviceError");
    EXPECT_EQ(r.transferId, droppedId);
    EXPECT_TRUE(c.isPending());
    manager.complete(c);
    EXPECT_FALSE(c.isPending());
}

// testAll polls the transfers in issue order and returns the first one still unfinished, or an
// empty transfer when there is none.
TEST(KhwBaseIoManager, TestAllAnswersTheFirstPendingTransfer)
{
    SimIoManager manager("M", cameraKey());
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    EXPECT_TRUE(manager.testAll().isEmpty());
    const KhwSingleTransfer a = manager.issue();
    // The completion mode in force at issue time applies to each transfer: a and c are manual, b
    // completes at poll.
    manager.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    const KhwSingleTransfer b = manager.issue();
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer c = manager.issue();
    // The poll finishes b; a is the first still pending.
    EXPECT_EQ(manager.testAll(), a);
    EXPECT_TRUE(b.getFinishedFlag());
    manager.complete(a);
    EXPECT_EQ(manager.testAll(), c);
    manager.waitForAll(); // the channel's time-out ends c
    EXPECT_TRUE(c.getFinishedFlag());
    EXPECT_EQ(c.getInfo()->errorCode, 5u);
    EXPECT_TRUE(manager.testAll().isEmpty());
    // c ended with the channel's timeout, so wait returns false.
    EXPECT_FALSE(c.wait());
}

// Destroying the manager throws nothing and logs one W line per unreported failure, in issue
// order. Transfers that outlive it lose their manager pointer; the one still in flight also loses
// its descriptor, so isPending has nothing to poll and returns false.
TEST(KhwBaseIoManager, DestroyedWithThreeUnreportedFailuresLogsThreeWarnings)
{
    KuTestLogCapture log;
    auto manager = std::make_unique<SimIoManager>("M", cameraKey());
    // Operations 1 to 3 fail with pipe stall, time out and unexpected EOF; their ids follow one
    // another from first.
    manager->failOperation(1, 2);
    manager->failOperation(2, 5);
    manager->failOperation(3, 14);
    const uint32_t first = manager->issue().getTransferId(); // dropped
    manager->issue();                                         // dropped
    const KhwSingleTransfer held = manager->issue();          // failed, held past the manager
    manager->setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer running = manager->issue(); // in flight when the manager goes
    // Runs the destructor while held and running are still alive.
    EXPECT_NO_THROW(manager.reset());

    const std::string prefix = "W KhwBaseIoManager::~KhwBaseIoManager ignored exception: ";
    const std::vector<std::string> expected = {
        prefix + withTransfer("M::ioError pipe stall", first),
        prefix + withTransfer("M::ioError time out", first + 1),
        prefix + withTransfer("M::ioError unexpected EOF", first + 2),
    };
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(held.getInfo()->manager, nullptr);
    EXPECT_EQ(running.getInfo()->manager, nullptr);
    EXPECT_EQ(running.getInfo()->descriptor, nullptr);
    EXPECT_FALSE(running.isPending()); // no manager any more: nothing to poll
}

namespace {

// A channel that keeps descriptors of its own and completes nothing.
class DescriptorChannel : public KhwBaseIoManager
{
public:
    // Completes nothing: every poll answers an empty transfer and no cancel succeeds.
    DescriptorChannel() : KhwBaseIoManager("DescriptorChannel", cameraKey()) {}
    bool cancelPendingIO(const KhwSingleTransfer&) override { return false; }
    void cancelPendingIO() override {}

protected:
    KhwSingleTransfer testIOSuccess(bool, const KhwSingleTransfer&) override { return KhwSingleTransfer(); }
};

} // namespace

// Building a tBaseTransferDescriptor registers a pending transfer with the channel, with a
// non-zero id, tag 0 and both channel values 0. The receive buffer shares the caller's storage
// while the send data keeps the bytes it had at construction. Null buffers give empty ones.
TEST(KhwBaseIoManager, TransferDescriptor)
{
    DescriptorChannel channel;
    KuDataBuffer<unsigned char> send(4, static_cast<unsigned char>(0x11));
    KuDataBuffer<unsigned char> receive(3, static_cast<unsigned char>(0));
    auto descriptor = std::make_unique<KhwBaseIoManager::tBaseTransferDescriptor>(&channel, &send, &receive);
    // The descriptor converts to a transfer handle whose info points back at the channel and the
    // descriptor.
    const KhwSingleTransfer transfer = *descriptor;
    EXPECT_NE(transfer.getTransferId(), 0u);
    EXPECT_EQ(transfer.getInfo()->tag, 0u);
    EXPECT_EQ(transfer.getInfo()->manager, &channel);
    EXPECT_EQ(KhwBaseIoManager::getDescriptor(transfer), descriptor.get());
    EXPECT_EQ(descriptor->channelValue0, 0u);
    EXPECT_EQ(descriptor->channelValue1, 0u);
    EXPECT_EQ(channel.getPendingCount(), 1u);

    // Received bytes land in the caller's buffer; the data to send is the caller's at issue time.
    descriptor->receiveBuffer.getPtr()[1] = 0x5A;
    EXPECT_EQ(receive.getConstPtr()[1], 0x5A);
    send.getPtr()[0] = 0x22;
    EXPECT_EQ(descriptor->sendData.getConstPtr()[0], 0x11);
    EXPECT_EQ(descriptor->sendData.getLength(), 4u);

    descriptor.reset();
    // After the descriptor is gone, getDescriptor returns null, but the transfer stays counted as
    // pending because this channel never completes it.
    EXPECT_EQ(KhwBaseIoManager::getDescriptor(transfer), nullptr);
    EXPECT_EQ(channel.getPendingCount(), 1u);

    const KhwBaseIoManager::tBaseTransferDescriptor noData(&channel, nullptr, nullptr);
    EXPECT_EQ(noData.receiveBuffer.getLength(), 0u);
    EXPECT_EQ(noData.sendData.getLength(), 0u);
    EXPECT_EQ(channel.getPendingCount(), 2u);
}

// A KxHwDeviceError made without transfer info holds an info with id 0 that is finished and
// successful. Its message appends ", device: " and the key's description, which for a default
// KhwDeviceKey is "<INV>".
TEST(KxHwDeviceError, TextsAndClasses)
{
    const KxHwDeviceError plain("KusbWin32::openDevice failed", cameraKey());
    EXPECT_EQ(std::string(plain.what()), "KusbWin32::openDevice failed, device: " + cameraKey().describe());
    EXPECT_EQ(plain.getTransferInfo().transferId, 0u);
    EXPECT_EQ(plain.getTransferInfo().finished, 1);
    EXPECT_EQ(plain.getTransferInfo().success, 1);
    EXPECT_EQ(plain.getDeviceKey(), cameraKey());

    KhwSingleTransferInfo info(31);
    const KxHwDeviceRemoved removed("X::ioError device removed", KhwDeviceKey(), info);
    EXPECT_STREQ(removed.what(), "X::ioError device removed, transfer: 31, device: <INV>");
    EXPECT_EQ(kindOf(removed), "KxHwDeviceRemoved");
    const KxHwTransferTimeout timeout("t", cameraKey());
    EXPECT_EQ(kindOf(timeout), "KxHwTransferTimeout");

    const KxHwConfigMismatch mismatch("KhwCamConfigs::apply sensor does not fit");
    EXPECT_STREQ(mismatch.what(), "KhwCamConfigs::apply sensor does not fit");
    // KxHwConfigMismatch derives from KxBase but not from KxIoError, and its text is kept exactly
    // as given.
    EXPECT_EQ(dynamic_cast<const KxIoError*>(static_cast<const KxBase*>(&mismatch)), nullptr);
}
