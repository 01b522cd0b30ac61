#pragma once
// A provider that reports every value write and read of its properties through callbacks, for an
// owner that holds a provider instead of deriving from one.

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyprovider.h"

class KuPublicPropertyProvider : public KuPropertyProvider,
                                 public KuCallbackSource<KuPropertySetNotificationCallback>,
                                 public KuCallbackSource<KuPropertyGetNotificationCallback>
{
public:
    using tSetNotificationSource = KuCallbackSource<KuPropertySetNotificationCallback>;
    using tGetNotificationSource = KuCallbackSource<KuPropertyGetNotificationCallback>;

    KuPublicPropertyProvider() = default;

    // Emits {id, changed ? VALUE : 0, result, &previous}; a sink may fill the result.
    void onPropertySet(uint32_t id, const KuVariant& previous, bool changed, KuVariant* result) override;
    // Emits {id}.
    void onPropertyGet(uint32_t id) override;
};
