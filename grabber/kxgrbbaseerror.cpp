/*
 * Builds the grabber's error messages and stall reasons: constructors given a reason pass the
 * message through withReason, while the tNoSuffix constructor keeps the message as is; each
 * subclass takes one of these two paths, and two of them fix the reason.
 */
#include "grabber/kxgrbbaseerror.h"

#include "hardware/khwgrabinterface.h"

// No transfer record and reason 0, so getStallReason returns 0 and no suffix is added.
KxGrbBaseError::KxGrbBaseError(const std::string& message) : KxIoError(message, KhwSingleTransferInfo()) {}

KxGrbBaseError::KxGrbBaseError(const std::string& message, uint32_t stallReason, const KhwSingleTransferInfo& info)
    : KxIoError(withReason(message, stallReason), info), m_stallReason(stallReason)
{
}

KxGrbBaseError::KxGrbBaseError(tNoSuffix, const std::string& message, uint32_t stallReason,
                               const KhwSingleTransferInfo& info)
    : KxIoError(message, info), m_stallReason(stallReason)
{
}

KxGrbBaseError::~KxGrbBaseError() = default;

std::string KxGrbBaseError::withReason(const std::string& message, uint32_t stallReason)
{
    // The name comes from the grab interface's own numbering, so the suffix follows whatever
    // stallReasonToString returns for that value.
    return message + " (stall reason: " + KhwGrabInterface::stallReasonToString(stallReason) + ")";
}

KxGrbMaxStartCounterError::KxGrbMaxStartCounterError(const std::string& message, uint32_t stallReason)
    : KxGrbBaseError(message, stallReason, KhwSingleTransferInfo())
{
}
KxGrbMaxStartCounterError::~KxGrbMaxStartCounterError() = default;

// Reason 8 is fixed and, through tNoSuffix, not appended to the message.
KxGrbInvalidImage::KxGrbInvalidImage(const std::string& message, const KhwSingleTransferInfo& info)
    : KxGrbBaseError(tNoSuffix{}, message, 8, info)
{
}
KxGrbInvalidImage::~KxGrbInvalidImage() = default;

KxGrbTriggerTimeout::KxGrbTriggerTimeout(const std::string& message, const KhwSingleTransferInfo& info)
    : KxGrbBaseError(tNoSuffix{}, message, 6, info)
{
}
KxGrbTriggerTimeout::~KxGrbTriggerTimeout() = default;

KxGrbTriggerStall::KxGrbTriggerStall(const std::string& message, uint32_t stallReason,
                                     const KhwSingleTransferInfo& info)
    : KxGrbBaseError(message, stallReason, info)
{
}
KxGrbTriggerStall::~KxGrbTriggerStall() = default;
