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
