#pragma once
// Property references: the small value objects through which code outside a provider reads
// (KuConstPropertyReference) and writes (KuPropertyReference) one property.
//
// A reference knows the property (null: invalid), the interface it was obtained from, an optional
// lock and a key that names the property even when the lookup failed, so that the first use of an
// invalid reference throws a readable error. It owns nothing and must not outlive its property.
//
// Every typed operation checks validity first, then holds the lock (when there is one) for the
// rest of the call, also when it throws. Type checks compare with the property's KUVARIANT_TYPE and
// convert nothing: an int is not accepted by a float property.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/variants/kuvariant.h"
#include "foundation/properties/kxpropertyerror.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

class KuPropertyInterface;

class KuConstPropertyReference
{
public:
    // Invalid, without key.
    KuConstPropertyReference() = default;
    // The property itself, without provider or lock; the key is the property's id.
    explicit KuConstPropertyReference(KuBaseProperty* property);
    // With a property the key becomes the property's id (the given key is not used); without one
    // the given key is kept (the id or the name that was looked up).
    KuConstPropertyReference(KuPropertyInterface* provider, KuBaseProperty* property, KuMutexBase* lock,
                             const KuVariant& key);
    KuConstPropertyReference(const KuConstPropertyReference&) = default;
    KuConstPropertyReference& operator=(const KuConstPropertyReference&) = default;
    virtual ~KuConstPropertyReference() = default;

    // ---- identity (never throw) ----
    // The interface the reference came from; else the property's parent provider; else null.
    KuPropertyInterface* getProvider() const;
    KuBaseProperty* getProperty() const { return m_property; }
    KuMutexBase* getLock() const { return m_lock; }
    const KuVariant& getKey() const { return m_key; }
    bool isValid() const { return m_property != nullptr; }
    // Same property.
    bool operator==(const KuConstPropertyReference& other) const { return m_property == other.m_property; }
    // The key when it is an id; else 0 without property; else the property's ID (under the lock).
    unsigned long getId() const;

    // The attribute bits (of 32) that both read masks contain and whose values differ. NAME and
    // DESCRIPTION compare as texts, everything else with KuVariant inequality (which may throw for
    // values of incompatible type domains).
    uint32_t diffAttribs(const KuConstPropertyReference& other) const;

    // ---- reading ----
    template <class T>
    T get() const
    {
        return readAs<T>(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, "KuConstPropertyReference::get type mismatch");
    }
    template <class T>
    T getDefault() const
    {
        return readAs<T>(kuPropertyAttrib::PROPERTY_ATTRIB_DEFAULT,
                         "KuConstPropertyReference::getDefault type mismatch");
    }
    template <class T>
    T getMin() const
    {
        return readAs<T>(kuPropertyAttrib::PROPERTY_ATTRIB_MIN, "KuConstPropertyReference::getMin type mismatch");
    }
    template <class T>
    T getMax() const
    {
        return readAs<T>(kuPropertyAttrib::PROPERTY_ATTRIB_MAX, "KuConstPropertyReference::getMax type mismatch");
    }
    template <class T>
    T getStep() const
    {
        return readAs<T>(kuPropertyAttrib::PROPERTY_ATTRIB_STEP,
                         "KuConstPropertyReference::getStep type mismatch");
    }

    // The current value in the property's text form.
    std::string printValue() const;
    // A value in the property's text form; the value's type must be accepted.
    std::string printValue(const KuVariant& value) const;
    // The value clipped into the property's range.
    template <class T>
    T clipValue(const T& value) const;
    // A value read by the property's scan operation.
    KuVariant scan(std::istream& is) const;

    KuBaseProperty::ePropertyType getType() const;
    KuBaseProperty::ePropertyType getReturnType() const;
    const char* getName() const;
    const char* getDescription() const;
    int getReadMask() const;
    int getWriteMask() const;
    // Bit VALUE of the write mask.
    bool isWritable() const;
    KuVariant getAttrib(uint32_t attrib) const;
    const char* getAttribString(uint32_t attrib) const;

protected:
    // KxPropertyError "KuPropertyReference: <id or name or <unknown>> invalid or not found".
    void checkValid() const;
    // The property's KUVARIANT_TYPE; call with the lock held.
    KuVariantTypes::TypeId valueType() const;
    // T is provided: KUVARIANT_TYPE is T's type, or T is KuVariant.
    template <class T>
    void checkProvided(const char* mismatch) const;
    // A value of `type` is accepted: KUVARIANT_TYPE is that type, or KuVariant itself.
    void checkAccepted(const KuVariantTypes::TypeId& type, const char* mismatch) const;

