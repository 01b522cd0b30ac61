#include "foundation/memory/kudatabuffer.h"
#include "foundation/core/kurecyclingallocator.h"
#include "platform/hexdigit.h"

#include <iomanip>
#include <istream>
#include <ostream>

KxDataBufferError::KxDataBufferError(const std::string& operation, const std::string& text)
    : KxBase("KuDataBuffer::" + operation + ": " + text)
{
}

namespace KuDataBufferDetail {

void* allocateStorage(KuBaseAllocator* allocator, uint64_t bytes)
{
    // The check comes before the uint32_t cast, which would otherwise cut the size silently.
    if (bytes > 0xFFFFFFFFu)
        throw std::bad_alloc(); // sizes are 32-bit throughout
    // Small buffers (commands, headers, records) come and go per operation: their blocks are
    // recycled.
    void* data = allocator                             ? allocator->allocate(uint32_t(bytes))
                 : bytes > 0 && bytes <= KuRecycling::kMaxBytes ? KuRecycling::allocate(size_t(bytes))
                                                                : std::malloc(size_t(bytes));
    if (!data)
        throw std::bad_alloc();
    return data;
}

void freeStorage(KuBaseAllocator* allocator, void* data, uint32_t bytes)
{
    // The same three-way test as allocateStorage: an allocator, then the recycling pool for
    // 1..kMaxBytes bytes, then free.
    if (allocator)
        allocator->deallocate(data, bytes);
    else if (bytes > 0 && bytes <= KuRecycling::kMaxBytes)
        KuRecycling::deallocate(data, bytes);
    else
        std::free(data);
}

void throwError(const char* operation, const char* text)
{
    throw KxDataBufferError(operation, text);
}

} // namespace KuDataBufferDetail

std::ostream& operator<<(std::ostream& os, const KuDataBuffer<unsigned char>& buffer)
{
    // std::setw is reset after each value, so it is set again for every byte. Together with fill
    // '0' it gives two digits per byte, e.g. 10 and 255 print as "(0a ff)".
    os << '(' << std::hex << std::setfill('0');
    const unsigned char* bytes = buffer.getConstPtr();
    for (uint32_t i = 0; i < buffer.getLength(); ++i) {
        if (i)
            os << ' ';
        os << std::setw(2) << unsigned(bytes[i]);
    }
    return os << ')' << std::dec;
}

std::istream& operator>>(std::istream& is, KuDataBuffer<unsigned char>& buffer)
{
    const std::istream::sentry sentry(is); // skips blanks; fails on a failed stream or at the end
    if (!sentry)
        return is;
    // After the sentry skips blanks, the next character must be the opening parenthesis.
    if (is.get() != '(') {
        is.setstate(std::ios::failbit);
        return is;
    }
    // Gathered in steps of 256 bytes; the result is a view of exactly the bytes read.
    KuDataBuffer<unsigned char> gathered;
    uint32_t count = 0;
    for (;;) {
        // Inside the parentheses no blanks are skipped except the ' ' separator, which the loop
        // itself passes over.
        const int c = is.get();
        if (c == ')')
            break;
        if (c == '|' || c == ' ')
            continue;
        const int high = platform::hexDigitValue(c);
        // The low digit is read only after a valid high digit. A digit left without a partner
        // before ')' fails the same way as a non-digit does.
        const int low = high < 0 ? -1 : platform::hexDigitValue(is.get());
        if (low < 0) {
            is.setstate(std::ios::failbit);
            return is;
        }
        // The buffer grows 256 bytes at a time, and setLength copies the bytes so far into the new
        // storage. For 300 bytes the length goes to 256 and then 512, and setActualLength then
        // trims it to 300.
        if (count == gathered.getLength())
            gathered.setLength(count + 256);
        gathered.getPtr()[count++] = static_cast<unsigned char>(high << 4 | low);
    }
    gathered.setActualLength(count);
    // The target is assigned only after the closing ')', so a failure anywhere above leaves it as
    // it was.
    buffer = gathered;
    return is;
}

std::string kuDataBufferToString(const KuDataBuffer<unsigned char>& buffer)
{
    // An empty buffer's pointer is null, so the string constructor below is not used for it.
    if (!buffer.getLength())
        return std::string();
    return std::string(reinterpret_cast<const char*>(buffer.getConstPtr()), buffer.getLength());
}

KuDataBuffer<unsigned char> kuStringToDataBuffer(const std::string& text)
{
    if (text.size() > 0xFFFFFFFFu)
        throw std::bad_alloc(); // lengths are 32-bit
    // The constructor copies the bytes, so the buffer does not depend on the string staying alive.
    return KuDataBuffer<unsigned char>(uint32_t(text.size()),
                                       reinterpret_cast<const unsigned char*>(text.data()));
}
