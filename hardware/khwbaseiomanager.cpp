#include "hardware/khwbaseiomanager.h"

#include "foundation/log/kulogstream.h"
#include "hardware/kxhwdeviceerror.h"

#include <utility>

// Contract of testIOSuccess(wait, which) for the channels:
// - It begins with raiseNextError, so that an earlier unreported failure surfaces on the next use.
// - With wait false it completes whatever has completed, without blocking; with wait true it blocks
//   until `which` has finished or, for the empty transfer, until all have (subject to the channel's
//   own time-outs, which complete a transfer with code 5).
// - For each transfer it completes it sets success, errorCode (0 on success), bytesTransferred,
//   finishTime (kuPerformanceCounter) and finished, then calls the record's finished callbacks.
// - It returns the first transfer of the channel still pending afterwards, or the empty transfer.

KhwBaseIoManager::tBaseTransferDescriptor::tBaseTransferDescriptor(KhwBaseIoManager* manager,
                                                                   const KuDataBuffer<unsigned char>* send,
                                                                   KuDataBuffer<unsigned char>* receive)
    : KhwSingleTransfer(manager, nullptr, 0),
      receiveBuffer(receive ? receive->makeModifying() : KuDataBuffer<unsigned char>()),
      sendData(send ? *send : KuDataBuffer<unsigned char>())
{
    getInfo()->descriptor = this;
}

KhwBaseIoManager::tBaseTransferDescriptor::~tBaseTransferDescriptor()
{
    getInfo()->descriptor = nullptr;
}

KhwBaseIoManager::KhwBaseIoManager(std::string name, const KhwDeviceKey& key)
    : m_name(std::move(name)), m_deviceKey(key)
{
}

KhwBaseIoManager::~KhwBaseIoManager()
{
    for (;;) {
        while (!m_pending.empty())
            forget(m_pending.front());
        try {
            raiseNextError();
            break;
        } catch (const std::exception& error) {
            try {
                kuLogW.printf("KhwBaseIoManager::~KhwBaseIoManager ignored exception: %s", error.what());
            } catch (...) {
                // Nothing may leave a destructor; the log is gone at process exit.
            }
        } catch (...) {
        }
    }
}

bool KhwBaseIoManager::isPending(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    if (!info.finished)
        testIOSuccess(false, transfer);
    if (!info.finished) {
        raiseNextError();
        return true;
    }
    if (!info.success)
        ioError(info, true);
    return false;
}

KhwSingleTransfer KhwBaseIoManager::testAll()
{
    return testIOSuccess(false, KhwSingleTransfer());
}

void KhwBaseIoManager::waitFor(const KhwSingleTransfer& transfer)
{
    KhwSingleTransferInfo& info = *transfer.getInfo();
    if (!info.finished)
        testIOSuccess(true, transfer);
    if (!info.success)
        ioError(info, true);
    raiseNextError();
}

void KhwBaseIoManager::waitForAll()
{
    testIOSuccess(true, KhwSingleTransfer());
}

void KhwBaseIoManager::addPending(KhwSingleTransferInfo* info)
{
    const auto [entry, added] = m_pendingIndex.try_emplace(info);
    if (!added)
        return;
    m_pending.push_back(info);
    entry->second = std::prev(m_pending.end());
}

void KhwBaseIoManager::removePending(KhwSingleTransferInfo* info)
{
    forget(info);
}

void KhwBaseIoManager::forget(KhwSingleTransferInfo* info)
{
    const auto entry = m_pendingIndex.find(info);
    if (entry != m_pendingIndex.end()) {
        m_pending.erase(entry->second);
        m_pendingIndex.erase(entry);
    }
    info->manager = nullptr;
    if (info->success || info->errorReported)
        return;
    if (info->errorCode == 3)
        m_deviceRemoved = true;
    if (info->cancelled)
        info->errorReported = 1;
    else
        m_failed.push_back(*info);
}

void KhwBaseIoManager::raiseNextError()
{
    if (m_failed.empty())
        return;
    KhwSingleTransferInfo copy(m_failed.front());
    m_failed.pop_front();
    copy.errorReported = 0;
    ioError(copy, true);
}

namespace {

// The text after "<name>::ioError " for codes 1 to 15; null for others.
const char* errorText(uint32_t code)
{
    static const char* const texts[] = {
        nullptr,
        "generic error",
        "pipe stall",
        "device removed",
        "short transfer",
        "time out",
        "insufficient resources",
        "io incomplete",
        "io unexpectedly aborted",
        "invalid argument",
        "device not ready",
        "unknown IOCTL",
        "device returned too much data",
        "connection reset",
        "unexpected EOF",
        "connection aborted",
    };
    return code < std::size(texts) ? texts[code] : nullptr;
}

} // namespace

void KhwBaseIoManager::ioError(KhwSingleTransferInfo& info, bool raise)
{
    if (info.errorReported)
        return;
    const uint32_t code = info.errorCode;
    if (code == 3)
        m_deviceRemoved = true;
    if (info.cancelled) {
        info.errorReported = 1;
        return;
    }
    if (!raise) {
        m_failed.push_back(info);
        return;
    }
    info.errorReported = 1;
    std::string message = m_name + "::ioError ";
    if (const char* text = errorText(code))
        message += text;
    else
        message += "error=" + std::to_string(code) + " (" + info.systemError.message() + ")";
    if (!info.reason.empty())
        message += ": " + info.reason;
    switch (code) {
    case 2:
        throw KxHwPipeStall(message, m_deviceKey, info);
    case 3:
        throw KxHwDeviceRemoved(message, m_deviceKey, info);
    case 4:
    case 14:
        throw KxHwShortTransfer(message, m_deviceKey, info);
    case 5:
        throw KxHwTransferTimeout(message, m_deviceKey, info);
    default:
        throw KxHwDeviceError(message, m_deviceKey, info);
    }
}

KhwBaseIoManager::tBaseTransferDescriptor* KhwBaseIoManager::getDescriptor(const KhwSingleTransfer& transfer)
{
    return static_cast<tBaseTransferDescriptor*>(transfer.getInfo()->descriptor);
}
