#pragma once
// The two sides through which an attribute list talks to the provider that holds it.

#include "foundation/variants/kuvariant.h"

#include <cstdint>

class KuBasePropertyAttribsList;

// The attribute side of a provider (or filter): the parent of its properties' and child providers'
// attribute lists. It answers through its own attribute list, so attributes that a provider's list
// carries are inherited by every property below it.
class KuPropertyParentInterface
{
public:
    virtual ~KuPropertyParentInterface() = default;

    // Offers a write to the parent's attribute list; true when an object there took it (its result
    // is stored in `result`), false when nothing there answers the attribute.
    virtual bool setAttrib(uint32_t attrib, const KuVariant& value, KuVariant& result) = 0;
    // The parent list's answer for the attribute, or the empty variant.
    virtual KuVariant getAttrib(uint32_t attrib) = 0;

protected:
    KuPropertyParentInterface() = default;
    KuPropertyParentInterface(const KuPropertyParentInterface&) = default;
    KuPropertyParentInterface& operator=(const KuPropertyParentInterface&) = default;
};

// Receives the attribute changes of attribute lists (a provider listens to its properties' lists
// and to its own).
class KuPropertyCallbacksSourceInterface
{
public:
    virtual ~KuPropertyCallbacksSourceInterface() = default;

    // `bits` are PROPERTY_ATTRIB_* bits; `arg` is passed through from the change's origin (the
    // address of a value write's result KuVariant, else 0).
    virtual void onChildAttribsChanged(KuBasePropertyAttribsList* list, uint32_t bits, uintptr_t arg) = 0;

protected:
    KuPropertyCallbacksSourceInterface() = default;
    KuPropertyCallbacksSourceInterface(const KuPropertyCallbacksSourceInterface&) = default;
    KuPropertyCallbacksSourceInterface& operator=(const KuPropertyCallbacksSourceInterface&) = default;
};
