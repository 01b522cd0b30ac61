/*
 * Checks that KxWindowsException::describe turns a fault record into one message: a heading with
 * the continuability and the fault address, then ". " and a sentence chosen by the fault code.
 * faultOf builds the records and sentenceOf cuts off the heading, so most tests compare only the
 * sentence. Further tests cover the fixed-buffer form of describe, which cuts the same text to the
 * buffer, and check that a thrown KxWindowsException caught as KxBase gives the same text from
 * what().
 */
#include "foundation/log/kxwindowsexception.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Sets only code, flags and address. With the default flags of 0 the heading reads "Continuable";
// tests that need more fields, such as the access-violation parameters, set them on the result.
KuFaultRecord faultOf(uint32_t code, uintptr_t address = 0x401000, uint32_t flags = 0)
{
    KuFaultRecord r;
    r.code = code;
    r.flags = flags;
    r.address = address;
    return r;
}

std::string sentenceOf(const std::string& message)
{
    // The heading is everything before the first ". ". Its hex address holds no ". ", so the
    // sentence starts just after it. Without a heading the result is empty, so the comparison
    // fails.
    const size_t pos = message.find(". ");
    return pos == std::string::npos ? std::string() : message.substr(pos + 2);
}

} // namespace

TEST(KxWindowsException, StartsWithContinuabilityAndTheFullWidthAddress)
{
    // The address is padded to two hex digits per pointer byte. 0x4A1BC0 has 6 digits, so this is
    // 10 zeros with 8-byte pointers and 2 with 4-byte pointers.
    const std::string zeros(2 * sizeof(void*) - 6, '0');
    EXPECT_EQ(KxWindowsException::describe(faultOf(KuFaultRecord::BREAKPOINT, 0x4A1BC0, 0)),
              "Continuable Windows Exception raised at 0x" + zeros + "4A1BC0. A breakpoint was encountered.");
    EXPECT_EQ(KxWindowsException::describe(faultOf(KuFaultRecord::BREAKPOINT, 0x4A1BC0,
                                                   KuFaultRecord::NONCONTINUABLE)),
              "Noncontinuable Windows Exception raised at 0x" + zeros + "4A1BC0. A breakpoint was encountered.");
    // An all-ones address fills the whole width with uppercase digits, e.g. 16 'F' with 8-byte
    // pointers, and leaves no room for padding.
    const std::string high = KxWindowsException::describe(faultOf(KuFaultRecord::BREAKPOINT, ~uintptr_t(0)));
    EXPECT_NE(high.find("raised at 0x" + std::string(2 * sizeof(void*), 'F') + ". "), std::string::npos) << high;
}

TEST(KxWindowsException, AccessViolationNamesTheKindOfAccessAndTheAddress)
{
    struct Case
    {
        // kind goes into parameters[0] and address into parameters[1]. Kind 0 reads as a read,
        // while both 1 and 8 read as a write. Unlike the heading, this address is not padded:
        // 0x1C, 0x0.
        uintptr_t kind, address;
        const char* sentence;
    } cases[] = {
        {0, 0x1C, "The thread tried to read from virtual address 0x1C for which it does not have the appropriate access."},
        {1, 0x1C, "The thread tried to write to virtual address 0x1C for which it does not have the appropriate access."},
        {8, 0xDEADBEEF, "The thread tried to write to virtual address 0xDEADBEEF for which it does not have the appropriate access."},
        {0, 0, "The thread tried to read from virtual address 0x0 for which it does not have the appropriate access."},
    };
    for (const auto& c : cases) {
        KuFaultRecord r = faultOf(KuFaultRecord::ACCESS_VIOLATION);
        r.parameters[0] = c.kind;
        r.parameters[1] = c.address;
        EXPECT_EQ(sentenceOf(KxWindowsException::describe(r)), c.sentence);
    }
}

