#pragma once
// KuDataBuffer<T>: the array type of all raw data (pixels, transfers, token streams, records).
// A buffer is a view {offset, length} in elements on a reference-counted dataspace. Copies,
// assignments and ranges share the dataspace; data is copied only when written through a plain
// view while another plain view shares the dataspace (copy-on-write). A modifying range writes
// straight into the shared storage and is seen by every view of it.
//
// Every element access is bounds-checked and may detach, so per-element loops (kernels, codecs)
// take the raw pointers once: getConstPtr() for reading, getPtr() for writing (detaches at most
// once), each valid for getLength() elements, and the write pointer for getAvailableLength().
// A detach moves the view to new storage: on one buffer take getPtr() before getConstPtr().
// Pointers stay valid until the view is changed (assignment, setLength, setAllocator, ...).
//
// Elements are stored in the machine's byte order (little-endian) and must be trivially
// copyable: the buffer copies and compares them bytewise. 32-bit words are uint32_t, never
// unsigned long (8 bytes here).
//
// Reference counts are not atomic: all views of one dataspace belong to one thread at a time.
// Empty buffers of the general heap share one static empty dataspace that counts no references,
// so they may live on any thread and cost no allocation.

#include "foundation/memory/kubaseallocator.h"
#include "foundation/memory/kubaserefcountingdataspace.h"
#include "foundation/core/kxbase.h"

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <type_traits>

// "KuDataBuffer::" + operation + ": " + text
class KxDataBufferError : public KxBase
{
public:
    KxDataBufferError(const std::string& operation, const std::string& text);
};

namespace KuDataBufferDetail {
// Storage of a dataspace: from the allocator, or the general heap when it is null. A failed
// allocation throws std::bad_alloc instead of leaving a buffer without storage.
void* allocateStorage(KuBaseAllocator* allocator, uint64_t bytes);
void freeStorage(KuBaseAllocator* allocator, void* data, uint32_t bytes);
[[noreturn]] void throwError(const char* operation, const char* text);
inline constexpr char kOutOfBounds[] = "out of data buffer bounds.";
} // namespace KuDataBufferDetail

// A dataspace whose storage is an array of n elements T (n x sizeof(T) bytes, at most 2^32 - 1).
template <typename T>
class KuRefCountingDataArray : public KuBaseRefCountingDataspace
{
public:
    // New elements are not initialised.
    KuRefCountingDataArray(uint32_t n, uint32_t mode, KuBaseAllocator* allocator)
        : KuBaseRefCountingDataspace(nullptr, 0, false, mode, allocator)
    {
        if (n)
            setStorage(KuDataBufferDetail::allocateStorage(allocator, uint64_t(n) * sizeof(T)),
                       uint32_t(n * sizeof(T)), true);
    }
    KuRefCountingDataArray(uint32_t n, const T& fill, uint32_t mode, KuBaseAllocator* allocator)
        : KuRefCountingDataArray(n, mode, allocator)
    {
        T* p = elements();
        for (uint32_t i = 0; i < n; ++i)
            p[i] = fill;
    }

    void copyIn(uint32_t index, const T* source, uint32_t count)
    {
        if (count)
            std::memmove(elements() + index, source, size_t(count) * sizeof(T));
    }

private:
    ~KuRefCountingDataArray() override
    {
        if (ownsData())
            KuDataBufferDetail::freeStorage(getAllocator(), getData(), getSize());
    }
    T* elements() const { return static_cast<T*>(getData()); }
};

// The untyped part of a view.
class KuBaseDataBuffer
{
public:
    virtual ~KuBaseDataBuffer() { m_dataspace->release(m_mode); }
    virtual uint32_t getElementSize() const = 0;

