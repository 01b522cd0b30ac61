#pragma once
// The property class of one PROPID_* identifier: identity (id, name, description), type part and
// value store, in that order in its attribute list. The value type T and the return type R come
// from the identifier's row in foundation/properties/kupropids.def; the hooks apply the typed rules of T
// (foundation/properties/kupropertytypedrules.h), and the codec preference PROPID_AVI_CODEC_I has its own
// four-character text form.
//
// The camera identifiers (0x1001 to 0x2191) are built only in the forms their catalogue row names
// (foundation/properties/kupropcatalogue.def); a form it does not name does not compile, and an identifier
// without forms has no class. Their description is the catalogue's, and a few have their own value
// rule. The other identifiers have the copy, full and single-value forms.
//
// Masks: read 0x1F01FF; write 0x30010 (DESCRIPTION, VALUE, DEFAULT) when writable, else 0x20010.
//
// Two value setters meet here: setValue is the value store's direct store (the owner publishing a
// value it computed or read from hardware: no check, no hook); a write through the property's
// rules (check, read-only, the provider's set hook) is KuTypedProperty<T,R>::setValue, or a
// property reference's set.

#include "foundation/properties/kubasepropertyimpl.h"
#include "foundation/properties/kupropcatalogue.h"
#include "foundation/properties/kupropertydata.h"
#include "foundation/properties/kupropertyreference.h"
#include "foundation/properties/kupropertytypedrules.h"
#include "foundation/properties/kupropids.h"
#include "foundation/properties/kutypedproperty.h"

#include <cstdint>
#include <istream>
#include <string>
#include <type_traits>

template <uint32_t PROPID>
    requires KuRegisteredPropId<PROPID> && (kuPropForms<PROPID> != KuPropCatalogueNames::NONE)
