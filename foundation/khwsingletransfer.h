#pragma once
// KhwSingleTransfer: the shared handle to the record of one device operation. Copies share the
// record; it lives until its last handle is gone. The device layer derives its full transfer
// record (state, manager, completion notification) from KhwSingleTransferInfoBase.

#include <cstdint>
#include <iosfwd>
#include <memory>

struct KhwSingleTransferInfoBase
{
    explicit KhwSingleTransferInfoBase(uint32_t id = 0) : transferId(id) {}
    virtual ~KhwSingleTransferInfoBase();

    // Unique identifier; 0 only for the empty transfer.
    uint32_t transferId;
};

class KhwSingleTransfer
{
public:
    // The empty transfer (identifier 0).
    KhwSingleTransfer();
    // Shares the record; a null record gives the empty transfer.
    explicit KhwSingleTransfer(std::shared_ptr<KhwSingleTransferInfoBase> info);

    bool isEmpty() const { return m_info->transferId == 0; }
    uint32_t getTransferId() const { return m_info->transferId; }
    const std::shared_ptr<KhwSingleTransferInfoBase>& getInfo() const { return m_info; }

    // Transfers are equal when their records carry the same identifier.
    bool operator==(const KhwSingleTransfer& other) const;
    bool operator!=(const KhwSingleTransfer& other) const;

private:
    std::shared_ptr<KhwSingleTransferInfoBase> m_info; // never null
};

// The transfer identifier in decimal.
std::ostream& operator<<(std::ostream& os, const KhwSingleTransfer& transfer);
