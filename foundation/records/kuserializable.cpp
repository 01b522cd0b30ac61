/*
 * Builds value `which`'s default by deserializing it from a closed file.
 */
#include "foundation/records/kuserializable.h"

#include "foundation/files/kufile.h"

KuVariant KuSerializable::makeDefaultValue(uint32_t which) const
{
    KuFile closed;
    return deserialize(closed, getValue(which));
}
