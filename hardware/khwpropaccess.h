#pragma once
// Property access shared by the drivers, their records and the camera configuration records.
//
// The stored fields of a property are read without the provider's get hook: a driver computes
// with what it stored. setThrough writes by the property's rules (range check, read-only rule, the
// provider's set hook) and answers the write's transfer.

#include "foundation/transfers/khwtransfer.h"
#include "foundation/properties/kupropertydata.h"

namespace khwprop {

template <class T>
struct Raw : KuPropertyData<T>
{
    static const T& value(const KuPropertyData<T>& d) { return d.*(&Raw::m_value); }
    static const T& defaultValue(const KuPropertyData<T>& d) { return d.*(&Raw::m_default); }
    static const T& min(const KuPropertyData<T>& d) { return d.*(&Raw::m_min); }
    static const T& max(const KuPropertyData<T>& d) { return d.*(&Raw::m_max); }
    static const T& step(const KuPropertyData<T>& d) { return d.*(&Raw::m_step); }
    static bool writable(const KuPropertyData<T>& d) { return d.*(&Raw::m_writable); }
    static T& valueRef(KuPropertyData<T>& d) { return d.*(&Raw::m_value); }
};

// The value as the property answers it, through the provider's get hook.
template <class P>
auto valueOf(P& property)
{
    return static_cast<typename P::tTypedPart&>(property).getValue();
}

template <class P>
typename P::tValue raw(const P& property)
{
    return Raw<typename P::tValue>::value(property);
}

template <class P>
typename P::tValue rawDefault(const P& property)
{
    return Raw<typename P::tValue>::defaultValue(property);
}

template <class P>
typename P::tValue rawMin(const P& property)
{
    return Raw<typename P::tValue>::min(property);
}

template <class P>
typename P::tValue rawMax(const P& property)
{
    return Raw<typename P::tValue>::max(property);
}

template <class P>
bool rawWritable(const P& property)
{
    return Raw<typename P::tValue>::writable(property);
}

template <class P>
KhwTransfer setThrough(P& property, const typename P::tValue& value)
{
    return static_cast<typename P::tTypedPart&>(property).setValue(value);
}

// Stores a value without telling anyone (no hook, no listener).
template <class P>
void storeSilently(P& property, const typename P::tValue& value)
{
    Raw<typename P::tValue>::valueRef(property) = value;
}

// Replaces the default attribute alone (data only); a change is announced as DEFAULT.
template <class P>
void setDefaultData(P& property, const typename P::tValue& value)
{
    using R = Raw<typename P::tValue>;
    property.setData(R::value(property), value, R::min(property), R::max(property), R::step(property),
                     R::writable(property));
}

// The stored value limited to [minimum, maximum].
template <class P>
typename P::tValue clippedValue(const P& property)
{
    using R = Raw<typename P::tValue>;
    const typename P::tValue& value = R::value(property);
    if (value < R::min(property))
        return R::min(property);
    if (R::max(property) < value)
        return R::max(property);
    return value;
}

// Brings a value that the property's own range would refuse (a chip's power-up content, a "not
// selected" marker) into that range, data only; a change is announced as VALUE.
template <class P>
void clipIntoRange(P& property)
{
    using R = Raw<typename P::tValue>;
    const typename P::tValue clipped = clippedValue(property);
    if (!(clipped == R::value(property)))
        property.setData(clipped, R::defaultValue(property), R::min(property), R::max(property), R::step(property),
                         R::writable(property));
}

// A single-value property's value, default, minimum and maximum (data only).
template <class P>
void setSingleValue(P& property, const typename P::tValue& value)
{
    property.setData(value, value, value, value, typename P::tValue(), false);
}

} // namespace khwprop
