/*
 * Out-of-line part of the typed value store: the empty write result per return type, and explicit
 * instantiations for the eight value types. The header's extern declarations reuse these
 * instantiations instead of generating their own.
 */
#include "foundation/properties/kupropertydata.h"

#include "foundation/transfers/khwtransfer.h"

KuVariant kuPropertyReturnZero(const KuVariantTypes::TypeId& returnType)
{
    if (returnType == KuVariantTypes::typeIdOf<KhwTransfer>())
        return KuVariant(KhwTransfer());
    return KuVariant();
}

template class KuPropertyData<bool>;
template class KuPropertyData<int>;
template class KuPropertyData<float>;
template class KuPropertyData<std::string>;
template class KuPropertyData<unsigned long>;
template class KuPropertyData<KuSize<int>>;
template class KuPropertyData<KuPoint<int>>;
template class KuPropertyData<KuRect<int>>;
