#pragma once
// The value store of a typed property: value, default, minimum, maximum and step of one value type
// T and the flag that says whether VALUE may be written through setImpl. It answers VALUE (after
// the parent provider's get hook), DEFAULT, MIN, MAX and STEP, and takes writes of VALUE (plain,
// clipped, reset) and DEFAULT (plain, clipped). MIN, MAX and STEP change only through setData.
//
// Read-only rules: a store that is not writable refuses a write that would change the value, but
// accepts a write of the value it already holds silently (no hook, no announcement); DEFAULT stays
// writable whatever the flag.
//
// For strings, MIN and MAX are the length limits written as decimal text.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/variants/kuvariant.h"
#include "foundation/properties/kxpropertyerror.h"

#include <cstdint>

// The empty value of a return type's variant type: nothing for KuEmpty, an empty KhwTransfer (with
// its comparison and text form) for KhwTransfer. A value write starts its result from it.
KuVariant kuPropertyReturnZero(const KuVariantTypes::TypeId& returnType);

template <class T>
class KuPropertyData : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    KuPropertyData(const T& value, const T& defaultValue, const T& min, const T& max, const T& step, bool writable)
        : m_value(value), m_default(defaultValue), m_min(min), m_max(max), m_step(step), m_writable(writable)
    {
    }
    KuPropertyData(const KuPropertyData& other)
        : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyAttrib(other), m_value(other.m_value),
          m_default(other.m_default), m_min(other.m_min), m_max(other.m_max), m_step(other.m_step),
          m_writable(other.m_writable)
    {
    }
    // Takes over all six fields with one announcement (setData).
    KuPropertyData& operator=(const KuPropertyData& other)
    {
        if (this != &other)
            setData(other.m_value, other.m_default, other.m_min, other.m_max, other.m_step, other.m_writable, 0);
        return *this;
    }

    // Stores all six fields; announces `extra` plus VALUE, DEFAULT, MIN, MAX, STEP for the fields
    // that changed and WRITEMASK when the flag changed, in one call (none when nothing changed).
    void setData(const T& value, const T& defaultValue, const T& min, const T& max, const T& step, bool writable,
                 uint32_t extra = 0);
    // The owner's direct store (values it computes or reads from hardware): no hook, no check, the
    // flag ignored; VALUE announced with arg 0 when it changed.
    KuPropertyData& setValue(const T& value);
    // Stores the step alone; STEP announced when it changed.
    void setStep(const T& step);
    // Stores the flag alone; WRITEMASK announced when it changed.
    void setWritable(bool writable);
    bool valueEquals(const T& value) const { return m_value == value; }
    bool valueDiffers(const T& value) const { return !(m_value == value); }

    // READMASK 0x1F0060; WRITEMASK 0x30000 (VALUE, DEFAULT) when writable, else 0x20000; VALUE
    // after the parent provider's get hook; DEFAULT, MIN, MAX, STEP; anything else empty.
    KuVariant getAttrib(uint32_t attrib) override;
    // Writes of VALUE, CLIPPED_VALUE, RESET_VALUE, RESET_CLIPPED_VALUE, DEFAULT and DEFAULT with the
    // clip modifier; any other word is not this object's. Errors (naming the property):
    // "KuProperty::setAttribImpl property is read-only", "KuProperty::setAttribImpl value <v> is out
    // of range". A value write ends with the parent provider's set hook and, when the value changed,
    // the VALUE announcement; the result is the return type's empty value, filled by the hook.
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override;

protected:
    T m_value;
    T m_default;
    T m_min;
    T m_max;
    T m_step;
    bool m_writable;
};

template <class T>
void KuPropertyData<T>::setData(const T& value, const T& defaultValue, const T& min, const T& max, const T& step,
                                bool writable, uint32_t extra)
{
    using namespace kuPropertyAttrib;
    uint32_t bits = extra;
    if (!(m_value == value))
        bits |= PROPERTY_ATTRIB_VALUE;
    if (!(m_default == defaultValue))
        bits |= PROPERTY_ATTRIB_DEFAULT;
    if (!(m_min == min))
        bits |= PROPERTY_ATTRIB_MIN;
    if (!(m_max == max))
        bits |= PROPERTY_ATTRIB_MAX;
    if (!(m_step == step))
        bits |= PROPERTY_ATTRIB_STEP;
    if (m_writable != writable)
        bits |= PROPERTY_ATTRIB_WRITEMASK;
    m_value = value;
    m_default = defaultValue;
    m_min = min;
    m_max = max;
    m_step = step;
    m_writable = writable;
    if (bits)
        notifyAttribsChanged(bits, 0);
}