    uint32_t getOffset() const { return m_offset; }
    uint32_t getLength() const { return m_length; }
    bool isModifyingRange() const { return m_mode == KuBaseRefCountingDataspace::REF_MODIFYING; }
    // Views of the dataspace in either mode.
    uint32_t getDataspaceRefCount() const { return m_dataspace->getTotalRefCount(); }
    bool sharesDataspace(const KuBaseDataBuffer& other) const
    {
        return m_dataspace == other.m_dataspace;
    }
    // Where the storage came from; null for the general heap.
    KuBaseAllocator* getAllocator() const { return m_dataspace->getAllocator(); }

protected:
    // Takes over one reference of the dataspace in the given mode.
    KuBaseDataBuffer(KuBaseRefCountingDataspace* dataspace, uint32_t offset, uint32_t length,
                     uint32_t mode)
        : m_dataspace(dataspace), m_offset(offset), m_length(length), m_mode(mode)
    {
    }
    KuBaseDataBuffer(const KuBaseDataBuffer& other)
        : m_dataspace(other.m_dataspace), m_offset(other.m_offset), m_length(other.m_length),
          m_mode(other.m_mode)
    {
        m_dataspace->addRef(m_mode);
    }
    KuBaseDataBuffer& operator=(const KuBaseDataBuffer&) = delete;

    // Drops the current reference and takes over one of the new dataspace.
    void rebind(KuBaseRefCountingDataspace* dataspace, uint32_t offset, uint32_t length,
                uint32_t mode)
    {
        m_dataspace->release(m_mode);
        m_dataspace = dataspace;
        m_offset = offset;
        m_length = length;
        m_mode = mode;
    }
    void changeMode(uint32_t mode)
    {
        if (mode != m_mode) {
            m_dataspace->changeRefMode(m_mode, mode);
            m_mode = mode;
        }
    }
    uint32_t getMode() const { return m_mode; }
    KuBaseRefCountingDataspace* getDataspace() const { return m_dataspace; }
    void setViewLength(uint32_t length) { m_length = length; }
    void moveViewOffset(uint32_t delta) { m_offset += delta; }

private:
    KuBaseRefCountingDataspace* m_dataspace; // never null
    uint32_t m_offset;                       // in elements from the start of the storage
    uint32_t m_length;                       // in elements
    uint32_t m_mode;
};

template <typename T>
class KuDataBuffer;

template <typename D, typename S>
KuDataBuffer<D> reinterpret_kudatabuffer(const KuDataBuffer<S>& source);

template <typename T>
class KuDataBuffer : public KuBaseDataBuffer
{
    static_assert(std::is_trivially_copyable_v<T>, "KuDataBuffer copies its elements bytewise");
    static_assert(!std::is_same_v<T, unsigned long> && !std::is_same_v<T, long>,
                  "32-bit words are uint32_t/int32_t: long has 8 bytes here");

    using Array = KuRefCountingDataArray<T>;
    static constexpr uint32_t kPlain = KuBaseRefCountingDataspace::REF_PLAIN;
    static constexpr uint32_t kModifying = KuBaseRefCountingDataspace::REF_MODIFYING;

public:
    using value_type = T;
    // A length argument of getRange/getModifyingRange meaning "to the end of the buffer".
    static constexpr uint32_t kToEnd = 0xFFFFFFFFu;

    // Empty, on the shared empty dataspace of the general heap (no allocation).
    KuDataBuffer() : KuBaseDataBuffer(KuBaseRefCountingDataspace::sharedEmpty(), 0, 0, kPlain) {}
    // length elements from the allocator (null: general heap), not initialised.
    explicit KuDataBuffer(uint32_t length, KuBaseAllocator* allocator = nullptr)
        : KuBaseDataBuffer(newStorage(length, allocator), 0, length, kPlain)
    {
    }
    KuDataBuffer(uint32_t length, const T& fill, KuBaseAllocator* allocator = nullptr)
        : KuBaseDataBuffer(length ? new Array(length, fill, kPlain, allocator) : newStorage(0, allocator), 0,
                           length, kPlain)
    {
    }
    // Copies length elements from source unless it is null.
    KuDataBuffer(uint32_t length, const T* source, KuBaseAllocator* allocator = nullptr)
        : KuDataBuffer(length, allocator)
    {
        if (source && length)
            std::memcpy(rawPtr(), source, size_t(length) * sizeof(T));
    }
    // A one-element buffer on the heap. Only for an argument of exactly type T, so that an
    // integer argument always means a length; for T = uint32_t the length wins, use
    // KuDataBuffer(1, &value) there.
    template <typename U>
        requires(std::same_as<U, T> && !std::same_as<T, uint32_t>)
    explicit KuDataBuffer(const U& element) : KuDataBuffer(1, element, nullptr)
    {
    }
    // Shares the dataspace in the other's mode (a copy of a modifying range is modifying).
    KuDataBuffer(const KuDataBuffer& other) = default;

