#pragma once
// The record of one asynchronous device operation: the fixed 40-byte part that the USB driver fills
// in place, and the part the application keeps beside it (manager, descriptor, issuing thread,
// completion notification).

#include "foundation/core/kucallback.h"
#include "foundation/variants/kuvariant.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

class KhwIoManagerInterface;
class KhwSingleTransfer;
class KhwSingleTransferInfo;

// The per-transfer record shared with the USB driver, 40 bytes, little-endian, natural alignment:
//   0 u32 reserved   4 u32 transferId   8 u8 finished   9 u8 success   12 u32 errorCode
//  16 u8 cancelled  17 u8 errorReported  20 u32 bytesTransferred  24 i64 finishTime
//  32 u32 reserved  36 u32 tag (the driver's own number for the transfer)
// Bytes 10, 11, 18 and 19 are alignment gaps. The flags are bytes, not bool: the driver writes
// them, and any non-zero byte reads as true. No virtual function may ever be added here: the USB
// layer hands the address of this part to the driver as an output buffer.
struct KhwSingleTransferInfoBase
{
    uint32_t reserved0 = 0;
    // Unique identifier; 0 only for the empty transfer.
    uint32_t transferId = 0;
    // The operation has completed, successfully or not.
    uint8_t finished = 1;
    // No failure was recorded.
    uint8_t success = 1;
    uint8_t alignmentGap0[2] = {};
    // Generic error code of the I/O managers (0 when none).
    uint32_t errorCode = 0;
    // Cancelled: its failure is never raised.
    uint8_t cancelled = 0;
    // The failure was raised already or is to be ignored: it is never raised (again).
    uint8_t errorReported = 0;
    uint8_t alignmentGap1[2] = {};
    uint32_t bytesTransferred = 0;
    // Completion time, kuPerformanceCounter() nanoseconds.
    int64_t finishTime = 0;
    uint32_t reserved1 = 0;
    uint32_t tag = 0;
};

static_assert(std::is_standard_layout_v<KhwSingleTransferInfoBase>);
static_assert(!std::is_polymorphic_v<KhwSingleTransferInfoBase>);
static_assert(sizeof(KhwSingleTransferInfoBase) == 40);
static_assert(offsetof(KhwSingleTransferInfoBase, reserved0) == 0);
static_assert(offsetof(KhwSingleTransferInfoBase, transferId) == 4);
static_assert(offsetof(KhwSingleTransferInfoBase, finished) == 8);
static_assert(offsetof(KhwSingleTransferInfoBase, success) == 9);
static_assert(offsetof(KhwSingleTransferInfoBase, errorCode) == 12);
static_assert(offsetof(KhwSingleTransferInfoBase, cancelled) == 16);
static_assert(offsetof(KhwSingleTransferInfoBase, errorReported) == 17);
static_assert(offsetof(KhwSingleTransferInfoBase, bytesTransferred) == 20);
static_assert(offsetof(KhwSingleTransferInfoBase, finishTime) == 24);
static_assert(offsetof(KhwSingleTransferInfoBase, reserved1) == 32);
static_assert(offsetof(KhwSingleTransferInfoBase, tag) == 36);

struct KhwSingleTransferFinishedPayload
{
};

// Sent by a transfer's record when its manager has completed it; `sender` is that record.
struct KhwSingleTransferFinishedCallback
    : KuCallbackRecord<KhwSingleTransferInfo, KhwSingleTransferFinishedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

class KhwSingleTransferInfo : public KhwSingleTransferInfoBase,
                              public KuCallbackSource<KhwSingleTransferFinishedCallback>
{
public:
    // finished only for identifier 0; registers itself with the manager when there is one.
    explicit KhwSingleTransferInfo(uint32_t transferId = 0, KhwIoManagerInterface* manager = nullptr,
                                   KhwSingleTransfer* descriptor = nullptr, uint32_t tag = 0);
    // The copy an exception carries: the state, the reason and the issuing thread; no manager, no
    // descriptor, no sinks, zero reserved words and tag, a fresh system error and empty user data.
    KhwSingleTransferInfo(const KhwSingleTransferInfo& other);
    KhwSingleTransferInfo& operator=(const KhwSingleTransferInfo&) = delete;
    // Tells the manager, which keeps a copy of a failure that nobody reported.
    ~KhwSingleTransferInfo() override;

    // The next identifier of the process-wide counter: never 0, 1 after 4294967295.
    static uint32_t nextTransferId();
    // Sets the counter, so that the next identifier is value + 1 (or 1 after 4294967295).
    static void setTransferIdCounter(uint32_t value);

    // The manager that executes the transfer; null without one and once the manager forgot it.
    KhwIoManagerInterface* manager;
    // The manager's per-transfer descriptor while the operation is in flight, else null.
    KhwSingleTransfer* descriptor;
    // Kernel id of the thread that created the transfer.
    uint32_t issuingThreadId;
    // Operating-system or socket error detail stored by a manager.
    std::error_code systemError;
    // A failure: why, in words for the user, where the device said so (a camera memory that could
    // not keep a write: the disk, the folder, the lock); empty otherwise. A failure of another kind
    // has its own record, without these words.
    std::string reason;
    // A free slot for the issuer.
    KuVariant userData;

private:
    static std::atomic<uint32_t> s_transferIdCounter;
};
