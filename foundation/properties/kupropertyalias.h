#pragma once
// A property under one identifier that stands for another property (its target) of the same value
// and return type, so that a setting of one component is also reachable under another identifier.
// It holds no value: VALUE, DEFAULT, MIN, MAX and STEP are the target's, read and written through a
// property reference; the target's attribute changes come back as changes of the alias (its own
// id, arg 0). It starts unbound (only identity and type answer; the hooks throw) and is bound,
// re-bound or unbound with init. The binding does not own the target.
//
// Of the camera identifiers only those whose catalogue row names the alias form have one
// (PROPID_CAM_GAIN_MONOCHROME_I); their constructor binds with the catalogue's description.

#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/core/kucallback.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertyattrib.h"
#include "foundation/properties/kupropertyattribalias.h"
#include "foundation/properties/kupropertycallbacks.h"
#include "foundation/properties/kupropertyinterface.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/properties/kupropids.h"
#include "foundation/properties/kutypedproperty.h"
#include "foundation/properties/kxpropertyerror.h"

#include <cstdint>
#include <istream>
#include <string>

template <uint32_t PROPID>
    requires KuRegisteredPropId<PROPID> && (bool(kuPropForms<PROPID> & KuPropCatalogueNames::ALIAS))
class KuPropertyAlias : public KuBasePropertyImpl,
                        public KuTypedProperty<typename KuPropIdTraits<PROPID>::tValue,
                                               typename KuPropIdTraits<PROPID>::tReturn>,
                        public KuPropertyAttribAlias,
                        public KuCallbackSink<KuPropertyAttribsChangedCallback>
{
public:
    using tValue = typename KuPropIdTraits<PROPID>::tValue;
    using tReturn = typename KuPropIdTraits<PROPID>::tReturn;
    using tTypedPart = KuTypedProperty<tValue, tReturn>;
    static constexpr uint32_t ID = PROPID;

    // Bound to `target` through init (an invalid reference leaves it unbound), with the given
    // description, or the catalogue's for a camera identifier.
    explicit KuPropertyAlias(const KuPropertyReference& target = KuPropertyReference(),
                             const std::string& description = std::string())
        : KuBasePropertyImpl(PROPID, KuPropIdTraits<PROPID>::name, fixedDescription(description)),
          KuPropertyAttribAlias(KuPropertyReference())
    {
        init(target, fixedDescription(description));
    }
    KuPropertyAlias(const KuPropertyAlias&) = delete;
    KuPropertyAlias& operator=(const KuPropertyAlias&) = delete;

    // Binds, re-binds or (with an invalid reference) unbinds. A valid target must have the alias's
    // TYPE and RETURNTYPE, else KxPropertyError "KuPropertyAlias::init type mismatch" or
    // "KuPropertyAlias::init set() return type mismatch" and the old binding stays. Listens to the
    // new target's provider instead of the old one's, takes the description (not announced by
    // itself) and announces READMASK | WRITEMASK, or the attributes in which old and new target
    // differ when both are valid.
    void init(const KuPropertyReference& target, const std::string& description)
    {
        using namespace kuPropertyAttrib;
        if (target.isValid()) {
            if (target.getType() != kuPropertyTypeOf<tValue>())
                throw KxPropertyError("KuPropertyAlias::init type mismatch", this);
            if (target.getReturnType() != kuPropertyTypeOf<tReturn>())
                throw KxPropertyError("KuPropertyAlias::init set() return type mismatch", this);
        }
        if (KuPropertyInterface* provider = m_target.getProvider())
            static_cast<KuPropertyInterface::tAttribsChangedSource*>(provider)->unregisterSink(this);
        const KuPropertyReference old = m_target;
        assignDescription(description);
        m_target = target;
        if (KuPropertyInterface* provider = m_target.getProvider())
            static_cast<KuPropertyInterface::tAttribsChangedSource*>(provider)->connect(this, 1);
        const uint32_t changed = old.isValid() && m_target.isValid() ? old.diffAttribs(m_target)
                                                                      : uint32_t(PROPERTY_ATTRIB_MASKS);
        notifyAttribsChanged(changed, 0);
    }

    // A change of the target, heard from its provider, is announced as a change of the alias.
    KuEmpty onCallback(const KuPropertyAttribsChangedCallback& record) override
    {
        if (m_target.isValid() && record.id == m_target.getId())
            notifyAttribsChanged(record.bits, 0);
        return KuEmpty();
    }

    // ---- hooks: the target's rules through the target reference ----
    bool checkValueImpl(const KuVariant& value) override
    {
        bound("KuPropertyAlias::checkValueImpl alias is not bound");
        return m_target.checkValue(value);
    }
    void clipValueImpl(KuVariant& value) override
    {
        bound("KuPropertyAlias::clipValueImpl alias is not bound");
        value = m_target.clipValue(value);
    }
    std::string printValueImpl(const KuVariant& value) override
    {
        bound("KuPropertyAlias::printValueImpl alias is not bound");
        return m_target.printValue(value);
    }
    KuVariant scanImpl(std::istream& is) override
    {
        bound("KuPropertyAlias::scanImpl alias is not bound");
        return m_target.scan(is);
    }

private:
    static std::string fixedDescription(const std::string& given)
    {
        if constexpr (KuCataloguePropId<PROPID>)
            return kuPropDescription<PROPID>;
        else
            return given;
    }

    void bound(const char* unbound)
    {
        if (!m_target.isValid())
            throw KxPropertyError(unbound, this);
    }
};
