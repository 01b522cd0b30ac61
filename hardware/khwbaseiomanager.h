#pragma once
// KhwBaseIoManager: the bookkeeping every device channel shares. It knows the transfers of its
// channel that still exist, keeps failures that nobody has asked for and raises them on the next
// use of the channel, maps generic error codes to exceptions and remembers a removed device. The
// concrete channel drives its I/O in testIOSuccess and implements the cancel operations.
//
// Generic error codes (a transfer's errorCode, shared with the USB driver):
//   1 generic error, 2 pipe stall, 3 device removed, 4 short transfer, 5 time out,
//   6 insufficient resources, 7 io incomplete, 8 io unexpectedly aborted, 9 invalid argument,
//   10 device not ready, 11 unknown IOCTL, 12 device returned too much data, 13 connection reset,
//   14 unexpected EOF, 15 connection aborted.
//
// The base takes no lock: a channel whose transfers are issued or completed on several threads
// guards the bookkeeping with its own mutex.

#include "foundation/devices/khwdevicekey.h"
#include "foundation/transfers/khwiocontrolinterface.h"
#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kurecyclingallocator.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

class KhwBaseIoManager : public KhwIoManagerInterface
{
public:
    // The base of every channel's per-transfer record. It is itself a handle of a new transfer of
    // the manager, whose record points back to it while the operation is in flight: a manager goes
    // from a transfer to its descriptor through getDescriptor.
    struct tBaseTransferDescriptor : public KhwSingleTransfer
    {
        // send: the data to send (copied on write), may be null; receive: the caller's buffer,
        // into which received data lands (a modifying view), may be null.
        tBaseTransferDescriptor(KhwBaseIoManager* manager, const KuDataBuffer<unsigned char>* send,
                                KuDataBuffer<unsigned char>* receive);
        tBaseTransferDescriptor(const tBaseTransferDescriptor&) = delete;
        tBaseTransferDescriptor& operator=(const tBaseTransferDescriptor&) = delete;
        // Detaches the record from the descriptor.
        virtual ~tBaseTransferDescriptor();

        // Free for the channel.
        uint32_t channelValue0 = 0;
        uint32_t channelValue1 = 0;
        KuDataBuffer<unsigned char> receiveBuffer;
        KuDataBuffer<unsigned char> sendData;
    };

    KhwBaseIoManager(std::string name, const KhwDeviceKey& key);
    KhwBaseIoManager(const KhwBaseIoManager&) = delete;
    KhwBaseIoManager& operator=(const KhwBaseIoManager&) = delete;
    // Moves the remaining transfers out and logs every failure nobody reported; never throws.
    ~KhwBaseIoManager() override;

    // Polls the transfer; raises its failure, or while it is pending an earlier unreported one.
    bool isPending(const KhwSingleTransfer& transfer) override;
    KhwSingleTransfer testAll() override;
    // Waits for the transfer, raises its failure, then an earlier unreported one.
    void waitFor(const KhwSingleTransfer& transfer) override;
    void waitForAll() override;

    void addPending(KhwSingleTransferInfo* info) override;
    void removePending(KhwSingleTransferInfo* info) override;

    // Raises the oldest stored failure, if any, and forgets it.
    void raiseNextError();
    // Handles a failed transfer once: an already reported one is ignored; code 3 marks the device
    // removed; a cancelled one is marked reported; otherwise it is stored (raise false) or marked
    // reported and raised as the exception of its code.
    void ioError(KhwSingleTransferInfo& info, bool raise);

    const std::string& getName() const { return m_name; }
    const KhwDeviceKey& getDeviceKey() const { return m_deviceKey; }
    bool isDeviceRemoved() const { return m_deviceRemoved; }
    // Records of this manager that still exist, and failures waiting to be raised.
    size_t getPendingCount() const { return m_pending.size(); }
    size_t getFailedCount() const { return m_failed.size(); }

    // The descriptor of a transfer in flight, or null.
    static tBaseTransferDescriptor* getDescriptor(const KhwSingleTransfer& transfer);

protected:
    // A channel opened on another device than the one it was built for (USB opens by key).
    void setDeviceKey(const KhwDeviceKey& key) { m_deviceKey = key; }
    void clearDeviceRemoved() { m_deviceRemoved = false; }
    // Drives the channel's I/O; see the contract in the implementation file.
    virtual KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) = 0;

private:
    // Forgets the record and files an unreported failure; the common part of removePending and
    // the destructor.
    void forget(KhwSingleTransferInfo* info);

    std::string m_name;
    KhwDeviceKey m_deviceKey;
    // Issue order, with an index so that forgetting a record does not walk the list. One node of
    // each per operation: their blocks are recycled.
    using tPendingList = std::list<KhwSingleTransferInfo*, KuRecyclingAllocator<KhwSingleTransferInfo*>>;
    using tPendingIndexEntry = std::pair<KhwSingleTransferInfo* const, tPendingList::iterator>;
    tPendingList m_pending;
    std::unordered_map<KhwSingleTransferInfo*, tPendingList::iterator, std::hash<KhwSingleTransferInfo*>,
                       std::equal_to<KhwSingleTransferInfo*>, KuRecyclingAllocator<tPendingIndexEntry>>
        m_pendingIndex;
    // Oldest first.
    std::deque<KhwSingleTransferInfo> m_failed;
    bool m_deviceRemoved = false;
};
