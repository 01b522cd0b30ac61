#pragma once
// The callback records of the property system. None of their handlers answers anything but its
// presence (result KuEmpty).

#include "foundation/core/kucallback.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>

class KuPropertyAttribWithCallbacks;
class KuPropertyInterface;
class KuPublicPropertyProvider;

struct KuPropertyAttribsChangedPayload
{
    KuPropertyAttribsChangedPayload(uint32_t propertyId, uint32_t changedBits, uintptr_t argument)
        : id(propertyId), bits(changedBits), arg(argument)
    {
    }

    uint32_t id;
    // PROPERTY_ATTRIB_* bits of the attributes that changed.
    uint32_t bits;
    // Passed through unchanged from the change's origin: for a change made by a value set, the
    // address of that set's return-value KuVariant; 0 otherwise.
    uintptr_t arg;
};

// Sent by the KuPropertyInterface whose attribute changed (a provider passing on a child's change
// names itself).
struct KuPropertyAttribsChangedCallback
    : KuCallbackRecord<KuPropertyInterface, KuPropertyAttribsChangedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

struct KuPropertySetChangedPayload
{
};

// The set of properties (own properties or child providers) of the sender changed.
struct KuPropertySetChangedCallback
    : KuCallbackRecord<KuPropertyInterface, KuPropertySetChangedPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

struct KuPropertySetNotificationPayload
{
    KuPropertySetNotificationPayload(uint32_t propertyId, const KuVariant* previous,
                                     KuVariant* returned, bool changed)
        : id(propertyId), bits(changed ? 0x10000u : 0u), returnValue(returned),
          previousValue(previous)
    {
    }

    uint32_t id;
    // PROPERTY_ATTRIB_VALUE when the write changed the value, 0 when the same value was written.
    uint32_t bits;
    // The write's result, which the owner may fill (for example with deferred transfers).
    KuVariant* returnValue;
    // The value the property held before the write.
    const KuVariant* previousValue;
};

// A value was written to a property of the sending provider.
struct KuPropertySetNotificationCallback
    : KuCallbackRecord<KuPublicPropertyProvider, KuPropertySetNotificationPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

struct KuPropertyGetNotificationPayload
{
    KuPropertyGetNotificationPayload(uint32_t propertyId) : id(propertyId) {}

    uint32_t id;
};

// A property of the sending provider is about to be read.
struct KuPropertyGetNotificationCallback
    : KuCallbackRecord<KuPublicPropertyProvider, KuPropertyGetNotificationPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};

// An aggregate: a converting constructor from KuVariant would make the payload's own copy depend on
// KuVariant's constructor from a value, which asks whether the payload can be copied.
struct KuPropertyAttribSetPayload
{
    // The value just stored.
    KuVariant value;
};

// An extra attribute object (the actual value of a sensor setting, the grabber's selector) was set.
struct KuPropertyAttribSetCallback
    : KuCallbackRecord<KuPropertyAttribWithCallbacks, KuPropertyAttribSetPayload, KuEmpty>
{
    using KuCallbackRecord::KuCallbackRecord;
};