    uint32_t getElementSize() const override { return sizeof(T); }

    // Checked access. The const form never copies; the non-const form detaches a plain view that
    // shares its dataspace with other plain views.
    const T& operator[](uint32_t i) const
    {
        if (i >= getLength())
            KuDataBufferDetail::throwError("operator[]", KuDataBufferDetail::kOutOfBounds);
        return rawPtr()[i];
    }
    T& operator[](uint32_t i)
    {
        if (i >= getLength())
            KuDataBufferDetail::throwError("operator[]", KuDataBufferDetail::kOutOfBounds);
        detach();
        return rawPtr()[i];
    }

    // Element 0 for reading, null when empty. Never copies.
    const T* getConstPtr() const { return getLength() ? rawPtr() : nullptr; }
    // Element 0 for writing, null when empty; detaches first (at most one copy), after which the
    // pointer stays valid for getAvailableLength() elements until the view is changed.
    T* getPtr() { return getLength() ? &(*this)[0] : nullptr; }
    // Capacity of the dataspace from the offset on, in elements.
    uint32_t getAvailableLength() const
    {
        const uint32_t capacity = getDataspace()->getSize() / uint32_t(sizeof(T));
        return capacity > getOffset() ? capacity - getOffset() : 0;
    }

    // true when the lengths or any element differ (bytewise).
    bool operator!=(const KuDataBuffer& other) const
    {
        if (getLength() != other.getLength())
            return true;
        return getLength() &&
               std::memcmp(rawPtr(), other.rawPtr(), size_t(getLength()) * sizeof(T)) != 0;
    }

    // Resizes into new plain storage of the same allocator, keeping min(n, length) elements; new
    // elements are uninitialised. A modifying range may only be cleared (n 0), which detaches it.
    void setLength(uint32_t n) { resize(n, nullptr); }
    // The same, new elements set to fill.
    void setLength(uint32_t n, const T& fill) { resize(n, &fill); }
    void clear() { setLength(0); }

    // Changes only the length, within the dataspace's capacity (no copy, no detach, mode kept);
    // returns the available length.
    uint32_t setActualLength(uint32_t n)
    {
        const uint32_t available = getAvailableLength();
        if (n > available)
            KuDataBufferDetail::throwError("setActualLength", KuDataBufferDetail::kOutOfBounds);
        setViewLength(n);
        return available;
    }

    // Moves the data into storage of the allocator, unless the buffer already owns storage of it
    // alone at offset 0 (then only a modifying view becomes plain).
    void setAllocator(KuBaseAllocator* allocator)
    {
        if (getDataspace()->getTotalRefCount() < 2 && getOffset() == 0 &&
            getDataspace()->getAllocator() == allocator) {
            changeMode(kPlain);
            return;
        }
        copyIntoNewStorage(allocator);
    }

    // Gives the buffer storage of its own; the buffer becomes plain.
    void makeUnique()
    {
        if (getDataspace()->getTotalRefCount() < 2 && getOffset() == 0) {
            changeMode(kPlain);
            return;
        }
        copyIntoNewStorage(getDataspace()->getAllocator());
    }

    // Detaches first, then checks the range: a failed call may have detached the buffer.
    void setRange(uint32_t offset, const T* source, uint32_t count)
    {
        detach();
        const uint32_t end = offset + count;
        if (end < offset)
            KuDataBufferDetail::throwError("setRange", "overflow");
        if (end > getLength())
            KuDataBufferDetail::throwError("setRange", KuDataBufferDetail::kOutOfBounds);
        if (count)
            std::memmove(rawPtr() + offset, source, size_t(count) * sizeof(T));
    }
    void setRange(uint32_t offset, const KuDataBuffer& source)
    {
        setRange(offset, source.getLength() ? source.rawPtr() : nullptr, source.getLength());
    }

