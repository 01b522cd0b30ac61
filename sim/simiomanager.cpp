/*
 * Simulates a channel's transfers without a device. issue numbers each operation and takes its
 * planned code from a one-shot failure by number, or else a lasting failure by tag. It then queues
 * the operation for the next poll or for manual completion, or finishes it before returning. Every
 * completion goes through finish, which unlinks the operation from the queue its back-pointer
 * names, fills the transfer's info, calls the sinks and then frees it. testIOSuccess drains the
 * poll queue, and for a wait it runs the hook and times out whatever is still in flight.
 */
#include "sim/simiomanager.h"

#include "foundation/log/kulogstream.h"
#include "foundation/core/kusystem.h"

#include <utility>

namespace sim {

namespace {

// Windows' "operation aborted" as a generic code: what a cancelled operation completes with.
constexpr uint32_t ABORTED_CODE = 8;
// The code a wait gives to an operation that is still in flight after the hook has run.
constexpr uint32_t TIMEOUT_CODE = 5;

} // namespace

SimIoManager::tSimTransfer::tSimTransfer(SimIoManager* manager, uint32_t transferTag, uint32_t operationNumber,
                                         uint32_t byteCount, uint32_t code)
    : tBaseTransferDescriptor(manager, nullptr, nullptr), number(operationNumber), bytes(byteCount),
      plannedCode(code)
{
    getInfo()->tag = transferTag;
}

SimIoManager::SimIoManager(std::string name, const KhwDeviceKey& key)
    : KhwBaseIoManager(std::move(name), key)
{
}

SimIoManager::~SimIoManager()
{
    // The hook goes first; clearing the queues then deletes the operations without finishing them
    // or calling their sinks.
    m_waitHook = nullptr;
    m_atPoll.clear();
    m_manual.clear();
}

KhwSingleTransfer SimIoManager::issue(uint32_t tag, uint32_t bytes)
{
    // Pre-increment numbers the first operation 1, as failOperation expects.
    const uint32_t number = ++m_operationCount;
    uint32_t code = 0;
    // A failure by number wins over one by tag and is erased once used; a tag failure stays until
    // clearFaults.
    if (const auto fault = m_failNumbers.find(number); fault != m_failNumbers.end()) {
        code = fault->second;
        m_failNumbers.erase(fault);
    } else if (const auto tagFault = m_failTags.find(tag); tagFault != m_failTags.end()) {
        code = tagFault->second;
    }
    // COMPLETE_AT_ONCE also queues in m_atPoll, so finish can unlink it like any other operation.
    tQueue& queue = m_completion == COMPLETE_MANUALLY ? m_manual : m_atPoll;
    queue.push_back(std::make_unique<tSimTransfer>(this, tag, number, bytes, code));
    tSimTransfer* operation = queue.back().get();
    // The queue pointer and the list iterator let finish erase the node directly; list iterators
    // stay valid while other nodes come and go.
    operation->queue = &queue;
    operation->position = std::prev(queue.end());
    // Taken while the operation still exists, since an at-once finish frees it before issue
    // returns.
    const KhwSingleTransfer transfer(*operation);
    if (m_completion == COMPLETE_AT_ONCE)
        finish(operation, code, false);
    return transfer;
}

void SimIoManager::failOperation(uint32_t number, uint32_t errorCode)
{
    m_failNumbers[number] = errorCode;
}

void SimIoManager::failTag(uint32_t tag, uint32_t errorCode)
{
    m_failTags[tag] = errorCode;
}

void SimIoManager::clearFaults()
{
    m_failNumbers.clear();
    m_failTags.clear();
}

SimIoManager::tSimTransfer* SimIoManager::findInFlight(const KhwSingleTransfer& transfer) const
{
    const KhwSingleTransferInfo& info = *transfer.getInfo();
    // A transfer of another manager, a finished one or one without a descriptor is not in flight
    // here, so complete returns false for it.
    if (info.manager != this || info.finished || !info.descriptor)
        return nullptr;
    return static_cast<tSimTransfer*>(getDescriptor(transfer));
}

void SimIoManager::finish(tSimTransfer* operation, uint32_t errorCode, bool cancelled)
{
    // Owned here until the end: the descriptor's handle goes last, after the sinks have run.
    const std::unique_ptr<tSimTransfer> owned = std::move(*operation->position);
    // Unlinked before the sinks run, so a sink that issues, completes or polls no longer finds
    // this operation in flight.
    operation->queue->erase(operation->position);
    operation->queue = nullptr;
    KhwSingleTransferInfo& info = *operation->getInfo();
    info.success = errorCode == 0 ? 1 : 0;
    info.errorCode = errorCode;
    info.cancelled = cancelled ? 1 : 0;
    // A failed operation reports zero bytes transferred.
    info.bytesTransferred = errorCode == 0 ? operation->bytes : 0;
    info.finishTime = kuPerformanceCounter();
    info.finished = 1;
    info.call();
}

bool SimIoManager::complete(const KhwSingleTransfer& transfer)
{
    tSimTransfer* operation = findInFlight(transfer);
    if (!operation)
        return false;
    finish(operation, operation->plannedCode, false);
    return true;
}

bool SimIoManager::complete(const KhwSingleTransfer& transfer, uint32_t errorCode)
{
    tSimTransfer* operation = findInFlight(transfer);
    if (!operation)
        return false;
    finish(operation, errorCode, false);
    return true;
}

size_t SimIoManager::completeAll()
{
    size_t count = 0;
    // finish erases the front each time, so every loop ends once its queue is empty; poll
    // operations go before manual ones.
    for (tQueue* queue : {&m_atPoll, &m_manual}) {
        while (!queue->empty()) {
            tSimTransfer* operation = queue->front().get();
            finish(operation, operation->plannedCode, false);
            ++count;
        }
    }
    return count;
}

KhwSingleTransfer SimIoManager::firstInFlight() const
{
    const tSimTransfer* first = nullptr;
    for (const tQueue* queue : {&m_atPoll, &m_manual}) {
        // Each queue is in issue order, so comparing the two fronts gives the earliest: with
        // fronts numbered 4 and 2, operation 2 is chosen.
        if (!queue->empty() && (!first || queue->front()->number < first->number))
            first = queue->front().get();
    }
    return first ? KhwSingleTransfer(*first) : KhwSingleTransfer();
}

KhwSingleTransfer SimIoManager::testIOSuccess(bool wait, const KhwSingleTransfer& which)
{
    raiseNextError();
    ++m_pollCount;
    if (wait)
        ++m_waitCount;
    // Operations issued by the sinks of this poll wait for the next one.
    tQueue due;
    // Detaching the poll queue means operations issued by the sinks land in a fresh m_atPoll; the
    // back-pointers are retargeted so finish erases from due.
    due.splice(due.end(), m_atPoll);
    for (auto& operation : due)
        operation->queue = &due;
    while (!due.empty()) {
        tSimTransfer* operation = due.front().get();
        try {
            finish(operation, operation->plannedCode, false);
        } catch (...) {
            // finish has already removed the throwing operation; the rest go back ahead of newer
            // ones, which keeps issue order, with their pointers restored.
            for (auto& rest : due)
                rest->queue = &m_atPoll;
            m_atPoll.splice(m_atPoll.begin(), due);
            throw;
        }
    }
    if (wait) {
        const bool all = which.isEmpty();
        const auto stillWaiting = [&] { return all ? getInFlightCount() != 0 : findInFlight(which) != nullptr; };
        if (stillWaiting() && m_waitHook)
            m_waitHook(*this);
        if (all) {
            // Every operation still in flight, manual ones included, fails with TIMEOUT_CODE,
            // earliest first.
            while (tSimTransfer* operation = findInFlight(firstInFlight()))
                finish(operation, TIMEOUT_CODE, false);
        } else if (tSimTransfer* operation = findInFlight(which)) {
            finish(operation, TIMEOUT_CODE, false);
        }
    }
    // The earliest operation still in flight, or the empty transfer when none is.
    return firstInFlight();
}

bool SimIoManager::cancelPendingIO(const KhwSingleTransfer& transfer)
{
    const KhwSingleTransferInfo& info = *transfer.getInfo();
    // The thread check comes first, so even a finished transfer of another thread is refused.
    if (info.issuingThreadId != kuCurrentThreadId()) {
        kuLogW.printf("%s::cancelPendingIO cannot cancel transfer %u issued by thread %u", getName().c_str(),
                      info.transferId, info.issuingThreadId);
        return false;
    }
    if (info.finished)
        return true;
    tSimTransfer* operation = findInFlight(transfer);
    if (!operation)
        return false;
    // A planned failure keeps its code, for example 31 from failTag; otherwise ABORTED_CODE
    // applies.
    finish(operation, operation->plannedCode != 0 ? operation->plannedCode : ABORTED_CODE, true);
    return true;
}

void SimIoManager::cancelPendingIO()
{
    // Cancels every operation in flight, earliest first, with no thread check.
    while (tSimTransfer* operation = findInFlight(firstInFlight()))
        finish(operation, operation->plannedCode != 0 ? operation->plannedCode : ABORTED_CODE, true);
}

} // namespace sim
