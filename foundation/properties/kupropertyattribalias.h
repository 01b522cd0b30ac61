#pragma once
// The forwarding attribute object of an alias: reads and writes every attribute that the target's
// read and write masks allow through a property reference to the target, under the reference's
// lock. It holds no value of its own.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>

class KuPropertyAttribAlias : public KuBasePropertyAttrib, public virtual KuBaseProperty
{
public:
    explicit KuPropertyAttribAlias(const KuPropertyReference& target);
    KuPropertyAttribAlias(const KuPropertyAttribAlias& other);
    KuPropertyAttribAlias& operator=(const KuPropertyAttribAlias&) = delete;

    // A word containing VALUE first runs the alias's own get hook. The target's answer when the
    // target is valid and the word shares a bit with its read mask; else nothing.
    KuVariant getAttrib(uint32_t attrib) override;
    // Not taken when the target is invalid or the word shares no bit with its write mask. Otherwise
    // the word is written to the target and the target's result kept. A value write whose target
    // has no provider also runs the alias's own set hook (previous value read through the alias);
    // with a provider, the target's provider runs the hook and the announcement comes back through
    // the alias's sink.
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override;

    const KuPropertyReference& getTarget() const { return m_target; }

protected:
    // The write of one word to the target, under the reference's lock.
    KuVariant writeTarget(uint32_t attrib, const KuVariant& value);

    KuPropertyReference m_target;
};