    // Copies all of the source's elements to offset .. offset+length-1, as setRange does; a range
    // beyond this buffer throws KxDataBufferError "copyFrom" with "overflow" or "out of data
    // buffer bounds." and leaves the buffer as it was.
    void copyFrom(uint32_t offset, const KuDataBuffer& source)
    {
        const KuDataBuffer keep(source); // source may share this buffer's storage
        const uint32_t count = keep.getLength();
        const uint32_t end = offset + count;
        if (end < offset)
            KuDataBufferDetail::throwError("copyFrom", "overflow");
        if (end > getLength())
            KuDataBufferDetail::throwError("copyFrom", KuDataBufferDetail::kOutOfBounds);
        detach();
        if (count)
            std::memmove(rawPtr() + offset, keep.rawPtr(), size_t(count) * sizeof(T));
    }

    // Grows by the other's length and copies it to the end (new storage, see setLength).
    void append(const KuDataBuffer& other)
    {
        const KuDataBuffer source(other); // other may be this buffer or share its storage
        const uint32_t oldLength = getLength();
        if (oldLength + source.getLength() < oldLength)
            KuDataBufferDetail::throwError("append", "overflow");
        setLength(oldLength + source.getLength());
        setRange(oldLength, source);
    }

    // A plain view of elements offset .. offset+length-1 on the same storage; kToEnd as length
    // means up to the end.
    KuDataBuffer getRange(uint32_t offset, uint32_t length) const
    {
        length = checkedRangeLength("getRange", offset, length);
        KuDataBuffer range(*this);
        range.changeMode(kPlain);
        range.moveViewOffset(offset);
        range.setViewLength(length);
        return range;
    }
    // A modifying view: writes through it reach this buffer's storage. A plain buffer that shares
    // its storage with other plain views is detached first, so the range cannot reach their data.
    KuDataBuffer getModifyingRange(uint32_t offset, uint32_t length)
    {
        length = checkedRangeLength("getModifyingRange", offset, length);
        detach();
        KuDataBuffer range(*this);
        range.changeMode(kModifying);
        range.moveViewOffset(offset);
        range.setViewLength(length);
        return range;
    }
    KuDataBuffer makeModifying()
    {
        detach();
        KuDataBuffer range(*this);
        range.changeMode(kModifying);
        return range;
    }
    // A plain copy of the view; no detach.
    KuDataBuffer getPlainView() const
    {
        KuDataBuffer view(*this);
        view.changeMode(kPlain);
        return view;
    }

    // A plain target shares the other's dataspace, taking its mode, offset and length. A modifying
    // target keeps its storage and receives a copy of the other's elements (lengths must match),
    // unless the other is empty: then it becomes an empty plain buffer.
    KuDataBuffer& operator=(const KuDataBuffer& other)
    {
        if (this == &other)
            return *this;
        if (!isModifyingRange()) {
            other.getDataspace()->addRef(other.getMode());
            rebind(other.getDataspace(), other.getOffset(), other.getLength(), other.getMode());
        } else if (other.getLength()) {
            if (other.getLength() != getLength())
                KuDataBufferDetail::throwError("operator=", "length mismatch.");
            std::memmove(rawPtr(), other.rawPtr(), size_t(getLength()) * sizeof(T));
        } else {
            rebind(newStorage(0, other.getAllocator()), 0, 0, kPlain);
        }
        return *this;
    }

private:
    template <typename D, typename S>
    friend KuDataBuffer<D> reinterpret_kudatabuffer(const KuDataBuffer<S>& source);
    template <typename>
    friend class KuDataBuffer;

    // Takes over one reference in the given mode.
    KuDataBuffer(KuBaseRefCountingDataspace* dataspace, uint32_t offset, uint32_t length,
                 uint32_t mode)
        : KuBaseDataBuffer(dataspace, offset, length, mode)
    {
    }

    // New plain storage of n elements (one reference); empty storage of the general heap is the
    // shared empty dataspace. Empty storage of an allocator is a dataspace of its own, so that the
    // buffer keeps its allocator.
    static KuBaseRefCountingDataspace* newStorage(uint32_t n, KuBaseAllocator* allocator)
    {
        if (n == 0 && !allocator)
            return KuBaseRefCountingDataspace::sharedEmpty();
        return new Array(n, kPlain, allocator);
    }

    // The storage may hold another element type after a reinterpretation; offsets in bytes are
    // then multiples of sizeof(T).
    T* rawPtr() const
    {
        void* data = getDataspace()->getData();
        return data ? static_cast<T*>(data) + getOffset() : nullptr;
    }

