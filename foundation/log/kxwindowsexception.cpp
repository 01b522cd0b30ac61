/*
 * Builds the text that describes a processor fault by appending pieces through a bounded writer
 * that never allocates. The buffer form of describe does the work; the string form wraps it with a
 * stack buffer, and the exception constructor passes that string to its base, then hands the
 * faulting thread's registers to the stack walker and flushes the log. Codes map to fixed
 * sentences through one switch, while access faults build their sentence from the record's two
 * parameters.
 */
#include "foundation/log/kxwindowsexception.h"

#include "foundation/log/kulog.h"

namespace {

// Appends to a fixed buffer and silently stops at its end; usable in a signal handler.
class tFixedText
{
public:
    // Capacity counts the terminating NUL, so at most capacity-1 characters are ever stored.
    tFixedText(char* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}
    // Copies until the end of s or until only the byte for the NUL is left; the remainder of s is
    // dropped, so with capacity 10 at most 9 characters land.
    void add(const char* s)
    {
        while (*s && m_length + 1 < m_capacity)
            m_buffer[m_length++] = *s++;
    }
    // Upper-case hexadecimal, at least minDigits digits.
    void addHex(uint64_t v, int minDigits)
    {
        // Digits are collected least significant first, then copied out in reverse; 16 digits
        // cover 64 bits, so the n < 16 checks keep every write inside the 17-byte array.
        char digits[17];
        int n = 0;
        // A do-while emits at least one digit, so a value of 0 becomes "0".
        do {
            digits[n++] = "0123456789ABCDEF"[v & 15];
            v >>= 4;
        } while (v != 0 && n < 16);
        // Example: v = 0x1F with minDigits 16 collects "F1" then fourteen '0's, and the reversed
        // output is "000000000000001F"; a minDigits above 16 is capped at 16.
        while (n < minDigits && n < 16)
            digits[n++] = '0';
        // Stops like add when only the NUL byte is left, which drops the low-order digits of a
        // value that does not fit.
        while (n > 0 && m_length + 1 < m_capacity)
            m_buffer[m_length++] = digits[--n];
    }
    size_t finish()
    {
        // With capacity 0 nothing is written and 0 is returned; otherwise m_length is at most
        // capacity-1, so the NUL stays in range.
        if (m_capacity > 0)
            m_buffer[m_length] = '\0';
        return m_length;
    }

private:
    char* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
};

// Every code without a case, GUARD_PAGE among them, gets the default text; describe handles
// ACCESS_VIOLATION itself and never passes it here.
const char* sentence(uint32_t code)
{
    switch (code) {
    case KuFaultRecord::DATATYPE_MISALIGNMENT:
        return "The thread tried to read or write data that is misaligned on hardware that does not "
               "provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries; "
               "32-bit values on 4-byte boundaries, and so on.";
    case KuFaultRecord::BREAKPOINT: return "A breakpoint was encountered.";
    case KuFaultRecord::SINGLE_STEP:
        return "A trace trap or other single-instruction mechanism signaled that one instruction has "
               "been executed.";
    case KuFaultRecord::IN_PAGE_ERROR:
        return "The thread tried to access a page that was not present, and the system was unable to "
               "load the page. For example, this exception might occur if a network connection is lost "
               "while running a program over the network.";
    case KuFaultRecord::ILLEGAL_INSTRUCTION: return "The thread tried to execute an invalid instruction.";
    case KuFaultRecord::NONCONTINUABLE_EXCEPTION:
        return "The thread tried to continue execution after a noncontinuable exception occurred.";
    case KuFaultRecord::INVALID_DISPOSITION:
        return "An exception handler returned an invalid disposition to the exception dispatcher. "
               "Programmers using a high-level language such as C should never encounter this exception.";
    case KuFaultRecord::ARRAY_BOUNDS_EXCEEDED:
        return "The thread tried to access an array element that is out of bounds and the underlying "
               "hardware supports bounds checking.";
    case KuFaultRecord::FLT_DENORMAL_OPERAND:
        return "One of the operands in a floating-point operation is denormal. A denormal value is one "
               "that is too small to represent as a standard floating-point value.";
    case KuFaultRecord::FLT_DIVIDE_BY_ZERO:
        return "The thread tried to divide a floating-point value by a floating-point divisor of zero.";
    case KuFaultRecord::FLT_INEXACT_RESULT:
        return "The result of a floating-point operation cannot be represented exactly as a decimal "
               "fraction.";
    case KuFaultRecord::FLT_INVALID_OPERATION:
        return "This exception represents any floating-point exception not included in this list.";
    case KuFaultRecord::FLT_OVERFLOW:
        return "The exponent of a floating-point operation is greater than the magnitude allowed by the "
               "corresponding type.";
    case KuFaultRecord::FLT_STACK_CHECK:
        return "The stack overflowed or underflowed as the result of a floating-point operation.";
    case KuFaultRecord::FLT_UNDERFLOW:
        return "The exponent of a floating-point operation is less than the magnitude allowed by the "
               "corresponding type.";
    case KuFaultRecord::INT_DIVIDE_BY_ZERO:
        return "The thread tried to divide an integer value by an integer divisor of zero.";
    case KuFaultRecord::INT_OVERFLOW:
        return "The result of an integer operation caused a carry out of the most significant bit of "
               "the result.";
    case KuFaultRecord::PRIV_INSTRUCTION:
        return "The thread tried to execute an instruction whose operation is not allowed in the "
               "current machine mode.";
    case KuFaultRecord::STACK_OVERFLOW: return "The thread used up its stack.";
    default: return "A unknown exception traped.";
    }
}

} // namespace

size_t KxWindowsException::describe(const KuFaultRecord& record, char* buffer, size_t capacity) noexcept
{
    tFixedText text(buffer, capacity);
    // Any nonzero flag bit, not only NONCONTINUABLE, selects "Noncontinuable".
    text.add(record.flags != 0 ? "Noncontinuable" : "Continuable");
    text.add(" Windows Exception raised at 0x");
    // Padded to pointer width: 16 digits on a 64-bit target.
    text.addHex(record.address, int(2 * sizeof(void*)));
    text.add(". ");
    if (record.code == KuFaultRecord::ACCESS_VIOLATION) {
        text.add("The thread tried to ");
        // A zero first parameter reads as a read; any other value reads as a write.
        text.add(record.parameters[0] != 0 ? "write to" : "read from");
        text.add(" virtual address 0x");
        // Minimal digits, so a null address prints as "0x0" and 0x10 as "0x10", the forms the
        // crash tests search for.
        text.addHex(record.parameters[1], 1);
        text.add(" for which it does not have the appropriate access.");
    } else {
        text.add(sentence(record.code));
    }
    // The returned length excludes the NUL.
    return text.finish();
}

std::string KxWindowsException::describe(const KuFaultRecord& record)
{
    // Any description longer than 511 characters is cut to fit this buffer.
    char buffer[512];
    const size_t n = describe(record, buffer, sizeof buffer);
    // Built from the returned length rather than by scanning for the NUL.
    return std::string(buffer, n);
}

// The base receives the finished message before the body captures the stack and flushes.
KxWindowsException::KxWindowsException(const KuFaultRecord& record) : KxBase(describe(record))
{
    kuGetStackWalker()->captureFromContext(record.ip, record.sp);
    // The log may not exist yet; flushing is skipped then.
    if (KuLog* log = KuLog::get())
        log->flush();
}
