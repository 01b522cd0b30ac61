#pragma once
// The failure of a transfer: a KxBase that carries a copy of the failed transfer's record.

#include "foundation/transfers/khwsingletransferinfo.h"
#include "foundation/core/kxbase.h"

#include <string>

class KhwSingleTransfer;
class KhwTransfer;

class KxIoError : public KxBase
{
public:
    // info: the failed transfer's record; a default record (identifier 0, finished, success) when
    // the failure concerns no transfer.
    KxIoError(std::string message, const KhwSingleTransferInfo& info);
    KxIoError(const KxIoError& other) = default;
    ~KxIoError() override;

    const KhwSingleTransferInfo& getTransferInfo() const { return m_info; }
    // Why it failed, in words for the user, without class names or codes: the device's own words
    // where it gave them (the record's reason), else what the failure's code means.
    std::string inWords() const;
    // The failure is that of this transfer (same identifier).
    bool isTransfer(const KhwSingleTransfer& transfer) const;
    // The failed transfer is a member of this list.
    bool belongsTo(const KhwTransfer& transfer) const;

private:
    KhwSingleTransferInfo m_info;
};