    // Copy-on-write: a plain view writes in place unless another plain view shares the storage.
    // Modifying views do not count: they see the write.
    void detach()
    {
        if (getMode() == kPlain && getDataspace()->getRefCount(kPlain) > 1)
            makeUnique();
    }

    void copyIntoNewStorage(KuBaseAllocator* allocator)
    {
        if (getLength() == 0 && !allocator) {
            rebind(KuBaseRefCountingDataspace::sharedEmpty(), 0, 0, kPlain);
            return;
        }
        Array* copy = new Array(getLength(), kPlain, allocator);
        copy->copyIn(0, rawPtr(), getLength());
        rebind(copy, 0, getLength(), kPlain);
    }

    void resize(uint32_t n, const T* fill)
    {
        if (isModifyingRange() && n != 0)
            KuDataBufferDetail::throwError("setLength()", "cannot be done with modifying ranges.");
        if (n == getLength())
            return;
        if (n == 0 && !getAllocator()) {
            rebind(KuBaseRefCountingDataspace::sharedEmpty(), 0, 0, kPlain);
            return;
        }
        Array* resized = fill ? new Array(n, *fill, kPlain, getAllocator())
                              : new Array(n, kPlain, getAllocator());
        resized->copyIn(0, rawPtr(), n < getLength() ? n : getLength());
        rebind(resized, 0, n, kPlain);
    }

    uint32_t checkedRangeLength(const char* operation, uint32_t offset, uint32_t length) const
    {
        if (offset > getLength())
            KuDataBufferDetail::throwError(operation, KuDataBufferDetail::kOutOfBounds);
        if (length == kToEnd)
            length = getLength() - offset;
        const uint32_t end = offset + length;
        if (end < offset)
            KuDataBufferDetail::throwError(operation, "overflow");
        if (end > getLength())
            KuDataBufferDetail::throwError(operation, KuDataBufferDetail::kOutOfBounds);
        return length;
    }
};

// A view of element type D on the source's storage, in the source's mode; offset and length are
// converted through bytes. No data is copied.
template <typename D, typename S>
KuDataBuffer<D> reinterpret_kudatabuffer(const KuDataBuffer<S>& source)
{
    const uint64_t offsetBytes = uint64_t(source.getOffset()) * sizeof(S);
    const uint64_t lengthBytes = uint64_t(source.getLength()) * sizeof(S);
    if (sizeof(D) > 1 && (offsetBytes % sizeof(D) != 0 || lengthBytes % sizeof(D) != 0))
        KuDataBufferDetail::throwError("reinterpret_kudatabuffer",
                                       "alignment or length does not match new type.");
    source.getDataspace()->addRef(source.getMode());
    return KuDataBuffer<D>(source.getDataspace(), uint32_t(offsetBytes / sizeof(D)),
                           uint32_t(lengthBytes / sizeof(D)), source.getMode());
}

// A new buffer with a's elements followed by b's, its storage from a's allocator.
template <typename T>
KuDataBuffer<T> operator+(const KuDataBuffer<T>& a, const KuDataBuffer<T>& b)
{
    if (a.getLength() + b.getLength() < a.getLength())
        KuDataBufferDetail::throwError("operator+", "overflow");
    KuDataBuffer<T> sum(a.getLength() + b.getLength(), a.getAllocator());
    sum.setRange(0, a);
    sum.setRange(a.getLength(), b);
    return sum;
}

// Text form of byte buffers: "(0a ff)". Output leaves the stream in decimal with fill '0'.
// Input skips leading blanks, reads pairs of hex digits with "|" and " " between them up to ")",
// and assigns the bytes to the target; anything else sets the fail state and leaves the target
// unchanged. A stream already failed is left alone.
std::ostream& operator<<(std::ostream& os, const KuDataBuffer<unsigned char>& buffer);
std::istream& operator>>(std::istream& is, KuDataBuffer<unsigned char>& buffer);

std::string kuDataBufferToString(const KuDataBuffer<unsigned char>& buffer);
// The string's bytes, without a terminating zero.
KuDataBuffer<unsigned char> kuStringToDataBuffer(const std::string& text);
