#pragma once
// KhwSingleTransfer: the shared handle to the record of one asynchronous device operation. Copies
// share the record; it lives until its last handle is gone. A failure is raised at most once: by
// the caller who asks for the result or, when nobody does, by the next operation of the manager
// that executed it.

#include "foundation/transfers/khwsingletransferinfo.h"
#include "foundation/core/kucallback.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class KhwIoManagerInterface;

class KhwSingleTransfer
{
public:
    // The empty transfer: identifier 0, finished, successful, no manager.
    KhwSingleTransfer();
    // A new pending transfer of the manager (next identifier), registered with it.
    KhwSingleTransfer(KhwIoManagerInterface* manager, KhwSingleTransfer* descriptor, uint32_t tag);
    // A transfer finished now with this result, with a new identifier and no manager: the form in
    // which synchronous operations report their result.
    KhwSingleTransfer(bool success, uint32_t errorCode);
    // Shares the record; a null record gives the empty transfer.
    explicit KhwSingleTransfer(std::shared_ptr<KhwSingleTransferInfo> info);

    bool isEmpty() const { return m_info->transferId == 0; }
    uint32_t getTransferId() const { return m_info->transferId; }
    KuVariant& getUserData() const { return m_info->userData; }
    // Marks the failure reported (never raised) or not.
    void setErrorReported(bool reported) const { m_info->errorReported = reported ? 1 : 0; }
    const std::shared_ptr<KhwSingleTransferInfo>& getInfo() const { return m_info; }
    // The flags as they stand, without polling.
    bool getFinishedFlag() const { return m_info->finished != 0; }
    bool getCancelledFlag() const { return m_info->cancelled != 0; }

    // Equal identifiers.
    bool operator==(const KhwSingleTransfer& other) const;
    bool operator!=(const KhwSingleTransfer& other) const;

    // Polls; true while not finished. Raises the transfer's failure (once), or an earlier
    // unreported failure of its manager.
    bool isPending() const;
    bool isFinished() const { return !isPending(); }
    // Waits until finished and raises the failure (once), then an earlier unreported failure of
    // the manager.
    void checkPending() const;
    // checkPending, then the completion time (kuPerformanceCounter nanoseconds).
    int64_t getFinishedTime() const;
    // checkPending, then the bytes moved.
    uint32_t getBytesTransferred() const;
    // Waits until finished without raising this transfer's own failure, which counts as reported;
    // failures of other transfers pass. True on success.
    bool wait() const;
    // As wait; 0 on success, else the error code (0xFFFF for a failure without code).
    uint32_t waitForErrorCode() const;
    // Asks the manager to cancel; without manager only marks the transfer cancelled.
    bool cancel() const;
    // The sink hears the completion; when the transfer has finished already, a non-null sink is
    // called at once with the record.
    void connectFinished(KuCallbackSink<KhwSingleTransferFinishedCallback>* sink) const;

private:
    // The rule of a transfer without manager: a failure not yet reported is marked reported and,
    // unless cancelled, raised as KxIoError with the text followed by the hexadecimal code (and
    // ": " and the record's reason, where it has one).
    void raiseUnreported(const char* text) const;

    std::shared_ptr<KhwSingleTransferInfo> m_info; // never null
};

// The transfer identifier in decimal.
std::ostream& operator<<(std::ostream& os, const KhwSingleTransfer& transfer);

// The value in lower-case hexadecimal digits without prefix or leading zeros ("0" for 0).
std::string toHexString(uint32_t value);
