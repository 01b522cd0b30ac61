#pragma once
// A property whose identifier, name, type, return type and limits are decided at run time instead
// of by a class per identifier: the Ethernet camera mirrors the camera server's settings with it,
// the grabber exposes sensor properties and source formats with it. It is one attribute object
// (itself); its five value fields always hold values of the variant type of its property type.
//
// Unlike the per-identifier value store, a write of the unchanged value to a property that is not
// writable is checked, stored and passed to the provider's set hook (changed = false). A property
// of type ACTION stores nothing: a value write only runs the provider's set hook.

#include "foundation/properties/kubaseproperty.h"
#include "foundation/properties/kubasepropertyattrib.h"
#include "foundation/variants/kuvariant.h"

#include <cstdint>
#include <iosfwd>
#include <string>

class KuRtProperty : public virtual KuBaseProperty, public KuBasePropertyAttrib
{
public:
    // A leading "PROPID_" of the name is dropped. A non-empty value argument is converted to the
    // type's variant type (the conversion error of KuVariant passes through); an empty value is the
    // type's zero value, an empty default, minimum or maximum a copy of the value, an empty step the
    // zero value. Nothing is announced.
    KuRtProperty(uint32_t id, const std::string& name, const std::string& description, ePropertyType type,
                 const KuVariant& value, bool writable, const KuVariant& defaultValue, const KuVariant& min,
                 const KuVariant& max, const KuVariant& step, ePropertyType returnType);
    // The copy belongs to no provider.
    KuRtProperty(const KuRtProperty& other);
    KuRtProperty& operator=(const KuRtProperty&) = delete;
    // Unlinks the property from its provider when it still has one.
    ~KuRtProperty() override;

    // Takes over every field of the other property (as assign does, announcing what changed).
    void init(const KuRtProperty& other);
    // Stores the arguments as the constructor does and announces, in one call, exactly what changed:
    // ID, NAME, DESCRIPTION, TYPE | KUVARIANT_TYPE, VALUE, DEFAULT, MIN, MAX, STEP, WRITEMASK (a
    // change of the return type alone is not announced).
    void assign(uint32_t id, const std::string& name, const std::string& description, ePropertyType type,
                const KuVariant& value, bool writable, const KuVariant& defaultValue, const KuVariant& min,
                const KuVariant& max, const KuVariant& step, ePropertyType returnType);

    // ID, TYPE, KUVARIANT_TYPE, NAME, DESCRIPTION, READMASK (0x1F01FF; 0x1FF for ACTION), WRITEMASK
    // (0x30010 writable, else 0x20010), RETURNTYPE, KUVARIANT_RETURNTYPE, VALUE (after the provider's
    // get hook), DEFAULT, MIN, MAX, STEP; the exact words only.
    KuVariant getAttrib(uint32_t attrib) override;
    // DESCRIPTION; VALUE (plain, clipped, reset) and DEFAULT (also clipped). Errors, naming the
    // property: "KuRtProperty::setAttribImpl action is not available", "KuRtProperty::setAttribImpl
    // property is read-only", "KuRtProperty::setAttribImpl value <v> is out of range".
    bool setAttribImpl(uint32_t attrib, const KuVariant& value, KuVariant& result) override;

    // The typed rules of the type (BOOL to KURECT_INT); any other type throws
    // "KuRtProperty::<hook>: not supported for this property type".
    bool checkValueImpl(const KuVariant& value) override;
    void clipValueImpl(KuVariant& value) override;
    std::string printValueImpl(const KuVariant& value) override;
    KuVariant scanImpl(std::istream& is) override;

    // The zero value of a property type: empty for UNKNOWN and ACTION, false, 0, 0.0f, "", 0UL, the
    // all-zero size, point and rectangle, an empty KhwTransfer; KIPCOLOR throws (no variant type).
    static KuVariant zeroValue(ePropertyType type);

    // The owner's direct writes (a mirror of settings kept elsewhere): stored as given, converted to
    // the variant type, with no range check, no set hook and nothing announced. storeField takes
    // VALUE, DEFAULT, MIN, MAX or STEP and returns false for any other attribute.
    bool storeField(uint32_t attrib, const KuVariant& value);
    void storeDescription(const std::string& description) { m_description = description; }
    void storeWritable(bool writable) { m_writable = writable; }

private:
    // A value argument as it is stored: converted to the variant type, or `fallback` when empty.
    KuVariant toStored(const KuVariant& value, const KuVariant& fallback) const;
    KuVariantTypes::TypeId variantType() const;

    std::string m_description;
    ePropertyType m_type;
    ePropertyType m_returnType;
    bool m_writable;
    KuVariant m_value;
    KuVariant m_default;
    KuVariant m_min;
    KuVariant m_max;
    KuVariant m_step;
    uint32_t m_id;
    std::string m_name;
};
