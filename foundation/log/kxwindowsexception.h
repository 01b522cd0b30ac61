#pragma once
// The description of a processor fault (what Windows reports as a structured exception) and the
// exception that carries it. On this platform a fault is never thrown: the fatal-signal handler of
// KuDebugHelpers writes the same text into the crash report and ends the process.

#include "foundation/core/kxbase.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A fault as the handler sees it. Codes and flags keep the Windows values.
struct KuFaultRecord
{
    enum eCode : uint32_t {
        GUARD_PAGE = 0x80000001,
        DATATYPE_MISALIGNMENT = 0x80000002,
        BREAKPOINT = 0x80000003,
        SINGLE_STEP = 0x80000004,
        ACCESS_VIOLATION = 0xC0000005,
        IN_PAGE_ERROR = 0xC0000006,
        ILLEGAL_INSTRUCTION = 0xC000001D,
        NONCONTINUABLE_EXCEPTION = 0xC0000025,
        INVALID_DISPOSITION = 0xC0000026,
        ARRAY_BOUNDS_EXCEEDED = 0xC000008C,
        FLT_DENORMAL_OPERAND = 0xC000008D,
        FLT_DIVIDE_BY_ZERO = 0xC000008E,
        FLT_INEXACT_RESULT = 0xC000008F,
        FLT_INVALID_OPERATION = 0xC0000090,
        FLT_OVERFLOW = 0xC0000091,
        FLT_STACK_CHECK = 0xC0000092,
        FLT_UNDERFLOW = 0xC0000093,
        INT_DIVIDE_BY_ZERO = 0xC0000094,
        INT_OVERFLOW = 0xC0000095,
        PRIV_INSTRUCTION = 0xC0000096,
        STACK_OVERFLOW = 0xC00000FD,
    };
    static constexpr uint32_t NONCONTINUABLE = 1;   // flag

    uint32_t code = 0;
    uint32_t flags = 0;
    uintptr_t address = 0;          // where the fault was raised
    uintptr_t parameters[2] = {};   // access faults: {0 read, 1 write, 8 execute; the data address}
    uintptr_t ip = 0;               // instruction and stack pointer of the faulting thread
    uintptr_t sp = 0;
};

class KxWindowsException : public KxBase
{
public:
    // Also hands ip and sp to the stack walker and flushes the log.
    explicit KxWindowsException(const KuFaultRecord& record);

    // The message for a fault: "Continuable"/"Noncontinuable", " Windows Exception raised at 0x",
    // the address in 2*sizeof(void*) upper-case hex digits, ". ", then the sentence for the code.
    static std::string describe(const KuFaultRecord& record);
    // The same text into a caller's buffer, without allocating or locking, so that a signal handler
    // may call it. Cut to capacity-1 characters and NUL-terminated; returns the length written.
    static size_t describe(const KuFaultRecord& record, char* buffer, size_t capacity) noexcept;
};