    template <class T>
    T readAs(uint32_t attrib, const char* mismatch) const;

    KuPropertyInterface* m_provider = nullptr;
    KuBaseProperty* m_property = nullptr;
    KuMutexBase* m_lock = nullptr;
    // The id as unsigned long; the name (std::string) of a failed lookup by name; else empty.
    KuVariant m_key;
};

class KuPropertyReference : public KuConstPropertyReference
{
public:
    using KuConstPropertyReference::KuConstPropertyReference;
    KuPropertyReference() = default;

    // Writes VALUE; returns the write's result (the owner's deferred transfer, or empty/KuEmpty).
    template <class T>
    KuVariant set(const T& value) const
    {
        return writeAs(kuPropertyAttrib::PROPERTY_ATTRIB_VALUE, value, "KuPropertyReference::set type mismatch");
    }
    // Writes CLIPPED_VALUE: a value out of range is clipped instead of refused.
    template <class T>
    KuVariant setClipped(const T& value) const
    {
        return writeAs(kuPropertyAttrib::PROPERTY_ATTRIB_CLIPPED_VALUE, value,
                       "KuPropertyReference::setClipped type mismatch");
    }
    // Whether the property's check accepts the value; nothing is written.
    template <class T>
    bool checkValue(const T& value) const;
    // Reads DEFAULT and writes it as VALUE.
    KuVariant resetToDefault() const;

private:
    template <class T>
    KuVariant writeAs(uint32_t attrib, const T& value, const char* mismatch) const;
};

// Scans a value from the stream with the property's scan operation and writes it (set<KuVariant>);
// the write's result is dropped.
std::istream& operator>>(std::istream& is, const KuPropertyReference& reference);

// ---- template definitions ----

namespace kuPropertyReferenceDetail {

// A variant of the argument; a KuVariant is taken as it is.
template <class T>
KuVariant toVariant(const T& value)
{
    if constexpr (std::is_same_v<T, KuVariant>)
        return value;
    else
        return KuVariant(value);
}

template <class T>
KuVariantTypes::TypeId typeOfArgument(const T& value)
{
    if constexpr (std::is_same_v<T, KuVariant>)
        return value.getTypeId();
    else
        return KuVariantTypes::typeIdOf<T>();
}

} // namespace kuPropertyReferenceDetail

template <class T>
void KuConstPropertyReference::checkProvided(const char* mismatch) const
{
    if constexpr (!std::is_same_v<T, KuVariant>) {
        if (valueType() != KuVariantTypes::typeIdOf<T>())
            throw KxPropertyError(mismatch, m_property);
    }
}

template <class T>
T KuConstPropertyReference::readAs(uint32_t attrib, const char* mismatch) const
{
    checkValid();
    KuScopedLock lock(m_lock);
    checkProvided<T>(mismatch);
    if constexpr (std::is_same_v<T, KuVariant>)
        return m_property->getImpl(attrib);
    else
        return m_property->getImpl(attrib).template get<T>();
}

template <class T>
T KuConstPropertyReference::clipValue(const T& value) const
{
    checkValid();
    KuVariant clipped = kuPropertyReferenceDetail::toVariant(value);
    KuScopedLock lock(m_lock);
    checkAccepted(kuPropertyReferenceDetail::typeOfArgument(value), "KuConstPropertyReference::clipValue type mismatch");
    m_property->clipValueImpl(clipped);
    if constexpr (std::is_same_v<T, KuVariant>)
        return clipped;
    else
        return clipped.template get<T>();
}

template <class T>
KuVariant KuPropertyReference::writeAs(uint32_t attrib, const T& value, const char* mismatch) const
{
    checkValid();
    const KuVariant written = kuPropertyReferenceDetail::toVariant(value);
    KuScopedLock lock(m_lock);
    checkAccepted(written.getTypeId(), mismatch);
    return m_property->setImpl(attrib, written);
}

template <class T>
bool KuPropertyReference::checkValue(const T& value) const
{
    checkValid();
    const KuVariant checked = kuPropertyReferenceDetail::toVariant(value);
    KuScopedLock lock(m_lock);
    checkAccepted(checked.getTypeId(), "KuPropertyReference::checkValue type mismatch");
    return m_property->checkValueImpl(checked);
}
