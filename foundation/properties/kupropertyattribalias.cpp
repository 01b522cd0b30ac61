/*
 * Forwards an alias's attribute reads and writes to the property its reference names, gated by the
 * target's read and write masks. Each call checks the reference before use. Writes go through
 * writeTarget, which holds the reference's lock around the target's setImpl.
 */
#include "foundation/properties/kupropertyattribalias.h"

#include "foundation/core/kumutex.h"
#include "foundation/properties/kupropertyattrib.h"

using namespace kuPropertyAttrib;

KuPropertyAttribAlias::KuPropertyAttribAlias(const KuPropertyReference& target) : m_target(target)
{
}

KuPropertyAttribAlias::KuPropertyAttribAlias(const KuPropertyAttribAlias& other)
    : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyAttrib(other), m_target(other.m_target)
{
}

KuVariant KuPropertyAttribAlias::getAttrib(uint32_t attrib)
{
    // The get hook runs before the validity check, so reading VALUE through an invalid alias still
    // notifies.
    if (attrib & PROPERTY_ATTRIB_VALUE)
        notifyGet();
    if (!m_target.isValid())
        return KuVariant();
    if (!(static_cast<uint32_t>(m_target.getReadMask()) & attrib))
        return KuVariant();
    return m_target.getAttrib(attrib);
}

KuVariant KuPropertyAttribAlias::writeTarget(uint32_t attrib, const KuVariant& value)
{
    KuScopedLock lock(m_target.getLock());
    return m_target.getProperty()->setImpl(attrib, value);
}

bool KuPropertyAttribAlias::setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result)
{
    if (!m_target.isValid() || !(static_cast<uint32_t>(m_target.getWriteMask()) & attrib))
        return false;
    if (!(attrib & PROPERTY_ATTRIB_VALUE)) {
        result = writeTarget(attrib, value);
        return true;
    }
    const KuVariant previous = getImpl(PROPERTY_ATTRIB_VALUE);
    // The reset modifier forces a change even when the same value is written. previous is read
    // before the write, because afterwards it would equal the new value.
    const bool changed = (attrib & PROPERTY_ATTRIB_RESET_MODIFIER) || previous != value;
    result = writeTarget(attrib, value);
    if (!m_target.getProvider())
        notifySet(previous, changed, &result);
    return true;
}
