/*
 * Drives SimIoManager, the simulated channel behind KhwSingleTransfer and KhwTransfer, through its
 * completion modes, planned faults, waits, cancels and list partitioning. Each test issues
 * transfers with a tag and a byte count. They finish in issue, at a poll (testAll), or through
 * complete and completeAll. state() then reads the record's flags. Faults are planned before
 * issuing, either by operation number or by tag. CompletionSink shows what a record holds while
 * its finished callbacks run.
 */
#include "sim/simiomanager.h"

#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kusystem.h"
#include "foundation/log/tests/kutestlogcapture.h"
#include "hardware/kxhwdeviceerror.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using sim::SimIoManager;

namespace {

// Records each completion and what the record held at that moment.
class CompletionSink : public KuCallbackSink<KhwSingleTransferFinishedCallback>
{
public:
    // Builds "id:FS/code/bytes", then "+d" or "-d" for whether the record still has its
    // descriptor, so a callback run during completion can be told from one run afterwards.
    KuEmpty onCallback(const KhwSingleTransferFinishedCallback& record) override
    {
        const KhwSingleTransferInfo& info = *record.sender;
        seen.push_back(std::to_string(info.transferId) + ":" + std::to_string(info.finished) +
                       std::to_string(info.success) + "/" + std::to_string(info.errorCode) + "/" +
                       std::to_string(info.bytesTransferred) + (info.descriptor ? "+d" : "-d"));
        return {};
    }
    std::vector<std::string> seen;
};

// Encodes the finished, success and cancelled flags as digits, then the error code and bytes:
// "110/0/16" is a successful finished 16-byte transfer, "100/14/0" a failure with code 14 that
// moved nothing.
std::string state(const KhwSingleTransfer& t)
{
    const KhwSingleTransferInfo& info = *t.getInfo();
    return std::to_string(info.finished) + std::to_string(info.success) + std::to_string(info.cancelled) + "/" +
           std::to_string(info.errorCode) + "/" + std::to_string(info.bytesTransferred);
}

} // namespace