class KuProperty : public KuBasePropertyImpl,
                   public KuTypedProperty<typename KuPropIdTraits<PROPID>::tValue,
                                          typename KuPropIdTraits<PROPID>::tReturn>,
                   public KuPropertyData<typename KuPropIdTraits<PROPID>::tValue>
{
public:
    using tValue = typename KuPropIdTraits<PROPID>::tValue;
    using tReturn = typename KuPropIdTraits<PROPID>::tReturn;
    using tTypedPart = KuTypedProperty<tValue, tReturn>;
    using tData = KuPropertyData<tValue>;
    static constexpr uint32_t ID = PROPID;

    static constexpr uint32_t FORMS = kuPropForms<PROPID>;
    // Whether the identifier has a catalogue row (and so the catalogue's description and forms).
    static constexpr bool CATALOGUED = KuCataloguePropId<PROPID>;

    // Full form: all six data fields and the description, stored as given.
    KuProperty(const tValue& value, const tValue& defaultValue, const tValue& min, const tValue& max,
               const tValue& step, bool writable, const std::string& description = kuPropDescription<PROPID>)
        requires(bool(FORMS & KuPropCatalogueNames::FULL))
        : KuBasePropertyImpl(PROPID, KuPropIdTraits<PROPID>::name, description),
          tData(value, defaultValue, min, max, step, writable)
    {
    }
    // Single-value form: one value as value, default, minimum and maximum; step zero; not writable;
    // the catalogue's description. The owner sets the real limits later with setDataWithDescription.
    explicit KuProperty(const tValue& value)
        requires(CATALOGUED && bool(FORMS & KuPropCatalogueNames::SINGLE))
        : KuBasePropertyImpl(PROPID, KuPropIdTraits<PROPID>::name, kuPropDescription<PROPID>),
          tData(value, value, value, value, tValue(), false)
    {
    }
    // The same for identifiers outside the catalogue, which name their description.
    explicit KuProperty(const tValue& value, const std::string& description = std::string())
        requires(!CATALOGUED)
        : KuBasePropertyImpl(PROPID, KuPropIdTraits<PROPID>::name, description),
          tData(value, value, value, value, tValue(), false)
    {
    }
    // Copy form: the description and the six fields; the copy belongs to no provider.
    KuProperty(const KuProperty& other)
        requires(bool(FORMS & KuPropCatalogueNames::COPY))
        : KuBasePropertyAttribsList(), KuBaseProperty(other), KuBasePropertyImpl(other), tTypedPart(other),
          tData(other)
    {
    }
    // The description and the six fields, with one announcement of what changed.
    KuProperty& operator=(const KuProperty& other)
    {
        if (this != &other)
            setDataWithDescription(other.getDescriptionText(), other.m_value, other.m_default, other.m_min,
                                   other.m_max, other.m_step, other.m_writable);
        return *this;
    }
    // Value assignment: the state the single-value form gives a new object (the catalogue's
    // description, the value as value, default, minimum and maximum, step zero, not writable), with
    // one announcement of what changed.
    KuProperty& operator=(const tValue& value)
        requires(bool(FORMS & KuPropCatalogueNames::ASSIGN))
    {
        setDataWithDescription(std::string(kuPropDescription<PROPID>), value, value, value, value, tValue(), false);
        return *this;
    }

    // Stores the description and the six fields; one announcement: the changed data bits (setData)
    // plus DESCRIPTION when the text changed.
    void setDataWithDescription(const std::string& description, const tValue& value, const tValue& defaultValue,
                                const tValue& min, const tValue& max, const tValue& step, bool writable)
    {
        const bool described = assignDescription(description);
        this->setData(value, defaultValue, min, max, step, writable,
                      described ? uint32_t(kuPropertyAttrib::PROPERTY_ATTRIB_DESCRIPTION) : 0u);
    }
    // The same with the description last, as several owners write it.
    void setDataWithDescription(const tValue& value, const tValue& defaultValue, const tValue& min,
                                const tValue& max, const tValue& step, bool writable, const std::string& description)
        requires(!std::is_same_v<tValue, std::string>)
    {
        setDataWithDescription(description, value, defaultValue, min, max, step, writable);
    }

    using tData::setValue;

    // ---- hooks: the typed rules of tValue, through a reference on the property itself ----
    bool checkValueImpl(const KuVariant& value) override
    {
        [[maybe_unused]] const tValue typed = value.get<tValue>(); // another type throws
        if constexpr (kuPropRule<PROPID> == KuPropCatalogueNames::ANY)
            return true;
        else if constexpr (kuPropRule<PROPID> == KuPropCatalogueNames::ROI)
            return checkRoiInside(typed);
        else
            return checkValueImplTyped<tValue>(self(), typed);
    }
    void clipValueImpl(KuVariant& value) override
    {
        tValue clipped = value.get<tValue>();
        clipValueImplTyped<tValue>(self(), clipped);
        value = KuVariant(clipped);
    }
    std::string printValueImpl(const KuVariant& value) override
    {
        if constexpr (PROPID == PROPID_AVI_CODEC_I)
            return printFourccTyped(value.get<int>());
        else
            return printImplTyped<tValue>(self(), value.get<tValue>());
    }
    KuVariant scanImpl(std::istream& is) override
    {
        if constexpr (PROPID == PROPID_AVI_CODEC_I)
            return scanFourccTyped(self(), is);
        else
            return scanImplTyped<tValue>(self(), is);
    }

private:
    // Inside the maximum (the smallest rectangle holding both is the maximum; 0, 0, 0 by 0 is
    // inside any) and at least as wide and as high as the minimum; the minimum's position and the
    // step are not tested.
    bool checkRoiInside(const KuRect<int>& rect) const
        requires std::is_same_v<tValue, KuRect<int>>
    {
        return rect.united(this->m_max) == this->m_max && rect.width() >= this->m_min.width() &&
               rect.height() >= this->m_min.height();
    }

    // No provider, lock or key of its own: the provider is the property's parent provider.
    KuConstPropertyReference self() { return KuConstPropertyReference(static_cast<KuBaseProperty*>(this)); }
};
