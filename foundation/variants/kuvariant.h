#pragma once
// KuVariant: one value of any holdable type behind an owned, type-erased holder, or nothing.
//
// A holder belongs to exactly one variant; copying a variant clones its holder. Holders come in two
// kinds: KuVariantValueHolderWithOps<T> can also compare and print its value (T needs ==, != and a
// stream output operator), KuVariantValueHolder<T> can only store, copy and hand out the value.
// The constructor from a value picks the holder with operations whenever the type offers them
// (KuVariantHasOps<T>); a type that must stay plain although it has the operators specialises
// KuVariantHasOps<T> as false (char* is one).

#include "foundation/core/kurecyclingallocator.h"
#include "foundation/variants/kuvarianttypes.h"
#include "foundation/core/kxbase.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

// The abstract owner of one value.
class KuVariantValueHolderInterface
{
public:
    // The optional comparing and printing part of a holder.
    class Ops
    {
    public:
        // The caller guarantees that `other` is non-empty and holds the same type.
        virtual bool operator==(const KuVariant& other) const = 0;
        virtual bool operator!=(const KuVariant& other) const = 0;
        virtual std::ostream& print(std::ostream& os) const = 0;
        virtual ~Ops() = default;

    protected:
        Ops() = default;
        Ops(const Ops&) = default;
        Ops& operator=(const Ops&) = default;
    };

    // Values are copied on every read of a property and with every transfer record: holders of
    // ordinarily aligned values are recycled.
    static void* operator new(std::size_t bytes) { return KuRecycling::allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) noexcept { KuRecycling::deallocate(block, bytes); }
    static void* operator new(std::size_t bytes, std::align_val_t alignment) { return ::operator new(bytes, alignment); }
    static void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept
    {
        ::operator delete(block, alignment);
    }

    // A new holder of the same kind with a copy of the value.
    virtual std::unique_ptr<KuVariantValueHolderInterface> clone() const = 0;
    virtual KuVariantTypes::TypeId getTypeId() const = 0;
    // Size of the value's object in bytes (for std::string the string object, not its text).
    virtual uint32_t getSize() const = 0;
    // The variant family of the holder: always the TypeId of KuVariant.
    virtual KuVariantTypes::TypeId getTypeDomain() const;
    // Address of the held value; stable for the holder's whole life.
    virtual void* getValuePtr() = 0;
    virtual ~KuVariantValueHolderInterface() = default;
    // The operations part, or null for a plain holder.
    virtual const Ops* getOps() const = 0;

protected:
    KuVariantValueHolderInterface() = default;
    KuVariantValueHolderInterface(const KuVariantValueHolderInterface&) = default;
    KuVariantValueHolderInterface& operator=(const KuVariantValueHolderInterface&) = default;
};

// Whether values of T get a holder with operations when a variant is built from them.
template <class T>
struct KuVariantHasOps
    : std::bool_constant<requires(const T& a, std::ostream& os) {
          { a == a } -> std::convertible_to<bool>;
          { a != a } -> std::convertible_to<bool>;
          os << a;
      }>
{
};
// A char* is stored for its conversion to text only.
template <>
struct KuVariantHasOps<char*> : std::false_type
{
};

// Size a holder reports for a T. `unsigned long` stands for the 4-byte unsigned integer of enum
// values and property ids: its values stay within 32 bits and peers that copy a value's bytes by
// getSize copy 4 (the low half of the object on this little-endian platform).
template <class T>
constexpr uint32_t kuVariantValueSize()
{
    if constexpr (std::is_same_v<T, unsigned long>)
        return 4;
    else
        return static_cast<uint32_t>(sizeof(T));
}

// The text form a holder with operations writes; a null C string writes nothing.
template <class T>
std::ostream& kuVariantPrint(std::ostream& os, const T& value)
{
    return os << value;
}
inline std::ostream& kuVariantPrint(std::ostream& os, const char* text)
{
    return text ? os << text : os;
}
inline std::ostream& kuVariantPrint(std::ostream& os, char* text)
{
    return kuVariantPrint(os, static_cast<const char*>(text));
}

