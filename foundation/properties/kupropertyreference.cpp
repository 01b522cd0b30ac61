/*
 * Implements the non-template members of the two reference classes: building the key, finding the
 * provider and id, the invalid-reference error, attribute reads and comparison, printing, scanning
 * and reset to default. Operations that touch the property call checkValid first, so an invalid
 * reference throws a message naming its key before any dereference. They then hold the reference's
 * lock for the rest of the property call. The key fixed at construction is what getId and
 * checkValid report, so a failed lookup still names what was sought.
 */
#include "foundation/properties/kupropertyreference.h"

#include "foundation/properties/kupropertyidregistry.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyprovider.h"

#include <cstring>
#include <istream>

using namespace kuPropertyAttrib;

namespace {

// Takes the lock only for reading the id; the constructor's initializer list needs the id before
// the object exists.
unsigned long readId(KuBaseProperty* property, KuMutexBase* lock)
{
    KuScopedLock locked(lock);
    return property->getId();
}

} // namespace

KuConstPropertyReference::KuConstPropertyReference(KuBaseProperty* property) : m_property(property)
{
    if (m_property)
        m_key = KuVariant(m_property->getId());
}

// Because of readId, a reference to a property always carries the property's id as key, whatever
// key was passed.
KuConstPropertyReference::KuConstPropertyReference(KuPropertyInterface* provider, KuBaseProperty* property,
                                                   KuMutexBase* lock, const KuVariant& key)
    : m_provider(provider), m_property(property), m_lock(lock),
      m_key(property ? KuVariant(readId(property, lock)) : key)
{
}

KuPropertyInterface* KuConstPropertyReference::getProvider() const
{
    if (m_provider)
        return m_provider;
    if (m_property)
        return m_property->getParentProvider();
    return nullptr;
}

unsigned long KuConstPropertyReference::getId() const
{
    // An id key answers without the lock or the property; a name key from a failed lookup, or an
    // empty key, falls through to 0.
    if (m_key.isType<unsigned long>())
        return m_key.getcr<unsigned long>();
    if (!m_property)
        return 0;
    KuScopedLock lock(m_lock);
    return m_property->getId();
}

void KuConstPropertyReference::checkValid() const
{
    if (m_property)
        return;
    std::string key;
    // An id key is reported by its registry name, a name key as given, and an empty key as
    // "<unknown>".
    if (m_key.isType<unsigned long>())
        key = KuPropertyIdRegistry::getName(static_cast<uint32_t>(m_key.getcr<unsigned long>()));
    else if (m_key.isType<std::string>())
        key = m_key.getcr<std::string>();
    else
        key = "<unknown>";
    throw KxPropertyError("KuPropertyReference: " + key + " invalid or not found");
}

KuVariantTypes::TypeId KuConstPropertyReference::valueType() const
{
    // Does not check validity; callers run checkValid first and hold the lock.
    return m_property->getImpl(PROPERTY_ATTRIB_KUVARIANT_TYPE).get<KuVariantTypes::TypeId>();
}

void KuConstPropertyReference::checkAccepted(const KuVariantTypes::TypeId& type, const char* mismatch) const
{
    const KuVariantTypes::TypeId accepted = valueType();
    // A property whose KUVARIANT_TYPE is KuVariant itself accepts an argument of any type.
    if (accepted != type && accepted != KuVariantTypes::typeIdOf<KuVariant>())
        throw KxPropertyError(mismatch, m_property);
}

