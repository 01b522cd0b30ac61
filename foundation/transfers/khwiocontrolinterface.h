#pragma once
// The control side of a device channel that executes asynchronous transfers: poll, wait, cancel.
// Transfers reach the manager that executes them only through these interfaces; the managers
// themselves live in the device layer.

class KhwSingleTransfer;
class KhwSingleTransferInfo;

class KhwIoControlInterface
{
public:
    KhwIoControlInterface() = default;
    KhwIoControlInterface(const KhwIoControlInterface&) = delete;
    KhwIoControlInterface& operator=(const KhwIoControlInterface&) = delete;

    // Polls without blocking; true while the transfer has not finished. Raises its failure, or an
    // earlier one that nobody reported.
    virtual bool isPending(const KhwSingleTransfer& transfer) = 0;
    // Polls the channel; the first transfer still pending, or the empty transfer.
    virtual KhwSingleTransfer testAll() = 0;
    // Blocks until the transfer has finished; raises its failure, then an earlier unreported one.
    virtual void waitFor(const KhwSingleTransfer& transfer) = 0;
    // Blocks until every transfer of the channel has finished.
    virtual void waitForAll() = 0;
    // Cancels one transfer; false when the channel cannot.
    virtual bool cancelPendingIO(const KhwSingleTransfer& transfer) = 0;
    // Cancels every pending transfer of the channel.
    virtual void cancelPendingIO() = 0;
    virtual ~KhwIoControlInterface();
};

// What a transfer's record needs of its manager beyond control: it registers itself on creation and
// deregisters when its last handle is gone.
class KhwIoManagerInterface : public KhwIoControlInterface
{
public:
    virtual void addPending(KhwSingleTransferInfo* info) = 0;
    // Forgets the record (clearing its manager pointer) and keeps a copy of an unreported failure.
    virtual void removePending(KhwSingleTransferInfo* info) = 0;
};