template <class T>
KuPropertyData<T>& KuPropertyData<T>::setValue(const T& value)
{
    if (!(m_value == value)) {
        m_value = value;
        notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, 0);
    }
    return *this;
}

template <class T>
void KuPropertyData<T>::setStep(const T& step)
{
    if (!(m_step == step)) {
        m_step = step;
        notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_STEP, 0);
    }
}

template <class T>
void KuPropertyData<T>::setWritable(bool writable)
{
    if (m_writable != writable) {
        m_writable = writable;
        notifyAttribsChanged(kuPropertyAttrib::PROPERTY_ATTRIB_WRITEMASK, 0);
    }
}

template <class T>
KuVariant KuPropertyData<T>::getAttrib(uint32_t attrib)
{
    using namespace kuPropertyAttrib;
    switch (attrib) {
    case PROPERTY_ATTRIB_READMASK:
        return KuVariant(static_cast<int>(PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_MIN |
                                          PROPERTY_ATTRIB_MAX | PROPERTY_ATTRIB_STEP | PROPERTY_ATTRIB_MASKS));
    case PROPERTY_ATTRIB_WRITEMASK:
        return KuVariant(static_cast<int>(m_writable ? PROPERTY_ATTRIB_VALUE | PROPERTY_ATTRIB_DEFAULT
                                                     : PROPERTY_ATTRIB_DEFAULT));
    case PROPERTY_ATTRIB_VALUE:
        notifyGet();
        return KuVariant(m_value);
    case PROPERTY_ATTRIB_DEFAULT:
        return KuVariant(m_default);
    case PROPERTY_ATTRIB_MIN:
        return KuVariant(m_min);
    case PROPERTY_ATTRIB_MAX:
        return KuVariant(m_max);
    case PROPERTY_ATTRIB_STEP:
        return KuVariant(m_step);
    default:
        return KuVariant();
    }
}

template <class T>
bool KuPropertyData<T>::setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    using namespace kuPropertyAttrib;
    KuVariant copy = value;
    KuVariant previous;
    if (attrib & PROPERTY_ATTRIB_VALUE)
        result = kuPropertyReturnZero(
            getImpl(PROPERTY_ATTRIB_KUVARIANT_RETURNTYPE).template get<KuVariantTypes::TypeId>());

    T* target = nullptr;
    switch (attrib) {
    case PROPERTY_ATTRIB_VALUE:
    case PROPERTY_ATTRIB_RESET_VALUE:
        previous = getImpl(PROPERTY_ATTRIB_VALUE);
        target = &m_value;
        break;
    case PROPERTY_ATTRIB_CLIPPED_VALUE:
    case PROPERTY_ATTRIB_RESET_CLIPPED_VALUE:
        previous = getImpl(PROPERTY_ATTRIB_VALUE);
        clipValueImpl(copy);
        target = &m_value;
        break;
    case PROPERTY_ATTRIB_DEFAULT:
        previous = KuVariant(m_default);
        target = &m_default;
        break;
    case PROPERTY_ATTRIB_DEFAULT | PROPERTY_ATTRIB_CLIP_MODIFIER:
        previous = KuVariant(m_default);
        clipValueImpl(copy);
        target = &m_default;
        break;
    default:
        return false;
    }

    const bool changed = (attrib & PROPERTY_ATTRIB_RESET_MODIFIER) || previous != copy;
    if (!m_writable && !(attrib & PROPERTY_ATTRIB_DEFAULT)) {
        if (changed)
            throw KxPropertyError("KuProperty::setAttribImpl property is read-only", this);
        return true;
    }
    if (!checkValueImpl(copy))
        throw KxPropertyError("KuProperty::setAttribImpl value " + copy.toString() + " is out of range", this);
    *target = copy.template get<T>();

    if (attrib & PROPERTY_ATTRIB_VALUE)
        notifySet(previous, changed, &result);
    else if (changed)
        notifyAttribsChanged(attrib, 0);
    return true;
}

extern template class KuPropertyData<bool>;
extern template class KuPropertyData<int>;
extern template class KuPropertyData<float>;
extern template class KuPropertyData<std::string>;
extern template class KuPropertyData<unsigned long>;
extern template class KuPropertyData<KuSize<int>>;
extern template class KuPropertyData<KuPoint<int>>;
extern template class KuPropertyData<KuRect<int>>;
