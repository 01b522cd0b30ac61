#include "foundation/properties/kxpropertyerror.h"

#include "foundation/properties/kubasepropertyattribslist.h"

namespace {

std::string withName(const std::string& message, KuBasePropertyAttribsList* property)
{
    if (!property)
        return message;
    std::string name;
    try {
        name = property->getImpl(kuPropertyAttrib::PROPERTY_ATTRIB_NAME).get<std::string>();
    } catch (...) {
        // An error about an error: name the property as unnamed rather than lose the message.
        name = "<unnamed>";
    }
    return message + " (" + name + ")";
}

} // namespace

KxPropertyError::KxPropertyError(const std::string& message, KuBasePropertyAttribsList* property)
    : KxBase(withName(message, property))
{
}