template <class T>
class KuVariantValueHolder : public KuVariantValueHolderInterface
{
public:
    explicit KuVariantValueHolder(const T& value) : m_value(value) {}

    std::unique_ptr<KuVariantValueHolderInterface> clone() const override
    {
        return std::make_unique<KuVariantValueHolder<T>>(m_value);
    }
    KuVariantTypes::TypeId getTypeId() const override { return KuVariantTypes::typeIdOf<T>(); }
    uint32_t getSize() const override { return kuVariantValueSize<T>(); }
    void* getValuePtr() override { return &m_value; }
    const Ops* getOps() const override { return nullptr; }

private:
    T m_value;
};

template <class T>
class KuVariantValueHolderWithOps : public KuVariantValueHolderInterface,
                                    public KuVariantValueHolderInterface::Ops
{
public:
    explicit KuVariantValueHolderWithOps(const T& value) : m_value(value) {}

    std::unique_ptr<KuVariantValueHolderInterface> clone() const override
    {
        return std::make_unique<KuVariantValueHolderWithOps<T>>(m_value);
    }
    KuVariantTypes::TypeId getTypeId() const override { return KuVariantTypes::typeIdOf<T>(); }
    uint32_t getSize() const override { return kuVariantValueSize<T>(); }
    void* getValuePtr() override { return &m_value; }
    const KuVariantValueHolderInterface::Ops* getOps() const override { return this; }

    bool operator==(const KuVariant& other) const override;
    bool operator!=(const KuVariant& other) const override;
    std::ostream& print(std::ostream& os) const override { return kuVariantPrint(os, m_value); }

private:
    T m_value;
};

// Types a variant can be built from directly. Holders are adopted through the unique_ptr
// constructor, C strings and string literals become `const char*`, and variants are copied.
template <class T>
// The variant test comes first: the conjunction stops there, so checking a KuVariant argument
// never asks whether KuVariant itself is copyable while its constructors are being resolved.
concept KuVariantValueType =
    !std::is_base_of_v<KuVariant, T> && !std::is_array_v<T> && !std::is_same_v<T, KuEmpty> &&
    !std::is_same_v<T, std::nullptr_t> &&
    !std::is_base_of_v<KuVariantValueHolderInterface, std::remove_pointer_t<T>> &&
    std::is_copy_constructible_v<T>;

// A registered conversion: returns true and writes `result` when it knows the pair (source's type,
// target); returns false and leaves `result` alone otherwise.
using KuVariantConverterFunction = bool (*)(const KuVariant& source,
                                            const KuVariantTypes::TypeId& target, KuVariant& result);

class KuVariant
{
public:
    KuVariant() noexcept = default;
    KuVariant(const KuEmpty&) noexcept {}
    // Holds a copy of the value (in a holder with operations when T has them).
    template <class T>
        requires KuVariantValueType<T>
    KuVariant(const T& value);
    // Holds the pointer (compared by identity, printed as its text).
    KuVariant(const char* text);
    KuVariant(std::nullptr_t) = delete;
    // Takes ownership of the holder; a null holder gives an empty variant.
    explicit KuVariant(std::unique_ptr<KuVariantValueHolderInterface> holder) noexcept;
    KuVariant(const KuVariant& other);
    KuVariant(KuVariant&& other) noexcept;
    KuVariant& operator=(const KuVariant& other);
    KuVariant& operator=(KuVariant&& other) noexcept;
    virtual ~KuVariant();

    bool isEmpty() const noexcept { return !m_holder; }
    // The held type, or the TypeId of KuEmpty when empty.
    KuVariantTypes::TypeId getTypeId() const;
    uint32_t getSize() const;
    void* getValuePtr();
    const void* getValuePtr() const;

    template <class T>
    bool isType() const;
    template <class T>
    const T& getcr() const;
    template <class T>
    T& getr();
    // The value as T, converted when the variant holds another type.
    template <class T>
    T get() const;
    template <class T>
    T getCopy() const
    {
        return get<T>();
    }

    std::string toString() const;
    // Equality across the built-in numeric conversions; the left operand's operations decide.
    bool operator==(const KuVariant& other) const;
    bool operator!=(const KuVariant& other) const;

