#pragma once
// SimIoManager: a device channel without a device. It issues transfers and completes them at once,
// at the next poll or wait, or when the caller says so, with failures injected by operation number
// or by tag. A wait for a transfer that nothing completes ends as the channel's time-out would
// (code 5), so that no test blocks.

#include "foundation/core/kurecyclingallocator.h"
#include "hardware/khwbaseiomanager.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace sim {

class SimIoManager : public KhwBaseIoManager
{
public:
    enum eCompletion : uint32_t {
        COMPLETE_AT_ONCE = 0,   // finished before issue returns
        COMPLETE_AT_POLL = 1,   // finished by the next poll or wait of the channel
        COMPLETE_MANUALLY = 2,  // finished by complete, completeAll, cancel or a wait's time-out
    };

    explicit SimIoManager(std::string name = "SimIoManager", const KhwDeviceKey& key = KhwDeviceKey());
    // Drops the operations in flight (their transfers stay pending, without manager).
    ~SimIoManager() override;

    // Applies to the operations issued from now on.
    void setCompletion(eCompletion completion) { m_completion = completion; }
    eCompletion getCompletion() const { return m_completion; }

    // Starts an operation: a new transfer of this channel with the tag, which moves `bytes` bytes
    // when it succeeds.
    KhwSingleTransfer issue(uint32_t tag = 0, uint32_t bytes = 0);

    // The operation with this number (operations are numbered from 1 in issue order since the
    // channel was made) fails with the code.
    void failOperation(uint32_t number, uint32_t errorCode);
    // Every operation issued with this tag fails with the code, until clearFaults.
    void failTag(uint32_t tag, uint32_t errorCode);
    void clearFaults();

    // Completes an operation in flight now with its planned result; false when the transfer is
    // not in flight here.
    bool complete(const KhwSingleTransfer& transfer);
    // Completes an operation in flight now: errorCode 0 succeeds, any other fails with that code.
    bool complete(const KhwSingleTransfer& transfer, uint32_t errorCode);
    // Completes every operation in flight with its planned result; the number completed.
    size_t completeAll();

    // Runs when a wait finds its transfer (for a wait for all: any transfer) still in flight,
    // before the simulated time-out; it may complete operations, as the device would meanwhile.
    void setWaitHook(std::function<void(SimIoManager&)> hook) { m_waitHook = std::move(hook); }

    uint32_t getOperationCount() const { return m_operationCount; }
    size_t getInFlightCount() const { return m_atPoll.size() + m_manual.size(); }
    // Calls of testIOSuccess, and those with wait set.
    uint32_t getPollCount() const { return m_pollCount; }
    uint32_t getWaitCount() const { return m_waitCount; }

    // Refused (false, with a W log line) for a transfer issued by another thread. A finished or
    // foreign transfer gives true and false respectively; one in flight completes at once,
    // cancelled, with its planned code or 8 (io unexpectedly aborted).
    bool cancelPendingIO(const KhwSingleTransfer& transfer) override;
    void cancelPendingIO() override;

protected:
    KhwSingleTransfer testIOSuccess(bool wait, const KhwSingleTransfer& which) override;

private:
    struct tSimTransfer;
    // One operation and one node per issue: their blocks are recycled.
    using tQueue = std::list<std::unique_ptr<tSimTransfer>, KuRecyclingAllocator<std::unique_ptr<tSimTransfer>>>;

    struct tSimTransfer : tBaseTransferDescriptor
    {
        tSimTransfer(SimIoManager* manager, uint32_t tag, uint32_t number, uint32_t bytes,
                     uint32_t plannedCode);
        static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
        static void operator delete(void* block, std::size_t bytes) noexcept
        {
            KuRecycling::deallocate(block, bytes);
        }

        uint32_t number;
        uint32_t bytes;
        uint32_t plannedCode;
        tQueue* queue = nullptr;
        tQueue::iterator position;
    };

    // The operation of a transfer when it is in flight here, else null.
    tSimTransfer* findInFlight(const KhwSingleTransfer& transfer) const;
    // Takes the operation out of its queue, sets the result, tells the sinks and drops the
    // descriptor's handle.
    void finish(tSimTransfer* operation, uint32_t errorCode, bool cancelled);
    // The earliest operation still in flight, or the empty transfer.
    KhwSingleTransfer firstInFlight() const;

    eCompletion m_completion = COMPLETE_AT_ONCE;
    uint32_t m_operationCount = 0;
    uint32_t m_pollCount = 0;
    uint32_t m_waitCount = 0;
    std::map<uint32_t, uint32_t> m_failNumbers;
    std::map<uint32_t, uint32_t> m_failTags;
    std::function<void(SimIoManager&)> m_waitHook;
    // Issue order within each queue.
    tQueue m_atPoll;
    tQueue m_manual;
};

} // namespace sim
