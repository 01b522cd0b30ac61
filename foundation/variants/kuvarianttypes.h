#pragma once
// Type identities of the values a KuVariant can hold.
//
// Every holdable type T has exactly one constant TypeId, reached through KuVariantTypes::typeIdOf<T>.
// The constants are constant-initialised data: they are complete before any code runs, also during
// static initialisation. The TypeId of KuEmpty is the type of every empty variant; the TypeId of
// KuVariant is the domain of every holder and, as a conversion target, means "the value unchanged".
//
// Include foundation/variants/kuvariant.h rather than this header: it defines the holders that the default-value
// factories build.

#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

// The type of "no value": an empty variant holds nothing and reports the TypeId of KuEmpty.
struct KuEmpty
{
};

class KuVariant;
class KuVariantValueHolderInterface;

namespace KuVariantTypes {

// Makes a holder of a type's default value; the caller owns it. Null for KuEmpty and KuVariant.
using CreateFunction = std::unique_ptr<KuVariantValueHolderInterface> (*)();

struct TypeId
{
    // Identity of the type; null only in the invalid TypeId.
    const std::type_info* type = nullptr;
    CreateFunction create = nullptr;
};

// Equal when both have no type, or both types are the same; `create` plays no part.
bool operator==(const TypeId& a, const TypeId& b);
bool operator!=(const TypeId& a, const TypeId& b);
// "<invalid>" without a type, otherwise the type's readable (demangled) name.
std::ostream& operator<<(std::ostream& os, const TypeId& typeId);

// The readable name of a run-time type, as messages and printed TypeIds show it.
std::string typeName(const std::type_info& type);

// The mark of "no type": no type and no factory.
inline constexpr TypeId invalidTypeId{};

// A new plain holder of T's default value (defined in kuvariant.h).
template <class T>
std::unique_ptr<KuVariantValueHolderInterface> createHolder();

template <class T>
inline constexpr TypeId typeIdConstant{&typeid(T), &createHolder<T>};

// The one constant TypeId of T (cv-qualifiers are ignored).
template <class T>
constexpr const TypeId& typeIdOf()
{
    return typeIdConstant<std::remove_cv_t<T>>;
}

} // namespace KuVariantTypes
