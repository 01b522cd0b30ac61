/*
 * Implements the handle over a shared record. Both constructors leave a record in place, creating
 * a fresh one with identifier 0 when none is given. Equality and printing go only through the
 * record's identifier, so handles to different records with equal identifiers compare equal.
 */
#include "foundation/khwsingletransfer.h"

#include <ostream>

KhwSingleTransferInfoBase::~KhwSingleTransferInfoBase() = default;

KhwSingleTransfer::KhwSingleTransfer() : m_info(std::make_shared<KhwSingleTransferInfoBase>()) {}

KhwSingleTransfer::KhwSingleTransfer(std::shared_ptr<KhwSingleTransferInfoBase> info)
    : m_info(info ? std::move(info) : std::make_shared<KhwSingleTransferInfoBase>())
{
}

bool KhwSingleTransfer::operator==(const KhwSingleTransfer& other) const
{
    return getTransferId() == other.getTransferId();
}

bool KhwSingleTransfer::operator!=(const KhwSingleTransfer& other) const
{
    return !(*this == other);
}

std::ostream& operator<<(std::ostream& os, const KhwSingleTransfer& transfer)
{
    return os << transfer.getTransferId();
}