TEST(SimIoManager, CompletionModes)
{
    // Each row gives the state after issue, after a poll and after completeAll: at-once finishes
    // in issue, at-poll in testAll, manual only in completeAll.
    const struct
    {
        SimIoManager::eCompletion mode;
        const char* afterIssue;
        const char* afterPoll;
        const char* afterComplete;
    } cases[] = {
        {SimIoManager::COMPLETE_AT_ONCE, "110/0/16", "110/0/16", "110/0/16"},
        {SimIoManager::COMPLETE_AT_POLL, "010/0/0", "110/0/16", "110/0/16"},
        {SimIoManager::COMPLETE_MANUALLY, "010/0/0", "010/0/0", "110/0/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SimIoManager manager;
        manager.setCompletion(c.mode);
        const KhwSingleTransfer t = manager.issue(3, 16);
        EXPECT_EQ(t.getInfo()->tag, 3u);
        EXPECT_EQ(t.getInfo()->manager, &manager);
        EXPECT_EQ(state(t), c.afterIssue);
        manager.testAll();
        EXPECT_EQ(state(t), c.afterPoll);
        manager.completeAll();
        EXPECT_EQ(state(t), c.afterComplete);
        EXPECT_EQ(manager.getInFlightCount(), 0u);
        EXPECT_EQ(manager.getPendingCount(), 1u); // the caller's handle keeps the record
        // Every mode releases the descriptor when the transfer finishes.
        EXPECT_EQ(t.getInfo()->descriptor, nullptr);
    }
}

TEST(SimIoManager, FaultsByNumberAndTag)
{
    SimIoManager manager;
    // Operations are numbered from one per manager, so the second issue fails with 14. failTag
    // fails every issue tagged 7 with 3.
    manager.failOperation(2, 14);
    manager.failTag(7, 3);
    std::vector<std::string> states;
    for (uint32_t tag : {0u, 0u, 7u, 1u, 7u}) {
        const KhwSingleTransfer t = manager.issue(tag, 8);
        t.setErrorReported(true); // this test looks at the records only
        states.push_back(state(t));
    }
    // Tags 0,0,7,1,7: the first succeeds, the second hits the number fault, both tag-7 issues hit
    // the tag fault, and the tag-1 issue succeeds.
    EXPECT_EQ(states, (std::vector<std::string>{"110/0/8", "100/14/0", "100/3/0", "110/0/8", "100/3/0"}));
    EXPECT_EQ(manager.getOperationCount(), 5u);
    manager.clearFaults();
    // This is operation six; numbering goes on past clearFaults, so failOperation(7, 2) below
    // targets the next issue.
    EXPECT_EQ(state(manager.issue(7, 1)), "110/0/1");
    // The code of a manual completion wins over the plan.
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    manager.failOperation(7, 2);
    const KhwSingleTransfer t = manager.issue(0, 4);
    EXPECT_TRUE(manager.complete(t, 5));
    t.setErrorReported(true);
    EXPECT_EQ(state(t), "100/5/0");
    // complete refuses a transfer already finished and an empty handle.
    EXPECT_FALSE(manager.complete(t));
    EXPECT_FALSE(manager.complete(KhwSingleTransfer()));
}

TEST(SimIoManager, FinishedCallbacksRunBeforeTheDescriptorLetsGo)
{
    SimIoManager manager;
    manager.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    CompletionSink sink;
    const KhwSingleTransfer a = manager.issue(0, 10);
    // Planned after a was issued, so it hits b, the second operation.
    manager.failOperation(2, 2);
    const KhwSingleTransfer b = manager.issue(0, 10);
    a.connectFinished(&sink);
    b.connectFinished(&sink);
    b.setErrorReported(true);
    manager.testAll();
    const std::string ida = std::to_string(a.getTransferId());
    const std::string idb = std::to_string(b.getTransferId());
    // Both callbacks run inside testAll, in issue order, while each record still has its
    // descriptor; b failed with code 2.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{ida + ":11/0/10+d", idb + ":10/2/0+d"}));
    // Finished already: a new sink hears it at once.
    CompletionSink late;
    a.connectFinished(&late);
    EXPECT_EQ(late.seen, (std::vector<std::string>{ida + ":11/0/10-d"}));
}

TEST(SimIoManager, OperationsIssuedDuringAPollWaitForTheNext)
{
    class Reissue : public KuCallbackSink<KhwSingleTransferFinishedCallback>
    {
    public:
        explicit Reissue(SimIoManager& m) : manager(m) {}
        KuEmpty onCallback(const KhwSingleTransferFinishedCallback&) override
        {
            next = manager.issue();
            return {};
        }
        SimIoManager& manager;
        KhwSingleTransfer next;
    };
    SimIoManager manager;
    manager.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    Reissue sink(manager);
    const KhwSingleTransfer first = manager.issue();
    first.connectFinished(&sink);
    // The poll returns the transfer issued from inside the callback, which that poll leaves
    // unfinished; the second poll finishes it and returns an empty result.
    EXPECT_EQ(manager.testAll(), sink.next);
    EXPECT_TRUE(first.getFinishedFlag());
    EXPECT_FALSE(sink.next.getFinishedFlag());
    EXPECT_TRUE(manager.testAll().isEmpty());
    EXPECT_TRUE(sink.next.getFinishedFlag());
}

TEST(SimIoManager, WaitTimesOutUnlessTheHookCompletes)
{
    SimIoManager manager;
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer stuck = manager.issue(0, 4);
    // Nothing completes it, so wait returns false and the record finishes failed with code 5 and
    // no bytes; the manager counts the wait.
    EXPECT_FALSE(stuck.wait());
    EXPECT_EQ(state(stuck), "100/5/0");
    EXPECT_EQ(manager.getWaitCount(), 1u);

    const KhwSingleTransfer served = manager.issue(0, 4);
    int hookCalls = 0;
    manager.setWaitHook([&](SimIoManager& m) {
        ++hookCalls;
        m.complete(served);
    });
    // Reading the byte count waits on the unfinished transfer, which calls the hook once; its
    // complete delivers the 4 bytes.
    EXPECT_EQ(served.getBytesTransferred(), 4u);
    EXPECT_EQ(hookCalls, 1);
    // A wait for a finished transfer does not reach the channel.
    served.checkPending();
    EXPECT_EQ(hookCalls, 1);
}

TEST(SimIoManager, CancelIsRefusedFromAnotherThread)
{
    KuTestLogCapture log;
    SimIoManager manager("SimChan");
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer t = manager.issue();
    bool answer = true;
    // A cancel from a thread other than the issuer's is refused and logged as a warning, and the
    // transfer stays unfinished.
    std::thread([&] { answer = t.cancel(); }).join();
    EXPECT_FALSE(answer);
    EXPECT_FALSE(t.getFinishedFlag());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "W SimChan::cancelPendingIO cannot cancel transfer " + std::to_string(t.getTransferId()) +
                                " issued by thread " + std::to_string(kuCurrentThreadId()));
    // The issuing thread may.
    EXPECT_TRUE(t.cancel());
    // A cancel by the issuing thread finishes the record cancelled with code 8; wait then returns
    // false.
    EXPECT_EQ(state(t), "101/8/0");
    EXPECT_FALSE(t.wait());
    EXPECT_TRUE(t.cancel()); // finished: nothing left to cancel
    // A transfer of another channel is not this channel's to cancel.
    SimIoManager other;
    other.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    const KhwSingleTransfer foreign = other.issue();
    // cancelPendingIO refuses a record owned by another manager and leaves it unfinished.
    EXPECT_FALSE(manager.cancelPendingIO(foreign));
    EXPECT_FALSE(foreign.getFinishedFlag());
}

