#pragma once
// The abstract container of properties that all editors, the ini files and the references work
// against: count, id by index, references by name or id, the parent listener and attribute-change
// announcements. It is the source of attribute-change and set-change callbacks.

#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyparentinterface.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/properties/kupropids.h"

#include <cstdint>
#include <iosfwd>
#include <string>

class KuPropertyInterface : public KuCallbackSource<KuPropertyAttribsChangedCallback>,
                            public KuCallbackSource<KuPropertySetChangedCallback>
{
public:
    using tAttribsChangedSource = KuCallbackSource<KuPropertyAttribsChangedCallback>;
    using tSetChangedSource = KuCallbackSource<KuPropertySetChangedCallback>;

    // The set-change source goes first; sinks still connected are told onSourceDetached.
    ~KuPropertyInterface() override = default;

    // Number of properties reachable through this interface.
    virtual uint32_t getPropertyCount() = 0;
    // Id of the index-th property; an index at or beyond the count throws KxPropertyError.
    virtual uint32_t getPropertyId(uint32_t index) = 0;
    // References never throw for a missing property: they come back invalid, keyed by what was
    // asked for.
    virtual KuPropertyReference getPropertyReference(const std::string& name) = 0;
    virtual KuPropertyReference getPropertyReference(uint32_t id) = 0;
    // The parent of this interface's own attribute list (null to detach).
    virtual void setParentListener(KuPropertyParentInterface* parent) = 0;
    // Announces attribute changes of the interface's own attribute list; returns the bits announced.
    virtual uint32_t notifyAttribsChanged(uint32_t bits, uintptr_t arg) = 0;

    KuConstPropertyReference getConstPropertyReference(uint32_t id);
    KuConstPropertyReference getConstPropertyReference(const std::string& name);
    bool hasProperty(uint32_t id);
    // The property exists and bit VALUE of its write mask is set.
    bool isPropertyWritable(uint32_t id);

    // ---- typed shortcuts over one identifier; T is the identifier's value type ----
    // A missing identifier throws "KuPropertyReference: <id> invalid or not found".
    template <uint32_t PROPID>
        requires KuRegisteredPropId<PROPID>
    typename KuPropIdTraits<PROPID>::tValue getValue()
    {
        return getConstPropertyReference(PROPID).template get<typename KuPropIdTraits<PROPID>::tValue>();
    }
    template <uint32_t PROPID>
        requires KuRegisteredPropId<PROPID>
    typename KuPropIdTraits<PROPID>::tValue getDefault()
    {
        return getConstPropertyReference(PROPID).template getDefault<typename KuPropIdTraits<PROPID>::tValue>();
    }
    // Returns the write's result.
    template <uint32_t PROPID>
        requires KuRegisteredPropId<PROPID>
    KuVariant setValue(const typename KuPropIdTraits<PROPID>::tValue& value)
    {
        return getPropertyReference(PROPID).set(value);
    }
    template <uint32_t PROPID>
        requires KuRegisteredPropId<PROPID>
    KuVariant setValueClipped(const typename KuPropIdTraits<PROPID>::tValue& value)
    {
        return getPropertyReference(PROPID).setClipped(value);
    }
    // Writes the identifier's default as its value; returns the write's result.
    template <uint32_t PROPID>
        requires KuRegisteredPropId<PROPID>
    KuVariant resetToDefault()
    {
        using T = typename KuPropIdTraits<PROPID>::tValue;
        const KuPropertyReference reference = getPropertyReference(PROPID);
        return reference.set(reference.template getDefault<T>());
    }

protected:
    KuPropertyInterface() = default;
    // A copy starts with sources of its own (connections belong to the object).
    KuPropertyInterface(const KuPropertyInterface&) : tAttribsChangedSource(), tSetChangedSource() {}
    KuPropertyInterface& operator=(const KuPropertyInterface&) { return *this; }

    // Emissions of the two sources.
    void emitAttribsChanged(uint32_t id, uint32_t bits, uintptr_t arg);
    void emitSetChanged();
};

// The text dump: "<KuPropertyInterface>" and an end of line; per property NAME "=" value text
// (" (read-only)" when the value is not writable) and an end of line, "<action>" for an action,
// skipping enum value ids whose value is not writable; "</KuPropertyInterface>" without end of line.
std::ostream& operator<<(std::ostream& os, KuPropertyInterface& properties);
