// The transfer engine seen through the device I/O calls: records, queue modes, cancellation, the
// idle watchdog, isochronous rules and removal with transfers pending.

#include "driver/tests/transfertest.h"

#include <gmock/gmock.h>

using namespace platform;
using namespace zeltest;
using namespace kusb;

TEST_F(TransferTest, RecordHoldsTheIdWhileTheTransferRunsAndTheTimeAfter)
{
    open();
    HANDLE in = pipe(0x82);
    KusbDriverTransferRecord record;
    record.setErrorCode(77);
    Op recordOp, readOp;
    askRecord(record, recordOp);
    EXPECT_FALSE(recordOp.done());
    read(in, readOp, 1024);
    awaitRunning(1);
    EXPECT_EQ(record.transferId(), 2u); // the first transfer of a device object
    EXPECT_FALSE(recordOp.done());

    int64_t before = KeQueryPerformanceCounter(nullptr).QuadPart;
    m_camera->queueIn(0x82, bytes(700, 1)); // a short packet ends the transfer
    EXPECT_EQ(readOp.wait(), STATUS_SUCCESS);
    EXPECT_TRUE(recordOp.done()); // the record completes before its transfer
    EXPECT_EQ(recordOp.status(), STATUS_SUCCESS);
    EXPECT_EQ(recordOp.bytes(), kKusbRecordSize);
    EXPECT_EQ(readOp.bytes(), 700u);
    EXPECT_EQ(readOp.buffer[699], uint8_t(1 + 699));
    EXPECT_EQ(record.transferId(), 0u);
    EXPECT_EQ(record.errorCode(), 77u); // left as the caller wrote it
    EXPECT_GE(int64_t(record.completionTime()), before);
    EXPECT_LE(int64_t(record.completionTime()), KeQueryPerformanceCounter(nullptr).QuadPart);

    // the next transfer has the next id and runs without a record
    Op second;
    read(in, second, 512);
    awaitRunning(1);
    EXPECT_EQ(m_ext->RunningList->TransferId, 3u);
    m_camera->queueIn(0x82, bytes(512, 0));
    EXPECT_EQ(second.wait(), STATUS_SUCCESS);
}

// The device's words for why it refused a transfer reach the caller's OVERLAPPED with that
// transfer's failure; used again for the next transfer, the OVERLAPPED holds none of them from
// the moment that transfer starts, while it waits and when it is done.
TEST_F(TransferTest, AnOverlappedUsedAgainHoldsNoWordsOfTheTransferBefore)
{
    open();
    HANDLE out = pipe(0x08), in = pipe(0x82);
    const std::string words = "the memory's disk is full";
    m_camera->refuseOutWith = words;
    Op op;
    write(out, op, 64);
    ASSERT_EQ(waitForSingleObject(op.ov.hEvent, 10000), WAIT_OBJECT_0) << "the refused write did not end";
    EXPECT_NE(op.status(), STATUS_SUCCESS);
    EXPECT_EQ(op.ov.FailureText, words);

    read(in, op, 512);
    awaitRunning(1);
    EXPECT_FALSE(op.done());
    EXPECT_EQ(op.ov.FailureText, "") << "a waiting transfer holds the words of the one before";
    m_camera->queueIn(0x82, bytes(100, 3));
    ASSERT_EQ(waitForSingleObject(op.ov.hEvent, 10000), WAIT_OBJECT_0) << "the read did not end";
    EXPECT_EQ(op.status(), STATUS_SUCCESS);
    EXPECT_EQ(op.ov.FailureText, "");
}