uint32_t KuConstPropertyReference::diffAttribs(const KuConstPropertyReference& other) const
{
    checkValid();
    other.checkValid();
    auto readAttrib = [](const KuConstPropertyReference& reference, uint32_t attrib) {
        KuScopedLock lock(reference.m_lock);
        return reference.m_property->getImpl(attrib);
    };
    auto readMask = [&](const KuConstPropertyReference& reference) {
        return static_cast<uint32_t>(readAttrib(reference, PROPERTY_ATTRIB_READMASK).get<int>());
    };
    uint32_t differing = 0;
    // Each of the 32 single-bit attributes counts only when both read masks contain it. For
    // example, masks 0b0110 and 0b0011 compare only bit 1. Both masks are re-read under their
    // locks on every pass.
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t attrib = uint32_t(1) << bit;
        if (!(readMask(*this) & readMask(other) & attrib))
            continue;
        const KuVariant mine = readAttrib(*this, attrib);
        const KuVariant theirs = readAttrib(other, attrib);
        bool differs;
        // The two texts are compared by content, not by KuVariant inequality.
        if (attrib == PROPERTY_ATTRIB_NAME || attrib == PROPERTY_ATTRIB_DESCRIPTION)
            differs = mine.get<std::string>() != theirs.get<std::string>();
        else
            differs = mine != theirs;
        if (differs)
            differing |= attrib;
    }
    return differing;
}

std::string KuConstPropertyReference::printValue() const
{
    checkValid();
    KuScopedLock lock(m_lock);
    // The value is read and printed within one hold of the lock, so the text matches the value
    // that was read.
    return m_property->printValueImpl(m_property->getImpl(PROPERTY_ATTRIB_VALUE));
}

std::string KuConstPropertyReference::printValue(const KuVariant& value) const
{
    checkValid();
    KuScopedLock lock(m_lock);
    // The type check reads KUVARIANT_TYPE from the property, so it comes after the lock is taken.
    checkAccepted(value.getTypeId(), "KuConstPropertyReference::printValue type mismatch");
    return m_property->printValueImpl(value);
}

KuVariant KuConstPropertyReference::scan(std::istream& is) const
{
    checkValid();
    KuScopedLock lock(m_lock);
    return m_property->scanImpl(is);
}

KuBaseProperty::ePropertyType KuConstPropertyReference::getType() const
{
    return getAttrib(PROPERTY_ATTRIB_TYPE).get<KuBaseProperty::ePropertyType>();
}

KuBaseProperty::ePropertyType KuConstPropertyReference::getReturnType() const
{
    return getAttrib(PROPERTY_ATTRIB_RETURNTYPE).get<KuBaseProperty::ePropertyType>();
}

const char* KuConstPropertyReference::getName() const
{
    return getAttribString(PROPERTY_ATTRIB_NAME);
}

const char* KuConstPropertyReference::getDescription() const
{
    return getAttribString(PROPERTY_ATTRIB_DESCRIPTION);
}

int KuConstPropertyReference::getReadMask() const
{
    return getAttrib(PROPERTY_ATTRIB_READMASK).get<int>();
}

int KuConstPropertyReference::getWriteMask() const
{
    return getAttrib(PROPERTY_ATTRIB_WRITEMASK).get<int>();
}

bool KuConstPropertyReference::isWritable() const
{
    return (static_cast<uint32_t>(getWriteMask()) & PROPERTY_ATTRIB_VALUE) != 0;
}

KuVariant KuConstPropertyReference::getAttrib(uint32_t attrib) const
{
    checkValid();
    KuScopedLock lock(m_lock);
    return m_property->getImpl(attrib);
}

const char* KuConstPropertyReference::getAttribString(uint32_t attrib) const
{
    // A constant text lives as long as the property that answers it; the variant only carries the
    // pointer.
    return getAttrib(attrib).get<const char*>();
}

KuVariant KuPropertyReference::resetToDefault() const
{
    checkValid();
    KuScopedLock lock(m_lock);
    // Reading DEFAULT and writing it happen under one lock hold, so no writer using the same lock
    // can change DEFAULT between the two steps.
    const KuVariant defaultValue = m_property->getImpl(PROPERTY_ATTRIB_DEFAULT);
    return m_property->setImpl(PROPERTY_ATTRIB_VALUE, defaultValue);
}

std::istream& operator>>(std::istream& is, const KuPropertyReference& reference)
{
    // Scanning and writing lock separately, so the lock is released between them. The write checks
    // the scanned variant's own type against KUVARIANT_TYPE.
    const KuVariant value = reference.scan(is);
    reference.set(value);
    return is;
}