TEST(SimIoManager, PartitionPollsEachManagerOnce)
{
    SimIoManager a("A"), b("B");
    a.setCompletion(SimIoManager::COMPLETE_AT_POLL);
    b.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    a.failOperation(2, 13);
    KhwTransfer t;
    const KhwSingleTransfer a1 = a.issue();
    const KhwSingleTransfer a2 = a.issue();
    const KhwSingleTransfer b1 = b.issue();
    const KhwSingleTransfer b2 = b.issue();
    // A transfer built finished and successful with no manager, so the partition sorts it without
    // polling.
    const KhwSingleTransfer done(true, 0);
    for (const auto& s : {a1, b1, a2, done, b2})
        t.append(s);
    b.complete(b2);
    KhwTransfer succeeded, failed, pending;
    // Each manager is polled once, then transfers are split in list order: a1 succeeds at the
    // poll, a2 fails as operation 2 with 13, b1 stays pending, and done and b2 succeed. t is left
    // empty.
    t.partitionByState(&succeeded, &failed, &pending);
    EXPECT_EQ(a.getPollCount(), 1u);
    EXPECT_EQ(b.getPollCount(), 1u);
    EXPECT_EQ(succeeded.toString(), "(" + std::to_string(a1.getTransferId()) + "," +
                                        std::to_string(done.getTransferId()) + "," +
                                        std::to_string(b2.getTransferId()) + ")");
    EXPECT_EQ(failed, KhwTransfer::makeSingle(a2));
    EXPECT_EQ(pending, KhwTransfer::makeSingle(b1));
    EXPECT_TRUE(t.isEmpty());
    // The partition does not mark a2's failure reported, so checkPending still throws it.
    EXPECT_EQ(a2.getInfo()->errorReported, 0);
    EXPECT_THROW(a2.checkPending(), KxHwDeviceError);
}

TEST(SimIoManager, PartitionPutsTheListBackOnAForeignFailure)
{
    SimIoManager manager;
    manager.failOperation(1, 1);
    { const KhwSingleTransfer dropped = manager.issue(); }
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    KhwTransfer t = KhwTransfer::makeSingle(manager.issue());
    const KhwTransfer before = t;
    KhwTransfer pending;
    // The partition throws for that earlier failure. t keeps the very list it shares with before,
    // and pending stays empty.
    EXPECT_THROW(t.partitionByState(nullptr, nullptr, &pending), KxHwDeviceError);
    EXPECT_EQ(&t.getTransfers(), &before.getTransfers());
    EXPECT_TRUE(pending.isEmpty());
}

TEST(SimIoManager, TransferListWaitsAndCancelsThroughItsManagers)
{
    SimIoManager manager;
    manager.setCompletion(SimIoManager::COMPLETE_MANUALLY);
    manager.failOperation(2, 2);
    KhwTransfer t;
    t.append(manager.issue(0, 3));
    t.append(manager.issue(0, 5));
    t.append(manager.issue(0, 7));
    EXPECT_FALSE(t.isFinished());
    manager.completeAll();
    // With sizes 3, 5 and 7 and the second failing, the first checkPending throws KxHwPipeStall
    // and the next does not. The bytes sum the successes: 3 + 7 = 10.
    EXPECT_THROW(t.checkPending(), KxHwPipeStall);
    EXPECT_NO_THROW(t.checkPending());
    EXPECT_EQ(t.getBytesTransferred(), 10u);
    EXPECT_TRUE(t.isFinished());

    KhwTransfer c;
    c.append(manager.issue());
    c.append(manager.issue());
    // The list's cancel, from the issuing thread, cancels both manual transfers; checkPending then
    // does not throw, and wait returns false.
    EXPECT_TRUE(c.cancel());
    EXPECT_TRUE(c.isFinished());
    EXPECT_NO_THROW(c.checkPending());
    EXPECT_FALSE(c.wait());
}
