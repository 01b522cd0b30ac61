/*
 * Each attribute object adds itself to the shared list when built or copied, and removes itself
 * when destroyed; the base class declines every write.
 */
#include "foundation/properties/kubasepropertyattrib.h"

using namespace kuPropertyAttrib;

KuBasePropertyAttrib::KuBasePropertyAttrib()
{
    joinOwnAttrib(this);
}

KuBasePropertyAttrib::KuBasePropertyAttrib(const KuBasePropertyAttrib&) : KuBasePropertyAttribsList()
{
    joinOwnAttrib(this);
}

KuBasePropertyAttrib::~KuBasePropertyAttrib()
{
    leaveOwnAttrib(this);
}

bool KuBasePropertyAttrib::setAttribImpl(uint32_t, const KuVariant&, KuVariant&)
{
    return false;
}

KuVariant KuBasePropertyAttrib::getAttrib(uint32_t attrib)
{
    // A word containing READMASK or WRITEMASK gets int 0, which means no bits.
    if (attrib & PROPERTY_ATTRIB_MASKS)
        return KuVariant(0);
    return KuVariant();
}

void KuBasePropertyAttrib::onAttachedToList(KuBasePropertyAttribsList*, bool)
{
}
