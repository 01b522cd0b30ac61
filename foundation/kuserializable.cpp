/*
 * Builds the default value by deserializing getValue(which) from a KuFile that was never opened.
 */
#include "foundation/kuserializable.h"

#include "foundation/kufile.h"

KuVariant KuSerializable::makeDefaultValue(uint32_t which) const
{
    KuFile closed;
    return deserialize(closed, getValue(which));
}