// GUARD_PAGE and the made-up code 0x12345678 both get the same fallback sentence, so any code
// without a sentence of its own reads that way.
TEST(KxWindowsException, EveryCodeHasItsSentence)
{
    struct Case
    {
        uint32_t code;
        const char* sentence;
    } cases[] = {
        {KuFaultRecord::DATATYPE_MISALIGNMENT, "The thread tried to read or write data that is misaligned on hardware that does not provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on."},
        {KuFaultRecord::BREAKPOINT, "A breakpoint was encountered."},
        {KuFaultRecord::SINGLE_STEP, "A trace trap or other single-instruction mechanism signaled that one instruction has been executed."},
        {KuFaultRecord::IN_PAGE_ERROR, "The thread tried to access a page that was not present, and the system was unable to load the page. For example, this exception might occur if a network connection is lost while running a program over the network."},
        {KuFaultRecord::ILLEGAL_INSTRUCTION, "The thread tried to execute an invalid instruction."},
        {KuFaultRecord::NONCONTINUABLE_EXCEPTION, "The thread tried to continue execution after a noncontinuable exception occurred."},
        {KuFaultRecord::INVALID_DISPOSITION, "An exception handler returned an invalid disposition to the exception dispatcher. Programmers using a high-level language such as C should never encounter this exception."},
        {KuFaultRecord::ARRAY_BOUNDS_EXCEEDED, "The thread tried to access an array element that is out of bounds and the underlying hardware supports bounds checking."},
        {KuFaultRecord::FLT_DENORMAL_OPERAND, "One of the operands in a floating-point operation is denormal. A denormal value is one that is too small to represent as a standard floating-point value."},
        {KuFaultRecord::FLT_DIVIDE_BY_ZERO, "The thread tried to divide a floating-point value by a floating-point divisor of zero."},
        {KuFaultRecord::FLT_INEXACT_RESULT, "The result of a floating-point operation cannot be represented exactly as a decimal fraction."},
        {KuFaultRecord::FLT_INVALID_OPERATION, "This exception represents any floating-point exception not included in this list."},
        {KuFaultRecord::FLT_OVERFLOW, "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
        {KuFaultRecord::FLT_STACK_CHECK, "The stack overflowed or underflowed as the result of a floating-point operation."},
        {KuFaultRecord::FLT_UNDERFLOW, "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
        {KuFaultRecord::INT_DIVIDE_BY_ZERO, "The thread tried to divide an integer value by an integer divisor of zero."},
        {KuFaultRecord::INT_OVERFLOW, "The result of an integer operation caused a carry out of the most significant bit of the result."},
        {KuFaultRecord::PRIV_INSTRUCTION, "The thread tried to execute an instruction whose operation is not allowed in the current machine mode."},
        {KuFaultRecord::STACK_OVERFLOW, "The thread used up its stack."},
        {KuFaultRecord::GUARD_PAGE, "A unknown exception traped."},
        {0x12345678, "A unknown exception traped."},
    };
    // On a failure the code is printed in hex, to show which case went wrong.
    for (const auto& c : cases)
        EXPECT_EQ(sentenceOf(KxWindowsException::describe(faultOf(c.code))), c.sentence) << std::hex << c.code;
}

TEST(KxWindowsException, FixedBufferFormIsTheSameTextCutToTheBuffer)
{
    KuFaultRecord r = faultOf(KuFaultRecord::ACCESS_VIOLATION, 0x1234);
    r.parameters[1] = 0x1C;
    const std::string full = KxWindowsException::describe(r);
    char buffer[600];
    // With room to spare, the result is the length of the text without its terminator.
    EXPECT_EQ(KxWindowsException::describe(r, buffer, sizeof buffer), full.size());
    EXPECT_EQ(std::string(buffer), full);
    // The 'x' fill shows whether a terminator is written: std::string(small) below only stops at a
    // zero byte.
    char small[12];
    std::memset(small, 'x', sizeof small);
    // Twelve bytes hold 11 characters plus the terminator, so the result counts the characters
    // written, not the full length.
    EXPECT_EQ(KxWindowsException::describe(r, small, sizeof small), 11u);
    EXPECT_EQ(std::string(small), full.substr(0, 11));
}

TEST(KxWindowsException, CarriesTheDescriptionOfItsRecord)
{
    // ip and sp do not appear in the expected text; only the address does. 0x5000 has 4 digits, so
    // the padding is the width minus 4.
    KuFaultRecord r = faultOf(KuFaultRecord::INT_DIVIDE_BY_ZERO, 0x5000, KuFaultRecord::NONCONTINUABLE);
    r.ip = 0x5000;
    r.sp = 0x7FF0;
    try {
        throw KxWindowsException(r);
    } catch (const KxBase& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Noncontinuable Windows Exception raised at 0x" + std::string(2 * sizeof(void*) - 4, '0')
                      + "5000. The thread tried to divide an integer value by an integer divisor of zero.");
    }
}