    KuVariant convert(const KuVariantTypes::TypeId& target) const;
    // One conversion step; an empty result means that no conversion exists.
    KuVariant convertPair(const KuVariantTypes::TypeId& target, bool builtinOnly) const;
    static KuVariant createDefault(const KuVariantTypes::TypeId& type);
    static void registerConverter(KuVariantConverterFunction converter);
    static void unregisterConverter(KuVariantConverterFunction converter);

private:
    // Throws "KuVariant: incompatible type domains" for a holder of another family.
    void checkDomain() const;
    [[noreturn]] static void fail(const std::string& message);

    std::unique_ptr<KuVariantValueHolderInterface> m_holder;
};

// A variant whose constructor from a value always builds a plain holder, for value types without
// equality or stream output.
class KuVariantNoOps : public KuVariant
{
public:
    KuVariantNoOps() noexcept = default;
    template <class T>
        requires KuVariantValueType<T>
    explicit KuVariantNoOps(const T& value)
        : KuVariant(std::unique_ptr<KuVariantValueHolderInterface>(
              std::make_unique<KuVariantValueHolder<T>>(value)))
    {
    }
};

// The process-wide KuEmpty that getcr<KuEmpty> returns for an empty variant.
const KuEmpty& kuEmptyInstance();

// ---- template definitions ----

namespace KuVariantTypes {

template <class T>
std::unique_ptr<KuVariantValueHolderInterface> createHolder()
{
    if constexpr (std::is_same_v<T, KuEmpty> || std::is_same_v<T, KuVariant>)
        return nullptr;
    else if constexpr (std::is_default_constructible_v<T>)
        return std::make_unique<KuVariantValueHolder<T>>(T{});
    else
        throw KxBase("type has no default constructor");
}

} // namespace KuVariantTypes

template <class T>
bool KuVariantValueHolderWithOps<T>::operator==(const KuVariant& other) const
{
    return m_value == *static_cast<const T*>(other.getValuePtr());
}

template <class T>
bool KuVariantValueHolderWithOps<T>::operator!=(const KuVariant& other) const
{
    return m_value != *static_cast<const T*>(other.getValuePtr());
}

template <class T>
    requires KuVariantValueType<T>
KuVariant::KuVariant(const T& value)
{
    if constexpr (KuVariantHasOps<T>::value)
        m_holder = std::make_unique<KuVariantValueHolderWithOps<T>>(value);
    else
        m_holder = std::make_unique<KuVariantValueHolder<T>>(value);
}

template <class T>
bool KuVariant::isType() const
{
    if (m_holder) {
        checkDomain();
        return m_holder->getTypeId() == KuVariantTypes::typeIdOf<T>();
    }
    return KuVariantTypes::typeIdOf<KuEmpty>() == KuVariantTypes::typeIdOf<T>();
}

template <class T>
const T& KuVariant::getcr() const
{
    if constexpr (std::is_same_v<T, KuEmpty>) {
        if (m_holder)
            fail("KuVariant: getcr: type mismatch");
        return kuEmptyInstance();
    } else if constexpr (std::is_same_v<T, KuVariant>) {
        return *this;
    } else {
        checkDomain();
        if (!isType<T>())
            fail("KuVariant: getcr: type mismatch");
        if (!m_holder)
            fail("KuVariant: getcr: not allowed on empty");
        return *static_cast<const T*>(m_holder->getValuePtr());
    }
}

template <class T>
T& KuVariant::getr()
{
    checkDomain();
    if (!isType<T>())
        fail("KuVariant: getr: type mismatch");
    if (!m_holder)
        fail("KuVariant: getr: not allowed on empty");
    return *static_cast<T*>(m_holder->getValuePtr());
}

template <class T>
T KuVariant::get() const
{
    if constexpr (std::is_same_v<T, KuEmpty>) {
        if (m_holder)
            fail("KuVariant: invalid type conversion: cannot convert non-empty variant to KuEmpty");
        return KuEmpty{};
    } else {
        checkDomain();
        if (m_holder && isType<T>())
            return *static_cast<const T*>(m_holder->getValuePtr());
        const KuVariant converted = convert(KuVariantTypes::typeIdOf<T>());
        return converted.getcr<T>();
    }
}
