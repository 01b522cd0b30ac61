/*
 * Implements the identity attribute object of a property. The constructor keeps the id, the name
 * past any "PROPID_" prefix and the description; getAttrib answers them with fixed masks, and only
 * DESCRIPTION is writable. Every change of the description, by attribute write or by assignment,
 * goes through assignDescription, and notifyAttribsChanged runs only when that reports a different
 * text.
 */
#include "foundation/properties/kubasepropertyimpl.h"

#include "foundation/log/kulogstream.h"
#include "foundation/properties/kupropertyprovider.h"

#include <cstring>
#include <exception>

using namespace kuPropertyAttrib;

namespace {

// A null name gives an empty string. "PROPID_CAM_GAIN" gives a pointer to "CAM_GAIN" inside the
// same text, so nothing is copied.
const char* withoutPrefix(const char* name)
{
    if (!name)
        return "";
    return std::strncmp(name, "PROPID_", 7) == 0 ? name + 7 : name;
}

} // namespace

KuBasePropertyImpl::KuBasePropertyImpl(uint32_t id, const char* name, const std::string& description)
    : m_id(id), m_name(withoutPrefix(name)), m_description(description)
{
}

// The list base is not copied but default-built, so this object starts without the other's
// listener or parent.
KuBasePropertyImpl::KuBasePropertyImpl(const KuBasePropertyImpl& other)
    : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyAttrib(other), m_id(other.m_id),
      m_name(other.m_name), m_description(other.m_description)
{
}

KuBasePropertyImpl& KuBasePropertyImpl::operator=(const KuBasePropertyImpl& other)
{
    if (this != &other && assignDescription(other.m_description))
        notifyAttribsChanged(PROPERTY_ATTRIB_DESCRIPTION, 0);
    return *this;
}

KuBasePropertyImpl::~KuBasePropertyImpl()
{
    // Destructors are implicitly noexcept, so an exception leaving unlinkProperty would end the
    // program; it is logged and dropped instead.
    try {
        if (KuPropertyProvider* provider = getParentProvider())
            provider->unlinkProperty(m_id, m_name);
    } catch (const std::exception& error) {
        // The provider's sinks failed while hearing the set change.
        kuLogE << "KuBasePropertyImpl::~KuBasePropertyImpl ignored exception: " << error.what()
               << KuLogStream::endLine;
    } catch (...) {
        kuLogE << "KuBasePropertyImpl::~KuBasePropertyImpl ignored exception" << KuLogStream::endLine;
    }
}

KuVariant KuBasePropertyImpl::getAttrib(uint32_t attrib)
{
    switch (attrib) {
    case PROPERTY_ATTRIB_ID:
        return KuVariant(static_cast<unsigned long>(m_id));
    case PROPERTY_ATTRIB_NAME:
        return KuVariant(m_name);
    case PROPERTY_ATTRIB_DESCRIPTION:
        return KuVariant(m_description.c_str());
    case PROPERTY_ATTRIB_READMASK:
        return KuVariant(static_cast<int>(PROPERTY_ATTRIB_ID | PROPERTY_ATTRIB_NAME | PROPERTY_ATTRIB_DESCRIPTION |
                                          PROPERTY_ATTRIB_MASKS));
    case PROPERTY_ATTRIB_WRITEMASK:
        return KuVariant(static_cast<int>(PROPERTY_ATTRIB_DESCRIPTION));
    default:
        return KuVariant();
    }
}

bool KuBasePropertyImpl::setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant&)
{
    if (attrib != PROPERTY_ATTRIB_DESCRIPTION)
        return false;
    // True is returned even for an unchanged text, so the write counts as taken and is not offered
    // to later objects or the parent.
    if (assignDescription(value.get<std::string>()))
        notifyAttribsChanged(PROPERTY_ATTRIB_DESCRIPTION, 0);
    return true;
}

bool KuBasePropertyImpl::assignDescription(const std::string& description)
{
    if (description == m_description)
        return false;
    m_description = description;
    return true;
}
