/*
 * Forwards each provider set and get hook to its callback source, packing the id, a pointer to the
 * previous value, the result slot and the change flag.
 */
#include "foundation/properties/kupublicpropertyprovider.h"

void KuPublicPropertyProvider::onPropertySet(uint32_t id, const KuVariant& previous, bool changed,
                                             KuVariant* result)
{
    tSetNotificationSource::call(KuPropertySetNotificationPayload(id, &previous, result, changed));
}

void KuPublicPropertyProvider::onPropertyGet(uint32_t id)
{
    tGetNotificationSource::call(KuPropertyGetNotificationPayload(id));
}
