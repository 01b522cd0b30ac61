/*
 * Implements the transfer error: it keeps its own copy of the failed transfer's record and matches
 * transfers by identifier alone.
 */
#include "foundation/transfers/kxioerror.h"

#include "foundation/transfers/khwsingletransfer.h"
#include "foundation/transfers/khwtransfer.h"

KxIoError::KxIoError(std::string message, const KhwSingleTransferInfo& info)
    : KxBase(std::move(message)), m_info(info)
{
}

KxIoError::~KxIoError() = default;

bool KxIoError::isTransfer(const KhwSingleTransfer& transfer) const
{
    return m_info.transferId == transfer.getTransferId();
}

bool KxIoError::belongsTo(const KhwTransfer& transfer) const
{
    return transfer.contains(m_info);
}

std::string KxIoError::inWords() const
{
    // The device's own reason comes first; only without one is a text chosen from the error code,
    // with any unlisted code reading as refused.
    if (!m_info.reason.empty())
        return m_info.reason;
    switch (m_info.errorCode) {
    case 3:
        return "the device was unplugged";
    case 5:
        return "the device did not answer in time";
    case 8:
        return "the request was aborted";
    default:
        return "the device refused the request";
    }
}