TEST_F(TransferTest, NewerRecordRequestAndRefusedReadCancelTheHeldOne)
{
    open();
    HANDLE out = pipe(0x08);
    KusbDriverTransferRecord first, second;
    Op firstOp, secondOp, readOp;
    askRecord(first, firstOp);
    askRecord(second, secondOp);
    EXPECT_EQ(firstOp.wait(), STATUS_CANCELLED);
    EXPECT_EQ(firstOp.bytes(), 0u);
    EXPECT_FALSE(secondOp.done());

    read(out, readOp, 512); // a read on an OUT pipe
    EXPECT_EQ(readOp.wait(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(secondOp.wait(), STATUS_CANCELLED);
    EXPECT_EQ(second.transferId(), 0u);

    // a record request of a wrong size is refused at once
    uint8_t small[39];
    Op smallOp;
    deviceIoControl(m_device, IOCTL_KUSB_GET_TRANSFER_RECORD, nullptr, 0, small, sizeof small, nullptr,
                    &smallOp.ov);
    EXPECT_EQ(smallOp.wait(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(m_ext->PendedRecordIrp, nullptr);
}

TEST_F(TransferTest, ModeZeroRunsOneTransferOfTheDeviceAtATime)
{
    open();
    HANDLE out = pipe(0x08), in = pipe(0x82);
    m_camera->holdOut = true;
    Op writeOp, readOp;
    write(out, writeOp, 1024);
    awaitRunning(1);
    m_camera->queueIn(0x82, bytes(512, 3));
    read(in, readOp, 512);
    m_bus->waitIdle();
    EXPECT_FALSE(readOp.done()); // waits in the device-wide queue while the write runs
    EXPECT_NE(m_ext->WaitingQueue, nullptr);

    m_camera->releaseOut(0x08);
    EXPECT_EQ(writeOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(writeOp.bytes(), 1024u);
    EXPECT_EQ(readOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(readOp.bytes(), 512u);
    EXPECT_EQ(m_camera->takeOut(0x08).size(), 1024u);
    EXPECT_EQ(KeReadStateEvent(&m_ext->NoTransfersEvent), 1);
}

TEST_F(TransferTest, ModeTwoRunsTwoPerPipeAndCompletesInSubmissionOrder)
{
    open();
    HANDLE in = pipe(0x82);
    ASSERT_EQ(setQueueMode(2), STATUS_SUCCESS);
    Op ops[4];
    for (Op& op : ops)
        read(in, op, 512);
    awaitRunning(2);
    EXPECT_EQ(m_ext->Pipes[0].RunningCount, 2);
    ASSERT_NE(m_ext->Pipes[0].WaitingQueue, nullptr); // the third and fourth wait
    EXPECT_NE(m_ext->Pipes[0].WaitingQueue->Next, nullptr);
    for (uint8_t i = 0; i < 4; ++i)
        m_camera->queueIn(0x82, bytes(512, uint8_t(10 * i)));
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ops[i].wait(), STATUS_SUCCESS);
        EXPECT_EQ(ops[i].buffer[0], uint8_t(10 * i)) << int(i);
    }
}

TEST_F(TransferTest, ModeChangeFromTwoToZeroStartsTheWaitingOnesOneAtATime)
{
    open();
    HANDLE a = pipe(0x82), b = pipe(0x84);
    ASSERT_EQ(setQueueMode(1), STATUS_SUCCESS);
    Op ops[4];
    read(a, ops[0], 512);
    read(a, ops[1], 512);
    read(b, ops[2], 512);
    read(b, ops[3], 512);
    awaitRunning(2); // one per pipe
    ASSERT_EQ(setQueueMode(2), STATUS_SUCCESS);
    awaitRunning(4); // the waiting ones start under the new limit
    EXPECT_EQ(m_ext->Pipes[0].WaitingQueue, nullptr);

    Op more[3];
    for (Op& op : more)
        read(a, op, 512);
    awaitRunning(4);
    ASSERT_EQ(setQueueMode(0), STATUS_SUCCESS); // the waiting ones move to the device-wide queue
    EXPECT_EQ(m_ext->Pipes[0].WaitingQueue, nullptr);
    ASSERT_NE(m_ext->WaitingQueue, nullptr);
    for (int i = 0; i < 2; ++i) {
        m_camera->queueIn(0x82, bytes(512, 0));
        m_camera->queueIn(0x84, bytes(512, 0));
    }
    for (Op& op : ops)
        EXPECT_EQ(op.wait(), STATUS_SUCCESS);
    // nothing runs now: the first waiting read starts alone
    awaitRunning(1);
    EXPECT_FALSE(more[1].done());
    for (int i = 0; i < 3; ++i) {
        m_camera->queueIn(0x82, bytes(512, uint8_t(i)));
        EXPECT_EQ(more[i].wait(), STATUS_SUCCESS);
        EXPECT_EQ(more[i].buffer[0], uint8_t(i));
    }
}

TEST_F(TransferTest, CancelByIdOfAWaitingTransferCompletesItAtOnce)
{
    open();
    HANDLE in = pipe(0x82);
    Op running, waiting, recordOp;
    read(in, running, 512); // id 2
    awaitRunning(1);
    KusbDriverTransferRecord record;
    askRecord(record, recordOp);
    read(in, waiting, 512); // id 3, waits (mode 0)
    m_bus->waitIdle();
    EXPECT_EQ(record.transferId(), 3u);

    EXPECT_EQ(cancelId(3), STATUS_SUCCESS);
    EXPECT_TRUE(waiting.done()); // before the cancel request completed
    EXPECT_EQ(waiting.status(), STATUS_CANCELLED);
    EXPECT_EQ(waiting.bytes(), 0u);
    EXPECT_EQ(recordOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(record.transferId(), 0u);
    EXPECT_EQ(record.completionTime(), 0u); // it never reached the stack
    EXPECT_EQ(record.errorCode(), 0u);

    // id 0, an unknown id and a finished id succeed and change nothing
    EXPECT_EQ(cancelId(0), STATUS_SUCCESS);
    EXPECT_EQ(cancelId(3), STATUS_SUCCESS);
    EXPECT_EQ(cancelId(99), STATUS_SUCCESS);
    EXPECT_FALSE(running.done());
    EXPECT_EQ(ioctl(IOCTL_KUSB_CANCEL_TRANSFER, {1, 2}), STATUS_INVALID_PARAMETER);

    // a running bulk transfer is cancelled through the stack
    EXPECT_EQ(cancelId(2), STATUS_SUCCESS);
    EXPECT_TRUE(running.done());
    EXPECT_EQ(running.status(), STATUS_CANCELLED);
}

TEST_F(TransferTest, RunningControlTransferCannotBeCancelled)
{
    open();
    m_camera->silentControl = true;
    std::vector<uint8_t> in(8);
    KusbSetupPacket setup;
    setup.bmRequestType = 0xC0; // vendor, device, IN
    setup.bRequest = 0xB1;
    setup.write(in.data());
    std::vector<uint8_t> out(6);
    Op control;
    deviceIoControl(m_device, IOCTL_KUSB_CONTROL_TRANSFER, in.data(), 8, out.data(), 6, nullptr,
                    &control.ov);
    awaitRunning(1);
    ULONG id = m_ext->RunningList->TransferId;
    EXPECT_EQ(cancelId(id), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(control.done());
    EXPECT_EQ(ioctl(IOCTL_KUSB_CANCEL_TRANSFER, {}), STATUS_SUCCESS); // cancel all takes it
    EXPECT_EQ(control.wait(), STATUS_CANCELLED);
}

TEST_F(TransferTest, ControlTransfersMoveTheirDataBothWays)
{
    open();
    std::vector<uint8_t> seen;
    m_camera->setControlHandler([&](const UsbSetupPacket& s, uint8_t* data, size_t length) {
        seen = {s.bmRequestType, s.bRequest, uint8_t(s.wValue), uint8_t(s.wIndex)};
        if (s.bmRequestType & 0x80)
            for (size_t i = 0; i < length; ++i)
                data[i] = uint8_t(0xA0 + i);
        return UsbDeviceModel::tResult{UsbDeviceModel::eHandshake::ACK, length, true, false};
    });
    KusbSetupPacket setup{0xC0, 0xB1, 0x12, 0x34, 0};
    std::vector<uint8_t> in(8);
    setup.write(in.data());
    std::vector<uint8_t> out(4);
    Op inOp;
    deviceIoControl(m_device, IOCTL_KUSB_CONTROL_TRANSFER, in.data(), 8, out.data(), 4, nullptr, &inOp.ov);
    EXPECT_EQ(inOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(inOp.bytes(), 4u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(seen, (std::vector<uint8_t>{0xC0, 0xB1, 0x12, 0x34}));

    setup.bmRequestType = 0x41; // vendor, interface, OUT with 3 data bytes
    in.resize(11);
    setup.write(in.data());
    Op outOp;
    deviceIoControl(m_device, IOCTL_KUSB_CONTROL_TRANSFER, in.data(), 11, nullptr, 0, nullptr, &outOp.ov);
    EXPECT_EQ(outOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(outOp.bytes(), 0u); // information 0 for OUT
    EXPECT_EQ(seen[0], 0x41);
}

TEST_F(TransferTest, MalformedControlTransfersAreRefused)
{
    open();
    struct Case
    {
        std::vector<uint8_t> input;
    } cases[] = {{{}}, {{0xC0, 0xB1, 0, 0, 0, 0, 0}}, {{0x80, 6, 0, 1, 0, 0, 0x12, 0}}, {{0xE0, 1, 0, 0, 0, 0, 0, 0}}};
    for (const Case& c : cases) {
        KusbDriverTransferRecord record;
        Op recordOp;
        askRecord(record, recordOp);
        std::vector<uint8_t> out(8);
        EXPECT_EQ(ioctl(IOCTL_KUSB_CONTROL_TRANSFER, c.input, &out), STATUS_INVALID_PARAMETER)
            << c.input.size();
        EXPECT_EQ(recordOp.wait(), STATUS_CANCELLED); // the pairing stays in order
    }
}

TEST_F(TransferTest, CancelAllCompletesEveryRequestAndSetsTheNoTransfersEvent)
{
    open();
    HANDLE a = pipe(0x82), b = pipe(0x84), c = pipe(0x86);
    ASSERT_EQ(setQueueMode(2), STATUS_SUCCESS);
    Op ops[5], recordOp;
    read(a, ops[0], 512);
    read(b, ops[1], 512);
    read(c, ops[2], 512);
    read(a, ops[3], 512);
    read(a, ops[4], 512); // waits
    awaitRunning(4);
    KusbDriverTransferRecord record;
    askRecord(record, recordOp);
    EXPECT_EQ(KeReadStateEvent(&m_ext->NoTransfersEvent), 0);
    EXPECT_EQ(ioctl(IOCTL_KUSB_CANCEL_TRANSFER, {}), STATUS_SUCCESS);
    for (Op& op : ops) {
        EXPECT_TRUE(op.done());
        EXPECT_EQ(op.status(), STATUS_CANCELLED);
        EXPECT_EQ(op.bytes(), 0u);
    }
    EXPECT_EQ(recordOp.wait(), STATUS_CANCELLED);
    EXPECT_EQ(KeReadStateEvent(&m_ext->NoTransfersEvent), 1);
    EXPECT_EQ(m_ext->RunningList, nullptr);
    EXPECT_EQ(m_ext->Pipes[0].RunningCount, 0);
}

TEST_F(TransferTest, WatchdogCancelsTheOldestTransferAfterTheIdleTime)
{
    open();
    HANDLE in = pipe(0x82);
    std::vector<uint8_t> idle(4), out(4);
    kusbWriteLe32(idle.data(), 0);
    ASSERT_EQ(ioctl(IOCTL_KUSB_IDLE_TIME, idle, &out), STATUS_SUCCESS);
    Op quiet;
    read(in, quiet, 512);
    awaitRunning(1);
    m_clock.advance(20 * kSecond);
    m_bus->waitIdle();
    EXPECT_FALSE(quiet.done()); // idle time 0: never
    EXPECT_EQ(cancelId(2), STATUS_SUCCESS);
    EXPECT_EQ(quiet.wait(), STATUS_CANCELLED);

    kusbWriteLe32(idle.data(), 5);
    ASSERT_EQ(ioctl(IOCTL_KUSB_IDLE_TIME, idle, &out), STATUS_SUCCESS);
    KusbDriverTransferRecord record;
    Op recordOp, hung;
    askRecord(record, recordOp);
    read(in, hung, 512);
    awaitRunning(1);
    m_clock.advance(4 * kSecond);
    m_bus->waitIdle();
    EXPECT_FALSE(hung.done());
    m_clock.advance(1 * kSecond);
    EXPECT_EQ(hung.wait(), STATUS_CANCELLED);
    EXPECT_EQ(recordOp.wait(), STATUS_SUCCESS);
    EXPECT_EQ(record.errorCode(), kKusbErrorTimeout);
    EXPECT_EQ(record.transferId(), 0u);
    EXPECT_NE(record.completionTime(), 0u);
}

TEST_F(TransferTest, ReadLengthsFollowThePipeRules)
{
    sim::UsbDevice::tConfig config = cameraConfig();
    config.endpoints.push_back({0x81, 1, 1024, 1}); // isochronous IN
    open(config);
    HANDLE iso = pipe(0x81), bulk = pipe(0x82);
    struct Case
    {
        HANDLE* pipe;
        size_t length;
        NTSTATUS refusal; // STATUS_PENDING: accepted
    } cases[] = {
        {&iso, 8 * 1024, STATUS_PENDING},
        {&iso, 12 * 1024, STATUS_INVALID_PARAMETER},
        {&iso, 1032 * 1024, STATUS_INVALID_PARAMETER},
        {&iso, 8 * 1024 - 1, STATUS_INVALID_PARAMETER},
        {&bulk, 0x344000, STATUS_PENDING},
        {&bulk, 0x344001, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Op op;
        read(*c.pipe, op, c.length);
        if (c.refusal == STATUS_PENDING) {
            // accepted: the stack has it; cancel-all ends it
            m_bus->waitIdle();
            ioctl(IOCTL_KUSB_CANCEL_TRANSFER, {});
            NTSTATUS s = op.wait();
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED) << c.length << " " << std::hex << s;
        } else {
            EXPECT_EQ(op.wait(), c.refusal) << c.length;
        }
    }
}

TEST_F(TransferTest, IsochronousPipeWithoutBandwidthRefusesEveryTransfer)
{
    sim::UsbDevice::tConfig config = cameraConfig();
    open(config);
    // the interface as a zero-bandwidth alternate setting would give it
    m_ext->Pipes[0].PipeType = UsbdPipeTypeIsochronous;
    m_ext->Pipes[0].MaximumPacketSize = 0;
    HANDLE in = pipe(0x82);
    for (size_t length : {size_t(0), size_t(8), size_t(8192)}) {
        Op op;
        read(in, op, length);
        EXPECT_EQ(op.wait(), STATUS_INVALID_PARAMETER) << length;
    }
    m_ext->Pipes[0].PipeType = UsbdPipeTypeBulk;
}

TEST_F(TransferTest, BulkReadOfLengthZeroIsAZeroLengthTransfer)
{
    open();
    HANDLE in = pipe(0x82);
    Spy::clear();
    Op op;
    read(in, op, 0);
    EXPECT_EQ(op.wait(), STATUS_SUCCESS);
    EXPECT_EQ(op.bytes(), 0u);
    size_t bulk = 0;
    for (const SpyRecord& r : Spy::records())
        bulk += r.urbFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    EXPECT_EQ(bulk, 1u);
}

TEST_F(TransferTest, StallFailsTheTransferAndResetPipeClearsIt)
{
    open();
    HANDLE in = pipe(0x82);
    KusbDriverTransferRecord record;
    Op recordOp, op;
    askRecord(record, recordOp);
    m_camera->stallNext(0x82);
    read(in, op, 512);
    EXPECT_EQ(op.wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(recordOp.wait(), STATUS_SUCCESS); // a failed transfer still finishes its record
    EXPECT_NE(record.completionTime(), 0u);

    Op reset;
    deviceIoControl(in, IOCTL_KUSB_RESET_PIPE, nullptr, 0, nullptr, 0, nullptr, &reset.ov);
    EXPECT_EQ(reset.wait(), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_KUSB_RESET_PIPE, {}), STATUS_INVALID_PARAMETER); // a device handle names no pipe
    m_camera->queueIn(0x82, bytes(512, 0));
    Op again;
    read(in, again, 512);
    EXPECT_EQ(again.wait(), STATUS_SUCCESS);
}

// Completions inline with the submission: each starts the next waiting transfer, and the third
// nested one goes through a work item instead of recursing further.
TEST_F(TransferTest, InlineCompletionsChainThroughWorkItems)
{
    open();
    HANDLE in = pipe(0x82);
    m_bus->setInlineCompletion(true);
    Op ops[8];
    for (Op& op : ops)
        read(in, op, 512);
    awaitRunning(1);
    m_camera->holdIn = true; // every block is there before the first completion
    for (uint8_t i = 0; i < 8; ++i)
        m_camera->queueIn(0x82, bytes(512, i));
    m_camera->releaseIn(0x82);
    for (uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ops[i].wait(), STATUS_SUCCESS);
        EXPECT_EQ(ops[i].buffer[0], i);
    }
    waitForWorkItems();
    EXPECT_EQ(m_ext->CompletionDepth, 0);
    // the deferred starts went down from a work item's thread; all others from this one
    size_t fromWorker = 0;
    for (const SpyRecord& r : Spy::records())
        fromWorker += r.urbFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                      && r.thread != std::this_thread::get_id();
    EXPECT_GE(fromWorker, 1u);
    m_bus->setInlineCompletion(false);
}

TEST_F(TransferTest, SurpriseRemovalCancelsThePendingReads)
{
    open();
    HANDLE a = pipe(0x82), b = pipe(0x84);
    ASSERT_EQ(setQueueMode(1), STATUS_SUCCESS);
    Op ops[3];
    read(a, ops[0], 512);
    read(b, ops[1], 512);
    read(a, ops[2], 512); // waits
    awaitRunning(2);
    // the plug-and-play manager tells the driver before the hub fails what it still holds
    EXPECT_EQ(m_pnp->sendPnp(m_pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    for (Op& op : ops)
        EXPECT_EQ(op.wait(), STATUS_CANCELLED);
    EXPECT_EQ(m_ext->OpenPipeCount, 0); // the open pipes were aborted
    Op late;
    read(a, late, 512);
    EXPECT_EQ(late.wait(), STATUS_DELETE_PENDING);
}

TEST_F(TransferTest, TransferIdsSkipZeroOnWrap)
{
    open();
    HANDLE in = pipe(0x82);
    m_ext->TransferIdCounter = 0xFFFFFFFF;
    Op op;
    read(in, op, 512);
    awaitRunning(1);
    EXPECT_EQ(m_ext->RunningList->TransferId, 1u);
    m_camera->queueIn(0x82, bytes(512, 0));
    EXPECT_EQ(op.wait(), STATUS_SUCCESS);
}
