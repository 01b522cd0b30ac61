/*
 * Implements the non-virtual helpers of the abstract property interface on top of its virtual
 * lookups. It also provides the two callback emissions used by providers and filters, and a text
 * dump. Every helper fetches a reference through getPropertyReference, so it follows the lookup
 * rules of whichever implementation is behind it.
 */
#include "foundation/properties/kupropertyinterface.h"

#include <ostream>

using namespace kuPropertyAttrib;

KuConstPropertyReference KuPropertyInterface::getConstPropertyReference(uint32_t id)
{
    return getPropertyReference(id);
}

KuConstPropertyReference KuPropertyInterface::getConstPropertyReference(const std::string& name)
{
    return getPropertyReference(name);
}

bool KuPropertyInterface::hasProperty(uint32_t id)
{
    return getPropertyReference(id).isValid();
}

bool KuPropertyInterface::isPropertyWritable(uint32_t id)
{
    const KuPropertyReference reference = getPropertyReference(id);
    // Validity is checked first, so a missing id gives false.
    return reference.isValid() && reference.isWritable();
}

void KuPropertyInterface::emitAttribsChanged(uint32_t id, uint32_t bits, uintptr_t arg)
{
    // Every sink connected to the attribute-change source receives the id, bits and arg unchanged.
    tAttribsChangedSource::call(KuPropertyAttribsChangedPayload(id, bits, arg));
}

void KuPropertyInterface::emitSetChanged()
{
    tSetChangedSource::call(KuPropertySetChangedPayload());
}

std::ostream& operator<<(std::ostream& os, KuPropertyInterface& properties)
{
    os << "<KuPropertyInterface>" << std::endl;
    // getPropertyCount is called again each round, and each id goes back through
    // getPropertyReference.
    for (uint32_t index = 0; index < properties.getPropertyCount(); ++index) {
        const KuPropertyReference reference = properties.getPropertyReference(properties.getPropertyId(index));
        const bool writable = reference.isWritable();
        // Ids above 0xFFFF are enum value ids; the read-only ones are left out of the dump.
        if (reference.getId() > 0xFFFF && !writable)
            continue;
        const std::string value = reference.getType() == KuBaseProperty::PROPERTY_TYPE_ACTION
                                      ? std::string("<action>")
                                      : reference.printValue();
        os << reference.getName() << "=" << value;
        if (!writable)
            os << " (read-only)";
        os << std::endl;
    }
    return os << "</KuPropertyInterface>";
}
