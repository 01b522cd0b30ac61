/*
 * Implements the record of one device operation and the shared handle to it. Records draw a
 * nonzero identifier from a process-wide counter, come from a recycling allocator, and register
 * with their manager on creation and deregister on destruction. While a record still has a
 * manager, handle queries delegate to it, and the manager polls or waits and raises failures.
 * Without a manager, raiseUnreported applies the same rule locally: a failure is thrown once and
 * then marked reported. wait and waitForErrorCode turn the transfer's own failure into a return
 * value instead.
 */
#include "foundation/transfers/khwsingletransfer.h"

#include "foundation/transfers/khwiocontrolinterface.h"
#include "foundation/core/kurecyclingallocator.h"
#include "foundation/core/kusystem.h"
#include "foundation/transfers/kxioerror.h"

#include <ostream>
#include <utility>

// ---- KhwSingleTransferInfo ----

std::atomic<uint32_t> KhwSingleTransferInfo::s_transferIdCounter{0};

KhwSingleTransferInfo::KhwSingleTransferInfo(uint32_t id, KhwIoManagerInterface* ioManager,
                                             KhwSingleTransfer* transferDescriptor, uint32_t transferTag)
    : manager(ioManager), descriptor(transferDescriptor), issuingThreadId(kuCurrentThreadId())
{
    transferId = id;
    // Identifier 0 is the empty transfer and counts as finished. Any other record starts pending
    // until its manager sets finished.
    finished = id == 0 ? 1 : 0;
    tag = transferTag;
    // Registration comes last, so the manager sees a fully initialised record.
    if (manager)
        manager->addPending(this);
}

// The copy has a null manager, so destroying it (as when the exception carrying it goes away)
// never calls removePending.
KhwSingleTransferInfo::KhwSingleTransferInfo(const KhwSingleTransferInfo& other)
    : KhwSingleTransferInfoBase(), KuCallbackSource<KhwSingleTransferFinishedCallback>(),
      manager(nullptr), descriptor(nullptr), issuingThreadId(other.issuingThreadId)
{
    transferId = other.transferId;
    finished = other.finished;
    success = other.success;
    errorCode = other.errorCode;
    cancelled = other.cancelled;
    errorReported = other.errorReported;
    bytesTransferred = other.bytesTransferred;
    finishTime = other.finishTime;
    reason = other.reason;
}

KhwSingleTransferInfo::~KhwSingleTransferInfo()
{
    // The manager clears the pointer when it forgets a record, so a forgotten record sends nothing
    // here.
    if (manager)
        manager->removePending(this);
}

uint32_t KhwSingleTransferInfo::nextTransferId()
{
    // fetch_add returns the old value, so adding 1 yields the new one. When the counter wraps from
    // 4294967295, the result is 0; the loop then takes the next value, which gives 1.
    uint32_t id = s_transferIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0)
        id = s_transferIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

void KhwSingleTransferInfo::setTransferIdCounter(uint32_t value)
{
    s_transferIdCounter.store(value, std::memory_order_relaxed);
}

// ---- KhwSingleTransfer ----

namespace {

// Records are made and dropped once per device operation: their blocks are recycled.
template <typename... Args>
std::shared_ptr<KhwSingleTransferInfo> newInfo(Args&&... args)
{
    // allocate_shared places the control block and the record in one block taken from the
    // recycling allocator.
    return std::allocate_shared<KhwSingleTransferInfo>(KuRecyclingAllocator<KhwSingleTransferInfo>(),
                                                       std::forward<Args>(args)...);
}

} // namespace

// newInfo() with defaults gives identifier 0, finished and successful, with no manager.
KhwSingleTransfer::KhwSingleTransfer() : m_info(newInfo()) {}

KhwSingleTransfer::KhwSingleTransfer(KhwIoManagerInterface* manager, KhwSingleTransfer* descriptor,
                                     uint32_t tag)
    : m_info(newInfo(KhwSingleTransferInfo::nextTransferId(), manager,
                                                     descriptor, tag))
{
}

KhwSingleTransfer::KhwSingleTransfer(bool success, uint32_t errorCode)
    : m_info(newInfo(KhwSingleTransferInfo::nextTransferId()))
{
    m_info->success = success ? 1 : 0;
    m_info->errorCode = errorCode;
    m_info->finishTime = kuPerformanceCounter();
    // There is no manager, so later queries take the raiseUnreported path with this stored result.
    m_info->finished = 1;
}

KhwSingleTransfer::KhwSingleTransfer(std::shared_ptr<KhwSingleTransferInfo> info)
    : m_info(info ? std::move(info) : newInfo())
{
}

