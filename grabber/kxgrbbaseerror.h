#pragma once
// The grabber's errors. All are KxIoError, so the application's device-error handling takes them;
// each carries the grab stall reason (the grab interface's numbering) that led to it. Only the
// constructors that take a reason append " (stall reason: <name>)" to the message.

#include "foundation/transfers/kxioerror.h"

#include <cstdint>
#include <string>

class KxGrbBaseError : public KxIoError
{
public:
    // Empty transfer record, stall reason 0, message unchanged.
    explicit KxGrbBaseError(const std::string& message);
    KxGrbBaseError(const std::string& message, uint32_t stallReason, const KhwSingleTransferInfo& info);
    KxGrbBaseError(const KxGrbBaseError& other) = default;
    ~KxGrbBaseError() override;

    uint32_t getStallReason() const { return m_stallReason; }

    // message + " (stall reason: " + name + ")".
    static std::string withReason(const std::string& message, uint32_t stallReason);

protected:
    // The reason without the suffix, for the classes whose reason is fixed.
    struct tNoSuffix
    {
    };
    KxGrbBaseError(tNoSuffix, const std::string& message, uint32_t stallReason, const KhwSingleTransferInfo& info);

private:
    uint32_t m_stallReason = 0;
};

// Restarting acquisition was refused: one buffer failed too often, or the camera reports a
// permanent stall.
class KxGrbMaxStartCounterError : public KxGrbBaseError
{
public:
    KxGrbMaxStartCounterError(const std::string& message, uint32_t stallReason);
    KxGrbMaxStartCounterError(const KxGrbMaxStartCounterError& other) = default;
    ~KxGrbMaxStartCounterError() override;
};

// Received data failed a check of the camera grabber (stall reason 8, message unchanged).
class KxGrbInvalidImage : public KxGrbBaseError
{
public:
    KxGrbInvalidImage(const std::string& message, const KhwSingleTransferInfo& info);
    KxGrbInvalidImage(const KxGrbInvalidImage& other) = default;
    ~KxGrbInvalidImage() override;
};

// No trigger arrived in time (stall reason 6, message unchanged).
class KxGrbTriggerTimeout : public KxGrbBaseError
{
public:
    KxGrbTriggerTimeout(const std::string& message, const KhwSingleTransferInfo& info);
    KxGrbTriggerTimeout(const KxGrbTriggerTimeout& other) = default;
    ~KxGrbTriggerTimeout() override;
};

// A stall in a soft-trigger mode: the trigger sent before the restart is lost.
class KxGrbTriggerStall : public KxGrbBaseError
{
public:
    KxGrbTriggerStall(const std::string& message, uint32_t stallReason, const KhwSingleTransferInfo& info);
    KxGrbTriggerStall(const KxGrbTriggerStall& other) = default;
    ~KxGrbTriggerStall() override;
};
