/*
 * Tests the single transfer record and handle, the transfer list built from them, and the I/O
 * error, all without a device manager. Transfers are therefore created already finished, with a
 * success flag and code, or left unfinished around a bare record. The tests check the record's
 * byte layout and copying, identifier issuing and wrap-around, and when a failure is raised and
 * what suppresses it. They also cover list sharing and copy-on-write, sums and partitioning, and
 * the hexadecimal text form. Some tests set the process-wide identifier counter; the others read
 * identifiers from the transfers they create rather than expecting fixed numbers.
 */
#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace {

// A transfer around a fresh record with the given identifier and no manager; it is not finished,
// so it stays pending until its record is changed or called by hand.
KhwSingleTransfer single(uint32_t id)
{
    return KhwSingleTransfer(std::make_shared<KhwSingleTransferInfo>(id));
}

// Appends in the given order, so toString lists the identifiers in that same order.
KhwTransfer transferOf(std::initializer_list<uint32_t> ids)
{
    KhwTransfer transfer;
    for (uint32_t id : ids)
        transfer.append(single(id));
    return transfer;
}

// What a call raised: "none", the text of a KxIoError, or "other: " and the text.
std::string raised(const std::function<void()>& call)
{
    // The KxIoError handler comes first so its text is returned without the prefix; anything not
    // derived from std::exception is not caught here.
    try {
        call();
    } catch (const KxIoError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

// Points at the start of the base part of the record, where the driver-facing fields lie; the
// offsets in the layout test count from there.
unsigned char* bytesOf(KhwSingleTransferInfo& info)
{
    return reinterpret_cast<unsigned char*>(static_cast<KhwSingleTransferInfoBase*>(&info));
}

// Writes the value least significant byte first; the layout expectations built on it therefore
// assume a little-endian host.
void putLe(unsigned char* at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The inverse of putLe: reads width bytes as a little-endian number.
uint64_t getLe(const unsigned char* at, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    return value;
}

// Records the sender of each finished callback, so a test can see whether, when and for which
// record it was called.
class FinishedSink : public KuCallbackSink<KhwSingleTransferFinishedCallback>
{
public:
    KuEmpty onCallback(const KhwSingleTransferFinishedCallback& record) override
    {
        senders.push_back(record.sender);
        return {};
    }
    std::vector<const KhwSingleTransferInfo*> senders;
};

} // namespace

// Writes every byte from offset 0 to 40 through raw memory and then reads the fields back, so a
// moved, resized or added field shows up as a wrong value.
TEST(KhwSingleTransferInfo, DriverRecordWrittenByOffsetReadsBackThroughTheFields)
{
    KhwSingleTransferInfo info(1);
    unsigned char* raw = bytesOf(info);
    // The driver fills the record field by field at fixed offsets, gaps included.
    const struct
    {
        int offset;
        int width;
        uint64_t value;
    } fields[] = {
        {0, 4, 0xA1A2A3A4}, {4, 4, 0x01020304}, {8, 1, 1},  {9, 1, 0},           {10, 2, 0xEEEE},
        {12, 4, 0x0000001B}, {16, 1, 1},        {17, 1, 1}, {18, 2, 0xDDDD},      {20, 4, 0x00ABCDEF},
        {24, 8, 0xFEDCBA9876543210ull},         {32, 4, 0xB1B2B3B4},              {36, 4, 0xC1C2C3C4},
    };
    // The 0xEEEE at offset 10 and the 0xDDDD at offset 18 fill the gaps between fields; a field
    // reaching into a gap would read those bytes and fail its expectation.
    for (const auto& f : fields)
        putLe(raw + f.offset, f.value, f.width);

    EXPECT_EQ(info.reserved0, 0xA1A2A3A4u);
    EXPECT_EQ(info.transferId, 0x01020304u);
    EXPECT_EQ(info.finished, 1);
    EXPECT_EQ(info.success, 0);
    EXPECT_EQ(info.errorCode, 0x1Bu);
    EXPECT_EQ(info.cancelled, 1);
    EXPECT_EQ(info.errorReported, 1);
    EXPECT_EQ(info.bytesTransferred, 0x00ABCDEFu);
    // The unsigned pattern is read as a signed 64-bit value, which is negative here.
    EXPECT_EQ(info.finishTime, static_cast<int64_t>(0xFEDCBA9876543210ull));
    EXPECT_EQ(info.reserved1, 0xB1B2B3B4u);
    EXPECT_EQ(info.tag, 0xC1C2C3C4u);

    // And the other way: fields set by the application are where the driver reads them.
    info.transferId = 0x11223344;
    info.tag = 77;
    info.finishTime = -2;
    EXPECT_EQ(getLe(raw + 4, 4), 0x11223344u);
    EXPECT_EQ(getLe(raw + 36, 4), 77u);
    // In two's complement, -2 is all ones except the lowest bit.
    EXPECT_EQ(getLe(raw + 24, 8), 0xFFFFFFFFFFFFFFFEull);
}

// A record made with an identifier starts unfinished and successful, with everything else zero
// except the identifier and the tag, and it records the constructing thread.
TEST(KhwSingleTransferInfo, FreshAndCopiedRecords)
{
    // Read on this thread, which is the one that constructs the record below.
    const uint32_t before = kuCurrentThreadId();
    KhwSingleTransferInfo fresh(9, nullptr, nullptr, 4);
    EXPECT_EQ(fresh.reserved0, 0u);
    EXPECT_EQ(fresh.transferId, 9u);
    EXPECT_EQ(fresh.finished, 0);
    EXPECT_EQ(fresh.success, 1);
    EXPECT_EQ(fresh.errorCode, 0u);
    EXPECT_EQ(fresh.cancelled, 0);
    EXPECT_EQ(fresh.errorReported, 0);
    EXPECT_EQ(fresh.bytesTransferred, 0u);
    EXPECT_EQ(fresh.finishTime, 0);
    EXPECT_EQ(fresh.reserved1, 0u);
    EXPECT_EQ(fresh.tag, 4u);
    EXPECT_EQ(fresh.issuingThreadId, before);
    EXPECT_EQ(fresh.systemError.value(), 0);
    EXPECT_EQ(fresh.systemError.category(), std::system_category());
    EXPECT_TRUE(fresh.userData.isEmpty());
    // A default-constructed record, unlike one made with an identifier, is already finished.
    EXPECT_EQ(KhwSingleTransferInfo().finished, 1);

    // Every field is changed, so the copy below shows which fields a copy carries over.
    fresh.reserved0 = 5;
    fresh.reserved1 = 6;
    fresh.success = 0;
    fresh.errorCode = 14;
    fresh.errorReported = 1;
    fresh.cancelled = 1;
    fresh.bytesTransferred = 12;
    fresh.finishTime = 1234;
    fresh.finished = 1;
    fresh.systemError = std::make_error_code(std::errc::timed_out);
    fresh.userData = KuVariant(3);
    FinishedSink sink;
    // A connected sink, so the copy can show that connections are not copied.
    fresh.connect(&sink);
    uint32_t otherThread = 0;
    // The id of another thread, so the copy's issuingThreadId is seen to come from the source and
    // not from the copying thread.
    std::thread([&] { otherThread = kuCurrentThreadId(); }).join();
    fresh.issuingThreadId = otherThread;

    // The copy keeps the identifier, state flags, error code, byte count, time and issuing thread.
    // It resets the reserved fields, tag, manager, descriptor, system error, user data and
    // connections.
    const KhwSingleTransferInfo copy(fresh);
    EXPECT_EQ(copy.transferId, 9u);
    EXPECT_EQ(copy.finished, 1);
    EXPECT_EQ(copy.success, 0);
    EXPECT_EQ(copy.errorCode, 14u);
    EXPECT_EQ(copy.cancelled, 1);
    EXPECT_EQ(copy.errorReported, 1);
    EXPECT_EQ(copy.bytesTransferred, 12u);
    EXPECT_EQ(copy.finishTime, 1234);
    EXPECT_EQ(copy.issuingThreadId, otherThread);
    EXPECT_EQ(copy.reserved0, 0u);
    EXPECT_EQ(copy.reserved1, 0u);
    EXPECT_EQ(copy.tag, 0u);
    EXPECT_EQ(copy.manager, nullptr);
    EXPECT_EQ(copy.descriptor, nullptr);
    EXPECT_EQ(copy.systemError.value(), 0);
    EXPECT_TRUE(copy.userData.isEmpty());
    EXPECT_EQ(copy.getSinkCount(), 0u);
    EXPECT_EQ(fresh.getSinkCount(), 1u);
}

// Identifiers are issued from a process-wide counter. Starting it at 4294967294 gives 4294967295,
// then 1 because 0 is skipped after the wrap, then 2, whichever constructor issues them.
TEST(KhwSingleTransfer, IdentifiersSkipZeroAfterWrapping)
{
    KhwSingleTransferInfo::setTransferIdCounter(4294967294u);
    EXPECT_EQ(KhwSingleTransfer(true, 0).getTransferId(), 4294967295u);
    EXPECT_EQ(KhwSingleTransfer(true, 0).getTransferId(), 1u);
    EXPECT_EQ(KhwSingleTransfer(nullptr, nullptr, 0).getTransferId(), 2u);
    // Puts the counter back so later tests start from a known point; after a start of 0, the next
    // identifier is 1.
    KhwSingleTransferInfo::setTransferIdCounter(0);
    EXPECT_EQ(KhwSingleTransferInfo::nextTransferId(), 1u);
}

// Each case builds a string from flags (1 or 0), raised texts and toString forms and compares it
// with the expected string; none of the transfers has a manager.
TEST(KhwSingleTransfer, FailureReportingAndListSharingWithoutManager)
{
    const struct
    {
        const char* name;
        std::function<std::string()> run;
        const char* expected;
    } cases[] = {
        {"empty transfer is finished and successful",
         [] {
             const KhwSingleTransfer empty;
             KhwTransfer list = transferOf({4});
             const KhwTransfer before = list;
             // Appending the empty transfer leaves the list shared with before (the final 1), so
             // no copy was made.
             list.append(empty);
             return std::to_string(empty.isFinished()) + std::to_string(empty.wait()) +
                    raised([&] { empty.checkPending(); }) + " " + list.toString() +
                    std::to_string(&list.getTransfers() == &before.getTransfers());
         },
         "11none 41"},
        {"b added to an empty a is shared, c added later leaves b alone",
         [] {
             KhwTransfer a;
             const KhwTransfer b = transferOf({1, 2});
             // a is empty, so it takes b's list itself instead of copying the members.
             a += b;
             const bool shared = &a.getTransfers() == &b.getTransfers();
             // a's list is now shared with b, so it is copied before 3 is appended, and b keeps
             // (1,2).
             a += transferOf({3});
             return std::to_string(shared) + " " + a.toString() + " " + b.toString();
         },
         "1 (1,2,3) (1,2)"},
        {"a failure without manager is raised once",
         [] {
             // The failure code 26 appears in hexadecimal as 0x1a. The first checkPending raises
             // and marks the failure reported, so neither a second checkPending nor isPending
             // raises again.
             const KhwSingleTransfer failed(false, 26);
             const std::string first = raised([&] { failed.checkPending(); });
             const std::string second = raised([&] { failed.checkPending(); });
             return first + "|" + second + "|" + raised([&] { failed.isPending(); });
         },
         "KhwSingleTransfer::checkPending transfer failed, code=0x1a|none|none"},
        {"isPending raises the checkPending text",
         [] {
             const KhwSingleTransfer failed(false, 0x1234abcd);
             return raised([&] { failed.isPending(); });
         },
         "KhwSingleTransfer::checkPending transfer failed, code=0x1234abcd"},
        {"getFinishedTime and getBytesTransferred raise their own texts",
         [] {
             // A failed transfer with code 0 still raises, printed as 0x0, and each accessor names
             // itself in its text.
             const KhwSingleTransfer a(false, 5);
             const KhwSingleTransfer b(false, 0);
             return raised([&] { a.getFinishedTime(); }) + "|" + raised([&] { b.getBytesTransferred(); });
         },
         "KhwSingleTransfer::getFinishedTime transfer failed, code=0x5|"
         "KhwSingleTransfer::getBytesTransferred transfer failed, code=0x0"},
        {"cancel suppresses the failure",
         [] {
             const KhwSingleTransfer failed(false, 26);
             // Cancelling a transfer that has already failed returns true and sets the cancelled
             // flag; after that, the failure is no longer raised.
             const bool cancelled = failed.cancel();
             return std::to_string(cancelled) + std::to_string(failed.getCancelledFlag()) +
                    raised([&] { failed.checkPending(); });
         },
         "11none"},
        {"wait returns false and the failure is never raised later",
         [] {
             const KhwSingleTransfer failed(false, 26);
             // wait reports the failure by returning false instead of raising, and from then on no
             // accessor raises it.
             const bool ok = failed.wait();
             return std::to_string(ok) + raised([&] { failed.checkPending(); }) +
                    raised([&] { failed.getBytesTransferred(); });
         },
         "0nonenone"},
        {"setErrorReported suppresses the failure",
         [] {
             const KhwSingleTransfer failed(false, 2);
             // This works on a const handle because the flag lives in the record.
             failed.setErrorReported(true);
             return raised([&] { failed.checkPending(); });
         },
         "none"},
        {"text forms", [] { return transferOf({7, 8, 9}).toString() + " " + transferOf({7}).toString() + " " +
                                   KhwTransfer().toString(); },
         "(7,8,9) 7 0"},
        {"the same members in another order are equal",
         [] {
             // Equality ignores order, because each member is looked up in the other list.
             return std::to_string(transferOf({7, 8, 9}) == transferOf({9, 7, 8})) +
                    std::to_string(transferOf({7, 8, 9}) != transferOf({9, 7, 8}));
         },
         "10"},
        {"+= onto a handle that shares the list doubles it and leaves the other handle",
         [] {
             // b shares a's non-empty list, so b's += copies it first and then appends a's two
             // members, leaving a untouched.
             const KhwTransfer a = transferOf({1, 2});
             KhwTransfer b = a;
             b += a;
             return b.toString() + " " + a.toString();
         },
         "(1,2,1,2) (1,2)"},
        {"t += t doubles the members",
         [] {
             KhwTransfer t = transferOf({5, 6, 7});
             // The three members followed by the same three again, in the same order.
             t += t;
             return t.toString();
         },
         "(5,6,7,5,6,7)"},
        {"t += t on the only handle of a long list",
         [] {
             KhwTransfer t;
             for (uint32_t id = 1; id <= 40; ++id)
                 t.append(single(id));
             // Two self-appends on the only handle take the list from 40 to 80 to 160 members.
             // Index 39 ends the first copy (identifier 40), index 40 starts the second
             // (identifier 1), and index 159 is the last (identifier 40).
             t += t;
             t += t;
             const KhwTransfer::tList& m = t.getTransfers();
             return std::to_string(m.size()) + " " + std::to_string(m[39].getTransferId()) + " " +
                    std::to_string(m[40].getTransferId()) + " " + std::to_string(m[159].getTransferId());
         },
         "160 40 1 40"},
        {"adding an empty transfer changes nothing",
         [] {
             KhwTransfer a = transferOf({3});
             const KhwTransfer before = a;
             // An empty other adds nothing, and the list stays shared with before, so no copy is
             // made.
             a += KhwTransfer();
             return a.toString() + std::to_string(&a.getTransfers() == &before.getTransfers());
         },
         "31"},
        {"the first identifier after the counter's start is 1",
         [] {
             // Resets the counter, so a failed, finished transfer takes the next identifier, 1,
             // like one from any other constructor.
             KhwSingleTransferInfo::setTransferIdCounter(0);
             return std::to_string(KhwSingleTransfer(false, 1).getTransferId());
         },
         "1"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// A transfer made finished stamps its finish time from kuPerformanceCounter at construction, so
// the time lies between the two readings.
TEST(KhwSingleTransfer, FinishedTransferReportsTimeAndBytes)
{
    const int64_t before = kuPerformanceCounter();
    const KhwSingleTransfer done(true, 0);
    const int64_t after = kuPerformanceCounter();
    EXPECT_TRUE(done.getFinishedFlag());
    EXPECT_GE(done.getFinishedTime(), before);
    EXPECT_LE(done.getFinishedTime(), after);
    EXPECT_EQ(done.getBytesTransferred(), 0u);
    EXPECT_FALSE(done.isPending());
    EXPECT_TRUE(done.isFinished());
}

// waitForErrorCode gives 0 on success even when a code was given, the code on failure, and 0xFFFF
// for a failure with code 0. The answer is also written to the record's errorCode, and
// checkPending raises nothing afterwards.
TEST(KhwSingleTransfer, WaitForErrorCode)
{
    const struct
    {
        bool success;
        uint32_t code;
        uint32_t answer;
    } cases[] = {
        {true, 0, 0},
        {true, 7, 0}, // a success clears a stale code
        {false, 9, 9},
        {false, 0, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const KhwSingleTransfer t(c.success, c.code);
        EXPECT_EQ(t.waitForErrorCode(), c.answer);
        EXPECT_EQ(t.getInfo()->errorCode, c.answer);
        EXPECT_EQ(raised([&] { t.checkPending(); }), "none");
    }
}

TEST(KhwSingleTransfer, ConnectFinished)
{
    FinishedSink sink;
    const KhwSingleTransfer done(true, 0);
    // On a finished transfer the sink is called at once with the record as sender, and no
    // connection is kept.
    done.connectFinished(&sink);
    ASSERT_EQ(sink.senders.size(), 1u); // called at once
    EXPECT_EQ(sink.senders[0], done.getInfo().get());
    EXPECT_EQ(done.getInfo()->getSinkCount(), 0u);
    // A null sink is accepted and nothing is called.
    done.connectFinished(nullptr); // nothing to call

    // Without a manager this transfer does not finish by itself, so the sink stays connected until
    // the record is called.
    const KhwSingleTransfer running = single(44); // not finished, no manager
    running.connectFinished(&sink);
    EXPECT_EQ(sink.senders.size(), 1u);
    EXPECT_EQ(running.getInfo()->getConnectionCount(&sink), 1u);
    // Fires the connected sink by hand, with the record as sender.
    running.getInfo()->call();
    ASSERT_EQ(sink.senders.size(), 2u);
    EXPECT_EQ(sink.senders[1], running.getInfo().get());
}

// Without a manager every member here is already finished, so polling only reports their failures,
// one per call.
TEST(KhwTransfer, ListOperationsWithoutManager)
{
    KhwTransfer t;
    t.append(KhwSingleTransfer(true, 0));
    t.append(KhwSingleTransfer(false, 3));
    t.append(KhwSingleTransfer(false, 4));
    // isFinished polls the members: the first failure is raised.
    EXPECT_EQ(raised([&] { t.isFinished(); }), "KhwSingleTransfer::checkPending transfer failed, code=0x3");
    // checkPending goes on with the next unreported failure.
    EXPECT_EQ(raised([&] { t.checkPending(); }), "KhwSingleTransfer::checkPending transfer failed, code=0x4");
    // Both failures are now reported, so nothing is raised and the list counts as finished.
    EXPECT_EQ(raised([&] { t.checkPending(); }), "none");
    EXPECT_TRUE(t.isFinished());

    KhwTransfer w;
    w.append(KhwSingleTransfer(false, 1));
    w.append(KhwSingleTransfer(true, 0));
    w.append(KhwSingleTransfer(false, 2));
    // wait goes on past the first failure and marks each failed member reported, leaving
    // successful members unmarked.
    EXPECT_FALSE(w.wait());
    for (const KhwSingleTransfer& member : w.getTransfers())
        EXPECT_EQ(member.getInfo()->errorReported, member.getInfo()->success ? 0 : 1);
    // Cancelling members that are all finished still returns true.
    EXPECT_TRUE(w.cancel());
    // An empty list cancels, waits and counts as finished, each with true.
    EXPECT_TRUE(KhwTransfer().cancel());
    EXPECT_TRUE(KhwTransfer().wait());
    EXPECT_TRUE(KhwTransfer().isFinished());
}

TEST(KhwTransfer, FinishedTimeAndBytes)
{
    KhwTransfer t;
    EXPECT_EQ(t.getFinishedTime(), 0);
    EXPECT_EQ(t.getBytesTransferred(), 0u);
    // The latest time is the maximum, 300; the byte sum 10 + 20 + 4000000000 = 4000000030 still
    // fits in 32 bits.
    const int64_t times[] = {-50, 300, 20};
    const uint32_t bytes[] = {10, 20, 4000000000u};
    for (int i = 0; i < 3; ++i) {
        const KhwSingleTransfer s(true, 0);
        s.getInfo()->finishTime = times[i];
        s.getInfo()->bytesTransferred = bytes[i];
        t.append(s);
    }
    EXPECT_EQ(t.getFinishedTime(), 300);
    EXPECT_EQ(t.getBytesTransferred(), 4000000030u);
    // With a single member at -7 the answer is -7, so the maximum is taken over the members only
    // and does not start from 0.
    KhwTransfer negative;
    const KhwSingleTransfer s(true, 0);
    s.getInfo()->finishTime = -7;
    negative.append(s);
    EXPECT_EQ(negative.getFinishedTime(), -7);
}

TEST(KhwTransfer, ConstructionAndVariants)
{
    // The empty part adds nothing, so the list constructor gives (1,2,3).
    const std::list<KhwTransfer> parts = {transferOf({1}), KhwTransfer(), transferOf({2, 3})};
    EXPECT_EQ(KhwTransfer(parts).toString(), "(1,2,3)");
    KhwTransfer sum = transferOf({9});
    // The parts are appended after the existing member, in list order.
    sum += parts;
    EXPECT_EQ(sum.toString(), "(9,1,2,3)");
    EXPECT_EQ((transferOf({4}) + transferOf({5})).toString(), "(4,5)");
    const KhwTransfer left = transferOf({4});
    // operator+ returns a new transfer and leaves left as it was.
    const KhwTransfer both = left + transferOf({6});
    EXPECT_EQ(left.toString(), "4");
    EXPECT_EQ(both.toString(), "(4,6)");

    EXPECT_EQ(KhwTransfer::makeSingle(single(8)).toString(), "8");
    // makeSingle of an empty single transfer gives an empty list.
    EXPECT_TRUE(KhwTransfer::makeSingle(KhwSingleTransfer()).isEmpty());
    KhwTransfer made = transferOf({1});
    made.makeEmpty();
    EXPECT_TRUE(made.isEmpty());

    KhwTransfer v;
    // Only the KhwTransfer (two members) and the non-empty single transfer count; the int, the
    // empty variant and the empty single transfer are ignored.
    v.appendVariants({KuVariant(transferOf({1, 2})), KuVariant(single(3)), KuVariant(5), KuVariant(),
                      KuVariant(KhwSingleTransfer())});
    EXPECT_EQ(v.toString(), "(1,2,3)");

    // A separate record with identifier 2: contains matches by identifier, not by record.
    KhwSingleTransferInfo probe(2);
    EXPECT_TRUE(v.contains(probe));
    probe.transferId = 4;
    EXPECT_FALSE(v.contains(probe));
}

// running (identifier 4000, never finished) goes to pending, and the two failures keep their order
// in failed.
TEST(KhwTransfer, PartitionByStateWithoutManager)
{
    KhwTransfer t;
    const KhwSingleTransfer ok(true, 0);
    const KhwSingleTransfer stall(false, 2);
    const KhwSingleTransfer timeout(false, 5);
    const KhwSingleTransfer running = single(4000);
    for (const auto& s : {ok, stall, running, timeout})
        t.append(s);
    KhwTransfer succeeded, failed, pending;
    // Code 5 is in the ignored set, so only the timeout member is marked reported; the failure
    // with code 2 stays unreported.
    t.partitionByState(&succeeded, &failed, &pending, {5});
    EXPECT_TRUE(t.isEmpty());
    EXPECT_EQ(succeeded, KhwTransfer::makeSingle(ok));
    EXPECT_EQ(pending, KhwTransfer::makeSingle(running));
    EXPECT_EQ(failed.toString(),
              "(" + std::to_string(stall.getTransferId()) + "," + std::to_string(timeout.getTransferId()) + ")");
    EXPECT_EQ(stall.getInfo()->errorReported, 0);
    EXPECT_EQ(timeout.getInfo()->errorReported, 1); // an ignored code

    // Null outputs drop their members.
    KhwTransfer u;
    u.append(ok);
    u.append(stall);
    // With every output null the members are dropped; since no code is ignored, stall is still not
    // marked reported.
    u.partitionByState(nullptr, nullptr, nullptr);
    EXPECT_TRUE(u.isEmpty());
    EXPECT_EQ(stall.getInfo()->errorReported, 0);
}

// The error holds its own copy of the record, taken when it is constructed, not a pointer to the
// transfer's record.
TEST(KxIoError, CarriesACopyOfTheRecord)
{
    const KhwSingleTransfer failed(false, 12);
    failed.getInfo()->bytesTransferred = 3;
    const KxIoError error("broken", *failed.getInfo());
    EXPECT_STREQ(error.what(), "broken");
    EXPECT_EQ(error.getTransferInfo().transferId, failed.getTransferId());
    EXPECT_EQ(error.getTransferInfo().errorCode, 12u);
    EXPECT_EQ(error.getTransferInfo().bytesTransferred, 3u);
    EXPECT_NE(&error.getTransferInfo(), failed.getInfo().get());
    EXPECT_TRUE(error.isTransfer(failed));
    // A new transfer with the same code gets a new identifier, so it is not the failed one.
    EXPECT_FALSE(error.isTransfer(KhwSingleTransfer(false, 12)));
    // Another id than the failed transfer's, whichever ids this process has issued so far.
    KhwTransfer list = transferOf({failed.getTransferId() + 1});
    EXPECT_FALSE(error.belongsTo(list));
    list.append(failed);
    EXPECT_TRUE(error.belongsTo(list));
    // A copy keeps both the record and the message.
    const KxIoError copy(error);
    EXPECT_TRUE(copy.isTransfer(failed));
    EXPECT_STREQ(copy.what(), "broken");
}

// toHexString writes lowercase digits with no prefix and no leading zeros.
TEST(ToHexString, Forms)
{
    const struct
    {
        uint32_t value;
        const char* text;
    } cases[] = {{0, "0"}, {1, "1"}, {26, "1a"}, {0xFFFF, "ffff"}, {0x10000, "10000"}, {0xFFFFFFFF, "ffffffff"},
                 {0x80000000, "80000000"}};
    for (const auto& c : cases)
        EXPECT_EQ(toHexString(c.value), c.text);
}