bool KhwSingleTransfer::operator==(const KhwSingleTransfer& other) const
{
    // Compares identifiers only, so two empty transfers are equal, and two handles to different
    // records with the same identifier are too.
    return getTransferId() == other.getTransferId();
}

bool KhwSingleTransfer::operator!=(const KhwSingleTransfer& other) const
{
    return !(*this == other);
}

void KhwSingleTransfer::raiseUnreported(const char* text) const
{
    KhwSingleTransferInfo& info = *m_info;
    if (info.success || info.errorReported)
        return;
    // The flag is set before throwing, so the next query returns quietly. A cancelled failure is
    // swallowed but still marked. For example, code 0x1f with reason "disk" appends "1f: disk" to
    // the text.
    info.errorReported = 1;
    if (!info.cancelled)
        throw KxIoError(text + toHexString(info.errorCode) + (info.reason.empty() ? std::string() : ": " + info.reason),
                        info);
}

bool KhwSingleTransfer::isPending() const
{
    if (KhwIoManagerInterface* manager = m_info->manager)
        return manager->isPending(*this);
    raiseUnreported("KhwSingleTransfer::checkPending transfer failed, code=0x");
    return false;
}

void KhwSingleTransfer::checkPending() const
{
    if (KhwIoManagerInterface* manager = m_info->manager)
        manager->waitFor(*this);
    else
        raiseUnreported("KhwSingleTransfer::checkPending transfer failed, code=0x");
}

int64_t KhwSingleTransfer::getFinishedTime() const
{
    if (KhwIoManagerInterface* manager = m_info->manager)
        manager->waitFor(*this);
    else
        raiseUnreported("KhwSingleTransfer::getFinishedTime transfer failed, code=0x");
    return m_info->finishTime;
}

uint32_t KhwSingleTransfer::getBytesTransferred() const
{
    if (KhwIoManagerInterface* manager = m_info->manager)
        manager->waitFor(*this);
    else
        raiseUnreported("KhwSingleTransfer::getBytesTransferred transfer failed, code=0x");
    return m_info->bytesTransferred;
}

bool KhwSingleTransfer::wait() const
{
    KhwSingleTransferInfo& info = *m_info;
    if (KhwIoManagerInterface* manager = info.manager) {
        // Marked reported while waiting, so that the manager raises only failures of others.
        const uint8_t reported = info.errorReported;
        info.errorReported = 1;
        try {
            manager->waitFor(*this);
        } catch (const KxIoError& error) {
            // The manager may still throw for this transfer. That only records the failure; any
            // other transfer's error restores the flag and passes to the caller.
            if (!error.isTransfer(*this)) {
                info.errorReported = reported;
                throw;
            }
            info.success = 0;
        }
        info.errorReported = reported;
    }
    // The caller now knows of the failure through the return value, so later queries must not
    // raise it.
    if (!info.success)
        info.errorReported = 1;
    return info.success != 0;
}

uint32_t KhwSingleTransfer::waitForErrorCode() const
{
    if (wait()) {
        m_info->errorCode = 0;
        return 0;
    }
    m_info->errorReported = 1;
    // A failure with code 0 would read as success, so it is reported as 0xFFFF.
    if (m_info->errorCode == 0)
        m_info->errorCode = 0xFFFF;
    return m_info->errorCode;
}

bool KhwSingleTransfer::cancel() const
{
    if (KhwIoManagerInterface* manager = m_info->manager)
        return manager->cancelPendingIO(*this);
    // Without a manager, marking the transfer cancelled makes raiseUnreported swallow any failure.
    m_info->cancelled = 1;
    return true;
}

void KhwSingleTransfer::connectFinished(KuCallbackSink<KhwSingleTransferFinishedCallback>* sink) const
{
    KhwSingleTransferInfo& info = *m_info;
    // While unfinished, the sink is connected to the record and hears the manager's completion
    // later. Once finished, it is called at once, with the record as sender.
    if (!info.finished) {
        info.connect(sink);
        return;
    }
    if (sink)
        sink->onCallback(KhwSingleTransferFinishedCallback(&info, KhwSingleTransferFinishedPayload()));
}

std::ostream& operator<<(std::ostream& os, const KhwSingleTransfer& transfer)
{
    return os << transfer.getTransferId();
}

std::string toHexString(uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    // Eight characters hold every hex digit of a 32-bit value.
    char text[8];
    int n = 0;
    // Digits are produced least significant first; the do-while makes 0 yield "0". For example,
    // 0x1f fills "f1", which the loop below reverses to "1f".
    do {
        text[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string result;
    result.reserve(n);
    while (n > 0)
        result.push_back(text[--n]);
    return result;
}
