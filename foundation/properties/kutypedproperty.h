#pragma once
// The type part of a typed property: it answers the value type T and the return type R of value
// writes (KuEmpty: a write yields nothing; KhwTransfer: a write yields the deferred hardware
// transfer that the caller merges and executes), and offers typed reads and writes through the
// property's attribute operations.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <type_traits>

template <class T, class R>
class KuTypedProperty : public virtual KuBaseProperty, public KuBasePropertyAttrib
{
    static_assert(std::is_same_v<R, KuEmpty> || std::is_same_v<R, KhwTransfer>, "R is KuEmpty or KhwTransfer");

public:
    // TYPE, KUVARIANT_TYPE, READMASK (0x1A6), WRITEMASK (0), RETURNTYPE, KUVARIANT_RETURNTYPE; the
    // exact words only.
    KuVariant getAttrib(uint32_t attrib) override
    {
        using namespace kuPropertyAttrib;
        switch (attrib) {
        case PROPERTY_ATTRIB_TYPE:
            return KuVariant(kuPropertyTypeOf<T>());
        case PROPERTY_ATTRIB_KUVARIANT_TYPE:
            return KuVariant(KuVariantTypes::typeIdOf<T>());
        case PROPERTY_ATTRIB_READMASK:
            return KuVariant(static_cast<int>(PROPERTY_ATTRIB_TYPE | PROPERTY_ATTRIB_KUVARIANT_TYPE |
                                              PROPERTY_ATTRIB_READMASK | PROPERTY_ATTRIB_RETURNTYPE |
                                              PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE));
        case PROPERTY_ATTRIB_WRITEMASK:
            return KuVariant(0);
        case PROPERTY_ATTRIB_RETURNTYPE:
            return KuVariant(kuPropertyTypeOf<R>());
        case PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE:
            return KuVariant(KuVariantTypes::typeIdOf<R>());
        default:
            return KuVariant();
        }
    }

    // VALUE and DEFAULT through getImpl (VALUE runs the parent provider's get hook).
    T getValue() { return getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE).template get<T>(); }
    T getDefault() { return getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT).template get<T>(); }
    // A value write through setImpl (checks, read-only rule, the provider's set hook). Returns the
    // transfer the write yielded for R = KhwTransfer; for R = KuEmpty the result must be empty.
    R setValue(const T& value)
    {
        return setImpl(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, KuVariant(value)).template get<R>();
    }
    // Reads DEFAULT and writes it as VALUE.
    R resetToDefault()
    {
        const KuVariant defaultValue = getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT);
        return setImpl(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, defaultValue).template get<R>();
    }
    // Writes DEFAULT; the write's result is dropped unexamined.
    void setDefault(const T& value) { setImpl(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT, KuVariant(value)); }
    // Whether the property's check accepts the value; nothing is written.
    bool checkValue(const T& value) { return checkValueImpl(KuVariant(value)); }

protected:
    KuTypedProperty() = default;
    KuTypedProperty(const KuTypedProperty& other)
        : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyAttrib(other)
    {
    }
    KuTypedProperty& operator=(const KuTypedProperty&) { return *this; }
};
