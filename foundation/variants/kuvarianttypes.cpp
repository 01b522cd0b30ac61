/*
 * Compares and prints TypeIds, and turns run-time type names into readable text through the C++
 * ABI demangler.
 */
#include "foundation/variants/kuvarianttypes.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>

namespace KuVariantTypes {

bool operator==(const TypeId& a, const TypeId& b)
{
    // The invalid TypeId equals only another invalid TypeId.
    if (!a.type || !b.type)
        return a.type == b.type;
    // Equal pointers are a shortcut; comparing the type_info objects also matches the same type
    // when its type_info lies at another address.
    return a.type == b.type || *a.type == *b.type;
}

bool operator!=(const TypeId& a, const TypeId& b)
{
    return !(a == b);
}

std::ostream& operator<<(std::ostream& os, const TypeId& typeId)
{
    if (!typeId.type)
        return os << "<invalid>";
    return os << typeName(*typeId.type);
}

std::string typeName(const std::type_info& type)
{
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    // When demangling fails, the raw implementation name is returned; the unique_ptr frees the
    // buffer in both cases.
    if (status == 0 && readable)
        return readable.get();
    return type.name();
}

} // namespace KuVariantTypes
