#pragma once
// An attribute object that answers one attribute with a fixed value and takes no writes: the
// index that an enum value object reports as its VALUE.

#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>

template <uint32_t ATTRIB, class T>
class KuPropertyAttribSimpleReadOnlyValue : public KuBasePropertyAttrib
{
public:
    explicit KuPropertyAttribSimpleReadOnlyValue(const T& value) : m_value(value) {}
    KuPropertyAttribSimpleReadOnlyValue(const KuPropertyAttribSimpleReadOnlyValue& other)
        : KuBasePropertyAttribsList(), KuBasePropertyAttrib(other), m_value(other.m_value)
    {
    }
    // Takes over the value without announcing it (the owner announces).
    KuPropertyAttribSimpleReadOnlyValue& operator=(const KuPropertyAttribSimpleReadOnlyValue& other)
    {
        m_value = other.m_value;
        return *this;
    }

    // A word containing READMASK: ATTRIB | READMASK; else a word containing ATTRIB: the value; else
    // nothing (also for WRITEMASK: nothing is writable).
    KuVariant getAttrib(uint32_t attrib) override
    {
        if (attrib & kuPropertyAttrib::PROPERTY_ATTRIB_READMASK)
            return KuVariant(static_cast<int>(ATTRIB | kuPropertyAttrib::PROPERTY_ATTRIB_READMASK));
        if (attrib & ATTRIB)
            return KuVariant(m_value);
        return KuVariant();
    }
    bool setAttribImpl(uint32_t, const KuVariant&, KuVariant&) override { return false; }

    const T& getReadOnlyValue() const { return m_value; }

protected:
    T m_value;
};
